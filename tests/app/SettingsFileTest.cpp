// Talvo.ini on disk: bad files load with defaults, keys ignore letter case, writes are atomic,
// passwords never reach the disk in the clear, old Windows files come back as UTF-8.
#include "app/PasswordVault.h"
#include "app/SettingsDirectory.h"
#include "app/SettingsFile.h"

#include <cstring>
#include <QCoreApplication>

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

using namespace talvo;

namespace {

// A file that cannot be opened gives an empty array, just as an empty file does, so a test that
// must tell the two apart checks QFile::exists as well.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces whatever the path held. The bytes are on disk when this returns, because the QFile
// closes as it goes out of scope.
void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A failing QVERIFY returns from this helper only: the running test is marked as failed, but
    // its next statement still executes.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

bool IsUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    (void)decoder(bytes);
    return !decoder.hasError();
}

} // namespace

// Qt Test runs the private slots in the order they are declared, on one object, so the tests share
// a single temporary directory. Most of them write a file, open a TSettingsFile on it, then open
// another one to see what really reached the disk rather than what the first holds in memory.
class SettingsFileTest : public QObject {
    Q_OBJECT
    QTemporaryDir FDir;
    QString Ini() const { return FDir.filePath(QStringLiteral("Talvo.ini")); }
    // The key has a subdirectory of its own, so it does not show up when a test lists the plain
    // files beside Talvo.ini.
    QString Key() const { return FDir.filePath(QStringLiteral("key/secret.key")); }
    QString Dir() const { return FDir.path(); }

private slots:
    // Qt Test calls this before each test function and again before each data row, so a row never
    // sees the settings or key of the one before. Other files that tests make, such as "blocker"
    // or "other/secret.key", stay until the whole directory goes.
    void init() {
        QFile::remove(Ini());
        QFile::remove(Key());
        for (const QString& backup : QDir(Dir()).entryList({QStringLiteral("Talvo.ini.illisible-*")}, QDir::Files))
            QFile::remove(Dir() + "/" + backup);
    }

    // Each row is one file content with the values expected from it. An expected 0 or 5075 means
    // the reader fell back to the default the test passes in, so rows with usable numbers store
    // others, such as 5090 or 5100.
    void BadFiles_LoadWithDefaults_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("server");   // ACCOUNT/Server as read
        QTest::addColumn<int>("count");        // ACCOUNT/Count read with default 0
        QTest::addColumn<int>("port");         // SIP/LocalPort read with default 5075

        QTest::newRow("empty file") << QByteArray() << "" << 0 << 5075;
        QTest::newRow("missing sections") << QByteArray("[AUDIO]\nIn=Mic\n") << "" << 0 << 5075;
        // Rubbish must not swallow the good lines around it: the unclosed "[ACCOUNT" is followed
        // by a proper one whose Server counts, and "]]]" does not keep [SIP] from being found.
        QTest::newRow("garbage lines") << QByteArray("@@@\n[ACCOUNT\n=novalue\njunk without equals\n[ACCOUNT]\n"
                                                     "Server=sip.example\n]]]\n[SIP]\nLocalPort=5090\n")
                                       << "sip.example" << 0 << 5090;
        // A number counts only if the whole value is one: "50a75" gives the default 5075, not the
        // leading 50.
        QTest::newRow("wrong types") << QByteArray("[ACCOUNT]\nCount=two\n[SIP]\nLocalPort=50a75\n") << "" << 0 << 5075;
        // Numbers out of range give the default and are neither wrapped nor clamped. The first
        // does not fit 64 bits; the second does, but lies below the smallest 32-bit int,
        // -2147483648.
        QTest::newRow("integer overflow") << QByteArray("[ACCOUNT]\nCount=99999999999999999999\n[SIP]\nLocalPort=-9999999999\n")
                                          << "" << 0 << 5075;
        QTest::newRow("blanks around numbers") << QByteArray("[SIP]\nLocalPort =  5080  \n[ACCOUNT]\nCount= 3\n") << "" << 3 << 5080;
        // Two MiB on one line is still an acceptable file; the size that gets refused is tested
        // further down, just over 16 MiB.
        QTest::newRow("huge value") << (QByteArray("[ACCOUNT]\nServer=") + QByteArray(2 * 1024 * 1024, 'x') + "\nCount=1\n")
                                    << QString(2 * 1024 * 1024, QLatin1Char('x')) << 1 << 5075;
        // The length is given because the constructor would otherwise stop at the NUL. The 28
        // bytes end right after "Count=2", so this row also covers a last line without a line end.
        // The NUL is dropped from the value and does not cut it: "a", NUL, "b" reads as "ab".
        QTest::newRow("NUL bytes") << QByteArray("[ACCOUNT]\nServer=a\0b\nCount=2\n", 28) << "ab" << 2 << 5075;
        QTest::newRow("binary noise") << QByteArray("\x01\x02[\xff\xfe\x00\x7f=\x80\n\n\r\r[", 14) << "" << 0 << 5075;
        // The three BOM bytes must not stick to the first line, or [ACCOUNT] would not be
        // recognised as a section.
        QTest::newRow("UTF-8 with BOM") << QByteArray("\xef\xbb\xbf[ACCOUNT]\nServer=bom.lan\n") << "bom.lan" << 0 << 5075;
        QTest::newRow("CR LF line ends") << QByteArray("[account]\r\nserver=pbx.lan\r\ncount=1\r\n") << "pbx.lan" << 1 << 5075;
        // Little-endian UTF-16: 2 bytes of BOM, then 20 characters of 2 bytes, 42 in all, which
        // leaves out the final line end. The digits stand in separate literals because "\0"
        // followed directly by 5 would be read as the single octal escape \05.
        QTest::newRow("UTF-16 with BOM") << QByteArray("\xff\xfe[\0S\0I\0P\0]\0\n\0L\0o\0c\0a\0l\0P\0o\0r\0t\0=\0" "5\0" "1\0" "0\0" "0\0\n\0", 42)
                                         << "" << 0 << 5100;
    }

    void BadFiles_LoadWithDefaults() {
        QFETCH(QByteArray, content);
        QFETCH(QString, server);
        QFETCH(int, count);
        QFETCH(int, port);
        WriteAll(Ini(), content);
        TSettingsFile settings(Ini(), Key());
        QCOMPARE(settings.ReadString("ACCOUNT", "Server"), server);
        QCOMPARE(settings.ReadInteger("ACCOUNT", "Count", 0), count);
        QCOMPARE(settings.ReadInteger("SIP", "LocalPort", 5075), port);
        QCOMPARE(settings.ReadPassword("ACCOUNT", "Password"), QString());
        // And what is left is written back as a file that loads to the same values.
        settings.WriteString("CALL", "Phone", "123");
        // The CALL entry written just above gives Save something to do; with nothing pending it
        // would leave the bad file as it was and the second load would prove nothing.
        QVERIFY(settings.Save());
        TSettingsFile again(Ini(), Key());
        QCOMPARE(again.ReadString("ACCOUNT", "Server"), server);
        QCOMPARE(again.ReadInteger("SIP", "LocalPort", 5075), port);
        QVERIFY(IsUtf8(ReadAll(Ini())));
    }

    void KeysAndSections_IgnoreLetterCase() {
        {
            TSettingsFile settings(Ini(), Key());
            settings.WriteString("ACCOUNT1", "Proxy", "proxy.lan");
            // Differs from the line above only in case, so it must join the section already there.
            // The spelling written first is the one kept, as the exact comparison with "ACCOUNT1"
            // below shows.
            settings.WriteString("account1", "SERVER", "a.lan");
            QVERIFY(settings.Save());
        }
        TSettingsFile settings(Ini(), Key());
        QCOMPARE(settings.ReadString("account1", "PROXY"), QStringLiteral("proxy.lan"));
        QCOMPARE(settings.ReadString("Account1", "server"), QStringLiteral("a.lan"));
        QCOMPARE(settings.Sections(), QStringList{"ACCOUNT1"}); // one section, not two
        settings.EraseSection("aCcOuNt1");
        QVERIFY(!settings.SectionExists("ACCOUNT1"));
    }

    void MissingFile_CreatedAtFirstWriteWithItsDirectory() {
        const QString path = FDir.filePath("new/dir/Talvo.ini");
        TSettingsFile settings(path, Key());
        QVERIFY(settings.Save()); // nothing to write: nothing created
        QVERIFY(!QFile::exists(path));
        // An empty value for a key that does not exist yet is still a change: it is stored as
        // "Server=" and causes the file and both missing directories to be made.
        settings.WriteString("ACCOUNT", "Server", "");
        QVERIFY(settings.Save());
        QVERIFY(QFile::exists(path));
        QVERIFY(ReadAll(path).contains("Server="));
    }

    void Save_ReplacesTheFileWholeAndLeavesNoTemporary() {
        WriteAll(Ini(), "[ACCOUNT]\nServer=old\n");
        TSettingsFile settings(Ini(), Key());
        settings.WriteString("ACCOUNT", "Server", "new");
        QVERIFY(settings.Save());
        // The listing must hold Talvo.ini alone, so this test has to run before those that leave
        // plain files such as "blocker" in the directory, which init() does not remove.
        QCOMPARE(QDir(FDir.path()).entryList(QDir::Files), QStringList{"Talvo.ini"});
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("ACCOUNT", "Server"), QStringLiteral("new"));
    }

    void UnwritableDirectory_SaveFailsWithReasonAndKeepsTheChanges() {
        // A plain file where the directory should be: no user, root included, can write there.
        const QString blocker = FDir.filePath("blocker");
        WriteAll(blocker, "x");
        TSettingsFile settings(blocker + "/Talvo.ini", Key());
        settings.WriteString("CALL", "Phone", "42");
        QString error;
        QVERIFY(!settings.Save(&error));
        // The message has to name the path, so that the user can tell which place refused the
        // write.
        QVERIFY2(error.contains(blocker), qPrintable(error));
        // A failed save leaves the change pending, so a later Save can try again.
        QVERIFY(settings.HasUnsavedChanges());
        QCOMPARE(settings.ReadString("CALL", "Phone"), QStringLiteral("42"));
    }

    void UnreadableFile_IsNeverOverwritten() {
        // A directory in place of the file makes opening it fail. Unlike the oversized file in the
        // next test, it is not moved aside: Save fails and the directory stays.
        QVERIFY(QDir().mkpath(Ini())); // Talvo.ini is a directory
        TSettingsFile settings(Ini(), Key());
        QVERIFY(!settings.LoadProblem().isEmpty());
        settings.WriteString("ACCOUNT", "Server", "x");
        QString error;
        QVERIFY(!settings.Save(&error));
        QVERIFY(QFileInfo(Ini()).isDir());
        // init() cannot do this, since QFile::remove does not delete directories, and the tests
        // that follow need the path free.
        QDir(Ini()).removeRecursively();
    }

    // A file too large to be ours cannot be read: it is renamed aside with the date, whole,
    // and the new settings are written in its place.
    void UnreadableFile_KeptAsADatedBackupAtTheFirstSave() {
        // One byte over 16 MiB. The nine characters put at the front replace nine others, so the
        // size stays the same. They form a valid entry, so the empty read of KEEP/a below shows
        // that nothing was taken from the file, not that it failed to parse.
        QByteArray big(16 * 1024 * 1024 + 1, 'x');
        big.replace(0, 9, "[KEEP]\na=");
        WriteAll(Ini(), big);
        TSettingsFile settings(Ini(), Key());
        QVERIFY(!settings.LoadProblem().isEmpty());
        QVERIFY(settings.ReadString("KEEP", "a").isEmpty());
        settings.WriteString("CALL", "Phone", "42");
        QString error;
        QVERIFY2(settings.Save(&error), qPrintable(error));
        const QStringList backups =
            QDir(Dir()).entryList({QStringLiteral("Talvo.ini.illisible-*")}, QDir::Files);
        QCOMPARE(backups.size(), 1);
        QVERIFY(QRegularExpression(QStringLiteral("^Talvo\\.ini\\.illisible-\\d{8}-\\d{6}$")).match(backups[0]).hasMatch());
        QFile kept(Dir() + "/" + backups[0]);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The backup must match byte for byte, since it is the only copy left of what the user
        // had.
        QCOMPARE(kept.readAll(), big);
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("CALL", "Phone"), QStringLiteral("42"));
    }

    // Two holders of one file (two windows) and a person with an editor: each save writes its
    // own changes over what the disk holds then, so nobody's work is lost.
    void Save_KeepsWhatOthersWroteMeanwhile() {
        WriteAll(Ini(), "[ACCOUNT]\nServer=one\nCount=1\n[ACCOUNT1]\nServer=one\n[OLD]\nx=1\n");
        TSettingsFile first(Ini(), Key());
        // Both load before either saves, so the second still has Count=1 in memory when the disk
        // already says 2. Were it to write out all it holds, Count would fall back to 1 and
        // ACCOUNT2 and HAND would vanish.
        TSettingsFile second(Ini(), Key());
        first.WriteString("ACCOUNT2", "Server", "added by the first");
        first.WriteInteger("ACCOUNT", "Count", 2);
        QVERIFY(first.Save());
        QFile file(Ini());
        QVERIFY(file.open(QIODevice::Append));
        file.write("[HAND]\nNote=typed by a person\n");
        // Closing flushes the appended lines; the save below must find them on disk to keep them.
        file.close();
        second.WriteString("CALL", "Phone", "0612");
        second.WriteString("ACCOUNT", "Server", "one"); // unchanged: not a change
        second.EraseSection("OLD");
        QVERIFY(second.Save());

        const TSettingsFile disk(Ini(), Key());
        QCOMPARE(disk.ReadString("ACCOUNT2", "Server"), QStringLiteral("added by the first"));
        QCOMPARE(disk.ReadInteger("ACCOUNT", "Count", 0), 2);
        QCOMPARE(disk.ReadString("HAND", "Note"), QStringLiteral("typed by a person"));
        QCOMPARE(disk.ReadString("CALL", "Phone"), QStringLiteral("0612"));
        QVERIFY(!disk.SectionExists("OLD"));
        // The second now sees what it saved over, and the first still writes only its own.
        QCOMPARE(second.ReadString("HAND", "Note"), QStringLiteral("typed by a person"));
        // The same section the second wrote Phone into: changes are merged key by key, so adding
        // Other must not replace the whole of CALL.
        first.WriteString("CALL", "Other", "1");
        QVERIFY(first.Save());
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("CALL", "Phone"), QStringLiteral("0612"));
    }

    void Windows1252File_ReadAndWrittenBackAsUtf8() {
        // The bytes 80, 93 and 94 are the euro sign and curly quotes in Windows-1252 but control
        // characters in Latin-1, so they tell the two apart. "R\xe9" is split from "altek" because
        // the hex escape would otherwise take the "a" as one more digit.
        WriteAll(Ini(), "[ACCOUNT]\r\nServer=t\xe9l\xe9phone.fr\r\nUser=\x80uro \x93quot\x94\r\n[AUDIO]\r\nIn=Micro (R\xe9" "altek)\r\n");
        {
            TSettingsFile settings(Ini(), Key());
            QCOMPARE(settings.ReadString("ACCOUNT", "Server"), QStringLiteral("téléphone.fr"));
            QCOMPARE(settings.ReadString("ACCOUNT", "User"), QString::fromUtf8("€uro “quot”"));
            QCOMPARE(settings.ReadString("AUDIO", "In"), QStringLiteral("Micro (Réaltek)"));
            QVERIFY(settings.HasUnsavedChanges()); // the conversion itself is a change to write
            QVERIFY(settings.Save());
        }
        const QByteArray disk = ReadAll(Ini());
        QVERIFY(IsUtf8(disk));
        // The single byte E9 has become the two bytes C3 A9, the UTF-8 form of é.
        QVERIFY(disk.contains("Server=t\xc3\xa9l\xc3\xa9phone.fr"));
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("ACCOUNT", "User"), QString::fromUtf8("€uro “quot”"));
    }

    void Utf8File_StaysAsItIs() {
        const QByteArray text = "[ACCOUNT]\nServer=t\xc3\xa9l\xc3\xa9phone.fr\n";
        WriteAll(Ini(), text);
        TSettingsFile settings(Ini(), Key());
        QCOMPARE(settings.ReadString("ACCOUNT", "Server"), QStringLiteral("téléphone.fr"));
        // Valid UTF-8 must not count as a conversion, or merely opening such a file would leave a
        // change to write.
        QVERIFY(!settings.HasUnsavedChanges());
    }

    void Password_NeverOnDiskInClear() {
        const QString secret = QStringLiteral("s3cret-pässword");
        {
            TSettingsFile settings(Ini(), Key());
            settings.WritePassword("ACCOUNT", "Password", secret);
            QVERIFY(settings.Save());
        }
        const QByteArray disk = ReadAll(Ini());
        QVERIFY(!disk.contains(secret.toUtf8()));
        QVERIFY(disk.contains(QByteArray("Password=") + TPasswordVault::Prefix));
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadPassword("ACCOUNT", "PASSWORD"), secret);

        // The word struct is needed here, because a function of the same name hides the type.
        struct stat st {};
        QCOMPARE(stat(QFile::encodeName(Key()).constData(), &st), 0);
        // The key opens the stored passwords, so its file is readable and writable by its owner
        // and closed to group and others.
        QCOMPARE(st.st_mode & 0777, 0600u);
    }

    void PlainPassword_WrittenBackProtectedAtNextSave() {
        // The second password has a lower-case key and sits in a section that is not read before
        // the save, so protection has to cover what was loaded and not just what was asked for.
        WriteAll(Ini(), "[ACCOUNT]\nServer=a\nUser=u\nPassword=plain-one\n[ACCOUNT1]\npassword=plain-two\n");
        {
            TSettingsFile settings(Ini(), Key());
            QCOMPARE(settings.ReadPassword("ACCOUNT", "Password"), QStringLiteral("plain-one"));
            // No value was written through the object, so the plain passwords found in the file
            // must by themselves be enough to make Save rewrite it.
            QVERIFY(settings.Save()); // nothing else changed
        }
        const QByteArray disk = ReadAll(Ini());
        QVERIFY(!disk.contains("plain-one"));
        QVERIFY(!disk.contains("plain-two"));
        TSettingsFile settings(Ini(), Key());
        QCOMPARE(settings.ReadPassword("ACCOUNT", "Password"), QStringLiteral("plain-one"));
        QCOMPARE(settings.ReadPassword("ACCOUNT1", "Password"), QStringLiteral("plain-two"));
        // Writing the same password again does not rewrite the file with a fresh nonce.
        settings.WritePassword("ACCOUNT", "Password", "plain-one");
        QVERIFY(!settings.HasUnsavedChanges());
    }

    void UnreadablePassword_ReadsEmptyAndIsKeptUntilTheUserChangesIt() {
        {
            TSettingsFile settings(Ini(), Key());
            settings.WriteString("ACCOUNT", "Server", "a.lan");
            settings.WriteString("ACCOUNT", "User", "u");
            settings.WritePassword("ACCOUNT", "Password", "lost");
            QVERIFY(settings.Save());
        }
        const QByteArray before = ReadAll(Ini());
        const QString otherKey = FDir.filePath("other/secret.key"); // as after losing the key file
        {
            TSettingsFile settings(Ini(), otherKey);
            QCOMPARE(settings.ReadPassword("ACCOUNT", "Password"), QString());
            // A close writes the in-memory (empty) password back for the same account.
            settings.WriteString("ACCOUNT", "Server", "a.lan");
            settings.WriteString("ACCOUNT", "User", "u");
            settings.WritePassword("ACCOUNT", "Password", "");
            // Server and User are the same as stored, so the empty password is taken as "could not
            // be read" and not as the user clearing it. The stored text survives, and would open
            // again if the right key came back.
            QVERIFY(!settings.HasUnsavedChanges());
            QVERIFY(settings.Save());
        }
        QCOMPARE(ReadAll(Ini()), before);
        {
            // The user typing a new password replaces it.
            TSettingsFile settings(Ini(), otherKey);
            settings.WritePassword("ACCOUNT", "Password", "new");
            QVERIFY(settings.Save());
            // A fresh object can read it only if the new key was itself saved under the other
            // path.
            QCOMPARE(TSettingsFile(Ini(), otherKey).ReadPassword("ACCOUNT", "Password"), QStringLiteral("new"));
        }
        {
            // Another account taking the section does not inherit it either.
            WriteAll(Ini(), before);
            TSettingsFile settings(Ini(), otherKey);
            // The server goes from a.lan to b.lan, so this is another account, and the same empty
            // write that was ignored above now clears the stored password.
            settings.WriteString("ACCOUNT", "Server", "b.lan");
            settings.WritePassword("ACCOUNT", "Password", "");
            QVERIFY(settings.Save());
            // ReadString gives the stored text as it is, without opening it, so an empty result
            // means the protected value is gone and not just unreadable.
            QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("ACCOUNT", "Password"), QString());
        }
    }

    void DamagedProtectedValues_ReadEmpty_data() {
        QTest::addColumn<QString>("stored");
        QTest::newRow("prefix only") << QString::fromLatin1(TPasswordVault::Prefix);
        QTest::newRow("not base64") << QString::fromLatin1(TPasswordVault::Prefix) + "!!!***";
        // Valid base64, but four characters make only three bytes.
        QTest::newRow("too short") << QString::fromLatin1(TPasswordVault::Prefix) + "AAAA";
        // Protecting a value needs a key, and init() removes the key before the test body runs, so
        // the real value can only be made there; the empty string marks this row.
        QTest::newRow("tampered") << QString();  // filled in the test from a real value
    }

    void DamagedProtectedValues_ReadEmpty() {
        QFETCH(QString, stored);
        TPasswordVault vault(Key());
        if (stored.isEmpty()) {
            stored = *vault.Protect("abc");
            // A character inside the base64 text (not in its last group, whose low bits may be
            // padding that decoders ignore) so that the change always reaches the ciphertext.
            const qsizetype at = qsizetype(std::strlen(TPasswordVault::Prefix)) + 8;
            // Swapping A for B, and anything else for A, guarantees a different character that is
            // still valid base64, so the value is refused for its content and not its form.
            stored[at] = stored[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        }
        // No value at all, as opposed to an empty password that was opened correctly; ReadPassword
        // turns both into an empty string.
        QCOMPARE(vault.Unprotect(stored), std::nullopt);
        WriteAll(Ini(), "[ACCOUNT]\nPassword=" + stored.toLatin1() + "\n");
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadPassword("ACCOUNT", "Password"), QString());
    }

    void Vault_KeyFileSharedAndDamagedKeyRefused() {
        TPasswordVault first(Key());
        const QString stored = *first.Protect("pw");
        // A second vault on the same path must use the key the first one created, or nothing saved
        // could be read after a restart.
        QCOMPARE(TPasswordVault(Key()).Unprotect(stored), std::optional<QString>("pw"));
        WriteAll(Key(), "short");
        QString error;
        TPasswordVault damaged(Key());
        // A key file of the wrong size makes protection fail with a reason. Quietly making a new
        // key instead would leave the passwords already stored unreadable for good.
        QCOMPARE(damaged.Protect("pw", &error), std::nullopt);
        QVERIFY(!error.isEmpty());
        QCOMPARE(damaged.Unprotect(stored), std::nullopt);
    }

    void NoKeyAvailable_PasswordIsNotWrittenInClear() {
        const QString blocker = FDir.filePath("blocker2");
        WriteAll(blocker, "x");
        // The key would have to lie below a plain file, so its directory cannot be made and no key
        // can exist.
        TSettingsFile settings(Ini(), blocker + "/secret.key");
        settings.WritePassword("ACCOUNT", "Password", "clear-text");
        settings.WriteString("ACCOUNT", "Server", "a");
        // A password that cannot be protected is left out, but it does not make the save of the
        // other settings fail.
        QVERIFY(settings.Save());
        QVERIFY(!ReadAll(Ini()).contains("clear-text"));
    }

    void SettingsDirectory_Choice_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("xdg");      // XDG_CONFIG_HOME
        QTest::addColumn<bool>("besideExe");      // a Talvo.ini lies beside the executable
        QTest::addColumn<QString>("expected");    // "EXE" stands for the executable's directory
        const QString home = QDir::homePath();
        // The option beats both other sources, and its path is cleaned: "/tmp/x/.." collapses to
        // "/tmp".
        QTest::newRow("option wins") << "/tmp/x/../chosen" << QByteArray("/xdg") << true << "/tmp/chosen";
        QTest::newRow("portable copy") << "" << QByteArray("/xdg") << true << "EXE";
        QTest::newRow("XDG_CONFIG_HOME") << "" << QByteArray("/xdg") << false << "/xdg/talvo";
        QTest::newRow("XDG_CONFIG_HOME unset") << "" << QByteArray() << false << home + "/.config/talvo";
        // The XDG base directory specification only allows absolute paths here, so a relative one
        // is treated as unset.
        QTest::newRow("relative XDG_CONFIG_HOME ignored") << "" << QByteArray("rel/dir") << false << home + "/.config/talvo";
    }

    void SettingsDirectory_Choice() {
        QFETCH(QString, option);
        QFETCH(QByteArray, xdg);
        QFETCH(bool, besideExe);
        QFETCH(QString, expected);
        const QString exeDir = QCoreApplication::applicationDirPath();
        const QString beside = exeDir + "/Talvo.ini";
        // The test creates and later deletes this file, so it stops here if one already exists
        // rather than destroy it.
        QVERIFY(!QFile::exists(beside));
        if (besideExe)
            WriteAll(beside, "");
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        // A null array, as in the "unset" row, removes the variable; that is not the same as
        // setting it to an empty value.
        xdg.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", xdg);
        const QString chosen = SettingsDirectory(option);
        qputenv("XDG_CONFIG_HOME", saved);
        // Cleaning up comes before the comparison because a failing QCOMPARE returns at once, and
        // a file left here would trip the check at the top in the next row.
        QFile::remove(beside);
        QCOMPARE(chosen, expected == "EXE" ? exeDir : expected);
    }

    void Refresh_SeesChangesMadeByOthersOnlyWhenNothingIsPending() {
        WriteAll(Ini(), "[ACCOUNT]\nServer=one\n");
        TSettingsFile settings(Ini(), Key());
        QTest::qWait(20); // a different modification time
        WriteAll(Ini(), "[ACCOUNT]\nServer=two\nUser=extra\n");
        QVERIFY(settings.Refresh());
        QCOMPARE(settings.ReadString("ACCOUNT", "Server"), QStringLiteral("two"));
        settings.WriteString("CALL", "Phone", "1");
        WriteAll(Ini(), "[ACCOUNT]\nServer=three\n");
        // With CALL/Phone not saved yet, reloading would throw it away, so Refresh declines and
        // memory keeps "two" while the disk says "three".
        QVERIFY(!settings.Refresh());
        QCOMPARE(settings.ReadString("ACCOUNT", "Server"), QStringLiteral("two"));
    }
};

// The generated main creates the application object before running the tests;
// applicationDirPath(), used above, needs it.
QTEST_MAIN(SettingsFileTest)
#include "SettingsFileTest.moc"

// talvo as a user starts it: a process with its own settings directory, registered with a
// sipp registrar, ended by SIGTERM as a desktop session ends it; and its command line.
#include "tests/app/AppFixture.h"

#include "app/SingleInstance.h"

#include <QProcess>

#include <csignal>

using namespace talvo;
using namespace talvo::test;

namespace {

const char* const kTalvo = TALVO_BINARY_DIR "/app/talvo";

} // namespace

class AppProcessTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir FHome;

private slots:
    void initTestCase()
    {
        QVERIFY(FHome.isValid());
        qputenv("XDG_CONFIG_HOME", FHome.path().toUtf8());
        if (access(kTalvo, X_OK) != 0)
            QSKIP("talvo is not built");
    }

    void HelpAndVersion()
    {
        QProcess help;
        help.start(QString::fromLatin1(kTalvo), {QStringLiteral("--help"), QStringLiteral("-platform"),
                                                 QStringLiteral("offscreen")});
        QVERIFY(help.waitForFinished(10000));
        QCOMPARE(help.exitCode(), 0);
        QVERIFY(help.readAllStandardOutput().contains("--config-dir"));

        QProcess version;
        version.start(QString::fromLatin1(kTalvo), {QStringLiteral("--version"), QStringLiteral("-platform"),
                                                    QStringLiteral("offscreen")});
        QVERIFY(version.waitForFinished(10000));
        QCOMPARE(version.exitCode(), 0);
        QVERIFY(version.readAllStandardOutput().startsWith("Talvo "));
    }

    void SigtermSavesTheSettingsAndEnds()
    {
        const std::string sippProgram = FindInPath("sipp");
        if (sippProgram.empty())
            QSKIP("sipp is not installed (scripts/install-deps.sh --test installs it)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const TSippPorts ports = FreeSippPorts();
        const QString server = QStringLiteral("127.0.0.1:%1").arg(ports.Sip);
        WriteSettings(dir.path(), FreeUdpPort(), server, kUser, kPassword);

        TSipp registrar(sippProgram);
        QVERIFY(registrar.Start("registrar.xml", ports.Sip, ports.Media));
        QVERIFY(registrar.WaitUntilListening());
        TChildProcess talvo;
        QVERIFY(talvo.Start({kTalvo, "--config-dir", dir.path().toStdString()}));
        // The registrar's scenario ends well once the window has shown itself and registered.
        QVERIFY2(registrar.Wait() == std::optional<int>(0), registrar.Report().c_str());

        QVERIFY(kill(talvo.Pid(), SIGTERM) == 0);
        const std::optional<int> code = talvo.Wait(10000);
        QVERIFY2(code == std::optional<int>(0),
                 qPrintable(QStringLiteral("exit %1: ").arg(code ? *code : 999) + QString::fromStdString(talvo.Output())));

        QFile ini(dir.filePath(QStringLiteral("Talvo.ini")));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(ini.readAll()) + QStringLiteral("\n--- talvo's output ---\n") +
                             QString::fromStdString(talvo.Output());
        const auto has = [&](const QString& pattern) {
            return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text).hasMatch();
        };
        QVERIFY2(has(QStringLiteral("^Server\\s*=\\s*") + QRegularExpression::escape(server) + u'$'), qPrintable(text));
        QVERIFY2(has(QStringLiteral("^User\\s*=\\s*alice$")), qPrintable(text));
        QVERIFY2(has(QStringLiteral("^\\[CALL\\]$")), qPrintable(text));
        QVERIFY2(has(QStringLiteral("^Phone\\s*=")), qPrintable(text));
        QVERIFY2(has(QStringLiteral("^Password\\s*=\\s*\\S+")), qPrintable(text));
        // Never in the clear (the protected form's prefix happens to contain the word).
        QVERIFY2(!has(QStringLiteral("^Password\\s*=\\s*") + kPassword + QStringLiteral("\\s*$")), qPrintable(text));
        QVERIFY2(!has(QStringLiteral("=.*") + kPassword + QStringLiteral("\\s*$")), qPrintable(text));
    }

    // A second start on the same settings directory hands its arguments to the running window
    // and ends at once; the number lands in the window's number field (saved when it closes).
    void SecondStartHandsItsNumberOver()
    {
        const std::string sippProgram = FindInPath("sipp");
        if (sippProgram.empty())
            QSKIP("sipp is not installed (scripts/install-deps.sh --test installs it)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const TSippPorts ports = FreeSippPorts();
        WriteSettings(dir.path(), FreeUdpPort(), QStringLiteral("127.0.0.1:%1").arg(ports.Sip), kUser, kPassword);
        TSipp registrar(sippProgram);
        QVERIFY(registrar.Start("registrar.xml", ports.Sip, ports.Media));
        QVERIFY(registrar.WaitUntilListening());
        TChildProcess first;
        QVERIFY(first.Start({kTalvo, "--config-dir", dir.path().toStdString()}));
        // Registered, the window has loaded its settings and listens for hand-offs.
        QVERIFY2(registrar.Wait() == std::optional<int>(0), registrar.Report().c_str());
        QVERIFY(QFile::exists(TSingleInstance(TSingleInstance::DefaultBase(dir.path())).SocketPath()));

        QProcess second;
        second.start(QString::fromLatin1(kTalvo),
                     {QStringLiteral("--config-dir"), dir.path(), QStringLiteral("ombra:06%2012%2034"), QStringLiteral("|A12")});
        if (!second.waitForFinished(15000)) {
            second.kill();
            second.waitForFinished();
            QFAIL("the second start did not end");
        }
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QVERIFY2(second.exitCode() == 0, second.readAllStandardError().constData());

        QVERIFY(kill(first.Pid(), SIGTERM) == 0);
        QCOMPARE(first.Wait(10000), std::optional<int>(0));
        QFile ini(dir.filePath(QStringLiteral("Talvo.ini")));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(ini.readAll());
        QVERIFY2(QRegularExpression(QStringLiteral("^Phone\\s*=\\s*061234\\s*$"), QRegularExpression::MultilineOption)
                     .match(text)
                     .hasMatch(),
                 qPrintable(text + QString::fromStdString(first.Output())));
    }
};

QTEST_MAIN(AppProcessTest)
#include "AppProcessTest.moc"

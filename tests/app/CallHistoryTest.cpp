// The history file: its lines written and read back, what comes from the network kept to one
// line, the file private to the user, and only its end read.
#include "app/CallHistory.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace talvo;
using TKind = TCallHistory::TKind;

// Compares entries with literal history lines in both directions through the static Format and
// Parse, then drives TCallHistory objects on temporary directories, where Append writes and Load
// reads back. The _data slots fill tables whose rows the slot of the same name fetches by column
// name. The metatype declaration lets a whole entry be a column of such a table. The slots share
// nothing, so they can run in any order.
Q_DECLARE_METATYPE(TCallHistory::TEntry)

class CallHistoryTest : public QObject {
    Q_OBJECT
private slots:
    void FormatAndParse_data()
    {
        QTest::addColumn<TCallHistory::TEntry>("entry");
        QTest::addColumn<QString>("line");
        QTest::addColumn<TCallHistory::TEntry>("readBack");
        const QDateTime when(QDate(2024, 1, 5), QTime(9, 30, 0));
        const TCallHistory::TEntry placed{when, TKind::Placed, QStringLiteral("0612345678"), QString(), 75};
        QTest::newRow("placed") << placed << "2024-01-05T09:30:00\tSortant\t0612345678\t\t75" << placed;
        const TCallHistory::TEntry missed{when, TKind::Missed, QStringLiteral("bob"), QStringLiteral("Bob B."), 0};
        QTest::newRow("missed") << missed << "2024-01-05T09:30:00\tManqué\tbob\tBob B.\t0" << missed;
        const TCallHistory::TEntry received{when, TKind::Received, QStringLiteral("0612"), QStringLiteral("A"), 3};
        QTest::newRow("received") << received << "2024-01-05T09:30:00\tEntrant\t0612\tA\t3" << received;
        const TCallHistory::TEntry refused{when, TKind::Refused, QStringLiteral("0612"), QString(), 0};
        QTest::newRow("refused") << refused << "2024-01-05T09:30:00\tRefusé\t0612\t\t0" << refused;
        // A tab separates fields and a line break ends a record, so either one inside a name could
        // forge a field or a whole second call. Each such character becomes one space:
        // "Evil\r\n2024" turns into "Evil", two spaces, "2024". What is read back is therefore the
        // cleaned entry, not the one given.
        TCallHistory::TEntry hostile{when, TKind::Missed, QStringLiteral("06\t12"),
                                     QStringLiteral("Evil\r\n2024-01-05T09:30:00\tSortant"), 0};
        TCallHistory::TEntry cleaned = hostile;
        cleaned.Number = QStringLiteral("06 12");
        cleaned.Name = QStringLiteral("Evil  2024-01-05T09:30:00 Sortant");
        QTest::newRow("tabs and line breaks from the network")
            << hostile << "2024-01-05T09:30:00\tManqué\t06 12\tEvil  2024-01-05T09:30:00 Sortant\t0" << cleaned;
    }
    void FormatAndParse()
    {
        QFETCH(TCallHistory::TEntry, entry);
        QFETCH(QString, line);
        QFETCH(TCallHistory::TEntry, readBack);
        QCOMPARE(TCallHistory::Format(entry), line);
        // Parse gets the literal line rather than Format's result, so a mistake made the same way
        // in both cannot cancel out.
        const auto parsed = TCallHistory::Parse(line);
        QVERIFY(parsed);
        QVERIFY(*parsed == readBack);
    }

    void BadLinesAreSkipped_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("empty") << "";
        // A line has five fields and so four tabs. An empty name still keeps its tab; this row has
        // three tabs and is refused rather than read with the name missing.
        QTest::newRow("too few fields") << "2024-01-05T09:30:00\tSortant\t0612\t0";
        QTest::newRow("too many fields") << "2024-01-05T09:30:00\tSortant\t0612\t\t0\tx";
        QTest::newRow("bad date") << "yesterday\tSortant\t0612\t\t0";
        QTest::newRow("unknown kind") << "2024-01-05T09:30:00\tOutgoing\t0612\t\t0";
        QTest::newRow("bad duration") << "2024-01-05T09:30:00\tSortant\t0612\t\tlong";
        QTest::newRow("negative duration") << "2024-01-05T09:30:00\tSortant\t0612\t\t-4";
    }
    void BadLinesAreSkipped()
    {
        QFETCH(QString, line);
        QVERIFY(!TCallHistory::Parse(line));
    }

    void FileIsPrivateAppendedAndReadFromItsEnd()
    {
        QTemporaryDir dir;
        // "sub" does not exist yet, so the directory has to be made before the first entry can be
        // written.
        TCallHistory history(dir.filePath(QStringLiteral("sub")));
        const QDateTime when(QDate(2024, 1, 5), QTime(9, 30, 0));
        // The index serves as number, seconds and duration, so an entry shows its place in the
        // file. Twenty more than the limit are written, so numbers 0 to 19 must be left out on
        // loading.
        for (int i = 0; i < TCallHistory::MaxEntries + 20; ++i)
            QVERIFY(history.Append({when.addSecs(i), TKind::Placed, QString::number(i), QString(), i}));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(history.FilePath()).constData(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for others.
        QCOMPARE(int(info.st_mode & 0777), 0600);
        QFile file(history.FilePath());
        QVERIFY(file.open(QIODevice::Append));
        // The bad line stands last, where reading from the end meets it first. It must be skipped
        // without using up one of the MaxEntries places.
        file.write("garbage line\n");
        file.close();
        const QList<TCallHistory::TEntry> loaded = history.Load();
        QCOMPARE(loaded.size(), TCallHistory::MaxEntries);
        // The list runs from oldest to newest, starting at the first entry that still fits.
        QCOMPARE(loaded.first().Number, QString::number(20));
        QCOMPARE(loaded.last().Number, QString::number(TCallHistory::MaxEntries + 19));
    }

    void UnwritableFileSaysWhy()
    {
        QTemporaryDir dir;
        // A plain file stands where a parent directory is needed, so making the directory fails
        // even for root, which permission bits would not stop.
        QFile blocker(dir.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        TCallHistory history(dir.filePath(QStringLiteral("blocker/talvo")));
        QString error;
        QVERIFY(!history.Append({QDateTime::currentDateTime(), TKind::Placed, QStringLiteral("1"), QString(), 0}, &error));
        QVERIFY(!error.isEmpty());
        // A history that cannot be read loads as an empty list.
        QVERIFY(history.Load().isEmpty());
    }
};

QTEST_MAIN(CallHistoryTest)
#include "CallHistoryTest.moc"

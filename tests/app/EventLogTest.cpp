// The daily journal and the log window: what is written where, by the date of each event, and
// what the two check boxes let through.
#include "app/EventJournal.h"
#include "app/Form2.h"

#include <QCheckBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace talvo;

namespace {

// Checks the journal first on its own and then behind the log window, reading the files back as
// raw bytes so that line ends and encoding count too. A TEventJournal takes a directory and a
// function giving today's date, which lets the tests fix the day and so the file's name. TForm2
// takes over such a journal; its Log passes an event to the file, the text box or both as the
// check boxes say, while JournalDroppedError concerns the file alone. Contents gives "<missing>"
// for a file it cannot open, so an absent file is not mistaken for an empty one.
QByteArray Contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Finds a button by its visible caption and gives null if there is none, so a changed caption
// fails the test.
QPushButton* Button(const QWidget& window, const QString& caption) {
    for (QPushButton* b : window.findChildren<QPushButton*>())
        if (b->text() == caption)
            return b;
    return nullptr;
}

} // namespace

class EventLogTest : public QObject {
    Q_OBJECT
private slots:
    void JournalAppendsByTheDateOfEachEvent() {
        QTemporaryDir dir;
        QDate today(2024, 1, 5);
        // The date function holds a reference to today, so assigning to it below moves the journal
        // to another day without making a new one.
        const TEventJournal journal(dir.path(), [&] { return today; });

        // The message already ends with an empty line. Append still adds its own line end, so the
        // event's text is kept unchanged and one more CR LF follows it.
        const QString invite = QStringLiteral("INVITE sip:100@127.0.0.1 SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n");
        QVERIFY(journal.Append(invite));
        QVERIFY(journal.Append(QStringLiteral("Médecin")));
        today = QDate(2024, 1, 6);
        QVERIFY(journal.Append(QStringLiteral("after midnight")));

        QCOMPARE(Contents(dir.filePath("20240105.log")), (invite + "\r\nMédecin\r\n").toUtf8());
        QCOMPARE(Contents(dir.filePath("20240106.log")), QByteArray("after midnight\r\n"));
        // The path follows the present date: once the day has changed it names the new file, no
        // longer the one first written.
        QCOMPARE(journal.FilePath(), dir.filePath("20240106.log"));

        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(dir.filePath("20240105.log")).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
    }

    void JournalNeverTruncatesAnExistingFile() {
        QTemporaryDir dir;
        {
            // The block closes the file, so its bytes are on disk before the journal opens it.
            QFile old(dir.filePath("20240105.log"));
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("earlier run\r\n");
        }
        const TEventJournal journal(dir.path(), [] { return QDate(2024, 1, 5); });
        QVERIFY(journal.Append(QStringLiteral("next")));
        QCOMPARE(Contents(dir.filePath("20240105.log")), QByteArray("earlier run\r\nnext\r\n"));
    }

    void JournalMakesItsDirectoryForTheUserOnly() {
        QTemporaryDir dir;
        // Neither "config" nor "talvo" exists yet, so the journal has to make both levels.
        const QString settings = dir.filePath("config/talvo");
        const TEventJournal journal(settings, [] { return QDate(2024, 12, 31); });
        QVERIFY(journal.Append(QStringLiteral("x")));
        QCOMPARE(Contents(settings + "/20241231.log"), QByteArray("x\r\n"));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(settings).constData(), &st), 0);
        // The directory needs the execute bit for its owner to enter it, hence 0700 where the
        // files have 0600.
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
    }

    void JournalReportsWhatItCannotWrite() {
        QTemporaryDir dir;
        // A directory where the day's file should be: opening it fails even for root.
        QVERIFY(QDir(dir.path()).mkdir("20240105.log"));
        QString error;
        QVERIFY(!TEventJournal(dir.path(), [] { return QDate(2024, 1, 5); }).Append("x", &error));
        QVERIFY(!error.isEmpty());

        // A settings directory below a plain file cannot be made.
        QFile plain(dir.filePath("plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // Emptied so that the next check cannot pass on the message left by the first failure.
        error.clear();
        QVERIFY(!TEventJournal(dir.filePath("plain/talvo"), [] { return QDate(2024, 1, 5); }).Append("x", &error));
        // A directory that cannot be made has its own fixed text, whereas the failure to open a
        // file above is only required to give some message.
        QCOMPARE(error, QStringLiteral("sip main fichier"));
    }

    void WindowControls() {
        QTemporaryDir dir;
        // The date function may be left out; nothing is logged here, so the day does not matter.
        TForm2 form(TEventJournal(dir.path()));
        QCOMPARE(form.objectName(), QStringLiteral("Form2"));
        QCOMPARE(form.windowTitle(), QStringLiteral("Logs"));
        auto* aff = form.findChild<QCheckBox*>("aff_eve");
        auto* journal = form.findChild<QCheckBox*>("journal_eve");
        QVERIFY(aff && journal && form.findChild<QPlainTextEdit*>("Memo1"));
        QCOMPARE(aff->text(), QStringLiteral("Afficher les événements"));
        QCOMPARE(journal->text(), QStringLiteral("Incrire les événements dans un fichier journal"));
        // Both boxes start unchecked, so nothing is shown or written until the user asks for it.
        QVERIFY(!aff->isChecked() && !journal->isChecked());
        QVERIFY(Button(form, "Vider") && Button(form, "Fermer"));
    }

    // Each event goes to the journal and/or the window as the boxes say, shown or not.
    void EventsFollowTheBoxes_data() {
        QTest::addColumn<bool>("show");
        QTest::addColumn<bool>("write");
        // An event that goes nowhere is still a success: Log must return true in this row as in
        // the others.
        QTest::newRow("both off: lost") << false << false;
        QTest::newRow("shown only") << true << false;
        QTest::newRow("journaled only") << false << true;
        QTest::newRow("both") << true << true;
    }
    void EventsFollowTheBoxes() {
        QFETCH(bool, show);
        QFETCH(bool, write);
        QTemporaryDir dir;
        TForm2 form(TEventJournal(dir.path(), [] { return QDate(2024, 1, 5); }));
        form.findChild<QCheckBox*>("aff_eve")->setChecked(show);
        form.findChild<QCheckBox*>("journal_eve")->setChecked(write);

        QVERIFY(form.Log(QStringLiteral("SIP/2.0 200 OK\r\nCSeq: 1 REGISTER\r\n")));
        QVERIFY(form.Log(QStringLiteral("second")));

        const auto* memo = form.findChild<QPlainTextEdit*>("Memo1");
        // The text box gives line ends back as "\n" only. The first event ends with a line break
        // of its own, so an empty line stands before "second".
        QCOMPARE(memo->toPlainText(), show ? QStringLiteral("SIP/2.0 200 OK\nCSeq: 1 REGISTER\n\nsecond") : QString());
        // With the box off the file must not even be created, not merely stay empty.
        QCOMPARE(QFile::exists(dir.filePath("20240105.log")), write);
        if (write)
            QCOMPARE(Contents(dir.filePath("20240105.log")), QByteArray("SIP/2.0 200 OK\r\nCSeq: 1 REGISTER\r\n\r\nsecond\r\n"));
    }

    void AnEventThatCannotBeJournaledIsNotShownEither() {
        QTemporaryDir dir;
        // A directory with the name of the day's file makes the write fail while the rest of the
        // window works normally.
        QVERIFY(QDir(dir.path()).mkdir("20240105.log"));
        TForm2 form(TEventJournal(dir.path(), [] { return QDate(2024, 1, 5); }));
        form.findChild<QCheckBox*>("aff_eve")->setChecked(true);
        form.findChild<QCheckBox*>("journal_eve")->setChecked(true);
        QString error;
        // Both boxes are on, yet the window stays empty: the journal comes first, and its failure
        // ends the logging of this event. Showing the text before writing it would break this
        // rule.
        QVERIFY(!form.Log(QStringLiteral("lost"), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(form.findChild<QPlainTextEdit*>("Memo1")->toPlainText().isEmpty());
    }

    void DroppedErrorsGoToTheJournalOnly() {
        QTemporaryDir dir;
        TForm2 form(TEventJournal(dir.path(), [] { return QDate(2024, 1, 5); }));
        // The display box is on so that the empty text box at the end proves something: dropped
        // errors stay out of the window even when events are shown.
        form.findChild<QCheckBox*>("aff_eve")->setChecked(true);
        form.JournalDroppedError(QStringLiteral("not journaled"));
        // With the journal box off the error is discarded. The later comparison with exactly
        // "EndCall" shows that it is not written afterwards either.
        QVERIFY(!QFile::exists(dir.filePath("20240105.log")));
        form.findChild<QCheckBox*>("journal_eve")->setChecked(true);
        form.JournalDroppedError(QStringLiteral("EndCall"));
        QCOMPARE(Contents(dir.filePath("20240105.log")), QByteArray("EndCall\r\n"));
        QVERIFY(form.findChild<QPlainTextEdit*>("Memo1")->toPlainText().isEmpty());
    }

    void ClearEmptiesTheWindowNotTheJournalAndCloseHides() {
        QTemporaryDir dir;
        TForm2 form(TEventJournal(dir.path(), [] { return QDate(2024, 1, 5); }));
        form.findChild<QCheckBox*>("aff_eve")->setChecked(true);
        form.findChild<QCheckBox*>("journal_eve")->setChecked(true);
        form.show();
        // The simulated clicks below need a window that is really on screen, so the test waits for
        // it.
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.Log(QStringLiteral("kept")));

        QTest::mouseClick(Button(form, "Vider"), Qt::LeftButton);
        QVERIFY(form.findChild<QPlainTextEdit*>("Memo1")->toPlainText().isEmpty());
        // "Vider" clears only what is displayed; the file keeps the event.
        QCOMPARE(Contents(dir.filePath("20240105.log")), QByteArray("kept\r\n"));

        QTest::mouseClick(Button(form, "Fermer"), Qt::LeftButton);
        QVERIFY(!form.isVisible());
        // Hidden, it still logs.
        QVERIFY(form.Log(QStringLiteral("while hidden")));
        // The box was emptied before, so only the new event appears. The form and its text box
        // live on after "Fermer", which hides the window and does not destroy it.
        QCOMPARE(form.findChild<QPlainTextEdit*>("Memo1")->toPlainText(), QStringLiteral("while hidden"));
    }
};

QTEST_MAIN(EventLogTest)
#include "EventLogTest.moc"

// The program's windows wired together as talvo runs them: a number handed over by a later
// start, the menu items of the agenda and log windows, dropped errors in the journal, and the
// option controls kept across a restart.
#include "tests/app/AppFixture.h"

#include "app/Application.h"
#include "app/Desktop.h"
#include "app/SingleInstance.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSettings>

#include <thread>

using namespace talvo;
using namespace talvo::test;

// Starts a whole TDesktop on a temporary settings directory and works it through its real widgets,
// found by object name, then checks the windows and the files it leaves. The private environment
// is set once, while init gives each test a new directory and settings file before StartDesktop
// reads them. The hand-off test adds a second thread as the sender, with the desktop's own thread
// answering from its event loop. The restart test runs two desktops one after the other on one
// directory, so only what was saved can pass between them.
class DesktopTest : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, since the environment set up from it serves all the tests;
    // FDir is replaced for each one.
    QTemporaryDir FHome;
    std::unique_ptr<QTemporaryDir> FDir;

    // Gives null when the window is not exposed or the main form has not started in time, so
    // callers must check the result. QVERIFY cannot be used here, because on failure it returns
    // without a value. The instance is passed as a plain pointer and must outlive the desktop; a
    // test therefore declares it first.
    std::unique_ptr<TDesktop> StartDesktop(TSingleInstance* instance = nullptr)
    {
        auto desktop = std::make_unique<TDesktop>(FDir->path(), instance);
        desktop->Main.show();
        if (!QTest::qWaitForWindowExposed(&desktop->Main) ||
            !QTest::qWaitFor([&] { return desktop->Main.Started(); }, kGuiPatienceMs))
            return nullptr;
        return desktop;
    }

    // The lookup needs both the type and the object name to match and gives null otherwise, so
    // renaming a widget breaks these tests.
    template <class T> static T* Find(QWidget& window, const char* name)
    {
        return window.findChild<T*>(QString::fromLatin1(name));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(FHome.isValid());
        UsePrivateEnvironment(FHome);
    }

    void init()
    {
        FDir = std::make_unique<QTemporaryDir>();
        QVERIFY(FDir->isValid());
        WriteSettings(FDir->path(), FreeUdpPort());
    }

    // Runs after the test's local variables are destroyed, so the desktop is gone before its
    // directory is removed.
    void cleanup() { FDir.reset(); }

    void HandOffFillsTheDialFieldsWithoutDialling_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hide");
        QTest::addColumn<QString>("expected"); // empty: the fields keep what they held
        // The %20 codes are decoded to blanks and removed, and the text from the first bar on is
        // not part of the number: 06, 12 and 34 give 061234.
        QTest::newRow("plain number") << "ombra:06%2012%2034|A12" << false << "061234";
        // With masquer_num checked, the prefix 3651 is put before 0612, giving 36510612.
        QTest::newRow("patient number hidden") << "ombra:p:0612|B7|A12" << true << "36510612";
        // A blank and a dot are only separators, so no number is left and the hand-off must change
        // nothing.
        QTest::newRow("nothing left after cleaning") << "ombra:%20. " << false << "";
    }

    void HandOffFillsTheDialFieldsWithoutDialling()
    {
        QFETCH(QString, text);
        QFETCH(bool, hide);
        QFETCH(QString, expected);

        TSingleInstance instance(FDir->filePath(QStringLiteral("instance")));
        QCOMPARE(instance.Start({}), TSingleInstance::TRole::First);
        // The socket must be listening before the sender thread starts, or there would be nothing
        // to connect to.
        QVERIFY(instance.Listening());
        auto desktop = StartDesktop(&instance);
        QVERIFY(desktop);
        Find<QCheckBox>(desktop->Form1, "masquer_num")->setChecked(hide);
        auto* phone = Find<QLineEdit>(desktop->Main, "PhoneEdit");
        auto* transfer = Find<QLineEdit>(desktop->Main, "TransferEdit");
        auto* call = Find<QLineEdit>(desktop->Form5, "Edit1");
        auto* callTransfer = Find<QLineEdit>(desktop->Form5, "Edit2");
        for (QLineEdit* field : {phone, transfer, call, callTransfer}) {
            QVERIFY(field);
            // A known text in the fields tells "left alone" apart from "cleared", which matters
            // for the row with no number.
            field->setText(QStringLiteral("before"));
        }
        desktop->Form5.hide();

        // The sender waits for the answer, which comes from this thread's event loop.
        bool sent = false;
        std::thread sender([&] { sent = TSingleInstance::SendHandOff(instance.SocketPath(), text, kGuiPatienceMs); });
        QTRY_VERIFY_WITH_TIMEOUT(sent || phone->text() != u"before", kGuiPatienceMs);
        sender.join();
        QVERIFY(sent);
        // Lets work still waiting in the event queue finish, so the fields and windows are
        // compared in their final state.
        QCoreApplication::processEvents();

        const QString shown = expected.isEmpty() ? QStringLiteral("before") : expected;
        QCOMPARE(phone->text(), shown);
        QCOMPARE(transfer->text(), shown);
        QCOMPARE(call->text(), shown);
        QCOMPARE(callTransfer->text(), shown);
        // Form5 was hidden above, so it can be visible now only because the hand-off opened it,
        // which it does just for a usable number.
        QCOMPARE(desktop->Form5.isVisible(), !expected.isEmpty());
        QVERIFY(desktop->Main.isVisible());
        QVERIFY(!desktop->Main.LineCall(1)); // nothing was dialled
    }

    void MenuItemsShowTheAgendaAndLogWindows()
    {
        auto desktop = StartDesktop();
        QVERIFY(desktop);
        QVERIFY(!desktop->Form1.isVisible());
        QVERIFY(!desktop->Form2.isVisible());
        Find<QAction>(desktop->Main, "AgendaItem")->trigger();
        QVERIFY(desktop->Form1.isVisible());
        QVERIFY(!desktop->Form2.isVisible());
        Find<QAction>(desktop->Main, "LogsItem")->trigger();
        QVERIFY(desktop->Form2.isVisible());
    }

    void DroppedErrorsReachTheJournal()
    {
        auto desktop = StartDesktop();
        QVERIFY(desktop);
        TApplication::ReportDroppedError(QStringLiteral("Somewhere"), QStringLiteral("unjournaled"));
        QCoreApplication::processEvents();
        // With the journal box off the error leaves no file at all, and it is not kept back for
        // later: the last check finds no trace of it once the box is on.
        QVERIFY(!QFile::exists(desktop->Form2.Journal().FilePath()));

        Find<QCheckBox>(desktop->Form2, "journal_eve")->setChecked(true);
        TApplication::ReportDroppedError(QStringLiteral("Somewhere"), QStringLiteral("it broke"));
        QFile journal(desktop->Form2.Journal().FilePath());
        // The retry keeps the event loop running, so the test also holds when the error reaches
        // the journal through a queued event.
        QTRY_VERIFY(journal.exists());
        QVERIFY(journal.open(QIODevice::ReadOnly));
        const QByteArray text = journal.readAll();
        QVERIFY2(text.contains("Somewhere: it broke"), text.constData());
        QVERIFY(!text.contains("unjournaled"));
    }

    void OptionsSurviveARestart()
    {
        // Declared outside the block because the path is needed after the first desktop is
        // destroyed.
        QString stateFile;
        {
            auto desktop = StartDesktop();
            QVERIFY(desktop);
            stateFile = desktop->StateFile();
            QVERIFY(!Find<QCheckBox>(desktop->Form2, "journal_eve")->isChecked());
            Find<QCheckBox>(desktop->Form2, "journal_eve")->setChecked(true);
            Find<QLineEdit>(desktop->Form1, "cacher_num")->setText(QStringLiteral("999"));
            desktop->Main.close();
        }
        QSettings saved(stateFile, QSettings::IniFormat);
        // Keys are made of the form's name and the widget's object name, and a checked box is
        // stored as "1". Changing either would lose the options users have already saved.
        QCOMPARE(saved.value(QStringLiteral("Form2/journal_eve")).toString(), QStringLiteral("1"));
        QCOMPARE(saved.value(QStringLiteral("Form1/cacher_num")).toString(), QStringLiteral("999"));

        // This desktop is never shown, so the options must already be restored when its
        // constructor returns.
        TDesktop restarted(FDir->path());
        QVERIFY(Find<QCheckBox>(restarted.Form2, "journal_eve")->isChecked());
        // The restored text of cacher_num is also the prefix used for hidden numbers, so the
        // option works again as well as being displayed.
        QCOMPARE(restarted.Form1.HandOffOptions().HidePrefix, QStringLiteral("999"));
    }
};

QTEST_MAIN(DesktopTest)
#include "DesktopTest.moc"

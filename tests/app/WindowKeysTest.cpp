// The keyboard at a desk: shortcuts for answer, hang-up and hold, digit keys and the keypad
// sending DTMF into a call, the tooltips of the buttons, the window's place kept from one
// start to the next, and Qt's standard buttons in French. A talvo-cli process calls in and
// reports the digits it receives.
#include "tests/app/AppFixture.h"

#include "app/Application.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

// Drives a real main window with synthetic key and mouse events. Every test starts on a fresh
// directory in FDir, which holds the window's settings, and cleanup() takes it all down again. The
// two call tests run StartRegistered() first, because RingLineOne() needs the ports it fills in;
// they then poll the line's state after each action, since the calls progress while the event loop
// runs. The other tests place no call.
class WindowKeysTest : public QObject {
    Q_OBJECT

private:
    // Prepared once in initTestCase() and kept for the whole run, unlike FDir, which is replaced
    // for each test.
    QTemporaryDir FHome;
    std::unique_ptr<QTemporaryDir> FDir;
    std::unique_ptr<TAppWindows> FApp;
    std::unique_ptr<TCliProcess> FCaller;
    // The port the caller dials to reach the window; FServerPort is the one the caller itself
    // binds.
    int FPort = 0;
    int FServerPort = 0;
    std::string FSippProgram;

    void StartRegistered() { StartRegisteredWindow(FDir->path(), FSippProgram, FApp, FPort, FServerPort); }

    // talvo-cli at the registrar's port calls the window; the test goes on once line 1 rings.
    void RingLineOne()
    {
        FCaller = std::make_unique<TCliProcess>();
        QVERIFY(FCaller->Start({"--port", std::to_string(FServerPort), "--server", "127.0.0.1:" + std::to_string(FPort),
                                "--user", "bob", "--dtmf", "rfc2833", "--audio", "file"}));
        FCaller->Send("dial alice");
        // LineCall(1) is null until the call arrives, so the pointer is tested before its state on
        // each poll.
        QTRY_VERIFY_WITH_TIMEOUT(FApp->Main.LineCall(1) && FApp->Main.LineCall(1)->GetState() == csRinging,
                                 kGuiPatienceMs);
    }

    // Cuts the fixed prefix off each matching line of the caller's output: "dtmf line=1 digit=4"
    // gives "4". The list is rebuilt on every call, so it can be polled.
    QStringList ReceivedDigits() const
    {
        QStringList digits;
        for (const std::string& line : FCaller->Starting("dtmf line=1 digit="))
            digits << QString::fromStdString(line.substr(std::string("dtmf line=1 digit=").size()));
        return digits;
    }

private slots:
    void initTestCase()
    {
        // An empty string means the peer programs are ready; otherwise it is the reason shown, and
        // a skip here skips every test of the class.
        if (const QString missing = PreparePeerTests(FHome, FSippProgram); !missing.isEmpty())
            QSKIP(qPrintable(missing));
    }

    void init()
    {
        FDir = std::make_unique<QTemporaryDir>();
        QVERIFY(FDir->isValid());
    }

    void cleanup()
    {
        // The window goes first, while its caller and the directory it was opened on still exist.
        FApp.reset();
        FCaller.reset();
        FDir.reset();
    }

    void ShortcutsAnswerHoldAndHangUp()
    {
        StartRegistered();
        TMainForm& w = FApp->Main;
        w.activateWindow();
        // Qt matches shortcuts against the active window, so keys sent earlier could be lost.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        RingLineOne();
        QTest::keyClick(&w, Qt::Key_Return, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);
        // Brings the controls up to the state just reached before the next key relies on them.
        w.UpdateActions();
        QTest::keyClick(&w, Qt::Key_G, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csHeld, kGuiPatienceMs);
        w.UpdateActions();
        QTest::keyClick(&w, Qt::Key_G, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);
        w.UpdateActions();
        QTest::keyClick(&w, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        // The far end's own report shows that the hang-up crossed the wire and did not merely
        // clear the line here.
        QVERIFY(QTest::qWaitFor([&] { return !FCaller->Starting("ended").empty(); }, kGuiPatienceMs));
    }

    // During a call the digit keys of the number field and the keypad's keys reach the far end;
    // the number field keeps the number.
    void DigitKeysAndKeypadSendDtmf()
    {
        StartRegistered();
        TMainForm& w = FApp->Main;
        auto* keypad = FApp->Find<QToolButton>("KeypadBtn");
        w.UpdateActions();
        QVERIFY(!keypad->isEnabled()); // nothing to send to
        auto* phone = FApp->Find<QLineEdit>("PhoneEdit");
        // Gives the field a content to guard: a digit leaking in during the call would turn "06"
        // into "064".
        QTest::keyClicks(phone, "06");
        QCOMPARE(phone->text(), QStringLiteral("06")); // no call: digits make a number
        RingLineOne();
        QTest::mouseClick(FApp->Find<QToolButton>("CallBtncg"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);
        w.UpdateActions();
        QVERIFY(keypad->isEnabled());

        QTest::keyClick(phone, Qt::Key_4);
        QTRY_COMPARE_WITH_TIMEOUT(ReceivedDigits(), QStringList{QStringLiteral("4")}, kGuiPatienceMs);
        QCOMPARE(phone->text(), QStringLiteral("06"));
        auto* hash = FApp->Main.findChild<QToolButton*>(QStringLiteral("KeyHash"));
        QVERIFY(hash);
        // click() needs an enabled button but not a visible one, so the keypad need not be opened
        // first.
        hash->click();
        // The whole list is compared, so a late repeat of the 4 would fail here. The extra
        // parentheses keep the macro from splitting its arguments at the comma inside the braces.
        QTRY_COMPARE_WITH_TIMEOUT(ReceivedDigits(), (QStringList{QStringLiteral("4"), QStringLiteral("#")}),
                                  kGuiPatienceMs);
        FCaller->Send("hangup");
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
    }

    void ButtonsCarryTooltips_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("tip");
        QTest::newRow("call") << "CallBtncg" << "Appeler ou répondre (Ctrl+Entrée)";
        QTest::newRow("hang up") << "HangUpBtncg" << "Raccrocher ou refuser (Échap)";
        QTest::newRow("hold") << "HoldBtn" << "Mettre en garde ou reprendre (Ctrl+G)";
        QTest::newRow("keypad") << "KeypadBtn" << "Clavier : touches envoyées pendant l'appel";
        QTest::newRow("line 1") << "SBtn1" << "Ligne 1";
        QTest::newRow("line 6") << "SBtn6" << "Ligne 6";
        QTest::newRow("transfer") << "TransferBtn" << "Transférer l'appel au numéro indiqué";
        QTest::newRow("conference") << "ConferenceBtn" << "Réunir les appels en cours";
    }
    void ButtonsCarryTooltips()
    {
        QFETCH(QString, name);
        QFETCH(QString, tip);
        WriteSettings(FDir->path(), FreeUdpPort());
        FApp = std::make_unique<TAppWindows>(FDir->path());
        auto* widget = FApp->Main.findChild<QWidget*>(name);
        QVERIFY(widget);
        QCOMPARE(widget->toolTip(), tip);
    }

    void WindowPlaceIsRemembered()
    {
        WriteSettings(FDir->path(), FreeUdpPort());
        FApp = std::make_unique<TAppWindows>(FDir->path());
        FApp->Main.show();
        QTRY_VERIFY(FApp->Main.Started());
        FApp->Main.move(123, 145);
        // A window system may apply a move later, so the position is awaited before the window
        // closes.
        QTRY_COMPARE(FApp->Main.pos(), QPoint(123, 145));
        FApp->Main.close();
        FApp.reset();
        FApp = std::make_unique<TAppWindows>(FDir->path());
        // Read without show(): the place must already be restored by construction, from the same
        // directory.
        QCOMPARE(FApp->Main.pos(), QPoint(123, 145));
    }

    void StandardButtonsInFrench()
    {
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        // Button texts can carry an ampersand marking the access key, so "&Oui" is compared as
        // "Oui".
        QCOMPARE(box.button(QMessageBox::Yes)->text().remove(u'&'), QStringLiteral("Oui"));
        QCOMPARE(box.button(QMessageBox::No)->text().remove(u'&'), QStringLiteral("Non"));
        QCOMPARE(box.button(QMessageBox::Cancel)->text().remove(u'&'), QStringLiteral("Annuler"));
    }
};

// The program's own application object, which installs Qt's French.
int main(int argc, char** argv)
{
    // Stands in for QTEST_MAIN, which would create a plain QApplication; the 96 dpi setting below
    // is the one that macro also makes.
    TApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    WindowKeysTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "WindowKeysTest.moc"

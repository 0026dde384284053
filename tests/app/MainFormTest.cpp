// The main window driven as a user drives it, through its widgets and actions, with a real
// client component on 127.0.0.1: sipp plays the registrar (checking the digest) and a named
// caller, talvo-cli processes call in and are called.
#include "tests/app/AppFixture.h"

#include "app/Form3.h"
#include "app/RegistrationForm.h"
#include "app/SettingsFile.h"
#include "app/StatusPanel.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

class MainFormTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir FHome;
    std::unique_ptr<QTemporaryDir> FDir;
    std::unique_ptr<TAppWindows> FApp;
    int FPort = 0;       // the window's SIP port
    int FServerPort = 0; // the registrar's
    std::string FSippProgram;
    std::string FRegistrarMessages;

    // Starts the windows with the account at the registrar's port; with Register, sipp plays
    // the registrar and the test goes on once the window shows the registration.
    void StartWindows(bool registerFirst, const QString& password = kPassword)
    {
        FPort = FreeUdpPort();
        const TSippPorts sippPorts = FreeSippPorts();
        FServerPort = sippPorts.Sip;
        WriteSettings(FDir->path(), FPort, QStringLiteral("127.0.0.1:%1").arg(FServerPort), kUser, password);
        FApp = std::make_unique<TAppWindows>(FDir->path());
        std::unique_ptr<TSipp> registrar;
        if (registerFirst) {
            registrar = std::make_unique<TSipp>(FSippProgram);
            QVERIFY(registrar->Start("registrar.xml", FServerPort, sippPorts.Media));
            QVERIFY(registrar->WaitUntilListening());
        }
        FApp->Main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&FApp->Main));
        QTRY_VERIFY(FApp->Main.Started());
        if (registerFirst && password == kPassword) {
            QTRY_VERIFY_WITH_TIMEOUT(FApp->Main.Registered(), kGuiPatienceMs);
            QCOMPARE(registrar->Wait(), std::optional<int>(0));
        }
        if (registerFirst && password != kPassword) {
            // Refused: sipp answers the credentials with 403 and then waits in vain for more,
            // so its scenario fails; the window must not take the attempt as a registration.
            QVERIFY(registrar->Wait() != std::optional<int>(0));
            FRegistrarMessages = registrar->Messages();
            QTest::qWait(200);
        }
    }

    // A talvo-cli whose account points at the window, so that "dial alice" calls it. The
    // window sends everything but its first answers to its account's server, so the peer that
    // must hear the rest sits at the registrar's port, free once the registration is done.
    std::unique_ptr<TCliProcess> StartCaller(const std::string& user, bool atServerPort = true,
                                             bool log = false)
    {
        auto cli = std::make_unique<TCliProcess>();
        std::vector<std::string> options{"--port", atServerPort ? std::to_string(FServerPort) : "0",
                                         "--server", "127.0.0.1:" + std::to_string(FPort), "--user", user,
                                         "--dtmf", "rfc2833", "--audio", "file"};
        if (log)
            options.push_back("--log");
        if (!cli->Start(options))
            return nullptr;
        return cli;
    }

    bool WaitForCli(TCliProcess& cli, const std::string& prefix)
    {
        return QTest::qWaitFor([&] { return !cli.Starting(prefix).empty(); }, kGuiPatienceMs);
    }

    QString Display() { return FApp->Find<QPlainTextEdit>("LineMemo")->toPlainText(); }
    QAction* Action(const char* name) { return FApp->Find<QAction>(name); }

    // Lamp states of Line over a few refreshes of the lines.
    QList<bool> LampOverRefreshes(int line, int refreshes)
    {
        QList<bool> states;
        for (int i = 0; i < refreshes; ++i) {
            FApp->Main.RefreshLines();
            states << FApp->Main.LampLit(line);
        }
        return states;
    }

private slots:
    void initTestCase()
    {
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
        FApp.reset();
        FDir.reset();
    }

    void CompactAndExtendedViews()
    {
        StartWindows(false);
        TMainForm& w = FApp->Main;
        QVERIFY(w.windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(w.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
        QCOMPARE(w.windowTitle(), QStringLiteral("Talvo"));
        QCOMPARE(w.height(), TMainForm::kCompactHeight);
        const QList<QWidget*> extendedOnly{FApp->Find<QWidget>("TransferBtn"), FApp->Find<QWidget>("TransferEdit"),
                                           FApp->Find<QWidget>("ConferenceBtn"), w.statusBar(), w.menuBar()};
        for (QWidget* widget : extendedOnly)
            QVERIFY2(!widget->isVisible(), qPrintable(widget->objectName()));
        QVERIFY(!FApp->Find<QWidget>("RecordBtn")->isVisible());

        QTest::mouseClick(FApp->Find<QCheckBox>("CheckBox1"), Qt::LeftButton);
        QTRY_COMPARE(w.height(), TMainForm::kExtendedHeight);
        for (QWidget* widget : extendedOnly)
            QVERIFY2(widget->isVisible(), qPrintable(widget->objectName()));
        QVERIFY(!FApp->Find<QWidget>("RecordBtn")->isVisible());
        QCOMPARE(FApp->Find<QPushButton>("TransferBtn")->text(), QStringLiteral("Transfert"));
        QCOMPARE(FApp->Find<QPushButton>("ConferenceBtn")->text(), QStringLiteral("Conférence"));

        QTest::mouseClick(FApp->Find<QCheckBox>("CheckBox1"), Qt::LeftButton);
        QTRY_COMPARE(w.height(), TMainForm::kCompactHeight);
        for (QWidget* widget : extendedOnly)
            QVERIFY2(!widget->isVisible(), qPrintable(widget->objectName()));

        // A click in the number field empties it, ready for the next number.
        auto* phone = FApp->Find<QLineEdit>("PhoneEdit");
        QTest::keyClicks(phone, "0612345678");
        QCOMPARE(phone->text(), QStringLiteral("0612345678"));
        QTest::mouseClick(phone, Qt::LeftButton);
        QVERIFY(phone->text().isEmpty());
        QCOMPARE(phone->toolTip(), QStringLiteral("Saisir le numéro pour appel"));
        QCOMPARE(FApp->Find<QWidget>("LineMemo")->toolTip(), QStringLiteral("Accès calvane"));
        QCOMPARE(FApp->Find<QWidget>("CheckBox1")->toolTip(), QStringLiteral("Afficher/Masquer"));
    }

    void RegistrationShowsTheDomain()
    {
        StartWindows(true);
        TMainForm& w = FApp->Main;
        w.SetExtendedView(true);
        auto* panel = FApp->Find<TStatusPanel>("StatusPanel");
        QTRY_VERIFY(panel->Registered());
        QCOMPARE(panel->Domain(), QStringLiteral("127.0.0.1"));
        QVERIFY(FApp->Find<QAction>("ConnectedItem")->isChecked());
        w.UpdateActions();
        QVERIFY(Action("CallAction")->isEnabled());
        QVERIFY(FApp->Find<QToolButton>("CallBtncg")->isEnabled());
        QVERIFY(!Action("HangUpAction")->isEnabled());
        QVERIFY(!Action("TransferAction")->isEnabled());
        QVERIFY(!Action("ConferenceAction")->isEnabled());
    }

    void DisconnectFromTheStatusMenu()
    {
        FPort = FreeUdpPort();
        const TSippPorts ports = FreeSippPorts();
        FServerPort = ports.Sip;
        WriteSettings(FDir->path(), FPort, QStringLiteral("127.0.0.1:%1").arg(FServerPort), kUser, kPassword);
        TSipp registrar(FSippProgram);
        QVERIFY(registrar.Start("../../app/sipp/registrar-unregister.xml", FServerPort, ports.Media));
        QVERIFY(registrar.WaitUntilListening());
        FApp = std::make_unique<TAppWindows>(FDir->path());
        TMainForm& w = FApp->Main;
        w.show();
        w.SetExtendedView(true);
        QTRY_VERIFY_WITH_TIMEOUT(w.Registered(), kGuiPatienceMs);
        auto* panel = FApp->Find<TStatusPanel>("StatusPanel");
        QTRY_VERIFY(panel->Registered());

        // A click on the status bar opens its menu; "Déconnecté" unregisters.
        QTest::mouseClick(panel, Qt::LeftButton);
        auto* popup = FApp->Find<QMenu>("StatusPopupMenu");
        QTRY_VERIFY(popup->isVisible());
        auto* disconnected = FApp->Find<QAction>("DisconnectedItem");
        QCOMPARE(disconnected->text(), QStringLiteral("Déconnecté"));
        popup->hide();
        disconnected->trigger();
        QVERIFY(disconnected->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(!w.CurrentAccountHandle(), kGuiPatienceMs);
        QVERIFY(!w.Registered());
        QVERIFY(!panel->Registered());
        QVERIFY(panel->Domain().isEmpty());
        w.UpdateActions();
        QVERIFY(!Action("CallAction")->isEnabled());
        QVERIFY2(registrar.Wait() == std::optional<int>(0), registrar.Report().c_str());
    }

    void WrongPasswordLeavesTheStatusGreyed()
    {
        StartWindows(true, QStringLiteral("not-the-password"));
        TMainForm& w = FApp->Main;
        auto* panel = FApp->Find<TStatusPanel>("StatusPanel");
        QVERIFY2(FRegistrarMessages.find("403 Forbidden") != std::string::npos, FRegistrarMessages.c_str());
        QVERIFY(!w.Registered());
        QVERIFY(!panel->Registered());
        QVERIFY(panel->Domain().isEmpty());
        QVERIFY(FApp->Find<QAction>("DisconnectedItem")->isChecked());
        w.UpdateActions();
        QVERIFY(!Action("CallAction")->isEnabled());
        QVERIFY(!FApp->Find<QToolButton>("CallBtncg")->isEnabled());
    }

    void NamedCallerIsShownAndHangUpRefusesIt()
    {
        StartWindows(true);
        TMainForm& w = FApp->Main;
        TSipp caller(FSippProgram);
        const TSippPorts ports = FreeSippPorts();
        // At the registrar's port, where the window sends its refusal.
        QVERIFY(caller.Start("../../app/sipp/named-caller-refused.xml", FServerPort, ports.Media,
                             "127.0.0.1:" + std::to_string(FPort), {"-key", "sda_tag", "[SDA]"}));
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1) && w.LineCall(1)->GetState() == csRinging, kGuiPatienceMs);
        QVERIFY(w.Ringing());
        QTRY_COMPARE(Display(), QStringLiteral("1: Accueil SDA"));
        w.UpdateActions();
        QVERIFY(Action("CallAction")->isEnabled()); // answering is possible
        QVERIFY(Action("HangUpAction")->isEnabled());

        QTest::mouseClick(FApp->Find<QToolButton>("HangUpBtncg"), Qt::LeftButton);
        // Refused at once: the line is free and the ring stopped before the click returns.
        QVERIFY(!w.LineCall(1));
        QVERIFY(!w.Ringing());
        QCOMPARE(Display(), QStringLiteral("1"));
        QVERIFY2(caller.Wait() == std::optional<int>(0), caller.Report().c_str());
        QVERIFY(caller.Messages().find("486 Busy") != std::string::npos);
    }

    void SecondCallGoesToLineTwoAndIsAnsweredThere()
    {
        StartWindows(true);
        TMainForm& w = FApp->Main;
        // One peer places both calls, from its lines 1 and 2.
        auto peer = StartCaller("bob");
        QVERIFY(peer);
        TCliProcess* first = peer.get();
        TCliProcess* second = peer.get();

        first->Send("dial alice");
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1), kGuiPatienceMs);
        QTest::mouseClick(FApp->Find<QToolButton>("CallBtncg"), Qt::LeftButton);
        QVERIFY2(WaitForCli(*first, "answered"), first->Transcript().c_str());
        QTRY_COMPARE(w.LineCall(1)->GetState(), csEstablished);
        QVERIFY(!w.Ringing());
        w.UpdateActions();
        QVERIFY(!Action("ConferenceAction")->isEnabled()); // one established call only
        QVERIFY(!Action("CallAction")->isEnabled());        // line 1 is busy
        const QString lineOneDisplay = Display();
        QCOMPARE(lineOneDisplay, QStringLiteral("1: bob"));

        second->Send("line 2");
        second->Send("dial alice");
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(2), kGuiPatienceMs);
        QCOMPARE(w.LineCall(2)->GetState(), csRinging);
        QVERIFY(w.Ringing());
        QCOMPARE(w.CurrentLine(), 1);
        QCOMPARE(Display(), lineOneDisplay);
        // Line 2 blinks while line 1, current and established, stays lit.
        const bool before = w.LampLit(2);
        QCOMPARE(LampOverRefreshes(2, 4), QList<bool>({!before, before, !before, before}));
        QCOMPARE(LampOverRefreshes(1, 3), QList<bool>({true, true, true}));

        QTest::mouseClick(FApp->Find<QToolButton>("SBtn2"), Qt::LeftButton);
        QCOMPARE(w.CurrentLine(), 2);
        QCOMPARE(Display(), QStringLiteral("2: bob"));
        w.UpdateActions();
        QVERIFY(Action("CallAction")->isEnabled());
        QTest::mouseClick(FApp->Find<QToolButton>("CallBtncg"), Qt::LeftButton);
        QVERIFY2(QTest::qWaitFor([&] { return second->Starting("answered").size() == 2; }, kGuiPatienceMs),
                 second->Transcript().c_str());
        QTRY_COMPARE(w.LineCall(2)->GetState(), csEstablished);
        QVERIFY(!w.Ringing());

        // Two established calls: the conference can start, and then only stop.
        w.UpdateActions();
        QVERIFY(Action("ConferenceAction")->isEnabled());
        Action("ConferenceAction")->trigger();
        QVERIFY(w.HasConference());
        w.UpdateActions();
        QCOMPARE(Action("ConferenceAction")->text(), QStringLiteral("Stop Conf."));
        QVERIFY(Action("ConferenceAction")->isEnabled());
        Action("ConferenceAction")->trigger();
        QVERIFY(!w.HasConference());

        // The far end hangs up (its line 2 is current): the line is free again.
        second->Send("hangup");
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(2), kGuiPatienceMs);
        QCOMPARE(Display(), QStringLiteral("2"));
        QVERIFY(w.LineCall(1));
    }

    // The far end transfers the window's call: the line says to whom while the window calls
    // the target on a free line, and once the target answers the old call ends and the new
    // line becomes current.
    void TransferredByTheFarEnd()
    {
        StartWindows(true);
        TMainForm& w = FApp->Main;
        // Bob sits at the registrar's port, where the window sends its calls, so that Bob's
        // phone also rings for Carol, the transfer's target.
        auto bob = StartCaller("bob");
        QVERIFY(bob);
        bob->Send("dial alice");
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1), kGuiPatienceMs);
        QTest::mouseClick(FApp->Find<QToolButton>("CallBtncg"), Qt::LeftButton);
        QVERIFY2(WaitForCli(*bob, "answered"), bob->Transcript().c_str());
        QTRY_COMPARE(w.LineCall(1)->GetState(), csEstablished);

        bob->Send("transfer carol");
        QVERIFY2(WaitForCli(*bob, "incoming line=2 from=alice"), bob->Transcript().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(2), kGuiPatienceMs);
        QCOMPARE(w.CurrentLine(), 1);
        QTRY_COMPARE(Display(), QStringLiteral("1 Transfert vers carol@127.0.0.1:%1").arg(FPort));

        bob->Send("answer 2");
        QVERIFY2(WaitForCli(*bob, "transfer line=1 status=200"), bob->Transcript().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        QCOMPARE(w.CurrentLine(), 2);
        QCOMPARE(w.LineCall(2)->GetState(), csEstablished);
        QTRY_COMPARE(Display(), QStringLiteral("2 Sortant carol@127.0.0.1:%1").arg(FPort));
    }

    void OutgoingCallRingingAtTheFarEnd()
    {
        StartWindows(true);
        TMainForm& w = FApp->Main;
        // The registrar has gone; the callee takes its port, where the account sends its calls.
        TCliProcess callee;
        QVERIFY(callee.Start({"--port", std::to_string(FServerPort), "--server", "127.0.0.1:" + std::to_string(FPort),
                              "--user", "bob", "--audio", "file"}));
        auto* phone = FApp->Find<QLineEdit>("PhoneEdit");
        QTest::keyClicks(phone, "bob");
        QTest::keyClick(phone, Qt::Key_Return);
        QVERIFY2(WaitForCli(callee, "incoming"), callee.Transcript().c_str());
        QTRY_COMPARE(w.LineCall(1)->GetState(), csRinging);
        QCOMPARE(Display(), QStringLiteral("1 Sortant bob"));
        w.UpdateActions();
        QVERIFY(!Action("CallAction")->isEnabled()); // ringing, but outgoing
        QVERIFY(Action("HangUpAction")->isEnabled());
        QVERIFY(Action("RecordAction")->isEnabled());

        callee.Send("answer");
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);
        QTRY_VERIFY(w.LampLit(1));
        w.UpdateActions();
        QCOMPARE(Action("HoldAction")->text(), QStringLiteral("Garde"));
        QTest::mouseClick(FApp->Find<QToolButton>("HangUpBtncg"), Qt::LeftButton);
        QVERIFY2(WaitForCli(callee, "ended"), callee.Transcript().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        QVERIFY(!w.LampLit(1));
    }

    // "Appeler" in the call window goes through the main window's Call action: it dials the
    // window's number once, and does nothing while the action is disabled.
    void CallWindowDialsOnlyThroughAnEnabledCallAction()
    {
        StartWindows(true);
        TMainForm& w = FApp->Main;
        TCliProcess callee;
        QVERIFY(callee.Start({"--port", std::to_string(FServerPort), "--server", "127.0.0.1:" + std::to_string(FPort),
                              "--user", "bob", "--audio", "file"}));
        FApp->Form5.SetNumbers(QStringLiteral("bob"), QString());
        FApp->Form5.show();
        auto* appeler = FApp->Form5.findChild<QPushButton*>("Button1");
        QCOMPARE(appeler->text(), QStringLiteral("Appeler"));
        QTest::mouseClick(appeler, Qt::LeftButton);
        QVERIFY2(WaitForCli(callee, "incoming"), callee.Transcript().c_str());
        QTRY_COMPARE(w.LineCall(1)->GetState(), csRinging);
        QCOMPARE(FApp->Find<QLineEdit>("PhoneEdit")->text(), QStringLiteral("bob"));

        // Line 1 rings out: Call is disabled, so a second click places nothing.
        w.UpdateActions();
        QVERIFY(!Action("CallAction")->isEnabled());
        FApp->Form5.SetNumbers(QStringLiteral("carol"), QString());
        QTest::mouseClick(appeler, Qt::LeftButton);
        QTest::qWait(500);
        QVERIFY(!w.LineCall(2));
        QCOMPARE(w.LineCall(1)->GetState(), csRinging);

        QTest::mouseClick(FApp->Find<QToolButton>("HangUpBtncg"), Qt::LeftButton);
        QVERIFY2(WaitForCli(callee, "ended"), callee.Transcript().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        // One incoming call only reached the callee.
        const std::string transcript = callee.Transcript();
        QCOMPARE(transcript.find("incoming", transcript.find("incoming") + 1), std::string::npos);
    }

    void DtmfTransferWithoutNumberAndRecording()
    {
        StartWindows(true);
        TMainForm& w = FApp->Main;
        w.SetExtendedView(true);
        auto caller = StartCaller("bob");
        QVERIFY(caller);
        caller->Send("dial alice");
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1), kGuiPatienceMs);
        QTest::mouseClick(FApp->Find<QToolButton>("CallBtncg"), Qt::LeftButton);
        QVERIFY2(WaitForCli(*caller, "answered"), caller->Transcript().c_str());
        QTRY_COMPARE(w.LineCall(1)->GetState(), csEstablished);

        caller->Send("dtmf 4");
        QTRY_VERIFY_WITH_TIMEOUT(Display().contains(QStringLiteral("DTMF")), kGuiPatienceMs);
        caller->Send("wait 300");
        caller->Send("dtmf #");
        QTRY_COMPARE_WITH_TIMEOUT(Display(), QStringLiteral("1: bob\nDTMF détecté: 4#"), kGuiPatienceMs);

        // Transfer with an empty field: the error box, and the call stays as it was.
        w.UpdateActions();
        QVERIFY(Action("TransferAction")->isEnabled());
        QTest::mouseClick(FApp->Find<QPushButton>("TransferBtn"), Qt::LeftButton);
        QCOMPARE(FApp->ErrorBoxes,
                 QStringList{QStringLiteral("Transfert d'appel | Indiquer le numéro du transfert.")});
        QCOMPARE(w.LineCall(1)->GetState(), csEstablished);
        QVERIFY(caller->Starting("transferred").empty());

        // Record, then save through the dialog.
        w.UpdateActions();
        QVERIFY(Action("RecordAction")->isEnabled());
        Action("RecordAction")->trigger();
        QVERIFY(w.HasRecorder());
        w.UpdateActions();
        QCOMPARE(Action("RecordAction")->text(), QStringLiteral("Sauvegarde fichier audio"));
        QTest::qWait(300);
        FApp->SaveAnswer = FDir->filePath(QStringLiteral("call.wav"));
        Action("RecordAction")->trigger();
        QVERIFY(!w.HasRecorder());
        QFile saved(FApp->SaveAnswer);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.read(4), QByteArray("RIFF"));

        // Hold and resume follow the call's state.
        Action("HoldAction")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csHeld, kGuiPatienceMs);
        w.UpdateActions();
        QCOMPARE(FApp->Find<QPushButton>("HoldBtn")->text(), QStringLiteral("Reprise"));
        Action("HoldAction")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);

        // The digits stay until the call ends.
        caller->Send("hangup");
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        QVERIFY(w.LineDtmf(1).isEmpty());
        QCOMPARE(Display(), QStringLiteral("1"));
    }

    void SeventhCallIsRefused()
    {
        StartWindows(true);
        TMainForm& w = FApp->Main;
        // The refusal goes back to the seventh caller, whose INVITE it answers.
        auto six = StartCaller("bob", true, true);
        auto seventh = StartCaller("carol", false);
        QVERIFY(six && seventh);
        for (int line = 1; line <= TMainForm::kLineCount; ++line) {
            six->Send("line " + std::to_string(line));
            six->Send("dial alice");
            QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(line), kGuiPatienceMs);
        }
        seventh->Send("dial alice");
        QVERIFY2(QTest::qWaitFor([&] { return seventh->Transcript().find("code=486") != std::string::npos; },
                                 kGuiPatienceMs),
                 seventh->Transcript().c_str());
        QVERIFY(six->Transcript().find("486 Busy") == std::string::npos);
        for (int line = 1; line <= TMainForm::kLineCount; ++line)
            QCOMPARE(w.LineCall(line)->GetState(), csRinging);
        QCOMPARE(w.LineCall(1)->GetRemoteNumber(), std::string("bob"));
    }

    void ReconnectionIntervalAndBoundedAccounts()
    {
        StartWindows(false);
        TMainForm& w = FApp->Main;
        QCOMPARE(w.ReconnectionTimer()->interval(), 180 * 1000);
        QVERIFY(w.ReconnectionTimer()->isActive());

        FApp->Form4.SetReconnectionSeconds(0);
        w.PeriodicReconnection();
        QCOMPARE(FApp->Form4.ReconnectionSeconds(), 180);
        QCOMPARE(w.ReconnectionTimer()->interval(), 180 * 1000);
        FApp->Form4.SetReconnectionSeconds(7);
        w.PeriodicReconnection();
        QCOMPARE(w.ReconnectionTimer()->interval(), 7 * 1000);

        // Many reconnections with one account keep one handle in the client...
        const ISipAccountPtr first = w.CurrentAccountHandle();
        QVERIFY(first);
        for (int i = 0; i < 50; ++i)
            w.PeriodicReconnection();
        QCOMPARE(w.AccountHandleCount(), 1);
        QCOMPARE(w.CurrentAccountHandle(), first);
        // ...and switching between two accounts keeps two.
        const TAccountSettings one = w.Accounts()->Current();
        TAccountSettings other = one;
        other.User = QStringLiteral("bob");
        for (int i = 0; i < 20; ++i) {
            w.Accounts()->SetCurrent(i % 2 ? one : other);
            w.PeriodicReconnection();
        }
        QCOMPARE(w.AccountHandleCount(), 2);
        w.Accounts()->SetCurrent(one);
        w.PeriodicReconnection();
        QCOMPARE(w.CurrentAccountHandle(), first);
    }

    // "N'accepter que les appels du serveur", ticked in the account dialog: stored with the
    // account, given to the client's account when the window connects, and a caller on another
    // address than the server's is refused with 403 without ringing; unticked, it is lifted.
    void ServerOnlyFromTheAccountDialogRefusesStrangers()
    {
        StartWindows(true);
        TMainForm& w = FApp->Main;
        QVERIFY(!w.CurrentAccountHandle()->GetServerOnly());
        FApp->Form3.show();
        QVERIFY(QTest::qWaitForWindowExposed(&FApp->Form3));
        QTreeWidget* list = FApp->Form3.AccountList();
        QCOMPARE(list->topLevelItemCount(), 1);
        auto editTheAccount = [&](bool serverOnly) {
            list->setCurrentItem(list->topLevelItem(0));
            list->topLevelItem(0)->setSelected(true);
            // The dialog is modal: answered once it shows.
            QTimer answer;
            answer.setInterval(10);
            connect(&answer, &QTimer::timeout, this, [&] {
                TRegistrationForm& dialog = w.Accounts()->RegistrationForm();
                if (!dialog.isVisible())
                    return;
                answer.stop();
                auto* box = dialog.findChild<QCheckBox*>(QStringLiteral("ServerOnlyBox"));
                if (box->isChecked() != serverOnly)
                    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
                QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("SaveButton")), Qt::LeftButton);
            });
            answer.start();
            QTest::mouseClick(FApp->Form3.findChild<QPushButton*>(QStringLiteral("Button3")), Qt::LeftButton); // Modifier
            QVERIFY(!answer.isActive());
            // "Selection": the edited account connects again.
            QTest::mouseClick(FApp->Form3.findChild<QPushButton*>(QStringLiteral("Button1")), Qt::LeftButton);
        };

        editTheAccount(true);
        const TSettingsFile stored(FDir->filePath(QStringLiteral("Talvo.ini")));
        QCOMPARE(stored.ReadString(QStringLiteral("ACCOUNT"), QStringLiteral("ServerOnly")), QStringLiteral("1"));
        QVERIFY(w.CurrentAccountHandle());
        QVERIFY(w.CurrentAccountHandle()->GetServerOnly());
        TSipp stranger(FSippProgram);
        QVERIFY(stranger.Start("../../app/sipp/stranger-refused.xml", FreeSippPorts().Sip, FreeSippPorts().Media,
                               "127.0.0.1:" + std::to_string(FPort), {"-i", "127.0.0.2", "-mi", "127.0.0.2"}));
        QVERIFY2(stranger.Wait() == std::optional<int>(0), stranger.Report().c_str());
        QVERIFY(!w.LineCall(1));
        QVERIFY(!w.Ringing());

        editTheAccount(false);
        QCOMPARE(TSettingsFile(FDir->filePath(QStringLiteral("Talvo.ini")))
                     .ReadString(QStringLiteral("ACCOUNT"), QStringLiteral("ServerOnly")),
                 QStringLiteral("0"));
        QVERIFY(!w.CurrentAccountHandle()->GetServerOnly());
    }
};

QTEST_MAIN(MainFormTest)
#include "MainFormTest.moc"

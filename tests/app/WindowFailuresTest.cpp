// What goes wrong is shown in the window, and numbers are dialled as people write them: the
// window driven through its widgets and actions with a real client component on 127.0.0.1,
// sipp playing the registrar and a refusing callee (whose messages.log shows the dialled
// address), talvo-cli processes calling in.
#include "tests/app/AppFixture.h"

#include "app/Form1.h"
#include "app/Form2.h"
#include "app/HistoryForm.h"
#include "app/RegistrationForm.h"
#include "app/SettingsFile.h"
#include "app/StatusPanel.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QRegularExpression>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeWidget>

#include <sys/stat.h>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

class WindowFailuresTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir FHome;
    std::unique_ptr<QTemporaryDir> FDir;
    std::unique_ptr<TForm1> FAgenda;
    std::unique_ptr<TForm2> FLogWindow;
    std::unique_ptr<TAppWindows> FApp;
    int FPort = 0;
    int FServerPort = 0;
    std::string FSippProgram;

    QString Server() const { return QStringLiteral("127.0.0.1:%1").arg(FServerPort); }
    // The account's domain, which the dialled addresses carry (the server without its port).
    static QString Domain() { return QStringLiteral("127.0.0.1"); }

    // The windows on Dir with the account at a fresh registrar port and the log window attached
    // (events shown). With Registrar, sipp checks the password and the test goes on once the
    // registration is over, accepted or refused.
    void StartWindows(const QString& dir, bool registrar, const QString& password = kPassword)
    {
        FPort = FreeUdpPort();
        const TSippPorts ports = FreeSippPorts();
        FServerPort = ports.Sip;
        WriteSettings(dir, FPort, Server(), kUser, password);
        FApp = std::make_unique<TAppWindows>(dir);
        FLogWindow = std::make_unique<TForm2>(TEventJournal(dir));
        FLogWindow->findChild<QCheckBox*>(QStringLiteral("aff_eve"))->setChecked(true);
        FAgenda = std::make_unique<TForm1>();
        FApp->Main.AttachAgendaWindows(*FAgenda, *FLogWindow);
        std::unique_ptr<TSipp> sipp;
        if (registrar) {
            sipp = std::make_unique<TSipp>(FSippProgram);
            QVERIFY(sipp->Start("registrar.xml", FServerPort, ports.Media));
            QVERIFY(sipp->WaitUntilListening());
        }
        FApp->Main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&FApp->Main));
        QTRY_VERIFY(FApp->Main.Started());
        FApp->Main.SetExtendedView(true);
        if (registrar && password == kPassword) {
            QTRY_VERIFY_WITH_TIMEOUT(FApp->Main.Registered(), kGuiPatienceMs);
            QCOMPARE(sipp->Wait(), std::optional<int>(0));
        }
        if (registrar && password != kPassword)
            QVERIFY(sipp->Wait() != std::optional<int>(0));
    }

    QString Display() { return FApp->Find<QPlainTextEdit>("LineMemo")->toPlainText(); }
    QString EventLog() { return FLogWindow->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"))->toPlainText(); }

    // The refusing callee's scenario (or another of tests/app/sipp that answers with @STATUS@)
    // with Status written in, as a path TSipp::Start takes.
    std::string RefusingCallee(const std::string& status, const QString& scenario = QStringLiteral("refusing-callee"))
    {
        QFile source(QStringLiteral(TALVO_SOURCE_DIR "/tests/app/sipp/%1.xml").arg(scenario));
        if (!source.open(QIODevice::ReadOnly))
            return {};
        const QString copy = FDir->filePath(QStringLiteral("%1-%2.xml").arg(scenario, QString::fromStdString(status)));
        QFile target(copy);
        if (!target.open(QIODevice::WriteOnly))
            return {};
        target.write(source.readAll().replace("@STATUS@", QByteArray::fromStdString(status)));
        target.close();
        return QDir(QStringLiteral(TALVO_INTEROP_DIR "/sipp")).relativeFilePath(copy).toStdString();
    }

    // Dials Typed through the number field and Return, against a callee that refuses with
    // Status; returns the Request-URI of the INVITE it received.
    QString DialRefused(const QString& typed, const std::string& status, const std::string& reason)
    {
        TSipp callee(FSippProgram);
        const TSippPorts ports = FreeSippPorts();
        if (!callee.Start(RefusingCallee(status), FServerPort, ports.Media, "", {"-key", "reason", reason}) ||
            !callee.WaitUntilListening())
            return QStringLiteral("<sipp did not start>");
        auto* phone = FApp->Find<QLineEdit>("PhoneEdit");
        QTest::mouseClick(phone, Qt::LeftButton); // empties it
        QTest::keyClicks(phone, typed);
        QTest::keyClick(phone, Qt::Key_Return);
        if (callee.Wait() != std::optional<int>(0)) {
            qWarning("%s", callee.Report().c_str());
            return QStringLiteral("<refusal not acknowledged>");
        }
        const QRegularExpression requestLine(QStringLiteral("INVITE (\\S+) SIP/2.0"));
        const auto match = requestLine.match(QString::fromStdString(callee.Messages()));
        return match.hasMatch() ? match.captured(1) : QStringLiteral("<no INVITE>");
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
        FLogWindow.reset();
        FAgenda.reset();
        FDir.reset();
    }

    // A refused or unanswered registration: its reason in the status bar and its tooltip, the
    // status picture marked, the event logged; the next good registration clears it all.
    void RegistrationFailureIsShown_data()
    {
        QTest::addColumn<bool>("registrar");
        QTest::addColumn<QString>("shown");
        QTest::newRow("wrong password") << true << QStringLiteral("Enregistrement refusé : 403 Forbidden");
        QTest::newRow("nobody at the server's address")
            << false << QStringLiteral("Enregistrement échoué : le serveur ne répond pas");
    }
    void RegistrationFailureIsShown()
    {
        QFETCH(bool, registrar);
        QFETCH(QString, shown);
        StartWindows(FDir->path(), registrar, QStringLiteral("not-the-password"));
        TMainForm& w = FApp->Main;
        auto* panel = FApp->Find<TStatusPanel>("StatusPanel");
        auto* message = FApp->Find<QLabel>("StatusMessage");
        // An unanswered REGISTER is given up after the engine's registration patience.
        QTRY_COMPARE_WITH_TIMEOUT(w.StatusFailure(), shown, 60000);
        QVERIFY(message->isVisible());
        QCOMPARE(message->text(), shown);
        QCOMPARE(w.statusBar()->toolTip(), shown);
        QCOMPARE(panel->Failure(), shown);
        QCOMPARE(panel->toolTip(), shown);
        QVERIFY(!w.Registered());
        QVERIFY(EventLog().contains(shown));

        // With the right password the registration goes through and the failure goes away.
        w.Accounts()->ReplaceCurrentPassword(kPassword);
        TSipp good(FSippProgram);
        QVERIFY(good.Start("registrar.xml", FServerPort, FreeSippPorts().Media));
        QVERIFY(good.WaitUntilListening());
        w.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(w.Registered(), kGuiPatienceMs);
        QVERIFY(w.StatusFailure().isEmpty());
        QVERIFY(message->text().isEmpty());
        QVERIFY(panel->Failure().isEmpty());
        QVERIFY(panel->Registered());
    }

    // A second window on the SIP port of a first one says that the port is taken.
    void SecondWindowOnATakenPortSaysSo()
    {
        StartWindows(FDir->path(), false);
        QTRY_VERIFY(FApp->Main.Client().Active());
        QTemporaryDir otherDir;
        WriteSettings(otherDir.path(), FPort);
        TAppWindows second(otherDir.path());
        second.Main.show();
        QTRY_VERIFY(second.Main.Started());
        const QString shown = QStringLiteral("Port SIP %1 déjà utilisé (une autre fenêtre Talvo ?)").arg(FPort);
        QCOMPARE(second.Main.StatusFailure(), shown);
        QCOMPARE(second.Main.findChild<QLabel*>(QStringLiteral("StatusMessage"))->text(), shown);
        QVERIFY(FApp->Main.StatusFailure().isEmpty());
    }

    // A refused call: its reason on the line's display for a few seconds, and in the event log.
    void CallFailureIsShownOnTheLine_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("shown");
        QTest::newRow("busy") << "486" << "Busy Here" << "Occupé";
        QTest::newRow("busy everywhere") << "600" << "Busy Everywhere" << "Occupé";
        QTest::newRow("not found") << "404" << "Not Found" << "Introuvable";
        QTest::newRow("unavailable") << "480" << "Temporarily Unavailable" << "Pas de réponse";
        // Any other refusal shows the phrase the network gave.
        QTest::newRow("anything else") << "503" << "Service Unavailable" << "Service Unavailable";
    }
    void CallFailureIsShownOnTheLine()
    {
        QFETCH(QString, status);
        QFETCH(QString, reason);
        QFETCH(QString, shown);
        StartWindows(FDir->path(), true);
        TMainForm& w = FApp->Main;
        QCOMPARE(DialRefused(QStringLiteral("0612345678"), status.toStdString(), reason.toStdString()),
                 QStringLiteral("sip:0612345678@%1").arg(Domain()));
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        const QString expected = QStringLiteral("1 %1 : 0612345678").arg(shown);
        QCOMPARE(Display(), expected);
        QCOMPARE(w.LineNotice(1), QStringLiteral("%1 : 0612345678").arg(shown));
        QVERIFY2(EventLog().contains(QStringLiteral("Appel vers 0612345678 : %1 (%2)").arg(shown, status)),
                 qPrintable(EventLog()));
        // Another line shows its own state; coming back shows the notice until it expires.
        QTest::mouseClick(FApp->Find<QToolButton>("SBtn2"), Qt::LeftButton);
        QCOMPARE(Display(), QStringLiteral("2"));
        QTest::mouseClick(FApp->Find<QToolButton>("SBtn1"), Qt::LeftButton);
        QCOMPARE(Display(), expected);
        QTRY_COMPARE_WITH_TIMEOUT(Display(), QStringLiteral("1"), TMainForm::kNoticeMs + kGuiPatienceMs);
        QVERIFY(w.LineNotice(1).isEmpty());
    }

    // A transfer that fails, refused by the callee or reported failed by its NOTIFY: the line
    // shows it under the call for a few seconds, the event log says it, and the call goes on.
    void FailedTransferIsShownOnTheLine_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("answer"); // the REFER's refusal, or what the NOTIFY reports
        QTest::addColumn<QString>("shown");
        QTest::newRow("REFER not allowed") << "transfer-refusing-callee" << "405 Method Not Allowed" << "Method Not Allowed";
        QTest::newRow("REFER declined") << "transfer-refusing-callee" << "603 Decline" << "Decline";
        QTest::newRow("target busy") << "transfer-failing-callee" << "486 Busy Here" << "Occupé";
        QTest::newRow("target unknown") << "transfer-failing-callee" << "404 Not Found" << "Introuvable";
    }
    void FailedTransferIsShownOnTheLine()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, answer);
        QFETCH(QString, shown);
        StartWindows(FDir->path(), true);
        TMainForm& w = FApp->Main;
        const std::string status = answer.left(3).toStdString();
        const std::string phrase = answer.mid(4).toStdString();
        TSipp callee(FSippProgram);
        const bool refusing = scenario == QStringLiteral("transfer-refusing-callee");
        QVERIFY(callee.Start(refusing ? RefusingCallee(status, scenario) : "../../app/sipp/" + scenario.toStdString() + ".xml",
                             FServerPort, FreeSippPorts().Media, "",
                             refusing ? std::vector<std::string>{"-key", "reason", phrase}
                                      : std::vector<std::string>{"-key", "frag", answer.toStdString()}));
        QVERIFY(callee.WaitUntilListening());
        auto* phone = FApp->Find<QLineEdit>("PhoneEdit");
        QTest::keyClicks(phone, "bob");
        QTest::keyClick(phone, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1) && w.LineCall(1)->GetState() == csEstablished, kGuiPatienceMs);

        auto* transfer = FApp->Find<QLineEdit>("TransferEdit");
        transfer->setText(QStringLiteral("06 99 88 77 66"));
        w.UpdateActions();
        QTest::mouseClick(FApp->Find<QPushButton>("TransferBtn"), Qt::LeftButton);
        const QString notice = QStringLiteral("Transfert vers 0699887766 échoué : %1").arg(shown);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineNotice(1), notice, kGuiPatienceMs);
        QCOMPARE(Display(), QStringLiteral("1 Sortant bob\n%1").arg(notice));
        QVERIFY2(EventLog().contains(QStringLiteral("Transfert de bob vers 0699887766 échoué : %1 (%2)")
                                         .arg(shown, answer.left(3))),
                 qPrintable(EventLog()));
        QCOMPARE(w.LineCall(1)->GetState(), csEstablished);
        // The notice goes after a while and leaves the call's display (waited for once).
        if (QTest::currentDataTag() == QLatin1String("target busy"))
            QTRY_COMPARE_WITH_TIMEOUT(Display(), QStringLiteral("1 Sortant bob"), TMainForm::kNoticeMs + kGuiPatienceMs);

        QTest::mouseClick(FApp->Find<QToolButton>("HangUpBtncg"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        QVERIFY2(callee.Wait() == std::optional<int>(0), callee.Report().c_str());
        // The sipfrag's or the answer's code, as the callee sent it.
        QVERIFY2(callee.Messages().find("SIP/2.0 " + answer.toStdString()) != std::string::npos, callee.Report().c_str());
    }

    // A call the user ends is no failure: hanging up a call that rings out shows nothing.
    void HangingUpIsNoFailure()
    {
        StartWindows(FDir->path(), true);
        TMainForm& w = FApp->Main;
        TCliProcess callee;
        QVERIFY(callee.Start({"--port", std::to_string(FServerPort), "--server", "127.0.0.1:" + std::to_string(FPort),
                              "--user", "bob", "--audio", "file"}));
        auto* phone = FApp->Find<QLineEdit>("PhoneEdit");
        QTest::keyClicks(phone, "bob");
        QTest::keyClick(phone, Qt::Key_Return);
        QVERIFY(QTest::qWaitFor([&] { return !callee.Starting("incoming").empty(); }, kGuiPatienceMs));
        QTRY_COMPARE(w.LineCall(1)->GetState(), csRinging);
        QTest::mouseClick(FApp->Find<QToolButton>("HangUpBtncg"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        QCOMPARE(Display(), QStringLiteral("1"));
        QVERIFY(w.LineNotice(1).isEmpty());
        QVERIFY(!EventLog().contains(QStringLiteral("Appel vers")));
    }

    // What is typed in the number field → the Request-URI on the wire.
    void TypedNumberReachesTheWireReduced_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("uri"); // %1: the account's domain
        QTest::newRow("plain") << "0612345678" << "sip:0612345678@%1";
        QTest::newRow("blanks") << "06 12 34 56 78" << "sip:0612345678@%1";
        QTest::newRow("blanks around") << "  0612345678 " << "sip:0612345678@%1";
        QTest::newRow("dots") << "06.12.34.56.78" << "sip:0612345678@%1";
        QTest::newRow("hyphens") << "06-12-34-56-78" << "sip:0612345678@%1";
        QTest::newRow("parentheses") << "(06) 12 34 56 78" << "sip:0612345678@%1";
        QTest::newRow("international French") << "+33 6 12 34 56 78" << "sip:0612345678@%1";
        QTest::newRow("international French, national 0 shown") << "+33 (0)6 12 34 56 78" << "sip:0612345678@%1";
        QTest::newRow("international elsewhere") << "+44 20-7946-0018" << "sip:00442079460018@%1";
        QTest::newRow("service code") << "*31# 0612" << "sip:*31#0612@%1";
        QTest::newRow("user name keeps its dot") << "jean.dupont" << "sip:jean.dupont@%1";
        QTest::newRow("sip address kept whole") << "sip:carol@127.0.0.1" << "sip:carol@127.0.0.1";
        QTest::newRow("address with a user and host") << "carol@127.0.0.1" << "sip:carol@127.0.0.1";
    }
    void TypedNumberReachesTheWireReduced()
    {
        QFETCH(QString, typed);
        QFETCH(QString, uri);
        StartWindows(FDir->path(), true);
        const QString expected = uri.contains(QStringLiteral("%1")) ? uri.arg(Domain()) : uri;
        QCOMPARE(DialRefused(typed, "486", "Busy Here"), expected);
    }

    // A handed-over link → the Request-URI when the user then calls.
    void HandedOffNumberReachesTheWireReduced_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("user");
        QTest::newRow("plain") << "ombra:0612345678|A12" << "0612345678";
        QTest::newRow("encoded separator") << "ombra:0612345678%7CA12" << "0612345678";
        QTest::newRow("double slash") << "ombra://0612345678" << "0612345678";
        QTest::newRow("encoded blanks and plus") << "ombra:%2B33%206%2012%2034%2056%2078" << "0612345678";
        QTest::newRow("hyphens") << "ombra:06-12-34-56-78|A1" << "0612345678";
        QTest::newRow("encoded line break is dropped") << "ombra:0612%0D%0AVia:x" << "0612Via:x";
    }
    void HandedOffNumberReachesTheWireReduced()
    {
        QFETCH(QString, link);
        QFETCH(QString, user);
        StartWindows(FDir->path(), true);
        TMainForm& w = FApp->Main;
        w.ReceiveHandOff(link);
        auto* phone = FApp->Find<QLineEdit>("PhoneEdit");
        QCOMPARE(phone->text(), user);
        TSipp callee(FSippProgram);
        QVERIFY(callee.Start(RefusingCallee("486"), FServerPort, FreeSippPorts().Media, "", {"-key", "reason", "Busy Here"}));
        QVERIFY(callee.WaitUntilListening());
        w.UpdateActions();
        QTest::mouseClick(FApp->Find<QToolButton>("CallBtncg"), Qt::LeftButton);
        QVERIFY2(callee.Wait() == std::optional<int>(0), callee.Report().c_str());
        QVERIFY2(callee.Messages().find(QStringLiteral("INVITE sip:%1@%2 SIP/2.0").arg(user, Domain()).toStdString()) !=
                     std::string::npos,
                 callee.Messages().c_str());
    }

    // Settings and journal that cannot be written: each said once in a message box.
    void UnwritableSettingsAndJournalAreSaidOnce()
    {
        // A directory below a plain file can never be made, even by root.
        QFile blocker(FDir->filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString dir = FDir->filePath(QStringLiteral("blocker/talvo"));
        FPort = FreeUdpPort();
        FApp = std::make_unique<TAppWindows>(dir);
        FLogWindow = std::make_unique<TForm2>(TEventJournal(dir));
        FLogWindow->findChild<QCheckBox*>(QStringLiteral("journal_eve"))->setChecked(true);
        FAgenda = std::make_unique<TForm1>();
        FApp->Main.AttachAgendaWindows(*FAgenda, *FLogWindow);
        FApp->Main.show();
        QTRY_VERIFY(FApp->Main.Started());
        QVERIFY(FApp->ErrorBoxes.isEmpty());

        // Two calls that fail are two events the journal cannot take: one box.
        FApp->Main.Accounts()->SetCurrent({QStringLiteral("127.0.0.1:%1").arg(FreeUdpPort()), kUser, kPassword, {}, {}});
        FApp->Main.Client().LocalPort = FPort;
        FApp->Main.Connect();
        FApp->Main.Connect();
        QTRY_COMPARE_WITH_TIMEOUT(FApp->ErrorBoxes.size(), 1, 60000);
        QVERIFY2(FApp->ErrorBoxes[0].startsWith(QStringLiteral("Journal | Le journal des événements ne peut pas être écrit.")),
                 qPrintable(FApp->ErrorBoxes[0]));

        // Closing writes the settings: one box, and a second save says nothing more.
        FApp->Main.close();
        QCOMPARE(FApp->ErrorBoxes.size(), 2);
        QVERIFY2(FApp->ErrorBoxes[1].startsWith(QStringLiteral("Réglages | Les réglages ne peuvent pas être enregistrés.")),
                 qPrintable(FApp->ErrorBoxes[1]));
        FApp->Main.Accounts()->ReplaceCurrentPassword(QStringLiteral("other"));
        QCOMPARE(FApp->ErrorBoxes.size(), 2);
    }

    // A stored password that cannot be opened (another machine's key) is asked for again at
    // start; the typed one registers and is stored so that the next start can open it.
    void UnreadablePasswordIsAskedAgain()
    {
        const QString garbage = QStringLiteral("{talvo-secretbox}AAAAbm90IGEgcmVhbCBib3g=");
        // The answer must be in place before the first showing asks.
        FPort = FreeUdpPort();
        const TSippPorts ports = FreeSippPorts();
        FServerPort = ports.Sip;
        WriteSettings(FDir->path(), FPort, Server(), kUser, garbage);
        FApp = std::make_unique<TAppWindows>(FDir->path());
        FApp->PasswordAnswer = kPassword;
        TSipp registrar(FSippProgram);
        QVERIFY(registrar.Start("registrar.xml", FServerPort, ports.Media));
        QVERIFY(registrar.WaitUntilListening());
        FApp->Main.show();
        QTRY_VERIFY(FApp->Main.Started());
        QCOMPARE(FApp->PasswordPrompts, QStringList{QStringLiteral("alice@%1").arg(Server())});
        QTRY_VERIFY_WITH_TIMEOUT(FApp->Main.Registered(), kGuiPatienceMs);
        QVERIFY2(registrar.Wait() == std::optional<int>(0), registrar.Report().c_str());
        const TSettingsFile stored(FDir->filePath(QStringLiteral("Talvo.ini")));
        QCOMPARE(stored.ReadPassword(QStringLiteral("ACCOUNT"), QStringLiteral("Password")), kPassword);
        QVERIFY(TPasswordVault::IsProtected(stored.ReadString(QStringLiteral("ACCOUNT"), QStringLiteral("Password"))));
    }

    // Placed and missed calls are kept in the history, newest first, in a file of the user's
    // own; "Rappeler" dials the chosen number again.
    void HistoryKeepsCallsAndRedials()
    {
        StartWindows(FDir->path(), true);
        TMainForm& w = FApp->Main;
        {
            TCliProcess caller;
            QVERIFY(caller.Start({"--port", std::to_string(FServerPort), "--server",
                                  "127.0.0.1:" + std::to_string(FPort), "--user", "bob", "--audio", "file"}));
            caller.Send("dial alice");
            QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1), kGuiPatienceMs);
            caller.Send("hangup");
            QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        }
        QCOMPARE(DialRefused(QStringLiteral("06 12 34 56 78"), "486", "Busy Here"),
                 QStringLiteral("sip:0612345678@%1").arg(Domain()));
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);

        FApp->Find<QAction>("HistoryItem")->trigger();
        THistoryForm* history = w.History();
        QVERIFY(history->isVisible());
        QTreeWidget* list = history->List();
        QCOMPARE(list->topLevelItemCount(), 2);
        QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("Sortant"));
        QCOMPARE(list->topLevelItem(0)->text(2), QStringLiteral("0612345678"));
        QCOMPARE(list->topLevelItem(1)->text(1), QStringLiteral("Manqué"));
        QCOMPARE(list->topLevelItem(1)->text(2), QStringLiteral("bob"));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(w.CallHistory().FilePath()).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0600);

        TSipp callee(FSippProgram);
        QVERIFY(callee.Start(RefusingCallee("486"), FServerPort, FreeSippPorts().Media, "", {"-key", "reason", "Busy Here"}));
        QVERIFY(callee.WaitUntilListening());
        list->setCurrentItem(list->topLevelItem(0));
        QTest::mouseClick(history->findChild<QPushButton*>(QStringLiteral("RedialButton")), Qt::LeftButton);
        QVERIFY2(callee.Wait() == std::optional<int>(0), callee.Report().c_str());
        QVERIFY(callee.Messages().find(QStringLiteral("INVITE sip:0612345678@%1 SIP/2.0").arg(Domain()).toStdString()) !=
                std::string::npos);
        QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 3, kGuiPatienceMs);
    }

    // Two windows on one settings folder: the second says its SIP port is taken; an account
    // added in the first and a section a person typed survive both quits, the last one's
    // own change included.
    void TwoWindowsOnOneFolderLoseNothing()
    {
        StartWindows(FDir->path(), false);
        TAppWindows second(FDir->path());
        second.Main.show();
        QTRY_VERIFY(second.Main.Started());
        QCOMPARE(second.Main.StatusFailure(),
                 QStringLiteral("Port SIP %1 déjà utilisé (une autre fenêtre Talvo ?)").arg(FPort));

        // "Ajouter" in the first window's accounts window, the dialog answered as a user would.
        auto* timer = new QTimer(this);
        timer->setInterval(10);
        connect(timer, &QTimer::timeout, this, [this, timer] {
            TRegistrationForm& dialog = FApp->Main.Accounts()->RegistrationForm();
            if (!dialog.isVisible())
                return;
            timer->stop();
            timer->deleteLater();
            QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("ServerEdit")), "sip.example.test");
            QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("UserEdit")), "carol");
            QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("SaveButton")), Qt::LeftButton);
        });
        timer->start();
        FApp->Main.Accounts()->AddAction()->trigger();
        QTRY_VERIFY(TAccountsController::FindStored(TSettingsFile(FDir->filePath(QStringLiteral("Talvo.ini"))),
                                                    QStringLiteral("sip.example.test"), QStringLiteral("carol")) > 0);

        QFile file(FDir->filePath(QStringLiteral("Talvo.ini")));
        QVERIFY(file.open(QIODevice::Append));
        file.write("\n[HAND]\nNote=typed by a person\n");
        file.close();
        QTest::keyClicks(second.Main.findChild<QLineEdit*>(QStringLiteral("PhoneEdit")), "0611");

        FApp->Main.close();
        second.Main.close();
        const TSettingsFile disk(FDir->filePath(QStringLiteral("Talvo.ini")));
        QVERIFY(TAccountsController::FindStored(disk, QStringLiteral("sip.example.test"), QStringLiteral("carol")) > 0);
        QCOMPARE(disk.ReadString(QStringLiteral("HAND"), QStringLiteral("Note")), QStringLiteral("typed by a person"));
        QCOMPARE(disk.ReadString(QStringLiteral("CALL"), QStringLiteral("Phone")), QStringLiteral("0611"));
        QCOMPARE(disk.ReadString(QStringLiteral("ACCOUNT"), QStringLiteral("User")), kUser);
        QVERIFY(second.ErrorBoxes.isEmpty());
    }

    // Selecting or answering another line holds the established call; its line
    // button resumes it.
    void TakingAnotherLineHoldsTheCall()
    {
        StartWindows(FDir->path(), true);
        TMainForm& w = FApp->Main;
        auto peer = std::make_unique<TCliProcess>();
        QVERIFY(peer->Start({"--port", std::to_string(FServerPort), "--server", "127.0.0.1:" + std::to_string(FPort),
                             "--user", "bob", "--dtmf", "rfc2833", "--audio", "file"}));
        auto* call = FApp->Find<QToolButton>("CallBtncg");
        peer->Send("dial alice");
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1), kGuiPatienceMs);
        QTest::mouseClick(call, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);

        // A second caller: selecting its line holds line 1, answering it talks on line 2.
        peer->Send("line 2");
        peer->Send("dial alice");
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(2), kGuiPatienceMs);
        QCOMPARE(w.LineCall(1)->GetState(), csEstablished); // ringing alone holds nothing
        QTest::mouseClick(FApp->Find<QToolButton>("SBtn2"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csHeld, kGuiPatienceMs);
        QTest::mouseClick(call, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(2)->GetState(), csEstablished, kGuiPatienceMs);
        QCOMPARE(w.LineCall(1)->GetState(), csHeld);

        // Line 1's button brings it back and holds line 2.
        QTest::mouseClick(FApp->Find<QToolButton>("SBtn1"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(2)->GetState(), csHeld, kGuiPatienceMs);

        // Selecting a free line holds the established one as well.
        QTest::mouseClick(FApp->Find<QToolButton>("SBtn3"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csHeld, kGuiPatienceMs);
        QCOMPARE(w.LineCall(2)->GetState(), csHeld);
    }
};

QTEST_MAIN(WindowFailuresTest)
#include "WindowFailuresTest.moc"

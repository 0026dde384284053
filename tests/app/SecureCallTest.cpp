// Encrypted calls as the window shows them, against talvo-cli peers on 127.0.0.1: the account
// dialog's "Chiffrement du média" and "Transport" choices (stored in Talvo.ini, given to the
// client's account), the padlock over the caller display while the current call is encrypted
// with its tooltip naming what protects it, and the event log's end-of-call line telling the
// transport and whether the audio was encrypted; over TLS through kamailio as well.
#include "tests/app/AppFixture.h"
#include "tests/interop/Kamailio.h"
#include "tests/interop/TestCertificates.h"

#include "app/Form1.h"
#include "app/Form2.h"
#include "app/RegistrationForm.h"
#include "app/SettingsFile.h"
#include "media/IMediaStream.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

class SecureCallTest : public QObject {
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

    // The windows registered at a sipp registrar, with the log window attached (events shown);
    // Encryption, when given, is the account's stored MediaEncryption.
    void StartWindows(const QString& encryption = {})
    {
        FPort = FreeUdpPort();
        const TSippPorts ports = FreeSippPorts();
        FServerPort = ports.Sip;
        WriteSettings(FDir->path(), FPort, QStringLiteral("127.0.0.1:%1").arg(FServerPort), kUser, kPassword);
        if (!encryption.isEmpty()) {
            QFile file(FDir->filePath(QStringLiteral("Talvo.ini")));
            QVERIFY(file.open(QIODevice::Append));
            file.write(QStringLiteral("MediaEncryption=%1\n").arg(encryption).toUtf8());
        }
        FApp = std::make_unique<TAppWindows>(FDir->path());
        TSipp registrar(FSippProgram);
        QVERIFY(registrar.Start("registrar.xml", FServerPort, ports.Media));
        QVERIFY(registrar.WaitUntilListening());
        FApp->Main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&FApp->Main));
        QTRY_VERIFY(FApp->Main.Started());
        QTRY_VERIFY_WITH_TIMEOUT(FApp->Main.Registered(), kGuiPatienceMs);
        QCOMPARE(registrar.Wait(), std::optional<int>(0));
        FLogWindow = std::make_unique<TForm2>(TEventJournal(FDir->path()));
        FLogWindow->findChild<QCheckBox*>(QStringLiteral("aff_eve"))->setChecked(true);
        FAgenda = std::make_unique<TForm1>();
        FApp->Main.AttachAgendaWindows(*FAgenda, *FLogWindow);
    }

    QLabel* Padlock() { return FApp->Find<QLabel>("LockLabel"); }
    QString EventLog() { return FLogWindow->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"))->toPlainText(); }
    QString StoredChoice()
    {
        return TSettingsFile(FDir->filePath(QStringLiteral("Talvo.ini")))
            .ReadString(QStringLiteral("ACCOUNT"), QStringLiteral("MediaEncryption"));
    }
    bool FileHasKey()
    {
        QFile file(FDir->filePath(QStringLiteral("Talvo.ini")));
        return file.open(QIODevice::ReadOnly) && file.readAll().contains("MediaEncryption=");
    }

    // "Modifier" on the account with Change made in the dialog, then "Selection", so that the
    // edited account connects again.
    void EditAccount(const std::function<void(TRegistrationForm&)>& change)
    {
        FApp->Form3.show();
        QVERIFY(QTest::qWaitForWindowExposed(&FApp->Form3));
        QTreeWidget* list = FApp->Form3.AccountList();
        QCOMPARE(list->topLevelItemCount(), 1);
        list->setCurrentItem(list->topLevelItem(0));
        list->topLevelItem(0)->setSelected(true);
        // The dialog is modal: answered once it shows.
        QTimer answer;
        answer.setInterval(10);
        connect(&answer, &QTimer::timeout, this, [&] {
            TRegistrationForm& dialog = FApp->Main.Accounts()->RegistrationForm();
            if (!dialog.isVisible())
                return;
            answer.stop();
            change(dialog);
            QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("SaveButton")), Qt::LeftButton);
        });
        answer.start();
        QTest::mouseClick(FApp->Form3.findChild<QPushButton*>(QStringLiteral("Button3")), Qt::LeftButton); // Modifier
        QVERIFY(!answer.isActive());
        QTest::mouseClick(FApp->Form3.findChild<QPushButton*>(QStringLiteral("Button1")), Qt::LeftButton); // Selection
    }

    // EditAccount with Choice picked in the combo box Name (which showed *Shown).
    // TLS chosen in the account dialog, with Authority picked through its file chooser.
    void ChooseTls(const QString& authority)
    {
        EditAccount([&](TRegistrationForm& dialog) {
            dialog.findChild<QComboBox*>(QStringLiteral("TransportBox"))->setCurrentText(QStringLiteral("TLS (chiffré)"));
            dialog.SetChooseFile([&](QWidget*, const QString&) { return authority; });
            QTest::mouseClick(dialog.findChild<QToolButton*>(QStringLiteral("CaFileButton")), Qt::LeftButton);
        });
    }
    void EditChoice(const char* name, const QString& choice, QString* shown = nullptr)
    {
        EditAccount([&](TRegistrationForm& dialog) {
            auto* box = dialog.findChild<QComboBox*>(QLatin1String(name));
            if (shown)
                *shown = box->currentText();
            // Picked from the keyboard, as a user without a mouse would.
            box->setFocus();
            const int target = box->findText(choice);
            QVERIFY(target >= 0);
            while (box->currentIndex() < target)
                QTest::keyClick(box, Qt::Key_Down);
            while (box->currentIndex() > target)
                QTest::keyClick(box, Qt::Key_Up);
        });
    }
    void EditEncryption(const QString& choice, QString* shown = nullptr) { EditChoice("EncryptionBox", choice, shown); }

    // Waits until the window's end of the current call on line 1 has received audio, so that
    // its end leaves a line in the event log.
    bool WaitForAudio()
    {
        return QTest::qWaitFor(
            [this] {
                const ISipCallPtr call = FApp->Main.LineCall(1);
                const IMediaStreamPtr media = call ? call->GetMediaStream() : nullptr;
                return media && media->GetQuality().Received > 0;
            },
            20000);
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

    // A call from a peer that offers SRTP is answered encrypted (the account's choice is left
    // unset) and shows the padlock while it lasts; a plain call shows none. The log's line at
    // the end of the call tells which.
    void IncomingCallShowsWhetherItIsEncrypted_data()
    {
        QTest::addColumn<QStringList>("peerOptions");
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain") << QStringList{} << false;
        QTest::newRow("srtp mandatory") << QStringList{"--srtp", "mandatory"} << true;
        QTest::newRow("srtp optional") << QStringList{"--srtp", "optional"} << true;
    }

    void IncomingCallShowsWhetherItIsEncrypted()
    {
        QFETCH(QStringList, peerOptions);
        QFETCH(bool, encrypted);
        StartWindows();
        TMainForm& w = FApp->Main;
        QVERIFY(!FileHasKey());
        QCOMPARE(w.CurrentAccountHandle()->GetMediaEncryption(), TMediaEncryption::Default);
        QVERIFY(!Padlock()->isVisible());

        // The window sends all but its first answers to its server, so the caller sits at the
        // registrar's port, free once the registration is done.
        TCliProcess peer;
        std::vector<std::string> options{"--port", std::to_string(FServerPort), "--server",
                                         "127.0.0.1:" + std::to_string(FPort), "--user", "bob", "--audio", "file"};
        for (const QString& option : peerOptions)
            options.push_back(option.toStdString());
        QVERIFY(peer.Start(options));
        peer.Send("dial alice");
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1), kGuiPatienceMs);
        QTest::mouseClick(FApp->Find<QToolButton>("CallBtncg"), Qt::LeftButton);
        std::string answered;
        QVERIFY2(peer.WaitForPrefix("answered", &answered), peer.Transcript().c_str());
        QCOMPARE(answered.find("srtp=1") != std::string::npos, encrypted);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetMediaEncrypted(), encrypted, kGuiPatienceMs);

        QVERIFY2(WaitForAudio(), peer.Transcript().c_str());
        w.RefreshLines();
        QCOMPARE(Padlock()->isVisible(), encrypted);
        if (encrypted) {
            QCOMPARE(Padlock()->toolTip(), QStringLiteral("Appel chiffré (SRTP)"));
            // Over the display's top right corner, inside it.
            const QRect memo = FApp->Find<QPlainTextEdit>("LineMemo")->rect();
            QVERIFY(memo.contains(Padlock()->geometry()));
            QVERIFY(Padlock()->geometry().left() > memo.width() / 2);
        }

        peer.Send("hangup");
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        QTRY_VERIFY(!Padlock()->isVisible());
        const QString log = EventLog();
        const qsizetype at = log.indexOf(QStringLiteral("Fin d'appel ligne 1 (bob) : "));
        QVERIFY2(at >= 0, qPrintable(log));
        const QString line = log.mid(at).section(QLatin1Char('\n'), 0, 0);
        QVERIFY2(line.endsWith(encrypted ? QStringLiteral(" — UDP, chiffré SRTP") : QStringLiteral(" — UDP, non chiffré")),
                 qPrintable(line));
    }

    // The stored choice is given to the client's account when it connects: "mandatory" makes
    // the window's own calls encrypted towards a peer that only answers keys it is offered.
    void StoredChoiceEncryptsTheWindowsCalls()
    {
        StartWindows(QStringLiteral("mandatory"));
        TMainForm& w = FApp->Main;
        QCOMPARE(w.CurrentAccountHandle()->GetMediaEncryption(), TMediaEncryption::Mandatory);

        // The registrar has gone; the callee takes its port, where the account sends its calls.
        TCliProcess callee;
        QVERIFY(callee.Start({"--port", std::to_string(FServerPort), "--server", "127.0.0.1:" + std::to_string(FPort),
                              "--user", "bob", "--audio", "file"}));
        auto* phone = FApp->Find<QLineEdit>("PhoneEdit");
        QTest::keyClicks(phone, "bob");
        QTest::keyClick(phone, Qt::Key_Return);
        QVERIFY2(callee.WaitForPrefix("incoming"), callee.Transcript().c_str());
        callee.Send("answer");
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1)->GetMediaEncrypted(), kGuiPatienceMs);
        QTRY_VERIFY(Padlock()->isVisible());
        QVERIFY2(WaitForAudio(), callee.Transcript().c_str());
        QTest::mouseClick(FApp->Find<QToolButton>("HangUpBtncg"), Qt::LeftButton);
        std::string ended;
        QVERIFY2(callee.WaitForPrefix("ended", &ended), callee.Transcript().c_str());
        QVERIFY2(ended.find("srtp=1") != std::string::npos, ended.c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        QTRY_VERIFY(EventLog().contains(QStringLiteral("Fin d'appel ligne 1 (bob) : ")));
        QVERIFY2(EventLog().contains(QStringLiteral(" — UDP, chiffré SRTP")), qPrintable(EventLog()));
        QVERIFY(!Padlock()->isVisible());
    }

    // The dialog's choice is written to the account's section (and only once one was made),
    // shown again when the account is edited, and given to the client's account when the
    // edited account connects again.
    void DialogChoiceIsStoredAndReachesTheAccount()
    {
        StartWindows();
        TMainForm& w = FApp->Main;
        QString shown;
        EditEncryption(QStringLiteral("Selon l'appelant"), &shown);
        QCOMPARE(shown, QStringLiteral("Selon l'appelant"));
        QVERIFY(!FileHasKey()); // left unset: the file stays as it was
        QCOMPARE(w.CurrentAccountHandle()->GetMediaEncryption(), TMediaEncryption::Default);

        QString previous = QStringLiteral("Selon l'appelant");
        const QList<std::pair<QString, QString>> choices{{QStringLiteral("Obligatoire"), QStringLiteral("mandatory")},
                                                         {QStringLiteral("Désactivé"), QStringLiteral("off")},
                                                         {QStringLiteral("Proposé"), QStringLiteral("optional")}};
        const QList<TMediaEncryption> values{TMediaEncryption::Mandatory, TMediaEncryption::Off,
                                             TMediaEncryption::Optional};
        for (qsizetype i = 0; i < choices.size(); ++i) {
            EditEncryption(choices[i].first, &shown);
            QCOMPARE(shown, previous);
            QCOMPARE(StoredChoice(), choices[i].second);
            QCOMPARE(w.CurrentAccountHandle()->GetMediaEncryption(), values[i]);
            previous = choices[i].first;
        }
        // Back to unset: the key is emptied, and the client's account follows.
        EditEncryption(QStringLiteral("Selon l'appelant"), &shown);
        QCOMPARE(shown, QStringLiteral("Proposé"));
        QCOMPARE(StoredChoice(), QString());
        QCOMPARE(w.CurrentAccountHandle()->GetMediaEncryption(), TMediaEncryption::Default);
    }

    // The dialog's transport and authority file are given to the client's account each time
    // it connects. Another transport, or another file over TLS, is another account handle:
    // coming back to UDP finds the first one again, and a handle in use is never changed.
    void DialogTransportReachesTheAccount()
    {
        StartWindows();
        TMainForm& w = FApp->Main;
        const ISipAccountPtr udp = w.CurrentAccountHandle();
        QCOMPARE(udp->GetTransport(), TSipTransport::Udp);
        QCOMPARE(udp->GetCaFile(), std::string());

        const QString authority = FDir->filePath(QStringLiteral("company-ca.pem"));
        ChooseTls(authority);
        const ISipAccountPtr tls = w.CurrentAccountHandle();
        QVERIFY(tls != udp);
        QCOMPARE(tls->GetTransport(), TSipTransport::Tls);
        QCOMPARE(QString::fromStdString(tls->GetCaFile()), authority);

        EditChoice("TransportBox", QStringLiteral("TCP"));
        const ISipAccountPtr tcp = w.CurrentAccountHandle();
        QVERIFY(tcp != udp && tcp != tls);
        QCOMPARE(tcp->GetTransport(), TSipTransport::Tcp);

        EditChoice("TransportBox", QStringLiteral("UDP"));
        QCOMPARE(w.CurrentAccountHandle(), udp);
        QCOMPARE(udp->GetTransport(), TSipTransport::Udp);
        // Kept in the dialog for a return to TLS, but nothing to an account over UDP.
        QCOMPARE(udp->GetCaFile(), std::string());

        // Another file over TLS is another handle; the first one's file stays as it was.
        const QString other = FDir->filePath(QStringLiteral("other-ca.pem"));
        ChooseTls(other);
        QVERIFY(w.CurrentAccountHandle() != tls);
        QCOMPARE(QString::fromStdString(w.CurrentAccountHandle()->GetCaFile()), other);
        QCOMPARE(QString::fromStdString(tls->GetCaFile()), authority);
    }

    // The window registers at kamailio over TLS, trusting the test's authority, and a
    // talvo-cli registered there the same way calls it with SRTP: the padlock's tooltip names
    // TLS and SRTP, and so does the end-of-call line.
    void TlsCallShowsTlsAndSrtp()
    {
        const std::string kamailio = FindInPath("kamailio");
        const std::string openssl = FindInPath("openssl");
        if (kamailio.empty() || openssl.empty())
            QSKIP("kamailio or openssl is not installed (scripts/install-deps.sh --test installs them)");
        TTestCertificates certificates;
        const std::string failed = certificates.Make(openssl, FDir->filePath(QStringLiteral("certificates")).toStdString());
        QVERIFY2(failed.empty(), failed.c_str());
        TKamailio proxy;
        const int proxyPort = FreeUdpAndTcpPort();
        const int tlsPort = FreeUdpAndTcpPort();
        QVERIFY2(proxy.StartWithTls(kamailio, proxyPort, tlsPort, certificates.ServerCertificate(),
                                    certificates.ServerKey()),
                 proxy.Report().c_str());

        FPort = FreeUdpAndTcpPort();
        WriteSettings(FDir->path(), FPort, QStringLiteral("127.0.0.1:%1").arg(tlsPort), kUser, kPassword);
        QFile file(FDir->filePath(QStringLiteral("Talvo.ini")));
        QVERIFY(file.open(QIODevice::Append));
        file.write(QStringLiteral("Transport=tls\nCaFile=%1\n").arg(QString::fromStdString(certificates.Authority())).toUtf8());
        file.close();
        FApp = std::make_unique<TAppWindows>(FDir->path());
        TMainForm& w = FApp->Main;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY(w.Started());
        QTRY_VERIFY2_WITH_TIMEOUT(w.Registered(), proxy.Report().c_str(), kGuiPatienceMs);
        QCOMPARE(w.CurrentAccountHandle()->GetTransport(), TSipTransport::Tls);
        FLogWindow = std::make_unique<TForm2>(TEventJournal(FDir->path()));
        FLogWindow->findChild<QCheckBox*>(QStringLiteral("aff_eve"))->setChecked(true);
        FAgenda = std::make_unique<TForm1>();
        w.AttachAgendaWindows(*FAgenda, *FLogWindow);

        TCliProcess peer;
        QVERIFY(peer.Start({"--port", "0", "--server", "127.0.0.1:" + std::to_string(tlsPort), "--transport", "tls",
                            "--ca-file", certificates.Authority(), "--user", "bob", "--register", "--srtp", "mandatory",
                            "--audio", "file"}));
        QVERIFY2(peer.WaitForLine("registered"), (peer.Transcript() + proxy.Report()).c_str());
        peer.Send("dial " + kUser.toStdString());
        QTRY_VERIFY2_WITH_TIMEOUT(w.LineCall(1), (peer.Transcript() + proxy.Report()).c_str(), kGuiPatienceMs);
        QTest::mouseClick(FApp->Find<QToolButton>("CallBtncg"), Qt::LeftButton);
        std::string answered;
        QVERIFY2(peer.WaitForPrefix("answered", &answered), peer.Transcript().c_str());
        QCOMPARE(answered, std::string("answered line=1 srtp=1 transport=tls"));
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);
        QCOMPARE(w.LineCall(1)->GetTransport(), TSipTransport::Tls);
        QVERIFY(w.LineCall(1)->GetMediaEncrypted());

        QVERIFY2(WaitForAudio(), peer.Transcript().c_str());
        w.RefreshLines();
        QVERIFY(Padlock()->isVisible());
        QCOMPARE(Padlock()->toolTip(), QStringLiteral("Appel chiffré (TLS et SRTP)"));

        peer.Send("hangup");
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        QTRY_VERIFY(!Padlock()->isVisible());
        const QString log = EventLog();
        const qsizetype at = log.indexOf(QStringLiteral("Fin d'appel ligne 1 (bob) : "));
        QVERIFY2(at >= 0, qPrintable(log));
        const QString line = log.mid(at).section(QLatin1Char('\n'), 0, 0);
        QVERIFY2(line.endsWith(QStringLiteral(" — TLS, chiffré SRTP")), qPrintable(line));
        FApp.reset(); // unregisters while the proxy still runs
    }
};

QTEST_MAIN(SecureCallTest)
#include "SecureCallTest.moc"

// Incoming calls reach a person whose window is covered: a desktop notification with the
// caller and the actions "Répondre" and "Refuser" (checked against python-dbusmock's
// notification daemon on the private session bus that ctest starts with dbus-run-session),
// the window's urgency hint, and the tray icon with the registration and the missed calls.
#include "tests/app/AppFixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusArgument>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QToolButton>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

namespace {

// One service name and object path serve both sides: the application's notifications arrive there,
// and the tests query and steer the mock there through the kMock interface.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");

// The Notify calls the mock daemon received, each as its list of arguments.
QList<QVariantList> NotifyCalls()
{
    // This blocks until the mock answers. Its log runs from the daemon's start and is not cleared
    // between tests, so callers compare sizes instead of expecting a fixed count.
    QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kMock, QStringLiteral("GetMethodCalls"));
    ask << QStringLiteral("Notify");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(ask);
    QList<QVariantList> calls;
    // A failed query looks the same as an empty log, so a lost daemon shows up in the tests as a
    // count that never grows.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return calls;
    // a(tav): (timestamp, arguments)
    const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
    // Extraction has to follow the signature step by step, closing each container it opens. The
    // const on list matters: on a non-const QDBusArgument, beginStructure() would pick the
    // overload that writes.
    list.beginArray();
    while (!list.atEnd()) {
        list.beginStructure();
        qulonglong stamp = 0;
        // The timestamp is not used, but it must be read to move on to the argument array behind
        // it.
        list >> stamp;
        QVariantList args;
        list.beginArray();
        while (!list.atEnd()) {
            // Each argument is wrapped in a D-Bus variant; unwrapping it here lets the tests call
            // toString() or toStringList() on it directly.
            QDBusVariant value;
            list >> value;
            args << value.variant();
        }
        list.endArray();
        list.endStructure();
        calls << args;
    }
    list.endArray();
    return calls;
}

// What a notification server sends when the user clicks an action of notification Id.
bool InvokeAction(uint id, const QString& action)
{
    QDBusMessage emit_ = QDBusMessage::createMethodCall(kService, kPath, kMock, QStringLiteral("EmitSignal"));
    // The mock takes interface, signal name, signature and arguments. "us" requires an unsigned id
    // followed by a string, hence the uint is stored without conversion to int.
    emit_ << QStringLiteral("org.freedesktop.Notifications") << QStringLiteral("ActionInvoked") << QStringLiteral("us")
          << QVariant::fromValue(QVariantList{QVariant::fromValue(id), action});
    // True means the mock accepted the request, not that the application has reacted to the
    // signal, so callers still have to poll for the effect.
    return QDBusConnection::sessionBus().call(emit_).type() == QDBusMessage::ReplyMessage;
}

} // namespace

// One mock daemon serves the whole run, while each test or data row gets its own directory and
// windows. Tests call StartRegistered() first, then let an outside caller ring the window and
// watch the line, the daemon's log, the tray or the X11 window state. Results arrive through the
// event loop, so they are mostly polled with a timeout.
class NotificationTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir FHome;
    // Kept apart from FApp so that a test can destroy the windows and start new ones on the same
    // directory.
    std::unique_ptr<QTemporaryDir> FDir;
    std::unique_ptr<TAppWindows> FApp;
    // Started once in initTestCase(), so its log and its notification numbers carry on from one
    // test to the next.
    QProcess FDaemon;
    // FPort goes into the address the callers dial; FServerPort is the port handed to the callers
    // for themselves.
    int FPort = 0;
    int FServerPort = 0;
    std::string FSippProgram;

    // Needs FDir from init() and FSippProgram from initTestCase(). FApp is null before this call,
    // so tests dereference it only afterwards.
    void StartRegistered() { StartRegisteredWindow(FDir->path(), FSippProgram, FApp, FPort, FServerPort); }

    // The id of the one notification shown since the test began, and its arguments.
    QVariantList OnlyNotification(int before)
    {
        const QList<QVariantList> calls = NotifyCalls();
        // With before = 2 the log must hold exactly 3 entries, and the third is returned. Any
        // other count gives an empty list, which the caller must check before indexing.
        if (calls.size() != before + 1)
            return {};
        return calls.last();
    }

private slots:
    void initTestCase()
    {
        // A non-empty string is the reason the tests cannot run; skipping here in initTestCase()
        // skips all the tests.
        if (const QString missing = PreparePeerTests(FHome, FSippProgram); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus (run under dbus-run-session)");
        // The distribution's Python, which has python3-dbusmock, whatever python3 is first in PATH.
        FDaemon.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                       QStringLiteral("notification_daemon")});
        if (!FDaemon.waitForStarted(5000))
            QSKIP("python3-dbusmock is not installed (scripts/install-deps.sh --test installs it)");
        // The wait also ends when the process exits, so a Python without the module leads to the
        // skip below at once instead of after ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(kService) ||
                                     FDaemon.state() == QProcess::NotRunning,
                                 10000);
        if (FDaemon.state() == QProcess::NotRunning)
            QSKIP("python3-dbusmock is not installed (scripts/install-deps.sh --test installs it)");
    }

    void cleanupTestCase()
    {
        FDaemon.terminate();
        FDaemon.waitForFinished(5000);
    }

    void init()
    {
        FDir = std::make_unique<QTemporaryDir>();
        QVERIFY(FDir->isValid());
    }

    void cleanup()
    {
        // The windows go first, while the directory they were started on still exists.
        FApp.reset();
        FDir.reset();
    }

    // The notification names the caller; its actions answer or refuse the call, as the
    // window's own buttons would (the caller's scenario checks the answer it gets).
    void NotificationActionsAnswerAndRefuse_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("scenario");
        // The row name is the label the user sees; the first column is the action key that travels
        // over D-Bus.
        QTest::newRow("Répondre") << "answer" << "../../app/sipp/named-caller-answered.xml";
        QTest::newRow("Refuser") << "refuse" << "../../app/sipp/named-caller-refused.xml";
    }
    void NotificationActionsAnswerAndRefuse()
    {
        QFETCH(QString, action);
        QFETCH(QString, scenario);
        StartRegistered();
        TMainForm& w = FApp->Main;
        // Taken before the call, so notifications of earlier rows do not count: if the log holds 1
        // entry now, the call must bring it to 2.
        const int before = NotifyCalls().size();
        TSipp caller(FSippProgram);
        QVERIFY(caller.Start(scenario.toStdString(), FServerPort, FreeSippPorts().Media,
                             "127.0.0.1:" + std::to_string(FPort), {"-key", "sda_tag", "[SDA]"}));
        // The line has no call until the invitation arrives, so the pointer is tested before its
        // state on each poll.
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1) && w.LineCall(1)->GetState() == csRinging, kGuiPatienceMs);
        QTRY_COMPARE_WITH_TIMEOUT(NotifyCalls().size(), before + 1, kGuiPatienceMs);
        const QVariantList notify = OnlyNotification(before);
        // This also guards the indexing below, because OnlyNotification() returns an empty list
        // when the count is off.
        QCOMPARE(notify.size(), 8);
        QCOMPARE(notify[0].toString(), QStringLiteral("Talvo"));
        QCOMPARE(notify[3].toString(), QStringLiteral("Appel entrant (ligne 1)"));
        QVERIFY2(notify[4].toString().contains(QStringLiteral("Accueil")), qPrintable(notify[4].toString()));
        // The number may appear as dialled or in international form: 0612345678 without its
        // leading 0, behind 0041, gives 0041612345678.
        QVERIFY2(notify[4].toString().contains(QStringLiteral("0612345678")) ||
                     notify[4].toString().contains(QStringLiteral("0041612345678")),
                 qPrintable(notify[4].toString()));
        // The list alternates key and label; the key is what ActionInvoked sends back.
        QCOMPARE(notify[5].toStringList(), (QStringList{QStringLiteral("answer"), QStringLiteral("Répondre"),
                                                        QStringLiteral("refuse"), QStringLiteral("Refuser")}));
        // The daemon numbers its notifications from 1.
        const uint id = uint(NotifyCalls().size());
        QVERIFY(InvokeAction(id, action));
        // An answered call lasts until someone ends it, so the test hangs up; a refused one must
        // leave the line by itself.
        if (action == QStringLiteral("answer")) {
            QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);
            QTest::mouseClick(FApp->Find<QToolButton>("HangUpBtncg"), Qt::LeftButton);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        }
        // SIPp exits with 0 only when its scenario ran as written, which confirms the answer from
        // the caller's side.
        QVERIFY2(caller.Wait() == std::optional<int>(0), caller.Report().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        QCOMPARE(w.MissedCalls(), 0);
    }

    // A caller who gives up before the answer is a missed call: counted in the tray's tooltip
    // and menu, remembered over a restart, and cleared when looked at.
    void MissedCallsInTheTray()
    {
        StartRegistered();
        TMainForm& w = FApp->Main;
        QSystemTrayIcon* tray = w.Tray();
        QVERIFY(tray);
        QCOMPARE(tray->toolTip(), QStringLiteral("Talvo : enregistré (127.0.0.1)"));
        auto* missedItem = tray->contextMenu()->findChild<QAction*>(QStringLiteral("TrayMissedItem"));
        // findChild() sees only children of the menu, and an action can be listed in a menu
        // without being its child, so the listed actions are searched too.
        if (!missedItem)
            for (QAction* a : tray->contextMenu()->actions())
                if (a->objectName() == QStringLiteral("TrayMissedItem"))
                    missedItem = a;
        QVERIFY(missedItem);
        QVERIFY(!missedItem->isEnabled());

        TCliProcess caller;
        QVERIFY(caller.Start({"--port", std::to_string(FServerPort), "--server", "127.0.0.1:" + std::to_string(FPort),
                              "--user", "bob", "--audio", "file"}));
        caller.Send("dial alice");
        // The call must have reached the window before the caller gives up, otherwise there would
        // be nothing to miss.
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1), kGuiPatienceMs);
        caller.Send("hangup");
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        QCOMPARE(w.MissedCalls(), 1);
        QCOMPARE(tray->toolTip(), QStringLiteral("Talvo : enregistré (127.0.0.1)\nAppels manqués : 1"));
        QCOMPARE(missedItem->text(), QStringLiteral("Appels manqués : 1"));
        QVERIFY(missedItem->isEnabled());

        // Remembered over a restart.
        w.close();
        // The old windows are destroyed before new ones open on the same directory. From here w,
        // tray and missedItem dangle, so everything is fetched again through FApp.
        FApp.reset();
        FApp = std::make_unique<TAppWindows>(FDir->path());
        FApp->Main.show();
        QTRY_VERIFY(FApp->Main.Started());
        QCOMPARE(FApp->Main.MissedCalls(), 1);
        // Only the end is compared, because registration is not awaited after the restart and the
        // first part of the text depends on it.
        QVERIFY(FApp->Main.Tray()->toolTip().endsWith(QStringLiteral("Appels manqués : 1")));
        for (QAction* a : FApp->Main.Tray()->contextMenu()->actions())
            if (a->objectName() == QStringLiteral("TrayMissedItem"))
                a->trigger();
        QCOMPARE(FApp->Main.MissedCalls(), 0);
        QVERIFY(!FApp->Main.Tray()->toolTip().contains(QStringLiteral("manqués")));
    }

    // Under a real window manager, a call that rings while another window has the focus marks
    // the softphone's window as demanding attention (the urgency hint taskbars show).
    void RingingMarksTheWindowUrgent()
    {
        const std::string openbox = FindInPath("openbox");
        const std::string xprop = FindInPath("xprop");
        if (openbox.empty() || xprop.empty())
            QSKIP("openbox or xprop is not installed (scripts/install-deps.sh --test installs them)");
        QProcess manager;
        manager.start(QString::fromStdString(openbox), {QStringLiteral("--sm-disable")});
        QVERIFY(manager.waitForStarted());
        // Each call runs a fresh xprop and returns its output, so polling it sees the current
        // property. A run that fails yields an empty string.
        auto xpropOutput = [&](const QStringList& args) {
            QProcess probe;
            probe.start(QString::fromStdString(xprop), args);
            probe.waitForFinished(5000);
            return QString::fromUtf8(probe.readAllStandardOutput());
        };
        // A started process does not yet manage windows; this root property appears once a window
        // manager has taken over, and the windows must be opened after that.
        QTRY_VERIFY_WITH_TIMEOUT(
            xpropOutput({QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}).contains(
                QStringLiteral("window id")),
            10000);

        StartRegistered();
        TMainForm& w = FApp->Main;
        QWidget other;
        other.setWindowTitle(QStringLiteral("other"));
        other.resize(200, 100);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other, kWindowPatienceMs));
        // The softphone must not have the focus when the call rings, so another window takes it
        // first.
        other.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(other.isActiveWindow(), kWindowPatienceMs);
        const QStringList stateOfMain{QStringLiteral("-id"), QString::number(w.winId()), QStringLiteral("_NET_WM_STATE")};
        // Checked before the call, so that the mark found later comes from the ringing.
        QVERIFY(!xpropOutput(stateOfMain).contains(QStringLiteral("DEMANDS_ATTENTION")));

        TSipp caller(FSippProgram);
        QVERIFY(caller.Start("../../app/sipp/named-caller-refused.xml", FServerPort, FreeSippPorts().Media,
                             "127.0.0.1:" + std::to_string(FPort), {"-key", "sda_tag", "[SDA]"}));
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1) && w.LineCall(1)->GetState() == csRinging, kGuiPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(xpropOutput(stateOfMain).contains(QStringLiteral("_NET_WM_STATE_DEMANDS_ATTENTION")),
                                 kGuiPatienceMs);
        // Hanging up while the call still rings refuses it, which is the ending this caller's
        // scenario expects.
        QTest::mouseClick(FApp->Find<QToolButton>("HangUpBtncg"), Qt::LeftButton);
        QVERIFY2(caller.Wait() == std::optional<int>(0), caller.Report().c_str());
        manager.terminate();
        manager.waitForFinished(5000);
    }
};

QTEST_MAIN(NotificationTest)
#include "NotificationTest.moc"

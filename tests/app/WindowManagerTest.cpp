// The window as a person at a desk sees it, under a real window manager (openbox on the
// private X server): it stays above a window raised over it, a number handed over by the
// agenda brings it forward with the focus, and a call that rings while the person works in
// another window marks it urgent until it is activated. What the window manager did is read
// from the X server with xprop: the stacking order, the active window, the window's states.
#include "tests/app/AppFixture.h"

#include "app/Desktop.h"
#include "app/SingleInstance.h"

#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QToolButton>

#include <thread>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

class WindowManagerTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir FHome;
    std::unique_ptr<QTemporaryDir> FDir;
    std::string FSippProgram;
    QString FXprop;
    QProcess FManager;
    // A plain application window that covers the whole screen, where the person works.
    std::unique_ptr<QWidget> FOther;

    QString Xprop(const QStringList& args) const
    {
        QProcess probe;
        probe.start(FXprop, args);
        if (!probe.waitForFinished(5000))
            return {};
        return QString::fromUtf8(probe.readAllStandardOutput());
    }
    // The window identifiers a root window property lists ("0x1e00007, 0x...").
    QList<WId> RootWindows(const QString& property) const
    {
        QList<WId> ids;
        static const QRegularExpression hex(QStringLiteral("0x[0-9a-fA-F]+"));
        for (const QRegularExpressionMatch& m : hex.globalMatch(Xprop({QStringLiteral("-root"), property})))
            ids << m.captured().toULongLong(nullptr, 16);
        return ids;
    }
    // The managed windows from bottom to top, as the window manager stacks them.
    QList<WId> Stacking() const { return RootWindows(QStringLiteral("_NET_CLIENT_LIST_STACKING")); }
    WId ActiveWindow() const
    {
        const QList<WId> ids = RootWindows(QStringLiteral("_NET_ACTIVE_WINDOW"));
        return ids.isEmpty() ? 0 : ids.first();
    }
    QString WindowProperty(const QWidget& w, const char* property) const
    {
        return Xprop({QStringLiteral("-id"), QString::number(w.winId()), QString::fromLatin1(property)});
    }
    bool Above(const QWidget& upper, const QWidget& lower) const
    {
        const QList<WId> stack = Stacking();
        const qsizetype u = stack.indexOf(upper.winId());
        const qsizetype l = stack.indexOf(lower.winId());
        return u >= 0 && l >= 0 && u > l;
    }

    // The person turns to the other window: shown over the whole screen, raised and given the
    // focus, and the window manager agrees that it is the active one.
    void WorkInTheOtherWindow()
    {
        FOther = std::make_unique<QWidget>();
        FOther->setWindowTitle(QStringLiteral("other"));
        FOther->setGeometry(0, 0, 1280, 1024);
        FOther->show();
        QVERIFY(QTest::qWaitForWindowExposed(FOther.get()));
        FOther->raise();
        FOther->activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(ActiveWindow(), FOther->winId(), kGuiPatienceMs);
        QTRY_VERIFY_WITH_TIMEOUT(FOther->isActiveWindow(), kGuiPatienceMs);
    }

    std::unique_ptr<TDesktop> StartDesktop(TSingleInstance* instance)
    {
        WriteSettings(FDir->path(), FreeUdpPort());
        auto desktop = std::make_unique<TDesktop>(FDir->path(), instance);
        desktop->Main.show();
        if (!QTest::qWaitForWindowExposed(&desktop->Main) ||
            !QTest::qWaitFor([&] { return desktop->Main.Started(); }, kGuiPatienceMs) ||
            !QTest::qWaitFor([&] { return Stacking().contains(desktop->Main.winId()); }, kGuiPatienceMs))
            return nullptr;
        return desktop;
    }

private slots:
    void initTestCase()
    {
        if (const QString missing = PreparePeerTests(FHome, FSippProgram, false); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        const std::string openbox = FindInPath("openbox");
        FXprop = QString::fromStdString(FindInPath("xprop"));
        if (openbox.empty() || FXprop.isEmpty())
            QSKIP("openbox or xprop is not installed (scripts/install-deps.sh --test installs them)");
        FManager.start(QString::fromStdString(openbox), {QStringLiteral("--sm-disable")});
        QVERIFY(FManager.waitForStarted());
        // The window manager is at work once it names its check window on the root window.
        QTRY_VERIFY_WITH_TIMEOUT(Xprop({QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                                     .contains(QStringLiteral("window id")),
                                 10000);
    }

    void cleanupTestCase()
    {
        if (FManager.state() == QProcess::NotRunning)
            return;
        FManager.terminate();
        FManager.waitForFinished(5000);
    }

    void init()
    {
        FDir = std::make_unique<QTemporaryDir>();
        QVERIFY(FDir->isValid());
    }

    void cleanup()
    {
        FOther.reset();
        FDir.reset();
    }

    // Another window raised over the softphone and given the focus does not cover it: the
    // window asks to stay above, and the window manager stacks it so.
    void StaysAboveAWindowRaisedOverIt()
    {
        auto desktop = StartDesktop(nullptr);
        QVERIFY(desktop);
        TMainForm& w = desktop->Main;
        WorkInTheOtherWindow();
        QVERIFY(!w.isActiveWindow());
        QVERIFY(WindowProperty(w, "_NET_WM_STATE").contains(QStringLiteral("_NET_WM_STATE_ABOVE")));
        QVERIFY(!WindowProperty(*FOther, "_NET_WM_STATE").contains(QStringLiteral("_NET_WM_STATE_ABOVE")));
        QVERIFY2(Above(w, *FOther), qPrintable(Xprop({QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")})));

        // Raised once more, and clicked into: still under the softphone.
        FOther->raise();
        QTest::mouseClick(FOther.get(), Qt::LeftButton, {}, QPoint(640, 900));
        QTRY_COMPARE_WITH_TIMEOUT(ActiveWindow(), FOther->winId(), kGuiPatienceMs);
        QVERIFY(Above(w, *FOther));
    }

    // A number handed over by the agenda (a later start's hand-off) brings the softphone
    // forward, whether it was covered or minimised, with the focus in its call window, which
    // holds the number, so that the person can call at once.
    void HandOffRaisesAndActivatesTheWindow_data()
    {
        QTest::addColumn<bool>("minimised");
        QTest::newRow("behind the focus") << false;
        QTest::newRow("minimised") << true;
    }
    void HandOffRaisesAndActivatesTheWindow()
    {
        QFETCH(bool, minimised);
        TSingleInstance instance(FDir->filePath(QStringLiteral("instance")));
        QCOMPARE(instance.Start({}), TSingleInstance::TRole::First);
        QVERIFY(instance.Listening());
        auto desktop = StartDesktop(&instance);
        QVERIFY(desktop);
        TMainForm& w = desktop->Main;
        WorkInTheOtherWindow();
        if (minimised) {
            w.showMinimized();
            QTRY_VERIFY_WITH_TIMEOUT(WindowProperty(w, "_NET_WM_STATE").contains(QStringLiteral("_NET_WM_STATE_HIDDEN")),
                                     kGuiPatienceMs);
        }
        QVERIFY(!w.isActiveWindow());
        QVERIFY(ActiveWindow() != w.winId());

        // The sender waits for the answer, which comes from this thread's event loop.
        bool sent = false;
        std::jthread sender([&] {
            sent = TSingleInstance::SendHandOff(instance.SocketPath(), QStringLiteral("ombra:06%2012%2034%2056%2078|A12"),
                                                kGuiPatienceMs);
        });
        // The number shows in the call window, which comes up with it and takes the focus.
        TForm5& call = desktop->Form5;
        QTRY_VERIFY_WITH_TIMEOUT(call.isVisible(), kGuiPatienceMs);
        QTRY_COMPARE_WITH_TIMEOUT(ActiveWindow(), call.winId(), kGuiPatienceMs);
        sender.join();
        QVERIFY(sent);
        QTRY_VERIFY_WITH_TIMEOUT(call.isActiveWindow(), kGuiPatienceMs);
        QCOMPARE(call.findChild<QLineEdit*>(QStringLiteral("Edit1"))->text(), QStringLiteral("0612345678"));
        QVERIFY(Above(call, *FOther));
        // The main window is back in view, above the other window, with the number too.
        QTRY_VERIFY_WITH_TIMEOUT(!WindowProperty(w, "_NET_WM_STATE").contains(QStringLiteral("_NET_WM_STATE_HIDDEN")),
                                 kGuiPatienceMs);
        QVERIFY(!w.isMinimized());
        QVERIFY(Above(w, *FOther));
        QCOMPARE(w.findChild<QLineEdit*>(QStringLiteral("PhoneEdit"))->text(), QStringLiteral("0612345678"));
    }

    // A call that rings while the person works in another window sets the window's urgency
    // hint (and the window manager's "demands attention"); activating the window clears it.
    // A call that rings in the active window asks for nothing.
    void RingingSetsTheUrgencyHintUntilActivated()
    {
        std::unique_ptr<TAppWindows> app;
        int port = 0;
        int serverPort = 0;
        StartRegisteredWindow(FDir->path(), FSippProgram, app, port, serverPort);
        QVERIFY(!QTest::currentTestFailed());
        TMainForm& w = app->Main;
        auto ring = [&](TSipp& caller) {
            QVERIFY(caller.Start("../../app/sipp/named-caller-refused.xml", serverPort, FreeSippPorts().Media,
                                 "127.0.0.1:" + std::to_string(port), {"-key", "sda_tag", "[SDA]"}));
            QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1) && w.LineCall(1)->GetState() == csRinging, kGuiPatienceMs);
        };
        auto refuse = [&](TSipp& caller) {
            QTest::mouseClick(app->Find<QToolButton>("HangUpBtncg"), Qt::LeftButton);
            QVERIFY2(caller.Wait() == std::optional<int>(0), caller.Report().c_str());
            QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        };
        const QString urgent = QStringLiteral("The urgency hint bit is set");
        const QString demands = QStringLiteral("_NET_WM_STATE_DEMANDS_ATTENTION");

        // Rung while active: nothing to draw the eye to.
        w.activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(ActiveWindow(), w.winId(), kGuiPatienceMs);
        {
            TSipp caller(FSippProgram);
            ring(caller);
            // The X server takes one client's requests in order: once a title set after the
            // ringing shows, a hint set by the ringing would show too.
            w.setWindowTitle(QStringLiteral("Talvo (rung)"));
            QTRY_VERIFY_WITH_TIMEOUT(WindowProperty(w, "WM_NAME").contains(QStringLiteral("Talvo (rung)")), kGuiPatienceMs);
            w.setWindowTitle(QStringLiteral("Talvo"));
            QVERIFY(!WindowProperty(w, "WM_HINTS").contains(urgent));
            QVERIFY(!WindowProperty(w, "_NET_WM_STATE").contains(demands));
            refuse(caller);
        }

        // Rung while the person works elsewhere: urgent, until the window is activated.
        WorkInTheOtherWindow();
        {
            TSipp caller(FSippProgram);
            ring(caller);
            QTRY_VERIFY_WITH_TIMEOUT(WindowProperty(w, "WM_HINTS").contains(urgent), kGuiPatienceMs);
            QTRY_VERIFY_WITH_TIMEOUT(WindowProperty(w, "_NET_WM_STATE").contains(demands), kGuiPatienceMs);
            QCOMPARE(ActiveWindow(), FOther->winId()); // the focus is not taken from the person
            w.activateWindow();
            QTRY_COMPARE_WITH_TIMEOUT(ActiveWindow(), w.winId(), kGuiPatienceMs);
            QTRY_VERIFY_WITH_TIMEOUT(!WindowProperty(w, "WM_HINTS").contains(urgent), kGuiPatienceMs);
            QTRY_VERIFY_WITH_TIMEOUT(!WindowProperty(w, "_NET_WM_STATE").contains(demands), kGuiPatienceMs);
            refuse(caller);
        }
    }
};

QTEST_MAIN(WindowManagerTest)
#include "WindowManagerTest.moc"

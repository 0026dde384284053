// talvo as a user starts it: a process with its own settings directory, registered with a
// sipp registrar, ended by SIGTERM as a desktop session ends it; its command line; later
// starts on the same settings directory, with a number or without; and an ombra: link opened
// by xdg-open through the installed desktop entry. Which process shows which window is read
// from the X server (x11-utils), the number a window took from the settings it saves at the
// end.
#include "tests/app/AppFixture.h"

#include "app/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>

using namespace talvo;
using namespace talvo::test;

namespace {

const char* const kTalvo = TALVO_BINARY_DIR "/app/talvo";

QByteArray Run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

// The process id of each top-level window the X server shows (mapped and viewable), as
// the window's _NET_WM_PID says; one entry per window.
QList<qint64> ViewableWindowOwners()
{
    QList<qint64> owners;
    static const QRegularExpression child(QStringLiteral("^[ \\t]+(0x[0-9a-f]+) "), QRegularExpression::MultilineOption);
    static const QRegularExpression pid(QStringLiteral("_NET_WM_PID\\(CARDINAL\\) = (\\d+)"));
    const QString tree = QString::fromLocal8Bit(Run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")}));
    for (const QRegularExpressionMatch& m : child.globalMatch(tree)) {
        const QString id = m.captured(1);
        if (!Run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}).contains("Map State: IsViewable"))
            continue;
        const QRegularExpressionMatch owner =
            pid.match(QString::fromLocal8Bit(Run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_PID")})));
        if (owner.hasMatch())
            owners << owner.captured(1).toLongLong();
    }
    return owners;
}

// What a window saved in its settings file at its end, for the failure message too.
QString SavedSettings(const QString& directory)
{
    QFile ini(directory + QStringLiteral("/Talvo.ini"));
    return ini.open(QIODevice::ReadOnly) ? QString::fromUtf8(ini.readAll()) : QString();
}

bool SavedPhone(const QString& settings, const QString& number)
{
    return QRegularExpression(QStringLiteral("^Phone\\s*=\\s*") + QRegularExpression::escape(number) + QStringLiteral("\\s*$"),
                              QRegularExpression::MultilineOption)
        .match(settings)
        .hasMatch();
}

// A private runtime directory: the instance lock and socket of the test's talvo processes live
// there, apart from the user's.
struct TRuntimeDir {
    QTemporaryDir Dir;
    std::string Env() const { return "XDG_RUNTIME_DIR=" + Dir.path().toStdString(); }
    // The program that starts another with these variables (a child process is started by path).
    static std::string EnvProgram() { return FindInPath("env"); }
};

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

    // Starts talvo on Directory (whose settings give it SipPort) with the runtime directory
    // Runtime and waits until it shows its window, listens for hand-offs and has done its first
    // showing's work (its SIP port open), after which it saves its settings when it ends.
    static bool StartFirst(TChildProcess& talvo, const QString& directory, int sipPort, const TRuntimeDir& runtime)
    {
        const QString socket = QString::fromStdString(runtime.Dir.path().toStdString()) + QStringLiteral("/talvo/") +
                               QFileInfo(TSingleInstance::DefaultBase(directory)).fileName() + QStringLiteral(".sock");
        if (!talvo.Start({TRuntimeDir::EnvProgram(), runtime.Env(), kTalvo, "--config-dir", directory.toStdString()}))
            return false;
        return QTest::qWaitFor(
            [&] { return QFile::exists(socket) && UdpPortBound(sipPort) && ViewableWindowOwners().contains(talvo.Pid()); },
            15000);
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

    // Help and version need no display: asked from a console without one, they answer
    // before anything tries to open a window.
    void HelpAndVersionWithoutADisplay()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        for (const char* option : {"--help", "--version"}) {
            QProcess process;
            process.setProcessEnvironment(env);
            process.start(QString::fromLatin1(kTalvo), {QString::fromLatin1(option)});
            QVERIFY(process.waitForFinished(10000));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            const QByteArray out = process.readAllStandardOutput();
            QVERIFY2(out.contains(option == std::string("--help") ? "--config-dir" : "Talvo "), out.constData());
        }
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

    // With nobody to take it, a start's link is ignored: the program becomes the first window,
    // and no field shows the number.
    void FirstStartIgnoresItsArguments()
    {
        const TRuntimeDir runtime;
        QTemporaryDir dir;
        QVERIFY(runtime.Dir.isValid() && dir.isValid());
        const int port = FreeUdpPort();
        WriteSettings(dir.path(), port);
        TChildProcess first;
        QVERIFY(first.Start({TRuntimeDir::EnvProgram(), runtime.Env(), kTalvo, "--config-dir", dir.path().toStdString(),
                             "ombra:0612345678"}));
        QTRY_VERIFY_WITH_TIMEOUT(UdpPortBound(port) && ViewableWindowOwners().count(first.Pid()) == 1, 15000);
        QVERIFY(kill(first.Pid(), SIGTERM) == 0);
        QCOMPARE(first.Wait(10000), std::optional<int>(0));
        const QString saved = SavedSettings(dir.path());
        QVERIFY2(SavedPhone(saved, QString()), qPrintable(saved));
    }

    // Without arguments a later start on the same settings directory is a program of its own:
    // it shows its own window and keeps running beside the first until it is ended.
    void SecondStartWithoutArgumentsRunsBesideTheFirst()
    {
        const TRuntimeDir runtime;
        QTemporaryDir dir;
        QVERIFY(runtime.Dir.isValid() && dir.isValid());
        const int port = FreeUdpPort();
        WriteSettings(dir.path(), port);
        TChildProcess first;
        QVERIFY2(StartFirst(first, dir.path(), port, runtime), first.Output().c_str());

        TChildProcess second;
        QVERIFY(second.Start({TRuntimeDir::EnvProgram(), runtime.Env(), kTalvo, "--config-dir", dir.path().toStdString()}));
        QTRY_VERIFY_WITH_TIMEOUT(ViewableWindowOwners().contains(second.Pid()), 15000);
        QVERIFY(!second.HasEnded());
        QCOMPARE(ViewableWindowOwners().count(first.Pid()), 1);

        // The first still takes hand-offs; the second one does not listen.
        QProcess third;
        third.setProcessEnvironment([&] {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.Dir.path());
            return env;
        }());
        third.start(QString::fromLatin1(kTalvo), {QStringLiteral("--config-dir"), dir.path(), QStringLiteral("ombra:0611")});
        QVERIFY(third.waitForFinished(15000));
        QVERIFY2(third.exitCode() == 0, third.readAllStandardError().constData());
        // The call window of the first shows the number.
        QTRY_COMPARE_WITH_TIMEOUT(ViewableWindowOwners().count(first.Pid()), 2, 5000);
        QCOMPARE(ViewableWindowOwners().count(second.Pid()), 1);

        QVERIFY(kill(second.Pid(), SIGTERM) == 0);
        QCOMPARE(second.Wait(10000), std::optional<int>(0));
        QVERIFY(kill(first.Pid(), SIGTERM) == 0);
        QCOMPARE(first.Wait(10000), std::optional<int>(0));
        QVERIFY2(SavedPhone(SavedSettings(dir.path()), QStringLiteral("0611")), qPrintable(SavedSettings(dir.path())));
    }

    // An ombra: link opened with xdg-open, in an XDG environment that knows only the program
    // and desktop entry installed into a temporary prefix, reaches the running window: its
    // call window shows and its number field holds the number.
    void XdgOpenOfALinkReachesTheRunningWindow()
    {
        const QString cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
        const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        if (cmake.isEmpty() || xdgOpen.isEmpty())
            QSKIP("cmake or xdg-open is missing (scripts/install-deps.sh --test installs xdg-utils)");
        const TRuntimeDir runtime;
        QTemporaryDir tmp;
        QVERIFY(runtime.Dir.isValid() && tmp.isValid());
        const QString prefix = tmp.filePath(QStringLiteral("prefix"));
        QProcess install;
        install.start(cmake, {QStringLiteral("--install"), QStringLiteral(TALVO_BINARY_DIR), QStringLiteral("--prefix"), prefix});
        QVERIFY(install.waitForFinished(60000));
        QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());
        // The installed talvo finds the window program where the install step put it.
        QProcess version;
        version.start(prefix + QStringLiteral("/bin/talvo"), {QStringLiteral("--version"), QStringLiteral("-platform"),
                                                               QStringLiteral("offscreen")});
        QVERIFY(version.waitForFinished(10000));
        QVERIFY2(version.exitCode() == 0, version.readAllStandardError().constData());
        QVERIFY(version.readAllStandardOutput().startsWith("Talvo "));

        // Started from a link, talvo uses $XDG_CONFIG_HOME/talvo: the running window does too.
        const QString config = tmp.filePath(QStringLiteral("config"));
        const QString settings = config + QStringLiteral("/talvo");
        QVERIFY(QDir().mkpath(settings) && QDir().mkpath(tmp.filePath(QStringLiteral("home"))));
        const int port = FreeUdpPort();
        WriteSettings(settings, port);
        TChildProcess first;
        QVERIFY2(StartFirst(first, settings, port, runtime), first.Output().c_str());

        // Only the variables xdg-open needs; the display is a name only (a window would fail to
        // open there), since handing over opens none.
        TChildProcess open;
        QVERIFY(open.Start({TRuntimeDir::EnvProgram(), "-i", "HOME=" + tmp.filePath(QStringLiteral("home")).toStdString(), "PATH=/usr/bin:/bin",
                            "XDG_DATA_HOME=" + prefix.toStdString() + "/share", "XDG_DATA_DIRS=" + prefix.toStdString() + "/share",
                            "XDG_CONFIG_HOME=" + config.toStdString(), "XDG_CONFIG_DIRS=" + config.toStdString(),
                            runtime.Env(), "BROWSER=false", "DISPLAY=:987", xdgOpen.toStdString(),
                            "ombra:06%2098%2076|A12"}));
        QVERIFY2(open.Wait(15000) == std::optional<int>(0), open.Output().c_str());
        QTRY_COMPARE_WITH_TIMEOUT(ViewableWindowOwners().count(first.Pid()), 2, 5000);

        QVERIFY(kill(first.Pid(), SIGTERM) == 0);
        QCOMPARE(first.Wait(10000), std::optional<int>(0));
        QVERIFY2(SavedPhone(SavedSettings(settings), QStringLiteral("069876")),
                 qPrintable(SavedSettings(settings) + QString::fromStdString(first.Output())));
    }
};

QTEST_MAIN(AppProcessTest)
#include "AppProcessTest.moc"

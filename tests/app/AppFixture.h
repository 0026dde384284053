#pragma once
// The desktop windows as talvo creates them, on a temporary settings directory, with a real
// client component on 127.0.0.1 and silent memory sound devices; the peers are sipp and
// talvo-cli processes, also on 127.0.0.1.
#define TALVO_INTEROP_DIR TALVO_SOURCE_DIR "/tests/interop"
#define TALVO_CLI_PATH TALVO_BINARY_DIR "/cli/talvo-cli"
#include "tests/interop/CliProcess.h"
#include "tests/interop/Sipp.h"

#include "app/AccountsController.h"
#include "app/Form3.h"
#include "app/Form4.h"
#include "app/Form5.h"
#include "app/MainForm.h"
#include "media/AudioBackend.h"
#include "media/MemoryAudioBackend.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

namespace talvo::test {

inline constexpr int kGuiPatienceMs = 5000;
// How long a window may take to be mapped and given the focus: under a window manager, on a
// machine busy with other tests, that takes far longer than on a quiet one. Waits return as
// soon as it is done.
inline constexpr int kWindowPatienceMs = 20000;
// The registrar scenario knows this user and password.
inline const QString kUser = QStringLiteral("alice");
inline const QString kPassword = QStringLiteral("secret");

// The four windows of the program, created in its order and wired as main.cpp does.
struct TAppWindows {
    explicit TAppWindows(const QString& dir)
        : MainPtr(std::make_unique<TMainForm>(dir)), Main(*MainPtr)
    {
        Main.AttachWindows(Form3, Form4, Form5);
        Main.SetErrorBox([this](QWidget*, const QString& title, const QString& text) {
            ErrorBoxes << title + QStringLiteral(" | ") + text;
        });
        Main.SetSaveDialog([this](QWidget*) { return SaveAnswer; });
        Main.SetPasswordPrompt([this](QWidget*, const QString& account) {
            PasswordPrompts << account;
            return PasswordAnswer;
        });
    }
    // The main window goes first, as in the program: the others outlive it.
    ~TAppWindows() { MainPtr.reset(); }

    template <class T> T* Find(const char* name) { return Main.findChild<T*>(QString::fromLatin1(name)); }

    std::unique_ptr<TMainForm> MainPtr;
    TMainForm& Main;
    TForm3 Form3;
    TForm4 Form4;
    TForm5 Form5;
    QStringList ErrorBoxes;
    QString SaveAnswer;
    QStringList PasswordPrompts;               // the accounts whose password was asked again
    std::optional<QString> PasswordAnswer;     // what the user types then (nullopt: cancels)
};

// Writes Talvo.ini with the SIP port and, when Server is given, the current account.
inline void WriteSettings(const QString& dir, int localPort, const QString& server = {},
                          const QString& user = {}, const QString& password = {})
{
    QFile file(dir + QStringLiteral("/Talvo.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QString text = QStringLiteral("[SIP]\nLocalPort=%1\n").arg(localPort);
    if (!server.isEmpty())
        text += QStringLiteral("[ACCOUNT]\nServer=%1\nUser=%2\nPassword=%3\n").arg(server, user, password);
    file.write(text.toUtf8());
}

// The settings every test shares: a private configuration directory (the password key lives
// there) and memory sound devices, so that no test touches the user's files or speakers.
inline void UsePrivateEnvironment(const QTemporaryDir& home)
{
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    SetAudioBackend(std::make_shared<TMemoryAudioBackend>(1, 2));
}

// The start of every test that talks with real peers: the private environment, and sipp (and
// talvo-cli when NeedCli) found. Empty when the tests can run, else why they cannot, for QSKIP.
inline QString PreparePeerTests(const QTemporaryDir& home, std::string& sippProgram, bool needCli = true)
{
    if (!home.isValid())
        return QStringLiteral("no temporary directory for the settings");
    UsePrivateEnvironment(home);
    sippProgram = FindInPath("sipp");
    if (sippProgram.empty())
        return QStringLiteral("sipp is not installed (scripts/install-deps.sh --test installs it)");
    if (needCli && access(TALVO_CLI_PATH, X_OK) != 0)
        return QStringLiteral("talvo-cli is not built");
    return {};
}

// A window on the settings in Dir whose account registers with a sipp registrar, both on free
// ports (Port is the window's SIP port, ServerPort the registrar's). Its checks are recorded by
// the Qt Test macros: a caller that goes on looks at QTest::currentTestFailed().
inline void StartRegisteredWindow(const QString& dir, const std::string& sippProgram, std::unique_ptr<TAppWindows>& app,
                                  int& port, int& serverPort)
{
    port = FreeUdpPort();
    const TSippPorts ports = FreeSippPorts();
    serverPort = ports.Sip;
    WriteSettings(dir, port, QStringLiteral("127.0.0.1:%1").arg(serverPort), kUser, kPassword);
    app = std::make_unique<TAppWindows>(dir);
    TSipp registrar(sippProgram);
    QVERIFY(registrar.Start("registrar.xml", serverPort, ports.Media));
    QVERIFY(registrar.WaitUntilListening());
    app->Main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app->Main, kWindowPatienceMs));
    QTRY_VERIFY(app->Main.Started());
    QTRY_VERIFY_WITH_TIMEOUT(app->Main.Registered(), kGuiPatienceMs);
    QCOMPARE(registrar.Wait(), std::optional<int>(0));
}

} // namespace talvo::test

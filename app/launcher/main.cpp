// talvo: what the desktop, the agenda's links and the user start. A start that carries a
// number for a softphone already running on the same settings directory hands it over from
// here and ends, having loaded no more than Qt's core and local sockets: the hand-off stays
// quick. Every other start (no arguments, help, no instance listening, a refused text)
// becomes the softphone itself: talvo-window replaces this program in the same process, keeps
// its process id, and runs the whole start-up rule again (the first instance ignoring its
// arguments, a later one waiting for a running instance that is still starting).
#include "app/SettingsDirectory.h"
#include "app/SingleInstance.h"
#include "app/StartArguments.h"

#include <QByteArray>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

using namespace talvo;

namespace {

// How long a running instance may take to acknowledge before talvo-window tries in its turn.
constexpr int kHandOffTimeoutMs = 2000;

// talvo-window beside this program (the build tree), else where the install step puts it.
QString WindowProgram()
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    const QString directory = QFileInfo(self).absolutePath();
    for (const QString& candidate : {directory + QStringLiteral("/talvo-window"),
                                     directory + QStringLiteral("/" TALVO_WINDOW_RELATIVE_DIR "/talvo-window")}) {
        if (QFileInfo(candidate).isExecutable())
            return QFileInfo(candidate).absoluteFilePath();
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    const TStartArguments arguments = TStartArguments::Read(argc, argv);
    // The settings directory as this program finds it (a Talvo.ini beside it makes a portable
    // copy), passed on, since talvo-window lives elsewhere once installed.
    const QString settingsDir = SettingsDirectory(arguments.ConfigDir);
    if (!arguments.Informational && !arguments.HandOff.isEmpty() && !arguments.HandOff.front().isEmpty()) {
        const QString socket = TSingleInstance::DefaultBase(settingsDir) + QStringLiteral(".sock");
        if (TSingleInstance::SendHandOff(socket, TSingleInstance::JoinArguments(arguments.HandOff), kHandOffTimeoutMs))
            return 0;
    }

    const QByteArray program = WindowProgram().toLocal8Bit();
    if (program.isEmpty()) {
        std::fprintf(stderr, "talvo: talvo-window is missing beside %s\n", argv[0]);
        return 127;
    }
    const QByteArray directory = settingsDir.toLocal8Bit();
    std::vector<char*> args{const_cast<char*>(program.constData()), const_cast<char*>("--config-dir"),
                            const_cast<char*>(directory.constData())};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(program.constData(), args.data());
    std::fprintf(stderr, "talvo: cannot start %s: %s\n", program.constData(), std::strerror(errno));
    return 127;
}

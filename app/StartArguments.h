#pragma once
#include <QString>
#include <QStringList>

namespace talvo {

// The command line of talvo as read before any application object exists, so that a start
// that only hands a number over never opens a display connection: the settings directory
// option, whether the start only asks for help or the version, and every other argument, in
// order (the text handed to a running instance).
struct TStartArguments {
    QString ConfigDir;
    QStringList HandOff;
    bool Informational = false; // --help or --version: the parser answers, nothing is handed over

    static TStartArguments Read(int argc, const char* const* argv);
};

} // namespace talvo

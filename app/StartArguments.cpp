/*
 * Sorts the arguments in one pass into the settings directory, the informational flag and the
 * hand-off list; a later --config-dir replaces an earlier one.
 */
#include "app/StartArguments.h"

namespace talvo {

TStartArguments TStartArguments::Read(int argc, const char* const* argv)
{
    TStartArguments result;
    const QString option = QStringLiteral("--config-dir");
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == option) {
            // As the last argument the option has no value: it is dropped, not handed over.
            if (i + 1 < argc)
                result.ConfigDir = QString::fromLocal8Bit(argv[++i]);
        } else if (arg.startsWith(option + QLatin1Char('='))) {
            // The option has 12 characters, so mid(13) also skips the '=': "--config-dir=/a" gives
            // "/a".
            result.ConfigDir = arg.mid(option.size() + 1);
        } else if (arg == u"-h" || arg == u"--help" || arg == u"--help-all" || arg == u"-v" || arg == u"--version") {
            result.Informational = true;
        } else {
            result.HandOff.append(arg);
        }
    }
    return result;
}

} // namespace talvo

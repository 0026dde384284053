/*
 * Chooses directories from the command-line option, the executable's place and the environment,
 * and creates nothing. UserConfigDirectory is both the last resort of SettingsDirectory and usable
 * alone.
 */
#include "app/SettingsDirectory.h"

#include <QDir>
#include <QFileInfo>

namespace talvo {

namespace {

QString ExecutableDirectory() {
    // /proc/self/exe works before (and without) a QCoreApplication.
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    // Empty when the link cannot be read; SettingsDirectory then skips the portable check and
    // falls back to the user's directory.
    const QString target = exe.symLinkTarget();
    return target.isEmpty() ? QString() : QFileInfo(target).absolutePath();
}

} // namespace

QString UserConfigDirectory() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The base-directory rules ignore a relative value.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/talvo"));
}

QString SettingsDirectory(const QString& configDirOption) {
    if (!configDirOption.isEmpty())
        return QDir::cleanPath(QDir(configDirOption).absolutePath());
    const QString exeDir = ExecutableDirectory();
    if (!exeDir.isEmpty() && QFileInfo::exists(exeDir + QStringLiteral("/Talvo.ini")))
        return exeDir;
    return UserConfigDirectory();
}

} // namespace talvo

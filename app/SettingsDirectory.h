#pragma once
#include <QString>

namespace talvo {

// The directory that holds Talvo.ini. A non-empty configDirOption (--config-dir) wins; else the
// executable's directory when a Talvo.ini already lies there (a portable copy); else
// $XDG_CONFIG_HOME/talvo (~/.config/talvo when the variable is unset or relative). The directory
// is not created here: the settings file creates it at its first write.
QString SettingsDirectory(const QString& configDirOption);

// The per-user configuration directory of Talvo ($XDG_CONFIG_HOME/talvo), whatever the settings
// directory is; the password key lives there so that a portable copy never carries it.
QString UserConfigDirectory();

} // namespace talvo

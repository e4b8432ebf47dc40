// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings_file.h"

#include "settings/profile_file.h"

namespace helpers {

QString iniget(const QString &section, const QString &key)
{
    return profileString(inifile, section, key, missingSettingText);
}

void iniput(const QString &section, const QString &key, const QString &value)
{
    // Quiet by design: callers of this helper have never been told whether a setting was stored.
    (void)writeProfileString(inifile, section, key, value);
}

} // namespace helpers

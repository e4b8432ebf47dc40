// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace helpers {

// The program's settings file: a profile file (see profile_file.h) whose path the start-up routine
// sets once, before any helper here is called.
inline QString inifile;

// What iniget returns when the key, its section or the settings file is missing.
inline const QString missingSettingText = QStringLiteral("no ent");

// The value of key in section of inifile, at most 255 characters, or missingSettingText.
QString iniget(const QString &section, const QString &key);

// Sets key in section of inifile to value. A failed write is not reported.
void iniput(const QString &section, const QString &key, const QString &value);

} // namespace helpers

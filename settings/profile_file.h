// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "engine/result.h"

#include <QString>

namespace helpers {

// A profile file is a settings file in the Windows INI layout: "[section]" lines, each followed by
// "key=value" lines; lines starting with ";" are comments. Text is UTF-8, lines end in CR LF or LF.
// Section and key names match without regard to case; the first matching section and, within it,
// the first matching key count. Keys above the first section belong to no section.

// The longest value a read hands back when the caller gives no buffer size: 256 characters less
// the terminating zero of the buffer the value once had to fit in.
constexpr int profileValueCapacity = 255;

// The value of key in section of the profile file at path, or defaultValue when the file, the
// section or the key is missing. The value is trimmed of surrounding blanks, then loses one pair
// of matching surrounding quotes (" or '), then is cut to capacity characters.
QString profileString(const QString &path, const QString &section, const QString &key,
    const QString &defaultValue, int capacity = profileValueCapacity);

// The value of key read as an integer: an optional sign, then the leading decimal digits, taken
// modulo 2^32 as a 32-bit number; 0 when there are no digits; defaultValue when the file, section
// or key is missing or the value is empty.
int profileInt(const QString &path, const QString &section, const QString &key, int defaultValue);

// Sets key in section to value. An existing key line is replaced in place (keeping the key's
// spelling in the file); a new key goes after the last non-blank line of its section; a new
// section goes at the end of the file; a missing file is created. Every other line is kept byte
// for byte. The file is replaced atomically (temporary file beside it, then rename), under an
// exclusive lock on the file "<path>.lock", so concurrent writers lose nothing. Fails when the
// lock, the read or the write fails, or path is empty; the file is then unchanged. Reads take no
// lock: a write replaces the file whole, so a reader sees it as it was before or after.
engine::Result<void> writeProfileString(
    const QString &path, const QString &section, const QString &key, const QString &value);

} // namespace helpers

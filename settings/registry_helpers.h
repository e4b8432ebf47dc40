// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "settings/registry_store.h"

#include <QString>

#include <cstdint>

namespace helpers {

// Registry helpers: each opens the key at keyPath below root in store, does one thing, and keeps
// nothing open. When the key cannot be opened nothing else is tried. Texts are UTF-8 bytes.

// What the text readers return for any failure.
inline const QString registryErrorText = QStringLiteral("err");

// The capacity, in bytes, of what the text readers accept from the store.
constexpr std::uint32_t registryTextCapacity = 1024;

// The store of the per-user registry file (defaultRegistryPath()), opened on first use.
RegistryStore &defaultRegistryStore();

// Value valueName read as text, whatever its type: its bytes up to the first zero byte, or all of
// them when there is none (so 1024 bytes without a zero come back whole). registryErrorText when
// the key or value is missing or the value is larger than registryTextCapacity bytes.
QString regget(std::uint32_t root, const QString &keyPath, const QString &valueName,
    RegistryStore &store = defaultRegistryStore());

// The name of the index-th subkey (from 0, case-insensitive alphabetical order), or
// registryErrorText when the key is missing or there is no such subkey.
QString regkeyat(std::uint32_t root, const QString &keyPath, std::int32_t index,
    RegistryStore &store = defaultRegistryStore());

// Deletes value valueName. The open's status when the key is missing, else the delete's status.
std::int32_t regunset(std::uint32_t root, const QString &keyPath, const QString &valueName,
    RegistryStore &store = defaultRegistryStore());

// Writes number as its 4 bytes, least significant first, with type registryTypeNone. Returns the
// open's status when the key is missing, else the write's.
std::int32_t regputl(std::uint32_t root, const QString &keyPath, const QString &valueName,
    std::int32_t number, RegistryStore &store = defaultRegistryStore());

// Writes text's bytes and one zero byte with type registryTypeText. Statuses as regputl.
std::int32_t regputs(std::uint32_t root, const QString &keyPath, const QString &valueName,
    const QString &text, RegistryStore &store = defaultRegistryStore());

// Writes four bytes with type registryTypeNone: the character's code (the first byte of
// character's text, 0 for the empty text) and three zero bytes. Statuses as regputl.
std::int32_t regputc(std::uint32_t root, const QString &keyPath, const QString &valueName,
    const QString &character, RegistryStore &store = defaultRegistryStore());

} // namespace helpers

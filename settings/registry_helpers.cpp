// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/registry_helpers.h"

#include <algorithm>
#include <vector>

namespace helpers {

namespace {

    // Bytes that are not valid UTF-8 become replacement characters. A value written by regputs
    // reads back without its trailing zero, because the scan stops there.
    QString textUpToZero(const std::vector<std::uint8_t> &bytes)
    {
        const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t { 0 });
        return QString::fromUtf8(reinterpret_cast<const char *>(bytes.data()), end - bytes.begin());
    }

    // Shared tail of the writers. It opens the key and never creates it, so writing below a
    // missing key fails with the open's registryNotFound and creates nothing.
    std::int32_t putValue(RegistryStore &store, std::uint32_t root, const QString &keyPath,
        const QString &valueName, std::uint32_t type, const std::vector<std::uint8_t> &data)
    {
        RegistryKey key;
        const std::int32_t opened = store.openKey(root, keyPath, &key);
        if (opened != registrySuccess)
            return opened;
        return store.setValue(key, valueName, type, data);
    }

} // namespace

// A function-local static is built on the first call, which C++ makes thread-safe, and lives until
// the program exits. Every helper that uses the default store therefore shares this one
// connection.
RegistryStore &defaultRegistryStore()
{
    static RegistryStore store;
    return store;
}

QString regget(
    std::uint32_t root, const QString &keyPath, const QString &valueName, RegistryStore &store)
{
    RegistryKey key;
    if (store.openKey(root, keyPath, &key) != registrySuccess)
        return registryErrorText;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // Every status other than success counts as failure. So a value above 1024 bytes
    // (registryMoreData) reads as registryErrorText, just as a missing value does.
    if (store.queryValue(key, valueName, &type, &data, registryTextCapacity) != registrySuccess)
        return registryErrorText;
    return textUpToZero(data);
}

QString regkeyat(
    std::uint32_t root, const QString &keyPath, std::int32_t index, RegistryStore &store)
{
    RegistryKey key;
    if (store.openKey(root, keyPath, &key) != registrySuccess)
        return registryErrorText;
    // The index travels as the unsigned 32-bit number it was, so a negative one is past the end.
    QString name;
    if (store.enumKey(key, static_cast<std::uint32_t>(index), registryTextCapacity, &name)
        != registrySuccess)
        return registryErrorText;
    return name;
}

std::int32_t regunset(
    std::uint32_t root, const QString &keyPath, const QString &valueName, RegistryStore &store)
{
    RegistryKey key;
    const std::int32_t opened = store.openKey(root, keyPath, &key);
    if (opened != registrySuccess)
        return opened;
    return store.deleteValue(key, valueName);
}

std::int32_t regputl(std::uint32_t root, const QString &keyPath, const QString &valueName,
    std::int32_t number, RegistryStore &store)
{
    // Converting to unsigned keeps the two's-complement bits. For example, -2 becomes 0xFFFFFFFE
    // and is stored as the bytes FE FF FF FF.
    const auto bits = static_cast<std::uint32_t>(number);
    const std::vector<std::uint8_t> data { static_cast<std::uint8_t>(bits),
        static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
        static_cast<std::uint8_t>(bits >> 24) };
    return putValue(store, root, keyPath, valueName, registryTypeNone, data);
}

std::int32_t regputs(std::uint32_t root, const QString &keyPath, const QString &valueName,
    const QString &text, RegistryStore &store)
{
    const QByteArray bytes = text.toUtf8();
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    // The zero terminator is part of the stored value, so "ab" is stored as three bytes.
    data.push_back(0);
    return putValue(store, root, keyPath, valueName, registryTypeText, data);
}

std::int32_t regputc(std::uint32_t root, const QString &keyPath, const QString &valueName,
    const QString &character, RegistryStore &store)
{
    const QByteArray bytes = character.toUtf8();
    // Only the first UTF-8 byte is kept. For "é", encoded as C3 A9, the stored code is 0xC3.
    const std::uint8_t code = bytes.isEmpty() ? 0 : static_cast<std::uint8_t>(bytes.front());
    return putValue(store, root, keyPath, valueName, registryTypeNone, { code, 0, 0, 0 });
}

} // namespace helpers

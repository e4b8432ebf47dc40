// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <cstdint>
#include <mutex>
#include <vector>

struct sqlite3;

namespace helpers {

// A registry in an SQLite file: a tree of keys under fixed roots, each key holding named values of
// a type and raw bytes. Key and value names keep their spelling but match without regard to case
// ("Windows" and "windows" are one key), and subkeys are listed in case-insensitive alphabetical
// order. Roots, statuses and value types carry the numbers the original platform's registry used,
// so stored layouts and results stay the same. Several processes may use one file at once: every
// change runs in its own transaction, and a busy file is waited for.

// Roots.
constexpr std::uint32_t registryClassesRoot = 0x80000000;
constexpr std::uint32_t registryCurrentUser = 0x80000001;
constexpr std::uint32_t registryLocalMachine = 0x80000002;
constexpr std::uint32_t registryUsers = 0x80000003;
constexpr std::uint32_t registryPerformanceData = 0x80000004;
constexpr std::uint32_t registryCurrentConfig = 0x80000005;
constexpr std::uint32_t registryDynamicData = 0x80000006;

// Statuses.
constexpr std::int32_t registrySuccess = 0;
// The key or value does not exist.
constexpr std::int32_t registryNotFound = 2;
// The root is none of the roots above, or the key was never opened.
constexpr std::int32_t registryInvalidHandle = 6;
// The value or name is larger than the caller's capacity.
constexpr std::int32_t registryMoreData = 234;
// A subkey index past the last subkey.
constexpr std::int32_t registryNoMoreItems = 259;
// The database could not be opened, read or written; lastError() says why.
constexpr std::int32_t registryIoFailed = 1016;

// Value types.
constexpr std::uint32_t registryTypeNone = 0;
constexpr std::uint32_t registryTypeText = 1;

// An opened key: which root, and which key below it (the root itself when isRoot). Keys need no
// closing.
struct RegistryKey
{
    std::uint32_t root = 0;
    std::int64_t id = 0;
    bool isOpen = false;
};

// The per-user store's file: Tonvare/registry.sqlite3 in the user's configuration folder.
QString defaultRegistryPath();

class RegistryStore
{
public:
    // Opens or creates the database at databasePath, creating its folder when missing. Failure
    // shows in every later call as registryIoFailed.
    explicit RegistryStore(const QString &databasePath = defaultRegistryPath());
    ~RegistryStore();
    RegistryStore(const RegistryStore &) = delete;
    RegistryStore &operator=(const RegistryStore &) = delete;

    QString databasePath() const { return m_databasePath; }

    // Opens the key at path below root, path being key names joined by "\"; the empty path opens
    // the root itself. registryNotFound when a key on the way does not exist (an empty name among
    // the names included), registryInvalidHandle for an unknown root.
    std::int32_t openKey(std::uint32_t root, const QString &path, RegistryKey *key);

    // Like openKey, but creates every missing key on the way first.
    std::int32_t createKey(std::uint32_t root, const QString &path, RegistryKey *key = nullptr);

    // Reads value name of key into type and data. registryMoreData, with data left alone, when the
    // value holds more than capacity bytes; registryNotFound when there is no such value.
    std::int32_t queryValue(const RegistryKey &key, const QString &name, std::uint32_t *type,
        std::vector<std::uint8_t> *data, std::uint32_t capacity);

    // Creates or replaces value name of key. A replaced value keeps its name's first spelling.
    std::int32_t setValue(const RegistryKey &key, const QString &name, std::uint32_t type,
        const std::vector<std::uint8_t> &data);

    // Removes value name of key; registryNotFound when there is no such value.
    std::int32_t deleteValue(const RegistryKey &key, const QString &name);

    // The name of key's subkey at index in case-insensitive alphabetical order. registryNoMoreItems
    // past the last one; registryMoreData when the name's UTF-8 bytes and a terminating zero would
    // not fit in capacity bytes.
    std::int32_t enumKey(
        const RegistryKey &key, std::uint32_t index, std::uint32_t capacity, QString *name);

    // Why the last call that returned registryIoFailed failed.
    QString lastError() const;

private:
    std::int32_t fail(const QString &what);
    std::int32_t findKey(std::uint32_t root, const QString &path, bool create, RegistryKey *key);

    QString m_databasePath;
    sqlite3 *m_database = nullptr;
    QString m_lastError;
    mutable std::mutex m_mutex;
};

} // namespace helpers

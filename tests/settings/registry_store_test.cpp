// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/registry_store.h"
#include "tests/helpers/qt_printers.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Provides only an empty temporary folder; each test builds its own RegistryStore on
// databasePath(), so a test can open the same file twice or put something else at that path.
class RegistryStore : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
    QString databasePath() const { return m_folder.filePath(QStringLiteral("registry.sqlite3")); }

private:
    QTemporaryDir m_folder;
};

// Pins the numbers behind the names, since tests here and the helper tests compare statuses and
// roots as plain numbers.
TEST_F(RegistryStore, StatusesAndTypesKeepTheirNumbers)
{
    EXPECT_EQ(helpers::registrySuccess, 0);
    EXPECT_EQ(helpers::registryNotFound, 2);
    EXPECT_EQ(helpers::registryInvalidHandle, 6);
    EXPECT_EQ(helpers::registryMoreData, 234);
    EXPECT_EQ(helpers::registryNoMoreItems, 259);
    EXPECT_EQ(helpers::registryCurrentUser, 0x80000001u);
    EXPECT_EQ(helpers::registryLocalMachine, 0x80000002u);
    EXPECT_EQ(helpers::registryTypeNone, 0u);
    EXPECT_EQ(helpers::registryTypeText, 1u);
}

// The default database lives in a Tonvare folder under Qt's generic configuration location.
TEST_F(RegistryStore, DefaultFileIsInTheUsersConfigurationFolder)
{
    EXPECT_EQ(helpers::defaultRegistryPath(),
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/Tonvare/registry.sqlite3"));
}

// One openKey call and the status it must return.
struct OpenCase
{
    const char *name;
    std::uint32_t root;
    QString path;
    std::int32_t status;
};

TEST_F(RegistryStore, OpensOnlyKeysThatExistWhateverTheirCase)
{
    helpers::RegistryStore store(databasePath());
    helpers::RegistryKey created;
    ASSERT_EQ(
        store.createKey(helpers::registryCurrentUser, "Software\\Microsoft\\Windows", &created),
        helpers::registrySuccess);
    // Path parts match case-blind and any existing prefix opens, with the empty path giving the
    // root itself. An empty part, whether in the middle or after a trailing separator, matches no
    // key. A root that is not known gives registryInvalidHandle even with an empty path, while a
    // known root without the key gives registryNotFound.
    const OpenCase cases[] = {
        { "same spelling", helpers::registryCurrentUser, "Software\\Microsoft\\Windows", 0 },
        { "other case", helpers::registryCurrentUser, "SOFTWARE\\microsoft\\wINDOWS", 0 },
        { "a key on the way", helpers::registryCurrentUser, "software", 0 },
        { "the root itself", helpers::registryCurrentUser, "", 0 },
        { "missing key", helpers::registryCurrentUser, "Software\\Missing", 2 },
        { "key under another root", helpers::registryLocalMachine, "Software", 2 },
        { "empty name on the way", helpers::registryCurrentUser, "Software\\\\Microsoft", 2 },
        { "trailing separator", helpers::registryCurrentUser, "Software\\", 2 },
        { "unknown root", 0x12345678u, "Software", 6 },
        { "zero root", 0u, "", 6 },
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        helpers::RegistryKey key;
        EXPECT_EQ(store.openKey(c.root, c.path, &key), c.status);
        // isOpen is set on success only; a failed open leaves the key closed.
        EXPECT_EQ(key.isOpen, c.status == 0);
    }
    helpers::RegistryKey reopened;
    ASSERT_EQ(
        store.openKey(helpers::registryCurrentUser, "software\\MICROSOFT\\windows", &reopened), 0);
    // The same id shows that a differently cased path reaches the very key that was created.
    EXPECT_EQ(reopened.id, created.id);
    EXPECT_EQ(reopened.root, helpers::registryCurrentUser);
}

TEST_F(RegistryStore, CreatingAnExistingKeyOpensIt)
{
    helpers::RegistryStore store(databasePath());
    helpers::RegistryKey first;
    helpers::RegistryKey second;
    ASSERT_EQ(store.createKey(helpers::registryLocalMachine, "A\\B", &first), 0);
    // Creating again with other case opens the first key: the id is the same, and parent A below
    // still has just one subkey, spelled as it was first created.
    ASSERT_EQ(store.createKey(helpers::registryLocalMachine, "a\\b", &second), 0);
    EXPECT_EQ(first.id, second.id);
    helpers::RegistryKey parent;
    ASSERT_EQ(store.openKey(helpers::registryLocalMachine, "A", &parent), 0);
    QString name;
    ASSERT_EQ(store.enumKey(parent, 0, 1024, &name), 0);
    EXPECT_EQ(name, QStringLiteral("B"));
    EXPECT_EQ(store.enumKey(parent, 1, 1024, &name), helpers::registryNoMoreItems);
    // The out-parameter may be left off; an unknown root fails with registryInvalidHandle, as it
    // does for openKey.
    EXPECT_EQ(store.createKey(0x7fffffffu, "A"), helpers::registryInvalidHandle);
}

TEST_F(RegistryStore, ValuesKeepTypeAndBytes)
{
    helpers::RegistryStore store(databasePath());
    helpers::RegistryKey key;
    ASSERT_EQ(store.createKey(helpers::registryCurrentUser, "Values", &key), 0);
    // Zero bytes inside the value and at its ends must survive, and so must the type.
    const Bytes bytes { 0x00, 0xff, 0x10, 0x00, 0x7f };
    ASSERT_EQ(store.setValue(key, "Mixed", 3, bytes), 0);
    ASSERT_EQ(store.setValue(key, "Empty", 1, {}), 0);

    std::uint32_t type = 99;
    Bytes data;
    ASSERT_EQ(store.queryValue(key, "mIXED", &type, &data, 1024), 0);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(data, bytes);
    // A capacity of 0 is enough for an empty value, so only sizes above the capacity are refused.
    ASSERT_EQ(store.queryValue(key, "Empty", &type, &data, 0), 0);
    EXPECT_EQ(type, 1u);
    EXPECT_TRUE(data.empty());

    // Writing under another case replaces the existing value's type and bytes instead of adding a
    // second value.
    ASSERT_EQ(store.setValue(key, "MIXED", 4, { 1, 2, 3, 4 }), 0);
    ASSERT_EQ(store.queryValue(key, "Mixed", &type, &data, 1024), 0);
    EXPECT_EQ(type, 4u);
    EXPECT_EQ(data, Bytes({ 1, 2, 3, 4 }));
    EXPECT_EQ(store.queryValue(key, "Missing", &type, &data, 1024), helpers::registryNotFound);
}

TEST_F(RegistryStore, ValuesLargerThanTheCapacityAreRefused)
{
    helpers::RegistryStore store(databasePath());
    helpers::RegistryKey key;
    ASSERT_EQ(store.createKey(helpers::registryCurrentUser, "Big", &key), 0);
    ASSERT_EQ(store.setValue(key, "v", 0, Bytes(1025, 'x')), 0);
    Bytes data { 9 };
    std::uint32_t type = 99;
    // 1025 bytes against a capacity of 1024 gives registryMoreData and leaves data as it was; a
    // capacity equal to the size succeeds.
    EXPECT_EQ(store.queryValue(key, "v", &type, &data, 1024), helpers::registryMoreData);
    EXPECT_EQ(data, Bytes { 9 });
    EXPECT_EQ(store.queryValue(key, "v", &type, &data, 1025), 0);
    EXPECT_EQ(data.size(), 1025u);
}

TEST_F(RegistryStore, DeletesValuesOnce)
{
    helpers::RegistryStore store(databasePath());
    helpers::RegistryKey key;
    ASSERT_EQ(store.createKey(helpers::registryCurrentUser, "K", &key), 0);
    ASSERT_EQ(store.setValue(key, "Gone", 0, { 1 }), 0);
    ASSERT_EQ(store.setValue(key, "Stays", 0, { 2 }), 0);
    // Deletion matches case-blind, and a second delete finds nothing.
    EXPECT_EQ(store.deleteValue(key, "GONE"), 0);
    EXPECT_EQ(store.deleteValue(key, "Gone"), helpers::registryNotFound);
    // With null type and data, queryValue still reports whether the value exists.
    EXPECT_EQ(store.queryValue(key, "Gone", nullptr, nullptr, 1024), helpers::registryNotFound);
    EXPECT_EQ(store.queryValue(key, "Stays", nullptr, nullptr, 1024), 0);
}

TEST_F(RegistryStore, UnopenedKeysAreRefused)
{
    helpers::RegistryStore store(databasePath());
    // A default-constructed key is not open, and every operation on it gives
    // registryInvalidHandle.
    const helpers::RegistryKey never;
    QString name;
    EXPECT_EQ(store.queryValue(never, "v", nullptr, nullptr, 1024), helpers::registryInvalidHandle);
    EXPECT_EQ(store.setValue(never, "v", 0, { 1 }), helpers::registryInvalidHandle);
    EXPECT_EQ(store.deleteValue(never, "v"), helpers::registryInvalidHandle);
    EXPECT_EQ(store.enumKey(never, 0, 1024, &name), helpers::registryInvalidHandle);
}

TEST_F(RegistryStore, ListsSubkeysInCaseBlindAlphabeticalOrder)
{
    helpers::RegistryStore store(databasePath());
    // Upper case decides the order, so "_" (after "Z") comes after every letter.
    for (const char *name : { "beta", "Zulu", "_under", "Alpha", "gamma", "alpha2" })
        ASSERT_EQ(
            store.createKey(helpers::registryCurrentUser, QStringLiteral("List\\") + name), 0);
    // A grandchild: enumKey lists only direct children, so nested never appears.
    ASSERT_EQ(store.createKey(helpers::registryCurrentUser, "List\\beta\\nested"), 0);
    helpers::RegistryKey list;
    ASSERT_EQ(store.openKey(helpers::registryCurrentUser, "list", &list), 0);
    QStringList names;
    QString name;
    std::uint32_t index = 0;
    // Callers walk subkeys by increasing index until the status is non-zero.
    while (store.enumKey(list, index, 1024, &name) == 0) {
        names.append(name);
        ++index;
    }
    EXPECT_EQ(names, QStringList({ "Alpha", "alpha2", "beta", "gamma", "Zulu", "_under" }));
    EXPECT_EQ(store.enumKey(list, index, 1024, &name), helpers::registryNoMoreItems);
    // The largest index also just ends the list.
    EXPECT_EQ(store.enumKey(list, 0xffffffffu, 1024, &name), helpers::registryNoMoreItems);
}

TEST_F(RegistryStore, NamesLongerThanTheCapacityAreRefused)
{
    helpers::RegistryStore store(databasePath());
    ASSERT_EQ(store.createKey(helpers::registryCurrentUser, "P\\0123456789"), 0);
    helpers::RegistryKey key;
    ASSERT_EQ(store.openKey(helpers::registryCurrentUser, "P", &key), 0);
    QString name = QStringLiteral("unchanged");
    // The name has 10 characters; a capacity of 10 is refused and 11 is accepted, so the capacity
    // must cover the name plus one, and a refusal leaves name untouched.
    EXPECT_EQ(store.enumKey(key, 0, 10, &name), helpers::registryMoreData);
    EXPECT_EQ(name, QStringLiteral("unchanged"));
    EXPECT_EQ(store.enumKey(key, 0, 11, &name), 0);
    EXPECT_EQ(name, QStringLiteral("0123456789"));
}

TEST_F(RegistryStore, NamesThatLookLikeSqlAreJustNames)
{
    helpers::RegistryStore store(databasePath());
    // Quotes, semicolons, % and _ must be stored and matched as plain characters; opening with "Q"
    // in place of "q" shows that case-blind matching still applies.
    const QString hostile = QStringLiteral("x'); DROP TABLE registry_keys; --");
    helpers::RegistryKey key;
    ASSERT_EQ(
        store.createKey(helpers::registryCurrentUser, hostile + QStringLiteral("\\\"q\"%_"), &key),
        0);
    ASSERT_EQ(store.setValue(key, hostile, 1, { 'o', 'k', 0 }), 0);
    helpers::RegistryKey reopened;
    ASSERT_EQ(store.openKey(
                  helpers::registryCurrentUser, hostile + QStringLiteral("\\\"Q\"%_"), &reopened),
        0);
    Bytes data;
    ASSERT_EQ(store.queryValue(reopened, hostile, nullptr, &data, 1024), 0);
    EXPECT_EQ(data, Bytes({ 'o', 'k', 0 }));
    // A wildcard in a name matches only itself.
    EXPECT_EQ(store.openKey(
                  helpers::registryCurrentUser, hostile + QStringLiteral("\\\"q\"ab"), &reopened),
        helpers::registryNotFound);
}

TEST_F(RegistryStore, ContentsOutliveTheStore)
{
    {
        // The inner block destroys this store before a second one reads the same file.
        helpers::RegistryStore store(databasePath());
        helpers::RegistryKey key;
        ASSERT_EQ(store.createKey(helpers::registryCurrentUser, "Kept", &key), 0);
        ASSERT_EQ(store.setValue(key, "v", 1, { 'h', 'i', 0 }), 0);
    }
    helpers::RegistryStore reopened(databasePath());
    helpers::RegistryKey key;
    ASSERT_EQ(reopened.openKey(helpers::registryCurrentUser, "kept", &key), 0);
    Bytes data;
    ASSERT_EQ(reopened.queryValue(key, "V", nullptr, &data, 1024), 0);
    EXPECT_EQ(data, Bytes({ 'h', 'i', 0 }));
}

TEST_F(RegistryStore, CreatesTheFoldersOfItsFile)
{
    // Neither Tonvare nor deep exists yet inside the temporary folder.
    const QString nested =
        QFileInfo(databasePath()).absolutePath() + QStringLiteral("/Tonvare/deep/r.sqlite3");
    helpers::RegistryStore store(nested);
    // The first call creates the missing folders and the file.
    EXPECT_EQ(store.createKey(helpers::registryCurrentUser, "K"), 0);
    EXPECT_TRUE(QFileInfo::exists(nested));
}

TEST_F(RegistryStore, AnUnusableFileFailsEveryCallWithTheReason)
{
    // A folder where the database file should be.
    ASSERT_TRUE(QDir().mkpath(databasePath()));
    helpers::RegistryStore store(databasePath());
    helpers::RegistryKey key;
    // Constructing the store reports nothing; each call then fails with registryIoFailed, and
    // lastError names the path.
    EXPECT_EQ(store.openKey(helpers::registryCurrentUser, "", &key), helpers::registryIoFailed);
    EXPECT_EQ(store.createKey(helpers::registryCurrentUser, "K", &key), helpers::registryIoFailed);
    // A failed create leaves key closed.
    EXPECT_FALSE(key.isOpen);
    EXPECT_TRUE(store.lastError().contains(databasePath())) << store.lastError().toStdString();
}

// Two processes writing into one file at once, each creating its own keys and values under a
// shared key. Each change is its own transaction, so neither may lose anything.
TEST_F(RegistryStore, ConcurrentProcessesLoseNothing)
{
    // Two-digit key names make c00 to c39 and p00 to p39 sort in the same order in which the
    // expected list is built.
    constexpr int itemsPerWriter = 40;
    // Each writer opens its own store inside its own process, so no connection crosses the fork.
    const auto writeItems = [this](const QString &prefix) {
        helpers::RegistryStore store(databasePath());
        bool ok = true;
        for (int i = 0; i < itemsPerWriter; ++i) {
            helpers::RegistryKey key;
            // The call sits to the left of && ok, so every step runs even after an earlier
            // failure.
            ok = store.createKey(helpers::registryCurrentUser,
                     QStringLiteral("Shared\\%1%2").arg(prefix).arg(i, 2, 10, QLatin1Char('0')),
                     &key)
                    == 0
                && ok;
            helpers::RegistryKey shared;
            ok = store.openKey(helpers::registryCurrentUser, "shared", &shared) == 0 && ok;
            ok = store.setValue(
                     shared, prefix + QString::number(i), 0, { static_cast<std::uint8_t>(i) })
                    == 0
                && ok;
        }
        return ok;
    };
    {
        // Shared exists before the fork, and this store is gone by the end of the block, so the
        // writers only add beneath it.
        helpers::RegistryStore setup(databasePath());
        ASSERT_EQ(setup.createKey(helpers::registryCurrentUser, "Shared"), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips atexit handlers and stdio flushing in the copied
    // process, and reports its result through its exit status.
    if (child == 0)
        _exit(writeItems(QStringLiteral("c")) ? 0 : 1);
    const bool parentOk = writeItems(QStringLiteral("p"));
    int status = 0;
    // Waits for the child so the checks below see the work of both writers.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(parentOk);

    helpers::RegistryStore store(databasePath());
    helpers::RegistryKey shared;
    ASSERT_EQ(store.openKey(helpers::registryCurrentUser, "Shared", &shared), 0);
    QStringList names;
    QString name;
    for (std::uint32_t index = 0; store.enumKey(shared, index, 1024, &name) == 0; ++index)
        names.append(name);
    QStringList expected;
    for (const QString &prefix : { QStringLiteral("c"), QStringLiteral("p") }) {
        for (int i = 0; i < itemsPerWriter; ++i) {
            expected.append(QStringLiteral("%1%2").arg(prefix).arg(i, 2, 10, QLatin1Char('0')));
            Bytes data;
            EXPECT_EQ(
                store.queryValue(shared, prefix + QString::number(i), nullptr, &data, 1024), 0);
            EXPECT_EQ(data, Bytes { static_cast<std::uint8_t>(i) });
        }
    }
    // Comparing the whole list checks that no key was lost and none was doubled.
    EXPECT_EQ(names, expected);
}

} // namespace

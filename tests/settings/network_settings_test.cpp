// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/network_settings.h"
#include "tests/helpers/qt_printers.h"

#include <QComboBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

using Bytes = std::vector<std::uint8_t>;
using helpers::registryCurrentUser;
using helpers::registryLocalMachine;

// Each test gets its own temporary folder and a RegistryStore backed by an SQLite file in it, so
// no test sees another test's keys; useFreshStore lets a single test swap in an empty store
// between cases.
class NetworkSettings : public ::testing::Test
{
protected:
    // The folder must exist before the first store is made, because the store's file is created
    // inside it.
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        useFreshStore();
    }

    // Replaces store with one on a new, empty file.
    void useFreshStore()
    {
        // The counter keeps every store file distinct, e.g. registry-1.sqlite3 and then
        // registry-2.sqlite3, so a fresh store never reopens data an earlier case left behind.
        // Assigning to store destroys the previous one.
        ++m_storeCount;
        store = std::make_unique<helpers::RegistryStore>(
            m_folder.filePath(QStringLiteral("registry-%1.sqlite3").arg(m_storeCount)));
    }

    // The stored bytes of a value, or nothing when it cannot be read.
    std::optional<Bytes> valueAt(std::uint32_t root, const QString &path, const QString &name)
    {
        // Gives nothing when the key cannot be opened, when the query fails, or when the reported
        // type is not 0, so a value of the wrong type never compares equal to expected bytes.
        helpers::RegistryKey key;
        if (store->openKey(root, path, &key) != 0)
            return std::nullopt;
        // Starts as 99 so that a query which leaves the type untouched cannot pass the type check
        // by accident.
        std::uint32_t type = 99;
        Bytes data;
        if (store->queryValue(key, name, &type, &data, 1024) != 0 || type != 0)
            return std::nullopt;
        return data;
    }

    // Collects the item texts in order, so a whole combo box can be compared to an expected list
    // in one expectation.
    QStringList entries(const QComboBox &list)
    {
        QStringList texts;
        for (int i = 0; i < list.count(); ++i)
            texts.append(list.itemText(i));
        return texts;
    }

    // Public so tests can call it directly; useFreshStore replaces it, so do not keep a reference
    // to the old store across that call.
    std::unique_ptr<helpers::RegistryStore> store;

private:
    QTemporaryDir m_folder;
    int m_storeCount = 0;
};

// One proxyset call: name labels the trace, mode is passed to proxyset, and flag is the expected
// first byte of the stored four-byte value.
struct ProxyCase
{
    const char *name;
    QString mode;
    std::uint8_t flag;
};

TEST_F(NetworkSettings, ProxysetWritesTheFlagToBothKeys)
{
    // Set up with the usual capital W; the machine key's path is written with a lower-case one.
    ASSERT_EQ(store->createKey(registryCurrentUser,
                  "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"),
        0);
    // The machine key sits under Config\0001, not under SOFTWARE.
    ASSERT_EQ(store->createKey(registryLocalMachine,
                  "Config\\0001\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"),
        0);
    // The cases run in order on one store, so each one also checks that proxyset overwrites the
    // value left by the case before. Only the exact text "Enable" gives 1, and the last case turns
    // the flag back on after it was off.
    const ProxyCase cases[] = {
        { "exact mode switches on", "Enable", 1 },
        { "lower case switches off", "enable", 0 },
        { "upper case switches off", "ENABLE", 0 },
        { "with a blank switches off", "Enable ", 0 },
        { "empty switches off", "", 0 },
        { "on again", "Enable", 1 },
    };
    for (const ProxyCase &c : cases) {
        SCOPED_TRACE(c.name);
        helpers::proxyset(c.mode, *store);
        // The flag byte followed by three zero bytes.
        const Bytes expected { c.flag, 0, 0, 0 };
        // The current-user lookup spells the path with SOFTWARE and the value as proxyenable. The
        // expectation can only hold if the key path and value name match regardless of case.
        EXPECT_EQ(
            valueAt(registryCurrentUser,
                "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "proxyenable"),
            expected);
        EXPECT_EQ(
            valueAt(registryLocalMachine,
                "Config\\0001\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                "ProxyEnable"),
            expected);
    }
}

// Only the machine key exists, spelled with a lower-case windows. proxyset must still set its flag
// to 1, but it must not create the missing current-user key; even Software under the current user
// stays absent.
TEST_F(NetworkSettings, ProxysetWithoutTheKeysCreatesNothing)
{
    ASSERT_EQ(store->createKey(registryLocalMachine,
                  "Config\\0001\\Software\\Microsoft\\windows\\CurrentVersion\\Internet Settings"),
        0);
    helpers::proxyset("Enable", *store);
    helpers::RegistryKey key;
    EXPECT_EQ(store->openKey(registryCurrentUser, "Software", &key), helpers::registryNotFound);
    EXPECT_EQ(valueAt(registryLocalMachine,
                  "Config\\0001\\Software\\Microsoft\\windows\\CurrentVersion\\Internet Settings",
                  "ProxyEnable"),
        Bytes({ 1, 0, 0, 0 }));
}

// What the registry holds before dialfill runs; an absent autodial or default-profile value is
// left out.
struct DialCase
{
    const char *name;
    // Whether RemoteAccess\Profile is created; the listed profiles become subkeys of it.
    bool hasProfileKey;
    std::vector<const char *> profiles;
    std::optional<std::int32_t> autodial;
    std::optional<QString> internetProfile;
    // The whole list after dialfill. In every case it ends with LAN.
    QStringList expectedEntries;
    QString expectedSelection;
};

TEST_F(NetworkSettings, DialfillListsProfilesAndSelectsTheDefault)
{
    // LAN is appended after the profiles. It stays selected unless InternetProfile exactly matches
    // a listed profile ("b" does not pick "B") and autodial is not 0; a missing autodial counts as
    // on. Profiles are sorted without regard to case, so b2, A1, c3 become A1, b2, c3. A profile
    // named err ends the listing: A, err, Z lists only A, so Z cannot be selected.
    const DialCase cases[] = {
        { "no profile key", false, {}, 1, "B", { "LAN" }, "LAN" },
        { "profile key without profiles", true, {}, 1, "A", { "LAN" }, "LAN" },
        { "default profile selected", true, { "A", "B" }, 1, "B", { "A", "B", "LAN" }, "B" },
        { "autodial off keeps LAN", true, { "A", "B" }, 0, "B", { "A", "B", "LAN" }, "LAN" },
        { "missing autodial still looks up", true, { "A", "B" }, std::nullopt, "B",
            { "A", "B", "LAN" }, "B" },
        { "missing default profile keeps LAN", true, { "A", "B" }, 1, std::nullopt,
            { "A", "B", "LAN" }, "LAN" },
        { "default profile matched exactly", true, { "A", "B" }, 1, "b", { "A", "B", "LAN" },
            "LAN" },
        { "profiles listed alphabetically", true, { "b2", "A1", "c3" }, 1, "c3",
            { "A1", "b2", "c3", "LAN" }, "c3" },
        { "profile named err ends the list", true, { "A", "err", "Z" }, 1, "Z", { "A", "LAN" },
            "LAN" },
        { "first entry selected", true, { "A", "B" }, 1, "A", { "A", "B", "LAN" }, "A" },
    };
    const QString settings =
        QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
    for (const DialCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty registry, or profiles from the previous case would show up in
        // its list.
        useFreshStore();
        // The settings key and RemoteAccess exist in every case; only the Profile key, its subkeys
        // and the two values vary.
        ASSERT_EQ(store->createKey(registryCurrentUser, settings), 0);
        ASSERT_EQ(store->createKey(registryCurrentUser, "RemoteAccess"), 0);
        if (c.hasProfileKey) {
            ASSERT_EQ(store->createKey(registryCurrentUser, "RemoteAccess\\Profile"), 0);
        }
        for (const char *profile : c.profiles) {
            const QString path = QStringLiteral("RemoteAccess\\Profile\\") + profile;
            ASSERT_EQ(store->createKey(registryCurrentUser, path), 0);
        }
        if (c.autodial) {
            ASSERT_EQ(helpers::regputl(
                          registryCurrentUser, settings, "EnableAutodial", *c.autodial, *store),
                0);
        }
        if (c.internetProfile) {
            ASSERT_EQ(helpers::regputs(registryCurrentUser, "RemoteAccess", "InternetProfile",
                          *c.internetProfile, *store),
                0);
        }

        // Two stale items with the second one selected, so the test shows that dialfill clears old
        // items and resets the selection.
        QComboBox list;
        list.addItems({ "left over", "from before" });
        list.setCurrentIndex(1);
        helpers::dialfill(&list, *store);
        EXPECT_EQ(entries(list), c.expectedEntries);
        EXPECT_EQ(list.currentText(), c.expectedSelection);
        // Checking the index as well as the text ties the selection to the expected position in
        // the list.
        EXPECT_EQ(
            list.currentIndex(), static_cast<int>(c.expectedEntries.indexOf(c.expectedSelection)));
    }
}

// Without even the settings or RemoteAccess keys, dialfill still replaces the old item with a
// single LAN entry and selects it.
TEST_F(NetworkSettings, DialfillOnAnEmptyRegistryLeavesOnlyLan)
{
    QComboBox list;
    list.addItem("old");
    helpers::dialfill(&list, *store);
    EXPECT_EQ(entries(list), QStringList({ "LAN" }));
    EXPECT_EQ(list.currentIndex(), 0);
}

} // namespace

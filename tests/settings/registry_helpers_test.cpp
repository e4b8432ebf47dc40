// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/registry_helpers.h"
#include "tests/helpers/qt_printers.h"

#include <QTemporaryDir>

#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using Bytes = std::vector<std::uint8_t>;
using helpers::registryCurrentUser;

// Each test gets a fresh database in its own temporary folder, with Software\Test already created
// under registryCurrentUser and open in key.
class RegistryHelpers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        store = std::make_unique<helpers::RegistryStore>(
            m_folder.filePath(QStringLiteral("registry.sqlite3")));
        // createKey also opens the key it creates, so key is usable without a separate openKey
        // call.
        ASSERT_EQ(store->createKey(registryCurrentUser, "Software\\Test", &key), 0);
    }

    // What the store itself holds for one value, read past the helpers so a test can check exactly
    // what a writer left.
    struct Stored
    {
        // -1 is no status and 99 is no type written in these tests, so a field left untouched
        // fails its check.
        std::int32_t status = -1;
        std::uint32_t type = 99;
        Bytes data;
    };
    // A capacity of 1 << 20 = 1048576 bytes is far above any value written here, so no read is
    // refused for size.
    Stored stored(const QString &valueName)
    {
        Stored value;
        value.status = store->queryValue(key, valueName, &value.type, &value.data, 1 << 20);
        return value;
    }

    std::unique_ptr<helpers::RegistryStore> store;
    helpers::RegistryKey key;

private:
    QTemporaryDir m_folder;
};

struct LayoutCase
{
    const char *name;
    std::function<std::int32_t(helpers::RegistryStore &)> write;
    std::uint32_t type;
    Bytes data;
};

TEST_F(RegistryHelpers, WritersStoreTheOriginalByteLayouts)
{
    // The path differs in case from Software\Test and each value is read back as "V", so paths and
    // value names must match case-blind.
    const QString path = QStringLiteral("SOFTWARE\\test");
    const LayoutCase cases[] = {
        { "number, least significant byte first",
            [&](auto &s) {
                // 0x01020304 is stored least significant byte first, as 04 03 02 01, with type 0.
                return helpers::regputl(registryCurrentUser, path, "v", 0x01020304, s);
            },
            0, { 0x04, 0x03, 0x02, 0x01 } },
        { "negative number",
            [&](auto &s) { return helpers::regputl(registryCurrentUser, path, "v", -2, s); }, 0,
            { 0xfe, 0xff, 0xff, 0xff } },
        { "text and one zero byte",
            [&](auto &s) { return helpers::regputs(registryCurrentUser, path, "v", "abc", s); }, 1,
            { 'a', 'b', 'c', 0 } },
        { "empty text is one zero byte",
            [&](auto &s) { return helpers::regputs(registryCurrentUser, path, "v", "", s); }, 1,
            { 0 } },
        { "text as UTF-8",
            [&](auto &s) { return helpers::regputs(registryCurrentUser, path, "v", "é", s); }, 1,
            { 0xc3, 0xa9, 0 } },
        { "character code and three zero bytes",
            [&](auto &s) { return helpers::regputc(registryCurrentUser, path, "v", "A", s); }, 0,
            { 'A', 0, 0, 0 } },
        { "character of code 1",
            [&](auto &s) { return helpers::regputc(registryCurrentUser, path, "v", QChar(1), s); },
            0, { 1, 0, 0, 0 } },
        { "no character is code 0",
            [&](auto &s) { return helpers::regputc(registryCurrentUser, path, "v", "", s); }, 0,
            { 0, 0, 0, 0 } },
    };
    // Every case writes value v, replacing the previous one, and reads it back before the next
    // write.
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A failed write would leave the previous case's value behind, so the loop stops instead.
        ASSERT_EQ(c.write(*store), 0);
        const Stored value = stored("V");
        ASSERT_EQ(value.status, 0);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.data, c.data);
    }
}

TEST_F(RegistryHelpers, WritersOnAMissingKeyReturnTheOpenStatusAndCreateNothing)
{
    // Writers open keys rather than create them, and the open status comes back unchanged:
    // registryNotFound (2) for a missing key and registryInvalidHandle (6) for an unknown root.
    EXPECT_EQ(helpers::regputl(registryCurrentUser, "Software\\Absent", "v", 1, *store), 2);
    EXPECT_EQ(helpers::regputs(registryCurrentUser, "Software\\Absent", "v", "x", *store), 2);
    EXPECT_EQ(helpers::regputc(registryCurrentUser, "Software\\Absent", "v", "x", *store), 2);
    EXPECT_EQ(helpers::regputl(0x00000001u, "Software\\Test", "v", 1, *store), 6);
    helpers::RegistryKey absent;
    // Proves that none of the failed writes created the key.
    EXPECT_EQ(store->openKey(registryCurrentUser, "Software\\Absent", &absent), 2);
}

// Raw type and bytes put straight into the store, and the text regget must make of them.
struct ReadCase
{
    const char *name;
    std::uint32_t type;
    Bytes data;
    QString expected;
};

TEST_F(RegistryHelpers, ReadsAnyValueAsTextUpToTheFirstZero)
{
    // 1024 bytes is the largest value regget reads whole; the 1025-byte case comes back as err.
    Bytes exactNoZero(1024, 'a');
    Bytes exactWithZero(1024, 'b');
    exactWithZero[10] = 0;
    // The type is ignored: bytes 01 00 00 00 read as the character of code 1 because the first
    // zero ends the text.
    const ReadCase cases[] = {
        { "text", 1, { 'h', 'i', 0 }, "hi" },
        { "text stops at the first zero", 1, { 'h', 0, 'i', 0 }, "h" },
        { "number 1 is the character of code 1", 0, { 1, 0, 0, 0 }, QString(QChar(1)) },
        { "number 0 is the empty text", 4, { 0, 0, 0, 0 }, "" },
        { "empty value", 3, {}, "" },
        { "bytes without a zero all read", 3, { 'x', 'y' }, "xy" },
        { "UTF-8 text", 1, { 0xc3, 0xa9, 0 }, "é" },
        { "1024 bytes without a zero all read", 3, exactNoZero, QString(1024, QLatin1Char('a')) },
        { "1024 bytes with a zero", 3, exactWithZero, QString(10, QLatin1Char('b')) },
        { "1025 bytes too large", 3, Bytes(1025, 'c'), "err" },
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces Value, which regget finds through a differently cased path and name.
        ASSERT_EQ(store->setValue(key, "Value", c.type, c.data), 0);
        EXPECT_EQ(
            helpers::regget(registryCurrentUser, "software\\TEST", "value", *store), c.expected);
    }
}

TEST_F(RegistryHelpers, ReadersSayErrWhenSomethingIsMissing)
{
    // A missing value, a missing key, an unknown root and a missing subkey all give this same
    // text.
    EXPECT_EQ(helpers::registryErrorText, QStringLiteral("err"));
    EXPECT_EQ(helpers::regget(registryCurrentUser, "Software\\Test", "Absent", *store), "err");
    EXPECT_EQ(helpers::regget(registryCurrentUser, "Software\\Absent", "v", *store), "err");
    EXPECT_EQ(helpers::regget(0u, "Software\\Test", "v", *store), "err");
    EXPECT_EQ(helpers::regkeyat(registryCurrentUser, "Software\\Absent", 0, *store), "err");
    // Software\Test has no subkeys, so index 0 is already past the end.
    EXPECT_EQ(helpers::regkeyat(registryCurrentUser, "Software\\Test", 0, *store), "err");
}

TEST_F(RegistryHelpers, ListsSubkeysByIndex)
{
    // Created out of order; regkeyat returns them sorted case-blind, each keeping its own
    // spelling.
    for (const char *name : { "Second", "first", "THIRD" })
        ASSERT_EQ(
            store->createKey(registryCurrentUser, QStringLiteral("Software\\Test\\") + name), 0);
    const QString path = QStringLiteral("software\\test");
    EXPECT_EQ(helpers::regkeyat(registryCurrentUser, path, 0, *store), QStringLiteral("first"));
    EXPECT_EQ(helpers::regkeyat(registryCurrentUser, path, 1, *store), QStringLiteral("Second"));
    EXPECT_EQ(helpers::regkeyat(registryCurrentUser, path, 2, *store), QStringLiteral("THIRD"));
    EXPECT_EQ(helpers::regkeyat(registryCurrentUser, path, 3, *store), QStringLiteral("err"));
    EXPECT_EQ(helpers::regkeyat(registryCurrentUser, path, -1, *store), QStringLiteral("err"));
    // Under the root, Software has just one subkey, the Test key made in SetUp.
    EXPECT_EQ(
        helpers::regkeyat(registryCurrentUser, "Software", 0, *store), QStringLiteral("Test"));
}

struct UnsetCase
{
    const char *name;
    std::uint32_t root;
    QString path;
    QString valueName;
    std::int32_t status;
};

TEST_F(RegistryHelpers, UnsetReturnsTheOpenOrDeleteStatus)
{
    ASSERT_EQ(helpers::regputs(registryCurrentUser, "Software\\Test", "Doomed", "x", *store), 0);
    // Order matters: the second case finds the value gone only because the first deleted it.
    const UnsetCase cases[] = {
        { "existing value", registryCurrentUser, "Software\\Test", "DOOMED", 0 },
        { "value already gone", registryCurrentUser, "Software\\Test", "Doomed", 2 },
        { "missing key", registryCurrentUser, "Software\\Absent", "Doomed", 2 },
        // An unknown root fails the open with its own status, which is what comes back.
        { "unknown root", 0x00000005u, "Software\\Test", "Doomed", 6 },
    };
    for (const UnsetCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helpers::regunset(c.root, c.path, c.valueName, *store), c.status);
    }
    EXPECT_EQ(stored("Doomed").status, helpers::registryNotFound);
}

TEST_F(RegistryHelpers, TextWrittenReadsBack)
{
    // 1023 z's plus the zero byte fill regget's 1024 bytes exactly.
    const QString texts[] = { QStringLiteral("B"), QStringLiteral("My ISP"), QString(1023, 'z'),
        QStringLiteral("テキスト") };
    for (const QString &text : texts) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_EQ(helpers::regputs(registryCurrentUser, "Software\\Test", "t", text, *store), 0);
        EXPECT_EQ(helpers::regget(registryCurrentUser, "Software\\Test", "t", *store), text);
    }
    // 1024 characters and the zero byte no longer fit.
    ASSERT_EQ(
        helpers::regputs(registryCurrentUser, "Software\\Test", "t", QString(1024, 'z'), *store),
        0);
    // The write succeeds, so only reading hits the limit.
    EXPECT_EQ(
        helpers::regget(registryCurrentUser, "Software\\Test", "t", *store), QStringLiteral("err"));
}

} // namespace

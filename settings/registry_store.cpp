// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/registry_store.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <array>
#include <optional>
#include <sqlite3.h>

namespace helpers {

namespace {

    // The seven roots that exist. isKnownRoot checks against them, and the constructor inserts one
    // row for each.
    constexpr std::array knownRoots { registryClassesRoot, registryCurrentUser,
        registryLocalMachine, registryUsers, registryPerformanceData, registryCurrentConfig,
        registryDynamicData };

    // Roots are rows of the keys table whose id is the root's number; other keys get small ids.
    // "folded" is the name in upper case, one UTF-16 unit at a time as the original registry
    // compared names: it makes matching case-blind and gives the listing order.
    constexpr const char *schema = R"(
CREATE TABLE IF NOT EXISTS registry_keys (
    id INTEGER PRIMARY KEY,
    parent INTEGER REFERENCES registry_keys(id),
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    UNIQUE (parent, folded)
);
CREATE TABLE IF NOT EXISTS registry_values (
    key INTEGER NOT NULL REFERENCES registry_keys(id),
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (key, folded)
);
)";

    // How long, in milliseconds, each SQLite call waits for another connection's lock before
    // giving up with a busy error.
    constexpr int busyTimeoutMs = 10000;

    // Each UTF-16 unit is upper-cased on its own. A letter written as a surrogate pair, or one
    // whose upper case needs more than one unit, keeps its case and is matched exactly.
    QString foldName(const QString &name)
    {
        QString folded = name;
        for (QChar &unit : folded)
            unit = unit.toUpper();
        return folded;
    }

    bool isKnownRoot(std::uint32_t root)
    {
        for (std::uint32_t known : knownRoots) {
            if (known == root)
                return true;
        }
        return false;
    }

    // One prepared statement; every name reaches SQLite through bind(), never through the SQL text.
    class Statement
    {
    public:
        // On a failed prepare the handle stays null. sqlite3_finalize accepts null, so the
        // destructor needs no check, and callers test isPrepared before stepping.
        Statement(sqlite3 *database, const char *sql)
        {
            m_status = sqlite3_prepare_v2(database, sql, -1, &m_statement, nullptr);
        }
        ~Statement() { sqlite3_finalize(m_statement); }
        Statement(const Statement &) = delete;
        Statement &operator=(const Statement &) = delete;

        bool isPrepared() const { return m_status == SQLITE_OK; }

        void bind(int index, std::int64_t value) { sqlite3_bind_int64(m_statement, index, value); }
        void bind(int index, const QString &text)
        {
            // SQLITE_TRANSIENT makes SQLite copy the bytes. The copy is needed because bytes is
            // destroyed when bind returns.
            const QByteArray bytes = text.toUtf8();
            sqlite3_bind_text(m_statement, index, bytes.constData(), static_cast<int>(bytes.size()),
                SQLITE_TRANSIENT);
        }
        void bind(int index, const std::vector<std::uint8_t> &bytes)
        {
            // An empty value is a zero-length blob, not NULL, which takes a non-null pointer.
            static const std::uint8_t nothing = 0;
            sqlite3_bind_blob(m_statement, index, bytes.empty() ? &nothing : bytes.data(),
                static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        }

        // SQLITE_ROW, SQLITE_DONE or an error code.
        int step() { return sqlite3_step(m_statement); }

        std::int64_t integerAt(int column) { return sqlite3_column_int64(m_statement, column); }
        QString textAt(int column)
        {
            // The text is fetched before its length, so that sqlite3_column_bytes reports the size
            // of the UTF-8 form just produced.
            const auto *text =
                reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
            return QString::fromUtf8(text, sqlite3_column_bytes(m_statement, column));
        }
        std::vector<std::uint8_t> bytesAt(int column)
        {
            // A zero-length blob comes back as a null pointer with size 0, which yields an empty
            // vector.
            const auto *data =
                static_cast<const std::uint8_t *>(sqlite3_column_blob(m_statement, column));
            return std::vector<std::uint8_t>(
                data, data + sqlite3_column_bytes(m_statement, column));
        }

    private:
        sqlite3_stmt *m_statement = nullptr;
        int m_status = SQLITE_ERROR;
    };

    // A transaction rolled back unless committed. Writers take the write lock at the start
    // (IMMEDIATE), so two processes never both read and then both try to write.
    class Transaction
    {
    public:
        Transaction(sqlite3 *database, bool writes)
            : m_database(database)
        {
            // When BEGIN fails, began() is false and the destructor issues no ROLLBACK.
            m_began = sqlite3_exec(
                          database, writes ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr)
                == SQLITE_OK;
        }
        ~Transaction()
        {
            // Covers every early return in the callers: whatever they inserted before returning is
            // undone.
            if (m_began && !m_committed)
                sqlite3_exec(m_database, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;

        bool began() const { return m_began; }
        bool commit()
        {
            // A failed COMMIT leaves m_committed false, so the destructor still rolls back.
            m_committed =
                sqlite3_exec(m_database, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
            return m_committed;
        }

    private:
        sqlite3 *m_database;
        bool m_began = false;
        bool m_committed = false;
    };

} // namespace

QString defaultRegistryPath()
{
    // GenericConfigLocation is the shared per-user configuration folder, such as ~/.config on
    // Linux. The subfolder is created by the constructor, not here.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Tonvare/registry.sqlite3");
}

RegistryStore::RegistryStore(const QString &databasePath)
    : m_databasePath(databasePath)
{
    // mkpath also succeeds when the folder already exists. Its result is not checked, so a folder
    // that cannot be made surfaces as the open's failure.
    QDir().mkpath(QFileInfo(databasePath).absolutePath());
    // FULLMUTEX makes SQLite serialize use of the connection itself, on top of m_mutex.
    if (sqlite3_open_v2(QFile::encodeName(databasePath).constData(), &m_database,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        // fail() runs while m_database is still set, so it can read SQLite's message. Only then is
        // the handle that sqlite3_open_v2 may have allocated closed.
        fail(QStringLiteral("cannot open"));
        sqlite3_close(m_database);
        m_database = nullptr;
        return;
    }
    sqlite3_busy_timeout(m_database, busyTimeoutMs);
    // One immediate transaction covers both schema creation and the root rows. Two processes
    // opening a new file at once therefore take turns and do not interleave.
    Transaction transaction(m_database, true);
    bool ready = transaction.began()
        && sqlite3_exec(m_database, schema, nullptr, nullptr, nullptr) == SQLITE_OK;
    for (std::uint32_t root : knownRoots) {
        if (!ready)
            break;
        // INSERT OR IGNORE makes reopening an existing file harmless, because root rows already
        // present stay as they are. Roots are found by id, never by name, so folded simply repeats
        // the name.
        Statement insert(m_database,
            "INSERT OR IGNORE INTO registry_keys (id, parent, name, folded) VALUES (?1, NULL, ?2, "
            "?2)");
        insert.bind(1, static_cast<std::int64_t>(root));
        // The root's name is its number as eight hexadecimal digits. For example,
        // registryCurrentUser gives "0x80000001".
        insert.bind(2, QStringLiteral("0x%1").arg(root, 8, 16, QLatin1Char('0')));
        ready = insert.isPrepared() && insert.step() == SQLITE_DONE;
    }
    // Any failed step or commit leaves m_database null. Every later openKey or createKey then
    // returns registryIoFailed through fail("cannot use").
    if (!ready || !transaction.commit()) {
        fail(QStringLiteral("cannot set up"));
        sqlite3_close(m_database);
        m_database = nullptr;
    }
}

RegistryStore::~RegistryStore()
{
    sqlite3_close(m_database);
}

QString RegistryStore::lastError() const
{
    std::lock_guard guard(m_mutex);
    return m_lastError;
}

// Records the reason and returns registryIoFailed, so callers can write return fail(...). It takes
// no lock itself: every caller except the constructor already holds m_mutex.
std::int32_t RegistryStore::fail(const QString &what)
{
    const QString reason = m_database ? QString::fromUtf8(sqlite3_errmsg(m_database))
                                      : QStringLiteral("the database is not open");
    m_lastError = QStringLiteral("%1 registry \"%2\": %3").arg(what, m_databasePath, reason);
    return registryIoFailed;
}

// Walks the path one name at a time from the root's row, looking each name up by parent and folded
// name. With create, a missing name is inserted and the walk continues from the new row. All steps
// share one transaction: deferred for opening, write-locked for creating. So the path is seen
// consistently, and a partly created path is undone when a later step fails. The caller holds
// m_mutex.
std::int32_t RegistryStore::findKey(
    std::uint32_t root, const QString &path, bool create, RegistryKey *key)
{
    if (!m_database)
        return fail(QStringLiteral("cannot use"));
    if (!isKnownRoot(root))
        return registryInvalidHandle;
    Transaction transaction(m_database, create);
    if (!transaction.began())
        return fail(QStringLiteral("cannot read"));
    std::int64_t id = root;
    // KeepEmptyParts keeps the empty names in "A\\\\B" and in a leading or trailing "\\", so they
    // fail below instead of being skipped. The empty path yields no names and opens the root.
    const QStringList names =
        path.isEmpty() ? QStringList() : path.split(QLatin1Char('\\'), Qt::KeepEmptyParts);
    for (const QString &name : names) {
        // Returns before the commit, so with create the keys inserted for earlier names are rolled
        // back.
        if (name.isEmpty())
            return registryNotFound;
        Statement select(
            m_database, "SELECT id FROM registry_keys WHERE parent = ?1 AND folded = ?2");
        select.bind(1, id);
        select.bind(2, foldName(name));
        if (!select.isPrepared())
            return fail(QStringLiteral("cannot read"));
        const int stepped = select.step();
        if (stepped == SQLITE_ROW) {
            id = select.integerAt(0);
            continue;
        }
        if (stepped != SQLITE_DONE)
            return fail(QStringLiteral("cannot read"));
        if (!create)
            return registryNotFound;
        Statement insert(
            m_database, "INSERT INTO registry_keys (parent, name, folded) VALUES (?1, ?2, ?3)");
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, foldName(name));
        if (!insert.isPrepared() || insert.step() != SQLITE_DONE)
            return fail(QStringLiteral("cannot write"));
        // The new row's id is the connection's last inserted rowid. m_mutex and the open
        // transaction keep any other insert on this connection from coming in between.
        id = sqlite3_last_insert_rowid(m_database);
    }
    if (!transaction.commit())
        return fail(create ? QStringLiteral("cannot write") : QStringLiteral("cannot read"));
    // key may be null, as in createKey's default, when only the creation matters. It is filled
    // only on success.
    if (key)
        *key = RegistryKey { root, id, true };
    return registrySuccess;
}

std::int32_t RegistryStore::openKey(std::uint32_t root, const QString &path, RegistryKey *key)
{
    std::lock_guard guard(m_mutex);
    return findKey(root, path, false, key);
}

std::int32_t RegistryStore::createKey(std::uint32_t root, const QString &path, RegistryKey *key)
{
    std::lock_guard guard(m_mutex);
    return findKey(root, path, true, key);
}

std::int32_t RegistryStore::queryValue(const RegistryKey &key, const QString &name,
    std::uint32_t *type, std::vector<std::uint8_t> *data, std::uint32_t capacity)
{
    std::lock_guard guard(m_mutex);
    if (!key.isOpen)
        return registryInvalidHandle;
    if (!m_database)
        return fail(QStringLiteral("cannot use"));
    Statement select(
        m_database, "SELECT type, data FROM registry_values WHERE key = ?1 AND folded = ?2");
    select.bind(1, key.id);
    select.bind(2, foldName(name));
    if (!select.isPrepared())
        return fail(QStringLiteral("cannot read"));
    const int stepped = select.step();
    if (stepped == SQLITE_DONE)
        return registryNotFound;
    if (stepped != SQLITE_ROW)
        return fail(QStringLiteral("cannot read"));
    std::vector<std::uint8_t> bytes = select.bytesAt(1);
    // type is filled before the capacity check. On registryMoreData the caller still learns the
    // type while data stays untouched.
    if (type)
        *type = static_cast<std::uint32_t>(select.integerAt(0));
    // With capacity 1024, a 1024-byte value is returned and a 1025-byte value gives
    // registryMoreData.
    if (bytes.size() > capacity)
        return registryMoreData;
    if (data)
        *data = std::move(bytes);
    return registrySuccess;
}

// A single statement in autocommit mode, so no explicit transaction is needed. On a name already
// stored in another case, the ON CONFLICT clause updates only type and data, leaving the stored
// name column as it was.
std::int32_t RegistryStore::setValue(const RegistryKey &key, const QString &name,
    std::uint32_t type, const std::vector<std::uint8_t> &data)
{
    std::lock_guard guard(m_mutex);
    if (!key.isOpen)
        return registryInvalidHandle;
    if (!m_database)
        return fail(QStringLiteral("cannot use"));
    Statement upsert(m_database,
        "INSERT INTO registry_values (key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    upsert.bind(1, key.id);
    upsert.bind(2, name);
    upsert.bind(3, foldName(name));
    upsert.bind(4, static_cast<std::int64_t>(type));
    upsert.bind(5, data);
    if (!upsert.isPrepared() || upsert.step() != SQLITE_DONE)
        return fail(QStringLiteral("cannot write"));
    return registrySuccess;
}

std::int32_t RegistryStore::deleteValue(const RegistryKey &key, const QString &name)
{
    std::lock_guard guard(m_mutex);
    if (!key.isOpen)
        return registryInvalidHandle;
    if (!m_database)
        return fail(QStringLiteral("cannot use"));
    Statement remove(m_database, "DELETE FROM registry_values WHERE key = ?1 AND folded = ?2");
    remove.bind(1, key.id);
    remove.bind(2, foldName(name));
    if (!remove.isPrepared() || remove.step() != SQLITE_DONE)
        return fail(QStringLiteral("cannot write"));
    // sqlite3_changes counts the rows this DELETE removed. None means no such value existed.
    return sqlite3_changes(m_database) > 0 ? registrySuccess : registryNotFound;
}

std::int32_t RegistryStore::enumKey(
    const RegistryKey &key, std::uint32_t index, std::uint32_t capacity, QString *name)
{
    std::lock_guard guard(m_mutex);
    if (!key.isOpen)
        return registryInvalidHandle;
    if (!m_database)
        return fail(QStringLiteral("cannot use"));
    Statement select(m_database,
        "SELECT name FROM registry_keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
    select.bind(1, key.id);
    // The index is bound as a 64-bit number. Even 0xFFFFFFFF, a negative index passed on by
    // regkeyat, is a plain offset past the end and gives registryNoMoreItems.
    select.bind(2, static_cast<std::int64_t>(index));
    if (!select.isPrepared())
        return fail(QStringLiteral("cannot read"));
    const int stepped = select.step();
    if (stepped == SQLITE_DONE)
        return registryNoMoreItems;
    if (stepped != SQLITE_ROW)
        return fail(QStringLiteral("cannot read"));
    const QString found = select.textAt(0);
    // The +1 is the terminating zero. With capacity 1024, a name of 1023 UTF-8 bytes fits and one
    // of 1024 bytes does not.
    if (static_cast<std::uint64_t>(found.toUtf8().size()) + 1 > capacity)
        return registryMoreData;
    if (name)
        *name = found;
    return registrySuccess;
}

} // namespace helpers

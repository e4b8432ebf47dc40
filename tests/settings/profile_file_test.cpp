// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/profile_file.h"
#include "tests/helpers/qt_printers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ASSERT in a void helper only returns from the helper, so the calling test keeps running after a
// failed write and fails later on the content.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The "<missing>" marker makes an absent file compare unequal to any real content; the write cases
// use the same marker to mean that no file exists beforehand.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<missing>");
    return file.readAll();
}

// Each test gets an empty temporary folder. path() names a settings file in it that no test starts
// with, and folder() is used to list the folder or watch it.
class ProfileFile : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
    QString path() const { return m_folder.filePath(QStringLiteral("Tonvare.INI")); }
    QString folder() const { return m_folder.path(); }

private:
    QTemporaryDir m_folder;
};

// A settings file with the layouts people leave behind: comments, blank lines, spacing around
// names and values, quotes, a key above any section, a repeated section and a repeated key.
const QByteArray sampleFile = QByteArrayLiteral("orphan=above\r\n"
                                                "; comment=not a key\r\n"
                                                "[Form1]\r\n"
                                                "Top=1200\r\n"
                                                "  LEFT  =  1500  \r\n"
                                                "Width=\"4500\"\r\n"
                                                "Height='3000'\r\n"
                                                "Caption=\"quoted\r\n"
                                                "Both=\"mixed'\r\n"
                                                "Lone=\"\r\n"
                                                "Empty=\r\n"
                                                "Equation=a=b=c\r\n"
                                                "no equals sign\r\n"
                                                ";Hidden=1\r\n"
                                                "Twice=first\r\n"
                                                "twice=second\r\n"
                                                "\r\n"
                                                "[ Spaced Name ]\r\n"
                                                "key=spaced section\r\n"
                                                "[form1]\r\n"
                                                "Later=in the second Form1\r\n"
                                                "[Other]\r\n"
                                                "Top=other top\r\n");

// One lookup in sampleFile: section and key as passed to profileString, and the expected result,
// where "<default>" is the fallback.
struct ReadCase
{
    const char *name;
    QString section;
    QString key;
    QString expected;
};

TEST_F(ProfileFile, ReadsValuesWithTheProfileMatchingRules)
{
    writeBytes(path(), sampleFile);
    const QString fallback = QStringLiteral("<default>");
    // Names match without regard to case or surrounding blanks. Quotes are removed only when the
    // same quote opens and closes the value. The first matching section and the first matching key
    // win. A key above every section belongs to none, not even to the empty section name.
    const ReadCase cases[] = {
        { "exact names", "Form1", "Top", "1200" },
        { "names in other case", "FORM1", "top", "1200" },
        { "spaces around name and value trimmed", "Form1", "Left", "1500" },
        { "double quotes removed", "Form1", "Width", "4500" },
        { "single quotes removed", "Form1", "Height", "3000" },
        { "unmatched quote kept", "Form1", "Caption", "\"quoted" },
        { "different quotes kept", "Form1", "Both", "\"mixed'" },
        { "a lone quote kept", "Form1", "Lone", "\"" },
        { "empty value", "Form1", "Empty", "" },
        { "value split at the first equals sign", "Form1", "Equation", "a=b=c" },
        { "first of two keys", "Form1", "Twice", "first" },
        { "line without equals sign is no key", "Form1", "no equals sign", "<default>" },
        { "comment is no key", "Form1", ";Hidden", "<default>" },
        { "key above every section is in none", "", "orphan", "<default>" },
        { "only the first matching section counts", "Form1", "Later", "<default>" },
        { "section name trimmed inside brackets", "Spaced Name", "key", "spaced section" },
        { "other section", "Other", "top", "other top" },
        { "missing key", "Other", "Left", "<default>" },
        { "missing section", "Form2", "Top", "<default>" },
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helpers::profileString(path(), c.section, c.key, fallback), c.expected);
    }
}

// Both readers fall back to their default for a missing file, and reading must not create the
// file.
TEST_F(ProfileFile, MissingFileGivesTheDefault)
{
    EXPECT_EQ(helpers::profileString(path(), "Form1", "Top", "no ent"), QStringLiteral("no ent"));
    EXPECT_EQ(helpers::profileInt(path(), "Form1", "Top", -7), -7);
    EXPECT_FALSE(QFile::exists(path()));
}

// Lines ending in a line feed only are read, and so is a last line with no line end at all, here
// k=w.
TEST_F(ProfileFile, ReadsAcceptLineFeedOnlyFiles)
{
    writeBytes(path(), "[a]\nk=v\n[b]\nk=w");
    EXPECT_EQ(helpers::profileString(path(), "a", "k", "-"), QStringLiteral("v"));
    EXPECT_EQ(helpers::profileString(path(), "b", "k", "-"), QStringLiteral("w"));
}

TEST_F(ProfileFile, LongValuesAreCutToTheCapacity)
{
    // Each value is 300 characters long; the second one is wrapped in double quotes.
    writeBytes(path(), "[s]\nk=" + QByteArray(300, 'x') + "\nq=\"" + QByteArray(300, 'y') + "\"\n");
    // Without a capacity argument, values are cut to 255 characters.
    EXPECT_EQ(helpers::profileString(path(), "s", "k", "-"), QString(255, QLatin1Char('x')));
    // 255 y's and no quote: had the cut come before the quotes were removed, the result would
    // start with a quote followed by 254 y's and keep the unmatched quote.
    EXPECT_EQ(helpers::profileString(path(), "s", "q", "-"), QString(255, QLatin1Char('y')));
    // The fifth argument sets the capacity, here 10.
    EXPECT_EQ(helpers::profileString(path(), "s", "k", "-", 10), QString(10, QLatin1Char('x')));
}

// One value line in section n: the bytes of that line and the integer profileInt must give for it.
struct IntCase
{
    const char *name;
    QByteArray line;
    int expected;
};

TEST_F(ProfileFile, ReadsIntegersFromTheLeadingDigits)
{
    // profileInt reads an optional sign and the leading digits, and ignores what follows. Text
    // with no digits gives 0, not the default; only an empty value or a missing key gives the
    // default. 4294967297 is 2^32 + 1 and wraps to 1.
    const IntCase cases[] = {
        { "plain", "v=123", 123 },
        { "negative", "v=-45", -45 },
        { "plus sign", "v=+7", 7 },
        { "digits then text", "v=12abc", 12 },
        { "decimal fraction", "v=1309.091", 1309 },
        { "no digits", "v=abc", 0 },
        { "sign alone", "v=-", 0 },
        { "blanks trimmed", "v=   8   ", 8 },
        { "quoted", "v=\"42\"", 42 },
        { "wraps past 32 bits", "v=4294967297", 1 },
        { "largest", "v=2147483647", 2147483647 },
        { "smallest", "v=-2147483648", -2147483647 - 1 },
        { "empty value gives the default", "v=", -1 },
        { "missing key gives the default", "w=5", -1 },
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the file as section n holding just its one line. The lookup asks for
        // V while the file holds v, which relies on case-insensitive key names.
        writeBytes(path(), "[n]\r\n" + c.line + "\r\n");
        EXPECT_EQ(helpers::profileInt(path(), "n", "V", -1), c.expected);
    }
}

// before is the whole file before the write, or "<missing>" for no file; after is the exact bytes
// expected once section/key is set to value.
struct WriteCase
{
    const char *name;
    QByteArray before;
    const char *section;
    const char *key;
    const char *value;
    QByteArray after;
};

TEST_F(ProfileFile, WritesChangeOnlyTheLineTheyNeed)
{
    // A replacement rewrites only the matched line, as the stored name, then =, then the value,
    // without the old blanks. A new key goes after the section's last non-blank line. A new
    // section is appended at the end of the file. New lines follow the file's line ending, a
    // missing final line end is added, and all other bytes are copied unchanged.
    const WriteCase cases[] = {
        { "create the file", "<missing>", "Form1", "Top", "1200", "[Form1]\r\nTop=1200\r\n" },
        { "replace in place keeping the stored spelling",
            "; kept\r\n[form1]\r\n  TOP =  1  \r\nLeft=2\r\n\r\n[x]\r\ny=3\r\n", "Form1", "Top",
            "1200", "; kept\r\n[form1]\r\nTOP=1200\r\nLeft=2\r\n\r\n[x]\r\ny=3\r\n" },
        { "add after the section's last line, before blank lines",
            "[Form1]\r\nTop=1\r\n\r\n\r\n[x]\r\ny=3\r\n", "Form1", "Left", "2",
            "[Form1]\r\nTop=1\r\nLeft=2\r\n\r\n\r\n[x]\r\ny=3\r\n" },
        { "add to the last section without a final line end", "[x]\r\ny=3", "x", "z", "4",
            "[x]\r\ny=3\r\nz=4\r\n" },
        { "add to an empty section", "[x]\r\n[y]\r\n", "X", "k", "v", "[x]\r\nk=v\r\n[y]\r\n" },
        { "add a section at the end", "[x]\r\ny=3\r\n", "Form1", "Top", "5",
            "[x]\r\ny=3\r\n[Form1]\r\nTop=5\r\n" },
        { "add a section after a last line without line end", "; only a comment", "s", "k", "v",
            "; only a comment\r\n[s]\r\nk=v\r\n" },
        { "line feed files stay line feed", "[x]\ny=3\n", "x", "z", "4", "[x]\ny=3\nz=4\n" },
        { "only the first of two keys changes", "[x]\r\nk=1\r\nK=2\r\n", "x", "k", "9",
            "[x]\r\nk=9\r\nK=2\r\n" },
        { "a comment is not replaced", "[x]\r\n;k=1\r\n", "x", "k", "2", "[x]\r\n;k=1\r\nk=2\r\n" },
        { "bytes that are no UTF-8 survive", "[x]\r\nraw=\xff\xfe\r\n", "x", "k", "v",
            "[x]\r\nraw=\xff\xfe\r\nk=v\r\n" },
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own before state; removing a file that does not exist simply
        // fails.
        QFile::remove(path());
        if (c.before != "<missing>")
            writeBytes(path(), c.before);
        const engine::Result<void> written =
            helpers::writeProfileString(path(), c.section, c.key, c.value);
        // A failed write stops the loop and prints the reason from the result.
        ASSERT_TRUE(written.isOk()) << written.error().message;
        EXPECT_EQ(readBytes(path()), c.after);
    }
}

TEST_F(ProfileFile, WrittenValuesReadBackAsWritten)
{
    // A value with blanks, one with an equals sign, an empty one, non-ASCII text, and one with
    // quotes inside that neither starts nor ends with a quote, so quote removal leaves it alone.
    const QString values[] = { QStringLiteral("1200"), QStringLiteral("two words"),
        QStringLiteral("a=b"), QString(), QStringLiteral("Ünïcödé テキスト"),
        QStringLiteral("it's \"quoted\" inside") };
    for (const QString &value : values) {
        SCOPED_TRACE(value.toStdString());
        ASSERT_TRUE(helpers::writeProfileString(path(), "Round", "Trip", value).isOk());
        // Each write replaces Trip in the same file. Reading with lower-case names also covers
        // case-insensitive lookup after a write.
        EXPECT_EQ(helpers::profileString(path(), "round", "trip", "-"), value);
    }
}

TEST_F(ProfileFile, ReplacementLeavesNoTemporaryFiles)
{
    // The five writes add keys 0 to 4 to section s of the same file.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(helpers::writeProfileString(path(), "s", QString::number(i), "v").isOk());
    // Hidden is included so that leftover dot files would show up too. The lock file is expected
    // to remain after the writes.
    const QStringList entries = QDir(folder()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(entries, QStringList({ "Tonvare.INI", "Tonvare.INI.lock" }));
}

TEST_F(ProfileFile, FailedWritesReportWhyAndChangeNothing)
{
    // The file's folder does not exist, so the write must fail, name the path in its message and
    // create nothing.
    const QString missingFolder = folder() + QStringLiteral("/absent/Tonvare.INI");
    const engine::Result<void> inMissingFolder =
        helpers::writeProfileString(missingFolder, "s", "k", "v");
    ASSERT_FALSE(inMissingFolder.isOk());
    EXPECT_NE(inMissingFolder.error().message.find(missingFolder.toStdString()), std::string::npos);
    EXPECT_FALSE(QFile::exists(missingFolder));

    const engine::Result<void> unnamed = helpers::writeProfileString(QString(), "s", "k", "v");
    ASSERT_FALSE(unnamed.isOk());
    EXPECT_EQ(unnamed.error().message, "cannot write \"\": no settings file named");
    // With an empty name, no lock file may appear in the working directory either.
    EXPECT_FALSE(QFile::exists(QStringLiteral(".lock")));

    writeBytes(path(), "[s]\r\nk=old\r\n");
    // A directory named like the lock file makes locking impossible, so the write must fail before
    // it touches the file.
    ASSERT_TRUE(QDir(folder()).mkdir(QStringLiteral("Tonvare.INI.lock")));
    const engine::Result<void> unlockable = helpers::writeProfileString(path(), "s", "k", "new");
    ASSERT_FALSE(unlockable.isOk());
    // rfind with a start position of 0 returns 0 only when the message starts with "cannot lock
    // \"".
    EXPECT_EQ(unlockable.error().message.rfind("cannot lock \"", 0), 0u)
        << unlockable.error().message;
    EXPECT_EQ(readBytes(path()), QByteArrayLiteral("[s]\r\nk=old\r\n"));
}

// Two processes at once, each writing its own keys into the same sections. Without the lock one
// process's read-modify-write would overwrite the other's, and keys would go missing.
TEST_F(ProfileFile, ConcurrentWritersLoseNoKey)
{
    // 60 keys per writer spread over three sections by i % 3, so each section gets 20 keys from
    // each process.
    constexpr int keysPerWriter = 60;
    const auto writeKeys = [this](const QString &prefix) {
        bool ok = true;
        for (int i = 0; i < keysPerWriter; ++i) {
            const QString section = QStringLiteral("Section%1").arg(i % 3);
            // The write comes before && ok, so every write still runs after an earlier one has
            // failed.
            ok = helpers::writeProfileString(
                     path(), section, prefix + QString::number(i), QString::number(i * 7))
                     .isOk()
                && ok;
        }
        return ok;
    };
    // The child writes the "child" keys and ends through _exit, 0 only if every write succeeded.
    // _exit keeps the child from returning into the test, so it never runs the fixture's teardown,
    // which would remove the shared folder.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(writeKeys(QStringLiteral("child")) ? 0 : 1);
    const bool parentOk = writeKeys(QStringLiteral("parent"));
    int status = 0;
    // The child is reaped before its result is checked; then its exit code shows whether its own
    // writes succeeded.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(parentOk);
    // All 120 keys, 60 per process, must read back as i * 7, which shows that no write undid
    // another.
    for (const QString &prefix : { QStringLiteral("child"), QStringLiteral("parent") }) {
        for (int i = 0; i < keysPerWriter; ++i) {
            SCOPED_TRACE((prefix + QString::number(i)).toStdString());
            EXPECT_EQ(helpers::profileInt(path(), QStringLiteral("Section%1").arg(i % 3),
                          prefix + QString::number(i), -1),
                i * 7);
        }
    }
}

// A writer killed with SIGKILL in the middle of a write leaves a settings file that parses and
// holds every key whose write it had reported done. The writer writes key after key and reports
// each on a pipe; after a few, the test waits for the writer's next change to a file in the folder
// (inotify) and kills it right then, while it writes, in each of several rounds.
TEST_F(ProfileFile, WriterKilledMidWriteKeepsEveryAcknowledgedKey)
{
    // Long values, so that the file soon spans many disk blocks and each write takes a while.
    const QString filler(2000, QLatin1Char('v'));
    // Every value is "round-i-" followed by 2000 v's, so every complete key line ends with the
    // filler, which the line check relies on.
    const auto valueOf = [&](int round, int i) {
        return QStringLiteral("%1-%2-").arg(round).arg(i) + filler;
    };
    // The round number is part of each key, so keys written in later rounds never replace those of
    // earlier rounds.
    const auto keyOf = [](int round, int i) { return QStringLiteral("r%1k%2").arg(round).arg(i); };
    const auto sectionOf = [](int i) { return QStringLiteral("Section%1").arg(i % 4); };
    // Non-blocking, so the drain loop further down stops as soon as no event is queued. Creations
    // and renames into the folder are watched as well as modifications, so a write that goes
    // through another file in the folder is seen too.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(folder()).constData(),
                  IN_CREATE | IN_MODIFY | IN_MOVED_TO),
        0);
    // Waits, up to 10 s, for a change to a file of the folder other than the lock file.
    const auto waitForAWrite = [watch] {
        alignas(inotify_event) char events[4096];
        for (;;) {
            pollfd ready { watch, POLLIN, 0 };
            // Gives false when no event arrives within 10 s.
            if (poll(&ready, 1, 10000) != 1)
                return false;
            const ssize_t length = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                // Events are records of varying length: a fixed header followed by len bytes of
                // name. The first event that has no name or whose name does not end in .lock ends
                // the wait; a batch of lock events only means polling again.
                if (event->len == 0 || !QByteArray(event->name).endsWith(".lock"))
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    };

    // How many writes each round's writer reported done, so that later rounds can check that
    // earlier rounds' keys survived too.
    std::vector<int> acknowledgedPerRound;
    // The rounds kill the writer after 1, 4, 9 and 16 acknowledged writes, so the file is larger
    // each time it is killed.
    for (const int writesBeforeTheKill : { 1, 4, 9, 16 }) {
        const int round = static_cast<int>(acknowledgedPerRound.size());
        SCOPED_TRACE(round);
        int acknowledgements[2];
        ASSERT_EQ(pipe(acknowledgements), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child writes keys forever and sends one byte after each write that returned; it ends
        // only when killed, or with 1 when a write fails or 2 when the pipe fails.
        if (child == 0) {
            close(acknowledgements[0]);
            for (int i = 0;; ++i) {
                if (!helpers::writeProfileString(
                        path(), sectionOf(i), keyOf(round, i), valueOf(round, i))
                         .isOk())
                    _exit(1);
                const char done = 1;
                if (write(acknowledgements[1], &done, 1) != 1)
                    _exit(2);
            }
        }
        // With the parent's write end closed, the pipe reaches end of file once the child is gone,
        // which ends both read loops.
        close(acknowledgements[1]);
        int acknowledged = 0;
        char done = 0;
        // Stops early if the child exits before sending enough acknowledgements.
        while (acknowledged < writesBeforeTheKill && read(acknowledgements[0], &done, 1) == 1)
            ++acknowledged;
        // Forget the changes so far; the next one is the writer at work.
        alignas(inotify_event) char stale[4096];
        while (read(watch, stale, sizeof stale) > 0) { }
        const bool sawAWrite = waitForAWrite();
        // Killed right after a change that is not to the lock file, so the kill lands while the
        // writer is at work.
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Acknowledgements sent before the kill are still in the pipe.
        while (read(acknowledgements[0], &done, 1) == 1)
            ++acknowledged;
        close(acknowledgements[0]);
        // These checks come after the child is reaped, so a failing assertion cannot leave a
        // writer running.
        ASSERT_TRUE(sawAWrite) << "the writer changed no file";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
        acknowledgedPerRound.push_back(acknowledged);

        // Every line is a section, a whole key line or empty: nothing half written.
        for (QByteArray line : readBytes(path()).split('\n')) {
            // Trimming also drops the carriage return at the end of each CRLF line.
            line = line.trimmed();
            // A key line must end with the whole filler, so a line cut off partway fails this
            // check.
            EXPECT_TRUE(line.isEmpty() || (line.startsWith('[') && line.endsWith(']'))
                || (line.contains('=') && line.endsWith(filler.toUtf8())))
                << line.left(40).toStdString();
        }
        // Keys of every round so far are checked. The capacity of 3000 covers values of about 2000
        // characters, which the default 255 would cut.
        for (int r = 0; r <= round; ++r) {
            for (int i = 0; i < acknowledgedPerRound[r]; ++i) {
                SCOPED_TRACE(keyOf(r, i).toStdString());
                EXPECT_EQ(
                    helpers::profileString(path(), sectionOf(i), keyOf(r, i), "missing", 3000),
                    valueOf(r, i));
            }
        }
    }
    // The inotify descriptor stays open across all rounds and is closed only here.
    close(watch);
}
} // namespace

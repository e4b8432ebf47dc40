// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the safe-write module on real files in fresh folders: the bytes that arrive, what is
// left after a failure or a killed writer, modes, owners, links (and whose links a shared folder
// may follow), long names, the in-place fallback with its old contents put back on failure, and
// the destinations it refuses.

#include "engine/atomic_file.h"
#include "file_fixture.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace fileFixture;

namespace {

// The user that a forked child becomes when the test runs as root, so that permission bits apply.
constexpr uid_t nobodyId = 65534;

Bytes pattern(std::size_t count, std::uint8_t seed)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Opens, writes `bytes` in two parts and commits; gives how the file reached its place.
engine::Result<engine::WriteMethod> writeWhole(
    const std::string &destination, const Bytes &bytes, bool unnamed = true)
{
    auto opened = engine::AtomicFile::open(destination, { .unnamed = unnamed });
    if (!opened)
        return opened.error();
    const std::size_t half = bytes.size() / 2;
    if (auto written = opened.value().write(bytes.data(), half); !written)
        return written.error();
    if (auto written = opened.value().write(bytes.data() + half, bytes.size() - half); !written)
        return written.error();
    return opened.value().commit();
}

// Runs `body` in a forked child, as nobody when the test runs as root, and gives what it wrote to
// the pipe it was given, or "child failed" when it did not end normally.
template <typename Body> std::string inChildAsNobody(Body body)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        if (::geteuid() == 0 && (::setgid(nobodyId) != 0 || ::setuid(nobodyId) != 0))
            ::_exit(3);
        const std::string text = body();
        const ssize_t ignored = ::write(pipeEnds[1], text.data(), text.size());
        static_cast<void>(ignored);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

std::string describe(const engine::Result<engine::WriteMethod> &result)
{
    if (!result)
        return result.error().message;
    return result.value() == engine::WriteMethod::InPlace ? "in place" : "replaced";
}

// `text` with each @ replaced by `destination` and each % by `folder`.
std::string expand(std::string text, const std::string &destination, const std::string &folder = {})
{
    for (std::size_t at = 0; (at = text.find_first_of("@%", at)) != std::string::npos;) {
        const std::string &by = text[at] == '@' ? destination : folder;
        text.replace(at, 1, by);
        at += by.size();
    }
    return text;
}

// Lets a file grow to at most `byteCount` bytes in this process; writes past it fail with EFBIG
// (File too large) instead of raising SIGXFSZ. For a child only: it cannot be raised again.
bool limitFileSize(rlim_t byteCount)
{
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit { byteCount, byteCount };
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

} // namespace

TEST(AtomicFile, WritesExactBytesAndLeavesNothingElse)
{
    struct Case
    {
        const char *name;
        bool unnamed;
        Bytes existing; // Empty: no file there beforehand.
    };
    const Case cases[] = {
        { "new file, unnamed", true, {} },
        { "new file, named temporary", false, {} },
        { "over a longer file, unnamed", true, pattern(9000, 3) },
        { "over a longer file, named temporary", false, pattern(9000, 3) },
        { "over a shorter file, unnamed", true, Bytes { 1 } },
    };
    const Bytes contents = pattern(5000, 11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string destination = folder.path("out.wav");
        if (!c.existing.empty())
            writeBytes(destination, c.existing);

        const auto written = writeWhole(destination, contents, c.unnamed);

        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(written.value(), engine::WriteMethod::Replaced);
        EXPECT_EQ(readBytes(destination), contents);
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string> { "out.wav" });
    }
}

TEST(AtomicFile, AbandonedFileLeavesTheDestinationAsItWas)
{
    for (const bool unnamed : { true, false }) {
        for (const bool existed : { true, false }) {
            SCOPED_TRACE(
                std::string(unnamed ? "unnamed" : "named") + (existed ? ", over a file" : ""));
            TemporaryFolder folder;
            const std::string destination = folder.path("out.wav");
            const Bytes old = pattern(300, 5);
            if (existed)
                writeBytes(destination, old);
            {
                auto opened = engine::AtomicFile::open(destination, { .unnamed = unnamed });
                ASSERT_TRUE(opened) << opened.error().message;
                const Bytes contents = pattern(1000, 9);
                ASSERT_TRUE(opened.value().write(contents.data(), contents.size()));
                if (existed)
                    opened.value().abandon(); // else the destructor abandons it
            }
            EXPECT_EQ(namesIn(folder.path()),
                existed ? std::vector<std::string> { "out.wav" } : std::vector<std::string> {});
            if (existed) {
                EXPECT_EQ(readBytes(destination), old);
            }
        }
    }
}

TEST(AtomicFile, ReplacedFileKeepsItsModeAndAsRootItsOwner)
{
    const bool root = ::geteuid() == 0;
    for (const mode_t mode : { 0600, 0640, 0604, 0755, 02755 }) {
        for (const bool unnamed : { true, false }) {
            SCOPED_TRACE(std::to_string(mode) + (unnamed ? " unnamed" : " named"));
            TemporaryFolder folder;
            const std::string destination = folder.path("kept.wav");
            writeBytes(destination, Bytes { 1, 2 });
            if (root) {
                ASSERT_EQ(::chown(destination.c_str(), nobodyId, nobodyId), 0);
            }
            ASSERT_EQ(::chmod(destination.c_str(), mode), 0);

            const auto written = writeWhole(destination, pattern(64, 1), unnamed);

            ASSERT_TRUE(written) << written.error().message;
            struct stat status = {};
            ASSERT_EQ(::stat(destination.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, mode);
            if (root) {
                EXPECT_EQ(status.st_uid, nobodyId);
                EXPECT_EQ(status.st_gid, nobodyId);
            }
        }
    }

    // A new file gets 0666 less the umask, as any file a program creates.
    TemporaryFolder folder;
    const mode_t oldMask = ::umask(027);
    const auto written = writeWhole(folder.path("new.wav"), pattern(10, 1));
    ::umask(oldMask);
    ASSERT_TRUE(written) << written.error().message;
    struct stat status = {};
    ASSERT_EQ(::stat(folder.path("new.wav").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(AtomicFile, SymbolicLinkIsWrittenThrough)
{
    struct Case
    {
        const char *name;
        // Link name -> link text, made in this order.
        std::vector<std::pair<std::string, std::string>> links;
        std::string target;
        bool targetExists;
    };
    const Case cases[] = {
        { "relative link", { { "link.wav", "real/target.wav" } }, "real/target.wav", true },
        { "absolute link", { { "link.wav", "@/real/target.wav" } }, "real/target.wav", true },
        { "chain of links",
            { { "second", "real/target.wav" }, { "real/first", "../second" },
                { "link.wav", "real/first" } },
            "real/target.wav", true },
        { "dangling link creates its target", { { "link.wav", "real/new.wav" } }, "real/new.wav",
            false },
    };
    const Bytes contents = pattern(700, 4);
    for (const Case &c : cases) {
        for (const bool unnamed : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
            TemporaryFolder folder;
            fs::create_directory(folder.path("real"));
            if (c.targetExists)
                writeBytes(folder.path(c.target), Bytes { 'o', 'l', 'd' });
            for (auto [link, text] : c.links) {
                if (text.starts_with('@'))
                    text = folder.path() + text.substr(1);
                fs::create_symlink(text, folder.path(link));
            }

            const auto written = writeWhole(folder.path("link.wav"), contents, unnamed);

            ASSERT_TRUE(written) << written.error().message;
            EXPECT_TRUE(fs::is_symlink(folder.path("link.wav")));
            EXPECT_EQ(readBytes(folder.path(c.target)), contents);
            EXPECT_EQ(readBytes(folder.path("link.wav")), contents);
        }
    }

    TemporaryFolder folder;
    fs::create_symlink("loop-b", folder.path("loop-a"));
    fs::create_symlink("loop-a", folder.path("loop-b"));
    const auto looped = writeWhole(folder.path("loop-a"), contents);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message,
        "cannot write \"" + folder.path("loop-a") + "\": Too many levels of symbolic links");
}

TEST(AtomicFile, LinkInASharedStickyFolderIsFollowedOnlyWhenItsOwnerIsTrusted)
{
    // In "shared", owned by `folderOwner`, "link.wav" leads to "private/notes.txt", either at once
    // or through a second link "hop" (owned by `hopOwner`) in the same folder. Another user's link
    // in a folder with the sticky bit that anyone may write to is refused; every other is
    // followed as before. Any owner but the test's own needs root (chown).
    const uid_t self = ::geteuid();
    const uid_t folderOwner = self == 0 ? nobodyId : self;
    // A user who owns neither the folder nor the process; the id needs no account.
    constexpr uid_t stranger = 4242;
    struct Case
    {
        const char *name;
        mode_t folderMode;
        uid_t linkOwner;
        // The owner of "hop", or no hop when it is the test's own user and `chained` is false.
        bool chained;
        uid_t hopOwner;
        std::string expected; // "followed", or the message with @ for the destination
    };
    const Case cases[] = {
        { "own link, sticky shared folder", 01777, self, false, self, "followed" },
        { "folder owner's link, sticky shared folder", 01777, folderOwner, false, self,
            "followed" },
        { "another user's link, sticky shared folder", 01777, stranger, false, self,
            "cannot write \"@\": it is a symbolic link that another user (user 4242) made in a "
            "folder anyone may write to; such a link is not followed" },
        { "own link through another user's link, sticky shared folder", 01777, self, true, stranger,
            "cannot write \"@\": it leads through \"%/hop\", a symbolic link that another user "
            "(user 4242) made in a folder anyone may write to; such a link is not followed" },
        { "own link through the folder owner's link, sticky shared folder", 01777, self, true,
            folderOwner, "followed" },
        { "another user's link, shared folder without the sticky bit", 0777, stranger, false, self,
            "followed" },
        { "another user's link, sticky folder only its owner writes", 01755, stranger, false, self,
            "followed" },
    };
    const Bytes old = pattern(400, 2);
    const Bytes contents = pattern(900, 5);
    for (const Case &c : cases) {
        for (const bool unnamed : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
            if (self != 0 && (c.linkOwner != self || c.hopOwner != self || folderOwner != self)) {
                std::cout << "[  SKIPPED ] " << c.name << ": another user's link needs root\n";
                continue;
            }
            TemporaryFolder folder;
            fs::create_directory(folder.path("private"));
            const std::string notes = folder.path("private/notes.txt");
            writeBytes(notes, old);
            const std::string shared = folder.path("shared");
            fs::create_directory(shared);
            const std::string link = shared + "/link.wav";
            const std::string hop = shared + "/hop";
            if (c.chained) {
                fs::create_symlink(notes, hop);
                fs::create_symlink("hop", link);
                ASSERT_EQ(::lchown(hop.c_str(), c.hopOwner, -1), 0);
            } else {
                fs::create_symlink(notes, link);
            }
            ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, -1), 0);
            ASSERT_EQ(::chown(shared.c_str(), folderOwner, -1), 0);
            ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
            const auto before = namesIn(shared);

            const auto written = writeWhole(link, contents, unnamed);

            EXPECT_EQ(written ? std::string("followed") : written.error().message,
                expand(c.expected, link, shared));
            EXPECT_EQ(readBytes(notes), c.expected == "followed" ? contents : old);
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(namesIn(shared), before);
            EXPECT_EQ(namesIn(folder.path("private")), std::vector<std::string> { "notes.txt" });
        }
    }
}

TEST(AtomicFile, DestinationThatIsNoRegularFileIsRefused)
{
    TemporaryFolder folder;
    ASSERT_EQ(::mkfifo(folder.path("fifo").c_str(), 0644), 0);
    fs::create_directory(folder.path("folder"));
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = folder.path("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Root may make a device node (a copy of /dev/null's); for anyone else the test does without.
    // Never is a real device used: a fault here would replace it.
    const bool deviceMade =
        ::mknod(folder.path("device").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    if (deviceMade)
        fs::create_symlink("device", folder.path("device-link"));

    struct Case
    {
        std::string name;
        std::string reason;
        fs::file_type type;
    };
    std::vector<Case> cases = {
        { "fifo", "not a regular file (a named pipe)", fs::file_type::fifo },
        { "socket", "not a regular file (a socket)", fs::file_type::socket },
        { "folder", "Is a directory", fs::file_type::directory },
    };
    if (deviceMade) {
        cases.push_back(
            { "device", "not a regular file (a character device)", fs::file_type::character });
        cases.push_back(
            { "device-link", "not a regular file (a character device)", fs::file_type::character });
    }
    for (const Case &c : cases) {
        for (const bool unnamed : { true, false }) {
            SCOPED_TRACE(c.name + (unnamed ? ", unnamed" : ", named"));
            const std::string destination = folder.path(c.name);
            const auto before = namesIn(folder.path());

            const auto opened = engine::AtomicFile::open(destination, { .unnamed = unnamed });

            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message, "cannot write \"" + destination + "\": " + c.reason);
            EXPECT_EQ(opened.error().kind, engine::ErrorKind::Write);
            EXPECT_EQ(opened.error().path, destination);
            EXPECT_EQ(fs::status(destination).type(), c.type);
            EXPECT_EQ(namesIn(folder.path()), before);
        }
    }
    ::close(socketFd);
}

TEST(AtomicFile, LongNamesAndPathsJustShortOfTheLimitWork)
{
    struct Case
    {
        // The length of the destination's whole path, or 0 for a file in the test's folder.
        std::size_t pathLength;
        // The length of its last component.
        std::size_t nameLength;
    };
    const Case cases[] = {
        { 0, 248 },
        { 0, 252 },
        { 0, 255 },
        { 4088, 40 },
        { 4095, 1 },
        { 4095, 255 },
    };
    const Bytes contents = pattern(4000, 2);
    for (const Case &c : cases) {
        for (const bool unnamed : { true, false }) {
            SCOPED_TRACE(std::to_string(c.pathLength) + "/" + std::to_string(c.nameLength)
                + (unnamed ? " unnamed" : " named"));
            TemporaryFolder folder;
            std::string path = folder.path();
            if (c.pathLength > 0) {
                // Folders of at most 200 bytes fill the path up to "/NAME". No folder may leave
                // room for a lone "/", so one is made a byte shorter when that would happen.
                const std::size_t folderLength = c.pathLength - c.nameLength - 1;
                while (path.size() < folderLength) {
                    const std::size_t room = folderLength - path.size() - 1;
                    std::size_t component = std::min<std::size_t>(room, 200);
                    if (room - component == 1)
                        --component;
                    path.append(1, '/').append(component, 'd');
                    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path.size();
                }
            }
            std::string destination = path;
            destination.append(1, '/').append(c.nameLength, 'n');
            if (c.pathLength > 0) {
                ASSERT_EQ(destination.size(), c.pathLength);
            }
            for (const bool existed : { false, true }) {
                const auto written = writeWhole(destination, contents, unnamed);
                ASSERT_TRUE(written) << written.error().message << (existed ? " replacing" : "");
                EXPECT_EQ(readBytes(destination), contents);
                EXPECT_EQ(
                    namesIn(path), std::vector<std::string> { std::string(c.nameLength, 'n') });
            }
        }
    }
}

TEST(AtomicFile, KilledWriterLeavesNoFileBehind)
{
    struct Case
    {
        const char *name;
        int signalNumber;
        bool unnamed;
        bool existed;
    };
    // A named temporary can survive SIGKILL; it is deleted on the signals a handler can catch.
    const Case cases[] = {
        { "SIGKILL, unnamed, new file", SIGKILL, true, false },
        { "SIGKILL, unnamed, over a file", SIGKILL, true, true },
        { "SIGINT, named, new file", SIGINT, false, false },
        { "SIGTERM, named, over a file", SIGTERM, false, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string destination = folder.path("out.wav");
        const Bytes old = pattern(100, 8);
        if (c.existed)
            writeBytes(destination, old);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            struct sigaction action = {};
            action.sa_handler = [](int signalNumber) {
                engine::removePendingTemporaries();
                ::signal(signalNumber, SIG_DFL);
                ::raise(signalNumber);
            };
            ::sigaction(SIGINT, &action, nullptr);
            ::sigaction(SIGTERM, &action, nullptr);
            auto opened = engine::AtomicFile::open(destination, { .unnamed = c.unnamed });
            if (!opened)
                ::_exit(2);
            // Writes slowly, for ever, telling the parent once the first bytes are out.
            const Bytes block = pattern(4096, 1);
            for (int round = 0;; ++round) {
                if (!opened.value().write(block.data(), block.size()))
                    ::_exit(3);
                if (round == 0 && ::write(ready[1], "w", 1) != 1)
                    ::_exit(4);
                ::usleep(1000);
            }
        }
        ::close(ready[1]);
        ASSERT_GT(child, 0);
        char signalled = 0;
        const ssize_t got = ::read(ready[0], &signalled, 1);
        ::close(ready[0]);
        ASSERT_EQ(got, 1) << "the child did not start writing";
        // Only a named temporary shows while the child writes.
        EXPECT_EQ(namesIn(folder.path()).size(), (c.existed ? 1u : 0u) + (c.unnamed ? 0u : 1u));

        ::kill(child, c.signalNumber);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }

        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signalNumber) << status;
        EXPECT_EQ(namesIn(folder.path()),
            c.existed ? std::vector<std::string> { "out.wav" } : std::vector<std::string> {});
        if (c.existed) {
            EXPECT_EQ(readBytes(destination), old);
        }
    }
}

TEST(AtomicFile, FolderRefusingNewFilesFallsBackToWritingInPlace)
{
    // The folder belongs to root (or to the test's user) and takes no new file from nobody (or,
    // made read-only, from the user); what nobody may write is only the files given to it.
    const bool root = ::geteuid() == 0;
    struct Case
    {
        const char *name;
        bool destinationExists;
        bool destinationWritable;
        std::string expected; // "in place", or the message with @ for the destination
    };
    const Case cases[] = {
        { "writable file in a closed folder", true, true, "in place" },
        { "read-only file in a closed folder", true, false,
            "cannot write \"@\": Permission denied" },
        { "new file in a closed folder", false, true, "cannot write \"@\": Permission denied" },
    };
    const Bytes contents = pattern(3000, 6);
    const Bytes old = pattern(5000, 1);
    for (const Case &c : cases) {
        for (const bool unnamed : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
            TemporaryFolder outer;
            const std::string folder = outer.path("closed");
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            const std::string destination = folder + "/out.wav";
            if (c.destinationExists) {
                writeBytes(destination, old);
                ASSERT_EQ(::chmod(destination.c_str(), c.destinationWritable ? 0666 : 0444), 0);
            }
            if (!root) {
                ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
            }

            const std::string outcome = inChildAsNobody(
                [&] { return describe(writeWhole(destination, contents, unnamed)); });

            ::chmod(folder.c_str(), 0755);
            std::string expected = c.expected;
            if (const auto at = expected.find('@'); at != std::string::npos)
                expected.replace(at, 1, destination);
            EXPECT_EQ(outcome, expected);
            if (c.expected == "in place") {
                EXPECT_EQ(readBytes(destination), contents);
            } else if (c.destinationExists) {
                EXPECT_EQ(readBytes(destination), old);
            }
            EXPECT_EQ(namesIn(folder),
                c.destinationExists ? std::vector<std::string> { "out.wav" }
                                    : std::vector<std::string> {});
        }
    }
}

// A folder "closed" in a fresh folder, holding "out.wav" with `old` and `mode`, that takes no new
// file from the child of inChildAsNobody: nobody may not write in it when the test runs as root,
// else it is made read-only. "spare" beside it, open to all, serves as the temporary folder.
struct ClosedFolder
{
    ClosedFolder(const Bytes &old, mode_t mode)
    {
        ::mkdir(path.c_str(), 0755);
        ::mkdir(spare.c_str(), 0777);
        ::chmod(spare.c_str(), 0777);
        writeBytes(destination, old);
        ::chmod(destination.c_str(), mode);
        if (::geteuid() != 0)
            ::chmod(path.c_str(), 0555);
    }
    ~ClosedFolder() { ::chmod(path.c_str(), 0755); }

    TemporaryFolder outer;
    const std::string path = outer.path("closed");
    const std::string spare = outer.path("spare");
    const std::string destination = path + "/out.wav";
};

TEST(AtomicFile, FailureInPlacePutsTheOldContentsBack)
{
    // The failure is real: the child may grow no file past `sizeLimit` bytes, so the write that
    // crosses it fails with EFBIG. The kept copy of the 3000 old bytes fits under every limit.
    enum class Step { Write, WriteAt, Abandon };
    struct Case
    {
        const char *name;
        std::size_t oldSize;
        std::size_t newSize;
        rlim_t sizeLimit; // 0: none
        Step step;
        std::string expected; // the message with @ for the destination, or "abandoned"
    };
    const Case cases[] = {
        { "write crosses the size limit", 3000, 8000, 5000, Step::Write,
            "cannot write \"@\": File too large; it was put back as it was | a later write "
            "refused" },
        { "write at an offset crosses the size limit", 3000, 8000, 5000, Step::WriteAt,
            "cannot write \"@\": File too large; it was put back as it was | a later write "
            "refused" },
        { "abandoned with fewer new bytes than old", 3000, 100, 0, Step::Abandon, "abandoned" },
        { "abandoned with more new bytes than old", 3000, 9000, 0, Step::Abandon, "abandoned" },
        { "abandoned over an empty file", 0, 700, 0, Step::Abandon, "abandoned" },
    };
    for (const Case &c : cases) {
        for (const bool unnamed : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
            const Bytes old = pattern(c.oldSize, 3);
            ClosedFolder closed(old, 0666);

            const std::string outcome = inChildAsNobody([&]() -> std::string {
                ::setenv("TMPDIR", closed.spare.c_str(), 1);
                if (c.sizeLimit > 0 && !limitFileSize(c.sizeLimit))
                    return "no size limit";
                auto opened = engine::AtomicFile::open(closed.destination, { .unnamed = unnamed });
                if (!opened)
                    return opened.error().message;
                engine::AtomicFile &file = opened.value();
                if (file.method() != engine::WriteMethod::InPlace)
                    return "not in place";
                const Bytes contents = pattern(c.newSize, 9);
                const auto written = c.step == Step::WriteAt
                    ? file.writeAt(contents.data(), contents.size(), 0)
                    : file.write(contents.data(), contents.size());
                if (!written) {
                    // No block may land on the old contents once they are back, not even one
                    // that fits.
                    const bool later = file.writeAt(contents.data(), 10, 0).isOk();
                    return written.error().message
                        + (later ? " | a later write went through" : " | a later write refused");
                }
                // The new bytes did land over the old ones before they are put back.
                if (readBytes(closed.destination) != contents)
                    return "not written";
                file.abandon();
                return "abandoned";
            });

            EXPECT_EQ(outcome, expand(c.expected, closed.destination));
            EXPECT_EQ(readBytes(closed.destination), old);
            EXPECT_EQ(namesIn(closed.path), std::vector<std::string> { "out.wav" });
            // The copy had no name, and is gone with the writer.
            EXPECT_EQ(namesIn(closed.spare), std::vector<std::string> {});
        }
    }
}

// A file system of 16 KiB (tmpfs) mounted on an empty folder for the life of the object, when the
// process may mount (root, mostly); isMounted() says whether it is.
class SmallFileSystem
{
public:
    explicit SmallFileSystem(const std::string &folder)
        : m_folder(folder)
    {
        ::mkdir(folder.c_str(), 0777);
        m_mounted = ::mount("tonvare-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                        "size=16k,mode=0777")
            == 0;
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool isMounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

TEST(AtomicFile, InPlaceIsRefusedUntouchedWhenNoCopyCanBeKept)
{
    struct Case
    {
        const char *name;
        mode_t mode;
        // The temporary folder: "spare" (open to all), "missing", "shut" (takes nothing) or
        // "small" (a file system of 16 KiB).
        std::string temporary;
        rlim_t sizeLimit; // 0: none
        std::string reason; // after "its folder takes no new files, and ", % for the folder
    };
    const Case cases[] = {
        { "file that cannot be read", 0222, "spare", 0,
            "it cannot be read to keep a copy (Permission denied)" },
        { "temporary folder that takes no file", 0666, "shut", 0,
            "no copy of it can be kept in \"%\" (Permission denied)" },
        { "temporary folder that does not exist", 0666, "missing", 0,
            "no copy of it can be kept in \"%\" (No such file or directory)" },
        { "copy larger than the size limit", 0666, "spare", 1000,
            "no copy of it can be kept in \"%\" (File too large)" },
        { "copy larger than the room left", 0666, "small", 0,
            "\"%\" has no room for a copy of its 65536 bytes" },
    };
    const Bytes old = pattern(65536, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClosedFolder closed(old, c.mode);
        const std::string temporary = closed.outer.path(c.temporary);
        if (c.temporary == "shut") {
            ASSERT_EQ(::mkdir(temporary.c_str(), 0555), 0);
        }
        const SmallFileSystem small(closed.outer.path("small"));
        if (c.temporary == "small" && !small.isMounted()) {
            std::cout << "[  SKIPPED ] " << c.name << ": this process may not mount a tmpfs\n";
            continue;
        }

        const std::string outcome = inChildAsNobody([&]() -> std::string {
            ::setenv("TMPDIR", temporary.c_str(), 1);
            if (c.sizeLimit > 0 && !limitFileSize(c.sizeLimit))
                return "no size limit";
            const Bytes contents = pattern(500, 1);
            return describe(writeWhole(closed.destination, contents));
        });

        EXPECT_EQ(outcome,
            expand("cannot write \"@\": its folder takes no new files, and " + c.reason
                    + ", so it was left as it was",
                closed.destination, temporary));
        ::chmod(closed.destination.c_str(), 0644);
        EXPECT_EQ(readBytes(closed.destination), old);
        struct stat status = {};
        ASSERT_EQ(::stat(closed.destination.c_str(), &status), 0);
        EXPECT_EQ(status.st_size, 65536);
        EXPECT_EQ(namesIn(closed.path), std::vector<std::string> { "out.wav" });
    }
}

TEST(AtomicFile, SameFileIsFoundThroughAnyPath)
{
    TemporaryFolder folder;
    writeBytes(folder.path("a.wav"), Bytes { 1 });
    writeBytes(folder.path("b.wav"), Bytes { 1 });
    fs::create_hard_link(folder.path("a.wav"), folder.path("hard.wav"));
    fs::create_symlink("a.wav", folder.path("soft.wav"));
    const int fd = ::open(folder.path("a.wav").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case
    {
        std::string path;
        bool same;
    };
    const Case cases[] = {
        { folder.path("a.wav"), true },
        { folder.path() + "/./a.wav", true },
        { folder.path("hard.wav"), true },
        { folder.path("soft.wav"), true },
        { folder.path("b.wav"), false },
        { folder.path("missing.wav"), false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(engine::isSameFile(fd, c.path), c.same);
    }
    ::close(fd);
}

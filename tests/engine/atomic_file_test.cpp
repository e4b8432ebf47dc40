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
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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

// Points the temporary folder of this process at `spare` and its cache (where recovery files go)
// at `spare`/cache, so that a child running as nobody can write both. For a child only.
void usePrivateFolders(const std::string &spare)
{
    ::setenv("TMPDIR", spare.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (spare + "/cache").c_str(), 1);
}

// The names in the recovery folder under the cache of usePrivateFolders(`spare`); none when it
// does not exist.
std::vector<std::string> recoveryNamesIn(const std::string &spare)
{
    const std::string folder = spare + "/cache/tonvare/recovery";
    return fs::exists(folder) ? namesIn(folder) : std::vector<std::string> {};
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
            const std::string spare = outer.path("spare");
            ASSERT_EQ(::mkdir(spare.c_str(), 0777), 0);
            ASSERT_EQ(::chmod(spare.c_str(), 0777), 0);
            const std::string destination = folder + "/out.wav";
            if (c.destinationExists) {
                writeBytes(destination, old);
                ASSERT_EQ(::chmod(destination.c_str(), c.destinationWritable ? 0666 : 0444), 0);
            }
            if (!root) {
                ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
            }

            const std::string outcome = inChildAsNobody([&] {
                usePrivateFolders(spare);
                return describe(writeWhole(destination, contents, unnamed));
            });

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
            // The recovery file is gone once the write is done; the result had no name.
            EXPECT_EQ(recoveryNamesIn(spare), std::vector<std::string> {});
            EXPECT_EQ(namesIn(spare),
                fs::exists(spare + "/cache") ? std::vector<std::string> { "cache" }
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

TEST(AtomicFile, InPlaceTheDestinationIsTouchedOnlyByCommit)
{
    // The result is made in the temporary folder first: a failed write (the child may grow no
    // file past `sizeLimit` bytes, so the write that crosses it fails with EFBIG) or an abandoned
    // one leaves the destination as it was, byte for byte, and no recovery file.
    enum class Step { Write, WriteAt, Abandon };
    struct Case
    {
        const char *name;
        std::size_t oldSize;
        std::size_t newSize;
        rlim_t sizeLimit; // 0: none
        Step step;
        std::string expected; // the message with @ for the destination, % for "spare"
    };
    const Case cases[] = {
        { "write crosses the size limit", 3000, 8000, 5000, Step::Write,
            "cannot write \"@\": its folder takes no new files, and the result cannot be made in "
            "\"%\" first (File too large), so it was left as it was" },
        { "write at an offset crosses the size limit", 3000, 8000, 5000, Step::WriteAt,
            "cannot write \"@\": its folder takes no new files, and the result cannot be made in "
            "\"%\" first (File too large), so it was left as it was" },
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
                usePrivateFolders(closed.spare);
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
                if (readBytes(closed.destination) != old)
                    return "touched before commit";
                if (!written)
                    return written.error().message;
                file.abandon();
                return "abandoned";
            });

            EXPECT_EQ(outcome, expand(c.expected, closed.destination, closed.spare));
            EXPECT_EQ(readBytes(closed.destination), old);
            EXPECT_EQ(namesIn(closed.path), std::vector<std::string> { "out.wav" });
            // The result had no name and is gone with the writer; no recovery file was made.
            EXPECT_EQ(recoveryNamesIn(closed.spare), std::vector<std::string> {});
            EXPECT_EQ(namesIn(closed.spare), std::vector<std::string> {});
        }
    }
}

// A small file system (tmpfs, 16 KiB unless told) mounted on an empty folder for the life of the
// object, when the process may mount (root, mostly); isMounted() says whether it is.
class SmallFileSystem
{
public:
    explicit SmallFileSystem(const std::string &folder, const std::string &size = "16k")
        : m_folder(folder)
    {
        ::mkdir(folder.c_str(), 0777);
        const std::string options = "size=" + size + ",mode=0777";
        m_mounted =
            ::mount("tonvare-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str())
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
        // The temporary folder and the cache (which holds the recovery folder), each one of
        // "spare" (open to all), "missing", "shut" (takes nothing) or "small" (a file system of
        // 16 KiB).
        std::string temporary;
        std::string cache;
        rlim_t sizeLimit; // 0: none
        std::string reason; // after "its folder takes no new files, and ", % for the outer folder
    };
    const Case cases[] = {
        { "file that cannot be read", 0222, "spare", "spare", 0,
            "it cannot be read to keep a copy (Permission denied)" },
        { "temporary folder that does not exist", 0666, "missing", "spare", 0,
            "the result cannot be made in \"%/missing\" first (No such file or directory)" },
        { "cache that takes no folder", 0666, "spare", "shut", 0,
            "no recovery copy of it can be kept in \"%/shut/tonvare/recovery\" (Permission "
            "denied)" },
        { "copy larger than the size limit", 0666, "spare", "spare", 1000,
            "no recovery copy of it can be kept in \"%/spare/tonvare/recovery\" (File too "
            "large)" },
        { "copy larger than the room left", 0666, "spare", "small", 0,
            "no recovery copy of it can be kept in \"%/small/tonvare/recovery\" (No space left "
            "on device)" },
    };
    const Bytes old = pattern(65536, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClosedFolder closed(old, c.mode);
        const std::string temporary = closed.outer.path(c.temporary);
        const std::string cache = closed.outer.path(c.cache);
        if (c.cache == "shut") {
            ASSERT_EQ(::mkdir(cache.c_str(), 0555), 0);
        }
        const SmallFileSystem small(closed.outer.path("small"));
        if (c.cache == "small" && !small.isMounted()) {
            std::cout << "[  SKIPPED ] " << c.name << ": this process may not mount a tmpfs\n";
            continue;
        }

        const std::string outcome = inChildAsNobody([&]() -> std::string {
            ::setenv("TMPDIR", temporary.c_str(), 1);
            ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            if (c.sizeLimit > 0 && !limitFileSize(c.sizeLimit))
                return "no size limit";
            const Bytes contents = pattern(500, 1);
            return describe(writeWhole(closed.destination, contents));
        });

        EXPECT_EQ(outcome,
            expand("cannot write \"@\": its folder takes no new files, and " + c.reason
                    + ", so it was left as it was",
                closed.destination, closed.outer.path()));
        ::chmod(closed.destination.c_str(), 0644);
        EXPECT_EQ(readBytes(closed.destination), old);
        struct stat status = {};
        ASSERT_EQ(::stat(closed.destination.c_str(), &status), 0);
        EXPECT_EQ(status.st_size, 65536);
        EXPECT_EQ(namesIn(closed.path), std::vector<std::string> { "out.wav" });
        const std::string recovery = cache + "/tonvare/recovery";
        if (fs::exists(recovery)) {
            EXPECT_EQ(namesIn(recovery), std::vector<std::string> {});
        }
    }
}

// Reads what is left in the read end of a pipe, up to its end.
std::string readAll(int fd)
{
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Waits, for `timeoutMs` at most, until `fd` has something to read.
bool readable(int fd, int timeoutMs)
{
    pollfd wanted { fd, POLLIN, 0 };
    return ::poll(&wanted, 1, timeoutMs) == 1;
}

// Becomes nobody when the test runs as root, so that a folder of root's takes no new file. For a
// child only.
bool becomeNobody()
{
    return ::geteuid() != 0 || (::setgid(nobodyId) == 0 && ::setuid(nobodyId) == 0);
}

TEST(AtomicFile, InPlaceOnASharedDiskFilledMeanwhileKeepsTheOldContents)
{
    // The destination lies on a file system of 1 MiB. While the result is being made, another
    // process fills that disk to the last byte; only then is the result committed. The room the
    // old file holds is never given up before the result has its own, so the old contents
    // survive: a result that fits in the old file's room is written, a larger one is refused.
    struct Case
    {
        const char *name;
        std::size_t oldSize;
        std::size_t newSize;
        std::string expected; // "in place", or the message with @ for the destination
    };
    const std::string refused = "cannot write \"@\": its folder takes no new files, and there is "
                                "no room on its disk to write it over in place (No space left on "
                                "device), so it was left as it was";
    const Case cases[] = {
        { "smaller result", 256 * 1024, 100 * 1024 + 17, "in place" },
        { "result as large", 256 * 1024, 256 * 1024, "in place" },
        { "larger result", 256 * 1024, 384 * 1024, refused },
        { "larger 8-bit master over a small old file", 1000, 300 * 1024, refused },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder outer;
        const SmallFileSystem disk(outer.path("disk"), "1m");
        if (!disk.isMounted()) {
            std::cout << "[  SKIPPED ] " << c.name << ": this process may not mount a tmpfs\n";
            continue;
        }
        if (::geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << c.name
                      << ": filling a disk that the test's user "
                         "cannot write in needs root\n";
            continue;
        }
        const std::string closed = outer.path("disk/closed");
        ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
        const std::string destination = closed + "/out.wav";
        const Bytes old = pattern(c.oldSize, 5);
        const Bytes contents = pattern(c.newSize, 11);
        writeBytes(destination, old);
        ASSERT_EQ(::chmod(destination.c_str(), 0666), 0);
        const std::string spare = outer.path("spare");
        ASSERT_EQ(::mkdir(spare.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(spare.c_str(), 0777), 0);

        int written[2];
        int filled[2];
        int report[2];
        ASSERT_EQ(::pipe(written), 0);
        ASSERT_EQ(::pipe(filled), 0);
        ASSERT_EQ(::pipe(report), 0);
        const pid_t writer = ::fork();
        if (writer == 0) {
            if (!becomeNobody())
                ::_exit(3);
            usePrivateFolders(spare);
            auto opened = engine::AtomicFile::open(destination);
            std::string outcome;
            if (!opened) {
                outcome = opened.error().message;
            } else if (!opened.value().write(contents.data(), contents.size())) {
                outcome = "the result was not made";
            } else {
                char go = 0;
                if (::write(written[1], "w", 1) != 1 || ::read(filled[0], &go, 1) != 1)
                    ::_exit(4);
                outcome = describe(opened.value().commit());
            }
            const ssize_t ignored = ::write(report[1], outcome.data(), outcome.size());
            static_cast<void>(ignored);
            ::_exit(0);
        }
        ASSERT_GT(writer, 0);
        ::close(written[1]);
        ::close(filled[0]);
        ::close(report[1]);
        char mark = 0;
        ASSERT_TRUE(readable(written[0], 30000)) << "the writer did not make its result";
        ASSERT_EQ(::read(written[0], &mark, 1), 1);
        EXPECT_EQ(readBytes(destination), old);

        // Another process takes every free block of the disk.
        const pid_t filler = ::fork();
        if (filler == 0) {
            const int fd = ::open(outer.path("disk/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const Bytes block(4096, 0x5a);
            while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) { }
            ::_exit(errno == ENOSPC ? 0 : 5);
        }
        int status = 0;
        while (::waitpid(filler, &status, 0) < 0 && errno == EINTR) { }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the disk was not filled";
        struct statvfs space = {};
        ASSERT_EQ(::statvfs(outer.path("disk").c_str(), &space), 0);
        EXPECT_EQ(space.f_bavail, 0u);

        ASSERT_EQ(::write(filled[1], "f", 1), 1);
        ::close(filled[1]);
        const std::string outcome = readAll(report[0]);
        ::close(report[0]);
        ::close(written[0]);
        while (::waitpid(writer, &status, 0) < 0 && errno == EINTR) { }

        EXPECT_EQ(outcome, expand(c.expected, destination));
        EXPECT_EQ(readBytes(destination), c.expected == "in place" ? contents : old);
        EXPECT_EQ(recoveryNamesIn(spare), std::vector<std::string> {});
        EXPECT_EQ(namesIn(closed), std::vector<std::string> { "out.wav" });
    }
}

TEST(AtomicFile, SignalsDuringAWriteInPlaceLeaveTheOldFileOrTheWholeNewOne)
{
    // A child, as nobody, writes a file over in place in a folder that takes no new file from it,
    // and gets a signal while the result is being made, or while commit() writes it over the
    // destination (known by the recovery file's ".destination" being closed). SIGINT, SIGTERM
    // and SIGHUP then wait for the write to finish and say so; SIGKILL leaves the recovery file,
    // which findRecoveries() names, and whose notice's command puts the old contents back.
    enum class When { MakingResult, WritingOver };
    enum class Left { Old, New, Recovery };
    struct Case
    {
        const char *name;
        int signalNumber;
        When when;
        Left left;
        std::string said; // on stderr, with @ for the destination
    };
    const std::string finished =
        "atomic_file_test: %s came while \"@\" was being written over in place; the write was "
        "finished first\n";
    const Case cases[] = {
        { "SIGINT while the result is made", SIGINT, When::MakingResult, Left::Old, "" },
        { "SIGTERM while the result is made", SIGTERM, When::MakingResult, Left::Old, "" },
        { "SIGKILL while the result is made", SIGKILL, When::MakingResult, Left::Old, "" },
        { "SIGINT while it is written over", SIGINT, When::WritingOver, Left::New, "SIGINT" },
        { "SIGTERM while it is written over", SIGTERM, When::WritingOver, Left::New, "SIGTERM" },
        { "SIGHUP while it is written over", SIGHUP, When::WritingOver, Left::New, "SIGHUP" },
        { "SIGKILL while it is written over", SIGKILL, When::WritingOver, Left::Recovery, "" },
    };
    const Bytes old = pattern(16 << 20, 2);
    const Bytes contents = pattern(24 << 20, 13);
    for (const Case &c : cases) {
        // A test stalled long enough lets the child finish before the signal comes: such a run
        // shows nothing, and the case is run again.
        bool conclusive = false;
        for (int attempt = 0; attempt < 3 && !conclusive; ++attempt) {
            SCOPED_TRACE(c.name);
            ClosedFolder closed(old, 0666);
            // Made beforehand, so that it can be watched; it belongs to the child's user.
            const std::string recovery = closed.spare + "/cache/tonvare/recovery";
            fs::create_directories(recovery);
            for (const std::string &folder :
                { closed.spare + "/cache", closed.spare + "/cache/tonvare", recovery }) {
                ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
                if (::geteuid() == 0) {
                    ASSERT_EQ(::chown(folder.c_str(), nobodyId, nobodyId), 0);
                }
            }
            const int watch = ::inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, recovery.c_str(), IN_CLOSE_WRITE), 0);

            int ready[2];
            int errors[2];
            ASSERT_EQ(::pipe(ready), 0);
            ASSERT_EQ(::pipe(errors), 0);
            const pid_t child = ::fork();
            if (child == 0) {
                ::dup2(errors[1], STDERR_FILENO);
                if (!becomeNobody())
                    ::_exit(3);
                usePrivateFolders(closed.spare);
                auto opened = engine::AtomicFile::open(closed.destination);
                if (!opened || opened.value().method() != engine::WriteMethod::InPlace)
                    ::_exit(4);
                const std::size_t half = contents.size() / 2;
                if (!opened.value().write(contents.data(), half) || ::write(ready[1], "w", 1) != 1)
                    ::_exit(5);
                // Waits for the signal, which ends it.
                while (c.when == When::MakingResult)
                    ::pause();
                if (!opened.value().write(contents.data() + half, contents.size() - half))
                    ::_exit(7);
                static_cast<void>(opened.value().commit());
                ::_exit(0);
            }
            ASSERT_GT(child, 0);
            ::close(ready[1]);
            ::close(errors[1]);
            char mark = 0;
            ASSERT_TRUE(readable(ready[0], 30000)) << "the child did not start writing";
            if (::read(ready[0], &mark, 1) != 1) {
                int status = 0;
                ::waitpid(child, &status, 0);
                FAIL() << "the child ended before it wrote, with status " << status << ": "
                       << readAll(errors[0]);
            }
            if (c.when == When::WritingOver) {
                // The ".destination" file is closed once it is complete, just before the
                // destination is touched.
                bool writingOver = false;
                while (!writingOver && readable(watch, 30000)) {
                    alignas(inotify_event) char events[4096];
                    const ssize_t got = ::read(watch, events, sizeof events);
                    for (ssize_t at = 0; at < got;) {
                        const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                        writingOver = writingOver
                            || (event->len > 0
                                && std::string(event->name).ends_with(".kept.destination"));
                        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    }
                }
                ASSERT_TRUE(writingOver) << "the child never began to write over the destination";
            }
            ::kill(child, c.signalNumber);
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
            ::close(ready[0]);
            ::close(watch);
            const std::string said = readAll(errors[0]);
            ::close(errors[0]);
            if (c.when == When::WritingOver && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                std::cout << "[  AGAIN   ] " << c.name << ": the write ended before the signal\n";
                continue;
            }
            conclusive = true;

            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signalNumber) << status;
            std::string expectedSaid;
            if (!c.said.empty()) {
                expectedSaid = finished;
                expectedSaid.replace(expectedSaid.find("%s"), 2, c.said);
                expectedSaid = expand(expectedSaid, closed.destination);
            }
            EXPECT_EQ(said, expectedSaid);
            EXPECT_EQ(namesIn(closed.path), std::vector<std::string> { "out.wav" });
            // Only the cache is left in the temporary folder: the result had no name.
            EXPECT_EQ(namesIn(closed.spare), std::vector<std::string> { "cache" });
            if (c.left != Left::Recovery) {
                EXPECT_EQ(readBytes(closed.destination), c.left == Left::Old ? old : contents);
                EXPECT_EQ(namesIn(recovery), std::vector<std::string> {});
                continue;
            }

            // The next run finds the recovery file, private to its user, and says how to put it
            // back; the command it gives does.
            ::setenv("XDG_CACHE_HOME", (closed.spare + "/cache").c_str(), 1);
            const std::vector<engine::Recovery> found = engine::findRecoveries();
            ::unsetenv("XDG_CACHE_HOME");
            ASSERT_EQ(found.size(), 1u);
            const std::string destination = fs::canonical(closed.path).string() + "/"
                + fs::path(closed.destination).filename().string();
            EXPECT_EQ(found[0].destination, destination);
            EXPECT_EQ(fs::path(found[0].keptPath).parent_path().string(), recovery);
            struct stat status2 = {};
            ASSERT_EQ(::stat(found[0].keptPath.c_str(), &status2), 0);
            EXPECT_EQ(status2.st_mode & 07777, 0600u);
            EXPECT_EQ(readBytes(found[0].keptPath), old);
            const std::string notice = engine::recoveryNotice(found[0]);
            const std::string lead = "put them back with: ";
            const auto from = notice.find(lead);
            const auto to = notice.find(". If it is whole");
            ASSERT_NE(from, std::string::npos) << notice;
            ASSERT_NE(to, std::string::npos) << notice;
            const std::string command = notice.substr(from + lead.size(), to - from - lead.size());
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            EXPECT_EQ(readBytes(closed.destination), old);
            EXPECT_EQ(namesIn(recovery), std::vector<std::string> {});
        }
        EXPECT_TRUE(conclusive) << "every write ended before its signal came";
    }
}

TEST(AtomicFile, FindRecoveriesSkipsHeldCopiesAndDropsUnfinishedOnes)
{
    // Recovery files as a run leaves them: whole ones (named beside their ".destination"), one a
    // running write still holds (locked), and one cut short before its destination was named.
    TemporaryFolder cache;
    const std::string recovery = cache.path("tonvare/recovery");
    fs::create_directories(recovery);
    writeBytes(recovery + "/b.wav.BBBBBB.kept", Bytes { 2 });
    writeBytes(recovery + "/b.wav.BBBBBB.kept.destination",
        Bytes { '/', 'o', 'u', 't', '/', 'b', ' ', '\'', '.', 'w', 'a', 'v', '\n' });
    writeBytes(recovery + "/a.wav.AAAAAA.kept", Bytes { 1 });
    writeBytes(
        recovery + "/a.wav.AAAAAA.kept.destination", Bytes { '/', 'a', '.', 'w', 'a', 'v', '\n' });
    writeBytes(recovery + "/held.wav.HHHHHH.kept", Bytes { 3 });
    writeBytes(recovery + "/held.wav.HHHHHH.kept.destination", Bytes { '/', 'h', '\n' });
    writeBytes(recovery + "/cut.wav.CCCCCC.kept", Bytes { 4 });
    writeBytes(recovery + "/cut.wav.CCCCCC.kept.destination", Bytes { '/', 'c', 'u' });
    writeBytes(recovery + "/none.wav.NNNNNN.kept", Bytes { 5 });
    const int held = ::open((recovery + "/held.wav.HHHHHH.kept").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    const std::vector<engine::Recovery> found = engine::findRecoveries();
    ::unsetenv("XDG_CACHE_HOME");
    ::close(held);

    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].keptPath, recovery + "/a.wav.AAAAAA.kept");
    EXPECT_EQ(found[0].destination, "/a.wav");
    EXPECT_EQ(found[1].keptPath, recovery + "/b.wav.BBBBBB.kept");
    EXPECT_EQ(found[1].destination, "/out/b '.wav");
    const std::string kept = recovery + "/b.wav.BBBBBB.kept";
    EXPECT_EQ(engine::recoveryNotice(found[1]),
        "\"" + kept
            + "\" holds the old contents of \"/out/b '.wav\", kept while it was written "
              "over in place by a run that did not finish. If \"/out/b '.wav\" is damaged, put "
              "them "
              "back with: cp -- '"
            + kept + "' '/out/b '\\''.wav' && rm -- '" + kept + "' '" + kept
            + ".destination'. If it is whole, delete the copy with: rm -- '" + kept + "' '" + kept
            + ".destination'");
    EXPECT_EQ(namesIn(recovery),
        (std::vector<std::string> { "a.wav.AAAAAA.kept", "a.wav.AAAAAA.kept.destination",
            "b.wav.BBBBBB.kept", "b.wav.BBBBBB.kept.destination", "held.wav.HHHHHH.kept",
            "held.wav.HHHHHH.kept.destination" }));
}

// The text getfacl gives for `path`: its ACL entries, numeric, without the header.
std::string aclText(const std::string &path)
{
    const std::string command = "getfacl --omit-header --absolute-names --numeric '" + path + "'";
    FILE *output = ::popen(command.c_str(), "r");
    if (output == nullptr)
        return "no getfacl";
    std::string text;
    char buffer[256];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, output))
        text.append(buffer, got);
    return ::pclose(output) == 0 ? text : "getfacl failed: " + text;
}

TEST(AtomicFile, ReplacedFileKeepsItsAclAndExtendedAttributes)
{
    // The ACL is set with setfacl and read back with getfacl, before and after the file is
    // replaced; nobody (as a child) must still be refused where the ACL refused it.
    struct Case
    {
        const char *name;
        mode_t mode;
        std::string acl; // for setfacl -m, or none
        bool nobodyMayRead;
    };
    const Case cases[] = {
        { "ACL that denies a user and narrows the group", 0664, "u:65534:---,g::r--,m::rw-",
            false },
        { "ACL that lets a user read a private file", 0600, "u:65534:r--,g::---,m::r--", true },
        { "permission bits only", 0640, "", false },
    };
    const Bytes old = pattern(300, 1);
    const Bytes contents = pattern(700, 2);
    for (const Case &c : cases) {
        for (const bool unnamed : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
            TemporaryFolder folder;
            const std::string destination = folder.path("out.wav");
            writeBytes(destination, old);
            ASSERT_EQ(::chmod(destination.c_str(), c.mode), 0);
            if (!c.acl.empty()) {
                ASSERT_EQ(
                    std::system(("setfacl -m " + c.acl + " '" + destination + "'").c_str()), 0);
            }
            const std::string comment = "take 3";
            ASSERT_EQ(
                ::setxattr(destination.c_str(), "user.comment", comment.data(), comment.size(), 0),
                0);
            struct stat before = {};
            ASSERT_EQ(::stat(destination.c_str(), &before), 0);
            const std::string aclBefore = aclText(destination);

            const auto written = writeWhole(destination, contents, unnamed);

            ASSERT_TRUE(written) << written.error().message;
            struct stat after = {};
            ASSERT_EQ(::stat(destination.c_str(), &after), 0);
            EXPECT_NE(after.st_ino, before.st_ino) << "the file was not replaced";
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(aclText(destination), aclBefore);
            char value[64] = {};
            EXPECT_EQ(::getxattr(destination.c_str(), "user.comment", value, sizeof value),
                static_cast<ssize_t>(comment.size()));
            EXPECT_EQ(std::string(value), comment);
            EXPECT_EQ(readBytes(destination), contents);
            if (::geteuid() == 0) {
                const std::string read = inChildAsNobody([&] {
                    const int fd = ::open(destination.c_str(), O_RDONLY | O_CLOEXEC);
                    const std::string answer = fd >= 0 ? "read" : std::strerror(errno);
                    if (fd >= 0)
                        ::close(fd);
                    return answer;
                });
                EXPECT_EQ(read, c.nobodyMayRead ? "read" : "Permission denied");
            }
        }
    }
}

// A user made for the life of the object with useradd, and removed with userdel; none (and a
// reason) when the process may not.
class TestUser
{
public:
    TestUser()
    {
        m_name = "tonvaret" + std::to_string(::getpid() % 100000);
        const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin "
            + m_name + " 2>/dev/null";
        if (::geteuid() != 0 || std::system(add.c_str()) != 0)
            return;
        if (const passwd *entry = ::getpwnam(m_name.c_str())) {
            m_id = entry->pw_uid;
            m_group = entry->pw_gid;
        }
    }
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;
    ~TestUser()
    {
        if (m_id != 0)
            static_cast<void>(std::system(("userdel " + m_name + " 2>/dev/null").c_str()));
    }
    bool exists() const { return m_id != 0; }
    const std::string &name() const { return m_name; }
    uid_t id() const { return m_id; }
    gid_t group() const { return m_group; }

private:
    std::string m_name;
    uid_t m_id = 0;
    gid_t m_group = 0;
};

TEST(AtomicFile, FolderLinkInASharedStickyFolderIsFollowedOnlyWhenItsOwnerIsTrusted)
{
    // Two real users: root, which writes "<shared>/out/notes.wav", and a second user made for
    // the test, which plants "out" in the shared folder as a link to a folder of root's. Another
    // user's link is refused as a folder on the way just as it is as the last component, whatever
    // fs.protected_symlinks says; links of root's own, or in folders that are not both sticky and
    // writable to all, are followed.
    const TestUser other;
    if (!other.exists()) {
        GTEST_SKIP() << "a second user can be made (useradd) only when the test runs as root";
    }
    struct Case
    {
        const char *name;
        mode_t folderMode;
        bool plantedByOther;
        std::string destination; // under the shared folder
        std::string expected; // "followed", or the message with @ for the destination, % for
                              // the shared folder
    };
    const std::string refusedText = "cannot write \"@\": it leads through \"%/out\", a symbolic "
                                    "link that another user (OTHER) made in a folder anyone may "
                                    "write to; such a link is not followed";
    const Case cases[] = {
        { "other user's folder link, sticky shared folder", 01777, true, "out/notes.wav",
            refusedText },
        { "other user's folder link reached through ..", 01777, true, "out/../out/notes.wav",
            refusedText },
        { "other user's folder link, deeper", 01777, true, "out/deeper/../notes.wav", refusedText },
        { "own folder link, sticky shared folder", 01777, false, "out/notes.wav", "followed" },
        { "other user's folder link, shared folder without the sticky bit", 0777, true,
            "out/notes.wav", "followed" },
    };
    const Bytes old = pattern(400, 2);
    const Bytes contents = pattern(900, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string victim = folder.path("victim");
        fs::create_directory(victim);
        fs::create_directory(victim + "/deeper");
        const std::string notes = victim + "/notes.wav";
        writeBytes(notes, old);
        const std::string shared = folder.path("shared");
        fs::create_directory(shared);
        ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
        const std::string link = shared + "/out";
        if (c.plantedByOther) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::_exit(::setgid(other.group()) == 0 && ::setuid(other.id()) == 0
                            && ::symlink(victim.c_str(), link.c_str()) == 0
                        ? 0
                        : 1);
            }
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            fs::create_symlink(victim, link);
        }
        struct stat linkStatus = {};
        ASSERT_EQ(::lstat(link.c_str(), &linkStatus), 0);
        ASSERT_EQ(linkStatus.st_uid, c.plantedByOther ? other.id() : ::geteuid());
        const std::string destination = shared + "/" + c.destination;

        const auto written = writeWhole(destination, contents);

        std::string expected = expand(c.expected, destination, shared);
        if (const auto at = expected.find("OTHER"); at != std::string::npos)
            expected.replace(at, 5, other.name());
        EXPECT_EQ(written ? std::string("followed") : written.error().message, expected);
        EXPECT_EQ(readBytes(notes), c.expected == "followed" ? contents : old);
        EXPECT_EQ(namesIn(victim), (std::vector<std::string> { "deeper", "notes.wav" }));
        EXPECT_EQ(namesIn(shared), std::vector<std::string> { "out" });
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

// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the window's save (convert::moveWorkFile) through the safe writer on real disks: a save
// over a file in place, on a small disk that another process keeps full while the save runs.

#include "convert/file_conversion.h"
#include "tests/common/wav_builder.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace wavBuilder;

namespace {

// The user a forked child becomes, so that a folder of root's takes no new file from it.
constexpr uid_t nobodyId = 65534;

// A fresh folder for one case, with a tmpfs of 1 MiB mounted on "disk" in it when the process
// may mount; removed with what it holds.
class Playground
{
public:
    Playground()
    {
        std::string pattern = (fs::temp_directory_path() / "tonvare-save-test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        m_path = pattern;
        ::chmod(m_path.c_str(), 0755);
        fs::create_directory(disk());
        m_mounted = ::mount("tonvare-test", disk().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                        "size=1m,mode=0777")
            == 0;
    }
    Playground(const Playground &) = delete;
    Playground &operator=(const Playground &) = delete;
    ~Playground()
    {
        if (m_mounted)
            ::umount2(disk().c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    bool isMounted() const { return m_mounted; }
    std::string disk() const { return m_path + "/disk"; }
    std::string path(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    bool m_mounted = false;
};

// Free bytes on the file system of `path` for an ordinary user.
std::uint64_t freeBytes(const std::string &path)
{
    struct statvfs space = {};
    return ::statvfs(path.c_str(), &space) == 0
        ? static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize
        : 0;
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

} // namespace

TEST(MoveWorkFile, SaveInPlaceOnADiskKeptFullKeepsTheOldFileOrWritesTheWholeNewOne)
{
    // The window saves, as nobody, over a writable file in a folder of root's on a disk of 1 MiB
    // that another process keeps full. A result that fits in the old file's room is written; a
    // larger one is refused with the old file as it was, in words that say so, by the WAV copy
    // and by the FLAC encoding alike. The work file stays when the save is refused.
    struct Case
    {
        const char *name;
        const char *destination;
        std::size_t oldSize;
        std::size_t samples; // in the work file, an 8-bit mono WAV
        // "saved", or the message with @ for the destination and % for the work file.
        std::string expected;
    };
    const std::string noRoom = ": its folder takes no new files, and there is no room on its "
                               "disk to write it over in place (No space left on device), so it "
                               "was left as it was";
    const Case cases[] = {
        { "WAV no larger than the old file", "out.wav", 300 * 1024, 200 * 1024, "saved" },
        { "WAV larger than the old file", "out.wav", 100 * 1024, 300 * 1024,
            "cannot write \"@\"" + noRoom },
        { "FLAC larger than the old file", "out.flac", 28672, 300 * 1024,
            "cannot write \"@\" from \"%\"" + noRoom },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small disk and saving as another user need root";
        const Playground ground;
        if (!ground.isMounted())
            GTEST_SKIP() << "this process may not mount a tmpfs";
        const std::string closed = ground.disk() + "/closed";
        ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
        const std::string destination = closed + "/" + c.destination;
        const Bytes old(c.oldSize, 0x3c);
        writeFile(destination, old);
        ASSERT_EQ(::chmod(destination.c_str(), 0666), 0);
        const std::string spare = ground.path("spare");
        ASSERT_EQ(::mkdir(spare.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(spare.c_str(), 0777), 0);
        const std::string workFile = spare + "/vorpel.wav";
        const Bytes work = canonicalWav(noise(c.samples, 7));
        writeFile(workFile, work);
        ASSERT_EQ(::chown(workFile.c_str(), nobodyId, nobodyId), 0);

        // Another process takes every block that comes free, until it is stopped.
        const pid_t filler = ::fork();
        if (filler == 0) {
            const int fd =
                ::open((ground.disk() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const Bytes block(4096, 0x5a);
            for (;;) {
                if (fd < 0 || (::write(fd, block.data(), block.size()) < 0 && errno != ENOSPC))
                    ::_exit(5);
                ::sched_yield();
            }
        }
        ASSERT_GT(filler, 0);
        bool full = false;
        for (int look = 0; look < 1000000 && !full; ++look) {
            full = freeBytes(ground.disk()) == 0;
            if (!full)
                ::sched_yield();
        }
        ASSERT_TRUE(full) << "the disk was not filled";

        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t saver = ::fork();
        if (saver == 0) {
            ::close(report[0]);
            if (::setgid(nobodyId) != 0 || ::setuid(nobodyId) != 0)
                ::_exit(3);
            ::setenv("TMPDIR", spare.c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (spare + "/cache").c_str(), 1);
            const auto saved = convert::moveWorkFile(workFile, destination);
            const std::string outcome = !saved                  ? saved.error().message
                : saved.value() == engine::WriteMethod::InPlace ? "saved"
                                                                : "replaced";
            const ssize_t ignored = ::write(report[1], outcome.data(), outcome.size());
            static_cast<void>(ignored);
            ::_exit(0);
        }
        ASSERT_GT(saver, 0);
        ::close(report[1]);
        const std::string outcome = readAll(report[0]);
        ::close(report[0]);
        int status = 0;
        while (::waitpid(saver, &status, 0) < 0 && errno == EINTR) { }
        ::kill(filler, SIGKILL);
        while (::waitpid(filler, &status, 0) < 0 && errno == EINTR) { }

        std::string expected = c.expected;
        for (const auto &[mark, by] : { std::pair { "@", destination }, { "%", workFile } }) {
            if (const auto at = expected.find(mark); at != std::string::npos)
                expected.replace(at, 1, by);
        }
        EXPECT_EQ(outcome, expected);
        EXPECT_EQ(readFile(destination), c.expected == "saved" ? work : old);
        EXPECT_EQ(fs::exists(workFile), c.expected != "saved");
        EXPECT_EQ(fs::exists(spare + "/cache/tonvare/recovery")
                ? fs::is_empty(spare + "/cache/tonvare/recovery")
                : true,
            true);
    }
}

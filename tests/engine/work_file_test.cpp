// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/work_file.h"
#include "file_fixture.h"
#include "tests/common/cancelling_progress.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;
using namespace fileFixture;

namespace {

// A 44-byte header as the reader keeps it in hbuf, and a few converted samples with the trailing 0.
const Bytes hbuf = {
    'R', 'I', 'F', 'F', 41, 0, 0, 0, 'W', 'A', 'V', 'E', //
    'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, //
    0x22, 0x56, 0, 0, 0x22, 0x56, 0, 0, 1, 0, 8, 0, //
    'd', 'a', 't', 'a', 5, 0, 0, 0, //
};
const Bytes obuf = { 0x80, 0x90, 0xa0, 0x70, 0x60, 0 };

// The exact file a write should produce: hbuf followed by obuf unchanged, the trailing byte
// included.
Bytes image()
{
    Bytes all = hbuf;
    all.insert(all.end(), obuf.begin(), obuf.end());
    return all;
}

// Makes writes past `byteCount` bytes of any one file fail with "File too large" while it lives.
// A limit root is held to as well, unlike permission bits, which root passes.
class FileSizeLimit
{
public:
    // SIGXFSZ is ignored first, because its default action ends the process; ignored, a write past
    // the limit fails with EFBIG instead. Only the soft limit changes, and the cases pass
    // RLIM_INFINITY where they want no limit.
    explicit FileSizeLimit(rlim_t byteCount)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = byteCount;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The old limit is restored before the old handler, so no write made while the signal is still
    // ignored can meet the lowered limit.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old {};
    void (*m_oldHandler)(int) = nullptr;
};

} // namespace

TEST(WorkFile, SuggestedNameIsAPlainSoundFileName)
{
    struct Case
    {
        const char *name;
        std::string pitchMark;
        std::string text;
        std::string expected;
    };
    // The table shows the rules: pitch mark, underscore, then the text with each slash turned into
    // an underscore. An extension is kept only if it is a sound file's, in any letter case;
    // otherwise ".wav" is appended, even after a trailing dot, and a dot counts only in the last
    // path part.
    const Case cases[] = {
        { "positive", "50", "voice.wav", "50_voice.wav" },
        { "negative has a minus", "-30", "voice.wav", "-30_voice.wav" },
        { "semitones", "3st", "voice.wav", "3st_voice.wav" },
        { "factor", "x1.5", "voice.wav", "x1.5_voice.wav" },
        { "no extension gets .wav", "50", "take 2", "50_take 2.wav" },
        { "edited text without extension", "10", "mix", "10_mix.wav" },
        { "extension in capitals is kept", "50", "VOICE.WAV", "50_VOICE.WAV" },
        { "other sound file extensions are kept", "50", "a.aiff", "50_a.aiff" },
        { "flac", "50", "a.Flac", "50_a.Flac" },
        { "ogg", "50", "a.ogg", "50_a.ogg" },
        { "an extension that is no sound file's", "50", "notes.txt", "50_notes.txt.wav" },
        { "a dot ending the name", "50", "voice.", "50_voice..wav" },
        { "a dot inside a folder name only", "50", "v1.2/take", "50_v1.2_take.wav" },
        { "slashes become underscores", "-30", "a/b/c.wav", "-30_a_b_c.wav" },
        { "a leading slash", "0", "/voice.wav", "0__voice.wav" },
        { "empty text", "5", "", "5_.wav" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine::suggestedName(c.pitchMark, c.text), c.expected);
    }
}

TEST(WorkFile, SuggestedNameForAPitchValueIsItsDecimalText)
{
    struct Case
    {
        int v;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        { 50, "voice.wav", "50_voice.wav" },
        { -30, "voice.wav", "-30_voice.wav" },
        { 0, "voice.wav", "0_voice.wav" },
        { -150, "a b.wav", "-150_a b.wav" },
        { 150, "x", "150_x.wav" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(engine::suggestedName(c.v, c.text), c.expected);
        // The integer overload must agree with the string overload given the integer's decimal
        // text.
        EXPECT_EQ(
            engine::suggestedName(c.v, c.text), engine::suggestedName(std::to_string(c.v), c.text));
    }
}

TEST(WorkFile, SavedFolderIsTheFolderHoldingTheFile)
{
    struct Case
    {
        const char *name;
        std::string destination;
        std::string expected;
    };
    const Case cases[] = {
        { "folder", "/out/a.wav", "/out" },
        { "nested folder", "/home/u/My Sounds/50_voice.wav", "/home/u/My Sounds" },
        { "root shows the root", "/a.wav", "/" },
        { "bare name has no folder", "a.wav", "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The folder keeps no trailing slash except for root, which is "/", and a bare name gives
        // the empty string.
        EXPECT_EQ(engine::savedFolder(c.destination), c.expected);
    }
}

TEST(WorkFile, WriteGivesHeaderThenSamplesAndLeavesNothingElse)
{
    TemporaryFolder folder;
    const std::string path = folder.path("vorpel.wav");

    ASSERT_TRUE(engine::writeWorkFile(path, hbuf, obuf));
    EXPECT_EQ(readBytes(path), image());
    // The folder holds only the work file afterwards, so nothing used during the write is left
    // behind.
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string> { "vorpel.wav" });

    // A second write goes over an existing file of the same content and must leave it unchanged.
    ASSERT_TRUE(engine::writeWorkFile(path, hbuf, obuf));
    EXPECT_EQ(readBytes(path), image()) << "a second write with the same image is identical";
}

TEST(WorkFile, WriteReplacesALongerOldFileWhole)
{
    TemporaryFolder folder;
    const std::string path = folder.path("vorpel.wav");
    // An old file longer than the image checks that the write truncates, with no stale bytes left
    // past the new end.
    writeBytes(path, Bytes(1000, 0x55));

    ASSERT_TRUE(engine::writeWorkFile(path, hbuf, obuf));
    EXPECT_EQ(readBytes(path), image());
}

TEST(WorkFile, FailedWriteLeavesNoFileAndSaysWhy)
{
    struct Case
    {
        const char *name;
        // Prepares the folder and gives the work file's path.
        std::function<std::string(const TemporaryFolder &)> setUp;
        rlim_t fileSizeLimit;
        std::string reason;
    };
    const Case cases[] = {
        { "work folder missing",
            [](const TemporaryFolder &f) { return f.path("gone") + "/vorpel.wav"; }, RLIM_INFINITY,
            "No such file or directory" },
        { "work folder is a file",
            [](const TemporaryFolder &f) {
                // A regular file where the folder should be makes the path fail with ENOTDIR.
                writeBytes(f.path("Wav_tmp"), { 1 });
                return f.path("Wav_tmp") + "/vorpel.wav";
            },
            RLIM_INFINITY, "Not a directory" },
        // The disk filling up in the middle of the samples, with an older work file present.
        { "write fails part way",
            [](const TemporaryFolder &f) {
                // A 3-byte older work file is present; after the failure it must be gone as well
                // as the new one.
                writeBytes(f.path("vorpel.wav"), { 1, 2, 3 });
                return f.path("vorpel.wav");
            },
            static_cast<rlim_t>(hbuf.size() + 2), "File too large" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string path = c.setUp(folder);
        const auto before = namesIn(folder.path());

        // The limit lives in the inner block, so it is lifted before the checks and before the
        // next case writes its own files.
        engine::Result<void> written;
        {
            FileSizeLimit limit(c.fileSizeLimit);
            written = engine::writeWorkFile(path, hbuf, obuf);
        }

        ASSERT_FALSE(written);
        // The message is "cannot write", the quoted path, then the system's text for the error.
        EXPECT_EQ(written.error().message, "cannot write \"" + path + "\": " + c.reason);
        EXPECT_FALSE(fs::exists(path)) << "no partial or stale work file a save could copy";
        // Removing "vorpel.wav" from the earlier listing expects the older work file gone; for the
        // first two cases it was never there, so the erase changes nothing.
        auto after = before;
        std::erase(after, "vorpel.wav");
        EXPECT_EQ(namesIn(folder.path()), after) << "no temporary file left";
    }
}

// A cancelled write leaves the work file from before as it was, and no trace of the new one; a
// write that is let be reports its bytes and replaces it.
TEST(WorkFile, CancelledWriteKeepsTheOldFile)
{
    // Two pieces of 8 MiB and a bit.
    const Bytes samples(std::size_t { 17 } << 20, 0x81);
    // The final progress report must be (total, total), with total being every sample byte.
    const auto total = static_cast<std::int64_t>(samples.size());
    struct Case
    {
        const char *name;
        bool cancelledBefore;
        int cancelAt;
        bool written;
        std::size_t reports;
    };
    // 17 MiB goes out in three pieces: 8 MiB, 8 MiB, then 1 MiB. Even when cancelled after the
    // last piece the write counts as cancelled, and the old file must stay.
    const Case cases[] = {
        { "cancelled before it starts", true, 0, false, 0 },
        { "cancelled after the first piece", false, 1, false, 1 },
        { "cancelled after the last piece", false, 3, false, 3 },
        { "let be", false, 0, true, 3 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string path = folder.path("vorpel.wav");
        const Bytes old = image();
        writeBytes(path, old);
        CancellingProgress progress(c.cancelAt);
        // Cancelled before the call, the write must make no report and touch nothing.
        if (c.cancelledBefore)
            progress.cancel();

        const engine::Result<void> written = engine::writeWorkFile(path, hbuf, samples, &progress);

        EXPECT_EQ(written.isOk(), c.written);
        EXPECT_EQ(progress.reports.size(), c.reports);
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string> { "vorpel.wav" })
            << "no temporary file left";
        if (!c.written) {
            EXPECT_EQ(written.error().kind, engine::ErrorKind::Cancelled);
            // On cancellation the earlier work file keeps its old bytes exactly.
            EXPECT_EQ(readBytes(path), old);
            continue;
        }
        Bytes expected = hbuf;
        expected.insert(expected.end(), samples.begin(), samples.end());
        EXPECT_EQ(readBytes(path), expected);
        EXPECT_EQ(progress.reports.back(), std::make_pair(total, total));
    }
}

TEST(WorkFile, SaveCopiesThenDeletesTheWorkFile)
{
    struct Case
    {
        const char *name;
        Bytes existing; // Empty: no file at the destination beforehand.
    };
    const Case cases[] = {
        { "new file", {} },
        { "replaces a longer file", Bytes(5000, 0x11) },
        { "replaces a shorter file", Bytes(3, 0x22) },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder work;
        TemporaryFolder out;
        const std::string workFile = work.path("vorpel.wav");
        const std::string destination = out.path("50_voice.wav");
        writeBytes(workFile, image());
        // An empty `existing` means the destination does not exist beforehand.
        if (!c.existing.empty())
            writeBytes(destination, c.existing);

        const auto saved = engine::saveWorkFile(workFile, destination);

        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(readBytes(destination), image());
        // After a successful copy the work file is deleted, and the destination folder holds only
        // the saved file.
        EXPECT_FALSE(fs::exists(workFile));
        EXPECT_EQ(namesIn(out.path()), std::vector<std::string> { "50_voice.wav" });
    }
}

TEST(WorkFile, SaveOntoTheWorkFileItselfKeepsIt)
{
    TemporaryFolder work;
    const std::string workFile = work.path("vorpel.wav");
    writeBytes(workFile, image());

    // The same file is named three ways: plain, through "./", and with a doubled slash. Each save
    // must see that it is the work file itself and keep it, not delete it after copying.
    for (const std::string &destination :
        { workFile, work.path() + "/./vorpel.wav", work.path() + "//vorpel.wav" }) {
        SCOPED_TRACE(destination);
        ASSERT_TRUE(engine::saveWorkFile(workFile, destination));
        EXPECT_EQ(readBytes(workFile), image());
        EXPECT_EQ(namesIn(work.path()), std::vector<std::string> { "vorpel.wav" });
    }
}

// Tests run as root in CI, where permission bits stop no write: every failure here is one that
// root meets too (a missing folder, a path through a regular file, a folder in place of the file,
// a file size limit, /proc, a missing work file).
TEST(WorkFile, FailedSaveLosesNothingAndSaysWhy)
{
    const Bytes oldDestination(700, 0x33);
    struct Case
    {
        const char *name;
        std::function<std::string(const TemporaryFolder &)> destination;
        bool workFilePresent;
        rlim_t fileSizeLimit;
        // Whole message, with @W standing for the work file's path and @D for the destination's.
        std::string message;
    };
    const Case cases[] = {
        { "destination folder missing", [](const TemporaryFolder &f) { return f.path("no/a.wav"); },
            true, RLIM_INFINITY, "cannot write \"@D\": No such file or directory" },
        { "destination under a regular file",
            [](const TemporaryFolder &f) {
                writeBytes(f.path("plain"), { 1 });
                return f.path("plain/a.wav");
            },
            true, RLIM_INFINITY, "cannot write \"@D\": Not a directory" },
        { "destination is a folder",
            [](const TemporaryFolder &f) {
                // A folder in the destination's place makes the save fail with EISDIR.
                fs::create_directory(f.path("a.wav"));
                return f.path("a.wav");
            },
            true, RLIM_INFINITY, "cannot write \"@D\": Is a directory" },
        { "kernel file system", [](const TemporaryFolder &) { return std::string("/proc/a.wav"); },
            true, RLIM_INFINITY, "cannot write \"@D\": No such file or directory" },
        { "disk full part way over an existing file",
            [&](const TemporaryFolder &f) {
                writeBytes(f.path("a.wav"), oldDestination);
                return f.path("a.wav");
            },
            true, static_cast<rlim_t>(hbuf.size()), "cannot write \"@D\": File too large" },
        { "work file missing",
            [&](const TemporaryFolder &f) {
                writeBytes(f.path("a.wav"), oldDestination);
                return f.path("a.wav");
            },
            false, RLIM_INFINITY, "cannot read \"@W\": No such file or directory" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder work;
        TemporaryFolder out;
        const std::string workFile = work.path("vorpel.wav");
        if (c.workFilePresent)
            writeBytes(workFile, image());
        const std::string destination = c.destination(out);
        // Recorded before the save, so the check that the old destination is kept applies only to
        // cases where a regular file was already there.
        const bool destinationWasFile = fs::is_regular_file(destination);
        const auto outBefore = namesIn(out.path());

        // The lambda runs at once, so the size limit ends before any of the checks below.
        const auto saved = [&] {
            FileSizeLimit limit(c.fileSizeLimit);
            return engine::saveWorkFile(workFile, destination);
        }();

        ASSERT_FALSE(saved);
        std::string expected = c.message;
        // Each message holds exactly one placeholder; its two characters are replaced by the work
        // file's path or the destination's, chosen by the letter after '@'.
        expected.replace(expected.find('@'), 2,
            expected[expected.find('@') + 1] == 'W' ? workFile : destination);
        EXPECT_EQ(saved.error().message, expected);
        if (c.workFilePresent) {
            EXPECT_EQ(readBytes(workFile), image()) << "the work file is kept";
        }
        if (destinationWasFile) {
            EXPECT_EQ(readBytes(destination), oldDestination) << "the old file is kept whole";
        }
        // The destination folder must list the same names as before the save, so a failed save
        // leaves no temporary file there.
        EXPECT_EQ(namesIn(out.path()), outBefore) << "no temporary file left";
    }
}

// End-to-end tests of tonvare-convert: the real executable, run in a child process on real files.

#include "converter_fixtures.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace converterTest;
using namespace wavBuilder;
namespace fs = std::filesystem;

struct RunResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct RunOptions
{
    fs::path workingFolder;
    // When set, the largest file the converter may write, in bytes (RLIMIT_FSIZE).
    std::optional<rlim_t> fileSizeLimit;
    // Runs with stderr on a pseudo-terminal instead of a file.
    bool stderrOnTerminal = false;
    // When set, the converter is ended by SIGALRM after this many seconds: a run that blocks
    // fails the test instead of hanging it.
    unsigned alarmSeconds = 0;
    // Runs as nobody (uid and gid 65534) when the test runs as root, so that permission bits apply.
    bool asNobody = false;
};

std::string converterPath()
{
    const char *path = std::getenv("TONVARE_CONVERT");
    return path ? path : "";
}

std::string readText(const fs::path &path)
{
    const Bytes bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // EIO marks the end of a pseudo-terminal's output once the child has closed it.
            return text;
        }
    }
}

[[noreturn]] void execConverter(
    const std::vector<std::string> &arguments, const RunOptions &options, int outFd, int errFd)
{
    if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) {
        _exit(126);
    }
    if (options.fileSizeLimit) {
        const rlimit limit { *options.fileSizeLimit, *options.fileSizeLimit };
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.alarmSeconds > 0) {
        alarm(options.alarmSeconds);
    }
    if (options.asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(125);
    }
    dup2(outFd, STDOUT_FILENO);
    if (errFd >= 0) {
        dup2(errFd, STDERR_FILENO);
    }
    const std::string program = converterPath();
    std::vector<char *> argv { const_cast<char *>(program.c_str()) };
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

RunResult run(const std::vector<std::string> &arguments, const fs::path &workingFolder = {},
    std::optional<rlim_t> fileSizeLimit = {}, bool stderrOnTerminal = false,
    unsigned alarmSeconds = 0, bool asNobody = false)
{
    const RunOptions options { workingFolder, fileSizeLimit, stderrOnTerminal, alarmSeconds,
        asNobody };
    RunResult result;
    TempDir capture;
    const fs::path outPath = capture.path() / "stdout";
    const fs::path errPath = capture.path() / "stderr";
    const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outFd < 0 || errFd < 0) {
        ADD_FAILURE() << "cannot create capture files";
        return result;
    }

    pid_t child = -1;
    int terminal = -1;
    if (options.stderrOnTerminal) {
        child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            execConverter(arguments, options, outFd, -1);
        }
    } else {
        child = fork();
        if (child == 0) {
            execConverter(arguments, options, outFd, errFd);
        }
    }
    close(outFd);
    close(errFd);
    if (child < 0) {
        ADD_FAILURE() << "cannot start the converter";
        return result;
    }
    std::string terminalText;
    if (terminal >= 0) {
        terminalText = readAll(terminal);
        close(terminal);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readText(outPath);
    result.err = options.stderrOnTerminal ? terminalText : readText(errPath);
    return result;
}

std::size_t lineCount(const std::string &text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class TonvareConvert : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(converterPath().empty()) << "TONVARE_CONVERT must name the executable";
        ASSERT_TRUE(fs::exists(converterPath())) << converterPath();
        ASSERT_FALSE(m_folder.path().empty());
    }

    const fs::path &folder() const { return m_folder.path(); }

    // Writes an 8-bit mono master with the canonical header and `count` samples.
    fs::path writeMaster(const std::string &name, std::uint32_t count, std::uint32_t seed = 1)
    {
        const fs::path path = folder() / name;
        writeFile(path, concatenated(canonicalHeader(count), noise(count, seed)));
        return path;
    }

private:
    TempDir m_folder;
};

TEST_F(TonvareConvert, UsageErrorsExitWithTwoAndWriteNothing)
{
    writeMaster("voice.wav", 100);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        { "no arguments", {} },
        { "no pitch", { "voice.wav" } },
        { "no input", { "--pitch", "50" } },
        { "pitch without value", { "voice.wav", "--pitch" } },
        { "pitch above range", { "--pitch", "151", "voice.wav" } },
        { "pitch below range", { "--pitch", "-151", "voice.wav" } },
        { "pitch far out of range", { "--pitch", "99999999999999999999", "voice.wav" } },
        { "pitch with a fraction", { "--pitch", "5.0", "voice.wav" } },
        { "pitch in exponent form", { "--pitch", "1e2", "voice.wav" } },
        { "pitch in hexadecimal", { "--pitch", "0x10", "voice.wav" } },
        { "pitch with a space", { "--pitch", " 50", "voice.wav" } },
        { "pitch with trailing text", { "--pitch", "50x", "voice.wav" } },
        { "pitch a bare sign", { "--pitch", "-", "voice.wav" } },
        { "pitch empty", { "--pitch=", "voice.wav" } },
        { "pitch given twice", { "--pitch", "5", "-p", "5", "voice.wav" } },
        { "unknown option", { "--pitch", "50", "--speed", "voice.wav" } },
        { "-o with two inputs", { "--pitch", "50", "voice.wav", "voice.wav", "-o", "out.wav" } },
        { "-o with -d", { "--pitch", "50", "voice.wav", "-o", "out.wav", "-d", "." } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("usage: tonvare-convert --pitch V"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(fileNames(folder()), std::vector<std::string> { "voice.wav" });
    }
}

TEST_F(TonvareConvert, HelpDocumentsEveryOptionAndTheExitStatus)
{
    const RunResult result = run({ "--help" });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    for (const char *text : { "--pitch V", "-150 to 150", "-o, --output", "-d, --directory",
             "-f, --force", "-q, --quiet", "-h, --help", "50_voice.wav", "Exit status: 0",
             "1 when any file failed", "2 for a usage" }) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
}

TEST_F(TonvareConvert, NamesResultsAfterPitchAndInputName)
{
    fs::create_directory(folder() / "in");
    fs::create_directory(folder() / "out");
    writeMaster("in/voice.wav", 300);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        fs::path expected;
    };
    const Case cases[] = {
        { "beside the input", { "--pitch", "50", "in/voice.wav" }, "in/50_voice.wav" },
        { "negative pitch", { "--pitch", "-30", "in/voice.wav" }, "in/-30_voice.wav" },
        { "plus sign and leading zero dropped", { "--pitch=+050", "in/voice.wav" },
            "in/50_voice.wav" },
        { "highest pitch", { "-p", "150", "in/voice.wav" }, "in/150_voice.wav" },
        { "lowest pitch", { "-p", "-150", "in/voice.wav" }, "in/-150_voice.wav" },
        { "zero", { "-p", "-0", "in/voice.wav" }, "in/0_voice.wav" },
        { "into a folder", { "--pitch", "50", "-d", "out", "in/voice.wav" }, "out/50_voice.wav" },
        { "options after the input", { "in/voice.wav", "--directory=out", "--pitch", "-30" },
            "out/-30_voice.wav" },
        { "explicit output", { "--pitch", "-30", "in/voice.wav", "-o", "out/any name.wav" },
            "out/any name.wav" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(fs::exists(folder() / c.expected));
        EXPECT_EQ(fileNames(folder() / "in").size() + fileNames(folder() / "out").size(), 2u);
        fs::remove(folder() / c.expected);
    }
}

TEST_F(TonvareConvert, OutputEqualsTheFconvImage)
{
    // 1.2 million samples span several of the converter's blocks at every v.
    const fs::path large = writeMaster("large.wav", 1200000, 7);
    const fs::path fact = folder() / "fact.wav";
    writeFile(fact, concatenated(factHeader(30001), noise(30001, 3)));
    for (const fs::path &master : { large, fact }) {
        for (const int v : { -150, -100, -1, 0, 1, 50, 100, 150 }) {
            SCOPED_TRACE(master.filename().string() + " at v = " + std::to_string(v));
            const fs::path output = folder() / "out.wav";
            const RunResult result =
                run({ "--pitch", std::to_string(v), master.string(), "-o", output.string() });
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(readFile(output) == fconvImage(master, v));
        }
    }
}

TEST_F(TonvareConvert, RefusedFileIsReportedAndOthersStillConvert)
{
    writeMaster("first.wav", 500, 1);
    const Bytes stereo =
        concatenated(canonicalHeader(1000, { .channels = 2, .bitsPerSample = 16 }), noise(1000));
    writeFile(folder() / "stereo.wav", stereo);
    writeMaster("last.wav", 700, 2);

    const RunResult result =
        run({ "--pitch", "50", "first.wav", "stereo.wav", "last.wav" }, folder());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find("stereo.wav"), std::string::npos) << result.err;
    EXPECT_EQ(fileNames(folder()),
        (std::vector<std::string> {
            "50_first.wav", "50_last.wav", "first.wav", "last.wav", "stereo.wav" }));
    EXPECT_EQ(readFile(folder() / "50_first.wav"), fconvImage(folder() / "first.wav", 50));
    EXPECT_EQ(readFile(folder() / "50_last.wav"), fconvImage(folder() / "last.wav", 50));
    EXPECT_EQ(readFile(folder() / "stereo.wav"), stereo);
}

TEST_F(TonvareConvert, ForceConvertsARefusedFileByTheHeaderRule)
{
    writeFile(folder() / "stereo.wav",
        concatenated(canonicalHeader(1000, { .channels = 2, .bitsPerSample = 16 }), noise(1000)));
    const RunResult result = run({ "--force", "--pitch", "-30", "stereo.wav" }, folder());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(folder() / "-30_stereo.wav"), fconvImage(folder() / "stereo.wav", -30));
}

// A header that claims more samples than the file holds converts the samples that are there, with
// and without the check: 44 bytes claiming 2^31 - 1 samples must not make gigabytes of output.
TEST_F(TonvareConvert, ShortMasterConvertsTheSamplesItHas)
{
    writeFile(folder() / "short.wav", concatenated(canonicalHeader(0x7fffffff), noise(1000, 5)));
    for (const bool force : { false, true }) {
        for (const int v : { 0, -150 }) {
            SCOPED_TRACE(
                std::string(force ? "--force" : "checked") + " at v = " + std::to_string(v));
            std::vector<std::string> arguments { "--pitch", std::to_string(v), "short.wav", "-o",
                "out.wav" };
            if (force)
                arguments.insert(arguments.begin(), "--force");
            const RunResult result = run(arguments, folder());
            ASSERT_EQ(result.exitCode, 0) << result.err;
            const Bytes output = readFile(folder() / "out.wav");
            const std::int32_t n = engine::outputLength(1000, engine::pitchFactor(v)).value();
            EXPECT_EQ(output.size(), 44u + static_cast<std::size_t>(n) + 1);
            EXPECT_TRUE(output == fconvImage(folder() / "short.wav", v));
        }
    }
}

// Opening a named pipe would wait for a writer for ever, and the files after it would never be
// converted.
TEST_F(TonvareConvert, WhatIsNotARegularFileIsRefusedAtOnce)
{
    ASSERT_EQ(mkfifo((folder() / "pipe.wav").c_str(), 0600), 0);
    fs::create_directory(folder() / "folder.wav");
    writeMaster("good.wav", 300);
    fs::create_directory(folder() / "out");
    for (const bool force : { false, true }) {
        SCOPED_TRACE(force ? "--force" : "checked");
        std::vector<std::string> arguments { "--pitch", "50", "-d", "out", "pipe.wav", "folder.wav",
            "/dev/null", "good.wav" };
        if (force)
            arguments.insert(arguments.begin(), "--force");
        // The alarm ends a run that blocks: it then fails with 128 + SIGALRM instead of hanging.
        const RunResult result = run(arguments, folder(), {}, false, 20);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err,
            "tonvare-convert: cannot open \"pipe.wav\": not a regular file (a named pipe)\n"
            "tonvare-convert: cannot open \"folder.wav\": not a regular file (a folder)\n"
            "tonvare-convert: cannot open \"/dev/null\": not a regular file (a character "
            "device)\n");
        EXPECT_EQ(fileNames(folder() / "out"), (std::vector<std::string> { "50_good.wav" }));
        EXPECT_EQ(
            readFile(folder() / "out" / "50_good.wav"), fconvImage(folder() / "good.wav", 50));
        fs::remove(folder() / "out" / "50_good.wav");
    }
}

TEST_F(TonvareConvert, FailuresLeaveNoOutputAndKeepExistingFiles)
{
    const fs::path master = writeMaster("voice.wav", 20000);
    const Bytes masterBytes = readFile(master);
    const Bytes oldResult { 'k', 'e', 'e', 'p' };
    writeFile(folder() / "50_voice.wav", oldResult);
    writeFile(folder() / "plain-file", Bytes { 1 });
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        std::optional<rlim_t> fileSizeLimit;
        std::string message;
    };
    const Case cases[] = {
        { "output is the input", { "--pitch", "50", "voice.wav", "-o", "voice.wav" }, {},
            "tonvare-convert: refusing to write over the input \"voice.wav\"\n" },
        { "output is the input by another path",
            { "--pitch", "50", "voice.wav", "-o",
                "./../" + folder().filename().string() + "/voice.wav" },
            {}, "tonvare-convert: refusing to write over the input \"voice.wav\"\n" },
        { "destination folder missing", { "--pitch", "50", "voice.wav", "-d", "missing" }, {},
            "tonvare-convert: cannot write \"missing/50_voice.wav\" from \"voice.wav\": No such "
            "file or directory\n" },
        { "destination folder is a file", { "--pitch", "50", "voice.wav", "-d", "plain-file" }, {},
            "tonvare-convert: cannot write \"plain-file/50_voice.wav\" from \"voice.wav\": Not a "
            "directory\n" },
        // The file size limit stops the writes after 4 KiB of the 14 KiB result: a failure
        // half-way through, over an existing result.
        { "write fails half-way", { "--pitch", "50", "voice.wav" }, 4096,
            "tonvare-convert: cannot write \"50_voice.wav\" from \"voice.wav\": File too large\n" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder(), c.fileSizeLimit);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(fileNames(folder()),
            (std::vector<std::string> { "50_voice.wav", "plain-file", "voice.wav" }));
        EXPECT_EQ(readFile(folder() / "50_voice.wav"), oldResult);
        EXPECT_EQ(readFile(master), masterBytes);
    }
}

TEST_F(TonvareConvert, FailureHalfWayStillConvertsTheOtherFiles)
{
    writeMaster("small.wav", 1000, 1);
    writeMaster("big.wav", 100000, 2);
    const RunResult result = run({ "--pitch", "-100", "big.wav", "small.wav" }, folder(), 8192);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(lineCount(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find("from \"big.wav\""), std::string::npos) << result.err;
    EXPECT_EQ(fileNames(folder()),
        (std::vector<std::string> { "-100_small.wav", "big.wav", "small.wav" }));
    EXPECT_EQ(readFile(folder() / "-100_small.wav"), fconvImage(folder() / "small.wav", -100));
}

TEST_F(TonvareConvert, ProgressShowsOnlyOnATerminalAndNotWhenQuiet)
{
    writeMaster("a.wav", 1000, 1);
    writeMaster("b.wav", 1000, 2);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        bool onTerminal;
        bool progressExpected;
    };
    const Case cases[] = {
        { "several files on a terminal", { "-p", "50", "a.wav", "b.wav" }, true, true },
        { "quiet on a terminal", { "-p", "50", "--quiet", "a.wav", "b.wav" }, true, false },
        { "one small file on a terminal", { "-p", "50", "a.wav" }, true, false },
        { "several files into a file", { "-p", "50", "a.wav", "b.wav" }, false, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder(), {}, c.onTerminal);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        if (c.progressExpected) {
            EXPECT_NE(result.err.find("[1/2] a.wav"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find("[2/2] b.wav  100%"), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.err, "");
        }
        EXPECT_TRUE(fs::exists(folder() / "50_b.wav"));
    }
}

TEST_F(TonvareConvert, SecondInputWithTheSameOutputIsAnError)
{
    fs::create_directory(folder() / "a");
    fs::create_directory(folder() / "b");
    fs::create_directory(folder() / "out");
    writeMaster("a/voice.wav", 400, 1);
    writeMaster("b/voice.wav", 600, 2);
    writeMaster("c.wav", 300, 3);
    // A result from an earlier run is replaced as always; only this run's own outputs are kept.
    writeFile(folder() / "out" / "50_voice.wav", Bytes { 'o', 'l', 'd' });

    const RunResult result =
        run({ "--pitch", "50", "-d", "out", "a/voice.wav", "b/voice.wav", "c.wav" }, folder());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
        "tonvare-convert: cannot write \"out/50_voice.wav\" from \"b/voice.wav\": it would "
        "overwrite the output of \"a/voice.wav\"\n");
    EXPECT_EQ(
        fileNames(folder() / "out"), (std::vector<std::string> { "50_c.wav", "50_voice.wav" }));
    EXPECT_EQ(
        readFile(folder() / "out" / "50_voice.wav"), fconvImage(folder() / "a/voice.wav", 50));

    // The same input twice, beside itself.
    const RunResult twice = run({ "--pitch", "-20", "c.wav", "./c.wav" }, folder());
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_EQ(twice.err,
        "tonvare-convert: cannot write \"./-20_c.wav\" from \"./c.wav\": it would overwrite the "
        "output of \"c.wav\"\n");
    EXPECT_EQ(readFile(folder() / "-20_c.wav"), fconvImage(folder() / "c.wav", -20));
}

TEST_F(TonvareConvert, OutputThatIsNoRegularFileIsNeverReplaced)
{
    writeMaster("voice.wav", 500);
    ASSERT_EQ(mkfifo((folder() / "fifo.wav").c_str(), 0644), 0);
    // Root may make a device node (a copy of /dev/null's), reached here also through a link;
    // anyone else tests the named pipe only. Never is a real device used: a fault would replace it.
    const bool deviceMade =
        mknod((folder() / "device.wav").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (deviceMade) {
        fs::create_symlink("device.wav", folder() / "link.wav");
    }
    struct Case
    {
        const char *output;
        bool present;
        fs::file_type type;
        std::string kind;
    };
    const Case cases[] = {
        { "fifo.wav", true, fs::file_type::fifo, "a named pipe" },
        { "device.wav", deviceMade, fs::file_type::character, "a character device" },
        { "link.wav", deviceMade, fs::file_type::character, "a character device" },
    };
    for (const Case &c : cases) {
        if (!c.present) {
            continue;
        }
        SCOPED_TRACE(c.output);
        const RunResult result =
            run({ "--pitch", "50", "voice.wav", "-o", c.output }, folder(), {}, false, 20);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err,
            "tonvare-convert: cannot write \"" + std::string(c.output)
                + "\" from \"voice.wav\": not a regular file (" + c.kind + ")\n");
        EXPECT_EQ(fs::status(folder() / c.output).type(), c.type);
    }
    EXPECT_EQ(fs::is_symlink(folder() / "link.wav"), deviceMade);
}

TEST_F(TonvareConvert, ReplacedResultKeepsModeOwnerAndLinks)
{
    const fs::path master = writeMaster("voice.wav", 700);
    const Bytes expected = fconvImage(master, 50);
    fs::create_directory(folder() / "real");
    writeFile(folder() / "real" / "target.wav", Bytes { 'o', 'l', 'd' });
    fs::create_symlink("real/target.wav", folder() / "link.wav");
    writeFile(folder() / "private.wav", Bytes { 'o', 'l', 'd' });
    ASSERT_EQ(chmod((folder() / "private.wav").c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((folder() / "private.wav").c_str(), 65534, 65534), 0);
    }

    const RunResult linked = run({ "--pitch", "50", "voice.wav", "-o", "link.wav" }, folder());
    ASSERT_EQ(linked.exitCode, 0) << linked.err;
    EXPECT_TRUE(fs::is_symlink(folder() / "link.wav"));
    EXPECT_EQ(fs::read_symlink(folder() / "link.wav"), "real/target.wav");
    EXPECT_EQ(readFile(folder() / "real" / "target.wav"), expected);

    const RunResult kept = run({ "--pitch", "50", "voice.wav", "-o", "private.wav" }, folder());
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(readFile(folder() / "private.wav"), expected);
    struct stat status = {};
    ASSERT_EQ(stat((folder() / "private.wav").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
}

TEST_F(TonvareConvert, ResultsWithNamesUpTo255BytesAreWritten)
{
    const fs::path master = writeMaster("voice.wav", 300);
    const Bytes expected = fconvImage(master, -40);
    for (const std::size_t length : { 248u, 251u, 255u }) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".wav";
        const RunResult result = run({ "--pitch", "-40", "voice.wav", "-o", name }, folder());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(readFile(folder() / name), expected);
        EXPECT_EQ(fileNames(folder()), (std::vector<std::string> { name, "voice.wav" }));
        fs::remove(folder() / name);
    }
    // The suggested name of an input named with 251 bytes is 254 bytes long.
    const std::string input = std::string(247, 'i') + ".wav";
    fs::rename(master, folder() / input);
    const RunResult suggested = run({ "--pitch", "-40", input }, folder());
    EXPECT_EQ(suggested.exitCode, 0) << suggested.err;
    EXPECT_EQ(readFile(folder() / ("-40_" + input)), expected);
}

TEST_F(TonvareConvert, ResultInAFolderThatTakesNoNewFilesIsWrittenInPlace)
{
    // The converter runs as nobody (when the test runs as root) or the folder is made read-only:
    // either way it may not create a file in "closed", but may write the old result there.
    ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
    const fs::path master = writeMaster("voice.wav", 800);
    ASSERT_EQ(chmod(master.c_str(), 0644), 0);
    const fs::path closed = folder() / "closed";
    fs::create_directory(closed);
    writeFile(closed / "50_voice.wav", Bytes(3000, 0x11));
    ASSERT_EQ(chmod((closed / "50_voice.wav").c_str(), 0666), 0);
    ASSERT_EQ(chmod(closed.c_str(), geteuid() == 0 ? 0755 : 0555), 0);

    const RunResult result = run({ "--pitch", "50", "voice.wav", "-o", "closed/50_voice.wav" },
        folder(), {}, false, 0, true);
    const RunResult refused =
        run({ "--pitch", "50", "voice.wav", "-o", "closed/new.wav" }, folder(), {}, false, 0, true);
    chmod(closed.c_str(), 0755);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err,
        "tonvare-convert: \"closed/50_voice.wav\" was written over in place: its folder does not "
        "allow new files, so a failure would have left it empty\n");
    EXPECT_EQ(readFile(closed / "50_voice.wav"), fconvImage(master, 50));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err,
        "tonvare-convert: cannot write \"closed/new.wav\" from \"voice.wav\": Permission denied\n");
    EXPECT_EQ(fileNames(closed), std::vector<std::string> { "50_voice.wav" });
}

// The files in `folder` that process `pid` holds open, other than `except`, by the names their
// descriptors show: an unnamed file shows as "FOLDER/#INODE (deleted)".
std::vector<std::string> filesOpenIn(pid_t pid, const fs::path &folder, const fs::path &except)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry :
        fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.parent_path() == folder && target != except) {
            names.push_back(target.filename().string());
        }
    }
    return names;
}

TEST_F(TonvareConvert, InterruptOrKillLeavesNoFileBehind)
{
    // About 85 million output samples: the conversion is still writing when the signal comes.
    writeMaster("long.wav", 30000000, 5);
    for (const int signalNumber : { SIGINT, SIGTERM, SIGKILL }) {
        SCOPED_TRACE(strsignal(signalNumber));
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(devNull, 0);
        const pid_t child = fork();
        if (child == 0) {
            execConverter({ "--quiet", "--pitch", "-150", "long.wav" },
                { folder(), {}, false, 0, false }, devNull, devNull);
        }
        close(devNull);
        ASSERT_GT(child, 0);

        // The output is open once the child holds a file in the folder other than its input.
        bool outputOpen = false;
        for (int attempt = 0; attempt < 20000 && !outputOpen; ++attempt) {
            outputOpen = !filesOpenIn(child, folder(), folder() / "long.wav").empty();
            if (!outputOpen) {
                usleep(500);
            }
        }
        kill(child, signalNumber);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }

        ASSERT_TRUE(outputOpen) << "the converter never opened its output";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
        EXPECT_EQ(fileNames(folder()), std::vector<std::string> { "long.wav" });
    }
}

} // namespace

// End-to-end tests of tonvare-convert: the real executable, run in a child process on real files.

#include "converter_fixtures.h"
#include "tests/common/decoded_frames.h"
#include "tests/common/tape_reference.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <pty.h>
#include <sndfile.h>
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
        { "pitch and semitones", { "--pitch", "50", "--semitones", "3", "voice.wav" } },
        { "cents and ratio", { "--cents", "25", "--ratio", "1.5", "voice.wav" } },
        { "semitones given twice", { "--semitones", "3", "--semitones=3", "voice.wav" } },
        { "semitones above range", { "--semitones", "18.001", "voice.wav" } },
        { "semitones below range", { "--semitones", "-19", "voice.wav" } },
        { "cents above range", { "--cents", "1800.5", "voice.wav" } },
        { "cents below range", { "--cents=-1801", "voice.wav" } },
        { "ratio above range", { "--ratio", "2.83", "voice.wav" } },
        { "ratio below range", { "--ratio", "0.353", "voice.wav" } },
        { "ratio zero", { "--ratio", "0", "voice.wav" } },
        { "ratio negative", { "--ratio", "-1.5", "voice.wav" } },
        { "semitones in exponent form", { "--semitones", "1e1", "voice.wav" } },
        { "semitones not a number", { "--semitones", "three", "voice.wav" } },
        { "semitones two points", { "--semitones", "1.2.3", "voice.wav" } },
        { "semitones a bare point", { "--semitones", ".", "voice.wav" } },
        { "cents infinite", { "--cents", "inf", "voice.wav" } },
        { "cents empty", { "--cents=", "voice.wav" } },
        { "force with semitones", { "--force", "--semitones", "3", "voice.wav" } },
        { "force with 8-bit mono", { "--force", "--pitch", "3", "--to-8bit-mono", "voice.wav" } },
        { "quality unknown", { "--pitch", "3", "--quality", "fine", "voice.wav" } },
        { "quality in capitals", { "--pitch", "3", "--quality=CLEAN", "voice.wav" } },
        { "quality without value", { "--pitch", "3", "voice.wav", "--quality" } },
        { "quality given twice",
            { "--pitch", "3", "--quality", "tape", "--quality=clean", "voice.wav" } },
        { "force with clean", { "--force", "--pitch", "3", "--quality", "clean", "voice.wav" } },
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
             "1 when any file failed", "2 for a usage", "--semitones S", "--cents C", "--ratio R",
             "--to-8bit-mono", "3st_voice.wav", "25c_voice.flac", "x1.5_voice.wav", "FLAC", "AIFF",
             "Ogg Vorbis", "W64", "CAF", "up to 8 channels", "--quality Q", "libsoxr", "14.1 kHz",
             "90 dB", "50_clean_voice.wav" }) {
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
        { "clean marked after the pitch", { "--pitch", "50", "--quality", "clean", "in/voice.wav" },
            "in/50_clean_voice.wav" },
        { "clean marked after the semitones",
            { "--quality=clean", "--semitones", "3", "in/voice.wav" }, "in/3st_clean_voice.wav" },
        { "tape unmarked", { "--pitch", "50", "--quality", "tape", "in/voice.wav" },
            "in/50_voice.wav" },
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
    // A RIFF/WAVE file with a format chunk but no data chunk: neither the master check nor
    // libsndfile takes it.
    Bytes broken = canonicalHeader(0);
    broken.resize(36);
    writeFile(folder() / "broken.wav", broken);
    writeMaster("last.wav", 700, 2);

    for (const char *unit : { "--pitch", "--semitones" }) {
        SCOPED_TRACE(unit);
        const RunResult result =
            run({ unit, "5", "first.wav", "broken.wav", "last.wav" }, folder());
        const std::string mark = std::string(unit) == "--pitch" ? "5_" : "5st_";
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(lineCount(result.err), 1u) << result.err;
        EXPECT_NE(result.err.find("\"broken.wav\""), std::string::npos) << result.err;
        EXPECT_EQ(fileNames(folder()),
            (std::vector<std::string> {
                mark + "first.wav", mark + "last.wav", "broken.wav", "first.wav", "last.wav" }));
        EXPECT_EQ(readFile(folder() / "broken.wav"), broken);
        fs::remove(folder() / (mark + "first.wav"));
        fs::remove(folder() / (mark + "last.wav"));
    }
    const RunResult result = run({ "--pitch", "50", "first.wav", "last.wav" }, folder());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(folder() / "50_first.wav"), fconvImage(folder() / "first.wav", 50));
    EXPECT_EQ(readFile(folder() / "50_last.wav"), fconvImage(folder() / "last.wav", 50));
}

// Reads a sound with libsndfile: its format and its samples at their own width (8 or 16 bits).
struct SoundFile
{
    SF_INFO info = {};
    std::vector<int> samples;
};

SoundFile readSound(const fs::path &path, int bits)
{
    SoundFile sound;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &sound.info);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return sound;
    }
    sound.samples.resize(static_cast<std::size_t>(sound.info.frames * sound.info.channels));
    sf_readf_int(file, sound.samples.data(), sound.info.frames);
    sf_close(file);
    for (int &sample : sound.samples) {
        sample >>= 32 - bits;
    }
    return sound;
}

void writeSound(const fs::path &path, int format, int channels, const std::vector<short> &samples)
{
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    info.samplerate = 22050;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// The tape rule in double on 16-bit samples, rounded half to even.
std::vector<int> tapeRule(const std::vector<int> &s, int channels, double f)
{
    return tapeReference::rounded<int>(s, channels, f, -32768, 32767);
}

TEST_F(TonvareConvert, ConvertsAnyFormatInEachUnit)
{
    std::vector<short> stereo;
    for (int i = 0; i < 2 * 5000; ++i) {
        stereo.push_back(static_cast<short>((i * 7919) % 65536 - 32768));
    }
    writeSound(folder() / "voice.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, stereo);
    writeSound(folder() / "voice.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, stereo);
    const std::vector<int> master = readSound(folder() / "voice.wav", 16).samples;
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        const char *output;
        double f;
        int format;
    };
    const Case cases[] = {
        { "semitones with a plus sign", { "--semitones", "+3", "voice.wav" }, "3st_voice.wav",
            std::exp2(-3.0 / 12), SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "semitones with a trailing zero", { "--semitones=3.0", "voice.wav" }, "3st_voice.wav",
            std::exp2(-3.0 / 12), SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "negative fraction of a semitone", { "--semitones", "-2.50", "voice.wav" },
            "-2.5st_voice.wav", std::exp2(2.5 / 12), SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "lowest semitones", { "--semitones", "-18", "voice.wav" }, "-18st_voice.wav",
            std::exp2(18.0 / 12), SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "cents on FLAC", { "--cents", "25", "voice.flac" }, "25c_voice.flac",
            std::exp2(-25.0 / 1200), SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "highest cents", { "--cents", "1800", "voice.flac" }, "1800c_voice.flac", std::exp2(-1.5),
            SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "ratio", { "--ratio", "1.5", "voice.wav" }, "x1.5_voice.wav", 1 / 1.5,
            SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "highest ratio", { "--ratio", "2.8284271247461903", "voice.wav" },
            "x2.8284271247461903_voice.wav", 1 / 2.8284271247461903,
            SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
        { "pitch on FLAC", { "--pitch", "50", "voice.flac" }, "50_voice.flac", std::exp2(-0.5),
            SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
        { "FLAC into WAV", { "--pitch", "-150", "voice.flac", "-o", "out.wav" }, "out.wav",
            std::exp2(1.5), SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const SoundFile out = readSound(folder() / c.output, 16);
        EXPECT_EQ(out.info.format, c.format);
        EXPECT_EQ(out.info.channels, 2);
        EXPECT_EQ(out.info.samplerate, 22050);
        EXPECT_EQ(out.samples, tapeRule(master, 2, c.f));
        EXPECT_EQ(fileNames(folder()).size(), 3u);
        fs::remove(folder() / c.output);
    }
}

TEST_F(TonvareConvert, UnitsUseTheDoubleRuleOnEightBitMasters)
{
    const fs::path master = writeMaster("voice.wav", 3000, 9);
    std::vector<int> codes;
    for (const std::uint8_t code : noise(3000, 9)) {
        codes.push_back(code);
    }
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        const char *output;
        double f;
    };
    const Case cases[] = {
        { "semitones", { "--semitones", "-7", "voice.wav" }, "-7st_voice.wav",
            std::exp2(7.0 / 12) },
        { "8-bit mono with --pitch", { "--pitch", "50", "--to-8bit-mono", "voice.wav" },
            "50_voice.wav", std::exp2(-0.5) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        ASSERT_EQ(result.exitCode, 0) << result.err;
        SoundFile out = readSound(folder() / c.output, 8);
        EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
        EXPECT_EQ(out.info.channels, 1);
        for (int &sample : out.samples) {
            sample += 128;
        }
        EXPECT_EQ(out.samples, tapeRule(codes, 1, c.f));
        fs::remove(folder() / c.output);
    }
}

TEST_F(TonvareConvert, ToEightBitMonoWritesAWavNamedAfterTheInput)
{
    // Left and right cancel out, except in the first frame.
    writeSound(folder() / "drum.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2,
        { 16384, 16384, 256, -256, -32768, 32767, 1000, -1000 });
    const RunResult result = run({ "--ratio", "1", "--to-8bit-mono", "drum.aiff" }, folder());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const SoundFile out = readSound(folder() / "x1_drum.wav", 8);
    EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    EXPECT_EQ(out.info.channels, 1);
    // (0.5 + 0.5) / 2 * 128 = 64; the mean of -1 and 32767/32768 rounds to 0.
    EXPECT_EQ(out.samples, (std::vector<int> { 64, 0, 0, 0 }));
}

TEST_F(TonvareConvert, CleanQualityKeepsLengthAndFormatForEveryMaster)
{
    // An 8-bit mono master (which tape quality converts by the header rule) holding a tone at the
    // Nyquist frequency, which an octave up must remove (the tape rule keeps every other sample,
    // all 228), and a 16-bit stereo one holding a rising and a falling ramp.
    const std::uint32_t count = 3000;
    Bytes nyquist;
    for (std::uint32_t i = 0; i < count; ++i) {
        nyquist.push_back(i % 2 ? 28 : 228);
    }
    writeFile(folder() / "voice.wav", concatenated(canonicalHeader(count), nyquist));
    std::vector<short> ramps;
    for (int i = 0; i < int(count); ++i) {
        ramps.push_back(static_cast<short>(i * 10 - 15000));
        ramps.push_back(static_cast<short>(15000 - i * 10));
    }
    writeSound(folder() / "pad.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, ramps);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        const char *output;
        int bits;
        int channels;
        double f;
        // The first channel's value at master position x, at the output's width.
        std::function<double(double x)> expected;
    };
    const Case cases[] = {
        { "8-bit mono master", { "--pitch", "100", "--quality", "clean", "voice.wav" },
            "100_clean_voice.wav", 8, 1, 0.5, [](double) { return 0.0; } },
        { "16-bit stereo master", { "--pitch", "-100", "--quality", "clean", "pad.wav" },
            "-100_clean_pad.wav", 16, 2, 2, [](double x) { return x * 10 - 15000; } },
        // Left and right cancel out.
        { "16-bit stereo into 8-bit mono",
            { "--ratio", "2", "--quality", "clean", "--to-8bit-mono", "pad.wav" },
            "x2_clean_pad.wav", 8, 1, 0.5, [](double) { return 0.0; } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const SoundFile out = readSound(folder() / c.output, c.bits);
        EXPECT_EQ(
            out.info.format, SF_FORMAT_WAV | (c.bits == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16));
        EXPECT_EQ(out.info.channels, c.channels);
        ASSERT_EQ(out.info.frames, static_cast<sf_count_t>(std::floor(count * c.f)));
        // Away from the ends, frame i is the band-limited master at i / f: within the rounding, the
        // dither and the passband's ripple (0.01 dB).
        for (sf_count_t i = 100; i + 100 < out.info.frames; ++i) {
            const double expected = c.expected(double(i) / c.f);
            EXPECT_NEAR(out.samples[static_cast<std::size_t>(i * c.channels)], expected,
                3 + 0.002 * std::fabs(expected))
                << "frame " << i;
        }
        fs::remove(folder() / c.output);
    }
}

TEST_F(TonvareConvert, ExtensibleEightBitMonoKeepsTheWindowsBytes)
{
    const Bytes header = extensibleHeaderTable(5000).bytes();
    writeFile(folder() / "ext.wav", concatenated(header, noise(5000, 4)));
    const RunResult result = run({ "--pitch", "-30", "ext.wav" }, folder());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(folder() / "-30_ext.wav"), fconvImage(folder() / "ext.wav", -30));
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

// libsndfile's masters whose header says more than the file holds: an Ogg file cut short, whose
// length libsndfile does not know, converts the frames it holds; a MIDI sample dump whose 3 KB
// claim two million frames is refused by name, and nothing is written on stdout.
TEST_F(TonvareConvert, FilesCutShortOrOverstatedConvertWhatTheyHoldOrAreRefused)
{
    std::vector<short> samples;
    for (int i = 0; i < 2 * 88200; ++i)
        samples.push_back(static_cast<short>(i * 997 % 50000 - 25000));
    writeSound(folder() / "cut.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, samples);
    fs::resize_file(folder() / "cut.ogg", fs::file_size(folder() / "cut.ogg") / 2);
    const sf_count_t held = decodedFrames::count((folder() / "cut.ogg").string());
    ASSERT_GT(held, 0);
    ASSERT_LT(held, 88200);

    writeSound(
        folder() / "dump.sds", SF_FORMAT_SDS | SF_FORMAT_PCM_16, 1, std::vector<short>(1000, 1200));
    // Bytes 10..12 hold the length in 16-bit words, 7 bits a byte: 2^21 - 1.
    Bytes dump = readFile(folder() / "dump.sds");
    ASSERT_EQ(dump[10] + dump[11] * 128 + dump[12] * 16384, 1000);
    dump[10] = dump[11] = dump[12] = 0x7f;
    writeFile(folder() / "dump.sds", dump);

    fs::create_directory(folder() / "out");
    const RunResult result =
        run({ "--semitones", "3", "cut.ogg", "dump.sds", "-d", "out" }, folder());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
        "tonvare-convert: cannot read \"dump.sds\": Tonvare does not read SDS (Midi Sample Dump "
        "Standard) files, only WAV, AIFF, FLAC, Ogg, W64, RF64, CAF, AU and MP3\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(fileNames(folder() / "out"), (std::vector<std::string> { "3st_cut.ogg" }));
    SF_INFO info = {};
    SNDFILE *file = sf_open((folder() / "out" / "3st_cut.ogg").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames,
        static_cast<sf_count_t>(std::floor(static_cast<double>(held) * std::exp2(-3.0 / 12))));
}

// Float masters with NaN and infinities: every integer output takes NaN as silence and an
// infinity as full scale, the same as a master that holds those values.
TEST_F(TonvareConvert, NanIsSilenceAndInfinityFullScale)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const auto writeFloats = [&](const fs::path &path, const std::vector<double> &values) {
        SF_INFO info = {};
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        info.channels = 1;
        info.samplerate = 22050;
        SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(sf_write_double(file, values.data(), static_cast<sf_count_t>(values.size())),
            static_cast<sf_count_t>(values.size()));
        sf_close(file);
    };
    writeFloats(folder() / "nan.wav", { 0.5, nan, -0.5, infinity, -infinity, nan, 0.25 });
    writeFloats(folder() / "plain.wav", { 0.5, 0.0, -0.5, 1.0, -1.0, 0.0, 0.25 });

    const RunResult eightBit = run({ "--ratio", "1", "--to-8bit-mono", "nan.wav" }, folder());
    ASSERT_EQ(eightBit.exitCode, 0) << eightBit.err;
    // Codes clamp(round(x * 128) + 128, 0, 255), here less 128.
    EXPECT_EQ(readSound(folder() / "x1_nan.wav", 8).samples,
        (std::vector<int> { 64, 0, -64, 127, -128, 0, 32 }));

    // FLAC holds 16-bit integers here; Vorbis encodes without NaN.
    for (const char *output : { "out.flac", "out.ogg" }) {
        SCOPED_TRACE(output);
        std::vector<std::string> arguments { "--cents", "-700", "nan.wav", "-o", output };
        const RunResult withNan = run(arguments, folder());
        ASSERT_EQ(withNan.exitCode, 0) << withNan.err;
        const SoundFile converted = readSound(folder() / output, 16);
        arguments[arguments.size() - 3] = "plain.wav";
        arguments.back() = std::string("plain-") + output;
        const RunResult plain = run(arguments, folder());
        ASSERT_EQ(plain.exitCode, 0) << plain.err;
        EXPECT_EQ(converted.samples, readSound(folder() / arguments.back(), 16).samples);
        EXPECT_EQ(
            converted.info.frames, static_cast<sf_count_t>(std::floor(7 * std::exp2(7.0 / 12))));
    }
}

TEST_F(TonvareConvert, HeaderWithASampleRateOfZeroIsRefusedInPlainWords)
{
    writeFile(
        folder() / "rate0.wav", canonicalWav(Bytes(200), { .sampleRate = 0, .bitsPerSample = 16 }));
    const RunResult result = run({ "--semitones", "1", "rate0.wav" }, folder());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
        "tonvare-convert: cannot read \"rate0.wav\" as a sound: the file says its sample rate is "
        "0\n");
    EXPECT_EQ(fileNames(folder()), (std::vector<std::string> { "rate0.wav" }));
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

    // The same through libsndfile: the kept result is that of the first input.
    const RunResult alone =
        run({ "--semitones", "3", "a/voice.wav", "-o", "a-alone.wav" }, folder());
    ASSERT_EQ(alone.exitCode, 0) << alone.err;
    fs::create_directory(folder() / "units");
    const RunResult units =
        run({ "--semitones", "3", "-d", "units", "a/voice.wav", "b/voice.wav" }, folder());
    EXPECT_EQ(units.exitCode, 1);
    EXPECT_EQ(units.err,
        "tonvare-convert: cannot write \"units/3st_voice.wav\" from \"b/voice.wav\": it would "
        "overwrite the output of \"a/voice.wav\"\n");
    EXPECT_EQ(fileNames(folder() / "units"), std::vector<std::string> { "3st_voice.wav" });
    EXPECT_EQ(readFile(folder() / "units" / "3st_voice.wav"), readFile(folder() / "a-alone.wav"));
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
        // The streaming conversion and the one through libsndfile.
        for (const char *option : { "--pitch", "--semitones" }) {
            SCOPED_TRACE(std::string(c.output) + " " + option);
            const RunResult result =
                run({ option, "5", "voice.wav", "-o", c.output }, folder(), {}, false, 20);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.err,
                "tonvare-convert: cannot write \"" + std::string(c.output)
                    + "\" from \"voice.wav\": not a regular file (" + c.kind + ")\n");
            EXPECT_EQ(fs::status(folder() / c.output).type(), c.type);
        }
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
        "allow new files, so its old contents were kept aside until the result was complete\n");
    EXPECT_EQ(readFile(closed / "50_voice.wav"), fconvImage(master, 50));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err,
        "tonvare-convert: cannot write \"closed/new.wav\" from \"voice.wav\": Permission denied\n");
    EXPECT_EQ(fileNames(closed), std::vector<std::string> { "50_voice.wav" });

    // The same through libsndfile, compared with a result written the usual way.
    const RunResult usual = run({ "--semitones", "3", "voice.wav", "-o", "usual.wav" }, folder());
    ASSERT_EQ(usual.exitCode, 0) << usual.err;
    writeFile(closed / "3st_voice.wav", Bytes(3000, 0x11));
    ASSERT_EQ(chmod((closed / "3st_voice.wav").c_str(), 0666), 0);
    ASSERT_EQ(chmod(closed.c_str(), geteuid() == 0 ? 0755 : 0555), 0);
    const RunResult units = run({ "--semitones", "3", "voice.wav", "-o", "closed/3st_voice.wav" },
        folder(), {}, false, 0, true);
    chmod(closed.c_str(), 0755);
    EXPECT_EQ(units.exitCode, 0) << units.err;
    EXPECT_EQ(units.err,
        "tonvare-convert: \"closed/3st_voice.wav\" was written over in place: its folder does not "
        "allow new files, so its old contents were kept aside until the result was complete\n");
    EXPECT_EQ(readFile(closed / "3st_voice.wav"), readFile(folder() / "usual.wav"));
}

TEST_F(TonvareConvert, FailedResultInPlaceLeavesTheOldResultAsItWas)
{
    // As above, "closed" takes no new file from the converter, and its old result of 1000 bytes
    // is writable. No file may grow past 1200 bytes, so writing the result (twice the master's
    // 800 samples) fails part-way, by the header rule's threads and through libsndfile alike.
    ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
    const fs::path master = writeMaster("voice.wav", 800);
    ASSERT_EQ(chmod(master.c_str(), 0644), 0);
    const fs::path closed = folder() / "closed";
    fs::create_directory(closed);
    const Bytes old(1000, 0x11);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        std::string output;
        std::string reason; // the end of the message
    };
    const Case cases[] = {
        { "header rule", { "--pitch", "-100" }, "closed/-100_voice.wav",
            "File too large; it was put back as it was" },
        { "libsndfile", { "--semitones", "-12" }, "closed/-12st_voice.wav", "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(folder() / c.output, old);
        ASSERT_EQ(chmod((folder() / c.output).c_str(), 0666), 0);
        ASSERT_EQ(chmod(closed.c_str(), geteuid() == 0 ? 0755 : 0555), 0);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), { "voice.wav", "-o", c.output });

        const RunResult result = run(arguments, folder(), 1200, false, 0, true);
        chmod(closed.c_str(), 0755);

        EXPECT_EQ(result.exitCode, 1) << result.err;
        const std::string start =
            "tonvare-convert: cannot write \"" + c.output + "\" from \"voice.wav\": ";
        EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
        if (!c.reason.empty()) {
            EXPECT_EQ(result.err, start + c.reason + "\n");
        }
        EXPECT_EQ(readFile(folder() / c.output), old);
        fs::remove(folder() / c.output);
    }
    EXPECT_EQ(fileNames(closed), std::vector<std::string> {});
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
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        { "the 8-bit streaming conversion", { "--quiet", "--pitch", "-150", "long.wav" } },
        { "the conversion through libsndfile", { "--quiet", "--semitones", "-18", "long.wav" } },
    };
    for (const Case &c : cases) {
        for (const int signalNumber : { SIGINT, SIGTERM, SIGKILL }) {
            SCOPED_TRACE(std::string(c.name) + ", " + strsignal(signalNumber));
            const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(devNull, 0);
            const pid_t child = fork();
            if (child == 0) {
                execConverter(c.arguments, { folder(), {}, false, 0, false }, devNull, devNull);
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
}

} // namespace

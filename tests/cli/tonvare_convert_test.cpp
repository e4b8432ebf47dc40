// SPDX-License-Identifier: GPL-3.0-or-later
// End-to-end tests of tonvare-convert: the real executable, run in a child process on real files.

#include "converter_fixtures.h"
#include "tests/common/decoded_frames.h"
#include "tests/common/tape_reference.h"
#include "tests/common/test_tones.h"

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
#include <numbers>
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

// What run() gives back. out and err hold the captured bytes as text, so either may hold a whole
// binary WAV image when the converter writes to standard output.
struct RunResult
{
    // Stays -1 when run() stops before starting the converter. Otherwise it is the child's exit
    // status, or 128 plus the signal number when a signal ended it, as a shell reports it.
    int exitCode = -1;
    // When stdout and stderr are both on the pseudo-terminal, out and err get the same terminal
    // text, since one terminal carries both streams.
    std::string out;
    std::string err;
};

// Settings for one child run of the converter. The defaults give a plain run: the test's working
// folder, no limits, stdin inherited from the test, and stdout and stderr captured into files.
struct RunOptions
{
    // Empty keeps the test process's own working folder. Otherwise the child changes into it
    // before exec, so relative paths in the arguments name files there; a failed change ends the
    // child with 126.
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
    // When set, the bytes on the converter's stdin, through a pipe or from a regular file.
    std::optional<Bytes> input = {};
    // Read only when input is set. True feeds the bytes through a pipe from a separate feeder
    // process, so the converter gets a stream it cannot seek. False writes them to a regular file
    // named "stdin" in run()'s capture folder and opens that instead.
    bool inputThroughPipe = true;
    // Stdout through a pipe instead of into a file.
    bool outputThroughPipe = false;
    // Stdin or stdout on the pseudo-terminal (stdin stays on it when no input is given).
    bool stdinOnTerminal = false;
    // Whichever of stdin, stdout and stderr is on the terminal, they all share one pseudo-terminal
    // made by forkpty. Without input, stdin is on it whenever any stream is.
    bool stdoutOnTerminal = false;
    // The pseudo-terminal's width in columns; 0 is a terminal that does not tell its width.
    unsigned short terminalColumns = 80;
    // Variables set for the converter, "NAME=value", or removed from its environment, "NAME".
    std::vector<std::string> environment = {};
    // When set, the converter runs under strace, which logs every open it makes to this file.
    std::optional<fs::path> openLog = {};
};

// A cache folder for every run, in place of the user's own, so that recovery files of the tests
// (and of the user) never mix: one folder open to all, with one cache in it for each user id.
const std::string &cacheFolders()
{
    // A function-local static, made on the first call and removed with everything in it when the
    // test program ends. Children end through exec or _exit, so they never run its destructor and
    // never remove the folder from under the parent.
    static const struct Folder
    {
        Folder()
        {
            // mkdtemp rewrites the trailing six X characters of the buffer in place, which is why
            // the template is kept in a std::string whose data() it changes.
            path = (fs::temp_directory_path() / "tonvare-convert-test-cache.XXXXXX").string();
            if (mkdtemp(path.data()) != nullptr) {
                // mkdtemp makes the folder 0700. Mode 01777 lets any user, such as nobody in the
                // asNobody runs, create its own cache in it, while the sticky bit keeps one user
                // from removing another's files. When mkdtemp fails, the chmod is skipped.
                chmod(path.c_str(), 01777);
            }
        }
        ~Folder()
        {
            // The error_code overload keeps remove_all from throwing out of a destructor that runs
            // while the program exits.
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        std::string path;
    } folder;
    return folder.path;
}

std::string converterPath()
{
    // Set by whoever runs the tests to the path of the built executable. An empty result makes
    // SetUp fail every test at once.
    const char *path = std::getenv("TONVARE_CONVERT");
    return path ? path : "";
}

std::string readText(const fs::path &path)
{
    // Reads the whole file through readFile and copies the bytes unchanged into a string, NUL
    // bytes included.
    const Bytes bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string readAll(int fd)
{
    // Reads `fd` until end of file or an error, and returns whatever arrived either way. A read
    // interrupted by a signal is retried instead of ending the text early.
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            // Appends exactly `got` bytes, so binary output with NUL bytes from a pipe is kept
            // whole.
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // EIO marks the end of a pseudo-terminal's output once the child has closed it.
            return text;
        }
    }
}

// Runs the converter in this (child) process. A negative inFd, outFd or errFd leaves that stream
// as it is.
[[noreturn]] void execConverter(const std::vector<std::string> &arguments,
    const RunOptions &options, int outFd, int errFd, int inFd = -1)
{
    // The steps run in this order so that each applies to the converter: the folder, limits and
    // alarm first, then the user change, then the environment keyed to the final user id, then the
    // descriptors, then exec. The codes 126, 125 and 127 differ from the converter's own 0, 1 and
    // 2, so a failed setup step can be told apart from a converter result.
    if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) {
        _exit(126);
    }
    if (options.fileSizeLimit) {
        // Soft and hard limits are equal, so the converter cannot raise its own limit. A write
        // that would pass it raises SIGXFSZ, and where that signal is ignored or caught, the write
        // fails with EFBIG, "File too large".
        const rlimit limit { *options.fileSizeLimit, *options.fileSizeLimit };
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.alarmSeconds > 0) {
        // A pending alarm is kept across exec, so SIGALRM reaches the converter itself. run() then
        // reports 128 plus SIGALRM.
        alarm(options.alarmSeconds);
    }
    // The group is set before the user because once the user id is no longer 0, setgid would be
    // refused. When the test is not root the option changes nothing: permission bits already apply
    // to the test's own user.
    if (options.asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(125);
    }
    // Set after the user change so that geteuid() names the id the converter runs as, giving each
    // id its own path under the shared folder. It is set before the loop below, so an entry in
    // options.environment can override it.
    setenv("XDG_CACHE_HOME", (cacheFolders() + "/" + std::to_string(geteuid())).c_str(), 1);
    for (const std::string &variable : options.environment) {
        if (variable.find('=') == std::string::npos) {
            unsetenv(variable.c_str());
        } else {
            // putenv keeps the pointer rather than a copy. The string lives in options, which
            // lasts until exec copies the environment into the new program.
            putenv(const_cast<char *>(variable.c_str()));
        }
    }
    // Descriptors are duplicated last, after every step that could end the child. The originals
    // carry O_CLOEXEC, so after exec only descriptors 0, 1 and 2 remain of them. Under forkpty the
    // terminal is already on all three, and a stream given -1 stays there.
    if (inFd >= 0) {
        dup2(inFd, STDIN_FILENO);
    }
    if (outFd >= 0) {
        dup2(outFd, STDOUT_FILENO);
    }
    if (errFd >= 0) {
        dup2(errFd, STDERR_FILENO);
    }
    std::vector<std::string> command;
    // strace follows forks and threads (-f), leaves out its own attach and exit notes (-qq), logs
    // only the open family of calls, and writes its log to the given file. It ends with the traced
    // program's exit status, so the tests can read that status as the converter's.
    if (options.openLog) {
        command = { "strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o",
            options.openLog->string() };
    }
    // The converter's path comes after strace's words when traced, and first otherwise, where it
    // becomes argv[0].
    command.push_back(converterPath());
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The pointers point into the strings of `command`, which stay alive because execvp either
    // replaces this process or returns into this same scope.
    std::vector<char *> argv;
    for (const std::string &word : command) {
        argv.push_back(const_cast<char *>(word.c_str()));
    }
    argv.push_back(nullptr);
    // execvp searches PATH only when the name has no slash. On failure the child ends with 127,
    // the status a shell gives a command it cannot run.
    execvp(argv[0], argv.data());
    _exit(127);
}

// A descriptor that reads `bytes`: a regular file in `folder`, or a pipe fed by the child process
// `feeder`.
int inputDescriptor(const Bytes &bytes, bool throughPipe, const fs::path &folder, pid_t &feeder)
{
    // A regular file lets the converter seek and learn the size. It lies in run()'s capture
    // folder, so it is removed with that folder.
    if (!throughPipe) {
        const fs::path path = folder / "stdin";
        writeFile(path, bytes);
        // With O_CLOEXEC here and on the pipe, the descriptor reaches the converter only through
        // the dup2 onto stdin, never as a stray extra descriptor. A failed open gives -1, which
        // run() reports.
        return open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    int ends[2] = { -1, -1 };
    // On failure feeder stays -1, and run() sees -1 as the descriptor and gives up.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    // A separate process writes the pipe, so input larger than the pipe's buffer cannot stall
    // run(), which meanwhile starts the converter and waits for it.
    feeder = fork();
    if (feeder == 0) {
        // The feeder keeps only the write end, so once the converter closes stdin no reader
        // remains, and a further write ends the feeder by SIGPIPE.
        close(ends[0]);
        std::size_t done = 0;
        // write may take fewer bytes than asked, so the loop goes on from `done` until all are
        // written. A failed write ends the feeder with 1, a status that is never read.
        while (done < bytes.size()) {
            const ssize_t wrote = write(ends[1], bytes.data() + done, bytes.size() - done);
            if (wrote <= 0) {
                _exit(1);
            }
            done += static_cast<std::size_t>(wrote);
        }
        _exit(0);
    }
    // The parent's write end must be closed: while any process holds it, the converter's reads
    // would wait for more instead of reaching end of file after the feeder's last byte.
    close(ends[1]);
    return ends[0];
}

// Runs the converter once and collects its result. It makes the capture files and the input first,
// then forks or calls forkpty and runs execConverter in the child. The parent closes its copies of
// the child's descriptors, drains the stdout pipe and the terminal until the child closes them,
// and reaps the converter and then the feeder. It reads the capture files last, after the child
// has finished writing them.
RunResult run(const std::vector<std::string> &arguments, const RunOptions &options)
{
    // Made here, before the fork, so that every run shares it and it is removed at the end.
    cacheFolders();
    RunResult result;
    // The capture folder and everything in it are removed when run() returns, after the captured
    // text has been read.
    TempDir capture;
    const fs::path outPath = capture.path() / "stdout";
    const fs::path errPath = capture.path() / "stderr";
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t feeder = -1;
    // The optional input becomes a descriptor only when set. Otherwise stdin is the test's own, or
    // the terminal under forkpty.
    const int inFd = options.input
        ? inputDescriptor(*options.input, options.inputThroughPipe, capture.path(), feeder)
        : -1;
    int outputPipe[2] = { -1, -1 };
    // With the pipe, the stdout file is closed and the pipe's write end takes its place. If pipe2
    // fails, stdout quietly stays the file.
    if (options.outputThroughPipe && pipe2(outputPipe, O_CLOEXEC) == 0) {
        close(outFd);
        outFd = outputPipe[1];
    }
    // Checked after every descriptor was attempted. exitCode stays -1, so the test's own
    // expectations fail too.
    if (outFd < 0 || errFd < 0 || (options.input && inFd < 0)) {
        ADD_FAILURE() << "cannot create capture files";
        return result;
    }

    pid_t child = -1;
    int terminal = -1;
    const bool onTerminal =
        options.stderrOnTerminal || options.stdinOnTerminal || options.stdoutOnTerminal;
    if (onTerminal) {
        winsize size = {};
        // 24 rows and the requested columns. A width of 0 is what a terminal that does not tell
        // its width reports, and it lets the converter fall back on COLUMNS.
        size.ws_row = 24;
        size.ws_col = options.terminalColumns;
        child = forkpty(&terminal, nullptr, nullptr, &size);
        if (child == 0) {
            // Streams not on the terminal are moved to their capture descriptors. stdin moves to
            // the input whenever one is given, even when stdinOnTerminal is set.
            execConverter(arguments, options, options.stdoutOnTerminal ? -1 : outFd,
                options.stderrOnTerminal ? -1 : errFd, inFd);
        }
    } else {
        child = fork();
        if (child == 0) {
            // Without forkpty and without input, the child keeps the test's own stdin.
            execConverter(arguments, options, outFd, errFd, inFd);
        }
    }
    // The parent closes its copies before reading: while it held the pipe's write end, the read
    // below would never reach end of file.
    close(outFd);
    close(errFd);
    if (inFd >= 0) {
        close(inFd);
    }
    // Checked after the closes so that a failed fork leaks no descriptors.
    if (child < 0) {
        ADD_FAILURE() << "cannot start the converter";
        return result;
    }
    std::string pipeText;
    // The pipe is drained before waitpid. Otherwise a child writing more than the pipe holds would
    // wait for a reader while the parent waits for it.
    if (outputPipe[0] >= 0) {
        pipeText = readAll(outputPipe[0]);
        close(outputPipe[0]);
    }
    std::string terminalText;
    if (terminal >= 0) {
        // readAll ends on EIO once the child has exited and the terminal has no writer left, so
        // all the child's terminal output is collected before the reap.
        terminalText = readAll(terminal);
        close(terminal);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    // The feeder ends by itself, or by SIGPIPE when the converter read no more.
    if (feeder > 0) {
        // Reaped so that no zombie stays behind; its status is not used.
        while (waitpid(feeder, nullptr, 0) < 0 && errno == EINTR) { }
    }
    // As a shell reports it: SIGKILL, signal 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Terminal text comes first when stdout is on the terminal, then the pipe's text, else the
    // file, read now that the child has ended.
    result.out = options.stdoutOnTerminal ? terminalText
        : options.outputThroughPipe       ? pipeText
                                          : readText(outPath);
    result.err = options.stderrOnTerminal ? terminalText : readText(errPath);
    return result;
}

// Shorthand for the common cases. Each argument sets the RunOptions field of the same name, and
// everything else keeps its default.
RunResult run(const std::vector<std::string> &arguments, const fs::path &workingFolder = {},
    std::optional<rlim_t> fileSizeLimit = {}, bool stderrOnTerminal = false,
    unsigned alarmSeconds = 0, bool asNobody = false)
{
    RunOptions options;
    options.workingFolder = workingFolder;
    options.fileSizeLimit = fileSizeLimit;
    options.stderrOnTerminal = stderrOnTerminal;
    options.alarmSeconds = alarmSeconds;
    options.asNobody = asNobody;
    return run(arguments, options);
}

// `err` without its last line, which must be the summary of a run on a terminal: `counts`, then
// the seconds taken, "N.NN s". A pseudo-terminal ends lines with "\r\n"; the progress line before
// the summary ends with the code that clears it.
std::string withoutSummary(const std::string &err, const std::string &counts)
{
    // The pseudo-terminal turns each "\n" into "\r\n", so the summary line ends with " s\r\n".
    const std::string lineEnd = " s\r\n";
    // The last occurrence is taken, since the summary is the run's last line.
    const std::size_t start = err.rfind(counts + ", ");
    // The counts must open a line: at the very start, after a line end, or right after the clear
    // code that ends the progress line the summary replaces.
    const bool startsLine = start != std::string::npos
        && (start == 0 || err[start - 1] == '\n' || err.substr(0, start).ends_with("\x1b[K"));
    // The index just after "counts, ". When start is npos this wraps around, but it is read only
    // when startsLine holds.
    const std::size_t from = start + counts.size() + 2;
    // The text between ", " and " s\r\n"; the size check keeps the subtraction from going below
    // zero. For "2 converted, 0 refused, 0.84 s\r\n" with counts "2 converted, 0 refused", it is
    // "0.84".
    const std::string seconds = startsLine && err.ends_with(lineEnd) && err.size() >= from + 4
        ? err.substr(from, err.size() - lineEnd.size() - from)
        : "";
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // One or more digits, a point, then exactly two digits: "0.84" and "12.05" pass, while "12.5"
    // and ".84" do not.
    const bool secondsWellFormed = seconds.size() >= 4 && seconds[seconds.size() - 3] == '.'
        && std::all_of(seconds.begin(), seconds.end() - 3, isDigit)
        && std::all_of(seconds.end() - 2, seconds.end(), isDigit);
    if (!secondsWellFormed) {
        ADD_FAILURE() << "no summary \"" << counts << ", N.NN s\" ends " << err;
        // The failure is recorded and the whole text returned, so the caller's later checks still
        // run on it.
        return err;
    }
    // Everything before the summary, including the progress line's trailing clear code.
    return err.substr(0, start);
}

// The pieces of a terminal's text between carriage returns and line ends, without the code that
// clears the rest of a line.
std::vector<std::string> terminalLines(std::string text)
{
    // Clear codes are removed first so that none stays inside a line's text. Each search starts
    // again from the beginning after an erase.
    for (std::size_t at = text.find("\x1b[K"); at != std::string::npos; at = text.find("\x1b[K")) {
        text.erase(at, 3);
    }
    std::vector<std::string> lines;
    std::string line;
    // Carriage returns split too, so each redraw of a progress line becomes its own piece, and
    // "\r\n" gives no empty piece. "[1/2] a.wav  10%\r[1/2] a.wav  100%\r\n" gives two pieces.
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            if (!line.empty()) {
                lines.push_back(line);
            }
            line.clear();
        } else {
            line += c;
        }
    }
    // A last piece with no line end after it is kept.
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

std::size_t lineCount(const std::string &text)
{
    // Counts line ends, so a last line without "\n" is not counted, and "\r\n" counts once.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Fixture for every test below. Each test gets its own fresh temporary folder, removed afterwards,
// and SetUp stops the test at once when the executable is not named or not there.
class TonvareConvert : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(converterPath().empty()) << "TONVARE_CONVERT must name the executable";
        ASSERT_TRUE(fs::exists(converterPath())) << converterPath();
        // An empty path means TempDir could not make the folder.
        ASSERT_FALSE(m_folder.path().empty());
    }

    const fs::path &folder() const { return m_folder.path(); }

    // Writes an 8-bit mono master with the canonical header and `count` samples.
    fs::path writeMaster(const std::string &name, std::uint32_t count, std::uint32_t seed = 1)
    {
        // The master's bytes are the canonical header for `count` samples, followed by `count`
        // bytes of noise chosen by `seed`.
        const fs::path path = folder() / name;
        writeFile(path, concatenated(canonicalHeader(count), noise(count, seed)));
        return path;
    }

private:
    // Made when the fixture is built, so it exists before SetUp runs.
    TempDir m_folder;
};

// Each malformed command line must be refused at parsing: exit status 2, the usage line on stderr,
// nothing on stdout, and no file made beside voice.wav. The range cases sit just past the limits:
// pitch ±150, semitones -18 to 18, cents ±1800, and ratios from 2^-1.5 to 2^1.5, about 0.35355 to
// 2.82843, so 2.83 and 0.353 fall outside.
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
        { "force with keep length", { "--force", "--pitch", "3", "--keep-length", "voice.wav" } },
        { "keep length with clean",
            { "--pitch", "3", "--keep-length", "--quality", "clean", "voice.wav" } },
        { "keep length with tape quality",
            { "--pitch", "3", "--quality=tape", "--keep-length", "voice.wav" } },
        { "formants without keep length", { "--pitch", "3", "--formants", "voice.wav" } },
        { "formants with clean",
            { "--pitch", "3", "--quality", "clean", "--formants", "voice.wav" } },
        { "keep length with a value", { "--pitch", "3", "--keep-length=yes", "voice.wav" } },
        { "standard input without -o", { "--pitch", "50", "-" } },
        { "standard input into a folder", { "--pitch", "50", "-", "-d", "." } },
        { "standard input twice", { "--pitch", "50", "-", "-", "-o", "-" } },
        { "a dash and a letter is still an option", { "--pitch", "50", "-x.wav" } },
        { "no-clobber with a value", { "--pitch", "50", "--no-clobber=yes", "voice.wav" } },
        { "-n, which names no option", { "--pitch", "50", "-n", "voice.wav" } },
    };
    // Each case runs the real executable once in the test's folder, and SCOPED_TRACE names the
    // case in any failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("usage: tonvare-convert --pitch V"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "");
        // Nothing may be written, even for cases whose arguments name an output, such as -o
        // out.wav.
        EXPECT_EQ(fileNames(folder()), std::vector<std::string> { "voice.wav" });
    }
}

// --help goes to stdout with exit 0 and nothing on stderr. Each phrase is looked up on its own, so
// their order and the wording around them are free.
TEST_F(TonvareConvert, HelpDocumentsEveryOptionAndTheExitStatus)
{
    const RunResult result = run({ "--help" });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    for (const char *text : { "--pitch V", "-150 to 150", "-o, --output", "-d, --directory",
             "-f, --force", "-q, --quiet", "-h, --help", "50_voice.wav", "Exit status: 0",
             "1 when any file failed", "2 for a usage", "--semitones S", "--cents C", "--ratio R",
             "--to-8bit-mono", "3st_voice.wav", "25c_voice.flac", "x1.5_voice.wav", "FLAC", "AIFF",
             "Ogg Vorbis", "W64", "CAF", "up to 8 channels", "--no-clobber", "--dry-run",
             "--version", "INPUT named - is standard input", "-o - writes to standard output",
             "the safe writing described below\ndoes not apply", "-30_voice.wav is an INPUT",
             "12 converted, 1 refused, 0.84 s", "cut to the terminal's width", "--quality Q",
             "libsoxr", "14.1 kHz", "90 dB", "50_clean_voice.wav", "--keep-length", "--formants",
             "Rubber Band", "50_kl_voice.wav", "50_klf_voice.wav" }) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
}

// The result name is the shift in the unit's form, then any quality or length mark, then "_" and
// the input's name. It goes beside the input unless -d or -o says otherwise. The "+050" and "-0"
// cases show that the value is written normalized, as 50 and 0.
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
        { "keep length marked after the pitch",
            { "--pitch", "50", "--keep-length", "in/voice.wav" }, "in/50_kl_voice.wav" },
        { "keep formants marked after the cents",
            { "--formants", "--cents", "-37", "--keep-length", "in/voice.wav" },
            "in/-37c_klf_voice.wav" },
        { "keep length marked after the ratio",
            { "--keep-length", "--ratio", "1.5", "-d", "out", "in/voice.wav" },
            "out/x1.5_kl_voice.wav" },
        { "keep length marked after the semitones",
            { "--semitones", "-7", "--keep-length", "in/voice.wav" }, "in/-7st_kl_voice.wav" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(fs::exists(folder() / c.expected));
        // Each case leaves exactly the input and its one result across both folders. The result is
        // removed afterwards, so the next case starts from the same two folders.
        EXPECT_EQ(fileNames(folder() / "in").size() + fileNames(folder() / "out").size(), 2u);
        fs::remove(folder() / c.expected);
    }
}

// The executable's bytes must equal fconvImage, the engine's own conversion of the same master.
// This is checked at the extremes, around zero and in between, for a plain master and for one
// whose header comes from factHeader.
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
            // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a mismatch does not print two
            // images of megabytes.
            EXPECT_TRUE(readFile(output) == fconvImage(master, v));
        }
    }
}

TEST_F(TonvareConvert, RefusedFileIsReportedAndOthersStillConvert)
{
    // The broken file sits between two good ones, so conversion must go on after a refusal.
    writeMaster("first.wav", 500, 1);
    // A RIFF/WAVE file with a format chunk but no data chunk: neither the master check nor
    // libsndfile takes it.
    Bytes broken = canonicalHeader(0);
    // The canonical header's first 36 bytes end just before its 8-byte data chunk header: 44 less
    // 8.
    broken.resize(36);
    writeFile(folder() / "broken.wav", broken);
    writeMaster("last.wav", 700, 2);

    // Each pass covers one conversion path, the pitch unit or the semitone unit. Results carry
    // "5_" or "5st_" before the input name. broken.wav gives one stderr line, keeps its bytes and
    // gets no result.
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
        // The results are removed so the second pass sees the same five names.
        fs::remove(folder() / (mark + "first.wav"));
        fs::remove(folder() / (mark + "last.wav"));
    }
    // A run of the good files alone, whose bytes must equal fconvImage.
    const RunResult result = run({ "--pitch", "50", "first.wav", "last.wav" }, folder());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(folder() / "50_first.wav"), fconvImage(folder() / "first.wav", 50));
    EXPECT_EQ(readFile(folder() / "50_last.wav"), fconvImage(folder() / "last.wav", 50));
}

// Reads a sound with libsndfile: its format and its samples at their own width (8 or 16 bits).
struct SoundFile
{
    // The format, channel count, sample rate and frame count, as libsndfile reports them.
    SF_INFO info = {};
    // Interleaved frame by frame: channels * frames values.
    std::vector<int> samples;
};

// Reads through sf_readf_int, which scales every sample to the full 32-bit range, then shifts each
// right by 32 - bits to bring it back to its own width. A 16-bit 16384 comes back as 0x40000000
// and leaves as 16384. 8-bit WAV codes come back centred, -128 to 127, and callers offset them by
// 128.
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
        // C++20 defines >> on a negative int as an arithmetic shift, so negative samples keep
        // their sign.
        sample >>= 32 - bits;
    }
    return sound;
}

// Always writes at 22050 Hz. `samples` are interleaved, and sf_write_short counts items, not
// frames. A failed open ends this function through the assertion.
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
    // Clamped to the 16-bit range. `f` is the output's length over the input's, the inverse of the
    // pitch ratio: up 3 semitones gives 2^(-3/12), about 0.794, and a pitch of -150 gives 2^1.5.
    return tapeReference::rounded<int>(s, channels, f, -32768, 32767);
}

// Each unit and container converts a 16-bit stereo master by the tape rule. The result keeps the
// container, 2 channels and 22050 Hz, and its samples equal tapeRule at the case's length factor.
// The folder holds voice.flac, voice.wav and one result, hence 3 names.
TEST_F(TonvareConvert, ConvertsAnyFormatInEachUnit)
{
    std::vector<short> stereo;
    for (int i = 0; i < 2 * 5000; ++i) {
        // (i * 7919) % 65536 runs over 0 to 65535, so less 32768 covers the whole 16-bit range.
        stereo.push_back(static_cast<short>((i * 7919) % 65536 - 32768));
    }
    writeSound(folder() / "voice.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, stereo);
    writeSound(folder() / "voice.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, stereo);
    // Read back from the WAV, so the reference holds exactly what libsndfile gives, the same
    // values the lossless FLAC copy holds.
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

// How many times the strace log at `log` shows `path` opened.
int opensOf(const fs::path &log, const fs::path &path)
{
    // strace prints each path in double quotes, so the quoted form matches the whole path and not
    // a longer one that begins with it. Each search restarts one byte past the last match. The
    // path must be written as the converter passes it to open.
    const std::string text = readText(log);
    const std::string quotedPath = "\"" + path.string() + "\"";
    int count = 0;
    for (std::size_t at = text.find(quotedPath); at != std::string::npos;
         at = text.find(quotedPath, at + 1)) {
        ++count;
    }
    return count;
}

// The input must be opened once per conversion, whichever path reads it, as strace's log shows.
// The --version probe skips the test where strace is missing or cannot trace, since then even that
// run fails.
TEST_F(TonvareConvert, EachConversionOpensItsInputOnce)
{
    RunOptions traced;
    traced.openLog = folder() / "opens.log";
    const RunResult probe = run({ "--version" }, traced);
    if (probe.exitCode != 0) {
        GTEST_SKIP() << "strace cannot trace the converter here: " << probe.err;
    }
    std::vector<short> stereo(2 * 3000);
    for (std::size_t i = 0; i < stereo.size(); ++i) {
        // The arithmetic is unsigned: values below 30000 wrap around, and the cast to short brings
        // them back to the negative value, so the samples run from -30000 to 29999.
        stereo[i] = static_cast<short>(i * 7919 % 60000 - 30000);
    }
    writeSound(folder() / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, stereo);
    writeSound(folder() / "stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, stereo);
    writeMaster("eight.wav", 40000);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        const char *input;
    };
    const Case cases[] = {
        { "8-bit mono master by the header rule", { "--pitch", "50" }, "eight.wav" },
        { "8-bit mono master forced", { "--pitch", "-150", "--force" }, "eight.wav" },
        { "8-bit mono master in semitones", { "--semitones", "3" }, "eight.wav" },
        { "16-bit stereo WAV", { "--pitch", "50" }, "stereo.wav" },
        { "FLAC", { "--pitch", "-150" }, "stereo.flac" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = folder() / c.input;
        std::vector<std::string> arguments = c.arguments;
        // Absolute paths for input and output, matching the quoted path that opensOf looks for.
        arguments.insert(arguments.end(), { input.string(), "-o", (folder() / "out").string() });
        const RunResult result = run(arguments, traced);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // The whole log is printed on failure, so any extra open can be seen.
        EXPECT_EQ(opensOf(*traced.openLog, input), 1) << readText(*traced.openLog);
        fs::remove(folder() / "out");
    }
}

// Units other than the pitch, and the pitch with --to-8bit-mono, take the double-precision rule on
// an 8-bit master. The output is an unsigned 8-bit mono WAV whose samples equal tapeRule run on
// the raw codes.
TEST_F(TonvareConvert, UnitsUseTheDoubleRuleOnEightBitMasters)
{
    const fs::path master = writeMaster("voice.wav", 3000, 9);
    std::vector<int> codes;
    // The master's codes, 0 to 255, as the reference input, taken from the same noise call that
    // writeMaster made.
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
            // readSound gives codes less 128. Adding 128 brings back codes 0 to 255, to compare
            // with the rule run on codes.
            sample += 128;
        }
        EXPECT_EQ(out.samples, tapeRule(codes, 1, c.f));
        fs::remove(folder() / c.output);
    }
}

// --to-8bit-mono makes an unsigned 8-bit mono file named with .wav, whatever the input's
// container. The ratio 1 keeps the length, so each of the four frames is just the mixed pair.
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

// --quality clean keeps the master's bit depth and channel count and gives floor(count * f)
// frames. The Nyquist tone must vanish an octave up, and the ramps must come out resampled.
TEST_F(TonvareConvert, CleanQualityKeepsLengthAndFormatForEveryMaster)
{
    // An 8-bit mono master (which tape quality converts by the header rule) holding a tone at the
    // Nyquist frequency, which an octave up must remove (the tape rule keeps every other sample,
    // all 228), and a 16-bit stereo one holding a rising and a falling ramp.
    const std::uint32_t count = 3000;
    Bytes nyquist;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Codes alternate 228 and 28, ±100 around the 8-bit centre of 128.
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
    // Pitch 100 gives f = 0.5, so 1500 frames; -100 gives f = 2, so 6000 frames. In the ramp case
    // the left channel at frame i should equal i/2 * 10 - 15000, so frame 1000 should read -10000.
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
        // Asserted, so the loop below cannot index past the samples.
        ASSERT_EQ(out.info.frames, static_cast<sf_count_t>(std::floor(count * c.f)));
        // Away from the ends, frame i is the band-limited master at i / f: within the rounding, the
        // dither and the passband's ripple (0.01 dB).
        for (sf_count_t i = 100; i + 100 < out.info.frames; ++i) {
            // Only the first channel is checked, at index i * channels.
            const double expected = c.expected(double(i) / c.f);
            EXPECT_NEAR(out.samples[static_cast<std::size_t>(i * c.channels)], expected,
                3 + 0.002 * std::fabs(expected))
                << "frame " << i;
        }
        fs::remove(folder() / c.output);
    }
}

// The result must keep the master's frame count, format and rate, while the tone's measured pitch
// moves by the requested cents, within 5.
TEST_F(TonvareConvert, KeepLengthKeepsFramesAndFormatAndMovesThePitch)
{
    // Masters holding a 441 Hz sine at 22050 Hz (50 samples a period): an 8-bit mono one (which
    // tape quality converts by the header rule), a 16-bit stereo one and the same mixed to 8-bit
    // mono. Each result has the master's frames, and the sine, counted by its rising zero
    // crossings in the middle second, moves by the shift.
    const int rate = 22050;
    const std::uint32_t count = 3 * rate;
    // 441 Hz at 22050 Hz: 50 samples a period, and 1323 periods in the three seconds.
    const auto sine = [&](std::uint32_t i) {
        return std::sin(2 * std::numbers::pi * 441.0 * double(i) / rate);
    };
    Bytes codes;
    std::vector<short> stereo;
    for (std::uint32_t i = 0; i < count; ++i) {
        // 8-bit codes are 128 ± 80; the 16-bit left channel is ±12000 and the right ±9000.
        codes.push_back(static_cast<std::uint8_t>(std::lround(128 + 80 * sine(i))));
        stereo.push_back(static_cast<short>(std::lround(12000 * sine(i))));
        stereo.push_back(static_cast<short>(std::lround(9000 * sine(i))));
    }
    // canonicalHeader and writeSound write 22050 Hz.
    writeFile(folder() / "voice.wav", concatenated(canonicalHeader(count), codes));
    writeSound(folder() / "pad.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, stereo);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        const char *output;
        int bits;
        int channels;
        double cents;
    };
    const Case cases[] = {
        { "8-bit mono master an octave up", { "--pitch", "100", "--keep-length", "voice.wav" },
            "100_kl_voice.wav", 8, 1, 1200 },
        { "16-bit stereo master a fifth down", { "--semitones", "-7", "--keep-length", "pad.wav" },
            "-7st_kl_pad.wav", 16, 2, -700 },
        { "16-bit stereo into 8-bit mono",
            { "--cents", "300", "--keep-length", "--to-8bit-mono", "pad.wav" }, "300c_kl_pad.wav",
            8, 1, 300 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // 8-bit samples come back centred, so the zero crossings need no offset at either width.
        const SoundFile out = readSound(folder() / c.output, c.bits);
        EXPECT_EQ(
            out.info.format, SF_FORMAT_WAV | (c.bits == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16));
        EXPECT_EQ(out.info.channels, c.channels);
        EXPECT_EQ(out.info.samplerate, rate);
        ASSERT_EQ(out.info.frames, static_cast<sf_count_t>(count));
        int crossings = 0;
        double first = -1;
        double last = -1;
        // Only the middle second is used, away from the converter's start and end.
        for (int i = rate; i < 2 * rate; ++i) {
            const double a = out.samples[static_cast<std::size_t>((i - 1) * c.channels)];
            const double b = out.samples[static_cast<std::size_t>(i * c.channels)];
            if (a < 0 && b >= 0) {
                // The crossing position is interpolated linearly between the two samples: a = -3
                // and b = 1 put it at i - 1 + 0.75.
                const double at = (i - 1) + a / (a - b);
                first = first < 0 ? at : first;
                last = at;
                ++crossings;
            }
        }
        ASSERT_GT(crossings, 2);
        // crossings - 1 whole periods lie between the first and the last crossing. An octave up
        // gives about 882 Hz, and 1200 * log2(882 / 441) is 1200 cents.
        const double hertz = (crossings - 1) * rate / (last - first);
        EXPECT_NEAR(1200 * std::log2(hertz / 441.0), c.cents, 5) << hertz << " Hz";
        fs::remove(folder() / c.output);
    }
}

TEST_F(TonvareConvert, ExtensibleEightBitMonoKeepsTheWindowsBytes)
{
    // A header from extensibleHeaderTable over 5000 samples of noise still takes the header rule,
    // so the bytes must equal fconvImage.
    const Bytes header = extensibleHeaderTable(5000).bytes();
    writeFile(folder() / "ext.wav", concatenated(header, noise(5000, 4)));
    const RunResult result = run({ "--pitch", "-30", "ext.wav" }, folder());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(folder() / "-30_ext.wav"), fconvImage(folder() / "ext.wav", -30));
}

// The header claims 2 channels of 16 bits. --force converts it by the header rule anyway, with
// bytes equal to fconvImage.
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
    // canonicalHeader(0x7fffffff) claims the maximum, while only 1000 samples follow.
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
            // The expected sample count comes from the engine's own length rule for 1000 samples
            // at this pitch. The file must be the 44-byte header, those n bytes and one more.
            const std::int32_t n =
                engine::outputLength(1000, engine::singlePrecisionPitchFactor(v)).value();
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
    // 88200 stereo frames: four seconds at 22050 Hz.
    std::vector<short> samples;
    for (int i = 0; i < 2 * 88200; ++i)
        samples.push_back(static_cast<short>(i * 997 % 50000 - 25000));
    writeSound(folder() / "cut.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, samples);
    // Cutting the file to half its size leaves a stream libsndfile reads only in part.
    // decodedFrames::count gives how many frames still decode, which must be some but fewer than
    // were written.
    fs::resize_file(folder() / "cut.ogg", fs::file_size(folder() / "cut.ogg") / 2);
    const sf_count_t held = decodedFrames::count((folder() / "cut.ogg").string());
    ASSERT_GT(held, 0);
    ASSERT_LT(held, 88200);

    writeSound(
        folder() / "dump.sds", SF_FORMAT_SDS | SF_FORMAT_PCM_16, 1, std::vector<short>(1000, 1200));
    // Bytes 10..12 hold the length in 16-bit words, 7 bits a byte: 2^21 - 1.
    Bytes dump = readFile(folder() / "dump.sds");
    // The three bytes carry 7 bits each, lowest first: 1000 is 104 + 7 * 128.
    ASSERT_EQ(dump[10] + dump[11] * 128 + dump[12] * 16384, 1000);
    // 0x7f in each gives 127 + 127 * 128 + 127 * 16384 = 2097151.
    dump[10] = dump[11] = dump[12] = 0x7f;
    writeFile(folder() / "dump.sds", dump);

    fs::create_directory(folder() / "out");
    const RunResult result =
        run({ "--semitones", "3", "cut.ogg", "dump.sds", "-d", "out" }, folder());
    // The refused dump makes the exit status 1, while the Ogg file still converts.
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
    // The result's length follows the frames that decode, not the frames first written.
    EXPECT_EQ(info.frames,
        static_cast<sf_count_t>(std::floor(static_cast<double>(held) * std::exp2(-3.0 / 12))));
}

// Float masters with NaN and infinities: every integer output takes NaN as silence and an
// infinity as full scale, the same as a master that holds those values.
TEST_F(TonvareConvert, NanIsSilenceAndInfinityFullScale)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Writes mono float WAV at 22050 Hz; a failed assertion ends only the lambda.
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

    // Ratio 1 keeps the length, so the seven values come out one for one, each the code the
    // matching value of plain.wav gives.
    const RunResult eightBit = run({ "--ratio", "1", "--to-8bit-mono", "nan.wav" }, folder());
    ASSERT_EQ(eightBit.exitCode, 0) << eightBit.err;
    // Codes clamp(round(x * 128) + 128, 0, 255), here less 128.
    EXPECT_EQ(readSound(folder() / "x1_nan.wav", 8).samples,
        (std::vector<int> { 64, 0, -64, 127, -128, 0, 32 }));

    // FLAC holds 16-bit integers here; Vorbis encodes without NaN.
    for (const char *output : { "out.flac", "out.ogg" }) {
        SCOPED_TRACE(output);
        // -700 cents, 7 semitones down, makes the result 2^(7/12) times longer: 7 frames give
        // floor(10.49), which is 10.
        std::vector<std::string> arguments { "--cents", "-700", "nan.wav", "-o", output };
        const RunResult withNan = run(arguments, folder());
        ASSERT_EQ(withNan.exitCode, 0) << withNan.err;
        const SoundFile converted = readSound(folder() / output, 16);
        // In {--cents, -700, input, -o, output} the input is at index size - 3. The output name
        // changes too, so both results exist side by side.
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
    // 200 zero bytes of 16-bit data under a header whose rate is 0.
    writeFile(
        folder() / "rate0.wav", canonicalWav(Bytes(200), { .sampleRate = 0, .bitsPerSample = 16 }));
    const RunResult result = run({ "--semitones", "1", "rate0.wav" }, folder());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
        "tonvare-convert: cannot read \"rate0.wav\" as a sound: the file says its sample rate is "
        "0\n");
    // Nothing is written beside it.
    EXPECT_EQ(fileNames(folder()), (std::vector<std::string> { "rate0.wav" }));
}

// Opening a named pipe would wait for a writer for ever, and the files after it would never be
// converted.
TEST_F(TonvareConvert, WhatIsNotARegularFileIsRefusedAtOnce)
{
    // A named pipe, a folder named like a WAV and /dev/null each come before a good master. With
    // and without --force, each must be refused in one line naming its kind, and good.wav must
    // still convert.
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
        // Only the good result appears, equal to fconvImage. It is removed so the second pass
        // starts empty.
        EXPECT_EQ(fileNames(folder() / "out"), (std::vector<std::string> { "50_good.wav" }));
        EXPECT_EQ(
            readFile(folder() / "out" / "50_good.wav"), fconvImage(folder() / "good.wav", 50));
        fs::remove(folder() / "out" / "50_good.wav");
    }
}

TEST_F(TonvareConvert, FailuresLeaveNoOutputAndKeepExistingFiles)
{
    // 20000 samples: at pitch 50 the result is about 20000 * 2^-0.5, some 14142 bytes, well past
    // the 4096-byte limit of the last case.
    const fs::path master = writeMaster("voice.wav", 20000);
    const Bytes masterBytes = readFile(master);
    // An old result under the name pitch 50 would give, to show that a failure leaves it as it
    // was.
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
        // After each case the folder holds exactly what it did before, and the old result and the
        // master keep their bytes.
        EXPECT_EQ(fileNames(folder()),
            (std::vector<std::string> { "50_voice.wav", "plain-file", "voice.wav" }));
        EXPECT_EQ(readFile(folder() / "50_voice.wav"), oldResult);
        EXPECT_EQ(readFile(master), masterBytes);
    }
}

// The 8192-byte limit lets small.wav's result through, some 2000 bytes at -100, twice its 1000
// samples, but not big.wav's 200000. big.wav fails first with one line on stderr, and small.wav is
// still converted.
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

// Progress lines appear for two files on a terminal, but not with --quiet, not for one small file
// and not into a file. A summary line ends the terminal runs without --quiet, and withoutSummary
// removes it before the rest is checked.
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
        // The counts the summary line must give; none when no summary may be shown.
        std::optional<std::string> summary;
    };
    const Case cases[] = {
        { "several files on a terminal", { "-p", "50", "a.wav", "b.wav" }, true, true,
            "2 converted, 0 refused" },
        { "quiet on a terminal", { "-p", "50", "--quiet", "a.wav", "b.wav" }, true, false, {} },
        { "one small file on a terminal", { "-p", "50", "a.wav" }, true, false,
            "1 converted, 0 refused" },
        { "several files into a file", { "-p", "50", "a.wav", "b.wav" }, false, false, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder(), {}, c.onTerminal);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // A case with no summary compares the whole of stderr.
        const std::string err = c.summary ? withoutSummary(result.err, *c.summary) : result.err;
        if (c.progressExpected) {
            EXPECT_NE(err.find("[1/2] a.wav"), std::string::npos) << err;
            // "[2/2] b.wav  100%" shows the last file reaching its end.
            EXPECT_NE(err.find("[2/2] b.wav  100%"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // The conversion itself happens in every case.
        EXPECT_TRUE(fs::exists(folder() / "50_b.wav"));
    }
}

TEST_F(TonvareConvert, SecondInputWithTheSameOutputIsAnError)
{
    // Under -d out, a/voice.wav and b/voice.wav both map to out/50_voice.wav.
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
    // The first input's result replaces the earlier file. The second input is refused with a
    // message naming both inputs, and c.wav still converts.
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
    // "c.wav" and "./c.wav" are the same file, and their results "-20_c.wav" and "./-20_c.wav" are
    // one path.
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

// An output that is a named pipe, or, only as root, a character device or a link to one, must be
// refused with a message naming its kind and left as it is, by both conversion paths. The
// 20-second alarm ends a run that would otherwise wait on the pipe.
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
            // The output keeps its type. fs::status follows the link, so link.wav must still reach
            // a character device.
            EXPECT_EQ(fs::status(folder() / c.output).type(), c.type);
        }
    }
    // The link itself must still be there.
    EXPECT_EQ(fs::is_symlink(folder() / "link.wav"), deviceMade);
}

// Writing through a link rewrites its target and keeps the link. Writing over an existing file
// keeps its mode and, when the test is root and can give the file away, its owner and group.
TEST_F(TonvareConvert, ReplacedResultKeepsModeOwnerAndLinks)
{
    const fs::path master = writeMaster("voice.wav", 700);
    const Bytes expected = fconvImage(master, 50);
    fs::create_directory(folder() / "real");
    writeFile(folder() / "real" / "target.wav", Bytes { 'o', 'l', 'd' });
    fs::create_symlink("real/target.wav", folder() / "link.wav");
    writeFile(folder() / "private.wav", Bytes { 'o', 'l', 'd' });
    // A distinct mode, to compare with the mode after the run.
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
    // Only the permission bits: 07777 masks off the file type.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
}

// Names of 248, 251 and 255 bytes, the last being the usual longest file name on Linux. Each
// result must be written whole, as the only new name.
TEST_F(TonvareConvert, ResultsWithNamesUpTo255BytesAreWritten)
{
    const fs::path master = writeMaster("voice.wav", 300);
    const Bytes expected = fconvImage(master, -40);
    for (const std::size_t length : { 248u, 251u, 255u }) {
        SCOPED_TRACE(length);
        // length - 4 letters, then ".wav".
        const std::string name = std::string(length - 4, 'n') + ".wav";
        const RunResult result = run({ "--pitch", "-40", "voice.wav", "-o", name }, folder());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(readFile(folder() / name), expected);
        EXPECT_EQ(fileNames(folder()), (std::vector<std::string> { name, "voice.wav" }));
        fs::remove(folder() / name);
    }
    // The suggested name of an input named with 251 bytes is 254 bytes long.
    const std::string input = std::string(247, 'i') + ".wav";
    // The rename keeps the bytes, so the result must still equal `expected`.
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
        "allow new files, so the result was made whole first and its old contents were kept in a "
        "recovery file until it was in place\n");
    // The in-place write must match fconvImage. A new name in closed is refused with "Permission
    // denied", leaving only the old result's name.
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
        "allow new files, so the result was made whole first and its old contents were kept in a "
        "recovery file until it was in place\n");
    EXPECT_EQ(readFile(closed / "3st_voice.wav"), readFile(folder() / "usual.wav"));
}

// A recovery pair left in the cache folder is reported by the next run, even with --dry-run. The
// message names the kept copy, its destination and the commands to restore or delete it.
TEST_F(TonvareConvert, RecoveryFileLeftByACutShortRunIsNamedByTheNextRun)
{
    // What a write in place killed by SIGKILL leaves (tested for real in the engine's tests): the
    // old contents and the file naming their destination, in the user's recovery folder.
    const fs::path recovery =
        fs::path(cacheFolders()) / std::to_string(geteuid()) / "tonvare" / "recovery";
    fs::create_directories(recovery);
    const fs::path kept = recovery / "50_voice.wav.Qx3kPa.kept";
    writeFile(kept, Bytes(100, 0x22));
    const std::string destination = (folder() / "closed/50_voice.wav").string();
    const std::string named = destination + "\n";
    // The companion file holds the destination's path, ended by a line end.
    writeFile(fs::path(kept.string() + ".destination"), Bytes(named.begin(), named.end()));
    writeMaster("voice.wav", 300);

    const RunResult result = run({ "--dry-run", "--pitch", "50", "voice.wav" }, folder());
    // Removed right after the run: the cache folder is shared by every run of the test program,
    // and later runs must not report this pair.
    fs::remove_all(recovery);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string k = kept.string();
    EXPECT_EQ(result.err,
        "tonvare-convert: \"" + k + "\" holds the old contents of \"" + destination
            + "\", kept while it was written over in place by a run that did not finish. If \""
            + destination + "\" is damaged, put them back with: cp -- '" + k + "' '" + destination
            + "' && rm -- '" + k + "' '" + k
            + ".destination'. If it is whole, delete the copy with: rm -- '" + k + "' '" + k
            + ".destination'\n");
}

// Pitch -100 and -12 semitones both double the length, so 800 samples need some 1600 bytes of
// result, past the 1200-byte limit. The result cannot be made in the temporary folder, and the old
// result must stay.
TEST_F(TonvareConvert, FailedResultInPlaceLeavesTheOldResultAsItWas)
{
    // As above, "closed" takes no new file from the converter, and its old result of 1000 bytes
    // is writable. No file may grow past 1200 bytes, so making the result (twice the master's
    // 800 samples) in the temporary folder fails part-way, by the header rule's threads and
    // through libsndfile alike, before the old result is touched.
    const char *configuredTemporary = std::getenv("TMPDIR");
    const std::string temporary =
        configuredTemporary && *configuredTemporary ? configuredTemporary : "/tmp";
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
            "its folder takes no new files, and the result cannot be made in \"" + temporary
                + "\" first (File too large), so it was left as it was" },
        { "libsndfile", { "--semitones", "-12" }, "closed/-12st_voice.wav", "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The old result is rewritten in each pass, at 0666 so that nobody may write it.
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
        // The reason on the libsndfile path is not fixed, so only the message's start is checked.
        if (!c.reason.empty()) {
            EXPECT_EQ(result.err, start + c.reason + "\n");
        }
        // The old bytes are intact; the file is then removed so that closed ends empty.
        EXPECT_EQ(readFile(folder() / c.output), old);
        fs::remove(folder() / c.output);
    }
    EXPECT_EQ(fileNames(closed), std::vector<std::string> {});
}

// The files in `folder` that process `pid` holds open, other than `except`, by the names their
// descriptors show: an unnamed file shows as "FOLDER/#INODE (deleted)".
std::vector<std::string> filesOpenIn(pid_t pid, const fs::path &folder, const fs::path &except)
{
    // Reads the links under /proc/<pid>/fd. An error, for instance a descriptor closed between
    // listing and reading, skips that entry, and if the list cannot be opened nothing is found.
    // `except` lets the caller leave out the input.
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry :
        fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // read_symlink clears `error` on success, so one failed entry does not hide later ones.
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.parent_path() == folder && target != except) {
            names.push_back(target.filename().string());
        }
    }
    return names;
}

// Waits until `outputOpen` says that the converter `child` holds its output, for ten seconds at
// the most, then sends it `signalNumber` and gives its wait status. `opened` says whether it did.
int signalOnceOpen(
    pid_t child, int signalNumber, bool &opened, const std::function<bool()> &outputOpen)
{
    opened = false;
    // Up to 20000 checks 500 microseconds apart: at most ten seconds of sleeping.
    for (int attempt = 0; attempt < 20000 && !opened; ++attempt) {
        opened = outputOpen();
        if (!opened) {
            usleep(500);
        }
    }
    // The signal is sent even when the output never opened, so the child never outlives the test;
    // the caller's assertion reports that case.
    kill(child, signalNumber);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

// Each of three signals, on each conversion path, must end the converter by that same signal and
// leave no file beside the master.
TEST_F(TonvareConvert, InterruptOrKillLeavesNoFileBehind)
{
    // About 85 million output samples: the conversion is still writing when the signal comes.
    writeMaster("long.wav", 30000000, 5);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
    };
    // -150 by the header rule and -18 semitones through libsndfile both lengthen the sound by
    // 2^1.5.
    const Case cases[] = {
        { "the 8-bit streaming conversion", { "--quiet", "--pitch", "-150", "long.wav" } },
        { "the conversion through libsndfile", { "--quiet", "--semitones", "-18", "long.wav" } },
    };
    for (const Case &c : cases) {
        for (const int signalNumber : { SIGINT, SIGTERM, SIGKILL }) {
            SCOPED_TRACE(std::string(c.name) + ", " + strsignal(signalNumber));
            const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(devNull, 0);
            // A direct fork instead of run(), so the test holds the child's pid to watch and
            // signal it.
            const pid_t child = fork();
            if (child == 0) {
                RunOptions options;
                options.workingFolder = folder();
                // --quiet and /dev/null on stdout and stderr, so the output needs no reader; stdin
                // stays the test's own.
                execConverter(c.arguments, options, devNull, devNull);
            }
            close(devNull);
            ASSERT_GT(child, 0);

            // The output is open once the child holds a file in the folder other than its input.
            bool outputOpen = false;
            const int status = signalOnceOpen(child, signalNumber, outputOpen,
                [&] { return !filesOpenIn(child, folder(), folder() / "long.wav").empty(); });
            ASSERT_TRUE(outputOpen) << "the converter never opened its output";
            // Death by that same signal: the converter must not turn it into an exit status.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
            EXPECT_EQ(fileNames(folder()), std::vector<std::string> { "long.wav" });
        }
    }
}

TEST_F(TonvareConvert, DashDigitNamesAreInputsAndDoubleDashEndsOptions)
{
    // Names the converter itself gives results at negative pitches, and names that only "--"
    // makes inputs.
    const fs::path voice = writeMaster("-30_voice.wav", 400, 1);
    writeMaster("-25c_x.wav", 500, 2);
    writeMaster("-x.wav", 300, 3);
    writeMaster("--quiet", 200, 4);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> results;
        std::string message;
    };
    const Case cases[] = {
        { "a result of a negative pitch", { "--pitch", "50", "-30_voice.wav" }, 0,
            { "50_-30_voice.wav" }, "" },
        { "a result of negative cents", { "--cents", "-25", "-25c_x.wav" }, 0,
            { "-25c_-25c_x.wav" }, "" },
        { "before the options", { "-30_voice.wav", "-25c_x.wav", "-p", "-30" }, 0,
            { "-30_-25c_x.wav", "-30_-30_voice.wav" }, "" },
        { "as the value of -o", { "-p", "50", "-x.wav", "-o", "-30_out.wav" }, 2, {},
            "tonvare-convert: unknown option \"-x.wav\"\n" },
        { "a dash and a letter after --", { "-p", "50", "--", "-x.wav" }, 0, { "50_-x.wav" }, "" },
        { "an option's name after --", { "-p", "50", "--", "--quiet" }, 0, { "50_--quiet.wav" },
            "" },
        { "a missing file named like an option after --", { "-p", "50", "--", "-q" }, 1, {},
            "tonvare-convert: cannot open \"-q\": No such file or directory\n" },
        { "--help after -- is an input", { "-p", "50", "--", "--help" }, 1, {},
            "tonvare-convert: cannot open \"--help\": No such file or directory\n" },
    };
    // Taken after the masters are made. Each case's expected listing is these names plus its
    // results, sorted the same way fileNames sorts.
    const std::vector<std::string> masters = fileNames(folder());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        EXPECT_EQ(result.exitCode, c.exitCode);
        if (c.exitCode == 2) {
            // Usage errors print the usage after the message, so only the message's start is
            // compared.
            EXPECT_EQ(result.err.substr(0, c.message.size()), c.message);
        } else {
            EXPECT_EQ(result.err, c.message);
        }
        EXPECT_EQ(result.out, "");
        std::vector<std::string> expected = masters;
        expected.insert(expected.end(), c.results.begin(), c.results.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(fileNames(folder()), expected);
        for (const std::string &name : c.results) {
            fs::remove(folder() / name);
        }
    }
    // A dash-digit input must convert to the exact header-rule bytes.
    const RunResult exact = run({ "-p", "-30", "-30_voice.wav" }, folder());
    ASSERT_EQ(exact.exitCode, 0) << exact.err;
    EXPECT_EQ(readFile(folder() / "-30_-30_voice.wav"), fconvImage(voice, -30));
}

// A run reading standard input must give the bytes that a named input gives with -o file.wav, over
// pipes and regular files alike. A named input written to standard output must give the bytes of
// its default result.
TEST_F(TonvareConvert, StandardInputAndOutputGiveTheBytesOfFiles)
{
    // An 8-bit master by the header rule, one whose size field claims 2 GiB but that holds 3000
    // samples, a 16-bit WAV through libsndfile, and containers that libsndfile cannot read from a
    // pipe (FLAC fails to open, CAF gives no frames, RF64 loses its last ones).
    const fs::path master = writeMaster("voice.wav", 40000, 5);
    // 0x7FFFFFF0 samples are claimed and 3000 are held.
    Bytes claiming = canonicalHeader(0x7FFFFFF0);
    claiming = concatenated(claiming, noise(3000, 6));
    writeFile(folder() / "claiming.wav", claiming);
    std::vector<short> stereo;
    for (int i = 0; i < 2 * 6000; ++i) {
        stereo.push_back(static_cast<short>((i * 4099) % 65536 - 32768));
    }
    writeSound(folder() / "sixteen.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, stereo);
    writeSound(folder() / "sixteen.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, stereo);
    writeSound(folder() / "sixteen.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 2, stereo);
    writeSound(folder() / "sixteen.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2, stereo);
    // A private TMPDIR for the converter, which must stay empty after every standard-stream run.
    const TempDir temporary;
    struct Case
    {
        const char *input;
        std::vector<std::string> unit;
    };
    const Case cases[] = {
        { "voice.wav", { "--pitch", "50" } },
        { "voice.wav", { "--pitch", "-150" } },
        { "claiming.wav", { "--pitch", "-30" } },
        { "sixteen.wav", { "--semitones", "3" } },
        { "sixteen.wav", { "--pitch", "50" } },
        { "sixteen.flac", { "--cents", "-700" } },
        { "sixteen.caf", { "--ratio", "1.5" } },
        { "sixteen.rf64", { "--pitch", "20" } },
    };
    for (const Case &c : cases) {
        const Bytes input = readFile(folder() / c.input);
        std::vector<std::string> arguments = c.unit;
        arguments.insert(arguments.end(), { c.input, "-o", "file.wav" });
        // What the file gives, as a WAV and in its own container (the default name's).
        const RunResult fromFile = run(arguments, folder());
        ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
        arguments.back() = "-";
        RunOptions toStdout;
        toStdout.workingFolder = folder();
        toStdout.environment = { "TMPDIR=" + temporary.path().string() };
        // With -o - and a named input, stdout must carry the same bytes as the default result
        // beside the input, in the input's own container.
        const RunResult ownContainer = run(arguments, toStdout);
        ASSERT_EQ(ownContainer.exitCode, 0) << ownContainer.err;
        const fs::path named = folder() / "named" / c.input;
        fs::create_directories(named.parent_path());
        fs::copy_file(folder() / c.input, named, fs::copy_options::overwrite_existing);
        std::vector<std::string> beside = c.unit;
        beside.push_back(named.string());
        ASSERT_EQ(run(beside, folder()).exitCode, 0);
        // The default name's prefix by unit: "50_", "3st_", "-700c_" or "x1.5_", before the
        // input's name.
        const Bytes inOwnContainer = readFile(named.parent_path()
            / (c.unit[0] == "--pitch"            ? c.unit[1] + "_"
                    : c.unit[0] == "--semitones" ? c.unit[1] + "st_"
                    : c.unit[0] == "--cents"     ? c.unit[1] + "c_"
                                                 : "x" + c.unit[1] + "_")
                  .append(c.input));
        EXPECT_EQ(Bytes(ownContainer.out.begin(), ownContainer.out.end()), inOwnContainer)
            << c.input;
        fs::remove_all(folder() / "named");

        struct Stream
        {
            const char *name;
            bool inputThroughPipe;
            bool outputThroughPipe;
            const char *output;
        };
        // The four pairings of stdin as a pipe or a regular file with output to a named file, a
        // stdout pipe or a stdout file.
        const Stream streams[] = {
            { "stdin a pipe, into a file", true, false, "piped.wav" },
            { "stdin a regular file, into a file", false, false, "redirected.wav" },
            { "stdin a pipe, stdout a pipe", true, true, "-" },
            { "stdin a regular file, stdout a file", false, false, "-" },
        };
        for (const Stream &stream : streams) {
            SCOPED_TRACE(
                std::string(c.input) + " " + c.unit[0] + " " + c.unit[1] + ", " + stream.name);
            std::vector<std::string> streamed = c.unit;
            streamed.insert(streamed.end(), { "-", "-o", stream.output });
            RunOptions options;
            options.workingFolder = folder();
            options.input = input;
            options.inputThroughPipe = stream.inputThroughPipe;
            options.outputThroughPipe = stream.outputThroughPipe;
            options.environment = { "TMPDIR=" + temporary.path().string() };
            const RunResult result = run(streamed, options);
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.err, "");
            const Bytes expected = readFile(folder() / "file.wav");
            if (std::string(stream.output) == "-") {
                // From stdin, the result must have file.wav's bytes, whichever way it arrives.
                EXPECT_TRUE(Bytes(result.out.begin(), result.out.end()) == expected);
            } else {
                EXPECT_EQ(result.out, "");
                EXPECT_TRUE(readFile(folder() / stream.output) == expected);
                fs::remove(folder() / stream.output);
            }
            // No temporary file may be left behind in any pairing.
            EXPECT_EQ(fileNames(temporary.path()), std::vector<std::string> {});
        }
        fs::remove(folder() / "file.wav");
    }
    // The 8-bit master by the window's own image, so that the streams are held to it too.
    EXPECT_EQ(readFile(folder() / "claiming.wav"), claiming);
    RunOptions options;
    options.workingFolder = folder();
    options.input = readFile(master);
    // Reads a master through a stdin pipe and writes to a stdout file; the bytes must equal
    // fconvImage.
    const RunResult piped = run({ "-p", "50", "-", "-o", "-" }, options);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_TRUE(Bytes(piped.out.begin(), piped.out.end()) == fconvImage(master, 50));
}

// Each unusable stream must give exit 1 with one line on stderr, nothing on stdout, no new file
// and nothing in the temporary folder.
TEST_F(TonvareConvert, StandardStreamsThatCannotServeAreClearErrors)
{
    writeMaster("voice.wav", 500);
    const TempDir temporary;
    Bytes text = { 'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'u', 'n', 'd', '\n' };
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        std::optional<Bytes> input;
        bool stdinOnTerminal;
        bool stdoutOnTerminal;
        std::string message;
    };
    const Case cases[] = {
        { "empty stdin", { "--semitones", "3", "-", "-o", "out.wav" }, Bytes {}, false, false,
            "tonvare-convert: cannot read standard input as a sound: " },
        { "text on stdin", { "--pitch", "50", "-", "-o", "-" }, text, false, false,
            "tonvare-convert: cannot read standard input as a sound: " },
        { "stdin a terminal", { "--pitch", "50", "-", "-o", "out.wav" }, {}, true, false,
            "tonvare-convert: cannot read standard input: it is a terminal; send a sound file "
            "into it through a pipe or with \"<\"\n" },
        { "stdout a terminal", { "--pitch", "50", "voice.wav", "-o", "-" }, {}, false, true,
            "tonvare-convert: cannot write standard output: it is a terminal; send it into a "
            "pipe or a file with \">\"\n" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.workingFolder = folder();
        options.input = c.input;
        options.stdinOnTerminal = c.stdinOnTerminal;
        options.stdoutOnTerminal = c.stdoutOnTerminal;
        // The alarm ends a run that would wait on the terminal for typing.
        options.alarmSeconds = 20;
        options.environment = { "TMPDIR=" + temporary.path().string() };
        const RunResult result = run(c.arguments, options);
        EXPECT_EQ(result.exitCode, 1);
        // The reason in the first two cases comes from the reader, so only the message's start is
        // checked.
        EXPECT_EQ(result.err.substr(0, c.message.size()), c.message);
        EXPECT_EQ(lineCount(result.err), 1u) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(fileNames(folder()), std::vector<std::string> { "voice.wav" });
        EXPECT_EQ(fileNames(temporary.path()), std::vector<std::string> {});
    }
}

TEST_F(TonvareConvert, StandardOutputLeavesNothingInTheTemporaryFolderWhenInterrupted)
{
    // The result is held in an unnamed file with no folder around it, so that even SIGKILL, which
    // no handler sees, strands nothing.
    writeMaster("long.wav", 30000000, 5);
    // TMPDIR points here. The unnamed file must show among the child's open files in this folder,
    // and after each signal nothing may be listed in it.
    const TempDir temporary;
    for (const int signalNumber : { SIGINT, SIGTERM, SIGKILL }) {
        SCOPED_TRACE(strsignal(signalNumber));
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(devNull, 0);
        RunOptions options;
        options.workingFolder = folder();
        options.environment = { "TMPDIR=" + temporary.path().string() };
        const pid_t child = fork();
        if (child == 0) {
            execConverter(
                { "--quiet", "--pitch", "-150", "long.wav", "-o", "-" }, options, devNull, devNull);
        }
        close(devNull);
        ASSERT_GT(child, 0);
        // The conversion is under way once the child holds its unnamed result in the folder.
        bool outputOpen = false;
        const int status = signalOnceOpen(child, signalNumber, outputOpen,
            [&] { return !filesOpenIn(child, temporary.path(), {}).empty(); });
        ASSERT_TRUE(outputOpen) << "the converter never opened its output";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
        EXPECT_EQ(fileNames(temporary.path()), std::vector<std::string> {});
    }
}

// With --no-clobber an existing result, even a dangling link, is kept and its input skipped with
// one line, while the other inputs convert. Each case runs once into a file and once on a
// terminal.
TEST_F(TonvareConvert, NoClobberKeepsExistingResultsAndSaysSo)
{
    const fs::path a = writeMaster("a.wav", 600, 1);
    writeMaster("b.wav", 700, 2);
    const Bytes old = { 'o', 'l', 'd' };
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        // The results there before the run, with "old" in them; a dangling link when it starts
        // with '@'.
        std::vector<std::string> existing;
        std::vector<std::string> written;
        std::string message;
        std::string summary;
    };
    const Case cases[] = {
        { "one of two exists", { "--no-clobber", "-p", "50", "a.wav", "b.wav" }, { "50_a.wav" },
            { "50_b.wav" }, "tonvare-convert: skipping \"a.wav\": \"50_a.wav\" already exists\n",
            "1 converted, 1 skipped, 0 refused" },
        { "through libsndfile", { "--semitones", "-3", "a.wav", "--no-clobber" }, { "-3st_a.wav" },
            {}, "tonvare-convert: skipping \"a.wav\": \"-3st_a.wav\" already exists\n",
            "0 converted, 1 skipped, 0 refused" },
        { "an explicit output", { "--no-clobber", "-p", "50", "a.wav", "-o", "out.wav" },
            { "out.wav" }, {}, "tonvare-convert: skipping \"a.wav\": \"out.wav\" already exists\n",
            "0 converted, 1 skipped, 0 refused" },
        { "a dangling link", { "--no-clobber", "-p", "50", "a.wav" }, { "@50_a.wav" }, {},
            "tonvare-convert: skipping \"a.wav\": \"50_a.wav\" already exists\n",
            "0 converted, 1 skipped, 0 refused" },
        { "nothing exists", { "--no-clobber", "-p", "50", "a.wav", "b.wav" }, {},
            { "50_a.wav", "50_b.wav" }, "", "2 converted, 0 refused" },
    };
    for (const Case &c : cases) {
        for (const bool onTerminal : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (onTerminal ? " on a terminal" : ""));
            for (const std::string &name : c.existing) {
                if (name[0] == '@') {
                    // A link to "missing.wav", which never exists.
                    fs::create_symlink("missing.wav", folder() / name.substr(1));
                } else {
                    writeFile(folder() / name, old);
                }
            }
            RunOptions options;
            options.workingFolder = folder();
            options.stderrOnTerminal = onTerminal;
            const RunResult result = run(c.arguments, options);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            std::string err = result.err;
            if (onTerminal) {
                // The messages without the progress lines among them.
                err.clear();
                for (const std::string &line :
                    terminalLines(withoutSummary(result.err, c.summary))) {
                    // Progress lines start with "["; the other pieces are the messages, each given
                    // back its line end.
                    if (!line.starts_with("[")) {
                        err += line + "\n";
                    }
                }
            }
            EXPECT_EQ(err, c.message);
            for (const std::string &name : c.existing) {
                if (name[0] == '@') {
                    EXPECT_EQ(fs::read_symlink(folder() / name.substr(1)), "missing.wav");
                    fs::remove(folder() / name.substr(1));
                } else {
                    EXPECT_EQ(readFile(folder() / name), old) << name;
                    fs::remove(folder() / name);
                }
            }
            for (const std::string &name : c.written) {
                // "50_a.wav".substr(3) is "a.wav", the master the result came from; every case
                // that writes uses pitch 50.
                EXPECT_EQ(readFile(folder() / name), fconvImage(folder() / name.substr(3), 50));
                fs::remove(folder() / name);
            }
            // Only the masters remain after each case.
            EXPECT_EQ(fileNames(folder()), (std::vector<std::string> { "a.wav", "b.wav" }));
        }
    }
    EXPECT_TRUE(fs::exists(a));
}

// --dry-run prints "input -> output" for each input on stdout and reads and writes nothing.
// missing.wav is listed though it is absent, and the old out/50_a.wav keeps "old".
TEST_F(TonvareConvert, DryRunPrintsTheResultsAndTouchesNothing)
{
    writeMaster("a.wav", 600, 1);
    writeMaster("-30_b.wav", 700, 2);
    fs::create_directory(folder() / "out");
    writeFile(folder() / "out" / "50_a.wav", Bytes { 'o', 'l', 'd' });
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        { "beside the inputs", { "--dry-run", "-p", "50", "a.wav", "-30_b.wav", "missing.wav" },
            "a.wav -> 50_a.wav\n-30_b.wav -> 50_-30_b.wav\nmissing.wav -> 50_missing.wav\n", "" },
        { "into a folder, with --to-8bit-mono",
            { "--semitones", "-2.5", "--to-8bit-mono", "-d", "out", "a.wav", "--dry-run" },
            "a.wav -> out/-2.5st_a.wav\n", "" },
        { "to an output", { "--dry-run", "--cents", "25", "a.wav", "-o", "x.flac" },
            "a.wav -> x.flac\n", "" },
        { "between standard streams, reading nothing", { "--dry-run", "-p", "5", "-", "-o", "-" },
            "- -> -\n", "" },
        { "with --no-clobber", { "--dry-run", "--no-clobber", "-p", "50", "-d", "out", "a.wav" },
            "", "tonvare-convert: skipping \"a.wav\": \"out/50_a.wav\" already exists\n" },
    };
    // Taken once; every case must leave the folder exactly like this.
    const std::vector<std::string> before = fileNames(folder());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.workingFolder = folder();
        // Stdin on a terminal: a run that read it would fail.
        options.stdinOnTerminal = true;
        options.alarmSeconds = 20;
        const RunResult result = run(c.arguments, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(fileNames(folder()), before);
        // The old result is neither replaced nor joined by new files.
        EXPECT_EQ(fileNames(folder() / "out"), std::vector<std::string> { "50_a.wav" });
        EXPECT_EQ(readFile(folder() / "out" / "50_a.wav"), (Bytes { 'o', 'l', 'd' }));
    }
}

// --version wins over every other argument, even a usage error: exit 0, the build's
// TONVARE_VERSION and the licence on stdout, and no file written.
TEST_F(TonvareConvert, VersionIsTheProjectsVersion)
{
    writeMaster("voice.wav", 100);
    const std::string version =
        std::string("tonvare-convert ") + TONVARE_VERSION + "\nLicence: GPL-3.0-or-later\n";
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        { "alone", { "--version" } },
        { "among other options", { "--pitch", "50", "voice.wav", "--version" } },
        { "with a usage error", { "--pitch", "999", "--version" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, version);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(fileNames(folder()), std::vector<std::string> { "voice.wav" });
    }
}

// The progress width comes from the terminal when it tells one, else from COLUMNS, else 80. Every
// progress line stays below it, a long name loses its start behind "...", and the run ends with a
// summary after a clear code.
TEST_F(TonvareConvert, ProgressIsCutToTheTerminalWidthAndASummaryEndsTheRun)
{
    const std::string longName = std::string(40, 'n') + "_voice.wav";
    writeMaster("a.wav", 1000, 1);
    writeMaster(longName, 1000, 2);
    // Only four bytes, so the file is refused and the run exits with 1.
    writeFile(folder() / "broken.wav", Bytes { 'R', 'I', 'F', 'F' });
    struct Case
    {
        const char *name;
        unsigned short terminalColumns;
        std::vector<std::string> environment;
        std::size_t width;
    };
    const Case cases[] = {
        { "the terminal's width", 30, { "COLUMNS" }, 30 },
        { "the terminal's width over COLUMNS", 30, { "COLUMNS=60" }, 30 },
        { "COLUMNS when the terminal gives none", 0, { "COLUMNS=25" }, 25 },
        { "80 when neither tells", 0, { "COLUMNS" }, 80 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.workingFolder = folder();
        options.stderrOnTerminal = true;
        options.terminalColumns = c.terminalColumns;
        options.environment = c.environment;
        const RunResult result =
            run({ "-p", "50", "a.wav", "broken.wav", longName, "-d", "." }, options);
        EXPECT_EQ(result.exitCode, 1);
        const std::vector<std::string> lines = terminalLines(result.err);
        ASSERT_GE(lines.size(), 3u) << result.err;
        for (const std::string &line : lines) {
            // Every character here is one byte; the line may not reach the last column.
            if (line.starts_with("[")) {
                EXPECT_LT(line.size(), c.width) << line;
            }
        }
        // "[3/3] " and "  100%" around the name: the name keeps as many of its last characters
        // as fit after "...".
        const std::string fixed = "[3/3] ...";
        // kept = width - 1 - 9 - 6. At 30 columns that is 14, so the last 14 characters of the
        // 50-character name follow "[3/3] ..." in a 29-byte line. At 80 columns it is 64, so the
        // whole name is shown.
        const std::size_t kept = c.width - 1 - fixed.size() - 6;
        const std::string last = kept < longName.size()
            ? fixed + longName.substr(longName.size() - kept) + "  100%"
            : "[3/3] " + longName + "  100%";
        EXPECT_NE(std::find(lines.begin(), lines.end(), last), lines.end()) << result.err;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "[1/3] a.wav  100%"), lines.end());
        // 23 characters: the counts and the comma before the seconds.
        EXPECT_EQ(lines.back().substr(0, 23), "2 converted, 1 refused,") << lines.back();
        // The progress line before the summary ends with the clear code.
        EXPECT_TRUE(withoutSummary(result.err, "2 converted, 1 refused").ends_with("\x1b[K"));
        fs::remove(folder() / "50_a.wav");
        fs::remove(folder() / ("50_" + longName));
    }
}

// Writes a one-second sine of `hz` (white noise when hz is 0) as a PCM WAV file at `path`.
void writeTone(const fs::path &path, double hz, int sampleRate, int bits, int channels = 1)
{
    // White noise at 0.3, one second either way, written by testTones::pcmWav at the given width
    // and channel count.
    const testTones::Signal signal =
        hz > 0 ? testTones::sine(hz, 1.0, sampleRate) : testTones::whiteNoise(1.0, sampleRate, 0.3);
    writeFile(path, testTones::pcmWav(signal, sampleRate, bits, channels));
}

// The tab-separated fields of each line of `text`.
std::vector<std::vector<std::string>> tableRows(const std::string &text)
{
    // Splits on line ends, then on tabs. A trailing line end makes no empty row, since start then
    // reaches the end: "a\tb\nc\n" gives {a, b} and {c}.
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        std::vector<std::string> fields;
        std::size_t field = 0;
        for (std::size_t tab = line.find('\t'); tab != std::string::npos;
             field = tab + 1, tab = line.find('\t', field)) {
            fields.push_back(line.substr(field, tab - field));
        }
        fields.push_back(line.substr(field));
        rows.push_back(fields);
        // An npos end means the last line had no line end, and start jumps to the end to stop.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return rows;
}

// --detect prints a tab-separated table: a header, then per file its Hz, nearest note, cents from
// that note, a confidence and the root key the file states. At 440 Hz, 451 Hz is 42.75 cents above
// A4, "+43". At 432 Hz, 440 Hz is 31.8 cents above A4, "+32", while 451 Hz is 74.5 cents above,
// nearer A#4 at -25.
TEST_F(TonvareConvert, DetectPrintsEachFilesNoteAndCents)
{
    // The expected note and cents are 69 + 12 * log2(hz / reference), rounded.
    writeTone(folder() / "a4.wav", 440.0, 44100, 16);
    writeTone(folder() / "sharp.wav", 451.0, 44100, 24, 2);
    writeTone(folder() / "g3.wav", 196.0, 22050, 8);
    writeTone(folder() / "noise.wav", 0, 44100, 16);
    struct Row
    {
        const char *file;
        double hz; // 0: no clear pitch.
        const char *note;
        const char *cents;
    };
    struct Case
    {
        const char *name;
        std::vector<std::string> options;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        { "at 440 Hz", {},
            { { "a4.wav", 440.0, "A4", "+0" }, { "sharp.wav", 451.0, "A4", "+43" },
                { "g3.wav", 196.0, "G3", "+0" }, { "noise.wav", 0, "-", "-" } } },
        { "at 432 Hz", { "--reference", "432" },
            { { "a4.wav", 440.0, "A4", "+32" }, { "sharp.wav", 451.0, "A#4", "-25" } } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.options;
        arguments.push_back("--detect");
        for (const Row &row : c.rows) {
            arguments.push_back(row.file);
        }
        const RunResult result = run(arguments, folder());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const auto rows = tableRows(result.out);
        ASSERT_EQ(rows.size(), c.rows.size() + 1) << result.out;
        EXPECT_EQ(rows[0],
            (std::vector<std::string> { "file", "Hz", "note", "cents", "confidence", "root" }));
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const Row &row = c.rows[i];
            SCOPED_TRACE(row.file);
            ASSERT_EQ(rows[i + 1].size(), 6u);
            // None of these files states a root key.
            EXPECT_EQ(rows[i + 1][5], "-");
            EXPECT_EQ(rows[i + 1][0], row.file);
            EXPECT_EQ(rows[i + 1][2], row.note);
            EXPECT_EQ(rows[i + 1][3], row.cents);
            // The confidence must be at least 0.5 for a tone and below 0.5 for noise.
            const double confidence = std::stod(rows[i + 1][4]);
            if (row.hz == 0) {
                EXPECT_EQ(rows[i + 1][1], "-");
                EXPECT_LT(confidence, 0.5);
            } else {
                // Hz within 0.1%.
                EXPECT_NEAR(std::stod(rows[i + 1][1]), row.hz, row.hz * 0.001);
                EXPECT_GE(confidence, 0.5);
            }
        }
    }

    // A file that cannot be read gets a line on stderr and no row, and the exit status is 1.
    writeFile(folder() / "broken.wav", { 'R', 'I', 'F', 'F' });
    const RunResult broken = run({ "--detect", "broken.wav", "a4.wav" }, folder());
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.err.find("\"broken.wav\""), std::string::npos) << broken.err;
    EXPECT_EQ(lineCount(broken.err), 1u);
    ASSERT_EQ(tableRows(broken.out).size(), 2u) << broken.out;
    EXPECT_EQ(tableRows(broken.out)[1][0], "a4.wav");
}

// --set-root in place writes each file's detected root and changes nothing of the sound: only the
// RIFF size and an appended 36-byte "smpl" chunk.
TEST_F(TonvareConvert, SetRootWritesTheRootAndLeavesTheSound)
{
    writeTone(folder() / "sharp.wav", 451.0, 44100, 16);
    writeTone(folder() / "g3.wav", 196.0, 22050, 16);
    writeTone(folder() / "noise.wav", 0, 44100, 16);
    const Bytes sharpBefore = readFile(folder() / "sharp.wav");
    const Bytes g3Before = readFile(folder() / "g3.wav");
    const Bytes noiseBefore = readFile(folder() / "noise.wav");

    // In place: each file's detected note and cents; the file with no clear pitch is skipped.
    const RunResult set = run({ "--set-root", "sharp.wav", "noise.wav", "g3.wav" }, folder());
    // One skipped file makes the exit status 1, and the skipped file is untouched.
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_EQ(set.err, "tonvare-convert: \"noise.wav\" has no clear pitch; skipped\n");
    EXPECT_EQ(readFile(folder() / "noise.wav"), noiseBefore);
    // Only the RIFF size changes, and a "smpl" chunk of 36 bytes follows the sound.
    for (const auto &[name, before] :
        { std::pair { "sharp.wav", sharpBefore }, std::pair { "g3.wav", g3Before } }) {
        SCOPED_TRACE(name);
        const Bytes after = readFile(folder() / name);
        // 8 bytes of chunk header plus 36 of body.
        ASSERT_EQ(after.size(), before.size() + 8 + 36);
        // Compared from byte 8 on, since the first 8 bytes, "RIFF" and its size, may change.
        EXPECT_TRUE(std::equal(before.begin() + 8, before.end(), after.begin() + 8));
        EXPECT_EQ(
            std::string(after.begin() + before.size(), after.begin() + before.size() + 4), "smpl");
    }
    // --detect's last column is the root written: the note and cents it detects.
    const RunResult detect = run({ "--detect", "sharp.wav", "g3.wav" }, folder());
    auto rows = tableRows(detect.out);
    ASSERT_EQ(rows.size(), 3u) << detect.out << detect.err;
    for (std::size_t i = 1; i < 3; ++i) {
        // The root has no suffix when the cents read "+0", so G3 gives "G3" and 451 Hz gives
        // "A4+43".
        const std::string cents = rows[i][3] == "+0" ? "" : rows[i][3];
        EXPECT_EQ(rows[i][5], rows[i][2] + cents);
    }
    EXPECT_EQ(rows[1][5], "A4+43");

    // A note given is written as it is; -d leaves the input untouched.
    fs::create_directory(folder() / "out");
    const Bytes g3Rooted = readFile(folder() / "g3.wav");
    // The result in out gets the given note, and the input keeps its bytes.
    const RunResult named = run({ "--set-root", "C5", "-d", "out", "g3.wav" }, folder());
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(readFile(folder() / "g3.wav"), g3Rooted);
    rows = tableRows(run({ "--detect", "out/g3.wav" }, folder()).out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][5], "C5");

    // Tuning a file that states a root gives the note it lands on as the root, fine tune 0; a
    // FLAC result drops it and says so in one line.
    const RunResult tuned = run({ "--to-note", "C4", "g3.wav" }, folder());
    EXPECT_EQ(tuned.exitCode, 0) << tuned.err;
    // G3 to C4 is 500 cents, hence the name.
    rows = tableRows(run({ "--detect", "500c_g3.wav" }, folder()).out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][5], "C4");
    const RunResult flac = run({ "--semitones", "1", "sharp.wav", "-o", "sharp.flac" }, folder());
    EXPECT_EQ(flac.exitCode, 0);
    // FLAC drops the root with one line but still writes, with exit 0.
    EXPECT_EQ(flac.err,
        "tonvare-convert: \"sharp.flac\": FLAC keeps no root key: the root key was not saved\n");
    const RunResult refused = run({ "--set-root", "A4", "sharp.flac" }, folder());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("FLAC keeps no root key"), std::string::npos) << refused.err;
    // --set-root combined with a quality is a usage error.
    const RunResult usage = run({ "--set-root", "--quality", "clean", "g3.wav" }, folder());
    EXPECT_EQ(usage.exitCode, 2);
}

TEST_F(TonvareConvert, TunesEachFileOntoItsNote)
{
    // Each result is named after the shift 100 * (target - (69 + 12 * log2(hz / 440))) rounded,
    // which --dry-run names too, and detecting it gives the target note within 2 cents.
    writeTone(folder() / "sharp.wav", 451.0, 44100, 16);
    // 196 Hz is G3, note 55, exactly, so C4 (60) is +500 cents and Bb2 (46) is -900, which
    // --detect names A#2. 107 Hz at 432 Hz is note 44.84, so F#3 (54) is +916.
    writeTone(folder() / "g3.wav", 196.0, 22050, 8);
    writeTone(folder() / "low.wav", 107.0, 44100, 24, 2);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        const char *result;
        const char *note; // What --detect says of the result.
    };
    const Case cases[] = {
        { "451 Hz to the nearest note", { "--to-nearest-note", "sharp.wav" }, "-43c_sharp.wav",
            "A4" },
        { "an 8-bit G3 to C4", { "--to-note", "C4", "g3.wav" }, "500c_g3.wav", "C4" },
        { "an 8-bit G3 to the nearest C", { "--to-note", "C", "g3.wav" }, "500c_g3.wav", "C4" },
        { "G3 to Bb2", { "--to-note", "Bb2", "g3.wav" }, "-900c_g3.wav", "A#2" },
        { "107 Hz to F#3 at 432 Hz", { "--to-note", "F#3", "--reference", "432", "low.wav" },
            "916c_low.wav", "F#3" },
        { "an 8-bit G3 to C4 at its own length", { "--to-note", "C4", "--keep-length", "g3.wav" },
            "500c_kl_g3.wav", "C4" },
        { "451 Hz to the nearest note with its formants",
            { "--to-nearest-note", "--keep-length", "--formants", "sharp.wav" },
            "-43c_klf_sharp.wav", "A4" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // --dry-run detects and names the result, and writes nothing.
        std::vector<std::string> dryRun = c.arguments;
        // --dry-run goes first: it must detect, name the result and write nothing.
        dryRun.insert(dryRun.begin(), "--dry-run");
        const RunResult planned = run(dryRun, folder());
        EXPECT_EQ(planned.exitCode, 0) << planned.err;
        EXPECT_EQ(planned.out, c.arguments.back() + " -> " + c.result + "\n");
        EXPECT_FALSE(fs::exists(folder() / c.result));
        const RunResult result = run(c.arguments, folder());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        ASSERT_TRUE(fs::exists(folder() / c.result)) << result.err;
        std::vector<std::string> detect { "--detect", "--", c.result };
        // The 432 Hz case is checked against the reference it was tuned with.
        if (std::string(c.name).find("432") != std::string::npos) {
            detect.insert(detect.begin(), { "--reference", "432" });
        }
        const RunResult check = run(detect, folder());
        const auto rows = tableRows(check.out);
        ASSERT_EQ(rows.size(), 2u) << check.out << check.err;
        EXPECT_EQ(rows[1][2], c.note);
        // Within 2 cents of the target note.
        EXPECT_LE(std::abs(std::stoi(rows[1][3])), 2) << check.out;
        fs::remove(folder() / c.result);
    }
}

TEST_F(TonvareConvert, SkipsFilesWithNoClearPitchOrTooFarToGo)
{
    writeTone(folder() / "noise.wav", 0, 44100, 16);
    writeTone(folder() / "g3.wav", 196.0, 22050, 8);
    // 65.406 Hz is C2.
    writeTone(folder() / "c2.wav", 65.406, 22050, 16);
    // C2 to C4 is 2400 cents, beyond one and a half octaves; G3 to C4 is 500.
    const RunResult result = run({ "--to-note", "C4", "noise.wav", "c2.wav", "g3.wav" }, folder());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("\"noise.wav\" has no clear pitch; skipped"), std::string::npos)
        << result.err;
    EXPECT_NE(
        result.err.find("\"c2.wav\" (C2) to C4 would shift it +2400 cents"), std::string::npos)
        << result.err;
    // Two lines, one per skipped file; g3.wav still converts.
    EXPECT_EQ(lineCount(result.err), 2u) << result.err;
    EXPECT_EQ(fileNames(folder()),
        (std::vector<std::string> { "500c_g3.wav", "c2.wav", "g3.wav", "noise.wav" }));
}

// Each clash or bad value among the note options is a usage error: exit 2, a message containing
// the given words, nothing on stdout and nothing written.
TEST_F(TonvareConvert, NoteOptionsRefuseWhatTheyCannotDo)
{
    writeMaster("voice.wav", 100);
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        const char *message;
    };
    const Case cases[] = {
        { "detect and a pitch", { "--detect", "--pitch", "5", "voice.wav" }, "give only one of" },
        { "two tunings", { "--to-nearest-note", "--to-note", "C4", "voice.wav" },
            "give only one of" },
        { "a note that is none", { "--to-note", "H2", "voice.wav" }, "not \"H2\"" },
        { "a note without value", { "voice.wav", "--to-note" }, "--to-note needs a value" },
        { "a reference out of range", { "--detect", "--reference", "200", "voice.wav" },
            "--reference must lie from 300 to 650 Hz" },
        { "a reference not a number", { "--detect", "--reference", "A", "voice.wav" },
            "--reference needs a decimal number" },
        { "a reference with a pitch", { "--reference", "442", "--pitch", "5", "voice.wav" },
            "--reference works with" },
        { "detect with -o", { "--detect", "voice.wav", "-o", "x.wav" }, "--detect writes no file" },
        { "detect with -d", { "--detect", "voice.wav", "-d", "." }, "--detect writes no file" },
        { "tuning with force", { "--to-nearest-note", "--force", "voice.wav" },
            "--force works with --pitch only" },
        { "detect without input", { "--detect" }, "no input file given" },
        { "detect from standard input", { "--detect", "-" }, "read files, not standard input" },
        { "tuning standard input", { "--to-nearest-note", "-", "-o", "-" },
            "read files, not standard input" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.arguments, folder());
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(fileNames(folder()), std::vector<std::string> { "voice.wav" });
    }
}

TEST_F(TonvareConvert, HelpDocumentsTheNoteOptions)
{
    const RunResult result = run({ "--help" });
    EXPECT_EQ(result.exitCode, 0);
    // Help must name the note options, their value forms and example names.
    for (const char *text : { "--detect", "--to-nearest-note", "--to-note NOTE", "--reference HZ",
             "no clear pitch", "-43c_", "C4", "F#3", "Bb2" }) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
}

} // namespace

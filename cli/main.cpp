// SPDX-License-Identifier: GPL-3.0-or-later
// tonvare-convert: converts sound files at one pitch from the command line, with the same library
// and the same output names as the window. Arguments -> request -> for each input: refuse
// overwriting an earlier output of this run (or skip an existing result with --no-clobber) ->
// convert::convertFile, which opens the input once and chooses the rule: an 8-bit mono WAV master
// at a --pitch value (or any file with --force) takes the window's byte-exact streaming
// conversion; every other master is read through libsndfile and converted by the double-precision
// tape rule, or, with --quality clean, every master is resampled band-limited, or, with
// --keep-length, shifted in pitch to its own length through Rubber Band. Either way the
// result is written through engine::AtomicFile: a new file that takes its name when complete.
// Standard input and output ("-") go through unnamed temporary files (standard_streams.h), so both
// conversions see regular files. --detect prints each input's pitch instead; --to-nearest-note and
// --to-note detect it and convert each input by the double-precision tape rule with the shift in
// cents that puts it on the note. --set-root writes each input's detected pitch, or a note, as the
// root key a sampler reads, and leaves its sound as it is (convert/instrument_chunks.h).

#include "analysis/pitch_detector.h"
#include "command_line.h"
#include "convert/file_conversion.h"
#include "convert/instrument_chunks.h"
#include "engine/atomic_file.h"
#include "engine/input_file.h"
#include "note_tuning.h"
#include "standard_streams.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *programName = "tonvare-convert";

// A single file shows progress only when its output has at least this many samples: smaller ones
// are done before a reader would notice.
constexpr std::int64_t largeOutputSamples = std::int64_t(1) << 25;

// The width of the terminal on stderr in columns: as the terminal says, else as COLUMNS says,
// else 80.
std::size_t terminalColumns()
{
    winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char *columns = std::getenv("COLUMNS")) {
        char *end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 0 && value <= 100000) {
            return static_cast<std::size_t>(value);
        }
    }
    return 80;
}

// How many columns UTF-8 `text` takes, one for each character.
std::size_t columnsOf(const std::string &text)
{
    std::size_t columns = 0;
    for (const char c : text) {
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return columns;
}

// The last `columns` characters of UTF-8 `text`.
std::string lastColumns(const std::string &text, std::size_t columns)
{
    std::size_t start = text.size();
    for (std::size_t kept = 0; start > 0 && kept < columns;) {
        --start;
        kept += (static_cast<unsigned char>(text[start]) & 0xC0) != 0x80;
    }
    return text.substr(start);
}

// "prefix name suffix" in at most `columns` - 1 columns, so that the terminal never wraps it: a
// name too long loses its start to "...", keeping the file name at its end in sight.
std::string fittedLine(const std::string &prefix, const std::string &name,
    const std::string &suffix, std::size_t columns)
{
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    const std::string marker = "...";
    const std::size_t fixed = columnsOf(prefix) + columnsOf(suffix);
    if (fixed + columnsOf(name) <= room) {
        return prefix + name + suffix;
    }
    if (fixed + marker.size() < room) {
        std::string line = prefix;
        line.append(marker).append(lastColumns(name, room - fixed - marker.size()));
        return line.append(suffix);
    }
    const std::string whole = prefix + name + suffix;
    std::size_t end = 0;
    for (std::size_t kept = 0; end < whole.size();) {
        const bool starts = (static_cast<unsigned char>(whole[end]) & 0xC0) != 0x80;
        if (starts && kept == room) {
            break;
        }
        kept += starts;
        ++end;
    }
    return whole.substr(0, end);
}

// The progress line on stderr, rewritten in place and cut to the terminal's width:
// "[2/5] voice.wav  45%".
class ProgressLine
{
public:
    ProgressLine(bool enabled, std::size_t fileCount)
        : m_enabled(enabled)
        , m_fileCount(fileCount)
    {
    }

    void begin(std::size_t fileIndex, const std::string &name)
    {
        m_fileIndex = fileIndex;
        m_name = name;
        m_percent = -1;
        if (m_enabled && m_fileCount > 1) {
            show("");
        }
    }

    void update(std::int64_t done, std::int64_t total)
    {
        if (!m_enabled || (m_fileCount == 1 && total < largeOutputSamples)) {
            return;
        }
        const int percent = static_cast<int>(done * 100 / total);
        if (percent != m_percent) {
            m_percent = percent;
            show("  " + std::to_string(percent) + "%");
        }
    }

    // Removes the line, so that a message or the shell prompt starts on a clean line.
    void clear()
    {
        if (m_shown) {
            std::fputs("\r\x1b[K", stderr);
            m_shown = false;
        }
    }

private:
    void show(const std::string &suffix)
    {
        std::string prefix;
        if (m_fileCount > 1) {
            prefix.append("[").append(std::to_string(m_fileIndex + 1));
            prefix.append("/").append(std::to_string(m_fileCount)).append("] ");
        }
        std::fputs("\r", stderr);
        std::fputs(fittedLine(prefix, m_name, suffix, terminalColumns()).c_str(), stderr);
        std::fputs("\x1b[K", stderr);
        m_shown = true;
    }

    bool m_enabled = false;
    std::size_t m_fileCount = 0;
    std::size_t m_fileIndex = 0;
    std::string m_name;
    int m_percent = -1;
    bool m_shown = false;
};

// One line on stderr for a file that was refused or failed. An error that concerns a file names it
// in its message; one that concerns none gets the input's path in front.
void reportFailure(const std::string &inputPath, const engine::Error &error)
{
    std::string line = std::string(programName) + ": ";
    if (error.path.empty()) {
        line += inputPath + ": ";
    }
    line += error.message + "\n";
    std::fputs(line.c_str(), stderr);
}

// An output this run has written, known by its file so that another path to it is caught too.
struct WrittenOutput
{
    dev_t device = 0;
    ino_t inode = 0;
    std::string input;
};

void remember(
    std::vector<WrittenOutput> &written, const std::string &input, const std::string &destination)
{
    struct stat status = {};
    if (stat(destination.c_str(), &status) == 0) {
        written.push_back({ status.st_dev, status.st_ino, input });
    }
}

// Refuses a destination that is the output of an earlier input of this run, as when two inputs
// in different folders have the same name and -d puts both results in one folder.
engine::Result<void> refuseEarlierOutput(const std::vector<WrittenOutput> &written,
    const std::string &input, const std::string &destination)
{
    struct stat status = {};
    if (stat(destination.c_str(), &status) != 0) {
        return {};
    }
    for (const WrittenOutput &output : written) {
        if (output.device == status.st_dev && output.inode == status.st_ino) {
            return engine::Error { "cannot write " + engine::quoted(destination) + " from "
                    + engine::quoted(input) + ": it would overwrite the output of "
                    + engine::quoted(output.input),
                engine::ErrorKind::Write, destination };
        }
    }
    return {};
}

// Converts the file at `inputPath` to `outputPath` as the request asks; the library chooses the
// rule.
engine::Result<engine::WriteMethod> convertFile(const cli::ConvertRequest &request,
    const std::string &inputPath, const std::string &outputPath, int outputDescriptor,
    const convert::ProgressFunction &progress, std::string &notice)
{
    convert::FileConversion conversion;
    conversion.root = request.root;
    conversion.notice = &notice;
    conversion.byPitchValue = request.unit == cli::PitchUnit::Pitch;
    conversion.pitch = request.pitch;
    conversion.tapeFactor = cli::lengthFactor(request);
    conversion.force = request.force;
    conversion.toEightBitMono = request.toEightBitMono;
    conversion.quality = request.quality;
    conversion.outputDescriptor = outputDescriptor;
    return convert::convertFile(inputPath, outputPath, conversion, progress);
}

// convertFile for an input or destination that may be a stream: standard input is held in a
// file first, and a result for standard output is written to a temporary file and then sent.
engine::Result<engine::WriteMethod> convertNamed(const cli::ConvertRequest &request,
    const std::string &input, const std::string &destination,
    const convert::ProgressFunction &progress, std::string &notice)
{
    std::optional<cli::HeldInput> held;
    std::string inputPath = input;
    if (input == cli::standardStreamName) {
        auto taken = cli::HeldInput::hold();
        if (!taken) {
            return taken.error();
        }
        held.emplace(std::move(taken.value()));
        inputPath = held->path();
    }
    std::optional<cli::PendingOutput> pending;
    std::string outputPath = destination;
    if (destination == cli::standardStreamName) {
        // The result's container is the one its name would give it without -o.
        cli::ConvertRequest named = request;
        named.outputPath.clear();
        auto created = cli::PendingOutput::create("result"
            + std::filesystem::path(cli::destinationFor(named, input)).extension().string());
        if (!created) {
            return created.error();
        }
        pending.emplace(std::move(created.value()));
        outputPath = pending->path();
    }
    auto converted =
        convertFile(request, inputPath, outputPath, pending ? pending->fd() : -1, progress, notice);
    if (converted && pending) {
        if (auto sent = pending->send(); !sent) {
            converted = sent.error();
        }
    }
    if (!converted) {
        engine::Error error = converted.error();
        if (held) {
            error = cli::namingStream(std::move(error), inputPath, cli::standardInputText);
        }
        if (pending) {
            error = cli::namingStream(std::move(error), outputPath, cli::standardOutputText);
        }
        return error;
    }
    return converted;
}

// The request that converts `input` for this run: `request` itself, or with a tuning, `request`
// with the shift in cents that puts the input's detected pitch on the note asked for.
engine::Result<cli::ConvertRequest> requestFor(
    const cli::ConvertRequest &request, const std::string &input)
{
    if (request.task != cli::Task::Tune) {
        return request;
    }
    const auto estimate = analysis::detectFilePitch(input);
    if (!estimate) {
        return estimate.error();
    }
    const auto shift = cli::tuningShift(request, input, estimate.value());
    if (!shift) {
        return shift.error();
    }
    cli::ConvertRequest tuned = cli::tuningRequest(request, shift.value());
    // The note the shift lands on, which the result states as its root key.
    tuned.root = std::round(
        analysis::noteNumber(estimate.value().hz, request.reference) + shift.value() / 100.0);
    return tuned;
}

// With --no-clobber: true when something is already at `destination` (a symbolic link counts,
// also when its target is missing).
bool keepsExisting(const cli::ConvertRequest &request, const std::string &destination)
{
    struct stat status = {};
    return request.noClobber && destination != cli::standardStreamName
        && lstat(destination.c_str(), &status) == 0;
}

void reportSkip(const std::string &input, const std::string &destination)
{
    std::fprintf(stderr, "%s: skipping \"%s\": \"%s\" already exists\n", programName, input.c_str(),
        destination.c_str());
}

// --dry-run: "INPUT -> RESULT" on stdout for each input, or the skip message with --no-clobber.
// Writes nothing. Only a tuning reads its inputs, to detect their pitch; otherwise "-" leaves
// standard input alone.
int printDryRun(const cli::ConvertRequest &request)
{
    int status = cli::exitSuccess;
    for (const std::string &input : request.inputs) {
        const auto fileRequest = requestFor(request, input);
        if (!fileRequest) {
            std::fflush(stdout);
            reportFailure(input, fileRequest.error());
            status = cli::exitSomeFailed;
            continue;
        }
        const std::string destination = cli::destinationFor(fileRequest.value(), input);
        if (keepsExisting(request, destination)) {
            reportSkip(input, destination);
        } else {
            std::printf("%s -> %s\n", input.c_str(), destination.c_str());
        }
    }
    return std::fflush(stdout) == 0 ? status : cli::exitSomeFailed;
}

// The line that ends a run on a terminal: "12 converted, 1 refused, 0.84 s", with the skipped
// count after the converted one when there is any.
void printSummary(std::size_t converted, std::size_t skipped, std::size_t refused, double seconds)
{
    std::string summary = std::to_string(converted) + " converted, ";
    if (skipped > 0) {
        summary += std::to_string(skipped) + " skipped, ";
    }
    std::fprintf(stderr, "%s%zu refused, %.2f s\n", summary.c_str(), refused, seconds);
}

// The root key the file at `path` states; none when it states none.
engine::Result<std::optional<double>> storedRoot(const std::string &path)
{
    auto file = engine::InputFile::open(path);
    if (!file) {
        return file.error();
    }
    auto instrument = convert::readInstrument(file.value());
    if (!instrument) {
        return instrument.error();
    }
    return instrument.value().root;
}

// --detect: the table of every input's pitch and stored root key on stdout, and a line on stderr
// for each input that cannot be read.
int detectAll(const cli::ConvertRequest &request)
{
    int status = cli::exitSuccess;
    std::fputs(cli::detectionHeader.c_str(), stdout);
    for (const std::string &input : request.inputs) {
        const auto estimate = analysis::detectFilePitch(input);
        const auto root =
            estimate ? storedRoot(input) : engine::Result<std::optional<double>>(estimate.error());
        if (!root) {
            std::fflush(stdout);
            reportFailure(input, root.error());
            status = cli::exitSomeFailed;
            continue;
        }
        std::fputs(
            cli::detectionRow(input, estimate.value(), request.reference, root.value()).c_str(),
            stdout);
    }
    return std::fflush(stdout) == 0 ? status : cli::exitSomeFailed;
}

// Says on stderr that `destination` was written over in place, as its folder takes no new files.
void reportInPlace(const std::string &destination)
{
    std::fprintf(stderr,
        "%s: \"%s\" was written over in place: its folder does not allow new files, so "
        "the result was made whole first and its old contents were kept in a recovery "
        "file until it was in place\n",
        programName, destination.c_str());
}

// --set-root: writes each input's root key, detected or named, in place or to its destination,
// and a line on stderr for each input that is skipped or fails.
int setRootAll(const cli::ConvertRequest &request)
{
    int status = cli::exitSuccess;
    std::vector<WrittenOutput> written;
    for (const std::string &input : request.inputs) {
        std::optional<analysis::PitchEstimate> estimate;
        if (!request.note || !request.note->octave) {
            auto detected = analysis::detectFilePitch(input);
            if (!detected) {
                reportFailure(input, detected.error());
                status = cli::exitSomeFailed;
                continue;
            }
            estimate = detected.value();
        }
        const auto root = cli::rootToSet(request, input, estimate);
        const std::string destination = cli::destinationFor(request, input);
        auto refused = root ? refuseEarlierOutput(written, input, destination)
                            : engine::Result<void>(root.error());
        if (!refused) {
            reportFailure(input, refused.error());
            status = cli::exitSomeFailed;
            continue;
        }
        const auto method = convert::writeRootKey(input, destination, root.value());
        if (!method) {
            reportFailure(input, method.error());
            status = cli::exitSomeFailed;
            continue;
        }
        remember(written, input, destination);
        if (method.value() == engine::WriteMethod::InPlace) {
            reportInPlace(destination);
        }
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = cli::parseCommandLine(arguments);
    if (!parsed) {
        std::fprintf(stderr, "%s: %s\n%s", programName, parsed.error().message.c_str(),
            cli::usageText().c_str());
        return cli::exitUsage;
    }
    const cli::ConvertRequest &request = parsed.value();
    if (request.help || request.version) {
        const std::string text = request.help ? cli::helpText()
                                              : std::string(programName) + " " + TONVARE_VERSION
                + "\nLicence: " + TONVARE_LICENCE + "\n";
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? cli::exitSuccess : cli::exitSomeFailed;
    }

    // A write in place that a kill cut short left its old contents in a recovery file: every run
    // names it until it is put back or deleted.
    for (const engine::Recovery &recovery : engine::findRecoveries()) {
        std::fprintf(stderr, "%s: %s\n", programName, engine::recoveryNotice(recovery).c_str());
    }

    if (request.task == cli::Task::Detect) {
        return detectAll(request);
    }
    if (request.dryRun) {
        return printDryRun(request);
    }
    if (request.task == cli::Task::SetRoot) {
        return setRootAll(request);
    }

    convert::installSignalCleanup();
    const bool onTerminal = !request.quiet && isatty(STDERR_FILENO);
    ProgressLine progress(onTerminal, request.inputs.size());
    const convert::ProgressFunction showProgress =
        [&progress](std::int64_t done, std::int64_t total) { progress.update(done, total); };

    int status = cli::exitSuccess;
    std::size_t convertedCount = 0;
    std::size_t refusedCount = 0;
    std::size_t skippedCount = 0;
    // The outputs written so far in this run, so that a later input never overwrites one.
    std::vector<WrittenOutput> written;
    for (std::size_t i = 0; i < request.inputs.size(); ++i) {
        const std::string &input = request.inputs[i];
        const std::string shownName =
            input == cli::standardStreamName ? cli::standardInputText : input;
        // A tuning converts each input by its own shift in cents, from its detected pitch.
        if (request.task == cli::Task::Tune) {
            progress.begin(i, shownName);
        }
        const auto fileRequest = requestFor(request, input);
        if (!fileRequest) {
            progress.clear();
            reportFailure(input, fileRequest.error());
            status = cli::exitSomeFailed;
            ++refusedCount;
            continue;
        }
        const std::string destination = cli::destinationFor(fileRequest.value(), input);
        const bool toFile = destination != cli::standardStreamName;
        const engine::Result<void> refused =
            toFile ? refuseEarlierOutput(written, input, destination) : engine::Result<void>();
        if (!refused) {
            progress.clear();
            reportFailure(input, refused.error());
            status = cli::exitSomeFailed;
            ++refusedCount;
            continue;
        }
        if (keepsExisting(request, destination)) {
            progress.clear();
            reportSkip(input, destination);
            ++skippedCount;
            continue;
        }
        progress.begin(i, shownName);
        std::string notice;
        const auto converted =
            convertNamed(fileRequest.value(), input, destination, showProgress, notice);
        if (!converted) {
            progress.clear();
            reportFailure(input, converted.error());
            status = cli::exitSomeFailed;
            ++refusedCount;
            continue;
        }
        ++convertedCount;
        if (!notice.empty()) {
            progress.clear();
            std::fprintf(stderr, "%s: \"%s\": %s\n", programName,
                toFile ? destination.c_str() : cli::standardOutputText, notice.c_str());
        }
        if (!toFile) {
            continue;
        }
        remember(written, input, destination);
        if (converted.value() == engine::WriteMethod::InPlace) {
            progress.clear();
            reportInPlace(destination);
        }
    }
    progress.clear();
    if (onTerminal) {
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
        printSummary(convertedCount, skippedCount, refusedCount, seconds.count());
    }
    return status;
}

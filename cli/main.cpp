// tonvare-convert: converts sound files at one pitch from the command line, with the same engine
// and the same output names as the window. Arguments -> request -> for each input: refuse
// overwriting an earlier output of this run -> an 8-bit mono WAV master at a --pitch value (or
// any file with --force) takes the window's byte-exact streaming conversion; every other master is
// read through libsndfile and converted by the double-precision tape rule, or, with --quality
// clean, every master is resampled band-limited. Either way the result
// is written through engine::AtomicFile: a new file that takes its name when complete.

#include "command_line.h"
#include "engine/atomic_file.h"
#include "engine/master_check.h"
#include "helpers/sound_formats.h"
#include "stream_converter.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *programName = "tonvare-convert";

// A single file shows progress only when its output has at least this many samples: smaller ones
// are done before a reader would notice.
constexpr std::int64_t largeOutputSamples = std::int64_t(1) << 25;

// The progress line on stderr, rewritten in place: "[2/5] voice.wav  45%".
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
        std::string text = "\r";
        if (m_fileCount > 1) {
            text.append("[").append(std::to_string(m_fileIndex + 1));
            text.append("/").append(std::to_string(m_fileCount)).append("] ");
        }
        text.append(m_name).append(suffix).append("\x1b[K");
        std::fputs(text.c_str(), stderr);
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

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = cli::parseCommandLine(arguments);
    if (!parsed) {
        std::fprintf(stderr, "%s: %s\n%s", programName, parsed.error().message.c_str(),
            cli::usageText().c_str());
        return cli::exitUsage;
    }
    const cli::ConvertRequest &request = parsed.value();
    if (request.help) {
        std::fputs(cli::helpText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? cli::exitSuccess : cli::exitSomeFailed;
    }

    cli::installSignalCleanup();
    ProgressLine progress(!request.quiet && isatty(STDERR_FILENO), request.inputs.size());
    const cli::ProgressFunction showProgress = [&progress](std::int64_t done, std::int64_t total) {
        progress.update(done, total);
    };

    int status = cli::exitSuccess;
    // The outputs written so far in this run, so that a later input never overwrites one.
    std::vector<WrittenOutput> written;
    for (std::size_t i = 0; i < request.inputs.size(); ++i) {
        const std::string &input = request.inputs[i];
        const std::string destination = cli::destinationFor(request, input);
        progress.begin(i, input);
        const bool headerRule = request.force
            || (request.unit == cli::PitchUnit::Pitch && !request.toEightBitMono
                && request.quality == helpers::Quality::Tape && engine::checkMaster(input));
        // Both conversions refuse, without blocking, an input that is not a regular file.
        const engine::Result<void> refused = refuseEarlierOutput(written, input, destination);
        if (!refused) {
            progress.clear();
            reportFailure(input, refused.error());
            status = cli::exitSomeFailed;
            continue;
        }
        const auto converted = [&]() -> engine::Result<engine::WriteMethod> {
            if (headerRule) {
                return cli::convertMasterFile(input, request.pitch, destination, {}, showProgress);
            }
            helpers::TapeSettings settings;
            settings.f = cli::lengthFactor(request);
            settings.toEightBitMono = request.toEightBitMono;
            settings.quality = request.quality;
            return helpers::convertSoundFile(input, destination, settings, showProgress);
        }();
        if (!converted) {
            progress.clear();
            reportFailure(input, converted.error());
            status = cli::exitSomeFailed;
            continue;
        }
        remember(written, input, destination);
        if (converted.value() == engine::WriteMethod::InPlace) {
            progress.clear();
            std::fprintf(stderr,
                "%s: \"%s\" was written over in place: its folder does not allow new files, so "
                "its old contents were kept aside until the result was complete\n",
                programName, destination.c_str());
        }
    }
    progress.clear();
    return status;
}

// tonvare-convert: converts sound files at one pitch from the command line, with the same engine
// and the same output names as the window. Arguments -> request -> for each input: an 8-bit mono
// WAV master at a --pitch value (or any file with --force) takes the window's byte-exact streaming
// conversion; every other master is read through libsndfile and converted by the double-precision
// tape rule. Either way the result goes to a temporary file that is renamed into place.

#include "command_line.h"
#include "engine/master_check.h"
#include "helpers/sound_formats.h"
#include "stream_converter.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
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

// One line on stderr for a file that was refused or failed. The engine's and the converter's
// messages name the input by its path as given; one that does not gets the path in front.
void reportFailure(const std::string &inputPath, const std::string &message)
{
    std::string line = std::string(programName) + ": ";
    if (message.find(inputPath) == std::string::npos) {
        line += inputPath + ": ";
    }
    line += message + "\n";
    std::fputs(line.c_str(), stderr);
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
    for (std::size_t i = 0; i < request.inputs.size(); ++i) {
        const std::string &input = request.inputs[i];
        progress.begin(i, input);
        const std::string destination = cli::destinationFor(request, input);
        const bool headerRule = request.force
            || (request.unit == cli::PitchUnit::Pitch && !request.toEightBitMono
                && engine::checkMaster(input));
        engine::Result<void> result;
        if (headerRule) {
            result = cli::convertMasterFile(input, request.pitch, destination, {}, showProgress);
        } else {
            helpers::TapeSettings settings;
            settings.f = cli::lengthFactor(request);
            settings.toEightBitMono = request.toEightBitMono;
            result = helpers::convertSoundFile(input, destination, settings, showProgress);
        }
        if (!result) {
            progress.clear();
            reportFailure(input, result.error().message);
            status = cli::exitSomeFailed;
        }
    }
    progress.clear();
    return status;
}

#include "command_line.h"

#include "engine/pitch_converter.h"
#include "engine/work_file.h"

#include <charconv>
#include <filesystem>
#include <optional>

namespace cli {

namespace {

    using engine::Error;
    using engine::ErrorKind;
    using engine::Result;

    // Reads the value of `name` from "--name=value" or from the next argument. Returns nothing when
    // `argument` is not this option.
    std::optional<Result<std::string>> optionValue(const std::string &shortName,
        const std::string &longName, const std::vector<std::string> &arguments, std::size_t &index)
    {
        const std::string &argument = arguments[index];
        if (argument.starts_with(longName + "=")) {
            return Result<std::string>(argument.substr(longName.size() + 1));
        }
        if (argument != shortName && argument != longName) {
            return std::nullopt;
        }
        if (index + 1 >= arguments.size()) {
            return Result<std::string>(Error { argument + " needs a value", ErrorKind::Usage });
        }
        ++index;
        return Result<std::string>(arguments[index]);
    }

} // namespace

Result<int> parsePitch(const std::string &text)
{
    const Error invalid { "the pitch must be a whole number from "
            + std::to_string(engine::minimumPitch) + " to " + std::to_string(engine::maximumPitch)
            + ", not \"" + text + "\"",
        ErrorKind::Usage };
    std::size_t start = 0;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        start = 1;
    }
    if (start == text.size()) {
        return invalid;
    }
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return invalid;
        }
    }
    long long value = 0;
    const char *digits = text.data() + start;
    const auto [end, error] = std::from_chars(digits, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return invalid;
    }
    if (text[0] == '-') {
        value = -value;
    }
    if (value < engine::minimumPitch || value > engine::maximumPitch) {
        return invalid;
    }
    return static_cast<int>(value);
}

Result<ConvertRequest> parseCommandLine(const std::vector<std::string> &arguments)
{
    ConvertRequest request;
    std::string pitchText;
    bool pitchGiven = false;
    bool outputGiven = false;
    bool directoryGiven = false;
    bool optionsEnded = false;

    for (const std::string &argument : arguments) {
        if (argument == "-h" || argument == "--help") {
            request.help = true;
            return request;
        }
        if (argument == "--") {
            break;
        }
    }

    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string &argument = arguments[index];
        if (optionsEnded || argument == "-" || !argument.starts_with("-")) {
            request.inputs.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "-f" || argument == "--force") {
            request.force = true;
            continue;
        }
        if (argument == "-q" || argument == "--quiet") {
            request.quiet = true;
            continue;
        }

        struct Valued
        {
            const char *shortName;
            const char *longName;
            std::string *target;
            bool *given;
        };
        const Valued valued[] = {
            { "-p", "--pitch", &pitchText, &pitchGiven },
            { "-o", "--output", &request.outputPath, &outputGiven },
            { "-d", "--directory", &request.directory, &directoryGiven },
        };
        bool matched = false;
        for (const Valued &option : valued) {
            auto value = optionValue(option.shortName, option.longName, arguments, index);
            if (!value) {
                continue;
            }
            if (!*value) {
                return value->error();
            }
            if (*option.given) {
                return Error { std::string(option.longName) + " is given more than once",
                    ErrorKind::Usage };
            }
            if (value->value().empty()) {
                return Error { std::string(option.longName) + " needs a non-empty value",
                    ErrorKind::Usage };
            }
            *option.target = value->value();
            *option.given = true;
            matched = true;
            break;
        }
        if (!matched) {
            return Error { "unknown option \"" + argument + "\"", ErrorKind::Usage };
        }
    }

    if (!pitchGiven) {
        return Error { "--pitch is required", ErrorKind::Usage };
    }
    auto pitch = parsePitch(pitchText);
    if (!pitch) {
        return pitch.error();
    }
    request.pitch = pitch.value();
    if (request.inputs.empty()) {
        return Error { "no input file given", ErrorKind::Usage };
    }
    if (outputGiven && directoryGiven) {
        return Error { "-o and -d cannot be used together", ErrorKind::Usage };
    }
    if (outputGiven && request.inputs.size() > 1) {
        return Error { "-o takes exactly one input file", ErrorKind::Usage };
    }
    return request;
}

std::string destinationFor(const ConvertRequest &request, const std::string &inputPath)
{
    if (!request.outputPath.empty()) {
        return request.outputPath;
    }
    const std::string name =
        engine::suggestedName(request.pitch, std::filesystem::path(inputPath).filename().string());
    if (!request.directory.empty()) {
        return (std::filesystem::path(request.directory) / name).string();
    }
    return (std::filesystem::path(inputPath).parent_path() / name).string();
}

std::string usageText()
{
    return "usage: tonvare-convert --pitch V [--force] [--quiet] [-d DIR] INPUT...\n"
           "       tonvare-convert --pitch V [--force] [--quiet] INPUT -o OUTPUT\n"
           "Try 'tonvare-convert --help' for more information.\n";
}

std::string helpText()
{
    return "usage: tonvare-convert --pitch V [--force] [--quiet] [-d DIR] INPUT...\n"
           "       tonvare-convert --pitch V [--force] [--quiet] INPUT -o OUTPUT\n"
           "\n"
           "Changes the pitch of 8-bit mono WAV files the way Tonvare's window does: the samples\n"
           "are resampled by linear interpolation and the sample rate is kept, so pitch and\n"
           "length change together, as with a tape played faster or slower.\n"
           "\n"
           "Each result is named V_NAME after its input NAME (50_voice.wav, -30_voice.wav; .wav\n"
           "is added to a NAME without a sound file extension) and written beside the input, or\n"
           "into DIR with -d. A file already there is replaced.\n"
           "\n"
           "Options:\n"
           "  -p, --pitch V         pitch change in hundredths of an octave, a whole number\n"
           "                        from -150 to 150: 100 is one octave up (half the length),\n"
           "                        -100 one octave down (twice the length). Required.\n"
           "  -o, --output OUTPUT   write the result of the one INPUT to OUTPUT\n"
           "  -d, --directory DIR   write every result into the existing folder DIR\n"
           "  -f, --force           skip the check that each input is an 8-bit mono PCM WAV\n"
           "                        file whose data chunk Tonvare finds, and convert by\n"
           "                        Tonvare's header rule alone (other files come out as noise)\n"
           "  -q, --quiet           show no progress\n"
           "  -h, --help            show this text and exit\n"
           "  --                    end of options; every later argument is an input\n"
           "Options and inputs may come in any order. --pitch=V, --output=OUTPUT and\n"
           "--directory=DIR are accepted too.\n"
           "\n"
           "A file that is refused or fails gets one line on stderr naming it and the reason; it\n"
           "gets no output and the other files are still converted. Inputs that are not regular\n"
           "files (FIFOs, devices, folders) are refused. Each result is written to a new file in\n"
           "its destination folder that takes its name only when complete, so a failure never\n"
           "leaves a partial result and never damages a file that was there; a replaced file\n"
           "keeps its permissions, a symbolic link is written through, and a destination that is\n"
           "not a regular file is never replaced. When the folder takes no new files, a writable\n"
           "old result is overwritten in place, with a line on stderr saying so. An output path\n"
           "that is the input itself, or the output of an earlier input of the same run, is\n"
           "refused. On a terminal, progress is shown on stderr when there are several files or\n"
           "a large one.\n"
           "\n"
           "Exit status: 0 when every file was converted, 1 when any file failed, 2 for a usage\n"
           "error (unknown option, V out of range or not a whole number, -o with several inputs).\n"
           "\n"
           "Example:\n"
           "  tonvare-convert --pitch 50 voice.wav       # writes 50_voice.wav beside voice.wav\n"
           "  tonvare-convert --pitch -30 -d out *.wav   # writes out/-30_NAME for every file\n"
           "  tonvare-convert --pitch 100 voice.wav -o high.wav\n";
}

} // namespace cli

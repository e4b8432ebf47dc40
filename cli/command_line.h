#pragma once

// The command line of tonvare-convert: what the user asked for, and where each result goes.

#include "engine/result.h"

#include <string>
#include <vector>

namespace cli {

// The exit statuses of tonvare-convert.
constexpr int exitSuccess = 0;
constexpr int exitSomeFailed = 1;
constexpr int exitUsage = 2;

// One run of the converter as the command line asks for it.
struct ConvertRequest
{
    // The pitch value v in hundredths of an octave, engine::minimumPitch..engine::maximumPitch.
    int pitch = 0;
    std::vector<std::string> inputs;
    // With -o: the one output path. Empty otherwise.
    std::string outputPath;
    // With -d: the folder that receives every result. Empty otherwise (results go beside inputs).
    std::string directory;
    // Skips the master check: files are converted by the header rule alone.
    bool force = false;
    bool quiet = false;
    // --help was given: show the help text and convert nothing.
    bool help = false;
};

// Parses the arguments that follow the program name. Fails with a one-line reason on a usage error:
// an unknown option, a missing or repeated option value, a pitch that is not a whole number from
// -150 to 150, no input, -o with several inputs, or -o together with -d. With --help the other
// arguments are not checked.
engine::Result<ConvertRequest> parseCommandLine(const std::vector<std::string> &arguments);

// Parses a pitch value strictly: an optional sign and decimal digits only, within -150..150.
engine::Result<int> parsePitch(const std::string &text);

// Where the result for `inputPath` goes: the -o path, else engine::suggestedName for the pitch and
// the input's file name in the -d folder, else beside the input. At v = -30, "a/voice.wav" gives
// "a/-30_voice.wav", and "a/take 2" gives "a/-30_take 2.wav".
std::string destinationFor(const ConvertRequest &request, const std::string &inputPath);

// The full --help text.
std::string helpText();

// The short usage lines printed after a usage error.
std::string usageText();

} // namespace cli

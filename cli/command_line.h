// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The command line of tonvare-convert: what the user asked for, and where each result goes.

#include "analysis/notes.h"
#include "engine/result.h"
#include "helpers/clean_resampler.h"

#include <optional>
#include <string>
#include <vector>

namespace cli {

// An input or output named "-" is standard input or standard output.
constexpr const char *standardStreamName = "-";

// The exit statuses of tonvare-convert.
constexpr int exitSuccess = 0;
constexpr int exitSomeFailed = 1;
constexpr int exitUsage = 2;

// How the pitch change is given.
enum class PitchUnit {
    // --pitch V: hundredths of an octave, a whole number.
    Pitch,
    // --semitones S, --cents C, --ratio R: decimal numbers, converted in double precision.
    Semitones,
    Cents,
    Ratio,
};

// What a run does with its inputs.
enum class Task {
    // Change the pitch by the amount given.
    Convert,
    // --detect: print each input's pitch; write nothing.
    Detect,
    // --to-nearest-note, --to-note NOTE: change each input's pitch by the cents that put its
    // detected pitch on a note.
    Tune,
    // --set-root [NOTE]: write each input's detected pitch, or NOTE, as its root key, and leave
    // its sound as it is.
    SetRoot,
};

// One run of the converter as the command line asks for it.
struct ConvertRequest
{
    Task task = Task::Convert;
    // With Task::Tune: the note named by --to-note; none for --to-nearest-note. With
    // Task::SetRoot: the note named after --set-root; none to write the detected pitch.
    std::optional<analysis::NoteTarget> note;
    // For one input of a tuning or of --set-root: the root key its result states, a real MIDI
    // note number (engine/root_key.h). A tuning's result states its note, when its master states
    // a root at all.
    std::optional<double> root;
    // --reference: the frequency of A4 in Hz, for Task::Detect and Task::Tune.
    double reference = analysis::defaultReference;
    PitchUnit unit = PitchUnit::Pitch;
    // With PitchUnit::Pitch: the pitch value v in hundredths of an octave,
    // engine::minimumPitch..engine::maximumPitch.
    int pitch = 0;
    // With the other units: the value given, in that unit.
    double amount = 0;
    // The start of a result's default name: "50", "3st", "-2.5st", "25c", "x1.5".
    std::string pitchMark;
    // --quality: tape (linear interpolation, the default) or clean (band-limited); --keep-length:
    // KeepLength, and KeepFormants with --formants. The result's name carries
    // helpers::qualityMark after the pitch mark: "50_clean_voice.wav", "50_kl_voice.wav".
    helpers::Quality quality = helpers::Quality::Tape;
    // Turn every master into 8-bit mono first; the results are 8-bit mono PCM WAV files.
    bool toEightBitMono = false;
    std::vector<std::string> inputs;
    // With -o: the one output path. Empty otherwise.
    std::string outputPath;
    // With -d: the folder that receives every result. Empty otherwise (results go beside inputs).
    std::string directory;
    // Skips the master check: files are converted by the header rule alone.
    bool force = false;
    bool quiet = false;
    // Skips an input whose result already exists, and says so.
    bool noClobber = false;
    // Prints what each input would be written to, and reads and writes nothing.
    bool dryRun = false;
    // --help was given: show the help text and convert nothing.
    bool help = false;
    // --version was given: show the version and convert nothing.
    bool version = false;
};

// Parses the arguments that follow the program name. --set-root takes the argument after it as
// its NOTE when parseNote accepts it ("--set-root C4 a.wav"), and otherwise takes no value
// ("--set-root a.wav"); "--set-root=NOTE" is the same. An argument that starts with a dash and a
// digit ("-30_voice.wav", a name the converter makes itself) is an input, as is "-" (standard
// input) and everything after "--". Fails with a one-line reason on a usage error: an unknown
// option, a missing or repeated option value, not exactly one of --pitch, --semitones, --cents,
// --ratio, --detect, --to-nearest-note, --to-note and --set-root, a pitch that is not a whole
// number from -150 to 150, a unit value that is not a decimal number within one and a half octaves,
// a note that parseNote refuses, --quality, --keep-length or --to-8bit-mono with --set-root, a
// --quality other than tape or clean, --quality clean or --keep-length with --force, --keep-length
// with --quality, --formants without --keep-length, a --reference outside
// analysis::minimumReference..maximumReference or given without --detect or a tuning, --force with
// anything but --pitch or with --to-8bit-mono, --detect with -o, -d or --to-8bit-mono, no input, -o
// with several inputs, -o together with -d, or standard input without -o or with --detect or a
// tuning. With --help or --version the other arguments are not checked.
engine::Result<ConvertRequest> parseCommandLine(const std::vector<std::string> &arguments);

// Parses a pitch value strictly: an optional sign and decimal digits only, within -150..150.
engine::Result<int> parsePitch(const std::string &text);

// Parses a decimal number strictly: an optional sign, digits, and an optional point followed by
// digits; no exponent, no spaces. Fails naming `option` and the text.
engine::Result<double> parseDecimal(const std::string &option, const std::string &text);

// The shortest decimal text that reads back as `value`, without a plus sign or exponent: 3 gives
// "3", -2.5 gives "-2.5", 0.1 gives "0.1".
std::string shortestDecimal(double value);

// The length factor f the request asks for: 2^(-v/100), 2^(-S/12), 2^(-C/1200) or 1/R.
double lengthFactor(const ConvertRequest &request);

// The request for one input of a tuning: `request` with the shift given in cents, and the name
// mark that --cents gives for it rounded to whole cents ("-43c" for -42.75).
ConvertRequest tuningRequest(const ConvertRequest &request, double shiftCents);

// Where the result for `inputPath` goes: the -o path, else engine::suggestedName for the pitch mark
// and the input's file name in the -d folder, else beside the input. At v = -30, "a/voice.wav"
// gives "a/-30_voice.wav", and "a/take 2" gives "a/-30_take 2.wav"; with --semitones 3,
// "a/voice.flac" gives "a/3st_voice.flac". With --to-8bit-mono the name ends in ".wav" in place of
// the input's extension.
// With Task::SetRoot, which keeps names: the -o path, else the input's file name in the -d
// folder, else the input itself.
std::string destinationFor(const ConvertRequest &request, const std::string &inputPath);

// The full --help text.
std::string helpText();

// The short usage lines printed after a usage error.
std::string usageText();

} // namespace cli

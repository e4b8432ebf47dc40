// SPDX-License-Identifier: GPL-3.0-or-later
#include "command_line.h"

#include "engine/pitch_converter.h"
#include "engine/tape_rule.h"
#include "engine/work_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>

namespace cli {

namespace {

    using engine::Error;
    using engine::ErrorKind;
    using engine::Result;

    // --set-root's part of the request: the note it names, if any. Refuses --force.
    Result<void> parseSetRoot(const std::string &rootText, ConvertRequest &request)
    {
        // The task is set before anything is checked, but on any refusal the caller returns the
        // error and drops the request. An empty `rootText` (bare "--set-root" or "--set-root=")
        // leaves `request.note` untouched, so each input's detected pitch is used instead. A note
        // that fails to parse is reported before the --force refusal, so "--set-root H9 --force"
        // names the bad note first.
        request.task = Task::SetRoot;
        if (!rootText.empty()) {
            auto note = analysis::parseNote(rootText);
            if (!note) {
                return Error { "--set-root: " + note.error().message, ErrorKind::Usage };
            }
            request.note = note.value();
        }
        if (request.force) {
            return Error { "--force works with --pitch only", ErrorKind::Usage };
        }
        return {};
    }

    // No option starts with a dash and a digit, but the names of results at a negative pitch do.
    bool isDashDigitName(const std::string &argument)
    {
        // "-30_voice.wav" passes, while "-" (too short) and "--x" (second character not a digit)
        // do not. The caller tests the standard stream name separately, and every real option
        // begins with a letter or a second dash, so this test takes no option away.
        return argument.size() >= 2 && argument[0] == '-' && argument[1] >= '0'
            && argument[1] <= '9';
    }

    // Reads the value of `name` from "--name=value" or from the next argument. Returns nothing when
    // `argument` is not this option.
    std::optional<Result<std::string>> optionValue(const std::string &shortName,
        const std::string &longName, const std::vector<std::string> &arguments, std::size_t &index)
    {
        // `index` is taken by reference: when the value is the next argument, the index is
        // advanced past it, so the caller's loop does not read the value again as an input or an
        // option.
        const std::string &argument = arguments[index];
        // Only the long name accepts the "=" form. "--pitch=50" gives "50", but "-p=50" falls
        // through, matches no name and ends up as an unknown option. "--pitch=" yields an empty
        // string here, which the caller refuses.
        if (argument.starts_with(longName + "=")) {
            return Result<std::string>(argument.substr(longName.size() + 1));
        }
        // For options with no short form, the table passes the long name twice, so this comparison
        // still works.
        if (argument != shortName && argument != longName) {
            return std::nullopt;
        }
        // The option is the last argument, so no value follows. The error names the option as it
        // was typed ("-p" or "--pitch").
        if (index + 1 >= arguments.size()) {
            return Result<std::string>(Error { argument + " needs a value", ErrorKind::Usage });
        }
        ++index;
        // The next argument is taken whatever it looks like, so "--pitch -30" gives "-30" and "-o
        // --quiet" gives "--quiet" as a file name.
        return Result<std::string>(arguments[index]);
    }

} // namespace

Result<int> parsePitch(const std::string &text)
{
    // One message serves every refusal below, whether the cause is an empty text, a stray
    // character, an overflow or a value out of range.
    const Error invalid { "the pitch must be a whole number from "
            + std::to_string(engine::minimumPitch) + " to " + std::to_string(engine::maximumPitch)
            + ", not \"" + text + "\"",
        ErrorKind::Usage };
    std::size_t start = 0;
    // The sign is stripped here and applied after parsing. std::from_chars reads a leading '-' but
    // refuses '+', so skipping both the same way lets "+50" through.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        start = 1;
    }
    // This catches the empty text and a lone sign ("-" or "+"), which have no digits.
    if (start == text.size()) {
        return invalid;
    }
    // Checking every character first refuses spaces, decimal points and exponents before
    // from_chars runs. "50.0" and "5e1" are both invalid.
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return invalid;
        }
    }
    long long value = 0;
    const char *digits = text.data() + start;
    // A run of digits too long for long long makes from_chars report an error, so something like
    // "99999999999999999999" is refused rather than wrapped.
    const auto [end, error] = std::from_chars(digits, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return invalid;
    }
    // The sign is applied only after the value is known to fit. Example: "-030" parses digits
    // "030" to 30, then becomes -30 and is checked against the range. "-0" gives 0.
    if (text[0] == '-') {
        value = -value;
    }
    if (value < engine::minimumPitch || value > engine::maximumPitch) {
        return invalid;
    }
    return static_cast<int>(value);
}

// This checks the shape by hand, then lets from_chars with the fixed format do the conversion. The
// result is that exponents, "inf", "nan" and hex are never accepted.
Result<double> parseDecimal(const std::string &option, const std::string &text)
{
    const Error invalid { option + " needs a decimal number, not \"" + text + "\"",
        ErrorKind::Usage };
    std::size_t start = 0;
    // As in parsePitch, the sign is skipped because from_chars would take '-' but not '+'. It is
    // applied to the result at the end.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        start = 1;
    }
    std::size_t digits = 0;
    std::size_t points = 0;
    // Only digits and at most one '.' are allowed. A second point, a comma or a space makes the
    // text invalid. "1.5.2" is refused at the second '.'.
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else if (text[i] == '.' && points == 0) {
            ++points;
        } else {
            return invalid;
        }
    }
    // A text of only a sign and/or a point ("-", ".", "+.") has no digit and is refused here.
    // Forms such as ".5" or "5." get past this loop, and from_chars then decides whether they
    // parse.
    if (digits == 0) {
        return invalid;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(
        text.data() + start, text.data() + text.size(), value, std::chars_format::fixed);
    // from_chars must consume everything after the sign; anything it leaves over makes the whole
    // text invalid. Out-of-range magnitudes are also refused here through the error code.
    if (error != std::errc() || end != text.data() + text.size()) {
        return invalid;
    }
    // "-0" comes back as negative zero. shortestDecimal prints that as "0", so no "-0st" mark
    // appears.
    return text[0] == '-' ? -value : value;
}

std::string shortestDecimal(double value)
{
    // Negative zero compares equal to 0, so both give "0" rather than "-0".
    if (value == 0) {
        return "0"; // Also for -0.
    }
    std::array<char, 512> text {};
    // Without a precision, std::to_chars writes the shortest text that reads back to the same
    // double, so 2.5 becomes "2.5" and 1800 becomes "1800", never "2.500000". The 512-character
    // buffer holds the fixed form of any double. The std::to_string fallback applies only if
    // to_chars reports an error.
    const auto [end, error] =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    return error == std::errc() ? std::string(text.data(), end) : std::to_string(value);
}

double lengthFactor(const ConvertRequest &request)
{
    // Each decimal unit has its own tape-rule conversion from `amount`. The Pitch unit breaks out
    // of the switch, so it and any value outside the enum end at the whole-number pitch below,
    // which reads `request.pitch` and not `amount`.
    switch (request.unit) {
    case PitchUnit::Semitones:
        return engine::tapeFactorForSemitones(request.amount);
    case PitchUnit::Cents:
        return engine::tapeFactorForCents(request.amount);
    case PitchUnit::Ratio:
        return engine::tapeFactorForRatio(request.amount);
    case PitchUnit::Pitch:
        break;
    }
    return engine::doublePrecisionPitchFactor(request.pitch);
}

ConvertRequest tuningRequest(const ConvertRequest &request, double shiftCents)
{
    // The copy keeps the inputs, destination, quality and flags of the parsed request. Only the
    // unit, the amount and the name mark change, so the per-file shift goes through the same Cents
    // path as --cents.
    ConvertRequest tuned = request;
    tuned.unit = PitchUnit::Cents;
    tuned.amount = shiftCents;
    // The shift is rounded to whole cents for the name only; the conversion uses the exact
    // `shiftCents`. Example: a shift of -43.4 gives the mark "-43c", and with clean quality the
    // quality mark is appended after it. std::lround rounds halves away from zero, so -42.5
    // becomes "-43c".
    tuned.pitchMark = std::to_string(std::lround(shiftCents)) + "c";
    tuned.pitchMark += helpers::qualityMark(request.quality);
    return tuned;
}

Result<ConvertRequest> parseCommandLine(const std::vector<std::string> &arguments)
{
    ConvertRequest request;
    std::string pitchText;
    bool pitchGiven = false;
    std::string semitonesText;
    bool semitonesGiven = false;
    std::string centsText;
    bool centsGiven = false;
    std::string ratioText;
    bool ratioGiven = false;
    bool outputGiven = false;
    bool directoryGiven = false;
    std::string qualityText;
    bool qualityGiven = false;
    bool keepLengthGiven = false;
    bool formantsGiven = false;
    bool optionsEnded = false;
    bool detectGiven = false;
    bool nearestGiven = false;
    std::string noteText;
    bool noteGiven = false;
    std::string referenceText;
    bool referenceGiven = false;
    std::string rootText;
    bool rootGiven = false;

    // This first pass lets -h, -h/--help and --version win over any error in the rest of the line,
    // such as an unknown option or a missing value. It stops at "--", so "-- --help" treats
    // "--help" as an input. The request returned has only the help or version flag set.
    for (const std::string &argument : arguments) {
        if (argument == "-h" || argument == "--help") {
            request.help = true;
            return request;
        }
        if (argument == "--version") {
            request.version = true;
            return request;
        }
        if (argument == "--") {
            break;
        }
    }

    // The index loop, rather than a range-for, lets optionValue and --set-root consume the
    // argument that follows an option.
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string &argument = arguments[index];
        // An input can be the standard stream name, anything not starting with a dash, a
        // dash-digit name, or anything after "--". Options and inputs may therefore come in any
        // order.
        if (optionsEnded || argument == standardStreamName || !argument.starts_with("-")
            || isDashDigitName(argument)) {
            request.inputs.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // Plain flags may be repeated without complaint. Only the options with values, and
        // --set-root, refuse a second use.
        if (argument == "-f" || argument == "--force") {
            request.force = true;
            continue;
        }
        if (argument == "-q" || argument == "--quiet") {
            request.quiet = true;
            continue;
        }
        if (argument == "--to-8bit-mono") {
            request.toEightBitMono = true;
            continue;
        }
        if (argument == "--no-clobber") {
            request.noClobber = true;
            continue;
        }
        if (argument == "--dry-run") {
            request.dryRun = true;
            continue;
        }
        if (argument == "--detect") {
            detectGiven = true;
            continue;
        }
        if (argument == "--to-nearest-note") {
            nearestGiven = true;
            continue;
        }
        if (argument == "--keep-length") {
            keepLengthGiven = true;
            continue;
        }
        if (argument == "--formants") {
            formantsGiven = true;
            continue;
        }
        // --set-root takes an optional note. In the "=" form the text after "=" is taken, even
        // when empty.
        if (argument == "--set-root" || argument.starts_with("--set-root=")) {
            if (rootGiven) {
                return Error { "--set-root is given more than once", ErrorKind::Usage };
            }
            rootGiven = true;
            if (argument != "--set-root") {
                rootText = argument.substr(std::string("--set-root=").size());
            } else if (index + 1 < arguments.size() && analysis::parseNote(arguments[index + 1])) {
                rootText = arguments[++index];
            }
            continue;
        }

        // The table points at this function's locals and at fields of `request`. A matched value
        // is written straight to its target through `target`, and its duplicate flag through
        // `given`.
        struct Valued
        {
            const char *shortName;
            const char *longName;
            std::string *target;
            bool *given;
        };
        const Valued valued[] = {
            { "-p", "--pitch", &pitchText, &pitchGiven },
            { "--semitones", "--semitones", &semitonesText, &semitonesGiven },
            { "--cents", "--cents", &centsText, &centsGiven },
            { "--ratio", "--ratio", &ratioText, &ratioGiven },
            { "-o", "--output", &request.outputPath, &outputGiven },
            { "-d", "--directory", &request.directory, &directoryGiven },
            { "--quality", "--quality", &qualityText, &qualityGiven },
            { "--to-note", "--to-note", &noteText, &noteGiven },
            { "--reference", "--reference", &referenceText, &referenceGiven },
        };
        bool matched = false;
        for (const Valued &option : valued) {
            // A non-empty result means the argument named this option. The inner result then holds
            // either the value or the "needs a value" error.
            auto value = optionValue(option.shortName, option.longName, arguments, index);
            if (!value) {
                continue;
            }
            if (!*value) {
                return value->error();
            }
            // A duplicate is found only after its value has been read. "--pitch 1 -p 2" is
            // therefore refused, naming the long form, whichever spelling was used.
            if (*option.given) {
                return Error { std::string(option.longName) + " is given more than once",
                    ErrorKind::Usage };
            }
            // An empty value can only come from the "=" form or an empty next argument. Refusing
            // it here keeps "-o ''" from sending the result to an empty path, which destinationFor
            // would take as "no -o given".
            if (value->value().empty()) {
                return Error { std::string(option.longName) + " needs a non-empty value",
                    ErrorKind::Usage };
            }
            *option.target = value->value();
            *option.given = true;
            matched = true;
            break;
        }
        // Any dash argument that no branch took is unknown, including near misses such as
        // "--pitch50" or "-p=5".
        if (!matched) {
            return Error { "unknown option \"" + argument + "\"", ErrorKind::Usage };
        }
    }

    // Counting the chosen tasks enforces "exactly one". Zero and several get different messages,
    // and "--detect --pitch 5" falls into the second.
    const int unitsGiven = int(pitchGiven) + int(semitonesGiven) + int(centsGiven) + int(ratioGiven)
        + int(detectGiven) + int(nearestGiven) + int(noteGiven) + int(rootGiven);
    if (unitsGiven == 0) {
        return Error { "one of --pitch, --semitones, --cents, --ratio, --detect, "
                       "--to-nearest-note, --to-note and --set-root is required",
            ErrorKind::Usage };
    }
    if (unitsGiven > 1) {
        return Error { "give only one of --pitch, --semitones, --cents, --ratio, --detect, "
                       "--to-nearest-note, --to-note and --set-root",
            ErrorKind::Usage };
    }
    // --reference is checked for syntax and range before its pairing with a task. A malformed
    // value is therefore reported even when it is given with --pitch.
    if (referenceGiven) {
        auto reference = parseDecimal("--reference", referenceText);
        if (!reference) {
            return reference.error();
        }
        if (!(reference.value() >= analysis::minimumReference
                && reference.value() <= analysis::maximumReference)) {
            return Error { "--reference must lie from "
                    + shortestDecimal(analysis::minimumReference) + " to "
                    + shortestDecimal(analysis::maximumReference) + " Hz, not \"" + referenceText
                    + "\"",
                ErrorKind::Usage };
        }
        // Only the note-based tasks use A4's frequency. With any other task the value would be
        // silently unused, so it is refused.
        if (!detectGiven && !nearestGiven && !noteGiven && !rootGiven) {
            return Error { "--reference works with --detect, --to-nearest-note, --to-note and "
                           "--set-root only",
                ErrorKind::Usage };
        }
        request.reference = reference.value();
    }
    if (rootGiven) {
        // The if-with-initializer keeps the result scoped to this check.
        if (auto refused = parseSetRoot(rootText, request); !refused) {
            return refused.error();
        }
    } else if (detectGiven || nearestGiven || noteGiven) {
        // --to-nearest-note and --to-note both become Tune; only --to-note also fixes the target
        // note. The per-file shift itself is decided later and passed through tuningRequest.
        request.task = detectGiven ? Task::Detect : Task::Tune;
        if (noteGiven) {
            auto note = analysis::parseNote(noteText);
            if (!note) {
                return Error { "--to-note: " + note.error().message, ErrorKind::Usage };
            }
            request.note = note.value();
        }
        if (request.force) {
            return Error { "--force works with --pitch only", ErrorKind::Usage };
        }
        // --detect only prints, so the options that shape a written file make no sense with it.
        // --quality and --keep-length are not refused here.
        if (detectGiven && (outputGiven || directoryGiven || request.toEightBitMono)) {
            return Error { "--detect writes no file: -o, -d and --to-8bit-mono do not go with it",
                ErrorKind::Usage };
        }
    } else if (pitchGiven) {
        auto pitch = parsePitch(pitchText);
        if (!pitch) {
            return pitch.error();
        }
        request.pitch = pitch.value();
        // The whole-number pitch names the result as it stands, so -30 gives the mark "-30" and a
        // name like "-30_voice.wav". That is the dash-digit form isDashDigitName later accepts as
        // an input.
        request.pitchMark = std::to_string(request.pitch);
    } else {
        // Reaching this branch means exactly one of --semitones, --cents and --ratio was given,
        // since the count above was one and the other tasks are handled above. `text` is a
        // reference to one of this function's strings, which outlive `unit`.
        struct Unit
        {
            PitchUnit unit;
            const char *option;
            const std::string &text;
            double minimum;
            double maximum;
            const char *range;
        };
        const Unit unit = semitonesGiven ? Unit { PitchUnit::Semitones, "--semitones",
            semitonesText, -engine::maximumSemitones, engine::maximumSemitones, "from -18 to 18" }
            : centsGiven ? Unit { PitchUnit::Cents, "--cents", centsText, -engine::maximumCents,
                  engine::maximumCents, "from -1800 to 1800" }
                         : Unit { PitchUnit::Ratio, "--ratio", ratioText, engine::minimumRatio,
                               engine::maximumRatio, "from 2^-1.5 (0.35355) to 2^1.5 (2.82843)" };
        auto amount = parseDecimal(unit.option, unit.text);
        if (!amount) {
            return amount.error();
        }
        // The comparison is written so that only a value inside both bounds passes, bounds
        // included. Example: "--semitones 18" passes and "--semitones 18.01" is refused with the
        // fixed range text.
        if (!(amount.value() >= unit.minimum && amount.value() <= unit.maximum)) {
            return Error { std::string(unit.option) + " must lie " + unit.range
                    + " (one and a half octaves either way), not \"" + unit.text + "\"",
                ErrorKind::Usage };
        }
        request.unit = unit.unit;
        request.amount = amount.value();
        const std::string value = shortestDecimal(request.amount);
        // Example: "--semitones -2.5" gives "-2.5st", "--cents 25" gives "25c" and "--ratio 1.5"
        // gives "x1.5". The ratio mark puts its letter first.
        request.pitchMark = unit.unit == PitchUnit::Semitones ? value + "st"
            : unit.unit == PitchUnit::Cents                   ? value + "c"
                                                              : "x" + value;
        if (request.force) {
            return Error { "--force works with --pitch only", ErrorKind::Usage };
        }
    }
    if (qualityGiven) {
        // Only the two names are accepted. "tape" leaves `request.quality` as it already was.
        if (qualityText == helpers::qualityName(helpers::Quality::Clean)) {
            request.quality = helpers::Quality::Clean;
        } else if (qualityText != helpers::qualityName(helpers::Quality::Tape)) {
            return Error { "--quality must be tape or clean, not \"" + qualityText + "\"",
                ErrorKind::Usage };
        }
    }
    if (keepLengthGiven) {
        // --keep-length picks its own quality, so even "--quality tape" beside it is refused
        // rather than ignored.
        if (qualityGiven) {
            return Error { "--keep-length cannot be used with --quality", ErrorKind::Usage };
        }
        request.quality =
            formantsGiven ? helpers::Quality::KeepFormants : helpers::Quality::KeepLength;
    } else if (formantsGiven) {
        return Error { "--formants works with --keep-length only", ErrorKind::Usage };
    }
    // The quality mark goes after the pitch mark, as in "50_clean". For Tune requests
    // tuningRequest later rebuilds the whole mark, and adds the quality mark again there.
    if (request.quality != helpers::Quality::Tape) {
        request.pitchMark += helpers::qualityMark(request.quality);
        // --force is refused with the tuning tasks, --set-root and the decimal units. This check
        // also refuses it with the non-tape qualities that --pitch could still carry.
        if (request.force) {
            return Error { "--force works with --quality tape only", ErrorKind::Usage };
        }
    }
    if (request.force && request.toEightBitMono) {
        return Error { "--force and --to-8bit-mono cannot be used together", ErrorKind::Usage };
    }
    // This is checked after the option errors, so a line with both a bad option and no input
    // reports the option.
    if (request.inputs.empty()) {
        return Error { "no input file given", ErrorKind::Usage };
    }
    // Any --quality, even "tape", is refused with --set-root here. An explicit "tape" passes the
    // earlier checks without changing the quality, so this is the only place it is caught.
    if (rootGiven && (qualityGiven || keepLengthGiven || request.toEightBitMono)) {
        return Error { "--set-root leaves the sound as it is: --quality, --keep-length and "
                       "--to-8bit-mono do not go with it",
            ErrorKind::Usage };
    }
    if (outputGiven && directoryGiven) {
        return Error { "-o and -d cannot be used together", ErrorKind::Usage };
    }
    // With several inputs, one -o path would take every result, so this is refused. A single input
    // given as "-" with "-o -" passes.
    if (outputGiven && request.inputs.size() > 1) {
        return Error { "-o takes exactly one input file", ErrorKind::Usage };
    }
    const bool readsStandardInput =
        std::count(request.inputs.begin(), request.inputs.end(), standardStreamName) > 0;
    // Only the plain conversion task can take standard input. The note-based tasks and --set-root
    // need a file they can read by name.
    if (readsStandardInput && request.task != Task::Convert) {
        return Error { "--detect, --to-nearest-note, --to-note and --set-root read files, not "
                       "standard input (\"-\")",
            ErrorKind::Usage };
    }
    if (readsStandardInput && !outputGiven) {
        return Error { "standard input (\"-\") needs -o OUTPUT, or -o - for standard output",
            ErrorKind::Usage };
    }
    return request;
}

std::string destinationFor(const ConvertRequest &request, const std::string &inputPath)
{
    // An explicit -o wins over every other rule, for every task.
    if (!request.outputPath.empty()) {
        return request.outputPath;
    }
    if (request.task == Task::SetRoot) {
        // --set-root writes over the input itself unless -d names a folder. In that case the
        // input's file name is kept, with no pitch mark, inside that folder.
        return request.directory.empty() ? inputPath
                                         : (std::filesystem::path(request.directory)
                                             / std::filesystem::path(inputPath).filename())
                                               .string();
    }
    // The name is built from the pitch mark and the input's file name only; the input's folder is
    // added below. Example: mark "50" and "dir/voice.wav" give "50_voice.wav" under "dir".
    std::string name = engine::suggestedName(
        request.pitchMark, std::filesystem::path(inputPath).filename().string());
    if (request.toEightBitMono) {
        // 8-bit mono output is always WAV, so the name's extension is replaced. Example:
        // "x1.5_drum.aiff" becomes "x1.5_drum.wav".
        name = std::filesystem::path(name).replace_extension(".wav").string();
    }
    if (!request.directory.empty()) {
        return (std::filesystem::path(request.directory) / name).string();
    }
    // For an input with no folder part, such as "voice.wav", parent_path is empty and the result
    // is the bare name, which is relative to the working folder.
    return (std::filesystem::path(inputPath).parent_path() / name).string();
}

std::string usageText()
{
    // These usage lines are repeated word for word at the start of helpText. A change to the
    // options must be made in both.
    return "usage: tonvare-convert --pitch V [--force] [--to-8bit-mono] [--quiet] [-d DIR] "
           "INPUT...\n"
           "       tonvare-convert --pitch V [--force] [--to-8bit-mono] [--quiet] INPUT -o OUTPUT\n"
           "       tonvare-convert (--semitones S | --cents C | --ratio R) [--to-8bit-mono]\n"
           "                       [--quiet] [-d DIR] INPUT... | INPUT -o OUTPUT\n"
           "       tonvare-convert (--to-nearest-note | --to-note NOTE) [--reference HZ]\n"
           "                       [--to-8bit-mono] [--quiet] [-d DIR] INPUT... | INPUT -o OUTPUT\n"
           "       tonvare-convert --detect [--reference HZ] INPUT...\n"
           "       tonvare-convert --set-root [NOTE] [--reference HZ] [-d DIR] INPUT... |\n"
           "                       INPUT -o OUTPUT\n"
           "       (any of them without --force may add --quality clean, or --keep-length\n"
           "       [--formants])\n"
           "Try 'tonvare-convert --help' for more information.\n";
}

std::string helpText()
{
    // The help text describes what the parser enforces, such as the one-task rule, the dash-digit
    // inputs and the "=" forms. Any change to parseCommandLine's checks needs a matching change
    // here.
    return "usage: tonvare-convert --pitch V [--force] [--to-8bit-mono] [--quiet] [-d DIR] "
           "INPUT...\n"
           "       tonvare-convert --pitch V [--force] [--to-8bit-mono] [--quiet] INPUT -o OUTPUT\n"
           "       tonvare-convert (--semitones S | --cents C | --ratio R) [--to-8bit-mono]\n"
           "                       [--quiet] [-d DIR] INPUT... | INPUT -o OUTPUT\n"
           "       tonvare-convert (--to-nearest-note | --to-note NOTE) [--reference HZ]\n"
           "                       [--to-8bit-mono] [--quiet] [-d DIR] INPUT... | INPUT -o OUTPUT\n"
           "       tonvare-convert --detect [--reference HZ] INPUT...\n"
           "       tonvare-convert --set-root [NOTE] [--reference HZ] [-d DIR] INPUT... |\n"
           "                       INPUT -o OUTPUT\n"
           "       (any of them without --force may add --quality clean, or --keep-length\n"
           "       [--formants])\n"
           "\n"
           "Changes the pitch of sound files the way Tonvare's window does: the samples are\n"
           "resampled by linear interpolation and the sample rate is kept, so pitch and length\n"
           "change together, as with a tape played faster or slower.\n"
           "\n"
           "Quality: tape (the default) is that linear interpolation, with its crunchy tape and\n"
           "tracker sound: what lies above the new Nyquist frequency folds back (a 15 kHz tone at\n"
           "44.1 kHz an octave up leaves an alias at 14.1 kHz at the tone's own level). clean\n"
           "resamples band-limited with libsoxr to the same length, adding nothing: that alias\n"
           "lies more than 90 dB down. Integer formats below 24 bits then get TPDF dither.\n"
           "\n"
           "Keep length: --keep-length changes the pitch alone, through Rubber Band (its finer\n"
           "R3 engine): the result has exactly the input's frames, a loop keeps its place, and\n"
           "the tempo stays. --formants also keeps the spectral envelope where it was, so that\n"
           "voices do not turn into chipmunks. The same format and dither as clean.\n"
           "\n"
           "Formats: an INPUT is WAV (8-, 16-, 24- and 32-bit PCM, 32- and 64-bit float,\n"
           "up to 8 channels), AIFF/AIFC, FLAC, Ogg Vorbis, Opus, W64, RF64, CAF, AU or MP3;\n"
           "libsndfile's rarer containers (SDS, VOC, 8SVX, ...) are refused. A file converts the\n"
           "frames it really holds, and a NaN sample becomes silence in an integer output.\n"
           "An 8-bit mono PCM WAV file converted\n"
           "with --pitch gives exactly the bytes Tonvare's window writes. Every other input is\n"
           "converted per channel in double precision, keeping its sample rate, channels and\n"
           "sample format, its loop points (scaled to the new length), its root key (moved by the\n"
           "change; after --to-note or --to-nearest-note, the note) and its text fields. A\n"
           "container that holds no loops or root key (FLAC, Ogg, MP3, ...) drops them, and a\n"
           "line on stderr says so. The\n"
           "output's extension names its container (.wav, .aif/.aiff, .flac, .ogg, .opus, .w64,\n"
           ".rf64, .caf, .au, ...; WAV when the extension names none); when that container cannot\n"
           "hold the input's sample format, it gets its usual one (16-bit PCM, Vorbis for .ogg).\n"
           "Files libsndfile cannot read, files with no frames and files with more than 8\n"
           "channels are refused.\n"
           "\n"
           "Each result is named after the pitch and its input NAME (50_voice.wav, -30_voice.wav,\n"
           "3st_voice.wav, -2.5st_voice.wav, 25c_voice.flac, x1.5_voice.wav; .wav is added to a\n"
           "NAME without a sound file extension, and with --to-8bit-mono it replaces NAME's\n"
           "extension) and written beside the input, or into DIR with -d. A file already there is\n"
           "replaced, unless --no-clobber is given.\n"
           "\n"
           "Options:\n"
           "  -p, --pitch V         pitch change in hundredths of an octave, a whole number\n"
           "                        from -150 to 150: 100 is one octave up (half the length),\n"
           "                        -100 one octave down (twice the length)\n"
           "  --semitones S         pitch change in semitones, a decimal number from -18 to 18\n"
           "  --cents C             pitch change in cents, a decimal number from -1800 to 1800\n"
           "  --ratio R             speed ratio, a decimal number from 2^-1.5 to 2^1.5 (0.35355\n"
           "                        to 2.82843): 2 is one octave up, 0.5 one octave down\n"
           "  --to-nearest-note     detect each INPUT's pitch and move it exactly onto the\n"
           "                        nearest note of equal temperament\n"
           "  --to-note NOTE        the same, onto NOTE: a letter A to G, an optional # or b and\n"
           "                        an octave (C4 is middle C, F#3, Bb2), or no octave for the\n"
           "                        nearest note of that name, at most 6 semitones away (C)\n"
           "  --detect              print each INPUT's pitch, one tab-separated line per file\n"
           "                        under a header: file, Hz, note, cents (-50 to +50 from the\n"
           "                        note), confidence (0 to 1) and the root key the file states\n"
           "                        (G4+12 is G4 twelve cents up; - when none); Hz, note and\n"
           "                        cents are - when the sound has no clear pitch (noise, drums,\n"
           "                        speech, silence)\n"
           "  --set-root [NOTE]     write each INPUT's detected pitch, or NOTE, as the root key\n"
           "                        a sampler reads (the unity note and fine tune of a WAV\n"
           "                        file's smpl chunk, the base note and detune of an AIFF\n"
           "                        file's INST chunk); the sound is left as it is. The file is\n"
           "                        written over, or written to -o OUTPUT or into -d DIR. A\n"
           "                        NOTE without octave is the nearest to the detected pitch.\n"
           "                        Only WAV and AIFF files hold a root key; others are refused\n"
           "  --reference HZ        the frequency of A4 for --detect and the notes, 300 to 650\n"
           "                        (default 440)\n"
           "                        Exactly one of --pitch, --semitones, --cents, --ratio,\n"
           "                        --to-nearest-note, --to-note, --detect and --set-root is\n"
           "                        required.\n"
           "  --quality Q           tape (default) or clean; a clean result is named with\n"
           "                        \"_clean\" after the pitch: 50_clean_voice.wav\n"
           "  --keep-length         change the pitch and keep the length (not with --quality);\n"
           "                        the result is named with \"_kl\": 50_kl_voice.wav\n"
           "  --formants            with --keep-length: keep the formants too; named with\n"
           "                        \"_klf\": 50_klf_voice.wav\n"
           "  --to-8bit-mono        first turn each input into 8-bit mono (the mean of its\n"
           "                        channels, no dither) and write 8-bit mono PCM WAV files, for\n"
           "                        trackers that take nothing else; results end in .wav\n"
           "  -o, --output OUTPUT   write the result of the one INPUT to OUTPUT\n"
           "  -d, --directory DIR   write every result into the existing folder DIR\n"
           "  -f, --force           with --pitch and tape only: convert every input by Tonvare's "
           "header\n"
           "                        rule for 8-bit mono WAV files, without reading its format\n"
           "                        (other files come out as noise)\n"
           "  -q, --quiet           show no progress and no summary\n"
           "  --no-clobber          skip each INPUT whose result already exists, saying so\n"
           "                        on stderr\n"
           "  --dry-run             print \"INPUT -> RESULT\" on stdout for each INPUT, and read\n"
           "                        and write nothing\n"
           "  -h, --help            show this text and exit\n"
           "  --version             show the version and the licence, and exit\n"
           "  --                    end of options; every later argument is an input\n"
           "Options and inputs may come in any order. --pitch=V, --semitones=S, --cents=C,\n"
           "--ratio=R, --quality=Q, --output=OUTPUT and --directory=DIR are accepted too. No\n"
           "option starts with a dash and a digit, so a name such as -30_voice.wav is an INPUT.\n"
           "\n"
           "An INPUT named - is standard input, and -o - writes to standard output; standard\n"
           "input needs -o. Standard input is first held in a temporary file (in TMPDIR, else\n"
           "/tmp), so every format above may come through a pipe. A result for standard output\n"
           "is made in a temporary folder and then copied out: the safe writing described below\n"
           "does not apply to it, since a pipe cannot take a finished file in one step, and a\n"
           "failure while copying leaves the reader part of a result. It has the container its\n"
           "name would have without -o: the input's, or WAV for standard input.\n"
           "\n"
           "A file that is refused or fails gets one line on stderr naming it and the reason; it\n"
           "gets no output and the other files are still converted. Inputs that are not regular\n"
           "files (FIFOs, devices, folders) are refused. Each result is written to a new file in\n"
           "its destination folder that takes its name only when complete, so a failure never\n"
           "leaves a partial result and never damages a file that was there; a replaced file\n"
           "keeps its permissions, ACL and extended attributes, a symbolic link is written\n"
           "through (but another user's link in a shared sticky folder such as /tmp is refused,\n"
           "as the file or as a folder on the way), and a destination that is not a regular file\n"
           "is never replaced. When the folder takes no new files, a writable old result is\n"
           "overwritten in place, with a line on stderr saying so: the result is made whole in\n"
           "TMPDIR first, and the old contents are kept in a recovery file in\n"
           "~/.cache/tonvare/recovery until it is in place; a file whose disk has no room for\n"
           "the result is refused untouched. A run cut short by kill -9 leaves the recovery file,\n"
           "and the next run names it and says how to put it back. An output path that is the\n"
           "input itself, or the output of an earlier input of the same run, is refused. On a\n"
           "terminal, progress is shown on stderr, cut to the terminal's width, when there are\n"
           "several files or a large one, and the run ends with a summary line there:\n"
           "\"12 converted, 1 refused, 0.84 s\". Elsewhere stderr has only the lines above.\n"
           "\n"
           "Tuning by note: --to-nearest-note and --to-note detect the pitch of each INPUT from\n"
           "its steady part (its first 30 seconds, mixed to mono) and convert it by the tape rule\n"
           "in double precision (8-bit mono WAV files too; or clean, or keeping the length) with\n"
           "the shift in cents; the result is named after the shift rounded to whole cents, as\n"
           "--cents names it (-43c_voice.wav).\n"
           "An INPUT with no clear pitch, or whose shift would be more than one and a half\n"
           "octaves, is skipped with a line on stderr.\n"
           "\n"
           "Exit status: 0 when every file was converted, 1 when any file failed, 2 for a usage\n"
           "error (unknown option, V out of range or not a whole number, a unit value out of\n"
           "range, more than one of the pitch options, -o with several inputs). An INPUT skipped\n"
           "by --no-clobber is no failure. A file that --to-nearest-note or --to-note skips\n"
           "counts as failed; --detect exits with 0 when it could read every file.\n"
           "\n"
           "Example:\n"
           "  tonvare-convert --pitch 50 voice.wav       # writes 50_voice.wav beside voice.wav\n"
           "  tonvare-convert --pitch -30 -d out *.wav   # writes out/-30_NAME for every file\n"
           "  tonvare-convert --pitch 100 voice.wav -o high.wav\n"
           "  tonvare-convert --semitones 3 loop.flac    # writes 3st_loop.flac\n"
           "  tonvare-convert --pitch 100 --quality clean pad.wav  # writes 100_clean_pad.wav\n"
           "  tonvare-convert --semitones 7 --keep-length beat.wav  # writes 7st_kl_beat.wav\n"
           "  tonvare-convert --ratio 1.5 --to-8bit-mono drum.aiff   # writes x1.5_drum.wav\n"
           "  tonvare-convert --pitch 50 --no-clobber -d out -- *.wav   # only what out lacks\n"
           "  sox in.flac -t wav - | tonvare-convert --pitch 50 - -o - | aplay\n"
           "  tonvare-convert --detect *.wav             # prints each file's note and cents\n"
           "  tonvare-convert --set-root *.wav           # each file's pitch becomes its root\n"
           "  tonvare-convert --to-note A4 tone.flac     # a tone at 451 Hz: writes "
           "-43c_tone.flac\n";
}

} // namespace cli

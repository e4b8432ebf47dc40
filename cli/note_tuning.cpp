// SPDX-License-Identifier: GPL-3.0-or-later
#include "note_tuning.h"

#include "analysis/notes.h"
#include "engine/tape_rule.h"

#include <cmath>
#include <cstdio>

namespace cli {

std::string detectionRow(const std::string &path, const analysis::PitchEstimate &estimate,
    double reference, const std::optional<double> &root)
{
    char confidenceText[16];
    // The confidence and root columns are built first because the pitched and unpitched rows both
    // end with them; a missing root prints "-".
    std::snprintf(confidenceText, sizeof confidenceText, "%.2f", estimate.confidence);
    const std::string confidence =
        confidenceText + std::string("\t") + (root ? rootKeyText(*root) : "-");
    if (!estimate.pitched) {
        // Without a clear pitch, the Hz, note and cents columns are "-", but confidence and root
        // still follow.
        return path + "\t-\t-\t-\t" + confidence + "\n";
    }
    const analysis::NearestNote note = analysis::nearestNote(estimate.hz, reference);
    char numbers[64];
    // Cents are rounded to a whole number and always carry a sign: 451 Hz at A4 = 440 is
    // 1200·log2(451/440) ≈ 42.75 cents above A4, which prints as "+43".
    std::snprintf(numbers, sizeof numbers, "%.2f\t%s\t%+ld\t", estimate.hz,
        analysis::noteName(note.note).c_str(), std::lround(note.cents));
    return path + "\t" + numbers + confidence + "\n";
}

std::string rootKeyText(double root)
{
    // Rounds half up to the nearest whole note: 66.75 becomes 67 (G4), leaving -0.25, which prints
    // as "-25".
    const double note = std::floor(root + 0.5);
    const long cents = std::lround((root - note) * 100.0);
    char offset[16] = "";
    // An offset that rounds to 0 cents leaves the suffix empty, so 69.004 prints as plain "A4".
    if (cents != 0) {
        std::snprintf(offset, sizeof offset, "%+ld", cents);
    }
    return analysis::noteName(static_cast<int>(note)) + offset;
}

engine::Result<double> rootToSet(const ConvertRequest &request, const std::string &path,
    const std::optional<analysis::PitchEstimate> &estimate)
{
    // A named note with an octave fixes the root outright, so an absent or unpitched estimate is
    // no error here; 0 stands where a detected note number would otherwise go.
    if (request.note && request.note->octave) {
        return analysis::targetNote(*request.note, 0);
    }
    if (!estimate || !estimate->pitched) {
        return engine::Error { engine::quoted(path) + " has no clear pitch; skipped",
            engine::ErrorKind::Format, path };
    }
    // The detected frequency as a fractional note number at the request's A4 reference; with no
    // note named, this value itself is written as the root.
    const double from = analysis::noteNumber(estimate->hz, request.reference);
    return request.note ? analysis::targetNote(*request.note, from) : from;
}

engine::Result<double> tuningShift(
    const ConvertRequest &request, const std::string &path, const analysis::PitchEstimate &estimate)
{
    if (!estimate.pitched) {
        return engine::Error { engine::quoted(path) + " has no clear pitch; skipped",
            engine::ErrorKind::Format, path };
    }
    const double from = analysis::noteNumber(estimate.hz, request.reference);
    // The target is always a whole note: the named note chosen relative to from, or from rounded
    // to the nearest integer.
    const int to = request.note ? analysis::targetNote(*request.note, from)
                                : static_cast<int>(std::lround(from));
    // One note number is 100 cents, so detecting 69.43 and rounding to 69 gives a shift of (69 −
    // 69.43) × 100 = −43 cents.
    const double shift = (to - from) * 100.0;
    // Too large a shift is reported with its rounded, signed size, the nearest detected note and
    // the target note, so the user sees why the file was skipped.
    if (std::abs(shift) > engine::maximumCents) {
        char cents[32];
        std::snprintf(cents, sizeof cents, "%+.0f", shift);
        return engine::Error { "tuning " + engine::quoted(path) + " ("
                + analysis::noteName(analysis::nearestNote(estimate.hz, request.reference).note)
                + ") to " + analysis::noteName(to) + " would shift it " + cents
                + " cents, more than one and a half octaves; skipped",
            engine::ErrorKind::Usage, path };
    }
    return shift;
}

} // namespace cli

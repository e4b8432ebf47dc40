// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What --detect prints and what --to-nearest-note and --to-note shift: a master's detected pitch
// told as a table row, and the shift in cents that puts it on the note asked for.

#include "analysis/pitch_detector.h"
#include "command_line.h"
#include "engine/result.h"

#include <optional>
#include <string>

namespace cli {

// The header line of --detect's table; columns are separated by tabs.
inline const std::string detectionHeader = "file\tHz\tnote\tcents\tconfidence\troot\n";

// The --detect row of the master at `path`: the path, the frequency with two decimals, the nearest
// note at A4 = `reference` Hz, its offset in whole cents with a sign, and the confidence with two
// decimals, then the root key `root` the file states as rootKeyText gives it, or "-" for none. With
// no clear pitch, the frequency, note and cents are "-":
// "voice.wav\t451.00\tA4\t+43\t0.99\tA4+43\n", "noise.wav\t-\t-\t-\t0.12\t-\n".
std::string detectionRow(const std::string &path, const analysis::PitchEstimate &estimate,
    double reference, const std::optional<double> &root);

// A root key (a real MIDI note number) as its nearest note and the offset in whole cents with a
// sign, the note alone when the offset rounds to 0: 67.12 gives "G4+12", 66.75 "G4-25", 69 "A4".
std::string rootKeyText(double root);

// The root key --set-root writes for a master whose pitch is `estimate`: the note `request.note`
// names (with an octave: that note, no detection needed; without: the nearest one of that name),
// else the detected pitch as a real note number at A4 = request.reference. Fails, naming the file,
// when the pitch is needed and the master has none.
engine::Result<double> rootToSet(const ConvertRequest &request, const std::string &path,
    const std::optional<analysis::PitchEstimate> &estimate);

// The shift in cents that puts the pitch `estimate` of the master at `path` on the note the tuning
// `request` asks for: the nearest note, or the note request.note names. Fails, with a message
// naming the file, when the master has no clear pitch or the shift is more than one and a half
// octaves.
engine::Result<double> tuningShift(const ConvertRequest &request, const std::string &path,
    const analysis::PitchEstimate &estimate);

} // namespace cli

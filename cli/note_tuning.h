// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What --detect prints and what --to-nearest-note and --to-note shift: a master's detected pitch
// told as a table row, and the shift in cents that puts it on the note asked for.

#include "analysis/pitch_detector.h"
#include "command_line.h"
#include "engine/result.h"

#include <string>

namespace cli {

// The header line of --detect's table; columns are separated by tabs.
inline const std::string detectionHeader = "file\tHz\tnote\tcents\tconfidence\n";

// The --detect row of the master at `path`: the path, the frequency with two decimals, the nearest
// note at A4 = `reference` Hz, its offset in whole cents with a sign, and the confidence with two
// decimals. With no clear pitch, the frequency, note and cents are "-":
// "voice.wav\t451.00\tA4\t+43\t0.99\n", "noise.wav\t-\t-\t-\t0.12\n".
std::string detectionRow(
    const std::string &path, const analysis::PitchEstimate &estimate, double reference);

// The shift in cents that puts the pitch `estimate` of the master at `path` on the note the tuning
// `request` asks for: the nearest note, or the note request.note names. Fails, with a message
// naming the file, when the master has no clear pitch or the shift is more than one and a half
// octaves.
engine::Result<double> tuningShift(const ConvertRequest &request, const std::string &path,
    const analysis::PitchEstimate &estimate);

} // namespace cli

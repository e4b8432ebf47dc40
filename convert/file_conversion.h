// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One conversion of a master file into an output file: the one place that chooses the rule. An
// 8-bit mono WAV master at a pitch value takes the byte-exact header rule (fconv's, streamed);
// every other master, unit or mode takes the double-precision tape rule through libsndfile, or
// clean resampling. The master is opened once for all of it (convert/source.h).

#include "convert/sound_formats.h"
#include "convert/stream_converter.h"
#include "engine/atomic_file.h"
#include "engine/result.h"

#include <optional>
#include <string>

namespace convert {

// What a front end asks of one conversion.
struct FileConversion
{
    // The shift is a pitch value v (hundredths of an octave): the unit the header rule takes.
    bool byPitchValue = true;
    // With byPitchValue: v, engine::minimumPitch..engine::maximumPitch.
    int pitch = 0;
    // The tape rule's length factor in double precision (engine::doublePrecisionPitchFactor and the
    // others); with byPitchValue it must be doublePrecisionPitchFactor(pitch).
    double tapeFactor = 1.0;
    // Read every master by the header rule, without the check.
    bool force = false;
    // Mix every master down to an 8-bit mono WAV result.
    bool toEightBitMono = false;
    Quality quality = Quality::Tape;
    // The root key the result states in place of the master's moved by the change (TapeSettings).
    std::optional<double> root;
    // When given: set to the line that says what the result's container dropped of the master's
    // loops and root key, or emptied (TapeSettings).
    std::string *notice = nullptr;
    // When 0 or more: an open, empty regular file the result is written into instead of a file at
    // the output path, which then only chooses the container and names it in messages (a result
    // bound for standard output).
    int outputDescriptor = -1;
};

// Converts the master at `inputPath` as `conversion` asks and writes the result to `outputPath`
// through engine::AtomicFile, reporting the output samples (8-bit master) or frames written and
// their total to `progress`. Fails as convertMasterFile or convertSoundFile does, with the same
// messages.
engine::Result<engine::WriteMethod> convertFile(const std::string &inputPath,
    const std::string &outputPath, const FileConversion &conversion,
    const ProgressFunction &progress = {});

// Copies the work file at `workFile` to `destination` and deletes it: its bytes for a .wav name or
// one whose extension names no container libsndfile writes, else re-encoded in the container the
// extension names (a conversion with f = 1, which keeps every frame, value, loop point and text
// field as it is). Both ways write through engine::AtomicFile; the result says whether the
// destination was written over in place. Fails with the engine's or libsndfile's reason, naming
// the file; the work file stays when the copy fails.
// With `notice`: set as TapeSettings::notice is (emptied for a WAV copy, which keeps everything).
engine::Result<engine::WriteMethod> moveWorkFile(
    const std::string &workFile, const std::string &destination, std::string *notice = nullptr);

} // namespace convert

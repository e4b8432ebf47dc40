// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A sample's instrument data, the facts a sampler reads beside the sound: its loops and its root
// key (engine/root_key.h). WAV holds them in a "smpl" chunk, AIFF in an "INST" chunk whose loops
// point at markers of a "MARK" chunk; no other container Tonvare writes holds them. This unit
// reads and writes those chunks itself, byte by byte, because libsndfile keeps the fine tune only
// to whole cents and writes no AIFF instrument at all. New chunks are appended after the sound,
// where both formats allow them, so that the bytes in front of them stay as they were.

#include "convert/source_facts.h"
#include "engine/atomic_file.h"
#include "engine/input_file.h"
#include "engine/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace convert {

// How a sampler plays a loop.
enum class LoopMode {
    Forward,
    Alternating, // Forward, then backward, and again.
    Backward,
};

// A loop over frames [start, end): `end` is the first frame after it.
struct InstrumentLoop
{
    std::int64_t start = 0;
    std::int64_t end = 0;
    LoopMode mode = LoopMode::Forward;
    // How many times it plays; 0 is for as long as the key is held.
    std::uint32_t playCount = 0;
};

struct Instrument
{
    // The root key as a real MIDI note number; none when the file holds no instrument chunk.
    std::optional<double> root;
    std::vector<InstrumentLoop> loops;

    bool isEmpty() const { return !root && loops.empty(); }
};

// Which chunks a container holds its instrument data in.
enum class InstrumentChunks {
    None,
    Wave, // "smpl"
    Aiff, // "MARK" and "INST"
};

// The chunks of libsndfile's container `format` (only SF_FORMAT_TYPEMASK is looked at): Wave for
// WAV and WAVEX, Aiff for AIFF (and AIFC), None for every other.
InstrumentChunks instrumentChunksFor(int format);
// The same for the container a loaded master's facts name ("WAV", "AIFF", ...).
InstrumentChunks instrumentChunksFor(const SourceFacts &facts);

// Reads the instrument data of the WAV or AIFF `file` by walking its chunks (InputFile::readAt,
// which leaves the file position alone). A file in any other container, or one without the
// chunks, gives an empty Instrument, and so does a chunk cut short. Loops come back with exclusive
// ends (a "smpl" end names the loop's last frame); an AIFF loop whose markers are missing is left
// out. Fails only when the file cannot be read, naming it.
engine::Result<Instrument> readInstrument(const engine::InputFile &file);

// The bytes of a WAV "smpl" chunk, header and all, for `instrument` at `sampleRate` Hz (its root,
// or note 60 when it has none, and its loops).
std::vector<std::uint8_t> waveSamplerChunk(const Instrument &instrument, int sampleRate);

// The bytes of an AIFF "MARK" chunk (when there are loops) and "INST" chunk for `instrument`: the
// first loop is the sustain loop and the second the release loop; a third and more are dropped, as
// the chunk holds two. Without a root the base note is 60.
std::vector<std::uint8_t> aiffInstrumentChunks(const Instrument &instrument);

// Appends `instrument`'s chunks to the complete `kind` file being written as `file` (the file
// length taken from the descriptor, with a pad byte first when it is odd) and puts the new length
// into the outer RIFF or FORM header. Does nothing for an empty instrument or
// InstrumentChunks::None. Fails with the system's reason after `failure` (the start of the message,
// naming the file).
engine::Result<void> appendInstrumentChunks(engine::AtomicFile &file, InstrumentChunks kind,
    const Instrument &instrument, int sampleRate, const std::string &failure);

// The one line that says what an output in libsndfile's container `format` drops of `instrument`
// ("FLAC keeps no loop points: the loop was not saved"); none when the container holds it all or
// there is nothing to drop.
std::optional<std::string> instrumentLossNotice(const Instrument &instrument, int format);

// Copies the sound file at `inputPath` to `outputPath` (the same path writes it over, through
// engine::AtomicFile either way) with `root` as its root key and every other byte as it was: an
// existing "smpl" or "INST" chunk gets the new root in place, loops and all; a file without one
// gets one after the sound, with no loops. Fails, naming the file, when it is no WAV or AIFF file
// ("FLAC keeps no root key"), or cannot be read or written.
engine::Result<engine::WriteMethod> writeRootKey(
    const std::string &inputPath, const std::string &outputPath, double root);

} // namespace convert

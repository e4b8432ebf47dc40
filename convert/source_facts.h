// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a loaded master is, in the words a user reads: its container, its sample format, its
// channels, rate and length. Plain types only, so that a window can show it without knowing the
// library that read the file.

#include <cstdint>
#include <string>

namespace convert {

struct SourceFacts
{
    // The container: "WAV", "FLAC", "AIFF", "Ogg", "MP3", "CAF", "W64", "RF64", "AU".
    std::string container;
    // How a sample is stored: "8-bit", "16-bit", "24-bit", "32-bit", "32-bit float", "64-bit
    // float", or a codec's name ("Vorbis", "Opus", "MPEG Layer III", "IMA ADPCM", ...).
    std::string sampleFormat;
    int channels = 0;
    int sampleRate = 0; // Frames per second.
    std::int64_t frames = 0;
};

// The facts of an 8-bit mono WAV master read by the header rule: `frames` samples at `sampleRate`.
SourceFacts eightBitFacts(int sampleRate, std::int64_t frames);

// The facts of a sound that libsndfile reads, from its format code (container | sample format),
// channels, rate and frames. A container or sample format without a name of its own here is
// called by the kind it is: "sound file", "compressed".
SourceFacts soundFacts(int libraryFormat, int channels, int sampleRate, std::int64_t frames);

} // namespace convert

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A sound file read whole into engine::SoundSamples with libsndfile, in the layout the structure's
// header gives for its format: integers of up to 16 bits left-justified in 16-bit words, wider
// ones at their own width, float and double as they are, lossy formats as float. The tests' own
// reader, apart from the program's, to read back what the program wrote.

#include "engine/sound_samples.h"
#include "tests/common/sound_reading.h"

#include <sndfile.h>
#include <string>

namespace soundSamplesLoader {

// The sound at `path`; false when libsndfile cannot read it whole.
inline bool load(const std::string &path, engine::SoundSamples &sound)
{
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return false;
    sound = {};
    sound.channels = info.channels;
    sound.sampleRate = info.samplerate;
    sound.frames = info.frames;
    sound.bits = soundReading::integerBits(info.format);
    const auto count = static_cast<std::size_t>(info.frames * info.channels);
    sf_count_t got = 0;
    if (sound.bits > 0 && sound.bits <= 16) {
        sound.layout = engine::SampleLayout::Short;
        sound.shorts.resize(count);
        got = sf_readf_short(file, sound.shorts.data(), info.frames);
    } else if (sound.bits > 16) {
        sound.layout = engine::SampleLayout::Int;
        sound.ints.resize(count);
        got = sf_readf_int(file, sound.ints.data(), info.frames);
        for (std::int32_t &sample : sound.ints)
            sample >>= 32 - sound.bits; // An arithmetic shift: the value at its own width.
    } else if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE) {
        sound.layout = engine::SampleLayout::Double;
        sound.doubles.resize(count);
        got = sf_readf_double(file, sound.doubles.data(), info.frames);
    } else {
        sound.layout = engine::SampleLayout::Float;
        sound.floats.resize(count);
        got = sf_readf_float(file, sound.floats.data(), info.frames);
    }
    sf_close(file);
    return got == info.frames;
}

} // namespace soundSamplesLoader

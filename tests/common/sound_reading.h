// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Sound files read back by the tests with libsndfile, apart from the program's own reading:
// integers at the format's own width (a 24-bit sample is a 24-bit integer), or floating-point
// values, and the loops the file states.

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <utility>
#include <vector>

namespace soundReading {

// The integer width of a libsndfile sample format; 0 for floating point and lossy ones.
inline int integerBits(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return 0;
    }
}

struct Sound
{
    SF_INFO info = {};
    // Read as integers: the samples at their width. Otherwise: libsndfile's double read.
    std::vector<std::int32_t> integers;
    std::vector<double> doubles;
    // The loops: start and end frames.
    std::vector<std::pair<double, double>> loops;
};

// The sound at `path`, read as integers of `bits` bits (the file's own width when -1) or, with
// `bits` 0 or a floating-point file, as doubles. A file that cannot be read, or reads short, is a
// test failure.
inline Sound read(const std::filesystem::path &path, int bits = -1)
{
    Sound sound;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &sound.info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return sound;
    }
    if (bits < 0)
        bits = integerBits(sound.info.format);
    const auto count = static_cast<std::size_t>(sound.info.frames * sound.info.channels);
    if (bits > 0) {
        sound.integers.resize(count);
        EXPECT_EQ(sf_readf_int(file, sound.integers.data(), sound.info.frames), sound.info.frames);
        for (std::int32_t &value : sound.integers)
            value >>= 32 - bits; // An arithmetic shift: the value at its own width.
    } else {
        sound.doubles.resize(count);
        EXPECT_EQ(
            sf_readf_double(file, sound.doubles.data(), sound.info.frames), sound.info.frames);
    }
    SF_INSTRUMENT instrument = {};
    if (sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE) {
        for (int k = 0; k < instrument.loop_count; ++k)
            sound.loops.emplace_back(instrument.loops[k].start, instrument.loops[k].end);
    }
    sf_close(file);
    return sound;
}

} // namespace soundReading

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A sound held in memory at its own sample width: what a master of any format becomes when it is
// loaded, and what the converter, the live preview and the waveform read. Frames are stored with
// their channels interleaved, in the one vector that the layout names; the others stay empty.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

namespace engine {

// How the samples are held.
enum class SampleLayout {
    // Integers of 1..16 bits, left-justified in 16-bit words (an 8-bit sample v is v << 8), as
    // libsndfile's short reads give them: in `shorts`.
    Short,
    // Integers of 17..32 bits at their own width (a 24-bit sample is a 24-bit integer, in
    // -2^23..2^23-1): in `ints`.
    Int,
    // Single-precision floating point, as stored or as a lossy decoder gives it: in `floats`.
    Float,
    // Double-precision floating point: in `doubles`.
    Double,
};

// A loop of the master, in frames: [start, end) as the file states them.
struct SoundLoop
{
    std::int64_t start = 0;
    std::int64_t end = 0;
};

struct SoundSamples
{
    SampleLayout layout = SampleLayout::Short;
    // The integer width (1..32) for Short and Int; 0 for Float and Double.
    int bits = 16;
    int channels = 1;
    int sampleRate = 0; // Frames per second.
    std::int64_t frames = 0;
    std::vector<std::int16_t> shorts;
    std::vector<std::int32_t> ints;
    std::vector<float> floats;
    std::vector<double> doubles;
    std::vector<SoundLoop> loops;
    // The root key the file states, as a real MIDI note number (engine/root_key.h); none when it
    // states none.
    std::optional<double> root;
};

// Calls visit with the vector that the layout of `sound` names (const when `sound` is), and
// returns what it returns: one piece of code for every layout.
template <typename Sound, typename Visit> decltype(auto) visitSamples(Sound &sound, Visit &&visit)
{
    static_assert(std::is_same_v<std::remove_const_t<Sound>, SoundSamples>);
    switch (sound.layout) {
    case SampleLayout::Short:
        return visit(sound.shorts);
    case SampleLayout::Int:
        return visit(sound.ints);
    case SampleLayout::Float:
        return visit(sound.floats);
    case SampleLayout::Double:
        break;
    }
    return visit(sound.doubles);
}

} // namespace engine

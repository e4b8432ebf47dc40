#pragma once

#include "engine/result.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace helpers {

// How the samples of a SoundClip are laid out: unsigned 8-bit (silence is 0x80), or signed 16-bit
// in the machine's byte order (silence is 0).
enum class SampleType {
    UInt8,
    Int16,
};

// A whole sound held in memory, ready for an audio output. A frame is one sample per channel;
// frames follow one another with their channels interleaved.
struct SoundClip
{
    SampleType sampleType = SampleType::UInt8;
    int channelCount = 1;
    int sampleRate = 0; // Frames per second.
    std::vector<std::uint8_t> bytes;

    int bytesPerSample() const { return sampleType == SampleType::UInt8 ? 1 : 2; }
    std::uint8_t silenceByte() const { return sampleType == SampleType::UInt8 ? 0x80 : 0x00; }
    std::int64_t frameCount() const
    {
        return static_cast<std::int64_t>(bytes.size()) / (bytesPerSample() * channelCount);
    }
    // The clip's length in milliseconds, rounded down.
    std::int64_t durationMs() const
    {
        return sampleRate > 0 ? frameCount() * 1000 / sampleRate : 0;
    }
};

// Reads the whole sound file at path with libsndfile. 8-bit PCM keeps its bytes exactly (signed
// 8-bit is moved to unsigned); every other encoding libsndfile reads becomes 16-bit. The data
// chunk is what counts: a RIFF size field that disagrees with the file length is no obstacle.
// Memory: one buffer of the decoded size, no second copy. Fails with a one-line message when the
// file does not exist, is not a sound libsndfile knows, cannot be read to the end, or is too large
// for the memory there is.
engine::Result<SoundClip> readSoundFile(const QString &path);

} // namespace helpers

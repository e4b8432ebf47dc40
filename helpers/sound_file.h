// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "engine/result.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <sndfile.h>
#include <vector>

namespace helpers {

// How the samples of a SoundStream are laid out: unsigned 8-bit (silence is 0x80), or signed
// 16-bit in the machine's byte order (silence is 0).
enum class SampleType {
    UInt8,
    Int16,
};

// A sound file open with libsndfile, read a block at a time in a layout an audio output takes.
// 8-bit PCM keeps its bytes exactly (signed 8-bit is moved to unsigned); every other encoding
// libsndfile reads becomes 16-bit. A frame is one sample per channel; frames follow one another
// with their channels interleaved. The data chunk is what counts: a RIFF size field that disagrees
// with the file length is no obstacle.
//
// The stream holds the file open, so once open() has returned the file may be deleted or replaced
// by a rename and the stream still reads the sound it opened. Memory: one block, whatever the
// size of the file. Not for use by two threads at once.
class SoundStream
{
public:
    // Opens the sound file at path. Fails with a one-line message naming the path when the file
    // does not exist or is not a sound libsndfile knows.
    static engine::Result<SoundStream> open(const QString &path);

    SampleType sampleType() const { return m_sampleType; }
    int channelCount() const { return m_channelCount; }
    int sampleRate() const { return m_sampleRate; } // Frames per second.
    int bytesPerFrame() const
    {
        return m_channelCount * (m_sampleType == SampleType::UInt8 ? 1 : 2);
    }
    std::uint8_t silenceByte() const { return m_sampleType == SampleType::UInt8 ? 0x80 : 0x00; }

    // The bytes still to read, as the file's header counts them.
    std::int64_t bytesLeft() const { return m_framesLeft * bytesPerFrame(); }
    bool atEnd() const { return m_framesLeft == 0; }

    // Reads the next whole frames, at most maxBytes and one block (64 KiB), into data, and returns
    // the number of bytes read. A file that ends early or cannot be read ends the stream there.
    std::int64_t read(std::uint8_t *data, std::int64_t maxBytes);

private:
    struct Closer
    {
        void operator()(SNDFILE *file) const { sf_close(file); }
    };

    std::unique_ptr<SNDFILE, Closer> m_file;
    SampleType m_sampleType = SampleType::UInt8;
    bool m_signedBytes = false; // Signed 8-bit samples, stored as they are read.
    int m_channelCount = 1;
    int m_sampleRate = 0;
    std::int64_t m_framesLeft = 0;
    std::vector<short> m_block; // 16-bit samples on their way to the caller.
};

} // namespace helpers

#include "helpers/sound_file.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <sndfile.h>
#include <string>

namespace helpers {

namespace {

    struct SndfileCloser
    {
        void operator()(SNDFILE *file) const { sf_close(file); }
    };
    using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

    engine::Error readError(const QString &path, const std::string &why)
    {
        return engine::Error { "cannot read sound \"" + path.toStdString() + "\": " + why };
    }

    // Bytes read per libsndfile call: large enough to be quick, small enough that the 16-bit
    // conversion needs no second buffer of the sound's size.
    constexpr std::size_t chunkFrames = 65536;

} // namespace

engine::Result<SoundClip> readSoundFile(const QString &path)
{
    SF_INFO info {};
    const QByteArray encodedPath = QFile::encodeName(path);
    SndfileHandle file(sf_open(encodedPath.constData(), SFM_READ, &info));
    if (!file)
        return readError(path, sf_strerror(nullptr));
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0)
        return readError(path, "no frames, channels or sample rate");

    SoundClip clip;
    clip.channelCount = info.channels;
    clip.sampleRate = info.samplerate;
    const int subformat = info.format & SF_FORMAT_SUBMASK;
    const bool eightBit = subformat == SF_FORMAT_PCM_U8 || subformat == SF_FORMAT_PCM_S8;
    clip.sampleType = eightBit ? SampleType::UInt8 : SampleType::Int16;

    const std::size_t samplesPerFrame = static_cast<std::size_t>(info.channels);
    const std::size_t bytesPerFrame =
        samplesPerFrame * static_cast<std::size_t>(clip.bytesPerSample());
    const std::size_t frameCount = static_cast<std::size_t>(info.frames);
    std::vector<short> chunk;
    try {
        clip.bytes.resize(frameCount * bytesPerFrame);
        if (!eightBit)
            chunk.resize(chunkFrames * samplesPerFrame);
    } catch (const std::exception &) {
        // bad_alloc or length_error: a sound too large for this machine is no sound to play.
        return readError(path, "not enough memory for " + std::to_string(frameCount) + " frames");
    }

    std::size_t framesRead = 0;
    if (eightBit) {
        // The raw read hands over the stored bytes; WAV keeps 8-bit samples unsigned.
        while (framesRead < frameCount) {
            const std::size_t want = std::min(chunkFrames, frameCount - framesRead);
            const sf_count_t got =
                sf_read_raw(file.get(), clip.bytes.data() + framesRead * bytesPerFrame,
                    static_cast<sf_count_t>(want * bytesPerFrame));
            if (got <= 0)
                break;
            framesRead += static_cast<std::size_t>(got) / bytesPerFrame;
        }
        if (subformat == SF_FORMAT_PCM_S8) {
            for (std::uint8_t &byte : clip.bytes)
                byte ^= 0x80;
        }
    } else {
        while (framesRead < frameCount) {
            const std::size_t want = std::min(chunkFrames, frameCount - framesRead);
            const sf_count_t got =
                sf_readf_short(file.get(), chunk.data(), static_cast<sf_count_t>(want));
            if (got <= 0)
                break;
            std::memcpy(clip.bytes.data() + framesRead * bytesPerFrame, chunk.data(),
                static_cast<std::size_t>(got) * bytesPerFrame);
            framesRead += static_cast<std::size_t>(got);
        }
    }
    if (framesRead < frameCount)
        return readError(path,
            "the data ends after " + std::to_string(framesRead) + " of "
                + std::to_string(frameCount) + " frames");
    return clip;
}

} // namespace helpers

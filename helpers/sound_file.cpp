// SPDX-License-Identifier: GPL-3.0-or-later
#include "helpers/sound_file.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <string>

namespace helpers {

namespace {

    // Bytes handed over per read at most: few enough to be held without a thought, many enough
    // that libsndfile's per-call cost does not count.
    constexpr std::int64_t blockBytes = 64 * 1024;

} // namespace

engine::Result<SoundStream> SoundStream::open(const QString &path)
{
    const auto failure = [&](const std::string &why) {
        return engine::Error { "cannot read sound \"" + path.toStdString() + "\": " + why };
    };
    SF_INFO info {};
    const QByteArray encodedPath = QFile::encodeName(path);
    SoundStream stream;
    stream.m_file.reset(sf_open(encodedPath.constData(), SFM_READ, &info));
    if (!stream.m_file)
        return failure(sf_strerror(nullptr));
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0)
        return failure("no frames, channels or sample rate");

    const int subformat = info.format & SF_FORMAT_SUBMASK;
    const bool eightBit = subformat == SF_FORMAT_PCM_U8 || subformat == SF_FORMAT_PCM_S8;
    stream.m_sampleType = eightBit ? SampleType::UInt8 : SampleType::Int16;
    stream.m_signedBytes = subformat == SF_FORMAT_PCM_S8;
    stream.m_channelCount = info.channels;
    stream.m_sampleRate = info.samplerate;
    stream.m_framesLeft = info.frames;
    return stream;
}

std::int64_t SoundStream::read(std::uint8_t *data, std::int64_t maxBytes)
{
    const std::int64_t frameBytes = bytesPerFrame();
    const std::int64_t want =
        std::min({ m_framesLeft, maxBytes / frameBytes, blockBytes / frameBytes });
    if (want <= 0)
        return 0;
    sf_count_t got = 0;
    if (m_sampleType == SampleType::UInt8) {
        // The raw read hands over the stored bytes; WAV keeps 8-bit samples unsigned.
        got = sf_read_raw(m_file.get(), data, want * frameBytes) / frameBytes;
        if (m_signedBytes) {
            for (std::uint8_t *byte = data; byte != data + got * frameBytes; ++byte)
                *byte ^= 0x80;
        }
    } else {
        m_block.resize(static_cast<std::size_t>(want * m_channelCount));
        got = sf_readf_short(m_file.get(), m_block.data(), want);
        if (got > 0)
            std::memcpy(data, m_block.data(), static_cast<std::size_t>(got * frameBytes));
    }
    // Fewer frames than asked for: the file ends before its header says, or could not be read.
    m_framesLeft = got == want ? m_framesLeft - got : 0;
    return std::max<sf_count_t>(got, 0) * frameBytes;
}

} // namespace helpers

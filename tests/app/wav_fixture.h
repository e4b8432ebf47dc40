#pragma once

// WAV files for the window tests, assembled from a header table.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>

// A canonical 44-byte PCM WAV header followed by `samples`:
//   0 "RIFF", 4 RIFF size (36 + data size), 8 "WAVE",
//   12 "fmt ", 16 format size 16, 20 format tag 1 (PCM), 22 channels, 24 sample rate,
//   28 byte rate, 32 block align, 34 bits per sample,
//   36 "data", 40 data size, 44 the samples.
inline QByteArray wavBytes(std::uint16_t channels, std::uint16_t bitsPerSample,
    const QByteArray &samples, std::uint32_t sampleRate = 11025)
{
    const auto le32 = [](std::uint32_t value) {
        QByteArray bytes;
        for (int shift = 0; shift < 32; shift += 8)
            bytes.append(static_cast<char>((value >> shift) & 0xff));
        return bytes;
    };
    const auto le16 = [](std::uint16_t value) {
        QByteArray bytes;
        bytes.append(static_cast<char>(value & 0xff));
        bytes.append(static_cast<char>(value >> 8));
        return bytes;
    };
    const std::uint16_t blockAlign = channels * bitsPerSample / 8;
    const auto dataSize = static_cast<std::uint32_t>(samples.size());
    return "RIFF" + le32(36 + dataSize) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(channels)
        + le32(sampleRate) + le32(sampleRate * blockAlign) + le16(blockAlign) + le16(bitsPerSample)
        + "data" + le32(dataSize) + samples;
}

// An 8-bit mono master: a sawtooth of `count` samples starting at `first`.
inline QByteArray masterBytes(int count, int first)
{
    QByteArray samples;
    for (int i = 0; i < count; ++i)
        samples.append(static_cast<char>((first + 7 * i) & 0xff));
    return wavBytes(1, 8, samples);
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

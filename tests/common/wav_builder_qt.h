// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The images of tests/common/wav_builder.h as QByteArray, for the Qt tests, and a file writer that
// takes a QString path and reports failure as false (for QVERIFY).

#include "tests/common/wav_builder.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>

inline QByteArray toQByteArray(const wavBuilder::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

inline wavBuilder::Bytes toBytes(const QByteArray &bytes)
{
    return wavBuilder::Bytes(bytes.begin(), bytes.end());
}

// A canonical PCM WAV image (wavBuilder::canonicalWav) of `samples`.
inline QByteArray wavBytes(std::uint16_t channels, std::uint16_t bitsPerSample,
    const QByteArray &samples, std::uint32_t sampleRate = 11025)
{
    return toQByteArray(wavBuilder::canonicalWav(toBytes(samples),
        { .channels = channels, .sampleRate = sampleRate, .bitsPerSample = bitsPerSample }));
}

// An 8-bit mono 11025 Hz master: a sawtooth of `count` samples starting at `first`.
inline QByteArray masterBytes(int count, int first)
{
    return toQByteArray(wavBuilder::canonicalWav(
        wavBuilder::sawtooth(std::size_t(count), first), { .sampleRate = 11025 }));
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline bool writeFile(const QString &path, const wavBuilder::Bytes &bytes)
{
    return writeFile(path, toQByteArray(bytes));
}

#pragma once

// Small WAV files for the helpers' tests, built in memory and written to a test folder.

#include <QFile>
#include <QString>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string_view>
#include <vector>

namespace wav_fixture {

inline void appendText(std::vector<std::uint8_t> &out, std::string_view text)
{
    for (char c : text)
        out.push_back(static_cast<std::uint8_t>(c));
}

inline void appendLittleEndian(std::vector<std::uint8_t> &out, std::uint32_t value, int width)
{
    for (int k = 0; k < width; ++k)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// A PCM WAV image with the canonical 44-byte header:
//   0 "RIFF"   4 RIFF size (36 + data size)   8 "WAVE"
//  12 "fmt "  16 16   20 1 (PCM)   22 channels   24 sample rate   28 bytes per second
//  32 bytes per frame   34 bits per sample   36 "data"   40 data size   44 the samples
inline std::vector<std::uint8_t> wavImage(const std::vector<std::uint8_t> &samples,
    std::uint32_t sampleRate, std::uint16_t channels = 1, std::uint16_t bitsPerSample = 8)
{
    const std::uint32_t bytesPerFrame = channels * bitsPerSample / 8u;
    const auto dataSize = static_cast<std::uint32_t>(samples.size());
    std::vector<std::uint8_t> out;
    out.reserve(44 + samples.size());
    appendText(out, "RIFF");
    appendLittleEndian(out, 36 + dataSize, 4);
    appendText(out, "WAVE");
    appendText(out, "fmt ");
    appendLittleEndian(out, 16, 4);
    appendLittleEndian(out, 1, 2);
    appendLittleEndian(out, channels, 2);
    appendLittleEndian(out, sampleRate, 4);
    appendLittleEndian(out, sampleRate * bytesPerFrame, 4);
    appendLittleEndian(out, bytesPerFrame, 2);
    appendLittleEndian(out, bitsPerSample, 2);
    appendText(out, "data");
    appendLittleEndian(out, dataSize, 4);
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
}

// The program's own output image: the samples are followed by one 0 byte outside the data chunk,
// and the RIFF size field is the file length minus 9 instead of minus 8.
inline std::vector<std::uint8_t> outputImage(
    const std::vector<std::uint8_t> &samples, std::uint32_t sampleRate)
{
    std::vector<std::uint8_t> out = wavImage(samples, sampleRate);
    out.push_back(0);
    const auto riffSize = static_cast<std::uint32_t>(out.size() - 9);
    for (int k = 0; k < 4; ++k)
        out[4 + k] = static_cast<std::uint8_t>(riffSize >> (8 * k));
    return out;
}

inline bool writeFile(const QString &path, const std::vector<std::uint8_t> &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.write(
               reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()))
        == static_cast<qint64>(bytes.size());
}

// A signal as values in -1..1 for each frame.
inline std::vector<double> sine(
    double frequencyHz, int durationMs, int sampleRate, double amplitude)
{
    std::vector<double> out(static_cast<std::size_t>(sampleRate) * durationMs / 1000);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * std::sin(2 * std::numbers::pi * frequencyHz * i / sampleRate);
    return out;
}

// A sweep from startHz to endHz: no two stretches alike, so a recording lines up with it at one
// offset only.
inline std::vector<double> chirp(
    double startHz, double endHz, int durationMs, int sampleRate, double amplitude)
{
    std::vector<double> out(static_cast<std::size_t>(sampleRate) * durationMs / 1000);
    const double seconds = durationMs / 1000.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const double phase = startHz * t + (endHz - startHz) * t * t / (2 * seconds);
        out[i] = amplitude * std::sin(2 * std::numbers::pi * phase);
    }
    return out;
}

// Unsigned 8-bit samples, silence at 128.
inline std::vector<std::uint8_t> toUInt8(const std::vector<double> &signal)
{
    std::vector<std::uint8_t> out;
    out.reserve(signal.size());
    for (double value : signal)
        out.push_back(static_cast<std::uint8_t>(std::lround(128 + 127 * value)));
    return out;
}

// Signed 16-bit little-endian samples, each value repeated for every channel.
inline std::vector<std::uint8_t> toInt16(const std::vector<double> &signal, int channels)
{
    std::vector<std::uint8_t> out;
    out.reserve(signal.size() * 2 * channels);
    for (double value : signal) {
        const auto sample =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(32767 * value)));
        for (int c = 0; c < channels; ++c)
            appendLittleEndian(out, sample, 2);
    }
    return out;
}

} // namespace wav_fixture

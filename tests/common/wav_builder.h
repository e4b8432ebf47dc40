// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one place where tests build WAV files: headers assembled field by field from byte tables,
// sample sequences and test signals, and a temporary folder on the real disk to put them in.
// Plain C++ (no GoogleTest, no Qt), so every test can use it; tests/common/wav_builder_qt.h gives
// the same images as QByteArray. A failure to write a file throws std::runtime_error, which both
// GoogleTest and Qt Test report as a failed test.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wavBuilder {

using Bytes = std::vector<std::uint8_t>;

// A file image written field by field, so a header reads like the table of its format.
class ByteTable
{
public:
    ByteTable &text(std::string_view tag)
    {
        // Byte by byte: GCC 12 warns falsely about a range insert of string bytes here.
        for (const char c : tag)
            m_bytes.push_back(static_cast<std::uint8_t>(c));
        return *this;
    }
    ByteTable &u16(std::uint16_t value) { return little(value, 2); }
    ByteTable &u32(std::uint32_t value) { return little(value, 4); }
    ByteTable &raw(const Bytes &bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    ByteTable &raw(std::initializer_list<std::uint8_t> bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    ByteTable &fill(std::size_t count, std::uint8_t value)
    {
        m_bytes.insert(m_bytes.end(), count, value);
        return *this;
    }

    const Bytes &bytes() const { return m_bytes; }
    std::size_t size() const { return m_bytes.size(); }

private:
    ByteTable &little(std::uint32_t value, int width)
    {
        for (int k = 0; k < width; ++k)
            m_bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
        return *this;
    }

    Bytes m_bytes;
};

// The fields of a format chunk that a test chooses, in the order the chunk stores them. The byte
// rate and block align follow from them.
struct Format
{
    std::uint16_t formatTag = 1; // 1 = PCM
    std::uint16_t channels = 1;
    std::uint32_t sampleRate = 22050; // Hz
    std::uint16_t bitsPerSample = 8;
};

inline std::uint16_t blockAlign(const Format &format)
{
    return static_cast<std::uint16_t>(format.channels * format.bitsPerSample / 8);
}

// The RIFF/WAVE opening with the given RIFF size field, and a format chunk of 16 bytes:
//   0 "RIFF"   4 riffSize   8 "WAVE"
//  12 "fmt "  16 16   20 format tag   22 channels   24 sample rate   28 bytes per second
//  32 bytes per frame   34 bits per sample   (36: the next chunk)
inline ByteTable riffWithFormat(std::uint32_t riffSize, const Format &format = {})
{
    ByteTable table;
    table.text("RIFF").u32(riffSize).text("WAVE");
    table.text("fmt ").u32(16).u16(format.formatTag).u16(format.channels).u32(format.sampleRate);
    table.u32(format.sampleRate * blockAlign(format)).u16(blockAlign(format));
    table.u16(format.bitsPerSample);
    return table;
}

// The canonical 44-byte header for `dataSize` bytes of samples: RIFF size 36 + dataSize, the
// format chunk above, then 36 "data"   40 dataSize   (44: the samples).
inline Bytes canonicalHeader(std::uint32_t dataSize, const Format &format = {})
{
    ByteTable table = riffWithFormat(36 + dataSize, format);
    table.text("data").u32(dataSize);
    return table.bytes();
}

// A whole file with the canonical header that ends with its data chunk.
inline Bytes canonicalWav(const Bytes &samples, const Format &format = {})
{
    const auto dataSize = static_cast<std::uint32_t>(samples.size());
    ByteTable table = riffWithFormat(36 + dataSize, format);
    table.text("data").u32(dataSize).raw(samples);
    return table.bytes();
}

// The 68-byte header of 8-bit mono 22050 Hz in the extensible layout, a 40-byte format chunk
// ending in the sub-format GUID (1: PCM, 3: float):
//   0 "RIFF"   4 60 + dataSize   8 "WAVE"
//  12 "fmt "  16 40   20 65534   22 1   24 22050   28 22050   32 1   34 8   36 22 (extra bytes)
//  38 8 (valid bits)   40 4 (channel mask: front centre)   44 the sub-format GUID
//  60 "data"  64 dataSize   (68: the samples)
inline ByteTable extensibleHeaderTable(std::uint32_t dataSize, std::uint8_t subFormat = 1)
{
    ByteTable table;
    table.text("RIFF").u32(60 + dataSize).text("WAVE");
    table.text("fmt ").u32(40).u16(0xfffe).u16(1).u32(22050).u32(22050).u16(1).u16(8);
    table.u16(22).u16(8).u32(4);
    table.raw({ subFormat, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00,
        0x38, 0x9b, 0x71 });
    table.text("data").u32(dataSize);
    return table;
}

// The 58-byte header of 8-bit mono 22050 Hz with an 18-byte format chunk and a fact chunk:
//   0 "RIFF"   4 50 + dataSize   8 "WAVE"
//  12 "fmt "  16 18   20 1   22 1   24 22050   28 22050   32 1   34 8   36 0 (no extra bytes)
//  38 "fact"  42 4   46 dataSize (the sample count)
//  50 "data"  54 dataSize   (58: the samples)
inline ByteTable factHeaderTable(std::uint32_t dataSize)
{
    ByteTable table;
    table.text("RIFF").u32(50 + dataSize).text("WAVE");
    table.text("fmt ").u32(18).u16(1).u16(1).u32(22050).u32(22050).u16(1).u16(8).u16(0);
    table.text("fact").u32(4).u32(dataSize);
    table.text("data").u32(dataSize);
    return table;
}

inline Bytes factHeader(std::uint32_t dataSize)
{
    return factHeaderTable(dataSize).bytes();
}

inline Bytes factWav(const Bytes &samples)
{
    ByteTable table = factHeaderTable(static_cast<std::uint32_t>(samples.size()));
    table.raw(samples);
    return table.bytes();
}

// The image of a file the program itself writes: the canonical header and the samples, then one 0
// byte outside the data chunk, so the RIFF size field is the file length minus 9 instead of 8.
inline Bytes outputImage(const Bytes &samples, const Format &format = {})
{
    Bytes image = canonicalWav(samples, format);
    image.push_back(0);
    return image;
}

inline Bytes concatenated(Bytes first, const Bytes &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// `count` bytes of a fixed pseudo-random sequence (a linear congruential generator started at
// `seed`), so that every interpolation weight matters.
inline Bytes noise(std::size_t count, std::uint32_t seed = 12345)
{
    Bytes bytes(count);
    std::uint32_t state = seed;
    for (std::uint8_t &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// `count` bytes rising by 7 from `first`, wrapping at 256.
inline Bytes sawtooth(std::size_t count, int first)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>((first + 7 * static_cast<int>(i)) & 0xff);
    return bytes;
}

// A sine of `frequencyHz` as values in -1..1 for each frame.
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
inline Bytes toUInt8(const std::vector<double> &signal)
{
    Bytes out;
    out.reserve(signal.size());
    for (double value : signal)
        out.push_back(static_cast<std::uint8_t>(std::lround(128 + 127 * value)));
    return out;
}

// Signed 16-bit little-endian samples, each value repeated for every channel.
inline Bytes toInt16(const std::vector<double> &signal, int channels)
{
    ByteTable out;
    for (double value : signal) {
        const auto sample =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(32767 * value)));
        for (int c = 0; c < channels; ++c)
            out.u16(sample);
    }
    return out.bytes();
}

// A loop of a sampler's "smpl" chunk, in frames: [start, end), `end` the first frame after it.
struct SamplerLoop
{
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

// `wav`, a RIFF file, with a "smpl" chunk appended (after a pad byte when its length is odd) and
// its RIFF size grown to match. The chunk: manufacturer, product, sample period (all 0), the unity
// note, the pitch fraction (in 2^-32 semitone), SMPTE format and offset (0), the loop count, no
// sampler data; then per loop its id and type (0, forward), start, last frame, fraction and play
// count (0).
inline Bytes withSamplerChunk(Bytes wav, std::uint32_t unityNote, std::uint32_t pitchFraction,
    const std::vector<SamplerLoop> &loops)
{
    ByteTable smpl;
    smpl.text("smpl").u32(36 + 24 * static_cast<std::uint32_t>(loops.size()));
    smpl.u32(0).u32(0).u32(0).u32(unityNote).u32(pitchFraction).u32(0).u32(0);
    smpl.u32(static_cast<std::uint32_t>(loops.size())).u32(0);
    for (const SamplerLoop &loop : loops)
        smpl.u32(0).u32(0).u32(loop.start).u32(loop.end - 1).u32(0).u32(0);
    if (wav.size() % 2 != 0)
        wav.push_back(0);
    wav.insert(wav.end(), smpl.bytes().begin(), smpl.bytes().end());
    const auto riffSize = static_cast<std::uint32_t>(wav.size() - 8);
    for (int k = 0; k < 4; ++k)
        wav[4 + std::size_t(k)] = static_cast<std::uint8_t>(riffSize >> (8 * k));
    return wav;
}

// Writes `bytes` as the whole file `path`; throws std::runtime_error when it cannot.
inline void writeFile(const std::filesystem::path &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(
        reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The whole file `path`; empty when it cannot be read.
inline Bytes readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tonvare-test-XXXXXX");
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return m_path; }
    std::string path(const std::string &name) const { return (m_path / name).string(); }

    // Writes `bytes` to the file `name` in this folder and returns its path.
    std::string write(const std::string &name, const Bytes &bytes) const
    {
        writeFile(m_path / name, bytes);
        return path(name);
    }

private:
    std::filesystem::path m_path;
};

} // namespace wavBuilder

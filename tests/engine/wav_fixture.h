#pragma once

// Small helpers for the engine tests: WAV files assembled from byte tables, and a temporary folder
// on the real disk that is removed afterwards.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

// A file image written field by field, so a header reads like the table of its format.
class ByteTable
{
public:
    ByteTable &text(const std::string &tag)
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

// The RIFF/WAVE opening and a format chunk of 16 bytes: format tag, channels, 22050 Hz, bits.
inline ByteTable riffWithFormat(std::uint32_t riffSize, std::uint16_t formatTag = 1,
    std::uint16_t channels = 1, std::uint16_t bitsPerSample = 8)
{
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * bitsPerSample / 8);
    ByteTable table;
    table.text("RIFF").u32(riffSize).text("WAVE");
    table.text("fmt ").u32(16).u16(formatTag).u16(channels).u32(22050).u32(22050 * blockAlign);
    table.u16(blockAlign).u16(bitsPerSample);
    return table;
}

// The canonical 44-byte layout: "data" at offset 36, samples from offset 44.
inline Bytes canonicalWav(const Bytes &samples)
{
    const auto count = static_cast<std::uint32_t>(samples.size());
    ByteTable table = riffWithFormat(36 + count);
    table.text("data").u32(count).raw(samples);
    return table.bytes();
}

// The layout with an 18-byte format chunk and a 12-byte fact chunk: "data" at offset 50, samples
// from offset 58.
inline Bytes factWav(const Bytes &samples)
{
    const auto count = static_cast<std::uint32_t>(samples.size());
    ByteTable table;
    table.text("RIFF").u32(46 + count).text("WAVE");
    table.text("fmt ").u32(18).u16(1).u16(1).u32(22050).u32(22050).u16(1).u16(8).u16(0);
    table.text("fact").u32(4).u32(count);
    table.text("data").u32(count).raw(samples);
    return table.bytes();
}

// A folder under the system's temporary folder, removed with everything in it.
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

    // Writes `bytes` to the file `name` in this folder and returns its path.
    std::string write(const std::string &name, const Bytes &bytes) const
    {
        const std::filesystem::path path = m_path / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
        return path.string();
    }
    std::string path(const std::string &name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

} // namespace fixture

#pragma once

// Masters and expected images for the batch converter's tests, built in the test from byte tables.

#include "engine/pitch_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace converterTest {

using Bytes = std::vector<std::uint8_t>;

inline void appendText(Bytes &bytes, const char *text)
{
    for (; *text; ++text) {
        bytes.push_back(static_cast<std::uint8_t>(*text));
    }
}

inline void appendLittleEndian(Bytes &bytes, std::uint32_t value, int width)
{
    for (int k = 0; k < width; ++k) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
    }
}

// The canonical 44-byte header: RIFF, a 16-byte PCM format chunk, "data" at offset 36.
inline Bytes canonicalHeader(
    std::uint32_t dataSize, std::uint16_t channels = 1, std::uint16_t bitsPerSample = 8)
{
    const std::uint32_t rate = 22050;
    const std::uint16_t blockAlign = channels * bitsPerSample / 8;
    Bytes header;
    appendText(header, "RIFF");
    appendLittleEndian(header, 36 + dataSize, 4);
    appendText(header, "WAVE");
    appendText(header, "fmt ");
    appendLittleEndian(header, 16, 4); // format chunk size
    appendLittleEndian(header, 1, 2); // PCM
    appendLittleEndian(header, channels, 2);
    appendLittleEndian(header, rate, 4);
    appendLittleEndian(header, rate * blockAlign, 4); // bytes per second
    appendLittleEndian(header, blockAlign, 2);
    appendLittleEndian(header, bitsPerSample, 2);
    appendText(header, "data");
    appendLittleEndian(header, dataSize, 4);
    return header;
}

// The 58-byte header with an 18-byte format chunk and a fact chunk: "data" at offset 50.
inline Bytes factHeader(std::uint32_t dataSize)
{
    Bytes header;
    appendText(header, "RIFF");
    appendLittleEndian(header, 50 + dataSize, 4);
    appendText(header, "WAVE");
    appendText(header, "fmt ");
    appendLittleEndian(header, 18, 4);
    appendLittleEndian(header, 1, 2); // PCM
    appendLittleEndian(header, 1, 2); // mono
    appendLittleEndian(header, 22050, 4);
    appendLittleEndian(header, 22050, 4);
    appendLittleEndian(header, 1, 2);
    appendLittleEndian(header, 8, 2);
    appendLittleEndian(header, 0, 2); // extra format bytes: none
    appendText(header, "fact");
    appendLittleEndian(header, 4, 4);
    appendLittleEndian(header, dataSize, 4); // sample count
    appendText(header, "data");
    appendLittleEndian(header, dataSize, 4);
    return header;
}

// `count` samples of a fixed pseudo-random sequence, so that every interpolation weight matters.
inline Bytes samples(std::size_t count, std::uint32_t seed = 12345)
{
    Bytes bytes(count);
    std::uint32_t state = seed;
    for (std::uint8_t &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

inline Bytes concatenated(Bytes first, const Bytes &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

inline void writeFile(const std::filesystem::path &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline Bytes readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The output image the window's straightforward conversion gives: patched hbuf, then obuf.
inline Bytes fconvImage(const std::filesystem::path &master, int pitch)
{
    auto loaded = engine::readMaster(master.string());
    EXPECT_TRUE(loaded.isOk()) << (loaded ? "" : loaded.error().message);
    if (!loaded) {
        return {};
    }
    Bytes obuf;
    const auto converted = engine::fconv(loaded.value(), pitch, obuf);
    EXPECT_TRUE(converted.isOk()) << (converted ? "" : converted.error().message);
    return concatenated(loaded.value().hbuf, obuf);
}

// The file names in `folder`, sorted.
inline std::vector<std::string> fileNames(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh folder on the real disk, removed with everything in it at the end of the test.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tonvare-cli-test.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace converterTest

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A FLAC file built byte by byte: STREAMINFO, then frames of the largest block FLAC has (65535
// samples) whose every channel is one CONSTANT subframe, three bytes. A sound of hours thus takes
// a few dozen kilobytes on disk and decodes to gigabytes, and the header may claim more samples
// than the frames hold. The layout follows the FLAC format of RFC 9639: a frame
// header with a CRC-8, the subframes, and a CRC-16 of the whole frame.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace flacBuilder {

using Bytes = std::vector<std::uint8_t>;

struct Sound
{
    int channels = 8; // 1..8
    int sampleRate = 44100;
    std::int64_t frames = 0; // The frames the file holds.
    // The frames STREAMINFO states (36 bits); negative: `frames`.
    std::int64_t statedFrames = -1;
    std::int16_t value = 1000; // Every sample, 16 bits.
};

namespace detail {

    // Appends bits most significant first.
    class BitWriter
    {
    public:
        void put(std::uint64_t value, int bits)
        {
            for (int k = bits - 1; k >= 0; --k) {
                m_current = static_cast<std::uint8_t>(m_current << 1 | ((value >> k) & 1));
                if (++m_count == 8) {
                    m_bytes.push_back(m_current);
                    m_current = 0;
                    m_count = 0;
                }
            }
        }
        Bytes &bytes() { return m_bytes; }

    private:
        Bytes m_bytes;
        std::uint8_t m_current = 0;
        int m_count = 0;
    };

    // CRC-8, polynomial x^8 + x^2 + x + 1, starting at 0.
    inline std::uint8_t crc8(const Bytes &bytes, std::size_t from)
    {
        std::uint8_t crc = 0;
        for (std::size_t i = from; i < bytes.size(); ++i) {
            crc ^= bytes[i];
            for (int k = 0; k < 8; ++k)
                crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc;
    }

    // CRC-16, polynomial x^16 + x^15 + x^2 + 1, starting at 0.
    inline std::uint16_t crc16(const Bytes &bytes, std::size_t from)
    {
        std::uint16_t crc = 0;
        for (std::size_t i = from; i < bytes.size(); ++i) {
            crc ^= static_cast<std::uint16_t>(bytes[i] << 8);
            for (int k = 0; k < 8; ++k)
                crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
        }
        return crc;
    }

    // A frame number as FLAC codes it, in the UTF-8 manner (up to 2^31 here).
    inline void putCodedNumber(Bytes &out, std::uint32_t n)
    {
        if (n < 0x80) {
            out.push_back(static_cast<std::uint8_t>(n));
            return;
        }
        int continuation = n < 0x800 ? 1
            : n < 0x10000            ? 2
            : n < 0x200000           ? 3
            : n < 0x4000000          ? 4
                                     : 5;
        const std::uint8_t lead = static_cast<std::uint8_t>(0xFF00 >> (continuation + 1));
        out.push_back(static_cast<std::uint8_t>(lead | (n >> (6 * continuation))));
        for (int k = continuation - 1; k >= 0; --k)
            out.push_back(static_cast<std::uint8_t>(0x80 | ((n >> (6 * k)) & 0x3F)));
    }

} // namespace detail

// The whole file.
inline Bytes flac(const Sound &sound)
{
    constexpr std::int64_t block = 65535;
    detail::BitWriter header;
    header.put(0x664C6143, 32); // "fLaC"
    header.put(1, 1); // The last metadata block.
    header.put(0, 7); // STREAMINFO
    header.put(34, 24);
    header.put(16, 16); // The smallest block; the last may be shorter still, which FLAC allows.
    header.put(block, 16);
    header.put(0, 24); // Frame sizes unknown.
    header.put(0, 24);
    header.put(static_cast<std::uint64_t>(sound.sampleRate), 20);
    header.put(static_cast<std::uint64_t>(sound.channels - 1), 3);
    header.put(15, 5); // 16 bits a sample.
    header.put(
        static_cast<std::uint64_t>(sound.statedFrames < 0 ? sound.frames : sound.statedFrames), 36);
    for (int k = 0; k < 4; ++k)
        header.put(0, 32); // No MD5 signature.
    Bytes out = header.bytes();
    std::uint32_t number = 0;
    for (std::int64_t done = 0; done < sound.frames; done += block, ++number) {
        const auto length = static_cast<std::uint32_t>(std::min(block, sound.frames - done));
        const std::size_t start = out.size();
        out.push_back(0xFF);
        out.push_back(0xF8); // Sync code; fixed block size.
        out.push_back(0x70); // Block size in 16 bits at the end; the rate from STREAMINFO.
        // Independent channels; 16 bits a sample.
        out.push_back(static_cast<std::uint8_t>((sound.channels - 1) << 4 | 0x08));
        detail::putCodedNumber(out, number);
        out.push_back(static_cast<std::uint8_t>((length - 1) >> 8));
        out.push_back(static_cast<std::uint8_t>(length - 1));
        out.push_back(detail::crc8(out, start));
        for (int c = 0; c < sound.channels; ++c) {
            out.push_back(0x00); // A CONSTANT subframe, no wasted bits.
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sound.value) >> 8));
            out.push_back(static_cast<std::uint8_t>(sound.value));
        }
        const std::uint16_t crc = detail::crc16(out, start);
        out.push_back(static_cast<std::uint8_t>(crc >> 8));
        out.push_back(static_cast<std::uint8_t>(crc));
    }
    return out;
}

} // namespace flacBuilder

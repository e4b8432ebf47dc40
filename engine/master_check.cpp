// SPDX-License-Identifier: GPL-3.0-or-later
#include "master_check.h"

#include "input_file.h"
#include "master_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace engine {

namespace {

    constexpr const char *onlyWhatWeConvert = "Tonvare converts 8-bit mono WAV files only";

    // How many bytes at the start of a file the chunk walk reads at most. An accepted file has its
    // format and data chunks within the first 74 bytes; the rest of the limit only lets a refusal
    // name the format of a file with a long chunk in front. The limit keeps a file of millions of
    // empty chunks from taking seconds to refuse.
    constexpr std::int64_t chunkWalkLimit = 65536;

    // The format chunk's fields that decide whether the samples are 8-bit mono PCM.
    struct Format
    {
        std::uint16_t formatTag = 0;
        std::uint16_t channels = 0;
        std::uint16_t bitsPerSample = 0;
        // The extensible format (tag 0xFFFE) names its sample format by a GUID after the basic
        // fields; true when that GUID is the one for PCM.
        bool extensiblePcm = false;
    };

    constexpr std::uint16_t extensibleFormatTag = 0xFFFE;
    // KSDATAFORMAT_SUBTYPE_PCM as stored in the file.
    constexpr unsigned char pcmSubFormat[16] = { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };

    // What walking the RIFF chunks finds: the format, and where the data chunk's header starts.
    struct ChunkWalk
    {
        std::optional<Format> format;
        std::optional<std::int64_t> dataChunkOffset;
        // True when the walk ended at chunkWalkLimit with more of the file after it.
        bool stoppedAtLimit = false;
    };

    std::uint32_t littleEndian(const unsigned char *bytes, int width)
    {
        std::uint32_t value = 0;
        for (int k = width - 1; k >= 0; --k)
            value = value << 8 | bytes[k];
        return value;
    }

    std::string describeSamples(const Format &format)
    {
        std::string text = std::to_string(format.bitsPerSample) + "-bit ";
        if (format.channels == 1)
            text += "mono";
        else if (format.channels == 2)
            text += "stereo";
        else
            text += std::to_string(format.channels) + "-channel";
        return text;
    }

    // Walks the chunks after the 12-byte RIFF/WAVE header up to the data chunk, within `head`: the
    // file's first bytes, at most chunkWalkLimit of them. A chunk's body is padded to an even
    // length.
    ChunkWalk walkChunks(const std::vector<std::uint8_t> &head, bool fileGoesOn)
    {
        ChunkWalk walk;
        const auto headLength = static_cast<std::int64_t>(head.size());
        // What ends the walk when a chunk reaches past `head`: the end of the file, or the limit.
        const auto stop = [&](std::int64_t end) {
            walk.stoppedAtLimit = fileGoesOn && end > headLength;
            return walk;
        };
        std::int64_t offset = 12;
        for (;;) {
            if (offset + 8 > headLength)
                return stop(offset + 8);
            const unsigned char *chunkHeader = head.data() + offset;
            const std::int64_t bodySize = littleEndian(chunkHeader + 4, 4);
            if (std::memcmp(chunkHeader, "data", 4) == 0) {
                walk.dataChunkOffset = offset;
                return walk;
            }
            if (std::memcmp(chunkHeader, "fmt ", 4) == 0 && !walk.format && bodySize >= 16) {
                if (offset + 8 + 16 > headLength)
                    return stop(offset + 8 + 16);
                const unsigned char *body = chunkHeader + 8;
                walk.format = Format { static_cast<std::uint16_t>(littleEndian(body, 2)),
                    static_cast<std::uint16_t>(littleEndian(body + 2, 2)),
                    static_cast<std::uint16_t>(littleEndian(body + 14, 2)) };
                // After the basic fields: cbSize, valid bits and channel mask (8 bytes), then the
                // sub-format GUID.
                if (walk.format->formatTag == extensibleFormatTag && bodySize >= 40
                    && offset + 8 + 40 <= headLength)
                    walk.format->extensiblePcm =
                        std::memcmp(body + 24, pcmSubFormat, sizeof pcmSubFormat) == 0;
            }
            offset += 8 + bodySize + (bodySize & 1);
        }
    }

} // namespace

Result<void> checkMaster(const std::string &path)
{
    const auto file = InputFile::open(path);
    if (!file)
        return file.error();
    return checkMaster(file.value());
}

Result<void> checkMaster(const InputFile &file)
{
    const std::string &path = file.path();
    const std::int64_t headLength = std::min(file.length(), chunkWalkLimit);
    std::vector<std::uint8_t> head(static_cast<std::size_t>(headLength));
    const auto read = file.readAt(0, head.data(), head.size());
    if (!read)
        return read.error();
    head.resize(read.value());

    if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0
        || std::memcmp(head.data() + 8, "WAVE", 4) != 0)
        return Error { path + " is not a WAV file (no RIFF/WAVE header); " + onlyWhatWeConvert,
            ErrorKind::Format, path };

    const ChunkWalk walk = walkChunks(head, file.length() > static_cast<std::int64_t>(head.size()));
    if (!walk.format && walk.stoppedAtLimit)
        return Error { path + " has no format chunk in its first " + std::to_string(chunkWalkLimit)
                + " bytes; " + onlyWhatWeConvert,
            ErrorKind::Format, path };
    if (!walk.format)
        return Error { path + " has no format chunk; " + onlyWhatWeConvert, ErrorKind::Format,
            path };
    const Format &format = *walk.format;
    if (format.formatTag != 1 && !format.extensiblePcm)
        return Error { path + " uses format tag " + std::to_string(format.formatTag)
                + ", not uncompressed PCM; " + onlyWhatWeConvert,
            ErrorKind::Format, path };
    if (format.channels != 1 || format.bitsPerSample != 8)
        return Error { path + " is " + describeSamples(format) + "; " + onlyWhatWeConvert,
            ErrorKind::Format, path };
    if (!walk.dataChunkOffset && !walk.stoppedAtLimit)
        return Error { path + " has no data chunk", ErrorKind::Format, path };
    if (!walk.dataChunkOffset
        || *walk.dataChunkOffset + 4 > static_cast<std::int64_t>(headerSearchLength))
        return Error { path + ": no data chunk within the first "
                + std::to_string(headerSearchLength) + " bytes",
            ErrorKind::Format, path };

    // The reader finds the samples by a text search and a rounding rule, not by the chunks. The
    // file is safe to convert only when that rule ends the header exactly at the real data
    // chunk's size field.
    const auto header = readMasterHeader(file);
    if (!header)
        return header.error();
    const std::int64_t realDataOffset = *walk.dataChunkOffset + 8;
    if (header.value().dataOffset != realDataOffset)
        return Error { path
                + ": its header layout is not one Tonvare reads (the samples start at byte "
                + std::to_string(realDataOffset) + ", Tonvare would read them from byte "
                + std::to_string(header.value().dataOffset) + ")",
            ErrorKind::Format, path };
    return {};
}

} // namespace engine

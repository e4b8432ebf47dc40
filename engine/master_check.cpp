#include "master_check.h"

#include "master_reader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

namespace engine {

namespace {

    constexpr const char *onlyWhatWeConvert = "Tonvare converts 8-bit mono WAV files only";

    // The format chunk's fields that decide whether the samples are 8-bit mono PCM.
    struct Format
    {
        std::uint16_t formatTag = 0;
        std::uint16_t channels = 0;
        std::uint16_t bitsPerSample = 0;
    };

    // What walking the RIFF chunks finds: the format, and where the data chunk's header starts.
    struct ChunkWalk
    {
        std::optional<Format> format;
        std::optional<std::int64_t> dataChunkOffset;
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

    // Walks the chunks after the 12-byte RIFF/WAVE header up to the data chunk. A chunk's body is
    // padded to an even length.
    ChunkWalk walkChunks(std::ifstream &file)
    {
        ChunkWalk walk;
        std::int64_t offset = 12;
        for (;;) {
            unsigned char chunkHeader[8];
            file.clear();
            file.seekg(offset);
            if (!file.read(reinterpret_cast<char *>(chunkHeader), sizeof chunkHeader))
                return walk;
            const std::int64_t bodySize = littleEndian(chunkHeader + 4, 4);
            if (std::memcmp(chunkHeader, "data", 4) == 0) {
                walk.dataChunkOffset = offset;
                return walk;
            }
            if (std::memcmp(chunkHeader, "fmt ", 4) == 0 && !walk.format && bodySize >= 16) {
                unsigned char body[16];
                if (!file.read(reinterpret_cast<char *>(body), sizeof body))
                    return walk;
                walk.format = Format { static_cast<std::uint16_t>(littleEndian(body, 2)),
                    static_cast<std::uint16_t>(littleEndian(body + 2, 2)),
                    static_cast<std::uint16_t>(littleEndian(body + 14, 2)) };
            }
            offset += 8 + bodySize + (bodySize & 1);
        }
    }

} // namespace

Result<void> checkMaster(const std::string &path)
{
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return Error { "cannot open \"" + path + "\": " + std::strerror(errno ? errno : ENOENT),
            ErrorKind::Open, path };

    unsigned char riffHeader[12] = {};
    file.read(reinterpret_cast<char *>(riffHeader), sizeof riffHeader);
    if (file.gcount() < 12 || std::memcmp(riffHeader, "RIFF", 4) != 0
        || std::memcmp(riffHeader + 8, "WAVE", 4) != 0)
        return Error { path + " is not a WAV file (no RIFF/WAVE header); " + onlyWhatWeConvert,
            ErrorKind::Format, path };

    const ChunkWalk walk = walkChunks(file);
    if (!walk.format)
        return Error { path + " has no format chunk; " + onlyWhatWeConvert, ErrorKind::Format,
            path };
    const Format &format = *walk.format;
    if (format.formatTag != 1)
        return Error { path + " uses format tag " + std::to_string(format.formatTag)
                + ", not uncompressed PCM; " + onlyWhatWeConvert,
            ErrorKind::Format, path };
    if (format.channels != 1 || format.bitsPerSample != 8)
        return Error { path + " is " + describeSamples(format) + "; " + onlyWhatWeConvert,
            ErrorKind::Format, path };
    if (!walk.dataChunkOffset)
        return Error { path + " has no data chunk", ErrorKind::Format, path };
    if (*walk.dataChunkOffset + 4 > static_cast<std::int64_t>(headerSearchLength))
        return Error { path + ": no data chunk within the first "
                + std::to_string(headerSearchLength) + " bytes",
            ErrorKind::Format, path };

    // The reader finds the samples by a text search and a rounding rule, not by the chunks. The
    // file is safe to convert only when that rule ends the header exactly at the real data
    // chunk's size field.
    const auto header = readMasterHeader(path);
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

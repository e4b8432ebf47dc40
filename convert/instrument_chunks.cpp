// SPDX-License-Identifier: GPL-3.0-or-later
#include "instrument_chunks.h"

#include "convert/sound_formats.h"
#include "convert/source_facts.h"
#include "engine/root_key.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <sndfile.h>
#include <sys/stat.h>

namespace convert {

namespace {

    using engine::Error;
    using engine::Result;

    // A WAV "smpl" chunk: nine 32-bit fields (manufacturer, product, sample period, unity note,
    // pitch fraction, SMPTE format and offset, loop count, sampler data size), then 24 bytes a
    // loop (cue point id, type, start, end, fraction, play count), all little-endian.
    constexpr std::uint32_t samplerFieldsBytes = 36;
    // Offsets inside the smpl contents, four bytes a field: the unity note is the fourth field (3
    // × 4 = 12), the pitch fraction the fifth (16) and the loop count the eighth (28).
    constexpr std::uint32_t samplerLoopBytes = 24;
    constexpr std::uint32_t unityNoteAt = 12;
    constexpr std::uint32_t pitchFractionAt = 16;
    constexpr std::uint32_t loopCountAt = 28;
    // An AIFF "INST" chunk: base note, detune, low and high note, low and high velocity (one byte
    // each), gain (16 bits), then the sustain and the release loop, each a play mode and the ids
    // of its begin and end markers (16 bits each), all big-endian.
    constexpr std::uint32_t instrumentBytes = 20;
    // The six one-byte fields and the 16-bit gain fill bytes 0..7, so the sustain loop starts at
    // 8. The release loop follows three 16-bit fields later, at 14, and 14 + 6 = 20 =
    // instrumentBytes.
    constexpr std::uint32_t sustainLoopAt = 8;
    constexpr std::uint32_t releaseLoopAt = 14;
    // The notes a sampler assumes when a file names none.
    constexpr double defaultRoot = 60;

    // The caller must supply four readable bytes; the lowest byte comes first.
    std::uint32_t little32(const std::uint8_t *bytes)
    {
        return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8
            | std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
    }

    std::uint32_t big32(const std::uint8_t *bytes)
    {
        return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16
            | std::uint32_t(bytes[2]) << 8 | bytes[3];
    }

    std::uint16_t big16(const std::uint8_t *bytes)
    {
        // bytes[0] is promoted to int before the shift, so the high byte is not lost before the
        // cast.
        return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    }

    void setLittle32(std::uint8_t *bytes, std::uint32_t value)
    {
        for (int k = 0; k < 4; ++k) {
            bytes[k] = static_cast<std::uint8_t>(value >> (8 * k));
        }
    }

    void setBig32(std::uint8_t *bytes, std::uint32_t value)
    {
        for (int k = 0; k < 4; ++k) {
            bytes[k] = static_cast<std::uint8_t>(value >> (8 * (3 - k)));
        }
    }

    // The vector is grown by four bytes first, and the value is then written into them in place.
    void appendLittle32(std::vector<std::uint8_t> &bytes, std::uint32_t value)
    {
        bytes.resize(bytes.size() + 4);
        setLittle32(bytes.data() + bytes.size() - 4, value);
    }

    void appendBig32(std::vector<std::uint8_t> &bytes, std::uint32_t value)
    {
        bytes.resize(bytes.size() + 4);
        setBig32(bytes.data() + bytes.size() - 4, value);
    }

    void appendBig16(std::vector<std::uint8_t> &bytes, std::uint16_t value)
    {
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes.push_back(static_cast<std::uint8_t>(value));
    }

    // Byte by byte: GCC 12 warns falsely about a range insert of text into a byte vector.
    void appendText(std::vector<std::uint8_t> &bytes, const std::string &text)
    {
        for (const char c : text) {
            bytes.push_back(static_cast<std::uint8_t>(c));
        }
    }

    // Keeps a frame within what a 32-bit chunk field holds: -5 becomes 0, and anything past
    // 4294967295 becomes 0xFFFFFFFF.
    std::uint32_t clampedFrame(std::int64_t frame)
    {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(frame, 0, 0xFFFFFFFF));
    }

    // The container the first 12 bytes of a file announce.
    InstrumentChunks chunksOfHead(const std::uint8_t *head, std::size_t length)
    {
        // An empty file, or one read short of 12 bytes, has no container here.
        if (length < 12) {
            return InstrumentChunks::None;
        }
        if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
            return InstrumentChunks::Wave;
        }
        // An AIFC form is read with the same chunk layout as AIFF.
        if (std::memcmp(head, "FORM", 4) == 0
            && (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
            return InstrumentChunks::Aiff;
        }
        return InstrumentChunks::None;
    }

    // A chunk: its id and where its contents lie in the file.
    struct Chunk
    {
        char id[4] = {};
        std::int64_t offset = 0; // Of the contents, after the 8-byte chunk header.
        std::uint32_t size = 0;
    };

    // The chunks after the 12-byte outer header, up to the file's end or a header cut short. A
    // size that runs past the end (a data chunk of a file cut short) ends the walk there.
    template <typename ReadAt>
    Result<std::vector<Chunk>> listChunks(
        InstrumentChunks kind, std::int64_t length, const ReadAt &readAt)
    {
        std::vector<Chunk> chunks;
        // The walk starts after the outer id, its 32-bit size and the form type.
        std::int64_t offset = 12;
        // A trailing fragment shorter than a full 8-byte header is ignored rather than read.
        while (offset + 8 <= length) {
            std::uint8_t head[8] = {};
            auto got = readAt(offset, head, sizeof head);
            if (!got) {
                return got.error();
            }
            // A short read of a header ends the walk quietly instead of failing.
            if (got.value() < sizeof head) {
                break;
            }
            Chunk chunk;
            std::memcpy(chunk.id, head, 4);
            chunk.size = kind == InstrumentChunks::Wave ? little32(head + 4) : big32(head + 4);
            chunk.offset = offset + 8;
            chunks.push_back(chunk);
            // Chunks are padded to an even length: a 5-byte chunk whose contents start at 20 puts
            // the next header at 26. A size that runs past length pushes offset beyond it and ends
            // the loop. That chunk is still listed, so its contents may be shorter than its size.
            offset = chunk.offset + chunk.size + (chunk.size & 1);
        }
        return chunks;
    }

    const Chunk *findChunk(const std::vector<Chunk> &chunks, const char *id)
    {
        // The first chunk with the id wins; any later duplicates are ignored.
        const auto found = std::find_if(chunks.begin(), chunks.end(),
            [id](const Chunk &chunk) { return std::memcmp(chunk.id, id, 4) == 0; });
        return found == chunks.end() ? nullptr : &*found;
    }

    void readWaveInstrument(const std::vector<std::uint8_t> &smpl, Instrument &instrument)
    {
        // Contents too short for the fixed fields leave the instrument as it was, with no root and
        // no loops.
        if (smpl.size() < samplerFieldsBytes) {
            return;
        }
        instrument.root = engine::rootFromWaveFields(
            little32(smpl.data() + unityNoteAt), little32(smpl.data() + pitchFractionAt));
        const std::uint32_t loopCount = little32(smpl.data() + loopCountAt);
        // The loop count comes from the file and may claim more loops than are stored; reading
        // stops at the first loop that does not lie wholly inside the contents.
        for (std::uint32_t k = 0; k < loopCount; ++k) {
            const std::size_t at = samplerFieldsBytes + std::size_t(k) * samplerLoopBytes;
            if (at + samplerLoopBytes > smpl.size()) {
                break;
            }
            const std::uint8_t *loop = smpl.data() + at;
            const std::uint32_t type = little32(loop + 4);
            InstrumentLoop read;
            read.start = little32(loop + 8);
            // The chunk stores a loop's last frame, kept here as an exclusive end: an end field of
            // 999 becomes 1000. Type 1 is alternating, 2 is backward, and any other type, 0
            // included, is read as forward.
            read.end = std::int64_t(little32(loop + 12)) + 1;
            read.mode = type == 1 ? LoopMode::Alternating
                : type == 2       ? LoopMode::Backward
                                  : LoopMode::Forward;
            read.playCount = little32(loop + 20);
            instrument.loops.push_back(read);
        }
    }

    // The marker ids of a "MARK" chunk and their positions.
    std::map<std::uint16_t, std::uint32_t> aiffMarkers(const std::vector<std::uint8_t> &mark)
    {
        std::map<std::uint16_t, std::uint32_t> markers;
        // A MARK chunk shorter than its 2-byte count yields no markers.
        if (mark.size() < 2) {
            return markers;
        }
        const std::uint16_t count = big16(mark.data());
        std::size_t at = 2;
        // Each marker needs an id (2 bytes), a position (4) and the name's count byte (1), so the
        // loop stops when fewer than 7 bytes remain, even if count claims more markers.
        for (std::uint16_t k = 0; k < count && at + 7 <= mark.size(); ++k) {
            // If an id repeats, the later marker's position replaces the earlier one.
            markers[big16(mark.data() + at)] = big32(mark.data() + at + 2);
            // The name: a count byte and the text, padded to an even length.
            const std::size_t nameBytes = 1 + mark[at + 6];
            // nameBytes includes the count byte: an 8-character name gives 9 bytes, padded to 10,
            // so the next marker starts 16 bytes on.
            at += 6 + nameBytes + (nameBytes & 1);
        }
        return markers;
    }

    void readAiffInstrument(const std::vector<std::uint8_t> &inst,
        const std::vector<std::uint8_t> &mark, Instrument &instrument)
    {
        if (inst.size() < instrumentBytes) {
            return;
        }
        // The base note and the detune are read as signed bytes.
        instrument.root = engine::rootFromAiffFields(
            static_cast<std::int8_t>(inst[0]), static_cast<std::int8_t>(inst[1]));
        const std::map<std::uint16_t, std::uint32_t> markers = aiffMarkers(mark);
        for (const std::uint32_t at : { sustainLoopAt, releaseLoopAt }) {
            const std::uint16_t playMode = big16(inst.data() + at);
            const auto begin = markers.find(big16(inst.data() + at + 2));
            const auto end = markers.find(big16(inst.data() + at + 4));
            // A play mode of 0 means no loop. A loop whose markers are missing, or whose end is
            // not past its begin, is skipped too.
            if (playMode == 0 || begin == markers.end() || end == markers.end()
                || end->second <= begin->second) {
                continue;
            }
            InstrumentLoop read;
            read.start = begin->second;
            // Unlike smpl, the end marker's position is taken as the exclusive end as it stands.
            read.end = end->second;
            // Play mode 2 is alternating; any other nonzero mode is read as forward.
            read.mode = playMode == 2 ? LoopMode::Alternating : LoopMode::Forward;
            instrument.loops.push_back(read);
        }
    }

    // The contents of `chunk`, read through `readAt`; empty when there is none.
    template <typename ReadAt>
    Result<std::vector<std::uint8_t>> chunkContents(const Chunk *chunk, const ReadAt &readAt)
    {
        std::vector<std::uint8_t> bytes;
        if (chunk == nullptr) {
            return bytes;
        }
        // Instrument chunks are small; a size beyond any real one is read only as far as used.
        bytes.resize(std::min<std::uint32_t>(chunk->size, 1 << 20));
        auto got = readAt(chunk->offset, bytes.data(), bytes.size());
        if (!got) {
            return got.error();
        }
        // A chunk cut off by the file's end yields only the bytes that were read, so every reader
        // checks the size before looking at the fields.
        bytes.resize(got.value());
        return bytes;
    }

    template <typename ReadAt>
    Result<Instrument> instrumentOf(
        InstrumentChunks kind, std::int64_t length, const ReadAt &readAt)
    {
        Instrument instrument;
        // The chunks are listed for every kind, None included, so a read error during the walk
        // fails even for a file that is neither WAV nor AIFF; only WAV and AIFF then look inside
        // the chunks.
        auto chunks = listChunks(kind, length, readAt);
        if (!chunks) {
            return chunks.error();
        }
        if (kind == InstrumentChunks::Wave) {
            auto smpl = chunkContents(findChunk(chunks.value(), "smpl"), readAt);
            if (!smpl) {
                return smpl.error();
            }
            readWaveInstrument(smpl.value(), instrument);
        } else if (kind == InstrumentChunks::Aiff) {
            auto inst = chunkContents(findChunk(chunks.value(), "INST"), readAt);
            // Both chunks are read before either result is checked, so when both fail, the INST
            // error is the one returned.
            auto mark = chunkContents(findChunk(chunks.value(), "MARK"), readAt);
            if (!inst) {
                return inst.error();
            }
            if (!mark) {
                return mark.error();
            }
            readAiffInstrument(inst.value(), mark.value(), instrument);
        }
        return instrument;
    }

    std::string inQuotes(const std::string &path)
    {
        return "\"" + path + "\"";
    }

    // The container's name for a message, from libsndfile's format code.
    std::string containerName(int format)
    {
        // Only the container field of soundFacts is used; the other arguments are zeros.
        return soundFacts(format, 0, 0, 0).container;
    }

} // namespace

InstrumentChunks instrumentChunksFor(int format)
{
    // The format's subtype is masked off, and WAVEX counts as WAV.
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
        return InstrumentChunks::Wave;
    case SF_FORMAT_AIFF:
        return InstrumentChunks::Aiff;
    default:
        return InstrumentChunks::None;
    }
}

InstrumentChunks instrumentChunksFor(const SourceFacts &facts)
{
    // The container is matched by its name, compared with the names libsndfile's WAV and AIFF
    // codes give.
    return facts.container == containerName(SF_FORMAT_WAV) ? InstrumentChunks::Wave
        : facts.container == containerName(SF_FORMAT_AIFF) ? InstrumentChunks::Aiff
                                                           : InstrumentChunks::None;
}

Result<Instrument> readInstrument(const engine::InputFile &file)
{
    const auto readAt = [&file](std::int64_t offset, std::uint8_t *data, std::size_t count) {
        return file.readAt(offset, data, count);
    };
    std::uint8_t head[12] = {};
    auto got = readAt(0, head, sizeof head);
    if (!got) {
        return got.error();
    }
    // The kind comes from the first 12 bytes; a shorter file gives None, and since its length is
    // below 20, no chunk header is walked.
    return instrumentOf(chunksOfHead(head, got.value()), file.length(), readAt);
}

// Builds the whole chunk, its 8-byte header included. The size field counts only the contents:
// with two loops it is 36 + 2 × 24 = 84, and the vector holds 92 bytes.
std::vector<std::uint8_t> waveSamplerChunk(const Instrument &instrument, int sampleRate)
{
    std::vector<std::uint8_t> bytes;
    appendText(bytes, "smpl");
    appendLittle32(bytes,
        samplerFieldsBytes
            + samplerLoopBytes * static_cast<std::uint32_t>(instrument.loops.size()));
    // An instrument without a root key is written with note 60.
    const engine::WaveRootFields root =
        engine::waveRootFields(instrument.root.value_or(defaultRoot));
    appendLittle32(bytes, 0); // Manufacturer.
    appendLittle32(bytes, 0); // Product.
    // The sample period in nanoseconds.
    appendLittle32(
        bytes, sampleRate > 0 ? static_cast<std::uint32_t>(std::lround(1e9 / sampleRate)) : 0);
    appendLittle32(bytes, root.unityNote);
    appendLittle32(bytes, root.pitchFraction);
    appendLittle32(bytes, 0); // SMPTE format.
    appendLittle32(bytes, 0); // SMPTE offset.
    appendLittle32(bytes, static_cast<std::uint32_t>(instrument.loops.size()));
    appendLittle32(bytes, 0); // Sampler data.
    // Loops get cue ids 0, 1, 2… in the order they are held.
    std::uint32_t id = 0;
    for (const InstrumentLoop &loop : instrument.loops) {
        appendLittle32(bytes, id++);
        appendLittle32(bytes,
            loop.mode == LoopMode::Alternating    ? 1
                : loop.mode == LoopMode::Backward ? 2
                                                  : 0);
        appendLittle32(bytes, clampedFrame(loop.start));
        // The chunk names a loop's last frame.
        appendLittle32(bytes, clampedFrame(std::max(loop.start, loop.end - 1)));
        appendLittle32(bytes, 0); // Fraction.
        appendLittle32(bytes, loop.playCount);
    }
    return bytes;
}

std::vector<std::uint8_t> aiffInstrumentChunks(const Instrument &instrument)
{
    // At most two loops fit the INST chunk, as sustain and release loops. With no loops, the MARK
    // chunk is left out entirely.
    const std::size_t loopCount = std::min<std::size_t>(instrument.loops.size(), 2);
    std::vector<std::uint8_t> bytes;
    if (loopCount > 0) {
        // Each marker: id, position, and its name as a count byte and text, padded to even.
        const std::string names[2] = { "beg loop", "end loop" };
        appendText(bytes, "MARK");
        // Each marker takes 2 id + 4 position + 1 count + 8 text + 1 pad = 16 bytes, which holds
        // because both names have 8 characters. One loop gives 2 + 2 × 16 = 34, and two loops give
        // 66.
        appendBig32(bytes, static_cast<std::uint32_t>(2 + loopCount * 2 * (6 + 10)));
        appendBig16(bytes, static_cast<std::uint16_t>(loopCount * 2));
        for (std::size_t k = 0; k < loopCount; ++k) {
            const std::int64_t positions[2] = { instrument.loops[k].start,
                instrument.loops[k].end };
            for (int edge = 0; edge < 2; ++edge) {
                // Loop k gets markers 1 + 2k (begin) and 2 + 2k (end), the same ids the INST loop
                // fields below point to.
                appendBig16(bytes, static_cast<std::uint16_t>(1 + 2 * k + edge));
                // The exclusive end is stored as the end marker's position, the way
                // readAiffInstrument reads it back.
                appendBig32(bytes, clampedFrame(positions[edge]));
                bytes.push_back(static_cast<std::uint8_t>(names[edge].size()));
                appendText(bytes, names[edge]);
                bytes.push_back(0);
            }
        }
    }
    const engine::AiffRootFields root =
        engine::aiffRootFields(instrument.root.value_or(defaultRoot));
    appendText(bytes, "INST");
    appendBig32(bytes, instrumentBytes);
    bytes.push_back(static_cast<std::uint8_t>(root.baseNote));
    bytes.push_back(static_cast<std::uint8_t>(root.detune));
    // The note and velocity ranges cover everything, so the sample plays for any key and velocity.
    bytes.push_back(0); // Low note.
    bytes.push_back(127); // High note.
    bytes.push_back(1); // Low velocity.
    bytes.push_back(127); // High velocity.
    appendBig16(bytes, 0); // Gain in dB.
    for (std::size_t k = 0; k < 2; ++k) {
        if (k < loopCount) {
            // AIFF has no backward loop; it plays forward.
            appendBig16(bytes, instrument.loops[k].mode == LoopMode::Alternating ? 2 : 1);
            appendBig16(bytes, static_cast<std::uint16_t>(1 + 2 * k));
            appendBig16(bytes, static_cast<std::uint16_t>(2 + 2 * k));
        } else {
            // An unused loop slot gets play mode 0 and marker ids 0, which readAiffInstrument
            // skips.
            appendBig16(bytes, 0);
            appendBig16(bytes, 0);
            appendBig16(bytes, 0);
        }
    }
    return bytes;
}

// Appends the instrument chunks at the file's current end, then rewrites the outer size at byte 4.
// Nothing is done for an empty instrument or a container without such chunks.
Result<void> appendInstrumentChunks(engine::AtomicFile &file, InstrumentChunks kind,
    const Instrument &instrument, int sampleRate, const std::string &failure)
{
    if (instrument.isEmpty() || kind == InstrumentChunks::None) {
        return {};
    }
    struct stat status = {};
    // The append position is the file's size as written so far, taken from fstat on its
    // descriptor.
    if (fstat(file.fd(), &status) != 0) {
        return Error { failure + std::strerror(errno), engine::ErrorKind::Write,
            file.destination() };
    }
    std::vector<std::uint8_t> bytes;
    if (status.st_size % 2 != 0) {
        bytes.push_back(0); // Every chunk starts at an even offset.
    }
    const std::vector<std::uint8_t> chunks = kind == InstrumentChunks::Wave
        ? waveSamplerChunk(instrument, sampleRate)
        : aiffInstrumentChunks(instrument);
    bytes.insert(bytes.end(), chunks.begin(), chunks.end());
    // The outer size counts everything after the 8-byte RIFF or FORM header: a 1000-byte file plus
    // 92 appended bytes gives 1084.
    const std::int64_t outerSize = status.st_size + std::int64_t(bytes.size()) - 8;
    // A size that needs more than 32 bits fails before anything is written.
    if (outerSize > 0xFFFFFFFF) {
        return Error { failure + "the file is too large to hold its loops and root key",
            engine::ErrorKind::TooLarge, file.destination() };
    }
    // The chunks go at the old end first; then the size is written at byte 4, little-endian for
    // WAV and big-endian for AIFF.
    if (auto written = file.writeAt(bytes.data(), bytes.size(), status.st_size); !written) {
        return written;
    }
    std::uint8_t size[4] = {};
    if (kind == InstrumentChunks::Wave) {
        setLittle32(size, static_cast<std::uint32_t>(outerSize));
    } else {
        setBig32(size, static_cast<std::uint32_t>(outerSize));
    }
    return file.writeAt(size, sizeof size, 4);
}

std::optional<std::string> instrumentLossNotice(const Instrument &instrument, int format)
{
    const InstrumentChunks kind = instrumentChunksFor(format);
    const std::string name = containerName(format);
    // AIFF keeps only the first two loops. For 5 loops the message counts 3 that were not saved.
    // This is checked even though AIFF does have instrument chunks.
    if (kind == InstrumentChunks::Aiff && instrument.loops.size() > 2) {
        return name + " keeps two loops: the " + std::to_string(instrument.loops.size() - 2)
            + " after them were not saved";
    }
    // A container with instrument chunks loses nothing else, and an empty instrument has nothing
    // to lose. Otherwise the message names what was dropped, in the singular or plural to match
    // the loop count.
    if (kind != InstrumentChunks::None || instrument.isEmpty()) {
        return std::nullopt;
    }
    const bool loops = !instrument.loops.empty();
    const std::string theLoop = instrument.loops.size() > 1 ? "the loops" : "the loop";
    if (loops && instrument.root) {
        return name + " keeps no loop points or root key: " + theLoop
            + " and the root key were not saved";
    }
    if (loops) {
        return name + " keeps no loop points: " + theLoop
            + (instrument.loops.size() > 1 ? " were" : " was") + " not saved";
    }
    return name + " keeps no root key: the root key was not saved";
}

// Reads the whole input into memory and sets the root key there. It rewrites the fields of an
// existing smpl or INST chunk, or appends a new chunk holding only the root key, then writes the
// buffer to outputPath through AtomicFile and commits it.
Result<engine::WriteMethod> writeRootKey(
    const std::string &inputPath, const std::string &outputPath, double root)
{
    auto input = engine::InputFile::open(inputPath);
    if (!input) {
        return input.error();
    }
    const engine::InputFile &file = input.value();
    // The whole file is held, so that writing it over in place cannot pull it from under the
    // reader.
    std::vector<std::uint8_t> bytes;
    try {
        // A length too large to allocate is reported as a memory error naming the input.
        bytes.resize(static_cast<std::size_t>(file.length()));
    } catch (const std::bad_alloc &) {
        return Error { "cannot read " + inQuotes(inputPath) + ": out of memory",
            engine::ErrorKind::Memory, inputPath };
    }
    auto got = file.readAt(0, bytes.data(), bytes.size());
    if (!got) {
        return got.error();
    }
    // A short read shrinks the buffer, and everything after works on what was read.
    bytes.resize(got.value());
    const InstrumentChunks kind = chunksOfHead(bytes.data(), bytes.size());
    if (kind == InstrumentChunks::None) {
        // The probe only serves to name the container in the message; if the probe itself fails,
        // its error is returned instead.
        auto probed = probeMaster(inputPath);
        if (!probed) {
            return probed.error();
        }
        return Error { "cannot set the root key of " + inQuotes(inputPath) + ": "
                + containerName(probed.value().format) + " keeps no root key",
            engine::ErrorKind::Format, inputPath };
    }
    // Reads from the buffer in memory and never fails: an offset past the end gives 0 bytes, and a
    // read near the end gives only what is left.
    const auto readAt = [&bytes](std::int64_t offset, std::uint8_t *data, std::size_t count) {
        const std::size_t from =
            std::min<std::size_t>(static_cast<std::size_t>(offset), bytes.size());
        const std::size_t taken = std::min(count, bytes.size() - from);
        std::memcpy(data, bytes.data() + from, taken);
        return Result<std::size_t>(taken);
    };
    auto chunks = listChunks(kind, static_cast<std::int64_t>(bytes.size()), readAt);
    if (!chunks) {
        return chunks.error();
    }
    const Chunk *existing =
        findChunk(chunks.value(), kind == InstrumentChunks::Wave ? "smpl" : "INST");
    // WAV needs all 36 fixed bytes of smpl; AIFF needs only the base note and detune, the first 2
    // bytes of INST.
    const std::uint32_t neededBytes = kind == InstrumentChunks::Wave ? samplerFieldsBytes : 2;
    // The chunk's size alone is not enough, since a listed chunk may run past the buffer; its
    // fields must also lie inside the bytes actually held.
    if (existing != nullptr && existing->size >= neededBytes
        && existing->offset + neededBytes <= static_cast<std::int64_t>(bytes.size())) {
        // Only the root fields are rewritten in place; loops and all other fields keep their
        // bytes.
        std::uint8_t *fields = bytes.data() + existing->offset;
        if (kind == InstrumentChunks::Wave) {
            const engine::WaveRootFields wave = engine::waveRootFields(root);
            setLittle32(fields + unityNoteAt, wave.unityNote);
            setLittle32(fields + pitchFractionAt, wave.pitchFraction);
        } else {
            const engine::AiffRootFields aiff = engine::aiffRootFields(root);
            fields[0] = static_cast<std::uint8_t>(aiff.baseNote);
            fields[1] = static_cast<std::uint8_t>(aiff.detune);
        }
    } else if (existing != nullptr) {
        return Error { "cannot set the root key of " + inQuotes(inputPath)
                + ": its instrument chunk is cut short",
            engine::ErrorKind::Format, inputPath };
    } else {
        // The pad byte stays in the buffer, so it is counted in the outer size below.
        if (bytes.size() % 2 != 0) {
            bytes.push_back(0);
        }
        Instrument instrument;
        instrument.root = root;
        // The sample period needs the rate, read from bytes 4..7 of the "fmt " chunk. A missing or
        // short chunk leaves 0, which writes a period of 0.
        int sampleRate = 0;
        if (kind == InstrumentChunks::Wave) {
            if (const Chunk *format = findChunk(chunks.value(), "fmt "); format != nullptr
                && format->size >= 8
                && format->offset + 8 <= static_cast<std::int64_t>(bytes.size())) {
                sampleRate = static_cast<int>(little32(bytes.data() + format->offset + 4));
            }
        }
        // The new chunk holds only the root key; for AIFF that means no MARK chunk, because there
        // are no loops.
        const std::vector<std::uint8_t> chunk = kind == InstrumentChunks::Wave
            ? waveSamplerChunk(instrument, sampleRate)
            : aiffInstrumentChunks(instrument);
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        // The buffer holds at least 12 bytes here, since a kind was found, so subtracting 8 cannot
        // wrap.
        if (bytes.size() - 8 > 0xFFFFFFFF) {
            return Error { "cannot set the root key of " + inQuotes(inputPath)
                    + ": the file is too large to hold one",
                engine::ErrorKind::TooLarge, inputPath };
        }
        const auto outerSize = static_cast<std::uint32_t>(bytes.size() - 8);
        if (kind == InstrumentChunks::Wave) {
            setLittle32(bytes.data() + 4, outerSize);
        } else {
            setBig32(bytes.data() + 4, outerSize);
        }
    }
    engine::OpenOptions options;
    options.source = inputPath;
    auto pending = engine::AtomicFile::open(outputPath, options);
    if (!pending) {
        return pending.error();
    }
    // The whole edited buffer is written, and only commit puts it at outputPath.
    if (auto written = pending.value().write(bytes.data(), bytes.size()); !written) {
        return written.error();
    }
    return pending.value().commit();
}

} // namespace convert

// SPDX-License-Identifier: GPL-3.0-or-later
// A sample's loops and root key through a change and through writing the root alone, on masters
// built here byte by byte, read back by this file's own chunk parser (not the library's).

#include "convert/instrument_chunks.h"
#include "convert/sound_formats.h"
#include "engine/root_key.h"
#include "engine/tape_rule.h"
#include "tests/common/wav_builder.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <sndfile.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using wavBuilder::Bytes;

// Every master has this many frames at this rate; the WAV "smpl" sample period of 125000 ns is
// 1/8000 s, and the AIFF rate bytes encode 8000.
constexpr int masterFrames = 1000;
constexpr std::uint32_t masterRate = 8000;

enum class Container { Wave, Aiff };

// A loop as frame numbers: "smpl" stores the end inclusive, so the builder writes end - 1 and
// stated() adds the 1 back, while AIFF markers hold the end itself.
struct Loop
{
    std::uint32_t start = 0;
    std::uint32_t end = 0; // The first frame after the loop.
};

// A master as the table states it: its container, its root key (a real MIDI note number) and its
// loops.
struct MasterCase
{
    const char *name;
    Container container;
    // No value means no instrument chunk is written; then loops are ignored by both builders.
    std::optional<double> root;
    std::vector<Loop> loops;
};

// A big-endian file image, field by field.
class BigEndianTable
{
public:
    BigEndianTable &text(const char *tag)
    {
        m_bytes.insert(m_bytes.end(), tag, tag + std::strlen(tag));
        return *this;
    }
    BigEndianTable &u8(std::uint8_t value)
    {
        m_bytes.push_back(value);
        return *this;
    }
    BigEndianTable &u16(std::uint16_t value) { return big(value, 2); }
    BigEndianTable &u32(std::uint32_t value) { return big(value, 4); }
    BigEndianTable &raw(const Bytes &bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const Bytes &bytes() const { return m_bytes; }

private:
    // Pushes the low `width` bytes of `value`, most significant first: u16(0x400B) appends 0x40
    // then 0x0B, and any higher bits are dropped.
    BigEndianTable &big(std::uint32_t value, int width)
    {
        for (int k = width - 1; k >= 0; --k)
            m_bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
        return *this;
    }
    Bytes m_bytes;
};

// The sample of frame k: a ramp that wraps, so that every frame differs from its neighbours.
std::int16_t sampleAt(int k)
{
    // k = 0 gives -1000, k = 1 gives -963; at the wrap, k = 54 gives 998 and k = 55 gives -965, so
    // values stay in -1000..999.
    return static_cast<std::int16_t>((k * 37) % 2000 - 1000);
}

// The root key fields, written from the formats' definitions: WAV, the note at or below and the
// rest above it in 2^-32 semitone; AIFF, the nearest note and the cents a player corrects it by.
std::uint32_t unityNoteOf(double root)
{
    // For 67.12 the unity note is 67 and the fraction is about 0.12 × 2^32, rounded to the nearest
    // unit.
    return static_cast<std::uint32_t>(std::floor(root));
}
std::uint32_t pitchFractionOf(double root)
{
    return static_cast<std::uint32_t>(std::llround((root - std::floor(root)) * 4294967296.0));
}
int baseNoteOf(double root)
{
    // Rounds half up: 57.63 gives 58 and detuneOf gives 37, so 58 - 37/100 restores 57.63; 67.12
    // gives 67 and -12.
    return static_cast<int>(std::floor(root + 0.5));
}
int detuneOf(double root)
{
    return static_cast<int>(std::lround((baseNoteOf(root) - root) * 100));
}

// A 16-bit mono 8000 Hz WAV of masterFrames frames; a "smpl" chunk in front of the samples when
// the master has a root.
Bytes waveMaster(const MasterCase &master)
{
    wavBuilder::ByteTable samples;
    for (int k = 0; k < masterFrames; ++k)
        samples.u16(static_cast<std::uint16_t>(sampleAt(k)));
    wavBuilder::ByteTable smpl;
    if (master.root) {
        // The size counts 36 bytes of fixed fields plus 24 per loop, not the 8-byte chunk header.
        smpl.text("smpl").u32(36 + 24 * static_cast<std::uint32_t>(master.loops.size()));
        smpl.u32(0).u32(0).u32(125000); // Manufacturer, product, period in ns.
        smpl.u32(unityNoteOf(*master.root)).u32(pitchFractionOf(*master.root));
        // SMPTE format, SMPTE offset, the loop count and the count of sampler-specific bytes,
        // which is zero.
        smpl.u32(0).u32(0).u32(static_cast<std::uint32_t>(master.loops.size())).u32(0);
        // Each loop record is cue id, type, start, inclusive end, fraction and play count.
        for (const Loop &loop : master.loops)
            smpl.u32(0).u32(0).u32(loop.start).u32(loop.end - 1).u32(0).u32(0);
    }
    const auto dataSize = static_cast<std::uint32_t>(samples.size());
    // 36 covers "WAVE", the 24-byte "fmt " chunk with its header and the 8-byte "data" header;
    // smpl.size() already includes its own header.
    wavBuilder::ByteTable file = wavBuilder::riffWithFormat(
        static_cast<std::uint32_t>(36 + smpl.size() + dataSize), { 1, 1, masterRate, 16 });
    // The "smpl" chunk goes between "fmt " and "data", so the sound is not the last chunk for a
    // master with a root.
    file.raw(smpl.bytes()).text("data").u32(dataSize).raw(samples.bytes());
    return file.bytes();
}

// A 16-bit mono 8000 Hz AIFF of masterFrames frames, with "MARK" and "INST" chunks after the
// samples when the master has a root.
Bytes aiffMaster(const MasterCase &master)
{
    BigEndianTable body;
    body.text("AIFF");
    // COMM: channels, frames, bits, and the rate as an 80-bit float (8000 = 0x400B FA00...).
    body.text("COMM").u32(18).u16(1).u32(masterFrames).u16(16);
    body.u16(0x400B).u32(0xFA000000).u32(0);
    // The size counts the offset and block size words (both zero) in front of 2 bytes per frame.
    body.text("SSND").u32(8 + 2 * masterFrames).u32(0).u32(0);
    for (int k = 0; k < masterFrames; ++k)
        body.u16(static_cast<std::uint16_t>(sampleAt(k)));
    if (master.root) {
        if (!master.loops.empty()) {
            // A marker count of 2 and two markers of 8 bytes each: id, position and the name "a"
            // or "b" as a count byte plus one letter, which is already even.
            body.text("MARK").u32(2 + 2 * 8).u16(2);
            // Only the first loop gets markers; the AIFF masters in the table have at most one
            // loop.
            body.u16(1).u32(master.loops[0].start).u8(1).text("a");
            body.u16(2).u32(master.loops[0].end).u8(1).text("b");
        }
        // 20 bytes: base note, detune, note range 0..127, velocity range 1..127 and gain, then the
        // sustain and release loops of play mode, begin marker and end marker.
        body.text("INST").u32(20);
        body.u8(static_cast<std::uint8_t>(baseNoteOf(*master.root)));
        body.u8(static_cast<std::uint8_t>(static_cast<std::int8_t>(detuneOf(*master.root))));
        body.u8(0).u8(127).u8(1).u8(127).u16(0);
        // Play mode 1 (forward) on markers 1 and 2 when there is a loop; mode 0 otherwise, so
        // stated() reads no loop.
        body.u16(master.loops.empty() ? 0 : 1).u16(1).u16(2); // Sustain loop.
        body.u16(0).u16(0).u16(0); // Release loop.
    }
    BigEndianTable file;
    // The FORM size counts the body including the "AIFF" type, but not the 8 bytes of "FORM" and
    // the size.
    file.text("FORM").u32(static_cast<std::uint32_t>(body.bytes().size())).raw(body.bytes());
    return file.bytes();
}

Bytes masterBytes(const MasterCase &master)
{
    return master.container == Container::Wave ? waveMaster(master) : aiffMaster(master);
}

// This test's own reading of a RIFF or FORM file: its chunks in order.
struct TestChunk
{
    std::string id;
    Bytes contents;
};

std::uint32_t readLittle32(const std::uint8_t *p)
{
    // The top byte is widened before the 24-bit shift so the shift cannot reach the sign bit of an
    // int.
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t readBig32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
std::uint16_t readBig16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

struct ParsedFile
{
    std::string form; // "RIFF" or "FORM".
    std::uint32_t outerSize = 0;
    std::vector<TestChunk> chunks;

    const TestChunk *find(const std::string &id) const
    {
        for (const TestChunk &chunk : chunks)
            if (chunk.id == id)
                return &chunk;
        return nullptr;
    }
    int count(const std::string &id) const
    {
        int n = 0;
        for (const TestChunk &chunk : chunks)
            n += chunk.id == id;
        return n;
    }
};

// Splits a file into chunks after the 12-byte header (form id, size, form type); the form type
// itself is not kept. Anything shorter than 12 bytes gives an empty result.
ParsedFile parse(const Bytes &file)
{
    ParsedFile parsed;
    if (file.size() < 12)
        return parsed;
    parsed.form.assign(file.begin(), file.begin() + 4);
    const bool little = parsed.form == "RIFF";
    // Byte order is chosen by the form id: little-endian for "RIFF", big-endian for anything else.
    parsed.outerSize = little ? readLittle32(&file[4]) : readBig32(&file[4]);
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        TestChunk chunk;
        chunk.id.assign(
            file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at) + 4);
        const std::uint32_t size = little ? readLittle32(&file[at + 4]) : readBig32(&file[at + 4]);
        // A chunk whose size runs past the end of the file keeps only the bytes present.
        const std::size_t end = std::min<std::size_t>(file.size(), at + 8 + size);
        chunk.contents.assign(
            file.begin() + static_cast<long>(at + 8), file.begin() + static_cast<long>(end));
        parsed.chunks.push_back(chunk);
        // Chunks start on even offsets, so an odd size skips one pad byte; the loop stops once
        // fewer than 8 bytes remain for a header.
        at += 8 + size + (size & 1);
    }
    return parsed;
}

// The root key and loops the parsed file states; none when it has no instrument chunk.
struct StatedInstrument
{
    std::optional<double> root;
    std::uint32_t unityNote = 0;
    std::uint32_t pitchFraction = 0;
    int baseNote = 0;
    int detune = 0;
    std::vector<Loop> loops;
};

// When both "smpl" and "INST" are present, the INST root replaces the smpl root and INST loops are
// appended after the smpl ones.
StatedInstrument stated(const ParsedFile &file)
{
    StatedInstrument out;
    if (const TestChunk *smpl = file.find("smpl"); smpl && smpl->contents.size() >= 36) {
        const std::uint8_t *p = smpl->contents.data();
        out.unityNote = readLittle32(p + 12);
        out.pitchFraction = readLittle32(p + 16);
        out.root = out.unityNote + out.pitchFraction / 4294967296.0;
        // Loop records start after the 36 fixed bytes, 24 bytes apiece; start sits at +8 and the
        // inclusive end at +12.
        for (std::uint32_t k = 0; k < readLittle32(p + 28); ++k)
            out.loops.push_back(
                { readLittle32(p + 36 + 24 * k + 8), readLittle32(p + 36 + 24 * k + 12) + 1 });
    }
    if (const TestChunk *inst = file.find("INST"); inst && inst->contents.size() >= 20) {
        const std::uint8_t *p = inst->contents.data();
        out.baseNote = p[0];
        out.detune = static_cast<std::int8_t>(p[1]);
        // The detune is what a player corrects by, so it is subtracted: base 67 with detune -12
        // reads as 67.12.
        out.root = out.baseNote - out.detune / 100.0;
        const TestChunk *mark = file.find("MARK");
        // A loop is read only when the sustain loop's play mode, at byte 8, is nonzero and a
        // "MARK" chunk exists.
        if (readBig16(p + 8) != 0 && mark) {
            // Markers of this file's own writing: id, position, a name of 8 characters.
            std::uint32_t positions[3] = {};
            const std::uint8_t *m = mark->contents.data();
            std::size_t at = 2;
            for (int k = 0; k < readBig16(m); ++k) {
                const std::uint16_t id = readBig16(m + at);
                // Index 0 of positions stays unused; ids other than 1 and 2 are skipped, and a
                // missing id leaves its position 0.
                if (id >= 1 && id <= 2)
                    positions[id] = readBig32(m + at + 2);
                // The name is its count byte plus text, padded to an even length: "a" takes 2
                // bytes, so each marker advances `at` by 8.
                const std::size_t name = 1 + m[at + 6];
                at += 6 + name + (name & 1);
            }
            out.loops.push_back({ positions[1], positions[2] });
        }
    }
    return out;
}

// The frames of the sound: the contents of "data", or of "SSND" after its offset and block size.
Bytes soundBytes(const ParsedFile &file)
{
    if (const TestChunk *data = file.find("data"))
        return data->contents;
    if (const TestChunk *ssnd = file.find("SSND"))
        return Bytes(ssnd->contents.begin() + 8, ssnd->contents.end());
    return {};
}

// Loop ends are exclusive; {400, 1000} ends on the master's last frame, which lets the stretch
// checks reach the clamp at n.
const MasterCase masters[] = {
    { "WAV G4 +12 ct with a loop", Container::Wave, 67.12, { { 300, 500 } } },
    { "WAV C4 without loops", Container::Wave, 60.0, {} },
    { "WAV A#3 -37 ct with two loops", Container::Wave, 57.63, { { 10, 20 }, { 400, 1000 } } },
    { "WAV without instrument data", Container::Wave, std::nullopt, {} },
    { "AIFF G4 +12 ct with a loop", Container::Aiff, 67.12, { { 300, 500 } } },
    { "AIFF D5 -25 ct without loops", Container::Aiff, 73.75, {} },
    { "AIFF without instrument data", Container::Aiff, std::nullopt, {} },
};

// Every master through three qualities and four shifts, each written to one output path that is
// overwritten in turn.
TEST(InstrumentChunks, RootKeyAndLoopsMoveWithTheChange)
{
    struct Shift
    {
        const char *name;
        double cents;
        std::optional<double> target; // A tuning to a note.
    };
    const Shift shifts[] = {
        { "0 ct", 0, std::nullopt },
        { "+100 ct", 100, std::nullopt },
        { "-37 ct", -37, std::nullopt },
        { "to C5", 137, 72.0 },
    };
    // The flag marks the quality that keeps the number of frames, so loop points are not scaled.
    const std::pair<helpers::Quality, bool> qualities[] = {
        { helpers::Quality::Tape, false },
        { helpers::Quality::Clean, false },
        { helpers::Quality::KeepLength, true },
    };
    wavBuilder::TempDir folder;
    for (const MasterCase &master : masters) {
        const std::string extension = master.container == Container::Wave ? ".wav" : ".aiff";
        const std::string input =
            folder.write(std::string("master") + extension, masterBytes(master));
        for (const auto &[quality, keepsLength] : qualities)
            for (const Shift &shift : shifts) {
                SCOPED_TRACE(std::string(master.name) + ", " + shift.name + ", "
                    + helpers::qualityName(quality));
                convert::TapeSettings settings;
                // A rise of c cents shortens the sound by 2^(-c/1200): +100 ct gives f ≈ 0.9439,
                // -37 ct gives f ≈ 1.0216.
                settings.f = std::pow(2.0, -shift.cents / 1200.0);
                settings.root = shift.target;
                settings.quality = quality;
                // The notice starts non-empty, so the check that it is "" proves the conversion
                // wrote to it.
                std::string notice = "unchanged";
                settings.notice = &notice;
                const std::string output = folder.path("out" + extension);
                ASSERT_TRUE(convert::convertSoundFile(input, output, settings)) << master.name;
                EXPECT_EQ(notice, "");
                const ParsedFile parsed = parse(wavBuilder::readFile(output));
                const StatedInstrument result = stated(parsed);
                // Keeping the length keeps the loops on their frames; the root moves all the same.
                const double lengthFactor = keepsLength ? 1.0 : settings.f;
                // The expected frame count: 943 for +100 ct, 1021 for -37 ct, and 1000 when the
                // length is kept.
                const std::int64_t n =
                    static_cast<std::int64_t>(std::floor(masterFrames * lengthFactor));
                // The outer size covers every byte, the chunks appended last included.
                EXPECT_EQ(parsed.outerSize + 8, wavBuilder::readFile(output).size());
                // A converted file carries at most one instrument chunk, never a copy beside the
                // original.
                EXPECT_LE(parsed.count("smpl") + parsed.count("INST"), 1);
                if (!master.root) {
                    EXPECT_FALSE(result.root);
                    continue;
                }
                ASSERT_TRUE(result.root);
                // Without a target the root moves by the cents: 67.12 at +100 ct becomes 68.12;
                // "to C5" expects 72 whatever the master's root.
                const double expected =
                    shift.target ? *shift.target : *master.root + shift.cents / 100;
                if (master.container == Container::Wave) {
                    // The master's fraction and f = 2^(-cents / 1200) are rounded, so the last of
                    // the 2^32 units may differ.
                    EXPECT_EQ(result.unityNote, unityNoteOf(expected));
                    EXPECT_NEAR(
                        double(result.pitchFraction), double(pitchFractionOf(expected)), 1.0);
                } else {
                    EXPECT_EQ(result.baseNote, baseNoteOf(expected));
                    EXPECT_EQ(result.detune, detuneOf(expected));
                }
                ASSERT_EQ(result.loops.size(), master.loops.size());
                for (std::size_t k = 0; k < master.loops.size(); ++k) {
                    // Scales and rounds a frame, clamped to n: at -37 ct, frame 1000 gives 1021.6,
                    // which rounds to 1022 and clamps to 1021; at +100 ct, {300, 500} becomes
                    // {283, 472}.
                    const auto moved = [&](std::uint32_t frame) {
                        return static_cast<std::uint32_t>(
                            std::clamp<std::int64_t>(std::llround(frame * lengthFactor), 0, n));
                    };
                    EXPECT_EQ(result.loops[k].start, moved(master.loops[k].start));
                    EXPECT_EQ(result.loops[k].end, moved(master.loops[k].end));
                }
                // libsndfile still reads the whole sound.
                SF_INFO info = {};
                SNDFILE *file = sf_open(output.c_str(), SFM_READ, &info);
                ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
                // The frame count libsndfile reports must equal n, so the appended chunks do not
                // hide or add sound.
                EXPECT_EQ(info.frames, n);
                sf_close(file);
            }
    }
}

// Containers that cannot hold loops or a root key name what was dropped in the notice; empty
// notices are expected when nothing is lost.
TEST(InstrumentChunks, ContainersWithoutInstrumentDataSaySoInOneLine)
{
    struct Case
    {
        const char *name;
        const MasterCase &master;
        const char *extension;
        const char *notice;
    };
    const Case cases[] = {
        { "loop and root to FLAC", masters[0], ".flac",
            "FLAC keeps no loop points or root key: the loop and the root key were not saved" },
        { "root to CAF", masters[1], ".caf", "CAF keeps no root key: the root key was not saved" },
        { "two loops to Ogg", masters[2], ".ogg",
            "Ogg keeps no loop points or root key: the loops and the root key were not saved" },
        { "nothing to FLAC", masters[3], ".flac", "" },
        { "AIFF to WAV", masters[4], ".wav", "" },
    };
    wavBuilder::TempDir folder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = folder.write(
            c.master.container == Container::Wave ? "in.wav" : "in.aiff", masterBytes(c.master));
        convert::TapeSettings settings;
        std::string notice = "unchanged";
        settings.notice = &notice;
        ASSERT_TRUE(convert::convertSoundFile(
            input, folder.path(std::string("out") + c.extension), settings));
        EXPECT_EQ(notice, c.notice);
        // Each case starts from a freshly written input; the outputs differ by extension.
        std::filesystem::remove(input);
    }
}

TEST(InstrumentChunks, SettingTheRootChangesOnlyTheInstrumentData)
{
    // writeRootKey should give unity note 70 with about 0.4 × 2^32 for WAV, and base note 70 with
    // detune -40 for AIFF.
    const double root = 70.4; // A#4 +40 ct.
    wavBuilder::TempDir folder;
    for (const MasterCase &master : masters) {
        SCOPED_TRACE(master.name);
        const Bytes before = masterBytes(master);
        const std::string input =
            folder.write(master.container == Container::Wave ? "in.wav" : "in.aiff", before);
        // Once into another file, once over the master itself.
        for (const bool inPlace : { false, true }) {
            // The in-place pass runs second, because it overwrites the master.
            const std::string output = inPlace ? input : folder.path("other");
            ASSERT_TRUE(convert::writeRootKey(input, output, root));
            const Bytes after = wavBuilder::readFile(output);
            const ParsedFile was = parse(before);
            const ParsedFile is = parse(after);
            EXPECT_EQ(soundBytes(is), soundBytes(was));
            EXPECT_EQ(is.outerSize + 8, after.size());
            const StatedInstrument result = stated(is);
            ASSERT_TRUE(result.root);
            if (master.container == Container::Wave) {
                EXPECT_EQ(result.unityNote, unityNoteOf(root));
                EXPECT_EQ(result.pitchFraction, pitchFractionOf(root));
            } else {
                EXPECT_EQ(result.baseNote, baseNoteOf(root));
                EXPECT_EQ(result.detune, detuneOf(root));
            }
            // Every chunk of the master is there as it was, but for the root's bytes.
            const std::string instrumentId = master.container == Container::Wave ? "smpl" : "INST";
            for (const TestChunk &chunk : was.chunks) {
                const TestChunk *kept = is.find(chunk.id);
                ASSERT_NE(kept, nullptr) << chunk.id;
                if (chunk.id != instrumentId) {
                    EXPECT_EQ(kept->contents, chunk.contents) << chunk.id;
                    continue;
                }
                Bytes expected = chunk.contents;
                // Only the root fields may change: unity note and pitch fraction at bytes 12..19
                // of "smpl", base note and detune at bytes 0..1 of "INST". Copying them from the
                // result leaves every other byte to compare.
                const std::size_t from = master.container == Container::Wave ? 12 : 0;
                const std::size_t count = master.container == Container::Wave ? 8 : 2;
                std::copy(kept->contents.begin() + static_cast<long>(from),
                    kept->contents.begin() + static_cast<long>(from + count),
                    expected.begin() + static_cast<long>(from));
                EXPECT_EQ(kept->contents, expected);
            }
            // A master without a root gains exactly one chunk, the new instrument chunk; one with
            // a root keeps its count.
            EXPECT_EQ(is.chunks.size(), was.chunks.size() + (master.root ? 0 : 1));
            EXPECT_EQ(result.loops.size(), master.loops.size());
            // The master is restored so that the in-place pass and the next master start from its
            // original bytes.
            wavBuilder::writeFile(input, before);
        }
    }
}

// Converted with default settings from the WAV without instrument data, so the FLAC has no loops
// or root key to report.
TEST(InstrumentChunks, SettingTheRootRefusesContainersWithoutOne)
{
    wavBuilder::TempDir folder;
    const std::string wav = folder.write("in.wav", masterBytes(masters[3]));
    ASSERT_TRUE(convert::convertSoundFile(wav, folder.path("in.flac"), convert::TapeSettings {}));
    const Bytes before = wavBuilder::readFile(folder.path("in.flac"));
    // Input and output are the same path; the refusal must leave that file byte for byte as it
    // was.
    const auto refused = convert::writeRootKey(folder.path("in.flac"), folder.path("in.flac"), 60);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
        "cannot set the root key of \"" + folder.path("in.flac") + "\": FLAC keeps no root key");
    EXPECT_EQ(wavBuilder::readFile(folder.path("in.flac")), before);
}

// readInstrument on each master must return the table's root and loops, with loop ends exclusive
// for both containers.
TEST(InstrumentChunks, ReadsWhatTheFileStates)
{
    wavBuilder::TempDir folder;
    for (const MasterCase &master : masters) {
        SCOPED_TRACE(master.name);
        // The same name without an extension serves both WAV and AIFF masters; each write replaces
        // the previous one.
        const std::string path = folder.write("in", masterBytes(master));
        auto file = engine::InputFile::open(path);
        ASSERT_TRUE(file);
        const auto instrument = convert::readInstrument(file.value());
        ASSERT_TRUE(instrument);
        ASSERT_EQ(instrument.value().root.has_value(), master.root.has_value());
        if (master.root) {
            // The WAV fraction is rounded to 2^-32 of a semitone, so the root read back is
            // compared within 1e-6 rather than exactly.
            EXPECT_NEAR(*instrument.value().root, *master.root, 1e-6);
        }
        ASSERT_EQ(instrument.value().loops.size(), master.loops.size());
        for (std::size_t k = 0; k < master.loops.size(); ++k) {
            EXPECT_EQ(instrument.value().loops[k].start, master.loops[k].start);
            EXPECT_EQ(instrument.value().loops[k].end, master.loops[k].end);
        }
    }
}

} // namespace

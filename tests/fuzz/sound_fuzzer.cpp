// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the general path, the masters of every format libsndfile reads, and for the
// live preview of 8-bit masters. Each input is written to one scratch file as a whole master, then:
//
// - converted by convert::convertSoundFile at a pitch and into a container both chosen from its
//   bytes (or into 8-bit mono). A failure must leave nothing in the scratch folder but the master;
//   a success must reopen with the master's channels (1 for 8-bit mono) and floor(frames * f)
//   frames, frames being those libsndfile decodes from the master when read to its end;
// - when the reader takes it as an 8-bit master, played by engine::PreviewStream at that pitch
//   with loop off: the pass must be byte for byte the samples the batch converter writes.
//
// Run: sound_fuzzer [libFuzzer options] CORPUS_DIR [SEED_DIR...]

#include "convert/sound_formats.h"
#include "convert/stream_converter.h"
#include "engine/pitch_engine.h"
#include "engine/preview_stream.h"
#include "engine/tape_rule.h"
#include "tests/common/decoded_frames.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The most frames the target converts. A few KB of FLAC or MP3 can claim, and even hold, millions
// of frames of silence; converting them would spend the fuzzer's time on one input.
constexpr std::int64_t largestConvertedFrames = std::int64_t(1) << 18;

// The output names the target chooses from; every one is a container the conversion writes.
const char *const outputNames[] = { "out.wav", "out.flac", "out.aiff", "out.au", "out.caf",
    "out.w64", "out.rf64" };

struct Scratch
{
    Scratch()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tonvare-sound-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("tonvare fuzz: cannot create a scratch folder");
            std::abort();
        }
        folder = pattern;
        master = (folder / "master").string();
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::string master;
};

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "tonvare fuzz: %s\n", what.c_str());
    std::abort();
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files in the scratch folder besides the master.
std::vector<std::string> leftovers(const Scratch &scratch)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(scratch.folder)) {
        if (entry.path().string() != scratch.master)
            names.push_back(entry.path().filename().string());
    }
    return names;
}

// Whether libsndfile reads the file at `path` as MPEG audio (MP3).
bool isMpeg(const std::string &path)
{
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return false;
    sf_close(file);
    return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
}

void checkConversion(const Scratch &scratch, unsigned digest)
{
    const auto probed = convert::probeMaster(scratch.master);
    if (probed && probed.value().frames > largestConvertedFrames)
        return;
    convert::TapeSettings settings;
    settings.f = engine::doublePrecisionPitchFactor(static_cast<int>(digest % 301) - 150);
    settings.toEightBitMono = (digest >> 9) % 5 == 0;
    // Small blocks on several workers, so that block edges and the hand-over of shared master
    // frames between workers are exercised.
    settings.blockFrames = 61 + (digest >> 12) % 500;
    settings.workerCount = 3;
    const std::string output =
        (scratch.folder / outputNames[(digest >> 16) % std::size(outputNames)]).string();

    const auto converted = convert::convertSoundFile(scratch.master, output, settings);
    if (!converted) {
        if (const auto left = leftovers(scratch); !left.empty())
            fail("a failed conversion (" + converted.error().message + ") left " + left.front());
        return;
    }
    int masterChannels = 0;
    const std::int64_t frames = decodedFrames::count(scratch.master, &masterChannels);
    if (isMpeg(scratch.master)) {
        // libsndfile's MPEG decoder resynchronises a damaged stream differently for different
        // read sizes (one such MP3 gives 732 frames read 61 at a time, 768 read 256 at a time and
        // none read 1024 at a time), so a broken MP3 holds no one number of frames to compare
        // with. Its result must still open, with the right channels.
        int channels = 0;
        const int expectedChannels = settings.toEightBitMono ? 1 : masterChannels;
        if (decodedFrames::count(output, &channels) < 0 || channels != expectedChannels)
            fail(output + " of an MP3 master does not open with " + std::to_string(expectedChannels)
                + " channels");
        std::filesystem::remove(output);
        return;
    }
    if (frames <= 0)
        fail("converted a master that libsndfile decodes no frames from");
    const std::int64_t n = engine::tapeLength(frames, settings.f).value();
    int channels = 0;
    const std::int64_t written = decodedFrames::count(output, &channels);
    const int expectedChannels = settings.toEightBitMono ? 1 : masterChannels;
    if (written != n || channels != expectedChannels) {
        fail(output + " has " + std::to_string(written) + " frames of " + std::to_string(channels)
            + " channels, not " + std::to_string(n) + " of " + std::to_string(expectedChannels)
            + " (the master holds " + std::to_string(frames) + ")");
    }
    std::filesystem::remove(output);
}

void checkPreview(const Scratch &scratch, unsigned digest)
{
    const auto header = engine::readMasterHeader(scratch.master);
    // As in the master fuzzer: a 60-byte file may claim 2 GiB of samples that the reader fills.
    if (!header || header.value().size > largestConvertedFrames)
        return;
    auto master = engine::readMaster(scratch.master);
    if (!master)
        return;
    const int pitch = static_cast<int>(digest % 301) - 150;
    const std::string output = (scratch.folder / "preview-reference.wav").string();
    const auto streamed = convert::convertMasterFile(scratch.master, pitch, output, {});
    if (!streamed)
        return;
    const Bytes image = readFile(output);
    std::filesystem::remove(output);
    const std::size_t headerSize = master.value().hbuf.size();
    // The image: the header, n samples and one trailing 0.
    if (image.size() < headerSize + 1)
        fail("the converter's image is shorter than its header");
    const std::size_t n = image.size() - headerSize - 1;

    engine::PreviewStream preview(master.value().dbuf, 22050);
    preview.setLoop(false);
    preview.setPitch(pitch);
    Bytes pass(n + 1);
    const std::size_t got = preview.read(pass.data(), n);
    if (got != n)
        fail("the preview gave " + std::to_string(got) + " samples of a pass of "
            + std::to_string(n));
    pass.resize(n);
    if (!std::equal(
            pass.begin(), pass.end(), image.begin() + static_cast<std::ptrdiff_t>(headerSize)))
        fail("the preview's pass differs from the converter's samples at v = "
            + std::to_string(pitch));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Scratch scratch;
    {
        std::ofstream out(scratch.master, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        if (!out)
            fail("cannot write the scratch master");
    }
    // The pitch, the output and the block size, from the input's bytes, so that the corpus covers
    // them all.
    const unsigned digest = std::accumulate(data, data + size, 2166136261u,
        [](unsigned hash, std::uint8_t byte) { return (hash ^ byte) * 16777619u; });
    checkConversion(scratch, digest);
    checkPreview(scratch, digest);
    return 0;
}

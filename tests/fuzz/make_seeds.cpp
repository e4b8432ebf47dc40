// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the fuzzers' seed corpora: small masters of every layout the tests build, from the tests'
// own WAV builder, one file each in the first folder given (the master fuzzer's); the same and a
// small sound of every container and sample format libsndfile writes that Tonvare reads, whole and
// cut short, and a few it refuses, in the second (the sound fuzzer's); and raw floats as the
// clean and pitch fuzzer reads them (a rate, the channels, then floats), a tone plain and spoiled
// with NaN, infinities and huge values, in the third.
//
// Usage: make_fuzz_seeds MASTER_FOLDER SOUND_FOLDER RAW_FLOAT_FOLDER

#include "tests/common/wav_builder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <sndfile.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// A sound written by libsndfile into `path`: `frames` frames of a tone on each channel, with a
// NaN and both infinities where the format holds floating point.
bool writeSound(
    const std::filesystem::path &path, int format, int channels, int sampleRate, int frames)
{
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        std::fprintf(
            stderr, "make_fuzz_seeds: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    std::vector<double> samples;
    for (int i = 0; i < frames * channels; ++i)
        samples.push_back(std::sin(i * 0.05) * 0.7);
    const int sampleFormat = format & SF_FORMAT_SUBMASK;
    if ((sampleFormat == SF_FORMAT_FLOAT || sampleFormat == SF_FORMAT_DOUBLE) && frames > 3) {
        samples[1] = std::numeric_limits<double>::quiet_NaN();
        samples[2] = std::numeric_limits<double>::infinity();
        samples[3] = -std::numeric_limits<double>::infinity();
    }
    const bool written = sf_writef_double(file, samples.data(), frames) == frames;
    sf_close(file);
    return written;
}

struct SoundSeed
{
    const char *name;
    int format;
    int channels;
    int sampleRate;
    int frames;
};

// Every container Tonvare reads, in its common sample formats, and some it refuses.
constexpr SoundSeed soundSeeds[] = {
    { "pcm16-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050, 300 },
    { "pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 44100, 300 },
    { "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, 300 },
    { "u8-three.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 3, 8000, 200 },
    { "ima-adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 22050, 500 },
    { "extensible.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 48000, 300 },
    { "pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 22050, 300 },
    { "ulaw.aifc", SF_FORMAT_AIFF | SF_FORMAT_ULAW, 1, 8000, 300 },
    { "pcm16.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 8000, 300 },
    { "double.au", SF_FORMAT_AU | SF_FORMAT_DOUBLE, 1, 8000, 200 },
    { "pcm16.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 2, 44100, 300 },
    { "alac.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, 1, 44100, 500 },
    { "pcm16.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 1, 22050, 300 },
    { "pcm16.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 1, 22050, 300 },
    { "pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, 2000 },
    { "pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 44100, 2000 },
    { "vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 22050, 2000 },
    { "opus.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 1, 48000, 2000 },
    { "layer3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 22050, 2000 },
    { "refused.sds", SF_FORMAT_SDS | SF_FORMAT_PCM_16, 1, 22050, 300 },
    { "refused.voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16, 1, 22050, 300 },
    { "refused.iff", SF_FORMAT_SVX | SF_FORMAT_PCM_16, 1, 22050, 300 },
};

// Raw floats: the rate and the channel byte, three bytes of padding, then a tone of 440 Hz at
// 4000 Hz, long enough for the pitch to be found, with `spoil` applied to every 97th sample.
wavBuilder::Bytes rawFloats(int rate, float (*spoil)(float))
{
    wavBuilder::Bytes bytes(8, 0);
    std::memcpy(bytes.data(), &rate, sizeof rate);
    for (int i = 0; i < 2000; ++i) {
        float value = static_cast<float>(0.6 * std::sin(2 * 3.14159265358979 * 440 * i / rate));
        if (i % 97 == 13)
            value = spoil(value);
        const auto *raw = reinterpret_cast<const std::uint8_t *>(&value);
        bytes.insert(bytes.end(), raw, raw + sizeof value);
    }
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(
            stderr, "usage: make_fuzz_seeds MASTER_FOLDER SOUND_FOLDER RAW_FLOAT_FOLDER\n");
        return 2;
    }
    using namespace wavBuilder;
    const Bytes tone = toUInt8(sine(440, 20, 22050, 0.8));
    const Bytes some = noise(300, 7);
    const std::vector<std::pair<std::string, Bytes>> seeds = {
        { "canonical.wav", canonicalWav(tone) },
        { "fact.wav", factWav(some) },
        { "output-image.wav", outputImage(some) },
        { "no-samples.wav", canonicalWav({}) },
        { "one-sample.wav", canonicalWav({ 0x80 }) },
        { "list-after-data.wav",
            ByteTable().raw(canonicalWav(some)).text("LIST").u32(4).text("INFO").bytes() },
        { "list-before-data.wav",
            riffWithFormat(60 + 300)
                .text("LIST")
                .u32(12)
                .text("INFOISFT")
                .u32(0)
                .text("data")
                .u32(300)
                .raw(some)
                .bytes() },
        { "size-beyond-the-end.wav", concatenated(canonicalHeader(5000), some) },
        { "stereo-16-bit.wav",
            canonicalWav(
                toInt16(sine(440, 5, 22050, 0.5), 2), { .channels = 2, .bitsPerSample = 16 }) },
        { "adpcm.wav", canonicalWav(some, { .formatTag = 17, .bitsPerSample = 4 }) },
        { "no-data-chunk.wav", riffWithFormat(28).bytes() },
        { "data-without-format.wav",
            ByteTable()
                .text("RIFF")
                .u32(14)
                .text("WAVE")
                .text("data")
                .u32(2)
                .raw({ 1, 2 })
                .bytes() },
        { "riff-header-only.wav", ByteTable().text("RIFF").u32(4).text("WAVE").bytes() },
        { "text.wav", ByteTable().text("hello, this is not a sound\n").bytes() },
    };
    try {
        const std::filesystem::path sounds = argv[2];
        std::filesystem::create_directories(argv[1]);
        std::filesystem::create_directories(sounds);
        for (const auto &[name, bytes] : seeds) {
            writeFile(std::filesystem::path(argv[1]) / name, bytes);
            writeFile(sounds / name, bytes);
        }
        for (const SoundSeed &seed : soundSeeds) {
            const std::filesystem::path path = sounds / seed.name;
            if (!writeSound(path, seed.format, seed.channels, seed.sampleRate, seed.frames))
                return 1;
            // The same cut short, as a download that stopped part way.
            const Bytes whole = readFile(path);
            writeFile(sounds / ("cut-" + std::string(seed.name)),
                Bytes(whole.begin(),
                    whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 2 / 3)));
        }
        const std::filesystem::path raw = argv[3];
        std::filesystem::create_directories(raw);
        writeFile(raw / "tone.raw", rawFloats(4000, [](float value) { return value; }));
        writeFile(raw / "nan.raw",
            rawFloats(4000, [](float) { return std::numeric_limits<float>::quiet_NaN(); }));
        writeFile(raw / "infinity.raw", rawFloats(4000, [](float value) {
            return std::copysign(std::numeric_limits<float>::infinity(), value);
        }));
        writeFile(raw / "huge.raw", rawFloats(4000, [](float value) { return value * 3.2e24f; }));
        writeFile(
            raw / "absurd-rate.raw", rawFloats(2'147'483'647, [](float value) { return value; }));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Writes the fuzzer's seed corpus: small masters of every layout the tests build, from the tests'
// own WAV builder, one file each in the folder given.
//
// Usage: make_fuzz_seeds FOLDER

#include "tests/common/wav_builder.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER\n");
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
        std::filesystem::create_directories(argv[1]);
        for (const auto &[name, bytes] : seeds)
            writeFile(std::filesystem::path(argv[1]) / name, bytes);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}

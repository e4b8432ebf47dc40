// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for everything that reads a master: the format check, the reader (header and
// whole master), the window's conversion (fconv) and the batch converter's streaming conversion.
// Each input is written to one scratch file as a whole master. Besides the sanitizers' findings,
// the target stops on one wrong result of its own: the streamed output file must be byte for byte
// the image fconv builds (patched hbuf, then obuf).
//
// Run: master_fuzzer [libFuzzer options] CORPUS_DIR [SEED_DIR...]

#include "convert/stream_converter.h"
#include "engine/pitch_engine.h"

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

// The largest data size the target converts, in bytes. Until the reader bounds the size field by
// the bytes the file holds, a 60-byte input can claim 2 GiB of samples, which the reader zero-fills
// and the converter more than doubles; such inputs are checked and their headers read, but not
// converted, or the fuzzer would spend its time filling memory with zeros. Once the size follows
// the file, no input of the lengths fuzzed (-max_len=4096) comes near this bound.
constexpr std::int64_t largestConvertedSize = 64 << 10;

struct Scratch
{
    Scratch()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tonvare-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("tonvare fuzz: cannot create a scratch folder");
            std::abort();
        }
        folder = pattern;
        master = (folder / "master.wav").string();
        output = (folder / "output.wav").string();
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::string master;
    std::string output;
};

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Scratch scratch;
    {
        std::ofstream out(scratch.master, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        if (!out) {
            std::perror("tonvare fuzz: cannot write the scratch master");
            std::abort();
        }
    }

    const bool accepted = static_cast<bool>(engine::checkMaster(scratch.master));
    const auto header = engine::readMasterHeader(scratch.master);
    if (!header || header.value().size > largestConvertedSize)
        return 0;
    auto master = engine::readMaster(scratch.master);
    if (!master)
        return 0;

    // One pitch per input, from its bytes, so the corpus covers the whole range.
    const int pitch = static_cast<int>(std::accumulate(data, data + size, 0u) % 301) - 150;
    Bytes obuf;
    if (!engine::fconv(master.value(), pitch, obuf))
        return 0;

    // Small blocks and two workers, so that block edges and their hand-over are exercised.
    const auto streamed = convert::convertMasterFile(
        scratch.master, pitch, scratch.output, { .blockSamples = 61, .workerCount = 2 });
    if (!streamed) {
        std::fprintf(stderr, "tonvare fuzz: fconv converted (check %s) but streaming failed: %s\n",
            accepted ? "passed" : "refused", streamed.error().message.c_str());
        std::abort();
    }
    Bytes expected = master.value().hbuf;
    expected.insert(expected.end(), obuf.begin(), obuf.end());
    if (readFile(scratch.output) != expected) {
        std::fprintf(
            stderr, "tonvare fuzz: the streamed output differs from fconv's at v = %d\n", pitch);
        std::abort();
    }
    std::remove(scratch.output.c_str());
    return 0;
}

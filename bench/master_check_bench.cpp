// SPDX-License-Identifier: GPL-3.0-or-later
// How long the master check takes to refuse a file of 64 MiB made of empty chunks, beside the time
// it takes to accept a small master, in one run. The refusal should cost about what an acceptance
// does, whatever the file's length: the check looks at the file's first 64 KiB only.
//
//   build/bin/master_check_bench

#include "engine/master_check.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A folder of the two files, removed at the end.
class Files
{
public:
    Files()
    {
        std::string pattern = std::filesystem::temp_directory_path() / "tonvare-bench-XXXXXX";
        if (mkdtemp(pattern.data()))
            m_folder = pattern;
    }
    ~Files()
    {
        std::error_code ignored;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, ignored);
    }
    Files(const Files &) = delete;
    Files &operator=(const Files &) = delete;

    bool ok() const { return !m_folder.empty(); }

    // Writes `bytes`, then makes the file `length` bytes long with zeros (sparse, so it takes no
    // room on the disk).
    std::string write(
        const char *name, const std::vector<std::uint8_t> &bytes, std::uintmax_t length)
    {
        const std::string path = m_folder / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        std::error_code error;
        std::filesystem::resize_file(path, std::max<std::uintmax_t>(length, bytes.size()), error);
        return error ? std::string() : path;
    }

private:
    std::filesystem::path m_folder;
};

void append(std::vector<std::uint8_t> &bytes, const char *text)
{
    for (; *text; ++text)
        bytes.push_back(static_cast<std::uint8_t>(*text));
}

void appendLittle(std::vector<std::uint8_t> &bytes, std::uint32_t value, int width)
{
    for (int k = 0; k < width; ++k)
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// A canonical 8-bit mono master of `count` samples.
std::vector<std::uint8_t> canonicalMaster(std::uint32_t count)
{
    std::vector<std::uint8_t> bytes;
    append(bytes, "RIFF");
    appendLittle(bytes, 36 + count, 4);
    append(bytes, "WAVEfmt ");
    appendLittle(bytes, 16, 4);
    for (const std::uint32_t field : { 1u, 1u })
        appendLittle(bytes, field, 2);
    appendLittle(bytes, 22050, 4);
    appendLittle(bytes, 22050, 4);
    for (const std::uint32_t field : { 1u, 8u })
        appendLittle(bytes, field, 2);
    append(bytes, "data");
    appendLittle(bytes, count, 4);
    bytes.resize(bytes.size() + count, 0x80);
    return bytes;
}

// The RIFF/WAVE opening, then zero bytes: chunks without a name and of size 0, eight bytes each.
std::vector<std::uint8_t> emptyChunksOpening()
{
    std::vector<std::uint8_t> bytes;
    append(bytes, "RIFF");
    appendLittle(bytes, 0xfffffff0u, 4);
    append(bytes, "WAVE");
    return bytes;
}

void check(benchmark::State &state, const std::string &path, bool accepted)
{
    if (path.empty()) {
        state.SkipWithError("cannot write the file");
        return;
    }
    for (auto _ : state) {
        const auto result = engine::checkMaster(path);
        if (result.isOk() != accepted) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Files files;
    if (!files.ok())
        return 1;
    const std::string small = files.write("small.wav", canonicalMaster(1000), 0);
    const std::string emptyChunks =
        files.write("empty-chunks.wav", emptyChunksOpening(), std::uintmax_t { 64 } << 20);
    benchmark::RegisterBenchmark("check/accept-1000-samples", check, small, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("check/refuse-64MiB-of-empty-chunks", check, emptyChunks, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "master_reader.h"

#include "input_file.h"
#include "large_buffer.h"

#include <algorithm>
#include <cstring>

namespace engine {

namespace {

    // The size field is a signed 32-bit count; 2^31 or more cannot be one.
    constexpr double sizeFieldLimit = 2147483648.0;

    // Finds the samples without walking the chunks: takes htext and factf from the first 74 bytes,
    // places the data chunk's size field by where the text "data" occurs, copies everything up to
    // and including that field into hbuf and reads the sample count from it. Bytes past the end of
    // the file read as 0 (the buffers start zeroed).
    Result<MasterHeader> readHeaderPart(const InputFile &file)
    {
        MasterHeader header;

        std::uint8_t first[headerSearchLength] = {};
        const auto firstCount = file.readAt(0, first, sizeof first);
        if (!firstCount)
            return firstCount.error();
        // One character per byte. Where the file is shorter, htext keeps its spaces, which can form
        // neither "fact" nor "data".
        for (std::size_t i = 0; i < firstCount.value(); ++i)
            header.htext[i] = static_cast<char>(first[i]);

        header.factf = header.htext.find("fact") != std::string::npos ? 1 : 0;
        const std::size_t found = header.htext.find("data");
        const int searchPosition = found == std::string::npos ? 0 : static_cast<int>(found) + 1;
        // The position is rounded to an odd number: this absorbs the shift that double-byte pairs
        // in front of the tag cause when the header is decoded in a double-byte code page. Position
        // 0 (no "data") gives -1 in the second branch, as the rule's floor division does.
        const int pos = header.factf == 1 && searchPosition < 50 ? 2 * (searchPosition / 2) + 1
                                                                 : 2 * (searchPosition / 2) - 1;

        header.hbuf.assign(static_cast<std::size_t>(pos + 9), 0);
        if (auto read = file.readAt(0, header.hbuf.data(), header.hbuf.size()); !read)
            return read.error();

        // The size field is summed in floating point from its little-endian bytes, so a value of
        // 2^31 or more is seen as such instead of wrapping to a negative count.
        const std::size_t top = header.hbuf.size() - 1;
        double size = 0;
        double scale = 16777216.0;
        for (std::size_t i = 0; i < 4; ++i) {
            size += header.hbuf[top - i] * scale;
            scale /= 256;
        }
        if (size >= sizeFieldLimit)
            return Error { "cannot read " + quoted(file.path()) + ": its data size field ("
                    + std::to_string(static_cast<std::uint64_t>(size))
                    + ") is 2^31 or more, which is not a sample count",
                ErrorKind::Format, file.path() };
        header.dataOffset = static_cast<std::int64_t>(header.hbuf.size());

        // A recording cut short, or a header that claims more than the file has, gives the samples
        // that are there: the missing ones would read as 0, which in unsigned 8-bit is a full-scale
        // negative level, not silence. A complete file keeps its size field, also when it ends
        // right after its samples (then the extra byte dbuf holds is the 0 past the end).
        const std::int64_t present = std::max<std::int64_t>(0, file.length() - header.dataOffset);
        header.size = static_cast<std::int32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(size), present));
        return header;
    }

    std::uint32_t little32(const std::vector<std::uint8_t> &bytes, std::size_t at)
    {
        return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8
            | std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
    }

} // namespace

Result<MasterHeader> readMasterHeader(const std::string &fname)
{
    auto file = InputFile::open(fname);
    if (!file)
        return file.error();
    return readHeaderPart(file.value());
}

Result<Master> readMaster(const std::string &fname, WorkProgress *work)
{
    if (work != nullptr && work->isCancelled())
        return cancelledError();
    auto file = InputFile::open(fname);
    if (!file)
        return file.error();
    auto header = readHeaderPart(file.value());
    if (!header)
        return header.error();

    Master master;
    static_cast<HeaderPart &>(master) = std::move(header.value());
    const auto size = static_cast<std::size_t>(header.value().size);
    if (!allocateZeroed(master.dbuf, size + 1)) {
        return Error { "cannot read " + quoted(fname) + ": not enough memory for "
                + std::to_string(size + 1) + " bytes of samples",
            ErrorKind::Memory, fname };
    }
    // In one read without progress; in blocks of a few MiB, each reported, with it.
    const std::size_t block = work == nullptr ? size + 1 : std::size_t(4) << 20;
    std::size_t done = 0;
    while (done < size + 1) {
        const std::size_t count = std::min(block, size + 1 - done);
        const auto read =
            file.value().readAt(header.value().dataOffset + static_cast<std::int64_t>(done),
                master.dbuf.data() + done, count);
        if (!read)
            return read.error();
        done += read.value();
        if (work != nullptr) {
            work->report(
                static_cast<std::int64_t>(std::min(done, size)), static_cast<std::int64_t>(size));
            if (work->isCancelled())
                return cancelledError();
        }
        if (read.value() < count)
            break;
    }
    // The samples were there when the file was opened; fewer now means it shrank meanwhile, and
    // the missing ones must not pass as zeros.
    if (done < size)
        return Error { "cannot read " + quoted(fname)
                + ": the file became shorter while it was read",
            ErrorKind::Read, fname };
    return master;
}

int headerSampleRate(const HeaderPart &header)
{
    // The chunks after "RIFF", size, "WAVE", up to the data chunk that ends hbuf.
    const std::vector<std::uint8_t> &hbuf = header.hbuf;
    std::size_t at = 12;
    while (at + 8 <= hbuf.size()) {
        const std::uint32_t size = little32(hbuf, at + 4);
        if (std::memcmp(hbuf.data() + at, "fmt ", 4) == 0)
            return at + 16 <= hbuf.size() && size >= 8 ? int(little32(hbuf, at + 12)) : 0;
        at += 8 + size + (size & 1);
    }
    return 0;
}

} // namespace engine

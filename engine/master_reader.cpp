#include "master_reader.h"

#include "large_buffer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace engine {

namespace {

    // The size field is a signed 32-bit count; 2^31 or more cannot be one.
    constexpr double sizeFieldLimit = 2147483648.0;

    // Closes the file when the read ends, whatever way it ends.
    class File
    {
    public:
        explicit File(const std::string &fname)
            : m_file(std::fopen(fname.c_str(), "rb"))
        {
        }
        ~File()
        {
            if (m_file)
                std::fclose(m_file);
        }
        File(const File &) = delete;
        File &operator=(const File &) = delete;

        std::FILE *get() const { return m_file; }

    private:
        std::FILE *m_file = nullptr;
    };

    std::string quoted(const std::string &fname)
    {
        return "\"" + fname + "\"";
    }

    Error systemError(const std::string &what, const std::string &fname, int errorNumber)
    {
        return Error { what + " " + quoted(fname) + ": " + std::strerror(errorNumber),
            what == "cannot open" ? ErrorKind::Open : ErrorKind::Read, fname };
    }

    // Reads up to buffer.size() bytes from `offset` and returns how many there were. Bytes past the
    // end of the file are left as they are (the callers' buffers start at 0), as the header rule
    // requires.
    Result<std::size_t> readAt(
        std::FILE *file, const std::string &fname, long offset, std::vector<std::uint8_t> &buffer)
    {
        errno = 0;
        if (std::fseek(file, offset, SEEK_SET) != 0)
            return systemError("cannot read", fname, errno ? errno : EIO);
        std::size_t done = 0;
        while (done < buffer.size()) {
            const std::size_t got = std::fread(buffer.data() + done, 1, buffer.size() - done, file);
            if (got == 0)
                break;
            done += got;
        }
        if (std::ferror(file))
            return systemError("cannot read", fname, errno ? errno : EIO);
        return done;
    }

    // Steps 1 to 6 of the header rule: htext, factf, the data position, hbuf and the size field.
    Result<MasterHeader> readHeaderPart(std::FILE *file, const std::string &fname)
    {
        MasterHeader header;

        std::vector<std::uint8_t> first(headerSearchLength, 0);
        const auto firstCount = readAt(file, fname, 0, first);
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
        if (auto read = readAt(file, fname, 0, header.hbuf); !read)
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
            return Error { "cannot read " + quoted(fname) + ": its data size field ("
                    + std::to_string(static_cast<std::uint64_t>(size))
                    + ") is 2^31 or more, which is not a sample count",
                ErrorKind::Format, fname };
        header.size = static_cast<std::int32_t>(size);
        header.dataOffset = static_cast<std::int64_t>(header.hbuf.size());
        return header;
    }

} // namespace

Result<MasterHeader> readMasterHeader(const std::string &fname)
{
    errno = 0;
    File file(fname);
    if (!file.get())
        return systemError("cannot open", fname, errno ? errno : ENOENT);
    return readHeaderPart(file.get(), fname);
}

Result<Master> readMaster(const std::string &fname)
{
    errno = 0;
    File file(fname);
    if (!file.get())
        return systemError("cannot open", fname, errno ? errno : ENOENT);
    auto header = readHeaderPart(file.get(), fname);
    if (!header)
        return header.error();

    Master master;
    master.htext = std::move(header.value().htext);
    master.factf = header.value().factf;
    master.hbuf = std::move(header.value().hbuf);
    const auto dbufLength = static_cast<std::size_t>(header.value().size) + 1;
    if (!allocateZeroed(master.dbuf, dbufLength)) {
        return Error { "cannot read " + quoted(fname) + ": not enough memory for "
                + std::to_string(dbufLength) + " bytes of samples",
            ErrorKind::Memory, fname };
    }
    if (auto read =
            readAt(file.get(), fname, static_cast<long>(header.value().dataOffset), master.dbuf);
        !read)
        return read.error();
    return master;
}

} // namespace engine

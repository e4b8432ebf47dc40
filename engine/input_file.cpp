// SPDX-License-Identifier: GPL-3.0-or-later
#include "input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace engine {

namespace {

    Error notRegular(const std::string &path, mode_t mode)
    {
        return Error { "cannot open " + quoted(path) + ": not a regular file ("
                + describeFileType(mode) + ")",
            ErrorKind::Open, path };
    }

} // namespace

std::string describeFileType(unsigned int mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a folder";
    case S_IFIFO:
        return "a named pipe";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "not a file of a known type";
    }
}

Result<InputFile> InputFile::open(const std::string &path)
{
    // Asked first by name: opening a named pipe for reading would wait for a writer, and opening
    // a socket fails with a reason that does not say what the file is.
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        return systemError(ErrorKind::Open, "open", path, errno);
    if (!S_ISREG(status.st_mode))
        return notRegular(path, status.st_mode);

    // O_NONBLOCK keeps the open from waiting should a named pipe have replaced the file since;
    // fstat then tells what was really opened. Reads from a regular file ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return systemError(ErrorKind::Open, "open", path, errno);
    InputFile file(fd, path, 0);
    if (::fstat(fd, &status) != 0)
        return systemError(ErrorKind::Open, "open", path, errno);
    if (!S_ISREG(status.st_mode))
        return notRegular(path, status.st_mode);
    file.m_length = static_cast<std::int64_t>(status.st_size);
    return file;
}

InputFile::InputFile(int fd, std::string path, std::int64_t length)
    : m_fd(fd)
    , m_path(std::move(path))
    , m_length(length)
{
}

InputFile::InputFile(InputFile &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_path(std::move(other.m_path))
    , m_length(other.m_length)
{
}

InputFile &InputFile::operator=(InputFile &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        m_length = other.m_length;
    }
    return *this;
}

InputFile::~InputFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<std::size_t> InputFile::readAt(
    std::int64_t offset, std::uint8_t *data, std::size_t count) const
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(m_fd, data + done, count - done,
            static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return systemError(ErrorKind::Read, "read", m_path, errno);
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

} // namespace engine

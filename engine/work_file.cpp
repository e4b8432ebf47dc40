#include "work_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Files are handled through POSIX descriptors rather than streams: only they can flush a file to
// disk (fsync) and tell why a call failed (errno).

namespace engine {

namespace {

    std::string quoted(const std::string &path)
    {
        return "\"" + path + "\"";
    }

    Error failure(const char *what, const std::string &path, int errorNumber)
    {
        return Error { std::string(what) + " " + quoted(path) + ": " + std::strerror(errorNumber) };
    }

    std::string folderOf(const std::string &path)
    {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos)
            return ".";
        if (slash == 0)
            return "/";
        return path.substr(0, slash);
    }

    std::string baseNameOf(const std::string &path)
    {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    // Closes the descriptor when it goes out of scope, unless release() handed it back.
    class FileDescriptor
    {
    public:
        explicit FileDescriptor(int fd)
            : m_fd(fd)
        {
        }
        ~FileDescriptor()
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }
        FileDescriptor(const FileDescriptor &) = delete;
        FileDescriptor &operator=(const FileDescriptor &) = delete;

        int get() const { return m_fd; }
        bool isOpen() const { return m_fd >= 0; }
        // Closes now and gives the close's errno, 0 on success: a write error can surface only
        // here.
        int close()
        {
            const int result = ::close(m_fd);
            m_fd = -1;
            return result == 0 ? 0 : errno;
        }

    private:
        int m_fd = -1;
    };

    // A new, empty file beside `target` whose name no other file has. Mode 0666 less the umask, as
    // any file a program creates.
    struct TemporaryFile
    {
        std::string path;
        int fd = -1;
        int errorNumber = 0;
    };

    TemporaryFile createTemporaryBeside(const std::string &target)
    {
        const std::string stem = folderOf(target) + "/." + baseNameOf(target) + ".tmp"
            + std::to_string(::getpid()) + ".";
        for (int attempt = 0;; ++attempt) {
            const std::string path = stem + std::to_string(attempt);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0)
                return { path, fd, 0 };
            if (errno != EEXIST || attempt >= 100)
                return { path, -1, errno };
        }
    }

    // Writes all `count` bytes; gives errno on failure, 0 on success.
    int writeAll(int fd, const std::uint8_t *data, std::size_t count)
    {
        while (count > 0) {
            const ssize_t written = ::write(fd, data, count);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            data += written;
            count -= static_cast<std::size_t>(written);
        }
        return 0;
    }

    // Fills the temporary file through `fill` (which gives an errno or 0), flushes it to disk when
    // `flush` is set, and renames it to `target`. On any failure the temporary file is removed and
    // the error names `target`.
    template <typename Fill>
    Result<void> replaceThroughTemporary(const std::string &target, bool flush, Fill fill)
    {
        TemporaryFile temporary = createTemporaryBeside(target);
        if (temporary.fd < 0)
            return failure("cannot write", target, temporary.errorNumber);
        FileDescriptor file(temporary.fd);

        int errorNumber = fill(file.get());
        if (errorNumber == 0 && flush && ::fsync(file.get()) != 0)
            errorNumber = errno;
        const int closeError = file.close();
        if (errorNumber == 0)
            errorNumber = closeError;
        if (errorNumber == 0 && ::rename(temporary.path.c_str(), target.c_str()) != 0)
            errorNumber = errno;
        if (errorNumber != 0) {
            ::unlink(temporary.path.c_str());
            return failure("cannot write", target, errorNumber);
        }
        return {};
    }

} // namespace

std::string suggestedName(int v, const std::string &text)
{
    return std::to_string(v) + "_" + text;
}

Result<void> writeWorkFile(const std::string &path, const std::vector<std::uint8_t> &hbuf,
    const std::vector<std::uint8_t> &obuf)
{
    // Nothing to delete when the path names no file, or runs through something that is no folder.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return failure("cannot delete", path, errno);

    // The work file is scratch space: the rename alone keeps a failed write from leaving a partial
    // file there, and flushing hundreds of megabytes to disk would delay the playback for nothing.
    return replaceThroughTemporary(path, false, [&](int fd) {
        const int errorNumber = writeAll(fd, hbuf.data(), hbuf.size());
        return errorNumber != 0 ? errorNumber : writeAll(fd, obuf.data(), obuf.size());
    });
}

Result<void> saveWorkFile(const std::string &workFile, const std::string &destination)
{
    FileDescriptor source(::open(workFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.isOpen())
        return failure("cannot read", workFile, errno);

    struct stat sourceStatus
    {
    };
    struct stat destinationStatus
    {
    };
    if (::fstat(source.get(), &sourceStatus) != 0)
        return failure("cannot read", workFile, errno);
    if (::stat(destination.c_str(), &destinationStatus) == 0
        && destinationStatus.st_dev == sourceStatus.st_dev
        && destinationStatus.st_ino == sourceStatus.st_ino)
        return {};

    int readError = 0;
    auto copied = replaceThroughTemporary(destination, true, [&](int fd) {
        std::vector<std::uint8_t> block(1 << 20);
        for (;;) {
            const ssize_t got = ::read(source.get(), block.data(), block.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                readError = errno;
                return readError;
            }
            if (got == 0)
                return 0;
            const int errorNumber = writeAll(fd, block.data(), static_cast<std::size_t>(got));
            if (errorNumber != 0)
                return errorNumber;
        }
    });
    if (readError != 0)
        return failure("cannot read", workFile, readError);
    if (!copied)
        return copied;

    if (::unlink(workFile.c_str()) != 0)
        return failure("cannot delete", workFile, errno);
    return {};
}

std::string savedFolder(const std::string &destination)
{
    const std::string name = baseNameOf(destination);
    if (name.size() == destination.size())
        return {};
    const std::string folder = destination.substr(0, destination.size() - name.size() - 1);
    // A file at the root leaves nothing in front of its separator; the root itself holds it.
    return folder.empty() ? "/" : folder;
}

} // namespace engine

// SPDX-License-Identifier: GPL-3.0-or-later
#include "atomic_file.h"

#include "input_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <random>
#include <shared_mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

// Files are handled through POSIX descriptors rather than streams: only they can flush a file to
// disk (fsync), name files relative to an open folder (openat, linkat, renameat) and tell why a
// call failed (errno).

namespace engine {

namespace {

    // How many symbolic links are followed before a destination counts as a loop, as the kernel.
    constexpr int maximumLinkHops = 40;

    // The hidden names, all of one length: the prefix and this many random characters.
    constexpr const char *temporaryPrefix = ".tonvare-";
    constexpr int temporaryRandomLength = 6;
    constexpr int temporaryNameAttempts = 100;

    // ---- Named temporaries that a signal handler deletes ----

    // A named temporary file in a folder, for removePendingTemporaries(). `state` is 0 (free),
    // 1 (being filled in or emptied) or 2 (pending); only lock-free atomics are safe in a handler.
    struct PendingSlot
    {
        std::atomic<int> state = 0;
        int folder = -1;
        char name[32] = {};
    };
    constexpr int pendingSlotCount = 16;
    PendingSlot pendingSlots[pendingSlotCount];
    static_assert(std::atomic<int>::is_always_lock_free);

    // Records `name` in `folder` as pending; gives the slot, or -1 when all are taken (the file is
    // then only not deleted on a signal).
    int registerPending(int folder, const std::string &name)
    {
        for (int i = 0; i < pendingSlotCount; ++i) {
            int expected = 0;
            if (pendingSlots[i].state.compare_exchange_strong(expected, 1)) {
                pendingSlots[i].folder = folder;
                std::strncpy(pendingSlots[i].name, name.c_str(), sizeof pendingSlots[i].name - 1);
                pendingSlots[i].state.store(2);
                return i;
            }
        }
        return -1;
    }

    void unregisterPending(int &slot)
    {
        if (slot >= 0)
            pendingSlots[slot].state.store(0);
        slot = -1;
    }

    // ---- Paths ----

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

    // True when a symbolic link of `linkOwner` in a folder of `folder` status may be followed. In
    // a folder that anyone may write to and that has the sticky bit (/tmp, a shared drop folder),
    // any user can plant a link under a name another user's program is about to write, so there
    // only the links of this user or of the folder's owner are trusted. This is the kernel's
    // fs.protected_symlinks rule; the kernel applies it only to the links it follows itself, and
    // this writer follows links by hand, so it applies the rule itself, whatever the setting.
    bool mayFollow(uid_t linkOwner, const struct stat &folder)
    {
        constexpr mode_t shared = S_ISVTX | S_IWOTH;
        return (folder.st_mode & shared) != shared || linkOwner == ::geteuid()
            || linkOwner == folder.st_uid;
    }

    // A user's login name for a message, or "user 1234" when the user has none.
    std::string userName(uid_t user)
    {
        struct passwd entry = {};
        struct passwd *found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return found->pw_name;
        return "user " + std::to_string(user);
    }

    // The end of following a destination's links: `errorNumber` is 0 or the errno of the failed
    // look; when a link is not trusted (see mayFollow) it is EACCES, `untrustedLink` names the
    // link as it was reached and `owner` is its owner.
    struct FollowedLinks
    {
        int errorNumber = 0;
        std::string untrustedLink = {};
        uid_t owner = 0;
    };

    // The path that `path` names once its symbolic links are followed: a link's target in place of
    // the link, relative targets taken from the link's folder. A path that names nothing (or that
    // cannot be looked at) is given back as it is. Fails with ELOOP for a loop, and for a link
    // that mayFollow() does not trust.
    FollowedLinks followLinks(std::string &path)
    {
        for (int hop = 0; hop < maximumLinkHops; ++hop) {
            struct stat status = {};
            if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
                return {};
            struct stat folderStatus = {};
            if (::stat(folderOf(path).c_str(), &folderStatus) != 0)
                return { errno };
            if (!mayFollow(status.st_uid, folderStatus))
                return { EACCES, path, status.st_uid };
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
            if (length < 0)
                return { errno };
            if (static_cast<std::size_t>(length) >= target.size())
                return { ENAMETOOLONG };
            target.resize(static_cast<std::size_t>(length));
            path = target.starts_with('/') ? target : folderOf(path) + "/" + target;
        }
        return { ELOOP };
    }

    std::string randomTemporaryName()
    {
        static constexpr char characters[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        thread_local std::mt19937_64 generator(
            std::random_device {}() ^ (std::uint64_t(::getpid()) << 32));
        std::uniform_int_distribution<int> pick(0, sizeof characters - 2);
        std::string name = temporaryPrefix;
        for (int i = 0; i < temporaryRandomLength; ++i)
            name += characters[pick(generator)];
        return name;
    }

    // Unnamed files are linked in through /proc/self/fd, which needs /proc.
    bool unnamedFilesUsable()
    {
        static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
        return usable;
    }

    bool refusedByPermissions(int errorNumber)
    {
        return errorNumber == EACCES || errorNumber == EPERM;
    }

    // The file system or kernel has no unnamed files: fall back to a named one.
    bool unnamedUnsupported(int errorNumber)
    {
        return errorNumber == EOPNOTSUPP || errorNumber == EISDIR || errorNumber == EINVAL
            || errorNumber == ENOENT;
    }

    // Where the old contents of a file written over in place are kept: $TMPDIR, else /tmp.
    std::string temporaryFolder()
    {
        const char *configured = std::getenv("TMPDIR");
        return configured && *configured ? configured : "/tmp";
    }

    // What copyBytes() gives when the source ends before `length` bytes.
    constexpr int endedEarly = -1;

    // Copies the first `length` bytes of `from` to the start of `to`, through a block of at most
    // 1 MiB. Gives 0, the errno of a failed read or write, or endedEarly.
    int copyBytes(int from, int to, std::int64_t length)
    {
        std::vector<std::uint8_t> block(
            static_cast<std::size_t>(std::min<std::int64_t>(length, std::int64_t(1) << 20)));
        for (std::int64_t done = 0; done < length;) {
            const auto wanted =
                static_cast<std::size_t>(std::min<std::int64_t>(std::ssize(block), length - done));
            const ssize_t got = ::pread(from, block.data(), wanted, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return errno;
            if (got == 0)
                return endedEarly;
            if (const int errorNumber =
                    writeAll(to, block.data(), static_cast<std::size_t>(got), done);
                errorNumber != 0)
                return errorNumber;
            done += got;
        }
        return 0;
    }

} // namespace

// ---- The old contents of a file written over in place ----

struct AtomicFile::KeptCopy
{
    // Copies the contents of the file `name` in `folder`, open for writing as `writer` and not yet
    // touched, to an unnamed file in the temporary folder. Gives an empty string, or why no copy
    // could be kept, in words that follow "its folder takes no new files, and ".
    std::string keep(int folder, const std::string &name, int writer);
    // Writes the old contents back over the file and cuts it to their length, once; later calls
    // give the first one's result. Gives 0 or an errno.
    int putBack();

    FileDescriptor copy;
    // The file written over, opened a second time, so that it can be put back after commit()
    // closed the first.
    FileDescriptor target;
    std::int64_t length = 0;
    // Each write holds it shared; putBack() holds it alone, so that no block lands after it.
    std::shared_mutex lock;
    bool isPutBack = false;
    int putBackError = 0;
};

std::string AtomicFile::KeptCopy::keep(int folder, const std::string &name, int writer)
{
    FileDescriptor reader(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!reader.isOpen())
        return std::string("it cannot be read to keep a copy (") + std::strerror(errno) + ")";
    struct stat read = {};
    struct stat written = {};
    if (::fstat(reader.get(), &read) != 0 || ::fstat(writer, &written) != 0
        || read.st_dev != written.st_dev || read.st_ino != written.st_ino)
        return "it changed while it was opened";
    length = read.st_size;

    const std::string where = temporaryFolder();
    const std::string cannotKeep = "no copy of it can be kept in " + quoted(where) + " (";
    copy = FileDescriptor(::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!copy.isOpen() && unnamedUnsupported(errno)) {
        // A named file, removed as soon as it is open, serves as well.
        FileDescriptor places(::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (int attempt = 0; places.isOpen() && attempt < temporaryNameAttempts; ++attempt) {
            const std::string copyName = randomTemporaryName();
            copy = FileDescriptor(::openat(
                places.get(), copyName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (copy.isOpen()) {
                ::unlinkat(places.get(), copyName.c_str(), 0);
                break;
            }
            if (errno != EEXIST)
                break;
        }
    }
    if (!copy.isOpen())
        return cannotKeep + std::strerror(errno) + ")";
    struct statvfs space = {};
    if (::fstatvfs(copy.get(), &space) == 0
        && static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize
            < static_cast<std::uint64_t>(length))
        return quoted(where) + " has no room for a copy of its " + std::to_string(length)
            + " bytes";
    if (const int errorNumber = copyBytes(reader.get(), copy.get(), length); errorNumber != 0)
        return errorNumber == endedEarly ? "it changed while it was copied"
                                         : cannotKeep + std::strerror(errorNumber) + ")";
    target = FileDescriptor(::fcntl(writer, F_DUPFD_CLOEXEC, 0));
    if (!target.isOpen())
        return cannotKeep + std::strerror(errno) + ")";
    return {};
}

int AtomicFile::KeptCopy::putBack()
{
    std::unique_lock hold(lock);
    if (isPutBack)
        return putBackError;
    isPutBack = true;
    // Written over the new bytes before the cut, so the old contents reuse the blocks that the
    // file already holds rather than need free ones.
    putBackError = copyBytes(copy.get(), target.get(), length);
    if (putBackError == endedEarly)
        putBackError = EIO;
    if (putBackError == 0 && ::ftruncate(target.get(), static_cast<off_t>(length)) != 0)
        putBackError = errno;
    if (putBackError == 0 && ::fsync(target.get()) != 0)
        putBackError = errno;
    return putBackError;
}

int writeAll(int fd, const std::uint8_t *data, std::size_t count, std::int64_t offset)
{
    while (count > 0) {
        const ssize_t written = offset < 0 ? ::write(fd, data, count)
                                           : ::pwrite(fd, data, count, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        count -= static_cast<std::size_t>(written);
        if (offset >= 0)
            offset += written;
    }
    return 0;
}

bool isSameFile(int fd, const std::string &path)
{
    struct stat open = {};
    struct stat named = {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0
        && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// ---- FileDescriptor ----

FileDescriptor::FileDescriptor(FileDescriptor &&other) noexcept
    : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int FileDescriptor::close()
{
    if (m_fd < 0)
        return 0;
    const int result = ::close(m_fd);
    m_fd = -1;
    return result == 0 ? 0 : errno;
}

// ---- AtomicFile ----

Result<AtomicFile> AtomicFile::open(const std::string &destination, const OpenOptions &options)
{
    AtomicFile file;
    file.m_destination = destination;
    file.m_source = options.source;

    std::string target = destination;
    if (const FollowedLinks links = followLinks(target); !links.untrustedLink.empty()) {
        const std::string which = links.untrustedLink == destination
            ? "it is a symbolic link"
            : "it leads through " + quoted(links.untrustedLink) + ", a symbolic link";
        return Error { "cannot write " + quoted(destination) + file.fromSource() + ": " + which
                + " that another user (" + userName(links.owner)
                + ") made in a folder anyone may write to; such a link is not followed",
            ErrorKind::Write, destination };
    } else if (links.errorNumber != 0) {
        return file.failure(links.errorNumber);
    }
    file.m_targetName = baseNameOf(target);
    if (file.m_targetName.empty() || file.m_targetName == "." || file.m_targetName == "..")
        return file.failure(EISDIR);

    const std::string folder = folderOf(target);
    file.m_folder = FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!file.m_folder.isOpen() && errno == EACCES) {
        // A folder that may be searched but not listed still takes new files.
        file.m_folder = FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!file.m_folder.isOpen())
        return file.failure(errno);

    struct stat existing = {};
    if (::fstatat(file.m_folder.get(), file.m_targetName.c_str(), &existing, AT_SYMLINK_NOFOLLOW)
        == 0) {
        if (S_ISDIR(existing.st_mode))
            return file.failure(EISDIR);
        if (!S_ISREG(existing.st_mode))
            return Error { "cannot write " + quoted(destination) + file.fromSource()
                    + ": not a regular file (" + describeFileType(existing.st_mode) + ")",
                ErrorKind::Write, destination };
        file.m_targetExists = true;
    } else if (errno != ENOENT) {
        return file.failure(errno);
    }

    // 0666 is narrowed by the umask, as for any new file; a replaced file's mode is set below.
    constexpr mode_t newMode = 0666;
    int createError = 0;
    if (options.unnamed && unnamedFilesUsable()) {
        file.m_file = FileDescriptor(
            ::openat(file.m_folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, newMode));
        if (!file.m_file.isOpen()) {
            createError = errno;
            if (!unnamedUnsupported(createError) && !refusedByPermissions(createError))
                return file.failure(createError);
        }
    }
    if (!file.m_file.isOpen() && !refusedByPermissions(createError)) {
        for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
            const std::string name = randomTemporaryName();
            // Recorded before it exists, so that no signal can come between its creation and its
            // record; deleting a name that is not there yet does no harm.
            file.m_signalSlot = registerPending(file.m_folder.get(), name);
            file.m_file = FileDescriptor(::openat(file.m_folder.get(), name.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newMode));
            if (file.m_file.isOpen()) {
                file.m_temporaryName = name;
                break;
            }
            createError = errno;
            unregisterPending(file.m_signalSlot);
            if (createError != EEXIST)
                break;
        }
    }

    if (!file.m_file.isOpen()) {
        if (!refusedByPermissions(createError) || !file.m_targetExists)
            return file.failure(createError);
        // The folder takes no new file, but the file itself may still be writable. It is emptied
        // only once a copy of its contents is kept, to be put back on any failure.
        file.m_file = FileDescriptor(::openat(
            file.m_folder.get(), file.m_targetName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.m_file.isOpen())
            return file.failure(errno);
        auto kept = std::make_unique<KeptCopy>();
        if (const std::string reason =
                kept->keep(file.m_folder.get(), file.m_targetName, file.m_file.get());
            !reason.empty()) {
            file.m_file.close();
            return Error { "cannot write " + quoted(destination) + file.fromSource()
                    + ": its folder takes no new files, and " + reason
                    + ", so it was left as it was",
                ErrorKind::Write, destination };
        }
        file.m_kept = std::move(kept);
        file.m_method = WriteMethod::InPlace;
        if (::ftruncate(file.m_file.get(), 0) != 0)
            return file.failureInPlace(errno);
        return file;
    }

    if (file.m_targetExists) {
        // Owner first: changing it clears the set-user-ID and set-group-ID bits that the mode
        // then restores.
        if (::geteuid() == 0 && ::fchown(file.m_file.get(), existing.st_uid, existing.st_gid) != 0)
            return file.failure(errno);
        if (::fchmod(file.m_file.get(), existing.st_mode & 07777) != 0)
            return file.failure(errno);
    }
    return file;
}

AtomicFile::AtomicFile(AtomicFile &&other) noexcept
    : m_destination(std::move(other.m_destination))
    , m_source(std::move(other.m_source))
    , m_folder(std::move(other.m_folder))
    , m_targetName(std::move(other.m_targetName))
    , m_file(std::move(other.m_file))
    , m_temporaryName(std::move(other.m_temporaryName))
    , m_signalSlot(other.m_signalSlot)
    , m_method(other.m_method)
    , m_targetExists(other.m_targetExists)
    , m_kept(std::move(other.m_kept))
    , m_flushError(other.m_flushError.load())
{
    other.m_temporaryName.clear();
    other.m_signalSlot = -1;
}

AtomicFile &AtomicFile::operator=(AtomicFile &&other) noexcept
{
    if (this != &other) {
        abandon();
        m_destination = std::move(other.m_destination);
        m_source = std::move(other.m_source);
        m_folder = std::move(other.m_folder);
        m_targetName = std::move(other.m_targetName);
        m_file = std::move(other.m_file);
        m_temporaryName = std::move(other.m_temporaryName);
        m_signalSlot = other.m_signalSlot;
        m_method = other.m_method;
        m_targetExists = other.m_targetExists;
        m_kept = std::move(other.m_kept);
        m_flushError = other.m_flushError.load();
        other.m_temporaryName.clear();
        other.m_signalSlot = -1;
    }
    return *this;
}

AtomicFile::~AtomicFile()
{
    abandon();
}

std::string AtomicFile::fromSource() const
{
    return m_source.empty() ? std::string() : " from " + quoted(m_source);
}

Error AtomicFile::failure(int errorNumber) const
{
    return Error { "cannot write " + quoted(m_destination) + fromSource() + ": "
            + std::strerror(errorNumber),
        ErrorKind::Write, m_destination };
}

Error AtomicFile::failureInPlace(int errorNumber)
{
    Error error = failure(errorNumber);
    if (m_kept) {
        const int putBackError = m_kept->putBack();
        error.message += putBackError == 0
            ? "; it was put back as it was"
            : std::string("; its old contents could not be put back (")
                + std::strerror(putBackError) + ")";
    }
    return error;
}

Result<void> AtomicFile::write(const std::uint8_t *data, std::size_t count)
{
    return writeAt(data, count, -1);
}

Result<void> AtomicFile::writeAt(const std::uint8_t *data, std::size_t count, std::int64_t offset)
{
    int errorNumber = 0;
    if (m_kept) {
        std::shared_lock hold(m_kept->lock);
        errorNumber = m_kept->isPutBack ? ECANCELED : writeAll(m_file.get(), data, count, offset);
    } else {
        errorNumber = writeAll(m_file.get(), data, count, offset);
    }
    if (errorNumber != 0)
        return failureInPlace(errorNumber);
    return {};
}

void AtomicFile::flushWritten() noexcept
{
    if (m_file.isOpen() && ::fdatasync(m_file.get()) != 0) {
        int none = 0;
        m_flushError.compare_exchange_strong(none, errno);
    }
}

Result<WriteMethod> AtomicFile::commit(bool flush)
{
    if (!m_file.isOpen())
        return failure(EBADF);
    const int folder = m_folder.get();
    const char *target = m_targetName.c_str();
    int errorNumber = 0;
    if (flush && ::fsync(m_file.get()) != 0)
        errorNumber = errno;
    if (errorNumber == 0)
        errorNumber = m_flushError.load();

    if (errorNumber == 0 && m_method == WriteMethod::InPlace) {
        errorNumber = m_file.close();
    } else if (errorNumber == 0 && !m_temporaryName.empty()) {
        errorNumber = m_file.close();
        if (errorNumber == 0 && ::renameat(folder, m_temporaryName.c_str(), folder, target) != 0)
            errorNumber = errno;
        if (errorNumber == 0) {
            unregisterPending(m_signalSlot);
            m_temporaryName.clear();
        }
    } else if (errorNumber == 0) {
        // An unnamed file gets its name by a hard link to its /proc entry. A link cannot replace
        // a file, so over an existing one it is linked under a hidden name first, then renamed.
        const std::string self = "/proc/self/fd/" + std::to_string(m_file.get());
        bool linked = !m_targetExists
            && ::linkat(AT_FDCWD, self.c_str(), folder, target, AT_SYMLINK_FOLLOW) == 0;
        if (!linked && !m_targetExists && errno != EEXIST)
            errorNumber = errno;
        for (int attempt = 0; !linked && errorNumber == 0 && attempt < temporaryNameAttempts;
             ++attempt) {
            const std::string name = randomTemporaryName();
            m_signalSlot = registerPending(folder, name);
            if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                unregisterPending(m_signalSlot);
                if (errno != EEXIST)
                    errorNumber = errno;
                continue;
            }
            if (::renameat(folder, name.c_str(), folder, target) != 0) {
                errorNumber = errno;
                ::unlinkat(folder, name.c_str(), 0);
            }
            unregisterPending(m_signalSlot);
            linked = errorNumber == 0;
        }
        if (!linked && errorNumber == 0)
            errorNumber = EEXIST;
        if (errorNumber == 0)
            errorNumber = m_file.close();
    }

    if (errorNumber != 0) {
        Error error = failureInPlace(errorNumber);
        abandon();
        return error;
    }
    // The new name reaches the disk with the folder. A folder opened only as a path cannot be
    // flushed; the name then reaches the disk with the next write-back.
    if (flush)
        ::fsync(folder);
    const WriteMethod method = m_method;
    m_folder.close();
    m_kept.reset();
    return method;
}

void AtomicFile::abandon()
{
    if (m_kept) {
        // A failure that the caller met elsewhere (a conversion error) lands here; one met in
        // write() or commit() has put the old contents back already.
        m_kept->putBack();
        m_kept.reset();
    }
    m_file.close();
    if (!m_temporaryName.empty() && m_folder.isOpen())
        ::unlinkat(m_folder.get(), m_temporaryName.c_str(), 0);
    m_temporaryName.clear();
    unregisterPending(m_signalSlot);
}

void removePendingTemporaries() noexcept
{
    for (PendingSlot &slot : pendingSlots) {
        if (slot.state.load() == 2)
            ::unlinkat(slot.folder, slot.name, 0);
    }
}

} // namespace engine

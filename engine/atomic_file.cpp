#include "atomic_file.h"

#include "input_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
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

} // namespace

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
        // The folder takes no new file, but the file itself may still be writable.
        file.m_file = FileDescriptor(
            ::openat(file.m_folder.get(), file.m_targetName.c_str(), O_WRONLY | O_CLOEXEC));
        if (!file.m_file.isOpen())
            return file.failure(errno);
        if (::ftruncate(file.m_file.get(), 0) != 0)
            return file.failure(errno);
        file.m_method = WriteMethod::InPlace;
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

Result<void> AtomicFile::write(const std::uint8_t *data, std::size_t count)
{
    if (const int errorNumber = writeAll(m_file.get(), data, count); errorNumber != 0)
        return failure(errorNumber);
    return {};
}

Result<void> AtomicFile::writeAt(const std::uint8_t *data, std::size_t count, std::int64_t offset)
{
    if (const int errorNumber = writeAll(m_file.get(), data, count, offset); errorNumber != 0)
        return failure(errorNumber);
    return {};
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
        abandon();
        return failure(errorNumber);
    }
    // The new name reaches the disk with the folder. A folder opened only as a path cannot be
    // flushed; the name then reaches the disk with the next write-back.
    if (flush)
        ::fsync(folder);
    const WriteMethod method = m_method;
    m_folder.close();
    return method;
}

void AtomicFile::abandon()
{
    if (m_file.isOpen() && m_method == WriteMethod::InPlace) {
        // A partial file must not pass for a complete one.
        static_cast<void>(::ftruncate(m_file.get(), 0));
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

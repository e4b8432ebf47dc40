// SPDX-License-Identifier: GPL-3.0-or-later
#include "atomic_file.h"

#include "input_file.h"

#include <acl/libacl.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <random>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

    // `folder` (empty for the working folder, or "/") and `name` as one path.
    std::string joined(const std::string &folder, const std::string &name)
    {
        if (folder.empty())
            return name;
        return folder.ends_with('/') ? folder + name : folder + "/" + name;
    }

    // Pushes the components of `path` onto `pending` so that the first is on top; empty ones and
    // "." are dropped.
    void pushComponents(std::vector<std::string> &pending, const std::string &path)
    {
        std::vector<std::string> components;
        for (std::size_t start = 0; start <= path.size();) {
            std::size_t end = path.find('/', start);
            if (end == std::string::npos)
                end = path.size();
            if (end > start && path.compare(start, end - start, ".") != 0)
                components.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        pending.insert(pending.end(), components.rbegin(), components.rend());
    }

    // The path that `path` names once the symbolic links of all its components are followed by
    // hand: a link's target in place of the link, relative targets taken from the link's folder,
    // ".." taken from the folder reached so far. Each link is checked by mayFollow() against the
    // folder it lies in, so that a link in a shared folder cannot lead the destination elsewhere,
    // neither as its last component nor as a folder on the way. Components that name nothing are
    // kept as they are (the last one may be a file to create; a missing folder fails later, when it
    // is opened). A path whose last component is empty, "." or ".." is given back as it is. Fails
    // with ELOOP after more than maximumLinkHops links, and for a link that is not trusted.
    FollowedLinks followLinks(std::string &path)
    {
        const std::string last = baseNameOf(path);
        if (last.empty() || last == "." || last == "..")
            return {};
        std::vector<std::string> pending;
        pushComponents(pending, path);
        std::string resolved = path.starts_with('/') ? "/" : "";
        int hops = 0;
        while (!pending.empty()) {
            const std::string name = std::move(pending.back());
            pending.pop_back();
            if (name == "..") {
                // The folder reached so far holds no links, so its parent is found in its text.
                const std::string upper = baseNameOf(resolved);
                if (resolved.empty() || upper == "..")
                    resolved = joined(resolved, "..");
                else if (resolved != "/")
                    resolved = resolved.find('/') == std::string::npos ? "" : folderOf(resolved);
                continue;
            }
            const std::string candidate = joined(resolved, name);
            struct stat status = {};
            if (::lstat(candidate.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
                resolved = candidate;
                continue;
            }
            struct stat folderStatus = {};
            if (::stat(resolved.empty() ? "." : resolved.c_str(), &folderStatus) != 0)
                return { errno };
            if (!mayFollow(status.st_uid, folderStatus))
                return { EACCES, candidate, status.st_uid };
            if (++hops > maximumLinkHops)
                return { ELOOP };
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlink(candidate.c_str(), target.data(), target.size());
            if (length < 0)
                return { errno };
            if (static_cast<std::size_t>(length) >= target.size())
                return { ENAMETOOLONG };
            target.resize(static_cast<std::size_t>(length));
            if (target.starts_with('/'))
                resolved = "/";
            pushComponents(pending, target);
        }
        path = resolved.empty() ? "." : resolved;
        return {};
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

    // The temporary folder, where a result to be written in place is made first: $TMPDIR, else
    // /tmp.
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

    // An unnamed file in `folder`, open for reading and writing with mode 0600; where the file
    // system has no unnamed files, a named one removed as soon as it is open. -1 with errno set
    // when neither can be made.
    int openUnnamed(const std::string &folder)
    {
        const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (unnamed >= 0 || !unnamedUnsupported(errno))
            return unnamed;
        FileDescriptor places(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (int attempt = 0; places.isOpen() && attempt < temporaryNameAttempts; ++attempt) {
            const std::string name = randomTemporaryName();
            const int named =
                ::openat(places.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (named >= 0) {
                ::unlinkat(places.get(), name.c_str(), 0);
                return named;
            }
            if (errno != EEXIST)
                return -1;
        }
        return -1;
    }

    // ---- What a replaced file keeps ----

    // True for a failure to set an extended attribute that means the file system or this process
    // takes no such attribute (security.* and trusted.* need privileges), not that it failed.
    bool attributeNotTaken(int errorNumber)
    {
        return errorNumber == EOPNOTSUPP || errorNumber == EPERM || errorNumber == EACCES
            || errorNumber == E2BIG;
    }

    // Gives `to` the extended attributes and the POSIX ACL of the file at `from`, as cp
    // --preserve=all does. The ACL goes through libacl, every other attribute as it is; an
    // attribute that `to` does not take is left out (see attributeNotTaken). Gives 0, or the errno
    // that kept an attribute from being read or the ACL from being set.
    int copyAttributes(const std::string &from, int to)
    {
        std::vector<char> names;
        for (;;) {
            const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
            if (size < 0)
                return errno == EOPNOTSUPP ? 0 : errno;
            names.resize(static_cast<std::size_t>(size));
            const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
            if (got >= 0) {
                names.resize(static_cast<std::size_t>(got));
                break;
            }
            // The list grew in between: ask again.
            if (errno != ERANGE)
                return errno;
        }
        std::vector<char> value;
        for (std::size_t at = 0; at < names.size();) {
            const std::string name(names.data() + at);
            at += name.size() + 1;
            if (name.starts_with("system.posix_acl_"))
                continue;
            const ssize_t size = ::getxattr(from.c_str(), name.c_str(), nullptr, 0);
            if (size < 0 && errno == ENODATA)
                continue;
            if (size < 0)
                return errno;
            value.resize(static_cast<std::size_t>(size));
            const ssize_t got = ::getxattr(from.c_str(), name.c_str(), value.data(), value.size());
            if (got < 0)
                return errno == ENODATA ? 0 : errno;
            if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0
                && !attributeNotTaken(errno))
                return errno;
        }

        // A file without an extended ACL has only what its permission bits say.
        const int extended = ::acl_extended_file(from.c_str());
        if (extended < 0)
            return errno == EOPNOTSUPP ? 0 : errno;
        if (extended == 0)
            return 0;
        const acl_t acl = ::acl_get_file(from.c_str(), ACL_TYPE_ACCESS);
        if (acl == nullptr)
            return errno;
        const int errorNumber = ::acl_set_fd(to, acl) == 0 ? 0 : errno;
        ::acl_free(acl);
        return errorNumber;
    }

    // ---- Recovery files ----

    constexpr const char *keptSuffix = ".kept";
    constexpr const char *destinationSuffix = ".destination";
    // The part of a destination's name that a recovery file's name begins with, so that the name
    // stays under NAME_MAX with the random part and the suffixes.
    constexpr std::size_t keptNameBytes = 180;

    std::string homeFolder()
    {
        if (const char *home = std::getenv("HOME"); home && *home)
            return home;
        struct passwd entry = {};
        struct passwd *found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
            && found->pw_dir)
            return found->pw_dir;
        return {};
    }

    // Makes the folder `path` and the parents it lacks, each new one with mode 0700. Gives 0 or
    // the errno of the first that could not be made.
    int makeFolders(const std::string &path)
    {
        for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
            const std::string part = path.substr(0, slash);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return errno;
            if (slash == std::string::npos)
                return 0;
        }
    }

    // `text` for a POSIX shell, in single quotes.
    std::string shellQuoted(const std::string &text)
    {
        std::string quotedText = "'";
        for (const char c : text) {
            if (c == '\'')
                quotedText += "'\\''";
            else
                quotedText += c;
        }
        return quotedText + "'";
    }

    std::string restoreCommand(const std::string &keptPath, const std::string &destination)
    {
        return "cp -- " + shellQuoted(keptPath) + " " + shellQuoted(destination);
    }

    std::string deleteCommand(const std::string &keptPath)
    {
        return "rm -- " + shellQuoted(keptPath) + " " + shellQuoted(keptPath + destinationSuffix);
    }

    // The old contents of a file written over in place, kept in recoveryFolder() under a name
    // that outlives the process, and locked (flock) for as long as this process may still need
    // them, so that findRecoveries() in another process leaves them alone.
    class RecoveryFile
    {
    public:
        // Copies the first `length` bytes of `target` to a new recovery file for `destination`
        // (an absolute path) and then, flushed, names it and writes its ".destination" file.
        // Gives an empty string, or why no copy could be kept, in words that follow "its folder
        // takes no new files, and ".
        std::string keep(const std::string &destination, int target, std::int64_t length)
        {
            m_folderPath = recoveryFolder();
            if (m_folderPath.empty())
                return "there is no home folder to keep a recovery copy of it in";
            const std::string cannotKeep =
                "no recovery copy of it can be kept in " + quoted(m_folderPath) + " (";
            if (const int errorNumber = makeFolders(m_folderPath); errorNumber != 0)
                return cannotKeep + std::strerror(errorNumber) + ")";
            m_folder = FileDescriptor(
                ::open(m_folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat folderStatus = {};
            if (!m_folder.isOpen() || ::fstat(m_folder.get(), &folderStatus) != 0)
                return cannotKeep + std::strerror(errno) + ")";
            if (folderStatus.st_uid != ::geteuid())
                return quoted(m_folderPath) + " belongs to another user";

            const std::string base = baseNameOf(destination).substr(0, keptNameBytes);
            bool named = false;
            m_kept =
                FileDescriptor(::openat(m_folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            for (int attempt = 0; !m_kept.isOpen() && attempt < temporaryNameAttempts; ++attempt) {
                // No unnamed files here: a named one, locked at once.
                m_name = base + "." + randomTemporaryName().substr(std::strlen(temporaryPrefix))
                    + keptSuffix;
                m_kept = FileDescriptor(::openat(m_folder.get(), m_name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                named = m_kept.isOpen();
                if (!named && errno != EEXIST)
                    return cannotKeep + std::strerror(errno) + ")";
            }
            if (!m_kept.isOpen())
                return cannotKeep + std::strerror(EEXIST) + ")";
            m_isNamed = named;
            int errorNumber = ::flock(m_kept.get(), LOCK_EX) == 0 ? 0 : errno;
            // The umask may have narrowed the mode; it is never wider than 0600.
            if (errorNumber == 0 && ::fchmod(m_kept.get(), 0600) != 0)
                errorNumber = errno;
            if (errorNumber == 0)
                errorNumber = copyBytes(target, m_kept.get(), length);
            if (errorNumber == 0 && ::fsync(m_kept.get()) != 0)
                errorNumber = errno;
            const std::string self = "/proc/self/fd/" + std::to_string(m_kept.get());
            for (int attempt = 0; errorNumber == 0 && !m_isNamed; ++attempt) {
                m_name = base + "." + randomTemporaryName().substr(std::strlen(temporaryPrefix))
                    + keptSuffix;
                if (::linkat(
                        AT_FDCWD, self.c_str(), m_folder.get(), m_name.c_str(), AT_SYMLINK_FOLLOW)
                    == 0)
                    m_isNamed = true;
                else if (errno != EEXIST || attempt + 1 == temporaryNameAttempts)
                    errorNumber = errno;
            }
            if (errorNumber == 0)
                errorNumber = writeDestination(destination);
            if (errorNumber != 0) {
                remove();
                return errorNumber == endedEarly ? std::string("it changed while it was copied")
                                                 : cannotKeep + std::strerror(errorNumber) + ")";
            }
            return {};
        }

        std::string path() const { return m_folderPath + "/" + m_name; }

        // Deletes the recovery file and its ".destination" file (that one first, so that a kill
        // in between leaves a copy that findRecoveries() deletes as incomplete).
        void remove()
        {
            if (m_isNamed) {
                ::unlinkat(m_folder.get(), (m_name + destinationSuffix).c_str(), 0);
                ::unlinkat(m_folder.get(), m_name.c_str(), 0);
                m_isNamed = false;
            }
            m_kept.close();
        }

        int fd() const { return m_kept.get(); }

    private:
        int writeDestination(const std::string &destination)
        {
            const std::string name = m_name + destinationSuffix;
            FileDescriptor file(::openat(m_folder.get(), name.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file.isOpen())
                return errno;
            const std::string text = destination + "\n";
            int errorNumber = writeAll(
                file.get(), reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
            if (errorNumber == 0 && ::fsync(file.get()) != 0)
                errorNumber = errno;
            if (errorNumber == 0)
                errorNumber = file.close();
            if (errorNumber == 0 && ::fsync(m_folder.get()) != 0)
                errorNumber = errno;
            return errorNumber;
        }

        std::string m_folderPath;
        FileDescriptor m_folder;
        FileDescriptor m_kept;
        std::string m_name;
        bool m_isNamed = false;
    };

    // Writes the first `length` bytes of `kept` back over `target`, cuts it to their length and
    // flushes it. Gives 0 or an errno.
    int putBack(int kept, int target, std::int64_t length)
    {
        int errorNumber = copyBytes(kept, target, length);
        if (errorNumber == endedEarly)
            errorNumber = EIO;
        if (errorNumber == 0 && ::ftruncate(target, static_cast<off_t>(length)) != 0)
            errorNumber = errno;
        if (errorNumber == 0 && ::fsync(target) != 0)
            errorNumber = errno;
        return errorNumber;
    }

    // ---- Signals while a file is written over in place ----

    constexpr int deferredSignals[] = { SIGINT, SIGTERM, SIGHUP };
    constexpr const char *deferredSignalNames[] = { "SIGINT", "SIGTERM", "SIGHUP" };
    constexpr int deferredSignalCount = 3;
    std::atomic<int> deferredSignal = 0;
    std::mutex deferralLock;
    int deferralDepth = 0;
    struct sigaction previousActions[deferredSignalCount] = {};
    bool actionReplaced[deferredSignalCount] = {};
    static_assert(std::atomic<int>::is_always_lock_free);

    extern "C" void noteSignal(int signalNumber)
    {
        int none = 0;
        deferredSignal.compare_exchange_strong(none, signalNumber);
    }

    // While one lives, SIGINT, SIGTERM and SIGHUP (those the program does not ignore) are only
    // noted: a file half written over in place would otherwise be left so. end() restores the
    // program's own handling and, when a signal came meanwhile, says on stderr what became of the
    // file and raises the signal again.
    class SignalDeferral
    {
    public:
        explicit SignalDeferral(const std::string &destination)
            : m_destination(destination)
        {
            const std::lock_guard hold(deferralLock);
            if (deferralDepth++ > 0)
                return;
            deferredSignal.store(0);
            struct sigaction action = {};
            action.sa_handler = noteSignal;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            for (int i = 0; i < deferredSignalCount; ++i) {
                ::sigaction(deferredSignals[i], nullptr, &previousActions[i]);
                actionReplaced[i] = previousActions[i].sa_handler != SIG_IGN;
                if (actionReplaced[i])
                    ::sigaction(deferredSignals[i], &action, nullptr);
            }
        }
        SignalDeferral(const SignalDeferral &) = delete;
        SignalDeferral &operator=(const SignalDeferral &) = delete;
        ~SignalDeferral() { end("the write ended"); }

        // `outcome` completes "...was being written over in place; ".
        void end(const std::string &outcome)
        {
            if (m_ended)
                return;
            m_ended = true;
            int signalNumber = 0;
            {
                const std::lock_guard hold(deferralLock);
                if (--deferralDepth > 0)
                    return;
                for (int i = 0; i < deferredSignalCount; ++i) {
                    if (actionReplaced[i])
                        ::sigaction(deferredSignals[i], &previousActions[i], nullptr);
                }
                signalNumber = deferredSignal.exchange(0);
            }
            if (signalNumber == 0)
                return;
            const char *name = "a signal";
            for (int i = 0; i < deferredSignalCount; ++i) {
                if (deferredSignals[i] == signalNumber)
                    name = deferredSignalNames[i];
            }
            const std::string line = std::string(program_invocation_short_name) + ": " + name
                + " came while " + quoted(m_destination) + " was being written over in place; "
                + outcome + "\n";
            writeAll(
                STDERR_FILENO, reinterpret_cast<const std::uint8_t *>(line.data()), line.size());
            ::raise(signalNumber);
        }

    private:
        std::string m_destination;
        bool m_ended = false;
    };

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
    if (options.into >= 0) {
        file.m_file = FileDescriptor(::fcntl(options.into, F_DUPFD_CLOEXEC, 0));
        if (!file.m_file.isOpen())
            return file.failure(errno);
        file.m_intoCallersFile = true;
        return file;
    }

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
        // The folder takes no new file, but the file itself may still be written. It is opened
        // now, so that a file that may not be written is refused before any work, and read, to
        // keep its old contents at commit().
        const char *name = file.m_targetName.c_str();
        if (FileDescriptor writable(
                ::openat(file.m_folder.get(), name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            !writable.isOpen())
            return file.failure(errno);
        file.m_target =
            FileDescriptor(::openat(file.m_folder.get(), name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!file.m_target.isOpen())
            return file.untouched(
                std::string("it cannot be read to keep a copy (") + std::strerror(errno) + ")");
        struct stat opened = {};
        if (::fstat(file.m_target.get(), &opened) != 0 || opened.st_dev != existing.st_dev
            || opened.st_ino != existing.st_ino)
            return file.untouched("it changed while it was opened");
        if (recoveryFolder().empty())
            return file.untouched("there is no home folder to keep a recovery copy of it in");
        file.m_holdingFolder = temporaryFolder();
        file.m_file = FileDescriptor(openUnnamed(file.m_holdingFolder));
        if (!file.m_file.isOpen())
            return file.untouched("the result cannot be made in " + quoted(file.m_holdingFolder)
                + " first (" + std::strerror(errno) + ")");
        // The recovery file names the destination by an absolute path, which holds wherever the
        // next run starts.
        char *absolute = ::realpath(folder.c_str(), nullptr);
        file.m_targetPath = joined(absolute ? absolute : folder, file.m_targetName);
        std::free(absolute);
        file.m_method = WriteMethod::InPlace;
        return file;
    }

    if (file.m_targetExists) {
        // Owner first: changing it clears the set-user-ID and set-group-ID bits that the mode
        // then restores. Only root may give the file away; a user may give it a group of theirs,
        // and otherwise it keeps the user's (as cp --preserve does).
        if (::geteuid() == 0 && ::fchown(file.m_file.get(), existing.st_uid, existing.st_gid) != 0)
            return file.failure(errno);
        if (::geteuid() != 0 && ::fchown(file.m_file.get(), static_cast<uid_t>(-1), existing.st_gid)
            && errno != EPERM)
            return file.failure(errno);
        if (::fchmod(file.m_file.get(), existing.st_mode & 07777) != 0)
            return file.failure(errno);
        const std::string old =
            "/proc/self/fd/" + std::to_string(file.m_folder.get()) + "/" + file.m_targetName;
        if (const int errorNumber = copyAttributes(old, file.m_file.get()); errorNumber != 0) {
            Error error = file.failure(errorNumber);
            error.message += " (while keeping its ACL and extended attributes)";
            return error;
        }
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
    , m_intoCallersFile(other.m_intoCallersFile)
    , m_target(std::move(other.m_target))
    , m_targetPath(std::move(other.m_targetPath))
    , m_holdingFolder(std::move(other.m_holdingFolder))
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
        m_intoCallersFile = other.m_intoCallersFile;
        m_target = std::move(other.m_target);
        m_targetPath = std::move(other.m_targetPath);
        m_holdingFolder = std::move(other.m_holdingFolder);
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

Error AtomicFile::untouched(const std::string &reason) const
{
    return Error { "cannot write " + quoted(m_destination) + fromSource()
            + ": its folder takes no new files, and " + reason + ", so it was left as it was",
        ErrorKind::Write, m_destination };
}

Result<void> AtomicFile::write(const std::uint8_t *data, std::size_t count)
{
    return writeAt(data, count, -1);
}

Result<void> AtomicFile::writeAt(const std::uint8_t *data, std::size_t count, std::int64_t offset)
{
    if (const int errorNumber = writeAll(m_file.get(), data, count, offset); errorNumber != 0) {
        if (m_method == WriteMethod::InPlace)
            return untouched("the result cannot be made in " + quoted(m_holdingFolder) + " first ("
                + std::strerror(errorNumber) + ")");
        return failure(errorNumber);
    }
    return {};
}

void AtomicFile::flushWritten() noexcept
{
    // The result made for a write in place is flushed with its destination, at commit(); the
    // caller's file is no concern of the disk's.
    if (m_method == WriteMethod::InPlace || m_intoCallersFile)
        return;
    if (m_file.isOpen() && ::fdatasync(m_file.get()) != 0) {
        int none = 0;
        m_flushError.compare_exchange_strong(none, errno);
    }
}

Result<WriteMethod> AtomicFile::commit(bool flush)
{
    if (!m_file.isOpen())
        return failure(EBADF);
    if (m_method == WriteMethod::InPlace)
        return commitInPlace();
    if (m_intoCallersFile) {
        if (const int errorNumber = m_file.close(); errorNumber != 0)
            return failure(errorNumber);
        return WriteMethod::Replaced;
    }
    const int folder = m_folder.get();
    const char *target = m_targetName.c_str();
    int errorNumber = 0;
    if (flush && ::fsync(m_file.get()) != 0)
        errorNumber = errno;
    if (errorNumber == 0)
        errorNumber = m_flushError.load();

    if (errorNumber == 0 && !m_temporaryName.empty()) {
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
        Error error = failure(errorNumber);
        abandon();
        return error;
    }
    // The new name reaches the disk with the folder. A folder opened only as a path cannot be
    // flushed; the name then reaches the disk with the next write-back.
    if (flush)
        ::fsync(folder);
    m_folder.close();
    return WriteMethod::Replaced;
}

Result<WriteMethod> AtomicFile::commitInPlace()
{
    SignalDeferral deferral(m_destination);
    const int target = m_target.get();
    struct stat result = {};
    struct stat old = {};
    int errorNumber = m_flushError.load();
    if (errorNumber == 0 && (::fstat(m_file.get(), &result) != 0 || ::fstat(target, &old) != 0))
        errorNumber = errno;
    if (errorNumber != 0) {
        const Error error = untouched("the result cannot be made in " + quoted(m_holdingFolder)
            + " first (" + std::strerror(errorNumber) + ")");
        abandon();
        deferral.end("it was left as it was");
        return error;
    }

    RecoveryFile recovery;
    if (const std::string reason = recovery.keep(m_targetPath, target, old.st_size);
        !reason.empty()) {
        abandon();
        deferral.end("it was left as it was");
        return untouched(reason);
    }

    // The room for the larger of the two is taken before a byte of the old file is given up, so
    // that another writer on the same disk cannot take the blocks the result needs. It is taken
    // beyond the end without moving it, so that readers see no zeros meanwhile.
    const off_t room = std::max(result.st_size, old.st_size);
    int reserved = 0;
    while (room > 0 && (reserved = ::fallocate(target, FALLOC_FL_KEEP_SIZE, 0, room)) != 0
        && errno == EINTR) { }
    if (room > 0 && reserved != 0) {
        const int reserveError = errno;
        // A file system that reserves nothing can still take a result no longer than the old
        // file, written over blocks that the file already holds (it has no holes).
        const bool fits = reserveError == EOPNOTSUPP && result.st_size <= old.st_size
            && old.st_blocks * 512 >= old.st_size;
        if (!fits) {
            // Blocks taken beyond the end before the failure are given back.
            if (::ftruncate(target, old.st_size) != 0) { }
            recovery.remove();
            abandon();
            deferral.end("it was left as it was");
            return untouched(std::string(reserveError == EOPNOTSUPP
                                     ? "its file system cannot reserve the room to write it over "
                                       "in place ("
                                     : "there is no room on its disk to write it over in place (")
                + std::strerror(reserveError) + ")");
        }
    }

    errorNumber = copyBytes(m_file.get(), target, result.st_size);
    if (errorNumber == endedEarly)
        errorNumber = EIO;
    if (errorNumber == 0 && ::ftruncate(target, result.st_size) != 0)
        errorNumber = errno;
    if (errorNumber == 0 && ::fsync(target) != 0)
        errorNumber = errno;
    if (errorNumber == 0)
        errorNumber = m_target.close();
    if (errorNumber == 0) {
        recovery.remove();
        abandon();
        deferral.end("the write was finished first");
        return WriteMethod::InPlace;
    }

    Error error = failure(errorNumber);
    if (const int putBackError =
            m_target.isOpen() ? putBack(recovery.fd(), target, old.st_size) : EBADF;
        putBackError == 0) {
        recovery.remove();
        error.message += "; it was put back as it was";
        abandon();
        deferral.end("it failed, and its old contents were put back first");
    } else {
        // The recovery file stays, named, for the user and for the next run.
        error.message += std::string("; its old contents could not be put back (")
            + std::strerror(putBackError) + "): they are in " + quoted(recovery.path())
            + "; put them back with: " + restoreCommand(recovery.path(), m_targetPath);
        abandon();
        deferral.end("it failed, and its old contents are in " + quoted(recovery.path()));
    }
    return error;
}

void AtomicFile::abandon()
{
    // A destination to be written in place is touched only inside commit(), which ends whole.
    m_file.close();
    m_target.close();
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

std::string recoveryFolder()
{
    const char *cache = std::getenv("XDG_CACHE_HOME");
    // XDG base directories must be absolute: a relative one is ignored.
    if (cache && *cache == '/')
        return std::string(cache) + "/tonvare/recovery";
    const std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.cache/tonvare/recovery";
}

std::vector<Recovery> findRecoveries()
{
    std::vector<Recovery> found;
    const std::string folderPath = recoveryFolder();
    if (folderPath.empty())
        return found;
    DIR *listing = ::opendir(folderPath.c_str());
    if (listing == nullptr)
        return found;
    const int folder = ::dirfd(listing);
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!name.ends_with(keptSuffix))
            continue;
        FileDescriptor kept(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // A copy that a running write still holds is its own affair.
        if (!kept.isOpen() || ::flock(kept.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        const std::string destinationName = name + destinationSuffix;
        std::string destination;
        if (FileDescriptor text(
                ::openat(folder, destinationName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            text.isOpen()) {
            char buffer[4096];
            for (ssize_t got; (got = ::read(text.get(), buffer, sizeof buffer)) != 0;) {
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0 || destination.size() > PATH_MAX) {
                    destination.clear();
                    break;
                }
                destination.append(buffer, static_cast<std::size_t>(got));
            }
        }
        if (!destination.ends_with('\n')) {
            // Cut short before its destination was named, so before the destination was touched.
            // Quiet by design: that destination is as it was, and the copy is of no use.
            ::unlinkat(folder, destinationName.c_str(), 0);
            ::unlinkat(folder, name.c_str(), 0);
            continue;
        }
        destination.pop_back();
        found.push_back({ folderPath + "/" + name, destination });
    }
    ::closedir(listing);
    std::sort(found.begin(), found.end(),
        [](const Recovery &a, const Recovery &b) { return a.keptPath < b.keptPath; });
    return found;
}

std::string recoveryNotice(const Recovery &recovery)
{
    return quoted(recovery.keptPath) + " holds the old contents of " + quoted(recovery.destination)
        + ", kept while it was written over in place by a run that did not finish. If "
        + quoted(recovery.destination) + " is damaged, put them back with: "
        + restoreCommand(recovery.keptPath, recovery.destination) + " && "
        + deleteCommand(recovery.keptPath)
        + ". If it is whole, delete the copy with: " + deleteCommand(recovery.keptPath);
}

} // namespace engine

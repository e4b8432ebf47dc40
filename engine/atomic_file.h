// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Writing a file so that readers see either the old file or the complete new one, never a part.
//
// The new bytes go to a file that has no name yet: an unnamed O_TMPFILE file in the destination's
// folder where the file system offers them, else a hidden temporary file with a name of fixed
// length (".tonvare-XXXXXX") beside the destination. On commit the file is flushed (unless the
// caller says not to) and given the destination's name in one step, so a process killed in
// mid-write leaves no trace with an unnamed file, and at most the hidden file (which
// removePendingTemporaries() deletes on a signal) with a named one. (An unnamed file cannot be
// linked over an existing file: it is linked under a hidden name and renamed at once, and only a
// kill between those two calls can leave that name.) Every name is used relative to the open
// folder, so a destination with a name of 255 bytes or a path just short of PATH_MAX works. The
// new file takes the old one's permission bits, POSIX ACL, other extended attributes and, as far
// as the process may give them, its owner and group.
//
// When the folder takes no new file, an existing writable file is written over in place instead.
// The result is first made whole in an unnamed file in the temporary folder, so the destination
// is not touched while the caller writes. Only commit() writes over it: it keeps the old contents
// in a recovery file (see recoveryFolder()), reserves on the destination's disk the room the
// result needs before it gives up a byte of the old file (fallocate), copies the result over it,
// flushes it and then deletes the recovery file. Where the room cannot be reserved, the file is
// refused untouched. Any failure after that puts the old contents back; when even that fails, the
// message names the recovery file and says how to put it back. SIGINT, SIGTERM and SIGHUP that
// come during that copy wait until it is finished (or put back), which is said on stderr; a
// SIGKILL leaves the recovery file, which findRecoveries() finds on the next run.

#include "result.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// Writes all `count` bytes to `fd`, retrying after short writes and signals: at byte `offset`
// (without moving the file position, so threads may write separate ranges at once), or from the
// current position when `offset` is negative. Gives 0 or the errno of the failed write.
int writeAll(int fd, const std::uint8_t *data, std::size_t count, std::int64_t offset = -1);

// True when `path` names the very file open as `fd` (the same device and inode, after following
// symbolic links). False when `path` names no file.
bool isSameFile(int fd, const std::string &path);

// A file descriptor, closed when it goes out of scope. Movable, not copyable.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor &&other) noexcept;
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor();

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // Closes now and gives the close's errno, 0 on success (a delayed write error can surface
    // only here).
    int close();

private:
    int m_fd = -1;
};

// How a committed file reached its destination.
enum class WriteMethod {
    // A complete new file took the destination's name; the old file, if any, stayed whole until
    // then.
    Replaced,
    // The destination's folder refuses new files, so the existing file was written over in place;
    // its old contents were kept in a recovery file meanwhile, and a failure part-way puts them
    // back.
    InPlace,
};

// Choices for AtomicFile::open.
struct OpenOptions
{
    // Uses an unnamed O_TMPFILE file where the file system offers one. Off, the hidden named file
    // is used everywhere (for file systems that mishandle unnamed files, and to test that path).
    bool unnamed = true;
    // The file the contents come from, named in messages when set:
    // `cannot write "out.wav" from "voice.wav": No space left on device`.
    std::string source = {};
    // When 0 or more: an open, empty regular file that the caller keeps (an unnamed file whose
    // bytes go on elsewhere, such as to standard output). The result is written into it, not to
    // a file at the destination, whose name then only names the result in messages; commit()
    // only closes the writer's own descriptor of it.
    int into = -1;
};

// An output being written to `destination`. Open one with AtomicFile::open, write to fd(), then
// commit() to put it in place, or let it go out of scope (or abandon()) to leave the destination
// as it was.
class AtomicFile
{
public:
    // Prepares a new file for `destination`.
    //  - A symbolic link (or a chain of them) is followed: the link stays and its target is
    //    replaced. A dangling link creates its target. A link in a folder that anyone may write
    //    to and that has the sticky bit (such as /tmp) is followed only when it belongs to this
    //    user or to the folder's owner, as the kernel's fs.protected_symlinks rule has it; the
    //    rule holds for every component of the destination (a folder named through such a link
    //    too), whatever the kernel's setting. Another user's link there is refused with a message
    //    that names it.
    //  - The new file gets the permission bits, POSIX ACL and other extended attributes of the
    //    file it replaces (else 0666 less the umask); an attribute the file system or the process
    //    may not set is left out, but an ACL that cannot be kept fails the open. As root it also
    //    gets that file's owner, and otherwise its group when the user belongs to it.
    //  - When the folder refuses a new file (permissions) but the destination is a regular file
    //    that may be read and written, the result is made in an unnamed file in $TMPDIR (else
    //    /tmp) and written over the destination at commit(); method() says so. When that cannot
    //    be (the file cannot be read, the recovery folder or the temporary folder refuse), the
    //    file is refused untouched and the message says why.
    // Fails with ErrorKind::Write and a message naming `destination` as given:
    // `cannot write "out/a.wav": Permission denied`, or `cannot write "/dev/sda": not a regular
    // file (a block device)` for a device, FIFO, socket or folder, which are never replaced.
    static Result<AtomicFile> open(const std::string &destination, const OpenOptions &options = {});

    AtomicFile(AtomicFile &&other) noexcept;
    AtomicFile &operator=(AtomicFile &&other) noexcept;
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile();

    // The descriptor to write the new contents to, opened for writing only at offset 0 of an empty
    // file. Valid until commit() or abandon().
    int fd() const { return m_file.get(); }
    WriteMethod method() const { return m_method; }
    const std::string &destination() const { return m_destination; }

    // Appends `count` bytes; an error names the destination (in place, it also says that the
    // destination was left as it was).
    Result<void> write(const std::uint8_t *data, std::size_t count);
    // Writes `count` bytes at byte `offset`, leaving the file position alone; safe to call from
    // several threads at once for separate ranges. Fails as write() does.
    Result<void> writeAt(const std::uint8_t *data, std::size_t count, std::int64_t offset);

    // Hands what has been written so far to the disk and waits until it is there (fdatasync), so
    // that the flush of commit() has less left to do. Safe to call from another thread while
    // writes go on. The system reports a failed write-back to one flush only, so a failure is
    // kept, and commit() fails with it even when its own flush succeeds.
    void flushWritten() noexcept;

    // Puts the written file in place under the destination's name. With `flush`, the data reaches
    // the disk before the name changes (fsync), and the folder entry after it; in place the file
    // is always flushed before its recovery file goes. Fails with ErrorKind::Write naming the
    // destination, and then says what became of it: replaced, it is as it was; in place,
    // `...: there is no room on its disk to write it over in place (No space left on device), so
    // it was left as it was`, `...: Input/output error; it was put back as it was`, or, when even
    // that failed, `...; its old contents could not be put back (...): they are in "<recovery
    // file>"; put them back with: cp -- '<recovery file>' '<destination>'`.
    Result<WriteMethod> commit(bool flush = true);

    // Drops the new file: an unnamed one vanishes, a named temporary is deleted; a destination to
    // be written in place has not been touched yet. Called by the destructor when not committed.
    void abandon();

private:
    AtomicFile() = default;
    std::string fromSource() const;
    Error failure(int errorNumber) const;
    // The message for a destination left untouched in place: "...: its folder takes no new files,
    // and <reason>, so it was left as it was".
    Error untouched(const std::string &reason) const;
    Result<WriteMethod> commitInPlace();

    std::string m_destination;
    std::string m_source;
    FileDescriptor m_folder;
    // The name inside m_folder that is replaced: the destination's last component after symlinks.
    std::string m_targetName;
    // The file being written: the new file, or in place the unnamed file that holds the result
    // until commit().
    FileDescriptor m_file;
    // The hidden name of a named temporary file in m_folder; empty for an unnamed file or in place.
    std::string m_temporaryName;
    int m_signalSlot = -1;
    WriteMethod m_method = WriteMethod::Replaced;
    bool m_targetExists = false;
    // Written into the caller's file (OpenOptions::into).
    bool m_intoCallersFile = false;
    // In place: the destination, open for reading and writing; its absolute path after links, for
    // the recovery file; the temporary folder that holds the result.
    FileDescriptor m_target;
    std::string m_targetPath;
    std::string m_holdingFolder;
    // The error of a failed flushWritten(); 0 while none failed.
    std::atomic<int> m_flushError = 0;
};

// Deletes the named temporary files of outputs still being written. Safe to call from a signal
// handler (it uses only unlinkat), which is what it is for: a handler for SIGINT or SIGTERM calls
// it before ending the program.
void removePendingTemporaries() noexcept;

// The folder of recovery files: the old contents of files being written over in place, each
// beside a file of the same name plus ".destination" that holds the destination's absolute path
// and a newline. It is $XDG_CACHE_HOME/tonvare/recovery, else ~/.cache/tonvare/recovery; made
// with mode 0700 when needed, and its recovery files have mode 0600. Empty when the user has no
// home folder.
std::string recoveryFolder();

// A recovery file left by a write in place that did not end (a process killed by SIGKILL or a
// crash in commit()), and the file it belongs to.
struct Recovery
{
    std::string keptPath;
    std::string destination;
};

// The recovery files in recoveryFolder() that no running write holds. Copies that were never
// complete (their write was cut short before the destination was touched) are deleted on the way,
// silently: their destination is as it was.
std::vector<Recovery> findRecoveries();

// What both programs say about a recovery, in one paragraph: which file it keeps, and the shell
// commands that put it back and that delete it.
std::string recoveryNotice(const Recovery &recovery);

} // namespace engine

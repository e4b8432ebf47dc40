// SPDX-License-Identifier: GPL-3.0-or-later
#include "standard_streams.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

    using engine::Error;
    using engine::ErrorKind;
    using engine::quoted;
    using engine::Result;

    // Bytes copied at a time between the streams and the temporary files.
    constexpr std::size_t copyBytes = std::size_t(1) << 20;

    // An empty TMPDIR is treated like an unset one and falls back to /tmp.
    std::string temporaryFolder()
    {
        const char *folder = std::getenv("TMPDIR");
        return folder && *folder ? folder : "/tmp";
    }

    std::string descriptorPath(int fd)
    {
        // On Linux, opening this path reaches whatever the descriptor refers to, unnamed files
        // included, so it works only while that descriptor stays open.
        return "/proc/self/fd/" + std::to_string(fd);
    }

    // Gives messages of the form "cannot read standard input: <system reason>".
    Error streamError(ErrorKind kind, const char *what, const char *stream, int errorNumber)
    {
        return Error {
            std::string("cannot ") + what + " " + stream + ": " + std::strerror(errorNumber), kind
        };
    }

    // An unnamed file in `folder` that vanishes when closed; where the file system has no unnamed
    // files, a named one removed at once.
    int openUnnamedFile(const std::string &folder)
    {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // Only the errors meaning O_TMPFILE is unsupported fall back to a named file; any other
        // failure, such as a missing folder, returns -1 with errno set for the caller.
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
            return fd;
        }
        std::string pattern = folder + "/.tonvare-convert-XXXXXX";
        // mkostemp fills in the XXXXXX and the file is unlinked at once, so only the descriptor
        // keeps it; on failure, -1 and errno pass to the caller.
        const int named = mkostemp(pattern.data(), O_CLOEXEC);
        if (named >= 0) {
            ::unlink(pattern.c_str());
        }
        return named;
    }

} // namespace

Result<HeldInput> HeldInput::hold()
{
    struct stat status = {};
    // The file type decides whether standard input must be copied before it can be read by name.
    if (fstat(STDIN_FILENO, &status) != 0) {
        return streamError(ErrorKind::Open, "read", standardInputText, errno);
    }
    HeldInput input;
    // A regular file can be reopened through /proc and read at offsets, so it is used in place and
    // nothing is copied.
    if (S_ISREG(status.st_mode)) {
        input.m_path = descriptorPath(STDIN_FILENO);
        return input;
    }
    if (isatty(STDIN_FILENO)) {
        return Error { std::string("cannot read ") + standardInputText
                + ": it is a terminal; send a sound file into it through a pipe or with \"<\"",
            ErrorKind::Open, standardInputText };
    }
    const std::string folder = temporaryFolder();
    input.m_file = engine::FileDescriptor(openUnnamedFile(folder));
    const std::string holdFailure =
        std::string("cannot hold ") + standardInputText + " in " + quoted(folder) + ": ";
    if (!input.m_file.isOpen()) {
        return Error { holdFailure + std::strerror(errno), ErrorKind::Write, standardInputText };
    }
    std::vector<std::uint8_t> buffer(copyBytes);
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return streamError(ErrorKind::Read, "read", standardInputText, errno);
        }
        if (got == 0) {
            break;
        }
        // writeAll returns 0 on success or the error number, which goes into the "cannot hold"
        // message.
        if (const int failure =
                engine::writeAll(input.m_file.get(), buffer.data(), static_cast<std::size_t>(got));
            failure != 0) {
            return Error { holdFailure + std::strerror(failure), ErrorKind::Write,
                standardInputText };
        }
    }
    // The path is set only after the whole stream is copied, and it reopens m_file, which the
    // HeldInput must keep open.
    input.m_path = descriptorPath(input.m_file.get());
    return input;
}

Result<PendingOutput> PendingOutput::create(const std::string &name)
{
    // The terminal is refused before any temporary file is made.
    if (isatty(STDOUT_FILENO)) {
        return Error { std::string("cannot write ") + standardOutputText
                + ": it is a terminal; send it into a pipe or a file with \">\"",
            ErrorKind::Write, standardOutputText };
    }
    const std::string folder = temporaryFolder();
    PendingOutput output;
    output.m_file = engine::FileDescriptor(openUnnamedFile(folder));
    if (!output.m_file.isOpen()) {
        return Error { std::string("cannot write ") + standardOutputText
                + ": cannot make a file in " + quoted(folder) + ": " + std::strerror(errno),
            ErrorKind::Write };
    }
    // m_path is only a name; the bytes themselves go through fd().
    output.m_path = name;
    return output;
}

Result<void> PendingOutput::send()
{
    std::vector<std::uint8_t> buffer(copyBytes);
    for (off_t done = 0;;) {
        // pread starts from offset 0 and advances by done, so the copy does not depend on where
        // the conversion's writes left the file position.
        const ssize_t got = ::pread(m_file.get(), buffer.data(), buffer.size(), done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return streamError(ErrorKind::Write, "write", standardOutputText, errno);
        }
        // End of file means the whole result has been sent.
        if (got == 0) {
            return {};
        }
        if (const int failure =
                engine::writeAll(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(got));
            failure != 0) {
            return streamError(ErrorKind::Write, "write", standardOutputText, failure);
        }
        done += got;
    }
}

Error namingStream(Error error, const std::string &path, const std::string &text)
{
    const std::string name = quoted(path);
    // Every quoted occurrence is replaced; the search resumes just past the inserted text, so a
    // text that contains the quoted name cannot be matched again.
    for (std::size_t at = error.message.find(name); at != std::string::npos;
         at = error.message.find(name, at + text.size())) {
        error.message.replace(at, name.size(), text);
    }
    // The error's path changes only when it equals the temporary path exactly.
    if (error.path == path) {
        error.path = text;
    }
    return error;
}

} // namespace cli

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

// A file opened for reading that is known to be a regular file. Opening never blocks: a named
// pipe, socket, device or folder is refused before it is opened and, in case one was put in its
// place meanwhile, again after (the descriptor is opened non-blocking for that). The descriptor is
// closed with the object.
class InputFile
{
public:
    // Opens `path` for reading. Fails with the system's reason, `cannot open "voice.wav": No such
    // file or directory`, or for anything but a regular file with `cannot open "voice.wav": not a
    // regular file (a named pipe)`; the path is given as passed.
    static Result<InputFile> open(const std::string &path);

    InputFile(InputFile &&other) noexcept;
    InputFile &operator=(InputFile &&other) noexcept;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile();

    int fd() const { return m_fd; }
    const std::string &path() const { return m_path; }
    // The file's length in bytes when it was opened.
    std::int64_t length() const { return m_length; }

    // Reads up to `count` bytes from byte `offset` into `data` and returns how many there were:
    // fewer only where the file ends. Fails with `cannot read "voice.wav": <system reason>`.
    Result<std::size_t> readAt(std::int64_t offset, std::uint8_t *data, std::size_t count) const;

private:
    InputFile(int fd, std::string path, std::int64_t length);

    int m_fd = -1;
    std::string m_path;
    std::int64_t m_length = 0;
};

// What a file of the given st_mode is, for a message about a file that is not a regular one:
// "a folder", "a named pipe", "a socket", "a character device", "a block device", "a symbolic
// link", or "not a file of a known type".
std::string describeFileType(unsigned int mode);

} // namespace engine

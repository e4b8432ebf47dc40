// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Files that are not regular files, for the tests of what the engine refuses to open: a named pipe,
// a socket and a folder made in a test's temporary folder, and /dev/null.

#include "tests/common/wav_builder.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace wavBuilder {

struct SpecialFile
{
    std::string path;
    // What the engine's messages call it: "a named pipe", ...
    std::string type;
};

// Makes the named pipe "pipe.wav", the socket "socket.wav" and the folder "folder.wav" in `dir`.
// The socket's file stays after its descriptor is closed; no one listens on it.
inline std::vector<SpecialFile> makeSpecialFiles(const TempDir &dir)
{
    const std::string pipe = dir.path("pipe.wav");
    if (mkfifo(pipe.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make a named pipe");

    const std::string socketPath = dir.path("socket.wav");
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + socketPath);
    socketPath.copy(address.sun_path, socketPath.size());
    const int socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = socketFd >= 0
        && bind(socketFd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (socketFd >= 0)
        close(socketFd);
    if (!bound)
        throw std::runtime_error("cannot make a socket file");

    const std::string folder = dir.path("folder.wav");
    std::filesystem::create_directory(folder);

    return { { pipe, "a named pipe" }, { socketPath, "a socket" }, { folder, "a folder" },
        { "/dev/null", "a character device" } };
}

} // namespace wavBuilder

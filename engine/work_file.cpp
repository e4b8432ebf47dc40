// SPDX-License-Identifier: GPL-3.0-or-later
#include "work_file.h"

#include "atomic_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

namespace engine {

namespace {

    // The extensions of the sound files that libsndfile and the common players open, lower case.
    constexpr std::string_view soundFileExtensions[] = { "aif", "aifc", "aiff", "au", "avr", "caf",
        "flac", "htk", "iff", "ircam", "mat", "mat4", "mat5", "mp3", "nist", "oga", "ogg", "opus",
        "paf", "pvf", "rf64", "sd2", "sds", "sf", "snd", "sph", "svx", "voc", "w64", "wav", "wave",
        "wavex", "wve", "xi" };

    bool hasSoundFileExtension(std::string_view name)
    {
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos)
            return false;
        std::string extension(name.substr(dot + 1));
        for (char &c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return std::find(std::begin(soundFileExtensions), std::end(soundFileExtensions), extension)
            != std::end(soundFileExtensions);
    }

    // Bytes written between two looks at the cancel request.
    constexpr std::size_t cancelCheckBytes = std::size_t { 8 } << 20;

    // Writes the output image to a new file that replaces the one at `path` when complete.
    Result<void> writeImage(const std::string &path, const std::vector<std::uint8_t> &hbuf,
        const std::vector<std::uint8_t> &obuf, WorkProgress *work)
    {
        auto opened = AtomicFile::open(path);
        if (!opened)
            return opened.error();
        AtomicFile &file = opened.value();
        if (auto written = file.write(hbuf.data(), hbuf.size()); !written)
            return written;
        const auto total = static_cast<std::int64_t>(obuf.size());
        for (std::size_t first = 0; first < obuf.size();) {
            // Leaving here drops the new file: AtomicFile abandons what it has not committed.
            if (work != nullptr && work->isCancelled())
                return cancelledError();
            const std::size_t count = std::min(obuf.size() - first, cancelCheckBytes);
            if (auto written = file.write(obuf.data() + first, count); !written)
                return written;
            first += count;
            if (work != nullptr)
                work->report(static_cast<std::int64_t>(first), total);
        }
        if (work != nullptr && work->isCancelled())
            return cancelledError();
        // The work file is scratch space: a complete file or none is all it needs, and flushing
        // hundreds of megabytes to disk would delay the playback for nothing.
        auto committed = file.commit(false);
        if (!committed)
            return committed.error();
        return {};
    }

} // namespace

std::string suggestedName(std::string_view pitchMark, std::string_view text)
{
    std::string name(pitchMark);
    name += '_';
    for (const char c : text)
        name += c == '/' ? '_' : c;
    if (!hasSoundFileExtension(text))
        name += ".wav";
    return name;
}

std::string suggestedName(int v, std::string_view text)
{
    return suggestedName(std::to_string(v), text);
}

Result<void> writeWorkFile(const std::string &path, const std::vector<std::uint8_t> &hbuf,
    const std::vector<std::uint8_t> &obuf, WorkProgress *work)
{
    Result<void> written = writeImage(path, hbuf, obuf, work);
    // A failed write takes the old file with it, so that no save copies a sound of another pitch;
    // a cancelled one leaves it, as the user asked for nothing to change. Nothing to delete when
    // the path names no file, or runs through something that is no folder.
    if (!written && !isCancellation(written.error()))
        ::unlink(path.c_str());
    return written;
}

Result<WriteMethod> saveWorkFile(const std::string &workFile, const std::string &destination)
{
    FileDescriptor source(::open(workFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.isOpen())
        return systemError(ErrorKind::Read, "read", workFile, errno);
    // Saving the work file onto itself: it already is where it should be.
    if (isSameFile(source.get(), destination))
        return WriteMethod::Replaced;

    auto opened = AtomicFile::open(destination);
    if (!opened)
        return opened.error();
    AtomicFile &file = opened.value();
    std::vector<std::uint8_t> block(1 << 20);
    for (;;) {
        const ssize_t got = ::read(source.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return systemError(ErrorKind::Read, "read", workFile, errno);
        if (got == 0)
            break;
        if (auto written = file.write(block.data(), static_cast<std::size_t>(got)); !written)
            return written.error();
    }
    auto committed = file.commit(true);
    if (!committed)
        return committed;

    if (::unlink(workFile.c_str()) != 0)
        return systemError(ErrorKind::Delete, "delete", workFile, errno);
    return committed;
}

std::string savedFolder(const std::string &destination)
{
    const auto slash = destination.rfind('/');
    if (slash == std::string::npos)
        return {};
    const std::string folder = destination.substr(0, slash);
    // A file at the root leaves nothing in front of its separator; the root itself holds it.
    return folder.empty() ? "/" : folder;
}

} // namespace engine

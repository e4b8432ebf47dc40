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
    const std::vector<std::uint8_t> &obuf)
{
    // Nothing to delete when the path names no file, or runs through something that is no folder.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return systemError(ErrorKind::Delete, "delete", path, errno);

    auto opened = AtomicFile::open(path);
    if (!opened)
        return opened.error();
    AtomicFile &file = opened.value();
    if (auto written = file.write(hbuf.data(), hbuf.size()); !written)
        return written;
    if (auto written = file.write(obuf.data(), obuf.size()); !written)
        return written;
    // The work file is scratch space: a complete file or none is all it needs, and flushing
    // hundreds of megabytes to disk would delay the playback for nothing.
    auto committed = file.commit(false);
    if (!committed)
        return committed.error();
    return {};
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

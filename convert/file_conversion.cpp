// SPDX-License-Identifier: GPL-3.0-or-later
#include "file_conversion.h"

#include "convert/source.h"
#include "engine/work_file.h"

#include <cerrno>
#include <cstdio>
#include <sndfile.h>

namespace convert {

// Opens the master once, under a header rule drawn from the request, then sends the open source
// down one of two paths: the byte-exact path when the source reports an 8-bit master, else the
// tape rule with the request's settings.
engine::Result<engine::WriteMethod> convertFile(const std::string &inputPath,
    const std::string &outputPath, const FileConversion &conversion,
    const ProgressFunction &progress)
{
    // force makes every master go by the header rule. Without it, the header rule is only tried
    // (WhenAccepted) for a pitch-value conversion at Tape quality that is not mixed down to 8-bit
    // mono; any other request never uses it.
    HeaderRule headerRule = HeaderRule::Never;
    if (conversion.force)
        headerRule = HeaderRule::Always;
    else if (conversion.byPitchValue && !conversion.toEightBitMono
        && conversion.quality == Quality::Tape)
        headerRule = HeaderRule::WhenAccepted;
    // The source refuses, without blocking, an input that is not a regular file.
    auto source = Source::open(inputPath, headerRule);
    if (!source)
        return source.error();
    // On this path only the pitch and the output descriptor are passed on: tapeFactor, quality,
    // root and notice go unused.
    if (source.value().isEightBitMaster())
        return convertMasterFile(source.value(), conversion.pitch, outputPath,
            { .outputDescriptor = conversion.outputDescriptor }, progress);
    TapeSettings settings;
    settings.f = conversion.tapeFactor;
    settings.toEightBitMono = conversion.toEightBitMono;
    settings.quality = conversion.quality;
    settings.root = conversion.root;
    settings.notice = conversion.notice;
    settings.outputDescriptor = conversion.outputDescriptor;
    return convertSoundFile(source.value(), outputPath, settings, progress);
}

// The destination's name picks the container. No known container, or WAV, copies the bytes through
// saveWorkFile. Any other container is re-encoded by convertSoundFile with default TapeSettings,
// and only a successful re-encode goes on to delete the work file.
engine::Result<engine::WriteMethod> moveWorkFile(
    const std::string &workFile, const std::string &destination, std::string *notice)
{
    if (notice != nullptr)
        notice->clear();
    const int container = containerForPath(destination);
    if (container == 0 || container == SF_FORMAT_WAV)
        return engine::saveWorkFile(workFile, destination);
    TapeSettings settings;
    settings.notice = notice;
    engine::Result<engine::WriteMethod> written = convertSoundFile(workFile, destination, settings);
    if (!written)
        return written;
    // The destination is already written here, so a failed delete is still reported as an error.
    if (std::remove(workFile.c_str()) != 0) {
        const int code = errno;
        return engine::systemError(engine::ErrorKind::Delete, "delete", workFile, code);
    }
    return written;
}

} // namespace convert

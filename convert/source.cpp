// SPDX-License-Identifier: GPL-3.0-or-later
#include "source.h"

#include "convert/sound_library.h"
#include "engine/master_check.h"

#include <utility>

namespace convert {

// Opens the file once and picks the reader. Under HeaderRule::Never neither condition holds, so
// every master goes to libsndfile. engine::checkMaster runs only for WhenAccepted, since || stops
// at Always.
engine::Result<Source> Source::open(
    const std::string &path, HeaderRule headerRule, UnknownFrames unknown)
{
    auto opened = engine::InputFile::open(path);
    if (!opened)
        return opened.error();
    Source source(std::move(opened.value()));
    const bool byHeaderRule = headerRule == HeaderRule::Always
        || (headerRule == HeaderRule::WhenAccepted && engine::checkMaster(source.m_file));
    if (byHeaderRule) {
        auto header = engine::readMasterHeader(source.m_file);
        if (!header)
            return header.error();
        source.m_header = std::move(header.value());
        // The facts come from the header alone, with header.size as the frame count. m_sound stays
        // null, which makes isEightBitMaster() true.
        source.m_facts = eightBitFacts(engine::headerSampleRate(source.m_header),
            static_cast<std::int64_t>(source.m_header.size));
        return source;
    }
    // The third argument is true only for UnknownFrames::Count. The sound is opened on the
    // descriptor already held.
    auto sound = detail::openMaster(source.m_file.fd(), path, unknown == UnknownFrames::Count);
    if (!sound)
        return sound.error();
    const SoundInfo &info = sound.value().info;
    source.m_facts = soundFacts(info.format, info.channels, info.sampleRate, info.frames);
    source.m_sound = std::make_unique<detail::OpenedMaster>(std::move(sound.value()));
    return source;
}

Source::Source(engine::InputFile file)
    : m_file(std::move(file))
{
}

Source::Source(Source &&other) noexcept = default;
Source &Source::operator=(Source &&other) noexcept = default;
Source::~Source() = default;

const SoundInfo &Source::soundInfo() const
{
    // One shared, default-built SoundInfo stands in for every 8-bit master.
    static const SoundInfo none;
    return m_sound ? m_sound->info : none;
}

} // namespace convert

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A master opened once, on one descriptor, for every step that reads it: the check, the header
// rule or libsndfile, and the conversion. An 8-bit mono WAV that engine::checkMaster accepts is
// read by the header rule (the byte-exact path); any other sound is read through libsndfile and
// converted by the double-precision tape rule. Anything but a regular file is refused without
// waiting on it, and every refusal names the file as it was given.

#include "convert/sound_formats.h"
#include "convert/source_facts.h"
#include "engine/input_file.h"
#include "engine/master_reader.h"
#include "engine/result.h"

#include <cstdint>
#include <memory>
#include <string>

namespace convert {

// When a master is read by the header rule.
enum class HeaderRule {
    // When engine::checkMaster accepts it as an 8-bit mono WAV; otherwise through libsndfile.
    WhenAccepted,
    // Always, without the check (the batch converter's --force).
    Always,
    // Never: every master goes through libsndfile (another unit than the pitch value, 8-bit mono
    // output, the clean mode).
    Never,
};

// How Source::open tells the frames of a sound whose length libsndfile does not know without
// decoding it (an Ogg file cut short).
enum class UnknownFrames {
    // Counted by decoding the whole file, as a conversion needs them.
    Count,
    // Left at unknownFrames, for a look at the file that must not take long.
    Leave,
};

// facts().frames of a sound opened with UnknownFrames::Leave whose length is not known.
constexpr std::int64_t unknownFrames = INT64_MAX;

namespace detail {
    struct OpenedMaster;
}

class Source
{
public:
    // Opens the master at `path` once and reads what it is. Fails, naming the file, as
    // engine::InputFile::open does, as readMasterHeader does for a master read by the header rule,
    // and as probeMaster does for any other.
    static engine::Result<Source> open(const std::string &path,
        HeaderRule headerRule = HeaderRule::WhenAccepted,
        UnknownFrames unknown = UnknownFrames::Count);

    Source(Source &&other) noexcept;
    Source &operator=(Source &&other) noexcept;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source();

    // True when the header rule reads it; its header is then header(), else it is a sound.
    bool isEightBitMaster() const { return m_sound == nullptr; }
    const engine::InputFile &file() const { return m_file; }
    const std::string &path() const { return m_file.path(); }
    const SourceFacts &facts() const { return m_facts; }
    // The header part of a master read by the header rule (empty for a sound).
    const engine::MasterHeader &header() const { return m_header; }
    // What libsndfile reports about a sound (zeros for an 8-bit master).
    const SoundInfo &soundInfo() const;

    // Inside the library: libsndfile's handle of a sound; nullptr for an 8-bit master.
    detail::OpenedMaster *sound() const { return m_sound.get(); }

private:
    explicit Source(engine::InputFile file);

    engine::InputFile m_file;
    engine::MasterHeader m_header;
    SourceFacts m_facts;
    std::unique_ptr<detail::OpenedMaster> m_sound;
};

} // namespace convert

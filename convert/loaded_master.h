// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A master read once, whole, into memory, and converted from there at each Change into the work
// file. An 8-bit mono WAV that the header rule reads is held as its image (engine::Master, hbuf and
// dbuf) and converted by fconv, byte for byte; any other sound is held at its own sample width
// (engine::SoundSamples) and converted by the double-precision tape rule into a WAV in its sample
// format. The front end asks the same of both.

#include "convert/sound_formats.h"
#include "convert/source_facts.h"
#include "engine/master_reader.h"
#include "engine/result.h"
#include "engine/sound_samples.h"
#include "engine/work_progress.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace convert {

class Source;

class LoadedMaster
{
public:
    // Nothing loaded.
    LoadedMaster();
    LoadedMaster(LoadedMaster &&other) noexcept;
    LoadedMaster &operator=(LoadedMaster &&other) noexcept;
    LoadedMaster(const LoadedMaster &) = delete;
    LoadedMaster &operator=(const LoadedMaster &) = delete;
    ~LoadedMaster();

    // Opens the master at `path` once (Source, HeaderRule::WhenAccepted) and reads it whole. With
    // `work`: reports the share read and stops with engine::cancelledError() once cancelled. Fails
    // as Source::open, engine::readMaster and loadSamples do, naming the file.
    static engine::Result<LoadedMaster> read(
        const std::string &path, engine::WorkProgress *work = nullptr);

    bool isEmpty() const { return !m_eightBit && m_source == nullptr; }
    const SourceFacts &facts() const { return m_facts; }
    // The path the master was read from.
    const std::string &path() const { return m_path; }
    // The image of an 8-bit master (htext, factf, hbuf, dbuf); empty buffers for any other.
    const engine::Master &eightBit() const { return m_master; }
    // Any other master's samples; nullptr for an 8-bit one or none.
    const engine::SoundSamples *samples() const;
    // What libsndfile reports about any other master; nullptr for an 8-bit one or none.
    const SoundInfo *soundInfo() const;

    // Converts the master at pitch v by `quality` and writes the work file at `workPath`: for an
    // 8-bit master, fconv's image (or the clean mode's, with the same length; or the keep-length
    // modes', with the master's length and header), whose samples and
    // trailing 0 are left in `obuf`; for any other, a WAV in the master's sample format, channels
    // and rate, with its loops scaled and text fields kept, and `obuf` emptied. Gives the frames
    // written. With `work`: progress and cancel as fconv and convertSoundFile take them; a cancel
    // leaves the work file as it was and `obuf` empty. Fails with the engine's reason.
    engine::Result<std::int64_t> convertToWorkFile(int v, Quality quality,
        const std::string &workPath, std::vector<std::uint8_t> &obuf,
        engine::WorkProgress *work = nullptr);
    // The same for a shift of `cents` cents (-1800..1800) by the double-precision tape rule with
    // f = 2^(-cents / 1200), for every master as the converter's --cents converts it: an 8-bit
    // master too, which is then read through libsndfile from its file and written as an 8-bit WAV
    // by libsndfile, so `obuf` is left empty. Gives the frames written; fails as above, and as
    // Source::open does when an 8-bit master's file can no longer be read.
    engine::Result<std::int64_t> convertToWorkFileByCents(double cents, Quality quality,
        const std::string &workPath, std::vector<std::uint8_t> &obuf,
        engine::WorkProgress *work = nullptr);

    // The root key the next conversion's result states, in place of the master's moved by the
    // change: the note a tuning put the pitch on; none for any other pitch (TapeSettings::root).
    void setResultRoot(std::optional<double> root) { m_resultRoot = root; }

private:
    // Converts a sound Source by the tape rule (or clean) with length factor f into workPath, from
    // `samples` when given, with the root key set by setResultRoot(); gives the frames written.
    engine::Result<std::int64_t> convertSource(Source &source, double f, Quality quality,
        const engine::SoundSamples *samples, const std::string &workPath,
        engine::WorkProgress *work);

    std::string m_path;
    SourceFacts m_facts;
    bool m_eightBit = false;
    engine::Master m_master;
    // A sound master keeps its source open: its text fields and loops are copied from there.
    std::unique_ptr<Source> m_source;
    engine::SoundSamples m_samples;
    std::optional<double> m_resultRoot;
};

} // namespace convert

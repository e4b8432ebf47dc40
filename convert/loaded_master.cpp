// SPDX-License-Identifier: GPL-3.0-or-later
#include "loaded_master.h"

#include "convert/source.h"
#include "engine/pitch_converter.h"
#include "engine/tape_rule.h"
#include "engine/work_file.h"
#include "helpers/clean_resampler.h"
#include "helpers/keep_length.h"

#include <new>
#include <span>
#include <utility>

namespace convert {

namespace {

    // The clean mode for an 8-bit master held in memory: what fconv gives, the n samples (n as
    // the tape rule counts them), a trailing 0 and the patched header, with the samples resampled
    // band-limited instead.
    engine::Result<void> cleanConvert(
        engine::Master &master, int v, std::vector<std::uint8_t> &obuf)
    {
        if (master.dbuf.empty() || master.hbuf.size() < 8)
            return engine::Error { "cannot convert: no master is loaded",
                engine::ErrorKind::Usage };
        const float f = engine::singlePrecisionPitchFactor(v);
        const std::int64_t size = static_cast<std::int64_t>(master.dbuf.size()) - 1;
        const engine::Result<std::int32_t> length = engine::outputLength(size, f);
        if (!length)
            return length.error();
        const auto n = static_cast<std::size_t>(length.value());
        try {
            obuf.resize(n + 1);
            const engine::Result<void> resampled = helpers::resampleCleanCodes(
                std::span(master.dbuf.data(), static_cast<std::size_t>(size)), f,
                std::span(obuf.data(), n));
            if (!resampled)
                return resampled;
        } catch (const std::bad_alloc &) {
            return engine::Error { "cannot convert: not enough memory for " + std::to_string(n + 1)
                    + " bytes of output",
                engine::ErrorKind::Memory };
        }
        obuf[n] = 0;
        engine::patchHeader(master.hbuf, length.value(), master.factf);
        return {};
    }

    // The keep-length modes for an 8-bit master held in memory: as many samples as the master, a
    // trailing 0 and the header with the master's own length, the pitch shifted by 1 / f.
    engine::Result<void> keepLengthConvert(engine::Master &master, int v, int sampleRate,
        bool formants, std::vector<std::uint8_t> &obuf)
    {
        if (master.dbuf.empty() || master.hbuf.size() < 8)
            return engine::Error { "cannot convert: no master is loaded",
                engine::ErrorKind::Usage };
        const std::int64_t size = static_cast<std::int64_t>(master.dbuf.size()) - 1;
        const engine::Result<std::int32_t> length = engine::outputLength(size, 1.0f);
        if (!length)
            return length.error();
        const auto n = static_cast<std::size_t>(length.value());
        try {
            obuf.resize(n + 1);
            const engine::Result<void> shifted = helpers::shiftCodesKeepingLength(
                std::span(master.dbuf.data(), n), 1.0 / engine::doublePrecisionPitchFactor(v),
                sampleRate, formants, std::span(obuf.data(), n));
            if (!shifted)
                return shifted;
        } catch (const std::bad_alloc &) {
            return engine::Error { "cannot convert: not enough memory for " + std::to_string(n + 1)
                    + " bytes of output",
                engine::ErrorKind::Memory };
        }
        obuf[n] = 0;
        // An earlier Change at another pitch left its length in the header.
        engine::patchHeader(master.hbuf, length.value(), master.factf);
        return {};
    }

} // namespace

LoadedMaster::LoadedMaster() = default;
LoadedMaster::LoadedMaster(LoadedMaster &&other) noexcept = default;
LoadedMaster &LoadedMaster::operator=(LoadedMaster &&other) noexcept = default;
LoadedMaster::~LoadedMaster() = default;

engine::Result<LoadedMaster> LoadedMaster::read(const std::string &path, engine::WorkProgress *work)
{
    if (work != nullptr && work->isCancelled())
        return engine::cancelledError();
    auto source = Source::open(path);
    if (!source)
        return source.error();
    LoadedMaster loaded;
    loaded.m_path = path;
    loaded.m_facts = source.value().facts();
    if (source.value().isEightBitMaster()) {
        auto read = engine::readMaster(source.value().file(), work);
        if (!read)
            return read.error();
        loaded.m_master = std::move(read.value());
        loaded.m_eightBit = true;
        return loaded;
    }
    auto samples = loadSamples(source.value(), work);
    if (!samples)
        return samples.error();
    loaded.m_samples = std::move(samples.value());
    // The frames it really holds, which a compressed file's header may overstate.
    loaded.m_facts.frames = loaded.m_samples.frames;
    loaded.m_source = std::make_unique<Source>(std::move(source.value()));
    return loaded;
}

const engine::SoundSamples *LoadedMaster::samples() const
{
    return m_source != nullptr ? &m_samples : nullptr;
}

const SoundInfo *LoadedMaster::soundInfo() const
{
    return m_source != nullptr ? &m_source->soundInfo() : nullptr;
}

engine::Result<std::int64_t> LoadedMaster::convertToWorkFile(int v, Quality quality,
    const std::string &workPath, std::vector<std::uint8_t> &obuf, engine::WorkProgress *work)
{
    if (m_source != nullptr) {
        obuf.clear();
        return convertSource(
            *m_source, engine::doublePrecisionPitchFactor(v), quality, &m_samples, workPath, work);
    }
    // Converting in memory and writing the file take about as long as each other.
    if (work != nullptr)
        work->setShare(0, 50);
    // The clean and keep-length conversions in memory report no progress; the write after them
    // does.
    engine::Result<void> converted;
    if (quality == Quality::Clean)
        converted = cleanConvert(m_master, v, obuf);
    else if (helpers::keepsLength(quality))
        converted = keepLengthConvert(
            m_master, v, m_facts.sampleRate, quality == Quality::KeepFormants, obuf);
    else
        converted = engine::fconv(m_master, v, obuf, work);
    if (!converted)
        return converted.error();
    if (work != nullptr)
        work->setShare(50, 100);
    engine::Result<void> written = engine::writeWorkFile(workPath, m_master.hbuf, obuf, work);
    if (!written) {
        // The samples of a cancelled Change are no conversion the user asked for.
        if (engine::isCancellation(written.error()))
            obuf.clear();
        return written.error();
    }
    return static_cast<std::int64_t>(obuf.size()) - 1;
}

engine::Result<std::int64_t> LoadedMaster::convertToWorkFileByCents(double cents, Quality quality,
    const std::string &workPath, std::vector<std::uint8_t> &obuf, engine::WorkProgress *work)
{
    obuf.clear();
    const double f = engine::tapeFactorForCents(cents);
    if (m_source != nullptr)
        return convertSource(*m_source, f, quality, &m_samples, workPath, work);
    if (!m_eightBit)
        return engine::Error { "cannot convert: no master is loaded", engine::ErrorKind::Usage };
    // The converter reads an 8-bit master at a shift in cents through libsndfile, not by the
    // header rule: so does the window, from the same file, for the same bytes.
    auto source = Source::open(m_path, HeaderRule::Never);
    if (!source)
        return source.error();
    return convertSource(source.value(), f, quality, nullptr, workPath, work);
}

engine::Result<std::int64_t> LoadedMaster::convertSource(Source &source, double f, Quality quality,
    const engine::SoundSamples *samples, const std::string &workPath, engine::WorkProgress *work)
{
    TapeSettings settings;
    settings.f = f;
    settings.quality = quality;
    settings.work = work;
    settings.samples = samples;
    settings.root = m_resultRoot;
    // The work file's .wav name makes it a WAV in the master's sample format. The last report
    // of progress tells the frames written.
    std::int64_t frames = 0;
    const engine::Result<engine::WriteMethod> written = convertSoundFile(
        source, workPath, settings, [&frames](std::int64_t done, std::int64_t) { frames = done; });
    if (!written)
        return written.error();
    return frames;
}

} // namespace convert

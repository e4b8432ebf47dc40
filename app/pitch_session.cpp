// SPDX-License-Identifier: GPL-3.0-or-later
#include "pitch_session.h"

#include "engine/tape_rule.h"
#include "helpers/folder_helpers.h"
#include "helpers/sound_service.h"
#include "helpers/window_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <new>
#include <sndfile.h>
#include <span>
#include <utility>

namespace {

std::string localPath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// Copies the work file to `destination` and deletes it: its bytes for a .wav name or one whose
// extension names no container libsndfile writes, else re-encoded in the container the extension
// names. A conversion with f = 1 keeps every frame, value and loop point as it is. Both ways
// write through engine::AtomicFile; the result says whether the destination was written over in
// place.
engine::Result<engine::WriteMethod> copyWorkFile(
    const std::string &workFile, const std::string &destination)
{
    const int container = helpers::containerForPath(destination);
    if (container == 0 || container == SF_FORMAT_WAV)
        return engine::saveWorkFile(workFile, destination);
    engine::Result<engine::WriteMethod> written =
        helpers::convertSoundFile(workFile, destination, helpers::TapeSettings {});
    if (!written)
        return written;
    if (std::remove(workFile.c_str()) != 0) {
        const int code = errno;
        return engine::systemError(engine::ErrorKind::Delete, "delete", workFile, code);
    }
    return written;
}

// The clean mode for an 8-bit master held in memory: what fconv gives, the n samples (n as the
// tape rule counts them), a trailing 0 and the patched header, with the samples resampled
// band-limited instead.
engine::Result<void> cleanConvert(engine::Master &master, int v, std::vector<std::uint8_t> &obuf)
{
    if (master.dbuf.empty() || master.hbuf.size() < 8)
        return engine::Error { "cannot convert: no master is loaded", engine::ErrorKind::Usage };
    const float f = engine::pitchFactor(v);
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

} // namespace

PitchSession::PitchSession(
    helpers::SoundService &sound, helpers::CommonDialog &dialog, const QString &workFolder)
    : m_sound(sound)
    , m_dialog(dialog)
    , m_workFolder(workFolder)
{
}

engine::Result<PitchSession::LoadedMaster> PitchSession::readMaster(
    const QString &fname, engine::WorkProgress *work)
{
    if (work != nullptr && work->isCancelled())
        return engine::cancelledError();
    const std::string path = localPath(fname);
    LoadedMaster loaded;
    if (!engine::checkMaster(path)) {
        // Not an 8-bit mono WAV that the header rule reads: any other sound libsndfile reads is a
        // master too, converted from its file at each Change.
        engine::Result<helpers::SoundInfo> probed = helpers::probeMaster(path);
        if (!probed)
            return probed.error();
        const helpers::SoundInfo &info = probed.value();
        // The window sizes its work by frames times channels: a product that must fit.
        std::int64_t samples = 0;
        if (__builtin_mul_overflow(info.frames, info.channels, &samples))
            return engine::Error { "cannot read " + engine::quoted(path)
                    + ": it claims more samples than Tonvare can count",
                engine::ErrorKind::TooLarge, path };
        loaded.facts =
            convert::soundFacts(info.format, info.channels, info.sampleRate, info.frames);
        loaded.sound = SoundMaster { path, info };
        // The probe reads the header only: the whole of what is read at load.
        if (work != nullptr)
            work->report(1, 1);
        return loaded;
    }
    engine::Result<engine::Master> read = engine::readMaster(path, work);
    if (!read)
        return read.error();
    loaded.eightBit = std::move(read.value());
    loaded.facts = convert::eightBitFacts(engine::headerSampleRate(loaded.eightBit),
        static_cast<std::int64_t>(loaded.eightBit.dbuf.size()) - 1);
    return loaded;
}

void PitchSession::adopt(LoadedMaster master)
{
    // The samples of a conversion from a sound master are in its work file, not in obuf.
    if (master.sound)
        m_obuf.clear();
    m_master = std::move(master.eightBit);
    m_soundMaster = std::move(master.sound);
    m_facts = std::move(master.facts);
    m_hasMaster = true;
    m_workFilePitch.reset();
}

engine::Result<void> PitchSession::load(const QString &fname)
{
    engine::Result<LoadedMaster> read = readMaster(fname);
    if (!read)
        return read.error();
    adopt(std::move(read.value()));
    return {};
}

const convert::SourceFacts *PitchSession::masterFacts() const
{
    return m_hasMaster ? &m_facts : nullptr;
}

int PitchSession::masterSampleRate() const
{
    return m_hasMaster ? m_facts.sampleRate : 0;
}

std::optional<std::int64_t> PitchSession::resultFrames() const
{
    if (!hasWorkFile())
        return std::nullopt;
    return m_workFileFrames;
}

std::int64_t PitchSession::masterSampleCount() const
{
    // load() has checked that the product fits.
    if (m_soundMaster)
        return m_soundMaster->info.frames * m_soundMaster->info.channels;
    return static_cast<std::int64_t>(m_master.dbuf.size());
}

QString PitchSession::workFile() const
{
    return QDir(m_workFolder).filePath(QLatin1String(engine::workFileName));
}

bool PitchSession::hasWorkFile() const
{
    // Only a file this session wrote from the loaded master: the pitch is recorded by a Change
    // that wrote it and forgotten when another master comes.
    return m_workFilePitch.has_value() && QFileInfo::exists(workFile());
}

engine::Result<void> PitchSession::change(int v)
{
    beginChange();
    const engine::Result<void> converted = convert(v);
    finishChange(v, converted);
    return converted;
}

void PitchSession::beginChange()
{
    stopSound();
}

engine::Result<void> PitchSession::convert(int v, engine::WorkProgress *work)
{
    if (m_soundMaster) {
        helpers::TapeSettings settings;
        settings.f = engine::tapeFactorForPitch(v);
        settings.quality = m_quality;
        settings.work = work;
        // The work file's .wav name makes it a WAV in the master's sample format. The last report
        // of progress tells the frames written.
        std::int64_t frames = 0;
        const engine::Result<engine::WriteMethod> written =
            helpers::convertSoundFile(m_soundMaster->path, localPath(workFile()), settings,
                [&frames](std::int64_t done, std::int64_t) { frames = done; });
        if (!written)
            return written.error();
        m_convertedFrames = frames;
        return {};
    }
    // Converting in memory and writing the file take about as long as each other.
    if (work != nullptr)
        work->setShare(0, 50);
    // The clean mode's conversion in memory reports no progress; the write after it does.
    const engine::Result<void> converted = m_quality == helpers::Quality::Clean
        ? cleanConvert(m_master, v, m_obuf)
        : engine::fconv(m_master, v, m_obuf, work);
    if (!converted)
        return converted;
    if (work != nullptr)
        work->setShare(50, 100);
    m_convertedFrames = static_cast<std::int64_t>(m_obuf.size()) - 1;
    engine::Result<void> written =
        engine::writeWorkFile(localPath(workFile()), m_master.hbuf, m_obuf, work);
    // The samples of a cancelled Change are no conversion the user asked for.
    if (!written && engine::isCancellation(written.error()))
        m_obuf.clear();
    return written;
}

void PitchSession::finishChange(
    int v, const engine::Result<void> &converted, const engine::WorkProgress *work)
{
    if (converted) {
        m_workFilePitch = v;
        m_workFileFrames = m_convertedFrames;
        m_workFileQuality = m_quality;
        // Quiet by design: the user stopped the Change after its last step, so it stays silent.
        if (work == nullptr || !work->isCancelled())
            m_sound.play(workFile(), helpers::soundAsync);
        return;
    }
    // A failed conversion or a cancelled one leaves the old work file as it was; a failed write
    // has removed it.
    if (!hasWorkFile())
        m_workFilePitch.reset();
}

engine::Result<void> PitchSession::discardWorkFile()
{
    const std::string path = localPath(workFile());
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        const int code = errno;
        return engine::systemError(engine::ErrorKind::Delete, "delete", path, code);
    }
    m_workFilePitch.reset();
    return {};
}

QString PitchSession::suggestedName(const QString &text) const
{
    if (!m_workFilePitch)
        return {};
    std::string mark = std::to_string(*m_workFilePitch);
    if (m_workFileQuality == helpers::Quality::Clean)
        mark += "_clean";
    return QString::fromStdString(engine::suggestedName(mark, text.toStdString()));
}

engine::Result<SaveOutcome> PitchSession::save(QWidget *owner, const QString &text)
{
    // A bare name: the dialog opens in the folder it showed last.
    engine::Result<std::optional<QString>> saved = copyToChosenFile(owner, suggestedName(text));
    if (!saved)
        return saved.error();
    if (!saved.value())
        return SaveOutcome::Cancelled;
    const std::string folder = engine::savedFolder(localPath(*saved.value()));
    helpers::shopen(owner, QFile::decodeName(folder.c_str()));
    return SaveOutcome::Saved;
}

engine::Result<SaveOutcome> PitchSession::saveAs(QWidget *owner, const QString &text)
{
    // A full path in the work folder, so that the dialog opens there; the folder with a trailing
    // "/" when there is no name to suggest.
    const QString name = suggestedName(text);
    const QString preset = name.isEmpty() ? QDir(m_workFolder).path() + QLatin1Char('/')
                                          : QDir(m_workFolder).filePath(name);
    engine::Result<std::optional<QString>> saved = copyToChosenFile(owner, preset);
    if (!saved)
        return saved.error();
    return saved.value() ? SaveOutcome::Saved : SaveOutcome::Cancelled;
}

engine::Result<std::optional<QString>> PitchSession::copyToChosenFile(
    QWidget *owner, const QString &preset)
{
    // Both commands look for the work file before the dialog, so that a user is not asked for a
    // name that nothing will be saved under, and stop the sound only after it, so that a cancel
    // leaves the sound playing.
    if (!hasWorkFile())
        return engine::Error { nothingToSaveText.toStdString() };
    m_dialog.setCancelError(true);
    m_dialog.setFilter(saveFilter);
    m_dialog.setFileName(preset);
    if (m_dialog.showSave(owner) == helpers::DialogResult::Cancelled) {
        // Quiet by design: a cancelled save dialog ends the command, and as nothing has been
        // touched yet the work file and the sound playing stay as they were.
        return std::optional<QString>();
    }
    const QString destination = m_dialog.fileName();
    stopSound();
    // The window does not yet tell the user about a save written over in place.
    const engine::Result<engine::WriteMethod> saved =
        copyWorkFile(localPath(workFile()), localPath(destination));
    // A save onto the work file itself keeps it; any other moves the sound away.
    if (!hasWorkFile())
        m_workFilePitch.reset();
    if (!saved)
        return saved.error();
    return std::optional<QString>(destination);
}

void PitchSession::stopSound()
{
    m_sound.play(helpers::stopRequestPath, helpers::soundAsync);
}

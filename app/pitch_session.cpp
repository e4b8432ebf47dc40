// SPDX-License-Identifier: GPL-3.0-or-later
#include "pitch_session.h"

#include "convert/file_conversion.h"
#include "helpers/folder_helpers.h"
#include "helpers/sound_service.h"
#include "helpers/window_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

std::string localPath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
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
    const std::string path = localPath(fname);
    engine::Result<convert::LoadedMaster> read = convert::LoadedMaster::read(path, work);
    if (!read)
        return read.error();
    // The window sizes its work by frames times channels: a product that must fit.
    const convert::SourceFacts &facts = read.value().facts();
    std::int64_t samples = 0;
    if (__builtin_mul_overflow(facts.frames, facts.channels, &samples))
        return engine::Error { "cannot read " + engine::quoted(path)
                + ": it claims more samples than Tonvare can count",
            engine::ErrorKind::TooLarge, path };
    LoadedMaster loaded;
    loaded.master = std::move(read.value());
    return loaded;
}

void PitchSession::adopt(LoadedMaster master)
{
    m_loaded = std::move(master.master);
    if (const convert::SoundInfo *info = m_loaded.soundInfo()) {
        // The samples of a conversion from a sound master are in its work file, not in obuf.
        m_obuf.clear();
        m_soundMaster = SoundMaster { m_loaded.path(), *info };
    } else {
        m_soundMaster.reset();
    }
    m_workFileShift.reset();
    m_saveNotice.clear();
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
    return hasMaster() ? &m_loaded.facts() : nullptr;
}

int PitchSession::masterSampleRate() const
{
    return hasMaster() ? m_loaded.facts().sampleRate : 0;
}

std::optional<std::int64_t> PitchSession::resultFrames() const
{
    if (!hasWorkFile())
        return std::nullopt;
    return m_workFileFrames;
}

std::int64_t PitchSession::masterSampleCount() const
{
    // readMaster() has checked that the product fits.
    return m_loaded.facts().frames * m_loaded.facts().channels;
}

QString PitchSession::workFile() const
{
    return QDir(m_workFolder).filePath(QLatin1String(engine::workFileName));
}

bool PitchSession::hasWorkFile() const
{
    // Only a file this session wrote from the loaded master: the pitch is recorded by a Change
    // that wrote it and forgotten when another master comes.
    return m_workFileShift.has_value() && QFileInfo::exists(workFile());
}

std::optional<int> PitchSession::workFilePitch() const
{
    if (!m_workFileShift)
        return std::nullopt;
    return m_workFileShift->pitchValue();
}

engine::Result<void> PitchSession::change(int v)
{
    return change(PitchShift::fromPitchValue(v));
}

engine::Result<void> PitchSession::change(const PitchShift &shift)
{
    beginChange();
    const engine::Result<void> converted = convert(shift);
    finishChange(shift, converted);
    return converted;
}

void PitchSession::beginChange()
{
    stopSound();
}

engine::Result<void> PitchSession::convert(int v, engine::WorkProgress *work)
{
    return convert(PitchShift::fromPitchValue(v), work);
}

engine::Result<void> PitchSession::convert(const PitchShift &shift, engine::WorkProgress *work)
{
    const engine::Result<std::int64_t> converted = shift.isFine()
        ? m_loaded.convertToWorkFileByCents(
            shift.cents(), m_quality, localPath(workFile()), m_obuf, work)
        : m_loaded.convertToWorkFile(
            shift.pitchValue(), m_quality, localPath(workFile()), m_obuf, work);
    if (!converted)
        return converted.error();
    m_convertedFrames = converted.value();
    return {};
}

void PitchSession::finishChange(
    int v, const engine::Result<void> &converted, const engine::WorkProgress *work)
{
    finishChange(PitchShift::fromPitchValue(v), converted, work);
}

void PitchSession::finishChange(const PitchShift &shift, const engine::Result<void> &converted,
    const engine::WorkProgress *work)
{
    if (converted) {
        m_saveNotice.clear();
        m_workFileShift = shift;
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
        m_workFileShift.reset();
}

engine::Result<void> PitchSession::discardWorkFile()
{
    const std::string path = localPath(workFile());
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        const int code = errno;
        return engine::systemError(engine::ErrorKind::Delete, "delete", path, code);
    }
    m_workFileShift.reset();
    return {};
}

QString PitchSession::suggestedName(const QString &text) const
{
    if (!m_workFileShift)
        return {};
    std::string mark = m_workFileShift->isFine() ? centsMark(*m_workFileShift)
                                                 : std::to_string(m_workFileShift->pitchValue());
    mark += helpers::qualityMark(m_workFileQuality);
    return QString::fromStdString(engine::suggestedName(mark, text.toStdString()));
}

engine::Result<SaveOutcome> PitchSession::save(const QString &text)
{
    // A bare name: the dialog opens in the folder it showed last.
    engine::Result<std::optional<QString>> saved = copyToChosenFile(suggestedName(text));
    if (!saved)
        return saved.error();
    if (!saved.value())
        return SaveOutcome::Cancelled;
    const std::string folder = engine::savedFolder(localPath(*saved.value()));
    helpers::shopen(m_dialog.owner(), QFile::decodeName(folder.c_str()));
    return SaveOutcome::Saved;
}

engine::Result<SaveOutcome> PitchSession::saveAs(const QString &text)
{
    // A full path in the master's folder, so that the dialog opens there; the folder with a
    // trailing "/" when there is no name to suggest.
    const QString name = suggestedName(text);
    const QDir folder = QFileInfo(QFile::decodeName(m_loaded.path().c_str())).absoluteDir();
    const QString preset =
        name.isEmpty() ? folder.path() + QLatin1Char('/') : folder.filePath(name);
    engine::Result<std::optional<QString>> saved = copyToChosenFile(preset);
    if (!saved)
        return saved.error();
    return saved.value() ? SaveOutcome::Saved : SaveOutcome::Cancelled;
}

engine::Result<std::optional<QString>> PitchSession::copyToChosenFile(const QString &preset)
{
    // Both commands look for the work file before the dialog, so that a user is not asked for a
    // name that nothing will be saved under, and stop the sound only after it, so that a cancel
    // leaves the sound playing.
    if (!hasWorkFile())
        return engine::Error { nothingToSaveText.toStdString() };
    m_dialog.setCancelError(true);
    m_dialog.setFilter(saveFilter);
    m_dialog.setFileName(preset);
    if (m_dialog.showSave(m_dialog.owner()) == helpers::DialogResult::Cancelled) {
        // Quiet by design: a cancelled save dialog ends the command, and as nothing has been
        // touched yet the work file and the sound playing stay as they were.
        return std::optional<QString>();
    }
    const QString destination = m_dialog.fileName();
    stopSound();
    // The window does not yet tell the user about a save written over in place.
    std::string notice;
    const engine::Result<engine::WriteMethod> saved =
        convert::moveWorkFile(localPath(workFile()), localPath(destination), &notice);
    m_saveNotice = QString::fromStdString(notice);
    // A save onto the work file itself keeps it; any other moves the sound away.
    if (!hasWorkFile())
        m_workFileShift.reset();
    if (!saved)
        return saved.error();
    return std::optional<QString>(destination);
}

void PitchSession::stopSound()
{
    m_sound.play(helpers::stopRequestPath, helpers::soundAsync);
}

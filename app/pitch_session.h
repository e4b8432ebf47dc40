// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The work of one run of the program, apart from any window: the master loaded last, the samples
// converted from it (obuf), the work file that holds the converted sound between Change and a save,
// and the pitch value of the sound in that file. It runs the load, Change, SAVE and Save as
// sequences through the sound and dialog services it is given, and hands every failure back as an
// engine::Error for its caller to show. The window owns one and calls it; a test drives it with
// fake services and no widgets.

#include "app/pitch_shift.h"
#include "convert/loaded_master.h"
#include "convert/sound_formats.h"
#include "convert/source_facts.h"
#include "engine/pitch_engine.h"
#include "engine/sound_samples.h"
#include "helpers/clean_resampler.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace helpers {
class CommonDialog;
class SoundService;
} // namespace helpers

// What SAVE and Save as say when there is no work file to copy: none was written yet, or the last
// save moved it away.
inline const QString nothingToSaveText =
    QStringLiteral("There is nothing to save: press Change first.");

// The filter of the save dialogs: the containers a save writes, each with the extension it gets
// first.
inline const QString saveFilter = QStringLiteral(
    "WAV|*.wav|FLAC|*.flac|AIFF|*.aiff;*.aif|Ogg Vorbis|*.ogg|Opus|*.opus|W64|*.w64|RF64|*.rf64|"
    "CAF|*.caf|AU|*.au|MP3|*.mp3");

// How a save command that did not fail ended.
enum class SaveOutcome {
    Saved,
    // The user cancelled the save dialog; nothing was touched.
    Cancelled,
};

class PitchSession
{
public:
    // `workFolder`: the folder that holds the work file, which must exist for a Change to write it.
    // The session keeps the references for its lifetime.
    PitchSession(
        helpers::SoundService &sound, helpers::CommonDialog &dialog, const QString &workFolder);

    // A master in another format: its path and what libsndfile reports about it.
    struct SoundMaster
    {
        std::string path;
        convert::SoundInfo info;
    };

    // A master read from its file and not yet in a session: what readMaster() gives and adopt()
    // takes. Move-only; what it holds is the session's business.
    class LoadedMaster
    {
    public:
        LoadedMaster(LoadedMaster &&) noexcept = default;
        LoadedMaster &operator=(LoadedMaster &&) noexcept = default;
        LoadedMaster(const LoadedMaster &) = delete;
        LoadedMaster &operator=(const LoadedMaster &) = delete;
        ~LoadedMaster() = default;

        // What was read, for a look before it is adopted (a waveform's summary, made on the same
        // thread): an 8-bit master's image (empty buffers for any other master) and any other
        // master's samples (nullptr for an 8-bit one). Adopting the master moves the buffers
        // without copying them, so pointers into them stay good while the session holds it.
        const engine::Master &eightBit() const { return master.eightBit(); }
        const engine::SoundSamples *samples() const { return master.samples(); }

    private:
        friend class PitchSession;
        LoadedMaster() = default;

        convert::LoadedMaster master;
    };

    // Checks the master at `fname` and reads it whole, from one opening of the file: an 8-bit mono
    // WAV that the header rule reads into master() once adopted, any other sound libsndfile reads
    // into soundSamples() at its own sample width. Touches nothing of any session, so it may run on
    // any thread. With `work`, it reports the share of the file read so far, and once `work` is
    // cancelled it stops with engine::cancelledError(). A refused or unreadable file fails with
    // the reason, naming the file.
    static engine::Result<LoadedMaster> readMaster(
        const QString &fname, engine::WorkProgress *work = nullptr);
    // Makes `master` the loaded master, in place of the one before; the work file, made from the
    // master before, is no longer offered for saving until the next Change.
    void adopt(LoadedMaster master);
    // readMaster(fname), then adopt() on success; a failure leaves the session as it was.
    engine::Result<void> load(const QString &fname);

    bool hasMaster() const { return !m_loaded.isEmpty(); }
    // The path the loaded master was read from; empty when none is loaded.
    const std::string &masterPath() const { return m_loaded.path(); }
    // htext, factf, hbuf and dbuf of the last 8-bit master loaded (empty buffers before the first,
    // and while a sound master is loaded).
    const engine::Master &master() const { return m_loaded.eightBit(); }

    // The loaded sound master; none while the master is an 8-bit one (or none is loaded).
    const std::optional<SoundMaster> &soundMaster() const { return m_soundMaster; }
    // The number of samples in the loaded master (frames times channels), 0 before the first.
    std::int64_t masterSampleCount() const;
    // What the loaded master is (container, sample format, channels, rate, frames); nullptr when
    // none is loaded.
    const convert::SourceFacts *masterFacts() const;
    // The loaded master's sample rate in frames per second, whatever its kind; 0 when none is
    // loaded or an 8-bit master's header names none.
    int masterSampleRate() const;
    // The loaded master in memory at its own sample width, for any master but an 8-bit mono one
    // (which is in master()); nullptr when none is loaded.
    const engine::SoundSamples *soundSamples() const { return m_loaded.samples(); }
    // The samples of the last conversion and one trailing 0; empty before the first and after a
    // cancelled one.
    const std::vector<std::uint8_t> &obuf() const { return m_obuf; }

    // The work folder as given, and the work file "vorpel.wav" in it.
    QString workFolder() const { return m_workFolder; }
    QString workFile() const;
    // Whether there is a work file to save: one that a Change of this session made from the master
    // now loaded, still there. A work file that another run left, or one made from an earlier
    // master, does not count.
    bool hasWorkFile() const;
    // The pitch value v of the sound in the work file: that of the last Change, while the file it
    // wrote is there. None before the first Change, after a save moved the file away, after a
    // Change that could not write it, and after another master was loaded.
    std::optional<int> workFilePitch() const;
    // The exact shift of the sound in the work file, when workFilePitch() is set: for a fine one,
    // workFilePitch() gives the pitch value nearest to it.
    std::optional<PitchShift> workFileShift() const { return m_workFileShift; }
    // The frames of the sound in the work file while it is offered for saving (see hasWorkFile()),
    // as the Change that wrote it counted them; none otherwise.
    std::optional<std::int64_t> resultFrames() const;

    // How the next convert() changes the pitch: the tape rule (the default), clean, band-limited
    // resampling to the same length and format (helpers/clean_resampler.h), or the pitch alone
    // to the master's length (helpers/keep_length.h). Set it before a Change, never while
    // convert() runs.
    void setQuality(helpers::Quality quality) { m_quality = quality; }
    helpers::Quality quality() const { return m_quality; }
    // The quality the sound in the work file was made in; meaningful while workFilePitch() is set.
    helpers::Quality workFileQuality() const { return m_workFileQuality; }

    // Change at pitch v in one go: beginChange(), convert(v), then finishChange(v, ...).
    engine::Result<void> change(int v);
    // Change in three steps, for a caller that converts on another thread. beginChange() asks the
    // sound service to stop the sound in progress. convert() converts the master at v into obuf and
    // writes the work file (a sound master: converted by the double-precision tape rule into a WAV
    // work file in the master's sample format); it may run on any thread, and while it runs nothing
    // else of the session may be called. With `work`, it reports its progress there, and a cancel
    // stops it with engine::cancelledError() and leaves the work file as it was. finishChange()
    // takes convert()'s result: on success it records v as the work file's pitch and plays the work
    // file asynchronously, unless `work` was cancelled meanwhile (the Change was done before the
    // cancel came: the new work file stays, silent); on failure it plays nothing, and a cancelled
    // Change keeps the pitch of the work file from before.
    void beginChange();
    engine::Result<void> convert(int v, engine::WorkProgress *work = nullptr);
    void finishChange(
        int v, const engine::Result<void> &converted, const engine::WorkProgress *work = nullptr);
    // The same three steps at any shift: one that is a pitch value converts as at that v, a fine
    // one by the double-precision tape rule with the shift in cents, an 8-bit master too (see
    // convert::LoadedMaster::convertToWorkFileByCents).
    engine::Result<void> change(const PitchShift &shift);
    engine::Result<void> convert(const PitchShift &shift, engine::WorkProgress *work = nullptr);
    void finishChange(const PitchShift &shift, const engine::Result<void> &converted,
        const engine::WorkProgress *work = nullptr);
    // The root key the next Change's result states in place of the master's moved by the change:
    // the note a Tune put the pitch on; none for any other pitch. A master that states no root key
    // gets none either way.
    void setTunedRoot(std::optional<double> root) { m_loaded.setResultRoot(root); }
    // The line the last SAVE or Save as said of what the chosen container dropped of the master's
    // loops and root key ("FLAC keeps no loop points: the loop was not saved"); empty when it
    // dropped nothing, and from the next Change or load on.
    QString saveNotice() const { return m_saveNotice; }
    // Deletes the work file, if there is one, and forgets its pitch. Fails with the engine's reason
    // when it cannot be deleted.
    engine::Result<void> discardWorkFile();

    // The name the save dialogs suggest: v of the sound in the work file, "_", then `text` (what
    // the name box holds), made a plain file name: 50 and "voice.wav" give "50_voice.wav". Other
    // modes have helpers::qualityMark after v: "50_clean_voice.wav", "50_kl_voice.wav",
    // "50_klf_voice.wav". A fine shift gives the mark the converter's --cents gives in place of
    // v: "-23c_voice.wav". Empty when no Change of this run wrote the
    // work file, so nothing is made up.
    QString suggestedName(const QString &text) const;

    // SAVE: when there is no work file, fails with nothingToSaveText before any dialog. Otherwise
    // shows the save dialog over the dialog service's owner (CommonDialog::owner()), preset with
    // suggestedName(text) as a bare name so that it opens in the folder it showed last; a cancel
    // ends it there. Then it stops the sound, copies the work file to the chosen file, deletes the
    // work file and asks the desktop to show the folder that holds the copy. A failed copy or
    // delete fails with the engine's reason. The copy is the work file's bytes when the chosen
    // name ends in .wav or in an extension libsndfile knows no container by; otherwise the work
    // file re-encoded in the container the extension names (.flac, .aiff, .ogg, ...). Either way
    // it is written whole before it replaces a file.
    engine::Result<SaveOutcome> save(const QString &text);
    // Save as: the same, but the dialog is preset with suggestedName(text) in the master's folder
    // (the folder and a "/" when the name is empty), so it opens there, and no folder is shown
    // after.
    engine::Result<SaveOutcome> saveAs(const QString &text);

    // Asks the sound service to end the sound in progress.
    void stopSound();

private:
    // The steps SAVE and Save as share, in the same order: look for the work file, show the dialog
    // preset with `preset`, stop the sound, copy. Gives the chosen destination when saved, none
    // when the dialog was cancelled.
    engine::Result<std::optional<QString>> copyToChosenFile(const QString &preset);

    helpers::SoundService &m_sound;
    helpers::CommonDialog &m_dialog;
    QString m_workFolder;
    convert::LoadedMaster m_loaded;
    std::vector<std::uint8_t> m_obuf;
    std::optional<SoundMaster> m_soundMaster;
    // The frames of the last conversion, taken as the work file's by finishChange().
    std::int64_t m_convertedFrames = 0;
    std::int64_t m_workFileFrames = 0;
    std::optional<PitchShift> m_workFileShift;
    helpers::Quality m_quality = helpers::Quality::Tape;
    helpers::Quality m_workFileQuality = helpers::Quality::Tape;
    QString m_saveNotice;
};

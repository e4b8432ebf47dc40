// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The main window `Form1`. A master comes in by a file drop (on the window or on Text1) or through
// the Open dialog; fdrop has the session check and read it and shows its name in Text1. The slider
// pitchc sets the pitch value, shown in octaves (Label1) and as a rate change in percent (Label3).
// Change (Command1), SAVE (Command4) and Save as (sva) are the session's: Change converts the
// master into the work file and plays it, on a worker thread when the master is large, with a
// progress dialog that shows the percentage done; the saves copy the work file to a name the user
// picks. Play > Clean resampling and Keep length (with Keep formants) choose the tape rule,
// band-limited resampling or the pitch alone at the master's length for Change (and the live
// preview); the status line under the controls says which one made the work file. STOP
// asks the sound service to end playback and cancels a Change on the worker (as do Escape and
// Cancel in the progress dialog); About shows the splash window's About box while the window goes
// on; and every failure reaches the user through showMessage(). Under the controls, which keep
// their places and sizes, the waveform strip takes the rest of the window.

#include "analysis/pitch_detector.h"
#include "app/pitch_session.h"
#include "app/pitch_shift.h"
#include "engine/pitch_engine.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

class LivePreview;
class QAction;
class QLabel;
class QLineEdit;
class QLocale;
class QMenu;
class QProgressDialog;
class QPushButton;
class QScrollBar;
class QTimer;
class SplashWindow;
class PlayPosition;
class WaveformStrip;

namespace engine {
class WaveformSummary;
}

namespace helpers {
class CommonDialog;
class MessageBoxService;
class PreviewOutput;
class SoundService;
} // namespace helpers

// The program's title: the main window's caption and every message box's.
inline const QString programTitle = QStringLiteral("Tonvare");
// The Attention message: which sounds the window reads.
inline const QString attentionText = QStringLiteral(
    "Any WAV, AIFF, FLAC, Ogg, W64, RF64, CAF, AU or MP3 sound; 8-bit mono WAV converts "
    "exactly as ever");
// The filter of the Open dialog: every sound the window reads, then each container, then every
// file.
inline const QString masterFilter = QStringLiteral(
    "Sound files|*.wav;*.wave;*.aif;*.aiff;*.aifc;*.flac;*.ogg;*.oga;*.opus;*.w64;*.rf64;*.caf;"
    "*.au;*.snd;*.mp3|WAV|*.wav;*.wave|AIFF|*.aiff;*.aif;*.aifc|FLAC|*.flac|Ogg|*.ogg;*.oga;*.opus|"
    "W64|*.w64|RF64|*.rf64|CAF|*.caf|AU|*.au;*.snd|MP3|*.mp3|All files|*.*");
// What the window says after a drop of several files, of which it loads only the first (%1) and
// not the others (%2 of them).
QString droppedOthersText(const QString &first, int others);
// The work folder's name, in the program's folder.
inline const QString workFolderName = QStringLiteral("Wav_tmp");
// What the window says, once a run, when a sound could not be played because there is no audio
// output; %1 is the work file.
inline const QString noSoundOutputText =
    QStringLiteral("No sound can be played: there is no audio output (is a sound server running?). "
                   "The converted sound is in \"%1\"; save it or play it with another program.");
// The same, said when the live preview finds no output before any Change.
inline const QString noPreviewOutputText = QStringLiteral(
    "No sound can be played: there is no audio output (is a sound server running?).");
// The status line's text: which pitch and mode the sound in the work file was made in (%1 the
// pitch value, %2 helpers::qualityName: "tape", "clean", "keep-length" or "keep-formants"), or that
// there is none.
inline const QString workFileStatusText = QStringLiteral("Work file made at %1 in %2 mode");
// The pitch the status line names: v for a shift that is a pitch value ("50"), else the mark of
// its name ("-23c").
QString workFileMark(const PitchShift &shift);
inline const QString noWorkFileStatusText = QStringLiteral("No work file: press Change");
// The progress dialog's text during a long Change or load, and its button, which cancels them.
inline const QString convertingText = QStringLiteral("Converting...");
inline const QString loadingText = QStringLiteral("Loading...");
inline const QString cancelChangeText = QStringLiteral("Cancel");

// The waveform strip's caption after a Change: the result's length (%1, as soundLength gives it).
// The picture stays the master's, for the result is the same sound in another time.
inline const QString resultCaptionText = QStringLiteral("Result: %1");
// What the status line says of the master before the first load.
inline const QString noMasterStatusText =
    QStringLiteral("No master: drop a sound here or use Open");
// A sound's length of `frames` at `sampleRate`: minutes, seconds and hundredths cut (not rounded)
// with the locale's decimal separator, "0:12.48", and hours in front from an hour on, "1:02:03.04".
QString soundLength(std::int64_t frames, int sampleRate, const QLocale &locale);
// The status line's text for a master: container, sample format, channels, rate and length,
// "FLAC · 16-bit · stereo · 44.1 kHz · 0:12.48", and after a Change the result's length,
// "… · 0:12.48 → 0:08.83".
QString masterStatusText(const convert::SourceFacts &facts,
    std::optional<std::int64_t> resultFrames, const QLocale &locale);

// The status line's words for a master's loops and root key: its first loop's start and end in
// seconds with three decimals (and how many there are when more), and its root key as the nearest
// note and the offset in whole cents (a true minus sign, no offset when it rounds to 0):
// "loop 3.000–5.000 s · root G4 +12 ct", "loop 0.500–0.750 s (1 of 2)", "root C4". Empty when the
// master states neither.
QString instrumentStatusText(const engine::SoundSamples &samples, const QLocale &locale);
// Play > "Write the detected root into the master…", shown for a master whose container holds a
// root key (WAV, AIFF) and enabled once its pitch is known; and what it asks first (%1 the note as
// the status line tells a root, %2 the master's file name).
inline const QString writeRootText = QStringLiteral("Write the detected root into the master…");
inline const QString writeRootQuestionText =
    QStringLiteral("Write %1 as the root key into \"%2\"? Its sound stays as it is; only the "
                   "instrument data a sampler reads changes.");

// Label1's text for pitch value v: v/100 octaves in general number format (no exponent, no
// trailing zeros) with the locale's decimal separator: 0, 0.05, 1, -1.5.
QString octaveReadout(int v, const QLocale &locale);
// Label3's text for pitch value v: the rate change 100 * 2^(v/100) - 100 percent with one decimal
// and the sign always shown, zero as "+0.0": +41.4, -64.6.
QString rateReadout(int v, const QLocale &locale);

// The third readout, the pitch value v in semitones: 12 * v / 100 with two decimals, the locale's
// decimal separator, and a sign always (a true minus sign, U+2212): +6.00 st, −0.96 st, +0.00 st.
QString semitoneReadout(int v, const QLocale &locale);
// What the window says of a master's detected pitch: the nearest note, the offset in whole cents
// and the frequency with one decimal, "Master: A3 −12 ct (219.2 Hz)"; "Master: no clear pitch"
// when it has none.
QString masterNoteReadout(const analysis::PitchEstimate &estimate);
// The note that pitch value v makes of a master at `hz` (hz * 2^(v / 100)) and its offset in whole
// cents: "→ C4 −3 ct".
QString tunedNoteReadout(double hz, int v);
// The same for any shift: hz * 2^(cents / 1200).
QString tunedNoteReadout(double hz, const PitchShift &shift);
// Tune: the shift that puts a master at `hz` on the note nearest to what it sounds at shift
// `current` (the nearest one within one and a half octaves, at the range's ends), to the nearest
// tenth of a cent: 100 * (note - noteNumber(hz)). 451 Hz (A4 +42.75 cents) from 0 gives -42.8
// cents.
PitchShift nearestNoteShift(double hz, const PitchShift &current);
// The shift that moves a master at `hz` onto note number `note`, to the nearest tenth of a cent,
// clamped to one and a half octaves.
PitchShift shiftForNote(double hz, int note);
// The name Tune to gives a submenu of the notes of `octave`: "Octave 4".
QString tuneToOctaveText(int octave);
// The mark after the master's own note in Tune to: "A4 (master)".
inline const QString tuneToMasterMark = QStringLiteral(" (master)");

// The services the window uses; it holds the references for its lifetime.
struct MainWindowServices
{
    helpers::SoundService &sound;
    helpers::CommonDialog &dialog;
    helpers::MessageBoxService &messages;
    // Plays the live preview; none: the Play menu is there and the preview is silent.
    helpers::PreviewOutput *preview = nullptr;
};

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Builds the window and runs its load step: the work folder "Wav_tmp" is created in
    // `applicationFolder` (the program's folder) when nothing of that name exists there. When it
    // cannot be created there, the work folder is "Wav_tmp" in `userDataFolder` instead.
    MainWindow(const MainWindowServices &services, const QString &applicationFolder,
        const QString &userDataFolder, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Loads the master at `fname`: checks it, reads it, shows its bare name in Text1 and enables
    // Change and SAVE. A refused or unreadable master is reported with showError() and changes
    // nothing. Ignored while a Change is converting. A file of at least setBackgroundLoadBytes() is
    // read on the worker, so the window goes on: the progress dialog shows when it takes a while
    // and can cancel it, and the master before stays until the new one is read whole. A load still
    // under way is cancelled by the next one.
    void fdrop(const QString &fname);
    // The same load on the window's thread, without the message: a refused or unreadable master's
    // reason is handed back for the caller to show, and nothing changes. Not to be called while
    // the worker is busy.
    engine::Result<void> loadMaster(const QString &fname);

    // Shows `text` in a message box captioned with the program's title. The one place where the
    // window turns something into a message the user sees.
    void showMessage(const QString &text);
    // Shows an engine failure's message with showMessage().
    void showError(const engine::Error &error);

    // The session: the master, obuf, the work file and its pitch. Not to be used while
    // isConverting(): the worker is using it.
    PitchSession &session() { return m_session; }
    const engine::Master &master() const { return m_session.master(); }
    bool hasMaster() const { return m_session.hasMaster(); }
    // Whether a Change is converting on the worker thread.
    bool isConverting() const { return m_worker.joinable() && m_job == Job::Change; }
    // Whether a master is being read on the worker thread.
    bool isLoading() const { return m_worker.joinable() && m_job == Job::Load; }
    // Master files of at least this many bytes load on the worker; smaller ones on the window's
    // thread, at once. The default, 1 MiB, reads in a few milliseconds and decodes, compressed,
    // in well under a tenth of a second.
    void setBackgroundLoadBytes(std::int64_t bytes) { m_backgroundLoadBytes = bytes; }
    // Masters whose converted samples take at least this many bytes convert on a worker thread;
    // smaller ones convert on the window's thread, at once. The default, 8 MiB, is about a tenth
    // of a second of work (bench/change_bench.cpp). With clean resampling each sample counts ten
    // times.
    void setBackgroundChangeBytes(std::size_t bytes) { m_backgroundChangeBytes = bytes; }
    // How long a Change on the worker runs before the progress dialog shows, in milliseconds.
    void setProgressDelay(int milliseconds) { m_progressDelay = milliseconds; }
    // Cancels the work on the worker: a Change stops at its next check, nothing is played, and the
    // work file stays as it was before the Change; a load stops and the master before stays. Does
    // nothing when the worker is idle.
    void cancelChange();
    // Makes the progress that each Change or load on the worker shares with the window: a plain
    // engine::WorkProgress unless a test gives another, to act while the work is under way.
    using WorkProgressMaker = std::function<std::shared_ptr<engine::WorkProgress>()>;
    void setWorkProgressMaker(WorkProgressMaker maker) { m_makeWorkProgress = std::move(maker); }
    // The slider's pitch value v, -150..150, in hundredths of an octave.
    int pitch() const;
    // The shift set: the slider's, or a fine one typed in the semitone readout, stepped by cent or
    // set by Tune, which the slider shows at its nearest pitch value.
    PitchShift shift() const { return m_shift; }
    // Sets the shift as those do: the slider moves to the nearest pitch value, the readouts show
    // the exact shift, and the live preview plays at it.
    void setShift(const PitchShift &shift);
    // Text1's current text, as the user may have edited it.
    QString text1() const;
    // The pitch detected for the loaded master; none before the first load and while the
    // detection of the last one runs.
    const std::optional<analysis::PitchEstimate> &detectedPitch() const { return m_detected; }

    // The waveform strip under the controls, which takes the rest of the window: it shows the
    // summary and loops it is handed (WaveformStrip::setSound).
    WaveformStrip &waveformStrip() { return *m_waveform; }

    helpers::SoundService &sound() { return m_services.sound; }

    // The work folder in use, without a trailing "/".
    QString workFolder() const { return m_session.workFolder(); }
    // Where the About box finds its sounds: "media" in the program's folder.
    QString mediaFolder() const;
    // The work file, "vorpel.wav" in the work folder: the last converted sound until a save.
    QString workFile() const { return m_session.workFile(); }
    // The name the save dialogs suggest: the v of the sound in the work file, "_", then Text1's
    // text as it stands (50_voice.wav). Empty when no Change wrote the work file.
    QString suggestedName() const;

signals:
    // A Change has ended, converted or not.
    void changeFinished();
    // The pitch of the master loaded last has been detected (or found unclear).
    void pitchDetected();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void createControls();
    void createMenu();
    void placeControls();
    // The slider moved to v: a shift of its own, unless v is the value nearest to the fine
    // shift just set.
    void sliderMoved(int v);
    void updateReadouts();
    // Takes the shift typed in the semitone readout; text that is no shift is put back.
    void takeTypedShift();
    // Adds the fine steps of one cent to the Play menu.
    void createFineStepMenu(QMenu *play);
    // Fills Tune to for a master at `hz`, by octave, and marks the master's note.
    void fillTuneTo(double hz);
    // Marks in Tune to the note the shift set puts the master on.
    void markTuneTarget();
    // The note the shift set makes of the master, when its pitch is known.
    void updateTunedNote();
    // Adds Tune and Tune to to the Play menu.
    void createTuneMenu(QMenu *play);
    // Adds "Write the detected root into the master…" to the Play menu.
    void createRootMenu(QMenu *play);
    // Shows the root item for a master whose container holds a root key.
    void updateRootAction();
    // Asks, then writes the detected pitch as the master's root key, and loads the master again.
    void writeDetectedRoot();
    // Remembers that `shift` puts the master on `note`, the root its result states.
    void rememberTunedNote(const PitchShift &shift, int note);
    // Starts detecting the pitch of the master just loaded from `fname`, on a worker thread, after
    // stopping a detection still running.
    void detectPitch(const QString &fname);
    void stopDetection();
    void showDetection(const analysis::PitchEstimate &estimate);
    void tune();
    void openMaster();
    void stopSound();
    void endProgram();
    void showAttention();
    void showAbout();
    void change();
    // Reads the master at `fname` on the worker.
    void startBackgroundLoad(const QString &fname);
    // A master read and summarised for the strip, on its way to the session.
    struct ReadMaster
    {
        PitchSession::LoadedMaster master;
        // None when no summary could be made: the strip then stays empty.
        std::shared_ptr<const engine::WaveformSummary> summary;
        // The largest steps the live preview bridges by, of the one kind of master it is.
        std::optional<int> largestStep;
        std::optional<std::array<double, 8>> largestSteps;
    };
    // Reads the master at `fname`, its summary and the preview's largest steps, on any thread: the
    // read takes the first 90 % of `work`'s progress and the summary the rest.
    static engine::Result<ReadMaster> readWithSummary(
        const QString &fname, engine::WorkProgress *work);
    // Takes the master the worker of `work` read, unless the window ended that load already.
    void finishBackgroundLoad(const QString &fname,
        const std::shared_ptr<engine::WorkProgress> &work, engine::Result<ReadMaster> &loaded);
    // Makes `loaded`, read from `fname`, the session's master and shows it.
    void adoptMaster(const QString &fname, ReadMaster loaded);
    // Takes the result of a Change on the worker of `work`, unless the window ended it already.
    void finishBackgroundChange(const PitchShift &shift,
        const std::shared_ptr<engine::WorkProgress> &work, const engine::Result<void> &converted);
    // Ends a Change: says why it failed (a cancel needs no words), or that nothing can be heard.
    void reportChange(const engine::Result<void> &converted);
    // Shows in the status line what the master and the work file are, and how the preview is.
    void updateStatus();
    // Enables or disables the commands that use the master or the work file, for work on the
    // worker; STOP and END stay enabled, and Open too during a load.
    void setBusy(bool busy);
    void showProgress();
    void updateProgress();
    // Says once a run that nothing can be heard, when the sound service has found no output.
    void tellWhenNoOutput();
    // Cancels the work on the worker and waits for it to end; its result is dropped.
    void endWorker();
    void save();
    void saveAs();
    // Accepts a drag that carries files, refuses any other.
    void acceptFileDrag(QDragMoveEvent *event);
    // The text a save names the file after: Text1's, unless it still shows its placeholder.
    QString nameText() const;

    MainWindowServices m_services;
    QString m_applicationFolder;
    PitchSession m_session;
    // Reads the session's master while it plays, so it is destroyed first.
    std::unique_ptr<LivePreview> m_livePreview;
    bool m_centred = false;
    bool m_toldNoOutput = false;
    std::size_t m_backgroundChangeBytes = std::size_t { 8 } << 20;
    std::int64_t m_backgroundLoadBytes = std::int64_t { 1 } << 20;
    int m_progressDelay = 500;
    // What the worker does while it runs.
    enum class Job { Change, Load };
    Job m_job = Job::Change;
    std::thread m_worker;
    // Shared with the worker: how far its Change has come, and the request to cancel it.
    std::shared_ptr<engine::WorkProgress> m_work;
    WorkProgressMaker m_makeWorkProgress = [] { return std::make_shared<engine::WorkProgress>(); };
    // Shows the progress dialog when a Change on the worker has run for m_progressDelay.
    QTimer *m_progressTimer = nullptr;
    // Brings the progress dialog's percentage up to date while it shows.
    QTimer *m_progressRefresh = nullptr;
    QProgressDialog *m_progress = nullptr;
    // The About box while it shows; it deletes itself.
    QPointer<SplashWindow> m_about;

    QLineEdit *m_text1 = nullptr;
    QPushButton *m_command1 = nullptr;
    QPushButton *m_command2 = nullptr;
    QPushButton *m_command3 = nullptr;
    QPushButton *m_command4 = nullptr;
    QLabel *m_label1 = nullptr;
    QLabel *m_label2 = nullptr;
    QLabel *m_label3 = nullptr;
    QLabel *m_label4 = nullptr;
    QLabel *m_masterStatus = nullptr;
    QLabel *m_workFileStatus = nullptr;
    QLabel *m_previewStatus = nullptr;
    // The semitone readout, where a shift may be typed.
    QLineEdit *m_semitones = nullptr;
    PitchShift m_shift;
    // True while setShift() moves the slider.
    bool m_settingShift = false;
    QAction *m_fineUp = nullptr;
    QAction *m_fineDown = nullptr;
    QLabel *m_masterNote = nullptr;
    QLabel *m_tunedNote = nullptr;
    WaveformStrip *m_waveform = nullptr;
    // The preview's heard frame, as the strip's position source.
    std::unique_ptr<PlayPosition> m_previewPosition;
    // Waits, for a second at most, until a preview just started is heard, then has the strip
    // follow it.
    QTimer *m_awaitHeard = nullptr;
    QElapsedTimer m_awaitHeardSince;
    QAction *m_tune = nullptr;
    QMenu *m_tuneTo = nullptr;
    QAction *m_writeRoot = nullptr;
    // The shift that Tune or Tune to set last, and the note it puts the master on; a Change at
    // that shift gives the result that note as its root key.
    std::optional<std::pair<PitchShift, int>> m_tunedRoot;
    std::optional<analysis::PitchEstimate> m_detected;
    // Counts the detections started, so that a late answer for an earlier master is dropped.
    unsigned m_detectionRun = 0;
    std::jthread m_detection;
    QScrollBar *m_pitchc = nullptr;
    QMenu *m_fl = nullptr;
    QAction *m_opn = nullptr;
    QAction *m_sva = nullptr;
    QAction *m_att = nullptr;
    QAction *m_abt = nullptr;
};

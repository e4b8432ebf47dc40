// SPDX-License-Identifier: GPL-3.0-or-later
#include "live_preview.h"

#include "app/pitch_shift.h"
#include "engine/master_reader.h"
#include "engine/preview_stream.h"
#include "engine/sound_preview_stream.h"
#include "helpers/clean_resampler.h"
#include "helpers/keep_length.h"
#include "helpers/preview_output.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QTimer>

// Builds the Play menu's actions, places the menu in the bar, and connects the actions and the
// slider to the preview. The preview keeps references to pitchc and nameBox, so both must outlive
// it.
LivePreview::LivePreview(
    helpers::PreviewOutput *output, QMainWindow &window, QScrollBar &pitchc, QLineEdit &nameBox)
    : m_output(output)
    , m_pitchc(pitchc)
    , m_nameBox(nameBox)
{
    QMenuBar *bar = window.menuBar();
    auto *play = new QMenu(QStringLiteral("&Play"), bar);
    play->setObjectName(QStringLiteral("play"));
    m_livePreview = play->addAction(QStringLiteral("Live preview"));
    m_livePreview->setObjectName(QStringLiteral("livePreview"));
    m_livePreview->setCheckable(true);
    // The L key toggles the preview anywhere in the window, not only from the open menu.
    m_livePreview->setShortcut(QKeySequence(Qt::Key_L));
    m_livePreview->setShortcutContext(Qt::WindowShortcut);
    m_loop = play->addAction(QStringLiteral("Loop"));
    m_loop->setObjectName(QStringLiteral("loop"));
    m_loop->setCheckable(true);
    // Loop is the one action that starts ticked.
    m_loop->setChecked(true);
    m_clean = play->addAction(QStringLiteral("Clean resampling"));
    m_clean->setObjectName(QStringLiteral("cleanResampling"));
    m_clean->setCheckable(true);
    m_keepLength = play->addAction(QStringLiteral("Keep length"));
    m_keepLength->setObjectName(QStringLiteral("keepLength"));
    m_keepLength->setCheckable(true);
    m_keepFormants = play->addAction(QStringLiteral("Keep formants"));
    m_keepFormants->setObjectName(QStringLiteral("keepFormants"));
    m_keepFormants->setCheckable(true);
    // Keep formants stays disabled until Keep length is ticked; the Keep length handler below
    // enables and disables it.
    m_keepFormants->setEnabled(false);
    QAction *hold = play->addAction(QStringLiteral("Hold M: original"));
    hold->setObjectName(QStringLiteral("holdM"));
    // Only a hint: M is handled by eventFilter, not by this action.
    hold->setEnabled(false);
    m_menu = play;

    // If no "att" action is found, before stays null and insertMenu puts Play at the end of the
    // bar. If several match, the last one wins.
    QAction *before = nullptr;
    for (QAction *action : bar->actions())
        if (action->objectName() == QLatin1String("att"))
            before = action;
    bar->insertMenu(before, play);
    // The shortcut works while the menu is closed, too.
    window.addAction(m_livePreview);

    // A failure that the output finds after the preview started shows within a quarter second.
    m_statusTimer = new QTimer(this);
    // 250 ms: a failure that the output reports later reaches the status line within a quarter
    // second.
    m_statusTimer->setInterval(250);
    connect(m_statusTimer, &QTimer::timeout, this, &LivePreview::updateStatus);

    connect(m_livePreview, &QAction::toggled, this, &LivePreview::setOn);
    // Loop changes the stream that is playing now, so the preview does not have to be rebuilt.
    connect(m_loop, &QAction::toggled, this, [this](bool loop) {
        if (engine::PreviewTransport *stream = transport())
            stream->setLoop(loop);
    });
    // Clean resampling and Keep length are two ways of changing the pitch: ticking one unticks
    // the other.
    connect(m_clean, &QAction::toggled, this, [this](bool clean) {
        if (clean)
            m_keepLength->setChecked(false);
        modeChanged();
    });
    connect(m_keepLength, &QAction::toggled, this, [this](bool keep) {
        if (keep)
            m_clean->setChecked(false);
        m_keepFormants->setEnabled(keep);
        modeChanged();
    });
    connect(m_keepFormants, &QAction::toggled, this, [this] { modeChanged(); });
    connect(&m_pitchc, &QScrollBar::valueChanged, this, &LivePreview::pitchChanged);
    // Watches the window's key events so that M can be held (see eventFilter).
    window.installEventFilter(this);
}

LivePreview::~LivePreview()
{
    // Stops the output before the streams it reads are destroyed.
    stop();
}

// Drops both streams and the master pointers, so nothing reads the old samples. It also forgets a
// play position chosen while the preview was off. The cached largest steps are replaced by the
// next masterChanged.
void LivePreview::masterAboutToChange()
{
    stop();
    m_stream.reset();
    m_soundStream.reset();
    m_master = nullptr;
    m_sound = nullptr;
    m_startFrame = 0;
}

// Ties the eight-slot steps array in these signatures to the stream's channel limit.
static_assert(engine::SoundPreviewStream::maximumChannels == 8);

// m_unknownRate is true only when a master is given without a usable rate. An empty buffer or a
// rate of 0 or less makes no stream, so transport() stays null and updateStatus reports why the
// preview is silent.
void LivePreview::masterChanged(
    const engine::Master *master, int sampleRate, std::optional<int> largestStep)
{
    masterAboutToChange();
    m_largestStep = largestStep;
    m_largestSteps.reset();
    m_sampleRate = sampleRate;
    m_unknownRate = master && sampleRate <= 0;
    if (master && !master->dbuf.empty() && sampleRate > 0) {
        m_master = master;
        makeStream();
        if (m_livePreview->isChecked())
            sound();
    }
    updateStatus();
}

// Here the parameter `sound` hides the member function, so the call below needs `this->`.
void LivePreview::masterChanged(const engine::SoundSamples *sound, int sampleRate,
    std::optional<std::array<double, 8>> largestSteps)
{
    masterAboutToChange();
    m_largestStep.reset();
    m_largestSteps = largestSteps;
    m_sampleRate = sampleRate;
    m_unknownRate = sound && sampleRate <= 0;
    if (sound && sound->frames > 0 && sampleRate > 0) {
        m_sound = sound;
        makeStream();
        if (m_livePreview->isChecked())
            this->sound();
    }
    updateStatus();
}

// Clean is checked first, so it wins if both were ticked. Keep formants counts only together with
// Keep length.
helpers::Quality LivePreview::quality() const
{
    if (m_clean->isChecked())
        return helpers::Quality::Clean;
    if (m_keepLength->isChecked())
        return m_keepFormants->isChecked() ? helpers::Quality::KeepFormants
                                           : helpers::Quality::KeepLength;
    return helpers::Quality::Tape;
}

void LivePreview::makeStream()
{
    // For the tape rule, clean stays null and the stream plays without a resampler.
    std::unique_ptr<engine::PreviewResampler> clean;
    if (helpers::keepsLength(quality())) {
        const bool formants = quality() == helpers::Quality::KeepFormants;
        // The last byte of dbuf is left out, as explained in the clean branch below. Example: a
        // 1001-byte buffer gives a span of 1000 samples.
        clean = m_sound
            ? helpers::KeepLengthPreviewResampler::create(*m_sound, m_sampleRate, formants)
            : helpers::KeepLengthPreviewResampler::create(
                std::span(m_master->dbuf.data(), m_master->dbuf.size() - 1), m_sampleRate,
                formants);
        if (!clean)
            qWarning(
                "Tonvare: no keep-length stream for the live preview; it plays the tape sound");
    } else if (m_clean->isChecked()) {
        // An 8-bit master without the size+1st byte, which is no sample.
        clean = m_sound
            ? helpers::CleanPreviewResampler::create(*m_sound, m_sampleRate)
            : helpers::CleanPreviewResampler::create(
                std::span(m_master->dbuf.data(), m_master->dbuf.size() - 1), m_sampleRate);
        // libsoxr refuses only when memory runs out; the preview then keeps to the tape rule.
        if (!clean)
            qWarning("Tonvare: no clean resampler for the live preview; it plays the tape sound");
    }
    // The steps are worked out once a master: a stream made without them reads every sample.
    if (m_sound) {
        // The steps are computed once per master and cached. The stream receives the address of
        // the cached value, and masterChanged resets it only after masterAboutToChange has dropped
        // the stream.
        if (!m_largestSteps)
            m_largestSteps = engine::SoundPreviewStream::largestSteps(*m_sound);
        m_soundStream = std::make_shared<engine::SoundPreviewStream>(
            *m_sound, m_sampleRate, std::move(clean), &*m_largestSteps);
    } else {
        if (!m_largestStep)
            m_largestStep = engine::PreviewStream::largestStepOf(m_master->dbuf);
        m_stream = std::make_shared<engine::PreviewStream>(
            m_master->dbuf, m_sampleRate, std::move(clean), m_largestStep);
    }
    // Not null here, since one of the two branches above just made a stream. The sustain loop,
    // loop, shift and hold are copied onto it, so a rebuilt stream keeps the current state.
    engine::PreviewTransport *stream = transport();
    // A master's first loop is its sustain loop, which Loop plays as a sampler does.
    if (m_sound && !m_sound->loops.empty())
        stream->setSustainLoop(m_sound->loops.front().start, m_sound->loops.front().end);
    stream->setLoop(m_loop->isChecked());
    stream->setShift(m_shiftTenths);
    stream->setHeld(m_held);
}

// At most one of the two streams exists at a time, because masterAboutToChange resets both before
// either is made again.
engine::PreviewTransport *LivePreview::transport() const
{
    if (m_soundStream)
        return m_soundStream.get();
    return m_stream.get();
}

// Notes whether the preview was sounding before stopping it. It restarts only in that case, and
// then from m_startFrame, not from where it was.
void LivePreview::modeChanged()
{
    if (!m_master && !m_sound)
        return;
    const bool sounding = m_output && m_output->previewPlaying();
    stop();
    makeStream();
    if (sounding && m_livePreview->isChecked())
        sound();
    updateStatus();
}

// Null when there is no output or stream, or while the preview is unticked.
std::optional<double> LivePreview::heardFrame() const
{
    if (!m_output || !transport() || !m_livePreview->isChecked())
        return std::nullopt;
    return m_output->previewHeardFrame();
}

// Example: with the preview off, a click at frame -50 stores 0. A playing tape stream only jumps
// to the new frame; any other mode stops and starts a fresh stream from there.
void LivePreview::playFrom(std::int64_t frame)
{
    engine::PreviewTransport *stream = transport();
    // With the preview off a click places the play line, and the next start plays from there.
    if (!stream || !m_livePreview->isChecked()) {
        m_startFrame = std::max<std::int64_t>(frame, 0);
        return;
    }
    if (m_output && m_output->previewPlaying() && quality() == helpers::Quality::Tape) {
        stream->playFrom(frame);
        return;
    }
    // Silent, clean or keeping the length: a new stream from there, as any start.
    if (m_output && m_output->previewPlaying())
        stop();
    sound(frame);
}

void LivePreview::updateStatus()
{
    // The checks go in order of priority: off, then no output, then no master (an unknown rate or
    // none), then a problem reported by the output. Otherwise the preview is on.
    QString status = previewOnText;
    if (!m_livePreview->isChecked()) {
        status = previewOffText;
    } else if (!m_output) {
        status = previewSilentText.arg(previewNoOutputReason);
    } else if (!m_master && !m_sound) {
        status = m_unknownRate ? previewSilentText.arg(previewNoRateReason) : previewNoMasterText;
    } else if (const QString problem = m_output->previewProblem(); !problem.isEmpty()) {
        status = previewSilentText.arg(problem);
    }
    // The timer runs only while the preview is ticked, checking the output for a problem it finds
    // later.
    if (m_livePreview->isChecked())
        m_statusTimer->start();
    else
        m_statusTimer->stop();
    // Repeated ticks with no change emit nothing.
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

bool LivePreview::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Auto-repeat is ignored, so only the real press holds and the real release lets go. M
        // with a modifier, or typed into the name box, passes through as usual. Accepting the
        // event keeps the key from reaching other controls.
        if (key->key() == Qt::Key_M && key->modifiers() == Qt::NoModifier && !key->isAutoRepeat()
            && QApplication::focusWidget() != &m_nameBox) {
            setHeld(event->type() == QEvent::KeyPress);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void LivePreview::setOn(bool on)
{
    // The slider tracks only while the preview is on: otherwise a drag changes v once, at its end.
    m_pitchc.setTracking(on);
    if (on)
        sound();
    else
        stop();
    updateStatus();
}

// A fine shift set by setShift is kept when the slider then moves to that shift's nearest value;
// any other value replaces the shift with the value's own.
void LivePreview::pitchChanged(int v)
{
    // The slider moved to the value nearest to a fine shift just set keeps that shift.
    if (PitchShift::fromTenths(m_shiftTenths).pitchValue() != v)
        m_shiftTenths = PitchShift::fromPitchValue(v).tenths();
    engine::PreviewTransport *stream = transport();
    if (!stream)
        return;
    stream->setShift(m_shiftTenths);
    // sound() does nothing while the preview is playing, so a move during playback only changes
    // the speed. A preview that stopped at its end starts again.
    if (m_livePreview->isChecked())
        sound();
}

void LivePreview::setShift(int tenths)
{
    // The shift is passed through PitchShift, so the stored value is the one that PitchShift
    // keeps.
    m_shiftTenths = PitchShift::fromTenths(tenths).tenths();
    engine::PreviewTransport *stream = transport();
    if (!stream)
        return;
    stream->setShift(m_shiftTenths);
    if (m_livePreview->isChecked())
        sound();
}

void LivePreview::setHeld(bool held)
{
    // Stored even without a stream, so the next makeStream applies it.
    m_held = held;
    engine::PreviewTransport *stream = transport();
    if (!stream)
        return;
    stream->setHeld(held);
    // Only the press starts the preview; releasing M leaves it playing.
    if (held && m_livePreview->isChecked())
        sound();
}

void LivePreview::sound(std::optional<std::int64_t> from)
{
    // Without a stream or an output there is nothing to play.
    if (!transport() || !m_output)
        return;
    if (m_output->previewPlaying())
        return;
    // A clean or keep-length stream starts from silence with a resampler of its own, made here
    // rather than cleared on the audio thread, where libsoxr or Rubber Band would allocate.
    if (quality() != helpers::Quality::Tape)
        makeStream();
    // Plays from `from` if given, otherwise from the frame a click chose while the preview was off
    // (0 by default).
    transport()->playFrom(from.value_or(m_startFrame));
    // The output gets a shared pointer, so it holds the stream too while it plays.
    if (m_soundStream)
        m_output->startPreview(m_soundStream, m_sampleRate);
    else
        m_output->startPreview(m_stream, m_sampleRate);
    emit started();
    updateStatus();
}

void LivePreview::stop()
{
    // Does nothing without an output or a stream.
    if (m_output && transport())
        m_output->stopPreview();
}

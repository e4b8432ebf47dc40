// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Play menu and the live preview behind it. While Live preview is ticked and a master is
// loaded, the master plays from memory at the slider's pitch, like a tape whose speed follows the
// slider: the slider tracks while dragged, and every change of its value changes the speed from
// where the tape is. Holding M plays the master unchanged from there. Loop makes each pass wrap to
// the start, or, for a master with a loop, plays to the loop's end and then the loop again and
// again, as a sampler does (the tape rule; Clean resampling replays the whole master); without it
// the preview stops at the end and the next slider move starts it again.
// STOP and Change cut the preview's sound (Live preview stays ticked; the next slider move or M
// starts it again from the start); unticking it ends the preview. With Clean resampling ticked the
// preview is band-limited and glides from pitch to pitch; with Keep length ticked (which unticks
// Clean resampling, and the other way round) it plays at the master's own speed and the pitch
// alone follows the slider, through Rubber Band, keeping the formants too with Keep formants.
// Live preview starts unticked, Loop ticked, and Clean resampling, Keep length and Keep formants
// unticked, every time.
//
// The window owns one (not as a child: it must go before the master it reads) and tells it when
// the master changes: an 8-bit master (engine::Master, played by engine::PreviewStream) or one of
// any other format (engine::SoundSamples, played by engine::SoundPreviewStream), each at the
// sample rate the window gives. Whatever cuts the preview's sound (STOP, Change, a save, the About
// sound) does so through the sound service; the output says whether the preview still sounds, and
// why not when it cannot play. statusText() says in a few words whether the preview is on, and why
// it is silent; heardFrame() gives the master frame heard now, for a play line.

#include "helpers/clean_resampler.h"

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

class QAction;
class QLineEdit;
class QMainWindow;
class QMenu;
class QScrollBar;

class QTimer;

namespace engine {
class PreviewStream;
class PreviewTransport;
class SoundPreviewStream;
struct Master;
struct SoundSamples;
} // namespace engine

namespace helpers {
class PreviewOutput;
}

// What LivePreview::statusText() says, in the words of the window's status line. The silent one
// is followed by the reason.
inline const QString previewOffText = QStringLiteral("Preview off");
inline const QString previewOnText = QStringLiteral("Preview on");
inline const QString previewNoMasterText = QStringLiteral("Preview on: no master loaded");
inline const QString previewSilentText = QStringLiteral("Preview silent: %1");
inline const QString previewNoOutputReason = QStringLiteral("no sound output");
inline const QString previewNoRateReason = QStringLiteral("the master's sample rate is unknown");

class LivePreview : public QObject
{
    Q_OBJECT

public:
    // Adds the Play menu to window's menu bar in front of its "att" item (at the end when there is
    // none). `output` plays the preview; without one the menu is there and the preview is silent.
    // pitchc is the slider the preview follows; L and M are ignored while nameBox has the focus.
    LivePreview(helpers::PreviewOutput *output, QMainWindow &window, QScrollBar &pitchc,
        QLineEdit &nameBox);
    ~LivePreview() override;

    // The Play menu: Live preview, Loop, and the hint "Hold M: original" (an item that does
    // nothing: M works only held, from the keyboard).
    QMenu *menu() const { return m_menu; }
    QAction *livePreviewAction() const { return m_livePreview; }
    QAction *loopAction() const { return m_loop; }
    // Play > Clean resampling: unticked at start. The window's Change and SAVE follow it too.
    QAction *cleanAction() const { return m_clean; }
    // Play > Keep length and Keep formants (enabled while Keep length is ticked): unticked at
    // start. The window's Change and SAVE follow them too.
    QAction *keepLengthAction() const { return m_keepLength; }
    QAction *keepFormantsAction() const { return m_keepFormants; }
    // The way of changing the pitch that the Play menu's ticks choose, for the preview, Change and
    // SAVE alike.
    helpers::Quality quality() const;

    // Before the master's samples change or go away: the preview stops reading them.
    void masterAboutToChange();
    // After a load, successful or not: previews `master` (none: nothing) at sampleRate (Hz) from
    // its start when Live preview is ticked. master must stay unchanged until the next
    // masterAboutToChange().
    // The master's largest step between neighbouring samples (per channel), when given, was
    // worked out with its load (engine::PreviewStream::largestStepOf,
    // engine::SoundPreviewStream::largestSteps): finding it reads every sample.
    void masterChanged(const engine::Master *master, int sampleRate,
        std::optional<int> largestStep = std::nullopt);
    // The same for a master of any format, held in memory.
    void masterChanged(const engine::SoundSamples *sound, int sampleRate,
        std::optional<std::array<double, 8>> largestSteps = std::nullopt);

    // What the preview does, in a few words for the window's status line: off, on, or silent and
    // why (the output cannot play the master's format, there is no output, ...).
    QString statusText() const { return m_status; }
    // The master frame heard now, while the preview sounds: the tape's position moved back by
    // what the output holds. None while it is silent, and in clean mode.
    std::optional<double> heardFrame() const;
    // Plays the preview from master frame `frame` on while Live preview is ticked, at once if it
    // sounds. Otherwise the preview's next start (L, the menu, a slider move or M) starts there.
    void playFrom(std::int64_t frame);
    // Plays at a shift of `tenths` tenths of a cent (engine::PreviewTransport::setShift), as a
    // slider move would. Set it before moving the slider to the pitch value nearest to it: a
    // slider move to that value keeps the shift, a move to any other value plays that value.
    void setShift(int tenths);

signals:
    // The preview was asked to play (from the start).
    void started();
    // statusText() changed.
    void statusChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // A stream of the master at the current pitch, hold and loop: band-limited while Clean
    // resampling is ticked, at the master's speed while Keep length is, with a resampler of its
    // own that starts from silence.
    void makeStream();
    // The stream of either kind, none before a master.
    engine::PreviewTransport *transport() const;
    // Works out statusText() and says when it changed.
    void updateStatus();
    // Clean resampling, Keep length or Keep formants ticked or unticked: the preview starts again
    // from the start in that mode if it sounded.
    void modeChanged();
    void setOn(bool on);
    void pitchChanged(int v);
    void setHeld(bool held);
    // Plays the preview from master frame `from` (none: where a click while idle put it, else
    // the start) unless it sounds already.
    void sound(std::optional<std::int64_t> from = std::nullopt);
    void stop();

    helpers::PreviewOutput *m_output = nullptr;
    // The loaded master's largest steps, once known: every stream of it is made with them.
    std::optional<int> m_largestStep;
    std::optional<std::array<double, 8>> m_largestSteps;
    QScrollBar &m_pitchc;
    QLineEdit &m_nameBox;
    QMenu *m_menu = nullptr;
    QAction *m_livePreview = nullptr;
    QAction *m_loop = nullptr;
    QAction *m_clean = nullptr;
    QAction *m_keepLength = nullptr;
    QAction *m_keepFormants = nullptr;
    const engine::Master *m_master = nullptr;
    const engine::SoundSamples *m_sound = nullptr;
    std::shared_ptr<engine::PreviewStream> m_stream;
    std::shared_ptr<engine::SoundPreviewStream> m_soundStream;
    int m_sampleRate = 0;
    // The shift the preview plays at, in tenths of a cent.
    int m_shiftTenths = 0;
    // Where the next start plays from: the master frame a click chose while the preview was off.
    std::int64_t m_startFrame = 0;
    bool m_unknownRate = false; // The master came without a sample rate.
    bool m_held = false;
    // Looks at the output while the preview is on, for a failure found after it started.
    QTimer *m_statusTimer = nullptr;
    QString m_status = previewOffText;
};

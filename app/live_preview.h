// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The Play menu and the live preview behind it. While Live preview is ticked and a master is
// loaded, the master plays from memory at the slider's pitch, like a tape whose speed follows the
// slider: the slider tracks while dragged, and every change of its value changes the speed from
// where the tape is. Holding M plays the master unchanged from there. Loop makes each pass wrap to
// the start; without it the preview stops at the end and the next slider move starts it again.
// STOP and Change cut the preview's sound (Live preview stays ticked; the next slider move or M
// starts it again from the start); unticking it ends the preview. With Clean resampling ticked the
// preview is band-limited and glides from pitch to pitch. Live preview starts unticked, Loop
// ticked and Clean resampling unticked, every time.
//
// The window owns one (not as a child: it must go before the master it reads) and tells it when
// the master changes. Whatever cuts the preview's sound (STOP, Change, a save, the About sound)
// does so through the sound service; the output says whether the preview still sounds.

#include <QObject>

#include <memory>

class QAction;
class QLineEdit;
class QMainWindow;
class QMenu;
class QScrollBar;

namespace engine {
class PreviewStream;
struct Master;
} // namespace engine

namespace helpers {
class PreviewOutput;
}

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

    // Before the master's samples change or go away: the preview stops reading them.
    void masterAboutToChange();
    // After a load, successful or not: previews `master` (none: nothing) from its start when Live
    // preview is ticked. master must stay unchanged until the next masterAboutToChange().
    void masterChanged(const engine::Master *master);

signals:
    // The preview was asked to play (from the start).
    void started();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // A stream of the master at the current pitch, hold and loop: band-limited while Clean
    // resampling is ticked, with a resampler of its own that starts from silence.
    std::shared_ptr<engine::PreviewStream> makeStream() const;
    // Clean resampling ticked or unticked: the preview starts again from the start in that mode if
    // it sounded.
    void setClean(bool clean);
    void setOn(bool on);
    void pitchChanged(int v);
    void setHeld(bool held);
    // Plays the preview from the start unless it sounds already.
    void sound();
    void stop();

    helpers::PreviewOutput *m_output = nullptr;
    QScrollBar &m_pitchc;
    QLineEdit &m_nameBox;
    QMenu *m_menu = nullptr;
    QAction *m_livePreview = nullptr;
    QAction *m_loop = nullptr;
    QAction *m_clean = nullptr;
    const engine::Master *m_master = nullptr;
    std::shared_ptr<engine::PreviewStream> m_stream;
    int m_sampleRate = 0;
    bool m_held = false;
};

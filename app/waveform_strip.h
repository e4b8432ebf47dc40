// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The waveform strip under the window's controls: the master drawn from its summary, one lane per
// channel, each pixel column from the smallest to the largest sample of the frames it covers. The
// master's loops are marked by lines at their start and end, and a play line shows the frame the
// preview is heard at. The strip knows nothing of the session or the preview: the window hands it
// a summary and the loops, a position source, and a caption, and hears of clicks through
// frameClicked(). While following, the strip asks the source for the heard frame at the display's
// rate (at least 30 times a second) and stops asking, timer and all, once the source has none.
// Every colour is a palette role: Base behind, Text for the samples, Mid between lanes, Link for
// loop markers and Highlight for the play line; the picture is drawn at the device's pixel ratio.

#include "engine/sound_samples.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTimer;

namespace engine {
class WaveformSummary;
}

// Where the sound being heard is, in the master's frames.
class PlayPosition
{
public:
    virtual ~PlayPosition() = default;
    // The master's frame heard now (fractional; the output's latency taken into account), or none
    // while nothing plays.
    virtual std::optional<double> heardFrame() const = 0;
};

// A PlayPosition that asks a function, for a source that is no PlayPosition itself (the window
// hands the strip the live preview's heardFrame() this way).
class FunctionPosition : public PlayPosition
{
public:
    explicit FunctionPosition(std::function<std::optional<double>()> heard)
        : m_heard(std::move(heard))
    {
    }
    std::optional<double> heardFrame() const override { return m_heard(); }

private:
    std::function<std::optional<double>()> m_heard;
};

class WaveformStrip : public QWidget
{
    Q_OBJECT

public:
    explicit WaveformStrip(QWidget *parent = nullptr);
    ~WaveformStrip() override;

    // Shows the master that `summary` summarises (none: an empty strip) and marks `loops`, in its
    // frames. The summary must stay valid while the strip holds it. The play line goes.
    void setSound(std::shared_ptr<const engine::WaveformSummary> summary,
        std::vector<engine::SoundLoop> loops);
    const engine::WaveformSummary *summary() const { return m_summary.get(); }
    const std::vector<engine::SoundLoop> &loops() const { return m_loops; }

    // The source followPosition() asks; none: nothing to follow. Must outlive the strip or be
    // replaced first.
    void setPositionSource(const PlayPosition *source);
    // Follows the source's position with the play line until it has none (a preview started).
    void followPosition();
    bool isFollowing() const;

    // Where the play line is, in frames: the heard frame while following, else the last one heard
    // or clicked; none before either.
    std::optional<double> lineFrame() const { return m_lineFrame; }

    // Text in the strip's top right corner, e.g. the length of a Change's result; empty: none.
    void setCaption(const QString &caption);
    QString caption() const { return m_caption; }

    // The master's frame under x (in the strip's coordinates): the frames are spread evenly over
    // the width. 0 when there is no master.
    std::int64_t frameAt(double x) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // A click put the play line at `frame` of the master.
    void frameClicked(std::int64_t frame);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Redraws the picture of the samples when the size, pixel ratio, palette or sound changed.
    void ensurePicture();
    void drawPicture();
    // The device pixel column that shows `frame`, and the strip's width in device pixels.
    int columnOf(double frame) const;
    // The play line's area in the strip's coordinates; empty when there is none.
    QRect lineRect() const;
    void moveLine(std::optional<double> frame);
    void followTick();

    std::shared_ptr<const engine::WaveformSummary> m_summary;
    std::vector<engine::SoundLoop> m_loops;
    const PlayPosition *m_source = nullptr;
    std::optional<double> m_lineFrame;
    QString m_caption;
    QTimer *m_follow = nullptr;
    // The samples' picture at device pixels; null when it must be drawn again.
    QImage m_picture;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#include "waveform_strip.h"

#include "engine/waveform_summary.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The strip's least height, in pixels: a lane or two that can still be told apart.
constexpr int leastHeight = 32;
// The play line is followed at the display's rate, but at least this often (30 a second).
constexpr int longestFollowIntervalMs = 33;

} // namespace

WaveformStrip::WaveformStrip(QWidget *parent)
    : QWidget(parent)
    , m_follow(new QTimer(this))
{
    setObjectName(QStringLiteral("waveform"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A click puts the play line; the keyboard stays with the slider.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_follow->setTimerType(Qt::PreciseTimer);
    connect(m_follow, &QTimer::timeout, this, &WaveformStrip::followTick);
}

WaveformStrip::~WaveformStrip() = default;

void WaveformStrip::setSound(
    std::shared_ptr<const engine::WaveformSummary> summary, std::vector<engine::SoundLoop> loops)
{
    m_summary = std::move(summary);
    m_loops = std::move(loops);
    m_lineFrame.reset();
    m_picture = QImage();
    update();
}

void WaveformStrip::setPositionSource(const PlayPosition *source)
{
    m_source = source;
    if (m_source == nullptr)
        m_follow->stop();
}

void WaveformStrip::followPosition()
{
    if (m_source == nullptr)
        return;
    const QScreen *display = screen();
    const double rate = display != nullptr ? display->refreshRate() : 0.0;
    const int interval = rate > 0.0 ? static_cast<int>(1000.0 / rate) : longestFollowIntervalMs;
    m_follow->setInterval(std::clamp(interval, 1, longestFollowIntervalMs));
    m_follow->start();
    followTick();
}

bool WaveformStrip::isFollowing() const
{
    return m_follow->isActive();
}

void WaveformStrip::followTick()
{
    const std::optional<double> heard = m_source != nullptr ? m_source->heardFrame() : std::nullopt;
    if (!heard) {
        m_follow->stop();
        return;
    }
    moveLine(heard);
}

void WaveformStrip::setCaption(const QString &caption)
{
    if (caption == m_caption)
        return;
    m_caption = caption;
    update();
}

std::int64_t WaveformStrip::frameAt(double x) const
{
    if (!m_summary || m_summary->frames() == 0 || width() <= 0)
        return 0;
    const std::int64_t frames = m_summary->frames();
    const auto frame = static_cast<std::int64_t>(std::floor(x * frames / width()));
    return std::clamp<std::int64_t>(frame, 0, frames - 1);
}

QSize WaveformStrip::sizeHint() const
{
    return { 400, 80 };
}

QSize WaveformStrip::minimumSizeHint() const
{
    return { 0, leastHeight };
}

int WaveformStrip::columnOf(double frame) const
{
    const int columns = std::max(1, qRound(width() * devicePixelRatioF()));
    if (!m_summary || m_summary->frames() == 0)
        return 0;
    const auto column = static_cast<std::int64_t>(
        std::floor(frame * columns / static_cast<double>(m_summary->frames())));
    return static_cast<int>(std::clamp<std::int64_t>(column, 0, columns - 1));
}

QRect WaveformStrip::lineRect() const
{
    if (!m_lineFrame || !m_summary)
        return {};
    const qreal ratio = devicePixelRatioF();
    const auto x = static_cast<int>(std::floor(columnOf(*m_lineFrame) / ratio));
    // One pixel either side covers the line however the ratio rounds it.
    return { x - 1, 0, 3, height() };
}

void WaveformStrip::moveLine(std::optional<double> frame)
{
    const QRect before = lineRect();
    m_lineFrame = frame;
    const QRect after = lineRect();
    if (after == before)
        return;
    // One rectangle, not two: a painter clipped to a rectangle fills and copies in one go, where a
    // region of two sends every row through the thread pool.
    update(before.united(after));
}

void WaveformStrip::ensurePicture()
{
    const qreal ratio = devicePixelRatioF();
    const QSize device(qRound(width() * ratio), qRound(height() * ratio));
    if (m_picture.isNull() || m_picture.size() != device || m_picture.devicePixelRatio() != ratio)
        drawPicture();
}

void WaveformStrip::drawPicture()
{
    const qreal ratio = devicePixelRatioF();
    const QSize device(std::max(1, qRound(width() * ratio)), std::max(1, qRound(height() * ratio)));
    m_picture = QImage(device, QImage::Format_RGB32);
    m_picture.setDevicePixelRatio(ratio);
    m_picture.fill(palette().color(QPalette::Base));
    if (!m_summary || m_summary->frames() == 0 || m_summary->channels() == 0)
        return;
    const QRgb ink = palette().color(QPalette::Text).rgb();
    const QRgb rule = palette().color(QPalette::Mid).rgb();
    const std::int64_t frames = m_summary->frames();
    const int columns = device.width();
    const int channels = m_summary->channels();
    // Written row by row through one pointer: QImage::scanLine() checks for sharing at each call.
    uchar *const bits = m_picture.bits();
    const qsizetype stride = m_picture.bytesPerLine();
    const auto line = [&](int y) { return reinterpret_cast<QRgb *>(bits + y * stride); };
    for (int lane = 0; lane < channels; ++lane) {
        const int top = lane * device.height() / channels;
        const int bottom = (lane + 1) * device.height() / channels;
        // A rule of one device pixel above every lane but the first.
        const int laneTop = lane > 0 ? top + 1 : top;
        if (lane > 0)
            std::fill_n(line(top), columns, rule);
        const int span = bottom - laneTop - 1;
        if (span < 0)
            continue;
        const auto row = [&](float v) {
            return laneTop + static_cast<int>(std::lround((1.0 - v) / 2.0 * span));
        };
        for (int x = 0; x < columns; ++x) {
            // Each column covers its share of the frames; when columns outnumber frames, several
            // show the same one.
            const std::int64_t first = x * frames / columns;
            const std::int64_t end = std::max(first + 1, (x + 1) * frames / columns);
            const engine::SampleRange range = m_summary->range(lane, first, end);
            const int high = row(range.max);
            const int low = row(range.min);
            for (int y = high; y <= low; ++y)
                line(y)[x] = ink;
        }
    }
}

void WaveformStrip::paintEvent(QPaintEvent *event)
{
    ensurePicture();
    QPainter painter(this);
    const qreal ratio = devicePixelRatioF();
    // Only what must be painted again is copied: while the play line moves, two narrow strips.
    for (const QRect &area : event->region())
        painter.drawImage(area, m_picture,
            QRectF(
                area.x() * ratio, area.y() * ratio, area.width() * ratio, area.height() * ratio));
    if (!m_summary)
        return;
    // Markers and the play line are one device pixel per unit of ratio wide, from their column;
    // one at the end of the sound ends at the strip's edge.
    const int markColumns = std::max(1, qRound(ratio));
    const int lastMarkColumn = std::max(0, qRound(width() * ratio) - markColumns);
    const auto mark = [&](double frame, QPalette::ColorRole role) {
        const int column = std::min(columnOf(frame), lastMarkColumn);
        painter.fillRect(
            QRectF(column / ratio, 0, markColumns / ratio, height()), palette().color(role));
    };
    for (const engine::SoundLoop &loop : m_loops) {
        mark(static_cast<double>(loop.start), QPalette::Link);
        mark(static_cast<double>(loop.end), QPalette::Link);
    }
    if (m_lineFrame)
        mark(*m_lineFrame, QPalette::Highlight);
    if (!m_caption.isEmpty()) {
        const QFontMetrics metrics = painter.fontMetrics();
        const int textWidth = metrics.horizontalAdvance(m_caption) + 6;
        const QRect corner(width() - textWidth, 0, textWidth, metrics.height());
        painter.fillRect(corner, palette().color(QPalette::Base));
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(corner, Qt::AlignCenter, m_caption);
    }
}

void WaveformStrip::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (event->button() != Qt::LeftButton || !m_summary || m_summary->frames() == 0)
        return;
    const std::int64_t frame = frameAt(event->position().x());
    moveLine(static_cast<double>(frame));
    emit frameClicked(frame);
}

void WaveformStrip::mouseMoveEvent(QMouseEvent *event)
{
    // Quiet by design: a drag over the strip does nothing, and goes no further.
    event->accept();
}

void WaveformStrip::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
}

void WaveformStrip::wheelEvent(QWheelEvent *event)
{
    // Quiet by design: the wheel over the strip neither scrolls nor reaches the slider.
    event->accept();
}

void WaveformStrip::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        m_picture = QImage();
        update();
    }
    QWidget::changeEvent(event);
}

void WaveformStrip::resizeEvent(QResizeEvent *event)
{
    m_picture = QImage();
    QWidget::resizeEvent(event);
}

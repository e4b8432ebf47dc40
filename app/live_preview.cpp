// SPDX-License-Identifier: GPL-3.0-or-later
#include "live_preview.h"

#include "engine/master_reader.h"
#include "engine/preview_stream.h"
#include "helpers/clean_resampler.h"
#include "helpers/preview_output.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>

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
    m_livePreview->setShortcut(QKeySequence(Qt::Key_L));
    m_livePreview->setShortcutContext(Qt::WindowShortcut);
    m_loop = play->addAction(QStringLiteral("Loop"));
    m_loop->setObjectName(QStringLiteral("loop"));
    m_loop->setCheckable(true);
    m_loop->setChecked(true);
    m_clean = play->addAction(QStringLiteral("Clean resampling"));
    m_clean->setObjectName(QStringLiteral("cleanResampling"));
    m_clean->setCheckable(true);
    QAction *hold = play->addAction(QStringLiteral("Hold M: original"));
    hold->setObjectName(QStringLiteral("holdM"));
    hold->setEnabled(false);
    m_menu = play;

    QAction *before = nullptr;
    for (QAction *action : bar->actions())
        if (action->objectName() == QLatin1String("att"))
            before = action;
    bar->insertMenu(before, play);
    // The shortcut works while the menu is closed, too.
    window.addAction(m_livePreview);

    connect(m_livePreview, &QAction::toggled, this, &LivePreview::setOn);
    connect(m_loop, &QAction::toggled, this, [this](bool loop) {
        if (m_stream)
            m_stream->setLoop(loop);
    });
    connect(m_clean, &QAction::toggled, this, &LivePreview::setClean);
    connect(&m_pitchc, &QScrollBar::valueChanged, this, &LivePreview::pitchChanged);
    window.installEventFilter(this);
}

LivePreview::~LivePreview()
{
    stop();
}

void LivePreview::masterAboutToChange()
{
    stop();
    m_stream.reset();
    m_master = nullptr;
}

void LivePreview::masterChanged(const engine::Master *master)
{
    masterAboutToChange();
    m_sampleRate = master ? engine::headerSampleRate(*master) : 0;
    if (!master || master->dbuf.empty() || m_sampleRate <= 0)
        return;
    m_master = master;
    m_stream = makeStream();
    if (m_livePreview->isChecked())
        sound();
}

std::shared_ptr<engine::PreviewStream> LivePreview::makeStream() const
{
    std::unique_ptr<engine::PreviewResampler> clean;
    if (m_clean->isChecked()) {
        // Without the size+1st byte, which is no sample.
        clean = helpers::CleanPreviewResampler::create(
            std::span(m_master->dbuf.data(), m_master->dbuf.size() - 1), m_sampleRate);
        // libsoxr refuses only when memory runs out; the preview then keeps to the tape rule.
        if (!clean)
            qWarning("Tonvare: no clean resampler for the live preview; it plays the tape sound");
    }
    auto stream =
        std::make_shared<engine::PreviewStream>(m_master->dbuf, m_sampleRate, std::move(clean));
    stream->setLoop(m_loop->isChecked());
    stream->setPitch(m_pitchc.value());
    stream->setHeld(m_held);
    return stream;
}

void LivePreview::setClean(bool)
{
    if (!m_master)
        return;
    const bool sounding = m_output && m_output->previewPlaying();
    stop();
    m_stream = makeStream();
    if (sounding && m_livePreview->isChecked())
        sound();
}

bool LivePreview::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        const auto *key = static_cast<QKeyEvent *>(event);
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
}

void LivePreview::pitchChanged(int v)
{
    if (!m_stream)
        return;
    m_stream->setPitch(v);
    if (m_livePreview->isChecked())
        sound();
}

void LivePreview::setHeld(bool held)
{
    m_held = held;
    if (!m_stream)
        return;
    m_stream->setHeld(held);
    if (held && m_livePreview->isChecked())
        sound();
}

void LivePreview::sound()
{
    if (!m_stream || !m_output)
        return;
    if (m_output->previewPlaying())
        return;
    // A clean stream starts from silence with a resampler of its own, made here rather than
    // cleared on the audio thread, where libsoxr would allocate.
    if (m_clean->isChecked())
        m_stream = makeStream();
    m_stream->restart();
    m_output->startPreview(m_stream, m_sampleRate);
    emit started();
}

void LivePreview::stop()
{
    if (m_output && m_stream)
        m_output->stopPreview();
}

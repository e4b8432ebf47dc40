// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Answers a modal window from a test. A modal window's exec() holds the test until the window
// closes, so the answer polls for the window and acts on it from the event loop.

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

// Runs `act` on the next visible modal window of type Modal. Should the window not come, or `act`
// leave it open, any modal window is closed after 20 s, so that the test fails instead of hanging.
template <typename Modal> class ModalAnswerFor : public QObject
{
public:
    explicit ModalAnswerFor(std::function<void(Modal *)> act)
        : m_act(std::move(act))
    {
        m_poll.setInterval(20);
        connect(&m_poll, &QTimer::timeout, this, [this] {
            auto *modal = qobject_cast<Modal *>(QApplication::activeModalWidget());
            if (modal == nullptr || !modal->isVisible())
                return;
            m_poll.stop();
            m_answered = true;
            m_act(modal);
        });
        m_poll.start();
        m_guard.setSingleShot(true);
        connect(&m_guard, &QTimer::timeout, this, [] {
            if (QWidget *modal = QApplication::activeModalWidget())
                modal->close();
        });
        m_guard.start(20000);
    }

    bool answered() const { return m_answered; }

private:
    std::function<void(Modal *)> m_act;
    QTimer m_poll;
    QTimer m_guard;
    bool m_answered = false;
};

#pragma once

// Services that record what a window asked of them instead of doing it.

#include "engine/preview_stream.h"
#include "engine/work_progress.h"
#include "helpers/preview_output.h"
#include "helpers/sound_service.h"
#include "helpers/window_services.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct SoundRequest
{
    QString path;
    int flags = 0;
    bool operator==(const SoundRequest &other) const = default;
};

class FakeSoundService : public helpers::SoundService
{
public:
    void play(const QString &path, int flags) override
    {
        requests.append({ path, flags });
        if (onPlay)
            onPlay();
    }
    bool hasOutput() const override { return output; }

    QList<SoundRequest> requests;
    // What hasOutput() says: false plays the part of a machine without a sound server.
    bool output = true;
    // Runs inside play(), while the caller waits for it, as a synchronous sound would hold it.
    std::function<void()> onPlay;
};

// A Change's progress that holds the work at its first report until the Change is cancelled or
// the test lets it go, so that a test acts while the Change is surely under way. Held for 20 s at
// most, so that a fault cannot hang a test.
class HeldProgress : public engine::WorkProgress
{
public:
    void report(std::int64_t done, std::int64_t total) noexcept override
    {
        WorkProgress::report(done, total);
        if (m_reached.exchange(true))
            return;
        // The cancel comes from the window, which does not wake this wait: it is looked at often.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::unique_lock lock(m_mutex);
        while (!m_letGo && !isCancelled() && std::chrono::steady_clock::now() < deadline)
            m_changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    // Whether the work has reached its first report (and is held there unless let go).
    bool isHeld() const { return m_reached; }
    void letGo()
    {
        const std::lock_guard lock(m_mutex);
        m_letGo = true;
        m_changed.notify_all();
    }

private:
    std::atomic<bool> m_reached = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_letGo = false;
};

struct ShownMessage
{
    QString text;
    QString caption;
};

class FakeMessageBox : public helpers::MessageBoxService
{
public:
    void message(QWidget *, const QString &text, const QString &caption) override
    {
        messages.append({ text, caption });
    }

    QList<ShownMessage> messages;
};

// A dialog whose user's answers are scripted: each showing takes the next answer, a path, or an
// empty text for a cancel.
class FakeCommonDialog : public helpers::CommonDialog
{
public:
    QStringList answers;
    QStringList presets;

protected:
    QString choose(QWidget *, Mode, const QString &fileName, const QStringList &) override
    {
        presets.append(fileName);
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }
};

// A preview output that keeps the stream it was given and records the calls: "start <rate>" and
// "stop". The test reads the stream itself, as the audio output would, and calls cut() where a
// sound request would end the preview.
class FakePreviewOutput : public helpers::PreviewOutput
{
public:
    void startPreview(std::shared_ptr<engine::PreviewStream> s, int sampleRate) override
    {
        stream = std::move(s);
        playing = true;
        calls.append(QStringLiteral("start %1").arg(sampleRate));
    }
    void stopPreview() override
    {
        stream.reset();
        playing = false;
        calls.append(QStringLiteral("stop"));
    }
    bool previewPlaying() const override { return playing && stream && !stream->hasEnded(); }
    void cut() { playing = false; }

    std::shared_ptr<engine::PreviewStream> stream;
    bool playing = false;
    QStringList calls;
};

// Takes the desktop's requests to open file URLs, as the desktop's default application would.
class DesktopCatcher : public QObject
{
    Q_OBJECT

public:
    QStringList opened;

public slots:
    void openUrl(const QUrl &url) { opened.append(url.toLocalFile()); }
};

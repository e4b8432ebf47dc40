// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Services that record what a window asked of them instead of doing it.

#include "engine/preview_stream.h"
#include "engine/sound_preview_stream.h"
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
#include <optional>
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

// A sound service whose synchronous sound lasts until the test lets it end, or until a later
// request ends it, as the real service's does. It records each request and whether it came from
// the thread that made the service. A sound still held after 20 s ends by itself, so that a fault
// cannot hang a test.
class HeldSoundService : public helpers::SoundService
{
public:
    void play(const QString &path, int flags) override
    {
        std::unique_lock lock(m_mutex);
        m_requests.append({ path, flags });
        m_fromOtherThreads += std::this_thread::get_id() != m_owner ? 1 : 0;
        const int request = ++m_count;
        m_changed.notify_all();
        if (flags != helpers::soundSync)
            return;
        m_playing = true;
        m_changed.wait_for(
            lock, std::chrono::seconds(20), [&] { return m_released || m_count > request; });
        m_playing = false;
    }

    // Ends the synchronous sound that plays, and every later one at once.
    void release()
    {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    bool isPlaying() const
    {
        const std::lock_guard lock(m_mutex);
        return m_playing;
    }
    QList<SoundRequest> requests() const
    {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // How many requests came from a thread other than the one that made the service.
    int requestsFromOtherThreads() const
    {
        const std::lock_guard lock(m_mutex);
        return m_fromOtherThreads;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<SoundRequest> m_requests;
    std::thread::id m_owner = std::this_thread::get_id();
    int m_fromOtherThreads = 0;
    int m_count = 0;
    bool m_playing = false;
    bool m_released = false;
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
    // Each question takes the next of answers; none left is No.
    bool ask(QWidget *, const QString &text, const QString &caption) override
    {
        questions.append({ text, caption });
        return !answers.isEmpty() && answers.takeFirst();
    }

    QList<ShownMessage> messages;
    QList<ShownMessage> questions;
    QList<bool> answers;
};

// A dialog whose user's answers are scripted: each showing takes the next answer, a path, or an
// empty text for a cancel, and the next of filterAnswers, the name filter the user selected (none
// left: the filter that matches the preset name, as the real dialog selects at first).
class FakeCommonDialog : public helpers::CommonDialog
{
public:
    QStringList answers;
    QStringList filterAnswers;
    QStringList presets;
    // The name filters of each showing.
    QList<QStringList> shownFilters;

protected:
    Choice choose(QWidget *, Mode, const QString &fileName, const QStringList &nameFilters) override
    {
        presets.append(fileName);
        shownFilters.append(nameFilters);
        Choice choice;
        choice.path = answers.isEmpty() ? QString() : answers.takeFirst();
        choice.nameFilter = filterAnswers.isEmpty() ? helpers::filterMatching(nameFilters, fileName)
                                                    : filterAnswers.takeFirst();
        return choice;
    }
};

// A preview output that keeps the stream it was given and records the calls: "start <rate>" and
// "stop". The test reads the stream itself, as the audio output would, and calls cut() where a
// sound request would end the preview. `problem` is what it says it cannot play (none: it plays).
class FakePreviewOutput : public helpers::PreviewOutput
{
public:
    void startPreview(std::shared_ptr<engine::PreviewStream> s, int sampleRate) override
    {
        soundStream.reset();
        stream = std::move(s);
        started(sampleRate);
    }
    void startPreview(std::shared_ptr<engine::SoundPreviewStream> s, int sampleRate) override
    {
        stream.reset();
        soundStream = std::move(s);
        started(sampleRate);
    }
    void stopPreview() override
    {
        stream.reset();
        soundStream.reset();
        playing = false;
        calls.append(QStringLiteral("stop"));
    }
    bool previewPlaying() const override
    {
        const engine::PreviewTransport *playing = stream
            ? static_cast<const engine::PreviewTransport *>(stream.get())
            : soundStream.get();
        return this->playing && playing && !playing->hasEnded();
    }
    QString previewProblem() const override { return problem; }
    // The stream's position, as an output that holds nothing would hear it.
    std::optional<double> previewHeardFrame() const override
    {
        if (!previewPlaying())
            return std::nullopt;
        return stream ? stream->positionBefore(0) : soundStream->positionBefore(0);
    }
    void cut() { playing = false; }

    std::shared_ptr<engine::PreviewStream> stream;
    std::shared_ptr<engine::SoundPreviewStream> soundStream;
    bool playing = false;
    QStringList calls;
    QString problem;

private:
    void started(int sampleRate)
    {
        playing = problem.isEmpty();
        calls.append(QStringLiteral("start %1").arg(sampleRate));
    }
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

#pragma once

// Services that record what a window asked of them instead of doing it.

#include "engine/preview_stream.h"
#include "helpers/preview_output.h"
#include "helpers/sound_service.h"
#include "helpers/window_services.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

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

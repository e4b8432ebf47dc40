#include "helpers/audio_sound_service.h"

#include "helpers/sound_file.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace helpers {

namespace {

    // Silence played after every sound. QAudioSink reports Idle about 100 ms before the last
    // samples have been heard, and playback is stopped at Idle; the padding is what that cuts
    // instead.
    constexpr int paddingMs = 200;

    // Feeds a clip and then its padding to an audio sink pulling data.
    class ClipSource final : public QIODevice
    {
    public:
        explicit ClipSource(std::shared_ptr<const SoundClip> clip)
            : m_clip(std::move(clip))
            , m_clipBytes(static_cast<qint64>(m_clip->bytes.size()))
            , m_paddingBytes(static_cast<qint64>(m_clip->sampleRate) * paddingMs / 1000
                  * m_clip->channelCount * m_clip->bytesPerSample())
        {
        }

        bool isSequential() const override { return true; }
        qint64 bytesAvailable() const override
        {
            return m_clipBytes + m_paddingBytes - m_position + QIODevice::bytesAvailable();
        }

    protected:
        qint64 readData(char *data, qint64 maxSize) override
        {
            const qint64 fromClip = std::clamp<qint64>(m_clipBytes - m_position, 0, maxSize);
            if (fromClip > 0)
                std::memcpy(
                    data, m_clip->bytes.data() + m_position, static_cast<std::size_t>(fromClip));
            const qint64 fromPadding =
                std::min(maxSize - fromClip, m_clipBytes + m_paddingBytes - m_position - fromClip);
            std::memset(
                data + fromClip, m_clip->silenceByte(), static_cast<std::size_t>(fromPadding));
            m_position += fromClip + fromPadding;
            return fromClip + fromPadding;
        }
        qint64 writeData(const char *, qint64) override { return -1; }

    private:
        std::shared_ptr<const SoundClip> m_clip;
        qint64 m_clipBytes = 0;
        qint64 m_paddingBytes = 0;
        qint64 m_position = 0;
    };

    QAudioFormat audioFormat(const SoundClip &clip)
    {
        QAudioFormat format;
        format.setSampleRate(clip.sampleRate);
        format.setChannelCount(clip.channelCount);
        format.setSampleFormat(
            clip.sampleType == SampleType::UInt8 ? QAudioFormat::UInt8 : QAudioFormat::Int16);
        return format;
    }

} // namespace

// Owns the playback thread. Requests are numbered in the order they are made and carried out on
// the thread in that order; each ends the one before, so "the sound of request n has ended" is
// one growing number that a synchronous caller waits on.
class AudioSoundService::Player
{
public:
    Player()
    {
        m_thread.setObjectName(QStringLiteral("sound playback"));
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }

    ~Player()
    {
        QMetaObject::invokeMethod(
            &m_context, [this] { endCurrent(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Says once per service that nothing will be heard.
    void reportNoOutput(const char *why)
    {
        if (!m_noOutputReported.exchange(true))
            qWarning("cannot play sounds: %s; sound requests do nothing", why);
    }

    // Ends the sound in progress and starts clip (none: play nothing) on device. With wait, returns
    // once clip's sound has ended, or a later request has ended it.
    void request(const QAudioDevice &device, std::shared_ptr<const SoundClip> clip, bool wait)
    {
        std::unique_lock lock(m_mutex);
        const std::uint64_t id = ++m_lastRequestId;
        QMetaObject::invokeMethod(
            &m_context, [this, device, clip, id] { start(device, clip, id); },
            Qt::QueuedConnection);
        if (wait)
            m_ended.wait(lock, [&] { return m_lastEndedId >= id; });
    }

private:
    // The rest runs on m_thread only.

    void start(
        const QAudioDevice &device, const std::shared_ptr<const SoundClip> &clip, std::uint64_t id)
    {
        endCurrent();
        if (!clip) {
            markEnded(id);
            return;
        }
        m_currentId = id;
        m_source = std::make_unique<ClipSource>(clip);
        m_source->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        m_sink = std::make_unique<QAudioSink>(device, audioFormat(*clip));
        QObject::connect(m_sink.get(), &QAudioSink::stateChanged, &m_context,
            [this, id](QAudio::State state) { stateChanged(id, state); });
        m_sink->start(m_source.get());
        // Without a sound server the sink goes straight to Stopped with an open error and emits
        // no state change, so only this check sees it. When the server has gone away since an
        // earlier sound, the sink does emit the change, and stateChanged() has already ended it.
        if (m_sink && m_sink->state() == QAudio::StoppedState
            && m_sink->error() != QAudio::NoError) {
            reportNoOutput("the audio output did not open (is a sound server running?)");
            endCurrent();
        }
    }

    void stateChanged(std::uint64_t id, QAudio::State state)
    {
        // A change queued before its sink was replaced belongs to a sound already ended.
        if (id != m_currentId || !m_sink)
            return;
        if (state == QAudio::StoppedState) {
            if (m_sink->error() != QAudio::NoError)
                reportNoOutput("the audio output failed (has the sound server gone away?)");
            endCurrent();
        } else if (state == QAudio::IdleState && m_source->atEnd()) {
            // The last bytes, padding included, are with the sound server. Idle with data still
            // to come is an underrun: the sink goes on once it can.
            endCurrent();
        }
    }

    void endCurrent()
    {
        if (!m_sink)
            return;
        QObject::disconnect(m_sink.get(), nullptr, &m_context, nullptr);
        m_sink->stop();
        // The sink reads from the source until it is gone, so it goes first.
        m_sink.reset();
        m_source.reset();
        markEnded(m_currentId);
    }

    void markEnded(std::uint64_t id)
    {
        {
            std::lock_guard lock(m_mutex);
            m_lastEndedId = id;
        }
        m_ended.notify_all();
    }

    QThread m_thread;
    QObject m_context; // Lives on m_thread; every sink call runs in its event loop.
    std::unique_ptr<ClipSource> m_source;
    std::unique_ptr<QAudioSink> m_sink;
    std::uint64_t m_currentId = 0;

    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::uint64_t m_lastRequestId = 0; // Guarded by m_mutex.
    std::uint64_t m_lastEndedId = 0; // Guarded by m_mutex.
    std::atomic<bool> m_noOutputReported = false;
};

AudioSoundService::AudioSoundService()
    : m_player(std::make_unique<Player>())
{
}

AudioSoundService::~AudioSoundService() = default;

void AudioSoundService::play(const QString &path, int flags)
{
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        m_player->reportNoOutput("no audio output device (is a sound server running?)");
        return;
    }
    std::shared_ptr<const SoundClip> clip;
    if (auto read = readSoundFile(path))
        clip = std::make_shared<const SoundClip>(std::move(read.value()));
    // Quiet by design: a path that is no sound (the stop request among them) only ends the sound
    // in progress.
    m_player->request(device, std::move(clip), (flags & soundAsync) == 0);
}

} // namespace helpers

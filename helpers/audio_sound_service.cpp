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

    // Feeds a stream and then its padding to an audio sink pulling data, reading the file as the
    // sink asks for more.
    class StreamSource final : public QIODevice
    {
    public:
        explicit StreamSource(std::shared_ptr<SoundStream> stream)
            : m_stream(std::move(stream))
            , m_paddingLeft(static_cast<qint64>(m_stream->sampleRate()) * paddingMs / 1000
                  * m_stream->bytesPerFrame())
        {
        }

        bool isSequential() const override { return true; }
        qint64 bytesAvailable() const override
        {
            return m_stream->bytesLeft() + m_paddingLeft + QIODevice::bytesAvailable();
        }

    protected:
        qint64 readData(char *data, qint64 maxSize) override
        {
            const qint64 fromStream =
                m_stream->read(reinterpret_cast<std::uint8_t *>(data), maxSize);
            if (!m_stream->atEnd())
                return fromStream;
            const qint64 fromPadding = std::min(maxSize - fromStream, m_paddingLeft);
            std::memset(
                data + fromStream, m_stream->silenceByte(), static_cast<std::size_t>(fromPadding));
            m_paddingLeft -= fromPadding;
            return fromStream + fromPadding;
        }
        qint64 writeData(const char *, qint64) override { return -1; }

    private:
        std::shared_ptr<SoundStream> m_stream;
        qint64 m_paddingLeft = 0;
    };

    QAudioFormat audioFormat(const SoundStream &stream)
    {
        QAudioFormat format;
        format.setSampleRate(stream.sampleRate());
        format.setChannelCount(stream.channelCount());
        format.setSampleFormat(
            stream.sampleType() == SampleType::UInt8 ? QAudioFormat::UInt8 : QAudioFormat::Int16);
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
    bool noOutputReported() const { return m_noOutputReported; }

    // Ends the sound in progress and starts stream (none: play nothing) on device. With wait,
    // returns once stream's sound has ended, or a later request has ended it.
    void request(const QAudioDevice &device, std::shared_ptr<SoundStream> stream, bool wait)
    {
        std::unique_lock lock(m_mutex);
        const std::uint64_t id = ++m_lastRequestId;
        QMetaObject::invokeMethod(
            &m_context, [this, device, stream, id] { start(device, stream, id); },
            Qt::QueuedConnection);
        if (wait)
            m_ended.wait(lock, [&] { return m_lastEndedId >= id; });
    }

private:
    // The rest runs on m_thread only.

    void start(
        const QAudioDevice &device, const std::shared_ptr<SoundStream> &stream, std::uint64_t id)
    {
        endCurrent();
        if (!stream) {
            markEnded(id);
            return;
        }
        m_currentId = id;
        m_source = std::make_unique<StreamSource>(stream);
        m_source->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        m_sink = std::make_unique<QAudioSink>(device, audioFormat(*stream));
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
    std::unique_ptr<StreamSource> m_source;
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

bool AudioSoundService::hasOutput() const
{
    return !m_player->noOutputReported();
}

void AudioSoundService::play(const QString &path, int flags)
{
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        m_player->reportNoOutput("no audio output device (is a sound server running?)");
        return;
    }
    // The file is open before the request returns; the playback thread reads it from there on.
    std::shared_ptr<SoundStream> stream;
    if (auto opened = SoundStream::open(path))
        stream = std::make_shared<SoundStream>(std::move(opened.value()));
    // Quiet by design: a path that is no sound (the stop request among them) only ends the sound
    // in progress.
    m_player->request(device, std::move(stream), (flags & soundAsync) == 0);
}

} // namespace helpers

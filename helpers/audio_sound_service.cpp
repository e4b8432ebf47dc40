// SPDX-License-Identifier: GPL-3.0-or-later
#include "helpers/audio_sound_service.h"

#include "engine/preview_stream.h"
#include "engine/sound_preview_stream.h"
#include "helpers/sound_file.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace helpers {

namespace {

    // Silence played after every sound file. A synchronous request returns once the padding is
    // with the sound server, while up to a buffer of sound is still to be heard.
    constexpr int paddingMs = 200;
    // The output's buffer. A sound file keeps it full, so that it plays on without a gap while
    // the service thread waits for the processor; a new request is heard after what it holds.
    // The sound server takes its own latency off it.
    constexpr int bufferMs = 200;
    // How far a preview runs ahead of what is heard once it plays: this bounds how late a change
    // of pitch is heard. It fills the whole buffer only to start (the sound server starts a
    // stream once it holds nearly a buffer) and after a gap.
    constexpr int previewAheadMs = 40;
    // How often the output is topped up while a sound plays: a quarter of the preview's lead, so
    // that a top-up may come late without a gap, at a cost of 100 wake-ups a second.
    constexpr int pumpMs = 10;
    // How far a sound file is read ahead of the output, and how often the reading goes on.
    constexpr int readAheadMs = 500;
    constexpr int refillMs = 50;

    QAudioFormat fileFormat(const SoundStream &stream)
    {
        QAudioFormat format;
        format.setSampleRate(stream.sampleRate());
        format.setChannelCount(stream.channelCount());
        format.setSampleFormat(
            stream.sampleType() == SampleType::UInt8 ? QAudioFormat::UInt8 : QAudioFormat::Int16);
        return format;
    }

    QAudioFormat previewFormat(int sampleRate)
    {
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::UInt8);
        return format;
    }

    // The output's format for a master of any format: its own sample format where the output has
    // one, and at most two channels.
    QAudioFormat previewFormat(const engine::SoundPreviewStream &stream, int sampleRate)
    {
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(std::min(stream.channels(), 2));
        switch (stream.layout()) {
        case engine::SampleLayout::Short:
            format.setSampleFormat(QAudioFormat::Int16);
            break;
        case engine::SampleLayout::Int:
            format.setSampleFormat(QAudioFormat::Int32);
            break;
        case engine::SampleLayout::Float:
        case engine::SampleLayout::Double:
            format.setSampleFormat(QAudioFormat::Float);
            break;
        }
        return format;
    }

    // "16-bit stereo at 44100 Hz": a format as a user knows it.
    QString formatDescription(const QAudioFormat &format)
    {
        const int bits = format.bytesPerSample() * 8;
        QString sample = format.sampleFormat() == QAudioFormat::Float
            ? QStringLiteral("32-bit float")
            : QStringLiteral("%1-bit").arg(bits);
        const int channels = format.channelCount();
        const QString layout = channels == 1 ? QStringLiteral("mono")
            : channels == 2                  ? QStringLiteral("stereo")
                                             : QStringLiteral("%1 channels").arg(channels);
        return QStringLiteral("%1 %2 at %3 Hz").arg(sample, layout).arg(format.sampleRate());
    }

    // Why `device` cannot play `format`, in words for a message; empty when it can. A rate beyond
    // the output's is the likeliest reason, and the sentence names the rates it plays.
    QString unplayable(const QAudioDevice &device, const QAudioFormat &format)
    {
        if (device.isFormatSupported(format))
            return {};
        const int rate = format.sampleRate();
        if (rate < device.minimumSampleRate() || rate > device.maximumSampleRate()) {
            return QStringLiteral("the sound output plays sample rates of %1 to %2 Hz, not %3 Hz")
                .arg(device.minimumSampleRate())
                .arg(device.maximumSampleRate())
                .arg(rate);
        }
        return QStringLiteral("the sound output cannot play %1").arg(formatDescription(format));
    }

    // A master's frames made the output's: 16-bit words as they are, wider integers shifted up to
    // 32 bits, float and double as float (NaN as silence), and more than two channels mixed down
    // to stereo, the even channels to the left and the odd ones to the right (an odd count's last
    // channel to both), each side the mean of its channels.
    class DeviceFrames
    {
    public:
        explicit DeviceFrames(const engine::SoundPreviewStream &stream)
            : m_layout(stream.layout())
            , m_channels(stream.channels())
            , m_shift(stream.layout() == engine::SampleLayout::Int ? 32 - stream.bits() : 0)
        {
        }

        // Whether the stream's frames are the output's as they are: the stream may then write
        // them straight into the output's buffer.
        bool same() const
        {
            return m_channels <= 2
                && (m_layout == engine::SampleLayout::Short
                    || m_layout == engine::SampleLayout::Float);
        }

        // Converts `frames` frames of the stream's from `in` to the output's at `out`.
        void convert(const std::byte *in, std::size_t frames, char *out) const
        {
            const std::size_t width = std::size_t(m_channels);
            if (m_channels <= 2) {
                const std::size_t count = frames * width;
                for (std::size_t k = 0; k < count; ++k)
                    store(value(in, k), out, k);
                return;
            }
            const bool odd = m_channels % 2 != 0;
            for (std::size_t i = 0; i < frames; ++i) {
                double sides[2] = { 0, 0 };
                int counts[2] = { 0, 0 };
                for (std::size_t c = 0; c < width; ++c) {
                    const double sample = value(in, i * width + c);
                    const bool both = odd && c + 1 == width;
                    for (int side = 0; side < 2; ++side) {
                        if (both || std::size_t(side) == c % 2) {
                            sides[side] += sample;
                            ++counts[side];
                        }
                    }
                }
                store(sides[0] / counts[0], out, 2 * i, true);
                store(sides[1] / counts[1], out, 2 * i + 1, true);
            }
        }

    private:
        // Sample k of `in` as a double in the layout's units.
        double value(const std::byte *in, std::size_t k) const
        {
            switch (m_layout) {
            case engine::SampleLayout::Short:
                return reinterpret_cast<const std::int16_t *>(in)[k];
            case engine::SampleLayout::Int:
                return reinterpret_cast<const std::int32_t *>(in)[k];
            case engine::SampleLayout::Float:
                return reinterpret_cast<const float *>(in)[k];
            case engine::SampleLayout::Double:
                return reinterpret_cast<const double *>(in)[k];
            }
            return 0;
        }

        // Stores a value in the layout's units as the output's sample k; `mixed` values are no
        // longer integers.
        void store(double value, char *out, std::size_t k, bool mixed = false) const
        {
            switch (m_layout) {
            case engine::SampleLayout::Short:
                reinterpret_cast<std::int16_t *>(out)[k] =
                    static_cast<std::int16_t>(mixed ? std::lround(value) : value);
                break;
            case engine::SampleLayout::Int: {
                const double wide = std::ldexp(mixed ? std::round(value) : value, m_shift);
                reinterpret_cast<std::int32_t *>(out)[k] = static_cast<std::int32_t>(
                    std::clamp(wide, double(std::numeric_limits<std::int32_t>::min()),
                        double(std::numeric_limits<std::int32_t>::max())));
                break;
            }
            case engine::SampleLayout::Float:
            case engine::SampleLayout::Double:
                reinterpret_cast<float *>(out)[k] =
                    std::isfinite(value) ? static_cast<float>(value) : 0.0f;
                break;
            }
        }

        engine::SampleLayout m_layout;
        int m_channels;
        int m_shift;
    };

    // What the output is fed from: a sound file read ahead into a ring, then its padding; or a
    // preview stream; or nothing. Used on the service thread only. read() only copies or
    // computes: it allocates nothing, takes no lock and reads no file.
    class Feeder
    {
    public:
        enum class Mode { None, File, Preview, Done };

        Mode mode() const { return m_mode; }
        // A preview is being fed, or was until its stream ended.
        bool isPreview() const { return m_transport != nullptr; }
        // The preview's stream, while isPreview().
        const engine::PreviewTransport *transport() const { return m_transport; }

        // Sizes the read-ahead ring for a format; done when the output opens.
        void prepare(const QAudioFormat &format)
        {
            stop();
            m_ring.assign(static_cast<std::size_t>(std::max(
                              format.bytesForDuration(qint64(readAheadMs) * 1000), qint32(4096))),
                0);
            m_silence = format.sampleFormat() == QAudioFormat::UInt8 ? 0x80 : 0x00;
            m_paddingBytes = format.bytesForDuration(qint64(paddingMs) * 1000);
        }

        void playFile(std::shared_ptr<SoundStream> stream)
        {
            stop();
            m_file = std::move(stream);
            m_paddingLeft = m_paddingBytes;
            m_mode = Mode::File;
            refill();
        }

        void playPreview(std::shared_ptr<engine::PreviewStream> stream)
        {
            stop();
            m_preview = std::move(stream);
            m_transport = m_preview.get();
            m_mode = Mode::Preview;
        }

        // Sizes what the conversion to the output's format needs here, on the service thread,
        // so that reads allocate nothing.
        void playPreview(std::shared_ptr<engine::SoundPreviewStream> stream)
        {
            stop();
            m_streamFrameBytes = stream->sampleBytes() * std::size_t(stream->channels());
            m_streamFrames.resize(scratchFrames * m_streamFrameBytes);
            m_deviceFrames.emplace(*stream);
            m_soundPreview = std::move(stream);
            m_transport = m_soundPreview.get();
            m_mode = Mode::Preview;
        }

        // Forgets the sound and gives back the memory prepare() took.
        void release()
        {
            stop();
            m_ring = {};
            m_streamFrames = {};
        }

        // Forgets the sound; the output pulls nothing more of it.
        void stop()
        {
            m_mode = Mode::None;
            m_file.reset();
            m_preview.reset();
            m_soundPreview.reset();
            m_transport = nullptr;
            m_ringStart = 0;
            m_ringCount = 0;
            m_paddingLeft = 0;
        }

        // Reads the file on until the ring is full or the file has ended. Runs on the service
        // thread between two pulls.
        void refill()
        {
            if (m_mode != Mode::File || !m_file)
                return;
            const std::size_t capacity = m_ring.size();
            while (m_ringCount < capacity && !m_file->atEnd()) {
                const std::size_t end = (m_ringStart + m_ringCount) % capacity;
                const std::size_t room = std::min(capacity - m_ringCount, capacity - end);
                const std::int64_t got = m_file->read(m_ring.data() + end, qint64(room));
                if (got <= 0)
                    break;
                m_ringCount += static_cast<std::size_t>(got);
            }
        }

        bool fileEnded() const { return !m_file || m_file->atEnd(); }

        // Writes up to maxSize bytes of the sound, whole frames, to data and returns how many;
        // 0 once the sound is over (the mode is Done then).
        qint64 read(char *data, qint64 maxSize)
        {
            if (m_mode == Mode::Preview) {
                const qint64 count = m_soundPreview
                    ? readSoundPreview(data, maxSize)
                    : static_cast<qint64>(m_preview->read(
                        reinterpret_cast<std::uint8_t *>(data), std::size_t(maxSize)));
                if (count == 0)
                    m_mode = Mode::Done;
                return count;
            }
            if (m_mode != Mode::File)
                return 0;
            qint64 done = 0;
            const std::size_t capacity = m_ring.size();
            while (done < maxSize && m_ringCount > 0) {
                const std::size_t piece = std::min<std::size_t>(
                    { std::size_t(maxSize - done), m_ringCount, capacity - m_ringStart });
                std::memcpy(data + done, m_ring.data() + m_ringStart, piece);
                m_ringStart = (m_ringStart + piece) % capacity;
                m_ringCount -= piece;
                done += qint64(piece);
            }
            if (done < maxSize) {
                // The reading ahead fell behind: silence keeps the output going meanwhile.
                // Once the file has ended, its padding follows, and then nothing.
                const qint64 fill =
                    fileEnded() ? std::min(maxSize - done, m_paddingLeft) : maxSize - done;
                std::memset(data + done, m_silence, std::size_t(fill));
                if (fileEnded())
                    m_paddingLeft -= fill;
                done += fill;
            }
            if (done == 0)
                m_mode = Mode::Done;
            return done;
        }

    private:
        // The stream's frames converted into the output's format, through the scratch buffer.
        qint64 readSoundPreview(char *data, qint64 maxSize)
        {
            const qint64 frameBytes = m_deviceFrameBytes;
            const auto frames = std::size_t(maxSize / frameBytes);
            if (m_deviceFrames->same())
                return qint64(m_soundPreview->read(data, frames)) * frameBytes;
            std::size_t done = 0;
            while (done < frames) {
                const std::size_t asked = std::min(frames - done, scratchFrames);
                const std::size_t got = m_soundPreview->read(m_streamFrames.data(), asked);
                m_deviceFrames->convert(
                    m_streamFrames.data(), got, data + qint64(done) * frameBytes);
                done += got;
                if (got < asked)
                    break;
            }
            return qint64(done) * frameBytes;
        }

    public:
        // The bytes of one frame in the output's format, set when the output opens.
        void setDeviceFrameBytes(qint64 bytes) { m_deviceFrameBytes = std::max<qint64>(bytes, 1); }

    private:
        static constexpr std::size_t scratchFrames = 512;

        Mode m_mode = Mode::None;
        std::shared_ptr<SoundStream> m_file;
        std::shared_ptr<engine::PreviewStream> m_preview;
        std::shared_ptr<engine::SoundPreviewStream> m_soundPreview;
        const engine::PreviewTransport *m_transport = nullptr;
        std::vector<std::byte> m_streamFrames;
        std::size_t m_streamFrameBytes = 0;
        std::optional<DeviceFrames> m_deviceFrames;
        qint64 m_deviceFrameBytes = 1;
        std::vector<std::uint8_t> m_ring;
        std::size_t m_ringStart = 0;
        std::size_t m_ringCount = 0;
        char m_silence = 0;
        qint64 m_paddingBytes = 0;
        qint64 m_paddingLeft = 0;
    };

} // namespace

// Owns the playback thread, the output and what it pulls from. Requests are numbered in the
// order they are made and carried out on the thread in that order; each ends the one before, so
// "the sound of request n has ended" is one growing number that a synchronous caller waits on.
class AudioSoundService::Player
{
public:
    Player()
    {
        m_thread.setObjectName(QStringLiteral("sound playback"));
        m_context.moveToThread(&m_thread);
        m_refill.moveToThread(&m_thread);
        m_pump.moveToThread(&m_thread);
        m_refill.setInterval(refillMs);
        m_pump.setInterval(pumpMs);
        m_pump.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_refill, &QTimer::timeout, &m_context, [this] { m_feeder.refill(); });
        QObject::connect(&m_pump, &QTimer::timeout, &m_context, [this] { pump(); });
        m_thread.start();
    }

    ~Player()
    {
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                endCurrent();
                closeOutput();
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Says once per service that nothing will be heard.
    void reportNoOutput(const char *why)
    {
        m_noOutput.store(true);
        if (!m_noOutputReported.exchange(true))
            qWarning("cannot play sounds: %s; sound requests do nothing", why);
    }

    bool hasOutput() const { return !m_noOutput.load(); }

    // Ends the sound in progress and starts stream (none: play nothing) on device. With wait,
    // returns once stream's sound has ended, or a later request has ended it.
    void request(const QAudioDevice &device, std::shared_ptr<SoundStream> stream, bool wait)
    {
        std::unique_lock lock(m_mutex);
        const std::uint64_t id = ++m_lastRequestId;
        QMetaObject::invokeMethod(
            &m_context, [this, device, stream, id] { startFile(device, stream, id); },
            Qt::QueuedConnection);
        if (wait)
            m_ended.wait(lock, [&] { return m_lastEndedId >= id; });
    }

    // Starts a preview of either stream in `format`.
    template <typename Stream>
    void requestPreview(
        const QAudioDevice &device, std::shared_ptr<Stream> stream, const QAudioFormat &format)
    {
        std::lock_guard lock(m_mutex);
        const std::uint64_t id = ++m_lastRequestId;
        m_previewPlaying.store(true);
        m_problem.clear();
        QMetaObject::invokeMethod(
            &m_context,
            [this, device, stream, format, id] { startPreview(device, stream, format, id); },
            Qt::QueuedConnection);
    }

    void setProblem(const QString &problem)
    {
        std::lock_guard lock(m_mutex);
        m_problem = problem;
    }

    void setRefusal(const QString &refusal)
    {
        std::lock_guard lock(m_mutex);
        m_refusal = refusal;
    }

    QString refusal() const
    {
        std::lock_guard lock(m_mutex);
        return m_refusal;
    }

    QString problem() const
    {
        std::lock_guard lock(m_mutex);
        return m_problem;
    }

    std::optional<double> heardFrame() const
    {
        const double frame = m_heardFrame.load();
        if (!m_previewPlaying.load() || std::isnan(frame))
            return std::nullopt;
        return frame;
    }

    void stopPreview()
    {
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                if (m_feeder.mode() == Feeder::Mode::Preview
                    || m_feeder.mode() == Feeder::Mode::Done)
                    endCurrent();
            },
            Qt::BlockingQueuedConnection);
    }

private:
    // The rest runs on m_thread only.

    void startFile(
        const QAudioDevice &device, const std::shared_ptr<SoundStream> &stream, std::uint64_t id)
    {
        endCurrent();
        if (!stream || !openOutput(device, fileFormat(*stream))) {
            markEnded(id);
            return;
        }
        m_currentId = id;
        m_feeder.playFile(stream);
        m_refill.start();
        startPump();
    }

    template <typename Stream>
    void startPreview(const QAudioDevice &device, const std::shared_ptr<Stream> &stream,
        const QAudioFormat &format, std::uint64_t id)
    {
        endCurrent();
        if (!openOutput(device, format)) {
            setProblem(QStringLiteral("the sound output did not open"));
            m_previewPlaying.store(false);
            markEnded(id);
            return;
        }
        m_currentId = id;
        m_feeder.setDeviceFrameBytes(format.bytesPerFrame());
        m_feeder.playPreview(stream);
        m_previewPlaying.store(true);
        startPump();
    }

    void startPump()
    {
        pump();
        m_pump.start();
    }

    // Tops the output up with as much of the sound as it takes: the path that feeds the device.
    // Ends the sound once all of it is with the output.
    void pump()
    {
        if (!m_sink || !m_io)
            return;
        const qint64 frame = std::max(m_format.bytesPerFrame(), 1);
        const qint64 free = m_sink->bytesFree();
        qint64 room = std::min<qint64>(free, qint64(m_pumpBuffer.size()));
        if (m_feeder.mode() == Feeder::Mode::Preview && m_sink->state() == QAudio::ActiveState) {
            // Playing: keep only the preview's lead with the output.
            const qint64 held = qint64(m_sink->bufferSize()) - free;
            room = std::min(room, std::max<qint64>(m_previewAheadBytes - held, 0));
        }
        room -= room % frame;
        if (room > 0) {
            const qint64 count = m_feeder.read(m_pumpBuffer.data(), room);
            if (count > 0)
                m_io->write(m_pumpBuffer.data(), count);
        }
        if (m_feeder.isPreview()) {
            // What the output holds is still to be heard: the frame heard lies that far back.
            const qint64 held = (qint64(m_sink->bufferSize()) - m_sink->bytesFree()) / frame;
            const std::optional<double> heard =
                m_feeder.transport()->positionBefore(std::max<qint64>(held, 0));
            m_heardFrame.store(heard ? *heard : std::nan(""));
        }
        if (m_feeder.mode() == Feeder::Mode::Done)
            endCurrent();
    }

    // Makes sure the output is open on device for format, keeping the open one when it fits.
    // False (and said once) when no output opens.
    bool openOutput(const QAudioDevice &device, const QAudioFormat &format)
    {
        if (m_sink && m_format == format && m_deviceId == device.id()
            && m_sink->state() != QAudio::StoppedState)
            return true;
        closeOutput();
        m_feeder.prepare(format);
        const qint32 bufferBytes = format.bytesForDuration(qint64(bufferMs) * 1000);
        m_pumpBuffer.assign(static_cast<std::size_t>(std::max(bufferBytes, qint32(1024))), 0);
        m_previewAheadBytes = format.bytesForDuration(qint64(previewAheadMs) * 1000);
        m_sink = std::make_unique<QAudioSink>(device, format);
        m_sink->setBufferSize(bufferBytes);
        QObject::connect(m_sink.get(), &QAudioSink::stateChanged, &m_context,
            [this](QAudio::State state) { stateChanged(state); });
        // Fed by writes rather than pulled: Qt's PulseAudio output pulls whole 20 ms pieces on a
        // 20 ms timer, which needs a buffer of three pieces to play without gaps.
        m_io = m_sink->start();
        // Without a sound server the sink goes straight to Stopped with an open error and emits
        // no state change, so only this check sees it.
        if (!m_io
            || (m_sink->state() == QAudio::StoppedState && m_sink->error() != QAudio::NoError)) {
            reportNoOutput("the audio output did not open (is a sound server running?)");
            closeOutput();
            return false;
        }
        m_format = format;
        m_deviceId = device.id();
        return true;
    }

    void closeOutput()
    {
        // The buffers were sized for the output's format: they go with it.
        m_feeder.release();
        m_pumpBuffer = {};
        if (!m_sink)
            return;
        QObject::disconnect(m_sink.get(), nullptr, &m_context, nullptr);
        m_sink->stop();
        m_sink.reset();
        m_io = nullptr;
    }

    void stateChanged(QAudio::State state)
    {
        if (!m_sink)
            return;
        if (state == QAudio::StoppedState && m_sink->error() != QAudio::NoError) {
            // The sound server has gone away since the output opened.
            reportNoOutput("the audio output failed (has the sound server gone away?)");
            if (m_feeder.isPreview())
                setProblem(QStringLiteral("the sound output failed"));
            endCurrent();
            closeOutput();
        }
    }

    void endCurrent()
    {
        m_pump.stop();
        m_refill.stop();
        const bool playing = m_feeder.mode() != Feeder::Mode::None;
        if (m_feeder.isPreview())
            m_previewPlaying.store(false);
        m_heardFrame.store(std::nan(""));
        m_feeder.stop();
        if (playing)
            markEnded(m_currentId);
    }

    void markEnded(std::uint64_t id)
    {
        {
            std::lock_guard lock(m_mutex);
            m_lastEndedId = std::max(m_lastEndedId, id);
        }
        m_ended.notify_all();
    }

    QThread m_thread;
    QObject m_context; // Lives on m_thread; every sink call runs in its event loop.
    Feeder m_feeder;
    QTimer m_refill;
    QTimer m_pump;
    std::vector<char> m_pumpBuffer; // What one top-up writes, sized when the output opens.
    qint64 m_previewAheadBytes = 0;
    std::unique_ptr<QAudioSink> m_sink;
    QIODevice *m_io = nullptr; // The sink's; written to while a sound plays.
    QAudioFormat m_format;
    QByteArray m_deviceId;
    std::uint64_t m_currentId = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    QString m_problem; // Guarded by m_mutex.
    QString m_refusal; // Guarded by m_mutex.
    std::atomic<double> m_heardFrame = std::nan("");
    std::uint64_t m_lastRequestId = 0; // Guarded by m_mutex.
    std::uint64_t m_lastEndedId = 0; // Guarded by m_mutex.
    std::atomic<bool> m_noOutputReported = false;
    std::atomic<bool> m_noOutput = false;
    std::atomic<bool> m_previewPlaying = false;

public:
    bool previewPlaying() const { return m_previewPlaying.load(); }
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
    // The file is open before the request returns; the playback thread reads it from there on.
    std::shared_ptr<SoundStream> stream;
    QString refusal;
    if (auto opened = SoundStream::open(path)) {
        // A format the output cannot play ends the sound in progress and plays nothing, as a path
        // that is no sound does, but says why.
        refusal = unplayable(device, fileFormat(opened.value()));
        if (refusal.isEmpty())
            stream = std::make_shared<SoundStream>(std::move(opened.value()));
    }
    m_player->setRefusal(refusal);
    // Quiet by design: a path that is no sound (the stop request among them) only ends the sound
    // in progress.
    m_player->request(device, std::move(stream), (flags & soundAsync) == 0);
}

bool AudioSoundService::hasOutput() const
{
    return m_player->hasOutput();
}

QString AudioSoundService::refusal() const
{
    return m_player->refusal();
}

void AudioSoundService::startPreview(std::shared_ptr<engine::PreviewStream> stream, int sampleRate)
{
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        m_player->reportNoOutput("no audio output device (is a sound server running?)");
        m_player->setProblem(noPreviewDeviceText);
        return;
    }
    const QAudioFormat format = previewFormat(sampleRate);
    if (const QString problem = unplayable(device, format); !problem.isEmpty()) {
        // Ends the sound in progress as any start does, and plays nothing.
        stopPreview();
        m_player->setProblem(problem);
        return;
    }
    m_player->requestPreview(device, std::move(stream), format);
}

void AudioSoundService::startPreview(
    std::shared_ptr<engine::SoundPreviewStream> stream, int sampleRate)
{
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        m_player->reportNoOutput("no audio output device (is a sound server running?)");
        m_player->setProblem(noPreviewDeviceText);
        return;
    }
    const QAudioFormat format = previewFormat(*stream, sampleRate);
    if (const QString problem = unplayable(device, format); !problem.isEmpty()) {
        // Ends the sound in progress as any start does, and plays nothing.
        stopPreview();
        m_player->setProblem(problem);
        return;
    }
    m_player->requestPreview(device, std::move(stream), format);
}

void AudioSoundService::stopPreview()
{
    m_player->stopPreview();
}

bool AudioSoundService::previewPlaying() const
{
    return m_player->previewPlaying();
}

QString AudioSoundService::previewProblem() const
{
    return m_player->problem();
}

std::optional<double> AudioSoundService::previewHeardFrame() const
{
    return m_player->heardFrame();
}

} // namespace helpers

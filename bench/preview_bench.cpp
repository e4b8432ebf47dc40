// SPDX-License-Identifier: GPL-3.0-or-later
// Live preview timings, side by side with their yardsticks in one run, heard on the null sink's
// monitor (recorded with parec):
//  - key latency: from the key press that moves the slider (End, then Home, in turn) to the new
//    pitch arriving on the monitor, against a bare QAudioSink's write of a tone to the monitor;
//  - Change: from the click on Change to the first converted sound of a 1 MB master on the
//    monitor, against the same bare write;
//  - CPU: the process's processor time while previewing a 22050 Hz master, and while idle;
//  - memory: the peak resident size while previewing a 100 MB master, above the size before the
//    load;
//  - the same key latency, CPU and memory for a 16-bit stereo 44.1 kHz master held in memory
//    (SoundSamples), played in its own format. The window does not load such masters into memory
//    yet, so its preview runs over a bare slider, as the window's would;
//  - the same again with Play > Keep length ticked (Rubber Band's real-time mode), beside the
//    library's own start delay.
// Usage: tools/test_env.sh build --run build/bench-bin/preview_bench
// (needs TONVARE_TEST_SINK, set by tools/test_env.sh).

#include "app/live_preview.h"
#include "app/main_window.h"
#include "app/waveform_strip.h"
#include "engine/sound_samples.h"
#include "helpers/audio_sound_service.h"
#include "helpers/keep_length.h"
#include "helpers/window_services.h"
#include "tests/common/monitor_recording.h"
#include "tests/common/wav_builder_qt.h"

#include <QApplication>
#include <QAudioSink>
#include <QLineEdit>
#include <QMainWindow>
#include <QMediaDevices>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int rate = 22050;
// Onsets are judged in windows of 5 ms.
constexpr std::size_t window = rate / 200;

// Records the monitor with parec into memory; each piece read is stamped with the time it came.
class Monitor
{
public:
    bool start(const std::string &sink)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            const std::string device = "--device=" + sink + ".monitor";
            execlp("parec", "parec", device.c_str(), "--raw", "--format=s16le", "--channels=1",
                "--rate=22050", "--latency-msec=5", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
        m_thread = std::thread([this] { run(); });
        return m_pid > 0;
    }

    ~Monitor()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }

    std::size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_samples.size();
    }

    // Waits (up to 3 s) for the first window from sample `from` on that `hit` accepts, and gives
    // the time the piece holding its end arrived; none on a timeout.
    template <typename Hit> std::optional<Clock::time_point> waitFor(std::size_t from, Hit hit)
    {
        const Clock::time_point deadline = Clock::now() + 3s;
        std::size_t at = from;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(m_mutex);
                for (; at + window <= m_samples.size(); at += window / 5) {
                    if (hit(m_samples.data() + at, window)) {
                        const std::size_t end = at + window;
                        for (const auto &[count, time] : m_arrivals)
                            if (count >= end)
                                return time;
                    }
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

private:
    void run()
    {
        std::vector<std::int16_t> buffer(2048);
        for (;;) {
            const ssize_t got = read(m_fd, buffer.data(), buffer.size() * 2);
            if (got <= 0)
                return;
            const Clock::time_point now = Clock::now();
            std::lock_guard lock(m_mutex);
            for (ssize_t k = 0; k < got / 2; ++k)
                m_samples.push_back(buffer[std::size_t(k)] / 32768.0f);
            m_arrivals.emplace_back(m_samples.size(), now);
        }
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<float> m_samples;
    std::vector<std::pair<std::size_t, Clock::time_point>> m_arrivals;
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void pause(std::chrono::milliseconds duration)
{
    QTest::qWait(int(duration.count()));
}

wavBuilder::Bytes sineSamples(double hz, double seconds)
{
    return wavBuilder::toUInt8(wavBuilder::sine(hz, int(seconds * 1000), rate, 0.8));
}

std::int64_t statusBytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(std::strlen(field))) * 1024;
    return -1;
}

// Processor time per thread name, in clock ticks.
std::map<std::string, long> threadTicks()
{
    std::map<std::string, long> ticks;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int k = 3; rest >> field; ++k) {
            if (k == 14)
                utime = std::stol(field);
            if (k == 15) {
                stime = std::stol(field);
                break;
            }
        }
        ticks[name] += utime + stime;
    }
    return ticks;
}

// The processor time each thread used since `before`, as " name N ms;" pieces.
std::string threadTimesSince(const std::map<std::string, long> &before)
{
    std::string perThread;
    for (const auto &[name, ticks] : threadTicks()) {
        const auto was = before.find(name);
        const long used = ticks - (was == before.end() ? 0 : was->second);
        if (used > 0)
            perThread +=
                " " + name + " " + std::to_string(used * 1000 / sysconf(_SC_CLK_TCK)) + " ms;";
    }
    return perThread;
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6
        + double(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
}

// The bare yardstick: a QAudioSink of the preview's format, opened once, then written a tone to
// while idle. Returns the median time from the write to the tone on the monitor.
double bareWriteMs(Monitor &monitor, int trials)
{
    QAudioFormat format;
    format.setSampleRate(rate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::UInt8);
    QAudioSink sink(QMediaDevices::defaultAudioOutput(), format);
    QIODevice *io = sink.start();
    const wavBuilder::Bytes burst = sineSamples(1000, 0.15);
    std::vector<double> times;
    for (int k = 0; k < trials; ++k) {
        pause(400ms);
        const std::size_t from = monitor.size();
        const Clock::time_point start = Clock::now();
        io->write(reinterpret_cast<const char *>(burst.data()), qint64(burst.size()));
        const auto heard = monitor.waitFor(from,
            [](const float *v, std::size_t n) { return toneAmplitude(v, n, 1000, rate) > 0.3; });
        if (heard)
            times.push_back(ms(*heard - start));
    }
    sink.stop();
    return median(times);
}

// Key presses (End, then Home, in turn) on a slider whose value the preview follows, from the key
// to the new pitch of a 1000 Hz tone on the monitor.
std::vector<double> keyLatencies(Monitor &monitor, QScrollBar *pitchc, int trials)
{
    std::vector<double> keyMs;
    for (int k = 0; k < trials; ++k) {
        const bool up = k % 2 == 0;
        const double hz = up ? 1000 * std::pow(2.0, 1.5) : 1000 * std::pow(2.0, -1.5);
        const double otherHz = up ? 1000 * std::pow(2.0, -1.5) : 1000;
        const std::size_t from = monitor.size();
        const Clock::time_point start = Clock::now();
        QTest::keyClick(pitchc, up ? Qt::Key_End : Qt::Key_Home);
        const auto heard = monitor.waitFor(from, [&](const float *v, std::size_t n) {
            return toneAmplitude(v, n, hz, rate) > 0.3 && toneAmplitude(v, n, otherHz, rate) < 0.15;
        });
        if (heard)
            keyMs.push_back(ms(*heard - start));
        pause(300ms);
    }
    return keyMs;
}

// The processor time of the whole process over `duration`, in percent of one core.
double cpuPercent(std::chrono::milliseconds duration)
{
    const double cpu = cpuSeconds();
    const Clock::time_point wall = Clock::now();
    pause(duration);
    return (cpuSeconds() - cpu) / (ms(Clock::now() - wall) / 1000) * 100;
}

// A 16-bit stereo master of a 1000 Hz tone at 44100 Hz, `seconds` long.
engine::SoundSamples stereoTone(int seconds)
{
    constexpr int soundRate = 44100;
    engine::SoundSamples sound;
    sound.channels = 2;
    sound.sampleRate = soundRate;
    sound.frames = std::int64_t(seconds) * soundRate;
    sound.shorts.resize(std::size_t(sound.frames) * 2);
    // 441 frames are ten whole periods.
    std::int16_t period[441];
    for (int i = 0; i < 441; ++i)
        period[i] = std::int16_t(
            std::lround(0.8 * 32767 * std::sin(2 * std::numbers::pi * 1000.0 * i / soundRate)));
    for (std::size_t i = 0; i < std::size_t(sound.frames); ++i) {
        sound.shorts[2 * i] = period[i % 441];
        sound.shorts[2 * i + 1] = period[i % 441];
    }
    return sound;
}

struct StereoFigures
{
    std::vector<double> keyMs;
    double cpu = 0;
    std::string perThread;
    double masterMiB = 0;
    double aboveMiB = 0;
};

// The live preview of a 16-bit stereo 44.1 kHz master, 10 minutes long: key latency, CPU and the
// peak memory above the master; with `keepLength`, in keep-length mode.
StereoFigures stereoPreview(
    Monitor &monitor, helpers::AudioSoundService &sound, int trials, bool keepLength = false)
{
    StereoFigures figures;
    QMainWindow window;
    auto *pitchc = new QScrollBar(Qt::Horizontal, &window);
    pitchc->setRange(-150, 150);
    auto *nameBox = new QLineEdit(&window);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = statusBytes("VmRSS:");
    {
        LivePreview preview(&sound, window, *pitchc, *nameBox);
        const engine::SoundSamples master = stereoTone(600);
        figures.masterMiB = double(master.shorts.size() * 2) / (1 << 20);
        if (keepLength)
            preview.keepLengthAction()->trigger();
        preview.masterChanged(&master, master.sampleRate);
        preview.livePreviewAction()->trigger();
        pitchc->setTracking(true);
        pause(600ms);
        figures.keyMs = keyLatencies(monitor, pitchc, trials);
        const std::map<std::string, long> ticksBefore = threadTicks();
        figures.cpu = cpuPercent(5000ms);
        figures.perThread = threadTimesSince(ticksBefore);
        const std::int64_t peak = statusBytes("VmHWM:");
        figures.aboveMiB = double(peak - before) / (1 << 20) - figures.masterMiB;
        preview.livePreviewAction()->trigger();
    }
    pause(300ms);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QByteArray sink = qgetenv("TONVARE_TEST_SINK");
    if (sink.isEmpty()) {
        std::fprintf(stderr, "preview_bench: run it through tools/test_env.sh\n");
        return 2;
    }
    QTemporaryDir dir;
    const QString small = dir.filePath(QStringLiteral("tone_1000hz.wav"));
    const QString oneMb = dir.filePath(QStringLiteral("master_1mb.wav"));
    const QString hundredMb = dir.filePath(QStringLiteral("master_100mb.wav"));
    writeFile(small,
        toQByteArray(wavBuilder::canonicalWav(sineSamples(1000, 5), { .sampleRate = rate })));
    writeFile(oneMb,
        toQByteArray(
            wavBuilder::canonicalWav(sineSamples(1000, 1048576.0 / rate), { .sampleRate = rate })));

    Monitor monitor;
    if (!monitor.start(sink.toStdString()))
        return 2;
    pause(500ms);

    helpers::AudioSoundService sound;
    helpers::QtCommonDialog dialog;
    helpers::QtMessageBox messages;
    auto window =
        std::make_unique<MainWindow>(MainWindowServices { sound, dialog, messages, &sound },
            dir.filePath(QStringLiteral("app")) + QLatin1Char('/'),
            dir.filePath(QStringLiteral("data")));
    window->show();
    if (!QTest::qWaitForWindowActive(window.get()))
        return 2;
    auto *pitchc = window->findChild<QScrollBar *>(QStringLiteral("pitchc"));
    auto *change = window->findChild<QPushButton *>(QStringLiteral("Command1"));
    auto *stop = window->findChild<QPushButton *>(QStringLiteral("Command2"));
    pitchc->setFocus();

    constexpr int trials = 15;
    const double bareMs = bareWriteMs(monitor, trials);

    // Key latency: v = 0 plays 1000 Hz; End makes it 2828 Hz and Home 354 Hz, in turn.
    window->fdrop(small);
    QTest::keyClick(pitchc, Qt::Key_L);
    pause(600ms);
    const std::vector<double> keyMs = keyLatencies(monitor, pitchc, trials);

    // CPU while previewing at 22050 Hz, and while idle.
    double cpu = cpuSeconds();
    Clock::time_point wall = Clock::now();
    const std::map<std::string, long> ticksBefore = threadTicks();
    pause(5000ms);
    const double previewCpu = (cpuSeconds() - cpu) / (ms(Clock::now() - wall) / 1000) * 100;
    const std::string perThread = threadTimesSince(ticksBefore);
    // The same preview without the waveform strip's play line following it.
    if (!window->waveformStrip().isFollowing())
        std::fprintf(stderr, "preview_bench: the strip's play line did not follow the preview\n");
    window->waveformStrip().setPositionSource(nullptr);
    pause(300ms);
    const double previewWithoutLineCpu = cpuPercent(5000ms);
    QTest::keyClick(pitchc, Qt::Key_L); // off
    pause(300ms);
    const double idleCpu = cpuPercent(5000ms);

    const StereoFigures stereo = stereoPreview(monitor, sound, trials);
    const StereoFigures keepLength = stereoPreview(monitor, sound, trials, true);
    double libraryMs = 0;
    {
        const engine::SoundSamples master = stereoTone(1);
        const auto resampler =
            helpers::KeepLengthPreviewResampler::create(master, master.sampleRate, false);
        if (resampler)
            libraryMs = double(resampler->latency()) * 1000.0 / master.sampleRate;
    }
    pitchc->setFocus();

    // Change on a 1 MB master, the preview off: 7 times each; the first opens the output for the
    // format, the others find it open.
    const auto timeChanges = [&](const QString &master) {
        window->fdrop(master);
        QTest::keyClick(pitchc, Qt::Key_Home);
        std::vector<double> changeMs;
        for (int k = 0; k < 7; ++k) {
            QTest::mouseClick(stop, Qt::LeftButton);
            pause(500ms);
            const std::size_t from = monitor.size();
            const Clock::time_point start = Clock::now();
            QTest::mouseClick(change, Qt::LeftButton);
            const auto heard = monitor.waitFor(
                from, [](const float *v, std::size_t n) { return rms(v, n) > 0.2; });
            if (heard)
                changeMs.push_back(ms(*heard - start));
        }
        QTest::mouseClick(stop, Qt::LeftButton);
        return changeMs;
    };
    const std::vector<double> changeMs = timeChanges(oneMb);
    // The same for a 16-bit stereo 44.1 kHz master of 1 MB, converted from memory.
    const QString oneMbStereo = dir.filePath(QStringLiteral("master_1mb_stereo.wav"));
    {
        const engine::SoundSamples tone = stereoTone(6);
        wavBuilder::Bytes samples(std::size_t(1) << 20);
        std::memcpy(samples.data(), tone.shorts.data(), samples.size());
        writeFile(oneMbStereo,
            toQByteArray(wavBuilder::canonicalWav(samples,
                { .channels = 2,
                    .sampleRate = std::uint32_t(tone.sampleRate),
                    .bitsPerSample = 16 })));
    }
    const std::vector<double> stereoChangeMs = timeChanges(oneMbStereo);

    // Peak memory while previewing a 100 MB master.
    {
        wavBuilder::Bytes samples(100u << 20);
        const wavBuilder::Bytes period = sineSamples(1000, 0.01);
        for (std::size_t k = 0; k < samples.size(); ++k)
            samples[k] = period[k % period.size()];
        writeFile(
            hundredMb, toQByteArray(wavBuilder::canonicalWav(samples, { .sampleRate = rate })));
    }
    window->fdrop(small);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = statusBytes("VmRSS:");
    window->fdrop(hundredMb);
    QTest::keyClick(pitchc, Qt::Key_L);
    QTest::keyClick(pitchc, Qt::Key_End);
    pause(3000ms);
    const std::int64_t peak = statusBytes("VmHWM:");
    QTest::keyClick(pitchc, Qt::Key_L);

    std::printf("bare QAudioSink write -> monitor: median %.1f ms (%d trials)\n", bareMs, trials);
    std::printf("key press -> new pitch on monitor: median %.1f ms (%zu of %d heard), %.2fx bare\n",
        median(keyMs), keyMs.size(), trials, median(keyMs) / bareMs);
    std::printf("Change -> first sound, 1 MB master: median %.1f ms (%zu of 7), bare + %.1f ms\n",
        median(changeMs), changeMs.size(), median(changeMs) - bareMs);
    std::printf("Change -> first sound, 1 MB 16-bit stereo master: median %.1f ms (%zu of 7), bare "
                "+ %.1f ms\n",
        median(stereoChangeMs), stereoChangeMs.size(), median(stereoChangeMs) - bareMs);
    std::printf("CPU while previewing at 22050 Hz: %.2f %% of one core (idle: %.2f %%)\n",
        previewCpu, idleCpu);
    std::printf("  processor time by thread over the 5 s of preview:%s\n", perThread.c_str());
    std::printf(
        "  without the waveform's play line: %.2f %%; the line's share: %+.2f %% of one core\n",
        previewWithoutLineCpu, previewCpu - previewWithoutLineCpu);
    std::printf("peak memory previewing a 100 MB master: master + %.1f MiB\n",
        double(peak - before - (100 << 20)) / (1 << 20));
    std::printf("16-bit stereo 44.1 kHz master in memory (%.1f MiB):\n", stereo.masterMiB);
    std::printf(
        "  key press -> new pitch on monitor: median %.1f ms (%zu of %d heard), %.2fx bare\n",
        median(stereo.keyMs), stereo.keyMs.size(), trials, median(stereo.keyMs) / bareMs);
    std::printf(
        "  CPU while previewing: %.2f %% of one core (idle: %.2f %%)\n", stereo.cpu, idleCpu);
    std::printf(
        "  processor time by thread over the 5 s of preview:%s\n", stereo.perThread.c_str());
    std::printf("  peak memory while previewing: master + %.1f MiB\n", stereo.aboveMiB);
    std::printf(
        "the same master in keep-length mode (Rubber Band's start delay: %.1f ms):\n", libraryMs);
    std::printf(
        "  key press -> new pitch on monitor: median %.1f ms (%zu of %d heard), %.2fx bare\n",
        median(keepLength.keyMs), keepLength.keyMs.size(), trials,
        median(keepLength.keyMs) / bareMs);
    std::printf(
        "  CPU while previewing: %.2f %% of one core (idle: %.2f %%)\n", keepLength.cpu, idleCpu);
    std::printf(
        "  processor time by thread over the 5 s of preview:%s\n", keepLength.perThread.c_str());
    std::printf("  peak memory while previewing: master + %.1f MiB\n", keepLength.aboveMiB);
    return 0;
}

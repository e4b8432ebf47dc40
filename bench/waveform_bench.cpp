// SPDX-License-Identifier: GPL-3.0-or-later
// The waveform's costs for a 2-hour 16-bit stereo 44.1 kHz master, side by side in one run:
//  - the summary's build time against the master's load time, a plain libsndfile read of the
//    same file into fresh memory (each measured twice, in turn; the file sits in /dev/shm, so
//    the load is decoding and memory, not disk), and against a read into memory already touched,
//    which leaves out the cost of fresh pages;
//  - the summary's bytes against the master's;
//  - the strip's repaint at 1600 by 200 pixels on the offscreen platform, median of 200 paints:
//    with its picture kept, as while the play line moves, and drawn again at each paint, as after
//    a resize or a new master;
//  - the processor time the play line costs while it follows a moving position at the display's
//    rate over a 10-second master, against the same time idle and a bare timer at that rate.
// Usage: build/bench-bin/waveform_bench [folder for the generated file, default /dev/shm]
// The file (1.27 GB) is deleted at the end.

#include "app/waveform_strip.h"
#include "engine/waveform_summary.h"

#include <QApplication>
#include <QEventLoop>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int sampleRate = 44100;
constexpr std::int64_t frames = std::int64_t { 2 } * 3600 * sampleRate;
constexpr int paints = 200;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A 440 Hz tone on the left, a slow sweep of loudness on the right.
bool writeMaster(const std::string &path)
{
    SF_INFO info {};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    constexpr std::int64_t chunk = 1 << 20;
    std::vector<short> samples(chunk * 2);
    for (std::int64_t first = 0; first < frames; first += chunk) {
        const std::int64_t count = std::min(chunk, frames - first);
        for (std::int64_t i = 0; i < count; ++i) {
            const double t = double(first + i) / sampleRate;
            const double tone = std::sin(2 * std::numbers::pi * 440 * t);
            samples[i * 2] = static_cast<short>(20000 * tone);
            samples[i * 2 + 1] = static_cast<short>(30000 * tone * std::sin(t / 60) * 0.9);
        }
        if (sf_writef_short(file, samples.data(), count) != count) {
            sf_close(file);
            return false;
        }
    }
    return sf_close(file) == 0;
}

// The master's load: the whole file read into memory at its own width. With `reuse`, into the
// buffer `sound` holds already, its pages touched: the load without the cost of fresh memory.
bool loadMaster(const std::string &path, engine::SoundSamples &sound, bool reuse = false)
{
    SF_INFO info {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return false;
    if (!reuse)
        sound = engine::SoundSamples {};
    sound.channels = info.channels;
    sound.sampleRate = info.samplerate;
    sound.frames = info.frames;
    sound.shorts.resize(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t read = sf_readf_short(file, sound.shorts.data(), info.frames);
    sf_close(file);
    return read == info.frames;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const std::string folder = argc > 1 ? argv[1] : "/dev/shm";
    const std::string path =
        folder + "/tonvare-waveform-bench-" + std::to_string(getpid()) + ".wav";
    std::printf("waveform_bench: writing %s (2 h, 16-bit stereo, 44.1 kHz)\n", path.c_str());
    if (!writeMaster(path)) {
        std::fprintf(stderr, "waveform_bench: cannot write %s\n", path.c_str());
        std::remove(path.c_str());
        return 1;
    }

    engine::SoundSamples sound;
    std::vector<double> loads;
    std::vector<double> builds;
    std::shared_ptr<engine::WaveformSummary> summary;
    for (int run = 0; run < 2; ++run) {
        // The master before is freed first, as a new load would, so each load allocates afresh.
        summary.reset();
        sound = engine::SoundSamples {};
        const Clock::time_point loadStart = Clock::now();
        if (!loadMaster(path, sound)) {
            std::fprintf(stderr, "waveform_bench: cannot read %s\n", path.c_str());
            std::remove(path.c_str());
            return 1;
        }
        loads.push_back(secondsSince(loadStart));
        engine::WorkProgress progress;
        const Clock::time_point buildStart = Clock::now();
        auto built = engine::WaveformSummary::build(sound, &progress);
        builds.push_back(secondsSince(buildStart));
        if (!built) {
            std::fprintf(stderr, "waveform_bench: %s\n", built.error().message.c_str());
            std::remove(path.c_str());
            return 1;
        }
        summary = std::make_shared<engine::WaveformSummary>(std::move(built.value()));
        std::printf("run %d: load %.3f s, summary %.3f s, ratio %.3f\n", run + 1, loads.back(),
            builds.back(), builds.back() / loads.back());
    }
    // The stricter yardstick: the same read into memory already touched.
    const Clock::time_point rereadStart = Clock::now();
    const bool reread = loadMaster(path, sound, true);
    const double rereadTime = secondsSince(rereadStart);
    std::remove(path.c_str());
    if (!reread) {
        std::fprintf(stderr, "waveform_bench: cannot read %s again\n", path.c_str());
        return 1;
    }
    const double build = *std::min_element(builds.begin(), builds.end());
    const double load = *std::min_element(loads.begin(), loads.end());
    std::printf("read again into touched memory: %.3f s; summary / that: %.3f\n", rereadTime,
        build / rereadTime);
    const double masterBytes = double(sound.shorts.size() * sizeof(short));
    std::printf("summary / load (best of 2 each): %.3f (target at most 0.25)\n", build / load);
    std::printf("summary memory: %zu bytes, %.3f %% of the master's %.0f (target under 1 %%)\n",
        summary->byteCount(), 100.0 * double(summary->byteCount()) / masterBytes, masterBytes);

    WaveformStrip strip;
    strip.resize(1600, 200);
    strip.setSound(summary, { { frames / 4, frames / 2 } });
    strip.show();
    if (!QTest::qWaitForWindowExposed(&strip)) {
        std::fprintf(stderr, "waveform_bench: the strip did not show\n");
        return 1;
    }
    const auto paintTimes = [&](bool redraw) {
        std::vector<double> times;
        for (int i = 0; i < paints; ++i) {
            if (redraw)
                strip.setSound(summary, { { frames / 4, frames / 2 } });
            const Clock::time_point start = Clock::now();
            strip.repaint();
            times.push_back(secondsSince(start) * 1000.0);
        }
        return median(times);
    };
    const double drawn = paintTimes(true);
    const double kept = paintTimes(false);
    std::printf("repaint at 1600 px, median of %d: %.3f ms with the picture kept, %.3f ms drawn "
                "again (target at most 2 ms)\n",
        paints, kept, drawn);

    // The play line's cost: the process's processor time while the strip follows a position that
    // moves in real time, against the same time with the event loop idle. The master is a short
    // one, 10 seconds over the 1600 pixels, so that the line moves at nearly every frame; over the
    // 2-hour master it would move one pixel in 4.5 seconds.
    constexpr std::int64_t shortFrames = 10 * sampleRate;
    engine::SoundSamples shortSound;
    shortSound.channels = 2;
    shortSound.frames = shortFrames;
    shortSound.shorts.assign(sound.shorts.begin(), sound.shorts.begin() + 2 * shortFrames);
    auto shortSummary = engine::WaveformSummary::build(shortSound);
    if (!shortSummary)
        return 1;
    strip.setSound(std::make_shared<engine::WaveformSummary>(std::move(shortSummary.value())), {});
    struct RealTimePosition : PlayPosition
    {
        Clock::time_point start = Clock::now();
        std::optional<double> heardFrame() const override
        {
            return std::fmod(secondsSince(start) * sampleRate, double(shortFrames));
        }
    } position;
    // The yardstick: a timer at the same rate whose slot does nothing.
    QTimer bare;
    bare.setTimerType(Qt::PreciseTimer);
    bare.setInterval(std::clamp(static_cast<int>(1000.0 / strip.screen()->refreshRate()), 1, 33));
    QObject::connect(&bare, &QTimer::timeout, [] {});
    enum class Load { Idle, BareTimer, Following };
    const auto cpuPercent = [&](Load load) {
        if (load == Load::Following) {
            strip.setPositionSource(&position);
            strip.followPosition();
        } else if (load == Load::BareTimer) {
            bare.start();
        }
        const std::clock_t cpuStart = std::clock();
        const Clock::time_point start = Clock::now();
        QEventLoop loop;
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        strip.setPositionSource(nullptr);
        bare.stop();
        return 100.0 * cpu / secondsSince(start);
    };
    const double idle = cpuPercent(Load::Idle);
    const double timer = cpuPercent(Load::BareTimer);
    const double following = cpuPercent(Load::Following);
    std::printf("play line at %d ms a frame: %.2f %% of one core while following, %.2f %% idle "
                "(%.2f %% more; target at most 1 %%), %.2f %% for a bare timer at that rate\n",
        bare.interval(), following, idle, following - idle, timer);
    return 0;
}

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Recording what a PulseAudio sink plays, for the tests that play sounds for real: its monitor
// recorded with parec, and the measures the tests judge a recording by.

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

// Records the monitor of a sink, as signed 16-bit mono at the rate asked for, into a file.
class MonitorRecording
{
public:
    // Returns once the recording runs: the monitor delivers silence while nothing plays, so the
    // first bytes in the file say so.
    bool start(const QString &sink, int sampleRate, const QString &filePath)
    {
        m_filePath = filePath;
        m_process.setStandardOutputFile(filePath);
        m_process.start(QStringLiteral("parec"),
            { QStringLiteral("--device=") + sink + QStringLiteral(".monitor"),
                QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                QStringLiteral("--channels=1"),
                QStringLiteral("--rate=") + QString::number(sampleRate),
                QStringLiteral("--latency-msec=10") });
        if (!m_process.waitForStarted(5000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (QFileInfo(filePath).size() == 0) {
            if (timer.elapsed() > 5000 || m_process.state() != QProcess::Running)
                return false;
            QThread::msleep(5);
        }
        return true;
    }

    // The samples recorded so far, as values in -1..1.
    std::vector<double> samples() const
    {
        QFile file(m_filePath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        std::vector<double> samples(static_cast<std::size_t>(bytes.size()) / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            std::int16_t value;
            std::memcpy(&value, bytes.constData() + 2 * i, 2);
            samples[i] = value / 32768.0;
        }
        return samples;
    }

    // Waits until `holds` is true of the samples recorded so far, looking every 10 ms; false once
    // `deadline` has passed without it. The calling thread runs no event loop meanwhile, as a busy
    // window thread would not.
    bool waitUntil(const std::function<bool(const std::vector<double> &)> &holds,
        std::chrono::milliseconds deadline) const
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!holds(samples())) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Ends the recording and gives all of it.
    std::vector<double> stop()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
        return samples();
    }

private:
    QProcess m_process;
    QString m_filePath;
};

// The RMS level of count values (float or double samples).
template <typename Sample> inline double rms(const Sample *values, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(values[i]) * values[i];
    return count ? std::sqrt(sum / double(count)) : 0;
}

// The amplitude of the frequencyHz component of count values, float or double samples
// (Goertzel's algorithm).
template <typename Sample>
inline double toneAmplitude(
    const Sample *values, std::size_t count, double frequencyHz, int sampleRate)
{
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequencyHz / sampleRate);
    double previous = 0;
    double beforePrevious = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double current = values[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious
        - coefficient * previous * beforePrevious;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}

// Where a sound starts in a recording that began before it: the start of the first 10 ms whose
// level is above 0.05.
inline std::size_t onsetOf(const std::vector<double> &recorded, int sampleRate)
{
    const std::size_t window10ms = std::size_t(sampleRate) / 100;
    std::size_t onset = 0;
    while (onset + window10ms <= recorded.size() && rms(recorded.data() + onset, window10ms) < 0.05)
        onset += window10ms;
    return onset;
}

// Whether the `count` values of `recorded` from `from` on sound `hz` (an amplitude above 0.5)
// and hardly `otherHz` (below 0.05).
inline bool soundsTone(const std::vector<double> &recorded, std::size_t from, std::size_t count,
    double hz, double otherHz, int sampleRate)
{
    if (from + count > recorded.size())
        return false;
    return toneAmplitude(recorded.data() + from, count, hz, sampleRate) > 0.5
        && toneAmplitude(recorded.data() + from, count, otherHz, sampleRate) < 0.05;
}

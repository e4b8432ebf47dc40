// SPDX-License-Identifier: GPL-3.0-or-later
#include "preview_stream.h"

#include "pitch_converter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace engine {

namespace {

    // floor(a / b) for b > 0.
    int floorDiv(int a, int b)
    {
        const int quotient = a / b;
        return (a % b != 0 && a < 0) ? quotient - 1 : quotient;
    }

    // How many samples a pass at f holds: the converter's n, without its 32-bit limit.
    std::int64_t passLength(std::int64_t top, float f)
    {
        return static_cast<std::int64_t>(
            std::floor(static_cast<double>(top) * static_cast<double>(f)));
    }

} // namespace

PreviewStream::PreviewStream(
    std::span<const std::uint8_t> dbuf, int sampleRate, std::unique_ptr<PreviewResampler> clean)
    : m_clean(std::move(clean))
    , m_samples(dbuf.data())
    , m_top(dbuf.empty() ? 0 : static_cast<std::int64_t>(dbuf.size()) - 1)
    , m_rampLength(std::max(1, sampleRate / 100))
{
    int largest = 1;
    for (std::int64_t k = 0; k + 1 < m_top; ++k)
        largest = std::max(largest, std::abs(int(m_samples[k + 1]) - int(m_samples[k])));
    m_largestStep = largest;
    startPass();
}

void PreviewStream::setPitch(int v)
{
    m_pitch.store(std::clamp(v, minimumPitch, maximumPitch), std::memory_order_relaxed);
}

void PreviewStream::setHeld(bool held)
{
    m_held.store(held, std::memory_order_relaxed);
}

void PreviewStream::setLoop(bool loop)
{
    m_loop.store(loop, std::memory_order_relaxed);
}

void PreviewStream::restart()
{
    m_ended.store(false, std::memory_order_relaxed);
    m_restarts.fetch_add(1, std::memory_order_relaxed);
}

double PreviewStream::position() const
{
    if (!m_played)
        return -1;
    return static_cast<double>(m_next - 1) / static_cast<double>(m_f);
}

std::uint8_t PreviewStream::convertOne(std::int64_t i) const
{
    std::uint8_t sample = 0;
    convertBlock(m_f, i, i + 1, m_samples, 0, &sample);
    return sample;
}

void PreviewStream::startPass()
{
    m_restartsSeen = m_restarts.load(std::memory_order_relaxed);
    m_v = m_held.load(std::memory_order_relaxed) ? 0 : m_pitch.load(std::memory_order_relaxed);
    m_f = pitchFactor(m_v);
    m_n = passLength(m_top, m_f);
    m_next = 0;
    m_blockLeft = blockLength;
    m_played = false;
    m_phase = m_n > 0 ? Phase::Playing : Phase::Ended;
    m_ended.store(m_phase == Phase::Ended, std::memory_order_relaxed);
}

void PreviewStream::changePitch(int v)
{
    const float f = pitchFactor(v);
    std::int64_t next = 0;
    if (m_played) {
        // The first sample of the new pitch strictly past the last one played.
        const double position = static_cast<double>(m_next - 1) / static_cast<double>(m_f);
        next = static_cast<std::int64_t>(std::floor(position * static_cast<double>(f))) + 1;
        while (static_cast<double>(next) / static_cast<double>(f) <= position)
            ++next;
    }
    m_v = v;
    m_f = f;
    m_n = passLength(m_top, f);
    m_next = next;
    if (m_played && m_next < m_n) {
        const int target = convertOne(m_next);
        const int steps = (std::abs(target - m_last) + m_largestStep - 1) / m_largestStep;
        if (steps > 1)
            startSteps(target, steps, Phase::Bridge, steps - 1);
    }
}

void PreviewStream::endPass()
{
    if (m_loop.load(std::memory_order_relaxed)) {
        // The seam jumps as the master's own end and start do.
        const int last = m_last;
        startPass();
        m_last = last;
        return;
    }
    const int distance = std::abs(int(silence) - m_last);
    if (!m_played || distance == 0) {
        m_phase = Phase::Ended;
        return;
    }
    const int steps = std::clamp((distance + m_largestStep - 1) / m_largestStep, 1, m_rampLength);
    startSteps(silence, steps, Phase::Ramp, steps);
}

void PreviewStream::startSteps(int target, int steps, Phase phase, int count)
{
    m_stepFrom = m_last;
    m_stepTarget = target;
    m_stepCount = steps;
    m_stepDone = 0;
    m_phase = phase;
    // A bridge of one step has nothing in between.
    if (count == 0)
        m_phase = Phase::Playing;
    m_stepLimit = count;
}

std::size_t PreviewStream::readClean(std::uint8_t *out, std::size_t count)
{
    std::size_t written = 0;
    while (written < count) {
        if (m_restarts.load(std::memory_order_relaxed) != m_restartsSeen) {
            m_restartsSeen = m_restarts.load(std::memory_order_relaxed);
            m_clean->restart();
            m_phase = Phase::Playing;
        }
        if (m_phase == Phase::Ended) {
            m_ended.store(true, std::memory_order_relaxed);
            break;
        }
        const int v =
            m_held.load(std::memory_order_relaxed) ? 0 : m_pitch.load(std::memory_order_relaxed);
        // The first read starts at the pitch set; later changes glide.
        if (v != m_v || !m_played) {
            m_v = v;
            m_f = pitchFactor(v);
            m_clean->setFactor(m_f, m_played);
            m_played = true;
        }
        const std::size_t length = std::min<std::size_t>(count - written, blockLength);
        const std::size_t got =
            m_clean->read(out + written, length, m_loop.load(std::memory_order_relaxed));
        written += got;
        if (got < length)
            m_phase = Phase::Ended;
    }
    return written;
}

std::size_t PreviewStream::read(std::uint8_t *out, std::size_t count)
{
    if (m_clean)
        return readClean(out, count);
    std::size_t written = 0;
    // Every read looks at the pitch first: a reader asking for short pieces hears changes sooner.
    m_blockLeft = 0;
    while (written < count) {
        if (m_restarts.load(std::memory_order_relaxed) != m_restartsSeen)
            startPass();
        if (m_phase == Phase::Ended) {
            m_ended.store(true, std::memory_order_relaxed);
            break;
        }
        if (m_phase == Phase::Bridge || m_phase == Phase::Ramp) {
            ++m_stepDone;
            m_last = m_stepFrom + floorDiv((m_stepTarget - m_stepFrom) * m_stepDone, m_stepCount);
            out[written++] = static_cast<std::uint8_t>(m_last);
            if (m_stepDone == m_stepLimit)
                m_phase = m_phase == Phase::Bridge ? Phase::Playing : Phase::Ended;
            continue;
        }
        if (m_blockLeft == 0) {
            m_blockLeft = blockLength;
            const int v = m_held.load(std::memory_order_relaxed)
                ? 0
                : m_pitch.load(std::memory_order_relaxed);
            if (v != m_v) {
                changePitch(v);
                continue;
            }
        }
        if (m_next >= m_n) {
            endPass();
            continue;
        }
        const std::int64_t length = std::min<std::int64_t>(
            { static_cast<std::int64_t>(count - written), m_blockLeft, m_n - m_next });
        convertBlock(m_f, m_next, m_next + length, m_samples, 0, out + written);
        m_next += length;
        m_blockLeft -= length;
        written += static_cast<std::size_t>(length);
        m_last = out[written - 1];
        m_played = true;
    }
    return written;
}

} // namespace engine

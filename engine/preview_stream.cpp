// SPDX-License-Identifier: GPL-3.0-or-later
#include "preview_stream.h"

#include "pitch_converter.h"
#include "tape_rule.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace engine {

namespace {

    // floor(a / b) for b > 0.
    int floorDiv(int a, int b)
    {
        // C++ division truncates toward zero, so a negative quotient with a remainder is one too
        // high and gets one subtracted; b > 0 lets a < 0 stand for "the signs differ". Example: -7
        // / 2 truncates to -3, and the nonzero remainder makes it -4.
        const int quotient = a / b;
        return (a % b != 0 && a < 0) ? quotient - 1 : quotient;
    }

} // namespace

// A negative frame count becomes 0. The ramp to silence is at most a hundredth of the sample rate
// long, and at least one step: 44100 Hz gives 441 steps, 50 Hz gives 1.
PreviewTransport::PreviewTransport(
    std::int64_t frames, int sampleRate, std::unique_ptr<PreviewResampler> clean)
    : m_clean(std::move(clean))
    , m_frames(std::max<std::int64_t>(frames, 0))
    , m_rampLength(std::max(1, sampleRate / 100))
{
}

void PreviewTransport::setPitch(int v)
{
    // setPitch and setShift write the same atomic, in tenths, so the later call wins; the reader
    // notices it at its next pitch check.
    m_pitch.store(
        std::clamp(v, minimumPitch, maximumPitch) * tenthsPerPitchValue, std::memory_order_relaxed);
}

void PreviewTransport::setShift(int tenths)
{
    m_pitch.store(
        std::clamp(tenths, -maximumShiftTenths, maximumShiftTenths), std::memory_order_relaxed);
}

void PreviewTransport::setHeld(bool held)
{
    m_held.store(held, std::memory_order_relaxed);
}

void PreviewTransport::setLoop(bool loop)
{
    m_loop.store(loop, std::memory_order_relaxed);
}

void PreviewTransport::setSustainLoop(std::int64_t start, std::int64_t end)
{
    // An empty, reversed or out-of-range loop stores 0 and 0, which startPass treats as no sustain
    // loop because it requires an end above 0.
    const bool valid = start >= 0 && start < end && end <= m_frames;
    m_sustainStart.store(valid ? start : 0, std::memory_order_relaxed);
    m_sustainEnd.store(valid ? end : 0, std::memory_order_relaxed);
}

std::int64_t PreviewTransport::firstIndexAt(std::int64_t frame) const
{
    // Starts from the estimate floor(frame * m_f), steps down while the index before also reaches
    // the frame, then up until passPosition reaches it. The result is the first index at or past
    // the frame. m_f must already hold the pass's factor, which is why startPass and changePitch
    // set it first.
    if (frame <= 0)
        return 0;
    const auto target = static_cast<double>(frame);
    auto next = static_cast<std::int64_t>(std::floor(target * m_f));
    while (next > 0 && passPosition(next - 1) >= target)
        --next;
    while (passPosition(next) < target)
        ++next;
    return next;
}

std::int64_t PreviewTransport::passEnd() const
{
    // The pass stops at the sustain end only while looping; switching the loop off mid-pass lets
    // it run on to m_n.
    if (m_towardsSustainEnd && m_loop.load(std::memory_order_relaxed))
        return std::min(m_n, m_sustainEndIndex);
    return m_n;
}

void PreviewTransport::playFrom(std::int64_t frame)
{
    // Several calls between two reads collapse into one restart: the reader only compares the
    // counter and then takes the latest frame.
    m_startFrame.store(std::clamp<std::int64_t>(frame, 0, m_frames), std::memory_order_relaxed);
    m_ended.store(false, std::memory_order_relaxed);
    // Released after the frame, so that a reader that sees the restart sees where it starts.
    m_restarts.fetch_add(1, std::memory_order_release);
}

double PreviewTransport::position() const
{
    // -1 until this pass has written a frame; otherwise the position of the last index written.
    if (!m_played)
        return -1;
    return passPosition(m_next - 1);
}

std::optional<double> PreviewTransport::positionBefore(std::int64_t framesBack) const
{
    // Searches the ring of segments from newest to oldest for the one that starts at or before the
    // frame, then extrapolates at its speed. Example: a segment at frame 100, position 50, speed 2
    // gives 56 for frame 103. If older segments were overwritten, the oldest kept one is used, and
    // past is held at 0.
    const std::int64_t frame = m_framesRead - 1 - std::max<std::int64_t>(framesBack, 0);
    if (frame < 0 || m_segmentsMarked == 0)
        return std::nullopt;
    const std::size_t kept = std::min(m_segmentsMarked, segmentCount);
    const Segment *segment = nullptr;
    for (std::size_t k = 1; k <= kept; ++k) {
        segment = &m_segments[(m_segmentsMarked - k) % segmentCount];
        if (segment->firstFrame <= frame)
            break;
    }
    const auto past = static_cast<double>(std::max<std::int64_t>(frame - segment->firstFrame, 0));
    return segment->position + past * segment->speed;
}

void PreviewTransport::mark(double position, double speed)
{
    // A run that no frame was read in is replaced.
    if (m_segmentsMarked > 0) {
        // m_segmentsMarked counts every mark ever made. Its value modulo segmentCount is the ring
        // slot, so the slot before it is the newest.
        Segment &last = m_segments[(m_segmentsMarked - 1) % segmentCount];
        if (last.firstFrame == m_framesRead) {
            last = { m_framesRead, position, speed };
            return;
        }
    }
    m_segments[m_segmentsMarked % segmentCount] = { m_framesRead, position, speed };
    ++m_segmentsMarked;
}

void PreviewTransport::startPass(std::int64_t frame)
{
    // A held key plays at pitch 0. An empty tape (m_n 0) ends the pass at once. A pass that starts
    // at or past the sustain end never loops back, and plays to the end.
    m_v = m_held.load(std::memory_order_relaxed) ? 0 : m_pitch.load(std::memory_order_relaxed);
    m_f = factorFor(m_v);
    m_n = tapeLength(m_frames, m_f).value_or(0);
    m_next = firstIndexAt(frame);
    const std::int64_t sustainEnd = m_sustainEnd.load(std::memory_order_relaxed);
    m_towardsSustainEnd = sustainEnd > 0 && frame < sustainEnd;
    m_sustainEndIndex = firstIndexAt(sustainEnd);
    m_blockLeft = blockLength;
    m_played = false;
    m_phase = m_n > 0 ? Phase::Playing : Phase::Ended;
    m_ended.store(m_phase == Phase::Ended, std::memory_order_relaxed);
    // Speed 1 / m_f: each output frame advances the master position by that much.
    mark(passPosition(m_next), 1 / m_f);
}

void PreviewTransport::changePitch(int v)
{
    // floor(position * f) + 1 lies past position * f. The loop absorbs rounding, so next / f is
    // strictly beyond the last position played. Example: position 10, f 0.5 gives 6, and 6 / 0.5 =
    // 12 > 10.
    const double f = factorFor(v);
    std::int64_t next = 0;
    const double position = this->position();
    if (m_played) {
        // The first frame of the new pitch strictly past the last one played.
        next = static_cast<std::int64_t>(std::floor(position * f)) + 1;
        while (static_cast<double>(next) / f <= position)
            ++next;
    }
    m_v = v;
    m_f = f;
    m_n = tapeLength(m_frames, f).value_or(0);
    m_next = next;
    m_sustainEndIndex = firstIndexAt(m_sustainEnd.load(std::memory_order_relaxed));
    // When the jump from the last code played to the new one needs more than one step of
    // m_largestStep, a bridge is written first. It is marked with speed 0, so the reported
    // position holds still during it.
    if (m_played && m_next < m_n) {
        const std::int64_t steps = stepsToFrame(f, m_next);
        if (steps > 1) {
            mark(position, 0);
            // A bridge writes steps - 1 codes between the two; the target itself comes from
            // playing m_next.
            startSteps(steps, Phase::Bridge, steps - 1);
            return;
        }
    }
    mark(passPosition(m_next), 1 / m_f);
}

void PreviewTransport::endPass()
{
    if (m_loop.load(std::memory_order_relaxed) && m_towardsSustainEnd) {
        // Back to the sustain loop's start, bridged from the frame last played as a change of
        // pitch is: a loop cut where the sound meets itself needs no step in between.
        const bool played = m_played;
        // played and position are taken before startPass resets m_played and m_next.
        const double position = this->position();
        startPass(m_sustainStart.load(std::memory_order_relaxed));
        if (played && m_phase == Phase::Playing) {
            const std::int64_t steps = stepsToFrame(m_f, m_next);
            if (steps > 1) {
                mark(position, 0);
                startSteps(steps, Phase::Bridge, steps - 1);
            }
        }
        return;
    }
    if (m_loop.load(std::memory_order_relaxed)) {
        // The seam jumps as the master's own end and start do.
        startPass(0);
        return;
    }
    // Without a loop, the stream ramps from the last code to silence. Nothing played, or a last
    // code already at silence, ends the stream at once.
    const std::int64_t distance = m_played ? stepsToSilence() : 0;
    if (distance == 0) {
        m_phase = Phase::Ended;
        return;
    }
    // A ramp needing 1000 steps is cut to m_rampLength (441 at 44100 Hz), so each of its steps can
    // exceed m_largestStep. The ramp writes all its steps, the last being silence itself.
    const std::int64_t steps = std::clamp<std::int64_t>(distance, 1, m_rampLength);
    mark(position(), 0);
    startSteps(steps, Phase::Ramp, steps);
}

void PreviewTransport::startSteps(std::int64_t steps, Phase phase, std::int64_t count)
{
    m_stepCount = steps;
    m_stepDone = 0;
    m_phase = phase;
    // A bridge of one step has nothing in between.
    if (count == 0)
        m_phase = Phase::Playing;
    m_stepLimit = count;
}

std::size_t PreviewTransport::readClean(void *out, std::size_t count)
{
    std::size_t written = 0;
    while (written < count) {
        // Acquire pairs with playFrom's release, so m_startFrame is at least as new as the
        // counter.
        const std::uint32_t restarts = m_restarts.load(std::memory_order_acquire);
        if (restarts != m_restartsSeen) {
            m_restartsSeen = restarts;
            m_clean->restart(m_startFrame.load(std::memory_order_relaxed));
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
            m_f = factorFor(v);
            // The second argument is false on the first read, so that read starts at the pitch
            // without gliding.
            m_clean->setFactor(m_f, m_played);
            m_played = true;
        }
        const std::size_t length = std::min<std::size_t>(count - written, blockLength);
        const std::size_t got =
            m_clean->read(static_cast<std::byte *>(out) + written * frameBytes(), length,
                m_loop.load(std::memory_order_relaxed));
        written += got;
        // A short read from the resampler ends the stream. Sustain loops, bridges and ramps play
        // no part on this path.
        if (got < length)
            m_phase = Phase::Ended;
    }
    return written;
}

std::size_t PreviewTransport::readAny(void *out, std::size_t count)
{
    return m_clean ? readClean(out, count) : readFrames(out, count);
}

std::size_t PreviewTransport::readFrames(void *out, std::size_t count)
{
    std::size_t written = 0;
    // Every read looks at the pitch first: a reader asking for short pieces hears changes sooner.
    m_blockLeft = 0;
    while (written < count) {
        const std::uint32_t restarts = m_restarts.load(std::memory_order_acquire);
        if (restarts != m_restartsSeen) {
            m_restartsSeen = restarts;
            startPass(m_startFrame.load(std::memory_order_relaxed));
        }
        if (m_phase == Phase::Ended) {
            m_ended.store(true, std::memory_order_relaxed);
            break;
        }
        // Bridges and ramps write one code per iteration, so a restart or the end of the request
        // can cut in between any two codes.
        if (m_phase == Phase::Bridge || m_phase == Phase::Ramp) {
            ++m_stepDone;
            writeStep(m_stepDone, m_stepCount, out, written++);
            ++m_framesRead;
            if (m_stepDone == m_stepLimit) {
                if (m_phase == Phase::Bridge) {
                    m_phase = Phase::Playing;
                    mark(passPosition(m_next), 1 / m_f);
                } else {
                    m_phase = Phase::Ended;
                }
            }
            continue;
        }
        // The pitch is otherwise checked once per blockLength frames. After changePitch the loop
        // starts over, because the phase may now be Bridge.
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
        const std::int64_t end = passEnd();
        if (m_next >= end) {
            endPass();
            continue;
        }
        // Limited by what the caller still wants, what is left of the pitch block, and the end of
        // the pass.
        const std::int64_t length = std::min<std::int64_t>(
            { static_cast<std::int64_t>(count - written), m_blockLeft, end - m_next });
        convert(m_f, m_next, m_next + length, out, written);
        m_next += length;
        m_blockLeft -= length;
        m_framesRead += length;
        written += static_cast<std::size_t>(length);
        m_played = true;
    }
    return written;
}

int PreviewStream::largestStepOf(std::span<const std::uint8_t> dbuf)
{
    // dbuf's last byte follows the samples.
    const auto top = dbuf.empty() ? std::int64_t { 0 } : static_cast<std::int64_t>(dbuf.size()) - 1;
    // The largest jump between neighbouring samples, never below 1; the trailing byte is left out.
    // Example: codes 128, 130, 125 give 5.
    int largest = 1;
    for (std::int64_t k = 0; k + 1 < top; ++k)
        largest =
            std::max(largest, std::abs(int(dbuf[std::size_t(k + 1)]) - int(dbuf[std::size_t(k)])));
    return largest;
}

PreviewStream::PreviewStream(std::span<const std::uint8_t> dbuf, int sampleRate,
    std::unique_ptr<PreviewResampler> clean, std::optional<int> largest)
    : PreviewTransport(
        dbuf.empty() ? 0 : static_cast<std::int64_t>(dbuf.size()) - 1, sampleRate, std::move(clean))
    , m_samples(dbuf.data())
    , m_top(dbuf.empty() ? 0 : static_cast<std::int64_t>(dbuf.size()) - 1)
{
    // A known value skips the scan. startPass(0) leaves the stream ready to play from the start.
    m_largestStep = largest ? *largest : largestStepOf(dbuf);
    startPass(0);
}

double PreviewStream::factorFor(int tenths) const
{
    // The converter's single-precision factor, held exactly in double.
    if (isPitchValueShift(tenths))
        return singlePrecisionPitchFactor(tenths / tenthsPerPitchValue);
    return tapeFactorForCents(tenths / 10.0);
}

void PreviewStream::convertCodes(
    double f, std::int64_t first, std::int64_t last, std::uint8_t *samples) const
{
    // The branch follows m_v, not f. Callers set m_v before converting at a new factor.
    if (isPitchValueShift(m_v)) {
        convertBlock(static_cast<float>(f), first, last, m_samples, 0, samples);
        return;
    }
    // A few output samples at a time, so that their master samples fit a window on the stack:
    // 64 outputs read at most 64 / f + 2 < 190 master samples.
    constexpr std::int64_t piece = 64;
    // Codes become signed 16-bit around silence, times 256, and are brought back after tapeBlock.
    // The window's 256 entries hold the fewer than 190 master samples a piece reads.
    std::array<std::int16_t, 256> window {};
    std::array<std::int16_t, piece> shorts {};
    for (std::int64_t from = first; from < last; from += piece) {
        const std::int64_t to = std::min(last, from + piece);
        const auto [start, end] = tapeSourceSpan(f, m_top, from, to);
        for (std::int64_t k = start; k < end; ++k)
            window[std::size_t(k - start)] =
                static_cast<std::int16_t>((int(m_samples[std::size_t(k)]) - silence) * 256);
        tapeBlock(f, 1, m_top, from, to, window.data(), start, 8, shorts.data(), false);
        for (std::int64_t k = from; k < to; ++k)
            samples[k - first] =
                static_cast<std::uint8_t>(shorts[std::size_t(k - from)] / 256 + silence);
    }
}

void PreviewStream::convert(
    double f, std::int64_t first, std::int64_t last, void *out, std::size_t at)
{
    std::uint8_t *samples = static_cast<std::uint8_t *>(out) + at;
    convertCodes(f, first, last, samples);
    // m_last is where the next bridge or ramp starts from.
    m_last = samples[last - first - 1];
}

std::int64_t PreviewStream::stepsToFrame(double f, std::int64_t i)
{
    std::uint8_t target = 0;
    convertCodes(f, i, i + 1, &target);
    m_stepFrom = m_last;
    m_stepTarget = target;
    // The number of steps is the difference divided by m_largestStep, rounded up. Example: last
    // 100, target 140, step 16 gives 3. A bridge then writes 113 and 126 through writeStep, and
    // 140 is played.
    return (std::abs(m_stepTarget - m_last) + m_largestStep - 1) / m_largestStep;
}

std::int64_t PreviewStream::stepsToSilence()
{
    m_stepFrom = m_last;
    m_stepTarget = silence;
    return (std::abs(m_stepTarget - m_last) + m_largestStep - 1) / m_largestStep;
}

void PreviewStream::writeStep(std::int64_t k, std::int64_t steps, void *out, std::size_t at)
{
    // Floor division makes falling steps round down as rising ones do. Example: from 140 towards
    // 128 in 5 steps, step 1 is 140 + floorDiv(-12, 5) = 137. At k = steps the value is exactly
    // the target.
    m_last = m_stepFrom
        + floorDiv((m_stepTarget - m_stepFrom) * static_cast<int>(k), static_cast<int>(steps));
    static_cast<std::uint8_t *>(out)[at] = static_cast<std::uint8_t>(m_last);
}

std::size_t PreviewStream::read(std::uint8_t *out, std::size_t count)
{
    return readAny(out, count);
}

} // namespace engine

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace engine {

// The clean mode's band-limited playback of a master, for PreviewStream: supplied by a library
// that resamples (the engine links none). Every function is called on the stream's reader thread
// only, and must allocate nothing, take no lock and read no file.
class PreviewResampler
{
public:
    virtual ~PreviewResampler() = default;

    // The length factor f to play at: at once (glide false, before the first read) or gliding to
    // it from the next sample on, so that the change never clicks.
    virtual void setFactor(double f, bool glide) = 0;
    // Plays on from the master's start, after what the resampler still holds.
    virtual void restart() = 0;
    // Writes up to count unsigned 8-bit samples to out and returns how many: count while it plays,
    // fewer once the master has ended with `loop` false and the sound has died away.
    virtual std::size_t read(std::uint8_t *out, std::size_t count, bool loop) = 0;
};

// Plays a loaded master like a tape whose speed follows the pitch slider: each block of samples is
// converted on demand from the master's own samples, with the converter's kernel, at the pitch
// current when the block starts. Nothing is copied and no converted buffer is kept.
//
// At a constant pitch v the samples from the start are byte for byte fconv's output for v (its n
// converted samples). A change of pitch keeps the position: the next sample is the first one of
// the new pitch past the last sample played, so the tape never goes back. Where the value at the
// new position lies further from the last sample than the master's largest step between two
// neighbours, a few samples stepping by at most that much bridge the gap, so no change clicks.
// At a pass's end the stream wraps to the start (loop on) or ramps to silence (128) within 10 ms
// and ends (loop off); either way every pass is the converter's bytes.
//
// Two threads meet here without a lock: any thread sets the pitch, the hold, the loop and asks for
// a restart (atomics); one reader thread calls read(), which allocates nothing and reads no file.
// The master's samples must stay alive and unchanged while the stream is read.
class PreviewStream
{
public:
    // The most samples converted between two looks at the pitch: 2.9 ms at 22050 Hz.
    static constexpr std::int64_t blockLength = 64;
    // The value a stream rests at when it has ended: the middle of unsigned 8-bit samples.
    static constexpr std::uint8_t silence = 128;

    // dbuf: the master's samples as the reader holds them (size+1 bytes, the converter's dbuf).
    // sampleRate in Hz sizes the ramp at a pass's end (at most 10 ms). Starts at v = 0, loop on.
    // With `clean` the samples come from it instead (the clean mode): the stream still takes the
    // pitch, hold, loop and restarts, hands pitch changes to it as factors to glide to, and ends
    // when it runs dry; position() and largestStep() then concern the tape rule only.
    PreviewStream(std::span<const std::uint8_t> dbuf, int sampleRate,
        std::unique_ptr<PreviewResampler> clean = nullptr);

    PreviewStream(const PreviewStream &) = delete;
    PreviewStream &operator=(const PreviewStream &) = delete;

    // Any thread. The pitch value v (clamped to the slider's range); it takes effect at the next
    // block: at the next read, and every blockLength samples within a read.
    void setPitch(int v);
    // Any thread. While held the stream plays the master unchanged (v = 0) from where it is; when
    // let go it returns to the pitch set.
    void setHeld(bool held);
    // Any thread. Whether a pass's end wraps to the start.
    void setLoop(bool loop);
    // Any thread. The next read starts a new pass from the start, also after the stream ended.
    void restart();

    // Reader thread. Writes up to count samples to out and returns how many it wrote: count while
    // the stream plays; fewer once it has ended (loop off, after the ramp), then 0 until restart().
    std::size_t read(std::uint8_t *out, std::size_t count);
    // Reader thread. True once a pass has ended with loop off and its ramp has been read.
    bool atEnd() const { return m_phase == Phase::Ended; }
    // Any thread. The same, as last seen by the reader: true from the end of a pass with loop off
    // until the reader starts the next pass.
    bool hasEnded() const { return m_ended.load(std::memory_order_relaxed); }

    // The largest difference between two neighbouring samples of the master (at least 1): the
    // largest step a pitch change may make.
    int largestStep() const { return m_largestStep; }
    // Reader thread. The master position of the last sample read (output index / f), or -1 before
    // the first sample of a pass.
    double position() const;

private:
    enum class Phase { Playing, Bridge, Ramp, Ended };

    void startPass();
    void changePitch(int v);
    void endPass();
    // Goes from m_last towards target in `steps` equal steps (rounded down) and emits the first
    // `count` of them: steps - 1 for a bridge, whose target the tape itself plays next; all of them
    // for a ramp.
    void startSteps(int target, int steps, Phase phase, int count);
    std::uint8_t convertOne(std::int64_t i) const;
    std::size_t readClean(std::uint8_t *out, std::size_t count);

    std::unique_ptr<PreviewResampler> m_clean;
    const std::uint8_t *m_samples = nullptr;
    std::int64_t m_top = 0; // dbuf's top index: the data chunk's size.
    int m_largestStep = 1;
    int m_rampLength = 1;

    std::atomic<int> m_pitch = 0;
    std::atomic<bool> m_held = false;
    std::atomic<bool> m_loop = true;
    std::atomic<std::uint32_t> m_restarts = 0;
    std::atomic<bool> m_ended = false;

    // Reader thread only.
    std::uint32_t m_restartsSeen = 0;
    Phase m_phase = Phase::Ended;
    int m_v = 0;
    float m_f = 1.0f;
    std::int64_t m_n = 0; // Samples in a pass at m_f.
    std::int64_t m_next = 0; // The next output index.
    std::int64_t m_blockLeft = 0;
    bool m_played = false; // A sample of this pass has been read, so m_last holds it.
    int m_last = silence;
    // The steps of a bridge or a ramp: sample k is m_stepFrom + floor((m_stepTarget - m_stepFrom)
    // * k / m_stepCount), for k = 1..m_stepLimit.
    int m_stepFrom = 0;
    int m_stepTarget = 0;
    int m_stepCount = 0;
    int m_stepDone = 0;
    int m_stepLimit = 0;
};

} // namespace engine

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace engine {

// The live preview's unit of pitch: a shift in tenths of a cent. A pitch value v is v * 120 tenths;
// a shift that is no whole multiple of 120 is a fine shift, played by the double-precision tape
// rule with the shift in cents, as the converter's --cents converts it.
constexpr int tenthsPerPitchValue = 120;
constexpr int maximumShiftTenths = 18000;

// Whether a shift of `tenths` tenths of a cent is a pitch value (a whole multiple of 120).
constexpr bool isPitchValueShift(int tenths)
{
    return tenths % tenthsPerPitchValue == 0;
}

// The clean mode's band-limited playback of a master, for the preview's streams: supplied by a
// library that resamples (the engine links none). Every function is called on the stream's reader
// thread only, and must allocate nothing, take no lock and read no file.
class PreviewResampler
{
public:
    virtual ~PreviewResampler() = default;

    // The length factor f to play at: at once (glide false, before the first read) or gliding to
    // it from the next sample on, so that the change never clicks.
    virtual void setFactor(double f, bool glide) = 0;
    // Plays on from master sample `from` (0 .. the master's length), after what the resampler
    // still holds.
    virtual void restart(std::int64_t from) = 0;
    // Writes up to count frames to out, in the sample format of the stream it plays for, and
    // returns how many: count while it plays, fewer once the master has ended with `loop` false
    // and the sound has died away.
    virtual std::size_t read(void *out, std::size_t count, bool loop) = 0;
};

// The transport of a tape whose speed follows the pitch slider, shared by the live preview's
// streams: PreviewStream for 8-bit masters and SoundPreviewStream for the rest. It keeps the
// position, the passes and their ends, and the steps that bridge a change of pitch or ramp to
// silence; the stream it is part of converts the frames.
//
// A change of pitch keeps the position: the next frame is the first one of the new pitch past the
// last frame played, so the tape never goes back. Where the values at the new position lie further
// from the last frame than a channel's largest step between two neighbouring master frames, a few
// frames stepping by at most that much in every channel bridge the gap, so no change clicks. At a
// pass's end the stream wraps to the start (loop on) or ramps to silence within 10 ms and ends
// (loop off); either way every pass is the converter's samples.
//
// Two threads meet here without a lock: any thread sets the pitch, the hold, the loop and asks for
// a restart (atomics); one reader thread reads, which allocates nothing, takes no lock and reads
// no file.
class PreviewTransport
{
public:
    // The most frames converted between two looks at the pitch: 2.9 ms at 22050 Hz.
    static constexpr std::int64_t blockLength = 64;

    virtual ~PreviewTransport() = default;

    PreviewTransport(const PreviewTransport &) = delete;
    PreviewTransport &operator=(const PreviewTransport &) = delete;

    // Any thread. The pitch value v (clamped to the slider's range); it takes effect at the next
    // block: at the next read, and every blockLength frames within a read.
    void setPitch(int v);
    // Any thread. The same for a shift in tenths of a cent (clamped to +-maximumShiftTenths): a
    // whole multiple of tenthsPerPitchValue plays as that pitch value, any other by the
    // double-precision tape rule with the shift in cents.
    void setShift(int tenths);
    // Any thread. While held the stream plays the master unchanged (v = 0) from where it is; when
    // let go it returns to the pitch set.
    void setHeld(bool held);
    // Any thread. Whether a pass's end wraps to the start.
    void setLoop(bool loop);
    // Any thread. The master's sustain loop, master frames [start, end); an empty range, or one
    // that does not lie within the master, is none. With loop on, a pass that starts before the
    // loop's end plays up to it and then the loop again and again, from its start, as a sampler
    // plays a held key; the seam is bridged as a change of pitch is, so it never clicks. Without a
    // sustain loop, or in the clean mode, loop on replays the whole master.
    void setSustainLoop(std::int64_t start, std::int64_t end);
    // Any thread. The next read starts a new pass from the start, also after the stream ended.
    void restart() { playFrom(0); }
    // Any thread. The next read starts a new pass at master frame `frame` (clamped to the master):
    // at the first output frame i whose position i / f is at or past it. A pass started at the
    // master's end ends at once, and wraps to the start with loop on.
    void playFrom(std::int64_t frame);

    // Reader thread. True once a pass has ended with loop off and its ramp has been read.
    bool atEnd() const { return m_phase == Phase::Ended; }
    // Any thread. The same, as last seen by the reader: true from the end of a pass with loop off
    // until the reader starts the next pass.
    bool hasEnded() const { return m_ended.load(std::memory_order_relaxed); }
    // Reader thread. The master position of the last frame read (output index / f), or -1 before
    // the first frame of a pass. In clean mode position() and positionBefore() tell nothing.
    double position() const;
    // Reader thread. The master position of the frame read `framesBack` frames before the last one
    // (0: the last one), across the passes, changes of pitch, bridges and ramps in between (a
    // bridge or a ramp stays at the position it started from). Where that lies further back than
    // the few hundred changes the stream remembers, the oldest position it remembers. None when
    // fewer than framesBack + 1 frames have been read.
    std::optional<double> positionBefore(std::int64_t framesBack) const;

protected:
    // frames: the master's length in frames. sampleRate in Hz sizes the ramp at a pass's end (at
    // most 10 ms). Starts at v = 0, loop on. The stream calls startPass(0) once it can convert.
    // With `clean` the frames come from it instead (the clean mode): the transport still takes the
    // pitch, hold, loop and restarts, hands pitch changes to it as factors to glide to, and ends
    // when it runs dry.
    PreviewTransport(
        std::int64_t frames, int sampleRate, std::unique_ptr<PreviewResampler> clean = nullptr);

    // Reader thread: what the stream does for the transport. out is the buffer of the read in
    // progress, `at` a frame index in it.
    //
    // The length factor for a shift of `tenths` tenths of a cent (see setShift).
    virtual double factorFor(int tenths) const = 0;
    // Writes output frames [first, last) at f to out from frame `at` on, and keeps the last of them
    // as the frame last played.
    virtual void convert(
        double f, std::int64_t first, std::int64_t last, void *out, std::size_t at) = 0;
    // Takes output frame i at f as the target of steps from the frame last played, and returns
    // how many steps of at most each channel's largest step reach it (0 when it is that frame).
    virtual std::int64_t stepsToFrame(double f, std::int64_t i) = 0;
    // The same with silence as the target.
    virtual std::int64_t stepsToSilence() = 0;
    // Writes step k of `steps` from the frame last played when the steps were counted to their
    // target, to out's frame `at`, and keeps it as the frame last played.
    virtual void writeStep(std::int64_t k, std::int64_t steps, void *out, std::size_t at) = 0;

    // The bytes of one frame as the stream writes it.
    virtual std::size_t frameBytes() const = 0;

    // Writes up to count frames to out, through the hooks or the clean mode's resampler, and
    // returns how many it wrote: count while the stream plays; fewer once it has ended (loop off,
    // after the ramp), then 0 until a restart.
    std::size_t readAny(void *out, std::size_t count);
    // Starts a pass at master frame `frame` (0..frames) at the pitch now set.
    void startPass(std::int64_t frame);

    enum class Phase { Playing, Bridge, Ramp, Ended };

    // The shift in tenths of a cent.
    std::atomic<int> m_pitch = 0;
    std::atomic<bool> m_held = false;
    std::atomic<bool> m_loop = true;
    std::atomic<std::uint32_t> m_restarts = 0;
    std::atomic<std::int64_t> m_startFrame = 0;
    std::atomic<bool> m_ended = false;
    std::atomic<std::int64_t> m_sustainStart = 0;
    std::atomic<std::int64_t> m_sustainEnd = 0;

    // Reader thread only.
    std::uint32_t m_restartsSeen = 0;
    Phase m_phase = Phase::Ended;
    int m_v = 0; // The shift playing, in tenths of a cent.
    double m_f = 1.0;
    bool m_played = false; // A frame of this pass has been read, so the frame last played is one.

private:
    // A run of output frames over which the master position moves evenly: from output frame
    // firstFrame on (counted from the stream's first read), at `position`, `speed` master frames
    // per output frame.
    struct Segment
    {
        std::int64_t firstFrame = 0;
        double position = 0;
        double speed = 0;
    };
    static constexpr std::size_t segmentCount = 256;

    std::size_t readFrames(void *out, std::size_t count);
    std::size_t readClean(void *out, std::size_t count);
    void changePitch(int v);
    void endPass();
    // The output index at which the pass ends at m_f: the sustain loop's end while the pass plays
    // towards it with loop on, else m_n.
    std::int64_t passEnd() const;
    // The first output index at m_f whose position is at or past master frame `frame`.
    std::int64_t firstIndexAt(std::int64_t frame) const;
    // Emits the first `count` of `steps` steps: steps - 1 for a bridge, whose target the tape
    // itself plays next; all of them for a ramp.
    void startSteps(std::int64_t steps, Phase phase, std::int64_t count);
    // From the next frame read on, the position moves from `position` at `speed`.
    void mark(double position, double speed);
    double passPosition(std::int64_t index) const { return static_cast<double>(index) / m_f; }

    std::unique_ptr<PreviewResampler> m_clean;
    std::int64_t m_frames = 0;
    std::int64_t m_rampLength = 1;
    std::int64_t m_n = 0; // Frames in a pass at m_f.
    // The pass started before the sustain loop's end, and its end is at m_sustainEndIndex.
    bool m_towardsSustainEnd = false;
    std::int64_t m_sustainEndIndex = 0;
    std::int64_t m_next = 0; // The next output index.
    std::int64_t m_blockLeft = 0;
    std::int64_t m_stepCount = 0;
    std::int64_t m_stepDone = 0;
    std::int64_t m_stepLimit = 0;
    std::int64_t m_framesRead = 0; // Since the stream was made.
    std::array<Segment, segmentCount> m_segments {};
    std::size_t m_segmentsMarked = 0;
};

// Plays a loaded 8-bit master like a tape whose speed follows the pitch slider: each block of
// samples is converted on demand from the master's own samples, with the converter's kernel, at
// the pitch current when the block starts. Nothing is copied and no converted buffer is kept.
//
// At a constant pitch v the samples from the start are byte for byte fconv's output for v (its n
// converted samples), and the transport's promises hold (see PreviewTransport), with silence at
// 128. At a fine shift they are those of the double-precision tape rule on the samples as
// libsndfile reads an 8-bit WAV ((code - 128) << 8, rounded at 8 bits), as the converter's --cents
// writes them. The master's samples must stay alive and unchanged while the stream is read.
class PreviewStream final : public PreviewTransport
{
public:
    // The value a stream rests at when it has ended: the middle of unsigned 8-bit samples.
    static constexpr std::uint8_t silence = 128;

    // dbuf: the master's samples as the reader holds them (size+1 bytes, the converter's dbuf).
    // sampleRate in Hz sizes the ramp at a pass's end (at most 10 ms). Starts at v = 0, loop on.
    // With `clean` the samples come from it instead (the clean mode): the stream still takes the
    // pitch, hold, loop and restarts, hands pitch changes to it as factors to glide to, and ends
    // when it runs dry; position() and largestStep() then concern the tape rule only.
    // `largest`, when given, is what largestStepOf(dbuf) gives, worked out before (it reads every
    // sample: for a large master, once, off the window's thread).
    PreviewStream(std::span<const std::uint8_t> dbuf, int sampleRate,
        std::unique_ptr<PreviewResampler> clean = nullptr,
        std::optional<int> largest = std::nullopt);

    // The largest difference between two neighbouring samples of dbuf's samples (at least 1).
    static int largestStepOf(std::span<const std::uint8_t> dbuf);

    // Reader thread. Writes up to count samples to out and returns how many it wrote: count while
    // the stream plays; fewer once it has ended (loop off, after the ramp), then 0 until restart().
    std::size_t read(std::uint8_t *out, std::size_t count);

    // The largest difference between two neighbouring samples of the master (at least 1): the
    // largest step a pitch change may make.
    int largestStep() const { return m_largestStep; }

private:
    double factorFor(int tenths) const override;
    void convert(
        double f, std::int64_t first, std::int64_t last, void *out, std::size_t at) override;
    std::int64_t stepsToFrame(double f, std::int64_t i) override;
    std::int64_t stepsToSilence() override;
    void writeStep(std::int64_t k, std::int64_t steps, void *out, std::size_t at) override;
    std::size_t frameBytes() const override { return 1; }
    // Output samples [first, last) at f by the rule of the shift playing (m_v) into samples.
    void convertCodes(double f, std::int64_t first, std::int64_t last, std::uint8_t *samples) const;

    const std::uint8_t *m_samples = nullptr;
    std::int64_t m_top = 0; // dbuf's top index: the data chunk's size.
    int m_largestStep = 1;
    // Reader thread only: the sample last played, and the steps of a bridge or a ramp: sample k is
    // m_stepFrom + floor((m_stepTarget - m_stepFrom) * k / steps).
    int m_last = silence;
    int m_stepFrom = 0;
    int m_stepTarget = 0;
};

} // namespace engine

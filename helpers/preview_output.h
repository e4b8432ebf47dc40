// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace engine {
class PreviewStream;
class SoundPreviewStream;
} // namespace engine

namespace helpers {

// Plays a live preview: a stream of samples computed as the output asks for them, at the master's
// own rate. The preview is a sound like any other: a sound request ends it, and starting it ends
// the sound in progress.
class PreviewOutput
{
public:
    virtual ~PreviewOutput() = default;

    // Ends the sound in progress and plays stream at sampleRate (Hz) until stopPreview(), a sound
    // request, or the stream's end. The stream reads samples it does not own; stopPreview() is
    // the point after which it is read no more. An 8-bit stream plays as unsigned 8-bit mono.
    virtual void startPreview(std::shared_ptr<engine::PreviewStream> stream, int sampleRate) = 0;
    // The same for a master of any format, in its own sample format where the output takes it:
    // 16-bit words as 16-bit, wider integers as 32-bit, float and double as float. One or two
    // channels play as they are; more are mixed down to stereo for the ear only. When the output
    // cannot play that format at sampleRate, nothing plays and previewProblem() says why.
    virtual void startPreview(
        std::shared_ptr<engine::SoundPreviewStream> stream, int sampleRate) = 0;
    // Ends the preview's sound, if it plays. Returns once the stream is no longer read, so the
    // samples it reads may then go away.
    virtual void stopPreview() = 0;
    // Whether the preview's sound is on: true from startPreview() until a sound request,
    // stopPreview() or the end of the stream (loop off) ends it.
    virtual bool previewPlaying() const = 0;
    // Why the last preview started does not sound, in a few words a window can show (e.g. "the
    // sound output cannot play 24-bit in 3 channels at 384000 Hz"); empty when nothing stopped it
    // but a stop, a sound request or its end.
    virtual QString previewProblem() const = 0;
    // The master frame the listener hears now: the stream's position moved back by the sound the
    // output holds and has not played yet. None while no preview sounds, and in clean mode.
    virtual std::optional<double> previewHeardFrame() const = 0;
};

} // namespace helpers

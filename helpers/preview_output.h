// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>

namespace engine {
class PreviewStream;
}

namespace helpers {

// Plays a live preview: a stream of unsigned 8-bit mono samples computed as the output asks for
// them. The preview is a sound like any other: a sound request ends it, and starting it ends the
// sound in progress.
class PreviewOutput
{
public:
    virtual ~PreviewOutput() = default;

    // Ends the sound in progress and plays stream at sampleRate (Hz) until stopPreview(), a sound
    // request, or the stream's end. The stream reads samples it does not own; stopPreview() is
    // the point after which it is read no more.
    virtual void startPreview(std::shared_ptr<engine::PreviewStream> stream, int sampleRate) = 0;
    // Ends the preview's sound, if it plays. Returns once the stream is no longer read, so the
    // samples it reads may then go away.
    virtual void stopPreview() = 0;
    // Whether the preview's sound is on: true from startPreview() until a sound request,
    // stopPreview() or the end of the stream (loop off) ends it.
    virtual bool previewPlaying() const = 0;
};

} // namespace helpers

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "helpers/preview_output.h"
#include "helpers/sound_service.h"

#include <memory>

namespace helpers {

// What previewProblem() says when there is no audio output device at all.
inline const QString noPreviewDeviceText = QStringLiteral("no sound output");

// The real SoundService and PreviewOutput: decodes with libsndfile and plays through Qt
// Multimedia on the default audio output (PulseAudio or PipeWire on a desktop).
//
// One audio output stays open for every sound of the same format (rate, channels, sample type),
// so a request for a sound like the last one starts at once; a sound of another format reopens
// it. A request ends the sound in progress by feeding it no more: what the output already holds of
// it (up to 0.2 s of a sound file, about 40 ms of a preview) is still heard first. A thread of the
// service's own keeps the output topped up, from memory only: a request opens the file before it
// returns, so the caller may delete it, or replace it by a rename, at once, and that thread reads
// the file ahead, half a second at a time, so the memory held does not grow with the sound's size.
// A preview's samples are computed as the output asks for them, in the master's own sample format
// where the output has one (see PreviewOutput). A sound or a preview in a format the output does
// not take (a header may claim 2^31 - 1 Hz) is refused before anything is opened or allocated for
// it, with the reason, which names the rates the output plays, in refusal() or previewProblem();
// the output stays usable for the next request. Playback goes on while the calling
// thread is busy, and a synchronous request blocks its caller for the sound's length while the
// sound still plays. With no audio output (no device, no sound server) every request returns at
// once and does nothing; the service says so once on stderr, and hasOutput() turns false.
//
// Needs a QCoreApplication for the lifetime of the service. Its functions may be called from any
// thread but the service's own.
class AudioSoundService final : public SoundService, public PreviewOutput
{
public:
    AudioSoundService();
    ~AudioSoundService() override;

    AudioSoundService(const AudioSoundService &) = delete;
    AudioSoundService &operator=(const AudioSoundService &) = delete;

    // flags is soundAsync or soundSync. A path that is no sound libsndfile reads (stopRequestPath
    // among them) ends the sound in progress and plays nothing.
    void play(const QString &path, int flags) override;
    // False once a request found no output device or the output did not open. A request whose
    // output fails to open finds that on the playback thread, after play() returned.
    bool hasOutput() const override;
    QString refusal() const override;

    void startPreview(std::shared_ptr<engine::PreviewStream> stream, int sampleRate) override;
    void startPreview(std::shared_ptr<engine::SoundPreviewStream> stream, int sampleRate) override;
    void stopPreview() override;
    bool previewPlaying() const override;
    QString previewProblem() const override;
    std::optional<double> previewHeardFrame() const override;

private:
    class Player;
    std::unique_ptr<Player> m_player;
};

} // namespace helpers

#pragma once

#include "helpers/sound_service.h"

#include <memory>

namespace helpers {

// The real SoundService: decodes with libsndfile and plays through Qt Multimedia on the default
// audio output (PulseAudio or PipeWire on a desktop).
//
// A request opens the file before it returns, so the caller may delete it, or replace it by a
// rename, at once; the playback thread then reads it a block at a time as the output asks for
// more, so the memory held does not grow with the sound's size.
// Playback runs on a thread of the service's own, so it goes on while the calling thread is busy,
// and a synchronous request blocks its caller for the sound's length while the sound still plays.
// With no audio output (no device, no sound server) every request returns at once and does
// nothing; the service says so once on stderr.
//
// Needs a QCoreApplication for the lifetime of the service. play() may be called from any thread
// but the service's own.
class AudioSoundService final : public SoundService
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

private:
    class Player;
    std::unique_ptr<Player> m_player;
};

} // namespace helpers

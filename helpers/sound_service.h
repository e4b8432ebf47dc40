// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace helpers {

// Request flags: asynchronous (return at once, play in the background) or synchronous (return
// when the sound has ended).
constexpr int soundSync = 0;
constexpr int soundAsync = 1;

// A path that is no sound: requesting it asynchronously ends whatever is playing.
inline const QString stopRequestPath = QStringLiteral("null.dat");

// Plays sound files, one at a time. A new request ends the sound in progress; a path that is not a
// playable sound ends it and plays nothing. Requests never report failure.
class SoundService
{
public:
    virtual ~SoundService() = default;
    virtual void play(const QString &path, int flags) = 0;
    // False once a request has found no audio output (no device, no sound server): from then on
    // nothing is heard, though requests still return as usual.
    virtual bool hasOutput() const { return true; }
    // Why the last request played nothing though it named a sound: the output cannot play its
    // format (a sample rate past what the sound server takes, for one), in words for a message,
    // "the sound output plays sample rates of 1 to 384000 Hz, not 2147483647 Hz". Empty when it
    // played, or named no sound.
    virtual QString refusal() const { return {}; }
};

} // namespace helpers

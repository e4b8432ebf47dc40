// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Masters in any sound format libsndfile reads, converted by the tape rule (engine/tape_rule.h)
// and written in the container an output name's extension names. Master file -> libsndfile, read
// a block of frames at a time -> tape rule per channel -> libsndfile, into a pending
// engine::AtomicFile -> committed into place. Memory stays a few blocks, whatever the size of the
// file.
//
// Integer samples are converted at their own width: libsndfile's int reads are left-justified, so
// they are shifted back to the format's width first (a 24-bit sample is a 24-bit integer), and
// shifted up again for writing. Floating-point and lossy formats (Vorbis, Opus, MPEG) are
// converted in double.

#include "engine/atomic_file.h"
#include "engine/result.h"
#include "engine/sound_samples.h"
#include "engine/work_progress.h"
#include "helpers/clean_resampler.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace convert {

class Source;

// The speed change of a conversion: the tape rule or clean resampling.
using helpers::Quality;

// A master may have at most this many channels.
constexpr int maximumMasterChannels = 8;

// What libsndfile reports about a sound file.
struct SoundInfo
{
    // libsndfile's format: container (SF_FORMAT_TYPEMASK) | sample format (SF_FORMAT_SUBMASK).
    int format = 0;
    int channels = 0;
    int sampleRate = 0; // Frames per second.
    std::int64_t frames = 0;
};

// A reason libsndfile or the system gives that tells a user little ("Internal error : SF_INFO
// struct incomplete"), known by a part of its text, and the plain sentence said instead ("the file
// says its sample rate is 0").
struct PlainReason
{
    const char *libraryText;
    const char *sentence;
};

// Every reason this unit puts in plain words, in the order they are looked for.
std::span<const PlainReason> plainReasons();

// The sentence a message gives for `reason`, a text of libsndfile (sf_strerror) or of the system
// (strerror): the plain sentence of the first entry of plainReasons() whose text is part of it, or
// else `reason` as it is, without its closing full stop. Every message of this unit that passes on
// such a reason passes it through here.
std::string plainReason(const std::string &reason);

// Opens the sound file at `path` and reports what it holds. Its frames are those the file holds
// as far as they can be known before converting: at most what its size can hold when its samples
// are stored uncompressed, and counted by decoding when libsndfile does not know them (an Ogg file
// cut short); a compressed file may still hold fewer than it says, which a conversion finds. Fails,
// with a message naming the file by `path` as given and saying why, when the file cannot be
// opened, when libsndfile cannot read it, when it is in a container Tonvare does not read (any
// but WAV, WAVEX, AIFF/AIFC, FLAC, Ogg, W64, RF64, CAF, AU and MP3), when it has no frames, or when
// it has more than maximumMasterChannels channels.
engine::Result<SoundInfo> probeMaster(const std::string &path);

// The libsndfile container named by the extension of `path` (".wav", ".aiff", ".flac", ".ogg",
// ...; case-blind), or 0 when libsndfile writes no container by that name.
int containerForPath(const std::string &path);

// The format an output at `outputPath` gets for a master of format `masterFormat` with `channels`
// channels at `sampleRate`: the container from the extension (WAV when the extension names none),
// with the master's sample format when that container can hold it, else the container's usual one
// (16-bit PCM; Vorbis for .ogg, Opus for .opus). The block-coded formats (the ADPCMs, GSM 6.10,
// G.72x) always get the usual one: libsndfile pads their last block, so they cannot hold an
// exact length. Fails when the container cannot hold the sound at
// all (too many channels, for one).
engine::Result<int> outputFormatFor(
    const std::string &outputPath, int masterFormat, int channels, int sampleRate);

// One conversion of a master file.
struct TapeSettings
{
    // The length factor f: the output has floor(frames * f) frames.
    double f = 1.0;
    // First turn the master into 8-bit mono (the mean of the channels' normalised values, as
    // unsigned codes), and write an 8-bit mono PCM WAV whatever the output's extension.
    bool toEightBitMono = false;
    // The output format; 0 chooses it with outputFormatFor.
    int outputFormat = 0;
    // Quality::Clean resamples band-limited (helpers/clean_resampler.h) to the same length, in the
    // same format; integer formats below 24 bits get TPDF dither, on the calling thread alone.
    // Quality::KeepLength and KeepFormants change the pitch by 1 / f and keep the master's length
    // (helpers/keep_length.h): the output has the master's frames, and its loops stay where they
    // were; the same format and dither as clean.
    Quality quality = Quality::Tape;
    // Output frames converted per block.
    std::int64_t blockFrames = 64 * 1024;
    // Workers converting blocks at once: 0 gives one per processor (at most 4); 1 reads, converts
    // and writes each block in turn on the calling thread.
    int workerCount = 0;
    // The written output is flushed to the disk each time this many more bytes are written.
    std::int64_t writeBackBytes = std::int64_t(8) << 20;
    // When given: the master's samples as loadSamples read them, converted in place of reading
    // the file (whose libsndfile handle still gives the text fields and loops to copy).
    const engine::SoundSamples *samples = nullptr;
    // When given: told the output frames written so far, and looked at before each block and
    // before the commit. Once it is cancelled the conversion stops there and fails with
    // engine::cancelledError(), and the output is dropped as on any failure.
    engine::WorkProgress *work = nullptr;
    // When given: the root key the output states (a real MIDI note number), in place of the
    // master's moved by the change, as a tuning to a note asks. A master that states no root key
    // gets none either way.
    std::optional<double> root;
    // When given: set to the line that says what the output's container dropped of the master's
    // loops and root key (instrumentLossNotice in convert/instrument_chunks.h), or emptied.
    std::string *notice = nullptr;
    // When 0 or more: an open, empty regular file the result is written into instead, as
    // engine::OpenOptions::into says; `outputPath` then only chooses the container and names it.
    int outputDescriptor = -1;
};

// Told the output frames written so far and the total.
using SoundProgressFunction = std::function<void(std::int64_t done, std::int64_t total)>;

// Converts the master at `inputPath` by the tape rule with settings.f and writes the result to
// `outputPath`. The master's frames are those it really holds: a file that ends before the frames
// its header claims (a download cut short) is converted up to its last frame, and the output's
// header says the frames written. When the output's samples are integers or lossy (anything but
// float and double), NaN samples are taken as silence and infinities as full scale before the
// tape rule. The output keeps the master's sample rate and channel count; its loop points are
// the master's scaled by f (rounded half away from zero, clamped to the output's length), its root
// key is moved by the change (or set to settings.root), both written where the container holds
// them (convert/instrument_chunks.h), and its title, artist and other text fields are copied
// where the container holds them. A float master
// written as integers goes through libsndfile's own conversion with clipping. The result is
// written through engine::AtomicFile: a new file that takes the destination's name only when
// complete and flushed, so on failure a file at `outputPath` is unchanged (unless its folder takes
// no new files and it is written over in place: the result then says WriteMethod::InPlace). Fails,
// with a message naming the file, for every refusal of probeMaster, when `outputPath` is the input
// itself or not a regular file, and when the input cannot be read or the output cannot be written;
// the reasons of libsndfile and the system are given as plainReason words them.
engine::Result<engine::WriteMethod> convertSoundFile(const std::string &inputPath,
    const std::string &outputPath, const TapeSettings &settings,
    const SoundProgressFunction &progress = {});
// The same from a master already open through libsndfile (a Source that is no 8-bit master),
// read from where it is; the path is the Source's.
engine::Result<engine::WriteMethod> convertSoundFile(Source &source, const std::string &outputPath,
    const TapeSettings &settings, const SoundProgressFunction &progress = {});

// Reads the whole of a sound Source (no 8-bit master) into memory, from where it is, at the
// sample width it is converted in: integers of up to 16 bits left-justified in shorts, wider ones
// at their own width in ints, float files and the lossy ones (whose decoders give floats) as
// floats, and double files in double; its loops as the file states them. Memory grows with the
// frames read, not the frames the header claims. With `work`: reports the frames read of those the
// source says, and once `work` is cancelled stops with engine::cancelledError(). Fails, naming the
// file, when libsndfile or the system cannot read it, when it holds no frame, or when memory runs
// out.
engine::Result<engine::SoundSamples> loadSamples(
    Source &source, engine::WorkProgress *work = nullptr);

// A sound mixed down to one channel, for analysis.
struct MonoSound
{
    std::vector<float> samples; // The mean of the channels of each frame, in -1..1.
    int sampleRate = 0; // Frames per second.
    std::int64_t masterFrames = 0; // The frames of the whole master, of which `samples` may hold
                                   // only the first.
};

// Reads at most the first `maximumSeconds` of the master at `path` and mixes each frame's channels
// to their mean, so that memory follows what is read and not the file's length. Fails for every
// refusal of probeMaster and when no sample can be read.
engine::Result<MonoSound> readMonoMix(const std::string &path, double maximumSeconds);

} // namespace convert

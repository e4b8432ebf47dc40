// SPDX-License-Identifier: GPL-3.0-or-later
#include "sound_formats.h"

#include "convert/block_driver.h"
#include "convert/instrument_chunks.h"
#include "convert/sound_library.h"
#include "convert/source.h"
#include "engine/atomic_file.h"
#include "engine/input_file.h"
#include "engine/large_buffer.h"
#include "engine/root_key.h"
#include "engine/tape_rule.h"
#include "helpers/keep_length.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <sndfile.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace convert {

// The helpers that the Source shares (convert/sound_library.h) and the tables they use.
namespace detail {

    using engine::Error;
    using engine::Result;

    std::string inQuotes(const std::string &path)
    {
        return "\"" + path + "\"";
    }

    // libsndfile's and the system's reasons that tell a user little, known by a part of their
    // text, and the sentence Tonvare gives instead. The first entry whose part is found wins.
    constexpr PlainReason plainReasonTable[] = {
        // libsndfile refuses a file whose header gives a sample rate below 1 with this text, as
        // its check of what a header gave finds the rate missing.
        { "SF_INFO struct incomplete", "the file says its sample rate is 0" },
        { "Channel count is zero", "the file says it has no channels" },
        { "Format not recognised", "its contents are in no sound format Tonvare knows" },
        { "file is malformed", "the file is damaged or cut short" },
        { "decoder lost sync", "the file is damaged or cut short" },
        { "unsupported encoding", "its samples are in an encoding Tonvare cannot decode" },
        { "unimplemented format", "its samples are in an encoding Tonvare cannot decode" },
        { "No space left on device", "the disk is full" },
        { "Disk quota exceeded", "the disk quota is used up" },
        { "File too large", "the result would be larger than the system lets a file grow" },
        { "Read-only file system", "the disk can only be read" },
        { "Input/output error", "the disk reported an error" },
    };

    std::string systemText(int code)
    {
        return plainReason(std::generic_category().message(code));
    }

    std::string libraryText(const char *reason)
    {
        return plainReason(reason ? reason : "");
    }

    // The containers by the extensions people give them. libsndfile's own list names each
    // container once; the common second names are added here.
    struct Container
    {
        const char *extension;
        int format;
        // The sample format used when the container cannot hold the master's.
        int usualSampleFormat;
    };
    constexpr Container containers[] = {
        { "wav", SF_FORMAT_WAV, SF_FORMAT_PCM_16 },
        { "wave", SF_FORMAT_WAV, SF_FORMAT_PCM_16 },
        { "aif", SF_FORMAT_AIFF, SF_FORMAT_PCM_16 },
        { "aiff", SF_FORMAT_AIFF, SF_FORMAT_PCM_16 },
        { "aifc", SF_FORMAT_AIFF, SF_FORMAT_PCM_16 },
        { "au", SF_FORMAT_AU, SF_FORMAT_PCM_16 },
        { "snd", SF_FORMAT_AU, SF_FORMAT_PCM_16 },
        { "flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_16 },
        { "ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS },
        { "oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS },
        { "opus", SF_FORMAT_OGG, SF_FORMAT_OPUS },
        { "w64", SF_FORMAT_W64, SF_FORMAT_PCM_16 },
        { "rf64", SF_FORMAT_RF64, SF_FORMAT_PCM_16 },
        { "caf", SF_FORMAT_CAF, SF_FORMAT_PCM_16 },
        { "paf", SF_FORMAT_PAF, SF_FORMAT_PCM_16 },
        { "svx", SF_FORMAT_SVX, SF_FORMAT_PCM_16 },
        { "8svx", SF_FORMAT_SVX, SF_FORMAT_PCM_16 },
        { "iff", SF_FORMAT_SVX, SF_FORMAT_PCM_16 },
        { "nist", SF_FORMAT_NIST, SF_FORMAT_PCM_16 },
        { "sph", SF_FORMAT_NIST, SF_FORMAT_PCM_16 },
        { "voc", SF_FORMAT_VOC, SF_FORMAT_PCM_16 },
        { "sf", SF_FORMAT_IRCAM, SF_FORMAT_PCM_16 },
        { "ircam", SF_FORMAT_IRCAM, SF_FORMAT_PCM_16 },
        { "mat", SF_FORMAT_MAT5, SF_FORMAT_PCM_16 },
        { "pvf", SF_FORMAT_PVF, SF_FORMAT_PCM_16 },
        { "xi", SF_FORMAT_XI, SF_FORMAT_DPCM_16 },
        { "htk", SF_FORMAT_HTK, SF_FORMAT_PCM_16 },
        { "sds", SF_FORMAT_SDS, SF_FORMAT_PCM_16 },
        { "avr", SF_FORMAT_AVR, SF_FORMAT_PCM_16 },
        { "sd2", SF_FORMAT_SD2, SF_FORMAT_PCM_16 },
        { "wve", SF_FORMAT_WVE, SF_FORMAT_ALAW },
        { "mpc", SF_FORMAT_MPC2K, SF_FORMAT_PCM_16 },
        { "mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III },
    };

    const Container *containerByExtension(const std::string &path)
    {
        std::string extension = std::filesystem::path(path).extension().string();
        if (extension.size() < 2) {
            return nullptr;
        }
        extension.erase(0, 1);
        std::transform(extension.begin(), extension.end(), extension.begin(),
            [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const Container &container : containers) {
            if (extension == container.extension) {
                return &container;
            }
        }
        return nullptr;
    }

    // The containers Tonvare reads: those of the desktop entry, and MP3. libsndfile reads more
    // (SDS, IRCAM, NIST, PAF, 8SVX, MAT, PVF, XI, HTK, SD2, WVE, MPC 2000, AVR, VOC), but those
    // rarer readers believe their headers over the file (a 2 KB MIDI sample dump can claim two
    // million frames), and no user of this program needs them; they are refused by name.
    constexpr int readContainers[] = { SF_FORMAT_WAV, SF_FORMAT_WAVEX, SF_FORMAT_AIFF,
        SF_FORMAT_FLAC, SF_FORMAT_OGG, SF_FORMAT_W64, SF_FORMAT_RF64, SF_FORMAT_CAF, SF_FORMAT_AU,
        SF_FORMAT_MPEG };

    // libsndfile's name of a container, as "SDS (Midi Sample Dump Standard)".
    std::string containerName(int container)
    {
        SF_FORMAT_INFO info = {};
        info.format = container;
        if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
            return info.name;
        }
        return "such";
    }

    // The bytes a sample takes in the file for the sample formats stored as they are, which lets
    // a file's size bound its frames; 0 for the compressed ones. FLAC names its samples' width
    // with the PCM formats, but compresses them.
    int storedBytes(int format)
    {
        if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
            return 0;
        }
        switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 4;
        case SF_FORMAT_DOUBLE:
            return 8;
        default:
            return 0;
        }
    }

    // The frames libsndfile decodes from `file`, read to the end; the file is then back at its
    // first frame. Fails when the system cannot read the file or libsndfile cannot go back.
    Result<std::int64_t> countFrames(SNDFILE *file, int channels, const std::string &path)
    {
        std::vector<float> buffer(static_cast<std::size_t>(4096 * channels));
        std::int64_t frames = 0;
        sf_count_t got = 0;
        while ((got = sf_readf_float(file, buffer.data(), 4096)) > 0) {
            frames += got;
        }
        if (sf_error(file) == SF_ERR_SYSTEM || sf_seek(file, 0, SEEK_SET) != 0) {
            return Error { "cannot read " + inQuotes(path) + ": " + libraryText(sf_strerror(file)),
                engine::ErrorKind::Read, path };
        }
        return frames;
    }

    Result<OpenedMaster> openMaster(int fd, const std::string &path)
    {
        // libsndfile says only that it knows no format in a file of no bytes at all.
        if (struct stat status = {};
            fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0) {
            return Error { "cannot read " + inQuotes(path) + " as a sound: " + emptyFileReason,
                engine::ErrorKind::Format, path };
        }
        SF_INFO info = {};
        SoundFilePointer file(sf_open_fd(fd, SFM_READ, &info, SF_FALSE));
        if (!file) {
            return Error { "cannot read " + inQuotes(path)
                    + " as a sound: " + libraryText(sf_strerror(nullptr)),
                engine::ErrorKind::Format, path };
        }
        const int container = info.format & SF_FORMAT_TYPEMASK;
        if (std::find(std::begin(readContainers), std::end(readContainers), container)
            == std::end(readContainers)) {
            return Error { "cannot read " + inQuotes(path) + ": Tonvare does not read "
                    + containerName(container) + " files, only WAV, AIFF, FLAC, Ogg, W64, RF64, "
                    + "CAF, AU and MP3",
                engine::ErrorKind::Format, path };
        }
        if (info.channels > maximumMasterChannels) {
            return Error { inQuotes(path) + " has " + std::to_string(info.channels)
                    + " channels; Tonvare converts sounds of at most "
                    + std::to_string(maximumMasterChannels),
                engine::ErrorKind::Format, path };
        }
        std::int64_t frames = info.frames;
        struct stat status = {};
        if (const int bytes = storedBytes(info.format); bytes > 0 && fstat(fd, &status) == 0) {
            frames = std::min<std::int64_t>(frames, status.st_size / (bytes * info.channels));
        } else if (frames == SF_COUNT_MAX) {
            auto counted = countFrames(file.get(), info.channels, path);
            if (!counted) {
                return counted.error();
            }
            frames = counted.value();
        }
        if (frames <= 0) {
            return Error { inQuotes(path) + " has no sound frames", engine::ErrorKind::Format,
                path };
        }
        return OpenedMaster { std::move(file),
            SoundInfo { info.format, info.channels, info.samplerate, frames } };
    }

} // namespace detail

using namespace detail;

namespace {

    // The only sample rates an Opus stream holds, in Hz.
    constexpr int opusRates[] = { 8000, 12000, 16000, 24000, 48000 };

    bool opusHolds(int sampleRate)
    {
        return std::find(std::begin(opusRates), std::end(opusRates), sampleRate)
            != std::end(opusRates);
    }

    // A rate in kHz as the messages give it: 44.1, 22.05, 8.
    std::string kilohertz(int sampleRate)
    {
        std::string text = std::to_string(sampleRate / 1000);
        std::string fraction = std::to_string(sampleRate % 1000 + 1000).substr(1);
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
        return fraction.empty() ? text : text + "." + fraction;
    }

    // How the samples of a sample format are computed: as integers of `bits` bits, or in double
    // (bits 0).
    int integerBits(int format)
    {
        switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_DPCM_8:
            return 8;
        case SF_FORMAT_DWVW_12:
            return 12;
        case SF_FORMAT_ALAC_20:
            return 20;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_ALAC_24:
            return 24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ALAC_32:
            return 32;
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III:
            return 0;
        default:
            // 16-bit PCM and the companded and ADPCM encodings, which libsndfile decodes to
            // 16-bit values.
            return 16;
        }
    }

    // The encodings libsndfile writes in whole blocks, filling the last one with silence: read
    // back, such a file is longer than the frames written (2164 frames of IMA ADPCM come back as
    // 3051), so an output never keeps them.
    bool isBlockCoded(int sampleFormat)
    {
        switch (sampleFormat) {
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_GSM610:
        case SF_FORMAT_VOX_ADPCM:
        case SF_FORMAT_NMS_ADPCM_16:
        case SF_FORMAT_NMS_ADPCM_24:
        case SF_FORMAT_NMS_ADPCM_32:
        case SF_FORMAT_G721_32:
        case SF_FORMAT_G723_24:
        case SF_FORMAT_G723_40:
            return true;
        default:
            return false;
        }
    }

    bool canWrite(int format, int channels, int sampleRate)
    {
        SF_INFO info = {};
        info.format = format;
        info.channels = channels;
        info.samplerate = sampleRate;
        return sf_format_check(&info) == SF_TRUE;
    }

    // The text fields libsndfile reads and writes.
    constexpr int stringTypes[] = { SF_STR_TITLE, SF_STR_COPYRIGHT, SF_STR_SOFTWARE, SF_STR_ARTIST,
        SF_STR_COMMENT, SF_STR_DATE, SF_STR_ALBUM, SF_STR_LICENSE, SF_STR_TRACKNUMBER,
        SF_STR_GENRE };

    // Reads master frames in order into one window per worker of the driver, in the domain the
    // tape rule computes in: Sample is std::int32_t for integers at their own width (or 8-bit
    // codes), double otherwise. The frames a block shares with the block before are taken from
    // that block's window, which its worker only reads while this one is covered.
    template <typename Sample> class FrameWindows
    {
    public:
        using ReadFunction = std::function<sf_count_t(Sample *, sf_count_t)>;

        FrameWindows(int channels, int workers, ReadFunction read)
            : m_channels(channels)
            , m_read(std::move(read))
            , m_windows(static_cast<std::size_t>(workers))
        {
        }

        // Makes worker w's window hold frames [first, last), and `frames` the master's length as
        // known then; first never goes back from one call to the next. Returns false when the file
        // ends before `last`.
        bool cover(int w, std::int64_t first, std::int64_t last, std::int64_t frames)
        {
            Window &window = m_windows[static_cast<std::size_t>(w)];
            window.frames = frames;
            if (m_last != w) {
                // Carry over what the window covered last holds from `first` on.
                window.samples.clear();
                window.start = m_end;
                if (m_last >= 0) {
                    const Window &before = m_windows[static_cast<std::size_t>(m_last)];
                    window.start = std::clamp(first, before.start, m_end);
                    window.samples.assign(
                        before.samples.begin() + (window.start - before.start) * m_channels,
                        before.samples.end());
                }
                m_last = w;
            }
            dropBefore(window, first);
            while (m_end < last) {
                const std::int64_t wanted = last - m_end;
                const std::size_t size = window.samples.size();
                window.samples.resize(size + static_cast<std::size_t>(wanted * m_channels));
                const sf_count_t got = m_read(window.samples.data() + size, wanted);
                window.samples.resize(size
                    + static_cast<std::size_t>(std::max<sf_count_t>(got, 0))
                        * static_cast<std::size_t>(m_channels));
                if (got <= 0) {
                    return false;
                }
                m_end += got;
                // Frames before `first` that were read only to reach it.
                dropBefore(window, first);
            }
            return true;
        }

        const Sample *data(int w) const { return at(w).samples.data(); }
        std::int64_t start(int w) const { return at(w).start; }
        // The master's length when worker w's window was covered.
        std::int64_t frames(int w) const { return at(w).frames; }
        // The frames read so far: all the file holds once cover() has returned false.
        std::int64_t end() const { return m_end; }

    private:
        struct Window
        {
            std::vector<Sample> samples;
            std::int64_t start = 0;
            std::int64_t frames = 0;
        };

        const Window &at(int w) const { return m_windows[static_cast<std::size_t>(w)]; }

        void dropBefore(Window &window, std::int64_t first)
        {
            const std::int64_t end =
                window.start + std::int64_t(window.samples.size()) / m_channels;
            if (first > window.start) {
                const std::int64_t drop = std::min(first, end) - window.start;
                window.samples.erase(
                    window.samples.begin(), window.samples.begin() + drop * m_channels);
                window.start += drop;
            }
        }

        int m_channels = 1;
        ReadFunction m_read;
        std::vector<Window> m_windows;
        int m_last = -1; // The window covered last; it ends at m_end.
        std::int64_t m_end = 0;
    };

    struct Conversion : BlockJob
    {
        Conversion(SNDFILE *input, SNDFILE *output, const std::string &inputPath,
            const std::string &writeFailure)
            : input(input)
            , output(output)
            , inputPath(inputPath)
            , writeFailure(writeFailure)
        {
        }

        SNDFILE *input = nullptr;
        SNDFILE *output = nullptr;
        // The output's descriptor, where libsndfile writes.
        int outputFd = -1;
        const std::string &inputPath;
        const std::string &writeFailure;
        // The destination, as the caller named it.
        std::string outputPath = {};
        double f = 1.0;
        std::int64_t frames = 0;
        // The output holds integers (or is encoded from them): floating-point samples are made
        // finite as they are read.
        bool finiteSamples = false;
        // When given, the master's samples in memory (loadSamples), read in place of the file
        // from frame memoryNext on.
        const engine::SoundSamples *memory = nullptr;
        std::int64_t memoryNext = 0;
    };

    // The next at most `count` frames of the master in memory, each sample given to `take` with
    // its index in the interleaved block; the frames given.
    template <typename Take> sf_count_t readMemory(Conversion &job, sf_count_t count, Take take)
    {
        const engine::SoundSamples &memory = *job.memory;
        const std::int64_t frames = std::min<std::int64_t>(count, memory.frames - job.memoryNext);
        const std::size_t first = static_cast<std::size_t>(job.memoryNext * memory.channels);
        const std::size_t samples = static_cast<std::size_t>(frames * memory.channels);
        engine::visitSamples(memory, [&](const auto &values) {
            for (std::size_t k = 0; k < samples; ++k) {
                take(k, values[first + k]);
            }
        });
        job.memoryNext += frames;
        return frames;
    }

    // The master's frames as libsndfile's short reads give them (integers of up to 16 bits,
    // left-justified), from memory when the conversion has them there.
    sf_count_t readShortFrames(Conversion &job, std::int16_t *out, sf_count_t count)
    {
        if (job.memory == nullptr) {
            return sf_readf_short(job.input, out, count);
        }
        return readMemory(job, count,
            [&](std::size_t k, auto value) { out[k] = static_cast<std::int16_t>(value); });
    }

    // The master's frames as libsndfile's int reads give them (integers left-justified in 32
    // bits), from memory when the conversion has them there.
    sf_count_t readIntFrames(Conversion &job, std::int32_t *out, sf_count_t count)
    {
        if (job.memory == nullptr) {
            return sf_readf_int(job.input, out, count);
        }
        const int bits = job.memory->layout == engine::SampleLayout::Short ? 16 : job.memory->bits;
        return readMemory(job, count, [&](std::size_t k, auto value) {
            out[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << (32 - bits));
        });
    }

    // The master's frames as libsndfile's double reads give them (integers normalised to -1..1 by
    // a power of two, floating point as it is), from memory when the conversion has them there.
    sf_count_t readDoubleFrames(Conversion &job, double *out, sf_count_t count)
    {
        if (job.memory == nullptr) {
            return sf_readf_double(job.input, out, count);
        }
        const engine::SoundSamples &memory = *job.memory;
        const double scale = memory.layout == engine::SampleLayout::Short ? 1.0 / 32768.0
            : memory.layout == engine::SampleLayout::Int ? std::ldexp(1.0, 1 - memory.bits)
                                                         : 1.0;
        return readMemory(job, count,
            [&](std::size_t k, auto value) { out[k] = static_cast<double>(value) * scale; });
    }

    // A floating-point sample as an integer format can hold it: NaN is silence and an infinity
    // full scale, of its sign; every other value is left to the usual clipping. Done before the
    // tape rule, where a NaN or an infinity would also spoil its neighbours.
    inline double finiteSample(double value)
    {
        if (std::isnan(value)) {
            return 0.0;
        }
        if (std::isinf(value)) {
            return value > 0 ? 1.0 : -1.0;
        }
        return value;
    }

    Error readFailure(const Conversion &job)
    {
        if (sf_error(job.input) != SF_ERR_NO_ERROR) {
            return Error { "cannot read " + inQuotes(job.inputPath) + ": "
                    + libraryText(sf_strerror(job.input)),
                engine::ErrorKind::Read, job.inputPath };
        }
        return Error { inQuotes(job.inputPath) + " has no sound frames", engine::ErrorKind::Format,
            job.inputPath };
    }

    // What a failed write says when neither libsndfile nor the system gives a reason: an encoder
    // (FLAC, Vorbis, Opus, MP3) turned the samples down without one.
    constexpr const char *encoderStopped = "the encoder of its format stopped without a reason";

    // libsndfile keeps the system's reason for a failed write in errno, and has its own text only
    // for failures of its encoders.
    Error writeFailure(const Conversion &job)
    {
        const int code = errno;
        if (sf_error(job.output) != SF_ERR_NO_ERROR) {
            return Error { job.writeFailure + libraryText(sf_strerror(job.output)),
                engine::ErrorKind::Write, job.outputPath };
        }
        return Error { job.writeFailure + (code ? systemText(code) : encoderStopped),
            engine::ErrorKind::Write, job.outputPath };
    }

    // Shifts values of `bits` bits up to libsndfile's left-justified 32-bit layout.
    std::int32_t leftJustified(std::int32_t value, int bits)
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << (32 - bits));
    }

    // Makes `window` hold the master frames that output frames [firstOut, lastOut) read. A file may
    // hold fewer frames than its header says (a download cut short, a FLAC file's stated length):
    // at the first short read its last frame is known, and the output's length and lastOut shrink
    // to what the frames read give; the blocks before never read that far, so they stand. Returns
    // false when the system cannot read the file, or when it holds no frame at all.
    template <typename Sample>
    bool coverSpan(Conversion &job, FrameWindows<Sample> &windows, int worker,
        std::int64_t firstOut, std::int64_t &lastOut)
    {
        auto span = engine::tapeSourceSpan(job.f, job.frames, firstOut, lastOut);
        if (windows.cover(worker, span.first, span.second, job.frames)) {
            return true;
        }
        if (sf_error(job.input) == SF_ERR_SYSTEM || windows.end() == 0) {
            return false;
        }
        job.frames = windows.end();
        // Fewer frames than before give a shorter length, which fits as the longer one did.
        job.n = engine::tapeLength(job.frames, job.f).value_or(0);
        lastOut = std::min(lastOut, job.n);
        if (firstOut >= lastOut) {
            return true;
        }
        span = engine::tapeSourceSpan(job.f, job.frames, firstOut, lastOut);
        return windows.cover(worker, span.first, span.second, job.frames);
    }

    // The driver's cover of a block: the worker's window made to hold the master frames it reads.
    template <typename Sample> auto coverer(Conversion &job, FrameWindows<Sample> &windows)
    {
        return [&job, &windows](
                   int worker, std::int64_t firstOut, std::int64_t &lastOut) -> Result<void> {
            if (!coverSpan(job, windows, worker, firstOut, lastOut)) {
                return readFailure(job);
            }
            return {};
        };
    }

    // The driver's write of a block through libsndfile's `write`: the bytes of the output then in
    // its file, or the reason the write failed.
    template <typename Out, typename Write> auto writer(Conversion &job, Write write)
    {
        return [&job, write](const Out *samples, std::int64_t frames) -> Result<std::int64_t> {
            errno = 0;
            if (write(samples, frames) != frames) {
                return writeFailure(job);
            }
            return static_cast<std::int64_t>(lseek(job.outputFd, 0, SEEK_CUR));
        };
    }

    // Formats of more than 16 bits, through libsndfile's left-justified 32-bit reads and writes,
    // shifted to the format's own width for the tape rule and back.
    Result<void> convertWideIntegers(Conversion &job, int bits)
    {
        const int shift = 32 - bits;
        FrameWindows<std::int32_t> windows(
            job.channels, job.workers, [&](std::int32_t *data, sf_count_t count) {
                const sf_count_t got = readIntFrames(job, data, count);
                for (sf_count_t k = 0; k < got * job.channels; ++k) {
                    // An arithmetic shift: the value at the format's own width.
                    data[k] >>= shift;
                }
                return got;
            });
        const engine::IntegerRange range = engine::signedRange(bits);
        return runBlocks<std::int32_t>(
            job, coverer(job, windows),
            [&](int worker, std::int64_t firstOut, std::int64_t lastOut, std::int32_t *samples) {
                engine::tapeBlock(job.f, job.channels, windows.frames(worker), firstOut, lastOut,
                    windows.data(worker), windows.start(worker), range, samples);
                std::for_each(samples, samples + (lastOut - firstOut) * job.channels,
                    [&](std::int32_t &sample) { sample = leftJustified(sample, bits); });
            },
            writer<std::int32_t>(job, [&](const std::int32_t *samples, sf_count_t frames) {
                return sf_writef_int(job.output, samples, frames);
            }));
    }

    // Formats of up to 16 bits, through libsndfile's 16-bit reads and writes, which it copies
    // with the least work; the tape rule takes that layout as it is.
    Result<void> convertNarrowIntegers(Conversion &job, int bits)
    {
        FrameWindows<std::int16_t> windows(
            job.channels, job.workers, [&](std::int16_t *data, sf_count_t count) {
                return readShortFrames(job, data, count);
            });
        return runBlocks<std::int16_t>(
            job, coverer(job, windows),
            [&](int worker, std::int64_t firstOut, std::int64_t lastOut, std::int16_t *samples) {
                engine::tapeBlock(job.f, job.channels, windows.frames(worker), firstOut, lastOut,
                    windows.data(worker), windows.start(worker), bits, samples);
            },
            writer<std::int16_t>(job, [&](const std::int16_t *samples, sf_count_t frames) {
                return sf_writef_short(job.output, samples, frames);
            }));
    }

    Result<void> convertDoubles(Conversion &job)
    {
        FrameWindows<double> windows(
            job.channels, job.workers, [&](double *data, sf_count_t count) {
                const sf_count_t got = readDoubleFrames(job, data, count);
                if (job.finiteSamples) {
                    std::transform(data, data + std::max<sf_count_t>(got, 0) * job.channels, data,
                        finiteSample);
                }
                return got;
            });
        return runBlocks<double>(
            job, coverer(job, windows),
            [&](int worker, std::int64_t firstOut, std::int64_t lastOut, double *samples) {
                engine::tapeBlock(job.f, job.channels, windows.frames(worker), firstOut, lastOut,
                    windows.data(worker), windows.start(worker), samples);
            },
            writer<double>(job, [&](const double *samples, sf_count_t frames) {
                return sf_writef_double(job.output, samples, frames);
            }));
    }

    // The unsigned 8-bit code of a frame: the mean of its channels' normalised values (each made
    // finite), clamp(round-half-even(x * 128) + 128, 0, 255), with no dither.
    std::int32_t eightBitCode(const double *frame, int channels)
    {
        double sum = 0;
        for (int c = 0; c < channels; ++c) {
            sum += finiteSample(frame[c]);
        }
        const double mean = sum / channels;
        return static_cast<std::int32_t>(
            std::clamp(std::nearbyint(mean * 128.0) + 128.0, 0.0, 255.0));
    }

    // 8-bit mono: each frame becomes its eightBitCode. The tape rule then runs on the codes.
    Result<void> convertToEightBitMono(Conversion &job)
    {
        const int channels = job.channels;
        std::vector<double> frames;
        FrameWindows<std::int32_t> windows(
            1, job.workers, [&](std::int32_t *codes, sf_count_t count) {
                frames.resize(static_cast<std::size_t>(count * channels));
                const sf_count_t got = readDoubleFrames(job, frames.data(), count);
                for (sf_count_t i = 0; i < got; ++i) {
                    codes[i] = eightBitCode(frames.data() + i * channels, channels);
                }
                return got;
            });
        job.channels = 1;
        return runBlocks<std::int32_t>(
            job, coverer(job, windows),
            [&](int worker, std::int64_t firstOut, std::int64_t lastOut, std::int32_t *samples) {
                engine::tapeBlock(job.f, 1, windows.frames(worker), firstOut, lastOut,
                    windows.data(worker), windows.start(worker), { 0, 255 }, samples);
                std::for_each(samples, samples + (lastOut - firstOut),
                    [](std::int32_t &code) { code = leftJustified(code - 128, 8); });
            },
            writer<std::int32_t>(job, [&](const std::int32_t *samples, sf_count_t frames) {
                return sf_writef_int(job.output, samples, frames);
            }));
    }

    // The clean and keep-length modes: the master read in double at its format's own width
    // (integers as integer values, 8-bit mono as codes less 128, floating point as it is),
    // resampled band-limited or shifted in pitch to its own length, and written back in the same
    // layout, with TPDF dither on integers below 24 bits. Reading, converting and writing take
    // turns on this thread.
    Result<void> convertInDouble(
        Conversion &job, int bits, bool toEightBitMono, Quality quality, int sampleRate)
    {
        const bool keepLength = helpers::keepsLength(quality);
        const int channels = job.channels;
        const int outputChannels = toEightBitMono ? 1 : channels;
        if (toEightBitMono) {
            bits = 8;
        }
        std::vector<std::int32_t> integers;
        std::vector<double> frames;
        std::int64_t framesRead = 0;
        const auto read = [&](double *out, std::int64_t count) -> Result<std::int64_t> {
            sf_count_t got = 0;
            if (toEightBitMono) {
                frames.resize(static_cast<std::size_t>(count * channels));
                got = readDoubleFrames(job, frames.data(), count);
                for (sf_count_t i = 0; i < got; ++i) {
                    out[i] = eightBitCode(frames.data() + i * channels, channels) - 128.0;
                }
            } else if (bits > 0) {
                integers.resize(static_cast<std::size_t>(count * channels));
                got = readIntFrames(job, integers.data(), count);
                for (sf_count_t k = 0; k < got * channels; ++k) {
                    // An arithmetic shift: the value at the format's own width.
                    out[k] = integers[static_cast<std::size_t>(k)] >> (32 - bits);
                }
            } else {
                got = readDoubleFrames(job, out, count);
                if (job.finiteSamples) {
                    std::transform(
                        out, out + std::max<sf_count_t>(got, 0) * channels, out, finiteSample);
                }
            }
            if (got < 0 || sf_error(job.input) == SF_ERR_SYSTEM) {
                return readFailure(job);
            }
            framesRead += got;
            // A file that holds fewer frames than its header says converts the frames it holds,
            // as by the tape rule: the length shrinks to what they give.
            if (got == 0 && framesRead < job.frames) {
                if (framesRead == 0) {
                    return readFailure(job);
                }
                job.frames = framesRead;
                job.n = keepLength ? job.frames : engine::tapeLength(job.frames, job.f).value_or(0);
            }
            return std::int64_t(got);
        };
        helpers::TpdfDither dither;
        const engine::IntegerRange range = engine::signedRange(std::max(bits, 1));
        std::int64_t done = 0;
        WriteBack writeBack(job);
        const auto write = [&](const double *samples, std::int64_t count) -> Result<void> {
            errno = 0;
            sf_count_t taken = 0;
            if (bits > 0) {
                integers.resize(static_cast<std::size_t>(count * outputChannels));
                helpers::TpdfDither *noise = bits < helpers::ditherBelowBits ? &dither : nullptr;
                for (std::int64_t k = 0; k < count * outputChannels; ++k) {
                    integers[static_cast<std::size_t>(k)] =
                        leftJustified(helpers::quantised(samples[k], range, noise), bits);
                }
                taken = sf_writef_int(job.output, integers.data(), count);
            } else {
                taken = sf_writef_double(job.output, samples, count);
            }
            if (taken != count) {
                return writeFailure(job);
            }
            writeBack.written(static_cast<std::int64_t>(lseek(job.outputFd, 0, SEEK_CUR)));
            done += count;
            if (job.progress) {
                job.progress(done, job.n);
            }
            if (job.work != nullptr) {
                job.work->report(done, job.n);
                if (job.work->isCancelled()) {
                    return engine::cancelledError();
                }
            }
            return {};
        };
        if (keepLength) {
            helpers::KeepLengthSettings shift;
            shift.pitchRatio = 1.0 / job.f;
            shift.channels = outputChannels;
            shift.sampleRate = sampleRate;
            shift.fullScale = bits > 0 ? std::ldexp(1.0, bits - 1) : 1.0;
            shift.formants = quality == Quality::KeepFormants;
            return helpers::shiftKeepingLength(shift, job.n, read, write);
        }
        return helpers::resampleClean(job.f, outputChannels, job.n, job.blockFrames, read, write);
    }

    std::uint32_t bigEndian32(const std::uint8_t *bytes)
    {
        return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16
            | std::uint32_t(bytes[2]) << 8 | bytes[3];
    }

    bool writeBigEndian32(int fd, std::uint32_t value, off_t offset)
    {
        const std::uint8_t bytes[4] = { static_cast<std::uint8_t>(value >> 24),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value) };
        return pwrite(fd, bytes, 4, offset) == 4;
    }

    // libsndfile 1.2 counts the pad byte that follows an odd-sized sound data chunk of an AIFF
    // file as a frame, both in the frame count of the COMM chunk and in the size of the SSND
    // chunk: 335 frames of 8-bit mono come back as 336. Puts both back for the `frames` frames of
    // `frameBytes` bytes written, and leaves the pad byte after the chunk, where the format wants
    // it; a header without that count is left as it is. Returns false when the file cannot be read
    // or written (errno says why).
    bool mendAiffPadding(int fd, std::int64_t frames, int frameBytes)
    {
        const std::int64_t dataBytes = frames * frameBytes;
        if (dataBytes % 2 == 0) {
            return true;
        }
        // The pending file is open for writing only; the header is read through a second
        // descriptor of it.
        const engine::FileDescriptor reader(
            open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
        if (!reader.isOpen()) {
            // Quiet by design: a result its owner may not read (its mode kept from the file it
            // replaces) keeps libsndfile's count, one frame of silence over, and loses nothing.
            return true;
        }
        off_t offset = 12; // After "FORM", its size and the form type.
        off_t frameCountAt = -1;
        for (;;) {
            std::uint8_t head[14] = {};
            const ssize_t got = pread(reader.get(), head, sizeof head, offset);
            if (got < 8) {
                return got >= 0;
            }
            const std::uint32_t size = bigEndian32(head + 4);
            if (std::memcmp(head, "COMM", 4) == 0 && got == sizeof head
                && bigEndian32(head + 10) == frames + 1) {
                frameCountAt = offset + 10;
            } else if (std::memcmp(head, "SSND", 4) == 0) {
                // The offset and block size fields, then the samples and the pad byte.
                if (frameCountAt < 0 || size != 8 + dataBytes + 1) {
                    return true;
                }
                return writeBigEndian32(fd, static_cast<std::uint32_t>(frames), frameCountAt)
                    && writeBigEndian32(fd, size - 1, offset + 4);
            }
            offset += 8 + static_cast<off_t>(size) + (size & 1);
        }
    }

    // Copies the master's text fields to the output. Must run before the first frame is written.
    void copyTextFields(SNDFILE *input, SNDFILE *output)
    {
        for (const int type : stringTypes) {
            if (const char *text = sf_get_string(input, type)) {
                // Quiet by design: a container without this field keeps the rest.
                sf_set_string(output, type, text);
            }
        }
    }

    // The master's instrument data as the output states it: the loops scaled by the length factor
    // loopFactor (1 when the length is kept) and clamped to the output's n frames, and the root
    // moved by the pitch change that the length factor pitchFactor makes, or `root` when given.
    Instrument changedInstrument(Instrument instrument, double loopFactor, double pitchFactor,
        std::int64_t n, const std::optional<double> &root)
    {
        for (InstrumentLoop &loop : instrument.loops) {
            loop.start = engine::tapePosition(loop.start, loopFactor, n);
            loop.end = engine::tapePosition(loop.end, loopFactor, n);
        }
        if (instrument.root) {
            instrument.root = root
                ? *root
                : engine::shiftedRoot(*instrument.root, engine::centsOfLengthFactor(pitchFactor));
        }
        return instrument;
    }

} // namespace

std::span<const PlainReason> plainReasons()
{
    return plainReasonTable;
}

std::string plainReason(const std::string &reason)
{
    for (const PlainReason &entry : plainReasonTable) {
        if (reason.find(entry.libraryText) != std::string::npos) {
            return entry.sentence;
        }
    }
    std::string text = reason;
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

Result<SoundInfo> probeMaster(const std::string &path)
{
    // A named pipe or a device would block the open, or never end: the Source refuses them.
    auto source = Source::open(path, HeaderRule::Never);
    if (!source) {
        return source.error();
    }
    return source.value().soundInfo();
}

int containerForPath(const std::string &path)
{
    const Container *container = containerByExtension(path);
    return container ? container->format : 0;
}

Result<int> outputFormatFor(
    const std::string &outputPath, int masterFormat, int channels, int sampleRate)
{
    const Container *found = containerByExtension(outputPath);
    const Container &container = found ? *found : containers[0];
    if (container.usualSampleFormat == SF_FORMAT_OPUS && !opusHolds(sampleRate)) {
        return Error { "cannot write " + inQuotes(outputPath)
                + ": Opus holds only sound at 8, 12, 16, 24 or 48 kHz, not " + kilohertz(sampleRate)
                + " kHz; save it as .ogg or .flac instead",
            engine::ErrorKind::Write, outputPath };
    }
    const int sampleFormat = masterFormat & SF_FORMAT_SUBMASK;
    std::vector<int> candidates;
    // The lossy encodings stay only in their own containers: libsndfile's format check passes
    // MPEG in a WAV, which it then cannot write.
    const bool lossy = sampleFormat == SF_FORMAT_VORBIS || sampleFormat == SF_FORMAT_OPUS
        || sampleFormat == SF_FORMAT_MPEG_LAYER_I || sampleFormat == SF_FORMAT_MPEG_LAYER_II
        || sampleFormat == SF_FORMAT_MPEG_LAYER_III;
    if ((!lossy || container.format == (masterFormat & SF_FORMAT_TYPEMASK))
        && !isBlockCoded(sampleFormat)) {
        candidates.push_back(sampleFormat);
    }
    // Signed and unsigned 8-bit hold the same values; containers take one or the other.
    if (sampleFormat == SF_FORMAT_PCM_U8) {
        candidates.push_back(SF_FORMAT_PCM_S8);
    } else if (sampleFormat == SF_FORMAT_PCM_S8) {
        candidates.push_back(SF_FORMAT_PCM_U8);
    }
    candidates.push_back(container.usualSampleFormat);
    candidates.push_back(SF_FORMAT_PCM_16);
    for (const int candidate : candidates) {
        if (canWrite(container.format | candidate, channels, sampleRate)) {
            return container.format | candidate;
        }
    }
    return Error { "cannot write " + inQuotes(outputPath) + ": its format cannot hold "
            + std::to_string(channels) + " channels at " + std::to_string(sampleRate) + " Hz",
        engine::ErrorKind::Write, outputPath };
}

Result<engine::WriteMethod> convertSoundFile(const std::string &inputPath,
    const std::string &outputPath, const TapeSettings &settings,
    const SoundProgressFunction &progress)
{
    auto source = Source::open(inputPath, HeaderRule::Never);
    if (!source) {
        return source.error();
    }
    return convertSoundFile(source.value(), outputPath, settings, progress);
}

Result<engine::WriteMethod> convertSoundFile(Source &source, const std::string &outputPath,
    const TapeSettings &settings, const SoundProgressFunction &progress)
{
    const std::string &inputPath = source.path();
    if (source.sound() == nullptr) {
        return Error { "cannot convert " + inQuotes(inputPath)
                + ": it was opened as an 8-bit master",
            engine::ErrorKind::Usage, inputPath };
    }
    const engine::InputFile &inputFile = source.file();
    posix_fadvise(inputFile.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const SoundInfo &master = source.sound()->info;
    SoundFilePointer &input = source.sound()->file;
    struct stat inputStatus = {};
    struct stat outputStatus = {};
    if (settings.outputDescriptor < 0 && fstat(inputFile.fd(), &inputStatus) == 0
        && stat(outputPath.c_str(), &outputStatus) == 0 && outputStatus.st_dev == inputStatus.st_dev
        && outputStatus.st_ino == inputStatus.st_ino) {
        return Error { "refusing to write over the input " + inQuotes(inputPath),
            engine::ErrorKind::Write, inputPath };
    }
    // Samples in memory are the frames the file really held.
    const std::int64_t masterFrames =
        settings.samples != nullptr ? settings.samples->frames : master.frames;
    // The keep-length modes keep every frame where it was.
    const bool keepLength = helpers::keepsLength(settings.quality);
    const std::optional<std::int64_t> n =
        keepLength ? std::optional(masterFrames) : engine::tapeLength(masterFrames, settings.f);
    if (!n) {
        return Error { "cannot convert " + inQuotes(inputPath) + ": it claims more frames ("
                + std::to_string(masterFrames) + ") than can be counted at this pitch",
            engine::ErrorKind::TooLarge, inputPath };
    }

    const int outputChannels = settings.toEightBitMono ? 1 : master.channels;
    int outputFormat = settings.outputFormat;
    if (settings.toEightBitMono) {
        outputFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
    } else if (outputFormat == 0) {
        auto chosen = outputFormatFor(outputPath, master.format, outputChannels, master.sampleRate);
        if (!chosen) {
            return chosen.error();
        }
        outputFormat = chosen.value();
    }

    const std::string failure =
        "cannot write " + inQuotes(outputPath) + " from " + inQuotes(inputPath) + ": ";
    engine::OpenOptions options;
    options.source = inputPath;
    options.into = settings.outputDescriptor;
    auto pending = engine::AtomicFile::open(outputPath, options);
    if (!pending) {
        return pending.error();
    }
    engine::AtomicFile &pendingFile = pending.value();
    SF_INFO outputInfo = {};
    outputInfo.format = outputFormat;
    outputInfo.channels = outputChannels;
    outputInfo.samplerate = master.sampleRate;
    // libsndfile writes through the pending file's descriptor and leaves it open for the commit.
    SoundFilePointer output(sf_open_fd(pendingFile.fd(), SFM_WRITE, &outputInfo, SF_FALSE));
    if (!output) {
        return Error { failure + libraryText(sf_strerror(nullptr)), engine::ErrorKind::Write,
            outputPath };
    }
    // A float master written as integers is clipped to the integer range, not wrapped.
    sf_command(output.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

    Conversion job(input.get(), output.get(), inputPath, failure);
    job.progress = progress;
    job.outputPath = outputPath;
    job.outputFd = pendingFile.fd();
    job.outputFile = &pendingFile;
    job.writeBackBytes = settings.writeBackBytes;
    job.work = settings.work;
    job.f = settings.f;
    job.channels = master.channels;
    job.frames = masterFrames;
    job.memory = settings.samples;
    job.n = *n;
    job.blockFrames = std::max<std::int64_t>(1, settings.blockFrames);
    job.workers = workerCountFor(settings.workerCount);
    const int outputSamples = outputFormat & SF_FORMAT_SUBMASK;
    job.finiteSamples = outputSamples != SF_FORMAT_FLOAT && outputSamples != SF_FORMAT_DOUBLE;
    copyTextFields(input.get(), output.get());
    auto masterInstrument = readInstrument(inputFile);
    if (!masterInstrument) {
        return masterInstrument.error();
    }
    // Keeping the length keeps the loops on their frames; the root moves with the pitch alike.
    const Instrument instrument = changedInstrument(std::move(masterInstrument.value()),
        keepLength ? 1.0 : settings.f, settings.f, job.n, settings.root);

    Result<void> converted;
    try {
        const int bits = integerBits(master.format);
        if (settings.quality != Quality::Tape) {
            converted = convertInDouble(
                job, bits, settings.toEightBitMono, settings.quality, master.sampleRate);
        } else if (settings.toEightBitMono) {
            converted = convertToEightBitMono(job);
        } else if (bits > 16) {
            converted = convertWideIntegers(job, bits);
        } else if (bits > 0) {
            converted = convertNarrowIntegers(job, bits);
        } else {
            converted = convertDoubles(job);
        }
    } catch (const std::bad_alloc &) {
        return Error { "cannot convert " + inQuotes(inputPath) + ": out of memory",
            engine::ErrorKind::Memory, inputPath };
    }
    if (!converted) {
        return converted.error();
    }
    // sf_close writes the final header; its result is the only report of a failed last write.
    if (sf_close(output.release()) != 0) {
        return Error { failure + "the sound file could not be completed", engine::ErrorKind::Write,
            outputPath };
    }
    if (settings.work != nullptr && settings.work->isCancelled()) {
        return engine::cancelledError();
    }
    if (const int bytes = storedBytes(outputFormat);
        (outputFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF && bytes > 0) {
        errno = 0;
        if (!mendAiffPadding(pendingFile.fd(), job.n, bytes * outputChannels)) {
            return Error { failure + (errno ? systemText(errno) : "its header could not be read"),
                engine::ErrorKind::Write, outputPath };
        }
    }
    if (auto appended = appendInstrumentChunks(
            pendingFile, instrumentChunksFor(outputFormat), instrument, master.sampleRate, failure);
        !appended) {
        return appended.error();
    }
    if (settings.notice != nullptr) {
        *settings.notice = instrumentLossNotice(instrument, outputFormat).value_or("");
    }
    return pendingFile.commit();
}

Result<engine::SoundSamples> loadSamples(Source &source, engine::WorkProgress *work)
{
    const std::string &path = source.path();
    if (source.sound() == nullptr) {
        return Error { "cannot read " + inQuotes(path) + ": it was opened as an 8-bit master",
            engine::ErrorKind::Usage, path };
    }
    SNDFILE *file = source.sound()->file.get();
    const SoundInfo &info = source.sound()->info;
    const int channels = info.channels;
    engine::SoundSamples sound;
    sound.channels = channels;
    sound.sampleRate = info.sampleRate;
    const int bits = integerBits(info.format);
    if (bits > 16) {
        sound.layout = engine::SampleLayout::Int;
        sound.bits = bits;
    } else if (bits > 0) {
        sound.layout = engine::SampleLayout::Short;
        sound.bits = bits;
    } else {
        // Single precision where the file holds it or its decoder gives it (Vorbis, Opus and
        // MPEG decode to float): libsndfile's double reads of those widen the same floats, so what
        // the tape rule reads stays the same. Double files stay double.
        const int sampleFormat = info.format & SF_FORMAT_SUBMASK;
        sound.layout = sampleFormat == SF_FORMAT_DOUBLE ? engine::SampleLayout::Double
                                                        : engine::SampleLayout::Float;
        sound.bits = 0;
    }
    auto instrument = readInstrument(source.file());
    if (!instrument) {
        return instrument.error();
    }
    for (const InstrumentLoop &loop : instrument.value().loops) {
        sound.loops.push_back({ loop.start, loop.end });
    }
    sound.root = instrument.value().root;
    // Read a block at a time and grown as the frames come, so that memory follows what the file
    // holds rather than what its header claims.
    constexpr sf_count_t blockFrames = 65536;
    std::int64_t done = 0;
    try {
        // A claim the file's size makes plausible (a compressed or lossy file decodes to at most
        // a few dozen times its size) is taken at its word, so that the samples are not copied
        // as they grow; the last block's room is trimmed below.
        const std::size_t width =
            engine::visitSamples(sound, [](const auto &samples) { return sizeof samples[0]; });
        const auto claimed = static_cast<std::size_t>((info.frames + blockFrames) * channels);
        if (static_cast<double>(claimed) * width
            <= 64.0 * static_cast<double>(source.file().length())) {
            engine::visitSamples(sound, [claimed](auto &samples) {
                samples.reserve(claimed);
                // Faulting in a long master 4 KiB at a time costs a good part of its decoding.
                engine::adviseHugePages(samples.data(), samples.capacity() * sizeof samples[0]);
            });
        }
        for (;;) {
            if (work != nullptr && work->isCancelled()) {
                return engine::cancelledError();
            }
            const auto at = static_cast<std::size_t>(done * channels);
            const auto room = static_cast<std::size_t>(blockFrames * channels);
            sf_count_t got = 0;
            switch (sound.layout) {
            case engine::SampleLayout::Short:
                sound.shorts.resize(at + room);
                got = sf_readf_short(file, sound.shorts.data() + at, blockFrames);
                break;
            case engine::SampleLayout::Int:
                sound.ints.resize(at + room);
                got = sf_readf_int(file, sound.ints.data() + at, blockFrames);
                for (sf_count_t k = 0; k < std::max<sf_count_t>(got, 0) * channels; ++k) {
                    // An arithmetic shift: the value at the format's own width.
                    sound.ints[at + static_cast<std::size_t>(k)] >>= 32 - bits;
                }
                break;
            case engine::SampleLayout::Float:
                sound.floats.resize(at + room);
                got = sf_readf_float(file, sound.floats.data() + at, blockFrames);
                break;
            case engine::SampleLayout::Double:
                sound.doubles.resize(at + room);
                got = sf_readf_double(file, sound.doubles.data() + at, blockFrames);
                break;
            }
            if (got < 0 || sf_error(file) == SF_ERR_SYSTEM) {
                return Error { "cannot read " + inQuotes(path) + ": "
                        + libraryText(sf_strerror(file)),
                    engine::ErrorKind::Read, path };
            }
            done += got;
            if (work != nullptr) {
                work->report(std::min(done, info.frames), info.frames);
            }
            if (got == 0) {
                break;
            }
        }
        const auto total = static_cast<std::size_t>(done * channels);
        sound.shorts.resize(std::min(sound.shorts.size(), total));
        sound.ints.resize(std::min(sound.ints.size(), total));
        sound.floats.resize(std::min(sound.floats.size(), total));
        sound.doubles.resize(std::min(sound.doubles.size(), total));
    } catch (const std::bad_alloc &) {
        return Error { "cannot read " + inQuotes(path) + ": not enough memory for its samples",
            engine::ErrorKind::Memory, path };
    }
    if (done == 0) {
        return Error { inQuotes(path) + " has no sound frames", engine::ErrorKind::Format, path };
    }
    sound.frames = done;
    if (work != nullptr) {
        work->report(1, 1);
    }
    return sound;
}

Result<MonoSound> readMonoMix(const std::string &path, double maximumSeconds)
{
    auto probed = probeMaster(path);
    if (!probed) {
        return probed.error();
    }
    auto opened = engine::InputFile::open(path);
    if (!opened) {
        return opened.error();
    }
    SF_INFO info = {};
    SoundFilePointer file(sf_open_fd(opened.value().fd(), SFM_READ, &info, SF_FALSE));
    // The file was replaced between the two opens.
    if (!file || info.frames <= 0 || info.channels > maximumMasterChannels) {
        return Error { "cannot read " + inQuotes(path) + ": it changed while it was read",
            engine::ErrorKind::Read, path };
    }
    MonoSound sound;
    sound.sampleRate = info.samplerate;
    sound.masterFrames = info.frames;
    const std::int64_t wanted = std::min<std::int64_t>(
        info.frames, static_cast<std::int64_t>(std::max(0.0, maximumSeconds) * info.samplerate));
    const int channels = info.channels;
    try {
        constexpr sf_count_t blockFrames = 16384;
        std::vector<float> block(static_cast<std::size_t>(blockFrames * channels));
        std::int64_t done = 0;
        while (done < wanted) {
            const sf_count_t asked = std::min<sf_count_t>(blockFrames, wanted - done);
            // Grown block by block, so that a header that claims more frames than the file holds
            // costs no memory.
            sound.samples.resize(static_cast<std::size_t>(done + asked));
            float *out = sound.samples.data() + done;
            const sf_count_t got =
                sf_readf_float(file.get(), channels == 1 ? out : block.data(), asked);
            if (got <= 0) {
                break; // A file shorter than its header says: analyse what is there.
            }
            if (channels > 1) {
                const float scale = 1.0f / static_cast<float>(channels);
                for (sf_count_t frame = 0; frame < got; ++frame) {
                    const float *in = block.data() + frame * channels;
                    float sum = 0;
                    for (int channel = 0; channel < channels; ++channel) {
                        sum += in[channel];
                    }
                    out[frame] = sum * scale;
                }
            }
            done += got;
        }
        sound.samples.resize(static_cast<std::size_t>(done));
    } catch (const std::bad_alloc &) {
        return Error { "cannot read " + inQuotes(path) + ": out of memory",
            engine::ErrorKind::Memory, path };
    }
    if (sound.samples.empty()) {
        return Error { "cannot read the samples of " + inQuotes(path) + ": "
                + libraryText(sf_strerror(file.get())),
            engine::ErrorKind::Read, path };
    }
    return sound;
}

} // namespace convert

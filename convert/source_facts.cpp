// SPDX-License-Identifier: GPL-3.0-or-later
#include "source_facts.h"

#include <sndfile.h>

namespace convert {

namespace {

    // Gives the user's name for the container part of a format code, which soundFacts has already
    // masked with SF_FORMAT_TYPEMASK.
    std::string containerName(int container)
    {
        switch (container) {
        case SF_FORMAT_WAV:
        // The extensible WAV is shown as plain WAV.
        case SF_FORMAT_WAVEX:
            return "WAV";
        case SF_FORMAT_AIFF:
            return "AIFF";
        case SF_FORMAT_FLAC:
            return "FLAC";
        case SF_FORMAT_OGG:
            return "Ogg";
        case SF_FORMAT_MPEG:
            return "MP3";
        case SF_FORMAT_CAF:
            return "CAF";
        case SF_FORMAT_W64:
            return "W64";
        case SF_FORMAT_RF64:
            return "RF64";
        case SF_FORMAT_AU:
            return "AU";
        // An unlisted container gets this generic name rather than an error.
        default:
            return "sound file";
        }
    }

    // Gives the user's name for the sample-format part, which soundFacts has already masked with
    // SF_FORMAT_SUBMASK.
    std::string sampleFormatName(int subtype)
    {
        switch (subtype) {
        case SF_FORMAT_PCM_S8:
        // Signed and unsigned 8-bit share one name.
        case SF_FORMAT_PCM_U8:
            return "8-bit";
        case SF_FORMAT_PCM_16:
            return "16-bit";
        case SF_FORMAT_PCM_24:
            return "24-bit";
        case SF_FORMAT_PCM_32:
            return "32-bit";
        case SF_FORMAT_FLOAT:
            return "32-bit float";
        case SF_FORMAT_DOUBLE:
            return "64-bit float";
        case SF_FORMAT_VORBIS:
            return "Vorbis";
        case SF_FORMAT_OPUS:
            return "Opus";
        case SF_FORMAT_MPEG_LAYER_I:
            return "MPEG Layer I";
        case SF_FORMAT_MPEG_LAYER_II:
            return "MPEG Layer II";
        case SF_FORMAT_MPEG_LAYER_III:
            return "MPEG Layer III";
        case SF_FORMAT_ULAW:
            return "\u00b5-law";
        case SF_FORMAT_ALAW:
            return "A-law";
        case SF_FORMAT_IMA_ADPCM:
            return "IMA ADPCM";
        case SF_FORMAT_MS_ADPCM:
            return "MS ADPCM";
        case SF_FORMAT_GSM610:
            return "GSM 6.10";
        case SF_FORMAT_ALAC_16:
            return "ALAC 16-bit";
        case SF_FORMAT_ALAC_20:
            return "ALAC 20-bit";
        case SF_FORMAT_ALAC_24:
            return "ALAC 24-bit";
        case SF_FORMAT_ALAC_32:
            return "ALAC 32-bit";
        default:
            // Every subtype not listed is called "compressed", whatever it is.
            return "compressed";
        }
    }

} // namespace

SourceFacts eightBitFacts(int sampleRate, std::int64_t frames)
{
    // These masters do not pass through libsndfile, so container, sample format and channel count
    // are fixed.
    return SourceFacts { "WAV", "8-bit", 1, sampleRate, frames };
}

SourceFacts soundFacts(int libraryFormat, int channels, int sampleRate, std::int64_t frames)
{
    // For example, SF_FORMAT_WAV | SF_FORMAT_PCM_16 splits under the two masks into "WAV" and
    // "16-bit". Channels, rate and frames pass through unchanged.
    return SourceFacts { containerName(libraryFormat & SF_FORMAT_TYPEMASK),
        sampleFormatName(libraryFormat & SF_FORMAT_SUBMASK), channels, sampleRate, frames };
}

} // namespace convert

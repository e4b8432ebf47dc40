// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The frames a sound file really holds, as the tests count them: what libsndfile decodes from it
// when read to the end, whatever its header claims. A file cut short (a download that stopped)
// holds fewer than it says.

#include <sndfile.h>
#include <string>
#include <vector>

namespace decodedFrames {

// The frames libsndfile decodes from the file at `path`; -1 when it cannot open it. Its channel
// count goes to `channels` when given.
inline sf_count_t count(const std::string &path, int *channels = nullptr)
{
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return -1;
    if (channels)
        *channels = info.channels;
    std::vector<float> block(static_cast<std::size_t>(1024 * info.channels));
    sf_count_t frames = 0;
    for (sf_count_t got = 0; (got = sf_readf_float(file, block.data(), 1024)) > 0;)
        frames += got;
    sf_close(file);
    return frames;
}

} // namespace decodedFrames

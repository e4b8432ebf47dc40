// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Expected images and folder listings for the batch converter's tests; the masters come from
// tests/common/wav_builder.h.

#include "engine/pitch_engine.h"
#include "tests/common/wav_builder.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace converterTest {

using wavBuilder::Bytes;

// The output image the window's straightforward conversion gives: patched hbuf, then obuf.
inline Bytes fconvImage(const std::filesystem::path &master, int pitch)
{
    auto loaded = engine::readMaster(master.string());
    EXPECT_TRUE(loaded.isOk()) << (loaded ? "" : loaded.error().message);
    if (!loaded) {
        return {};
    }
    Bytes obuf;
    const auto converted = engine::fconv(loaded.value(), pitch, obuf);
    EXPECT_TRUE(converted.isOk()) << (converted ? "" : converted.error().message);
    return wavBuilder::concatenated(loaded.value().hbuf, obuf);
}

// The file names in `folder`, sorted.
inline std::vector<std::string> fileNames(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace converterTest

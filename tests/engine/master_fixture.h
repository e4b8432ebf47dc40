// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Masters built in memory, as readMaster returns them for a file that ends with its data chunk:
// the header, and the data chunk followed by one byte more.

#include "engine/master_reader.h"
#include "tests/common/wav_builder.h"

namespace masterFixture {

// The canonical 44-byte header and the given samples.
inline engine::Master canonicalMaster(const wavBuilder::Bytes &samples)
{
    const wavBuilder::Bytes file = wavBuilder::canonicalWav(samples);
    engine::Master master;
    master.hbuf.assign(file.begin(), file.begin() + 44);
    master.dbuf = samples;
    master.dbuf.push_back(0);
    return master;
}

// The 58-byte header with a fact chunk and the given samples.
inline engine::Master factMaster(const wavBuilder::Bytes &samples)
{
    const wavBuilder::Bytes file = wavBuilder::factWav(samples);
    engine::Master master;
    master.factf = 1;
    master.hbuf.assign(file.begin(), file.begin() + 58);
    master.dbuf = samples;
    master.dbuf.push_back(0);
    return master;
}

} // namespace masterFixture

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "convert_kernels.h"
#include "master_reader.h"
#include "result.h"
#include "work_progress.h"

#include <cstdint>
#include <vector>

namespace engine {

// The pitch value v is in hundredths of an octave; the slider and the converter accept this range.
constexpr int minimumPitch = -150;
constexpr int maximumPitch = 150;

// f = 2^(-v/100), computed in double and held in single precision: the factor of the 8-bit header
// rule (fconv, the byte-exact path). The tape rule's factor in double precision is
// doublePrecisionPitchFactor (engine/tape_rule.h). v = 100 gives 0.5 in both.
float singlePrecisionPitchFactor(int v);

// n = floor(dbufTop * f) as a signed 32-bit count: tapeLength (engine/tape_rule.h), the one length
// rule, with the image's 32-bit limit. Fails when it does not fit.
Result<std::int32_t> outputLength(std::int64_t dbufTop, float f);

// Patches the output image's two size fields in hbuf: the RIFF size at bytes 4..7 (n + 36 +
// 10*factf) and the data size in the last four bytes (n).
void patchHeader(std::vector<std::uint8_t> &hbuf, std::int32_t n, int factf);

// Converts the master at pitch v: fills obuf with n converted samples and one trailing 0, and
// patches master.hbuf. The output image is then master.hbuf followed by obuf. obuf's previous
// storage is reused when it is large enough. Fails (leaving both unchanged) when n does not fit a
// signed 32-bit integer, when obuf cannot be allocated, or when no master is loaded (empty dbuf).
// With `work`, the samples converted so far are reported to it as the work goes on, and once it is
// cancelled the conversion stops within a few million samples and fails with cancelledError(),
// leaving master.hbuf unchanged and obuf empty (its storage kept).
Result<void> fconv(
    Master &master, int v, std::vector<std::uint8_t> &obuf, WorkProgress *work = nullptr);

} // namespace engine

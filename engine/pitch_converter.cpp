// SPDX-License-Identifier: GPL-3.0-or-later
#include "pitch_converter.h"

#include "large_buffer.h"
#include "tape_rule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace engine {

namespace {

    // Output samples converted between two looks at the cancel request: a few milliseconds of
    // work.
    constexpr std::int32_t cancelCheckSamples = std::int32_t { 1 } << 22;

} // namespace

float singlePrecisionPitchFactor(int v)
{
    return static_cast<float>(std::pow(2.0, -v / 100.0));
}

Result<std::int32_t> outputLength(std::int64_t dbufTop, float f)
{
    // The one length rule, floor(frames * f) in double; f widens to double exactly.
    const std::optional<std::int64_t> n = tapeLength(dbufTop, static_cast<double>(f));
    if (!n || *n > std::numeric_limits<std::int32_t>::max())
        return Error { "cannot convert: the output would hold "
                + std::to_string(static_cast<long long>(
                    std::floor(static_cast<double>(dbufTop) * static_cast<double>(f))))
                + " samples, which is not a signed 32-bit count",
            ErrorKind::TooLarge };
    return static_cast<std::int32_t>(*n);
}

void patchHeader(std::vector<std::uint8_t> &hbuf, std::int32_t n, int factf)
{
    // R is computed in 64 bits: n + 46 passes 2^31 for the largest n.
    const std::int64_t riffSize = static_cast<std::int64_t>(n) + 36 + 10 * factf;
    for (int k = 0; k < 4; ++k)
        hbuf[4 + k] = static_cast<std::uint8_t>((riffSize >> (8 * k)) & 0xff);
    // Written after R: in an 8-byte hbuf (no "data" found) both fields are bytes 4..7, and n wins.
    // The top byte is n / 2^24 without a modulo; n < 2^31 keeps it below 128.
    const std::size_t top = hbuf.size() - 1;
    for (int k = 0; k < 3; ++k)
        hbuf[top - 3 + k] = static_cast<std::uint8_t>((n >> (8 * k)) & 0xff);
    hbuf[top] = static_cast<std::uint8_t>(n / 16777216);
}

Result<void> fconv(Master &master, int v, std::vector<std::uint8_t> &obuf, WorkProgress *work)
{
    if (master.dbuf.empty() || master.hbuf.size() < 8)
        return Error { "cannot convert: no master is loaded", ErrorKind::Usage };
    const float f = singlePrecisionPitchFactor(v);
    const auto length = outputLength(static_cast<std::int64_t>(master.dbuf.size()) - 1, f);
    if (!length)
        return length.error();
    const std::int32_t n = length.value();
    const auto obufLength = static_cast<std::size_t>(n) + 1;

    // Fresh memory is slow to touch the first time (far slower than the conversion itself), so the
    // storage of the previous output is reused whenever it is large enough: resizing within the
    // capacity allocates nothing and cannot fail. A larger buffer is allocated aside, so a failure
    // leaves obuf as it was. Every byte below n is then overwritten.
    if (obufLength <= obuf.capacity()) {
        obuf.resize(obufLength);
    } else if (!allocateZeroed(obuf, obufLength)) {
        return Error { "cannot convert: not enough memory for " + std::to_string(obufLength)
                + " bytes of output",
            ErrorKind::Memory };
    }

    // Each sample depends on its index alone, so converting in pieces gives the same bytes.
    for (std::int32_t first = 0, last = 0; first < n; first = last) {
        if (work != nullptr && work->isCancelled()) {
            obuf.clear();
            return cancelledError();
        }
        last = first + std::min(n - first, cancelCheckSamples);
        convertBlock(f, first, last, master.dbuf.data(), 0, obuf.data() + first);
        if (work != nullptr)
            work->report(last, n);
    }
    obuf[n] = 0;
    patchHeader(master.hbuf, n, master.factf);
    return {};
}

} // namespace engine

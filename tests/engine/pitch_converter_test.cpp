// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/pitch_converter.h"
#include "tests/common/cancelling_progress.h"
#include "tests/common/wav_builder.h"
#include "tests/engine/master_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

using masterFixture::canonicalMaster;
using masterFixture::factMaster;
using wavBuilder::Bytes;

namespace {

// Samples with every value and sudden jumps, so that any difference in b or t shows in the output.
Bytes variedSamples(std::size_t count)
{
    // The fixed seed gives the same samples on every run, so a failing pitch or block repeats
    // exactly.
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes samples(count);
    for (std::size_t k = 0; k < count; ++k) {
        // The first 16 samples of every 1000 (k = 0..15, 1000..1015, …) alternate 0 and 255. This
        // gives the largest possible jump between neighbours.
        if (k % 1000 < 16)
            samples[k] = k % 2 ? 255 : 0;
        else
            samples[k] = static_cast<std::uint8_t>(byte(generator));
    }
    return samples;
}

// A copy of some bytes placed against a page the process may not touch, on the side given, so a
// read one byte outside the copy ends the test with a crash.
class GuardedCopy
{
public:
    enum class Guard { After, Before };

    GuardedCopy(const std::uint8_t *bytes, std::size_t count, Guard guard)
    {
        // The mapping holds enough whole pages for count bytes, one spare data page, and one guard
        // page. For count = 5000 and 4096-byte pages, dataPages = 2 + 1 = 3 and m_length = 4
        // pages.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t dataPages = (count + page - 1) / page + 1;
        m_length = (dataPages + 1) * page;
        void *map =
            mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        m_map = static_cast<std::uint8_t *>(map);
        if (guard == Guard::After) {
            // With the guard after, the copy ends exactly at the guard page. In the 5000-byte
            // example the data starts at 3 * 4096 - 5000 = 7288, and byte 12288 faults.
            mprotect(m_map + dataPages * page, page, PROT_NONE);
            m_data = m_map + dataPages * page - count;
        } else {
            // With the guard before, the first page is made inaccessible and the copy starts on
            // the next page boundary. Reading data()[-1] therefore faults.
            mprotect(m_map, page, PROT_NONE);
            m_data = m_map + page;
        }
        std::memcpy(m_data, bytes, count);
    }
    // Unmaps the whole region, guard page included, with the length computed in the constructor.
    ~GuardedCopy() { munmap(m_map, m_length); }
    // Copying is deleted so that two objects never unmap the same region.
    GuardedCopy(const GuardedCopy &) = delete;
    GuardedCopy &operator=(const GuardedCopy &) = delete;

    const std::uint8_t *data() const { return m_data; }

private:
    std::uint8_t *m_map = nullptr;
    std::uint8_t *m_data = nullptr;
    std::size_t m_length = 0;
};

TEST(PitchConverter, FactorAndLengthForAHundredSampleMaster)
{
    struct Case
    {
        int v;
        double f;
        std::int32_t n;
    };
    // Each row holds v, the factor as the exact double of the returned float, and the length for
    // 100 samples. The factors equal 2^(-v/100); for example, v = -150 gives 2^1.5. The lengths
    // are 100 * f with the fraction dropped: 282.84 gives 282, and 99.31 gives 99.
    const Case cases[] = {
        { -150, 2.8284270763397217, 282 },
        { -100, 2, 200 },
        { -50, 1.4142135381698608, 141 },
        { 0, 1, 100 },
        { 1, 0.99309247732162476, 99 },
        { 50, 0.70710676908493042, 70 },
        { 100, 0.5, 50 },
        { 150, 0.35355338454246521, 35 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v);
        const float f = engine::singlePrecisionPitchFactor(c.v);
        EXPECT_EQ(static_cast<double>(f), c.f);
        const auto n = engine::outputLength(100, f);
        ASSERT_TRUE(n.isOk());
        EXPECT_EQ(n.value(), c.n);

        engine::Master master = canonicalMaster(Bytes(100, 128));
        std::vector<std::uint8_t> obuf;
        ASSERT_TRUE(engine::fconv(master, c.v, obuf).isOk());
        // fconv's buffer holds the n converted samples plus one trailing 0 byte, so it has n + 1
        // bytes.
        EXPECT_EQ(obuf.size(), static_cast<std::size_t>(c.n) + 1);
    }
}

TEST(PitchConverter, LengthMustFitASigned32BitCount)
{
    // With f = 1 the largest signed 32-bit count passes unchanged.
    const auto largest = engine::outputLength(2147483647, 1.0f);
    ASSERT_TRUE(largest.isOk());
    EXPECT_EQ(largest.value(), 2147483647);

    // 2147483647 * 2.8284271 ≈ 6074000893 is over 2^31 - 1, so the length is refused rather than
    // truncated.
    const auto tooLong = engine::outputLength(2147483647, engine::singlePrecisionPitchFactor(-150));
    ASSERT_FALSE(tooLong.isOk());
    EXPECT_EQ(tooLong.error().message,
        "cannot convert: the output would hold 6074000893 samples, which is not a signed 32-bit "
        "count");
}

TEST(PitchConverter, KnownPitchesGiveKnownSamples)
{
    const Bytes master = { 10, 13, 10, 11, 200, 0, 255, 7 };
    struct Case
    {
        const char *name;
        int v;
        Bytes samples;
    };
    const Case cases[] = {
        { "v = 0 copies the samples", 0, { 10, 13, 10, 11, 200, 0, 255, 7 } },
        { "v = 100 takes every second sample", 100, { 10, 10, 200, 255 } },
        // Odd samples are means rounded half to even: 10 and 13 give 11.5 -> 12, 10 and 11 give
        // 10.5 -> 10, 11 and 200 give 105.5 -> 106, 0 and 255 give 127.5 -> 128, 7 and the
        // trailing 0 give 3.5 -> 4.
        { "v = -100 inserts means rounded half to even", -100,
            { 10, 12, 13, 12, 10, 10, 11, 106, 200, 100, 0, 128, 255, 131, 7, 4 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh master for each case, because fconv patches the master's header in place.
        engine::Master m = canonicalMaster(master);
        std::vector<std::uint8_t> obuf;
        ASSERT_TRUE(engine::fconv(m, c.v, obuf).isOk());
        Bytes expected = c.samples;
        // Every expected buffer gets fconv's trailing 0 appended.
        expected.push_back(0);
        EXPECT_EQ(obuf, expected);
    }
}

// The file is the patched header, the samples and one 0 byte. R = n + 36 + 10 * factf goes to
// bytes 4..7 and n to the header's last four bytes; everything else is the master's.
TEST(PitchConverter, OutputImageHasPatchedSizesAndATrailingZero)
{
    struct Case
    {
        const char *name;
        engine::Master master;
        int v;
        Bytes image;
    };
    const Case cases[] = {
        { "canonical header, octave up", canonicalMaster({ 1, 2, 3, 4, 5, 6 }), 100,
            wavBuilder::riffWithFormat(3 + 36).text("data").u32(3).raw({ 1, 3, 5, 0 }).bytes() },
        { "canonical header, data size 0", canonicalMaster({}), 50,
            wavBuilder::riffWithFormat(36).text("data").u32(0).raw({ 0 }).bytes() },
        { "fact chunk, contents kept", factMaster({ 8, 9, 10, 11 }), -100,
            wavBuilder::ByteTable()
                .text("RIFF")
                .u32(8 + 46)
                .text("WAVE")
                .text("fmt ")
                .u32(18)
                .u16(1)
                .u16(1)
                .u32(22050)
                .u32(22050)
                .u16(1)
                .u16(8)
                .u16(0)
                .text("fact")
                .u32(4)
                .u32(4)
                .text("data")
                .u32(8)
                .raw({ 8, 8, 9, 10, 10, 10, 11, 6, 0 })
                .bytes() },
        { "fact chunk, data size 0", factMaster({}), -150,
            wavBuilder::ByteTable()
                .text("RIFF")
                .u32(46)
                .text("WAVE")
                .text("fmt ")
                .u32(18)
                .u16(1)
                .u16(1)
                .u32(22050)
                .u32(22050)
                .u16(1)
                .u16(8)
                .u16(0)
                .text("fact")
                .u32(4)
                .u32(0)
                .text("data")
                .u32(0)
                .raw({ 0 })
                .bytes() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // fconv works on a copy, so the case's own master keeps the original header and samples.
        // The check below then confirms that the samples were not modified.
        engine::Master master = c.master;
        std::vector<std::uint8_t> obuf;
        ASSERT_TRUE(engine::fconv(master, c.v, obuf).isOk());
        // The header after the call, followed by the output buffer, forms the whole file image. In
        // the first case, 6 samples at v = 100 give n = 3 and R = 3 + 36. In the fact-chunk cases,
        // factf adds 10: 8 + 36 + 10 = 54.
        Bytes image = master.hbuf;
        image.insert(image.end(), obuf.begin(), obuf.end());
        EXPECT_EQ(image, c.image);
        EXPECT_EQ(master.dbuf, c.master.dbuf);
    }
}

TEST(PitchConverter, PatchesSizeFieldsOverTheirWholeRange)
{
    struct Case
    {
        const char *name;
        std::size_t hbufLength;
        std::int32_t n;
        int factf;
        Bytes riffField;
        Bytes dataField;
    };
    // n = 2^31 - 1 with factf = 1 gives R = n + 46 = 0x8000002D. This checks that the riff field
    // wraps into the top bit instead of failing. In the second case, n = 0x01000102 and R = n + 36
    // = 0x01000126, so all four bytes carry meaning.
    const Case cases[] = {
        { "largest n with fact: R passes 2^31", 58, 2147483647, 1, { 0x2d, 0, 0, 0x80 },
            { 0xff, 0xff, 0xff, 0x7f } },
        { "n of 2^24 + 258", 44, 16777474, 0, { 0x26, 0x01, 0x00, 0x01 },
            { 0x02, 0x01, 0x00, 0x01 } },
        // Without "data" the header is 8 bytes and both fields are bytes 4..7: n is written last.
        { "8-byte header", 8, 300, 0, { 0x2c, 0x01, 0, 0 }, { 0x2c, 0x01, 0, 0 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Filling with 0xaa lets the test count the bytes that patchHeader left unwritten.
        Bytes hbuf(c.hbufLength, 0xaa);
        engine::patchHeader(hbuf, c.n, c.factf);
        EXPECT_EQ(Bytes(hbuf.begin() + 4, hbuf.begin() + 8), c.riffField);
        EXPECT_EQ(Bytes(hbuf.end() - 4, hbuf.end()), c.dataField);
        const auto untouched = std::count(hbuf.begin(), hbuf.end(), 0xaa);
        // A longer header gets two separate 4-byte fields, so 8 bytes are written. The 8-byte
        // header has both fields at the same place, so only 4 bytes are written.
        EXPECT_EQ(static_cast<std::size_t>(untouched), c.hbufLength - (c.hbufLength > 8 ? 8 : 4));
    }
}

TEST(PitchConverter, ConvertingAgainGivesTheSameImage)
{
    // 5000 varied samples at v = 37 exercise interpolation on every kind of neighbour pair.
    engine::Master master = canonicalMaster(variedSamples(5000));
    const Bytes masterSamples = master.dbuf;
    std::vector<std::uint8_t> first;
    ASSERT_TRUE(engine::fconv(master, 37, first).isOk());
    const Bytes firstHeader = master.hbuf;

    // The second call starts from a buffer that already holds the first result. A correct call
    // must produce the same bytes regardless of the buffer's old contents.
    std::vector<std::uint8_t> obuf = first;
    ASSERT_TRUE(engine::fconv(master, 37, obuf).isOk());
    EXPECT_EQ(obuf, first);
    // A header patched by the first call is patched again to the same sizes. The new sizes come
    // from n, not from the values already in the header.
    EXPECT_EQ(master.hbuf, firstHeader);

    // Another pitch in between, into the same buffer (longer, then shorter again).
    ASSERT_TRUE(engine::fconv(master, -120, obuf).isOk());
    // v = -120 gives f > 1 and so a longer output. The buffer grows here and must shrink back on
    // the next call.
    EXPECT_NE(obuf.size(), first.size());
    ASSERT_TRUE(engine::fconv(master, 37, obuf).isOk());
    EXPECT_EQ(obuf, first);
    EXPECT_EQ(master.hbuf, firstHeader);
    EXPECT_EQ(master.dbuf, masterSamples);
}

// A buffer with room enough keeps its storage, whatever it held, and ends in the trailing 0.
TEST(PitchConverter, ReusesTheOutputBufferWhenLargeEnough)
{
    Bytes expected(100, 200);
    expected.push_back(0);

    // One buffer is already longer than needed. The other is short, but its capacity of 1000
    // covers the 101 bytes required.
    std::vector<std::uint8_t> longer(1000, 0x55);
    std::vector<std::uint8_t> reserved(10, 0x55);
    reserved.reserve(1000);
    for (auto *obuf : { &longer, &reserved }) {
        engine::Master master = canonicalMaster(Bytes(100, 200));
        const std::uint8_t *storage = obuf->data();
        ASSERT_TRUE(engine::fconv(master, 0, *obuf).isOk());
        EXPECT_EQ(*obuf, expected);
        // The unchanged data pointer shows that fconv resized within the existing capacity rather
        // than allocating new storage.
        EXPECT_EQ(obuf->data(), storage);
    }
}

// Progress is reported a few million samples at a time and ends at the whole; the bytes are those
// of a conversion without it.
TEST(PitchConverter, ReportsProgressWithoutChangingTheBytes)
{
    // 9,000,000 samples at v = 0 give n = 9,000,000, which is more than two pieces of 2^22.
    const Bytes samples = variedSamples(9'000'000);
    engine::Master plain = canonicalMaster(samples);
    engine::Master watched = canonicalMaster(samples);
    std::vector<std::uint8_t> expected;
    std::vector<std::uint8_t> obuf;
    CancellingProgress progress;

    ASSERT_TRUE(engine::fconv(plain, 0, expected).isOk());
    ASSERT_TRUE(engine::fconv(watched, 0, obuf, &progress).isOk());

    EXPECT_EQ(obuf, expected);
    EXPECT_EQ(watched.hbuf, plain.hbuf);
    // n = 9,000,000 in pieces of 2^22 samples.
    using Report = std::pair<std::int64_t, std::int64_t>;
    EXPECT_EQ(progress.reports,
        (std::vector<Report> {
            { 4'194'304, 9'000'000 }, { 8'388'608, 9'000'000 }, { 9'000'000, 9'000'000 } }));
    // Percents are the done count over the total with the fraction dropped. For example, 4,194,304
    // / 9,000,000 = 46.6% is reported as 46.
    EXPECT_EQ(progress.percents, (std::vector<int> { 46, 93, 100 }));
}

// A cancel stops the conversion at its next piece: the header stays, obuf is emptied.
TEST(PitchConverter, CancelStopsTheConversionAndKeepsTheHeader)
{
    struct Case
    {
        const char *name;
        bool cancelledBefore;
        int cancelAt;
    };
    const Case cases[] = {
        { "cancelled before it starts", true, 0 },
        { "cancelled after the first piece", false, 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // At v = -20, f ≈ 1.149, so 5,000,000 samples give about 5.74 million outputs. That is
        // more than one 2^22 piece, so a cancel after the first piece still has work left to stop.
        engine::Master master = canonicalMaster(variedSamples(5'000'000));
        const Bytes header = master.hbuf;
        // Filled beforehand so that the emptying is observable.
        std::vector<std::uint8_t> obuf(10, 0x55);
        CancellingProgress progress(c.cancelAt);
        if (c.cancelledBefore)
            progress.cancel();

        const auto result = engine::fconv(master, -20, obuf, &progress);

        ASSERT_FALSE(result.isOk());
        EXPECT_EQ(result.error().kind, engine::ErrorKind::Cancelled);
        EXPECT_EQ(master.hbuf, header);
        EXPECT_TRUE(obuf.empty());
        // A cancel set before the call stops the conversion before any report. Otherwise the first
        // piece is reported before the cancel takes effect.
        EXPECT_EQ(progress.reports.size(), c.cancelledBefore ? 0U : 1U);
    }
}

TEST(PitchConverter, RefusesToConvertBeforeALoad)
{
    // A default Master counts as not loaded.
    engine::Master master;
    std::vector<std::uint8_t> obuf = { 1, 2, 3 };
    const auto result = engine::fconv(master, 0, obuf);
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.error().message, "cannot convert: no master is loaded");
    // On this error, both the output buffer and the empty header are left as they were.
    EXPECT_EQ(obuf, (Bytes { 1, 2, 3 }));
    EXPECT_TRUE(master.hbuf.empty());
}

TEST(PitchConverter, SourceSpanCoversWhatTheBlockReads)
{
    struct Case
    {
        int v;
        std::int64_t firstOut;
        std::int64_t lastOut;
        std::int64_t first;
        std::int64_t last;
    };
    // Spans are half-open master index ranges. At v = -100 (f = 2), outputs 3..8 sit at positions
    // 1.5..3.5 and read samples 1..4, giving 1..5. The empty block 4..4 gives the empty span 2..2
    // at position 4 / 2.
    const Case cases[] = {
        { 0, 0, 10, 0, 11 },
        { 100, 3, 7, 6, 14 },
        { -100, 3, 8, 1, 5 },
        { -100, 4, 4, 2, 2 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v);
        const auto span =
            engine::sourceSpan(engine::singlePrecisionPitchFactor(c.v), c.firstOut, c.lastOut);
        EXPECT_EQ(span.first, c.first);
        EXPECT_EQ(span.second, c.last);
    }
}

// Every kernel agrees with the plain loop byte for byte at every pitch: over the whole master, and
// over blocks whose window is the span they read (guarded on either side) or starts earlier.
TEST(PitchConverter, FastKernelsMatchPlainLoopAtEveryPitch)
{
    const auto kernels = engine::availableKernels();
    // The list starts with the scalar kernel and ends with the one that convertBlock dispatches
    // to.
    ASSERT_STREQ(kernels.front().name, "scalar");
    ASSERT_STREQ(kernels.back().name, engine::convertBlockKernelName());
    // Prints which kernels this machine offers, so a test log shows what was actually compared.
    std::cout << "kernels:";
    for (const auto &kernel : kernels)
        std::cout << ' ' << kernel.name;
    std::cout << "; convertBlock runs " << engine::convertBlockKernelName() << '\n';

    const Bytes samples = variedSamples(20011);
    // The converter is asked for the length from top = size - 1, not from the sample count.
    const std::int64_t top = static_cast<std::int64_t>(samples.size()) - 1;
    // The whole master is guarded after its last sample, so a full-range kernel reading past the
    // end crashes.
    const GuardedCopy whole(samples.data(), samples.size(), GuardedCopy::Guard::After);
    // Every integer pitch from minimumPitch to maximumPitch is run through every kernel.
    for (int v = engine::minimumPitch; v <= engine::maximumPitch; ++v) {
        SCOPED_TRACE(v);
        const float f = engine::singlePrecisionPitchFactor(v);
        const std::int32_t n = engine::outputLength(top, f).value();
        Bytes plain(static_cast<std::size_t>(n));
        engine::convertBlockScalar(f, 0, n, whole.data(), 0, plain.data());

        Bytes dispatched(static_cast<std::size_t>(n));
        engine::convertBlock(f, 0, n, whole.data(), 0, dispatched.data());
        ASSERT_EQ(dispatched, plain);

        // Blocks of different lengths at different offsets, including the last 61 outputs and the
        // very last one. They exercise the tails that wide kernels handle apart from their main
        // loop.
        const std::pair<std::int64_t, std::int64_t> blocks[] = {
            { 0, 1 },
            { 1, 2 },
            { 5, 12 },
            { 13, 22 },
            { 100, 357 },
            { 777, 7000 },
            { 4097, 4097 + 4096 },
            { n - 61, n },
            { n - 1, n },
        };
        for (const auto &kernel : kernels) {
            SCOPED_TRACE(kernel.name);
            Bytes out(static_cast<std::size_t>(n));
            kernel.kernel(f, 0, n, whole.data(), 0, out.data());
            ASSERT_EQ(out, plain);

            for (const auto &[firstOut, lastOut] : blocks) {
                // Blocks that fall outside 0..n for this pitch are skipped.
                if (firstOut < 0 || lastOut > n)
                    continue;
                SCOPED_TRACE("block " + std::to_string(firstOut) + ".." + std::to_string(lastOut));
                const Bytes expected(plain.begin() + firstOut, plain.begin() + lastOut);
                const auto [first, last] = engine::sourceSpan(f, firstOut, lastOut);
                // A span must never reach past the master's last sample.
                ASSERT_LE(last, top + 1);
                // A window starting up to 5 samples before the span checks that the kernel indexes
                // relative to the window start it is given, not relative to the span.
                const std::int64_t earlier = std::max<std::int64_t>(0, first - 5);
                const struct
                {
                    std::int64_t start;
                    GuardedCopy::Guard guard;
                } windows[] = {
                    { first, GuardedCopy::Guard::After },
                    { first, GuardedCopy::Guard::Before },
                    { earlier, GuardedCopy::Guard::After },
                };
                for (const auto &w : windows) {
                    // The copy ends exactly at last, so reading index last or beyond faults under
                    // Guard::After. Under Guard::Before, reading below the window start faults
                    // instead.
                    const GuardedCopy window(samples.data() + w.start,
                        static_cast<std::size_t>(last - w.start), w.guard);
                    Bytes block(expected.size());
                    // w.start tells the kernel which master index window.data()[0] holds.
                    kernel.kernel(f, firstOut, lastOut, window.data(), w.start, block.data());
                    ASSERT_EQ(block, expected);
                }
            }
        }
    }
}

// The kernels take any factor, not only the slider's; each agrees with the plain loop there too.
TEST(PitchConverter, FastKernelsMatchPlainLoopForOtherFactors)
{
    const Bytes samples = variedSamples(20011);
    const std::int64_t top = static_cast<std::int64_t>(samples.size()) - 1;
    const GuardedCopy whole(samples.data(), samples.size(), GuardedCopy::Guard::After);
    // Apart from 0.3, these factors lie outside the slider's range of about 0.354 to 2.83. They
    // include values just below, at, and just above 0.25.
    for (const float f : { 0.1f, 0.2f, 0.2499f, 0.25f, 0.2501f, 0.3f, 3.0f, 4.5f, 16.0f }) {
        SCOPED_TRACE(f);
        const std::int32_t n = engine::outputLength(top, f).value();
        Bytes plain(static_cast<std::size_t>(n));
        engine::convertBlockScalar(f, 0, n, whole.data(), 0, plain.data());
        for (const auto &kernel : engine::availableKernels()) {
            SCOPED_TRACE(kernel.name);
            Bytes out(static_cast<std::size_t>(n));
            kernel.kernel(f, 0, n, whole.data(), 0, out.data());
            ASSERT_EQ(out, plain);
        }
    }
}

// Past 2^24 samples a single-precision b would land on the wrong sample; b is kept exact. With
// f = 2 and f = 0.5 the positions are exact, so the expected samples are known.
TEST(PitchConverter, PositionsStayExactPast2To24Samples)
{
    // windowStart = 2^25 - 3 = 33554429. At that size, floats are spaced 4 apart, so a float
    // position would snap to the wrong sample.
    const std::int64_t windowStart = (std::int64_t { 1 } << 25) - 3;
    Bytes window(600);
    for (std::size_t k = 0; k < window.size(); ++k)
        window[k] =
            static_cast<std::uint8_t>((windowStart + static_cast<std::int64_t>(k)) * 7 % 251);
    auto sample = [&](std::int64_t index) -> int {
        return window[static_cast<std::size_t>(index - windowStart)];
    };

    // Each kernel entry unpacks into its name and its function.
    for (const auto &[name, kernel] : engine::availableKernels()) {
        SCOPED_TRACE(name);
        // v = -100: output 2k is sample k, output 2k + 1 the mean rounded half to even.
        const std::int64_t firstOut = 2 * windowStart;
        // Outputs 2 * windowStart up to 1000 later map to samples windowStart to windowStart +
        // 500. These fit in the 600-sample window, with the next sample needed for the last mean.
        const std::int64_t lastOut = firstOut + 2 * 500;
        const auto span = engine::sourceSpan(2.0f, firstOut, lastOut);
        ASSERT_EQ(span.first, windowStart);
        const GuardedCopy guarded(window.data(), static_cast<std::size_t>(span.second - span.first),
            GuardedCopy::Guard::After);
        Bytes out(static_cast<std::size_t>(lastOut - firstOut));
        kernel(2.0f, firstOut, lastOut, guarded.data(), windowStart, out.data());
        for (std::int64_t i = firstOut; i < lastOut; ++i) {
            const std::int64_t k = i / 2;
            const int expected = i % 2 == 0
                ? sample(k)
                : static_cast<int>(std::nearbyint((sample(k) + sample(k + 1)) / 2.0));
            ASSERT_EQ(out[static_cast<std::size_t>(i - firstOut)], expected) << "output " << i;
        }

        // v = 100: output i is sample 2i.
        const std::int64_t firstUp = (windowStart + 1) / 2;
        const std::int64_t lastUp = firstUp + 290;
        const auto upSpan = engine::sourceSpan(0.5f, firstUp, lastUp);
        // The guarded copy starts at the span's first sample inside the window, so upSpan.first is
        // passed as the copy's base index.
        const GuardedCopy upGuarded(window.data() + (upSpan.first - windowStart),
            static_cast<std::size_t>(upSpan.second - upSpan.first), GuardedCopy::Guard::After);
        Bytes up(static_cast<std::size_t>(lastUp - firstUp));
        kernel(0.5f, firstUp, lastUp, upGuarded.data(), upSpan.first, up.data());
        for (std::int64_t i = firstUp; i < lastUp; ++i)
            ASSERT_EQ(up[static_cast<std::size_t>(i - firstUp)], sample(2 * i)) << "output " << i;
    }
}

} // namespace

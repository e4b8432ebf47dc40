// SPDX-License-Identifier: GPL-3.0-or-later
#include "large_buffer.h"

#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace engine {

namespace {

    // Below this the request would not fill one huge page, so the advice is not worth a call.
    constexpr std::size_t hugePageWorthBytes = 4 * 1024 * 1024;

} // namespace

void adviseHugePages(void *data, std::size_t length)
{
    if (length < hugePageWorthBytes)
        return;
    // The advice covers the whole pages inside the range.
    const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + pageSize - 1) / pageSize * pageSize;
    const std::uintptr_t last = (begin + length) / pageSize * pageSize;
    if (last > first)
        ::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

bool allocateZeroed(std::vector<std::uint8_t> &buffer, std::size_t length)
{
    std::vector<std::uint8_t> fresh;
    try {
        fresh.reserve(length);
    } catch (const std::bad_alloc &) {
        return false;
    } catch (const std::length_error &) {
        return false;
    }
    adviseHugePages(fresh.data(), fresh.capacity());
    // Within the capacity reserved above: allocates nothing and cannot fail.
    fresh.resize(length);
    buffer.swap(fresh);
    return true;
}

std::int64_t physicalMemoryBytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<std::int64_t>(pages) * pageSize;
}

} // namespace engine

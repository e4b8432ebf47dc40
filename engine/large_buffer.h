// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

// Makes `buffer` a fresh buffer of `length` zero bytes. Large buffers ask the system for huge
// pages first: here the first write to each fresh 4 KiB page costs far more than the conversion
// itself, and huge pages cut that cost by an order of magnitude. Returns false, leaving `buffer`
// as it was, when the memory cannot be had.
bool allocateZeroed(std::vector<std::uint8_t> &buffer, std::size_t length);

// Asks for huge pages under [data, data + length) when it spans a few megabytes, for memory
// about to be written for the first time. Only advice: without transparent huge pages nothing
// changes.
void adviseHugePages(void *data, std::size_t length);

// The memory this computer has, in bytes, as the system tells it; 0 when it does not.
std::int64_t physicalMemoryBytes();

} // namespace engine

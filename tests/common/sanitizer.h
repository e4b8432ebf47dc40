// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// TONVARE_ADDRESS_SANITIZER is defined when the build runs under AddressSanitizer, which tests of
// address-space limits and memory use must allow for. GCC announces the sanitizer with
// __SANITIZE_ADDRESS__, clang through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define TONVARE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TONVARE_ADDRESS_SANITIZER 1
#endif
#endif

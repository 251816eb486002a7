#pragma once

// PEMBERDAX_SANITIZED_HEAP is defined when the C allocator is
// AddressSanitizer's: freed blocks sit in its quarantine and its shadow maps
// terabytes, so tests that look at the plain allocator's freed memory skip.
#if defined(__SANITIZE_ADDRESS__)
#define PEMBERDAX_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEMBERDAX_SANITIZED_HEAP 1
#endif
#endif

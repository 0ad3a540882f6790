// Boot-memory helpers of the boot tests (see boot_support.cpp).
#pragma once

#include <vorel/memblock.h>

namespace boot_mb {
// Empties the memory and reservation lists and restores the top-down policy.
void reset();
// The range lies wholly inside one reservation.
bool reserved(vorel::u64 base, vorel::u64 size);
} // namespace boot_mb

namespace boot_log {
// Starts a fresh capture of the kernel log (the capture console registers on first use).
void clear();
// What the log printed since the last clear.
const char *text();
} // namespace boot_log

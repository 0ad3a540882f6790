// Block devices as start-up sees them: finding the root device by name and listing the
// partitions after a failed root mount.
#pragma once

#include <vorel/types.h>

namespace vorel {

// A device number: major in the high 12 bits, minor in the low 20.
constexpr unsigned MINORBITS = 20;
constexpr u32 MKDEV(unsigned ma, unsigned mi) { return u32(ma) << MINORBITS | mi; }
constexpr unsigned MAJOR(u32 dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(u32 dev) { return dev & ((1u << MINORBITS) - 1); }

// The device a root name gives ("/dev/NAME", "MAJOR:MINOR", "PARTUUID=...", "PARTLABEL=..."):
// 0 and the number, -EINVAL for a name of none of these forms, -ENODEV when no such device exists.
int early_lookup_bdev(const char *pathname, u32 *dev);
// Prints every partition of every disk.
void printk_all_partitions();

} // namespace vorel

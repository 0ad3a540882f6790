// Device numbers: the major in the high 12 bits, the minor in the low 20.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr unsigned MINORBITS = 20;
constexpr u32 MINORMASK = (1u << MINORBITS) - 1;
constexpr u32 MKDEV(unsigned ma, unsigned mi) { return u32(ma) << MINORBITS | mi; }
constexpr unsigned MAJOR(u32 dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(u32 dev) { return dev & MINORMASK; }

} // namespace vorel

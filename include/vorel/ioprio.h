// I/O priorities (block/ioprio.cpp): a 16-bit value with the class in bits 13-15 (0 none, 1 real
// time, 2 best effort, 3 idle) and the level in the low bits.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr unsigned IOPRIO_CLASS_SHIFT_BITS = 13;
constexpr u16 IOPRIO_CLASS_NONE_V = 0, IOPRIO_CLASS_RT_V = 1, IOPRIO_CLASS_BE_V = 2, IOPRIO_CLASS_IDLE_V = 3;
constexpr u16 ioprio_class_of(u16 ioprio) { return u16(ioprio >> IOPRIO_CLASS_SHIFT_BITS); }

// Whether the caller may use the priority: 0, -EPERM (real time without CAP_SYS_ADMIN or
// CAP_SYS_NICE) or -EINVAL (class 0 with a level, classes 4-7).
int ioprio_check_cap(int ioprio);

} // namespace vorel

// The layout of the vDSO data pages, shared by the kernel code that writes them and the vDSO
// code that reads them in user space.  Fields are in the processor's byte order.
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr unsigned VDSO_SYSCALL_WORDS = 15; // 472 system-call numbers, one bit each

// The architecture data page: the time-base frequency (written by time_init) and the map of
// implemented system calls (bit 0x80000000 >> (n mod 32) of word n / 32 for call n).
struct vdso_arch_data {
    u64 tb_ticks_per_sec;
    u32 syscall_map[VDSO_SYSCALL_WORDS];
};
static_assert(__builtin_offsetof(vdso_arch_data, tb_ticks_per_sec) == 0);
static_assert(__builtin_offsetof(vdso_arch_data, syscall_map) == 8);
static_assert(sizeof(vdso_arch_data) <= 4096);

// The kernel's copy of the architecture page.
extern vdso_arch_data *vdso_arch_page;

} // namespace vorel

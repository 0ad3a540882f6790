// The platform's early device-tree pass and what it records.
#pragma once

#include <asm/reg.h>
#include <vorel/seq_buf.h>
#include <vorel/types.h>

namespace vorel {

extern seq_buf hw_description;
extern int boot_cpu_id;
extern int boot_cpu_hwid;

void early_init_devtree(void *params);
// Whether the tree at [start, start + size) must move: above the memory limit, not in memory,
// or overlapping the page-rounded initial RAM disk [initrd_lo, initrd_hi).
bool fdt_needs_move(u64 limit, u64 start, u64 size, u64 initrd_lo, u64 initrd_hi, bool (*is_memory)(u64));

inline u32 mfspr_pvr() { return mfspr<SPRN_PVR>(); }

} // namespace vorel

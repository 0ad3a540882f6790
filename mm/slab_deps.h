// What the slab and per-CPU allocators need of the page allocator, boot memory, interrupt work
// and vmalloc.  The services that have no header of their own are declared here with the
// kernel's interfaces.
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/dump_stack.h>
#include <vorel/gfp.h>
#include <vorel/irq_work.h>
#include <vorel/memblock.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/panic.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>
#include <vorel/vmalloc.h>
#include <vorel/vmstat.h>

namespace vorel {

// ---- Page descriptors ---------------------------------------------------------------------
// True when the block came from the emergency reserves.
bool page_is_pfmemalloc(const page *page);

} // namespace vorel

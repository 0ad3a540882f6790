// The slab tests run on the kernel booted through its start-up.
#include "slab_support.h"

#include <asm/alloc_fault.h>
#include <asm/layout.h>
#include <vorel/mmzone.h>
#include <vorel/vmstat.h>

namespace slabtest {
warning_list warnings;
int traps = 0;
std::string boot_log;

static bool note_trap(unsigned long, const vorel::bug_entry *)
{
    traps++;
    return true;
}

long node_stat(int item)
{
    long v = long(vorel::node_page_state(&vorel::contig_page_data, vorel::node_stat_item(item)));
    // The slab items are kept in pages; the tests read them in bytes, as they are named.
    if (item == vorel::NR_SLAB_RECLAIMABLE_B || item == vorel::NR_SLAB_UNRECLAIMABLE_B)
        v <<= vorel::PAGE_SHIFT;
    return v;
}

void fixture::SetUp()
{
    boot_log = test_kernel::boot();
    traps = 0;
    test_log::clear();
    vorel::hosted_trap_handler = note_trap;
    vorel::hosted_alloc_faults = {};
}

void fixture::TearDown()
{
    vorel::hosted_trap_handler = nullptr;
    vorel::hosted_alloc_faults = {};
}
} // namespace slabtest

// Shared pieces of the kernel-virtual-area tests: the kernel booted through its start-up, the
// warnings counted (every once-only mark cleared first), the text of /proc/vmallocinfo, and a
// walk over the free space that checks its invariants against a recount.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/alloc_fault.h>
#include <asm/layout.h>
#include <asm/pgtable.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/vmalloc.h>

#include "../../mm/vmalloc_internal.h"

namespace vmtest {

struct vmalloc_env : testing::Test {
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<warn_capture> warns;
    int traps() const { return warn_capture::traps; }
    // Starts counting again, with every once-only mark cleared.
    void recount_warnings()
    {
        warns.reset();
        warns = std::make_unique<warn_capture>();
    }
};

// The text /proc/vmallocinfo shows now (addresses unhashed).
std::string vmallocinfo();
// The lines of that text whose range lies in [lo, hi).
std::vector<std::string> vmallocinfo_in(unsigned long lo, unsigned long hi);

struct range {
    unsigned long start, end;
    bool operator==(const range &o) const { return start == o.start && end == o.end; }
};
// The free space as its list holds it, after checking that list and tree agree, that free
// ranges are ordered and neither overlap nor touch, and that every node's subtree maximum is
// the recounted one.  Failures are reported at the caller's line through ADD_FAILURE.
std::vector<range> free_ranges();
// The free ranges inside [lo, hi).
std::vector<range> free_ranges_in(unsigned long lo, unsigned long hi);

// The PTE of a kernel address, 0 without a page table.
vorel::u32 kernel_pte(unsigned long addr);
// Pages the page allocator has handed out (per-CPU lists drained).
long pages_in_use();
// Runs the purge of every lazily freed range (and dirty block pages) now.
void purge_all();

// An address area no kernel user reserves in: the user range below the kernel's windows,
// which the tests reserve in with explicit windows (bookkeeping only: nothing is mapped).
constexpr unsigned long TEST_AREA_LO = 0x10000000;
constexpr unsigned long TEST_AREA_HI = 0x50000000;

} // namespace vmtest

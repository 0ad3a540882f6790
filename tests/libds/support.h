// Shared pieces of the data-structure tests: the booted kernel (page allocator, slab, RCU and
// the work items), a count of kmalloc blocks from the start of each test, and allocation
// failures on demand.
#pragma once

#include <gtest/gtest.h>

#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>
#include <vorel/irqflags.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>

namespace dstest {

struct booted : testing::Test {
    long live0 = 0;
    void SetUp() override
    {
        test_kernel::boot("", true);
        vorel::local_irq_enable();
        vorel::hosted_alloc_faults = {};
        live0 = vorel::hosted_alloc_faults.live_kmalloc;
    }
    void TearDown() override { vorel::hosted_alloc_faults = {}; }
    // kmalloc blocks handed out since SetUp and not freed.
    long live() const { return vorel::hosted_alloc_faults.live_kmalloc - live0; }
    // Every callback queued so far has run (nodes and tables freed after a grace period).
    static void grace_period() { vorel::rcu_barrier(); }
    // kmalloc blocks of ours still out once the slab has given back the spare sheaves it keeps
    // after many frees.
    long live_after_shrink() const
    {
        for (size_t size : {32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192})
            vorel::kmem_cache_shrink(vorel::kmalloc_slab(size, vorel::GFP_KERNEL));
        return live();
    }
};

} // namespace dstest

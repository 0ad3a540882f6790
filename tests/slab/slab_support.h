// Shared pieces of the slab tests: the kernel booted through its start-up (the page allocator,
// the per-CPU allocator and the slab layer), trapped warnings and the slab layer's records.
#pragma once

#include <string>
#include <vector>

#include <asm/alloc_fault.h>
#include <hosted/trap.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/percpu.h>
#include <vorel/slab.h>

#include "../../mm/slab.h"

namespace slabtest {
// Formatted messages of the warning sites that fired since the test started (read from the
// kernel log), and how many warning traps were taken.
struct warning_list {
    bool empty() const { return test_log::warnings().empty(); }
    size_t size() const { return test_log::warnings().size(); }
    std::string operator[](size_t i) const { return test_log::warnings().at(i); }
};
extern warning_list warnings;
extern int traps;
// The kernel log of the allocator's start-up.
extern std::string boot_log;

struct fixture : testing::Test {
    void SetUp() override;
    void TearDown() override;
};

// A node statistic of the one node (the slab items in bytes).
long node_stat(int item);

inline vorel::kmem_cache *kcache(unsigned int idx, int type = 0) { return vorel::kmalloc_caches[type][idx]; }
inline unsigned int free_slots(const vorel::slab *s)
{
    return vorel::slab_objects(s->counts) - vorel::slab_inuse(s->counts);
}
} // namespace slabtest

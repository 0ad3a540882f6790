// A page allocator for the slab tests and benchmarks (page_alloc_standin.cpp): 32-byte page
// descriptors over a host region of its own, compound blocks prepared as the buddy allocator
// prepares them, boot memory from the top of the region, node statistics, an RCU whose grace
// periods end when the test says, interrupt work run on demand and a small vmalloc.  The
// definitions are weak, so the kernel's own take over when they are linked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace page_standin {
constexpr unsigned long region_pages = 16384; // 64 MiB
// Pages handed out and not yet freed, by the page allocator (not counting boot memory).
extern long pages_in_use;
// Allocations fail while fail_all is set, or those above max_order.
extern bool fail_all;
extern unsigned int max_order;
// When positive, counts page allocations down: the one that brings it to 0 and all later fail.
extern int fail_after;
// Blocks allocated while this is set come from the emergency reserves.
extern bool reserve_pages;
extern int frees_of_free_pages;
// The reasons given with each page dump.
extern std::vector<std::string> dumped_pages;
long node_stat(int item);
void *region_start();
// Ends the current grace period: runs every queued RCU callback.  Returns how many ran.
int rcu_run();
extern int rcu_queued;
// Runs the queued interrupt work.
void irq_work_run_all();
extern int irq_work_queued;
// Brings the page allocator, the per-CPU allocator and the slab layer up once per process.
void boot();
} // namespace page_standin

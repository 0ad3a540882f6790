// The cost of the exception paths on the console, in guest instructions: wiisim advances the
// time base by one tick every instructions_per_tick instructions (its machine table), so the
// ticks a loop takes count its instructions.  A loop with the exception and the same loop
// without it give the cost of one exception: a hash-table miss (kernel loads of user pages
// that have no entry yet, against the same loads once they have one) and an external
// interrupt's round trip (a store that raises a device line, whose handler lowers it again,
// against the same stores with the line left low).  Not a test: make bench prints the figures.
#include "image_test.h"
#include "user_space.h"

#include <asm/layout.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <vorel/gfp.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>

#include "sim/machine/machine_table.h"

extern "C" {
unsigned long image_loads(unsigned long first, unsigned long stride, unsigned long n);
void image_stores(unsigned long addr, unsigned long value, unsigned long n);
}

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long BENCH_BASE = 0x40000000; // segment 4: nothing else of the routines
constexpr unsigned PAGES = 1024;
constexpr unsigned ROUND_TRIPS = 1000;

// Hundredths of an instruction per event.
unsigned long per_event(u64 ticks_with, u64 ticks_without, unsigned long events)
{
    u64 diff = ticks_with > ticks_without ? ticks_with - ticks_without : 0;
    return static_cast<unsigned long>(diff * sim::cpu_table.instructions_per_tick * 100 / events);
}

void print(const char *what, unsigned long hundredths)
{
    printk(KERN_INFO "bench: %s: %lu.%02lu guest instructions\n", what, hundredths / 100, hundredths % 100);
}

} // namespace

IMAGE_TEST(bench_entry)
{
    address_space as;
    IMAGE_CHECK(as_create(&as));
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    IMAGE_CHECK(page);
    // One physical page behind many user pages: each first load misses in the hash table.
    for (unsigned i = 0; i < PAGES; i++)
        map_phys(as.pgdir, BENCH_BASE + i * PAGE_SIZE, __pa(page), PTE_DATA);
    unsigned long pgdir = current->thread.pgdir;
    as_use(&as);
    u64 t0 = get_tb();
    image_loads(BENCH_BASE, PAGE_SIZE, PAGES);
    u64 t1 = get_tb();
    image_loads(BENCH_BASE, PAGE_SIZE, PAGES);
    u64 t2 = get_tb();
    for (unsigned i = 0; i < PAGES; i++)
        IMAGE_CHECK(htab_find(BENCH_BASE + i * PAGE_SIZE));
    print("hash miss (kernel load of a user page, fast path)", per_event(t1 - t0, t2 - t1, PAGES));
    for (unsigned i = 0; i < PAGES; i++)
        unmap(as.pgdir, BENCH_BASE + i * PAGE_SIZE);
    as_destroy(&as);
    current->thread.pgdir = pgdir;
    free_page(page);

    IMAGE_CHECK(device_line_arm());
    unsigned long mask = gpio_intmask_kernel();
    image_stores(mask, 0, 1); // its hash-table entry is in place
    local_irq_enable();
    u64 s0 = get_tb();
    image_stores(mask, 0, ROUND_TRIPS);
    u64 s1 = get_tb();
    image_stores(mask, 1, ROUND_TRIPS);
    u64 s2 = get_tb();
    local_irq_disable();
    IMAGE_CHECK(device_line.count == ROUND_TRIPS);
    device_line_disarm();
    print("0x500 round trip (device line raised, handled, lowered)", per_event(s2 - s1, s1 - s0, ROUND_TRIPS));
    return 0;
}

} // namespace vorel

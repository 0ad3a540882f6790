// The device tree's costs on the console, in guest instructions: phandle lookups that hit (the
// CPU's next-level cache, found through the cache after the first lookup) and that miss (a
// phandle no node has, which walks every node), and unflattening the console's whole blob into
// a detached tree.  Not a test: make bench prints the figures.
#include "image_test.h"

#include <asm/time.h>
#include <vorel/of.h>
#include <vorel/of_fdt.h>
#include <vorel/slab.h>

#include "sim/machine/machine_table.h"

namespace vorel {

namespace {

void of_bench_report(const char *what, u64 ticks, unsigned long n)
{
    u64 instructions = ticks * sim::cpu_table.instructions_per_tick;
    printk(KERN_INFO "bench: %s: %lu guest instructions\n", what, static_cast<unsigned long>(instructions / n));
}

} // namespace

IMAGE_TEST(of_bench)
{
    constexpr unsigned long LOOKUPS = 2000, UNFLATTENS = 20;
    device_node *cpu = of_find_node_by_type(nullptr, "cpu");
    IMAGE_CHECK(cpu);
    device_node *l2 = of_parse_phandle(cpu, "next-level-cache", 0);
    IMAGE_CHECK(l2 && l2->phandle);
    unsigned long found = 0;
    u64 t0 = get_tb();
    for (unsigned long i = 0; i < LOOKUPS; i++)
        found += of_find_node_by_phandle(l2->phandle) == l2;
    u64 t1 = get_tb();
    for (unsigned long i = 0; i < LOOKUPS; i++)
        found += of_find_node_by_phandle(0x7fff) != nullptr;
    u64 t2 = get_tb();
    IMAGE_CHECK(found == LOOKUPS);
    for (unsigned long i = 0; i < UNFLATTENS; i++) {
        device_node *root = nullptr;
        void *mem = of_fdt_unflatten_tree(static_cast<const unsigned long *>(boot_fdt), nullptr, &root);
        IMAGE_CHECK(mem && root);
        kfree(mem);
    }
    u64 t3 = get_tb();
    of_bench_report("phandle lookup, hit", t1 - t0, LOOKUPS);
    of_bench_report("phandle lookup, miss", t2 - t1, LOOKUPS);
    of_bench_report("unflattening the console tree", t3 - t2, UNFLATTENS);
    return 0;
}

} // namespace vorel

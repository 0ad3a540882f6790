// The boot fixture of the page-allocator tests, a console that captures the kernel log, and
// stand-ins for the services of subsystems that do not exist yet.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdarg.h>

#include "support.h"

#include <hosted/memory.h>
#include <vorel/console.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <kernel/printk/internal.h>

#include "../../mm/internal.h"

namespace patest {

std::string log;
unsigned long taint_base;

int taint_count::value() const { return __builtin_popcountl(vorel::get_taint() & ~taint_base); }
taint_count taints;

// The kernel log's lines as a console prints them, without time stamps and at every level.
static void capture_write(vorel::console *, const char *text, unsigned count)
{
    log.append(text, count); // the test program's own console shows it on standard error
}
static vorel::console capture_console = {
    .name = "patest",
    .write = capture_write,
    .flags = vorel::CON_ENABLED,
    .index = -1,
};

static void capture_log()
{
    static bool registered;
    vorel::printk_time = false;
    vorel::__printk_percpu_data_ready = true; // no per-CPU set-up step runs in these tests
    console_level = 15;
    if (!registered) {
        vorel::register_console(&capture_console);
        registered = true;
    }
}

} // namespace patest

namespace vorel {

bool slab_is_available() { return false; }
void *kmalloc(size_t, gfp_t) { return nullptr; }
void kfree(const void *) {}
bool current_is_dumping_core() { return false; }
bool fatal_signal_pending_current() { return false; }
void schedule_timeout_uninterruptible(long) {}
long nr_blockdev_pages() { return 0; }
unsigned long cpu_cache_size(unsigned) { return 256 * 1024; }
void *vmalloc_huge(unsigned long, gfp_t) { return nullptr; }

} // namespace vorel

namespace patest {

using namespace vorel;

std::string boot(const char *options)
{
    memset(&contig_page_data, 0, sizeof(contig_page_data));
    memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
    memset(vm_node_stat, 0, sizeof(vm_node_stat));
    memset(&vm_event_states, 0, sizeof(vm_event_states));
    atomic_set(&_totalram_pages, 0);
    mem_map = nullptr;
    max_mapnr = max_low_pfn = max_pfn = nr_kernel_pages = nr_all_pages = 0;
    high_memory = nullptr;
    page_group_by_mobility_disabled = false;
    init_on_alloc = init_on_free = page_checks_enabled = false;
    min_free_kbytes = 1024;
    user_min_free_kbytes = -1;
    allocation_flag_mask = GFP_BOOT_MASK;
    bad_page_ratelimit_reset();
    reclaim_standin = {};
    taint_base = get_taint();
    capture_log();

    memset(memblock_memory_init_regions, 0, sizeof(memblock_memory_init_regions));
    memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
    memblock.alloc_upward = false;
    memblock.alloc_limit = MEMBLOCK_ALLOC_ANYWHERE;
    memblock.memory = {0, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"};
    memblock.reserved = {0, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions, "reserved"};

    hosted_memblock_setup();
    parse_kernelcore("0");
    parse_movablecore("0");
    parse_check_pages("0");
    parse_init_on_free("0");
    parse_init_on_alloc("0");
    if (options) {
        std::string o = options;
        if (o.rfind("kernelcore=", 0) == 0)
            parse_kernelcore(o.c_str() + 11);
        if (o == "check_pages")
            parse_check_pages("1");
        if (o == "init_on_free")
            parse_init_on_free("1");
        if (o == "init_on_alloc")
            parse_init_on_alloc("1");
    }
    log.clear();
    mm_core_init_early();
    mm_core_init_pages();
    // The hand-over resets managed pages on its first run only; later boots of this process
    // recount them: right after the hand-over every managed page is free.
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        atomic_set(&z->managed_pages, int(zone_page_state(z, NR_FREE_PAGES)));
    atomic_set(&_totalram_pages, int(global_zone_page_state(NR_FREE_PAGES)));
    init_per_zone_wmark_min();
    setup_per_cpu_pageset();
    std::string out = log;
    log.clear();
    return out;
}

std::string check_invariants()
{
    char msg[256];
    unsigned long total_free = 0;
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z)) {
        if (!populated_zone(z))
            continue;
        unsigned long zone_free = 0, blocks10 = 0, ha = 0;
        for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
            unsigned long count = 0;
            for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
                list_head *head = &z->free_area[o].free_list[mt];
                for (list_head *l = head->next; l != head; l = l->next) {
                    page *p = container_of(l, page, lru);
                    unsigned long pfn = page_to_pfn(p);
                    if (!PageBuddy(p) || p->private_ != o || (pfn & ((1ul << o) - 1)) || page_zone(p) != z) {
                        std::snprintf(msg, sizeof(msg), "bad free block pfn %lu order %u", pfn, o);
                        return msg;
                    }
                    for (unsigned long i = 1; i < (1ul << o); i++)
                        if (PageBuddy(p + i))
                            return "free block inside a free block";
                    // Unmerged buddies.
                    if (o < MAX_PAGE_ORDER) {
                        page *b = p + ((pfn ^ (1ul << o)) - pfn);
                        if (PageBuddy(b) && b->private_ == o && page_zone(b) == z)
                            return "two free buddies not merged";
                    }
                    count++;
                    zone_free += 1ul << o;
                    if (o == MAX_PAGE_ORDER)
                        blocks10 += 1024;
                    if (mt == MIGRATE_HIGHATOMIC)
                        ha += 1ul << o;
                }
            }
            if (count != z->free_area[o].nr_free)
                return "free-area count differs from the lists";
        }
        if (zone_free != zone_page_state(z, NR_FREE_PAGES))
            return "nr_free_pages differs from a recount";
        if (blocks10 != zone_page_state(z, NR_FREE_PAGES_BLOCKS))
            return "nr_free_pages_blocks differs from a recount";
        if (ha != z->nr_free_highatomic)
            return "free high-atomic count differs";
        total_free += zone_free;
    }
    if (total_free != global_zone_page_state(NR_FREE_PAGES))
        return "global free count differs";
    return "";
}

} // namespace patest

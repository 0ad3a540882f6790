// The boot fixture of the page-allocator tests (the kernel's own start-up, once per process)
// and a console that captures the kernel log.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdarg.h>

#include "support.h"

#include <tests/shared/kernel_boot.h>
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
    console_level = 15;
    if (!registered) {
        vorel::register_console(&capture_console);
        registered = true;
    }
}

} // namespace patest


namespace patest {

using namespace vorel;

std::string boot(const char *options)
{
    taint_base = get_taint();
    capture_log();
    log.clear();
    test_kernel::boot(options ? options : "");
    // The watermarks, as their post-core initcall sets them (the hosted start-up runs no
    // initcalls); the per-CPU page lists take their sizes from them.
    init_per_zone_wmark_min();
    // The start-up's unmovable allocations fell back into movable blocks and boosted the
    // watermarks; the reclaim thread would have taken the boost back by now.
    for (zone *z = contig_page_data.node_zones; z; z = next_zone(z))
        z->watermark_boost = 0;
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

namespace patest {

int write_sysctl(const vorel::ctl_table *t, const char *text)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s", text);
    size_t len = std::strlen(buf);
    vorel::loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

int write_vm_sysctl(const char *name, const char *text)
{
    for (const vorel::ctl_table &t : vorel::page_alloc_sysctl_table)
        if (!std::strcmp(t.procname, name))
            return write_sysctl(&t, text);
    return -1000;
}

} // namespace patest

// Compaction over the booted page allocator: the zone is filled with pages of a movable page
// type (0xf1) and about half of them are given back, then one whole-node compaction runs; the
// report is the time per moved page and the pages moved per second.
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/compaction.h>
#include <vorel/gfp.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/string.h>
#undef current

#include "bench.h"

#include <cstdio>
#include <vector>

// After the kernel headers: the host's clock names would clash with theirs.
#include <ctime>

void bench_memory_boot();

namespace {

using namespace vorel;

list_head owned = LIST_HEAD_INIT(owned);
unsigned long moved;

bool cb_isolate(page *p, unsigned)
{
    list_del_init(&p->lru);
    return true;
}
int cb_migrate(page *dst, page *src, int)
{
    memcpy(page_address(dst), page_address(src), 4096);
    page_type_set(dst, PGTY_offline);
    SetPageMovableOps(dst);
    get_page(dst);
    list_add(&dst->lru, &owned);
    put_page_testzero(src);
    moved++;
    return 0;
}
void cb_putback(page *p) { list_add(&p->lru, &owned); }
constexpr movable_ops_table ops = {.isolate = cb_isolate, .migrate = cb_migrate, .putback = cb_putback};

double now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

} // namespace

BENCH(compaction_fragmented_zone)
{
    bench_memory_boot();
    if (set_movable_ops(&ops, PGTY_offline))
        return;
    std::vector<page *> taken;
    while (page *p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN | __GFP_NORETRY, 0))
        taken.push_back(p);
    for (size_t i = 0; i < taken.size(); i++) {
        page *p = taken[i];
        if ((u32(i) * 2654435761u) & 0x10000) { // an irregular half
            __free_pages(p, 0);
            continue;
        }
        page_type_set(p, PGTY_offline);
        SetPageMovableOps(p);
        list_add_tail(&p->lru, &owned);
    }
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    std::printf("  zone of %lu pages (%lu MiB), %zu taken, about half given back\n", z->spanned_pages,
                z->spanned_pages >> 8, taken.size());
    moved = 0;
    double t0 = now_ns();
    compact_node(&contig_page_data, false);
    double t = now_ns() - t0;
    if (moved) {
        bench::report("compact_node, fragmented zone (per moved page)", t / double(moved), 4096);
        std::printf("  %lu pages moved, %.0f pages per second\n", moved, double(moved) * 1e9 / t);
    }
    while (!list_empty(&owned)) {
        page *p = container_of(owned.next, page, lru);
        list_del(&p->lru);
        ClearPageMovableOps(p);
        page_type_clear(p);
        __free_pages(p, 0);
    }
    set_movable_ops(nullptr, PGTY_offline);
}

// Included once by each program that needs the page allocator stand-in.
#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <tests/shared/page_alloc_standin.h>

#include <hosted/memory.h>
#include <vorel/percpu.h>
#include <vorel/slab.h>

#include "../../mm/slab_deps.h"

namespace page_standin {
long pages_in_use = 0;
bool fail_all = false;
unsigned int max_order = 10;
int fail_after = 0;
bool reserve_pages = false;
int frees_of_free_pages = 0;
int rcu_queued = 0;
int irq_work_queued = 0;
std::vector<std::string> dumped_pages;

static char *base;
static unsigned long boot_top; // boot memory grows down from the region's end, in pages
static std::vector<uint32_t> descs; // 8 words per page
static std::vector<bool> used;
static std::vector<bool> reserve;
static std::vector<vorel::rcu_head *> rcu_list;
static std::vector<vorel::irq_work *> irq_list;
static long node_stats[vorel::NR_VM_NODE_STAT_ITEMS];

void *region_start() { return base; }

static void setup()
{
    if (base)
        return;
    size_t bytes = region_pages * 4096;
    // Aligned to the largest block so that buddy alignment holds for every order.
    void *m = mmap(nullptr, bytes + (4u << 20), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        abort();
    base = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(m) + (4u << 20) - 1) & ~uintptr_t((4u << 20) - 1));
    descs.assign(region_pages * 8, 0);
    used.assign(region_pages, false);
    reserve.assign(region_pages, false);
    for (unsigned long i = 0; i < region_pages; i++) {
        descs[i * 8 + 6] = 0xffffffff;
        descs[i * 8 + 1] = uint32_t(reinterpret_cast<uintptr_t>(&descs[i * 8 + 1]));
    }
    boot_top = region_pages;
}

static unsigned long page_index(const vorel::page *p)
{
    return (reinterpret_cast<const uint32_t *>(p) - descs.data()) / 8;
}
static vorel::page *index_page(unsigned long i) { return reinterpret_cast<vorel::page *>(&descs[i * 8]); }

void boot()
{
    static bool done;
    if (done)
        return;
    done = true;
    setup();
    vorel::setup_per_cpu_areas();
    vorel::kmem_cache_init();
}
} // namespace page_standin

namespace vorel {
#define WEAK __attribute__((weak))
using namespace page_standin;

WEAK constinit bool init_on_alloc = false;
WEAK constinit bool init_on_free = false;
WEAK constinit gfp_t allocation_flag_mask = ~gfp_t(0);
WEAK pglist_data contig_page_data;

WEAK page *virt_to_page(const void *addr)
{
    setup();
    uintptr_t off = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(base);
    if (off >= region_pages * 4096) {
        fprintf(stderr, "virt_to_page of %p outside the page region\n", addr);
        abort();
    }
    return index_page(off / 4096);
}

WEAK void *page_address(const page *p) { return base + page_index(p) * 4096; }

static page *take_block(gfp_t gfp, unsigned int order)
{
    setup();
    if (fail_all || order > max_order)
        return nullptr;
    if (fail_after > 0 && --fail_after == 0) {
        fail_all = true;
        return nullptr;
    }
    unsigned long n = 1ul << order;
    for (unsigned long i = 0; i + n <= boot_top; i += n) {
        bool free = true;
        for (unsigned long j = 0; j < n && free; j++)
            free = !used[i + j];
        if (!free)
            continue;
        for (unsigned long j = 0; j < n; j++) {
            used[i + j] = true;
            reserve[i + j] = reserve_pages;
            uint32_t *w = &descs[(i + j) * 8];
            memset(w, 0, 32);
            w[6] = 0xffffffff;
        }
        if ((gfp & __GFP_COMP) && order) {
            descs[i * 8] |= SLAB_PG_HEAD;
            for (unsigned long j = 1; j < n; j++) {
                uint32_t *w = &descs[(i + j) * 8];
                w[1] = uint32_t(reinterpret_cast<uintptr_t>(&descs[i * 8])) + 1;
                w[3] = 0x400;
            }
            descs[i * 8 + 8] = order;
        } else {
            descs[i * 8 + 1] = uint32_t(reinterpret_cast<uintptr_t>(&descs[i * 8 + 1]));
        }
        pages_in_use += long(n);
        if (gfp & __GFP_ZERO)
            memset(base + i * 4096, 0, n * 4096);
        return index_page(i);
    }
    return nullptr;
}

WEAK page *__alloc_frozen_pages_noprof(gfp_t gfp, unsigned int order, int, const void *)
{
    return take_block(gfp, order);
}
WEAK page *alloc_frozen_pages_nolock_noprof(gfp_t gfp, int, unsigned int order)
{
    if (order > 3)
        return nullptr;
    return take_block(gfp | __GFP_COMP, order);
}

WEAK void free_frozen_pages(page *p, unsigned int order)
{
    unsigned long i = page_index(p);
    unsigned long n = 1ul << order;
    for (unsigned long j = 0; j < n; j++) {
        if (!used[i + j])
            frees_of_free_pages++;
        used[i + j] = false;
        uint32_t *w = &descs[(i + j) * 8];
        memset(w, 0, 32);
        w[6] = 0xffffffff;
    }
    pages_in_use -= long(n);
}

WEAK bool page_is_pfmemalloc(const page *p) { return reserve[page_index(p)]; }
WEAK bool gfp_pfmemalloc_allowed(gfp_t gfp) { return (gfp & __GFP_MEMALLOC) && !(gfp & __GFP_NOMEMALLOC); }

WEAK void __mod_node_page_state(pglist_data *, node_stat_item item, long delta) { node_stats[item] += delta; }
WEAK unsigned long node_page_state(const pglist_data *, node_stat_item item) { return (unsigned long)node_stats[item]; }

WEAK void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t, phys_addr_t, phys_addr_t, int)
{
    setup();
    unsigned long pages = (size + 4095) / 4096;
    boot_top -= pages;
    for (unsigned long j = 0; j < pages; j++)
        used[boot_top + j] = true;
    void *p = base + boot_top * 4096;
    memset(p, 0, pages * 4096);
    return p;
}

WEAK void memblock_free(void *, size_t) {}

WEAK void call_rcu(rcu_head *head, void (*func)(rcu_head *))
{
    head->func = func;
    rcu_list.push_back(head);
    rcu_queued++;
}
WEAK void rcu_barrier() { rcu_run(); }

WEAK bool irq_work_queue(irq_work *work)
{
    irq_list.push_back(work);
    irq_work_queued++;
    return true;
}
WEAK void irq_work_sync(irq_work *) { irq_work_run_all(); }

WEAK void dump_stack() {}
WEAK void dump_page(const page *p, const char *reason)
{
    dumped_pages.push_back(reason);
    (void)p;
}
WEAK void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    abort();
}

// vmalloc: whole pages from this allocator, above the region, recorded by address.
static std::map<uintptr_t, size_t> vm_areas;
WEAK bool is_vmalloc_addr(const void *addr) { return vm_areas.count(reinterpret_cast<uintptr_t>(addr)); }
WEAK void *__vmalloc_node_range_noprof(unsigned long size, unsigned long, unsigned long, unsigned long, gfp_t gfp,
                                       u32, unsigned long, int, const void *)
{
    void *p = ::aligned_alloc(4096, (size + 4095) & ~4095ul);
    if (p)
        vm_areas[reinterpret_cast<uintptr_t>(p)] = size;
    if (p && (gfp & __GFP_ZERO))
        memset(p, 0, size);
    return p;
}
WEAK void *vrealloc_node_align_noprof(const void *p, size_t size, unsigned long, gfp_t gfp, int)
{
    void *n = __vmalloc_node_range_noprof(size, 1, 0, 0, gfp, 0, 0, 0, nullptr);
    if (n && p) {
        memcpy(n, p, std::min(size, vm_areas[reinterpret_cast<uintptr_t>(p)]));
        vfree(p);
    }
    return n;
}
WEAK void vfree(const void *addr)
{
    if (!addr)
        return;
    vm_areas.erase(reinterpret_cast<uintptr_t>(addr));
    ::free(const_cast<void *>(addr));
}
WEAK void vfree_atomic(const void *addr) { vfree(addr); }
WEAK unsigned long vmalloc_range_start() { return 0; }
WEAK unsigned long vmalloc_range_end() { return 0; }
} // namespace vorel

namespace page_standin {
long node_stat(int item) { return node_stats[item]; }
int rcu_run()
{
    int n = 0;
    while (!rcu_list.empty()) {
        auto list = std::move(rcu_list);
        rcu_list.clear();
        for (auto *h : list) {
            h->func(h);
            n++;
        }
    }
    return n;
}
void irq_work_run_all()
{
    auto list = std::move(irq_list);
    irq_list.clear();
    for (auto *w : list)
        w->func(w);
}
} // namespace page_standin

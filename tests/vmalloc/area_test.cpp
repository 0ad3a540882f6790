// The range allocator of kernel virtual areas: the lowest-fit search against a brute-force
// model, the free space's invariants, the window bounds, the alignment of I/O areas, lazy
// freeing and its drain, the failure paths, the area records and the purge notifiers.
#include <map>
#include <random>

#include "support.h"

#include <tests/shared/wq_env.h>

#include <hosted/memory.h>
#include <vorel/err.h>
#include <vorel/memblock.h>
#include <vorel/slab.h>
#include <vorel/errno.h>
#include <vorel/notifier.h>
#include <vorel/shrinker.h>
#include <vorel/vsprintf_internal.h>

using namespace vorel;
using namespace vmtest;

namespace {

constexpr unsigned long MB = 1ul << 20;

vmap_area *reserve(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                   gfp_t gfp = GFP_NOWAIT)
{
    return alloc_vmap_area(size, align, vstart, vend, NUMA_NO_NODE, gfp, 0, nullptr);
}

// Hands a busy range to the lazy purge, as the unmapping paths do.
void free_lazily(vmap_area *va)
{
    unlink_busy_vmap_area(va);
    free_vmap_area_noflush(va);
}

// The brute-force model of the test area: the ranges taken (busy or lazily freed), and the
// lowest fit a request has among the rest.
struct area_model {
    std::map<unsigned long, unsigned long> taken; // start -> end

    bool lowest_fit(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                    unsigned long *out) const
    {
        unsigned long gap = TEST_AREA_LO;
        auto fits = [&](unsigned long lo, unsigned long hi) {
            lo = std::max(lo, vstart);
            hi = std::min(hi, vend);
            u64 c = (u64(lo) + align - 1) / align * align;
            if (c + size <= hi) {
                *out = static_cast<unsigned long>(c);
                return true;
            }
            return false;
        };
        for (auto &[s, e] : taken) {
            if (s > gap && fits(gap, s))
                return true;
            gap = e;
        }
        return fits(gap, TEST_AREA_HI);
    }

    std::vector<range> gaps() const
    {
        std::vector<range> out;
        unsigned long gap = TEST_AREA_LO;
        for (auto &[s, e] : taken) {
            if (s > gap)
                out.push_back({gap, s});
            gap = e;
        }
        if (gap < TEST_AREA_HI)
            out.push_back({gap, TEST_AREA_HI});
        return out;
    }
};

// The real free range holding addr.
range free_range_at(unsigned long addr)
{
    for (auto *va : list_entries(&free_vmap_area_list, &vmap_area::list))
        if (addr >= va->va_start && addr < va->va_end)
            return {va->va_start, va->va_end};
    return {0, 0};
}

} // namespace

TEST_F(vmalloc_env, window_bounds_follow_the_console_map)
{
    // MEM2 ends the linear map at 0xd4000000: 16 MiB above it, rounded down to 16 MiB.
    EXPECT_EQ(VMALLOC_START, 0xd5000000ul);
    EXPECT_EQ(VMALLOC_END, static_cast<unsigned long>(hosted_vmalloc_end()));
    struct bound_case {
        unsigned long addr;
        bool vmalloc, vmalloc_or_module;
    };
    const bound_case cases[] = {
        {0xd4fff000, false, false}, {0xd5000000, true, true}, {VMALLOC_END - 1, true, true},
        {VMALLOC_END, false, false}, {0xbbfff000, false, false}, {0xbc000000, false, true},
        {0xbfffffff, false, true},  {0xc0000000, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(is_vmalloc_addr(reinterpret_cast<void *>(c.addr)), c.vmalloc) << std::hex << c.addr;
        EXPECT_EQ(is_vmalloc_or_module_addr(reinterpret_cast<void *>(c.addr)), c.vmalloc_or_module) << std::hex << c.addr;
    }
}

// Random reservations, immediate and lazy frees and purges in random windows: every result is
// the model's lowest fit (with an alignment above a page the search looks only where a range of
// size + align - 1 fits, so a lower fit may be passed over, but only in a smaller free range),
// and the free space stays ordered, merged and correctly augmented.
TEST_F(vmalloc_env, the_lowest_fit_matches_a_brute_force_model)
{
    const unsigned seed = 25;
    std::mt19937 rng(seed);
    area_model model;
    std::map<unsigned long, vmap_area *> busy;
    std::map<unsigned long, unsigned long> lazy;
    auto pick = [&](unsigned long n) { return static_cast<unsigned long>(rng() % n); };
    const unsigned long aligns[] = {1, PAGE_SIZE, PAGE_SIZE, 2 * PAGE_SIZE, 16 * PAGE_SIZE, MB, 4 * MB};

    for (int step = 0; step < 4000; step++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
        unsigned op = unsigned(pick(10));
        if (op < 6) {
            unsigned long pages = pick(8) ? 1 + pick(32) : 1 + pick(4096);
            unsigned long size = pages * PAGE_SIZE, align = aligns[pick(7)];
            unsigned long vstart = TEST_AREA_LO + pick(0x10000) * PAGE_SIZE, vend;
            if (pick(10) == 0)
                vend = vstart + size; // the whole window
            else
                vend = std::min(TEST_AREA_HI, vstart + size + pick(0x20000) * PAGE_SIZE);
            unsigned long want = 0;
            bool fits = model.lowest_fit(size, align, vstart, vend, &want);
            unsigned long length = (align > PAGE_SIZE && vend - vstart != size) ? size + align - 1 : size;
            range holding_want = fits ? free_range_at(want) : range{0, 0};
            vmap_area *va = reserve(size, align, vstart, vend);
            if (IS_ERR(va)) {
                ASSERT_EQ(PTR_ERR(va), -EBUSY);
                ASSERT_TRUE(!fits || holding_want.end - holding_want.start < length)
                    << std::hex << "no range found, model fit at " << want;
                continue;
            }
            unsigned long got = va->va_start;
            ASSERT_TRUE(fits) << std::hex << "got " << got << " where the model has no fit";
            ASSERT_EQ(got % align, 0u);
            ASSERT_GE(got, vstart);
            ASSERT_LE(got + size, vend);
            if (got != want) {
                ASSERT_GT(got, want) << std::hex << "a range below the lowest fit " << want;
                // The lowest fit sat in a free range too small to be searched.
                ASSERT_LT(holding_want.end - holding_want.start, length)
                    << std::hex << "passed over " << want << " for " << got;
            }
            model.taken[got] = got + size;
            busy[got] = va;
        } else if (op < 9 && !busy.empty()) {
            auto it = busy.begin();
            std::advance(it, pick(busy.size()));
            vmap_area *va = it->second;
            if (op == 8) {
                lazy[va->va_start] = va->va_end;
                free_lazily(va);
            } else {
                model.taken.erase(va->va_start);
                free_vmap_area(va);
            }
            busy.erase(it);
        } else if (op == 9) {
            purge_all();
            for (auto &[s, e] : lazy)
                model.taken.erase(s);
            lazy.clear();
        }
        if (work_pending(&drain_vmap_work)) {
            wq_test::settle();
            for (auto &[s, e] : lazy)
                model.taken.erase(s);
            lazy.clear();
        }
        if (step % 50 == 0)
            ASSERT_EQ(free_ranges_in(TEST_AREA_LO, TEST_AREA_HI), model.gaps());
    }
    for (auto &[s, va] : busy)
        free_vmap_area(va);
    purge_all();
    EXPECT_EQ(free_ranges_in(TEST_AREA_LO, TEST_AREA_HI), (std::vector<range>{{TEST_AREA_LO, TEST_AREA_HI}}));
    EXPECT_EQ(traps(), 0);
}

TEST_F(vmalloc_env, bad_reservations_are_refused_and_change_nothing)
{
    std::vector<range> before = free_ranges();
    struct bad_case {
        unsigned long size, align, vstart, vend;
        long err;
    };
    const bad_case cases[] = {
        {0, 1, TEST_AREA_LO, TEST_AREA_HI, -EINVAL},
        {4095, 1, TEST_AREA_LO, TEST_AREA_HI, -EINVAL},
        {4097, 1, TEST_AREA_LO, TEST_AREA_HI, -EINVAL},
        {PAGE_SIZE, 0, TEST_AREA_LO, TEST_AREA_HI, -EINVAL},
        {PAGE_SIZE, 3, TEST_AREA_LO, TEST_AREA_HI, -EINVAL},
        {2 * PAGE_SIZE, 1, TEST_AREA_LO, TEST_AREA_LO + PAGE_SIZE, -EBUSY},      // window too small
        {PAGE_SIZE, 1, TEST_AREA_HI, TEST_AREA_LO, -EBUSY},                      // wrapping window
        {0xfffff000, 1, TEST_AREA_LO, TEST_AREA_HI, -EBUSY},                     // larger than any window
        {PAGE_SIZE, 0x80000000, TEST_AREA_LO + PAGE_SIZE, TEST_AREA_HI, -EBUSY}, // no aligned address
    };
    for (const auto &c : cases) {
        vmap_area *va = alloc_vmap_area(c.size, c.align, c.vstart, c.vend, NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN, 0,
                                        nullptr);
        ASSERT_TRUE(IS_ERR(va)) << std::hex << c.size << " " << c.align;
        EXPECT_EQ(PTR_ERR(va), c.err) << std::hex << c.size << " " << c.align;
    }
    EXPECT_EQ(free_ranges(), before);
    EXPECT_EQ(traps(), 0);
}

// The only free space of the window is exactly the size asked for, at an aligned address: found
// because a whole-window request is not padded by its alignment.
TEST_F(vmalloc_env, a_whole_window_request_is_searched_without_alignment_padding)
{
    const unsigned long x = TEST_AREA_LO + 64 * MB, size = 4 * MB;
    vmap_area *below = reserve(x - TEST_AREA_LO, PAGE_SIZE, TEST_AREA_LO, x);
    vmap_area *above = reserve(TEST_AREA_HI - x - size, PAGE_SIZE, x + size, TEST_AREA_HI);
    ASSERT_FALSE(IS_ERR(below));
    ASSERT_FALSE(IS_ERR(above));
    vmap_area *va = reserve(size, 4 * MB, x, x + size);
    ASSERT_FALSE(IS_ERR(va));
    EXPECT_EQ(va->va_start, x);
    for (vmap_area *v : {va, below, above})
        free_vmap_area(v);
    free_ranges();
}

// The alignment of an I/O area is its size rounded up to a power of two, 4 KiB to 512 KiB.
TEST_F(vmalloc_env, io_areas_are_aligned_to_their_size_up_to_512k)
{
    struct io_case {
        unsigned long size, align;
    };
    const io_case cases[] = {{1, PAGE_SIZE}, {5000, 8192}, {3 * PAGE_SIZE, 16384}, {300 << 10, 512 << 10},
                             {2 * MB, 512 << 10}};
    for (const auto &c : cases) {
        // A window whose first address of the alignment is not aligned to twice that.
        unsigned long start = TEST_AREA_LO + 3 * c.align;
        vm_area *area = __get_vm_area_caller(c.size, VM_IOREMAP, start - c.align / 2, TEST_AREA_HI, nullptr);
        ASSERT_NE(area, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<unsigned long>(area->addr), start) << c.size;
        EXPECT_EQ(area->size, ALIGN(c.size, PAGE_SIZE) + PAGE_SIZE) << "a guard page follows";
        EXPECT_EQ(area->requested_size, c.size);
        free_vm_area(area);
        purge_all();
    }
}

TEST_F(vmalloc_env, lazily_freed_pages_drain_once_more_than_8192_wait)
{
    ASSERT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
    // Two neighbours of 4096 pages, a free page between them, then one more page elsewhere.
    vmap_area *a = reserve(4096 * PAGE_SIZE, PAGE_SIZE, TEST_AREA_LO, TEST_AREA_HI);
    vmap_area *gap = reserve(PAGE_SIZE, PAGE_SIZE, TEST_AREA_LO, TEST_AREA_HI);
    vmap_area *b = reserve(4096 * PAGE_SIZE, PAGE_SIZE, TEST_AREA_LO, TEST_AREA_HI);
    vmap_area *c = reserve(PAGE_SIZE, PAGE_SIZE, TEST_AREA_LO + 512 * MB, TEST_AREA_HI);
    for (vmap_area *v : {a, gap, b, c})
        ASSERT_FALSE(IS_ERR(v));
    ASSERT_EQ(gap->va_start, a->va_end);
    ASSERT_EQ(b->va_start, gap->va_end);
    free_vmap_area(gap);
    free_lazily(a);
    free_lazily(b);
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 8192);
    EXPECT_FALSE(work_pending(&drain_vmap_work)) << "8192 pages wait: no drain yet";
    EXPECT_EQ(vmallocinfo_in(TEST_AREA_LO, TEST_AREA_HI).size(), 2u) << "two unpurged ranges";
    unsigned long a_start = a->va_start, b_end = b->va_end;
    free_lazily(c);
    EXPECT_TRUE(work_pending(&drain_vmap_work)) << "8193 pages wait";
    wq_test::settle();
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
    EXPECT_TRUE(vmallocinfo_in(TEST_AREA_LO, TEST_AREA_HI).empty());
    // Both ranges and the page between them are one free record again, with all the area.
    EXPECT_EQ(free_ranges_in(TEST_AREA_LO, TEST_AREA_HI), (std::vector<range>{{TEST_AREA_LO, TEST_AREA_HI}}));
    EXPECT_LE(free_range_at(a_start).start, a_start);
    EXPECT_GE(free_range_at(a_start).end, b_end);
}

namespace {

struct purge_notifier {
    notifier_block nb;
    int calls;
    vmap_area *to_free; // freed lazily on the first call, which then reports one item freed
};
purge_notifier notifier_state;

int count_purge_call(notifier_block *, unsigned long, void *data)
{
    notifier_state.calls++;
    if (notifier_state.to_free) {
        free_lazily(notifier_state.to_free);
        notifier_state.to_free = nullptr;
        *static_cast<unsigned long *>(data) += 1;
    }
    return notifier_ok;
}

} // namespace

// A full window: an atomic request fails with -EBUSY and says nothing; a blocking one purges
// first (and takes what the purge gave back), asks the notifiers when that was not enough
// (starting over when one freed something), and warns at the end.
TEST_F(vmalloc_env, a_failed_request_purges_then_asks_the_notifiers_then_warns)
{
    const unsigned long lo = TEST_AREA_LO, hi = TEST_AREA_LO + 4 * PAGE_SIZE;
    vmap_area *slot[4];
    for (auto &s : slot)
        ASSERT_FALSE(IS_ERR(s = reserve(PAGE_SIZE, PAGE_SIZE, lo, hi)));
    notifier_state = {{count_purge_call, nullptr, 0}, 0, nullptr};
    ASSERT_EQ(register_vmap_purge_notifier(&notifier_state.nb), 0);

    // A lazily freed page in the window.
    unsigned long third = slot[2]->va_start;
    free_lazily(slot[2]);
    vmap_area *va = reserve(PAGE_SIZE, PAGE_SIZE, lo, hi, GFP_ATOMIC);
    ASSERT_TRUE(IS_ERR(va));
    EXPECT_EQ(PTR_ERR(va), -EBUSY);
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 1) << "an atomic request does not purge";
    EXPECT_EQ(notifier_state.calls, 0);
    EXPECT_EQ(test_log::text(), "");

    va = reserve(PAGE_SIZE, PAGE_SIZE, lo, hi, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(va));
    EXPECT_EQ(va->va_start, third) << "the purge gave the page back";
    EXPECT_EQ(notifier_state.calls, 0);
    slot[2] = va;

    // Nothing to purge: the notifier frees a range, so the search starts over and purges again.
    notifier_state.to_free = slot[1];
    unsigned long second = slot[1]->va_start;
    va = reserve(PAGE_SIZE, PAGE_SIZE, lo, hi, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(va));
    EXPECT_EQ(va->va_start, second);
    EXPECT_EQ(notifier_state.calls, 1);
    slot[1] = va;

    // Nothing anywhere: the notifiers are asked once, then the warning.
    test_log::clear();
    va = reserve(PAGE_SIZE, PAGE_SIZE, lo, hi, GFP_KERNEL);
    ASSERT_TRUE(IS_ERR(va));
    EXPECT_EQ(PTR_ERR(va), -EBUSY);
    EXPECT_EQ(notifier_state.calls, 2);
    EXPECT_EQ(test_log::text(), KERN_WARNING "vmalloc_node_range for size 4096 failed: Address range restricted to "
                                             "0x10000000 - 0x10004000\n");
    // No warning is asked for.
    test_log::clear();
    va = reserve(PAGE_SIZE, PAGE_SIZE, lo, hi, GFP_KERNEL | __GFP_NOWARN);
    EXPECT_EQ(PTR_ERR(va), -EBUSY);
    EXPECT_EQ(test_log::text(), "");

    EXPECT_EQ(unregister_vmap_purge_notifier(&notifier_state.nb), 0);
    for (auto *s : slot)
        free_vmap_area(s);
}

TEST_F(vmalloc_env, areas_are_found_removed_and_freed)
{
    vm_area *area = get_vm_area(3 * PAGE_SIZE, VM_IOREMAP);
    ASSERT_NE(area, nullptr);
    auto start = reinterpret_cast<unsigned long>(area->addr);
    EXPECT_TRUE(is_vmalloc_addr(area->addr));
    EXPECT_EQ(area->size, 4 * PAGE_SIZE);
    EXPECT_EQ(get_vm_area_size(area), 3 * PAGE_SIZE);
    EXPECT_NE(area->caller, nullptr);
    for (unsigned long a : {start, start + 2 * PAGE_SIZE + 100, start + 4 * PAGE_SIZE - 1})
        EXPECT_EQ(find_vm_area(reinterpret_cast<void *>(a)), area) << std::hex << a;
    EXPECT_EQ(find_vm_area(reinterpret_cast<void *>(start + 4 * PAGE_SIZE)), nullptr);

    // An unaligned address warns; an address in no area gives nothing; neither changes a thing.
    std::vector<range> free_before = free_ranges();
    EXPECT_EQ(remove_vm_area(reinterpret_cast<void *>(start + 8)), nullptr);
    EXPECT_EQ(traps(), 1);
    EXPECT_EQ(remove_vm_area(reinterpret_cast<void *>(TEST_AREA_LO)), nullptr);
    EXPECT_EQ(traps(), 1);
    EXPECT_EQ(free_ranges(), free_before);
    EXPECT_EQ(find_vm_area(area->addr), area);

    EXPECT_EQ(remove_vm_area(area->addr), area);
    EXPECT_EQ(find_vm_area(reinterpret_cast<void *>(start)), nullptr);
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 4) << "the guard page is part of the range";
    kfree(area);
    purge_all();
    EXPECT_EQ(atomic_long_read(&vmap_lazy_nr), 0);
}

TEST_F(vmalloc_env, an_unaligned_address_is_reported_with_the_address)
{
    u8 raw = no_hash_pointers;
    no_hash_pointers = 1;
    test_log::clear();
    EXPECT_EQ(remove_vm_area(reinterpret_cast<void *>(0xd5000010)), nullptr);
    no_hash_pointers = raw;
    EXPECT_EQ(traps(), 1);
    EXPECT_EQ(warn_capture::take(), "Trying to vfree() bad address (d5000010)\n");
}

TEST_F(vmalloc_env, free_vm_area_of_a_record_that_is_not_the_area_is_fatal)
{
    vm_area *area = get_vm_area(PAGE_SIZE, VM_IOREMAP);
    ASSERT_NE(area, nullptr);
    vm_area fake = *area;
    fake.addr = reinterpret_cast<void *>(TEST_AREA_LO);
    EXPECT_DEATH(free_vm_area(&fake), "");
    free_vm_area(area);
}

TEST_F(vmalloc_env, early_registration_after_start_up_is_fatal)
{
    static vm_area early = {};
    early.size = PAGE_SIZE;
    EXPECT_DEATH(vm_area_add_early(&early), "");
    EXPECT_DEATH(vm_area_register_early(&early, PAGE_SIZE), "");
}

// The "vmap-node" shrinker: the pools stay empty with one node, so there is nothing to count.
TEST_F(vmalloc_env, the_vmap_node_shrinker_is_registered_and_has_nothing_to_free)
{
    ASSERT_NE(vmap_node_shrinker, nullptr);
    EXPECT_TRUE(vmap_node_shrinker->flags & SHRINKER_REGISTERED);
    bool listed = false;
    for (auto *s : list_entries(&shrinker_list, &shrinker::list))
        listed |= s == vmap_node_shrinker;
    EXPECT_TRUE(listed);
    shrink_control sc = {GFP_KERNEL, 0, 128, 128, nullptr};
    EXPECT_EQ(vmap_node_shrinker->count_objects(vmap_node_shrinker, &sc), SHRINK_EMPTY);
    EXPECT_EQ(vmap_node_shrinker->scan_objects(vmap_node_shrinker, &sc), SHRINK_STOP);
}

TEST_F(vmalloc_env, a_shrinker_not_made_by_shrinker_alloc_is_refused)
{
    static shrinker own = {};
    test_log::clear();
    shrinker_register(&own);
    EXPECT_EQ(test_log::text(), KERN_WARNING "Must use shrinker_alloc() to dynamically allocate the shrinker");
    EXPECT_FALSE(own.flags & SHRINKER_REGISTERED);
    shrinker *s = shrinker_alloc(SHRINKER_MEMCG_AWARE | SHRINKER_NUMA_AWARE, "test-%d", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, SHRINKER_ALLOCATED | SHRINKER_NUMA_AWARE);
    EXPECT_EQ(s->seeks, DEFAULT_SEEKS);
    shrinker_register(s);
    EXPECT_EQ(s->flags, SHRINKER_ALLOCATED | SHRINKER_NUMA_AWARE | SHRINKER_REGISTERED);
    EXPECT_EQ(atomic_read(&s->refcount), 1);
    EXPECT_EQ(shrinker_list.prev, &s->list);
}

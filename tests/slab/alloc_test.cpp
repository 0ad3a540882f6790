// Allocation and free through the sheaves and the slabs: a shadow model over random
// sequences, interrupts that find the per-CPU lock taken, kmalloc's edges, krealloc, bulk
// operations, prefilled sheaves, the lock-free free, shrinking and teardown.
#include <algorithm>
#include <map>
#include <set>
#include <random>

#include <asm/page.h>
#include <hosted/irq.h>
#include <vorel/mmzone.h>
#include <vorel/vdso_datapage.h>
#include <vorel/vmalloc.h>

#include "shared/irq_source.h"

#include "slab_support.h"

using namespace vorel;
using slabtest::fixture;
using slabtest::kcache;

namespace {

// The kmalloc size class of a request: 32 bytes at least, then 64, 96, 128, 192 and the
// powers of two up to 8192.
unsigned int kmalloc_class(size_t size)
{
    // Scanned in ascending order, so the first entry that holds the size is the tightest: 100
    // gives 128 and 130 gives 192, not 256. The order of the table is therefore part of the rule.
    static const unsigned int classes[] = {32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192};
    for (unsigned int c : classes)
        if (size <= c)
            return c;
    // Sizes above 8192 have no class. The random test checks those against a whole block of pages
    // and leaves this value unused.
    return 0;
}

// How many page reports the log holds since the test started.
size_t dumped_pages()
{
    const std::string log = test_log::text();
    size_t n = 0;
    // Each search resumes one character past the last hit, so every report is counted exactly
    // once.
    for (size_t at = log.find("page dumped because: "); at != std::string::npos; at = log.find("page dumped because: ", at + 1))
        n++;
    return n;
}

// The node counters hold bytes, not pages, and large kmalloc blocks are in them too: a request of
// 8193 raises the unreclaimable one by 16384.
long slab_bytes()
{
    return slabtest::node_stat(NR_SLAB_RECLAIMABLE_B) + slabtest::node_stat(NR_SLAB_UNRECLAIMABLE_B);
}

// The pages of the mount hash and the mount-point hash, taken at start-up for good: a pointer
// per bucket, sized by the large-hash rule at scale 19 (the low-memory pages rounded up to 256,
// 128 pages a bucket, a power of two, at least a page of buckets).
long mount_hash_pages()
{
    // With 200000 low-memory pages, rounding up to 256 gives 200192 and the shift gives 1564
    // buckets. The loop raises that to 2048, which at 4 bytes a pointer is two pages a table, four
    // for both.
    unsigned long n = ((nr_kernel_pages + 255) & ~255ul) >> 7, entries = 1;
    while (entries < n)
        entries <<= 1;
    entries = std::max(entries, 1024ul);
    return 2 * long((entries * 4 + 4095) / 4096);
}

// Every page the page allocator handed out is a slab page, a large block, a per-CPU chunk
// beyond the first, a kernel page table, a vmalloc page (the interrupt stacks among them), one
// of the vDSO's four data pages or of the mount hash tables (both taken at boot for good).
void expect_counters_consistent()
{
    // The first chunk accounts for eight pages that the page allocator never handed out, so they
    // are taken off before the comparison.
    long pcpu_pages = long(pcpu_nr_pages()) - 8;
    long other_pages = slabtest::node_stat(NR_PAGETABLE) + slabtest::node_stat(NR_VMALLOC) + VDSO_NR_PAGES +
                       mount_hash_pages();
    // An exact equality, in bytes because the slab counters are: a leaked page shows on the left,
    // a missed or doubled counter update on the right. A new permanent user of pages has to be
    // added to the sum above.
    EXPECT_EQ(test_kernel::pages_in_use() * 4096, slab_bytes() + (pcpu_pages + other_pages) * 4096);
}

// What the shadow model remembers of one allocation, keyed by its address. The size is what was
// asked for, not the usable size, so only bytes the caller owns are filled and compared; the cache
// decides which free function is used.
struct live_block {
    size_t size;
    kmem_cache *cache; // NULL for kmalloc
    u8 fill;
};

TEST_F(fixture, random_sequences_keep_objects_apart_and_counters_consistent)
{
    // One cache for each path worth mixing in: plain, over-aligned, without sheaves, reclaimable
    // and cache-line aligned. The entries pair by index with the alignments below, so the two
    // arrays must change together.
    kmem_cache *custom[] = {
        kmem_cache_create("rnd_small", 20, 0, SLABF_NO_MERGE, nullptr),
        kmem_cache_create("rnd_aligned", 72, 128, SLABF_NO_MERGE, nullptr),
        kmem_cache_create("rnd_nosheaf", 48, 0, SLABF_NOTRACK, nullptr),
        kmem_cache_create("rnd_reclaim", 700, 0, SLABF_RECLAIM_ACCOUNT | SLABF_NO_MERGE, nullptr),
        kmem_cache_create("rnd_hw", 10, 0, SLABF_HWCACHE_ALIGN | SLABF_NO_MERGE, nullptr),
    };
    const unsigned int custom_align[] = {32, 128, 32, 32, 32};
    for (auto *c : custom)
        ASSERT_NE(c, nullptr);

    // A fixed seed makes a failing sequence repeat from run to run.
    std::mt19937 rng(12);
    std::map<uintptr_t, live_block> live;
    std::vector<uintptr_t> order;
    // Checks the fill first and frees afterwards, since the allocator may reuse the memory as soon
    // as it is freed. The address is taken by value because the callers pass the key of the map
    // entry that gets erased here.
    auto check_free = [&](uintptr_t a) {
        live_block b = live[a];
        const u8 *p = reinterpret_cast<const u8 *>(a);
        for (size_t i = 0; i < b.size; i++)
            ASSERT_EQ(p[i], b.fill) << "object at " << std::hex << a << " was overwritten";
        if (b.cache)
            kmem_cache_free(b.cache, reinterpret_cast<void *>(a));
        else
            kfree(reinterpret_cast<void *>(a));
        live.erase(a);
    };
    for (int step = 0; step < 20000; step++) {
        // Below 50 live blocks the step always allocates, so a free always has something to pick.
        // After that 55 steps in 100 allocate, and above 3000 only 35, so the population climbs to
        // about 3000 and hovers there.
        bool alloc = live.size() < 50 || (rng() % 100) < (live.size() > 3000 ? 35 : 55);
        if (alloc) {
            size_t size;
            kmem_cache *cache = nullptr;
            unsigned int align;
            void *p;
            // Out of twenty values, 0 to 4 pick a custom cache, 5 to 17 a kmalloc of 1 to 8192
            // bytes, and 18 and 19 a large block of 8193 to 48192 bytes.
            unsigned int pick = rng() % 20;
            if (pick < 5) {
                cache = custom[pick];
                size = cache->object_size;
                align = custom_align[pick];
                p = kmem_cache_alloc(cache, (rng() & 1) ? GFP_KERNEL : GFP_ATOMIC);
            } else {
                size = pick < 18 ? 1 + rng() % 8192 : 8193 + rng() % 40000;
                gfp_t gfp = (rng() % 4 == 0) ? (GFP_KERNEL | __GFP_RECLAIMABLE) : GFP_KERNEL;
                if (rng() % 8 == 0)
                    gfp |= __GFP_ZERO;
                p = kmalloc(size, gfp);
                ASSERT_NE(p, nullptr);
                if (gfp & __GFP_ZERO)
                    for (size_t i = 0; i < size; i++)
                        ASSERT_EQ(static_cast<u8 *>(p)[i], 0);
                EXPECT_GE(ksize(p), size);
                unsigned int cls = kmalloc_class(size);
                // Above 8192 a large block: 4096 << order, the first power-of-two page count
                // that holds the request.
                size_t large = 4096;
                // A request of 20000 passes 4096, 8192 and 16384 and stops at 32768, which is
                // eight pages.
                while (large < size)
                    large <<= 1;
                EXPECT_EQ(ksize(p), size > 8192 ? large : cls) << size;
                // The expression isolates the lowest set bit of the class: 192 is 128 + 64 and
                // gives 64, while a power of two gives itself.
                align = size > 8192 ? 4096 : (cls & -cls); // naturally aligned slots: 96 gives 32
            }
            ASSERT_NE(p, nullptr);
            uintptr_t a = reinterpret_cast<uintptr_t>(p);
            ASSERT_EQ(a % align, 0u) << size;
            // Live blocks never overlap, so only the two neighbours by address need checking. With
            // a 100-byte block at 0x1000, a new one at 0x1040 fails the check against the previous
            // block, which ends at 0x1064.
            auto next = live.lower_bound(a);
            ASSERT_TRUE(next == live.end() || next->first >= a + size) << "handed out twice";
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.size, a) << "handed out twice";
            }
            // A random byte per block makes a write from a neighbour, or allocator data placed
            // inside a live object, show up when the block is checked before its free.
            u8 fill = u8(rng());
            memset(p, fill, size);
            live[a] = {size, cache, fill};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            check_free(it->first);
        }
        if (step % 2000 == 0)
            expect_counters_consistent();
    }
    // The remaining blocks get the same fill check, so damage to an object that lived to the end
    // is seen as well.
    while (!live.empty())
        check_free(live.begin()->first);
    expect_counters_consistent();

    // With nothing live, shrinking gives the custom caches' slabs back: their pages return.
    for (auto *c : custom) {
        // Freed objects may still sit in sheaves, where they keep their slabs from being empty.
        // Shrinking flushes them first, and only then can the partial list drop to zero.
        kmem_cache_shrink(c);
        EXPECT_EQ(c->node->nr_partial, 0u) << c->name;
    }
    for (auto *c : custom)
        kmem_cache_destroy(c);
    // Destroying a cache that still has objects warns, so silence here means that every object
    // found its way back.
    EXPECT_TRUE(slabtest::warnings.empty());
    expect_counters_consistent();
}

TEST_F(fixture, slabs_without_sheaves_keep_min_partial_empty_slabs_then_release)
{
    // This flag gives a cache without sheaves, so each allocation and free acts on a slab directly
    // and the slab counts below can be predicted exactly.
    kmem_cache *s = kmem_cache_create("nosheaf", 512, 0, SLABF_NOTRACK, nullptr);
    ASSERT_EQ(s->sheaf_capacity, 0u);
    EXPECT_EQ(s->sheaf_set->main, &static_empty_sheaf);
    long before = test_kernel::pages_in_use();
    std::vector<void *> objs;
    // Eight objects of 512 bytes fill one 4096-byte page, hence eight pages for 64 objects.
    for (int i = 0; i < 8 * 8; i++) // eight slabs of eight objects
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    EXPECT_EQ(test_kernel::pages_in_use() - before, 8);
    EXPECT_EQ(s->node->nr_partial, 0u) << "full slabs are on no list";
    for (void *o : objs)
        kmem_cache_free(s, o);
    // A slab that empties while the list (itself included) holds min_partial slabs is released.
    EXPECT_EQ(s->min_partial, 5u);
    // The objects are freed slab by slab. The first four slabs empty with one to four on the list
    // and stay. The fifth makes the list five long and is released, which brings it back to four,
    // and the same happens to the sixth, seventh and eighth.
    EXPECT_EQ(s->node->nr_partial, 4u);
    EXPECT_EQ(test_kernel::pages_in_use() - before, 4) << "empty slabs beyond min_partial are released";
    // Caches without sheaves point at this one shared object, so a free that stored into it would
    // leak objects from one cache into another.
    EXPECT_EQ(static_empty_sheaf.size, 0u);
    kmem_cache_destroy(s);
    EXPECT_EQ(test_kernel::pages_in_use(), before);
}

// ---- Interrupts --------------------------------------------------------------------------

void *irq_object;
// Runs as the external interrupt handler while the interrupted code holds the per-CPU lock, so
// nothing here may wait for it; hence the atomic allocations. The result is left in a global for
// the test to inspect.
void irq_alloc(pt_regs *)
{
    irq_object = kmalloc(64, GFP_ATOMIC);
    kfree(kmalloc(64, GFP_ATOMIC)); // a free that finds the lock taken goes to the slab too
    // Lowers the level the test raised, so that the same interrupt is not taken again after the
    // handler returns.
    hosted_set_external_level(false);
}

TEST_F(fixture, an_interrupt_that_finds_the_lock_taken_uses_the_partial_slabs)
{
    // The index of a power-of-two kmalloc cache is its exponent: 6 is the 64-byte class that the
    // handler allocates from, 13 the 8192-byte one.
    kmem_cache *s = kcache(6);
    void *warm = kmalloc(64, GFP_KERNEL); // sheaves in place
    // A partial slab to take from: with the sheaves flushed, one object in use.
    void *hold = kmalloc(64, GFP_KERNEL);
    kmem_cache_shrink(s);
    ASSERT_GE(s->node->nr_partial, 1u);
    // Read after the shrink, which empties the sheaves; a value taken earlier would differ for
    // reasons unrelated to the interrupt.
    unsigned int main_before = s->sheaf_set->main->size;

    irq_object = nullptr;
    test_irq::set_external(irq_alloc);
    // Holding the lock by hand stands for a task interrupted in the middle of a sheaf operation.
    // The level has to be raised and the interrupt point passed before the unlock, or the handler
    // would find the lock free and use the sheaves.
    ASSERT_TRUE(pcs_trylock(s));
    hosted_set_external_level(true);
    hosted_irq_point();
    EXPECT_EQ(s->sheaf_set->main->size, main_before) << "the interrupt went around the sheaves";
    pcs_unlock(s);
    test_irq::set_external(nullptr);
    ASSERT_NE(irq_object, nullptr);
    slab *sl = virt_to_slab(irq_object);
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(sl->cache, s);
    kfree(irq_object);
    kfree(hold);
    kfree(warm);
}

// ---- kmalloc edges -----------------------------------------------------------------------

TEST_F(fixture, kmalloc_sizes_and_ksize)
{
    EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
    EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
    void *p = kmalloc(8192, GFP_KERNEL);
    EXPECT_EQ(virt_to_slab(p)->cache, kcache(13));
    void *small = kmalloc(100, GFP_KERNEL);
    EXPECT_EQ(ksize(small), 128u);
    // Both snapshots come after the two small allocations, so a slab those had to create does not
    // count towards the large block.
    long in_use = test_kernel::pages_in_use();
    long unrecl = slabtest::node_stat(NR_SLAB_UNRECLAIMABLE_B);
    // One byte beyond the largest class. The request becomes a power-of-two run of pages: 8192 is
    // too small, so it takes 16384 bytes, or four pages, and the counter rises by the whole block
    // rather than by 8193.
    void *big = kmalloc(8193, GFP_KERNEL);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 4096, 0u);
    EXPECT_EQ(ksize(big), 16384u);
    EXPECT_EQ(test_kernel::pages_in_use() - in_use, 4);
    EXPECT_EQ(slabtest::node_stat(NR_SLAB_UNRECLAIMABLE_B) - unrecl, 16384);
    kfree(big);
    EXPECT_EQ(test_kernel::pages_in_use(), in_use);
    EXPECT_EQ(slabtest::node_stat(NR_SLAB_UNRECLAIMABLE_B), unrecl);
    kfree(small);
    kfree(p);
    EXPECT_EQ(kmalloc(5u << 20, GFP_KERNEL), nullptr) << "above the largest block";
}

TEST_F(fixture, kfree_ignores_small_pointers_and_refuses_foreign_pages)
{
    kfree(nullptr);
    kfree(ZERO_SIZE_PTR);
    kfree(reinterpret_cast<void *>(8));
    EXPECT_EQ(slabtest::traps, 0);

    // A large block freed twice: the second free finds no large-kmalloc page type.
    void *big = kmalloc(20000, GFP_KERNEL);
    kfree(big);
    // Taken after the first free, so any change from here on belongs to the second one.
    long in_use = test_kernel::pages_in_use();
    kfree(big);
    EXPECT_EQ(test_log::text().find("Bad page state"), std::string::npos) << "no page was freed twice";
    EXPECT_EQ(test_kernel::pages_in_use(), in_use);
    EXPECT_EQ(slabtest::traps, 1);
    EXPECT_EQ(dumped_pages(), 1u);
    EXPECT_NE(test_log::text().find("page dumped because: Not a kmalloc allocation\n"), std::string::npos);

    // A page that is neither a slab nor a large block: nothing is freed, and the warning was
    // given once already.
    page *pg = __alloc_frozen_pages_noprof(GFP_KERNEL, 0, 0, nullptr);
    char *addr = static_cast<char *>(page_address(pg));
    in_use = test_kernel::pages_in_use();
    // The pointer lies inside the page, not at its start, so the page has to be found from an
    // arbitrary address before its type can be refused.
    kfree(addr + 100);
    EXPECT_EQ(test_kernel::pages_in_use(), in_use);
    EXPECT_EQ(slabtest::traps, 1) << "the warning is given once";
    EXPECT_EQ(dumped_pages(), 1u);
    // The refused free left the page with the test, which returns it through the page allocator it
    // came from.
    free_frozen_pages(pg, 0);
}

TEST_F(fixture, krealloc_keeps_moves_and_frees)
{
    char *p = static_cast<char *>(kmalloc(100, GFP_KERNEL));
    // The request was for 100 bytes, but its class makes 128 usable, and all of them are filled to
    // see how much a move copies.
    for (int i = 0; i < 128; i++)
        p[i] = char(i);
    // 120 still fits in the 128-byte slot, so the pointer stays. 200 does not, so the next call
    // moves to the 256-byte class and carries over all 128 usable bytes, not just the requested
    // ones.
    EXPECT_EQ(krealloc(p, 120, GFP_KERNEL), p);
    char *q = static_cast<char *>(krealloc(p, 200, GFP_KERNEL));
    ASSERT_NE(q, p);
    EXPECT_EQ(virt_to_slab(q)->cache, kcache(8));
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(q[i], char(i));
    // Zeroing in place clears from the new size up to the usable size.
    memset(q, 0x5a, 256);
    // Shrinking never moves the block: byte 9 survives as the last one kept, and bytes 10 to 255
    // are cleared.
    EXPECT_EQ(krealloc(q, 10, GFP_KERNEL | __GFP_ZERO), q);
    EXPECT_EQ(q[9], 0x5a);
    EXPECT_EQ(q[10], 0);
    EXPECT_EQ(q[255], 0);
    // A failed move leaves the old block alone.
    hosted_alloc_faults.fail_pages = true;
    EXPECT_EQ(krealloc(q, 100000, GFP_KERNEL), nullptr);
    hosted_alloc_faults.fail_pages = false;
    EXPECT_EQ(q[9], 0x5a);
    // A new size of zero frees the block, so q must not be used or freed after this.
    EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    void *n = krealloc(nullptr, 40, GFP_KERNEL);
    EXPECT_EQ(ksize(n), 64u);
    kfree(n);
}

// Large requests are served by the page allocator as long as it has the block; without one,
// vmalloc serves them.  Small requests never use vmalloc.
TEST_F(fixture, kvmalloc_falls_back_to_vmalloc_without_a_contiguous_block)
{
    void *a = kvmalloc(2000, GFP_KERNEL);
    EXPECT_FALSE(is_vmalloc_addr(a));
    void *b = kvmalloc(1u << 20, GFP_KERNEL);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(is_vmalloc_addr(b));
    // No free block of order 4 (64 KiB) or above.
    hosted_alloc_faults.pages_max_order = 3;
    // 64 KiB is sixteen pages, order 4, one above the limit just set. The contiguous attempt
    // fails, and vmalloc can still gather the same sixteen pages in smaller pieces.
    auto *v = static_cast<u8 *>(kvmalloc(64u << 10, GFP_KERNEL));
    hosted_alloc_faults.pages_max_order = 0;
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(v));
    vm_area *area = find_vm_area(v);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->nr_pages, 16u);
    EXPECT_EQ(area->flags & (VM_ALLOC | VM_ALLOW_HUGE_VMAP), VM_ALLOC | VM_ALLOW_HUGE_VMAP);
    memset(v, 0x5a, 64u << 10);
    EXPECT_EQ(v[(64u << 10) - 1], 0x5a);
    kvfree(v);
    hosted_alloc_faults.fail_pages = true;
    // With page allocation failing, the result is either null or an object from a slab already
    // held. Both pass, since the point is only that no vmalloc mapping stands in for a small
    // request.
    void *c = kvmalloc(3000, GFP_KERNEL | __GFP_RECLAIMABLE);
    hosted_alloc_faults.fail_pages = false;
    EXPECT_FALSE(is_vmalloc_addr(c)) << "small requests never use vmalloc";
    kvfree(c);
    kvfree(b);
    kvfree(a);
    EXPECT_EQ(kvmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
}

// ---- Sheaves and barns -------------------------------------------------------------------

TEST_F(fixture, a_free_into_full_sheaves_and_a_full_barn_flushes_the_spare)
{
    kmem_cache *s = kcache(5);
    const unsigned int cap = s->sheaf_capacity;
    std::vector<void *> objs;
    // Twelve sheaves' worth fills main, the spare and the ten full sheaves the barn accepts; the
    // one extra object is the free that no longer fits anywhere.
    for (unsigned int i = 0; i < cap * 12 + 1; i++)
        objs.push_back(kmalloc(32, GFP_KERNEL));
    // Empties the sheaves and the barn while every object is still live, so the frees that follow
    // start from zero and fill exactly twelve sheaves.
    kmem_cache_shrink(s);
    ASSERT_EQ(s->sheaf_set->main->size, 0u);
    for (unsigned int i = 0; i < cap * 12; i++)
        kfree(objs[i]);
    cpu_sheaf_set *pcs = s->sheaf_set;
    ASSERT_EQ(s->barn->full_count, 10u);
    ASSERT_EQ(pcs->main->size, cap);
    ASSERT_EQ(pcs->spare->size, cap);
    slab_sheaf *spare = pcs->spare;
    kfree(objs.back());
    EXPECT_EQ(pcs->main, spare) << "the spare was emptied into the slabs and became main";
    EXPECT_EQ(pcs->main->size, 1u);
    EXPECT_EQ(pcs->main->objects[0], objs.back());
    EXPECT_EQ(s->barn->full_count, 10u);
    kmem_cache_shrink(s);
    EXPECT_EQ(s->barn->full_count, 0u);
    EXPECT_EQ(s->barn->empty_count, 0u);
}

TEST_F(fixture, barn_refusals)
{
    // A barn of the test's own, tied to no cache, so its counts change only through the calls made
    // here.
    node_barn barn;
    barn_init(&barn);
    slab_sheaf *a = alloc_empty_sheaf(kcache(5), GFP_KERNEL);
    // The swap wants an empty sheaf in return for a full one, and this barn has none to give.
    EXPECT_EQ(PTR_ERR(barn_replace_full_sheaf(&barn, a)), -ENOMEM);
    std::vector<slab_sheaf *> full;
    for (int i = 0; i < 10; i++) {
        full.push_back(alloc_empty_sheaf(kcache(5), GFP_KERNEL));
        barn_put_full_sheaf(&barn, full.back());
    }
    // There is still no empty sheaf in the barn, yet the error is now the one for ten full
    // sheaves: the limit is tested before the search for an empty one.
    EXPECT_EQ(PTR_ERR(barn_replace_full_sheaf(&barn, a)), -E2BIG);
    // The barn hands out the full sheaf put in last and keeps the empty one in exchange.
    EXPECT_EQ(barn_replace_empty_sheaf(&barn, a), full.back());
    EXPECT_EQ(barn.empty_count, 1u);
    EXPECT_EQ(barn_get_empty_sheaf(&barn), a);
    EXPECT_EQ(barn_get_empty_sheaf(&barn), nullptr);
    // The swap above took this sheaf out. Putting it back lets the shrink free all ten, which
    // leaves only the first sheaf for the test to free.
    barn_put_full_sheaf(&barn, full.back());
    barn_shrink(kcache(5), &barn);
    EXPECT_EQ(barn.full_count, 0u);
    EXPECT_TRUE(list_empty(&barn.full_list));
    kfree(a);
}

TEST_F(fixture, a_nested_sheaf_allocation_is_refused)
{
    EXPECT_EQ(__alloc_empty_sheaf(kcache(5), GFP_KERNEL | __GFP_NO_OBJ_EXT, 10), nullptr);
    // 123 pointers of 4 bytes take 492 bytes, and with the header the sheaf still fits the
    // 512-byte class.
    slab_sheaf *sh = __alloc_empty_sheaf(kcache(5), GFP_KERNEL, 123);
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(ksize(sh), 512u);
    EXPECT_EQ(sh->cache, kcache(5));
    kfree(sh);
}

// ---- Bulk operations and prefilled sheaves ------------------------------------------------

TEST_F(fixture, bulk_allocation_is_all_or_nothing)
{
    kmem_cache *s = kmem_cache_create("bulk32", 32, 0, SLABF_NO_MERGE, nullptr);
    void *objs[200];
    ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 200, objs), 200);
    std::set<void *> distinct(objs, objs + 200);
    EXPECT_EQ(distinct.size(), 200u);
    kmem_cache_free_bulk(s, 200, objs);
    kmem_cache_shrink(s);
    EXPECT_EQ(s->node->nr_partial, 0u);

    hosted_alloc_faults.fail_pages_after = 2; // one slab of 128, then no memory
    // At 128 objects a slab, 200 objects need a second slab, which cannot be had. The call reports
    // 0, not 128, and must put back what it already took; the destroy at the end would warn about
    // any object left over.
    EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 200, objs), 0);
    hosted_alloc_faults.fail_pages = false;
    hosted_alloc_faults.fail_pages_after = 0;
    EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 0, objs), 0);
    EXPECT_EQ(kmem_cache_alloc_bulk(nullptr, GFP_KERNEL, 3, objs), 0);
    kmem_cache_destroy(s);
    EXPECT_TRUE(slabtest::warnings.empty()) << "every object was given back";
}

TEST_F(fixture, kfree_bulk_finds_each_cache_and_large_blocks)
{
    long in_use = test_kernel::pages_in_use();
    // Small objects of several classes are mixed with two large blocks, so the bulk free cannot
    // assume that neighbouring entries share a cache or even belong to a slab.
    void *objs[6] = {kmalloc(10, GFP_KERNEL),   kmalloc(3000, GFP_KERNEL), kmalloc(20000, GFP_KERNEL),
                     kmalloc(10, GFP_KERNEL),   kmalloc(500, GFP_KERNEL),  kmalloc(10000, GFP_KERNEL)};
    kfree_bulk(6, objs);
    for (int i = 1; i <= 13; i++)
        if (kcache(i))
            kmem_cache_shrink(kcache(i));
    EXPECT_LE(test_kernel::pages_in_use(), in_use + 8);
    EXPECT_TRUE(slabtest::warnings.empty());
    expect_counters_consistent();
}

TEST_F(fixture, prefilled_sheaves)
{
    kmem_cache *s = kmem_cache_create("prefill", 300, 0, SLABF_NO_MERGE, nullptr);
    ASSERT_EQ(s->sheaf_capacity, 27u);
    // Only one object is asked for, but a sheaf of normal capacity is filled completely, so the
    // size is a lower bound.
    slab_sheaf *sh = kmem_cache_prefill_sheaf(s, GFP_KERNEL, 1);
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(kmem_cache_sheaf_size(sh), 27u);
    void *o = kmem_cache_alloc_from_sheaf_noprof(s, GFP_KERNEL | __GFP_ZERO, sh);
    EXPECT_EQ(static_cast<u8 *>(o)[299], 0);
    // An ordinary free does not put the object back into the prefilled sheaf, which stays one
    // short until the refill below tops it up to 27.
    kmem_cache_free(s, o);
    EXPECT_EQ(kmem_cache_refill_sheaf(s, GFP_KERNEL, nullptr, 3), -EINVAL);
    slab_sheaf *none = nullptr;
    EXPECT_EQ(kmem_cache_refill_sheaf(s, GFP_KERNEL, &none, 3), -EINVAL);
    EXPECT_EQ(kmem_cache_refill_sheaf(s, GFP_KERNEL, &sh, 27), 0);
    EXPECT_EQ(kmem_cache_sheaf_size(sh), 27u);
    // 40 exceeds the capacity of 27, so the sheaf is exchanged through the pointer argument; a
    // copy of the old pointer would be stale after this call.
    EXPECT_EQ(kmem_cache_refill_sheaf(s, GFP_KERNEL, &sh, 40), 0) << "a larger sheaf replaces it";
    EXPECT_GE(kmem_cache_sheaf_size(sh), 40u);
    kmem_cache_return_sheaf(s, GFP_KERNEL, sh);
    EXPECT_NE(s->sheaf_set->spare, sh) << "an oversize sheaf is freed, not kept";

    slab_sheaf *big = kmem_cache_prefill_sheaf(s, GFP_KERNEL, 50);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->capacity, 50u);
    // Takes exactly what was promised. The next allocation returns null, because an empty
    // prefilled sheaf does not fall back to the slabs.
    for (int i = 0; i < 50; i++)
        ASSERT_NE(kmem_cache_alloc_from_sheaf_noprof(s, GFP_KERNEL, big), nullptr);
    EXPECT_EQ(kmem_cache_alloc_from_sheaf_noprof(s, GFP_KERNEL, big), nullptr);
    kmem_cache_return_sheaf(s, GFP_KERNEL, big);
    EXPECT_EQ(kmem_cache_prefill_sheaf(s, GFP_KERNEL, 0), nullptr);
    kmem_cache_shrink(s);
    kmem_cache_destroy(s);
    // The 50 objects taken from the oversize sheaf are still live: the cache is kept.
    ASSERT_EQ(slabtest::warnings.size(), 1u);
}

// ---- Lock-free free ----------------------------------------------------------------------

TEST_F(fixture, kfree_nolock_defers_when_the_lock_is_taken)
{
    kmem_cache *s = kcache(7);
    void *o = kmalloc(128, GFP_KERNEL);
    slab *sl = virt_to_slab(o);
    unsigned int inuse = slab_inuse(sl->counts);
    ASSERT_TRUE(pcs_trylock(s));
    // With the lock held the object cannot go into a sheaf, and this function may not wait, so the
    // free is queued as irq work and the slab's count stays as it was.
    kfree_nolock(o);
    pcs_unlock(s);
    EXPECT_EQ(slab_inuse(sl->counts), inuse) << "not freed yet";
    // Irq work runs with interrupts off, as it would inside the interrupt itself.
    local_irq_disable();
    irq_work_run(); // the decrementer interrupt's step
    local_irq_enable();
    EXPECT_EQ(slab_inuse(sl->counts), inuse - 1);

    void *big = kmalloc(9000, GFP_KERNEL);
    kfree_nolock(big);
    // The refusal frees nothing, so passing the same block twice is harmless, the warning appears
    // once, and the plain kfree further down is still the one real free.
    kfree_nolock(big);
    ASSERT_EQ(slabtest::warnings.size(), 1u);
    EXPECT_EQ(slabtest::warnings[0], "large_kmalloc is not supported by kfree_nolock()");
    kfree(big);
    kfree_nolock(nullptr);
    EXPECT_EQ(kmalloc_nolock_noprof(0, 0, -1), ZERO_SIZE_PTR);
    EXPECT_EQ(kmalloc_nolock_noprof(8, 0, -1), nullptr);
}

// ---- Shrinking and teardown --------------------------------------------------------------

TEST_F(fixture, shrink_releases_empty_slabs_and_sorts_by_free_slots)
{
    kmem_cache *s = kmem_cache_create("shrinkme", 32, 0, SLABF_NOTRACK, nullptr);
    const unsigned int per = oo_objects(s->order_objects);
    ASSERT_EQ(per, 128u);
    std::vector<std::vector<void *>> slabs(5);
    // Without sheaves, objects come straight from the current slab, so each group of 128 is one
    // full page of 32-byte objects.
    for (auto &v : slabs)
        for (unsigned int i = 0; i < per; i++)
            v.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    auto free_n = [&](int which, unsigned int n) {
        for (unsigned int i = 0; i < n; i++)
            kmem_cache_free(s, slabs[which][i]);
    };
    // These two have to be emptied first. If the other three slabs were already listed, the second
    // one to empty would make the list five long and be released at once, leaving the shrink only
    // one to find.
    free_n(3, per); // two empty slabs, kept while fewer than min_partial are listed
    free_n(4, per);
    free_n(0, 3);
    free_n(1, 40);
    free_n(2, 1);
    ASSERT_EQ(s->node->nr_partial, 5u);
    long in_use = test_kernel::pages_in_use();
    kmem_cache_shrink(s);
    EXPECT_EQ(test_kernel::pages_in_use(), in_use - 2);
    std::vector<unsigned int> order;
    for (slab *sl : list_entries(&s->node->partial, &slab::link))
        order.push_back(slabtest::free_slots(sl));
    // The fewest free slots come first, so later allocations fill up the nearly full slabs and the
    // sparse ones get a chance to empty.
    EXPECT_EQ(order, (std::vector<unsigned int>{1, 3, 40}));

    // Objects left: destroy warns and keeps the cache and its slabs.
    kmem_cache_destroy(s);
    ASSERT_EQ(slabtest::warnings.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(slabtest::warnings[0].rfind("kmem_cache_destroy shrinkme: Slab cache still has objects", 0), 0u);
    EXPECT_EQ(test_kernel::pages_in_use(), in_use - 2);
    EXPECT_NE(virt_to_slab(slabs[0][5]), nullptr);
}

TEST_F(fixture, shutdown_with_objects_only_in_full_slabs_succeeds)
{
    kmem_cache *s = kmem_cache_create("fullonly", 1024, 0, SLABF_NOTRACK, nullptr);
    std::vector<void *> objs;
    // Exactly one slab's worth, so the slab is full and on no list. Shutdown looks for leftovers
    // on the partial list, finds none and returns 0.
    for (unsigned int i = 0; i < oo_objects(s->order_objects); i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    EXPECT_EQ(__kmem_cache_shutdown(s), 0);
    EXPECT_TRUE(__kmem_cache_empty(s));
}

TEST_F(fixture, typesafe_by_rcu_slabs_wait_for_a_grace_period)
{
    kmem_cache *s = kmem_cache_create("rcu_objs", 64, 0, SLABF_TYPESAFE_BY_RCU, nullptr);
    std::vector<void *> objs;
    // 64 objects of 64 bytes fill a page, so this takes seven full slabs.
    for (int i = 0; i < 64 * 7; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    long before = test_kernel::pages_in_use();
    for (void *o : objs)
        kmem_cache_free(s, o);
    kmem_cache_shrink(s);
    EXPECT_EQ(test_kernel::pages_in_use(), before) << "pages stay until the grace period ends";
    // Waits until the pending RCU callbacks have run; only these give the pages back.
    rcu_barrier();
    EXPECT_LT(test_kernel::pages_in_use(), before);
    kmem_cache_destroy(s);
    EXPECT_TRUE(slabtest::warnings.empty());
}

TEST_F(fixture, constructors_run_once_per_slot_and_zeroing_covers_the_class)
{
    // Static because a lambda that becomes a plain function pointer cannot capture a local. It is
    // reset on the next line so that a repeated run starts from zero.
    static int ctor_calls;
    ctor_calls = 0;
    kmem_cache *s = kmem_cache_create("ctor_objs", 100, 0, 0, [](void *p) {
        ctor_calls++;
        memset(p, 0x77, 100);
    });
    void *o = kmem_cache_alloc(s, GFP_KERNEL);
    const int per = int(oo_objects(s->order_objects));
    // Filling a sheaf may take more than one slab, so the count is checked as a multiple of the
    // slots per slab and not as one exact number.
    EXPECT_GE(ctor_calls, per);
    EXPECT_EQ(ctor_calls % per, 0) << "whole slabs are constructed, once";
    EXPECT_EQ(static_cast<u8 *>(o)[99], 0x77);
    kmem_cache_free(s, o);
    kmem_cache_destroy(s);

    u8 *k = static_cast<u8 *>(kmalloc(100, GFP_KERNEL));
    memset(k, 0xee, 128);
    kfree(k);
    u8 *z = static_cast<u8 *>(kzalloc(100, GFP_KERNEL));
    // Getting the same block back is what gives the zero check its force, since all 128 bytes are
    // known to have held 0xee. Clearing only the requested 100 would leave bytes 100 to 127
    // behind.
    ASSERT_EQ(z, k) << "the sheaf hands back the last object freed";
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(z[i], 0) << i;
    kfree(z);
}

TEST_F(fixture, cpu_dead_flushes_and_setup_gives_barns)
{
    kmem_cache *s = kmem_cache_create("cpu_dead", 400, 0, SLABF_NO_MERGE, nullptr);
    void *o = kmem_cache_alloc(s, GFP_KERNEL);
    kmem_cache_free(s, o);
    // The freed object must be sitting in the sheaf at this point, or the flush below would have
    // nothing to prove.
    ASSERT_GT(s->sheaf_set->main->size, 0u);
    EXPECT_EQ(slub_cpu_dead(0), 0);
    EXPECT_EQ(s->sheaf_set->main->size, 0u);
    EXPECT_EQ(s->sheaf_set->spare, nullptr);
    EXPECT_EQ(slub_cpu_setup(0), 0);
    kmem_cache_destroy(s);
    EXPECT_TRUE(slabtest::warnings.empty());
}

} // namespace

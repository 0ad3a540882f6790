// Scatterlists on the booted kernel: tables in 204-entry blocks and their free walk, the
// pool-backed chained tables, building from page arrays against a brute-force reference, the
// mapping iterator and the copies against a flat copy, and the fatal reports of bad calls.
#include <random>
#include <string>
#include <vector>

#include <asm/alloc_fault.h>
#include <libds/support.h>
#include <tests/shared/initcalls.h>
#include <tests/shared/sg_pool_env.h>
#include <tests/shared/warn_capture.h>

#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/page-flags.h>
#include <vorel/preempt.h>
#include <vorel/scatterlist.h>
#include <vorel/uaccess.h>

#include "../../mm/slab.h"

using namespace vorel;

namespace {

// Block allocations and frees through the general forms, recorded by size.
std::vector<unsigned> allocs, frees;
scatterlist *rec_alloc(unsigned n, gfp_t gfp)
{
    allocs.push_back(n);
    return static_cast<scatterlist *>(kmalloc_array(n, sizeof(scatterlist), gfp));
}
void rec_free(scatterlist *sgl, unsigned n)
{
    frees.push_back(n);
    kfree(sgl);
}

struct sg : dstest::booted {
    void SetUp() override
    {
        dstest::booted::SetUp();
        allocs.clear();
        frees.clear();
        static bool pools = false;
        if (!pools) {
            ASSERT_TRUE(test_initcalls::in_level(4, false, sg_pool_init));
            sg_pool_test::online();
            pools = true;
            live0 = hosted_alloc_faults.live_kmalloc; // the pools' own blocks stay
        }
    }
    // The entries of the pool a block comes from, told by its cache's slot size: a pool's cache
    // may be merged with an earlier one of the same size (sgpool-32's 640 bytes with
    // signal_cache's), so its name can be the other cache's.
    static unsigned pool_of(const void *obj) { return virt_to_slab(obj)->cache->size / sizeof(scatterlist); }
};

// The entries of a list, walked with sg_next.
std::vector<scatterlist *> walk(scatterlist *sgl)
{
    std::vector<scatterlist *> v;
    for (scatterlist *s = sgl; s; s = sg_next(s))
        v.push_back(s);
    return v;
}

} // namespace

TEST_F(sg, tables_take_204_entries_in_a_block_and_chain_the_rest)
{
    struct { unsigned n; std::vector<unsigned> blocks; } cases[] = {
        {1, {1}}, {204, {204}}, {205, {204, 2}}, {407, {204, 204}}, {408, {204, 204, 2}},
    };
    for (auto &c : cases) {
        allocs.clear();
        frees.clear();
        sg_table t;
        ASSERT_EQ(__sg_alloc_table(&t, c.n, SG_MAX_SINGLE_ALLOC, nullptr, 0, GFP_KERNEL, rec_alloc), 0);
        EXPECT_EQ(allocs, c.blocks) << c.n;
        EXPECT_EQ(t.nents, c.n);
        EXPECT_EQ(t.built_nents, c.n);
        auto v = walk(t.sgl);
        EXPECT_EQ(v.size(), c.n);
        EXPECT_EQ(sg_nents(t.sgl), int(c.n));
        EXPECT_TRUE(sg_is_last(v.back()));
        EXPECT_EQ(sg_last(t.sgl, c.n), v.back());
        if (c.n > 204) {
            EXPECT_TRUE(sg_is_chain(&t.sgl[203]));
            EXPECT_EQ(sg_chain_ptr(&t.sgl[203]), v[203]) << "the 204th entry is the next block's first";
        }
        __sg_free_table(&t, SG_MAX_SINGLE_ALLOC, 0, rec_free, t.built_nents);
        EXPECT_EQ(frees, c.blocks) << "the free walk returns every block";
        EXPECT_EQ(t.sgl, nullptr);
    }
    // The real allocator: one page for 204 entries, a page and a kmalloc block for 205.
    for (unsigned n : {204u, 205u}) {
        long pages0 = test_kernel::pages_in_use();
        sg_table t;
        ASSERT_EQ(sg_alloc_table(&t, n, GFP_KERNEL), 0);
        EXPECT_EQ(test_kernel::pages_in_use() - pages0, 1);
        EXPECT_EQ(live(), n == 205 ? 1 : 0);
        sg_free_table(&t);
        EXPECT_EQ(test_kernel::pages_in_use(), pages0);
        EXPECT_EQ(live(), 0);
    }
    sg_table t;
    EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
}

TEST_F(sg, a_failed_block_leaves_a_table_the_free_walk_frees_whole)
{
    // The second kmalloc block fails (the first is a page): -ENOMEM and nothing is left.
    long pages0 = test_kernel::pages_in_use();
    sg_table t;
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(sg_alloc_table(&t, 205, GFP_KERNEL), -ENOMEM);
    hosted_alloc_faults.fail_kmalloc = false;
    EXPECT_EQ(test_kernel::pages_in_use(), pages0);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(t.sgl, nullptr);
    // A caller's first chunk is used in place of the first block and never freed.
    scatterlist first[4];
    ASSERT_EQ(__sg_alloc_table(&t, 10, 8, first, 4, GFP_KERNEL, rec_alloc), 0);
    EXPECT_EQ(t.sgl, first);
    EXPECT_EQ(allocs, (std::vector<unsigned>{7})) << "3 in the first chunk, 7 in the next";
    EXPECT_EQ(walk(t.sgl).size(), 10u);
    __sg_free_table(&t, 8, 4, rec_free, t.built_nents);
    EXPECT_EQ(frees, (std::vector<unsigned>{7}));
}

TEST_F(sg, chained_tables_take_their_blocks_from_the_sgpools)
{
    sg_table t;
    ASSERT_EQ(sg_alloc_table_chained(&t, 128, nullptr, 0), 0);
    EXPECT_EQ(pool_of(t.sgl), 128u);
    EXPECT_EQ(walk(t.sgl).size(), 128u);
    EXPECT_FALSE(sg_is_chain(&t.sgl[127]));
    sg_free_table_chained(&t, 0);

    ASSERT_EQ(sg_alloc_table_chained(&t, 129, nullptr, 0), 0);
    EXPECT_EQ(pool_of(t.sgl), 128u);
    ASSERT_TRUE(sg_is_chain(&t.sgl[127])) << "127 entries and the link";
    EXPECT_EQ(pool_of(sg_chain_ptr(&t.sgl[127])), 8u);
    EXPECT_EQ(walk(t.sgl).size(), 129u);
    sg_free_table_chained(&t, 0);

    struct { unsigned n, pool; } sizes[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {33, 64}, {65, 128}};
    for (auto s : sizes) {
        scatterlist *b = sg_pool_alloc(s.n, GFP_KERNEL);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(pool_of(b), s.pool) << s.n;
        sg_pool_free(b, s.n);
    }

    // A first chunk that holds them all: nothing is allocated, nothing freed.
    scatterlist first[8];
    long live0 = live();
    ASSERT_EQ(sg_alloc_table_chained(&t, 8, first, 8), 0);
    EXPECT_EQ(t.sgl, first);
    EXPECT_EQ(t.nents, 8u);
    EXPECT_TRUE(sg_is_last(&first[7]));
    sg_free_table_chained(&t, 8);
    EXPECT_EQ(live(), live0);
    // One more than the first chunk: the first chunk links to a pool block of 2.
    ASSERT_EQ(sg_alloc_table_chained(&t, 9, first, 8), 0);
    EXPECT_EQ(t.sgl, first);
    ASSERT_TRUE(sg_is_chain(&first[7]));
    EXPECT_EQ(pool_of(sg_chain_ptr(&first[7])), 8u);
    EXPECT_EQ(walk(t.sgl).size(), 9u);
    sg_free_table_chained(&t, 8);
    // A first chunk of one entry cannot hold a link: it is ignored.
    ASSERT_EQ(sg_alloc_table_chained(&t, 3, first, 1), 0);
    EXPECT_NE(t.sgl, first);
    sg_free_table_chained(&t, 1);
}

TEST_F(sg, lengths_and_the_last_entry)
{
    scatterlist l[4];
    sg_init_table(l, 4);
    unsigned lens[] = {100, 200, 300, 400};
    for (int i = 0; i < 4; i++)
        l[i].length = lens[i];
    struct { u64 len; int nents; } cases[] = {{0, 0}, {1, 1}, {100, 1}, {101, 2}, {600, 3}, {1000, 4}, {1001, -EINVAL},
                                              {u64(1) << 33, -EINVAL}};
    for (auto c : cases)
        EXPECT_EQ(sg_nents_for_len(l, c.len), c.nents) << c.len;
    EXPECT_EQ(sg_last(l, 4), &l[3]);
    for (int i = 0; i < 4; i++)
        l[i].bus_len = lens[i];
    EXPECT_EQ(sg_nents_for_dma(l, 4, 128), 1 + 2 + 3 + 4);
}

TEST(sg_death, bad_calls_are_fatal_reports)
{
    test_kernel::boot("", true);
    scatterlist l[5];
    sg_init_table(l, 5); // the list goes on past 4 entries: no end mark at the 4th
    EXPECT_DEATH(sg_last(l, 4), "kernel BUG at lib/scatterlist.cpp");
    page *pg = alloc_page(GFP_KERNEL);
    EXPECT_DEATH(sg_assign_page(&l[0], reinterpret_cast<page *>(reinterpret_cast<char *>(pg) + 2)),
                 "kernel BUG at include/vorel/scatterlist.h");
    EXPECT_DEATH(sg_pool_alloc(129, GFP_KERNEL), "kernel BUG at lib/sg_pool.cpp");
    sg_table t;
    EXPECT_DEATH(sg_alloc_table_chained(&t, 0, nullptr, 0), "kernel BUG at lib/sg_pool.cpp");
    __free_page(pg);
}

namespace {

// A block of 64 frames to draw page runs from.
struct frames {
    page *base = alloc_pages(GFP_KERNEL, 6);
    ~frames() { __free_pages(base, 6); }
};

struct ref_entry {
    page *pg;
    unsigned offset, length;
    bool operator==(const ref_entry &o) const { return pg == o.pg && offset == o.offset && length == o.length; }
};

// The entries of a table built from pages: one per run of consecutive frames, a run ending
// when it holds max_segment bytes; the first has the offset, lengths follow the size.
std::vector<ref_entry> reference(const std::vector<page *> &pages, unsigned offset, unsigned long size,
                                 unsigned max_segment)
{
    max_segment &= ~4095u;
    std::vector<ref_entry> out;
    size_t i = 0;
    while (i < pages.size()) {
        size_t j = i + 1;
        while (j < pages.size() && pages[j] == pages[j - 1] + 1 && (j - i) * 4096 < max_segment)
            j++;
        unsigned long bytes = (j - i) * 4096 - offset;
        unsigned long len = std::min(size, bytes);
        out.push_back({pages[i], offset, unsigned(len)});
        size -= len;
        offset = 0;
        i = j;
    }
    return out;
}

std::vector<ref_entry> entries(sg_table *t)
{
    std::vector<ref_entry> v;
    for (scatterlist *s : walk(t->sgl))
        v.push_back({sg_page(s), s->pg_offset, s->length});
    return v;
}

} // namespace

TEST_F(sg, building_from_pages_matches_a_brute_force_reference)
{
    frames f;
    std::mt19937 rng(4242);
    for (int round = 0; round < 300; round++) {
        // Runs of frames with jumps, sometimes going back, sometimes 250 pages long with repeats.
        std::vector<page *> pages;
        size_t n = 1 + rng() % (round % 10 == 0 ? 250 : 40);
        unsigned pfn = rng() % 64;
        for (size_t k = 0; k < n; k++) {
            pages.push_back(f.base + pfn);
            pfn = rng() % 4 ? (pfn + 1) % 64 : rng() % 64;
        }
        unsigned offset = rng() % 2 ? rng() % 4096 : 0;
        unsigned tail = rng() % 4096;
        unsigned long size = n * 4096 - offset;
        if (size > tail)
            size -= tail;
        unsigned max_segment = rng() % 3 ? 4096 * (1 + rng() % 5) + rng() % 4096 : SCATTERLIST_MAX_SEGMENT;
        sg_table t;
        ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pages.data(), unsigned(n), offset, size, max_segment, GFP_KERNEL), 0);
        auto expect = reference(pages, offset, size, max_segment);
        ASSERT_EQ(entries(&t), expect) << "round " << round;
        EXPECT_EQ(t.nents, expect.size());
        sg_free_table(&t);
    }
    EXPECT_EQ(live(), 0);
}

TEST_F(sg, appending_grows_the_last_entry_while_frames_continue)
{
    frames f;
    sg_append_table a = {};
    page *run[8];
    for (int i = 0; i < 8; i++)
        run[i] = f.base + 10 + i;
    ASSERT_EQ(sg_alloc_append_table_from_pages(&a, run, 3, 0, 3 * 4096, 5 * 4096, 8, GFP_KERNEL), 0);
    EXPECT_EQ(a.sgt.nents, 1u);
    EXPECT_EQ(a.last_entry->length, 3u * 4096);
    EXPECT_FALSE(sg_is_last(a.last_entry)) << "pages are still to come";
    // The next pages continue the frames: the entry grows up to max_segment, then a new one.
    ASSERT_EQ(sg_alloc_append_table_from_pages(&a, run + 3, 5, 0, 5 * 4096, 5 * 4096, 0, GFP_KERNEL), 0);
    auto v = entries(&a.sgt);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], (ref_entry{run[0], 0, 5 * 4096}));
    EXPECT_EQ(v[1], (ref_entry{run[5], 0, 3 * 4096}));
    EXPECT_TRUE(sg_is_last(a.last_entry));
    EXPECT_EQ(a.sgt.built_nents, 2u);
    sg_free_append_table(&a);

    // Bad arguments: a warning, -EINVAL, nothing changed.
    warn_capture w;
    sg_append_table b = {};
    EXPECT_EQ(sg_alloc_append_table_from_pages(&b, run, 1, 0, 4096, 4095, 0, GFP_KERNEL), -EINVAL);
    ASSERT_EQ(sg_alloc_append_table_from_pages(&b, run, 1, 0, 4096, 8192, 4, GFP_KERNEL), 0);
    EXPECT_EQ(sg_alloc_append_table_from_pages(&b, run + 1, 1, 100, 4096, 8192, 0, GFP_KERNEL), -EINVAL)
        << "an offset when appending";
    EXPECT_EQ(w.traps, 2);
    EXPECT_EQ(b.sgt.nents, 1u);
    EXPECT_EQ(b.last_entry->length, 4096u);
    sg_free_append_table(&b);
}

TEST_F(sg, an_append_whose_block_fails_leaves_the_last_entry_as_it_was)
{
    frames f;
    sg_append_table a = {};
    // 203 entries of frames that never continue each other, with 10 pages still to come: one
    // full block of 204, its last entry free.
    std::vector<page *> first;
    for (unsigned k = 0; k < 203; k++)
        first.push_back(f.base + (2 * k) % 64);
    ASSERT_EQ(sg_alloc_append_table_from_pages(&a, first.data(), 203, 0, 203 * 4096, 1 << 20, 10, GFP_KERNEL), 0);
    ASSERT_EQ(a.alloc_nents, 204u);
    ASSERT_EQ(sg_page(a.last_entry), f.base + 20);
    // The next call merges a frame into the last entry, then needs two more entries: the
    // block's last must become a link to a new block, whose allocation fails.
    page *next[3] = {f.base + 21, f.base + 40, f.base + 50};
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(sg_alloc_append_table_from_pages(&a, next, 3, 0, 3 * 4096, 1 << 20, 0, GFP_KERNEL), -ENOMEM);
    hosted_alloc_faults.fail_kmalloc = false;
    EXPECT_EQ(a.last_entry->length, 4096u) << "the merged frame is given back";
    EXPECT_EQ(a.sgt.nents, 203u);
    ASSERT_EQ(sg_alloc_append_table_from_pages(&a, next, 3, 0, 3 * 4096, 1 << 20, 0, GFP_KERNEL), 0);
    auto v = entries(&a.sgt);
    ASSERT_EQ(v.size(), 205u);
    EXPECT_EQ(v[202], (ref_entry{f.base + 20, 0, 8192}));
    EXPECT_EQ(v[203], (ref_entry{f.base + 40, 0, 4096}));
    EXPECT_EQ(v[204], (ref_entry{f.base + 50, 0, 4096}));
    EXPECT_EQ(a.alloc_nents, 205u);
    sg_free_append_table(&a);
    EXPECT_EQ(live(), 0);
}

// One page appended while two more are announced makes a first block of 3 entries; the next
// append of 300 separate pages chains full blocks after it (204, then what remains).  The
// free walk must free each block by its own size: a walk that took every block for a full
// one would read the 3-entry block's 204th entry and free the kmalloc block as a page.
TEST_F(sg, an_append_table_with_a_short_first_block_is_freed_block_by_block)
{
    frames f;
    long pages0 = test_kernel::pages_in_use();
    sg_append_table a = {};
    page *one = f.base + 1;
    ASSERT_EQ(sg_alloc_append_table_from_pages(&a, &one, 1, 0, 4096, 1 << 20, 2, GFP_KERNEL), 0);
    EXPECT_EQ(a.alloc_nents, 3u);
    std::vector<page *> many;
    for (unsigned k = 0; k < 300; k++)
        many.push_back(f.base + 4 + (2 * k) % 58); // no page continues the one before it
    ASSERT_EQ(sg_alloc_append_table_from_pages(&a, many.data(), 300, 0, 300 * 4096, 1 << 20, 0, GFP_KERNEL), 0);
    // Blocks of 3, 204 and 96 entries: two links, 301 data entries.
    EXPECT_EQ(a.alloc_nents, 3u + 203 + 95);
    EXPECT_EQ(a.sgt.nents, 301u);
    auto v = entries(&a.sgt);
    ASSERT_EQ(v.size(), 301u);
    EXPECT_EQ(v[0], (ref_entry{one, 0, 4096}));
    for (unsigned k = 0; k < 300; k++)
        ASSERT_EQ(v[1 + k], (ref_entry{many[k], 0, 4096})) << k;
    EXPECT_TRUE(sg_is_last(a.last_entry));
    EXPECT_TRUE(sg_is_chain(&a.sgt.sgl[2]));
    sg_free_append_table(&a);
    EXPECT_EQ(a.sgt.sgl, nullptr);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(test_kernel::pages_in_use(), pages0) << "the 204-entry block went back as a page";
}

TEST_F(sg, element_lists_of_page_blocks)
{
    long pages0 = test_kernel::pages_in_use();
    unsigned n = 0;
    scatterlist *l = sgl_alloc(10000, GFP_KERNEL, &n);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(n, 3u);
    auto v = walk(l);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2]->length, 10000u - 8192);
    EXPECT_EQ(test_kernel::pages_in_use() - pages0, 3);
    sgl_free(l);
    l = sgl_alloc_order(3 * 8192, 1, true, GFP_KERNEL, &n);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(walk(l).size(), 4u) << "one more entry for a link";
    EXPECT_EQ(test_kernel::pages_in_use() - pages0, 6);
    sgl_free_order(l, 1);
    EXPECT_EQ(test_kernel::pages_in_use(), pages0);
    EXPECT_EQ(sgl_alloc(u64(1) << 32, GFP_KERNEL, &n), nullptr) << "more than 32 bits";
    EXPECT_EQ(sgl_alloc(0, GFP_KERNEL, &n), nullptr);
    hosted_alloc_faults.fail_pages_after = 3;
    EXPECT_EQ(sgl_alloc(5 * 4096, GFP_KERNEL, &n), nullptr);
    hosted_alloc_faults.fail_pages_after = 0;
    hosted_alloc_faults.fail_pages = false;
    EXPECT_EQ(test_kernel::pages_in_use(), pages0);
    EXPECT_EQ(live(), 0);
}

namespace {

// Entries with offsets and lengths that cross pages, over 8 frames, and their bytes in order.
struct spread : sg {
    page *base = nullptr;
    scatterlist l[5];
    std::string flat;
    void SetUp() override
    {
        sg::SetUp();
        base = alloc_pages(GFP_KERNEL, 3);
        auto *mem = static_cast<u8 *>(page_address(base));
        for (unsigned i = 0; i < 8 * 4096; i++)
            mem[i] = u8(i * 7 + i / 4096);
        struct { unsigned pg, off, len; } layout[] = {{0, 100, 5000}, {3, 4000, 200}, {5, 0, 4096}, {5, 5000, 3000}, {7, 4095, 1}};
        sg_init_table(l, 5);
        for (int i = 0; i < 5; i++) {
            sg_set_page(&l[i], base + layout[i].pg, layout[i].len, layout[i].off);
            flat.append(reinterpret_cast<char *>(mem) + layout[i].pg * 4096 + layout[i].off, layout[i].len);
        }
    }
    void TearDown() override
    {
        __free_pages(base, 3);
        sg::TearDown();
    }
};

} // namespace

TEST_F(spread, the_mapping_iterator_gives_the_bytes_a_page_at_most_at_a_time)
{
    sg_mapping_iter m;
    sg_miter_start(&m, l, 5, SG_MITER_FROM_SG);
    std::string got;
    while (sg_miter_next(&m)) {
        unsigned long a = reinterpret_cast<unsigned long>(m.addr);
        ASSERT_LE((a & 4095) + m.length, 4096u) << "a piece never crosses a page";
        EXPECT_EQ(static_cast<char *>(page_address(m.page)) + (a & 4095), m.addr);
        got.append(static_cast<char *>(m.addr), m.length);
    }
    sg_miter_stop(&m);
    EXPECT_EQ(got, flat);

    // Skipping lands where the flat copy says, from any point.
    for (size_t skip : {size_t(0), size_t(1), size_t(3996), size_t(5000), size_t(5199), size_t(9000)}) {
        sg_miter_start(&m, l, 5, SG_MITER_FROM_SG);
        ASSERT_TRUE(sg_miter_skip(&m, long(skip)));
        ASSERT_TRUE(sg_miter_next(&m));
        EXPECT_EQ(*static_cast<char *>(m.addr), flat[skip]) << skip;
        sg_miter_stop(&m);
    }
    sg_miter_start(&m, l, 5, SG_MITER_FROM_SG);
    EXPECT_FALSE(sg_miter_skip(&m, long(flat.size() + 1)));
    sg_miter_stop(&m);
    // A user that took less of a piece gets the rest first.
    sg_miter_start(&m, l, 5, SG_MITER_FROM_SG);
    ASSERT_TRUE(sg_miter_next(&m));
    m.used = 10;
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(*static_cast<char *>(m.addr), flat[10]);
    sg_miter_stop(&m);
}

TEST_F(spread, the_atomic_flag_holds_preemption_and_faults_off_while_mapped)
{
    sg_mapping_iter m;
    int preempt0 = preempt_count();
    sg_miter_start(&m, l, 5, SG_MITER_FROM_SG | SG_MITER_ATOMIC);
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(preempt_count(), preempt0 + 1);
    EXPECT_TRUE(pagefault_disabled());
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(preempt_count(), preempt0 + 1) << "the step drops, then takes them again";
    sg_miter_stop(&m);
    EXPECT_EQ(preempt_count(), preempt0);
    EXPECT_FALSE(pagefault_disabled());
    sg_miter_stop(&m);
    EXPECT_EQ(preempt_count(), preempt0) << "a second stop changes nothing";
}

TEST_F(spread, writing_through_the_iterator_clears_the_data_cache_clean_mark)
{
    for (unsigned flags : {SG_MITER_TO_SG, SG_MITER_FROM_SG}) {
        for (int i = 0; i < 8; i++)
            set_bit(PG_arch_1, &base[i].flags);
        sg_mapping_iter m;
        sg_miter_start(&m, l, 1, flags); // the first entry: pages 0 and 1
        while (sg_miter_next(&m))
            ;
        sg_miter_stop(&m);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(test_bit(PG_arch_1, &base[i].flags), flags == SG_MITER_FROM_SG || i > 1)
                << "page " << i << " flags " << flags;
    }
    warn_capture w;
    sg_mapping_iter m;
    sg_miter_start(&m, l, 5, 0);
    EXPECT_EQ(w.traps, 1) << "neither direction given";
}

TEST_F(spread, copies_to_and_from_a_buffer_match_the_flat_copy)
{
    std::vector<char> buf(flat.size() + 100);
    for (size_t skip : {size_t(0), size_t(7), size_t(4096), size_t(5150), flat.size() - 1, flat.size(), flat.size() + 5}) {
        for (size_t len : {size_t(1), size_t(300), size_t(9000), buf.size()}) {
            size_t expect = skip >= flat.size() ? 0 : std::min(len, flat.size() - skip);
            std::fill(buf.begin(), buf.end(), 'x');
            ASSERT_EQ(sg_pcopy_to_buffer(l, 5, buf.data(), len, long(skip)), expect) << skip << " " << len;
            EXPECT_EQ(std::string(buf.data(), expect), flat.substr(std::min(skip, flat.size()), expect));
            EXPECT_EQ(buf[expect], 'x');
        }
    }
    EXPECT_EQ(sg_copy_to_buffer(l, 5, buf.data(), buf.size()), flat.size());
    // Writing: a pattern goes in at an offset, and reads back from the list.
    std::string pattern(6000, '\0');
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = char(i * 13 + 5);
    ASSERT_EQ(sg_pcopy_from_buffer(l, 5, pattern.data(), pattern.size(), 1234), pattern.size());
    std::string expect = flat;
    expect.replace(1234, pattern.size(), pattern);
    ASSERT_EQ(sg_copy_to_buffer(l, 5, buf.data(), flat.size()), flat.size());
    EXPECT_EQ(std::string(buf.data(), flat.size()), expect);
    // Zeroing: 300 bytes from 5100, across the second and third entries.
    EXPECT_EQ(sg_zero_buffer(l, 5, 300, 5100), 300u);
    expect.replace(5100, 300, std::string(300, '\0'));
    EXPECT_EQ(sg_zero_buffer(l, 5, 10, long(flat.size())), 0u);
    ASSERT_EQ(sg_copy_to_buffer(l, 5, buf.data(), flat.size()), flat.size());
    EXPECT_EQ(std::string(buf.data(), flat.size()), expect);
    // Only as many entries as asked are copied.
    EXPECT_EQ(sg_copy_to_buffer(l, 2, buf.data(), buf.size()), 5200u);
    EXPECT_EQ(sg_copy_from_buffer(l, 1, pattern.data(), pattern.size()), 5000u);
}

TEST_F(spread, the_page_iterator_visits_each_page_of_each_entry)
{
    sg_page_iter it;
    std::vector<page *> got;
    __sg_page_iter_start(&it, l, 5, 0);
    while (__sg_page_iter_next(&it))
        got.push_back(sg_page_iter_page(&it));
    // Entry pages, counted from each entry's page through its offset and length: 0-1
    // (100+5000), 3-4 (4000+200), 5 (0+4096), 5-6 (5000+3000 from page 5), 7 (4095+1).
    std::vector<page *> expect = {base + 0, base + 1, base + 3, base + 4, base + 5, base + 5, base + 6, base + 7};
    EXPECT_EQ(got, expect);
    got.clear();
    __sg_page_iter_start(&it, l, 5, 1);
    while (__sg_page_iter_next(&it))
        got.push_back(sg_page_iter_page(&it));
    EXPECT_EQ(got.front(), base + 1) << "from the second page on";
    // The DMA form counts the mapped lengths.
    scatterlist d[2];
    sg_init_table(d, 2);
    sg_set_page(&d[0], base, 100, 0);
    sg_set_page(&d[1], base + 4, 100, 0);
    d[0].bus_len = 3 * 4096;
    d[0].bus_addr = 0x10000;
    d[1].bus_len = 1;
    d[1].bus_addr = 0x80000;
    sg_dma_page_iter di;
    __sg_page_iter_start(&di.base, d, 2, 0);
    std::vector<dma_addr_t> dmas;
    while (__sg_page_iter_dma_next(&di))
        dmas.push_back(sg_page_iter_dma_address(&di));
    EXPECT_EQ(dmas, (std::vector<dma_addr_t>{0x10000, 0x11000, 0x12000, 0x80000}));
}

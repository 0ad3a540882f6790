// Scatter walks on real scatterlists (chained tables over pages of the page allocator) against
// flat copies, the clean marks of written pages, in-place copies, fast-forwarding, and the end
// of a list; and the request queue and the big-endian counter.
#include "crypto_env.h"
#include "oracle.h"

#include <vorel/crypto/scatterwalk.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/page-flags.h>

using namespace vorel;
using namespace crypto_test;

namespace {

// Copies between a three-part scatterlist and flat vectors and compares the two. Tests using this
// fixture run their body through run() and build a chained list. It is loaded with fill() and
// checked with at() and contents(), which find bytes by plain arithmetic and so do not depend on
// the helpers under test. Written pages are detected through PG_arch_1, and warnings through
// warn_capture::traps. The two tests at the end use neither fixture nor list: one compares
// counters with expected bytes, the other follows a request queue through filling, backlog and
// draining.
struct walks : crypto_env {};

// A chained list: entry A starts at offset 4000 of four contiguous pages and runs 5000 bytes
// (crossing two page boundaries), then a chain link to a second table with B (200 bytes at 100
// of its own page), an empty entry and C (333 bytes at 3900, crossing into the next page).
struct chained {
    page *big, *small, *tail;
    // The second slot of t1 carries the chain link, so the list has four real entries: A, B, the
    // empty one and C.
    scatterlist t1[2], t2[3];
    static constexpr unsigned total = 5000 + 200 + 333;
    chained()
    {
        big = alloc_pages(GFP_KERNEL, 2);
        small = alloc_page(GFP_KERNEL);
        tail = alloc_pages(GFP_KERNEL, 1);
        sg_init_table(t1, 2);
        // A ends at 4000 + 5000 = 9000: 96 bytes on the first page, 4096 on the second, 808 on the
        // third. The fourth page holds no list bytes, so a write there shows up as a stray.
        sg_set_page(&t1[0], big, 5000, 4000);
        sg_init_table(t2, 3);
        sg_chain(t1, 2, t2);
        sg_set_page(&t2[0], small, 200, 100);
        // With no length this entry supplies no bytes, so a walk has to step past it between B and
        // C.
        sg_set_page(&t2[1], small, 0, 0);
        // C ends at 3900 + 333 = 4233, with 196 bytes on the first page and 137 on the second.
        sg_set_page(&t2[2], tail, 333, 3900);
    }
    ~chained()
    {
        // The orders must match the allocations: 2 for four pages, 1 for two. The tables still
        // point at these pages, so the list must not be walked after this.
        __free_pages(big, 2);
        __free_page(small);
        __free_pages(tail, 1);
    }
    scatterlist *list() { return t1; }
    // The byte at position i of the list.
    u8 *at(unsigned i)
    {
        // Positions 0-4999 are A, 5000-5199 B, and the rest C; 5250 gives offset 3950 of tail. The
        // caller keeps i below total. Contiguous pages let the sum run across page boundaries.
        if (i < 5000)
            return static_cast<u8 *>(page_address(big)) + 4000 + i;
        if (i < 5200)
            return static_cast<u8 *>(page_address(small)) + 100 + (i - 5000);
        return static_cast<u8 *>(page_address(tail)) + 3900 + (i - 5200);
    }
    // The message needs at least total bytes. These are plain stores, so they leave the PG_arch_1
    // marks as they were.
    void fill(const std::vector<u8> &m)
    {
        for (unsigned i = 0; i < total; i++)
            *at(i) = m[i];
    }
    std::vector<u8> contents()
    {
        std::vector<u8> v(total);
        for (unsigned i = 0; i < total; i++)
            v[i] = *at(i);
        return v;
    }
    // A set PG_arch_1 means clean. The n page structures must follow one another, as those of a
    // single allocation do.
    static void mark_clean(page *p, int n)
    {
        for (int i = 0; i < n; i++)
            set_bit(PG_arch_1, &p[i].flags);
    }
    static bool clean(page *p) { return test_bit(PG_arch_1, &p->flags); }
};

} // namespace

// Every start with a set of lengths, and every length from a set of starts, equal a copy of the
// flat message; copies into the list change exactly the bytes asked.
TEST_F(walks, copies_from_and_to_a_chained_list_equal_flat_copies)
{
    run([] {
        chained c;
        std::vector<u8> m = message(chained::total, 1);
        c.fill(m);
        // A has 96 bytes before its first page boundary, so 95, 96 and 97 stop short of it, on it
        // and past it when starting at 0. 4096 and 4097 do the same for a full page.
        std::vector<unsigned> lengths = {0, 1, 2, 95, 96, 97, 200, 4096, 4097};
        std::vector<unsigned> starts = {0, 1, 95, 96, 4095, 4096, 4999, 5000, 5001, 5199, 5200, 5400};
        std::vector<u8> buf(chained::total + 8);
        for (unsigned start = 0; start <= chained::total; start++)
            for (unsigned len : lengths) {
                // A copy past the end would warn and break the check for zero traps below.
                if (start + len > chained::total)
                    continue;
                // Refilling removes the previous copy's bytes, so a copy that wrote too little
                // cannot match on leftovers, and buf[len] serves as a guard byte.
                std::fill(buf.begin(), buf.end(), 0xee);
                memcpy_from_sglist(buf.data(), c.list(), start, len);
                ASSERT_EQ(std::memcmp(buf.data(), m.data() + start, len), 0) << start << "+" << len;
                ASSERT_EQ(buf[len], 0xee) << "nothing beyond " << start << "+" << len;
            }
        // Lengths go up by 1 to 300 and then by 97 (300, 397, 494), so long copies end at many
        // different page offsets.
        for (unsigned start : starts)
            for (unsigned len = 0; start + len <= chained::total; len += (len < 300 ? 1 : 97)) {
                memcpy_from_sglist(buf.data(), c.list(), start, len);
                ASSERT_EQ(std::memcmp(buf.data(), m.data() + start, len), 0) << start << "+" << len;
            }
        // Into the list.
        std::vector<u8> src = message(chained::total, 2);
        for (unsigned start : starts)
            for (unsigned len : lengths) {
                if (start + len > chained::total)
                    continue;
                // The list is restored before each copy, so the comparison of all 5533 bytes also
                // finds a stray write outside the requested range.
                c.fill(m);
                memcpy_to_sglist(c.list(), start, src.data(), len);
                std::vector<u8> want = m;
                std::memcpy(want.data() + start, src.data(), len);
                ASSERT_EQ(c.contents(), want) << start << "+" << len;
            }
        EXPECT_EQ(warn_capture::traps, 0);
    });
}

TEST_F(walks, written_pages_lose_their_clean_mark_and_read_ones_keep_it)
{
    run([] {
        chained c;
        chained::mark_clean(c.big, 4);
        chained::mark_clean(c.small, 1);
        chained::mark_clean(c.tail, 2);
        std::vector<u8> src = message(300, 3), buf(chained::total);
        memcpy_from_sglist(buf.data(), c.list(), 0, chained::total);
        EXPECT_TRUE(chained::clean(c.big) && chained::clean(c.big + 1) && chained::clean(c.big + 2));
        // 100 bytes from 4150 (8150.. of A's pages): its second and third pages, no others.
        memcpy_to_sglist(c.list(), 4150, src.data(), 100);
        // The copy covers offsets 8150 to 8249 of A's pages: 42 bytes before the boundary at 8192
        // and 58 after it. The first and fourth pages must therefore stay clean.
        EXPECT_TRUE(chained::clean(c.big));
        EXPECT_FALSE(chained::clean(c.big + 1));
        EXPECT_FALSE(chained::clean(c.big + 2));
        EXPECT_TRUE(chained::clean(c.big + 3));
        EXPECT_TRUE(chained::clean(c.small));
        // Across B into C's two pages.
        memcpy_to_sglist(c.list(), 5150, src.data(), 250);
        // Positions 5150 to 5399 are the last 50 bytes of B and the first 200 of C. C has 196
        // bytes on its first page, so just 4 reach the second, enough to clear that mark too.
        EXPECT_FALSE(chained::clean(c.small));
        EXPECT_FALSE(chained::clean(c.tail));
        EXPECT_FALSE(chained::clean(c.tail + 1));
    });
}

TEST_F(walks, a_list_copied_onto_itself_copies_nothing_and_another_list_gets_the_bytes)
{
    run([] {
        chained a, b;
        std::vector<u8> m = message(chained::total, 4), other = message(chained::total, 5);
        a.fill(m);
        b.fill(other);
        // Copying a list onto itself leaves equal contents whether or not bytes move, so the marks
        // are what reveals a write.
        chained::mark_clean(a.big, 4);
        memcpy_sglist(a.list(), a.list(), chained::total);
        EXPECT_EQ(a.contents(), m);
        EXPECT_TRUE(chained::clean(a.big + 1)) << "nothing written in place";
        // 5100 ends halfway through B, so the last 433 bytes of b must keep their old values.
        memcpy_sglist(b.list(), a.list(), 5100);
        std::vector<u8> want = m;
        std::copy(other.begin() + 5100, other.end(), want.begin() + 5100);
        EXPECT_EQ(b.contents(), want);
        memcpy_sglist(b.list(), a.list(), 0);
        EXPECT_EQ(warn_capture::traps, 0);
    });
}

TEST_F(walks, fast_forwarding_describes_the_rest_of_the_list_and_stops_at_its_end)
{
    run([] {
        chained c;
        std::vector<u8> m = message(chained::total, 6);
        c.fill(m);
        // Two slots are needed: the first describes what is left of the current entry, the second
        // links to the entries after it.
        scatterlist two[2];
        // With nothing to skip the original list comes back and the two slots are not used.
        EXPECT_EQ(scatterwalk_ffwd(two, c.list(), 0), c.list());
        // Offsets and lengths follow from the layout: skipping 5300 lands 100 bytes into C, giving
        // offset 3900 + 100 = 4000 and length 333 - 100 = 233.
        struct {
            unsigned skip;
            page *pg;
            unsigned offset, length;
            bool last;
        } cases[] = {
            {10, c.big, 4010, 4990, false},
            {5000, c.small, 100, 200, false},  // the whole first entry: the start of the second
            {5100, c.small, 200, 100, false},
            {5200, c.tail, 3900, 333, true},   // the empty entry is passed over
            {5300, c.tail, 4000, 233, true},
            {chained::total, c.tail, 4233, 0, true}, // the exact end: one empty entry
        };
        for (auto &k : cases) {
            scatterlist *s = scatterwalk_ffwd(two, c.list(), k.skip);
            ASSERT_EQ(s, two) << k.skip;
            EXPECT_EQ(sg_page(&two[0]), k.pg) << k.skip;
            EXPECT_EQ(two[0].pg_offset, k.offset) << k.skip;
            EXPECT_EQ(two[0].length, k.length) << k.skip;
            EXPECT_EQ(sg_is_last(&two[0]), k.last) << k.skip;
            if (!k.last)
                EXPECT_TRUE(sg_is_chain(&two[1])) << k.skip;
            // Reading the remainder through the returned list also follows the link in two[1]. For
            // the exact end the vector is empty and the copy has length 0.
            std::vector<u8> rest(chained::total - k.skip);
            memcpy_from_sglist(rest.data(), s, 0, unsigned(rest.size()));
            EXPECT_TRUE(std::equal(rest.begin(), rest.end(), m.begin() + k.skip)) << k.skip;
        }
        EXPECT_EQ(warn_capture::traps, 0);
        // Beyond the end: the same as the end, with a warning.
        scatterwalk_ffwd(two, c.list(), chained::total + 10);
        EXPECT_EQ(two[0].length, 0u);
        EXPECT_TRUE(sg_is_last(&two[0]));
        // The count was zero just before, so this one warning belongs to the skip past the end.
        EXPECT_EQ(warn_capture::traps, 1);
    });
}

TEST_F(walks, a_copy_past_the_end_copies_what_the_list_holds_and_warns_once)
{
    run([] {
        chained c;
        std::vector<u8> m = message(chained::total, 7);
        c.fill(m);
        std::vector<u8> buf(chained::total + 100, 0xee);
        // The list holds 5533 - 5300 = 233 bytes from here, so 267 of the 500 asked for do not
        // exist.
        memcpy_from_sglist(buf.data(), c.list(), 5300, 500);
        EXPECT_EQ(std::memcmp(buf.data(), m.data() + 5300, chained::total - 5300), 0);
        EXPECT_EQ(buf[chained::total - 5300], 0xee);
        EXPECT_EQ(warn_capture::traps, 1);
        memcpy_from_sglist(buf.data(), c.list(), 5300, 500);
        EXPECT_EQ(warn_capture::traps, 1) << "once";
        // Into the list: the bytes that exist are written, nothing after the last entry.
        u8 *after = static_cast<u8 *>(page_address(c.tail)) + 4233;
        // These 16 bytes lie directly behind C but still inside tail's two pages, so an overrun
        // would hit memory the test owns.
        std::memset(after, 0x77, 16);
        std::vector<u8> src = message(100, 8);
        memcpy_to_sglist(c.list(), 5500, src.data(), 100);
        EXPECT_EQ(std::memcmp(c.at(5500), src.data(), 33), 0);
        EXPECT_EQ(after[0], 0x77);
        // The write warns although the read already has, so the two directions each warn once on
        // their own.
        EXPECT_EQ(warn_capture::traps, 2);
        memcpy_to_sglist(c.list(), 5500, src.data(), 100);
        EXPECT_EQ(warn_capture::traps, 2) << "once";
    });
}

TEST_F(walks, a_walk_steps_within_entries_and_skips_forward)
{
    run([] {
        chained c;
        scatter_walk w;
        scatterwalk_start(&w, c.list());
        std::vector<unsigned> steps;
        // The request is larger than any entry, so the walk picks the step size, and 0 ends the
        // loop. A gives 4096 + 904 although it starts at offset 4000: steps are capped at a page's
        // length, not cut at page boundaries. The empty entry gives no step.
        for (unsigned n; (n = scatterwalk_next(&w, 100000));) {
            steps.push_back(n);
            // This moves the walk on by n; without it the next call would offer the same bytes
            // again.
            scatterwalk_done_src(&w, n);
        }
        EXPECT_EQ(steps, (std::vector<unsigned>{4096, 904, 200, 333})) << "a page at most, within an entry";
        scatterwalk_start(&w, c.list());
        scatterwalk_skip(&w, 5000);
        // The offset counts from the start of the entry's page, so the end of A is 4000 + 5000 =
        // 9000. The move to B waits until another byte is needed.
        EXPECT_EQ(w.sg, &c.t1[0]) << "the end of an entry stays in it";
        EXPECT_EQ(w.offset, 9000u);
        scatterwalk_skip(&w, 1);
        EXPECT_EQ(w.sg, &c.t2[0]);
        EXPECT_EQ(w.offset, 101u);
    });
}

TEST(crypto_inc, adds_one_to_a_big_endian_counter_of_any_length)
{
    // The carry runs from the last byte towards the first. In the nine-byte case five 0xff bytes
    // become 0, the carry makes the byte before them 1, and 0xaa stays. A counter of all 0xff
    // wraps to zero and the carry is lost.
    struct {
        std::vector<u8> in, out;
    } cases[] = {
        {{0, 0, 0, 0xff}, {0, 0, 1, 0}},
        {{0, 1, 0xff, 0xff, 0xff, 0xff}, {0, 2, 0, 0, 0, 0}},
        {{0xff, 0xff, 0xff}, {0, 0, 0}},
        {{0x12, 0xff}, {0x13, 0}},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {{1, 2, 3, 4, 0xff, 0xff, 0xff, 0xfe}, {1, 2, 3, 4, 0xff, 0xff, 0xff, 0xff}},
        {{0xaa, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff}, {0xaa, 0, 0, 1, 0, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        std::vector<u8> v = c.in;
        crypto_inc(v.data(), unsigned(v.size()));
        EXPECT_EQ(v, c.out) << hex(c.in);
    }
}

TEST(crypto_queue, full_queues_refuse_or_backlog_and_dequeue_in_order)
{
    crypto_queue q;
    crypto_init_queue(&q, 2);
    // Zeroed requests have no backlog flag, so r[0], r[1] and r[4] may not go beyond the limit of
    // 2.
    crypto_async_request r[5] = {};
    r[2].flags = r[3].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
    EXPECT_EQ(crypto_enqueue_request(&q, &r[0]), -EINPROGRESS);
    EXPECT_EQ(crypto_enqueue_request(&q, &r[1]), -EINPROGRESS);
    EXPECT_EQ(crypto_enqueue_request(&q, &r[4]), -ENOSPC);
    EXPECT_EQ(crypto_queue_len(&q), 2u);
    // Here -EBUSY still means queued: the length reaches 4 below, while r[4], refused with
    // -ENOSPC, was never linked.
    EXPECT_EQ(crypto_enqueue_request(&q, &r[2]), -EBUSY);
    EXPECT_EQ(q.backlog, &r[2].list);
    EXPECT_EQ(crypto_enqueue_request(&q, &r[3]), -EBUSY);
    EXPECT_EQ(q.backlog, &r[2].list) << "the first backlogged request";
    EXPECT_EQ(crypto_queue_len(&q), 4u);
    EXPECT_EQ(crypto_dequeue_request(&q), &r[0]);
    // Taking one request out lets r[2] leave the backlog, so the pointer moves on to r[3].
    EXPECT_EQ(q.backlog, &r[3].list);
    // Back at the head of a full queue: the backlog moves one back.
    crypto_enqueue_request_head(&q, &r[0]);
    EXPECT_EQ(q.backlog, &r[2].list);
    for (int i : {0, 1, 2, 3})
        EXPECT_EQ(crypto_dequeue_request(&q), &r[i]);
    EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
    // A backlog pointer equal to the list head means nothing is backlogged.
    EXPECT_EQ(q.backlog, &q.list);
}

// FIFOs: sizes from allocation and from a caller's buffer, element and record FIFOs against
// std::deque with counters that wrap past 2^32, records cut to what their header holds, short
// reads, the linear views of a wrapping ring, user copies limited by space and by faults, and
// the scatterlist pieces of DMA preparation.
#include <deque>
#include <random>
#include <vector>

#include <tests/shared/user_memory.h>
#include <vorel/dma-mapping.h>
#include <vorel/errno.h>
#include <vorel/kfifo.h>
#include <vorel/mmzone.h>
#include <vorel/scatterlist.h>

#include "support.h"

using namespace vorel;

namespace {

using fifos = dstest::booted;

// Counters just below the wrap, with nothing in the FIFO.
void near_wrap(__kfifo *f, unsigned below = 7)
{
    // Equal counters mean an empty FIFO, so any common value works. The default gives 0xfffffff9,
    // and the eighth element then takes the counter past 2^32. Call this after allocation, which
    // sets both counters to 0.
    f->in = f->out = 0u - below;
}

} // namespace

// Each case runs allocate, check, free, including the cases that fail. A failed allocation must
// therefore leave a FIFO that __kfifo_free accepts, with a null data pointer, a zero mask and zero
// counters.
TEST_F(fifos, allocation_rounds_up_to_a_power_of_two_of_at_least_two)
{
    struct {
        unsigned size;
        size_t esize;
        int err;
        unsigned capacity;
    } cases[] = {
        {100, 1, 0, 128}, {128, 1, 0, 128}, {2, 4, 0, 2},  {3, 12, 0, 4},
        {1, 1, -EINVAL, 0}, {0, 1, -EINVAL, 0}, {10, 0, -EINVAL, 0},
        {0x80000001u, 1, -ENOMEM, 0}, // a capacity of 2^32
        {1u << 30, 8, -ENOMEM, 0},    // 2^33 bytes
    };
    for (auto &c : cases) {
        __kfifo f;
        EXPECT_EQ(__kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL), c.err) << c.size << " x " << c.esize;
        // The mask is the capacity less one. A failed allocation leaves the mask at 0, hence the 1
        // expected here, while 100 elements round up to 128 and a mask of 127.
        EXPECT_EQ(f.mask + 1, c.err ? 1u : c.capacity);
        EXPECT_EQ(f.in, 0u);
        EXPECT_EQ(f.out, 0u);
        EXPECT_EQ(f.data == nullptr, c.err != 0);
        __kfifo_free(&f);
        EXPECT_EQ(f.data, nullptr);
    }
    hosted_alloc_faults.fail_kmalloc = true;
    __kfifo f;
    EXPECT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(f.mask, 0u);
    hosted_alloc_faults.fail_kmalloc = false;
    // The FIFO of the forced failure is not freed, so a count of 0 also shows that the failing
    // path kept no memory.
    EXPECT_EQ(live(), 0);
}

// Rounding goes down here, since the buffer cannot grow: 100 bytes of 4-byte elements are 25
// elements, of which 16 are used. Seven bytes hold one element, below the minimum of two, and are
// refused.
TEST_F(fifos, a_callers_buffer_holds_the_largest_power_of_two_of_elements)
{
    struct {
        unsigned bytes;
        size_t esize;
        int err;
        unsigned capacity;
    } cases[] = {{100, 4, 0, 16}, {64, 4, 0, 16}, {8, 4, 0, 2}, {7, 4, -EINVAL, 0},
                 {3, 4, -EINVAL, 0}, {4096, 1, 0, 4096}, {4095, 1, 0, 2048}, {10, 0, -EINVAL, 0}};
    static u8 buffer[4096];
    for (auto &c : cases) {
        __kfifo f;
        EXPECT_EQ(__kfifo_init(&f, buffer, c.bytes, c.esize), c.err) << c.bytes << " / " << c.esize;
        if (!c.err)
            EXPECT_EQ(f.mask + 1, c.capacity) << c.bytes << " / " << c.esize;
        else
            EXPECT_EQ(f.mask, 0u);
        // The pointer is stored even when the size is refused, so a non-null data field does not
        // show that the call succeeded. The buffer is static and stays the caller's, which is why
        // no __kfifo_free follows.
        EXPECT_EQ(f.data, buffer);
    }
}

// Random puts, gets, peeks and linear views run against a byte deque. The element sizes 3 and 12
// are there because offsets must be scaled by multiplication and not only by shifts. FIFO calls
// count in elements and the model in bytes, so each comparison converts by esize.
TEST_F(fifos, elements_in_and_out_match_a_deque_across_the_counters_wrap)
{
    std::mt19937 rng(5);
    for (size_t esize : {size_t(1), size_t(4), size_t(3), size_t(12)}) {
        __kfifo f;
        ASSERT_EQ(__kfifo_alloc(&f, 50, esize, GFP_KERNEL), 0);
        // The request for 50 gives 64 slots. The counters start at 0xffffff9c, so the wrap comes
        // after 100 elements, once the ring has already been filled from different offsets.
        near_wrap(&f, 100);
        std::deque<u8> model; // bytes
        unsigned cap = f.mask + 1;
        for (int step = 0; step < 5000; step++) {
            // Requests reach up to four elements more than the capacity, so both full and empty
            // limits are met often.
            unsigned n = rng() % (cap + 5);
            // The extra byte keeps the vector from being empty when n is 0.
            std::vector<u8> buf(size_t(n) * esize + 1);
            switch (rng() % 4) {
            case 0:
            case 1: {
                for (auto &b : buf)
                    b = u8(rng());
                unsigned want = std::min<unsigned>(n, cap - unsigned(model.size() / esize));
                ASSERT_EQ(__kfifo_in(&f, buf.data(), n), want) << step;
                model.insert(model.end(), buf.begin(), buf.begin() + long(want * esize));
                break;
            }
            case 2: {
                bool peek = rng() & 1;
                unsigned want = std::min<unsigned>(n, unsigned(model.size() / esize));
                unsigned got = peek ? __kfifo_out_peek(&f, buf.data(), n) : __kfifo_out(&f, buf.data(), n);
                ASSERT_EQ(got, want) << step;
                ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + long(got * esize), model.begin())) << step;
                if (!peek)
                    model.erase(model.begin(), model.begin() + long(got * esize));
                break;
            }
            case 3: {
                unsigned tail;
                unsigned got = __kfifo_out_linear(&f, &tail, n);
                EXPECT_EQ(tail, f.out & f.mask);
                // A linear view has a third limit, the distance to the ring's end. With 64 slots,
                // a tail of 60 and 10 elements stored, a request for 20 gives 4. The view consumes
                // nothing, so the model stays unchanged.
                unsigned want = std::min({n, unsigned(model.size() / esize), cap - tail});
                ASSERT_EQ(got, want) << step;
                ASSERT_TRUE(std::equal(model.begin(), model.begin() + long(got * esize),
                                       static_cast<u8 *>(f.data) + tail * esize))
                    << step;
                break;
            }
            }
            // The used count is the unsigned difference of the counters, which stays right when in
            // has wrapped and out has not.
            ASSERT_EQ(__kfifo_used(&f) * esize, model.size());
            ASSERT_EQ(__kfifo_unused(&f) + __kfifo_used(&f), cap);
        }
        // At most 64 elements enter per step, so 5000 steps add far less than 2^31. A value in the
        // lower half can only come from passing 2^32.
        EXPECT_LT(f.in, 0x80000000u) << "the counters wrapped";
        __kfifo_free(&f);
    }
}

// The model keeps payloads only, and the header bytes are added when space is worked out. A
// one-byte header can state at most 255 and a two-byte one 65535, and the ring sizes are chosen to
// hold several records of either kind.
TEST_F(fifos, records_match_a_deque_and_are_cut_to_what_their_header_holds)
{
    std::mt19937 rng(8);
    for (size_t recsize : {size_t(1), size_t(2)}) {
        __kfifo f;
        ASSERT_EQ(__kfifo_alloc(&f, recsize == 1 ? 1024 : 1 << 17, 1, GFP_KERNEL), 0);
        near_wrap(&f, 3);
        std::deque<std::vector<u8>> model;
        unsigned max = recsize == 1 ? 255 : 65535;
        for (int step = 0; step < 3000; step++) {
            // Two draws in three give a length below half the limit. The others run from max - 5
            // to max + 94, on both sides of the cut.
            unsigned len = rng() % 3 ? rng() % (max / 2) : max - 5 + rng() % 100; // some beyond the limit
            if (rng() % 2) {
                std::vector<u8> rec(len);
                for (auto &b : rec)
                    b = u8(rng());
                unsigned stored = std::min(len, max);
                size_t used = 0;
                for (auto &r : model)
                    used += r.size() + recsize;
                // Room is judged by the cut length plus the header. With 750 bytes used in a ring
                // of 1024, a request for 300 needs 255 + 1 and fits, although 301 bytes would not.
                // A record that does not fit is refused whole, never stored in part.
                bool fits = used + stored + recsize <= f.mask + 1;
                // A record of length 0 returns 0 just as a refusal does. The model still holds it
                // when it fits, and the length check at the front tells the two apart later.
                ASSERT_EQ(__kfifo_in_r(&f, rec.data(), len, recsize), fits ? stored : 0u) << step;
                if (fits)
                    model.push_back(std::vector<u8>(rec.begin(), rec.begin() + stored));
            } else if (!model.empty()) {
                const std::vector<u8> &want = model.front();
                ASSERT_EQ(__kfifo_len_r(&f, recsize), want.size());
                unsigned room = rng() % (unsigned(want.size()) + 10);
                std::vector<u8> buf(room + 1);
                switch (rng() % 3) {
                case 0: // a peek consumes nothing
                    ASSERT_EQ(__kfifo_out_peek_r(&f, buf.data(), room, recsize), std::min<size_t>(room, want.size()));
                    break;
                case 1: // a short read drops the rest of the record
                    ASSERT_EQ(__kfifo_out_r(&f, buf.data(), room, recsize), std::min<size_t>(room, want.size()));
                    // This comparison has to come before pop_front, because want refers to the
                    // model's front element.
                    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + long(std::min<size_t>(room, want.size())),
                                           want.begin()));
                    model.pop_front();
                    break;
                case 2:
                    __kfifo_skip_r(&f, recsize);
                    model.pop_front();
                    break;
                }
            } else {
                u8 b;
                EXPECT_EQ(__kfifo_out_r(&f, &b, 1, recsize), 0u) << "empty";
            }
        }
        __kfifo_free(&f);
    }
}

// The header and the bytes stored must agree. If the header kept only the low byte of 300, a
// reader would take 44 bytes and then read the next header from the middle of this record's data.
TEST_F(fifos, a_record_longer_than_its_header_holds_is_cut_and_later_records_stay_whole)
{
    __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
    std::vector<u8> big(300), small = {1, 2, 3};
    for (size_t i = 0; i < big.size(); i++)
        big[i] = u8(i);
    EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
    EXPECT_EQ(__kfifo_max_r(300, 2), 300u);
    EXPECT_EQ(__kfifo_in_r(&f, big.data(), 300, 1), 255u);
    EXPECT_EQ(__kfifo_in_r(&f, small.data(), 3, 1), 3u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 255u) << "not 300 mod 256 = 44";
    std::vector<u8> out(300);
    EXPECT_EQ(__kfifo_out_r(&f, out.data(), 300, 1), 255u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 255, big.begin()));
    EXPECT_EQ(__kfifo_out_r(&f, out.data(), 300, 1), 3u);
    EXPECT_EQ(out[2], 3);
    // Both counters have moved by 256 for the first record and 4 for the second, headers included.
    // Any disagreement over the cut would leave them apart.
    EXPECT_EQ(f.in, f.out);

    // From user memory too.
    void *u = test_user::place(big.data(), big.size());
    // Starting from a value no check expects shows that the call itself writes the count.
    unsigned copied = 99;
    EXPECT_EQ(__kfifo_from_user_r(&f, u, 300, &copied, 1), 0);
    EXPECT_EQ(copied, 255u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 255u);
    void *back = test_user::place(nullptr, 300);
    EXPECT_EQ(__kfifo_to_user_r(&f, back, 300, &copied, 1), 0);
    EXPECT_EQ(copied, 255u);
    EXPECT_EQ(test_user::read(back, 255), std::string(big.begin(), big.begin() + 255));
    __kfifo_free(&f);
}

// Linear views give an offset and a length instead of copying, so they can cover only bytes that
// lie together in memory. The record form must also step over the header and stop at the record's
// end.
TEST_F(fifos, linear_views_of_a_wrapping_ring_stop_at_its_end)
{
    __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), 0);
    near_wrap(&f, 0);
    f.in = f.out = 0x1000000c; // ring offset 12
    u8 rec[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    ASSERT_EQ(__kfifo_in_r(&f, rec, 10, 1), 10u);
    // The header sits at 12, the data at 13, 14, 15 and then wraps to 0.
    unsigned tail = 0;
    EXPECT_EQ(__kfifo_out_linear_r(&f, &tail, 100, 1), 3u) << "up to the buffer's end";
    EXPECT_EQ(tail, 13u) << "a ring offset";
    EXPECT_EQ(static_cast<u8 *>(f.data)[tail], 10);
    // The caller's limit applies when it is smaller than the piece. The record is still in place
    // afterwards, since only the skip below removes it.
    EXPECT_EQ(__kfifo_out_linear_r(&f, &tail, 2, 1), 2u);
    __kfifo_skip_r(&f, 1);
    EXPECT_EQ(__kfifo_out_linear_r(&f, &tail, 100, 1), 0u) << "empty";
    // The element form, on the same ring: data from 7 through 15 and 0 through 2.
    f.in = f.out = 0xfffffff7;
    u8 bytes[12] = {};
    // Twelve bytes take the in counter from 0xfffffff7 to 3, so the view below is computed with in
    // numerically smaller than out.
    ASSERT_EQ(__kfifo_in(&f, bytes, 12), 12u);
    EXPECT_EQ(__kfifo_out_linear(&f, &tail, 100), 9u);
    EXPECT_EQ(tail, 7u);
    __kfifo_free(&f);
}

// Lengths and copied counts are in bytes while __kfifo_used counts elements of 4 bytes. Element
// copies may succeed in part: the counters move by the whole elements transferred, even when the
// call returns -EFAULT.
TEST_F(fifos, user_copies_report_the_bytes_moved_when_space_or_memory_runs_out)
{
    __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 16, 4, GFP_KERNEL), 0);
    near_wrap(&f, 3);
    std::vector<u8> src(100);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = u8(i + 1);
    u32 six[6] = {};
    ASSERT_EQ(__kfifo_in(&f, six, 6), 6u);
    // 100 bytes offered, 10 elements of room: 40 bytes move.
    void *u = test_user::place(src.data(), src.size());
    unsigned copied = 0;
    EXPECT_EQ(__kfifo_from_user(&f, u, 100, &copied), 0);
    EXPECT_EQ(copied, 40u) << "not the 100 requested";
    EXPECT_EQ(__kfifo_used(&f), 16u);
    // Out to user memory: 2 bytes of a partial element are not asked for.
    void *dst = test_user::place(nullptr, 64);
    // 26 bytes hold six whole elements, so 24 bytes move and the used count drops from 16 to 10.
    EXPECT_EQ(__kfifo_to_user(&f, dst, 26, &copied), 0);
    EXPECT_EQ(copied, 24u);
    EXPECT_EQ(__kfifo_used(&f), 10u);
    EXPECT_EQ(test_user::read(dst, 24).substr(0, 4), std::string(4, '\0')) << "the six kernel elements first";

    // A source whose last 10 bytes are not mapped: the whole elements before the fault move.
    std::vector<u8> drained(40);
    // Taking the remaining 10 elements empties the FIFO, so the next copy is limited by the fault
    // and not by room.
    __kfifo_out(&f, drained.data(), 10);
    void *edge = static_cast<u8 *>(test_user::place(src.data(), 30, true));
    // The ring offset is 13 here, so the elements stored occupy slots 13 to 15 and then 0 to 3.
    // The fault falls after the turn, and the count has to add up both parts.
    EXPECT_EQ(__kfifo_from_user(&f, edge, 40, &copied), -EFAULT);
    EXPECT_EQ(copied, 28u) << "7 whole elements of the 30 readable bytes";
    EXPECT_EQ(__kfifo_used(&f), 7u);
    // A destination that ends part way: the same on the way out.
    void *short_dst = test_user::place(nullptr, 10, true);
    // All 7 elements are asked for and 10 bytes are writable. Two elements are consumed, and the
    // third stays in the FIFO although half of it had room.
    EXPECT_EQ(__kfifo_to_user(&f, short_dst, 28, &copied), -EFAULT);
    EXPECT_EQ(copied, 8u);
    EXPECT_EQ(__kfifo_used(&f), 5u);

    // Bad pointers move, commit and consume nothing.
    unsigned in = f.in, out = f.out;
    EXPECT_EQ(__kfifo_from_user(&f, test_user::unmapped(), 16, &copied), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(__kfifo_to_user(&f, test_user::unmapped(), 16, &copied), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(f.in, in);
    EXPECT_EQ(f.out, out);
    __kfifo_free(&f);
}

// Records are all or nothing on a fault, unlike element copies. A partly copied record would need
// a header that misstates it, and a partly delivered one could not be read again if it were
// consumed.
TEST_F(fifos, record_user_copies_that_fault_commit_and_consume_nothing)
{
    __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
    near_wrap(&f, 5);
    unsigned copied = 7;
    std::string text = "record one";
    void *edge = test_user::place(text.data(), text.size(), true);
    EXPECT_EQ(__kfifo_from_user_r(&f, edge, text.size() + 4, &copied, 1), -EFAULT) << "the last 4 bytes fault";
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(f.in, f.out);
    // The same source succeeds once the length ends at the last mapped byte, so the failed attempt
    // left nothing behind that hinders a retry.
    EXPECT_EQ(__kfifo_from_user_r(&f, edge, text.size(), &copied, 1), 0);
    EXPECT_EQ(copied, text.size());
    EXPECT_EQ(__kfifo_to_user_r(&f, test_user::unmapped(), 100, &copied, 1), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), text.size()) << "still there";
    // No room: nothing, and no error.
    std::vector<u8> fill(60);
    void *big = test_user::place(fill.data(), fill.size());
    // The stored record takes 11 of 64 bytes, leaving 53, and this one needs 61. The return value
    // is 0 as for success, so a caller has to look at copied to notice that nothing was stored.
    EXPECT_EQ(__kfifo_from_user_r(&f, big, 60, &copied, 1), 0);
    EXPECT_EQ(copied, 0u);
    void *dst = test_user::place(nullptr, 4);
    EXPECT_EQ(__kfifo_to_user_r(&f, dst, 4, &copied, 1), 0) << "a short read";
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(test_user::read(dst, 4), "reco");
    EXPECT_EQ(f.in, f.out) << "the rest of the record went too";
    __kfifo_free(&f);
}

// Preparation only describes memory: it fills scatterlist entries for the free or used range and
// leaves the counters alone. A range that passes the ring's end needs two entries, and with a
// single one only the first piece is described.
TEST_F(fifos, dma_preparation_gives_the_two_pieces_of_a_wrapping_range)
{
    __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 16, 2, GFP_KERNEL), 0); // 32 bytes
    u8 *data = static_cast<u8 *>(f.data);
    // The lambda captures data by reference, so it follows the reassignment when the second FIFO
    // is allocated further down.
    auto piece = [&](scatterlist *sg, unsigned off, unsigned len) {
        EXPECT_EQ(sg_page(sg), virt_to_page(data + off));
        EXPECT_EQ(sg->pg_offset, (reinterpret_cast<unsigned long>(data) + off) % PAGE_SIZE);
        EXPECT_EQ(sg->length, len);
    };
    scatterlist sg[3];
    struct {
        unsigned pos, used, len;
        int nents;
        unsigned n;
        unsigned off0, len0, len1; // bytes
    } in_cases[] = {
        {12, 0, 10, 2, 2, 24, 8, 12}, // elements 12..15, then 0..5
        {12, 0, 10, 1, 1, 24, 8, 0},  // one entry: only up to the end
        {3, 0, 5, 2, 1, 6, 10, 0},    // no wrap
        {12, 10, 10, 2, 2, 24, 8, 4}, // limited by the room left (6 elements)
        {12, 0, 0, 2, 0, 0, 0, 0},    // nothing asked
        {12, 0, 10, 0, 0, 0, 0, 0},   // no entries
    };
    for (auto &c : in_cases) {
        // 0xfffffff0 is a multiple of 16, so the ring offset equals pos while the counter itself
        // is close to 2^32. Subtracting used then gives a FIFO holding that many elements.
        f.in = 0xfffffff0 + c.pos;
        f.out = f.in - c.used;
        sg_init_table(sg, 3);
        // The marker makes an entry whose bus address was never written fail the address checks.
        sg[0].bus_addr = sg[1].bus_addr = 0xdead;
        unsigned n = __kfifo_dma_in_prepare(&f, sg, c.nents, c.len, 0x100000);
        ASSERT_EQ(n, c.n) << c.pos << " " << c.len;
        // Counters are in elements of 2 bytes and scatterlist offsets in bytes. Position 12
        // becomes byte 24, and its bus address is 0x100018.
        unsigned at = ((f.in) & f.mask) * 2;
        if (n >= 1) {
            piece(&sg[0], at, c.len0);
            EXPECT_EQ(at, c.off0);
            EXPECT_EQ(sg_dma_address(&sg[0]), 0x100000u + at);
            EXPECT_EQ(sg_dma_len(&sg[0]), c.len0);
        }
        if (n == 2) {
            piece(&sg[1], 0, c.len1);
            EXPECT_EQ(sg_dma_address(&sg[1]), 0x100000u);
            EXPECT_EQ(sg_dma_len(&sg[1]), c.len1);
        }
    }
    // Without a bus address the entries' bus fields stay as they were; out preparation covers
    // the data.
    f.in = f.out = 14;
    u8 three[6] = {};  // 3 elements
    __kfifo_in(&f, three, 3);
    sg_init_table(sg, 3);
    sg[0].bus_addr = 0xdead;
    // A request for 100 is cut to the 3 elements stored, in slots 14, 15 and 0. That makes 4 bytes
    // at offset 28 and 2 bytes at offset 0, so the third entry stays unused.
    EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 3, 100, DMA_ADDR_INVALID), 2u);
    piece(&sg[0], 28, 4);
    piece(&sg[1], 0, 2);
    EXPECT_EQ(sg[0].bus_addr, 0xdeadu);
    EXPECT_EQ(f.out, 14u) << "the caller moves the counter";
    __kfifo_free(&f);

    // Records: the entries skip the header slot; finishing writes the header.
    ASSERT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), 0);
    data = static_cast<u8 *>(f.data);
    f.in = f.out = 10;
    // The header slot is 10, so the 8 data bytes run from 11 to 15 and from 0 to 2. The header is
    // not yet valid at this point, and the record becomes readable only after the finish call.
    EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 2, 8, 1, 0x2000), 2u);
    piece(&sg[0], 11, 5);
    piece(&sg[1], 0, 3);
    EXPECT_EQ(sg_dma_address(&sg[0]), 0x200bu);
    for (int i = 0; i < 8; i++)
        data[(11 + i) & 15] = u8('a' + i); // the device's transfer
    // Finishing comes after the data is in place, as it publishes the record: 9 bytes are then in
    // use, header included.
    __kfifo_dma_in_finish_r(&f, 8, 1);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 8u);
    // Seven bytes are free and nine are needed. Record preparation gives no shortened mapping but
    // returns 0, in contrast to the element form above.
    EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 2, 8, 1, 0x2000), 0u) << "no room for 8 and a header";
    EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 2, 8, 1, 0x2000), 2u);
    EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 2, 9, 1, 0x2000), 0u) << "more than is there";
    char got[8];
    EXPECT_EQ(__kfifo_out_r(&f, got, 8, 1), 8u);
    EXPECT_EQ(std::string(got, 8), "abcdefgh");
    __kfifo_free(&f);
}

// No boot is needed, since the tables live on the stack and nothing is allocated. The marks share
// a word with the page pointer, so each function that reads or writes the pointer has to leave
// them out or preserve them.
TEST(scatterlist, tables_end_with_the_end_mark_and_chains_are_followed)
{
    scatterlist a[3], b[2];
    sg_init_table(a, 3);
    sg_init_table(b, 2);
    EXPECT_FALSE(sg_is_last(&a[1]));
    EXPECT_TRUE(sg_is_last(&a[2]));
    EXPECT_EQ(sg_next(&a[0]), &a[1]);
    EXPECT_EQ(sg_next(&a[2]), nullptr);
    // The last entry of a becomes a link to b.
    sg_unmark_end(&a[2]);
    // A link is the table's address with the chain mark in a low bit that alignment leaves free.
    // sg_next steps from a[1] onto this entry, sees the mark and returns b[0], so a walker never
    // receives the link itself as data.
    a[2].page_word = reinterpret_cast<unsigned long>(b) | SG_CHAIN;
    EXPECT_EQ(sg_next(&a[1]), &b[0]);
    EXPECT_EQ(sg_next(&b[0]), &b[1]);
    EXPECT_EQ(sg_next(&b[1]), nullptr);
    // A page keeps the marks.
    auto *pg = reinterpret_cast<page *>(0xc0100020);
    // The page pointer is only stored and compared, never dereferenced, so a made-up aligned
    // address will do. The end mark set by sg_init_table must survive, or a walk would run past
    // the table.
    sg_set_page(&b[1], pg, 100, 12);
    EXPECT_EQ(sg_page(&b[1]), pg);
    EXPECT_TRUE(sg_is_last(&b[1]));
    EXPECT_EQ(b[1].length, 100u);
    EXPECT_EQ(b[1].pg_offset, 12u);
}

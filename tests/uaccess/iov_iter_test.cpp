// I/O iterators of every kind against a reference: the kind's storage flattened into one byte
// sequence (where each byte lives, and whether a user access to it faults), with the position
// as an offset into it.  Random copies, zeroing, advances, reverts, restores, duplicates and
// page and folio copies run on the iterator and on the reference; after each, the bytes moved,
// count, position and data must agree.  The queries are compared with brute-force answers from
// the same storage, and the Part's edge cases are tested one by one.
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <hosted/uaccess.h>
#include <tests/shared/warn_capture.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/slab.h>
#include <vorel/uio.h>
#include <vorel/xarray.h>

#include "user_space.h"

using namespace vorel;
using test_uspace::user_space;

namespace {

// Random tests let make() build a subject, meaning storage, a live iterator over it and the flat
// reference, and then apply one operation to both sides per step. ref_move() predicts how far a
// copy gets from the fault marks, and iter_pos() turns the iterator's own fields back into a flat
// offset to hold against pos. The fixed-layout tests set up iterators by hand and check exact
// fields. Kernel buffers and pages are recorded in the fixture and released in TearDown(), so they
// outlive the subjects pointing at them.
constexpr u8 LOAD_FAULT = 1, STORE_FAULT = 2;

// One piece of storage as the queries see it: its start (an address, or a page offset for
// bvec) and length.
struct piece {
    unsigned long start;
    u32 len;
};

// An iterator with its reference.
struct subject {
    iov_iter it{};
    std::vector<u8 *> at;   // where flat byte k lives (kernel view), or null when unmapped
    std::vector<u8> fault;  // LOAD_FAULT / STORE_FAULT of a user byte
    std::vector<piece> pieces;
    // Where the reference stands. The tests move it by their own arithmetic and do not read it
    // back from the iterator, which is what makes the comparison with iter_pos() meaningful.
    size_t pos = 0;
    // Storage the iterator points into.
    std::vector<iovec> iov;
    std::vector<kvec> kv;
    std::vector<biovec> bv;
    std::vector<folio_queue *> blocks;
    xarray xa = XARRAY_INIT(xa, 0);
    // Byte offset in the xarray that flat byte 0 stands for. The flat sequence leaves out the
    // bytes before it, so the queries have to add it back to get page offsets.
    u64 xa_start = 0;

    // at and fault are indexed by the same flat offset, so code that adds or erases bytes must
    // change both by the same amount.
    size_t total() const { return at.size(); }
    // The flat position the iterator stands at.
    size_t iter_pos() const
    {
        const iov_iter &i = it;
        auto sum = [&](size_t n, auto len) {
            size_t s = 0;
            for (size_t k = 0; k < n; k++)
                s += len(k);
            return s;
        };
        switch (i.kind) {
        case ITER_UBUF:
        case ITER_XARRAY:
            // For these two kinds seg_offset counts from the iterator's start through the whole
            // range, not from a segment, and is already the flat position.
            return i.seg_offset;
        case ITER_IOVEC:
            // Entries before the current one are consumed whole, so their lengths plus the offset
            // in the current one give the position. With lengths 10, 0, 0, 32, standing at entry 3
            // with offset 5 gives 15. An iterator one past the last entry sums all lengths and
            // yields total().
            return sum(size_t(i.iov - iov.data()), [&](size_t k) { return iov[k].iov_len; }) + i.seg_offset;
        case ITER_KVEC:
            return sum(size_t(i.kv - kv.data()), [&](size_t k) { return kv[k].iov_len; }) + i.seg_offset;
        case ITER_BVEC:
            return sum(size_t(i.bv - bv.data()), [&](size_t k) { return bv[k].bv_len; }) + i.seg_offset;
        case ITER_FOLIOQ: {
            size_t s = 0;
            for (folio_queue *fq : blocks) {
                for (unsigned slot = 0; slot < FOLIOQ_SLOTS; slot++) {
                    // The match is tested before this slot's size is added, since seg_offset
                    // already covers the part used of the current folio.
                    if (fq == i.folioq && slot == i.fq_slot)
                        return s + i.seg_offset;
                    // Empty slots hold no bytes. The walk visits all slots of a block, also the
                    // unused tail of a partly filled one, which is null because the blocks come
                    // from kzalloc.
                    if (fq->folios[slot])
                        s += folioq_folio_size(fq, slot);
                }
                // An iterator may rest one past a block's last slot instead of moving to the next
                // block. The loop above cannot see that slot number, so it is matched here, with
                // the whole block already summed.
                if (fq == i.folioq && i.fq_slot == FOLIOQ_SLOTS)
                    return s + i.seg_offset;
            }
            // The iterator points at a block outside the queue. No real position has this value,
            // so the comparison with pos fails.
            return ~size_t(0);
        }
        default:
            // A discard iterator has no storage to measure, so its position can be told just from
            // the bytes left.
            return total() - i.count;
        }
    }
};

// Reference results.
size_t ref_move(const subject &s, size_t n, u8 fault_kind)
{
    // Stopping at the first faulting byte makes the expected result exact to the byte: with 100
    // bytes asked for and the bad page starting 11 bytes on, the answer is 11. A position already
    // on a bad byte gives 0.
    n = std::min(n, s.total() - s.pos);
    for (size_t k = 0; k < n; k++)
        if (s.fault[s.pos + k] & fault_kind)
            return k;
    return n;
}

struct iov_fixture : testing::Test {
    user_space us;
    // The fixed seed makes a failing round repeatable. All random choices draw from this one
    // sequence, so adding or removing a rnd() call changes everything generated after it in the
    // same test.
    std::mt19937 rng{12345};
    std::vector<void *> kmem;
    std::vector<std::pair<page *, unsigned>> pages_held;
    // Lowest address for the next user range. It moves upwards, so ranges made in one test do not
    // share pages, and a page unmapped or protected for one entry leaves the others alone.
    u32 next_user = 0x20000000;

    void TearDown() override
    {
        // Storage from all rounds piles up until here. Pages go back with the order they were
        // allocated with, which is why pages_held keeps it beside the pointer.
        for (void *p : kmem)
            kfree(p);
        for (auto &[p, order] : pages_held)
            __free_pages(p, order);
    }
    // Yields 0 to n - 1, and 0 for n == 0, which avoids a division by zero when a computed bound
    // is empty.
    u32 rnd(u32 n) { return n ? u32(rng() % n) : 0; }

    // A user range of len bytes at a random alignment in fresh pages: every page mapped
    // read-write unless a fault is asked for, in which case one page of it is unmapped (for a
    // source) or read-only (for a destination).
    u32 user_range(subject &s, u32 len, bool source, bool with_fault)
    {
        u32 ua = next_user + rnd(PAGE_SIZE);
        // Leaves at least one whole page unmapped after the range, so an overrun faults instead of
        // landing in the next one. With 4096-byte pages, a range ending at 0x20001010 puts the
        // next at 0x20003000, and page 0x20002000 stays free.
        next_user = (ua + len + 2 * PAGE_SIZE) & PAGE_MASK;
        // An empty range still gets one page, so its address is a mapped one.
        us.map_range(ua, len ? len : 1);
        // Picking a byte inside the range and rounding down guarantees that the bad page holds at
        // least one byte of it. The page may begin before ua. Zero can mean "no bad page" because
        // user ranges start at 0x20000000.
        u32 bad = with_fault && len ? ((ua + rnd(len)) & PAGE_MASK) : 0;
        if (bad) {
            if (source)
                us.unmap(bad);
            else
                us.protect(bad, test_uspace::USER_RO);
        }
        for (u32 k = 0; k < len; k++) {
            u32 a = ua + k;
            bool is_bad = bad && (a & PAGE_MASK) == bad;
            // An unmapped page has no bytes to look at, hence null. A read-only page keeps its
            // kernel view, so its contents can still be set up and read by the test.
            s.at.push_back(is_bad && source ? nullptr : &us.at(a));
            s.fault.push_back(is_bad ? (source ? LOAD_FAULT : STORE_FAULT) : 0);
        }
        return ua;
    }
    u8 *kalloc(size_t n)
    {
        auto *p = static_cast<u8 *>(kmalloc(n ? n : 1, GFP_KERNEL));
        kmem.push_back(p);
        return p;
    }
    page *pages(unsigned order, bool compound)
    {
        page *p = alloc_pages(GFP_KERNEL | (compound ? __GFP_COMP : 0), order);
        pages_held.push_back({p, order});
        return p;
    }
    void kernel_bytes(subject &s, u8 *p, size_t n)
    {
        for (size_t k = 0; k < n; k++) {
            s.at.push_back(p + k);
            s.fault.push_back(0);
        }
    }

    // The iterator keeps pointers into the subject, to its vectors' elements and to its xarray.
    // The subject is therefore held by unique_ptr, which keeps its address fixed, and the vectors
    // are filled completely before the iterator is initialised, since a later push_back could move
    // their elements.
    std::unique_ptr<subject> make(iter_type kind, bool source, bool with_fault)
    {
        auto s = std::make_unique<subject>();
        // The direction is seen from the file side: WRITE means data is taken out of the iterator,
        // READ means data is put into it.
        unsigned dir = source ? WRITE : READ;
        switch (kind) {
        case ITER_UBUF: {
            u32 len = 1 + rnd(3 * PAGE_SIZE);
            u32 ua = user_range(*s, len, source, with_fault);
            s->pieces.push_back({ua, len});
            iov_iter_ubuf(&s->it, dir, user_space::ptr(ua), len);
            break;
        }
        case ITER_IOVEC: {
            unsigned n = 1 + rnd(8);
            for (unsigned k = 0; k < n; k++) {
                // About a quarter of the entries are made empty on purpose, because stepping over
                // them is a case of its own in copies, reverts and queries.
                u32 len = rnd(4) ? rnd(2500) : 0;
                // Not all entries of a faulting round are bad: about one in three gets a bad page,
                // and copies can run through good entries before they stop. An empty entry stays
                // without a fault.
                u32 ua = user_range(*s, len, source, with_fault && rnd(3) == 0);
                s->iov.push_back({user_space::ptr(ua), len});
                s->pieces.push_back({ua, len});
            }
            iov_iter_init(&s->it, dir, s->iov.data(), n, s->total());
            break;
        }
        case ITER_KVEC: {
            unsigned n = 1 + rnd(8);
            for (unsigned k = 0; k < n; k++) {
                u32 len = rnd(4) ? rnd(2500) : 0;
                u8 *p = kalloc(len) + 0;
                kernel_bytes(*s, p, len);
                s->kv.push_back({p, len});
                s->pieces.push_back({reinterpret_cast<unsigned long>(p), len});
            }
            iov_iter_kvec(&s->it, dir, s->kv.data(), n, s->total());
            break;
        }
        case ITER_BVEC: {
            unsigned n = 1 + rnd(6);
            for (unsigned k = 0; k < n; k++) {
                // Four contiguous pages that are not a compound page, so a segment may run on from
                // its first page into the following ones.
                page *block = pages(2, false);
                unsigned first = rnd(3);
                u32 off = rnd(PAGE_SIZE);
                // Bytes from the start of the segment to the end of the block. For first = 2 and
                // off = 4000 that is 2 * 4096 - 4000 = 4192, enough to cross one page boundary.
                u32 room = (4 - first) * PAGE_SIZE - off;
                u32 len = rnd(4) ? rnd(std::min(room, 3 * PAGE_SIZE)) : 0;
                kernel_bytes(*s, static_cast<u8 *>(page_address(block + first)) + off, len);
                s->bv.push_back({block + first, len, off});
                // For a bvec the queries work with the offset in the page, not with an address, so
                // the kernel address is not recorded here.
                s->pieces.push_back({off, len});
            }
            iov_iter_bvec(&s->it, dir, s->bv.data(), n, s->total());
            break;
        }
        case ITER_FOLIOQ: {
            // Two blocks: the first full, the second partly used.
            for (int b = 0; b < 2; b++) {
                auto *fq = static_cast<folio_queue *>(kzalloc(sizeof(folio_queue), GFP_KERNEL));
                kmem.push_back(fq);
                // Filling the first block completely forces the iterator through the step from the
                // last slot of one block to slot 0 of the next.
                unsigned slots = b ? 1 + rnd(5) : FOLIOQ_SLOTS;
                for (unsigned slot = 0; slot < slots; slot++) {
                    unsigned order = rnd(3) ? 0 : 1;
                    page *p = pages(order, true);
                    fq->folios[slot] = page_folio(p);
                    fq->orders[slot] = u8(order);
                    kernel_bytes(*s, static_cast<u8 *>(page_address(p)), PAGE_SIZE << order);
                }
                fq->nr = u8(slots);
                if (!s->blocks.empty()) {
                    s->blocks.back()->next = fq;
                    fq->prev = s->blocks.back();
                }
                s->blocks.push_back(fq);
            }
            iov_iter_folio_queue(&s->it, dir, s->blocks[0], 0, 0, s->total());
            break;
        }
        case ITER_XARRAY: {
            unsigned long index = 0;
            for (unsigned k = 0; k < 6; k++) {
                unsigned order = rnd(3);
                // A multi-index entry must start at a multiple of its size. At index 2 a drawn
                // order 2 fails (2 & 3 is not 0) and becomes 1, which fits (2 & 1 is 0). At an odd
                // index it drops to 0, where the mask is 0 and the loop ends.
                while (index & ((1ul << order) - 1)) // contiguous: a folio at an index it is aligned to
                    order--;
                page *p = pages(order, order != 0);
                XA_STATE_ORDER(xas, &s->xa, index, order);
                // Storing may need a node that cannot be allocated under the lock. xas_nomem()
                // then allocates it with the lock dropped and asks for another try; it returns
                // false once the store is done or has failed for another reason.
                do {
                    xa_lock(&s->xa);
                    xas_store(&xas, page_folio(p));
                    xa_unlock(&s->xa);
                } while (xas_nomem(&xas, GFP_KERNEL));
                kernel_bytes(*s, static_cast<u8 *>(page_address(p)), PAGE_SIZE << order);
                index += 1ul << order;
            }
            // Start inside the first folio.
            u32 skip = rnd(PAGE_SIZE);
            // The skip is less than a page and the first folio has at least one page, so the start
            // stays inside it. Dropping the skipped bytes from both vectors makes flat byte 0 the
            // first byte the iterator yields.
            s->xa_start = skip;
            s->at.erase(s->at.begin(), s->at.begin() + skip);
            s->fault.erase(s->fault.begin(), s->fault.begin() + skip);
            iov_iter_xarray(&s->it, dir, &s->xa, skip, s->total());
            break;
        }
        default: {
            // A discard iterator has a length but no bytes, so the entries are null and the data
            // checks pass over them. It is made with READ whatever source says.
            size_t n = rnd(10000);
            for (size_t k = 0; k < n; k++) {
                s->at.push_back(nullptr);
                s->fault.push_back(0);
            }
            iov_iter_discard(&s->it, READ, n);
            break;
        }
        }
        // The storage's initial contents.
        for (size_t k = 0; k < s->total(); k++)
            if (s->at[k])
                *s->at[k] = u8(rng());
        return s;
    }
};

constexpr iter_type all_kinds[] = {ITER_UBUF, ITER_IOVEC, ITER_KVEC, ITER_BVEC, ITER_FOLIOQ, ITER_XARRAY, ITER_DISCARD};

// The names are looked up by the enumerator's value, so their order must follow iter_type and not
// all_kinds, which lists kvec before bvec.
const char *kind_name(iter_type k)
{
    static const char *names[] = {"ubuf", "iovec", "bvec", "kvec", "folio_queue", "xarray", "discard"};
    return names[k];
}

} // namespace

// Random operations on destination iterators: copies into them (plain, from a page, zeroing),
// advances, reverts and restores, with store faults in user memory.
TEST_F(iov_fixture, destination_iterators_match_the_reference)
{
    page *src_block = pages(2, true); // a compound page the page copies read from
    auto *src = static_cast<u8 *>(page_address(src_block));
    // As 13 is odd, 256 consecutive bytes all differ, so a copy that starts a few bytes off shows
    // up as a mismatch.
    for (u32 k = 0; k < 4 * PAGE_SIZE; k++)
        src[k] = u8(k * 13 + 7);
    for (iter_type kind : all_kinds)
        for (int round = 0; round < 12; round++) {
            SCOPED_TRACE(testing::Message() << kind_name(kind) << " round " << round);
            // Rounds 2, 5, 8 and 11 ask for faults; the others must complete in full.
            auto s = make(kind, false, round % 3 == 2);
            iov_iter_state saved;
            size_t saved_pos = 0;
            bool have_state = false;
            // What the storage should hold after each step, starting from its present contents.
            // Null bytes get a 0 that is not compared.
            std::vector<u8> shadow(s->total());
            for (size_t k = 0; k < s->total(); k++)
                shadow[k] = s->at[k] ? *s->at[k] : 0;
            for (int step = 0; step < 40; step++) {
                unsigned op = rnd(7);
                size_t n = rnd(rnd(4) ? 3000 : 12000);
                size_t want = 0, got = 0;
                const u8 *from = nullptr;
                switch (op) {
                case 0:
                case 1: { // copy, or copy from a page at an offset
                    size_t off = rnd(PAGE_SIZE);
                    // Keeps the range inside the four source pages. It may cross page boundaries
                    // there, which the page form accepts because the block is one compound page.
                    n = std::min(n, size_t(4 * PAGE_SIZE) - off);
                    want = ref_move(*s, n, STORE_FAULT);
                    from = src + off;
                    got = op ? copy_page_to_iter(src_block, off, n, &s->it) : _copy_to_iter(from, n, &s->it);
                    break;
                }
                case 2: // zeroing
                    want = ref_move(*s, n, STORE_FAULT);
                    got = iov_iter_zero(n, &s->it);
                    break;
                case 3:
                    // Advancing touches no memory, so faults do not shorten it; only the bytes
                    // left do. It is also how a run gets past a bad page that stops all copies.
                    want = std::min(n, s->total() - s->pos);
                    iov_iter_advance(&s->it, n);
                    got = want;
                    break;
                case 4: { // revert what was moved (not past the start for ubuf and xarray)
                    n = std::min(n, s->pos);
                    iov_iter_revert(&s->it, n);
                    ASSERT_EQ(s->it.count, s->total() - (s->pos - n));
                    s->pos -= n;
                    ASSERT_EQ(s->iter_pos(), s->pos);
                    // A revert moves no data, so it is checked here and skips the common checks,
                    // which expect a forward move by got.
                    continue;
                }
                case 5:
                    // State is saved just for the kinds that restore is exercised with here.
                    // Restoring a kvec warns, as a later test shows.
                    if (kind == ITER_UBUF || kind == ITER_IOVEC || kind == ITER_BVEC) {
                        iov_iter_save_state(&s->it, &saved);
                        saved_pos = s->pos;
                        have_state = true;
                    }
                    continue;
                default:
                    // After a revert to before the saved point a restore would go forwards, so
                    // that case is left out. The state stays valid after use and may be restored
                    // again in a later step.
                    if (have_state && s->pos >= saved_pos) {
                        iov_iter_restore(&s->it, &saved);
                        s->pos = saved_pos;
                        ASSERT_EQ(s->iter_pos(), s->pos);
                        ASSERT_EQ(s->it.count, s->total() - s->pos);
                    }
                    continue;
                }
                ASSERT_EQ(got, want) << "op " << op << " n " << n << " pos " << s->pos;
                // Must run before pos moves on, as the bytes were written from the old position. A
                // null from stands for zeroing. After a short copy just the first got bytes
                // change.
                if (op <= 2 && kind != ITER_DISCARD)
                    for (size_t k = 0; k < got; k++)
                        shadow[s->pos + k] = from ? from[k] : 0;
                s->pos += got;
                ASSERT_EQ(s->it.count, s->total() - s->pos);
                ASSERT_EQ(s->iter_pos(), s->pos) << "op " << op;
                // Looking at the whole storage, not just the range moved, also catches bytes
                // written before or after it. Bytes on a read-only page are left out.
                for (size_t k = 0; k < s->total(); k++)
                    if (s->at[k] && !(s->fault[k] & STORE_FAULT))
                        ASSERT_EQ(*s->at[k], shadow[k]) << "byte " << k;
            }
        }
}

// Random operations on source iterators: copies out of them (plain, uncached, flushing, into a
// page, into a folio with faults disabled), advances and duplicates, with load faults.
TEST_F(iov_fixture, source_iterators_match_the_reference)
{
    page *dst_block = pages(2, true);
    auto *dst = static_cast<u8 *>(page_address(dst_block));
    for (iter_type kind : all_kinds) {
        // There is no data to take from a discard iterator, and make() gives it the other
        // direction.
        if (kind == ITER_DISCARD)
            continue;
        for (int round = 0; round < 12; round++) {
            SCOPED_TRACE(testing::Message() << kind_name(kind) << " round " << round);
            auto s = make(kind, true, round % 3 == 2);
            for (int step = 0; step < 40; step++) {
                unsigned op = rnd(7);
                size_t n = rnd(rnd(4) ? 3000 : 12000);
                size_t off = rnd(PAGE_SIZE);
                n = std::min(n, size_t(4 * PAGE_SIZE) - off);
                // Computed before the call, while pos still matches the iterator. The buffer is
                // then refilled with 0xee, so bytes left by an earlier step cannot pass for a
                // fresh copy.
                size_t want = ref_move(*s, n, LOAD_FAULT), got;
                ::memset(dst, 0xee, 4 * PAGE_SIZE);
                switch (op) {
                case 0:
                    got = _copy_from_iter(dst + off, n, &s->it);
                    break;
                case 1:
                    got = _copy_from_iter_nocache(dst + off, n, &s->it);
                    break;
                case 2:
                    got = _copy_from_iter_flushcache(dst + off, n, &s->it);
                    break;
                case 3:
                    got = copy_page_from_iter(dst_block, off, n, &s->it);
                    break;
                case 4:
                    got = copy_folio_from_iter_atomic(page_folio(dst_block), off, n, &s->it);
                    // The atomic form runs with page faults disabled and must leave the counter
                    // balanced, also when the copy ends short.
                    EXPECT_EQ(current->pagefault_disabled, 0);
                    break;
                case 5: { // a duplicate moves on its own
                    iov_iter dup;
                    const void *copy = dup_iter(&dup, &s->it, GFP_KERNEL);
                    bool vector = kind == ITER_IOVEC || kind == ITER_KVEC || kind == ITER_BVEC;
                    // The vector kinds get a copy of their entry array, which the caller has to
                    // free. The others have no array and return null, which kfree() accepts.
                    ASSERT_EQ(copy != nullptr, vector);
                    ASSERT_EQ(_copy_from_iter(dst + off, n, &dup), want);
                    for (size_t k = 0; k < want; k++)
                        ASSERT_EQ(dst[off + k], *s->at[s->pos + k]);
                    kfree(copy);
                    // pos is left alone because the original must not have moved. If the duplicate
                    // had dragged it along, the position checks of a later step would fail.
                    continue;
                }
                default:
                    // Replaces the limit from ref_move(), since an advance passes over unmapped
                    // bytes.
                    want = std::min(n, s->total() - s->pos);
                    iov_iter_advance(&s->it, n);
                    got = want;
                    break;
                }
                ASSERT_EQ(got, want) << "op " << op << " n " << n << " pos " << s->pos;
                // Reading through at is valid here: got equals want, and ref_move() stops before
                // the first unmapped byte, so these pointers are not null.
                if (op < 5)
                    for (size_t k = 0; k < got; k++)
                        ASSERT_EQ(dst[off + k], *s->at[s->pos + k]) << "op " << op << " byte " << k << " pos " << s->pos << " n " << n << " off " << off << " total " << s->total();
                s->pos += got;
                ASSERT_EQ(s->it.count, s->total() - s->pos);
                ASSERT_EQ(s->iter_pos(), s->pos) << "op " << op;
            }
        }
    }
}

// The queries against brute force over the same storage, at random positions.
TEST_F(iov_fixture, queries_match_brute_force)
{
    for (iter_type kind : all_kinds)
        for (int round = 0; round < 30; round++) {
            SCOPED_TRACE(testing::Message() << kind_name(kind) << " round " << round);
            auto s = make(kind, true, false);
            // The extra 1 lets the iterator also stand exactly at its end, where the queries must
            // cope with nothing left.
            size_t adv = rnd(u32(s->total() + 1));
            iov_iter_advance(&s->it, adv);
            s->pos = adv;
            size_t count = s->total() - s->pos;
            // The remaining pieces.
            std::vector<piece> rest;
            size_t skip = s->pos;
            for (const piece &p : s->pieces) {
                // Drops pieces that are used up, and empty ones too. With lengths 10, 0, 32 and
                // position 12, the first leaves skip = 2 - 0 for the rest, and the 32-byte piece
                // is kept from offset 2 with 30 bytes.
                if (skip >= p.len) {
                    skip -= p.len;
                    continue;
                }
                rest.push_back({p.start + skip, u32(p.len - skip)});
                skip = 0;
            }
            auto pages_spanned = [](unsigned long start, u64 len) {
                // Counts from the page of the first byte to that of the last. Start 4000 with 100
                // bytes ends at 4099, so 1 - 0 + 1 = 2 pages. Length 0 is handled apart, as start
                // + len - 1 would lie before the start.
                return len ? ((start + len - 1) / PAGE_SIZE - start / PAGE_SIZE + 1) : 0;
            };
            unsigned long align = 0, gap = 0;
            u64 npages = 0;
            size_t single = count;
            switch (kind) {
            case ITER_UBUF:
                align = count ? (s->pieces[0].start + s->pos) | count : 0;
                npages = pages_spanned(s->pieces[0].start + s->pos, count);
                break;
            case ITER_IOVEC:
            case ITER_KVEC:
            case ITER_BVEC: {
                bool first = true;
                unsigned long prev_end = 0;
                size_t left = count;
                for (size_t k = 0; k < rest.size(); k++) {
                    if (!rest[k].len)
                        continue;
                    // OR-ing starts and lengths keeps any low bit set in one of them, so a single
                    // misaligned piece shows in the result.
                    align |= rest[k].start | rest[k].len;
                    npages += pages_spanned(rest[k].start, rest[k].len);
                }
                // Gap alignment (iovec): consecutive non-empty entries from the current one.
                if (kind == ITER_IOVEC) {
                    size_t first_entry = size_t(s->it.iov - s->iov.data());
                    for (size_t k = first_entry; left && k < s->iov.size(); k++) {
                        const iovec &v = s->iov[k];
                        if (!v.iov_len)
                            continue;
                        auto b = reinterpret_cast<unsigned long>(v.iov_base);
                        // A gap is judged where two entries meet: the end of one and the start of
                        // the next. The start of the first entry and the end of the last are not
                        // joints and stay out. Entries ending at 0x2000 and starting at 0x3000
                        // give 0x3000, with no bits below the page size.
                        if (!first)
                            gap |= b | prev_end;
                        first = false;
                        prev_end = b + v.iov_len;
                        // The current entry holds just what lies after seg_offset, though its full
                        // end is used for the joint. Entries after the one that uses up count do
                        // not take part.
                        size_t held = v.iov_len - (k == first_entry ? s->it.seg_offset : 0);
                        if (left <= held)
                            break;
                        left -= held;
                    }
                }
                size_t entries = kind == ITER_BVEC ? s->bv.size() - size_t(s->it.bv - s->bv.data())
                                 : kind == ITER_KVEC ? s->kv.size() - size_t(s->it.kv - s->kv.data())
                                                     : s->iov.size() - size_t(s->it.iov - s->iov.data());
                // With a single entry left, count is already the answer. With none left the entry
                // pointer is one past the array and must not be read.
                if (entries > 1) {
                    size_t first_len = kind == ITER_BVEC ? s->it.bv->bv_len : s->it.iov->iov_len;
                    single = std::min(count, first_len - s->it.seg_offset);
                }
                break;
            }
            case ITER_FOLIOQ: {
                align = s->it.seg_offset | count;
                // Folios consist of whole pages, so the data can be counted as one run starting at
                // seg_offset even where it crosses folios.
                npages = pages_spanned(s->it.seg_offset, count);
                folio_queue *fq = s->it.folioq;
                unsigned slot = s->it.fq_slot;
                // Resting past the last slot means the current folio is the first one of the next
                // block.
                if (slot == FOLIOQ_SLOTS && fq->next) {
                    fq = fq->next;
                    slot = 0;
                }
                // The expected value is bounded by the size of the whole folio; seg_offset is not
                // taken off it, unlike for the vector kinds.
                single = count ? std::min(count, folioq_folio_size(fq, slot)) : 0;
                break;
            }
            case ITER_XARRAY:
                align = (u32(s->xa_start) + s->pos) | count;
                npages = pages_spanned(s->xa_start + s->pos, count);
                break;
            default:
                npages = 0;
                break;
            }
            if (kind != ITER_DISCARD) {
                EXPECT_EQ(iov_iter_alignment(&s->it), align);
            }
            EXPECT_EQ(iov_iter_single_seg_count(&s->it), single);
            // The small limits exercise the cap, and the large one lies far above the pages made
            // here, so the full number comes through.
            for (int maxpages : {1, 3, 1000000}) {
                u64 want = count ? std::min<u64>(npages, u64(maxpages)) : 0;
                EXPECT_EQ(u64(iov_iter_npages(&s->it, maxpages)), want) << maxpages;
            }
            if (kind == ITER_IOVEC)
                EXPECT_EQ(iov_iter_gap_alignment(&s->it), gap);
            if (kind == ITER_UBUF)
                EXPECT_EQ(iov_iter_gap_alignment(&s->it), 0u);
        }
}

TEST_F(iov_fixture, gap_alignment_of_other_kinds_warns_and_is_all_ones)
{
    warn_capture w;
    auto s = make(ITER_KVEC, true, false);
    EXPECT_EQ(iov_iter_gap_alignment(&s->it), ~0ul);
    EXPECT_EQ(w.traps, 1);
}

// Copying 0 bytes, or from an empty iterator, changes nothing.
TEST_F(iov_fixture, empty_copies_change_nothing)
{
    for (iter_type kind : all_kinds) {
        auto s = make(kind, false, false);
        // The snapshot covers the whole struct, so even a step over a leading empty entry, which
        // leaves count unchanged, would be noticed.
        iov_iter before = s->it;
        u8 b[4] = {};
        EXPECT_EQ(_copy_to_iter(b, 0, &s->it), 0u);
        EXPECT_EQ(::memcmp(&before, &s->it, sizeof(before)), 0) << kind_name(kind);
        iov_iter_advance(&s->it, s->total());
        before = s->it;
        EXPECT_EQ(_copy_to_iter(b, 4, &s->it), 0u);
        EXPECT_EQ(iov_iter_zero(4, &s->it), 0u);
        EXPECT_EQ(::memcmp(&before, &s->it, sizeof(before)), 0) << kind_name(kind);
    }
}

// Zero-length entries between data are crossed; an iterator that ends exactly at an entry's end
// stands at the next entry with offset 0; a short user copy stops inside the entry.
TEST_F(iov_fixture, iovec_entries_boundaries_and_short_copies)
{
    us.map_range(0x21000000, 3 * PAGE_SIZE);
    iovec v[4] = {{user_space::ptr(0x21000000), 10}, {user_space::ptr(0x21000100), 0},
                  {user_space::ptr(0x21000200), 0}, {user_space::ptr(0x21001ff0), 32}};
    iov_iter it;
    iov_iter_init(&it, READ, v, 4, 42);
    EXPECT_EQ(it.kind, ITER_IOVEC);
    u8 data[64];
    for (int k = 0; k < 64; k++)
        data[k] = u8(k + 1);
    EXPECT_EQ(_copy_to_iter(data, 10, &it), 10u);
    // The copy used up entry 0 exactly. The iterator rests at the empty entry 1 and does not look
    // further ahead; the next copy crosses entries 1 and 2.
    EXPECT_EQ(it.iov, &v[1]);
    EXPECT_EQ(it.seg_offset, 0u);
    EXPECT_EQ(it.nr_segments, 3u);
    EXPECT_EQ(_copy_to_iter(data + 10, 5, &it), 5u) << "across the empty entries";
    EXPECT_EQ(it.iov, &v[3]);
    EXPECT_EQ(it.seg_offset, 5u);
    EXPECT_EQ(us.at(0x21001ff0), 11);
    // The last entry's second page becomes read-only: the copy stops at the page boundary.
    us.protect(0x21002000, test_uspace::USER_RO);
    // Entry 3 starts 16 bytes before the read-only page and 5 of them are used, so 11 fit. In all
    // 10 + 5 + 11 = 26 bytes have moved. Reverting 21 of them leaves 5, which lies in entry 0
    // again.
    EXPECT_EQ(_copy_to_iter(data, 20, &it), 11u);
    EXPECT_EQ(it.count, 42u - 26u);
    EXPECT_EQ(it.seg_offset, 16u);
    // Reverting across entries restores count and position exactly.
    iov_iter_revert(&it, 21);
    EXPECT_EQ(it.count, 37u);
    EXPECT_EQ(it.iov, &v[0]);
    EXPECT_EQ(it.seg_offset, 5u);
    EXPECT_EQ(it.nr_segments, 4u);
    // Advancing by more than count consumes only count.
    iov_iter_advance(&it, 1000);
    EXPECT_EQ(it.count, 0u);
    EXPECT_EQ(it.iov, &v[4]);
    EXPECT_EQ(it.nr_segments, 0u);
}

// A block standing at slot 31 whose next block was attached after the iterator was set up
// continues in the new block.
TEST_F(iov_fixture, folio_queue_at_slot_31_continues_into_a_later_next)
{
    auto *a = static_cast<folio_queue *>(kzalloc(sizeof(folio_queue), GFP_KERNEL));
    auto *b = static_cast<folio_queue *>(kzalloc(sizeof(folio_queue), GFP_KERNEL));
    kmem.push_back(a);
    kmem.push_back(b);
    page *p = pages(0, false);
    b->folios[0] = page_folio(p);
    ::memset(page_address(p), 0x5c, PAGE_SIZE);
    iov_iter it;
    // The iterator starts one past the last slot of a block that has no successor yet, so the step
    // to the next block has to be taken when data is needed, not at set-up.
    iov_iter_folio_queue(&it, WRITE, a, FOLIOQ_SLOTS, 0, 100);
    a->next = b; // the queue grows after the iterator was made
    b->prev = a;
    EXPECT_EQ(iov_iter_single_seg_count(&it), 100u);
    u8 out[100] = {};
    EXPECT_EQ(_copy_from_iter(out, 100, &it), 100u);
    EXPECT_EQ(out[99], 0x5c);
    EXPECT_EQ(it.folioq, b);
    EXPECT_EQ(it.fq_slot, 0);
    EXPECT_EQ(it.seg_offset, 100u);
    // The same through an advance.
    iov_iter_folio_queue(&it, WRITE, a, FOLIOQ_SLOTS, 0, 100);
    iov_iter_advance(&it, 30);
    EXPECT_EQ(it.folioq, b);
    EXPECT_EQ(it.seg_offset, 30u);
}

// Each copy checks the direction at a site of its own: a warning the first time, nothing moved.
TEST_F(iov_fixture, a_wrong_direction_warns_once_and_moves_nothing)
{
    warn_capture w;
    auto src = make(ITER_KVEC, true, false);
    auto dst = make(ITER_KVEC, false, false);
    page *pg = pages(0, false);
    u8 buf[16] = {};
    iov_iter before_src = src->it, before_dst = dst->it;
    struct op {
        const char *what;
        std::function<size_t()> run;
    };
    std::vector<op> ops = {
        {"_copy_to_iter", [&] { return _copy_to_iter(buf, 16, &src->it); }},
        {"copy_page_to_iter", [&] { return copy_page_to_iter(pg, 0, 16, &src->it); }},
        {"copy_page_to_iter_nofault", [&] { return copy_page_to_iter_nofault(pg, 0, 16, &src->it); }},
        {"_copy_from_iter", [&] { return _copy_from_iter(buf, 16, &dst->it); }},
        {"_copy_from_iter_nocache", [&] { return _copy_from_iter_nocache(buf, 16, &dst->it); }},
        {"_copy_from_iter_flushcache", [&] { return _copy_from_iter_flushcache(buf, 16, &dst->it); }},
        {"copy_folio_from_iter_atomic", [&] { return copy_folio_from_iter_atomic(page_folio(pg), 0, 16, &dst->it); }},
    };
    for (auto &o : ops) {
        int before = w.traps;
        // Both runs must move nothing, but only the first may warn, so the trap count goes up by
        // one for the pair.
        EXPECT_EQ(o.run(), 0u) << o.what;
        EXPECT_EQ(o.run(), 0u) << o.what;
        EXPECT_EQ(w.traps, before + 1) << o.what;
    }
    EXPECT_EQ(::memcmp(&before_src, &src->it, sizeof(iov_iter)), 0);
    EXPECT_EQ(::memcmp(&before_dst, &dst->it, sizeof(iov_iter)), 0);
}

// The page-range check of the page and folio forms: within the page, or within its compound
// page from the page on.
TEST_F(iov_fixture, page_copies_check_the_range_in_the_compound_page)
{
    warn_capture w;
    page *c = pages(1, true);
    page *plain = pages(0, false);
    auto s = make(ITER_DISCARD, false, false);
    // The random length from make() could be too short for the copies below. A discard target
    // takes what it is given, so the range check alone decides the results.
    iov_iter_discard(&s->it, READ, 100000);
    // 4000 + 96 = 4096 ends exactly at the page's end and is allowed; one more byte is refused.
    EXPECT_EQ(copy_page_to_iter(plain, 4000, 96, &s->it), 96u);
    EXPECT_EQ(copy_page_to_iter(plain, 4000, 97, &s->it), 0u);
    EXPECT_EQ(w.traps, 1);
    // From the first page the limit is the 8192 bytes of the compound page, and 4000 + 4192
    // reaches it exactly. From c + 1 just 4096 bytes remain, so 4000 + 97 is too much.
    EXPECT_EQ(copy_page_to_iter(c, 4000, 4096 + 96, &s->it), 4096u + 96);
    EXPECT_EQ(copy_page_to_iter(c + 1, 4000, 96, &s->it), 96u);
    EXPECT_EQ(copy_page_to_iter(c + 1, 4000, 97, &s->it), 0u);
    // Cut to 32 bits the end would be 0x1000, which looks like a valid range, so the check must
    // not rely on the sum alone. This check warns at each refusal: three refused calls, three
    // traps.
    EXPECT_EQ(copy_page_to_iter(c, 0xfffff000, 0x2000, &s->it), 0u) << "a wrapping end";
    EXPECT_EQ(w.traps, 3);
}

// The nofault page copy: a user piece that faults counts as wholly not copied; the atomic folio
// copy fails at once on a missing page rather than bringing it in.
TEST_F(iov_fixture, nofault_and_atomic_copies)
{
    us.map(0x22000000);
    us.map(0x22001000, test_uspace::USER_RO);
    page *pg = pages(0, false);
    ::memset(page_address(pg), 0x33, PAGE_SIZE);
    iovec v[2] = {{user_space::ptr(0x22000f00), 0x80}, {user_space::ptr(0x22000fc0), 0x80}};
    iov_iter it;
    iov_iter_init(&it, READ, v, 2, 0x100);
    // The second piece has 0x40 writable bytes before the read-only page, yet they are not
    // counted. The iterator stays at the start of that piece, so a caller can retry it whole.
    EXPECT_EQ(copy_page_to_iter_nofault(pg, 0, 0x100, &it), 0x80u) << "the second piece crosses into a read-only page";
    EXPECT_EQ(us.at(0x22000f7f), 0x33);
    EXPECT_EQ(it.count, 0x80u) << "the faulting piece counts as not copied at all";
    EXPECT_EQ(it.iov, &v[1]);
    EXPECT_EQ(it.seg_offset, 0u);

    // Static because the handler is a plain function pointer and its lambda cannot capture. It
    // keeps its value between runs of the test, hence the reset.
    static int entered;
    entered = 0;
    hosted_page_fault_handler = [](pt_regs *) { entered++; };
    iovec w1 = {user_space::ptr(0x22005000), 16}; // not mapped
    iov_iter src;
    iov_iter_init(&src, WRITE, &w1, 1, 16);
    EXPECT_EQ(copy_folio_from_iter_atomic(page_folio(pg), 0, 16, &src), 0u);
    EXPECT_EQ(entered, 0) << "faults are only fixed up";
    // The handler is global and would otherwise stay installed for the tests that follow.
    hosted_page_fault_handler = nullptr;
}

TEST_F(iov_fixture, one_entry_init_stays_iovec_and_restore_of_other_kinds_warns)
{
    us.map(0x23000000);
    iovec one = {user_space::ptr(0x23000000), 8};
    iov_iter it;
    iov_iter_init(&it, READ, &one, 1, 8);
    EXPECT_EQ(it.kind, ITER_IOVEC);
    warn_capture w;
    iov_iter_init(&it, 2, &one, 1, 8);
    EXPECT_EQ(w.traps, 1) << "a bad direction warns";
    auto k = make(ITER_KVEC, true, false);
    iov_iter_state st;
    iov_iter_save_state(&k->it, &st);
    iov_iter_advance(&k->it, 1);
    iov_iter before = k->it;
    // Two refused restores add one trap to the one from the bad direction. The iterator must keep
    // its advanced position and not fall back to the saved one.
    iov_iter_restore(&k->it, &st);
    iov_iter_restore(&k->it, &st);
    EXPECT_EQ(w.traps, 2);
    EXPECT_EQ(::memcmp(&before, &k->it, sizeof(before)), 0);
}

TEST_F(iov_fixture, reverting_more_than_the_limit_warns_and_does_nothing)
{
    warn_capture w;
    auto s = make(ITER_KVEC, true, false);
    iov_iter before = s->it;
    // One byte over the limit is refused before anything changes, so the iterator is compared as a
    // whole.
    iov_iter_revert(&s->it, MAX_RW_COUNT + 1);
    EXPECT_EQ(w.traps, 1);
    EXPECT_EQ(::memcmp(&before, &s->it, sizeof(before)), 0);
}

// Faulting in: for user-backed iterators, entry by entry up to the first entry that could not be
// faulted in completely; other kinds report nothing left.
TEST_F(iov_fixture, fault_in_stops_at_the_first_entry_that_fails)
{
    us.map_range(0x24000000, 2 * PAGE_SIZE);
    us.map(0x24004000, test_uspace::USER_RO);
    // The writeable form resolves faults in the areas (the read-only one refuses a write).
    us.area(0x24000000, 0x24002000, vorel::VM_READ | vorel::VM_WRITE | vorel::VM_MAYREAD | vorel::VM_MAYWRITE);
    us.area(0x24004000, 0x24005000, vorel::VM_READ | vorel::VM_MAYREAD);
    iovec v[3] = {{user_space::ptr(0x24000010), 0x1000}, {user_space::ptr(0x24004000), 0x100},
                  {user_space::ptr(0x24006000), 0x100}};
    iov_iter it;
    iov_iter_init(&it, READ, v, 3, 0x1200);
    // Entries 0 and 1 are readable, which covers 0x1100 of 0x1200 bytes. For writing, entry 1
    // already fails, so its 0x100 bytes and those of entry 2 are left.
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 0x1200), 0x100u) << "the third entry is not mapped";
    EXPECT_EQ(fault_in_iov_iter_writeable(&it, 0x1200), 0x200u) << "the second is read-only";
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 0x800), 0u);
    // 0x2000 - 0x1100 = 0xf00: the failed third entry's 0x100 and the 0xe00 bytes asked for beyond
    // count.
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 0x2000), 0xf00u) << "size beyond count is reported back";
    iov_iter_ubuf(&it, READ, user_space::ptr(0x24001ff0), 0x100);
    // The buffer has 0x10 bytes before the mapped pages end at 0x24002000, so 0xf0 remain.
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 0x100), 0xf0u);
    auto k = make(ITER_KVEC, true, false);
    EXPECT_EQ(fault_in_iov_iter_readable(&k->it, 100), 0u);
}

// User-backed pieces aimed at kernel memory: to-user and zeroing pieces outside the user limit
// move nothing, and a from-user piece there is clamped to the limit and faults: no kernel byte
// is read and the canary stays.
TEST_F(iov_fixture, user_pieces_aimed_at_kernel_memory_move_nothing)
{
    auto *canary = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
    kmem.push_back(canary);
    ::memset(canary, 0x6b, 64);
    u8 data[64];
    ::memset(data, 0x11, sizeof(data));
    // The second range starts 16 bytes below 0xafc00000 and runs 16 bytes past it; the last would
    // run past the end of a 32-bit address space.
    const u32 targets[] = {u32(uintptr_t(canary)), 0xafbffff0, 0xafc00000, 0xfffffff0};
    for (u32 t : targets) {
        SCOPED_TRACE(testing::Message() << std::hex << t);
        iovec v = {user_space::ptr(t), 32};
        iov_iter it;
        iov_iter_init(&it, READ, &v, 1, 32);
        // As nothing moves, the same iterator can be used again for the zeroing without a new
        // set-up.
        EXPECT_EQ(_copy_to_iter(data, 32, &it), 0u);
        EXPECT_EQ(iov_iter_zero(32, &it), 0u);
        iov_iter_ubuf(&it, READ, user_space::ptr(t), 32);
        EXPECT_EQ(_copy_to_iter(data, 32, &it), 0u);
        EXPECT_EQ(it.count, 32u);
        iov_iter_init(&it, WRITE, &v, 1, 32);
        u8 out[32];
        ::memset(out, 0, sizeof(out));
        // The return value alone would not show a copy that read kernel bytes and then reported 0,
        // so the buffer is searched for the canary's value too.
        EXPECT_EQ(_copy_from_iter(out, 32, &it), 0u);
        for (u8 c : out)
            ASSERT_NE(c, 0x6b);
    }
    for (int k = 0; k < 64; k++)
        ASSERT_EQ(canary[k], 0x6b);
}

// The pages behind iterators (getting references, extracting pins or plain lookups) and the
// import of user buffers and vectors with their limits and errors.  User pages come from the
// current task's page tables through the user-page calls; the references they take are read
// back from the page descriptors.
#include <cstring>
#include <vector>

#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/slab.h>
#include <vorel/uio.h>
#include <vorel/vmalloc.h>
#include <vorel/xarray.h>

#include "user_space.h"

using namespace vorel;
using test_uspace::user_space;

namespace {

constexpr u32 UA = 0x26000000;

struct extract : testing::Test {
    user_space us;
    std::vector<std::pair<page *, unsigned>> held;
    void TearDown() override
    {
        for (auto &[p, order] : held)
            __free_pages(p, order);
    }
    page *pages(unsigned order, bool compound = false)
    {
        page *p = alloc_pages(GFP_KERNEL | (compound ? __GFP_COMP : 0), order);
        held.push_back({p, order});
        return p;
    }
    static void *p(u32 a) { return user_space::ptr(a); }
    page *user_page(u32 ua) { return virt_to_page(&us.at(ua)); }
    // Drops a reference a get took.
    static void put(page *pg) { atomic_dec(&compound_head(pg)->_refcount); }
    // Writes a user vector at ua.
    void write_vector(u32 ua, const std::vector<iovec> &v)
    {
        us.map_range(ua, u32(v.size() * sizeof(iovec)));
        us.fill(ua, v.data(), u32(v.size() * sizeof(iovec)));
    }
};

} // namespace

TEST_F(extract, import_turns_one_entry_into_ubuf_and_more_into_iovec)
{
    us.map_range(UA, 4 * PAGE_SIZE);
    iovec fast[UIO_FASTIOV];
    iovec *iov = fast;
    iov_iter it;
    write_vector(0x27000000, {{p(UA + 5), 100}});
    EXPECT_EQ(import_iovec(READ, static_cast<iovec *>(p(0x27000000)), 1, UIO_FASTIOV, &iov, &it), 100);
    EXPECT_EQ(it.kind, ITER_UBUF);
    EXPECT_EQ(it.ubuf, p(UA + 5));
    EXPECT_EQ(it.nr_segments, 1u);
    EXPECT_EQ(iov, nullptr);

    write_vector(0x27000000, {{p(UA), 10}, {p(UA + 100), 20}, {p(UA + 200), 0}});
    iov = fast;
    EXPECT_EQ(import_iovec(WRITE, static_cast<iovec *>(p(0x27000000)), 3, UIO_FASTIOV, &iov, &it), 30);
    EXPECT_EQ(it.kind, ITER_IOVEC);
    EXPECT_TRUE(it.is_source);
    EXPECT_EQ(it.iov, fast) << "the caller's array holds the vector";
    EXPECT_EQ(iov, nullptr) << "nothing for the caller to free";
    EXPECT_EQ(fast[1].iov_len, 20u);

    // Longer than the caller's array: a new one, which the caller frees.
    iov = fast;
    EXPECT_EQ(import_iovec(READ, static_cast<iovec *>(p(0x27000000)), 3, 2, &iov, &it), 30);
    ASSERT_NE(iov, nullptr);
    EXPECT_NE(iov, fast);
    EXPECT_EQ(it.iov, iov);
    kfree(iov);

    // No entries: an empty iovec iterator.
    iov = fast;
    EXPECT_EQ(import_iovec(READ, static_cast<iovec *>(p(0x27000000)), 0, UIO_FASTIOV, &iov, &it), 0);
    EXPECT_EQ(it.kind, ITER_IOVEC);
    EXPECT_EQ(it.count, 0u);
    EXPECT_EQ(it.nr_segments, 0u);
    EXPECT_EQ(iov, nullptr);
}

TEST_F(extract, import_limits_and_errors)
{
    us.map_range(UA, 4 * PAGE_SIZE);
    iovec fast[UIO_FASTIOV];
    iovec *iov;
    iov_iter it;
    const u32 VEC = 0x27000000;
    std::vector<iovec> big(1025, iovec{p(UA), 1});
    write_vector(VEC, big);
    auto *uvec = static_cast<iovec *>(p(VEC));
    iov = fast;
    EXPECT_EQ(import_iovec(READ, uvec, 1024, UIO_FASTIOV, &iov, &it), 1024);
    EXPECT_EQ(it.nr_segments, 1024u);
    kfree(iov);
    iov = fast;
    EXPECT_EQ(import_iovec(READ, uvec, 1025, UIO_FASTIOV, &iov, &it), -EINVAL);
    EXPECT_EQ(iov, nullptr);

    struct row {
        const char *what;
        std::vector<iovec> v;
        long want;
    };
    const row rows[] = {
        {"a negative length", {{p(UA), 1}, {p(UA), 0x80000000}}, -EINVAL},
        {"a negative length, one entry", {{p(UA), 0xffffffff}}, -EINVAL},
        {"an entry past the limit", {{p(UA), 1}, {p(0xafbffff0), 0x20}}, -EFAULT},
        {"an entry in kernel memory", {{p(UA), 1}, {p(0xc0001000), 0x20}}, -EFAULT},
        {"one entry past the limit", {{p(0xafc00000), 1}}, -EFAULT},
        {"a wrapping entry", {{p(UA), 1}, {p(0xfffff000), 0x2000}}, -EFAULT},
        {"two of the transfer limit", {{p(0x10000000), 0x7ffff000}, {p(0x10000000), 0x7ffff000}}, 0x7ffff000},
        {"a long first entry clamped", {{p(0x10000000), 0x7ffff010}, {p(UA), 8}}, 0x7ffff000},
    };
    for (const row &r : rows) {
        write_vector(VEC, r.v);
        iov = fast;
        long got = import_iovec(READ, uvec, unsigned(r.v.size()), UIO_FASTIOV, &iov, &it);
        EXPECT_EQ(got, r.want) << r.what;
        if (got < 0) {
            EXPECT_EQ(iov, nullptr) << r.what;
            continue;
        }
        if (r.v.size() > 1) {
            EXPECT_EQ(it.count, u32(r.want)) << r.what;
            u32 sum = 0;
            for (size_t k = 0; k < r.v.size(); k++)
                sum += fast[k].iov_len;
            EXPECT_EQ(sum, u32(r.want)) << r.what << ": the lengths are rewritten";
        }
    }
    // The second of two transfer-limit entries is rewritten to 0.
    write_vector(VEC, {{p(0x10000000), 0x7ffff000}, {p(0x10000000), 0x7ffff000}});
    iov = fast;
    EXPECT_EQ(import_iovec(READ, uvec, 2, UIO_FASTIOV, &iov, &it), 0x7ffff000);
    EXPECT_EQ(fast[1].iov_len, 0u);
    // An unreadable vector, or one beyond the limit.
    iov = fast;
    EXPECT_EQ(import_iovec(READ, static_cast<iovec *>(p(0x28000000)), 2, UIO_FASTIOV, &iov, &it), -EFAULT);
    iov = fast;
    EXPECT_EQ(import_iovec(READ, static_cast<iovec *>(p(0xafbffff8)), 2, UIO_FASTIOV, &iov, &it), -EFAULT);
    iov = fast;
    EXPECT_EQ(import_iovec(READ, static_cast<iovec *>(p(0x28000000)), 1, UIO_FASTIOV, &iov, &it), -EFAULT);
    EXPECT_TRUE(IS_ERR(iovec_from_user(static_cast<iovec *>(p(0x28000000)), 20, 8, fast, false)));

    // import_ubuf: clamped to the transfer limit, checked against the user limit.
    EXPECT_EQ(import_ubuf(READ, p(0x10000000), 0xfffff000, &it), 0);
    EXPECT_EQ(it.count, 0x7ffff000u);
    EXPECT_EQ(import_ubuf(READ, p(0xafbffff8), 16, &it), -EFAULT);
    EXPECT_EQ(import_ubuf(WRITE, p(0xc0000000), 1, &it), -EFAULT);
    warn_capture w;
    EXPECT_EQ(import_ubuf(2, p(UA), 1, &it), 0);
    EXPECT_EQ(w.traps, 1) << "a bad direction warns";
}

// User-backed kinds: references (get) or pins (extract) through the user-page calls, from the
// first non-empty range; the iterator moves past what is returned.
TEST_F(extract, user_pages_are_referenced_or_pinned_and_the_iterator_advances)
{
    us.map_range(UA, 3 * PAGE_SIZE);
    us.protect(UA + 2 * PAGE_SIZE, test_uspace::USER_RO);
    page *u0 = user_page(UA), *u1 = user_page(UA + PAGE_SIZE);
    int r0 = page_ref_count(u0), r1 = page_ref_count(u1);
    iovec v[3] = {{p(UA), 0}, {p(UA + 0x800), 0x1000}, {p(UA + 0x2000), 0x10}};
    iov_iter it;
    iov_iter_init(&it, WRITE, v, 3, 0x1010);
    page *got[4] = {};
    size_t start = 99;
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 0x10000, 4, &start), 0x1000);
    EXPECT_EQ(start, 0x800u);
    EXPECT_EQ(got[0], u0);
    EXPECT_EQ(got[1], u1);
    EXPECT_EQ(page_ref_count(u0), r0 + 1);
    EXPECT_EQ(page_ref_count(u1), r1 + 1);
    EXPECT_EQ(it.iov, &v[2]);
    EXPECT_EQ(it.count, 0x10u);
    put(u0);
    put(u1);
    // A destination needs writable pages: the read-only page cannot be had.
    iovec ro = {p(UA + 0x2000), 0x10};
    iov_iter_init(&it, READ, &ro, 1, 0x10);
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 0x10, 4, &start), -EFAULT);
    EXPECT_EQ(it.count, 0x10u);
    // maxpages 0 asks for nothing.
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 0x10, 0, &start), 0);

    // Extract pins, from a ubuf, into an array it allocates.
    iov_iter_ubuf(&it, READ, p(UA + 0xff0), 0x20);
    page **arr = nullptr;
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x1000, 8, 0, &start), 0x20);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(start, 0xff0u);
    EXPECT_EQ(arr[0], u0);
    EXPECT_EQ(arr[1], u1);
    EXPECT_EQ(page_ref_count(u1), r1 + 1024) << "pinned";
    EXPECT_TRUE(iov_iter_extract_will_pin(&it));
    unpin_user_page(arr[0]);
    unpin_user_page(arr[1]);
    EXPECT_EQ(page_ref_count(u1), r1);
    kvfree(arr);
    EXPECT_EQ(it.count, 0u);

    // A failed get with an allocated array leaves the pointer NULL.
    iovec none = {p(0x29000000), 0x100};
    iov_iter_init(&it, WRITE, &none, 1, 0x100);
    arr = reinterpret_cast<page **>(1);
    EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &arr, 0x100, &start), -EFAULT);
    EXPECT_EQ(arr, nullptr);
    iov_iter_init(&it, WRITE, &none, 1, 0);
    arr = reinterpret_cast<page **>(1);
    EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &arr, 0x100, &start), 0);
    EXPECT_EQ(arr, nullptr);
}

// bvec: get references pages of the current entry only; extract runs through consecutive
// entries while every page but the last is full and every page after the first starts at 0.
TEST_F(extract, bvec_pages)
{
    page *a = pages(2), *b = pages(1);
    int ra = page_ref_count(a + 1);
    biovec v[3] = {{a, 0x2000 - 0x300, 0x300}, {a + 2, 0x1000, 0}, {b, 0x200, 0x100}};
    iov_iter it;
    iov_iter_bvec(&it, WRITE, v, 3, 0x2d00 + 0x200);
    page *got[8];
    size_t start;
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 0x10000, 8, &start), 0x1d00);
    EXPECT_EQ(start, 0x300u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], a + 1);
    EXPECT_EQ(page_ref_count(a + 1), ra + 1);
    put(a);
    put(a + 1);
    EXPECT_EQ(it.bv, &v[1]) << "the entry was used up";
    EXPECT_EQ(it.seg_offset, 0u);

    // Extract from the start: the first entry ends at a page end, so the second (at offset 0)
    // joins; the third starts inside its page and ends the run.
    iov_iter_bvec(&it, WRITE, v, 3, 0x2d00 + 0x200);
    page **arr = got;
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x10000, 8, 0, &start), 0x2d00);
    EXPECT_EQ(start, 0x300u);
    EXPECT_EQ(got[2], a + 2);
    EXPECT_EQ(page_ref_count(a + 1), ra) << "extraction takes no reference";
    EXPECT_EQ(it.bv, &v[2]);
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x10000, 8, 0, &start), 0x200);
    EXPECT_EQ(start, 0x100u);
    EXPECT_EQ(got[0], b);
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x10000, 8, 0, &start), 0) << "nothing left";

    // A second entry at a non-zero offset stops the run after the first entry's pages.
    biovec w[2] = {{a, 0x1000, 0}, {b, 0x100, 0x80}};
    iov_iter_bvec(&it, WRITE, w, 2, 0x1100);
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x10000, 8, 0, &start), 0x1000);
    // A first entry that ends inside its page also ends the run.
    biovec x[2] = {{a, 0x800, 0}, {a + 1, 0x100, 0}};
    iov_iter_bvec(&it, WRITE, x, 2, 0x900);
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x10000, 8, 0, &start), 0x800);
    // The array bounds the run.
    iov_iter_bvec(&it, WRITE, v, 3, 0x2f00);
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x10000, 1, 0, &start), 0x1000 - 0x300);
}

TEST_F(extract, kvec_and_discard)
{
    auto *buf = static_cast<u8 *>(kmalloc(0x3000, GFP_KERNEL));
    kvec v[2] = {{buf, 0}, {buf + 0x10, 0x1800}};
    iov_iter it;
    iov_iter_kvec(&it, WRITE, v, 2, 0x1800);
    page *got[4];
    page **arr = got;
    size_t start;
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 0x1000, 4, &start), -EFAULT) << "no references on kvec";
    long n = iov_iter_extract_pages(&it, &arr, 0x10000, 4, 0, &start);
    unsigned long a = reinterpret_cast<unsigned long>(buf + 0x10);
    EXPECT_EQ(start, a % PAGE_SIZE);
    EXPECT_EQ(n, 0x1800);
    EXPECT_EQ(got[0], virt_to_page(buf + 0x10));
    EXPECT_EQ(got[1], virt_to_page(buf + 0x10 + PAGE_SIZE - a % PAGE_SIZE));
    EXPECT_EQ(it.count, 0u);
    EXPECT_FALSE(iov_iter_extract_will_pin(&it));
    kfree(buf);

    // A piece in vmalloc space: its pages come from the kernel page tables.
    page *vp[2] = {pages(0), pages(0)};
    auto *vm = static_cast<u8 *>(vm_map_ram(vp, 2, -1));
    ASSERT_NE(vm, nullptr);
    kvec w{vm + 0x100, 0x1000};
    iov_iter_kvec(&it, WRITE, &w, 1, 0x1000);
    arr = got;
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x10000, 4, 0, &start), 0x1000);
    EXPECT_EQ(start, 0x100u);
    EXPECT_EQ(got[0], vp[0]);
    EXPECT_EQ(got[1], vp[1]);
    vm_unmap_ram(vm, 2);

    iov_iter_discard(&it, READ, 100);
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 100, 4, &start), -EFAULT);
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 100, 4, 0, &start), -EFAULT);
}

TEST_F(extract, folio_queue_pages)
{
    auto *fq = static_cast<folio_queue *>(kzalloc(sizeof(folio_queue), GFP_KERNEL));
    auto *next = static_cast<folio_queue *>(kzalloc(sizeof(folio_queue), GFP_KERNEL));
    page *big = pages(1, true), *small = pages(0);
    next->folios[0] = page_folio(big);
    next->orders[0] = 1;
    next->folios[1] = page_folio(small);
    fq->next = next;
    next->prev = fq;
    int rbig = page_ref_count(big), rsmall = page_ref_count(small);
    iov_iter it;
    iov_iter_folio_queue(&it, WRITE, fq, FOLIOQ_SLOTS, 0, 0x3000);
    page *got[4];
    size_t start;
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 0x3000, 4, &start), 0x3000);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(got[0], big);
    EXPECT_EQ(got[1], big + 1);
    EXPECT_EQ(got[2], small);
    EXPECT_EQ(page_ref_count(big), rbig + 2) << "a reference per page, on the folio";
    EXPECT_EQ(page_ref_count(small), rsmall + 1);
    put(big);
    put(big);
    put(small);
    EXPECT_EQ(it.folioq, next);
    EXPECT_EQ(it.fq_slot, 1);
    EXPECT_EQ(it.seg_offset, 0x1000u);

    // Extract: no references; the array bounds the pages.
    iov_iter_folio_queue(&it, WRITE, next, 0, 0x800, 0x2800);
    page **arr = got;
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x3000, 2, 0, &start), 0x1800);
    EXPECT_EQ(start, 0x800u);
    EXPECT_EQ(page_ref_count(big), rbig);
    EXPECT_EQ(it.count, 0x1000u);

    // A block standing past its last slot with an offset: a warning and -EIO.
    warn_capture w;
    iov_iter_folio_queue(&it, WRITE, fq, FOLIOQ_SLOTS, 0x10, 0x100);
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 0x100, 4, &start), -EIO);
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x100, 4, 0, &start), -EIO);
    EXPECT_EQ(w.traps, 2);

    // Slab memory gets no reference, with a warning.
    page *slab_page = virt_to_page(fq);
    auto *third = static_cast<folio_queue *>(kzalloc(sizeof(folio_queue), GFP_KERNEL));
    third->folios[0] = page_folio(slab_page);
    int rslab = page_ref_count(compound_head(slab_page));
    iov_iter_folio_queue(&it, WRITE, third, 0, 0, 0x10);
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 0x10, 4, &start), 0x10);
    EXPECT_EQ(page_ref_count(compound_head(slab_page)), rslab);
    EXPECT_EQ(w.traps, 3);
    kfree(third);
    kfree(next);
    kfree(fq);
}

TEST_F(extract, xarray_pages)
{
    DEFINE_XARRAY(xa);
    page *big = pages(1, true), *small = pages(0);
    XA_STATE_ORDER(xas, &xa, 2, 1);
    do {
        xa_lock(&xa);
        xas_store(&xas, page_folio(big));
        xa_unlock(&xa);
    } while (xas_nomem(&xas, GFP_KERNEL));
    xa_store(&xa, 4, page_folio(small), GFP_KERNEL);
    int rbig = page_ref_count(big);
    iov_iter it;
    iov_iter_xarray(&it, WRITE, &xa, 3 * PAGE_SIZE + 0x10, 0x3000);
    page *got[4];
    size_t start;
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 0x3000, 4, &start), 0x2000 - 0x10) << "index 5 is a hole";
    EXPECT_EQ(start, 0x10u);
    EXPECT_EQ(got[0], big + 1);
    EXPECT_EQ(got[1], small);
    EXPECT_EQ(page_ref_count(big), rbig + 1);
    put(big);
    put(small);
    EXPECT_EQ(it.seg_offset, 0x2000u - 0x10);

    page **arr = got;
    iov_iter_xarray(&it, WRITE, &xa, 2 * PAGE_SIZE, 0x1000);
    EXPECT_EQ(iov_iter_extract_pages(&it, &arr, 0x1000, 4, 0, &start), 0x1000);
    EXPECT_EQ(got[0], big);
    EXPECT_EQ(page_ref_count(big), rbig);
    iov_iter_xarray(&it, WRITE, &xa, 8 * PAGE_SIZE, 0x1000);
    EXPECT_EQ(iov_iter_get_pages2(&it, got, 0x1000, 4, &start), 0) << "no folio there";
    EXPECT_EQ(it.count, 0x1000u);
    xa_destroy(&xa);
}

// A copy into an xarray stops at a hole: the folios after it hold other positions.
TEST_F(extract, xarray_copies_stop_at_a_hole)
{
    DEFINE_XARRAY(xa);
    page *a = pages(0), *c = pages(0);
    std::memset(page_address(c), 0x5a, PAGE_SIZE);
    xa_store(&xa, 0, page_folio(a), GFP_KERNEL);
    xa_store(&xa, 2, page_folio(c), GFP_KERNEL);
    std::vector<u8> src(3 * PAGE_SIZE, 0x11);
    iov_iter it;
    iov_iter_xarray(&it, READ, &xa, 0x10, 3 * PAGE_SIZE - 0x10);
    EXPECT_EQ(_copy_to_iter(src.data(), src.size(), &it), PAGE_SIZE - 0x10);
    EXPECT_EQ(it.count, 2u * PAGE_SIZE);
    EXPECT_EQ(static_cast<u8 *>(page_address(a))[PAGE_SIZE - 1], 0x11);
    for (u32 k = 0; k < PAGE_SIZE; k++)
        ASSERT_EQ(static_cast<u8 *>(page_address(c))[k], 0x5a) << "the folio after the hole is untouched";
    xa_destroy(&xa);
}

// Bio vectors: pages of one folio that follow each other merge into one entry, appended after
// the entries already used.
TEST_F(extract, extract_bvecs_merges_pages_of_a_folio)
{
    page *f = pages(2, true), *other = pages(0);
    biovec src[2] = {{f, 0x4000 - 0x200, 0x200}, {other, 0x100, 0}};
    iov_iter it;
    iov_iter_bvec(&it, WRITE, src, 2, 0x4000 - 0x200 + 0x100);
    biovec out[8] = {};
    unsigned short nr = 1;
    // The source's first entry ends at a page end and the second starts at 0: one run, two
    // folios, two entries.
    EXPECT_EQ(iov_iter_extract_bvecs(&it, out, 0x10000, &nr, 8, 0), 0x3f00);
    EXPECT_EQ(nr, 3);
    EXPECT_EQ(out[1].bv_page, f);
    EXPECT_EQ(out[1].bv_offset, 0x200u);
    EXPECT_EQ(out[1].bv_len, 0x3e00u);
    EXPECT_EQ(out[2].bv_page, other);
    EXPECT_EQ(out[2].bv_offset, 0u);
    EXPECT_EQ(out[2].bv_len, 0x100u);
    EXPECT_EQ(iov_iter_extract_bvecs(&it, out, 0x10000, &nr, 8, 0), -EFAULT) << "nothing extracted";
    EXPECT_EQ(nr, 3);
    // Only as many pages as free entries.
    iov_iter_bvec(&it, WRITE, src, 2, 0x3f00);
    nr = 6;
    EXPECT_EQ(iov_iter_extract_bvecs(&it, out, 0x10000, &nr, 8, 0), 0x1e00);
    EXPECT_EQ(nr, 7) << "two pages of one folio, one entry";
    EXPECT_EQ(out[6].bv_len, 0x1e00u);

    // User pages: separate folios, one entry each.
    us.map_range(UA, 2 * PAGE_SIZE);
    iov_iter_ubuf(&it, WRITE, p(UA + 0xf00), 0x200);
    nr = 0;
    EXPECT_EQ(iov_iter_extract_bvecs(&it, out, 0x10000, &nr, 8, 0), 0x200);
    EXPECT_EQ(nr, 2);
    EXPECT_EQ(out[0].bv_len, 0x100u);
    EXPECT_EQ(out[0].bv_offset, 0xf00u);
    EXPECT_EQ(out[1].bv_len, 0x100u);
    EXPECT_EQ(out[1].bv_offset, 0u);
    unpin_user_page(out[0].bv_page);
    unpin_user_page(out[1].bv_page);
    iov_iter_ubuf(&it, WRITE, p(0x29000000), 0x10);
    nr = 0;
    EXPECT_EQ(iov_iter_extract_bvecs(&it, out, 0x10000, &nr, 8, 0), -EFAULT);
}

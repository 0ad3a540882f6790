// Bios over user memory: pinning a user buffer into a bio, with a fault part way through or at
// once, and bouncing through kernel folios, with a fault during the copy in; every pin and
// every bounce folio is released on each path.
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/slab.h>
#include <vorel/uio.h>

#include "tests/uaccess/user_space.h"
#include "block_env.h"

using namespace vorel;
using test_uspace::user_space;

namespace {
constexpr u32 UA = 0x26000000;

// A caller-owned bio of n vectors for direction op.
bio *user_bio(unsigned short n, blk_opf_t op)
{
    bio *b = bio_kmalloc(n, GFP_KERNEL);
    bio_init(b, nullptr, bio_inline_vecs(b), n, op);
    return b;
}
} // namespace

TEST(bio_user, pinning_a_buffer_that_faults_keeps_what_was_pinned_or_returns_the_error)
{
    user_space us;
    us.map_range(UA, 2 * PAGE_SIZE);
    page *u0 = virt_to_page(&us.at(UA)), *u1 = virt_to_page(&us.at(UA + PAGE_SIZE));
    int r0 = page_ref_count(u0), r1 = page_ref_count(u1);

    // Three pages asked, the third unmapped: the two mapped ones are pinned, the rest reverted.
    iov_iter it;
    iov_iter_ubuf(&it, READ, user_space::ptr(UA), 3 * PAGE_SIZE);
    bio *b = user_bio(8, REQ_OP_READ);
    EXPECT_EQ(bio_iov_iter_get_pages(b, &it, 511), 0);
    EXPECT_TRUE(bio_flagged(b, BIO_PAGES_PINNED));
    EXPECT_EQ(b->iter.size, 2 * PAGE_SIZE);
    EXPECT_EQ(iov_iter_count(&it), PAGE_SIZE);
    EXPECT_GT(page_ref_count(u1), r1);
    bio_release_pages(b, false);
    EXPECT_EQ(page_ref_count(u0), r0);
    EXPECT_EQ(page_ref_count(u1), r1);
    kfree(b);

    // Nothing mapped: the fault is the result and nothing stays pinned.
    iov_iter_ubuf(&it, READ, user_space::ptr(0x29000000), PAGE_SIZE);
    b = user_bio(8, REQ_OP_READ);
    EXPECT_EQ(bio_iov_iter_get_pages(b, &it, 511), -EFAULT);
    EXPECT_EQ(b->vcnt, 0);
    kfree(b);

    // 700 bytes with a 512-byte length alignment: the excess is dropped and given back.
    iov_iter_ubuf(&it, READ, user_space::ptr(UA + 100), 700);
    b = user_bio(8, REQ_OP_READ);
    EXPECT_EQ(bio_iov_iter_get_pages(b, &it, 511), 0);
    EXPECT_EQ(b->iter.size, 512u);
    EXPECT_EQ(iov_iter_count(&it), 188u);
    bio_release_pages(b, false);
    EXPECT_EQ(page_ref_count(u0), r0);
    // Less than one aligned unit: -EFAULT, the page unpinned.
    iov_iter_ubuf(&it, READ, user_space::ptr(UA + 100), 300);
    bio *c = user_bio(8, REQ_OP_READ);
    EXPECT_EQ(bio_iov_iter_get_pages(c, &it, 511), -EFAULT);
    EXPECT_EQ(page_ref_count(u0), r0);
    kfree(c);
    kfree(b);
}

TEST(bio_user, a_bounced_write_that_faults_frees_its_folios_and_a_read_copies_back)
{
    user_space us;
    us.map_range(UA, 2 * PAGE_SIZE);
    for (u32 i = 0; i < 2 * PAGE_SIZE; i++)
        us.at(UA + i) = u8(i * 7);
    long before = test_kernel::pages_in_use();

    // The second page of the source faults: the copy in falls short.
    iov_iter it;
    iov_iter_ubuf(&it, WRITE, user_space::ptr(UA + PAGE_SIZE), 2 * PAGE_SIZE);
    bio *b = user_bio(4, REQ_OP_WRITE);
    EXPECT_EQ(bio_iov_iter_bounce(b, &it, 1 << 20, 512), -EFAULT);
    EXPECT_EQ(b->vcnt, 0);
    EXPECT_EQ(test_kernel::pages_in_use(), before) << "every bounce folio freed";
    kfree(b);

    // A whole write copies the user bytes into the folio.
    iov_iter_ubuf(&it, WRITE, user_space::ptr(UA), 2 * PAGE_SIZE);
    b = user_bio(4, REQ_OP_WRITE);
    ASSERT_EQ(bio_iov_iter_bounce(b, &it, 1 << 20, 512), 0);
    EXPECT_EQ(b->iter.size, 2 * PAGE_SIZE);
    const u8 *k = static_cast<const u8 *>(page_address(b->io_vec[0].bv_page));
    EXPECT_EQ(k[PAGE_SIZE + 3], u8((PAGE_SIZE + 3) * 7));
    bio_iov_iter_unbounce(b, false, false);
    kfree(b);
    EXPECT_EQ(test_kernel::pages_in_use(), before);

    // A read: vector 0 is the folio, the user pages follow pinned; completion copies back.
    iov_iter_ubuf(&it, READ, user_space::ptr(UA), 1000);
    b = user_bio(4, REQ_OP_READ);
    ASSERT_EQ(bio_iov_iter_bounce(b, &it, 1 << 20, 512), 0);
    EXPECT_EQ(b->iter.size, 512u);
    EXPECT_EQ(b->io_vec[0].bv_len, 512u);
    EXPECT_EQ(iov_iter_count(&it), 488u);
    page *u0 = virt_to_page(&us.at(UA));
    u8 *folio = static_cast<u8 *>(page_address(b->io_vec[0].bv_page));
    for (int i = 0; i < 512; i++)
        folio[i] = 0x5a;
    bio_iov_iter_unbounce(b, false, true);
    EXPECT_EQ(us.at(UA + 511), 0x5a);
    EXPECT_EQ(us.at(UA + 512), u8(512 * 7)) << "nothing past the aligned size";
    EXPECT_TRUE(PageDirty(u0) || folio_test_dirty(page_folio(u0)));
    kfree(b);
    EXPECT_EQ(test_kernel::pages_in_use(), before);
}

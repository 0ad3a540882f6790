// The kernel library's atomic loops and checksums on the console's processor: the
// load-reserve / store-conditional loops behind reference counts, error sequences, rcuref,
// lock-less lists and dec-and-lock, and checksums over the console's own byte order, whose
// expected values come from python's zlib and a plain 16-bit sum computed on the host.
#include "ttest.h"

#include <vorel/checksum.h>
#include <vorel/crc.h>
#include <vorel/errno.h>
#include <vorel/errseq.h>
#include <vorel/llist.h>
#include <vorel/rcuref.h>
#include <vorel/refcount.h>
#include <vorel/sched.h>
#include <vorel/siphash.h>
#include <vorel/spinlock.h>

using namespace vorel;

namespace {

// The current task lives in r2; these programs have none, so they lend one.
task_struct fake_task;

u16 fold(u32 s)
{
    s = (s & 0xffff) + (s >> 16);
    return u16((s & 0xffff) + (s >> 16));
}

void checksums()
{
    static u8 buf[1024], dst[1024];
    for (int i = 0; i < 1024; i++)
        buf[i] = u8(i * 7 + 3);
    // python: zlib.crc32 of the first 1000 bytes.
    TT_EQ(~crc32_le(~0u, buf, 1000), 0x17bc2a46u);
    const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    TT_EQ(~crc32c(~0u, digits, 9), 0xe3069283u);
    TT_EQ(~crc32_be(~0u, digits, 9), 0xfc891918u);
    TT_EQ(crc16(0, digits, 9), 0xbb3du);
    TT_EQ(crc_itu_t(0, digits, 9), 0x31c3u);
    // Big-endian 16-bit sums from a start 2 mod 4 over an odd length (host: 0x6ebb).
    u16 s = fold(__csum_partial(buf + 2, 999, 0));
    TT_CHECK(s % 0xffff == 0x6ebb % 0xffff);
    // Every start (odd ones too) and length: the folded sums, each taken modulo 0xffff and
    // mixed as h = h * 31 + v, give what an RFC 1071 sum in python gives over the same bytes
    // (the host build's test checks the same value).
    u32 h = 0;
    for (unsigned start = 0; start < 8; start++)
        for (unsigned len = 0; len < 300; len++)
            h = h * 31 + fold(__csum_partial(buf + start, int(len), 0)) % 0xffff;
    TT_EQ(h, 0x9a8d4927u);
    // The copy to an odd destination sums the data from its own start (host: 0xff57).
    u32 c = csum_partial_copy_generic(buf + 1, dst + 1, 777);
    TT_CHECK(c != 0);
    TT_CHECK(fold(c) % 0xffff == 0xff57 % 0xffff);
    int same = 1;
    for (int i = 0; i < 777; i++)
        same &= dst[1 + i] == buf[1 + i];
    TT_EQ(same, 1);
    // The copy gives exactly the sum the sum-only routine takes, at every alignment of both
    // sides and over lengths across the line copies, and copies nothing beyond its length.
    for (unsigned so = 0; so < 4; so++)
        for (unsigned doff = 0; doff < 36; doff += (doff < 8 ? 1 : 7))
            for (unsigned len = 0; len < 300; len += (len < 70 ? 1 : 13)) {
                for (int i = 0; i < 1024; i++)
                    dst[i] = 0xee;
                u32 got = csum_partial_copy_generic(buf + so, dst + doff, int(len));
                TT_EQ(got, csum_partial_copy_sum(buf + so, dst + doff, int(len)));
                int ok = dst[doff + len] == 0xee && (doff == 0 || dst[doff - 1] == 0xee);
                for (unsigned i = 0; i < len; i++)
                    ok &= dst[doff + i] == buf[so + i];
                TT_EQ(ok, 1);
            }
    TT_EQ(csum_partial_copy_generic(buf, dst + 1, 0), 0xffffffffu);
    TT_EQ(csum_partial_copy_generic(buf, dst, -5), 0xffffffffu);
    in6_addr zero{};
    TT_EQ(csum_ipv6_magic(&zero, &zero, 0, 0, 0), 0xffffu);
    // SipHash-2-4's published vector for 15 bytes under the key 00..0f.
    u8 msg[15];
    for (int i = 0; i < 15; i++)
        msg[i] = u8(i);
    siphash_key_t key = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
    TT_EQ(__siphash_unaligned(msg, 15, &key), 0xa129ca6149be45e5ULL);
    TT_EQ(siphash_1u32(0x03020100, &key), 0xcf2794e0277187b7ULL);
}

void atomic_loops()
{
    refcount_t r = REFCOUNT_INIT(3);
    TT_CHECK(refcount_inc_not_zero(&r));
    TT_EQ(refcount_read(&r), 4u);
    TT_CHECK(refcount_dec_not_one(&r));
    TT_CHECK(refcount_dec_not_one(&r));
    TT_CHECK(refcount_dec_not_one(&r));
    TT_CHECK(!refcount_dec_not_one(&r));
    TT_EQ(refcount_read(&r), 1u);
    TT_CHECK(refcount_dec_if_one(&r));
    TT_CHECK(!refcount_inc_not_zero(&r));
    refcount_set(&r, REFCOUNT_SATURATED);
    TT_CHECK(refcount_dec_not_one(&r));
    TT_EQ(refcount_read(&r), 0xc0000000u);

    spinlock_t lock;
    refcount_set(&r, 2);
    TT_CHECK(!refcount_dec_and_lock(&r, &lock));
    TT_EQ(fake_task.thread_info.preempt_count, 0);
    TT_CHECK(refcount_dec_and_lock(&r, &lock));
    TT_EQ(fake_task.thread_info.preempt_count, 1);
    spin_unlock(&lock);

    atomic_t c = ATOMIC_INIT(1);
    TT_EQ(arch_atomic_fetch_add_unless(&c, -1, 1), 1);
    TT_EQ(atomic_read(&c), 1);
    atomic_set(&c, 5);
    TT_EQ(arch_atomic_fetch_add_unless(&c, -1, 1), 5);
    TT_EQ(atomic_read(&c), 4);
    atomic_set(&c, 2);
    TT_EQ(atomic_dec_and_lock(&c, &lock), 0);
    TT_EQ(fake_task.thread_info.preempt_count, 0);
    TT_EQ(atomic_dec_and_lock(&c, &lock), 1);
    TT_EQ(atomic_read(&c), 0);
    TT_EQ(fake_task.thread_info.preempt_count, 1);
    spin_unlock(&lock);

    rcuref_t ref;
    rcuref_init(&ref, 1);
    TT_CHECK(rcuref_get(&ref));
    TT_CHECK(!rcuref_put(&ref));
    TT_CHECK(rcuref_put(&ref));
    TT_EQ(u32(atomic_read(&ref.refcnt)), RCUREF_DEAD);
    TT_CHECK(!rcuref_get(&ref));

    errseq_t e = 0, since = 0;
    TT_EQ(errseq_set(&e, -EIO), 0u);
    TT_EQ(errseq_check_and_advance(&e, &since), -EIO);
    TT_EQ(e, errseq_t(EIO) | ERRSEQ_SEEN);
    errseq_set(&e, -EIO);
    TT_EQ(e, errseq_t(EIO) + ERRSEQ_CTR_INC);
    TT_EQ(errseq_check_and_advance(&e, &since), -EIO);
    TT_EQ(errseq_check_and_advance(&e, &since), 0);

    llist_head h = {nullptr};
    llist_node n[3];
    for (auto &x : n)
        llist_add(&x, &h);
    TT_CHECK(llist_del_first(&h) == &n[2]);
    TT_CHECK(llist_del_first_this(&h, &n[1]));
    TT_CHECK(!llist_del_first_this(&h, &n[2]));
    TT_CHECK(llist_del_all(&h) == &n[0]);
    TT_CHECK(llist_empty(&h));
}

} // namespace

extern "C" int tt_main()
{
    __asm__ __volatile__("mr 2,%0" ::"r"(&fake_task));
    checksums();
    atomic_loops();
    return 0;
}

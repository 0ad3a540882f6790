// Buffered and direct writes through generic_file_write_iter on a testfs file: a source that
// faults part-way, SIGKILL during a long write, short copies that write_end rejects, direct
// writes that fall back to the cache, grow the file (not a block device), the synchronous
// write's error, no-wait direct I/O over a dirty folio, and the stale-cache warning.
#include <string>

#include "write_env.h"

#include <tests/shared/printk_capture.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/pagemap.h>

#include "../uaccess/user_space.h"

using namespace wr_test;
using test_uspace::user_space;

namespace {

std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = u8(seed + i * 7 + (i >> 12));
    return v;
}

bool cache_holds(file_env &e, loff_t pos, const u8 *want, size_t len)
{
    for (size_t done = 0; done < len;) {
        folio *f = e.cached(pgoff_t(u64(pos + loff_t(done)) >> PAGE_SHIFT));
        if (!f)
            return false;
        size_t off = size_t((pos + loff_t(done)) & loff_t(PAGE_SIZE - 1));
        size_t n = std::min(PAGE_SIZE - off, len - done);
        if (std::memcmp(static_cast<u8 *>(page_address(&f->p)) + off, want + done, n))
            return false;
        done += n;
    }
    return true;
}

} // namespace

// Buffered writes land in the cache, extend the size and leave the position after them.
TEST(file_write, buffered_writes_fill_the_cache_and_move_the_position)
{
    with_file([](file_env &e) {
        auto data = pattern(3 * PAGE_SIZE + 100, 3);
        ASSERT_EQ(e.write_kernel(1000, data.data(), data.size()), vorel::ssize_t(data.size()));
        EXPECT_EQ(e.last_pos, loff_t(1000 + data.size()));
        EXPECT_EQ(i_size_read(e.ino), loff_t(1000 + data.size()));
        EXPECT_TRUE(cache_holds(e, 1000, data.data(), data.size()));
        // One chunk per page piece: 4096 - 1000, then whole pages, then the tail.
        std::vector<unsigned> want = {3096, 4096, 4096, 1100};
        EXPECT_EQ(e.s.end_lens, want);
        folio *f = e.cached(0);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(folio_test_dirty(f));
        // Zero length writes nothing; a negative position is refused.
        EXPECT_EQ(e.write_kernel(0, data.data(), 0), 0);
        EXPECT_EQ(e.write_kernel(-1, data.data(), 10), -EINVAL);
    });
}

// A source whose second page is unmapped: the bytes before the hole are written and the
// position stops after them; a write whose first byte faults is -EFAULT.
TEST(file_write, a_source_unmapped_part_way_writes_up_to_the_hole)
{
    with_file([](file_env &e) {
        user_space us;
        constexpr u32 ua = 0x30000000;
        u8 *k = us.map(ua);
        for (unsigned i = 0; i < PAGE_SIZE; i++)
            k[i] = u8(i * 3 + 1);
        // 100 bytes before the hole at ua + 4096, a write of 300 from ua + 3996.
        iov_iter it;
        iov_iter_ubuf(&it, ITER_SOURCE, user_space::ptr(ua + 3996), 300);
        EXPECT_EQ(e.write_iter(10, &it), 100);
        EXPECT_EQ(e.last_pos, 110);
        EXPECT_TRUE(cache_holds(e, 10, k + 3996, 100));
        iov_iter_ubuf(&it, ITER_SOURCE, user_space::ptr(ua + PAGE_SIZE), 50);
        EXPECT_EQ(e.write_iter(200, &it), -EFAULT);
        EXPECT_EQ(i_size_read(e.ino), 110);
    });
}

// write_end rejecting a short copy makes the loop retry with the copied count, then the
// next chunk starts at the hole and ends the write with what was written.
TEST(file_write, a_rejected_short_copy_retries_with_the_copied_count)
{
    with_file([](file_env &e) {
        user_space us;
        constexpr u32 ua = 0x31000000;
        u8 *k = us.map(ua);
        for (unsigned i = 0; i < PAGE_SIZE; i++)
            k[i] = u8(i ^ 0x5a);
        e.s.reject_short = true;
        // Page-aligned destination: the first chunk of 4096 copies only 2048 before the hole.
        iov_iter it;
        iov_iter_ubuf(&it, ITER_SOURCE, user_space::ptr(ua + 2048), 4096);
        EXPECT_EQ(e.write_iter(0, &it), 2048);
        ASSERT_GE(e.s.end_lens.size(), 2u);
        EXPECT_EQ(e.s.end_lens[0], 4096u);
        EXPECT_EQ(e.s.end_copied[0], 2048u);
        EXPECT_EQ(e.s.end_lens[1], 2048u) << "retried with the copied count";
        EXPECT_EQ(e.s.end_copied[1], 2048u);
        EXPECT_TRUE(cache_holds(e, 0, k + 2048, 2048));
    });
}

// SIGKILL during a long write: the bytes written so far, or -EINTR when none were.
TEST(file_write, sigkill_ends_a_long_write_with_the_bytes_written)
{
    with_file([](file_env &e) {
        auto data = pattern(8 * PAGE_SIZE, 9);
        e.s.kill_at_begin = 3; // the fourth chunk sees the signal
        EXPECT_EQ(e.write_kernel(0, data.data(), data.size()), vorel::ssize_t(4 * PAGE_SIZE));
        EXPECT_EQ(e.last_pos, loff_t(4 * PAGE_SIZE));
        EXPECT_EQ(e.write_kernel(0, data.data(), data.size()), -EINTR);
        sigdelset(&current->pending.signal, SIGKILL);
        clear_tsk_thread_flag(current, tif_sigpending);
    });
}

// A direct write over a cached folio that cannot be invalidated is written through the cache.
TEST(file_write, a_direct_write_over_an_unreleasable_folio_falls_back_to_buffered)
{
    with_file([](file_env &e) {
        auto data = pattern(PAGE_SIZE, 1);
        ASSERT_EQ(e.write_kernel(0, data.data(), PAGE_SIZE), vorel::ssize_t(PAGE_SIZE));
        folio *f = e.cached(0);
        ASSERT_NE(f, nullptr);
        folio_set_private(f);
        e.s.release_ok = false;
        auto more = pattern(PAGE_SIZE, 77);
        EXPECT_EQ(e.write_kernel(0, more.data(), PAGE_SIZE, IOCB_DIRECT), vorel::ssize_t(PAGE_SIZE));
        EXPECT_EQ(e.s.direct_calls, 0) << "direct_IO not called";
        EXPECT_TRUE(cache_holds(e, 0, more.data(), PAGE_SIZE));
        // Back to the caller as a buffered write: written back and the cache copy kept (it
        // still cannot be released).
        EXPECT_EQ(e.cached(0), f);
        EXPECT_FALSE(folio_test_dirty(f));
    });
}

// A direct write beyond the end grows a regular file and not a block device.
TEST(file_write, a_direct_write_past_the_end_grows_a_regular_file_only)
{
    for (umode_t mode : {umode_t(S_IFREG | 0644), umode_t(S_IFBLK | 0600)}) {
        with_file(
            [&](file_env &e) {
                auto data = pattern(2 * PAGE_SIZE, 5);
                EXPECT_EQ(e.write_kernel(PAGE_SIZE, data.data(), data.size(), IOCB_DIRECT), vorel::ssize_t(data.size()));
                EXPECT_EQ(e.s.direct_calls, 1);
                EXPECT_EQ(e.last_pos, loff_t(3 * PAGE_SIZE));
                EXPECT_EQ(i_size_read(e.ino), S_ISREG(mode) ? loff_t(3 * PAGE_SIZE) : 0) << mode;
                EXPECT_EQ(e.cached(1), nullptr) << "nothing cached";
                // A short direct write: the rest goes through the cache and is written back
                // and dropped.
                e.s.direct_consume = 1000;
                EXPECT_EQ(e.write_kernel(0, data.data(), 3000, IOCB_DIRECT), 3000);
                EXPECT_EQ(e.s.direct_calls, 2);
                folio *f = e.cached(0);
                EXPECT_TRUE(!f || !folio_test_dirty(f)) << "the buffered part is written back";
            },
            mode);
    }
}

// O_DSYNC: the failing range sync's error replaces the count; a good sync keeps the count.
TEST(file_write, a_synchronous_write_returns_the_sync_error)
{
    with_file([](file_env &e) {
        auto data = pattern(500, 2);
        e.s.fsync_err = -EIO;
        EXPECT_EQ(e.write_kernel(0, data.data(), 500, IOCB_DSYNC), -EIO);
        EXPECT_EQ(e.s.fsync_calls, 1);
        e.s.fsync_err = 0;
        EXPECT_EQ(e.write_kernel(0, data.data(), 500, IOCB_DSYNC), 500);
        EXPECT_EQ(e.write_kernel(0, data.data(), 500), 500);
        EXPECT_EQ(e.s.fsync_calls, 2) << "no sync without the flag";
    });
}

// No-wait direct I/O over a dirty folio backs off with -EAGAIN and writes nothing.
TEST(file_write, no_wait_direct_io_over_a_dirty_folio_is_eagain)
{
    with_file([](file_env &e) {
        auto data = pattern(PAGE_SIZE, 4);
        ASSERT_EQ(e.write_kernel(0, data.data(), PAGE_SIZE), vorel::ssize_t(PAGE_SIZE));
        auto other = pattern(PAGE_SIZE, 99);
        EXPECT_EQ(e.write_kernel(0, other.data(), PAGE_SIZE, IOCB_DIRECT | IOCB_NOWAIT), -EAGAIN);
        std::vector<u8> buf(PAGE_SIZE);
        EXPECT_EQ(e.read(0, buf.data(), PAGE_SIZE, IOCB_DIRECT | IOCB_NOWAIT), -EAGAIN);
        EXPECT_EQ(e.s.direct_calls, 0);
        EXPECT_TRUE(cache_holds(e, 0, data.data(), PAGE_SIZE));
        EXPECT_TRUE(folio_test_dirty(e.cached(0)));
        // Without no-wait the read writes the folio back first and then reads directly.
        EXPECT_EQ(e.read(0, buf.data(), PAGE_SIZE, IOCB_DIRECT), vorel::ssize_t(PAGE_SIZE));
        EXPECT_EQ(e.s.direct_calls, 1);
        EXPECT_FALSE(folio_test_dirty(e.cached(0)));
    });
}

// Direct reads of a three-page file whose direct_IO fills nothing (its bytes stay 0xee): what it
// reports moves the position; what it consumed beyond that goes back to the iterator; a short
// read inside the file finishes through the cache, one that reaches the size, an error and a
// queued read end the call.
TEST(file_write, a_short_direct_read_inside_the_file_finishes_through_the_cache)
{
    with_file([](file_env &e) {
        const size_t SIZE = 3 * PAGE_SIZE;
        auto data = pattern(SIZE, 21);
        ASSERT_EQ(e.write_kernel(0, data.data(), SIZE), vorel::ssize_t(SIZE));
        struct direct_case {
            const char *what;
            loff_t pos;
            size_t len;
            size_t consume;
            vorel::ssize_t reports; // -1: what it consumed; below -1 an error
            vorel::ssize_t result;
            size_t cached_from;     // the buffer holds the file's bytes from here (len: none)
        } cases[] = {
            {"all of it direct", 0, 3000, ~size_t(0), -1, 3000, 3000},
            {"short: the rest through the cache", 0, 3000, 1000, -1, 3000, 1000},
            {"reports less than it consumed", 100, 3000, 1000, 500, 3000, 500},
            {"up to the size", 2 * PAGE_SIZE, 2 * PAGE_SIZE, PAGE_SIZE, -1, vorel::ssize_t(PAGE_SIZE), PAGE_SIZE},
            {"an error", 0, 3000, 1000, -EIO, -EIO, 3000},
            {"queued", 0, 3000, 1000, -EIOCBQUEUED, -EIOCBQUEUED, 3000},
        };
        for (const direct_case &c : cases) {
            e.s.direct_calls = 0;
            e.s.direct_consume = c.consume;
            e.s.direct_result = c.reports;
            std::vector<u8> buf(c.len, 0xee);
            vorel::ssize_t got = e.read(c.pos, buf.data(), c.len, IOCB_DIRECT);
            EXPECT_EQ(got, c.result) << c.what;
            EXPECT_EQ(e.s.direct_calls, 1) << c.what;
            size_t upto = got > 0 ? size_t(got) : 0;
            for (size_t i = 0; i < c.len; i++) {
                bool from_file = i >= c.cached_from && i < upto;
                u8 want = from_file ? data[size_t(c.pos) + i] : u8(0xee);
                if (buf[i] != want) {
                    ADD_FAILURE() << c.what << ": byte " << i;
                    break;
                }
            }
            if (got >= 0)
                EXPECT_EQ(e.last_pos, c.pos + got) << c.what;
        }
        e.s.direct_consume = ~size_t(0);
        e.s.direct_result = -1;
        // Nothing to read: direct_IO is not called.
        e.s.direct_calls = 0;
        EXPECT_EQ(e.read(0, nullptr, 0, IOCB_DIRECT), 0);
        EXPECT_EQ(e.s.direct_calls, 0);
    });
}

// A folio cached during the direct write that cannot be invalidated afterwards: the two
// critical lines, and fsync's error check reports -EIO.
TEST(file_write, a_stale_cache_after_a_direct_write_warns_and_fsync_sees_eio)
{
    with_file([](file_env &e) {
        auto data = pattern(PAGE_SIZE, 6);
        e.s.direct_caches = true;
        e.s.release_ok = false;
        test_log::clear();
        EXPECT_EQ(e.write_kernel(0, data.data(), PAGE_SIZE, IOCB_DIRECT), vorel::ssize_t(PAGE_SIZE));
        std::string log = test_log::text();
        EXPECT_NE(log.find("\0012Page cache invalidation failure on direct I/O.  Possible data corruption due to "
                           "collision with buffered I/O!\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("\0012File: "), std::string::npos) << log;
        EXPECT_NE(log.find(" PID: "), std::string::npos) << log;
        EXPECT_EQ(file_check_and_advance_wb_err(e.f), -EIO);
        EXPECT_EQ(file_check_and_advance_wb_err(e.f), 0) << "reported once";
    });
}

// Buffer heads on registered memory disks and the real device page cache: the per-processor
// lookup cache, bdev_getblk's limits and size conversion, block reads and writes with injected
// errors, associated-buffer lists, the buffer-based folio read and write paths, write begin and
// end with zero-fill extension, truncation tails, write faults, invalidation, and the device's
// own page-cache operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vorel/buffer_head.h>
#include <vorel/file.h>
#include <vorel/jiffies.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/kthread.h>
#include <vorel/migrate.h>
#include <vorel/pagemap.h>
#include <vorel/task_work.h>
#include <vorel/writeback.h>

#include "bh_file.h"
#include "block_env.h"

using namespace vorel;
using block_test::run;

namespace buffer_test {

using namespace bh_file;

// Follows the circular b_this_page ring from the folio's first buffer, so n counts blocks in file
// order: with 1024-byte blocks in a 4096-byte folio, nth(f, 2) covers bytes 2048 to 3071 and
// nth(f, 4) is the first buffer again. The folio must have buffers attached, since the walk starts
// from whatever folio_buffers gives.
buffer_head *nth(folio *f, int n)
{
    buffer_head *bh = folio_buffers(f);
    while (n--)
        bh = bh->b_this_page;
    return bh;
}

// A block-mapped file on the disk: file block n is device block base + n, except a hole, a
// block whose mapping fails, and blocks reported newly allocated; allocations advance *bytes.
struct gb_state {
    block_device *bdev = nullptr;
    u64 base = 0;
    // As a signed block number -1 matches no file block used here, so the default is a file
    // without a hole; error_block works the same way.
    long hole = -1;
    long error_block = -1;
    int err = -ENOSPC;
    bool new_blocks = false;
    loff_t *bytes = nullptr;
    // Used just to turn a block number into a byte count for *bytes, so it has to agree with the
    // block size of the inode whenever bytes is set.
    unsigned blocksize = 1024;
    int calls = 0;
};
// Shared by the tests and the callback below, which has no argument through which to receive it. A
// test assigns gbs = {} before it sets its own fields; otherwise a hole, an error block or a
// pointer to an earlier disk could carry over.
gb_state gbs;

// Checks run in a fixed order: the failing block returns its error for lookups and allocations
// alike, then a hole is left unmapped on lookup. Returning 0 without setting the mapped bit is how
// a get_block callback tells its caller that no disk block exists. With create set the hole is
// skipped over and the block is mapped like its neighbours.
int test_get_block(inode *, u64 iblock, buffer_head *bh, int create)
{
    gbs.calls++;
    if (long(iblock) == gbs.error_block)
        return gbs.err;
    if (long(iblock) == gbs.hole && !create)
        return 0;
    bh->b_bdev = gbs.bdev;
    bh->b_blocknr = gbs.base + iblock;
    set_buffer_mapped(bh);
    if (create && gbs.new_blocks)
        set_buffer_new(bh);
    // The size grows but never shrinks. With 512-byte blocks and *bytes at 1000, allocating block
    // 0 changes nothing (512 is not above 1000), while block 1 moves it to 2 * 512 = 1024.
    if (create && gbs.bytes && loff_t(iblock + 1) * gbs.blocksize > *gbs.bytes)
        *gbs.bytes = loff_t(iblock + 1) * gbs.blocksize;
    return 0;
}

// The write_begin calls of the zero-filling file below, and its initialised size.
std::vector<std::pair<loff_t, unsigned>> begins;
// Reached by two routes: cont_write_begin gets its address from cont_wb, and test_get_block
// advances it through gbs.bytes when it allocates a block.
loff_t cont_bytes;

// Records the range before delegating, so an outer call comes ahead of the nested ones.
// cont_write_begin zero-fills a gap by calling the mapping's write_begin again, which leads back
// here; that is how the fill steps end up in begins.
int cont_wb(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, folio **foliop, void **fsdata)
{
    begins.push_back({pos, len});
    return cont_write_begin(iocb, mapping, pos, len, foliop, fsdata, test_get_block, &cont_bytes);
}

int plain_wb(const kiocb *, address_space *mapping, loff_t pos, unsigned len, folio **foliop, void **)
{
    return block_write_begin(mapping, pos, len, foliop, test_get_block);
}

// The iterator is given the previous folio and the address of err, so it sees the result of the
// last write before choosing the next folio. It returns null when the walk is over, and the value
// left in err is the result for the whole range.
int file_writepages(address_space *mapping, writeback_control *wbc)
{
    folio *f = nullptr;
    int err = 0;
    while ((f = writeback_iter(mapping, wbc, f, &err)))
        err = block_write_full_folio(f, wbc, test_get_block);
    return err;
}

const address_space_ops file_aops = {
    .writepages = file_writepages,
    .dirty_folio = block_dirty_folio,
    .write_begin = plain_wb,
    .write_end = generic_write_end,
    .invalidate_folio = block_invalidate_folio,
};
// Differs from file_aops in write_begin alone, so that a write past the initialised size fills the
// gap first.
const address_space_ops cont_aops = {
    .writepages = file_writepages,
    .dirty_folio = block_dirty_folio,
    .write_begin = cont_wb,
    .write_end = generic_write_end,
    .invalidate_folio = block_invalidate_folio,
};


} // namespace buffer_test

using namespace buffer_test;

TEST(buffer_lru, hits_move_to_the_front_and_the_seventeenth_buffer_pushes_out_the_least_recent)
{
    run([] {
        disk d(4096, 4096);
        buffer_head *bh = bdev_getblk(d.bdev, 3, 4096, GFP_KERNEL);
        ASSERT_NE(bh, nullptr);
        EXPECT_EQ(bh_lru_slot(0), bh);
        EXPECT_EQ(atomic_read(&bh->b_count), 2) << "the caller's and the cache slot's";
        buffer_head *again = __find_get_block(d.bdev, 3, 4096);
        EXPECT_EQ(again, bh);
        EXPECT_EQ(atomic_read(&bh->b_count), 3) << "a hit takes a new reference";
        // Two releases return the references from bdev_getblk and __find_get_block, leaving the
        // one held by the cache slot.
        brelse(again);
        brelse(bh);

        // Emptying the cache drops that last reference, hence the count of 0, and gives the slot
        // numbers below a known start.
        invalidate_bh_lrus();
        EXPECT_EQ(atomic_read(&bh->b_count), 0);
        EXPECT_FALSE(has_bh_in_lru(0, nullptr));
        buffer_head *b[17];
        for (int i = 0; i < 16; i++) {
            b[i] = bdev_getblk(d.bdev, u64(i), 4096, GFP_KERNEL);
            // The caller's reference goes at once, so what remains on each buffer is the cache
            // slot's; the counts checked later rely on this.
            brelse(b[i]);
        }
        // Each install enters at slot 0 and pushes the earlier ones down, so after blocks 0 to 15
        // block i sits in slot 15 - i: block 15 in slot 0, block 0 in slot 15.
        for (int s = 0; s < 16; s++)
            EXPECT_EQ(bh_lru_slot(unsigned(s)), b[15 - s]);
        // Block 10 sits in slot 5: it moves to slot 0 and slots 0-4 move down one place.
        buffer_head *hit = __find_get_block(d.bdev, 10, 4096);
        EXPECT_EQ(hit, b[10]);
        brelse(hit);
        EXPECT_EQ(bh_lru_slot(0), b[10]);
        // Slots 1 to 5 now hold blocks 15 down to 11, one place lower than before. Slot 6 lies
        // behind the place block 10 left, so it still has block 9.
        for (int s = 1; s <= 5; s++)
            EXPECT_EQ(bh_lru_slot(unsigned(s)), b[16 - s]);
        EXPECT_EQ(bh_lru_slot(6), b[9]);
        // Installing a cached buffer only moves it: no extra reference.
        bh_lru_install(b[4]);
        // Block 4 came from slot 11 (15 - 4), so slots 0 to 10 moved down and slot 15 was not
        // touched. Its count stays 1 because the slot's reference moved along with it.
        EXPECT_EQ(bh_lru_slot(0), b[4]);
        EXPECT_EQ(atomic_read(&b[4]->b_count), 1);
        EXPECT_EQ(bh_lru_slot(1), b[10]);
        // A 17th distinct buffer drops the reference of the least recent (block 0, slot 15).
        EXPECT_EQ(bh_lru_slot(15), b[0]);
        EXPECT_EQ(atomic_read(&b[0]->b_count), 1);
        b[16] = bdev_getblk(d.bdev, 16, 4096, GFP_KERNEL);
        brelse(b[16]);
        // The count falls from 1 to 0 because the caller's reference was given back when the cache
        // was filled; the evicted slot held the last one.
        EXPECT_EQ(atomic_read(&b[0]->b_count), 0);
        EXPECT_EQ(bh_lru_slot(0), b[16]);
        for (int s = 0; s < 16; s++)
            EXPECT_NE(bh_lru_slot(unsigned(s)), b[0]);
        // The dead-processor teardown empties the cache.
        EXPECT_EQ(buffer_exit_cpu_dead(0), 0);
        EXPECT_FALSE(has_bh_in_lru(0, nullptr));
        EXPECT_EQ(atomic_read(&b[16]->b_count), 0);
    });
}

TEST(bdev_getblk, sizes_blocks_and_positions_outside_the_device_give_null_with_their_messages)
{
    run([] {
        disk d(4096, 4096, 1024); // 2 MiB, 1024-byte logical blocks: 512 blocks of 4096
        // An empty message is found at position 0 of any log, so for block 512 the null result is
        // what is tested. Block 2047 has a branch of its own below, being the one case that must
        // succeed.
        struct {
            u64 block;
            unsigned size;
            const char *message;
        } cases[] = {
            {0, 512, "getblk(): block size 512 not aligned to logical block size 1024\n"},
            {1, 512, "getblk(): block size 512 not aligned to logical block size 1024\n"},
            {512, 4096, ""},  // the first block past the end
            {2047, 1024, ""}, // the last 1024-byte block is still inside
            {1ull << 32, 4096, "grow_buffers: requested out-of-range block 4294967296 for device bhd0\n"},
            {1ull << 62, 4096, "grow_buffers: requested out-of-range block 4611686018427387904 for device bhd0\n"},
        };
        warn_capture w;
        for (auto &c : cases) {
            buffer_head *bh = bdev_getblk(d.bdev, c.block, c.size, GFP_KERNEL);
            // Taking the log after every case ties a message to the case that caused it. Both
            // 512-byte cases must log their message, although the trap counted at the end is
            // raised just once.
            std::string log = w.take();
            // Block 2047 ends at 2048 * 1024 = 2 MiB, exactly the size of the disk, so it is
            // mapped.
            if (c.block == 2047) {
                ASSERT_NE(bh, nullptr);
                EXPECT_TRUE(buffer_mapped(bh));
                brelse(bh);
                continue;
            }
            EXPECT_EQ(bh, nullptr) << c.block;
            EXPECT_NE(log.find(c.message), std::string::npos) << c.block << ": " << log;
        }
        EXPECT_EQ(w.traps, 1) << "the block-size warning comes once";
        // The block past the end has an unmapped buffer in the cache, and no bio went out.
        folio *f = filemap_get_folio(d.bdev->bd_mapping, 511);
        // Index 511 is the last 4096-byte page of the 2 MiB device and holds the 1024-byte blocks
        // 2044 to 2047.
        ASSERT_FALSE(IS_ERR(f));
        folio_put(f);
        EXPECT_TRUE(d.md->seen.empty());
        invalidate_bh_lrus();
    });
}

TEST(bdev_getblk, a_folio_of_another_size_is_converted_when_idle_and_retried_while_held)
{
    run([] {
        disk d(4096, 4096);
        fill(d.md, 0, 4096, 0x5a);
        buffer_head *big = __bread(d.bdev, 0, 4096);
        ASSERT_NE(big, nullptr);
        // Held by someone for a while: the caller keeps retrying until it is released.
        struct holder_arg {
            buffer_head *bh;
            bool released;
        } arg = {big, false};
        // The thread sleeps five ticks with the reference still held, so the 1024-byte request
        // below meets a busy buffer. The argument lives on this function's stack.
        task_struct *t = kthread_create(
            [](void *p) -> int {
                auto *a = static_cast<holder_arg *>(p);
                schedule_timeout_uninterruptible(5);
                // Set before brelse, because the release may let the waiting caller go on. After
                // the brelse the thread no longer touches the argument, which the other side could
                // by then have left behind.
                a->released = true;
                brelse(a->bh);
                return 0;
            },
            &arg, "bh_holder");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        // Block 2 of 1024 bytes starts at byte 2048, inside the folio that holds the 4096-byte
        // block 0. The single buffer there must be replaced by four smaller ones, which is
        // impossible while the thread holds it.
        buffer_head *small = bdev_getblk(d.bdev, 2, 1024, GFP_KERNEL);
        EXPECT_TRUE(arg.released);
        ASSERT_NE(small, nullptr);
        EXPECT_EQ(small->b_size, 1024u);
        EXPECT_EQ(small->b_blocknr, 2u);
        EXPECT_TRUE(buffer_mapped(small));
        EXPECT_EQ(size_t(small->b_data - fdata(small->b_folio)), 2048u);
        brelse(small);
        // Idle: converted back at once.
        buffer_head *b4 = bdev_getblk(d.bdev, 0, 4096, GFP_KERNEL);
        ASSERT_NE(b4, nullptr);
        EXPECT_EQ(b4->b_size, 4096u);
        // One buffer covers the whole folio, so the ring consists of that buffer pointing to
        // itself.
        EXPECT_EQ(b4->b_this_page, b4);
        brelse(b4);
    });
}

TEST(buffer_io, a_good_block_reads_up_to_date_and_an_injected_error_gives_null)
{
    run([] {
        disk d(4096, 1024);
        fill(d.md, 5 * 1024, 1024, 0xa7);
        buffer_head *bh = __bread(d.bdev, 5, 1024);
        ASSERT_NE(bh, nullptr);
        EXPECT_TRUE(buffer_uptodate(bh));
        EXPECT_FALSE(buffer_locked(bh));
        EXPECT_TRUE(all_bytes(bh->b_data, 1024, 0xa7));
        ASSERT_EQ(d.md->seen.size(), 1u);
        // The disk counts 512-byte sectors: block 5 starts at 5 * 1024 / 512 = 10.
        EXPECT_EQ(d.md->seen[0].sector, 10u);
        EXPECT_EQ(d.md->seen[0].size, 1024u);
        // A second read is served from the cache.
        buffer_head *again = __bread(d.bdev, 5, 1024);
        EXPECT_EQ(again, bh);
        EXPECT_EQ(d.md->seen.size(), 1u);
        brelse(again);
        brelse(bh);

        // Sector 14 is the start of the 1024-byte block 7, so the injected error hits the read
        // that follows.
        d.md->inject.push_back({14, BLK_STS_IOERR});
        warn_capture w;
        EXPECT_EQ(__bread(d.bdev, 7, 1024), nullptr);
        // The failed buffer stays in the cache even though __bread returned null, so a lookup
        // finds it. The two references counted below are the cache slot's and the one taken by
        // this lookup.
        buffer_head *bad = __find_get_block(d.bdev, 7, 1024);
        ASSERT_NE(bad, nullptr);
        EXPECT_FALSE(buffer_uptodate(bad));
        EXPECT_FALSE(buffer_locked(bad));
        EXPECT_EQ(atomic_read(&bad->b_count), 2) << "the error dropped the read's reference";
        brelse(bad);
        EXPECT_EQ(w.take(), "") << "a failed synchronous read is not reported";
        EXPECT_EQ(w.traps, 0);
    });
}

TEST(buffer_io, folio_read_errors_are_reported_at_most_ten_times_in_five_seconds)
{
    run([] {
        disk d(4096, 4096);
        schedule_timeout_uninterruptible(6 * HZ); // a fresh rate-limit window
        // A 4096-byte block spans 8 sectors, so the errors sit at sectors 0, 8 and so on up to 88,
        // one for each of blocks 0 to 11.
        for (u64 s = 0; s < 12 * 8; s += 8)
            d.md->inject.push_back({s, BLK_STS_IOERR});
        warn_capture w;
        for (pgoff_t i = 0; i < 12; i++) {
            folio *f = read_cache_folio(d.bdev->bd_mapping, i, nullptr, nullptr);
            EXPECT_TRUE(IS_ERR(f));
            EXPECT_EQ(PTR_ERR(f), -EIO);
        }
        std::string log = w.take();
        size_t n = 0;
        // Restarting one character after each match counts every occurrence; resuming at the match
        // itself would find the same one for ever.
        for (size_t p = 0; (p = log.find("Buffer I/O error on dev bhd0, logical block ", p)) != std::string::npos; p++)
            n++;
        // Twelve reads fail and each caller still gets -EIO; the limit applies to the messages,
        // not to the errors.
        EXPECT_EQ(n, 10u) << log;
        EXPECT_NE(log.find("Buffer I/O error on dev bhd0, logical block 0, async page read\n"), std::string::npos);
        for (pgoff_t i = 0; i < 12; i++) {
            folio *f = filemap_get_folio(d.bdev->bd_mapping, i);
            // Accepts either outcome, that the failed folio was dropped from the cache or that it
            // stayed; one that stayed must be unlocked and not up to date.
            if (IS_ERR(f))
                continue;
            EXPECT_FALSE(folio_test_locked(f));
            EXPECT_FALSE(folio_test_uptodate(f));
            folio_put(f);
        }
    });
}

TEST(buffer_io, a_failed_write_records_eio_on_the_buffer_the_mapping_and_the_list_owner)
{
    run([] {
        disk d(4096, 1024);
        // A zeroed address_space separate from the device's mapping, so that the two
        // filemap_check_errors calls below can tell apart an error recorded on the device and one
        // recorded on the list's owner.
        auto *owner = static_cast<address_space *>(kzalloc(sizeof(address_space), GFP_KERNEL));
        for (bool quiet : {false, true}) {
            mmb_head mmb;
            mmb_init(&mmb, owner);
            u64 block = quiet ? 9 : 8;
            buffer_head *bh = bdev_getblk(d.bdev, block, 1024, GFP_KERNEL);
            ASSERT_NE(bh, nullptr);
            set_buffer_uptodate(bh);
            if (quiet)
                set_buffer_quiet(bh);
            // Dirties the buffer and also puts it on the list; the association is what leads the
            // write's completion to the owner's mapping, so it must exist before the sync.
            mmb_mark_buffer_dirty(bh, &mmb);
            // Block 8 starts at sector 16 and block 9 at sector 18, two sectors to a 1024-byte
            // block.
            d.md->inject.push_back({block * 2, BLK_STS_IOERR});
            warn_capture w;
            EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
            std::string log = w.take();
            EXPECT_TRUE(buffer_write_io_error(bh));
            EXPECT_FALSE(buffer_uptodate(bh));
            EXPECT_FALSE(buffer_locked(bh));
            // filemap_check_errors clears the flag it reports, so the second pass of the loop sees
            // the error of its own write and not a leftover of the first.
            EXPECT_EQ(filemap_check_errors(d.bdev->bd_mapping), -EIO);
            EXPECT_EQ(filemap_check_errors(owner), -EIO);
            if (quiet)
                EXPECT_EQ(log, "");
            else
                EXPECT_EQ(log, "Buffer I/O error on dev bhd0, logical block 8, lost sync page write\n");
            // The list head is local to the loop body and the owner is freed after it, so the
            // buffer has to leave the list here or it would keep a pointer to dead memory.
            mmb_invalidate(&mmb);
            EXPECT_EQ(bh->b_assoc_map, nullptr);
            brelse(bh);
        }
        kfree(owner);
    });
}

TEST(buffer_io, sync_of_an_unmapped_dirty_buffer_fails_and_brelse_of_a_free_buffer_warns)
{
    run([] {
        disk d(4096, 1024);
        buffer_head *bh = bdev_getblk(d.bdev, 3, 1024, GFP_KERNEL);
        ASSERT_NE(bh, nullptr);
        set_buffer_uptodate(bh);
        set_buffer_dirty(bh);
        // bdev_getblk mapped the buffer; taking the bit away leaves a dirty buffer with no disk
        // block to write to.
        clear_buffer_mapped(bh);
        EXPECT_EQ(__sync_dirty_buffer(bh, 0), -EIO);
        // The dirty bit is cleared even though nothing was written, which is why the next sync
        // finds a clean buffer and returns 0.
        EXPECT_FALSE(buffer_dirty(bh));
        EXPECT_FALSE(buffer_locked(bh));
        EXPECT_TRUE(d.md->seen.empty());
        // A clean buffer needs no write.
        EXPECT_EQ(__sync_dirty_buffer(bh, 0), 0);
        brelse(bh);
        // After the caller's release the cache slot still holds a reference. Dropping it brings
        // the count to 0, the state in which one more release is too many.
        invalidate_bh_lrus();
        EXPECT_EQ(atomic_read(&bh->b_count), 0);
        warn_capture w;
        __brelse(bh);
        EXPECT_EQ(w.traps, 1);
        EXPECT_NE(w.take().find("VFS: brelse: Trying to free free buffer"), std::string::npos);
        // The count stays at 0 and does not go to -1.
        EXPECT_EQ(atomic_read(&bh->b_count), 0);
        // brelse accepts null and does nothing.
        brelse(nullptr);
    });
}

TEST(buffer_free, try_to_free_buffers_refuses_busy_buffers_and_leaves_a_clean_folio)
{
    run([] {
        disk d(4096, 1024);
        buffer_head *bh = bdev_getblk(d.bdev, 1, 1024, GFP_KERNEL);
        ASSERT_NE(bh, nullptr);
        // Gives up the cache slot's reference, so that the first refusal below is due to the
        // caller's own.
        invalidate_bh_lrus();
        folio *f = bh->b_folio;
        // Keeps the folio alive in its own right, since the reference held on behalf of the
        // buffers goes away with them.
        folio_get(f);
        // try_to_free_buffers must be called with the folio locked.
        folio_lock(f);
        // Referenced, dirty, locked: each keeps the buffers.
        EXPECT_FALSE(try_to_free_buffers(f));
        brelse(bh);
        set_buffer_uptodate(bh);
        // Marks the folio dirty along with the buffer. Clearing the buffer's bit afterwards does
        // not reach back to the folio, which leaves the mix of clean buffers and a dirty folio
        // that the final free has to settle.
        mark_buffer_dirty(bh);
        EXPECT_TRUE(folio_test_dirty(f));
        EXPECT_FALSE(try_to_free_buffers(f));
        clear_buffer_dirty(bh);
        ASSERT_TRUE(trylock_buffer(bh));
        EXPECT_FALSE(try_to_free_buffers(f));
        unlock_buffer(bh);
        // Attached buffers hold one folio reference between them, whatever their number, so a
        // successful free lowers the count by exactly 1.
        int refs = page_ref_count(&f->p);
        EXPECT_TRUE(try_to_free_buffers(f));
        EXPECT_EQ(folio_buffers(f), nullptr);
        EXPECT_FALSE(folio_test_private(f));
        EXPECT_FALSE(folio_test_dirty(f)) << "clean buffers on a dirty folio: the folio is clean";
        EXPECT_EQ(page_ref_count(&f->p), refs - 1);
        release(f);
    });
}

TEST(mmb_lists, sync_writes_every_buffer_and_a_buffer_dirtied_again_is_written_next_time)
{
    run([] {
        disk d(4096, 1024);
        mmb_head mmb;
        mmb_init(&mmb, d.bdev->bd_mapping);
        buffer_head *b[3];
        for (int i = 0; i < 3; i++) {
            b[i] = bdev_getblk(d.bdev, u64(20 + i), 1024, GFP_KERNEL);
            set_buffer_uptodate(b[i]);
            memset(b[i]->b_data, 0x30 + i, 1024);
            mmb_mark_buffer_dirty(b[i], &mmb);
            // The buffer points to the list head, not to the mapping the list belongs to.
            EXPECT_EQ(b[i]->b_assoc_map, &mmb);
        }
        EXPECT_TRUE(mmb_has_buffers(&mmb));
        EXPECT_EQ(mmb_sync(&mmb), 0);
        // One write for each of blocks 20, 21 and 22.
        EXPECT_EQ(d.writes(), 3u);
        for (int i = 0; i < 3; i++) {
            EXPECT_FALSE(buffer_dirty(b[i]));
            char buf[1024];
            memdisk::read_bytes(d.md, u64(20 + i) * 1024, buf, sizeof(buf));
            EXPECT_TRUE(all_bytes(buf, sizeof(buf), u8(0x30 + i)));
            EXPECT_EQ(b[i]->b_assoc_map, nullptr) << "off the list, owned by no list";
        }
        EXPECT_FALSE(mmb_has_buffers(&mmb));

        // Synced, then dirtied again through the list: the next sync writes it.
        d.md->seen.clear();
        mmb_mark_buffer_dirty(b[1], &mmb);
        EXPECT_TRUE(mmb_has_buffers(&mmb));
        EXPECT_EQ(mmb_sync(&mmb), 0);
        EXPECT_EQ(d.writes(), 1u);
        // Block 21 starts at sector 42, so it was the redirtied buffer that was written.
        EXPECT_EQ(d.md->seen.back().sector, 42u);

        // Dirtied again while its write is under way: back on the list, written next time.
        d.md->seen.clear();
        mmb_mark_buffer_dirty(b[2], &mmb);
        // The hook runs while the write is being submitted, after the sync has cleared the dirty
        // bit. It sets the bare bit and does not touch the list, so it is mmb_sync that has to
        // notice the bit and put the buffer back.
        d.md->test_data = b[2];
        d.md->on_submit = [](memdisk::memdisk *md, bio *) {
            set_buffer_dirty(static_cast<buffer_head *>(md->test_data));
            // Disarms the hook after one use; otherwise the second sync would find the buffer
            // dirtied again as well.
            md->on_submit = nullptr;
        };
        EXPECT_EQ(mmb_sync(&mmb), 0);
        EXPECT_EQ(d.writes(), 1u);
        EXPECT_TRUE(buffer_dirty(b[2]));
        EXPECT_EQ(b[2]->b_assoc_map, &mmb);
        EXPECT_TRUE(mmb_has_buffers(&mmb));
        EXPECT_EQ(mmb_sync(&mmb), 0);
        // The log was not cleared between the two syncs, so 2 is the total: one write from each.
        EXPECT_EQ(d.writes(), 2u);
        EXPECT_FALSE(buffer_dirty(b[2]));
        EXPECT_FALSE(mmb_has_buffers(&mmb));
        for (auto *bh : b)
            brelse(bh);
    });
}

TEST(mmb_lists, fsync_writes_the_data_then_sends_one_preflush)
{
    run([] {
        disk d(4096, 1024);
        inode *file_inode = make_file(&file_aops, 10, 8192, d.md->gd);
        gbs = {};
        gbs.bdev = d.bdev;
        // File block 0 lands on device block 100, sector 200, while the metadata block 50 is
        // sector 100. The data has the higher sector, so its coming first in the log reflects the
        // order of the steps and not a sort by position.
        gbs.base = 100;
        mmb_head mmb;
        mmb_init(&mmb, &file_inode->i_data);
        buffer_head *meta = bdev_getblk(d.bdev, 50, 1024, GFP_KERNEL);
        set_buffer_uptodate(meta);
        mmb_mark_buffer_dirty(meta, &mmb);
        folio *fo;
        // Covers the whole of block 0, so it needs no read before the copy.
        ASSERT_EQ(block_write_begin(&file_inode->i_data, 0, 1024, &fo, test_get_block), 0);
        memset(fdata(fo), 0x77, 1024);
        block_write_end(0, 1024, 1024, fo);
        release(fo);
        struct file fl = {};
        fl.f_mapping = &file_inode->i_data;
        fl.f_inode = file_inode;
        // A disk with a volatile write cache, so that the flush reaches the driver.
        queue_limits lim = queue_limits_start_update(d.md->gd->queue);
        lim.features |= BLK_FEAT_WRITE_CACHE;
        ASSERT_EQ(queue_limits_commit_update(d.md->gd->queue, &lim), 0);
        // The file's super block is on this disk for the flush.
        block_device *saved = blockdev_superblock->s_bdev;
        blockdev_superblock->s_bdev = d.bdev;
        d.md->seen.clear();
        // The range 0 to LLONG_MAX takes in the whole file.
        EXPECT_EQ(mmb_fsync(&fl, &mmb, 0, LLONG_MAX, 0), 0);
        // Restored before the next ASSERT, which returns from the function on failure and would
        // leave the shared super block pointing at this test's disk.
        blockdev_superblock->s_bdev = saved;
        ASSERT_EQ(d.md->seen.size(), 3u);
        EXPECT_EQ(d.md->seen[0].sector, 200u) << "the data first";
        EXPECT_EQ(d.md->seen[1].sector, 100u) << "then the metadata";
        EXPECT_TRUE(d.md->seen[2].opf & REQ_PREFLUSH);
        // The flush carries no data of its own.
        EXPECT_EQ(d.md->seen[2].size, 0u);
        size_t flushes = 0;
        for (auto &s : d.md->seen)
            flushes += (s.opf & REQ_PREFLUSH) != 0;
        EXPECT_EQ(flushes, 1u);
        brelse(meta);
        drop_file(file_inode);
    });
}

TEST(folio_read, beyond_the_end_zeroes_a_hole_zeroes_one_block_and_reordered_completions_end_once)
{
    run([] {
        disk d(4096, 1024);
        gbs = {};
        gbs.bdev = d.bdev;
        fill(d.md, 0, 8192, 0xc3);
        // The size is 5120 bytes, five blocks: folio 0 lies fully inside, folio 1 has one block
        // inside, and folio 2 starts at 8192, past the end.
        inode *fi = make_file(&file_aops, 10, 4096 + 1024, d.md->gd);
        // Wholly beyond the end of the file: zeroes, up to date, no bio.
        folio *f = grab(&fi->i_data, 2);
        memset(fdata(f), 0xee, 4096);
        block_read_full_folio(f, test_get_block);
        EXPECT_TRUE(folio_test_uptodate(f));
        EXPECT_FALSE(folio_test_locked(f));
        EXPECT_TRUE(all_bytes(fdata(f), 4096, 0));
        EXPECT_TRUE(d.md->seen.empty());
        folio_put(f);
        // One hole: only its block is zeroed; the folio is not mapped to disk.
        gbs.hole = 1;
        f = grab(&fi->i_data, 0);
        // The 0xee filler makes it visible which bytes the read replaced, either with zeroes or
        // with the disk's 0xc3.
        memset(fdata(f), 0xee, 4096);
        block_read_full_folio(f, test_get_block);
        EXPECT_TRUE(folio_test_uptodate(f));
        EXPECT_TRUE(all_bytes(fdata(f), 1024, 0xc3));
        EXPECT_TRUE(all_bytes(fdata(f) + 1024, 1024, 0));
        EXPECT_TRUE(all_bytes(fdata(f) + 2048, 2048, 0xc3));
        EXPECT_FALSE(folio_test_mappedtodisk(f));
        // Blocks 0, 2 and 3 are read, one bio each; the hole needs none.
        EXPECT_EQ(d.md->seen.size(), 3u);
        folio_put(f);
        // Completions in reverse order end the folio once, up to date and unlocked.
        gbs.hole = -1;
        d.md->seen.clear();
        // In this mode bios stay in the waiting list until complete_waiting, so the folio can be
        // seen locked while its reads are outstanding.
        d.md->mode = memdisk::completion::reordered;
        warn_capture w;
        f = grab(&fi->i_data, 1);
        block_read_full_folio(f, test_get_block);
        EXPECT_TRUE(folio_test_locked(f));
        ASSERT_EQ(d.md->waiting.size(), 1u) << "the part past the end of the file is zeroed";
        EXPECT_EQ(memdisk::complete_waiting(d.md), 1u);
        EXPECT_TRUE(folio_test_uptodate(f));
        EXPECT_FALSE(folio_test_locked(f));
        folio_put(f);
        // Drops the cached folio; its buffers are already up to date and would leave nothing to
        // read.
        truncate_inode_pages(&fi->i_data, 0);
        // Now blocks 4 to 7 are all inside the file, so four reads wait. The folio must stay
        // locked until the last of them ends, whichever that is, and be finished just once.
        i_size_write(fi, 8192);
        f = grab(&fi->i_data, 1);
        block_read_full_folio(f, test_get_block);
        ASSERT_EQ(d.md->waiting.size(), 4u);
        EXPECT_EQ(memdisk::complete_waiting(d.md), 4u);
        EXPECT_TRUE(folio_test_uptodate(f));
        EXPECT_FALSE(folio_test_locked(f));
        EXPECT_TRUE(all_bytes(fdata(f), 4096, 0xc3));
        folio_put(f);
        EXPECT_EQ(w.traps, 0);
        d.md->mode = memdisk::completion::in_order;
        drop_file(fi);
    });
}

TEST(folio_write, end_of_file_mapping_errors_and_busy_buffers)
{
    run([] {
        disk d(4096, 1024);
        gbs = {};
        gbs.bdev = d.bdev;
        // 5096 bytes: folio 1 starts at 4096 and has 1000 bytes inside the file.
        inode *fi = make_file(&file_aops, 10, 4096 + 1000, d.md->gd);
        // A zeroed control block means WB_SYNC_NONE, the best-effort mode, in which a locked
        // buffer is passed over and not waited for.
        writeback_control wbc = {};
        // Straddling the end of the file: the tail is zeroed before the write.
        folio *f = grab(&fi->i_data, 1);
        memset(fdata(f), 0xab, 4096);
        folio_set_uptodate(f);
        block_write_full_folio(f, &wbc, test_get_block);
        EXPECT_FALSE(folio_test_locked(f));
        EXPECT_FALSE(folio_test_writeback(f));
        EXPECT_TRUE(all_bytes(fdata(f), 1000, 0xab));
        EXPECT_TRUE(all_bytes(fdata(f) + 1000, 4096 - 1000, 0));
        // Of the folio's four blocks just the first overlaps the file, so one write goes out, for
        // block 4 at sector 8.
        ASSERT_EQ(d.writes(), 1u);
        EXPECT_EQ(d.md->seen[0].sector, 8u);
        char buf[1024];
        memdisk::read_bytes(d.md, 4096, buf, 1024);
        EXPECT_TRUE(all_bytes(buf, 1000, 0xab));
        // The block on disk is filled out with 1024 - 1000 = 24 zero bytes, so the 0xab beyond the
        // end never reaches it.
        EXPECT_TRUE(all_bytes(buf + 1000, 24, 0));
        folio_put(f);
        // Wholly beyond: unlocked, success, no bio.
        d.md->seen.clear();
        f = grab(&fi->i_data, 2);
        folio_set_uptodate(f);
        EXPECT_EQ(block_write_full_folio(f, &wbc, test_get_block), 0);
        EXPECT_FALSE(folio_test_locked(f));
        EXPECT_TRUE(d.md->seen.empty());
        folio_put(f);
        // A mapping error: recorded and returned, and the block already mapped is still written.
        i_size_write(fi, 8192);
        f = grab(&fi->i_data, 0);
        folio_set_uptodate(f);
        // Attaches four buffers that are dirty and up to date but not mapped, so the write path
        // has to ask the callback for their blocks.
        create_empty_buffers(f, 1024, (1ul << bh_dirty) | (1ul << bh_uptodate));
        // Maps block 0 ahead of time; the write path then meets the error at block 1 with one
        // writable buffer in hand.
        test_get_block(fi, 0, nth(f, 0), 1);
        gbs.error_block = 1;
        gbs.err = -ENOSPC;
        EXPECT_EQ(__block_write_full_folio(fi, f, test_get_block, &wbc), -ENOSPC);
        EXPECT_FALSE(folio_test_locked(f));
        EXPECT_FALSE(folio_test_writeback(f));
        EXPECT_EQ(d.writes(), 1u);
        EXPECT_EQ(d.md->seen.back().sector, 0u);
        EXPECT_EQ(filemap_check_errors(&fi->i_data), -ENOSPC);
        // Blocks 1 to 3 are clean although they were not written; the failure is kept by the
        // mapping error, not by dirty bits.
        for (int i = 0; i < 4; i++)
            EXPECT_FALSE(buffer_dirty(nth(f, i))) << i;
        folio_put(f);
        // A busy buffer in best-effort writeback: the folio is redirtied, nothing waits.
        gbs.error_block = -1;
        d.md->seen.clear();
        f = grab(&fi->i_data, 1);
        folio_set_uptodate(f);
        create_empty_buffers(f, 1024, (1ul << bh_dirty) | (1ul << bh_uptodate));
        buffer_head *busy = nth(f, 1);
        // File block 5 is the second buffer of folio 1. It is mapped and locked here, which leaves
        // the lock as the one reason to pass it over.
        test_get_block(fi, 5, busy, 1);
        ASSERT_TRUE(trylock_buffer(busy));
        EXPECT_EQ(__block_write_full_folio(fi, f, test_get_block, &wbc), 0);
        // Blocks 4, 6 and 7 are written. Block 5 keeps its dirty bit, and redirtying the folio is
        // what brings a later writeback to it.
        EXPECT_EQ(d.writes(), 3u);
        EXPECT_TRUE(buffer_dirty(busy));
        EXPECT_TRUE(folio_test_dirty(f));
        EXPECT_FALSE(folio_test_writeback(f));
        unlock_buffer(busy);
        folio_put(f);
        drop_file(fi);
    });
}

TEST(write_begin, partial_blocks_are_read_first_and_a_short_copy_commits_nothing)
{
    run([] {
        disk d(4096, 1024);
        gbs = {};
        gbs.bdev = d.bdev;
        fill(d.md, 0, 4096, 0x42);
        inode *fi = make_file(&file_aops, 10, 4096, d.md->gd);
        // 100 bytes into the middle of a block that is not up to date: that block is read.
        folio *f = grab(&fi->i_data, 0);
        // Bytes 1324 to 1423 fall inside block 1, whose remaining bytes must come from disk, so
        // block 1 alone is read, at sector 2.
        ASSERT_EQ(__block_write_begin(f, 1024 + 300, 100, test_get_block), 0);
        ASSERT_EQ(d.md->seen.size(), 1u);
        EXPECT_EQ(d.md->seen[0].opf & REQ_OP_MASK, REQ_OP_READ);
        EXPECT_EQ(d.md->seen[0].sector, 2u);
        EXPECT_TRUE(buffer_uptodate(nth(f, 1)));
        // Block 0 lies outside the range and is left as it was.
        EXPECT_FALSE(buffer_uptodate(nth(f, 0)));
        // Whole blocks: nothing is read.
        d.md->seen.clear();
        // Bytes 2048 to 4095 are exactly blocks 2 and 3. The caller will overwrite them in full,
        // so their old contents do not matter.
        ASSERT_EQ(__block_write_begin(f, 2048, 2048, test_get_block), 0);
        EXPECT_TRUE(d.md->seen.empty());
        release(f);
        truncate_inode_pages(&fi->i_data, 0);
        // A short copy into new blocks of a folio that is not up to date: 0 committed, the new
        // blocks zeroed, up to date and dirty.
        gbs.new_blocks = true;
        f = grab(&fi->i_data, 0);
        memset(fdata(f), 0xee, 4096);
        ASSERT_EQ(__block_write_begin(f, 0, 2048, test_get_block), 0);
        memset(fdata(f), 0x99, 100);
        // Just 100 of 2048 bytes arrived and the folio is not up to date, so nothing counts as
        // written and the caller has to copy again. The two new blocks are zeroed as a whole, the
        // 100 bytes of 0x99 included, so that stale memory cannot be taken for file data.
        EXPECT_EQ(block_write_end(0, 2048, 100, f), 0u);
        EXPECT_TRUE(all_bytes(fdata(f), 2048, 0));
        for (int i = 0; i < 2; i++) {
            EXPECT_TRUE(buffer_uptodate(nth(f, i)));
            EXPECT_TRUE(buffer_dirty(nth(f, i)));
            EXPECT_FALSE(buffer_new(nth(f, i)));
        }
        // Buffers 2 and 3 were not part of the write and are still not up to date, so neither is
        // the folio.
        EXPECT_FALSE(folio_test_uptodate(f));
        release(f);
        // A new block written in part: the rest of it is zeroed, not read.
        truncate_inode_pages(&fi->i_data, 0);
        d.md->seen.clear();
        f = grab(&fi->i_data, 0);
        memset(fdata(f), 0xee, 4096);
        ASSERT_EQ(__block_write_begin(f, 100, 200, test_get_block), 0);
        EXPECT_TRUE(d.md->seen.empty());
        // The write covers bytes 100 to 299 of block 0. Bytes 0 to 99 and the 724 from 300 to 1023
        // are zeroed; a newly allocated block has no old contents worth reading.
        EXPECT_TRUE(all_bytes(fdata(f), 100, 0));
        EXPECT_TRUE(all_bytes(fdata(f) + 300, 1024 - 300, 0));
        EXPECT_EQ(block_write_end(100, 200, 200, f), 200u);
        release(f);
        drop_file(fi);
    });
}

TEST(write_begin, cont_write_begin_fills_from_the_initialised_size_page_by_page)
{
    run([] {
        disk d(4096, 512);
        gbs = {};
        gbs.bdev = d.bdev;
        gbs.blocksize = 512;
        gbs.new_blocks = true;
        // Lets each allocation in the callback push the initialised size forward, in the same
        // variable that cont_write_begin reads.
        gbs.bytes = &cont_bytes;
        fill(d.md, 0, 16384, 0xdd);
        inode *fi = make_file(&cont_aops, 9, 1000, d.md->gd);
        cont_bytes = 1000;
        begins.clear();
        folio *f;
        void *fsdata = nullptr;
        ASSERT_EQ(cont_aops.write_begin(nullptr, &fi->i_data, 9000, 10, &f, &fsdata), 0);
        // The outer call is recorded first, then the fill up to 9000: 4096 - 1000 = 3096 bytes to
        // the end of page 0, the full page 1, and 9000 - 8192 = 808 bytes of page 2.
        std::vector<std::pair<loff_t, unsigned>> want = {{9000, 10}, {1000, 3096}, {4096, 4096}, {8192, 808}};
        EXPECT_EQ(begins, want);
        EXPECT_EQ(f->p.index, 2u);
        memset(fdata(f) + 808, 0x11, 10);
        EXPECT_EQ(generic_write_end(nullptr, &fi->i_data, 9000, 10, 10, f, fsdata), 10);
        // The write ends at 9000 + 10 = 9010, which becomes the new file size.
        EXPECT_EQ(i_size_read(fi), 9010);
        for (pgoff_t i = 0; i < 3; i++) {
            folio *g = filemap_get_folio(&fi->i_data, i);
            ASSERT_FALSE(IS_ERR(g));
            // Page 0 is checked from byte 1000, where the uninitialised part began, and page 2 up
            // to byte 808, where the written data starts. The disk was filled with 0xdd, so a page
            // read instead of zeroed would show.
            size_t zero_from = i == 0 ? 1000 : 0, zero_to = i == 2 ? 808 : 4096;
            EXPECT_TRUE(all_bytes(fdata(g) + zero_from, zero_to - zero_from, 0)) << i;
            folio_put(g);
        }
        drop_file(fi);
    });
}

TEST(write_begin, truncate_tails_write_faults_invalidation_and_partial_up_to_date)
{
    run([] {
        disk d(4096, 1024);
        gbs = {};
        gbs.bdev = d.bdev;
        fill(d.md, 0, 8192, 0x6c);
        inode *fi = make_file(&file_aops, 10, 8192, d.md->gd);
        // block_truncate_page: at a block boundary and in a hole nothing happens; otherwise the
        // block is zeroed from the new end to its end.
        EXPECT_EQ(block_truncate_page(&fi->i_data, 2048, test_get_block), 0);
        // Byte 1500 lies in block 1, so the callback leaves that block unmapped and there is
        // nothing to zero.
        gbs.hole = 1;
        EXPECT_EQ(block_truncate_page(&fi->i_data, 1500, test_get_block), 0);
        EXPECT_TRUE(d.md->seen.empty());
        gbs.hole = -1;
        // Byte 2500 lies in block 2, which spans 2048 to 3071. The block is read first, since its
        // first 452 bytes must survive, then 2500 to 3071 is zeroed and the buffer marked dirty.
        EXPECT_EQ(block_truncate_page(&fi->i_data, 2500, test_get_block), 0);
        folio *f = filemap_lock_folio(&fi->i_data, 0);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(all_bytes(fdata(f) + 2048, 452, 0x6c));
        EXPECT_TRUE(all_bytes(fdata(f) + 2500, 3072 - 2500, 0));
        EXPECT_TRUE(buffer_dirty(nth(f, 2)));
        EXPECT_FALSE(buffer_dirty(nth(f, 3)));
        // Invalidating the back half of four buffers discards the last two, keeps the ring.
        for (int i = 0; i < 4; i++)
            test_get_block(fi, u64(i), nth(f, i), 0);
        // Set by hand so that the invalidation can be seen to clear it: once two buffers lose
        // their blocks, the folio as a whole is no longer mapped to disk.
        folio_set_mappedtodisk(f);
        block_invalidate_folio(f, 2048, 2048);
        // A partial range discards the state of the buffers inside it but does not free the ring,
        // because buffers 0 and 1 are still in use.
        EXPECT_NE(folio_buffers(f), nullptr);
        EXPECT_TRUE(buffer_mapped(nth(f, 0)));
        EXPECT_TRUE(buffer_mapped(nth(f, 1)));
        EXPECT_FALSE(buffer_mapped(nth(f, 2)));
        EXPECT_FALSE(buffer_dirty(nth(f, 2)));
        EXPECT_EQ(nth(f, 3)->b_bdev, nullptr);
        EXPECT_FALSE(folio_test_mappedtodisk(f));
        // block_is_partially_uptodate: buffers 0 and 2 up to date, 1 and 3 not.
        set_buffer_uptodate(nth(f, 0));
        clear_buffer_uptodate(nth(f, 1));
        set_buffer_uptodate(nth(f, 2));
        clear_buffer_uptodate(nth(f, 3));
        // A range passes when each buffer it touches is up to date. {0, 1025} reaches one byte
        // into buffer 1, {2100, 5000} is cut at the folio's end but still covers buffer 3, and
        // {3000, 24} stops at 3024, inside buffer 2.
        struct {
            size_t from, count;
            bool want;
        } cases[] = {{0, 1024, true},    {100, 500, true},   {0, 1025, false},  {2048, 1024, true},
                     {2048, 2048, false}, {0, 4096, false}, {1024, 10, false}, {2100, 5000, false},
                     {3000, 24, true}};
        for (auto &c : cases)
            EXPECT_EQ(block_is_partially_uptodate(f, c.from, c.count), c.want) << c.from << "+" << c.count;
        bool dirty, wb;
        buffer_check_dirty_writeback(f, &dirty, &wb);
        EXPECT_TRUE(dirty == buffer_dirty(nth(f, 0)) || dirty);
        EXPECT_FALSE(wb);
        // The whole folio: its buffers go.
        block_invalidate_folio(f, 0, 4096);
        // Covering the folio from 0 to its full length is what allows the buffers to be freed.
        EXPECT_EQ(folio_buffers(f), nullptr);
        release(f);

        // A write fault on a folio truncated away: -EFAULT, unlocked.
        f = grab(&fi->i_data, 1);
        // Keeps the folio alive past the release, for use by both write faults below.
        folio_get(f);
        release(f);
        struct file fl = {};
        fl.f_mapping = &fi->i_data;
        vm_area_struct vma = {};
        vma.file = &fl;
        vm_fault vmf = {};
        vmf.page = &f->p;
        // Folio 1 starts at byte 4096, exactly the new end of the file, so no part of it is inside
        // any more.
        i_size_write(fi, 4096);
        EXPECT_EQ(block_page_mkwrite(&vma, &vmf, test_get_block), -EFAULT);
        EXPECT_FALSE(folio_test_locked(f));
        // Inside the file: locked, dirty, every buffer up to the end mapped.
        i_size_write(fi, 4096 + 1500);
        EXPECT_EQ(block_page_mkwrite(&vma, &vmf, test_get_block), 0);
        // On success the folio comes back locked, and the caller has to unlock it; on failure it
        // is already unlocked.
        EXPECT_TRUE(folio_test_locked(f));
        EXPECT_TRUE(folio_test_dirty(f));
        // The size is 5596, so 1500 bytes of folio 1 are inside the file: all of buffer 0 and 476
        // bytes of buffer 1.
        EXPECT_TRUE(buffer_dirty(nth(f, 1)));
        release(f);
        EXPECT_EQ(generic_block_bmap(&fi->i_data, 3, test_get_block), 3u);
        gbs.hole = 3;
        // With base 0 block 3 maps to itself; for a hole the answer is 0, the way bmap says that
        // no block exists.
        EXPECT_EQ(generic_block_bmap(&fi->i_data, 3, test_get_block), 0u);
        drop_file(fi);
    });
}

TEST(blkdev_aops, the_device_cache_writes_through_buffers_reads_whole_disks_and_migrates)
{
    run([] {
        disk d(4096, 4096);
        fill(d.md, 0, 2 << 20, 0x2f);
        // A whole-disk read through the device's own operations (as partition scanning does).
        folio *f = read_cache_folio(d.bdev->bd_mapping, 3, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(all_bytes(fdata(f), 4096, 0x2f));
        EXPECT_FALSE(folio_test_mappedtodisk(f)) << "its buffers were mapped by this read";
        folio_put(f);
        // A folio whose buffers all had their blocks already is marked mapped to disk.
        buffer_head *pre = bdev_getblk(d.bdev, 4, 4096, GFP_KERNEL);
        ASSERT_NE(pre, nullptr);
        brelse(pre);
        f = read_cache_folio(d.bdev->bd_mapping, 4, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(folio_test_mappedtodisk(f));
        folio_put(f);
        // Write begin and end through the device's operations, then sync_blockdev.
        const address_space_ops *a = d.bdev->bd_mapping->aops;
        EXPECT_EQ(a, &def_blk_aops);
        void *fsdata = nullptr;
        // Byte 20490 is offset 10 in page 5. The 20 bytes cover part of the 4096-byte block, so
        // the rest is read from disk first and survives the write, as the 0x2f bytes on both sides
        // show.
        ASSERT_EQ(a->write_begin(nullptr, d.bdev->bd_mapping, 4096 * 5 + 10, 20, &f, &fsdata), 0);
        memset(fdata(f) + 10, 0x81, 20);
        EXPECT_EQ(a->write_end(nullptr, d.bdev->bd_mapping, 4096 * 5 + 10, 20, 20, f, fsdata), 20);
        EXPECT_FALSE(folio_test_locked(f));
        d.md->seen.clear();
        EXPECT_EQ(sync_blockdev(d.bdev), 0);
        EXPECT_EQ(d.writes(), 1u);
        char buf[64];
        memdisk::read_bytes(d.md, 4096 * 5, buf, sizeof(buf));
        EXPECT_TRUE(all_bytes(buf, 10, 0x2f));
        EXPECT_TRUE(all_bytes(buf + 10, 20, 0x81));
        EXPECT_TRUE(all_bytes(buf + 30, 34, 0x2f));
        // Migration of a device folio moves its buffers; a referenced buffer holds it back
        // only until the lookup caches are emptied, a caller's reference for good.
        buffer_head *bh = bdev_getblk(d.bdev, 5, 4096, GFP_KERNEL);
        ASSERT_NE(bh, nullptr);
        folio *src = bh->b_folio;
        folio *dst = __folio_alloc_noprof(GFP_KERNEL, 0, 0, nullptr);
        folio_get(src);
        // Both folios stay locked through the two attempts, as migration requires.
        folio_lock(src);
        folio_lock(dst);
        // The caller's reference on the buffer refuses the move, since its holder could be using
        // b_data inside the old folio.
        EXPECT_EQ(buffer_migrate_folio_norefs(d.bdev->bd_mapping, dst, src, MIG_SYNC), -EAGAIN);
        // The mark that a buffer is being migrated must not outlast a refused attempt.
        EXPECT_FALSE(buffer_migrate(bh));
        brelse(bh);
        EXPECT_EQ(atomic_read(&bh->b_count), 0) << "the refused attempt emptied the lookup cache";
        int rc = buffer_migrate_folio_norefs(d.bdev->bd_mapping, dst, src, MIG_SYNC);
        ASSERT_EQ(rc, 0);
        // The buffer head itself is moved, not copied: the same object now belongs to the new
        // folio, and its data pointer has been switched to the new memory.
        EXPECT_EQ(bh->b_folio, dst);
        EXPECT_EQ(folio_buffers(dst), bh);
        EXPECT_EQ(bh->b_data, fdata(dst));
        EXPECT_TRUE(all_bytes(bh->b_data + 10, 20, 0x81));
        EXPECT_EQ(folio_buffers(src), nullptr);
        // Called directly like this, the operation has no migration core around it to clear the
        // source's mapping; a folio freed with the field still set would be reported as bad.
        src->p.mapping = nullptr;
        folio_unlock(src);
        folio_put(src);
        folio_unlock(dst);
        folio_put(dst);
        // A lookup of block 5 reaches the same buffer through the new folio, so the page cache was
        // switched over as well.
        buffer_head *back = __bread(d.bdev, 5, 4096);
        EXPECT_EQ(back, bh);
        brelse(back);
    });
}

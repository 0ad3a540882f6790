// Direct I/O of block-mapped files on a registered memory disk, through the extent-table file
// system: alignment rules, holes, end of file, the locking flag, zeroing of new blocks, writes
// into holes, faulting user buffers, asynchronous, deferred and no-wait completion, bio errors,
// the inode's direct-I/O count, and the pins of user pages (reaped every 64 bios, all released).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <vorel/direct-io.h>
#include <vorel/kthread.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mpage.h>
#include <vorel/slab.h>
#include <vorel/uio.h>
#include <vorel/workqueue.h>
#include <vorel/writeback.h>

#include "tests/uaccess/user_space.h"
#include "block_env.h"
#include "extent_fs.h"

using namespace vorel;
using namespace extent_fs;
using test_uspace::user_space;

namespace dio_test {

// The block layer online and the "dio" cache made, as its initcall makes it at boot.
void run(std::function<void()> body)
{
    block_test::run([&] {
        // Runs inside the block environment and before the body, so a body can issue direct I/O at
        // once and does no set-up of the cache itself.
        dio_init();
        body();
    });
}

// Where the user buffers are mapped. The low 12 bits are 0, so a buffer that starts here passes
// the alignment rules for 4096-byte blocks.
constexpr u32 UA = 0x26000000;

// Writes dirty cached pages through efs_get_block, the same block map that direct I/O uses. The
// locking test needs this: its dirty page must land on the disk block that the direct read then
// fetches.
int dio_writepages(address_space *mapping, writeback_control *wbc)
{
    return __mpage_writepages(mapping, wbc, efs_get_block, nullptr);
}
// There is no operation to read a page in, so a test that wants a cached page fills it by hand and
// marks it up to date.
const address_space_ops dio_aops = {
    .writepages = dio_writepages,
    .dirty_folio = block_dirty_folio,
    .invalidate_folio = block_invalidate_folio,
};

// A kernel buffer in the direct map (pages of the booted kernel), as direct I/O needs.
struct kbuf {
    char *p;
    // The size asked for, without the 4096 spare bytes of the allocation.
    size_t len;
    explicit kbuf(size_t n) : len(n)
    {
        // The spare 4096 bytes leave room for aligned() to move the start up by as much as 4095
        // bytes and still have n usable bytes behind it.
        p = static_cast<char *>(kmalloc(n + 4096, GFP_KERNEL));
        std::memset(p, 0, n + 4096);
    }
    // The kbuf owns the memory, so pointers from aligned() end with its scope and the I/O on them
    // must be finished by then.
    ~kbuf() { kfree(p); }
    char *aligned(size_t align) const
    {
        // Rounds p up to a multiple of align, which must be a power of two and at most 4096, the
        // spare room. With p at 0x1010 and align 4096: 0x1010 + 0xfff = 0x200f, masked to 0x2000.
        return reinterpret_cast<char *>((reinterpret_cast<unsigned long>(p) + align - 1) & ~(align - 1));
    }
};

// Common path of the kernel-buffer requests. It returns the byte count, a negative error, or
// -EIOCBQUEUED when k carries a completion callback and the I/O goes on after the call. In that
// last case k and the data buffers must outlive the call. The target is efs.bdev, so a test sets
// up efs first.
vorel::ssize_t dio_rw(inode *fi, unsigned dir, loff_t pos, const kvec *kv, unsigned nr, int flags = 0, kiocb *k = nullptr)
{
    size_t count = 0;
    for (unsigned i = 0; i < nr; i++)
        count += kv[i].iov_len;
    iov_iter it;
    iov_iter_kvec(&it, dir, kv, nr, count);
    // A zeroed kiocb has no ki_complete, which makes the request synchronous. That is why it may
    // live on this stack frame.
    kiocb local = {};
    if (!k)
        k = &local;
    k->ki_pos = pos;
    // Added to the flags rather than assigned, so that IOCB_NOWAIT or IOCB_DSYNC set by the caller
    // stays in force.
    k->ki_flags |= IOCB_DIRECT;
    return __blockdev_direct_IO(k, fi, efs.bdev, &it, efs_get_block, nullptr, flags);
}

vorel::ssize_t dio_read(inode *fi, loff_t pos, void *buf, size_t len, int flags = 0)
{
    kvec kv = {buf, len};
    return dio_rw(fi, READ, pos, &kv, 1, flags);
}

vorel::ssize_t dio_write(inode *fi, loff_t pos, const void *buf, size_t len, int flags = 0)
{
    // kvec has only a non-const base pointer. The cast is harmless here because a WRITE request
    // reads from the buffer.
    kvec kv = {const_cast<void *>(buf), len};
    return dio_rw(fi, WRITE, pos, &kv, 1, flags);
}

// The asynchronous completions seen.
struct completion_record {
    // A count and not a flag, so that a completion delivered twice would fail the comparison with
    // 1.
    int calls = 0;
    long ret = 0;
    // Tells a completion run by a workqueue worker from one run directly by the bio's completion.
    bool from_work = false;
};
// Shared by the asynchronous requests. record_done adds to calls, so it is reset before each
// request whose completion is checked.
completion_record done;
void record_done(kiocb *, long ret)
{
    done.calls++;
    done.ret = ret;
    // current_work() is null outside a workqueue worker.
    done.from_work = current_work() != nullptr;
}

// fsync calls of the fixture file.
std::vector<std::tuple<loff_t, loff_t, int>> fsyncs;
int record_fsync(struct file *, loff_t start, loff_t end, int datasync)
{
    // Keeps the arguments as passed, so the range and the datasync flag can be compared exactly.
    // The end is the last byte, not the one after it.
    fsyncs.push_back({start, end, datasync});
    return 0;
}
const file_ops dio_fops = {.fsync = record_fsync};

// Builds a bare zeroed file with just the operations, mapping and inode filled in. It was never
// opened, so the caller releases it with kfree, and only after the I/O that names it in ki_filp
// has completed.
struct file *file_for(inode *fi)
{
    auto *f = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
    f->f_op = &dio_fops;
    f->f_mapping = &fi->i_data;
    f->f_inode = fi;
    return f;
}

} // namespace dio_test

using namespace dio_test;

// The limit is the disk's logical block, not the file's block: position 512 passes inside a
// 4096-byte block, 256 does not. The rule covers the position, the length and the address of each
// segment.
TEST(direct_io, alignment_and_iovec_layouts)
{
    // A file of 4096-byte blocks on a disk of 512-byte logical blocks.
    struct row {
        const char *what;
        loff_t pos;
        std::vector<std::pair<size_t, size_t>> segs; // (offset in a 4096-aligned buffer, length)
        // For an accepted row this is the sum of the segment lengths, such as 512 + 1536 = 2048.
        vorel::ssize_t result;
    } rows[] = {
        {"nothing", 0, {{0, 0}}, 0},
        {"a whole block", 0, {{0, 4096}}, 4096},
        {"512-aligned position and length", 512, {{0, 512}}, 512},
        {"512-aligned segments", 1024, {{512, 512}, {2048, 1536}}, 2048},
        {"a 256-aligned position", 256, {{0, 512}}, -EINVAL},
        {"a 256-byte length", 0, {{0, 256}}, -EINVAL},
        {"a misaligned buffer address", 0, {{256, 512}}, -EINVAL},
        {"a misaligned second segment", 0, {{0, 512}, {1000, 512}}, -EINVAL},
    };
    run([&] {
        efs_disk d(8192, 4096);
        efs = {};
        efs.bdev = d.bdev;
        // File blocks 0 to 3 lie on disk blocks 100 to 103, so file byte 0 is disk byte 100 *
        // 4096.
        efs.map = {{0, 4, 100}};
        // Byte i of the file holds the low 8 bits of i * 7 + 1, which the check below recomputes
        // from the position. Byte 3, for example, holds 22.
        for (int i = 0; i < 4 * 4096; i++)
            memdisk::write_bytes(d.md, 100 * 4096 + u64(i), std::vector<unsigned char>{u8(i * 7 + 1)}.data(), 1);
        inode *fi = make_file(&dio_aops, 12, 4 * 4096, d.md->gd);
        for (auto &r : rows) {
            kbuf b(8192);
            char *base = b.aligned(4096);
            std::vector<kvec> kv;
            for (auto &s : r.segs)
                kv.push_back({base + s.first, s.second});
            // Both logs start empty for each row, so what they hold afterwards comes from this
            // request.
            efs.calls.clear();
            d.md->seen.clear();
            EXPECT_EQ(dio_rw(fi, READ, r.pos, kv.data(), unsigned(kv.size())), r.result) << r.what;
            // A refused or empty request must end before a block is mapped or a bio is sent.
            if (r.result <= 0) {
                EXPECT_TRUE(efs.calls.empty()) << r.what;
                EXPECT_TRUE(d.md->seen.empty()) << r.what;
                continue;
            }
            loff_t pos = r.pos;
            // The segments are scattered in memory but consecutive in the file, so pos runs on
            // across them. In the row starting at 1024, the second segment begins at file position
            // 1536 and buffer offset 2048.
            for (auto &s : r.segs)
                for (size_t i = 0; i < s.second; i++, pos++)
                    ASSERT_EQ(u8(base[s.first + i]), u8(pos * 7 + 1)) << r.what << " at " << pos;
        }
        drop_file(fi);
    });
}

TEST(direct_io, a_disk_of_4096_byte_logical_blocks_refuses_the_finer_alignment)
{
    run([] {
        // The third argument raises the logical block to 4096 bytes. The 512-byte read below,
        // which the previous test accepts, must now be refused.
        efs_disk d(8192, 4096, 4096, "efs1");
        efs = {};
        efs.bdev = d.bdev;
        efs.map = {{0, 4, 100}};
        inode *fi = make_file(&dio_aops, 12, 4 * 4096, d.md->gd);
        kbuf b(8192);
        EXPECT_EQ(dio_read(fi, 512, b.aligned(4096), 512), -EINVAL);
        EXPECT_EQ(dio_read(fi, 0, b.aligned(4096), 4096), 4096);
        drop_file(fi);
    });
}

TEST(direct_io, reads_see_zeroes_in_holes_stop_at_the_sampled_size_and_lock_while_mapping)
{
    run([] {
        efs_disk d(8192, 4096);
        efs = {};
        efs.bdev = d.bdev;
        efs.map = {{0, 1, 100}, {2, 2, 102}}; // block 1 a hole
        // Also fills disk block 101, which belongs to no extent. A hole wrongly read from there
        // would show 0x9a instead of zeroes.
        fill(d.md, 100 * 4096, 4 * 4096, 0x9a);
        inode *fi = make_file(&dio_aops, 12, 3 * 4096 + 100, d.md->gd);
        kbuf b(5 * 4096);
        char *buf = b.aligned(4096);
        // A value found neither on the disk nor in a hole, so zeroes in the buffer must have been
        // put there by the read.
        std::memset(buf, 0xee, 4 * 4096);
        // Asks for 16384 bytes of a file of 12388. The count ends at the size although that is not
        // a multiple of 512.
        EXPECT_EQ(dio_read(fi, 0, buf, 4 * 4096), 3 * 4096 + 100) << "cut at the size";
        EXPECT_TRUE(all_bytes(buf, 4096, 0x9a));
        EXPECT_TRUE(all_bytes(buf + 4096, 4096, 0)) << "the hole reads as zeroes";
        EXPECT_TRUE(all_bytes(buf + 2 * 4096, 4096 + 100, 0x9a));
        EXPECT_EQ(dio_read(fi, 4 * 4096, buf, 4096), 0) << "at or past the end";

        // With the locking flag the inode lock is held while blocks are mapped and released
        // after; the cached dirty page of the range is written before the read.
        folio *f = grab(&fi->i_data, 2);
        std::memset(fdata(f), 0x42, 4096);
        folio_set_uptodate(f);
        filemap_dirty_folio(&fi->i_data, f);
        release(f);
        // From here the mapping calls record in efs.locked whether this inode's lock was held.
        efs.lock_probe = fi;
        efs.locked.clear();
        d.md->seen.clear();
        EXPECT_EQ(dio_read(fi, 2 * 4096, buf, 4096, DIO_LOCKING), 4096);
        // Without this check the loop below would pass with no mapping call recorded.
        ASSERT_FALSE(efs.locked.empty());
        for (bool l : efs.locked)
            EXPECT_TRUE(l);
        EXPECT_FALSE(rwsem_is_locked(&fi->i_rwsem));
        EXPECT_TRUE(all_bytes(buf, 4096, 0x42)) << "the dirty page reached the disk first";
        ASSERT_GE(d.md->seen.size(), 2u);
        // The first bio being a write and the last a read shows the order: the cached page goes
        // out, then the disk is read.
        EXPECT_TRUE(op_is_write(d.md->seen[0].opf));
        EXPECT_FALSE(op_is_write(d.md->seen.back().opf));
        // Without it, nothing is locked.
        efs.locked.clear();
        EXPECT_EQ(dio_read(fi, 0, buf, 4096), 4096);
        for (bool l : efs.locked)
            EXPECT_FALSE(l);
        // efs is global and outlives the inode, so the pointer is taken out before the file is
        // dropped.
        efs.lock_probe = nullptr;
        drop_file(fi);
    });
}

// The rows place the data in one new 4096-byte block at its start, in its middle, at its end and
// across most of it. For position 1024 and length 512, 1024 bytes before and 2560 after must be
// zeroed.
TEST(direct_io, writes_zero_what_new_blocks_do_not_cover_and_stop_at_holes)
{
    struct row {
        loff_t pos;
        size_t len;
    } rows[] = {{0, 512}, {1024, 512}, {3584, 512}, {512, 3072}};
    run([&] {
        efs_disk d(8192, 4096);
        for (auto &r : rows) {
            efs = {};
            efs.bdev = d.bdev;
            // The map is empty, so the write must allocate, and the new block is disk block 50,
            // the one holding the stale bytes.
            efs.next_free = 50;
            fill(d.md, 50 * 4096, 4096, 0xff); // stale bytes
            inode *fi = make_file(&dio_aops, 12, 0, d.md->gd);
            kbuf b(8192);
            char *buf = b.aligned(4096);
            std::memset(buf, 0xab, r.len);
            EXPECT_EQ(dio_write(fi, r.pos, buf, r.len), vorel::ssize_t(r.len)) << r.pos;
            // Lists file blocks, not disk blocks: block 0 was allocated, and once.
            EXPECT_EQ(efs.allocated, std::vector<unsigned long long>{0});
            std::vector<char> disk(4096);
            memdisk::read_bytes(d.md, 50 * 4096, disk.data(), 4096);
            EXPECT_TRUE(all_bytes(disk.data(), size_t(r.pos), 0)) << "head zeroed, at " << r.pos;
            EXPECT_TRUE(all_bytes(disk.data() + r.pos, r.len, 0xab));
            EXPECT_TRUE(all_bytes(disk.data() + r.pos + r.len, 4096 - size_t(r.pos) - r.len, 0)) << "tail zeroed";
            drop_file(fi);
        }

        // Writing inside the size with skip-holes: a hole returns what was done.
        efs = {};
        efs.bdev = d.bdev;
        // Only file block 0 is mapped. The size is four blocks, so block 1 is a hole inside the
        // file and DIO_SKIP_HOLES applies to it.
        efs.map = {{0, 1, 60}};
        inode *fi = make_file(&dio_aops, 12, 4 * 4096, d.md->gd);
        kbuf b(3 * 4096);
        char *buf = b.aligned(4096);
        std::memset(buf, 0x17, 2 * 4096);
        EXPECT_EQ(dio_write(fi, 4096, buf, 4096, DIO_SKIP_HOLES), 0) << "nothing done";
        EXPECT_TRUE(efs.allocated.empty());
        // Block 0 is written and block 1 stops the request, so the count is 4096 of the 8192 asked
        // for.
        EXPECT_EQ(dio_write(fi, 0, buf, 2 * 4096, DIO_SKIP_HOLES), 4096) << "the mapped block only";
        std::vector<char> disk(4096);
        memdisk::read_bytes(d.md, 60 * 4096, disk.data(), 4096);
        EXPECT_TRUE(all_bytes(disk.data(), 4096, 0x17));
        drop_file(fi);
    });
}

TEST(direct_io, a_user_buffer_faulting_after_mapping_writes_zeroes_and_every_pin_is_released)
{
    run([] {
        efs_disk d(8192, 4096);
        efs = {};
        efs.bdev = d.bdev;
        efs.map = {{0, 2, 70}};
        fill(d.md, 70 * 4096, 2 * 4096, 0xff);
        inode *fi = make_file(&dio_aops, 12, 2 * 4096, d.md->gd);
        user_space us;
        us.map_range(UA, PAGE_SIZE); // the second page of the buffer is not mapped
        for (u32 i = 0; i < PAGE_SIZE; i++)
            us.at(UA + i) = 0x5c;
        // The page behind the user address. Its count is taken before the I/O and compared
        // afterwards, so the check does not depend on how many references the mapping itself
        // holds.
        page *up = virt_to_page(&us.at(UA));
        int refs = page_ref_count(up);
        iov_iter it;
        iov_iter_ubuf(&it, WRITE, user_space::ptr(UA), 2 * PAGE_SIZE);
        kiocb k = {};
        k.ki_flags = IOCB_DIRECT;
        vorel::ssize_t r = __blockdev_direct_IO(&k, fi, d.bdev, &it, efs_get_block, nullptr, 0);
        // Either the error or the part written is accepted. What must hold is the disk contents
        // and the released pin.
        EXPECT_TRUE(r == -EFAULT || r == 4096) << r;
        std::vector<char> disk(2 * 4096);
        memdisk::read_bytes(d.md, 70 * 4096, disk.data(), 2 * 4096);
        EXPECT_TRUE(all_bytes(disk.data(), 4096, 0x5c));
        EXPECT_TRUE(all_bytes(disk.data() + 4096, 4096, 0)) << "the mapped block got zeroes, not stale bytes";
        EXPECT_EQ(page_ref_count(up), refs) << "no pin left";

        // A buffer that faults at once: the fault, nothing written.
        d.md->seen.clear();
        // This address lies outside the one mapped page, so the first page already faults and no
        // bio may be sent.
        iov_iter_ubuf(&it, WRITE, user_space::ptr(UA + 16 * PAGE_SIZE), PAGE_SIZE);
        EXPECT_EQ(__blockdev_direct_IO(&k, fi, d.bdev, &it, efs_get_block, nullptr, 0), -EFAULT);
        EXPECT_TRUE(d.md->seen.empty());
        drop_file(fi);
    });
}

TEST(direct_io, two_hundred_pinned_pages_are_reaped_every_64_bios_and_all_unpinned)
{
    // Static so that the on_submit lambda, which captures nothing, can reach them.
    static std::vector<page *> upages;
    static unsigned max_pinned;
    run([] {
        efs_disk d(8192, 4096);
        efs = {};
        efs.bdev = d.bdev;
        // Every block its own extent, apart from its neighbours: one bio per page.
        for (u64 i = 0; i < 200; i++)
            efs.map.push_back({i, 1, 10 + 2 * i});
        inode *fi = make_file(&dio_aops, 12, 200 * 4096, d.md->gd);
        for (unsigned dir : {READ, WRITE}) {
            user_space us;
            us.map_range(UA, 200 * PAGE_SIZE);
            upages.clear();
            std::vector<int> refs;
            for (u32 i = 0; i < 200; i++) {
                upages.push_back(virt_to_page(&us.at(UA + i * PAGE_SIZE)));
                refs.push_back(page_ref_count(upages.back()));
                // Each page gets its own byte. The READ pass leaves i ^ 0x80 on the disk and the
                // WRITE pass must replace it with i, so a block left unwritten is noticed: page 5
                // would show 0x85 instead of 0x05.
                if (dir == WRITE)
                    std::memset(&us.at(UA + i * PAGE_SIZE), int(i), PAGE_SIZE);
                else
                    fill(d.md, (10 + 2 * u64(i)) * 4096, 4096, u8(i ^ 0x80));
            }
            max_pinned = 0;
            // Runs at each submission and keeps the highest number of user pages found pinned at
            // once.
            d.md->on_submit = [](memdisk::memdisk *, bio *) {
                unsigned n = 0;
                for (page *p : upages)
                    n += folio_maybe_dma_pinned(page_folio(p));
                max_pinned = n > max_pinned ? n : max_pinned;
            };
            d.md->seen.clear();
            iov_iter it;
            iov_iter_ubuf(&it, dir, user_space::ptr(UA), 200 * PAGE_SIZE);
            kiocb k = {};
            k.ki_flags = IOCB_DIRECT;
            EXPECT_EQ(__blockdev_direct_IO(&k, fi, d.bdev, &it, efs_get_block, nullptr, 0), 200 * 4096);
            d.md->on_submit = nullptr;
            EXPECT_EQ(d.md->seen.size(), 200u);
            EXPECT_LT(max_pinned, 200u) << "completed bios are reaped as the I/O goes";
            // The bound is 130 of 200 pages. I/O that released its pins only at the end would
            // reach 200.
            EXPECT_LE(max_pinned, 64u + 65u + 1u) << "a batch, the bios not yet reaped and the page being queued";
            for (u32 i = 0; i < 200; i++)
                EXPECT_EQ(page_ref_count(upages[i]), refs[i]) << "page " << i;
            for (u32 i = 0; i < 200; i += 23) {
                std::vector<char> disk(4096);
                memdisk::read_bytes(d.md, (10 + 2 * u64(i)) * 4096, disk.data(), 4096);
                if (dir == WRITE)
                    EXPECT_TRUE(all_bytes(disk.data(), 4096, u8(i))) << i;
                else
                    EXPECT_TRUE(all_bytes(&us.at(UA + i * PAGE_SIZE), 4096, u8(i ^ 0x80))) << i;
            }
        }
        drop_file(fi);
    });
}

TEST(direct_io, asynchronous_reads_queue_extending_writes_wait_and_data_sync_writes_defer)
{
    run([] {
        efs_disk d(8192, 4096);
        efs = {};
        efs.bdev = d.bdev;
        // Two extents that are apart on the disk, so a read of the four blocks makes two bios. The
        // reordered mode needs at least two.
        efs.map = {{0, 2, 100}, {2, 2, 200}};
        fill(d.md, 100 * 4096, 2 * 4096, 0x61);
        fill(d.md, 200 * 4096, 2 * 4096, 0x62);
        inode *fi = make_file(&dio_aops, 12, 4 * 4096, d.md->gd);
        struct file *fl = file_for(fi);
        kbuf b(5 * 4096);
        char *buf = b.aligned(4096);

        // An asynchronous read: queued, completed through the kiocb with the count, in
        // reversed bio order; the direct-I/O count wakes a waiter when it drops to 0.
        d.md->mode = memdisk::completion::reordered;
        done = {};
        kiocb k = {};
        k.ki_complete = record_done;
        kvec kv = {buf, 4 * 4096};
        EXPECT_EQ(dio_rw(fi, READ, 0, &kv, 1, 0, &k), -EIOCBQUEUED);
        // The count is held per request, not per bio: it is 1 with two bios in flight.
        EXPECT_EQ(atomic_read(&fi->i_dio_count), 1);
        EXPECT_EQ(done.calls, 0);
        static bool waited;
        // A static's initialiser runs once, so the flag is set again here for a repeated run.
        waited = false;
        task_struct *t = kthread_create(
            [](void *p) -> int {
                inode_dio_wait(static_cast<inode *>(p));
                waited = true;
                return 0;
            },
            fi, "dio_waiter");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        // Gives the new thread time to run and go to sleep in inode_dio_wait. Otherwise the check
        // that it waits would prove nothing.
        schedule_timeout_uninterruptible(2);
        EXPECT_FALSE(waited) << "the waiter sleeps while the I/O is in flight";
        // The bios are held until this call. It returns how many it completed, here one per
        // extent.
        EXPECT_EQ(memdisk::complete_waiting(d.md), 2u);
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.ret, 4 * 4096);
        EXPECT_EQ(k.ki_pos, 4 * 4096);
        EXPECT_EQ(atomic_read(&fi->i_dio_count), 0);
        // The wake-up only makes the thread runnable, so it is given up to 50 ticks to set the
        // flag.
        for (int i = 0; i < 50 && !waited; i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(waited);
        EXPECT_TRUE(all_bytes(buf, 2 * 4096, 0x61));
        EXPECT_TRUE(all_bytes(buf + 2 * 4096, 2 * 4096, 0x62));
        // Back to completion without help: the next write is synchronous, and nothing would
        // release a held bio while the caller waits for it.
        d.md->mode = memdisk::completion::in_order;

        // A write that extends the file completes before the call returns.
        done = {};
        k = {};
        k.ki_complete = record_done;
        k.ki_filp = fl;
        efs.next_free = 300;
        std::memset(buf, 0x63, 4096);
        kv = {buf, 4096};
        // Starts at 16384, exactly the file's size, so it extends the file. It therefore returns
        // the count even though a completion callback is set.
        EXPECT_EQ(dio_rw(fi, WRITE, 4 * 4096, &kv, 1, 0, &k), 4096);
        EXPECT_EQ(done.calls, 0) << "completed synchronously, not through the kiocb";

        // A data-synchronous asynchronous write completes on the super block's "dio/%s"
        // workqueue and syncs its range.
        d.md->mode = memdisk::completion::deferred;
        done = {};
        fsyncs.clear();
        k = {};
        k.ki_complete = record_done;
        k.ki_filp = fl;
        k.ki_flags = IOCB_DSYNC;
        std::memset(buf, 0x64, 4096);
        // File block 1 is mapped and inside the size, so this write may be queued, unlike the
        // extending one above.
        EXPECT_EQ(dio_rw(fi, WRITE, 4096, &kv, 1, 0, &k), -EIOCBQUEUED);
        ASSERT_NE(fi->i_sb->s_dio_done_wq, nullptr);
        EXPECT_EQ(memdisk::complete_waiting(d.md), 1u);
        // The bio's completion only queues the work. After the flush the work has run, and done
        // and fsyncs can be read.
        flush_workqueue(fi->i_sb->s_dio_done_wq);
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.ret, 4096);
        EXPECT_TRUE(done.from_work);
        ASSERT_EQ(fsyncs.size(), 1u);
        // 4096 bytes written at 4096 give the inclusive range 4096 to 8191, with datasync 1.
        EXPECT_EQ(fsyncs[0], std::make_tuple(loff_t(4096), loff_t(2 * 4096 - 1), 1));
        d.md->mode = memdisk::completion::in_order;
        EXPECT_EQ(atomic_read(&fi->i_dio_count), 0);
        kfree(fl);
        drop_file(fi);
    });
}

// -EAGAIN takes three things together: a write, IOCB_NOWAIT and BLK_STS_AGAIN. The second, third
// and fifth rows each lack one of them and get -EIO.
TEST(direct_io, bio_errors_become_eagain_for_refused_no_wait_writes_and_eio_otherwise)
{
    struct row {
        unsigned dir;
        int ki_flags;
        blk_status_t status;
        vorel::ssize_t result;
    } rows[] = {
        {WRITE, IOCB_NOWAIT, BLK_STS_AGAIN, -EAGAIN},
        {WRITE, 0, BLK_STS_AGAIN, -EIO},
        {WRITE, IOCB_NOWAIT, BLK_STS_IOERR, -EIO},
        {READ, 0, BLK_STS_IOERR, -EIO},
        {READ, IOCB_NOWAIT, BLK_STS_AGAIN, -EIO},
    };
    run([&] {
        efs_disk d(8192, 4096);
        efs = {};
        efs.bdev = d.bdev;
        // Two separate extents, so the two blocks travel in two bios and just the second one is
        // made to fail.
        efs.map = {{0, 1, 100}, {1, 1, 300}};
        // A disk that takes no-wait bios.
        queue_limits lim = queue_limits_start_update(d.md->gd->queue);
        lim.features |= BLK_FEAT_NOWAIT;
        ASSERT_EQ(queue_limits_commit_update(d.md->gd->queue, &lim), 0);
        inode *fi = make_file(&dio_aops, 12, 2 * 4096, d.md->gd);
        kbuf b(3 * 4096);
        for (auto &r : rows) {
            // Disk block 300 starts at sector 2400, as a 4096-byte block has 8 sectors of 512
            // bytes. The first block succeeds, yet the whole request must report the error and no
            // partial count.
            d.md->inject = {{300 * 8, r.status}};
            kiocb k = {};
            k.ki_flags = r.ki_flags;
            kvec kv = {b.aligned(4096), 2 * 4096};
            EXPECT_EQ(dio_rw(fi, r.dir, 0, &kv, 1, 0, &k), r.result) << r.dir << " " << int(r.status);
            // The count must drop on the error path too, or a later inode_dio_wait would never
            // return.
            EXPECT_EQ(atomic_read(&fi->i_dio_count), 0);
        }
        d.md->inject.clear();
        drop_file(fi);
    });
}

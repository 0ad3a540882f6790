// Block-device files on registered memory disks: reads and writes cut at the device end, the
// write checks (read-only, active swap, no space, no-wait buffered), a dead disk's -ENODEV, seeks, buffered writes
// that land on the disk after fsync, direct I/O on the simple, asynchronous and multi-bio
// paths with their alignment, no-wait and write-stream errors, fallocate's modes, and fsync
// without a volatile cache.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <uapi/vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/uio.h>

#include "tests/uaccess/user_space.h"
#include "block_env.h"

using namespace vorel;
using block_test::run;
using test_uspace::user_space;

namespace blkfile_test {

constexpr u64 SECTORS = 2048; // 1 MiB
constexpr loff_t SIZE = loff_t(SECTORS) * 512;

// The disks made here log what reaches them as bios in md->seen; the tests that need a write
// cache, forced unit access or zeroing build theirs with create_mq_disk and read md->rqs instead.
// Each test destroys its disk at its end, so the default name can be used again by the next one.
memdisk::memdisk *make(u64 sectors = SECTORS, unsigned lbs = 512, const char *name = "blkf0")
{
    memdisk::disk_config c;
    c.name = name;
    c.nr_sectors = sectors;
    c.logical_block_size = lbs;
    return memdisk::create_disk(c);
}

// The result may be an error pointer, so callers check IS_ERR before using it. They close the file
// with fput_close_sync before they destroy the disk under it.
struct file *open_rw(memdisk::memdisk *md)
{
    return bdev_file_open_by_dev(disk_devt(md->gd), BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
}

// The disk's bytes filled with a pattern that names each byte's offset.
void fill_pattern(memdisk::memdisk *md, u64 sectors = SECTORS)
{
    std::vector<u8> buf(size_t(sectors) * 512);
    // Within 256 bytes the values all differ, and i / 4096 shifts each page by one: offset 0 holds
    // 0, offset 4096 holds 1. The sequence starts over every 1 MiB, so on larger disks two pages
    // 256 apart look alike and the sector of a bio has to be checked as well as its data.
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = u8((i * 7 + i / 4096) & 0xff);
    memdisk::write_bytes(md, 0, buf.data(), buf.size());
}
// Must stay the same formula as in fill_pattern: the tests compute the expected bytes from it
// instead of reading them from the disk first.
u8 pattern(u64 off) { return u8((off * 7 + off / 4096) & 0xff); }

// One read or write through the file's methods with the flags added to the kiocb; the
// iterator is a kernel vector over buf.
vorel::ssize_t rw(struct file *f, unsigned dir, loff_t pos, void *buf, size_t len, int flags = 0, kiocb *k = nullptr,
           iov_iter *it_out = nullptr)
{
    // This kiocb is gone once rw returns, which suits only calls that finish before they return.
    // With no ki_complete set the I/O is synchronous; the tests that set a callback keep a kiocb
    // of their own alive until it has run.
    kiocb local;
    if (!k)
        k = &local;
    init_sync_kiocb(k, f);
    k->ki_pos = pos;
    // Added after init_sync_kiocb, which fills in the flags itself and would overwrite anything
    // set earlier.
    k->ki_flags |= flags;
    // The iterator keeps a pointer to this vector, and a caller may look at the iterator through
    // it_out after rw has returned, so the vector can't live on the stack. The next call to rw
    // overwrites it, so a returned iterator is good only until then.
    static kvec v;
    v = {buf, len};
    iov_iter local_it, *it = it_out ? it_out : &local_it;
    iov_iter_kvec(it, dir, &v, 1, len);
    return dir == READ ? f->f_op->read_iter(k, it) : f->f_op->write_iter(k, it);
}

// A page-aligned kernel buffer of n pages.
struct kbuf {
    page *pg;
    unsigned order;
    u8 *p;
    explicit kbuf(unsigned pages)
    {
        order = 0;
        // Finds the smallest order whose block holds the pages asked for: 2 pages give order 1,
        // and 3 pages would give order 2, a block of 4. The destructor has to free with this same
        // order.
        while ((1u << order) < pages)
            order++;
        pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
        p = static_cast<u8 *>(page_address(pg));
    }
    ~kbuf() { __free_pages(pg, order); }
};

} // namespace blkfile_test

using namespace blkfile_test;

TEST(blkfile, reads_and_writes_are_cut_at_the_device_end_and_the_write_checks_come_in_order)
{
    run([] {
        memdisk::memdisk *md = make();
        fill_pattern(md);
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(f->f_op, &def_blk_fops);
        static u8 buf[8192];
        // 1048064, the start of the last sector: a 4096-byte read from here has 3584 bytes beyond
        // the device.
        loff_t pos = SIZE - 512;
        // 4096 bytes asked at the last 512: 512 come back, with the disk's bytes.
        EXPECT_EQ(kernel_read(f, buf, 4096, &pos), 512);
        EXPECT_EQ(pos, SIZE);
        bool same = true;
        for (int i = 0; i < 512; i++)
            same &= buf[i] == pattern(u64(SIZE - 512 + i));
        EXPECT_TRUE(same);
        // The position now equals the device size, so this is an ordinary end of file: 0, not an
        // error.
        EXPECT_EQ(kernel_read(f, buf, 4096, &pos), 0);
        // The same on the direct path; the iterator is given back what the cut took.
        kbuf kb(2);
        iov_iter it;
        EXPECT_EQ(rw(f, READ, SIZE - 512, kb.p, 4096, IOCB_DIRECT, nullptr, &it), 512);
        // The read shortens the iterator to the 512 bytes that exist and afterwards adds the rest
        // back, so 3584 bytes remain. A caller could otherwise not tell a short read from a
        // request that was fully used up.
        EXPECT_EQ(iov_iter_count(&it), 4096u - 512);
        EXPECT_EQ(rw(f, READ, SIZE, kb.p, 4096, IOCB_DIRECT), 0);

        // A length of 0 is answered before the end check, which is why the empty write at the end
        // gives 0 where 16 bytes give -ENOSPC. A write that starts inside is cut rather than
        // refused: from SIZE - 8, 8 of the 16 bytes go in. The misaligned rows are off the
        // 512-byte logical block, once by position and once by length.
        struct case_ {
            const char *what;
            loff_t pos;
            size_t len;
            int flags;
            vorel::ssize_t want;
        } cases[] = {
            {"a write at the end", SIZE, 16, 0, -ENOSPC},
            {"a write past the end", SIZE + 4096, 16, 0, -ENOSPC},
            {"an empty write at the end", SIZE, 0, 0, 0},
            {"a no-wait buffered write", 0, 16, IOCB_NOWAIT, -EOPNOTSUPP},
            {"a write across the end", SIZE - 8, 16, 0, 8},
            {"a direct write at a misaligned position", 100, 512, IOCB_DIRECT, -EINVAL},
            {"a direct write of a misaligned length", 512, 100, IOCB_DIRECT, -EINVAL},
            {"a direct read at a misaligned position", 100, 512, IOCB_DIRECT | 0x40000000, -EINVAL},
        };
        for (const case_ &c : cases) {
            // The bit 0x40000000 is a mark private to this table meaning "read"; it is masked out
            // below so that it never reaches the kiocb.
            bool read = c.flags & 0x40000000;
            EXPECT_EQ(rw(f, read ? READ : WRITE, c.pos, kb.p, c.len, c.flags & ~0x40000000), c.want) << c.what;
        }
        // Direct reads of a misaligned length too.
        EXPECT_EQ(rw(f, READ, 0, kb.p, 700, IOCB_DIRECT), -EINVAL);

        // An active swap device refuses writes; a read-only one before that.
        inode *bd = f->f_mapping->host;
        // The flag belongs to the device's own inode, the host of the file's mapping. It is set by
        // hand and taken away again so that the read-only checks below see only their own
        // condition.
        bd->i_flags |= INF_SWAPFILE;
        EXPECT_EQ(rw(f, WRITE, 0, kb.p, 512), -ETXTBSY);
        bd->i_flags &= ~INF_SWAPFILE;
        set_disk_ro(md->gd, true);
        EXPECT_EQ(rw(f, WRITE, 0, kb.p, 512), -EPERM);
        // At the end of the device a writable disk gives -ENOSPC, so -EPERM here shows that the
        // read-only check comes before the size check.
        EXPECT_EQ(rw(f, WRITE, SIZE, kb.p, 512), -EPERM);
        set_disk_ro(md->gd, false);
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkfile, a_disk_marked_dead_answers_its_open_files_with_no_device)
{
    run([] {
        memdisk::memdisk *md = make(SECTORS, 512, "blkfdead");
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        kbuf kb(1);
        // Shows that the file takes writes while the disk is alive, so the errors below come from
        // marking it dead.
        ASSERT_EQ(rw(f, WRITE, 0, kb.p, 512), 512);
        blk_mark_disk_dead(md->gd);
        // With a capacity of 0 every position counts as at or past the end, so the size checks
        // alone could not tell a dead disk from a full one.
        EXPECT_EQ(bdev_nr_bytes(file_bdev(f)), 0);
        // Not -ENOSPC from the capacity of 0, nor an end of file: the device is gone.
        struct case_ {
            const char *what;
            unsigned dir;
            loff_t pos;
            int flags;
        } cases[] = {
            {"a buffered write at the start", WRITE, 0, 0},
            {"a buffered write at the old end", WRITE, SIZE, 0},
            {"a direct write", WRITE, 4096, IOCB_DIRECT},
            {"a buffered read", READ, 0, 0},
            {"a direct read", READ, 4096, IOCB_DIRECT},
        };
        for (const case_ &c : cases)
            EXPECT_EQ(rw(f, c.dir, c.pos, kb.p, 512, c.flags), -ENODEV) << c.what;
        // An empty write still does nothing.
        EXPECT_EQ(rw(f, WRITE, 0, kb.p, 0), 0);
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkfile, seeks_stay_inside_the_device)
{
    run([] {
        memdisk::memdisk *md = make();
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        // SIZE itself is a valid position, where a read returns 0; one byte further is refused.
        // The target is what counts, not the offset: from 100, an offset of -101 would land on -1
        // and gives -EINVAL, while -512 from the end is fine.
        struct case_ {
            loff_t from, offset;
            int whence;
            loff_t want;
        } cases[] = {
            {0, 4096, SEEK_SET, 4096},   {0, SIZE, SEEK_SET, SIZE},   {0, SIZE + 1, SEEK_SET, -EINVAL},
            {0, -1, SEEK_SET, -EINVAL},  {0, 0, SEEK_END, SIZE},      {0, -512, SEEK_END, SIZE - 512},
            {0, 1, SEEK_END, -EINVAL},   {100, 50, SEEK_CUR, 150},    {100, -101, SEEK_CUR, -EINVAL},
            {0, 0, 3 /* SEEK_DATA */, -EINVAL}, {0, 0, 99, -EINVAL},
        };
        for (const case_ &c : cases) {
            // Set directly, so that no row depends on where the seek before it left the file.
            f->f_pos = c.from;
            EXPECT_EQ(f->f_op->llseek(f, c.offset, c.whence), c.want)
                << c.from << " " << c.offset << " " << c.whence;
        }
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkfile, buffered_writes_land_on_the_disk_after_fsync_and_keep_the_bytes_around_them)
{
    run([] {
        memdisk::memdisk *md = make();
        fill_pattern(md);
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        // 100 bytes inside a block, 5000 bytes across a page boundary, and the last byte.
        static u8 data[5000];
        for (size_t i = 0; i < sizeof data; i++)
            data[i] = u8(0xa0 ^ i);
        // The second write touches three pages: the last 2 bytes of page 1, all of page 2 and the
        // first 902 bytes of page 3. Blocks written only in part must keep their other bytes, so
        // the old contents have to be read in before the new bytes are merged.
        struct w {
            loff_t pos;
            size_t len;
        } writes[] = {{1000, 100}, {8190, 5000}, {SIZE - 1, 1}};
        for (const w &x : writes) {
            loff_t pos = x.pos;
            EXPECT_EQ(kernel_write(f, data, x.len, &pos), vorel::ssize_t(x.len));
            EXPECT_EQ(pos, x.pos + loff_t(x.len));
        }
        // Nothing on the disk before the sync (the page cache holds it).
        u8 b;
        memdisk::read_bytes(md, 1000, &b, 1);
        // read_bytes looks at the disk itself, past the page cache. Offset 1000 still holds the
        // pattern's 88; after the sync it holds 0xa0, the first byte of data.
        EXPECT_EQ(b, pattern(1000));
        EXPECT_EQ(vfs_fsync(f, 0), 0);
        std::vector<u8> disk(static_cast<size_t>(SIZE));
        memdisk::read_bytes(md, 0, disk.data(), disk.size());
        // The expected image covers the whole device, with the same writes laid over the pattern,
        // so a byte changed anywhere else would be noticed too.
        std::vector<u8> want(static_cast<size_t>(SIZE));
        for (size_t i = 0; i < want.size(); i++)
            want[i] = pattern(i);
        for (const w &x : writes)
            std::memcpy(want.data() + x.pos, data, x.len);
        // Mismatches are counted and checked once, so a failure prints one number instead of up to
        // a million lines.
        size_t bad = 0;
        for (size_t i = 0; i < want.size(); i++)
            bad += disk[i] != want[i];
        EXPECT_EQ(bad, 0u);
        // And the cache reads back what was written.
        static u8 back[5000];
        loff_t pos = 8190;
        EXPECT_EQ(kernel_read(f, back, 5000, &pos), 5000);
        EXPECT_EQ(std::memcmp(back, data, 5000), 0);
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkfile, direct_reads_and_writes_move_the_disk_bytes_on_the_simple_and_multi_bio_paths)
{
    run([] {
        // 1024 pages, where the default disk has 256: the test reads pages 8 to 307 and later
        // writes pages 400 to 699.
        constexpr u64 sectors = 8192; // 4 MiB
        memdisk::memdisk *md = make(sectors);
        fill_pattern(md, sectors);
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        // Small direct reads: one bio each.
        kbuf kb(4);
        // The log already holds earlier I/O, such as the partition scan when the disk was
        // registered, so it is emptied before each step whose bios are counted.
        md->seen.clear();
        EXPECT_EQ(rw(f, READ, 1536, kb.p, 3 * 512, IOCB_DIRECT), 1536);
        ASSERT_EQ(md->seen.size(), 1u);
        EXPECT_EQ(md->seen[0].sector, 3u);
        EXPECT_EQ(md->seen[0].size, 1536u);
        bool same = true;
        for (int i = 0; i < 1536; i++)
            same &= kb.p[i] == pattern(u64(1536 + i));
        EXPECT_TRUE(same);
        // A direct write drops what the page cache held of the range.
        loff_t pos = 0;
        static u8 cached[4096];
        // Puts page 0 into the page cache on purpose. If the direct write below left it there, the
        // buffered read after it would return the old byte 0 instead of 0x5c.
        EXPECT_EQ(kernel_read(f, cached, 4096, &pos), 4096);
        std::memset(kb.p, 0x5c, 4 * PAGE_SIZE);
        md->seen.clear();
        EXPECT_EQ(rw(f, WRITE, 0, kb.p, 4 * PAGE_SIZE, IOCB_DIRECT), vorel::ssize_t(4 * PAGE_SIZE));
        ASSERT_EQ(md->seen.size(), 1u);
        EXPECT_TRUE(op_is_write(md->seen[0].opf));
        // The caller waits for this write, hence REQ_SYNC; without IOCB_DSYNC it makes no promise
        // about stable storage, hence no REQ_FUA.
        EXPECT_TRUE(md->seen[0].opf & REQ_SYNC);
        EXPECT_FALSE(md->seen[0].opf & REQ_FUA);
        u8 b;
        memdisk::read_bytes(md, 4 * PAGE_SIZE - 1, &b, 1);
        EXPECT_EQ(b, 0x5c);
        pos = 0;
        EXPECT_EQ(kernel_read(f, cached, 4096, &pos), 4096);
        EXPECT_EQ(cached[0], 0x5c);

        // 300 pages of user memory: more than one bio of at most 256 pages, the data read
        // into the user pages, which end dirty.
        user_space us;
        constexpr u32 UA = 0x30000000;
        constexpr u32 NPAGES = 300;
        us.map_range(UA, NPAGES * PAGE_SIZE);
        md->seen.clear();
        kiocb k;
        init_sync_kiocb(&k, f);
        k.ki_flags |= IOCB_DIRECT;
        k.ki_pos = 8 * PAGE_SIZE;
        iov_iter it;
        iov_iter_ubuf(&it, READ, user_space::ptr(UA), NPAGES * PAGE_SIZE);
        EXPECT_EQ(f->f_op->read_iter(&k, &it), vorel::ssize_t(NPAGES * PAGE_SIZE));
        EXPECT_EQ(k.ki_pos, loff_t((8 + NPAGES) * PAGE_SIZE));
        ASSERT_EQ(md->seen.size(), 2u);
        // 300 pages split into 256 and 44. The second bio starts at page 8 + 256 = 264, which is
        // sector 264 * 8 = 2112.
        EXPECT_EQ(md->seen[0].size, 256 * PAGE_SIZE);
        EXPECT_EQ(md->seen[1].size, (NPAGES - 256) * PAGE_SIZE);
        EXPECT_EQ(md->seen[1].sector, (8 + 256) * PAGE_SIZE / 512);
        same = true;
        // 509 shares no factor with the page size, so the samples fall on different offsets in
        // each page, about eight per page.
        for (u32 i = 0; i < NPAGES * PAGE_SIZE; i += 509)
            same &= us.at(UA + i) == pattern(8 * PAGE_SIZE + i);
        EXPECT_TRUE(same);
        // The data arrives through the kernel, not through a store by the process, so the read
        // itself must mark the pages dirty; otherwise reclaim could drop them as unchanged and
        // lose the data.
        EXPECT_TRUE(folio_test_dirty(page_folio(virt_to_page(&us.at(UA + 5 * PAGE_SIZE)))));
        // And written back from them elsewhere on the disk.
        k.ki_pos = 400 * PAGE_SIZE;
        // The kiocb keeps IOCB_DIRECT from the read; only the position and the iterator, which the
        // read used up, are set anew.
        iov_iter_ubuf(&it, WRITE, user_space::ptr(UA), NPAGES * PAGE_SIZE);
        EXPECT_EQ(f->f_op->write_iter(&k, &it), vorel::ssize_t(NPAGES * PAGE_SIZE));
        std::vector<u8> disk(NPAGES * PAGE_SIZE);
        // The target range can't pass by accident: page 400 began with 144 in the pattern, while
        // the data copied there begins with 8, the first byte of page 8.
        memdisk::read_bytes(md, 400 * PAGE_SIZE, disk.data(), disk.size());
        same = true;
        for (size_t i = 0; i < disk.size(); i++)
            same &= disk[i] == pattern(8 * PAGE_SIZE + i);
        EXPECT_TRUE(same);
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

namespace blkfile_test {
// ret starts at 1, which is neither a byte count nor an error that these tests expect, so a
// callback that never ran can't look like a result. calls shows that a kiocb is completed exactly
// once.
struct completion_seen {
    long ret = 1;
    int calls = 0;
};
completion_seen seen_done;
void record_completion(kiocb *, long ret)
{
    seen_done.ret = ret;
    seen_done.calls++;
}
} // namespace blkfile_test

TEST(blkfile, asynchronous_direct_io_is_queued_and_completes_the_kiocb_with_its_count)
{
    run([] {
        constexpr u64 sectors = 8192;
        memdisk::memdisk *md = make(sectors);
        fill_pattern(md, sectors);
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        user_space us;
        constexpr u32 UA = 0x31000000;
        constexpr u32 NPAGES = 260;
        us.map_range(UA, NPAGES * PAGE_SIZE);
        // A bio takes at most 256 pages, so 260 pages need two, and the kiocb may complete only
        // after both have, with the sum of their bytes.
        struct case_ {
            const char *what;
            u32 pages;
            size_t bios;
        } cases[] = {{"a single bio", 3, 1}, {"two bios", NPAGES, 2}};
        for (const case_ &c : cases) {
            // Bios now wait in the disk until complete_waiting lets them go, so the check that no
            // callback has run yet doesn't depend on timing.
            md->mode = memdisk::completion::deferred;
            seen_done = {};
            kiocb k;
            init_sync_kiocb(&k, f);
            // A callback is what makes the kiocb asynchronous. It has to be set after
            // init_sync_kiocb, which leaves the kiocb without one.
            k.ki_complete = record_completion;
            k.ki_flags |= IOCB_DIRECT;
            k.ki_pos = PAGE_SIZE;
            iov_iter it;
            iov_iter_ubuf(&it, READ, user_space::ptr(UA), c.pages * PAGE_SIZE);
            // From here until the callback the I/O owns the kiocb and the user pages, so both must
            // stay alive; k leaves scope only after settle and the checks.
            EXPECT_EQ(f->f_op->read_iter(&k, &it), -EIOCBQUEUED) << c.what;
            EXPECT_EQ(seen_done.calls, 0) << c.what;
            EXPECT_EQ(memdisk::complete_waiting(md), c.bios) << c.what;
            md->mode = memdisk::completion::in_order;
            // Gives work still pending after the bios end time to run, so that a missing callback
            // and a second one would both show in the count.
            block_test::settle();
            EXPECT_EQ(seen_done.calls, 1) << c.what;
            EXPECT_EQ(seen_done.ret, long(c.pages * PAGE_SIZE)) << c.what;
            EXPECT_EQ(k.ki_pos, loff_t(PAGE_SIZE + c.pages * PAGE_SIZE)) << c.what;
            // Offset 4096 + 17 holds 7 * 17 + 1 = 120.
            EXPECT_EQ(us.at(UA + 17), pattern(PAGE_SIZE + 17)) << c.what;
            EXPECT_TRUE(folio_test_dirty(page_folio(virt_to_page(&us.at(UA + (c.pages - 1) * PAGE_SIZE)))))
                << c.what;
        }
        // A no-wait request needing two bios backs off without I/O.
        md->seen.clear();
        kiocb k;
        init_sync_kiocb(&k, f);
        k.ki_complete = record_completion;
        k.ki_flags |= IOCB_DIRECT | IOCB_NOWAIT;
        iov_iter it;
        iov_iter_ubuf(&it, READ, user_space::ptr(UA), NPAGES * PAGE_SIZE);
        seen_done = {};
        EXPECT_EQ(f->f_op->read_iter(&k, &it), -EAGAIN);
        // Not even the first of the two bios may have been sent: after -EAGAIN the caller repeats
        // the whole request, and no callback will come for this one.
        EXPECT_TRUE(md->seen.empty());
        EXPECT_EQ(seen_done.calls, 0);
        // A failed bio completes the kiocb with the error.
        md->inject.push_back({8, BLK_STS_IOERR});
        // Starting afresh also drops IOCB_NOWAIT from the request before. The read covers sectors
        // 8 to 15 and so meets the failure set for sector 8.
        init_sync_kiocb(&k, f);
        k.ki_complete = record_completion;
        k.ki_flags |= IOCB_DIRECT;
        k.ki_pos = 8 * 512;
        iov_iter_ubuf(&it, READ, user_space::ptr(UA), PAGE_SIZE);
        // Submission still reports success; the error reaches the caller only through the
        // callback. seen_done was last reset before the no-wait request, which didn't complete, so
        // the count below must be 1.
        EXPECT_EQ(f->f_op->read_iter(&k, &it), -EIOCBQUEUED);
        block_test::settle();
        EXPECT_EQ(seen_done.calls, 1);
        EXPECT_EQ(seen_done.ret, -EIO);
        md->inject.clear();
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkfile, a_data_synchronous_direct_write_asks_for_forced_unit_access)
{
    run([] {
        memdisk::disk_config c;
        c.name = "blkfua0";
        c.nr_sectors = SECTORS;
        memdisk::mq_config mq;
        // Forced unit access matters only where a volatile cache could hold the data back, so the
        // disk has both.
        mq.write_cache = true;
        mq.fua = true;
        memdisk::memdisk *md = memdisk::create_mq_disk(c, mq);
        ASSERT_NE(md, nullptr);
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        kbuf kb(1);
        md->rqs.clear();
        EXPECT_EQ(rw(f, WRITE, 0, kb.p, 512, IOCB_DIRECT | IOCB_DSYNC), 512);
        EXPECT_EQ(rw(f, WRITE, 512, kb.p, 512, IOCB_DIRECT), 512);
        // The synchronous write also syncs its range, which flushes the cache.
        std::vector<blk_opf_t> writes;
        // The flush caused by the synchronous write is logged as well, so only the requests that
        // carry data are kept. Both calls wait for their I/O, so the writes stand in the order
        // they were issued.
        for (const auto &r : md->rqs)
            if ((r.opf & REQ_OP_MASK) == REQ_OP_WRITE)
                writes.push_back(r.opf);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_TRUE(writes[0] & REQ_FUA);
        EXPECT_FALSE(writes[1] & REQ_FUA);
        // With a volatile cache, fsync flushes it.
        md->rqs.clear();
        EXPECT_EQ(vfs_fsync(f, 0), 0);
        bool flushed = false;
        // A flush may arrive as a request of its own or as a flag on another one; either counts.
        for (const auto &r : md->rqs)
            flushed |= (r.opf & REQ_OP_MASK) == REQ_OP_FLUSH || (r.opf & REQ_PREFLUSH);
        EXPECT_TRUE(flushed);
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkfile, write_streams_above_the_device_count_are_refused)
{
    run([] {
        memdisk::memdisk *md = make();
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        kbuf kb(1);
        kiocb k;
        init_sync_kiocb(&k, f);
        k.ki_flags |= IOCB_DIRECT;
        // This disk offers no write streams, so 1 is already above its limit, while 0 means that
        // none was chosen. rw takes only flags and initialises the kiocb itself, so the request is
        // built by hand.
        k.ki_write_stream = 1;
        kvec v = {kb.p, 512};
        iov_iter it;
        iov_iter_kvec(&it, WRITE, &v, 1, 512);
        EXPECT_EQ(f->f_op->write_iter(&k, &it), -EINVAL);
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkfile, fallocate_zeroes_ranges_inside_the_device_by_its_modes)
{
    run([] {
        memdisk::disk_config c;
        c.name = "blkfz0";
        c.nr_sectors = SECTORS;
        memdisk::mq_config mq;
        // Lets the disk zero ranges by command, up to 1024 sectors or 512 KiB at a time, far more
        // than any range below. The next test makes the same kinds of call on a disk without this
        // setting.
        mq.write_zeroes_sectors = 1024;
        memdisk::memdisk *md = memdisk::create_mq_disk(c, mq);
        ASSERT_NE(md, nullptr);
        fill_pattern(md);
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        // The mode is judged first: flags that don't form a supported combination give
        // -EOPNOTSUPP. The later rows use a supported mode, so their -EINVAL comes from the range.
        struct case_ {
            const char *what;
            int mode;
            loff_t start, len;
            long want;
        } cases[] = {
            {"punch-hole alone", FALLOC_PUNCH_HOLE, 0, 512, -EOPNOTSUPP},
            {"an unknown bit", 0x4, 0, 512, -EOPNOTSUPP},
            {"collapse", FALLOC_COLLAPSE_RANGE, 0, 512, -EOPNOTSUPP},
            {"insert", FALLOC_INSERT_RANGE, 0, 512, -EOPNOTSUPP},
            {"unshare", FALLOC_UNSHARE_RANGE, 0, 512, -EOPNOTSUPP},
            {"allocate (mode 0)", 0, 0, 512, -EOPNOTSUPP},
            {"keep-size alone", FALLOC_KEEP_SIZE, 0, 512, -EOPNOTSUPP},
            {"write-zeroes with keep-size", FALLOC_WRITE_ZEROES | FALLOC_KEEP_SIZE, 0, 512, -EOPNOTSUPP},
            {"a start at the end", FALLOC_ZERO_RANGE, SIZE, 512, -EINVAL},
            {"an end past the device without keep-size", FALLOC_ZERO_RANGE, SIZE - 512, 1024, -EINVAL},
            {"a misaligned start", FALLOC_ZERO_RANGE, 100, 512, -EINVAL},
            {"a misaligned length", FALLOC_ZERO_RANGE, 0, 100, -EINVAL},
            {"a negative length", FALLOC_ZERO_RANGE, 0, -512, -EINVAL},
        };
        for (const case_ &x : cases)
            EXPECT_EQ(f->f_op->fallocate(f, x.mode, x.start, x.len), x.want) << x.what;
        u8 b;
        memdisk::read_bytes(md, 0, &b, 1);
        EXPECT_EQ(b, pattern(0));

        // Punch-hole with keep-size over the last block and bytes past the end: zeroes to the end.
        loff_t pos = SIZE - 4096;
        static u8 cached[4096];
        EXPECT_EQ(kernel_read(f, cached, 4096, &pos), 4096); // cached before: dropped by the call
        // Keep-size makes the difference to the table's row with an end past the device: the
        // length is cut from 4096 to the 512 bytes left instead of being refused.
        EXPECT_EQ(f->f_op->fallocate(f, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, SIZE - 512, 4096), 0);
        std::vector<u8> tail(1024);
        memdisk::read_bytes(md, u64(SIZE - 1024), tail.data(), tail.size());
        bool ok = true;
        for (size_t i = 0; i < 512; i++)
            ok &= tail[i] == pattern(u64(SIZE - 1024 + i)) && tail[512 + i] == 0;
        EXPECT_TRUE(ok);
        pos = SIZE - 512;
        // Before the call this sector began with 255 and ended with 248, both in the page cache,
        // so zeroes here mean that the stale page is gone.
        EXPECT_EQ(kernel_read(f, cached, 512, &pos), 512);
        EXPECT_EQ(cached[0], 0);
        EXPECT_EQ(cached[511], 0);
        // Zero-range and write-zeroes zero exactly their range.
        EXPECT_EQ(f->f_op->fallocate(f, FALLOC_ZERO_RANGE, 4096, 1024), 0);
        EXPECT_EQ(f->f_op->fallocate(f, FALLOC_WRITE_ZEROES, 8192, 512), 0);
        std::vector<u8> head(12288);
        memdisk::read_bytes(md, 0, head.data(), head.size());
        ok = true;
        for (size_t i = 0; i < head.size(); i++) {
            // The zeroed bytes are 4096 to 5119 and 8192 to 8703; everything around them in the
            // first three pages must still be the pattern.
            bool zero = (i >= 4096 && i < 5120) || (i >= 8192 && i < 8704);
            ok &= head[i] == (zero ? 0 : pattern(i));
        }
        EXPECT_TRUE(ok);
        // fsync: no volatile cache, nothing to flush.
        EXPECT_EQ(vfs_fsync(f, 0), 0);
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkfile, write_zeroes_needs_a_device_that_can_unmap_and_fsync_without_a_cache_is_0)
{
    run([] {
        memdisk::memdisk *md = make();
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        // Both modes succeed on the disk of the test before; here the device has no way to zero by
        // command, and the call fails rather than falling back to writing pages of zeroes.
        EXPECT_EQ(f->f_op->fallocate(f, FALLOC_WRITE_ZEROES, 0, 512), -EOPNOTSUPP);
        EXPECT_EQ(f->f_op->fallocate(f, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 0, 512), -EOPNOTSUPP);
        EXPECT_EQ(vfs_fsync(f, 1), 0);
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkfile, a_buffered_write_from_a_buffer_that_faults_keeps_what_was_copied)
{
    run([] {
        memdisk::memdisk *md = make();
        fill_pattern(md);
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        user_space us;
        constexpr u32 UA = 0x32000000;
        us.map_range(UA, PAGE_SIZE); // the second page is not mapped
        // 61 doesn't divide the page size, so bytes copied from or to an offset wrong by a page
        // would not match.
        for (u32 i = 0; i < PAGE_SIZE; i++)
            us.at(UA + i) = u8(0x40 + i % 61);
        kiocb k;
        init_sync_kiocb(&k, f);
        k.ki_pos = 100;
        iov_iter it;
        iov_iter_ubuf(&it, WRITE, user_space::ptr(UA), 2 * PAGE_SIZE);
        // 3996 bytes fill the first page, 100 more the second, then the fault stops the write.
        EXPECT_EQ(f->f_op->write_iter(&k, &it), vorel::ssize_t(PAGE_SIZE));
        EXPECT_EQ(k.ki_pos, loff_t(100 + PAGE_SIZE));
        // Nothing at all readable: -EFAULT and nothing written.
        iov_iter_ubuf(&it, WRITE, user_space::ptr(UA + PAGE_SIZE), 512);
        // The iterator starts in the unmapped page, so there is no partial count to report. k
        // still stands at 4196, where the first write ended.
        EXPECT_EQ(f->f_op->write_iter(&k, &it), -EFAULT);
        EXPECT_EQ(vfs_fsync(f, 0), 0);
        std::vector<u8> disk(3 * PAGE_SIZE);
        memdisk::read_bytes(md, 0, disk.data(), disk.size());
        bool ok = true;
        for (size_t i = 0; i < disk.size(); i++) {
            // Offsets 100 to 4195 hold the user's bytes. The first 100 bytes, the rest of page 1
            // and all of page 2 must be as before, so neither fault may leave half-copied data
            // behind.
            bool written = i >= 100 && i < 100 + PAGE_SIZE;
            ok &= disk[i] == (written ? u8(0x40 + (i - 100) % 61) : pattern(i));
        }
        EXPECT_TRUE(ok);
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

TEST(blkfile, shared_writable_mappings_of_a_read_only_device_are_refused)
{
    run([] {
        memdisk::memdisk *md = make();
        struct file *f = open_rw(md);
        ASSERT_FALSE(IS_ERR(f));
        // Only the three conditions together refuse the mapping: a read-only device, a shared
        // mapping and the permission to become writable. VM_MAYWRITE is what counts, since a
        // mapping that isn't writable now could be made so later.
        struct case_ {
            bool read_only;
            unsigned long flags;
            int want;
        } cases[] = {
            {false, VM_SHARED | VM_MAYWRITE, 0},
            {true, VM_SHARED | VM_MAYWRITE, -EINVAL},
            {true, VM_SHARED, 0},
            {true, VM_MAYWRITE, 0}, // private: writes stay in the process
        };
        for (const case_ &c : cases) {
            // The file was opened for writing while the disk was writable, so the answer must
            // follow the device's present state and not the mode of the open.
            set_disk_ro(md->gd, c.read_only);
            // The descriptor is filled in by hand and passed straight to the file's method, so no
            // address space is needed. On success the method leaves its vm_ops in it, which the
            // last check looks for.
            vm_area_desc desc = {};
            desc.file = f;
            desc.vm_file = f;
            desc.mapping = f->f_mapping;
            desc.vm_flags = c.flags;
            EXPECT_EQ(f->f_op->mmap_prepare(&desc), c.want) << c.read_only << " " << c.flags;
            if (!c.want)
                EXPECT_NE(desc.vm_ops, nullptr);
        }
        set_disk_ro(md->gd, false);
        fput_close_sync(f);
        memdisk::destroy_disk(md);
    });
}

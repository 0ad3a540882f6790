// iomap direct I/O against the iomap test file system over a memory disk: reads at and across
// the end of file, holes and delayed extents, writes with alignment checks, zeroing around
// data in new blocks, refusals (holes, overwrite-only, failed invalidation), faults with and
// without the partial flag, and the three completion paths (the waiting submitter, the bio
// completion, the super block's direct-I/O workqueue) with forced-unit-access writes standing
// in for a sync.  Expected disk bytes come from the disk's byte pattern and the table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vorel/blkdev.h>
#include <vorel/err.h>
#include <vorel/iomap.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/uio.h>
#include <vorel/workqueue.h>

#include "tests/uaccess/user_space.h"
#include "block_env.h"
#include "iomap_tablefs.h"

using namespace vorel;
using block_test::run;
using test_uspace::user_space;
using namespace iomap_fs_test;

namespace iomap_dio_test {

// Globals, because the fsync callback receives nothing that leads back to the running case. The
// fixture resets the count but not the range, so the range may be read only after fsyncs is seen
// to be non-zero.
unsigned fsyncs;
loff_t fsync_start, fsync_end;
// Records the call and reports success without syncing anything. The tests care whether iomap asks
// for a sync and for which bytes; end is inclusive.
int dio_fsync(struct file *, loff_t start, loff_t end, int)
{
    fsyncs++;
    fsync_start = start;
    fsync_end = end;
    return 0;
}
const file_ops dio_fops = {.fsync = dio_fsync};

// Asynchronous completions: the result and the task that delivered it.
struct async_result {
    // Must live until the completion has run, since the callback writes through a pointer to it.
    // Comparing by with current tells whether the submitting task or a worker delivered the
    // result.
    bool done = false;
    long ret = 0;
    task_struct *by = nullptr;
};
// Set by io() just before submission. There is one slot, so a second asynchronous request must not
// start before the first has completed.
async_result *last_async;
void dio_complete_cb(kiocb *, long ret)
{
    last_async->done = true;
    last_async->ret = ret;
    last_async->by = current;
}

// Kernel memory for the data: 64 KiB of pages.
constexpr unsigned BUF_ORDER = 4;
// Adds to the table file system a file with an fsync that can be observed and a data buffer. The
// buffer holds 16 pages, so lengths passed to fill and io must not exceed 65536 bytes.
struct dio_fixture : fixture {
    u8 *buf;
    dio_fixture(unsigned bits, loff_t size, std::vector<ext> table) : fixture(bits, size, std::move(table))
    {
        // The operations are replaced before any I/O, and the fsync count starts from 0 in every
        // fixture, so each table row counts its own calls.
        fk.f_op = &dio_fops;
        fsyncs = 0;
        buf = static_cast<u8 *>(page_address(alloc_pages(GFP_KERNEL, BUF_ORDER)));
    }
    ~dio_fixture() { __free_pages(virt_to_page(buf), BUF_ORDER); }
    void fill(size_t len, u8 v) { std::memset(buf, v, len); }
    // Direct I/O of len bytes at pos between the disk and buf (a kernel vector), with the kiocb's
    // flags and the dio flags; *left (when given) gets the iterator's count after the call.
    vorel::ssize_t io(bool write, loff_t pos, size_t len, int kflags = 0, unsigned dflags = 0, async_result *async = nullptr,
               size_t *left = nullptr, const iomap_dio_ops *dops = nullptr)
    {
        // The request, its vector and its iterator are static because an asynchronous call returns
        // before it has completed, and the completion still uses the kiocb. On the stack they
        // would be gone by then. In return one request at a time can be under way through this
        // method.
        static kiocb k;
        init_sync_kiocb(&k, &fk);
        k.ki_pos = pos;
        k.ki_flags |= kflags | IOCB_DIRECT;
        if (async) {
            // A completion callback is what makes the request asynchronous. Without one
            // init_sync_kiocb leaves it synchronous, and iomap_dio_rw waits and returns the final
            // result.
            last_async = async;
            k.ki_complete = dio_complete_cb;
        }
        static kvec v;
        v = {buf, len};
        static iov_iter it;
        iov_iter_kvec(&it, write ? WRITE : READ, &v, 1, len);
        vorel::ssize_t ret = iomap_dio_rw(&k, &it, &tb_ops, dops, dflags, nullptr, 0);
        // Taken after the call to show how much of the iterator was consumed: 0 when all bytes
        // were moved, the full length when nothing was, and 8192 - 6000 = 2192 for a read cut
        // short by the end of the file.
        if (left)
            *left = iov_iter_count(&it);
        return ret;
    }
};

// Reads the memory disk directly, past the file system and its page cache, so the comparison
// concerns what really reached the disk.
bool disk_is(memdisk::memdisk *md, u64 addr, size_t len, const u8 *want)
{
    std::vector<u8> b(len);
    memdisk::read_bytes(md, addr, b.data(), len);
    return std::memcmp(b.data(), want, len) == 0;
}
bool disk_is_value(memdisk::memdisk *md, u64 addr, size_t len, u8 v)
{
    std::vector<u8> want(len, v);
    return disk_is(md, addr, len, want.data());
}
// Each byte is compared with the disk's pattern for its own address, so data fetched from a wrong
// place is noticed as well as data that was never fetched. The address is the disk's, not the
// file's.
bool pattern_at(const u8 *p, size_t len, u64 addr)
{
    for (size_t i = 0; i < len; i++)
        if (p[i] != disk_byte(addr + i))
            return false;
    return true;
}
bool disk_is_pattern(memdisk::memdisk *md, u64 addr, size_t len)
{
    std::vector<u8> b(len);
    memdisk::read_bytes(md, addr, b.data(), len);
    return pattern_at(b.data(), len, addr);
}

// Write-back that always fails, so that invalidating a dirty cached page fails.
int failing_writepages(address_space *, writeback_control *) { return -EIO; }
// The other operations work as usual, so a page can be read in and dirtied. The failure comes when
// a direct write tries to flush that page before invalidating it.
const address_space_ops failing_aops = {
    .read_folio = tb_read_folio,
    .writepages = failing_writepages,
    .dirty_folio = iomap_dirty_folio,
    .invalidate_folio = iomap_invalidate_folio,
    .release_folio = iomap_release_folio,
};

// The operation flags of every bio iomap submits, seen before the block layer.
std::vector<blk_opf_t> submitted;
// This hook stands in for the normal submission, so it has to pass the bio on itself or the
// request would never complete. The flags are copied first, because after submit_bio the bio may
// already be finished and freed.
void record_submit(const struct iomap_iter *, bio *b, loff_t)
{
    submitted.push_back(b->opf);
    submit_bio(b);
}
const iomap_dio_ops record_ops = {.end_io = nullptr, .submit_io = record_submit, .bio_set = nullptr};

} // namespace iomap_dio_test

using namespace iomap_dio_test;

TEST(iomap_dio_read, end_of_file_holes_and_delayed_extents)
{
    // The row that crosses the end asks for 8192 bytes of a 6000-byte file: it returns 6000,
    // leaves 2192 in the iterator and needs one disk read. Holes and unwritten extents return the
    // full length with no disk read, since zeros are filled in.
    struct case_ {
        const char *what;
        loff_t size;
        std::vector<ext> table;
        loff_t pos;
        size_t len;
        vorel::ssize_t want;
        size_t left;     // the iterator's count afterwards
        size_t bios;     // disk reads
        u64 data_addr;   // the bytes read are the disk's from here (0: zeros)
        int warnings;
    } cases[] = {
        {"at the end of file: 0 without I/O", 8192, {{0, 8192, IOMAP_MAPPED, 0, A}}, 8192, 4096, 0, 4096, 0, 0, 0},
        {"past the end of file", 8192, {{0, 16384, IOMAP_MAPPED, 0, A}}, 12288, 4096, 0, 4096, 0, 0, 0},
        {"across the end: only the bytes before, the iterator reverted", 6000, {{0, 8192, IOMAP_MAPPED, 0, A}}, 0,
         8192, 6000, 8192 - 6000, 1, A, 0},
        {"a hole reads zeros", 8192, {{0, 8192, IOMAP_HOLE, 0, 0}}, 0, 8192, 8192, 0, 0, 0, 0},
        {"an unwritten extent reads zeros", 8192, {{0, 8192, IOMAP_UNWRITTEN, 0, A}}, 4096, 4096, 4096, 0, 0, 0, 0},
        {"mapped", 8192, {{0, 8192, IOMAP_MAPPED, 0, A}}, 4096, 4096, 4096, 0, 1, A + 4096, 0},
        {"a delayed extent collides with buffered writes", 8192, {{0, 8192, IOMAP_DELALLOC, 0, 0}}, 0, 4096, -EIO,
         4096, 0, 0, 0},
        {"unaligned to the logical block", 8192, {{0, 8192, IOMAP_MAPPED, 0, A}}, 100, 512, -EINVAL, 512, 0, 0, 0},
    };
    for (const case_ &c : cases) {
        run([&] {
            dio_fixture x(12, c.size, c.table);
            warn_capture w;
            // The buffer starts with a byte that is neither zero nor taken from the disk, so the
            // rows that expect zeros pass only if the read wrote them.
            x.fill(c.len, 0xee);
            size_t left = 0;
            EXPECT_EQ(x.io(false, c.pos, c.len, 0, 0, nullptr, &left), c.want) << c.what;
            EXPECT_EQ(left, c.left) << c.what;
            EXPECT_EQ(x.md->seen.size(), c.bios) << c.what;
            if (c.want > 0) {
                if (c.data_addr)
                    EXPECT_TRUE(pattern_at(x.buf, size_t(c.want), c.data_addr)) << c.what;
                else
                    EXPECT_EQ(std::vector<u8>(x.buf, x.buf + c.want), std::vector<u8>(size_t(c.want), 0))
                        << c.what;
            }
            // The collision is reported as a logged message naming the file and not as a warning
            // trap, which is why this row still expects 0 traps in the check that follows.
            if (c.table[0].type == IOMAP_DELALLOC)
                EXPECT_NE(w.take().find("Direct I/O collision with buffered writes! File: "), std::string::npos);
            EXPECT_EQ(w.traps, c.warnings) << c.what;
            // The count of direct I/O in progress must return to 0 on the error paths too. Whoever
            // waits for the inode's direct I/O to drain, as a truncate does, would otherwise wait
            // for good.
            EXPECT_EQ(atomic_read(&x.ino->i_dio_count), 0) << c.what;
        });
    }
}

TEST(iomap_dio_write, alignment_zeroing_and_refusals)
{
    // Blocks are 4096 bytes and sectors 512. For 512 bytes at 1024 in a new extent, the head 0 to
    // 1023 and the tail 1536 to 4095 are zeroed, giving bios of 1024, 512 and 2560 bytes. A write
    // that starts on a block boundary has no head. An overwrite of mapped data needs no zeroing
    // unless it ends past the file size, where the tail alone is zeroed.
    struct case_ {
        const char *what;
        std::vector<ext> table;
        loff_t size;
        loff_t pos;
        size_t len;
        unsigned dflags;
        vorel::ssize_t want;
        int warnings;
        std::vector<std::pair<unsigned long long, u32>> bios; // sector, size
    } cases[] = {
        {"512 bytes into a new extent: zeros around the data", {{0, 16384, IOMAP_MAPPED, IOMAP_F_NEW, A}}, 16384, 1024,
         512, 0, 512, 0, {{A / 512, 1024}, {(A + 1024) / 512, 512}, {(A + 1536) / 512, 2560}}},
        {"512 bytes into an unwritten extent: zeros around the data", {{0, 16384, IOMAP_UNWRITTEN, 0, A}}, 16384, 4096,
         512, 0, 512, 0, {{(A + 4096) / 512, 512}, {(A + 4608) / 512, 3584}}},
        {"an overwrite of a mapped extent: just the data", {{0, 16384, IOMAP_MAPPED, 0, A}}, 16384, 1024, 512, 0, 512, 0,
         {{(A + 1024) / 512, 512}}},
        {"a write ending past the size zeroes the rest of its block", {{0, 16384, IOMAP_MAPPED, 0, A}}, 1024, 1024, 512,
         0, 512, 0, {{(A + 1024) / 512, 512}, {(A + 1536) / 512, 2560}}},
        {"unaligned to the logical block", {{0, 16384, IOMAP_MAPPED, 0, A}}, 16384, 1000, 512, 0, -EINVAL, 0, {}},
        {"unaligned length", {{0, 16384, IOMAP_MAPPED, 0, A}}, 16384, 1024, 100, 0, -EINVAL, 0, {}},
        {"file-system-block aligned asked, only sector aligned", {{0, 16384, IOMAP_MAPPED, 0, A}}, 16384, 512, 512,
         IOMAP_DIO_FSBLOCK_ALIGNED, -EINVAL, 0, {}},
        {"into a hole mapping", {{0, 16384, IOMAP_HOLE, 0, 0}}, 16384, 0, 4096, 0, -EIO, 1, {}},
        {"into a delayed mapping", {{0, 16384, IOMAP_DELALLOC, 0, 0}}, 16384, 0, 4096, 0, -EIO, 0, {}},
        {"overwrite-only past the size", {{0, 16384, IOMAP_MAPPED, 0, A}}, 4096, 4096, 4096, IOMAP_DIO_OVERWRITE_ONLY,
         -EAGAIN, 0, {}},
        {"overwrite-only across the size", {{0, 16384, IOMAP_MAPPED, 0, A}}, 6000, 4096, 4096,
         IOMAP_DIO_OVERWRITE_ONLY, -EAGAIN, 0, {}},
        {"overwrite-only inside the file", {{0, 16384, IOMAP_MAPPED, 0, A}}, 16384, 4096, 4096,
         IOMAP_DIO_OVERWRITE_ONLY, 4096, 0, {{(A + 4096) / 512, 4096}}},
    };
    for (const case_ &c : cases) {
        run([&] {
            dio_fixture x(12, c.size, c.table);
            warn_capture w;
            x.fill(c.len, 0xc3);
            EXPECT_EQ(x.io(true, c.pos, c.len, 0, c.dflags), c.want) << c.what;
            EXPECT_EQ(w.traps, c.warnings) << c.what;
            // A fatal check, because the loop below indexes both lists by the same counter.
            ASSERT_EQ(x.md->seen.size(), c.bios.size()) << c.what;
            for (size_t i = 0; i < c.bios.size(); i++) {
                EXPECT_EQ(x.md->seen[i].sector, c.bios[i].first) << c.what << " bio " << i;
                EXPECT_EQ(x.md->seen[i].size, c.bios[i].second) << c.what << " bio " << i;
            }
            // A refused write must not have sent anything, not even a zeroing bio. The return
            // leaves this row's lambda, so the next row still runs.
            if (c.want < 0) {
                EXPECT_TRUE(x.md->seen.empty()) << c.what;
                return;
            }
            // The disk: zeros where zero bios went, the data, the pattern elsewhere.
            u64 pos = u64(c.pos);
            EXPECT_TRUE(disk_is_value(x.md, A + pos, c.len, 0xc3)) << c.what;
            // The bio at the data's own address is skipped. The others in the list are zeroing
            // bios, and their whole range must read as zeros.
            for (size_t i = 0; i < c.bios.size(); i++) {
                u64 addr = c.bios[i].first * 512;
                if (addr != A + pos)
                    EXPECT_TRUE(disk_is_value(x.md, addr, c.bios[i].second, 0)) << c.what << " zeroed " << i;
            }
            // A single bio means that no tail was zeroed, so the 512 bytes behind the data must
            // still carry the disk's original pattern.
            if (c.bios.size() == 1)
                EXPECT_TRUE(disk_is_pattern(x.md, A + pos + c.len, 512)) << c.what << ": nothing past the data";
            EXPECT_EQ(atomic_read(&x.ino->i_dio_count), 0) << c.what;
        });
    }
}

TEST(iomap_dio_write, a_failed_invalidation_falls_back_and_atomic_writes_get_eagain)
{
    for (bool atomic : {false, true}) {
        run([&] {
            dio_fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
            // A dirty cached page the write-back cannot write: the invalidation fails.
            folio *f = x.read(1);
            ASSERT_FALSE(IS_ERR(f));
            // Swapped after the page was read in, and before it is dirtied. The write below covers
            // bytes 0 to 8191 and so includes page 1, bytes 4096 to 8191, which must be flushed
            // and dropped first.
            x.ino->i_data.aops = &failing_aops;
            folio_lock(f);
            folio_mark_dirty(f);
            folio_unlock(f);
            // Reading the page already reached the disk, so the check compares with this count
            // instead of with zero.
            size_t before = x.md->seen.size();
            x.fill(8192, 0x11);
            vorel::ssize_t ret = x.io(true, 0, 8192, atomic ? IOCB_ATOMIC : 0);
            EXPECT_EQ(ret, atomic ? -EAGAIN : -ENOTBLK) << "no bytes done: the caller writes through the page cache";
            EXPECT_EQ(x.md->seen.size(), before) << "nothing was written directly";
            EXPECT_TRUE(disk_is_pattern(x.md, A, 8192));
            EXPECT_EQ(atomic_read(&x.ino->i_dio_count), 0);
            // The page is made clean again and the normal operations are put back before the
            // fixture goes away, so teardown does not meet a dirty page that can never be written.
            // The last put returns the reference that x.read gave.
            folio_lock(f);
            __folio_cancel_dirty(f);
            folio_unlock(f);
            x.ino->i_data.aops = &tb_aops;
            folio_put(f);
        });
    }
}

namespace iomap_dio_test {
// The table's begin, with -ENOTBLK from the second block on.
int notblk_begin(inode *ino, loff_t pos, loff_t len, unsigned flags, iomap *m, iomap *src)
{
    // Refuses by position, so the first block is mapped as usual and the error appears once part
    // of the request is already done.
    if (pos >= 4096)
        return -ENOTBLK;
    return tb_begin(ino, pos, len, flags, m, src);
}
const iomap_ops notblk_ops = {.iomap_begin = notblk_begin, .iomap_end = nullptr};
} // namespace iomap_dio_test

TEST(iomap_dio_write, a_fallback_mid_way_returns_the_bytes_done)
{
    run([] {
        // Two extents, although they are adjacent on disk. A single one would let the first
        // mapping cover all 8192 bytes, and begin would never be called for position 4096.
        dio_fixture x(12, 16384, {{0, 4096, IOMAP_MAPPED, 0, A}, {4096, 12288, IOMAP_MAPPED, 0, A + 4096}});
        x.fill(8192, 0x22);
        kiocb k;
        init_sync_kiocb(&k, &x.fk);
        k.ki_flags |= IOCB_DIRECT;
        kvec v = {x.buf, 8192};
        iov_iter it;
        iov_iter_kvec(&it, WRITE, &v, 1, 8192);
        // With bytes already written the result is their count, 4096, and -ENOTBLK is not passed
        // on. Position and iterator both stand at the first byte not written, so a caller can
        // carry on from there without repeating or skipping data.
        EXPECT_EQ(iomap_dio_rw(&k, &it, &notblk_ops, nullptr, 0, nullptr, 0), 4096);
        EXPECT_EQ(k.ki_pos, 4096);
        EXPECT_EQ(iov_iter_count(&it), 4096u) << "the rest is left for the buffered write";
        EXPECT_TRUE(disk_is_value(x.md, A, 4096, 0x22));
    });
}

TEST(iomap_dio_write, a_fault_returns_the_bytes_done_only_with_the_partial_flag)
{
    for (bool partial : {false, true}) {
        run([&] {
            // Split at 4096 so that the first block is mapped and submitted by itself before the
            // second one touches the unmapped page.
            dio_fixture x(12, 16384, {{0, 4096, IOMAP_MAPPED, 0, A}, {4096, 12288, IOMAP_MAPPED, 0, A + 4096}});
            user_space us;
            constexpr u32 UA = 0x36000000;
            us.map_range(UA, PAGE_SIZE); // the second page is not mapped
            for (u32 i = 0; i < PAGE_SIZE; i++)
                us.at(UA + i) = 0x77;
            kiocb k;
            init_sync_kiocb(&k, &x.fk);
            k.ki_flags |= IOCB_DIRECT;
            iov_iter it;
            iov_iter_ubuf(&it, WRITE, user_space::ptr(UA), 8192);
            vorel::ssize_t ret = iomap_dio_rw(&k, &it, &tb_ops, nullptr, partial ? IOMAP_DIO_PARTIAL : 0, nullptr, 0);
            // In both cases the first 4096 bytes are on the disk. Without the flag the caller
            // learns only of the fault, so -EFAULT does not mean that nothing was written.
            EXPECT_EQ(ret, partial ? 4096 : -EFAULT);
            EXPECT_TRUE(disk_is_value(x.md, A, 4096, 0x77)) << "the first block went out before the fault";
            EXPECT_EQ(atomic_read(&x.ino->i_dio_count), 0);
        });
    }
}

TEST(iomap_dio_read, bounce_buffers_return_what_pinned_pages_do)
{
    run([] {
        dio_fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
        user_space us;
        constexpr u32 UA = 0x38000000;
        // The buffer begins 512 bytes into the first page and is 8192 bytes long, so it ends at
        // 8704 and reaches into a third page.
        us.map_range(UA, 3 * PAGE_SIZE);
        std::vector<u8> got[2];
        for (unsigned mode : {0u, unsigned(IOMAP_DIO_BOUNCE)}) {
            kiocb k;
            init_sync_kiocb(&k, &x.fk);
            k.ki_pos = 4096;
            k.ki_flags |= IOCB_DIRECT;
            iov_iter it;
            // Sector aligned, not page aligned.
            iov_iter_ubuf(&it, READ, user_space::ptr(UA + 512), 8192);
            EXPECT_EQ(iomap_dio_rw(&k, &it, &tb_ops, nullptr, mode, nullptr, 0), 8192) << mode;
            // Slot 0 keeps the result of the plain mode and slot 1 that of the bounce mode, for
            // comparison once both have run.
            std::vector<u8> &g = got[mode ? 1 : 0];
            for (u32 i = 0; i < 8192; i++)
                g.push_back(us.at(UA + 512 + i));
            // Wiped between the two modes. Otherwise a second read that delivered nothing would
            // still find the first one's bytes and pass.
            for (u32 i = 0; i < 8192; i++)
                us.at(UA + 512 + i) = 0;
        }
        EXPECT_TRUE(pattern_at(got[0].data(), 8192, A + 4096));
        EXPECT_EQ(got[0], got[1]);
        // Writes too.
        for (u32 i = 0; i < 4096; i++)
            us.at(UA + i) = u8(i * 7);
        kiocb k;
        init_sync_kiocb(&k, &x.fk);
        k.ki_flags |= IOCB_DIRECT;
        iov_iter it;
        iov_iter_ubuf(&it, WRITE, user_space::ptr(UA), 4096);
        EXPECT_EQ(iomap_dio_rw(&k, &it, &tb_ops, nullptr, IOMAP_DIO_BOUNCE, nullptr, 0), 4096);
        // The same sequence as in user memory, i * 7 modulo 256; byte 37, for example, is 259 -
        // 256 = 3. Because the value changes from byte to byte, data copied to a wrong offset is
        // noticed.
        std::vector<u8> want(4096);
        for (u32 i = 0; i < 4096; i++)
            want[i] = u8(i * 7);
        EXPECT_TRUE(disk_is(x.md, A, 4096, want.data()));
    });
    // Zeroing bios beside bounce buffers: the shared zero page is only written from, never
    // released as a bounce buffer.
    run([] {
        dio_fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, IOMAP_F_NEW, A}});
        user_space us;
        constexpr u32 UA = 0x39000000;
        us.map_range(UA, PAGE_SIZE);
        for (u32 i = 0; i < 512; i++)
            us.at(UA + i) = 0x6b;
        // The reference count is noted before any I/O. If a zeroing bio were cleaned up like a
        // bounce buffer, the shared page would lose references that it never gave out, and the
        // count would differ at the end.
        page *zero_pg = virt_to_page(zero_page_address());
        int zero_refs = page_ref_count(zero_pg);
        for (int round = 0; round < 2; round++) {
            kiocb k;
            init_sync_kiocb(&k, &x.fk);
            // Positions 1024 and 5120: the same offset in two different blocks. In each block 1024
            // zeros, 512 bytes of data and 2560 zeros make up the 4096.
            k.ki_pos = 1024 + 4096 * round;
            k.ki_flags |= IOCB_DIRECT;
            iov_iter it;
            iov_iter_ubuf(&it, WRITE, user_space::ptr(UA), 512);
            EXPECT_EQ(iomap_dio_rw(&k, &it, &tb_ops, nullptr, IOMAP_DIO_BOUNCE, nullptr, 0), 512) << round;
            u64 blk = A + 4096 * u64(round);
            EXPECT_TRUE(disk_is_value(x.md, blk, 1024, 0)) << round;
            EXPECT_TRUE(disk_is_value(x.md, blk + 1024, 512, 0x6b)) << round;
            EXPECT_TRUE(disk_is_value(x.md, blk + 1536, 2560, 0)) << round;
        }
        EXPECT_EQ(page_ref_count(zero_pg), zero_refs);
        const u8 *zero = static_cast<const u8 *>(zero_page_address());
        // The shared page itself must still be all zeros. Data copied into it by mistake would
        // appear wherever zeros are taken from it.
        EXPECT_EQ(std::vector<u8>(zero, zero + PAGE_SIZE), std::vector<u8>(PAGE_SIZE, 0));
    });
}

TEST(iomap_dio_completion, where_asynchronous_requests_complete)
{
    struct case_ {
        const char *what;
        loff_t size;
        loff_t pos;
        bool cached_page;
        blk_status_t inject;
        bool on_workqueue;
        long want;
    } cases[] = {
        {"a pure overwrite without cached pages completes in bio completion", 16384, 0, false, 0, false, 4096},
        {"an extending write completes on the workqueue", 4096, 4096, false, 0, true, 4096},
        {"cached pages must be invalidated: the workqueue", 16384, 0, true, 0, true, 4096},
        {"an error completes on the workqueue", 16384, 0, false, BLK_STS_IOERR, true, -EIO},
    };
    for (const case_ &c : cases) {
        run([&] {
            dio_fixture x(12, c.size, {{0, 16384, IOMAP_MAPPED, 0, A}});
            // The cached page is number 3, bytes 12288 to 16383, while the write goes to bytes 0
            // to 4095. The row expects the workqueue all the same, so a cached page outside the
            // written range is enough to move the completion there.
            if (c.cached_page) {
                folio *f = x.read(3);
                ASSERT_FALSE(IS_ERR(f));
                folio_put(f);
            }
            // Bios are now held until complete_waiting is called, so the moment between submission
            // and completion can be examined. This comes after the page read above, whose own bio
            // has to finish without such help.
            x.md->mode = memdisk::completion::deferred;
            if (c.inject)
                x.md->inject.push_back({u64(A + c.pos) / 512, c.inject});
            x.fill(4096, 0x3c);
            async_result r;
            // The request has been handed over and its result will arrive through the callback. r,
            // the buffer and the static kiocb therefore have to stay in place until the flush
            // below.
            EXPECT_EQ(x.io(true, c.pos, 4096, 0, 0, &r), -EIOCBQUEUED) << c.what;
            EXPECT_FALSE(r.done) << c.what;
            EXPECT_EQ(memdisk::complete_waiting(x.md), 1u) << c.what;
            // Waits for a completion that was passed to the workqueue, so r is settled when it is
            // read. If the request already finished inside complete_waiting, there is nothing to
            // wait for.
            flush_workqueue(x.ino->i_sb->s_dio_done_wq);
            EXPECT_TRUE(r.done) << c.what;
            EXPECT_EQ(r.ret, c.want) << c.what;
            // complete_waiting runs in this task, so a result delivered during bio completion has
            // by equal to current, and one delivered by a worker does not.
            EXPECT_EQ(r.by != current, c.on_workqueue) << c.what;
            EXPECT_EQ(atomic_read(&x.ino->i_dio_count), 0) << c.what;
        });
    }
}

TEST(iomap_dio_completion, data_sync_overwrites_use_fua_or_sync_the_range)
{
    // A data-sync write can rely on forced-unit-access bios if the disk has no volatile cache or
    // supports FUA, and if the mapping has no dirty metadata. Otherwise, or when IOCB_SYNC is
    // asked for as well, the written range goes through fsync. No row expects both.
    struct case_ {
        const char *what;
        bool write_cache, fua;
        int kflags;
        u16 map_flags;
        bool fua_bios;
        unsigned fsyncs;
    } cases[] = {
        {"no volatile cache: FUA, no fsync", false, false, IOCB_DSYNC, 0, true, 0},
        {"a volatile cache with FUA: FUA, no fsync", true, true, IOCB_DSYNC, 0, true, 0},
        {"a volatile cache without FUA: the range is synced", true, false, IOCB_DSYNC, 0, false, 1},
        {"dirty metadata: the range is synced", false, false, IOCB_DSYNC, IOMAP_F_DIRTY, false, 1},
        {"full file integrity: the range is synced", false, false, IOCB_DSYNC | IOCB_SYNC, 0, false, 1},
        {"no data integrity asked: neither", false, false, 0, 0, false, 0},
    };
    for (const case_ &c : cases) {
        run([&] {
            dio_fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, c.map_flags, A}});
            // The features are changed in the live queue, since that is where iomap looks to
            // choose between FUA and fsync. Both bits are cleared before the row's own are set,
            // and the old value returns right after the write.
            queue_limits &lim = x.md->whole->bd_queue->limits;
            u32 saved = lim.features;
            lim.features = (lim.features & ~(BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA)) |
                           (c.write_cache ? BLK_FEAT_WRITE_CACHE : 0) | (c.fua ? BLK_FEAT_FUA : 0);
            x.fill(8192, 0x5e);
            submitted.clear();
            EXPECT_EQ(x.io(true, 4096, 8192, c.kflags, 0, nullptr, nullptr, &record_ops), 8192) << c.what;
            lim.features = saved;
            // Without this the loop over the flags would pass on an empty list, for instance if
            // the submit hook were never called.
            ASSERT_FALSE(submitted.empty()) << c.what;
            for (blk_opf_t opf : submitted)
                EXPECT_EQ(bool(opf & REQ_FUA), c.fua_bios) << c.what;
            EXPECT_TRUE(disk_is_value(x.md, A + 4096, 8192, 0x5e)) << c.what;
            EXPECT_EQ(fsyncs, c.fsyncs) << c.what;
            if (c.fsyncs) {
                // The range covers exactly the written bytes with an inclusive end: 4096 to 4096 +
                // 8192 - 1 = 12287.
                EXPECT_EQ(fsync_start, 4096) << c.what;
                EXPECT_EQ(fsync_end, 4096 + 8192 - 1) << c.what;
            }
        });
    }
}

TEST(iomap_dio_bad_input, positions_lengths_and_vectors_get_an_error_or_the_bytes_never_stale_ones)
{
    // No exact result is given per row, as either an error or a byte count is acceptable; the
    // checks concern the data. Segments of 100 and 412 bytes are unaligned one by one but add up
    // to 512. The last row asks for 12288 to 20479, of which the file has only the part below
    // 16384.
    struct case_ {
        const char *what;
        bool write;
        loff_t pos;
        std::vector<size_t> segs; // the vector's segment lengths
    } cases[] = {
        {"an empty read", false, 0, {0}},
        {"a read far past the end", false, loff_t(1) << 40, {4096}},
        {"a read at a negative position", false, -4096, {4096}},
        {"a write at a negative position", true, -4096, {4096}},
        {"a read of segments each unaligned, aligned together", false, 512, {100, 412}},
        {"a write of segments each unaligned, aligned together", true, 512, {100, 412}},
        {"a write of an unaligned total", true, 512, {700}},
        {"a read of an unaligned total", false, 0, {300, 300}},
        {"a write of many small segments", true, 1024, {1, 511, 2, 510, 512}},
        {"a read running past the end of file and the table", false, 12288, {8192}},
    };
    for (const case_ &c : cases) {
        run([&] {
            dio_fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
            // The segments are laid end to end in the buffer, so the data can be checked as one
            // run whatever the split: 1 + 511 + 2 + 510 + 512 = 1536 bytes.
            size_t total = 0;
            std::vector<kvec> v;
            for (size_t n : c.segs) {
                v.push_back({x.buf + total, n});
                total += n;
            }
            for (size_t i = 0; i < total; i++)
                x.buf[i] = u8(0xa0 + i % 7);
            // A copy of the buffer before the call. For a write it is the expected disk content;
            // for a read it shows which bytes were left untouched.
            std::vector<u8> sent(x.buf, x.buf + total);
            kiocb k;
            init_sync_kiocb(&k, &x.fk);
            k.ki_pos = c.pos;
            k.ki_flags |= IOCB_DIRECT;
            iov_iter it;
            iov_iter_kvec(&it, c.write ? WRITE : READ, v.data(), v.size(), total);
            vorel::ssize_t ret = iomap_dio_rw(&k, &it, &tb_ops, nullptr, 0, nullptr, 0);
            EXPECT_LE(ret, vorel::ssize_t(total)) << c.what;
            EXPECT_EQ(atomic_read(&x.ino->i_dio_count), 0) << c.what;
            if (c.write) {
                // The data where it was written, the disk's old bytes everywhere else.
                if (ret > 0)
                    EXPECT_TRUE(disk_is(x.md, A + u64(c.pos), size_t(ret), sent.data())) << c.what;
                else
                    EXPECT_TRUE(disk_is_pattern(x.md, A, 16384)) << c.what;
            } else if (ret > 0) {
                // Just the ret bytes reported as read are compared, so a short read at the end of
                // the file is judged by what it claims to have delivered.
                EXPECT_TRUE(pattern_at(x.buf, size_t(ret), A + u64(c.pos))) << c.what;
            } else {
                // A failed read may have moved some of the file's own bytes, never others.
                bool clean = true;
                // A byte passes if it is unchanged or equals the file's byte for that position.
                // The test for a negative position comes first, because the cast to u64 would turn
                // -4096 into a huge offset that can wrap back into range as i is added.
                for (size_t i = 0; i < total; i++)
                    clean &= x.buf[i] == sent[i] ||
                             (c.pos >= 0 && u64(c.pos) + i < 16384 && x.buf[i] == disk_byte(A + u64(c.pos) + i));
                EXPECT_TRUE(clean) << c.what;
            }
        });
    }
}

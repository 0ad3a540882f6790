// iomap write-back and ioends, direct I/O, extent maps, bmap and seeking against the iomap test
// file system (a table of extents over a memory disk).  Disk traffic and contents are worked
// out by hand from the table and the disk's byte pattern; completions are deferred and
// reordered through the memory disk where their order matters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <uapi/vorel/fiemap.h>
#include <vorel/err.h>
#include <vorel/fiemap.h>
#include <vorel/iomap.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/uio.h>
#include <vorel/workqueue.h>
#include <vorel/writeback.h>

#include "tests/uaccess/user_space.h"
#include "block_env.h"
#include "iomap_tablefs.h"

using namespace vorel;
using block_test::run;
using test_uspace::user_space;
using namespace iomap_fs_test;

namespace iomap_wb_test {

// ---- Write-back through iomap_writepages ----------------------------------------------------

struct range_call {
    // File position of the range, not an offset within the folio: block 2 of folio 0 with
    // 1024-byte blocks is recorded as 2048.
    u64 pos;
    unsigned len;
    // Where file data ends for this folio: the folio's end or the file size, whichever comes
    // first. With a size of 4196, folio 1 gives 4196 instead of 8192.
    u64 end_pos;
};

// What the write-back operations of a test do.
struct wb_script {
    // Filled by wb_range before it delegates, so a range that the handler then refuses is still
    // listed.
    std::vector<range_call> calls;
    vorel::ssize_t (*range)(iomap_wb_ctx *, folio *, u64, unsigned, u64) = nullptr; // null: map and add
    // Counted by map_and_add alone; a range handler that does not go through it leaves this at 0.
    unsigned ioends_started = 0;
    // Lets a range handler reach the disk, since the write-back callbacks get no pointer to the
    // fixture. Set by the wb_fixture constructor.
    memdisk::memdisk *md = nullptr;
};
// The callbacks find their test through this single pointer, as tb_begin does through fs, so one
// wb_fixture can be alive at a time.
wb_script *script;

// Maps the range from the table (as a file system's writeback_range does) and adds it.
vorel::ssize_t map_and_add(iomap_wb_ctx *wpc, folio *f, u64 pos, unsigned len, u64 end_pos)
{
    // tb_begin fills the source mapping for a write to a shared extent, so it needs somewhere to
    // put it; write-back has no use for the result.
    iomap srcmap = {};
    // The lookup is repeated for each range and describes the whole extent around pos, so
    // wpc->iomap may start well before the range being added.
    int ret = tb_begin(wpc->inode, loff_t(pos), len, IOMAP_WRITE, &wpc->iomap, &srcmap);
    if (ret)
        return ret;
    // May append to the ioend already in wpc->wb_ctx or start another one; the caller gets back
    // how much of len was taken, or an error.
    vorel::ssize_t n = iomap_add_to_ioend(wpc, f, loff_t(pos), loff_t(end_pos), len);
    // A new ioend starts at this range (a freed one may come back at the same address).
    auto *ioend = static_cast<iomap_ioend *>(wpc->wb_ctx);
    // An appended range leaves io_offset at the ioend's older start: adding 4096 to an ioend that
    // began at 0 keeps 0, so nothing is counted. The test on n keeps a failed add from counting.
    if (n > 0 && ioend && ioend->io_offset == loff_t(pos))
        script->ioends_started++;
    return n;
}

// Entry point for every range in these tests: it records the arguments, then passes them to the
// script's handler, or to map_and_add when the handler is null.
vorel::ssize_t wb_range(iomap_wb_ctx *wpc, folio *f, u64 pos, unsigned len, u64 end_pos)
{
    script->calls.push_back({pos, len, end_pos});
    return script->range ? script->range(wpc, f, pos, len, end_pos) : map_and_add(wpc, f, pos, len, end_pos);
}

const iomap_writeback_ops wb_ops = {.writeback_range = wb_range, .writeback_submit = iomap_ioend_writeback_submit};

// Write-back of the whole mapping as do_writepages reaches it. The context starts zeroed, so no
// ioend or folio count carries over from an earlier call.
int wb_writepages(address_space *mapping, writeback_control *wbc)
{
    iomap_wb_ctx wpc = {};
    wpc.inode = mapping->host;
    wpc.wbc = wbc;
    wpc.ops = &wb_ops;
    return iomap_writepages(&wpc);
}

const address_space_ops wb_aops = {
    .read_folio = tb_read_folio,
    .writepages = wb_writepages,
    .dirty_folio = iomap_dirty_folio,
    .readahead = tb_readahead,
    .invalidate_folio = iomap_invalidate_folio,
    .release_folio = iomap_release_folio,
    .is_partially_uptodate = iomap_is_partially_uptodate,
};

// The test file system with iomap write-back.
struct wb_fixture : fixture {
    // Holds the state the callbacks change through script; it lives in the fixture, so the pointer
    // is good exactly as long as the fixture is.
    wb_script s;
    wb_fixture(unsigned bits, loff_t size, std::vector<ext> table)
        : fixture(bits, size, std::move(table))
    {
        // Replaces the operations the base constructor installed. Reads still go through tb_begin;
        // what changes is that write-back now builds ioends instead of copying folios to the disk
        // directly.
        ino->i_data.aops = &wb_aops;
        s.md = md;
        script = &s;
    }
    // Runs before the base destructor drops the page cache. From here on wb_range must not be
    // called, because it dereferences script.
    ~wb_fixture() { script = nullptr; }
    // A cached folio filled with v and dirtied through the folio operation (every block dirty).
    folio *dirty(pgoff_t index, u8 v)
    {
        // The folio comes back locked and referenced. The lock is dropped below but the reference
        // goes to the caller, who must folio_put it.
        folio *f = __filemap_get_folio(mapping(), index, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
        // The contents are complete before the folio is marked up to date, so no read from the
        // disk is needed to fill it.
        std::memset(data(f), v, PAGE_SIZE);
        folio_set_uptodate(f);
        folio_mark_dirty(f);
        folio_unlock(f);
        return f;
    }
    // A write-back context of this file with the given operations, for calls folio by folio.
    writeback_control wbc = {};
    // Points at the wbc member above once context() has run, so both must be set up together.
    iomap_wb_ctx wpc = {};
    iomap_wb_ctx *context(const iomap_writeback_ops *ops = &wb_ops)
    {
        // Both structures are cleared on each call, so a second call forgets the ioend and the
        // folio count of the first. Submit a pending ioend before asking for a new context.
        wbc = {};
        wbc.pages_to_write = 1024;
        // The largest signed 64-bit offset, so the range reaches past any file size used here.
        wbc.range_last = 0x7fffffffffffffffll;
        wpc = {};
        wpc.inode = ino;
        wpc.wbc = &wbc;
        wpc.ops = ops;
        return &wpc;
    }
    int writeback()
    {
        // This local hides the member of the same name, so a context prepared by context() is not
        // disturbed. The call goes through the mapping's writepages method, and thus through
        // wb_writepages with its own iomap context.
        writeback_control wbc = {};
        wbc.pages_to_write = 1 << 20;
        wbc.range_last = 0x7fffffffffffffffll;
        wbc.integrity = 1;
        return do_writepages(mapping(), &wbc);
    }
};

// Reads the disk itself, not the page cache, so it shows what a bio really delivered. A length of
// 0 is trivially true.
bool disk_is(memdisk::memdisk *md, u64 addr, size_t len, u8 v)
{
    std::vector<u8> b(len);
    memdisk::read_bytes(md, addr, b.data(), len);
    for (u8 c : b)
        if (c != v)
            return false;
    return true;
}
// Expects the bytes the fixture first put at these very addresses, so it holds for a stretch that
// write-back left alone. The pattern is odd at every byte, so an even fill such as 0x5a or 0
// cannot be mistaken for it.
bool disk_is_pattern(memdisk::memdisk *md, u64 addr, size_t len)
{
    std::vector<u8> b(len);
    memdisk::read_bytes(md, addr, b.data(), len);
    for (size_t i = 0; i < len; i++)
        if (b[i] != disk_byte(addr + i))
            return false;
    return true;
}

} // namespace iomap_wb_test

using namespace iomap_wb_test;

// The extent covers 16384 bytes in every case, so a folio is skipped because of the file size and
// not for want of a mapping. Blocks are as large as a page, which makes a written folio exactly
// one range.
TEST(iomap_writeback, folios_at_and_across_the_end_of_file)
{
    struct case_ {
        const char *what;
        loff_t size;
        pgoff_t index;
        bool written;
        u64 end_pos; // what writeback_range is told
    } cases[] = {
        {"a folio starting at a page-aligned size is skipped", 4096, 1, false, 0},
        {"a folio wholly beyond the size is skipped", 4096 + 100, 2, false, 0},
        {"a folio across the size is zeroed past it", 4096 + 100, 1, true, 4196},
        {"a folio inside the file is written whole", 16384, 1, true, 8192},
    };
    for (const case_ &c : cases) {
        run([&] {
            wb_fixture x(12, c.size, {{0, 16384, IOMAP_MAPPED, 0, A}});
            folio *f = x.dirty(c.index, 0xab);
            // Skipping a folio is not an error: write-back returns 0 for those cases as well.
            EXPECT_EQ(x.writeback(), 0) << c.what;
            EXPECT_FALSE(folio_test_writeback(f)) << c.what;
            if (!c.written) {
                // A skipped folio must not even reach the range callback, let alone the disk.
                EXPECT_TRUE(x.s.calls.empty()) << c.what;
                EXPECT_TRUE(x.md->seen.empty()) << c.what;
                folio_put(f);
                return;
            }
            ASSERT_EQ(x.s.calls.size(), 1u) << c.what;
            EXPECT_EQ(x.s.calls[0].pos, u64(c.index) * PAGE_SIZE) << c.what;
            EXPECT_EQ(x.s.calls[0].end_pos, c.end_pos) << c.what;
            // Bytes of the folio that lie in the file: 4196 - 4096 = 100 for the folio across the
            // size, and 8192 - 4096 = 4096 for the one inside, where the zero check below then
            // covers an empty range.
            size_t in_file = size_t(min(u64(PAGE_SIZE), c.end_pos - u64(c.index) * PAGE_SIZE));
            EXPECT_TRUE(is_value(f, 0, in_file, 0xab)) << c.what;
            EXPECT_TRUE(is_value(f, in_file, PAGE_SIZE, 0)) << c.what << ": zeroed past the size";
            EXPECT_TRUE(disk_is(x.md, A + c.index * PAGE_SIZE, in_file, 0xab)) << c.what;
            folio_put(f);
        });
    }
}

// Shows that dirtiness is tracked by block: the clean block 1 splits the folio into two ranges,
// and since their file offsets are not contiguous they cannot share an ioend.
TEST(iomap_writeback, blocks_0_and_2_of_four_dirty_give_two_ranges_and_two_ioends)
{
    run([] {
        wb_fixture x(10, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
        folio *f = __filemap_get_folio(x.mapping(), 0, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
        std::memset(data(f), 0x5a, PAGE_SIZE);
        folio_set_uptodate(f);
        // The per-block state is attached by hand while the folio is still clean, so that the two
        // calls below decide which blocks are dirty.
        ifs_alloc(x.ino, f, 0);
        iomap_set_range_dirty(f, 0, 1024);
        iomap_set_range_dirty(f, 2048, 1024);
        // Marks just the folio as dirty. folio_mark_dirty would go through iomap_dirty_folio and
        // make all four blocks dirty, leaving one range of 4096 bytes.
        filemap_dirty_folio(x.mapping(), f);
        folio_unlock(f);
        EXPECT_EQ(x.writeback(), 0);
        ASSERT_EQ(x.s.calls.size(), 2u);
        EXPECT_EQ(x.s.calls[0].pos, 0u);
        EXPECT_EQ(x.s.calls[0].len, 1024u);
        EXPECT_EQ(x.s.calls[1].pos, 2048u);
        EXPECT_EQ(x.s.calls[1].len, 1024u);
        EXPECT_EQ(x.s.ioends_started, 2u) << "the second range does not follow the first in the file";
        ASSERT_EQ(x.md->seen.size(), 2u);
        // A / 512 is sector 128; the second bio starts 2048 bytes, or four sectors, further on at
        // 132.
        EXPECT_EQ(x.md->seen[0].sector, A / 512);
        EXPECT_EQ(x.md->seen[0].size, 1024u);
        EXPECT_EQ(x.md->seen[1].sector, (A + 2048) / 512);
        EXPECT_EQ(x.md->seen[1].size, 1024u);
        EXPECT_TRUE(disk_is(x.md, A, 1024, 0x5a));
        EXPECT_TRUE(disk_is_pattern(x.md, A + 1024, 1024)) << "the clean block is not written";
        EXPECT_TRUE(disk_is(x.md, A + 2048, 1024, 0x5a));
        EXPECT_FALSE(folio_test_writeback(f));
        // The byte count must return to 0, as it is what holds the folio in write-back while its
        // ranges are outstanding.
        EXPECT_EQ(atomic_read(&folio_ifs(f)->write_bytes_pending), 0);
        // The folio has four blocks, and their dirty bits start at bit 4 of the state word, so the
        // shift leaves just those.
        EXPECT_EQ(folio_ifs(f)->state[0] >> 4, 0u) << "no block stays dirty";
        folio_put(f);
    });
}

// Each handler fails without adding anything to an ioend, so no bio completion will come to end
// write-back on the folio; the failing call has to do that itself.
TEST(iomap_writeback, protocol_errors_and_range_errors_still_end_write_back)
{
    struct case_ {
        const char *what;
        // Replaces map_and_add. The walk advances by the returned count, so a count above len
        // would pass the end of the range and a count of 0 would make no progress; both are turned
        // into -EIO with a warning.
        vorel::ssize_t (*range)(iomap_wb_ctx *, folio *, u64, unsigned, u64);
        int want;
        int warnings;
    } cases[] = {
        {"more than asked", [](iomap_wb_ctx *, folio *, u64, unsigned len, u64) -> vorel::ssize_t { return len + 1; }, -EIO,
         1},
        {"nothing handled", [](iomap_wb_ctx *, folio *, u64, unsigned, u64) -> vorel::ssize_t { return 0; }, -EIO, 1},
        {"an error from the file system", [](iomap_wb_ctx *, folio *, u64, unsigned, u64) -> vorel::ssize_t { return -ENOSPC; },
         -ENOSPC, 0},
    };
    for (const case_ &c : cases) {
        run([&] {
            wb_fixture x(10, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
            x.s.range = c.range;
            folio *f = x.dirty(0, 1);
            warn_capture w;
            // Sampled before the failure, so that the later check against it reports an error
            // recorded in between and not an older one.
            errseq_t since = errseq_sample(&x.mapping()->wb_error);
            EXPECT_EQ(x.writeback(), c.want) << c.what;
            EXPECT_EQ(w.traps, c.warnings) << c.what;
            EXPECT_FALSE(folio_test_writeback(f)) << c.what;
            // The folio ends up clean although its data did not reach the disk, so the error kept
            // in the mapping is what tells a later sync about the loss.
            EXPECT_FALSE(folio_test_dirty(f)) << c.what;
            EXPECT_EQ(errseq_check(&x.mapping()->wb_error, since), c.want) << c.what;
            // The second record of the same error: the mapping's flag bits, which this call tests
            // and clears, next to the errseq value checked above.
            EXPECT_EQ(filemap_check_errors(x.mapping()), c.want) << c.what;
            folio_put(f);
        });
    }
}

namespace iomap_wb_test {
// Before each range is mapped, the bios waiting so far complete: completions arrive while the
// folio's walk is still going.
vorel::ssize_t complete_then_add(iomap_wb_ctx *wpc, folio *f, u64 pos, unsigned len, u64 end_pos)
{
    // An ioend is submitted when the next range cannot join it, so at the third range the first
    // ioend is waiting here and completes, while the second is still being built.
    memdisk::complete_waiting(script->md);
    // All bytes sent to the disk so far may have completed by now; the folio must stay in
    // write-back regardless, because its walk is not over.
    EXPECT_TRUE(folio_test_writeback(f)) << "write-back ended before range " << pos;
    return map_and_add(wpc, f, pos, len, end_pos);
}
} // namespace iomap_wb_test

// Tests both sides of one race: completions that arrive during the folio's walk, and completions
// that arrive after it in the wrong order.
TEST(iomap_writeback, reordered_completions_never_end_write_back_before_the_last_range)
{
    // Blocks 0, 2 and 4 of eight 512-byte blocks: three ranges, three ioends.
    for (bool early : {true, false}) {
        run([&] {
            wb_fixture x(9, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
            // Both modes leave bios on the waiting list until the test completes them; in the
            // early case complete_then_add also does so from inside the walk.
            x.md->mode = early ? memdisk::completion::deferred : memdisk::completion::reordered;
            if (early)
                x.s.range = complete_then_add;
            folio *f = __filemap_get_folio(x.mapping(), 0, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
            // Zero never occurs in the disk's pattern, so zeros read back later can only come from
            // this write.
            std::memset(data(f), 0, PAGE_SIZE);
            folio_set_uptodate(f);
            ifs_alloc(x.ino, f, 0);
            for (size_t off : {0, 1024, 2048})
                iomap_set_range_dirty(f, off, 512);
            filemap_dirty_folio(x.mapping(), f);
            // The folio is written by a direct call instead of through writepages, so the test can
            // look at it between the end of the walk and the last submission.
            iomap_wb_ctx &wpc = *x.context(&wb_ops);
            // Does by hand what the write-back iteration does before handing over a folio. The
            // lock taken when the folio was created is still held and is dropped after the call.
            folio_clear_dirty_for_io(f);
            EXPECT_EQ(iomap_writeback_folio(&wpc, f), 0);
            folio_unlock(f);
            EXPECT_EQ(x.s.calls.size(), 3u);
            EXPECT_EQ(x.s.ioends_started, 3u);
            EXPECT_TRUE(folio_test_writeback(f));
            // Three ranges of 512 bytes make 1536. In the early case the first range completed
            // before the third was mapped, which leaves 1024.
            EXPECT_EQ(atomic_read(&folio_ifs(f)->write_bytes_pending), early ? 1024 : 1536);
            // The third ioend is still held in the context, since no later range pushed it out.
            // Without this call it would never reach the waiting list and write-back would not
            // end.
            EXPECT_EQ(iomap_ioend_writeback_submit(&wpc, 0), 0);
            // The waiting bios complete newest first: write-back ends with the last one only.
            while (!x.md->waiting.empty()) {
                EXPECT_TRUE(folio_test_writeback(f));
                bio *b = x.md->waiting.back();
                // Taken off the list before it is ended, so the list never holds a bio that has
                // already completed.
                x.md->waiting.pop_back();
                bio_endio(b);
            }
            EXPECT_FALSE(folio_test_writeback(f));
            EXPECT_EQ(atomic_read(&folio_ifs(f)->write_bytes_pending), 0);
            for (size_t off : {0, 1024, 2048})
                EXPECT_TRUE(disk_is(x.md, A + off, 512, 0)) << off;
            // Block 1 lies between two written blocks and was clean, so the disk must still hold
            // its old contents.
            EXPECT_TRUE(disk_is_pattern(x.md, A + 512, 512));
            folio_put(f);
        });
    }
}

// PF_MEMALLOC alone stands for direct reclaim and is refused; together with PF_KSWAPD, or with
// neither flag set, write-back goes ahead.
TEST(iomap_writeback, direct_reclaim_is_refused_once_with_a_warning)
{
    struct case_ {
        u32 flags;
        int want;
        int warnings;
    } cases[] = {{PF_MEMALLOC, -EIO, 1}, {PF_MEMALLOC | PF_KSWAPD, 0, 0}, {0, 0, 0}};
    for (const case_ &c : cases) {
        run([&] {
            wb_fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
            folio *f = x.dirty(0, 7);
            warn_capture w;
            // The flags belong to the running task, not to the fixture, so they are put back
            // before anything else runs.
            u32 saved = current->flags;
            current->flags |= c.flags;
            EXPECT_EQ(x.writeback(), c.want) << c.flags;
            if (c.want)
                EXPECT_EQ(x.writeback(), c.want) << c.flags;
            current->flags = saved;
            EXPECT_EQ(w.traps, c.warnings) << c.flags << ": once only";
            // A refused call sends nothing to the disk; otherwise the single folio gives one bio.
            EXPECT_EQ(x.md->seen.size(), c.want ? 0u : 1u) << c.flags;
            folio_put(f);
            // With the flags restored, the folio that was refused is still dirty and can now be
            // written, so the fixture is not torn down with dirty data.
            x.writeback();
        });
    }
}

TEST(iomap_writeback, an_ioend_stops_growing_at_4096_folios)
{
    // The two values sit on either side of the limit: with one less than the limit counted, the
    // second folio still fits; at the limit it has to start a new ioend.
    for (u32 before : {IOEND_BATCH_SIZE - 1, IOEND_BATCH_SIZE}) {
        run([&] {
            wb_fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
            folio *f0 = x.dirty(0, 1), *f1 = x.dirty(1, 2);
            iomap_wb_ctx &wpc = *x.context(&wb_ops);
            for (folio *f : {f0, f1}) {
                // dirty() returned the folio unlocked, but it must be locked while it is written.
                folio_lock(f);
                folio_clear_dirty_for_io(f);
                if (f == f1)
                    wpc.nr_folios = before;
                // For the second folio the count was just set by hand, which avoids dirtying
                // thousands of folios. The two folios are contiguous in the file and on disk, so
                // the count is the one thing that can separate them.
                EXPECT_EQ(iomap_writeback_folio(&wpc, f), 0);
                folio_unlock(f);
            }
            EXPECT_EQ(x.s.ioends_started, before == IOEND_BATCH_SIZE ? 2u : 1u) << before;
            EXPECT_EQ(iomap_ioend_writeback_submit(&wpc, 0), 0);
            EXPECT_EQ(x.md->seen.size(), x.s.ioends_started) << before;
            EXPECT_FALSE(folio_test_writeback(f0));
            EXPECT_FALSE(folio_test_writeback(f1));
            folio_put(f0);
            folio_put(f1);
        });
    }
}

// The failure is seen at completion but handled later: the end of the bio just queues work, and
// the work item logs, records the error and ends write-back on the folios.
TEST(iomap_writeback, failed_ioends_log_once_record_the_error_and_end_every_folio_from_the_work_item)
{
    struct case_ {
        blk_status_t status;
        int error;
        unsigned flag;
    } cases[] = {{BLK_STS_IOERR, -EIO, AS_EIO}, {BLK_STS_NOSPC, -ENOSPC, AS_ENOSPC}};
    for (const case_ &c : cases) {
        run([&] {
            wb_fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
            x.md->mode = memdisk::completion::deferred;
            // Makes the bio that starts at the extent's first sector complete with this status.
            x.md->inject.push_back({A / 512, c.status});
            folio *f[3] = {x.dirty(0, 1), x.dirty(1, 2), x.dirty(2, 3)};
            errseq_t since = errseq_sample(&x.mapping()->wb_error);
            // All these files share the block-device superblock, so it may hold errors from
            // earlier cases; the sample excludes them.
            errseq_t sb_since = errseq_sample(&x.ino->i_sb->s_wb_err);
            writeback_control wbc = {};
            wbc.pages_to_write = 16;
            wbc.range_last = 0x7fffffffffffffffll;
            test_log::clear();
            // Submission succeeds. The bio is still waiting, so its failure cannot show in this
            // result.
            EXPECT_EQ(do_writepages(x.mapping(), &wbc), 0);
            ASSERT_EQ(x.md->seen.size(), 1u) << "three folios in one ioend";
            EXPECT_EQ(x.md->seen[0].size, 3 * PAGE_SIZE);
            EXPECT_EQ(memdisk::complete_waiting(x.md), 1u);
            for (folio *g : f)
                EXPECT_TRUE(folio_test_writeback(g)) << "ended only by the work item";
            // Waits for the queued work item to run; until then the folios must stay in
            // write-back, as checked just above.
            flush_workqueue(system_percpu_wq);
            for (folio *g : f) {
                EXPECT_FALSE(folio_test_writeback(g));
                folio_put(g);
            }
            EXPECT_TRUE(test_bit(c.flag, &x.mapping()->as_flags));
            EXPECT_EQ(errseq_check(&x.mapping()->wb_error, since), c.error);
            EXPECT_EQ(errseq_check(&x.ino->i_sb->s_wb_err, sb_since), c.error);
            char want[160];
            std::snprintf(want, sizeof want, "%s: writeback error on inode %llu, offset 0, sector %llu", x.ino->i_sb->s_id,
                     (unsigned long long)x.ino->i_ino, (unsigned long long)(A / 512));
            unsigned found = 0;
            for (const std::string &l : test_log::lines())
                found += l.find(want) != std::string::npos;
            // One line for the whole ioend, not one for each of its three folios.
            EXPECT_EQ(found, 1u) << want;
        });
    }
}

// ---- ioend lists ----------------------------------------------------------------------------

namespace iomap_wb_test {
// An ioend over a bio of size bytes (page-sized vectors of one page) at a file offset and sector.
iomap_ioend *make_ioend(memdisk::memdisk *md, inode *ino, loff_t off, u64 sector, u32 size, u16 flags,
                        page *pg)
{
    // The bio must come from this set because an iomap_ioend is wrapped around its bio:
    // iomap_init_ioend finds the space for it there, and bio_put on io_bio releases both.
    bio *b = bio_alloc_bioset(md->whole, BIO_MAX_VECS, REQ_OP_WRITE, GFP_KERNEL, &iomap_ioend_bioset);
    b->iter.sector = sector;
    // The same page backs each vector. The ioends built here are not submitted, so only their
    // sizes and positions matter.
    for (u32 done = 0; done < size; done += PAGE_SIZE)
        __bio_add_page(b, pg, min(u32(PAGE_SIZE), size - done), 0);
    return iomap_init_ioend(ino, b, off, flags);
}
} // namespace iomap_wb_test

// The first ioend covers file bytes 0 to 4096 on sectors 8 to 16, so a neighbour fits at offset
// 4096 and sector 16. Each other case breaks a single condition.
TEST(iomap_ioend, contiguous_ioends_of_equal_flags_merge)
{
    struct case_ {
        const char *what;
        loff_t off;
        u64 sector;
        u16 flags;
        bool merges;
    } cases[] = {
        {"contiguous in the file and on disk", 4096, 8 + 8, 0, true},
        {"a boundary", 4096, 16, IOMAP_IOEND_BOUNDARY, false},
        {"other flags", 4096, 16, IOMAP_IOEND_UNWRITTEN, false},
        {"a gap in the file", 8192, 16, 0, false},
        {"a gap on disk", 4096, 24, 0, false},
    };
    for (const case_ &c : cases) {
        run([&] {
            fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
            page *pg = alloc_page(GFP_KERNEL);
            iomap_ioend *a = make_ioend(x.md, x.ino, 0, 8, 4096, 0, pg);
            iomap_ioend *b = make_ioend(x.md, x.ino, c.off, c.sector, 4096, c.flags, pg);
            // Directly follows b in the file and on disk, so it shows that a merge goes on past
            // the first neighbour, and that a refused b also stops the scan.
            iomap_ioend *d = make_ioend(x.md, x.ino, c.off + 4096, c.sector + 8, 4096, 0, pg);
            LIST_HEAD(list);
            list_add_tail(&b->io_list, &list);
            list_add_tail(&d->io_list, &list);
            iomap_ioend_try_merge(a, &list);
            if (c.merges) {
                EXPECT_EQ(a->io_size, 3 * 4096u) << c.what;
                EXPECT_TRUE(list_empty(&list)) << c.what;
                // Merged ioends move from the list to a's own list in file order, so that they can
                // be finished along with it.
                EXPECT_EQ(a->io_list.next, &b->io_list) << c.what;
                EXPECT_EQ(b->io_list.next, &d->io_list) << c.what;
            } else {
                EXPECT_EQ(a->io_size, 4096u) << c.what;
                EXPECT_TRUE(list_empty(&a->io_list)) << c.what;
                EXPECT_EQ(list.next, &b->io_list) << c.what;
            }
            // Merging links ioends without joining their bios, so each of the three still has its
            // own to release.
            for (iomap_ioend *e : {a, b, d})
                bio_put(&e->io_bio);
            __free_page(pg);
        });
    }
}

TEST(iomap_ioend, sorting_orders_by_signed_offset_and_keeps_equal_ones_in_place)
{
    run([] {
        fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
        page *pg = alloc_page(GFP_KERNEL);
        // 0x100000000 has its low 32 bits clear, so a comparison that cut the difference to an int
        // would take it for equal to 0. The two entries of 8192 check that equal offsets keep
        // their order.
        loff_t offs[] = {8192, -4096, 0x100000000ll, 0, 8192};
        std::vector<iomap_ioend *> e;
        LIST_HEAD(list);
        for (loff_t o : offs) {
            e.push_back(make_ioend(x.md, x.ino, o, 0, 4096, 0, pg));
            list_add_tail(&e.back()->io_list, &list);
        }
        iomap_sort_ioends(&list);
        std::vector<iomap_ioend *> want = {e[1], e[3], e[0], e[4], e[2]};
        std::vector<iomap_ioend *> got;
        for (list_head *p = list.next; p != &list; p = p->next)
            got.push_back(container_of(p, iomap_ioend, io_list));
        EXPECT_EQ(got, want);
        for (iomap_ioend *i : e)
            bio_put(&i->io_bio);
        __free_page(pg);
    });
}

namespace iomap_wb_test {
// End handler for the front part of a split: it finishes that ioend with the bio's status turned
// into an errno, which also counts down the parent.
void split_end_io(bio *b) { iomap_finish_ioends(iomap_ioend_from_bio(b), blk_status_to_errno(b->status)); }

// Write-back that splits each ioend at 100000 bytes before submitting both parts.
int split_submit(iomap_wb_ctx *wpc, int error)
{
    // Called at the end of the walk, when the context holds the one ioend that covers the whole
    // file.
    auto *ioend = static_cast<iomap_ioend *>(wpc->wb_ctx);
    // The split point is rounded down to a whole block: 100000 / 4096 is 24, and 24 * 4096 =
    // 98304. The new ioend takes the front, and the existing one is left with the rest.
    iomap_ioend *front = iomap_split_ioend(ioend, 100000, false);
    EXPECT_FALSE(IS_ERR_OR_NULL(front));
    if (IS_ERR_OR_NULL(front))
        return iomap_ioend_writeback_submit(wpc, error);
    EXPECT_EQ(front->io_size, 98304u);
    EXPECT_EQ(front->io_offset, 0);
    EXPECT_EQ(ioend->io_offset, 98304);
    EXPECT_EQ(ioend->io_size, 1048576u - 98304);
    EXPECT_EQ(front->io_sector, 0u);
    EXPECT_EQ(ioend->io_sector, 98304u / 512);
    EXPECT_EQ(front->io_parent, ioend);
    // One count for the parent's own bio and one for the front part, so the parent finishes when
    // both are done, in whichever order.
    EXPECT_EQ(atomic_read(&ioend->io_remaining), 2);
    // The regular submission below sets up just the ioend in the context, so the front part needs
    // its handler before it is submitted by hand.
    front->io_bio.end_io = split_end_io;
    int ret = iomap_ioend_writeback_submit(wpc, error);
    submit_bio(&front->io_bio);
    return ret;
}
const iomap_writeback_ops split_ops = {.writeback_range = wb_range, .writeback_submit = split_submit};
} // namespace iomap_wb_test

TEST(iomap_ioend, splitting_1_mib_at_100000_bytes_gives_98304_in_front_and_the_parent_completes_once)
{
    for (auto mode : {memdisk::completion::deferred, memdisk::completion::reordered}) {
        run([&] {
            // The extent begins at disk address 0 and covers the entire disk, so file offsets and
            // disk addresses are equal.
            wb_fixture x(12, 1 << 20, {{0, 1 << 20, IOMAP_MAPPED, 0, 0}});
            x.md->mode = mode;
            // This local hides the file system pointer of the same name inside the lambda; the
            // callbacks still use the global one.
            std::vector<folio *> fs;
            for (pgoff_t i = 0; i < 256; i++)
                fs.push_back(x.dirty(i, u8(i)));
            // iomap_writepages is called directly because the mapping's own writepages method
            // would use wb_ops, which does not split.
            iomap_wb_ctx &wpc = *x.context(&split_ops);
            EXPECT_EQ(iomap_writepages(&wpc), 0);
            ASSERT_EQ(x.md->seen.size(), 2u);
            // The rear part is submitted before the front one, so the bios are put in disk order
            // before they are compared.
            std::sort(x.md->seen.begin(), x.md->seen.end(),
                      [](const memdisk::seen_bio &a, const memdisk::seen_bio &b) { return a.sector < b.sector; });
            EXPECT_EQ(x.md->seen[0].sector, 0u);
            EXPECT_EQ(x.md->seen[0].size, 98304u);
            EXPECT_EQ(x.md->seen[1].sector, 98304u / 512);
            EXPECT_EQ(x.md->seen[1].size, 1048576u - 98304);
            for (folio *f : fs)
                EXPECT_TRUE(folio_test_writeback(f));
            // One of the two completes: nothing ends.
            bio *first = x.md->waiting.front();
            x.md->waiting.erase(x.md->waiting.begin());
            // Whichever part this is, it brings the parent's count from 2 to 1, so not even the
            // folios of the completed part leave write-back yet.
            bio_endio(first);
            for (folio *f : fs)
                EXPECT_TRUE(folio_test_writeback(f));
            EXPECT_EQ(memdisk::complete_waiting(x.md), 1u);
            bool all_ended = true;
            for (folio *f : fs) {
                all_ended &= !folio_test_writeback(f);
                folio_put(f);
            }
            EXPECT_TRUE(all_ended);
            // Folio 23 is the last one of the front part and folio 24 the first of the rest, so
            // these two reads check the data on both sides of the split.
            EXPECT_TRUE(disk_is(x.md, 98304 - 4096, 4096, u8(23)));
            EXPECT_TRUE(disk_is(x.md, 98304, 4096, u8(24)));
        });
    }
}

// ---- Extent maps, bmap, seeking -------------------------------------------------------------

namespace iomap_wb_test {
constexpr u32 UA = 0x34000000;
struct fiemap_result {
    int ret;
    // The count the walk reports. With an array of 0 it can be larger than ext, which holds just
    // the entries that were copied out.
    u32 mapped;
    std::vector<extent_map_entry> ext;
};
// Runs iomap_fiemap with an extent array in simulated user memory, then copies the entries back
// for the test to compare. By default the whole file is asked for with no request flags.
fiemap_result do_fiemap(fixture &x, user_space &us, u32 max, u64 start = 0, u64 len = ~0ull, u32 flags = 0)
{
    us.map_range(UA, 2 * PAGE_SIZE);
    fiemap_extent_info fi = {};
    fi.fi_flags = flags;
    fi.fi_extents_max = max;
    fi.fi_extents_start = static_cast<extent_map_entry *>(user_space::ptr(UA));
    fiemap_result r;
    r.ret = iomap_fiemap(x.ino, &fi, start, len, &tb_ops);
    r.mapped = fi.fi_extents_mapped;
    // The bound on max matters when max is 0: extents are then counted but no entry was written,
    // so there is nothing to read.
    for (u32 i = 0; i < fi.fi_extents_mapped && i < max; i++) {
        extent_map_entry e;
        std::memcpy(&e, &us.at(UA + i * sizeof e), sizeof e);
        r.ext.push_back(e);
    }
    return r;
}
} // namespace iomap_wb_test

// Holes produce no entry, so five mappings give three extents. The last-extent flag depends on the
// walk reaching the end, which an array that fills up early prevents.
TEST(iomap_fiemap, three_data_extents_with_holes_and_a_full_array)
{
    run([] {
        fixture x(12, 65536,
                  {{0, 8192, IOMAP_MAPPED, 0, A}, {8192, 4096, IOMAP_HOLE, 0, 0},
                   {12288, 4096, IOMAP_UNWRITTEN, 0, A + 0x4000}, {16384, 16384, IOMAP_HOLE, 0, 0},
                   {32768, 32768, IOMAP_MAPPED, IOMAP_F_MERGED | IOMAP_F_SHARED, A + 0x8000}});
        user_space us;
        fiemap_result r = do_fiemap(x, us, 8);
        EXPECT_EQ(r.ret, 0);
        ASSERT_EQ(r.mapped, 3u);
        struct want {
            u64 logical, physical, length;
            u32 flags;
        } w[] = {{0, A, 8192, 0},
                 {12288, A + 0x4000, 4096, EXTENT_UNWRITTEN},
                 {32768, A + 0x8000, 32768, EXTENT_MERGED | EXTENT_SHARED | EXTENT_LAST}};
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(r.ext[i].fe_logical, w[i].logical) << i;
            EXPECT_EQ(r.ext[i].fe_physical, w[i].physical) << i;
            EXPECT_EQ(r.ext[i].fe_length, w[i].length) << i;
            EXPECT_EQ(r.ext[i].fe_flags, w[i].flags) << i;
        }
        fiemap_result two = do_fiemap(x, us, 2);
        EXPECT_EQ(two.ret, 0);
        EXPECT_EQ(two.mapped, 2u);
        EXPECT_EQ(two.ext[1].fe_logical, 12288u);
        EXPECT_EQ(two.ext[1].fe_flags, u32(EXTENT_UNWRITTEN)) << "the walk stopped: not the last";
        fiemap_result count = do_fiemap(x, us, 0);
        EXPECT_EQ(count.ret, 0);
        EXPECT_EQ(count.mapped, 3u) << "an array of 0 only counts";
    });
}

TEST(iomap_fiemap, mapping_types_flags_and_bad_requests)
{
    alignas(4096) static char inline_buf[4096];
    struct case_ {
        const char *what;
        ext e;
        u32 flags;
        // 0 for delayed and inline data: tb_begin gives those types no disk address.
        u64 physical;
    } cases[] = {
        {"delayed", {0, 4096, IOMAP_DELALLOC, 0, 0}, EXTENT_DELALLOC | EXTENT_UNKNOWN | EXTENT_LAST, 0},
        {"inline (not aligned, as the extent store marks inline data)", {0, 4096, IOMAP_INLINE, 0, 0, inline_buf},
         EXTENT_DATA_INLINE | EXTENT_NOT_ALIGNED | EXTENT_LAST, 0},
        {"mapped shared", {0, 4096, IOMAP_MAPPED, IOMAP_F_SHARED, A}, EXTENT_SHARED | EXTENT_LAST, A},
        {"unwritten merged", {0, 4096, IOMAP_UNWRITTEN, IOMAP_F_MERGED, A}, 0x800 | 0x1000 | EXTENT_LAST, A},
    };
    for (const case_ &c : cases) {
        run([&] {
            fixture x(12, 4096, {c.e});
            user_space us;
            fiemap_result r = do_fiemap(x, us, 4);
            EXPECT_EQ(r.ret, 0) << c.what;
            ASSERT_EQ(r.mapped, 1u) << c.what;
            EXPECT_EQ(r.ext[0].fe_flags, c.flags) << c.what;
            EXPECT_EQ(r.ext[0].fe_physical, c.physical) << c.what;
        });
    }
    // Requests on a file with one plain mapped extent. A begin_error makes tb_begin fail before it
    // looks at the table; -EIO reaches the caller, while -ENOENT means there is nothing to map and
    // gives 0.
    struct bad {
        const char *what;
        u64 start, len;
        u32 flags;
        int want;
        int begin_error;
    } bads[] = {
        {"length 0", 0, 0, 0, -EINVAL, 0},
        {"an unsupported request flag", 0, ~0ull, EXTENT_MAP_FLAG_XATTR, -EBADR, 0},
        {"a start past the largest size", ~0ull - 10, 100, 0, -EFBIG, 0},
        {"the file system's error", 0, ~0ull, 0, -EIO, -EIO},
        {"no mapping at all is an empty map", 0, ~0ull, 0, 0, -ENOENT},
        {"sync is accepted", 0, ~0ull, EXTENT_MAP_FLAG_SYNC, 0, 0},
    };
    for (const bad &c : bads) {
        run([&] {
            fixture x(12, 4096, {{0, 4096, IOMAP_MAPPED, 0, A}});
            x.t.begin_error = c.begin_error;
            user_space us;
            fiemap_result r = do_fiemap(x, us, 4, c.start, c.len, c.flags);
            EXPECT_EQ(r.ret, c.want) << c.what;
        });
    }
}

// The answer is a disk block number in units of the file's block size. For block 1 with 4096-byte
// blocks, sector 136 >> 3 = 17; with 1024-byte blocks, sector 130 >> 1 = 65. 0 stands for no
// block, and also for an error.
TEST(iomap_bmap, only_mapped_blocks_have_a_sector)
{
    struct case_ {
        const char *what;
        unsigned bits;
        sector_t block;
        sector_t want;
    } cases[] = {
        {"mapped, 4096-byte blocks: the sector >> 3", 12, 1, (A + 4096) / 4096},
        {"mapped, 1024-byte blocks: the sector >> 1", 10, 1, (A + 1024) / 1024},
        {"unwritten", 12, 2, 0},
        {"hole", 12, 3, 0},
        {"delayed", 12, 4, 0},
        {"past every extent: the file system's error", 12, 9, 0},
    };
    for (const case_ &c : cases) {
        run([&] {
            // The table is laid out in blocks, so the same block numbers hit the same extent types
            // for both block sizes: 0 and 1 mapped, 2 unwritten, 3 a hole, 4 delayed.
            u64 b = u64(1) << c.bits;
            fixture x(c.bits, 5 * b,
                      {{0, 2 * b, IOMAP_MAPPED, 0, A}, {loff_t(2 * b), b, IOMAP_UNWRITTEN, 0, A + 2 * b},
                       {loff_t(3 * b), b, IOMAP_HOLE, 0, 0}, {loff_t(4 * b), b, IOMAP_DELALLOC, 0, 0}});
            EXPECT_EQ(iomap_bmap(x.mapping(), c.block, &tb_ops), c.want) << c.what;
        });
    }
}

// An unwritten extent counts as a hole or as data depending on the page cache: uncached it is
// skipped when looking for data, but a cached page in it is data. A position that is negative or
// not below the size gives -ENXIO.
TEST(iomap_seek, holes_and_data_from_mappings_and_the_page_cache)
{
    struct case_ {
        const char *what;
        int whence;
        loff_t pos;
        loff_t want;
        bool cache_in_unwritten; // page 3 (inside the unwritten extent) is cached
    } cases[] = {
        {"SEEK_HOLE in data finds the hole", SEEK_HOLE, 100, 8192, false},
        {"SEEK_HOLE in a hole stays", SEEK_HOLE, 9000, 9000, false},
        {"SEEK_HOLE in an uncached unwritten extent stays", SEEK_HOLE, 12288 + 10, 12288 + 10, false},
        {"SEEK_HOLE at the size", SEEK_HOLE, 24576, -ENXIO, false},
        {"SEEK_HOLE negative", SEEK_HOLE, -1, -ENXIO, false},
        {"SEEK_DATA in a hole finds the next data", SEEK_DATA, 8192, 16384, false},
        {"SEEK_DATA at the size", SEEK_DATA, 24576, -ENXIO, false},
        {"SEEK_DATA negative", SEEK_DATA, -5, -ENXIO, false},
        {"SEEK_DATA in an unwritten extent: the first cached data", SEEK_DATA, 12288, 16384, false},
        {"SEEK_DATA in an unwritten extent with a cached page", SEEK_DATA, 12288, 12288, true},
        {"SEEK_DATA past the last data", SEEK_DATA, 20480, -ENXIO, false},
    };
    for (const case_ &c : cases) {
        run([&] {
            // data [0, 8192), hole [8192, 12288), unwritten [12288, 16384), data [16384, 20480),
            // hole [20480, 24576).
            fixture x(12, 24576,
                      {{0, 8192, IOMAP_MAPPED, 0, A}, {8192, 4096, IOMAP_HOLE, 0, 0},
                       {12288, 4096, IOMAP_UNWRITTEN, 0, A + 12288}, {16384, 4096, IOMAP_MAPPED, 0, A + 16384},
                       {20480, 4096, IOMAP_HOLE, 0, 0}});
            if (c.cache_in_unwritten) {
                // Reading brings page 3 into the cache, and dropping the reference leaves it there
                // for the seek to find.
                folio *f = x.read(3);
                ASSERT_FALSE(IS_ERR(f));
                folio_put(f);
            }
            loff_t got = c.whence == SEEK_HOLE ? iomap_seek_hole(x.ino, c.pos, &tb_ops)
                                                : iomap_seek_data(x.ino, c.pos, &tb_ops);
            EXPECT_EQ(got, c.want) << c.what;
        });
    }
    run([] {
        // The extent runs to 16384, past the size of 10000, so the hole at the end of the file
        // must be reported at the size and not at the extent's end.
        fixture x(12, 10000, {{0, 16384, IOMAP_MAPPED, 0, A}});
        EXPECT_EQ(iomap_seek_hole(x.ino, 0, &tb_ops), 10000) << "no holes: the size";
        EXPECT_EQ(iomap_seek_data(x.ino, 9999, &tb_ops), 9999);
        // Seeking passes the file system's error on unchanged, unlike iomap_bmap, which turns it
        // into 0.
        x.t.begin_error = -EIO;
        EXPECT_EQ(iomap_seek_hole(x.ino, 0, &tb_ops), -EIO);
        EXPECT_EQ(iomap_seek_data(x.ino, 0, &tb_ops), -EIO);
    });
}

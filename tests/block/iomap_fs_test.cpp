// iomap's page-cache I/O against a test file system whose begin method answers from a table of
// extents (hole, delayed, mapped, unwritten, inline, shared, new; a validity cookie) over a
// memory disk, with 1024- and 4096-byte blocks: the per-folio block state and the folio
// operations, reads (single folios and readahead, zeroing without I/O, merged bios, inline
// data), buffered writes, zeroing and the truncation tail, unsharing, write faults and the
// release of delayed allocations.  Expected disk traffic and contents are worked out by hand
// from the table and the disk's byte pattern.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vorel/iomap.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

#include "tests/uaccess/user_space.h"
#include "block_env.h"
#include "iomap_tablefs.h"

using namespace vorel;
using block_test::run;
using test_uspace::user_space;

using namespace iomap_fs_test;

// Walks one four-block folio through its whole life with block state: attaching, setting bits,
// holding back the folio flag during a read, release, invalidation and re-creation. The steps
// depend on each other, since every expected bit pattern is the sum of the calls before it.
TEST(iomap_block_state, bits_follow_the_layout_and_the_folio_is_up_to_date_only_when_every_block_is)
{
    run([] {
        fixture x(10, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
        folio *f = __filemap_get_folio(x.mapping(), 0, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(f));
        // Taken before the state is attached, so the count can be checked both one higher now and
        // back at this value once the state is freed.
        int refs = folio_ref_count(f);
        folio_block_state *ifs = ifs_alloc(x.ino, f, 0);
        ASSERT_NE(ifs, nullptr);
        EXPECT_EQ(folio_ifs(f), ifs);
        EXPECT_TRUE(folio_test_private(f));
        EXPECT_EQ(folio_ref_count(f), refs + 1) << "the state holds a folio reference";
        // Four blocks: 8 + 4 bytes, bits 0-3 up to date, bits 4-7 dirty.
        EXPECT_EQ(ifs->state[0], 0u);
        // Offset 2048 / 1024 is block 2, so this sets bit 2 of the up-to-date half.
        iomap_set_range_uptodate(f, 2048, 1);
        EXPECT_EQ(ifs->state[0], 1u << 2);
        // [1024, 3072) covers blocks 1 and 2. The dirty bits start after the four up-to-date bits,
        // which gives bits 4 + 1 and 4 + 2. Block 1 is thus dirty without being up to date,
        // because the two halves are independent.
        iomap_set_range_dirty(f, 1024, 2048);
        EXPECT_EQ(ifs->state[0], (1u << 2) | (1u << 5) | (1u << 6));
        EXPECT_TRUE(iomap_is_partially_uptodate(f, 2048, 1024));
        EXPECT_FALSE(iomap_is_partially_uptodate(f, 2000, 100)) << "touches block 1";
        // Adds blocks 0 and 1, so bits 0 to 2 are now set and the missing block 3 alone keeps the
        // folio flag clear.
        iomap_set_range_uptodate(f, 0, 2048);
        EXPECT_FALSE(folio_test_uptodate(f));
        // A read in flight: the last block does not end the folio.
        ifs->read_bytes_pending = 1024;
        // All four up-to-date bits are set after this call, yet the folio flag must wait while
        // bytes are pending, since the end of the read is what completes the folio.
        iomap_set_range_uptodate(f, 3072, 1024);
        EXPECT_FALSE(folio_test_uptodate(f));
        ifs->read_bytes_pending = 0;
        // The bits were already set by the previous call. Repeating it with nothing pending makes
        // the full-folio check run again, and this time it sets the flag.
        iomap_set_range_uptodate(f, 3072, 1024);
        EXPECT_TRUE(folio_test_uptodate(f));

        // Dirty: release refused and the state kept; clean: freed.
        filemap_dirty_folio(x.mapping(), f);
        EXPECT_FALSE(iomap_release_folio(f, GFP_KERNEL));
        EXPECT_EQ(folio_ifs(f), ifs);
        // A partial invalidation keeps it; a whole one cancels the dirty state and frees it.
        iomap_invalidate_folio(f, 0, 1024);
        EXPECT_EQ(folio_ifs(f), ifs);
        iomap_invalidate_folio(f, 0, PAGE_SIZE);
        EXPECT_EQ(folio_ifs(f), nullptr);
        EXPECT_FALSE(folio_test_dirty(f));
        // Freeing the state gives back the reference it took, so the count returns to its starting
        // value.
        EXPECT_EQ(folio_ref_count(f), refs);
        // Dirtying through the folio operation makes state with every block dirty and up to date.
        iomap_dirty_folio(x.mapping(), f);
        ifs = folio_ifs(f);
        ASSERT_NE(ifs, nullptr);
        // Bits 0-3 are set because the folio was already up to date when the state was made, and
        // bits 4-7 because the whole folio was dirtied: 0x0f | 0xf0.
        EXPECT_EQ(ifs->state[0], 0xffu);
        folio_unlock(f);
        folio_put(f);
    });
}

// With 4096-byte blocks one block fills the folio, so the folio's own flags say everything and no
// per-block state is attached, neither by a read nor by a direct request.
TEST(iomap_block_state, single_block_folios_never_get_state)
{
    run([] {
        fixture x(12, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
        // Page 1 begins at file offset 4096, so its contents come from disk address A + 4096.
        folio *f = x.read(1);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(folio_test_uptodate(f));
        EXPECT_EQ(folio_ifs(f), nullptr);
        EXPECT_TRUE(is_disk(f, 0, PAGE_SIZE, A + PAGE_SIZE));
        folio_lock(f);
        // A null result here means that no state is needed, not that memory ran out, so it must
        // not be taken for a failure.
        EXPECT_EQ(ifs_alloc(x.ino, f, 0), nullptr);
        folio_unlock(f);
        folio_put(f);
    });
}

// Table-driven: each case builds its own file system, reads one folio and compares the result, the
// bios that reached the disk, the folio's bytes and the number of warnings.
TEST(iomap_read, blocks_are_read_zeroed_or_copied_as_the_table_says)
{
    // Page alignment keeps the full 4096 bytes of the mapping inside one page, which inline data
    // has to respect.
    alignas(4096) static char inline_buf[4096];
    std::memset(inline_buf, 0, sizeof inline_buf);
    // Copies exactly the 24 characters without the terminator, matching the file size of 24 in the
    // inline case.
    std::memcpy(inline_buf, "inline bytes of the file", 24);
    struct seen {
        u64 sector;
        u32 size;
    };
    // One read: bits is the block shift, index the page to read, and want either 0 or the negative
    // error expected. The bios are listed in the order in which they are issued.
    struct case_ {
        const char *what;
        unsigned bits;
        loff_t size;
        std::vector<ext> table;
        pgoff_t index;
        int want; // 0: up to date
        std::vector<seen> bios;
        // Ranges of the folio: disk bytes from addr (addr != 0), else zeros.
        struct range {
            // A half-open range of folio offsets. For disk-backed ranges addr is the disk address
            // of the byte at from, not of the start of the folio.
            size_t from, to;
            u64 addr;
        };
        // In the second case the size is 4096 + 1500 = 5596. Page 1 starts with a new block,
        // zeroed; the block [5120, 6144) holds the end of file and is read whole, 1024 bytes; the
        // blocks from 6144 on are zeroed. The inline cases leave this list empty because their
        // contents are compared separately.
        std::vector<range> expect;
    } cases[] = {
        {"two extents next to each other on the disk share one bio; hole, unwritten and new are zeroed",
         10,
         16384,
         {{0, 1024, IOMAP_MAPPED, 0, A},
          {1024, 1024, IOMAP_MAPPED, 0, A + 1024},
          {2048, 1024, IOMAP_HOLE, 0, 0},
          {3072, 1024, IOMAP_UNWRITTEN, 0, A + 3072},
          {4096, 1024, IOMAP_MAPPED, IOMAP_F_NEW, A + 4096},
          {5120, 11264, IOMAP_MAPPED, 0, A + 5120}},
         0,
         0,
         {{A / 512, 2048}},
         {{0, 2048, A}, {2048, 4096, 0}}},
        {"blocks wholly past the end of file are zeroed without I/O", 10, 4096 + 1500,
         {{0, 4096, IOMAP_HOLE, 0, 0}, {4096, 1024, IOMAP_MAPPED, IOMAP_F_NEW, A}, {5120, 3072, IOMAP_MAPPED, 0, A + 5120}},
         1, 0, {{(A + 5120) / 512, 1024}}, {{0, 1024, 0}, {1024, 2048, A + 5120}, {2048, 4096, 0}}},
        {"a delayed extent reads as zeros", 12, 8192, {{0, 8192, IOMAP_DELALLOC, 0, 0}}, 1, 0, {}, {{0, 4096, 0}}},
        {"a 4096-byte block file: one bio per folio", 12, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}}, 2, 0,
         {{(A + 8192) / 512, 4096}}, {{0, 4096, A + 8192}}},
        {"inline data is copied and the rest zeroed", 12, 24, {{0, 4096, IOMAP_INLINE, 0, 0, inline_buf}}, 0, 0, {}, {}},
        {"inline data larger than its mapping", 12, 5000, {{0, 4096, IOMAP_INLINE, 0, 0, inline_buf}}, 0, -EIO, {}, {}},
        {"an inline mapping without data", 12, 100, {{0, 4096, IOMAP_INLINE, 0, 0, nullptr}}, 0, -EIO, {}, {}},
    };
    for (const case_ &c : cases) {
        run([&] {
            fixture x(c.bits, c.size, c.table);
            warn_capture w;
            folio *f = x.read(c.index);
            if (c.want) {
                EXPECT_TRUE(IS_ERR(f)) << c.what;
                if (IS_ERR(f))
                    EXPECT_EQ(PTR_ERR(f), c.want) << c.what;
                // A malformed inline mapping must be reported once, not once per block or per
                // retry.
                EXPECT_EQ(w.traps, 1) << c.what;
                // Leaves just the lambda given to run, so the loop goes on with the next case.
                // There is no folio to check or put here.
                return;
            }
            ASSERT_FALSE(IS_ERR(f)) << c.what << " " << PTR_ERR(f);
            EXPECT_TRUE(folio_test_uptodate(f)) << c.what;
            // The counts must agree before the loop below indexes both lists, hence an assertion
            // that stops this case.
            ASSERT_EQ(x.md->seen.size(), c.bios.size()) << c.what;
            for (size_t i = 0; i < c.bios.size(); i++) {
                EXPECT_EQ(x.md->seen[i].sector, c.bios[i].sector) << c.what;
                EXPECT_EQ(x.md->seen[i].size, c.bios[i].size) << c.what;
            }
            for (const auto &r : c.expect)
                EXPECT_TRUE(r.addr ? is_disk(f, r.from, r.to, r.addr) : is_value(f, r.from, r.to, 0))
                    << c.what << " [" << r.from << ", " << r.to << ")";
            // Only the first 24 bytes belong to the file. The rest of the page must be zeroed,
            // since it can be seen through a mapping of the file.
            if (c.table[0].type == IOMAP_INLINE) {
                EXPECT_EQ(std::memcmp(data(f), inline_buf, 24), 0) << c.what;
                EXPECT_TRUE(is_value(f, 24, PAGE_SIZE, 0)) << c.what;
            }
            EXPECT_EQ(w.traps, 0) << c.what;
            folio_put(f);
        });
    }
}

// The failed read must still unlock the folio, or later waiters would sleep for good, and must
// leave it cached without the up-to-date flag so that its contents are not used.
TEST(iomap_read, a_read_error_leaves_the_folio_not_up_to_date)
{
    run([] {
        fixture x(10, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
        // The error is tied to the first sector of page 0, which is where the bio for this read
        // starts.
        x.md->inject.push_back({A / 512, BLK_STS_IOERR});
        folio *f = x.read(0);
        EXPECT_TRUE(IS_ERR(f));
        if (IS_ERR(f))
            EXPECT_EQ(PTR_ERR(f), -EIO);
        // The lookup returns the folio with a reference of its own, which is put at the end of the
        // test.
        folio *c = x.cached(0);
        ASSERT_FALSE(IS_ERR(c));
        EXPECT_FALSE(folio_test_uptodate(c));
        EXPECT_FALSE(folio_test_locked(c));
        folio_put(c);
    });
}

TEST(iomap_read, readahead_builds_one_bio_across_folios_of_a_contiguous_extent)
{
    run([] {
        fixture x(10, 65536, {{0, 8192, IOMAP_MAPPED, 0, A}, {8192, 4096, IOMAP_HOLE, 0, 0}, {12288, 53248, IOMAP_MAPPED, 0, A + 12288}});
        readahead_control rac = {};
        rac.mapping = x.mapping();
        rac.index = 0;
        // Held shared while folios are added and read, so that a truncation or hole punch, which
        // takes it exclusively, cannot run in between.
        filemap_invalidate_lock_shared(x.mapping());
        // Asks for four pages starting at index 0. The last argument is the lookahead size; 0
        // places no marker for a further asynchronous round.
        page_cache_ra_unbounded(&rac, 4, 0);
        filemap_invalidate_unlock_shared(x.mapping());
        // Pages 0-1 in one bio, page 2 a hole, page 3 in a second bio (a new extent).
        ASSERT_EQ(x.md->seen.size(), 2u);
        EXPECT_EQ(x.md->seen[0].sector, A / 512);
        EXPECT_EQ(x.md->seen[0].size, 8192u);
        EXPECT_TRUE(x.md->seen[0].opf & REQ_RAHEAD);
        EXPECT_EQ(x.md->seen[1].sector, (A + 12288) / 512);
        // The extent goes on to 65536, but the request ends after page 3, so the second bio
        // carries one page.
        EXPECT_EQ(x.md->seen[1].size, 4096u);
        for (pgoff_t i = 0; i < 4; i++) {
            folio *f = x.cached(i);
            ASSERT_FALSE(IS_ERR(f)) << i;
            // Readahead does not wait for its I/O. Completion unlocks the folio, so the flag and
            // the bytes may be examined only after this wait.
            folio_wait_locked(f);
            EXPECT_TRUE(folio_test_uptodate(f)) << i;
            EXPECT_TRUE(i == 2 ? is_value(f, 0, PAGE_SIZE, 0) : is_disk(f, 0, PAGE_SIZE, A + i * PAGE_SIZE)) << i;
            folio_put(f);
        }
    });
}

// A buffered write has to fill just those blocks it covers in part, and the source of the fill
// depends on the extent: the disk for old mapped blocks, zeros for new and unwritten ones.
TEST(iomap_write, a_one_byte_write_reads_only_its_block_and_whole_folio_writes_read_nothing)
{
    run([] {
        fixture x(10, 16384, {{0, 8192, IOMAP_MAPPED, 0, A}, {8192, 4096, IOMAP_MAPPED, IOMAP_F_NEW, A + 8192},
                              {12288, 4096, IOMAP_UNWRITTEN, 0, A + 12288}});
        u8 one = 0xee;
        // Byte 2500 lies in block 2, [2048, 3072), so one block is read from A + 2048 and the
        // other three are left alone.
        EXPECT_EQ(x.write(2500, &one, 1), 1);
        ASSERT_EQ(x.md->seen.size(), 1u);
        EXPECT_EQ(x.md->seen[0].sector, (A + 2048) / 512);
        EXPECT_EQ(x.md->seen[0].size, 1024u);
        folio *f = x.cached(0);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_FALSE(folio_test_uptodate(f));
        EXPECT_TRUE(folio_test_dirty(f));
        ASSERT_NE(folio_ifs(f), nullptr);
        EXPECT_EQ(folio_ifs(f)->state[0], (1u << 2) | (1u << 6)) << "block 2 up to date and dirty, nothing else";
        EXPECT_TRUE(is_disk(f, 2048, 2500, A + 2048));
        EXPECT_EQ(data(f)[2500], 0xee);
        EXPECT_TRUE(is_disk(f, 2501, 3072, A + 2501));
        folio_put(f);

        // One byte into a new block and into an unwritten one: zeroed, never read.
        x.md->seen.clear();
        // Offset 1500 of page 2 is inside its block 1, [1024, 2048), so the bytes on both sides of
        // the written one have to be zeroed.
        EXPECT_EQ(x.write(8192 + 1500, &one, 1), 1);
        EXPECT_EQ(x.write(12288 + 10, &one, 1), 1);
        EXPECT_TRUE(x.md->seen.empty());
        f = x.cached(2);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(is_value(f, 1024, 1500, 0));
        EXPECT_TRUE(is_value(f, 1501, 2048, 0));
        folio_put(f);

        // A whole folio: nothing read, no block state.
        static u8 page[4096];
        std::memset(page, 0x5a, sizeof page);
        // This extent is mapped and not new, so a partial write here would have to read. Covering
        // the whole folio makes every old byte irrelevant.
        EXPECT_EQ(x.write(4096, page, sizeof page), 4096);
        EXPECT_TRUE(x.md->seen.empty());
        f = x.cached(1);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(folio_test_uptodate(f));
        EXPECT_EQ(folio_ifs(f), nullptr);
        folio_put(f);
    });
}

// A fault after some progress ends the write with a short count instead of an error, and the
// position moves by that count.
TEST(iomap_write, a_write_whose_buffer_faults_half_way_keeps_what_was_copied)
{
    run([] {
        fixture x(10, 16384, {{0, 16384, IOMAP_MAPPED, 0, A}});
        user_space us;
        constexpr u32 UA = 0x32000000;
        us.map_range(UA, PAGE_SIZE); // the second page is not mapped
        // The pattern repeats every 61 bytes, which divides neither the block nor the page size,
        // so data copied from the wrong block or page offset would not match.
        for (u32 i = 0; i < PAGE_SIZE; i++)
            us.at(UA + i) = u8(0x40 + i % 61);
        kiocb k;
        init_sync_kiocb(&k, &x.fk);
        k.ki_pos = 1024;
        iov_iter it;
        // [1024, 4096) of the folio from UA + 2048: 2048 bytes are there, then the fault.
        iov_iter_ubuf(&it, WRITE, user_space::ptr(UA + 2048), 3072);
        // The source starts 2048 bytes before the end of the mapped page, so 2048 of the 3072
        // bytes asked for arrive and the position becomes 1024 + 2048 = 3072.
        EXPECT_EQ(iomap_file_buffered_write(&k, &it, &tb_ops, &tb_write_ops, nullptr), 2048);
        EXPECT_EQ(k.ki_pos, 3072);
        folio *f = x.cached(0);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_FALSE(folio_test_uptodate(f));
        ASSERT_NE(folio_ifs(f), nullptr);
        // The mask keeps the up-to-date half. The copied bytes are [1024, 3072), exactly blocks 1
        // and 2.
        EXPECT_EQ(folio_ifs(f)->state[0] & 0xf, (1u << 1) | (1u << 2)) << "blocks 0 and 3 never became up to date";
        bool same = true;
        // Folio byte 1024 + i came from user offset 2048 + i, so the expected value is computed
        // from the latter.
        for (u32 i = 0; i < 2048; i++)
            same &= data(f)[1024 + i] == u8(0x40 + (2048 + i) % 61);
        EXPECT_TRUE(same);
        folio_put(f);
    });
}

// Guards against exposing old page memory: a block may be marked up to date only if each of its
// bytes was either copied or zeroed, even when the copy stops short.
TEST(iomap_write, a_short_copy_into_new_blocks_leaves_zeros_in_every_block_marked_up_to_date)
{
    run([] {
        fixture x(10, 16384, {{0, 16384, IOMAP_MAPPED, IOMAP_F_NEW, A}});
        user_space us;
        constexpr u32 UA = 0x33000000;
        us.map_range(UA, PAGE_SIZE);
        for (u32 i = 0; i < PAGE_SIZE; i++)
            us.at(UA + i) = 0xcc;
        kiocb k;
        init_sync_kiocb(&k, &x.fk);
        k.ki_pos = 1536;
        iov_iter it;
        // [1536, 3584) asked, 1024 bytes readable: blocks 1 and 3 are prepared for the first try.
        iov_iter_ubuf(&it, WRITE, user_space::ptr(UA + PAGE_SIZE - 1024), 2048);
        // The copy covers [1536, 2560). It starts in the middle of block 1 and stops in the middle
        // of block 2, so both are partly written.
        EXPECT_EQ(iomap_file_buffered_write(&k, &it, &tb_ops, &tb_write_ops, nullptr), 1024);
        EXPECT_TRUE(x.md->seen.empty()) << "new blocks are never read";
        folio *f = x.cached(0);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(is_value(f, 1024, 1536, 0));
        EXPECT_TRUE(is_value(f, 1536, 2560, 0xcc));
        // Blocks 0 and 3 received no data. Whether they end up marked is left open, but if one is
        // marked, it must hold zeros.
        for (unsigned b = 0; b < 4; b++)
            if (iomap_is_partially_uptodate(f, b * 1024, 1024) && b != 1 && b != 2)
                EXPECT_TRUE(is_value(f, b * 1024, (b + 1) * 1024, 0)) << "block " << b;
        // Block 2 lay wholly inside the range first asked for and needed no zeroing then. Once the
        // copy ended at 2560, its remaining 512 bytes had to be cleared as well.
        EXPECT_TRUE(is_value(f, 2560, 3072, 0));
        folio_put(f);
    });
}

// The steps share one file system, so the counters and the disk log are reset before each step
// that checks them.
TEST(iomap_write, begin_failures_stale_mappings_and_no_wait)
{
    run([] {
        fixture x(10, 8192, {{0, 8192, IOMAP_MAPPED, 0, A}, {8192, 8192, IOMAP_INLINE, 0, 0, nullptr}});
        u8 b[16] = {1, 2, 3};
        // An inline mapping away from the start of the file is refused: the page made past the
        // size for a write of all of it goes again.
        {
            static u8 page[4096];
            warn_capture w;
            EXPECT_EQ(x.write(8192, page, sizeof page), -EIO);
            EXPECT_EQ(w.traps, 1);
            folio *gone = x.cached(2);
            // An expectation does not stop the test, so a folio found against expectation still
            // has its reference put.
            EXPECT_TRUE(IS_ERR(gone));
            if (!IS_ERR(gone))
                folio_put(gone);
            // The refused write began exactly at the end of file and would have grown it to 12288.
            // The size may change only for data that was accepted.
            EXPECT_EQ(i_size_read(x.ino), 8192);
        }
        // A non-blocking write that needs a read: -EAGAIN, nothing read.
        x.md->seen.clear();
        // Byte 100 covers block 0 in part, and that block is neither cached nor new, so the write
        // could proceed only by waiting for the disk.
        EXPECT_EQ(x.write(100, b, 1, IOCB_NOWAIT), -EAGAIN);
        EXPECT_TRUE(x.md->seen.empty());
        // A mapping gone stale while the folio was got is asked for again.
        x.t.begins = 0;
        // The first mapping carries a cookie that fails the validity check made once the folio is
        // locked. No byte is copied under it, begin is called again, and the write completes in
        // full with two calls.
        x.t.given_cookie = 99;
        EXPECT_EQ(x.write(4096, b, 16), 16);
        EXPECT_EQ(x.t.begins, 2u);
        // A begin error before any progress is the result.
        x.t.begin_error = -ENOSPC;
        EXPECT_EQ(x.write(0, b, 16), -ENOSPC);
    });
}

// Inline data has no disk block behind it, so the write must store the new bytes into the buffer
// given by the mapping as well as into the folio.
TEST(iomap_write, inline_data_is_written_back_into_the_mapping)
{
    run([] {
        alignas(4096) static char inline_buf[4096];
        std::memset(inline_buf, 0, sizeof inline_buf);
        std::memcpy(inline_buf, "0123456789", 10);
        fixture x(12, 10, {{0, 4096, IOMAP_INLINE, 0, 0, inline_buf}});
        EXPECT_EQ(x.write(4, "abc", 3), 3);
        // Bytes 4 to 6 are replaced while 0-3 and 7-9 keep their old values, and this holds right
        // after the write, without any writeback.
        EXPECT_EQ(std::memcmp(inline_buf, "0123abc789", 10), 0);
        EXPECT_TRUE(x.md->seen.empty());
    });
    // Inline data that would run past its page is refused with a warning and -EIO, once: the
    // write does not retry a refusal of everything it copied.
    run([] {
        alignas(4096) static char two_pages[8192];
        std::memset(two_pages, 0, sizeof two_pages);
        // The mapping covers 4096 bytes starting 100 bytes into a page, so it would end at 4196,
        // in the next page.
        fixture x(12, 10, {{0, 4096, IOMAP_INLINE, 0, 0, two_pages + 100}});
        warn_capture w;
        EXPECT_EQ(x.write(4, "abc", 3), -EIO);
        EXPECT_EQ(w.traps, 1);
        // File position 4 corresponds to buffer byte 100 + 4, which must be untouched after the
        // refusal.
        EXPECT_EQ(two_pages[104], 0);
    });
}

// Holes and unwritten extents already read as zeros, so zeroing them would only create dirty
// folios and allocate space. The did_zero result tells the caller whether any byte was really
// zeroed.
TEST(iomap_zero, zeroing_skips_holes_and_unwritten_extents_and_zeroes_the_rest)
{
    run([] {
        fixture x(10, 16384, {{0, 4096, IOMAP_MAPPED, 0, A}, {4096, 4096, IOMAP_HOLE, 0, 0},
                              {8192, 4096, IOMAP_UNWRITTEN, 0, A + 8192}, {12288, 4096, IOMAP_MAPPED, 0, A + 12288}});
        struct case_ {
            loff_t pos, len;
            bool did_zero;
        } cases[] = {{4096, 8192, false}, {1000, 2000, true}};
        for (const case_ &c : cases) {
            // Starts false for each case, so that a true result from one cannot pass for the
            // result of another.
            bool did = false;
            EXPECT_EQ(iomap_zero_range(x.ino, c.pos, c.len, &did, &tb_ops, &tb_write_ops, nullptr), 0) << c.pos;
            EXPECT_EQ(did, c.did_zero) << c.pos;
        }
        // The first case spans exactly pages 1 and 2, so a folio in either would mean that the
        // skipped extents were touched.
        EXPECT_TRUE(IS_ERR(x.cached(1))) << "nothing cached for the hole";
        EXPECT_TRUE(IS_ERR(x.cached(2))) << "nor for the unwritten extent";
        folio *f = x.cached(0);
        ASSERT_FALSE(IS_ERR(f));
        // Block 0 read for the bytes before 1000, block 2 for those after 3000.
        EXPECT_TRUE(is_disk(f, 0, 1000, A));
        EXPECT_TRUE(is_value(f, 1000, 3000, 0));
        // The second case ends at 1000 + 2000 = 3000, inside block 2, whose last 72 bytes must
        // keep their disk contents.
        EXPECT_TRUE(is_disk(f, 3000, 3072, A + 3000));
        EXPECT_TRUE(folio_test_dirty(f));
        folio_put(f);

        // The truncation tail: nothing at a block boundary, else to the end of the block.
        bool did = false;
        x.md->seen.clear();
        // 13312 is 13 * 1024, a block boundary, so there is no partial block to clear and no folio
        // is brought in.
        EXPECT_EQ(iomap_truncate_page(x.ino, 13312, &did, &tb_ops, &tb_write_ops, nullptr), 0);
        EXPECT_FALSE(did);
        EXPECT_TRUE(IS_ERR(x.cached(3)));
        // 13412 is 100 bytes into its block, so the 924 bytes up to 14336 are zeroed. In page 3,
        // which starts at 12288, that is [1124, 2048).
        EXPECT_EQ(iomap_truncate_page(x.ino, 13312 + 100, &did, &tb_ops, &tb_write_ops, nullptr), 0);
        EXPECT_TRUE(did);
        f = x.cached(3);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(is_disk(f, 1024, 1124, A + 13312));
        EXPECT_TRUE(is_value(f, 1124, 2048, 0));
        EXPECT_FALSE(iomap_is_partially_uptodate(f, 2048, 1)) << "the next block was not touched";
        folio_put(f);
    });
}

// An unwritten extent can be skipped only if no dirty data lies over it in the cache. Here it
// does, and skipping would leave the 0x77 bytes visible in the range that was to be zeroed.
TEST(iomap_zero, dirty_cache_over_an_unwritten_extent_is_written_back_once_and_mapped_again)
{
    run([] {
        fixture x(12, 16384, {{0, 16384, IOMAP_UNWRITTEN, 0, A}});
        // Makes the test file system's writeback turn the unwritten extent into a mapped one, so
        // the second begin gives a different answer.
        x.t.convert_on_writeback = true;
        static u8 page[4096];
        std::memset(page, 0x77, sizeof page);
        EXPECT_EQ(x.write(4096, page, sizeof page), 4096);
        // Drops the calls made by the write above, so that the count below belongs to the zeroing
        // alone.
        x.t.begins = 0;
        bool did = false;
        EXPECT_EQ(iomap_zero_range(x.ino, 4096 + 100, 200, &did, &tb_ops, &tb_write_ops, nullptr), 0);
        EXPECT_EQ(x.t.writepages_calls, 1u);
        // The first call reports the extent unwritten; after the writeback the second reports it
        // mapped, and the ordinary zeroing path does the work.
        EXPECT_EQ(x.t.begins, 2u);
        EXPECT_TRUE(did);
        folio *f = x.cached(1);
        ASSERT_FALSE(IS_ERR(f));
        // The zeroed file range [4196, 4396) is [100, 300) in page 1. The written bytes around it
        // must survive.
        EXPECT_TRUE(is_value(f, 0, 100, 0x77));
        EXPECT_TRUE(is_value(f, 100, 300, 0));
        EXPECT_TRUE(is_value(f, 300, 4096, 0x77));
        folio_put(f);
    });
}

// Unsharing changes no contents: it reads the shared blocks and dirties them, so that a later
// writeback stores them in blocks of their own.
TEST(iomap_unshare, shared_blocks_are_read_from_their_source_and_dirtied)
{
    run([] {
        fixture x(10, 12288, {{0, 4096, IOMAP_MAPPED, IOMAP_F_SHARED, A, nullptr, A + 0x8000},
                              {4096, 8192, IOMAP_MAPPED, 0, A + 4096}});
        // The start equals the file size, so the range is empty and begin is not even called.
        EXPECT_EQ(iomap_file_unshare(x.ino, 12288, 4096, &tb_ops, nullptr), 0) << "past the size: nothing";
        EXPECT_EQ(x.t.begins, 0u);
        // The length reaches far past the size of 12288 and is cut to it.
        EXPECT_EQ(iomap_file_unshare(x.ino, 0, 1 << 20, &tb_ops, nullptr), 0);
        folio *f = x.cached(0);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_TRUE(folio_test_uptodate(f));
        EXPECT_TRUE(folio_test_dirty(f));
        // The record carries two addresses, and the bytes must come from A, not from A + 0x8000.
        EXPECT_TRUE(is_disk(f, 0, PAGE_SIZE, A));
        folio_put(f);
        EXPECT_TRUE(IS_ERR(x.cached(1))) << "unshared extents are skipped";
    });
}

// Each case prepares an up-to-date cached folio, alters one condition and calls the write-fault
// handler on it. The result also decides who owns the folio lock afterwards.
TEST(iomap_fault, write_faults_give_a_locked_dirty_folio_or_the_fault_result_of_the_error)
{
    struct case_ {
        const char *what;
        pgoff_t index;
        bool truncate;
        int begin_error;
        unsigned want;
    } cases[] = {
        {"an up-to-date folio", 0, false, 0, VM_FAULT_PAGE_LOCKED},
        {"a folio truncated away", 0, true, 0, VM_FAULT_NO_PAGE},
        {"a folio past the end of file", 3, false, 0, VM_FAULT_NO_PAGE},
        {"no memory", 0, false, -ENOMEM, VM_FAULT_OOM},
        {"try again", 0, false, -EAGAIN, VM_FAULT_NO_PAGE},
        {"an I/O error", 0, false, -EIO, VM_FAULT_BUS_ERROR},
    };
    for (const case_ &c : cases) {
        run([&] {
            fixture x(10, 8192 + 10, {{0, 16384, IOMAP_MAPPED, 0, A}});
            // Page 3 starts at 12288 and is past the end with either size. With 8192 the file also
            // ends exactly on a page boundary.
            i_size_write(x.ino, c.index == 3 ? 8192 : 8192 + 10);
            // The reference taken here is kept until the end of the case, so f stays valid even
            // after truncation has removed it from the cache.
            folio *f = __filemap_get_folio(x.mapping(), c.index, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
            ASSERT_FALSE(IS_ERR(f));
            folio_set_uptodate(f);
            folio_unlock(f);
            // After this the folio no longer belongs to the mapping. The handler has to notice
            // that once it holds the folio lock, because the page it was given may have been
            // truncated in the meantime.
            if (c.truncate)
                truncate_inode_pages(x.mapping(), 0);
            x.t.begin_error = c.begin_error;
            vm_area_struct vma = {};
            vma.file = &x.fk;
            vm_fault vmf = {};
            vmf.vma = &vma;
            vmf.page = &f->p;
            EXPECT_EQ(iomap_page_mkwrite(&vmf, &tb_ops, nullptr), c.want) << c.what;
            // Success hands the locked folio to the caller, so the test unlocks it. On each other
            // result the handler must have dropped the lock itself.
            if (c.want == VM_FAULT_PAGE_LOCKED) {
                EXPECT_TRUE(folio_test_locked(f)) << c.what;
                EXPECT_TRUE(folio_test_dirty(f)) << c.what;
                folio_unlock(f);
            } else {
                EXPECT_FALSE(folio_test_locked(f)) << c.what;
            }
            folio_put(f);
        });
    }
}

namespace iomap_fs_test {
// The punch callback: it logs offset and length, not offset and end, in call order. The test
// compares that list with its expectation, so order and splitting of the punches matter.
void record_punch(inode *, loff_t off, loff_t len, iomap *) { fs->punches.push_back({off, len}); }
} // namespace iomap_fs_test

// After a failed or short write over delayed extents, reservations not backed by dirty data must
// be given back, while those under dirty blocks must stay, as writeback will need them.
TEST(iomap_delalloc, release_punches_what_no_dirty_cache_covers)
{
    // Folio states of pages 0-3 of a file of 1024-byte blocks: 'D' dirty (all blocks), 'C'
    // clean and up to date, '-' absent, 'P' dirty in blocks 0 and 2 only.
    struct case_ {
        const char *states;
        // The range to release is [start, end), and it may begin inside a block or run past the
        // size. For "DC-P" page 0 is dirty and kept, pages 1 and 2 form one punch of 8192 bytes,
        // and page 3 loses its clean blocks 1 and 3, at 13312 and 15360.
        loff_t size, start, end;
        std::vector<std::pair<loff_t, loff_t>> punches;
    } cases[] = {
        {"DC-P", 16384, 0, 16384, {{4096, 8192}, {13312, 1024}, {15360, 1024}}},
        {"DC-P", 16384, 0, 20480, {{4096, 8192}, {13312, 1024}, {15360, 1024}, {16384, 4096}}},
        {"----", 16384, 0, 16384, {{0, 16384}}},
        {"DDDD", 16384, 0, 16384, {}},
        {"CDCC", 16384, 1000, 16384, {{1000, 3096}, {8192, 8192}}},
    };
    for (const case_ &c : cases) {
        run([&] {
            fixture x(10, c.size, {{0, 1 << 20, IOMAP_DELALLOC, 0, 0}});
            for (pgoff_t i = 0; i < 4; i++) {
                char s = c.states[i];
                if (s == '-')
                    continue;
                folio *f = __filemap_get_folio(x.mapping(), i, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
                ASSERT_FALSE(IS_ERR(f));
                std::memset(data(f), 0, PAGE_SIZE);
                folio_set_uptodate(f);
                if (s == 'D') {
                    // Marks every block dirty through the folio operation, so the whole page is
                    // kept.
                    iomap_dirty_folio(x.mapping(), f);
                } else if (s == 'P') {
                    // The state is attached first so that single blocks can be marked. The plain
                    // filemap call then sets the folio's dirty flag without touching the block
                    // bits, whereas the iomap operation would mark all four blocks dirty.
                    ifs_alloc(x.ino, f, 0);
                    iomap_set_range_dirty(f, 0, 1024);
                    iomap_set_range_dirty(f, 2048, 1024);
                    filemap_dirty_folio(x.mapping(), f);
                }
                folio_unlock(f);
                folio_put(f);
            }
            iomap dummy = {};
            // Held exclusively so that no folio can be added to the cache between looking for
            // dirty data and punching the range.
            filemap_invalidate_lock(x.mapping());
            iomap_write_delalloc_release(x.ino, c.start, c.end, 0, &dummy, record_punch);
            filemap_invalidate_unlock(x.mapping());
            EXPECT_EQ(x.t.punches, c.punches) << c.states << " " << c.start << "-" << c.end;
        });
    }
}

TEST(iomap_bad_mappings, a_file_system_answering_nonsense_gets_errors_never_a_crash_or_stale_bytes)
{
    // Each table is what begin answers for every position: mappings that do not cover it, of
    // length 0, stale, of an unknown type, inline without data; the read, the write and the
    // zeroing each end with an error or do their work, and a folio read never shows disk bytes
    // for the blocks the mapping does not say are mapped.
    struct case_ {
        const char *what;
        ext e;
        // Here 0 means that the read succeeds and yields zeros; an error means that the folio must
        // not become up to date.
        int want_read;
    } cases[] = {
        {"a mapping after the position", {4096, 4096, IOMAP_MAPPED, 0, A}, -EIO},
        {"a mapping of length 0", {0, 0, IOMAP_MAPPED, 0, A}, -EIO},
        {"a stale mapping", {0, 4096, IOMAP_MAPPED, IOMAP_F_STALE, A}, -EIO},
        {"an unknown type", {0, 1 << 20, 9, 0, A}, 0},
        {"inline without data", {0, 4096, IOMAP_INLINE, 0, 0, nullptr}, -EIO},
        {"a mapping far before the position", {-(loff_t(1) << 40), 4096, IOMAP_MAPPED, 0, A}, -EIO},
    };
    for (const case_ &c : cases) {
        run([&] {
            fixture x(10, 16384, {});
            warn_capture w;
            // Answer the same record whatever the position.
            x.t.table = {{0, 1 << 20, 0, 0, 0}};
            // A static member of a local struct serves as a plain function pointer but cannot
            // capture the loop variable, so the current record reaches it through the disk's
            // test_data.
            struct override_ops {
                static int begin(inode *, loff_t, loff_t, unsigned, iomap *m, iomap *)
                {
                    const ext &e = *static_cast<const ext *>(fs->md->test_data);
                    // The record is passed on as it stands, without fitting it to the position,
                    // and begin reports success. Detecting the bad mapping is thus left entirely
                    // to iomap.
                    m->offset = e.off;
                    m->length = e.len;
                    m->type = e.type;
                    m->flags = e.flags;
                    m->addr = e.addr;
                    m->bdev = fs->md->whole;
                    m->inline_data = e.inline_data;
                    return 0;
                }
            };
            // The cast removes const just to fit the untyped pointer; begin reads the record
            // through a const pointer again.
            x.md->test_data = const_cast<ext *>(&c.e);
            static const iomap_ops bad_ops = {.iomap_begin = override_ops::begin, .iomap_end = nullptr};
            folio *f = __filemap_get_folio(x.mapping(), 0, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
            ASSERT_FALSE(IS_ERR(f));
            iomap_read_ctx ctx = {&iomap_bio_read_ops, f, nullptr, nullptr, 0};
            iomap_read_folio(&bad_ops, &ctx, nullptr);
            folio_wait_locked(f);
            // The unknown type is the one case that reads successfully, and it must give zeros
            // although its record carries the disk address A.
            if (c.want_read)
                EXPECT_FALSE(folio_test_uptodate(f)) << c.what;
            else
                EXPECT_TRUE(folio_test_uptodate(f) && is_value(f, 0, PAGE_SIZE, 0)) << c.what;
            folio_put(f);
            u8 b[100] = {};
            kiocb k;
            init_sync_kiocb(&k, &x.fk);
            k.ki_pos = 50;
            // The source is kernel memory, so the copy itself cannot fault, and any failure stems
            // from the mapping.
            kvec v = {b, sizeof b};
            iov_iter it;
            iov_iter_kvec(&it, WRITE, &v, 1, sizeof b);
            vorel::ssize_t wr = iomap_file_buffered_write(&k, &it, &bad_ops, nullptr, nullptr);
            // Either the write is refused or all 100 bytes go in; a partial count would mean that
            // it stopped midway on a bad mapping.
            EXPECT_TRUE(wr == -EIO || wr == vorel::ssize_t(sizeof b)) << c.what << " " << wr;
            int z = iomap_zero_range(x.ino, 0, 8192, nullptr, &bad_ops, nullptr, nullptr);
            EXPECT_TRUE(z == -EIO || z == 0) << c.what << " " << z;
            // The read, the write and the zeroing may each warn about the same mapping, so the
            // check sets a lower bound, not an exact count.
            if (c.want_read)
                EXPECT_GE(w.traps, 1) << c.what;
        });
    }
}

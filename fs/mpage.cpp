// Multi-page bio I/O for block-mapped files.  A folio whose blocks map to consecutive disk
// blocks is read or written without buffer heads, and consecutive such folios share one bio
// while the disk blocks stay contiguous.  get_block is asked for a mapping of many blocks at
// once (a stand-alone buffer whose b_size is the length wanted) and its answer is reused for
// the folios that follow.  A folio that does not fit that simple case ("confused": it has
// buffers of its own, a hole before a mapped block, discontiguous blocks, data filled in by
// get_block, or no bio could be had) goes through the buffer-based folio operations instead.
#include <asm/cacheflush.h>
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/buffer_head.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/mpage.h>
#include <vorel/pagemap.h>
#include <vorel/string.h>
#include <vorel/writeback.h>

namespace vorel {

namespace {

char *folio_data(folio *f) { return static_cast<char *>(page_address(&f->p)); }

void zero_folio_tail(folio *f, size_t from)
{
    size_t size = folio_bytes(f);
    if (from < size) {
        memset(folio_data(f) + from, 0, size - from);
        flush_dcache_page(&f->p);
    }
}

// Ends the read of every folio of the bio: up to date exactly when the bio succeeded.
void mpage_read_end_io(bio *b)
{
    bool ok = b->status == BLK_STS_OK;
    folio_iter fi;
    for (bio_first_folio(&fi, b, 0); fi.f; bio_next_folio(&fi, b))
        folio_end_read(fi.f, ok);
    bio_put(b);
}

// Records a failed write on each folio's mapping and ends each folio's writeback.
void mpage_write_end_io(bio *b)
{
    int err = blk_status_to_errno(b->status);
    folio_iter fi;
    for (bio_first_folio(&fi, b, 0); fi.f; bio_next_folio(&fi, b)) {
        if (err)
            mapping_set_error(folio_file_mapping(fi.f), err);
        folio_end_writeback(fi.f);
    }
    bio_put(b);
}

bio *mpage_bio_submit(bio *b, bio_end_io_t *end_io)
{
    b->end_io = end_io;
    guard_bio_eod(b);
    submit_bio(b);
    return nullptr;
}

bio *mpage_bio_submit_read(bio *b) { return mpage_bio_submit(b, mpage_read_end_io); }
bio *mpage_bio_submit_write(bio *b) { return mpage_bio_submit(b, mpage_write_end_io); }

struct mpage_read_args {
    bio *b;
    folio *f;
    unsigned nr_pages;
    bool is_readahead;
    u64 last_block_in_bio;
    buffer_head map_bh;
    u64 first_logical_block;
    get_block_t get_block;
};

// get_block filled the folio's block itself: its mapping goes into the folio's buffer of that
// block (a folio of exactly one block needs no buffers and is simply up to date).
void map_buffer_to_folio(folio *f, buffer_head *bh, unsigned page_block)
{
    inode *inode = folio_file_mapping(f)->host;
    unsigned blocksize = 1u << inode->i_blkbits;
    buffer_head *head = folio_buffers(f);
    if (!head) {
        if (blocksize == folio_bytes(f)) {
            folio_set_uptodate(f);
            return;
        }
        head = create_empty_buffers(f, blocksize, 0);
    }
    buffer_head *page_bh = head;
    for (unsigned i = 0; i < page_block; i++)
        page_bh = page_bh->b_this_page;
    page_bh->b_state = bh->b_state;
    page_bh->b_bdev = bh->b_bdev;
    page_bh->b_blocknr = bh->b_blocknr;
}

// Reads one folio into the open bio (or a new one); the bio still open.
bio *do_mpage_readpage(mpage_read_args *args)
{
    folio *f = args->f;
    inode *inode = folio_file_mapping(f)->host;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocks_per_folio = unsigned(folio_bytes(f) >> blkbits);
    const unsigned blocksize = 1u << blkbits;
    buffer_head *map_bh = &args->map_bh;
    u64 blocks[PAGE_SIZE / 512 * 4];
    unsigned first_hole = blocks_per_folio;
    block_device *bdev = nullptr;
    bool fully_mapped = true, used_up = false;
    unsigned nblocks, relative_block;
    blk_opf_t opf = REQ_OP_READ;
    gfp_t gfp = mapping_gfp_mask(folio_file_mapping(f)) & GFP_KERNEL;
    if (args->is_readahead) {
        opf |= REQ_RAHEAD;
        gfp |= __GFP_NORETRY | __GFP_NOWARN;
    }

    if (folio_buffers(f) || blocks_per_folio > sizeof(blocks) / sizeof(blocks[0]))
        goto confused;
    {
        u64 block_in_file = u64(folio_pos(f)) >> blkbits;
        u64 last_block = block_in_file + ((u64(args->nr_pages) * PAGE_SIZE) >> blkbits);
        u64 last_block_in_file = (u64(i_size_read(inode)) + blocksize - 1) >> blkbits;
        if (last_block > last_block_in_file)
            last_block = last_block_in_file;
        unsigned page_block = 0;

        // The previous mapping may still cover the folio's first blocks.
        if (buffer_mapped(map_bh) && block_in_file > args->first_logical_block &&
            block_in_file < args->first_logical_block + (map_bh->b_size >> blkbits)) {
            unsigned map_offset = unsigned(block_in_file - args->first_logical_block);
            unsigned last = unsigned(map_bh->b_size >> blkbits) - map_offset;
            for (relative_block = 0;; relative_block++) {
                if (relative_block == last) {
                    clear_buffer_mapped(map_bh);
                    used_up = true;
                    break;
                }
                if (page_block == blocks_per_folio)
                    break;
                blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
                page_block++;
                block_in_file++;
            }
            bdev = map_bh->b_bdev;
        }

        // Then ask get_block for the rest of the batch.
        map_bh->b_folio = f;
        while (page_block < blocks_per_folio) {
            map_bh->b_state = 0;
            map_bh->b_size = 0;
            if (block_in_file < last_block) {
                map_bh->b_size = u32((last_block - block_in_file) << blkbits);
                if (args->get_block(inode, block_in_file, map_bh, 0))
                    goto confused;
                args->first_logical_block = block_in_file;
            }
            if (!buffer_mapped(map_bh)) {
                fully_mapped = false;
                if (first_hole == blocks_per_folio)
                    first_hole = page_block;
                page_block++;
                block_in_file++;
                continue;
            }
            // get_block copied the data into the folio: the buffers take it from here.
            if (buffer_uptodate(map_bh)) {
                map_buffer_to_folio(f, map_bh, page_block);
                goto confused;
            }
            if (first_hole != blocks_per_folio)
                goto confused; // a mapped block after a hole
            if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
                goto confused; // discontiguous
            nblocks = unsigned(map_bh->b_size >> blkbits);
            used_up = false;
            for (relative_block = 0;; relative_block++) {
                if (relative_block == nblocks) {
                    clear_buffer_mapped(map_bh);
                    used_up = true;
                    break;
                }
                if (page_block == blocks_per_folio)
                    break;
                blocks[page_block] = map_bh->b_blocknr + relative_block;
                page_block++;
                block_in_file++;
            }
            bdev = map_bh->b_bdev;
        }

        if (first_hole != blocks_per_folio) {
            zero_folio_tail(f, size_t(first_hole) << blkbits);
            if (first_hole == 0) {
                folio_end_read(f, true);
                return args->b;
            }
        } else if (fully_mapped) {
            folio_set_mappedtodisk(f);
        }

        // This folio continues the open bio only when its first block follows the bio's last.
        if (args->b && args->last_block_in_bio != blocks[0] - 1)
            args->b = mpage_bio_submit_read(args->b);
        for (;;) {
            if (!args->b) {
                args->b = bio_alloc(bdev, u16(min(args->nr_pages, BIO_MAX_VECS)), opf, gfp);
                if (!args->b)
                    goto confused;
                args->b->iter.sector = blocks[0] << (blkbits - 9);
            }
            if (bio_add_folio(args->b, f, size_t(first_hole) << blkbits, 0))
                break;
            args->b = mpage_bio_submit_read(args->b);
        }
        // A boundary mapping used up here, or a hole, ends the run now.
        if ((buffer_boundary(map_bh) && used_up) || first_hole != blocks_per_folio)
            args->b = mpage_bio_submit_read(args->b);
        else
            args->last_block_in_bio = blocks[blocks_per_folio - 1];
        return args->b;
    }

confused:
    if (args->b)
        args->b = mpage_bio_submit_read(args->b);
    if (!folio_test_uptodate(f))
        block_read_full_folio(f, args->get_block);
    else
        folio_unlock(f);
    return args->b;
}

} // namespace

void mpage_readahead(readahead_control *rac, get_block_t get_block)
{
    mpage_read_args args = {};
    args.get_block = get_block;
    args.is_readahead = true;
    while (folio *f = readahead_folio(rac)) {
        args.f = f;
        args.nr_pages = readahead_count(rac);
        args.b = do_mpage_readpage(&args);
        // A read that failed at once (the device gone, a mapping error) ends the batch: the
        // folios after this one are left to the caller.
        if (!folio_test_locked(f) && !folio_test_uptodate(f))
            break;
    }
    if (args.b)
        mpage_bio_submit_read(args.b);
}

int mpage_read_folio(folio *f, get_block_t get_block)
{
    mpage_read_args args = {};
    args.f = f;
    args.nr_pages = unsigned(folio_nr_pages(f));
    args.get_block = get_block;
    args.b = do_mpage_readpage(&args);
    if (args.b)
        mpage_bio_submit_read(args.b);
    return 0;
}

namespace {

struct mpage_write_args {
    bio *b;
    u64 last_block_in_bio;
    get_block_t get_block;
};

blk_opf_t wbc_to_write_flags(const writeback_control *wbc)
{
    if (wbc->integrity)
        return REQ_SYNC;
    if (wbc->flags & (WBC_PERIODIC | WBC_BACKGROUND))
        return REQ_BACKGROUND;
    return 0;
}

// Writes one locked dirty folio into the open bio (or a new one): 0, or the fallback's error.
int mpage_write_folio(writeback_control *wbc, folio *f, mpage_write_args *mpd)
{
    address_space *mapping = folio_file_mapping(f);
    inode *inode = mapping->host;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocks_per_folio = unsigned(folio_bytes(f) >> blkbits);
    const unsigned blocksize = 1u << blkbits;
    const loff_t i_size = i_size_read(inode);
    u64 blocks[PAGE_SIZE / 512 * 4];
    unsigned first_unmapped = blocks_per_folio;
    block_device *bdev = nullptr;
    bool boundary = false;
    u64 boundary_block = 0;
    block_device *boundary_bdev = nullptr;
    buffer_head *head = folio_buffers(f);
    int ret;

    if (blocks_per_folio > sizeof(blocks) / sizeof(blocks[0]))
        goto confused;
    if (head) {
        buffer_head *bh = head;
        unsigned page_block = 0, index = 0;
        do {
            BUG_ON(buffer_locked(bh));
            if (!buffer_mapped(bh)) {
                // Dirty data over a hole (written through a mapping): the fallback allocates.
                if (buffer_dirty(bh))
                    goto confused;
                if (first_unmapped == blocks_per_folio)
                    first_unmapped = index;
                continue;
            }
            if (first_unmapped != blocks_per_folio)
                goto confused; // a mapped block after an unmapped one
            if (!buffer_dirty(bh) || !buffer_uptodate(bh))
                goto confused;
            if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
                goto confused;
            blocks[page_block++] = bh->b_blocknr;
            boundary = buffer_boundary(bh);
            if (boundary) {
                boundary_block = bh->b_blocknr;
                boundary_bdev = bh->b_bdev;
            }
            bdev = bh->b_bdev;
        } while (index++, (bh = bh->b_this_page) != head);
        if (!first_unmapped)
            goto confused; // no mapped buffer at all
    } else {
        BUG_ON(!folio_test_uptodate(f));
        u64 block_in_file = u64(folio_pos(f)) >> blkbits;
        if (block_in_file < (u64(i_size) + blocksize - 1) >> blkbits) {
            u64 last_block = u64(i_size - 1) >> blkbits;
            buffer_head map_bh = {};
            map_bh.b_folio = f;
            unsigned page_block;
            for (page_block = 0; page_block < blocks_per_folio;) {
                map_bh.b_state = 0;
                map_bh.b_size = 1u << blkbits;
                if (mpd->get_block(inode, block_in_file, &map_bh, 1))
                    goto confused;
                if (!buffer_mapped(&map_bh))
                    goto confused;
                if (buffer_new(&map_bh))
                    clean_bdev_aliases(map_bh.b_bdev, map_bh.b_blocknr, 1);
                boundary = buffer_boundary(&map_bh);
                if (boundary) {
                    boundary_block = map_bh.b_blocknr;
                    boundary_bdev = map_bh.b_bdev;
                }
                if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1)
                    goto confused;
                blocks[page_block++] = map_bh.b_blocknr;
                bdev = map_bh.b_bdev;
                if (block_in_file == last_block)
                    break;
                block_in_file++;
            }
            BUG_ON(page_block == 0);
            first_unmapped = page_block;
        }
    }

    // A folio at or past the end of the file is the fallback's to skip; one that straddles it
    // is written with its tail zeroed.
    if (folio_pos(f) >= i_size)
        goto confused;
    if (folio_pos(f) + loff_t(folio_bytes(f)) > i_size)
        zero_folio_tail(f, size_t(i_size - folio_pos(f)));

    if (mpd->b && mpd->last_block_in_bio != blocks[0] - 1)
        mpd->b = mpage_bio_submit_write(mpd->b);
    for (;;) {
        if (!mpd->b) {
            mpd->b = bio_alloc(bdev, BIO_MAX_VECS, REQ_OP_WRITE | wbc_to_write_flags(wbc), GFP_NOFS);
            mpd->b->iter.sector = blocks[0] << (blkbits - 9);
            mpd->b->write_hint = inode->i_write_hint;
        }
        if (bio_add_folio(mpd->b, f, size_t(first_unmapped) << blkbits, 0))
            break;
        mpd->b = mpage_bio_submit_write(mpd->b);
    }

    // The data is in the bio now: the buffers are clean, and when buffer heads are over their
    // limit the folio gives them up.
    if (head) {
        buffer_head *bh = head;
        for (unsigned i = 0; i < first_unmapped; i++, bh = bh->b_this_page)
            clear_buffer_dirty(bh);
        if (bh_over_limit && folio_test_uptodate(f))
            try_to_free_buffers(f);
    }

    BUG_ON(folio_test_writeback(f));
    folio_start_writeback(f);
    folio_unlock(f);
    if (boundary || first_unmapped != blocks_per_folio) {
        mpd->b = mpage_bio_submit_write(mpd->b);
        if (boundary_bdev)
            write_boundary_block(boundary_bdev, boundary_block, blocksize);
    } else {
        mpd->last_block_in_bio = blocks[blocks_per_folio - 1];
    }
    return 0;

confused:
    if (mpd->b)
        mpd->b = mpage_bio_submit_write(mpd->b);
    ret = block_write_full_folio(f, wbc, mpd->get_block);
    mapping_set_error(mapping, ret);
    return ret;
}

} // namespace

int __mpage_writepages(address_space *mapping, writeback_control *wbc, get_block_t get_block,
                       int (*write_folio)(folio *f, writeback_control *wbc))
{
    mpage_write_args mpd = {};
    mpd.get_block = get_block;
    blk_plug plug;
    folio *f = nullptr;
    int error = 0;
    blk_start_plug(&plug);
    while ((f = writeback_iter(mapping, wbc, f, &error))) {
        if (write_folio) {
            error = write_folio(f, wbc);
            if (error <= 0)
                continue;
        }
        error = mpage_write_folio(wbc, f, &mpd);
    }
    if (mpd.b)
        mpage_bio_submit_write(mpd.b);
    blk_finish_plug(&plug);
    return error;
}

} // namespace vorel

// Reads of file data into the page cache: bios built straight from block mappings, consecutive
// folios whose blocks follow each other on the device sharing one bio, the buffer-head reader
// for folios that cannot be read in one piece, and zeroing past the end of the file.
#include "ext4.h"

#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <asm/cacheflush.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/string.h>

namespace vorel {

// Every folio of the bio ends its read: up to date only when the bio had no error.
static void mpage_end_io(bio *b)
{
    folio_iter fi;
    bool ok = b->status == BLK_STS_OK;
    for (bio_first_folio(&fi, b, 0); fi.f; bio_next_folio(&fi, b))
        folio_end_read(fi.f, ok);
    bio_put(b);
}

static size_t ext4_folio_size(const folio *f) { return size_t(PAGE_SIZE) * folio_nr_pages(f); }

static void zero_folio(folio *f, size_t from, size_t to)
{
    if (to > from) {
        memset(static_cast<char *>(page_address(const_cast<page *>(&f->p))) + from, 0, to - from);
        flush_dcache_page(&f->p);
    }
}

int ext4_mpage_readpages(inode *inode, readahead_control *rac, folio *f)
{
    bio *b = nullptr;
    u64 last_block_in_bio = 0;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocksize = 1u << blkbits;
    u64 blocks[PAGE_SIZE / 512 * 8]; // the device blocks of one folio; larger folios take the buffer reader
    ext4_map_record map = {};
    unsigned nr_pages = rac ? readahead_count(rac) : 1;

    for (; nr_pages; nr_pages -= unsigned(folio_nr_pages(f))) {
        unsigned first_hole, page_block;
        bool fully_mapped = true;
        u64 block_in_file, last_block, last_block_in_file;
        size_t fsize;
        unsigned blocks_per_folio;

        if (rac)
            f = readahead_folio(rac);
        fsize = ext4_folio_size(f);
        blocks_per_folio = unsigned(fsize >> blkbits);
        first_hole = blocks_per_folio;
        if (folio_buffers(f) || blocks_per_folio > sizeof(blocks) / sizeof(blocks[0]))
            goto confused;

        block_in_file = u64(f->p.index) << (PAGE_SHIFT - blkbits);
        last_block = block_in_file + ((u64(nr_pages) * PAGE_SIZE) >> blkbits);
        last_block_in_file = (u64(i_size_read(inode)) + blocksize - 1) >> blkbits;
        if (last_block > last_block_in_file)
            last_block = last_block_in_file;
        page_block = 0;

        // A previous mapping that still covers this folio's first blocks.
        if ((map.m_flags & EXT4_MAP_MAPPED) && block_in_file > map.m_lblk &&
            block_in_file < u64(map.m_lblk) + map.m_len) {
            unsigned map_offset = unsigned(block_in_file - map.m_lblk);
            unsigned last = map.m_len - map_offset;
            for (unsigned relative = 0;; relative++) {
                if (relative == last) {
                    map.m_flags &= ~EXT4_MAP_MAPPED;
                    break;
                }
                if (page_block == blocks_per_folio)
                    break;
                blocks[page_block] = map.m_pblk + map_offset + relative;
                page_block++;
                block_in_file++;
            }
        }

        while (page_block < blocks_per_folio) {
            if (block_in_file < last_block) {
                map.m_lblk = u32(block_in_file);
                map.m_len = u32(last_block - block_in_file);
                if (ext4_map_blocks(nullptr, inode, &map, 0) < 0) {
                    zero_folio(f, 0, fsize);
                    folio_unlock(f);
                    goto next_page;
                }
            }
            if (block_in_file >= last_block || !(map.m_flags & EXT4_MAP_MAPPED)) {
                fully_mapped = false;
                if (first_hole == blocks_per_folio)
                    first_hole = page_block;
                page_block++;
                block_in_file++;
                continue;
            }
            if (first_hole != blocks_per_folio)
                goto confused; // mapped after a hole
            // Contiguous on the device with the folio's previous block?
            if (page_block && blocks[page_block - 1] != map.m_pblk - 1)
                goto confused;
            for (unsigned relative = 0;; relative++) {
                if (relative == map.m_len) {
                    map.m_flags &= ~EXT4_MAP_MAPPED;
                    break;
                } else if (page_block == blocks_per_folio) {
                    break;
                }
                blocks[page_block] = map.m_pblk + relative;
                page_block++;
                block_in_file++;
            }
        }
        if (first_hole != blocks_per_folio) {
            zero_folio(f, size_t(first_hole) << blkbits, fsize);
            if (first_hole == 0) {
                folio_set_uptodate(f);
                folio_unlock(f);
                goto next_page;
            }
        } else if (fully_mapped) {
            folio_set_mappedtodisk(f);
        }

        // Not adjacent to what the open bio holds: that bio goes first.
        if (b && last_block_in_bio != blocks[0] - 1) {
            submit_bio(b);
            b = nullptr;
        }
        if (!b) {
        alloc_new:
            b = bio_alloc(inode->i_sb->s_bdev, u16(nr_pages < BIO_MAX_VECS ? nr_pages : BIO_MAX_VECS),
                          REQ_OP_READ | (rac ? REQ_RAHEAD : 0), GFP_KERNEL);
            b->iter.sector = blocks[0] << (blkbits - 9);
            b->end_io = mpage_end_io;
        }
        {
            size_t length = size_t(first_hole) << blkbits;
            if (!bio_add_folio(b, f, length, 0)) {
                submit_bio(b);
                b = nullptr;
                goto alloc_new;
            }
            if (((map.m_flags & EXT4_MAP_BOUNDARY) && !(map.m_flags & EXT4_MAP_MAPPED)) || first_hole != blocks_per_folio) {
                submit_bio(b);
                b = nullptr;
            } else {
                last_block_in_bio = blocks[blocks_per_folio - 1];
            }
        }
        goto next_page;
    confused:
        if (b) {
            submit_bio(b);
            b = nullptr;
        }
        if (!folio_test_uptodate(f))
            block_read_full_folio(f, ext4_get_block);
        else
            folio_unlock(f);
    next_page:;
    }
    if (b)
        submit_bio(b);
    return 0;
}

int ext4_read_folio(struct file *, folio *f)
{
    inode *inode = folio_file_mapping(f)->host;
    if (ext4_has_inline_data(inode)) {
        int ret = ext4_readpage_inline(inode, f);
        if (ret != -EAGAIN)
            return ret;
    }
    return ext4_mpage_readpages(inode, nullptr, f);
}

void ext4_readahead(readahead_control *rac)
{
    inode *inode = rac->mapping->host;
    // Inline data is read by its own reader, never ahead.
    if ((EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL) && EXT4_I(inode)->i_inline_off)
        return;
    ext4_mpage_readpages(inode, rac, nullptr);
}

} // namespace vorel

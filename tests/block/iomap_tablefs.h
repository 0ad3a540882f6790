// The iomap test file system: its begin method answers from a table of extents (hole, delayed,
// mapped, unwritten, inline, shared, new; a validity cookie) over a 1 MiB memory disk filled
// with a byte pattern, for one file whose inode lives on the block-device instance.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vorel/iomap.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

#include "block_env.h"

using namespace vorel;

namespace iomap_fs_test {

// One extent of the table: file range, type, flags, disk byte address; inline data; for a
// shared extent the address a write goes to (the source mapping keeps addr).
struct ext {
    loff_t off;
    u64 len;
    u16 type;
    u16 flags;
    u64 addr;
    void *inline_data = nullptr;
    u64 cow_addr = 0;
};

struct tablefs {
    memdisk::memdisk *md = nullptr;
    inode *ino = nullptr;
    std::vector<ext> table;
    u64 cookie = 1;       // the file system's current sequence value
    u64 given_cookie = 0; // a cookie handed out in mappings (0: the current one)
    int begin_error = 0;
    unsigned begins = 0;
    unsigned writepages_calls = 0;
    // After write-back, unwritten extents are converted (as a file system does when the
    // written blocks reach the disk).
    bool convert_on_writeback = false;
    std::vector<std::pair<loff_t, loff_t>> punches;
};
inline tablefs *fs;

inline int tb_begin(inode *, loff_t pos, loff_t, unsigned flags, iomap *m, iomap *src)
{
    fs->begins++;
    if (fs->begin_error)
        return fs->begin_error;
    const ext *e = nullptr;
    for (const ext &x : fs->table)
        if (pos >= x.off && u64(pos - x.off) < x.len)
            e = &x;
    if (!e)
        return -EIO;
    m->offset = e->off;
    m->length = e->len;
    m->type = e->type;
    m->flags = e->flags;
    m->addr = e->type == IOMAP_MAPPED || e->type == IOMAP_UNWRITTEN ? e->addr : IOMAP_NULL_ADDR;
    m->bdev = fs->md->whole;
    m->inline_data = e->inline_data;
    m->validity_cookie = fs->given_cookie ? fs->given_cookie : fs->cookie;
    fs->given_cookie = 0;
    if ((e->flags & IOMAP_F_SHARED) && (flags & IOMAP_WRITE)) {
        // Writes go to a new place; the old data is read from the shared blocks.
        *src = *m;
        m->addr = e->cow_addr;
    }
    return 0;
}
inline const iomap_ops tb_ops = {.iomap_begin = tb_begin, .iomap_end = nullptr};

inline bool tb_valid(inode *, const iomap *m) { return m->validity_cookie == fs->cookie; }
inline const iomap_write_ops tb_write_ops = {.get_folio = nullptr, .put_folio = nullptr, .iomap_valid = tb_valid,
                                      .read_folio_range = nullptr};

inline int tb_read_folio(struct file *, folio *f) { return iomap_bio_read_folio(f, &tb_ops); }
inline void tb_readahead(readahead_control *rac) { iomap_bio_readahead(rac, &tb_ops); }

// Write-back of the test file system: each dirty folio goes to the disk at its mapped address.
inline int tb_writepages(address_space *mapping, writeback_control *wbc)
{
    fs->writepages_calls++;
    folio *f = nullptr;
    int error = 0;
    while ((f = writeback_iter(mapping, wbc, f, &error))) {
        folio_start_writeback(f);
        loff_t pos = folio_pos(f);
        for (const ext &x : fs->table)
            if (pos >= x.off && u64(pos - x.off) < x.len && (x.type == IOMAP_MAPPED || x.type == IOMAP_UNWRITTEN))
                memdisk::write_bytes(fs->md, x.addr + u64(pos - x.off), page_address(&f->p), PAGE_SIZE);
        folio_unlock(f);
        folio_end_writeback(f);
    }
    if (fs->convert_on_writeback)
        for (ext &x : fs->table)
            if (x.type == IOMAP_UNWRITTEN)
                x.type = IOMAP_MAPPED;
    return error;
}

inline const address_space_ops tb_aops = {
    .read_folio = tb_read_folio,
    .writepages = tb_writepages,
    .dirty_folio = iomap_dirty_folio,
    .readahead = tb_readahead,
    .invalidate_folio = iomap_invalidate_folio,
    .release_folio = iomap_release_folio,
    .is_partially_uptodate = iomap_is_partially_uptodate,
};

// Disk byte i holds this value.
inline u8 disk_byte(u64 i) { return u8((i * 5 + i / 1024 + 1) | 1); }

// The test file system's file on a 1 MiB memory disk filled with the pattern (never 0): its
// inode lives on the block-device instance, which lends it the disk for write-back.
struct fixture {
    tablefs t;
    memdisk::memdisk *md;
    inode *ino;
    struct file fk = {};
    fixture(unsigned bits, loff_t size, std::vector<ext> table)
    {
        fs = &t;
        memdisk::disk_config c;
        c.name = "iomapfs";
        c.nr_sectors = 2048;
        md = memdisk::create_disk(c);
        std::vector<u8> init(2048 * 512);
        for (size_t i = 0; i < init.size(); i++)
            init[i] = disk_byte(i);
        memdisk::write_bytes(md, 0, init.data(), init.size());
        t.md = md;
        t.table = std::move(table);
        ino = new_inode(blockdev_superblock);
        I_BDEV(ino)->bd_disk = md->gd;
        ino->i_mode = S_IFREG | 0644;
        ino->i_blkbits = u8(bits);
        i_size_write(ino, size);
        ino->i_data.aops = &tb_aops;
        t.ino = ino;
        fk.f_inode = ino;
        fk.f_mapping = &ino->i_data;
        md->seen.clear();
    }
    ~fixture()
    {
        truncate_inode_pages(&ino->i_data, 0);
        I_BDEV(ino)->bd_disk = nullptr;
        iput(ino);
        memdisk::destroy_disk(md);
        fs = nullptr;
    }
    address_space *mapping() { return &ino->i_data; }
    // The folio at index read through the read method: the folio (referenced) or an error.
    folio *read(pgoff_t index) { return read_mapping_folio(mapping(), index, nullptr); }
    vorel::ssize_t write(loff_t pos, const void *buf, size_t len, int flags = 0)
    {
        kiocb k;
        init_sync_kiocb(&k, &fk);
        k.ki_pos = pos;
        k.ki_flags |= flags;
        kvec v = {const_cast<void *>(buf), len};
        iov_iter it;
        iov_iter_kvec(&it, WRITE, &v, 1, len);
        return iomap_file_buffered_write(&k, &it, &tb_ops, &tb_write_ops, nullptr);
    }
    folio *cached(pgoff_t index) { return filemap_get_folio(mapping(), index); }
};

inline u8 *data(folio *f) { return static_cast<u8 *>(page_address(&f->p)); }

// Whether bytes [from, to) of the folio are the disk's bytes from disk address addr on.
inline bool is_disk(folio *f, size_t from, size_t to, u64 addr)
{
    for (size_t i = from; i < to; i++)
        if (data(f)[i] != disk_byte(addr + (i - from)))
            return false;
    return true;
}
inline bool is_value(folio *f, size_t from, size_t to, u8 v)
{
    for (size_t i = from; i < to; i++)
        if (data(f)[i] != v)
            return false;
    return true;
}

inline constexpr u64 A = 0x10000; // disk address of the first mapped extent

} // namespace iomap_fs_test

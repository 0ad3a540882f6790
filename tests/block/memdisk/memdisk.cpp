// memdisk: a page-array disk with a bio-based driver (memdisk.h).
#include "memdisk.h"

#include <vorel/err.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mutex.h>
#include <vorel/percpu.h>
#include <vorel/slab.h>
#include <vorel/string.h>

using namespace vorel;

namespace memdisk {

namespace {

block_device *alloc_bdev(memdisk *md, unsigned partno, u64 start, u64 nr_sectors)
{
    auto *bdev = static_cast<block_device *>(kzalloc(sizeof(block_device), GFP_KERNEL));
    bdev->bd_start_sect = start;
    bdev->bd_nr_sectors = nr_sectors;
    bdev->bd_disk = &md->disk;
    bdev->bd_queue = md->q;
    bdev->bd_stats = static_cast<disk_stats *>(__alloc_percpu_gfp(sizeof(disk_stats), 8, GFP_KERNEL | __GFP_ZERO));
    atomic_set(&bdev->bd_flags, int(partno | BD_HAS_SUBMIT_BIO));
    bdev->bd_dev = MKDEV(259, partno);
    mutex_init(&bdev->bd_holder_lock);
    mutex_init(&bdev->bd_fsfreeze_mutex);
    return bdev;
}

void free_bdev(block_device *bdev)
{
    free_percpu(bdev->bd_stats);
    kfree(bdev);
}

// Copies between the disk's pages and the bio's segments, from the bio's sector on.
void transfer(memdisk *md, bio *b)
{
    u64 pos = b->iter.sector << 9;
    bvec_iter it = b->iter;
    bool to_disk = op_is_write(bio_op(b));
    while (it.size) {
        biovec v = bvec_iter_bvec(b->io_vec, it);
        char *mem = static_cast<char *>(page_address(v.bv_page)) + v.bv_offset;
        if (to_disk)
            write_bytes(md, pos, mem, v.bv_len);
        else
            read_bytes(md, pos, mem, v.bv_len);
        pos += v.bv_len;
        bio_advance_iter_single(b, &it, v.bv_len);
    }
}

} // namespace

void memdisk_submit_bio(bio *b)
{
    auto *md = static_cast<memdisk *>(b->bdev->bd_disk->private_data);
    if (md->record)
        md->seen.push_back({b->opf, b->iter.sector, b->iter.size, b->bdev, b->flags});
    if (md->on_submit)
        md->on_submit(md, b);
    bool injected = false;
    for (auto &i : md->inject)
        if (i.sector == b->iter.sector) {
            b->status = i.status;
            injected = true;
        }
    if (!injected && bio_has_data(b))
        transfer(md, b);
    if (md->mode == completion::in_order)
        bio_endio(b);
    else
        md->waiting.push_back(b);
}

memdisk *create(u64 nr_sectors, queue_limits *lim, const char *name)
{
    auto *md = new memdisk();
    queue_limits none = {};
    request_queue *q = blk_alloc_queue(lim ? lim : &none, -1);
    if (IS_ERR(q)) {
        delete md;
        return nullptr;
    }
    md->q = q;
    md->fops.submit_bio = memdisk_submit_bio;
    strscpy(md->disk.disk_name, name, sizeof(md->disk.disk_name));
    md->disk.major = 259;
    md->disk.fops = &md->fops;
    md->disk.queue = q;
    md->disk.private_data = md;
    q->disk = &md->disk;
    md->whole = alloc_bdev(md, 0, 0, nr_sectors);
    md->disk.part0 = md->whole;
    u64 npages = (nr_sectors * 512 + PAGE_SIZE - 1) / PAGE_SIZE;
    for (u64 i = 0; i < npages; i++) {
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        md->pages.push_back(pg);
    }
    return md;
}

block_device *add_partition(memdisk *md, unsigned partno, u64 start, u64 nr_sectors)
{
    block_device *p = alloc_bdev(md, partno, start, nr_sectors);
    md->parts.push_back(p);
    return p;
}

size_t complete_waiting(memdisk *md)
{
    std::vector<bio *> w;
    w.swap(md->waiting);
    if (md->mode == completion::reordered)
        for (size_t i = w.size(); i-- > 0;)
            bio_endio(w[i]);
    else
        for (bio *b : w)
            bio_endio(b);
    return w.size();
}

void read_bytes(memdisk *md, u64 offset, void *buf, size_t len)
{
    char *out = static_cast<char *>(buf);
    while (len) {
        size_t in = size_t(offset % PAGE_SIZE), n = PAGE_SIZE - in < len ? PAGE_SIZE - in : len;
        vorel::memcpy(out, static_cast<char *>(page_address(md->pages[offset / PAGE_SIZE])) + in, n);
        out += n;
        offset += n;
        len -= n;
    }
}

void write_bytes(memdisk *md, u64 offset, const void *buf, size_t len)
{
    const char *src = static_cast<const char *>(buf);
    while (len) {
        size_t in = size_t(offset % PAGE_SIZE), n = PAGE_SIZE - in < len ? PAGE_SIZE - in : len;
        vorel::memcpy(static_cast<char *>(page_address(md->pages[offset / PAGE_SIZE])) + in, src, n);
        src += n;
        offset += n;
        len -= n;
    }
}

void destroy(memdisk *md)
{
    complete_waiting(md);
    for (block_device *p : md->parts)
        free_bdev(p);
    free_bdev(md->whole);
    for (page *pg : md->pages)
        __free_pages(pg, 0);
    blk_put_queue(md->q);
    delete md;
}

} // namespace memdisk

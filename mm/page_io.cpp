// Swap I/O: one swap-cache folio moved between memory and its slots.  A page of zeroes is not
// written at all (its slot's bit in the area's zero map says so and the read gives zeroes);
// other pages go by asynchronous block requests, by an on-stack request waited for (areas of a
// synchronous device), or through the swap file's own swap_io in batches of up to 32
// contiguous folios gathered under the caller's plug.
#include <vorel/atomic.h>
#include <vorel/bio.h>
#include <vorel/bitops.h>
#include <vorel/blkdev.h>
#include <vorel/kdev_t.h>
#include <vorel/mempool.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/page-flags.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmstat.h>
#include <vorel/writeback.h>
#include <asm/cacheflush.h>

#include "swap.h"

namespace vorel {

namespace {

constexpr blk_opf_t SWAP_WRITE_OPF = REQ_OP_WRITE | REQ_SWAP;
static_assert(SWAP_WRITE_OPF == 0x1000001);

mempool *sio_pool;

DEFINE_RATELIMIT_STATE(write_error_rs, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(read_error_rs, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(sio_write_error_rs, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(sio_read_error_rs, 5 * HZ, 10);

swap_info_struct *folio_swap_info(folio *f) { return __swap_entry_to_info(folio_swap_entry_of(f)); }

// The byte position of the folio's first slot in the area's file.
loff_t swap_dev_pos(softleaf_t entry) { return loff_t(softleaf_offset(entry)) << PAGE_SHIFT; }

// Every page of the folio holds only zeroes: each page's last word first (where data tends to
// be), then the others from the start.
bool is_folio_zero_filled(folio *f)
{
    constexpr unsigned words = PAGE_SIZE / sizeof(u32);
    unsigned long nr = folio_nr_pages(f);
    for (unsigned long i = 0; i < nr; i++) {
        const u32 *data = static_cast<const u32 *>(page_address(folio_page(f, i)));
        if (data[words - 1])
            return false;
        for (unsigned k = 0; k < words - 1; k++)
            if (data[k])
                return false;
    }
    return true;
}

void swap_zeromap_folio_set(folio *f)
{
    swap_info_struct *si = folio_swap_info(f);
    unsigned long off = softleaf_offset(folio_swap_entry_of(f)), nr = folio_nr_pages(f);
    for (unsigned long i = 0; i < nr; i++)
        set_bit(off + i, si->zero_bitmap);
    count_vm_events(SWPOUT_ZERO, nr);
}

void swap_zeromap_folio_clear(folio *f)
{
    swap_info_struct *si = folio_swap_info(f);
    unsigned long off = softleaf_offset(folio_swap_entry_of(f)), nr = folio_nr_pages(f);
    for (unsigned long i = 0; i < nr; i++)
        clear_bit(off + i, si->zero_bitmap);
}

// Of the folio's slots: 1 when all are zero, 0 when none is, -1 when they disagree.
int swap_zeromap_state(folio *f)
{
    swap_info_struct *si = folio_swap_info(f);
    unsigned long off = softleaf_offset(folio_swap_entry_of(f)), nr = folio_nr_pages(f);
    unsigned long zero = 0;
    for (unsigned long i = 0; i < nr; i++)
        zero += test_bit(off + i, si->zero_bitmap) ? 1 : 0;
    return zero == nr ? 1 : zero == 0 ? 0 : -1;
}

// Block write completion: an error leaves the folio dirty for reclaim to try again.
void swap_write_end(folio *f, bio *b)
{
    if (b->status) {
        folio_mark_dirty(f);
        if (__ratelimit(&write_error_rs))
            pr_alert("Write-error on swap-device (%u:%u:%llu)\n", MAJOR(b->bdev->bd_dev), MINOR(b->bdev->bd_dev),
                     (unsigned long long)b->iter.sector);
        folio_clear_reclaim(f);
    }
    folio_end_writeback(f);
}

// Block read completion: up to date, or not on an error; unlocked either way.
void swap_read_end(folio *f, bio *b)
{
    if (b->status) {
        if (__ratelimit(&read_error_rs))
            pr_alert("Read-error on swap-device (%u:%u:%llu)\n", MAJOR(b->bdev->bd_dev), MINOR(b->bdev->bd_dev),
                     (unsigned long long)b->iter.sector);
    } else {
        folio_set_uptodate(f);
    }
    folio_unlock(f);
}

folio *bio_single_folio(bio *b) { return page_folio(b->io_vec[0].bv_page); }

// The sector the bio started at: completions see the iterator advanced past the data.
void restore_sector(bio *b, sector_t sector) { b->iter.sector = sector; }

} // namespace

void end_swap_bio_write(bio *b)
{
    sector_t sector = sector_t(uintptr_t(b->private_data));
    restore_sector(b, sector);
    swap_write_end(bio_single_folio(b), b);
    bio_put(b);
}

void end_swap_bio_read(bio *b)
{
    sector_t sector = sector_t(uintptr_t(b->private_data));
    restore_sector(b, sector);
    swap_read_end(bio_single_folio(b), b);
    bio_put(b);
}

// ---- the batch pool -----------------------------------------------------------------------

int sio_pool_init()
{
    if (!READ_ONCE(sio_pool)) {
        mempool *pool = mempool_create_kmalloc_pool(int(SWAP_IO_BATCH_SEGMENTS), sizeof(swap_iocb));
        if (pool && cmpxchg(&sio_pool, static_cast<mempool *>(nullptr), pool))
            mempool_destroy(pool);
    }
    return READ_ONCE(sio_pool) ? 0 : -ENOMEM;
}

// Whether the plug's batch can take the folio: same file, and it ends where the folio begins.
static bool sio_can_append(swap_iocb *sio, struct file *file, loff_t pos)
{
    return sio && sio->iocb.ki_filp == file && sio->iocb.ki_pos + sio->byte_count == pos;
}

static swap_iocb *sio_new(struct file *file, loff_t pos, gfp_t gfp, void (*complete)(kiocb *, long))
{
    sio_pool_init();
    swap_iocb *sio = static_cast<swap_iocb *>(mempool_alloc(sio_pool, gfp));
    init_sync_kiocb(&sio->iocb, file);
    sio->iocb.ki_pos = pos;
    sio->iocb.ki_complete = complete;
    sio->segment_count = 0;
    sio->byte_count = 0;
    return sio;
}

static void sio_append(swap_iocb *sio, folio *f)
{
    biovec *bv = &sio->segments[sio->segment_count++];
    bv->bv_page = &f->p;
    bv->bv_len = u32(folio_bytes(f));
    bv->bv_offset = 0;
    sio->byte_count += int(folio_bytes(f));
}

static ssize_t sio_submit(swap_iocb *sio, unsigned direction)
{
    iov_iter from;
    iov_iter_bvec(&from, direction, sio->segments, unsigned(sio->segment_count), size_t(sio->byte_count));
    address_space *mapping = sio->iocb.ki_filp->f_mapping;
    return mapping->aops->swap_io(&sio->iocb, &from);
}

void sio_write_complete(kiocb *iocb, long ret)
{
    swap_iocb *sio = container_of(iocb, swap_iocb, iocb);
    if (ret != sio->byte_count) {
        if (__ratelimit(&sio_write_error_rs))
            pr_err("Write error %ld on dio swapfile (%llu)\n", ret,
                   (unsigned long long)swap_dev_pos(folio_swap_entry_of(page_folio(sio->segments[0].bv_page))));
        for (int p = 0; p < sio->segment_count; p++) {
            folio *f = page_folio(sio->segments[p].bv_page);
            folio_mark_dirty(f);
            folio_clear_reclaim(f);
        }
    }
    for (int p = 0; p < sio->segment_count; p++)
        folio_end_writeback(page_folio(sio->segments[p].bv_page));
    mempool_free(sio, sio_pool);
}

void swap_write_unplug(swap_iocb *sio)
{
    ssize_t ret = sio_submit(sio, ITER_SOURCE);
    if (ret != -EIOCBQUEUED)
        sio_write_complete(&sio->iocb, long(ret));
}

void sio_read_complete(kiocb *iocb, long ret)
{
    swap_iocb *sio = container_of(iocb, swap_iocb, iocb);
    if (ret == sio->byte_count) {
        for (int p = 0; p < sio->segment_count; p++) {
            folio *f = page_folio(sio->segments[p].bv_page);
            folio_set_uptodate(f);
            folio_unlock(f);
        }
        count_vm_events(PSWPIN, unsigned(sio->byte_count) >> PAGE_SHIFT);
    } else {
        for (int p = 0; p < sio->segment_count; p++)
            folio_unlock(page_folio(sio->segments[p].bv_page));
        if (__ratelimit(&sio_read_error_rs))
            pr_alert("Read-error on swap-device\n");
    }
    mempool_free(sio, sio_pool);
}

void __swap_read_unplug(swap_iocb *sio)
{
    ssize_t ret = sio_submit(sio, ITER_DEST);
    if (ret != -EIOCBQUEUED)
        sio_read_complete(&sio->iocb, long(ret));
}

// The folio joins the plug's batch when that batch is on the same file and ends where the
// folio's slot begins; otherwise the pending batch goes first and a new one starts.  A full
// batch, and any batch without a plug, is submitted at once.
static void sio_queue(folio *f, swap_iocb **plug, bool write)
{
    struct file *file = folio_swap_info(f)->file;
    loff_t pos = swap_dev_pos(folio_swap_entry_of(f));
    void (*submit)(swap_iocb *) = write ? swap_write_unplug : __swap_read_unplug;
    swap_iocb *sio = plug ? *plug : nullptr;
    if (sio && !sio_can_append(sio, file, pos)) {
        submit(sio);
        sio = nullptr;
    }
    if (!sio)
        sio = sio_new(file, pos, write ? GFP_NOIO : GFP_KERNEL, write ? sio_write_complete : sio_read_complete);
    sio_append(sio, f);
    if (sio->segment_count == int(SWAP_IO_BATCH_SEGMENTS) || !plug) {
        submit(sio);
        sio = nullptr;
    }
    if (plug)
        *plug = sio;
}

// A block request of one segment for the folio's slots, from the file-system request set; its
// start sector is kept for the completion's message.
static bio *swap_bio_alloc(folio *f, swap_info_struct *si, blk_opf_t opf, gfp_t gfp, void (*end_io)(bio *))
{
    bio *b = bio_alloc(si->device, 1, opf, gfp);
    sector_t sector = swap_folio_sector(f);
    b->iter.sector = sector;
    b->end_io = end_io;
    b->private_data = reinterpret_cast<void *>(uintptr_t(sector));
    bio_add_folio_nofail(b, f, folio_bytes(f), 0);
    return b;
}

// ---- writing ------------------------------------------------------------------------------

static void swap_writepage_fs(folio *f, swap_iocb **plug)
{
    count_vm_events(PSWPOUT, folio_nr_pages(f));
    folio_start_writeback(f);
    folio_unlock(f);
    sio_queue(f, plug, true);
}

static void swap_writepage_bdev_sync(folio *f, swap_info_struct *si)
{
    biovec bv;
    bio b;
    bio_init(&b, si->device, &bv, 1, SWAP_WRITE_OPF);
    sector_t sector = swap_folio_sector(f);
    b.iter.sector = sector;
    bio_add_folio_nofail(&b, f, folio_bytes(f), 0);
    count_vm_events(PSWPOUT, folio_nr_pages(f));
    folio_start_writeback(f);
    folio_unlock(f);
    submit_bio_wait(&b);
    restore_sector(&b, sector);
    swap_write_end(f, &b);
    bio_uninit(&b);
}

static void swap_writepage_bdev_async(folio *f, swap_info_struct *si)
{
    bio *b = swap_bio_alloc(f, si, SWAP_WRITE_OPF, GFP_NOIO, end_swap_bio_write);
    count_vm_events(PSWPOUT, folio_nr_pages(f));
    folio_start_writeback(f);
    folio_unlock(f);
    submit_bio(b);
}

void __swap_writepage(folio *f, swap_iocb **plug)
{
    swap_info_struct *si = folio_swap_info(f);
    if (si->flags & SWP_FS_OPS)
        swap_writepage_fs(f, plug);
    else if (si->flags & SWP_SYNCHRONOUS_IO)
        swap_writepage_bdev_sync(f, si);
    else
        swap_writepage_bdev_async(f, si);
}

int swap_writeout(folio *f, swap_iocb **plug)
{
    if (folio_free_swap(f)) {
        folio_unlock(f);
        return 0;
    }
    if (is_folio_zero_filled(f)) {
        swap_zeromap_folio_set(f);
        folio_unlock(f);
        return 0;
    }
    // The slots may last have held zero pages: their bits go before the data is written.
    swap_zeromap_folio_clear(f);
    __swap_writepage(f, plug);
    return 0;
}

// ---- reading ------------------------------------------------------------------------------

static void swap_read_folio_bdev_sync(folio *f, swap_info_struct *si)
{
    task_struct *t = get_task_struct(current);
    biovec bv;
    bio b;
    bio_init(&b, si->device, &bv, 1, REQ_OP_READ);
    sector_t sector = swap_folio_sector(f);
    b.iter.sector = sector;
    bio_add_folio_nofail(&b, f, folio_bytes(f), 0);
    count_vm_events(PSWPIN, folio_nr_pages(f));
    submit_bio_wait(&b);
    restore_sector(&b, sector);
    swap_read_end(f, &b);
    bio_uninit(&b);
    put_task_struct(t);
}

static void swap_read_folio_bdev_async(folio *f, swap_info_struct *si)
{
    bio *b = swap_bio_alloc(f, si, REQ_OP_READ, GFP_KERNEL, end_swap_bio_read);
    count_vm_events(PSWPIN, folio_nr_pages(f));
    submit_bio(b);
}

void swap_read_folio(folio *f, swap_iocb **plug)
{
    int zero = swap_zeromap_state(f);
    if (zero < 0) {
        // Slots of one folio that disagree cannot be read as one: an I/O error for the caller.
        WARN_ON_ONCE(true);
        folio_unlock(f);
        return;
    }
    if (zero) {
        unsigned long nr = folio_nr_pages(f);
        count_vm_events(SWPIN_ZERO, nr);
        for (unsigned long i = 0; i < nr; i++) {
            memset(page_address(folio_page(f, i)), 0, PAGE_SIZE);
            clear_bit(PG_arch_1, &folio_page(f, i)->flags);
        }
        folio_set_uptodate(f);
        folio_unlock(f);
        return;
    }
    swap_info_struct *si = folio_swap_info(f);
    if (si->flags & SWP_FS_OPS)
        sio_queue(f, plug, false);
    else if (si->flags & SWP_SYNCHRONOUS_IO)
        swap_read_folio_bdev_sync(f, si);
    else
        swap_read_folio_bdev_async(f, si);
}

} // namespace vorel

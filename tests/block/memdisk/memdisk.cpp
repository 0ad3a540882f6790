// memdisk: a page-array disk with a bio-based driver (memdisk.h).
#include "memdisk.h"


#include <vorel/blkioctl.h>
#include <vorel/pr.h>

#include <vorel/jiffies.h>

#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/task_work.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mutex.h>
#include <vorel/percpu.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>

using namespace vorel;

namespace memdisk {

namespace {

// Used for the disks whose gendisk is embedded in memdisk (create, create_mq) and for their
// partitions; a registered disk takes its part0 from the block layer. md->q and md->mq are read
// here, so both must be set before the call.
block_device *alloc_bdev(memdisk *md, unsigned partno, u64 start, u64 nr_sectors)
{
    auto *bdev = static_cast<block_device *>(kzalloc(sizeof(block_device), GFP_KERNEL));
    bdev->bd_start_sect = start;
    bdev->bd_nr_sectors = nr_sectors;
    bdev->bd_disk = &md->disk;
    bdev->bd_queue = md->q;
    bdev->bd_stats = static_cast<disk_stats *>(__alloc_percpu_gfp(sizeof(disk_stats), 8, GFP_KERNEL | __GFP_ZERO));
    // The partition number shares this word with the flag bits. Only a bio-based disk sets
    // BD_HAS_SUBMIT_BIO; a multi-queue disk has no submit_bio to call.
    atomic_set(&bdev->bd_flags, int(partno | (md->mq ? 0u : BD_HAS_SUBMIT_BIO)));
    bdev->bd_dev = MKDEV(259, partno);
    mutex_init(&bdev->bd_holder_lock);
    mutex_init(&bdev->bd_fsfreeze_mutex);
    return bdev;
}

void free_bdev(block_device *bdev)
{
    // The per-CPU statistics are a separate allocation reachable only through the bdev, so they go
    // first.
    free_percpu(bdev->bd_stats);
    kfree(bdev);
}

// Copies between the disk's pages and the bio's segments, from the bio's sector on.
void transfer(memdisk *md, bio *b)
{
    // Sectors are 512 bytes whatever the logical block size: sector 8 starts at byte 4096. The
    // sector is taken as relative to the whole disk; no partition start is added.
    u64 pos = b->iter.sector << 9;
    // Walking a copy leaves the bio's own iterator untouched, so its sector and size still
    // describe the whole I/O when it is accounted and completed.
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

// Relies on queuedata holding the memdisk, which create_mq and create_mq_disk arrange by passing
// md when the queue is allocated.
memdisk *rq_disk(request *rq) { return static_cast<memdisk *>(rq->q->queuedata); }

blk_status_t mq_queue_rq(blk_mq_hw_ctx *hctx, const blk_mq_queue_data *bd)
{
    request *rq = bd->rq;
    memdisk *md = rq_disk(rq);
    // Counts refused calls too, so it can exceed the number of entries in rqs.
    md->queue_rq_calls++;
    // One answer is consumed per call, and BLK_STS_OK lets its request through. With OK then an
    // error queued, the first request is handled and the second refused. A refusal returns before
    // the request is recorded, started or given to on_queue_rq.
    if (!md->answers.empty()) {
        blk_status_t st = md->answers.front();
        md->answers.pop_front();
        if (st != BLK_STS_OK)
            return st;
    }
    unsigned nr = 0;
    for (bio *b = rq->bio; b; b = b->next)
        nr++;
    if (md->record)
        md->rqs.push_back({rq->cmd_flags, blk_rq_pos(rq), blk_rq_bytes(rq), nr, rq->tag, bd->last, rq->nr_phys_segments,
                           (current->flags & PF_WQ_WORKER) != 0, rq, rq->rq_flags});
    if (md->on_queue_rq)
        md->on_queue_rq(md, rq);
    // The request must be marked started before it can be completed, inline or later.
    blk_mq_start_request(rq);
    // A held request moves no data and never joins in_flight, so neither fire_interrupt nor
    // mq_poll will complete it.
    if (md->hold_requests)
        return BLK_STS_OK;
    // Pass-through commands move their data from or to the disk from its bios' sectors.
    if (op_is_write(req_op(rq)) || req_op(rq) == REQ_OP_READ || blk_rq_is_passthrough(rq))
        for (bio *b = rq->bio; b; b = b->next)
            if (bio_has_data(b))
                transfer(md, b);
    // Write-zeroes bios carry no data pages, so the loop above skips them and the range is cleared
    // sector by sector. Position 8 with 16 sectors clears bytes 4096 to 12287.
    if (req_op(rq) == REQ_OP_WRITE_ZEROES) {
        static const char zeros[512] = {};
        for (u64 s = blk_rq_pos(rq), e = s + blk_rq_sectors(rq); s < e; s++)
            write_bytes(md, s * 512, zeros, 512);
    }
    // The data has already been copied at this point; deferring delays only the completion.
    if (md->mq_deferred)
        md->in_flight.push_back(rq);
    else
        blk_mq_complete_request(rq);
    (void)hctx;
    return BLK_STS_OK;
}

// Reached through blk_mq_complete_request from the inline path, fire_interrupt and mq_poll alike,
// so complete_calls covers all three. Only a flush can end with an error here, taken from
// flush_status.
void mq_complete(request *rq)
{
    memdisk *md = rq_disk(rq);
    md->complete_calls++;
    blk_mq_end_request(rq, req_op(rq) == REQ_OP_FLUSH ? md->flush_status : BLK_STS_OK);
}

// Each request is handled fully within mq_queue_rq, so there is no batch to push out and the call
// is only counted.
void mq_commit_rqs(blk_mq_hw_ctx *hctx) { static_cast<memdisk *>(hctx->queue->queuedata)->commit_calls++; }

// Zero refuses, a positive budget is used up by one, and a negative one is unlimited and stays
// unchanged. Starting from 2, two calls succeed and the third returns -1. The 0 returned on
// success is a token that mq_put_budget ignores.
int mq_get_budget(request_queue *q)
{
    auto *md = static_cast<memdisk *>(q->queuedata);
    if (md->budget == 0)
        return -1;
    if (md->budget > 0)
        md->budget--;
    return 0;
}

// The only place the driver raises the budget; completing a request does not. An unlimited budget
// of -1 must stay negative, hence the test before the increment.
void mq_put_budget(request_queue *q, int)
{
    auto *md = static_cast<memdisk *>(q->queuedata);
    md->budget_puts++;
    if (md->budget >= 0)
        md->budget++;
}

// Several maps split the hardware queues evenly among them, in map order.
void mq_map_queues(blk_mq_tag_set *set)
{
    // With 6 hardware queues and 3 maps, per is 2 and the offsets are 0, 2 and 4. The division
    // rounds down, so a remainder belongs to no map.
    unsigned per = set->nr_hw_queues / set->nr_maps, offset = 0;
    for (unsigned i = 0; i < set->nr_maps; i++) {
        set->map[i].queue_offset = offset;
        set->map[i].nr_queues = per;
        // Only entry 0, the one for CPU 0, is filled, pointing at the first queue of the map.
        set->map[i].mq_map[0] = offset;
        offset += per;
    }
}

// Requests and their times are pushed in pairs, so equal indexes in the two vectors belong
// together. The hook runs before timeout_ret is read and may therefore still change the answer.
int mq_timeout(request *rq)
{
    memdisk *md = rq_disk(rq);
    md->timeouts.push_back(rq);
    md->timeout_jiffies.push_back((unsigned long)jiffies);
    if (md->on_timeout)
        md->on_timeout(md, rq);
    return md->timeout_ret;
}

// Completes the deferred requests of the context, as a poll of its completion queue would.
int mq_poll(blk_mq_hw_ctx *hctx, io_comp_batch *)
{
    auto *md = static_cast<memdisk *>(hctx->queue->queuedata);
    md->poll_calls++;
    // With A and C on this context and B on another, A and C complete in that order, B stays in
    // flight and 2 is returned.
    std::vector<request *> mine, rest;
    for (request *rq : md->in_flight)
        (rq->mq_hctx == hctx ? mine : rest).push_back(rq);
    // in_flight is replaced before anything completes, because a completion can lead to new
    // requests being queued there while the loop runs.
    md->in_flight.swap(rest);
    for (request *rq : mine)
        blk_mq_complete_request(rq);
    return int(mine.size());
}

} // namespace

// The driver's operations and the tag set of the multi-queue face; false when the set fails.
static bool init_mq_set(memdisk *md, const mq_config &cfg)
{
    md->mq = true;
    md->mq_deferred = cfg.deferred;
    md->ops.queue_rq = mq_queue_rq;
    md->ops.complete = mq_complete;
    if (cfg.commit_rqs)
        md->ops.commit_rqs = mq_commit_rqs;
    if (cfg.budget) {
        md->ops.get_budget = mq_get_budget;
        md->ops.put_budget = mq_put_budget;
    }
    if (cfg.nr_maps > 1)
        md->ops.map_queues = mq_map_queues;
    if (cfg.timeout)
        md->ops.timeout = mq_timeout;
    if (cfg.poll)
        md->ops.poll = mq_poll;
    // The set keeps a pointer into md, so md must stay at its address and outlive the set.
    md->set.ops = &md->ops;
    md->set.nr_hw_queues = cfg.nr_hw_queues;
    md->set.nr_maps = cfg.nr_maps;
    md->set.queue_depth = cfg.queue_depth;
    md->set.reserved_tags = cfg.reserved_tags;
    md->set.numa_node = -1;
    md->set.flags = cfg.flags;
    md->set.timeout = cfg.timeout_jiffies;
    md->set.cmd_size = sizeof(int);
    return blk_mq_alloc_tag_set(&md->set) == 0;
}

memdisk *create_mq(u64 nr_sectors, const mq_config &cfg, queue_limits *lim, const char *name)
{
    auto *md = new memdisk();
    if (!init_mq_set(md, cfg)) {
        delete md;
        return nullptr;
    }
    // A copy, so the cache and FUA features are added without changing the caller's limits.
    queue_limits with_cache = lim ? *lim : queue_limits{};
    if (cfg.write_cache)
        with_cache.features |= BLK_FEAT_WRITE_CACHE;
    if (cfg.fua)
        with_cache.features |= BLK_FEAT_FUA;
    // With no limits given and neither feature wanted, NULL is passed, standing for a driver that
    // sets no limits.
    request_queue *q = blk_mq_alloc_queue(&md->set, lim || cfg.write_cache || cfg.fua ? &with_cache : nullptr, md);
    if (IS_ERR(q)) {
        blk_mq_free_tag_set(&md->set);
        delete md;
        return nullptr;
    }
    md->q = q;
    strscpy(md->disk.disk_name, name, sizeof(md->disk.disk_name));
    md->disk.major = 259;
    md->disk.fops = &md->fops; // no submit_bio: bios go to the request layer
    md->disk.queue = q;
    md->disk.private_data = md;
    // This gendisk is a member of memdisk and not allocated by the block layer, so its split bio
    // set is prepared here and released in destroy.
    bioset_init(&md->disk.bio_split, 4, 0, 0);
    q->disk = &md->disk;
    // Comes after md->q is set, since alloc_bdev copies the queue pointer into the bdev.
    md->whole = alloc_bdev(md, 0, 0, nr_sectors);
    md->disk.part0 = md->whole;
    // Rounded up to whole pages: with 4096-byte pages, 9 sectors are 4608 bytes and take 2 pages.
    u64 npages = (nr_sectors * 512 + PAGE_SIZE - 1) / PAGE_SIZE;
    for (u64 i = 0; i < npages; i++)
        md->pages.push_back(alloc_pages(GFP_KERNEL | __GFP_ZERO, 0));
    return md;
}

// Unlike create_mq, the gendisk, its queue and part0 come from the block layer, so the result
// belongs to destroy_disk and not to destroy, which would free part0 itself.
memdisk *create_mq_disk(const disk_config &cfg, const mq_config &mq)
{
    auto *md = new memdisk();
    if (!init_mq_set(md, mq)) {
        delete md;
        return nullptr;
    }
    // Registration reads the partition table and waits for it: nothing is held back until then.
    md->mq_deferred = false;
    queue_limits lim = {};
    lim.logical_block_size = cfg.logical_block_size;
    if (mq.write_cache)
        lim.features |= BLK_FEAT_WRITE_CACHE;
    lim.max_write_zeroes_sectors = mq.write_zeroes_sectors;
    lim.max_hw_wzeroes_unmap_sectors = mq.write_zeroes_sectors;
    if (mq.fua)
        lim.features |= BLK_FEAT_FUA;
    gendisk *disk = blk_mq_alloc_disk(&md->set, &lim, md);
    if (IS_ERR(disk)) {
        blk_mq_free_tag_set(&md->set);
        delete md;
        return nullptr;
    }
    md->gd = disk;
    md->q = disk->queue;
    md->whole = disk->part0;
    strscpy(disk->disk_name, cfg.name, sizeof(disk->disk_name));
    disk->major = cfg.major;
    disk->first_minor = cfg.first_minor;
    disk->minors = cfg.minors;
    disk->fops = &md->fops;
    disk->private_data = md;
    disk->flags = cfg.flags;
    set_capacity(disk, cfg.nr_sectors);
    // The pages must exist before add, because the partition scan already reads from them.
    u64 npages = (cfg.nr_sectors * 512 + PAGE_SIZE - 1) / PAGE_SIZE;
    for (u64 i = 0; i < npages; i++)
        md->pages.push_back(alloc_pages(GFP_KERNEL | __GFP_ZERO, 0));
    // destroy_disk also handles a disk whose registration failed: it skips del_gendisk and still
    // frees the disk, tag set and pages.
    if (cfg.add && add(md)) {
        destroy_disk(md);
        return nullptr;
    }
    // The requests recorded from here on are the caller's: the registration's read of the
    // partition table is forgotten, and only the caller's requests are held back.
    md->rqs.clear();
    md->mq_deferred = mq.deferred;
    return md;
}

size_t fire_interrupt(memdisk *md)
{
    std::vector<request *> w;
    // Taking the list first means that requests deferred while these complete wait for the next
    // call, and are not in the returned count.
    w.swap(md->in_flight);
    for (request *rq : w)
        blk_mq_complete_request(rq);
    return w.size();
}

// Finds its state through the private_data of the bio's disk, so a bio must name a memdisk's
// device by the time it gets here.
void memdisk_submit_bio(bio *b)
{
    auto *md = static_cast<memdisk *>(b->bdev->bd_disk->private_data);
    if (md->record)
        md->seen.push_back({b->opf, b->iter.sector, b->iter.size, b->bdev, b->flags});
    if (md->on_submit)
        md->on_submit(md, b);
    bool injected = false;
    // Matches only the bio's first sector: an entry for sector 12 does not affect a bio covering 8
    // to 15. Entries are not used up, so they hit every later bio starting there, and with
    // duplicates the last one wins.
    for (auto &i : md->inject)
        if (i.sector == b->iter.sector) {
            b->status = i.status;
            injected = true;
        }
    // A registered disk counts its I/O, as bio-based drivers do.
    unsigned long start = md->gd ? bio_start_io_acct(b) : 0;
    if (!injected && bio_has_data(b))
        transfer(md, b);
    // Accounting must finish before bio_endio, after which the bio may already be freed by its
    // owner.
    if (md->gd && md->mode == completion::in_order)
        bio_end_io_acct(b, start);
    // A waiting bio has already had its data moved or its status set; only bio_endio is
    // outstanding, and complete_waiting calls it.
    if (md->mode == completion::in_order)
        bio_endio(b);
    else
        md->waiting.push_back(b);
}

// Makes an unregistered bio-based disk: md->gd stays null, which turns off the I/O accounting in
// memdisk_submit_bio. Release it with destroy.
memdisk *create(u64 nr_sectors, queue_limits *lim, const char *name)
{
    auto *md = new memdisk();
    // Zeroed limits stand in when the caller gives none.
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

// The bdev is owned by md->parts and freed by destroy; destroy_disk does not walk that list.
// partno also becomes the minor number, and 0 is already the whole disk. The range is not checked
// against the disk's size.
block_device *add_partition(memdisk *md, unsigned partno, u64 start, u64 nr_sectors)
{
    block_device *p = alloc_bdev(md, partno, start, nr_sectors);
    md->parts.push_back(p);
    return p;
}

size_t complete_waiting(memdisk *md)
{
    std::vector<bio *> w;
    // Emptying the list first lets a completion submit new bios to md->waiting without disturbing
    // the loop; those wait for the next call.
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
        // Each pass stops at a page boundary. With 4096-byte pages, 200 bytes from offset 4000 are
        // copied as 96 from page 0 and 104 from page 1. The page index is not checked, so the
        // range must lie within the disk's pages.
        size_t in = size_t(offset % PAGE_SIZE), n = PAGE_SIZE - in < len ? PAGE_SIZE - in : len;
        vorel::memcpy(out, static_cast<char *>(page_address(md->pages[offset / PAGE_SIZE])) + in, n);
        out += n;
        offset += n;
        len -= n;
    }
}

// Splits at page boundaries as read_bytes does, with the same demand on the range. Neither takes a
// lock, so overlapping concurrent calls can mix their bytes.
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

// For disks from create and create_mq only, as it frees the bdevs made by alloc_bdev.
void destroy(memdisk *md)
{
    complete_waiting(md);
    if (md->mq) {
        // Everything that could hold a request back is switched off before the queue is destroyed:
        // new requests complete inline, deferred ones are completed, and leftover answers can no
        // longer refuse any.
        md->mq_deferred = false;
        fire_interrupt(md);
        md->answers.clear();
        blk_mq_destroy_queue(md->q);
    }
    for (block_device *p : md->parts)
        free_bdev(p);
    free_bdev(md->whole);
    for (page *pg : md->pages)
        __free_pages(pg, 0);
    // The queue reference is dropped before the tag set is freed, because the queue uses the set.
    // md goes last, since it contains the set, its operations and the gendisk.
    blk_put_queue(md->q);
    if (md->mq) {
        bioset_exit(&md->disk.bio_split);
        blk_mq_free_tag_set(&md->set);
    }
    delete md;
}

namespace {

int disk_open(gendisk *disk, blk_mode_t mode)
{
    auto *md = static_cast<memdisk *>(disk->private_data);
    // Counted before the error is returned, so failed opens are included in opens and last_mode.
    md->opens++;
    md->last_mode = mode;
    if (md->check_media_on_open && disk_check_media_change(disk))
        md->media_changes_seen++;
    return md->open_error;
}

void disk_release(gendisk *disk) { static_cast<memdisk *>(disk->private_data)->releases++; }

unsigned disk_check_events(gendisk *disk, unsigned clearing)
{
    auto *md = static_cast<memdisk *>(disk->private_data);
    md->check_events_calls++;
    md->last_clearing = clearing;
    // Calls are counted and the clearing mask kept even when the script has run out.
    if (md->events_script.empty())
        return 0;
    unsigned e = md->events_script.front();
    md->events_script.pop_front();
    return e;
}

// Writes to the memdisk while the gendisk is being released, which is why destroy_disk deletes md
// only after put_disk.
void disk_free(gendisk *disk) { static_cast<memdisk *>(disk->private_data)->free_disk_calls++; }

// A geometry of 4 heads and 16 sectors a track over the capacity.
int disk_getgeo(gendisk *disk, hd_geometry *geo)
{
    geo->heads = 4;
    geo->sectors = 16;
    // One cylinder is 4 * 16 = 64 sectors, so 2048 sectors give 32 cylinders; a remainder is
    // dropped.
    geo->cylinders = u16(get_capacity(disk) / 64);
    return 0;
}

memdisk *pr_disk(block_device *bdev) { return static_cast<memdisk *>(bdev->bd_disk->private_data); }
// Shared by all the reservation operations. Registering new key 5 over old key 0 with flags 1
// records "register 0 5 0 1". The longest possible text is 80 characters, so 96 bytes hold it with
// its terminator. Bytes after the terminator are not set: compare entries as strings.
int pr_record(block_device *bdev, const char *name, u64 k1, u64 k2, u32 type, u32 flags)
{
    memdisk *md = pr_disk(bdev);
    std::array<char, 96> call;
    vorel::snprintf(call.data(), call.size(), "%s %llu %llu %u %u", name, (unsigned long long)k1, (unsigned long long)k2,
             unsigned(type), unsigned(flags));
    md->pr_calls.push_back(call);
    return md->pr_answer;
}
int pr_register(block_device *b, u64 old_key, u64 new_key, u32 flags)
{
    return pr_record(b, "register", old_key, new_key, 0, flags);
}
int pr_reserve(block_device *b, u64 key, u32 type, u32 flags) { return pr_record(b, "reserve", key, 0, type, flags); }
int pr_release(block_device *b, u64 key, u32 type) { return pr_record(b, "release", key, 0, type, 0); }
int pr_preempt(block_device *b, u64 old_key, u64 new_key, u32 type, bool abort)
{
    return pr_record(b, abort ? "preempt-abort" : "preempt", old_key, new_key, type, 0);
}
int pr_clear(block_device *b, u64 key) { return pr_record(b, "clear", key, 0, 0, 0); }
int pr_read_keys(block_device *b, pr_keys *info)
{
    memdisk *md = pr_disk(b);
    // Saved first because num_keys is both input and output. It returns the total held, even
    // beyond the room: with room for 2 and 3 keys held, it becomes 3 and two keys are copied.
    u32 room = info->num_keys;
    int ret = pr_record(b, "read-keys", room, 0, 0, 0);
    if (ret)
        return ret;
    info->generation = 7;
    info->num_keys = u32(md->pr_keys.size());
    for (u32 i = 0; i < room && i < md->pr_keys.size(); i++)
        info->keys[i] = md->pr_keys[i];
    return 0;
}
int pr_read_reservation(block_device *b, pr_held_reservation *rsv)
{
    // A nonzero pr_answer is returned with the call recorded and rsv left untouched.
    int ret = pr_record(b, "read-reservation", 0, 0, 0, 0);
    if (ret)
        return ret;
    rsv->key = 0x1234;
    rsv->generation = 9;
    rsv->type = 5;
    return 0;
}
// The initialisers are positional, so their order must follow the members of pr_ops.
const pr_ops memdisk_pr_ops = {pr_register, pr_reserve,  pr_release,         pr_preempt,
                               pr_clear,    pr_read_keys, pr_read_reservation};
int disk_set_read_only(block_device *, bool) { return 0; }
void disk_unlock_native_capacity(gendisk *disk)
{
    auto *md = static_cast<memdisk *>(disk->private_data);
    md->unlock_called = true;
    // create_disk has already allocated pages for native_sectors, so the enlarged capacity is
    // backed by memory.
    if (md->native_sectors)
        set_capacity(disk, md->native_sectors);
}

} // namespace

memdisk *create_disk(const disk_config &cfg)
{
    auto *md = new memdisk();
    queue_limits lim = {};
    lim.logical_block_size = cfg.logical_block_size;
    gendisk *disk = blk_alloc_disk(&lim, -1);
    if (IS_ERR(disk)) {
        delete md;
        return nullptr;
    }
    md->fops.submit_bio = memdisk_submit_bio;
    md->fops.open = disk_open;
    md->fops.release = disk_release;
    md->fops.free_disk = disk_free;
    // Without events the slot stays null, as for a driver that cannot report media changes.
    if (cfg.events)
        md->fops.check_events = disk_check_events;
    if (cfg.optional_slots) {
        md->fops.getgeo = disk_getgeo;
        md->fops.set_read_only = disk_set_read_only;
        md->fops.unlock_native_capacity = disk_unlock_native_capacity;
        md->fops.pr_ops = &memdisk_pr_ops;
    }
    md->gd = disk;
    md->q = disk->queue;
    md->whole = disk->part0;
    // blk_alloc_disk is given no driver data, so queuedata is set by hand.
    disk->queue->queuedata = md;
    strscpy(disk->disk_name, cfg.name, sizeof(disk->disk_name));
    disk->major = cfg.major;
    disk->first_minor = cfg.first_minor;
    disk->minors = cfg.minors;
    disk->fops = &md->fops;
    disk->private_data = md;
    disk->flags = cfg.flags;
    disk->events = cfg.events;
    disk->event_flags = cfg.event_flags;
    set_capacity(disk, cfg.nr_sectors);
    md->native_sectors = cfg.native_sectors;
    // The larger of the two sizes is backed: 2048 sectors with 4096 native ones get 512 pages of
    // 4096 bytes, though only 2048 sectors show at first.
    u64 backed = cfg.native_sectors > cfg.nr_sectors ? cfg.native_sectors : cfg.nr_sectors;
    u64 npages = (backed * 512 + PAGE_SIZE - 1) / PAGE_SIZE;
    for (u64 i = 0; i < npages; i++)
        md->pages.push_back(alloc_pages(GFP_KERNEL | __GFP_ZERO, 0));
    // Registration can open and read the disk at once, so the operations, private_data, capacity
    // and pages are all in place before it.
    if (cfg.add && add(md)) {
        destroy_disk(md);
        return nullptr;
    }
    return md;
}

int add(memdisk *md)
{
    int ret = add_disk(md->gd);
    // The registration's partition scan closes its file on the way back.
    task_work_run();
    return ret;
}

void destroy_disk(memdisk *md)
{
    // Closes still on their way (a kernel thread's last fput is deferred) reach the driver first.
    task_work_run();
    flush_delayed_fput();
    // Waiting bios are ended before del_gendisk, which waits for outstanding I/O. Requests on
    // in_flight are not completed here, unlike in destroy.
    complete_waiting(md);
    // Skips a disk that was never added, whose registration failed, or that the test has already
    // deleted.
    if (test_bit(DISK_STATE_ADDED, &md->gd->state) && disk_live(md->gd))
        del_gendisk(md->gd);
    put_disk(md->gd);
    // A multi-queue disk's queue went with it: its tag set follows.
    if (md->mq)
        blk_mq_free_tag_set(&md->set);
    for (page *pg : md->pages)
        __free_pages(pg, 0);
    delete md;
}

} // namespace memdisk

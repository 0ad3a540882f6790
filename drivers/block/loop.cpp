// Loop devices: a regular file (or another block device) presented as the block device
// "loop%d".  Devices are made on demand (at start-up per "max_loop", on open of a missing minor,
// through the control node "loop-control"), bound to a backing file by ioctl, described by the
// status records, and unbound at the last close after an unbind request or with autoclear.
// Their requests go to a per-device workqueue whose worker moves the data through the backing
// file's own read and write operations, turns flushes into fsync and discards into fallocate.
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/loop.h>
#include <uapi/vorel/stat.h>
#include <vorel/bio.h>
#include <vorel/bitops.h>
#include <vorel/blk-mq.h>
#include <vorel/blkdev.h>
#include <vorel/capability.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/kdev_t.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/loop.h>
#include <vorel/miscdevice.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/namei.h>
#include <vorel/dcache.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

// Shared by the disks, the block-major registration and is_loop_device, which recognises a backing
// file that is itself a loop device by this major.
constexpr unsigned LOOP_MAJOR = 7;
constexpr int LOOP_CTRL_MINOR = 237;
// The flags a configuration may carry, and the ones a status change may set or clear.
constexpr u32 LOOP_CONFIGURE_SETTABLE_FLAGS = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN | LO_FLAGS_DIRECT_IO;
constexpr u32 LOOP_SET_STATUS_SETTABLE_FLAGS = LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN;
// Partition scanning is missing here on purpose of the mask: a status change may add it, but once
// on it stays until the device is unbound.
constexpr u32 LOOP_SET_STATUS_CLEARABLE_FLAGS = LO_FLAGS_AUTOCLEAR;
// The discard and write-zeroes maximum of a file that can punch holes, in sectors.
constexpr u32 LOOP_FILE_DISCARD_SECTORS = 0x7FFFFF;
// Counted in 512-byte sectors, so one request carries at most 2560 * 512 = 1310720 bytes.
constexpr u32 LOOP_MAX_HW_SECTORS = 2560;
constexpr u32 LOOP_SECTOR_BYTES = 512;

// The cycle is unbound, bound (loop_configure), rundown (loop_clr_fd or the last close), unbound
// again (__loop_clr_fd); deleting is entered only from unbound and is final. Once the device is
// published, changes are made under lo_mutex, while the request path, the chain walk and the
// free-device search read the state without it.
enum : u32 { Lo_unbound = 0, Lo_bound = 1, Lo_rundown = 2, Lo_deleting = 3 };

// One device.  Owned by its disk: freed by lo_free_disk when the disk's last reference goes.
struct loop_unit {
    int lo_number;
    // Bytes skipped at the start of the backing file; added to the position of each read, write,
    // discard and zeroing request.
    loff_t lo_offset;
    // Upper bound of the device size in bytes; 0 means no limit.
    loff_t lo_sizelimit;
    u32 lo_flags;
    char lo_file_name[LO_NAME_SIZE];
    // Holds the reference taken by fget when the file was bound or swapped in. It changes under
    // lo_lock; the I/O path reads it without that lock because swaps and unbinding freeze the
    // queue first.
    struct file *lo_backing_file;
    // The allocation mask the file's mapping had before binding, put back when the file is let go.
    gfp_t old_gfp_mask;
    // Alignment direct I/O needs on the backing store. It is used as a mask (value - 1), so it
    // must be a power of two.
    unsigned lo_min_dio_size;
    block_device *lo_device;
    u32 lo_state;
    // Created by the first loop_configure and kept across unbinding; destroyed only when the disk
    // is freed.
    workqueue *wq;
    request_queue *lo_queue;
    blk_mq_tag_set tag_set;
    gendisk *lo_disk;
    mutex lo_mutex;
    spinlock_t lo_lock;      // the backing-file pointer, for the sysfs reader
    spinlock_t lo_work_lock; // the command list
    list_head rootcg_cmd_list;
    work_item rootcg_work;
    // Guarded by loop_ctl_mutex. False while the device is being added or removed, which hides it
    // from the control node although its index is already taken.
    bool idr_visible;
    // Remembers whether the attribute group was created, so that unbinding removes it only if it
    // exists.
    bool sysfs_inited;
};

// The per-request payload.
struct loop_request_data {
    list_head list_entry;
    bool use_aio;
    // Bytes transferred, or a negative errno; lo_complete_rq decides the outcome from it.
    long ret;
    // Starts at 2 for reads and writes: one count for the submitter, one for the completion
    // callback. The request is finished by whichever drops the last.
    atomic_t ref;
    // The merged vector table of a request with several bios, otherwise null; freed at completion.
    biovec *bvec;
    kiocb iocb;
    void *blkcg_css; // the block and memory cgroup keys: none on this build
    void *memcg_css;
};

int max_loop;
// Tells an explicit max_loop from the default, since loop_probe enforces the limit only when one
// was given.
bool max_loop_specified;
int max_part;
int hw_queue_depth = 128;
// Number of minor bits kept for partitions of each device; computed once in loop_init, before any
// device exists.
int part_shift;

// Maps device index to loop_unit. The map and the idr_visible flags are guarded by loop_ctl_mutex.
DEFINE_IDR(loop_index_idr);
DEFINE_MUTEX(loop_ctl_mutex);
// Keeps chains of stacked loop devices stable while loop_validate_file walks them. It is taken
// before a device's lo_mutex, and only when the new file is a loop device or a device is being
// unbound by request.
DEFINE_MUTEX(loop_validate_mutex);

int max_loop_param_set(const char *val, const kernel_param *kp)
{
    int ret = param_set_int(val, kp);
    if (ret < 0)
        return ret;
    max_loop_specified = true;
    return 0;
}

const kernel_param_ops max_loop_param_ops = {0, max_loop_param_set, param_get_int, nullptr};

int loop_set_hw_queue_depth(const char *val, const kernel_param *kp)
{
    int depth;
    int ret = kstrtoint(val, 0, &depth);
    if (ret)
        return ret;
    // A tag set needs at least one tag, so zero and negative depths are refused and the old value
    // stays. A new depth reaches only devices added afterwards.
    if (depth <= 0)
        return -EINVAL;
    hw_queue_depth = depth;
    return 0;
}

const kernel_param_ops loop_hw_qdepth_param_ops = {0, loop_set_hw_queue_depth, param_get_int, nullptr};

inline loop_unit *disk_loop(gendisk *disk) { return static_cast<loop_unit *>(disk->private_data); }
inline unsigned disk_openers(gendisk *disk) { return unsigned(atomic_read(&disk->part0->bd_openers)); }
inline loop_request_data *rq_cmd(request *rq) { return static_cast<loop_request_data *>(blk_mq_rq_to_pdu(rq)); }

// The request path.

void lo_rw_aio_do_completion(loop_request_data *cmd)
{
    if (!atomic_dec_and_test(&cmd->ref))
        return;
    request *rq = blk_mq_rq_from_pdu(cmd);
    kfree(cmd->bvec);
    cmd->bvec = nullptr;
    // Pairs with file_start_write in lo_rw_aio; the file is taken from the iocb.
    if (req_op(rq) == REQ_OP_WRITE)
        file_end_write(cmd->iocb.ki_filp);
    blk_mq_complete_request(rq);
}

void lo_rw_aio_complete(kiocb *iocb, long ret)
{
    loop_request_data *cmd = container_of(iocb, loop_request_data, iocb);
    cmd->ret = ret;
    lo_rw_aio_do_completion(cmd);
}

// Starts a read or write on the backing file. After a successful set-up it returns -EIOCBQUEUED
// even when the transfer ran synchronously, because completion is then reported through
// lo_rw_aio_complete and the caller must not touch the request again.
int lo_rw_aio(loop_unit *lo, loop_request_data *cmd, loff_t pos, unsigned rw)
{
    request *rq = blk_mq_rq_from_pdu(cmd);
    struct file *file = lo->lo_backing_file;
    const biovec *bvec;
    unsigned long nr_bvec = 0;
    u32 offset = 0;
    // First pass: counts the pieces, so the table below can be allocated at its exact size.
    for (bio *b = rq->bio; b; b = b->next)
        for (bvec_iter it = b->iter; it.size;) {
            biovec v = bvec_iter_bvec(b->io_vec, it);
            nr_bvec++;
            bio_advance_iter_single(b, &it, v.bv_len);
        }
    if (rq->bio != rq->biotail) {
        // Several bios: their vectors are copied into one array, in request order.
        auto *table = static_cast<biovec *>(kmalloc_array(nr_bvec, sizeof(biovec), GFP_NOIO));
        if (!table)
            return -EIO;
        cmd->bvec = table;
        biovec *out = table;
        for (bio *b = rq->bio; b; b = b->next)
            for (bvec_iter it = b->iter; it.size;) {
                biovec v = bvec_iter_bvec(b->io_vec, it);
                *out++ = v;
                bio_advance_iter_single(b, &it, v.bv_len);
            }
        bvec = table;
    } else {
        // One bio: its own vectors, from the current one, without copying.
        // (The count of pieces bounds the vectors the iterator may reach.)
        bio *b = rq->bio;
        bvec = &b->io_vec[b->iter.idx];
        // Bytes of the first vector already consumed. This is non-zero when, for example, a short
        // read ended inside that vector and the request was requeued.
        offset = b->iter.bvec_done;
    }
    // Must be set before the file operation starts, since an asynchronous completion may run
    // before that call returns.
    atomic_set(&cmd->ref, 2);
    iov_iter iter;
    iov_iter_bvec(&iter, rw, bvec, nr_bvec, blk_rq_bytes(rq));
    iter.seg_offset = offset;

    init_sync_kiocb(&cmd->iocb, file);
    cmd->iocb.ki_pos = pos;
    if (cmd->use_aio) {
        cmd->iocb.ki_complete = lo_rw_aio_complete;
        cmd->iocb.ki_flags |= IOCB_DIRECT;
    } else {
        // With no callback the iocb is synchronous: the operation returns its result, and the code
        // below calls the completion itself.
        cmd->iocb.ki_complete = nullptr;
    }
    long ret;
    if (rw == WRITE) {
        file_start_write(file);
        ret = file->f_op->write_iter(&cmd->iocb, &iter);
    } else {
        ret = file->f_op->read_iter(&cmd->iocb, &iter);
    }
    // Gives up the submitter's count. If the I/O was queued, the callback drops the other one; if
    // not, the next statement does. After both drops the request may be gone.
    lo_rw_aio_do_completion(cmd);
    if (ret != -EIOCBQUEUED)
        lo_rw_aio_complete(&cmd->iocb, ret);
    return -EIOCBQUEUED;
}

void loop_clear_limits(loop_unit *lo, int mode)
{
    queue_limits lim = queue_limits_start_update(lo->lo_queue);
    // A file system may lack one operation and have the other, so only the limit belonging to the
    // refused mode is cleared. Hole punching takes the discard limits down and leaves write-zeroes
    // as it is.
    if (mode & FALLOC_ZERO_RANGE) {
        lim.max_write_zeroes_sectors = 0;
    } else {
        lim.max_hw_discard_sectors = 0;
        lim.discard_granularity = 0;
    }
    queue_limits_commit_update(lo->lo_queue, &lim);
}

int lo_fallocate(loop_unit *lo, request *rq, loff_t pos, int mode)
{
    struct file *file = lo->lo_backing_file;
    // Without this flag a range beyond the end could grow the backing file; hole punching also
    // requires it.
    mode |= FALLOC_KEEP_SIZE;
    if (!lo->lo_queue->limits.max_discard_sectors || !file->f_op->fallocate)
        return -EOPNOTSUPP;
    long ret = file->f_op->fallocate(file, mode, pos, blk_rq_bytes(rq));
    // The first refusal switches the operation off in the queue limits, so the block layer stops
    // sending it. The error itself is passed on unchanged so that the caller can tell it from an
    // I/O failure.
    if (ret == -EOPNOTSUPP)
        loop_clear_limits(lo, mode);
    else if (ret && ret != -EINVAL)
        ret = -EIO;
    return int(ret);
}

int do_req_filebacked(loop_unit *lo, request *rq)
{
    loop_request_data *cmd = rq_cmd(rq);
    // Sectors become bytes and the file offset is added: sector 8 with an offset of 1048576 gives
    // 4096 + 1048576 = 1052672.
    loff_t pos = loff_t(blk_rq_pos(rq) << 9) + lo->lo_offset;
    switch (req_op(rq)) {
    case REQ_OP_FLUSH:
        return vfs_fsync(lo->lo_backing_file, 0);
    case REQ_OP_WRITE_ZEROES:
        // REQ_NOUNMAP asks that the blocks stay allocated, so the range is zeroed in place;
        // otherwise punching a hole gives the same zeros and frees the space.
        return lo_fallocate(lo, rq, pos, (rq->cmd_flags & REQ_NOUNMAP) ? FALLOC_ZERO_RANGE : FALLOC_PUNCH_HOLE);
    case REQ_OP_DISCARD:
        return lo_fallocate(lo, rq, pos, FALLOC_PUNCH_HOLE);
    case REQ_OP_WRITE:
        return lo_rw_aio(lo, cmd, pos, WRITE);
    case REQ_OP_READ:
        return lo_rw_aio(lo, cmd, pos, READ);
    default:
        WARN_ON_ONCE(1);
        return -EIO;
    }
}

void loop_handle_cmd(loop_request_data *cmd)
{
    request *rq = blk_mq_rq_from_pdu(cmd);
    auto *lo = static_cast<loop_unit *>(rq->q->queuedata);
    int ret;
    // The read-only flag is checked here for everything that modifies data, discards and zeroing
    // included.
    if (op_is_write(req_op(rq)) && (lo->lo_flags & LO_FLAGS_READ_ONLY)) {
        ret = -EIO;
    } else {
        // The worker is allowed to sleep, so a request not to wait has no use here.
        rq->cmd_flags &= ~REQ_NOWAIT;
        ret = do_req_filebacked(lo, rq);
    }
    // The request now belongs to the completion path and may already be finished, so nothing of it
    // may be read after this.
    if (ret == -EIOCBQUEUED)
        return;
    // Only "not supported" keeps its own code; other failures are reported as a plain I/O error.
    cmd->ret = ret == 0 || ret == -EOPNOTSUPP ? ret : -EIO;
    blk_mq_complete_request(rq);
}

void loop_process_work(loop_unit *lo, list_head *cmd_list)
{
    // PF_MEMALLOC_NOIO keeps allocations made here from starting I/O, which could wait for this
    // same device and deadlock. PF_LOCAL_THROTTLE makes dirty-page throttling look at the backing
    // device alone, so the worker is not held back by the pages it is cleaning.
    constexpr u32 worker_flags = PF_LOCAL_THROTTLE | PF_MEMALLOC_NOIO;
    u32 saved = current->flags & worker_flags;
    current->flags |= worker_flags;
    spin_lock_irq(&lo->lo_work_lock);
    while (!list_empty(cmd_list)) {
        loop_request_data *cmd = list_first_entry(cmd_list, &loop_request_data::list_entry);
        list_del(&cmd->list_entry);
        // The lock is dropped around each command because file operations sleep; meanwhile
        // loop_queue_rq may append more, which this loop picks up as well.
        spin_unlock_irq(&lo->lo_work_lock);
        loop_handle_cmd(cmd);
        cond_resched();
        spin_lock_irq(&lo->lo_work_lock);
    }
    spin_unlock_irq(&lo->lo_work_lock);
    // Only the two borrowed flags are restored, to what they were on entry; a worker thread goes
    // on to run other work.
    current->flags = (current->flags & ~worker_flags) | saved;
}

void loop_rootcg_workfn(work_item *work)
{
    loop_unit *lo = container_of(work, loop_unit, rootcg_work);
    loop_process_work(lo, &lo->rootcg_cmd_list);
}

// Only queues the request: file I/O may sleep and is left to the worker. The list is emptied by
// loop_process_work under the same lock, so a command added while the worker runs is either seen
// by it or covered by the newly queued work.
blk_status_t loop_queue_rq(blk_mq_hw_ctx *, const blk_mq_queue_data *bd)
{
    request *rq = bd->rq;
    loop_request_data *cmd = rq_cmd(rq);
    auto *lo = static_cast<loop_unit *>(rq->q->queuedata);
    blk_mq_start_request(rq);
    // Requests that reach a device with no bound file, or one being unbound, fail here instead of
    // meeting a null backing file in the worker.
    if (READ_ONCE(lo->lo_state) != Lo_bound)
        return BLK_STS_IOERR;
    switch (req_op(rq)) {
    case REQ_OP_FLUSH:
    case REQ_OP_DISCARD:
    case REQ_OP_WRITE_ZEROES:
        // These are carried out by fsync and fallocate and never use the iocb.
        cmd->use_aio = false;
        break;
    default:
        cmd->use_aio = (lo->lo_flags & LO_FLAGS_DIRECT_IO) != 0;
        break;
    }
    cmd->blkcg_css = nullptr;
    cmd->memcg_css = nullptr;
    // The payload is reused with its tag, so a pointer left from an earlier request must not reach
    // kfree.
    cmd->bvec = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&lo->lo_work_lock, flags);
    list_add_tail(&cmd->list_entry, &lo->rootcg_cmd_list);
    queue_work(lo->wq, &lo->rootcg_work);
    spin_unlock_irqrestore(&lo->lo_work_lock, flags);
    return BLK_STS_OK;
}

void lo_complete_rq(request *rq)
{
    loop_request_data *cmd = rq_cmd(rq);
    if (cmd->ret < 0) {
        blk_mq_end_request(rq, errno_to_blk_status(int(cmd->ret)));
        return;
    }
    // Flushes, discards and zeroing succeed with 0, which does not match the byte count, so the
    // comparison decides for reads alone.
    if (cmd->ret == long(blk_rq_bytes(rq)) || req_op(rq) != REQ_OP_READ) {
        blk_mq_end_request(rq, BLK_STS_OK);
        return;
    }
    // For example, a read of 8192 bytes that returns 4096 has its first half completed and comes
    // back for sectors 8 to 15. If that second read returns 0, the remaining half is zeroed and
    // the request fails.
    if (cmd->ret) {
        // A short read: what came is done, the rest is asked again.
        blk_update_request(rq, BLK_STS_OK, unsigned(cmd->ret));
        cmd->ret = 0;
        blk_mq_requeue_request(rq, true);
        return;
    }
    // Nothing read (past the end of the file): the data is zeros and the request fails.
    for (bio *b = rq->bio; b; b = b->next)
        zero_fill_bio(b);
    blk_mq_end_request(rq, BLK_STS_IOERR);
}

const blk_mq_ops loop_mq_ops = [] {
    blk_mq_ops ops = {};
    ops.queue_rq = loop_queue_rq;
    ops.complete = lo_complete_rq;
    return ops;
}();

// Binding.

bool is_loop_device(struct file *file)
{
    inode *i = file->f_inode;
    return S_ISBLK(i->i_mode) && MAJOR(i->i_rdev) == LOOP_MAJOR;
}

loop_unit *file_loop(struct file *file) { return disk_loop(file_bdev(file)->bd_disk); }

// Follows the chain of loop devices under the file: reaching the device being configured is a
// cycle (-EBADF), an unbound one -EINVAL; the file at the end must be regular or a block device.
int loop_validate_file(struct file *file, block_device *bdev)
{
    struct file *f = file;
    while (is_loop_device(f)) {
        // Compared by disk rather than by block device, so that a partition of the device being
        // configured counts as a cycle too.
        if (file_bdev(f)->bd_disk == bdev->bd_disk)
            return -EBADF;
        loop_unit *l = file_loop(f);
        if (READ_ONCE(l->lo_state) != Lo_bound)
            return -EINVAL;
        // Pairs with smp_wmb in loop_configure: having seen Lo_bound, this reader also sees the
        // backing file stored before it.
        smp_rmb();
        f = l->lo_backing_file;
    }
    inode *i = f->f_inode;
    if (!S_ISREG(i->i_mode) && !S_ISBLK(i->i_mode))
        return -EINVAL;
    return 0;
}

// Takes the validation mutex first, if asked for, and then the device's own. If a fatal signal
// interrupts the wait, nothing stays locked.
int loop_global_lock_killable(loop_unit *lo, bool global)
{
    if (global) {
        int err = mutex_lock_killable(&loop_validate_mutex);
        if (err)
            return err;
    }
    int err = mutex_lock_killable(&lo->lo_mutex);
    if (err && global)
        mutex_unlock(&loop_validate_mutex);
    return err;
}

void loop_global_unlock(loop_unit *lo, bool global)
{
    mutex_unlock(&lo->lo_mutex);
    if (global)
        mutex_unlock(&loop_validate_mutex);
}

// The device holding the file's data: the file itself if it is a block device, otherwise the one
// under its file system. It is null for a file system without such a device, so callers have to
// check.
block_device *backing_bdev(struct file *file)
{
    if (S_ISBLK(file->f_inode->i_mode))
        return file_bdev(file);
    return file->f_inode->i_sb->s_bdev;
}

// Direct I/O needs a file that supports it, device blocks no smaller than the store's, and an
// aligned offset. An offset of 1536 passes with 512-byte blocks (1536 & 511 = 0) but not with 4096
// (1536 & 4095 = 1536).
bool lo_can_use_dio(loop_unit *lo)
{
    if (!(lo->lo_backing_file->f_mode & FMODE_CAN_ODIRECT))
        return false;
    if (lo->lo_queue->limits.logical_block_size < lo->lo_min_dio_size)
        return false;
    if (lo->lo_offset & (lo->lo_min_dio_size - 1))
        return false;
    return true;
}

// Only ever drops direct I/O. It is called after the offset, block size or file changed, as any of
// these may break the alignment.
void loop_update_dio(loop_unit *lo)
{
    if ((lo->lo_flags & LO_FLAGS_DIRECT_IO) && !lo_can_use_dio(lo))
        lo->lo_flags &= ~LO_FLAGS_DIRECT_IO;
}

void loop_assign_backing_file(loop_unit *lo, struct file *file)
{
    spin_lock_irq(&lo->lo_lock);
    lo->lo_backing_file = file;
    spin_unlock_irq(&lo->lo_lock);
    // Saved before it is narrowed. Without __GFP_IO and __GFP_FS, page-cache allocations for the
    // file cannot recurse into the file system or the block layer while serving this device's own
    // requests.
    lo->old_gfp_mask = mapping_gfp_mask(file->f_mapping);
    mapping_set_gfp_mask(file->f_mapping, lo->old_gfp_mask & ~(__GFP_IO | __GFP_FS));
    if (file->f_flags & O_DIRECT_IO)
        lo->lo_flags |= LO_FLAGS_DIRECT_IO;
    block_device *sb_bdev = backing_bdev(file);
    // With no block device underneath, 512 bytes is assumed.
    lo->lo_min_dio_size = sb_bdev ? bdev_logical_block_size(sb_bdev) : LOOP_SECTOR_BYTES;
}

void loop_unassign_backing_file(loop_unit *lo, struct file *file)
{
    spin_lock_irq(&lo->lo_lock);
    lo->lo_backing_file = nullptr;
    spin_unlock_irq(&lo->lo_lock);
    mapping_set_gfp_mask(file->f_mapping, lo->old_gfp_mask);
}

// Fills in limits from the backing file; the caller commits them. It reads lo_backing_file,
// lo_min_dio_size and lo_flags, so the file must be assigned and the flags set beforehand. A block
// size of 0 selects the default.
void loop_update_limits(loop_unit *lo, queue_limits *lim, unsigned bsize)
{
    struct file *file = lo->lo_backing_file;
    if (!bsize)
        bsize = (lo->lo_flags & LO_FLAGS_DIRECT_IO) ? lo->lo_min_dio_size : LOOP_SECTOR_BYTES;
    lim->logical_block_size = bsize;
    lim->physical_block_size = bsize;
    lim->io_min = bsize;
    // The limits start from the queue's current ones, so features left by an earlier file are
    // cleared before being worked out again.
    lim->features &= ~(BLK_FEAT_WRITE_CACHE | BLK_FEAT_ROTATIONAL);
    // Announcing a write cache makes the block layer send flushes, which become fsync. A read-only
    // device has nothing to flush.
    if (file->f_op->fsync && !(lo->lo_flags & LO_FLAGS_READ_ONLY))
        lim->features |= BLK_FEAT_WRITE_CACHE;
    block_device *bb = backing_bdev(file);
    if (bb && (bdev_get_queue(bb)->limits.features & BLK_FEAT_ROTATIONAL))
        lim->features |= BLK_FEAT_ROTATIONAL;
    u32 max_discard = 0, granularity = 0;
    if (S_ISBLK(file->f_inode->i_mode)) {
        // Discards on a block device are carried out as hole punching through its fallocate, which
        // must leave zeros behind, so its write-zeroes limit is the one that applies.
        max_discard = bdev_get_queue(bb)->limits.max_write_zeroes_sectors;
        granularity = bdev_get_queue(bb)->limits.discard_granularity;
    } else if (file->f_op->fallocate) {
        kstatfs sbuf;
        if (!vfs_statfs(&file->f_path, &sbuf)) {
            max_discard = LOOP_FILE_DISCARD_SECTORS;
            granularity = u32(sbuf.f_bsize);
        }
    }
    lim->max_hw_discard_sectors = max_discard;
    lim->max_write_zeroes_sectors = max_discard;
    lim->max_hw_wzeroes_unmap_sectors = 0;
    // No granularity is announced when discard is off, also when statfs failed above.
    lim->discard_granularity = max_discard ? granularity : 0;
}

// Returns the device size in 512-byte sectors. A file of 10000 bytes with offset 512 leaves 9488,
// which gives 18 sectors, the last 272 bytes being out of reach; a size limit of 4096 gives 8
// sectors. If the attributes can't be read, or the offset lies past the end, the size is 0.
loff_t lo_calculate_size(loop_unit *lo, struct file *file)
{
    loff_t size;
    if (S_ISBLK(file->f_inode->i_mode)) {
        size = bdev_nr_bytes(file_bdev(file));
    } else {
        stat_attrs st = {};
        size = vfs_getattr(&file->f_path, &st, STATX_SIZE, 0) ? 0 : st.size;
    }
    if (lo->lo_offset > 0)
        size -= lo->lo_offset;
    if (size < 0)
        size = 0;
    if (lo->lo_sizelimit > 0 && lo->lo_sizelimit < size)
        size = lo->lo_sizelimit;
    return size >> 9;
}

void loop_set_size(loop_unit *lo, loff_t sectors)
{
    // set_capacity_and_notify returns true when it has sent an event itself; otherwise one is sent
    // here, so listeners hear of the change either way.
    if (!set_capacity_and_notify(lo->lo_disk, u64(sectors)))
        kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
}

// Takes the disk's open mutex, so it must be called without lo_mutex: the release path holds the
// open mutex and then takes lo_mutex, and the opposite order could deadlock. A failed scan is only
// logged.
void loop_reread_partitions(loop_unit *lo)
{
    mutex_lock(&lo->lo_disk->open_mutex);
    int rc = bdev_disk_changed(lo->lo_disk, false);
    mutex_unlock(&lo->lo_disk->open_mutex);
    if (rc)
        pr_warn("%s: partition scan of loop%d (%s) failed (rc=%d)\n", "loop_reread_partitions", lo->lo_number,
                lo->lo_file_name, rc);
}

// Checks everything before it stores anything, so a refused record leaves the device as it was.
// The flags are left to the callers, whose rules differ.
int loop_set_status_from_info(loop_unit *lo, const loop_status_record *info)
{
    if (info->lo_encrypt_key_size > LO_KEY_SIZE)
        return -EINVAL;
    switch (info->lo_encrypt_type) {
    case 0:
        break;
    case 1:
        pr_warn("support for the xor transformation has been removed.\n");
        return -EINVAL;
    case 18:
        pr_warn("support for cryptoloop has been removed.  Use dm-crypt instead.\n");
        return -EINVAL;
    default:
        return -EINVAL;
    }
    // The record's fields are unsigned but the device's are signed: 0x8000000000000000 would turn
    // into a negative offset.
    if (s64(info->lo_offset) < 0 || s64(info->lo_sizelimit) < 0)
        return -EOVERFLOW;
    lo->lo_offset = loff_t(info->lo_offset);
    lo->lo_sizelimit = loff_t(info->lo_sizelimit);
    memcpy(lo->lo_file_name, info->lo_file_name, LO_NAME_SIZE);
    // The name comes from user space and may fill the whole array without a terminator.
    lo->lo_file_name[LO_NAME_SIZE - 1] = 0;
    return 0;
}

// The "loop" group of the disk's sysfs directory.

loop_unit *dev_loop(device *dev) { return disk_loop(dev_to_disk(dev)); }

ssize_t backing_file_show(device *dev, device_attribute *, char *buf)
{
    loop_unit *lo = dev_loop(dev);
    struct file *f = nullptr;
    spin_lock_irq(&lo->lo_lock);
    // The extra reference is taken under lo_lock, so an unbind that clears the pointer right
    // afterwards cannot free the file while its path is being built.
    if (lo->lo_backing_file)
        f = get_file(lo->lo_backing_file);
    spin_unlock_irq(&lo->lo_lock);
    if (!f)
        return 0;
    // One byte is held back for the newline. With a 4096-byte page the path has at most 4094
    // characters, the newline goes to index 4094 and the terminator to 4095. file_path builds the
    // string at the end of the buffer, hence the memmove.
    char *p = file_path(f, buf, int(PAGE_SIZE) - 1);
    fput(f);
    if (IS_ERR(p))
        return PTR_ERR(p);
    size_t len = strlen(p);
    memmove(buf, p, len);
    buf[len++] = '\n';
    buf[len] = 0;
    return ssize_t(len);
}

ssize_t offset_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_loop(dev)->lo_offset);
}

ssize_t sizelimit_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_loop(dev)->lo_sizelimit);
}

ssize_t loop_flag_show(device *dev, char *buf, u32 flag)
{
    return sysfs_emit(buf, "%s\n", (dev_loop(dev)->lo_flags & flag) ? "1" : "0");
}

ssize_t autoclear_show(device *dev, device_attribute *, char *buf) { return loop_flag_show(dev, buf, LO_FLAGS_AUTOCLEAR); }
ssize_t partscan_show(device *dev, device_attribute *, char *buf) { return loop_flag_show(dev, buf, LO_FLAGS_PARTSCAN); }
ssize_t dio_show(device *dev, device_attribute *, char *buf) { return loop_flag_show(dev, buf, LO_FLAGS_DIRECT_IO); }

DEVICE_ATTR_RO(backing_file);
DEVICE_ATTR_RO(offset);
DEVICE_ATTR_RO(sizelimit);
DEVICE_ATTR_RO(autoclear);
DEVICE_ATTR_RO(partscan);
DEVICE_ATTR_RO(dio);

sysfs_attribute *loop_attrs[] = {&dev_attr_backing_file.attr, &dev_attr_offset.attr,   &dev_attr_sizelimit.attr,
                                 &dev_attr_autoclear.attr,    &dev_attr_partscan.attr, &dev_attr_dio.attr,
                                 nullptr};

const attribute_group loop_attribute_group = {"loop", nullptr, nullptr, nullptr, loop_attrs, nullptr};

void loop_sysfs_init(loop_unit *lo)
{
    // A failure does not stop the binding; the device merely lacks these attributes.
    lo->sysfs_inited = !sysfs_create_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
}

void loop_sysfs_exit(loop_unit *lo)
{
    if (lo->sysfs_inited)
        sysfs_remove_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
    lo->sysfs_inited = false;
}

// An address unique to this driver serves as the claim's owner; claiming and giving up the claim
// must use the same one.
void *loop_claim_holder() { return reinterpret_cast<void *>(&loop_index_idr); }

// Binds a file to an unbound device. On success the reference from fget stays with the device
// until the file is swapped out or unbound; on failure the labels at the end undo the steps taken
// and drop it.
int loop_configure(loop_unit *lo, blk_mode_t mode, block_device *bdev, const loop_config_record *config)
{
    struct file *file = fget(config->fd);
    if (!file)
        return -EBADF;
    int error = -EINVAL;
    if (!file->f_op->read_iter || ((file->f_mode & FMODE_WRITE) && !file->f_op->write_iter)) {
        fput(file);
        return error;
    }
    bool is_loop = is_loop_device(file);
    // An opener without exclusive access claims the device for the duration, so that no one else,
    // such as a mount, can take it exclusively while it is being set up.
    if (!(mode & BLK_OPEN_EXCL)) {
        error = bd_prepare_to_claim(bdev, loop_claim_holder(), nullptr);
        if (error) {
            fput(file);
            return error;
        }
    }
    error = loop_global_lock_killable(lo, is_loop);
    if (error)
        goto out_bdev;
    error = -EBUSY;
    // Checked under lo_mutex, so of two callers binding the same device one gets -EBUSY.
    if (lo->lo_state != Lo_unbound)
        goto out_unlock;
    error = loop_validate_file(file, bdev);
    if (error)
        goto out_unlock;
    error = -EINVAL;
    if (config->info.lo_flags & ~LOOP_CONFIGURE_SETTABLE_FLAGS)
        goto out_unlock;
    error = loop_set_status_from_info(lo, &config->info);
    if (error)
        goto out_unlock;
    // Set before the limits are computed, which depend on the read-only and direct I/O flags.
    lo->lo_flags = config->info.lo_flags;
    // The device is writable only if both the file and the descriptor used for this ioctl were
    // opened for writing.
    if (!(file->f_mode & FMODE_WRITE) || !(mode & BLK_OPEN_WRITE) || !file->f_op->write_iter)
        lo->lo_flags |= LO_FLAGS_READ_ONLY;
    if (!lo->wq) {
        lo->wq = alloc_workqueue("loop%d", WQ_UNBOUND | WQ_FREEZABLE, 0, lo->lo_number);
        error = -ENOMEM;
        if (!lo->wq)
            goto out_reset;
    }
    // Holds events back until the binding is complete, so listeners do not act on a
    // half-configured device.
    dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), true);
    disk_force_media_change(lo->lo_disk);
    set_disk_ro(lo->lo_disk, (lo->lo_flags & LO_FLAGS_READ_ONLY) != 0);
    lo->lo_device = bdev;
    loop_assign_backing_file(lo, file);
    {
        queue_limits lim = queue_limits_start_update(lo->lo_queue);
        loop_update_limits(lo, &lim, config->block_size);
        // The commit validates the limits, so a block size the block layer does not accept shows
        // up here and the file is taken out again.
        error = queue_limits_commit_update(lo->lo_queue, &lim);
    }
    if (error) {
        loop_unassign_backing_file(lo, file);
        lo->lo_device = nullptr;
        set_disk_ro(lo->lo_disk, false);
        dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), false);
        goto out_reset;
    }
    vfs_fsync(file, 0);
    // Has to follow the commit, because the check compares the queue's logical block size with the
    // store's.
    loop_update_dio(lo);
    loop_sysfs_init(lo);
    loop_set_size(lo, lo_calculate_size(lo, file));
    // Makes the backing file and the other settings visible before the state; pairs with smp_rmb
    // in loop_validate_file.
    smp_wmb();
    WRITE_ONCE(lo->lo_state, Lo_bound);
    // When minors are reserved for partitions, scanning is on for every bound device, whether or
    // not it was asked for.
    if (part_shift)
        lo->lo_flags |= LO_FLAGS_PARTSCAN;
    {
        // Read while lo_mutex is still held, as the flags may change once it is released; the scan
        // itself must run after the unlock.
        bool partscan = lo->lo_flags & LO_FLAGS_PARTSCAN;
        if (partscan)
            clear_bit(DISK_STATE_SUPPRESS_PART_SCAN, &lo->lo_disk->state);
        dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), false);
        kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
        loop_global_unlock(lo, is_loop);
        if (partscan)
            loop_reread_partitions(lo);
    }
    if (!(mode & BLK_OPEN_EXCL))
        bd_abort_claiming(bdev, loop_claim_holder());
    return 0;

// Wipes the settings copied from the record, so the device looks freshly unbound. The workqueue is
// kept for the next attempt.
out_reset:
    lo->lo_offset = 0;
    lo->lo_sizelimit = 0;
    lo->lo_flags = 0;
    memset(lo->lo_file_name, 0, LO_NAME_SIZE);
out_unlock:
    loop_global_unlock(lo, is_loop);
out_bdev:
    if (!(mode & BLK_OPEN_EXCL))
        bd_abort_claiming(bdev, loop_claim_holder());
    fput(file);
    return error;
}

// Runs from the last close with the state at Lo_rundown. That state turns away lo_open and
// loop_configure, so the fields can be cleared without lo_mutex until the state changes at the
// end.
void __loop_clr_fd(loop_unit *lo)
{
    gendisk *disk = lo->lo_disk;
    // Requests still in flight finish against the file before it is taken out.
    blk_mq_freeze_queue_nomemsave(lo->lo_queue);
    struct file *filp = lo->lo_backing_file;
    gfp_t gfp = lo->old_gfp_mask;
    spin_lock_irq(&lo->lo_lock);
    lo->lo_backing_file = nullptr;
    spin_unlock_irq(&lo->lo_lock);
    blk_mq_unfreeze_queue_nomemrestore(lo->lo_queue);

    lo->lo_device = nullptr;
    lo->lo_offset = 0;
    lo->lo_sizelimit = 0;
    memset(lo->lo_file_name, 0, LO_NAME_SIZE);
    // Returns the block size to 512, so the next user does not inherit that of the old file.
    queue_limits lim = queue_limits_start_update(lo->lo_queue);
    lim.logical_block_size = LOOP_SECTOR_BYTES;
    lim.physical_block_size = LOOP_SECTOR_BYTES;
    lim.io_min = LOOP_SECTOR_BYTES;
    queue_limits_commit_update(lo->lo_queue, &lim);
    invalidate_disk(disk);
    loop_sysfs_exit(lo);
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    mapping_set_gfp_mask(filp->f_mapping, gfp);
    disk_force_media_change(disk);
    if (lo->lo_flags & LO_FLAGS_PARTSCAN) {
        // The last close runs with the disk's open mutex held.
        int err = bdev_disk_changed(disk, false);
        if (err)
            pr_warn("%s: partition scan of loop%d failed (rc=%d)\n", "__loop_clr_fd", lo->lo_number, err);
    }
    // Cleared only now because the partition scan above still depends on the flags.
    lo->lo_flags = 0;
    if (!part_shift)
        set_bit(DISK_STATE_SUPPRESS_PART_SCAN, &disk->state);
    // The device becomes available again as the very last change; set earlier, a new binding could
    // have its fields wiped by the steps above.
    mutex_lock(&lo->lo_mutex);
    WRITE_ONCE(lo->lo_state, Lo_unbound);
    mutex_unlock(&lo->lo_mutex);
    // Dropped outside lo_mutex, since the final fput of a file that is itself a block device runs
    // that device's release path with its own locks.
    fput(filp);
}

int loop_clr_fd(loop_unit *lo)
{
    int err = loop_global_lock_killable(lo, true);
    if (err)
        return err;
    if (lo->lo_state != Lo_bound) {
        loop_global_unlock(lo, true);
        return -ENXIO;
    }
    // If others still have the device open, this flag makes their last close do the unbinding in
    // lo_release.
    lo->lo_flags |= LO_FLAGS_AUTOCLEAR;
    // One opener means just the caller. Moving to Lo_rundown at once stops new opens, so the
    // caller's close is sure to be the last.
    if (disk_openers(lo->lo_disk) == 1)
        WRITE_ONCE(lo->lo_state, Lo_rundown);
    loop_global_unlock(lo, true);
    return 0;
}

// Swaps the file under a bound, read-only device. The new file must give the same size with the
// current offset and limit, because the capacity is not updated here.
int loop_change_fd(loop_unit *lo, block_device *bdev, unsigned arg)
{
    struct file *file = fget(arg);
    if (!file)
        return -EBADF;
    if (!file->f_op->read_iter || ((file->f_mode & FMODE_WRITE) && !file->f_op->write_iter)) {
        fput(file);
        return -EINVAL;
    }
    bool is_loop = is_loop_device(file);
    dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), true);
    int error = loop_global_lock_killable(lo, is_loop);
    struct file *old_file = nullptr;
    if (error)
        goto out_putf;
    error = -ENXIO;
    if (lo->lo_state != Lo_bound)
        goto out_err;
    error = -EINVAL;
    if (!(lo->lo_flags & LO_FLAGS_READ_ONLY))
        goto out_err;
    error = loop_validate_file(file, bdev);
    if (error)
        goto out_err;
    old_file = lo->lo_backing_file;
    error = -EINVAL;
    if (lo_calculate_size(lo, file) != lo_calculate_size(lo, old_file))
        goto out_err;
    vfs_fsync(file, 0);
    disk_force_media_change(lo->lo_disk);
    // With the queue frozen no request is in flight, so none can begin on one file and end on the
    // other.
    blk_mq_freeze_queue_nomemsave(lo->lo_queue);
    // Must come before the assignment, which overwrites old_gfp_mask. It also gives the right mask
    // if both files share a mapping.
    mapping_set_gfp_mask(old_file->f_mapping, lo->old_gfp_mask);
    loop_assign_backing_file(lo, file);
    loop_update_dio(lo);
    blk_mq_unfreeze_queue_nomemrestore(lo->lo_queue);
    {
        bool partscan = lo->lo_flags & LO_FLAGS_PARTSCAN;
        loop_global_unlock(lo, is_loop);
        // No validation that started before the swap still looks at the old file.
        if (!is_loop) {
            mutex_lock(&loop_validate_mutex);
            mutex_unlock(&loop_validate_mutex);
        }
        fput(old_file);
        dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), false);
        if (partscan)
            loop_reread_partitions(lo);
    }
    kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
    return 0;

out_err:
    loop_global_unlock(lo, is_loop);
out_putf:
    fput(file);
    dev_set_uevent_suppress(disk_to_dev(lo->lo_disk), false);
    kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
    return error;
}

int loop_set_status(loop_unit *lo, const loop_status_record *info)
{
    int err = mutex_lock_killable(&lo->lo_mutex);
    if (err)
        return err;
    bool partscan = false, size_changed = false;
    if (lo->lo_state != Lo_bound) {
        mutex_unlock(&lo->lo_mutex);
        return -ENXIO;
    }
    if (lo->lo_offset != loff_t(info->lo_offset) || lo->lo_sizelimit != loff_t(info->lo_sizelimit)) {
        size_changed = true;
        // Pages cached for the device were read at the old offset. Dirty ones are written while
        // that offset still applies, then the cache is dropped.
        sync_blockdev(lo->lo_device);
        invalidate_bdev(lo->lo_device);
    }
    blk_mq_freeze_queue_nomemsave(lo->lo_queue);
    u32 prev_flags = lo->lo_flags;
    err = loop_set_status_from_info(lo, info);
    if (!err) {
        // Autoclear follows the new record, while partition scanning can only be added: with both
        // set, a record with flags 0 leaves partition scanning on.
        lo->lo_flags &= ~LOOP_SET_STATUS_CLEARABLE_FLAGS;
        lo->lo_flags |= info->lo_flags & LOOP_SET_STATUS_SETTABLE_FLAGS;
        partscan = !(prev_flags & LO_FLAGS_PARTSCAN) && (lo->lo_flags & LO_FLAGS_PARTSCAN);
        // The new offset may no longer be aligned for direct I/O.
        loop_update_dio(lo);
    }
    blk_mq_unfreeze_queue_nomemrestore(lo->lo_queue);
    if (partscan)
        clear_bit(DISK_STATE_SUPPRESS_PART_SCAN, &lo->lo_disk->state);
    if (!err && size_changed)
        loop_set_size(lo, lo_calculate_size(lo, lo->lo_backing_file));
    mutex_unlock(&lo->lo_mutex);
    if (partscan)
        loop_reread_partitions(lo);
    return err;
}

int loop_get_status(loop_unit *lo, loop_status_record *info)
{
    int ret = mutex_lock_killable(&lo->lo_mutex);
    if (ret)
        return ret;
    if (lo->lo_state != Lo_bound) {
        mutex_unlock(&lo->lo_mutex);
        return -ENXIO;
    }
    memset(info, 0, sizeof(*info));
    info->lo_number = u32(lo->lo_number);
    info->lo_offset = u64(lo->lo_offset);
    info->lo_sizelimit = u64(lo->lo_sizelimit);
    info->lo_flags = lo->lo_flags;
    memcpy(info->lo_file_name, lo->lo_file_name, LO_NAME_SIZE);
    // The path is copied and pinned so that the attributes can be read after lo_mutex is released;
    // the file may be unbound in the meantime.
    path p = lo->lo_backing_file->f_path;
    path_get(&p);
    mutex_unlock(&lo->lo_mutex);
    stat_attrs st = {};
    ret = vfs_getattr(&p, &st, STATX_INO, 0);
    if (!ret) {
        info->lo_device = new_encode_dev(st.dev);
        info->lo_inode = st.ino;
        info->lo_rdevice = new_encode_dev(st.rdev);
    }
    path_put(&p);
    return ret;
}

void loop_info64_from_old(const loop_status_record_old *info, loop_status_record *info64)
{
    memset(info64, 0, sizeof(*info64));
    info64->lo_number = u32(info->lo_number);
    info64->lo_device = info->lo_device;
    info64->lo_inode = info->lo_inode;
    info64->lo_rdevice = info->lo_rdevice;
    // Sign-extended, so a negative old offset stays negative and is refused later with -EOVERFLOW.
    // The size limit is not carried over and stays 0, so setting the status through the old record
    // removes an existing limit.
    info64->lo_offset = u64(s64(info->lo_offset));
    info64->lo_flags = u32(info->lo_flags);
    memcpy(info64->lo_file_name, info->lo_name, LO_NAME_SIZE);
}

int loop_info64_to_old(const loop_status_record *info64, loop_status_record_old *info)
{
    memset(info, 0, sizeof(*info));
    info->lo_number = s32(info64->lo_number);
    info->lo_device = u32(info64->lo_device);
    info->lo_inode = u32(info64->lo_inode);
    info->lo_rdevice = u32(info64->lo_rdevice);
    info->lo_offset = s32(info64->lo_offset);
    info->lo_flags = s32(info64->lo_flags);
    memcpy(info->lo_name, info64->lo_file_name, LO_NAME_SIZE);
    // The old record's fields are narrower. An offset of 0x80000000 reads back as -2147483648,
    // differs from the original, and gives -EOVERFLOW instead of a wrong value.
    if (info->lo_device != info64->lo_device || info->lo_rdevice != info64->lo_rdevice ||
        info->lo_inode != info64->lo_inode || s64(info->lo_offset) != s64(info64->lo_offset))
        return -EOVERFLOW;
    return 0;
}

int loop_set_status_old(loop_unit *lo, const void *arg)
{
    loop_status_record_old info;
    if (copy_from_user(&info, arg, sizeof(info)))
        return -EFAULT;
    loop_status_record info64;
    loop_info64_from_old(&info, &info64);
    return loop_set_status(lo, &info64);
}

int loop_set_status64(loop_unit *lo, const void *arg)
{
    loop_status_record info64;
    if (copy_from_user(&info64, arg, sizeof(info64)))
        return -EFAULT;
    return loop_set_status(lo, &info64);
}

int loop_get_status_old(loop_unit *lo, void *arg)
{
    if (!arg)
        return -EINVAL;
    loop_status_record info64;
    int err = loop_get_status(lo, &info64);
    loop_status_record_old info;
    // The conversion runs only if the status was read, since on failure info64 may not have been
    // filled in.
    if (!err)
        err = loop_info64_to_old(&info64, &info);
    if (!err && copy_to_user(arg, &info, sizeof(info)))
        err = -EFAULT;
    return err;
}

int loop_get_status64(loop_unit *lo, void *arg)
{
    if (!arg)
        return -EINVAL;
    loop_status_record info64;
    int err = loop_get_status(lo, &info64);
    if (!err && copy_to_user(arg, &info64, sizeof(info64)))
        err = -EFAULT;
    return err;
}

// Works out the size again from the file as it is now; needed after the backing file has grown or
// shrunk.
int loop_set_capacity(loop_unit *lo)
{
    int err = mutex_lock_killable(&lo->lo_mutex);
    if (err)
        return err;
    if (lo->lo_state != Lo_bound)
        err = -ENXIO;
    else
        loop_set_size(lo, lo_calculate_size(lo, lo->lo_backing_file));
    mutex_unlock(&lo->lo_mutex);
    return err;
}

int loop_set_dio(loop_unit *lo, unsigned long arg)
{
    bool use_dio = arg != 0;
    int err = mutex_lock_killable(&lo->lo_mutex);
    if (err)
        return err;
    if (lo->lo_state != Lo_bound) {
        err = -ENXIO;
    } else if (use_dio != ((lo->lo_flags & LO_FLAGS_DIRECT_IO) != 0)) {
        if (use_dio) {
            if (!lo_can_use_dio(lo)) {
                mutex_unlock(&lo->lo_mutex);
                return -EINVAL;
            }
            // Writes out dirty page-cache pages before requests begin to bypass that cache.
            vfs_fsync(lo->lo_backing_file, 0);
        }
        // No request is in flight while the flag flips, so all those started earlier finish in the
        // old mode.
        blk_mq_freeze_queue_nomemsave(lo->lo_queue);
        if (use_dio)
            lo->lo_flags |= LO_FLAGS_DIRECT_IO;
        else
            lo->lo_flags &= ~LO_FLAGS_DIRECT_IO;
        blk_mq_unfreeze_queue_nomemrestore(lo->lo_queue);
    }
    mutex_unlock(&lo->lo_mutex);
    return err;
}

int loop_set_block_size(loop_unit *lo, blk_mode_t mode, block_device *bdev, unsigned long arg)
{
    int err;
    if (!(mode & BLK_OPEN_EXCL)) {
        err = bd_prepare_to_claim(bdev, loop_claim_holder(), nullptr);
        if (err)
            return err;
    }
    err = mutex_lock_killable(&lo->lo_mutex);
    if (err)
        goto abort_claim;
    if (lo->lo_state != Lo_bound) {
        err = -ENXIO;
        goto unlock;
    }
    // The same size is a success without any work, as err is still 0. An argument of 0 goes on and
    // selects the default size.
    if (lo->lo_queue->limits.logical_block_size == arg)
        goto unlock;
    sync_blockdev(lo->lo_device);
    invalidate_bdev(lo->lo_device);
    {
        queue_limits lim = queue_limits_start_update(lo->lo_queue);
        // A size that does not fit 32 bits is given to the limit checks as one they refuse.
        loop_update_limits(lo, &lim, arg > 0xFFFFFFFFul ? 1 : unsigned(arg));
        blk_mq_freeze_queue_nomemsave(lo->lo_queue);
        err = queue_limits_commit_update(lo->lo_queue, &lim);
        // A block size below what the store needs ends direct I/O; this relies on the limits just
        // committed.
        loop_update_dio(lo);
        blk_mq_unfreeze_queue_nomemrestore(lo->lo_queue);
    }
unlock:
    mutex_unlock(&lo->lo_mutex);
abort_claim:
    if (!(mode & BLK_OPEN_EXCL))
        bd_abort_claiming(bdev, loop_claim_holder());
    return err;
}

// Changing settings needs a descriptor opened for writing or the administrator capability.
bool may_set(blk_mode_t mode) { return (mode & BLK_OPEN_WRITE) || capable(CAP_SYS_ADMIN); }

int lo_ioctl(block_device *bdev, blk_mode_t mode, unsigned cmd, unsigned long arg)
{
    loop_unit *lo = disk_loop(bdev->bd_disk);
    void *argp = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case LOOP_SET_FD: {
        loop_config_record config;
        memset(&config, 0, sizeof(config));
        // The older call passes only a descriptor; the zeroed record means no offset, no limit, no
        // flags and the default block size.
        config.fd = u32(arg);
        return loop_configure(lo, mode, bdev, &config);
    }
    case LOOP_CONFIGURE: {
        loop_config_record config;
        if (copy_from_user(&config, argp, sizeof(config)))
            return -EFAULT;
        return loop_configure(lo, mode, bdev, &config);
    }
    case LOOP_CHANGE_FD:
        return loop_change_fd(lo, bdev, unsigned(arg));
    case LOOP_CLR_FD:
        return loop_clr_fd(lo);
    case LOOP_SET_STATUS:
        return may_set(mode) ? loop_set_status_old(lo, argp) : -EPERM;
    case LOOP_GET_STATUS:
        return loop_get_status_old(lo, argp);
    case LOOP_SET_STATUS64:
        return may_set(mode) ? loop_set_status64(lo, argp) : -EPERM;
    case LOOP_GET_STATUS64:
        return loop_get_status64(lo, argp);
    case LOOP_SET_CAPACITY:
        return may_set(mode) ? loop_set_capacity(lo) : -EPERM;
    case LOOP_SET_DIRECT_IO:
        return may_set(mode) ? loop_set_dio(lo, arg) : -EPERM;
    case LOOP_SET_BLOCK_SIZE:
        return may_set(mode) ? loop_set_block_size(lo, mode, bdev, arg) : -EPERM;
    default: {
        int err = mutex_lock_killable(&lo->lo_mutex);
        if (err)
            return err;
        mutex_unlock(&lo->lo_mutex);
        return -EINVAL;
    }
    }
}

int lo_open(gendisk *disk, blk_mode_t)
{
    loop_unit *lo = disk_loop(disk);
    int err = mutex_lock_killable(&lo->lo_mutex);
    if (err)
        return err;
    // An unbound device can be opened, since binding it needs an open descriptor; only one being
    // unbound or deleted is refused.
    if (lo->lo_state == Lo_deleting || lo->lo_state == Lo_rundown)
        err = -ENXIO;
    mutex_unlock(&lo->lo_mutex);
    return err;
}

void lo_release(gendisk *disk)
{
    loop_unit *lo = disk_loop(disk);
    // Only the last close may unbind.
    if (disk_openers(disk) > 0)
        return;
    mutex_lock(&lo->lo_mutex);
    if (lo->lo_state == Lo_bound && (lo->lo_flags & LO_FLAGS_AUTOCLEAR))
        WRITE_ONCE(lo->lo_state, Lo_rundown);
    // The state is noted under the lock and acted on after it is released, because __loop_clr_fd
    // takes lo_mutex itself.
    u32 state = lo->lo_state;
    mutex_unlock(&lo->lo_mutex);
    if (state == Lo_rundown)
        __loop_clr_fd(lo);
}

void lo_free_disk(gendisk *disk)
{
    loop_unit *lo = disk_loop(disk);
    if (lo->wq)
        destroy_workqueue(lo->wq);
    kfree(lo);
}

const block_device_operations lo_fops = [] {
    block_device_operations ops = {};
    ops.open = lo_open;
    ops.release = lo_release;
    ops.ioctl = lo_ioctl;
    ops.free_disk = lo_free_disk;
    return ops;
}();

// The index is released only after the disk is gone, so a new device can't take the same number
// while the old name still exists. The final put_disk may free the loop_unit through lo_free_disk,
// so it must not be used afterwards.
void loop_remove(loop_unit *lo)
{
    del_gendisk(lo->lo_disk);
    blk_mq_free_tag_set(&lo->tag_set);
    mutex_lock(&loop_ctl_mutex);
    idr_remove(&loop_index_idr, unsigned(lo->lo_number));
    mutex_unlock(&loop_ctl_mutex);
    put_disk(lo->lo_disk);
}

void loop_probe(u32 dev)
{
    // With a part_shift of 4, minor 35 belongs to device 35 >> 4 = 2.
    int idx = int(MINOR(dev) >> part_shift);
    // An explicit max_loop of 0 sets no limit.
    if (max_loop_specified && max_loop && idx >= max_loop)
        return;
    loop_add(idx);
}

int loop_control_remove(int idx)
{
    if (idx < 0) {
        pr_warn_once("deleting an unspecified loop device is not supported.\n");
        return -EINVAL;
    }
    int ret = mutex_lock_killable(&loop_ctl_mutex);
    if (ret)
        return ret;
    auto *lo = static_cast<loop_unit *>(idr_find(&loop_index_idr, unsigned(idx)));
    if (!lo || !lo->idr_visible)
        ret = -ENODEV;
    else
        lo->idr_visible = false;
    mutex_unlock(&loop_ctl_mutex);
    if (ret)
        return ret;
    ret = mutex_lock_killable(&lo->lo_mutex);
    if (!ret) {
        if (lo->lo_state != Lo_unbound || disk_openers(lo->lo_disk) > 0) {
            mutex_unlock(&lo->lo_mutex);
            ret = -EBUSY;
        } else {
            // Set under lo_mutex after checking that no one has the device open; from here on
            // lo_open refuses it.
            lo->lo_state = Lo_deleting;
            mutex_unlock(&lo->lo_mutex);
            loop_remove(lo);
            return 0;
        }
    }
    // The removal did not take place, so the device is shown to the control node again.
    mutex_lock(&loop_ctl_mutex);
    lo->idr_visible = true;
    mutex_unlock(&loop_ctl_mutex);
    return ret;
}

// Returns the lowest visible unbound index, or adds a device if there is none. Nothing is
// reserved: another process may bind the device first, and the caller then gets -EBUSY and has to
// ask again.
int loop_control_get_free()
{
    int ret = mutex_lock_killable(&loop_ctl_mutex);
    if (ret)
        return ret;
    int id = 0;
    for (void *p; (p = idr_get_next(&loop_index_idr, &id)); id++) {
        auto *lo = static_cast<loop_unit *>(p);
        if (lo->idr_visible && READ_ONCE(lo->lo_state) == Lo_unbound) {
            mutex_unlock(&loop_ctl_mutex);
            return id;
        }
    }
    mutex_unlock(&loop_ctl_mutex);
    // loop_add takes loop_ctl_mutex itself, so it must be released before this call.
    return loop_add(-1);
}

const file_ops loop_ctl_fops = [] {
    file_ops ops = {};
    ops.llseek = noop_llseek;
    ops.ioctl = loop_control_ioctl;
    ops.compat_ioctl = loop_control_ioctl;
    ops.open = nonseekable_open;
    return ops;
}();

miscdevice loop_misc = {LOOP_CTRL_MINOR, "loop-control", &loop_ctl_fops, {}, nullptr, nullptr, nullptr, nullptr, 0};

} // namespace

module_param_cb("loop.", max_loop, &max_loop_param_ops, &max_loop, 0444);
module_param_named("loop.", max_part, max_part, int, 0444);
module_param_cb("loop.", hw_queue_depth, &loop_hw_qdepth_param_ops, &hw_queue_depth, 0444);

int max_loop_setup(char *str)
{
    int n;
    // For boot options, 0 means not handled and 1 means consumed.
    if (kstrtoint(str, 0, &n))
        return 0;
    max_loop = n;
    max_loop_specified = true;
    return 1;
}
__setup("max_loop=", max_loop_setup);

// Creates device i, or one with the first free index if i is negative, and returns the index or a
// negative errno.
int loop_add(int i)
{
    auto *lo = static_cast<loop_unit *>(kzalloc(sizeof(loop_unit), GFP_KERNEL));
    if (!lo)
        return -ENOMEM;
    lo->lo_state = Lo_unbound;
    // Indexes whose first minor would not fit the device number are refused.
    if (i >= 0 && u32(i) > (MINORMASK >> part_shift)) {
        kfree(lo);
        return -EINVAL;
    }
    int err = mutex_lock_killable(&loop_ctl_mutex);
    if (err) {
        kfree(lo);
        return err;
    }
    if (i >= 0) {
        // The range from i up to but excluding i + 1 holds a single index, so "no space" means
        // that the index is taken.
        err = idr_alloc(&loop_index_idr, lo, i, i + 1, GFP_KERNEL);
        if (err == -ENOSPC)
            err = -EEXIST;
    } else {
        err = idr_alloc(&loop_index_idr, lo, 0, 0, GFP_KERNEL);
    }
    mutex_unlock(&loop_ctl_mutex);
    if (err < 0) {
        kfree(lo);
        return err;
    }
    i = err;

    lo->tag_set.ops = &loop_mq_ops;
    lo->tag_set.nr_hw_queues = 1;
    lo->tag_set.queue_depth = unsigned(hw_queue_depth);
    lo->tag_set.numa_node = -1;
    // Reserves room behind each request for the payload that rq_cmd returns.
    lo->tag_set.cmd_size = sizeof(loop_request_data);
    lo->tag_set.flags = BLK_MQ_F_STACKING | BLK_MQ_F_NO_SCHED_BY_DEFAULT;
    lo->tag_set.driver_data = lo;
    err = blk_mq_alloc_tag_set(&lo->tag_set);
    if (err)
        goto out_free_idr;
    {
        queue_limits lim = {};
        lim.max_hw_sectors = LOOP_MAX_HW_SECTORS;
        gendisk *disk = blk_mq_alloc_disk(&lo->tag_set, &lim, lo);
        if (IS_ERR(disk)) {
            err = int(PTR_ERR(disk));
            goto out_cleanup_tags;
        }
        lo->lo_disk = disk;
        lo->lo_queue = disk->queue;
        if (!part_shift)
            set_bit(DISK_STATE_SUPPRESS_PART_SCAN, &disk->state);
        mutex_init(&lo->lo_mutex);
        lo->lo_number = i;
        spin_lock_init(&lo->lo_lock);
        spin_lock_init(&lo->lo_work_lock);
        INIT_LIST_HEAD(&lo->rootcg_cmd_list);
        INIT_WORK(&lo->rootcg_work, loop_rootcg_workfn);
        disk->major = int(LOOP_MAJOR);
        // With a part_shift of 4, device 2 owns minors 32 to 47.
        disk->first_minor = i << part_shift;
        disk->minors = 1 << part_shift;
        disk->fops = &lo_fops;
        disk->private_data = lo;
        disk->events = DISK_EVENT_MEDIA_CHANGE;
        disk->event_flags = DISK_EVENT_FLAG_UEVENT;
        snprintf(disk->disk_name, sizeof(disk->disk_name), "loop%d", i);
        // The disk can be opened as soon as it is added, so the locks, the list, the work item and
        // private_data must be ready by now.
        err = add_disk(disk);
        if (err) {
            put_disk(disk);
            goto out_cleanup_tags;
        }
    }
    mutex_lock(&loop_ctl_mutex);
    // Only a fully added device is offered by the control node.
    lo->idr_visible = true;
    mutex_unlock(&loop_ctl_mutex);
    return i;

out_cleanup_tags:
    blk_mq_free_tag_set(&lo->tag_set);
out_free_idr:
    mutex_lock(&loop_ctl_mutex);
    idr_remove(&loop_index_idr, unsigned(i));
    mutex_unlock(&loop_ctl_mutex);
    kfree(lo);
    return err;
}

long loop_control_ioctl(struct file *, unsigned cmd, unsigned long parm)
{
    switch (cmd) {
    case LOOP_CTL_ADD:
        // Any negative argument asks for a free index.
        return loop_add(int(parm));
    case LOOP_CTL_REMOVE:
        return loop_control_remove(int(parm));
    case LOOP_CTL_GET_FREE:
        return loop_control_get_free();
    default:
        return -ENOSYS;
    }
}

int loop_init()
{
    part_shift = 0;
    if (max_part > 0) {
        // The shift is rounded up to cover the requested partitions plus the whole disk: max_part
        // 15 gives fls 4 and stays 15, while 16 gives 5 and becomes 31.
        part_shift = fls(unsigned(max_part));
        max_part = (1 << part_shift) - 1;
    }
    if ((1u << part_shift) > DISK_MAX_PARTS)
        return -EINVAL;
    // Every device uses 1 << part_shift minors, so a larger shift leaves fewer devices: with 20
    // minor bits and a shift of 4, at most 65536.
    if (max_loop < 0 || u32(max_loop) > (1u << (MINORBITS - part_shift)))
        return -EINVAL;
    int err = misc_register(&loop_misc);
    if (err < 0)
        return err;
    if (__register_blkdev(LOOP_MAJOR, "loop", loop_probe)) {
        misc_deregister(&loop_misc);
        return -EIO;
    }
    // Devices created in advance are a convenience, so a failed one does not stop the driver; with
    // max_loop at its default of 0 none are made here.
    for (int i = 0; i < max_loop; i++)
        loop_add(i);
    pr_info("loop: module loaded\n");
    return 0;
}
device_initcall(loop_init);

} // namespace vorel

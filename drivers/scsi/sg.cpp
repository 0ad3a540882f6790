// The SCSI generic driver: a character device "sg%d" (major 21) per SCSI device, through which
// programs send any SCSI command and get its status, sense and data.  Requests come in the
// version-3 header (interface id 'S') or the older 36-byte header followed by the command and
// the data; write() submits, read() collects (up to 16 per open file when command queuing is
// on), SG_IO does both.  Data moves through kernel pages: a per-file reserve buffer (which can
// also be mapped into the caller) or a buffer built for the request; direct I/O into the
// caller's pages when allowed.  /proc/scsi/sg shows the parameters and the devices.
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/sg.h>
#include <vorel/bio.h>
#include <vorel/blk-map.h>
#include <vorel/blk-mq.h>
#include <vorel/blkdev.h>
#include <vorel/blkioctl.h>
#include <vorel/capability.h>
#include <vorel/cdev.h>
#include <vorel/cred.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kdev_t.h>
#include <vorel/kstrtox.h>
#include <vorel/list.h>
#include <vorel/mm.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/page-flags.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/sbitmap.h>
#include <vorel/ratelimit.h>
#include <vorel/refcount.h>
#include <vorel/sched.h>
#include <vorel/scsi/scsi_cmnd.h>
#include <vorel/scsi/scsi_common.h>
#include <vorel/scsi/scsi_device.h>
#include <vorel/scsi/scsi_host.h>
#include <vorel/scsi/scsi_ioctl.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

#include "scsi_priv.h"
#include "sg.h"

namespace vorel {

namespace {

constexpr unsigned SG_MAJOR = 21;
// Minor numbers run from 0 to 1048575. sg_alloc gives this bound to the index allocator and
// init_sg reserves the same range, so the two must agree.
constexpr int SG_MAX_DEVS = 0x100000;
// Number of request slots in every open file. SG_GET_REQUEST_TABLE also copies out exactly this
// many entries, so changing it changes how much of the caller's memory that ioctl fills.
constexpr int SG_MAX_QUEUE = 16;
constexpr int SG_VERSION_NUM = 30536;
constexpr const char *SG_VERSION_STR = "3.5.36";
constexpr const char *SG_VERSION_DATE = "20140603";
// Sizes the command buffers on the stack in sg_new_write and sg_write. Both the version-3 cmd_len
// and the length given by SG_NEXT_CMD_LEN are checked against it before a command is copied.
constexpr int SG_MAX_CDB_SIZE = 252;
constexpr int SG_SECTOR_SZ = 512;
constexpr int SG_MAX_RESERVE = 1048576;
// Same unit as SG_SET_TIMEOUT: 6000 hundredths are 60 s, which sg_add_sfp turns into 60000 ms and
// then into jiffies.
constexpr int SG_DEF_TIMEOUT_USER = 6000; // 1/100 s
constexpr unsigned SZ_SG_HEADER = sizeof(sg_header);
constexpr unsigned SZ_SG_IO_HDR = sizeof(sg_io_hdr);
constexpr unsigned SZ_SG_REQ_INFO = sizeof(sg_req_info);
constexpr u16 DRIVER_SENSE = 0x08;
constexpr int SG_INT_MAX = 0x7fffffff;
constexpr u8 SG_TYPE_SCANNER = 0x06;
// The old header crosses to and from user space as raw bytes and sg_write looks for the command
// right behind it, so its size is part of the user interface.
static_assert(SZ_SG_HEADER == 36);
static_assert(sizeof(void *) != 4 || (SZ_SG_IO_HDR == 64 && SZ_SG_REQ_INFO == 20));
static_assert(sizeof(sg_scsi_id) == 32);

} // namespace

// Starting size of the reserve buffer of a newly opened file, before sg_add_sfp caps it at the
// queue's limit. A change leaves files already open as they are.
int sg_def_reserved_size = 32768;
// While this is 0, sg_start_req ignores SG_FLAG_DIRECT_IO and goes through kernel pages. The
// command still runs; the caller can tell from SG_INFO_DIRECT_IO missing in info.
int sg_allow_dio = 0;
// Preferred bytes per scatter element. Besides the administrator, sg_build_indirect and init_sg
// also write it: up to one page if it is smaller, or up to the element size really allocated.
int sg_scatter_elem_sz = 32768;
// The element size last adopted. sg_build_indirect compares it with sg_scatter_elem_sz to notice
// that the parameter was written since the previous build.
static int scatter_elem_sz_prev = 32768;

// Stores the value only after it parsed and passed the range check, so a refused write leaves the
// old size: 1048576 is accepted, 1048577 and -1 give -ERANGE.
static int sg_set_def_reserved_size(const char *val, const kernel_param *kp)
{
    int size;
    int ret = kstrtoint(val, 0, &size);
    if (ret)
        return ret;
    if (size < 0 || size > SG_MAX_RESERVE)
        return -ERANGE;
    *static_cast<int *>(kp->target) = size;
    return 0;
}

static const kernel_param_ops sg_def_reserved_size_ops = {
    .flags = 0,
    .set = sg_set_def_reserved_size,
    .get = param_get_int,
    .free = nullptr,
};
module_param_cb("sg.", def_reserved_size, &sg_def_reserved_size_ops, &sg_def_reserved_size, 0644);
module_param_named("sg.", allow_dio, sg_allow_dio, int, 0644);
module_param_named("sg.", scatter_elem_sz, sg_scatter_elem_sz, int, 0644);

// Maps a minor number to its Sg_device. An entry stays until the last reference to the device is
// gone, so a lookup can still find a detaching device and has to test detaching itself.
static DEFINE_IDR(sg_index_idr);
static DEFINE_RWLOCK(sg_index_lock);
// True while the class is registered. sg_add_device makes the class device and the "generic" link
// only then.
static bool sg_sysfs_valid;

static const device_class sg_sysfs_class = {
    .name = "scsi_generic",
};

static void sg_remove_sfp_usercontext(work_item *work);
static int sg_finish_rem_req(Sg_request *srp);
static bool sg_remove_request(Sg_fd *sfp, Sg_request *srp);
static void sg_remove_scat(sg_scatter_hold *schp);

static int put_int(int v, void *p) { return copy_to_user(p, &v, sizeof v) ? -EFAULT : 0; }

static int get_int(int *v, const void *p) { return copy_from_user(v, p, sizeof *v) ? -EFAULT : 0; }

// ---- references ----

static void sg_device_destroy(Sg_device *sdp)
{
    unsigned long flags;
    // Gives back the queue reference that sg_add_device took with blk_get_queue.
    blk_put_queue(sdp->queue);
    write_lock_irqsave(&sg_index_lock, flags);
    // The index is released here and not at detach, so a minor number cannot go to a new device
    // while an open file still refers to the old one.
    idr_remove(&sg_index_idr, sdp->index);
    write_unlock_irqrestore(&sg_index_lock, flags);
    kfree(sdp);
}

static void sg_device_put(Sg_device *sdp)
{
    // References are held by the attachment (from sg_alloc until sg_remove_device), by each open
    // file (until its teardown work ends) and briefly by sg_open through sg_get_dev.
    if (refcount_dec_and_test(&sdp->d_ref))
        sg_device_destroy(sdp);
}

// The last reference of a file: unlinked from its device now, torn down from the work queue.
static void sg_fd_put(Sg_fd *sfp)
{
    // The open file holds one reference and each issued command another. Closing with commands in
    // flight therefore keeps the Sg_fd until the last of them has completed.
    if (!refcount_dec_and_test(&sfp->f_ref))
        return;
    Sg_device *sdp = sfp->parentdp;
    unsigned long flags;
    // Interrupts are saved and disabled because this put can also come from sg_rq_end_io, not just
    // from a process closing the file.
    write_lock_irqsave(&sdp->sfd_lock, flags);
    list_del(&sfp->sfd_siblings);
    write_unlock_irqrestore(&sdp->sfd_lock, flags);
    // Teardown unmaps bios and frees buffers, which must not run in the completion path that may
    // drop the last reference.
    INIT_WORK(&sfp->ew, sg_remove_sfp_usercontext);
    schedule_work(&sfp->ew);
}

static void sg_remove_sfp_usercontext(work_item *work)
{
    Sg_fd *sfp = container_of(work, Sg_fd, ew);
    Sg_device *sdp = sfp->parentdp;
    unsigned long flags;
    write_lock_irqsave(&sfp->rq_list_lock, flags);
    while (!list_empty(&sfp->rq_list)) {
        Sg_request *srp = list_first_entry(&sfp->rq_list, &Sg_request::entry);
        list_del(&srp->entry);
        // The lock is dropped because unmapping and freeing do not belong under a spinlock with
        // interrupts off. The loop then starts again from the head of the list instead of keeping
        // a position in it.
        write_unlock_irqrestore(&sfp->rq_list_lock, flags);
        sg_finish_rem_req(srp);
        // Cleared after sg_finish_rem_req, which reads parentfp to return a borrowed reserve
        // buffer.
        srp->parentfp = nullptr;
        write_lock_irqsave(&sfp->rq_list_lock, flags);
    }
    write_unlock_irqrestore(&sfp->rq_list_lock, flags);
    if (sfp->reserve.bufflen > 0)
        sg_remove_scat(&sfp->reserve);
    scsi_device *sdev = sdp->device;
    kfree(sfp);
    // Undoes the scsi_device_get of sg_open. sg_device_put comes last because it may free sdp,
    // from which sdev was read.
    scsi_device_put(sdev);
    sg_device_put(sdp);
}

// ---- buffers ----

static unsigned max_sectors_bytes(request_queue *q)
{
    unsigned s = q->limits.max_sectors;
    // The clamp keeps the byte count inside a signed int, to which callers cast it: 0x3fffff
    // sectors of 512 bytes are 2147483136.
    return (s < 0x3fffff ? s : 0x3fffff) << 9;
}

static int page_order_of(int bytes)
{
    // Smallest order whose block holds the bytes: with 4096-byte pages 4096 gives 0, 5000 gives 1
    // and 32768 gives 3.
    int order = 0;
    while ((int(PAGE_SIZE) << order) < bytes)
        order++;
    return order;
}

// Allocates equal-sized page blocks for a buffer and retries with blocks half the size when memory
// is short. On failure schp may still own its page table and some blocks, so the caller has to run
// sg_remove_scat, directly or through sg_finish_rem_req.
int sg_build_indirect(sg_scatter_hold *schp, Sg_fd *sfp, int buff_size)
{
    int tablesize = sfp->parentdp->sg_tablesize;
    if (buff_size < 0)
        return -EFAULT;
    // A length of 0 counts as 1, and the sum is rounded up to whole sectors: 0 becomes 512 and 513
    // becomes 1024. bufflen later holds this rounded size.
    int blk_size = buff_size ? buff_size : 1;
    blk_size = (blk_size + SG_SECTOR_SZ - 1) & ~(SG_SECTOR_SZ - 1);
    // The table has room for as many elements as the device accepts. It is zeroed because
    // sg_remove_scat and sg_read_oxfer stop at a null entry.
    schp->pages = static_cast<page **>(kzalloc(size_t(tablesize) * sizeof(page *), GFP_ATOMIC));
    if (!schp->pages)
        return -ENOMEM;
    schp->sglist_len = u16(size_t(tablesize) * sizeof(page *));

    int num = sg_scatter_elem_sz;
    // Picks up a new parameter value. One below a page is raised to a page and written back, so
    // the parameter then shows the size in use.
    if (num != scatter_elem_sz_prev) {
        if (num < int(PAGE_SIZE)) {
            sg_scatter_elem_sz = int(PAGE_SIZE);
            scatter_elem_sz_prev = int(PAGE_SIZE);
        } else {
            scatter_elem_sz_prev = num;
        }
    }
    int order = page_order_of(scatter_elem_sz_prev);
    // __GFP_COMP ties the pages of a block together, so that the reference sg_vma_fault takes on
    // an inner page holds the whole block. __GFP_ZERO keeps stale kernel memory from reaching the
    // program when a device returns less than was asked for.
    const gfp_t gfp = GFP_ATOMIC | __GFP_COMP | __GFP_NOWARN | __GFP_ZERO;
    for (;;) {
        int ret_sz = int(PAGE_SIZE) << order;
        // With order 3 and 4096-byte pages, a request for 100000 bytes is rounded to 100352 and
        // takes four blocks of 32768; rem ends negative, which counts as enough.
        int k = 0, rem = blk_size;
        bool failed = false;
        for (; rem > 0 && k < tablesize; k++, rem -= ret_sz) {
            num = rem > scatter_elem_sz_prev ? scatter_elem_sz_prev : rem;
            schp->pages[k] = alloc_pages(gfp, unsigned(order));
            if (!schp->pages[k]) {
                failed = true;
                break;
            }
            // A whole element came out larger than the preferred size: that size is used.
            if (num == scatter_elem_sz_prev && ret_sz > scatter_elem_sz_prev) {
                sg_scatter_elem_sz = ret_sz;
                scatter_elem_sz_prev = ret_sz;
            }
        }
        if (!failed) {
            // These fields are set even when the table ran out of entries before the buffer was
            // complete (rem > 0), so that sg_remove_scat can free the blocks already obtained.
            schp->page_order = order;
            schp->k_use_sg = u16(k);
            schp->bufflen = unsigned(blk_size);
            return rem > 0 ? -ENOMEM : 0;
        }
        // One page_order describes all blocks of a buffer, so a failed attempt is thrown away
        // whole before a smaller order is tried. Smaller blocks need more table entries, which can
        // then run out.
        for (int i = 0; i < k; i++) {
            __free_pages(schp->pages[i], unsigned(order));
            schp->pages[i] = nullptr;
        }
        if (--order < 0)
            return -ENOMEM;
    }
}

static void sg_remove_scat(sg_scatter_hold *schp)
{
    // In direct I/O the data sits in the caller's pages, which are let go when the bio is
    // unmapped, so there is nothing to free here.
    if (schp->pages && !schp->dio_in_use) {
        for (int k = 0; k < schp->k_use_sg && schp->pages[k]; k++)
            __free_pages(schp->pages[k], unsigned(schp->page_order));
        kfree(schp->pages);
    }
    // Leaves the holder in the state "no buffer": a second call finds no pages, and a bufflen of 0
    // makes every non-empty request too large for it.
    memset(schp, 0, sizeof *schp);
}

// Halves the size until a buffer can be had and returns no error; the outcome shows in
// reserve.bufflen. With 4096-byte pages, 32768 goes down through 16384 and 8192 to 4096; the next
// half, 2048, ends the loop and leaves no reserve.
void sg_build_reserve(Sg_fd *sfp, int req_size)
{
    do {
        if (req_size < int(PAGE_SIZE))
            req_size = int(PAGE_SIZE);
        if (sg_build_indirect(&sfp->reserve, sfp, req_size) == 0)
            return;
        sg_remove_scat(&sfp->reserve);
        req_size >>= 1;
    } while (req_size > int(PAGE_SIZE) / 2);
}

// Lends the reserve to a request by copying the pointer to its page table, not the pages. The
// caller holds f_mutex, has checked that size fits and has set res_in_use.
static void sg_link_reserve(Sg_fd *sfp, Sg_request *srp, int size)
{
    sg_scatter_hold *req = &srp->data, *rsv = &sfp->reserve;
    srp->res_used = 1;
    int rem = size, num = int(PAGE_SIZE) << rsv->page_order;
    for (int k = 0; k < rsv->k_use_sg; k++) {
        // Uses just as many elements as the size needs: 40000 bytes in elements of 32768 take two.
        // bufflen is the requested size, not that of the reserve.
        if (rem <= num) {
            req->k_use_sg = u16(k + 1);
            req->sglist_len = rsv->sglist_len;
            req->pages = rsv->pages;
            req->bufflen = unsigned(size);
            req->page_order = rsv->page_order;
            break;
        }
        rem -= num;
    }
}

static void sg_unlink_reserve(Sg_fd *sfp, Sg_request *srp)
{
    // Forgets the borrowed pages without freeing them, since they still belong to the file;
    // clearing res_in_use lets the next request borrow them.
    sg_scatter_hold *req = &srp->data;
    req->k_use_sg = 0;
    req->bufflen = 0;
    req->pages = nullptr;
    req->page_order = 0;
    req->sglist_len = 0;
    srp->res_used = 0;
    sfp->res_in_use = 0;
}

// Releases what a request holds, in a fixed order: the bio is unmapped while its pages still
// exist, then the buffer goes. It needs srp->parentfp for a borrowed reserve, so it has to run
// before sg_remove_request clears that field.
static int sg_finish_rem_req(Sg_request *srp)
{
    int ret = 0;
    if (srp->bio)
        ret = blk_rq_unmap_user(srp->bio);
    srp->bio = nullptr;
    // sg_rq_end_io clears rq for a completed command, so what is freed here is a request that was
    // set up but not issued.
    if (srp->rq) {
        blk_mq_free_request(srp->rq);
        srp->rq = nullptr;
    }
    // A borrowed reserve must be handed back, not freed; res_used tells the two cases apart.
    if (srp->res_used)
        sg_unlink_reserve(srp->parentfp, srp);
    else
        sg_remove_scat(&srp->data);
    return ret;
}

// ---- request slots ----

static Sg_request *sg_add_request(Sg_fd *sfp)
{
    unsigned long flags;
    Sg_request *rp = nullptr;
    write_lock_irqsave(&sfp->rq_list_lock, flags);
    // With an empty list slot 0 is free. Otherwise a second request is allowed only with command
    // queuing, in the first slot whose parentfp is null. Null is returned when there is none,
    // which the callers report as -EDOM.
    if (list_empty(&sfp->rq_list)) {
        rp = &sfp->req_arr[0];
    } else if (sfp->cmd_q) {
        for (int k = 0; k < SG_MAX_QUEUE; k++)
            if (!sfp->req_arr[k].parentfp) {
                rp = &sfp->req_arr[k];
                break;
            }
    }
    if (rp) {
        // Starts the slot afresh: done, orphan, res_used and the old result are all zero before
        // the request is visible on the list.
        memset(rp, 0, sizeof *rp);
        rp->parentfp = sfp;
        // Until completion, duration holds the start time in milliseconds; sg_rq_end_io replaces
        // it with the elapsed time.
        rp->header.duration = jiffies_to_msecs(jiffies);
        list_add_tail(&rp->entry, &sfp->rq_list);
    }
    write_unlock_irqrestore(&sfp->rq_list_lock, flags);
    return rp;
}

static bool sg_remove_request(Sg_fd *sfp, Sg_request *srp)
{
    unsigned long flags;
    bool res = false;
    if (!sfp || !srp)
        return false;
    write_lock_irqsave(&sfp->rq_list_lock, flags);
    // The test makes a second removal return false instead of damaging the list; list_del_init
    // leaves the entry in the state that list_empty recognises.
    if (srp->parentfp == sfp && !list_empty(&srp->entry)) {
        list_del_init(&srp->entry);
        // A null parentfp marks the slot as free. Once the lock is released another writer may
        // take it, so srp must not be used after this call.
        srp->parentfp = nullptr;
        res = true;
    }
    write_unlock_irqrestore(&sfp->rq_list_lock, flags);
    return res;
}

// Finds a finished request and claims it for the caller. done is 0 while the command runs, 1 when
// it has finished and 2 once claimed; going from 1 to 2 under the write lock gives each result to
// one reader. A pack_id of -1 matches any request.
static Sg_request *sg_get_rq_mark(Sg_fd *sfp, int pack_id, bool *busy)
{
    unsigned long flags;
    Sg_request *found = nullptr;
    *busy = false;
    write_lock_irqsave(&sfp->rq_list_lock, flags);
    for (auto *srp : list_entries(&sfp->rq_list, &Sg_request::entry)) {
        // Requests of SG_IO are collected by the ioctl that issued them, so a read() passes over
        // them.
        if (srp->sg_io_owned)
            continue;
        if (pack_id != -1 && srp->header.pack_id != pack_id)
            continue;
        // A matching command still in flight sets busy, so that sg_read keeps waiting for it even
        // after the device began to detach.
        if (srp->done == 0) {
            *busy = true;
            continue;
        }
        if (srp->done == 1) {
            srp->done = 2;
            found = srp;
            break;
        }
    }
    write_unlock_irqrestore(&sfp->rq_list_lock, flags);
    return found;
}

static bool srp_done(Sg_fd *sfp, Sg_request *srp)
{
    unsigned long flags;
    // done is written under the same lock, after the status and sense, so a waiter that sees it
    // set also sees the results.
    read_lock_irqsave(&sfp->rq_list_lock, flags);
    bool ret = srp->done != 0;
    read_unlock_irqrestore(&sfp->rq_list_lock, flags);
    return ret;
}

// ---- completion ----

static void sg_rq_end_io_usercontext(work_item *work)
{
    Sg_request *srp = container_of(work, Sg_request, ew);
    // Runs for a command whose SG_IO was interrupted and whose result nobody wants. sfp is fetched
    // first because sg_remove_request clears parentfp, and it is put last because that may start
    // the file's teardown.
    Sg_fd *sfp = srp->parentfp;
    sg_finish_rem_req(srp);
    sg_remove_request(sfp, srp);
    sg_fd_put(sfp);
}

static rq_end_io_ret sg_rq_end_io(request *rq, blk_status_t, io_comp_batch *)
{
    auto *srp = static_cast<Sg_request *>(rq->end_io_data);
    scsi_cmnd *scmd = blk_mq_rq_to_scsi_cmd(rq);
    if (WARN_ON(srp->done != 0))
        return RQ_END_IO_NONE;
    // The reference taken in sg_common_write keeps the file, and through it the device, alive here
    // even if the program has closed it.
    Sg_fd *sfp = srp->parentfp;
    if (WARN_ON(!sfp))
        return RQ_END_IO_NONE;
    Sg_device *sdp = sfp->parentdp;
    if (atomic_read(&sdp->detaching))
        pr_info("%s: device detaching\n", "sg_rq_end_io");

    // A result of 0x00070002 splits into status 0x02, masked_status 1, host_status 7 and
    // driver_status 0.
    int result = scmd->result;
    srp->header.resid = int(scmd->resid_len);
    if (result) {
        srp->header.status = u8(result & 0xff);
        srp->header.masked_status = u8((result >> 1) & 0x7f);
        srp->header.msg_status = 0;
        srp->header.host_status = u16((result >> 16) & 0xff);
        srp->header.driver_status = u16(unsigned(result) >> 24);
        if (sdp->sgdebug > 0 && (srp->header.masked_status == 1 || srp->header.masked_status == 0x11))
            __scsi_print_sense(sdp->device, "sg_rq_end_io", scmd->sense_buffer, int(SCSI_SENSE_BUFFERSIZE));
        scsi_sense_hdr sshdr;
        // A unit attention in current, not deferred, sense from a removable device sets its
        // changed flag. The top byte of the result must be set as well for the sense to be looked
        // at.
        if ((unsigned(result) >> 24) && scsi_normalize_sense(scmd->sense_buffer, int(SCSI_SENSE_BUFFERSIZE), &sshdr) &&
            !scsi_sense_is_deferred(&sshdr) && sshdr.sense_key == UNIT_ATTENTION && sdp->device->removable)
            sdp->device->changed = 1;
    }
    // The whole sense buffer is kept; how much of it the program gets is decided when the result
    // is read.
    if (scmd->sense_len)
        memcpy(srp->sense_b, scmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
    // The block layer frees the request on return; the bio stays for the unmapping.
    srp->rq = nullptr;

    unsigned long flags;
    int done = 1;
    write_lock_irqsave(&sfp->rq_list_lock, flags);
    // sg_ioctl sets orphan under the same lock after finding done still 0. So either the ioctl
    // sees the finished command, or this code sees the orphan; neither misses the other.
    if (srp->orphan) {
        // With keep_orphan the request is turned into an ordinary one: once sg_io_owned is 0,
        // read() and poll() can find it.
        if (sfp->keep_orphan)
            srp->sg_io_owned = 0;
        else
            done = 0;
    }
    srp->done = char(done);
    unsigned ms = jiffies_to_msecs(jiffies);
    // Milliseconds since sg_add_request. If the clock value has wrapped below the start, 0 is
    // reported.
    srp->header.duration = ms > srp->header.duration ? ms - srp->header.duration : 0;
    write_unlock_irqrestore(&sfp->rq_list_lock, flags);

    if (done) {
        // done is already set, so a woken reader finds the request. The put comes last, since it
        // may release the file whose queues are used here.
        wake_up_interruptible(&sfp->read_wait);
        kill_fasync(&sfp->async_qp, SIGPOLL, POLL_IN);
        sg_fd_put(sfp);
    } else {
        // The command's reference on the file is not dropped on this branch; the work still needs
        // the file and puts it itself.
        INIT_WORK(&srp->ew, sg_rq_end_io_usercontext);
        schedule_work(&srp->ew);
    }
    return RQ_END_IO_FREE;
}

// ---- submission ----

static int sg_start_req(Sg_request *srp, const u8 *cmd)
{
    Sg_fd *sfp = srp->parentfp;
    sg_io_hdr *hp = &srp->header;
    // sg_common_write has refused lengths from 0x10000000 up, so the cast cannot turn negative.
    int dxfer_len = int(hp->dxfer_len);
    int dxfer_dir = hp->dxfer_direction;
    unsigned iov_count = hp->iovec_count;
    sg_scatter_hold *req_schp = &srp->data, *rsv_schp = &sfp->reserve;
    request_queue *q = sfp->parentdp->queue;
    int rw = hp->dxfer_direction == SG_DXFER_TO_DEV ? WRITE : READ;

    // A transfer in both directions is issued as a read; its outgoing half is handled by
    // md->from_user further down.
    request *rq = scsi_alloc_request(q, hp->dxfer_direction == SG_DXFER_TO_DEV ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN, 0);
    if (IS_ERR(rq))
        return int(PTR_ERR(rq));
    scsi_cmnd *scmd = blk_mq_rq_to_scsi_cmd(rq);
    if (hp->cmd_len > SCSI_MAX_VARLEN_CDB_SIZE) {
        // Freed by hand, because srp->rq is not set yet. After that assignment a failure simply
        // returns and sg_common_write cleans up through sg_finish_rem_req.
        blk_mq_free_request(rq);
        return -EINVAL;
    }
    memcpy(scmd->cmnd, cmd, hp->cmd_len);
    scmd->cmd_len = hp->cmd_len;
    srp->rq = rq;
    rq->end_io_data = srp;
    // No retries by the SCSI layer: the program sees the result of its one attempt.
    scmd->allowed = 0;

    if (dxfer_len <= 0 || dxfer_dir == SG_DXFER_NONE)
        return 0;

    rq_map_data map_data = {}, *md = &map_data;
    unsigned long align = q->limits.dma_alignment;
    // The address and the length are ORed to test both against the alignment mask at once: with a
    // mask of 511, 1024 bytes at 0x1200 pass, while 1000 bytes do not. If any condition fails, the
    // transfer goes through kernel pages instead of returning an error.
    if (sg_allow_dio && (hp->flags & SG_FLAG_DIRECT_IO) && dxfer_dir != SG_DXFER_UNKNOWN && !iov_count &&
        !((reinterpret_cast<unsigned long>(hp->dxferp) | unsigned(dxfer_len)) & align))
        md = nullptr;

    bool mmap_io = hp->flags & SG_FLAG_MMAP_IO;
    if (md) {
        // Makes testing and setting res_in_use one step, and keeps SG_SET_RESERVED_SIZE from
        // replacing the reserve while it is being lent.
        mutex_lock(&sfp->f_mutex);
        if (unsigned(dxfer_len) <= rsv_schp->bufflen && !sfp->res_in_use) {
            sfp->res_in_use = 1;
            sg_link_reserve(sfp, srp, dxfer_len);
        } else if (mmap_io) {
            // A mapped transfer cannot fall back to another buffer, because the program sees only
            // the reserve pages in its mapping.
            int res = unsigned(dxfer_len) > rsv_schp->bufflen ? -ENOMEM : -EBUSY;
            mutex_unlock(&sfp->f_mutex);
            return res;
        } else {
            int res = sg_build_indirect(req_schp, sfp, dxfer_len);
            if (res) {
                mutex_unlock(&sfp->f_mutex);
                return res;
            }
        }
        mutex_unlock(&sfp->f_mutex);
        md->pages = req_schp->pages;
        md->page_order = u16(req_schp->page_order);
        md->nr_entries = req_schp->k_use_sg;
        md->offset = 0;
        // No user buffer takes part when the program looks at the mapped reserve itself, or when
        // the old interface gives no address because sg_read will copy the data later.
        md->null_mapped = mmap_io || !hp->dxferp;
        // The request runs as a read, so the outgoing data has to be brought into the pages
        // explicitly.
        md->from_user = dxfer_dir == SG_DXFER_TO_FROM_DEV;
    }
    // Mapping runs in the caller's context and may wait for bios.
    void *ubuf = md && md->null_mapped ? nullptr : hp->dxferp;
    int res = blk_rq_map_user_io(rq, md, ubuf, hp->dxfer_len, GFP_KERNEL, iov_count != 0, int(iov_count), true, rw);
    if (!res) {
        // Remembered because the request is gone by the time the reader unmaps the data.
        srp->bio = rq->bio;
        if (!md) {
            req_schp->dio_in_use = 1;
            hp->info |= SG_INFO_DIRECT_IO;
        }
    }
    return res;
}

// Issues the command held in a slot. On every error the slot has already been given back, so
// callers return the code and must not remove the request again.
static int sg_common_write(Sg_fd *sfp, Sg_request *srp, const u8 *cmnd, int timeout, bool blocking)
{
    (void)blocking;
    sg_io_hdr *hp = &srp->header;
    // The command bytes live on the caller's stack; the opcode is kept for the old read() and for
    // /proc/scsi/sg/debug.
    srp->data.cmd_opcode = cmnd[0];
    hp->status = 0;
    hp->masked_status = 0;
    hp->msg_status = 0;
    hp->info = 0;
    hp->host_status = 0;
    hp->driver_status = 0;
    hp->resid = 0;

    if (hp->dxfer_len >= 0x10000000u) {
        sg_remove_request(sfp, srp);
        return -EINVAL;
    }
    int k = sg_start_req(srp, cmnd);
    if (k) {
        // Also covers a partly prepared request: whatever sg_start_req had set up, the block
        // request, a page table or a borrowed reserve, is released here.
        sg_finish_rem_req(srp);
        sg_remove_request(sfp, srp);
        return k;
    }
    // Looks again, since the device may have begun to detach after the caller's own test; the
    // prepared request is undone without being issued.
    if (atomic_read(&sfp->parentdp->detaching)) {
        sg_finish_rem_req(srp);
        sg_remove_request(sfp, srp);
        return -ENODEV;
    }
    // Commands go to the head of the queue unless told otherwise. interface_id is tested first
    // because the old interface keeps its input size in flags, where a bit could look like
    // SG_FLAG_Q_AT_TAIL.
    bool at_head = !(hp->interface_id != '\0' && (hp->flags & SG_FLAG_Q_AT_TAIL));
    srp->rq->timeout = unsigned(timeout);
    // Taken before the command is issued, as the completion may run and drop it before
    // blk_execute_rq_nowait returns.
    refcount_inc(&sfp->f_ref); // the completion's
    srp->rq->end_io = sg_rq_end_io;
    blk_execute_rq_nowait(srp->rq, at_head);
    return 0;
}

// The file was opened under other credentials than the caller's own: refused, reported once.
static bool sg_check_file_access(struct file *filp, const char *caller)
{
    // Compares the credential pointers, not their contents, so a process that has replaced its own
    // credentials since the open is refused as well.
    if (filp->f_cred != current->real_cred) {
        printk_once(KERN_ERR "%s: process %d (%s) changed security contexts after opening file descriptor, this "
                             "is not allowed.\n",
                    caller, task_pid_nr(current), current->comm);
        return false;
    }
    return true;
}

static ssize_t sg_new_write(Sg_fd *sfp, struct file *file, const char *buf, size_t count, bool blocking, bool read_only,
                            bool sg_io_owned, Sg_request **o_srp)
{
    if (count < SZ_SG_IO_HDR)
        return -EINVAL;
    sfp->cmd_q = 1; // the version-3 interface queues commands
    Sg_request *srp = sg_add_request(sfp);
    if (!srp)
        return -EDOM;
    // Set before the command is issued, so that read() and poll() already pass over an SG_IO
    // request when its done becomes 1.
    srp->sg_io_owned = sg_io_owned;
    sg_io_hdr *hp = &srp->header;
    // Copying the header in overwrites the start time that sg_add_request stored in duration, so
    // it is saved here and put back after the copy.
    u32 start = hp->duration;
    if (get_sg_io_hdr(hp, buf)) {
        sg_remove_request(sfp, srp);
        return -EFAULT;
    }
    hp->duration = start;
    if (hp->interface_id != 'S') {
        sg_remove_request(sfp, srp);
        return -ENOSYS;
    }
    // A mapped transfer has to fit in the reserve, cannot be direct I/O too, and needs the reserve
    // to be free. Size and use are tested again in sg_start_req under f_mutex, since another
    // request may borrow the reserve in between.
    if (hp->flags & SG_FLAG_MMAP_IO) {
        if (hp->dxfer_len > sfp->reserve.bufflen) {
            sg_remove_request(sfp, srp);
            return -ENOMEM;
        }
        if (hp->flags & SG_FLAG_DIRECT_IO) {
            sg_remove_request(sfp, srp);
            return -EINVAL;
        }
        if (sfp->res_in_use) {
            sg_remove_request(sfp, srp);
            return -EBUSY;
        }
    }
    // The header gives the timeout in milliseconds, unlike the hundredths of a second of
    // SG_SET_TIMEOUT. Values beyond an int of jiffies are cut to the maximum.
    unsigned long t = msecs_to_jiffies(hp->timeout);
    int timeout = t > unsigned(SG_INT_MAX) ? SG_INT_MAX : int(t);
    // Checked before the copy, since cmnd has room for just SG_MAX_CDB_SIZE bytes; the shortest
    // command accepted is 6 bytes.
    if (!hp->cmdp || hp->cmd_len < 6 || hp->cmd_len > SG_MAX_CDB_SIZE) {
        sg_remove_request(sfp, srp);
        return -EMSGSIZE;
    }
    u8 cmnd[SG_MAX_CDB_SIZE];
    if (copy_from_user(cmnd, hp->cmdp, hp->cmd_len)) {
        sg_remove_request(sfp, srp);
        return -EFAULT;
    }
    // Through a file opened read-only, SG_IO passes only the commands that scsi_cmd_allowed
    // accepts. Scanners are exempt.
    if (read_only && sfp->parentdp->device->type != SG_TYPE_SCANNER &&
        !scsi_cmd_allowed(cmnd, (file->f_mode & FMODE_WRITE) != 0)) {
        sg_remove_request(sfp, srp);
        return -EPERM;
    }
    int k = sg_common_write(sfp, srp, cmnd, timeout, blocking);
    if (k < 0)
        return k;
    // The caller may go on using srp because an SG_IO request is not handed to any read(). A plain
    // write() gets no pointer: its slot may already be read and reused.
    if (o_srp)
        *o_srp = srp;
    return ssize_t(count);
}

static ssize_t sg_write(struct file *filp, const char *buf, size_t count, loff_t *)
{
    if (!sg_check_file_access(filp, "sg_write"))
        return -EPERM;
    auto *sfp = static_cast<Sg_fd *>(filp->private_data);
    Sg_device *sdp;
    if (!sfp || !(sdp = sfp->parentdp))
        return -ENXIO;
    if (atomic_read(&sdp->detaching))
        return -ENODEV;
    // A blocking file waits here until the host has finished error recovery; a non-blocking one
    // goes on at once.
    if (!(filp->f_flags & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->device))
        return -ENXIO;
    if (count < SZ_SG_HEADER)
        return -EIO;
    sg_header old_hdr;
    if (copy_from_user(&old_hdr, buf, SZ_SG_HEADER))
        return -EFAULT;
    bool blocking = !(filp->f_flags & O_NONBLOCK);
    // The old reply_len lies at the same offset as dxfer_direction in the version-3 header, whose
    // direction codes are negative. A negative value thus marks the newer interface.
    if (old_hdr.reply_len < 0)
        return sg_new_write(sfp, filp, buf, count, blocking, false, false, nullptr);
    if (count < SZ_SG_HEADER + 6)
        return -EIO;
    u8 opcode;
    if (copy_from_user(&opcode, buf + SZ_SG_HEADER, 1))
        return -EFAULT;
    Sg_request *srp = sg_add_request(sfp);
    if (!srp)
        return -EDOM;
    int cmd_size;
    mutex_lock(&sfp->f_mutex);
    // A length set by SG_NEXT_CMD_LEN counts for one command; it is read and cleared under f_mutex
    // so that two writers cannot both use it.
    if (sfp->next_cmd_len > 0) {
        cmd_size = sfp->next_cmd_len;
        sfp->next_cmd_len = 0;
    } else {
        static constexpr u8 group_size[8] = {6, 10, 10, 12, 16, 12, 10, 10};
        // The top three bits of the opcode select the length: 0x12 is group 0 and 6 bytes, 0x28 is
        // group 1 and 10, 0x88 is group 4 and 16. From 0xc0 up the header's twelve_byte flag can
        // ask for 12 instead.
        cmd_size = group_size[(opcode >> 5) & 7];
        if (opcode >= 0xc0 && old_hdr.twelve_byte)
            cmd_size = 12;
    }
    mutex_unlock(&sfp->f_mutex);
    // An INQUIRY for 96 bytes is written as 42 bytes with reply_len 132. input_size becomes 36 and
    // then 0, mxsize 132 and then 96: nothing to send, 96 bytes to receive.
    int input_size = int(count) - cmd_size;
    int mxsize = input_size > old_hdr.reply_len ? input_size : old_hdr.reply_len;
    mxsize -= int(SZ_SG_HEADER);
    input_size -= int(SZ_SG_HEADER);
    // The caller gave fewer bytes than the header and the command need.
    if (input_size < 0) {
        sg_remove_request(sfp, srp);
        return -EIO;
    }
    sg_io_hdr *hp = &srp->header;
    // Zero marks the request as one of the old interface; sg_read chooses the form of its answer
    // by it.
    hp->interface_id = '\0';
    hp->cmd_len = u8(cmd_size);
    hp->iovec_count = 0;
    hp->mx_sb_len = 0;
    // Bytes behind the command mean output. If reply_len also leaves room for data after the
    // header, the transfer is taken to run both ways.
    if (input_size > 0)
        hp->dxfer_direction = old_hdr.reply_len > int(SZ_SG_HEADER) ? SG_DXFER_TO_FROM_DEV : SG_DXFER_TO_DEV;
    else
        hp->dxfer_direction = mxsize > 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    hp->dxfer_len = unsigned(mxsize);
    // Outgoing data follows the command in the written buffer. For a pure read the address is
    // null, and sg_read later copies the data into the buffer it is given.
    if (hp->dxfer_direction == SG_DXFER_TO_DEV || hp->dxfer_direction == SG_DXFER_TO_FROM_DEV)
        hp->dxferp = const_cast<char *>(buf) + cmd_size + SZ_SG_HEADER;
    else
        hp->dxferp = nullptr;
    hp->sbp = nullptr;
    hp->timeout = unsigned(old_hdr.reply_len); // read back by the old read
    hp->flags = unsigned(input_size);          // likewise
    hp->pack_id = old_hdr.pack_id;
    hp->usr_ptr = nullptr;
    u8 cmnd[SG_MAX_CDB_SIZE];
    if (copy_from_user(cmnd, buf + SZ_SG_HEADER, unsigned(cmd_size))) {
        sg_remove_request(sfp, srp);
        return -EFAULT;
    }
    if (hp->dxfer_direction == SG_DXFER_TO_FROM_DEV)
        printk_ratelimited(KERN_WARNING "sg_write: data in/out %d/%d bytes for SCSI command 0x%x-- guessing data "
                                        "in;\n   program %s not setting count and/or reply_len properly\n",
                           old_hdr.reply_len - int(SZ_SG_HEADER), input_size, unsigned(cmnd[0]), current->comm);
    int k = sg_common_write(sfp, srp, cmnd, sfp->timeout, blocking);
    return k < 0 ? k : ssize_t(count);
}

// ---- reading back ----

static int sg_read_oxfer(Sg_request *srp, char *outp, int num_read_xfer)
{
    sg_scatter_hold *schp = &srp->data;
    if (num_read_xfer <= 0 || !outp)
        return 0;
    // Every element holds the same number of bytes; the last copy is cut to what is still wanted.
    // Running out of elements first is not an error.
    int num = int(PAGE_SIZE) << schp->page_order;
    for (int k = 0; k < schp->k_use_sg && schp->pages[k]; k++) {
        int n = num_read_xfer < num ? num_read_xfer : num;
        if (copy_to_user(outp, page_address(schp->pages[k]), unsigned(n)))
            return -EFAULT;
        num_read_xfer -= n;
        outp += n;
        if (num_read_xfer <= 0)
            break;
    }
    return 0;
}

static ssize_t sg_new_read(Sg_fd *sfp, char *buf, size_t count, Sg_request *srp)
{
    sg_io_hdr *hp = &srp->header;
    int err = 0;
    // Even this failure goes through out, so the request is used up and cannot be read a second
    // time.
    if (count < SZ_SG_IO_HDR) {
        err = -EINVAL;
        goto out;
    }
    hp->sb_len_wr = 0;
    if (hp->mx_sb_len > 0 && hp->sbp) {
        // Sense is returned for a check condition, or whenever its first byte carries a response
        // code from 0x70 up.
        if ((hp->masked_status & 1) || (srp->sense_b[0] & 0x70) == 0x70) {
            int sb_len = int(SCSI_SENSE_BUFFERSIZE);
            if (hp->mx_sb_len < sb_len)
                sb_len = hp->mx_sb_len;
            // Byte 7 counts the bytes after the first eight, so a value of 10 means 18 in all. The
            // copy is limited by the kernel's buffer and by mx_sb_len.
            int len = 8 + int(srp->sense_b[7]);
            if (len > sb_len)
                len = sb_len;
            if (copy_to_user(hp->sbp, srp->sense_b, unsigned(len))) {
                err = -EFAULT;
                goto out;
            }
            hp->driver_status = DRIVER_SENSE;
            hp->sb_len_wr = u8(len);
        }
    }
    // Comes after the sense block because driver_status may have been set there.
    if (hp->masked_status || hp->host_status || hp->driver_status)
        hp->info |= SG_INFO_CHECK;
    err = put_sg_io_hdr(hp, buf);
out: {
    // The resources go before the slot is freed. An error of the header or sense copy takes
    // precedence over one from unmapping.
    int err2 = sg_finish_rem_req(srp);
    sg_remove_request(sfp, srp);
    return err ? err : err2 ? err2 : ssize_t(count);
}
}

static ssize_t sg_read(struct file *filp, char *buf, size_t count, loff_t *)
{
    if (!sg_check_file_access(filp, "sg_read"))
        return -EPERM;
    auto *sfp = static_cast<Sg_fd *>(filp->private_data);
    Sg_device *sdp;
    if (!sfp || !(sdp = sfp->parentdp))
        return -ENXIO;
    // -1 accepts any finished request; it is replaced only when the file was told to match
    // pack_id.
    int req_pack_id = -1;
    if (sfp->force_packid && count >= SZ_SG_HEADER) {
        int reply_len;
        if (get_int(&reply_len, buf + 4))
            return -EFAULT;
        if (reply_len < 0) {
            if (count >= SZ_SG_IO_HDR && get_int(&req_pack_id, buf + 36))
                return -EFAULT;
        } else if (get_int(&req_pack_id, buf + 8)) {
            return -EFAULT;
        }
    }
    bool busy;
    Sg_request *srp = sg_get_rq_mark(sfp, req_pack_id, &busy);
    if (!srp) {
        if (filp->f_flags & O_NONBLOCK)
            return -EAGAIN;
        // Evaluating the condition also claims the request, so nothing is left to race for after
        // waking. The second part ends the wait on a detaching device only when no matching
        // command is in flight.
        int r = wait_event_interruptible(sfp->read_wait,
                                         (srp = sg_get_rq_mark(sfp, req_pack_id, &busy)) ||
                                             (!busy && atomic_read(&sdp->detaching)));
        if (r)
            return r;
        if (!srp)
            return -ENODEV;
    }
    if (srp->header.interface_id != '\0')
        return sg_new_read(sfp, buf, count, srp);

    sg_io_hdr *hp = &srp->header;
    sg_header old_hdr;
    memset(&old_hdr, 0, sizeof old_hdr);
    // sg_write stored reply_len in timeout, and here it comes back.
    old_hdr.reply_len = int(hp->timeout);
    old_hdr.pack_len = old_hdr.reply_len;
    old_hdr.pack_id = hp->pack_id;
    old_hdr.twelve_byte = srp->data.cmd_opcode >= 0xc0 && hp->cmd_len == 12;
    old_hdr.target_status = hp->masked_status & 0x1f;
    old_hdr.host_status = hp->host_status & 0xff;
    old_hdr.driver_status = hp->driver_status & 0xff;
    // Overrides the driver status, as sg_new_read does, and copies only as much sense as the old
    // header has room for.
    if ((hp->masked_status & 1) || (srp->sense_b[0] & 0x70) == 0x70) {
        old_hdr.driver_status = DRIVER_SENSE;
        memcpy(old_hdr.sense_buffer, srp->sense_b, sizeof old_hdr.sense_buffer);
    }
    // Turns the host status into an errno for the old result field. Status 0x07 counts as success
    // when there is neither sense data nor a bad target status.
    switch (hp->host_status) {
    case 0x00:
    case 0x0a:
    case 0x0b: old_hdr.result = 0; break;
    case 0x01:
    case 0x02:
    case 0x03: old_hdr.result = EBUSY; break;
    case 0x07: old_hdr.result = srp->sense_b[0] == 0 && hp->masked_status == 0 ? 0 : EIO; break;
    default: old_hdr.result = EIO; break;
    }
    ssize_t retval;
    if (count >= SZ_SG_HEADER) {
        if (copy_to_user(buf, &old_hdr, SZ_SG_HEADER)) {
            retval = -EFAULT;
        } else {
            // The answer is cut to the reply_len given at write(): a read of 1000 bytes with
            // reply_len 132 returns 132, the header and 96 bytes of data.
            if (count > size_t(old_hdr.reply_len))
                count = size_t(old_hdr.reply_len > 0 ? old_hdr.reply_len : 0);
            retval = ssize_t(count);
            if (count > SZ_SG_HEADER && sg_read_oxfer(srp, buf + SZ_SG_HEADER, int(count - SZ_SG_HEADER)))
                retval = -EFAULT;
        }
    } else {
        // The buffer is too small even for the header, so only success or failure is reported, and
        // the request is still used up.
        retval = old_hdr.result == 0 ? 0 : -EIO;
    }
    sg_finish_rem_req(srp);
    sg_remove_request(sfp, srp);
    return retval;
}

// ---- poll and asynchronous notification ----

static unsigned sg_poll(struct file *filp, poll_table_struct *wait)
{
    auto *sfp = static_cast<Sg_fd *>(filp->private_data);
    Sg_device *sdp;
    if (!sfp || !(sdp = sfp->parentdp))
        return POLLERR;
    // Registers on the queue before the list is looked at, so a completion in between still wakes
    // the poller.
    poll_wait(filp, &sfp->read_wait, wait);
    unsigned res = 0;
    int count = 0;
    unsigned long flags;
    read_lock_irqsave(&sfp->rq_list_lock, flags);
    for (auto *srp : list_entries(&sfp->rq_list, &Sg_request::entry)) {
        if (!res && srp->done == 1 && !srp->sg_io_owned)
            res = POLLIN | POLLRDNORM;
        // Counts all requests on the list, finished or not, because each takes up a slot.
        count++;
    }
    read_unlock_irqrestore(&sfp->rq_list_lock, flags);
    if (atomic_read(&sdp->detaching))
        res |= POLLHUP;
    else if (!sfp->cmd_q) {
        if (count == 0)
            res |= POLLOUT | POLLWRNORM;
    } else if (count < SG_MAX_QUEUE) {
        res |= POLLOUT | POLLWRNORM;
    }
    return res;
}

static int sg_fasync(int fd, struct file *filp, int mode)
{
    auto *sfp = static_cast<Sg_fd *>(filp->private_data);
    if (!sfp || !sfp->parentdp)
        return -ENXIO;
    return fasync_helper(fd, filp, mode, &sfp->async_qp);
}

// ---- memory mapping ----

static vm_fault_t sg_vma_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    auto *sfp = static_cast<Sg_fd *>(vma->private_data);
    if (!sfp)
        return VM_FAULT_BUS_ERROR;
    sg_scatter_hold *rsv = &sfp->reserve;
    // sg_mmap accepts only mappings that start at offset 0, so this is the position within the
    // reserve buffer.
    unsigned long offset = vmf->pgoff << PAGE_SHIFT;
    if (offset >= rsv->bufflen)
        return VM_FAULT_BUS_ERROR;
    unsigned long sa = vma->start;
    unsigned long length = PAGE_SIZE << rsv->page_order;
    for (int k = 0; k < rsv->k_use_sg && sa < vma->end; k++) {
        unsigned long len = vma->end - sa;
        if (len > length)
            len = length;
        // With elements of 32768 bytes and 4096-byte pages, offset 40960 passes the first element,
        // leaving 8192, and so picks page 2 of the second.
        if (offset < len) {
            page *p = rsv->pages[k] + (offset >> PAGE_SHIFT);
            // The mapping gets its own reference to the page.
            get_page(p);
            vmf->page = p;
            return 0;
        }
        sa += len;
        offset -= len;
    }
    return VM_FAULT_BUS_ERROR;
}

static const vm_operations_struct sg_mmap_vm_ops = {
    .fault = sg_vma_fault,
};

static int sg_mmap(struct file *filp, vm_area_struct *vma)
{
    auto *sfp = filp ? static_cast<Sg_fd *>(filp->private_data) : nullptr;
    if (!sfp || !vma)
        return -ENXIO;
    unsigned long req_sz = vma->end - vma->start;
    if (vma->pgoff)
        return -EINVAL;
    int ret = 0;
    mutex_lock(&sfp->f_mutex);
    // A mapping may cover less than the reserve but not more.
    if (req_sz > sfp->reserve.bufflen) {
        ret = -ENOMEM;
    } else {
        // Stays set for the life of the file, so SG_SET_RESERVED_SIZE cannot replace the pages a
        // program has mapped.
        sfp->mmap_called = 1;
        // VM_DONTEXPAND keeps the mapping from growing past the size just checked.
        vma->flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
        vma->private_data = sfp;
        vma->ops = &sg_mmap_vm_ops;
    }
    mutex_unlock(&sfp->f_mutex);
    return ret;
}

// ---- open and release ----

static int open_wait(Sg_device *sdp, int flags)
{
    int retval = 0;
    // Called with open_rel_lock held and returns with it held, on errors too. The lock is dropped
    // while sleeping because sg_release needs it to change the counts, and the loops test again as
    // another opener may have come first.
    if (flags & O_EXCL) {
        while (sdp->open_cnt > 0) {
            mutex_unlock(&sdp->open_rel_lock);
            retval = wait_event_interruptible(sdp->open_wait,
                                              atomic_read(&sdp->detaching) || !sdp->open_cnt);
            mutex_lock(&sdp->open_rel_lock);
            if (retval)
                return retval;
            if (atomic_read(&sdp->detaching))
                return -ENODEV;
        }
    } else {
        while (sdp->exclude) {
            mutex_unlock(&sdp->open_rel_lock);
            retval = wait_event_interruptible(sdp->open_wait, atomic_read(&sdp->detaching) || !sdp->exclude);
            mutex_lock(&sdp->open_rel_lock);
            if (retval)
                return retval;
            if (atomic_read(&sdp->detaching))
                return -ENODEV;
        }
    }
    return retval;
}

static Sg_device *sg_get_dev(unsigned dev)
{
    unsigned long flags;
    read_lock_irqsave(&sg_index_lock, flags);
    auto *sdp = static_cast<Sg_device *>(idr_find(&sg_index_idr, dev));
    Sg_device *ret;
    if (!sdp)
        ret = static_cast<Sg_device *>(ERR_PTR(-ENXIO));
    else if (atomic_read(&sdp->detaching))
        ret = static_cast<Sg_device *>(ERR_PTR(-ENODEV));
    else {
        // Taken under the index lock, which sg_device_destroy must hold for writing before it
        // frees the device, so sdp cannot vanish between the lookup and this line.
        refcount_inc(&sdp->d_ref);
        ret = sdp;
    }
    read_unlock_irqrestore(&sg_index_lock, flags);
    return ret;
}

static Sg_fd *sg_add_sfp(Sg_device *sdp)
{
    auto *sfp = static_cast<Sg_fd *>(kzalloc(sizeof(Sg_fd), GFP_ATOMIC | __GFP_NOWARN));
    if (!sfp)
        return static_cast<Sg_fd *>(ERR_PTR(-ENOMEM));
    init_waitqueue_head(&sfp->read_wait);
    rwlock_init(&sfp->rq_list_lock);
    INIT_LIST_HEAD(&sfp->rq_list);
    refcount_set(&sfp->f_ref, 1);
    mutex_init(&sfp->f_mutex);
    sfp->timeout = int(msecs_to_jiffies(SG_DEF_TIMEOUT_USER * 10));
    sfp->timeout_user = SG_DEF_TIMEOUT_USER;
    sfp->force_packid = 0;
    sfp->cmd_q = 0;
    sfp->keep_orphan = 0;
    sfp->parentdp = sdp;
    // An initialised entry lets sg_remove_request's list_empty test work on a slot that is not on
    // a list.
    for (int k = 0; k < SG_MAX_QUEUE; k++)
        INIT_LIST_HEAD(&sfp->req_arr[k].entry);
    unsigned long flags;
    write_lock_irqsave(&sdp->sfd_lock, flags);
    // sg_remove_device sets detaching and then walks the list under this lock. A new file is
    // therefore either refused here or already on the list and woken.
    if (atomic_read(&sdp->detaching)) {
        write_unlock_irqrestore(&sdp->sfd_lock, flags);
        kfree(sfp);
        return static_cast<Sg_fd *>(ERR_PTR(-ENODEV));
    }
    list_add_tail(&sfp->sfd_siblings, &sdp->sfds);
    write_unlock_irqrestore(&sdp->sfd_lock, flags);
    // The smaller of the queue's limit and the default size. If memory is short, the open still
    // succeeds with a smaller reserve or none.
    int bufflen = int(max_sectors_bytes(sdp->queue));
    if (sg_def_reserved_size < bufflen)
        bufflen = sg_def_reserved_size;
    sg_build_reserve(sfp, bufflen);
    // The file's own reference on the device, dropped at the end of its teardown.
    refcount_inc(&sdp->d_ref);
    return sfp;
}

static int sg_open(inode *inode, struct file *filp)
{
    int dev = int(MINOR(inode->i_rdev));
    int flags = int(filp->f_flags);
    nonseekable_open(inode, filp);
    // Exclusive use needs a file opened for writing.
    if ((flags & O_EXCL) && (flags & O_ACCMODE) == O_RDONLY)
        return -EPERM;
    Sg_device *sdp = sg_get_dev(unsigned(dev));
    if (IS_ERR(sdp))
        return int(PTR_ERR(sdp));
    // Pins the SCSI device. On success this is given back in the file's teardown, not in
    // sg_release.
    int retval = scsi_device_get(sdp->device);
    if (retval)
        goto sg_put;
    if (!(flags & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->device)) {
        retval = -ENXIO;
        goto sdp_put;
    }
    mutex_lock(&sdp->open_rel_lock);
    // A non-blocking open gets -EBUSY where a blocking one would sleep in open_wait.
    if (flags & O_NONBLOCK) {
        if (flags & O_EXCL) {
            if (sdp->open_cnt > 0) {
                retval = -EBUSY;
                goto error_mutex_locked;
            }
        } else if (sdp->exclude) {
            retval = -EBUSY;
            goto error_mutex_locked;
        }
    } else {
        retval = open_wait(sdp, flags);
        if (retval)
            goto error_mutex_locked;
    }
    if (flags & O_EXCL)
        sdp->exclude = true;
    // The first opener resets the debug level and takes over the queue's present segment limit,
    // which sizes the page tables built from now on.
    if (sdp->open_cnt < 1) {
        sdp->sgdebug = 0;
        sdp->sg_tablesize = sdp->queue->limits.max_segments;
    }
    {
        Sg_fd *sfp = sg_add_sfp(sdp);
        if (IS_ERR(sfp)) {
            retval = int(PTR_ERR(sfp));
            goto out_undo;
        }
        filp->private_data = sfp;
    }
    sdp->open_cnt++;
    mutex_unlock(&sdp->open_rel_lock);
    // Drops the reference from sg_get_dev; the new file holds one of its own by now.
    sg_device_put(sdp);
    return 0;

// The labels undo the steps in reverse order, each falling through to the next. Others may have
// begun to wait for exclude, so they are woken.
out_undo:
    if (flags & O_EXCL) {
        sdp->exclude = false;
        wake_up_interruptible(&sdp->open_wait);
    }
error_mutex_locked:
    mutex_unlock(&sdp->open_rel_lock);
sdp_put:
    scsi_device_put(sdp->device);
sg_put:
    sg_device_put(sdp);
    return retval;
}

static int sg_release(inode *, struct file *filp)
{
    auto *sfp = static_cast<Sg_fd *>(filp->private_data);
    Sg_device *sdp;
    if (!sfp || !(sdp = sfp->parentdp))
        return -ENXIO;
    mutex_lock(&sdp->open_rel_lock);
    sdp->open_cnt--;
    // Any number of ordinary opens may be waiting for exclusive use to end, so all are woken. When
    // the last ordinary file closes, only O_EXCL opens can be waiting and one of them is enough.
    if (sdp->exclude) {
        sdp->exclude = false;
        wake_up_interruptible_all(&sdp->open_wait);
    } else if (sdp->open_cnt == 0) {
        wake_up_interruptible(&sdp->open_wait);
    }
    mutex_unlock(&sdp->open_rel_lock);
    // Drops only the open file's share; commands still in flight keep the Sg_fd until they
    // complete.
    sg_fd_put(sfp);
    return 0;
}

// ---- ioctls ----


static void sg_fill_request_table(Sg_fd *sfp, sg_req_info *rinfo)
{
    int val = 0;
    for (auto *srp : list_entries(&sfp->rq_list, &Sg_request::entry)) {
        if (val >= SG_MAX_QUEUE)
            break;
        // Reported one higher than stored: 1 for running, 2 for finished, 3 for being read. The
        // caller holds rq_list_lock.
        rinfo[val].req_state = char(srp->done + 1);
        rinfo[val].problem = char(srp->header.masked_status & srp->header.host_status & srp->header.driver_status);
        // duration is an elapsed time only after completion; before that it is the start time, so
        // the time so far is worked out here.
        if (srp->done) {
            rinfo[val].duration = srp->header.duration;
        } else {
            unsigned ms = jiffies_to_msecs(jiffies);
            rinfo[val].duration = ms > srp->header.duration ? ms - srp->header.duration : 0;
        }
        rinfo[val].orphan = srp->orphan;
        rinfo[val].sg_io_owned = srp->sg_io_owned;
        rinfo[val].pack_id = srp->header.pack_id;
        rinfo[val].usr_ptr = srp->header.usr_ptr;
        val++;
    }
}

static long sg_scsi_ioctl_path(struct file *filp, Sg_device *sdp, unsigned cmd, void *p)
{
    int r = scsi_ioctl_block_when_processing_errors(sdp->device, int(cmd), (filp->f_flags & O_NONBLOCK) != 0);
    if (r)
        return r;
    return scsi_ioctl(sdp->device, (filp->f_mode & FMODE_WRITE) != 0, int(cmd), p);
}

static long sg_ioctl(struct file *filp, unsigned cmd_in, unsigned long arg)
{
    void *p = reinterpret_cast<void *>(arg);
    auto *sfp = static_cast<Sg_fd *>(filp->private_data);
    Sg_device *sdp;
    if (!sfp || !(sdp = sfp->parentdp))
        return -ENXIO;
    bool read_only = (filp->f_flags & O_ACCMODE) == O_RDONLY;
    unsigned long flags;
    int val, result;

    switch (cmd_in) {
    case SG_IO: {
        if (atomic_read(&sdp->detaching))
            return -ENODEV;
        if (!scsi_block_when_processing_errors(sdp->device))
            return -ENXIO;
        Sg_request *srp = nullptr;
        ssize_t w = sg_new_write(sfp, filp, static_cast<const char *>(p), SZ_SG_IO_HDR, true, read_only, true, &srp);
        if (w < 0)
            return long(w);
        result = wait_event_interruptible(sfp->read_wait, srp_done(sfp, srp));
        write_lock_irqsave(&sfp->rq_list_lock, flags);
        // Tested again under the lock because a signal can end the wait just as the command
        // finishes; the result is then returned as usual.
        if (srp->done) {
            srp->done = 2;
            write_unlock_irqrestore(&sfp->rq_list_lock, flags);
            ssize_t r = sg_new_read(sfp, static_cast<char *>(p), SZ_SG_IO_HDR, srp);
            return r < 0 ? long(r) : 0;
        }
        // The wait was interrupted. From here the completion owns the request and, depending on
        // keep_orphan, leaves it for a read() or discards it.
        srp->orphan = 1;
        write_unlock_irqrestore(&sfp->rq_list_lock, flags);
        return result;
    }
    case SG_SET_TIMEOUT:
        if ((result = get_int(&val, p)))
            return result;
        if (val < 0)
            return -EIO;
        if (val >= SG_INT_MAX / 10) // the most whose milliseconds still fit
            val = SG_INT_MAX / 10;
        sfp->timeout_user = val;
        // From hundredths of a second to milliseconds; the largest value, 214748364, gives
        // 2147483640, which still fits.
        sfp->timeout = int(msecs_to_jiffies(unsigned(val) * 10u));
        return 0;
    // The value is the ioctl's return value and is not stored through p.
    case SG_GET_TIMEOUT: return sfp->timeout_user;
    case SG_EMULATED_HOST:
        if (atomic_read(&sdp->detaching))
            return -ENODEV;
        return put_int(sdp->device->host->hostt->emulated, p);
    case SG_GET_SCSI_ID: {
        if (atomic_read(&sdp->detaching))
            return -ENODEV;
        sg_scsi_id v;
        memset(&v, 0, sizeof v);
        scsi_device *sdev = sdp->device;
        v.host_no = int(sdev->host->host_no);
        v.channel = int(sdev->channel);
        v.scsi_id = int(sdev->id);
        v.lun = int(sdev->lun);
        v.scsi_type = sdev->type;
        v.h_cmd_per_lun = sdev->host->cmd_per_lun;
        v.d_queue_depth = short(sdev->queue_depth);
        return copy_to_user(p, &v, sizeof v) ? -EFAULT : 0;
    }
    case SG_SET_FORCE_PACK_ID:
        if ((result = get_int(&val, p)))
            return result;
        sfp->force_packid = val ? 1 : 0;
        return 0;
    case SG_GET_PACK_ID: {
        // -1 is reported when no finished request waits. Requests are added at the tail, so the
        // first match is the one submitted earliest.
        int id = -1;
        read_lock_irqsave(&sfp->rq_list_lock, flags);
        for (auto *srp : list_entries(&sfp->rq_list, &Sg_request::entry))
            if (srp->done == 1 && !srp->sg_io_owned) {
                id = srp->header.pack_id;
                break;
            }
        read_unlock_irqrestore(&sfp->rq_list_lock, flags);
        return put_int(id, p);
    }
    case SG_GET_NUM_WAITING: {
        int n = 0;
        read_lock_irqsave(&sfp->rq_list_lock, flags);
        for (auto *srp : list_entries(&sfp->rq_list, &Sg_request::entry))
            if (srp->done == 1 && !srp->sg_io_owned)
                n++;
        read_unlock_irqrestore(&sfp->rq_list_lock, flags);
        return put_int(n, p);
    }
    case SG_GET_SG_TABLESIZE: return put_int(sdp->sg_tablesize, p);
    case SG_SET_RESERVED_SIZE: {
        if ((result = get_int(&val, p)))
            return result;
        if (val < 0)
            return -EINVAL;
        int mx = int(max_sectors_bytes(sdp->queue));
        if (val > mx)
            val = mx;
        mutex_lock(&sfp->f_mutex);
        if (unsigned(val) != sfp->reserve.bufflen) {
            // The reserve cannot be exchanged while a program has it mapped or a request is using
            // it.
            if (sfp->mmap_called || sfp->res_in_use) {
                mutex_unlock(&sfp->f_mutex);
                return -EBUSY;
            }
            sg_remove_scat(&sfp->reserve);
            // At least one page is tried for, so a size of 0 does not remove the buffer. The size
            // really obtained is told by SG_GET_RESERVED_SIZE.
            sg_build_reserve(sfp, val);
        }
        mutex_unlock(&sfp->f_mutex);
        return 0;
    }
    case SG_GET_RESERVED_SIZE: {
        unsigned mx = max_sectors_bytes(sdp->queue);
        return put_int(int(sfp->reserve.bufflen < mx ? sfp->reserve.bufflen : mx), p);
    }
    case SG_SET_COMMAND_Q:
        if ((result = get_int(&val, p)))
            return result;
        sfp->cmd_q = val ? 1 : 0;
        return 0;
    case SG_GET_COMMAND_Q: return put_int(sfp->cmd_q, p);
    case SG_SET_KEEP_ORPHAN:
        if ((result = get_int(&val, p)))
            return result;
        sfp->keep_orphan = char(val);
        return 0;
    case SG_GET_KEEP_ORPHAN: return put_int(sfp->keep_orphan, p);
    case SG_NEXT_CMD_LEN:
        if ((result = get_int(&val, p)))
            return result;
        if (val > SG_MAX_CDB_SIZE)
            return -ENOMEM;
        mutex_lock(&sfp->f_mutex);
        sfp->next_cmd_len = val > 0 ? val : 0;
        mutex_unlock(&sfp->f_mutex);
        return 0;
    case SG_GET_VERSION_NUM: return put_int(SG_VERSION_NUM, p);
    case SG_GET_ACCESS_COUNT: return put_int(sdp->device ? 1 : 0, p);
    case SG_GET_REQUEST_TABLE: {
        auto *rinfo = static_cast<sg_req_info *>(kcalloc(SG_MAX_QUEUE, SZ_SG_REQ_INFO, GFP_KERNEL));
        if (!rinfo)
            return -ENOMEM;
        // The table is filled under the lock but copied out after it is released, because copying
        // to user memory may fault and sleep. Unused entries stay zero from kcalloc.
        read_lock_irqsave(&sfp->rq_list_lock, flags);
        sg_fill_request_table(sfp, rinfo);
        read_unlock_irqrestore(&sfp->rq_list_lock, flags);
        result = copy_to_user(p, rinfo, SZ_SG_REQ_INFO * SG_MAX_QUEUE) ? -EFAULT : 0;
        kfree(rinfo);
        return result;
    }
    case SG_SET_FORCE_LOW_DMA: return 0; // every page the allocator gives can be reached by the host
    case SG_GET_LOW_DMA: return put_int(0, p);
    case SG_SET_DEBUG:
        if ((result = get_int(&val, p)))
            return result;
        sdp->sgdebug = char(val);
        return 0;
    // Answered in bytes, as the helper returns them, not in sectors.
    case BLKSECTGET: return put_int(int(max_sectors_bytes(sdp->queue)), p);
    case BLKTRACESETUP:
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACETEARDOWN: return -ENOTTY;
    case SCSI_IOCTL_SEND_COMMAND:
        if (atomic_read(&sdp->detaching))
            return -ENODEV;
        return scsi_ioctl(sdp->device, (filp->f_mode & FMODE_WRITE) != 0, int(cmd_in), p);
    case SG_GET_TRANSFORM:
    case SG_SCSI_RESET:
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_PROBE_HOST:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        if (atomic_read(&sdp->detaching))
            return -ENODEV;
        return sg_scsi_ioctl_path(filp, sdp, cmd_in, p);
    default:
        if ((filp->f_flags & O_ACCMODE) != O_RDWR)
            return -EPERM; // the remaining ioctls may change the device
        return sg_scsi_ioctl_path(filp, sdp, cmd_in, p);
    }
}

constexpr file_ops sg_fops = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = nullptr,
    .read = sg_read,
    .write = sg_write,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .iopoll = nullptr,
    .iterate = nullptr,
    .poll = sg_poll,
    .ioctl = sg_ioctl,
    .compat_ioctl = nullptr,
    .mmap = sg_mmap,
    .open = sg_open,
    .flush = nullptr,
    .release = sg_release,
    .fsync = nullptr,
    .fasync = sg_fasync,
};

// ---- attaching and detaching ----

static Sg_device *sg_alloc(scsi_device *scsidp)
{
    auto *sdp = static_cast<Sg_device *>(kzalloc(sizeof(Sg_device), GFP_KERNEL));
    if (!sdp) {
        sdev_printk(KERN_WARNING, scsidp, "%s: kmalloc Sg_device failure\n", "sg_alloc");
        return static_cast<Sg_device *>(ERR_PTR(-ENOMEM));
    }
    // Sets memory aside while sleeping is still allowed; the allocation under the spinlock uses
    // GFP_NOWAIT and can draw on it.
    idr_preload(GFP_KERNEL);
    unsigned long flags;
    write_lock_irqsave(&sg_index_lock, flags);
    int k = idr_alloc(&sg_index_idr, sdp, 0, SG_MAX_DEVS, GFP_NOWAIT);
    write_unlock_irqrestore(&sg_index_lock, flags);
    idr_preload_end();
    if (k < 0) {
        if (k == -ENOSPC)
            sdev_printk(KERN_WARNING, scsidp,
                        "Unable to attach sg device type=%d, minor number exceeds %d\n", scsidp->type,
                        SG_MAX_DEVS - 1);
        else
            sdev_printk(KERN_WARNING, scsidp, "%s: idr allocation Sg_device failure: %d\n", "sg_alloc", k);
        kfree(sdp);
        // Running out of minor numbers is reported as -ENODEV; other errors pass through.
        return static_cast<Sg_device *>(ERR_PTR(k == -ENOSPC ? -ENODEV : k));
    }
    snprintf(sdp->name, sizeof sdp->name, "sg%d", k);
    init_waitqueue_head(&sdp->open_wait);
    atomic_set(&sdp->detaching, 0);
    rwlock_init(&sdp->sfd_lock);
    INIT_LIST_HEAD(&sdp->sfds);
    mutex_init(&sdp->open_rel_lock);
    sdp->device = scsidp;
    sdp->queue = scsidp->request_queue;
    sdp->sg_tablesize = scsidp->request_queue->limits.max_segments;
    sdp->index = u32(k);
    // The reference of the attachment itself, dropped by sg_remove_device.
    refcount_set(&sdp->d_ref, 1);
    return sdp;
}

static int sg_add_device(device *cl_dev)
{
    scsi_device *scsidp = to_scsi_device(cl_dev->parent);
    request_queue *q = scsidp->request_queue;
    // Held until sg_device_destroy; each failure path in this function gives it back.
    if (!blk_get_queue(q)) {
        pr_warn("%s: get scsi_device queue failed\n", "sg_add_device");
        return -ENODEV;
    }
    int error = -ENOMEM;
    cdev *cd = cdev_alloc();
    if (!cd) {
        pr_warn("%s: cdev_alloc failed\n", "sg_add_device");
        blk_put_queue(q);
        return error;
    }
    cd->ops = &sg_fops;
    bool sdp_cdev_added = false;
    Sg_device *sdp = sg_alloc(scsidp);
    if (IS_ERR(sdp)) {
        pr_warn("%s: sg_alloc failed\n", "sg_add_device");
        error = int(PTR_ERR(sdp));
        kobject_put(&cd->kobj);
        blk_put_queue(q);
        return error;
    }
    error = cdev_add(cd, MKDEV(SG_MAJOR, sdp->index), 1);
    if (error)
        goto cdev_add_err;
    sdp_cdev_added = true;
    sdp->cdev = cd;
    if (sg_sysfs_valid) {
        device *member = device_create(&sg_sysfs_class, cl_dev->parent, MKDEV(SG_MAJOR, sdp->index), sdp, "%s",
                                       sdp->name);
        if (IS_ERR(member)) {
            pr_err("%s: device_create failed\n", "sg_add_device");
            error = int(PTR_ERR(member));
            goto cdev_add_err;
        }
        // A missing link is only logged, as the device works without it.
        if (sysfs_create_link(&scsidp->sdev_gendev.kobj, &member->kobj, "generic"))
            pr_err("%s: unable to make symlink 'generic' back to sg%d\n", "sg_add_device", int(sdp->index));
    } else {
        pr_warn("%s: sg_sys Invalid\n", "sg_add_device");
    }
    sdev_printk(KERN_NOTICE, scsidp, "Attached scsi generic sg%d type %d\n", int(sdp->index), scsidp->type);
    // Set only on full success. sg_remove_device finds the device by it and does nothing when it
    // is null.
    dev_set_drvdata(cl_dev, sdp);
    return 0;

cdev_add_err: {
    unsigned long flags;
    write_lock_irqsave(&sg_index_lock, flags);
    idr_remove(&sg_index_idr, sdp->index);
    write_unlock_irqrestore(&sg_index_lock, flags);
    kfree(sdp);
}
    // A character device that was added has to be deleted; one that was merely allocated needs
    // just its reference dropped.
    if (sdp_cdev_added)
        cdev_del(cd);
    else
        kobject_put(&cd->kobj);
    blk_put_queue(q);
    return error;
}

static void sg_remove_device(device *cl_dev)
{
    auto *sdp = static_cast<Sg_device *>(dev_get_drvdata(cl_dev));
    if (!sdp)
        return;
    // The first caller does the work. From here on new opens, writes and SG_IO get -ENODEV.
    if (atomic_inc_return(&sdp->detaching) > 1)
        return;
    dev_set_drvdata(cl_dev, nullptr);
    scsi_device *scsidp = to_scsi_device(cl_dev->parent);
    unsigned long flags;
    read_lock_irqsave(&sdp->sfd_lock, flags);
    // Wakes readers so that they can return -ENODEV once nothing is in flight; pollers see
    // POLLHUP, and waiting opens fail.
    for (auto *sfp : list_entries(&sdp->sfds, &Sg_fd::sfd_siblings)) {
        wake_up_interruptible_all(&sfp->read_wait);
        kill_fasync(&sfp->async_qp, SIGPOLL, POLL_HUP);
    }
    wake_up_interruptible_all(&sdp->open_wait);
    read_unlock_irqrestore(&sdp->sfd_lock, flags);
    sysfs_remove_link(&scsidp->sdev_gendev.kobj, "generic");
    device_destroy(&sg_sysfs_class, MKDEV(SG_MAJOR, sdp->index));
    cdev_del(sdp->cdev);
    sdp->cdev = nullptr;
    // Open files hold references of their own, so the structure can outlive this call.
    sg_device_put(sdp);
}

// Attached to the class "scsi_device" at registration.
static class_interface sg_interface = {
    .node = {},
    .class_ = nullptr,
    .add_dev = sg_add_device,
    .remove_dev = sg_remove_device,
};

// ---- /proc/scsi/sg ----

static proc_dir_entry *sg_proc_sgp;

static int sg_last_dev()
{
    int last = 0;
    unsigned long flags;
    read_lock_irqsave(&sg_index_lock, flags);
    int id = 0;
    while (idr_get_next(&sg_index_idr, &id)) {
        // One more than the highest index in use: with devices 0 and 3 the result is 4, with none
        // it is 0.
        last = id + 1;
        id++;
    }
    read_unlock_irqrestore(&sg_index_lock, flags);
    return last;
}

static int sg_proc_int_show(seq_file *s, int v)
{
    seq_printf(s, "%d\n", v);
    return 0;
}

static ssize_t sg_proc_write_number(const char *buffer, size_t count, unsigned long *num)
{
    // Both capabilities are needed, whatever the mode of the /proc file allows.
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
        return -EACCES;
    return kstrtoul_from_user(buffer, count, 0, num);
}

static int sg_proc_allow_dio_show(seq_file *s, void *) { return sg_proc_int_show(s, sg_allow_dio); }
static int sg_proc_allow_dio_open(inode *, struct file *f) { return single_open(f, sg_proc_allow_dio_show, nullptr); }
static ssize_t sg_proc_allow_dio_write(struct file *, const char *buffer, size_t count, loff_t *)
{
    unsigned long num;
    ssize_t err = sg_proc_write_number(buffer, count, &num);
    if (err)
        return err;
    sg_allow_dio = num ? 1 : 0;
    return ssize_t(count);
}

static int sg_proc_def_reserved_show(seq_file *s, void *) { return sg_proc_int_show(s, sg_def_reserved_size); }
static int sg_proc_def_reserved_open(inode *, struct file *f)
{
    return single_open(f, sg_proc_def_reserved_show, nullptr);
}
static ssize_t sg_proc_def_reserved_write(struct file *, const char *buffer, size_t count, loff_t *)
{
    unsigned long num;
    ssize_t err = sg_proc_write_number(buffer, count, &num);
    if (err)
        return err;
    // The same limit the module parameter enforces.
    if (num > unsigned(SG_MAX_RESERVE))
        return -ERANGE;
    sg_def_reserved_size = int(num);
    return ssize_t(count);
}

static const proc_ops sg_proc_allow_dio_ops = {
    .open = sg_proc_allow_dio_open,
    .read_iter = seq_read_iter,
    .write = sg_proc_allow_dio_write,
    .lseek = seq_lseek,
    .release = single_release,
};

static const proc_ops sg_proc_def_reserved_ops = {
    .open = sg_proc_def_reserved_open,
    .read_iter = seq_read_iter,
    .write = sg_proc_def_reserved_write,
    .lseek = seq_lseek,
    .release = single_release,
};

static int sg_proc_version_show(seq_file *s, void *)
{
    seq_printf(s, "%d\t%s [%s]\n", SG_VERSION_NUM, SG_VERSION_STR, SG_VERSION_DATE);
    return 0;
}

static int sg_proc_hdr_show(seq_file *s, void *)
{
    seq_puts(s, "host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\n");
    return 0;
}

// The device of an index, or null (none, or detaching); the index lock is held by the caller.
static Sg_device *sg_lookup_live(int index)
{
    auto *sdp = static_cast<Sg_device *>(idr_find(&sg_index_idr, unsigned(index)));
    return sdp && sdp->device && !atomic_read(&sdp->detaching) ? sdp : nullptr;
}

static int sg_proc_devices_show(seq_file *s, void *)
{
    int last = sg_last_dev();
    for (int i = 0; i < last; i++) {
        unsigned long flags;
        read_lock_irqsave(&sg_index_lock, flags);
        // Each index is looked up again under the lock, as devices may have gone since
        // sg_last_dev. A gap still gets a row, so the row number stays equal to the minor number.
        Sg_device *sdp = sg_lookup_live(i);
        if (sdp) {
            scsi_device *sdev = sdp->device;
            // The number of bits set in the budget map, or 0 when the map has not been allocated.
            int busy = sdev->budget_map.map ? int(sbitmap_weight(&sdev->budget_map)) : 0;
            seq_printf(s, "%d\t%d\t%d\t%llu\t%d\t%d\t%d\t%d\t%d\n", int(sdev->host->host_no), int(sdev->channel),
                       int(sdev->id), static_cast<unsigned long long>(sdev->lun), int(sdev->type), 1,
                       int(sdev->queue_depth), busy, scsi_device_online(sdev) ? 1 : 0);
        } else {
            seq_puts(s, "-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\n");
        }
        read_unlock_irqrestore(&sg_index_lock, flags);
    }
    return 0;
}

static int sg_proc_device_strs_show(seq_file *s, void *)
{
    int last = sg_last_dev();
    for (int i = 0; i < last; i++) {
        unsigned long flags;
        read_lock_irqsave(&sg_index_lock, flags);
        Sg_device *sdp = sg_lookup_live(i);
        if (sdp)
            seq_printf(s, "%8.8s\t%16.16s\t%4.4s\n", sdp->device->vendor, sdp->device->model, sdp->device->rev);
        else
            seq_puts(s, "<no active device>\n");
        read_unlock_irqrestore(&sg_index_lock, flags);
    }
    return 0;
}

static void sg_proc_debug_helper(seq_file *s, Sg_device *sdp)
{
    int k = 0;
    for (auto *fp : list_entries(&sdp->sfds, &Sg_fd::sfd_siblings)) {
        k++;
        unsigned long flags;
        read_lock_irqsave(&fp->rq_list_lock, flags);
        seq_printf(s, "   FD(%d): timeout=%dms bufflen=%d (res)sgat=%d low_dma=%d\n", k,
                   int(jiffies_to_msecs(unsigned(fp->timeout))), int(fp->reserve.bufflen), int(fp->reserve.k_use_sg),
                   0);
        seq_printf(s, "   cmd_q=%d f_packid=%d k_orphan=%d closed=0\n", int(fp->cmd_q), int(fp->force_packid),
                   int(fp->keep_orphan));
        bool any = false;
        for (auto *srp : list_entries(&fp->rq_list, &Sg_request::entry)) {
            any = true;
            sg_io_hdr *hp = &srp->header;
            bool new_interface = hp->interface_id != '\0';
            const char *cp;
            // The prefix shows where the data lives: the mapped reserve, the reserve, the caller's
            // own pages, or a buffer built for the request.
            if (srp->res_used) {
                cp = new_interface && (hp->flags & SG_FLAG_MMAP_IO) ? "     mmap>> " : "     rb>> ";
            } else if (srp->data.dio_in_use) {
                cp = "     dio>> ";
            } else {
                cp = "     ";
            }
            seq_puts(s, cp);
            // Running, finished and waiting to be read, or already claimed by a reader.
            seq_puts(s, srp->done == 0 ? "act:" : srp->done == 1 ? "rcv:" : "fin:");
            seq_printf(s, " id=%d blen=%d", srp->header.pack_id, int(srp->data.bufflen));
            if (srp->done) {
                seq_printf(s, " dur=%u", hp->duration);
            } else {
                unsigned ms = jiffies_to_msecs(jiffies);
                // For the old interface header.timeout holds reply_len, so the file's timeout is
                // shown instead.
                unsigned t_o = new_interface ? hp->timeout : jiffies_to_msecs(unsigned(fp->timeout));
                seq_printf(s, " t_o/elap=%u/%u", t_o, ms > hp->duration ? ms - hp->duration : 0);
            }
            seq_printf(s, "ms sgat=%d op=0x%02x\n", int(srp->data.k_use_sg), unsigned(srp->data.cmd_opcode));
        }
        if (!any)
            seq_puts(s, "     No requests active\n");
        read_unlock_irqrestore(&fp->rq_list_lock, flags);
    }
}

static int sg_proc_debug_show(seq_file *s, void *)
{
    int last = sg_last_dev();
    for (int i = 0; i < last; i++) {
        // Printed inside the loop, so the file is empty when there are no devices.
        if (i == 0)
            seq_printf(s, "max_active_device=%d  def_reserved_size=%d\n", last, sg_def_reserved_size);
        unsigned long flags;
        read_lock_irqsave(&sg_index_lock, flags);
        auto *sdp = static_cast<Sg_device *>(idr_find(&sg_index_idr, unsigned(i)));
        // Devices that no file has open are left out.
        if (sdp && !list_empty(&sdp->sfds)) {
            seq_printf(s, " >>> device=%s ", sdp->name);
            if (atomic_read(&sdp->detaching)) {
                seq_puts(s, "detaching pending close ");
            } else if (sdp->device) {
                scsi_device *scsidp = sdp->device;
                seq_printf(s, "%d:%d:%d:%llu   em=%d", int(scsidp->host->host_no), int(scsidp->channel),
                           int(scsidp->id), static_cast<unsigned long long>(scsidp->lun),
                           int(scsidp->host->hostt->emulated));
            }
            seq_printf(s, " sg_tablesize=%d excl=%d open_cnt=%d\n", sdp->sg_tablesize, int(sdp->exclude),
                       sdp->open_cnt);
            sg_proc_debug_helper(s, sdp);
        }
        read_unlock_irqrestore(&sg_index_lock, flags);
    }
    return 0;
}

static int sg_proc_init()
{
    sg_proc_sgp = proc_mkdir("scsi/sg", nullptr);
    if (!sg_proc_sgp)
        return -ENOMEM;
    proc_create("allow_dio", 0644, sg_proc_sgp, &sg_proc_allow_dio_ops);
    proc_create_single("debug", 0444, sg_proc_sgp, sg_proc_debug_show);
    proc_create("def_reserved_size", 0644, sg_proc_sgp, &sg_proc_def_reserved_ops);
    proc_create_single("device_hdr", 0444, sg_proc_sgp, sg_proc_hdr_show);
    proc_create_single("devices", 0444, sg_proc_sgp, sg_proc_devices_show);
    proc_create_single("device_strs", 0444, sg_proc_sgp, sg_proc_device_strs_show);
    proc_create_single("version", 0444, sg_proc_sgp, sg_proc_version_show);
    return 0;
}

static void sg_proc_cleanup()
{
    static const char *const names[] = {"allow_dio", "debug",       "def_reserved_size", "device_hdr",
                                        "devices",   "device_strs", "version"};
    // Null when sg_proc_init could not make the directory, so there is nothing to remove.
    if (!sg_proc_sgp)
        return;
    for (const char *n : names)
        remove_proc_entry(n, sg_proc_sgp);
    remove_proc_entry("scsi/sg", nullptr);
    sg_proc_sgp = nullptr;
}

// ---- registration ----

int init_sg()
{
    if (sg_scatter_elem_sz < int(PAGE_SIZE))
        sg_scatter_elem_sz = int(PAGE_SIZE);
    // Both values start out equal, so the first build does not take the initial size for a change.
    scatter_elem_sz_prev = sg_scatter_elem_sz;
    int rc = register_chrdev_region(MKDEV(SG_MAJOR, 0), SG_MAX_DEVS, "sg");
    if (rc)
        return rc;
    rc = class_register(&sg_sysfs_class);
    if (rc)
        goto err_out;
    // Set before the interface is registered, because registration calls sg_add_device for SCSI
    // devices that already exist.
    sg_sysfs_valid = true;
    rc = scsi_register_interface(&sg_interface);
    if (rc == 0) {
        // The result is not used: without the /proc files the driver still works.
        sg_proc_init();
        return 0;
    }
    class_unregister(&sg_sysfs_class);
    sg_sysfs_valid = false;
err_out:
    unregister_chrdev_region(MKDEV(SG_MAJOR, 0), SG_MAX_DEVS);
    return rc;
}
device_initcall(init_sg);

void exit_sg()
{
    sg_proc_cleanup();
    // Detaches the devices while the class they were created in is still registered.
    class_interface_unregister(&sg_interface);
    class_unregister(&sg_sysfs_class);
    sg_sysfs_valid = false;
    unregister_chrdev_region(MKDEV(SG_MAJOR, 0), SG_MAX_DEVS);
}

} // namespace vorel

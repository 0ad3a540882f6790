// Splice, tee and vmsplice: page references moved between pipes and files instead of copies
// where that can be done; the producers' and consumers' helpers (splice_to_pipe, add_to_pipe,
// __splice_from_pipe); the generic splice operations of file tables (copy_splice_read,
// iter_file_splice_write, splice_to_socket); the buffer operations of page-cache and user pages; and direct
// splicing from a file to a file through the calling task's internal pipe.
#include <asm/ptrace.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/gfp.h>
#include <vorel/memblock.h>
#include <vorel/mm.h>
#include <vorel/net.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/splice.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

namespace vorel {

// ---- Buffer operations ------------------------------------------------------------------------

// A page that is not up to date is checked under its lock: truncated away (-ENODATA), or its
// read failed (-EIO).
static int page_cache_pipe_buf_confirm(pipe_info *, pipe_buffer *buf)
{
    folio *f = page_folio(buf->page);
    if (folio_test_uptodate(f))
        return 0;
    // A page stays locked while it is being read in, so taking the lock waits for that read to
    // end. Only then is the state final, and a read that succeeded in the meantime gives 0.
    folio_lock(f);
    int err = 0;
    // Truncation is tested first because a truncated page may also be not up to date. The two
    // errors differ for the consumers: -ENODATA ends a splice quietly, -EIO is handed on.
    if (!f->p.mapping)
        err = -ENODATA;
    else if (!folio_test_uptodate(f))
        err = -EIO;
    folio_unlock(f);
    return err;
}

// The page leaves the page cache and stays locked for the new owner.
static bool page_cache_pipe_buf_try_steal(pipe_info *, pipe_buffer *buf)
{
    folio *f = page_folio(buf->page);
    folio_lock(f);
    address_space *mapping = folio_file_mapping(f);
    if (mapping) {
        // Pages under writeback must not leave the cache, and the new owner may change the
        // contents, so the write-out has to finish before the page is taken.
        folio_wait_writeback(f);
        // Both steps have to succeed: private data attached to the folio is dropped, then the
        // mapping lets go of it. If either fails, the buffer flags are untouched, the folio is
        // unlocked and the caller gets false.
        if (filemap_release_folio(f, GFP_KERNEL) && remove_mapping(mapping, f)) {
            buf->flags |= PIPE_BUF_FLAG_LRU;
            return true;
        }
    }
    folio_unlock(f);
    return false;
}

// Serves both operation tables below. It drops the buffer's page reference and clears the LRU flag
// that a try_steal may have set.
static void page_cache_pipe_buf_release(pipe_info *, pipe_buffer *buf)
{
    put_page(buf->page);
    buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Only donated pages may be taken, and only when nobody else holds them.
static bool user_page_pipe_buf_try_steal(pipe_info *pipe, pipe_buffer *buf)
{
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
        return false;
    // The flag is set before the attempt and is not taken back here when the attempt fails; the
    // table's release operation clears it.
    buf->flags |= PIPE_BUF_FLAG_LRU;
    return generic_pipe_buf_try_steal(pipe, buf);
}

// For buffers that point straight at page-cache pages. The read that fills such a page may still
// be running when the buffer is already in the pipe, hence the confirm operation.
constinit const pipe_buf_ops page_cache_pipe_buf_ops = {
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .try_steal = page_cache_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// For pages that iter_to_pipe takes from user memory. Their data is there from the start, so there
// is nothing to confirm.
constinit const pipe_buf_ops user_page_pipe_buf_ops = {
    .confirm = nullptr,
    .release = page_cache_pipe_buf_release,
    .try_steal = user_page_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// ---- Waking and waiting -----------------------------------------------------------------------

static void wakeup_pipe_readers(pipe_info *pipe)
{
    if (waitqueue_active(&pipe->rd_wait))
        wake_up_interruptible(&pipe->rd_wait);
    kill_fasync(&pipe->async_readers, SIGPOLL, POLL_IN);
}

static void wakeup_pipe_writers(pipe_info *pipe)
{
    if (waitqueue_active(&pipe->wr_wait))
        wake_up_interruptible(&pipe->wr_wait);
    kill_fasync(&pipe->async_writers, SIGPOLL, POLL_OUT);
}

// A pipe used by splice no longer takes no-wait requests.
static void pipe_clear_nowait(struct file *file) { file->f_mode &= ~FMODE_NOWAIT; }

// Under the pipe lock: 0 once the pipe has room.
static int wait_for_space(pipe_info *pipe, unsigned int flags)
{
    // The order of the tests decides the result. A pipe without readers fails even if it has room,
    // and room wins over both the no-wait flag and a pending signal. Everything is tested again
    // after each sleep, since the last reader may have gone in the meantime.
    for (;;) {
        if (unlikely(!pipe->readers)) {
            send_sig(SIGPIPE, current, 0);
            return -EPIPE;
        }
        if (!pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
            return 0;
        if (flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        pipe_wait_writable(pipe);
    }
}

// ---- Producers --------------------------------------------------------------------------------

ssize_t splice_to_pipe(pipe_info *pipe, splice_page_batch *spd)
{
    // The count is kept in a local because the filling loop counts spd->nr_pages down, while the
    // release loop at the end needs the original number.
    unsigned int spd_pages = unsigned(spd->nr_pages);
    unsigned int head = pipe->head, tail = pipe->tail, limit = pipe->usable_slots;
    ssize_t ret = 0;
    unsigned int page_nr = 0;
    // An empty batch returns before the reader test, so it raises no SIGPIPE.
    if (!spd_pages)
        return 0;
    if (unlikely(!pipe->readers)) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }
    // Fills slots until the pipe or the batch runs out. With 5 pages and 14 of 16 usable slots
    // taken, pages 0 and 1 go in, ret is the sum of their two lengths, spd->nr_pages ends at 3,
    // and pages 2 to 4 are left for the release loop.
    while (!pipe_full(head, tail, limit)) {
        pipe_buffer *buf = pipe_buf(pipe, head);
        buf->page = spd->pages[page_nr];
        buf->offset = spd->partial[page_nr].offset;
        buf->len = spd->partial[page_nr].len;
        buf->private_word = spd->partial[page_nr].private_word;
        buf->ops = spd->ops;
        buf->flags = 0;
        head++;
        pipe->head = u16(head);
        page_nr++;
        ret += buf->len;
        if (!--spd->nr_pages)
            break;
    }
    if (!ret)
        ret = -EAGAIN;
out:
    // Settles who owns the pages, on success as on failure: those below page_nr now belong to the
    // pipe, the others go back through spd_release. A caller must not release them again.
    while (page_nr < spd_pages)
        spd->spd_release(spd, page_nr++);
    return ret;
}

// Takes over the buffer's page reference whatever the result: it either lives on in the slot or is
// released here. Callers must not drop it after an error; iter_to_pipe counts on this and puts
// only the pages after the failing one.
ssize_t add_to_pipe(pipe_info *pipe, pipe_buffer *buf)
{
    unsigned int head = pipe->head;
    ssize_t ret;
    if (unlikely(!pipe->readers)) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
    } else if (pipe_full(head, pipe->tail, pipe->usable_slots)) {
        ret = -EAGAIN;
    } else {
        *pipe_buf(pipe, head) = *buf;
        pipe->head = u16(head + 1);
        return buf->len;
    }
    pipe_buf_release(pipe, buf);
    return ret;
}

// Fits the batch's arrays to the pipe. Up to SPLICE_INLINE_PAGES slots the caller's own arrays
// stay in use; above that both pointers are replaced by heap arrays, which splice_shrink_spd
// frees. After -ENOMEM they are already freed, so splice_shrink_spd must not be called.
int splice_grow_spd(const pipe_info *pipe, splice_page_batch *spd)
{
    unsigned int max_usage = READ_ONCE(pipe->usable_slots);
    // The limit is read once and remembered. splice_shrink_spd decides by this value whether the
    // arrays came from the heap, so it stays right even if the pipe is resized in between.
    spd->nr_pages_max = max_usage;
    if (max_usage <= SPLICE_INLINE_PAGES)
        return 0;
    spd->pages = static_cast<page **>(kmalloc_array(max_usage, sizeof(page *), GFP_KERNEL));
    spd->partial = static_cast<partial_page *>(kmalloc_array(max_usage, sizeof(partial_page), GFP_KERNEL));
    if (spd->pages && spd->partial)
        return 0;
    kfree(spd->pages);
    kfree(spd->partial);
    return -ENOMEM;
}

void splice_shrink_spd(splice_page_batch *spd)
{
    if (spd->nr_pages_max <= SPLICE_INLINE_PAGES)
        return;
    kfree(spd->pages);
    kfree(spd->partial);
}

// The generic copying splice read: fresh pages filled through read_iter become the buffers.
ssize_t copy_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int)
{
    if (!in->f_op->read_iter)
        return -EINVAL;
    // The room is computed with signed numbers, so an occupancy above the limit gives no room
    // instead of a huge unsigned count.
    int used = int(pipe_occupancy(pipe->head, pipe->tail));
    int free_slots = int(pipe->usable_slots) - used;
    if (free_slots < 0)
        free_slots = 0;
    len = min(len, size_t(free_slots) * PAGE_SIZE);
    // Rounded up to whole pages: with 4096-byte pages, 10000 bytes need 3. A full pipe has cut len
    // to 0 by now and leaves with 0 before anything is allocated.
    unsigned int npages = unsigned((len + PAGE_SIZE - 1) / PAGE_SIZE);
    if (!npages)
        return 0;
    // One zeroed block holds both arrays, npages biovecs and behind them npages page pointers, so
    // the single kfree(bv) frees both. The zeroes matter because the bulk allocator fills only the
    // entries that are null.
    biovec *bv = static_cast<biovec *>(kzalloc(npages * (sizeof(biovec) + sizeof(page *)), GFP_KERNEL));
    if (!bv)
        return -ENOMEM;
    page **pages = reinterpret_cast<page **>(bv + npages);
    unsigned int got = unsigned(alloc_pages_bulk_noprof(GFP_USER, NUMA_NO_NODE, nullptr, int(npages), pages));
    if (!got) {
        kfree(bv);
        return -ENOMEM;
    }
    // Getting fewer pages than asked for is no error; the read is just shortened to what they can
    // hold.
    len = min(len, size_t(got) * PAGE_SIZE);
    size_t remain = len;
    for (unsigned int i = 0; i < got; i++) {
        size_t chunk = min(remain, size_t(PAGE_SIZE));
        bv[i] = {pages[i], u32(chunk), 0};
        remain -= chunk;
    }
    iov_iter to;
    iov_iter_bvec(&to, ITER_DEST, bv, got, len);
    kiocb kiocb;
    init_sync_kiocb(&kiocb, in);
    kiocb.ki_pos = *ppos;
    ssize_t ret = in->f_op->read_iter(&kiocb, &to);
    unsigned int keep = 0;
    if (ret > 0) {
        // Pages that received at least one byte are kept. With 4096-byte pages, a read of 5000
        // bytes into 3 pages keeps 2, which become buffers of 4096 and 904 bytes, and the third
        // page is freed. On an error or at end of file keep stays 0 and all of them go back.
        keep = unsigned((size_t(ret) + PAGE_SIZE - 1) / PAGE_SIZE);
        *ppos = kiocb.ki_pos;
    }
    // A fault here cannot be the caller's: the pages are the kernel's own.
    if (ret == -EFAULT)
        ret = -EAGAIN;
    for (unsigned int i = keep; i < got; i++)
        put_page(pages[i]);
    remain = ret > 0 ? size_t(ret) : 0;
    // The references of the kept pages pass to the pipe. No test for a free slot is needed,
    // because len was cut to the free slots above and the caller keeps the pipe to itself
    // meanwhile.
    for (unsigned int i = 0; i < keep; i++) {
        pipe_buffer *buf = pipe_buf(pipe, pipe->head);
        size_t chunk = min(remain, size_t(PAGE_SIZE));
        *buf = {bv[i].bv_page, 0, unsigned(chunk), &default_pipe_buf_ops, 0, 0};
        pipe->head = u16(pipe->head + 1);
        remain -= chunk;
    }
    kfree(bv);
    return ret;
}

// Takes no lock and does not check the file area. vfs_splice_read adds the check and
// splice_file_to_pipe the lock, while splice_direct_to_actor calls this directly on the task's own
// pipe.
ssize_t do_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ)))
        return -EBADF;
    if (!len)
        return 0;
    // Never more than the pipe can take.
    int free_slots = int(pipe->usable_slots) - int(pipe_occupancy(pipe->head, pipe->tail));
    if (free_slots < 0)
        free_slots = 0;
    // Each free slot takes at most one page, so with 3 free slots and 4096-byte pages a request
    // for 1 MiB becomes 12288 bytes. The caller sees a short count and comes back for the rest.
    len = min(len, size_t(free_slots) * PAGE_SIZE);
    len = min(len, size_t(MAX_RW_COUNT));
    if (unlikely(!in->f_op->splice_read))
        return -EINVAL;
    // Direct I/O bypasses the page cache: its pages would not be coherent with the file.
    if ((in->f_flags & O_DIRECT_IO))
        return copy_splice_read(in, ppos, pipe, len, flags);
    return in->f_op->splice_read(in, ppos, pipe, len, flags);
}

ssize_t vfs_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
    int ret = rw_verify_area(READ, in, ppos, len);
    if (unlikely(ret < 0))
        return ret;
    return do_splice_read(in, ppos, pipe, len, flags);
}

ssize_t splice_file_to_pipe(struct file *in, pipe_info *opipe, loff_t *offset, size_t len, unsigned int flags)
{
    pipe_lock(opipe);
    // Room is awaited first because the read uses only the slots that are free now. On a full pipe
    // copy_splice_read would give 0, which looks just like the end of the file.
    ssize_t ret = wait_for_space(opipe, flags);
    if (!ret)
        ret = vfs_splice_read(in, offset, opipe, len, flags);
    pipe_unlock(opipe);
    // Readers are woken after the lock is dropped, so that they do not wake up only to wait for
    // it.
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

// ---- Consumers --------------------------------------------------------------------------------

// Waits for a buffer with data at the tail: 1 when there is one, 0 at the end, or an error.
static int splice_from_pipe_next(pipe_info *pipe, splice_state *sd)
{
    // Tested even when data is waiting, so that a consumer whose pipe is refilled all the time can
    // still be interrupted.
    if (signal_pending(current))
        return -ERESTARTSYS;
    for (;;) {
        // Without writers the pipe is at its end, and with bytes already moved the call returns
        // them instead of waiting for more. Only a call that has moved nothing gets as far as the
        // no-wait and signal tests, and so to an error or a sleep.
        while (pipe_empty(pipe->head, pipe->tail)) {
            if (!pipe->writers)
                return 0;
            if (sd->done_bytes)
                return 0;
            if (sd->flags & SPLICE_F_NONBLOCK)
                return -EAGAIN;
            if (signal_pending(current))
                return -ERESTARTSYS;
            // Writers that the feed step noted must be woken before this task sleeps. They may be
            // waiting for the very slots it has just freed, and then both sides would wait for
            // each other.
            if (sd->wake_writers) {
                wakeup_pipe_writers(pipe);
                sd->wake_writers = false;
            }
            pipe_wait_readable(pipe);
        }
        pipe_buffer *buf = pipe_buf(pipe, pipe->tail);
        if (buf->len)
            return 1;
        // An empty buffer is released and passed over, so a result of 1 means that the tail buffer
        // has data.
        pipe_buf_release(pipe, buf);
        pipe->tail = u16(pipe->tail + 1);
    }
}

// Hands the buffers from the tail to the actor: 1 when the pipe ran dry with length left, 0
// when the request is done or the actor stopped, or an error.
static int splice_from_pipe_feed(pipe_info *pipe, splice_state *sd, splice_actor actor)
{
    unsigned int head = pipe->head, tail = pipe->tail;
    while (!pipe_empty(head, tail)) {
        pipe_buffer *buf = pipe_buf(pipe, tail);
        // The actor is offered the smaller of the buffer and what is left of the request, so it
        // never sees more than it may take.
        sd->len = buf->len;
        if (sd->len > sd->total_len)
            sd->len = unsigned(sd->total_len);
        int ret = pipe_buf_confirm(pipe, buf);
        if (unlikely(ret)) {
            // A page truncated away ends the splice like the end of the data. The bytes moved
            // before it are still reported by __splice_from_pipe.
            if (ret == -ENODATA)
                ret = 0;
            return ret;
        }
        ret = actor(pipe, buf, sd);
        if (ret <= 0)
            return ret;
        // The actor may take only part of a buffer. If it takes 1000 of 4096 bytes at offset 0,
        // the buffer stays at the tail with offset 1000 and length 3096, and the next round offers
        // the rest.
        buf->offset += unsigned(ret);
        buf->len -= unsigned(ret);
        sd->done_bytes += size_t(ret);
        sd->len -= unsigned(ret);
        sd->pos += ret;
        sd->total_len -= size_t(ret);
        if (!buf->len) {
            pipe_buf_release(pipe, buf);
            tail++;
            pipe->tail = u16(tail);
            // Only noted here. The wake-up is made once for a run of freed slots, before the next
            // sleep in splice_from_pipe_next or at the end in splice_from_pipe_end.
            if (pipe->file_count)
                sd->wake_writers = true;
        }
        if (!sd->total_len)
            return 0;
    }
    return 1;
}

static void splice_from_pipe_end(pipe_info *pipe, splice_state *sd)
{
    if (sd->wake_writers)
        wakeup_pipe_writers(pipe);
}

// Must be called with the pipe locked. Alternates between waiting for a filled tail buffer and
// feeding the actor, until the request is done, the data ends, the actor stops or something fails.
ssize_t __splice_from_pipe(pipe_info *pipe, splice_state *sd, splice_actor actor)
{
    sd->done_bytes = 0;
    sd->wake_writers = false;
    int ret;
    do {
        cond_resched();
        ret = splice_from_pipe_next(pipe, sd);
        if (ret > 0)
            ret = splice_from_pipe_feed(pipe, sd, actor);
    } while (ret > 0);
    splice_from_pipe_end(pipe, sd);
    // Bytes already moved outrank a later error: after 8192 bytes and then -EIO the caller gets
    // 8192, since the consumed data can't be put back into the pipe.
    return sd->done_bytes ? ssize_t(sd->done_bytes) : ret;
}

// *ppos only gives the starting position; the progress kept in sd.pos is not written back to it.
ssize_t splice_from_pipe(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags,
                         splice_actor actor)
{
    splice_state sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}

// Gathers the buffers from the tail into array, at most max of them and *left bytes (empty
// ones skipped, each confirmed); *next is the slot after the last one looked at.  The count,
// or 0 (a buffer truncated away ends the splice) or a negative error.
static int pipe_gather(pipe_info *pipe, biovec *array, unsigned int max, size_t *left, unsigned int *next)
{
    unsigned int head = pipe->head, tail = pipe->tail;
    unsigned int n = 0;
    // Nothing is consumed here, so a failed write later leaves the pipe as it was. Buffers of
    // 4096, 0 and 3000 bytes with *left at 5000 give two entries, of 4096 and 904 bytes; *left
    // becomes 0 and *next is three slots after the old tail.
    for (; !pipe_empty(head, tail) && *left && n < max; tail++) {
        pipe_buffer *buf = pipe_buf(pipe, tail);
        size_t seg = buf->len;
        if (!seg)
            continue;
        if (seg > *left)
            seg = *left;
        int ret = pipe_buf_confirm(pipe, buf);
        // Gives up the whole batch, including the buffers gathered before this one. *next is not
        // set on this path, so callers must look at the count before using it.
        if (unlikely(ret))
            return ret == -ENODATA ? 0 : ret;
        array[n++] = {buf->page, u32(seg), buf->offset};
        *left -= seg;
    }
    *next = tail;
    return int(n);
}

// Consumes taken bytes from the tail: emptied buffers are released (a writer wake-up noted
// when the pipe has files), a partly used one advanced.
static void pipe_consume(pipe_info *pipe, splice_state *sd, size_t taken)
{
    unsigned int tail = pipe->tail;
    // taken must not exceed the bytes gathered, because the loop does not test for an empty pipe.
    // For buffers of 4096, 0 and 3000 bytes with 4500 taken, the first two are released and the
    // third goes on with its offset moved by 404 and 2596 bytes left.
    while (taken) {
        pipe_buffer *buf = pipe_buf(pipe, tail);
        size_t seg = taken < buf->len ? taken : buf->len;
        buf->offset += unsigned(seg);
        buf->len -= unsigned(seg);
        taken -= seg;
        if (!buf->len) {
            pipe_buf_release(pipe, buf);
            tail++;
            pipe->tail = u16(tail);
            if (pipe->file_count)
                sd->wake_writers = true;
        }
    }
}

ssize_t iter_file_splice_write(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags)
{
    if (!out->f_op->write_iter)
        return -EINVAL;
    // One entry for each usable slot lets a single write cover a full pipe. The limit is read
    // before the pipe is locked, so it is compared again inside the loop.
    unsigned int nbufs = pipe->usable_slots;
    biovec *array = static_cast<biovec *>(kcalloc(nbufs, sizeof(biovec), GFP_KERNEL));
    if (unlikely(!array))
        return -ENOMEM;
    splice_state sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    ssize_t ret = 0;
    pipe_lock(pipe);
    while (sd.total_len) {
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;
        // The pipe may have grown before it was locked or while splice_from_pipe_next slept. The
        // old contents need no copying, since each round gathers anew. If the allocation fails,
        // array is null and the kfree after the loop does nothing.
        if (unlikely(nbufs < pipe->usable_slots)) {
            kfree(array);
            nbufs = pipe->usable_slots;
            array = static_cast<biovec *>(kcalloc(nbufs, sizeof(biovec), GFP_KERNEL));
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }
        size_t left = sd.total_len;
        unsigned int next;
        int n = pipe_gather(pipe, array, nbufs, &left, &next);
        if (n <= 0) {
            ret = n;
            break;
        }
        // The bytes in this batch: with 10000 still wanted and 2000 left over by the gathering,
        // the write is offered 8000.
        size_t offered = sd.total_len - left;
        iov_iter from;
        iov_iter_bvec(&from, ITER_SOURCE, array, unsigned(n), offered);
        // The callers hold the output's write protection and checked the area.
        ret = do_iter_readv_writev(out, &from, &sd.pos, WRITE, 0);
        if (ret <= 0)
            break;
        fsnotify_modify(out);
        // A write slot reporting more than it was given would release buffers it never saw.
        if (WARN_ONCE(size_t(ret) > offered, "Splice Exceeded! ret=%zd tot=%zu left=%zu\n", size_t(ret), sd.total_len,
                      left))
            ret = ssize_t(offered);
        sd.done_bytes += size_t(ret);
        sd.total_len -= size_t(ret);
        *ppos = sd.pos;
        // Buffers are consumed only after the write and only by what it took. After a short write
        // the rest is still in the pipe and is gathered again in the next round.
        pipe_consume(pipe, &sd, size_t(ret));
    }
    kfree(array);
    splice_from_pipe_end(pipe, &sd);
    pipe_unlock(pipe);
    if (sd.done_bytes)
        ret = ssize_t(sd.done_bytes);
    return ret;
}

// The splice write of a socket file: up to 16 buffers from the tail go out as one message
// whose payload is the pipe's pages, marked more while the caller said so or the pipe holds
// data past this batch; what the socket took is consumed from the buffers.
ssize_t splice_to_socket(pipe_info *pipe, struct file *out, loff_t *, size_t len, unsigned int flags)
{
    constexpr unsigned int BATCH = 16;
    socket *sock = sock_from_file(out);
    if (!sock)
        return -ENOTSOCK;
    // The batch is small enough for the stack, so there is no allocation that can fail; longer
    // requests go out as several messages.
    biovec bvec[BATCH];
    splice_state sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.u.file = out;
    ssize_t ret = 0;
    pipe_lock(pipe);
    while (sd.total_len) {
        // Waits for data (or a signal); with some bytes sent an empty pipe ends the call.
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;
        size_t left = sd.total_len;
        unsigned int next;
        int n = pipe_gather(pipe, bvec, BATCH, &left, &next);
        if (n <= 0) {
            ret = n;
            break;
        }
        const size_t offered = sd.total_len - left;
        msghdr msg = {};
        msg.msg_flags = MSG_SPLICE_PAGES;
        // left is 0 when this batch completes the request. Even when more is wanted, a buffer must
        // already be waiting past next; otherwise the socket could hold back the end of the data
        // for bytes nobody has written yet.
        if ((flags & SPLICE_F_MORE) || (left && !pipe_empty(pipe->head, next)))
            msg.msg_flags |= MSG_MORE;
        // Two separate flags govern waiting: O_NONBLOCK of the socket file applies to the send,
        // SPLICE_F_NONBLOCK to the wait for pipe data.
        if (out->f_flags & O_NONBLOCK)
            msg.msg_flags |= MSG_DONTWAIT;
        iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, bvec, unsigned(n), offered);
        ret = sock_sendmsg(sock, &msg);
        if (ret <= 0)
            break;
        // A larger count would make pipe_consume release buffers that were never part of the
        // message.
        if (size_t(ret) > offered)
            ret = ssize_t(offered);
        sd.done_bytes += size_t(ret);
        sd.total_len -= size_t(ret);
        pipe_consume(pipe, &sd, size_t(ret));
    }
    splice_from_pipe_end(pipe, &sd);
    pipe_unlock(pipe);
    return sd.done_bytes ? ssize_t(sd.done_bytes) : ret;
}

ssize_t do_splice_from(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags)
{
    if (unlikely(!out->f_op->splice_write))
        return -EINVAL;
    return out->f_op->splice_write(pipe, out, ppos, len, flags);
}

// ---- Direct splicing --------------------------------------------------------------------------

void exit_splice_pipe(task_struct *tsk)
{
    // Clearing the pointer makes a second call harmless and lets splice_direct_to_actor build a
    // new pipe if it is needed again.
    if (tsk->splice_pipe) {
        free_pipe_info(tsk->splice_pipe);
        tsk->splice_pipe = nullptr;
    }
}

ssize_t splice_direct_to_actor(struct file *in, splice_state *sd, splice_direct_actor actor)
{
    // The input must be seekable: when the output takes less than was read, the rest is dropped
    // from the internal pipe and has to be read again from sd->pos.
    if (unlikely(!(in->f_mode & FMODE_LSEEK)))
        return -EINVAL;
    // The task's own pipe, made on first use, with one reader so producers may fill it.
    pipe_info *pipe = current->splice_pipe;
    if (unlikely(!pipe)) {
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->readers = 1;
        current->splice_pipe = pipe;
    }
    ssize_t ret = 0, bytes = 0;
    // sd->total_len is reused below for the length of each piece, so the full request is kept in
    // len. The reads go on using the caller's flags, including the no-wait flag that is removed
    // for the output.
    size_t len = sd->total_len;
    unsigned int flags = sd->flags;
    // The internal pipe is always drained, so the output never waits on it; the output is told
    // more follows until the last piece.
    sd->flags &= ~SPLICE_F_NONBLOCK;
    bool more = sd->flags & SPLICE_F_MORE;
    sd->flags |= SPLICE_F_MORE;
    // Each call leaves the ring empty at done. Anything left over here would end up in the wrong
    // output.
    WARN_ON_ONCE(!pipe_empty(pipe->head, pipe->tail));
    while (len) {
        loff_t pos = sd->pos, prev_pos = pos;
        ret = do_splice_read(in, &pos, pipe, len, flags);
        if (unlikely(ret <= 0))
            goto read_failure;
        {
            size_t read_len = size_t(ret);
            sd->total_len = read_len;
            // A request of 100000 bytes read as 65536 and then 34464 sends the first piece with
            // SPLICE_F_MORE set. The second one completes the request, so the flag is cleared for
            // it unless the caller asked for it.
            if (read_len < len)
                sd->flags |= SPLICE_F_MORE;
            else if (!more)
                sd->flags &= ~SPLICE_F_MORE;
            ret = actor(pipe, sd);
            if (unlikely(ret <= 0)) {
                // The data read for this piece is thrown away at out_release, so the position
                // returns to where the piece began.
                sd->pos = prev_pos;
                goto out_release;
            }
            bytes += ret;
            len -= size_t(ret);
            sd->pos = pos;
            if (size_t(ret) < read_len) {
                // Only what the output accepted counts as read. If 50000 of 65536 bytes were
                // written, the position stands 50000 after the start of the piece, and the other
                // 15536 bytes are released with the pipe's buffers.
                sd->pos = prev_pos + ret;
                goto out_release;
            }
        }
    }
done:
    pipe->head_tail = 0;
    file_accessed(in);
    return bytes;

// The flush is wanted only if earlier pieces went out with SPLICE_F_MORE set here and not by the
// caller. Then the output may be holding data for a continuation that will not come. A read error
// does not trigger it.
read_failure:
    // The input ended early: the output may flush what it holds back for more.
    if (ret == 0 && !more && len > 0 && bytes)
        sd->splice_eof(sd);
out_release:
    // Goes through all slots instead of from tail to head and takes a set ops pointer as the sign
    // of a buffer in use. This relies on consumed slots having theirs cleared.
    for (unsigned int i = 0; i < pipe->slot_count; i++) {
        pipe_buffer *buf = pipe->ring + i;
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    if (!bytes)
        bytes = ret;
    goto done;
}

// Takes the output's write protection for each piece rather than for the whole transfer, so it is
// not held while the input is being read.
static long direct_splice_actor(pipe_info *pipe, splice_state *sd)
{
    struct file *file = sd->u.file;
    file_start_write(file);
    long ret = do_splice_from(pipe, file, sd->opos, sd->total_len, sd->flags);
    file_end_write(file);
    return ret;
}

// Unlike direct_splice_actor this takes no write protection, so the callers of splice_file_range
// must already hold it.
static long splice_file_range_actor(pipe_info *pipe, splice_state *sd)
{
    return do_splice_from(pipe, sd->u.file, sd->opos, sd->total_len, sd->flags);
}

static void direct_file_splice_eof(splice_state *sd)
{
    struct file *file = sd->u.file;
    if (file->f_op->splice_eof)
        file->f_op->splice_eof(file);
}

static ssize_t do_splice_direct_actor(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                                      unsigned int flags, splice_direct_actor actor)
{
    if (unlikely(!(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    // The output is written at *opos, which an append-only position would contradict.
    if (unlikely(out->f_flags & O_APPEND))
        return -EINVAL;
    splice_state sd = {};
    sd.pos = *ppos;
    sd.total_len = len;
    sd.flags = flags;
    sd.u.file = out;
    sd.splice_eof = direct_file_splice_eof;
    sd.opos = opos;
    ssize_t ret = splice_direct_to_actor(in, &sd, actor);
    // The input position is stored only after progress. *opos needs no such step, because the
    // output's splice_write gets the pointer itself and moves it.
    if (ret > 0)
        *ppos = sd.pos;
    return ret;
}

ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                         unsigned int flags)
{
    return do_splice_direct_actor(in, ppos, out, opos, len, flags, direct_splice_actor);
}

ssize_t splice_file_range(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len)
{
    return do_splice_direct_actor(in, ppos, out, opos, min(len, size_t(MAX_RW_COUNT)), 0, splice_file_range_actor);
}

// ---- Pipe to pipe -----------------------------------------------------------------------------

// Waits for data in the input: 0 with data or without writers, else the reason not to wait.
static int ipipe_prep(pipe_info *pipe, unsigned int flags)
{
    // A quick look without the lock. The answer can be out of date at once, so both callers test
    // again with the two pipes locked: splice_pipe_to_pipe starts over, link_pipe simply stops.
    if (!pipe_empty(pipe->head, pipe->tail))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe_empty(pipe->head, pipe->tail)) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        // Leaves with 0 although the pipe is empty; the caller then finds nothing to move and
        // reports the end of the data as 0.
        if (!pipe->writers)
            break;
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait_readable(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Waits for room in the output.
static int opipe_prep(pipe_info *pipe, unsigned int flags)
{
    if (!pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe_full(pipe->head, pipe->tail, pipe->usable_slots)) {
        // Tested before the no-wait flag, so a pipe without readers gives -EPIPE and the signal
        // even to a call that may not wait.
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe_wait_writable(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

static ssize_t splice_pipe_to_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned int flags)
{
    bool input_wakeup = false;
    ssize_t ret;
// Reached again only when nothing has moved and both locks are dropped. The two waits below sleep
// on one pipe at a time, and holding the other one's lock would keep its users out.
retry:
    ret = ipipe_prep(ipipe, flags);
    if (ret)
        return ret;
    ret = opipe_prep(opipe, flags);
    if (ret)
        return ret;
    // Both locks are taken through one helper because two tasks splicing between the same pipes in
    // opposite directions would deadlock if each locked its own input first.
    pipe_double_lock(ipipe, opipe);
    {
        unsigned int i_tail = ipipe->tail, o_head = opipe->head;
        do {
            if (!opipe->readers) {
                send_sig(SIGPIPE, current, 0);
                if (!ret)
                    ret = -EPIPE;
                break;
            }
            unsigned int i_head = ipipe->head, o_tail = opipe->tail;
            // End of the input: the result is what has moved so far, or 0.
            if (pipe_empty(i_head, i_tail) && !ipipe->writers)
                break;
            // Nothing to move or no room: another task got there first.
            if (pipe_empty(i_head, i_tail) || pipe_full(o_head, o_tail, opipe->usable_slots)) {
                // With bytes already moved a short count is returned instead of waiting for more
                // data or room.
                if (ret)
                    break;
                if (flags & SPLICE_F_NONBLOCK) {
                    ret = -EAGAIN;
                    break;
                }
                pipe_unlock(ipipe);
                pipe_unlock(opipe);
                goto retry;
            }
            pipe_buffer *ibuf = pipe_buf(ipipe, i_tail), *obuf = pipe_buf(opipe, o_head);
            size_t o_len;
            if (len >= ibuf->len) {
                // The whole buffer moves.
                *obuf = *ibuf;
                // The page reference travelled with the copy. The input slot is therefore only
                // marked unused; releasing it would drop a reference that the output now owns.
                ibuf->ops = nullptr;
                i_tail++;
                ipipe->tail = u16(i_tail);
                input_wakeup = true;
                o_len = obuf->len;
            } else {
                // Part of it: both pipes share the page.
                if (!pipe_buf_get(ipipe, ibuf)) {
                    if (!ret)
                        ret = -EFAULT;
                    break;
                }
                *obuf = *ibuf;
                // Neither flag may go along with a shared page. As a gift it could be taken over
                // by a reader of the output, and merging would let a writer append to the output's
                // part, over bytes that the input still holds.
                obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
                obuf->len = unsigned(len);
                // Splitting 1000 bytes off a buffer with offset 0 and length 4096 leaves the input
                // at offset 1000 with 3096 bytes. len then drops to 0 and the loop ends.
                ibuf->offset += unsigned(len);
                ibuf->len -= unsigned(len);
                o_len = len;
            }
            o_head++;
            opipe->head = u16(o_head);
            ret += ssize_t(o_len);
            len -= o_len;
        } while (len);
    }
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    // Set only when a whole buffer left the input. Splitting one frees no slot, so there would be
    // no room for a writer to use.
    if (input_wakeup)
        wakeup_pipe_writers(ipipe);
    return ret;
}

// Links the input's buffers into the output without consuming them.
static ssize_t link_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned int)
{
    ssize_t ret = 0;
    pipe_double_lock(ipipe, opipe);
    // i_tail is only a cursor here and is never stored back to the pipe, which is what leaves the
    // input's data unconsumed.
    unsigned int i_tail = ipipe->tail, o_head = opipe->head;
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        unsigned int i_head = ipipe->head, o_tail = opipe->tail;
        // There is no waiting at this point. If another task took the data or the room after
        // do_tee's checks, the result can be 0.
        if (pipe_empty(i_head, i_tail) || pipe_full(o_head, o_tail, opipe->usable_slots))
            break;
        pipe_buffer *ibuf = pipe_buf(ipipe, i_tail), *obuf = pipe_buf(opipe, o_head);
        if (!pipe_buf_get(ipipe, ibuf)) {
            if (!ret)
                ret = -EFAULT;
            break;
        }
        *obuf = *ibuf;
        obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
        // Only the output's copy is shortened; the input's buffer keeps its full length.
        if (obuf->len > len)
            obuf->len = unsigned(len);
        ret += obuf->len;
        len -= obuf->len;
        o_head++;
        opipe->head = u16(o_head);
        i_tail++;
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    pipe_info *ipipe = get_pipe_info(in, true), *opipe = get_pipe_info(out, true);
    long ret = -EINVAL;
    // The two pipes must differ: both get locked, and a pipe linked into itself would be feeding
    // its own input.
    if (ipipe && opipe && ipipe != opipe) {
        // O_NONBLOCK on either file makes both waits give up at once.
        if ((in->f_flags | out->f_flags) & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        ret = ipipe_prep(ipipe, flags);
        if (!ret) {
            ret = opipe_prep(opipe, flags);
            if (!ret)
                ret = long(link_pipe(ipipe, opipe, len, flags));
        }
    }
    if (ret > 0) {
        fsnotify_access(in);
        fsnotify_modify(out);
    }
    return ret;
}

// ---- splice -----------------------------------------------------------------------------------

ssize_t do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
                  unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    pipe_info *ipipe = get_pipe_info(in, true), *opipe = get_pipe_info(out, true);
    loff_t offset;
    ssize_t ret;
    if (ipipe && opipe) {
        if (off_in || off_out)
            return -ESPIPE;
        if (ipipe == opipe)
            return -EINVAL;
        if ((in->f_flags | out->f_flags) & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        return splice_pipe_to_pipe(ipipe, opipe, len, flags);
    }
    if (ipipe) {
        if (off_in)
            return -ESPIPE;
        // An explicit offset needs a file that allows positioned writes. Without one the file's
        // own position is used, and it is moved afterwards.
        if (off_out) {
            if (!(out->f_mode & FMODE_PWRITE))
                return -EINVAL;
            offset = *off_out;
        } else {
            offset = out->f_pos;
        }
        if (unlikely(out->f_flags & O_APPEND))
            return -EINVAL;
        ret = rw_verify_area(WRITE, out, &offset, len);
        if (unlikely(ret < 0))
            return ret;
        if (in->f_flags & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        // The write protection is taken here because the splice write operations, such as
        // iter_file_splice_write, expect their callers to hold it.
        file_start_write(out);
        ret = do_splice_from(ipipe, out, &offset, len, flags);
        file_end_write(out);
        // Stored after an error too. iter_file_splice_write moves the offset only by bytes really
        // written, so a call that failed at once leaves it unchanged.
        if (!off_out)
            out->f_pos = offset;
        else
            *off_out = offset;
        return ret;
    }
    if (opipe) {
        if (off_out)
            return -ESPIPE;
        if (off_in) {
            if (!(in->f_mode & FMODE_PREAD))
                return -EINVAL;
            offset = *off_in;
        } else {
            offset = in->f_pos;
        }
        ret = rw_verify_area(READ, in, &offset, len);
        if (unlikely(ret < 0))
            return ret;
        if (out->f_flags & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        ret = splice_file_to_pipe(in, opipe, &offset, len, flags);
        if (!off_in)
            in->f_pos = offset;
        else
            *off_in = offset;
        return ret;
    }
    // Neither side is a pipe, and at least one has to be.
    return -EINVAL;
}

// The user's offsets are copied in and out around do_splice; pipe sides take none.
static ssize_t __do_splice(struct file *in, loff_t *uoff_in, struct file *out, loff_t *uoff_out, size_t len,
                           unsigned int flags)
{
    pipe_info *ipipe = get_pipe_info(in, true), *opipe = get_pipe_info(out, true);
    if (ipipe) {
        if (uoff_in)
            return -ESPIPE;
        pipe_clear_nowait(in);
    }
    if (opipe) {
        if (uoff_out)
            return -ESPIPE;
        pipe_clear_nowait(out);
    }
    loff_t offset_in, offset_out, *off_in = nullptr, *off_out = nullptr;
    // The work is done on kernel copies, so a change made to the user's variable during the call
    // has no effect on it.
    if (uoff_in) {
        if (copy_from_user(&offset_in, uoff_in, sizeof(loff_t)))
            return -EFAULT;
        off_in = &offset_in;
    }
    if (uoff_out) {
        if (copy_from_user(&offset_out, uoff_out, sizeof(loff_t)))
            return -EFAULT;
        off_out = &offset_out;
    }
    ssize_t ret = do_splice(in, off_in, out, off_out, len, flags);
    if (ret < 0)
        return ret;
    if (ret > 0) {
        fsnotify_modify(out);
        fsnotify_access(in);
    }
    // The data has moved and the notifications are sent by now, so a failed store replaces the
    // byte count with -EFAULT but undoes nothing.
    if (uoff_in && copy_to_user(uoff_in, off_in, sizeof(loff_t)))
        return -EFAULT;
    if (uoff_out && copy_to_user(uoff_out, off_out, sizeof(loff_t)))
        return -EFAULT;
    return ret;
}

// r3 fd_in, r4 offset pointer, r5 fd_out, r6 offset pointer, r7 length, r8 flags.
long sys_splice(const pt_regs *regs)
{
    size_t len = size_t(regs->gpr[7]);
    unsigned int flags = unsigned(regs->gpr[8]);
    // A length of 0 is accepted before the flags are looked at, so it gives 0 even with unknown
    // flags. sys_tee tests in the other order and answers -EINVAL.
    if (unlikely(!len))
        return 0;
    if (unlikely(flags & ~SPLICE_F_ALL_FLAGS))
        return -EINVAL;
    fd in = fdget(unsigned(regs->gpr[3]));
    if (fd_empty(in))
        return -EBADF;
    fd out = fdget(unsigned(regs->gpr[5]));
    long error = -EBADF;
    if (!fd_empty(out)) {
        error = long(__do_splice(fd_file(in), reinterpret_cast<loff_t *>(regs->gpr[4]), fd_file(out),
                                 reinterpret_cast<loff_t *>(regs->gpr[6]), len, flags));
        fdput(out);
    }
    fdput(in);
    return error;
}

// r3 fd_in, r4 fd_out, r5 length, r6 flags.
long sys_tee(const pt_regs *regs)
{
    size_t len = size_t(regs->gpr[5]);
    unsigned int flags = unsigned(regs->gpr[6]);
    if (unlikely(flags & ~SPLICE_F_ALL_FLAGS))
        return -EINVAL;
    if (unlikely(!len))
        return 0;
    fd in = fdget(unsigned(regs->gpr[3]));
    if (fd_empty(in))
        return -EBADF;
    fd out = fdget(unsigned(regs->gpr[4]));
    long error = -EBADF;
    if (!fd_empty(out)) {
        error = do_tee(fd_file(in), fd_file(out), len, flags);
        fdput(out);
    }
    fdput(in);
    return error;
}

// ---- vmsplice ---------------------------------------------------------------------------------

// The user pages behind the iterator, up to 16 at a time, each range a buffer of its own.
static ssize_t iter_to_pipe(iov_iter *from, pipe_info *pipe, unsigned int buf_flags)
{
    pipe_buffer buf = {};
    buf.ops = &user_page_pipe_buf_ops;
    buf.flags = buf_flags;
    size_t total = 0;
    ssize_t ret = 0;
    while (iov_iter_count(from)) {
        page *pages[16];
        size_t start;
        // The limit is 16 pages, not a byte count. The result is the number of bytes those pages
        // cover, beginning at offset start of the first one, with a reference held on each page.
        long left = iov_iter_get_pages2(from, pages, ~0U, 16, &start);
        if (left <= 0) {
            ret = left;
            break;
        }
        // Counts the pages touched, including a partly used first one. With 4096-byte pages, start
        // 1000 and 8000 bytes give (8000 + 1000 + 4095) / 4096 = 3 pages, which are added as
        // buffers of 3096, 4096 and 808 bytes.
        unsigned int n = unsigned((size_t(left) + start + PAGE_SIZE - 1) / PAGE_SIZE);
        for (unsigned int i = 0; i < n; i++) {
            size_t size = min(size_t(left), size_t(PAGE_SIZE) - start);
            buf.page = pages[i];
            buf.offset = unsigned(start);
            buf.len = unsigned(size);
            ret = add_to_pipe(pipe, &buf);
            if (unlikely(ret < 0)) {
                // The rest goes back to the iterator and its pages to their owners.
                iov_iter_revert(from, size_t(left));
                // Begins with the page after the failing one, whose reference add_to_pipe has
                // already dropped.
                while (++i < n)
                    put_page(pages[i]);
                goto out;
            }
            total += size_t(ret);
            left -= long(size);
            // Only the first page of a batch can begin in its middle.
            start = 0;
        }
    }
out:
    return total ? ssize_t(total) : ret;
}

static int pipe_to_user(pipe_info *, pipe_buffer *buf, splice_state *sd)
{
    size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, sd->u.iter);
    // A partial copy counts as a failure. The feed step then leaves the buffer's offset and length
    // alone, so its data stays in the pipe.
    return n == sd->len ? int(n) : -EFAULT;
}

static ssize_t vmsplice_to_user(struct file *file, iov_iter *iter, unsigned int flags)
{
    pipe_info *pipe = get_pipe_info(file, true);
    if (!pipe)
        return -EBADF;
    pipe_clear_nowait(file);
    splice_state sd = {};
    sd.total_len = iov_iter_count(iter);
    sd.flags = flags;
    sd.u.iter = iter;
    ssize_t ret = 0;
    if (sd.total_len) {
        pipe_lock(pipe);
        ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
        pipe_unlock(pipe);
    }
    if (ret > 0)
        fsnotify_access(file);
    return ret;
}

static ssize_t vmsplice_to_pipe(struct file *file, iov_iter *iter, unsigned int flags)
{
    pipe_info *pipe = get_pipe_info(file, true);
    if (!pipe)
        return -EBADF;
    pipe_clear_nowait(file);
    // The gift flag is what later permits user_page_pipe_buf_try_steal to hand the page to a new
    // owner.
    unsigned int buf_flags = (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
    pipe_lock(pipe);
    // This ensures one free slot at the start, not room for everything. iter_to_pipe does not
    // wait, so a pipe that fills up on the way ends the call with a short count.
    ssize_t ret = wait_for_space(pipe, flags);
    if (!ret)
        ret = iter_to_pipe(iter, pipe, buf_flags);
    pipe_unlock(pipe);
    if (ret > 0) {
        wakeup_pipe_readers(pipe);
        fsnotify_modify(file);
    }
    return ret;
}

// r3 fd, r4 user vector, r5 entries, r6 flags.
long sys_vmsplice(const pt_regs *regs)
{
    unsigned int flags = unsigned(regs->gpr[6]);
    if (unlikely(flags & ~SPLICE_F_ALL_FLAGS))
        return -EINVAL;
    fd f = fdget(unsigned(regs->gpr[3]));
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    long error;
    int type;
    // The descriptor's mode picks the direction: a writable pipe takes in the user's pages, a
    // readable one is copied out to them. Write is tested first, so a descriptor open both ways
    // counts as writable.
    if (file->f_mode & FMODE_WRITE)
        type = ITER_SOURCE;
    else if (file->f_mode & FMODE_READ)
        type = ITER_DEST;
    else {
        fdput(f);
        return -EBADF;
    }
    iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    iov_iter iter;
    error = import_iovec(type, reinterpret_cast<const iovec *>(regs->gpr[4]), unsigned(regs->gpr[5]), UIO_FASTIOV,
                         &iov, &iter);
    if (error >= 0) {
        if (!iov_iter_count(&iter))
            error = 0;
        else if (type == int(ITER_SOURCE))
            error = long(vmsplice_to_pipe(file, &iter, flags));
        else
            error = long(vmsplice_to_user(file, &iter, flags));
        // Frees the vector only if import_iovec had to allocate one; iov must no longer point at
        // iovstack here, since a stack array can't go to kfree.
        kfree(iov);
    }
    fdput(f);
    return error;
}

} // namespace vorel

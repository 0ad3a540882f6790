// io_uring instances: the setup call with its policy sysctls and its configuration check, the
// instance record and its ring memory, the ring file ("[io_uring]") with its mmap, placement
// and poll operations, the kill of an instance when its file is released, and the boot-time
// objects.  The enter call that submits and waits is in sqe.cpp, beside the submission.
#include "io_uring.h"
#include "kbuf.h"
#include "rw.h"

#include <asm/ptrace.h>
#include <vorel/anon_inodes.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/panic.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/task_work.h>
#include <vorel/thread_info.h>
#include <vorel/time.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

namespace vorel {

// Checks who may create a ring, turns the caller's parameters into sizes and offsets, and builds
// the instance record, its two memory regions and its file. Setup runs from io_uring_setup through
// io_prepare_config and io_uring_create. Once the file exists it owns the ring, so dropping its
// last reference starts teardown; earlier failures start the same teardown directly. Teardown has
// two stages: io_ring_ctx_wait_and_kill kills the reference count and queues exit work, and
// io_ring_ctx_free releases what the record holds when nobody uses it any more. io_uring_init must
// have created the request cache and the exit workqueue before a ring is made.
kmem_cache *req_cachep;
workqueue *iou_wq;
constinit atomic_t io_ring_ctx_count = ATOMIC_INIT(0);
// The defaults let every task create rings; the group matters only while the first value is 1, and
// -1 names no group.
int sysctl_io_uring_disabled = 0;
int sysctl_io_uring_group = -1;

namespace {

constinit int io_uring_disabled_min = 0;
constinit int io_uring_disabled_max = 2;

// Writes to io_uring_disabled are held to 0..2 through extra1 and extra2, which io_uring_allowed
// relies on; io_uring_group takes any int.
constinit const ctl_table kernel_io_uring_disabled_table[] = {
    {.procname = "io_uring_disabled", .data = &sysctl_io_uring_disabled, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &io_uring_disabled_min, .extra2 = &io_uring_disabled_max},
    {.procname = "io_uring_group", .data = &sysctl_io_uring_group, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};

// Smallest power of two not below v: 100 gives 128, 128 stays 128, and 0 gives 1. The shift would
// reach 0 and loop forever for v above 2^31, so callers limit v first.
u32 roundup_pow2(u32 v)
{
    u32 r = 1;
    while (r < v)
        r <<= 1;
    return r;
}

// Takes the floor of log2 of the CQ size, less 5, held to 1..8, which aims at about one bucket per
// 32 entries. 4096 entries give 12 - 5 = 7 bits (128 buckets), 2 entries give 1 bit, and 65536
// entries stop at 8 bits.
unsigned poll_hash_bits_for(u32 cq_entries)
{
    int bits = 0;
    while ((1u << (bits + 1)) <= cq_entries)
        bits++;
    bits -= 5;
    if (bits < 1)
        bits = 1;
    if (bits > 8)
        bits = 8;
    return unsigned(bits);
}

// Declared early because the operations table below needs their addresses, while their bodies come
// later in the file.
int io_uring_release(inode *, file *f);
unsigned int io_uring_poll(file *f, poll_table *wait);

} // namespace

constinit const file_ops io_uring_fops = {
    .poll = io_uring_poll,
    .mmap = io_uring_mmap,
    .release = io_uring_release,
    .get_unmapped_area = io_uring_get_unmapped_area,
    .show_fdinfo = io_uring_show_fdinfo,
};

namespace {

// Runs when the last reference goes after percpu_ref_kill. It frees nothing and only completes
// refs_gone, so the record stays valid for whoever waits on that completion.
void io_ring_ctx_ref_free(percpu_ref *ref)
{
    io_ring_ctx *ctx = container_of(ref, io_ring_ctx, refs);
    complete(&ctx->refs_gone);
}

void io_free_cache_entry(void *p) { kfree(p); }

// Frees what io_ring_ctx_alloc built (the record and its caches), for a ring that never got
// rings or a file, and for the final free after teardown.
void io_ring_ctx_free_basic(io_ring_ctx *ctx)
{
    io_alloc_cache_free(&ctx->apoll_cache, io_free_cache_entry);
    io_alloc_cache_free(&ctx->netmsg_cache, io_netmsg_cache_free);
    io_alloc_cache_free(&ctx->rw_cache, io_rw_cache_free);
    io_alloc_cache_free(&ctx->cmd_cache, io_free_cache_entry);
    io_futex_cache_free(ctx);
    io_napi_free(ctx);
    io_rsrc_cache_free(ctx);
    percpu_ref_exit(&ctx->refs);
    kvfree(ctx->poll_hash);
    kfree(ctx);
    // Dropped after the memory is freed, so a count back at zero means the records themselves are
    // gone too.
    atomic_dec(&io_ring_ctx_count);
}

// Returns a record with locks, lists and caches ready but no rings, file or flags, or nullptr with
// everything undone. The CQ size must already be the rounded one from io_prepare_config, as it
// sizes the poll hash.
io_ring_ctx *io_ring_ctx_alloc(const ring_params *p)
{
    auto *ctx = static_cast<io_ring_ctx *>(kzalloc(sizeof(io_ring_ctx), GFP_KERNEL));
    if (!ctx)
        return nullptr;
    u32 cq = p->cq_size;
    // Settles for a smaller hash when memory is short: 256 CQ entries ask for 8 buckets, then 4,
    // then 2, and only then does creation fail.
    for (unsigned bits = poll_hash_bits_for(cq); bits >= 1; bits--) {
        ctx->poll_hash = static_cast<hlist_head *>(io_kvmalloc_array(1u << bits, sizeof(hlist_head), GFP_KERNEL | __GFP_ZERO));
        if (ctx->poll_hash) {
            ctx->poll_hash_bits = bits;
            break;
        }
    }
    // Up to the reference count's set-up, failures undo by hand: io_ring_ctx_free_basic would
    // touch caches not yet initialised and lower a count not yet raised.
    if (!ctx->poll_hash) {
        kfree(ctx);
        return nullptr;
    }
    if (percpu_ref_init(&ctx->refs, io_ring_ctx_ref_free, 0, GFP_KERNEL)) {
        kvfree(ctx->poll_hash);
        kfree(ctx);
        return nullptr;
    }
    // Failures are gathered rather than acted on at once, so that every cache, list and the ring
    // count are set up before io_ring_ctx_free_basic undoes them all.
    bool fail = io_alloc_cache_init(&ctx->apoll_cache, 32, 64, 0);
    fail |= io_alloc_cache_init(&ctx->netmsg_cache, 128, 232, 64);
    fail |= io_alloc_cache_init(&ctx->rw_cache, 128, 120, 64);
    fail |= io_alloc_cache_init(&ctx->cmd_cache, 128, 136, 136);
    fail |= io_rsrc_cache_init(ctx);
    fail |= io_futex_cache_init(ctx);
    INIT_HLIST_HEAD(&ctx->futex_list);
    INIT_HLIST_HEAD(&ctx->waitid_list);
    io_napi_init(ctx);
    init_completion(&ctx->refs_gone);
    init_waitqueue_head(&ctx->cq_wait);
    init_waitqueue_head(&ctx->poll_wq);
    init_waitqueue_head(&ctx->sqo_sq_wait);
    mutex_init(&ctx->ring_lock);
    mutex_init(&ctx->region_lock);
    mutex_init(&ctx->tctx_lock);
    spin_lock_init(&ctx->completion_lock);
    INIT_LIST_HEAD(&ctx->overflow_list);
    INIT_LIST_HEAD(&ctx->iopoll_list);
    INIT_LIST_HEAD(&ctx->defer_list);
    INIT_LIST_HEAD(&ctx->tctx_list);
    INIT_LIST_HEAD(&ctx->timeout_list);
    INIT_LIST_HEAD(&ctx->ltimeout_list);
    spin_lock_init(&ctx->timeout_lock);
    INIT_LIST_HEAD(&ctx->sqd_list);
    init_llist_head(&ctx->deferred_work);
    init_llist_head(&ctx->fallback_list);
    INIT_DELAYED_WORK(&ctx->fallback_work, io_fallback_req_func);
    INIT_WORK(&ctx->exit_work, io_ring_exit_work);
    ctx->wait_target = 0xffffffffu;
    ctx->clockid = CLOCK_MONOTONIC;
    // Allocation starts at 1, so 0 is never handed out as a personality id.
    xa_init_flags(&ctx->personality_table, XA_FLAGS_ALLOC1);
    xa_init(&ctx->buf_groups);
    INIT_HLIST_HEAD(&ctx->cancelable_uring_cmd);
    atomic_inc(&io_ring_ctx_count);
    if (fail) {
        io_ring_ctx_free_basic(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

bool io_is_uring_fops(file *f) { return f && f->f_op == &io_uring_fops; }

// ---- Configuration ----

int io_prepare_config(io_ctx_config *config)
{
    ring_params *p = &config->p;
    u32 flags = p->flags;
    // Only bits 0 to 20 are accepted; any higher bit is refused rather than ignored.
    if (flags & ~0x1fffffu)
        return -EINVAL;
    if ((flags & SETUP_SQ_REWIND) && (!(flags & SETUP_NO_INDEX_ARRAY) || (flags & SETUP_SUBMIT_THREAD)))
        return -EINVAL;
    if ((flags & SETUP_REGISTERED_FD_ONLY) && !(flags & SETUP_USER_MEMORY))
        return -EINVAL;
    // A submission thread excludes all three task-work modes. Without one, SETUP_WORK_FLAG is
    // accepted only together with the cooperative or the deferred mode.
    if (flags & SETUP_SUBMIT_THREAD) {
        if (flags & (SETUP_WORK_FLAG | SETUP_COOPERATIVE | SETUP_DEFERRED_WORK))
            return -EINVAL;
    } else if ((flags & SETUP_WORK_FLAG) && !(flags & (SETUP_COOPERATIVE | SETUP_DEFERRED_WORK))) {
        return -EINVAL;
    }
    if ((flags & SETUP_HYBRID_POLL) && !(flags & SETUP_POLLED_COMPLETIONS))
        return -EINVAL;
    if ((flags & SETUP_DEFERRED_WORK) && !(flags & SETUP_ONE_SUBMITTER))
        return -EINVAL;
    if ((flags & SETUP_MIXED_CQE) && (flags & SETUP_BIG_CQE))
        return -EINVAL;
    if ((flags & SETUP_MIXED_SQE) && (flags & SETUP_BIG_SQE))
        return -EINVAL;

    u32 sq = p->sq_size;
    if (!sq)
        return -EINVAL;
    // With SETUP_CLAMP a request for 40000 entries becomes 32768; without it the call fails. The
    // limit also keeps the rounding below within range.
    if (sq > IORING_MAX_ENTRIES) {
        if (!(flags & SETUP_CLAMP))
            return -EINVAL;
        sq = IORING_MAX_ENTRIES;
    }
    sq = roundup_pow2(sq);
    u32 cq;
    if (flags & SETUP_CQ_SIZE) {
        cq = p->cq_size;
        if (!cq)
            return -EINVAL;
        if (cq > IORING_MAX_CQ_ENTRIES) {
            if (!(flags & SETUP_CLAMP))
                return -EINVAL;
            cq = IORING_MAX_CQ_ENTRIES;
        }
        cq = roundup_pow2(cq);
        // Compared after both sizes are rounded: 100 SQ and 120 CQ entries both become 128 and
        // pass, though fewer CQ entries were asked for.
        if (cq < sq)
            return -EINVAL;
    } else {
        cq = 2 * sq;
    }
    if (((flags & SETUP_MIXED_CQE) && cq < 2) || ((flags & SETUP_MIXED_SQE) && sq < 2))
        return -EOVERFLOW;
    p->sq_size = sq;
    p->cq_size = cq;

    // Sizes in 64 bits: any 32-bit overflow is refused.
    u64 sqe_size = u64(sq) * ((flags & SETUP_BIG_SQE) ? 128 : 64);
    // The ring region is a 48-byte header, the CQEs, then the optional index array. For 128 SQ and
    // 256 CQ entries without flags: 48 + 4096 = 4144, which is the array's offset, and 512 more
    // bytes make 4656.
    u64 ring = 48 + u64(cq) * 16;
    // Doubles the header's share as well, so with 256 big CQEs the array starts at 8288 while the
    // CQEs, still at offset 48, end at 8240.
    if (flags & SETUP_BIG_CQE)
        ring *= 2;
    u64 index_off = ring;
    if (!(flags & SETUP_NO_INDEX_ARRAY))
        ring += u64(sq) * 4;
    if (sqe_size > 0xffffffffull || ring > 0xffffffffull)
        return -EOVERFLOW;
    config->sqe_size = size_t(sqe_size);
    config->ring_size = size_t(ring);
    config->sq_array_offset = (flags & SETUP_NO_INDEX_ARRAY) ? 0 : u32(index_off);

    // Saved first, because the two assignments below overwrite both offset structures, user
    // addresses included. They are put back only for rings in user memory.
    u64 sq_user = p->sq_offsets.user_address, cq_user = p->cq_offsets.user_address;
    // These offsets tell user space where each field lies, so they must agree with the layout of
    // io_ring_header and with the 48-byte header used in the size above.
    p->sq_offsets = {.head = 0, .tail = 4, .mask = 16, .entries = 24, .flags = 36, .dropped = 32,
                     .index_array = config->sq_array_offset, .reserved = 0, .user_address = 0};
    p->cq_offsets = {.head = 8, .tail = 12, .mask = 20, .entries = 28, .overflow = 44, .cqes = 48, .flags = 40,
                     .reserved = 0, .user_address = 0};
    if (flags & SETUP_USER_MEMORY) {
        p->sq_offsets.user_address = sq_user;
        p->cq_offsets.user_address = cq_user;
    }
    return 0;
}

// ---- Creation ----

static int io_allocate_rings(io_ring_ctx *ctx, io_ctx_config *config)
{
    ring_params *p = &config->p;
    region_desc rd;
    memset(&rd, 0, sizeof rd);
    // Regions are whole pages: with 4 KiB pages, 4656 bytes become 8192.
    rd.size = (u64(config->ring_size) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    // In user-memory mode the CQ address supplies the ring region, which holds both rings' heads
    // and tails, and the SQ address supplies the SQE array.
    if (ctx->flags & SETUP_USER_MEMORY) {
        rd.user_address = p->cq_offsets.user_address;
        rd.flags |= REGION_USER;
    }
    int ret = io_create_region(ctx, &ctx->ring_mem, &rd, RING_OFF_CQ_RING);
    if (ret)
        return ret;
    ctx->ring_header = static_cast<io_ring_header *>(io_region_get_ptr(&ctx->ring_mem));
    if (!(ctx->flags & SETUP_NO_INDEX_ARRAY))
        ctx->sq_index_array = reinterpret_cast<u32 *>(reinterpret_cast<char *>(ctx->ring_header) + config->sq_array_offset);

    memset(&rd, 0, sizeof rd);
    rd.size = (u64(config->sqe_size) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    if (ctx->flags & SETUP_USER_MEMORY) {
        rd.user_address = p->sq_offsets.user_address;
        rd.flags |= REGION_USER;
    }
    ret = io_create_region(ctx, &ctx->sqe_mem, &rd, RING_OFF_SQES);
    if (ret) {
        io_free_region(ctx->charge_user, &ctx->ring_mem);
        // The caller still tears the record down after this failure, so no pointer into the freed
        // region may stay in it.
        ctx->ring_header = nullptr;
        ctx->sq_index_array = nullptr;
        return ret;
    }
    ctx->sqe_array = io_region_get_ptr(&ctx->sqe_mem);
    io_ring_header *h = ctx->ring_header;
    // The memory may be the caller's own and hold old data, so heads, tails and flags are cleared
    // before use. The masks work as index masks only because both sizes are powers of two, as 128
    // entries give mask 127.
    memset(h, 0, sizeof *h);
    h->sq_mask = p->sq_size - 1;
    h->cq_mask = p->cq_size - 1;
    h->sq_entries = p->sq_size;
    h->cq_entries = p->cq_size;
    return 0;
}

// Returns a new descriptor, a registered slot number in SETUP_REGISTERED_FD_ONLY mode, or a
// negative error. It expects the entry count in config->p.sq_size and the address for the results
// in config->uptr.
long io_uring_create(io_ctx_config *config)
{
    int ret = io_prepare_config(config);
    if (ret)
        return ret;
    ring_params *p = &config->p;
    io_ring_ctx *ctx = io_ring_ctx_alloc(p);
    if (!ctx)
        return -ENOMEM;
    // Set before the rings are allocated, since io_allocate_rings decides from ctx->flags and not
    // from the parameters.
    ctx->flags = p->flags;
    // Rings start with the restrictions (and submission filters) of the task that makes them.
    if (auto *task_res = static_cast<restriction_record *>(current->io_uring_restrict)) {
        io_restriction_clone(&ctx->restrictions, task_res);
        io_restriction_apply(ctx);
    }
    // The next tests read the bit set here, so the order matters. SETUP_DEFERRED_WORK alone gives
    // RING_COMPLETES_IN_TASK and RING_CQ_WITHOUT_LOCK but leaves RING_POLLWQ_ACTIVE off until the
    // first poll of the file.
    if ((ctx->flags & SETUP_DEFERRED_WORK) && !(ctx->flags & SETUP_POLLED_COMPLETIONS))
        ctx->state |= RING_COMPLETES_IN_TASK;
    if ((ctx->state & RING_COMPLETES_IN_TASK) || (ctx->flags & SETUP_POLLED_COMPLETIONS))
        ctx->state |= RING_CQ_WITHOUT_LOCK;
    if (!(ctx->state & RING_COMPLETES_IN_TASK))
        ctx->state |= RING_POLLWQ_ACTIVE;
    if ((ctx->flags & SETUP_POLLED_COMPLETIONS) && !(ctx->flags & SETUP_SUBMIT_THREAD))
        ctx->state |= RING_POLL_IN_ENTER;
    ctx->work_signal_mode = (ctx->flags & (SETUP_SUBMIT_THREAD | SETUP_COOPERATIVE)) ? TWA_SIGNAL_NO_KICK : TWA_SIGNAL;
    // Holds a user reference for memory accounting; a task with CAP_IPC_LOCK leaves charge_user
    // null. It must be set before the regions are created, and io_ring_ctx_free drops it after
    // they are freed.
    if (!capable(CAP_IPC_LOCK))
        ctx->charge_user = get_uid(current_cred()->user);
    if (current->mm) {
        // Pins the mm structure, not the address space; the matching mmdrop is in
        // io_ring_ctx_free.
        mmgrab(current->mm);
        ctx->charge_mm = current->mm;
    }
    ctx->sq_entries = p->sq_size;
    ctx->cq_entries = p->cq_size;

    // Declared ahead of the first goto, because C++ forbids jumping past an initialised variable
    // into its scope.
    file *f = nullptr;
    ret = io_allocate_rings(ctx, config);
    if (ret)
        goto err;
    ret = io_sq_offload_create(ctx, p);
    if (ret)
        goto err;
    p->features = RING_FEATURES;
    // Done before there is a file or descriptor, so a bad address can still be reported with
    // nothing visible to user space to take back.
    if (copy_to_user(config->uptr, p, sizeof *p)) {
        ret = -EFAULT;
        goto err;
    }
    // Binds the ring to its creator and holds a task reference until the final free. A ring that
    // starts disabled gets no submitter here.
    if ((ctx->flags & SETUP_ONE_SUBMITTER) && !(ctx->flags & SETUP_START_DISABLED))
        ctx->submitter = get_task_struct(current);

    f = anon_inode_getfile_fmode("[io_uring]", &io_uring_fops, ctx, O_RDWR | O_CLOEXEC, FMODE_NOWAIT);
    if (IS_ERR(f)) {
        ret = int(PTR_ERR(f));
        goto err;
    }
    ctx->ring_file = f;
    // From here on the file owns the ring, so errors drop the file and let its release start
    // teardown. Going to err as well would kill the same ring twice.
    ret = __io_uring_add_tctx_node(ctx);
    if (ret) {
        fput(f);
        return ret;
    }
    if (ctx->flags & SETUP_REGISTERED_FD_ONLY) {
        // The ring goes into one of the task's registered slots and no descriptor is made. On
        // success the file reference is not dropped here, and the slot number is returned.
        ret = io_ring_add_registered_file(current->io_uring, f, 0, IO_RINGFD_REG_MAX);
        if (ret < 0)
            fput(f);
        return ret;
    }
    // The number is reserved first because that can fail. fd_install makes the ring reachable by
    // other threads at once, so nothing that can fail may follow it.
    ret = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
    if (ret < 0) {
        fput(f);
        return ret;
    }
    fd_install(unsigned(ret), f);
    return ret;
err:
    // Reached only before a file exists, so teardown is started here just as the file's release
    // would do it.
    io_ring_ctx_wait_and_kill(ctx);
    return ret;
}

long io_uring_setup(u32 entries, ring_params *params)
{
    io_ctx_config config;
    memset(&config, 0, sizeof config);
    if (copy_from_user(&config.p, params, sizeof config.p))
        return -EFAULT;
    // Non-zero reserved words are refused, so a caller that fills them in learns that they have no
    // effect.
    for (u32 r : config.p.reserved)
        if (r)
            return -EINVAL;
    // The entry count comes from the system call's argument and replaces whatever the structure
    // held.
    config.p.sq_size = entries;
    config.uptr = params;
    return io_uring_create(&config);
}

// 0 admits everyone and 2 refuses even an administrator. With 1, CAP_SYS_ADMIN or membership of
// the configured group is needed: with group 1000, a member of 1000 passes, and with -1 only the
// capability helps.
static bool io_uring_allowed()
{
    int disabled = READ_ONCE(sysctl_io_uring_disabled);
    if (disabled == 2)
        return false;
    if (disabled == 0 || capable(CAP_SYS_ADMIN))
        return true;
    int group = READ_ONCE(sysctl_io_uring_group);
    if (group == -1)
        return false;
    // The number is read in the initial user namespace, so a group id inside a container does not
    // match merely by having the same value.
    kgid_t gid = make_kgid(&init_user_ns, u32(group));
    return gid_valid(gid) && in_group_p(gid);
}

long sys_io_uring_setup(const pt_regs *regs)
{
    if (!io_uring_allowed())
        return -EPERM;
    return io_uring_setup(u32(regs->gpr[3]), reinterpret_cast<ring_params *>(regs->gpr[4]));
}

// ---- The ring file ----

file *io_uring_ctx_get_file(unsigned fd, bool registered)
{
    file *f;
    // A registered lookup treats fd as a slot of the current task and borrows the slot's
    // reference, whereas fget takes a new one. The caller must therefore fput the result only when
    // registered is false.
    if (registered) {
        io_task_ctx *tctx = current->io_uring;
        if (!tctx || fd >= IO_RINGFD_REG_MAX)
            return static_cast<file *>(ERR_PTR(-EINVAL));
        f = tctx->ring_files[fd];
        if (!f)
            return static_cast<file *>(ERR_PTR(-EBADF));
    } else {
        f = fget(fd);
        if (!f)
            return static_cast<file *>(ERR_PTR(-EBADF));
    }
    if (!io_is_uring_fops(f)) {
        if (!registered)
            fput(f);
        return static_cast<file *>(ERR_PTR(-EOPNOTSUPP));
    }
    return f;
}

namespace {

// Runs once the last reference to the file is gone. The pointer is cleared because the record is
// freed later by other code, independently of the file.
int io_uring_release(inode *, file *f)
{
    auto *ctx = static_cast<io_ring_ctx *>(f->private_data);
    f->private_data = nullptr;
    io_ring_ctx_wait_and_kill(ctx);
    return 0;
}

unsigned int io_uring_poll(file *f, poll_table *wait)
{
    auto *ctx = static_cast<io_ring_ctx *>(f->private_data);
    if (!io_ring_state(ctx, RING_POLLWQ_ACTIVE))
        io_activate_pollwq(ctx);
    // Joins the wait queue before reading any state, so an event arriving between the two still
    // wakes the poller.
    poll_wait(f, &ctx->poll_wq, wait);
    unsigned mask = 0;
    io_ring_header *h = ctx->ring_header;
    // Writable while the SQ is not full. The unsigned difference survives wrap-around: tail 2 and
    // head 0xfffffffe give 4 entries in use.
    if (READ_ONCE(h->sq_tail) - ctx->sq_head_cache != ctx->sq_entries)
        mask |= POLLOUT | POLLWRNORM;
    // Also readable when work is pending that has not yet put an entry in the CQ, so a poller may
    // wake and find the CQ still empty until it enters the ring.
    if (io_cqring_events(ctx) || READ_ONCE(ctx->cq_check) || io_local_work_pending(ctx))
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

} // namespace

// ---- Teardown ----

void io_req_caches_free(io_ring_ctx *ctx)
{
    // Takes ring_lock itself, so callers must not hold it.
    mutex_lock(&ctx->ring_lock);
    __io_req_caches_free(ctx);
    mutex_unlock(&ctx->ring_lock);
}

// Starts teardown and does not wait for its end. The caller must not touch the ring afterwards,
// since the exit work may free it at any time.
void io_ring_ctx_wait_and_kill(io_ring_ctx *ctx)
{
    mutex_lock(&ctx->ring_lock);
    percpu_ref_kill(&ctx->refs);
    mutex_unlock(&ctx->ring_lock);
    // Runs fallback work that is still waiting on its timer now, so its requests need not sit out
    // the delay before teardown.
    flush_delayed_work(&ctx->fallback_work);
    queue_work(iou_wq, &ctx->exit_work);
}

// The final free, after every reference is gone and every task has let the ring go.
void io_ring_ctx_free(io_ring_ctx *ctx)
{
    // The submission thread goes first, before the tables and buffers freed below.
    io_sq_thread_finish(ctx);
    io_free_rsrc_tables(ctx);
    io_destroy_buffers(ctx);
    mutex_lock(&ctx->ring_lock);
    io_free_overflow_list(ctx);
    io_eventfd_unregister(ctx);
    mutex_unlock(&ctx->ring_lock);
    io_unregister_all_personalities(ctx);
    io_restriction_release(&ctx->restrictions);
    io_free_region(ctx->charge_user, &ctx->param_mem);
    if (ctx->sq_creds)
        put_cred(ctx->sq_creds);
    if (ctx->submitter)
        put_task_struct(ctx->submitter);
    if (ctx->charge_mm)
        mmdrop(ctx->charge_mm);
    // The regions go before the user reference, because io_free_region is given charge_user for
    // the accounting.
    io_free_region(ctx->charge_user, &ctx->sqe_mem);
    io_free_region(ctx->charge_user, &ctx->ring_mem);
    if (ctx->charge_user)
        free_uid(ctx->charge_user);
    io_req_caches_free(ctx);
    if (ctx->hash)
        io_wq_put_hash(ctx->hash);
    // Must be last: it frees the record that every step above reads.
    io_ring_ctx_free_basic(ctx);
}

// ---- Boot ----

int io_uring_init()
{
    // User space shares these layouts, so a moved field must stop the build instead of changing
    // the interface.
    static_assert(offsetof(io_uring_sqe, user_data) == 32 && offsetof(io_uring_sqe, file_index) == 44);
    static_assert(offsetof(ring_params, sq_offsets) == 40 && offsetof(ring_params, cq_offsets) == 80);
    req_cachep = kmem_cache_create("io_kiocb", sizeof(io_request), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    // Unbound, with at most 64 exit works running at once, so that many rings can be torn down in
    // parallel. Every ring's end depends on this queue, hence the panic when it cannot be made.
    iou_wq = alloc_workqueue("iou_exit", WQ_UNBOUND, 64);
    if (!iou_wq)
        panic("io_uring: no exit workqueue\n");
    io_uring_optable_init();
    if (io_wq_init())
        panic("io_uring: no io-wq hotplug state\n");
    register_sysctl_init("kernel", kernel_io_uring_disabled_table);
    return 0;
}
device_initcall(io_uring_init);

} // namespace vorel

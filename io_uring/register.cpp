// io_uring_register (427): the dispatch with its table of argument rules, and the operations
// on a ring's long-lived state: probe, personalities, restrictions, enabling a disabled ring,
// worker limits and affinity, the wait clock, ring resizing, the parameter region and queries.
// Operations without a handler answer -EOPNOTSUPP after their argument rule.
#include "io_uring.h"
#include "fsops.h"
#include "kbuf.h"
#include "rsrc.h"
#include <asm/barrier.h>
#include <asm/ptrace.h>
#include <vorel/cpumask.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/io_uring.h>
#include <vorel/mm.h>
#include <vorel/percpu-refcount.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// The argument rule of a registration opcode: tested before the operation (-EINVAL).
constexpr u8 RULE_ARG = 0x1;     // arg must be given
constexpr u8 RULE_NO_ARG = 0x2;  // arg must be 0
constexpr u8 RULE_NR0 = 0x4;     // nr must be 0
constexpr u8 RULE_NR1 = 0x8;     // nr must be 1
constexpr u8 RULE_NR2 = 0x10;    // nr must be 2
constexpr u8 RULE_NR_POS = 0x20; // nr must be above 0
constexpr u8 RULE_NR256 = 0x40;  // nr at most 256

using reg_fn = int (*)(io_ring_ctx *ctx, void *arg, unsigned nr);

// The rule is tested before fn is looked at, so wrong arguments give -EINVAL even where fn is
// null. Opcode 32 with nr 0 answers -EINVAL; with a non-null arg and nr 1 it answers -EOPNOTSUPP.
struct reg_op {
    u8 rule;
    reg_fn fn; // nullptr: the operation is not part of this system (-EOPNOTSUPP)
};

// The caller passes a zeroed buffer for a header and nr entries, and gets the same bytes back
// filled in. Entry i describes opcode i.
int io_probe(io_ring_ctx *, void *arg, unsigned nr)
{
    // The clamp comes before the size is computed, so a larger nr is accepted and the caller's
    // bytes beyond the last known opcode are neither read nor written.
    if (nr > OP_LAST + 1)
        nr = OP_LAST + 1;
    size_t size = sizeof(ring_probe) + nr * sizeof(ring_probe_op);
    auto *p = static_cast<ring_probe *>(kzalloc(size, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    int ret = 0;
    if (copy_from_user(p, arg, size)) {
        ret = -EFAULT;
        goto out;
    }
    // memchr_inv finds the first byte that is not zero, so a buffer with leftover content is
    // refused before the answer is built in it.
    if (memchr_inv(p, 0, size)) {
        ret = -EINVAL;
        goto out;
    }
    p->last_op = OP_LAST;
    p->ops_len = u8(nr);
    for (unsigned i = 0; i < nr; i++) {
        p->ops[i].op = u8(i);
        if (io_uring_op_supported(u8(i)))
            p->ops[i].flags = PROBE_OP_SUPPORTED;
    }
    if (copy_to_user(arg, p, size))
        ret = -EFAULT;
// Shared exit for success and failure; p is allocated by the time this label can be reached.
out:
    kfree(p);
    return ret;
}

// Stores the caller's current credentials in the ring's table and returns their id, which is later
// passed as nr to the unregister operation.
int io_register_personality(io_ring_ctx *ctx, void *, unsigned)
{
    // This reference belongs to the table entry once the insert succeeds. It is dropped by
    // io_unregister_personality, or just below if the insert fails.
    const cred *creds = get_cred(current_cred());
    u32 id;
    xa_lock(&ctx->personality_table);
    // Ids run from 1 to 0xffff, so a successful registration does not return 0. pers_next carries
    // the search position from one call to the next, which delays the reuse of a freed id.
    int ret = __xa_alloc_cyclic(&ctx->personality_table, &id, const_cast<cred *>(creds), XA_LIMIT(1, 0xffff),
                                &ctx->pers_next, GFP_KERNEL);
    xa_unlock(&ctx->personality_table);
    // Test for negative values, not for non-zero: as in Linux's xarray, a cyclic allocation may
    // return 1 when the numbering has wrapped around, and that is a success.
    if (ret < 0) {
        put_cred(creds);
        return ret;
    }
    return int(id);
}

// The id travels in nr, which is why row 10 of the table has no rule for nr.
int io_unregister_personality_op(io_ring_ctx *ctx, void *, unsigned id) { return io_unregister_personality(ctx, id); }

// Turns a ring created disabled into a running one. A second call fails with -EBADFD, because the
// flag is gone after the first.
int io_register_enable_rings(io_ring_ctx *ctx, void *, unsigned)
{
    if (!(ctx->flags & SETUP_START_DISABLED))
        return -EBADFD;
    // A ring for one submitter that was created disabled may have no submitter yet. The task that
    // enables it becomes the submitter, and from then on io_uring_register answers -EEXIST to
    // other tasks. The ring holds a reference on that task.
    if ((ctx->flags & SETUP_ONE_SUBMITTER) && !ctx->submitter) {
        ctx->submitter = get_task_struct(current);
        // Pollers that came while the ring was disabled are woken from the submitter now.
        if (wq_has_sleeper(&ctx->poll_wq))
            io_activate_pollwq(ctx);
    }
    // Restrictions take effect with the ring; the flag is cleared last so that a submitter that
    // sees the ring enabled sees them too.
    smp_wmb();
    WRITE_ONCE(ctx->flags, ctx->flags & ~SETUP_START_DISABLED);
    // The wake-up follows the flag write, so a submission thread woken here can find the ring
    // enabled.
    if (ctx->sq_data && wq_has_sleeper(&ctx->sq_data->wait))
        wake_up(&ctx->sq_data->wait);
    return 0;
}

int io_register_restrictions_op(io_ring_ctx *ctx, void *arg, unsigned nr) { return io_register_restrictions(ctx, arg, nr); }

// len counts bytes, not CPUs. On a little-endian machine a single byte 0x05 selects CPUs 0 and 2.
int io_register_iowq_aff(io_ring_ctx *ctx, void *arg, unsigned len)
{
    // The mask is one word wide here, so a longer array is cut to its first word and the rest is
    // ignored without an error.
    if (len > sizeof(unsigned long))
        len = sizeof(unsigned long);
    // Must start at zero: with a short len the copy fills part of the word, and the remaining bits
    // have to read as unselected CPUs.
    unsigned long bits = 0;
    // The first len bytes of the caller's CPU bit array (words of the machine's order).
    if (copy_from_user(&bits, arg, len))
        return -EFAULT;
    cpumask mask;
    cpumask_clear(&mask);
    mask.bits = bits;
    return __io_register_iowq_aff(ctx, &mask);
}

// A null mask stands for removing the affinity, in contrast to an empty mask built from zero bits.
int io_unregister_iowq_aff(io_ring_ctx *ctx, void *, unsigned) { return __io_register_iowq_aff(ctx, nullptr); }

// Takes two limits and returns two numbers in the same array. A zero leaves that limit as it is:
// {8, 0} sets slot 0 to 8 and keeps slot 1.
int io_register_iowq_max_workers(io_ring_ctx *ctx, void *arg, unsigned)
{
    u32 counts[2];
    if (copy_from_user(counts, arg, sizeof counts))
        return -EFAULT;
    int new_count[2];
    for (int i = 0; i < 2; i++) {
        // Both values are checked before anything is stored, because a larger one would turn
        // negative as an int. A bad second value therefore leaves the first limit unchanged too.
        if (counts[i] > 0x7fffffffu)
            return -EINVAL;
        new_count[i] = int(counts[i]);
    }
    for (int i = 0; i < 2; i++)
        if (new_count[i])
            ctx->worker_limits[i] = u32(new_count[i]);
    // Marks that worker_limits holds values set by the user. It is set even if both counts were
    // zero.
    io_ring_state_set(ctx, RING_WORKER_LIMITS_SET);

    io_task_ctx *tctx = current->io_uring;
    io_sq_data *sqd = ctx->sq_data;
    if (sqd) {
        // The submission thread's pool: ring_lock is dropped while the thread is parked.
        mutex_unlock(&ctx->ring_lock);
        io_sq_thread_park(sqd);
        tctx = sqd->thread ? sqd->thread->io_uring : nullptr;
    }
    int ret = 0;
    // new_count is both input and output: what the pool call leaves in it is copied back to the
    // caller. Without a pool the caller gets two zeros, while the limits stay recorded in the
    // ring.
    if (tctx && tctx->tctx_workers)
        ret = io_wq_max_workers(tctx->tctx_workers, new_count);
    else
        new_count[0] = new_count[1] = 0;
    // The reverse of the steps above: the thread is released first, then ring_lock is taken again.
    // The dispatcher unlocks it after this handler returns, so every path out of here must hold
    // it.
    if (sqd) {
        io_sq_thread_unpark(sqd);
        mutex_lock(&ctx->ring_lock);
    }
    if (ret)
        return ret;
    if (copy_to_user(arg, new_count, sizeof new_count))
        return -EFAULT;
    // With a submission thread its pool is the one that was adjusted, so the tasks on tctx_list
    // are left alone.
    if (sqd)
        return 0;

    // Every task using the ring gets the ring's limits.
    mutex_lock(&ctx->tctx_lock);
    for (auto *node : list_entries(&ctx->tctx_list, &tctx_ring_node::ctx_link)) {
        io_task_ctx *t = node->task->io_uring;
        if (WARN_ON_ONCE(!t || !t->tctx_workers))
            continue;
        // The array is rebuilt from the stored limits on each pass, so whatever the call writes
        // into it cannot reach the next task.
        int limits[2] = {int(ctx->worker_limits[0]), int(ctx->worker_limits[1])};
        (void)io_wq_max_workers(t->tctx_workers, limits);
    }
    mutex_unlock(&ctx->tctx_lock);
    return 0;
}

// Sets the clock for the ring's waits. The old clock stays in place on each error path, since
// clockid is written last.
int io_register_clock(io_ring_ctx *ctx, void *arg, unsigned)
{
    ring_clock_register reg;
    if (copy_from_user(&reg, arg, sizeof reg))
        return -EFAULT;
    if (memchr_inv(reg.reserved, 0, sizeof reg.reserved))
        return -EINVAL;
    switch (reg.clockid) {
    case CLOCK_MONOTONIC:
    case CLOCK_BOOTTIME:
        ctx->clockid = int(reg.clockid);
        return 0;
    default:
        return -EINVAL;
    }
}

int io_register_mem_region_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_register_mem_region(ctx, arg); }
int io_register_resize_rings_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_register_resize_rings(ctx, arg); }
int io_query_op(io_ring_ctx *, void *arg, unsigned nr) { return io_query(arg, nr); }

int io_eventfd_register_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_eventfd_register(ctx, arg, false); }
int io_eventfd_register_async_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_eventfd_register(ctx, arg, true); }
int io_eventfd_unregister_op(io_ring_ctx *ctx, void *, unsigned) { return io_eventfd_unregister_checked(ctx); }
int io_ringfd_register_op(io_ring_ctx *ctx, void *arg, unsigned nr) { return io_ringfd_register(ctx, arg, nr); }
int io_ringfd_unregister_op(io_ring_ctx *ctx, void *arg, unsigned nr) { return io_ringfd_unregister(ctx, arg, nr); }
int io_register_bpf_filter_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_register_bpf_filter_ring(ctx, arg); }
// The ring message needs no ring: with one it is refused.
int io_msg_ring_with_ring(io_ring_ctx *, void *, unsigned) { return -EINVAL; }

int io_buffers_register_op(io_ring_ctx *ctx, void *arg, unsigned nr)
{
    return io_sqe_buffers_register(ctx, static_cast<const iovec *>(arg), nr, nullptr);
}
int io_buffers_unregister_op(io_ring_ctx *ctx, void *, unsigned) { return io_sqe_buffers_unregister(ctx); }
int io_files_register_op(io_ring_ctx *ctx, void *arg, unsigned nr)
{
    return io_sqe_files_register(ctx, static_cast<const s32 *>(arg), nr, nullptr);
}
int io_files_unregister_op(io_ring_ctx *ctx, void *, unsigned) { return io_sqe_files_unregister(ctx); }
// For the operations that take a size, nr holds the byte size of the caller's structure instead of
// a count. The table therefore sets no rule for opcodes 13 to 16.
int io_files_register2_op(io_ring_ctx *ctx, void *arg, unsigned size) { return io_register_rsrc(ctx, arg, size, IORING_RSRC_FILE); }
int io_files_update2_op(io_ring_ctx *ctx, void *arg, unsigned size)
{
    return io_register_rsrc_update(ctx, arg, size, IORING_RSRC_FILE);
}
int io_buffers_register2_op(io_ring_ctx *ctx, void *arg, unsigned size)
{
    return io_register_rsrc(ctx, arg, size, IORING_RSRC_BUFFER);
}
int io_buffers_update_op(io_ring_ctx *ctx, void *arg, unsigned size)
{
    return io_register_rsrc_update(ctx, arg, size, IORING_RSRC_BUFFER);
}
int io_file_alloc_range_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_register_file_alloc_range(ctx, arg); }
int io_clone_buffers_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_register_clone_buffers(ctx, arg); }
int io_sync_cancel_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_sync_cancel(ctx, arg); }
int io_pbuf_ring_register_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_register_pbuf_ring(ctx, arg); }
int io_pbuf_ring_unregister_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_unregister_pbuf_ring(ctx, arg); }
int io_pbuf_status_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_register_pbuf_status(ctx, arg); }
int io_register_napi_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_register_napi(ctx, arg); }
int io_unregister_napi_op(io_ring_ctx *ctx, void *arg, unsigned) { return io_unregister_napi(ctx, arg); }

// Indexed by opcode, so the position of a row is its meaning: a new row goes at the end and a
// removed operation keeps its place with a null fn. Handlers that drop nr rely on the rule here
// having fixed its value.
constexpr reg_op reg_ops[REGISTER_LAST] = {
    /* 0 buffers */ {RULE_ARG, io_buffers_register_op},
    /* 1 */ {RULE_NO_ARG | RULE_NR0, io_buffers_unregister_op},
    /* 2 files */ {RULE_ARG, io_files_register_op},
    /* 3 */ {RULE_NO_ARG | RULE_NR0, io_files_unregister_op},
    /* 4 eventfd */ {RULE_NR1, io_eventfd_register_op},
    /* 5 */ {RULE_NO_ARG | RULE_NR0, io_eventfd_unregister_op},
    /* 6 file update */ {0, io_register_files_update},
    /* 7 eventfd async */ {RULE_NR1, io_eventfd_register_async_op},
    /* 8 probe */ {RULE_ARG | RULE_NR256, io_probe},
    /* 9 personality */ {RULE_NO_ARG | RULE_NR0, io_register_personality},
    /* 10 */ {RULE_NO_ARG, io_unregister_personality_op},
    /* 11 restrictions */ {0, io_register_restrictions_op},
    /* 12 enable */ {RULE_NO_ARG | RULE_NR0, io_register_enable_rings},
    /* 13 files2 */ {0, io_files_register2_op},
    /* 14 */ {0, io_files_update2_op},
    /* 15 buffers2 */ {0, io_buffers_register2_op},
    /* 16 */ {0, io_buffers_update_op},
    /* 17 affinity */ {RULE_ARG | RULE_NR_POS, io_register_iowq_aff},
    /* 18 */ {RULE_NO_ARG | RULE_NR0, io_unregister_iowq_aff},
    /* 19 max workers */ {RULE_ARG | RULE_NR2, io_register_iowq_max_workers},
    /* 20 ring fds */ {0, io_ringfd_register_op},
    /* 21 */ {0, io_ringfd_unregister_op},
    /* 22 pbuf ring */ {RULE_ARG | RULE_NR1, io_pbuf_ring_register_op},
    /* 23 */ {RULE_ARG | RULE_NR1, io_pbuf_ring_unregister_op},
    /* 24 sync cancel */ {RULE_ARG | RULE_NR1, io_sync_cancel_op},
    /* 25 alloc range */ {RULE_ARG | RULE_NR0, io_file_alloc_range_op},
    /* 26 pbuf status */ {RULE_ARG | RULE_NR1, io_pbuf_status_op},
    /* 27 napi */ {RULE_ARG | RULE_NR1, io_register_napi_op},
    /* 28 */ {RULE_NR1, io_unregister_napi_op},
    /* 29 clock */ {RULE_ARG | RULE_NR0, io_register_clock},
    /* 30 clone buffers */ {RULE_ARG | RULE_NR1, io_clone_buffers_op},
    /* 31 msg ring */ {RULE_ARG | RULE_NR1, io_msg_ring_with_ring},
    /* 32 zcrx */ {RULE_ARG | RULE_NR1, nullptr},
    /* 33 resize */ {RULE_ARG | RULE_NR1, io_register_resize_rings_op},
    /* 34 mem region */ {RULE_ARG | RULE_NR1, io_register_mem_region_op},
    /* 35 query */ {RULE_NR0, io_query_op},
    /* 36 zcrx ctrl */ {0, nullptr},
    /* 37 bpf filter */ {RULE_NR1, io_register_bpf_filter_op},
};

// The bits are independent and must all hold. A rule of 0 accepts any arguments and leaves the
// checking to the handler.
bool io_reg_rule_ok(u8 rule, const void *arg, unsigned nr)
{
    if ((rule & RULE_ARG) && !arg)
        return false;
    if ((rule & RULE_NO_ARG) && arg)
        return false;
    if ((rule & RULE_NR0) && nr != 0)
        return false;
    if ((rule & RULE_NR1) && nr != 1)
        return false;
    if ((rule & RULE_NR2) && nr != 2)
        return false;
    if ((rule & RULE_NR_POS) && nr == 0)
        return false;
    if ((rule & RULE_NR256) && nr > 256)
        return false;
    return true;
}

// The ring message without a ring: a data message from the given SQE.
int io_uring_register_send_msg_ring(void *arg, unsigned nr)
{
    // The same test as RULE_ARG with RULE_NR1, repeated here because calls without a ring do not
    // pass through the table.
    if (!arg || nr != 1)
        return -EINVAL;
    io_uring_sqe sqe;
    if (copy_from_user(&sqe, arg, sizeof sqe))
        return -EFAULT;
    constexpr u8 OP_MSG_RING = 40;
    // The checks run on the kernel's copy, and that copy is passed on, so a later change by the
    // caller cannot alter what was checked.
    if (sqe.flags || sqe.opcode != OP_MSG_RING)
        return -EINVAL;
    return io_uring_sync_msg_ring(&sqe);
}

// Handles fd -1, where there is no ring to lock or restrict. Four opcodes have a meaning here; the
// restrictions and the filter go to their task variants instead of a ring.
long io_uring_register_blind(unsigned opcode, void *arg, unsigned nr)
{
    switch (opcode) {
    case REGISTER_RESTRICTIONS:
        return io_register_restrictions_task(arg, nr);
    case REGISTER_SEND_MSG_RING:
        return io_uring_register_send_msg_ring(arg, nr);
    case REGISTER_QUERY:
        return io_query(arg, nr);
    case REGISTER_BPF_FILTER:
        if (nr != 1)
            return -EINVAL;
        return io_register_bpf_filter_task(arg);
    default:
        return -EINVAL;
    }
}

} // namespace

// xa_erase takes the entry out and returns it in one step, so the table's reference is dropped
// once. An id that was not registered gives -EINVAL.
int io_unregister_personality(io_ring_ctx *ctx, unsigned id)
{
    auto *creds = static_cast<const cred *>(xa_erase(&ctx->personality_table, id));
    if (!creds)
        return -EINVAL;
    put_cred(creds);
    return 0;
}

void io_unregister_all_personalities(io_ring_ctx *ctx)
{
    unsigned long index = 0;
    // xa_find moves index to the next used id, so gaps cost nothing. The upper bound matches the
    // highest id that io_register_personality can hand out; after 0xffff the index passes the
    // bound and the search ends.
    while (xa_find(&ctx->personality_table, &index, 0xffff, XA_PRESENT)) {
        io_unregister_personality(ctx, unsigned(index));
        index++;
    }
    xa_destroy(&ctx->personality_table);
}

// Called with ring_lock held and returns with it held. In the submission-thread case the lock is
// free for a while, so a caller must not rely on ring state it read before the call.
int __io_register_iowq_aff(io_ring_ctx *ctx, const cpumask *mask)
{
    if (ctx->flags & SETUP_SUBMIT_THREAD) {
        // The thread's pool: ring_lock is dropped while the thread is parked.
        mutex_unlock(&ctx->ring_lock);
        int ret = io_sqpoll_wq_cpu_affinity(ctx, mask);
        mutex_lock(&ctx->ring_lock);
        return ret;
    }
    return io_wq_cpu_affinity(current->io_uring, mask);
}

// Entry for all registrations. Checks run from the general to the specific: opcode range, ring
// file, submitter, restrictions, argument rule, handler. A restricted ring thus answers -EACCES
// even if the arguments are wrong as well.
long io_uring_register(unsigned fd, unsigned opcode, void *arg, unsigned nr_args)
{
    // The flag shares the word with the opcode and has to be removed before the range check and
    // the table lookup.
    bool use_registered = opcode & REGISTER_USE_REGISTERED_RING;
    opcode &= ~REGISTER_USE_REGISTERED_RING;
    if (opcode >= REGISTER_LAST)
        return -EINVAL;
    // The blind path has no ring, so asking for a registered one at the same time is a
    // contradiction.
    if (fd == unsigned(-1)) {
        if (use_registered)
            return -EINVAL;
        return io_uring_register_blind(opcode, arg, nr_args);
    }
    file *f = io_uring_ctx_get_file(fd, use_registered);
    if (IS_ERR(f))
        return PTR_ERR(f);
    auto *ctx = static_cast<io_ring_ctx *>(f->private_data);
    long ret;
    mutex_lock(&ctx->ring_lock);
    // The file found above should keep the ring's reference counter live, so a dead mark here
    // would mean that teardown had begun under a caller.
    WARN_ON_ONCE(READ_ONCE(ctx->refs.percpu_count_ptr) & __PERCPU_REF_DEAD);
    // submitter is null for a ring that is not tied to one task, and also for a disabled
    // one-submitter ring until it is enabled; other tasks may register in those cases.
    if (ctx->submitter && ctx->submitter != current) {
        ret = -EEXIST;
    } else if (io_ring_state(ctx, RING_REGISTER_RESTRICTED) && !(ctx->flags & SETUP_START_DISABLED) &&
               !test_bit(opcode, ctx->restrictions.register_op)) {
        ret = -EACCES;
    } else if (!io_reg_rule_ok(reg_ops[opcode].rule, arg, nr_args)) {
        ret = -EINVAL;
    } else if (!reg_ops[opcode].fn) {
        ret = -EOPNOTSUPP;
    } else {
        ret = reg_ops[opcode].fn(ctx, arg, nr_args);
    }
    // Handlers that drop ring_lock take it again before returning, so this unlock is balanced for
    // them too.
    mutex_unlock(&ctx->ring_lock);
    // A file taken from a plain descriptor carries a reference that is released here. One found
    // through the registered-ring path does not, and an fput would drop somebody else's.
    if (!use_registered)
        fput(f);
    return ret;
}

long sys_io_uring_register(const pt_regs *regs)
{
    // PowerPC passes the system call arguments from r3 on. The casts keep the low 32 bits, so an
    // fd of -1 sign-extended to 64 bits still equals unsigned(-1).
    return io_uring_register(unsigned(regs->gpr[3]), unsigned(regs->gpr[4]), reinterpret_cast<void *>(regs->gpr[5]),
                             unsigned(regs->gpr[6]));
}

// ---- The parameter region ----

int io_register_mem_region(io_ring_ctx *ctx, void *uarg)
{
    // A ring has room for one parameter region; a second registration is refused instead of
    // replacing the first.
    if (ctx->param_mem.pages || ctx->param_mem.ptr)
        return -EBUSY;
    mem_region_reg reg;
    if (copy_from_user(&reg, uarg, sizeof reg))
        return -EFAULT;
    auto *rd_uptr = reinterpret_cast<region_desc *>(uintptr_t(reg.region_uptr));
    region_desc rd;
    if (copy_from_user(&rd, rd_uptr, sizeof rd))
        return -EFAULT;
    if (memchr_inv(reg.reserved, 0, sizeof reg.reserved))
        return -EINVAL;
    if (reg.flags & ~u64(REGION_WAIT_ARG))
        return -EINVAL;
    bool wait_arg = reg.flags & REGION_WAIT_ARG;
    // The wait area is set with plain stores below, so it is accepted solely before the ring runs.
    // The barrier in io_register_enable_rings then orders these stores before the ring is seen
    // enabled.
    if (wait_arg && !(ctx->flags & SETUP_START_DISABLED))
        return -EINVAL;
    io_mem_region region = {};
    int ret = io_create_region(ctx, &region, &rd, RING_OFF_PARAM_REGION);
    if (ret)
        return ret;
    // The descriptor goes back after creation, so values filled in by io_create_region reach the
    // caller. If that copy faults, the region must be freed here, because the ring does not own it
    // yet.
    if (copy_to_user(rd_uptr, &rd, sizeof rd)) {
        io_free_region(ctx->charge_user, &region);
        return -EFAULT;
    }
    if (wait_arg) {
        ctx->cq_wait_arg = io_region_get_ptr(&region);
        ctx->cq_wait_size = size_t(rd.size);
    }
    // The same lock that io_register_resize_rings holds while it exchanges the ring's other
    // regions.
    mutex_lock(&ctx->region_lock);
    ctx->param_mem = region;
    mutex_unlock(&ctx->region_lock);
    return 0;
}

// ---- Ring resizing ----

namespace {

// Creates one region for the new ring, either from kernel pages or, for a ring on user memory, at
// the address the caller gave.
int io_resize_region(io_ring_ctx *ctx, io_mem_region *mr, size_t size, u64 user_address, unsigned long mmap_offset)
{
    region_desc rd;
    memset(&rd, 0, sizeof rd);
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 and is cut to 8192, while
    // 4096 stays 4096.
    rd.size = (u64(size) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    if (ctx->flags & SETUP_USER_MEMORY) {
        rd.user_address = user_address;
        rd.flags = REGION_USER;
    }
    return io_create_region(ctx, mr, &rd, mmap_offset);
}

} // namespace

// Builds a complete second ring, copies the pending entries under the locks and then switches
// over. Until the switch the old ring stays in use, so errors before it need no more than freeing
// the new regions.
int io_register_resize_rings(io_ring_ctx *ctx, void *arg)
{
    if (!(ctx->flags & SETUP_DEFERRED_WORK))
        return -EINVAL;
    io_ctx_config config;
    memset(&config, 0, sizeof config);
    ring_params *p = &config.p;
    if (copy_from_user(p, arg, sizeof *p))
        return -EFAULT;
    // The caller may choose sizes and clamping. Everything about the entry format comes from the
    // existing ring.
    if (p->flags & ~(SETUP_CQ_SIZE | SETUP_CLAMP))
        return -EINVAL;
    // These flags decide entry sizes and layout. They must match the old ring, or the entries
    // copied below would be read with the wrong shape.
    p->flags |= ctx->flags & (SETUP_BIG_SQE | SETUP_BIG_CQE | SETUP_USER_MEMORY | SETUP_NO_INDEX_ARRAY |
                              SETUP_MIXED_CQE | SETUP_MIXED_SQE);
    config.uptr = static_cast<ring_params *>(arg);
    // Works out the sizes and offsets that the rest of this function reads from config and p.
    int ret = io_prepare_config(&config);
    if (ret)
        return ret;

    io_mem_region ring_mem = {}, sqe_mem = {};
    ret = io_resize_region(ctx, &ring_mem, config.ring_size, p->cq_offsets.user_address, RING_OFF_CQ_RING);
    if (ret)
        return ret;
    auto *n = static_cast<io_ring_header *>(io_region_get_ptr(&ring_mem));
    memset(n, 0, sizeof *n);
    // The mask works as size minus one because ring sizes are powers of two: 16 entries give mask
    // 15.
    n->sq_mask = p->sq_size - 1;
    n->cq_mask = p->cq_size - 1;
    n->sq_entries = p->sq_size;
    n->cq_entries = p->cq_size;
    // The caller gets the result before the switch, because a fault can still be undone here by
    // freeing a single region. After the switch the old ring would be gone.
    if (copy_to_user(arg, p, sizeof *p)) {
        io_free_region(ctx->charge_user, &ring_mem);
        return -EFAULT;
    }
    ret = io_resize_region(ctx, &sqe_mem, config.sqe_size, p->sq_offsets.user_address, RING_OFF_SQES);
    if (ret) {
        io_free_region(ctx->charge_user, &ring_mem);
        return ret;
    }

    // region_lock is the outer lock and completion_lock the inner one. They cover both the copy
    // and the exchange of pointers, so code that takes either lock does not find a half-switched
    // ring.
    mutex_lock(&ctx->region_lock);
    spin_lock(&ctx->completion_lock);
    io_ring_header *o = ctx->ring_header;
    u32 sq_head = READ_ONCE(o->sq_head), sq_tail = READ_ONCE(o->sq_tail);
    // The completion tail comes from the kernel's own count, not from the shared header, which may
    // lag behind it.
    u32 cq_head = READ_ONCE(o->cq_head), cq_tail = ctx->cq_tail_cache;
    bool installed = false;
    // Pending entries must fit the new sizes. The unsigned difference also holds across
    // wrap-around: head 0xfffffffe and tail 2 give 4. Shrinking to 8 completion entries with 9
    // unread ones ends in -EOVERFLOW and the old ring stays.
    if (sq_tail - sq_head > p->sq_size || cq_tail - cq_head > p->cq_size) {
        ret = -EOVERFLOW;
    } else {
        size_t sqe_size = (ctx->flags & SETUP_BIG_SQE) ? 128 : 64;
        size_t cqe_size = (ctx->flags & SETUP_BIG_CQE) ? 32 : 16;
        char *old_sqes = static_cast<char *>(ctx->sqe_array);
        char *new_sqes = static_cast<char *>(io_region_get_ptr(&sqe_mem));
        // Without an index array this stays null, and the null is then stored in the ring as well.
        u32 *new_index = (ctx->flags & SETUP_NO_INDEX_ARRAY)
                             ? nullptr
                             : reinterpret_cast<u32 *>(reinterpret_cast<char *>(n) + config.sq_array_offset);
        for (u32 i = sq_head; i != sq_tail; i++) {
            memcpy(new_sqes + (i & n->sq_mask) * sqe_size, old_sqes + (i & o->sq_mask) * sqe_size, sqe_size);
            if (new_index && ctx->sq_index_array)
                new_index[i & n->sq_mask] = ctx->sq_index_array[i & o->sq_mask];
        }
        char *old_cqes = reinterpret_cast<char *>(o) + sizeof *o;
        char *new_cqes = reinterpret_cast<char *>(n) + sizeof *n;
        for (u32 i = cq_head; i != cq_tail; i++)
            memcpy(new_cqes + (i & n->cq_mask) * cqe_size, old_cqes + (i & o->cq_mask) * cqe_size, cqe_size);
        // Heads and tails are running counters and keep their values; only the slot changes with
        // the mask. Entry 9 sits in slot 1 of an 8-entry ring and in slot 9 of a 16-entry ring.
        n->sq_head = sq_head;
        n->sq_tail = sq_tail;
        n->cq_head = cq_head;
        n->cq_tail = cq_tail;
        n->sq_dropped = o->sq_dropped;
        // Both hint bits are set whatever the old header said. A change made to the old flags
        // after this read would be lost, and with the bits set the worst outcome is a needless
        // call into the kernel.
        n->sq_flags = o->sq_flags | SQ_NEED_WAKEUP | SQ_TASKRUN;
        n->cq_flags = o->cq_flags;
        n->cq_overflow = o->cq_overflow;
        // The next CQE finds its slot again in the new ring.
        ctx->cqe_next = ctx->cqe_end = nullptr;
        ctx->ring_header = n;
        ctx->sq_index_array = new_index;
        ctx->sqe_array = new_sqes;
        ctx->sq_entries = p->sq_size;
        ctx->cq_entries = p->cq_size;
        // Exchanges the regions through t, so that the locals hold the old memory afterwards.
        io_mem_region t = ctx->ring_mem;
        ctx->ring_mem = ring_mem;
        ring_mem = t;
        t = ctx->sqe_mem;
        ctx->sqe_mem = sqe_mem;
        sqe_mem = t;
        installed = true;
    }
    spin_unlock(&ctx->completion_lock);
    mutex_unlock(&ctx->region_lock);
    // Readers of the old header may still be inside it.
    if (installed)
        synchronize_rcu_expedited();
    // Serves both outcomes: after a switch the locals hold the old regions, after an overflow the
    // unused new ones. With a switch this must stay behind the grace period.
    io_free_region(ctx->charge_user, &ring_mem);
    io_free_region(ctx->charge_user, &sqe_mem);
    return ret;
}

// ---- Queries ----

namespace {

// Size of the answer buffer in io_query; a structure written by io_query_answer has to fit in it.
constexpr unsigned IO_MAX_QUERY_SIZE = 48;
constexpr unsigned IO_MAX_QUERY_ENTRIES = 1000;

// Writes the answer for one query and returns its full length. The caller has already refused op
// values from QUERY_LAST on and passes a zeroed, 8-byte aligned buffer.
size_t io_query_answer(u32 op, void *data)
{
    switch (op) {
    case QUERY_OPCODES: {
        auto *q = static_cast<query_opcode *>(data);
        q->nr_request_opcodes = OP_LAST + 1;
        q->nr_register_opcodes = REGISTER_LAST;
        q->feature_flags = RING_FEATURES;
        q->ring_setup_flags = 0x1fffff;
        q->enter_flags = 0xff;
        q->sqe_flags = 0x7f;
        q->nr_query_opcodes = QUERY_LAST;
        q->pad = 0;
        return sizeof *q;
    }
    case QUERY_ZCRX: {
        // Capability constants of a receive path this system does not provide.
        auto *q = static_cast<query_zcrx *>(data);
        q->register_flags = 3;
        q->area_flags = 1;
        q->nr_ctrl_opcodes = 2;
        q->rq_hdr_size = 1;
        q->rq_hdr_alignment = 8;
        q->features = 32;
        q->reserved = 0;
        return sizeof *q;
    }
    default: {
        auto *q = static_cast<query_scq *>(data);
        q->hdr_size = sizeof(io_ring_header);
        q->hdr_alignment = 32;
        return sizeof *q;
    }
    }
}

} // namespace

// Walks a linked list of query headers in user memory and answers them in order. A refused query
// is reported in its own header and the walk goes on, so a return of 0 does not mean that each
// query succeeded.
int io_query(void *arg, unsigned nr)
{
    if (nr != 0)
        return -EINVAL;
    u64 next = u64(uintptr_t(arg));
    // A null arg gives an empty list and returns 0.
    for (unsigned count = 0; next; count++) {
        // The list comes from the caller and may be a loop. 1000 entries are handled; a 1001st
        // ends the call with -ERANGE, and the answers already written remain.
        if (count == IO_MAX_QUERY_ENTRIES)
            return -ERANGE;
        if (fatal_signal_pending(current))
            return -EINTR;
        auto *uhdr = reinterpret_cast<query_hdr *>(uintptr_t(next));
        query_hdr hdr;
        if (copy_from_user(&hdr, uhdr, sizeof hdr))
            return -EFAULT;
        // Limits the part that passes through data; hdr.size keeps the full length, which is
        // needed for zeroing the tail.
        u32 size = hdr.size < IO_MAX_QUERY_SIZE ? hdr.size : IO_MAX_QUERY_SIZE;
        auto *udata = reinterpret_cast<char *>(uintptr_t(hdr.query_data));
        alignas(8) u8 data[IO_MAX_QUERY_SIZE] = {};
        if (hdr.query_op >= QUERY_LAST) {
            hdr.result = -EOPNOTSUPP;
        } else if (memchr_inv(hdr.reserved, 0, sizeof hdr.reserved) || hdr.result || size == 0) {
            // result must be 0 on input, so a header that still carries an earlier error is
            // refused until the caller clears it.
            hdr.result = -EINVAL;
        } else if (copy_from_user(data, udata, size)) {
            return -EFAULT;
        } else {
            // The caller's bytes were read but are not used. They are wiped so that fields the
            // answer leaves unset go back as zero.
            memset(data, 0, sizeof data);
            size_t len = io_query_answer(hdr.query_op, data);
            // An answer longer than the caller's buffer is cut. With hdr.size 100 and an answer of
            // 16 bytes, out is 16 and bytes 16 to 99 are zeroed.
            u32 out = u32(len < size ? len : size);
            // What the caller offered beyond the answer is zeroed.
            if (hdr.size > out && clear_user(udata + out, hdr.size - out))
                return -EFAULT;
            if (copy_to_user(udata, data, out))
                return -EFAULT;
            // Tells the caller how many bytes of the answer are valid. For a refused query the
            // size stays as it was given.
            hdr.size = out;
            hdr.result = 0;
        }
        if (copy_to_user(uhdr, &hdr, sizeof hdr))
            return -EFAULT;
        // Uses the copy read at the start of the pass, so changing the user's header in the
        // meantime does not redirect the walk.
        next = hdr.next_entry;
    }
    return 0;
}

} // namespace vorel

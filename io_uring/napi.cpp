// A ring's network busy polling: the NAPI instances it polls while it waits for completions
// (and its submission thread between rounds), registered one by one (static tracking) or
// learnt from the sockets its requests wait on (dynamic tracking, where an entry expires when no
// request refreshed it for a while).  The entries are in a list and a 16-bucket hash by id,
// read under RCU and changed under the ring's NAPI lock.  A new ring starts with tracking
// inactive, no preference and the system's busy-poll time ("net/core/busy_poll", microseconds)
// as its own, in nanoseconds.
#include "io_uring.h"

#include <vorel/busy_poll.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/task_work.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// Polls the network queues known to a ring while it waits, and keeps the set of their ids up to
// date. Ids arrive through io_register_napi or io_napi_add, and both end in __io_napi_add_id,
// which puts one entry on the list and in the hash. The two busy-poll functions walk the list
// inside an RCU read section, note whether an entry has expired, and then let io_napi_remove_stale
// take the lock and unlink. Mode, poll time and preference live in the ring and can change while
// others read them, so an add checks the mode again under the lock.
struct io_napi_entry {
    unsigned int napi_id;
    list_head list;
    unsigned long timeout; // jiffies
    hlist_node node;
    rcu_head rcu;
};

// The registration record (registrations 27 and 28).
struct io_uring_napi {
    u32 busy_poll_to; // microseconds
    u8 prefer_busy_poll;
    u8 opcode;
    u8 pad[2];
    // A tracking mode for the register operation, a NAPI id for the two static ones.
    u32 op_param;
    u32 resv;
};
static_assert(sizeof(io_uring_napi) == 16);

constexpr u8 IO_URING_NAPI_REGISTER_OP = 0;
constexpr u8 IO_URING_NAPI_STATIC_ADD_ID = 1;
constexpr u8 IO_URING_NAPI_STATIC_DEL_ID = 2;
// A dynamically tracked entry lives this long after the last poll arming that named it.
constexpr unsigned long NAPI_TIMEOUT = 60 * HZ;
constexpr u32 NAPI_MAX_BUSY_POLL_US = 10000;

// The top four bits of the wrapped 32-bit product pick the bucket: id 1 gives 6 and id 2 gives 12.
hlist_head *napi_bucket(io_ring_ctx *ctx, unsigned int napi_id)
{
    return &ctx->napi_ht[(napi_id * 0x61C88647u) >> 28];
}

// The caller holds the RCU read lock or napi_lock, and may use the returned entry only while it
// does.
io_napi_entry *io_napi_hash_find(hlist_head *bucket, unsigned int napi_id)
{
    for (hlist_node *n = rcu_dereference(bucket->first); n; n = rcu_dereference(n->next)) {
        auto *e = container_of(n, io_napi_entry, node);
        if (e->napi_id == napi_id)
            return e;
    }
    return nullptr;
}

// Called with napi_lock held. Readers may still stand on the entry, so its memory is released only
// after a grace period.
void io_napi_unlink(io_napi_entry *e)
{
    hlist_del_rcu(&e->node);
    list_del_rcu(&e->list);
    kvfree_call_rcu(&e->rcu, e);
}

void io_napi_remove_stale(io_ring_ctx *ctx, bool is_stale)
{
    if (!is_stale)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ctx->napi_lock, flags);
    list_head *pos = ctx->napi_list.next;
    while (pos != &ctx->napi_list) {
        list_head *next = pos->next;
        auto *e = container_of(pos, io_napi_entry, list);
        // Tested afresh under the lock, since is_stale is only a hint and the entry may have been
        // refreshed after the poll pass.
        if (time_after(jiffies, e->timeout))
            io_napi_unlink(e);
        pos = next;
    }
    spin_unlock_irqrestore(&ctx->napi_lock, flags);
}

void io_napi_free_entries(io_ring_ctx *ctx)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->napi_lock, flags);
    while (!list_empty(&ctx->napi_list)) {
        auto *e = container_of(ctx->napi_list.next, io_napi_entry, list);
        io_napi_unlink(e);
    }
    spin_unlock_irqrestore(&ctx->napi_lock, flags);
}

bool io_napi_busy_loop_timeout(unsigned long start_time, u64 bp_ns)
{
    if (!bp_ns)
        return true;
    // The clock counts units of 1024 ns, so a budget of 50000 ns ends at 49 units (50176 ns), not
    // at 48 (49152 ns).
    u64 elapsed = u64(busy_loop_current_time() - start_time) << 10;
    return elapsed >= bp_ns;
}

// The end test of a busy loop inside a completion wait (the ring with the wait's state): a
// signal or notification, enough CQEs or a timeout CQE, overflowed CQEs or local work, or the
// busy-poll time used up.
struct io_napi_loop {
    io_napi_wait *iowq;
    io_ring_ctx *ctx;
};

bool io_napi_loop_end(void *data, unsigned long start_time)
{
    auto *l = static_cast<io_napi_loop *>(data);
    io_ring_ctx *ctx = l->ctx;
    if (signal_pending(current) || task_work_pending(current))
        return true;
    // The signed difference survives wrapping of the tail: tail 2 against target 0xfffffffe gives
    // 4, so the target is reached.
    s32 dist = s32(READ_ONCE(ctx->ring_header->cq_tail) - l->iowq->cq_tail);
    if (dist >= 0 || READ_ONCE(ctx->cq_timeouts) != l->iowq->nr_timeouts)
        return true;
    if (io_has_work(ctx))
        return true;
    return io_napi_busy_loop_timeout(start_time, l->iowq->napi_busy_poll_dt);
}

// One pass over the entries: whether a dynamically tracked one has expired.
bool __io_napi_do_busy_loop(io_ring_ctx *ctx, bool (*loop_end)(void *, unsigned long), void *loop_end_arg)
{
    bool is_stale = false;
    u8 mode = READ_ONCE(ctx->napi_track_mode);
    if (mode == IO_NAPI_TRACKING_INACTIVE)
        return false;
    for (list_head *pos = rcu_dereference(ctx->napi_list.next); pos != &ctx->napi_list;
         pos = rcu_dereference(pos->next)) {
        auto *e = container_of(pos, io_napi_entry, list);
        // Without a loop_end each entry is polled once and the walk goes on; with one, the call
        // stays on this entry until the test says stop.
        napi_busy_loop_rcu(e->napi_id, loop_end, loop_end_arg, ctx->napi_prefer_busy_poll, BUSY_POLL_BUDGET);
        if (mode == IO_NAPI_TRACKING_DYNAMIC)
            is_stale |= time_after(jiffies, e->timeout);
    }
    return is_stale;
}

} // namespace

void io_napi_init(io_ring_ctx *ctx)
{
    INIT_LIST_HEAD(&ctx->napi_list);
    for (auto &b : ctx->napi_ht)
        INIT_HLIST_HEAD(&b);
    spin_lock_init(&ctx->napi_lock);
    ctx->napi_busy_poll_dt = u64(READ_ONCE(sysctl_net_busy_poll)) * 1000;
    ctx->napi_prefer_busy_poll = false;
    ctx->napi_track_mode = IO_NAPI_TRACKING_INACTIVE;
}

void io_napi_free(io_ring_ctx *ctx) { io_napi_free_entries(ctx); }

// Adds the id if the ring still tracks in the given mode. A known id has its timeout renewed and
// yields -EEXIST, which io_napi_add ignores.
int __io_napi_add_id(io_ring_ctx *ctx, unsigned int napi_id, u8 mode)
{
    if (!napi_id_valid(napi_id))
        return -EINVAL;
    hlist_head *bucket = napi_bucket(ctx, napi_id);
    rcu_read_lock();
    io_napi_entry *e = io_napi_hash_find(bucket, napi_id);
    if (e) {
        WRITE_ONCE(e->timeout, jiffies + NAPI_TIMEOUT);
        rcu_read_unlock();
        return -EEXIST;
    }
    rcu_read_unlock();
    // GFP_NOWAIT fails rather than sleeps; for a dynamic id the next poll arming simply tries
    // again.
    e = static_cast<io_napi_entry *>(kmalloc(sizeof *e, GFP_NOWAIT));
    if (!e)
        return -ENOMEM;
    e->napi_id = napi_id;
    e->timeout = jiffies + NAPI_TIMEOUT;
    unsigned long flags;
    spin_lock_irqsave(&ctx->napi_lock, flags);
    // The mode may have changed, or another add won, while the entry was made.
    if (READ_ONCE(ctx->napi_track_mode) != mode) {
        spin_unlock_irqrestore(&ctx->napi_lock, flags);
        kfree(e);
        return -EINVAL;
    }
    if (io_napi_hash_find(bucket, napi_id)) {
        spin_unlock_irqrestore(&ctx->napi_lock, flags);
        kfree(e);
        return -EEXIST;
    }
    // The entry is filled in before it becomes visible, because readers follow both chains without
    // napi_lock.
    hlist_add_head_rcu(&e->node, bucket);
    list_add_tail_rcu(&e->list, &ctx->napi_list);
    spin_unlock_irqrestore(&ctx->napi_lock, flags);
    return 0;
}

int __io_napi_del_id(io_ring_ctx *ctx, unsigned int napi_id)
{
    if (!napi_id_valid(napi_id))
        return -EINVAL;
    hlist_head *bucket = napi_bucket(ctx, napi_id);
    unsigned long flags;
    spin_lock_irqsave(&ctx->napi_lock, flags);
    io_napi_entry *e = io_napi_hash_find(bucket, napi_id);
    if (e)
        io_napi_unlink(e);
    spin_unlock_irqrestore(&ctx->napi_lock, flags);
    return e ? 0 : -ENOENT;
}

void io_napi_add(io_request *req)
{
    io_ring_ctx *ctx = req->ctx;
    // This unlocked look at the mode only spares the socket lookup; the check that counts is made
    // under napi_lock in __io_napi_add_id.
    if (READ_ONCE(ctx->napi_track_mode) != IO_NAPI_TRACKING_DYNAMIC || !req->file)
        return;
    unsigned int id = sock_file_napi_id(req->file);
    if (napi_id_valid(id))
        __io_napi_add_id(ctx, id, IO_NAPI_TRACKING_DYNAMIC);
}

int io_register_napi(io_ring_ctx *ctx, void *arg)
{
    if (ctx->flags & SETUP_POLLED_COMPLETIONS)
        return -EINVAL;
    io_uring_napi napi;
    if (copy_from_user(&napi, arg, sizeof napi))
        return -EFAULT;
    if (napi.pad[0] || napi.pad[1] || napi.resv)
        return -EINVAL;
    io_uring_napi curr = {};
    // The settings in force are written back over the caller's record before the opcode is
    // examined, so a request refused below has replaced it as well.
    curr.busy_poll_to = u32(ctx->napi_busy_poll_dt / 1000);
    curr.prefer_busy_poll = ctx->napi_prefer_busy_poll;
    curr.op_param = ctx->napi_track_mode;
    if (copy_to_user(arg, &curr, sizeof curr))
        return -EFAULT;
    switch (napi.opcode) {
    case IO_URING_NAPI_REGISTER_OP:
        if (napi.op_param != IO_NAPI_TRACKING_DYNAMIC && napi.op_param != IO_NAPI_TRACKING_STATIC)
            return -EINVAL;
        // Ids from an earlier registration are dropped, static ones included, so the program has
        // to add them again.
        io_napi_free_entries(ctx);
        WRITE_ONCE(ctx->napi_track_mode, u8(napi.op_param));
        // Capped at 10 ms: a request for 50000 microseconds is stored as 10000000 ns.
        WRITE_ONCE(ctx->napi_busy_poll_dt,
                   u64(napi.busy_poll_to < NAPI_MAX_BUSY_POLL_US ? napi.busy_poll_to : NAPI_MAX_BUSY_POLL_US) * 1000);
        WRITE_ONCE(ctx->napi_prefer_busy_poll, napi.prefer_busy_poll != 0);
        return 0;
    case IO_URING_NAPI_STATIC_ADD_ID:
        if (ctx->napi_track_mode != IO_NAPI_TRACKING_STATIC)
            return -EINVAL;
        return __io_napi_add_id(ctx, napi.op_param, IO_NAPI_TRACKING_STATIC);
    case IO_URING_NAPI_STATIC_DEL_ID:
        if (ctx->napi_track_mode != IO_NAPI_TRACKING_STATIC)
            return -EINVAL;
        return __io_napi_del_id(ctx, napi.op_param);
    default:
        return -EINVAL;
    }
}

int io_unregister_napi(io_ring_ctx *ctx, void *arg)
{
    // The old settings are reported only if a record is passed; when that copy fails, nothing has
    // been changed yet.
    if (arg) {
        io_uring_napi curr = {};
        curr.busy_poll_to = u32(ctx->napi_busy_poll_dt / 1000);
        curr.prefer_busy_poll = ctx->napi_prefer_busy_poll;
        curr.op_param = ctx->napi_track_mode;
        if (copy_to_user(arg, &curr, sizeof curr))
            return -EFAULT;
    }
    WRITE_ONCE(ctx->napi_busy_poll_dt, 0ull);
    WRITE_ONCE(ctx->napi_prefer_busy_poll, false);
    // Switched off before the entries are freed: a concurrent add that takes napi_lock later sees
    // the new mode and backs out instead of leaving an entry behind.
    WRITE_ONCE(ctx->napi_track_mode, IO_NAPI_TRACKING_INACTIVE);
    io_napi_free_entries(ctx);
    return 0;
}

void __io_napi_busy_loop(io_ring_ctx *ctx, io_napi_wait *iowq)
{
    if ((ctx->flags & SETUP_SUBMIT_THREAD) || !io_napi(ctx))
        return;
    u64 dt = READ_ONCE(ctx->napi_busy_poll_dt);
    if (iowq->timeout != KTIME_MAX) {
        ktime_t now = ctx->clockid == CLOCK_BOOTTIME ? ktime_get_boottime() : ktime_get();
        // The timeout is an absolute time on the ring's clock. With 20000 ns left, a 50000 ns
        // budget shrinks to 20000; a deadline already past counts as 0, since a negative value
        // cast to u64 would look huge.
        s64 left = iowq->timeout - now;
        if (left < 0)
            left = 0;
        if (u64(left) < dt)
            dt = u64(left);
    }
    iowq->napi_busy_poll_dt = dt;
    iowq->napi_prefer_busy_poll = READ_ONCE(ctx->napi_prefer_busy_poll);
    io_napi_loop l = {iowq, ctx};
    unsigned long start_time = busy_loop_current_time();
    bool is_stale = false;
    rcu_read_lock();
    // A lone entry can be polled until the end test is met. With several, looping inside one would
    // starve the others, so each gets one poll between tests.
    if (list_is_singular(&ctx->napi_list)) {
        is_stale = __io_napi_do_busy_loop(ctx, io_napi_loop_end, &l);
    } else {
        // At least one pass is made even with a zero budget, and is_stale keeps the result of the
        // last pass only.
        do {
            is_stale = __io_napi_do_busy_loop(ctx, nullptr, nullptr);
        } while (!io_napi_loop_end(&l, start_time));
    }
    rcu_read_unlock();
    io_napi_remove_stale(ctx, is_stale);
}

// Makes one pass per call and returns 1 when polling is on, else 0, leaving repetition to the
// caller.
int io_napi_sqpoll_busy_poll(io_ring_ctx *ctx)
{
    if (!READ_ONCE(ctx->napi_busy_poll_dt) || !io_napi(ctx))
        return 0;
    rcu_read_lock();
    bool is_stale = __io_napi_do_busy_loop(ctx, nullptr, nullptr);
    rcu_read_unlock();
    io_napi_remove_stale(ctx, is_stale);
    return 1;
}

} // namespace vorel

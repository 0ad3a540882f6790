// io_uring's internal interfaces, shared by the files of io_uring/.
#pragma once

#include <vorel/io_uring.h>
#include <vorel/io_uring_types.h>
#include <vorel/ktime.h>
#include <vorel/refcount.h>
#include <asm/barrier.h>
#include <vorel/slab.h>
#include <vorel/sched.h>
#include <vorel/task_work.h>
#include <vorel/file.h>
#include <vorel/preempt.h>

namespace vorel {

using namespace iou;

struct vm_area_struct;
struct file_ops;
struct kmem_cache;
struct seq_file;
struct cpumask;

extern kmem_cache *req_cachep;

// An array of n elements from kvmalloc, none when the size overflows.
inline void *io_kvmalloc_array(size_t n, size_t size, gfp_t gfp)
{
    if (size && n > size_t(-1) / size)
        return nullptr;
    return kvmalloc(n * size, gfp);
}
extern workqueue *iou_wq;
// Rings created and not yet freed (what teardown tests wait for).
extern atomic_t io_ring_ctx_count;
extern int sysctl_io_uring_disabled;
extern int sysctl_io_uring_group;

constexpr u32 IORING_MAX_ENTRIES = 32768;
constexpr u32 IORING_MAX_CQ_ENTRIES = 2 * IORING_MAX_ENTRIES;
constexpr unsigned IO_RINGFD_REG_MAX = 16;
constexpr unsigned IO_TCTX_REFS_CACHE_NR = 1024;

// The computed configuration of a ring (io_prepare_config).
struct io_ctx_config {
    ring_params p;
    size_t ring_size;
    size_t sqe_size;
    u32 sq_array_offset;
    ring_params *uptr;
};

// ---- opdef.cpp ----
extern const io_opcode_def io_opcode_defs[OP_LAST + 1];
const char *io_uring_get_opcode(u8 op);
bool io_uring_op_supported(u8 op);
int io_eopnotsupp_prep(io_request *req, const io_uring_sqe *sqe);
int io_no_issue(io_request *req, unsigned issue_flags);
void io_uring_optable_init();

// ---- nop.cpp ----
int io_nop_prep(io_request *req, const io_uring_sqe *sqe);
int io_nop(io_request *req, unsigned issue_flags);

// ---- memmap.cpp ----
int io_create_region(io_ring_ctx *ctx, io_mem_region *mr, region_desc *reg, unsigned long mmap_offset);
void io_free_region(uid_cache *user, io_mem_region *mr);
page **io_pin_pages(unsigned long uaddr, unsigned long len, int *npages);
io_mem_region *io_mmap_get_region(io_ring_ctx *ctx, unsigned long pgoff);
int io_uring_mmap(file *f, vm_area_struct *vma);
unsigned long io_uring_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                         unsigned long flags);
bool io_alloc_cache_init(io_alloc_cache *cache, u32 max_nr, u32 size, u32 init_clear);
void *io_cache_alloc_new(io_alloc_cache *cache, gfp_t gfp);
void io_alloc_cache_free(io_alloc_cache *cache, void (*free)(void *));
inline void *io_region_get_ptr(io_mem_region *mr) { return mr->ptr; }
// A cached object, or nullptr when the cache is empty.
inline void *io_alloc_cache_get(io_alloc_cache *cache)
{
    if (cache->entries && cache->nr_cached)
        return cache->entries[--cache->nr_cached];
    return nullptr;
}
// Keeps the object in the cache: false when it is full (the caller frees it).
inline bool io_alloc_cache_put(io_alloc_cache *cache, void *obj)
{
    if (cache->entries && cache->nr_cached < cache->max_cached) {
        cache->entries[cache->nr_cached++] = obj;
        return true;
    }
    return false;
}

// ---- io_uring.cpp ----
// The ring files' operations (io_is_uring_fops compares with them).
extern const file_ops io_uring_fops;
int io_prepare_config(io_ctx_config *config);
long io_uring_setup(u32 entries, ring_params *params);
long io_uring_create(io_ctx_config *config);
file *io_uring_ctx_get_file(unsigned fd, bool registered);
void io_ring_ctx_wait_and_kill(io_ring_ctx *ctx);
void io_req_caches_free(io_ring_ctx *ctx);
void io_ring_ctx_free(io_ring_ctx *ctx);
// The boot-time objects (the request cache, "iou_exit", the opcode check, the sysctls).
int io_uring_init();

// ---- sqe.cpp ----
int io_submit_sqes(io_ring_ctx *ctx, unsigned nr);
void io_queue_sqe(io_request *req, unsigned extra_flags);
void io_queue_sqe_fallback(io_request *req);
int io_issue_sqe(io_request *req, unsigned issue_flags);
void io_queue_iowq(io_request *req);
void io_req_task_queue(io_request *req);
void io_req_task_queue_fail(io_request *req, int err);
void io_req_task_submit(io_request *req, bool cancel);
void io_queue_deferred(io_ring_ctx *ctx);
void io_wq_submit_work(io_wq_work_item *work);
io_wq_work_item *io_wq_free_work(io_wq_work_item *work);
bool io_assign_file(io_request *req, unsigned issue_flags);
int io_req_sqe_copy(io_request *req, unsigned issue_flags);
void io_task_refs_refill(io_task_ctx *tctx);
// The ring lock around a step of a request started without it (ISSUE_UNLOCKED: a worker).
inline void io_ring_lock_if(io_ring_ctx *ctx, unsigned issue_flags)
{
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
}
inline void io_ring_unlock_if(io_ring_ctx *ctx, unsigned issue_flags)
{
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
}

// Counts the request among its task's tracked requests (those a ring-file close waits for).
inline void io_req_track_inflight(io_request *req)
{
    if (!(req->flags & REQ_INFLIGHT)) {
        req->flags |= REQ_INFLIGHT;
        atomic_inc(&req->tctx->tracked_inflight);
    }
}
void req_set_fail(io_request *req);
// A start function's end with the result ret in the completion (a failure when negative).
inline int io_complete_with(io_request *req, int ret)
{
    if (ret < 0)
        req_set_fail(req);
    req->cqe.res = ret;
    req->cqe.cflags = 0;
    return 0;
}
inline io_request *work_to_req(io_wq_work_item *w)
{
    return reinterpret_cast<io_request *>(reinterpret_cast<char *>(w) - offsetof(io_request, work));
}

// ---- cqe.cpp ----
bool io_get_cqe_overflow(io_ring_ctx *ctx, io_uring_cqe **slot, bool overflow, bool big);
bool io_cqe_cache_refill(io_ring_ctx *ctx, bool overflow, bool big);
void io_cq_lock(io_ring_ctx *ctx);
void io_cq_unlock_post(io_ring_ctx *ctx);
void __io_commit_cqring_flush(io_ring_ctx *ctx);
void __io_cqring_overflow_flush(io_ring_ctx *ctx, bool dying);
void io_cqring_overflow_flush_locked(io_ring_ctx *ctx);
void io_cqring_do_overflow_flush(io_ring_ctx *ctx);
bool io_fill_cqe_aux(io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags);
bool io_post_aux_cqe(io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags);
void io_add_aux_cqe(io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags);
// An extra CQE of a multishot request (ring lock held), after the batch's earlier completions;
// false when the CQ is full (no overflow entry is made).
bool io_req_post_cqe(io_request *req, s32 res, u32 cflags);
bool io_fill_cqe_req(io_ring_ctx *ctx, io_request *req);
// Queues a completed request on the batch's done list, posted at the next flush.
inline void io_req_complete_defer(io_request *req)
{
    io_submit_batch *b = &req->ctx->submit_batch;
    req->comp_next = nullptr;
    if (b->done_tail)
        b->done_tail->comp_next = req;
    else
        b->done_head = req;
    b->done_tail = req;
}
void io_req_task_complete(io_request *req, bool cancel);
void io_req_defer_failed(io_request *req, s32 res);
void __io_submit_flush_completions(io_ring_ctx *ctx);
inline void io_submit_flush_completions(io_ring_ctx *ctx)
{
    if (ctx->submit_batch.done_head || ctx->submit_batch.cq_flush_needed)
        __io_submit_flush_completions(ctx);
}
void io_queue_next(io_request *req);
void io_disarm_next(io_request *req);
bool __io_alloc_req_refill(io_ring_ctx *ctx);
void __io_req_caches_free(io_ring_ctx *ctx);
void io_uring_drop_tctx_refs(task_struct *task);
void io_req_put_task(io_request *req);
void io_free_overflow_list(io_ring_ctx *ctx);
bool io_cqring_add_overflow(io_ring_ctx *ctx, io_overflow_cqe *ocqe);
io_overflow_cqe *io_alloc_ocqe(io_ring_ctx *ctx, const io_uring_cqe32 *cqe, bool big, gfp_t gfp);

inline u32 io_cqring_events(io_ring_ctx *ctx)
{
    return READ_ONCE(ctx->ring_header->cq_tail) - READ_ONCE(ctx->ring_header->cq_head);
}

// ---- tw.cpp ----
void io_req_local_work_add(io_request *req, unsigned tw_flags);
void io_req_normal_work_add(io_request *req);
// Queues the request's task work: on the ring's own list (deferred task work) or the task's.
inline void __io_req_task_work_add(io_request *req, unsigned tw_flags)
{
    if (req->ctx->flags & SETUP_DEFERRED_WORK)
        io_req_local_work_add(req, tw_flags);
    else
        io_req_normal_work_add(req);
}
inline void io_req_task_work_add(io_request *req) { __io_req_task_work_add(req, 0); }
// Frees a request whose last reference went, through task work, its entry suppressed.
inline void io_free_req(io_request *req)
{
    req->flags &= ~REQ_REFCOUNT;
    req->flags |= REQ_SKIP_CQE;
    req->io_task_work.func = io_req_task_complete;
    io_req_task_work_add(req);
}
int io_run_local_work(io_ring_ctx *ctx, int min, int max);
int io_run_local_work_locked(io_ring_ctx *ctx, int min);
int __io_run_local_work(io_ring_ctx *ctx, int min, int max);
void tctx_task_work(callback_head *cb);
// Runs at most max entries of a task-work list (oldest first); returns what is left, counting
// the entries run in *count.
llist_node *io_handle_tw_list_max(llist_node *node, unsigned *count, unsigned max);
void io_move_task_work_from_local(io_ring_ctx *ctx);
void __io_fallback_tw(llist_node *node);
void io_fallback_req_func(work_item *work);
bool __io_run_task_work();
int io_run_task_work_sig(io_ring_ctx *ctx);
bool io_has_work(io_ring_ctx *ctx);
bool io_should_terminate_tw(io_ring_ctx *ctx);
void io_activate_pollwq(io_ring_ctx *ctx);
void io_eventfd_signal(io_ring_ctx *ctx, bool from_completion);
void io_eventfd_unregister(io_ring_ctx *ctx);
constexpr unsigned TW_LAZY_WAKE = 0x1;

// ---- wait.cpp ----
struct io_wait_args {
    const void *sigmask;
    size_t sigmask_size;
    s64 min_wait_ns;
    bool has_timeout;
    s64 timeout_ns;
};
int __io_cqring_wait(io_ring_ctx *ctx, int min_events, u32 flags, io_wait_args *args);
inline bool io_local_work_pending(io_ring_ctx *ctx) { return !llist_empty(&ctx->deferred_work) || ctx->retry_work; }
// Whether io_run_task_work would find nothing to do.
inline bool io_no_task_work()
{
    return !test_thread_flag(tif_notify_signal) && !(current->flags & PF_IO_WORKER) && !task_work_pending(current);
}
// Runs the task's pending task work (and a worker's own list): true when something ran.  The
// common call that finds nothing (a worker between requests, a waiter before it sleeps) returns
// at once; a worker goes further only when it has a task context of its own.
inline bool io_run_task_work()
{
    task_struct *t = current;
    if (!test_thread_flag(tif_notify_signal) && !((t->flags & PF_IO_WORKER) && t->io_uring) && !task_work_pending(t))
        return false;
    return __io_run_task_work();
}
// The completion wait.  When the completions asked for are already there and there is nothing
// to run first (task work, deferred work, overflowed entries) it ends at once, without the
// waiter's set-up; a deferred-work ring's other tasks take the full path for its refusal.
inline int io_cqring_wait(io_ring_ctx *ctx, int min_events, u32 flags, io_wait_args *args)
{
    if (!(ctx->flags & SETUP_DEFERRED_WORK) && u32(min_events) <= ctx->cq_entries && !io_local_work_pending(ctx) &&
        io_no_task_work() && !(READ_ONCE(ctx->cq_check) & 1) && io_cqring_events(ctx) >= u32(min_events))
        return 0;
    return __io_cqring_wait(ctx, min_events, flags, args);
}

// ---- tctx.cpp ----
int io_uring_alloc_task_context(task_struct *task, io_ring_ctx *ctx);
int __io_uring_add_tctx_node(io_ring_ctx *ctx);
int __io_uring_add_tctx_node_from_submit(io_ring_ctx *ctx);
void io_uring_del_tctx_node(io_ring_ctx *ctx);
void io_uring_clean_tctx(io_task_ctx *tctx);
int io_ring_add_registered_file(io_task_ctx *tctx, file *f, int start, int end);
void io_uring_unreg_ringfd();
void io_ring_exit_work(work_item *work);

// ---- register.cpp ----
long io_uring_register(unsigned fd, unsigned opcode, void *arg, unsigned nr_args);
int io_unregister_personality(io_ring_ctx *ctx, unsigned id);
void io_unregister_all_personalities(io_ring_ctx *ctx);
int __io_register_iowq_aff(io_ring_ctx *ctx, const cpumask *mask);
int io_register_resize_rings(io_ring_ctx *ctx, void *arg);
int io_register_mem_region(io_ring_ctx *ctx, void *arg);
int io_query(void *arg, unsigned nr);

// ---- restriction.cpp ----
int io_parse_restrictions(const void *arg, unsigned count, restriction_record *r);
void io_restriction_clone(restriction_record *dst, const restriction_record *src);
void io_restriction_release(restriction_record *r);
void io_restriction_apply(io_ring_ctx *ctx);
int io_register_restrictions(io_ring_ctx *ctx, const void *arg, unsigned nr_args);
int io_register_restrictions_task(const void *arg, unsigned nr_args);
restriction_record *io_task_restriction_get();
// Whether the ring's restriction record lets an SQE of this opcode and these flags through.
bool io_check_restriction(io_ring_ctx *ctx, u8 opcode, u8 sqe_flags);
void io_restrict_free_task(task_struct *tsk);
int io_restrict_fork(task_struct *child);

// ---- bpf_filter.cpp ----
void io_get_bpf_filters(io_filter_set *set);
void io_put_bpf_filters(restriction_record *r);
int io_register_bpf_filter(restriction_record *r, const void *arg);
int io_register_bpf_filter_ring(io_ring_ctx *ctx, const void *arg);
int io_register_bpf_filter_task(const void *arg);
int __io_uring_run_bpf_filters(io_filter_set *set, io_request *req);

// ---- tw.cpp (eventfd) and tctx.cpp (registered rings) ----
int io_eventfd_register(io_ring_ctx *ctx, void *arg, bool async_only);
int io_eventfd_unregister_checked(io_ring_ctx *ctx);
int io_ringfd_register(io_ring_ctx *ctx, void *arg, unsigned nr);
int io_ringfd_unregister(io_ring_ctx *ctx, void *arg, unsigned nr);

// ---- io-wq.cpp ----
struct io_wq_hash {
    refcount_t refs;
    unsigned long map;
    wait_queue_head wait;
};
// Registers the "io-wq/online" hotplug state every pool joins; its number (0 before).
int io_wq_init();
int io_wq_cpuhp_state();
hlist_node *io_wq_cpuhp_node(io_wq *wq);
io_wq *io_wq_create(unsigned bounded, io_wq_hash *hash, task_struct *task);
void io_wq_enqueue(io_wq *wq, io_wq_work_item *work);
using work_cancel_fn = bool (*)(io_wq_work_item *, void *);
int io_wq_cancel_cb(io_wq *wq, work_cancel_fn cancel, void *data, bool cancel_all);
void io_wq_exit_start(io_wq *wq);
void io_wq_put_and_exit(io_wq *wq);
int io_wq_max_workers(io_wq *wq, int *new_count);
// Where the workers of the task context's pool may run (nullptr: every online CPU); -EINVAL
// without a pool or for a mask naming a CPU that is not online.
int io_wq_cpu_affinity(io_task_ctx *tctx, const cpumask *mask);
void io_wq_cpu_mask_of(io_wq *wq, cpumask *out);
void io_wq_set_exit_on_idle(io_wq *wq, bool enable);
bool io_wq_worker_stopped();
bool io_wq_current_is_worker();
bool io_wq_work_match_all(io_wq_work_item *work, void *data);
bool io_wq_work_match_item(io_wq_work_item *work, void *data);
void io_wq_put_hash(io_wq_hash *hash);
inline void io_wq_hash_work(io_wq_work_item *work, unsigned val)
{
    atomic_or(int(IO_WQ_WORK_HASHED | (val << IO_WQ_HASH_SHIFT)), &work->flags);
}
// Test seam: how many workers the pool's account has now, and its limit.
unsigned io_wq_nr_workers(io_wq *wq, int acct);
unsigned io_wq_max_of(io_wq *wq, int acct);

// An entry of the drain list: a request (with its link) waiting for earlier ones.
struct io_defer_entry {
    list_head list;
    io_request *req;
    u32 nr;
};

// ---- cancel.cpp ----
// What a cancellation looks for (the match rules of io_cancel_req_match).
struct io_cancel_data {
    io_ring_ctx *ctx;
    u64 data;
    file *f;
    u8 opcode;
    u32 flags;
    u32 seq;
};
constexpr u32 IO_CANCEL_FLAGS = 0x3f;
bool io_cancel_req_match(io_request *req, io_cancel_data *cd);
bool io_match_task_safe(io_request *head, io_task_ctx *tctx, bool cancel_all);
int io_try_cancel(io_task_ctx *tctx, io_cancel_data *cd, unsigned issue_flags);
int io_async_cancel_prep(io_request *req, const io_uring_sqe *sqe);
int io_async_cancel(io_request *req, unsigned issue_flags);
int io_sync_cancel(io_ring_ctx *ctx, void *arg);
bool io_uring_try_cancel_requests(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all, bool is_sq_thread);
void io_uring_cancel_generic(bool cancel_all, io_sq_data *sqd);
// Fails the drained requests matching the task rule: whether there were any.
bool io_cancel_defer_files(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all);

// ---- timeout.cpp ----
int io_timeout_prep(io_request *req, const io_uring_sqe *sqe);
int io_link_timeout_prep(io_request *req, const io_uring_sqe *sqe);
int io_timeout(io_request *req, unsigned issue_flags);
int io_timeout_remove_prep(io_request *req, const io_uring_sqe *sqe);
int io_timeout_remove(io_request *req, unsigned issue_flags);
void io_flush_timeouts(io_ring_ctx *ctx);
bool io_kill_timeouts(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all);
int io_timeout_cancel(io_ring_ctx *ctx, io_cancel_data *cd);
void io_queue_linked_timeout(io_request *req);
// io_disarm_next's linked-timeout steps, under the completion lock.
void io_disarm_linked_timeout(io_request *req);
void io_put_req(io_request *req);
int io_parse_user_time(ktime_t *time, u64 arg, unsigned flags);

// The generic list walks of the futex and waitid lists (under ring_lock, taken when
// ISSUE_UNLOCKED): the cancel function is called on each match (the first only without
// CANCEL_ALL) and says whether it cancelled it; the number cancelled or -ENOENT.
using io_list_cancel_fn = bool (*)(io_request *req);
int io_cancel_remove(io_ring_ctx *ctx, io_cancel_data *cd, unsigned issue_flags, hlist_head *list,
                     io_list_cancel_fn cancel);
// Every request of the list matching the task rule: whether one was cancelled.
bool io_cancel_remove_all(io_ring_ctx *ctx, io_task_ctx *tctx, hlist_head *list, bool cancel_all,
                          io_list_cancel_fn cancel);

// ---- futex.cpp ----
int io_futex_prep(io_request *req, const io_uring_sqe *sqe);
int io_futexv_prep(io_request *req, const io_uring_sqe *sqe);
int io_futex_wait(io_request *req, unsigned issue_flags);
int io_futexv_wait(io_request *req, unsigned issue_flags);
int io_futex_wake(io_request *req, unsigned issue_flags);
int io_futex_cancel(io_ring_ctx *ctx, io_cancel_data *cd, unsigned issue_flags);
bool io_futex_remove_all(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all);
bool io_futex_cache_init(io_ring_ctx *ctx);
void io_futex_cache_free(io_ring_ctx *ctx);

// ---- waitid.cpp ----
int io_waitid_prep(io_request *req, const io_uring_sqe *sqe);
int io_waitid(io_request *req, unsigned issue_flags);
int io_waitid_cancel(io_ring_ctx *ctx, io_cancel_data *cd, unsigned issue_flags);
bool io_waitid_remove_all(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all);

// ---- epoll.cpp ----
int io_epoll_ctl_prep(io_request *req, const io_uring_sqe *sqe);
int io_epoll_ctl(io_request *req, unsigned issue_flags);
int io_epoll_wait_prep(io_request *req, const io_uring_sqe *sqe);
int io_epoll_wait(io_request *req, unsigned issue_flags);

// ---- napi.cpp ----
// The state of a completion wait that the busy loop's end test reads: the CQ tail waited for,
// the timeout count when the wait began, the wait's deadline on the ring's clock (KTIME_MAX:
// none) and the busy-poll time and preference of this loop.
struct io_napi_wait {
    u32 cq_tail;
    u32 nr_timeouts;
    ktime_t timeout;
    u64 napi_busy_poll_dt;
    bool napi_prefer_busy_poll;
};
void io_napi_init(io_ring_ctx *ctx);
void io_napi_free(io_ring_ctx *ctx);
int __io_napi_add_id(io_ring_ctx *ctx, unsigned int napi_id, u8 mode);
int __io_napi_del_id(io_ring_ctx *ctx, unsigned int napi_id);
// Dynamic tracking: the NAPI id of the request's socket file joins the ring's list.
void io_napi_add(io_request *req);
int io_register_napi(io_ring_ctx *ctx, void *arg);
int io_unregister_napi(io_ring_ctx *ctx, void *arg);
void __io_napi_busy_loop(io_ring_ctx *ctx, io_napi_wait *iowq);
int io_napi_sqpoll_busy_poll(io_ring_ctx *ctx);
// Whether the ring has NAPI instances to poll.
inline bool io_napi(io_ring_ctx *ctx) { return !list_empty(&ctx->napi_list); }

// ---- net.cpp, notif.cpp, cmd_net.cpp ----
// A multishot receive that ran its loop limit asks to be issued again from task work.
constexpr int IOU_REQUEUE = -3072;
int io_sendmsg_prep(io_request *req, const io_uring_sqe *sqe);
int io_sendmsg(io_request *req, unsigned issue_flags);
int io_send(io_request *req, unsigned issue_flags);
int io_recvmsg_prep(io_request *req, const io_uring_sqe *sqe);
int io_recvmsg(io_request *req, unsigned issue_flags);
int io_recv(io_request *req, unsigned issue_flags);
void io_sendmsg_recvmsg_cleanup(io_request *req);
void io_sendrecv_fail(io_request *req);
void io_netmsg_cache_free(void *entry);
int io_send_zc_prep(io_request *req, const io_uring_sqe *sqe);
int io_sendmsg_zc(io_request *req, unsigned issue_flags);
void io_send_zc_cleanup(io_request *req);
int io_accept_prep(io_request *req, const io_uring_sqe *sqe);
int io_accept(io_request *req, unsigned issue_flags);
int io_socket_prep(io_request *req, const io_uring_sqe *sqe);
int io_socket(io_request *req, unsigned issue_flags);
void io_socket_bpf_populate(void *ctx, io_request *req);
int io_connect_prep(io_request *req, const io_uring_sqe *sqe);
int io_connect(io_request *req, unsigned issue_flags);
int io_bind_prep(io_request *req, const io_uring_sqe *sqe);
int io_bind(io_request *req, unsigned issue_flags);
int io_listen_prep(io_request *req, const io_uring_sqe *sqe);
int io_listen(io_request *req, unsigned issue_flags);
int io_shutdown_prep(io_request *req, const io_uring_sqe *sqe);
int io_shutdown(io_request *req, unsigned issue_flags);
int io_recvzc_prep(io_request *req, const io_uring_sqe *sqe);
int io_recvzc(io_request *req, unsigned issue_flags);

// ---- loop.cpp ----
// The loop io_uring_enter runs when a loop step is installed: 0, or -EEXIST, -EFAULT, -EINVAL,
// -EINTR.
int io_run_loop(io_ring_ctx *ctx);

// ---- fdinfo.cpp ----
void io_uring_show_fdinfo(seq_file *m, file *f);

// ---- sqpoll.cpp ----
// The record of a submission thread, shared by the rings attached to it.
struct io_sq_data {
    refcount_t refs;
    atomic_t park_pending;
    mutex lock;
    list_head ctx_list;
    task_struct *thread;
    wait_queue_head wait;
    u32 sq_thread_idle;
    s32 sq_cpu;
    int task_pid;
    int task_tgid;
    u64 work_time;
    unsigned long state;
    completion exited;
};
constexpr unsigned IO_SQ_THREAD_SHOULD_STOP = 0;
constexpr unsigned IO_SQ_THREAD_SHOULD_PARK = 1;
// Entries a ring may submit per round while more than one ring shares the thread.
constexpr u32 IORING_SQPOLL_CAP_ENTRIES_VALUE = 8;
constexpr unsigned IORING_TW_CAP_ENTRIES_VALUE = 32;
// A task's processor time in microseconds.
u64 io_sq_cpu_usec(task_struct *tsk);
int io_sq_offload_create(io_ring_ctx *ctx, ring_params *p);
void io_sq_thread_finish(io_ring_ctx *ctx);
void io_sq_thread_park(io_sq_data *sqd);
void io_sq_thread_unpark(io_sq_data *sqd);
void io_sq_thread_stop(io_sq_data *sqd);
void io_put_sq_data(io_sq_data *sqd);
int io_sqpoll_wait_sq(io_ring_ctx *ctx);
int io_sqpoll_wq_cpu_affinity(io_ring_ctx *ctx, const cpumask *mask);
void io_sq_thread_cancel_ring_work(io_ring_ctx *ctx);
// One round of the thread over its rings (submit, then task work): whether it did anything.
bool io_sq_thread_round(io_sq_data *sqd, llist_node **retry);
// The entries a ring may submit in one round of its thread.
u32 io_sqring_entries_capped(io_ring_ctx *ctx, io_sq_data *sqd);

inline bool io_ring_state(io_ring_ctx *ctx, u32 bit) { return READ_ONCE(ctx->state) & bit; }
inline void io_ring_state_set(io_ring_ctx *ctx, u32 bit) { ctx->state |= bit; }
inline void io_ring_state_clear(io_ring_ctx *ctx, u32 bit) { ctx->state &= ~bit; }

} // namespace vorel

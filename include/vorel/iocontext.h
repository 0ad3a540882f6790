// Per-task I/O contexts (block/blk-ioc.cpp): a task's I/O priority and, for schedulers that
// keep per-task state, one record per request queue the task used.  Threads created with
// CLONE_SHARE_IO share one context.
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>
#include <vorel/xarray.h>

namespace vorel {

struct request_queue;
struct task_struct;
struct io_context;
struct kmem_cache;

constexpr u32 ICQ_EXITED = 1u << 2;
constexpr u32 ICQ_DESTROYED = 1u << 3;

// The head of a scheduler's per-task, per-queue record.
struct io_cq {
    request_queue *q;
    io_context *ioc;
    list_head q_node;
    union {
        list_head ioc_node;
        struct { // once destroyed: freed into its cache after a grace period
            ::vorel::rcu_head rcu_head;
            kmem_cache *cache;
        } dead;
    };
    u32 flags;
};

struct io_context {
    atomic_long_t refcount;
    atomic_t active_ref;
    u16 ioprio;
    spinlock_t lock;
    xarray icq_tree;
    io_cq *icq_hint;
    list_head icq_list;
    work_item release_work;
};
using blkdev_ioc = io_context;


int blk_ioc_init();
io_context *alloc_io_context(gfp_t gfp, int node);
void get_io_context(io_context *ioc);
void put_io_context(io_context *ioc);
io_cq *ioc_lookup_icq(request_queue *q);
io_cq *ioc_find_get_icq(request_queue *q);
void ioc_clear_queue(request_queue *q);
void exit_io_context(task_struct *task);
int __copy_io(u64 clone_flags, task_struct *tsk);
int set_task_ioprio(task_struct *task, int ioprio);

} // namespace vorel

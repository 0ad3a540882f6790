// Native asynchronous I/O (fs/aio.cpp): contexts with a completion ring mapped into the process
// (a page-cache file of the internal "aio" file system), requests submitted into them (reads,
// writes, fsync and one-shot poll) whose events are posted into the ring when they finish, and
// the waiting, cancellation and destruction of contexts.
#pragma once

#include <vorel/completion.h>
#include <vorel/cred.h>
#include <vorel/fs.h>
#include <vorel/ktime.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/percpu-refcount.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/aio_abi.h>

namespace vorel {

struct pt_regs;
struct mm_struct;
struct folio;
struct eventfd_ctx;
struct kioctx;

// Events per ring page; the header takes slot 0 of page 0.
constexpr unsigned AIO_EVENTS_PER_PAGE = 4096 / sizeof(aio_event_record);
constexpr unsigned AIO_RING_PAGES = 8; // the built-in folio array
constexpr unsigned long AIO_RING_MAGIC_V = AIO_RING_MAGIC;

// The contexts of one address space: capacity, then the pointers (4 at first, growing by 4x).
struct kioctx_table {
    rcu_head rcu;
    unsigned nr;
    kioctx *table[];
};

// The wait of io_destroy (count 1) and of process exit (count = the table's capacity).
struct ctx_rq_wait {
    completion comp;
    atomic_t count;
};

struct kioctx {
    percpu_ref users;
    atomic_t dead;
    percpu_ref reqs;
    unsigned long user_id; // the handle: the ring's address
    unsigned *cpu_reqs_available; // per-processor slot cache
    unsigned req_batch;
    unsigned max_reqs; // what the caller asked for: charged against fs.aio-max-nr
    unsigned nr_events; // ring slots
    unsigned long mmap_base;
    unsigned long mmap_size;
    folio **ring_folios;
    unsigned nr_pages;
    rcu_work free_rwork;
    ctx_rq_wait *rq_wait;
    spinlock_t ctx_lock; // active_reqs (interrupts off)
    atomic_t reqs_available;
    list_head active_reqs;
    mutex ring_lock; // ring readers, setup and migration
    wait_queue_head wait;
    spinlock_t completion_lock; // tail and completed_events (interrupts off)
    unsigned tail;
    unsigned completed_events;
    folio *internal_folios[AIO_RING_PAGES];
    struct file *aio_ring_file;
    unsigned id;
};

// One request.  The operation's part comes first, each beginning with the file.
struct aio_kiocb;
using kiocb_cancel_fn = int (*)(kiocb *);

struct fsync_iocb {
    struct file *file;
    work_item work;
    bool datasync;
    cred *creds;
};

struct poll_iocb {
    struct file *file;
    wait_queue_head *head;
    u32 events;
    bool cancelled;
    bool work_scheduled;
    bool work_need_resched;
    wait_queue_entry wait;
    work_item work;
};

struct aio_kiocb {
    union {
        struct file *ki_filp;
        kiocb rw;
        fsync_iocb fsync;
        poll_iocb poll;
    };
    kioctx *ki_ctx;
    kiocb_cancel_fn ki_cancel;
    aio_event_record ki_res;
    list_head ki_list; // on the context's active list while cancellable
    refcount_t ki_refcnt;
    eventfd_ctx *ki_eventfd;
};

// The system calls: io_setup (227), io_destroy (228), io_getevents with 32-bit times (229),
// io_submit (230), io_cancel (231), io_pgetevents with 32-bit times (388) and 64-bit (416).
long sys_io_setup(const pt_regs *regs);
long sys_io_destroy(const pt_regs *regs);
long sys_io_getevents_time32(const pt_regs *regs);
long sys_io_submit(const pt_regs *regs);
long sys_io_cancel(const pt_regs *regs);
long sys_io_pgetevents_time32(const pt_regs *regs);
long sys_io_pgetevents(const pt_regs *regs);

// The cores, with the arguments as the calls take them.
long do_io_setup(unsigned nr_events, unsigned long *ctxp);
long do_io_destroy(unsigned long ctx);
long do_io_submit(unsigned long ctx_id, long nr, u32 *iocbpp);
long do_io_cancel(unsigned long ctx_id, aio_iocb_record *iocb);
// until: relative nanoseconds of the monotonic clock, KTIME_MAX for no limit.
long do_io_getevents(unsigned long ctx_id, long min_nr, long nr, aio_event_record *events, ktime_t until);

// The context of a handle with a users reference, or null.
kioctx *lookup_ioctx(unsigned long ctx_id);
int kill_ioctx(mm_struct *mm, kioctx *ctx, ctx_rq_wait *wait);
// The teardown of an address space: every context killed and its requests waited for.
void exit_aio(mm_struct *mm);

// Slot accounting.
bool __get_reqs_available(kioctx *ctx);
void put_reqs_available(kioctx *ctx, unsigned nr);
void refill_reqs_available(kioctx *ctx, unsigned head, unsigned tail);

// Drivers whose reads or writes can be cancelled register the cancel operation here.
void kiocb_set_cancel_fn(kiocb *iocb, kiocb_cancel_fn cancel);

// The ring file's migration of a page.
int aio_migrate_folio(address_space *mapping, folio *dst, folio *src, enum migrate_mode mode);

// Start-up: the caches, the "aio" mount and the sysctls.
int aio_setup();

// fs.aio-nr and fs.aio-max-nr.
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

} // namespace vorel

// Wait queues: where a task that must sleep until something happens meets the code that makes
// it happen.  The waiter puts an entry on the object's wait_queue_head, sets its state and
// schedules; the waker walks the queue and calls each entry's wake callback.  Queue order,
// front to back: priority entries in the order they were added, then entries added
// non-exclusively (newest first), then exclusive ones (oldest first).  The lock takes no
// storage on this processor: holding it means interrupts off and the preemption count raised.
#pragma once

#include <vorel/list.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>

namespace vorel {

struct wait_queue_entry;
struct lock_class_key;

// Called as func(entry, mode, wake_flags, key): > 0 woken, 0 not (does not count), < 0 stops
// the walk.
using wait_queue_func_t = int (*)(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

// Entry flags.  0x04 and 0x08 belong to owners of their own callbacks.
constexpr unsigned int WQ_FLAG_EXCLUSIVE = 0x01;
constexpr unsigned int WQ_FLAG_WOKEN = 0x02;
constexpr unsigned int WQ_FLAG_CUSTOM = 0x04;
constexpr unsigned int WQ_FLAG_DONE = 0x08;
constexpr unsigned int WQ_FLAG_PRIORITY = 0x10;

// The poll bits __wake_up_pollfree passes as its key.
constexpr unsigned long POLLHUP_BIT = 0x10;
constexpr unsigned long POLLFREE_BIT = 0x4000;

struct wait_queue_entry {
    unsigned int flags;
    void *private_; // the waiting task, or what the callback's owner keeps there
    wait_queue_func_t func;
    list_head entry; // self-linked while on no queue
};

struct wait_queue_head {
    spinlock_t lock;
    list_head head;
};

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {.lock = {}, .head = LIST_HEAD_INIT((name).head)}
#define DECLARE_WAIT_QUEUE_HEAD(name) ::vorel::wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

// Empties the list; the name and lock-class key are accepted and not used.
void __init_waitqueue_head(wait_queue_head *wq_head, const char *name, lock_class_key *key);
#define init_waitqueue_head(wq_head) ::vorel::__init_waitqueue_head((wq_head), #wq_head, nullptr)

int default_wake_function(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);
int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);
int woken_wake_function(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

inline void init_waitqueue_entry(wait_queue_entry *wq_entry, task_struct *p)
{
    wq_entry->flags = 0;
    wq_entry->private_ = p;
    wq_entry->func = default_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}
inline void init_waitqueue_func_entry(wait_queue_entry *wq_entry, wait_queue_func_t func)
{
    wq_entry->flags = 0;
    wq_entry->private_ = nullptr;
    wq_entry->func = func;
    INIT_LIST_HEAD(&wq_entry->entry);
}
// flags as given, the current task, autoremove_wake_function, unlinked.
void init_wait_entry(wait_queue_entry *wq_entry, int flags);

#define DECLARE_WAITQUEUE(name, tsk)                                                               \
    ::vorel::wait_queue_entry name = {0, (tsk), ::vorel::default_wake_function, LIST_HEAD_INIT((name).entry)}
#define DEFINE_WAIT_FUNC(name, function)                                                           \
    ::vorel::wait_queue_entry name = {0, current, (function), LIST_HEAD_INIT((name).entry)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, ::vorel::autoremove_wake_function)

// Someone waits (read without the lock: the caller orders its condition store before it, or
// uses wq_has_sleeper, which does).
inline bool waitqueue_active(wait_queue_head *wq_head) { return !list_empty(&wq_head->head); }
inline bool wq_has_single_sleeper(wait_queue_head *wq_head) { return list_is_singular(&wq_head->head); }
inline bool wq_has_sleeper(wait_queue_head *wq_head)
{
    smp_mb();
    return waitqueue_active(wq_head);
}

// Membership (each takes the queue lock).
void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void add_wait_queue_priority(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// 0, or -EBUSY when a priority entry is already first (the entry stays unqueued).
int add_wait_queue_priority_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// Unlinks with poisoned links: the entry must be initialised again before it is queued again.
void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);

// Lock held: in front of everything but the priority entries (the front without any).
void __add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
inline void __add_wait_queue_entry_tail(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    list_add_tail(&wq_entry->entry, &wq_head->head);
}
inline void __remove_wait_queue(wait_queue_head *, wait_queue_entry *wq_entry) { list_del(&wq_entry->entry); }

// Sleeping: prepare, test the condition, schedule, and finally finish.
void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
// True when the queue was empty before the entry was added.
bool prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
// 0, or -ERESTARTSYS with the entry unlinked and the state unchanged when a signal is pending
// for state.
long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// Called with the queue lock held (do_wait_intr_irq: taken with interrupts disabled); sleeps
// once with the lock released; -ERESTARTSYS (lock still held) when a signal is pending.
int do_wait_intr(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
int do_wait_intr_irq(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// Sleeps for at most timeout jiffies unless the entry was woken meanwhile; returns what is left.
long wait_woken(wait_queue_entry *wq_entry, unsigned mode, long timeout);

// Waking: every non-exclusive entry and at most nr exclusive ones (0: all) whose task is in one
// of the states of mode; returns how many exclusive entries accepted.
int __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr, void *key);
void __wake_up_on_current_cpu(wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode);
void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key);
// The object is going away: wakes everyone with the poll-free key; the queue must end empty.
void __wake_up_pollfree(wait_queue_head *wq_head);

#define wake_up(x) ::vorel::__wake_up((x), ::vorel::TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) ::vorel::__wake_up((x), ::vorel::TASK_NORMAL, (nr), nullptr)
#define wake_up_all(x) ::vorel::__wake_up((x), ::vorel::TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) ::vorel::__wake_up_locked((x), ::vorel::TASK_NORMAL, 1)
#define wake_up_all_locked(x) ::vorel::__wake_up_locked((x), ::vorel::TASK_NORMAL, 0)
#define wake_up_interruptible(x) ::vorel::__wake_up((x), ::vorel::TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) ::vorel::__wake_up((x), ::vorel::TASK_INTERRUPTIBLE, (nr), nullptr)
#define wake_up_interruptible_all(x) ::vorel::__wake_up((x), ::vorel::TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) ::vorel::__wake_up_sync((x), ::vorel::TASK_INTERRUPTIBLE)

// The wait-until-condition loop: condition is tested after each preparation, so a wake-up
// between the test and the sleep is never lost.  The result is 0 once the condition holds,
// -ERESTARTSYS when a signal ended an interruptible or killable wait, or (timed) the jiffies
// left, at least 1, with 0 on time-out.
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd)                              \
    ___wait_event_steps(wq_head, condition, state, exclusive, ret, cmd, ::vorel::init_wait_entry,      \
                        ::vorel::prepare_to_wait_event, ::vorel::finish_wait, false)
// retest_after_cmd (a constant): the condition is also tested right after cmd, and a holding
// condition ends the wait there, for forms whose condition does not change __ret.
#define ___wait_event_steps(wq_head, condition, state, exclusive, ret, cmd, init, prepare, finish, retest_after_cmd) \
    ({                                                                                             \
        ::vorel::wait_queue_entry __wq_entry;                                                      \
        long __ret = (ret);                                                                        \
        init(&__wq_entry, (exclusive) ? ::vorel::WQ_FLAG_EXCLUSIVE : 0);                           \
        for (;;) {                                                                                 \
            long __int = prepare(&(wq_head), &__wq_entry, (state));                                \
            if (condition)                                                                         \
                break;                                                                             \
            if (__int) {                                                                           \
                __ret = __int; /* the entry is off the queue already */                            \
                break;                                                                             \
            }                                                                                      \
            cmd;                                                                                   \
            if ((retest_after_cmd) && (condition))                                                 \
                break;                                                                             \
        }                                                                                          \
        finish(&(wq_head), &__wq_entry);                                                           \
        __ret;                                                                                     \
    })

#define wait_event(wq_head, condition)                                                             \
    do {                                                                                           \
        if (condition)                                                                             \
            break;                                                                                 \
        (void)___wait_event(wq_head, condition, ::vorel::TASK_UNINTERRUPTIBLE, 0, 0, ::vorel::schedule()); \
    } while (0)
#define wait_event_interruptible(wq_head, condition)                                               \
    ((condition) ? 0 : int(___wait_event(wq_head, condition, ::vorel::TASK_INTERRUPTIBLE, 0, 0, ::vorel::schedule())))
#define wait_event_killable(wq_head, condition)                                                    \
    ((condition) ? 0 : int(___wait_event(wq_head, condition, ::vorel::TASK_KILLABLE, 0, 0, ::vorel::schedule())))

// The timed forms: the condition test counts as true once the time is used up (__ret is the
// time left of the enclosing form), and a condition that holds reports at least 1.
#define ___wait_cond_timeout(condition)                                                            \
    ({                                                                                             \
        bool __cond = (condition);                                                                 \
        if (__cond && !__ret)                                                                      \
            __ret = 1;                                                                             \
        __cond || !__ret;                                                                          \
    })
#define __wait_event_timeout_state(wq_head, condition, state, timeout)                             \
    ___wait_event(wq_head, ___wait_cond_timeout(condition), state, 0, timeout,                     \
                  __ret = ::vorel::schedule_timeout(__ret))
#define __wait_event_timeout_form(wq_head, condition, state, timeout)                              \
    ({                                                                                             \
        long __ret = (timeout);                                                                    \
        if (!___wait_cond_timeout(condition))                                                      \
            __ret = __wait_event_timeout_state(wq_head, condition, state, timeout);                \
        __ret;                                                                                     \
    })
#define wait_event_timeout(wq_head, condition, timeout)                                            \
    __wait_event_timeout_form(wq_head, condition, ::vorel::TASK_UNINTERRUPTIBLE, timeout)
#define wait_event_interruptible_timeout(wq_head, condition, timeout)                              \
    __wait_event_timeout_form(wq_head, condition, ::vorel::TASK_INTERRUPTIBLE, timeout)

} // namespace vorel

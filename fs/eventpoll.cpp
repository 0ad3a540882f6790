// epoll: an instance ("[eventpoll]" file) keeps the files it watches in a red-black tree keyed
// by (file, descriptor) and a ready list that the files' wake-ups fill through the callback
// queued on each of their wait queues, so a wait costs O(1) per ready event, not a scan of the
// set.  While events are collected (a scan) the ready list is moved aside and new arrivals are
// parked on the overflow chain, which the end of the scan puts back in arrival order.
//
// Instances may watch instances.  Adds that could make a loop or too many wake-up paths run a
// full check under the global nesting mutex: the chain of instances may be at most 4 deep, and
// a plain file may be reached upward through at most 500, 100, 50 and 10 paths of lengths 1 to
// 4.  The watched-by lists are walked under RCU there, so items and instances are freed after a
// grace period.
//
// Lock order: the nesting mutex, instance mutexes from outer to inner, a watched file's lock (its
// list of items), an instance's ready lock (interrupts off).  Wake-up callbacks take only the
// ready lock.  A watched file is referenced only while it is polled: its last close finds its
// items through the file and takes them out (eventpoll_release_file), and removals that meet a
// file already being released leave the item to that path.
#include <asm/ptrace.h>
#include <vorel/anon_inodes.h>
#include <vorel/bug.h>
#include <vorel/busy_poll.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/eventpoll.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/mmzone.h>
#include <vorel/mutex.h>
#include <vorel/poll.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/signal_syscalls.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/sysctl.h>
#include <vorel/time.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>

#include "eventpoll.h"

namespace vorel {

static_assert(EP_CLOEXEC == O_CLOEXEC);
static_assert(POLL_KEY_FREE == POLLFREE_BIT && POLL_KEY_BUSY_LOOP == 0x8000);
static_assert(EP_PRIVATE_BITS == 0xf0000000u && EP_MAX_EVENTS == 134217727);

namespace {

// The events an exclusive item may want: in, out, error, hang-up and the flags that go with it.
constexpr u32 EP_EXCLUSIVE_OK_BITS = EP_EXCLUSIVE_WAKE | POLLIN | POLLOUT | POLLERR | POLLHUP | EP_WAKE_LOCK |
                                     EP_EDGE_TRIGGERED;
static_assert(~EP_EXCLUSIVE_OK_BITS == 0x4fffffe2u);
// The part of a wake-up key an exclusive item is judged on.
constexpr u32 EP_INOUT_BITS = POLLIN | POLLOUT;
// The waker's sync flag as the wait queue passes it to wake functions.
constexpr int EP_WAKE_SYNC = 0x10;

// The "inactive" value of the overflow chain, of an item's chain link and of the check list.
template <typename T> inline T *ep_unactive() { return reinterpret_cast<T *>(~uintptr_t(0)); }

} // namespace

namespace {

kmem_cache *epi_cache, *pwq_cache, *ephead_cache;

// Serialises adds that need a full check, and the check's global state.
DEFINE_MUTEX(epnested_mutex);
u64 loop_check_gen = 0;
epoll_instance *inserting_into;
epoll_file_head *tfile_check_list = ep_unactive<epoll_file_head>();
// Wake-up paths per length 0 to 4; length 0 has no limit.
constexpr int PATH_ARR_SIZE = 5;
constexpr int path_limits[PATH_ARR_SIZE] = {0, 500, 100, 50, 10};
int path_count[PATH_ARR_SIZE];

// A file's own lock over its list of items (a spin lock takes no storage on this processor, so
// all files share one).
DEFINE_SPINLOCK(ep_file_lock);

inline bool ep_is_linked(const epoll_item *epi) { return !list_empty(&epi->rdllink); }

inline bool ep_events_available(epoll_instance *ep)
{
    return !list_empty_careful(&ep->rdllist) || READ_ONCE(ep->ovflist) != ep_unactive<epoll_item>();
}

int epoll_mutex_lock(mutex *m, bool nonblock)
{
    if (!nonblock) {
        mutex_lock(m);
        return 0;
    }
    return mutex_trylock(m) ? 0 : -EAGAIN;
}

// ---- Busy polling ----------------------------------------------------------------------------

bool ep_busy_loop_on(epoll_instance *ep)
{
    return READ_ONCE(ep->busy_poll_usecs) || READ_ONCE(ep->prefer_busy_poll) || net_busy_loop_on();
}

bool ep_busy_loop_end(void *p, unsigned long start_time)
{
    auto *ep = static_cast<epoll_instance *>(p);
    if (ep_events_available(ep))
        return true;
    unsigned long usecs = READ_ONCE(ep->busy_poll_usecs);
    if (!usecs)
        usecs = READ_ONCE(sysctl_net_busy_poll);
    if (!usecs)
        return true;
    return long(busy_loop_current_time() - (start_time + usecs)) > 0;
}

// true when the busy loop found events.
bool ep_busy_loop(epoll_instance *ep)
{
    unsigned int napi_id = READ_ONCE(ep->napi_id);
    u16 budget = READ_ONCE(ep->busy_poll_budget);
    bool prefer = READ_ONCE(ep->prefer_busy_poll);
    if (!budget)
        budget = BUSY_POLL_BUDGET;
    if (!napi_id_valid(napi_id) || !ep_busy_loop_on(ep))
        return false;
    napi_busy_loop(napi_id, ep_busy_loop_end, ep, prefer, budget);
    if (ep_events_available(ep))
        return true;
    if (prefer)
        napi_resume_irqs(napi_id);
    // Forgotten until a ready socket brings one back.
    WRITE_ONCE(ep->napi_id, 0);
    return false;
}

void ep_set_busy_poll_napi_id(epoll_item *epi)
{
    epoll_instance *ep = epi->ep;
    if (!ep_busy_loop_on(ep))
        return;
    unsigned int napi_id = sock_file_napi_id(epi->file);
    if (napi_id_valid(napi_id) && napi_id != READ_ONCE(ep->napi_id))
        WRITE_ONCE(ep->napi_id, napi_id);
}

void ep_suspend_napi_irqs(epoll_instance *ep)
{
    unsigned int napi_id = READ_ONCE(ep->napi_id);
    if (napi_id_valid(napi_id) && READ_ONCE(ep->prefer_busy_poll))
        napi_suspend_irqs(napi_id);
}

void ep_resume_napi_irqs(epoll_instance *ep)
{
    unsigned int napi_id = READ_ONCE(ep->napi_id);
    if (napi_id_valid(napi_id) && READ_ONCE(ep->prefer_busy_poll))
        napi_resume_irqs(napi_id);
}

// ---- Instances and items ---------------------------------------------------------------------

void ep_free_rcu(rcu_head *head) { kfree(container_of(head, epoll_instance, rcu)); }

void ep_free(epoll_instance *ep)
{
    ep_resume_napi_irqs(ep);
    free_uid(ep->user);
    call_rcu(&ep->rcu, ep_free_rcu);
}

inline void ep_get(epoll_instance *ep) { refcount_inc(&ep->refcount); }

// Drops a reference: true when it was the last, and the caller frees the instance.
inline bool ep_refcount_dec_and_test(epoll_instance *ep) { return refcount_dec_and_test(&ep->refcount); }

void epi_rcu_free(rcu_head *head)
{
    epoll_item *epi = container_of(head, epoll_item, rcu);
    kmem_cache_free(epi_cache, epi);
}

void free_ephead(epoll_file_head *head)
{
    if (head)
        kmem_cache_free(ephead_cache, head);
}

inline int ep_cmp_ffd(const struct file *f1, int fd1, const struct file *f2, int fd2)
{
    if (f1 != f2)
        return uintptr_t(f1) > uintptr_t(f2) ? 1 : -1;
    return fd1 - fd2;
}

void ep_rbtree_insert(epoll_instance *ep, epoll_item *epi)
{
    rbtree_node **p = &ep->rbr.root.node, *parent = nullptr;
    bool leftmost = true;
    while (*p) {
        parent = *p;
        epoll_item *epic = rb_entry(parent, &epoll_item::rbn);
        if (ep_cmp_ffd(epi->file, epi->fd, epic->file, epic->fd) > 0) {
            p = &parent->right;
            leftmost = false;
        } else {
            p = &parent->left;
        }
    }
    rb_link_node(&epi->rbn, parent, p);
    rb_insert_color_cached(&epi->rbn, &ep->rbr, leftmost);
}

epoll_item *ep_find(epoll_instance *ep, struct file *file, int fd)
{
    for (rbtree_node *rbp = ep->rbr.root.node; rbp;) {
        epoll_item *epi = rb_entry(rbp, &epoll_item::rbn);
        int kcmp = ep_cmp_ffd(file, fd, epi->file, epi->fd);
        if (kcmp > 0)
            rbp = rbp->right;
        else if (kcmp < 0)
            rbp = rbp->left;
        else
            return epi;
    }
    return nullptr;
}

// A reference on the watched file, or null when it is already being released.
struct file *epi_fget(const epoll_item *epi)
{
    struct file *file = epi->file;
    if (!file_ref_get(&file->f_ref))
        return nullptr;
    return file;
}

void ep_remove_wait_queue(epoll_wait_link *pwq)
{
    rcu_read_lock();
    // A queue that announced its end has already unhooked this link.
    wait_queue_head *whead = READ_ONCE(pwq->whead);
    if (whead)
        remove_wait_queue(whead, &pwq->wait);
    rcu_read_unlock();
}

void ep_unregister_pollwait(epoll_instance *, epoll_item *epi)
{
    epoll_wait_link **p = &epi->pwqlist;
    while (epoll_wait_link *pwq = *p) {
        *p = pwq->next;
        ep_remove_wait_queue(pwq);
        kmem_cache_free(pwq_cache, pwq);
    }
}

// Takes the item out of the instance (mutex held).  Unless forced (the file's own release), a
// file already being released is left alone: its release finishes the job.  true when this
// dropped the instance's last reference.
bool __ep_remove(epoll_instance *ep, epoll_item *epi, bool force)
{
    ep_unregister_pollwait(ep, epi);
    struct file *file = epi->file;
    if (!force && !epi_fget(epi))
        return false;

    epoll_file_head *to_free = nullptr;
    spin_lock(&ep_file_lock);
    hlist_head *head = file->f_ep;
    if (head->first == &epi->fllink && !epi->fllink.next) {
        // The file's last item: the file is no longer watched.
        WRITE_ONCE(file->f_ep, nullptr);
        if (!is_file_epoll(file)) {
            auto *v = container_of(head, epoll_file_head, epitems);
            // A head on the check list is freed when the list is cleared.
            if (!READ_ONCE(v->next))
                to_free = v;
        }
    }
    hlist_del_rcu(&epi->fllink);
    spin_unlock(&ep_file_lock);
    free_ephead(to_free);

    rb_erase_cached(&epi->rbn, &ep->rbr);
    write_lock_irq(&ep->lock);
    if (ep_is_linked(epi))
        list_del_init(&epi->rdllink);
    write_unlock_irq(&ep->lock);

    call_rcu(&epi->rcu, epi_rcu_free);
    atomic_long_dec(&ep->user->epoll_watches);
    if (!force)
        fput(file);
    return ep_refcount_dec_and_test(ep);
}

// A removal that cannot drop the last reference (the caller holds the instance file's).
void ep_remove_safe(epoll_instance *ep, epoll_item *epi) { WARN_ON_ONCE(__ep_remove(ep, epi, false)); }

// ---- Wake-ups --------------------------------------------------------------------------------

// Wakes the pollers of the instance file.
void ep_poll_safewake(epoll_instance *ep, u32 uring_bit)
{
    __wake_up(&ep->poll_wait, TASK_NORMAL, 1, poll_to_key(POLLIN | uring_bit));
}

inline epoll_wait_link *ep_pwq_from_wait(wait_queue_entry *p) { return container_of(p, epoll_wait_link, wait); }

int ep_poll_callback(wait_queue_entry *wait, unsigned, int sync, void *key)
{
    epoll_wait_link *pwq = ep_pwq_from_wait(wait);
    epoll_item *epi = pwq->base;
    epoll_instance *ep = epi->ep;
    u32 pollflags = key_to_poll(key);
    int ewake = 0;
    bool pwake = false;

    unsigned long flags;
    read_lock_irqsave(&ep->lock, flags);
    ep_set_busy_poll_napi_id(epi);
    // A one-shot item already delivered wants nothing until modified; a key that names events
    // the item does not want is not for it.
    if (!(epi->event.events & ~EP_PRIVATE_BITS) || (pollflags && !(pollflags & epi->event.events)))
        goto out_unlock;
    if (READ_ONCE(ep->ovflist) != ep_unactive<epoll_item>()) {
        // A scan is running: park the item on the overflow chain.
        if (epi->next == ep_unactive<epoll_item>()) {
            epi->next = READ_ONCE(ep->ovflist);
            WRITE_ONCE(ep->ovflist, epi);
        }
    } else if (!ep_is_linked(epi)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
    }
    if (waitqueue_active(&ep->wq)) {
        if ((epi->event.events & EP_EXCLUSIVE_WAKE) && !(pollflags & POLL_KEY_FREE)) {
            switch (pollflags & EP_INOUT_BITS) {
            case POLLIN:
                if (epi->event.events & POLLIN)
                    ewake = 1;
                break;
            case POLLOUT:
                if (epi->event.events & POLLOUT)
                    ewake = 1;
                break;
            case 0:
                ewake = 1;
                break;
            }
        }
        if (sync & EP_WAKE_SYNC)
            __wake_up_sync(&ep->wq, TASK_NORMAL);
        else
            __wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
    }
    if (waitqueue_active(&ep->poll_wait))
        pwake = true;
out_unlock:
    read_unlock_irqrestore(&ep->lock, flags);
    if (pwake)
        ep_poll_safewake(ep, pollflags & EP_URING_WAKE);
    if (!(epi->event.events & EP_EXCLUSIVE_WAKE))
        ewake = 1;
    if (pollflags & POLL_KEY_FREE) {
        // The queue is about to be freed: unhook, and never touch it again.
        list_del_init(&wait->entry);
        WRITE_ONCE(pwq->whead, static_cast<wait_queue_head *>(nullptr));
    }
    return ewake;
}

// The queueing table of an insertion: one wait link per wait queue the target offers.
struct ep_pqueue {
    poll_table pt;
    epoll_item *epi; // null once an allocation failed
};

void ep_ptable_queue_proc(struct file *, wait_queue_head *whead, poll_table *pt)
{
    ep_pqueue *epq = container_of(pt, ep_pqueue, pt);
    epoll_item *epi = epq->epi;
    if (unlikely(!epi))
        return;
    auto *pwq = static_cast<epoll_wait_link *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
    if (unlikely(!pwq)) {
        epq->epi = nullptr;
        return;
    }
    init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
    pwq->whead = whead;
    pwq->base = epi;
    if (epi->event.events & EP_EXCLUSIVE_WAKE)
        add_wait_queue_exclusive(whead, &pwq->wait);
    else
        add_wait_queue(whead, &pwq->wait);
    pwq->next = epi->pwqlist;
    epi->pwqlist = pwq;
}

// ---- Scans -----------------------------------------------------------------------------------

void ep_start_scan(epoll_instance *ep, list_head *txlist)
{
    write_lock_irq(&ep->lock);
    list_splice_init(&ep->rdllist, txlist);
    WRITE_ONCE(ep->ovflist, static_cast<epoll_item *>(nullptr));
    write_unlock_irq(&ep->lock);
}

void ep_done_scan(epoll_instance *ep, list_head *txlist)
{
    write_lock_irq(&ep->lock);
    // The chain is newest first: adding each at the head leaves them in arrival order.
    epoll_item *nepi = READ_ONCE(ep->ovflist);
    for (epoll_item *epi; (epi = nepi) != nullptr; nepi = epi->next, epi->next = ep_unactive<epoll_item>()) {
        if (!ep_is_linked(epi))
            list_add(&epi->rdllink, &ep->rdllist);
    }
    WRITE_ONCE(ep->ovflist, ep_unactive<epoll_item>());
    // What the scan did not reach goes in front.
    list_splice(txlist, &ep->rdllist);
    if (!list_empty(&ep->rdllist) && waitqueue_active(&ep->wq))
        __wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
    write_unlock_irq(&ep->lock);
}

unsigned int __ep_eventpoll_poll(struct file *file, poll_table *wait, int depth);

// The item's wanted events that its file reports now (0 when the file is being released).
u32 ep_item_poll(const epoll_item *epi, poll_table *pt, int depth)
{
    struct file *file = epi_fget(epi);
    if (!file)
        return 0;
    pt->_key = epi->event.events;
    u32 res;
    if (!is_file_epoll(file))
        res = vfs_poll(file, pt);
    else
        res = __ep_eventpoll_poll(file, pt, depth);
    fput(file);
    return res & epi->event.events;
}

unsigned int __ep_eventpoll_poll(struct file *file, poll_table *wait, int depth)
{
    auto *ep = static_cast<epoll_instance *>(file->private_data);
    poll_wait(file, &ep->poll_wait, wait);
    // The items are asked without queueing.
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    LIST_HEAD(txlist);
    unsigned int res = 0;
    mutex_lock(&ep->mtx);
    ep_start_scan(ep, &txlist);
    for (epoll_item *epi : list_entries_safe(&txlist, &epoll_item::rdllink)) {
        if (ep_item_poll(epi, &pt, depth + 1)) {
            res = POLLIN | POLLRDNORM;
            break;
        }
        // No longer ready.
        list_del_init(&epi->rdllink);
    }
    ep_done_scan(ep, &txlist);
    mutex_unlock(&ep->mtx);
    return res;
}

unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait) { return __ep_eventpoll_poll(file, wait, 0); }

// Writes bytes 0-3 and 8-15 of the record; false on a fault.
bool epoll_put_uevent(u32 revents, u64 data, epoll_event_record *uevent)
{
    return !copy_to_user(&uevent->events, &revents, sizeof(revents)) &&
           !copy_to_user(&uevent->data, &data, sizeof(data));
}

int ep_send_events(epoll_instance *ep, epoll_event_record *events, int maxevents)
{
    if (fatal_signal_pending(current))
        return -EINTR;
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    LIST_HEAD(txlist);
    int res = 0;
    mutex_lock(&ep->mtx);
    ep_start_scan(ep, &txlist);
    for (epoll_item *epi : list_entries_safe(&txlist, &epoll_item::rdllink)) {
        if (res >= maxevents)
            break;
        list_del_init(&epi->rdllink);
        u32 revents = ep_item_poll(epi, &pt, 1);
        if (!revents)
            continue; // no longer ready
        if (!epoll_put_uevent(revents, epi->event.data, &events[res])) {
            list_add(&epi->rdllink, &txlist);
            if (!res)
                res = -EFAULT;
            break;
        }
        res++;
        if (epi->event.events & EP_ONE_SHOT)
            epi->event.events &= EP_PRIVATE_BITS;
        else if (!(epi->event.events & EP_EDGE_TRIGGERED))
            // Level-triggered: reported again by the next wait while the file stays ready.
            list_add_tail(&epi->rdllink, &ep->rdllist);
    }
    ep_done_scan(ep, &txlist);
    mutex_unlock(&ep->mtx);
    if (res > 0)
        ep_suspend_napi_irqs(ep);
    return res;
}

int ep_autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wq_entry, mode, sync, key);
    // Removed here, so the waiter need not retake the ready lock.
    list_del_init(&wq_entry->entry);
    return ret;
}

// Waits for events until the absolute end time (null: no limit; zero: no wait).
int ep_poll(epoll_instance *ep, epoll_event_record *events, int maxevents, timespec64 *timeout)
{
    int timed_out = 0;
    u64 slack = 0;
    ktime_t expires, *to = nullptr;
    if (timeout && (timeout->tv_sec | timeout->tv_nsec)) {
        slack = select_estimate_accuracy(timeout);
        expires = timespec64_to_ktime(*timeout);
        to = &expires;
    } else if (timeout) {
        timed_out = 1;
    }

    bool eavail = ep_events_available(ep);
    for (;;) {
        if (eavail) {
            int res = ep_send_events(ep, events, maxevents);
            if (res)
                return res;
        }
        if (timed_out)
            return 0;
        eavail = ep_busy_loop(ep);
        if (eavail)
            continue;
        if (signal_pending(current))
            return -EINTR;

        wait_queue_entry wait;
        init_waitqueue_entry(&wait, current);
        wait.func = ep_autoremove_wake_function;
        wait.flags = WQ_FLAG_EXCLUSIVE;
        write_lock_irq(&ep->lock);
        __set_current_state(TASK_INTERRUPTIBLE);
        eavail = ep_events_available(ep);
        // At the head, after any priority entries: the newest waiter is woken first.
        if (!eavail)
            __add_wait_queue(&ep->wq, &wait);
        write_unlock_irq(&ep->lock);
        if (!eavail)
            timed_out = !schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS);
        __set_current_state(TASK_RUNNING);

        // Woken (the entry removed itself): events are likely there.
        eavail = true;
        if (!list_empty_careful(&wait.entry)) {
            write_lock_irq(&ep->lock);
            // A wake-up may have come right at the time-out.
            if (timed_out)
                eavail = list_empty(&wait.entry);
            list_del_init(&wait.entry);
            write_unlock_irq(&ep->lock);
        }
    }
}

// ---- Loop and path checks --------------------------------------------------------------------

// Puts a plain file's head on the check list (once).
void list_file(struct file *file)
{
    auto *head = container_of(file->f_ep, epoll_file_head, epitems);
    if (!head->next) {
        head->next = tfile_check_list;
        tfile_check_list = head;
    }
}

void unlist_file(epoll_file_head *head)
{
    epoll_file_head *to_free = head;
    spin_lock(&ep_file_lock);
    if (!hlist_empty(&head->epitems))
        to_free = nullptr; // still the head of a watched file
    WRITE_ONCE(head->next, static_cast<epoll_file_head *>(nullptr));
    spin_unlock(&ep_file_lock);
    free_ephead(to_free);
}

void clear_tfile_check_list()
{
    while (tfile_check_list != ep_unactive<epoll_file_head>()) {
        epoll_file_head *head = tfile_check_list;
        tfile_check_list = head->next;
        unlist_file(head);
    }
}

// The depth of the chain of instances below ep (memoised per generation); more than
// EP_MAX_NESTS when the chain is too deep or reaches the instance being added to.
int ep_loop_check_proc(epoll_instance *ep, int depth)
{
    if (ep->gen == loop_check_gen)
        return ep->loop_check_depth;
    int result = 0;
    mutex_lock(&ep->mtx);
    ep->gen = loop_check_gen;
    for (epoll_item *epi : rb_entries(&ep->rbr, &epoll_item::rbn)) {
        if (is_file_epoll(epi->file)) {
            auto *ep_tovisit = static_cast<epoll_instance *>(epi->file->private_data);
            if (ep_tovisit == inserting_into || depth > EP_MAX_NESTS)
                result = EP_MAX_NESTS + 1;
            else
                result = max(result, ep_loop_check_proc(ep_tovisit, depth + 1) + 1);
            if (result > EP_MAX_NESTS)
                break;
        } else {
            list_file(epi->file);
        }
    }
    ep->loop_check_depth = u8(result);
    mutex_unlock(&ep->mtx);
    return result;
}

// The longest chain of instances above ep (memoised per generation; under RCU).
int ep_get_upwards_depth_proc(epoll_instance *ep, int depth)
{
    if (ep->gen == loop_check_gen)
        return ep->loop_check_depth;
    int result = 0;
    for (epoll_item *epi : hlist_entries_rcu(&ep->refs, &epoll_item::fllink))
        result = max(result, ep_get_upwards_depth_proc(epi->ep, depth + 1) + 1);
    ep->gen = loop_check_gen;
    ep->loop_check_depth = u8(result);
    return result;
}

// 0 when ep may watch to, -1 when that would make a loop or a chain deeper than EP_MAX_NESTS.
int ep_loop_check(epoll_instance *ep, epoll_instance *to)
{
    inserting_into = ep;
    int depth = ep_loop_check_proc(to, 0);
    if (depth > EP_MAX_NESTS)
        return -1;
    rcu_read_lock();
    int upwards_depth = ep_get_upwards_depth_proc(ep, 0);
    rcu_read_unlock();
    return depth + 1 + upwards_depth > EP_MAX_NESTS ? -1 : 0;
}

int path_count_inc(int nests)
{
    if (nests == 0)
        return 0;
    if (++path_count[nests] > path_limits[nests])
        return -1;
    return 0;
}

int reverse_path_check_proc(hlist_head *refs, int depth)
{
    if (depth > EP_MAX_NESTS)
        return -1;
    int error = 0;
    for (epoll_item *epi : hlist_entries_rcu(refs, &epoll_item::fllink)) {
        hlist_head *up = &epi->ep->refs;
        if (hlist_empty(up))
            error = path_count_inc(depth);
        else
            error = reverse_path_check_proc(up, depth + 1);
        if (error)
            break;
    }
    return error;
}

// Counts the wake-up paths up from every file on the check list: -1 when a length has too many.
int reverse_path_check()
{
    for (epoll_file_head *p = tfile_check_list; p != ep_unactive<epoll_file_head>(); p = p->next) {
        for (int &c : path_count)
            c = 0;
        rcu_read_lock();
        int error = reverse_path_check_proc(&p->epitems, 0);
        rcu_read_unlock();
        if (error)
            return error;
    }
    return 0;
}

// ---- Control ---------------------------------------------------------------------------------

// Adds the item to the file's list of items; a plain file gets a head on its first watch.
int attach_epitem(struct file *file, epoll_item *epi)
{
    epoll_file_head *to_free = nullptr;
    hlist_head *head = nullptr;
    if (is_file_epoll(file)) {
        head = &static_cast<epoll_instance *>(file->private_data)->refs;
    } else if (!READ_ONCE(file->f_ep)) {
    allocate:
        to_free = static_cast<epoll_file_head *>(kmem_cache_zalloc(ephead_cache, GFP_KERNEL));
        if (!to_free)
            return -ENOMEM;
        head = &to_free->epitems;
    }
    spin_lock(&ep_file_lock);
    if (!file->f_ep) {
        if (unlikely(!head)) {
            // Another thread removed the last item meanwhile.
            spin_unlock(&ep_file_lock);
            goto allocate;
        }
        WRITE_ONCE(file->f_ep, head);
        to_free = nullptr;
    }
    hlist_add_head_rcu(&epi->fllink, file->f_ep);
    spin_unlock(&ep_file_lock);
    free_ephead(to_free);
    return 0;
}

// With the ready lock: appends a ready item that is not on the list yet and wakes one waiter;
// true when the instance's pollers are to be woken once the lock is dropped.
bool ep_queue_ready_locked(epoll_instance *ep, epoll_item *epi)
{
    if (ep_is_linked(epi))
        return false;
    list_add_tail(&epi->rdllink, &ep->rdllist);
    if (waitqueue_active(&ep->wq))
        __wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
    return waitqueue_active(&ep->poll_wait);
}

int ep_insert(epoll_instance *ep, const epoll_event_record *event, struct file *tfile, int fd, bool full_check,
              bool nonblock)
{
    epoll_instance *tep = is_file_epoll(tfile) ? static_cast<epoll_instance *>(tfile->private_data) : nullptr;

    if (atomic_long_read(&ep->user->epoll_watches) >= long(READ_ONCE(max_user_watches)))
        return -ENOSPC;
    atomic_long_inc(&ep->user->epoll_watches);
    auto *epi = static_cast<epoll_item *>(kmem_cache_zalloc(epi_cache, GFP_KERNEL));
    if (!epi) {
        atomic_long_dec(&ep->user->epoll_watches);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&epi->rdllink);
    epi->ep = ep;
    epi->file = tfile;
    epi->fd = fd;
    epi->event = *event;
    epi->next = ep_unactive<epoll_item>();

    if (tep && epoll_mutex_lock(&tep->mtx, nonblock)) {
        kmem_cache_free(epi_cache, epi);
        atomic_long_dec(&ep->user->epoll_watches);
        return -EAGAIN;
    }
    int error = attach_epitem(tfile, epi);
    if (error) {
        if (tep)
            mutex_unlock(&tep->mtx);
        kmem_cache_free(epi_cache, epi);
        atomic_long_dec(&ep->user->epoll_watches);
        return error;
    }
    if (full_check && !tep)
        list_file(tfile);
    ep_rbtree_insert(ep, epi);
    if (tep)
        mutex_unlock(&tep->mtx);
    ep_get(ep);

    if (unlikely(full_check && reverse_path_check())) {
        ep_remove_safe(ep, epi);
        return -EINVAL;
    }

    ep_pqueue epq;
    epq.epi = epi;
    init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
    u32 revents = ep_item_poll(epi, &epq.pt, 1);
    if (unlikely(!epq.epi)) {
        ep_remove_safe(ep, epi);
        return -ENOMEM;
    }

    bool pwake = false;
    write_lock_irq(&ep->lock);
    ep_set_busy_poll_napi_id(epi);
    if (revents)
        pwake = ep_queue_ready_locked(ep, epi);
    write_unlock_irq(&ep->lock);
    if (pwake)
        ep_poll_safewake(ep, 0);
    return 0;
}

int ep_modify(epoll_instance *ep, epoll_item *epi, const epoll_event_record *event)
{
    epi->event.events = event->events;
    epi->event.data = event->data;
    // The new events are in place before the file is asked, so a wake-up in between is judged
    // on them.
    smp_mb();
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    bool pwake = false;
    if (ep_item_poll(epi, &pt, 1)) {
        write_lock_irq(&ep->lock);
        pwake = ep_queue_ready_locked(ep, epi);
        write_unlock_irq(&ep->lock);
    }
    if (pwake)
        ep_poll_safewake(ep, 0);
    return 0;
}

inline bool ep_op_has_event(int op) { return op != EP_CTL_DEL; }

// ---- The instance file -----------------------------------------------------------------------

void ep_clear_and_put(epoll_instance *ep)
{
    if (waitqueue_active(&ep->poll_wait))
        ep_poll_safewake(ep, 0);
    mutex_lock(&ep->mtx);
    // Unhooked first, so no callback touches an item while the items go.
    for (epoll_item *epi : rb_entries(&ep->rbr, &epoll_item::rbn)) {
        ep_unregister_pollwait(ep, epi);
        cond_resched();
    }
    for (rbtree_node *rbp = rb_first_cached(&ep->rbr), *next; rbp; rbp = next) {
        next = rb_next(rbp);
        ep_remove_safe(ep, rb_entry(rbp, &epoll_item::rbn));
        cond_resched();
    }
    bool dispose = ep_refcount_dec_and_test(ep);
    mutex_unlock(&ep->mtx);
    if (dispose)
        ep_free(ep);
}

int ep_eventpoll_release(inode *, struct file *file)
{
    if (auto *ep = static_cast<epoll_instance *>(file->private_data))
        ep_clear_and_put(ep);
    return 0;
}

void ep_show_fdinfo(seq_file *m, struct file *f)
{
    auto *ep = static_cast<epoll_instance *>(f->private_data);
    mutex_lock(&ep->mtx);
    for (epoll_item *epi : rb_entries(&ep->rbr, &epoll_item::rbn)) {
        inode *inode = epi->file->f_inode;
        seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%llx sdev:%x\n", epi->fd, epi->event.events,
                   static_cast<unsigned long long>(epi->event.data), static_cast<long long>(epi->file->f_pos),
                   static_cast<unsigned long long>(inode->i_ino), inode->i_sb->s_dev);
        if (seq_has_overflowed(m))
            break;
    }
    mutex_unlock(&ep->mtx);
}

long ep_eventpoll_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    if (!is_file_epoll(file))
        return -EINVAL;
    auto *ep = static_cast<epoll_instance *>(file->private_data);
    void *uarg = reinterpret_cast<void *>(arg);
    epoll_params_record params;
    switch (cmd) {
    case EP_IOC_SET_PARAMS:
        if (copy_from_user(&params, uarg, sizeof(params)))
            return -EFAULT;
        if (params.pad || params.busy_poll_usecs > 0x7fffffffu || params.prefer_busy_poll > 1)
            return -EINVAL;
        if (params.busy_poll_budget > NAPI_POLL_WEIGHT && !capable(CAP_NET_ADMIN))
            return -EPERM;
        WRITE_ONCE(ep->busy_poll_usecs, params.busy_poll_usecs);
        WRITE_ONCE(ep->busy_poll_budget, params.busy_poll_budget);
        WRITE_ONCE(ep->prefer_busy_poll, params.prefer_busy_poll != 0);
        return 0;
    case EP_IOC_GET_PARAMS:
        params = {};
        params.busy_poll_usecs = READ_ONCE(ep->busy_poll_usecs);
        params.busy_poll_budget = READ_ONCE(ep->busy_poll_budget);
        params.prefer_busy_poll = READ_ONCE(ep->prefer_busy_poll);
        if (copy_to_user(uarg, &params, sizeof(params)))
            return -EFAULT;
        return 0;
    default:
        return -EINVAL;
    }
}

constinit const file_ops eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .ioctl = ep_eventpoll_ioctl,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

int ep_alloc(epoll_instance **pep)
{
    auto *ep = static_cast<epoll_instance *>(kzalloc(sizeof(epoll_instance), GFP_KERNEL));
    if (unlikely(!ep))
        return -ENOMEM;
    mutex_init(&ep->mtx);
    rwlock_init(&ep->lock);
    init_waitqueue_head(&ep->wq);
    init_waitqueue_head(&ep->poll_wait);
    INIT_LIST_HEAD(&ep->rdllist);
    ep->rbr = RB_ROOT_CACHED;
    ep->ovflist = ep_unactive<epoll_item>();
    ep->user = get_uid(current_cred()->user);
    refcount_set(&ep->refcount, 1);
    *pep = ep;
    return 0;
}

} // namespace

bool is_file_epoll(const struct file *f) { return f->f_op == &eventpoll_fops; }

// ---- Limits ----------------------------------------------------------------------------------

static_assert(sizeof(long) == sizeof(int));
constinit unsigned long max_user_watches = 0;
static constinit unsigned long long_zero = 0;
static constinit unsigned long long_max = 0x7fffffff;

constinit const ctl_table epoll_table[] = {
    {.procname = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(max_user_watches), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .poll = nullptr, .extra1 = &long_zero, .extra2 = &long_max},
};
static_assert(sizeof(epoll_table) / sizeof(epoll_table[0]) == epoll_table_size);

// ---- The calls -------------------------------------------------------------------------------

int do_epoll_create(int flags)
{
    if (flags & ~EP_CLOEXEC)
        return -EINVAL;
    epoll_instance *ep;
    int error = ep_alloc(&ep);
    if (error < 0)
        return error;
    int fd = get_unused_fd_flags(unsigned(O_RDWR | (flags & O_CLOEXEC)));
    if (fd < 0) {
        error = fd;
        goto out_free_ep;
    }
    {
        struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
        if (IS_ERR(file)) {
            error = int(PTR_ERR(file));
            put_unused_fd(unsigned(fd));
            goto out_free_ep;
        }
        ep->file = file;
        fd_install(unsigned(fd), file);
    }
    return fd;
out_free_ep:
    ep_clear_and_put(ep);
    return error;
}

long sys_epoll_create1(const pt_regs *regs) { return do_epoll_create(int(regs->gpr[3])); }

long sys_epoll_create(const pt_regs *regs)
{
    if (int(regs->gpr[3]) <= 0)
        return -EINVAL;
    return do_epoll_create(0);
}

int do_epoll_ctl(int epfd, int op, int fd, epoll_event_record *epds, bool nonblock)
{
    int error = -EBADF;
    bool full_check = false;
    epoll_instance *ep;
    epoll_item *epi;
    ::vorel::fd f = fdget(unsigned(epfd));
    if (fd_empty(f))
        return -EBADF;
    ::vorel::fd tf = fdget(unsigned(fd));
    if (fd_empty(tf))
        goto error_fput;
    error = -EPERM;
    if (!fd_file(tf)->f_op->poll)
        goto error_tgt_fput;
    // This system has no suspend: the wake-lock flag is accepted and dropped.
    if (ep_op_has_event(op))
        epds->events &= ~EP_WAKE_LOCK;
    error = -EINVAL;
    if (fd_file(f) == fd_file(tf) || !is_file_epoll(fd_file(f)))
        goto error_tgt_fput;
    if (ep_op_has_event(op) && (epds->events & EP_EXCLUSIVE_WAKE)) {
        if (op == EP_CTL_MOD)
            goto error_tgt_fput;
        if (op == EP_CTL_ADD && (is_file_epoll(fd_file(tf)) || (epds->events & ~EP_EXCLUSIVE_OK_BITS)))
            goto error_tgt_fput;
    }

    ep = static_cast<epoll_instance *>(fd_file(f)->private_data);
    error = epoll_mutex_lock(&ep->mtx, nonblock);
    if (error)
        goto error_tgt_fput;
    if (op == EP_CTL_ADD) {
        // A watched instance, one met by the current check, or an instance target may close a
        // loop or add wake-up paths: check in full.
        if (READ_ONCE(fd_file(f)->f_ep) || ep->gen == loop_check_gen || is_file_epoll(fd_file(tf))) {
            mutex_unlock(&ep->mtx);
            error = epoll_mutex_lock(&epnested_mutex, nonblock);
            if (error)
                goto error_tgt_fput;
            loop_check_gen++;
            full_check = true;
            if (is_file_epoll(fd_file(tf))) {
                auto *tep = static_cast<epoll_instance *>(fd_file(tf)->private_data);
                error = -ELOOP;
                if (ep_loop_check(ep, tep) != 0)
                    goto error_tgt_fput;
            }
            error = epoll_mutex_lock(&ep->mtx, nonblock);
            if (error)
                goto error_tgt_fput;
        }
    }

    epi = ep_find(ep, fd_file(tf), fd);
    switch (op) {
    case EP_CTL_ADD:
        if (!epi) {
            epds->events |= POLLERR | POLLHUP;
            error = ep_insert(ep, epds, fd_file(tf), fd, full_check, nonblock);
        } else {
            error = -EEXIST;
        }
        break;
    case EP_CTL_DEL:
        if (epi) {
            ep_remove_safe(ep, epi);
            error = 0;
        } else {
            error = -ENOENT;
        }
        break;
    case EP_CTL_MOD:
        if (!epi) {
            error = -ENOENT;
        } else if (epi->event.events & EP_EXCLUSIVE_WAKE) {
            error = -EINVAL;
        } else {
            epds->events |= POLLERR | POLLHUP;
            error = ep_modify(ep, epi, epds);
        }
        break;
    default:
        error = -EINVAL;
        break;
    }
    mutex_unlock(&ep->mtx);

error_tgt_fput:
    if (full_check) {
        clear_tfile_check_list();
        loop_check_gen++;
        mutex_unlock(&epnested_mutex);
    }
    fdput(tf);
error_fput:
    fdput(f);
    return error;
}

long sys_epoll_ctl(const pt_regs *regs)
{
    int epfd = int(regs->gpr[3]), op = int(regs->gpr[4]), fd = int(regs->gpr[5]);
    const void *event = reinterpret_cast<const void *>(regs->gpr[6]);
    epoll_event_record epds = {};
    if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(epds)))
        return -EFAULT;
    return do_epoll_ctl(epfd, op, fd, &epds, false);
}

// The checks every collection of events starts with: the instance file and the user array.
static int ep_check_params(struct file *file, epoll_event_record *evs, int maxevents)
{
    if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
        return -EINVAL;
    if (!access_ok(evs, static_cast<unsigned long>(maxevents) * sizeof(epoll_event_record)))
        return -EFAULT;
    if (!is_file_epoll(file))
        return -EINVAL;
    return 0;
}

int epoll_sendevents(struct file *file, epoll_event_record *events, int maxevents)
{
    int ret = ep_check_params(file, events, maxevents);
    if (unlikely(ret))
        return ret;
    auto *ep = static_cast<epoll_instance *>(file->private_data);
    // Events only when some are there: this never sleeps.
    if (ep_events_available(ep))
        return ep_send_events(ep, events, maxevents);
    return 0;
}

int do_epoll_wait(int epfd, epoll_event_record *events, int maxevents, timespec64 *to)
{
    ::vorel::fd f = fdget(unsigned(epfd));
    if (fd_empty(f))
        return -EBADF;
    int ret = ep_check_params(fd_file(f), events, maxevents);
    if (!ret)
        ret = ep_poll(static_cast<epoll_instance *>(fd_file(f)->private_data), events, maxevents, to);
    fdput(f);
    return ret;
}

// The end time of a timeout in milliseconds: null for a negative one (no limit).
static timespec64 *ep_timeout_to_timespec(timespec64 *to, long ms)
{
    if (ms < 0)
        return nullptr;
    poll_select_set_timeout(to, ms / MSEC_PER_SEC, NSEC_PER_MSEC * (ms % MSEC_PER_SEC));
    return to;
}

long sys_epoll_wait(const pt_regs *regs)
{
    timespec64 to;
    return do_epoll_wait(int(regs->gpr[3]), reinterpret_cast<epoll_event_record *>(regs->gpr[4]),
                         int(regs->gpr[5]), ep_timeout_to_timespec(&to, long(int(regs->gpr[6]))));
}

// The temporary signal mask around a wait: it stays for the delivery of the signal that ended
// the wait, else the caller's comes back.
static long do_epoll_pwait(int epfd, epoll_event_record *events, int maxevents, timespec64 *to,
                           const void *sigmask, size_t sigsetsize)
{
    int error = set_user_sigmask(sigmask, sigsetsize);
    if (error)
        return error;
    error = do_epoll_wait(epfd, events, maxevents, to);
    restore_saved_sigmask_unless(error == -EINTR);
    return error;
}

long sys_epoll_pwait(const pt_regs *regs)
{
    timespec64 to;
    return do_epoll_pwait(int(regs->gpr[3]), reinterpret_cast<epoll_event_record *>(regs->gpr[4]),
                          int(regs->gpr[5]), ep_timeout_to_timespec(&to, long(int(regs->gpr[6]))),
                          reinterpret_cast<const void *>(regs->gpr[7]), size_t(regs->gpr[8]));
}

long sys_epoll_pwait2(const pt_regs *regs)
{
    timespec64 ts, *to = nullptr;
    const void *timeout = reinterpret_cast<const void *>(regs->gpr[6]);
    if (timeout) {
        if (get_timespec64(&ts, timeout))
            return -EFAULT;
        to = &ts;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    return do_epoll_pwait(int(regs->gpr[3]), reinterpret_cast<epoll_event_record *>(regs->gpr[4]),
                          int(regs->gpr[5]), to, reinterpret_cast<const void *>(regs->gpr[7]), size_t(regs->gpr[8]));
}

// ---- The last close of a watched file --------------------------------------------------------

void eventpoll_release_file(struct file *file)
{
    for (;;) {
        spin_lock(&ep_file_lock);
        hlist_head *head = file->f_ep;
        if (!head || !head->first) {
            spin_unlock(&ep_file_lock);
            return;
        }
        epoll_item *epi = container_of(head->first, epoll_item, fllink);
        spin_unlock(&ep_file_lock);
        epoll_instance *ep = epi->ep;
        mutex_lock(&ep->mtx);
        bool dispose = __ep_remove(ep, epi, true);
        mutex_unlock(&ep->mtx);
        if (dispose)
            ep_free(ep);
    }
}

// ---- Start-up --------------------------------------------------------------------------------

int eventpoll_init()
{
    // 4% of low memory over the cost of one watch (an item and one wait link, 104 bytes).  This
    // system has no high memory.
    max_user_watches = (totalram_pages() / 25) * PAGE_SIZE / 104;
    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epoll_item), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC,
                                  nullptr);
    pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(epoll_wait_link), 0, SLABF_PANIC, nullptr);
    ephead_cache = kmem_cache_create("ep_head", sizeof(epoll_file_head), 0, SLABF_PANIC, nullptr);
    register_sysctl_init("fs/epoll", epoll_table);
    return 0;
}
fs_initcall(eventpoll_init);

} // namespace vorel

// Asynchronous function calls.  Every pending call is on its domain's list and, for a
// registered domain, on the global list; both are appended in cookie order and only ever
// unlinked, so the first entry of a list has its lowest pending cookie.  Waiting up to a
// cookie sleeps until that lowest cookie is at least the one asked for.
#include <vorel/async.h>
#include <vorel/bug.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

#include "workqueue_internal.h"

namespace vorel {

namespace {

constexpr int MAX_WORK = 32768;

struct async_entry {
    list_head domain_list;
    list_head global_list;
    work_item work;
    async_cookie_t cookie;
    async_func_t func;
    void *data;
    async_domain *domain;
};
static_assert(sizeof(async_entry) == 56);

constinit async_cookie_t next_cookie = 1;
constinit list_head async_global_pending = LIST_HEAD_INIT(async_global_pending);
constinit atomic_t entry_count = ATOMIC_INIT(0);
constinit spinlock_t async_lock = {};
constinit DECLARE_WAIT_QUEUE_HEAD(async_done);
constinit workqueue *async_wq = nullptr;
constinit ASYNC_DOMAIN(async_dfl_domain);

async_cookie_t lowest_in_progress(async_domain *domain)
{
    list_head *pending = domain ? &domain->pending : &async_global_pending;
    async_cookie_t ret = ASYNC_COOKIE_MAX;
    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    if (!list_empty(pending)) {
        async_entry *first = domain ? list_first_entry(pending, &async_entry::domain_list)
                                    : list_first_entry(pending, &async_entry::global_list);
        ret = first->cookie;
    }
    spin_unlock_irqrestore(&async_lock, flags);
    return ret;
}

void async_run_entry_fn(work_item *work)
{
    auto *entry = container_of(work, async_entry, work);
    entry->func(entry->data, entry->cookie);
    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    list_del_init(&entry->domain_list);
    list_del_init(&entry->global_list);
    kfree(entry);
    atomic_dec(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);
    wake_up_all(&async_done);
}

async_cookie_t __async_schedule_node_domain(async_func_t func, void *data, int node, async_domain *domain,
                                            async_entry *entry)
{
    entry->func = func;
    entry->data = data;
    entry->domain = domain;
    INIT_WORK(&entry->work, async_run_entry_fn);
    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    async_cookie_t newcookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    if (domain->registered)
        list_add_tail(&entry->global_list, &async_global_pending);
    else
        INIT_LIST_HEAD(&entry->global_list);
    atomic_inc(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);
    queue_work_node(node, async_wq, &entry->work);
    return newcookie;
}

} // namespace

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, async_domain *domain)
{
    auto *entry = static_cast<async_entry *>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        unsigned long flags;
        spin_lock_irqsave(&async_lock, flags);
        async_cookie_t newcookie = next_cookie++;
        spin_unlock_irqrestore(&async_lock, flags);
        func(data, newcookie); // low on memory or too much pending: run it here
        return newcookie;
    }
    return __async_schedule_node_domain(func, data, node, domain, entry);
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
    return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

bool async_schedule_dev_nocall(async_func_t func, device *dev)
{
    auto *entry = static_cast<async_entry *>(kzalloc(sizeof(async_entry), GFP_KERNEL));
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        return false;
    }
    __async_schedule_node_domain(func, dev, -1, &async_dfl_domain, entry);
    return true;
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain)
{
    wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }
void async_synchronize_full_domain(async_domain *domain) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain); }
void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

bool current_is_async()
{
    worker *w = current_wq_worker();
    return w && w->current_func == async_run_entry_fn;
}

void async_init()
{
    async_wq = alloc_workqueue("async", WQ_UNBOUND, 0);
    BUG_ON(!async_wq);
    workqueue_set_min_active(async_wq, WQ_DFL_ACTIVE);
}

} // namespace vorel

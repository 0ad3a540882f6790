// The control-group core: hierarchy roots, groups and the css_sets that name a task's groups,
// their reference counting and links, populated counts up the tree, the fork, exit and free
// hooks, group creation, removal, release and free, the lookups and the boot set-up.
//
// A css_set lives while it has references: one per task pointing to it, one per migration or
// fork holding it, one per iterator positioned on it; the last drop unlinks it under
// css_set_lock and frees it after a grace period.  A group lives while its self css has
// references: its kernfs directory's creation holds the base one, every css_set link to a
// non-root group and every child hold one each; removal kills the base reference.
#include "cgroup-internal.h"

#include <vorel/cgroup.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/ktime.h>
#include <vorel/nsproxy.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/thread_info.h>
#include <vorel/timekeeping.h>
#include <vorel/user_namespace.h>

namespace vorel {

// Serialises changes to the hierarchy: the functions here that create, destroy or set up groups
// and roots run under it. Where both locks are needed, cgroup_mutex is taken first and
// css_set_lock inside it. css_set_lock is a spinlock, so no step that may sleep can run under it.
constinit DEFINE_MUTEX(cgroup_mutex);
constinit spinlock_t css_set_lock = {};
constinit percpu_rw_semaphore cgroup_threadgroup_percpu_rwsem = {};
constinit bool cgroup_enable_per_threadgroup_rwsem = false;
constinit cgroup_root cgrp_dfl_root = {};
constinit hlist_head css_set_table[CSS_SET_HASH_BUCKETS] = {};
// Starts at 1 because init_css_set is static and never passes through find_css_set, which counts
// the sets it creates. cgroup_setup_root sizes its link allocation from this number.
constinit int css_set_count = 1;
constinit LIST_HEAD(cgroup_roots);
// The number of links a complete css_set carries, one per hierarchy. find_css_set allocates
// exactly this many, so the count has to change in the same cgroup_mutex section as the links
// themselves.
constinit int cgroup_root_count = 0;
constinit bool cgroup_debug = false;
constinit bool have_favordynmods = false;
// Handed out by cgroup_create under cgroup_mutex. New groups are also appended at the tail of
// their parent's children, so siblings stand in ascending serial order.
constinit u64 css_serial_nr_next = 1;
constinit workqueue *cgroup_offline_wq = nullptr, *cgroup_release_wq = nullptr, *cgroup_free_wq = nullptr;
constinit BLOCKING_NOTIFIER_HEAD(cgroup_lifetime_notifier);
// Guards the kn pointer and notified_at of a cgroup_file. It is taken with interrupts saved, since
// cgroup_file_notify also runs from a timer and under css_set_lock.
constinit spinlock_t cgroup_file_kn_lock = {};

// The css_set of tasks that have not been placed elsewhere. It is static storage, so its initial
// reference matters: with balanced gets and puts the count never reaches zero, and
// put_css_set_locked never hands it to kfree.
constinit css_set init_css_set = {
    .refcount = REFCOUNT_INIT(1),
    .dom_cset = &init_css_set,
    .dfl_cgrp = &cgrp_dfl_root.cgrp,
    .nr_tasks = 0,
    .tasks = LIST_HEAD_INIT(init_css_set.tasks),
    .mg_tasks = LIST_HEAD_INIT(init_css_set.mg_tasks),
    .dying_tasks = LIST_HEAD_INIT(init_css_set.dying_tasks),
    .task_iters = LIST_HEAD_INIT(init_css_set.task_iters),
    .threaded_csets = LIST_HEAD_INIT(init_css_set.threaded_csets),
    .threaded_csets_node = LIST_HEAD_INIT(init_css_set.threaded_csets_node),
    .hlist = {},
    .cgrp_links = LIST_HEAD_INIT(init_css_set.cgrp_links),
    .mg_src_preload_node = LIST_HEAD_INIT(init_css_set.mg_src_preload_node),
    .mg_dst_preload_node = LIST_HEAD_INIT(init_css_set.mg_dst_preload_node),
    .mg_node = LIST_HEAD_INIT(init_css_set.mg_node),
    .mg_src_cgrp = nullptr,
    .mg_dst_cgrp = nullptr,
    .mg_dst_cset = nullptr,
    .dead = false,
    .rcu_head_ = {},
};

namespace {

// The default depth and descendant limits: none.
constexpr int CGROUP_LIMIT_MAX = 2147483647;

// Maps hierarchy_id to its cgroup_root. An id is allocated in cgroup_setup_root and given back
// when that set-up fails or the root is freed.
constinit DEFINE_IDR(cgroup_hierarchy_idr);
// The mount context's flags of the default hierarchy at boot: favordynmods from its option.
constinit u32 cgroup_boot_root_flags = 0;

// ---- references ----

void css_release(percpu_ref *ref);

// A css flagged CSS_NO_REF, as the default root's is from cgroup_init_early on, is never freed.
// Gets and puts on it do nothing and both trygets succeed.
bool css_uses_refcnt(cgroup_subsys_state *css) { return !(css->flags & CSS_NO_REF); }

} // namespace

void css_get(cgroup_subsys_state *css)
{
    if (css_uses_refcnt(css))
        percpu_ref_get(&css->refcnt);
}

void css_put(cgroup_subsys_state *css)
{
    if (css_uses_refcnt(css))
        percpu_ref_put(&css->refcnt);
}

// Succeeds until the count has reached zero, so it can still pin a group that was already removed.
// Callers that need a group still in use must check for death themselves or use css_tryget_online.
bool css_tryget(cgroup_subsys_state *css)
{
    return !css_uses_refcnt(css) || percpu_ref_tryget(&css->refcnt);
}

bool css_tryget_online(cgroup_subsys_state *css)
{
    // The live variant fails as soon as cgroup_destroy_locked has called percpu_ref_kill, even
    // while other references keep the memory in place.
    return !css_uses_refcnt(css) || percpu_ref_tryget_live(&css->refcnt);
}

// For callers that already know the group is alive, such as those linking a css_set or adding a
// child under the locks. It cannot fail, so it must not be used on a pointer whose group may be on
// its way to release.
void cgroup_get_live(cgroup *c)
{
    WARN_ON_ONCE(cgroup_is_dead(c));
    css_get(&c->self);
}

// The caller must hold a reference already, or hold css_set_lock and have found the set through
// the table or a task. The last drop and the unhashing share one css_set_lock section, so a set
// found there has a count above zero.
void get_css_set(css_set *cset) { refcount_inc(&cset->refcount); }

// ---- links ----

namespace {

void free_cgrp_cset_links(list_head *links)
{
    for (cgrp_cset_link *l : list_entries_safe(links, &cgrp_cset_link::cset_link)) {
        list_del(&l->cset_link);
        kfree(l);
    }
}

// Prepares links ahead of time, because GFP_KERNEL may sleep and link_css_set runs under a
// spinlock. On failure the links made so far are freed and tmp_links is left empty. A count of 0
// succeeds with an empty list.
int allocate_cgrp_cset_links(int count, list_head *tmp_links)
{
    INIT_LIST_HEAD(tmp_links);
    for (int i = 0; i < count; i++) {
        auto *l = static_cast<cgrp_cset_link *>(kzalloc(sizeof(cgrp_cset_link), GFP_KERNEL));
        if (!l) {
            free_cgrp_cset_links(tmp_links);
            return -ENOMEM;
        }
        list_add(&l->cset_link, tmp_links);
    }
    return 0;
}

// Links cset to cgrp with one of the prepared links (css_set_lock held).
void link_css_set(list_head *tmp_links, css_set *cset, cgroup *cgrp)
{
    // An empty list means the caller allocated fewer links than there are hierarchies. Nothing can
    // be allocated at this point, so it is fatal.
    BUG_ON(list_empty(tmp_links));
    if (cgroup_on_dfl(cgrp))
        cset->dfl_cgrp = cgrp;
    cgrp_cset_link *link = list_first_entry(tmp_links, &cgrp_cset_link::cset_link);
    link->cset = cset;
    link->cgrp = cgrp;
    // cset_link doubles as the node on the prepared list, so moving it both consumes the spare and
    // files it under the group. The tail insert on cgrp_links below keeps the hierarchies in the
    // same order in each css_set, which compare_css_sets depends on.
    list_move_tail(&link->cset_link, &cgrp->cset_links);
    list_add_tail(&link->cgrp_link, &cset->cgrp_links);
    // Root groups are skipped because they have no parent. put_css_set_locked makes the same test
    // before its put, and the two must stay in step or the group's count drifts.
    if (cgroup_parent(cgrp))
        cgroup_get_live(cgrp);
}

void css_set_free_rcu(rcu_head *head) { kfree(container_of(head, css_set, rcu_head_)); }

// Whether cset is what a task of old_cset gets when it moves to new_cgrp.
bool compare_css_sets(css_set *cset, css_set *old_cset, cgroup *new_cgrp)
{
    // Two sets can name the same groups yet differ in their threaded domain, so the domain is
    // compared first. A move within a legacy hierarchy leaves the default-hierarchy group as it
    // was in old_cset.
    cgroup *new_dfl = cgroup_on_dfl(new_cgrp) ? new_cgrp : old_cset->dfl_cgrp;
    if (cset->dom_cset->dfl_cgrp != new_dfl->dom_cgrp)
        return false;
    list_head *l1 = &cset->cgrp_links, *l2 = &old_cset->cgrp_links;
    // Walks both link lists in step. This works because they hold one link per hierarchy in the
    // same order; the BUG_ONs catch lists of different length or order.
    for (;;) {
        l1 = l1->next;
        l2 = l2->next;
        if (l1 == &cset->cgrp_links) {
            BUG_ON(l2 != &old_cset->cgrp_links);
            break;
        }
        BUG_ON(l2 == &old_cset->cgrp_links);
        cgroup *c1 = list_entry(l1, &cgrp_cset_link::cgrp_link)->cgrp;
        cgroup *c2 = list_entry(l2, &cgrp_cset_link::cgrp_link)->cgrp;
        BUG_ON(c1->root != c2->root);
        // In the hierarchy of the move the set must name new_cgrp, in the others the old group.
        // With old_cset = {H1:/a, H2:/x} and new_cgrp = H1:/b, {H1:/b, H2:/x} matches while
        // {H1:/b, H2:/y} does not.
        if (c1->root == new_cgrp->root) {
            if (c1 != new_cgrp)
                return false;
        } else if (c1 != c2) {
            return false;
        }
    }
    return true;
}

// Returns the match without taking a reference, so css_set_lock must stay held until the caller
// has called get_css_set. All sets hang in bucket 0, so the cost grows with the number of sets.
css_set *find_existing_css_set(css_set *old_cset, cgroup *cgrp)
{
    for (hlist_node *n = css_set_table[0].first; n; n = n->next) {
        css_set *cset = container_of(n, css_set, hlist);
        if (compare_css_sets(cset, old_cset, cgrp))
            return cset;
    }
    return nullptr;
}

} // namespace

void put_css_set_locked(css_set *cset)
{
    // Must run under css_set_lock. A finder holding that lock then either raises the count before
    // this drop or no longer sees the set in the table.
    if (!refcount_dec_and_test(&cset->refcount))
        return;
    WARN_ON_ONCE(!list_empty(&cset->threaded_csets));
    hlist_del(&cset->hlist);
    css_set_count--;
    for (cgrp_cset_link *l : list_entries_safe(&cset->cgrp_links, &cgrp_cset_link::cgrp_link)) {
        list_del(&l->cset_link);
        list_del(&l->cgrp_link);
        // Gives back the reference link_css_set took. For a group already removed this may be the
        // last one, which starts its release through css_release.
        if (cgroup_parent(l->cgrp))
            cgroup_put(l->cgrp);
        kfree(l);
    }
    // A threaded set holds a reference on its domain set. The recursion ends there, since a domain
    // set is its own dom_cset.
    if (cset->dom_cset != cset) {
        list_del(&cset->threaded_csets_node);
        put_css_set_locked(cset->dom_cset);
    }
    // Readers may still be looking at the set through task->cgroups under RCU, so the memory has
    // to outlast them.
    call_rcu(&cset->rcu_head_, css_set_free_rcu);
}

// Drops a reference without the lock unless the count is 1. From 3 it goes to 2 at once. From 1 it
// takes css_set_lock and lets put_css_set_locked decide again, because a finder may have raised
// the count in between.
void put_css_set(css_set *cset)
{
    // Not the last reference: no lock needed.
    if (atomic_add_unless(&cset->refcount.refs, -1, 1))
        return;
    unsigned long flags;
    spin_lock_irqsave(&css_set_lock, flags);
    put_css_set_locked(cset);
    spin_unlock_irqrestore(&css_set_lock, flags);
}

// Finds or builds the css_set equal to old_cset with cgrp put in for its hierarchy. Returns it
// with one reference owned by the caller, or null when memory runs out. css_set_lock is dropped
// for the allocations, so cgroup_mutex must be held to keep a second creator from adding the same
// set.
css_set *find_css_set(css_set *old_cset, cgroup *cgrp)
{
    spin_lock_irq(&css_set_lock);
    css_set *cset = find_existing_css_set(old_cset, cgrp);
    if (cset)
        get_css_set(cset);
    spin_unlock_irq(&css_set_lock);
    if (cset)
        return cset;

    cset = static_cast<css_set *>(kzalloc(sizeof(css_set), GFP_KERNEL));
    if (!cset)
        return nullptr;
    list_head tmp_links;
    // One link per hierarchy. The loop over old_cset below uses up exactly this many, which the
    // BUG_ON on tmp_links checks.
    if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links) < 0) {
        kfree(cset);
        return nullptr;
    }
    refcount_set(&cset->refcount, 1);
    // Its own domain set for now. If a later step fails, put_css_set can then unwind the set
    // without touching a domain that was never attached.
    cset->dom_cset = cset;
    INIT_LIST_HEAD(&cset->tasks);
    INIT_LIST_HEAD(&cset->mg_tasks);
    INIT_LIST_HEAD(&cset->dying_tasks);
    INIT_LIST_HEAD(&cset->task_iters);
    INIT_LIST_HEAD(&cset->threaded_csets);
    INIT_LIST_HEAD(&cset->threaded_csets_node);
    INIT_HLIST_NODE(&cset->hlist);
    INIT_LIST_HEAD(&cset->cgrp_links);
    INIT_LIST_HEAD(&cset->mg_src_preload_node);
    INIT_LIST_HEAD(&cset->mg_dst_preload_node);
    INIT_LIST_HEAD(&cset->mg_node);

    spin_lock_irq(&css_set_lock);
    // Copies the old memberships in their order and swaps in cgrp where the hierarchy matches.
    // From {H1:/a, H2:/x} and H2:/y the new set becomes {H1:/a, H2:/y}.
    for (cgrp_cset_link *l : list_entries(&old_cset->cgrp_links, &cgrp_cset_link::cgrp_link)) {
        cgroup *c = l->cgrp;
        link_css_set(&tmp_links, cset, c->root == cgrp->root ? cgrp : c);
    }
    BUG_ON(!list_empty(&tmp_links));
    css_set_count++;
    hlist_add_head(&cset->hlist, &css_set_table[0]);
    spin_unlock_irq(&css_set_lock);

    // A threaded css_set hangs on the css_set of the same memberships with the domain group.
    if (cgroup_is_threaded(cset->dfl_cgrp)) {
        // Calls itself with the domain group: for a threaded /a/t whose dom_cgrp is /a, it looks
        // up the same memberships with /a instead. The returned reference is kept in dom_cset and
        // dropped when this set dies.
        css_set *dcset = find_css_set(cset, cset->dfl_cgrp->dom_cgrp);
        if (!dcset) {
            put_css_set(cset);
            return nullptr;
        }
        spin_lock_irq(&css_set_lock);
        cset->dom_cset = dcset;
        list_add_tail(&cset->threaded_csets_node, &dcset->threaded_csets);
        spin_unlock_irq(&css_set_lock);
    }
    return cset;
}

// Returns the group that cset names in the given hierarchy, with no reference taken. The first two
// cases need no walk: init_css_set belongs to the root groups, and the default hierarchy's group
// is cached in dfl_cgrp.
cgroup *cset_cgroup_from_root(css_set *cset, cgroup_root *root)
{
    if (cset == &init_css_set)
        return &root->cgrp;
    if (root == &cgrp_dfl_root)
        return cset->dfl_cgrp;
    for (cgrp_cset_link *l : list_entries(&cset->cgrp_links, &cgrp_cset_link::cgrp_link))
        if (l->cgrp->root == root)
            return l->cgrp;
    // A css_set has a link for each registered hierarchy, so falling through means the links are
    // corrupt or root was never set up.
    BUG_ON(true);
    return nullptr;
}

cgroup *task_cgroup_from_root(task_struct *task, cgroup_root *root)
{
    return cset_cgroup_from_root(task_css_set(task), root);
}

// ---- populated state ----

void cgroup_file_notify(cgroup_file *cfile)
{
    unsigned long flags;
    kernfs_node *kn = nullptr;
    spin_lock_irqsave(&cgroup_file_kn_lock, flags);
    if (cfile->kn) {
        unsigned long last = cfile->notified_at, next = last + 10;
        if (time_after_eq(jiffies, last) && time_before_eq(jiffies, next)) {
            timer_reduce(&cfile->notify_timer, next);
        } else {
            kn = cfile->kn;
            // The reference keeps the node alive after the spinlock is released. kernfs_notify
            // then runs outside cgroup_file_kn_lock even if the group is being removed meanwhile.
            kernfs_get(kn);
            cfile->notified_at = jiffies;
        }
    }
    spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

// Goes back through cgroup_file_notify instead of notifying directly, so that the kn check and the
// interval apply to the delayed event too.
void cgroup_file_notify_timer(timer_list *timer)
{
    cgroup_file_notify(container_of(timer, cgroup_file, notify_timer));
}

namespace {

void cgroup_finish_destroy_work_fn(work_item *work)
{
    cgroup *cgrp = container_of(work, cgroup, finish_destroy_work);
    cgroup_lock();
    cgroup_unlock();
    // Drops the reference that cgroup_update_populated took when it queued this work. The work
    // item is embedded in the group, so the group must not be freed before this point.
    cgroup_put(cgrp);
}

} // namespace

// Adjusts the group's own css_set counter, then climbs while the populated state flips. When B
// below A gets its first populated set, B goes 0 to 1 and A's child counter goes up too. A second
// set takes B from 1 to 2, nothing flips, and the walk stops at B. Needs css_set_lock.
void cgroup_update_populated(cgroup *cgrp, bool populated)
{
    cgroup *child = nullptr;
    int adj = populated ? 1 : -1;
    do {
        bool was_populated = cgroup_is_populated(cgrp);
        if (!child)
            cgrp->nr_populated_csets += adj;
        else if (cgroup_is_threaded(child))
            cgrp->nr_populated_threaded_children += adj;
        else
            cgrp->nr_populated_domain_children += adj;
        // Ancestors count populated children, not tasks, so an unchanged state here means nothing
        // changes above.
        if (was_populated == cgroup_is_populated(cgrp))
            break;
        if (was_populated && cgroup_is_dead(cgrp)) {
            // A removed group can still hold exiting tasks and becomes empty only later. The
            // reference belongs to the queued work; if there is no queue yet or the work was
            // already pending, it is dropped here.
            cgroup_get(cgrp);
            if (!cgroup_offline_wq || !queue_work(cgroup_offline_wq, &cgrp->finish_destroy_work)) {
                WARN_ON_ONCE(true);
                cgroup_put(cgrp);
            }
        }
        cgroup1_check_for_release(cgrp);
        cgroup_file_notify(&cgrp->events_file);
        child = cgrp;
        cgrp = cgroup_parent(cgrp);
    } while (cgrp);
}

// One css_set names a group in each hierarchy, so the change is carried up each of those trees
// separately.
void css_set_update_populated(css_set *cset, bool populated)
{
    for (cgrp_cset_link *l : list_entries(&cset->cgrp_links, &cgrp_cset_link::cgrp_link))
        cgroup_update_populated(l->cgrp, populated);
}

// Moves a task between css_set lists under css_set_lock. A null from means a new task, a null to
// an exiting one. References and nr_tasks are left to the caller. For an exiting task
// task->cgroups stays as it is, so cgroup_task_free can still find the set to drop.
void css_set_move_task(task_struct *task, css_set *from, css_set *to, bool use_mg_tasks)
{
    // The target is marked populated before the source is emptied. In the other order, moving the
    // last task from /a/x to /a/y would make /a look empty for a moment and send false
    // notifications or a release event.
    if (to && !css_set_populated(to))
        css_set_update_populated(to, true);
    if (from) {
        WARN_ON_ONCE(list_empty(&task->cg_list));
        // Iterators resting on this task must step past it before its list node is unlinked, or
        // they would go on from a node that is no longer on the list.
        css_set_skip_task_iters(from, task);
        list_del_init(&task->cg_list);
        // Tested after the unlink, so that the task leaving does not count itself.
        if (!css_set_populated(from))
            css_set_update_populated(from, false);
    } else {
        WARN_ON_ONCE(!list_empty(&task->cg_list));
    }
    if (to) {
        WARN_ON_ONCE(task->flags & PF_EXITING);
        // Published with release semantics because readers follow task->cgroups under RCU without
        // css_set_lock.
        rcu_assign_pointer(task->cgroups, to);
        list_add_tail(&task->cg_list, use_mg_tasks ? &to->mg_tasks : &to->tasks);
    }
}

// Sums nr_tasks over the css_sets linked to this group, not its descendants. Tasks that went
// through cgroup_task_dead are already subtracted, even a leader still kept on dying_tasks. The
// caller must keep the link list stable, as css_set_lock does.
int __cgroup_task_count(const cgroup *c)
{
    int count = 0;
    for (cgrp_cset_link *l : list_entries(const_cast<list_head *>(&c->cset_links), &cgrp_cset_link::cset_link))
        count += l->cset->nr_tasks;
    return count;
}

// ---- the thread-group exclusion ----

void cgroup_threadgroup_change_begin(task_struct *tsk)
{
    percpu_down_read(&cgroup_threadgroup_percpu_rwsem);
    if (READ_ONCE(cgroup_enable_per_threadgroup_rwsem))
        down_read(&tsk->signal->cgroup_threadgroup_rwsem);
}

// Releases in reverse order. The switch has to be read before the global read side is given up, or
// it could differ from what the begin call saw.
void cgroup_threadgroup_change_end(task_struct *tsk)
{
    if (READ_ONCE(cgroup_enable_per_threadgroup_rwsem))
        up_read(&tsk->signal->cgroup_threadgroup_rwsem);
    percpu_up_read(&cgroup_threadgroup_percpu_rwsem);
}

void cgroup_favor_dynmods(cgroup_root *root, bool favor)
{
    bool favoring = root->flags & CGRP_ROOT_FAVOR_DYNMODS;
    if (favor && !favoring) {
        // Readers never see the switch change inside their section.
        percpu_down_write(&cgroup_threadgroup_percpu_rwsem);
        WRITE_ONCE(cgroup_enable_per_threadgroup_rwsem, true);
        percpu_up_write(&cgroup_threadgroup_percpu_rwsem);
        // Keeps the global semaphore's readers on their slow path, so a writer need not wait for
        // an RCU grace period first. Forks and exits get slower and migrations faster. The
        // matching rcu_sync_exit runs when the flag is cleared, which is why the flag is tested
        // before each change.
        rcu_sync_enter(&cgroup_threadgroup_percpu_rwsem.rss);
        root->flags |= CGRP_ROOT_FAVOR_DYNMODS;
    } else if (!favor && favoring) {
        if (cgroup_enable_per_threadgroup_rwsem)
            pr_warn_once("cgroup favordynmods: per threadgroup rwsem mechanism can't be disabled\n");
        rcu_sync_exit(&cgroup_threadgroup_percpu_rwsem.rss);
        root->flags &= ~CGRP_ROOT_FAVOR_DYNMODS;
    }
}

// ---- fork, exit, free ----

void cgroup_fork(task_struct *child)
{
    child->cgroups = &init_css_set;
    INIT_LIST_HEAD(&child->cg_list);
    child->frozen = 0;
}

namespace {

// The fork's clean-up: the read side, the held css_set, and for CLONE_IN_CGROUP the mutex
// and the target group.
void cgroup_css_set_put_fork(kargs *kargs)
{
    cgroup_threadgroup_change_end(current);
    if (css_set *cset = kargs->cset) {
        put_css_set(cset);
        kargs->cset = nullptr;
    }
    if (kargs->flags & CLONE_IN_CGROUP) {
        cgroup_unlock();
        if (cgroup *cgrp = kargs->cgrp) {
            cgroup_put(cgrp);
            kargs->cgrp = nullptr;
        }
    }
}

// The group behind a directory of a control-group file system: its inode's kernfs node holds
// it (under RCU).
cgroup *cgroup_of_dir_inode(inode *ino)
{
    auto *kn = static_cast<kernfs_node *>(ino->i_private);
    return kn ? static_cast<cgroup *>(rcu_dereference(kn->priv)) : nullptr;
}

// Both file system names are accepted, so legacy and unified directories pass. A caller wanting
// only the unified hierarchy checks cgroup_on_dfl afterwards.
bool is_cgroup_fs_type(const super_block *sb)
{
    if (!sb || !sb->s_type || !sb->s_type->name)
        return false;
    return !strcmp(sb->s_type->name, "cgroup") || !strcmp(sb->s_type->name, "cgroup2");
}

// Picks and pins the css_set the child will join. On success the thread-group read side stays
// held, and with CLONE_IN_CGROUP also cgroup_mutex and a reference on the target, until
// cgroup_post_fork or cgroup_cancel_fork. On failure all of this is already undone, so neither may
// follow.
int cgroup_css_set_fork(kargs *kargs)
{
    int ret = 0;
    cgroup *dst_cgrp = nullptr;
    struct file *f = nullptr;
    super_block *sb;
    cgroup_subsys_state *dst_css;

    // The mutex is taken before the thread-group semaphore. It then stays held across the fork, so
    // the target cannot be removed before the child is in it.
    if (kargs->flags & CLONE_IN_CGROUP)
        cgroup_lock();
    cgroup_threadgroup_change_begin(current);

    spin_lock_irq(&css_set_lock);
    css_set *cset = task_css_set(current);
    get_css_set(cset);
    // A snapshot that cgroup_post_fork compares with the current value. If kill_seq is 4 here and
    // 5 there, the group was killed while the child was on no list yet, so the child gets the
    // SIGKILL itself.
    kargs->kill_seq = kargs->cgrp ? kargs->cgrp->kill_seq : cset->dfl_cgrp->kill_seq;
    spin_unlock_irq(&css_set_lock);

    if (!(kargs->flags & CLONE_IN_CGROUP)) {
        kargs->cset = cset;
        return 0;
    }

    f = fget(unsigned(kargs->cgroup));
    if (!f) {
        ret = -EBADF;
        goto err;
    }
    sb = f->f_path.dentry->d_sb;
    // Takes a reference on the group. From the assignment to dst_cgrp on, the error path gives it
    // back; on success kargs->cgrp carries it.
    dst_css = css_tryget_online_from_dir(f->f_path.dentry, nullptr);
    if (IS_ERR(dst_css)) {
        ret = int(PTR_ERR(dst_css));
        goto err;
    }
    dst_cgrp = dst_css->cgroup;
    if (!cgroup_on_dfl(dst_cgrp)) {
        ret = -EBADF;
        goto err;
    }
    if (cgroup_is_dead(dst_cgrp)) {
        ret = -ENODEV;
        goto err;
    }
    ret = cgroup_may_write(dst_cgrp, sb);
    if (ret)
        goto err;
    // Checked like a migration from the parent's current group to the target, so that cloning into
    // a group cannot go around the rules for moving there.
    ret = cgroup_attach_permissions(cset->dfl_cgrp, dst_cgrp, sb, !(kargs->flags & CLONE_SAME_GROUP),
                                    current->nsproxy->cgroup_ns);
    if (ret)
        goto err;
    kargs->cset = find_css_set(cset, dst_cgrp);
    if (!kargs->cset) {
        ret = -ENOMEM;
        goto err;
    }
    put_css_set(cset);
    fput(f);
    kargs->cgrp = dst_cgrp;
    // The kill sequence the child is compared against is the target group's.
    spin_lock_irq(&css_set_lock);
    kargs->kill_seq = dst_cgrp->kill_seq;
    spin_unlock_irq(&css_set_lock);
    return 0;

err:
    // Reached only with CLONE_IN_CGROUP set, because the plain case returned above. That is why
    // the mutex can be released without testing the flag.
    cgroup_threadgroup_change_end(current);
    cgroup_unlock();
    if (f)
        fput(f);
    if (dst_cgrp)
        cgroup_put(dst_cgrp);
    put_css_set(cset);
    if (kargs->cset) {
        put_css_set(kargs->cset);
        kargs->cset = nullptr;
    }
    return ret;
}

} // namespace

int cgroup_can_fork(task_struct *, kargs *kargs) { return cgroup_css_set_fork(kargs); }

void cgroup_cancel_fork(task_struct *, kargs *kargs) { cgroup_css_set_put_fork(kargs); }

// Puts the finished child on its css_set's list; from here on iterators and migrations can see it.
// The reference held in kargs passes to the task, so kargs->cset is cleared first and the final
// clean-up does not drop it again.
void cgroup_post_fork(task_struct *child, kargs *kargs)
{
    css_set *cset = kargs->cset;
    css_set *child_cset = nullptr;
    kargs->cset = nullptr;
    bool kill = false;

    spin_lock_irq(&css_set_lock);
    // A child with pid 0 is an idle task, which is not put on a list. Its cset is still set after
    // the block and is released there.
    if (likely(child->pid)) {
        unsigned long cgrp_flags;
        unsigned int cgrp_kill_seq;
        if (kargs->cgrp) {
            cgrp_flags = kargs->cgrp->flags;
            cgrp_kill_seq = kargs->cgrp->kill_seq;
        } else {
            cgrp_flags = cset->dfl_cgrp->flags;
            cgrp_kill_seq = cset->dfl_cgrp->kill_seq;
        }
        WARN_ON_ONCE(!list_empty(&child->cg_list));
        cset->nr_tasks++;
        css_set_move_task(child, nullptr, cset, false);
        child_cset = cset;
        cset = nullptr;
        if (!(child->flags & PF_KTHREAD)) {
            // The group may have been told to freeze while the child was invisible to it. The flag
            // is read in the same css_set_lock section that lists the child, so no freeze falls
            // between the two.
            if (unlikely(test_bit(CGRP_FREEZE, &cgrp_flags))) {
                spin_lock(&child->sighand->siglock);
                WARN_ON_ONCE(child->frozen);
                child->jobctl |= JOB_TRAP_FREEZE;
                // So that its first return to user space takes the trap.
                set_tsk_thread_flag(child, tif_sigpending);
                spin_unlock(&child->sighand->siglock);
            }
            kill = kargs->kill_seq != cgrp_kill_seq;
        }
    }
    spin_unlock_irq(&css_set_lock);
    if (cset)
        put_css_set(cset); // an idle task is on no list

    // A new cgroup namespace of the child is rooted at the child's own css_set.
    if ((kargs->flags & CLONE_NEW_CGROUP_NS) && child_cset && child->nsproxy) {
        cgroup_namespace *ns = child->nsproxy->cgroup_ns;
        // The new reference is taken before the old root set is dropped. The child has not run
        // yet, so its namespace's root can still be exchanged here.
        get_css_set(child_cset);
        css_set *old_root = ns->root_cset;
        ns->root_cset = child_cset;
        put_css_set(old_root);
    }
    // Sent after css_set_lock is released. Only the decision had to be made under the lock,
    // together with listing the child.
    if (unlikely(kill))
        do_send_sig_info(SIGKILL, SEND_SIG_NOINFO, child, PIDKIND_TGID);
    cgroup_css_set_put_fork(kargs);
}

void cgroup_task_exit(task_struct *) {}
void cgroup_task_release(task_struct *) {}

// Takes a dying task off its css_set, so it no longer keeps the group populated. The task's
// reference to the set is kept until cgroup_task_free, because task->cgroups can still be read
// until then.
void cgroup_task_dead(task_struct *tsk)
{
    unsigned long flags;
    spin_lock_irqsave(&css_set_lock, flags);
    WARN_ON_ONCE(list_empty(&tsk->cg_list));
    css_set *cset = task_css_set(tsk);
    css_set_move_task(tsk, cset, nullptr, false);
    cset->nr_tasks--;
    // A leader whose threads live on keeps its process shown.
    if (thread_group_leader(tsk) && atomic_read(&tsk->signal->live))
        list_add_tail(&tsk->cg_list, &cset->dying_tasks);
    WARN_ON_ONCE(cgroup_task_frozen(tsk));
    // With one task fewer, the remaining ones may now all be frozen, so the group's frozen state
    // has to be worked out again.
    if (unlikely(!(tsk->flags & PF_KTHREAD) && test_bit(CGRP_FREEZE, &task_dfl_cgroup(tsk)->flags)))
        cgroup_update_frozen(task_dfl_cgroup(tsk));
    spin_unlock_irqrestore(&css_set_lock, flags);
}

void cgroup_task_free(task_struct *task)
{
    css_set *cset = task_css_set(task);
    // Only a leader that cgroup_task_dead left on dying_tasks is still listed at this point.
    // Iterators must be moved off it before the task's memory goes away.
    if (!list_empty(&task->cg_list)) {
        unsigned long flags;
        spin_lock_irqsave(&css_set_lock, flags);
        css_set_skip_task_iters(cset, task);
        list_del_init(&task->cg_list);
        spin_unlock_irqrestore(&css_set_lock, flags);
    }
    put_css_set(cset);
}

// ---- groups ----

namespace {

// Set-up shared by hierarchy roots and ordinary groups. It expects zeroed memory and touches
// neither ancestors nor the reference count, which the callers provide.
void init_cgroup_housekeeping(cgroup *cgrp)
{
    INIT_LIST_HEAD(&cgrp->self.sibling);
    INIT_LIST_HEAD(&cgrp->self.children);
    INIT_LIST_HEAD(&cgrp->cset_links);
    INIT_LIST_HEAD(&cgrp->pidlists);
    mutex_init(&cgrp->pidlist_mutex);
    cgrp->self.cgroup = cgrp;
    cgrp->self.flags |= CSS_ONLINE;
    cgrp->dom_cgrp = cgrp;
    cgrp->max_descendants = CGROUP_LIMIT_MAX;
    cgrp->max_depth = CGROUP_LIMIT_MAX;
    init_waitqueue_head(&cgrp->offline_waitq);
    INIT_WORK(&cgrp->finish_destroy_work, cgroup_finish_destroy_work_fn);
    INIT_WORK(&cgrp->release_agent_work, cgroup1_release_agent);
    timer_setup(&cgrp->procs_file.notify_timer, cgroup_file_notify_timer, 0);
    timer_setup(&cgrp->events_file.notify_timer, cgroup_file_notify_timer, 0);
    seqcount_init(&cgrp->freezer.freeze_seq);
}

// Last stage of freeing, run from a work item after an RCU grace period, so that lookups which
// read the pointer from kn->priv have finished. An ordinary group is freed here with its kernfs
// reference; a group without a parent takes its whole hierarchy down.
void css_free_rwork_fn(work_item *work)
{
    auto *rwork = container_of(work, rcu_work, work);
    cgroup_subsys_state *css = container_of(rwork, cgroup_subsys_state, destroy_rwork);
    cgroup *cgrp = css->cgroup;
    percpu_ref_exit(&css->refcnt);
    css_rstat_exit(css);
    atomic_dec(&cgrp->root->nr_cgrps);
    cgroup1_pidlist_destroy_all(cgrp);
    // The release agent's work item lies inside the group, so it has to be finished before the
    // memory is freed.
    flush_work(&cgrp->release_agent_work);
    if (cgroup_parent(cgrp)) {
        // The child held its parent from cgroup_create on, so parents are always freed after their
        // children. This put may start the parent's own release.
        cgroup_put(cgroup_parent(cgrp));
        kernfs_put(cgrp->kn);
        kfree(cgrp);
        return;
    }
    // A legacy root group: its hierarchy goes with it.
    cgroup_root *root = cgrp->root;
    cgroup_lock();
    // The count began at 1 for the root group itself and was lowered above, so anything left would
    // be a group that still points to this root.
    BUG_ON(atomic_read(&root->nr_cgrps));
    BUG_ON(!list_empty(&cgrp->self.children));
    blocking_notifier_call_chain(&cgroup_lifetime_notifier, CGROUP_LIFETIME_OFFLINE, cgrp);
    spin_lock_irq(&css_set_lock);
    // Surviving css_sets lose their link to this hierarchy in the same mutex section that lowers
    // cgroup_root_count, so find_css_set sees both changes or neither. No group reference is
    // dropped, as links to a root group hold none.
    for (cgrp_cset_link *l : list_entries_safe(&cgrp->cset_links, &cgrp_cset_link::cset_link)) {
        list_del(&l->cset_link);
        list_del(&l->cgrp_link);
        kfree(l);
    }
    spin_unlock_irq(&css_set_lock);
    list_del_rcu(&root->root_list);
    cgroup_root_count--;
    if (!have_favordynmods)
        cgroup_favor_dynmods(root, false);
    idr_remove(&cgroup_hierarchy_idr, unsigned(root->hierarchy_id));
    cgroup_unlock();
    kernfs_destroy_root(root->kf_root);
    kfree_rcu(root, &cgroup_root::rcu);
}

// Middle stage, after the last reference is gone. It runs as a work item because it takes
// cgroup_mutex, which may sleep, while the final put can come from atomic context.
void css_release_work_fn(work_item *work)
{
    cgroup_subsys_state *css = container_of(work, cgroup_subsys_state, destroy_work);
    cgroup *cgrp = css->cgroup;
    cgroup_lock();
    css->flags |= CSS_RELEASED;
    list_del_rcu(&css->sibling);
    // Passes the statistics still pending in this group upwards while its parent is reachable and
    // before css_rstat_exit discards them.
    css_rstat_flush(&cgrp->self);
    spin_lock_irq(&css_set_lock);
    for (cgroup *t = cgroup_parent(cgrp); t; t = cgroup_parent(t))
        t->nr_dying_descendants--;
    spin_unlock_irq(&css_set_lock);
    if (cgrp->kn)
        rcu_assign_pointer(cgrp->kn->priv, nullptr);
    cgroup_unlock();
    INIT_RCU_WORK(&css->destroy_rwork, css_free_rwork_fn);
    queue_rcu_work(cgroup_free_wq, &css->destroy_rwork);
}

void css_release(percpu_ref *ref)
{
    cgroup_subsys_state *css = container_of(ref, cgroup_subsys_state, refcnt);
    INIT_WORK(&css->destroy_work, css_release_work_fn);
    queue_work(cgroup_release_wq, &css->destroy_work);
}

// Whether a new group below parent stays within every ancestor's depth and count limits.
bool cgroup_check_hierarchy_limits(cgroup *parent)
{
    int depth = 0;
    // depth counts the levels between the new group's parent and the ancestor being checked. With
    // max_depth 1 on /a, creating /a/b passes at depth 0, but creating /a/b/c reaches /a at depth
    // 1 and is refused. A max_descendants of 0 forbids children altogether.
    for (cgroup *c = parent; c; c = cgroup_parent(c), depth++) {
        if (c->nr_descendants >= c->max_descendants)
            return false;
        if (depth >= c->max_depth)
            return false;
    }
    return true;
}

// Builds a group below parent with cgroup_mutex held and returns it or an error pointer. Failures
// before the group is linked into the tree unwind through the labels; later ones must go through
// cgroup_destroy_locked, since counters, the sibling list and the parent's reference are already
// in place.
cgroup *cgroup_create(cgroup *parent, const char *name, umode_t mode)
{
    cgroup_root *root = parent->root;
    int level = parent->level + 1;
    // The ancestor table follows the structure in the same allocation, one slot per level
    // including its own: a group at level 2 needs 3 slots. A single kfree releases both.
    auto *cgrp = static_cast<cgroup *>(kzalloc(sizeof(cgroup) + sizeof(cgroup *) * (level + 1), GFP_KERNEL));
    if (!cgrp)
        return ERR_PTR<cgroup>(-ENOMEM);
    cgrp->ancestors = reinterpret_cast<cgroup **>(cgrp + 1);
    int ret = percpu_ref_init(&cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
    if (ret)
        goto out_free_cgrp;
    {
        kernfs_node *kn = kernfs_create_dir_ns(parent->kn, name, mode, current_fsuid(), current_fsgid(), cgrp, nullptr);
        if (IS_ERR(kn)) {
            ret = int(PTR_ERR(kn));
            goto out_cancel_ref;
        }
        kernfs_get(kn); // the group's own, dropped when it is freed
        cgrp->kn = kn;
    }
    init_cgroup_housekeeping(cgrp);
    cgrp->self.parent = &parent->self;
    cgrp->root = root;
    cgrp->level = level;
    ret = css_rstat_init(&cgrp->self);
    if (ret)
        goto out_kernfs_remove;

    // A group made below a freezing parent starts frozen: it has no task yet.
    cgrp->freezer.e_freeze = parent->freezer.e_freeze;
    if (cgrp->freezer.e_freeze) {
        set_bit(CGRP_FREEZE, &cgrp->flags);
        cgrp->freezer.freeze_start_nsec = ktime_get_ns();
        // With no tasks the freeze is complete at once, so FROZEN is set along with FREEZE and
        // each ancestor's nr_frozen_descendants is raised below. Raising only nr_descendants would
        // make a frozen ancestor look partly thawed.
        set_bit(CGRP_FROZEN, &cgrp->flags);
    }
    spin_lock_irq(&css_set_lock);
    // Fills the table from the group's own level down to 0 and counts the new group in each
    // ancestor. This stands under css_set_lock because the counters are read and changed under it
    // elsewhere.
    for (cgroup *t = cgrp; t; t = cgroup_parent(t)) {
        cgrp->ancestors[t->level] = t;
        if (t != cgrp) {
            t->nr_descendants++;
            if (cgrp->freezer.e_freeze)
                t->freezer.nr_frozen_descendants++;
        }
    }
    spin_unlock_irq(&css_set_lock);

    if (test_bit(CGRP_NOTIFY_ON_RELEASE, &parent->flags))
        set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags))
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);
    cgrp->self.serial_nr = css_serial_nr_next++;
    list_add_tail_rcu(&cgrp->self.sibling, &parent->self.children);
    atomic_inc(&root->nr_cgrps);
    // The child's hold on its parent, dropped in css_free_rwork_fn.
    cgroup_get_live(parent);
    cgroup_propagate_control(cgrp);

    ret = notifier_to_errno(blocking_notifier_call_chain(&cgroup_lifetime_notifier, CGROUP_LIFETIME_ONLINE, cgrp));
    if (!ret)
        ret = css_populate_dir(&cgrp->self);
    if (ret) {
        // The same path as rmdir. It kills the base reference, so the group is freed later by the
        // release work and must not be touched after this.
        cgroup_destroy_locked(cgrp);
        return ERR_PTR<cgroup>(ret);
    }
    return cgrp;

out_kernfs_remove:
    kernfs_remove(cgrp->kn);
    kernfs_put(cgrp->kn);
out_cancel_ref:
    percpu_ref_exit(&cgrp->self.refcnt);
out_free_cgrp:
    kfree(cgrp);
    return ERR_PTR<cgroup>(ret);
}

} // namespace

// Turns a kernfs node, a directory or a file in it, into its live group and returns with
// cgroup_mutex and a reference held. Null means the group is gone and nothing is held. A non-null
// result must be paired with cgroup_kn_unlock on the same node.
cgroup *cgroup_kn_lock_live(kernfs_node *kn, bool drain_offline)
{
    (void)drain_offline; // no controller has offline state to drain
    cgroup *cgrp;
    {
        rcu_read_guard g;
        kernfs_node *dir = kernfs_type(kn) == KERNFS_DIR ? kn : kn->parent;
        cgrp = static_cast<cgroup *>(rcu_dereference(dir->priv));
        if (cgrp && !cgroup_tryget(cgrp))
            cgrp = nullptr;
    }
    if (!cgrp)
        return nullptr;
    // Removal holds cgroup_mutex while kernfs_remove waits for active users of the node. Waiting
    // for the mutex with the active reference still held could therefore deadlock. The group
    // reference taken above keeps cgrp valid meanwhile.
    kernfs_break_active_protection(kn);
    cgroup_lock();
    // The group may have been removed while this task waited for the mutex, so it is checked again
    // now that its state can no longer change.
    if (!cgroup_is_dead(cgrp))
        return cgrp;
    cgroup_kn_unlock(kn);
    return nullptr;
}

void cgroup_kn_unlock(kernfs_node *kn)
{
    kernfs_node *dir = kernfs_type(kn) == KERNFS_DIR ? kn : kn->parent;
    cgroup *cgrp = static_cast<cgroup *>(dir->priv);
    cgroup_unlock();
    kernfs_unbreak_active_protection(kn);
    // The node's pointer is cleared only at release, after the unlock's reference is gone.
    if (cgrp)
        cgroup_put(cgrp);
}

int cgroup_mkdir(kernfs_node *parent_kn, const char *name, umode_t mode)
{
    // A newline in a name would break files that list one group path per line.
    if (strchr(name, '\n'))
        return -EINVAL;
    cgroup *parent = cgroup_kn_lock_live(parent_kn, false);
    if (!parent)
        return -ENODEV;
    int ret = 0;
    if (!cgroup_check_hierarchy_limits(parent)) {
        ret = -EAGAIN;
    } else {
        cgroup *cgrp = cgroup_create(parent, name, mode);
        if (IS_ERR(cgrp))
            ret = int(PTR_ERR(cgrp));
        else
            kernfs_activate(cgrp->kn);
    }
    cgroup_kn_unlock(parent_kn);
    return ret;
}

// Removes a group with cgroup_mutex held, or returns -EBUSY before changing anything if a live
// task or an online child remains. The memory stays until the last reference is dropped; exiting
// tasks hold theirs through their css_sets.
int cgroup_destroy_locked(cgroup *cgrp)
{
    // Only exiting tasks may remain (the iterator skips them), and no online child.
    css_task_iter it;
    css_task_iter_start(&cgrp->self, 0, &it);
    task_struct *t = css_task_iter_next(&it);
    css_task_iter_end(&it);
    if (t)
        return -EBUSY;
    if (css_has_online_children(&cgrp->self))
        return -EBUSY;

    cgrp->self.flags &= ~CSS_ONLINE;
    spin_lock_irq(&css_set_lock);
    // Marks the sets linked to this group, so that code meeting one later can tell it names a
    // removed group.
    for (cgrp_cset_link *l : list_entries(&cgrp->cset_links, &cgrp_cset_link::cset_link))
        l->cset->dead = true;
    spin_unlock_irq(&css_set_lock);
    {
        unsigned long flags;
        spin_lock_irqsave(&cgroup_file_kn_lock, flags);
        // Once kn is null, cgroup_file_notify no longer arms the timers. Only after that are the
        // timers shut down and the nodes removed; a timer armed later could fire on freed memory.
        cgrp->procs_file.kn = nullptr;
        cgrp->events_file.kn = nullptr;
        spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
    }
    timer_shutdown_sync(&cgrp->procs_file.notify_timer);
    timer_shutdown_sync(&cgrp->events_file.notify_timer);
    kernfs_remove(cgrp->kn);

    cgroup *parent = cgroup_parent(cgrp);
    if (cgroup_is_threaded(cgrp))
        parent->nr_threaded_children--;
    spin_lock_irq(&css_set_lock);
    for (cgroup *a = parent; a; a = cgroup_parent(a)) {
        // The group moves from the live to the dying count in each ancestor, which frees room
        // under max_descendants at once. css_release_work_fn lowers the dying count again.
        a->nr_descendants--;
        a->nr_dying_descendants++;
        if (test_bit(CGRP_FROZEN, &cgrp->flags))
            a->freezer.nr_frozen_descendants--;
    }
    spin_unlock_irq(&css_set_lock);

    cgroup1_check_for_release(parent);
    int r = blocking_notifier_call_chain(&cgroup_lifetime_notifier, CGROUP_LIFETIME_OFFLINE, cgrp);
    WARN_ON_ONCE(r != notifier_done && r != notifier_ok);
    // Drops the base reference and makes css_tryget_online fail from now on. css_release runs when
    // the remaining holders are done.
    percpu_ref_kill(&cgrp->self.refcnt);
    return 0;
}

int cgroup_rmdir(kernfs_node *kn)
{
    cgroup *cgrp = cgroup_kn_lock_live(kn, false);
    // Another remover got there first. The directory is gone as asked, so this counts as success.
    if (!cgrp)
        return 0;
    int ret = cgroup_destroy_locked(cgrp);
    cgroup_kn_unlock(kn);
    return ret;
}

// ---- roots ----

void init_cgroup_root(cgroup_root *root, u32 flags, const char *name)
{
    cgroup *cgrp = &root->cgrp;
    cgrp->ancestors = &root->cgrp_ancestor_storage;
    INIT_LIST_HEAD(&root->root_list);
    atomic_set(&root->nr_cgrps, 1);
    cgrp->root = root;
    init_cgroup_housekeeping(cgrp);
    root->flags = flags & ~CGRP_ROOT_FAVOR_DYNMODS;
    if (name)
        strscpy(root->name, name, sizeof(root->name));
}

// Publishes a prepared root with cgroup_mutex held: id, kernfs tree, files and statistics, then a
// link from each existing css_set. The labels undo the steps in reverse, and nothing after the
// root is listed can fail.
int cgroup_setup_root(cgroup_root *root, u32 ss_mask)
{
    (void)ss_mask; // no controllers to bind
    cgroup *root_cgrp = &root->cgrp;
    list_head tmp_links;
    int ret = percpu_ref_init(&root_cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
    if (ret)
        return ret;
    // Allocated before css_set_lock is taken, from a count read without that lock. The surplus is
    // expected and freed at the end: with 5 sets, 10 links are made and 5 used.
    ret = allocate_cgrp_cset_links(2 * css_set_count, &tmp_links);
    if (ret)
        goto cancel_ref;
    ret = idr_alloc_cyclic(&cgroup_hierarchy_idr, root, 0, 0, GFP_KERNEL);
    if (ret < 0)
        goto free_links;
    root->hierarchy_id = ret;
    root->kf_root = kernfs_create_root(root == &cgrp_dfl_root ? &cgroup_kf_syscall_ops : &cgroup1_kf_syscall_ops,
                                       0x1d, root_cgrp);
    if (IS_ERR(root->kf_root)) {
        ret = int(PTR_ERR(root->kf_root));
        goto exit_root_id;
    }
    root_cgrp->kn = kernfs_root_to_node(root->kf_root);
    root_cgrp->ancestors[0] = root_cgrp;
    ret = css_populate_dir(&root_cgrp->self);
    if (ret)
        goto destroy_root;
    ret = css_rstat_init(&root_cgrp->self);
    if (ret)
        goto destroy_root;
    kernfs_activate(root_cgrp->kn);
    blocking_notifier_call_chain(&cgroup_lifetime_notifier, CGROUP_LIFETIME_ONLINE, root_cgrp);
    list_add_rcu(&root->root_list, &cgroup_roots);
    cgroup_root_count++;

    spin_lock_irq(&css_set_lock);
    // Existing tasks become members of the new hierarchy's root group through their css_sets.
    // Populated sets are counted here too, since they will not pass through the 0-to-1 step again
    // for this root.
    for (hlist_head &b : css_set_table)
        for (hlist_node *n = b.first; n; n = n->next) {
            css_set *cset = container_of(n, css_set, hlist);
            link_css_set(&tmp_links, cset, root_cgrp);
            if (css_set_populated(cset))
                cgroup_update_populated(root_cgrp, true);
        }
    spin_unlock_irq(&css_set_lock);
    BUG_ON(!list_empty(&root_cgrp->self.children));
    BUG_ON(atomic_read(&root->nr_cgrps) != 1);
    free_cgrp_cset_links(&tmp_links);
    return 0;

destroy_root:
    kernfs_destroy_root(root->kf_root);
    root->kf_root = nullptr;
exit_root_id:
    idr_remove(&cgroup_hierarchy_idr, unsigned(root->hierarchy_id));
free_links:
    free_cgrp_cset_links(&tmp_links);
cancel_ref:
    percpu_ref_exit(&root_cgrp->self.refcnt);
    return ret;
}

// ---- lookups ----

cgroup *current_cgns_cgroup_dfl()
{
    if (current->nsproxy) {
        css_set *cset = current->nsproxy->cgroup_ns->root_cset;
        return cset->dfl_cgrp;
    }
    // Exiting tasks have no namespaces left: the initial namespace's root.
    return &cgrp_dfl_root.cgrp;
}

// The path is resolved from the caller's namespace root, so groups outside it are not reached by
// name. Returns a referenced group or an error pointer. The tryget under RCU covers a group being
// freed between reading priv and using it.
cgroup *cgroup_get_from_path(const char *path)
{
    cgroup *root_cgrp = current_cgns_cgroup_dfl();
    kernfs_node *kn = kernfs_walk_and_get_ns(root_cgrp->kn, path, nullptr);
    if (!kn)
        return ERR_PTR<cgroup>(-ENOENT);
    cgroup *cgrp;
    if (kernfs_type(kn) != KERNFS_DIR) {
        cgrp = ERR_PTR<cgroup>(-ENOTDIR);
    } else {
        rcu_read_guard g;
        cgrp = static_cast<cgroup *>(rcu_dereference(kn->priv));
        if (!cgrp || !cgroup_tryget(cgrp))
            cgrp = ERR_PTR<cgroup>(-ENOENT);
    }
    kernfs_put(kn);
    return cgrp;
}

cgroup *cgroup_get_from_id(u64 id)
{
    kernfs_node *kn = kernfs_find_and_get_node_by_id(cgrp_dfl_root.kf_root, id);
    if (!kn)
        return ERR_PTR<cgroup>(-ENOENT);
    cgroup *cgrp = nullptr;
    if (kernfs_type(kn) == KERNFS_DIR) {
        rcu_read_guard g;
        cgrp = static_cast<cgroup *>(rcu_dereference(kn->priv));
        if (cgrp && !cgroup_tryget(cgrp))
            cgrp = nullptr;
    }
    kernfs_put(kn);
    if (!cgrp)
        return ERR_PTR<cgroup>(-ENOENT);
    // Ids are global, so a group outside the caller's namespace is reported as missing, just like
    // a removed one. The reference is held during both tests and dropped on refusal.
    if (cgroup_is_dead(cgrp) || !cgroup_is_descendant(cgrp, current_cgns_cgroup_dfl())) {
        cgroup_put(cgrp);
        return ERR_PTR<cgroup>(-ENOENT);
    }
    return cgrp;
}

cgroup_subsys_state *css_tryget_online_from_dir(dentry *dentry, cgroup_subsys *ss)
{
    (void)ss; // only the group's own state exists
    inode *ino = dentry ? dentry->d_inode : nullptr;
    // priv means a group only in a control-group file system and only on directories, so both are
    // checked before the inode's private data is read.
    if (!ino || !is_cgroup_fs_type(dentry->d_sb) || !S_ISDIR(ino->i_mode))
        return ERR_PTR<cgroup_subsys_state>(-EBADF);
    rcu_read_guard g;
    cgroup *cgrp = cgroup_of_dir_inode(ino);
    if (!cgrp || !css_tryget_online(&cgrp->self))
        return ERR_PTR<cgroup_subsys_state>(-ENOENT);
    return &cgrp->self;
}

cgroup *cgroup_v1v2_get_from_fd(int fd)
{
    struct file *f = fget(unsigned(fd));
    if (!f)
        return ERR_PTR<cgroup>(-EBADF);
    cgroup_subsys_state *css = css_tryget_online_from_dir(f->f_path.dentry, nullptr);
    // The file can go now, as the css reference alone keeps the group.
    fput(f);
    if (IS_ERR(css))
        return ERR_CAST<cgroup>(css);
    return css->cgroup;
}

// Like cgroup_v1v2_get_from_fd but for the unified hierarchy only. A legacy group gives -EBADF,
// after the reference already taken is returned.
cgroup *cgroup_get_from_fd(int fd)
{
    cgroup *cgrp = cgroup_v1v2_get_from_fd(fd);
    if (IS_ERR(cgrp))
        return ERR_CAST<cgroup>(cgrp);
    if (!cgroup_on_dfl(cgrp)) {
        cgroup_put(cgrp);
        return ERR_PTR<cgroup>(-EBADF);
    }
    return cgrp;
}

int cgroup_path_from_kernfs_id(u64 id, char *buf, size_t buflen)
{
    kernfs_node *kn = kernfs_find_and_get_node_by_id(cgrp_dfl_root.kf_root, id);
    if (!kn)
        return -ENOENT;
    int ret = kernfs_path(kn, buf, buflen);
    kernfs_put(kn);
    return ret;
}

// Writes the path as seen from the namespace's root in the same hierarchy. The caller must hold
// css_set_lock, because finding that root may walk the links of the namespace's css_set.
int cgroup_path_ns_locked(cgroup *cgrp, char *buf, size_t buflen, cgroup_namespace *ns)
{
    cgroup *root = cset_cgroup_from_root(ns->root_cset, cgrp->root);
    return kernfs_path_from_node(cgrp->kn, root->kn, buf, buflen);
}

int cgroup_path_ns(cgroup *cgrp, char *buf, size_t buflen, cgroup_namespace *ns)
{
    cgroup_lock();
    spin_lock_irq(&css_set_lock);
    int ret = cgroup_path_ns_locked(cgrp, buf, buflen, ns);
    spin_unlock_irq(&css_set_lock);
    cgroup_unlock();
    return ret;
}

cgroup_subsys_state *css_from_id(int, cgroup_subsys *) { return nullptr; }

// ---- the controller interface ----

bool cgroup_ssid_enabled(int) { return false; }
cgroup_subsys_state *cgroup_e_css(cgroup *, cgroup_subsys *) { return nullptr; }
cgroup_subsys_state *cgroup_get_e_css(cgroup *, cgroup_subsys *) { return nullptr; }
bool cgroup_psi_enabled() { return false; }
int cgroup_add_cftypes(cgroup_subsys *, cftype *) { return 0; }
task_struct *cgroup_taskset_first(cgroup_taskset *, cgroup_subsys_state **) { return nullptr; }
task_struct *cgroup_taskset_next(cgroup_taskset *, cgroup_subsys_state **) { return nullptr; }

// ---- boot ----

int cgroup_init_early()
{
    init_cgroup_root(&cgrp_dfl_root, cgroup_boot_root_flags, nullptr);
    cgrp_dfl_root.cgrp.self.flags |= CSS_NO_REF;
    cgrp_dfl_root.cgrp.ancestors[0] = &cgrp_dfl_root.cgrp;
    current->cgroups = &init_css_set;
    INIT_LIST_HEAD(&current->cg_list);
    return 0;
}

int cgroup_init()
{
    BUG_ON(percpu_init_rwsem(&cgroup_threadgroup_percpu_rwsem));
    BUG_ON(cgroup_init_cftypes(nullptr, cgroup_base_files));
    BUG_ON(cgroup_init_cftypes(nullptr, cgroup1_base_files));
    ss_rstat_init();
    get_user_ns(init_cgroup_ns.user_ns);

    cgroup_lock();
    // The set has to be in the table before cgroup_setup_root, which finds the css_sets to link by
    // walking it. Otherwise init_css_set would have no link to the default hierarchy.
    hlist_add_head(&init_css_set.hlist, &css_set_table[0]);
    BUG_ON(cgroup_setup_root(&cgrp_dfl_root, 0));
    cgroup_unlock();
    // The key of every css_set is 0: rehashing puts it back in the one bucket.
    spin_lock_irq(&css_set_lock);
    hlist_del(&init_css_set.hlist);
    hlist_add_head(&init_css_set.hlist, &css_set_table[0]);
    spin_unlock_irq(&css_set_lock);

    if (fs_kobj)
        WARN_ON(sysfs_create_mount_point(fs_kobj, "cgroup"));
    WARN_ON(register_filesystem(&cgroup_fs_type));
    WARN_ON(register_filesystem(&cgroup2_fs_type));
    WARN_ON(!proc_create_single("cgroups", 0, nullptr, proc_cgroupstats_show));
    // The option was parsed earlier but only stored, since the semaphore it acts on is initialised
    // at the top of this function.
    if (have_favordynmods)
        cgroup_favor_dynmods(&cgrp_dfl_root, true);
    return 0;
}

// Three queues, one per teardown stage, so that work blocked in one stage does not hold up the
// next. A failed allocation is fatal, because removed groups could then never be freed.
int cgroup_wq_init()
{
    cgroup_offline_wq = alloc_workqueue("cgroup_offline", WQ_PERCPU, 1);
    BUG_ON(!cgroup_offline_wq);
    cgroup_release_wq = alloc_workqueue("cgroup_release", WQ_PERCPU, 1);
    BUG_ON(!cgroup_release_wq);
    cgroup_free_wq = alloc_workqueue("cgroup_free", WQ_PERCPU, 1);
    BUG_ON(!cgroup_free_wq);
    return cgroup1_wq_init();
}
core_initcall(cgroup_wq_init);

namespace {

// The unified hierarchy's base files that a delegatee may write.
constexpr const char *cgroup_delegatable_files[] = {"cgroup.procs", "cgroup.threads", "cgroup.subtree_control"};

ssize_t delegate_show(kobject *, kobj_attr *, char *buf)
{
    ssize_t ret = 0;
    // snprintf returns the length written, so ret is both the offset and the final size. The three
    // names with their newlines take 13 + 15 + 23 = 51 bytes, far below the 4096 of the buffer.
    for (const char *name : cgroup_delegatable_files)
        ret += snprintf(buf + ret, size_t(4096 - ret), "%s\n", name);
    return ret;
}

ssize_t features_show(kobject *, kobj_attr *, char *buf)
{
    return sysfs_emit(buf, "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n"
                           "memory_hugetlb_accounting\npids_localevents\n");
}

kobj_attr cgroup_delegate_attr = {{"delegate", 0444}, delegate_show, nullptr};
kobj_attr cgroup_features_attr = {{"features", 0444}, features_show, nullptr};
// sysfs walks this array up to the null entry, so a new attribute goes before it.
sysfs_attribute *cgroup_sysfs_attrs[] = {&cgroup_delegate_attr.attr, &cgroup_features_attr.attr, nullptr};
const attribute_group cgroup_sysfs_attr_group = {.name = "cgroup", .attrs = cgroup_sysfs_attrs};

} // namespace

int cgroup_sysfs_init() { return sysfs_create_group(kernel_kobj, &cgroup_sysfs_attr_group); }
subsys_initcall(cgroup_sysfs_init);

namespace {

int cgroup_disable_setup(char *) { return 1; } // no controller to disable

int cgroup_favordynmods_setup(char *str)
{
    bool v;
    // An unreadable value leaves have_favordynmods unchanged. The return value 1 tells the boot
    // code that the option was consumed either way.
    if (!kstrtobool(str, &v))
        have_favordynmods = v;
    return 1;
}

int cgroup_debug_setup(char *)
{
    cgroup_debug = true;
    return 1;
}

} // namespace

__setup("cgroup_disable=", cgroup_disable_setup);
__setup("cgroup_favordynmods=", cgroup_favordynmods_setup);
__setup("cgroup_debug", cgroup_debug_setup);

} // namespace vorel

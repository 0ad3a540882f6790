// Control-group migration and iteration: moving one thread or a whole thread group between
// groups through the css_sets of their destinations, the permission and domain rules of a move,
// the attach lock, walks over the tasks of a group and over a subtree of groups.
//
// A task iterator holds a reference on the css_set it walks and on the task it returned last,
// and hangs on the css_set's task_iters list; every removal of a task from a css_set list first
// moves the iterators positioned on it one node on (css_set_skip_task_iters), so an iterator
// never points at a task that has left the list and never returns one twice from a list.
#include <vorel/capability.h>
#include <vorel/cgroup.h>
#include <vorel/cgroup_namespace.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/rwsem.h>
#include <vorel/sched_signal.h>
#include <vorel/string.h>

namespace vorel {

// ---- domains ----

bool cgroup_is_thread_root(cgroup *c) { return !cgroup_is_threaded(c) && c->nr_threaded_children; }

// The group itself may be a thread root, but its ancestors may not: one threaded ancestor, or one
// thread root above it, makes it invalid. The top of the hierarchy is let off the thread root
// test, since it has no parent and the cgroup_parent(c) check fails for it.
bool cgroup_is_valid_domain(cgroup *c)
{
    if (cgroup_is_threaded(c))
        return false;
    while ((c = cgroup_parent(c))) {
        if (cgroup_parent(c) && cgroup_is_thread_root(c))
            return false;
        if (cgroup_is_threaded(c))
            return false;
    }
    return true;
}

// The root group qualifies whatever its state. Another group must not be threaded, must have no
// populated domain children and must not have enabled controllers for its children.
bool cgroup_can_be_thread_root(cgroup *c)
{
    if (!cgroup_parent(c))
        return true;
    if (cgroup_is_threaded(c))
        return false;
    return !c->nr_populated_domain_children && !c->subtree_control;
}

// Gives the mask of controllers available in the group. The root offers what its hierarchy
// carries, a threaded group gets none, and another group gets what its parent enabled in
// subtree_control.
u32 cgroup_control(cgroup *cgrp)
{
    cgroup *parent = cgroup_parent(cgrp);
    if (!parent)
        return cgrp->root->subsys_mask;
    return cgroup_is_threaded(cgrp) ? 0 : parent->subtree_control;
}

// Trims the masks of the whole subtree, cgrp included, to what each parent still offers. The walk
// must be pre-order because cgroup_control() reads the parent's mask, which has to be trimmed
// first. If a parent drops from 0b11 to 0b01, a child with 0b11 becomes 0b01 and its own children
// are then cut against that new value.
void cgroup_propagate_control(cgroup *cgrp)
{
    rcu_read_guard g;
    for (cgroup_subsys_state *d = css_next_descendant_pre(nullptr, &cgrp->self); d;
         d = css_next_descendant_pre(d, &cgrp->self)) {
        cgroup *dsct = d->cgroup;
        dsct->subtree_control &= cgroup_control(dsct);
        dsct->subtree_ss_mask = dsct->subtree_control; // no controller depends on another
    }
}

// ---- descendant walks (under RCU or cgroup_mutex) ----

cgroup_subsys_state *css_next_child(cgroup_subsys_state *pos, cgroup_subsys_state *parent)
{
    list_head *next;
    if (!pos) {
        next = READ_ONCE(parent->children.next);
    } else if (likely(!(pos->flags & CSS_RELEASED))) {
        next = READ_ONCE(pos->sibling.next);
    } else {
        // pos left the list: the first sibling made after it.
        next = &parent->children;
        // The released entry's own next pointer can no longer be followed, so the place is found
        // again by serial number. This relies on the list being in rising serial order: with pos
        // at 7 and siblings 3, 9 and 12 left, the walk resumes at 9. If none is larger, next stays
        // at the list head and the walk ends.
        for (cgroup_subsys_state *c : list_entries_rcu(&parent->children, &cgroup_subsys_state::sibling))
            if (c->serial_nr > pos->serial_nr) {
                next = &c->sibling;
                break;
            }
    }
    if (next == &parent->children)
        return nullptr;
    return list_entry(next, &cgroup_subsys_state::sibling);
}

// Visits a parent before its children, starting with root itself. For a root R with children A and
// B, where A has a child A1, the order is R, A, A1, B, then null. The position is the only state,
// so a caller may pass a different pos to jump ahead.
cgroup_subsys_state *css_next_descendant_pre(cgroup_subsys_state *pos, cgroup_subsys_state *root)
{
    if (!pos)
        return root;
    if (cgroup_subsys_state *next = css_next_child(nullptr, pos))
        return next;
    // At a leaf, climb until some level has a next sibling. Stopping at root keeps the walk from
    // leaking into root's own siblings.
    while (pos != root) {
        if (cgroup_subsys_state *next = css_next_child(pos, pos->parent))
            return next;
        pos = pos->parent;
    }
    return nullptr;
}

// Follows the last child at each level down to a leaf, and returns pos itself when it has no
// children. Given to css_next_descendant_pre() as the position, the result makes the walk continue
// after pos's whole subtree, which is how cgroup_freeze() skips unchanged branches.
cgroup_subsys_state *css_rightmost_descendant(cgroup_subsys_state *pos)
{
    cgroup_subsys_state *last;
    do {
        last = pos;
        pos = nullptr;
        for (cgroup_subsys_state *c = css_next_child(nullptr, last); c; c = css_next_child(c, last))
            pos = c;
    } while (pos);
    return last;
}

cgroup_subsys_state *css_leftmost_descendant(cgroup_subsys_state *pos)
{
    while (cgroup_subsys_state *last = css_next_child(nullptr, pos))
        pos = last;
    return pos;
}

// Visits children before their parent and root last: with R, A, A1 and B as children and
// grandchild above, the order is A1, A, B, R. Moving to a sibling first drops to that sibling's
// leftmost leaf; with no sibling left, the parent is due.
cgroup_subsys_state *css_next_descendant_post(cgroup_subsys_state *pos, cgroup_subsys_state *root)
{
    if (!pos)
        return css_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    if (cgroup_subsys_state *next = css_next_child(pos, pos->parent))
        return css_leftmost_descendant(next);
    return pos->parent;
}

// Looks at direct children only. RCU keeps the list walkable but does not hold the flags still, so
// the answer lasts only as long as the caller keeps children from changing state.
bool css_has_online_children(cgroup_subsys_state *css)
{
    rcu_read_guard g;
    for (cgroup_subsys_state *c = css_next_child(nullptr, css); c; c = css_next_child(c, css))
        if (c->flags & CSS_ONLINE)
            return true;
    return false;
}

// ---- task iteration ----

namespace {

// Yields the next css_set to scan, or null at the end. In threaded mode each css_set linked to the
// group is followed by the entries of its threaded_csets list before the next link is taken. Runs
// under css_set_lock.
css_set *css_task_iter_next_css_set(css_task_iter *it)
{
    if (it->tcset_pos) {
        list_head *l = it->tcset_pos->next;
        if (l != it->tcset_head) {
            it->tcset_pos = l;
            return container_of(l, css_set, threaded_csets_node);
        }
        it->tcset_pos = nullptr;
    }
    list_head *l = it->cset_pos->next;
    if (l == it->cset_head) {
        it->cset_pos = nullptr;
        return nullptr;
    }
    css_set *cset = list_entry(l, &cgrp_cset_link::cset_link)->cset;
    it->cset_pos = l;
    // The reference on cur_dcset keeps the list head that tcset_head points to alive between
    // calls, when css_set_lock is not held. It is dropped when the next linked css_set takes over,
    // or in css_task_iter_end().
    if (it->flags & CSS_TASK_ITER_THREADED) {
        if (it->cur_dcset)
            put_css_set_locked(it->cur_dcset);
        it->cur_dcset = cset;
        get_css_set(cset);
        it->tcset_head = &cset->threaded_csets;
        it->tcset_pos = &cset->threaded_csets;
    }
    return cset;
}

// Moves to the first task list with tasks of the next css_set that has any.
void css_task_iter_advance_css_set(css_task_iter *it)
{
    css_set *cset;
    while (it->cset_pos && (cset = css_task_iter_next_css_set(it))) {
        if (!list_empty(&cset->tasks))
            it->cur_tasks_head = &cset->tasks;
        else if (!list_empty(&cset->mg_tasks))
            it->cur_tasks_head = &cset->mg_tasks;
        else if (!list_empty(&cset->dying_tasks))
            it->cur_tasks_head = &cset->dying_tasks;
        else
            continue;
        it->task_pos = it->cur_tasks_head->next;
        // The iterator hangs on one css_set at a time. It must leave the old task_iters list
        // before the reference goes, since that put may be the last one.
        if (it->cur_cset) {
            list_del(&it->iters_node);
            put_css_set_locked(it->cur_cset);
        }
        get_css_set(cset);
        it->cur_cset = cset;
        list_add(&it->iters_node, &cset->task_iters);
        return;
    }
    // A null task_pos marks the end. cset_pos is null by now too, so a further advance finds
    // nothing and does not start over.
    it->task_pos = nullptr;
}

// The flag records that the step forward has been taken already. For a list X, Y with the iterator
// on X, removing X leaves it on Y; without the flag the next advance would step again and lose Y.
// The new position may also be a list head, which css_task_iter_advance() sorts out.
void css_task_iter_skip(css_task_iter *it, task_struct *task)
{
    if (it->task_pos == &task->cg_list) {
        it->task_pos = it->task_pos->next;
        it->flags |= CSS_TASK_ITER_SKIPPED;
    }
}

// Steps to the next task that the flags let through, or leaves task_pos null at the end. The
// caller holds css_set_lock.
void css_task_iter_advance(css_task_iter *it)
{
    for (;;) {
        if (it->task_pos) {
            // A skip already stepped past the task that left.
            if (it->flags & CSS_TASK_ITER_SKIPPED)
                it->flags &= ~CSS_TASK_ITER_SKIPPED;
            else
                it->task_pos = it->task_pos->next;
            css_set *c = it->cur_cset;
            // The three lists are walked in the order tasks, mg_tasks, dying_tasks. An empty
            // list's head points to itself, so the tests fall through in one pass: with mg_tasks
            // and dying_tasks both empty, leaving tasks leads straight to the next css_set.
            if (it->task_pos == &c->tasks) {
                it->cur_tasks_head = &c->mg_tasks;
                it->task_pos = it->cur_tasks_head->next;
            }
            if (it->task_pos == &c->mg_tasks) {
                it->cur_tasks_head = &c->dying_tasks;
                it->task_pos = it->cur_tasks_head->next;
            }
            if (it->task_pos == &c->dying_tasks)
                css_task_iter_advance_css_set(it);
        } else {
            css_task_iter_advance_css_set(it); // from the start
        }
        if (!it->task_pos)
            return;
        task_struct *task = list_entry(it->task_pos, &task_struct::cg_list);
        bool dying_list = it->cur_tasks_head == &it->cur_cset->dying_tasks;
        bool group_live = atomic_read(&task->signal->live);
        // An exiting task is hidden only once its whole thread group is dead. A leader that exited
        // before its other threads stays visible, because it still stands for a live process.
        if (!(it->flags & CSS_TASK_ITER_KEEP_EXITING) && (task->flags & PF_EXITING) && !group_live)
            continue;
        // In process mode only leaders count, and one on the dying list is reported as long as a
        // thread of its group lives. In thread mode a task on the dying list is left out.
        if (it->flags & CSS_TASK_ITER_PROCS) {
            if (!thread_group_leader(task))
                continue;
            if (dying_list && !group_live)
                continue;
        } else if (dying_list) {
            continue;
        }
        return;
    }
}

} // namespace

// Call this under css_set_lock before unlinking the task, as cgroup_migrate_add_task() does.
// Afterwards cg_list.next would already lead into another list. The safe list walk is not needed
// for the skip itself, which leaves iters_node alone.
void css_set_skip_task_iters(css_set *cset, task_struct *task)
{
    for (css_task_iter *it : list_entries_safe(&cset->task_iters, &css_task_iter::iters_node))
        css_task_iter_skip(it, task);
}

void css_task_iter_start(cgroup_subsys_state *css, unsigned int flags, css_task_iter *it)
{
    *it = {};
    // css_task_iter_advance() leaves iters_node unlinked if no css_set has tasks, so it starts as
    // a valid empty node.
    INIT_LIST_HEAD(&it->iters_node);
    unsigned long irqflags;
    spin_lock_irqsave(&css_set_lock, irqflags);
    it->ss = css->ss;
    it->flags = flags;
    it->cset_pos = &css->cgroup->cset_links;
    it->cset_head = it->cset_pos;
    css_task_iter_advance(it);
    spin_unlock_irqrestore(&css_set_lock, irqflags);
}

// The iterator runs one step ahead: task_pos already names the task to return next, while cur_task
// is the one handed out. The returned task is referenced only until the next call or
// css_task_iter_end(), so a caller that keeps it longer takes its own reference.
task_struct *css_task_iter_next(css_task_iter *it)
{
    if (it->cur_task) {
        put_task_struct(it->cur_task);
        it->cur_task = nullptr;
    }
    unsigned long flags;
    spin_lock_irqsave(&css_set_lock, flags);
    // A skip may have left the iterator half-advanced.
    if (it->flags & CSS_TASK_ITER_SKIPPED)
        css_task_iter_advance(it);
    // Take the reference before advancing, while the lock still keeps the task on its list.
    if (it->task_pos) {
        it->cur_task = get_task_struct(list_entry(it->task_pos, &task_struct::cg_list));
        css_task_iter_advance(it);
    }
    spin_unlock_irqrestore(&css_set_lock, flags);
    return it->cur_task;
}

// Needed after a complete walk as well as an early stop, because reaching the end does not release
// cur_cset or cur_dcset.
void css_task_iter_end(css_task_iter *it)
{
    unsigned long flags;
    if (it->cur_cset) {
        spin_lock_irqsave(&css_set_lock, flags);
        list_del(&it->iters_node);
        put_css_set_locked(it->cur_cset);
        spin_unlock_irqrestore(&css_set_lock, flags);
        it->cur_cset = nullptr;
    }
    if (it->cur_dcset) {
        put_css_set(it->cur_dcset);
        it->cur_dcset = nullptr;
    }
    if (it->cur_task) {
        put_task_struct(it->cur_task);
        it->cur_task = nullptr;
    }
}

// ---- migration ----

void cgroup_migrate_add_src(css_set *src_cset, cgroup *dst_cgrp, cgroup_mgctx *mgctx)
{
    // A css_set of a removed group is never a source: its tasks are exiting.
    if (src_cset->dead)
        return;
    // Threads of one process often share a css_set, so it may be offered many times. Only the
    // first call queues it and takes a reference.
    if (!list_empty(&src_cset->mg_src_preload_node))
        return;
    cgroup *src_cgrp = cset_cgroup_from_root(src_cset, dst_cgrp->root);
    WARN_ON_ONCE(src_cset->mg_src_cgrp);
    WARN_ON_ONCE(src_cset->mg_dst_cgrp);
    WARN_ON_ONCE(!list_empty(&src_cset->mg_tasks));
    WARN_ON_ONCE(!list_empty(&src_cset->mg_node));
    src_cset->mg_src_cgrp = src_cgrp;
    src_cset->mg_dst_cgrp = dst_cgrp;
    get_css_set(src_cset);
    list_add_tail(&src_cset->mg_src_preload_node, &mgctx->preloaded_src_csets);
}

// Finds the destination css_set for each queued source. On failure the entries handled so far stay
// queued, and the caller must run cgroup_migrate_finish() to release them.
int cgroup_migrate_prepare_dst(cgroup_mgctx *mgctx)
{
    for (css_set *src : list_entries_safe(&mgctx->preloaded_src_csets, &css_set::mg_src_preload_node)) {
        css_set *dst = find_css_set(src, src->mg_dst_cgrp);
        if (!dst)
            return -ENOMEM;
        WARN_ON_ONCE(src->mg_dst_cset || dst->mg_dst_cset);
        if (src == dst) {
            // Already there: nothing moves from this css_set.
            src->mg_src_cgrp = nullptr;
            src->mg_dst_cgrp = nullptr;
            list_del_init(&src->mg_src_preload_node);
            put_css_set(src);
            put_css_set(dst);
            continue;
        }
        src->mg_dst_cset = dst;
        // The preload list keeps one reference per destination. If two sources lead to the same
        // dst, the second lookup's reference is surplus and is put back.
        if (list_empty(&dst->mg_dst_preload_node))
            list_add_tail(&dst->mg_dst_preload_node, &mgctx->preloaded_dst_csets);
        else
            put_css_set(dst);
    }
    return 0;
}

// Collects a task for the move by parking it on its css_set's mg_tasks list; its css_set pointer
// does not change yet. Needs css_set_lock and a completed cgroup_migrate_prepare_dst(), since
// mg_dst_cset is used below.
void cgroup_migrate_add_task(task_struct *task, cgroup_mgctx *mgctx)
{
    if (task->flags & PF_EXITING)
        return;
    if (WARN_ON_ONCE(list_empty(&task->cg_list)))
        return;
    css_set *cset = task_css_set(task);
    // A null mg_src_cgrp means the css_set was not queued, or was dropped because it already is
    // the destination, so the task stays where it is.
    if (!cset->mg_src_cgrp)
        return;
    mgctx->tset.nr_tasks++;
    css_set_skip_task_iters(cset, task);
    list_move_tail(&task->cg_list, &cset->mg_tasks);
    // A css_set joins the task set's lists once, however many of its tasks move. With three
    // threads in one css_set, nr_tasks becomes 3 but each list gains one entry.
    if (list_empty(&cset->mg_node))
        list_add_tail(&cset->mg_node, &mgctx->tset.src_csets);
    if (list_empty(&cset->mg_dst_cset->mg_node))
        list_add_tail(&cset->mg_dst_cset->mg_node, &mgctx->tset.dst_csets);
}

int cgroup_migrate_execute(cgroup_mgctx *mgctx)
{
    cgroup_taskset *tset = &mgctx->tset;
    if (tset->nr_tasks) {
        spin_lock_irq(&css_set_lock);
        for (css_set *cset : list_entries(&tset->src_csets, &css_set::mg_node))
            for (task_struct *task : list_entries_safe(&cset->mg_tasks, &task_struct::cg_list)) {
                // Read the source before the move, because task_css_set() names the new css_set
                // afterwards. The safe walk is needed as each task leaves this mg_tasks list in
                // the loop body.
                css_set *from = task_css_set(task);
                css_set *to = from->mg_dst_cset;
                // The task's reference passes from one css_set to the other. The new one is taken
                // first, and the old one is put last because from->dfl_cgrp is still needed by the
                // freezer call.
                get_css_set(to);
                to->nr_tasks++;
                css_set_move_task(task, from, to, true);
                from->nr_tasks--;
                // Moves the task's share of the frozen count and sets or clears its freeze trap to
                // suit the new group. It relies on css_set_lock, held here, for the counts and
                // flags.
                cgroup_freezer_migrate_task(task, from->dfl_cgrp, to->dfl_cgrp);
                put_css_set_locked(from);
            }
        spin_unlock_irq(&css_set_lock);
    }
    // No controller has attach steps.  The moved tasks join their new css_sets' task lists.
    tset->csets = &tset->dst_csets;
    spin_lock_irq(&css_set_lock);
    // Joining both lists lets one loop empty mg_tasks and unlink mg_node for sources and
    // destinations alike. The resets after it leave the task set ready for another use.
    list_splice_init(&tset->dst_csets, &tset->src_csets);
    for (css_set *cset : list_entries_safe(&tset->src_csets, &css_set::mg_node)) {
        list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
        list_del_init(&cset->mg_node);
    }
    spin_unlock_irq(&css_set_lock);
    tset->nr_tasks = 0;
    tset->csets = &tset->src_csets;
    return 0;
}

// Undoes the preloading after success or failure: clears the migration fields, unlinks each
// css_set and drops the reference its list held. Stale fields would trip the warnings in
// cgroup_migrate_add_src() at the next move.
void cgroup_migrate_finish(cgroup_mgctx *mgctx)
{
    spin_lock_irq(&css_set_lock);
    for (css_set *c : list_entries_safe(&mgctx->preloaded_src_csets, &css_set::mg_src_preload_node)) {
        c->mg_src_cgrp = nullptr;
        c->mg_dst_cgrp = nullptr;
        c->mg_dst_cset = nullptr;
        list_del_init(&c->mg_src_preload_node);
        put_css_set_locked(c);
    }
    for (css_set *c : list_entries_safe(&mgctx->preloaded_dst_csets, &css_set::mg_dst_preload_node)) {
        c->mg_src_cgrp = nullptr;
        c->mg_dst_cgrp = nullptr;
        c->mg_dst_cset = nullptr;
        list_del_init(&c->mg_dst_preload_node);
        put_css_set_locked(c);
    }
    spin_unlock_irq(&css_set_lock);
}

// Collects all tasks under a single hold of css_set_lock and then moves them. The sources and
// destinations must have been preloaded, as cgroup_attach_task() does.
int cgroup_migrate(task_struct *leader, bool threadgroup, cgroup_mgctx *mgctx)
{
    spin_lock_irq(&css_set_lock);
    {
        rcu_read_guard g;
        if (threadgroup) {
            for_each_thread(leader, t)
                cgroup_migrate_add_task(t, mgctx);
        } else {
            cgroup_migrate_add_task(leader, mgctx);
        }
    }
    spin_unlock_irq(&css_set_lock);
    return cgroup_migrate_execute(mgctx);
}

// Runs a move in order: queue the source css_sets, find the destinations, move the tasks, clean
// up. css_set_lock is dropped between the steps, so the caller's attach lock is what keeps the
// thread group steady from the first step to the last.
int cgroup_attach_task(cgroup *dst, task_struct *leader, bool threadgroup)
{
    cgroup_mgctx mgctx;
    cgroup_mgctx_init(&mgctx);
    spin_lock_irq(&css_set_lock);
    {
        rcu_read_guard g;
        if (threadgroup) {
            for_each_thread(leader, t)
                cgroup_migrate_add_src(task_css_set(t), dst, &mgctx);
        } else {
            cgroup_migrate_add_src(task_css_set(leader), dst, &mgctx);
        }
    }
    spin_unlock_irq(&css_set_lock);
    int ret = cgroup_migrate_prepare_dst(&mgctx);
    if (!ret)
        ret = cgroup_migrate(leader, threadgroup, &mgctx);
    // Also runs when preparing failed, as sources may be queued and referenced by then.
    cgroup_migrate_finish(&mgctx);
    return ret;
}

// ---- permissions ----

namespace {

// Write permission on a kernfs node for the current task's file-system identity.
int kernfs_node_may_write(kernfs_node *kn)
{
    // A node without stored attributes counts as owned by root.
    kuid_t uid = kn->iattr ? kn->iattr->ia_uid : GLOBAL_ROOT_UID;
    kgid_t gid = kn->iattr ? kn->iattr->ia_gid : GLOBAL_ROOT_GID;
    umode_t mode = kn->mode;
    // Just one permission class applies, the owner's first. With mode 0644 the owner is left with
    // 06 and may write; a group member is left with 064, whose write bit is clear, and needs
    // CAP_DAC_OVERRIDE.
    if (current_fsuid() == uid)
        mode >>= 6;
    else if (in_group_p(gid))
        mode >>= 3;
    if (mode & 02)
        return 0;
    return capable(CAP_DAC_OVERRIDE) ? 0 : -EACCES;
}

} // namespace

int cgroup_may_write(const cgroup *cgrp, super_block *sb)
{
    (void)sb; // the nodes of a hierarchy are one set whatever super block shows them
    // The group's "cgroup.procs" file, or where its interface files are not made, the
    // directory they take their owner from.
    kernfs_node *kn = kernfs_find_and_get(cgrp->kn, "cgroup.procs");
    // Take a reference here too, so that both paths can end in the same kernfs_put().
    if (!kn) {
        kn = cgrp->kn;
        kernfs_get(kn);
    }
    int ret = kernfs_node_may_write(kn);
    kernfs_put(kn);
    return ret;
}

// Tells whether the group may receive tasks: 0, EOPNOTSUPP when its domain is invalid, or EBUSY.
// Hierarchies other than the default one have no such rule.
int cgroup_migrate_vet_dst(cgroup *dst)
{
    if (!cgroup_on_dfl(dst))
        return 0;
    if (!cgroup_is_valid_domain(dst->dom_cgrp))
        return -EOPNOTSUPP;
    // The root may hold tasks and children with controllers; so may a thread root.
    if (!cgroup_parent(dst) || cgroup_can_be_thread_root(dst) || cgroup_is_thread_root(dst))
        return 0;
    // Any other group cannot both hold tasks and hand out controllers to its children, so a
    // non-empty subtree_control refuses the move.
    return dst->subtree_control ? -EBUSY : 0;
}

int cgroup_attach_permissions(cgroup *src, cgroup *dst, super_block *sb, bool threadgroup, cgroup_namespace *ns)
{
    cgroup *com = src;
    // Finds the closest common ancestor, where write permission is required. Moving from /a/b to
    // /a/c asks for it on /a; moving from /a to /a/b asks for it on /a itself. The climb ends at
    // the root at the latest, provided both groups are in one hierarchy.
    while (!cgroup_is_descendant(dst, com))
        com = cgroup_parent(com);
    int ret = cgroup_may_write(com, sb);
    if (ret)
        return ret;
    // With delegation by namespace, both ends must lie under the namespace's root group. ENOENT
    // makes a group outside look absent rather than forbidden.
    if (cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE) {
        cgroup *ns_root = ns->root_cset->dfl_cgrp;
        if (!cgroup_is_descendant(src, ns_root) || !cgroup_is_descendant(dst, ns_root))
            return -ENOENT;
    }
    ret = cgroup_migrate_vet_dst(dst);
    if (ret)
        return ret;
    // A single thread may move only within its domain, so that a process does not end up split
    // across two. Whole processes may change domain.
    if (!threadgroup && src->dom_cgrp != dst->dom_cgrp)
        return -EOPNOTSUPP;
    return 0;
}

// ---- the attach lock ----

void cgroup_attach_lock(int mode, task_struct *tsk)
{
    switch (mode) {
    case CGRP_ATTACH_LOCK_GLOBAL: percpu_down_write(&cgroup_threadgroup_percpu_rwsem); break;
    case CGRP_ATTACH_LOCK_NONE: break;
    // Locks just this process, through its signal structure, so moves of different processes need
    // not wait for each other as they do in global mode.
    case CGRP_ATTACH_LOCK_PER_THREADGROUP: down_write(&tsk->signal->cgroup_threadgroup_rwsem); break;
    default: pr_warn("cgroup: Unexpected attach lock mode."); break;
    }
}

void cgroup_attach_unlock(int mode, task_struct *tsk)
{
    switch (mode) {
    case CGRP_ATTACH_LOCK_GLOBAL: percpu_up_write(&cgroup_threadgroup_percpu_rwsem); break;
    case CGRP_ATTACH_LOCK_NONE: break;
    case CGRP_ATTACH_LOCK_PER_THREADGROUP: up_write(&tsk->signal->cgroup_threadgroup_rwsem); break;
    default: pr_warn("cgroup: Unexpected attach lock mode."); break;
    }
}

task_struct *cgroup_procs_write_start(char *buf, bool threadgroup, int *lock_mode)
{
    int pid;
    // Base 0 takes the usual prefixes, so "0x10" means 16 and "010" means 8. A pid of 0 stands for
    // the writer itself.
    if (kstrtoint(strim(buf), 0, &pid) || pid < 0)
        return ERR_PTR<task_struct>(-EINVAL);
    for (;;) {
        task_struct *tsk;
        {
            rcu_read_guard g;
            if (pid) {
                tsk = find_task_by_vpid(pid);
                if (!tsk)
                    return ERR_PTR<task_struct>(-ESRCH);
            } else {
                tsk = current;
            }
            if (threadgroup)
                tsk = tsk->group_leader;
            // Kernel threads that refuse migration, and those bound to their CPUs.
            if (tsk->no_cgroup_migration || (tsk->flags & PF_NO_SETAFFINITY))
                return ERR_PTR<task_struct>(-EINVAL);
            // The reference must be taken inside the RCU section; after it the task could be freed
            // while this call waits for the attach lock.
            get_task_struct(tsk);
        }
        // The writer moving itself alone cannot exit or exec meanwhile.
        int mode;
        // Only a written 0 takes this path. A thread that writes its own number still goes through
        // a lock.
        if (!pid && !threadgroup)
            mode = CGRP_ATTACH_LOCK_NONE;
        else
            mode = READ_ONCE(cgroup_enable_per_threadgroup_rwsem) ? CGRP_ATTACH_LOCK_PER_THREADGROUP
                                                                   : CGRP_ATTACH_LOCK_GLOBAL;
        cgroup_attach_lock(mode, tsk);
        // An exec may have made another thread the leader before the lock was held.
        if (threadgroup && !thread_group_leader(tsk)) {
            // Unlock before the put, as per-threadgroup mode reaches its lock through tsk. The
            // retry looks the pid up again and chooses the mode afresh.
            cgroup_attach_unlock(mode, tsk);
            put_task_struct(tsk);
            continue;
        }
        *lock_mode = mode;
        // On success the caller owns the task reference and the lock named by lock_mode, and
        // returns both through cgroup_procs_write_finish(). It must pass that same mode, because
        // the per-threadgroup setting may have changed since. On error neither is held and
        // lock_mode is not written.
        return tsk;
    }
}

void cgroup_procs_write_finish(task_struct *task, int lock_mode)
{
    cgroup_attach_unlock(lock_mode, task);
    put_task_struct(task);
}

} // namespace vorel

// Control groups: hierarchies of groups, each task in exactly one group of every hierarchy,
// named for the task by one shared record (css_set).  This kernel has no controllers: the
// records hold the grouping itself, the freezer and the recursive CPU-time statistics.
//
// Locks: cgroup_mutex (all changes of hierarchies, groups and migrations) before css_set_lock
// (css_sets, their task lists, links, counters, task iterators and the freezer's counts).
// Fork, exec and exit take the read side of cgroup_threadgroup_percpu_rwsem; migrations its
// write side or, with favordynmods, the thread group's own rwsem.
#pragma once

#include <uapi/vorel/cgroupstats.h>
#include <vorel/kernfs.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/notifier.h>
#include <vorel/percpu-refcount.h>
#include <vorel/percpu-rwsem.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/sched.h>
#include <vorel/seqlock.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct cgroup;
struct cgroup_root;
struct cgroup_subsys;
struct cgroup_namespace;
struct css_set;
struct seq_file;
struct super_block;
struct dentry;
struct cftype;
struct pid;
struct pid_namespace;

// Statistics of one group: four nanosecond counters.
struct cgroup_base_stat {
    u64 stime;
    u64 utime;
    u64 sum_exec_runtime;
    u64 ntime; // user time at positive nice
};

// A group's per-CPU base record.
struct cgroup_rstat_base_cpu {
    seqcount_t bsync; // written with interrupts off
    cgroup_base_stat bstat;
    cgroup_base_stat last_bstat;
    cgroup_base_stat subtree_bstat;
    cgroup_base_stat last_subtree_bstat;
};

struct cgroup_subsys_state;

// A css's per-CPU link record: its place in the update tree and on the lock-free backlog.
struct css_rstat_cpu {
    cgroup_subsys_state *updated_children; // the css itself when empty
    cgroup_subsys_state *updated_next;     // null when not linked to the parent
    struct rstat_node {
        rstat_node *next; // points to itself when not queued
    } lnode;
    cgroup_subsys_state *owner;
};

// css flags.
constexpr u32 CSS_NO_REF = 0x1;
constexpr u32 CSS_ONLINE = 0x2;
constexpr u32 CSS_RELEASED = 0x4;
constexpr u32 CSS_VISIBLE = 0x8;

// A group's own state record (and, with controllers, theirs).
struct cgroup_subsys_state {
    ::vorel::cgroup *cgroup;
    cgroup_subsys *ss;
    percpu_ref refcnt;
    css_rstat_cpu *rstat_cpu; // per-CPU
    list_head sibling;        // on the parent's children (RCU list)
    list_head children;
    int id;
    u32 flags;
    u64 serial_nr;
    work_item destroy_work;
    rcu_work destroy_rwork;
    cgroup_subsys_state *parent;
    cgroup_subsys_state *rstat_flush_next;
};

// An interface file of a group that takes change notifications.
struct cgroup_file {
    kernfs_node *kn;
    unsigned long notified_at;
    timer_list notify_timer;
};

// Group flag bits.
constexpr unsigned CGRP_NOTIFY_ON_RELEASE = 0;
constexpr unsigned CGRP_CPUSET_CLONE_CHILDREN = 1;
constexpr unsigned CGRP_FREEZE = 2;
constexpr unsigned CGRP_FROZEN = 3;

struct cgroup_freezer_state {
    bool freeze;   // this group asked to be frozen
    bool e_freeze; // effective: also set by an ancestor
    int nr_frozen_descendants;
    int nr_frozen_tasks;
    seqcount_t freeze_seq;
    u64 freeze_start_nsec;
    u64 frozen_nsec;
};

struct cgroup {
    cgroup_subsys_state self;
    unsigned long flags;
    int level;
    int max_depth;
    int nr_descendants;
    int nr_dying_descendants;
    int max_descendants;
    int nr_populated_csets;
    int nr_populated_domain_children;
    int nr_populated_threaded_children;
    int nr_threaded_children;
    unsigned int kill_seq;
    kernfs_node *kn;
    cgroup_file procs_file;
    cgroup_file events_file;
    u32 subtree_control, subtree_ss_mask, old_subtree_control, old_subtree_ss_mask;
    cgroup_root *root;
    list_head cset_links;
    cgroup *dom_cgrp;
    cgroup *old_dom_cgrp;
    cgroup_rstat_base_cpu *rstat_base_cpu; // per-CPU
    cgroup_base_stat last_bstat;
    cgroup_base_stat bstat;
    ::vorel::prev_cputime prev_cputime;
    list_head pidlists;
    mutex pidlist_mutex;
    wait_queue_head offline_waitq;
    work_item finish_destroy_work;
    work_item release_agent_work;
    cgroup_freezer_state freezer;
    // level + 1 entries, allocated behind the record: the ancestor at each level, the group last.
    cgroup **ancestors;
};

// Root flags.
constexpr u32 CGRP_ROOT_NOPREFIX = 0x2;
constexpr u32 CGRP_ROOT_XATTR = 0x4;
constexpr u32 CGRP_ROOT_NS_DELEGATE = 0x8;
constexpr u32 CGRP_ROOT_FAVOR_DYNMODS = 0x10;
constexpr u32 CGRP_ROOT_CPUSET_V2_MODE = 0x10000;
constexpr u32 CGRP_ROOT_MEMORY_LOCAL_EVENTS = 0x20000;
constexpr u32 CGRP_ROOT_MEMORY_RECURSIVE_PROT = 0x40000;
constexpr u32 CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING = 0x80000;
constexpr u32 CGRP_ROOT_PIDS_LOCAL_EVENTS = 0x100000;

constexpr size_t PATH_MAX_CGROUP = 4096;
constexpr size_t MAX_CGROUP_ROOT_NAMELEN = 64;

// One hierarchy.
struct cgroup_root {
    kernfs_root *kf_root;
    u32 subsys_mask;
    int hierarchy_id;
    list_head root_list;
    rcu_head rcu;
    atomic_t nr_cgrps;
    u32 flags;
    char release_agent_path[PATH_MAX_CGROUP];
    char name[MAX_CGROUP_ROOT_NAMELEN];
    ::vorel::cgroup cgrp;
    ::vorel::cgroup *cgrp_ancestor_storage; // the root group's one ancestor slot
};

struct css_set {
    refcount_t refcount;
    css_set *dom_cset;
    ::vorel::cgroup *dfl_cgrp;
    int nr_tasks;
    list_head tasks;
    list_head mg_tasks;
    list_head dying_tasks;
    list_head task_iters;
    list_head threaded_csets;
    list_head threaded_csets_node;
    hlist_node hlist;
    list_head cgrp_links;
    list_head mg_src_preload_node;
    list_head mg_dst_preload_node;
    list_head mg_node;
    ::vorel::cgroup *mg_src_cgrp;
    ::vorel::cgroup *mg_dst_cgrp;
    css_set *mg_dst_cset;
    bool dead;
    rcu_head rcu_head_;
};

// The link between a group and a css_set that includes it.
struct cgrp_cset_link {
    ::vorel::cgroup *cgrp;
    css_set *cset;
    list_head cset_link; // on the group's cset_links
    list_head cgrp_link; // on the css_set's cgrp_links
};

constexpr unsigned CSS_SET_HASH_BUCKETS = 128;

// Task iteration.
constexpr unsigned CSS_TASK_ITER_PROCS = 0x1;
constexpr unsigned CSS_TASK_ITER_THREADED = 0x2;
constexpr unsigned CSS_TASK_ITER_KEEP_EXITING = 0x4;
constexpr unsigned CSS_TASK_ITER_SKIPPED = 0x10000;

struct css_task_iter {
    cgroup_subsys *ss;
    unsigned int flags;
    list_head *cset_pos;
    list_head *cset_head;
    list_head *tcset_pos;
    list_head *tcset_head;
    list_head *task_pos;
    list_head *cur_tasks_head;
    css_set *cur_cset;
    css_set *cur_dcset;
    task_struct *cur_task;
    list_head iters_node;
};

// A migration.
struct cgroup_taskset {
    list_head src_csets;
    list_head dst_csets;
    int nr_tasks;
    int ssid;
    list_head *csets;
    css_set *cur_cset;
    task_struct *cur_task;
};

struct cgroup_mgctx {
    list_head preloaded_src_csets;
    list_head preloaded_dst_csets;
    cgroup_taskset tset;
    u16 ss_mask;
};

inline void cgroup_mgctx_init(cgroup_mgctx *m)
{
    INIT_LIST_HEAD(&m->preloaded_src_csets);
    INIT_LIST_HEAD(&m->preloaded_dst_csets);
    INIT_LIST_HEAD(&m->tset.src_csets);
    INIT_LIST_HEAD(&m->tset.dst_csets);
    m->tset.nr_tasks = 0;
    m->tset.ssid = 0;
    m->tset.csets = &m->tset.src_csets;
    m->tset.cur_cset = nullptr;
    m->tset.cur_task = nullptr;
    m->ss_mask = 0;
}

// Attach lock modes.
enum cgroup_attach_lock_mode : int {
    CGRP_ATTACH_LOCK_GLOBAL = 0,
    CGRP_ATTACH_LOCK_NONE = 1,
    CGRP_ATTACH_LOCK_PER_THREADGROUP = 2,
};

// Lifetime notifier events.
constexpr unsigned long CGROUP_LIFETIME_ONLINE = 0;
constexpr unsigned long CGROUP_LIFETIME_OFFLINE = 1;

// cftype table bits set by the registration helpers.
constexpr u32 __CFTYPE_ONLY_ON_DFL = 0x10000;
constexpr u32 __CFTYPE_NOT_ON_DFL = 0x20000;

// ---- global state ----
extern mutex cgroup_mutex;
extern spinlock_t css_set_lock;
extern percpu_rw_semaphore cgroup_threadgroup_percpu_rwsem;
extern bool cgroup_enable_per_threadgroup_rwsem;
extern cgroup_root cgrp_dfl_root;
extern css_set init_css_set;
extern hlist_head css_set_table[CSS_SET_HASH_BUCKETS];
extern int css_set_count;
extern list_head cgroup_roots;
extern int cgroup_root_count;
extern bool cgroup_debug;
extern bool have_favordynmods;
extern u64 css_serial_nr_next;
extern workqueue *cgroup_offline_wq, *cgroup_release_wq, *cgroup_free_wq;
extern const kernfs_syscall_ops cgroup_kf_syscall_ops; // the unified hierarchy's directory operations
extern blocking_notifier_head cgroup_lifetime_notifier;

inline void cgroup_lock() { mutex_lock(&cgroup_mutex); }
inline void cgroup_unlock() { mutex_unlock(&cgroup_mutex); }

// ---- small accessors ----
inline cgroup *cgroup_parent(const cgroup *c)
{
    return c->self.parent ? c->self.parent->cgroup : nullptr;
}
inline bool cgroup_on_dfl(const cgroup *c) { return c->root == &cgrp_dfl_root; }
inline bool cgroup_is_threaded(const cgroup *c) { return c->dom_cgrp != c; }
inline bool cgroup_is_populated(const cgroup *c)
{
    return c->nr_populated_csets + c->nr_populated_domain_children + c->nr_populated_threaded_children;
}
inline bool cgroup_is_dead(const cgroup *c) { return !(c->self.flags & CSS_ONLINE); }
inline bool cgroup_is_descendant(const cgroup *c, const cgroup *ancestor)
{
    if (c->root != ancestor->root || c->level < ancestor->level)
        return false;
    return c->ancestors[ancestor->level] == ancestor;
}
inline css_set *task_css_set(const task_struct *t) { return rcu_dereference(t->cgroups); }
inline cgroup *task_dfl_cgroup(const task_struct *t) { return task_css_set(t)->dfl_cgrp; }
inline bool css_set_populated(const css_set *c) { return !list_empty(&c->tasks) || !list_empty(&c->mg_tasks); }
bool cgroup_is_valid_domain(cgroup *c);
bool cgroup_is_thread_root(cgroup *c);
bool cgroup_can_be_thread_root(cgroup *c);
int __cgroup_task_count(const cgroup *c);

// ---- references ----
void css_get(cgroup_subsys_state *css);
void css_put(cgroup_subsys_state *css);
bool css_tryget(cgroup_subsys_state *css);
bool css_tryget_online(cgroup_subsys_state *css);
inline void cgroup_get(cgroup *c) { css_get(&c->self); }
inline void cgroup_put(cgroup *c) { css_put(&c->self); }
inline bool cgroup_tryget(cgroup *c) { return css_tryget(&c->self); }
void cgroup_get_live(cgroup *c);
void get_css_set(css_set *cset);
void put_css_set(css_set *cset);
void put_css_set_locked(css_set *cset);

// ---- css_sets ----
css_set *find_css_set(css_set *old_cset, cgroup *cgrp);
void css_set_move_task(task_struct *task, css_set *from, css_set *to, bool use_mg_tasks);
void css_set_update_populated(css_set *cset, bool populated);
void cgroup_update_populated(cgroup *cgrp, bool populated);
cgroup *task_cgroup_from_root(task_struct *task, cgroup_root *root);
cgroup *cset_cgroup_from_root(css_set *cset, cgroup_root *root);

// ---- fork, exit and free hooks ----
void cgroup_fork(task_struct *child);
int cgroup_can_fork(task_struct *child, kargs *kargs);
void cgroup_cancel_fork(task_struct *child, kargs *kargs);
void cgroup_post_fork(task_struct *child, kargs *kargs);
void cgroup_task_exit(task_struct *task);
void cgroup_task_release(task_struct *task);
void cgroup_task_dead(task_struct *task);
void cgroup_task_free(task_struct *task);
void cgroup_threadgroup_change_begin(task_struct *tsk);
void cgroup_threadgroup_change_end(task_struct *tsk);

// ---- groups, removal, roots, boot ----
// The group set-up behind mkdir of a directory below parent_kn, and removal behind rmdir.
int cgroup_mkdir(kernfs_node *parent_kn, const char *name, umode_t mode);
int cgroup_rmdir(kernfs_node *kn);
int cgroup_destroy_locked(cgroup *cgrp);
cgroup *cgroup_kn_lock_live(kernfs_node *kn, bool drain_offline);
void cgroup_kn_unlock(kernfs_node *kn);
void init_cgroup_root(cgroup_root *root, u32 flags, const char *name);
int cgroup_setup_root(cgroup_root *root, u32 ss_mask);
void cgroup_favor_dynmods(cgroup_root *root, bool favor);
int cgroup_init_early();
int cgroup_init();
int cgroup_wq_init();
int cgroup_sysfs_init();
void cgroup_file_notify(cgroup_file *cfile);
// The lock of the groups' cgroup_file nodes, and the notification timer's function.
extern spinlock_t cgroup_file_kn_lock;
void cgroup_file_notify_timer(timer_list *timer);

// ---- the file systems ----
// /proc/<pid>/cgroup: one line per hierarchy (the default one once "cgroup2" was mounted).
int proc_cgroup_show(seq_file *m, pid_namespace *ns, pid *pid, task_struct *tsk);
// Moves tsk into from's group in every hierarchy; 0 or the first error.
int cgroup_attach_task_all(task_struct *from, task_struct *tsk);
// Moves every task of from (a legacy group) to to.
int cgroup_transfer_tasks(cgroup *to, cgroup *from);
// Task-state counts of a legacy group's directory (uapi/vorel/cgroupstats.h).
int cgroupstats_build(cgroupstats *stats, dentry *dentry);
// The task's group of the legacy hierarchy with that id, referenced; -ENOENT.
cgroup *task_get_cgroup1(task_struct *tsk, int hierarchy_id);

// ---- lookups ----
cgroup *cgroup_get_from_path(const char *path);
cgroup *cgroup_get_from_id(u64 id);
cgroup *cgroup_get_from_fd(int fd);
cgroup *cgroup_v1v2_get_from_fd(int fd);
cgroup_subsys_state *css_tryget_online_from_dir(dentry *dentry, cgroup_subsys *ss);
int cgroup_path_from_kernfs_id(u64 id, char *buf, size_t buflen);
int cgroup_path_ns(cgroup *cgrp, char *buf, size_t buflen, cgroup_namespace *ns);
int cgroup_path_ns_locked(cgroup *cgrp, char *buf, size_t buflen, cgroup_namespace *ns);
cgroup_subsys_state *css_from_id(int id, cgroup_subsys *ss);
cgroup *current_cgns_cgroup_dfl();

// ---- the controller interface: no controllers exist ----
bool cgroup_ssid_enabled(int ssid);
cgroup_subsys_state *cgroup_e_css(cgroup *cgrp, cgroup_subsys *ss);
cgroup_subsys_state *cgroup_get_e_css(cgroup *cgrp, cgroup_subsys *ss);
bool cgroup_psi_enabled();
int cgroup_add_cftypes(cgroup_subsys *ss, cftype *cfts);
int cgroup_add_dfl_cftypes(cgroup_subsys *ss, cftype *cfts);
int cgroup_add_legacy_cftypes(cgroup_subsys *ss, cftype *cfts);
task_struct *cgroup_taskset_first(cgroup_taskset *tset, cgroup_subsys_state **dst_cssp);
task_struct *cgroup_taskset_next(cgroup_taskset *tset, cgroup_subsys_state **dst_cssp);

// ---- migration and iteration ----
int cgroup_attach_task(cgroup *dst, task_struct *leader, bool threadgroup);
void cgroup_migrate_add_src(css_set *src_cset, cgroup *dst_cgrp, cgroup_mgctx *mgctx);
int cgroup_migrate_prepare_dst(cgroup_mgctx *mgctx);
int cgroup_migrate(task_struct *leader, bool threadgroup, cgroup_mgctx *mgctx);
void cgroup_migrate_add_task(task_struct *task, cgroup_mgctx *mgctx);
int cgroup_migrate_execute(cgroup_mgctx *mgctx);
void cgroup_migrate_finish(cgroup_mgctx *mgctx);
int cgroup_attach_permissions(cgroup *src, cgroup *dst, super_block *sb, bool threadgroup, cgroup_namespace *ns);
int cgroup_migrate_vet_dst(cgroup *dst);
int cgroup_may_write(const cgroup *cgrp, super_block *sb);
void cgroup_attach_lock(int mode, task_struct *tsk);
void cgroup_attach_unlock(int mode, task_struct *tsk);
task_struct *cgroup_procs_write_start(char *buf, bool threadgroup, int *lock_mode);
void cgroup_procs_write_finish(task_struct *task, int lock_mode);
void css_task_iter_start(cgroup_subsys_state *css, unsigned int flags, css_task_iter *it);
task_struct *css_task_iter_next(css_task_iter *it);
void css_task_iter_end(css_task_iter *it);
void css_set_skip_task_iters(css_set *cset, task_struct *task);
cgroup_subsys_state *css_next_child(cgroup_subsys_state *pos, cgroup_subsys_state *parent);
cgroup_subsys_state *css_next_descendant_pre(cgroup_subsys_state *pos, cgroup_subsys_state *root);
cgroup_subsys_state *css_next_descendant_post(cgroup_subsys_state *pos, cgroup_subsys_state *root);
cgroup_subsys_state *css_leftmost_descendant(cgroup_subsys_state *pos);
cgroup_subsys_state *css_rightmost_descendant(cgroup_subsys_state *pos);
bool css_has_online_children(cgroup_subsys_state *css);
u32 cgroup_control(cgroup *cgrp);
void cgroup_propagate_control(cgroup *cgrp);

// ---- recursive statistics ----
int css_rstat_init(cgroup_subsys_state *css);
void css_rstat_exit(cgroup_subsys_state *css);
void css_rstat_updated(cgroup_subsys_state *css, int cpu);
void __css_rstat_updated(cgroup_subsys_state *css, int cpu);
void css_rstat_flush(cgroup_subsys_state *css);
void ss_rstat_init();
void __cgroup_account_cputime(cgroup *cgrp, u64 delta_exec);
void __cgroup_account_cputime_field(cgroup *cgrp, unsigned index, u64 delta_exec);
void cgroup_base_stat_cputime_show(seq_file *seq, cgroup *cgrp);
// The four "cpu.stat" values in nanoseconds (usage, user, system, nice).
void cgroup_base_stat_cputime_read(cgroup *cgrp, u64 *usage, u64 *user, u64 *sys, u64 *nice);
void bpf_rstat_flush(cgroup *cgrp, cgroup *parent, int cpu);

// The charges of the scheduler's accounting for a task outside the root group.
inline void cgroup_account_cputime(task_struct *task, u64 delta_exec)
{
    cgroup *cgrp = task_dfl_cgroup(task);
    if (cgroup_parent(cgrp))
        __cgroup_account_cputime(cgrp, delta_exec);
}
inline void cgroup_account_cputime_field(task_struct *task, unsigned index, u64 delta_exec)
{
    cgroup *cgrp = task_dfl_cgroup(task);
    if (cgroup_parent(cgrp))
        __cgroup_account_cputime_field(cgrp, index, delta_exec);
}

// ---- freezer ----
void cgroup_freeze(cgroup *cgrp, bool freeze);
void cgroup_enter_frozen();
void cgroup_leave_frozen(bool always_leave);
void cgroup_update_frozen(cgroup *cgrp);
void cgroup_freezer_migrate_task(task_struct *task, cgroup *src, cgroup *dst);
void cgroup_freeze_task(task_struct *task, bool freeze);
// "cgroup.stat.local"'s frozen time in nanoseconds, the running period included.
u64 cgroup_frozen_nsec(cgroup *cgrp);
inline bool cgroup_task_frozen(const task_struct *task) { return task->frozen; }

} // namespace vorel

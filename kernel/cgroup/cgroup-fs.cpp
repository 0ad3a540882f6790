// The control-group file systems: interface-file tables and their registration, the shared
// open, read, write and poll of an interface file, the files of the unified hierarchy with
// their handlers, the "cgroup2" type with its mount context, options, mount text and unmount,
// and /proc/<pid>/cgroup.
//
// Every group directory gets the base table of its hierarchy once.  Writers that change groups
// lock the group live (cgroup_kn_lock_live), which breaks the file's active protection so that
// the group may be removed while the writer waits for cgroup_mutex.
#include "cgroup-internal.h"

#include <vorel/cgroup_namespace.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/kstrtox.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>

namespace vorel {

// Set by the first "cgroup2" mount: from then on /proc/<pid>/cgroup lists the default hierarchy.
constinit bool cgrp_dfl_visible = false;

namespace {

constexpr int CGROUP_INT_MAX = 2147483647;
constexpr unsigned long CGROUP2_SUPER_MAGIC = 0x63677270;
constexpr unsigned long CGROUP_SUPER_MAGIC = 0x27e0eb;

cgroup_namespace *current_cgns()
{
    // A task without an nsproxy is treated as living in the initial cgroup namespace, so callers
    // get a usable namespace for such a task too.
    return current->nsproxy ? current->nsproxy->cgroup_ns : &init_cgroup_ns;
}

// ---- the shared file operations ----

int cgroup_file_open(kernfs_open_file *of)
{
    // The context is zeroed, and that matters: __cgroup_procs_start and cgroup_procs_release read
    // procs.started to learn whether an iterator exists, so it has to begin false.
    cftype *cft = of_cft(of);
    auto *ctx = static_cast<cgroup_file_ctx *>(kzalloc(sizeof(cgroup_file_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    // Only the initial namespace exists and it is never counted.
    ctx->ns = current_cgns();
    // The context is attached before the file's own open hook runs, so the hook can already use
    // it. If the hook fails, the context is freed and the pointer cleared again.
    of->priv = ctx;
    if (!cft->open)
        return 0;
    int ret = cft->open(of);
    if (ret) {
        kfree(ctx);
        of->priv = nullptr;
    }
    return ret;
}

void cgroup_file_release(kernfs_open_file *of)
{
    // The file's own release hook runs before the context is freed, because cgroup_procs_release
    // still has to end the task iterator stored in it.
    cftype *cft = of_cft(of);
    if (cft->release)
        cft->release(of);
    kfree(of->priv);
    of->priv = nullptr;
}

ssize_t cgroup_file_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
    cgroup_file_ctx *ctx = of_ctx(of);
    cgroup *cgrp = of_css(of)->cgroup;
    cftype *cft = of_cft(of);
    // An empty write succeeds at once, before the delegation check and without calling a handler.
    if (!nbytes)
        return 0;
    // A delegatee may not write the non-delegatable files of its namespace's root group.
    if ((cgrp->root->flags & CGRP_ROOT_NS_DELEGATE) && !(cft->flags & CFTYPE_NS_DELEGATABLE) &&
        ctx->ns != &init_cgroup_ns && ctx->ns->root_cset->dfl_cgrp == cgrp)
        return -EPERM;
    // A raw write handler returns the byte count or an error itself. The numeric handlers further
    // down return 0 on success, which is turned into nbytes at the end, so the whole write counts
    // as consumed.
    if (cft->write)
        return cft->write(of, buf, nbytes, off);
    cgroup_subsys_state *css = of_css(of);
    int ret;
    if (cft->write_u64) {
        unsigned long long v;
        // Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all reach the handler as
        // 16. A parse error is returned without calling the handler.
        ret = kstrtoull(buf, 0, &v);
        if (!ret)
            ret = cft->write_u64(css, cft, v);
    } else if (cft->write_s64) {
        long long v;
        ret = kstrtoll(buf, 0, &v);
        if (!ret)
            ret = cft->write_s64(css, cft, v);
    } else {
        ret = -EINVAL;
    }
    return ret ? ret : ssize_t(nbytes);
}

unsigned int cgroup_file_poll(kernfs_open_file *of, poll_table_struct *pt)
{
    cftype *cft = of_cft(of);
    if (cft->poll)
        return cft->poll(of, pt);
    return kernfs_generic_poll(of, pt);
}

// There is no null check here because cgroup_init_cftypes picks the table with these functions
// only for files that have seq_start. Such a file must supply seq_next as well, while seq_stop may
// be left out.
void *cgroup_seqfile_start(seq_file *seq, loff_t *ppos) { return seq_cft(seq)->seq_start(seq, ppos); }

void *cgroup_seqfile_next(seq_file *seq, void *v, loff_t *ppos) { return seq_cft(seq)->seq_next(seq, v, ppos); }

void cgroup_seqfile_stop(seq_file *seq, void *v)
{
    // The process and thread lists set no seq_stop: their iterator has to outlive a single read
    // and is ended in cgroup_procs_release.
    if (seq_cft(seq)->seq_stop)
        seq_cft(seq)->seq_stop(seq, v);
}

int cgroup_seqfile_show(seq_file *m, void *arg)
{
    cftype *cft = seq_cft(m);
    cgroup_subsys_state *css = seq_css(m);
    // A seq_show handler wins over the numeric readers. A file with none of the three gives
    // -EINVAL.
    if (cft->seq_show)
        return cft->seq_show(m, arg);
    if (cft->read_u64)
        seq_printf(m, "%llu\n", static_cast<unsigned long long>(cft->read_u64(css, cft)));
    else if (cft->read_s64)
        seq_printf(m, "%lld\n", static_cast<long long>(cft->read_s64(css, cft)));
    else
        return -EINVAL;
    return 0;
}

constinit const kernfs_ops cgroup_kf_single_ops = {
    .open = cgroup_file_open,
    .release = cgroup_file_release,
    .seq_show = cgroup_seqfile_show,
    .seq_start = nullptr,
    .seq_next = nullptr,
    .seq_stop = nullptr,
    .read = nullptr,
    .atomic_write_len = CGROUP_DEFAULT_WRITE_LEN,
    .prealloc = false,
    .write = cgroup_file_write,
    .poll = cgroup_file_poll,
    .mmap = nullptr,
    .llseek = nullptr,
};

constinit const kernfs_ops cgroup_kf_ops = {
    .open = cgroup_file_open,
    .release = cgroup_file_release,
    .seq_show = cgroup_seqfile_show,
    .seq_start = cgroup_seqfile_start,
    .seq_next = cgroup_seqfile_next,
    .seq_stop = cgroup_seqfile_stop,
    .read = nullptr,
    .atomic_write_len = CGROUP_DEFAULT_WRITE_LEN,
    .prealloc = false,
    .write = cgroup_file_write,
    .poll = cgroup_file_poll,
    .mmap = nullptr,
    .llseek = nullptr,
};

// Tells the two static tables from the copies made by cgroup_init_cftypes. Only the copies come
// from the heap and may be passed to kfree.
bool shared_kf_ops(const kernfs_ops *ops) { return ops == &cgroup_kf_ops || ops == &cgroup_kf_single_ops; }

// ---- files of a group ----

umode_t cgroup_file_mode(const cftype *cft)
{
    // The mode follows from the handlers present: cgroup.procs, with seq_show and write, gets
    // 0644, cgroup.controllers gets 0444, and cgroup.kill, which can only be written, gets 0200.
    umode_t mode = 0;
    if (cft->read_u64 || cft->read_s64 || cft->seq_show)
        mode |= 0444;
    if (cft->write_u64 || cft->write_s64 || cft->write)
        mode |= (cft->flags & CFTYPE_WORLD_WRITABLE) ? 0222 : 0200;
    return mode;
}

char *cgroup_file_name(const cgroup *cgrp, const cftype *cft, char *buf)
{
    // Adding and removing a file both build the name here, so removal by name finds what creation
    // made. The buffer must hold CGROUP_FILE_NAME_MAX bytes; a longer name would be cut.
    const char *dbg = (cft->flags & CFTYPE_DEBUG) ? ".__DEBUG__." : "";
    // Files of controllers would carry the controller's name; none exists.
    (void)cgrp;
    snprintf(buf, CGROUP_FILE_NAME_MAX, "%s%s", dbg, cft->name);
    return buf;
}

cgroup_file *cft_cfile(cgroup_subsys_state *css, const cftype *cft)
{
    // The offsets in the base table are measured from the start of cgroup, while css is the
    // address of its self member. The sum is right only as long as self sits at the very start of
    // cgroup.
    return reinterpret_cast<cgroup_file *>(reinterpret_cast<char *>(css) + cft->file_offset);
}

int cgroup_add_file(cgroup_subsys_state *css, cgroup *cgrp, cftype *cft)
{
    char name[CGROUP_FILE_NAME_MAX];
    // The new file belongs to the file-system uid and gid of the task creating the group, so a
    // user who makes a subgroup owns its interface files.
    kernfs_node *kn = __kernfs_create_file(cgrp->kn, cgroup_file_name(cgrp, cft, name), cgroup_file_mode(cft),
                                           current_fsuid(), current_fsgid(), 0, cft->kf_ops, cft, nullptr);
    if (IS_ERR(kn))
        return int(PTR_ERR(kn));
    // An offset of zero means the file has no cgroup_file to record its node in. The pointer is
    // stored under cgroup_file_kn_lock because cgroup_file_show reads it under the same lock.
    if (cft->file_offset) {
        cgroup_file *cfile = cft_cfile(css, cft);
        unsigned long flags;
        spin_lock_irqsave(&cgroup_file_kn_lock, flags);
        cfile->kn = kn;
        spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
    }
    return 0;
}

void cgroup_rm_file(cgroup *cgrp, const cftype *cft)
{
    // The node pointer is cleared first, so that cgroup_file_show finds nothing from then on. The
    // timer is stopped after the spinlock is dropped, since waiting for a running callback that
    // wanted the same lock would never end. The node itself goes last.
    if (cft->file_offset) {
        cgroup_file *cfile = cft_cfile(&cgrp->self, cft);
        unsigned long flags;
        spin_lock_irqsave(&cgroup_file_kn_lock, flags);
        cfile->kn = nullptr;
        spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
        timer_delete_sync(&cfile->notify_timer);
    }
    char name[CGROUP_FILE_NAME_MAX];
    kernfs_remove_by_name(cgrp->kn, cgroup_file_name(cgrp, cft, name));
}

bool cft_skipped(const cgroup *cgrp, const cftype *cft)
{
    // Adding and removing apply the same tests, so a file skipped at creation is skipped at
    // removal too. A group without a parent counts as a root.
    if ((cft->flags & CFTYPE_DEBUG) && !cgroup_debug)
        return true;
    if ((cft->flags & __CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp))
        return true;
    if ((cft->flags & __CFTYPE_NOT_ON_DFL) && cgroup_on_dfl(cgrp))
        return true;
    if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cgrp))
        return true;
    if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cgrp))
        return true;
    return false;
}

int cgroup_addrm_files(cgroup_subsys_state *css, cgroup *cgrp, cftype cfts[], bool is_add)
{
    cftype *cft_end = nullptr;
    int ret = 0;
restart:
    // The table ends at an entry with an empty name, or earlier at cft_end when a failed addition
    // is being undone.
    for (cftype *cft = cfts; cft != cft_end && cft->name[0]; cft++) {
        if (cft_skipped(cgrp, cft))
            continue;
        if (is_add) {
            ret = cgroup_add_file(css, cgrp, cft);
            if (ret) {
                pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
                // Undoes a partial addition by running the loop again in remove mode up to, but
                // not including, the failed entry. If the third file fails, the first two are
                // removed. The remove branch leaves ret alone, so the original error is still what
                // the caller gets.
                cft_end = cft;
                is_add = false;
                goto restart;
            }
        } else {
            cgroup_rm_file(cgrp, cft);
        }
    }
    return ret;
}

} // namespace

// ---- registration ----

int cgroup_init_cftypes(cgroup_subsys *ss, cftype *cfts)
{
    int ret = 0;
    for (cftype *cft = cfts; cft->name[0]; cft++) {
        // An entry must arrive with neither owner nor operation table, which is the state
        // cgroup_exit_cftypes leaves behind.
        WARN_ON_ONCE(cft->ss || cft->kf_ops);
        if (cft->flags & __CFTYPE_ADDED) {
            ret = -EBUSY;
            break;
        }
        const kernfs_ops *ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
        kernfs_ops *kf_ops = const_cast<kernfs_ops *>(ops);
        // A file with its own write limit gets its own copy of the table.
        if (cft->max_write_len && cft->max_write_len != CGROUP_DEFAULT_WRITE_LEN) {
            // The limit is a field of the operation table, so changing it in a shared table would
            // change it for the other files too. The const_cast above is harmless for the shared
            // tables because only this copy is written to. It is freed in cgroup_exit_cftypes.
            kf_ops = static_cast<kernfs_ops *>(kmemdup(ops, sizeof(*ops), GFP_KERNEL));
            if (!kf_ops) {
                ret = -ENOMEM;
                break;
            }
            kf_ops->atomic_write_len = cft->max_write_len;
        }
        cft->kf_ops = kf_ops;
        cft->ss = ss;
        cft->flags |= __CFTYPE_ADDED;
    }
    if (ret)
        cgroup_exit_cftypes(cfts);
    return ret;
}

void cgroup_exit_cftypes(cftype *cfts)
{
    for (cftype *cft = cfts; cft->name[0]; cft++) {
        // An entry that registration never reached has a null kf_ops and passes through unharmed,
        // so the same loop serves a table that was registered only in part.
        if (cft->kf_ops && !shared_kf_ops(cft->kf_ops))
            kfree(cft->kf_ops);
        cft->kf_ops = nullptr;
        cft->ss = nullptr;
        cft->flags &= ~(__CFTYPE_ONLY_ON_DFL | __CFTYPE_NOT_ON_DFL | __CFTYPE_ADDED);
    }
}

int cgroup_add_dfl_cftypes(cgroup_subsys *, cftype *cfts)
{
    // This only marks the entries and creates no file; cft_skipped later acts on the mark. A null
    // table is accepted and does nothing. The mark lasts until cgroup_exit_cftypes clears it.
    for (cftype *cft = cfts; cft && cft->name[0]; cft++)
        cft->flags |= __CFTYPE_ONLY_ON_DFL;
    return 0;
}

int cgroup_add_legacy_cftypes(cgroup_subsys *, cftype *cfts)
{
    for (cftype *cft = cfts; cft && cft->name[0]; cft++)
        cft->flags |= __CFTYPE_NOT_ON_DFL;
    return 0;
}

int cgroup_rm_cftypes(cftype *cfts)
{
    if (!cfts || !cfts[0].name[0])
        return 0;
    // The first entry stands for the whole table: if it is not marked as added, nothing is
    // removed. A null or empty table counts as success just above.
    if (!(cfts[0].flags & __CFTYPE_ADDED))
        return -ENOENT;
    cgroup_lock();
    // A null next pointer means the table was never linked into a list, and list_del on it would
    // follow that null pointer.
    if (cfts[0].node.next)
        list_del(&cfts[0].node);
    rcu_read_lock();
    cgroup_subsys_state *root = &cgrp_dfl_root.cgrp.self;
    for (cgroup_subsys_state *css = css_next_descendant_pre(nullptr, root); css;
         css = css_next_descendant_pre(css, root))
        if (css->flags & CSS_VISIBLE)
            cgroup_addrm_files(css, css->cgroup, cfts, false);
    rcu_read_unlock();
    // The operation tables are released only after the files are gone, because the nodes were
    // created with cft->kf_ops and a private copy is freed here.
    cgroup_exit_cftypes(cfts);
    cgroup_unlock();
    return 0;
}

int css_populate_dir(cgroup_subsys_state *css)
{
    // CSS_VISIBLE makes a second call do nothing. It is set only once the files of the table have
    // been added; a failed attempt has already been rolled back by cgroup_addrm_files, so the call
    // can be repeated.
    if (css->flags & CSS_VISIBLE)
        return 0;
    cgroup *cgrp = css->cgroup;
    int ret = cgroup_addrm_files(css, cgrp, cgroup_on_dfl(cgrp) ? cgroup_base_files : cgroup1_base_files, true);
    if (ret)
        return ret;
    css->flags |= CSS_VISIBLE;
    return 0;
}

void cgroup_file_show(cgroup_file *cfile, bool show)
{
    unsigned long flags;
    spin_lock_irqsave(&cgroup_file_kn_lock, flags);
    // The reference is taken while the lock still pins the pointer. It keeps the node alive during
    // kernfs_show, which runs without the lock, even if cgroup_rm_file clears cfile->kn meanwhile.
    kernfs_node *kn = cfile->kn;
    if (kn)
        kernfs_get(kn);
    spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
    if (kn) {
        kernfs_show(kn, show);
        kernfs_put(kn);
    }
}

void *of_peak(kernfs_open_file *of) { return &of_ctx(of)->peak; }

// ---- the unified hierarchy's files ----

namespace {

int cgroup_type_show(seq_file *seq, void *)
{
    cgroup *cgrp = seq_css(seq)->cgroup;
    // The order of the tests decides the answer: a threaded group is reported as such before its
    // validity as a domain is considered, and a thread root is named only if it is a valid domain.
    if (cgroup_is_threaded(cgrp))
        seq_puts(seq, "threaded\n");
    else if (!cgroup_is_valid_domain(cgrp))
        seq_puts(seq, "domain invalid\n");
    else if (cgroup_is_thread_root(cgrp))
        seq_puts(seq, "domain threaded\n");
    else
        seq_puts(seq, "domain\n");
    return 0;
}

// Turns cgrp and its subtree into threaded groups of the parent's domain (cgroup_mutex held).
int cgroup_enable_threaded(cgroup *cgrp)
{
    // The parent is used without a null check because cgroup.type carries CFTYPE_NOT_ON_ROOT, so
    // the write that leads here cannot come from a root group.
    cgroup *parent = cgroup_parent(cgrp);
    cgroup *dom_cgrp = parent->dom_cgrp;
    if (cgroup_is_threaded(cgrp))
        return 0;
    // The group must hold no live processes and enable nothing for its children. After that the
    // domain it would join must itself be valid and able to act as a thread root.
    if (cgroup_is_populated(cgrp) || cgrp->subtree_control)
        return -EOPNOTSUPP;
    if (!cgroup_is_valid_domain(dom_cgrp) || !cgroup_can_be_thread_root(dom_cgrp))
        return -EOPNOTSUPP;

    // Save the subtree's state, then point its domain groups at the new domain.
    cgroup_subsys_state *top = &cgrp->self;
    for (cgroup_subsys_state *d = css_next_descendant_pre(nullptr, top); d; d = css_next_descendant_pre(d, top)) {
        cgroup *dsct = d->cgroup;
        if (cgroup_is_dead(dsct))
            continue;
        // The old values are kept in the groups themselves, so the failure path at the end can
        // restore them without allocating memory.
        dsct->old_subtree_control = dsct->subtree_control;
        dsct->old_subtree_ss_mask = dsct->subtree_ss_mask;
        dsct->old_dom_cgrp = dsct->dom_cgrp;
    }
    for (cgroup_subsys_state *d = css_next_descendant_pre(nullptr, top); d; d = css_next_descendant_pre(d, top)) {
        cgroup *dsct = d->cgroup;
        if (cgroup_is_dead(dsct))
            continue;
        // The group itself has to be named here, because its dom_cgrp still marks it as a domain.
        // Below it only groups that are already threaded follow; a descendant that is a domain
        // keeps its own dom_cgrp.
        if (dsct == cgrp || cgroup_is_threaded(dsct))
            dsct->dom_cgrp = dom_cgrp;
    }
    cgroup_propagate_control(cgrp);

    // Every task of the subtree moves to the css_set of its new domain.
    cgroup_mgctx mgctx;
    cgroup_mgctx_init(&mgctx);
    spin_lock_irq(&css_set_lock);
    for (cgroup_subsys_state *d = css_next_descendant_pre(nullptr, top); d; d = css_next_descendant_pre(d, top)) {
        cgroup *dsct = d->cgroup;
        if (cgroup_is_dead(dsct))
            continue;
        for (cgrp_cset_link *l : list_entries(&dsct->cset_links, &cgrp_cset_link::cset_link))
            cgroup_migrate_add_src(l->cset, dsct, &mgctx);
    }
    spin_unlock_irq(&css_set_lock);
    // With no source css_set there is no task to move, so the attach lock is not needed. The same
    // mode must go to the unlock call below.
    bool any = !list_empty(&mgctx.preloaded_src_csets);
    int mode = any ? CGRP_ATTACH_LOCK_GLOBAL : CGRP_ATTACH_LOCK_NONE;
    cgroup_attach_lock(mode, nullptr);
    int ret = cgroup_migrate_prepare_dst(&mgctx);
    if (!ret) {
        spin_lock_irq(&css_set_lock);
        for (css_set *src : list_entries(&mgctx.preloaded_src_csets, &css_set::mg_src_preload_node)) {
            // The position moves on before the task is handed over, because
            // cgroup_migrate_add_task may unlink it from this list, and reading its next pointer
            // afterwards would lead the walk astray.
            list_head *pos = src->tasks.next;
            while (pos != &src->tasks) {
                task_struct *task = list_entry(pos, &task_struct::cg_list);
                pos = pos->next;
                cgroup_migrate_add_task(task, &mgctx);
            }
        }
        spin_unlock_irq(&css_set_lock);
        ret = cgroup_migrate_execute(&mgctx);
    }
    // Runs after success and failure alike, to pair with cgroup_mgctx_init, and before the attach
    // lock is released.
    cgroup_migrate_finish(&mgctx);
    cgroup_attach_unlock(mode, nullptr);

    if (ret) {
        // Dead groups saved nothing in the first walk, so they must be skipped here as well;
        // otherwise stale values would be written into them.
        for (cgroup_subsys_state *d = css_next_descendant_pre(nullptr, top); d;
             d = css_next_descendant_pre(d, top)) {
            cgroup *dsct = d->cgroup;
            if (cgroup_is_dead(dsct))
                continue;
            dsct->subtree_control = dsct->old_subtree_control;
            dsct->subtree_ss_mask = dsct->old_subtree_ss_mask;
            dsct->dom_cgrp = dsct->old_dom_cgrp;
        }
        return ret;
    }
    // Counted only once the migration has succeeded, so the failure path has no count to take
    // back.
    parent->nr_threaded_children++;
    return 0;
}

ssize_t cgroup_type_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    // Trimming lets the newline added by echo pass. "threaded" is the only word accepted, so a
    // group cannot be turned back into a domain through this file.
    if (strcmp(strim(buf), "threaded"))
        return -EINVAL;
    cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!cgrp)
        return -ENOENT;
    int ret = cgroup_enable_threaded(cgrp);
    cgroup_kn_unlock(of->kn);
    return ret ? ret : ssize_t(nbytes);
}

void *cgroup_procs_next(seq_file *s, void *, loff_t *pos)
{
    cgroup_file_ctx *ctx = of_ctx(seq_of(s));
    // The position is null when __cgroup_procs_start fetches the first task, since only a real
    // step from one entry to the next may advance it.
    if (pos)
        (*pos)++;
    return css_task_iter_next(&ctx->procs.iter);
}

void *__cgroup_procs_start(seq_file *s, loff_t *pos, unsigned int iter_flags)
{
    cgroup_file_ctx *ctx = of_ctx(seq_of(s));
    cgroup *cgrp = seq_css(s)->cgroup;
    css_task_iter *it = &ctx->procs.iter;
    // Three cases: the first read starts the iterator, a return to position 0 ends it and starts
    // afresh, and any other position continues. If a read stops at position 40, the next one
    // starts there and gets cur_task again, the task fetched but not yet consumed. A first read at
    // a non-zero position is refused.
    if (!ctx->procs.started) {
        if (WARN_ON_ONCE(*pos))
            return ERR_PTR<void>(-EINVAL);
        css_task_iter_start(&cgrp->self, iter_flags, it);
        ctx->procs.started = true;
    } else if (!*pos) {
        css_task_iter_end(it);
        css_task_iter_start(&cgrp->self, iter_flags, it);
    } else {
        return it->cur_task;
    }
    return cgroup_procs_next(s, nullptr, nullptr);
}

void *cgroup_procs_start(seq_file *s, loff_t *pos)
{
    cgroup *cgrp = seq_css(s)->cgroup;
    // A threaded group's processes belong to its domain.
    if (cgroup_is_threaded(cgrp))
        return ERR_PTR<void>(-EOPNOTSUPP);
    // These flags make the iterator yield one entry per process and include those with threads in
    // threaded groups below. cgroup.threads passes 0 instead and gets single threads.
    return __cgroup_procs_start(s, pos, CSS_TASK_ITER_PROCS | CSS_TASK_ITER_THREADED);
}

void *cgroup_threads_start(seq_file *s, loff_t *pos) { return __cgroup_procs_start(s, pos, 0); }

int cgroup_procs_show(seq_file *s, void *v)
{
    seq_printf(s, "%d\n", task_pid_vnr(static_cast<task_struct *>(v)));
    return 0;
}

void cgroup_procs_release(kernfs_open_file *of)
{
    cgroup_file_ctx *ctx = of_ctx(of);
    // A file opened only for writing never starts the iterator, so there may be nothing to end.
    if (ctx->procs.started)
        css_task_iter_end(&ctx->procs.iter);
}

ssize_t cgroup_procs_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    // The flag is the one difference from cgroup_threads_write: true moves the whole thread group,
    // false a single thread.
    ssize_t ret = __cgroup_procs_write(of, buf, true);
    return ret ? ret : ssize_t(nbytes);
}

ssize_t cgroup_threads_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    ssize_t ret = __cgroup_procs_write(of, buf, false);
    return ret ? ret : ssize_t(nbytes);
}

int cgroup_controllers_show(seq_file *, void *) { return 0; } // no controllers

int cgroup_subtree_control_show(seq_file *, void *) { return 0; }

ssize_t cgroup_subtree_control_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    // Every token would name a controller, and none exists.
    char *s = strim(buf);
    // Repeated separators make strsep return empty tokens, which are ignored. A blank write
    // therefore passes and succeeds if the group is still live, while any word gives -EINVAL.
    while (char *tok = strsep(&s, " \t\n"))
        if (tok[0])
            return -EINVAL;
    cgroup *cgrp = cgroup_kn_lock_live(of->kn, true);
    if (!cgrp)
        return -ENODEV;
    cgroup_kn_unlock(of->kn);
    return ssize_t(nbytes);
}

int cgroup_events_show(seq_file *seq, void *)
{
    cgroup *cgrp = seq_css(seq)->cgroup;
    seq_printf(seq, "populated %d\n", cgroup_is_populated(cgrp) ? 1 : 0);
    seq_printf(seq, "frozen %d\n", test_bit(CGRP_FROZEN, &cgrp->flags) ? 1 : 0);
    return 0;
}

int show_limit(seq_file *seq, int v)
{
    // The largest int doubles as "no limit", so a written 2147483647 reads back as "max".
    if (v == CGROUP_INT_MAX)
        seq_puts(seq, "max\n");
    else
        seq_printf(seq, "%d\n", v);
    return 0;
}

// "max" or a non-negative int into *out.
int parse_limit(char *buf, int *out)
{
    buf = strim(buf);
    if (!strcmp(buf, "max")) {
        *out = CGROUP_INT_MAX;
        return 0;
    }
    // "-1" parses and is stored in *out before -ERANGE is returned, so callers must look at the
    // result before they use the value.
    int ret = kstrtoint(buf, 0, out);
    if (ret)
        return ret;
    return *out < 0 ? -ERANGE : 0;
}

int cgroup_max_descendants_show(seq_file *seq, void *)
{
    return show_limit(seq, READ_ONCE(seq_css(seq)->cgroup->max_descendants));
}

// A "max" or count written to one of the group's two limits, under the live group's lock.
ssize_t write_limit(kernfs_open_file *of, char *buf, size_t nbytes, int cgroup::*limit)
{
    // The text is parsed before the group is locked, so bad input never takes the lock. The member
    // pointer chooses the field. Nothing here compares the new limit with the current count, so a
    // value below it is accepted.
    int v;
    int ret = parse_limit(buf, &v);
    if (ret)
        return ret;
    cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!cgrp)
        return -ENOENT;
    cgrp->*limit = v;
    cgroup_kn_unlock(of->kn);
    return ssize_t(nbytes);
}

ssize_t cgroup_max_descendants_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    return write_limit(of, buf, nbytes, &cgroup::max_descendants);
}

int cgroup_max_depth_show(seq_file *seq, void *) { return show_limit(seq, READ_ONCE(seq_css(seq)->cgroup->max_depth)); }

ssize_t cgroup_max_depth_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    return write_limit(of, buf, nbytes, &cgroup::max_depth);
}

int cgroup_stat_show(seq_file *seq, void *)
{
    cgroup *cgrp = seq_css(seq)->cgroup;
    seq_printf(seq, "nr_descendants %d\n", cgrp->nr_descendants);
    seq_printf(seq, "nr_dying_descendants %d\n", cgrp->nr_dying_descendants);
    return 0;
}

int cgroup_core_local_stat_show(seq_file *seq, void *)
{
    cgroup *cgrp = seq_css(seq)->cgroup;
    // Nanoseconds become whole microseconds, rounded down: 1999 ns is shown as 1.
    seq_printf(seq, "frozen_usec %llu\n", static_cast<unsigned long long>(cgroup_frozen_nsec(cgrp) / 1000));
    return 0;
}

int cgroup_freeze_show(seq_file *seq, void *)
{
    seq_printf(seq, "%d\n", seq_css(seq)->cgroup->freezer.freeze ? 1 : 0);
    return 0;
}

ssize_t cgroup_freeze_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    int freeze;
    // Numbers other than 0 and 1 give -ERANGE, and text that is not a number gives the parser's
    // error. Both are settled before the group is locked.
    int ret = kstrtoint(strim(buf), 0, &freeze);
    if (ret)
        return ret;
    if (freeze < 0 || freeze > 1)
        return -ERANGE;
    cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!cgrp)
        return -ENOENT;
    cgroup_freeze(cgrp, freeze);
    cgroup_kn_unlock(of->kn);
    return ssize_t(nbytes);
}

void __cgroup_kill(cgroup *cgrp)
{
    spin_lock_irq(&css_set_lock);
    // The sequence changes under css_set_lock before the walk starts, so anyone comparing kill_seq
    // under that lock sees the kill before the first signal is sent.
    cgrp->kill_seq++;
    spin_unlock_irq(&css_set_lock);
    css_task_iter it;
    css_task_iter_start(&cgrp->self, CSS_TASK_ITER_PROCS | CSS_TASK_ITER_THREADED, &it);
    while (task_struct *task = css_task_iter_next(&it)) {
        // Kernel threads are left alone, and a task with a fatal signal already pending needs no
        // second one.
        if (task->flags & PF_KTHREAD)
            continue;
        if (__fatal_signal_pending(task))
            continue;
        send_sig(SIGKILL, task, 0);
    }
    css_task_iter_end(&it);
}

void cgroup_kill(cgroup *cgrp)
{
    cgroup_subsys_state *top = &cgrp->self;
    // The walk begins with the group itself and then covers its descendants, parents before
    // children. Dead groups are passed over.
    for (cgroup_subsys_state *d = css_next_descendant_pre(nullptr, top); d; d = css_next_descendant_pre(d, top))
        if (!cgroup_is_dead(d->cgroup))
            __cgroup_kill(d->cgroup);
}

ssize_t cgroup_kill_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    int kill;
    int ret = kstrtoint(strim(buf), 0, &kill);
    if (ret)
        return ret;
    // Only 1 is valid. Writing 0 is an error too, because a kill is an action and not a state that
    // could be switched off.
    if (kill != 1)
        return -ERANGE;
    cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!cgrp)
        return -ENOENT;
    // The error is kept in ret and not returned at once, because the group is locked here and must
    // go through the unlock below.
    if (cgroup_is_threaded(cgrp))
        ret = -EOPNOTSUPP;
    else
        cgroup_kill(cgrp);
    cgroup_kn_unlock(of->kn);
    return ret ? ret : ssize_t(nbytes);
}

int cpu_stat_show(seq_file *seq, void *)
{
    cgroup_base_stat_cputime_show(seq, seq_css(seq)->cgroup);
    return 0;
}

int cpu_local_stat_show(seq_file *, void *) { return 0; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// These feed the file_offset entries of the base table. Neither member may sit at offset zero,
// since zero there means that a file has no cgroup_file.
constexpr u32 PROCS_FILE_OFFSET = u32(offsetof(cgroup, procs_file));
constexpr u32 EVENTS_FILE_OFFSET = u32(offsetof(cgroup, events_file));
#pragma GCC diagnostic pop

} // namespace

// The unified hierarchy's base files, in their order.
constinit cftype cgroup_base_files[] = {
    {.name = "cgroup.type", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cgroup_type_show, .write = cgroup_type_write},
    {.name = "cgroup.procs",
     .flags = CFTYPE_NS_DELEGATABLE,
     .file_offset = PROCS_FILE_OFFSET,
     .release = cgroup_procs_release,
     .seq_show = cgroup_procs_show,
     .seq_start = cgroup_procs_start,
     .seq_next = cgroup_procs_next,
     .write = cgroup_procs_write},
    {.name = "cgroup.threads",
     .flags = CFTYPE_NS_DELEGATABLE,
     .release = cgroup_procs_release,
     .seq_show = cgroup_procs_show,
     .seq_start = cgroup_threads_start,
     .seq_next = cgroup_procs_next,
     .write = cgroup_threads_write},
    {.name = "cgroup.controllers", .seq_show = cgroup_controllers_show},
    {.name = "cgroup.subtree_control",
     .flags = CFTYPE_NS_DELEGATABLE,
     .seq_show = cgroup_subtree_control_show,
     .write = cgroup_subtree_control_write},
    {.name = "cgroup.events", .flags = CFTYPE_NOT_ON_ROOT, .file_offset = EVENTS_FILE_OFFSET, .seq_show = cgroup_events_show},
    {.name = "cgroup.max.descendants", .seq_show = cgroup_max_descendants_show, .write = cgroup_max_descendants_write},
    {.name = "cgroup.max.depth", .seq_show = cgroup_max_depth_show, .write = cgroup_max_depth_write},
    {.name = "cgroup.stat", .seq_show = cgroup_stat_show},
    {.name = "cgroup.stat.local", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cgroup_core_local_stat_show},
    {.name = "cgroup.freeze", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cgroup_freeze_show, .write = cgroup_freeze_write},
    {.name = "cgroup.kill", .flags = CFTYPE_NOT_ON_ROOT, .write = cgroup_kill_write},
    {.name = "cpu.stat", .seq_show = cpu_stat_show},
    {.name = "cpu.stat.local", .seq_show = cpu_local_stat_show},
    {},
};

// ---- process moves ----

int cgroup_attach_permissions_of(kernfs_open_file *of, cgroup *src, cgroup *dst, bool threadgroup)
{
    // The check is the opener's: a file opened by a privileged task keeps its rights.
    const cred *saved = override_creds(of->file->f_cred);
    // The namespace is the one recorded at open, in keeping with the opener's credentials. Nothing
    // may return between the override and the revert, or the task would keep the borrowed
    // credentials.
    int ret = cgroup_attach_permissions(src, dst, of->file->f_path.dentry->d_sb, threadgroup, of_ctx(of)->ns);
    revert_creds(saved);
    return ret;
}

ssize_t __cgroup_procs_write(kernfs_open_file *of, char *buf, bool threadgroup)
{
    // Locks nest: the live group first, then whatever cgroup_procs_write_start takes, released in
    // reverse order. If the start fails there is no task to finish with, so that path only unlocks
    // the group.
    cgroup *dst = cgroup_kn_lock_live(of->kn, false);
    if (!dst)
        return -ENODEV;
    int lock_mode;
    ssize_t ret;
    task_struct *task = cgroup_procs_write_start(buf, threadgroup, &lock_mode);
    if (IS_ERR(task)) {
        ret = PTR_ERR(task);
        goto out_unlock;
    }
    {
        spin_lock_irq(&css_set_lock);
        // The task's present group is looked up under css_set_lock, then used as the source side
        // of the permission check before the move is made.
        cgroup *src = task_cgroup_from_root(task, &cgrp_dfl_root);
        spin_unlock_irq(&css_set_lock);
        ret = cgroup_attach_permissions_of(of, src, dst, threadgroup);
        if (!ret)
            ret = cgroup_attach_task(dst, task, threadgroup);
    }
    cgroup_procs_write_finish(task, lock_mode);
out_unlock:
    cgroup_kn_unlock(of->kn);
    return ret;
}

// ---- mounts ----

cgroup_root *cgroup_root_from_kf(kernfs_root *kf_root)
{
    // The private pointer of a hierarchy's root node is its root group, which leads on to the
    // cgroup_root.
    auto *root_cgrp = static_cast<cgroup *>(kernfs_root_to_node(kf_root)->priv);
    return root_cgrp->root;
}

void cgroup_fs_context_free(fs_context *fc)
{
    cgroup_fs_context *ctx = cgroup_fc2context(fc);
    // The kernfs part is embedded in ctx, so ctx has to be freed last.
    kfree(ctx->name);
    kfree(ctx->release_agent);
    kernfs_free_fs_context(fc);
    kfree(ctx);
}

namespace {

enum cgroup2_param {
    Opt_nsdelegate,
    Opt_favordynmods,
    Opt_memory_localevents,
    Opt_memory_recursiveprot,
    Opt_memory_hugetlb_accounting,
    Opt_pids_localevents,
};

constinit const fs_param_spec cgroup2_fs_parameters[] = {
    {"nsdelegate", nullptr, Opt_nsdelegate, 0, nullptr},
    {"favordynmods", nullptr, Opt_favordynmods, 0, nullptr},
    {"memory_localevents", nullptr, Opt_memory_localevents, 0, nullptr},
    {"memory_recursiveprot", nullptr, Opt_memory_recursiveprot, 0, nullptr},
    {"memory_hugetlb_accounting", nullptr, Opt_memory_hugetlb_accounting, 0, nullptr},
    {"pids_localevents", nullptr, Opt_pids_localevents, 0, nullptr},
    {},
};

int cgroup2_parse_param(fs_context *fc, fs_parameter *param)
{
    // Options are only collected in the context here. They reach the hierarchy through
    // apply_cgroup_root_flags, after a successful mount or on a remount.
    cgroup_fs_context *ctx = cgroup_fc2context(fc);
    fs_parse_result result;
    int opt = fs_parse(fc, cgroup2_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_nsdelegate: ctx->flags |= CGRP_ROOT_NS_DELEGATE; return 0;
    case Opt_favordynmods: ctx->flags |= CGRP_ROOT_FAVOR_DYNMODS; return 0;
    case Opt_memory_localevents: ctx->flags |= CGRP_ROOT_MEMORY_LOCAL_EVENTS; return 0;
    case Opt_memory_recursiveprot: ctx->flags |= CGRP_ROOT_MEMORY_RECURSIVE_PROT; return 0;
    case Opt_memory_hugetlb_accounting: ctx->flags |= CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING; return 0;
    case Opt_pids_localevents: ctx->flags |= CGRP_ROOT_PIDS_LOCAL_EVENTS; return 0;
    }
    return -EINVAL;
}

// The unified hierarchy takes its flags from a mount or remount of the initial namespace;
// each flag not given is cleared.
void apply_cgroup_root_flags(u32 root_flags)
{
    // A mount from another namespace is not refused; its options are just ignored.
    if (current_cgns() != &init_cgroup_ns)
        return;
    constexpr u32 plain = CGRP_ROOT_NS_DELEGATE | CGRP_ROOT_MEMORY_LOCAL_EVENTS | CGRP_ROOT_MEMORY_RECURSIVE_PROT |
                          CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING | CGRP_ROOT_PIDS_LOCAL_EVENTS;
    // Bits outside plain survive. If nsdelegate was set and a remount gives only
    // memory_localevents, the first is cleared and the second set. CGRP_ROOT_FAVOR_DYNMODS is left
    // out of the mask because cgroup_favor_dynmods handles it separately.
    cgrp_dfl_root.flags = (cgrp_dfl_root.flags & ~plain) | (root_flags & plain);
    cgroup_favor_dynmods(&cgrp_dfl_root, root_flags & CGRP_ROOT_FAVOR_DYNMODS);
}

int cgroup_reconfigure(fs_context *fc)
{
    apply_cgroup_root_flags(cgroup_fc2context(fc)->flags);
    return 0;
}

int cgroup_get_tree(fs_context *fc)
{
    cgroup_fs_context *ctx = cgroup_fc2context(fc);
    WRITE_ONCE(cgrp_dfl_visible, true);
    // This reference belongs to the mount. cgroup_do_get_tree drops it if no new superblock was
    // made; otherwise cgroup_kill_sb drops it at unmount.
    cgroup_get_live(&cgrp_dfl_root.cgrp);
    ctx->root = &cgrp_dfl_root;
    int ret = cgroup_do_get_tree(fc);
    if (!ret)
        apply_cgroup_root_flags(ctx->flags);
    return ret;
}

constinit const fs_context_ops cgroup_fs_context_ops = {
    .free = cgroup_fs_context_free,
    .dup = nullptr,
    .parse_param = cgroup2_parse_param,
    .parse_monolithic = nullptr,
    .get_tree = cgroup_get_tree,
    .reconfigure = cgroup_reconfigure,
};

int cgroup_init_fs_context(fs_context *fc)
{
    auto *ctx = static_cast<cgroup_fs_context *>(kzalloc(sizeof(cgroup_fs_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->ns = current_cgns();
    // kernfs is given the embedded part, and cgroup_fc2context finds the whole context again from
    // it.
    fc->fs_private = &ctx->kfc;
    fc->ops = fc->fs_type == &cgroup2_fs_type ? &cgroup_fs_context_ops : &cgroup1_fs_context_ops;
    put_user_ns(fc->user_ns);
    // The context takes the user namespace that owns the cgroup namespace, replacing the one it
    // came with, whose reference was just dropped.
    fc->user_ns = get_user_ns(ctx->ns->user_ns);
    fc->global = true;
    if (have_favordynmods)
        ctx->flags |= CGRP_ROOT_FAVOR_DYNMODS;
    return 0;
}

// The dead mark is a bit kept inside the counter's pointer word. cgroup_kill_sb tests it because
// percpu_ref_kill may be called only once on a reference.
bool ref_dying(percpu_ref *ref) { return READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD; }

void cgroup_kill_sb(super_block *sb)
{
    kernfs_root *kf_root = kernfs_root_from_sb(sb);
    // The root is looked up through the superblock, so this has to happen before kernfs_kill_sb
    // tears that down.
    cgroup_root *root = cgroup_root_from_kf(kf_root);
    // An empty legacy hierarchy goes when its last user does.
    if (root != &cgrp_dfl_root && list_empty(&root->cgrp.self.children) && !ref_dying(&root->cgrp.self.refcnt))
        percpu_ref_kill(&root->cgrp.self.refcnt);
    cgroup_put(&root->cgrp);
    kernfs_kill_sb(sb);
}

// Writes s escaping the characters of esc as a backslash and three octal digits.
void seq_escape_chars(seq_file *m, const char *s, const char *esc)
{
    for (; *s; s++) {
        // A space in esc turns into \040 and a backslash into \134. The cast to unsigned char
        // keeps a byte above 127 from being sign-extended into a much longer octal number.
        if (strchr(esc, *s))
            seq_printf(m, "\\%03o", unsigned(static_cast<unsigned char>(*s)));
        else
            seq_putc(m, *s);
    }
}

int cgroup_show_options(seq_file *seq, kernfs_root *kf_root)
{
    // Each option starts with a comma because the text is appended to options already printed.
    u32 flags = cgroup_root_from_kf(kf_root)->flags;
    if (flags & CGRP_ROOT_NS_DELEGATE)
        seq_puts(seq, ",nsdelegate");
    if (flags & CGRP_ROOT_FAVOR_DYNMODS)
        seq_puts(seq, ",favordynmods");
    if (flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS)
        seq_puts(seq, ",memory_localevents");
    if (flags & CGRP_ROOT_MEMORY_RECURSIVE_PROT)
        seq_puts(seq, ",memory_recursiveprot");
    if (flags & CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING)
        seq_puts(seq, ",memory_hugetlb_accounting");
    if (flags & CGRP_ROOT_PIDS_LOCAL_EVENTS)
        seq_puts(seq, ",pids_localevents");
    return 0;
}

} // namespace

int cgroup_do_get_tree(fs_context *fc)
{
    cgroup_fs_context *ctx = cgroup_fc2context(fc);
    ctx->kfc.root = ctx->root->kf_root;
    ctx->kfc.magic = fc->fs_type == &cgroup2_fs_type ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC;
    int ret = kernfs_get_tree(fc);
    // A mount from another cgroup namespace would start at the namespace's root group; only
    // the initial namespace exists, whose roots are the hierarchies' roots.
    if (!ret && ctx->ns != &init_cgroup_ns) {
        cgroup_lock();
        spin_lock_irq(&css_set_lock);
        cgroup *cgrp = cset_cgroup_from_root(ctx->ns->root_cset, ctx->root);
        spin_unlock_irq(&css_set_lock);
        cgroup_unlock();
        // The superblock is read from the old root before dput gives that dentry up. If the
        // namespace's own dentry cannot be had, the superblock is released and fc->root ends up
        // null.
        super_block *sb = fc->root->d_sb;
        dentry *nsdentry = kernfs_node_dentry(cgrp->kn, sb);
        dput(fc->root);
        if (IS_ERR(nsdentry)) {
            deactivate_locked_super(sb);
            ret = int(PTR_ERR(nsdentry));
            nsdentry = nullptr;
        }
        fc->root = nsdentry;
    }
    // An existing superblock already holds its own reference to the hierarchy, so the one the
    // caller took for this mount is surplus.
    if (!ctx->kfc.new_sb_created)
        cgroup_put(&ctx->root->cgrp);
    return ret;
}

int cgroup_show_path(seq_file *sf, kernfs_node *kf_node, kernfs_root *kf_root)
{
    char *buf = static_cast<char *>(kmalloc(PATH_MAX_CGROUP, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    cgroup_root *root = cgroup_root_from_kf(kf_root);
    spin_lock_irq(&css_set_lock);
    cgroup *ns_cgroup = cset_cgroup_from_root(current_cgns()->root_cset, root);
    // The path is written relative to the root group of the reader's namespace. It goes into a
    // private buffer under css_set_lock and is escaped and printed after the unlock. A path too
    // long for the buffer is reported as -ERANGE, and a positive length becomes 0 for success.
    int len = kernfs_path_from_node(kf_node, ns_cgroup->kn, buf, PATH_MAX_CGROUP);
    spin_unlock_irq(&css_set_lock);
    if (len == -E2BIG) {
        len = -ERANGE;
    } else if (len > 0) {
        seq_escape_chars(sf, buf, " \t\n\\");
        len = 0;
    }
    kfree(buf);
    return len;
}

constinit const kernfs_syscall_ops cgroup_kf_syscall_ops = {
    .show_options = cgroup_show_options,
    .mkdir = cgroup_mkdir,
    .rmdir = cgroup_rmdir,
    .rename = nullptr,
    .show_path = cgroup_show_path,
};

// Both types share the context setup and the unmount; they differ in name and option table, and
// cgroup_init_fs_context picks the operations by comparing fs_type.
constinit fs_type cgroup_fs_type = {
    .name = "cgroup",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = cgroup_init_fs_context,
    .parameters = cgroup1_fs_parameters,
    .kill_sb = cgroup_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

constinit fs_type cgroup2_fs_type = {
    .name = "cgroup2",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = cgroup_init_fs_context,
    .parameters = cgroup2_fs_parameters,
    .kill_sb = cgroup_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

// ---- /proc/<pid>/cgroup ----

int proc_cgroup_show(seq_file *m, pid_namespace *, pid *, task_struct *tsk)
{
    // Allocated before the locks are taken, because GFP_KERNEL may sleep and css_set_lock is a
    // spinlock.
    char *buf = static_cast<char *>(kmalloc(PATH_MAX_CGROUP, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int retval = 0;
    cgroup_namespace *ns = current_cgns();
    rcu_read_lock();
    spin_lock_irq(&css_set_lock);
    for (cgroup_root *root : list_entries(&cgroup_roots, &cgroup_root::root_list)) {
        if (root == &cgrp_dfl_root && !READ_ONCE(cgrp_dfl_visible))
            continue;
        // Each hierarchy gives one line of id, name and path. A hierarchy with id 3 named x and a
        // task in /a gives "3:name=x:/a"; without a name the middle field is empty, as in "0::/a".
        seq_printf(m, "%d:", root->hierarchy_id);
        // No controller names follow: none exists.
        if (root->name[0])
            seq_printf(m, "%sname=%s", "", root->name);
        seq_putc(m, ':');
        cgroup *cgrp = task_cgroup_from_root(tsk, root);
        // An exiting task is shown at "/" in a legacy hierarchy, but keeps its real path in the
        // default one, even when that group has been removed and is marked as deleted.
        if (cgroup_on_dfl(cgrp) || !(tsk->flags & PF_EXITING)) {
            retval = cgroup_path_ns_locked(cgrp, buf, PATH_MAX_CGROUP, ns);
            if (retval == -E2BIG)
                retval = -ENAMETOOLONG;
            // An error ends the listing in the middle of a line and is returned; the locks and the
            // buffer are still released below.
            if (retval < 0)
                break;
            retval = 0;
            seq_puts(m, buf);
        } else {
            seq_puts(m, "/");
        }
        if (cgroup_on_dfl(cgrp) && cgroup_is_dead(cgrp))
            seq_puts(m, " (deleted)\n");
        else
            seq_putc(m, '\n');
    }
    spin_unlock_irq(&css_set_lock);
    rcu_read_unlock();
    kfree(buf);
    return retval;
}

// ---- fixed-point numbers ----

namespace {

s64 power_of_ten(int power)
{
    // Zero or a negative power gives 1. The largest power that fits in an s64 is 18.
    s64 v = 1;
    while (power-- > 0)
        v *= 10;
    return v;
}

} // namespace

int cgroup_parse_float(const char *input, unsigned dec_shift, s64 *v)
{
    // Reads a decimal number as an integer scaled by 10 to the dec_shift. With dec_shift 3,
    // "12.34" gives whole 12, frac 34 and two digits, so frac becomes 340 and the result is 12340.
    long long whole, frac = 0;
    int fstart = 0, fend = 0;
    if (!sscanf(input, "%lld.%n%lld%n", &whole, &fstart, &frac, &fend))
        return -EINVAL;
    if (frac < 0)
        return -EINVAL;
    // The width comes from the character positions and not from the value, so leading zeros count:
    // "1.05" has frac 5 but width 2, which makes 1050 at dec_shift 3. Without a fraction, fend
    // stays 0 and the width is 0.
    int flen = fend > fstart ? fend - fstart : 0;
    if (flen < int(dec_shift)) {
        frac *= power_of_ten(int(dec_shift) - flen);
    } else {
        // Surplus digits are rounded half up, and the carry reaches the whole part by the addition
        // below. "1.996" at dec_shift 2 has d 10, so frac is (996 + 5) / 10 = 100 and the result
        // is 200.
        s64 d = power_of_ten(flen - int(dec_shift));
        frac = (frac + d / 2) / d;
    }
    *v = whole * power_of_ten(int(dec_shift)) + frac;
    return 0;
}

} // namespace vorel

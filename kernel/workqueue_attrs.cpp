// Unbound workqueues' attributes around the core: the affinity-scope names and the default
// scope, the boot restriction of the unbound CPU mask, the per-CPU pool-workqueue update after
// a topology or scope change, the "workqueue." parameters and the bodies of the workqueue
// files (per workqueue and for the bus).  One CPU: every pod type has one pod holding CPU 0.
#include "workqueue_internal.h"

#include <vorel/bitmap.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// Keeps the default affinity scope and the unbound CPU masks, and turns writes to parameters and
// files into attribute changes. A write to a workqueue's own attributes runs through
// wq_attrs_store, which edits a copy and has the core apply it. A new default scope runs through
// unbound_wq_update_all, which swaps a workqueue's pool workqueue only when its effective
// attributes differ. The writers that change attributes or masks hold wq_pool_mutex, and wq->mutex
// nests inside it. The boot restriction reads the command-line mask, so that option has to be
// parsed first.
constinit wq_affn_scope wq_affn_dfl = WQ_AFFN_CACHE_SHARD;
static constinit unsigned int wq_cache_shard_size = 8;
static constinit cpumask wq_cmdline_cpumask = {};
// Scratch attributes shared by all calls of unbound_wq_update_pwq, so two updates must not
// overlap; wq_affn_dfl_set holds wq_pool_mutex around them.
static constinit workqueue_attrs wq_update_pod_attrs_buf = {};

module_param_named("workqueue.", cache_shard_size, wq_cache_shard_size, uint, 0444);

// Indexed by wq_affn_scope, and parse_affn_scope casts the index back, so the order must match the
// enum.
static constexpr const char *wq_affn_names[WQ_AFFN_NR_TYPES] = {
    "default", "cpu", "smt", "cache", "cache_shard", "numa", "system",
};

// The scope indexes the table directly and must be below WQ_AFFN_NR_TYPES.
const char *wq_affn_name(wq_affn_scope scope) { return wq_affn_names[scope]; }

// The index of a scope name, or -EINVAL.
static int parse_affn_scope(const char *val)
{
    // sysfs_streq ignores one trailing newline, so "cache\n" written by echo matches entry 3.
    for (int i = 0; i < WQ_AFFN_NR_TYPES; i++)
        if (sysfs_streq(val, wq_affn_names[i]))
            return i;
    return -EINVAL;
}

// "workqueue.unbound_cpus=": a CPU list that restricts the unbound workers.
static int workqueue_unbound_cpus_setup(char *str)
{
    if (bitmap_parselist(str, &wq_cmdline_cpumask.bits, int(nr_cpu_ids)) < 0) {
        // A failed parse can leave some bits set. The empty mask is what the boot restriction
        // takes as "no option given".
        cpumask_clear(&wq_cmdline_cpumask);
        pr_warn("workqueue.unbound_cpus: incorrect CPU range, using default\n");
    }
    // 1 marks the option as handled, also after a bad list that was already warned about.
    return 1;
}
__setup("workqueue.unbound_cpus=", workqueue_unbound_cpus_setup);

// Narrows wq_unbound_cpumask in place but never to nothing: with 0x1 in force, a mask of 0x2
// shares no CPU, so it is reported and 0x1 stays.
static void restrict_unbound_cpumask(const char *name, const cpumask *mask)
{
    if (!cpumask_intersects(&wq_unbound_cpumask, mask)) {
        pr_warn("workqueue: Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no CPU, ignoring\n",
                int(nr_cpu_ids), &wq_unbound_cpumask.bits, name, int(nr_cpu_ids), &mask->bits);
        return;
    }
    cpumask_and(&wq_unbound_cpumask, &wq_unbound_cpumask, mask);
}

// Early start-up: the unbound CPUs are the housekeeping domain's (every CPU here) cut to the
// command-line mask when one was given.
void workqueue_restrict_unbound_cpumask_boot()
{
    // The two cuts are independent: a command-line mask that leaves no CPU is dropped while the
    // domain's cut stays.
    restrict_unbound_cpumask("HK_TYPE_DOMAIN", cpu_possible_mask);
    if (!cpumask_empty(&wq_cmdline_cpumask))
        restrict_unbound_cpumask("workqueue.unbound_cpus", &wq_cmdline_cpumask);
    // Later housekeeping updates start from the requested mask, so it must begin as the outcome of
    // the boot cuts.
    cpumask_copy(&wq_requested_unbound_cpumask, &wq_unbound_cpumask);
}

// The pod CPU mask of cpu for attrs: the one pod of every type holds all CPUs, cut to the
// attributes' mask; when no online CPU is left, the whole attribute mask.
void wq_calc_pod_cpumask(workqueue_attrs *attrs, int)
{
    WARN_ON_ONCE(attrs->affn_scope == WQ_AFFN_NR_TYPES);
    // Only __pod_cpumask is written; the attributes' own cpumask stays as the caller set it.
    cpumask_and(&attrs->__pod_cpumask, cpu_possible_mask, &attrs->cpumask);
    if (!cpumask_intersects(&attrs->__pod_cpumask, cpu_online_mask))
        cpumask_copy(&attrs->__pod_cpumask, &attrs->cpumask);
}

// Works out the attributes the workqueue should have now, compares them with those of the pool in
// use and replaces the pool workqueue only on a difference. The cpu argument is merely handed to
// wq_calc_pod_cpumask, which ignores it.
static void unbound_wq_update_pwq(workqueue *wq, int cpu)
{
    if (!(wq->flags & WQ_UNBOUND) || (wq->unbound_attrs && wq->unbound_attrs->ordered))
        return;
    workqueue_attrs *target = &wq_update_pod_attrs_buf;
    copy_workqueue_attrs(target, wq->unbound_attrs);
    cpumask_and(&target->cpumask, &target->cpumask, &wq_unbound_cpumask);
    // Attributes that share no CPU with the unbound mask use the whole unbound mask: 0x2 cut to
    // 0x1 is empty, so the target becomes 0x1.
    if (cpumask_empty(&target->cpumask))
        cpumask_copy(&target->cpumask, &wq_unbound_cpumask);
    wq_calc_pod_cpumask(target, cpu);
    pool_workqueue *old = wq->cpu_pwq;
    const workqueue_attrs *cur = old->pool->attrs;
    // The scope itself is not compared, so a scope change that yields the same masks keeps the
    // pool. Under strict affinity the pod mask alone decides; otherwise a different cpumask is
    // enough for a replacement.
    if (cur->nice == target->nice && cur->affn_strict == target->affn_strict &&
        cpumask_equal(&cur->__pod_cpumask, &target->__pod_cpumask) &&
        (target->affn_strict || cpumask_equal(&cur->cpumask, &target->cpumask)))
        return;
    // Allocated before wq->mutex is taken, so the mutex covers only the swap.
    pool_workqueue *pwq = alloc_unbound_pwq(wq, target);
    mutex_lock(&wq->mutex);
    if (!pwq) {
        pr_warn("workqueue: allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
        // Without memory the workqueue falls back to its default pool workqueue. cpu_pwq owns a
        // reference, which the next update drops through put_pwq_unlocked, so one is taken here
        // under the pool's lock.
        pwq = wq->dfl_pwq;
        unsigned long flags;
        raw_spin_lock_irqsave(&pwq->pool->lock, flags);
        pwq->refcnt++;
        raw_spin_unlock_irqrestore(&pwq->pool->lock, flags);
    } else {
        link_pwq(pwq);
    }
    // A single store, so a reader without the mutex sees the old pointer or the new one, not a
    // mix.
    WRITE_ONCE(wq->cpu_pwq, pwq);
    mutex_unlock(&wq->mutex);
    // Drops the reference cpu_pwq held on the old one, only after the pointer has moved away from
    // it.
    put_pwq_unlocked(old);
}

void unbound_wq_update_all()
{
    // The parameter's mode is 0444, so a 0 comes from start-up and not from a later write to its
    // file.
    if (!wq_cache_shard_size) {
        pr_warn("workqueue: cache_shard_size must be > 0, setting to 1\n");
        wq_cache_shard_size = 1;
    }
    for (auto *wq : list_entries(&workqueues, &workqueue::list))
        unbound_wq_update_pwq(wq, 0);
}

// "workqueue.default_affinity_scope".
static int wq_affn_dfl_set(const char *val, const kernel_param *)
{
    int affn = parse_affn_scope(val);
    // "default" parses as WQ_AFFN_DFL, which means "use wq_affn_dfl"; as the value of wq_affn_dfl
    // itself it would refer to itself.
    if (affn < 0 || affn == WQ_AFFN_DFL)
        return -EINVAL;
    mutex_lock(&wq_pool_mutex);
    wq_affn_dfl = wq_affn_scope(affn);
    // Before the topology is known only the value is recorded.
    if (wq_topo_initialized)
        unbound_wq_update_all();
    mutex_unlock(&wq_pool_mutex);
    return 0;
}

static int wq_affn_dfl_get(char *buffer, const kernel_param *)
{
    // scnprintf returns the characters really stored, without the terminator, which is the length
    // a show function has to return.
    return scnprintf(buffer, 4096, "%s\n", wq_affn_names[wq_affn_dfl]);
}

static constexpr kernel_param_ops wq_affn_dfl_ops = {
    .flags = 0, .set = wq_affn_dfl_set, .get = wq_affn_dfl_get, .free = nullptr,
};
module_param_cb("workqueue.", default_affinity_scope, &wq_affn_dfl_ops, nullptr, 0644);

// ---- file bodies ----------------------------------------------------------------------------

ssize_t wq_per_cpu_show(workqueue *wq, char *buf)
{
    // The negation prints 1 for a per-CPU workqueue and 0 for an unbound one.
    return scnprintf(buf, 4096, "%d\n", !(wq->flags & WQ_UNBOUND));
}

ssize_t wq_max_active_show(workqueue *wq, char *buf) { return scnprintf(buf, 4096, "%d\n", wq->saved_max_active); }

ssize_t wq_max_active_store(workqueue *wq, const char *buf, size_t count)
{
    int val;
    // Malformed and overflowing numbers make kstrtoint fail; 0 and negative values are refused
    // here.
    if (kstrtoint(buf, 10, &val) || val <= 0)
        return -EINVAL;
    workqueue_set_max_active(wq, val);
    return ssize_t(count);
}

ssize_t wq_nice_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    int n = scnprintf(buf, 4096, "%d\n", wq->unbound_attrs->nice);
    mutex_unlock(&wq->mutex);
    return n;
}

ssize_t wq_cpumask_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    int n = scnprintf(buf, 4096, "%*pb\n", int(nr_cpu_ids), &wq->unbound_attrs->cpumask.bits);
    mutex_unlock(&wq->mutex);
    return n;
}

ssize_t wq_affn_scope_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    int n;
    // A workqueue that follows the default also shows what it resolves to, such as "default
    // (cache_shard)" with the initial setting.
    if (wq->unbound_attrs->affn_scope == WQ_AFFN_DFL)
        n = scnprintf(buf, 4096, "%s (%s)\n", wq_affn_names[WQ_AFFN_DFL], wq_affn_names[wq_affn_dfl]);
    else
        n = scnprintf(buf, 4096, "%s\n", wq_affn_names[wq->unbound_attrs->affn_scope]);
    mutex_unlock(&wq->mutex);
    return n;
}

ssize_t wq_affinity_strict_show(workqueue *wq, char *buf)
{
    return scnprintf(buf, 4096, "%d\n", wq->unbound_attrs->affn_strict);
}

// Every attribute write: copy the current attributes, let change() alter one field (or fail
// with an error, leaving everything as it was), apply.
static ssize_t wq_attrs_store(workqueue *wq, size_t count, int (*change)(workqueue_attrs *, const char *),
                              const char *buf)
{
    // Held from the copy to the apply, so that two writers cannot start from the same attributes
    // and lose one of the changes.
    mutex_lock(&wq_pool_mutex);
    workqueue_attrs *attrs = alloc_workqueue_attrs();
    // Stands as the result when the allocation fails and the block below is skipped.
    int ret = -ENOMEM;
    if (attrs) {
        copy_workqueue_attrs(attrs, wq->unbound_attrs);
        ret = change(attrs, buf);
        if (!ret)
            ret = apply_workqueue_attrs_locked(wq, attrs);
    }
    mutex_unlock(&wq_pool_mutex);
    free_workqueue_attrs(attrs);
    // A successful store reports the whole input as consumed; a smaller count would make the
    // writer send the rest again.
    return ret ? ret : ssize_t(count);
}

ssize_t wq_nice_store(workqueue *wq, const char *buf, size_t count)
{
    // The lambda captures nothing, which lets it convert to the plain function pointer
    // wq_attrs_store takes.
    return wq_attrs_store(wq, count, [](workqueue_attrs *a, const char *b) {
        int nice;
        // The range is -20 to 19; "20" returns -EINVAL before the copy is touched, and nothing is
        // applied.
        if (kstrtoint(b, 10, &nice) || nice < -20 || nice > 19)
            return -EINVAL;
        a->nice = nice;
        return 0;
    }, buf);
}

ssize_t wq_cpumask_store(workqueue *wq, const char *buf, size_t count)
{
    return wq_attrs_store(wq, count, [](workqueue_attrs *a, const char *b) {
        cpumask m = {};
        // The length is given as unlimited because the text ends at its terminator or newline.
        // Parsing into a local keeps a failed parse out of the attributes.
        int ret = bitmap_parse(b, ~0u, &m.bits, int(nr_cpu_ids));
        if (ret)
            return ret;
        cpumask_copy(&a->cpumask, &m);
        return 0;
    }, buf);
}

ssize_t wq_affn_scope_store(workqueue *wq, const char *buf, size_t count)
{
    return wq_attrs_store(wq, count, [](workqueue_attrs *a, const char *b) {
        // "default" is accepted here, unlike in the module parameter, and makes the workqueue
        // follow wq_affn_dfl.
        int affn = parse_affn_scope(b);
        if (affn < 0)
            return affn;
        a->affn_scope = wq_affn_scope(affn);
        return 0;
    }, buf);
}

ssize_t wq_affinity_strict_store(workqueue *wq, const char *buf, size_t count)
{
    return wq_attrs_store(wq, count, [](workqueue_attrs *a, const char *b) {
        int v;
        // Base 0 also takes hexadecimal and octal forms. Any non-zero number counts as true, so
        // "2" is stored as true.
        if (kstrtoint(b, 0, &v))
            return -EINVAL;
        a->affn_strict = v != 0;
        return 0;
    }, buf);
}

ssize_t wq_unbound_cpumask_show(char *buf)
{
    mutex_lock(&wq_pool_mutex);
    int n = scnprintf(buf, 4096, "%*pb\n", int(nr_cpu_ids), &wq_unbound_cpumask.bits);
    mutex_unlock(&wq_pool_mutex);
    return n;
}

ssize_t wq_requested_cpumask_show(char *buf)
{
    return scnprintf(buf, 4096, "%*pb\n", int(nr_cpu_ids), &wq_requested_unbound_cpumask.bits);
}

ssize_t wq_isolated_cpumask_show(char *buf)
{
    return scnprintf(buf, 4096, "%*pb\n", int(nr_cpu_ids), &wq_isolated_cpumask.bits);
}

// The bus "cpumask": every unbound workqueue follows the new mask, or none does.
ssize_t wq_unbound_cpumask_store(const char *buf, size_t count)
{
    cpumask m = {};
    int ret = bitmap_parse(buf, ~0u, &m.bits, int(nr_cpu_ids));
    if (ret)
        return ret;
    cpumask_and(&m, &m, cpu_possible_mask);
    // A mask of "0" parses well but would leave the unbound workers no CPU.
    if (cpumask_empty(&m))
        return -EINVAL;
    mutex_lock(&wq_pool_mutex);
    // A mask already in force needs no apply; ret is still 0 from the parse, so it is recorded as
    // requested all the same.
    if (!cpumask_equal(&m, &wq_unbound_cpumask))
        ret = workqueue_apply_unbound_cpumask(&m);
    if (!ret)
        cpumask_copy(&wq_requested_unbound_cpumask, &m);
    mutex_unlock(&wq_pool_mutex);
    return ret ? ret : ssize_t(count);
}

// Starts from the requested mask and not from the one in force, so CPUs that return to
// housekeeping come back into use. The requested mask is not changed.
int workqueue_unbound_housekeeping_update(const cpumask *hk)
{
    cpumask m;
    int ret = 0;
    mutex_lock(&wq_pool_mutex);
    // cpumask_and returns false for an empty result; the requested mask is then used uncut.
    if (!cpumask_and(&m, &wq_requested_unbound_cpumask, hk))
        cpumask_copy(&m, &wq_requested_unbound_cpumask);
    if (!cpumask_equal(&m, &wq_unbound_cpumask))
        ret = workqueue_apply_unbound_cpumask(&m);
    // Isolated are the possible CPUs outside housekeeping: possible 0x1 and hk 0x1 give 0. A
    // failed apply leaves the old value.
    if (!ret)
        cpumask_andnot(&wq_isolated_cpumask, cpu_possible_mask, hk);
    mutex_unlock(&wq_pool_mutex);
    return ret;
}

} // namespace vorel

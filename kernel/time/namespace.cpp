// Time namespaces: the initial namespace, copies made at clone and unshare (charged to the
// owner, each with a zeroed data page of its own), their release, entering one (freezing its
// offsets and filling its data page), the namespace operations, the conversion of a
// namespace's absolute times to the host's, and the bodies of /proc/<pid>/timens_offsets.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/mutex.h>
#include <vorel/nsproxy.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/task.h>
#include <vorel/time_namespace.h>
#include <vorel/user_namespace.h>
#include <vorel/vdso.h>
#include <vorel/vdso_datapage.h>

namespace vorel {

constinit time_namespace init_time_ns = {
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .ns = NS_COMMON_INIT(NS_TYPE_TIME, TIME_NS_INIT_ID, TIME_NS_INIT_INO, &timens_operations),
    .offsets = {},
    .vvar_page = nullptr,
    .frozen_offsets = true,
    .rcu = {},
};

namespace {

// Serialises freezing the offsets against setting them.
DEFINE_MUTEX(offset_lock);

time_namespace *to_time_ns(namespace_common *ns) { return container_of(ns, time_namespace, ns); }

// A new namespace owned by user_ns with old's offsets.
time_namespace *clone_time_ns(user_namespace *user_ns, time_namespace *old)
{
    ::vorel::ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_TIME_NAMESPACES);
    if (!uc)
        return static_cast<time_namespace *>(ERR_PTR(-ENOSPC));
    int err = -ENOMEM;
    auto *ns = static_cast<time_namespace *>(kzalloc(sizeof(time_namespace), GFP_KERNEL_ACCOUNT));
    if (!ns)
        goto fail_dec;
    err = timens_vdso_alloc_vvar_page(ns);
    if (err)
        goto fail_free;
    err = __ns_common_init(&ns->ns, NS_TYPE_TIME, &timens_operations, 0);
    if (err)
        goto fail_free_page;
    ns->ucounts = uc;
    ns->user_ns = get_user_ns(user_ns);
    ns->offsets = old->offsets;
    ns->frozen_offsets = false;
    __ns_tree_gen_id(&ns->ns, 0);
    ns_tree_add(&ns->ns);
    return ns;

fail_free_page:
    timens_vdso_free_vvar_page(ns);
fail_free:
    kfree(ns);
fail_dec:
    dec_ucount(uc, UCOUNT_TIME_NAMESPACES);
    return static_cast<time_namespace *>(ERR_PTR(err));
}

void free_time_ns_rcu(rcu_head *head) { kfree(container_of(head, time_namespace, rcu)); }

// The namespace's data page: both clock records say "namespace page" (the vDSO reads the real
// data from the page after it) and carry the offsets as the base times of the clocks they
// move.  The sequence count stays 1: the page never changes once filled.
void timens_setup_vdso_data(vdso_time_data *vd, const time_namespace *ns)
{
    const vdso_timestamp mono = {u64(ns->offsets.monotonic.tv_sec), u64(s64(ns->offsets.monotonic.tv_nsec))};
    const vdso_timestamp boot = {u64(ns->offsets.boottime.tv_sec), u64(s64(ns->offsets.boottime.tv_nsec))};
    for (unsigned i = 0; i < CS_BASES; i++) {
        vdso_clock *vc = &vd->clock_data[i];
        vc->seq = 1;
        vc->clock_mode = VDSO_CLOCKMODE_TIMENS;
        vc->basetime[CLOCK_MONOTONIC] = mono;
        vc->basetime[CLOCK_MONOTONIC_RAW] = mono;
        vc->basetime[CLOCK_MONOTONIC_COARSE] = mono;
        vc->basetime[CLOCK_BOOTTIME] = boot;
        vc->basetime[CLOCK_BOOTTIME_ALARM] = boot;
    }
}

// The first entry: the offsets freeze and the data page is filled.
void timens_set_vvar_page(time_namespace *ns)
{
    if (is_initial_namespace(&ns->ns) || READ_ONCE(ns->frozen_offsets))
        return;
    mutex_lock(&offset_lock);
    if (!ns->frozen_offsets) {
        WRITE_ONCE(ns->frozen_offsets, true);
        timens_setup_vdso_data(static_cast<vdso_time_data *>(page_address(ns->vvar_page)), ns);
    }
    mutex_unlock(&offset_lock);
}

// Empties every vDSO data mapping of the address space, so that the next read faults in the
// page of the task's (new) namespace.
void vdso_join_timens(mm_struct *mm)
{
    mmap_read_lock(mm);
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct *vma;
    for_each_vma(vmi, vma) {
        if (vma_is_vdso_data(vma))
            zap_vma_range(vma, vma->start, vma->end - vma->start);
    }
    mmap_read_unlock(mm);
}

namespace_common *timens_get(task_struct *task)
{
    time_namespace *ns = nullptr;
    task_lock(task);
    if (nsproxy *nsp = task->nsproxy)
        ns = get_time_ns(nsp->time_ns);
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

namespace_common *timens_for_children_get(task_struct *task)
{
    time_namespace *ns = nullptr;
    task_lock(task);
    if (nsproxy *nsp = task->nsproxy)
        ns = get_time_ns(nsp->time_ns_for_children);
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

void timens_put(namespace_common *ns) { put_time_ns(to_time_ns(ns)); }

// setns: only a single-threaded process, with CAP_SYS_ADMIN in the namespace's owner and in
// the user namespace of the credentials being installed; the task itself enters at the commit.
int timens_install(nsset *nsset, namespace_common *new_ns)
{
    time_namespace *ns = to_time_ns(new_ns);
    if (!thread_group_empty(current))
        return -EUSERS;
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    nsproxy *nsp = nsset->nsproxy;
    get_time_ns(ns);
    put_time_ns(nsp->time_ns);
    nsp->time_ns = ns;
    get_time_ns(ns);
    put_time_ns(nsp->time_ns_for_children);
    nsp->time_ns_for_children = ns;
    return 0;
}

user_namespace *timens_owner(namespace_common *ns) { return to_time_ns(ns)->user_ns; }

} // namespace

const ns_operations timens_operations = {
    .name = "time",
    .link_name = nullptr,
    .get = timens_get,
    .put = timens_put,
    .install = timens_install,
    .owner = timens_owner,
    .get_parent = nullptr,
};

const ns_operations timens_for_children_operations = {
    .name = "time_for_children",
    .link_name = "time",
    .get = timens_for_children_get,
    .put = timens_put,
    .install = timens_install,
    .owner = timens_owner,
    .get_parent = nullptr,
};

int timens_vdso_alloc_vvar_page(time_namespace *ns)
{
    ns->vvar_page = alloc_page(GFP_KERNEL_ACCOUNT | __GFP_ZERO);
    return ns->vvar_page ? 0 : -ENOMEM;
}

void timens_vdso_free_vvar_page(time_namespace *ns)
{
    if (ns->vvar_page)
        __free_page(ns->vvar_page);
    ns->vvar_page = nullptr;
}

time_namespace *copy_time_ns(u64 flags, user_namespace *user_ns, time_namespace *old)
{
    if (!(flags & CLONE_NEW_TIME_NS))
        return get_time_ns(old);
    return clone_time_ns(user_ns, old);
}

void free_time_ns(time_namespace *ns)
{
    ns_tree_remove(&ns->ns);
    dec_ucount(ns->ucounts, UCOUNT_TIME_NAMESPACES);
    put_user_ns(ns->user_ns);
    __ns_common_free(&ns->ns);
    timens_vdso_free_vvar_page(ns);
    call_rcu(&ns->rcu, free_time_ns_rcu);
}

void timens_commit(task_struct *tsk, time_namespace *ns)
{
    timens_set_vvar_page(ns);
    if (tsk->mm)
        vdso_join_timens(tsk->mm);
}

void timens_on_fork(nsproxy *nsproxy, task_struct *tsk)
{
    time_namespace *ns = nsproxy->time_ns_for_children;
    if (nsproxy->time_ns == ns)
        return;
    get_time_ns(ns);
    put_time_ns(nsproxy->time_ns);
    nsproxy->time_ns = ns;
    timens_commit(tsk, ns);
}

time_namespace *current_time_ns()
{
    nsproxy *ns = current->nsproxy;
    return ns ? ns->time_ns : &init_time_ns;
}

page *find_timens_vvar_page(vm_area_struct *vma)
{
    if (vma->mm == current->mm)
        return current_time_ns()->vvar_page;
    WARN(1, "vvar_page accessed remotely");
    return nullptr;
}

ktime_t do_timens_ktime_to_host(int clockid, ktime_t t, const timens_offsets *offsets)
{
    ktime_t offset;
    switch (clockid) {
    case CLOCK_MONOTONIC: offset = timespec64_to_ktime(offsets->monotonic); break;
    case CLOCK_BOOTTIME:
    case CLOCK_BOOTTIME_ALARM: offset = timespec64_to_ktime(offsets->boottime); break;
    default: return t;
    }
    // A time before the offset is already past on the host's clock.
    if (t < offset)
        return 0;
    return ktime_sub(t, offset);
}

// ---- /proc/<pid>/timens_offsets -------------------------------------------------------------

namespace {

void show_offset(seq_file *m, const char *clock, const timespec64 &ts)
{
    seq_printf(m, "%-10s %10lld %9ld\n", clock, static_cast<long long>(ts.tv_sec), long(ts.tv_nsec));
}

// The largest offset in seconds (the ktime range), and the largest time a clock moved by an
// offset may show (half of it).
constexpr s64 TIMENS_OFFSET_MAX_SEC = 9223372036LL;
constexpr s64 TIMENS_CLOCK_MAX_SEC = 4611686018LL;

} // namespace

int proc_timens_show_offsets(task_struct *p, seq_file *m)
{
    namespace_common *ns = timens_for_children_get(p);
    if (!ns)
        return -ESRCH;
    time_namespace *time_ns = to_time_ns(ns);
    show_offset(m, "monotonic", time_ns->offsets.monotonic);
    show_offset(m, "boottime", time_ns->offsets.boottime);
    put_time_ns(time_ns);
    return 0;
}

int proc_timens_set_offset(file *file, task_struct *p, proc_timens_offset *offsets, int noffsets)
{
    namespace_common *ns = timens_for_children_get(p);
    if (!ns)
        return -ESRCH;
    time_namespace *time_ns = to_time_ns(ns);
    int err = -EPERM;
    if (!file_ns_capable(file, time_ns->user_ns, CAP_SYS_TIME))
        goto out;
    for (int i = 0; i < noffsets; i++) {
        proc_timens_offset *off = &offsets[i];
        timespec64 tp;
        switch (off->clockid) {
        case CLOCK_MONOTONIC: ktime_get_ts64(&tp); break;
        case CLOCK_BOOTTIME: ktime_get_boottime_ts64(&tp); break;
        default: err = -EINVAL; goto out;
        }
        err = -ERANGE;
        if (off->val.tv_sec > TIMENS_OFFSET_MAX_SEC || off->val.tv_sec < -TIMENS_OFFSET_MAX_SEC)
            goto out;
        tp = timespec64_add(tp, off->val);
        // The clock as the namespace sees it stays in 0 .. half the ktime range.
        if (tp.tv_sec < 0 || tp.tv_sec > TIMENS_CLOCK_MAX_SEC)
            goto out;
    }
    mutex_lock(&offset_lock);
    if (time_ns->frozen_offsets) {
        err = -EACCES;
    } else {
        for (int i = 0; i < noffsets; i++) {
            proc_timens_offset *off = &offsets[i];
            timespec64 *offset = off->clockid == CLOCK_MONOTONIC ? &time_ns->offsets.monotonic : &time_ns->offsets.boottime;
            *offset = off->val;
        }
        err = 0;
    }
    mutex_unlock(&offset_lock);
out:
    put_time_ns(time_ns);
    return err;
}

} // namespace vorel

// Time namespaces: the initial namespace, the lookup of a task's namespace data page for the
// vDSO's data mapping, and the offsets of a task's namespace for children as its
// "timens_offsets" file shows and sets them.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/mutex.h>
#include <vorel/seq_file.h>
#include <vorel/task.h>
#include <vorel/mm_types.h>
#include <vorel/nsproxy.h>
#include <vorel/sched.h>
#include <vorel/time_namespace.h>
#include <vorel/user_namespace.h>

namespace vorel {

constinit time_namespace init_time_ns = {
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .ns = NS_COMMON_INIT(NS_TYPE_TIME, TIME_NS_INIT_ID, TIME_NS_INIT_INO, nullptr),
    .offsets = {},
    .vvar_page = nullptr,
    // Every task starts in it: its offsets are in use from boot and never change.
    .frozen_offsets = true,
};

// Serialises freezing the offsets of a namespace against setting them.
static constinit DEFINE_MUTEX(offset_lock);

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

// The task's namespace for its future children, referenced (the initial one is not counted),
// or null when the task has no namespaces any more.
static time_namespace *timens_for_children_get(task_struct *p)
{
    time_namespace *ns = nullptr;
    task_lock(p);
    if (nsproxy *nsp = p->nsproxy) {
        ns = nsp->time_ns_for_children;
        if (ns != &init_time_ns)
            ns_ref_get(&ns->ns);
    }
    task_unlock(p);
    return ns;
}

static void timens_put_ref(time_namespace *ns)
{
    if (ns != &init_time_ns)
        ns_put(&ns->ns);
}

void proc_timens_show_offsets(task_struct *p, seq_file *m)
{
    time_namespace *ns = timens_for_children_get(p);
    if (!ns)
        return;
    seq_printf(m, "%-10s %10lld %9ld\n", "monotonic", (long long)ns->offsets.monotonic.tv_sec,
               ns->offsets.monotonic.tv_nsec);
    seq_printf(m, "%-10s %10lld %9ld\n", "boottime", (long long)ns->offsets.boottime.tv_sec,
               ns->offsets.boottime.tv_nsec);
    timens_put_ref(ns);
}

int proc_timens_set_offset(file *file, task_struct *p, proc_timens_offset *offsets, int noffsets)
{
    time_namespace *ns = timens_for_children_get(p);
    if (!ns)
        return -ESRCH;
    int err = 0;
    if (!file_ns_capable(file, ns->user_ns, CAP_SYS_TIME)) {
        err = -EPERM;
        goto out;
    }
    for (int i = 0; i < noffsets; i++) {
        proc_timens_offset *off = &offsets[i];
        timespec64 tp;
        switch (off->clockid) {
        case CLOCK_MONOTONIC:
            ktime_get_ts64(&tp);
            break;
        case CLOCK_BOOTTIME:
            ktime_get_boottime_ts64(&tp);
            break;
        default:
            err = -EINVAL;
            goto out;
        }
        if (off->val.tv_sec > KTIME_SEC_MAX || off->val.tv_sec < -KTIME_SEC_MAX) {
            err = -ERANGE;
            goto out;
        }
        // The shifted clock must stay within half the range of a time value.
        tp = timespec64_add(tp, off->val);
        if (tp.tv_sec < 0 || tp.tv_sec > KTIME_SEC_MAX / 2) {
            err = -ERANGE;
            goto out;
        }
    }
    mutex_lock(&offset_lock);
    if (ns->frozen_offsets) {
        err = -EACCES;
    } else {
        for (int i = 0; i < noffsets; i++) {
            timespec64 *dst = offsets[i].clockid == CLOCK_MONOTONIC ? &ns->offsets.monotonic : &ns->offsets.boottime;
            *dst = offsets[i].val;
        }
    }
    mutex_unlock(&offset_lock);
out:
    timens_put_ref(ns);
    return err;
}

} // namespace vorel

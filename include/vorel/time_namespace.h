// Time namespaces: the offsets a namespace adds to the monotonic and boot-time clocks, and the
// vDSO data page that carries them to user space.  Only the initial namespace exists (nothing
// makes another, so a request for a new one at clone is refused): every task is in
// init_time_ns, whose offsets are zero and which has no data page of its own.
#pragma once

#include <vorel/ktime.h>
#include <vorel/ns_common.h>
#include <vorel/time64.h>
#include <vorel/timekeeping.h>

namespace vorel {

struct page;
struct vm_area_struct;
struct user_namespace;
struct ucounts;

struct timens_offsets {
    timespec64 monotonic;
    timespec64 boottime;
};

struct time_namespace {
    user_namespace *user_ns; // the owner
    ::vorel::ucounts *ucounts;
    namespace_common ns;
    timens_offsets offsets;
    page *vvar_page; // the namespace's vDSO data page (none for the initial namespace)
    bool frozen_offsets;
};

extern time_namespace init_time_ns;

// The time namespace of the current task.
time_namespace *current_time_ns();

// The data page of the current task's time namespace for a fault in a vDSO data mapping of
// its own address space (null: the task reads the real page); another address space's
// mapping gets a warning and null.
page *find_timens_vvar_page(vm_area_struct *vma);

} // namespace vorel

namespace vorel {

// The current task's view of the monotonic and boot clocks: the host's plus its namespace's
// offsets; an absolute time of that view back on the host's clock (other clocks unchanged).
inline void timens_add_monotonic(timespec64 *ts)
{
    *ts = timespec64_add(*ts, current_time_ns()->offsets.monotonic);
}
inline void timens_add_boottime(timespec64 *ts) { *ts = timespec64_add(*ts, current_time_ns()->offsets.boottime); }
inline ktime_t timens_ktime_to_host(int clockid, ktime_t tim)
{
    const timens_offsets &o = current_time_ns()->offsets;
    const timespec64 *off = clockid == CLOCK_MONOTONIC ? &o.monotonic : clockid == CLOCK_BOOTTIME ? &o.boottime : nullptr;
    if (!off || (off->tv_sec == 0 && off->tv_nsec == 0))
        return tim;
    ktime_t t = ktime_sub(tim, timespec64_to_ktime(*off));
    return t < 0 ? 0 : t;
}

// The time kind's operations ("time", and "time_for_children" for the namespace of the children).
extern const ns_operations timens_operations;
extern const ns_operations timens_for_children_operations;

} // namespace vorel

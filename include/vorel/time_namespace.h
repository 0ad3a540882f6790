// Time namespaces: the offsets a namespace adds to the monotonic and boot-time clocks, and the
// vDSO data page that carries them to user space.  Only the initial namespace exists (nothing
// makes another, so a request for a new one at clone is refused): every task is in
// init_time_ns, whose offsets are zero and which has no data page of its own.
#pragma once

#include <vorel/ns_common.h>
#include <vorel/time64.h>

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

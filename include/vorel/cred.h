// Credentials: the ids and capability sets a task acts with (its subjective record, cred) and
// is judged by (its objective record, real_cred), relative to a user namespace
// (kernel/cred.cpp).  Every task starts with the initial credentials, which hold every
// capability in the initial user namespace.
#pragma once

#include <vorel/atomic.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>

namespace vorel {

struct task_struct;

constexpr kuid_t INVALID_UID = ~0u;

// A 64-bit capability set: bit n holds capability n.
using kernel_cap_t = u64;

// A user namespace: its depth below the initial one, its parent and the effective uid that
// created it.
struct user_namespace {
    int level;
    user_namespace *parent;
    kuid_t owner;
};
extern user_namespace init_user_ns;

struct cred {
    atomic_t usage;
    kuid_t uid;
    kgid_t gid;
    kuid_t suid;
    kgid_t sgid;
    kuid_t euid;
    kgid_t egid;
    kuid_t fsuid;
    kgid_t fsgid;
    u32 securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;
    kernel_cap_t cap_ambient;
    user_namespace *user_ns;
};
extern cred init_cred;

// The caller's subjective credentials; a task's objective ones.
const cred *current_cred();
const cred *task_cred(const task_struct *task);
// The task's effective uid (objective credentials).
unsigned int task_euid(task_struct *task);

} // namespace vorel

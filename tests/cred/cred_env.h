// Credentials, capabilities, user namespaces, per-user counts and pids on the booted kernel:
// bodies run as process 1 with the workqueues online (tests/shared/wq_env.h), system calls
// enter through the hosted
// glue for the 0xc00 vector with user records placed in the caller's page tables, and the
// credentials a body commits are replaced by the initial ones at its end.
#pragma once

#include "kthread/kthread_env.h"
#include "shared/wq_env.h"

#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/stacktrace.h>
#include <hosted/syscall.h>
#include <tests/shared/user_memory.h>
#include <uapi/vorel/capability.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/pid.h>
#include <vorel/slab.h>
#include <vorel/user_namespace.h>

#include <cstring>
#include <string>
#include <vector>

namespace cred_test {

using namespace vorel;

// A system call from user mode with up to five arguments: its result (a negative error number
// when CR0.SO came back set).
inline long usys(unsigned long nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0,
                 unsigned long d = 0, unsigned long e = 0)
{
    pt_regs *saved = current->thread.regs;
    current->thread.regs = task_pt_regs(current);
    pt_regs u{};
    u.gpr[0] = nr;
    u.gpr[1] = 0x7fff0000;
    u.gpr[3] = a;
    u.gpr[4] = b;
    u.gpr[5] = c;
    u.gpr[6] = d;
    u.gpr[7] = e;
    u.nip = 0x10000104;
    u.msr = MSR_USER;
    hosted_syscall(&u);
    current->thread.regs = saved;
    return (u.ccr & 0x10000000) ? -long(u.gpr[3]) : long(u.gpr[3]);
}
inline unsigned long uaddr(const void *p) { return reinterpret_cast<unsigned long>(p); }

constexpr unsigned long NR_GETGROUPS = 80, NR_SETGROUPS = 81, NR_CAPGET = 183, NR_CAPSET = 184;

// Commits a copy of the caller's credentials changed by edit.
template <typename F> inline void commit_changed(F edit)
{
    cred *n = prepare_creds();
    ASSERT_NE(n, nullptr);
    edit(n);
    commit_creds(n);
}
// The caller back on the initial credentials.
inline void restore_init_creds()
{
    if (current->cred != &init_cred)
        commit_creds(const_cast<cred *>(get_cred(&init_cred)));
}
// An unprivileged user: uid and gid 1000 everywhere, no capabilities.
inline void make_unprivileged(cred *n)
{
    n->uid = n->euid = n->suid = n->fsuid = 1000;
    n->gid = n->egid = n->sgid = n->fsgid = 1000;
    n->cap_effective = n->cap_permitted = n->cap_inheritable = n->cap_ambient = 0;
}

// A user namespace record as creation would leave it (from kmalloc, one reference, every limit
// 2147483647), below parent, owned by owner, with one extent per map.
inline user_namespace *make_userns(user_namespace *parent, kuid_t owner, uid_gid_extent map = {0, 0, 4294967295u})
{
    auto *ns = static_cast<user_namespace *>(kzalloc(sizeof(user_namespace), GFP_KERNEL));
    __ns_common_init(&ns->ns, NS_TYPE_USER, &userns_operations, 0);
    ns->parent = get_user_ns(parent);
    ns->level = parent->level + 1;
    ns->owner = owner;
    ns->group = owner;
    ns->flags = parent->flags;
    for (uid_gid_map *m : {&ns->uid_map, &ns->gid_map, &ns->projid_map}) {
        m->extent[0] = map;
        m->nr_extents = 1;
    }
    for (int &m : ns->ucount_max)
        m = 0x7fffffff;
    for (long &m : ns->rlimit_max)
        m = UCOUNT_LIMIT_MAX;
    __ns_tree_gen_id(&ns->ns, 0);
    ns_tree_add(&ns->ns);
    return ns;
}

// The per-user records' cache and the root record in its hash, once per program (an initcall
// in the image).
inline void ensure_uid_cache()
{
    static bool done;
    if (!done) {
        uid_cache_init();
        done = true;
    }
}

struct cred_env : kthread_test::kthread_env {
    void SetUp() override
    {
        kthread_env::SetUp();
        ensure_uid_cache();
    }
};

// Runs body as process 1, with the workqueues online, and gives it the initial credentials
// back afterwards.
template <typename F> inline void as_process1(F body)
{
    wq_test::run([&] {
        body();
        restore_init_creds();
    });
}

} // namespace cred_test

// The credential records and their lifecycle (see cred.h): the initial credentials, private
// copies and their commit, the fork and exit sides, the kernel-service and exec forms, and the
// free, at once for a record never published and after a grace period for any other.
#include <vorel/binfmts.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/key.h>
#include <vorel/mm_types.h>
#include <vorel/nsproxy.h>
#include <vorel/panic.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task.h>

namespace vorel {

namespace {

constinit kmem_cache *cred_jar = nullptr;

} // namespace

// Root in every id, with every capability (the bounding set too), the inheritable and ambient
// sets empty.  The initial task holds two references; the record is never freed.
constinit cred init_cred = {
    .usage = ATOMIC_LONG_INIT(4),
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = CAP_EMPTY_SET,
    .jit_keyring = 0,
    .session_keyring = nullptr,
    .process_keyring = nullptr,
    .thread_keyring = nullptr,
    .request_key_auth = nullptr,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .ucounts = &init_ucounts,
    .group_info = &init_groups,
    .non_rcu = 0,
};

void cred_init()
{
    cred_jar = kmem_cache_create("cred", sizeof(cred), 0, SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    ucounts_init();
}

// The free: what the record references, then the record.
static void put_cred_rcu(rcu_head *rcu)
{
    cred *c = container_of(rcu, cred, rcu);
    if (atomic_long_read(&c->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %ld", static_cast<void *>(c), atomic_long_read(&c->usage));
    if (c->group_info)
        put_group_info(c->group_info);
    free_uid(c->user);
    if (c->ucounts)
        put_ucounts(c->ucounts);
    put_user_ns(c->user_ns);
    key_put(c->session_keyring);
    key_put(c->process_keyring);
    key_put(c->thread_keyring);
    key_put(c->request_key_auth);
    kmem_cache_free(cred_jar, c);
}

void __put_cred(cred *c)
{
    BUG_ON(atomic_long_read(&c->usage) != 0);
    BUG_ON(c == current->cred);
    BUG_ON(c == current->real_cred);
    if (c->non_rcu)
        put_cred_rcu(&c->rcu);
    else
        call_rcu(&c->rcu, put_cred_rcu);
}

void exit_creds(task_struct *task)
{
    const cred *real = task->real_cred, *subj = task->cred;
    task->real_cred = nullptr;
    task->cred = nullptr;
    if (real == subj) {
        put_cred_many(real, 2);
    } else {
        put_cred(real);
        put_cred(subj);
    }
}

const cred *get_task_cred(task_struct *task)
{
    const cred *c;
    rcu_read_lock();
    do {
        c = task_cred(task);
        BUG_ON(!c);
    } while (!get_cred_rcu(c));
    rcu_read_unlock();
    return c;
}

cred *cred_alloc_blank()
{
    auto *n = static_cast<cred *>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
    if (!n)
        return nullptr;
    atomic_long_set(&n->usage, 1);
    return n;
}

// A copy of old with one reference and references on everything it points to; null without
// memory or when old's ucounts record is already going.
static cred *copy_cred_record(const cred *old)
{
    auto *n = static_cast<cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
    if (!n)
        return nullptr;
    memcpy(n, old, sizeof(cred));
    n->non_rcu = 0;
    atomic_long_set(&n->usage, 1);
    if (n->group_info)
        get_group_info(n->group_info);
    get_uid(n->user);
    get_user_ns(n->user_ns);
    key_get(n->session_keyring);
    key_get(n->process_keyring);
    key_get(n->thread_keyring);
    key_get(n->request_key_auth);
    n->ucounts = get_ucounts(n->ucounts);
    if (!n->ucounts) {
        abort_creds(n);
        return nullptr;
    }
    return n;
}

cred *prepare_creds() { return copy_cred_record(current->cred); }

cred *prepare_exec_creds()
{
    cred *n = prepare_creds();
    if (!n)
        return nullptr;
    key_put(n->thread_keyring);
    n->thread_keyring = nullptr;
    key_put(n->process_keyring);
    n->process_keyring = nullptr;
    n->suid = n->fsuid = n->euid;
    n->sgid = n->fsgid = n->egid;
    return n;
}

cred *prepare_kernel_cred(task_struct *daemon)
{
    BUG_ON(!daemon);
    const cred *old = get_task_cred(daemon);
    cred *n = copy_cred_record(old);
    put_cred(old);
    if (!n)
        return nullptr;
    key_put(n->session_keyring);
    n->session_keyring = nullptr;
    key_put(n->process_keyring);
    n->process_keyring = nullptr;
    key_put(n->thread_keyring);
    n->thread_keyring = nullptr;
    key_put(n->request_key_auth);
    n->request_key_auth = nullptr;
    // A kernel service's implicitly requested keys go to its thread keyring.
    n->jit_keyring = KEY_REQKEY_DEFL_THREAD_KEYRING;
    return n;
}

int copy_creds(task_struct *p, u64 clone_flags)
{
    // A thread shares its creator's record when there is no thread keyring to give it.
    if (!p->cred->thread_keyring && (clone_flags & CLONE_SAME_GROUP)) {
        p->real_cred = get_cred_many(p->cred, 2);
        inc_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
        get_cred_namespaces(p);
        return 0;
    }
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    // A child in a new user namespace, counted as its user there.
    if (clone_flags & CLONE_NEW_USER_NS) {
        int ret = create_user_ns(n);
        if (!ret)
            ret = set_cred_ucounts(n);
        if (ret) {
            put_cred(n);
            return ret;
        }
    }
    // Thread and process keyrings stay with their owners.
    key_put(n->thread_keyring);
    n->thread_keyring = nullptr;
    if (!(clone_flags & CLONE_SAME_GROUP)) {
        key_put(n->process_keyring);
        n->process_keyring = nullptr;
    }
    p->cred = p->real_cred = get_cred(n);
    inc_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
    get_cred_namespaces(p);
    return 0;
}

// Whether subset's holder is trusted no more than set's: in the same namespace its permitted
// set is within set's; else its namespace lies below set's through a child namespace that
// set's effective uid owns.
static bool cred_cap_issubset(const cred *set, const cred *subset)
{
    const user_namespace *set_ns = set->user_ns;
    const user_namespace *subset_ns = subset->user_ns;
    if (set_ns == subset_ns)
        return cap_issubset(subset->cap_permitted, set->cap_permitted);
    for (; subset_ns && subset_ns != &init_user_ns; subset_ns = subset_ns->parent)
        if (set_ns == subset_ns->parent && subset_ns->owner == set->euid)
            return true;
    return false;
}

int commit_creds(cred *new_cred)
{
    task_struct *task = current;
    const cred *old = task->real_cred;
    BUG_ON(task->cred != old);
    BUG_ON(atomic_long_read(&new_cred->usage) < 1);
    get_cred(new_cred); // the second of the task's two references

    // A change that lowers trust: the address space takes the default dump mode of privileged
    // changes and the parent-death signal is cleared.
    if (old->euid != new_cred->euid || old->egid != new_cred->egid || old->fsuid != new_cred->fsuid ||
        old->fsgid != new_cred->fsgid || !cred_cap_issubset(old, new_cred)) {
        if (task->mm)
            set_dumpable(task->mm, suid_dumpable);
        task->pdeath_signal = 0;
        smp_wmb();
    }

    // The process moves from the old user's count to the new one's.
    bool moves = new_cred->user != old->user || new_cred->user_ns != old->user_ns;
    if (moves)
        inc_rlimit_ucounts(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    rcu_assign_pointer(task->real_cred, new_cred);
    rcu_assign_pointer(task->cred, new_cred);
    if (moves)
        dec_rlimit_ucounts(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    // The namespace bookkeeping follows the credentials.
    switch_cred_namespaces(old, new_cred);

    put_cred_many(old, 2);
    return 0;
}

void abort_creds(cred *new_cred)
{
    BUG_ON(atomic_long_read(&new_cred->usage) < 1);
    put_cred(new_cred);
}

const cred *override_creds(const cred *override)
{
    const cred *old = current->cred;
    rcu_assign_pointer(current->cred, override);
    return old;
}

void revert_creds(const cred *old) { rcu_assign_pointer(current->cred, old); }

int set_cred_ucounts(cred *new_cred)
{
    ucounts *old = new_cred->ucounts;
    if (old && old->ns == new_cred->user_ns && old->uid == new_cred->uid)
        return 0;
    ucounts *n = alloc_ucounts(new_cred->user_ns, new_cred->uid);
    if (!n)
        return -EAGAIN;
    new_cred->ucounts = n;
    if (old)
        put_ucounts(old);
    return 0;
}

int cred_fscmp(const cred *a, const cred *b)
{
    if (a == b)
        return 0;
    if (a->fsuid != b->fsuid)
        return a->fsuid < b->fsuid ? -1 : 1;
    if (a->fsgid != b->fsgid)
        return a->fsgid < b->fsgid ? -1 : 1;
    const group_info *ga = a->group_info, *gb = b->group_info;
    if (ga == gb)
        return 0;
    if (!ga)
        return -1;
    if (!gb)
        return 1;
    if (ga->ngroups != gb->ngroups)
        return ga->ngroups < gb->ngroups ? -1 : 1;
    for (int i = 0; i < ga->ngroups; i++)
        if (ga->gid[i] != gb->gid[i])
            return ga->gid[i] < gb->gid[i] ? -1 : 1;
    return 0;
}

int set_security_override(cred *, u32) { return 0; }

} // namespace vorel

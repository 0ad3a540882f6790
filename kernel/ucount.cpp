// Per-user counts (see user_namespace.h): one record per (user namespace, kernel uid) in a
// table of 1024 chains, looked up under RCU and changed under a spinlock taken with interrupts
// off.  A count is charged at every level from the record up through the ucounts of each
// namespace's creator; a failure at one level undoes the levels below it.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/init.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/user_namespace.h>

namespace vorel {

constinit ucounts init_ucounts = {
    .node = {},
    .ns = &init_user_ns,
    .uid = GLOBAL_ROOT_UID,
    .rcu = {},
    .count = {ATOMIC_INIT(0)}, // one reference: the initial credentials'
    .ucount = {},
    .rlimit = {},
};

namespace {

constexpr unsigned UCOUNTS_HASHTABLE_BITS = 10;
constexpr unsigned UCOUNTS_HASHTABLE_ENTRIES = 1u << UCOUNTS_HASHTABLE_BITS;

// Each chain ends in the marker that carries its index (set up by ucounts_init).
constinit hlist_nulls_head ucounts_hashtable[UCOUNTS_HASHTABLE_ENTRIES] = {};
DEFINE_SPINLOCK(ucounts_lock);

// The top 10 bits of (ns + uid) times the golden-ratio constant.
unsigned ucounts_hashfn(const user_namespace *ns, kuid_t uid)
{
    u32 v = u32(reinterpret_cast<uintptr_t>(ns)) + uid;
    return (v * 0x61c88647u) >> (32 - UCOUNTS_HASHTABLE_BITS);
}

// Under RCU: the record with a reference, skipping one whose count already fell to zero.
ucounts *find_ucounts(user_namespace *ns, kuid_t uid, unsigned index)
{
    for (;;) {
        hlist_nulls_node *pos = rcu_dereference(ucounts_hashtable[index].first);
        for (; !is_a_nulls(pos); pos = rcu_dereference(pos->next)) {
            ucounts *uc = container_of(pos, ucounts, node);
            if (uc->ns == ns && uc->uid == uid && get_ucounts(uc))
                return uc;
        }
        // A marker of another chain: the walk was moved off this one; walk it again.
        if (get_nulls_value(pos) == index)
            return nullptr;
    }
}

void hlist_add_ucounts(ucounts *uc)
{
    unsigned long flags;
    spin_lock_irqsave(&ucounts_lock, flags);
    hlist_nulls_add_head_rcu(&uc->node, &ucounts_hashtable[ucounts_hashfn(uc->ns, uc->uid)]);
    spin_unlock_irqrestore(&ucounts_lock, flags);
}

// Increments v unless that would take it to u or above: whether it did.
bool atomic_long_inc_below(atomic_long_t *v, long u)
{
    long c = atomic_long_read(v);
    do {
        if (c >= u)
            return false;
    } while (!atomic_long_try_cmpxchg(v, &c, c + 1));
    return true;
}

long atomic_long_sub_return(long i, atomic_long_t *v) { return atomic_long_add_return(-i, v); }

// Takes one away at each level from uc up to (not including) last, dropping the reference of
// each level that reaches 0.
void do_dec_rlimit_put_ucounts(ucounts *uc, ucounts *last, rlimit_type type)
{
    ucounts *iter = uc;
    while (iter != last) {
        ucounts *next = iter->ns->ucounts;
        long dec = atomic_long_sub_return(1, &iter->rlimit[type]);
        WARN_ON_ONCE(dec < 0);
        if (dec == 0)
            put_ucounts(iter);
        iter = next;
    }
}

} // namespace

void ucounts_init()
{
    for (unsigned i = 0; i < UCOUNTS_HASHTABLE_ENTRIES; i++)
        INIT_HLIST_NULLS_HEAD(&ucounts_hashtable[i], i);
    hlist_add_ucounts(&init_ucounts);
}

ucounts *alloc_ucounts(user_namespace *ns, kuid_t uid)
{
    unsigned index = ucounts_hashfn(ns, uid);
    rcu_read_lock();
    ucounts *uc = find_ucounts(ns, uid, index);
    rcu_read_unlock();
    if (uc)
        return uc;

    auto *fresh = static_cast<ucounts *>(kzalloc(sizeof(ucounts), GFP_KERNEL));
    if (!fresh)
        return nullptr;
    fresh->ns = ns;
    fresh->uid = uid;
    rcuref_init(&fresh->count, 1);

    unsigned long flags;
    spin_lock_irqsave(&ucounts_lock, flags);
    rcu_read_lock();
    uc = find_ucounts(ns, uid, index);
    rcu_read_unlock();
    if (uc) {
        spin_unlock_irqrestore(&ucounts_lock, flags);
        kfree(fresh);
        return uc;
    }
    hlist_nulls_add_head_rcu(&fresh->node, &ucounts_hashtable[index]);
    get_user_ns(ns);
    spin_unlock_irqrestore(&ucounts_lock, flags);
    return fresh;
}

void put_ucounts(ucounts *uc)
{
    if (rcuref_put(&uc->count))
        ucounts_release(uc);
}

void ucounts_release(ucounts *uc)
{
    unsigned long flags;
    spin_lock_irqsave(&ucounts_lock, flags);
    hlist_nulls_del_rcu(&uc->node);
    spin_unlock_irqrestore(&ucounts_lock, flags);
    put_user_ns(uc->ns);
    kfree_rcu(uc, &ucounts::rcu);
}

ucounts *inc_ucount(user_namespace *ns, kuid_t uid, ucount_type type)
{
    ucounts *uc = alloc_ucounts(ns, uid);
    if (!uc)
        return nullptr;
    ucounts *iter;
    for (iter = uc; iter; iter = iter->ns->ucounts) {
        long max = READ_ONCE(iter->ns->ucount_max[type]);
        if (!atomic_long_inc_below(&iter->ucount[type], max))
            break;
    }
    if (!iter)
        return uc;
    // A level was full: undo the increments below it.
    for (ucounts *bad = iter, *undo = uc; undo != bad; undo = undo->ns->ucounts)
        atomic_long_dec(&undo->ucount[type]);
    put_ucounts(uc);
    return nullptr;
}

void dec_ucount(ucounts *uc, ucount_type type)
{
    for (ucounts *iter = uc; iter; iter = iter->ns->ucounts) {
        long dec = atomic_long_sub_return(1, &iter->ucount[type]);
        WARN_ON_ONCE(dec < 0);
    }
    put_ucounts(uc);
}

long inc_rlimit_ucounts(ucounts *uc, rlimit_type type, long v)
{
    long ret = 0;
    long max = UCOUNT_LIMIT_MAX; // the bottom level has no limit of its own
    for (ucounts *iter = uc; iter; iter = iter->ns->ucounts) {
        long n = atomic_long_add_return(v, &iter->rlimit[type]);
        if (n < 0 || n > max)
            ret = UCOUNT_LIMIT_MAX;
        else if (iter == uc)
            ret = n;
        max = READ_ONCE(iter->ns->rlimit_max[type]);
    }
    return ret;
}

bool dec_rlimit_ucounts(ucounts *uc, rlimit_type type, long v)
{
    long ret = 0;
    for (ucounts *iter = uc; iter; iter = iter->ns->ucounts) {
        long dec = atomic_long_sub_return(v, &iter->rlimit[type]);
        BUG_ON(dec < 0);
        if (iter == uc)
            ret = dec;
    }
    return ret == 0;
}

long inc_rlimit_get_ucounts(ucounts *uc, rlimit_type type, bool override)
{
    long ret = 0;
    long max = UCOUNT_LIMIT_MAX;
    ucounts *iter;
    for (iter = uc; iter; iter = iter->ns->ucounts) {
        long n = atomic_long_add_return(1, &iter->rlimit[type]);
        if (n < 0 || n > max)
            goto dec_unwind;
        if (iter == uc)
            ret = n;
        if (!override)
            max = READ_ONCE(iter->ns->rlimit_max[type]);
        // The first count at a level holds that level's record.
        if (n == 1 && !get_ucounts(iter))
            goto dec_unwind;
    }
    return ret;
dec_unwind:
    {
        long dec = atomic_long_sub_return(1, &iter->rlimit[type]);
        WARN_ON_ONCE(dec < 0);
    }
    do_dec_rlimit_put_ucounts(uc, iter, type);
    return 0;
}

void dec_rlimit_put_ucounts(ucounts *uc, rlimit_type type) { do_dec_rlimit_put_ucounts(uc, nullptr, type); }

bool is_rlimit_overlimit(ucounts *uc, rlimit_type type, long limit)
{
    long max = limit < 0 ? UCOUNT_LIMIT_MAX : limit;
    for (ucounts *iter = uc; iter; iter = iter->ns->ucounts) {
        long val = get_rlimit_value(iter, type);
        if (val < 0 || val > max)
            return true;
        max = READ_ONCE(iter->ns->rlimit_max[type]);
    }
    return false;
}

// ---- /proc/sys/user ---------------------------------------------------------------------------

static sysctl_set *set_lookup(sysctl_root *) { return &current_user_ns()->set; }
static int set_is_seen(sysctl_set *set) { return &current_user_ns()->set == set; }

// The owner bits for a caller with the resource capability in the namespace, else read only.
static int set_permissions(ctl_table_header *head, const ctl_table *table)
{
    user_namespace *user_ns = container_of(head->set, user_namespace, set);
    int mode = ns_capable_noaudit(user_ns, CAP_SYS_RESOURCE) ? (table->mode >> 6) & 7 : table->mode & 0004;
    return mode << 6 | mode << 3 | mode;
}

static constinit sysctl_root set_root = {
    .default_set = {},
    .lookup = set_lookup,
    .set_ownership = nullptr,
    .permissions = set_permissions,
};

static constexpr int ucount_limit_max = 0x7fffffff;

#define UCOUNT_ENTRY(name)                                                                                        \
    {.procname = name, .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, \
     .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = const_cast<int *>(&ucount_limit_max)}
static const ctl_table user_table[] = {
    UCOUNT_ENTRY("max_user_namespaces"),   UCOUNT_ENTRY("max_pid_namespaces"),
    UCOUNT_ENTRY("max_uts_namespaces"),    UCOUNT_ENTRY("max_ipc_namespaces"),
    UCOUNT_ENTRY("max_net_namespaces"),    UCOUNT_ENTRY("max_mnt_namespaces"),
    UCOUNT_ENTRY("max_cgroup_namespaces"), UCOUNT_ENTRY("max_time_namespaces"),
    UCOUNT_ENTRY("max_inotify_instances"), UCOUNT_ENTRY("max_inotify_watches"),
};
#undef UCOUNT_ENTRY
static_assert(ARRAY_SIZE(user_table) == UCOUNT_COUNTS);

bool setup_userns_sysctls(user_namespace *ns)
{
    setup_sysctl_set(&ns->set, &set_root, set_is_seen);
    auto *tbl = static_cast<ctl_table *>(kmemdup(user_table, sizeof(user_table), GFP_KERNEL));
    if (tbl) {
        for (int i = 0; i < UCOUNT_COUNTS; i++)
            tbl[i].data = &ns->ucount_max[i];
        ns->sysctls = __register_sysctl_table(&ns->set, "user", tbl, UCOUNT_COUNTS);
    }
    if (!ns->sysctls) {
        kfree(tbl);
        retire_sysctl_set(&ns->set);
        return false;
    }
    return true;
}

void retire_userns_sysctls(user_namespace *ns) { unregister_sysctl_set_copy(&ns->set, &ns->sysctls); }

// The common "user" directory the namespaces' entries show in, and the initial namespace's.
static int user_namespace_sysctl_init()
{
    static const ctl_table empty[1] = {};
    ctl_table_header *user_header = register_sysctl_sz("user", empty, 0);
    setup_sysctl_set(&set_root.default_set, &set_root, nullptr);
    BUG_ON(!user_header);
    BUG_ON(!setup_userns_sysctls(&init_user_ns));
    return 0;
}
subsys_initcall(user_namespace_sysctl_init);

} // namespace vorel

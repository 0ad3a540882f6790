// User namespaces, their id maps and the per-user counts (kernel/user_namespace.cpp,
// kernel/ucount.cpp).
//
// A user namespace maps ranges of its own user, group and project ids onto ranges of its
// parent's through up to 340 extents per map; kernel ids are the initial namespace's view.  A
// map of at most 5 extents keeps them inline and is searched in order; a larger one keeps two
// sorted copies (by inside id, by kernel id) and is searched by bisection.  Readers load the
// extent count first and the extents after it.
//
// A ucounts record counts, for one (user namespace, kernel uid), the namespaces, inotify
// objects, processes, queued signals, message-queue bytes and locked pages the user holds.
// Counts are charged at every level up the namespace chain (through the ucounts of each
// namespace's creator) against that level's limits.
#pragma once

#include <vorel/sysctl.h>

#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/list_nulls.h>
#include <vorel/ns_common.h>
#include <vorel/rcupdate.h>
#include <vorel/rcuref.h>
#include <vorel/rwsem.h>
#include <vorel/uidgid.h>
#include <vorel/workqueue.h>

namespace vorel {

struct ctl_table;
struct cred;
struct key;
struct file;
struct seq_file;
struct seq_operations;

// ---- id maps ---------------------------------------------------------------------------------

constexpr u32 UID_GID_MAP_MAX_BASE_EXTENTS = 5;
constexpr u32 UID_GID_MAP_MAX_EXTENTS = 340;

struct uid_gid_extent {
    u32 first;       // first id inside the namespace
    u32 lower_first; // first id in the parent, a kernel id once written
    u32 count;
};
static_assert(sizeof(uid_gid_extent) == 12);

struct uid_gid_map {
    union {
        uid_gid_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
        struct {
            uid_gid_extent *forward; // sorted by first
            uid_gid_extent *reverse; // the same extents, sorted by lower_first
        };
    };
    u32 nr_extents;
};

// The id a range [id, id + count - 1] maps to (the whole range inside one extent), or -1.
u32 map_id_range_down(uid_gid_map *map, u32 id, u32 count);
u32 map_id_down(uid_gid_map *map, u32 id);
u32 map_id_range_up(uid_gid_map *map, u32 id, u32 count);
u32 map_id_up(uid_gid_map *map, u32 id);

// ---- the namespace record ------------------------------------------------------------------

// Counter kinds (ucount_max index and entry of /proc/sys/user).
enum ucount_type {
    UCOUNT_USER_NAMESPACES,
    UCOUNT_PID_NAMESPACES,
    UCOUNT_UTS_NAMESPACES,
    UCOUNT_IPC_NAMESPACES,
    UCOUNT_NET_NAMESPACES,
    UCOUNT_MNT_NAMESPACES,
    UCOUNT_CGROUP_NAMESPACES,
    UCOUNT_TIME_NAMESPACES,
    UCOUNT_INOTIFY_INSTANCES,
    UCOUNT_INOTIFY_WATCHES,
    UCOUNT_COUNTS,
};
// Counts of the resource-limit kind (rlimit_max index), charged at the parent level against
// the limit of the namespace below.
enum rlimit_type {
    UCOUNT_RLIMIT_NPROC,
    UCOUNT_RLIMIT_MSGQUEUE,
    UCOUNT_RLIMIT_SIGPENDING,
    UCOUNT_RLIMIT_MEMLOCK,
    UCOUNT_RLIMIT_COUNTS,
};

constexpr unsigned long USERNS_SETGROUPS_ALLOWED = 1;
constexpr long UCOUNT_LIMIT_MAX = 0x7fffffff;

struct ucounts;

struct user_namespace {
    uid_gid_map uid_map;
    uid_gid_map gid_map;
    uid_gid_map projid_map;
    user_namespace *parent; // null for the initial namespace
    int level;              // 0 for the initial namespace
    kuid_t owner;           // the creator's effective uid
    kgid_t group;           // the creator's effective gid
    namespace_common ns;
    unsigned long flags;    // USERNS_SETGROUPS_ALLOWED
    bool parent_could_setfcap;
    work_item work;         // frees the namespace after its last reference
    ::vorel::ucounts *ucounts; // the creator's counts in the parent
    int ucount_max[UCOUNT_COUNTS];
    long rlimit_max[UCOUNT_RLIMIT_COUNTS];
    sysctl_set set;            // the "user" limits of this namespace
    ctl_table_header *sysctls;
    list_head keyring_name_list; // named keyrings made in this namespace
    ::vorel::key *user_keyring_register; // ".user_reg": the per-user keyrings, made on first use
    rwsem keyring_sem;                   // serialises making the per-user keyrings
};

// The initial user namespace: id 3, identity maps of all 4294967295 ids, setgroups allowed.
extern user_namespace init_user_ns;

inline user_namespace *get_user_ns(user_namespace *ns)
{
    if (ns && !is_initial_namespace(&ns->ns))
        refcount_inc(&ns->ns.count);
    return ns;
}
// Queues the namespace's free on the system workqueue.
void __put_user_ns(user_namespace *ns);
// The namespace's /proc/sys/user limits (its own set, seen by tasks whose credentials are in
// it): true when registered; and their removal.
bool setup_userns_sysctls(user_namespace *ns);
void retire_userns_sysctls(user_namespace *ns);
// Drops a reference; the initial namespace is not counted.
inline void put_user_ns(user_namespace *ns)
{
    if (ns && !is_initial_namespace(&ns->ns) && refcount_dec_and_test(&ns->ns.count))
        __put_user_ns(ns);
}

// The deepest a user namespace may lie: creating one below level 32 is the 33rd, the last.
constexpr unsigned MAX_USER_NS_LEVEL = 32;

// The user kind's operations ("user").
extern const ns_operations userns_operations;

// Makes a namespace below new_cred's, owned by its effective ids, and gives new_cred every
// capability in it: 0, -ENOSPC (too deep, a count limit), -EPERM (a chrooted caller, an
// unmapped owner), -ENOMEM or the inode-number error; nothing is left charged on failure.
int create_user_ns(cred *new_cred);
// unshare's part: without CLONE_NEW_USER_NS nothing; else prepared credentials in a new
// namespace in *new_cred.
int unshare_userns(unsigned long flags, cred **new_cred);
// Whether ancestor is child or one of its ancestors.
bool in_userns(const user_namespace *ancestor, const user_namespace *child);
bool current_in_userns(const user_namespace *target_ns);
// The owning user namespace of any namespace with a reference, when the caller's namespace is
// that owner or lies above it; else -EPERM.
namespace_common *ns_get_owner(namespace_common *ns);

// The map files of a process's user namespace (the sequence file's private word is the
// namespace; the opener's credentials decide): reading one line per extent, writing the map
// once.
extern const seq_operations proc_uid_seq_operations;
extern const seq_operations proc_gid_seq_operations;
extern const seq_operations proc_projid_seq_operations;
ssize_t proc_uid_map_write(file *file, const char *buf, size_t size, loff_t *ppos);
ssize_t proc_gid_map_write(file *file, const char *buf, size_t size, loff_t *ppos);
ssize_t proc_projid_map_write(file *file, const char *buf, size_t size, loff_t *ppos);
// The setgroups file: "allow" or "deny"; a write may only deny, and only before the gid map.
int proc_setgroups_show(seq_file *seq, void *v);
ssize_t proc_setgroups_write(file *file, const char *buf, size_t count, loff_t *ppos);

// ---- translation -----------------------------------------------------------------------------

// A namespace's id as a kernel id, or the invalid id when it has no mapping.
kuid_t make_kuid(user_namespace *ns, u32 uid);
kgid_t make_kgid(user_namespace *ns, u32 gid);
kprojid_t make_kprojid(user_namespace *ns, u32 projid);
// A kernel id as seen from a namespace, or -1 when it has no mapping there.
u32 from_kuid(user_namespace *to, kuid_t kuid);
u32 from_kgid(user_namespace *to, kgid_t kgid);
u32 from_kprojid(user_namespace *to, kprojid_t kprojid);
// The same with the overflow id (the "overflowuid" and "overflowgid" settings, 65534 for
// project ids) in place of -1.
u32 from_kuid_munged(user_namespace *to, kuid_t kuid);
u32 from_kgid_munged(user_namespace *to, kgid_t kgid);
u32 from_kprojid_munged(user_namespace *to, kprojid_t kprojid);
// Serialises map writes, the setgroups switch and the copying of a namespace's flags.
extern struct mutex userns_state_mutex;
// Whether setgroups may be used in the namespace: its gid map is written and it allows it.
bool userns_may_setgroups(user_namespace *ns);
inline bool kuid_has_mapping(user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != u32(-1); }
inline bool kgid_has_mapping(user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != u32(-1); }

constexpr int DEFAULT_OVERFLOWUID = 65534;
constexpr int DEFAULT_OVERFLOWGID = 65534;
constexpr u32 OVERFLOW_PROJID = 65534;
extern int overflowuid;
extern int overflowgid;
// "overflowuid" and "overflowgid" of the "kernel" directory (mode 0644, 0 to 65535).
extern const ctl_table overflow_sysctl_table[];
extern const unsigned int overflow_sysctl_table_size;
// fs.overflowuid and fs.overflowgid: the ids that file systems storing 16-bit ids write in place
// of one that does not fit (65534 each).
extern int fs_overflowuid;
extern int fs_overflowgid;

// ---- per-user counts -------------------------------------------------------------------------

struct ucounts {
    hlist_nulls_node node;
    user_namespace *ns; // referenced unless it is the initial namespace
    kuid_t uid;
    rcu_head rcu;
    rcuref_t count;     // a get fails once it has dropped to zero
    atomic_long_t ucount[UCOUNT_COUNTS];
    atomic_long_t rlimit[UCOUNT_RLIMIT_COUNTS];
};

// The built-in record of (initial namespace, root).
extern ucounts init_ucounts;

// Enters the built-in record in the table (start-up, before any lookup).
void ucounts_init();

// The record of (ns, uid) with a reference, made when missing; null without memory.
ucounts *alloc_ucounts(user_namespace *ns, kuid_t uid);
// uc with one more reference, or null when its count already fell to zero.
inline ucounts *get_ucounts(ucounts *uc) { return uc && rcuref_get(&uc->count) ? uc : nullptr; }
// Drops a reference; the last one unlinks the record and frees it after a grace period.
void put_ucounts(ucounts *uc);

// Counts one of the kind for (ns, uid) at every level below each level's limit: the record
// (holding the reference the count takes), or null with nothing left counted.
ucounts *inc_ucount(user_namespace *ns, kuid_t uid, ucount_type type);
// Gives one back at every level and drops the count's reference.
void dec_ucount(ucounts *uc, ucount_type type);

// The bottom level's count of a resource-limit kind.
inline long get_rlimit_value(ucounts *uc, rlimit_type type) { return atomic_long_read(&uc->rlimit[type]); }
// Adds v at every level: the bottom level's new count, or UCOUNT_LIMIT_MAX when a level went
// negative or above its limit.
long inc_rlimit_ucounts(ucounts *uc, rlimit_type type, long v);
// Subtracts v at every level (a negative count is fatal): true when the bottom count is 0.
bool dec_rlimit_ucounts(ucounts *uc, rlimit_type type, long v);
// Adds one at every level, each level whose count goes from 0 to 1 taking a reference on its
// record: the bottom level's new count, or 0 with nothing changed when a level is over its
// limit (with override only an overflow counts) or a reference cannot be had.
long inc_rlimit_get_ucounts(ucounts *uc, rlimit_type type, bool override);
// Takes one away at every level, dropping the reference of each level that reaches 0.
void dec_rlimit_put_ucounts(ucounts *uc, rlimit_type type);
// Drops the reference of a record whose rlimit count fell to 0 (put_ucounts past its
// reference drop).
void ucounts_release(ucounts *uc);

// The two above in line for a record with no level above it (a user of the initial namespace,
// the common case), with the same counts, references, warnings and results; any other record
// takes the out-of-line forms.
__always_inline long inc_rlimit_get_ucounts_inline(ucounts *uc, rlimit_type type, bool override)
{
    if (unlikely(!uc || uc->ns->ucounts))
        return inc_rlimit_get_ucounts(uc, type, override);
    long n = atomic_long_add_return(1, &uc->rlimit[type]);
    if (likely(n > 1))
        return n; // the level already holds its reference; no count exceeds UCOUNT_LIMIT_MAX
    // The first count takes the record's reference; a negative count is undone.
    if (n == 0 || (n == 1 && rcuref_get(&uc->count)))
        return n;
    long dec = atomic_long_add_return(-1, &uc->rlimit[type]);
    WARN_ON_ONCE(dec < 0);
    return 0;
}
__always_inline void dec_rlimit_put_ucounts_inline(ucounts *uc, rlimit_type type)
{
    if (unlikely(uc->ns->ucounts)) {
        dec_rlimit_put_ucounts(uc, type);
        return;
    }
    long dec = atomic_long_add_return(-1, &uc->rlimit[type]);
    WARN_ON_ONCE(dec < 0);
    if (dec == 0 && rcuref_put(&uc->count))
        ucounts_release(uc);
}
// Whether the bottom count exceeds limit (negative: no limit), a higher level exceeds the
// limit of the namespace below it, or a count is negative.
bool is_rlimit_overlimit(ucounts *uc, rlimit_type type, long limit);

} // namespace vorel

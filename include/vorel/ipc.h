// System V IPC objects (ipc/util.cpp): the header every message queue, semaphore array and
// shared-memory segment embeds first, the per-kind identifier sets with their key table, the
// get protocol, permission checks and the user permission records, and the /proc/sysvipc
// listings.
//
// An identifier is (sequence << shift) + index; the shift is 15 and the number of objects of a
// kind 32768, or 24 and 16,777,216 with the boot parameter "ipcmni_extend".
#pragma once

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/idr.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/rhashtable.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <uapi/vorel/ipc.h>

namespace vorel {

struct ipc_namespace;
struct seq_file;
struct proc_dir_entry;

// The boot-time constants (shared by every namespace).
extern int ipc_mni;       // objects per kind
extern int ipc_mni_shift; // index bits
extern int ipc_min_cycle; // the fewest indexes the cyclic allocator goes through
// The largest sequence number plus one: 0x7fffffff >> shift.
inline int ipcid_seq_max() { return 0x7fffffff >> ipc_mni_shift; }
inline int ipcid_to_idx(int id) { return id & ((1 << ipc_mni_shift) - 1); }
inline int ipcid_to_seqx(int id) { return id >> ipc_mni_shift; }

// The common header.  The count starts at 1, the set's reference; the last put frees the
// object through its kind's RCU callback.
struct ipc_object {
    spinlock_t lock; // on this processor it disables preemption
    bool deleted;    // set under the lock at removal; checked after every lock
    int id;
    int key; // 0: private
    kuid_t uid;
    kgid_t gid;
    kuid_t cuid;
    kgid_t cgid;
    u16 mode; // permission bits 0777, kind-specific flags above
    unsigned long seq;
    rhash_head khtnode; // in the set's key table (non-zero keys only)
    rcu_head rcu;
    refcount_t refcount;
};

// One kind's objects in one namespace.
struct ipc_id_set {
    int in_use;
    u16 seq;
    ::vorel::rwsem rw_sem; // serialises creation, removal and the control commands
    idr ipcs_idr; // index to object
    int max_idx;  // highest index in use, -1 when empty
    int last_idx; // last allocated index, -1 at first
    rhashtable key_ht;
};

// The parameters of a get.
struct ipc_params {
    int key;
    int flg; // low 9 bits the mode; 0x200 create, 0x400 exclusive
    unsigned long size; // semaphore count or segment size
};

// A kind's slots for the get protocol.
struct ipc_ops {
    int (*getnew)(ipc_namespace *ns, ipc_params *params); // the identifier or an error
    int (*associate)(ipc_object *ipcp, int flg);          // 0 in this system
    int (*more_checks)(ipc_object *ipcp, ipc_params *params); // may be null
};

// An empty set: 0 or -ENOMEM (its key table).
int ipc_init_ids(ipc_id_set *ids);
// Releases an empty set's index map and key table.
void ipc_destroy_ids(ipc_id_set *ids);

// Inserts a fully initialised object: its index, with the object locked and the RCU read lock
// held; or an error (-ENOSPC at the limit, -EEXIST, -ENOMEM) with nothing held and the object
// marked deleted (the caller drops its reference).
int ipc_addid(ipc_id_set *ids, ipc_object *obj, int limit);
// The get protocol: an identifier or an error.
int ipcget(ipc_namespace *ns, ipc_id_set *ids, const ipc_ops *ops, ipc_params *params);
// 0 when the caller may access the object with the flag's permission bits, -1 when not.
int ipcperms(ipc_namespace *ns, ipc_object *ipcp, short flag);

// Under RCU, no lock taken: the object at the identifier's index (-EINVAL), and the same with
// its sequence checked.
// In line: the operation calls look an object up on every call.
inline ipc_object *ipc_obtain_object_idr(ipc_id_set *ids, int id)
{
    auto *out = static_cast<ipc_object *>(idr_find(&ids->ipcs_idr, unsigned(ipcid_to_idx(id))));
    return out ? out : ERR_PTR<ipc_object>(-EINVAL);
}
inline ipc_object *ipc_obtain_object_check(ipc_id_set *ids, int id)
{
    ipc_object *out = ipc_obtain_object_idr(ids, id);
    if (IS_ERR(out))
        return out;
    if (unsigned(ipcid_to_seqx(id)) != out->seq)
        return ERR_PTR<ipc_object>(-EINVAL);
    return out;
}
// Under RCU and the set's semaphore: the object if the caller owns or created it or has
// capability 21 in the namespace's user namespace (-EPERM), or the lookup's error.
ipc_object *ipcctl_obtain_check(ipc_namespace *ns, ipc_id_set *ids, int id, int cmd, ipc64_perm_record *perm,
                                int extra_perm);
// Owner and low 9 mode bits from a user record (-EINVAL for ids the caller's namespace
// cannot map).
int ipc_update_perm(const ipc64_perm_record *in, ipc_object *out);
void kernel_to_ipc64_perm(ipc_object *in, ipc64_perm_record *out);
void ipc64_perm_to_ipc_perm(const ipc64_perm_record *in, ipc_perm_record_old *out);
// With bit 0x100 clears it and returns 0x100 (64-bit records); else 0 (old records).
int ipc_parse_version(int *cmd);

void ipc_rmid(ipc_id_set *ids, ipc_object *ipcp);
void ipc_set_key_private(ipc_id_set *ids, ipc_object *ipcp);
bool ipc_rcu_getref(ipc_object *ptr);
void ipc_rcu_putref(ipc_object *ptr, void (*func)(rcu_head *head));
// Under the set's semaphore: every object, locked, to free(ns, object) (which unlocks it and
// leaves the RCU read section).
void free_ipcs(ipc_namespace *ns, ipc_id_set *ids, void (*free)(ipc_namespace *, ipc_object *));
// The highest index reported by the info commands: -1 when empty, ipc_mni - 1 when full.
int ipc_get_maxidx(ipc_id_set *ids);

// The caller's namespace.
ipc_namespace *current_ipc_ns();
// Points *pos at p with a reference, dropping the old one; in line when it already points there
// (the usual case: the same process operating again).
struct pid;
struct task_struct;
void __ipc_update_pid(pid **pos, pid *p);
inline void ipc_update_pid(pid **pos, pid *p)
{
    if (*pos != p)
        __ipc_update_pid(pos, p);
}
// The process (thread-group) pid of a task.
pid *ipc_task_tgid(task_struct *t);

inline void ipc_lock_object(ipc_object *perm) { spin_lock(&perm->lock); }
inline void ipc_unlock_object(ipc_object *perm) { spin_unlock(&perm->lock); }
inline bool ipc_valid_object(ipc_object *perm) { return !perm->deleted; }

// A /proc/sysvipc file ("sysvipc/..."): the header, then one line per object of the set
// (ipc_namespace::ids[ids]), shown by show with the object locked.
void ipc_init_proc_interface(const char *path, const char *header, int ids, int (*show)(seq_file *, void *));
// The opener's namespaces, for show functions.
struct pid_namespace;
pid_namespace *ipc_seq_pid_ns(seq_file *s);

// Boot: the constants, /proc/sysvipc and the kinds of the initial namespace.
int ipc_init();

} // namespace vorel

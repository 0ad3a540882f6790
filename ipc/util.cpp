// System V IPC objects: identifier sets, the get protocol, permissions, the user permission
// records, removal with the highest-index search, and the /proc/sysvipc listings; and the boot
// of the whole service.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/ipc.h>
#include <vorel/ipc_namespace.h>
#include <vorel/msg.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/sched.h>
#include <vorel/sem.h>
#include <vorel/shm.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>

namespace vorel {

// ---- boot-time constants ---------------------------------------------------------------------

constinit int ipc_mni = 32768;
constinit int ipc_mni_shift = 15;
constinit int ipc_min_cycle = 64;

static int ipcmni_extend(char *)
{
    ipc_mni = 16777216;
    ipc_mni_shift = 24;
    ipc_min_cycle = 4096;
    pr_info("IPCMNI extended to %d.\n", ipc_mni);
    return 0;
}
early_param("ipcmni_extend", ipcmni_extend);

// ---- identifier sets -------------------------------------------------------------------------

static const rhashtable_params ipc_kht_params = {
    .nelem_hint = 0,
    .key_len = sizeof(int),
    .key_offset = offsetof(ipc_object, key),
    .head_offset = offsetof(ipc_object, khtnode),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = false,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

int ipc_init_ids(ipc_id_set *ids)
{
    ids->in_use = 0;
    ids->seq = 0;
    init_rwsem(&ids->rw_sem);
    idr_init(&ids->ipcs_idr);
    ids->max_idx = -1;
    ids->last_idx = -1;
    return rhashtable_init(&ids->key_ht, &ipc_kht_params);
}

void ipc_destroy_ids(ipc_id_set *ids)
{
    WARN_ON_ONCE(ids->in_use);
    idr_destroy(&ids->ipcs_idr);
    rhashtable_destroy(&ids->key_ht);
}

// An index after the last one allocated, wrapping to 0, below
// min(max(in_use * 3 / 2, ipc_min_cycle), ipc_mni); the object is published at it only once
// its sequence number and identifier are set.
static int ipc_idr_alloc(ipc_id_set *ids, ipc_object *obj)
{
    int end = max(ids->in_use * 3 / 2, ipc_min_cycle);
    end = min(end, ipc_mni);
    int start = ids->last_idx + 1;
    if (start >= end)
        start = 0;
    int idx = idr_alloc(&ids->ipcs_idr, nullptr, start, end, GFP_NOWAIT);
    if (idx == -ENOSPC && start > 0)
        idx = idr_alloc(&ids->ipcs_idr, nullptr, 0, end, GFP_NOWAIT);
    if (idx < 0)
        return idx;
    if (idx <= ids->last_idx) {
        ids->seq++;
        if (ids->seq >= ipcid_seq_max())
            ids->seq = 0;
    }
    ids->last_idx = idx;
    obj->seq = ids->seq;
    obj->id = int((unsigned(obj->seq) << ipc_mni_shift) + unsigned(idx));
    idr_replace(&ids->ipcs_idr, obj, unsigned(idx));
    return idx;
}

int ipc_addid(ipc_id_set *ids, ipc_object *obj, int limit)
{
    if (limit > ipc_mni)
        limit = ipc_mni;
    refcount_set(&obj->refcount, 1);
    if (ids->in_use >= limit)
        return -ENOSPC;
    idr_preload(GFP_KERNEL);
    spin_lock_init(&obj->lock);
    rcu_read_lock();
    spin_lock(&obj->lock);
    const cred *c = current_cred();
    obj->cuid = obj->uid = c->euid;
    obj->gid = obj->cgid = c->egid;
    obj->deleted = false;
    int idx = ipc_idr_alloc(ids, obj);
    idr_preload_end();
    if (idx >= 0 && obj->key != IPC_KEY_PRIVATE) {
        int err = rhashtable_lookup_insert_fast(&ids->key_ht, &obj->khtnode, ipc_kht_params);
        if (err < 0) {
            idr_remove(&ids->ipcs_idr, unsigned(idx));
            idx = err;
        }
    }
    if (idx < 0) {
        obj->deleted = true;
        spin_unlock(&obj->lock);
        rcu_read_unlock();
        return idx;
    }
    ids->in_use++;
    if (idx > ids->max_idx)
        ids->max_idx = idx;
    return idx;
}

// The object with the key, locked under RCU; or null.
static ipc_object *ipc_findkey(ipc_id_set *ids, int key)
{
    auto *ipcp = static_cast<ipc_object *>(rhashtable_lookup_fast(&ids->key_ht, &key, ipc_kht_params));
    if (!ipcp)
        return nullptr;
    rcu_read_lock();
    ipc_lock_object(ipcp);
    return ipcp;
}

int ipcget(ipc_namespace *ns, ipc_id_set *ids, const ipc_ops *ops, ipc_params *params)
{
    int err;
    if (params->key == IPC_KEY_PRIVATE) {
        down_write(&ids->rw_sem);
        err = ops->getnew(ns, params);
        up_write(&ids->rw_sem);
        return err;
    }
    down_write(&ids->rw_sem);
    ipc_object *ipcp = ipc_findkey(ids, params->key);
    if (!ipcp) {
        err = (params->flg & IPC_GET_CREATE) ? ops->getnew(ns, params) : -ENOENT;
    } else {
        if ((params->flg & IPC_GET_CREATE) && (params->flg & IPC_GET_EXCLUSIVE))
            err = -EEXIST;
        else if (ops->more_checks && (err = ops->more_checks(ipcp, params)))
            ;
        else if (ipcperms(ns, ipcp, short(params->flg)))
            err = -EACCES;
        else if (!(err = ops->associate ? ops->associate(ipcp, params->flg) : 0))
            err = ipcp->id;
        ipc_unlock_object(ipcp);
        rcu_read_unlock();
    }
    up_write(&ids->rw_sem);
    return err;
}

int ipcperms(ipc_namespace *ns, ipc_object *ipcp, short flag)
{
    kuid_t euid = current_euid();
    int requested = (flag >> 6 | flag >> 3 | flag) & 7;
    int granted = ipcp->mode;
    if (euid == ipcp->cuid || euid == ipcp->uid)
        granted >>= 6;
    else if (in_group_p(ipcp->cgid) || in_group_p(ipcp->gid))
        granted >>= 3;
    if ((requested & ~granted & 7) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
        return -1;
    return 0;
}

ipc_object *ipcctl_obtain_check(ipc_namespace *ns, ipc_id_set *ids, int id, int, ipc64_perm_record *, int)
{
    ipc_object *ipcp = ipc_obtain_object_check(ids, id);
    if (IS_ERR(ipcp))
        return ipcp;
    kuid_t euid = current_euid();
    if (euid == ipcp->cuid || euid == ipcp->uid || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return ipcp;
    return ERR_PTR<ipc_object>(-EPERM);
}

int ipc_update_perm(const ipc64_perm_record *in, ipc_object *out)
{
    kuid_t uid = make_kuid(current_user_ns(), in->uid);
    kgid_t gid = make_kgid(current_user_ns(), in->gid);
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    out->uid = uid;
    out->gid = gid;
    out->mode = u16((out->mode & ~0777u) | (in->mode & 0777u));
    return 0;
}

void kernel_to_ipc64_perm(ipc_object *in, ipc64_perm_record *out)
{
    user_namespace *ns = current_user_ns();
    out->key = in->key;
    out->uid = from_kuid_munged(ns, in->uid);
    out->gid = from_kgid_munged(ns, in->gid);
    out->cuid = from_kuid_munged(ns, in->cuid);
    out->cgid = from_kgid_munged(ns, in->cgid);
    out->mode = in->mode;
    out->seq = u32(in->seq);
}

void ipc64_perm_to_ipc_perm(const ipc64_perm_record *in, ipc_perm_record_old *out)
{
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = u16(in->seq);
}

int ipc_parse_version(int *cmd)
{
    if (*cmd & IPC_RECORD_64) {
        *cmd &= ~IPC_RECORD_64;
        return IPC_RECORD_64;
    }
    return 0;
}

static void ipc_kht_remove(ipc_id_set *ids, ipc_object *ipcp)
{
    if (ipcp->key != IPC_KEY_PRIVATE)
        WARN_ON_ONCE(rhashtable_remove_fast(&ids->key_ht, &ipcp->khtnode, ipc_kht_params));
}

// The highest index still in use below a removed highest one: bit by bit from the removed
// index's top bit down, keeping each bit below which (with the bits kept) an index is in use.
static int ipc_search_maxidx(ipc_id_set *ids, int limit)
{
    int found = 0;
    for (int i = limit ? fls(unsigned(limit)) - 1 : -1; i >= 0; i--) {
        int tmpidx = (found | (1 << i)) - 1;
        if (idr_get_next(&ids->ipcs_idr, &tmpidx))
            found |= 1 << i;
    }
    return found - 1;
}

void ipc_rmid(ipc_id_set *ids, ipc_object *ipcp)
{
    int idx = ipcid_to_idx(ipcp->id);
    WARN_ON_ONCE(idr_remove(&ids->ipcs_idr, unsigned(idx)) != ipcp);
    ipc_kht_remove(ids, ipcp);
    ids->in_use--;
    ipcp->deleted = true;
    if (unlikely(idx == ids->max_idx))
        ids->max_idx = ipc_search_maxidx(ids, idx);
}

void ipc_set_key_private(ipc_id_set *ids, ipc_object *ipcp)
{
    ipc_kht_remove(ids, ipcp);
    ipcp->key = IPC_KEY_PRIVATE;
}

bool ipc_rcu_getref(ipc_object *ptr) { return refcount_inc_not_zero(&ptr->refcount); }

void ipc_rcu_putref(ipc_object *ptr, void (*func)(rcu_head *head))
{
    if (!refcount_dec_and_test(&ptr->refcount))
        return;
    call_rcu(&ptr->rcu, func);
}

void free_ipcs(ipc_namespace *ns, ipc_id_set *ids, void (*free)(ipc_namespace *, ipc_object *))
{
    down_write(&ids->rw_sem);
    int in_use = ids->in_use;
    for (int total = 0, next_id = 0; total < in_use; next_id++) {
        auto *perm = static_cast<ipc_object *>(idr_find(&ids->ipcs_idr, unsigned(next_id)));
        if (!perm)
            continue;
        rcu_read_lock();
        ipc_lock_object(perm);
        free(ns, perm);
        total++;
    }
    up_write(&ids->rw_sem);
}

int ipc_get_maxidx(ipc_id_set *ids)
{
    if (ids->in_use == 0)
        return -1;
    if (ids->in_use == ipc_mni)
        return ipc_mni - 1;
    return ids->max_idx;
}

ipc_namespace *current_ipc_ns() { return current->nsproxy->ipc_ns; }

void __ipc_update_pid(pid **pos, pid *p)
{
    pid *old = *pos;
    *pos = get_pid(p);
    put_pid(old);
}

pid *ipc_task_tgid(task_struct *t) { return *task_pid_ptr(t, PIDKIND_TGID); }

// ---- /proc/sysvipc -----------------------------------------------------------------------------

namespace {

struct ipc_proc_iface {
    const char *path;
    const char *header;
    int ids;
    int (*show)(seq_file *, void *);
};

// Per open file: the opener's namespaces, held until the file is closed.
struct ipc_proc_iter {
    ipc_namespace *ns;
    pid_namespace *pid_ns;
    const ipc_proc_iface *iface;
};

ipc_proc_iter *iter_of(seq_file *s) { return static_cast<ipc_proc_iter *>(s->private_); }

// The first object at or above index *pos - 1, locked under RCU, with *pos set to its index
// plus one; or null.
ipc_object *sysvipc_find_ipc(ipc_id_set *ids, loff_t *pos)
{
    int idx = int(*pos - 1);
    auto *ipc = static_cast<ipc_object *>(idr_get_next(&ids->ipcs_idr, &idx));
    if (ipc) {
        rcu_read_lock();
        ipc_lock_object(ipc);
        *pos = idx + 1;
    }
    return ipc;
}

void *sysvipc_proc_start(seq_file *s, loff_t *pos)
{
    ipc_proc_iter *iter = iter_of(s);
    ipc_id_set *ids = &iter->ns->ids[iter->iface->ids];
    down_read(&ids->rw_sem);
    if (*pos < 0)
        return nullptr;
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return sysvipc_find_ipc(ids, pos);
}

void sysvipc_drop(void *it)
{
    if (it && it != SEQ_START_TOKEN) {
        ipc_unlock_object(static_cast<ipc_object *>(it));
        rcu_read_unlock();
    }
}

void *sysvipc_proc_next(seq_file *s, void *it, loff_t *pos)
{
    ipc_proc_iter *iter = iter_of(s);
    sysvipc_drop(it);
    ++*pos;
    return sysvipc_find_ipc(&iter->ns->ids[iter->iface->ids], pos);
}

void sysvipc_proc_stop(seq_file *s, void *it)
{
    ipc_proc_iter *iter = iter_of(s);
    sysvipc_drop(it);
    up_read(&iter->ns->ids[iter->iface->ids].rw_sem);
}

int sysvipc_proc_show(seq_file *s, void *it)
{
    ipc_proc_iter *iter = iter_of(s);
    if (it == SEQ_START_TOKEN) {
        seq_puts(s, iter->iface->header);
        return 0;
    }
    return iter->iface->show(s, it);
}

const seq_operations sysvipc_proc_seqops = {
    .start = sysvipc_proc_start,
    .stop = sysvipc_proc_stop,
    .next = sysvipc_proc_next,
    .show = sysvipc_proc_show,
};

int sysvipc_proc_open(inode *inode, struct file *file)
{
    auto *iter = static_cast<ipc_proc_iter *>(__seq_open_private(file, &sysvipc_proc_seqops, sizeof(ipc_proc_iter)));
    if (!iter)
        return -ENOMEM;
    iter->iface = static_cast<const ipc_proc_iface *>(pde_data(inode));
    task_lock(current);
    iter->ns = get_ipc_ns(current->nsproxy->ipc_ns);
    task_unlock(current);
    iter->pid_ns = get_pid_ns(task_active_pid_ns(current));
    return 0;
}

int sysvipc_proc_release(inode *inode, struct file *file)
{
    auto *seq = static_cast<seq_file *>(file->private_data);
    ipc_proc_iter *iter = iter_of(seq);
    put_ipc_ns(iter->ns);
    put_pid_ns(iter->pid_ns);
    return seq_release_private(inode, file);
}

const proc_ops sysvipc_proc_ops = {
    .flags = PROC_ENTRY_PERMANENT,
    .open = sysvipc_proc_open,
    .read = nullptr,
    .read_iter = seq_read_iter,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = sysvipc_proc_release,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .get_unmapped_area = nullptr,
};

} // namespace

pid_namespace *ipc_seq_pid_ns(seq_file *s) { return iter_of(s)->pid_ns; }

void ipc_init_proc_interface(const char *path, const char *header, int ids, int (*show)(seq_file *, void *))
{
    auto *iface = static_cast<ipc_proc_iface *>(kmalloc(sizeof(ipc_proc_iface), GFP_KERNEL));
    if (!iface)
        return;
    *iface = {path, header, ids, show};
    if (!proc_create_data(path, 0444, nullptr, &sysvipc_proc_ops, iface))
        kfree(iface);
}

// ---- boot ----------------------------------------------------------------------------------------

int ipc_init()
{
    proc_mkdir("sysvipc", nullptr);
    // The sets' first tables are small: the boot cannot run short of them.
    BUG_ON(ipc_init_ns_sets(&init_ipc_ns));
    ipc_sysctl_init();
    sem_init();
    msg_init();
    shm_init();
    msg_buckets_init();
    return 0;
}
device_initcall(ipc_init);

} // namespace vorel

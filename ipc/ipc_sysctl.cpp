// The IPC limits under /proc/sys/kernel: one table per namespace, in a sysctl set of its own,
// so that every process sees and changes its own IPC namespace's limits.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/ipc_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/shm.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>

namespace vorel {

namespace {

// "auto_msgmni" has no value of its own: it reads 0 and accepts 0 or 1.
int proc_ipc_auto_msgmni(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    ctl_table ipc_table = *table;
    int dummy = 0;
    ipc_table.data = &dummy;
    if (write)
        pr_info_once("writing to auto_msgmni has no effect");
    return proc_dointvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

// "sem": four integers; the number of arrays must stay within 0 to ipc_mni, else the write is
// refused with -ERANGE and all four values are as before.
int proc_ipc_sem_dointvec(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *ctls = static_cast<int *>(table->data);
    int old[4];
    memcpy(old, ctls, sizeof(old));
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    if (ctls[3] < 0 || ctls[3] > ipc_mni) {
        memcpy(ctls, old, sizeof(old));
        return -ERANGE;
    }
    return 0;
}

// "shm_rmid_forced": setting it destroys at once every unattached segment whose creator has
// exited.
int proc_ipc_dointvec_minmax_orphans(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    auto *ns = reinterpret_cast<ipc_namespace *>(static_cast<char *>(table->data) -
                                                 offsetof(ipc_namespace, shm_rmid_forced));
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    if (write && ns->shm_rmid_forced)
        shm_destroy_orphaned(ns);
    return err;
}

int int_max = 0x7fffffff;

#define IPC_INT_ENTRY(name, field, handler, lo, hi)                                                         \
    {.procname = name, .data = &init_ipc_ns.field, .maxlen = sizeof(init_ipc_ns.field), .mode = 0644,     \
     .proc_handler = handler, .poll = nullptr, .extra1 = lo, .extra2 = hi}

// The template: its data pointers name the initial namespace's fields and are moved to each
// namespace's own in its copy.
const ctl_table ipc_sysctls[] = {
    IPC_INT_ENTRY("shmmax", shm_ctlmax, proc_doulongvec_minmax, nullptr, nullptr),
    IPC_INT_ENTRY("shmall", shm_ctlall, proc_doulongvec_minmax, nullptr, nullptr),
    IPC_INT_ENTRY("shmmni", shm_ctlmni, proc_dointvec_minmax, SYSCTL_ZERO, &ipc_mni),
    IPC_INT_ENTRY("shm_rmid_forced", shm_rmid_forced, proc_ipc_dointvec_minmax_orphans, SYSCTL_ZERO, SYSCTL_ONE),
    IPC_INT_ENTRY("msgmax", msg_ctlmax, proc_dointvec_minmax, SYSCTL_ZERO, &int_max),
    IPC_INT_ENTRY("msgmni", msg_ctlmni, proc_dointvec_minmax, SYSCTL_ZERO, &ipc_mni),
    {.procname = "auto_msgmni", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_auto_msgmni, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    IPC_INT_ENTRY("msgmnb", msg_ctlmnb, proc_dointvec_minmax, SYSCTL_ZERO, &int_max),
    IPC_INT_ENTRY("sem", sem_ctls, proc_ipc_sem_dointvec, nullptr, nullptr),
};
#undef IPC_INT_ENTRY

ipc_namespace *caller_ipc_ns()
{
    nsproxy *nsp = current->nsproxy;
    return nsp ? nsp->ipc_ns : &init_ipc_ns;
}

sysctl_set *set_lookup(sysctl_root *) { return &caller_ipc_ns()->ipc_set; }

int set_is_seen(sysctl_set *set) { return &caller_ipc_ns()->ipc_set == set; }

// The root user and group of the namespace's owner, or the global ones when unmapped.
void ipc_set_ownership(ctl_table_header *head, kuid_t *uid, kgid_t *gid)
{
    ipc_namespace *ns = container_of(head->set, ipc_namespace, ipc_set);
    kuid_t ns_root_uid = make_kuid(ns->user_ns, 0);
    kgid_t ns_root_gid = make_kgid(ns->user_ns, 0);
    *uid = uid_valid(ns_root_uid) ? ns_root_uid : GLOBAL_ROOT_UID;
    *gid = gid_valid(ns_root_gid) ? ns_root_gid : GLOBAL_ROOT_GID;
}

// The root user takes the owner bits, the root group the group bits, others the other bits;
// the three chosen bits apply to everyone.
int ipc_permissions(ctl_table_header *head, const ctl_table *table)
{
    int mode = table->mode;
    kuid_t ns_root_uid;
    kgid_t ns_root_gid;
    ipc_set_ownership(head, &ns_root_uid, &ns_root_gid);
    if (current_euid() == ns_root_uid)
        mode >>= 6;
    else if (in_egroup_p(ns_root_gid))
        mode >>= 3;
    mode &= 7;
    return mode << 6 | mode << 3 | mode;
}

constinit sysctl_root set_root = {
    .default_set = {},
    .lookup = set_lookup,
    .set_ownership = ipc_set_ownership,
    .permissions = ipc_permissions,
};

} // namespace

bool setup_ipc_sysctls(ipc_namespace *ns)
{
    setup_sysctl_set(&ns->ipc_set, &set_root, set_is_seen);
    auto *tbl = static_cast<ctl_table *>(kmemdup(ipc_sysctls, sizeof(ipc_sysctls), GFP_KERNEL));
    if (tbl) {
        const char *base = reinterpret_cast<const char *>(&init_ipc_ns);
        for (size_t i = 0; i < ARRAY_SIZE(ipc_sysctls); i++) {
            const char *p = static_cast<const char *>(tbl[i].data);
            if (p >= base && p < base + sizeof(ipc_namespace))
                tbl[i].data = reinterpret_cast<char *>(ns) + (p - base);
        }
        ns->ipc_sysctls = __register_sysctl_table(&ns->ipc_set, "kernel", tbl, ARRAY_SIZE(ipc_sysctls));
    }
    if (!ns->ipc_sysctls) {
        kfree(tbl);
        retire_sysctl_set(&ns->ipc_set);
        return false;
    }
    return true;
}

void retire_ipc_sysctls(ipc_namespace *ns) { unregister_sysctl_set_copy(&ns->ipc_set, &ns->ipc_sysctls); }

void ipc_sysctl_init()
{
    setup_sysctl_set(&set_root.default_set, &set_root, nullptr);
    if (!setup_ipc_sysctls(&init_ipc_ns))
        pr_warn("ipc sysctl registration failed\n");
}

} // namespace vorel

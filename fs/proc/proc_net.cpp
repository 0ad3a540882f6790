// /proc/net: the network namespaces' side of /proc.  "/proc/net" is a link to "self/net", and
// each process directory's "net" shows the /proc/net tree of the process's network namespace:
// lookups and listings go to that namespace's anchor entry, an unregistered entry each
// namespace gets at its creation together with its "stat" directory.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/net_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>

#include "internal.h"

namespace vorel {

// The namespace's anchor: named "net", a child of the root that is never registered (it has
// no inode), owned by what 0 maps to in the owning user namespace, with "stat" under it.
int proc_net_ns_init(net *net)
{
    auto *netd = static_cast<proc_dir_entry *>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
    if (!netd)
        return -ENOMEM;
    netd->children = RB_ROOT;
    RB_CLEAR_NODE(&netd->sibling_node);
    spin_lock_init(&netd->openers_lock);
    INIT_LIST_HEAD(&netd->openers);
    refcount_set(&netd->ref_count, 1);
    netd->data = net;
    netd->nlink = 2;
    netd->name = netd->short_name;
    memcpy(netd->name, "net", 4);
    netd->name_len = 3;
    netd->parent = &proc_root;
    netd->flags |= PDE_FORCE_LOOKUP;
    kuid_t uid = make_kuid(net->owner_user_ns, 0);
    kgid_t gid = make_kgid(net->owner_user_ns, 0);
    netd->uid = uid_valid(uid) ? uid : GLOBAL_ROOT_UID;
    netd->gid = gid_valid(gid) ? gid : GLOBAL_ROOT_GID;
    proc_dir_entry *net_statd = proc_net_mkdir(net, "stat", netd);
    if (!net_statd) {
        pde_free(netd);
        return -EEXIST;
    }
    net->proc_net = netd;
    net->proc_net_stat = net_statd;
    return 0;
}

void proc_net_ns_exit(net *net)
{
    remove_proc_entry("stat", net->proc_net);
    pde_free(net->proc_net);
    net->proc_net = nullptr;
    net->proc_net_stat = nullptr;
}

static constinit pernet_operations proc_net_ns_ops = {
    .list = {},
    .init = proc_net_ns_init,
    .pre_exit = nullptr,
    .exit = proc_net_ns_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int proc_net_init()
{
    proc_symlink("net", nullptr, "self/net");
    return register_pernet_subsys(&proc_net_ns_ops);
}

// The network namespace of the directory's live thread, or null when the thread is gone or has
// no namespaces any more.  A namespace lives at least as long as a task uses it.
net *get_proc_task_net(const inode *dir)
{
    net *ns = nullptr;
    rcu_read_lock();
    task_struct *task = pid_task(proc_pid(dir), PIDKIND_PID);
    if (task) {
        task_lock(task);
        if (task->nsproxy)
            ns = task->nsproxy->net_ns;
        task_unlock(task);
    }
    rcu_read_unlock();
    return ns;
}

static dentry *proc_tgid_net_lookup(inode *dir, dentry *d, unsigned int)
{
    net *ns = get_proc_task_net(dir);
    if (!ns || !ns->proc_net)
        return ERR_PTR<dentry>(-ENOENT);
    return proc_lookup_de(dir, d, ns->proc_net);
}

static int proc_tgid_net_getattr(mnt_idmap *idmap, const path *p, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(p->dentry);
    generic_fillattr(idmap, request_mask, inode, stat);
    net *ns = get_proc_task_net(inode);
    if (ns && ns->proc_net)
        stat->nlink = ns->proc_net->nlink;
    return 0;
}

static int proc_tgid_net_readdir(struct file *file, dir_context *ctx)
{
    net *ns = get_proc_task_net(file->f_inode);
    if (!ns || !ns->proc_net)
        return -EINVAL;
    return proc_readdir_de(file, ctx, ns->proc_net);
}

constinit const inode_ops proc_net_inode_operations = {
    .lookup = proc_tgid_net_lookup,
    .setattr = proc_nochmod_setattr,
    .getattr = proc_tgid_net_getattr,
};

constinit const file_ops proc_net_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_net_readdir,
};

} // namespace vorel

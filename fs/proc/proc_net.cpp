// /proc/net: the network namespaces' side of /proc.  "/proc/net" is a link to "self/net", and
// each process directory's "net" shows the /proc/net tree of the process's network namespace:
// lookups and listings go to that namespace's anchor entry.  A namespace without an anchor (no
// network stack makes one) shows nothing: its lookups fail with -ENOENT and its listing with
// -EINVAL.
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
#include <vorel/stat.h>
#include <vorel/task.h>

#include "internal.h"

namespace vorel {

int proc_net_init()
{
    proc_symlink("net", nullptr, "self/net");
    return 0;
}

// The network namespace of the directory's live thread, or null when the thread is gone or has
// no namespaces any more.  Namespaces live as long as a task uses them; the only one here is
// never freed.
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

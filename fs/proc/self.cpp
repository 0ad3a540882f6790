// /proc/self: a link in every instance's root whose target is the reader's own process
// directory, as numbered in the instance's pid namespace.
#include <vorel/dcache.h>
#include <vorel/delayed_call.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>

#include "internal.h"

namespace vorel {

u32 self_inum;

static const char *proc_self_get_link(dentry *d, inode *inode, delayed_call *done)
{
    pid_namespace *ns = proc_sb_info_of(inode->i_sb)->pid_ns;
    int tgid = __task_pid_nr_ns(current, PIDKIND_TGID, ns);
    if (!tgid)
        return ERR_PTR<const char>(-ENOENT);
    // An RCU walk may not sleep: it allocates atomically and is retried with references.
    char *name = static_cast<char *>(kmalloc(10 + 1, d ? GFP_KERNEL : GFP_ATOMIC));
    if (unlikely(!name))
        return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
    snprintf(name, 10 + 1, "%u", unsigned(tgid));
    set_delayed_call(done, kfree_link, name);
    return name;
}

static constinit const inode_ops proc_self_inode_operations = {
    .get_link = proc_self_get_link,
};

// The persistent link dentry of one instance, made at mount time: 0 or -ENOMEM.
int proc_setup_link(super_block *s, const char *name, u32 ino, const inode_ops *iops)
{
    inode *root_inode = d_inode(s->s_root);
    int ret = -ENOMEM;
    inode_lock(root_inode);
    dentry *link = d_alloc_name(s->s_root, name);
    if (link) {
        inode *inode = new_inode(s);
        if (inode) {
            inode->i_ino = ino;
            simple_inode_init_ts(inode);
            inode->i_mode = S_IFLNK | 0777;
            inode->i_uid = GLOBAL_ROOT_UID;
            inode->i_gid = GLOBAL_ROOT_GID;
            inode->i_op = iops;
            d_make_persistent(link, inode);
            ret = 0;
        }
        dput(link);
    }
    inode_unlock(root_inode);
    if (ret)
        pr_err("proc_fill_super: can't allocate /proc/%s\n", name);
    return ret;
}

int proc_setup_self(super_block *s) { return proc_setup_link(s, "self", self_inum, &proc_self_inode_operations); }

void proc_self_init() { proc_alloc_inum(&self_inum); }

} // namespace vorel

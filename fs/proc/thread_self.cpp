// /proc/thread-self: a link in every instance's root whose target is the reader's own thread
// directory ("<process>/task/<thread>"), as numbered in the instance's pid namespace.
#include <vorel/dcache.h>
#include <vorel/delayed_call.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/pid.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>

#include "internal.h"

namespace vorel {

// Builds the link target on each read from the calling thread's numbers, so nothing is stored per
// thread. proc_thread_self_init must fill this inode number before proc_setup_thread_self passes
// it on.
u32 thread_self_inum;

static const char *proc_thread_self_get_link(dentry *d, inode *inode, delayed_call *done)
{
    pid_namespace *ns = proc_sb_info_of(inode->i_sb)->pid_ns;
    int tgid = __task_pid_nr_ns(current, PIDKIND_TGID, ns);
    int pid = __task_pid_nr_ns(current, PIDKIND_PID, ns);
    // Zero means the reader has no number in this namespace, so there is no directory to name.
    if (!pid)
        return ERR_PTR<const char>(-ENOENT);
    // 4294967295/task/4294967295 and its terminator just fill the 27 bytes. A null dentry means
    // the path walk may not sleep; -ECHILD then makes it retry in a mode that may.
    char *name = static_cast<char *>(kmalloc(10 + 6 + 10 + 1, d ? GFP_KERNEL : GFP_ATOMIC));
    if (unlikely(!name))
        return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
    snprintf(name, 10 + 6 + 10 + 1, "%u/task/%u", unsigned(tgid), unsigned(pid));
    set_delayed_call(done, kfree_link, name);
    return name;
}

static constinit const inode_ops proc_thread_self_inode_operations = {
    .get_link = proc_thread_self_get_link,
};

int proc_setup_thread_self(super_block *s)
{
    return proc_setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations);
}

void proc_thread_self_init() { proc_alloc_inum(&thread_self_inum); }

} // namespace vorel

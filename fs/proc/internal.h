// The proc file system's own records: the proc inode, the instance and mount-context records,
// the openers of removable entries, and the calls its files share.
#pragma once

#include <vorel/fs.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>

namespace vorel {

struct pid;
struct pid_namespace;
struct ns_operations;
struct ctl_table;
struct ctl_table_header;
struct dentry_ops;
struct fs_context;
struct kmem_cache;
struct completion;

// Every proc inode.
struct proc_inode {
    struct pid *pid;      // the process shown (referenced), or null
    u32 fd;
    void (*op)();         // its creator's resolver or show function
    proc_dir_entry *pde;  // the entry behind it (referenced), or null
    ctl_table_header *sysctl;
    const ctl_table *sysctl_row;
    hlist_node sibling_link;
    const ns_operations *ns_kind_ops;
    inode vfs_inode;
};

inline proc_inode *PROC_I(const inode *inode)
{
    return container_of(const_cast<struct inode *>(inode), proc_inode, vfs_inode);
}

// "hidepid" levels.
enum proc_hidepid : u32 {
    HIDEPID_OFF = 0,
    HIDEPID_NO_ACCESS = 1,
    HIDEPID_INVISIBLE = 2,
    HIDEPID_NOT_PTRACEABLE = 4,
};

// One per mounted instance.
struct proc_sb_info {
    pid_namespace *pid_ns;
    kgid_t exempt_gid; // the "gid" group: its members see every process directory
    u32 hidepid_level;
    u32 pid_only;
    rcu_head rcu;
};
static_assert(sizeof(proc_sb_info) == 24);

inline proc_sb_info *proc_sb_info_of(const super_block *sb) { return static_cast<proc_sb_info *>(sb->s_fs_info); }

// The parse-time record of a mount or reconfiguration.
struct proc_mount_options {
    pid_namespace *pid_ns;
    u32 mask;
    u32 hidepid;
    u32 gid;
    u32 pid_only;
};
static_assert(sizeof(proc_mount_options) == 20);

// A file opened through a removable entry with a release slot.
struct pde_opener {
    list_head lh;
    struct file *file;
    bool closing;
    completion *done;
};
static_assert(sizeof(pde_opener) == 20);

extern proc_dir_entry proc_root;
extern rwlock_t proc_tree_lock;
extern kmem_cache *proc_dir_entry_cache;
extern kmem_cache *pde_opener_cache;
extern const dentry_ops proc_misc_dentry_ops;
extern const dentry_ops proc_net_dentry_ops;
extern fs_type proc_fs_type;
// The tables of entry inodes: directories, regular files, links (fs/proc/generic.cpp,
// fs/proc/inode.cpp).
extern const inode_ops proc_dir_inode_ops;
extern const file_ops proc_dir_file_ops;
extern const inode_ops proc_file_inode_ops;
extern const inode_ops proc_link_inode_ops;

inline bool pde_is_permanent(const proc_dir_entry *pde) { return pde->flags & PDE_PERMANENT; }
inline proc_dir_entry *pde_get(proc_dir_entry *pde)
{
    refcount_inc(&pde->ref_count);
    return pde;
}

// Use counting (fs/proc/inode.cpp): true when the caller may enter the entry.
bool use_pde(proc_dir_entry *pde);
void unuse_pde(proc_dir_entry *pde);
void proc_entry_rundown(proc_dir_entry *pde);

// The tree (fs/proc/generic.cpp).
int proc_readdir_de(struct file *file, dir_context *ctx, proc_dir_entry *de);
dentry *proc_lookup_de(inode *dir, dentry *dentry, proc_dir_entry *de);
dentry *proc_lookup(inode *dir, dentry *dentry, unsigned int flags);
int proc_readdir(struct file *file, dir_context *ctx);
int proc_getattr(struct mnt_idmap *idmap, const struct path *path, struct stat_attrs *stat, u32 request_mask,
                 unsigned int query_flags);
int proc_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);

// Inodes (fs/proc/inode.cpp).
inode *proc_get_inode(super_block *sb, proc_dir_entry *de);
void proc_init_kmemcache();
extern const super_ops proc_sops;
void proc_invalidate_siblings_dcache(hlist_head *inodes, spinlock_t *lock);

// /proc/sys (fs/proc/proc_sysctl.cpp): an evicted inode leaves its table's header.
void proc_sys_evict_inode(inode *inode, ctl_table_header *head);

// The self and thread-self links (fs/proc/self.cpp, fs/proc/thread_self.cpp).
extern u32 self_inum;
extern u32 thread_self_inum;
void proc_self_init();
void proc_thread_self_init();
int proc_setup_self(super_block *sb);
int proc_setup_thread_self(super_block *sb);
int proc_setup_link(super_block *s, const char *name, u32 ino, const inode_ops *iops);

// The process part of the root (fs/proc/base.cpp).
dentry *proc_pid_lookup(dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, dir_context *ctx);

// Root positions of the process part.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

} // namespace vorel

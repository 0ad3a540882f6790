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
struct seq_file;
struct mm_struct;
struct task_struct;
struct mnt_idmap;
struct iattr;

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
// Frees an entry that holds no inode number (never registered, or its registration failed).
void pde_free(proc_dir_entry *pde);
inline proc_dir_entry *pde_get(proc_dir_entry *pde)
{
    refcount_inc(&pde->ref_count);
    return pde;
}

// Use counting (fs/proc/inode.cpp): true when the caller may enter the entry.
bool use_pde(proc_dir_entry *pde);
void unuse_pde(proc_dir_entry *pde);
// /proc/devices, made at the file-system initcall level.
int proc_devices_init();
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

// The "ns" directory of a process or thread (fs/proc/namespaces.cpp).
extern const inode_ops proc_ns_dir_inode_operations;
extern const file_ops proc_ns_dir_operations;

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

// Per-process objects (fs/proc/base.cpp): the pid an inode shows, its live thread (referenced,
// or null), the owner of an object of the mode, the inode's owner refresh, a new inode of the
// mode (null when the task has no pid any more), the unlinking of an evicted directory inode
// from its pid, the hidepid rule at a level (1 entering, 2 seeing), the chmod refusal, the
// access of a thread's "comm", one listing entry, and the link counts set at start-up.
inline struct pid *proc_pid(const inode *inode) { return PROC_I(inode)->pid; }
// A task keeps its thread pid until it is released.
inline bool pid_alive(const task_struct *p) { return p->thread_pid != nullptr; }
task_struct *get_proc_task(const inode *inode);
void task_dump_owner(task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
void pid_update_inode(task_struct *task, inode *inode);
inode *proc_pid_make_inode(super_block *sb, task_struct *task, umode_t mode);
void proc_pid_evict_inode(proc_inode *ei);
bool has_pid_permissions(proc_sb_info *fs_info, task_struct *task, u32 hide_pid_min);
int proc_nochmod_setattr(struct mnt_idmap *idmap, struct dentry *d, struct iattr *attr);
// The per-process "net" directory (fs/proc/proc_net.cpp).
extern const inode_ops proc_net_inode_operations;
extern const file_ops proc_net_operations;
int pid_getattr(struct mnt_idmap *idmap, const path *p, stat_attrs *stat, u32 request_mask, unsigned int flags);
int proc_tid_comm_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
bool proc_fill_cache(struct file *file, dir_context *ctx, const char *name, unsigned int len,
                     dentry *(*instantiate)(dentry *, task_struct *, const void *), task_struct *task,
                     const void *ptr);
void set_proc_pid_nlink();
// The seek of files whose positions are addresses or frame numbers ("mem", the page-frame
// files): whence 0 or 1 only, any 32-bit position answered as a success.
loff_t mem_lseek(struct file *file, loff_t offset, int whence);
extern const dentry_ops pid_dentry_operations;
int pid_delete_dentry(const dentry *d);
// The links of a process directory ("cwd", "exe", a descriptor's): following and reading need
// read-trace access to the task; the resolver is the inode's op (fs/proc/base.cpp).
const char *proc_pid_get_link(dentry *d, inode *inode, delayed_call *done);
int proc_pid_readlink(dentry *d, char *buffer, int buflen);
extern const inode_ops proc_pid_link_inode_operations;
// The address space of the inode's task for a file that keeps it between reads: a record
// reference, null when the task has none, or an error (-ESRCH without a task).
mm_struct *proc_mem_open(inode *inode, unsigned int mode);
// Stores proc_mem_open's address space in the file: its error, or -ESRCH for none
// (fs/proc/base.cpp); the release drops the record count again.
int __mem_open(inode *inode, struct file *file, unsigned int mode);
int mem_release(inode *inode, struct file *file);

// The "fd" and "fdinfo" directories (fs/proc/fd.cpp); the permission of "fd" is also the one
// of "map_files".
extern const inode_ops proc_fd_inode_operations;
extern const file_ops proc_fd_operations;
extern const inode_ops proc_fdinfo_inode_operations;
extern const file_ops proc_fdinfo_operations;
int proc_fd_permission(struct mnt_idmap *idmap, inode *inode, int mask);

// The address-space files of a process or thread (fs/proc/task_mmu.cpp).
extern const file_ops proc_pid_maps_operations;
// The mount listings of a process (fs/proc_namespace.cpp).
extern const file_ops proc_mounts_operations;
extern const file_ops proc_mountinfo_operations;
extern const file_ops proc_mountstats_operations;
extern const file_ops proc_pid_smaps_operations;
extern const file_ops proc_pid_smaps_rollup_operations;
extern const file_ops proc_clear_refs_operations;
extern const file_ops proc_pagemap_operations;

// The stat, status and statm files of a process or thread (fs/proc/array.cpp), and what they
// print with: the state text of a task, a signal set, and a process's memory in the status
// lines, the statm numbers and the virtual size (fs/proc/task_mmu.cpp).
int proc_tgid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_tid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_statm(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
const char *get_task_state(task_struct *task);
void render_sigset_t(seq_file *m, const char *header, u64 set);
void proc_task_name(seq_file *m, task_struct *p, bool escape);
void task_mem(seq_file *m, mm_struct *mm);
unsigned long task_vsize(mm_struct *mm);
unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident);

// Root positions of the process part.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

} // namespace vorel

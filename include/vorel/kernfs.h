// kernfs: an in-memory tree of named nodes (directories, files, symbolic links) that kernel
// code builds and tears down, with active references that make removal wait for running file
// operations.  Each hierarchy has a root record with its inode-number map and locks.
#pragma once

#include <vorel/atomic.h>
#include <vorel/fs.h>
#include <vorel/idr.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <vorel/xattr.h>

namespace vorel {

struct seq_file;
struct poll_table_struct;
struct vm_area_struct;
struct vm_operations_struct;
struct simple_xattrs;
struct kernfs_open_node;
struct kernfs_iattrs;
struct namespace_common;

// Node types (low 4 bits of flags) and state bits.
enum kernfs_node_type : u16 {
    KERNFS_DIR = 0x0001,
    KERNFS_FILE = 0x0002,
    KERNFS_LINK = 0x0004,
};
constexpr u16 KERNFS_TYPE_MASK = 0x000f;
constexpr u16 KERNFS_FLAG_MASK = u16(~KERNFS_TYPE_MASK);
enum kernfs_node_flag : u16 {
    KERNFS_ACTIVATED = 0x0010,
    KERNFS_NS = 0x0020,
    KERNFS_HAS_SEQ_SHOW = 0x0040,
    KERNFS_HAS_MMAP = 0x0080,
    KERNFS_HIDDEN = 0x0200,
    KERNFS_SUICIDAL = 0x0400,
    KERNFS_SUICIDED = 0x0800,
    KERNFS_EMPTY_DIR = 0x1000,
    KERNFS_HAS_RELEASE = 0x2000,
    KERNFS_REMOVING = 0x4000,
};

// Root flags.
enum kernfs_root_flag : u32 {
    KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,
    KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
    KERNFS_ROOT_SUPPORT_EXPORTOP = 0x0004,
    KERNFS_ROOT_SUPPORT_USER_XATTR = 0x0008,
    KERNFS_ROOT_INVARIANT_PARENT = 0x0010,
};

// The active count of a deactivated node with nothing running on it.
constexpr int KN_DEACTIVATED_BIAS = int(0x80000001u);

struct kernfs_root;
struct kernfs_ops;
struct kernfs_open_file;

struct kernfs_elem_dir {
    unsigned long subdirs;
    rbtree_root children;
    kernfs_root *root;
    unsigned long rev;
};

struct kernfs_node;
struct kernfs_elem_symlink {
    kernfs_node *target_kn;
};

struct kernfs_elem_attr {
    const kernfs_ops *ops;
    kernfs_open_node *open;
    loff_t size;
    kernfs_node *notify_next;
};

struct kernfs_node {
    atomic_t count;
    atomic_t active;
    kernfs_node *parent;
    const char *name;
    rbtree_node rb;
    const namespace_common *ns;
    unsigned int hash;
    u16 flags;
    umode_t mode;
    union {
        kernfs_elem_dir dir;
        kernfs_elem_symlink symlink;
        kernfs_elem_attr attr;
    };
    u64 id;
    void *priv;
    kernfs_iattrs *iattr;
    rcu_head rcu;
};

struct kernfs_syscall_ops {
    int (*show_options)(seq_file *sf, kernfs_root *root);
    int (*mkdir)(kernfs_node *parent, const char *name, umode_t mode);
    int (*rmdir)(kernfs_node *kn);
    int (*rename)(kernfs_node *kn, kernfs_node *new_parent, const char *new_name);
    int (*show_path)(seq_file *sf, kernfs_node *kn, kernfs_root *root);
};

struct kernfs_root {
    kernfs_node *kn;
    unsigned int flags;
    idr ino_idr;
    u32 last_id_lowbits;
    u32 id_highbits;
    const kernfs_syscall_ops *syscall_ops;
    list_head supers;
    wait_queue_head deactivate_waitq;
    rwsem kernfs_rwsem;
    rwsem kernfs_iattr_rwsem;
    rwsem kernfs_supers_rwsem;
    rcu_head rcu;
};

// One open file of a kernfs file node.
struct kernfs_open_file {
    kernfs_node *kn;
    struct file *file;
    seq_file *seq; // the open file's seq_file
    void *priv;
    mutex mutex_;
    mutex prealloc_mutex;
    int event;
    list_head list;
    char *prealloc_buf;
    size_t atomic_write_len;
    bool mmapped : 1;
    bool released : 1;
    const vm_operations_struct *vm_ops; // the owner's operations of the mapped areas
};

struct kernfs_ops {
    int (*open)(kernfs_open_file *of);
    void (*release)(kernfs_open_file *of);
    int (*seq_show)(seq_file *sf, void *v);
    void *(*seq_start)(seq_file *sf, loff_t *ppos);
    void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(seq_file *sf, void *v);
    ssize_t (*read)(kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    size_t atomic_write_len;
    bool prealloc;
    ssize_t (*write)(kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    unsigned int (*poll)(kernfs_open_file *of, poll_table_struct *pt);
    int (*mmap)(kernfs_open_file *of, vm_area_struct *vma);
    loff_t (*llseek)(kernfs_open_file *of, loff_t offset, int whence);
};

// The per-node attribute record: owner and times (created on first need).
struct kernfs_iattrs {
    kuid_t ia_uid;
    kgid_t ia_gid;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    simple_xattrs *xattrs; // allocated on the first write
    simple_xattr_limits xattr_limits; // count and size of the "user." values
};

// One super block of a hierarchy: its private data, on the root's supers list.
struct kernfs_super_info {
    super_block *sb;
    kernfs_root *root;
    const namespace_common *ns; // the namespace tag
    list_head node;             // in root->supers
};

// What a kernfs user fills in its mount context before kernfs_get_tree.
struct kernfs_fs_context {
    kernfs_root *root;
    const namespace_common *ns_tag;
    unsigned long magic;
    bool new_sb_created;
};

inline kernfs_node_type kernfs_type(const kernfs_node *kn) { return kernfs_node_type(kn->flags & KERNFS_TYPE_MASK); }
// Active: operations may start on the node (it is not deactivated).
inline bool kernfs_active(const kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }
inline bool kernfs_ns_enabled(const kernfs_node *kn) { return kn->flags & KERNFS_NS; }
inline u32 kernfs_id_ino(u64 id) { return u32(id); }
inline u32 kernfs_id_gen(u64 id) { return u32(id >> 32); }
inline u32 kernfs_ino(const kernfs_node *kn) { return kernfs_id_ino(kn->id); }
inline u32 kernfs_gen(const kernfs_node *kn) { return kernfs_id_gen(kn->id); }
inline void kernfs_enable_ns(kernfs_node *kn) { kn->flags |= KERNFS_NS; }
inline bool kernfs_has_children(const kernfs_node *kn) { return kn && !RB_EMPTY_ROOT(&kn->dir.children); }

void kernfs_init();

kernfs_root *kernfs_create_root(const kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(kernfs_root *root);
kernfs_node *kernfs_root_to_node(kernfs_root *root);
unsigned int kernfs_root_flags(const kernfs_node *kn);
kernfs_root *kernfs_root_of(const kernfs_node *kn);

kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                             unsigned flags);
kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                  void *priv, const namespace_common *ns);
inline kernfs_node *kernfs_create_dir(kernfs_node *parent, const char *name, umode_t mode, void *priv)
{
    return kernfs_create_dir_ns(parent, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, priv, nullptr);
}
kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name);
kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                  loff_t size, const kernfs_ops *ops, void *priv, const namespace_common *ns);
kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target);
int kernfs_add_one(kernfs_node *kn);
void kernfs_activate(kernfs_node *kn);
void kernfs_show(kernfs_node *kn, bool show);

void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
kernfs_node *kernfs_get_active(kernfs_node *kn);
void kernfs_put_active(kernfs_node *kn);
void kernfs_break_active_protection(kernfs_node *kn);
void kernfs_unbreak_active_protection(kernfs_node *kn);
kernfs_node *kernfs_get_parent(kernfs_node *kn);

void kernfs_remove(kernfs_node *kn);
int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const namespace_common *ns);
inline int kernfs_remove_by_name(kernfs_node *parent, const char *name)
{
    return kernfs_remove_by_name_ns(parent, name, nullptr);
}
bool kernfs_remove_self(kernfs_node *kn);
// Gives the directory dir and its files (all its children, in the order given) the ids that
// removing them and making them again in that order would give: the files' ids and then the
// directory's go back to the allocator, then the directory and each file get the next ones.
// For a caller that would remove and make again the same nodes with the same names, modes and
// operations.  -EBUSY (nothing changed) unless every node is held by nobody but its tree, its
// children and the caller, is active and shown and has no attribute record of its own, and
// the directory holds exactly these files.  Out of memory for a new number: the error, with
// the nodes given new numbers keeping them and the others left with id 0 (their old numbers
// are back in the allocator); removing the nodes then frees only what they hold.
int kernfs_renew_ids(kernfs_node *dir, kernfs_node *const *files, unsigned n);
int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const namespace_common *new_ns);
inline int kernfs_rename(kernfs_node *kn, kernfs_node *new_parent, const char *new_name)
{
    return kernfs_rename_ns(kn, new_parent, new_name, kn->ns);
}

kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const namespace_common *ns);
inline kernfs_node *kernfs_find_and_get(kernfs_node *kn, const char *name)
{
    return kernfs_find_and_get_ns(kn, name, nullptr);
}
kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const namespace_common *ns);
kernfs_node *kernfs_find_and_get_node_by_id(kernfs_root *root, u64 id);

int kernfs_name(kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen);
inline int kernfs_path(kernfs_node *kn, char *buf, size_t buflen) { return kernfs_path_from_node(kn, nullptr, buf, buflen); }
void pr_cont_kernfs_name(kernfs_node *kn);
void pr_cont_kernfs_path(kernfs_node *kn);

// Attributes: owner and times of a node (stored in its attribute record).
int kernfs_setattr(kernfs_node *kn, const iattr *iattr);
int __kernfs_setattr(kernfs_node *kn, const iattr *iattr);
kernfs_iattrs *kernfs_iattrs_noalloc(kernfs_node *kn);

// Open files: the file operations of file inodes, and the poll an owner's poll slot may use.
extern const file_ops kernfs_file_fops;
unsigned int kernfs_generic_poll(kernfs_open_file *of, poll_table_struct *pt);
bool kernfs_should_drain_open_files(kernfs_node *kn);
void kernfs_drain_open_files(kernfs_node *kn);
// Raises a file's event count, wakes its pollers and queues the change for the watchers of
// its mounted super blocks; a node that is not a file warns and is left alone.
void kernfs_notify(kernfs_node *kn);

// Inodes, extended attributes and mounts.
inode *kernfs_get_inode(super_block *sb, kernfs_node *kn);
int kernfs_xattr_get(kernfs_node *kn, const char *name, void *value, size_t size);
int kernfs_xattr_set(kernfs_node *kn, const char *name, const void *value, size_t size, int flags);
int kernfs_get_tree(fs_context *fc);
void kernfs_free_fs_context(fs_context *fc);
void kernfs_kill_sb(super_block *sb);
kernfs_root *kernfs_root_from_sb(super_block *sb);
const namespace_common *kernfs_super_ns(super_block *sb);
dentry *kernfs_node_dentry(kernfs_node *kn, super_block *sb);
kernfs_node *kernfs_node_from_dentry(dentry *dentry);

} // namespace vorel

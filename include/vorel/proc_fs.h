// The proc file system's services to other subsystems: the tree of fixed /proc entries with
// its creation and removal calls (fs/proc/generic.cpp), the operations table of a regular
// /proc file, the inode-number allocator shared with namespace files, and the start-up of
// /proc (fs/proc/root.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/fs_types.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/refcount.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>

namespace vorel {

struct completion;
struct file;
struct file_ops;
struct inode;
struct inode_ops;
struct kiocb;
struct iov_iter;
struct poll_table_struct;
struct seq_file;
struct seq_operations;
struct vm_area_struct;

// Inode numbers of the dynamic range 0xf0000000..0xffffffff, for proc entries and namespace
// files: 0 with *inum set, or the allocator's error; and their release.
constexpr u32 PROC_DYNAMIC_FIRST = 0xf0000000;
int proc_alloc_inum(u32 *inum);
void proc_free_inum(u32 inum);

// The magic number of every proc instance.
constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;

// The flags word of a proc_ops table: the entry is never removed, and its calls skip the
// use counting.
constexpr u32 PROC_ENTRY_PERMANENT = 0x1;

// The operations of a regular /proc file, one per file operation of the same name; an empty
// slot takes the wrapper's default (fs/proc/inode.cpp).
struct proc_ops {
    u32 flags;
    int (*open)(inode *, struct file *);
    ssize_t (*read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*read_iter)(kiocb *, iov_iter *);
    ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
    loff_t (*lseek)(struct file *, loff_t, int);
    int (*release)(inode *, struct file *);
    unsigned int (*poll)(struct file *, poll_table_struct *);
    long (*ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, vm_area_struct *);
    unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long);
};

// Entry flags.
constexpr u8 PDE_PERMANENT = 0x01;
constexpr u8 PDE_HAS_READ_ITER = 0x02;
constexpr u8 PDE_HAS_LSEEK = 0x08;
constexpr u8 PDE_FORCE_LOOKUP = 0x80;

constexpr unsigned PROC_SHORT_NAME = 24; // names of up to 23 bytes live inside the entry

using proc_write_t = int (*)(struct file *, char *, size_t);

// One node of the /proc tree (slab cache "proc_dir_entry").
struct proc_dir_entry {
    atomic_t use_count;    // callers inside the entry's operations; negative once removal began
    refcount_t ref_count;  // the tree's, inodes' and walkers' references
    list_head openers;     // pde_opener records of files open through the entry
    spinlock_t openers_lock;
    completion *unload_done; // the remover's, signalled when the last caller leaves
    const inode_ops *entry_iops; // a directory without them is permanently empty
    union {
        const struct proc_ops *ops; // a regular file's operations
        const file_ops *dir_ops;  // a directory's file operations
    };
    union {
        const seq_operations *seq_ops;
        int (*show_fn)(seq_file *, void *);
    };
    proc_write_t write;
    void *data;            // the inode's private pointer; a link's target text (owned)
    u32 private_size;      // a sequence file's private area
    u32 inode_number;
    u32 nlink;
    kuid_t uid;
    kgid_t gid;
    s64 size;
    proc_dir_entry *parent; // the root points to itself
    rbtree_root children;   // by name length, then bytes
    rbtree_node sibling_node;
    char *name;
    u16 mode;
    u8 flags;
    u8 name_len;
    char short_name[PROC_SHORT_NAME];
};
static_assert(sizeof(proc_dir_entry) == 128 && offsetof(proc_dir_entry, short_name) == 100);

// The entry behind a proc inode, and its private data.
proc_dir_entry *PDE(const inode *inode);
void *pde_data(const inode *inode);

// Creation: the new entry or null (every refusal is warned).  A null parent is /proc; a name
// may reach an existing subdirectory ("fs/nfsd").
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data);
proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, proc_dir_entry *parent, void *data, bool force_lookup);
proc_dir_entry *proc_create_mount_point(const char *name);
proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops,
                                 void *data);
proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops);
proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data);
inline proc_dir_entry *proc_create_seq(const char *name, umode_t mode, proc_dir_entry *parent,
                                       const seq_operations *ops)
{
    return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *, void *), void *data);
inline proc_dir_entry *proc_create_single(const char *name, umode_t mode, proc_dir_entry *parent,
                                          int (*show)(seq_file *, void *))
{
    return proc_create_single_data(name, mode, parent, show, nullptr);
}
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target);

// Removal: waits for the entry's callers and closes the files still open on it.
void remove_proc_entry(const char *name, proc_dir_entry *parent);
// 0, -ENOENT or -EINVAL (a permanent entry in the way).
int remove_proc_subtree(const char *name, proc_dir_entry *parent);
void proc_remove(proc_dir_entry *de);

void proc_set_size(proc_dir_entry *de, loff_t size);
void proc_set_user(proc_dir_entry *de, kuid_t uid, kgid_t gid);
void *proc_get_parent_data(const inode *inode);
void pde_put(proc_dir_entry *pde);

// The write method of entries with a write callback: count bytes (1..4095) as a NUL-terminated
// kernel text.
ssize_t proc_simple_write(struct file *f, const char *ubuf, size_t size, loff_t *pos);

// The two tables of sequence and single-show files.
extern const proc_ops seq_file_proc_ops;
extern const proc_ops single_show_proc_ops;

// The decimal value of a process-directory name, or ~0u when it is none.
unsigned name_to_int(const char *name, unsigned len);

// Start-up: the caches, the fixed directories and the "proc" type.
void proc_root_init();

// The death of a task: the cached /proc directories of its pid become invalid.
struct pid;
void proc_flush_pid(struct pid *pid);
// The pid of a file open on a /proc/<pid> directory, or -EBADF for any other file.
struct pid *tgid_pidfd_to_pid(const struct file *file);

// What writes through /proc/<pid>/mem may do ("proc_mem.force_override"): 0 always, 1 when the
// writer may trace the process, 2 never.
extern int proc_mem_force_override;

// Directories of other subsystems made at start-up (fs/proc/proc_net.cpp, proc_tty.cpp,
// proc_sysctl.cpp): the network link, the tty directories and /proc/sys.
int proc_net_init();
// A network namespace's /proc/net anchor and "stat" directory (its per-namespace hooks): 0,
// -ENOMEM or -EEXIST; and their removal.
struct net;
int proc_net_ns_init(net *net);
void proc_net_ns_exit(net *net);
// A directory under a namespace's /proc/net tree (revalidated on every lookup).
inline proc_dir_entry *proc_net_mkdir(net *net, const char *name, proc_dir_entry *parent)
{
    return _proc_mkdir(name, 0, parent, net, true);
}
void proc_tty_init();
int proc_sys_init();

// The per-driver file of a tty driver with a text of its own ("tty/driver/NAME"), made when the
// tty core registers the driver and removed when it unregisters it.
struct tty_driver;
void proc_tty_register_driver(tty_driver *driver);
void proc_tty_unregister_driver(tty_driver *driver);

} // namespace vorel

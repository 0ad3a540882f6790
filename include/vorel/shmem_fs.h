// tmpfs: files that live in the page cache (and, under memory pressure, in swap), the mounted
// instances of type "tmpfs" and the kernel-internal instance behind shared anonymous memory
// (mm/shmem.cpp: the type, options, super block, inodes and accounting; mm/shmem_data.cpp: the
// data path; mm/shmem_dir.cpp: names, links and attributes).
#pragma once

#include <vorel/fs.h>
#include <vorel/libfs_dir.h>
#include <vorel/mm_types.h>
#include <vorel/softleaf.h>
#include <vorel/spinlock.h>
#include <vorel/time64.h>
#include <vorel/uidgid.h>

namespace vorel {

struct address_space;
struct vm_area_struct;
struct simple_xattrs;
struct wait_queue_head;
struct file;
struct vfsmount;
struct mnt_idmap;

constexpr unsigned long TMPFS_MAGIC = 0x01021994;
// Inode space one inode costs, and the directory sizes: empty, and the growth per entry.
constexpr u32 BOGO_INODE_SIZE = 1024;
constexpr loff_t BOGO_DIRENT_SIZE = 20;
constexpr loff_t SHMEM_EMPTY_DIR_SIZE = 40;
constexpr unsigned SHMEM_INO_BATCH = 1024;
// Symbolic links of up to this many bytes (with the terminating zero) keep their target in the
// inode.
constexpr size_t SHORT_SYMLINK_LEN = 128;
// The largest size of a file made for the kernel: the largest size of the instance.
constexpr loff_t SHMEM_MAX_BYTES = MAX_LFS_FILESIZE;

// Seals (the memfd sealing set of a file).
constexpr u32 F_SEAL_SEAL = 0x1;
constexpr u32 F_SEAL_SHRINK = 0x2;
constexpr u32 F_SEAL_GROW = 0x4;
constexpr u32 F_SEAL_WRITE = 0x8;
constexpr u32 F_SEAL_FUTURE_WRITE = 0x10;
constexpr u32 F_SEAL_EXEC = 0x20;

// Fallocate modes tmpfs takes.
constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;

// shmem_inode_info flags.
constexpr u32 SHMEM_F_NORESERVE = 0x1; // the size is charged page by page
constexpr u32 SHMEM_F_LOCKED = 0x2;    // locked in memory

// File attribute flags tmpfs keeps: the modifiable ones, the visible ones, the inherited ones.
constexpr u32 FS_IMMUTABLE_FL = 0x10;
constexpr u32 FS_APPEND_FL = 0x20;
constexpr u32 FS_NODUMP_FL = 0x40;
constexpr u32 FS_NOATIME_FL = 0x80;
constexpr u32 FS_CASEFOLD_FL = 0x40000000;
constexpr u32 SHMEM_FL_USER_VISIBLE = 0x4003dfff;
constexpr u32 SHMEM_FL_USER_MODIFIABLE = 0x400000f0;
constexpr u32 SHMEM_FL_INHERITED = 0x400000c0;

// One per super block.
struct shmem_sb_info {
    u32 block_limit;      // data pages allowed; 0: unlimited
    u64 blocks_used;      // data pages charged
    u32 inode_limit;      // inodes allowed; 0: unlimited
    u32 inode_space_free; // bytes of inode space left
    spinlock_t stat_lock; // guards the four above and the inode numbers
    umode_t root_mode;
    u8 huge_policy;
    kuid_t root_uid;
    kgid_t root_gid;
    bool wide_inode_numbers;
    bool no_swap;
    u64 next_inode_number;
    u64 *inode_number_batch; // the internal instance's per-processor next number
    void *memory_policy;
    spinlock_t shrinklist_lock;
    list_head shrinklist;
    unsigned long shrinklist_len;
};

// The private record of a mount or remount context.
struct tmpfs_options {
    u64 blocks;
    u64 inodes;
    void *memory_policy;
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    bool wide_inode_numbers;
    u32 huge;
    u32 seen;
    bool no_swap;
};
constexpr u32 SHMEM_SEEN_BLOCKS = 0x1;
constexpr u32 SHMEM_SEEN_INODES = 0x2;
constexpr u32 SHMEM_SEEN_HUGE = 0x4;
constexpr u32 SHMEM_SEEN_INUMS = 0x8;

// One per tmpfs inode, with the inode embedded.
struct shmem_inode_info {
    u32 seals;
    u32 flags;
    unsigned long allocated_pages; // pages charged (in the cache or in swap)
    unsigned long swapped_pages;   // pages in swap
    union {
        dir_offset_map dir_offsets; // directories
        struct {
            list_head shrinklist;
            list_head swap_link;
        };
    };
    timespec64 creation_time;
    simple_xattrs *xattrs;
    pgoff_t fallocate_end;
    u32 attr_flags;
    atomic_t stop_eviction;
    spinlock_t info_lock; // guards allocated_pages and swapped_pages
    inode vfs_inode;
};

inline shmem_inode_info *SHMEM_I(inode *inode) { return container_of(inode, shmem_inode_info, vfs_inode); }
inline shmem_sb_info *SHMEM_SB(super_block *sb) { return static_cast<shmem_sb_info *>(sb->s_fs_info); }

// The progress of a fallocate, published in the inode's private pointer while it runs.
struct fallocate_progress {
    wait_queue_head *waitq; // set while a hole is punched
    pgoff_t start;
    pgoff_t next;
    pgoff_t newly_allocated;
    pgoff_t not_swapped;
};

// Look-up modes of shmem_get_folio, in the order the comparisons rely on.
enum shmem_get_mode : int {
    SHMEM_GET_READ = 0,
    SHMEM_GET_NO_ALLOCATE = 1,
    SHMEM_GET_CACHE = 2,
    SHMEM_GET_WRITE = 3,
    SHMEM_GET_FALLOCATE = 4,
};

extern fs_type shmem_fs_type;
// A tmpfs mount context: default options (mode 01777, the caller's owner) and tmpfs's operations.
int shmem_init_fs_context(fs_context *fc);
// The kernel-internal instance (an error pointer when start-up failed).
extern vfsmount *shm_mnt;

// Start-up: the inode cache, the type, the internal mount and the sysfs directory.
void shmem_init();

// Instance accounting (mm/shmem.cpp).
int shmem_reserve_inode(super_block *sb, u64 *inop);
void shmem_free_inode(super_block *sb, size_t freed_ispace);
inode *__shmem_get_inode(struct mnt_idmap *idmap, super_block *sb, inode *dir, umode_t mode, u32 dev,
                         unsigned long flags);
int shmem_inode_acct_blocks(inode *inode, long pages);
void shmem_inode_unacct_blocks(inode *inode, long pages);
bool shmem_recalc_inode(inode *inode, long alloced, long swapped);
bool shmem_charge(inode *inode, long pages);
void shmem_uncharge(inode *inode, long pages);

// The data path (mm/shmem_data.cpp).
int shmem_get_folio_gfp(inode *inode, pgoff_t index, loff_t write_end, folio **foliop, shmem_get_mode mode,
                        gfp_t gfp, vm_fault *vmf, vm_fault_t *fault_type);
int shmem_get_folio(inode *inode, pgoff_t index, loff_t write_end, folio **foliop, shmem_get_mode mode);
int shmem_add_to_page_cache(folio *f, address_space *mapping, pgoff_t index, void *expected, gfp_t gfp);
// tmpfs and swap (mm/shmem_swap.cpp).  A value entry of a page whose read from swap failed.
constexpr unsigned long SHMEM_POISONED_ENTRY = 0x7c000002;
// Guards the list of inodes that may have pages in swap.
extern spinlock_t shmem_swaplist_lock;
// Brings the page whose swap value *foliop holds back from swap: 0 with the folio locked in the
// page cache, -EEXIST when the slot changed (look again), -EIO for a page lost to a failed
// read, -EINVAL for a value whose area is gone, -ENOMEM.
int shmem_swapin_folio(inode *inode, pgoff_t index, folio **foliop, shmem_get_mode mode, gfp_t gfp,
                       vm_fault *vmf, vm_fault_t *fault_type);
// Reclaim's write of a locked dirty tmpfs folio: 0 (given to swap, unlocked) or
// AOP_WRITEPAGE_ACTIVATE (kept dirty and locked).
struct swap_iocb;
int shmem_writeout(folio *f, swap_iocb **plug, list_head *folio_list);
// 0 when the index still holds exactly that swap value, else -1.
int shmem_confirm_swap(address_space *mapping, pgoff_t index, softleaf_t swap);
// Truncation's removal of a value entry at index (at most end): the pages freed, 0 or 1.
long shmem_free_swap(address_space *mapping, pgoff_t index, pgoff_t end, void *radswap);
// Bytes of a mapping (of [start, end)) or of an area in swap.
unsigned long shmem_partial_swap_usage(address_space *mapping, pgoff_t start, pgoff_t end);
unsigned long shmem_swap_usage(vm_area_struct *vma);
void shmem_undo_range(inode *inode, loff_t lstart, loff_t lend, bool unfalloc);
void shmem_truncate_range(inode *inode, loff_t lstart, loff_t lend);
long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
vm_fault_t shmem_fault(vm_fault *vmf);
folio *shmem_read_folio_gfp(address_space *mapping, pgoff_t index, gfp_t gfp);
page *shmem_read_mapping_page_gfp(address_space *mapping, pgoff_t index, gfp_t gfp);

// Unlinked files for the kernel: an open file or an error pointer.
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long vm_flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long vm_flags);
struct ucounts;
struct address_space;
// Locks (lock true) a tmpfs file's pages in memory, charging its size to uc's locked-memory
// limit (-ENOMEM when refused), or unlocks it, returning the charge to uc: 0 otherwise.
int shmem_lock(struct file *file, bool lock, ucounts *uc);
// Moves the folios of a mapping that is no longer unevictable back to the reclaimable lists.
void shmem_unlock_mapping(address_space *mapping);
struct file *shmem_file_setup_with_mnt(vfsmount *mnt, const char *name, loff_t size, unsigned long vm_flags);

// Makes a shared anonymous area an area of a fresh unlinked file: 0 or a negative error.
int shmem_zero_setup(vm_area_struct *vma);
// The same for the description of a mapping being made: the new file replaces the
// description's (and carries its own reference).
int shmem_zero_setup_desc(vm_area_desc *desc);

// Whether a page cache is a tmpfs file's; whether an area is backed by tmpfs, and by an
// unlinked file of shared anonymous memory.
bool shmem_mapping(const address_space *mapping);
bool vma_is_shmem(const vm_area_struct *vma);
bool vma_is_anon_shmem(const vm_area_struct *vma);

// The operation tables, shared between the files of tmpfs.
extern const address_space_ops shmem_aops;
extern const file_ops shmem_file_operations;
extern const inode_ops shmem_inode_operations;
extern const inode_ops shmem_dir_inode_operations;
extern const inode_ops shmem_special_inode_operations;
extern const inode_ops shmem_short_symlink_operations;
extern const inode_ops shmem_symlink_inode_operations;
extern const vm_operations_struct shmem_vm_ops;
extern const vm_operations_struct shmem_anon_vm_ops;
extern const xattr_handler *const shmem_xattr_handlers[];

// Applies the attribute flags to the inode flags (mm/shmem_dir.cpp).
void shmem_set_inode_flags(inode *inode, u32 fsflags);

} // namespace vorel

// The page descriptor: eight 32-bit words per page frame, in the global array mem_map indexed
// by page frame number.  A folio is a block of 2^order pages headed by a descriptor with the
// head flag; its tail pages point back at the head from their second word.
#pragma once

#include <vorel/atomic.h>
#include <vorel/atomic64.h>
#include <vorel/list.h>
#include <vorel/maple_tree.h>
#include <vorel/mutex.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock_types.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct page {
    unsigned long flags;  // page-flag bits 0-20; bit 31 the zone index
    list_head lru;        // free, LRU or per-CPU list link; in a tail page next is the head | 1
    void *mapping;        // owner; TAIL_MAPPING in tail pages
    unsigned long index;  // offset within the owner
    unsigned long private_; // owner data; the order of a free block's first page
    atomic_t _mapcount;   // -1 unmapped; below -0x1000000 the top byte is a page type
    atomic_t _refcount;
};
static_assert(sizeof(page) == 32, "a page descriptor is eight words");

// A folio is its head page.
struct folio {
    page p;
};

constexpr uintptr_t TAIL_MAPPING = 0x400;
// The mark in a new block's list link (word 1) that it came from the emergency reserves.
constexpr unsigned long PAGE_PFMEMALLOC_MARK = 2;

// The MMU context of an address space: its context number (-1 when it has none), the
// segment-register value of its first segment (arch/powerpc/mm/mmu_context.cpp) and the user
// address of its vDSO image (0: none mapped; arch/powerpc/kernel/vdso_mm.cpp).
struct mm_context_t {
    long id;
    unsigned long sr0;
    unsigned long vdso;
};

struct file;
struct binfmt;
struct user_namespace;
struct mmu_notifier_subscriptions;
struct futex_private_hash;

// The resident-set counters of an address space: file pages, anonymous pages, swap entries and
// shared-memory pages.
enum : unsigned {
    MM_FILEPAGES = 0,
    MM_ANONPAGES = 1,
    MM_SWAPENTS = 2,
    MM_SHMEMPAGES = 3,
    NR_MM_COUNTERS = 4,
};

// The room kept for the auxiliary vector exec builds: 80 words.
constexpr unsigned AT_VECTOR_SIZE = 80;

// An address space.  mm_users counts the tasks using it; mm_count the references to the record
// itself (the users together hold one, and each kernel thread that borrows it as its active
// address space holds one).  The record is freed when mm_count reaches 0.  The areas live in
// mm_mt, keyed by address range, under the mmap lock; the page-table lock orders changes of
// the user page tables.  The kernel's own (init_mm) also records where the image's text and
// data lie.
struct kioctx_table;
struct mm_struct {
    maple_tree mm_mt;          // the areas (vm_area_struct), indexed by address
    unsigned long mmap_base;   // where the unmapped-area search starts (top-down: below it)
    unsigned long task_size;   // the end of the user address space
    u32 *pgd;                  // the page directory (kernel address)
    atomic_t membarrier_state; // registered membarrier commands
    atomic_t mm_users;
    atomic_t mm_count;
    int map_count;              // areas in the tree
    spinlock_t page_table_lock; // changes of the user page tables
    // The mmap lock: area lookups hold it for reading, changes of the areas for writing.  A
    // zeroed record is an unlocked one.
    rwsem mmap_lock;
    list_head mmlist;           // on the list of address spaces with swap entries
    unsigned long hiwater_rss;  // the largest resident-set size seen (pages)
    unsigned long hiwater_vm;   // the largest total_vm seen
    // Pages of the areas: all, locked, pinned, private writable, executable, stacks.
    unsigned long total_vm, locked_vm;
    atomic64_t pinned_vm;
    unsigned long data_vm, exec_vm, stack_vm;
    unsigned long def_flags; // area flags added to every new area
    spinlock_t arg_lock;     // the argument and environment bounds
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_brk, brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    unsigned long saved_auxv[AT_VECTOR_SIZE];
    s64 rss_stat[NR_MM_COUNTERS]; // resident pages by kind (MM_FILEPAGES ...)
    atomic_long_t pgtables_bytes; // bytes of the user page tables
    mm_context_t context;
    unsigned long flags;      // MMF_ bits
    unsigned long cpu_bitmap; // the CPUs the address space has run on (bit 0: CPU 0)
    file *exe_file;           // the executable, or null
    struct binfmt *binfmt;    // the binary format that loaded it
    user_namespace *user_ns;  // the owning user namespace
    mmu_notifier_subscriptions *notifier_subscriptions;
    // Private futexes: the hash, a replacement waiting for the old one's users, and the
    // reference counting that decides when the swap happens.
    mutex futex_hash_lock;
    futex_private_hash *futex_phash;
    futex_private_hash *futex_phash_new;
    unsigned long futex_batches; // RCU grace-period cookie of the last switch
    rcu_head futex_rcu;
    atomic_long_t futex_atomic;
    unsigned int *futex_ref;
    work_item async_put_work; // the teardown of mmput_async
    atomic_t tlb_flush_pending; // TLB gathers running on the address space
    // Raised before and after fork write-protects a copy-on-write area: an odd value means a
    // copy is under way (lockless page lookups retry).
    unsigned long write_protect_seq;
    // The asynchronous-I/O contexts (fs/aio.cpp): read under RCU, changed under ioctx_lock.
    spinlock_t ioctx_lock;
    kioctx_table *ioctx_table;
};

// mm_struct.flags.
constexpr unsigned MMF_OOM_SKIP_BIT = 21;     // reaped, or not worth reaping
constexpr unsigned MMF_UNSTABLE_BIT = 22;     // being reaped: its pages may be gone
constexpr unsigned MMF_OOM_REAP_QUEUED_BIT = 25; // handed to the out-of-memory reaper once
constexpr unsigned long MMF_OOM_SKIP = 1ul << MMF_OOM_SKIP_BIT;
constexpr unsigned long MMF_UNSTABLE = 1ul << MMF_UNSTABLE_BIT;
constexpr unsigned long MMF_OOM_REAP_QUEUED = 1ul << MMF_OOM_REAP_QUEUED_BIT;
constexpr unsigned MMF_MULTIPROCESS_BIT = 26; // shared by processes other than threads of one group
constexpr unsigned long MMF_DUMP_FILTER_DEFAULT = 0xcc; // the core-dump filter of a new address space
constexpr unsigned long MMF_DISABLE_THP_EXCEPT_ADVISED = 0x800000; // huge pages only where advised
constexpr unsigned long MMF_DISABLE_THP = 0x1000000;                // no transparent huge pages
constexpr unsigned long MMF_HAS_MDWE = 0x10000000; // deny mappings both writable and executable
constexpr unsigned long MMF_HAS_MDWE_NO_INHERIT = 0x20000000; // ... not passed on to a copy
constexpr unsigned long MMF_INIT_MASK = 0xd18007ff; // the bits a new address space takes from its creator
constexpr unsigned long MMF_TOPDOWN = 0x80000000;  // new mappings are placed top-down
constexpr unsigned long MMF_HAS_PINNED = 0x8000000; // pages of it have been pinned

struct vm_area_struct;
struct vm_fault;
struct file;
struct address_space;
using vm_fault_t = unsigned int;

// An area's operations; an empty slot means "not provided".
struct vm_operations_struct {
    void (*open)(vm_area_struct *area);  // a copy of the area was made
    void (*close)(vm_area_struct *area); // the area is torn down
    int (*mapped)(unsigned long start, unsigned long end, unsigned long pgoff, const file *f,
                  void **vm_private_data); // after the mapping was made (no instance)
    int (*may_split)(vm_area_struct *area, unsigned long addr); // non-zero: the split's error
    int (*mremap)(vm_area_struct *area);                         // after the area moved
    int (*mprotect)(vm_area_struct *area, unsigned long start, unsigned long end,
                    unsigned long newflags); // protection-change veto (no instance)
    vm_fault_t (*fault)(vm_fault *vmf);
    vm_fault_t (*huge_fault)(vm_fault *vmf, unsigned order); // (no instance)
    vm_fault_t (*map_pages)(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
    unsigned long (*pagesize)(vm_area_struct *area);
    vm_fault_t (*page_mkwrite)(vm_fault *vmf);
    vm_fault_t (*pfn_mkwrite)(vm_fault *vmf); // (no instance)
    int (*access)(vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
    const char *(*name)(vm_area_struct *area);
};

// A mapping of an address space: [start, end), page aligned, with its area flags (VM_), the
// PTE protection they give, its operations (null for a plain anonymous area), the file page at
// start, the file (null for anonymous memory, else referenced by the area) and the owner's
// data.  Anonymous pages hang off anon and the chain records on anon_chain (mm/rmap); a file
// area sits in its mapping's i_mmap interval tree by shared_node, keyed by its page range, with
// the largest last page index of its subtree in shared_last.  While the record is free in its
// cache, start holds the cache's free-list pointer.
struct anon_vma;
struct vm_area_struct {
    unsigned long start;
    unsigned long end;
    mm_struct *mm;
    u32 page_prot;
    unsigned long flags;
    list_head anon_chain;
    anon_vma *anon;
    const vm_operations_struct *ops;
    unsigned long pgoff;
    struct file *file;
    void *private_data;
    atomic_t ra_info; // swap readahead hint
    rbtree_node shared_node;
    unsigned long shared_last;
};
static_assert(sizeof(vm_area_struct) == 68, "the area record is 68 bytes");
static_assert(offsetof(vm_area_struct, start) == 0 && offsetof(vm_area_struct, anon_chain) == 20 &&
              offsetof(vm_area_struct, ops) == 32 && offsetof(vm_area_struct, ra_info) == 48 &&
              offsetof(vm_area_struct, shared_node) == 52 && offsetof(vm_area_struct, shared_last) == 64);

// What a file's mmap preparation asks to be done once the area exists: nothing, a raw-frame
// remap (the I/O form and the simple physical-range form become one during preparation), or
// kernel pages mapped in.  The hooks run after the action: success gets the new area, error
// gets the action's error and gives the mapping's.
enum mmap_action_type : unsigned {
    MMAP_NOTHING = 0,
    MMAP_REMAP_PFN = 1,
    MMAP_IO_REMAP_PFN = 2,
    MMAP_SIMPLE_IO_REMAP = 3,
    MMAP_MAP_KERNEL_PAGES = 4,
};

struct mmap_action {
    mmap_action_type type;
    union {
        // Raw frames from start_pfn over [start, start + size), with that protection.
        struct {
            unsigned long start;
            unsigned long start_pfn;
            unsigned long size;
            u32 pgprot;
        } remap;
        // Physical memory [phys_start, phys_start + len) over the whole area.
        struct {
            u32 phys_start;
            unsigned long len;
        } simple_ioremap;
        // nr_pages kernel pages from start.
        struct {
            unsigned long start;
            page **pages;
            unsigned long nr_pages;
        } map_kernel;
    };
    int (*success_hook)(vm_area_struct *vma);
    int (*error_hook)(int err);
    // The new area stays out of its file's reverse map (the i_mmap lock is held) until the
    // action is complete.
    bool hide_from_rmap_until_complete;
};

// A mapping about to be made, described to a file's mmap preparation before the area exists:
// the range, page offset, file and mapping, flags and protection are the request's; the
// preparation may change the page offset, flags, protection and file (a new file comes with
// its own reference), choose the operations and private data, and ask for an action.
struct vm_area_desc {
    mm_struct *mm;
    struct file *file;
    unsigned long start;
    unsigned long end;
    unsigned long pgoff;
    struct file *vm_file; // the file the area will hold: file, unless the preparation changed it
    address_space *mapping;
    unsigned long vm_flags;
    u32 page_prot;
    const vm_operations_struct *vm_ops;
    void *private_data;
    mmap_action action;
};

// Area flags.
constexpr unsigned long VM_NONE = 0;
constexpr unsigned long VM_READ = 0x1, VM_WRITE = 0x2, VM_EXEC = 0x4, VM_SHARED = 0x8;
constexpr unsigned long VM_MAYREAD = 0x10, VM_MAYWRITE = 0x20, VM_MAYEXEC = 0x40, VM_MAYSHARE = 0x80;
constexpr unsigned long VM_GROWSDOWN = 0x100;
constexpr unsigned long VM_UFFD_MISSING = 0x200;
constexpr unsigned long VM_PFNMAP = 0x400;
constexpr unsigned long VM_MAYBE_GUARD = 0x800;
constexpr unsigned long VM_UFFD_WP = 0x1000;
constexpr unsigned long VM_LOCKED = 0x2000;
constexpr unsigned long VM_IO = 0x4000;
constexpr unsigned long VM_SEQ_READ = 0x8000, VM_RAND_READ = 0x10000;
constexpr unsigned long VM_DONTCOPY = 0x20000;
constexpr unsigned long VM_DONTEXPAND = 0x40000;
constexpr unsigned long VM_LOCKONFAULT = 0x80000;
constexpr unsigned long VM_ACCOUNT = 0x100000;
constexpr unsigned long VM_NORESERVE = 0x200000;
constexpr unsigned long VM_HUGETLB = 0x400000;
constexpr unsigned long VM_SYNC = 0x800000;
constexpr unsigned long VM_ARCH_1 = 0x1000000, VM_DROPPABLE = 0x1000000;
constexpr unsigned long VM_WIPEONFORK = 0x2000000;
constexpr unsigned long VM_DONTDUMP = 0x4000000;
constexpr unsigned long VM_MIXEDMAP = 0x10000000;
constexpr unsigned long VM_HUGEPAGE = 0x20000000, VM_NOHUGEPAGE = 0x40000000;
constexpr unsigned long VM_MERGEABLE = 0x80000000;
// Masks: areas that never merge nor lock; the access bits; the locking bits.
constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;
constexpr unsigned long VM_ACCESS_FLAGS = VM_READ | VM_WRITE | VM_EXEC;
constexpr unsigned long VM_LOCKED_MASK = VM_LOCKED | VM_LOCKONFAULT;
static_assert(VM_SPECIAL == 0x10044400 && VM_LOCKED_MASK == 0x82000);
// The flags of a new stack or data area; exec joins them when the task's personality has the
// read-implies-exec bit.
constexpr unsigned long VM_DATA_FLAGS_NOEXEC = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned long READ_IMPLIES_EXEC = 0x400000;
constexpr unsigned long vm_data_default_flags(unsigned long personality)
{
    return VM_DATA_FLAGS_NOEXEC | ((personality & READ_IMPLIES_EXEC) ? VM_EXEC : 0);
}

// A fault request, on the stack of the faulting path.  The first five words are set when it is
// built; the rest start at 0.
struct vm_fault {
    vm_area_struct *vma;
    gfp_t gfp_mask;
    unsigned long pgoff;        // file page of the faulting page
    unsigned long address;      // the faulting address rounded down to a page
    unsigned long real_address; // as reported
    unsigned flags;             // FAULT_REQ_
    u32 *pmd;                   // the directory entry
    u32 orig_pte;               // the entry seen at the start (FAULT_REQ_ORIG_PTE_VALID)
    struct page *cow_page;      // a page for the fault operation to fill (private file areas)
    struct page *page;          // the page to map, set by the fault operation
    u32 *pte;                   // the entry, or null while there is no table
    spinlock_t *ptl;            // the page-table lock held with pte
    u32 *prealloc_pte;          // a table allocated before the fault operation
};

// Fault flags.
constexpr unsigned FAULT_REQ_WRITE = 0x0001;
constexpr unsigned FAULT_REQ_MKWRITE = 0x0002;
constexpr unsigned FAULT_REQ_MAY_RETRY = 0x0004;
constexpr unsigned FAULT_REQ_NO_WAIT = 0x0008;
constexpr unsigned FAULT_REQ_KILLABLE = 0x0010;
constexpr unsigned FAULT_REQ_RETRIED = 0x0020;
constexpr unsigned FAULT_REQ_USER = 0x0040;
constexpr unsigned FAULT_REQ_REMOTE = 0x0080;
constexpr unsigned FAULT_REQ_EXEC = 0x0100;
constexpr unsigned FAULT_REQ_INTERRUPTIBLE = 0x0200;
constexpr unsigned FAULT_REQ_UNSHARE = 0x0400;
constexpr unsigned FAULT_REQ_ORIG_PTE_VALID = 0x0800;
constexpr unsigned FAULT_REQ_VMA_LOCK = 0x1000;
// What the processor's fault entry passes, before the write and fetch bits.
constexpr unsigned FAULT_REQ_DEFAULT = FAULT_REQ_MAY_RETRY | FAULT_REQ_KILLABLE | FAULT_REQ_INTERRUPTIBLE;

// Fault results (0: done).
constexpr vm_fault_t VM_FAULT_OOM = 0x0001;
constexpr vm_fault_t VM_FAULT_BUS_ERROR = 0x0002;
constexpr vm_fault_t VM_FAULT_MAJOR_IO = 0x0004;
constexpr vm_fault_t VM_FAULT_POISONED = 0x0010;
constexpr vm_fault_t VM_FAULT_POISONED_LARGE = 0x0020;
constexpr vm_fault_t VM_FAULT_SEGV = 0x0040;
constexpr vm_fault_t VM_FAULT_NO_PAGE = 0x0100;
constexpr vm_fault_t VM_FAULT_PAGE_LOCKED = 0x0200;
constexpr vm_fault_t VM_FAULT_RETRY_LATER = 0x0400;
constexpr vm_fault_t VM_FAULT_FALL_BACK = 0x0800;
constexpr vm_fault_t VM_FAULT_COW_DONE = 0x1000;
constexpr vm_fault_t VM_FAULT_NEED_SYNC = 0x2000;
constexpr vm_fault_t VM_FAULT_FINISHED = 0x4000;
constexpr vm_fault_t VM_FAULT_ERROR_MASK = 0x0873;
constexpr vm_fault_t VM_FAULT_ERROR_OR_NOPAGE = 0x0973;
constexpr vm_fault_t VM_FAULT_ERROR_NOPAGE_RETRY = 0x0d73;
constexpr vm_fault_t VM_FAULT_ERROR_NOPAGE_RETRY_COW = 0x1d73;

// A mapping the kernel installs (the vDSO's): its name, its pages (a null-terminated array,
// mapped from the area's first page), or a fault hook of its own, and hooks run when the area
// is moved or torn down.
struct vm_special_mapping {
    const char *name;
    page **pages;
    vm_fault_t (*fault)(const vm_special_mapping *sm, vm_area_struct *vma, vm_fault *vmf);
    int (*mremap)(const vm_special_mapping *sm, vm_area_struct *new_vma);
    void (*close)(const vm_special_mapping *sm, vm_area_struct *vma);
};

// The kernel's own address space: the boot task's and every kernel thread's active one
// (mm/init_mm.cpp).
extern mm_struct init_mm;

// The address-space randomisation level: 0 none, 1 stacks, the mmap base and the vDSO, 2 the
// heap too (mm/memory.cpp).
extern int randomize_va_space;

// The last reference to the record went: its page directory, context and record are freed
// (kernel/fork.cpp).
void __mmdrop(mm_struct *mm);
inline void mmgrab(mm_struct *mm) { atomic_inc(&mm->mm_count); }
inline void mmdrop(mm_struct *mm)
{
    if (atomic_dec_return(&mm->mm_count) == 0)
        __mmdrop(mm);
}
// The references of a borrowed (lazy) address space are ordinary ones on this processor.
inline void mmgrab_lazy_tlb(mm_struct *mm) { mmgrab(mm); }
inline void mmdrop_lazy_tlb(mm_struct *mm) { mmdrop(mm); }
// A user reference on an address space whose users have not all gone; false once they have.
inline bool mmget_not_zero(mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }

// Word n (0-7) of a descriptor, for the fields folios overlay on their tail pages.
inline unsigned long &page_word(page *p, unsigned n) { return reinterpret_cast<unsigned long *>(p)[n]; }
inline unsigned long page_word(const page *p, unsigned n) { return reinterpret_cast<const unsigned long *>(p)[n]; }

} // namespace vorel

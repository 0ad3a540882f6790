// The page descriptor: eight 32-bit words per page frame, in the global array mem_map indexed
// by page frame number.  A folio is a block of 2^order pages headed by a descriptor with the
// head flag; its tail pages point back at the head from their second word.
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/types.h>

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

// An address space.  mm_users counts the tasks using it; mm_count the references to the record
// itself (the users together hold one, and each kernel thread that borrows it as its active
// address space holds one).  The record is freed when mm_count reaches 0.  The kernel's own
// (init_mm) also records where the image's text and data lie.
// The MMU context of an address space: its context number (-1 when it has none) and the
// segment-register value of its first segment (arch/powerpc/mm/mmu_context.cpp).
struct maple_tree;

struct mm_context_t {
    long id;
    unsigned long sr0;
};

struct mm_struct {
    atomic_t mm_users;
    atomic_t mm_count;
    atomic_t membarrier_state; // registered membarrier commands
    unsigned long start_code, end_code, end_data, brk;
    u32 *pgd;               // the page directory (kernel address)
    mm_context_t context;
    unsigned long cpu_bitmap; // the CPUs the address space has run on (bit 0: CPU 0)
    maple_tree *mm_mt;        // the areas (vm_area_struct), indexed by address; may be null
};

// A mapping of an address space: [vm_start, vm_end) with its VM_ flags and the PTE protection
// they give.
struct vm_area_struct {
    unsigned long vm_start, vm_end;
    mm_struct *vm_mm;
    unsigned long vm_flags;
    u32 vm_page_prot;
};

constexpr unsigned long VM_READ = 0x1, VM_WRITE = 0x2, VM_EXEC = 0x4, VM_SHARED = 0x8;

// The kernel's own address space: the boot task's and every kernel thread's active one
// (mm/init_mm.cpp).
extern mm_struct init_mm;

// The address-space randomisation level: 0 none, 1 stacks, the mmap base and the vDSO, 2 the
// heap too (mm/memory.cpp).
extern int randomize_va_space;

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

// Word n (0-7) of a descriptor, for the fields folios overlay on their tail pages.
inline unsigned long &page_word(page *p, unsigned n) { return reinterpret_cast<unsigned long *>(p)[n]; }
inline unsigned long page_word(const page *p, unsigned n) { return reinterpret_cast<const unsigned long *>(p)[n]; }

} // namespace vorel

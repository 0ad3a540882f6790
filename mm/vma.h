// Changing the shape of areas (mm/vma.cpp): merging a new range with its neighbours, merging
// or splitting an existing range whose attributes change, growing and shrinking, and the copy
// of an area elsewhere.  Every change runs in three steps (prepare, change, complete) with the
// tree nodes it needs allocated beforehand, so that the area tree, the file's i_mmap tree and
// the anon_vma trees change together and nothing can fail half-way.  The mmap lock is held for
// writing throughout.
#pragma once

#include <vorel/mm.h>
#include <vorel/rmap.h>

namespace vorel {

struct address_space;
struct anon_vma_name;
struct mempolicy;

enum merge_state : unsigned { VMA_MERGE_START = 0, VMA_MERGE_ERROR_NOMEM = 1, VMA_MERGE_NOMERGE = 2, VMA_MERGE_SUCCESS = 3 };

// merge_request.bits.
constexpr unsigned VMG_EXPAND_ONLY = 0x80;       // only prev may grow: next is never merged
constexpr unsigned VMG_ABORT_ON_OOM = 0x40;      // a failure leaves the state as it was
constexpr unsigned VMG_NO_UPROBE = 0x20;         // the change maps no new file text
constexpr unsigned VMG_SHIFT_MIDDLE_START = 0x10; // middle survives with a later start
constexpr unsigned VMG_SHIFT_NEXT_START = 0x08;   // next survives with an earlier start
constexpr unsigned VMG_DROP_MIDDLE = 0x04;
constexpr unsigned VMG_DROP_NEXT = 0x02;

// One merge or modification, on the caller's stack.
struct merge_request {
    mm_struct *mm;
    vma_iter *iter;
    vm_area_struct *prev;   // the area before the range, or null
    vm_area_struct *middle; // the area being modified (null for a new range)
    vm_area_struct *next;   // the area after the range
    vm_area_struct *target; // the area that holds the merged range
    unsigned long start, end;
    unsigned long pgoff;
    unsigned long flags;
    struct file *file;
    anon_vma *anon;
    mempolicy *policy;      // never compared: this system has no memory policies
    anon_vma_name *anon_name; // nor area names
    merge_state state;
    vm_area_struct *copy_source; // mremap's copy: the area copied
    unsigned bits;
};

// A request for [start, end) of mm at the iterator, with nothing decided yet.
inline merge_request merge_request_new(vma_iter *vmi, mm_struct *mm, vm_area_struct *prev, unsigned long start,
                                       unsigned long end, unsigned long flags, unsigned long pgoff)
{
    merge_request r = {};
    r.mm = mm;
    r.iter = vmi;
    r.prev = prev;
    r.start = start;
    r.end = end;
    r.flags = flags;
    r.pgoff = pgoff;
    r.state = VMA_MERGE_START;
    return r;
}

constexpr unsigned AREA_PREP_NO_UPROBE = 0x1;

// The areas and locks of one change: area's range changes, adjust's start moves, insert is
// added at completion, remove and remove2 are deleted.
struct area_prep {
    vm_area_struct *area;
    vm_area_struct *adjust;
    struct file *file;
    address_space *mapping;
    anon_vma *anon;
    vm_area_struct *insert;
    vm_area_struct *remove;
    vm_area_struct *remove2;
    unsigned bits;
};

// The steps of a change.
void init_multi_vma_prep(area_prep *vp, vm_area_struct *vma, const merge_request *vmg);
void vma_prepare(area_prep *vp);
void vma_complete(area_prep *vp, vma_iter *vmi, mm_struct *mm);
void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma);
// dst takes src's anon_vma when it has none; 0 or -ENOMEM.  *dup is set to dst when it did.
int dup_anon_vma(vm_area_struct *dst, vm_area_struct *src, vm_area_struct **dup);

// Merging a range not yet mapped: the merged area or null (state says why).
vm_area_struct *vma_merge_new_range(merge_request *vmg);
int vma_expand(merge_request *vmg);
int commit_merge(merge_request *vmg);

// Splitting vma at addr: below, the new area takes [start, addr), else [addr, end).
int __split_vma(vma_iter *vmi, vm_area_struct *vma, unsigned long addr, int new_below);
// The same, refused with -ENOMEM when the address space has max_map_count areas.
int split_vma(vma_iter *vmi, vm_area_struct *vma, unsigned long addr, int new_below);

// The area now covering exactly [start, end) of vma with the new attribute, merged with its
// neighbours where they allow, or an error pointer.
vm_area_struct *vma_modify_flags(vma_iter *vmi, vm_area_struct *prev, vm_area_struct *vma, unsigned long start,
                                 unsigned long end, unsigned long *flags);
vm_area_struct *vma_modify_name(vma_iter *vmi, vm_area_struct *prev, vm_area_struct *vma, unsigned long start,
                                unsigned long end, anon_vma_name *name);
// vma grown by delta bytes at its end, merged with the next area when it can be; or null.
vm_area_struct *vma_merge_extend(vma_iter *vmi, vm_area_struct *vma, unsigned long delta);
// vma cut to [start, end) on one side; 0 or -ENOMEM.
int vma_shrink(vma_iter *vmi, vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff);
// An area for [addr, addr + len) with *vmap's attributes, merged with neighbours when it can
// be; *need_rmap_locks says whether moving entries into it must hold the rmap locks.  Null on
// failure.
vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool *need_rmap_locks);
// An anon_vma a neighbour of vma would share with it, or null.
anon_vma *find_mergeable_anon_vma(vm_area_struct *vma);

} // namespace vorel

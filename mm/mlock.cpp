// Memory locking.  The system calls (mlock, mlock2, munlock, mlockall, munlockall) set the
// lock flags of areas, counted in VmLck against the memlock limit, and walk the page tables
// of each changed range to lock or unlock the folios already mapped there; the shared-memory
// lock charge counts locked shared memory per user.
//
// The mlock batch: folios to be locked (moved to the unevictable list), new folios to be
// locked as they join the lists, and folios to be unlocked, queued on this processor's batch
// with preemption disabled and moved together under the LRU lock.  Each entry holds a folio
// reference and tags its operation in the pointer's low bits.  While a folio is unevictable its
// mlock count says how many locked areas are known to map it; it leaves the unevictable list
// when the last one goes.
#include <vorel/lru.h>

#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/pfn.h>
#include <vorel/pgtable.h>
#include <vorel/syscalls.h>
#include <vorel/user_namespace.h>

#include "vma.h"

#include <vorel/bug.h>
#include <vorel/cpumask.h>
#include <vorel/capability.h>
#include <vorel/mm.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/preempt.h>
#include <vorel/spinlock.h>
#include <vorel/vmstat.h>

namespace vorel {

namespace {

constexpr uintptr_t LRU_FOLIO = 0x1; // lock a folio that is on a list
constexpr uintptr_t NEW_FOLIO = 0x2; // lock a new folio and add it to a list
constexpr uintptr_t TAG_MASK = LRU_FOLIO | NEW_FOLIO;

constinit folio_batch mlock_fbatch = {};

folio *tagged(folio *f, uintptr_t tag) { return reinterpret_cast<folio *>(reinterpret_cast<uintptr_t>(f) | tag); }

long nr_pages(const folio *f) { return long(folio_nr_pages(f)); }

// Between two lists of the node under the LRU lock.
void move_between_lists(lruvec *lv, folio *f, bool unevictable)
{
    lruvec_del_folio(lv, f);
    if (unevictable)
        folio_set_unevictable(f);
    else
        folio_clear_unevictable(f);
    lruvec_add_folio(lv, f);
}

void mlock_lru_folio(lruvec *lv, folio *f)
{
    if (!folio_test_clear_lru(f))
        return; // isolated: whoever holds it puts it back where it belongs
    if (folio_evictable(f)) {
        if (folio_test_unevictable(f)) {
            move_between_lists(lv, f, false);
            __count_vm_events(UNEVICTABLE_PGRESCUED, nr_pages(f));
        }
    } else if (folio_test_unevictable(f)) {
        if (folio_test_mlocked(f))
            folio_mlock_count(f)++;
    } else {
        lruvec_del_folio(lv, f);
        folio_clear_active(f);
        folio_set_unevictable(f);
        folio_mlock_count(f) = folio_test_mlocked(f) ? 1 : 0;
        lruvec_add_folio(lv, f);
        __count_vm_events(UNEVICTABLE_PGCULLED, nr_pages(f));
    }
    folio_set_lru(f);
}

void mlock_new_lru_folio(lruvec *lv, folio *f)
{
    if (!folio_evictable(f)) {
        // A refaulting folio may come active; active and unevictable never go together.
        folio_clear_active(f);
        folio_set_unevictable(f);
        folio_mlock_count(f) = folio_test_mlocked(f) ? 1 : 0;
        __count_vm_events(UNEVICTABLE_PGCULLED, nr_pages(f));
    }
    lruvec_add_folio(lv, f);
    folio_set_lru(f);
}

void munlock_lru_folio(lruvec *lv, folio *f)
{
    long nr = nr_pages(f);
    bool isolated = folio_test_clear_lru(f);
    if (isolated && folio_test_unevictable(f)) {
        unsigned int &count = folio_mlock_count(f);
        if (count)
            count--;
        if (count) {
            folio_set_lru(f);
            return; // other locked areas still map it
        }
    }
    if (folio_test_clear_mlocked(f)) {
        __mod_zone_page_state(folio_zone(f), NR_MLOCK, -nr);
        if (isolated || !folio_test_unevictable(f))
            __count_vm_events(UNEVICTABLE_PGMUNLOCKED, nr);
        else
            __count_vm_events(UNEVICTABLE_PGSTRANDED, nr);
    }
    if (isolated && folio_test_unevictable(f) && folio_evictable(f)) {
        move_between_lists(lv, f, false);
        __count_vm_events(UNEVICTABLE_PGRESCUED, nr);
    }
    if (isolated)
        folio_set_lru(f);
}

// Runs the batch: each entry under the LRU lock of its folio's lists (taken once and changed
// only when the lists change), then the batch's references go.
void mlock_folio_batch(folio_batch *fbatch)
{
    lruvec *locked = nullptr;
    unsigned long flags = 0;
    for (unsigned i = 0; i < folio_batch_count(fbatch); i++) {
        uintptr_t word = reinterpret_cast<uintptr_t>(fbatch->folios[i]);
        folio *f = reinterpret_cast<folio *>(word & ~TAG_MASK);
        fbatch->folios[i] = f;
        lruvec *lv = folio_lruvec(f);
        if (lv != locked) {
            if (locked)
                spin_unlock_irqrestore(&locked->lru_lock, flags);
            spin_lock_irqsave(&lv->lru_lock, flags);
            locked = lv;
        }
        if (word & LRU_FOLIO)
            mlock_lru_folio(lv, f);
        else if (word & NEW_FOLIO)
            mlock_new_lru_folio(lv, f);
        else
            munlock_lru_folio(lv, f);
    }
    if (locked)
        spin_unlock_irqrestore(&locked->lru_lock, flags);
    folios_put_refs(fbatch, nullptr);
}

// Queues a tagged entry (the reference is taken by the caller) and runs the batch when it is
// full, when the folio is large, or while LRU caching is disabled.
void mlock_queue(folio *f, uintptr_t tag)
{
    if (!folio_batch_add(&mlock_fbatch, tagged(f, tag)) || folio_test_large(f) || lru_cache_disabled())
        mlock_folio_batch(&mlock_fbatch);
}

void count_mlocked(folio *f)
{
    long nr = nr_pages(f);
    __mod_zone_page_state(folio_zone(f), NR_MLOCK, nr);
    count_vm_events(UNEVICTABLE_PGMLOCKED, static_cast<unsigned long>(nr));
}

} // namespace

void mlock_folio(folio *f)
{
    preempt_guard g;
    if (!folio_test_set_mlocked(f))
        count_mlocked(f);
    folio_get(f);
    mlock_queue(f, LRU_FOLIO);
}

void mlock_new_folio(folio *f)
{
    preempt_guard g;
    if (!folio_test_set_mlocked(f))
        count_mlocked(f);
    folio_get(f);
    mlock_queue(f, NEW_FOLIO);
}

void munlock_folio(folio *f)
{
    preempt_guard g;
    folio_get(f);
    mlock_queue(f, 0);
}

void mlock_drain_local()
{
    preempt_guard g;
    if (folio_batch_count(&mlock_fbatch))
        mlock_folio_batch(&mlock_fbatch);
}

// Only processor 0 has a batch; draining another's finds nothing.
void mlock_drain_remote(int cpu)
{
    WARN_ON_ONCE(cpu_online(unsigned(cpu)));
    if (need_mlock_drain(cpu))
        mlock_folio_batch(&mlock_fbatch);
}

bool need_mlock_drain(int cpu) { return cpu == 0 && folio_batch_count(&mlock_fbatch) != 0; }

// ---- Who may lock ---------------------------------------------------------------------------

bool can_do_mlock()
{
    if (task_rlimit(current, RLIMIT_MEMLOCK) != 0)
        return true;
    return capable(CAP_IPC_LOCK);
}

// ---- Locking areas --------------------------------------------------------------------------

namespace {

// The entries from pte (mapping a page of the large folio f at addr) that map the following
// pages of f in order, up to end: the run the walk handles at once.
unsigned mlock_step(folio *f, u32 *pte, unsigned long addr, unsigned long end)
{
    if (!folio_test_large(f))
        return 1;
    unsigned long first = page_to_pfn(&f->p);
    unsigned long left = folio_nr_pages(f) - (pte_pfn(*pte) - first);
    unsigned max_nr = unsigned(min(left, (end - addr) >> PAGE_SHIFT));
    return folio_pte_batch(f, pte, *pte, max_nr);
}

// A locked area locks a large folio only when the folio lies wholly inside the area and the
// walked range and this run maps every page of it; unlocking takes any folio.
bool allow_mlock_munlock(folio *f, vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long addr,
                         u32 pte, unsigned step)
{
    if (!(vma->flags & VM_LOCKED) || !folio_test_large(f))
        return true;
    unsigned long nr = folio_nr_pages(f);
    if (step != nr)
        return false;
    unsigned long folio_start = addr - ((pte_pfn(pte) - page_to_pfn(&f->p)) << PAGE_SHIFT);
    unsigned long folio_end = folio_start + (nr << PAGE_SHIFT);
    return folio_start >= max(start, vma->start) && folio_end <= min(end, vma->end);
}

// One page of entries of [addr, end): every mapped normal folio is locked or unlocked by the
// area's new flags.
void mlock_pte_range(vm_area_struct *vma, u32 *pmd, unsigned long addr, unsigned long end, unsigned long range_start,
                     unsigned long range_end)
{
    spinlock_t *ptl;
    u32 *start_pte = pte_offset_map_lock(vma->mm, pmd, addr, &ptl);
    if (!start_pte)
        return;
    u32 *pte = start_pte;
    for (unsigned step = 1; addr < end; pte += step, addr += step * PAGE_SIZE) {
        step = 1;
        u32 ptent = READ_ONCE(*pte);
        if (!pte_present(ptent))
            continue;
        folio *f = vm_normal_folio(vma, addr, ptent);
        if (!f)
            continue;
        step = mlock_step(f, pte, addr, end);
        if (!allow_mlock_munlock(f, vma, range_start, range_end, addr, ptent, step))
            continue;
        if (vma->flags & VM_LOCKED)
            mlock_folio(f);
        else
            munlock_folio(f);
    }
    pte_unmap_unlock(start_pte, ptl);
}

// The locking walk over [start, end) of the area, page of entries by page of entries.
void mlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
    mmap_assert_write_locked(vma->mm);
    for (unsigned long addr = start, next; addr < end; addr = next) {
        next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (!next || next > end)
            next = end;
        u32 *pmd = pgd_offset(vma->mm, addr);
        if (pmd_none(READ_ONCE(*pmd)))
            continue;
        mlock_pte_range(vma, pmd, addr, next, start, end);
    }
}

// The lock flags of [start, end) of vma set to newflags, VmLck following, and the folios
// already mapped there locked or unlocked.  Special and droppable areas are left alone.
int mlock_fixup(vma_iter *vmi, vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                unsigned long newflags)
{
    mm_struct *mm = vma->mm;
    unsigned long oldflags = vma->flags;
    if (newflags == oldflags || (oldflags & (VM_SPECIAL | VM_DROPPABLE))) {
        *prev = vma;
        return 0;
    }
    vma = vma_modify_flags(vmi, *prev, vma, start, end, &newflags);
    if (IS_ERR(vma))
        return int(PTR_ERR(vma));
    long nr_pages = long((end - start) >> PAGE_SHIFT);
    if (!(newflags & VM_LOCKED))
        nr_pages = -nr_pages;
    else if (oldflags & VM_LOCKED)
        nr_pages = 0;
    mm->locked_vm += nr_pages;
    if ((newflags & VM_LOCKED) && (oldflags & VM_LOCKED)) {
        // Only the lazy bit changes: the folios are locked already.
        WRITE_ONCE(vma->flags, newflags);
    } else {
        // While the walk runs, the area counts as special, so that the reverse map's own
        // locking of folios it meets here does not count the area a second time.
        if (newflags & VM_LOCKED)
            newflags |= VM_IO;
        WRITE_ONCE(vma->flags, newflags);
        lru_add_drain();
        mlock_vma_pages_range(vma, start, end);
        lru_add_drain();
        if (newflags & VM_IO) {
            newflags &= ~VM_IO;
            WRITE_ONCE(vma->flags, newflags);
        }
    }
    *prev = vma;
    return 0;
}

// The pages of [start, start + len) that already lie in locked areas.
unsigned long count_mm_mlocked_page_nr(mm_struct *mm, unsigned long start, size_t len)
{
    unsigned long end = start + len;
    if (end < start)
        end = ~0ul;
    unsigned long count = 0;
    VMA_ITERATOR(vmi, mm, start);
    vm_area_struct *vma;
    while ((vma = vma_find(&vmi, end)) != nullptr) {
        if (!(vma->flags & VM_LOCKED))
            continue;
        if (start > vma->start)
            count -= start - vma->start;
        if (end < vma->end) {
            count += end - vma->start;
            break;
        }
        count += vma->end - vma->start;
    }
    return count >> PAGE_SHIFT;
}

// The page-aligned range of mlock's and munlock's arguments: false when rounding the length
// (with the start's offset) up to a page wraps past 2^32.
bool lock_range(unsigned long *start, size_t *len)
{
    unsigned long total = *len + (*start & ~PAGE_MASK);
    if (total < *len || PAGE_ALIGN(total) < total)
        return false;
    *len = PAGE_ALIGN(total);
    *start &= PAGE_MASK;
    return true;
}

// Population errors as the locking calls report them.
int mlock_posix_error(int err)
{
    if (err == -EFAULT)
        return -ENOMEM;
    if (err == -ENOMEM)
        return -EAGAIN;
    return err;
}

int do_mlock(unsigned long start, size_t len, unsigned long flags)
{
    if (!can_do_mlock())
        return -EPERM;
    mm_struct *mm = current->mm;
    if (!lock_range(&start, &len) || !mm)
        return -ENOMEM;
    unsigned long lock_limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    unsigned long locked = len >> PAGE_SHIFT;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    locked += mm->locked_vm;
    // Pages already locked are not counted twice.
    if (locked > lock_limit && !capable(CAP_IPC_LOCK))
        locked -= count_mm_mlocked_page_nr(mm, start, len);
    int error = -ENOMEM;
    if (locked <= lock_limit || capable(CAP_IPC_LOCK))
        error = apply_vma_lock_flags(start, len, flags);
    mmap_write_unlock(mm);
    if (error)
        return error;
    error = __mm_populate(start, len, 0);
    return error ? mlock_posix_error(error) : 0;
}

// Every area's lock flags (and the default of future areas) from mlockall's flags.
int apply_mlockall_flags(unsigned long flags)
{
    mm_struct *mm = current->mm;
    mm->def_flags &= ~VM_LOCKED_MASK;
    if (flags & MLOCKALL_FUTURE) {
        mm->def_flags |= VM_LOCKED;
        if (flags & MLOCKALL_LAZY)
            mm->def_flags |= VM_LOCKONFAULT;
        if (!(flags & MLOCKALL_CURRENT))
            return 0;
    }
    unsigned long to_add = 0;
    if (flags & MLOCKALL_CURRENT) {
        to_add |= VM_LOCKED;
        if (flags & MLOCKALL_LAZY)
            to_add |= VM_LOCKONFAULT;
    }
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct *vma, *prev = nullptr;
    for_each_vma(vmi, vma) {
        unsigned long newflags = (vma->flags & ~VM_LOCKED_MASK) | to_add;
        (void)mlock_fixup(&vmi, vma, &prev, vma->start, vma->end, newflags);
        cond_resched();
    }
    return 0;
}

} // namespace

int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags)
{
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    mm_struct *mm = current->mm;
    vm_area_struct *vma = vma_lookup(mm, start), *prev = nullptr;
    if (!vma)
        return -ENOMEM;
    if (start > vma->start)
        prev = vma;
    else
        find_vma_prev(mm, start, &prev);
    VMA_ITERATOR(vmi, mm, start);
    unsigned long next_start = start;
    while ((vma = vma_find(&vmi, end)) != nullptr) {
        if (vma->start > next_start)
            return -ENOMEM; // a hole: the areas below it stay changed
        unsigned long newflags = (vma->flags & ~VM_LOCKED_MASK) | flags;
        int error = mlock_fixup(&vmi, vma, &prev, next_start, min(end, vma->end), newflags);
        if (error)
            return error;
        next_start = prev->end;
        if (next_start >= end)
            return 0;
    }
    return next_start < end ? -ENOMEM : 0;
}

long sys_mlock(unsigned long start, size_t len) { return do_mlock(start, len, VM_LOCKED); }
long sys_mlock(const pt_regs *regs) { return sys_mlock(regs->gpr[3], regs->gpr[4]); }

long sys_mlock2(unsigned long start, size_t len, int flags)
{
    if (static_cast<unsigned>(flags) & ~MLOCK_LAZY)
        return -EINVAL;
    return do_mlock(start, len, (flags & MLOCK_LAZY) ? VM_LOCKED | VM_LOCKONFAULT : VM_LOCKED);
}
long sys_mlock2(const pt_regs *regs) { return sys_mlock2(regs->gpr[3], regs->gpr[4], int(regs->gpr[5])); }

long sys_munlock(unsigned long start, size_t len)
{
    mm_struct *mm = current->mm;
    if (!lock_range(&start, &len) || !mm)
        return -ENOMEM;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = apply_vma_lock_flags(start, len, 0);
    mmap_write_unlock(mm);
    return ret;
}
long sys_munlock(const pt_regs *regs) { return sys_munlock(regs->gpr[3], regs->gpr[4]); }

long sys_mlockall(int flags)
{
    const unsigned long f = static_cast<unsigned>(flags);
    if (!f || (f & ~(MLOCKALL_CURRENT | MLOCKALL_FUTURE | MLOCKALL_LAZY)) || f == MLOCKALL_LAZY)
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL; // a kernel thread has no address space to lock
    unsigned long lock_limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = -ENOMEM;
    if (!(f & MLOCKALL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
        ret = apply_mlockall_flags(f);
    mmap_write_unlock(mm);
    if (!ret && (f & MLOCKALL_CURRENT))
        mm_populate(0, user_addr_limit);
    return ret;
}
long sys_mlockall(const pt_regs *regs) { return sys_mlockall(int(regs->gpr[3])); }

long sys_munlockall()
{
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = apply_mlockall_flags(0);
    mmap_write_unlock(mm);
    return ret;
}
long sys_munlockall(const pt_regs *) { return sys_munlockall(); }

// ---- The shared-memory lock charge -----------------------------------------------------------

static DEFINE_SPINLOCK(shmlock_user_lock);

bool user_shm_lock(size_t size, ucounts *uc)
{
    // Rounded up without wrapping: a size near 2^32 is charged in full.
    long locked = long((size >> PAGE_SHIFT) + ((size & ~PAGE_MASK) != 0));
    unsigned long lock_limit = task_rlimit(current, RLIMIT_MEMLOCK);
    if (lock_limit != RLIM_INFINITY)
        lock_limit >>= PAGE_SHIFT;
    spin_lock(&shmlock_user_lock);
    bool allowed = false;
    long memlock = inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_MEMLOCK, locked);
    if ((memlock == UCOUNT_LIMIT_MAX || static_cast<unsigned long>(memlock) > lock_limit) && !capable(CAP_IPC_LOCK)) {
        dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_MEMLOCK, locked);
    } else if (!get_ucounts(uc)) {
        dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_MEMLOCK, locked);
    } else {
        allowed = true;
    }
    spin_unlock(&shmlock_user_lock);
    return allowed;
}

void user_shm_unlock(size_t size, ucounts *uc)
{
    long locked = long((size >> PAGE_SHIFT) + ((size & ~PAGE_MASK) != 0));
    spin_lock(&shmlock_user_lock);
    dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_MEMLOCK, locked);
    spin_unlock(&shmlock_user_lock);
    put_ucounts(uc);
}

} // namespace vorel

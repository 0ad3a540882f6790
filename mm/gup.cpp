// Getting and pinning user pages: a lock-free fast path over the current process's page table
// (interrupts disabled keep the tables alive; every page is re-validated against its entries
// after its reference is taken, and pins re-check fork's write-protect sequence), and a slow
// path that walks areas under the mmap lock and faults pages in, which may drop and retake the
// lock when the caller allows it.  A pin of a small folio is 1024 references, of a large one a
// reference and a pin count; the zero page is never pinned.  Long-term pins first move their
// pages out of the movable zone.  Also population of ranges, the fault-in forms that take no
// references, and fixup_user_fault.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <vorel/bug.h>
#include <vorel/dump_stack.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/lru.h>
#include <vorel/memfd.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pfn.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/pgtable.h>
#include <vorel/printk.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/uaccess.h>
#include <vorel/vmstat.h>

#include "internal.h"

namespace vorel {

namespace {

// The flags the fast path accepts.
constexpr unsigned GUP_FAST_FLAGS = GUP_WRITE | GUP_GET | GUP_FORCE | GUP_NOFAULT | GUP_LONGTERM | GUP_PCI_P2PDMA |
                                    GUP_HONOR_NUMA_FAULT | GUP_PIN | GUP_FAST_ONLY;
// The page-lookup result that asks for an unsharing fault.
constexpr long GUP_UNSHARE_ERR = -EMLINK;

// Compares the folio's first page with the page of zero_pfn. Both the pin and the unpin paths make
// this test, so skipping the zero page stays balanced.
bool is_zero_folio(const folio *f) { return &f->p == pfn_to_page(zero_pfn); }

// The zone is the whole test: a folio in ZONE_MOVABLE must be migrated before a long-term pin may
// stand, since the pin would hold it in place.
bool folio_is_longterm_pinnable(const folio *f) { return page_zonenum(&f->p) != ZONE_MOVABLE; }

// Counts pins, not references: one pin of a small folio adds 1 here although it adds 1024 to the
// reference count.
void pin_stat(folio *f, node_stat_item item, long n) { __mod_node_page_state(folio_pgdat(f), item, n); }

void mm_set_has_pinned_flag(mm_struct *mm)
{
    // Tested first so that repeated pins of one mm neither disable interrupts nor write the flags
    // word again.
    if (!(READ_ONCE(mm->flags) & MMF_HAS_PINNED)) {
        unsigned long flags = arch_local_irq_save();
        mm->flags |= MMF_HAS_PINNED;
        arch_local_irq_restore(flags);
    }
}

// The flag check of the entry points; to_set are the flags the entry point adds.
bool is_valid_gup_args(page **pages, int *locked, unsigned *gup_flags_p, unsigned to_set)
{
    unsigned gup_flags = *gup_flags_p;
    // Internal flags may come from the entry point through to_set but not from its caller, so this
    // test has to run before they are merged.
    if (WARN_ON_ONCE(gup_flags & GUP_INTERNAL_FLAGS))
        return false;
    gup_flags |= to_set;
    if (locked) {
        // A caller that passes locked must already hold the mmap lock. In exchange the walk may
        // drop it, which GUP_UNLOCKABLE records; a null pointer adds no such permission here.
        if (WARN_ON_ONCE(*locked != 1))
            return false;
        gup_flags |= GUP_UNLOCKABLE;
    }
    if (WARN_ON_ONCE((gup_flags & (GUP_PIN | GUP_GET)) == (GUP_PIN | GUP_GET)))
        return false;
    if (WARN_ON_ONCE((gup_flags & GUP_LONGTERM) && !(gup_flags & GUP_PIN)))
        return false;
    // Null pages is accepted when neither GUP_GET nor GUP_PIN is set. get_user_pages_remote relies
    // on this: it does not add GUP_GET, and __get_user_pages_locked adds it later if there is an
    // array to fill.
    if (WARN_ON_ONCE((gup_flags & (GUP_PIN | GUP_GET)) && !pages))
        return false;
    if (WARN_ON_ONCE((gup_flags & GUP_LONGTERM) && (gup_flags & GUP_PCI_P2PDMA)))
        return false;
    *gup_flags_p = gup_flags;
    return true;
}

// refs references on the page's folio when its count is not 0, or null; retried when the page
// moved to another folio meanwhile.
folio *try_get_folio(page *pg, int refs)
{
    // The count is raised by compare-and-exchange from a value seen to be non-zero, so a folio
    // whose count has reached 0 is not revived. With c = 3 and refs = 1 the exchange writes 4 only
    // if the count is still 3; otherwise the loop starts again.
    for (;;) {
        folio *f = page_folio(pg);
        int c = atomic_read(&f->p._refcount);
        if (WARN_ON_ONCE(c < 0))
            return nullptr;
        if (!c)
            return nullptr;
        if (atomic_cmpxchg(&f->p._refcount, c, c + refs) != c)
            continue;
        // The page may have joined or left a large folio between the look-up and the exchange. The
        // references then sit on the wrong folio and are returned before another try.
        if (f == page_folio(pg))
            return f;
        folio_put_refs(f, refs);
    }
}

// The fast path's take of one page: a reference, or a pin.
folio *try_grab_folio_fast(page *pg, int refs, unsigned flags)
{
    if (WARN_ON_ONCE(!(flags & (GUP_GET | GUP_PIN))))
        return nullptr;
    // The GUP_GET case ends here, so everything below deals with pins.
    if (flags & GUP_GET)
        return try_get_folio(pg, refs);
    // Success without touching any count; gup_put_folio ignores this folio in the same way.
    if (page_to_pfn(pg) == zero_pfn)
        return page_folio(pg);
    folio *f = try_get_folio(pg, refs);
    if (!f)
        return nullptr;
    // The fast path can't migrate, so it gives up and leaves the page to the slow path. No pin has
    // been counted yet, so plain references are what is returned.
    if ((flags & GUP_LONGTERM) && !folio_is_longterm_pinnable(f)) {
        folio_put_refs(f, refs);
        return nullptr;
    }
    // try_get_folio already took refs references. A large folio needs the separate pin count as
    // well; a small one is topped up by 1023 for each pin, making 1024 in total.
    if (folio_test_large(f))
        atomic_add(refs, folio_pincount_ptr(f));
    else
        folio_ref_add(f, refs * (GUP_PIN_COUNTING_BIAS - 1));
    pin_stat(f, NR_FOLL_PIN_ACQUIRED, refs);
    return f;
}

// The exact reverse of both grab functions. flags must match those used for the take, or the
// counts no longer balance.
void gup_put_folio(folio *f, int refs, unsigned flags)
{
    if (flags & GUP_PIN) {
        if (is_zero_folio(f))
            return;
        pin_stat(f, NR_FOLL_PIN_RELEASED, refs);
        // A small folio gives back 1024 references for each pin; a large one drops its pin count
        // first and then one reference for each pin.
        if (folio_test_large(f))
            atomic_sub(refs, folio_pincount_ptr(f));
        else
            refs *= GUP_PIN_COUNTING_BIAS;
    }
    folio_put_refs(f, refs);
}

// A read-only pin must not refer to a page that copy-on-write may later replace.
bool gup_must_unshare(const vm_area_struct *vma, unsigned flags, page *pg)
{
    // Plain references and write pins need no unsharing: the question arises for read-only pins
    // alone.
    if ((flags & (GUP_WRITE | GUP_PIN)) != GUP_PIN)
        return false;
    if (!PageAnon(compound_head(pg))) {
        if (!(flags & GUP_LONGTERM))
            return false;
        // The fast path passes no area, so a long-term read pin of a file page through a read-only
        // entry counts as needing an unshare there. The slow path then decides with the real area.
        return !vma || is_cow_mapping(vma->flags);
    }
    // An anonymous page that is not exclusive may be shared with another process, and a later
    // write here would copy it and leave the pin on the old page.
    return !PageAnonExclusive(pg);
}

// Long-term writable pins only of anonymous and shared-memory folios (whose writes need no
// dirty tracking).
bool gup_fast_folio_allowed(folio *f, unsigned flags)
{
    if ((flags & (GUP_PIN | GUP_LONGTERM | GUP_WRITE)) != (GUP_PIN | GUP_LONGTERM | GUP_WRITE))
        return true;
    // Read once because no folio lock is held and the mapping can change meanwhile. The tests
    // below must all judge the same value.
    auto mapping = reinterpret_cast<uintptr_t>(READ_ONCE(f->p.mapping));
    // The tag bit has to be tested before the value is cast: an anonymous folio's field is not an
    // address_space pointer.
    if (mapping & PAGE_MAPPING_ANON)
        return true;
    if (WARN_ON_ONCE(page_has_type(&f->p)))
        return false;
    // A null mapping can mean that the folio was just truncated. The slow path looks again under
    // the locks.
    if (!mapping)
        return false;
    return shmem_mapping(reinterpret_cast<address_space *>(mapping));
}

// The entries of one directory span; false when the walk must stop.
bool gup_fast_pte_range(u32 *pmdp, u32 pmdval, unsigned long addr, unsigned long end, unsigned flags, page **pages,
                        long *nr)
{
    u32 *ptem = __pte_offset_map(pmdp, addr, &pmdval);
    if (!ptem)
        return false;
    bool ok = true;
    // An entry must have every bit in this mask. A write asks for _PAGE_RW as well, so a forced
    // write to a read-only entry goes to the slow path.
    u32 need = _PAGE_PRESENT | _PAGE_READ | ((flags & GUP_WRITE) ? _PAGE_RW : 0);
    for (u32 *ptep = ptem; addr != end; addr += PAGE_SIZE, ptep++) {
        u32 pte = READ_ONCE(*ptep);
        // Missing permission, a special entry or a frame without a struct page ends the walk;
        // pages already stored stay valid and counted.
        if ((pte & need) != need || pte_special(pte) || !pfn_valid(pte_pfn(pte))) {
            ok = false;
            break;
        }
        page *pg = pfn_to_page(pte_pfn(pte));
        folio *f = try_grab_folio_fast(pg, 1, flags);
        if (!f) {
            ok = false;
            break;
        }
        // The reference came after the entry was read, so the page may have been unmapped and
        // reused in between. Only if both levels still hold the values first read does the
        // reference belong to the page mapped here; otherwise it is dropped and the walk stops.
        if (READ_ONCE(*pmdp) != pmdval || !pte_same(pte, READ_ONCE(*ptep)) || !gup_fast_folio_allowed(f, flags) ||
            (!pte_write(pte) && gup_must_unshare(nullptr, flags, pg))) {
            gup_put_folio(f, 1, flags);
            ok = false;
            break;
        }
        folio_set_referenced(f);
        // nr runs on across directory spans, so the array is filled without gaps.
        pages[(*nr)++] = pg;
    }
    // Unmaps the pointer first returned, since ptep has moved on. Both the full walk and the early
    // stops pass through here.
    pte_unmap(ptem);
    return ok;
}

// Releases pages the fast path took when fork's sequence changed under it.
void gup_fast_unpin(page **pages, long nr)
{
    for (long i = 0; i < nr; i++)
        gup_put_folio(page_folio(pages[i]), 1, GUP_PIN);
}

// ---- The slow path ----------------------------------------------------------------------------

// The area containing addr.  Just below a stack area the access is refused, with an hourly
// warning: the walker never grows stacks.
vm_area_struct *gup_vma_lookup(mm_struct *mm, unsigned long addr)
{
    static constinit unsigned long next_warn = 0;
    static constinit bool warned = false;
    vm_area_struct *vma = find_vma(mm, addr);
    // find_vma gives the first area that ends above addr, so addr is inside it exactly when the
    // start is not above addr.
    if (!vma || vma->start <= addr)
        return vma;
    // An access more than 65536 bytes below the stack area, or below an ordinary area, fails
    // without a warning.
    if (!(vma->flags & VM_GROWSDOWN) || vma->start - addr > 65536)
        return nullptr;
    unsigned long now = jiffies;
    // The separate warned flag lets the first warning through whatever jiffies holds; next_warn
    // alone starts at 0 and would make that depend on the clock.
    if (!warned || time_after(now, next_warn)) {
        warned = true;
        next_warn = now + 3600 * HZ;
        pr_warn("GUP no longer grows the stack in %s (%d): %lx-%lx (%lx)\n", current->comm, task_pid_nr(current),
                vma->start, vma->end, addr);
        dump_stack();
    }
    return nullptr;
}

// The permission check for a whole area, made once when the walk enters it. Rights that depend on
// a single page are left to can_follow_write_pte.
int check_vma_flags(vm_area_struct *vma, unsigned gup_flags)
{
    unsigned long vm_flags = vma->flags;
    // Refused whatever the other flags say, GUP_FORCE included.
    if (vm_flags & (VM_IO | VM_PFNMAP))
        return -EFAULT;
    if ((gup_flags & GUP_ANON) && !vma_is_anonymous(vma))
        return -EFAULT;
    if (gup_flags & GUP_WRITE) {
        // A long-term pin could write to file pages long after the file system believes them
        // clean, so it is refused where the area needs dirty tracking.
        if (vma->file && (gup_flags & (GUP_PIN | GUP_LONGTERM)) == (GUP_PIN | GUP_LONGTERM) &&
            vma_needs_dirty_tracking(vma))
            return -EFAULT;
        if (!(vm_flags & VM_WRITE)) {
            // Force overrides a missing write right in a copy-on-write mapping alone, where the
            // write lands in a private copy and not in the shared page.
            if (!(gup_flags & GUP_FORCE) || !is_cow_mapping(vm_flags))
                return -EFAULT;
        }
    } else if (!(vm_flags & VM_READ)) {
        // A forced read still needs VM_MAYREAD, so force reaches areas whose protection could be
        // raised to readable and no others.
        if (!(gup_flags & GUP_FORCE) || !(vm_flags & VM_MAYREAD))
            return -EFAULT;
    }
    return 0;
}

// The slow-path take, for callers that already know the folio is alive. follow_page_pte ensures
// that by holding the page-table lock, so a plain add is enough where the fast path needs
// compare-and-exchange.
int try_grab_folio(folio *f, int refs, unsigned flags)
{
    if (WARN_ON_ONCE(folio_ref_count(f) <= 0))
        return -ENOMEM;
    if (flags & GUP_GET) {
        folio_ref_add(f, refs);
    } else if (flags & GUP_PIN) {
        // Returns success with nothing counted, so callers may store the zero page like any other.
        if (is_zero_folio(f))
            return 0;
        if (folio_test_large(f)) {
            folio_ref_add(f, refs);
            atomic_add(refs, folio_pincount_ptr(f));
        } else {
            // The full 1024 for each pin, because no reference was taken beforehand as in the fast
            // path.
            folio_ref_add(f, refs * GUP_PIN_COUNTING_BIAS);
        }
        pin_stat(f, NR_FOLL_PIN_ACQUIRED, refs);
    }
    return 0;
}

// A forced write may use an entry without the write bit only in a private area that may be
// written but is not, and only for a page of its own (already copied).
bool can_follow_write_pte(u32 pte, page *pg, const vm_area_struct *vma, unsigned flags)
{
    if (pte_write(pte))
        return true;
    if (!(flags & GUP_FORCE))
        return false;
    // If the area is writable, an ordinary write fault can make the entry writable, so the forced
    // exception is not used. Shared areas are excluded because the write would reach other users.
    if (vma->flags & (VM_SHARED | VM_MAYSHARE) || !(vma->flags & VM_MAYWRITE) || (vma->flags & VM_WRITE))
        return false;
    return pg && PageAnon(compound_head(pg)) && PageAnonExclusive(pg);
}

// What a missing table or empty entry means: normally null, so the caller faults the page in. For
// a dump, an area with no fault handler gives -EFAULT, which spares allocating pages just to
// record that they are empty.
page *no_page_table(const vm_area_struct *vma, unsigned flags)
{
    if ((flags & GUP_DUMP) && (!vma->ops || !vma->ops->fault))
        return static_cast<page *>(ERR_PTR(-EFAULT));
    return nullptr;
}

// The page at address, taken per the flags; null (fault it in), or an error pointer: -EMLINK
// (unshare it), -EEXIST (a raw frame), -EFAULT, -ENOMEM.
page *follow_page_pte(vm_area_struct *vma, unsigned long address, unsigned flags)
{
    mm_struct *mm = vma->mm;
    u32 *pmd = pgd_offset(mm, address);
    // A value no larger than the in-page bits has no table address in it, so there is nothing to
    // map.
    if (READ_ONCE(*pmd) <= ~PAGE_MASK)
        return no_page_table(vma, flags);
    spinlock_t *ptl;
    u32 *ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
    if (!ptep)
        return no_page_table(vma, flags);
    // Read under the page-table lock, which is held until the out label; the checks and the
    // reference below all act on this one value.
    u32 pte = *ptep;
    page *pg = nullptr;
    if (pte_none(pte)) {
        pte_unmap_unlock(ptep, ptl);
        return no_page_table(vma, flags);
    }
    // Not empty but not present, so pg is still null and the caller faults it in.
    if (!pte_present(pte))
        goto out;
    pg = vm_normal_page(vma, address, pte);
    // Tested before the frame's kind, so a write that finds the zero page or a shared page returns
    // null and the write fault supplies a private copy.
    if ((flags & GUP_WRITE) && !can_follow_write_pte(pte, pg, vma, flags)) {
        pg = nullptr;
        goto out;
    }
    if (!pg) {
        if (flags & GUP_DUMP) {
            pg = static_cast<page *>(ERR_PTR(-EFAULT));
            goto out;
        }
        // vm_normal_page gave nothing for this entry, yet the zero page does have a struct page
        // and can be handed out.
        if (pte_pfn(pte) == zero_pfn) {
            pg = pfn_to_page(zero_pfn);
        } else {
            // There is no folio to mark for a raw frame, so the accessed and dirty state goes into
            // the entry itself, and only if that changes it.
            if (flags & GUP_TOUCH) {
                u32 want = pte_mkyoung(pte);
                if (flags & GUP_WRITE)
                    want = pte_mkdirty(want);
                if (!pte_same(want, pte))
                    ptep_set_access_flags(vma, address, ptep, want, flags & GUP_WRITE);
            }
            pg = static_cast<page *>(ERR_PTR(-EEXIST));
            goto out;
        }
    }
    // Runs before the reference is taken, so the unshare answer leaves nothing to undo.
    if (!pte_write(pte) && gup_must_unshare(vma, flags, pg)) {
        pg = static_cast<page *>(ERR_PTR(GUP_UNSHARE_ERR));
        goto out;
    }
    {
        folio *f = page_folio(pg);
        if (int err = try_grab_folio(f, 1, flags)) {
            pg = static_cast<page *>(ERR_PTR(err));
            goto out;
        }
        // The dirty mark is set now because the caller may write through the page without touching
        // this entry. The shared zero page is left unmarked.
        if ((flags & GUP_TOUCH) && !is_zero_folio(f)) {
            if ((flags & GUP_WRITE) && !pte_dirty(pte) && !folio_test_dirty(f))
                folio_mark_dirty(f);
            folio_mark_accessed(f);
        }
    }
out:
    pte_unmap_unlock(ptep, ptl);
    return pg;
}

// The distinct poison error is given only to callers that asked with GUP_HWPOISON; the rest see
// -EFAULT. Out of memory is tested first and so wins over the other bits.
int vm_fault_to_errno(vm_fault_t ret, unsigned gup_flags)
{
    if (ret & VM_FAULT_OOM)
        return -ENOMEM;
    if (ret & (VM_FAULT_POISONED | VM_FAULT_POISONED_LARGE))
        return (gup_flags & GUP_HWPOISON) ? -EHWPOISON : -EFAULT;
    return -EFAULT;
}

// 0 (look again), -EBUSY/-EAGAIN (the lock may be gone: *locked says), or an error.
int faultin_page(vm_area_struct *vma, unsigned long address, unsigned flags, bool unshare, int *locked)
{
    if (flags & GUP_NOFAULT)
        return -EFAULT;
    unsigned fault_flags = 0;
    if (flags & GUP_WRITE)
        fault_flags |= FAULT_REQ_WRITE;
    if (flags & GUP_REMOTE)
        fault_flags |= FAULT_REQ_REMOTE;
    // Without these bits the fault handler has no leave to drop the mmap lock, which callers that
    // hold it throughout depend on.
    if (flags & GUP_UNLOCKABLE) {
        fault_flags |= FAULT_REQ_MAY_RETRY | FAULT_REQ_KILLABLE;
        if (flags & GUP_INTERRUPTIBLE)
            fault_flags |= FAULT_REQ_INTERRUPTIBLE;
    }
    // With NO_WAIT a retry answer means the fault would have slept; the lock is then still held.
    if (flags & GUP_NOWAIT)
        fault_flags |= FAULT_REQ_MAY_RETRY | FAULT_REQ_NO_WAIT;
    // Tells the handler that this address has been through a dropped-lock round already.
    if (flags & GUP_TRIED)
        fault_flags |= FAULT_REQ_RETRIED;
    if (unshare)
        fault_flags |= FAULT_REQ_UNSHARE;
    vm_fault_t ret = handle_mm_fault(vma, address, fault_flags, nullptr);
    // The fault was completed but the lock was released on the way, so the area pointer is stale
    // and the caller must stop using it.
    if (ret & VM_FAULT_FINISHED) {
        *locked = 0;
        return -EAGAIN;
    }
    if (ret & VM_FAULT_ERROR_MASK)
        return vm_fault_to_errno(ret, flags);
    // Both cases return -EBUSY. *locked tells them apart: 0 after a real retry, unchanged after a
    // no-wait one.
    if (ret & VM_FAULT_RETRY_LATER) {
        if (!(fault_flags & FAULT_REQ_NO_WAIT))
            *locked = 0;
        return -EBUSY;
    }
    return 0;
}

// A fatal signal stops the work in either case; an ordinary one does so only for callers that set
// GUP_INTERRUPTIBLE.
bool gup_signal_pending(task_struct *t, unsigned flags)
{
    if (!signal_pending(t))
        return false;
    return (flags & GUP_INTERRUPTIBLE) || fatal_signal_pending(t);
}

// ---- Long-term pins -----------------------------------------------------------------------

// Moves the movable-zone folios among nr pinned entries out (folio_at(i) the folio of entry i,
// unpin_all drops every pin and clears the entries): 0 (the pins stand), -EAGAIN (the pins
// were dropped and the folios moved: pin again) or -ENOMEM.
template <typename FolioAt, typename UnpinAll>
long check_and_migrate_movable(long nr, FolioAt folio_at, UnpinAll unpin_all)
{
    LIST_HEAD(movable);
    long collected = 0;
    int drained = 0;
    folio *prev = nullptr;
    for (long i = 0; i < nr; i++) {
        folio *f = folio_at(i);
        // Neighbouring entries often share a large folio; comparing with the previous one skips
        // these repeats.
        if (f == prev)
            continue;
        prev = f;
        if (is_zero_folio(f) || folio_is_longterm_pinnable(f))
            continue;
        // Counted before isolation is tried, so a folio that can't be isolated still forces the
        // pins to be dropped and the round repeated.
        collected++;
        // Per-CPU LRU batches can hold extra references that block isolation. The cheap local
        // drain comes first and the one on all CPUs only if the count is still off; each runs at
        // most once per call.
        if (drained == 0 && folio_ref_count(f) != folio_expected_ref_count(f) + 1) {
            lru_add_drain();
            drained = 1;
        }
        if (drained == 1 && folio_ref_count(f) != folio_expected_ref_count(f) + 1) {
            lru_add_drain_all();
            drained = 2;
        }
        if (!folio_isolate_lru(f))
            continue;
        list_add_tail(&f->p.lru, &movable);
        __mod_node_page_state(folio_pgdat(f), folio_test_swapbacked(f) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE,
                              long(folio_nr_pages(f)));
    }
    // The usual outcome: nothing lies in the movable zone and the pins stand.
    if (!collected)
        return 0;
    // The pins must go before migration, since a pinned folio can't be moved. All entries are
    // dropped, not just the movable ones, so the caller can start the range afresh.
    unpin_all();
    if (!list_empty(&movable)) {
        migration_target mtc = {.nid = -1, .nmask = nullptr, .gfp = GFP_USER | __GFP_NOWARN,
                                .reason = MR_LONGTERM_PIN};
        if (migrate_pages(&movable, alloc_migration_target, nullptr, reinterpret_cast<unsigned long>(&mtc), MIG_SYNC,
                          MR_LONGTERM_PIN, nullptr)) {
            // Folios left on the list after a failure go back to the LRU; they would otherwise
            // stay isolated.
            if (!list_empty(&movable))
                putback_movable_pages(&movable);
            return -ENOMEM;
        }
    }
    if (!list_empty(&movable))
        putback_movable_pages(&movable);
    // Also returned when isolation failed for every collected folio: the caller pins again and
    // this check gets another chance.
    return -EAGAIN;
}

// The page-array form. Entries are cleared as they are unpinned, so after an error the array holds
// no pointers without a pin behind them.
long check_and_migrate_movable_pages(page **pages, long nr)
{
    return check_and_migrate_movable(
        nr, [&](long i) { return page_folio(pages[i]); },
        [&] {
            for (long i = 0; i < nr; i++) {
                unpin_user_page(pages[i]);
                pages[i] = nullptr;
            }
        });
}

// The same for an array with one pin for each folio entry, as memfd_pin_folios builds it.
long check_and_migrate_movable_folios(folio **folios, long nr)
{
    return check_and_migrate_movable(
        nr, [&](long i) { return folios[i]; },
        [&] {
            for (long i = 0; i < nr; i++) {
                unpin_folio(folios[i]);
                folios[i] = nullptr;
            }
        });
}

} // namespace

// ---- The slow-path walker and its driver ------------------------------------------------------

long __get_user_pages(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags, page **pages,
                      int *locked)
{
    if (!nr_pages)
        return 0;
    BUG_ON(!mmap_lock_is_held(mm));
    start &= PAGE_MASK;
    long i = 0, ret = 0;
    vm_area_struct *vma = nullptr;
    do {
        // The area is looked up again only when start leaves it. Keeping the pointer is sound
        // because every path on which the lock was dropped leaves the loop.
        if (!vma || start >= vma->end) {
            if (gup_flags & GUP_MADV_POPULATE) {
                // Population reports a hole as -ENOMEM and an unsuitable area as -EINVAL, where
                // the ordinary walk gives -EFAULT for both.
                vma = vma_lookup(mm, start);
                if (!vma) {
                    ret = -ENOMEM;
                    break;
                }
                if (check_vma_flags(vma, gup_flags)) {
                    ret = -EINVAL;
                    break;
                }
            } else {
                vma = gup_vma_lookup(mm, start);
                if (!vma) {
                    ret = -EFAULT;
                    break;
                }
                if ((ret = check_vma_flags(vma, gup_flags)))
                    break;
            }
        }
        page *pg;
        for (;;) {
            // Checked for every page and after every fault, so a killed task doesn't finish a long
            // range. Pages already taken are still reported through the count.
            if (fatal_signal_pending(current)) {
                ret = -EINTR;
                goto out;
            }
            cond_resched();
            pg = follow_page_pte(vma, start, gup_flags);
            if (pg && PTR_ERR(pg) != GUP_UNSHARE_ERR)
                break;
            // A non-null pg here is the unshare answer, so the same call serves both a plain fault
            // and an unsharing one.
            int r = faultin_page(vma, start, gup_flags, pg != nullptr, locked);
            if (r == 0)
                continue;
            // The lock was released (or a no-wait fault would have waited): this round ends.
            ret = (r == -EBUSY || r == -EAGAIN) ? 0 : r;
            goto out;
        }
        if (PTR_ERR(pg) == -EEXIST) {
            // A raw frame can't be stored in pages, so it is an error when there is an array.
            // Without one the page is simply counted as present.
            if (pages) {
                ret = -EEXIST;
                break;
            }
        } else if (IS_ERR(pg)) {
            ret = PTR_ERR(pg);
            break;
        } else if (pages) {
            page_folio(pg)->p.flags &= ~(1ul << PG_arch_1);
            pages[i] = pg;
        }
        i++;
        start += PAGE_SIZE;
    } while (--nr_pages);
out:
    // Progress hides the error: with 3 pages taken and then a failure the result is 3, and the
    // caller meets the error when it asks for the fourth. A result of 0 means the lock was
    // dropped, or a no-wait fault gave up, before the first page.
    return i ? i : ret;
}

namespace {

long __get_user_pages_locked(mm_struct *mm, unsigned long start, unsigned long nr_pages, page **pages, int *locked,
                             unsigned flags)
{
    if (!nr_pages)
        return 0;
    bool must_unlock = false;
    // With *locked 0 this function takes the lock itself and owes the unlock at the end.
    if (!*locked) {
        if (mmap_read_lock_killable(mm))
            return -EAGAIN;
        must_unlock = true;
        *locked = 1;
    } else {
        mmap_assert_locked(mm);
    }
    // Set before the first pin is taken, so a pin never exists in an mm that lacks the flag.
    if (flags & GUP_PIN)
        mm_set_has_pinned_flag(mm);
    if (pages && !(flags & GUP_PIN))
        flags |= GUP_GET;

    long pages_done = 0;
    for (;;) {
        long ret = __get_user_pages(mm, start, nr_pages, flags, pages, locked);
        // The lock can't have been dropped in this mode, so a single walk gives the final answer.
        if (!(flags & GUP_UNLOCKABLE)) {
            pages_done = ret;
            break;
        }
        if (ret > 0) {
            nr_pages -= ret;
            pages_done += ret;
            if (!nr_pages)
                break;
        }
        // The lock is still held, so the walk ended for a reason of its own. An error is passed on
        // only if no earlier round made progress.
        if (*locked) {
            if (!pages_done)
                pages_done = ret;
            break;
        }
        // The lock was released: the rest, one page at a time as a retried fault.
        if (ret > 0) {
            if (pages)
                pages += ret;
            // Steps over what was done. If 5 of 8 pages came before the lock was dropped, start is
            // now at the sixth, which is the one whose fault must be retried.
            start += ret << PAGE_SHIFT;
        }
        // The caller's own lock is gone by now; whatever is held from here on was taken by this
        // function and must be released by it.
        must_unlock = true;
        for (;;) {
            ret = -EINTR;
            if (gup_signal_pending(current, flags))
                break;
            if ((ret = mmap_read_lock_killable(mm)))
                break;
            *locked = 1;
            // Just the page that caused the drop, marked as tried. When the lock is dropped again
            // the inner loop repeats; once the page is in, the outer loop returns to walking the
            // whole remainder.
            ret = __get_user_pages(mm, start, 1, flags | GUP_TRIED, pages, locked);
            if (!*locked)
                continue;
            break;
        }
        if (ret != 1) {
            if (!pages_done)
                pages_done = ret;
            break;
        }
        nr_pages--;
        pages_done++;
        if (!nr_pages)
            break;
        if (pages)
            pages++;
        start += PAGE_SIZE;
    }
    // On return *locked tells the caller whether its lock survived: it is 0 if the lock was
    // dropped at any time, even if retaken meanwhile.
    if (must_unlock && *locked) {
        mmap_read_unlock(mm);
        *locked = 0;
    }
    // No pages and no error is a valid answer only for a no-wait caller; others could loop on it
    // for ever.
    if (WARN_ON_ONCE(pages_done == 0 && !(flags & GUP_NOWAIT)))
        pages_done = -EFAULT;
    return pages_done;
}

long __gup_longterm_locked(mm_struct *mm, unsigned long start, unsigned long nr_pages, page **pages, int *locked,
                           unsigned gup_flags)
{
    if (!(gup_flags & GUP_LONGTERM))
        return __get_user_pages_locked(mm, start, nr_pages, pages, locked, gup_flags);
    // The old state of the bit is saved so that a caller already inside such a section keeps it
    // set afterwards.
    u32 saved = current->flags & PF_MEMALLOC_PIN;
    current->flags |= PF_MEMALLOC_PIN;
    long nr_pinned, rc;
    do {
        // After a dropped lock a second round enters with *locked at 0, and
        // __get_user_pages_locked then takes the lock again by itself.
        nr_pinned = __get_user_pages_locked(mm, start, nr_pages, pages, locked, gup_flags);
        if (nr_pinned <= 0) {
            rc = nr_pinned;
            break;
        }
        rc = check_and_migrate_movable_pages(pages, nr_pinned);
    } while (rc == -EAGAIN);
    current->flags = (current->flags & ~PF_MEMALLOC_PIN) | saved;
    // With rc at 0 the pins stand and their number is returned. If migration failed they have
    // already been dropped, so the error carries nothing to release.
    return rc ? rc : nr_pinned;
}

long gup_fast_fallback(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page **pages)
{
    if (WARN_ON_ONCE(gup_flags & ~GUP_FAST_FLAGS))
        return -EINVAL;
    // Set ahead of the fast path as well, which takes pins without going through
    // __get_user_pages_locked.
    if ((gup_flags & GUP_PIN) && current->mm)
        mm_set_has_pinned_flag(current->mm);
    start &= PAGE_MASK;
    unsigned long len, end;
    // Also catches a negative count from the int entry points: -1 becomes the largest unsigned
    // long, and multiplying that by the page size overflows.
    if (__builtin_mul_overflow(nr_pages, PAGE_SIZE, &len) || __builtin_add_overflow(start, len, &end))
        return -EOVERFLOW;
    if (end > user_addr_limit)
        return -EFAULT;
    if (start == end)
        return 0;
    long nr_pinned = gup_fast(start, end, gup_flags, pages);
    // A fast-only caller gets whatever was found, which may be 0, and no fault is attempted.
    if (nr_pinned == long(nr_pages) || (gup_flags & GUP_FAST_ONLY))
        return nr_pinned;
    // A kernel thread has no user pages to fault in.
    if (!current->mm)
        return nr_pinned ? nr_pinned : -EFAULT;
    int locked = 0;
    // Continues right after the pages already taken. With 10 wanted and 4 found, the slow path
    // gets 6 pages from start plus four pages and writes from pages[4] on.
    long ret = __gup_longterm_locked(current->mm, start + (unsigned long)nr_pinned * PAGE_SIZE,
                                     nr_pages - nr_pinned, pages + nr_pinned, &locked,
                                     gup_flags | GUP_TOUCH | GUP_UNLOCKABLE);
    // Pages from the fast part are not released on an error; the caller receives them as a short
    // count.
    if (ret < 0)
        return nr_pinned ? nr_pinned : ret;
    return ret + nr_pinned;
}

} // namespace

long gup_fast(unsigned long start, unsigned long end, unsigned gup_flags, page **pages)
{
    mm_struct *mm = current->mm;
    if (!mm || !mm->pgd)
        return 0;
    unsigned long seq = 0;
    if (gup_flags & GUP_PIN) {
        // An odd value means that fork is changing entries now. An even one is remembered and
        // compared after the walk.
        seq = READ_ONCE(mm->write_protect_seq);
        if (seq & 1)
            return 0; // fork is write-protecting: leave it to the slow path
    }
    long nr = 0;
    unsigned long irqflags;
    local_irq_save(irqflags);
    for (unsigned long addr = start; addr != end;) {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        // At the top of the address space the sum wraps to 0; that case and a span reaching past
        // the range both end at end.
        if (!next || next > end)
            next = end;
        u32 *pmdp = pgd_offset(mm, addr);
        u32 pmdval = READ_ONCE(*pmdp);
        if (pmdval <= ~PAGE_MASK || pmd_bad(pmdval))
            break;
        if (!gup_fast_pte_range(pmdp, pmdval, addr, next, gup_flags, pages, &nr))
            break;
        addr = next;
    }
    local_irq_restore(irqflags);
    // Fork began during the walk, so some entries may have been made shared after being pinned.
    // All pins of this call are undone and 0 sends the caller to the slow path. Plain references
    // skip this check.
    if ((gup_flags & GUP_PIN) && READ_ONCE(mm->write_protect_seq) != seq) {
        gup_fast_unpin(pages, nr);
        return 0;
    }
    return nr;
}

// ---- Entry points -------------------------------------------------------------------------

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages)
{
    // The caller need not hold the mmap lock: the fallback takes it when the fast walk falls
    // short.
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, GUP_GET))
        return -EINVAL;
    return int(gup_fast_fallback(start, (unsigned long)nr_pages, gup_flags, pages));
}

// The form that doesn't fault pages in, so callers must cope with a short count or 0.
int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned gup_flags, page **pages)
{
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, GUP_GET | GUP_FAST_ONLY))
        return -EINVAL;
    return int(gup_fast_fallback(start, (unsigned long)nr_pages, gup_flags, pages));
}

// Pins taken here must be returned through the unpin functions, since a plain put would give back
// a single reference.
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages)
{
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, GUP_PIN))
        return -EINVAL;
    return int(gup_fast_fallback(start, (unsigned long)nr_pages, gup_flags, pages));
}

long get_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                           page **pages, int *locked)
{
    // Without a locked pointer the caller holds the lock throughout, and the local 1 says so.
    // GUP_UNLOCKABLE is then absent, so the lock is still held on return.
    int local_locked = 1;
    if (!is_valid_gup_args(pages, locked, &gup_flags, GUP_TOUCH | GUP_REMOTE))
        return -EINVAL;
    return __get_user_pages_locked(mm, start, nr_pages, pages, locked ? locked : &local_locked, gup_flags);
}

long pin_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                           page **pages, int *locked)
{
    int local_locked = 1;
    // Bad arguments give 0 here, not -EINVAL as in the get form, so a caller has to treat 0 as
    // failure too.
    if (!is_valid_gup_args(pages, locked, &gup_flags, GUP_PIN | GUP_TOUCH | GUP_REMOTE))
        return 0;
    return __gup_longterm_locked(mm, start, nr_pages, pages, locked ? locked : &local_locked, gup_flags);
}

// For a caller that holds the current mm's lock and keeps it; there is no GUP_UNLOCKABLE here.
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page **pages)
{
    int locked = 1;
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, GUP_PIN))
        return 0;
    return __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned gup_flags)
{
    // Starting from 0 makes the locked helper take and release the mmap lock, so the caller must
    // not hold it.
    int locked = 0;
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, GUP_TOUCH | GUP_UNLOCKABLE))
        return -EINVAL;
    return __get_user_pages_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned gup_flags)
{
    // As in get_user_pages_unlocked the lock must not be held on entry. A long-term request may
    // take it several times, once for each round after migration.
    int locked = 0;
    if (!is_valid_gup_args(pages, nullptr, &gup_flags, GUP_PIN | GUP_TOUCH | GUP_UNLOCKABLE))
        return 0;
    return __gup_longterm_locked(current->mm, start, nr_pages, pages, &locked, gup_flags);
}

// Takes one page for a dump even where the area isn't readable by protection. Null covers every
// failure, holes included, so the dumper can't tell them apart.
page *get_dump_page(unsigned long addr, int *locked)
{
    page *pg;
    long ret = __get_user_pages_locked(current->mm, addr, 1, &pg, locked, GUP_FORCE | GUP_DUMP | GUP_GET);
    return ret == 1 ? pg : nullptr;
}

// ---- Population ---------------------------------------------------------------------------

long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *locked)
{
    unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
    // Reported as fully populated without touching a page, so the caller's walk moves on; pages
    // are to be locked when first faulted.
    if (vma->flags & VM_LOCKONFAULT)
        return long(nr_pages);
    if (!(vma->flags & VM_ACCESS_FLAGS))
        return -EFAULT;
    unsigned gup_flags = GUP_TOUCH;
    // A private writable area's copies are made now; otherwise reads, even where the area may
    // only be written or executed.
    if ((vma->flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        gup_flags |= GUP_WRITE;
    else
        gup_flags |= GUP_FORCE;
    int local_locked = 1;
    if (locked)
        gup_flags |= GUP_UNLOCKABLE;
    long ret = __get_user_pages(vma->mm, start, nr_pages, gup_flags, nullptr, locked ? locked : &local_locked);
    // Pushes the pages just faulted in out of this CPU's batch and on to the LRU lists.
    lru_add_drain();
    return ret;
}

// Faults a range in for reading or writing without keeping references, since pages is null. The
// result is a page count that may fall short of the range, or an error, so the caller must loop.
int faultin_page_range(mm_struct *mm, unsigned long start, unsigned long end, bool write, int *locked)
{
    unsigned gup_flags = GUP_TOUCH | GUP_HWPOISON | GUP_UNLOCKABLE | GUP_MADV_POPULATE | (write ? GUP_WRITE : 0);
    long ret = __get_user_pages_locked(mm, start, (end - start) >> PAGE_SHIFT, nullptr, locked, gup_flags);
    lru_add_drain();
    return int(ret);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
    mm_struct *mm = current->mm;
    unsigned long end = start + len, nend;
    vm_area_struct *vma = nullptr;
    int locked = 0;
    long ret = 0;
    for (unsigned long nstart = start; nstart < end; nstart = nend) {
        // The lock is retaken only if the last round lost it, and the area is then looked up
        // afresh, as the old pointer may be stale.
        if (!locked) {
            locked = 1;
            mmap_read_lock(mm);
            vma = find_vma_intersection(mm, nstart, end);
        } else if (nstart >= vma->end) {
            // Still locked, so the old area is valid and the search can go on from its end.
            vma = find_vma_intersection(mm, vma->end, end);
        }
        if (!vma)
            break;
        nend = min(end, vma->end);
        // Such areas are stepped over, nend being their end, and do not fail the call.
        if (vma->flags & (VM_IO | VM_PFNMAP))
            continue;
        if (nstart < vma->start)
            nstart = vma->start;
        ret = populate_vma_page_range(vma, nstart, nend, &locked);
        if (ret < 0) {
            // An ignored error skips the rest of this area, since nend is still its end.
            if (ignore_errors) {
                ret = 0;
                continue;
            }
            break;
        }
        // Advances by what was really populated. A result of 0 with the lock dropped leaves nend
        // at nstart, so the same address is tried again.
        nend = nstart + (unsigned long)ret * PAGE_SIZE;
        ret = 0;
    }
    if (locked)
        mmap_read_unlock(mm);
    return int(ret);
}

// ---- Faults without references ------------------------------------------------------------

int fixup_user_fault(mm_struct *mm, unsigned long address, unsigned fault_flags, bool *unlocked)
{
    // Passing unlocked is the permission to drop the lock. Without it the fault keeps the lock,
    // and pointers to areas stay valid across the call.
    if (unlocked)
        fault_flags |= FAULT_REQ_MAY_RETRY | FAULT_REQ_KILLABLE;
    for (;;) {
        // Looked up on each turn, because a retry means the lock was dropped and the area may have
        // changed or gone.
        vm_area_struct *vma = gup_vma_lookup(mm, address);
        if (!vma)
            return -EFAULT;
        if (!(vma->flags & ((fault_flags & FAULT_REQ_WRITE) ? VM_WRITE : VM_READ)))
            return -EFAULT;
        if ((fault_flags & FAULT_REQ_KILLABLE) && fatal_signal_pending(current))
            return -EINTR;
        vm_fault_t ret = handle_mm_fault(vma, address, fault_flags, nullptr);
        if (ret & VM_FAULT_FINISHED) {
            // The lock is always held on return. *unlocked warns the caller that it was given up
            // meanwhile and that its areas must be looked up again.
            mmap_read_lock(mm);
            if (unlocked)
                *unlocked = true;
            return 0;
        }
        if (ret & VM_FAULT_ERROR_MASK)
            return vm_fault_to_errno(ret, 0);
        if (ret & VM_FAULT_RETRY_LATER) {
            mmap_read_lock(mm);
            if (unlocked)
                *unlocked = true;
            fault_flags |= FAULT_REQ_RETRIED;
            continue;
        }
        return 0;
    }
}

namespace {

// Touches one byte of each page of [uaddr, uaddr + size) with touch(address) until it fails;
// the bytes not covered.
template <typename Touch> size_t fault_in_pages(const void *uaddr, size_t size, Touch touch)
{
    if (!size)
        return 0;
    auto start = reinterpret_cast<unsigned long>(uaddr);
    // Written as a subtraction so that start + size can't wrap. A range beyond the user limit
    // counts as wholly uncovered.
    if (size > user_addr_limit || start > user_addr_limit - size)
        return size;
    unsigned long end = PAGE_ALIGN(start + size);
    // Rounding up can pass the top of the address space; end is then 0, which cur also reaches by
    // wrapping.
    if (end < start)
        end = 0;
    unsigned long cur = start;
    do {
        if (touch(cur))
            break;
        // The first touch is at start itself, the later ones at page starts, so an unaligned range
        // still has each of its pages touched once.
        cur = (cur + PAGE_SIZE) & PAGE_MASK;
    } while (cur != end);
    // With 4 KiB pages, start 0x1ff0 and size 0x20, a failure at 0x2000 leaves 0x10 covered and
    // returns 0x10. The min matters on success, where cur has been rounded past the end of the
    // range.
    return size - min(size_t(cur - start), size);
}

} // namespace

size_t fault_in_readable(const void *uaddr, size_t size)
{
    return fault_in_pages(uaddr, size, [](unsigned long a) {
        u32 v;
        return __get_user_word(&v, reinterpret_cast<const void *>(a), 1);
    });
}

// The probe stores a zero byte at start and at each following page start, so it suits only buffers
// whose contents are about to be replaced.
size_t fault_in_writeable(void *uaddr, size_t size)
{
    return fault_in_pages(uaddr, size, [](unsigned long a) { return __put_user_word(0, reinterpret_cast<void *>(a), 1); });
}

// Page granularity is all that is checked here, and the zero bytes are written as well.
size_t fault_in_subpage_writeable(void *uaddr, size_t size) { return fault_in_writeable(uaddr, size); }

// Makes pages writable through the fault handler instead of storing to them, so the buffer's
// contents are kept. It takes the mmap lock itself, so the caller must not hold it.
size_t fault_in_safe_writeable(const void *uaddr, size_t size)
{
    if (!size)
        return 0;
    auto start = reinterpret_cast<unsigned long>(uaddr);
    unsigned long end = PAGE_ALIGN(start + size);
    if (end < start)
        end = 0;
    mm_struct *mm = current->mm;
    if (!mm)
        return size;
    unsigned long cur = start;
    bool unlocked = false;
    mmap_read_lock(mm);
    do {
        // The unlocked flag is passed to allow retries but not read: no area pointer is kept here
        // between pages.
        if (fixup_user_fault(mm, cur, FAULT_REQ_WRITE, &unlocked))
            break;
        cur = (cur + PAGE_SIZE) & PAGE_MASK;
    } while (cur != end);
    mmap_read_unlock(mm);
    size_t done = cur - start;
    return size > done ? size - done : 0;
}

// ---- Releasing ----------------------------------------------------------------------------

void unpin_user_page(page *pg) { gup_put_folio(page_folio(pg), 1, GUP_PIN); }

void unpin_folio(folio *f) { gup_put_folio(f, 1, GUP_PIN); }

// Releases npages pins of one folio in a single step, which for a small folio means npages times
// 1024 references.
void unpin_user_folio(folio *f, unsigned long npages) { gup_put_folio(f, int(npages), GUP_PIN); }

namespace {

// Releases nr pins of the folio, dirtying it under its lock first if asked.
void unpin_folio_run(folio *f, unsigned long nr, bool make_dirty)
{
    // A folio already dirty skips the lock. Otherwise the lock may sleep, so a dirtying release
    // can't be made from atomic context.
    if (make_dirty && !folio_test_dirty(f)) {
        folio_lock(f);
        folio_mark_dirty(f);
        folio_unlock(f);
    }
    gup_put_folio(f, int(nr), GUP_PIN);
}

// Releases the pins of consecutive runs of one folio, dirtying each folio first if asked.
void unpin_runs(page **pages, unsigned long npages, bool make_dirty)
{
    // A count this large is refused with nothing released; with a 32-bit unsigned long, a small
    // negative error passed on as a count falls in this range.
    if (WARN_ON_ONCE(npages > 0xfffff000ul))
        return;
    for (unsigned long i = 0; i < npages;) {
        if (!pages[i]) {
            i++;
            continue;
        }
        folio *f = page_folio(pages[i]);
        unsigned long nr = 1;
        // Only neighbours are joined: pages of folios A A B A make three releases, of 2, 1 and 1.
        // A null entry ends a run.
        while (i + nr < npages && pages[i + nr] && page_folio(pages[i + nr]) == f)
            nr++;
        unpin_folio_run(f, nr, make_dirty);
        i += nr;
    }
}

} // namespace

void unpin_user_pages(page **pages, unsigned long npages) { unpin_runs(pages, npages, false); }

void unpin_user_pages_dirty_lock(page **pages, unsigned long npages, bool make_dirty)
{
    unpin_runs(pages, npages, make_dirty);
}

// Each entry stands for one pin, so a folio listed three times in a row loses three.
void unpin_folios(folio **folios, unsigned long nfolios)
{
    if (WARN_ON_ONCE(nfolios > 0xfffff000ul))
        return;
    for (unsigned long i = 0; i < nfolios;) {
        if (!folios[i]) {
            i++;
            continue;
        }
        unsigned long nr = 1;
        while (i + nr < nfolios && folios[i + nr] == folios[i])
            nr++;
        gup_put_folio(folios[i], int(nr), GUP_PIN);
        i += nr;
    }
}

void unpin_user_page_range_dirty_lock(page *pg, unsigned long npages, bool make_dirty)
{
    for (unsigned long i = 0; i < npages;) {
        page *p = pg + i;
        folio *f = page_folio(p);
        // The pages left in this folio from p on. Starting at page 3 of a 16-page folio with 20 to
        // release, the first turn takes 13 and the next starts the following folio with the other
        // 7.
        unsigned long in_folio = folio_nr_pages(f) - (unsigned long)(p - &f->p);
        unsigned long nr = min(in_folio, npages - i);
        unpin_folio_run(f, nr, make_dirty);
        i += nr;
    }
}

// Adds a pin to a folio the caller has already pinned. The warnings check just that: a pin count
// of at least 1 if large, at least 1024 references if small.
void folio_add_pin(folio *f)
{
    if (is_zero_folio(f))
        return;
    if (folio_test_large(f)) {
        WARN_ON_ONCE(atomic_read(folio_pincount_ptr(f)) < 1);
        folio_ref_add(f, 1);
        atomic_inc(folio_pincount_ptr(f));
    } else {
        WARN_ON_ONCE(folio_ref_count(f) < GUP_PIN_COUNTING_BIAS);
        folio_ref_add(f, GUP_PIN_COUNTING_BIAS);
    }
    pin_stat(f, NR_FOLL_PIN_ACQUIRED, 1);
}

// False means that the folio had no live reference and nothing was added.
bool folio_add_pins(folio *f, unsigned pins) { return try_grab_folio(f, int(pins), GUP_PIN) == 0; }

long memfd_pin_folios(struct file *memfd, loff_t start, loff_t end, folio **folios, unsigned int max_folios,
                      pgoff_t *offset)
{
    // end is inclusive, so it must lie below the file size. The null test of memfd comes before
    // the terms that read through it.
    if (start < 0 || start > end || !max_folios || !memfd || !shmem_mapping(memfd->f_mapping) ||
        end >= i_size_read(memfd->f_inode))
        return -EINVAL;
    u32 saved = current->flags & PF_MEMALLOC_PIN;
    current->flags |= PF_MEMALLOC_PIN;
    long ret;
    unsigned int nr_folios;
    do {
        // Every round starts from the first index, because a migration round has dropped all the
        // pins.
        nr_folios = 0;
        pgoff_t index = pgoff_t(start >> PAGE_SHIFT), end_index = pgoff_t(end >> PAGE_SHIFT);
        // A folio this loop allocated, its reference held until the look-up has pinned it.
        folio *allocated = nullptr;
        ret = 0;
        while (index <= end_index && nr_folios < max_folios) {
            folio_batch fbatch;
            folio_batch_init(&fbatch);
            pgoff_t at = index;
            unsigned nr_found = filemap_get_folios_contig(memfd->f_mapping, &index, end_index, &fbatch);
            // The look-up has now taken its own references, so the one from the allocation is no
            // longer needed.
            if (allocated) {
                folio_put(allocated);
                allocated = nullptr;
            }
            for (unsigned i = 0; i < nr_found && nr_folios < max_folios; i++) {
                folio *f = fbatch.folios[i];
                if (try_grab_folio(f, 1, GUP_PIN)) {
                    ret = -EINVAL;
                    break;
                }
                // The byte offset of start within the first folio: start 0x5100 in a folio at
                // 0x4000 gives 0x1100.
                if (!nr_folios)
                    *offset = pgoff_t(u64(start) - u64(folio_pos(f)));
                folios[nr_folios++] = f;
            }
            // Drops the look-up's references; the pins taken above keep the folios alive.
            folio_batch_release(&fbatch);
            if (ret)
                break;
            if (!nr_found) {
                // A hole at the current index: fill it, and look again.
                folio *f = memfd_alloc_folio(memfd, at);
                if (IS_ERR(f)) {
                    // -EEXIST means that another task filled the hole first, and the next look-up
                    // will find its folio.
                    if (PTR_ERR(f) != -EEXIST) {
                        ret = PTR_ERR(f);
                        break;
                    }
                } else {
                    allocated = f;
                }
                index = at;
            }
        }
        if (allocated)
            folio_put(allocated);
        if (ret) {
            // All or nothing on errors: folios pinned so far in this round are released before
            // returning.
            unpin_folios(folios, nr_folios);
            break;
        }
        ret = check_and_migrate_movable_folios(folios, long(nr_folios));
    } while (ret == -EAGAIN);
    current->flags = (current->flags & ~PF_MEMALLOC_PIN) | saved;
    // May be less than the range needs when max_folios was reached first.
    return ret ? ret : long(nr_folios);
}

} // namespace vorel

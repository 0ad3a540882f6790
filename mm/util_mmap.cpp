// The in-kernel mmap entry (the mmap lock, do_mmap and the population it asks for) and the
// layout of a new address space: where the unmapped-area search starts and in which direction,
// the randomised stack top and heap start, and whether an area is the current task's stack.
#include <asm/layout.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/pfn.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/signal.h>

namespace vorel {

// ---- The mmap entry ------------------------------------------------------------------------

unsigned long vm_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff)
{
    mm_struct *mm = current->mm;
    unsigned long populate = 0;
    // A kernel thread has no user address space to map into.
    if (!mm)
        return -ENOMEM;
    // A fatal signal during the wait ends the call before anything is mapped.
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    unsigned long ret = do_mmap(f, addr, len, prot, flag, 0, pgoff, &populate, nullptr);
    mmap_write_unlock(mm);
    // Population runs after the write lock is dropped, so filling the pages does not extend the
    // time it is held.
    if (populate)
        mm_populate(ret, populate);
    return ret;
}

unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flag,
                      unsigned long offset)
{
    // Refuses a range that wraps: with 32-bit longs and 4 KiB pages, offset 0xfffff000 plus length
    // 0x2000 gives 0x1000, which is below the offset.
    if (offset + PAGE_ALIGN(len) < offset)
        return -EINVAL;
    if (offset & ~PAGE_MASK)
        return -EINVAL;
    return vm_mmap_pgoff(f, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

// ---- Layout -------------------------------------------------------------------------------

namespace {

constexpr unsigned long STACK_TOP = user_addr_limit;
// Dividing first keeps the product within 32 bits: 0xafc00000 / 8 is 0x15f80000, and three times
// that is 0x41e80000.
constexpr unsigned long TASK_UNMAPPED_BASE = user_addr_limit / 8 * 3; // 0x41e80000
constexpr unsigned long STACK_RND_MASK = 0x7ff;                      // pages
constexpr unsigned long MIN_GAP = 128ul << 20;
constexpr unsigned long MAX_GAP = user_addr_limit / 6 * 5;
static_assert(TASK_UNMAPPED_BASE == 0x41e80000 && MAX_GAP == 0x92755552);

bool mmap_is_legacy(const rlimit *rlim_stack)
{
    if (current->personality & ADDR_COMPAT_LAYOUT)
        return true;
    // An unlimited stack gives no size from which to compute a gap below it.
    if (rlim_stack->rlim_cur == RLIM_INFINITY)
        return true;
    return sysctl_legacy_va_layout != 0;
}

// The gap under the stack top holds the stack limit, the guard gap and, for a randomised task, the
// largest stack shift. A gap below 128 MiB is raised to it, so with rnd 0 the base is 0xafc00000 -
// 0x08000000 = 0xa7c00000.
unsigned long mmap_base(unsigned long rnd, const rlimit *rlim_stack)
{
    unsigned long gap = rlim_stack->rlim_cur;
    unsigned long pad = stack_guard_gap;
    if (current->flags & PF_RANDOMIZE)
        pad += STACK_RND_MASK << PAGE_SHIFT;
    // An overflowing sum keeps the stack limit alone.
    if (gap + pad > gap)
        gap += pad;
    gap = clamp(gap, MIN_GAP, MAX_GAP);
    return PAGE_ALIGN(STACK_TOP - gap - rnd);
}

} // namespace

// The random bits count pages: 8 bits would give a shift of 0 to 255 pages.
unsigned long arch_mmap_rnd() { return (get_random_u32() & ((1ul << mmap_rnd_bits) - 1)) << PAGE_SHIFT; }

// The base and MMF_TOPDOWN must agree. The random factor raises the base of a bottom-up layout and
// lowers that of a top-down one.
void arch_pick_mmap_layout(mm_struct *mm, const rlimit *rlim_stack)
{
    unsigned long random_factor = (current->flags & PF_RANDOMIZE) ? arch_mmap_rnd() : 0;
    if (mmap_is_legacy(rlim_stack)) {
        mm->mmap_base = TASK_UNMAPPED_BASE + random_factor;
        // An atomic update of one bit, so that concurrent changes to other flags are not lost.
        __atomic_fetch_and(&mm->flags, ~MMF_TOPDOWN, __ATOMIC_RELAXED);
    } else {
        mm->mmap_base = mmap_base(random_factor, rlim_stack);
        __atomic_fetch_or(&mm->flags, MMF_TOPDOWN, __ATOMIC_RELAXED);
    }
}

// Moves the top down by at most STACK_RND_MASK pages, the shift for which mmap_base leaves room.
unsigned long randomize_stack_top(unsigned long stack_top)
{
    unsigned long random_variable = 0;
    if (current->flags & PF_RANDOMIZE)
        random_variable = (get_random_u32() & STACK_RND_MASK) << PAGE_SHIFT;
    return PAGE_ALIGN(stack_top) - random_variable;
}

unsigned long randomize_page(unsigned long start, unsigned long range)
{
    if (start & ~PAGE_MASK) {
        // What rounding adds to the start comes off the range, so the end stays put: with 4 KiB
        // pages, start 0x1800 and range 0x4000 become 0x2000 and 0x3800, three whole pages to
        // choose from.
        range -= PAGE_ALIGN(start) - start;
        start = PAGE_ALIGN(start);
    }
    // Cuts the range so that its end cannot wrap past the highest address.
    if (start > ~0ul - range)
        range = ~0ul - start;
    range >>= PAGE_SHIFT;
    // Less than one page leaves no choice, and the modulo below would divide by zero.
    if (range == 0)
        return start;
    return start + ((get_random_u32() % range) << PAGE_SHIFT);
}

// The heap start moves up by less than 32 MiB.
unsigned long arch_randomize_brk(mm_struct *mm) { return randomize_page(mm->brk, 0x02000000); }

bool vma_is_stack_for_current(const vm_area_struct *vma)
{
    const pt_regs *regs = current->thread.regs;
    unsigned long sp = regs ? user_stack_pointer(regs) : 0;
    // The end is included because the pointer of a still empty, downward-growing stack equals it.
    return vma->start <= sp && sp <= vma->end;
}

} // namespace vorel

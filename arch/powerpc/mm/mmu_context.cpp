// The context allocator of the hashed MMU and the address-space switch of the segment
// registers.  A context number picks the VSIDs of an address space's user segments, so the
// hash table and the TLB tell address spaces apart without a flush at each switch.
#include <asm/mmu_context.h>
#include <asm/reg.h>
#include <asm/test_points.h>
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/mm_types.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>

namespace vorel {

constinit unsigned long context_map[NO_CONTEXT / (8 * sizeof(unsigned long))] = {};
constinit unsigned long next_mmu_context = 0;

void mmu_context_init()
{
    context_map[0] = 1; // context 0 is the kernel's
    next_mmu_context = 1;
}

unsigned long __init_new_context()
{
    unsigned long ctx = next_mmu_context;
    while (test_and_set_bit(unsigned(ctx), context_map)) {
        ctx = _find_next_zero_bit(context_map, NO_CONTEXT, ctx);
        if (ctx >= NO_CONTEXT)
            ctx = 0;
    }
    next_mmu_context = (ctx + 1) & (NO_CONTEXT - 1);
    return ctx;
}

void __destroy_context(unsigned long ctx) { clear_bit(unsigned(ctx), context_map); }

int init_new_context(task_struct *, mm_struct *mm)
{
    mm->context.id = long(__init_new_context());
    mm->context.sr0 = context_sr0(static_cast<unsigned long>(mm->context.id));
    return 0;
}

void destroy_context(mm_struct *mm)
{
    preempt_guard guard;
    if (mm->context.id != -1) {
        __destroy_context(static_cast<unsigned long>(mm->context.id));
        mm->context.id = -1;
    }
}

[[noreturn]] static noinline void no_context_panic(mm_struct *mm)
{
    panic("mm_struct %p has no context ID", static_cast<void *>(mm));
}

// Loads segment register SR with v (the hosted build's register file through mtsrin).
template <unsigned SR> static __always_inline void mtsr_user(u32 v)
{
    static_assert(SR < USER_SEGMENTS);
#if defined(__powerpc__)
    __asm__ __volatile__("mtsr %0,%1" ::"i"(SR), "r"(v) : "memory");
#else
    mtsrin(v, SR << 28);
#endif
}

// In line in the switch below (it is the address-space switch's usual work).
static __always_inline void __switch_mmu_context(mm_struct *next)
{
#if defined(__powerpc__)
    // The panic is entered by a branch without link (it never returns), so the switch stays a
    // leaf without a frame.
    register mm_struct *mm __asm__("r3") = next;
    __asm__ __volatile__("cmpwi %1,0\n\tblt- %2" ::"r"(mm), "r"(next->context.id), "i"(no_context_panic) : "cr0");
#else
    if (unlikely(next->context.id < 0))
        no_context_panic(next);
#endif
    ppc_isync();
    // The eleven user segments unrolled: each register named in the instruction (mtsr, so no
    // address is formed for it), each value the one before plus a segment's VSID step
    // (segment_value).
    static_assert(USER_SEGMENTS == 11);
    u32 v = segment_value(u32(next->context.sr0), 0);
    mtsr_user<0>(v);
    mtsr_user<1>(v + 1 * SEGMENT_VSID_STEP);
    mtsr_user<2>(v + 2 * SEGMENT_VSID_STEP);
    mtsr_user<3>(v + 3 * SEGMENT_VSID_STEP);
    mtsr_user<4>(v + 4 * SEGMENT_VSID_STEP);
    mtsr_user<5>(v + 5 * SEGMENT_VSID_STEP);
    mtsr_user<6>(v + 6 * SEGMENT_VSID_STEP);
    mtsr_user<7>(v + 7 * SEGMENT_VSID_STEP);
    mtsr_user<8>(v + 8 * SEGMENT_VSID_STEP);
    mtsr_user<9>(v + 9 * SEGMENT_VSID_STEP);
    mtsr_user<10>(v + 10 * SEGMENT_VSID_STEP);
    // Processors without a hashed page table would load SDR1 with the directory here; the
    // 750CL has one.
    ppc_sync();
    ppc_isync();
}

void switch_mmu_context(mm_struct *, mm_struct *next, task_struct *) { __switch_mmu_context(next); }

void switch_mm_irqs_off(mm_struct *prev, mm_struct *next, task_struct *tsk)
{
    arch_switch_mm_point(prev, next, tsk);
    if (!(READ_ONCE(next->cpu_bitmap) & 1))
        set_bit(0, &next->cpu_bitmap);
    // The hash-miss path finds the user directory of the running task here.
    tsk->thread.pgdir = reinterpret_cast<unsigned long>(next->pgd);
    if (prev != next)
        __switch_mmu_context(next);
}

// Nothing of an address space outlives its mappings on this MMU.
void arch_exit_mmap(mm_struct *) {}

} // namespace vorel

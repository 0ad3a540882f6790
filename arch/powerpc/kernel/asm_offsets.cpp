// The layouts the entry, exit and hash-table assembly addresses, checked against the
// structures: a change of task_struct, arch_thread or pt_regs that moves a field the assembly
// uses fails the build of both the console and the hosted kernel.
#include <asm/asm_offsets.h>
#include <asm/layout.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscall_paths.h>
#include <vorel/errno.h>
#include <vorel/sched.h>

namespace vorel {

#define OFF(type, field) __builtin_offsetof(type, field)
#define THREAD_OFF(field) OFF(arch_thread, field)
#define REGS_OFF(field) (INT_FRAME_REGS_ASM + OFF(pt_regs, field))

static_assert(KERNELBASE_ASM == PAGE_OFFSET);
static_assert(USER_ADDR_LIMIT == user_addr_limit);

static_assert(TI_PREEMPT == OFF(task_struct, thread_info.preempt_count));
static_assert(TI_LOCAL_FLAGS == OFF(task_struct, thread_info.local_flags));
static_assert(TI_FLAGS == OFF(task_struct, thread_info.flags));
static_assert(TASK_STACK == OFF(task_struct, stack));
static_assert(TASK_THREAD == OFF(task_struct, thread));

static_assert(THREAD_KSP == THREAD_OFF(ksp));
static_assert(THREAD_REGS == THREAD_OFF(regs));
static_assert(THREAD_PGDIR == THREAD_OFF(pgdir));
static_assert(THREAD_SRR0 == THREAD_OFF(srr0));
static_assert(THREAD_SRR1 == THREAD_OFF(srr1));
static_assert(THREAD_DAR == THREAD_OFF(dar));
static_assert(THREAD_DSISR == THREAD_OFF(dsisr));
static_assert(THREAD_HASH_R0 == THREAD_OFF(hash_save[0]));
static_assert(THREAD_HASH_R3 == THREAD_OFF(hash_save[1]));
static_assert(THREAD_HASH_R4 == THREAD_OFF(hash_save[2]));
static_assert(THREAD_HASH_R5 == THREAD_OFF(hash_save[3]));
static_assert(THREAD_HASH_R6 == THREAD_OFF(hash_save[4]));
static_assert(THREAD_HASH_R8 == THREAD_OFF(hash_save[5]));
static_assert(THREAD_HASH_R9 == THREAD_OFF(hash_save[6]));
static_assert(THREAD_HASH_R11 == THREAD_OFF(hash_save[7]));
static_assert(THREAD_HASH_LR == THREAD_OFF(hash_save[8]));
static_assert(THREAD_HASH_CTR == THREAD_OFF(hash_save[9]));
static_assert(THREAD_FPSTATE == THREAD_OFF(fp_state));
static_assert(FPSTATE_FPSCR == OFF(thread_fp_state, fpscr));
static_assert(THREAD_FPSAVEAREA == THREAD_OFF(fp_save_area));
static_assert(THREAD_GQR == THREAD_OFF(gqr));
static_assert(THREAD_GQRSAVEAREA == THREAD_OFF(gqr_save_area));
static_assert(THREAD_FPEXC_MODE == THREAD_OFF(fpexc_mode));
static_assert(THREAD_LOAD_FP == THREAD_OFF(load_fp));
static_assert(THREAD_PS1 == THREAD_OFF(fp_ps1));
static_assert(THREAD_KVM_SHADOW == THREAD_OFF(kvm_shadow));
static_assert(THREAD_ENTRY_CR == THREAD_OFF(entry_cr));
static_assert(THREAD_ENTRY_R10 == THREAD_OFF(entry_r10));
static_assert(THREAD_ENTRY_R11 == THREAD_OFF(entry_r11));
static_assert(THREAD_EXIT_NIP == THREAD_OFF(exit_nip));
static_assert(THREAD_EXIT_MSR == THREAD_OFF(exit_msr));
static_assert(THREAD_EXIT_LAST == THREAD_OFF(exit_last));
static_assert(THREAD_EXIT_R0 == THREAD_OFF(exit_r0));
static_assert(THREAD_EXIT_R9 == THREAD_OFF(exit_r9));
static_assert(THREAD_EXIT_R10 == THREAD_OFF(exit_r10));

static_assert(SHADOW_IN_GUEST == OFF(kvm_shadow_area, in_guest));
static_assert(SHADOW_CR == OFF(kvm_shadow_area, cr));
static_assert(SHADOW_R12 == OFF(kvm_shadow_area, r12));
static_assert(SHADOW_EXIT == OFF(kvm_shadow_area, exit_handler));

static_assert(INT_FRAME_SIZE_ASM == INT_FRAME_SIZE);
static_assert(STACK_FRAME_MARKER == STACK_INT_FRAME_MARKER);
static_assert(REGS_MARKER_ASM == STACK_FRAME_REGS_MARKER);
static_assert(INT_FRAME_REGS_ASM == STACK_INT_FRAME_REGS);
static_assert(GPR(0) == REGS_OFF(gpr[0]) && GPR(31) == REGS_OFF(gpr[31]));
static_assert(GPR0 == GPR(0) && GPR13 == GPR(13) && GPR31 == GPR(31));
static_assert(_NIP == REGS_OFF(nip));
static_assert(_MSR == REGS_OFF(msr));
static_assert(ORIG_GPR3 == REGS_OFF(orig_gpr3));
static_assert(_CTR == REGS_OFF(ctr));
static_assert(_LINK == REGS_OFF(link));
static_assert(_XER == REGS_OFF(xer));
static_assert(_CCR == REGS_OFF(ccr));
static_assert(_MQ == REGS_OFF(mq));
static_assert(_TRAP == REGS_OFF(trap));
static_assert(_DAR == REGS_OFF(dar));
static_assert(_DSISR == REGS_OFF(dsisr));
static_assert(RESULT == REGS_OFF(result));
static_assert(INT_FRAME_SIZE == STACK_INT_FRAME_REGS + sizeof(pt_regs));

static_assert(THREAD_SIZE_ASM == THREAD_SIZE);
static_assert(IRQ_STACK_TOP == THREAD_KERNEL_TOP_OFFSET);
static_assert(MSR_RI_ASM == MSR_RI && MSR_DR_ASM == MSR_DR && MSR_IR_ASM == MSR_IR && MSR_ME_ASM == MSR_ME);
static_assert(MSR_PR_ASM == MSR_PR && MSR_EE_ASM == MSR_EE && MSR_KERNEL_ASM == MSR_KERNEL);
static_assert(MSR_FP_ASM == MSR_FP && SPRN_GQR0_ASM == SPRN_GQR0);
static_assert(MSR_KERNEL_NORI == (MSR_KERNEL & ~MSR_RI));
static_assert(SPRN_SRR0_ASM == SPRN_SRR0 && SPRN_SRR1_ASM == SPRN_SRR1);
static_assert(SPRN_DAR_ASM == SPRN_DAR && SPRN_DSISR_ASM == SPRN_DSISR);
static_assert(SPRN_SPRG0_ASM == SPRN_SPRG0 && SPRN_SPRG1_ASM == SPRN_SPRG1);
static_assert(SPRN_SPRG2_ASM == SPRN_SPRG2 && SPRN_SPRG3_ASM == SPRN_SPRG3);
static_assert(TLF_NAPPING == tlf_napping && TLF_SLEEPING == tlf_sleeping);
static_assert(TIF_USER_WORK_ASM == tif_user_work_mask);
static_assert(TIF_EXIT_REQUESTS_ASM == (tif_restore_mask | tif_syscall_work_mask));
static_assert(TIF_RESTOREALL_ASM == tif_mask(tif_restoreall));
static_assert(TIF_EXIT_WORK_ASM == (TIF_EXIT_REQUESTS_ASM | TIF_USER_WORK_ASM));
static_assert(TIF_NEED_RESCHED_ASM == tif_mask(tif_need_resched));
static_assert(TIF_EMULATE_STACK_STORE_ASM == tif_mask(tif_emulate_stack_store));
static_assert(SPRN_HID0_ASM == SPRN_HID0 && HID0_NAP_ASM == HID0_NAP);
static_assert(tif_restore_mask == 0x1800); // the exit clears both with one rotate-and-mask
static_assert(MAX_ERRNO_ASM == MAX_ERRNO && CR0_SO_ASM == CR0_SO);
static_assert(PTE_PRESENT == _PAGE_PRESENT && PTE_HASHPTE == _PAGE_HASHPTE && PTE_READ == _PAGE_READ);
static_assert(PTE_COHERENT == _PAGE_COHERENT && PTE_DIRTY == _PAGE_DIRTY && PTE_ACCESSED == _PAGE_ACCESSED);
static_assert(PTE_EXEC == _PAGE_EXEC && PTE_RW == _PAGE_RW);

} // namespace vorel

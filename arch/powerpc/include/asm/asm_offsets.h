/* Offsets and constants the exception entry, exit and hash-table assembly uses: the task
   record, the processor record, the 192-byte exception frame and the thread-information words.
   Included by assembly and by C++; the C++ side checks every offset against the structures
   (asm_offsets.cpp). */
#pragma once

#define KERNELBASE_ASM 0xc0000000
#define USER_ADDR_LIMIT 0xafc00000

/* Task record. */
#define TI_PREEMPT 0
#define TI_LOCAL_FLAGS 4
#define TI_FLAGS 8
#define TASK_STACK 16
#define TASK_THREAD 40

/* Processor record (offsets from the task record's arch_thread). */
#define THREAD_KSP 0
#define THREAD_REGS 4
#define THREAD_PGDIR 8
#define THREAD_SRR0 12
#define THREAD_SRR1 16
#define THREAD_DAR 20
#define THREAD_DSISR 24
#define THREAD_HASH_R0 28
#define THREAD_HASH_R3 32
#define THREAD_HASH_R4 36
#define THREAD_HASH_R5 40
#define THREAD_HASH_R6 44
#define THREAD_HASH_R8 48
#define THREAD_HASH_R9 52
#define THREAD_HASH_R11 56
#define THREAD_HASH_LR 60
#define THREAD_HASH_CTR 64
#define THREAD_FPSTATE 72
#define THREAD_FPSAVEAREA 336
#define THREAD_GQR 340
#define THREAD_GQRSAVEAREA 372
#define THREAD_FPEXC_MODE 376
#define THREAD_LOAD_FP 401
#define THREAD_KVM_SHADOW 404
#define THREAD_ENTRY_CR 408
#define THREAD_ENTRY_R10 412
#define THREAD_ENTRY_R11 416
#define THREAD_EXIT_NIP 420
#define THREAD_EXIT_MSR 424
#define THREAD_EXIT_R0 428
#define THREAD_EXIT_LAST 432
#define THREAD_EXIT_R9 436
#define THREAD_EXIT_R10 440
#define THREAD_PS1 448

/* Floating-point state block: f0-f31 as doubles, then FPSCR in the low word of a double. */
#define FPSTATE_FPSCR 256

/* Guest shadow area (the virtualisation hook of each vector). */
#define SHADOW_IN_GUEST 0
#define SHADOW_CR 4
#define SHADOW_R12 8
#define SHADOW_EXIT 12
#define KVM_GUEST_SKIP 2

/* Exception frame: back chain, LR save word, marker, spare word, then pt_regs. */
#define INT_FRAME_SIZE_ASM 192
#define STACK_FRAME_MARKER 8
#define REGS_MARKER_ASM 0x52454753
#define INT_FRAME_REGS_ASM 16
#define GPR(n) (16 + 4 * (n))
#define GPR0 16
#define GPR1 20
#define GPR2 24
#define GPR3 28
#define GPR4 32
#define GPR5 36
#define GPR6 40
#define GPR7 44
#define GPR8 48
#define GPR9 52
#define GPR10 56
#define GPR11 60
#define GPR12 64
#define GPR13 68
#define GPR14 72
#define GPR15 76
#define GPR16 80
#define GPR17 84
#define GPR18 88
#define GPR19 92
#define GPR20 96
#define GPR21 100
#define GPR22 104
#define GPR23 108
#define GPR24 112
#define GPR25 116
#define GPR26 120
#define GPR27 124
#define GPR28 128
#define GPR29 132
#define GPR30 136
#define GPR31 140
#define _NIP 144
#define _MSR 148
#define ORIG_GPR3 152
#define _CTR 156
#define _LINK 160
#define _XER 164
#define _CCR 168
#define _MQ 172
#define _TRAP 176
#define _DAR 180
#define _DSISR 184
#define RESULT 188

#define THREAD_SIZE_ASM 0x2000
#define IRQ_STACK_TOP 0x1ff0

/* Machine state and special registers. */
#define MSR_RI_ASM 0x2
#define MSR_DR_ASM 0x10
#define MSR_IR_ASM 0x20
#define MSR_ME_ASM 0x1000
#define MSR_PR_ASM 0x4000
#define MSR_EE_ASM 0x8000
#define MSR_FP_ASM 0x2000
#define MSR_KERNEL_ASM 0x1032
#define MSR_KERNEL_NORI 0x1030
#define SPRN_SRR0_ASM 26
#define SPRN_SRR1_ASM 27
#define SPRN_DAR_ASM 19
#define SPRN_DSISR_ASM 18
#define SPRN_SPRG0_ASM 272
#define SPRN_SPRG1_ASM 273
#define SPRN_SPRG2_ASM 274
#define SPRN_SPRG3_ASM 275
#define SPRN_GQR0_ASM 912

/* Local flags. */
#define TLF_NAPPING 0x1
#define TLF_SLEEPING 0x2

/* The thread flags that send a return to user space through the work loop; the system-call
   exit's restore requests and system-call work; the restore-all request alone; all of them. */
#define TIF_USER_WORK_ASM 0x624e
#define TIF_EXIT_REQUESTS_ASM 0x9c91
#define TIF_RESTOREALL_ASM 0x800
#define TIF_EXIT_WORK_ASM 0xfedf
/* The thread flags a return to the kernel acts on: the reschedule request and the emulated
   stack store to finish. */
#define TIF_NEED_RESCHED_ASM 0x4
#define TIF_EMULATE_STACK_STORE_ASM 0x10000

/* HID0 and its nap bit, which the wake from the idle routine's low-power state tests. */
#define SPRN_HID0_ASM 1008
#define HID0_NAP_ASM 0x00400000

/* The system-call result convention: errors are -MAX_ERRNO..-1, reported with CR0.SO. */
#define MAX_ERRNO_ASM 4095
#define CR0_SO_ASM 0x10000000

/* PTE bits the fast path sets and tests. */
#define PTE_PRESENT 0x001
#define PTE_HASHPTE 0x002
#define PTE_READ 0x004
#define PTE_COHERENT 0x010
#define PTE_DIRTY 0x080
#define PTE_ACCESSED 0x100
#define PTE_EXEC 0x200
#define PTE_RW 0x400

#ifdef __ASSEMBLER__
/* The assembly's short names of the values the C++ headers also name. */
#define KERNELBASE KERNELBASE_ASM
#define INT_FRAME_SIZE INT_FRAME_SIZE_ASM
#define STACK_FRAME_REGS_MARKER REGS_MARKER_ASM
#define STACK_INT_FRAME_REGS INT_FRAME_REGS_ASM
#endif

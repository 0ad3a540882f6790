// The software page-table walk behind the hosted uaccess primitives (kernel/uaccess.cpp).
#pragma once

#include <asm/ptrace.h>
#include <vorel/types.h>

namespace vorel {

// The page-fault body the walker enters on a miss (tests set
// it).  With none, a kernel access goes straight to the exception-table fix-up, as it would in
// atomic context.
using hosted_fault_handler_t = void (*)(pt_regs *regs);
extern hosted_fault_handler_t hosted_page_fault_handler;

// The exception-table entry of this layer: the instruction address every walked access
// reports as its nip, and the fix-up the fault path resumes at when the access fails.
extern "C" const char hosted_uaccess_insn[];
extern "C" const char hosted_uaccess_fixup[];

// The fix-up address the kernel's exception table gives a faulting instruction, or 0.
unsigned long hosted_search_exception_table(unsigned long addr);

// What an access does: a load and a store need read (and write) permission; an instruction
// fetch needs execute, or, from user mode, read: without per-page no-execute a readable user
// mapping is executable, as the console's hash-table fast path and fault handler treat it.
enum class hosted_access { load, store, fetch };

// Translates one access of the current task's address space for the copy routines (PR = 0) or
// for a user program (PR = 1): the host address of the byte, or nullptr after a fault that
// was fixed up (or, for a user access, that the fault handler did not resolve).  A load or
// store miss is a data-access fault (trap 0x300, nip at the layer's exception-table entry), a
// fetch miss an instruction-access fault (trap 0x400, nip and dar the fetched address).
void *hosted_user_translate(u32 ua, hosted_access kind, bool user_mode);

} // namespace vorel

// The hosted processor layer: the console kernel's processor and platform services on the
// host, so that the same kernel sources (arch/powerpc's C++ included) run in host test
// programs under the sanitizers.  This header gathers the layer's interfaces.
//
// Build rule.  Every arch/powerpc/**.cpp joins the hosted kernel library, compiled against
// arch/hosted/include first (the accessors of asm/reg.h, asm/io.h, asm/current.h, asm/delay.h,
// asm/page.h, asm/uaccess.h, asm/switch_frame.h over this layer) and arch/powerpc/include after
// it (the layouts both builds share: pt_regs, thread_info, arch_thread, the address layout).
// Target-only by rule: every assembly file, arch/powerpc/lib/ (string and division routines
// under their C-library names), arch/powerpc/boot/, and files named *_target.cpp; whatever such
// a file defines that the host needs, the layer defines itself (the first routines of new
// tasks, udelay and __delay, the stack switch).
//
// What the layer gives (headers below): the register file (cpu.h), interrupt delivery at
// defined points (irq.h), virtual time (clock.h), RAM and the kernel window at the console's
// addresses (memory.h), device-register routing to sim/hw models (mmio.h, bus.h), task stacks
// and the switch (task.h, stack.h), the system-call glue (syscall.h), the software page-table
// walk for user memory (uaccess.h), and the run harness (harness.h).  process.h is what a host
// program calls first.
//
// Behaviour replaced on the host, and left to wiisim tests:
// - Kernel stacks.  A task runs on a host stack of 128 KiB above a guard page, at the top of
//   the kernel window, not on its 8 KiB kernel stack; the 8 KiB stack (16 KiB aligned) still
//   holds what the kernel addresses (the user register block at base + 0x1f50, copy_thread's
//   frames).  So the stack-overflow test of the entry prologue (bit 0x2000 of the new frame),
//   validate_sp's ranges on a running task's stack pointer, the hard-interrupt and softirq
//   stack switches, and a back-chain walk of a running task's frames do not apply to host
//   frames; an overflow is caught by the guard page instead.
// - The switch frame.  _switch saves the i386 callee-saved registers on the host stack, and
//   ksp holds that host stack pointer, not the address of a 192-byte frame with r13-r31, CR
//   and the return address in the 8 KiB stack.  copy_thread still builds that frame for a new
//   task (the first routines read the thread function from it).
// - The initial task in light mode runs on the program's main stack; its task record and
//   8 KiB stack area are in RAM.
// - The fixmap (0xffbe0000 to the top) and whatever of the I/O-remap area the host's main
//   stack occupies cannot be had at their addresses; the window is reserved up to the first
//   host mapping (below 0xffbdf000), and device access goes through the accessors, which
//   translate kernel addresses themselves.
// - Cache and TLB instructions do nothing (dcbz zeroes its line); there is no HTAB and no TLB:
//   translations are looked up afresh on every access.  Kernel pages outside the linear map are
//   host mappings of their RAM pages that follow the kernel's PTE writes and kernel TLB flushes
//   (asm/tlbflush.h), so a cleared PTE keeps its page reachable until the flush, as a TLB entry
//   would.
// - Interrupts are taken only at the delivery points listed in irq.h, never between two
//   arbitrary instructions; the exception vectors are replaced by the delivery glue, which
//   calls the vector's body directly.
// - User memory is never mapped on the host: it is reached only through the walk.
#pragma once

#include <hosted/clock.h>
#include <hosted/cpu.h>
#include <hosted/harness.h>
#include <hosted/irq.h>
#include <hosted/memory.h>
#include <hosted/mmio.h>
#include <hosted/print.h>
#include <hosted/process.h>
#include <hosted/stack.h>
#include <hosted/syscall.h>
#include <hosted/task.h>
#include <hosted/trap.h>
#include <hosted/uaccess.h>

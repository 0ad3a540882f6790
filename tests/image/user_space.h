// What the console test image's routines need to run code outside the boot task's own kernel
// context: page tables of their own (a user page directory that the hash-table fast path and
// the fault handler take as the current task's, and pages mapped into the kernel's directory),
// entering user mode (MSR 0xd032) or kernel mode with registers of the code's own and getting
// back, the hash table as the hardware sees it, and an external interrupt raised by a device.
//
// A run ends when its code reaches the trap at its exit address: a trap notifier then puts the
// routine's saved state into that trap's register block, so the exception returns into the
// routine as if image_enter had returned.  The run's exceptions use a task stack of the run's
// own, as a task that entered user mode would: an entry from user mode builds its frame at
// the top of the task's stack, where the routine's own frames would otherwise be.
#pragma once

#include <asm/ptrace.h>
#include <asm/reg.h>
#include <vorel/types.h>

namespace vorel {
struct file;
struct vfsmount;
struct mm_struct;
struct vm_area_struct;
struct task_struct;
}

namespace vorel::image {

// PTE bits of the routines' mappings.
constexpr u32 PTE_DATA = 0x595;   // present, read, write, accessed, dirty, coherent
constexpr u32 PTE_CODE = 0x315;   // present, read, execute, accessed, coherent
constexpr u32 PTE_DEVICE = 0x5ad; // read, write, accessed, dirty, cache-inhibited, guarded
constexpr u32 PTE_OWNED = 0x800;  // software bit: the page was allocated here

constexpr unsigned long MSR_KERNEL_EE = 0x9032; // a run in kernel mode: EE, ME, IR, DR, RI

// Where the routines' user programs and data live (user addresses).
constexpr unsigned long USER_DATA = 0x1000;       // the probe's blocks
constexpr unsigned long USER_CODE = 0x10000000;   // a copy of the code of user_code.S

// The register probes' blocks in the user data page (user_code.S: PAT, the registers loaded
// before the trigger; OUT, the registers found after it; the reservation's CR and word).
struct reg_block {
    u32 gpr[32];
    u32 cr, lr, ctr, xer;
};
constexpr unsigned long PAT_OFF = 0x000, OUT_OFF = 0x100, RESV_CR_OFF = 0x190, RESV_WORD_OFF = 0x200;

// A page directory (kernel address), 1024 entries of PTE-page physical addresses.
struct page_directory {
    u32 *pgdir;
};

// A new empty directory; false when no page is left.
bool as_create(page_directory *as);
// Frees the PTE pages, the pages mapped with map_new_page and the directory (their hash-table
// entries are flushed).
void as_destroy(page_directory *as);
// Makes the directory the current task's.
void as_use(page_directory *as);

// The PTE of va in a directory, its PTE page allocated when missing (null: no page left).
u32 *pte_of(u32 *dir, unsigned long va, bool alloc);
// Maps va to a new zeroed page; its kernel address, or null.
void *map_new_page(u32 *dir, unsigned long va, u32 prot);
void map_phys(u32 *dir, unsigned long va, unsigned long pa, u32 prot);

// A routine's own user pages: consecutive new zeroed pages from a user address, each with its
// protection, in a directory of their own made the current task's; destruction frees them and
// gives the task its directory back.
struct user_pages {
    static constexpr int MAX = 4;
    page_directory as{};
    unsigned long base = 0, saved = 0;
    u8 *kview[MAX] = {};
    // Maps n pages (at most MAX) from va, page k with prot[k]; false when no page is left.
    bool make(unsigned long va, int n, const u32 *prot);
    ~user_pages();
    // The kernel's view of a mapped user byte.
    u8 &at(unsigned long a) { return kview[(a - base) >> 12][(a - base) & 0xfff]; }
};
// Clears the PTE and flushes the page's hash-table entry.
void unmap(u32 *dir, unsigned long va);
// The kernel's directory.
u32 *kernel_dir();
// Kernel addresses for page mappings of the routines' own: a stretch of the vmalloc range
// reserved for them, aligned as asked, with at least an unmapped page below it.
unsigned long kernel_va(unsigned long size, unsigned long align);

// An address space of the kernel's own making (mm_alloc: a directory with the kernel half and
// an MMU context of its own) with the code of user_code.S at USER_CODE; null when no memory is
// left.  Destroying it unmaps its areas, flushes the hash-table entries of what is left in its
// context, frees the code pages and the page tables, and drops the caller's user reference (the
// last one: the tasks that used it have exited).
mm_struct *mm_space_create();
void mm_space_destroy(mm_struct *mm);
// Makes mm the address space of task t, which has not run yet (one more user, which t's exit
// gives back): the first switch to t loads its context.
void mm_task_attach(task_struct *t, mm_struct *mm);

// Copies the position-independent code of user_code.S to USER_CODE (two pages, read-only
// code); false when no page is left.
bool map_user_code(page_directory *as, u32 prot = PTE_CODE);
// The user address of a symbol of that code.
unsigned long user_addr(const void *sym);

// The hash table: the 8-byte entries the processor searches.
struct hpte {
    u32 w0, w1;
};
constexpr u32 HPTE_V = 0x80000000, HPTE_H = 0x40;
// The segment's VSID of an address.
u32 vsid_of(unsigned long ea);
// First word of the entry of ea (valid, VSID, API; H for the secondary group).
u32 hpte_w0(u32 vsid, unsigned long ea, bool secondary);
// The group of the hash function, primary or secondary.
hpte *htab_group(u32 vsid, unsigned long ea, bool secondary);
// The entry of ea (of the address's current segment) in either group, or null.
hpte *htab_find(unsigned long ea);
// Drops the entry of ea and its translation.
void htab_flush(unsigned long ea);
inline u32 hpte_pp(const hpte *e) { return e->w1 & 3; }

// Running code in a context of its own.
struct run;
using fault_fn = int (*)(run *r, pt_regs *regs);
struct run {
    unsigned long nip, msr;     // where and how the code starts
    unsigned long args[8];      // r3-r10 at the start
    unsigned long user_r1;      // r1 at the start
    void *stack;                // the task stack of the run (8 KiB, 16 KiB aligned), or null
    unsigned long exit_nip;     // the trap that ends the run
    unsigned long step_nip;     // a trap that is stepped over, as a debugger's breakpoint
    fault_fn on_fault;          // page faults the fast path did not resolve; non-zero: claimed
    fault_fn on_step;           // called at each stepped trap, when set
    void *data;
    // What happened.
    unsigned steps, faults;
    pt_regs step_regs, exit_regs, fault_regs;
    pt_regs *step_frame, *exit_frame;
};
void run_code(run *r);
// Frees the run slot of a task that died inside its run (a signal ended it).
void run_abandon(task_struct *t);

// A fault handler that records the fault and steps over the faulting instruction.
int skip_fault(run *r, pt_regs *regs);

// Runs one program of user_code.S (prog to its ending trap exit) with r3 = a and r4 = b on the
// task stack: in user mode from its copy at USER_CODE, or in place in kernel mode with r1 near
// the stack's top.
run run_program(void *stack, const char *prog, const char *exit, bool user, unsigned long a, unsigned long b,
                fault_fn on_fault);

// An 8 KiB task stack for runs: from the page allocator (block-mapped), or page-mapped at a
// kernel address of its own.  Its lowest word holds the stack-end marker.
void *new_task_stack(bool page_mapped);

// A user program's world for system-call probes: an address space of its own with the code of
// user_code.S and the zeroed data page at USER_DATA, a task stack for the runs, and the
// directory it replaces as the current task's.  begin: false when no page is left; end frees it
// all and gives the task its directory back.
struct user_world {
    page_directory as;
    u8 *data;
    void *stack;
    unsigned long saved_pgdir;
};
bool user_world_begin(user_world *w);
void user_world_end(user_world *w);
// One run of the sc probe in the world, from the PAT block of its data page to its ending trap.
run run_sc_probe(user_world *w);
// One system call through the sc probe: the number in r0, args[0..n) in r3 onwards and the rest
// of the PAT block zero, the OUT block poisoned first.  The result as the caller sees it: minus
// r3 when CR0.SO is set.  The OUT block keeps r3 and CR for sc_probe_report.
s32 sc_probe_call(user_world *w, u32 nr, const u32 *args, unsigned n);
// Where sc_probe_strings_call puts its strings in the data page (user addresses).
constexpr u32 SC_STR = USER_DATA + 0x400, SC_STR2 = USER_DATA + 0x500, SC_STR3 = USER_DATA + 0x580;
// One system call through the sc probe with up to three strings copied first to SC_STR (0x100
// bytes), SC_STR2 and SC_STR3 (0x80 each), after the 0x300 bytes from SC_STR are cleared.
s32 sc_probe_strings_call(user_world *w, u32 nr, const char *s1, const char *s2, const char *s3, u32 a3, u32 a4,
                          u32 a5 = 0, u32 a6 = 0);
// The line of a table of calls: "image-test: <routine> <name>: r3 <r3>, CR0.SO set|clear".
void sc_probe_report(user_world *w, const char *routine, const char *name);
// A routine's table of calls run one by one in a world of their own: non-zero when the world
// cannot be made or a call's check failed.
template <typename C, size_t N> int run_sc_table(const C (&calls)[N], int (*run_call)(user_world *, const C &))
{
    user_world w;
    if (!user_world_begin(&w))
        return 1;
    int failed = 0;
    for (const C &c : calls)
        failed |= run_call(&w, c);
    user_world_end(&w);
    return failed;
}

// An empty ramfs instance made the initial namespace's root and the current task's root and
// working directory: its mount, or an error pointer.
vfsmount *image_ramfs_root();

// A new anonymous area [start, start + len) with flags, inserted into mm under its mmap lock;
// null when it cannot be made or overlaps another.
vm_area_struct *new_anon_area(mm_struct *mm, unsigned long start, unsigned long len, unsigned long flags);

// do_mmap into mm as a task of it would map (protection and flags as the call takes them,
// offset 0): true when the area was made at at.
bool map_at_in(mm_struct *mm, struct file *f, unsigned long at, unsigned long len, unsigned long prot,
               unsigned long flags);
// The kernel's view of a byte of mm (null when its page is not mapped).
u8 *mm_user_byte(mm_struct *mm, unsigned long va);

// One user run of the program [nip, exit_nip) with r3-r5 from args, in a new user task whose
// address space is mm, its faults left to the fault path; the boot task's routine waits for the
// task's end.  true when the program reached its exit trap (false: a signal ended the task);
// *out holds the run and *ticks (when given) the time-base ticks the run took.
bool run_in_mm(mm_struct *mm, unsigned long nip, unsigned long exit_nip, const unsigned long (&args)[3], run *out,
               u64 *ticks = nullptr);

// An external interrupt from a device: a level from the GPIO block, through the Hollywood
// controller and the Flipper controller to the processor.  Arming enables the route; a store
// of 1 to gpio_intmask (kernel or user mapping of the GPIO block) raises the line, and the
// interrupt's handler lowers it and records the interrupted registers.
struct device_line_seen {
    unsigned count;
    pt_regs *regs;
    pt_regs copy;
};
extern device_line_seen device_line;
bool device_line_arm();
void device_line_disarm();
// Lowers the armed line (what its interrupt handler does), and the line's interrupt number.
void device_line_lower();
unsigned int device_line_irq();
// Time-base ticks of the routine's own part of n deliveries (its get_irq hook and flow
// handler, which lowers the line), called directly with interrupts off: the round trip less
// this is the kernel's part.
u64 device_routine_ticks(unsigned n);
unsigned long gpio_intmask_kernel();  // block-mapped address of the GPIO interrupt mask
// The GPIO line the routines arm (pulled up, driven by no one) as its interrupt-mask bit.
constexpr u32 DEVICE_GPIO_LINE = 1u << 3;
unsigned long gpio_block_phys();      // physical page of the GPIO block

// Runs fn in a new task of the kind a user program runs in (a number of its own, which the boot
// task running the routines does not have, and no kernel-thread flag, so signals to it carry
// their information) and waits for it: fn's result, or 1 when no task was made.  Interrupts
// are enabled.
int run_in_user_task(int (*fn)());

// Guest instructions per operation of ops operations that took ticks time-base ticks (the
// benchmark routines' unit, from wiisim's machine table).
unsigned long instructions_per_op(u64 ticks, unsigned long ops);

} // namespace vorel::image

// The code of user_code.S.
extern "C" {
extern const char image_user_code_start[], image_user_code_end[];
}

// Page tables, runs in contexts of their own, the hash table and a device's interrupt line for
// the console test image's routines (see user_space.h).
#include "user_space.h"

#include <asm/hardirq.h>
#include <vorel/irqflags.h>
#include <vorel/printk.h>
#include <asm/layout.h>
#include <asm/machdep.h>
#include <asm/mmu_32.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <asm/tlbflush.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <vorel/bug.h>
#include <vorel/cpu.h>
#include <vorel/err.h>
#include <vorel/gfp.h>
#include <vorel/irqdesc.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/task.h>
#include <vorel/bug.h>
#include <vorel/notifier.h>
#include <vorel/sched.h>
#include <vorel/static_call.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>
#include <vorel/fs_struct.h>
#include <vorel/mount.h>
#include <vorel/ramfs.h>

#include "../shared/test_kthread.h"
#include "fs/mount.h"
#include "sim/machine/machine_table.h"

namespace vorel::image {

// ---- page tables ----

static u32 *pte_page(u32 pmd) { return reinterpret_cast<u32 *>((pmd & PTE_RPN_MASK) + PAGE_OFFSET); }

bool as_create(page_directory *as)
{
    // The page has to be zeroed, since a zero entry is what pte_of and as_destroy take to mean
    // that no PTE page exists there.
    as->pgdir = reinterpret_cast<u32 *>(get_zeroed_page(GFP_KERNEL));
    return as->pgdir;
}

void as_destroy(page_directory *as)
{
    // The task lets go of the directory before it is freed, so that its pointer never leads to a
    // released page. Callers that want another directory back set it after this call.
    if (current->thread.pgdir == reinterpret_cast<unsigned long>(as->pgdir))
        current->thread.pgdir = 0;
    for (unsigned i = 0; i < user_addr_limit >> PGDIR_SHIFT; i++) {
        if (!as->pgdir[i])
            continue;
        u32 *ptes = pte_page(as->pgdir[i]);
        for (unsigned j = 0; j < PTRS_PER_PTE; j++) {
            // With 4 KiB pages and 1024 entries per table, i = 1 and j = 2 give 0x400000 | 0x2000
            // = 0x402000.
            unsigned long va = (i << PGDIR_SHIFT) | (j << PAGE_SHIFT);
            if (ptes[j] & _PAGE_HASHPTE)
                htab_flush(va);
            // Pages entered by map_phys carry no PTE_OWNED from it and are left alone; only the
            // mapping to them goes.
            if (ptes[j] & PTE_OWNED)
                free_page((ptes[j] & PTE_RPN_MASK) + PAGE_OFFSET);
        }
        free_page(reinterpret_cast<unsigned long>(ptes));
    }
    free_page(reinterpret_cast<unsigned long>(as->pgdir));
    as->pgdir = nullptr;
}

void as_use(page_directory *as) { current->thread.pgdir = reinterpret_cast<unsigned long>(as->pgdir); }

u32 *kernel_dir() { return swapper_pg_dir; }

bool user_pages::make(unsigned long va, int n, const u32 *prot)
{
    if (n > MAX || !as_create(&as))
        return false;
    base = va;
    // When a page cannot be had midway, the pages already mapped stay in the directory, and the
    // destructor frees them with it.
    for (int k = 0; k < n; k++)
        if (!(kview[k] = static_cast<u8 *>(map_new_page(as.pgdir, va + k * PAGE_SIZE, prot[k]))))
            return false;
    // Read before as_use overwrites it, as this is the value the destructor gives back.
    saved = current->thread.pgdir;
    as_use(&as);
    return true;
}

user_pages::~user_pages()
{
    if (as.pgdir)
        as_destroy(&as);
    // This has to follow as_destroy, which zeroes the task's pointer when it still names this
    // directory.
    current->thread.pgdir = saved;
}

u32 *pte_of(u32 *dir, unsigned long va, bool alloc)
{
    u32 &pmd = dir[va >> PGDIR_SHIFT];
    if (!pmd) {
        if (!alloc)
            return nullptr;
        unsigned long page = get_zeroed_page(GFP_KERNEL);
        if (!page)
            return nullptr;
        // The entry is the bare physical address of the PTE page; pte_page turns it back into a
        // kernel address by adding PAGE_OFFSET.
        pmd = u32(__pa(page));
    }
    // For va 0x10001000 the directory index is 0x40 and the index here is 0x10001 & 0x3ff = 1, the
    // second PTE of that page.
    return pte_page(pmd) + ((va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

// The returned address is the kernel's own view of the page, so a caller can fill it without the
// directory being in use. The PTE is written without a look at its old value, so va must not be
// mapped yet.
void *map_new_page(u32 *dir, unsigned long va, u32 prot)
{
    u32 *pte = pte_of(dir, va, true);
    // The PTE comes first: if its page cannot be allocated, no data page has been taken that would
    // need giving back.
    unsigned long page = pte ? get_zeroed_page(GFP_KERNEL) : 0;
    if (!page)
        return nullptr;
    *pte = u32(__pa(page)) | prot | PTE_OWNED;
    return reinterpret_cast<void *>(page);
}

void map_phys(u32 *dir, unsigned long va, unsigned long pa, u32 prot)
{
    if (u32 *pte = pte_of(dir, va, true))
        *pte = u32(pa & PTE_RPN_MASK) | prot;
}

void unmap(u32 *dir, unsigned long va)
{
    u32 *pte = pte_of(dir, va, false);
    if (!pte)
        return;
    if (*pte & PTE_OWNED)
        free_page((*pte & PTE_RPN_MASK) + PAGE_OFFSET);
    *pte = 0;
    // The flush comes after the PTE is cleared, so that a hash miss following it finds no mapping
    // to load again.
    htab_flush(va);
}

// Reserved from the range allocator (never given back), so that vmalloc's own areas keep
// clear of them: align bytes more than asked for, the stretch used starting one alignment up.
unsigned long kernel_va(unsigned long size, unsigned long align)
{
    // For a task stack, size 0x2000 and align 0x4000 reserve 0x6000 bytes, and the address
    // returned is 0x4000 above the area's start. The skipped stretch below stays unmapped, so
    // running off the low end faults.
    align = align < PAGE_SIZE ? PAGE_SIZE : align;
    size = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    vmap_area *va = alloc_vmap_area(size + align, align, vmalloc_range_start(), vmalloc_range_end(), -1, GFP_KERNEL, 0,
                                    nullptr);
    BUG_ON(IS_ERR(va));
    return va->va_start + align;
}

// The instruction cache of the processor does not snoop stores: code written as data is
// written back and the instruction cache lines dropped, line by line.
static void sync_icache(const void *start, unsigned long len)
{
    // The start is rounded down to its 32-byte cache line. Stepping from an unaligned address
    // could pass end before reaching the last line.
    auto a = reinterpret_cast<unsigned long>(start) & ~31ul;
    auto end = reinterpret_cast<unsigned long>(start) + len;
    for (unsigned long p = a; p < end; p += 32)
        __asm__ __volatile__("dcbst 0,%0" ::"r"(p) : "memory");
    // The written-back data must have reached memory before the lines are invalidated, or a fetch
    // could refill the instruction cache with the old bytes.
    __asm__ __volatile__("sync" ::: "memory");
    for (unsigned long p = a; p < end; p += 32)
        __asm__ __volatile__("icbi 0,%0" ::"r"(p) : "memory");
    // The isync discards instructions the processor has already fetched, so what follows is
    // fetched anew.
    __asm__ __volatile__("sync; isync" ::: "memory");
}

bool map_user_code(page_directory *as, u32 prot)
{
    unsigned long size = image_user_code_end - image_user_code_start;
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        void *page = map_new_page(as->pgdir, USER_CODE + off, prot);
        // Pages mapped so far stay in the directory on failure; the caller's teardown finds them
        // by PTE_OWNED.
        if (!page)
            return false;
        // The last page may be filled only in part: with size 0x1800 the second pass copies 0x800
        // bytes and the rest stays zero.
        unsigned long n = size - off < PAGE_SIZE ? size - off : PAGE_SIZE;
        memcpy(page, image_user_code_start + off, n);
        sync_icache(page, PAGE_SIZE);
    }
    return true;
}

mm_struct *mm_space_create()
{
    mm_struct *mm = mm_alloc();
    if (!mm)
        return nullptr;
    // A temporary wrapper around the mm's own directory, which lets map_user_code fill it. The
    // directory still belongs to the mm, so as_destroy must not be called on this.
    page_directory as = {mm->pgd};
    if (!map_user_code(&as)) {
        mm_space_destroy(mm);
        return nullptr;
    }
    return mm;
}

void mm_space_destroy(mm_struct *mm)
{
    mmap_write_lock(mm);
    // The areas go first, by the kernel's own unmapping. The loop below then deals with what no
    // area describes, such as the code pages entered directly in the page tables.
    do_munmap(mm, 0, user_addr_limit, nullptr);
    mmap_write_unlock(mm);
    for (unsigned i = 0; i < user_addr_limit >> PGDIR_SHIFT; i++) {
        u32 pmd = mm->pgd[i];
        if (!pmd)
            continue;
        // This flushes by the mm's context over the 4 MiB the directory entry covers. htab_flush
        // would not do, as it takes the VSID from the segment registers, which may hold another
        // context.
        hash__flush_range(mm, i << PGDIR_SHIFT, (i + 1) << PGDIR_SHIFT);
        u32 *ptes = pte_page(pmd);
        for (unsigned j = 0; j < PTRS_PER_PTE; j++)
            if (ptes[j] & PTE_OWNED)
                free_page((ptes[j] & PTE_RPN_MASK) + PAGE_OFFSET);
        // Tables of the page-table allocator (the faults') are counted; the routines' own not.
        if (page_type_is(virt_to_page(ptes), PGTY_table)) {
            pte_fragment_free(ptes, 0);
            mm_dec_nr_ptes(mm);
        } else {
            free_page(reinterpret_cast<unsigned long>(ptes));
        }
        // Cleared so that the final release of the mm does not come upon a table that is already
        // freed.
        mm->pgd[i] = 0;
    }
    mtree_destroy(&mm->mm_mt);
    mmput(mm);
}

void mm_task_attach(task_struct *t, mm_struct *mm)
{
    atomic_inc(&mm->mm_users);
    t->mm = mm;
    t->active_mm = mm;
}

unsigned long user_addr(const void *sym)
{
    // A symbol 0x40 bytes into the image is at 0x10000040 for the user program. The symbol has to
    // lie within the copied code.
    return USER_CODE + (static_cast<const char *>(sym) - image_user_code_start);
}

// ---- the hash table ----

u32 vsid_of(unsigned long ea) { return mfsrin(u32(ea)) & 0xffffff; }

u32 hpte_w0(u32 vsid, unsigned long ea, bool secondary)
{
    // VSID 0x123 and address 0x402000 give 0x80000000 | 0x9180 | 1 = 0x80009181, and 0x800091c1
    // for the secondary group. The last term is the top six bits of the page index within the
    // segment.
    return HPTE_V | ((vsid & 0xffffff) << 7) | (secondary ? HPTE_H : 0) | ((ea >> 22) & 0x3f);
}

hpte *htab_group(u32 vsid, unsigned long ea, bool secondary)
{
    // VSID 0x123 and address 0x402000 hash to 0x123 ^ 0x402 = 0x521. Once masked to the table's
    // size, the hash is multiplied by 64, the bytes in a group of eight entries.
    u32 hash = (vsid & 0x7ffff) ^ ((ea >> PAGE_SHIFT) & 0xffff);
    if (secondary)
        hash = ~hash;
    return reinterpret_cast<hpte *>(static_cast<char *>(hash_base) + ((hash & Hash_mask) << 6));
}

hpte *htab_find(unsigned long ea)
{
    // The VSID comes from the segment registers as they are now, so an entry of a context that is
    // not loaded is not found.
    u32 vsid = vsid_of(ea);
    for (int secondary = 0; secondary < 2; secondary++) {
        hpte *g = htab_group(vsid, ea, secondary);
        u32 w0 = hpte_w0(vsid, ea, secondary);
        // The whole first word is compared, valid bit and hash bit included, so a cleared entry
        // cannot match.
        for (int i = 0; i < 8; i++)
            if (g[i].w0 == w0)
                return &g[i];
    }
    return nullptr;
}

void htab_flush(unsigned long ea)
{
    if (hpte *e = htab_find(ea)) {
        e->w0 = 0;
        // The cleared entry must be visible in memory before the tlbie, or the processor could
        // reload the old translation from it right after the invalidation.
        __asm__ __volatile__("sync" ::: "memory");
    }
    // Issued even when no entry was found, because the TLB can still hold a translation whose
    // hash-table entry has been replaced.
    __asm__ __volatile__("tlbie %0; sync" ::"r"(ea) : "memory");
}

// ---- runs ----

// The state image_enter saves and the notifier gives back (user_code.S has the offsets).
struct image_context {
    unsigned long r1, r2, cr, lr, msr;
    unsigned long nvgpr[19]; // r13-r31
    unsigned long args[8];   // r3-r10 of the run
    unsigned long user_r1;
};
// Five 4-byte words precede nvgpr, hence 20. Its 19 words end at 20 + 76 = 96, and the eight
// arguments end at 96 + 32 = 128. A changed field needs the assembly's offsets changed with it.
static_assert(__builtin_offsetof(image_context, nvgpr) == 20);
static_assert(__builtin_offsetof(image_context, args) == 96);
static_assert(__builtin_offsetof(image_context, user_r1) == 128);

extern "C" void image_enter(image_context *ctx, unsigned long nip, unsigned long msr);
extern "C" const char image_probe_sc[], image_probe_sc_exit[];

// The runs under way, one per task at most: tasks that the tick switches may each be inside a
// run of their own.  During a user run the task's user register block is the one at the top of
// the run's stack, so that a switch saves the FP state of the run's code there.
struct run_slot {
    // Null marks the slot as free. The trap notifier and the fault hook find a run by this field
    // alone.
    task_struct *task;
    run *r;
    image_context ctx;
    void *saved_stack;
    pt_regs *saved_regs;
};
constexpr int RUN_SLOTS = 4;
static constinit run_slot run_slots[RUN_SLOTS] = {};

// Called with null, it returns a free slot, which is how run_code gets one; the result is then
// null when all are taken.
static run_slot *run_slot_of(task_struct *t)
{
    for (auto &s : run_slots)
        if (s.task == t)
            return &s;
    return nullptr;
}

static bool runs_active()
{
    for (auto &s : run_slots)
        if (s.task)
            return true;
    return false;
}

static int run_trap_notify(notifier_block *, unsigned long val, void *data)
{
    run_slot *slot = run_slot_of(current);
    // Traps that are not breakpoints, or that come from a task with no run, are passed on to the
    // other notifiers.
    if (val != DIE_BPT || !slot)
        return notifier_done;
    run *r = slot->r;
    pt_regs *regs = static_cast<die_record *>(data)->regs;
    if (r->step_nip && regs->nip == r->step_nip) {
        r->steps++;
        // Copied before on_step is called and before nip moves on, so step_regs keeps the trap's
        // own address.
        r->step_regs = *regs;
        r->step_frame = regs;
        if (r->on_step)
            r->on_step(r, regs);
        // Steps over the 4-byte trap instruction. The addition applies to whatever nip on_step
        // left in the frame, so a callback that redirects the run has to allow for it.
        regs->nip += 4;
        return notifier_stop;
    }
    if (regs->nip != r->exit_nip)
        return notifier_done;
    // The copy must be taken before the frame is rewritten below; afterwards exit_frame points at
    // the state of image_enter's caller, not that of the run.
    r->exit_regs = *regs;
    r->exit_frame = regs;
    // The code's FP state goes to the task's record with the run, as a task's does at its end.
    if (current->thread.regs == regs && (regs->msr & MSR_FP))
        giveup_fpu(current);
    // Back into run_code, as from image_enter: its non-volatile state and a kernel MSR.
    const image_context &ctx = slot->ctx;
    regs->gpr[1] = ctx.r1;
    regs->gpr[2] = ctx.r2;
    regs->gpr[3] = 0;
    for (int i = 0; i < 19; i++)
        regs->gpr[13 + i] = ctx.nvgpr[i];
    regs->ccr = ctx.cr;
    // The exception return lands at the address image_enter would have returned to, so run_code
    // goes on after its call.
    regs->nip = ctx.lr;
    regs->msr = ctx.msr;
    current->stack = slot->saved_stack;
    current->thread.regs = slot->saved_regs;
    // The slot is given up last, once nothing in it is needed any more, as another run may then
    // claim it.
    slot->task = nullptr;
    return notifier_stop;
}

static constinit notifier_block run_trap_nb = {run_trap_notify, nullptr, 0};

static int run_fault_hook(pt_regs *regs)
{
    run_slot *slot = run_slot_of(current);
    // The hook is global and sees faults of tasks without a run too. Zero leaves such a fault to
    // the ordinary handling.
    if (!slot || !slot->r->on_fault)
        return 0;
    run *r = slot->r;
    // Counted and recorded whether or not on_fault claims the fault.
    r->faults++;
    r->fault_regs = *regs;
    return r->on_fault(r, regs);
}

void run_abandon(task_struct *t)
{
    if (run_slot *slot = run_slot_of(t))
        slot->task = nullptr;
    // The hook stays installed while another task is still inside a run of its own.
    if (!runs_active())
        __debugger_fault_handler = nullptr;
}

int skip_fault(run *, pt_regs *regs)
{
    regs->nip += 4;
    return 1;
}

void run_code(run *r)
{
    // The notifier is registered on the first run and stays for good; outside a run it finds no
    // slot and declines.
    static constinit bool registered = false;
    if (!registered) {
        register_die_notifier(&run_trap_nb);
        registered = true;
    }
    // The results are reset, so that a run structure may be used again. A null exit_frame
    // afterwards means that the exit trap was not reached.
    r->steps = r->faults = 0;
    r->step_frame = r->exit_frame = nullptr;
    run_slot *slot = run_slot_of(nullptr);
    // A task cannot start a run inside its own run, since the lookup by task could not tell the
    // two apart.
    BUG_ON(!slot || run_slot_of(current));
    slot->r = r;
    memcpy(slot->ctx.args, r->args, sizeof(slot->ctx.args));
    slot->ctx.user_r1 = r->user_r1;
    slot->saved_stack = current->stack;
    slot->saved_regs = current->thread.regs;
    // With no stack given, the run's exceptions use the task's present stack and register block.
    if (r->stack) {
        current->stack = r->stack;
        if (r->msr & MSR_PR)
            current->thread.regs =
                reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned long>(r->stack) + THREAD_USER_REGS_OFFSET);
    }
    // Set once the slot's fields are filled in, because from here on the notifier and the hook can
    // find the slot.
    slot->task = current;
    __debugger_fault_handler = run_fault_hook;
    // The boot task is the processor's idle task and keeps preemption off; user code it runs
    // returns through the exit path, which reschedules when a tick asked for it.  As the idle
    // loop does, it gives way with the count at zero, and takes its count back afterwards.
    int saved_count = preempt_count();
    bool idle_user = (r->msr & MSR_PR) && current == idle_task(0);
    if (idle_user)
        preempt_count_set(0);
    // The call comes back only through run_trap_notify, which rewrites the exit trap's frame. A
    // task killed during the run never gets here, and run_abandon does the clearing up.
    image_enter(&slot->ctx, r->nip, r->msr);
    if (idle_user)
        preempt_count_set(saved_count);
    if (!runs_active())
        __debugger_fault_handler = nullptr;
}

run run_program(void *stack, const char *prog, const char *exit, bool user, unsigned long a, unsigned long b,
                fault_fn on_fault)
{
    run r = {};
    r.nip = user ? user_addr(prog) : reinterpret_cast<unsigned long>(prog);
    r.exit_nip = user ? user_addr(exit) : reinterpret_cast<unsigned long>(exit);
    r.msr = user ? MSR_USER : MSR_KERNEL;
    r.args[0] = a;
    r.args[1] = b;
    // In kernel mode r1 starts at 0x2000 - 0x100 = 0x1f00 above the stack's base, which leaves 256
    // bytes free at the top. A user program starts with r1 zero.
    r.user_r1 = user ? 0 : reinterpret_cast<unsigned long>(stack) + THREAD_SIZE - 256;
    r.stack = stack;
    r.on_fault = on_fault;
    run_code(&r);
    // The frame pointers in the returned copy point into stack, so they are of use only until that
    // is freed or used again.
    return r;
}

void *new_task_stack(bool page_mapped)
{
    void *stack;
    if (page_mapped) {
        unsigned long va = kernel_va(THREAD_SIZE, THREAD_ALIGN);
        for (unsigned long off = 0; off < THREAD_SIZE; off += PAGE_SIZE)
            if (!map_new_page(kernel_dir(), va + off, PTE_DATA))
                return nullptr;
        stack = reinterpret_cast<void *>(va);
    } else {
        static_assert((PAGE_SIZE << 2) == THREAD_ALIGN);
        // Order 2 takes four pages, 16 KiB, for an 8 KiB stack, because the block's size gives it
        // the alignment. It has to be freed with order 2 as well.
        stack = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, 2));
        if (!stack)
            return nullptr;
    }
    *static_cast<u32 *>(stack) = STACK_END_MAGIC;
    return stack;
}

bool user_world_begin(user_world *w)
{
    *w = user_world{};
    if (!as_create(&w->as))
        return false;
    w->data = static_cast<u8 *>(map_new_page(w->as.pgdir, USER_DATA, PTE_DATA));
    w->stack = new_task_stack(false);
    if (!map_user_code(&w->as) || !w->data || !w->stack) {
        // The stack is the one thing freed by hand here: the data and code pages are owned by the
        // directory, and as_destroy frees them.
        if (w->stack)
            free_pages(reinterpret_cast<unsigned long>(w->stack), 2);
        as_destroy(&w->as);
        return false;
    }
    w->saved_pgdir = current->thread.pgdir;
    as_use(&w->as);
    return true;
}

void user_world_end(user_world *w)
{
    as_destroy(&w->as);
    // Set after as_destroy, which has just cleared the task's pointer to the world's directory.
    current->thread.pgdir = w->saved_pgdir;
    free_pages(reinterpret_cast<unsigned long>(w->stack), 2);
}

run run_sc_probe(user_world *w)
{
    run r = {};
    r.nip = user_addr(image_probe_sc);
    r.exit_nip = user_addr(image_probe_sc_exit);
    r.msr = MSR_USER;
    r.stack = w->stack;
    run_code(&r);
    return r;
}

// CR0's summary-overflow bit: set on return, the call failed and r3 is the positive error.
constexpr u32 SC_CR0_SO = 0x10000000;

s32 sc_probe_call(user_world *w, u32 nr, const u32 *args, unsigned n)
{
    auto *pat = reinterpret_cast<reg_block *>(w->data + PAT_OFF);
    auto *out = reinterpret_cast<reg_block *>(w->data + OUT_OFF);
    memset(pat, 0, sizeof(*pat));
    pat->gpr[0] = nr;
    // Only r3 to r10 can carry arguments, so those past the eighth are dropped.
    for (unsigned i = 0; i < n && i < 8; i++)
        pat->gpr[3 + i] = args[i];
    // If the probe stores nothing, r3 reads 0xa5a5a5a5 and not a value left by the call before.
    memset(out, 0xa5, sizeof(*out));
    run_sc_probe(w);
    // With CR0.SO set, an r3 of 22 is returned as -22; with it clear, r3 is returned as it is.
    return (out->cr & SC_CR0_SO) ? -s32(out->gpr[3]) : s32(out->gpr[3]);
}

s32 sc_probe_strings_call(user_world *w, u32 nr, const char *s1, const char *s2, const char *s3, u32 a3, u32 a4,
                          u32 a5, u32 a6)
{
    u8 *str = w->data + (SC_STR - USER_DATA);
    // The 0x300 bytes reach over all three buffers, at offsets 0, 0x100 and 0x180 from here, so a
    // string passed as null reads as empty.
    memset(str, 0, 0x300);
    if (s1)
        strscpy(reinterpret_cast<char *>(str), s1, 0x100);
    if (s2)
        strscpy(reinterpret_cast<char *>(w->data + (SC_STR2 - USER_DATA)), s2, 0x80);
    if (s3)
        strscpy(reinterpret_cast<char *>(w->data + (SC_STR3 - USER_DATA)), s3, 0x80);
    // The strings' addresses are not passed on by themselves: a caller gives SC_STR, SC_STR2 or
    // SC_STR3 as one of these values, which go to r3 to r6.
    const u32 args[] = {a3, a4, a5, a6};
    return sc_probe_call(w, nr, args, 4);
}

vfsmount *image_ramfs_root()
{
    vfsmount *rm = vfs_kern_mount(&ramfs_fs_type, 0, "rootfs", nullptr);
    if (IS_ERR(rm))
        return rm;
    mount *m = real_mount(rm);
    // The namespace lock is taken outside the mount hash lock, and they are released in the
    // reverse order.
    namespace_lock();
    lock_mount_hash();
    mnt_add_to_ns(&init_mnt_ns, m);
    init_mnt_ns.root = m;
    init_mnt_ns.nr_mounts = 1;
    unlock_mount_hash();
    namespace_unlock();
    path top = {rm, rm->mnt_root};
    set_fs_root(current->fs, &top);
    set_fs_pwd(current->fs, &top);
    return rm;
}

void sc_probe_report(user_world *w, const char *routine, const char *name)
{
    const auto *out = reinterpret_cast<const reg_block *>(w->data + OUT_OFF);
    printk(KERN_INFO "image-test: %s %s: r3 %d, CR0.SO %s\n", routine, name, s32(out->gpr[3]),
           (out->cr & SC_CR0_SO) ? "set" : "clear");
}

vm_area_struct *new_anon_area(mm_struct *mm, unsigned long start, unsigned long len, unsigned long flags)
{
    vm_area_struct *vma = vm_area_alloc(mm);
    if (!vma)
        return nullptr;
    vma->start = start;
    vma->end = start + len;
    vma->flags = flags;
    vma_set_anonymous(vma);
    vma_set_page_prot(vma);
    mmap_write_lock(mm);
    int err = insert_vm_struct(mm, vma);
    mmap_write_unlock(mm);
    if (err) {
        // An area that was refused was never linked into mm, so it is still this function's to
        // free.
        vm_area_free(vma);
        return nullptr;
    }
    return vma;
}

bool map_at_in(mm_struct *mm, struct file *f, unsigned long at, unsigned long len, unsigned long prot,
               unsigned long flags)
{
    mmap_write_lock(mm);
    mm_struct *saved = current->mm;
    // do_mmap works on the current task's mm, so mm is lent to this task for the call, and put
    // back before the lock is released.
    current->mm = mm;
    unsigned long populate;
    unsigned long r = do_mmap(f, at, len, prot, flags, 0, 0, &populate, nullptr);
    current->mm = saved;
    mmap_write_unlock(mm);
    // An error comes back as a small negative number in an unsigned long, which no page-aligned
    // address equals. The populate length is not acted on, so the pages come in when touched.
    return r == at;
}

u8 *mm_user_byte(mm_struct *mm, unsigned long va)
{
    u32 *pte = pte_of(mm->pgd, va, false);
    if (!pte || !pte_present(*pte))
        return nullptr;
    // For va 0x10001234 this is the page's kernel address plus 0x234. The pointer serves that page
    // only, since the next user page may lie elsewhere.
    return static_cast<u8 *>(page_address(pfn_to_page(pte_pfn(*pte)))) + (va & (PAGE_SIZE - 1));
}

namespace {

struct mm_run {
    unsigned long nip, exit_nip;
    const unsigned long *args;
    run r;
    u64 ticks;
    bool returned;
};
// Points at a structure on run_in_mm's stack, so only one such run can be under way at a time.
constinit mm_run *mm_run_current = nullptr;

// Having a handler makes run_fault_hook count and record the fault; returning zero still leaves it
// to the fault path to resolve.
int mm_run_no_fault(run *, pt_regs *) { return 0; }

int mm_run_task(void *)
{
    mm_run *c = mm_run_current;
    run r = {};
    r.nip = c->nip;
    r.exit_nip = c->exit_nip;
    r.msr = MSR_USER;
    for (int i = 0; i < 3; i++)
        r.args[i] = c->args[i];
    r.on_fault = mm_run_no_fault;
    r.stack = new_task_stack(false);
    u64 t0 = get_tb();
    // Without a stack the program is not run; exit_frame stays null, and run_in_mm reports false.
    if (r.stack)
        run_code(&r);
    c->ticks = get_tb() - t0;
    c->r = r;
    c->returned = true;
    do_exit(0);
}

} // namespace

bool run_in_mm(mm_struct *mm, unsigned long nip, unsigned long exit_nip, const unsigned long (&args)[3], run *out,
               u64 *ticks)
{
    mm_run c = {nip, exit_nip, args, {}, 0, false};
    mm_run_current = &c;
    task_struct *t = test_kthread(mm_run_task, nullptr, false, "test-thread", true);
    if (!t)
        return false;
    // The address space must be in place before the task is woken, as its first switch loads that
    // context.
    mm_task_attach(t, mm);
    wake_up_new_task(t);
    local_irq_enable();
    // Waits for the task's end and not for the returned flag, which a task ended by a signal never
    // sets. The wait also keeps c alive for as long as the task can write to it.
    while (!test_kthread_ended(t))
        schedule_preempt_disabled();
    local_irq_disable();
    // Releases the slot of a task that was killed inside its run; after a normal end there is none
    // to release.
    run_abandon(t);
    *out = c.r;
    if (ticks)
        *ticks = c.ticks;
    return c.returned && c.r.exit_frame;
}

// ---- a device's interrupt line ----

device_line_seen device_line = {};

namespace {

constexpr unsigned DEVICE_IRQ = 42;   // the interrupt number the routines give the line
constexpr u32 FLIPPER_CAUSE = 0x00, FLIPPER_MASK = 0x04;
constexpr u32 HLWD_CAUSE = 0x00, HLWD_ENABLE = 0x04;
constexpr u32 GPIO_INTLVL = 0x0c, GPIO_INTFLAG = 0x10, GPIO_INTMASK = 0x14;
constexpr u32 GPIO_LINE = DEVICE_GPIO_LINE; // pulled up, driven by no one: an armed level
constexpr const sim::device_window &pi_win = sim::window("pi");
constexpr const sim::device_window &hlwd_win = sim::window("hlwd-pic");
constexpr const sim::device_window &gpio_win = sim::window("gpio");
static_assert(hlwd_win.irq_parent == sim::IRQ_FLIPPER && gpio_win.irq_parent == sim::IRQ_HOLLYWOOD);
// Both blocks lie in one physical page, so the single mapping at hlwd_page_va serves the registers
// of both.
static_assert((hlwd_win.base & PAGE_MASK) == (gpio_win.base & PAGE_MASK));

constinit unsigned long pi_va = 0, hlwd_page_va = 0;

volatile u32 *reg(unsigned long page_va, u32 base, u32 off)
{
    return reinterpret_cast<volatile u32 *>(page_va + (base & ~PAGE_MASK) + off);
}
void wr(volatile u32 *r, u32 v)
{
    *r = v;
    // Keeps the device stores in program order, which the arming and acknowledging sequences
    // depend on.
    __asm__ __volatile__("eieio" ::: "memory");
}

unsigned int device_get_irq()
{
    // A cause counts only if it is enabled too. The same test follows at the inner controller, and
    // zero means that there is no interrupt for the caller.
    u32 pending = *reg(pi_va, pi_win.base, FLIPPER_CAUSE) & *reg(pi_va, pi_win.base, FLIPPER_MASK);
    if (!(pending & (1u << hlwd_win.irq)))
        return 0;
    u32 hlwd = *reg(hlwd_page_va, hlwd_win.base, HLWD_CAUSE) & *reg(hlwd_page_va, hlwd_win.base, HLWD_ENABLE);
    return (hlwd & (1u << gpio_win.irq)) ? DEVICE_IRQ : 0;
}

void device_flow(irq_desc *)
{
    device_line.count++;
    device_line.regs = get_irq_regs();
    // The frame that regs points to is gone once the interrupt returns, so the registers are
    // copied while it exists.
    device_line.copy = *device_line.regs;
    // The line is a level: left raised, it would interrupt again as soon as interrupts were
    // enabled.
    device_line_lower();
}

} // namespace

void device_line_lower()
{
    // Lower the line at the device, then acknowledge both controllers.
    wr(reg(hlwd_page_va, gpio_win.base, GPIO_INTMASK), 0);
    // The mask was cleared first, so the source is quiet while the flag and then the two causes
    // are acknowledged, from the device outwards.
    wr(reg(hlwd_page_va, gpio_win.base, GPIO_INTFLAG), GPIO_LINE);
    wr(reg(hlwd_page_va, hlwd_win.base, HLWD_CAUSE), 1u << gpio_win.irq);
    wr(reg(pi_va, pi_win.base, FLIPPER_CAUSE), 1u << hlwd_win.irq);
}

unsigned int device_line_irq() { return DEVICE_IRQ; }

u64 device_routine_ticks(unsigned n)
{
    volatile u32 *mask = reg(hlwd_page_va, gpio_win.base, GPIO_INTMASK);
    irq_desc *desc = irq_to_desc(DEVICE_IRQ);
    // With interrupts off, the stores below raise the line without a real delivery, and the hook
    // and handler are called by hand.
    unsigned long flags = arch_local_irq_save();
    pt_regs regs = {};
    // device_flow reads the interrupted registers through get_irq_regs, so an empty block stands
    // in for them here.
    pt_regs *old = set_irq_regs(&regs);
    unsigned count = device_line.count;
    u64 t0 = get_tb();
    for (unsigned i = 0; i < n; i++) {
        wr(mask, 1);
        if (device_get_irq() == DEVICE_IRQ)
            device_flow(desc);
    }
    u64 t1 = get_tb();
    // The same loop with the store alone. Its time is subtracted, so that the cost of raising the
    // line is not counted as the routine's.
    for (unsigned i = 0; i < n; i++) {
        wr(mask, 1);
        __asm__ __volatile__("" ::: "memory");
    }
    u64 t2 = get_tb();
    // The second loop leaves the line raised, so it must be lowered before interrupts are
    // restored.
    device_line_lower();
    set_irq_regs(old);
    arch_local_irq_restore(flags);
    bool all = device_line.count - count == n;
    // The count is put back, so that these direct calls do not look like delivered interrupts.
    device_line.count = count;
    u64 with = t1 - t0, without = t2 - t1;
    return all && with > without ? with - without : 0;
}

unsigned long gpio_intmask_kernel() { return reinterpret_cast<unsigned long>(reg(hlwd_page_va, gpio_win.base, GPIO_INTMASK)); }
unsigned long gpio_block_phys() { return gpio_win.base & PAGE_MASK; }

bool device_line_arm()
{
    // The two pages are mapped on the first arming and kept after disarming, so later calls use
    // the same addresses.
    if (!pi_va) {
        pi_va = kernel_va(PAGE_SIZE, PAGE_SIZE);
        hlwd_page_va = kernel_va(PAGE_SIZE, PAGE_SIZE);
        map_phys(kernel_dir(), pi_va, pi_win.base & PAGE_MASK, PTE_DEVICE);
        map_phys(kernel_dir(), hlwd_page_va, hlwd_win.base & PAGE_MASK, PTE_DEVICE);
    }
    device_line = {};
    // The descriptor also outlives disarming; it is allocated only when the number has none yet.
    if (!irq_to_desc(DEVICE_IRQ) && irq_alloc_descs(int(DEVICE_IRQ), DEVICE_IRQ, 1, -1) != int(DEVICE_IRQ))
        return false;
    irq_set_chip_and_handler(DEVICE_IRQ, &dummy_irq_chip, device_flow);
    static_call_update(ppc_get_irq, device_get_irq);
    wr(reg(hlwd_page_va, gpio_win.base, GPIO_INTMASK), 0);
    wr(reg(hlwd_page_va, gpio_win.base, GPIO_INTLVL), GPIO_LINE);
    // Causes left from earlier are acknowledged before their enable bits are set, so that arming
    // does not deliver a stale interrupt.
    wr(reg(hlwd_page_va, hlwd_win.base, HLWD_CAUSE), 1u << gpio_win.irq);
    // Read, changed and written back, so that the other sources enabled at this controller stay
    // enabled.
    wr(reg(hlwd_page_va, hlwd_win.base, HLWD_ENABLE), *reg(hlwd_page_va, hlwd_win.base, HLWD_ENABLE) | (1u << gpio_win.irq));
    wr(reg(pi_va, pi_win.base, FLIPPER_CAUSE), 1u << hlwd_win.irq);
    wr(reg(pi_va, pi_win.base, FLIPPER_MASK), *reg(pi_va, pi_win.base, FLIPPER_MASK) | (1u << hlwd_win.irq));
    return true;
}

void device_line_disarm()
{
    // The route is closed from the processor's side first, and the interrupt hook is replaced only
    // once nothing can arrive over it.
    wr(reg(pi_va, pi_win.base, FLIPPER_MASK), *reg(pi_va, pi_win.base, FLIPPER_MASK) & ~(1u << hlwd_win.irq));
    wr(reg(hlwd_page_va, hlwd_win.base, HLWD_ENABLE), *reg(hlwd_page_va, hlwd_win.base, HLWD_ENABLE) & ~(1u << gpio_win.irq));
    wr(reg(hlwd_page_va, gpio_win.base, GPIO_INTLVL), 0);
    static_call_update(ppc_get_irq, ppc_md.get_irq ? ppc_md.get_irq : ppc_no_irq);
}

unsigned long instructions_per_op(u64 ticks, unsigned long ops)
{
    // ops must not be zero. Multiplying first keeps the precision: at 12 instructions per tick,
    // 1000 ticks over 400 operations give 12000 / 400 = 30, where dividing first would give 24.
    return static_cast<unsigned long>(ticks * sim::cpu_table.instructions_per_tick / ops);
}

// ---- a task of its own ----

namespace {

struct thread_run {
    int (*fn)();
    int result;
    bool done;
};

// The task parks for good when fn is done: a user-mode task that returned would go to its
// (empty) user registers, and one that exited may be process 1, whose end stops the kernel.
int thread_run_fn(void *arg)
{
    auto *t = static_cast<thread_run *>(arg);
    t->result = t->fn();
    // Set after the result, as the waiting task reads result once it sees done. From then on t may
    // be gone, since it lies on the waiter's stack, and the loop below does not touch it.
    WRITE_ONCE(t->done, true);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
}

} // namespace

int run_in_user_task(int (*fn)())
{
    thread_run t = {fn, 1, false};
    local_irq_enable();
    int pid = user_mode_thread(thread_run_fn, &t, CLONE_SHARE_FS | CLONE_SHARE_FILES);
    if (pid <= 0)
        return 1;
    // The boot task is the processor's idle task: while it waits it idles as the idle loop
    // does, so the console sleeps in its low-power state until a task is woken.
    while (!READ_ONCE(t.done)) {
        if (current == idle_task(0))
            do_idle();
        else
            schedule_preempt_disabled();
    }
    return t.result;
}

} // namespace vorel::image

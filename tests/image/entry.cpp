// Exceptions that return: from user mode (MSR 0xd032) and from the kernel, a hash miss, a
// page fault that a handler resolves, an external interrupt from a device line, the
// decrementer, a kernel warning and a user breakpoint.  Each runs the register probe of
// user_code.S: every general register, CR, LR, CTR and XER must come back exactly, the MSR
// must be the one the code started with, no reservation may survive the exception, and an
// entry from user mode must build its frame at the top of the task's stack whatever r1 held.
// The routines run once with a task stack from the page allocator and once with one mapped
// page by page, whose stack stores can themselves miss in the hash table (wiisim's stress
// modes make every first one miss).
#include "image_test.h"
#include "user_space.h"

#include <asm/layout.h>
#include <asm/traps.h>
#include <asm/time.h>
#include <vorel/irqflags.h>
#include <vorel/kernel_stat.h>
#include <vorel/panic.h>
#include <vorel/sched.h>
#include <vorel/string.h>

extern "C" {
#define PROBE_SYMS(n)                                                                              \
    extern const char image_probe_##n[], image_probe_##n##_trigger[], image_probe_##n##_slide[],    \
        image_probe_##n##_slide_end[], image_probe_##n##_exit[];
PROBE_SYMS(store)
PROBE_SYMS(nop)
PROBE_SYMS(trap)
PROBE_SYMS(warn)
#undef PROBE_SYMS
}

namespace vorel {

using namespace image;

namespace {

struct probe {
    const char *start, *trigger, *slide, *slide_end, *exit;
};
#define PROBE(n)                                                                                   \
    probe { image_probe_##n, image_probe_##n##_trigger, image_probe_##n##_slide, image_probe_##n##_slide_end, image_probe_##n##_exit }

constexpr u32 CR0_EQ = 0x20000000;
constexpr unsigned long USER_GPIO = 0x4000;        // the GPIO block's page, for user stores
constexpr unsigned long USER_FRESH = 0x00100000;   // pages that have never been hashed
constexpr unsigned long USER_UNMAPPED = 0x00800000; // pages a fault handler maps
constexpr unsigned long USER_FRAME_OFFSET = THREAD_SIZE - 192 + 16; // the user block in its frame

enum class event { hash_miss, fault, device, decrementer, warn, trap, none };

struct entry_case {
    const char *name;
    bool user;
    event ev;
    u32 user_r1; // what r1 holds in user mode
};

constexpr entry_case entry_cases[] = {
    {"hash miss from user", true, event::hash_miss, 0},
    {"hash miss from the kernel", false, event::hash_miss, 0},
    {"page fault from user", true, event::fault, 0xfffffff0},
    {"page fault from the kernel", false, event::fault, 0},
    {"0x500 from user", true, event::device, 0xdeadbee0},
    {"0x500 from the kernel", false, event::device, 0},
    {"0x900 from user", true, event::decrementer, 0xc0000000},
    {"0x900 from the kernel", false, event::decrementer, 0},
    {"kernel warning", false, event::warn, 0},
    {"user trap", true, event::trap, 0x7ffffff8},
    {"no exception, user", true, event::none, 0x10000},
    {"no exception, kernel", false, event::none, 0},
};

struct state {
    page_directory as;
    void *stack;
    u8 *data;                 // kernel address of the user data page
    unsigned fresh_user = 0;  // fresh pages used so far
    unsigned unmapped_user = 0;
};

// The decrementer's interrupts during a run.
struct {
    unsigned count;
    pt_regs *regs;
    pt_regs copy;
} tick_seen;

void record_tick(clock_event_device *)
{
    tick_seen.count++;
    tick_seen.regs = get_irq_regs();
    tick_seen.copy = *tick_seen.regs;
}

// A fault handler that maps a new page where the fault was (user or kernel) and claims the
// fault, so that the access is retried.
int map_on_fault(run *r, pt_regs *regs)
{
    u32 *dir = regs->dar < user_addr_limit ? static_cast<state *>(r->data)->as.pgdir : kernel_dir();
    return map_new_page(dir, regs->dar & PAGE_MASK, PTE_DATA) ? 1 : 0;
}

const probe &probe_for(event ev)
{
    static const probe probes[] = {PROBE(store), PROBE(nop), PROBE(trap), PROBE(warn)};
    switch (ev) {
    case event::hash_miss:
    case event::fault:
    case event::device:
        return probes[0];
    case event::decrementer:
    case event::none:
        return probes[1];
    case event::trap:
        return probes[2];
    case event::warn:
        return probes[3];
    }
    return probes[1];
}

unsigned long at(const probe &p, const char *sym, bool user)
{
    return user ? user_addr(sym) : reinterpret_cast<unsigned long>(sym);
}

// Hashes a page for the run's first access (a kernel load through the current directory).
void touch(unsigned long va) { (void)*reinterpret_cast<volatile u32 *>(va); }

#define CASE_CHECK(cond) IMAGE_CASE_CHECK(c.name, cond)

int run_case(state &st, const entry_case &c, unsigned index)
{
    const probe &p = probe_for(c.ev);
    auto *pat = reinterpret_cast<reg_block *>(st.data + PAT_OFF);
    auto *out = reinterpret_cast<reg_block *>(st.data + OUT_OFF);
    auto *resv_cr = reinterpret_cast<u32 *>(st.data + RESV_CR_OFF);
    auto *resv_word = reinterpret_cast<u32 *>(st.data + RESV_WORD_OFF);
    unsigned long stack_top = reinterpret_cast<unsigned long>(st.stack) + THREAD_SIZE;

    for (u32 i = 0; i < 32; i++)
        pat->gpr[i] = (0x9e3779b9u * (i + 1)) ^ (index << 24);
    pat->cr = 0x2468ace1u ^ index;
    pat->lr = 0x13572468u + index * 4;
    pat->ctr = 0xfedcba98u - index;
    pat->xer = 0xa0000035u; // SO, CA and a byte count: the bits XER keeps
    pat->gpr[1] = c.user ? c.user_r1 : u32(stack_top - 512);
    pat->gpr[5] = u32(USER_DATA + RESV_WORD_OFF);

    unsigned long target = 0; // the page the store probe goes to
    switch (c.ev) {
    case event::hash_miss:
        if (c.user) {
            target = USER_FRESH + PAGE_SIZE * st.fresh_user++;
            CASE_CHECK(map_new_page(st.as.pgdir, target, PTE_DATA));
        } else {
            target = kernel_va(PAGE_SIZE, PAGE_SIZE);
            CASE_CHECK(map_new_page(kernel_dir(), target, PTE_DATA));
        }
        pat->gpr[29] = u32(target + 8);
        break;
    case event::fault:
        target = c.user ? USER_UNMAPPED + PAGE_SIZE * st.unmapped_user++ : kernel_va(PAGE_SIZE, PAGE_SIZE);
        pat->gpr[29] = u32(target + 8);
        break;
    case event::device:
        CASE_CHECK(device_line_arm());
        touch(gpio_intmask_kernel());
        pat->gpr[28] = DEVICE_GPIO_LINE;
        pat->gpr[29] = u32(c.user ? USER_GPIO + (gpio_intmask_kernel() & ~PAGE_MASK) : gpio_intmask_kernel());
        break;
    default:
        break;
    }

    // Everything the probe touches besides its target is in the hash table already.
    touch(USER_DATA);
    for (unsigned long off = 0; off < unsigned(image_user_code_end - image_user_code_start); off += PAGE_SIZE)
        touch(USER_CODE + off);
    touch(USER_GPIO + (gpio_intmask_kernel() & ~PAGE_MASK));

    run r = {};
    r.nip = at(p, p.start, c.user);
    r.msr = c.user ? MSR_USER : MSR_KERNEL_EE;
    r.user_r1 = c.user ? 0 : stack_top - 256;
    r.stack = st.stack;
    r.exit_nip = at(p, p.exit, c.user);
    r.step_nip = c.ev == event::trap ? at(p, p.trigger, c.user) : 0;
    r.on_fault = map_on_fault;
    r.data = &st;
    int warns_before = atomic_read(&warn_count);
    auto run_once = [&](unsigned long tick_delta) {
        *resv_word = pat->gpr[4];
        memset(out, 0, sizeof(*out));
        *resv_cr = 0;
        tick_seen = {};
        // The probe borrows the tick's device: its own handler and delay for the run, then the
        // tick's handler back, re-armed for its next period.
        clock_event_device *dev = &decrementers;
        void (*tick_handler)(clock_event_device *) = dev->event_handler;
        if (tick_delta) {
            dev->event_handler = record_tick;
            decrementer_set_next_event(tick_delta, dev);
        }
        run_code(&r);
        if (tick_delta) {
            // A tick that came due after the run is taken here, not in the next run.
            decrementer_shutdown(dev);
            local_irq_enable();
            local_irq_disable();
            dev->event_handler = tick_handler;
            if (tick_handler)
                clockevents_program_event(dev, ktime_get() + TICK_NSEC, true);
        }
    };
    if (c.ev == event::decrementer) {
        // The tick is to land in the probe's slide, after every register is loaded: the time
        // to get there depends on the misses on the way (the stress modes add many), so the
        // delay is searched for (wiisim's runs are deterministic): doubled while the tick
        // comes before the slide, then halved between the last delay too short and the first
        // too long.
        unsigned long lo = 0, hi = 0, delta = 4;
        for (;;) {
            run_once(delta);
            unsigned long nip = tick_seen.copy.nip;
            bool in_probe = tick_seen.count == 1 && nip >= at(p, p.start, c.user) && nip < at(p, p.exit, c.user);
            if (in_probe && nip >= at(p, p.slide, c.user) && nip < at(p, p.slide_end, c.user))
                break;
            if (in_probe && nip < at(p, p.slide, c.user))
                lo = delta;
            else
                hi = delta;
            delta = hi ? (lo + hi) / 2 : delta * 2;
            CASE_CHECK(delta > lo && (!hi || delta < hi) && delta < 0x100000);
        }
    } else {
        run_once(0);
    }
    if (c.ev == event::device)
        device_line_disarm();

    // The registers came back exactly, and the MSR is the one the run started with.
    for (int i = 0; i < 32; i++)
        if (out->gpr[i] != pat->gpr[i]) {
            printk(KERN_ERR "image-test: %s: r%d is %08x, not %08x\n", c.name, i, out->gpr[i], pat->gpr[i]);
            return 1;
        }
    CASE_CHECK(out->cr == pat->cr);
    CASE_CHECK(out->lr == pat->lr);
    CASE_CHECK(out->ctr == pat->ctr);
    CASE_CHECK(out->xer == pat->xer);
    CASE_CHECK((r.exit_regs.msr & 0xffff) == r.msr);
    if (c.user)
        CASE_CHECK(reinterpret_cast<unsigned long>(r.exit_frame) == stack_top - THREAD_SIZE + USER_FRAME_OFFSET);
    // A reservation survives only when nothing interrupted the code.
    CASE_CHECK(bool(*resv_cr & CR0_EQ) == (c.ev == event::none));

    auto user_frame = [&](pt_regs *regs) {
        return reinterpret_cast<unsigned long>(regs) == stack_top - THREAD_SIZE + USER_FRAME_OFFSET;
    };
    switch (c.ev) {
    case event::hash_miss: {
        CASE_CHECK(r.faults == 0);
        hpte *e = htab_find(target);
        CASE_CHECK(e);
        u32 pte = *pte_of(c.user ? st.as.pgdir : kernel_dir(), target, false);
        CASE_CHECK((pte & (_PAGE_HASHPTE | _PAGE_ACCESSED | _PAGE_DIRTY)) == (_PAGE_HASHPTE | _PAGE_ACCESSED | _PAGE_DIRTY));
        CASE_CHECK(hpte_pp(e) == (c.user ? 1u : 0u));
        CASE_CHECK(reinterpret_cast<u32 *>((e->w1 & PTE_RPN_MASK) + PAGE_OFFSET)[2] == pat->gpr[28]);
        break;
    }
    case event::fault:
        // The handler saw the faulting store as it was: its address, machine state and cause.
        CASE_CHECK(r.faults == 1);
        CASE_CHECK(r.fault_regs.nip == at(p, p.trigger, c.user));
        CASE_CHECK((r.fault_regs.msr & 0xffff) == r.msr);
        CASE_CHECK(r.fault_regs.dar == target + 8);
        CASE_CHECK(r.fault_regs.dsisr == 0x42000000); // no translation, a store
        CASE_CHECK(r.fault_regs.trap == 0x300);
        CASE_CHECK(r.fault_regs.gpr[1] == pat->gpr[1]);
        break;
    case event::device:
        CASE_CHECK(device_line.count == 1);
        CASE_CHECK(device_line.copy.nip == at(p, p.trigger, c.user) + 4);
        CASE_CHECK((device_line.copy.msr & 0xffff) == r.msr);
        CASE_CHECK(device_line.copy.trap == 0x500);
        CASE_CHECK(device_line.copy.gpr[1] == pat->gpr[1]);
        if (c.user)
            CASE_CHECK(user_frame(device_line.regs));
        break;
    case event::decrementer:
        CASE_CHECK(tick_seen.count == 1);
        CASE_CHECK((tick_seen.copy.msr & 0xffff) == r.msr);
        CASE_CHECK(tick_seen.copy.trap == 0x900);
        if (c.user)
            CASE_CHECK(user_frame(tick_seen.regs));
        break;
    case event::warn:
        // Reported as a warning (the text is on the console) and stepped over.
        CASE_CHECK(atomic_read(&warn_count) == warns_before + 1);
        break;
    case event::trap:
        CASE_CHECK(r.steps == 1);
        CASE_CHECK(r.step_regs.nip == at(p, p.trigger, c.user));
        CASE_CHECK(r.step_regs.msr == (MSR_USER | 0x00020000)); // the trap reason in SRR1
        CASE_CHECK(r.step_regs.gpr[1] == pat->gpr[1]);
        CASE_CHECK(user_frame(r.step_frame));
        break;
    case event::none:
        break;
    }
    printk(KERN_INFO "image-test: entry: %s: ok\n", c.name);
    return 0;
}

int entries_table(bool page_mapped_stack, bool with_controls)
{
    state st = {};
    IMAGE_CHECK(as_create(&st.as));
    IMAGE_CHECK(map_user_code(&st.as));
    st.data = static_cast<u8 *>(map_new_page(st.as.pgdir, USER_DATA, PTE_DATA));
    IMAGE_CHECK(st.data);
    map_phys(st.as.pgdir, USER_GPIO, gpio_block_phys(), PTE_DEVICE);
    st.stack = new_task_stack(page_mapped_stack);
    IMAGE_CHECK(st.stack);
    if (page_mapped_stack)
        printk(KERN_INFO "image-test: task stack mapped page by page at %08lx\n", reinterpret_cast<unsigned long>(st.stack));
    unsigned long pgdir = current->thread.pgdir;
    as_use(&st.as);
    // The routine itself keeps interrupts off; each run has its own machine state.
    int failed = 0;
    for (unsigned i = 0; i < sizeof(entry_cases) / sizeof(entry_cases[0]); i++)
        if (with_controls || entry_cases[i].ev != event::none)
            failed |= run_case(st, entry_cases[i], i);
    as_destroy(&st.as);
    current->thread.pgdir = pgdir;
    return failed;
}

} // namespace

IMAGE_TEST(entries) { return entries_table(false, true); }
IMAGE_TEST(entries_mapped_stack) { return entries_table(true, true); }
// For wiisim's stress modes, under which every access through the page table misses at first:
// the runs without an exception cannot happen there.
IMAGE_TEST(entries_stress) { return entries_table(true, false); }

} // namespace vorel

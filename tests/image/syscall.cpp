// System calls from user mode: the sc probe of user_code.S loads every register with a pattern
// of its own and the number in r0, and stores every register after the call.  The last number
// of the table reaches its handler (an -ENOSYS stub); numbers above the table get -ENOSYS from
// the entry.  Either way r3 comes back as 38 with CR0.SO set; r1, r2, r13-r31, LR and the rest
// of CR are the caller's; the registers the ABI leaves undefined come back zero, so nothing of
// the kernel's reaches the program.  A call with the emulation work bit set is skipped and its
// exit restores every register from the block, which holds the caller's r0 and r3-r31 and,
// where the entry saves nothing (r9-r12, CTR, XER), what the block held before.  The call's
// register block is the frame at the top of the task's stack: it keeps the raw result and the
// caller's r3 after the call.
#include "image_test.h"
#include "user_space.h"

#include <asm/hardirq.h>
#include <asm/layout.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/irqdesc.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/thread_info.h>

namespace vorel {

using namespace image;

namespace {

constexpr u32 CR0_SO = 0x10000000;

struct sc_case {
    const char *name;
    u32 nr;
    u32 caller_cr; // CR at the sc: SO set or clear, which the result replaces
    bool emulated; // the emulation work bit: the call is skipped, the exit restores everything
};

constexpr sc_case sc_cases[] = {
    {"471, the last entry", 471, 0x2468ace1, false},
    {"472, above the table", 472, 0x3579bdf2, false},
    {"0xffffffff", 0xffffffff, 0x1f2e3d4c, false},
    {"17, an unassigned number", 17, 0x0badcafe, false},
    {"20, emulated", 20, 0x1bad1dea, true},
};

// What an emulated call's block holds beforehand in the registers the entry does not save
// (XER: bits it keeps, CA and a byte count).
constexpr u32 STALE = 0x5ca1ab00, STALE_XER = 0x2000001d;

#define CASE_CHECK(cond) IMAGE_CASE_CHECK(c.name, cond)

// Every interrupt taken so far: the timer's and every descriptor's count.
unsigned interrupts_taken()
{
    unsigned n = irq_stat.timer_irqs_event + irq_stat.timer_irqs_others + irq_stat.spurious_irqs;
    for (unsigned irq = 0; irq < irq_get_nr_irqs(); irq++)
        n += kstat_irqs_cpu(irq, 0);
    return n;
}

int run_sc_case(user_world *w, const sc_case &c, unsigned index)
{
    u8 *data = w->data;
    auto *pat = reinterpret_cast<reg_block *>(data + PAT_OFF);
    auto *out = reinterpret_cast<reg_block *>(data + OUT_OFF);
    for (u32 i = 0; i < 32; i++)
        pat->gpr[i] = (0x9e3779b9u * (i + 1)) ^ (index << 24);
    pat->gpr[0] = c.nr;
    pat->gpr[1] = 0x7fff0000 - 0x100 * index;
    pat->cr = c.caller_cr;
    pat->lr = 0x13572468u + index * 4;
    pat->ctr = 0xfedcba98u - index;
    pat->xer = 0xa0000035u;
    memset(out, 0xa5, sizeof(*out));

    // The block the call builds: at the top of the task's stack, below the 16-byte header.
    auto base = reinterpret_cast<unsigned long>(w->stack);
    auto *block = reinterpret_cast<pt_regs *>(base + THREAD_SIZE - 192 + 16);
    block->result = 0;
    block->orig_gpr3 = 0;
    for (int i = 9; i <= 12; i++)
        block->gpr[i] = STALE + i;
    block->ctr = STALE + 32;
    block->xer = STALE_XER;
    if (c.emulated)
        set_thread_flag(tif_syscall_emu);

    unsigned before = interrupts_taken();
    run r = run_sc_probe(w);
    if (c.emulated)
        clear_thread_flag(tif_syscall_emu);
    // An interrupt taken in user mode before the sc builds its frame over the planted block, so
    // the stale registers an emulated call leaves are the interrupted ones: run the case again.
    if (c.emulated && interrupts_taken() != before)
        return -1;

    // Skipped, an emulated call's result is the caller's r3 (not an error value here).
    u32 r3 = c.emulated ? pat->gpr[3] : u32(ENOSYS);
    CASE_CHECK(out->gpr[3] == r3);
    CASE_CHECK(out->cr == ((pat->cr & ~CR0_SO) | (c.emulated ? 0 : CR0_SO)));
    for (int i = 0; i < 32; i++) {
        u32 want = i == 3 ? r3 : (i == 1 || i == 2 || i >= 13) ? pat->gpr[i] : 0;
        if (c.emulated && i != 3)
            want = i >= 9 && i <= 12 ? STALE + i : pat->gpr[i];
        if (out->gpr[i] != want) {
            printk(KERN_ERR "image-test: syscall %s: r%d is %08x, not %08x\n", c.name, i, out->gpr[i], want);
            return 1;
        }
    }
    CASE_CHECK(out->lr == pat->lr);
    CASE_CHECK(out->ctr == (c.emulated ? STALE + 32 : 0));
    CASE_CHECK(out->xer == (c.emulated ? STALE_XER : 0));
    // The call's own traces in its block (the run's ending trap reuses the frame, but only a
    // system call stores the raw result and the caller's r3).
    CASE_CHECK(block->result == (c.emulated ? r3 : unsigned(-ENOSYS)));
    CASE_CHECK(block->orig_gpr3 == pat->gpr[3]);
    CASE_CHECK(reinterpret_cast<unsigned long>(r.exit_frame) == reinterpret_cast<unsigned long>(block));
    CASE_CHECK((r.exit_regs.msr & 0xffff) == MSR_USER);
    printk(KERN_INFO "image-test: syscall %s: r3 %#x, CR0.SO %s, block at stack base + %lu\n", c.name, out->gpr[3],
           out->cr & CR0_SO ? "set" : "clear", reinterpret_cast<unsigned long>(block) - 16 - base);
    return 0;
}

} // namespace

IMAGE_TEST(syscall)
{
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    int failed = 0;
    for (unsigned i = 0; i < sizeof(sc_cases) / sizeof(sc_cases[0]); i++) {
        int rc = -1;
        for (int attempt = 0; attempt < 8 && rc < 0; attempt++)
            rc = run_sc_case(&w, sc_cases[i], i);
        IMAGE_CHECK(rc >= 0); // eight interrupted runs in a row
        failed |= rc;
    }
    user_world_end(&w);
    return failed;
}

} // namespace vorel

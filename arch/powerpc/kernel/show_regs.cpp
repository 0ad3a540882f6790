// The register dump of a trap's register block.
#include <asm/layout.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <vorel/crash_services.h>
#include <vorel/dump_stack.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/seq_buf.h>
#include <vorel/uaccess.h>

namespace vorel {

// Prints a trap's register block to the kernel log: the registers first, then the call trace from
// the saved r1, then, for a trap from kernel mode, the code around nip. The register part also
// serves the back-chain walk in stacktrace.cpp, which prints each non-zero exception frame with
// it. User code goes through a separate routine that reads user memory and logs whole lines under
// the task's name.
struct msr_bit_name {
    u32 bit;
    const char *name;
};

static constexpr msr_bit_name msr_bits[] = {
    {MSR_VEC, "VEC"}, {MSR_VSX, "VSX"}, {MSR_EE, "EE"}, {MSR_PR, "PR"}, {MSR_FP, "FP"},
    {MSR_ME, "ME"},   {MSR_SE, "SE"},   {MSR_BE, "BE"}, {MSR_IR, "IR"}, {MSR_DR, "DR"},
    {0x4, "PMM"},     {MSR_RI, "RI"},   {MSR_LE, "LE"},
};

// Names come out in table order, not bit order: with only MSR_EE and MSR_ME set the result is
// <EE,ME>, and with no listed bit set it is <>.
static void print_msr_bits(unsigned long msr)
{
    const char *sep = "";
    pr_cont("<");
    for (auto &b : msr_bits) {
        if (msr & b.bit) {
            pr_cont("%s%s", sep, b.name);
            sep = ",";
        }
    }
    pr_cont(">");
}

void __show_regs(pt_regs *regs)
{
    printk("NIP:  %08lx LR: %08lx CTR: %08lx\n", regs->nip, regs->link, regs->ctr);
    printk("REGS: %px TRAP: %04lx   %s  (%s)\n", static_cast<void *>(regs), regs->trap, print_tainted(),
           kernel_release());
    printk("MSR:  %08lx ", regs->msr);
    print_msr_bits(regs->msr);
    pr_cont("  CR: %08lx  XER: %08lx\n", regs->ccr, regs->xer);
    unsigned long trap = TRAP(regs);
    if (trap == 0x200 || trap == 0x300 || trap == 0x600)
        pr_cont("DAR: %08lx DSISR: %08lx ", regs->dar, regs->dsisr);
    for (int i = 0; i < 32; i++) {
        // The newline comes before each row of eight, so the one at r0 also ends the MSR line,
        // with or without DAR and DSISR on it.
        if (i % 8 == 0)
            pr_cont("\nGPR%02d: ", i);
        pr_cont("%08lx ", regs->gpr[i]);
    }
    pr_cont("\n");
    printk("NIP [%08lx] %pS\n", regs->nip, reinterpret_cast<void *>(regs->nip));
    printk("LR [%08lx] %pS\n", regs->link, reinterpret_cast<void *>(regs->link));
}

// The 16 words around nip, from nip - 48: the word at nip marked, an unreadable word shown as
// XXXXXXXX.  A trap taken with translation off has a physical nip: its kernel address is read.
constexpr int NR_INSN_TO_PRINT = 16;

static void show_instructions(pt_regs *regs)
{
    unsigned long pc = regs->nip - (NR_INSN_TO_PRINT * 3 / 4 * sizeof(u32));
    printk("Code: ");
    for (int i = 0; i < NR_INSN_TO_PRINT; i++, pc += sizeof(u32)) {
        unsigned long addr = pc;
        // Only addr is moved; pc stays as it was, so the comparison with nip below still finds the
        // marked word.
        if (!(regs->msr & MSR_IR) && addr < user_addr_limit)
            addr += PAGE_OFFSET;
        u32 instr;
        if (copy_from_kernel_nofault(&instr, reinterpret_cast<const void *>(addr), sizeof(instr))) {
            pr_cont("XXXXXXXX ");
            continue;
        }
        if (pc == regs->nip)
            pr_cont("<%08x> ", instr);
        else
            pr_cont("%08x ", instr);
    }
    pr_cont("\n");
}

void show_user_instructions(pt_regs *regs)
{
    unsigned long pc = regs->nip - (NR_INSN_TO_PRINT * 3 / 4 * sizeof(u32));
    // A full line needs at most 75 bytes: seven words of 9, the marked one of 11, and the
    // terminator.
    char buf[96];
    int n = NR_INSN_TO_PRINT;
    while (n) {
        seq_buf s;
        seq_buf_init(&s, buf, sizeof(buf));
        // Both counters and pc advance on an unreadable word too, so the 16 words always make two
        // lines, nip being the fifth word of the second.
        for (int i = 0; i < 8 && n; i++, n--, pc += sizeof(u32)) {
            u32 instr;
            if (copy_from_user_nofault(&instr, reinterpret_cast<const void *>(pc), sizeof(instr))) {
                seq_buf_printf(&s, "XXXXXXXX ");
                continue;
            }
            if (pc == regs->nip)
                seq_buf_printf(&s, "<%08x> ", instr);
            else
                seq_buf_printf(&s, "%08x ", instr);
        }
        if (!seq_buf_has_overflowed(&s))
            printk(KERN_INFO "%s[%d]: code: %s\n", task_comm(current), task_pid_nr(current), seq_buf_str(&s));
    }
}

void show_regs(pt_regs *regs)
{
    show_regs_print_info(KERN_DEFAULT);
    __show_regs(regs);
    show_stack(current, reinterpret_cast<unsigned long *>(regs->gpr[1]), KERN_DEFAULT);
    if (!user_mode(regs))
        show_instructions(regs);
}

} // namespace vorel

// The page-fault handler's decisions on built register blocks, as far as they go while tasks
// have no address space: the bad-fault DSISR group, user accesses of kernel addresses, kernel
// instruction fetches, kernel data faults, the warning for a non-store protection fault and
// the signal of a user fault nothing can map.
#include <string>

#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/sched.h>
#include <vorel/signal.h>

#include <gtest/gtest.h>

using namespace vorel;

namespace {

struct fault_fixture : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        last_fault_signal = {};
    }
    void TearDown() override
    {
        current->thread_info.flags = 0;
        current->pending.signal = 0;
        mtmsr(MSR_KERNEL);
    }
    static pt_regs block(bool user, unsigned long trap, unsigned long addr, unsigned long dsisr)
    {
        pt_regs regs{};
        regs.msr = user ? MSR_USER : MSR_KERNEL;
        regs.trap = trap;
        regs.nip = trap == 0x400 ? addr : 0x10000100;
        regs.dar = addr;
        regs.dsisr = dsisr;
        return regs;
    }
};

TEST_F(fault_fixture, user_faults_end_in_their_signal_and_message)
{
    struct user_case {
        const char *what;
        unsigned long trap, addr, dsisr;
        int signo, code;
        const char *line; // expected in the log, or null for no message
    } cases[] = {
        {"bad-fault group: bit 0x00100000", 0x300, 0x10000000, 0x00100000, vorel::SIGBUS, vorel::BUS_OBJERR, nullptr},
        {"bad-fault group: valid bit", 0x300, 0x10000000, 0x80000000, vorel::SIGBUS, vorel::BUS_OBJERR, nullptr},
        {"bad-fault group: eciwx", 0x300, 0x10000000, 0x04100000, vorel::SIGBUS, vorel::BUS_OBJERR, nullptr},
        {"kernel address", 0x300, 0xc0000000, 0x40000000, vorel::SIGSEGV, vorel::SEGV_MAPERR,
         "User access of kernel address (c0000000) - exploit attempt? (uid: 0)\n"},
        {"the top address", 0x300, 0xffffffff, 0x40000000, vorel::SIGSEGV, vorel::SEGV_MAPERR, nullptr},
        {"no address space", 0x300, 0x10000000, 0x42000000, vorel::SIGSEGV, vorel::SEGV_MAPERR,
         "Page fault in user mode with faulthandler_disabled()=0 mm="},
        {"fetch, no address space", 0x400, 0x10000000, 0x40000000, vorel::SIGSEGV, vorel::SEGV_MAPERR,
         "Page fault in user mode with faulthandler_disabled()=0 mm="},
    };
    for (const user_case &c : cases) {
        test_log::clear();
        last_fault_signal = {};
        pt_regs regs = block(true, c.trap, c.addr, c.dsisr);
        do_page_fault(&regs);
        mtmsr(MSR_KERNEL);
        EXPECT_EQ(last_fault_signal.signo, c.signo) << c.what;
        EXPECT_EQ(last_fault_signal.code, c.code) << c.what;
        EXPECT_EQ(last_fault_signal.addr, c.addr) << c.what;
        std::string log = test_log::text();
        if (c.line)
            EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
        else
            EXPECT_EQ(log.find("User access of kernel address"), std::string::npos) << c.what << "\n" << log;
        current->pending.signal = 0;
        current->thread_info.flags = 0;
    }
}

TEST_F(fault_fixture, a_non_store_protection_fault_warns_once)
{
    warn_capture w;
    for (int i = 0; i < 2; i++) {
        pt_regs regs = block(true, 0x300, 0x10000000, 0x08000000);
        do_page_fault(&regs);
        mtmsr(MSR_KERNEL);
        EXPECT_EQ(last_fault_signal.signo, vorel::SIGSEGV);
    }
    // A store protection fault does not warn.
    pt_regs regs = block(true, 0x300, 0x10000000, 0x0a000000);
    do_page_fault(&regs);
    mtmsr(MSR_KERNEL);
    EXPECT_EQ(warn_capture::traps, 1);
}

TEST_F(fault_fixture, kernel_faults_oops_with_their_lines)
{
    struct kernel_case {
        const char *what;
        unsigned long trap, addr, dsisr;
        const char *expect;
    } cases[] = {
        {"fetch of a kernel page", 0x400, 0xd0000000, 0x10000000,
         "kernel tried to execute exec-protected page \\(d0000000\\) - exploit attempt\\? \\(uid: 0\\)"},
        {"fetch of a user page", 0x400, 0x10000000, 0x40000000,
         "kernel tried to execute user page \\(10000000\\) - exploit attempt\\? \\(uid: 0\\)"},
        {"read near null", 0x300, 0x10, 0x40000000, "BUG: Kernel NULL pointer dereference on read at 0x00000010"},
        {"write of a kernel address", 0x300, 0xd0001000, 0x42000000,
         "BUG: Unable to handle kernel data access on write at 0xd0001000"},
        {"bad-fault group", 0x300, 0xd0001000, 0x80000000, "Kernel access of bad area, sig: 7"},
    };
    for (const kernel_case &c : cases) {
        pt_regs regs = block(false, c.trap, c.addr, c.dsisr);
        EXPECT_DEATH(do_page_fault(&regs), c.expect) << c.what;
    }
}

} // namespace

// ptrace and restartable sequences on the console: a user program of user_code.S, the child
// of a tracer task in the same address space, asks to be traced and stops itself; the tracer
// single-steps five of its instructions, pokes and peeks a word of its memory, sees its getpid
// call's entry and exit stops and a data-breakpoint hit at the watched address, and lets it go.
// The program then spins inside a restartable sequence until the tracer, woken by the tick,
// preempts it, and ends with exit(42) from the section's abort address.
#include "image_test.h"
#include "user_space.h"

#include "../shared/test_kthread.h"
#include <asm/reg.h>
#include <vorel/binfmts.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/ptrace.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task.h>
#include <vorel/uaccess.h>

extern "C" {
extern const char image_user_ptrace[], image_user_ptrace_exit[], image_user_ptrace_step[];
}

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long DATA = 0x30000000; // the program's data area D
constexpr unsigned long WATCHED = DATA + 0x40, POKED = DATA + 0x80, STATUS = DATA + 0x800, OUT = DATA + 0x900,
                        INFO = DATA + 0xa00;
constexpr int TRAP_TRACE = 2, TRAP_HWBKPT = 4;

constinit mm_struct *ptrace_mm = nullptr;
constinit int tracer_result = 1;
constinit bool tracer_done = false;

int tracee(void *)
{
    run r = {};
    r.nip = user_addr(image_user_ptrace);
    r.exit_nip = user_addr(image_user_ptrace_exit);
    r.msr = MSR_USER;
    r.args[0] = DATA;
    r.stack = new_task_stack(false);
    if (r.stack)
        run_code(&r);
    do_exit(0x7f00); // the program ends by exit: a status no check expects
}

u32 user_word(unsigned long a)
{
    u32 v = 0;
    if (copy_from_user(&v, reinterpret_cast<void *>(a), 4))
        return 0xdeadbeef;
    return v;
}

int wait_child(task_struct *c)
{
    long r = kernel_wait4(c->pid, reinterpret_cast<int *>(STATUS), 0, nullptr);
    return r == c->pid ? int(user_word(STATUS)) : int(r);
}

unsigned long peek_nip(int pid)
{
    if (sys_ptrace(PTRACE_PEEKUSR, pid, 4 * 32, OUT))
        return 0;
    return user_word(OUT);
}

// The code of the stop's information (GETSIGINFO into OUT), its address word in *addr.
int stop_code(int pid, u32 *addr = nullptr)
{
    if (sys_ptrace(PTRACE_GETSIGINFO, pid, 0, OUT))
        return -1;
    if (addr)
        *addr = user_word(OUT + 12);
    return int(user_word(OUT + 8));
}

int tracer_body()
{
    kernel_sigaction(SIGCHLD, SIG_DFL);
    task_struct *c = test_kthread(tracee, nullptr, false, "ptrace-tracee", true);
    IMAGE_CHECK(c);
    int pid = c->pid;
    wake_up_new_task(c);
    IMAGE_CHECK(wait_child(c) == 0x137f);

    // Single steps: each one stops with SIGTRAP (code 2) at the next instruction.
    unsigned long nip0 = peek_nip(pid);
    IMAGE_CHECK(nip0 == user_addr(image_user_ptrace_step));
    for (unsigned i = 1; i <= 5; i++) {
        IMAGE_CHECK(sys_ptrace(PTRACE_SINGLESTEP, pid, 0, 0) == 0);
        IMAGE_CHECK(wait_child(c) == 0x57f);
        IMAGE_CHECK(peek_nip(pid) == nip0 + 4 * i);
        IMAGE_CHECK(stop_code(pid) == TRAP_TRACE);
    }
    printk(KERN_INFO "image-test: ptrace_rseq: stepped 5 instructions from %#lx, each SIGTRAP code %d at NIP + 4\n",
           nip0, TRAP_TRACE);

    // A word of the tracee's memory.
    IMAGE_CHECK(sys_ptrace(PTRACE_POKEDATA, pid, POKED, 0x12345678) == 0);
    IMAGE_CHECK(sys_ptrace(PTRACE_PEEKDATA, pid, POKED, OUT) == 0);
    u32 peeked = user_word(OUT);
    IMAGE_CHECK(peeked == 0x12345678);
    printk(KERN_INFO "image-test: ptrace_rseq: poked and peeked %#x at %#lx\n", peeked, POKED);

    // getpid's entry and exit stops.
    IMAGE_CHECK(sys_ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD) == 0);
    IMAGE_CHECK(sys_ptrace(PTRACE_SYSCALL, pid, 0, 0) == 0);
    int entry = wait_child(c);
    IMAGE_CHECK(entry == ((SIGTRAP | 0x80) << 8 | 0x7f));
    IMAGE_CHECK(sys_ptrace(PTRACE_GET_SYSCALL_INFO, pid, 88, INFO) == 80);
    IMAGE_CHECK((user_word(INFO) >> 24) == 1);
    u32 nr = user_word(INFO + 28);
    IMAGE_CHECK(nr == 20);
    IMAGE_CHECK(sys_ptrace(PTRACE_SYSCALL, pid, 0, 0) == 0);
    int exit = wait_child(c);
    IMAGE_CHECK(exit == entry);
    IMAGE_CHECK(sys_ptrace(PTRACE_GET_SYSCALL_INFO, pid, 88, INFO) == 33);
    IMAGE_CHECK((user_word(INFO) >> 24) == 2);
    u32 value = user_word(INFO + 28);
    IMAGE_CHECK(value == u32(pid));
    printk(KERN_INFO "image-test: ptrace_rseq: getpid stops: entry %#x (call %u), exit %#x (value %u)\n", entry, nr,
           exit, value);

    // The data breakpoint: the store to the watched word stops with SIGTRAP code 4 there.
    IMAGE_CHECK(sys_ptrace(PTRACE_SET_DEBUGREG, pid, 0, WATCHED | 0x6) == 0);
    IMAGE_CHECK(sys_ptrace(PTRACE_CONT, pid, 0, 0) == 0);
    IMAGE_CHECK(wait_child(c) == 0x57f);
    u32 addr = 0;
    int code = stop_code(pid, &addr);
    IMAGE_CHECK(code == TRAP_HWBKPT);
    IMAGE_CHECK(addr == WATCHED);
    printk(KERN_INFO "image-test: ptrace_rseq: data breakpoint: SIGTRAP code %d at %#x\n", code, addr);

    // Let go: the program registers its area and spins in its section until preempted.  The
    // tracer wakes at every tick meanwhile, which switches the program out and back in.
    IMAGE_CHECK(sys_ptrace(PTRACE_DETACH, pid, 0, 0) == 0);
    for (int i = 0; i < 1000 && !READ_ONCE(c->exit_state); i++)
        schedule_timeout_uninterruptible(1);
    int status = wait_child(c);
    if (status != 42 << 8)
        printk(KERN_INFO "image-test: ptrace_rseq: the program ended with status %#x\n", status);
    IMAGE_CHECK(user_word(DATA + 0x44) == 0);  // the registration's result
    IMAGE_CHECK(user_word(WATCHED) == 0x77);   // the store ran after the breakpoint
    IMAGE_CHECK(status == 42 << 8);
    printk(KERN_INFO "image-test: ptrace_rseq: preempted rseq section resumed at its abort address: status %#x\n",
           status);
    run_abandon(c);
    put_task_struct(c);
    return 0;
}

int tracer(void *)
{
    tracer_result = tracer_body();
    WRITE_ONCE(tracer_done, true);
    do_exit(0);
}

} // namespace

IMAGE_TEST(ptrace_rseq)
{
    IMAGE_CHECK((ptrace_mm = mm_space_create()));
    set_dumpable(ptrace_mm, SUID_DUMP_USER);
    IMAGE_CHECK(new_anon_area(ptrace_mm, DATA, 0x1000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE));
    task_struct *t = test_kthread(tracer, nullptr, false, "ptrace-tracer", true);
    IMAGE_CHECK(t);
    mm_task_attach(t, ptrace_mm);
    wake_up_new_task(t);
    local_irq_enable();
    while (!READ_ONCE(tracer_done))
        schedule_preempt_disabled();
    while (!test_kthread_ended(t))
        schedule_preempt_disabled();
    local_irq_disable();
    put_task_struct(t);
    mm_space_destroy(ptrace_mm);
    return tracer_result;
}

} // namespace vorel

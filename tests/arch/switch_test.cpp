// Context switch in the hosted layer: kernel threads on their own stacks switching with the
// initial task, the first routines copy_thread chooses, the kernel-visible stack layout, and the
// diagnostics for bad switches and stack overflows.
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <hosted/task.h>
#include <hosted/trap.h>
#include <vorel/preempt.h>

using namespace vorel;

namespace {

// Runs tasks from the test's own context and checks what crosses a switch and what copy_thread
// writes on a new stack. A test that switches stores current in main_task or marked_main, builds a
// task with copy_thread, and switches to it; the task then hands control back by switching to that
// stored pointer. Control therefore moves like a coroutine, one task at a time, and plain shared
// variables need no lock. The helpers differ in depth: switch_to and marked_switch call _switch
// directly, while full_switch_to goes through __switch_to, which the breakpoint test needs.
task_struct *main_task;
std::vector<std::string> trace;

// What the scheduler does around a switch: interrupts off, preemption count 2.
task_struct *switch_to(task_struct *next)
{
    local_irq_disable();
    preempt_count_set(2);
    // prev lives on this task's stack, so after _switch comes back it still names the task that
    // made this call, however many others ran in between. last, by contrast, is the value _switch
    // delivers on resumption: the task that switched to us.
    task_struct *prev = current;
    task_struct *last = _switch(&prev->thread, &next->thread);
    EXPECT_EQ(current, prev) << "back in our own context";
    preempt_count_set(0);
    local_irq_enable();
    return last;
}

// Builds a kernel thread that is ready for its first switch. The count of 2 matches what switch_to
// sets around a switch, because a new task starts in the middle of one; worker then expects to
// find 0. Without it the start-up path would begin from an unbalanced count.
task_struct *new_kthread(int (*fn)(void *), void *arg)
{
    task_struct *t = hosted_alloc_task(PF_KTHREAD);
    t->thread_info.preempt_count = 2;
    kargs args{};
    args.thread_fn = fn;
    args.thread_arg = arg;
    EXPECT_EQ(copy_thread(t, &args), 0);
    return t;
}

// Many values live across each switch: the compiler keeps them in callee-saved registers
// and on the stack, so a switch that loses either shows up as a wrong sum.
u32 __attribute__((__noinline__)) churn(u32 seed, int rounds)
{
    // All six values are unsigned, so the products and sums wrap without undefined behaviour.
    // churn_reference must keep exactly the same arithmetic in the same order, since the tests
    // compare the two results bit for bit.
    u32 a = seed, b = seed * 3, c = seed ^ 0x5a5a, d = seed + 7, e = seed * seed, f = ~seed;
    for (int i = 0; i < rounds; i++) {
        switch_to(main_task);
        a += b;
        b ^= c;
        c += d * 3;
        d ^= e;
        e += f;
        f -= a;
    }
    return a ^ b ^ c ^ d ^ e ^ f;
}

u32 churn_reference(u32 seed, int rounds)
{
    u32 a = seed, b = seed * 3, c = seed ^ 0x5a5a, d = seed + 7, e = seed * seed, f = ~seed;
    for (int i = 0; i < rounds; i++) {
        a += b;
        b ^= c;
        c += d * 3;
        d ^= e;
        e += f;
        f -= a;
    }
    return a ^ b ^ c ^ d ^ e ^ f;
}

// Lives on the test's stack and is shared by pointer with the worker. result is stored before
// done, so a test that sees done set can read result.
struct worker_arg {
    u32 seed;
    u32 result;
    bool done;
};

int worker(void *p)
{
    auto *w = static_cast<worker_arg *>(p);
    EXPECT_EQ(preempt_count(), 0) << "schedule_tail left the task preemptible";
    EXPECT_FALSE(irqs_disabled());
    char buf[512]; // a stack array the sanitizer watches on this task's stack
    memset(buf, int(w->seed), sizeof(buf));
    w->result = churn(w->seed, 5) ^ u32(buf[100]);
    w->done = true;
    // The function must not return: a kernel thread whose function returns ends in a bug trap, as
    // the diagnostics test shows. Any later switch to a finished worker simply bounces back.
    for (;;)
        switch_to(main_task);
}

} // namespace

TEST(hosted_switch, two_kernel_stacks_switch_back_and_forth_with_state_intact)
{
    main_task = current;
    worker_arg wa{0x1234, 0, false}, wb{0xbeef, 0, false};
    task_struct *a = new_kthread(worker, &wa);
    task_struct *b = new_kthread(worker, &wb);
    u32 x = 0x600d, y = 0xcafe;
    int rounds = 0;
    while (!wa.done || !wb.done) {
        EXPECT_EQ(switch_to(a), a) << "last is the task that switched back to us";
        EXPECT_EQ(switch_to(b), b);
        x = x * 5 + y;
        y ^= x;
        rounds++;
    }
    // churn gives up control five times, once per round. The sixth switch to a worker lets it
    // finish, set done and leave from its endless loop, so both workers are done after 6 passes.
    EXPECT_EQ(rounds, 6);
    EXPECT_EQ(wa.result, churn_reference(0x1234, 5) ^ 0x34u);
    EXPECT_EQ(wb.result, churn_reference(0xbeef, 5) ^ 0xefu);
    // After the last switch back, SPRG3 must again hold the physical address of the running task's
    // thread structure, not that of the worker that ran before.
    EXPECT_EQ(mfspr<SPRN_SPRG3>(), __pa(&main_task->thread));
    EXPECT_NE(a->thread.ksp, 0u);
}

TEST(hosted_switch, copy_thread_lays_out_kernel_and_user_tasks)
{
    int (*fn)(void *) = worker;
    // Kernel thread.
    task_struct *k = new_kthread(fn, reinterpret_cast<void *>(0x77));
    auto kbase = reinterpret_cast<unsigned long>(k->stack);
    // The stack is 0x2000 bytes, so the top frame takes its last 16. Its first word, the back
    // chain, is 0 to end a stack walk, and the next is the return address.
    auto *top = reinterpret_cast<unsigned long *>(kbase + 0x1ff0);
    EXPECT_EQ(top[0], 0u);
    EXPECT_EQ(top[1], reinterpret_cast<unsigned long>(&start_kernel_thread));
    EXPECT_EQ(k->thread.regs, nullptr);
    // The switch frame is 192 bytes: 16 of header, which is the four 32-bit words skipped below,
    // then 176 of pt_regs. It starts at 0x1ff0 - 0xc0 = 0x1f30.
    auto *sf = reinterpret_cast<unsigned long *>(kbase + 0x1ff0 - 192);
    auto *sregs = reinterpret_cast<pt_regs *>(sf + 4);
    EXPECT_EQ(sf[0], kbase + 0x1ff0) << "back chain to the top frame";
    EXPECT_EQ(sregs->nip, reinterpret_cast<unsigned long>(&start_kernel_thread));
    // The function and its argument travel in r14 and r15 of the switch frame, from where the
    // first routine can pick them up.
    EXPECT_EQ(sregs->gpr[14], reinterpret_cast<unsigned long>(fn));
    EXPECT_EQ(sregs->gpr[15], 0x77u);

    // Fork of a user task: the parent's user block, new stack, TLS, FP and vector bits cleared.
    pt_regs *parent = task_pt_regs(current);
    // A distinct value per register shows which slot was copied: r31 becomes 0x100 + 31 = 0x11f,
    // which the child must have too.
    for (int i = 0; i < 32; i++)
        parent->gpr[i] = 0x100 + i;
    parent->msr = MSR_USER | MSR_FP | MSR_VEC | MSR_VSX;
    parent->nip = 0x10000abc;
    struct fork_case {
        unsigned long stack;
        u64 flags;
        unsigned long want_r1, want_r2;
    };
    // A stack of 0 means that the child keeps the parent's r1. The second case passes a tls value
    // without CLONE_SET_TLS, so r2 must stay 0x102; the third sets the flag and takes 0x12345678.
    static const fork_case cases[] = {
        {0, 0, 0x101, 0x102},
        {0x7fff0000, 0, 0x7fff0000, 0x102},
        {0x7fff0000, CLONE_SET_TLS, 0x7fff0000, 0x12345678},
    };
    for (auto &c : cases) {
        task_struct *u = hosted_alloc_task(0);
        kargs args{};
        args.stack = c.stack;
        args.flags = c.flags;
        args.tls = 0x12345678;
        ASSERT_EQ(copy_thread(u, &args), 0);
        auto base = reinterpret_cast<unsigned long>(u->stack);
        pt_regs *regs = u->thread.regs;
        // The user block ends exactly at the top of the stack: 0x2000 - 176 = 0x1f50. The frame
        // header checked below sits 16 bytes under it, at 0x1f40, and the switch frame another 192
        // bytes lower.
        EXPECT_EQ(reinterpret_cast<unsigned long>(regs), base + 0x1f50);
        EXPECT_EQ(regs->gpr[1], c.want_r1);
        EXPECT_EQ(regs->gpr[2], c.want_r2);
        EXPECT_EQ(regs->gpr[31], 0x11fu);
        EXPECT_EQ(regs->nip, 0x10000abcu);
        EXPECT_EQ(regs->msr, MSR_USER) << "MSR AND 0xfd7fdfff";
        auto *frame = reinterpret_cast<unsigned long *>(base + 0x1f40);
        EXPECT_EQ(frame[0], c.want_r1) << "back chain = the child's r1";
        EXPECT_EQ(frame[1], reinterpret_cast<unsigned long>(&ret_from_fork));
        EXPECT_EQ(frame[2], 0x52454753u);
        auto *usf = reinterpret_cast<pt_regs *>(base + 0x1f40 - 192 + 16);
        EXPECT_EQ(usf->nip, reinterpret_cast<unsigned long>(&ret_from_fork));
        EXPECT_EQ(usf->gpr[14], 0u);
    }

    // A kernel thread that will become a user process: a zeroed user block.
    task_struct *w = hosted_alloc_task(0);
    // Filling the stack with a nonzero pattern proves that the zeros found below were written by
    // copy_thread and were not there from the allocation.
    memset(w->stack, 0xee, THREAD_SIZE);
    kargs args{};
    args.thread_fn = fn;
    ASSERT_EQ(copy_thread(w, &args), 0);
    auto wbase = reinterpret_cast<unsigned long>(w->stack);
    EXPECT_EQ(reinterpret_cast<unsigned long *>(wbase + 0x1f40)[0], 0u);
    EXPECT_EQ(reinterpret_cast<unsigned long *>(wbase + 0x1f40)[1],
              reinterpret_cast<unsigned long>(&ret_from_kernel_user_thread));
    // 44 words of 4 bytes are the 176 bytes of the whole user block.
    for (int i = 0; i < 44; i++)
        EXPECT_EQ(reinterpret_cast<u32 *>(w->thread.regs)[i], 0u) << i;
}

TEST(hosted_switch, new_user_tasks_leave_through_the_user_driver)
{
    main_task = current;
    // Static because the hook is a lambda without captures, which is what lets it convert to a
    // plain function pointer. The hook never returns to its caller: it records the block and
    // switches to the test, which does not resume that task.
    static pt_regs *returned;
    hosted_user_return = [](pt_regs *regs) {
        returned = regs;
        switch_to(main_task);
    };
    task_struct *u = hosted_alloc_task(0);
    u->thread_info.preempt_count = 2;
    // A nonzero r3 in the parent makes the check meaningful: a child that merely inherited the
    // register would show 99 instead of 0.
    task_pt_regs(current)->gpr[3] = 99;
    kargs args{};
    ASSERT_EQ(copy_thread(u, &args), 0);
    switch_to(u);
    ASSERT_EQ(returned, u->thread.regs);
    EXPECT_EQ(returned->gpr[3], 0u) << "the child returns 0 from fork";

    static bool ran;
    task_struct *w = hosted_alloc_task(0);
    w->thread_info.preempt_count = 2;
    // Unlike a PF_KTHREAD task, this one may return from its function: it then leaves through the
    // user hook with its own register block.
    args.thread_fn = [](void *) {
        ran = true;
        return 0;
    };
    ASSERT_EQ(copy_thread(w, &args), 0);
    // Cleared so that the pointer left by the forked task cannot satisfy the check for this one.
    returned = nullptr;
    switch_to(w);
    EXPECT_TRUE(ran);
    EXPECT_EQ(returned, w->thread.regs);
    // The diagnostics test expects to find no driver installed, so the hook must not outlive this
    // test.
    hosted_user_return = nullptr;
}

TEST(hosted_switch, bad_switches_and_overflows_are_diagnosed)
{
    main_task = current;
    task_struct *none = hosted_alloc_task(PF_KTHREAD);
    // EXPECT_DEATH runs the switch in a child process, so the crash and any state it changes stay
    // there. That is why none can be used again with another ksp.
    EXPECT_DEATH(switch_to(none), "switch to a task with no stack");
    none->thread.ksp = 0x1000;
    EXPECT_DEATH(switch_to(none), "saved stack pointer is not on its stack");

    task_struct *k = new_kthread([](void *) { return 0; }, nullptr);
    EXPECT_DEATH(switch_to(k), "bug trap at .*switch.cpp");

    // Each level keeps a 1024-byte array, so about eight levels exhaust the 8192-byte stack, long
    // before the recursion ends. The volatile array and the addition after the call keep the
    // compiler from dropping the frames or turning the recursion into a loop.
    task_struct *deep = new_kthread(
        [](void *) {
            struct rec {
                static int down(int n)
                {
                    volatile char pad[1024];
                    pad[0] = char(n);
                    return n ? down(n - 1) + pad[0] : 0;
                }
            };
            rec::down(1 << 20);
            return 0;
        },
        nullptr);
    EXPECT_DEATH(switch_to(deep), "kernel stack overflow: access at 0x[0-9a-f]+ in the guard page");
    task_struct *user = hosted_alloc_task(0);
    user->thread_info.preempt_count = 2;
    kargs args{};
    ASSERT_EQ(copy_thread(user, &args), 0);
    EXPECT_DEATH(switch_to(user), "returned to user mode and no user-program driver");
}

#include <tests/shared/copy_thread_layout.h>

// The same body runs in a console program (tests/target/copy_thread.cpp).
TEST(hosted_switch, copy_thread_kernel_layout_matches_the_console_program)
{
    task_struct *t = hosted_alloc_task(PF_KTHREAD);
    layout_check::kernel_thread_layout(t, worker, reinterpret_cast<void *>(0x1234),
                                       [](auto got, auto want, const char *what) { EXPECT_EQ(got, want) << what; });
    EXPECT_GE(t->thread.ksp, user_addr_limit) << "ksp points into the task's host stack in the kernel window";
}

// marked_switch(prev, next, seed, out): loads ebx, esi, edi and ebp with seed-derived values,
// calls _switch, and stores what those registers hold when it returns into out[0..3].
__asm__(".text\n"
        ".globl marked_switch\n"
        "marked_switch:\n"
        "    pushl %ebp\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    movl 28(%esp), %ecx\n"   // seed
        "    movl 32(%esp), %eax\n"   // out
        "    pushl %eax\n"
        "    pushl 28(%esp)\n"        // next
        "    pushl 28(%esp)\n"        // prev
        "    leal 1(%ecx), %ebx\n"
        "    leal 2(%ecx), %esi\n"
        "    leal 3(%ecx), %edi\n"
        "    leal 4(%ecx), %ebp\n"
        "    call _ZN5vorel7_switchEPNS_11arch_threadES1_\n"
        "    addl $8, %esp\n"
        "    popl %eax\n"
        "    movl %ebx, 0(%eax)\n"
        "    movl %esi, 4(%eax)\n"
        "    movl %edi, 8(%eax)\n"
        "    movl %ebp, 12(%eax)\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    popl %ebp\n"
        "    ret\n");
// With the return address and four saved registers on the stack, prev is at 20(%esp), next at 24,
// seed at 28 and out at 32. Pushing out moves next to 28, and pushing next moves prev to 28, which
// is why two pushes in a row read the same offset. out waits on the stack across the call because
// all four callee-saved registers carry test values and the others may be clobbered.
extern "C" void marked_switch(arch_thread *prev, arch_thread *next, u32 seed, u32 *out);

namespace {
task_struct *marked_main;
u32 task_seen[4];
// Stores its findings only after it is resumed, so task_seen describes the previous round. A
// register that survived gives 0: in round 0 the third one comes back as 0x7003, and 0x7003 -
// 0x7000 - 3 = 0.
int marked_worker(void *)
{
    local_irq_disable();
    for (u32 round = 0;; round++) {
        u32 out[4];
        marked_switch(&current->thread, &marked_main->thread, 0x7000 + round * 16, out);
        for (u32 i = 0; i < 4; i++)
            task_seen[i] = out[i] - (0x7000 + round * 16) - (i + 1); // 0 when intact
    }
}
} // namespace

TEST(hosted_switch, callee_saved_registers_survive_each_switch)
{
    marked_main = current;
    task_struct *t = new_kthread(marked_worker, nullptr);
    // marked_switch does nothing around _switch, so the interrupt and preemption state that
    // switch_to would set is established here for the whole loop.
    local_irq_disable();
    preempt_count_set(2);
    for (u32 round = 0; round < 4; round++) {
        u32 out[4];
        // The worker's seeds start at 0x7000, so a value leaked from the other side is visible:
        // ebx must be 0x1001 in round 0, not 0x7001. Steps of 16 keep the offsets 1 to 4 of
        // different rounds apart.
        u32 seed = 0x1000 + round * 16;
        marked_switch(&current->thread, &t->thread, seed, out);
        for (u32 i = 0; i < 4; i++)
            EXPECT_EQ(out[i], seed + i + 1) << "main, register " << i << ", round " << round;
        // In round 0 the worker has started but has not yet been resumed from its own switch, so
        // task_seen holds no result.
        if (round > 0)
            for (u32 i = 0; i < 4; i++)
                EXPECT_EQ(task_seen[i], 0u) << "task, register " << i << ", round " << round;
    }
    preempt_count_set(0);
    local_irq_enable();
}

namespace {

// A switch through __switch_to, as the scheduler makes it.
task_struct *full_switch_to(task_struct *next)
{
    local_irq_disable();
    preempt_count_set(2);
    task_struct *last = __switch_to(current, next);
    preempt_count_set(0);
    local_irq_enable();
    return last;
}

// Describes an 8-byte breakpoint. The tests read the register back with the low three bits set on
// top of the aligned address: 0x10002000 gives 0x10002007.
arch_hw_breakpoint dabr_at(unsigned long address) { return {address, HW_BRK_TYPE_DABR, 8, 0}; }

} // namespace

TEST(hosted_switch, the_data_breakpoint_follows_the_running_task)
{
    main_task = current;
    static u32 seen_in_thread;
    static int rounds;
    task_struct *k = new_kthread(
        [](void *) {
            for (;;) {
                seen_in_thread = mfspr<SPRN_DABR>();
                rounds++;
                full_switch_to(main_task);
            }
            return 0;
        },
        nullptr);
    k->thread.hw_brk = dabr_at(0x10002000);
    current->thread.hw_brk = dabr_at(0x10003000);
    // Filling in hw_brk changes memory only. The current task is already running, so its
    // breakpoint is loaded by hand here; the thread's is loaded by the switch to it.
    __set_breakpoint(0, &current->thread.hw_brk);
    for (int i = 1; i <= 3; i++) {
        // Reset so that a value from the previous pass cannot satisfy the check if the thread does
        // not run.
        seen_in_thread = 0;
        EXPECT_EQ(full_switch_to(k), k);
        EXPECT_EQ(rounds, i);
        EXPECT_EQ(seen_in_thread, 0x10002007u) << "the thread's breakpoint while it runs";
        EXPECT_EQ(mfspr<SPRN_DABR>(), 0x10003007u) << "ours again";
    }
    // Clears both the saved breakpoint and the register, so that later tests do not run with this
    // one armed.
    current->thread.hw_brk = {};
    __set_breakpoint(0, &current->thread.hw_brk);
}

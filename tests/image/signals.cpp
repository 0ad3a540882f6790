// Signals, exit and wait on the console: user programs run as the children of a kernel thread,
// which collects their statuses through kernel_wait4 with a status word in its user data page.
// A store to an unmapped address ends its program with SIGSEGV; a spinning program is stopped,
// continued and killed; a last wait finds no child.
#include "image_test.h"
#include "user_space.h"

#include "../shared/test_kthread.h"
#include <asm/reg.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/irqflags.h>
#include <vorel/pid.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task.h>

// The programs of user_code.S: a store of r4 to the word r3 points at, and r4 rounds of it.
extern "C" {
extern const char image_user_store[], image_user_store_exit[], image_user_spin[], image_user_spin_exit[];
}

namespace vorel {

using namespace image;

namespace {

constinit user_world signals_world = {};

// The status word: in the user data page, read back through the page's kernel mapping.
int *status_word() { return reinterpret_cast<int *>(USER_DATA + 0x100); }
int status_read() { return *reinterpret_cast<int *>(signals_world.data + 0x100); }

struct prog {
    const char *code, *exit;
    unsigned long a, b;
};

// A user program of user_code.S run in the world's address space; it ends only by a signal.
int prog_child(void *arg)
{
    auto *p = static_cast<prog *>(arg);
    as_use(&signals_world.as);
    run r = {};
    r.nip = user_addr(p->code);
    r.exit_nip = user_addr(p->exit);
    r.msr = MSR_USER;
    r.args[0] = p->a;
    r.args[1] = p->b;
    r.stack = new_task_stack(false);
    if (r.stack)
        run_code(&r);
    do_exit(0x7f00); // not ended by a signal: a status no case expects
}

// Starts the program as a child of the current task (the caller holds a reference).
task_struct *start(prog *p) { return test_user_task(prog_child, p, "signals-prog"); }

// The status of the child, reaped by kernel_wait4; the child's run slot is given back.
int reap(task_struct *t, u32 options)
{
    long r = kernel_wait4(t->pid, status_word(), options, nullptr);
    if (r != t->pid)
        return -1;
    int status = status_read();
    if (!(options & (WUNTRACED | WCONTINUED))) {
        run_abandon(t);
        put_task_struct(t);
    }
    return status;
}


constinit int parent_result = 1;
constinit bool parent_done = false;

int signals_parent_body()
{
    // Children stay zombies until waited for.
    kernel_sigaction(SIGCHLD, SIG_DFL);
    IMAGE_CHECK(user_world_begin(&signals_world));

    prog segv = {image_user_store, image_user_store_exit, 0x50000000, 1};
    task_struct *t = start(&segv);
    IMAGE_CHECK(t);
    int status = reap(t, 0);
    IMAGE_CHECK(status == SIGSEGV);
    printk(KERN_INFO "image-test: signals: store to an unmapped address: status %d\n", status);

    prog spin = {image_user_spin, image_user_spin_exit, USER_DATA, 0};
    IMAGE_CHECK((t = start(&spin)));
    schedule_timeout_uninterruptible(2);
    IMAGE_CHECK(kill_pid(task_pid(t), SIGKILL, 1) == 0);
    status = reap(t, 0);
    IMAGE_CHECK(status == SIGKILL);
    printk(KERN_INFO "image-test: signals: a loop given SIGKILL: status %d\n", status);

    IMAGE_CHECK((t = start(&spin)));
    schedule_timeout_uninterruptible(2);
    IMAGE_CHECK(kill_pid(task_pid(t), SIGSTOP, 1) == 0);
    int stopped = reap(t, WUNTRACED);
    IMAGE_CHECK(stopped == 0x137f);
    IMAGE_CHECK(kill_pid(task_pid(t), SIGCONT, 1) == 0);
    int continued = reap(t, WCONTINUED);
    IMAGE_CHECK(continued == 0xffff);
    printk(KERN_INFO "image-test: signals: SIGSTOP then SIGCONT: %#x then %#x\n", stopped, continued);
    IMAGE_CHECK(kill_pid(task_pid(t), SIGKILL, 1) == 0);
    IMAGE_CHECK(reap(t, 0) == SIGKILL);

    long last = kernel_wait4(-1, status_word(), 0, nullptr);
    IMAGE_CHECK(last == -ECHILD);
    printk(KERN_INFO "image-test: signals: last wait %ld\n", last);
    user_world_end(&signals_world);
    return 0;
}

int signals_parent(void *)
{
    parent_result = signals_parent_body();
    WRITE_ONCE(parent_done, true);
    do_exit(0);
}

} // namespace

IMAGE_TEST(signals)
{
    task_struct *t;
    IMAGE_CHECK((t = test_kthread(signals_parent, nullptr, true, "signals-parent")));
    local_irq_enable();
    while (!READ_ONCE(parent_done))
        schedule_preempt_disabled();
    while (!test_kthread_ended(t))
        schedule_preempt_disabled();
    local_irq_disable();
    put_task_struct(t);
    return parent_result;
}

} // namespace vorel

// Controlling terminals and job control with user tasks (programs that are functions returning
// to user space through the signal-delivery work): acquisition at open, TIOCSCTTY, TIOCSPGRP
// and TIOCGPGRP/TIOCGSID, background reads and writes (stopped, or -EIO with SIGTTIN
// ignored), ^C to the foreground group, the leader's exit hanging up the line with SIGHUP to
// the foreground group, and SAK by session, controlling terminal and descriptor.
#include "tty_line_env.h"

#include <tests/shared/user_return.h>
#include <cstring>
#include <vorel/exit.h>
#include <vorel/fdtable.h>
#include <vorel/pid.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/sys.h>
#include <vorel/task.h>

using namespace tty_test;
using test_user::user_return;

namespace {

struct tty_jobctrl : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        fs_test::run([] { core_up(); });
    }
};

constexpr unsigned TIOCSCTTY = 0x540E, TIOCNOTTY = 0x5422, TIOCGPGRP = 0x40047477, TIOCSPGRP = 0x80047476,
                   TIOCGSID = 0x5429;

long sc(long (*fn)(const pt_regs *), unsigned long a0 = 0, unsigned long a1 = 0)
{
    pt_regs r{};
    r.gpr[3] = a0;
    r.gpr[4] = a1;
    return fn(&r);
}

int tgid_of(task_struct *t) { return __task_pid_nr_ns(t, PIDKIND_TGID, nullptr); }
int pgrp_of(task_struct *t) { return __task_pid_nr_ns(t, PIDKIND_PGID, nullptr); }

// A program: fn's result is its exit code.
struct program {
    int (*fn)(void *);
    void *arg;
};
task_struct *spawn(int (*fn)(void *), void *arg = nullptr)
{
    auto *p = new program{fn, arg};
    return test_user_task(
        [](void *a) -> int {
            auto *p = static_cast<program *>(a);
            auto fn = p->fn;
            void *arg = p->arg;
            delete p;
            return int(sys_exit(fn(arg)));
        },
        p, "prog");
}

void settle()
{
    for (int i = 0; i < 20; i++)
        schedule_timeout_uninterruptible(1);
}

int wait_status(int pid, u32 options = 0)
{
    int zero = 0;
    void *u = test_user::place(&zero, sizeof zero);
    long r = kernel_wait4(pid, static_cast<int *>(u), options, nullptr);
    EXPECT_EQ(r, pid);
    int status;
    std::memcpy(&status, test_user::read(u, sizeof(int)).data(), sizeof status);
    return status;
}

int set_fg(struct file *f, int pgrp) { return int(uioctl_int(f, TIOCSPGRP, &pgrp)); }

// What the programs share with the test.
struct world {
    open_line *ln = nullptr;
    struct file *f = nullptr; // the leader's read-write file
    tty_struct *tty = nullptr;
    long result = 0;
    int child_pid = 0;
    int fg_pid = 0;
};
world w;

// A program in a process group of its own that reads the terminal and returns to user
// space after each attempt.
int background_reader(void *)
{
    sc(sys_setpgid, 0, 0);
    kernel_sigaction(SIGTTOU, SIG_DFL);
    for (;;) {
        std::string r = read_k(w.f, 8);
        w.result = r.size() && r[0] == '<' ? std::stol(r.substr(1)) : long(r.size());
        user_return();
        if (w.result == -EIO)
            return 0;
    }
}

int background_writer(void *)
{
    sc(sys_setpgid, 0, 0);
    kernel_sigaction(SIGTTOU, SIG_DFL);
    for (;;) {
        w.result = write_k(w.f, "bg");
        user_return();
        if (w.result > 0)
            return 0;
    }
}

int background_setter(void *)
{
    sc(sys_setpgid, 0, 0);
    kernel_sigaction(SIGTTOU, SIG_DFL);
    for (;;) {
        w.result = set_fg(w.f, pgrp_of(current));
        user_return();
    }
}

// A program in a process group of its own that waits to be made the foreground group, then
// reads the terminal.
int foreground_reader(void *)
{
    sc(sys_setpgid, 0, 0);
    while (READ_ONCE(w.tty->ctrl.pgrp) != task_pgrp(current)) {
        schedule_timeout_interruptible(1);
        user_return();
    }
    for (;;) {
        read_k(w.f, 8);
        user_return();
    }
}

// The session leader: every step with its expected results, then its exit while a
// foreground child sleeps.
int leader(void *)
{
    EXPECT_GT(ksys_setsid(), 0);
    // SIGTTOU ignored, as a shell has it: the leader may set the foreground group from the
    // background.
    kernel_sigaction(SIGTTOU, SIG_IGN);
    struct file *wo = w.ln->reopen(O_WRONLY);
    EXPECT_FALSE(IS_ERR(wo));
    EXPECT_EQ(current->signal->tty, nullptr) << "a write-only open gives no controlling terminal";
    struct file *f = w.ln->reopen(O_RDWR);
    EXPECT_FALSE(IS_ERR(f));
    w.f = f;
    w.tty = file_tty(f);
    EXPECT_EQ(current->signal->tty, w.tty);
    EXPECT_EQ(w.tty->ctrl.session, task_session(current));
    EXPECT_EQ(w.tty->ctrl.pgrp, task_pgrp(current));
    close_file(wo);
    EXPECT_EQ(kioctl(f, TIOCSCTTY, 0), 0) << "already this session's";

    int sid = 0, pgrp = 0;
    EXPECT_EQ(uioctl_int(f, TIOCGSID, &sid), 0);
    EXPECT_EQ(sid, tgid_of(current));
    EXPECT_EQ(uioctl_int(f, TIOCGPGRP, &pgrp), 0);
    EXPECT_EQ(pgrp, sid);

    // TIOCSPGRP refusals.
    EXPECT_EQ(set_fg(f, 1), -EPERM) << "another session's group";
    EXPECT_EQ(set_fg(f, 0x3ffff), -ESRCH);
    EXPECT_EQ(set_fg(f, -3), -EINVAL);
    EXPECT_EQ(kioctl(f, TIOCSPGRP, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);

    // ^C kills the foreground child (status 2) and is echoed.
    task_struct *c = spawn(foreground_reader);
    settle();
    EXPECT_EQ(set_fg(f, c->pid), 0);
    feed(w.tty, "\x03");
    EXPECT_EQ(wait_status(c->pid), 2);
    EXPECT_NE(w.ln->l->out.find("^C"), std::string::npos);
    put_task_struct(c);
    EXPECT_EQ(set_fg(f, sid), 0);

    // A background reader stops with SIGTTIN (0x157f); killed, it is reaped.
    c = spawn(background_reader);
    EXPECT_EQ(wait_status(c->pid, WUNTRACED), 0x157f);
    EXPECT_EQ(w.result, -ERESTARTSYS);
    do_send_sig_info(SIGKILL, SEND_SIG_PRIV, c, PIDKIND_TGID);
    EXPECT_EQ(wait_status(c->pid), 9);
    put_task_struct(c);

    // With SIGTTIN ignored the read fails with -EIO.
    c = spawn([](void *) -> int {
        sc(sys_setpgid, 0, 0);
        kernel_sigaction(SIGTTIN, SIG_IGN);
        std::string r = read_k(w.f, 8);
        w.result = r == "<-5>" ? -EIO : 0;
        return 0;
    });
    EXPECT_EQ(wait_status(c->pid), 0);
    EXPECT_EQ(w.result, -EIO);
    put_task_struct(c);

    // A background writer may write (SIGTTOU ignored); with TOSTOP it is stopped (0x167f).
    c = spawn([](void *) -> int {
        sc(sys_setpgid, 0, 0);
        w.result = write_k(w.f, "ok");
        return 0;
    });
    EXPECT_EQ(wait_status(c->pid), 0);
    EXPECT_EQ(w.result, 2);
    put_task_struct(c);
    ktermios t = w.ln->get();
    EXPECT_EQ(uioctl(f, TCGETS, &t, sizeof t), 0);
    t.c_lflag |= TOSTOP;
    EXPECT_EQ(uioctl(f, TCSETS, &t, sizeof t), 0);
    c = spawn(background_writer);
    EXPECT_EQ(wait_status(c->pid, WUNTRACED), 0x167f);
    do_send_sig_info(SIGKILL, SEND_SIG_PRIV, c, PIDKIND_TGID);
    EXPECT_EQ(wait_status(c->pid), 9);
    put_task_struct(c);

    // A background TIOCSPGRP is stopped the same way.
    c = spawn(background_setter);
    EXPECT_EQ(wait_status(c->pid, WUNTRACED), 0x167f);
    do_send_sig_info(SIGKILL, SEND_SIG_PRIV, c, PIDKIND_TGID);
    EXPECT_EQ(wait_status(c->pid), 9);
    put_task_struct(c);

    // A process that is not a session leader cannot take a terminal.
    c = spawn([](void *) -> int {
        w.result = kioctl(w.f, TIOCSCTTY, 0);
        return 0;
    });
    EXPECT_EQ(wait_status(c->pid), 0);
    EXPECT_EQ(w.result, -EPERM);
    put_task_struct(c);

    // The last step: a foreground child sleeps while the leader exits.
    c = spawn(foreground_reader);
    settle();
    EXPECT_EQ(set_fg(f, c->pid), 0);
    w.fg_pid = c->pid;
    put_task_struct(c);
    return 0;
}

} // namespace

TEST_F(tty_jobctrl, a_session_on_a_terminal)
{
    fs_test::run([] {
        kernel_sigaction(SIGCHLD, SIG_DFL);
        open_line ln(O_RDWR | O_NONBLOCK | O_NOCTTY);
        w = world{};
        w.ln = &ln;
        // Process 1's file: not its controlling terminal.
        int pgrp = 0;
        EXPECT_EQ(uioctl_int(ln.f, TIOCGPGRP, &pgrp), -ENOTTY);
        EXPECT_EQ(kioctl(ln.f, TIOCNOTTY, 0), -ENOTTY);

        task_struct *l = spawn(leader);
        int lpid = l->pid;
        EXPECT_EQ(wait_status(lpid), 0);
        put_task_struct(l);
        // The leader's exit hung the line up: SIGHUP ended the foreground child (status 1),
        // which process 1 inherited.
        EXPECT_EQ(wait_status(w.fg_pid), 1);
        EXPECT_TRUE(tty_hung_up_p(w.f));
        EXPECT_EQ(read_k(w.f), "");
        EXPECT_EQ(write_k(w.f, "x"), -EIO);
        EXPECT_EQ(w.f->f_op->poll(w.f, nullptr), 0x15du);
        EXPECT_EQ(w.tty->ctrl.session, nullptr);
        EXPECT_EQ(w.tty->ctrl.pgrp, nullptr);
        EXPECT_EQ(ln.log->hangups, 1);
        close_file(w.f);
        kernel_sigaction(SIGCHLD, SIG_IGN);
    });
}

namespace {

int sak_leader(void *)
{
    ksys_setsid();
    struct file *f = w.ln->reopen(O_RDWR);
    EXPECT_FALSE(IS_ERR(f));
    w.f = f;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(current))
            schedule();
        __set_current_state(TASK_RUNNING);
        user_return();
    }
}

int sak_holder(void *)
{
    int fd = get_unused_fd_flags(0);
    fd_install(unsigned(fd), get_file(w.ln->f));
    w.result = fd;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(current))
            schedule();
        __set_current_state(TASK_RUNNING);
        user_return();
    }
}

} // namespace

// SAK kills the session's tasks, the tasks whose controlling terminal it is, and the tasks
// with a descriptor of it, each with its message.
TEST_F(tty_jobctrl, sak_by_session_terminal_and_descriptor)
{
    fs_test::run([] {
        kernel_sigaction(SIGCHLD, SIG_DFL);
        open_line ln(O_RDWR | O_NONBLOCK | O_NOCTTY);
        w = world{};
        w.ln = &ln;
        task_struct *a = spawn(sak_leader);
        task_struct *d = spawn(sak_holder);
        settle();
        ASSERT_EQ(a->signal->tty, ln.tty);
        test_log::clear();
        __do_SAK(ln.tty);
        std::string log = test_log::text();
        auto msg = [](task_struct *t, const std::string &how) {
            return std::string(KERN_NOTICE) + "ttyQ ttyQ0: SAK: killed process " + std::to_string(t->pid) +
                   " (prog): " + how + "\n";
        };
        EXPECT_NE(log.find(msg(a, "by session")), std::string::npos) << log;
        EXPECT_NE(log.find(msg(a, "by controlling tty")), std::string::npos) << log;
        EXPECT_NE(log.find(msg(d, "by fd#" + std::to_string(w.result))), std::string::npos) << log;
        EXPECT_EQ(wait_status(a->pid), 9);
        EXPECT_EQ(wait_status(d->pid), 9);
        put_task_struct(a);
        put_task_struct(d);
        close_file(w.f);
        // The asynchronous form runs the same from the system workqueue; NULL is ignored.
        do_SAK(nullptr);
        __do_SAK(nullptr);
        kernel_sigaction(SIGCHLD, SIG_IGN);
    });
}

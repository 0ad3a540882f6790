// Controlling terminals and job control: the link between a terminal and one session (its
// `session` and foreground `pgrp`) and, on the process side, the signal record's controlling
// terminal and the foreground group remembered after a hangup.  Background reads and writes
// are stopped with SIGTTIN and SIGTTOU; a terminal is acquired at open or by TIOCSCTTY and
// given up by TIOCNOTTY, the leader's exit, hangup and the final close.
// Lock order: the task-list lock, a task's signal-handler lock, the terminal's control lock;
// the terminal lock outside all of them.
#include <vorel/capability.h>
#include <vorel/fs.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>
#include <vorel/tty.h>
#include <vorel/uaccess.h>

#include "tty_internal.h"

namespace vorel {

namespace {

constexpr unsigned TIOCSCTTY = 0x540E;
constexpr unsigned TIOCNOTTY = 0x5422;
constexpr unsigned TIOCGPGRP = 0x40047477;
constexpr unsigned TIOCSPGRP = 0x80047476;
constexpr unsigned TIOCGSID = 0x5429;

bool is_ignored(int sig)
{
    return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].handler == SIG_IGN;
}

// The caller's signal-handler lock held: the caller takes the terminal as its controlling
// terminal, the terminal takes the caller's session and group.
void __proc_set_tty(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl.lock, flags);
    // Non-null only when stealing.
    put_pid(tty->ctrl.session);
    put_pid(tty->ctrl.pgrp);
    tty->ctrl.pgrp = get_pid(task_pgrp(current));
    tty->ctrl.session = get_pid(task_session(current));
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);
    if (current->signal->tty) {
        tty_struct *old = current->signal->tty;
        current->signal->tty = nullptr;
        tty_kref_put(old);
    }
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty = tty_kref_get(tty);
    current->signal->tty_old_pgrp = nullptr;
}

void proc_set_tty(tty_struct *tty)
{
    spin_lock_irq(&current->sighand->siglock);
    __proc_set_tty(tty);
    spin_unlock_irq(&current->sighand->siglock);
}

// The session of a process group: its first task's, else that of the task with the number.
pid *session_of_pgrp(pid *pgrp)
{
    task_struct *p = pid_task(pgrp, PIDKIND_PGID);
    if (!p)
        p = pid_task(pgrp, PIDKIND_PID);
    return p ? task_session(p) : nullptr;
}


int tiocsctty(tty_struct *tty, struct file *file, int arg)
{
    int ret = 0;
    tty_lock(tty);
    read_lock(&tasklist_lock);
    if (current->signal->leader && task_session(current) == tty->ctrl.session)
        goto unlock;
    // A process that is not a session leader, or already has a terminal, cannot take one.
    if (!current->signal->leader || current->signal->tty) {
        ret = -EPERM;
        goto unlock;
    }
    if (tty->ctrl.session) {
        // Another session's terminal: only an administrator steals it.
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            session_clear_tty(tty->ctrl.session);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }
    if (!(file->f_mode & FMODE_READ) && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto unlock;
    }
    proc_set_tty(tty);
unlock:
    read_unlock(&tasklist_lock);
    tty_unlock(tty);
    return ret;
}

int tiocgpgrp(tty_struct *tty, tty_struct *real_tty, unsigned long arg)
{
    // A pseudo-terminal master answers for its slave.
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    pid *p = tty_get_pgrp(real_tty);
    int ret = tty_put_u32(arg, u32(pid_vnr(p)));
    put_pid(p);
    return ret;
}

int tiocspgrp(tty_struct *real_tty, unsigned long arg)
{
    int retval = tty_check_change(real_tty);
    if (retval == -EIO)
        return -ENOTTY;
    if (retval)
        return retval;
    int pgrp_nr;
    if (copy_from_user(&pgrp_nr, reinterpret_cast<const void *>(arg), sizeof pgrp_nr))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;

    spin_lock_irq(&real_tty->ctrl.lock);
    if (!current->signal->tty || current->signal->tty != real_tty ||
        real_tty->ctrl.session != task_session(current)) {
        retval = -ENOTTY;
        goto out_unlock_ctrl;
    }
    rcu_read_lock();
    {
        pid *pgrp = find_vpid(pgrp_nr);
        retval = -ESRCH;
        if (!pgrp)
            goto out_unlock;
        retval = -EPERM;
        if (session_of_pgrp(pgrp) != task_session(current))
            goto out_unlock;
        retval = 0;
        put_pid(real_tty->ctrl.pgrp);
        real_tty->ctrl.pgrp = get_pid(pgrp);
    }
out_unlock:
    rcu_read_unlock();
out_unlock_ctrl:
    spin_unlock_irq(&real_tty->ctrl.lock);
    return retval;
}

int tiocgsid(tty_struct *tty, tty_struct *real_tty, unsigned long arg)
{
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    unsigned long flags;
    spin_lock_irqsave(&real_tty->ctrl.lock, flags);
    if (!real_tty->ctrl.session) {
        spin_unlock_irqrestore(&real_tty->ctrl.lock, flags);
        return -ENOTTY;
    }
    int sid = pid_vnr(real_tty->ctrl.session);
    spin_unlock_irqrestore(&real_tty->ctrl.lock, flags);
    return tty_put_u32(arg, u32(sid));
}

} // namespace

tty_struct *get_current_tty()
{
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    tty_struct *tty = tty_kref_get(current->signal->tty);
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
    return tty;
}

pid *tty_get_pgrp(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl.lock, flags);
    pid *pgrp = get_pid(tty->ctrl.pgrp);
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);
    return pgrp;
}

int __tty_check_change(tty_struct *tty, int sig)
{
    if (current->signal->tty != tty)
        return 0;

    rcu_read_lock();
    pid *pgrp = task_pgrp(current);
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl.lock, flags);
    pid *tty_pgrp = tty->ctrl.pgrp;
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);

    int ret = 0;
    if (tty_pgrp && pgrp != tty_pgrp) {
        if (is_ignored(sig)) {
            // A background writer that ignores SIGTTOU may write; a reader may not read.
            if (sig == SIGTTIN)
                ret = -EIO;
        } else if (is_current_pgrp_orphaned()) {
            ret = -EIO;
        } else {
            kill_pgrp(pgrp, sig, 1);
            set_thread_flag(tif_sigpending);
            ret = -ERESTARTSYS;
        }
    }
    rcu_read_unlock();

    if (!tty_pgrp)
        tty_warn(tty, "sig=%d, tty->pgrp == NULL!\n", sig);
    return ret;
}

int tty_check_change(tty_struct *tty) { return __tty_check_change(tty, SIGTTOU); }

void tty_open_proc_set_tty(struct file *filp, tty_struct *tty)
{
    read_lock(&tasklist_lock);
    spin_lock_irq(&current->sighand->siglock);
    // A write-only open never gives a controlling terminal.
    if (current->signal->leader && !current->signal->tty && tty->ctrl.session == nullptr &&
        (filp->f_mode & FMODE_READ))
        __proc_set_tty(tty);
    spin_unlock_irq(&current->sighand->siglock);
    read_unlock(&tasklist_lock);
}

void proc_clear_tty(task_struct *p)
{
    unsigned long flags;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    tty_struct *tty = p->signal->tty;
    p->signal->tty = nullptr;
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
    tty_kref_put(tty);
}

void session_clear_tty(pid *session)
{
    pid_for_each_task(session, PIDKIND_SID, [](task_struct *p) {
        proc_clear_tty(p);
        return true;
    });
}

int tty_signal_session_leader(tty_struct *tty, int exit_session)
{
    int refs = 0;
    pid *tty_pgrp = nullptr;

    read_lock(&tasklist_lock);
    if (tty->ctrl.session) {
        pid_for_each_task(tty->ctrl.session, PIDKIND_SID, [&](task_struct *p) {
            spin_lock_irq(&p->sighand->siglock);
            if (p->signal->tty == tty) {
                p->signal->tty = nullptr;
                // The caller drops the reference the link held.
                refs++;
            }
            if (!p->signal->leader) {
                spin_unlock_irq(&p->sighand->siglock);
                return true;
            }
            send_signal_locked(SIGHUP, SEND_SIG_PRIV, p, PIDKIND_TGID);
            send_signal_locked(SIGCONT, SEND_SIG_PRIV, p, PIDKIND_TGID);
            // The leader can still signal the group after the hangup.
            put_pid(p->signal->tty_old_pgrp);
            spin_lock(&tty->ctrl.lock);
            put_pid(tty_pgrp);
            tty_pgrp = get_pid(tty->ctrl.pgrp);
            p->signal->tty_old_pgrp = get_pid(tty->ctrl.pgrp);
            spin_unlock(&tty->ctrl.lock);
            spin_unlock_irq(&p->sighand->siglock);
            return true;
        });
    }
    read_unlock(&tasklist_lock);

    if (tty_pgrp) {
        if (exit_session)
            kill_pgrp(tty_pgrp, SIGHUP, exit_session);
        put_pid(tty_pgrp);
    }
    return refs;
}

void disassociate_ctty(int on_exit)
{
    if (!current->signal->leader)
        return;

    tty_struct *tty = get_current_tty();
    if (tty) {
        if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
            tty_vhangup_session(tty);
        } else {
            pid *tty_pgrp = tty_get_pgrp(tty);
            if (tty_pgrp) {
                kill_pgrp(tty_pgrp, SIGHUP, on_exit);
                if (!on_exit)
                    kill_pgrp(tty_pgrp, SIGCONT, on_exit);
                put_pid(tty_pgrp);
            }
        }
        tty_kref_put(tty);
    } else if (on_exit) {
        spin_lock_irq(&current->sighand->siglock);
        pid *old_pgrp = current->signal->tty_old_pgrp;
        current->signal->tty_old_pgrp = nullptr;
        spin_unlock_irq(&current->sighand->siglock);
        if (old_pgrp) {
            kill_pgrp(old_pgrp, SIGHUP, on_exit);
            kill_pgrp(old_pgrp, SIGCONT, on_exit);
            put_pid(old_pgrp);
        }
        return;
    }

    tty = get_current_tty();
    if (tty) {
        tty_lock(tty);
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl.lock, flags);
        put_pid(tty->ctrl.session);
        put_pid(tty->ctrl.pgrp);
        tty->ctrl.session = nullptr;
        tty->ctrl.pgrp = nullptr;
        spin_unlock_irqrestore(&tty->ctrl.lock, flags);
        tty_unlock(tty);
        tty_kref_put(tty);
    }

    spin_lock_irq(&current->sighand->siglock);
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty_old_pgrp = nullptr;
    spin_unlock_irq(&current->sighand->siglock);

    read_lock(&tasklist_lock);
    session_clear_tty(task_session(current));
    read_unlock(&tasklist_lock);
}

void no_tty()
{
    disassociate_ctty(0);
    proc_clear_tty(current);
}

long tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TIOCNOTTY:
        if (current->signal->tty != tty)
            return -ENOTTY;
        no_tty();
        return 0;
    case TIOCSCTTY:
        return tiocsctty(real_tty, file, int(arg));
    case TIOCGPGRP:
        return tiocgpgrp(tty, real_tty, arg);
    case TIOCSPGRP:
        return tiocspgrp(real_tty, arg);
    case TIOCGSID:
        return tiocgsid(tty, real_tty, arg);
    }
    return -ENOIOCTLCMD;
}

} // namespace vorel

// The three text files that describe a process or a thread in one read: "stat" (one line of
// numbers for process-listing tools), "status" (labelled lines) and "statm" (memory sizes in
// pages).
#include <vorel/capability.h>
#include <vorel/cputime.h>
#include <vorel/cred.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/mm_types.h>
#include <vorel/pgtable.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/ptrace.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/string_helpers.h>
#include <vorel/task.h>
#include <vorel/time_namespace.h>
#include <vorel/tty.h>
#include <vorel/user_namespace.h>
#include <vorel/workqueue.h>

#include <asm/ptrace.h>
#include <asm/stacktrace.h>

#include "internal.h"

namespace vorel {

// ---- Shared pieces ---------------------------------------------------------------------------

void proc_task_name(seq_file *m, task_struct *p, bool escape)
{
    char tcomm[64] = {};
    // The worker test comes first: a task that carries both flags would otherwise be shown under
    // its plain kernel-thread name.
    if (p->flags & PF_WQ_WORKER)
        wq_worker_comm(tcomm, sizeof(tcomm), p);
    else if (p->flags & PF_KTHREAD)
        get_kthread_comm(tcomm, sizeof(tcomm), p);
    else
        strscpy(tcomm, p->comm, TASK_COMM_LEN);
    // The last argument narrows the escaping to the newline and the backslash. status asks for it
    // because its lines are found by label, and a name holding a newline would otherwise start a
    // line of its own: a, newline, b comes out as a, backslash, n, b. stat and comm print the raw
    // bytes.
    if (escape)
        seq_escape_mem(m, tcomm, strnlen(tcomm, sizeof(tcomm)), ESCAPE_SPACE | ESCAPE_SPECIAL, "\n\\");
    else
        seq_printf(m, "%.64s", tcomm);
}

// Indexed by task_state_index(), so the order here must follow the numbers that function returns.
// Each text must also begin with its state letter, because do_task_stat prints the first character
// alone: a sleeping task gives S in stat and the whole S (sleeping) in status.
static const char *const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};
static_assert(ARRAY_SIZE(task_state_array) == 9);

const char *get_task_state(task_struct *task) { return task_state_array[task_state_index(task)]; }

// A header, a 64-bit set as 16 hexadecimal digits from its top bit down, and a newline.
static void render_set(seq_file *m, const char *header, u64 set)
{
    seq_puts(m, header);
    seq_put_hex_ll(m, nullptr, set, 16);
    seq_putc(m, '\n');
}

// Four signals per digit, 64 down to 1: signal n is bit n - 1.
void render_sigset_t(seq_file *m, const char *header, u64 set) { render_set(m, header, set); }

static void render_cap_t(seq_file *m, const char *header, kernel_cap_t cap) { render_set(m, header, cap); }

// Signals 1..64 whose handler is "ignore", and those with any handler but the default.
static void collect_sigign_sigcatch(task_struct *p, u64 *sigign, u64 *sigcatch)
{
    // The caller must hold the sighand lock, as task_sig and do_task_stat do, so that the handler
    // table stays in place during the walk. The results are ORed into, so they must start at zero.
    // A handler value of 1 is ignore and 0 is default, which lands in neither set: with signal 2
    // ignored and signal 15 handled, sigign becomes 0x2 and sigcatch 0x4000.
    const signal_action *k = p->sighand->action;
    for (int i = 1; i <= 64; ++i, ++k) {
        if (k->handler == 1)
            *sigign |= u64(1) << (i - 1);
        else if (k->handler != 0)
            *sigcatch |= u64(1) << (i - 1);
    }
}

// Processor features of a thread: none to show here.
static void arch_proc_pid_thread_features(seq_file *, task_struct *) {}

// ---- status ----------------------------------------------------------------------------------

static void task_state(seq_file *m, pid_namespace *ns, pid *p, task_struct *task)
{
    // Ids are translated into the user namespace of whoever opened the file, not of the thread
    // that happens to read it. The munged conversions yield the overflow id where there is no
    // mapping, so the Uid and Gid lines keep their four columns.
    user_namespace *user_ns = m->file->f_cred->user_ns;
    // -1 stands for a task without an fs structure, for which the Umask line is left out; a umask
    // of 0 is a real value and is printed.
    int umask = -1;
    unsigned int max_fds = 0;
    task_lock(task);
    if (task->fs)
        umask = task->fs->umask;
    if (task->files) {
        rcu_read_lock();
        max_fds = files_fdtable(task->files)->max_fds;
        rcu_read_unlock();
    }
    task_unlock(task);

    rcu_read_lock();
    // The parent may exit or change at this moment, so its pointer is followed inside the RCU
    // section and after pid_alive() has said that the task is still hashed. A task already
    // unhashed reports parent 0.
    int ppid = pid_alive(task) ? __task_pid_nr_ns(rcu_dereference(task->real_parent), PIDKIND_TGID, ns) : 0;
    int tpid = 0;
    if (pid_alive(task) && task->ptrace) {
        task_struct *tracer = rcu_dereference(task->parent);
        if (tracer)
            tpid = __task_pid_nr_ns(tracer, PIDKIND_PID, ns);
    }
    int tgid = __task_pid_nr_ns(task, PIDKIND_TGID, ns);
    rcu_read_unlock();

    // A counted reference gives one consistent set of ids for the Uid, Gid and Groups lines even
    // if the task changes its credentials meanwhile. put_cred() comes after the group loop because
    // the group list belongs to these credentials.
    const cred *c = get_task_cred(task);
    if (umask >= 0)
        seq_printf(m, "Umask:\t%#04o\n", unsigned(umask));
    seq_puts(m, "State:\t");
    seq_puts(m, get_task_state(task));
    seq_put_decimal_ull(m, "\nTgid:\t", unsigned(tgid));
    seq_put_decimal_ull(m, "\nNgid:\t", 0);
    seq_put_decimal_ull(m, "\nPid:\t", unsigned(pid_nr_ns(p, ns)));
    seq_put_decimal_ull(m, "\nPPid:\t", unsigned(ppid));
    seq_put_decimal_ull(m, "\nTracerPid:\t", unsigned(tpid));
    seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, c->uid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->euid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->suid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->fsuid));
    seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, c->gid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->egid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->sgid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->fsgid));
    seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);
    seq_puts(m, "\nGroups:\t");
    const group_info *gi = c->group_info;
    for (int g = 0; g < gi->ngroups; g++)
        seq_put_decimal_ull(m, g ? " " : "", from_kgid_munged(user_ns, gi->gid[g]));
    put_cred(c);
    // Trailing space kept for readers that expect it.
    seq_putc(m, ' ');

    static const struct {
        const char *label;
        pid_type type;
    } ns_rows[] = {
        {"\nNStgid:", PIDKIND_TGID},
        {"\nNSpid:", PIDKIND_PID},
        {"\nNSpgid:", PIDKIND_PGID},
        {"\nNSsid:", PIDKIND_SID},
    };
    // Goes from the level of the reader's pid namespace inwards to the innermost one the pid
    // belongs to, one column a level. With ns at level 0 and a process at level 2 known as 4000,
    // 20 and 1, NSpid shows those three in that order. The labels begin with the newline that ends
    // the line before, so the last row needs one after the loop.
    for (const auto &row : ns_rows) {
        seq_puts(m, row.label);
        for (unsigned g = ns->level; g <= p->level; g++)
            seq_put_decimal_ull(m, "\t", unsigned(__task_pid_nr_ns(task, row.type, p->numbers[g].ns)));
    }
    seq_putc(m, '\n');
    seq_printf(m, "Kthread:\t%c\n", (task->flags & PF_KTHREAD) ? '1' : '0');
}

static void task_sig(seq_file *m, task_struct *p)
{
    u64 pending = 0, shpending = 0, blocked = 0, ignored = 0, caught = 0;
    int num_threads = 0;
    unsigned int qsize = 0;
    unsigned long qlim = 0;
    unsigned long flags;
    // Fails when the task has already given up its signal handlers on the way out. The lines are
    // still printed, with zeros, so a reader finds the same labels for a dying task.
    if (lock_task_sighand(p, &flags)) {
        pending = p->pending.signal;
        shpending = p->signal->shared_pending.signal;
        blocked = p->blocked;
        collect_sigign_sigcatch(p, &ignored, &caught);
        num_threads = get_nr_threads(p);
        rcu_read_lock();
        qsize = unsigned(get_rlimit_value(task_ucounts(p), UCOUNT_RLIMIT_SIGPENDING));
        rcu_read_unlock();
        qlim = task_rlimit(p, RLIMIT_SIGPENDING);
        unlock_task_sighand(p, &flags);
    }
    seq_put_decimal_ull(m, "Threads:\t", unsigned(num_threads));
    seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
    seq_put_decimal_ull(m, "/", qlim);
    render_sigset_t(m, "\nSigPnd:\t", pending);
    render_sigset_t(m, "ShdPnd:\t", shpending);
    render_sigset_t(m, "SigBlk:\t", blocked);
    render_sigset_t(m, "SigIgn:\t", ignored);
    render_sigset_t(m, "SigCgt:\t", caught);
}

static void task_cap(seq_file *m, task_struct *p)
{
    kernel_cap_t inh, prm, eff, bset, amb;
    {
        task_cred_guard g;
        const cred *c = task_cred(p);
        inh = c->cap_inheritable;
        prm = c->cap_permitted;
        eff = c->cap_effective;
        bset = c->cap_bset;
        amb = c->cap_ambient;
    }
    render_cap_t(m, "CapInh:\t", inh);
    render_cap_t(m, "CapPrm:\t", prm);
    render_cap_t(m, "CapEff:\t", eff);
    render_cap_t(m, "CapBnd:\t", bset);
    render_cap_t(m, "CapAmb:\t", amb);
}

static void task_seccomp(seq_file *m, task_struct *p)
{
    seq_put_decimal_ull(m, "NoNewPrivs:\t", test_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags));
    // The processor offers no speculation controls: both queries answer "not supported".
    seq_puts(m, "\nSpeculation_Store_Bypass:\tunknown");
    seq_puts(m, "\nSpeculationIndirectBranch:\tunsupported");
    seq_putc(m, '\n');
}

static void task_cpus_allowed(seq_file *m, task_struct *task)
{
    seq_printf(m, "Cpus_allowed:\t%*pb\n", int(nr_cpu_ids), &task->cpus_ptr->bits);
    seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", int(nr_cpu_ids), &task->cpus_ptr->bits);
}

static void task_context_switch_counts(seq_file *m, task_struct *p)
{
    seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", p->voluntary_switches);
    seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", p->involuntary_switches);
    seq_putc(m, '\n');
}

// Helpers such as task_state and task_sig leave the output at the start of a line, which the next
// one relies on. The lines from task_mem to untag_mask appear only if the task has an address
// space, so a kernel thread or a task that has released its memory skips them.
int proc_pid_status(seq_file *m, pid_namespace *ns, pid *p, task_struct *task)
{
    seq_puts(m, "Name:\t");
    proc_task_name(m, task, true);
    seq_putc(m, '\n');
    task_state(m, ns, p, task);
    if (mm_struct *mm = get_task_mm(task)) {
        task_mem(m, mm);
        seq_put_decimal_ull(m, "CoreDumping:\t", task->signal->core_state ? 1 : 0);
        seq_putc(m, '\n');
        seq_printf(m, "THP_enabled:\t%d\n", 0);
        seq_printf(m, "untag_mask:\t%#lx\n", ~0ul);
        mmput(mm);
    }
    task_sig(m, task);
    task_cap(m, task);
    task_seccomp(m, task);
    task_cpus_allowed(m, task);
    task_context_switch_counts(m, task);
    arch_proc_pid_thread_features(m, task);
    return 0;
}

// ---- stat ------------------------------------------------------------------------------------

// Task flags of a thread that is exiting or writing a core dump: its saved user registers are
// then shown to a permitted reader.
constexpr u32 PF_EXITING_OR_DUMPING = 0x20c;
// Signal-record flags under which the group's exit code is the process's.
constexpr unsigned GROUP_EXIT_OR_STOPPED = SIGREC_GROUP_EXIT | SIGREC_STOP_STOPPED;

// The task's boot-time start as the reader's time namespace sees it, saturating.
static u64 reader_start_time(const task_struct *task)
{
    // Saturates instead of wrapping. An offset of +2 s turns a start of 5 s into 7 s; an offset of
    // -10 s turns it into 0, where a plain unsigned subtraction would give a huge time.
    const timespec64 &off = current_time_ns()->offsets.boottime;
    s64 delta = off.tv_sec * 1000000000LL + off.tv_nsec;
    u64 start = task->start_boottime;
    if (delta > 0)
        return start > ~0ull - u64(delta) ? ~0ull : start + u64(delta);
    return start < u64(-delta) ? 0 : start - u64(-delta);
}

// A device number (major in the top 12 bits, minor in the low 20) in the old 32-bit layout of
// process-listing tools.
static unsigned int encode_tty_nr(u32 dev)
{
    // The low 8 bits of the minor stay at the bottom, the major goes to bit 8 and the rest of the
    // minor moves up to bit 20. For major 136 and minor 300 (0x12c), the parts 0x2c, 0x8800 and
    // 0x100000 combine to 0x10882c.
    unsigned int major = dev >> 20, minor = dev & 0xfffff;
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// Gathers most values first and then prints one line in a fixed order. Readers find a field by its
// position, so a value that is unknown or hidden is still printed as a number. A nonzero whole
// selects process totals over the values of one thread.
static int do_task_stat(seq_file *m, pid_namespace *ns, pid *p, task_struct *task, int whole)
{
    char state = *get_task_state(task);
    bool permitted = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
    unsigned long vsize = 0, eip = 0, esp = 0;
    mm_struct *mm = get_task_mm(task);
    if (mm) {
        vsize = task_vsize(mm);
        // Pinning the stack keeps the saved registers readable while they are copied. It fails if
        // the stack is already gone, and both values then stay 0.
        if (permitted && (task->flags & PF_EXITING_OR_DUMPING) && try_get_task_stack(task)) {
            pt_regs *regs = task_pt_regs(task);
            eip = regs->nip;
            esp = regs->gpr[1];
            put_task_stack(task);
        }
    }

    int tty_pgrp = -1, tty_nr = 0, num_threads = 0, session = -1, pgid = -1, ppid = 0;
    u64 sigign = 0, sigcatch = 0;
    unsigned long rsslim = 0;
    int exit_code = task->exit_code;
    signal_cache *sig = task->signal;
    unsigned long flags;
    if (lock_task_sighand(task, &flags)) {
        if (sig->tty) {
            tty_pgrp = pid_nr_ns(sig->tty->ctrl.pgrp, ns);
            tty_nr = int(encode_tty_nr(tty_devnum(sig->tty)));
        }
        num_threads = get_nr_threads(task);
        collect_sigign_sigcatch(task, &sigign, &sigcatch);
        rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);
        // For the process line, a group exit or a group stop leaves its code in the shared record,
        // which then replaces the task's own exit_code.
        if (whole && (sig->flags & GROUP_EXIT_OR_STOPPED))
            exit_code = sig->group_exit_code;
        rcu_read_lock();
        session = pid_nr_ns(task_session(task), ns);
        pgid = pid_nr_ns(task_pgrp(task), ns);
        ppid = pid_alive(task) ? __task_pid_nr_ns(rcu_dereference(task->real_parent), PIDKIND_TGID, ns) : 0;
        rcu_read_unlock();
        unlock_task_sighand(task, &flags);
    }

    unsigned long wchan = 0;
    // A flag rather than an address: 1 if the task is not running, 0 if it is. For a process of
    // two or more threads it stays 0, as one thread's state does not speak for the group.
    if (permitted && (!whole || num_threads < 2))
        wchan = !task_is_running(task);

    unsigned long min_flt = 0, maj_flt = 0, cmin_flt = 0, cmaj_flt = 0;
    u64 cutime = 0, cstime = 0, cgtime = 0, utime, stime, gtime = 0;
    int seq = 0;
    for (;;) {
        // With seq at 0 the first pass reads without the lock; if a writer came in between, seq
        // becomes 1 and the next pass takes the lock and needs no further retry. The plain
        // assignments below matter: a retry starts afresh from the shared record before the live
        // threads are added again.
        unsigned long irqflags = read_seqbegin_or_lock_irqsave(&sig->stats_lock, &seq);
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        cgtime = sig->cgtime;
        if (whole) {
            min_flt = sig->min_flt;
            maj_flt = sig->maj_flt;
            gtime = sig->gtime;
            rcu_read_lock();
            for_each_thread(task, t) {
                min_flt += t->min_flt;
                maj_flt += t->maj_flt;
                gtime += t->gtime;
            }
            rcu_read_unlock();
        }
        bool retry = need_seqretry(&sig->stats_lock, seq);
        done_seqretry_irqrestore(&sig->stats_lock, seq, irqflags);
        if (!retry)
            break;
        seq = 1;
    }
    if (whole) {
        thread_group_cputime_adjusted(task, &utime, &stime);
    } else {
        task_cputime_adjusted(task, &utime, &stime);
        min_flt = task->min_flt;
        maj_flt = task->maj_flt;
        gtime = task->gtime;
    }

    int priority = task_prio(task);
    int nice = task_nice(task);
    u64 start_time = nsec_to_clock_t(reader_start_time(task));

    seq_put_decimal_ull(m, "", unsigned(pid_nr_ns(p, ns)));
    // The name is raw and may itself contain spaces or a closing parenthesis. The fields after it
    // hold none, so the last closing parenthesis of the line ends the name.
    seq_puts(m, " (");
    proc_task_name(m, task, false);
    seq_puts(m, ") ");
    seq_putc(m, state);
    seq_put_decimal_ll(m, " ", ppid);
    seq_put_decimal_ll(m, " ", pgid);
    seq_put_decimal_ll(m, " ", session);
    seq_put_decimal_ll(m, " ", tty_nr);
    seq_put_decimal_ll(m, " ", tty_pgrp);
    seq_put_decimal_ull(m, " ", task->flags);
    seq_put_decimal_ull(m, " ", min_flt);
    seq_put_decimal_ull(m, " ", cmin_flt);
    seq_put_decimal_ull(m, " ", maj_flt);
    seq_put_decimal_ull(m, " ", cmaj_flt);
    seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
    seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
    seq_put_decimal_ll(m, " ", s64(nsec_to_clock_t(cutime)));
    seq_put_decimal_ll(m, " ", s64(nsec_to_clock_t(cstime)));
    seq_put_decimal_ll(m, " ", priority);
    seq_put_decimal_ll(m, " ", nice);
    seq_put_decimal_ll(m, " ", num_threads);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", start_time);
    seq_put_decimal_ull(m, " ", vsize);
    seq_put_decimal_ull(m, " ", mm ? get_mm_rss(mm) : 0);
    seq_put_decimal_ull(m, " ", rsslim);
    // Without permission an address space shows 1 here, which hides the addresses but still
    // differs from the 0 of a task that has none.
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
    seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
    seq_put_decimal_ull(m, " ", esp);
    seq_put_decimal_ull(m, " ", eip);
    // The bitmaps only hold signals 1..31: the real-time ones are in "status".
    seq_put_decimal_ull(m, " ", task->pending.signal & 0x7fffffff);
    seq_put_decimal_ull(m, " ", task->blocked & 0x7fffffff);
    seq_put_decimal_ull(m, " ", sigign & 0x7fffffff);
    seq_put_decimal_ull(m, " ", sigcatch & 0x7fffffff);
    seq_put_decimal_ull(m, " ", wchan);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ll(m, " ", task->exit_signal);
    seq_put_decimal_ll(m, " ", 0);
    seq_put_decimal_ull(m, " ", task->rt_priority);
    seq_put_decimal_ull(m, " ", task->policy);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", nsec_to_clock_t(gtime));
    seq_put_decimal_ll(m, " ", s64(nsec_to_clock_t(cgtime)));
    // Both branches must print seven numbers, or the exit code after them would move to another
    // position.
    if (mm && permitted) {
        seq_put_decimal_ull(m, " ", mm->start_data);
        seq_put_decimal_ull(m, " ", mm->end_data);
        seq_put_decimal_ull(m, " ", mm->start_brk);
        seq_put_decimal_ull(m, " ", mm->arg_start);
        seq_put_decimal_ull(m, " ", mm->arg_end);
        seq_put_decimal_ull(m, " ", mm->env_start);
        seq_put_decimal_ull(m, " ", mm->env_end);
    } else {
        seq_puts(m, " 0 0 0 0 0 0 0");
    }
    if (permitted)
        seq_put_decimal_ll(m, " ", exit_code);
    else
        seq_puts(m, " 0");
    seq_putc(m, '\n');
    if (mm)
        mmput(mm);
    return 0;
}

int proc_tid_stat(seq_file *m, pid_namespace *ns, pid *p, task_struct *task) { return do_task_stat(m, ns, p, task, 0); }

int proc_tgid_stat(seq_file *m, pid_namespace *ns, pid *p, task_struct *task) { return do_task_stat(m, ns, p, task, 1); }

// ---- statm -----------------------------------------------------------------------------------

int proc_pid_statm(seq_file *m, pid_namespace *, pid *, task_struct *task)
{
    mm_struct *mm = get_task_mm(task);
    if (!mm) {
        // 14 is the length of the text: seven zeros, six spaces and the newline.
        seq_write(m, "0 0 0 0 0 0 0\n", 14);
        return 0;
    }
    unsigned long shared = 0, text = 0, data = 0, resident = 0;
    unsigned long size = task_statm(mm, &shared, &text, &data, &resident);
    // The numbers are copies by now, so the address space can be let go before printing. The two
    // constant zeros below keep the line at seven fields.
    mmput(mm);
    seq_put_decimal_ull(m, "", size);
    seq_put_decimal_ull(m, " ", resident);
    seq_put_decimal_ull(m, " ", shared);
    seq_put_decimal_ull(m, " ", text);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", data);
    seq_put_decimal_ull(m, " ", 0);
    seq_putc(m, '\n');
    return 0;
}

} // namespace vorel

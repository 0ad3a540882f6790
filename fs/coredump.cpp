// Core dumps: when a thread dequeues a fatal signal whose default action dumps core, the dump
// is decided here, the other threads of its group are stopped (each waits in its exit path
// until the dumper releases it), the target is named from kernel.core_pattern and opened (a
// file, a pipe to a helper program, or a local socket), the memory areas are snapshotted, and
// the format's writer writes through dump_emit and its companions.  A failed dump leaves the
// process to die without a core (or with a partial one); nothing reaches user space but the
// group exit status's 0x80 bit of a written dump.
#include <vorel/binfmts.h>
#include <vorel/coredump.h>
#include <vorel/cred.h>
#include <vorel/ctype.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mnt_namespace.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <vorel/path.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/pidfs.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/sort.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sys.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/umh.h>
#include <vorel/user_namespace.h>
#include <vorel/utsname.h>
#include <vorel/wait.h>

#include <stdarg.h>

namespace vorel {

// ---- sysctls -----------------------------------------------------------------------------------

constinit char core_pattern[CORENAME_MAX_SIZE] = "core";
constinit int core_uses_pid = 0;
// Zero means no limit and no waiting. A nonzero value caps the pipe dumps that run at once and
// also makes format_corename ask for COREDUMP_WAIT.
constinit unsigned int core_pipe_limit = 0;
// The default is also the least value the sysctl accepts: 4 MiB (4 << 20 = 4194304), with 16 MiB
// as the greatest.
constexpr unsigned CORE_FILE_NOTE_SIZE_DEFAULT = 4u << 20;
constexpr unsigned CORE_FILE_NOTE_SIZE_MAX = 16u << 20;
constinit unsigned int core_file_note_size_limit = CORE_FILE_NOTE_SIZE_DEFAULT;
constinit int core_sort_vma = 0;
static constinit char core_modes[] = "file\npipe\nsocket";
// The largest name buffer any dump has needed: the next dump starts with it.
static constinit int core_name_size = CORENAME_MAX_SIZE;
// Pipe dumps running now.
static constinit atomic_t core_pipe_count = ATOMIC_INIT(0);
constexpr size_t UNIX_PATH_MAX = 108;
// The descriptor a helper of a "%F" pattern finds the dumping process's pidfd at.
constexpr int COREDUMP_PIDFD_NUMBER = 3;

static constinit const unsigned int core_file_note_size_min = CORE_FILE_NOTE_SIZE_DEFAULT;
static constinit const unsigned int core_file_note_size_max = CORE_FILE_NOTE_SIZE_MAX;
static constinit const unsigned int core_pipe_limit_max = 0x7fffffff;

// The failure messages: "coredump: <tgid>(<escaped command>): <text>", rate-limited.
#define coredump_report_failure(fmt, ...)                                                              \
    pr_warn_ratelimited("coredump: %d(%*pE): " fmt "\n", __task_pid_nr_ns(current, PIDKIND_TGID, nullptr), \
                        int(strlen(current->comm)), current->comm, ##__VA_ARGS__)

// A socket path for the dump must not name a ".." component.
static bool coredump_path_has_dotdot(const char *s)
{
    // The dots are matched together with their slashes, so ".." is found alone, first, in the
    // middle or last, while a name such as "a..b" passes.
    size_t n = strlen(s);
    return !strcmp(s, "..") || !strncmp(s, "../", 3) || strstr(s, "/../") || (n >= 3 && !strcmp(s + n - 3, "/.."));
}

// The path of a socket pattern ("@path" or "@@path"): 0, or -EINVAL when it is not absolute,
// contains a space (checked when the dump names its target) or a ".." component, or does not
// fit a local-socket address.  The dump reports what it refuses; a write of the pattern does not.
static int coredump_socket_path_check(const char *path, bool report)
{
    if (*path != '/')
        return -EINVAL;
    if (report && strchr(path, ' ')) {
        if (report)
            coredump_report_failure("Coredump socket may not %s contain spaces", path);
        return -EINVAL;
    }
    if (coredump_path_has_dotdot(path)) {
        if (report)
            coredump_report_failure("Coredump socket may not %s contain '..' spaces", path);
        return -EINVAL;
    }
    // The bound leaves room for the terminating zero: 107 characters fit, 108 do not.
    if (strlen(path) >= UNIX_PATH_MAX) {
        if (report)
            coredump_report_failure("Coredump socket path %s too long", path);
        return -ENAMETOOLONG;
    }
    return 0;
}

// Warns and changes nothing: the pattern stays as written. A process dumped in the SUID_DUMP_ROOT
// mode later has a relative name refused by coredump_file, so the warning comes ahead of the lost
// dump.
void validate_coredump_safety()
{
    if (suid_dumpable == SUID_DUMP_ROOT && core_pattern[0] != '/' && core_pattern[0] != '|' && core_pattern[0] != '@')
        coredump_report_failure("Unsafe core_pattern used with fs.suid_dumpable=2: pipe handler or fully qualified "
                                "core dump path required. Set kernel.core_pattern before fs.suid_dumpable.");
}

// A pattern for a socket: the writer must be in the initial mount namespace and the path
// must pass the socket checks.
static bool check_coredump_socket()
{
    if (core_pattern[0] != '@')
        return true;
    if (current->nsproxy && current->nsproxy->mnt_ns != &init_mnt_ns)
        return false;
    const char *p = core_pattern + 1;
    if (*p == '@')
        p++;
    return coredump_socket_path_check(p, false) == 0;
}

// A write goes straight into core_pattern and is judged afterwards, so the old text is kept on the
// stack and copied back when the socket checks refuse the new one.
static int proc_dostring_coredump(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (!write)
        return proc_dostring(table, write, buffer, lenp, ppos);
    char old_pattern[CORENAME_MAX_SIZE];
    memcpy(old_pattern, core_pattern, sizeof(old_pattern));
    int error = proc_dostring(table, write, buffer, lenp, ppos);
    if (error)
        return error;
    if (!check_coredump_socket()) {
        memcpy(core_pattern, old_pattern, sizeof(old_pattern));
        return -EINVAL;
    }
    validate_coredump_safety();
    return 0;
}

int proc_dointvec_minmax_coredump(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!error && write)
        validate_coredump_safety();
    return error;
}

const ctl_table coredump_sysctls[] = {
    {.procname = "core_uses_pid", .data = &core_uses_pid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644,
     .proc_handler = proc_dostring_coredump},
    {.procname = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_douintvec_minmax, .extra1 = SYSCTL_ZERO,
     .extra2 = const_cast<unsigned int *>(&core_pipe_limit_max)},
    {.procname = "core_file_note_size_limit", .data = &core_file_note_size_limit, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = proc_douintvec_minmax,
     .extra1 = const_cast<unsigned int *>(&core_file_note_size_min),
     .extra2 = const_cast<unsigned int *>(&core_file_note_size_max)},
    {.procname = "core_sort_vma", .data = &core_sort_vma, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "core_modes", .data = core_modes, .maxlen = sizeof(core_modes), .mode = 0444,
     .proc_handler = proc_dostring},
};
const unsigned coredump_sysctls_size = ARRAY_SIZE(coredump_sysctls);

static int init_fs_coredump_sysctls()
{
    register_sysctl_init("kernel", coredump_sysctls);
    return 0;
}
fs_initcall(init_fs_coredump_sysctls);

// ---- the name ----------------------------------------------------------------------------------

static bool expand_corename(dump_name *cn, int size)
{
    // On failure the old buffer stays in cn->corename, where vfs_coredump frees it at the end.
    auto *corename = static_cast<char *>(krealloc(cn->corename, size_t(size), GFP_KERNEL));
    if (!corename)
        return false;
    if (size > READ_ONCE(core_name_size))
        WRITE_ONCE(core_name_size, size);
    cn->size = size;
    cn->corename = corename;
    return true;
}

// Formats into the free tail and, when the text does not fit, grows the buffer and formats again.
// vsnprintf returns the length without the zero, so need must be less than free: with size 128,
// used 120 and need 10, free is 8 and the new size 128 + 10 - 8 + 1 = 131 leaves 11.
[[gnu::format(printf, 2, 0)]] static int cn_vprintf(dump_name *cn, const char *fmt, va_list arg)
{
    for (;;) {
        int free = cn->size - cn->used;
        va_list arg_copy;
        // vsnprintf uses up the list it is given, so each round formats from a fresh copy.
        va_copy(arg_copy, arg);
        int need = vsnprintf(cn->corename + cn->used, size_t(free), fmt, arg_copy);
        va_end(arg_copy);
        if (need < free) {
            cn->used += need;
            return 0;
        }
        if (!expand_corename(cn, cn->size + need - free + 1))
            return -ENOMEM;
    }
}

[[gnu::format(printf, 2, 3)]] static int cn_printf(dump_name *cn, const char *fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    int ret = cn_vprintf(cn, fmt, arg);
    va_end(arg);
    return ret;
}

// Appends the text made safe as one name component: '/' becomes '!', and a text of one or
// two dots or an empty one cannot name the directory or its parent.
[[gnu::format(printf, 2, 3)]] static int cn_esc_printf(dump_name *cn, const char *fmt, ...)
{
    // An offset, not a pointer, because cn_vprintf may move the buffer.
    int cur = cn->used;
    va_list arg;
    va_start(arg, fmt);
    int ret = cn_vprintf(cn, fmt, arg);
    va_end(arg);
    if (ret)
        return ret;
    char *s = cn->corename + cur;
    if (!strcmp(s, ".") || !strcmp(s, ".."))
        *s = '!';
    else if (!*s)
        return cn_printf(cn, "!");
    // Only the text added by this call is rewritten, and slashes of the pattern itself stay: "a/b"
    // becomes "a!b", and ".." has become "!." above.
    for (; *s; s++)
        if (*s == '/')
            *s = '!';
    return 0;
}

// Writes the program's path as one name component: for /usr/bin/cat, name_only gives "cat" and
// otherwise "!usr!bin!cat", since cn_esc_printf replaces the slashes. Without an executable file
// the command name stands in.
static int cn_print_exe_file(dump_name *cn, bool name_only)
{
    struct file *exe_file = current->mm ? get_mm_exe_file(current->mm) : nullptr;
    if (!exe_file)
        return cn_esc_printf(cn, "%s (path unknown)", current->comm);
    int ret;
    auto *pathbuf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!pathbuf) {
        ret = -ENOMEM;
    } else {
        char *p = file_path(exe_file, pathbuf, PATH_MAX);
        if (IS_ERR(p)) {
            ret = int(PTR_ERR(p));
        } else {
            if (name_only) {
                if (char *slash = strrchr(p, '/'))
                    p = slash + 1;
            }
            ret = cn_esc_printf(cn, "%s", p);
        }
        kfree(pathbuf);
    }
    fput(exe_file);
    return ret;
}

// Expands core_pattern into cn->corename and settles the kind of target from its first characters.
// For a pipe, argv gets offsets into the name, not pointers, because the buffer can move while it
// grows: "|/bin/h %p %s" for process 42 and signal 11 gives "/bin/h", "42" and "11" parted by zero
// bytes, with offsets 0, 7 and 10. vfs_coredump frees the name and argv, also after a failure
// here.
int format_corename(dump_name *cn, dump_params *cprm, size_t **argv, int *argc)
{
    const cred *cr = current_cred();
    const char *pat_ptr = core_pattern;
    bool was_space = false;
    bool pid_in_pattern = false;
    int err = 0;
    constexpr int argvs = CORENAME_MAX_SIZE / 2;

    // The starting answer for a dump without a handshake; coredump_sock_request replaces it with
    // the server's choice.
    cn->mask = COREDUMP_KERNEL;
    if (core_pipe_limit)
        cn->mask |= COREDUMP_WAIT;
    cn->used = 0;
    cn->corename = nullptr;
    if (*pat_ptr == '|')
        cn->core_type = COREDUMP_PIPE;
    else if (*pat_ptr == '@')
        cn->core_type = COREDUMP_SOCK;
    else
        cn->core_type = COREDUMP_FILE;
    if (!expand_corename(cn, READ_ONCE(core_name_size)))
        return -ENOMEM;
    cn->corename[0] = '\0';

    if (cn->core_type == COREDUMP_PIPE) {
        *argv = static_cast<size_t *>(kmalloc_array(argvs, sizeof(**argv), GFP_KERNEL));
        if (!*argv)
            return -ENOMEM;
        (*argv)[(*argc)++] = 0;
        ++pat_ptr;
        if (!*pat_ptr)
            return -ENOMEM;
    } else if (cn->core_type == COREDUMP_SOCK) {
        ++pat_ptr;
        if (*pat_ptr == '@') {
            ++pat_ptr;
            if (!*pat_ptr)
                return -EINVAL;
            cn->core_type = COREDUMP_SOCK_REQ;
        }
        // The path is taken as it stands.
        err = cn_printf(cn, "%s", pat_ptr);
        if (err)
            return err;
        return coredump_socket_path_check(cn->corename, true);
    }

    // Arguments are split at the pattern's own spaces, not at those of expanded values, so a
    // command name with a space from %e stays one argument.
    while (*pat_ptr) {
        // White space splits a helper's command into arguments.
        if (cn->core_type == COREDUMP_PIPE && isspace(*pat_ptr)) {
            // Leading white space is ignored, and a run of it or a trailing one adds no empty
            // argument, since a new argument starts when the next other character arrives.
            if (cn->used != 0)
                was_space = true;
            pat_ptr++;
            continue;
        } else if (was_space) {
            was_space = false;
            if (*argc >= argvs)
                return -E2BIG;
            err = cn_printf(cn, "%c", '\0');
            if (err)
                return err;
            (*argv)[(*argc)++] = size_t(cn->used);
        }
        if (*pat_ptr != '%') {
            err = cn_printf(cn, "%c", *pat_ptr++);
        } else {
            switch (*++pat_ptr) {
            case 0: // a trailing '%' is dropped
                goto out;
            case '%':
                err = cn_printf(cn, "%c", '%');
                break;
            case 'p':
                pid_in_pattern = true;
                err = cn_printf(cn, "%d", __task_pid_nr_ns(current, PIDKIND_TGID, nullptr));
                break;
            case 'P':
                err = cn_printf(cn, "%d", __task_pid_nr_ns(current, PIDKIND_TGID, &init_pid_ns));
                break;
            case 'i':
                err = cn_printf(cn, "%d", __task_pid_nr_ns(current, PIDKIND_PID, nullptr));
                break;
            case 'I':
                err = cn_printf(cn, "%d", __task_pid_nr_ns(current, PIDKIND_PID, &init_pid_ns));
                break;
            case 'u':
                // The real uid, which stays that of the process even while vfs_coredump has set
                // fsuid to root.
                err = cn_printf(cn, "%u", from_kuid(&init_user_ns, cr->uid));
                break;
            case 'g':
                err = cn_printf(cn, "%u", from_kgid(&init_user_ns, cr->gid));
                break;
            case 'd':
                err = cn_printf(cn, "%d", int(cprm->mm_flags & MMF_DUMPABLE_MASK));
                break;
            case 's':
                err = cn_printf(cn, "%d", cprm->siginfo->si_signo);
                break;
            case 't':
                err = cn_printf(cn, "%lld", (long long)ktime_get_real_seconds());
                break;
            case 'h':
                down_read(uts_sem());
                err = cn_esc_printf(cn, "%s", current_uts_ns()->name.nodename);
                up_read(uts_sem());
                break;
            case 'e':
                err = cn_esc_printf(cn, "%s", current->comm);
                break;
            case 'f':
                err = cn_print_exe_file(cn, true);
                break;
            case 'E':
                err = cn_print_exe_file(cn, false);
                break;
            case 'c':
                err = cn_printf(cn, "%lu", task_rlimit(current, RLIMIT_CORE));
                break;
            case 'C':
                err = cn_printf(cn, "%d", cprm->cpu);
                break;
            case 'F':
                // The helper finds the dumping process's pidfd at a fixed descriptor.
                if (cn->core_type != COREDUMP_PIPE)
                    break;
                err = cn_printf(cn, "%d", COREDUMP_PIDFD_NUMBER);
                // The reference is kept in cprm for umh_coredump_setup and dropped by
                // vfs_coredump; a second %F takes no further one.
                if (!err && !cprm->pid)
                    cprm->pid = get_task_pid(current, PIDKIND_TGID);
                break;
            // An unknown letter is dropped together with its '%'.
            default:
                break;
            }
            ++pat_ptr;
        }
        if (err)
            return err;
    }
out:
    // Names of a file without the pid are made unique by a suffix when asked.
    if (!pid_in_pattern && core_uses_pid && cn->core_type == COREDUMP_FILE)
        return cn_printf(cn, ".%d", __task_pid_nr_ns(current, PIDKIND_TGID, nullptr));
    return 0;
}

// ---- the thread-group stop ---------------------------------------------------------------------

// Marks the group as exiting with the signal and kills every other thread that has not passed
// its dump point; the number killed.
static int zap_process(task_struct *start, int exit_code)
{
    signal_cache *signal = start->signal;
    int nr = 0;
    signal->flags = SIGREC_GROUP_EXIT;
    signal->group_exit_code = exit_code;
    signal->group_stop_count = 0;
    // The dumper loses its pending job-control work like the others but is not killed. Threads
    // marked PF_POSTCOREDUMP are past the point where they could report in, so counting them would
    // leave coredump_wait waiting for good.
    for_each_thread(start, t) {
        task_clear_jobctl_pending(t, JOB_PENDING_MASK);
        if (t != current && !(t->flags & PF_POSTCOREDUMP)) {
            sigaddset(&t->pending.signal, SIGKILL);
            signal_wake_up(t, true);
            nr++;
        }
    }
    return nr;
}

// Runs as one step under siglock, so the group exit check, the publishing of cs and the kill do
// not mix with another exit. The woken threads take the same lock in coredump_task_exit and so
// cannot count down nr_threads before it is set here. With a group exit under way nothing is
// touched and -EAGAIN is returned.
static int zap_threads(task_struct *tsk, core_state *cs, int exit_code)
{
    signal_cache *signal = tsk->signal;
    int nr = -EAGAIN;
    spin_lock_irq(&tsk->sighand->siglock);
    if (!signal_group_exit(signal)) {
        signal->core_state = cs;
        nr = zap_process(tsk, exit_code);
        // Clears the dumper's pending flag, so that earlier signals do not cut short its
        // interruptible waits during the dump.
        clear_tsk_thread_flag(tsk, tif_sigpending);
        tsk->flags |= PF_DUMPCORE;
        atomic_set(&cs->nr_threads, nr);
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    return nr;
}

// Stops the group: the number of other threads stopped, or -EAGAIN when a group exit or an
// exec is already under way.
static int coredump_wait(int exit_code, core_state *cs)
{
    task_struct *tsk = current;
    // Set up before zap_threads publishes cs, after which another thread may complete it.
    init_completion(&cs->startup);
    cs->dumper.task = tsk;
    cs->dumper.next = nullptr;
    int core_waiters = zap_threads(tsk, cs, exit_code);
    // With no other thread nobody would complete startup, so a count of zero must not wait.
    if (core_waiters > 0) {
        wait_for_completion(&cs->startup);
        // Each reported in before it slept: wait until it is off the processor.
        for (core_thread *ptr = cs->dumper.next; ptr; ptr = ptr->next)
            wait_task_inactive(ptr->task, TASK_UNINTERRUPTIBLE);
    }
    return core_waiters;
}

// Releases the threads parked in coredump_task_exit. It has to follow a successful coredump_wait
// even when the dump failed, because they sleep uninterruptibly until their record is cleared.
static void coredump_finish(bool core_dumped)
{
    spin_lock_irq(&current->sighand->siglock);
    // The bit tells the parent that a core was written; a dumper killed meanwhile does not claim
    // it.
    if (core_dumped && !__fatal_signal_pending(current))
        current->signal->group_exit_code |= 0x80;
    core_thread *next = current->signal->core_state->dumper.next;
    // From here a late thread finds no core_state and goes on exiting without queueing.
    current->signal->core_state = nullptr;
    spin_unlock_irq(&current->sighand->siglock);
    while (core_thread *curr = next) {
        // The link is read and the task pinned before the record is cleared, since the woken
        // thread may leave its stack frame, and exit, at once.
        next = curr->next;
        task_struct *task = get_task_struct(curr->task);
        smp_mb();
        // Once cleared, the record (on the thread's stack) may be gone.
        WRITE_ONCE(curr->task, nullptr);
        wake_up_process(task);
        put_task_struct(task);
    }
}

// Runs in a thread's exit path: while a dump is being set up or written, the thread queues a
// record on its own stack, and the last one expected completes startup. The dumper itself passes
// through, as do threads that exit without a dump.
void coredump_task_exit(task_struct *tsk)
{
    spin_lock_irq(&tsk->sighand->siglock);
    core_state *cs = tsk->signal->core_state;
    // Set under siglock, so that zap_process either counts this thread, which then finds
    // core_state, or sees the flag and leaves it out.
    tsk->flags |= PF_POSTCOREDUMP;
    if (!cs || (tsk->flags & PF_DUMPCORE)) {
        spin_unlock_irq(&tsk->sighand->siglock);
        return;
    }
    core_thread self = {tsk, cs->dumper.next};
    cs->dumper.next = &self;
    if (atomic_dec_and_test(&cs->nr_threads))
        complete(&cs->startup);
    spin_unlock_irq(&tsk->sighand->siglock);
    for (;;) {
        // The state is set before the test, so a wake-up that lands between the test and
        // schedule() makes the thread runnable instead of being lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(self.task))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

// ---- the targets -------------------------------------------------------------------------------

static bool coredump_file(dump_name *cn, dump_params *cprm, const binfmt *fmt)
{
    // A limit below the format's smallest dump writes nothing.
    if (cprm->limit < fmt->min_dump_size)
        return false;
    // In this mode the dump is written as root, so the process must not steer it through its
    // working directory or its own root: the name has to be absolute and is resolved from the
    // first process's root.
    bool need_suid_safe = (cprm->mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT;
    if (need_suid_safe && cn->corename[0] != '/') {
        coredump_report_failure("this process can only dump core to a fully qualified path, skipping core dump");
        return false;
    }
    // Exclusive creation that does not follow a final symbolic link: a name that still exists
    // makes the open fail. The branch for the root mode unlinks nothing beforehand, so there an
    // old file means no dump.
    constexpr int open_flags = O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_LARGE_FILE;
    static_assert(open_flags == 0x180c1);
    struct file *file;
    if (need_suid_safe) {
        // Relative to the root of the first process: the dumper's own root may be anywhere.
        path root;
        task_struct *init = nullptr;
        rcu_read_lock();
        init = find_task_by_pid_ns(1, &init_pid_ns);
        if (init)
            get_task_struct(init);
        rcu_read_unlock();
        if (!init)
            return false;
        task_lock(init);
        bool have_root = init->fs != nullptr;
        if (have_root)
            get_fs_root(init->fs, &root);
        task_unlock(init);
        put_task_struct(init);
        if (!have_root)
            return false;
        file = file_open_root(&root, cn->corename, open_flags, 0600);
        path_put(&root);
    } else {
        // An existing file goes first, so that the core is created anew (errors are ignored:
        // the exclusive creation decides).
        if (filename *name = getname_kernel(cn->corename); !IS_ERR(name))
            filename_unlinkat(AT_FDCWD, name);
        file = filp_open(cn->corename, open_flags, 0600);
    }
    if (IS_ERR(file))
        return false;
    inode *ino = file->f_inode;
    mnt_idmap *idmap = file->f_path.mnt->mnt_idmap;
    // Only a fresh regular file with one name, owned by the dumper, with no more than owner
    // permission: nothing else may read the memory the core holds.
    if (inode_nlink(ino) > 1 || d_unhashed(file->f_path.dentry) || !S_ISREG(ino->i_mode))
        goto close_fail;
    if (!vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, ino), current_fsuid())) {
        coredump_report_failure("Core dump to %s aborted: cannot preserve file owner", cn->corename);
        goto close_fail;
    }
    // Owner execute lies outside the mask: 0600 and 0700 pass, 0640 and 0400 are refused.
    if ((ino->i_mode & 0677) != 0600) {
        coredump_report_failure("Core dump to %s aborted: cannot preserve file permissions", cn->corename);
        goto close_fail;
    }
    if (!(file->f_mode & FMODE_CAN_WRITE))
        goto close_fail;
    if (do_truncate(idmap, file->f_path.dentry, 0, 0, file))
        goto close_fail;
    // Handed over only after the checks: do_coredump closes what cprm->file holds, so a refused
    // file is closed here instead.
    cprm->file = file;
    return true;
close_fail:
    filp_close(file, nullptr);
    return false;
}

// In the helper before it executes: the dumping process's pidfd as descriptor 3 when the
// pattern asked for it, a new pipe whose read end is the standard input and whose write end is
// the dump's target, and a core limit of 1 so that the helper itself is never dumped.
static int umh_coredump_setup(subprocess_request *info, cred *)
{
    auto *cp = static_cast<dump_params *>(info->data);
    if (cp->pid) {
        struct file *pidfs_file = pidfs_alloc_file(cp->pid, O_RDWR);
        if (IS_ERR(pidfs_file))
            return int(PTR_ERR(pidfs_file));
        int err = replace_fd(COREDUMP_PIDFD_NUMBER, pidfs_file, 0);
        fput(pidfs_file);
        if (err < 0)
            return err;
    }
    struct file *files[2];
    int err = create_pipe_files(files, 0);
    if (err)
        return err;
    // Stored before replace_fd can fail, so that do_coredump closes the write end in that case
    // too.
    cp->file = files[1];
    err = replace_fd(0, files[0], 0);
    fput(files[0]);
    if (err < 0)
        return err;
    current->signal->rlim[RLIMIT_CORE] = {1, 1};
    return 0;
}

// Counts this dump, turns the offsets into pointers now that the name no longer moves, and starts
// the helper. Apart from the value 1, RLIMIT_CORE has no say here: the limit is lifted for the
// pipe.
static bool coredump_pipe(dump_name *cn, dump_params *cprm, const size_t *argv, int argc)
{
    // A limit of exactly 1 marks a helper: dumping it would start another helper.
    if (cprm->limit == 1) {
        coredump_report_failure("RLIMIT_CORE is set to 1, aborting core");
        return false;
    }
    cprm->limit = RLIM_INFINITY;
    // Holds this dump's place in the count; a nonzero value tells do_coredump to count down again,
    // also when the dump is refused. With core_pipe_limit 2, a third dump at the same time gets 3
    // and is skipped.
    cn->core_pipe_limit = unsigned(atomic_inc_return(&core_pipe_count));
    unsigned limit = READ_ONCE(core_pipe_limit);
    if (limit && limit < cn->core_pipe_limit) {
        coredump_report_failure("over core_pipe_limit, skipping core dump");
        return false;
    }
    auto **helper_argv = static_cast<char **>(kmalloc_array(size_t(argc) + 1, sizeof(char *), GFP_KERNEL));
    if (!helper_argv) {
        coredump_report_failure("%s failed to allocate memory", __func__);
        return false;
    }
    for (int i = 0; i < argc; i++)
        helper_argv[i] = cn->corename + argv[i];
    helper_argv[argc] = nullptr;
    int retval = -ENOMEM;
    // UMH_WAIT_EXEC waits until the helper has executed its program, so umh_coredump_setup is done
    // with cprm, which lives on this thread's stack, and cprm->file can be tested below.
    if (subprocess_request *sub_info = call_usermodehelper_setup(helper_argv[0], helper_argv, nullptr, GFP_KERNEL,
                                                              umh_coredump_setup, nullptr, cprm))
        retval = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
    kfree(helper_argv);
    if (retval) {
        coredump_report_failure("|%s pipe failed", cn->corename);
        return false;
    }
    // Success without a file means that umh_coredump_setup did not run, and there is nothing to
    // write to.
    if (!cprm->file) {
        coredump_report_failure("Core dump to |%s disabled", cn->corename);
        return false;
    }
    return true;
}

constinit const coredump_socket_calls *coredump_sockets = nullptr;

const coredump_socket_calls *coredump_set_socket_calls(const coredump_socket_calls *calls)
{
    const coredump_socket_calls *old = coredump_sockets;
    WRITE_ONCE(coredump_sockets, calls);
    return old;
}

static bool coredump_sock_mark(const coredump_socket_calls *sc, struct file *file, u32 mark)
{
    return sc->send(file, &mark, sizeof(mark), MSG_NOSIGNAL) == int(sizeof(mark));
}

// The handshake of the "@@" form: send what the kernel offers, read the server's answer, and reply
// with a mark that names the outcome. A plain "@" socket returns true at once and keeps the mask
// of format_corename. A valid answer replaces that mask; a reject is valid too, and do_coredump
// then ends the dump.
bool coredump_sock_request(dump_name *cn, dump_params *cprm)
{
    const coredump_socket_calls *sc = READ_ONCE(coredump_sockets);
    if (cn->core_type != COREDUMP_SOCK_REQ)
        return true;
    if (!sc || !cprm->file)
        return false;
    const coredump_req req = {
        .size = sizeof(coredump_req),
        .size_ack = sizeof(coredump_ack),
        .mask = COREDUMP_KERNEL | COREDUMP_USERSPACE | COREDUMP_REJECT | COREDUMP_WAIT,
    };
    if (sc->send(cprm->file, &req, sizeof(req), MSG_NOSIGNAL) != int(sizeof(req)))
        return false;
    // The size word first, so that an acknowledgement of another size is answered, not read.
    coredump_ack ack = {};
    // MSG_PEEK leaves the size word in the queue, so the full read below gets the structure from
    // its start.
    if (sc->recv(cprm->file, &ack.size, sizeof(ack.size), MSG_PEEK | MSG_WAITALL) != int(sizeof(ack.size)))
        return false;
    if (ack.size < COREDUMP_ACK_SIZE_VER0) {
        coredump_sock_mark(sc, cprm->file, COREDUMP_MARK_MINSIZE);
        return false;
    }
    if (ack.size > COREDUMP_ACK_SIZE_VER0) {
        coredump_sock_mark(sc, cprm->file, COREDUMP_MARK_MAXSIZE);
        return false;
    }
    if (sc->recv(cprm->file, &ack, sizeof(ack), MSG_WAITALL) != int(sizeof(ack)) || ack.size != sizeof(ack))
        return false;
    constexpr u64 supported = COREDUMP_KERNEL | COREDUMP_USERSPACE | COREDUMP_REJECT | COREDUMP_WAIT;
    if (ack.mask & ~supported) {
        coredump_sock_mark(sc, cprm->file, COREDUMP_MARK_UNSUPPORTED);
        return false;
    }
    // Exactly one way has to be chosen, and COREDUMP_WAIT may be added without being counted:
    // KERNEL with WAIT has weight 1, KERNEL with USERSPACE has 2 and is refused.
    if (hweight64(ack.mask & (COREDUMP_KERNEL | COREDUMP_USERSPACE | COREDUMP_REJECT)) != 1) {
        coredump_sock_mark(sc, cprm->file, COREDUMP_MARK_CONFLICTING);
        return false;
    }
    if (ack.spare) {
        coredump_sock_mark(sc, cprm->file, COREDUMP_MARK_UNSUPPORTED);
        return false;
    }
    cn->mask = ack.mask;
    return coredump_sock_mark(sc, cprm->file, COREDUMP_MARK_REQACK);
}

static bool coredump_socket(dump_name *cn, dump_params *cprm)
{
    const coredump_socket_calls *sc = READ_ONCE(coredump_sockets);
    if (!cprm->pid)
        cprm->pid = get_task_pid(current, PIDKIND_TGID);
    // The server identifies the dumper through its pidfd: the pid must be known to pidfs.
    if (!cprm->pid || pidfs_register_pid(cprm->pid))
        return false;
    if (!sc) {
        coredump_report_failure("Coredump socket connection %s failed %d", cn->corename, -EAFNOSUPPORT);
        return false;
    }
    // Recorded before the connection, so that the details are in place when the server learns of
    // the dump.
    pidfs_coredump(cprm->pid, int(cprm->mm_flags & MMF_DUMPABLE_MASK), cprm->siginfo->si_signo,
                   cprm->siginfo->si_code);
    struct file *file = nullptr;
    int retval = sc->connect(cn->corename, &file);
    if (retval) {
        if (retval == -EAGAIN)
            coredump_report_failure("Coredump socket %s receive queue full", cn->corename);
        else
            coredump_report_failure("Coredump socket connection %s failed %d", cn->corename, retval);
        return false;
    }
    cprm->limit = RLIM_INFINITY;
    // Set before the handshake, which uses it; if that fails, do_coredump closes the connection.
    cprm->file = file;
    return coredump_sock_request(cn, cprm);
}

// Lets the helper read the whole dump: this side counts as a reader until the helper is the
// only one left.
static void wait_for_dump_helpers(struct file *file)
{
    pipe_info *pipe = get_pipe_info(file, false);
    if (!pipe)
        return;
    pipe_lock(pipe);
    // With one helper, readers goes from 1 to 2 and writers from 1 to 0: the helper sees end of
    // file once the pipe is empty, and its close brings readers back to 1, which ends the wait.
    // The counts are restored afterwards because closing the file takes a writer off.
    pipe->readers++;
    pipe->writers--;
    wake_up_interruptible_sync(&pipe->rd_wait);
    kill_fasync(&pipe->async_readers, SIGPOLL, POLL_IN);
    pipe_unlock(pipe);
    wait_event_interruptible(pipe->rd_wait, READ_ONCE(pipe->readers) == 1);
    pipe_lock(pipe);
    pipe->readers--;
    pipe->writers++;
    pipe_unlock(pipe);
}

static bool dump_interrupted() { return fatal_signal_pending(current); }

static void coredump_sock_wait(struct file *file)
{
    const coredump_socket_calls *sc = READ_ONCE(coredump_sockets);
    if (!sc)
        return;
    char buf;
    // Waits for the server to close its end, seen as a result of 0; data at this point is reported
    // and dropped.
    int n = sc->recv(file, &buf, 1, 0);
    if (n > 0)
        coredump_report_failure("Coredump socket had unexpected data");
    else if (n < 0)
        coredump_report_failure("Coredump socket failed");
}

// Names and opens the target, writes the core if the mask asks the kernel to, and waits if asked.
// A failure after the naming leaves through close, which releases the file and the pipe count
// whatever stage was reached. A naming failure returns earlier, as neither exists yet.
static void do_coredump(dump_name *cn, dump_params *cprm, size_t **argv, int *argc, const binfmt *fmt)
{
    if (format_corename(cn, cprm, argv, argc) < 0) {
        coredump_report_failure("format_corename failed, aborting core");
        return;
    }
    bool opened = false;
    switch (cn->core_type) {
    case COREDUMP_FILE:
        opened = coredump_file(cn, cprm, fmt);
        break;
    case COREDUMP_PIPE:
        opened = coredump_pipe(cn, cprm, *argv, *argc);
        break;
    case COREDUMP_SOCK:
    case COREDUMP_SOCK_REQ:
        opened = coredump_socket(cn, cprm);
        break;
    }
    if (!opened || (cn->mask & COREDUMP_REJECT))
        goto close;
    if (unshare_files())
        goto close;
    if ((cn->mask & COREDUMP_KERNEL) && !dump_interrupted()) {
        if (!dump_vma_snapshot(cprm))
            goto close;
        file_start_write(cprm->file);
        cn->core_dumped = fmt->core_dump(cprm) != 0;
        // A hole at the end still counts: one zero byte gives the file its full size.
        if (cprm->to_skip) {
            // A pending hole of 4096 becomes a skip of 4095 and one written byte, so the end stays
            // at the same place.
            cprm->to_skip--;
            dump_emit(cprm, "", 1);
        }
        file_end_write(cprm->file);
        free_vma_snapshot(cprm);
    }
    if (cn->core_type == COREDUMP_SOCK || cn->core_type == COREDUMP_SOCK_REQ) {
        if (const coredump_socket_calls *sc = READ_ONCE(coredump_sockets))
            sc->shutdown(cprm->file);
    }
    // The server makes the core itself, so it counts as dumped though the kernel wrote no memory.
    if (cn->mask & COREDUMP_USERSPACE)
        cn->core_dumped = true;
    if (cn->mask & COREDUMP_WAIT) {
        if (cn->core_type == COREDUMP_PIPE)
            wait_for_dump_helpers(cprm->file);
        else if (cn->core_type == COREDUMP_SOCK || cn->core_type == COREDUMP_SOCK_REQ)
            coredump_sock_wait(cprm->file);
    }
close:
    if (cprm->file) {
        filp_close(cprm->file, nullptr);
        cprm->file = nullptr;
    }
    if (cn->core_pipe_limit)
        atomic_dec(&core_pipe_count);
}

// Does the checks that need no undoing first, then stops the group. Once coredump_wait has
// succeeded there is no return before coredump_finish, as the other threads would otherwise stay
// asleep. The credentials are put back before those threads are released.
void vfs_coredump(const kernel_siginfo *siginfo)
{
    mm_struct *mm = current->mm;
    if (!mm)
        return;
    kernel_siginfo info = *siginfo;
    dump_params cprm = {};
    cprm.siginfo = &info;
    cprm.limit = task_rlimit(current, RLIMIT_CORE);
    // Read once, so that the dumpable mode and the area filter stay those of this moment during
    // the whole dump.
    cprm.mm_flags = READ_ONCE(mm->flags);
    cprm.cpu = int(smp_processor_id());
    const binfmt *fmt = mm->binfmt;
    if (!fmt || !fmt->core_dump)
        return;
    if (!(cprm.mm_flags & MMF_DUMPABLE_MASK))
        return;
    cred *new_cred = prepare_creds();
    if (!new_cred)
        return;
    // A privileged program's core is written as root.
    if ((cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT)
        new_cred->fsuid = GLOBAL_ROOT_UID;
    core_state cs;
    if (coredump_wait(siginfo->si_signo, &cs) < 0) {
        put_cred(new_cred);
        return;
    }
    dump_name cn = {};
    size_t *argv = nullptr;
    int argc = 0;
    const cred *old_cred = override_creds(new_cred);
    do_coredump(&cn, &cprm, &argv, &argc, fmt);
    revert_creds(old_cred);
    put_cred(new_cred);
    coredump_finish(cn.core_dumped);
    kfree(argv);
    kfree(cn.corename);
    put_pid(cprm.pid);
}

bool current_is_dumping_core() { return (current->flags & PF_DUMPCORE) != 0; }

// ---- writing -----------------------------------------------------------------------------------

static int __dump_emit(dump_params *cprm, const void *addr, int nr)
{
    struct file *file = cprm->file;
    // A piece that would cross the limit is refused whole: with limit 8192 and 8000 written, 192
    // bytes fit and 193 do not. RLIM_INFINITY is replaced by the largest value loff_t holds, so
    // that the signed comparison works.
    if (nr < 0 || cprm->written + nr > loff_t(cprm->limit == RLIM_INFINITY ? ~0ull >> 1 : cprm->limit))
        return 0;
    if (dump_interrupted())
        return 0;
    loff_t pos = file->f_pos;
    ssize_t n = __kernel_write(file, addr, size_t(nr), &pos);
    // A short write counts as a failure; pos is a local copy, so the file position and the
    // counters stay unchanged.
    if (n != nr)
        return 0;
    file->f_pos = pos;
    // The limit is held against written, while pos also grows by the seeks of __dump_skip, so
    // holes in a seekable file do not use up the limit.
    cprm->written += n;
    cprm->pos += n;
    return 1;
}

// A hole: a seek forward on a seekable target, zero bytes otherwise.
static int __dump_skip(dump_params *cprm, size_t nr)
{
    static constinit const char zeroes[PAGE_SIZE] = {};
    struct file *file = cprm->file;
    if (file->f_mode & FMODE_LSEEK) {
        if (dump_interrupted() || vfs_llseek(file, loff_t(nr), SEEK_CUR) < 0)
            return 0;
        cprm->pos += loff_t(nr);
        return 1;
    }
    // With 4096-byte pages a hole of 10000 goes out as 4096, 4096 and 1808 bytes; the loop stops
    // at a page or less and the last call writes the rest.
    while (nr > PAGE_SIZE) {
        if (!__dump_emit(cprm, zeroes, int(PAGE_SIZE)))
            return 0;
        nr -= PAGE_SIZE;
    }
    return __dump_emit(cprm, zeroes, int(nr));
}

// Puts out the hole gathered by dump_skip, dump_skip_to and dump_align before the data, so several
// skips in a row cost one seek. Returns 1 on success and 0 on failure; to_skip is cleared only
// once the hole is out.
int dump_emit(dump_params *cprm, const void *addr, int nr)
{
    if (cprm->to_skip) {
        if (!__dump_skip(cprm, size_t(cprm->to_skip)))
            return 0;
        cprm->to_skip = 0;
    }
    return __dump_emit(cprm, addr, nr);
}

// Absolute, and replaces a pending hole instead of adding to it: at pos 100 a target of 4096 sets
// to_skip to 3996.
void dump_skip_to(dump_params *cprm, unsigned long pos) { cprm->to_skip = loff_t(pos) - cprm->pos; }

void dump_skip(dump_params *cprm, size_t nr) { cprm->to_skip += loff_t(nr); }

// align must be a power of two. The pending hole counts as part of the position: pos 10 with
// nothing pending and align 4 gives mod 2 and adds 2.
int dump_align(dump_params *cprm, int align)
{
    if (align <= 0 || (align & (align - 1)))
        return 0;
    unsigned mod = unsigned(cprm->pos + cprm->to_skip) & unsigned(align - 1);
    if (mod)
        cprm->to_skip += align - int(mod);
    return 1;
}

// Writes the range page by page through a kernel buffer. get_dump_page is given &locked because it
// may drop the map lock itself, so the flag tells whether there is still something to unlock. A
// range of length zero succeeds.
int dump_user_range(dump_params *cprm, unsigned long start, unsigned long len)
{
    mm_struct *mm = current->mm;
    void *bounce = kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!bounce)
        return 0;
    int locked = 0;
    int ret = 1;
    for (unsigned long addr = start; addr < start + len; addr += PAGE_SIZE) {
        if (!locked) {
            if (mmap_read_lock_killable(mm)) {
                ret = 0;
                break;
            }
            locked = 1;
        }
        page *pg = get_dump_page(addr, &locked);
        if (pg) {
            // The lock is let go before the write, which can block for long on a slow target.
            if (locked) {
                mmap_read_unlock(mm);
                locked = 0;
            }
            memcpy(bounce, page_address(pg), PAGE_SIZE);
            put_page(pg);
            if (!dump_emit(cprm, bounce, int(PAGE_SIZE))) {
                ret = 0;
                break;
            }
        } else {
            // Never touched: a hole.
            dump_skip(cprm, PAGE_SIZE);
        }
        if (dump_interrupted()) {
            ret = 0;
            break;
        }
        // A long run of holes writes nothing and can keep the lock over many rounds, so it is
        // released here before yielding.
        if (need_resched()) {
            if (locked) {
                mmap_read_unlock(mm);
                locked = 0;
            }
            cond_resched();
        }
    }
    if (locked)
        mmap_read_unlock(mm);
    kfree(bounce);
    return ret;
}

// ---- the memory-area snapshot ------------------------------------------------------------------

// A file area at offset 0 whose first page is dumped only if it starts with the ELF magic,
// decided after the map lock is dropped.
constexpr unsigned long DUMP_SIZE_MAYBE_ELFHDR_PLACEHOLDER = 1;

// Decides how much of an area goes into the core: the whole, one page, nothing, or the
// placeholder. The order matters: a named special area wins over VM_DONTDUMP, and a private file
// area with anon set is tried against the anonymous filter before the file filters.
static unsigned long vma_dump_size(vm_area_struct *vma, unsigned long mm_flags)
{
    const unsigned long whole = vma->end - vma->start;
    // Special areas (the vDSO) are always dumped whole.
    if (vma->ops && vma->ops->name && vma->ops->name(vma))
        return whole;
    if (vma->flags & (VM_DONTDUMP | VM_IO))
        return 0;
    if (vma->flags & VM_SHARED) {
        // A shared file without a name left, such as a deleted one, cannot be looked up again
        // afterwards, so it follows the anonymous filter.
        bool anon_shared = !vma->file || inode_nlink(vma->file->f_inode) == 0;
        if (anon_shared ? (mm_flags & MMF_DUMP_ANON_SHARED) : (mm_flags & MMF_DUMP_MAPPED_SHARED))
            return whole;
        return 0;
    }
    if (vma->anon && (mm_flags & MMF_DUMP_ANON_PRIVATE))
        return whole;
    if (!vma->file)
        return 0;
    if (mm_flags & MMF_DUMP_MAPPED_PRIVATE)
        return whole;
    if ((mm_flags & MMF_DUMP_ELF_HEADERS) && vma->pgoff == 0 && (vma->flags & VM_READ)) {
        if (READ_ONCE(vma->file->f_inode->i_mode) & 0111)
            return PAGE_SIZE;
        // The value 1 cannot be mistaken for a real size, since the others are 0 or whole pages.
        return DUMP_SIZE_MAYBE_ELFHDR_PLACEHOLDER;
    }
    return 0;
}

// Smallest first; compared, not subtracted, because the difference of two unsigned long sizes need
// not fit an int.
static int cmp_vma_size(const void *a, const void *b)
{
    unsigned long sa = static_cast<const core_vma_metadata *>(a)->dump_size;
    unsigned long sb = static_cast<const core_vma_metadata *>(b)->dump_size;
    return sa < sb ? -1 : sa > sb ? 1 : 0;
}

// Copies the area list under the map lock and takes a reference on each mapped file, so the list
// stays usable after the lock is gone; free_vma_snapshot drops the references. On false there is
// nothing to free: the wait for the lock was cut short or the memory ran out.
bool dump_vma_snapshot(dump_params *cprm)
{
    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return false;
    cprm->vma_data_size = 0;
    cprm->vma_count = mm->map_count;
    cprm->vma_meta = static_cast<core_vma_metadata *>(
        kvmalloc(size_t(cprm->vma_count ? cprm->vma_count : 1) * sizeof(core_vma_metadata), GFP_KERNEL));
    if (!cprm->vma_meta) {
        mmap_write_unlock(mm);
        return false;
    }
    int i = 0;
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct *vma;
    for_each_vma(vmi, vma) {
        if (i >= cprm->vma_count)
            break;
        core_vma_metadata *m = &cprm->vma_meta[i++];
        m->start = vma->start;
        m->end = vma->end;
        m->flags = vma->flags;
        m->dump_size = vma_dump_size(vma, cprm->mm_flags);
        m->pgoff = vma->pgoff;
        m->file = vma->file ? get_file(vma->file) : nullptr;
    }
    cprm->vma_count = i;
    mmap_write_unlock(mm);
    // copy_from_user can fault, and handling a fault needs the map lock, so the ELF check waits
    // until the lock is dropped. An area that cannot be read counts as having no header.
    for (i = 0; i < cprm->vma_count; i++) {
        core_vma_metadata *m = &cprm->vma_meta[i];
        if (m->dump_size == DUMP_SIZE_MAYBE_ELFHDR_PLACEHOLDER) {
            char elfmag[4];
            m->dump_size = 0;
            if (!copy_from_user(elfmag, reinterpret_cast<const void *>(m->start), sizeof(elfmag)) && !memcmp(elfmag, "\x7f" "ELF", 4))
                m->dump_size = PAGE_SIZE;
        }
    }
    if (core_sort_vma)
        sort(cprm->vma_meta, size_t(cprm->vma_count), sizeof(core_vma_metadata), cmp_vma_size, nullptr);
    // Added up after the placeholders are settled, so the total matches the sizes in the list.
    for (i = 0; i < cprm->vma_count; i++)
        cprm->vma_data_size += cprm->vma_meta[i].dump_size;
    return true;
}

void free_vma_snapshot(dump_params *cprm)
{
    if (!cprm->vma_meta)
        return;
    for (int i = 0; i < cprm->vma_count; i++)
        if (struct file *f = cprm->vma_meta[i].file)
            fput(f);
    kvfree(cprm->vma_meta);
    cprm->vma_meta = nullptr;
    cprm->vma_count = 0;
}

} // namespace vorel

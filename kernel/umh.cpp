// The user-mode helper: kernel code runs a user-space program (power-off and reboot commands,
// the release agent, the module loader's helper).  A request goes to a worker of the unbound
// system workqueue, which starts a user-mode thread; that thread resets its signal handlers,
// takes kernel credentials cut down to the helpers' capability limits and executes the program.
// The caller may not wait, wait until the program started, or wait until it exited.  Ownership
// of a request passes between the caller and the helper side through one atomic exchange of
// its completion pointer: whoever takes the pointer non-null signals it, and the waiter frees
// the request; whoever finds it null frees the request itself.
#include <vorel/atomic.h>
#include <vorel/binfmts.h>
#include <vorel/capability.h>
#include <vorel/completion.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/fs_struct.h>
#include <vorel/init.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/umh.h>
#include <vorel/wait.h>

namespace vorel {

// The capability limits of helpers, all 41 capabilities at boot.
static constinit kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
static constinit kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;
static constinit DEFINE_SPINLOCK(umh_sysctl_lock);

// The gate, closed until the initial root is being unpacked.
constinit int usermodehelper_disabled = UMH_DISABLED;
static constinit DECLARE_RWSEM(umhelper_sem);
static constinit DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

// Exec calls in progress, and the queue woken when there are none left.
static constinit atomic_t running_helpers = ATOMIC_INIT(0);
static constinit DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// How long closing the gate waits for running helper calls: 5 seconds.
constexpr long RUNNING_HELPERS_TIMEOUT = 5 * HZ;

static void call_usermodehelper_freeinfo(subprocess_request *info)
{
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
}

// The helper side is done with the request: wake the waiter, who frees it, or free it here
// when nobody waits (any longer).
static void umh_complete(subprocess_request *sub_info)
{
    completion *comp = xchg(&sub_info->complete, static_cast<completion *>(nullptr));
    if (comp)
        complete(comp);
    else
        call_usermodehelper_freeinfo(sub_info);
}

// The new thread's function: it becomes the program, or exits with status 0 after storing why
// it could not.
static int call_usermodehelper_exec_async(void *data)
{
    auto *sub_info = static_cast<subprocess_request *>(data);

    // Handlers inherited from the worker are not the program's.
    spin_lock_irq(&current->sighand->siglock);
    flush_signal_handlers(current, 1);
    spin_unlock_irq(&current->sighand->siglock);
    current->fs->umask = 0022;
    set_user_nice(current, 0);

    int retval = -ENOMEM;
    cred *new_cred = prepare_kernel_cred(current);
    if (new_cred) {
        spin_lock(&umh_sysctl_lock);
        new_cred->cap_bset &= usermodehelper_bset;
        new_cred->cap_inheritable &= usermodehelper_inheritable;
        spin_unlock(&umh_sysctl_lock);

        retval = 0;
        if (sub_info->init)
            retval = sub_info->init(sub_info, new_cred);
        if (retval) {
            abort_creds(new_cred);
        } else {
            commit_creds(new_cred);
            wait_for_initramfs();
            retval = kernel_execve(sub_info->path, const_cast<const char *const *>(sub_info->argv),
                                   const_cast<const char *const *>(sub_info->envp));
        }
    }

    sub_info->retval = retval;
    // A caller waiting for the exit is told by the worker once this thread is reaped.
    if (!(sub_info->wait & UMH_WAIT_PROC))
        umh_complete(sub_info);
    if (!retval)
        return 0;
    do_exit(0);
}

// Waits for the program to exit: the thread is the worker's own child, reaped here.
static void call_usermodehelper_exec_sync(subprocess_request *sub_info)
{
    // Workers ignore SIGCHLD, which would reap the child before it could be waited for.
    kernel_sigaction(SIGCHLD, SIG_DFL);
    int pid = user_mode_thread(call_usermodehelper_exec_async, sub_info, SIGCHLD);
    if (pid < 0) {
        sub_info->retval = pid;
    } else {
        int status = 0;
        kernel_wait(pid, &status);
        // A thread that could not execute the program stored its error and exited with 0; only
        // the status of a program that ran replaces it.
        if (status)
            sub_info->retval = status;
    }
    kernel_sigaction(SIGCHLD, SIG_IGN);
    umh_complete(sub_info);
}

static void call_usermodehelper_exec_work(work_item *work)
{
    subprocess_request *sub_info = container_of(work, subprocess_request, work);
    if (sub_info->wait & UMH_WAIT_PROC) {
        call_usermodehelper_exec_sync(sub_info);
        return;
    }
    // A sibling of the worker: its parent (the thread starter, which ignores SIGCHLD) reaps it.
    int pid = user_mode_thread(call_usermodehelper_exec_async, sub_info, CLONE_SAME_PARENT | SIGCHLD);
    if (pid < 0) {
        sub_info->retval = pid;
        umh_complete(sub_info);
    }
}

subprocess_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                              int (*init)(subprocess_request *info, cred *new_cred),
                                              void (*cleanup)(subprocess_request *info), void *data)
{
    auto *sub_info = static_cast<subprocess_request *>(kzalloc(sizeof(subprocess_request), gfp_mask));
    if (!sub_info)
        return nullptr;
    INIT_WORK(&sub_info->work, call_usermodehelper_exec_work);
    sub_info->path = path;
    sub_info->argv = argv;
    sub_info->envp = envp;
    sub_info->init = init;
    sub_info->cleanup = cleanup;
    sub_info->data = data;
    return sub_info;
}

static void helper_lock() { atomic_inc(&running_helpers); }

static void helper_unlock()
{
    if (atomic_dec_and_test(&running_helpers))
        wake_up(&running_helpers_waitq);
}

int call_usermodehelper_exec(subprocess_request *sub_info, int wait)
{
    if (!sub_info->path) {
        call_usermodehelper_freeinfo(sub_info);
        return -EINVAL;
    }
    DECLARE_COMPLETION_ONSTACK(done);
    int retval = 0;
    bool waits = wait & (UMH_WAIT_EXEC | UMH_WAIT_PROC);

    // Counted before the gate is read: a disabler that sees no running call knows that no
    // helper starts after it.
    helper_lock();
    if (READ_ONCE(usermodehelper_disabled) != UMH_ENABLED) {
        retval = -EBUSY;
        goto out;
    }
    // An empty path is the way to say "no program": nothing starts.
    if (!sub_info->path[0])
        goto out;

    sub_info->complete = waits ? &done : nullptr;
    sub_info->wait = wait;
    queue_work(system_unbound_wq, &sub_info->work);
    if (!waits)
        goto unlock; // the request is the worker's now

    {
        u32 state = TASK_UNINTERRUPTIBLE;
        if (wait & UMH_FREEZABLE)
            state |= TASK_FREEZABLE;
        if (wait & UMH_KILLABLE) {
            retval = wait_for_completion_state(&done, state | TASK_WAKEKILL);
            if (!retval)
                goto wait_done;
            // Taking the completion back hands the request to the helper side, which frees it
            // when it finishes.
            if (xchg(&sub_info->complete, static_cast<completion *>(nullptr)))
                goto unlock;
            // The helper side took it first: its completion comes at once.
        }
        wait_for_completion_state(&done, state);
    }
wait_done:
    retval = sub_info->retval;
out:
    call_usermodehelper_freeinfo(sub_info);
unlock:
    helper_unlock();
    return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
    gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
    subprocess_request *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}

// ---- the gate ----

int usermodehelper_read_trylock()
{
    DEFINE_WAIT(wait);
    int ret = 0;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
        if (!READ_ONCE(usermodehelper_disabled))
            break;
        up_read(&umhelper_sem);
        if (READ_ONCE(usermodehelper_disabled) == UMH_DISABLED) {
            ret = -EAGAIN;
            break;
        }
        schedule();
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
    if (timeout < 0)
        return -EINVAL;
    DEFINE_WAIT(wait);
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(usermodehelper_disabled))
            break;
        up_read(&umhelper_sem);
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return timeout;
}

void usermodehelper_read_unlock() { up_read(&umhelper_sem); }

void __usermodehelper_set_disable_depth(int depth)
{
    down_write(&umhelper_sem);
    WRITE_ONCE(usermodehelper_disabled, depth);
    wake_up(&usermodehelper_disabled_waitq);
    up_write(&umhelper_sem);
}

int __usermodehelper_disable(int depth)
{
    if (!depth)
        return -EINVAL;
    down_write(&umhelper_sem);
    WRITE_ONCE(usermodehelper_disabled, depth);
    up_write(&umhelper_sem);

    // Calls counted before the gate closed may still start their helpers; wait for them.
    long retval = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
                                     RUNNING_HELPERS_TIMEOUT);
    if (retval)
        return 0;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    return -EAGAIN;
}

// ---- capability limits ----

int proc_cap_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Only a task that could give itself every capability may change what helpers get.
    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
        return -EPERM;

    auto *set = static_cast<kernel_cap_t *>(table->data);
    spin_lock(&umh_sysctl_lock);
    kernel_cap_t cap = *set;
    spin_unlock(&umh_sysctl_lock);

    // Two unsigned longs, the low 32 bits first.
    unsigned long cap_array[2] = {static_cast<unsigned long>(u32(cap)), static_cast<unsigned long>(u32(cap >> 32))};
    ctl_table t = *table;
    t.data = cap_array;
    t.maxlen = sizeof(cap_array);
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;

    if (write) {
        kernel_cap_t written = kernel_cap_t(u32(cap_array[0])) | (kernel_cap_t(u32(cap_array[1])) << 32);
        // Capabilities can only be taken away.
        spin_lock(&umh_sysctl_lock);
        *set &= written;
        spin_unlock(&umh_sysctl_lock);
    }
    return 0;
}

const ctl_table usermodehelper_table[2] = {
    {.procname = "bset", .data = &usermodehelper_bset, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
     .proc_handler = proc_cap_handler},
    {.procname = "inheritable", .data = &usermodehelper_inheritable, .maxlen = 2 * sizeof(unsigned long),
     .mode = 0600, .proc_handler = proc_cap_handler},
};

int init_umh_sysctls()
{
    register_sysctl_init("kernel/usermodehelper", usermodehelper_table);
    return 0;
}
early_initcall(init_umh_sysctls);

} // namespace vorel

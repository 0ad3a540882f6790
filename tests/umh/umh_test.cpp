// The user-mode helper on the booted kernel: requests run by the unbound workers and helper
// threads made by the real process code.  The init callback makes the test's tmpfs tree the
// helper's root (so an exec finds no program there) and can stand in for a program that ran,
// ending the thread with a chosen status after an optional hold.  The gate, the running-call
// count a disabler waits for, the killable wait, and the capability limits with their handler
// (executed programs are shown on the console: tests/system/umh_test.cpp).
#include "../fs/dirops_env.h"

#include <tests/shared/initcalls.h>
#include <tests/shared/test_kthread.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/shmem_fs.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/sysctl.h>
#include <vorel/module.h>
#include <vorel/umh.h>

#include <atomic>
#include <cstring>
#include <string>

using namespace vorel;
using namespace dirops_test;

namespace {

// What the helper side saw, for the checks.
struct observed {
    std::atomic<int> inits{0}, cleanups{0}, programs{0};
    kernel_cap_t bset = 0, inheritable = 0;
    int umask = -1;
    long nice = 99;
    bool handlers_default = false;
};
observed seen;
path helper_root;
// How the helper thread stands in for a program that runs: it ends in the init callback with
// this status (after the hold is lifted), as the program's exit would end it.
bool exits_in_init;
int program_status;
std::atomic<bool> hold{false};

// The init callback: the helper runs in the test's tree; it records the credentials it is
// about to get.
int in_tree(subprocess_request *info, cred *new_cred)
{
    seen.inits++;
    seen.bset = new_cred->cap_bset;
    seen.inheritable = new_cred->cap_inheritable;
    seen.umask = current->fs->umask;
    seen.nice = task_nice(current);
    seen.handlers_default = current->sighand->action[SIGCHLD - 1].handler == SIG_DFL;
    set_fs_root(current->fs, &helper_root);
    set_fs_pwd(current->fs, &helper_root);
    if (exits_in_init) {
        abort_creds(new_cred);
        seen.programs++;
        while (hold.load())
            schedule_timeout_uninterruptible(1);
        do_exit(program_status);
    }
    return info->data ? *static_cast<int *>(info->data) : 0;
}

void count_cleanup(subprocess_request *) { seen.cleanups++; }

char arg0[] = "helper";
char *argv_[] = {arg0, nullptr};
char env0[] = "HOME=/";
char *envp_[] = {env0, nullptr};

subprocess_request *umh_request(const char *path, int *init_result = nullptr)
{
    return call_usermodehelper_setup(path, argv_, envp_, GFP_KERNEL, in_tree, count_cleanup, init_result);
}

void drain_helpers()
{
    for (int i = 0; i < 20; i++) {
        flush_workqueue(system_unbound_wq);
        schedule_timeout_uninterruptible(2);
    }
}

struct umh : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        seen.inits = seen.cleanups = seen.programs = 0;
        exits_in_init = false;
        program_status = 0;
        hold = false;
    }
};

// The hosted start-up gives its tasks no fs context, where the console's kernel threads all
// share the initial one (and helper threads copy their worker's).  While it lives, kthreadd and
// its children (the workers) share one made from the caller's.
struct worker_fs {
    fs_struct *shared;
    task_struct *kthreadd = nullptr;

    explicit worker_fs(fs_struct *from) : shared(copy_fs_struct(from))
    {
        static work_item w;
        static task_struct *parent;
        INIT_WORK(&w, [](work_item *) { parent = current->real_parent; });
        queue_work(system_unbound_wq, &w);
        flush_work(&w);
        kthreadd = parent;
        set(nullptr, shared);
    }
    ~worker_fs()
    {
        set(shared, nullptr);
        free_fs_struct(shared);
    }
    void give(task_struct *p, fs_struct *from, fs_struct *to)
    {
        if (p->fs != from)
            return;
        task_lock(p);
        p->fs = to;
        shared->users += to ? 1 : -1;
        task_unlock(p);
    }
    void set(fs_struct *from, fs_struct *to)
    {
        write_lock_irq(&tasklist_lock);
        give(kthreadd, from, to);
        for (task_struct *p : list_entries(&kthreadd->children, &task_struct::sibling))
            give(p, from, to);
        write_unlock_irq(&tasklist_lock);
    }
};

// Runs body with helpers allowed, in an empty tmpfs tree: /prog names no file.
void with_program(std::function<void()> body)
{
    dirops_test::run([&] {
        tree t(&shmem_fs_type);
        helper_root = {t.mnt(), t.R};
        worker_fs fs(current->fs);
        usermodehelper_enable();
        body();
        drain_helpers();
    });
}

} // namespace

TEST_F(umh, the_sysctls_register_at_the_early_level)
{
    EXPECT_TRUE(test_initcalls::in_level(-1, false, init_umh_sysctls));
    EXPECT_STREQ(usermodehelper_table[0].procname, "bset");
    EXPECT_STREQ(usermodehelper_table[1].procname, "inheritable");
    EXPECT_EQ(usermodehelper_table[0].mode, 0600);
    EXPECT_EQ(usermodehelper_table[1].maxlen, 8);
}

// Before the initial root is being unpacked every call is refused and its request freed; the
// refused call is no longer counted, so closing the gate does not wait for it.
TEST_F(umh, calls_before_the_gate_opens_are_busy_and_leave_nothing_running)
{
    dirops_test::run([] {
        __usermodehelper_set_disable_depth(UMH_DISABLED);
        for (int wait : {UMH_NO_WAIT, UMH_WAIT_EXEC, UMH_WAIT_PROC, UMH_WAIT_PROC | UMH_KILLABLE})
            EXPECT_EQ(call_usermodehelper_exec(umh_request("/prog"), wait), -EBUSY) << wait;
        EXPECT_EQ(seen.cleanups, 4);
        EXPECT_EQ(seen.inits, 0);
        unsigned long before = jiffies;
        EXPECT_EQ(__usermodehelper_disable(UMH_DISABLED), 0);
        EXPECT_LT(jiffies - before, 10ul);
        EXPECT_EQ(__usermodehelper_disable(UMH_ENABLED), -EINVAL);
        EXPECT_EQ(call_usermodehelper("/prog", argv_, envp_, UMH_WAIT_EXEC), -EBUSY);
    });
}

// Null and empty paths: -EINVAL and 0, nothing started, the request freed once; neither is
// left counted.
TEST_F(umh, null_and_empty_paths)
{
    with_program([] {
        EXPECT_EQ(call_usermodehelper_exec(umh_request(nullptr), UMH_WAIT_PROC), -EINVAL);
        EXPECT_EQ(call_usermodehelper_exec(umh_request(""), UMH_WAIT_PROC), 0);
        EXPECT_EQ(call_usermodehelper_exec(umh_request(""), UMH_NO_WAIT), 0);
        drain_helpers();
        EXPECT_EQ(seen.cleanups, 3);
        EXPECT_EQ(seen.inits, 0);
        EXPECT_EQ(seen.programs, 0);
        EXPECT_EQ(__usermodehelper_disable(UMH_DISABLED), 0);
        usermodehelper_enable();
    });
}

// What each wait mode returns, for a helper thread that ends with a status, a path that
// cannot be executed, and an init callback that refuses.
TEST_F(umh, wait_modes_report_the_exit_status_or_the_start_error)
{
    with_program([] {
        struct row {
            const char *what;
            bool exits;
            int wait, status, init_result, want;
        } rows[] = {
            {"exit status through wait 2", true, UMH_WAIT_PROC, 0x300, 0, 0x300},
            {"exit 0 through wait 2", true, UMH_WAIT_PROC, 0, 0, 0},
            {"killed by a signal through wait 2", true, UMH_WAIT_PROC, 9, 0, 9},
            {"killable wait 2", true, UMH_WAIT_PROC | UMH_KILLABLE, 0x100, 0, 0x100},
            {"freezable wait 2", true, UMH_WAIT_PROC | UMH_FREEZABLE, 0x200, 0, 0x200},
            // The thread stores the exec error and exits with 0: wait 2 reports the error.
            {"missing program through wait 2", false, UMH_WAIT_PROC, 0, 0, -ENOENT},
            {"missing program through wait 1", false, UMH_WAIT_EXEC, 0, 0, -ENOENT},
            {"missing program, killable wait 1", false, UMH_WAIT_EXEC | UMH_KILLABLE, 0, 0, -ENOENT},
            {"init refuses, wait 2", false, UMH_WAIT_PROC, 0, -EPERM, -EPERM},
            {"init refuses, wait 1", false, UMH_WAIT_EXEC, 0, -EACCES, -EACCES},
        };
        for (const row &r : rows) {
            seen.inits = seen.cleanups = seen.programs = 0;
            exits_in_init = r.exits;
            program_status = r.status;
            int init_result = r.init_result;
            EXPECT_EQ(call_usermodehelper_exec(umh_request("/prog", &init_result), r.wait), r.want) << r.what;
            drain_helpers();
            EXPECT_EQ(seen.inits, 1) << r.what;
            EXPECT_EQ(seen.cleanups, 1) << r.what;
        }
        // No wait: 0 at once; the worker owns and frees the request.
        exits_in_init = false;
        seen.inits = seen.cleanups = 0;
        EXPECT_EQ(call_usermodehelper_exec(umh_request("/prog"), UMH_NO_WAIT), 0);
        drain_helpers();
        EXPECT_EQ(seen.inits, 1);
        EXPECT_EQ(seen.cleanups, 1);
        // The plain call: a missing program is the exec's error.
        EXPECT_EQ(call_usermodehelper("/prog", argv_, envp_, UMH_WAIT_PROC), -ENOENT);
        EXPECT_EQ(call_usermodehelper("/prog", argv_, envp_, UMH_NO_WAIT), 0);
        drain_helpers();
        EXPECT_EQ(__usermodehelper_disable(UMH_DISABLED), 0);
        usermodehelper_enable();
    });
}

// The helper thread starts with default handlers, umask 0022, nice 0 and the limits.
TEST_F(umh, the_helper_thread_starts_clean)
{
    with_program([] {
        EXPECT_EQ(call_usermodehelper_exec(umh_request("/prog"), UMH_WAIT_PROC), -ENOENT);
        EXPECT_EQ(seen.umask, 0022);
        EXPECT_EQ(seen.nice, 0);
        EXPECT_TRUE(seen.handlers_default);
        EXPECT_EQ(seen.bset, CAP_FULL_SET);
        EXPECT_EQ(seen.inheritable & ~CAP_FULL_SET, 0ull);
    });
}

namespace {

struct killable_call {
    int result = 1;
    std::atomic<bool> done{false};
};

int killable_caller(void *arg)
{
    auto *c = static_cast<killable_call *>(arg);
    c->result = call_usermodehelper_exec(umh_request("/prog"), UMH_WAIT_PROC | UMH_KILLABLE);
    c->done = true;
    do_exit(0);
}

int plain_caller(void *arg)
{
    auto *c = static_cast<killable_call *>(arg);
    c->result = call_usermodehelper_exec(umh_request("/prog"), UMH_WAIT_PROC);
    c->done = true;
    do_exit(0);
}

} // namespace

// SIGKILL ends a killable wait at once with -ERESTARTSYS; the request then belongs to the
// worker, which frees it when the program ends (AddressSanitizer sees any later use).
TEST_F(umh, a_killed_killable_wait_returns_at_once_and_the_worker_frees_the_request)
{
    with_program([] {
        exits_in_init = true;
        hold = true;
        program_status = 0x700;
        static killable_call c;
        c.result = 1;
        c.done = false;
        task_struct *t = test_user_task(killable_caller, &c, "umh-caller");
        ASSERT_NE(t, nullptr);
        while (seen.programs.load() == 0)
            schedule_timeout_uninterruptible(1);
        EXPECT_FALSE(c.done.load());
        send_sig(SIGKILL, t, 1);
        for (int i = 0; i < 100 && !c.done.load(); i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(c.done.load());
        EXPECT_EQ(c.result, -ERESTARTSYS);
        EXPECT_EQ(seen.cleanups, 0);
        hold = false;
        drain_helpers();
        EXPECT_EQ(seen.cleanups, 1);
        put_task_struct(t);
    });
}

// A helper call that stays in progress for more than 5 seconds makes closing the gate give up:
// -EAGAIN, helpers allowed again.  Once it ended, closing succeeds.
TEST_F(umh, closing_the_gate_times_out_while_a_helper_stays_running)
{
    with_program([] {
        exits_in_init = true;
        hold = true;
        static killable_call c;
        c.result = 1;
        c.done = false;
        task_struct *t = test_kthread(plain_caller, &c, true, "umh-caller");
        ASSERT_NE(t, nullptr);
        while (seen.programs.load() == 0)
            schedule_timeout_uninterruptible(1);
        unsigned long before = jiffies;
        EXPECT_EQ(__usermodehelper_disable(UMH_DISABLED), -EAGAIN);
        EXPECT_GE(jiffies - before, 5ul * HZ);
        EXPECT_EQ(usermodehelper_disabled, UMH_ENABLED);
        hold = false;
        while (!c.done.load())
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(c.result, 0);
        exits_in_init = false;
        EXPECT_EQ(__usermodehelper_disable(UMH_DISABLED), 0);
        EXPECT_EQ(call_usermodehelper_exec(umh_request("/prog"), UMH_WAIT_PROC), -EBUSY);
        usermodehelper_enable();
        put_task_struct(t);
    });
}

TEST_F(umh, holding_the_gate_open)
{
    dirops_test::run([] {
        __usermodehelper_set_disable_depth(UMH_DISABLED);
        EXPECT_EQ(usermodehelper_read_trylock(), -EAGAIN);
        EXPECT_EQ(usermodehelper_read_lock_wait(-1), -EINVAL);
        EXPECT_EQ(usermodehelper_read_lock_wait(10), 0);
        usermodehelper_enable();
        EXPECT_EQ(usermodehelper_read_trylock(), 0);
        usermodehelper_read_unlock();
        EXPECT_EQ(usermodehelper_read_lock_wait(10), 10);
        usermodehelper_read_unlock();
    });
}

namespace {

// One read or write of a limit through its handler, as the sysctl file does: the text read, or
// the write's result as text.
std::string rw(const ctl_table *entry, const char *text)
{
    char buf[64] = {};
    size_t len = sizeof(buf) - 1;
    loff_t pos = 0;
    if (text) {
        std::strcpy(buf, text);
        len = std::strlen(text);
        return std::to_string(proc_cap_handler(entry, 1, buf, &len, &pos));
    }
    int r = proc_cap_handler(entry, 0, buf, &len, &pos);
    return r ? std::to_string(r) : std::string(buf, len);
}

} // namespace

// The limits read as low and high words; a write only removes capabilities; writing needs
// capabilities 8 and 16; a helper's credentials get the narrowed sets.
TEST_F(umh, the_limits_can_only_shrink_and_shape_later_helpers)
{
    with_program([] {
        const ctl_table *bset = &usermodehelper_table[0], *inh = &usermodehelper_table[1];
        EXPECT_EQ(rw(bset, nullptr), "4294967295\t511\n");
        EXPECT_EQ(rw(inh, nullptr), "4294967295\t511\n");

        // Without one of the two capabilities a write is refused.
        for (int cap : {CAP_SETPCAP, CAP_SYS_MODULE}) {
            cred *c = prepare_creds();
            c->cap_effective &= ~(kernel_cap_t(1) << cap);
            const cred *old = override_creds(c);
            EXPECT_EQ(rw(bset, "0 0"), std::to_string(-EPERM)) << cap;
            EXPECT_EQ(rw(bset, nullptr), "4294967295\t511\n") << cap;
            revert_creds(old);
            put_cred(c);
        }
        // Parser errors come back unchanged.
        EXPECT_EQ(rw(inh, "x"), std::to_string(-EINVAL));

        EXPECT_EQ(rw(inh, "4294901759 1"), "0");
        EXPECT_EQ(rw(inh, nullptr), "4294901759\t1\n");
        EXPECT_EQ(rw(bset, "0 0"), "0");
        EXPECT_EQ(rw(bset, "4294967295 4294967295"), "0");
        EXPECT_EQ(rw(bset, nullptr), "0\t0\n");

        EXPECT_EQ(call_usermodehelper_exec(umh_request("/prog"), UMH_WAIT_PROC), -ENOENT);
        EXPECT_EQ(seen.bset, 0ull);
        EXPECT_EQ(seen.inheritable & ~0x1fffeffffull, 0ull);
    });
}

// Module requests through the helper: the name's length, an empty helper path, and the helper's
// start error (no modprobe in the tree) for waiting and non-waiting requests.
TEST_F(umh, module_requests_run_modprobe_through_the_helper)
{
    with_program([] {
        std::string long_name(60, 'm');
        EXPECT_EQ(request_module("%s", long_name.c_str()), -ENAMETOOLONG);
        EXPECT_EQ(request_module("%s", long_name.c_str() + 1), -ENOENT);
        EXPECT_EQ(request_module_nowait("fs-%s", "none"), -ENOENT);
        char saved[sizeof(modprobe_path)];
        std::memcpy(saved, modprobe_path, sizeof(saved));
        modprobe_path[0] = 0;
        EXPECT_EQ(request_module("fs-none"), -ENOENT);
        std::memcpy(modprobe_path, saved, sizeof(saved));
        __usermodehelper_set_disable_depth(UMH_DISABLED);
        EXPECT_EQ(request_module("fs-none"), -EBUSY);
        usermodehelper_enable();
    });
}

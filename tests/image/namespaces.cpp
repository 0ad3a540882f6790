// Namespaces from user mode: the sc probe of user_code.S calls unshare, sethostname, uname,
// getpid and getppid with their arguments in r3 onwards (the name and the uname record in the
// user data page).  The caller is the boot task: a new user namespace with a new UTS namespace
// owned by it, a host name set there, then uname inside; back in its old namespaces, uname
// shows the initial names unchanged.  The boot task then mounts proc on /proc, opens
// /proc/<child>/ns/uts of a child in a UTS namespace of its own, is refused setns with the
// network kind and joins with flags 0, uname then giving the child's host name.  A child made in a new pid namespace sees itself as pid 1
// with parent 0.  Then the boot task unshares a time namespace for its children and gives it a
// monotonic offset of +100 s; a child process forked into it, in an address space of its own
// with the vDSO mapped as exec maps it, reads CLOCK_MONOTONIC through the system call and
// through the vDSO's __kernel_clock_gettime64 (whose data page faults in as the namespace's):
// both 100 s ahead of the kernel's own clock.  The routine gives the boot task its credentials
// and proxy back at the end.
#include "image_test.h"
#include "user_space.h"

#include <asm/pgtable.h>
#include <asm/reg.h>
#include <vorel/mmzone.h>
#include "../shared/test_kthread.h"
#include <uapi/vorel/time.h>
#include <vorel/clocksource.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/nsproxy.h>
#include <vorel/pid.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sys.h>
#include <vorel/task.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/utsname.h>
#include <vorel/vdso.h>
#include <vorel/vdso_datapage.h>

extern "C" {
extern const char image_user_sc2_loop[], image_user_sc2_loop_exit[];
extern const char image_user_vdso_call[], image_user_vdso_call_exit[];
}

namespace vorel {

using namespace image;

namespace {

constexpr u32 CR0_SO = 0x10000000;
constexpr unsigned long NAME_OFF = 0x400;  // a host name
constexpr unsigned long UTS_OFF = 0x500;   // a uname record (390 bytes)
constexpr u32 NR_UNSHARE = 282, NR_SETHOSTNAME = 74, NR_NEWUNAME = 122, NR_GETPID = 20, NR_GETPPID = 64,
              NR_CLOCK_GETTIME = 403;
constexpr u32 NEW_USER_UTS = 0x10000000 | 0x04000000;
constexpr u32 NEW_TIME = 0x00000080;
constexpr s64 SEC = 1000000000LL;

// One call through the probe: its result (a negative error number when CR0.SO came back set).
s32 call(user_world *w, u32 nr, u32 a, u32 b)
{
    auto *pat = reinterpret_cast<reg_block *>(w->data + PAT_OFF);
    auto *out = reinterpret_cast<reg_block *>(w->data + OUT_OFF);
    memset(pat, 0, sizeof(*pat));
    pat->gpr[0] = nr;
    pat->gpr[3] = a;
    pat->gpr[4] = b;
    memset(out, 0xa5, sizeof(*out));
    run_sc_probe(w);
    return (out->cr & CR0_SO) ? -s32(out->gpr[3]) : s32(out->gpr[3]);
}

const char *uname_nodename(user_world *w) { return reinterpret_cast<new_utsname *>(w->data + UTS_OFF)->nodename; }

// ---- a child in a new pid namespace -------------------------------------------------------------

struct pid_seen {
    user_world *w;
    s32 pid = -1, ppid = -1;
};

int pidns_child(void *arg)
{
    auto *s = static_cast<pid_seen *>(arg);
    as_use(&s->w->as);
    s->pid = call(s->w, NR_GETPID, 0, 0);
    s->ppid = call(s->w, NR_GETPPID, 0, 0);
    do_exit(0);
}

// The child's end, reaped unless it reaped itself.
void wait_child(task_struct *t, int nr)
{
    local_irq_enable();
    while (!test_kthread_ended(t))
        schedule_preempt_disabled();
    kernel_wait4(nr, nullptr, 0, nullptr);
    run_abandon(t);
    put_task_struct(t);
}

int pid_namespace_child(user_world *w)
{
    pid_seen s{w};
    kargs a{};
    a.flags = CLONE_NEW_PID_NS | CLONE_SHARE_VM;
    a.exit_signal = 17; // SIGCHLD
    a.name = "pidns-child";
    a.thread_fn = pidns_child;
    a.thread_arg = &s;
    task_struct *t = copy_process(nullptr, 0, -1, &a);
    IMAGE_CHECK(!IS_ERR(t));
    get_task_struct(t);
    const int outside = __task_pid_nr_ns(t, PIDKIND_PID, &init_pid_ns);
    const bool own_ns = task_active_pid_ns(t) != &init_pid_ns && task_active_pid_ns(t)->level == 1;
    wake_up_new_task(t);
    wait_child(t, outside);
    printk(KERN_INFO "image-test: namespaces pid namespace child: getpid %d, getppid %d, pid %d outside\n", s.pid,
           s.ppid, outside);
    IMAGE_CASE_CHECK("pid namespace", own_ns && s.pid == 1 && s.ppid == 0 && outside > 1);
    return 0;
}

// ---- setns through a child's /proc/<pid>/ns/uts ------------------------------------------------

constexpr u32 NR_OPEN = 5, NR_CLOSE = 6, NR_MOUNT = 21, NR_MKDIR = 39, NR_UMOUNT2 = 52, NR_SETNS = 350;
constexpr u32 NEW_UTS = 0x04000000, NEW_NET = 0x40000000;

struct uts_child {
    long unshared = 1;
    bool ready = false, stop = false;
};

// A process in a UTS namespace of its own named "child", asleep until told to end.
int uts_child_fn(void *arg)
{
    auto *s = static_cast<uts_child *>(arg);
    s->unshared = ksys_unshare(NEW_UTS);
    if (!s->unshared) {
        down_write(uts_sem());
        strscpy(current->nsproxy->uts_ns->name.nodename, "child");
        up_write(uts_sem());
    }
    WRITE_ONCE(s->ready, true);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(s->stop))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    do_exit(0);
}

// The boot task opens the child's "ns/uts" link in a proc instance mounted on /proc from user
// mode and joins that namespace with setns; a kind other than the file's is refused first.
int setns_child(user_world *w)
{
    uts_child s;
    task_struct *t = test_user_task(uts_child_fn, &s, "uts-child");
    IMAGE_CHECK(t);
    const int nr = __task_pid_nr_ns(t, PIDKIND_PID, &init_pid_ns);
    local_irq_enable();
    while (!READ_ONCE(s.ready))
        schedule_preempt_disabled();
    uts_namespace *theirs = t->nsproxy->uts_ns;

    s32 r = sc_probe_strings_call(w, NR_MKDIR, "/proc", nullptr, nullptr, SC_STR, 0555, 0);
    if (!r || r == -EEXIST)
        r = sc_probe_strings_call(w, NR_MOUNT, "proc", "/proc", "proc", SC_STR, SC_STR2, SC_STR3, 0);
    printk(KERN_INFO "image-test: namespaces mount(proc on /proc): %d\n", r);
    char link[32];
    snprintf(link, sizeof link, "/proc/%d/ns/uts", nr);
    s32 fd = r ? r : sc_probe_strings_call(w, NR_OPEN, link, nullptr, nullptr, SC_STR, 0, 0);
    printk(KERN_INFO "image-test: namespaces open(/proc/<child>/ns/uts): %s\n", fd >= 0 ? "a descriptor" : "error");
    s32 wrong = fd >= 0 ? call(w, NR_SETNS, u32(fd), NEW_NET) : fd;
    printk(KERN_INFO "image-test: namespaces setns(uts file, CLONE_NEWNET): %d\n", wrong);
    const bool kept = current->nsproxy->uts_ns == &init_uts_ns;
    s32 joined = fd >= 0 ? call(w, NR_SETNS, u32(fd), 0) : fd;
    printk(KERN_INFO "image-test: namespaces setns(uts file, 0): %d\n", joined);
    s32 u = call(w, NR_NEWUNAME, u32(USER_DATA + UTS_OFF), 0);
    printk(KERN_INFO "image-test: namespaces uname after setns: %d, nodename \"%s\"\n", u, uname_nodename(w));
    const bool in_theirs = current->nsproxy->uts_ns == theirs && strcmp(uname_nodename(w), "child") == 0;
    if (fd >= 0)
        call(w, NR_CLOSE, u32(fd), 0);
    if (!r)
        sc_probe_strings_call(w, NR_UMOUNT2, "/proc", nullptr, nullptr, SC_STR, 0, 0);

    WRITE_ONCE(s.stop, true);
    wake_up_process(t);
    wait_child(t, nr);
    IMAGE_CASE_CHECK("setns", s.unshared == 0 && fd >= 0 && wrong == -EINVAL && kept && joined == 0 && in_theirs &&
                                  u == 0);
    return 0;
}

// ---- a child in a time namespace -----------------------------------------------------------------

constexpr unsigned long AREA = 0x30000000;        // the child's buffers and stack
constexpr unsigned long MMAP_BASE = 0x48000000;   // where its vDSO goes
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct time_seen {
    time_namespace *ns;
    bool entered = false, mapped = false, ns_page = false;
    u32 sc_r3 = 1, vdso_r3 = 1, sc_cr = 0, vdso_cr = 0;
    s64 sc_lo = 0, sc_hi = 0, vdso_lo = 0, vdso_hi = 0;
    __kernel_timespec sc_ts{}, vdso_ts{};
};

int no_fault(run *, pt_regs *) { return 0; }

int timens_child(void *arg)
{
    auto *s = static_cast<time_seen *>(arg);
    mm_struct *mm = current->mm;
    s->entered = current->nsproxy->time_ns == s->ns && s->ns->frozen_offsets;
    mm->mmap_base = MMAP_BASE;
    if (!new_anon_area(mm, AREA, 4 * PAGE_SIZE, RW) || arch_setup_additional_pages(nullptr, 0))
        do_exit(0);
    s->mapped = true;
    void *stack = new_task_stack(false);
    if (!stack)
        do_exit(0);

    // clock_gettime(CLOCK_MONOTONIC, AREA) through the system call.
    run r = {};
    r.nip = user_addr(image_user_sc2_loop);
    r.exit_nip = user_addr(image_user_sc2_loop_exit);
    r.msr = MSR_USER;
    r.args[0] = 1;
    r.args[1] = NR_CLOCK_GETTIME;
    r.args[2] = CLOCK_MONOTONIC;
    r.args[3] = AREA;
    r.on_fault = no_fault;
    r.stack = stack;
    s->sc_lo = ktime_get();
    run_code(&r);
    s->sc_hi = ktime_get();
    s->sc_r3 = r.exit_regs.gpr[3];
    s->sc_cr = r.exit_regs.ccr;

    // The same through the vDSO, its stack at the area's top.
    run v = {};
    v.nip = user_addr(image_user_vdso_call);
    v.exit_nip = user_addr(image_user_vdso_call_exit);
    v.msr = MSR_USER;
    v.args[0] = CLOCK_MONOTONIC;
    v.args[1] = AREA + 16;
    v.args[7] = vdso_base(mm) + vdso_symbol_offset("__kernel_clock_gettime64");
    v.user_r1 = AREA + 4 * PAGE_SIZE - 64;
    v.on_fault = no_fault;
    v.stack = stack;
    s->vdso_lo = ktime_get();
    run_code(&v);
    s->vdso_hi = ktime_get();
    s->vdso_r3 = v.exit_regs.gpr[3];
    s->vdso_cr = v.exit_regs.ccr;
    // The read faulted the namespace's page into the time slot, the real page after it.
    const unsigned long data = vdso_base(mm) - VDSO_NR_PAGES * PAGE_SIZE;
    u32 *time_pte = pte_of(mm->pgd, data, false), *real_pte = pte_of(mm->pgd, data + PAGE_SIZE, false);
    s->ns_page = time_pte && real_pte && (*time_pte & PTE_RPN_MASK) == __pa(page_address(s->ns->vvar_page)) &&
                 (*real_pte & PTE_RPN_MASK) == __pa(vdso_k_time_data());

    if (copy_from_user(&s->sc_ts, reinterpret_cast<const void *>(AREA), sizeof(s->sc_ts)) ||
        copy_from_user(&s->vdso_ts, reinterpret_cast<const void *>(AREA + 16), sizeof(s->vdso_ts)))
        s->mapped = false;
    do_exit(0);
}

s64 ts_ns(const __kernel_timespec &t) { return s64(t.tv_sec) * SEC + s64(t.tv_nsec); }

int time_namespace_child(user_world *w)
{
    s32 r = call(w, NR_UNSHARE, NEW_TIME, 0);
    printk(KERN_INFO "image-test: namespaces unshare(CLONE_NEWTIME): %d\n", r);
    IMAGE_CASE_CHECK("unshare time", r == 0);
    time_seen s{};
    s.ns = current->nsproxy->time_ns_for_children;
    IMAGE_CASE_CHECK("time for children", s.ns != &init_time_ns && current->nsproxy->time_ns == &init_time_ns);
    // The offsets file's body, as a write by the boot task would reach it.
    file opener{};
    opener.f_cred = current_cred();
    proc_timens_offset off[] = {{CLOCK_MONOTONIC, {100, 0}}};
    r = proc_timens_set_offset(&opener, current, off, 1);
    printk(KERN_INFO "image-test: namespaces timens_offsets monotonic +100 s: %d\n", r);
    IMAGE_CASE_CHECK("offsets", r == 0);

    // The test image ends its start-up before the initcalls: the vDSO's own (its page list) and
    // the one that lets timekeeping take the time base, which the vDSO reads.
    if (!vdso_image_pages) {
        IMAGE_CHECK(vdso_init() == 0);
        clocksource_done_booting();
    }
    mm_struct *mm = mm_space_create();
    IMAGE_CHECK(mm);
    kargs a{};
    a.flags = 0; // a process of its own: it enters the namespace for children
    a.exit_signal = 17;
    a.name = "timens-child";
    a.thread_fn = timens_child;
    a.thread_arg = &s;
    task_struct *t = copy_process(nullptr, 0, -1, &a);
    if (IS_ERR(t)) {
        mm_space_destroy(mm);
        IMAGE_CHECK(!IS_ERR(t));
    }
    get_task_struct(t);
    const int nr = t->pid;
    const bool no_mm = !t->mm;
    if (no_mm)
        mm_task_attach(t, mm);
    wake_up_new_task(t);
    wait_child(t, nr);
    mm_space_destroy(mm);
    IMAGE_CHECK(no_mm);

    const s64 sc = ts_ns(s.sc_ts), vd = ts_ns(s.vdso_ts);
    printk(KERN_INFO "image-test: namespaces time namespace child: clock_gettime %d, vdso %d; monotonic "
                     "ahead of the kernel's by %lld s (system call) and %lld s (vDSO)\n",
           (s.sc_cr & CR0_SO) ? -s32(s.sc_r3) : s32(s.sc_r3), s32(s.vdso_r3),
           static_cast<long long>((sc - s.sc_lo) / SEC), static_cast<long long>((vd - s.vdso_lo) / SEC));
    printk(KERN_INFO "image-test: namespaces time namespace child: the namespace's data page %s\n",
           s.ns_page ? "in the time slot, the real one after it" : "not mapped");
    IMAGE_CASE_CHECK("entered", s.entered && s.mapped && s.ns_page);
    IMAGE_CASE_CHECK("system call", s.sc_r3 == 0 && !(s.sc_cr & CR0_SO) && sc >= s.sc_lo + 100 * SEC &&
                                        sc <= s.sc_hi + 100 * SEC);
    IMAGE_CASE_CHECK("vdso", s.vdso_r3 == 0 && vd >= s.vdso_lo + 100 * SEC && vd <= s.vdso_hi + 100 * SEC);
    return 0;
}

} // namespace

IMAGE_TEST(namespaces)
{
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    nsproxy *old = current->nsproxy;
    get_nsproxy(old);
    int failed = 0;

    s32 r = call(&w, NR_UNSHARE, 0x1, 0);
    printk(KERN_INFO "image-test: namespaces unshare(0x1): %d\n", r);
    IMAGE_CASE_CHECK("unshare(0x1)", r == -EINVAL);

    r = call(&w, NR_UNSHARE, NEW_USER_UTS, 0);
    printk(KERN_INFO "image-test: namespaces unshare(CLONE_NEWUSER|CLONE_NEWUTS): %d\n", r);
    IMAGE_CASE_CHECK("unshare", r == 0 && current->nsproxy->uts_ns != &init_uts_ns && current_user_ns() != &init_user_ns);

    memcpy(w.data + NAME_OFF, "inner", 5);
    r = call(&w, NR_SETHOSTNAME, u32(USER_DATA + NAME_OFF), 5);
    printk(KERN_INFO "image-test: namespaces sethostname(\"inner\"): %d\n", r);
    IMAGE_CASE_CHECK("sethostname", r == 0);

    r = call(&w, NR_NEWUNAME, u32(USER_DATA + UTS_OFF), 0);
    printk(KERN_INFO "image-test: namespaces uname inside: %d, nodename \"%s\"\n", r, uname_nodename(&w));
    IMAGE_CASE_CHECK("uname inside", r == 0 && strcmp(uname_nodename(&w), "inner") == 0);

    // Back in the initial namespaces: the parent's names are as they were.
    get_nsproxy(old);
    switch_task_namespaces(current, old);
    commit_creds(const_cast<cred *>(get_cred(&init_cred)));
    r = call(&w, NR_NEWUNAME, u32(USER_DATA + UTS_OFF), 0);
    printk(KERN_INFO "image-test: namespaces uname outside: %d, nodename \"%s\"\n", r, uname_nodename(&w));
    IMAGE_CASE_CHECK("uname outside", r == 0 && strcmp(uname_nodename(&w), init_uts_ns.name.nodename) == 0 &&
                                          strcmp(init_uts_ns.name.nodename, "inner") != 0);

    failed |= setns_child(&w);
    switch_task_namespaces(current, old);
    get_nsproxy(old);
    failed |= pid_namespace_child(&w);
    failed |= time_namespace_child(&w);
    switch_task_namespaces(current, old);

    user_world_end(&w);
    IMAGE_CHECK(current->cred == &init_cred && current->nsproxy == old);
    return failed;
}

} // namespace vorel

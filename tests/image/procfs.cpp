// /proc on the console: the registrations of the texts' owners run as the start-up runs them,
// then an instance of proc is mounted as the root of a user program (the sc probe of
// user_code.S, one system call per run), which reads the links and the files through
// readlink, open, read and close, and the
// routine prints what user memory received as "procfs: " lines for the system test to check.
// procfs_bench counts the guest instructions of an open, a read and a close of a single-show
// file from user mode.  proc_pid has the program read its own process files and compare them
// with getpid, getppid and getuid, find the directory of a child, list the root and its own
// "task", and find the child's directory gone once it is reaped; proc_pid_bench counts the
// guest instructions of a read of /self/stat.
#include "image_test.h"
#include "proc_root.h"
#include "user_space.h"
#include "wq_online.h"

#include <vorel/configs.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/exit.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/mount.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/task.h>
#include <vorel/ioport.h>
#include <vorel/irqdesc.h>
#include <vorel/kallsyms.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timer_list.h>
#include <vorel/vmalloc.h>
#include <vorel/vmstat.h>

#include <asm/time.h>
#include <uapi/vorel/dirent.h>

#include "sim/machine/machine_table.h"

namespace vorel {

using namespace image;

namespace {

constexpr u32 STR = USER_DATA + 0x400;  // the path of the call
constexpr u32 BUF = USER_DATA + 0x800;  // the read buffer
constexpr u32 BUF_SIZE = 0x800;

s32 user_sc(user_world *w, u32 nr, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0, u32 a4 = 0)
{
    const u32 args[] = {a0, a1, a2, a3, a4};
    return sc_probe_call(w, nr, args, 5);
}

void put_str(user_world *w, u32 at, const char *s) { strcpy(reinterpret_cast<char *>(w->data + (at - USER_DATA)), s); }

// The whole text of a file read from user mode in pieces (at most max bytes kept), or the
// first error.
struct text {
    char *buf;
    size_t len;
    int err;
};
text read_file(user_world *w, const char *path, size_t max)
{
    text t = {static_cast<char *>(kzalloc(max + 1, GFP_KERNEL)), 0, 0};
    put_str(w, STR, path);
    s32 fd = user_sc(w, 5, STR, 0, 0);
    if (fd < 0) {
        t.err = fd;
        return t;
    }
    for (;;) {
        s32 n = user_sc(w, 3, u32(fd), BUF, BUF_SIZE);
        if (n < 0) {
            t.err = n;
            break;
        }
        if (n == 0)
            break;
        size_t keep = t.len + size_t(n) <= max ? size_t(n) : max - t.len;
        memcpy(t.buf + t.len, w->data + (BUF - USER_DATA), keep);
        t.len += keep;
        if (t.len == max)
            break;
    }
    s32 c = user_sc(w, 6, u32(fd));
    if (!t.err && c < 0)
        t.err = c;
    return t;
}

// The first line of a text (at most 100 bytes).
void print_first_line(const char *name, const text &t)
{
    size_t n = 0;
    while (n < t.len && n < 100 && t.buf[n] != '\n')
        n++;
    printk(KERN_INFO "procfs: %s %zu bytes, first line: %.*s\n", name, t.len, int(n), t.buf);
}

int readlink_user(user_world *w, const char *path, char *out, size_t size)
{
    put_str(w, STR, path);
    s32 n = user_sc(w, 85, STR, BUF, BUF_SIZE);
    if (n >= 0) {
        size_t k = size_t(n) < size - 1 ? size_t(n) : size - 1;
        memcpy(out, w->data + (BUF - USER_DATA), k);
        out[k] = '\0';
    }
    return n;
}

int procfs_body()
{
    // The registrations, as the start-up makes them.
    driver_init();
    init_mm_internals();
    init_irq_proc();
    IMAGE_CHECK(init_timer_list_procfs() == 0);
    IMAGE_CHECK(kallsyms_init() == 0);
    IMAGE_CHECK(ikconfig_init() == 0);
    IMAGE_CHECK(ioresources_init() == 0);
    IMAGE_CHECK(proc_vmalloc_init() == 0);
    IMAGE_CHECK(proc_filesystems_init() == 0);
    // A node of the memory tree of the routine's own, for /proc/iomem to show.
    static resource probe_res = {0x13ff0000, 0x13ff0fff, "procfs-probe", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    printk(KERN_INFO "procfs: probe resource: %d\n", request_resource(&iomem_resource, &probe_res));

    proc_root_world pr;
    IMAGE_CHECK(pr.begin());
    printk(KERN_INFO "procfs: mount proc: magic %lx\n", pr.mnt->mnt_sb->s_magic);
    int failed = 0;

    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    char link[64];
    static const char *const links[] = {"/self", "/thread-self", "/device-tree", "/mounts"};
    for (const char *l : links) {
        int n = readlink_user(&w, l, link, sizeof(link));
        if (n < 0)
            printk(KERN_INFO "procfs: readlink %s: %d\n", l, n);
        else
            printk(KERN_INFO "procfs: readlink %s: %s\n", l, link);
    }
    printk(KERN_INFO "procfs: process %d thread %d\n", current->tgid, current->pid);

    struct {
        const char *path;
        size_t max;
    } files[] = {
        {"/timer_list", 4096}, {"/kallsyms", 2048}, {"/iomem", 8192}, {"/ioports", 8192},
        {"/vmallocinfo", 16384}, {"/vmstat", 16384}, {"/buddyinfo", 4096},
        {"/zoneinfo", 16384}, {"/pagetypeinfo", 16384}, {"/filesystems", 4096},
    };
    for (auto &f : files) {
        text t = read_file(&w, f.path, f.max);
        if (t.err) {
            printk(KERN_INFO "procfs: %s: error %d\n", f.path, t.err);
            failed = 1;
        } else {
            print_first_line(f.path, t);
        }
        // The short texts whole, a line at a time.
        bool whole = !strcmp(f.path, "/iomem") || !strcmp(f.path, "/filesystems") ||
                     !strcmp(f.path, "/vmstat");
        for (size_t i = 0; whole && i < t.len;) {
            size_t j = i;
            while (j < t.len && t.buf[j] != '\n')
                j++;
            printk(KERN_INFO "procfs: %s| %.*s\n", f.path + 1, int(j - i), t.buf + i);
            i = j + 1;
        }
        kfree(t.buf);
    }

    // The first interrupt line with a directory.
    for (unsigned irq = 0; irq < nr_irqs; irq++) {
        irq_desc *desc = irq_to_desc(irq);
        if (!desc || !desc->dir)
            continue;
        char path[40];
        snprintf(path, sizeof(path), "/irq/%u/spurious", irq);
        text t = read_file(&w, path, 256);
        // One console line: the text's line ends as '|'.
        for (size_t i = 0; i < t.len; i++)
            if (t.buf[i] == '\n')
                t.buf[i] = '|';
        printk(KERN_INFO "procfs: %s err %d: %.*s\n", path, t.err, int(t.len), t.buf);
        printk(KERN_INFO "procfs: irq %u count %u unhandled %u\n", irq, desc->irq_count, desc->irqs_unhandled);
        kfree(t.buf);
        break;
    }

    // The compressed configuration, as hex lines.
    size_t cfg = size_t(kernel_config_data_end - kernel_config_data);
    text t = read_file(&w, "/config.gz", cfg + 64);
    printk(KERN_INFO "procfs: config.gz err %d size %zu, image's %zu\n", t.err, t.len, cfg);
    for (size_t i = 0; i < t.len; i += 64) {
        char hex[129];
        size_t n = t.len - i < 64 ? t.len - i : 64;
        for (size_t k = 0; k < n; k++)
            snprintf(hex + 2 * k, 3, "%02x", u8(t.buf[i + k]));
        printk(KERN_INFO "cfggz %s\n", hex);
    }
    kfree(t.buf);

    user_world_end(&w);
    pr.end();
    release_resource(&probe_res);
    return failed;
}

// The guest instructions of open, read and close of /proc/filesystems (a single-show file).
int procfs_bench_body()
{
    driver_init();
    IMAGE_CHECK(proc_filesystems_init() == 0);
    proc_root_world pr;
    IMAGE_CHECK(pr.begin());
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    put_str(&w, STR, "/filesystems");
    constexpr unsigned ROUNDS = 100;
    u64 t0 = get_tb();
    for (unsigned i = 0; i < ROUNDS; i++) {
        s32 fd = user_sc(&w, 5, STR, 0, 0);
        s32 n = user_sc(&w, 3, u32(fd), BUF, BUF_SIZE);
        s32 c = user_sc(&w, 6, u32(fd));
        IMAGE_CHECK(fd >= 0 && n > 0 && c == 0);
    }
    u64 ticks = get_tb() - t0;
    u64 per100 = ticks * sim::cpu_table.instructions_per_tick * 100 / ROUNDS;
    printk(KERN_INFO "bench: proc open, read and close of a single-show file from user mode: %lu.%02lu guest "
                     "instructions\n",
           static_cast<unsigned long>(per100 / 100), static_cast<unsigned long>(per100 % 100));
    user_world_end(&w);
    pr.end();
    return 0;
}

// ---- Process directories ------------------------------------------------------------------------

// A child process that sleeps until it is told to end.
struct pid_child {
    bool stop;
    bool ready;
};
int pid_child_fn(void *arg)
{
    auto *c = static_cast<pid_child *>(arg);
    WRITE_ONCE(c->ready, true);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!READ_ONCE(c->stop))
            schedule();
        __set_current_state(TASK_RUNNING);
        if (READ_ONCE(c->stop))
            break;
    }
    do_exit(0);
}

// The names a user-mode listing of a directory gives (getdents64 in pieces of 256 bytes), joined
// by spaces, or the first error.
void print_listing(user_world *w, const char *path)
{
    put_str(w, STR, path);
    s32 fd = user_sc(w, 5, STR, 0, 0);
    if (fd < 0) {
        printk(KERN_INFO "proc_pid: list %s: error %d\n", path, fd);
        return;
    }
    char line[512];
    size_t len = 0;
    line[0] = '\0';
    for (;;) {
        s32 n = user_sc(w, 202, u32(fd), BUF, 256);
        if (n <= 0) {
            if (n < 0)
                len += size_t(snprintf(line + len, sizeof(line) - len, " error %d", n));
            break;
        }
        for (s32 off = 0; off < n;) {
            auto *d = reinterpret_cast<const dirent64 *>(w->data + (BUF - USER_DATA) + off);
            if (len < sizeof(line) - 16)
                len += size_t(snprintf(line + len, sizeof(line) - len, " %s", d->d_name));
            off += d->d_reclen;
        }
    }
    user_sc(w, 6, u32(fd));
    printk(KERN_INFO "proc_pid: list %s:%s\n", path, line);
}

// The text of a file on one console line, its newlines as '|'.
void print_text(user_world *w, const char *path)
{
    text t = read_file(w, path, 2048);
    for (size_t i = 0; i < t.len; i++)
        if (t.buf[i] == '\n')
            t.buf[i] = '|';
    printk(KERN_INFO "proc_pid: %s err %d: %.*s\n", path, t.err, int(t.len), t.buf);
    kfree(t.buf);
}

int proc_pid_body()
{
    proc_root_world pr;
    IMAGE_CHECK(pr.begin());
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    printk(KERN_INFO "proc_pid: getpid %d getppid %d getuid %d\n", user_sc(&w, 20), user_sc(&w, 64),
           user_sc(&w, 24));
    print_text(&w, "/self/stat");
    print_text(&w, "/self/status");
    print_text(&w, "/self/statm");

    // Process 1 ignores SIGCHLD, which reaps its children at their exit: the routine takes the
    // default for the child's lifetime, so that it reaps the child itself.
    signal_action saved_chld;
    spin_lock_irq(&current->sighand->siglock);
    saved_chld = current->sighand->action[SIGCHLD - 1];
    current->sighand->action[SIGCHLD - 1].handler = 0;
    spin_unlock_irq(&current->sighand->siglock);
    static pid_child child;
    child = {};
    int pid = user_mode_thread(pid_child_fn, &child, SIGCHLD);
    IMAGE_CHECK(pid > 0);
    image_wait_until(&child.ready);
    char path[32];
    snprintf(path, sizeof(path), "/%d", pid);
    put_str(&w, STR, path);
    printk(KERN_INFO "proc_pid: child %d stat: %d\n", pid, user_sc(&w, 106, STR, BUF));
    snprintf(path, sizeof(path), "/%d/stat", pid);
    print_text(&w, path);
    print_listing(&w, "/");
    print_listing(&w, "/self/task");
    WRITE_ONCE(child.stop, true);
    rcu_read_lock();
    task_struct *t = find_task_by_pid_ns(pid, &init_pid_ns);
    if (t)
        wake_up_process(t);
    rcu_read_unlock();
    printk(KERN_INFO "proc_pid: reaped %ld\n", kernel_wait4(pid, nullptr, 0, nullptr));
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[SIGCHLD - 1] = saved_chld;
    spin_unlock_irq(&current->sighand->siglock);
    snprintf(path, sizeof(path), "/%d", pid);
    put_str(&w, STR, path);
    printk(KERN_INFO "proc_pid: child %d stat after reaping: %d\n", pid, user_sc(&w, 106, STR, BUF));
    snprintf(path, sizeof(path), "/%d/stat", pid);
    put_str(&w, STR, path);
    printk(KERN_INFO "proc_pid: child %d open stat after reaping: %d\n", pid, user_sc(&w, 5, STR, 0, 0));
    print_listing(&w, "/");
    user_world_end(&w);
    pr.end();
    return 0;
}

// The guest instructions of one read of /self/stat from user mode (the file kept open and
// moved back to position 0 between reads, outside the count).
int proc_pid_bench_body()
{
    proc_root_world pr;
    IMAGE_CHECK(pr.begin());
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    put_str(&w, STR, "/self/stat");
    s32 fd = user_sc(&w, 5, STR, 0, 0);
    IMAGE_CHECK(fd >= 0);
    constexpr unsigned ROUNDS = 100;
    u64 ticks = 0;
    for (unsigned i = 0; i < ROUNDS; i++) {
        IMAGE_CHECK(user_sc(&w, 19, u32(fd), 0, 0) == 0); // lseek to 0, not counted
        u64 t0 = get_tb();
        s32 n = user_sc(&w, 3, u32(fd), BUF, BUF_SIZE);
        ticks += get_tb() - t0;
        IMAGE_CHECK(n > 0);
    }
    IMAGE_CHECK(user_sc(&w, 6, u32(fd)) == 0);
    u64 per100 = ticks * sim::cpu_table.instructions_per_tick * 100 / ROUNDS;
    printk(KERN_INFO "bench: read of /proc/self/stat from user mode: %lu.%02lu guest instructions\n",
           static_cast<unsigned long>(per100 / 100), static_cast<unsigned long>(per100 % 100));
    user_world_end(&w);
    pr.end();
    return 0;
}

} // namespace

IMAGE_TEST(procfs) { return image_run_with_workqueues(procfs_body); }

IMAGE_TEST(procfs_bench) { return image_run_with_workqueues(procfs_bench_body); }

IMAGE_TEST(proc_pid) { return image_run_with_workqueues(proc_pid_body); }

IMAGE_TEST(proc_pid_bench) { return image_run_with_workqueues(proc_pid_bench_body); }

} // namespace vorel

// /proc on the console: the registrations of the texts' owners run as the start-up runs them,
// then an instance of proc is mounted as the root of a user program (the sc probe of
// user_code.S, one system call per run), which reads the links and the files through
// readlink, open, read and close, and the
// routine prints what user memory received as "procfs: " lines for the system test to check.
// procfs_bench counts the guest instructions of an open, a read and a close of a single-show
// file from user mode.
#include "image_test.h"
#include "proc_root.h"
#include "user_space.h"
#include "wq_online.h"

#include <vorel/configs.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/mount.h>
#include <vorel/sched.h>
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

} // namespace

IMAGE_TEST(procfs) { return image_run_with_workqueues(procfs_body); }

IMAGE_TEST(procfs_bench) { return image_run_with_workqueues(procfs_bench_body); }

} // namespace vorel

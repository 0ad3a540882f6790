// /proc/sys on the console: devpts registers its type and "kernel/pty" as the start-up does,
// then a user program (the sc probe of user_code.S, one system call per run) with a proc
// instance as its root lists sys/kernel, sys/vm and sys/kernel/pty with getdents64, writes
// tunables and reads them back, has a bad value refused, and makes a devpts instance with
// fsopen, fsconfig and fsmount whose ptmx node it examines with statx.  Every result comes out
// as a "proc_sys: " line for the system test.  proc_sys_bench counts the guest instructions of
// a read and of a write of a /proc/sys integer from user mode.
#include "image_test.h"
#include "proc_root.h"
#include "user_space.h"
#include "wq_online.h"

#include <vorel/anon_inodes.h>
#include <vorel/devpts_fs.h>
#include <vorel/fsopen.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include <asm/time.h>

#include "sim/machine/machine_table.h"

namespace vorel {

using namespace image;

namespace {

constexpr u32 STR = USER_DATA + 0x400;  // a path or key
constexpr u32 STR2 = USER_DATA + 0x500; // a second string
constexpr u32 BUF = USER_DATA + 0x800;  // the read, listing and statx buffer
constexpr u32 BUF_SIZE = 0x800;

constexpr u32 NR_READ = 3, NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6, NR_STATX = 383, NR_GETDENTS64 = 202,
              NR_FSOPEN = 430, NR_FSCONFIG = 431, NR_FSMOUNT = 432, NR_PREAD64 = 179, NR_PWRITE64 = 180;
constexpr u32 O_WRONLY_ = 1, O_DIRECTORY_ = 0x4000;

s32 user_sc(user_world *w, u32 nr, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0, u32 a4 = 0)
{
    const u32 args[] = {a0, a1, a2, a3, a4};
    return sc_probe_call(w, nr, args, 5);
}

u8 *kview(user_world *w, u32 at) { return w->data + (at - USER_DATA); }
void put_str(user_world *w, u32 at, const char *s) { strcpy(reinterpret_cast<char *>(kview(w, at)), s); }

// The names of a directory, in listing order, on lines of at most 100 characters.
int list_dir(user_world *w, const char *path)
{
    put_str(w, STR, path);
    s32 fd = user_sc(w, NR_OPEN, STR, O_DIRECTORY_, 0);
    if (fd < 0) {
        printk(KERN_INFO "proc_sys: list %s: error %d\n", path, fd);
        return 1;
    }
    char line[112];
    size_t used = 0;
    int entries = 0;
    for (;;) {
        s32 n = user_sc(w, NR_GETDENTS64, u32(fd), BUF, BUF_SIZE);
        if (n <= 0) {
            if (n < 0)
                printk(KERN_INFO "proc_sys: list %s: getdents64 %d\n", path, n);
            break;
        }
        for (s32 off = 0; off < n;) {
            const u8 *rec = kview(w, BUF) + off;
            u16 reclen = u16(rec[16] << 8 | rec[17]);
            const char *name = reinterpret_cast<const char *>(rec + 19);
            size_t len = strlen(name);
            if (used + len + 1 > 100) {
                printk(KERN_INFO "proc_sys: %s:%.*s\n", path, int(used), line);
                used = 0;
            }
            line[used++] = ' ';
            memcpy(line + used, name, len);
            used += len;
            entries++;
            off += reclen;
        }
    }
    if (used)
        printk(KERN_INFO "proc_sys: %s:%.*s\n", path, int(used), line);
    printk(KERN_INFO "proc_sys: %s holds %d entries\n", path, entries);
    user_sc(w, NR_CLOSE, u32(fd));
    return 0;
}

// The text of a file (up to the first newline), or the error.
void read_value(user_world *w, const char *path, char *out, size_t size)
{
    put_str(w, STR, path);
    s32 fd = user_sc(w, NR_OPEN, STR, 0, 0);
    if (fd < 0) {
        snprintf(out, size, "error %d", fd);
        return;
    }
    s32 n = user_sc(w, NR_READ, u32(fd), BUF, 64);
    user_sc(w, NR_CLOSE, u32(fd));
    if (n < 0) {
        snprintf(out, size, "error %d", n);
        return;
    }
    const char *t = reinterpret_cast<const char *>(kview(w, BUF));
    size_t k = 0;
    while (k < size_t(n) && k + 1 < size && t[k] != '\n') {
        out[k] = t[k];
        k++;
    }
    out[k] = '\0';
}

// write(2)'s result for text.
s32 write_value(user_world *w, const char *path, const char *text)
{
    put_str(w, STR, path);
    s32 fd = user_sc(w, NR_OPEN, STR, O_WRONLY_, 0);
    if (fd < 0)
        return fd;
    put_str(w, BUF, text);
    s32 n = user_sc(w, NR_WRITE, u32(fd), BUF, u32(strlen(text)));
    user_sc(w, NR_CLOSE, u32(fd));
    return n;
}

void write_and_read_back(user_world *w, const char *path, const char *text)
{
    char before[64], after[64];
    read_value(w, path, before, sizeof(before));
    s32 n = write_value(w, path, text);
    read_value(w, path, after, sizeof(after));
    printk(KERN_INFO "proc_sys: %s: was %s, write \"%s\" gives %d, now %s\n", path, before, text, n, after);
}

// fsconfig with a string value: its result.
s32 fsconfig_string(user_world *w, s32 fsfd, const char *key, const char *value)
{
    put_str(w, STR, key);
    put_str(w, STR2, value);
    return user_sc(w, NR_FSCONFIG, u32(fsfd), FSCONFIG_SET_STRING, STR, STR2, 0);
}

int proc_sys_body()
{
    // The start-up's registrations at the file-system and device levels that this routine needs:
    // the anonymous inodes behind fsopen's descriptors, and devpts.
    IMAGE_CHECK(anon_inode_init() == 0);
    IMAGE_CHECK(init_devpts_fs() == 0);
    proc_root_world pr;
    IMAGE_CHECK(pr.begin());
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    int failed = 0;
    failed |= list_dir(&w, "/sys");
    failed |= list_dir(&w, "/sys/kernel");
    failed |= list_dir(&w, "/sys/vm");
    failed |= list_dir(&w, "/sys/kernel/pty");

    write_and_read_back(&w, "/sys/kernel/pty/max", "5000");
    write_and_read_back(&w, "/sys/vm/page_lock_unfairness", "7");
    write_and_read_back(&w, "/sys/vm/page_lock_unfairness", "abc");
    write_and_read_back(&w, "/sys/kernel/pty/nr", "1");
    write_and_read_back(&w, "/sys/kernel/pty/max", "4096");

    // A devpts instance from user mode: the bad max is refused, ptmx takes the mode asked for.
    put_str(&w, STR, "devpts");
    s32 fsfd = user_sc(&w, NR_FSOPEN, STR, 0);
    if (fsfd >= 0)
        printk(KERN_INFO "proc_sys: fsopen devpts: ok\n");
    else
        printk(KERN_INFO "proc_sys: fsopen devpts: %d\n", fsfd);
    IMAGE_CHECK(fsfd >= 0);
    printk(KERN_INFO "proc_sys: fsconfig max=1048577: %d\n", fsconfig_string(&w, fsfd, "max", "1048577"));
    printk(KERN_INFO "proc_sys: fsconfig ptmxmode=666: %d\n", fsconfig_string(&w, fsfd, "ptmxmode", "666"));
    s32 created = user_sc(&w, NR_FSCONFIG, u32(fsfd), FSCONFIG_CMD_CREATE, 0, 0, 0);
    printk(KERN_INFO "proc_sys: fsconfig create: %d\n", created);
    s32 mfd = user_sc(&w, NR_FSMOUNT, u32(fsfd), 0, 0);
    if (mfd >= 0)
        printk(KERN_INFO "proc_sys: fsmount: ok\n");
    else
        printk(KERN_INFO "proc_sys: fsmount: %d\n", mfd);
    IMAGE_CHECK(mfd >= 0);
    put_str(&w, STR, "ptmx");
    s32 st = user_sc(&w, NR_STATX, u32(mfd), STR, 0, 0x7ff, BUF);
    const u8 *sx = kview(&w, BUF);
    auto be32 = [](const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; };
    // statx: mode at byte 28, inode number at 32, device numbers at 128 and 132.
    printk(KERN_INFO "proc_sys: statx ptmx: %d mode %o ino %u rdev %u:%u\n", st, unsigned(sx[28] << 8 | sx[29]),
           be32(sx + 36), be32(sx + 128), be32(sx + 132));
    user_sc(&w, NR_CLOSE, u32(mfd));
    user_sc(&w, NR_CLOSE, u32(fsfd));

    user_world_end(&w);
    pr.end();
    return failed;
}

// The guest instructions of a read and of a write of a /proc/sys integer from user mode: the
// call alone on an open file (pread64 and pwrite64 at position 0, where the integer handlers
// work), and with the open and close a program setting a tunable makes each time.
u64 per100(u64 ticks, unsigned rounds) { return ticks * sim::cpu_table.instructions_per_tick * 100 / rounds; }
void print_bench(const char *what, u64 v)
{
    printk(KERN_INFO "bench: /proc/sys integer %s from user mode: %lu.%02lu guest instructions\n", what,
           static_cast<unsigned long>(v / 100), static_cast<unsigned long>(v % 100));
}

int proc_sys_bench_body()
{
    proc_root_world pr;
    IMAGE_CHECK(pr.begin());
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    constexpr unsigned ROUNDS = 100;
    put_str(&w, STR, "/sys/vm/page_lock_unfairness");
    for (int write = 0; write < 2; write++) {
        put_str(&w, BUF, "5");
        s32 fd = user_sc(&w, NR_OPEN, STR, write ? O_WRONLY_ : 0, 0);
        IMAGE_CHECK(fd >= 0);
        u64 t0 = get_tb();
        for (unsigned i = 0; i < ROUNDS; i++) {
            s32 n = user_sc(&w, write ? NR_PWRITE64 : NR_PREAD64, u32(fd), BUF, write ? 1 : 64, 0, 0);
            IMAGE_CHECK(n > 0);
        }
        u64 alone = per100(get_tb() - t0, ROUNDS);
        IMAGE_CHECK(user_sc(&w, NR_CLOSE, u32(fd)) == 0);
        t0 = get_tb();
        for (unsigned i = 0; i < ROUNDS; i++) {
            fd = user_sc(&w, NR_OPEN, STR, write ? O_WRONLY_ : 0, 0);
            s32 n = user_sc(&w, write ? NR_WRITE : NR_READ, u32(fd), BUF, write ? 1 : 64);
            s32 c = user_sc(&w, NR_CLOSE, u32(fd));
            IMAGE_CHECK(fd >= 0 && n > 0 && c == 0);
        }
        u64 whole = per100(get_tb() - t0, ROUNDS);
        print_bench(write ? "write (pwrite64 on an open file)" : "read (pread64 on an open file)", alone);
        print_bench(write ? "write with open and close" : "read with open and close", whole);
    }
    user_world_end(&w);
    pr.end();
    return 0;
}

} // namespace

IMAGE_TEST(proc_sys) { return image_run_with_workqueues(proc_sys_body); }

IMAGE_TEST(proc_sys_bench) { return image_run_with_workqueues(proc_sys_bench_body); }

} // namespace vorel

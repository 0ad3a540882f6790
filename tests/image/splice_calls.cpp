// Splice and the transfer calls from user mode: the sc probe of user_code.S makes pipes with
// pipe2 and moves bytes between them and two tmpfs files (opened in the root of the kernel's
// internal instance and installed as descriptors) with splice, tee, vmsplice, sendfile,
// sendfile64, readv, writev, preadv, preadv2, pwritev2 and copy_file_range, then splices a
// file of an internal ramfs mount into a pipe (the page-cache splice read), each call's result
// printed as the caller got it in r3 and CR0.SO.  The 64-bit offsets live in the user data page
// in the console's big-endian order and are printed as their two words after the calls that
// move them; preadv's position goes as low word in r6, high word in r7.  The benchmark routine
// measures moving 1 MiB in kernel mode.
#include "image_test.h"
#include "user_space.h"

#include <asm/time.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/mount.h>
#include <vorel/file.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/ramfs.h>
#include <vorel/read_write.h>
#include <vorel/shmem_fs.h>
#include <vorel/splice.h>
#include <vorel/string.h>
#include <vorel/syscalls.h>

namespace vorel {

using namespace image;

namespace {

// User addresses in the data page.
constexpr u32 FDS = USER_DATA + 0x300;    // pipe2's two descriptors
constexpr u32 OFF_A = USER_DATA + 0x310;  // 64-bit offsets, high word first
constexpr u32 OFF_B = USER_DATA + 0x318;
constexpr u32 OFF32 = USER_DATA + 0x320;  // sendfile's 32-bit offset
constexpr u32 VEC = USER_DATA + 0x340;    // up to four vector entries {base, length}
constexpr u32 SRC = USER_DATA + 0x400;    // 1024 pattern bytes
constexpr u32 DST = USER_DATA + 0x800;    // 1024 bytes read back
constexpr u32 UNMAPPED = 0xafc00000;

constexpr u32 NR_READ = 3, NR_WRITE = 4, NR_LSEEK = 19, NR_READV = 145, NR_WRITEV = 146, NR_SENDFILE = 186, NR_SENDFILE64 = 226,
              NR_SPLICE = 283, NR_TEE = 284, NR_VMSPLICE = 285, NR_PIPE2 = 317, NR_PREADV = 320,
              NR_COPY_FILE_RANGE = 379, NR_PREADV2 = 380, NR_PWRITEV2 = 381;

char pat(u32 i) { return char('a' + i % 23); }

struct world {
    user_world w;
    int failed = 0;
    u8 *at(u32 a) { return w.data + (a - USER_DATA); }
    void put64(u32 a, u64 v) { memcpy(at(a), &v, 8); }
    u64 get64(u32 a)
    {
        u64 v;
        memcpy(&v, at(a), 8);
        return v;
    }
    // Up to two entries {base, length}; the rest zero.
    void vec(const u32 (&words)[4]) { memcpy(at(VEC), words, sizeof words); }
    // One call from user mode: its line, and the check of its result.
    // Arguments not given are zero.
    s32 call(const char *name, u32 nr, const u32 (&args)[6], s32 want)
    {
        s32 got = sc_probe_call(&w, nr, args, 6);
        sc_probe_report(&w, "splice", name);
        if (got != want) {
            printk(KERN_ERR "image-test: check failed: splice %s: %d, not %d\n", name, got, want);
            failed = 1;
        }
        return got;
    }
    void offset_line(const char *what, u32 a)
    {
        u32 hi, lo;
        memcpy(&hi, at(a), 4);
        memcpy(&lo, at(a + 4), 4);
        printk(KERN_INFO "splice: %s words %08x %08x\n", what, hi, lo);
    }
    bool same(u32 dst, u32 src, u32 n) { return !memcmp(at(dst), at(src), n); }
};

// A regular file opened (and made) as open(2) would, in the root of the kernel's tmpfs instance:
// nothing else is mounted.
struct file *open_tmpfs(const char *name)
{
    path root = {shm_mnt, shm_mnt->mnt_root};
    return file_open_root(&root, name, O_CREAT | O_RDWR | O_TRUNC, 0644);
}

int install(struct file *f)
{
    int fd = get_unused_fd_flags(0);
    if (fd >= 0)
        fd_install(unsigned(fd), f);
    return fd;
}

int splice_body()
{
    // The test image runs no initcalls: pipefs as the start-up mounts it.
    int err = init_pipe_fs();
    IMAGE_CHECK(err == 0 || err == -EBUSY);
    world W;
    IMAGE_CHECK(user_world_begin(&W.w));
    struct file *fa = open_tmpfs("splice-a"), *fb = open_tmpfs("splice-b");
    IMAGE_CHECK(!IS_ERR(fa) && !IS_ERR(fb));
    u32 A = u32(install(fa)), B = u32(install(fb));
    for (u32 i = 0; i < 1024; i++)
        *W.at(SRC + i) = u8(pat(i));

    W.call("pipe2(fds)", NR_PIPE2, {FDS, 0}, 0);
    u32 p[2];
    memcpy(p, W.at(FDS), 8);
    W.call("pipe2(fds)", NR_PIPE2, {FDS, 0}, 0);
    u32 q[2];
    memcpy(q, W.at(FDS), 8);
    printk(KERN_INFO "splice: files %u %u, pipes %u:%u %u:%u\n", A, B, p[0], p[1], q[0], q[1]);
    W.call("write(a, 1000)", NR_WRITE, {A, SRC, 1000}, 1000);

    // The argument checks.
    W.call("splice(length 0, bad descriptors, flags 0xff)", NR_SPLICE, {99, 0, 99, 0, 0, 0xff}, 0);
    W.call("splice(flags 0x10)", NR_SPLICE, {p[0], 0, q[1], 0, 1, 0x10}, -EINVAL);
    W.call("splice(a pipe to itself)", NR_SPLICE, {p[0], 0, p[1], 0, 1, 0}, -EINVAL);
    W.call("splice(offset on a pipe)", NR_SPLICE, {p[0], OFF_A, B, 0, 1, 0}, -ESPIPE);
    W.call("splice(unmapped offset)", NR_SPLICE, {A, UNMAPPED, p[1], 0, 1, 0}, -EFAULT);

    // File to pipe from offset 100, pipe to pipe, tee, pipe to file at offset 0.
    W.put64(OFF_A, 100);
    W.call("splice(a at 100, pipe p, 600)", NR_SPLICE, {A, OFF_A, p[1], 0, 600, 0}, 600);
    W.offset_line("in-offset after", OFF_A);
    IMAGE_CHECK(W.get64(OFF_A) == 700);
    W.call("splice(pipe p, pipe q, 200)", NR_SPLICE, {p[0], 0, q[1], 0, 200, 0}, 200);
    W.call("tee(pipe p, pipe q, 1000)", NR_TEE, {p[0], q[1], 1000, 0}, 400);
    W.put64(OFF_B, 0);
    W.call("splice(pipe q, b at 0, 1000)", NR_SPLICE, {q[0], 0, B, OFF_B, 1000, 0}, 600);
    W.offset_line("out-offset after", OFF_B);
    IMAGE_CHECK(W.get64(OFF_B) == 600);
    W.call("read(pipe p, 1000)", NR_READ, {p[0], DST, 1000}, 400);
    bool same = W.same(DST, SRC + 300, 400);
    printk(KERN_INFO "splice: tee left the input: %s\n", same ? "same bytes" : "different");
    IMAGE_CHECK(same);

    // b holds a[100..700): read it back through a scatter vector.
    W.vec({DST, 100, DST + 100, 500});
    W.call("readv(b, 2 segments)", NR_READV, {B, VEC, 2}, 600);
    same = W.same(DST, SRC + 100, 600);
    printk(KERN_INFO "splice: b holds a[100..700): %s\n", same ? "same bytes" : "different");
    IMAGE_CHECK(same);

    // sendfile of a tmpfs file to a pipe, 32-bit and 64-bit offsets.
    u32 off32 = 10;
    memcpy(W.at(OFF32), &off32, 4);
    W.call("sendfile(pipe p, a at 10, 300)", NR_SENDFILE, {p[1], A, OFF32, 300}, 300);
    memcpy(&off32, W.at(OFF32), 4);
    printk(KERN_INFO "splice: sendfile offset after %u\n", off32);
    IMAGE_CHECK(off32 == 310);
    W.put64(OFF_A, 900);
    W.call("sendfile64(pipe p, a at 900, 300)", NR_SENDFILE64, {p[1], A, OFF_A, 300}, 100);
    W.offset_line("sendfile64 offset after", OFF_A);
    W.call("read(pipe p, 1000)", NR_READ, {p[0], DST, 1000}, 400);
    IMAGE_CHECK(W.same(DST, SRC + 10, 300) && W.same(DST + 300, SRC + 900, 100));

    // Positioned reads of b (a[100..700)): the position's low word in r6, its high word in r7.
    W.vec({DST, 16});
    W.call("preadv(b, r6 5, r7 0)", NR_PREADV, {B, VEC, 1, 5, 0}, 16);
    IMAGE_CHECK(W.same(DST, SRC + 105, 16));
    W.call("preadv(b, r6 0, r7 1: 4 GiB)", NR_PREADV, {B, VEC, 1, 0, 1}, 0);
    // Gather onto b's end (its position, 600 after the readv), then read from 590 at the file
    // position, which moves.
    W.vec({SRC, 3, SRC + 10, 4});
    W.call("writev(b, 2 segments)", NR_WRITEV, {B, VEC, 2}, 7);
    W.call("lseek(b, 590)", NR_LSEEK, {B, 590, 0}, 590);
    W.vec({DST, 16});
    W.call("preadv2(b, position -1)", NR_PREADV2, {B, VEC, 1, 0xffffffff, 0xffffffff, 0}, 16);
    IMAGE_CHECK(W.same(DST, SRC + 690, 10) && W.same(DST + 10, SRC, 3) && W.same(DST + 13, SRC + 10, 3));
    W.call("lseek(b, 0, SEEK_CUR)", NR_LSEEK, {B, 0, 1}, 606);
    W.call("preadv2(b, position -2)", NR_PREADV2, {B, VEC, 1, 0xfffffffe, 0xffffffff, 0}, -EINVAL);
    W.call("pwritev2(b, flags 0x200)", NR_PWRITEV2, {B, VEC, 1, 0, 0, 0x200}, -EOPNOTSUPP);
    W.call("pwritev2(b, flags 0x30)", NR_PWRITEV2, {B, VEC, 1, 0, 0, 0x30}, -EINVAL);

    // copy_file_range from a to b, both offsets given.
    W.put64(OFF_A, 0);
    W.put64(OFF_B, 1000);
    W.call("copy_file_range(a at 0, b at 1000, 50)", NR_COPY_FILE_RANGE, {A, OFF_A, B, OFF_B, 50, 0}, 50);
    W.offset_line("copy in-offset after", OFF_A);
    W.offset_line("copy out-offset after", OFF_B);
    W.call("copy_file_range(flags 1)", NR_COPY_FILE_RANGE, {A, OFF_A, B, OFF_B, 50, 1}, -EINVAL);
    W.put64(OFF_A, 0);
    W.put64(OFF_B, 10);
    W.call("copy_file_range(a at 0 onto a at 10)", NR_COPY_FILE_RANGE, {A, OFF_A, A, OFF_B, 50, 0}, -EINVAL);

    // vmsplice from the pipe into user memory (non-blocking: the routine runs on the boot
    // task, which must not sleep), and its refusals.  Taking user pages into a pipe needs the
    // pages' areas, which the probe's world does not have: the host tests show it.
    W.call("write(pipe p, 20)", NR_WRITE, {p[1], SRC + 500, 20}, 20);
    W.vec({DST, 8, DST + 100, 56});
    W.call("vmsplice(pipe p read end, 8 + 56, non-blocking)", NR_VMSPLICE, {p[0], VEC, 2, 2}, 20);
    IMAGE_CHECK(W.same(DST, SRC + 500, 8) && W.same(DST + 100, SRC + 508, 12));
    W.call("vmsplice(pipe p read end, empty, non-blocking)", NR_VMSPLICE, {p[0], VEC, 1, 2}, -EAGAIN);
    W.call("vmsplice(a file)", NR_VMSPLICE, {A, VEC, 1, 0}, -EBADF);
    W.call("vmsplice(flags 0x10)", NR_VMSPLICE, {p[1], VEC, 1, 0x10}, -EINVAL);
    W.call("vmsplice(1025 entries)", NR_VMSPLICE, {p[1], VEC, 1025, 0}, -EINVAL);

    // A ramfs file spliced into pipe p from offset 200: the pipe carries the file's page-cache
    // pages, up to the end of the file.
    vfsmount *rmnt = kern_mount(&ramfs_fs_type);
    IMAGE_CHECK(!IS_ERR(rmnt));
    path rroot = {rmnt, rmnt->mnt_root};
    struct file *fr = file_open_root(&rroot, "splice-r", O_CREAT | O_RDWR, 0644);
    IMAGE_CHECK(!IS_ERR(fr));
    loff_t rpos = 0;
    IMAGE_CHECK(kernel_write(fr, W.at(SRC), 1024, &rpos) == 1024);
    u32 R = u32(install(fr));
    W.put64(OFF_A, 200);
    W.call("splice(ramfs r at 200, pipe p, 1000)", NR_SPLICE, {R, OFF_A, p[1], 0, 1000, 0}, 824);
    W.offset_line("ramfs in-offset after", OFF_A);
    IMAGE_CHECK(W.get64(OFF_A) == 1024);
    {
        struct file *pr = fget(p[0]);
        IMAGE_CHECK(pr);
        pipe_info *pi = get_pipe_info(pr, false);
        bool cached = pi && pi->head != pi->tail;
        for (u16 i = pi ? pi->tail : 0; cached && i != pi->head; i++)
            cached = pipe_buf(pi, i)->ops == &page_cache_pipe_buf_ops;
        fput(pr);
        printk(KERN_INFO "splice: the pipe holds page-cache buffers of the ramfs file: %s\n", cached ? "yes" : "no");
        IMAGE_CHECK(cached);
    }
    W.call("splice(ramfs r at 1024, pipe p, 10)", NR_SPLICE, {R, OFF_A, p[1], 0, 10, 0}, 0);
    W.call("read(pipe p, 1000)", NR_READ, {p[0], DST, 1000}, 824);
    same = W.same(DST, SRC + 200, 824);
    printk(KERN_INFO "splice: read back r[200..1024): %s\n", same ? "same bytes" : "different");
    IMAGE_CHECK(same);

    const u32 fds[] = {A, B, R, p[0], p[1], q[0], q[1]};
    // close(2) releases the files at once.
    for (u32 fd : fds)
        ksys_close(fd);
    kern_unmount(rmnt);
    user_world_end(&W.w);
    printk(KERN_INFO "splice: released\n");
    return W.failed;
}

// ---- The cost of moving 1 MiB ----------------------------------------------------------------

constinit char bench_buf[65536] = {};

struct bench_files {
    struct file *f = nullptr, *p[2] = {}, *q[2] = {};
    int f_fd = -1, p_fd = -1;
};

// Empties a pipe (opened non-blocking) outside the measured part.
void drain(struct file *rd)
{
    while (kernel_read(rd, bench_buf, sizeof bench_buf, nullptr) > 0) {
    }
}

// Guest instructions of the moves of 16 chunks of 64 KiB, each chunk's setup and drain left out.
template <typename Move, typename Setup> unsigned long per_mib(Move move, Setup setup, struct file *drain_rd)
{
    u64 ticks = 0;
    for (int round = 0; round < 17; round++) {
        setup();
        u64 t0 = get_tb();
        bool ok = move();
        u64 t1 = get_tb();
        if (!ok)
            return 0;
        if (round) // the first round warms the caches and the pipes' pages
            ticks += t1 - t0;
        drain(drain_rd);
    }
    return instructions_per_op(ticks, 1);
}

int splice_bench_body()
{
    constexpr size_t CHUNK = sizeof bench_buf;
    int err = init_pipe_fs();
    IMAGE_CHECK(err == 0 || err == -EBUSY);
    bench_files b;
    b.f = open_tmpfs("splice-bench");
    IMAGE_CHECK(!IS_ERR(b.f));
    // Non-blocking: the routine runs on the boot task, which must not sleep.
    IMAGE_CHECK(create_pipe_files(b.p, O_NONBLOCK) == 0 && create_pipe_files(b.q, O_NONBLOCK) == 0);
    loff_t pos = 0;
    IMAGE_CHECK(kernel_write(b.f, bench_buf, CHUNK, &pos) == ssize_t(CHUNK));
    b.f_fd = install(get_file(b.f));
    b.p_fd = install(get_file(b.p[1]));
    auto nothing = [] {};
    unsigned long rw = per_mib(
        [&] {
            loff_t at = 0;
            return kernel_read(b.f, bench_buf, CHUNK, &at) == ssize_t(CHUNK) &&
                   kernel_write(b.p[1], bench_buf, CHUNK, nullptr) == ssize_t(CHUNK);
        },
        nothing, b.p[0]);
    unsigned long sf = per_mib(
        [&] {
            loff_t at = 0;
            return do_sendfile(b.p_fd, b.f_fd, &at, CHUNK, 0) == ssize_t(CHUNK);
        },
        nothing, b.p[0]);
    auto fill_q = [&] { kernel_write(b.q[1], bench_buf, CHUNK, nullptr); };
    unsigned long prw = per_mib(
        [&] {
            return kernel_read(b.q[0], bench_buf, CHUNK, nullptr) == ssize_t(CHUNK) &&
                   kernel_write(b.p[1], bench_buf, CHUNK, nullptr) == ssize_t(CHUNK);
        },
        fill_q, b.p[0]);
    unsigned long sp = per_mib([&] { return do_splice(b.q[0], nullptr, b.p[1], nullptr, CHUNK, 0) == ssize_t(CHUNK); },
                               fill_q, b.p[0]);
    printk(KERN_INFO "bench: splice: cached tmpfs file to a pipe, read and write: %lu guest instructions per MiB\n", rw);
    printk(KERN_INFO "bench: splice: cached tmpfs file to a pipe, sendfile: %lu guest instructions per MiB\n", sf);
    printk(KERN_INFO "bench: splice: pipe to pipe, read and write: %lu guest instructions per MiB\n", prw);
    printk(KERN_INFO "bench: splice: pipe to pipe, splice: %lu guest instructions per MiB\n", sp);
    IMAGE_CHECK(rw && sf && prw && sp);
    ksys_close(unsigned(b.f_fd));
    ksys_close(unsigned(b.p_fd));
    struct file *held[] = {b.f, b.p[0], b.p[1], b.q[0], b.q[1]};
    for (struct file *f : held)
        __fput_sync(f);
    return 0;
}

} // namespace

IMAGE_TEST(splice) { return splice_body(); }
IMAGE_TEST(splice_bench) { return splice_bench_body(); }

} // namespace vorel

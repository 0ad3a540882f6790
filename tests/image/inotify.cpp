// inotify and dnotify from user mode: the routine gives the initial namespace a ramfs root,
// then the sc probe of user_code.S makes /tmp, mounts "tmpfs" there with mount(2), creates an
// instance with inotify_init1, watches /tmp/w, creates, writes, closes, renames and deletes a
// file in it and reads the records back (names, masks, one cookie for the rename); meets
// inotify_add_watch's refusals; sets F_DIR_NOTIFY on /tmp/w and gets SIGIO with POLL_MSG and
// the descriptor for a create; unmounts /tmp; and reads the limits' sysctls under /proc/sys.  Each result is printed as
// "image-test: inotify <step>: <result>".  inotify_bench measures a create in a watched directory
// and the read of its record.
#include "image_test.h"
#include "user_space.h"
#include "wq_online.h"

#include <asm/time.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/anon_inodes.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/inotify.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/signal_syscalls.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include "sim/machine/machine_table.h"

namespace vorel {

using namespace image;

namespace {

constexpr u32 STR = SC_STR, STR2 = SC_STR2, STR3 = SC_STR3; // the string arguments
constexpr u32 BUF = USER_DATA + 0x800;                      // read buffer
constexpr u32 BUF_LEN = 0x200;

constexpr u32 NR_READ = 3, NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6, NR_UNLINK = 10, NR_MOUNT = 21, NR_RENAME = 38,
              NR_MKDIR = 39, NR_UMOUNT2 = 52, NR_FCNTL = 55, NR_ADD_WATCH = 276, NR_INIT1 = 318;

// One system call from user mode with up to three strings: its result.
s32 user_call(user_world *w, u32 nr, const char *s1, const char *s2, const char *s3, u32 a3, u32 a4 = 0, u32 a5 = 0,
              u32 a6 = 0)
{
    return sc_probe_strings_call(w, nr, s1, s2, s3, a3, a4, a5, a6);
}

// The start-up steps that the test image does not run: the anonymous-inode mount, the fasync
// cache, inotify's and dnotify's caches, limits and group.
bool boot_steps()
{
    static bool done = false;
    if (done)
        return true;
    if (anon_inode_init() || fasync_init() || inotify_user_setup() || dnotify_init())
        return false;
    done = true;
    return true;
}

// /tmp made and tmpfs mounted there from user mode, with a directory w in it: 0 or the failing
// step's result.
s32 mount_tmp(user_world *w)
{
    s32 r = user_call(w, NR_MKDIR, "/tmp", nullptr, nullptr, STR, 0755);
    if (!r)
        r = user_call(w, NR_MOUNT, "tmpfs", "/tmp", "tmpfs", STR, STR2, STR3, 0);
    if (!r)
        r = user_call(w, NR_MKDIR, "/tmp/w", nullptr, nullptr, STR, 0755);
    return r;
}

// A record read back: the header fields (in the processor's byte order) and the name.
struct record {
    s32 wd;
    u32 mask, cookie, len;
    const char *name;
};

// The records of n bytes of the read buffer.
unsigned parse(user_world *w, s32 n, record *out, unsigned max)
{
    const u8 *b = w->data + (BUF - USER_DATA);
    unsigned k = 0;
    for (s32 at = 0; at + 16 <= n && k < max; k++) {
        inotify_event_record h;
        memcpy(&h, b + at, 16);
        out[k] = {h.wd, h.mask, h.cookie, h.len, h.len ? reinterpret_cast<const char *>(b + at + 16) : ""};
        at += s32(16 + h.len);
    }
    return k;
}

// The first signal queued for the process, and the pending sets emptied.
kernel_siginfo take_process_signal()
{
    kernel_siginfo info{};
    if (sigqueue *q = list_first_entry_or_null(&current->signal->shared_pending.list, &sigqueue::list))
        info = q->info;
    flush_signals(current);
    return info;
}

int inotify_body()
{
    IMAGE_CHECK(boot_steps());
    IMAGE_CHECK(!IS_ERR(image_ramfs_root()));
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    int failed = 0;

    s32 r = mount_tmp(&w);
    printk(KERN_INFO "image-test: inotify mount(tmpfs on /tmp), mkdir /tmp/w: %d\n", r);
    failed |= r != 0;

    s32 fd = user_call(&w, NR_INIT1, nullptr, nullptr, nullptr, INOTIFY_NONBLOCK | INOTIFY_CLOEXEC);
    u32 watched = INOTIFY_CREATE | INOTIFY_MODIFY | INOTIFY_CLOSE_WRITE | INOTIFY_MOVED_FROM | INOTIFY_MOVED_TO |
                  INOTIFY_DELETE;
    s32 wd = user_call(&w, NR_ADD_WATCH, "/tmp/w", nullptr, nullptr, u32(fd), STR, watched);
    printk(KERN_INFO "image-test: inotify inotify_init1: %d, add_watch(/tmp/w): %d\n", fd, wd);
    failed |= fd < 0 || wd != 1;
    s32 empty = user_call(&w, NR_READ, nullptr, nullptr, nullptr, u32(fd), BUF, BUF_LEN);
    printk(KERN_INFO "image-test: inotify read of the empty queue: %d\n", empty);
    failed |= empty != -EAGAIN;

    // Create, write, close, rename and delete a file in the watched directory.
    s32 f = user_call(&w, NR_OPEN, "/tmp/w/a", nullptr, nullptr, STR, O_CREAT | O_WRONLY, 0644);
    memcpy(w.data + (BUF - USER_DATA), "hi", 2);
    s32 wr = user_call(&w, NR_WRITE, nullptr, nullptr, nullptr, u32(f), BUF, 2);
    s32 c = user_call(&w, NR_CLOSE, nullptr, nullptr, nullptr, u32(f));
    s32 mv = user_call(&w, NR_RENAME, "/tmp/w/a", "/tmp/w/b", nullptr, STR, STR2);
    s32 rmv = user_call(&w, NR_UNLINK, "/tmp/w/b", nullptr, nullptr, STR);
    printk(KERN_INFO "image-test: inotify create %d, write %d, close %d, rename %d, unlink %d\n", f, wr, c, mv, rmv);
    failed |= f < 0 || wr != 2 || c || mv || rmv;

    memset(w.data + (BUF - USER_DATA), 0xee, BUF_LEN);
    s32 n = user_call(&w, NR_READ, nullptr, nullptr, nullptr, u32(fd), BUF, BUF_LEN);
    record recs[8];
    unsigned count = parse(&w, n, recs, 8);
    printk(KERN_INFO "image-test: inotify read: %d bytes, %u records\n", n, count);
    for (unsigned k = 0; k < count; k++)
        printk(KERN_INFO "image-test: inotify record wd %d mask 0x%x len %u name \"%s\"%s\n", recs[k].wd, recs[k].mask,
               recs[k].len, recs[k].name, recs[k].cookie ? " with a cookie" : "");
    const record want[] = {{1, INOTIFY_CREATE, 0, 16, "a"},     {1, INOTIFY_MODIFY, 0, 16, "a"},
                           {1, INOTIFY_CLOSE_WRITE, 0, 16, "a"}, {1, INOTIFY_MOVED_FROM, 1, 16, "a"},
                           {1, INOTIFY_MOVED_TO, 1, 16, "b"},    {1, INOTIFY_DELETE, 0, 16, "b"}};
    bool same = n == 6 * 32 && count == 6;
    for (unsigned k = 0; same && k < 6; k++)
        same = recs[k].wd == want[k].wd && recs[k].mask == want[k].mask && recs[k].len == want[k].len &&
               !strcmp(recs[k].name, want[k].name) && (recs[k].cookie != 0) == (want[k].cookie != 0);
    bool one_cookie = same && recs[3].cookie == recs[4].cookie;
    printk(KERN_INFO "image-test: inotify records as expected: %s, rename cookie shared: %s\n", same ? "yes" : "no",
           one_cookie ? "yes" : "no");
    failed |= !same || !one_cookie;

    // The refusals of inotify_add_watch.
    s32 dirfd = user_call(&w, NR_OPEN, "/tmp/w", nullptr, nullptr, STR, O_RDONLY | O_DIRECTORY);
    s32 file = user_call(&w, NR_OPEN, "/tmp/w/c", nullptr, nullptr, STR, O_CREAT | O_WRONLY, 0644);
    struct {
        const char *name;
        s32 fd;
        const char *path;
        u32 mask;
        s32 want;
    } refusals[] = {
        {"invalid bit 0x1000", fd, "/tmp/w", INOTIFY_CREATE | 0x1000, -EINVAL},
        {"no valid bit", fd, "/tmp/w", 0, -EINVAL},
        {"bad descriptor", 99, "/tmp/w", INOTIFY_CREATE, -EBADF},
        {"add and create", fd, "/tmp/w", INOTIFY_CREATE | INOTIFY_MASK_ADD | INOTIFY_MASK_CREATE, -EINVAL},
        {"not an instance", dirfd, "/tmp/w", INOTIFY_CREATE, -EINVAL},
        {"only a directory, on a file", fd, "/tmp/w/c", INOTIFY_MODIFY | INOTIFY_ONLYDIR, -ENOTDIR},
        {"create on a watched inode", fd, "/tmp/w", INOTIFY_DELETE | INOTIFY_MASK_CREATE, -EEXIST},
        {"no such name", fd, "/tmp/none", INOTIFY_CREATE, -ENOENT},
    };
    for (auto &q : refusals) {
        s32 got = user_call(&w, NR_ADD_WATCH, q.path, nullptr, nullptr, u32(q.fd), STR, q.mask);
        printk(KERN_INFO "image-test: inotify add_watch %s: %d\n", q.name, got);
        failed |= got != q.want;
    }
    s32 again = user_call(&w, NR_ADD_WATCH, "/tmp/w", nullptr, nullptr, u32(fd), STR, INOTIFY_CREATE);
    printk(KERN_INFO "image-test: inotify add_watch again: %d\n", again);
    failed |= again != wd;

    // dnotify: SIGIO for a create, with the descriptor and POLL_MSG once the signal is chosen.
    // The handler is only a mark that the signal is wanted (process 1 drops signals left at
    // their default); blocked, the signal stays queued for the routine to look at.
    signal_action act = {};
    act.handler = USER_CODE;
    do_sigaction(SIGPOLL, &act, nullptr);
    sigset block = sigmask(SIGPOLL), old = 0;
    sigprocmask(SIG_BLOCK, &block, &old);
    s32 ss = user_call(&w, NR_FCNTL, nullptr, nullptr, nullptr, u32(dirfd), F_SET_SIGNAL, SIGPOLL);
    s32 dn = user_call(&w, NR_FCNTL, nullptr, nullptr, nullptr, u32(dirfd), F_DIR_NOTIFY, DNOTIFY_CREATE);
    s32 dn_file = user_call(&w, NR_FCNTL, nullptr, nullptr, nullptr, u32(file), F_DIR_NOTIFY, DNOTIFY_CREATE);
    s32 e = user_call(&w, NR_OPEN, "/tmp/w/e", nullptr, nullptr, STR, O_CREAT | O_WRONLY, 0644);
    kernel_siginfo si = take_process_signal();
    printk(KERN_INFO "image-test: inotify F_DIR_NOTIFY: %d (on a file: %d), create: signal %d code %d fd %d (set on %d)\n",
           dn, dn_file, si.si_signo, si.si_code, si.poll.fd, dirfd);
    failed |= ss || dn || dn_file != -ENOTDIR || e < 0 || si.si_signo != SIGPOLL || si.si_code != POLL_MSG ||
              si.poll.fd != dirfd;
    s32 e2 = user_call(&w, NR_OPEN, "/tmp/w/e2", nullptr, nullptr, STR, O_CREAT | O_WRONLY, 0644);
    si = take_process_signal();
    printk(KERN_INFO "image-test: inotify second create after the single-shot entry: signal %d\n", si.si_signo);
    failed |= e2 < 0 || si.si_signo != 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    act.handler = 0;
    do_sigaction(SIGPOLL, &act, nullptr);

    const s32 opened[] = {e, e2, file, dirfd, fd};
    for (s32 d : opened)
        failed |= user_call(&w, NR_CLOSE, nullptr, nullptr, nullptr, u32(d)) != 0;
    r = user_call(&w, NR_UMOUNT2, "/tmp", nullptr, nullptr, STR, 0);
    printk(KERN_INFO "image-test: inotify umount(/tmp): %d\n", r);
    failed |= r != 0;

    // The limits' sysctls, read from user mode through /proc/sys.
    r = user_call(&w, NR_MKDIR, "/proc", nullptr, nullptr, STR, 0555);
    if (!r)
        r = user_call(&w, NR_MOUNT, "proc", "/proc", "proc", STR, STR2, STR3, 0);
    printk(KERN_INFO "image-test: inotify mount(proc on /proc): %d\n", r);
    failed |= r != 0;
    const char *settings[] = {"/proc/sys/fs/inotify/max_user_instances", "/proc/sys/fs/inotify/max_user_watches",
                              "/proc/sys/fs/inotify/max_queued_events", "/proc/sys/fs/dir-notify-enable"};
    for (const char *name : settings) {
        s32 sf = user_call(&w, NR_OPEN, name, nullptr, nullptr, STR, O_RDONLY);
        memset(w.data + (BUF - USER_DATA), 0, BUF_LEN);
        s32 got = sf >= 0 ? user_call(&w, NR_READ, nullptr, nullptr, nullptr, u32(sf), BUF, 32) : sf;
        char text[32] = {};
        if (got > 0)
            memcpy(text, w.data + (BUF - USER_DATA), min(u32(got), u32(sizeof text - 1)));
        if (got > 0 && text[got - 1] == '\n')
            text[got - 1] = 0;
        printk(KERN_INFO "image-test: inotify read %s: %d bytes \"%s\"\n", name, got, text);
        failed |= got <= 0;
        if (sf >= 0)
            user_call(&w, NR_CLOSE, nullptr, nullptr, nullptr, u32(sf));
    }
    r = user_call(&w, NR_UMOUNT2, "/proc", nullptr, nullptr, STR, 0);
    printk(KERN_INFO "image-test: inotify umount(/proc): %d\n", r);
    failed |= r != 0;
    user_world_end(&w);
    return failed;
}

// Guest instructions from a create in a watched directory to its record read by the watcher
// (open with O_CREAT, close and a read, less the same open and close in an unwatched directory).
int inotify_bench_body()
{
    constexpr unsigned ROUNDS = 100;
    IMAGE_CHECK(boot_steps());
    IMAGE_CHECK(!IS_ERR(image_ramfs_root()));
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    IMAGE_CHECK(mount_tmp(&w) == 0);
    IMAGE_CHECK(user_call(&w, NR_MKDIR, "/tmp/u", nullptr, nullptr, STR, 0755) == 0);
    s32 fd = user_call(&w, NR_INIT1, nullptr, nullptr, nullptr, INOTIFY_NONBLOCK);
    IMAGE_CHECK(user_call(&w, NR_ADD_WATCH, "/tmp/w", nullptr, nullptr, u32(fd), STR, INOTIFY_CREATE) == 1);
    char name[32];
    u64 ticks[2] = {};
    for (int watched = 0; watched < 2; watched++) {
        u64 t0 = get_tb();
        for (unsigned i = 0; i < ROUNDS; i++) {
            snprintf(name, sizeof name, "/tmp/%c/f%u", watched ? 'w' : 'u', i);
            s32 f = user_call(&w, NR_OPEN, name, nullptr, nullptr, STR, O_CREAT | O_WRONLY, 0644);
            IMAGE_CHECK(f >= 0);
            IMAGE_CHECK(user_call(&w, NR_CLOSE, nullptr, nullptr, nullptr, u32(f)) == 0);
            if (watched)
                IMAGE_CHECK(user_call(&w, NR_READ, nullptr, nullptr, nullptr, u32(fd), BUF, BUF_LEN) == 32);
        }
        ticks[watched] = get_tb() - t0;
    }
    u64 ipt = sim::cpu_table.instructions_per_tick;
    printk(KERN_INFO "bench: inotify create in a watched directory to its record read, from user mode: %lu guest "
                     "instructions (the create and close alone: %lu)\n",
           (unsigned long)((ticks[1] > ticks[0] ? ticks[1] - ticks[0] : 0) * ipt / ROUNDS),
           (unsigned long)(ticks[0] * ipt / ROUNDS));
    IMAGE_CHECK(user_call(&w, NR_CLOSE, nullptr, nullptr, nullptr, u32(fd)) == 0);
    user_world_end(&w);
    return 0;
}

} // namespace

IMAGE_TEST(inotify) { return image_run_with_workqueues(inotify_body); }
IMAGE_TEST(inotify_bench) { return image_run_with_workqueues(inotify_bench_body); }

} // namespace vorel

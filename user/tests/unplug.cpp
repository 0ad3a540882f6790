// Disks pulled out while in use, as the first program: it mounts devtmpfs on /dev, proc on
// /proc and sysfs on /sys, runs the steps given as its arguments (each printing what it saw)
// and powers the console off.  A file's bytes are the pattern of its seed (the host's checks
// compute the same); file K of a directory holds LEN bytes of seed K + 1.
//   wait:DEV:MS              waits up to MS ms of virtual time for /dev/DEV to open
//   gone:DEV:MS              waits up to MS ms for /dev/DEV to be gone
//   mount:DEV:DIR:TYPE[:OPT] mounts /dev/DEV on DIR (made first) with the options OPT
//   umount:DIR[:FLAGS]       umount2 of DIR with FLAGS (2: detach)
//   mkdir:DIR                makes the directory DIR
//   sync                     sync()
//   files:DIR:N:LEN          writes file DIR/fK for K = 0..N-1, fsyncing it and DIR after each,
//                            until a call fails and two more files after it: the files synced
//                            before the first failure and the first failure's results
//   unsynced:DIR:N:LEN       writes files DIR/uK without fsync (the journal commits under them)
//                            until a call fails or N are written, sleeping 10 ms between them
//   check:DIR:N:LEN          how many of the files DIR/f0.. DIR/f(N-1) hold their bytes
//   mapdirty:PATH:LEN:SEED   PATH of LEN bytes mapped shared and written through the mapping
//                            (pattern SEED), fsynced once, then written again (pattern SEED+1)
//                            and kept mapped, dirty
//   mapsync                  msync (MS_SYNC) of that mapping, a read of it, munmap, fsync, close
//   mapread:PATH:MS          a child maps PATH shared, sleeps MS ms and reads a byte of each
//                            page: its status
//   list:DIR:ROUNDS          a child lists DIR up to ROUNDS times, dropping the caches between
//                            rounds, until a call fails: the entries of its first round, the
//                            listings that succeeded and the last one's result
//   reap                     waits for every child: its status
//   notify:DIR:MS            an inotify watch on DIR in an epoll set while a child creates files
//                            in DIR until a call fails: epoll_wait of at most MS ms at a time
//                            until the child is done, the events seen; the watch stays
//   notified:MS              epoll_wait of at most MS ms on that set: the events of the watch
//   uring:PATH:N             N reads of 64 KiB at 64 KiB steps from PATH submitted at once on an
//                            io_uring, and one wait for all of them: the completions by result
//   swapfill:DEV:KB          locks its own pages in memory, swapon /dev/DEV, then a child maps KB KiB anonymous, fills it with
//                            the pattern of seed 9 word by word and waits for a byte on a pipe
//   swapread                 the byte sent; the child reads the mapping back: its exit status
//                            or the signal that ended it
//   swapoff:DEV              swapoff /dev/DEV
//   watchdog:MS:KEYS         a child (its pages locked in memory) that after MS ms writes each
//                            of KEYS to /proc/sysrq-trigger: the kernel's view of a stuck run
//   cat:PATH                 each line of the file PATH
//   sleep:MS                 sleeps MS ms
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>

#include <uapi/vorel/io_uring.h>
#include <uapi/vorel/mman.h>

#include "disk_steps.h"
#include "uring_ring.h"

namespace {

using namespace disk_steps;

constexpr unsigned IN_CREATE = 0x100, IN_UNMOUNT = 0x2000, IN_IGNORED = 0x8000;
constexpr long SWAP_FLAG_PREFER = 0x8000;

long do_fsync(int fd) { return syscall(__NR_fsync, fd); }

unsigned char pattern(unsigned seed, unsigned i) { return (unsigned char)((seed * 37 + i * 7 + (i >> 9)) & 0xff); }

alignas(4096) unsigned char buf[65536];

// Field i of the step, up to the next colon, as a string of its own.
const char *text_field(const char *step, int i, char *out, unsigned size)
{
    const char *f = field(step, i);
    unsigned n = 0;
    while (f[n] && f[n] != ':' && n + 1 < size) {
        out[n] = f[n];
        n++;
    }
    out[n] = 0;
    return out;
}

void fill_pattern(unsigned char *b, unsigned len, unsigned seed, unsigned from)
{
    for (unsigned i = 0; i < len; i++)
        b[i] = pattern(seed, from + i);
}

void step_wait(const char *step, bool present)
{
    char path[64];
    dev_path(path, sizeof path, step);
    long ms = long(number(field(step, 2)));
    long fd = -1;
    for (long t = 0; t <= ms; t += 20) {
        fd = open(path, O_RDONLY);
        if (fd >= 0)
            close(int(fd));
        if ((fd >= 0) == present)
            break;
        sleep_ms(20);
    }
    printf("unplug: %s %s\n", path + 5, fd >= 0 ? "present" : "absent");
}

void step_mount(const char *step)
{
    char path[64], dir[64], type[16], opt[64];
    dev_path(path, sizeof path, step);
    text_field(step, 2, dir, sizeof dir);
    text_field(step, 3, type, sizeof type);
    text_field(step, 4, opt, sizeof opt);
    mkdir(dir, 0755);
    long r = mount(path, dir, type, 0, opt[0] ? opt : nullptr);
    printf("unplug: mount %s on %s: %ld\n", path + 5, dir, r);
}

void step_umount(const char *step)
{
    char dir[64];
    text_field(step, 1, dir, sizeof dir);
    int flags = int(number(field(step, 2)));
    printf("unplug: umount %s: %ld\n", dir, umount2(dir, flags));
}

// Writes file DIR/PREFIX<k> of len bytes of seed k + 1; with sync, fsyncs it and the directory.
// Returns 0 or the first failing call's error, with each call's result in the record.
struct file_calls {
    long open, write, fsync, dirsync;
};
file_calls write_file(const char *dir, char prefix, unsigned k, unsigned len, bool sync)
{
    char path[96];
    snprintf(path, sizeof path, "%s/%c%u", dir, prefix, k);
    file_calls c = {0, 0, 0, 0};
    c.open = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (c.open < 0)
        return c;
    for (unsigned at = 0; at < len && c.write >= 0;) {
        unsigned n = len - at < sizeof buf ? len - at : unsigned(sizeof buf);
        fill_pattern(buf, n, k + 1, at);
        long w = write(int(c.open), buf, n);
        c.write = w < 0 ? w : c.write + w;
        at += n;
    }
    if (sync) {
        c.fsync = do_fsync(int(c.open));
        long d = open(dir, O_RDONLY | O_DIRECTORY);
        c.dirsync = d < 0 ? d : do_fsync(int(d));
        if (d >= 0)
            close(int(d));
    }
    close(int(c.open));
    c.open = c.open >= 0 ? 0 : c.open;
    return c;
}

bool failed(const file_calls &c, unsigned len)
{
    return c.open < 0 || c.write != long(len) || c.fsync < 0 || c.dirsync < 0;
}

void step_files(const char *step)
{
    char dir[64];
    text_field(step, 1, dir, sizeof dir);
    unsigned n = unsigned(number(field(step, 2))), len = unsigned(number(field(step, 3)));
    unsigned synced = 0, after = 0;
    file_calls first = {0, 0, 0, 0};
    for (unsigned k = 0; k < n && after < 3; k++) {
        file_calls c = write_file(dir, 'f', k, len, true);
        if (after)
            after++;
        else if (failed(c, len)) {
            first = c;
            after = 1;
        } else
            synced++;
    }
    printf("unplug: files %s synced %u, then open %ld write %ld fsync %ld dirsync %ld\n", dir, synced, first.open,
           first.write, first.fsync, first.dirsync);
}

void step_unsynced(const char *step)
{
    char dir[64];
    text_field(step, 1, dir, sizeof dir);
    unsigned n = unsigned(number(field(step, 2))), len = unsigned(number(field(step, 3)));
    unsigned k = 0;
    file_calls c = {0, 0, 0, 0};
    for (; k < n; k++) {
        c = write_file(dir, 'u', k, len, false);
        if (failed(c, len))
            break;
        sleep_ms(10);
    }
    printf("unplug: unsynced %s wrote %u, then open %ld write %ld\n", dir, k, k < n ? c.open : 0,
           k < n ? c.write : 0);
}

void step_check(const char *step)
{
    char dir[64], path[96];
    text_field(step, 1, dir, sizeof dir);
    unsigned n = unsigned(number(field(step, 2))), len = unsigned(number(field(step, 3)));
    unsigned whole = 0;
    static unsigned char want[65536];
    for (unsigned k = 0; k < n; k++) {
        snprintf(path, sizeof path, "%s/f%u", dir, k);
        long fd = open(path, O_RDONLY);
        if (fd < 0)
            continue;
        bool ok = true;
        unsigned at = 0;
        while (ok && at < len) {
            unsigned chunk = len - at < sizeof buf ? len - at : unsigned(sizeof buf);
            ok = read(int(fd), buf, chunk) == long(chunk);
            fill_pattern(want, chunk, k + 1, at);
            ok = ok && !memcmp(buf, want, chunk);
            at += chunk;
        }
        ok = ok && read(int(fd), buf, 1) == 0;
        close(int(fd));
        whole += ok;
    }
    printf("unplug: check %s %u of %u whole\n", dir, whole, n);
}

// ---- A dirty shared mapping ----

unsigned char *map_at;
unsigned long map_len;
long map_fd = -1;

void step_mapdirty(const char *step)
{
    char path[64];
    text_field(step, 1, path, sizeof path);
    map_len = number(field(step, 2));
    unsigned seed = unsigned(number(field(step, 3)));
    map_fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    long t = map_fd < 0 ? map_fd : syscall(__NR_ftruncate, map_fd, long(map_len));
    long m = t < 0 ? t : mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, int(map_fd), 0);
    if (t < 0 || (m < 0 && m > -4096)) {
        printf("unplug: mapdirty %s: open %ld truncate %ld map %ld\n", path, map_fd, t, m);
        map_at = nullptr;
        return;
    }
    map_at = reinterpret_cast<unsigned char *>(m);
    for (unsigned long i = 0; i < map_len; i++)
        map_at[i] = pattern(seed, unsigned(i));
    long s = do_fsync(int(map_fd));
    for (unsigned long i = 0; i < map_len; i++)
        map_at[i] = pattern(seed + 1, unsigned(i));
    printf("unplug: mapdirty %s %lu: fsync %ld, dirty again\n", path, map_len, s);
}

void step_mapsync()
{
    if (!map_at) {
        printf("unplug: mapsync: nothing mapped\n");
        return;
    }
    long s = msync(map_at, map_len, MS_SYNC);
    unsigned sum = 0;
    for (unsigned long i = 0; i < map_len; i += 4096)
        sum += map_at[i];
    long u = munmap(map_at, map_len);
    long f = do_fsync(int(map_fd));
    long c = close(int(map_fd));
    map_at = nullptr;
    printf("unplug: mapsync: msync %ld read done munmap %ld fsync %ld close %ld\n", s, u, f, c);
    (void)sum;
}

// ---- Children ----

long children[8];
unsigned nchildren;

long drop_caches()
{
    long fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd < 0)
        return fd;
    long w = write(int(fd), "3", 1);
    close(int(fd));
    return w;
}

// The entries of one listing of dir, or the error that stopped it.
long list_once(const char *dir)
{
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    long entries = 0;
    static char dents[4096];
    for (;;) {
        long n = getdents64(int(fd), dents, sizeof dents);
        if (n < 0) {
            entries = n;
            break;
        }
        if (n == 0)
            break;
        for (long at = 0; at < n;) {
            auto *d = reinterpret_cast<dirent64 *>(dents + at);
            entries++;
            at += d->d_reclen;
        }
    }
    close(int(fd));
    return entries;
}

void step_list(const char *step)
{
    char dir[64];
    text_field(step, 1, dir, sizeof dir);
    unsigned rounds = unsigned(number(field(step, 2)));
    long child = fork();
    if (child == 0) {
        long first = list_once(dir), last = first;
        unsigned listed = first >= 0;
        for (unsigned r = 1; r < rounds && last >= 0; r++) {
            drop_caches();
            last = list_once(dir);
            listed += last >= 0;
        }
        printf("unplug: list %s: %ld entries, %u listings, then %ld\n", dir, first, listed, last);
        exit(0);
    }
    children[nchildren++] = child;
    printf("unplug: list %s started\n", dir);
}

void step_mapread(const char *step)
{
    char path[64];
    text_field(step, 1, path, sizeof path);
    long child = fork();
    if (child == 0) {
        long fd = open(path, O_RDONLY);
        struct stat64 st;
        long s = fd < 0 ? fd : fstat64(int(fd), &st);
        unsigned long len = s < 0 ? 0 : (unsigned long)st.st_size;
        long m = len ? mmap(nullptr, len, PROT_READ, MAP_SHARED, int(fd), 0) : -22;
        if (m < 0 && m > -4096) {
            printf("unplug: mapread %s: open %ld map %ld\n", path, fd, m);
            exit(1);
        }
        sleep_ms(long(number(field(step, 2))));
        const volatile unsigned char *p = reinterpret_cast<const unsigned char *>(m);
        unsigned sum = 0;
        for (unsigned long i = 0; i < len; i += 4096)
            sum += p[i];
        printf("unplug: mapread %s: %lu bytes read\n", path, len);
        exit(sum == 0xffffffffu);
    }
    int status = 0;
    long w = wait4(int(child), &status, 0, nullptr);
    printf("unplug: mapread %s: %s %d\n", path, w < 0 ? "wait failed" : (status & 0x7f) ? "signal" : "exit",
           w < 0 ? int(w) : (status & 0x7f) ? (status & 0x7f) : (status >> 8) & 0xff);
}

void step_reap()
{
    for (unsigned i = 0; i < nchildren; i++) {
        int status = 0;
        long w = wait4(int(children[i]), &status, 0, nullptr);
        printf("unplug: child %u: %s %d\n", i, w < 0 ? "wait failed" : (status & 0x7f) ? "signal" : "exit",
               w < 0 ? int(w) : (status & 0x7f) ? (status & 0x7f) : (status >> 8) & 0xff);
    }
    nchildren = 0;
}

// ---- inotify through epoll ----

long notify_ep = -1, notify_fd = -1;

// Reads the inotify events waiting: counts of creations, unmounts and ignored watches.
void count_events(unsigned *created, unsigned *unmounted, unsigned *ignored)
{
    static char ev[4096];
    for (;;) {
        long n = read(int(notify_fd), ev, sizeof ev);
        if (n <= 0)
            return;
        for (long at = 0; at + 16 <= n;) {
            unsigned mask, len;
            memcpy(&mask, ev + at + 4, 4);
            memcpy(&len, ev + at + 12, 4);
            *created += (mask & IN_CREATE) != 0;
            *unmounted += (mask & IN_UNMOUNT) != 0;
            *ignored += (mask & IN_IGNORED) != 0;
            at += 16 + long(len);
        }
    }
}

void step_notify(const char *step)
{
    char dir[64];
    text_field(step, 1, dir, sizeof dir);
    int ms = int(number(field(step, 2)));
    notify_fd = syscall(__NR_inotify_init1, O_NONBLOCK);
    long wd = notify_fd < 0 ? notify_fd : syscall(__NR_inotify_add_watch, notify_fd, long(dir), long(IN_CREATE));
    notify_ep = epoll_create1(0);
    epoll_event_record e;
    memset(&e, 0, sizeof e);
    e.events = POLLIN;
    long ctl = epoll_ctl(int(notify_ep), EP_CTL_ADD, int(notify_fd), &e);
    int done[2];
    pipe2(done, O_NONBLOCK);
    long child = fork();
    if (child == 0) {
        unsigned k = 0;
        file_calls c;
        for (;; k++) {
            c = write_file(dir, 'n', k, 4096, true);
            if (failed(c, 4096))
                break;
        }
        printf("unplug: notify writer made %u, then open %ld write %ld fsync %ld\n", k, c.open, c.write, c.fsync);
        exit(0);
    }
    close(done[1]);
    unsigned created = 0, unmounted = 0, ignored = 0, waits = 0, timeouts = 0;
    for (;;) {
        long n = epoll_wait(int(notify_ep), &e, 1, ms);
        waits++;
        if (n == 0)
            timeouts++;
        count_events(&created, &unmounted, &ignored);
        int status;
        if (n == 0 && wait4(int(child), &status, 1 /* WNOHANG */, nullptr) == child)
            break;
    }
    printf("unplug: notify %s: watch %ld ctl %ld, created %s, unmounted %u, ignored %u, waits ended by time-out %s\n",
           dir, wd, ctl, created ? "some" : "none", unmounted, ignored, timeouts ? "yes" : "no");
    close(done[0]);
}

void step_notified(const char *step)
{
    int ms = int(number(field(step, 1)));
    epoll_event_record e;
    long n = epoll_wait(int(notify_ep), &e, 1, ms);
    unsigned created = 0, unmounted = 0, ignored = 0;
    count_events(&created, &unmounted, &ignored);
    printf("unplug: notified: %ld ready, unmounted %u, ignored %u\n", n, unmounted, ignored);
    close(int(notify_ep));
    close(int(notify_fd));
}

// ---- io_uring reads in flight ----

void step_uring(const char *step)
{
    char path[64];
    text_field(step, 1, path, sizeof path);
    unsigned n = unsigned(number(field(step, 2)));
    if (n > 64)
        n = 64;
    long fd = open(path, O_RDONLY);
    uring::ring r;
    if (fd < 0 || !uring::opened(&r, 64)) {
        printf("unplug: uring %s: open %ld\n", path, fd);
        return;
    }
    static unsigned char *bufs;
    long m = mmap(nullptr, 64UL * 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bufs = reinterpret_cast<unsigned char *>(m);
    for (unsigned i = 0; i < n; i++) {
        io_uring_sqe *s = uring::get_sqe(&r, OP_READ, i);
        s->fd = int(fd);
        s->off = (unsigned long long)i * 65536;
        s->addr = (unsigned long)(bufs + i * 65536UL);
        s->len = 65536;
    }
    long sub = uring::enter(r.fd, n, n, ENTER_GETEVENTS);
    unsigned full = 0, part = 0, errs = 0, got = 0;
    long err = 0;
    io_uring_cqe c;
    while (got < n) {
        if (!uring::reap(&r, &c)) {
            long w = uring::enter(r.fd, 0, 1, ENTER_GETEVENTS);
            if (w < 0)
                break;
            continue;
        }
        got++;
        if (c.res == 65536)
            full++;
        else if (c.res >= 0)
            part++;
        else {
            errs++;
            err = c.res;
        }
    }
    printf("unplug: uring %s: submitted %ld, completed %u: %u whole, %u short, %u failed (%ld)\n", path, sub, got, full,
           part, errs, err);
    uring::close(&r);
    munmap(bufs, 64UL * 65536);
    close(int(fd));
}

// ---- Swap on the disk ----

long swap_child = -1;
int swap_go[2], swap_ready[2];
char swap_dev[64];

long swapon(const char *path, long flags) { return syscall(__NR_swapon, long(path), flags); }
long swapoff(const char *path) { return syscall(__NR_swapoff, long(path)); }

unsigned swap_word(unsigned long i) { return unsigned(i * 2654435761u) ^ 9u; }

void step_swapfill(const char *step)
{
    dev_path(swap_dev, sizeof swap_dev, step);
    unsigned long kb = number(field(step, 2));
    // The first program's own pages stay in memory: it must outlive the area.
    long locked = syscall(__NR_mlockall, MLOCKALL_CURRENT | MLOCKALL_FUTURE);
    printf("unplug: mlockall %ld, swapon %s: %ld\n", locked, swap_dev + 5, swapon(swap_dev, SWAP_FLAG_PREFER | 3));
    pipe2(swap_go, 0);
    pipe2(swap_ready, 0);
    swap_child = fork();
    if (swap_child == 0) {
        unsigned long words = kb * 256;
        long m = mmap(nullptr, kb * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m < 0 && m > -4096)
            exit(2);
        unsigned *w = reinterpret_cast<unsigned *>(m);
        for (unsigned long i = 0; i < words; i++)
            w[i] = swap_word(i);
        char c = 1;
        write(swap_ready[1], &c, 1);
        read(swap_go[0], &c, 1);
        unsigned long bad = 0;
        for (unsigned long i = 0; i < words; i++)
            bad += w[i] != swap_word(i);
        printf("unplug: swap reader: %lu words wrong\n", bad);
        exit(bad ? 1 : 0);
    }
    close(swap_ready[1]);
    close(swap_go[0]);
    char c = 0;
    long r = read(swap_ready[0], &c, 1);
    close(swap_ready[0]);
    printf("unplug: swap filled %lu kB: %ld\n", kb, r);
}

void step_swapread()
{
    char c = 1;
    write(swap_go[1], &c, 1);
    close(swap_go[1]);
    int status = 0;
    long w = wait4(int(swap_child), &status, 0, nullptr);
    printf("unplug: swap reader: %s %d\n", w < 0 ? "wait failed" : (status & 0x7f) ? "signal" : "exit",
           w < 0 ? int(w) : (status & 0x7f) ? (status & 0x7f) : (status >> 8) & 0xff);
}

void step_swapoff(const char *step)
{
    char path[64];
    dev_path(path, sizeof path, step);
    printf("unplug: swapoff %s: %ld\n", path + 5, swapoff(path));
}

void step_watchdog(const char *step)
{
    long ms = long(number(field(step, 1)));
    const char *keys = field(step, 2);
    if (fork() != 0)
        return;
    syscall(__NR_mlockall, MLOCKALL_CURRENT | MLOCKALL_FUTURE);
    sleep_ms(ms);
    long fd = open("/proc/sysrq-trigger", O_WRONLY);
    for (; fd >= 0 && *keys && *keys != ':'; keys++)
        write(int(fd), keys, 1);
    exit(0);
}

void step_cat(const char *step)
{
    const char *path = field(step, 1);
    long fd = open(path, O_RDONLY);
    static char text[4096];
    long n = fd < 0 ? fd : read(int(fd), text, sizeof text - 1);
    if (fd >= 0)
        close(int(fd));
    if (n < 0) {
        printf("unplug: %s: %ld\n", path, n);
        return;
    }
    text[n] = 0;
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("unplug: %s: %s\n", path, line);
        if (!end)
            break;
        line = end + 1;
    }
}

} // namespace

int main(int argc, char **argv, char **)
{
    mkdir("/dev", 0755);
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    for (int i = 1; i < argc; i++) {
        const char *s = argv[i];
        if (!strncmp(s, "wait:", 5))
            step_wait(s, true);
        else if (!strncmp(s, "gone:", 5))
            step_wait(s, false);
        else if (!strncmp(s, "mount:", 6))
            step_mount(s);
        else if (!strncmp(s, "umount:", 7))
            step_umount(s);
        else if (!strncmp(s, "mkdir:", 6))
            printf("unplug: mkdir %s: %ld\n", s + 6, mkdir(s + 6, 0755));
        else if (!strcmp(s, "sync"))
            printf("unplug: sync %ld\n", syscall(__NR_sync));
        else if (!strncmp(s, "files:", 6))
            step_files(s);
        else if (!strncmp(s, "unsynced:", 9))
            step_unsynced(s);
        else if (!strncmp(s, "check:", 6))
            step_check(s);
        else if (!strncmp(s, "mapdirty:", 9))
            step_mapdirty(s);
        else if (!strcmp(s, "mapsync"))
            step_mapsync();
        else if (!strncmp(s, "list:", 5))
            step_list(s);
        else if (!strncmp(s, "mapread:", 8))
            step_mapread(s);
        else if (!strcmp(s, "reap"))
            step_reap();
        else if (!strncmp(s, "notify:", 7))
            step_notify(s);
        else if (!strncmp(s, "notified:", 9))
            step_notified(s);
        else if (!strncmp(s, "uring:", 6))
            step_uring(s);
        else if (!strncmp(s, "swapfill:", 9))
            step_swapfill(s);
        else if (!strcmp(s, "swapread"))
            step_swapread();
        else if (!strncmp(s, "swapoff:", 8))
            step_swapoff(s);
        else if (!strncmp(s, "watchdog:", 9))
            step_watchdog(s);
        else if (!strncmp(s, "cat:", 4))
            step_cat(s);
        else if (!strncmp(s, "sleep:", 6))
            sleep_ms(long(number(field(s, 1))));
        else
            printf("unplug: unknown step %s\n", s);
    }
    printf("unplug: done\n");
    int status = check_summary("unplug");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

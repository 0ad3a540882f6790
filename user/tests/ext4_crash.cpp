// ext4 across a crash, as /init, in two boots on the same SD card.  "ext4crash=1": partition 1
// is mounted read-write, three files get the pattern of "ext4seed=N" and are synced, a fourth
// is written 1 MiB and unlinked while open, the volume is synced, and a fifth is truncated
// across a journal commit, after which the card's power is cut (wiisim's --sd-power-cut) before
// the truncation reaches it.  "ext4crash=2": the mount replays the journal and finishes the
// orphans; every file is printed as its length and FNV-1a hash, and the volume is unmounted.
// "ext4crash=3" (a volume without a journal): a file in the root and one in a new directory are
// created, written and fsynced, a third written without fsync, then the power is cut at the
// card's next write.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/reboot.h>
#include <uapi/vorel/stat.h>
#include <uapi/vorel/unistd.h>

namespace {

unsigned char buf[65536];

unsigned fnv1a(unsigned h, const unsigned char *p, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// The pattern of the file with the index at byte offset pos: never zero.
void fill(unsigned seed, unsigned index, unsigned long pos, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++) {
        unsigned x = (seed * 2654435761u) ^ (index * 40503u) ^ unsigned((pos + i) * 2246822519u);
        x ^= x >> 13;
        buf[i] = (unsigned char)((x * 1103515245u) >> 24 | 1);
    }
}

// Writes the pattern bytes [from, len) to fd at its position; false on a short write.
bool write_pattern(long fd, unsigned seed, unsigned index, unsigned long len, unsigned long from = 0)
{
    for (unsigned long pos = from; pos < len;) {
        unsigned long n = len - pos < sizeof buf ? len - pos : sizeof buf;
        fill(seed, index, pos, n);
        if (write(int(fd), buf, n) != long(n))
            return false;
        pos += n;
    }
    return true;
}

unsigned long number_after(char **envp, const char *key)
{
    unsigned long n = strlen(key), v = 0;
    for (char **e = envp; e && *e; e++) {
        if (strncmp(*e, key, n))
            continue;
        for (const char *c = *e + n; *c >= '0' && *c <= '9'; c++)
            v = v * 10 + unsigned(*c - '0');
    }
    return v;
}

const char *const names[] = {"/mnt/p1/a", "/mnt/p1/b", "/mnt/p1/c", "/mnt/p1/gone", "/mnt/p1/cut", "/mnt/p1/mark"};
const unsigned long sizes[] = {70000, 300000, 1200000, 1 << 20, 500000};
constexpr unsigned long CUT = 12345;

// Arms the card's power cut (wiisim's control register, through /dev/mem): the run is to end
// at the card's next write.
void arm_power_cut()
{
    constexpr unsigned long control = 0x0d01ff00, page = control & ~0xffful;
    long fd = open("/dev/mem", O_RDWR | O_SYNC);
    long at = fd >= 0 ? mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), long(page)) : fd;
    bool mapped = static_cast<unsigned long>(at) < static_cast<unsigned long>(-4095);
    printf("ext4c: arming the power cut %ld\n", mapped ? 0 : at);
    if (mapped)
        *reinterpret_cast<volatile unsigned *>(at + long(control - page)) = 3;
}

// Waits until the process sleeps uninterruptibly (its state in /proc/PID/stat is D), as it
// does waiting for write-back; false if it does not within a second.  Between looks the caller
// yields rather than sleeps: once the process blocks, the caller is what runs next and sees it
// at once, however short the wait is.
bool waits_for_io(long pid)
{
    char path[32], text[256];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    struct __kernel_timespec start = {}, now = {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        long fd = open(path, O_RDONLY);
        long n = fd >= 0 ? read(int(fd), text, sizeof text - 1) : -1;
        if (fd >= 0)
            close(int(fd));
        text[n > 0 ? n : 0] = 0;
        const char *end = strrchr(text, ')');
        if (end && end[1] == ' ' && end[2] == 'D')
            return true;
        syscall(__NR_sched_yield);
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) < 1000000000LL);
    return false;
}

// The system's pages under write-back, in KiB (/proc/meminfo's "Writeback:"); -1 if unread.
long writeback_kib()
{
    char text[2048];
    long fd = open("/proc/meminfo", O_RDONLY);
    long n = fd >= 0 ? read(int(fd), text, sizeof text - 1) : -1;
    if (fd >= 0)
        close(int(fd));
    text[n > 0 ? n : 0] = 0;
    const char *at = strstr(text, "Writeback:");
    if (!at)
        return -1;
    at += 10;
    while (*at == ' ')
        at++;
    long v = 0;
    for (; *at >= '0' && *at <= '9'; at++)
        v = v * 10 + (*at - '0');
    return v;
}

// Leaves the truncation of "cut" half done on the card: its new size and orphan entry
// committed, its blocks not yet freed.  The file is written and synced, then its pages past 16
// KiB are written again and set to write back, so that ftruncate, after the size change and the
// orphan entry, waits for them before it frees the blocks.  While it waits a second process
// changes "mark" and fsyncs it, which commits the running transaction (the one holding the size
// change), then arms the power cut and syncs: the commit of the truncation is lost.
void truncate_across_a_commit(unsigned seed, long mark)
{
    long cut = open(names[4], O_CREAT | O_RDWR, 0644);
    bool ok = cut >= 0 && write_pattern(cut, seed, 4, sizes[4]);
    long s = cut >= 0 ? syscall(__NR_fsync, cut) : -1;
    // The same bytes again past the first 16 KiB: pages to write back, on blocks the file has.
    constexpr unsigned long again = 16384;
    ok = ok && lseek(int(cut), long(again), SEEK_SET) == long(again) && write_pattern(cut, seed, 4, sizes[4], again);
    int go[2];
    if (pipe2(go, 0) < 0 || mark < 0)
        return;
    long parent = getpid();
    long child = fork();
    if (child == 0) {
        char c;
        read(go[0], &c, 1);
        bool waits = waits_for_io(parent);
        long ch = syscall(__NR_fchmod, mark, 0600);
        long sm = syscall(__NR_fsync, mark);
        printf("ext4c: truncation waiting %d, mark fchmod %ld fsync %ld\n", int(waits), ch, sm);
        arm_power_cut();
        syscall(__NR_sync);
        printf("ext4c: the power stayed on\n");
        exit(0);
    }
    // Write-back of every page, without waiting for it.  The pages must still be under
    // write-back when ftruncate starts; when they were all written before sync_file_range
    // returned (a flusher thread can take them first), they are written again and sent again.
    long wb = -1;
    for (int tries = 0; tries < 8; tries++) {
        if (tries)
            ok = ok && lseek(int(cut), long(again), SEEK_SET) == long(again) &&
                 write_pattern(cut, seed, 4, sizes[4], again);
        wb = cut >= 0 ? syscall(__NR_ppc_sync_file_range2, cut, SYNC_RANGE_WRITE, 0, 0, 0, 0) : -1;
        if (wb < 0 || writeback_kib() != 0)
            break;
    }
    write(go[1], "g", 1);
    long t = syscall(__NR_ftruncate, cut, long(CUT));
    printf("ext4c: cut written %d fsync %ld write-back %ld ftruncate %ld\n", int(ok), s, wb, t);
    int status = 0;
    wait4(int(child), &status, 0, nullptr);
}

void boot1(unsigned seed)
{
    for (unsigned i = 0; i < 3; i++) {
        long fd = open(names[i], O_CREAT | O_WRONLY | O_TRUNC, 0644);
        bool ok = fd >= 0 && write_pattern(fd, seed, i, sizes[i]);
        long s = fd >= 0 ? syscall(__NR_fsync, fd) : -1;
        printf("ext4c: wrote %s %d fsync %ld\n", names[i], int(ok), s);
        if (fd >= 0)
            close(int(fd));
    }
    long gone = open(names[3], O_CREAT | O_RDWR, 0644);
    bool ok = gone >= 0 && write_pattern(gone, seed, 3, sizes[3]);
    struct stat64 st = {};
    long fs = gone >= 0 ? fstat64(int(gone), &st) : -1;
    printf("ext4c: gone inode %ld %lu\n", fs, (unsigned long)st.st_ino);
    printf("ext4c: gone written %d unlink %ld\n", int(ok), unlink(names[3]));
    // Everything so far reaches the log; the unlinked file keeps its orphan entry.
    long mark = open(names[5], O_CREAT | O_RDWR, 0644);
    syscall(__NR_sync);
    truncate_across_a_commit(seed, mark);
    printf("ext4c: powering off\n");
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, nullptr);
}

// Without a journal only the fsyncs put the files on the card: each fsync must write what
// the file's creation and allocation changed.
const char *const unjournalled[] = {"/mnt/p1/a", "/mnt/p1/d/b"};

void boot3(unsigned seed)
{
    for (unsigned i = 0; i < 2; i++) {
        if (i == 1)
            printf("ext4c: mkdir %ld\n", mkdir("/mnt/p1/d", 0755));
        long fd = open(unjournalled[i], O_CREAT | O_WRONLY | O_TRUNC, 0644);
        bool ok = fd >= 0 && write_pattern(fd, seed, i, sizes[i]);
        long s = fd >= 0 ? syscall(__NR_fsync, fd) : -1;
        printf("ext4c: wrote %s %d fsync %ld\n", unjournalled[i], int(ok), s);
        if (fd >= 0)
            close(int(fd));
    }
    // A file not synced: its creation changes the same bitmaps and descriptors again, in memory
    // only, and the sync after the cut has it to write.
    long fd = open("/mnt/p1/u", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    printf("ext4c: unsynced %d\n", int(fd >= 0 && write_pattern(fd, seed, 2, 20000)));
    if (fd >= 0)
        close(int(fd));
    arm_power_cut();
    syscall(__NR_sync);
    printf("ext4c: the power stayed on\n");
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, nullptr);
}

void boot2()
{
    for (unsigned i = 0; i < 5; i++) {
        long fd = open(names[i], O_RDONLY, 0);
        if (fd < 0) {
            printf("ext4c: %s open %ld\n", names[i], fd);
            continue;
        }
        unsigned h = 2166136261u;
        unsigned long len = 0;
        for (;;) {
            long n = read(int(fd), buf, sizeof buf);
            if (n <= 0)
                break;
            h = fnv1a(h, buf, (unsigned long)n);
            len += (unsigned long)n;
        }
        close(int(fd));
        printf("ext4c: %s %lu %08x\n", names[i], len, h);
    }
}

} // namespace

int main(int, char **, char **envp)
{
    unsigned long which = number_after(envp, "ext4crash=");
    unsigned seed = unsigned(number_after(envp, "ext4seed="));
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mkdir("/proc", 0555);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("proc", "/proc", "proc", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p1")) {
        printf("ext4c: no /dev/mmcblk0p1\n");
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    long ret = mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, nullptr);
    printf("ext4c: boot %lu mount %ld\n", which, ret);
    if (ret)
        return 0;
    if (which == 1) {
        boot1(seed);
        return 0;
    }
    if (which == 3) {
        boot3(seed);
        return 0;
    }
    boot2();
    printf("ext4c: umount %ld\n", umount2("/mnt/p1", 0));
    printf("ext4c: done\n");
    return 0;
}

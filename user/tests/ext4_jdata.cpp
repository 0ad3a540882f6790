// ext4 with journalled file data, as /init on an SD card.
//
// Partition 1 is mounted with the options of "jdopts=" ('+' for ',').  With "jdchattr=1" the
// file /mnt/p1/j is given the per-file data-journalling flag (chattr +j) right after it is
// made; otherwise the mount's data=journal logs every file.  The file then goes through the
// same steps, each printed with its result:
//  1. writes at 0 and past a hole, fsync;
//  2. a shared mapping's writes over the first pages, msync and fsync;
//  3. a truncation into the middle of a block, fsync;
//  4. growth by truncation and a write near the new end, fsync;
//  5. a hole punched from 2,500 for 6,000 bytes, fsync.
// With chattr the flag is then cleared (which empties the journal first), the file written in
// ordered mode, and the flag set again.  A last write and fsync follow, the file is read back and
// compared with the program's own model of its bytes ("jd: model ok"), and the power is turned
// off without an unmount, so that the log still holds the last transactions.  "jdreplay=1" only
// mounts the card (replaying its journal) and unmounts it.
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned IOC_GETFLAGS = 0x40046601;
constexpr unsigned IOC_SETFLAGS = 0x80046602;
constexpr unsigned FL_JOURNAL_DATA = 0x4000;
constexpr unsigned long MAX = 40000;

unsigned char model[MAX], buf[MAX];
unsigned long model_size;
char options[64];

bool has_key(char **envp, const char *key)
{
    for (char **e = envp; e && *e; e++)
        if (!strcmp(*e, key))
            return true;
    return false;
}

void options_from(char **envp)
{
    const char *key = "jdopts=";
    unsigned long n = strlen(key);
    for (char **e = envp; e && *e; e++) {
        if (strncmp(*e, key, n))
            continue;
        unsigned long i = 0;
        for (const char *c = *e + n; *c && i + 1 < sizeof options; c++)
            options[i++] = *c == '+' ? ',' : *c;
        options[i] = 0;
    }
}

// The bytes of step k at file offset at; the test makes the same.
unsigned char pattern(unsigned k, unsigned long at) { return (unsigned char)((at * 7 + k * 31) % 251 + 1); }

long write_step(int fd, unsigned k, unsigned long at, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        buf[i] = model[at + i] = pattern(k, at + i);
    if (at + n > model_size)
        model_size = at + n;
    return pwrite64(fd, buf, n, (long long)at) == long(n) ? 0 : -5;
}

long truncate_to(int fd, unsigned long size)
{
    if (size < model_size)
        memset(model + size, 0, model_size - size);
    model_size = size;
    return syscall(__NR_ftruncate, fd, long(size));
}

long flags_of(int fd)
{
    unsigned flags = 0;
    long ret = ioctl(fd, IOC_GETFLAGS, &flags);
    return ret ? ret : long(flags & FL_JOURNAL_DATA);
}

long set_journal_flag(int fd, bool on)
{
    unsigned flags = 0;
    long ret = ioctl(fd, IOC_GETFLAGS, &flags);
    if (ret)
        return ret;
    flags = on ? flags | FL_JOURNAL_DATA : flags & ~FL_JOURNAL_DATA;
    return ioctl(fd, IOC_SETFLAGS, &flags);
}

void run(bool chattr)
{
    long fd = open("/mnt/p1/j", O_CREAT | O_RDWR | O_TRUNC, 0644);
    printf("jd: open %ld\n", fd < 0 ? fd : 0);
    if (fd < 0)
        return;
    int f = int(fd);
    if (chattr)
        printf("jd: chattr +j %ld flags %lx\n", set_journal_flag(f, true), flags_of(f));
    long ret = write_step(f, 1, 0, 10000);
    if (!ret)
        ret = write_step(f, 2, 20000, 5000);
    printf("jd: write %ld fsync %ld\n", ret, syscall(__NR_fsync, fd));

    long at = mmap(nullptr, 12288, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    if (static_cast<unsigned long>(at) >= static_cast<unsigned long>(-4095)) {
        printf("jd: mmap %ld\n", at);
        return;
    }
    auto *map = reinterpret_cast<unsigned char *>(at);
    for (unsigned long i = 100; i < 11000; i++)
        map[i] = model[i] = pattern(3, i);
    long sync = msync(map, 12288, MS_SYNC);
    // A second round of writes through the mapping after the first one was logged.
    for (unsigned long i = 5000; i < 6000; i++)
        map[i] = model[i] = pattern(4, i);
    printf("jd: mmap msync %ld munmap %ld fsync %ld\n", sync, munmap(map, 12288), syscall(__NR_fsync, fd));

    printf("jd: truncate %ld fsync %ld\n", truncate_to(f, 15000), syscall(__NR_fsync, fd));
    ret = truncate_to(f, 30000);
    if (!ret)
        ret = write_step(f, 5, 29000, 100);
    printf("jd: grow %ld fsync %ld\n", ret, syscall(__NR_fsync, fd));
    // A hole punched through logged blocks, parts of blocks at both ends.
    ret = syscall(__NR_ppc_fallocate, fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 0l, 2500l, 0l, 6000l);
    if (!ret)
        memset(model + 2500, 0, 6000);
    printf("jd: punch %ld fsync %ld\n", ret, syscall(__NR_fsync, fd));

    if (chattr) {
        printf("jd: chattr -j %ld flags %lx\n", set_journal_flag(f, false), flags_of(f));
        ret = write_step(f, 6, 1000, 3000);
        printf("jd: ordered write %ld fsync %ld\n", ret, syscall(__NR_fsync, fd));
        printf("jd: chattr +j %ld flags %lx\n", set_journal_flag(f, true), flags_of(f));
    }
    ret = write_step(f, 7, 12000, 6000);
    printf("jd: last write %ld fsync %ld\n", ret, syscall(__NR_fsync, fd));

    long n = pread64(f, buf, MAX, 0);
    bool same = n == long(model_size) && !memcmp(buf, model, model_size);
    printf("jd: read %ld model %s\n", n, same ? "ok" : "differs");
    close(f);
}

} // namespace

int main(int, char **, char **envp)
{
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p1")) {
        printf("jd: no /dev/mmcblk0p1\n");
        rt_power_off();
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    options_from(envp);
    long ret = mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, options[0] ? options : nullptr);
    printf("jd: mount %ld\n", ret);
    // "jdreplay=1": the mount replays the journal; the volume is unmounted cleanly.
    if (!ret && has_key(envp, "jdreplay=1"))
        printf("jd: umount %ld\n", umount2("/mnt/p1", 0));
    else if (!ret)
        run(has_key(envp, "jdchattr=1"));
    printf("jd: done\n");
    rt_power_off();
    return 0;
}

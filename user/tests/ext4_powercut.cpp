// ext4 with its journal cut off mid-way by a power cut, as /init, over two boots of one SD card.
//
// "pcboot=1": partition 1 is mounted read-write (with the mount options of "pcopts=", commas
// written as '+'); first directories full of entries are made and fsynced, then deleted and the
// deletion committed, and /mnt/p1/big (600,000 bytes, likely on the blocks the directories
// held) is written and fsynced, so that a replay which wrote the logged directory blocks back
// would damage it.  Then /mnt/p1/keep gets the pattern of "pcseed=N" and is fsynced, the
// directory /mnt/p1/d is made, and wiisim's power cut (--sd-power-cut) is armed.  Then files of 4-36 KiB are made in d, one after the other: every third is fsynced
// (each fsync that returns 0 is printed), every fifth renamed, every seventh unlinked and every
// eleventh followed by a new subdirectory, until the card loses its power and the run ends.
//
// "pcboot=2": the mount replays the journal (and its fast-commit log); keep is printed as its
// length and FNV-1a hash, big as whether it is whole, and the volume is unmounted cleanly.
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/unistd.h>

namespace {

unsigned char buf[36 * 1024];
char path[128], path2[128];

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

// The bytes of file i (0 = keep) for the seed; the test makes the same.
unsigned long file_len(unsigned seed, unsigned i) { return i ? 4096 + (i * 7919u + seed) % 33 * 1024 : 20000; }
void fill(unsigned seed, unsigned i, unsigned long n)
{
    unsigned x = seed * 2654435761u + i * 40503u + 1;
    for (unsigned long k = 0; k < n; k++) {
        x = x * 1103515245u + 12345;
        buf[k] = (unsigned char)((x >> 16) | 1);
    }
}

// The mount options of "pcopts=" ('+' for ','), empty without it.
char mount_options[64];
void options_from(char **envp)
{
    const char *key = "pcopts=";
    unsigned long n = strlen(key);
    for (char **e = envp; e && *e; e++) {
        if (strncmp(*e, key, n))
            continue;
        unsigned long i = 0;
        for (const char *c = *e + n; *c && i + 1 < sizeof mount_options; c++)
            mount_options[i++] = *c == '+' ? ',' : *c;
        mount_options[i] = 0;
    }
}

// Byte k of /big for the seed; the test makes the same.
constexpr unsigned long big_len = 600000;
unsigned char big_byte(unsigned seed, unsigned long k)
{
    unsigned x = unsigned(k) * 2654435761u + seed * 40503u;
    return (unsigned char)(((x >> 15) ^ (x >> 7)) | 0x80);
}

unsigned fnv1a(const unsigned char *p, unsigned long n)
{
    unsigned h = 2166136261u;
    for (unsigned long i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Creates the file at path with the bytes of file i; fsyncs it when asked.  The result is
// that of the fsync (or 0), negative when the file could not be written.
long write_file(const char *name, unsigned seed, unsigned i, bool sync)
{
    long fd = open(name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    unsigned long n = file_len(seed, i);
    fill(seed, i, n);
    long ret = write(int(fd), buf, n) == long(n) ? 0 : -5;
    if (!ret && sync)
        ret = syscall(__NR_fsync, fd);
    close(int(fd));
    return ret;
}

// Arms the card's power cut through wiisim's control register.
bool arm_power_cut()
{
    constexpr unsigned long control = 0x0d01ff00, page = control & ~0xffful;
    long fd = open("/dev/mem", O_RDWR | O_SYNC);
    long at = fd >= 0 ? mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), long(page)) : fd;
    if (static_cast<unsigned long>(at) >= static_cast<unsigned long>(-4095))
        return false;
    *reinterpret_cast<volatile unsigned *>(at + long(control - page)) = 3;
    return true;
}

// Directories full of long names, fsynced so that their blocks are in the log, then deleted
// and the deletion committed; then /big is written and fsynced.
void reuse_freed_directory_blocks(unsigned seed)
{
    constexpr unsigned dirs = 8, names = 60;
    long ret = 0;
    for (unsigned d = 0; d < dirs && !ret; d++) {
        snprintf(path, sizeof path, "/mnt/p1/old%u", d);
        ret = mkdir(path, 0755);
        for (unsigned i = 0; i < names && !ret; i++) {
            snprintf(path2, sizeof path2, "/mnt/p1/old%u/an-entry-with-a-long-name-to-fill-directory-blocks-%03u", d, i);
            long fd = open(path2, O_CREAT | O_WRONLY, 0644);
            ret = fd < 0 ? fd : close(int(fd));
        }
        long fd = ret ? -1 : open(path, O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            ret = syscall(__NR_fsync, fd);
            close(int(fd));
        }
    }
    for (unsigned d = 0; d < dirs && !ret; d++) {
        for (unsigned i = 0; i < names && !ret; i++) {
            snprintf(path2, sizeof path2, "/mnt/p1/old%u/an-entry-with-a-long-name-to-fill-directory-blocks-%03u", d, i);
            ret = unlink(path2);
        }
        snprintf(path, sizeof path, "/mnt/p1/old%u", d);
        if (!ret)
            ret = rmdir(path);
    }
    // A directory's fsync commits the deletion: its blocks are free for /big.
    long fd = open("/mnt/p1", O_RDONLY | O_DIRECTORY);
    if (!ret)
        ret = fd < 0 ? fd : syscall(__NR_fsync, fd);
    if (fd >= 0)
        close(int(fd));
    printf("pc: old directories %ld\n", ret);
    fd = open("/mnt/p1/big", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ret = fd;
    for (unsigned long at = 0; fd >= 0 && at < big_len && ret >= 0;) {
        unsigned long n = big_len - at < sizeof buf ? big_len - at : sizeof buf;
        for (unsigned long k = 0; k < n; k++)
            buf[k] = big_byte(seed, at + k);
        ret = write(int(fd), buf, n) == long(n) ? 0 : -5;
        at += n;
    }
    if (fd >= 0) {
        if (!ret)
            ret = syscall(__NR_fsync, fd);
        close(int(fd));
    }
    printf("pc: big %ld\n", ret);
}

void boot1(unsigned seed)
{
    reuse_freed_directory_blocks(seed);
    printf("pc: keep %ld\n", write_file("/mnt/p1/keep", seed, 0, true));
    printf("pc: mkdir %ld\n", mkdir("/mnt/p1/d", 0755));
    printf("pc: armed %d\n", int(arm_power_cut()));
    // More than the card can take after the largest cut of the test's table.
    for (unsigned i = 1; i <= 3000; i++) {
        snprintf(path, sizeof path, "/mnt/p1/d/f%u", i);
        long ret = write_file(path, seed, i, i % 3 == 0);
        if (ret < 0) {
            printf("pc: file %u %ld\n", i, ret);
            break;
        }
        if (i % 3 == 0)
            printf("pc: synced %u\n", i);
        if (i % 5 == 0) {
            snprintf(path2, sizeof path2, "/mnt/p1/d/r%u", i);
            rename(path, path2);
            memcpy(path, path2, sizeof path);
        }
        if (i % 7 == 0)
            unlink(path);
        if (i % 11 == 0) {
            snprintf(path, sizeof path, "/mnt/p1/d/m%u", i);
            mkdir(path, 0755);
        }
    }
    printf("pc: the power stayed on\n");
}

void boot2(unsigned seed)
{
    long fd = open("/mnt/p1/keep", O_RDONLY);
    long n = fd >= 0 ? read(int(fd), buf, sizeof buf) : fd;
    if (fd >= 0)
        close(int(fd));
    unsigned long want = file_len(seed, 0);
    unsigned char got[20000];
    memcpy(got, buf, n > 0 && (unsigned long)n <= sizeof got ? (unsigned long)n : 0);
    fill(seed, 0, want);
    bool same = (unsigned long)n == want && !memcmp(got, buf, want);
    printf("pc: keep read %ld %s %08x\n", n, same ? "intact" : "changed", fnv1a(got, n > 0 ? (unsigned long)n : 0));
    fd = open("/mnt/p1/big", O_RDONLY);
    unsigned long at = 0, bad = 0;
    for (long got_n; fd >= 0 && (got_n = read(int(fd), buf, sizeof buf)) > 0; at += (unsigned long)got_n)
        for (long k = 0; k < got_n; k++)
            bad += buf[k] != big_byte(seed, at + (unsigned long)k);
    if (fd >= 0)
        close(int(fd));
    printf("pc: big read %lu, %lu bytes differ\n", at, bad);
}

} // namespace

int main(int, char **, char **envp)
{
    unsigned long which = number_after(envp, "pcboot=");
    unsigned seed = unsigned(number_after(envp, "pcseed="));
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p1")) {
        printf("pc: no /dev/mmcblk0p1\n");
        rt_power_off();
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    options_from(envp);
    long ret = mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, mount_options[0] ? mount_options : nullptr);
    printf("pc: boot %lu mount %ld\n", which, ret);
    if (!ret && which == 1)
        boot1(seed);
    if (!ret && which == 2) {
        boot2(seed);
        printf("pc: umount %ld\n", umount2("/mnt/p1", 0));
    }
    rt_power_off();
    return 0;
}

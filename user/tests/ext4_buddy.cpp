// The ext4 allocator's buddy cache under memory pressure, as the first program on an ext4 root
// on the SD card (partition 1) with a swap area on partition 2: with the allocator's statistics
// on, it writes and fsyncs files, prints mb_groups and the buddies generated so far, then maps
// and fills anonymous memory of one and a half times MemAvailable (pushing pages out to swap and
// the page cache out of memory), prints mb_groups again, writes a second set of files, deletes
// every other file of the first, and prints the buddies generated since: groups whose buddy-cache
// pages were dropped are built again by the allocations.  With "churn" the pressure comes again
// while a child rewrites and fsyncs files, so that freed blocks wait for their commit while pages
// are reclaimed.  Every file is read back, and after a sync mb_groups is printed a last time for the
// host to compare with the tools' view of the card.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/unistd.h>

#include "proc_text.h"

namespace {

constexpr long SWAP_FLAG_PREFER = 0x8000;
constexpr unsigned long PAGE = 4096;
constexpr unsigned FILES = 48, FILE_WORDS = 16384; // 64 KiB each
// 24 KiB each: above the 16 blocks below which small files share a group preallocation, whose
// unused rest would stay in memory only and part the final mb_groups from the tools' view.
constexpr unsigned CHURN_FILES = 24, CHURN_WORDS = 6144;
const char *const stats_path = "/proc/fs/ext4/mmcblk0p1/mb_stats";
const char *const groups_path = "/proc/fs/ext4/mmcblk0p1/mb_groups";

long buddies_generated() { return text_field(read_text(stats_path), "buddies_generated"); }

unsigned seed;
unsigned pattern(unsigned stream, unsigned long i)
{
    unsigned x = seed ^ (stream * 0x9e3779b9u) ^ unsigned(i * 0x85ebca6bu);
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

unsigned file_buf[FILE_WORDS];

const char *churn_path(unsigned j)
{
    static char path[32];
    snprintf(path, sizeof path, "/var/bd/c%u", j);
    return path;
}

const char *file_path(unsigned set, unsigned j)
{
    static char path[32];
    snprintf(path, sizeof path, "/var/bd/s%u-%u", set, j);
    return path;
}

// Writes and fsyncs the files of a set; the number that failed.
unsigned write_set(unsigned set)
{
    unsigned failed = 0;
    for (unsigned j = 0; j < FILES; j++) {
        for (unsigned i = 0; i < FILE_WORDS; i++)
            file_buf[i] = pattern(set * 100 + j, i);
        long fd = open(file_path(set, j), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        bool ok = fd >= 0 && write(int(fd), file_buf, sizeof file_buf) == long(sizeof file_buf) &&
                  syscall(__NR_fsync, fd) == 0;
        if (fd >= 0)
            close(int(fd));
        failed += !ok;
    }
    return failed;
}

// Files of a set (every one, or the odd ones only) that differ from their pattern.
unsigned wrong_in_set(unsigned set, bool odd_only)
{
    unsigned wrong = 0;
    for (unsigned j = odd_only ? 1 : 0; j < FILES; j += odd_only ? 2 : 1) {
        long fd = open(file_path(set, j), O_RDONLY);
        bool ok = fd >= 0 && read(int(fd), file_buf, sizeof file_buf) == long(sizeof file_buf);
        for (unsigned i = 0; ok && i < FILE_WORDS; i++)
            ok = file_buf[i] == pattern(set * 100 + j, i);
        if (fd >= 0)
            close(int(fd));
        wrong += !ok;
    }
    return wrong;
}

// Rewrites (truncating) and fsyncs the churn files in turn until a byte arrives on the pipe;
// prints how many fsyncs failed.
[[noreturn]] void churn(int stop)
{
    unsigned long failed = 0, done = 0;
    char c;
    for (unsigned long k = 0; read(stop, &c, 1) != 1; k++) {
        unsigned j = unsigned(k % CHURN_FILES);
        for (unsigned i = 0; i < CHURN_WORDS; i++)
            file_buf[i] = pattern(300 + j, i);
        long fd = open(churn_path(j), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        bool ok = fd >= 0 && write(int(fd), file_buf, CHURN_WORDS * 4) == long(CHURN_WORDS * 4) &&
                  syscall(__NR_fsync, fd) == 0;
        if (fd >= 0)
            close(int(fd));
        failed += !ok;
        done++;
    }
    printf("ext4buddy: churn rewrites %s, failed %lu\n", done >= CHURN_FILES ? "all files" : "few", failed);
    exit(failed ? 1 : 0);
}

unsigned churn_wrong()
{
    unsigned wrong = 0;
    for (unsigned j = 0; j < CHURN_FILES; j++) {
        long fd = open(churn_path(j), O_RDONLY);
        bool ok = fd >= 0 && read(int(fd), file_buf, CHURN_WORDS * 4) == long(CHURN_WORDS * 4);
        for (unsigned i = 0; ok && i < CHURN_WORDS; i++)
            ok = file_buf[i] == pattern(300 + j, i);
        if (fd >= 0)
            close(int(fd));
        wrong += !ok;
    }
    return wrong;
}

// Maps and fills anonymous memory of one and a half times MemAvailable, checks it, and lets it
// go; with churn, a child rewrites files meanwhile.
void hog(bool with_churn)
{
    const char *vm = read_text("/proc/vmstat");
    long pswpout_before = text_field(vm, "pswpout");
    long avail_kb = text_field(read_text("/proc/meminfo"), "MemAvailable");
    unsigned long bytes = (unsigned long)(avail_kb * 3 / 2) * 1024 & ~(PAGE - 1);
    long m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ(m > 0 || m < -4095, true);
    if (!(m > 0 || m < -4095))
        return;
    int stop[2] = {-1, -1};
    long child = -1;
    if (with_churn) {
        CHECK_EQ(pipe2(stop, O_NONBLOCK), 0l);
        child = fork();
        if (child == 0)
            churn(stop[0]);
        CHECK_EQ(child > 0, true);
    }
    unsigned *w = reinterpret_cast<unsigned *>(m);
    for (unsigned long i = 0; i < bytes / 4; i++)
        w[i] = pattern(7, i);
    unsigned long bad = 0;
    for (unsigned long i = 0; i < bytes / 4; i += PAGE / 4)
        bad += w[i] != pattern(7, i);
    if (child > 0) {
        CHECK_EQ(write(stop[1], "s", 1), 1l);
        int status = -1;
        CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
        printf("ext4buddy: churn status %d\n", status);
        close(stop[0]);
        close(stop[1]);
    }
    printf("ext4buddy: hog words wrong %lu\n", bad);
    printf("ext4buddy: pswpout grew %s\n", text_field(read_text("/proc/vmstat"), "pswpout") > pswpout_before ? "yes" : "no");
    CHECK_EQ(munmap(reinterpret_cast<char *>(m), bytes), 0l);
}

long swapon(const char *path, long flags) { return syscall(__NR_swapon, long(path), flags); }
long swapoff(const char *path) { return syscall(__NR_swapoff, long(path)); }

} // namespace

int main(int argc, char **argv, char **)
{
    // "-- SEED", or "-- SEED churn" for the second round of pressure with files rewritten.
    seed = 1;
    bool with_churn = argc > 2 && !strcmp(argv[argc - 1], "churn");
    if (argc > 1) {
        seed = 0;
        for (const char *p = argv[with_churn ? argc - 2 : argc - 1]; *p >= '0' && *p <= '9'; p++)
            seed = seed * 10 + unsigned(*p - '0');
    }
    printf("ext4buddy: seed %u\n", seed);
    check_case("mounts");
    // The kernel has mounted devtmpfs on the root's /dev already.
    long dev = mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    CHECK_EQ(dev == 0 || dev == -long(EBUSY), true);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    if (!wait_for("/dev/mmcblk0p2")) {
        printf("ext4buddy: no partitions\n");
        check_case(nullptr);
        return check_summary("ext4buddy");
    }
    check_case("statistics on");
    long sfd = open("/sys/fs/ext4/mmcblk0p1/mb_stats", O_WRONLY);
    CHECK_EQ(sfd >= 0, true);
    CHECK_EQ(write(int(sfd), "1", 1), 1l);
    close(int(sfd));
    check_case("swapon");
    CHECK_EQ(swapon("/dev/mmcblk0p2", SWAP_FLAG_PREFER | 3), 0l);

    check_case("first files");
    CHECK_EQ(mkdir("/var/bd", 0755), 0l);
    printf("ext4buddy: first set failed %u\n", write_set(1));
    syscall(__NR_sync);
    // Reading the records builds the groups no allocation has touched yet; after that every
    // group is built.
    print_lines("ext4buddy", "before", read_text(groups_path));
    long gen_before = buddies_generated();
    printf("ext4buddy: generated before %s\n", gen_before > 0 ? "positive" : "none");

    check_case("memory hog");
    hog(false);
    // The records keep their counts while the pages are gone: reading them builds nothing.
    print_lines("ext4buddy", "after hog", read_text(groups_path));
    long gen_hog = buddies_generated();
    printf("ext4buddy: generated by reading %ld\n", gen_hog - gen_before);

    check_case("second files");
    for (unsigned j = 0; j < FILES; j += 2)
        CHECK_EQ(unlink(file_path(1, j)), 0l);
    printf("ext4buddy: second set failed %u\n", write_set(2));
    syscall(__NR_sync);
    long gen_after = buddies_generated();
    printf("ext4buddy: rebuilt %s (%ld)\n", gen_after > gen_hog ? "yes" : "no", gen_after - gen_hog);

    // The pressure again, now with a child rewriting files meanwhile: their old blocks wait for
    // the commit while pages are reclaimed.
    if (with_churn) {
        check_case("memory hog with writes");
        hog(true);
        printf("ext4buddy: churn files wrong %u\n", churn_wrong());
    }
    printf("ext4buddy: first set wrong %u\n", wrong_in_set(1, true));
    printf("ext4buddy: second set wrong %u\n", wrong_in_set(2, false));
    printf("ext4buddy: swapoff %ld\n", swapoff("/dev/mmcblk0p2"));
    syscall(__NR_sync);
    print_lines("ext4buddy", "end", read_text(groups_path));
    check_case(nullptr);
    int status = check_summary("ext4buddy");
    syscall(__NR_sync);
    rt_power_off();
    return status;
}

// Pages out to swap and back, as the first program: enables the SD card's partition 2 (a swap
// area made on the host), writes a tmpfs file and then maps anonymous memory of one and a half
// times MemAvailable, both filled with a pattern made from the seed given after "--"; a child
// forked after the fill checks pages it shares with its parent; everything is read back, the
// swap counters of /proc/vmstat are printed before and after, then half of the mapping goes and
// swapoff brings the rest back, which is read once more.
//
// "-- SEED root" is the run with the root file system on the card's partition 1 (ext4): while
// the mapping is filled, a child writes and fsyncs files of 16 KiB under /var/mp, over and over,
// so that the journal commits while memory runs out and pages go to swap; after the read-back
// every file is read again and the root must still be mounted read-write.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/node.h>
#include <rt/sys.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/unistd.h>

#include "bench_count.h"
#include "proc_text.h"

namespace {

constexpr long SWAP_FLAG_PREFER = 0x8000;
constexpr unsigned long PAGE = 4096;

long swapon(const char *path, long flags) { return syscall(__NR_swapon, long(path), flags); }
long swapoff(const char *path) { return syscall(__NR_swapoff, long(path)); }

unsigned seed;
// The pattern word of word index i of a stream: never the same for neighbouring words.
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

// Words of [first, end) that differ from the pattern.
unsigned long check_words(const unsigned *w, unsigned stream, unsigned long first, unsigned long end)
{
    unsigned long bad = 0;
    for (unsigned long i = first; i < end; i++)
        if (w[i] != pattern(stream, i))
            bad++;
    return bad;
}

struct counters {
    long pswpout, pswpin, pgmajfault;
};

counters vmstat(const char *when)
{
    const char *t = read_text("/proc/vmstat");
    counters c = {text_field(t, "pswpout"), text_field(t, "pswpin"), text_field(t, "pgmajfault")};
    printf("swapio: vmstat %s pswpout %ld pswpin %ld pgmajfault %ld\n", when, c.pswpout, c.pswpin, c.pgmajfault);
    return c;
}

// The Used column of the area's line in /proc/swaps, or -1 without one.
long swaps_used()
{
    const char *t = read_text("/proc/swaps");
    const char *line = strstr(t, "/dev/mmcblk0p2");
    if (!line)
        return -1;
    // Name, type, size, used.
    int tabs = 0;
    const char *p = line;
    while (*p && *p != '\n') {
        if (*p == '\t') {
            while (*p == '\t')
                p++;
            if (++tabs == 3)
                break;
            continue;
        }
        p++;
    }
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// The card's files of the root run: file j holds 16 KiB of stream 16 + j.
constexpr unsigned CARD_FILES = 200, CARD_WORDS = 4096;
unsigned card_buf[CARD_WORDS];

const char *card_path(unsigned j)
{
    static char path[32];
    snprintf(path, sizeof path, "/var/mp/w%u", j);
    return path;
}

// Writes and fsyncs the card's files in turn until a byte arrives on the pipe; prints how many
// fsyncs returned 0 and how many failed.
[[noreturn]] void card_writer(int stop)
{
    unsigned long synced = 0, failed = 0;
    char c;
    for (unsigned long k = 0; read(stop, &c, 1) != 1; k++) {
        unsigned j = unsigned(k % CARD_FILES);
        for (unsigned i = 0; i < CARD_WORDS; i++)
            card_buf[i] = pattern(16 + j, i);
        long fd = open(card_path(j), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        bool ok = fd >= 0 && write(int(fd), card_buf, sizeof card_buf) == long(sizeof card_buf) &&
                  syscall(__NR_fsync, fd) == 0;
        if (fd >= 0)
            close(int(fd));
        ok ? synced++ : failed++;
    }
    printf("swapio: card writer fsyncs %s, failed %lu\n", synced >= CARD_FILES ? "all files" : "few", failed);
    exit(failed ? 1 : 0);
}

// Files of the card that differ from their pattern.
unsigned card_files_wrong()
{
    unsigned wrong = 0;
    for (unsigned j = 0; j < CARD_FILES; j++) {
        long fd = open(card_path(j), O_RDONLY);
        bool ok = fd >= 0 && read(int(fd), card_buf, sizeof card_buf) == long(sizeof card_buf);
        for (unsigned i = 0; ok && i < CARD_WORDS; i++)
            ok = card_buf[i] == pattern(16 + j, i);
        if (fd >= 0)
            close(int(fd));
        wrong += !ok;
    }
    return wrong;
}

// Whether the root is still mounted read-write (its line in /proc/mounts).
bool root_writable()
{
    const char *line = strstr(read_text("/proc/mounts"), " / ext4 ");
    return line && !strncmp(line + 8, "rw", 2);
}

} // namespace

int main(int argc, char **argv, char **)
{
    // "-- SEED", or "-- SEED bench-fill" / "-- SEED bench-read" for the benchmark: only the
    // mapping is filled (and read back), then the console powers off.
    seed = 1;
    const char *bench = nullptr;
    bool root = argc > 2 && !strcmp(argv[argc - 1], "root");
    if (argc > 2 && !strncmp(argv[argc - 1], "bench-", 6))
        bench = argv[argc - 1] + 6;
    if (argc > 1) {
        seed = 0;
        for (const char *p = argv[bench || root ? argc - 2 : argc - 1]; *p >= '0' && *p <= '9'; p++)
            seed = seed * 10 + unsigned(*p - '0');
    }
    printf("swapio: seed %u\n", seed);
    check_case("mounts");
    // With the root on the card the kernel has mounted devtmpfs on its /dev already.
    long dev = mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    CHECK_EQ(dev == 0 || (root && dev == -long(EBUSY)), true);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, nullptr), 0l);
    if (!wait_for("/dev/mmcblk0p2")) {
        printf("swapio: no partitions\n");
        check_case(nullptr);
        return check_summary("swapio");
    }

    // Address readahead is on; "0" turns it off.
    check_case("vma_ra_enabled");
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    const char *ra = "/sys/kernel/mm/swap/vma_ra_enabled";
    printf("swapio: vma_ra_enabled %s", read_text(ra));
    long ra_fd = open(ra, O_WRONLY);
    CHECK_EQ(ra_fd >= 0, true);
    CHECK_EQ(write(int(ra_fd), "0", 1), 1l);
    CHECK_EQ(write(int(ra_fd), "maybe", 5), -long(EINVAL));
    close(int(ra_fd));
    printf("swapio: vma_ra_enabled after 0 %s", read_text(ra));
    ra_fd = open(ra, O_WRONLY);
    CHECK_EQ(write(int(ra_fd), "1", 1), 1l);
    close(int(ra_fd));
    check_case("swapon");
    CHECK_EQ(swapon("/dev/mmcblk0p2", SWAP_FLAG_PREFER | 3), 0l);
    long avail_kb = text_field(read_text("/proc/meminfo"), "MemAvailable");
    printf("swapio: MemAvailable %ld kB\n", avail_kb);
    counters before = vmstat("before");

    // A tmpfs file of a sixteenth of what is available, written before the mapping pushes it
    // out.
    check_case("tmpfs file");
    unsigned long file_words = (unsigned long)(avail_kb / 16) * 1024 / 4;
    long fd = open("/tmp/pattern", O_RDWR | O_CREAT, 0600);
    CHECK_EQ(fd >= 0, true);
    static unsigned buf[1024];
    for (unsigned long w = 0; fd >= 0 && w < file_words; w += 1024) {
        for (unsigned k = 0; k < 1024; k++)
            buf[k] = pattern(2, w + k);
        CHECK_EQ(pwrite64(int(fd), buf, sizeof(buf), long(w * 4)), long(sizeof(buf)));
    }

    check_case("anonymous mapping");
    unsigned long bytes = (unsigned long)(avail_kb * 3 / 2) * 1024 & ~(PAGE - 1);
    unsigned long words = bytes / 4;
    printf("swapio: mapping %lu kB\n", bytes / 1024);
    long m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ(m > 0 || m < -4095, true);
    unsigned *w = reinterpret_cast<unsigned *>(m);
    int stop[2] = {-1, -1};
    long writer = -1;
    if (root) {
        check_case("card writer");
        CHECK_EQ(mkdir("/var/mp", 0755), 0l);
        CHECK_EQ(pipe2(stop, O_NONBLOCK), 0l);
        writer = fork();
        if (writer == 0)
            card_writer(stop[0]);
        CHECK_EQ(writer > 0, true);
    }
    bench_count::span fill_span;
    fill_span.start();
    for (unsigned long i = 0; i < words; i++)
        w[i] = pattern(1, i);
    fill_span.stop();
    if (bench) {
        // The fill and the read-back, each counted between two time-base reads (bench_count.h):
        // the idle time while the card works is in the counts.
        counters filled = vmstat("bench-filled");
        if (!strcmp(bench, "read")) {
            bench_count::span read_span;
            read_span.start();
            unsigned long wrong = check_words(w, 1, 0, words);
            read_span.stop();
            counters read = vmstat("bench-read");
            printf("swapio: bench read wrong %lu pswpin %ld pgmajfault %ld\n", wrong, read.pswpin - filled.pswpin,
                   read.pgmajfault - filled.pgmajfault);
            printf("swapio: bench counted read %lu guest instructions\n",
                   (unsigned long)read_span.ticks * bench_count::instructions_per_tick);
        }
        printf("swapio: bench pswpout %ld\n", filled.pswpout - before.pswpout);
        printf("swapio: bench counted fill %lu guest instructions\n",
               (unsigned long)fill_span.ticks * bench_count::instructions_per_tick);
        rt_power_off();
    }
    long used = swaps_used();
    printf("swapio: used after fill %s\n", used > 0 ? "positive" : "zero");

    check_case("fork");
    long pid = fork();
    if (pid == 0) {
        // The first pages were the first to go out: shared with the parent through swap.
        unsigned long bad = check_words(w, 1, 0, 64 * PAGE / 4);
        exit(bad ? 1 : 0);
    }
    CHECK_EQ(pid > 0, true);
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    printf("swapio: child status %d\n", status);

    check_case("read back");
    unsigned long bad = check_words(w, 1, 0, words);
    printf("swapio: anonymous words wrong %lu of %lu\n", bad, words);
    unsigned long fbad = 0;
    for (unsigned long i = 0; fd >= 0 && i < file_words; i += 1024) {
        CHECK_EQ(pread64(int(fd), buf, sizeof(buf), long(i * 4)), long(sizeof(buf)));
        for (unsigned k = 0; k < 1024; k++)
            fbad += buf[k] != pattern(2, i + k);
    }
    printf("swapio: tmpfs words wrong %lu of %lu\n", fbad, file_words);
    counters after = vmstat("after");
    printf("swapio: pswpout grew %s\n", after.pswpout > before.pswpout ? "yes" : "no");
    printf("swapio: pswpin grew %s\n", after.pswpin > before.pswpin ? "yes" : "no");
    printf("swapio: pgmajfault grew %s\n", after.pgmajfault > before.pgmajfault ? "yes" : "no");
    if (writer > 0) {
        check_case("card files");
        CHECK_EQ(write(stop[1], "s", 1), 1l);
        int wstatus = -1;
        CHECK_EQ(wait4(int(writer), &wstatus, 0, nullptr), writer);
        printf("swapio: card writer status %d\n", wstatus);
        printf("swapio: card files wrong %u of %u\n", card_files_wrong(), CARD_FILES);
        printf("swapio: root read-write %s\n", root_writable() ? "yes" : "no");
        syscall(__NR_sync);
    }

    check_case("swapoff");
    // Half the mapping goes so that what is left fits in memory.
    unsigned long keep = (bytes / 2) & ~(PAGE - 1);
    CHECK_EQ(munmap(reinterpret_cast<char *>(m) + keep, bytes - keep), 0l);
    printf("swapio: used before swapoff %s\n", swaps_used() > 0 ? "positive" : "zero");
    printf("swapio: swapoff %ld\n", swapoff("/dev/mmcblk0p2"));
    printf("swapio: listed after swapoff %s\n", swaps_used() < 0 ? "no" : "yes");
    print_lines("swapio", "swaps", read_text("/proc/swaps"));
    bad = check_words(w, 1, 0, keep / 4);
    printf("swapio: after swapoff words wrong %lu of %lu\n", bad, keep / 4);
    fbad = 0;
    for (unsigned long i = 0; fd >= 0 && i < file_words; i += 1024) {
        CHECK_EQ(pread64(int(fd), buf, sizeof(buf), long(i * 4)), long(sizeof(buf)));
        for (unsigned k = 0; k < 1024; k++)
            fbad += buf[k] != pattern(2, i + k);
    }
    printf("swapio: after swapoff tmpfs words wrong %lu\n", fbad);
    if (fd >= 0)
        close(int(fd));
    check_case(nullptr);
    return check_summary("swapio");
}

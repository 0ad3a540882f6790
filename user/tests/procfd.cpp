// A process's descriptor and address-space files from user space, as /init: it mounts proc,
// opens a pipe, an eventfd and a locked file, lists /proc/self/fd and reads its links, reads
// the fdinfo of the console, the eventfd and the locked file, grows its heap, reads "maps",
// writes one page of a fresh anonymous mapping and reads that area's "smaps" lines, the
// "smaps_rollup" header and the pagemap entries of the written and the untouched page.  Then
// the console powers off.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/mman.h>

namespace {

constexpr int O_RDONLY_ = 0;

long read_file(const char *path, char *buf, unsigned long size)
{
    long fd = open(path, O_RDONLY_);
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long n = read(int(fd), buf + total, size - 1 - unsigned(total));
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0 || unsigned(total + n) == size - 1) {
            total += n;
            break;
        }
        total += n;
    }
    close(int(fd));
    buf[total > 0 ? total : 0] = 0;
    return total;
}

// The line of text that contains what, copied into out (without its newline); false if none.
bool line_with(const char *text, const char *what, char *out, unsigned long size)
{
    const char *p = strstr(text, what);
    if (!p)
        return false;
    const char *s = p;
    while (s > text && s[-1] != '\n')
        s--;
    const char *e = p;
    while (*e && *e != '\n')
        e++;
    unsigned long n = (unsigned long)(e - s);
    if (n >= size)
        n = size - 1;
    memcpy(out, s, n);
    out[n] = 0;
    return true;
}

// The value of a "Label:   N kB" line at or after from.
long kb_of(const char *from, const char *label)
{
    const char *p = strstr(from, label);
    if (!p)
        return -1;
    p += strlen(label);
    while (*p == ' ')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

} // namespace

int main(int, char **, char **)
{
    long r = mount("proc", "/proc", "proc", 0, nullptr);
    printf("procfd: mount proc %ld\n", r);
    CHECK_EQ(r, 0l);

    int p[2] = {-1, -1};
    CHECK_EQ(pipe2(p, 0), 0l);
    long efd = eventfd2(7, 0);
    long lf = open("/init", O_RDONLY_);
    CHECK_EQ(efd, 5l);
    CHECK_EQ(lf, 6l);
    CHECK_EQ(flock(int(lf), 2), 0l);

    // The descriptor list, in order.
    static char list[256];
    list[0] = 0;
    long dfd = open("/proc/self/fd", O_RDONLY_ | 040000);
    CHECK(dfd >= 0);
    alignas(8) char dbuf[1024];
    for (;;) {
        long got = getdents64(int(dfd), dbuf, sizeof dbuf);
        CHECK(got >= 0);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            auto *d = reinterpret_cast<dirent64 *>(dbuf + off);
            off += d->d_reclen;
            if (strlen(list) + strlen(d->d_name) + 2 < sizeof list) {
                strcat(list, " ");
                strcat(list, d->d_name);
            }
        }
    }
    close(int(dfd));
    printf("procfd: fd list:%s\n", list);
    // 7 is the directory being listed.
    CHECK_STR(list, " . .. 0 1 2 3 4 5 6 7");

    char link[128];
    const char *links[] = {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2", "/proc/self/fd/3",
                           "/proc/self/fd/4"};
    for (const char *l : links) {
        long n = readlink(l, link, sizeof link - 1);
        link[n > 0 ? n : 0] = 0;
        printf("procfd: %s -> %s\n", l + 11, link);
        if (l[14] <= '2')
            CHECK_STR(link, "/dev/console");
        else
            CHECK(!strncmp(link, "pipe:[", 6) && link[n - 1] == ']');
    }

    static char text[16384];
    long n = read_file("/proc/self/fdinfo/0", text, sizeof text);
    printf("procfd: fdinfo 0 %ld:\n%s", n, text);
    CHECK(!strncmp(text, "pos:\t0\nflags:\t0", 15));
    CHECK(strstr(text, "\nmnt_id:\t") != nullptr);
    CHECK(strstr(text, "\nino:\t") != nullptr);
    read_file("/proc/self/fdinfo/5", text, sizeof text);
    char line[160];
    CHECK(line_with(text, "eventfd-count:", line, sizeof line));
    printf("procfd: fdinfo 5: %s\n", line);
    CHECK(strstr(line, " 7") != nullptr);
    read_file("/proc/self/fdinfo/6", text, sizeof text);
    CHECK(line_with(text, "lock:\t", line, sizeof line));
    printf("procfd: fdinfo 6: %s\n", line);
    CHECK(strstr(line, "FLOCK") != nullptr);

    // Heap, text, stack and the special mappings in "maps".
    long cur = brk(nullptr);
    long grown = brk(reinterpret_cast<void *>(cur + 8192));
    CHECK_EQ(grown, cur + 8192);
    *reinterpret_cast<volatile char *>(cur) = 1;
    n = read_file("/proc/self/maps", text, sizeof text);
    CHECK(n > 0);
    const char *names[] = {"r-xp", "[heap]", "[stack]", "[vvar]", "[vdso]"};
    for (const char *w : names) {
        bool found = line_with(text, w, line, sizeof line);
        printf("procfd: maps %s: %s\n", w, found ? line : "(none)");
        CHECK(found);
    }
    CHECK(line_with(text, "r-xp", line, sizeof line) && strstr(line, " /init") != nullptr);

    // One written page of a fresh two-page mapping.
    long a = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(a > 0 || a < -4095);
    *reinterpret_cast<volatile char *>(a) = 2;
    char start[16];
    snprintf(start, sizeof start, "%08lx-", (unsigned long)a);
    n = read_file("/proc/self/smaps", text, sizeof text);
    const char *area = strstr(text, start);
    CHECK(area != nullptr);
    if (area) {
        long size = kb_of(area, "\nSize:"), rss = kb_of(area, "\nRss:"), anon = kb_of(area, "\nAnonymous:");
        printf("procfd: smaps %s Size %ld Rss %ld Anonymous %ld\n", start, size, rss, anon);
        CHECK_EQ(size, 8l);
        CHECK_EQ(rss, 4l);
        CHECK_EQ(anon, 4l);
    }
    read_file("/proc/self/smaps_rollup", text, sizeof text);
    CHECK(line_with(text, "[rollup]", line, sizeof line));
    printf("procfd: rollup: %s\n", line);

    long pm = open("/proc/self/pagemap", O_RDONLY_);
    CHECK(pm >= 0);
    unsigned long long e[2] = {1, 1};
    n = pread64(int(pm), e, sizeof e, (long long)((unsigned long)a / 4096) * 8);
    printf("procfd: pagemap %ld: present %d, untouched %llx\n", n, int(e[0] >> 63), e[1]);
    CHECK_EQ(n, 16l);
    CHECK_EQ(e[0] >> 63, 1ull);
    CHECK_EQ(e[1], 0ull);
    CHECK_EQ(pread64(int(pm), e, 8, 12), -long(EINVAL));

    // 8 MiB from position 0 ask for 2^20 pages, up to exactly 2^32: the read gives the entries
    // of the whole user address space (it ends at 0xafc00000), the written page's among them.
    const unsigned long whole = 0x800000ul; // 8 MiB: 2^20 entries
    const long want = long(0xafc00000ul / 4096 * 8);
    long big = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(big > 0 || big < -4095);
    if (big > 0 || big < -4095) {
        const auto *all = reinterpret_cast<const unsigned long long *>(big);
        n = pread64(int(pm), reinterpret_cast<void *>(big), whole, 0);
        printf("procfd: pagemap of %lu bytes at 0: %ld (present %d, untouched %llx)\n", whole, n,
               n == want ? int(all[(unsigned long)a / 4096] >> 63) : -1,
               n == want ? all[(unsigned long)a / 4096 + 1] : ~0ull);
        CHECK_EQ(n, want);
        if (n == want) {
            CHECK_EQ(all[(unsigned long)a / 4096] >> 63, 1ull);
            CHECK_EQ(all[(unsigned long)a / 4096 + 1], 0ull);
        }
        munmap(reinterpret_cast<void *>(big), whole);
    }
    close(int(pm));

    check_summary("procfd");
    rt_power_off();
    return 1;
}

// The memory figures of /proc/meminfo and /proc/vmstat across work that ends, run on the
// console: the kernel-stack figure after 500 processes forked and reaped, then every figure
// of both files before and after a few hundred processes, pipes, mappings and files made and
// taken down again.  A figure of what is in use must come back (cumulative event counts only
// grow, the page and slab caches may keep what they read); the program prints each figure that
// moved; none of those may end higher than it started.  It runs as /init (and then powers the console off) or from the suite.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/mman.h>

namespace {

constexpr const char *PROC = "/tmp/counters-proc";

struct figure {
    char name[40];
    long value;
};

struct figures {
    figure f[160];
    int n = 0;

    const figure *find(const char *name) const
    {
        for (int i = 0; i < n; i++)
            if (!strcmp(f[i].name, name))
                return &f[i];
        return nullptr;
    }
    long value(const char *name) const
    {
        const figure *x = find(name);
        return x ? x->value : -1;
    }
};

char text[8192];

// Appends the "name value" or "Name:   value kB" lines of a proc file.
void read_figures(const char *file, figures *out)
{
    char path[64];
    snprintf(path, sizeof path, "%s/%s", PROC, file);
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    if (fd < 0)
        return;
    long len = 0, n;
    while ((n = read(int(fd), text + len, sizeof(text) - 1 - unsigned(len))) > 0)
        len += n;
    close(int(fd));
    text[len > 0 ? len : 0] = 0;
    for (char *line = text; *line && out->n < 160;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        figure &g = out->f[out->n];
        unsigned k = 0;
        while (line[k] && line[k] != ' ' && line[k] != ':' && k < sizeof(g.name) - 1) {
            g.name[k] = line[k];
            k++;
        }
        g.name[k] = 0;
        const char *p = line + k;
        while (*p == ':' || *p == ' ')
            p++;
        long v = 0;
        bool digits = false;
        for (; *p >= '0' && *p <= '9'; p++, digits = true)
            v = v * 10 + (*p - '0');
        g.value = v;
        if (digits && k)
            out->n++;
        if (!end)
            break;
        line = end + 1;
    }
}

figures snapshot()
{
    figures s;
    read_figures("meminfo", &s);
    read_figures("vmstat", &s);
    return s;
}

// The tasks alive: the numbered directories of the proc instance (each process's threads
// under it; every process here has one).
long tasks_alive()
{
    long fd = open(PROC, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    static char buf[2048];
    long count = 0, n;
    while ((n = getdents64(int(fd), buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            if (d->d_name[0] >= '1' && d->d_name[0] <= '9')
                count++;
            off += d->d_reclen;
        }
    }
    close(int(fd));
    return count;
}

void pause_briefly()
{
    old_timespec32 t = {0, 20 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

long reap(int pid)
{
    int status = 0;
    return wait4(pid, &status, 0, nullptr);
}

void kernel_stacks()
{
    check_case("kernel stacks");
    long tasks_before = tasks_alive();
    figures before = snapshot();
    for (int i = 0; i < 500; i++) {
        long pid = fork();
        if (pid == 0)
            exit(0);
        CHECK(pid > 0);
        if (pid > 0)
            CHECK_EQ(reap(int(pid)), pid);
    }
    // A reaped child may still be on its last steps after waking its parent: let it finish.
    pause_briefly();
    figures after = snapshot();
    long tasks_after = tasks_alive();
    long b = before.value("KernelStack"), a = after.value("KernelStack");
    printf("counters: KernelStack before %ld kB, after 500 processes %ld kB\n", b, a);
    CHECK(b > 0);
    // Only the stacks of tasks started meanwhile (kernel workers) may have been added: 8 KiB each.
    long live_stacks = tasks_after > tasks_before ? 8 * (tasks_after - tasks_before) : 0;
    if (a - b > live_stacks)
        printf("counters: KernelStack grew by %ld kB with %ld more tasks\n", a - b, tasks_after - tasks_before);
    CHECK(a - b <= live_stacks);
    check_case(nullptr);
}

// mmap's result is an address (above 2 GiB too) unless it is an error number.
bool mapped(long m) { return (unsigned long)m < -4096ul; }

// Processes, pipes, anonymous mappings and files, each made and taken down again.
void churn(int rounds)
{
    static char buf[4096];
    for (int i = 0; i < rounds; i++) {
        long pid = fork();
        if (pid == 0) {
            // A child that touches its own pages and exits.
            long m = mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped(m))
                memset(reinterpret_cast<void *>(m), 1, 16384);
            exit(0);
        }
        if (pid > 0)
            reap(int(pid));
        int fds[2];
        if (pipe2(fds, 0) == 0) {
            memset(buf, 'p', sizeof buf);
            write(fds[1], buf, sizeof buf);
            read(fds[0], buf, sizeof buf);
            close(fds[0]);
            close(fds[1]);
        }
        long m = mmap(nullptr, 32768, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped(m)) {
            memset(reinterpret_cast<void *>(m), 2, 32768);
            munmap(reinterpret_cast<void *>(m), 32768);
        }
        char path[48];
        snprintf(path, sizeof path, "/tmp/counters-%d", i);
        long fd = open(path, O_RDWR | O_CREAT, 0644);
        if (fd >= 0) {
            write(int(fd), buf, sizeof buf);
            close(int(fd));
            unlink(path);
        }
    }
}

// Figures of what is in use at a moment, which must come back once the work is gone (the
// kernel stacks are counted against the tasks alive above).
const char *const in_use[] = {
    "PageTables", "AnonPages", "Mapped", "Shmem", "Committed_AS", "Unevictable", "Mlocked",
    "nr_anon_pages", "nr_mapped", "nr_page_table_pages", "nr_shmem", "nr_mlock",
    "nr_unevictable", "nr_zone_unevictable", "nr_anon_transparent_hugepages", "nr_dirty", "nr_writeback",
    "nr_isolated_anon", "nr_isolated_file", "nr_zspages", "nr_bounce", "nr_free_cma",
};

void figures_come_back()
{
    check_case("figures come back");
    churn(20); // caches that stay once filled
    figures before = snapshot();
    churn(300);
    pause_briefly();
    figures after = snapshot();
    for (int i = 0; i < after.n; i++) {
        const figure *b = before.find(after.f[i].name);
        if (b && b->value != after.f[i].value)
            printf("counters: moved %s %ld -> %ld\n", after.f[i].name, b->value, after.f[i].value);
    }
    for (const char *name : in_use) {
        const figure *b = before.find(name), *a = after.find(name);
        if (!b || !a)
            continue;
        // Page tables of reaped processes may still be on their way back: lower is fine.
        if (a->value > b->value)
            printf("counters: %s did not come back: %ld -> %ld\n", name, b->value, a->value);
        CHECK(a->value <= b->value);
    }
    printf("counters: figures checked\n");
    check_case(nullptr);
}

} // namespace

int main(int, char **, char **)
{
    mkdir("/tmp", 01777);
    mkdir(PROC, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);
    kernel_stacks();
    figures_come_back();
    CHECK_EQ(umount2(PROC, 0), 0l);
    rmdir(PROC);
    int status = check_summary("counters");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

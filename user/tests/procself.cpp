// A process's own /proc files from user space, as /init: it runs itself again with two
// arguments and one environment entry, mounts proc, and reads back its "cmdline" and
// "environ", the terminating pair and page size of its "auxv", the header of "limits", its
// number at the start of "stat", the "cwd" and "exe" links, a renamed "comm", "oom_adj" after
// an "oom_score_adj" of 500, and a variable of its own through "mem" at the variable's address.
// Then, keeping "mem", "environ" and "auxv" open, it makes itself set-user-id root, becomes user
// 1000 in a child and runs itself again ("setid" and the three descriptors): the kept files still show the
// old address space (its memory gone: reads give 0 bytes; its auxiliary vector not marked
// secure), the files opened anew show the new one.  Then the console powers off.
// With the arguments "cmdline N" or "mem N" it is the benchmark instead: N reads of its own
// "cmdline" or N 4 KiB reads of its own memory through "mem" (pread64 at a fixed position), for
// a warm-up and then N and 4N rounds, each loop counted in the program (bench_count.h).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

#include "bench_count.h"

namespace {

char marker[] = "procself marker 0123456789";

// The whole file into buf (at most size bytes): the length, or the error.
long read_file(const char *path, char *buf, unsigned long size)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long n = read(int(fd), buf + total, size - unsigned(total));
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
        if (unsigned(total) == size)
            break;
    }
    close(int(fd));
    return total;
}

long write_file(const char *path, const char *text)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(int(fd), text, strlen(text));
    close(int(fd));
    return n;
}

// The bytes as text with each NUL shown as "\0".
void print_bytes(const char *label, const char *buf, long len)
{
    printf("procself: %s %ld: ", label, len);
    for (long i = 0; i < len; i++) {
        if (buf[i])
            printf("%c", buf[i]);
        else
            printf("\\0");
    }
    printf("\n");
}

// The value of the auxiliary vector's secure-mode entry (type 23), or -1 without one.
long secure_of(const char *buf, long n)
{
    const unsigned long *aux = reinterpret_cast<const unsigned long *>(buf);
    for (long i = 0; i + 1 < n / 4; i += 2)
        if (aux[i] == 23)
            return long(aux[i + 1]);
    return -1;
}

// After the set-user-id run: fds holds the descriptor numbers of the kept "mem", "environ" and
// "auxv" files as three digits.
int setid_run(const char *fds)
{
    long uid = syscall(__NR_getuid), euid = syscall(__NR_geteuid);
    printf("procself-setid: uid %ld euid %ld\n", uid, euid);
    CHECK_EQ(uid, 1000l);
    CHECK_EQ(euid, 0l);
    CHECK_EQ(long(strlen(fds)), 3l);
    int mem = fds[0] - '0', env = fds[1] - '0', aux = fds[2] - '0';
    static char buf[4096];
    long long at = (long long)reinterpret_cast<unsigned long>(marker);
    long old_mem = pread64(mem, buf, sizeof(marker), at);
    long old_env = read(env, buf, sizeof(buf));
    printf("procself-setid: kept mem %ld, kept environ %ld\n", old_mem, old_env);
    CHECK_EQ(old_mem, 0l);
    CHECK_EQ(old_env, 0l);
    long n = read(aux, buf, sizeof(buf));
    long old_secure = secure_of(buf, n);
    n = read_file("/proc/self/auxv", buf, sizeof(buf));
    long new_secure = secure_of(buf, n);
    printf("procself-setid: kept auxv secure %ld, new auxv secure %ld\n", old_secure, new_secure);
    CHECK_EQ(old_secure, 0l);
    CHECK_EQ(new_secure, 1l);
    long fd = open("/proc/self/mem", O_RDONLY);
    CHECK(fd >= 0);
    char got[sizeof(marker)] = {};
    n = pread64(int(fd), got, sizeof(got), at);
    printf("procself-setid: new mem %ld: %s\n", n, got);
    CHECK_EQ(n, long(sizeof(marker)));
    close(int(fd));
    n = read_file("/proc/self/environ", buf, sizeof(buf));
    print_bytes("setid environ", buf, n);
    CHECK_EQ(n, 13l);
    return check_summary("procself-setid");
}

static char bench_page[4096] __attribute__((aligned(4096))) = {1};

int bench(const char *what, const char *arg)
{
    long rounds = 0;
    for (const char *c = arg; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    long failed = mount("proc", "/proc", "proc", 0, nullptr) != 0;
    bool mem = what[0] == 'm';
    long fd = open(mem ? "/proc/self/mem" : "/proc/self/cmdline", O_RDONLY);
    failed += fd < 0;
    static char buf[4096];
    long long pos = mem ? (long long)(unsigned long)bench_page : 0;
    long want = mem ? 4096 : 0;
    if (!failed)
        failed = bench_count::run("procself_bench", what, rounds, [&](long k, bench_count::span &s) {
            long bad = 0;
            s.start();
            for (long i = 0; i < k; i++) {
                long n = pread64(int(fd), buf, sizeof(buf), pos);
                bad += mem ? n != want : n <= 0;
            }
            s.stop();
            return bad;
        });
    printf("procself_bench: %s %ld rounds, %ld failed\n", what, rounds, failed);
    rt_power_off();
    return 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 3 && (!strcmp(argv[1], "cmdline") || !strcmp(argv[1], "mem")))
        return bench(argv[1], argv[2]);
    if (argc == 3 && !strcmp(argv[1], "setid"))
        return setid_run(argv[2]);
    if (argc == 1) {
        char arg1[] = "alpha", arg2[] = "beta", env1[] = "PROCTEST=one";
        char *args[] = {argv[0], arg1, arg2, nullptr};
        char *envs[] = {env1, nullptr};
        long r = execve(argv[0], args, envs);
        printf("procself: execve %ld\n", r);
        rt_power_off();
        return 1;
    }
    CHECK_EQ(argc, 3);
    long r = mount("proc", "/proc", "proc", 0, nullptr);
    printf("procself: mount proc %ld\n", r);
    CHECK_EQ(r, 0l);

    static char buf[8192];
    long n = read_file("/proc/self/cmdline", buf, sizeof(buf));
    print_bytes("cmdline", buf, n);
    CHECK_EQ(n, 17l);
    CHECK(n == 17 && !memcmp(buf, "/init\0alpha\0beta\0", 17));

    n = read_file("/proc/self/environ", buf, sizeof(buf));
    print_bytes("environ", buf, n);
    CHECK_EQ(n, 13l);
    CHECK(n == 13 && !memcmp(buf, "PROCTEST=one\0", 13));

    // Pairs of words ending with the pair whose type is 0; the page size (type 6) among them.
    n = read_file("/proc/self/auxv", buf, sizeof(buf));
    unsigned long *aux = reinterpret_cast<unsigned long *>(buf);
    long pairs = n / 8;
    unsigned long pagesz = 0;
    for (long i = 0; i < pairs; i++)
        if (aux[2 * i] == 6)
            pagesz = aux[2 * i + 1];
    bool ends = n > 0 && n % 8 == 0 && aux[2 * (pairs - 1)] == 0;
    printf("procself: auxv %ld bytes, ends with type 0=%d, page size %lu\n", n, ends ? 1 : 0, pagesz);
    CHECK(ends);
    CHECK_EQ(pagesz, 4096ul);

    n = read_file("/proc/self/limits", buf, sizeof(buf) - 1);
    CHECK(n > 0);
    buf[n > 0 ? n : 0] = '\0';
    char *eol = buf;
    while (*eol && *eol != '\n')
        eol++;
    *eol = '\0';
    printf("procself: limits header: %s|\n", buf);
    CHECK_STR(buf, "Limit                     Soft Limit           Hard Limit           Units     ");

    n = read_file("/proc/self/stat", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = '\0';
    long pid = getpid(), first = 0;
    for (char *c = buf; *c >= '0' && *c <= '9'; c++)
        first = first * 10 + (*c - '0');
    printf("procself: stat pid %ld getpid %ld\n", first, pid);
    CHECK_EQ(first, pid);

    // Read inside the read call itself: its number (3) and six arguments, then the stack and
    // instruction pointers.
    n = read_file("/proc/self/syscall", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = '\0';
    long nr = 0, fields = 0;
    for (char *c = buf; *c >= '0' && *c <= '9'; c++)
        nr = nr * 10 + (*c - '0');
    for (char *c = buf; *c; c++)
        fields += *c == ' ';
    printf("procself: syscall number %ld, %ld fields\n", nr, fields + 1);
    CHECK_EQ(nr, 3l);
    CHECK_EQ(fields + 1, 9l);

    char link[256];
    n = readlink("/proc/self/cwd", link, sizeof(link) - 1);
    link[n > 0 ? n : 0] = '\0';
    printf("procself: cwd %ld: %s\n", n, link);
    CHECK_STR(link, "/");
    n = readlink("/proc/self/exe", link, sizeof(link) - 1);
    link[n > 0 ? n : 0] = '\0';
    printf("procself: exe %ld: %s\n", n, link);
    CHECK_STR(link, "/init");

    CHECK_EQ(write_file("/proc/self/comm", "renamed"), 7l);
    n = read_file("/proc/self/comm", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = '\0';
    print_bytes("comm", buf, n);
    CHECK_STR(buf, "renamed\n");

    CHECK_EQ(write_file("/proc/self/oom_score_adj", "500"), 3l);
    n = read_file("/proc/self/oom_score_adj", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = '\0';
    CHECK_STR(buf, "500\n");
    n = read_file("/proc/self/oom_adj", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = '\0';
    print_bytes("oom_adj after oom_score_adj 500", buf, n);
    CHECK_STR(buf, "8\n");
    CHECK_EQ(write_file("/proc/self/oom_score_adj", "1001"), -long(EINVAL));

    // Our own variable through the memory file, at its address.
    long fd = open("/proc/self/mem", O_RDWR);
    CHECK(fd >= 0);
    long long at = -1;
    unsigned long addr = reinterpret_cast<unsigned long>(marker);
    CHECK_EQ(_llseek(int(fd), 0, addr, &at, 0), 0l);
    char got[sizeof(marker)] = {};
    n = read(int(fd), got, sizeof(got));
    printf("procself: mem at 0x%lx %ld: %s\n", addr, n, got);
    CHECK_EQ(n, long(sizeof(marker)));
    CHECK(!memcmp(got, marker, sizeof(marker)));
    // An unmapped address: nothing to transfer.
    CHECK_EQ(lseek(int(fd), 0x1000, 0), 0x1000l);
    CHECK_EQ(read(int(fd), got, 4), -long(EIO));
    close(int(fd));

    // Files that keep the address space, opened before a set-user-id run.  A child does it:
    // the first process shares its file-system context with the kernel's threads, and an exec
    // with a shared context does not change ids.
    CHECK_EQ(syscall(__NR_chmod, (long)"/init", 04755), 0l);
    long child = fork();
    if (child == 0) {
        long kept[3] = {open("/proc/self/mem", O_RDONLY), open("/proc/self/environ", O_RDONLY),
                        open("/proc/self/auxv", O_RDONLY)};
        char fds[4] = {};
        for (int i = 0; i < 3; i++)
            fds[i] = kept[i] >= 0 && kept[i] < 10 ? char('0' + kept[i]) : 'x';
        syscall(__NR_setuid, 1000);
        char setid[] = "setid", env1[] = "PROCTEST=two";
        char *args[] = {argv[0], setid, fds, nullptr};
        char *envs[] = {env1, nullptr};
        r = execve(argv[0], args, envs);
        printf("procself: set-user-id execve %ld\n", r);
        exit(1);
    }
    int status = -1;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    printf("procself: set-user-id child status %d\n", status);
    CHECK_EQ(status, 0);
    check_summary("procself");
    rt_power_off();
    return 1;
}

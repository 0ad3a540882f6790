// Network namespaces as user space sees them on a booted console: the initial namespace's "ns"
// link, a forked child that unshares a namespace of its own with its own /proc/net tree and
// "net/core" settings (the per-namespace ones writable, the global buffer sizes read-only),
// the limit of the user's namespace count, setns back through process 1's link and into a
// namespace without the right to, refused sysctl writes, and a new namespace made again once
// the child's was cleaned up.  The program mounts a proc instance of its own; it runs as /init
// (and then powers the console off) or from another program.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/wait.h>

namespace {

constexpr const char *PROC = "/tmp/netns-proc";
constexpr long NEWNET = 0x40000000;

// The text of a file (its first line without the newline), or the error.
long read_text(const char *name, char *buf, unsigned long size)
{
    char path[128];
    snprintf(path, sizeof path, "%s/%s", PROC, name);
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = read(int(fd), buf, size - 1);
    close(int(fd));
    if (n < 0)
        return n;
    buf[n] = '\0';
    char *nl = strchr(buf, '\n');
    if (nl)
        *nl = '\0';
    return n;
}

// Writes the text to a file: the bytes written or the error of the open or the write.
long write_text(const char *name, const char *text)
{
    char path[128];
    snprintf(path, sizeof path, "%s/%s", PROC, name);
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(int(fd), text, strlen(text));
    close(int(fd));
    return n;
}

long ns_link(const char *who, char *buf, unsigned long size)
{
    char path[96];
    snprintf(path, sizeof path, "%s/%s/ns/net", PROC, who);
    long n = readlink(path, buf, size - 1);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

bool is_dir(const char *name)
{
    char path[96];
    snprintf(path, sizeof path, "%s/%s", PROC, name);
    struct stat64 st = {};
    return stat64(path, &st) == 0 && (st.st_mode & 0170000) == 0040000;
}

// A child that unshares a network namespace and reports the result as its exit status (0, or
// the error number).
long unshare_in_child()
{
    long pid = fork();
    if (pid == 0) {
        long r = syscall(__NR_unshare, NEWNET);
        exit(r == 0 ? 0 : int(-r));
    }
    int status = 0;
    if (pid < 0 || wait4(int(pid), &status, 0, nullptr) != pid)
        return -1;
    return (status >> 8) & 0xff;
}

// The child: a namespace of its own, its settings, the count limit, and the way back.
int child_main(const char *initial)
{
    long r = syscall(__NR_unshare, NEWNET);
    printf("netns: child unshare(CLONE_NEWNET) = %ld\n", r);
    CHECK_EQ(r, 0l);
    char link[64], text[64];
    CHECK(ns_link("self", link, sizeof link) > 0);
    printf("netns: child link %s, %s\n", link, strcmp(link, initial) ? "another namespace" : "the initial one");
    CHECK(strcmp(link, initial) != 0);
    CHECK(read_text("sys/net/core/somaxconn", text, sizeof text) > 0);
    printf("netns: child somaxconn %s\n", text);
    CHECK(strcmp(text, "4096") == 0);
    CHECK_EQ(write_text("sys/net/core/somaxconn", "1024\n"), 5l);
    CHECK(read_text("sys/net/core/somaxconn", text, sizeof text) > 0);
    printf("netns: child somaxconn after writing 1024: %s\n", text);
    CHECK(read_text("sys/net/core/wmem_max", text, sizeof text) > 0);
    long w = write_text("sys/net/core/wmem_max", "8192\n");
    printf("netns: child wmem_max %s, write %ld\n", text, w);
    CHECK(strcmp(text, "4194304") == 0);
    CHECK(w < 0);
    printf("netns: child /proc/net/stat is %s\n", is_dir("net/stat") ? "a directory" : "missing");
    // A second namespace is over the user's limit of one.
    long over = unshare_in_child();
    printf("netns: a grandchild's unshare past the limit fails with %ld\n", -over);
    CHECK_EQ(over, long(ENOSPC));
    // Without CAP_SYS_ADMIN process 1's namespace cannot be joined.
    char path[96];
    snprintf(path, sizeof path, "%s/1/ns/net", PROC);
    long pid = fork();
    if (pid == 0) {
        long fd = open(path, O_RDONLY);
        syscall(__NR_setresuid, 1000, 1000, 1000);
        long e = fd < 0 ? fd : syscall(__NR_setns, fd, NEWNET);
        exit(int(-e));
    }
    int status = 0;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    printf("netns: setns without CAP_SYS_ADMIN = %d\n", -((status >> 8) & 0xff));
    CHECK_EQ((status >> 8) & 0xff, EPERM);
    // A file that is no network namespace.
    snprintf(path, sizeof path, "%s/self/ns/uts", PROC);
    long uts = open(path, O_RDONLY);
    CHECK(uts >= 0);
    long wrong = syscall(__NR_setns, uts, NEWNET);
    printf("netns: setns(uts file, CLONE_NEWNET) = %ld\n", wrong);
    CHECK_EQ(wrong, long(-EINVAL));
    close(int(uts));
    // Back into process 1's namespace.
    snprintf(path, sizeof path, "%s/1/ns/net", PROC);
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    long back = syscall(__NR_setns, fd, NEWNET);
    close(int(fd));
    CHECK(ns_link("self", link, sizeof link) > 0);
    printf("netns: setns(/proc/1/ns/net) = %ld, link %s\n", back, link);
    CHECK_EQ(back, 0l);
    CHECK(strcmp(link, initial) == 0);
    return check_summary("netns child");
}

} // namespace

int main(int, char **, char **)
{
    mkdir(PROC, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);

    char initial[64], text[64];
    CHECK(ns_link("self", initial, sizeof initial) > 0);
    printf("netns: initial link %s\n", initial);
    CHECK(strcmp(initial, "net:[4026531833]") == 0);
    printf("netns: initial /proc/net/stat is %s\n", is_dir("net/stat") ? "a directory" : "missing");
    CHECK(is_dir("net/stat"));

    // Writes out of range are refused and the value kept; the global sizes are writable here.
    struct {
        const char *name, *value, *kept;
    } refused[] = {
        {"dev_weight", "0", "64"},
        {"max_skb_frags", "18", "17"},
        {"netdev_budget_usecs", "1999", "2000"},
    };
    for (auto &c : refused) {
        char name[64], value[16];
        snprintf(name, sizeof name, "sys/net/core/%s", c.name);
        snprintf(value, sizeof value, "%s\n", c.value);
        long w = write_text(name, value);
        CHECK(read_text(name, text, sizeof text) > 0);
        printf("netns: write %s to %s = %ld, value %s\n", c.value, c.name, w, text);
        CHECK_EQ(w, long(-EINVAL));
        CHECK(strcmp(text, c.kept) == 0);
    }
    long w = write_text("sys/net/core/wmem_max", "4194304\n");
    printf("netns: initial wmem_max write = %ld\n", w);
    CHECK_EQ(w, 8l);

    // The user may have one network namespace besides the initial one.
    char limit[32] = {};
    CHECK(read_text("sys/user/max_net_namespaces", limit, sizeof limit) > 0);
    CHECK_EQ(write_text("sys/user/max_net_namespaces", "1\n"), 2l);

    long child = fork();
    if (child == 0)
        exit(child_main(initial));
    CHECK(child > 0);
    int status = 0;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    printf("netns: child exit status %d\n", (status >> 8) & 0xff);
    CHECK_EQ(status, 0);
    CHECK(read_text("sys/net/core/somaxconn", text, sizeof text) > 0);
    printf("netns: parent somaxconn %s\n", text);
    CHECK(strcmp(text, "4096") == 0);

    // The child's namespace is cleaned up on the "netns" queue, which gives its count back: a
    // new namespace can be made again (the cleanup runs soon after the last reference went).
    long again = -1;
    for (int tries = 0; tries < 100 && again != 0; tries++) {
        again = unshare_in_child();
        if (again != 0) {
            old_timespec32 ts = {0, 10000000};
            nanosleep(&ts, nullptr);
        }
    }
    printf("netns: after the child's exit a new namespace is made: %ld\n", again);
    CHECK_EQ(again, 0l);
    char restore[40];
    snprintf(restore, sizeof restore, "%s\n", limit);
    CHECK(write_text("sys/user/max_net_namespaces", restore) > 0);

    CHECK_EQ(umount2(PROC, 0), 0l);
    int result = check_summary("netns");
    if (getpid() == 1)
        rt_power_off();
    return result;
}

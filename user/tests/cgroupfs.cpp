// Control groups through their file systems, run as /init on the console: "cgroup2" mounted on
// /sys/fs/cgroup, a group made with mkdir and the program moved into it through "cgroup.procs"
// (its /proc/self/cgroup line follows), the interface files read and written with their
// refusals, a forked child frozen ("frozen 1" in "cgroup.events"), charged in "cpu.stat" and
// killed through "cgroup.kill", rmdir refused while populated, a removed group shown as
// deleted, clone3 into a removed group and into a legacy group refused, and a named legacy
// hierarchy ("none,name=x") mounted twice with its "tasks" list.  Powers off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/poll.h>
#include <uapi/vorel/time.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr int O_RDONLY_ = 0, O_WRONLY_ = 1, O_DIRECTORY_ = 040000;
constexpr const char *CG = "/sys/fs/cgroup";

// The whole file as text (at most 1023 bytes), or "" with *err set.
const char *slurp(const char *path, long *err = nullptr)
{
    static char buf[1024];
    buf[0] = 0;
    long fd = open(path, O_RDONLY_);
    if (fd < 0) {
        if (err)
            *err = fd;
        return buf;
    }
    long n = 0, r;
    while ((r = read(int(fd), buf + n, sizeof(buf) - 1 - n)) > 0)
        n += r;
    buf[n] = 0;
    close(int(fd));
    if (err)
        *err = r < 0 ? r : 0;
    return buf;
}

// One write of text to the file: the write's result, or the open's error.
long put(const char *path, const char *text)
{
    long fd = open(path, O_WRONLY_);
    if (fd < 0)
        return fd;
    long r = write(int(fd), text, strlen(text));
    close(int(fd));
    return r;
}

const char *at(const char *rel)
{
    static char p[256];
    snprintf(p, sizeof(p), "%s/%s", CG, rel);
    return p;
}

long mode_of(const char *path)
{
    struct stat64 st;
    long r = stat64(path, &st);
    return r < 0 ? r : long(st.st_mode & 07777);
}

long decimal(const char *s)
{
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return v;
}

void sleep_ms(long ms)
{
    old_timespec32 ts = {int(ms / 1000), int((ms % 1000) * 1000000)};
    nanosleep(&ts, nullptr);
}

long clone3_into(int cgroup_fd)
{
    unsigned long long args[11] = {};
    args[0] = 0x200000000ull; // into the group of the descriptor
    args[4] = 17;             // SIGCHLD
    args[10] = (unsigned long long)cgroup_fd;
    long r = syscall(__NR_clone3, long(args), long(sizeof(args)));
    if (r == 0)
        rt_exit(0);
    if (r > 0)
        wait4(int(r), nullptr, 0, nullptr);
    return r;
}

// A child by clone3 into the group of the descriptor that reports through its exit code
// whether /proc/self/cgroup names want; the wait status, or the error.
long clone3_checked(int cgroup_fd, const char *want, int *status)
{
    unsigned long long args[11] = {};
    args[0] = 0x200000000ull; // into the group of the descriptor
    args[4] = 17;             // SIGCHLD
    args[10] = (unsigned long long)cgroup_fd;
    long r = syscall(__NR_clone3, long(args), long(sizeof(args)));
    if (r == 0)
        rt_exit(strcmp(slurp("/proc/self/cgroup"), want) ? 1 : 7);
    if (r > 0)
        wait4(int(r), status, 0, nullptr);
    return r;
}

// The kill of the parent's own group before a clone3 into another group: the child is
// compared with the group it starts in, and lives.
void clone_after_kill()
{
    check_case("clone after a kill");
    CHECK_EQ(mkdir(at("home"), 0755), 0L);
    CHECK_EQ(mkdir(at("t"), 0755), 0L);
    CHECK_EQ(put(at("home/cgroup.kill"), "1"), 1L);
    CHECK_EQ(put(at("home/cgroup.procs"), "0"), 1L);
    long fd = open(at("t"), O_RDONLY_ | O_DIRECTORY_);
    CHECK(fd >= 0);
    int status = -1;
    CHECK(clone3_checked(int(fd), "0::/t\n", &status) > 0);
    // Exit code 7 (in the second byte of the status): started in t, not killed.
    CHECK_EQ(status, 7 << 8);
    printf("cgroupfs: clone3 into t after a kill of home: wait status 0x%x\n", status);
    close(int(fd));
    CHECK_EQ(put(at("cgroup.procs"), "0"), 1L);
    CHECK_EQ(rmdir(at("t")), 0L);
    CHECK_EQ(rmdir(at("home")), 0L);
    check_case(nullptr);
}

void mounts()
{
    check_case("mounts");
    mkdir("/proc", 0555);
    mkdir("/sys", 0555);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    // Before the first "cgroup2" mount the default hierarchy is not listed.
    CHECK_EQ(strcmp(slurp("/proc/self/cgroup"), ""), 0);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);
    CHECK_EQ(mount("none", CG, "cgroup2", 0, "bogus"), -long(EINVAL));
    CHECK_EQ(mount("none", CG, "cgroup2", 0, nullptr), 0L);
    CHECK_EQ(check_strcmp(slurp("/proc/self/cgroup"), "0::/\n"), 0);
    CHECK_EQ(check_strcmp(slurp("/proc/cgroups"), "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"), 0);
    printf("cgroupfs: /proc/self/cgroup after mount: %s", slurp("/proc/self/cgroup"));
}

// Files of the root and of a child group: presence and mode by the table's flags.
void files()
{
    check_case("files");
    struct row {
        const char *name;
        long root_mode, child_mode; // -ENOENT: absent
    } rows[] = {
        {"cgroup.type", -long(ENOENT), 0644},       {"cgroup.procs", 0644, 0644},
        {"cgroup.threads", 0644, 0644},             {"cgroup.controllers", 0444, 0444},
        {"cgroup.subtree_control", 0644, 0644},     {"cgroup.events", -long(ENOENT), 0444},
        {"cgroup.max.descendants", 0644, 0644},     {"cgroup.max.depth", 0644, 0644},
        {"cgroup.stat", 0444, 0444},                {"cgroup.stat.local", -long(ENOENT), 0444},
        {"cgroup.freeze", -long(ENOENT), 0644},     {"cgroup.kill", -long(ENOENT), 0200},
        {"cpu.stat", 0444, 0444},                   {"cpu.stat.local", 0444, 0444},
    };
    CHECK_EQ(mkdir(at("g"), 0755), 0L);
    for (const row &r : rows) {
        char p[128];
        check_case("file %s", r.name);
        snprintf(p, sizeof(p), "%s/%s", CG, r.name);
        CHECK_EQ(mode_of(p), r.root_mode);
        snprintf(p, sizeof(p), "%s/g/%s", CG, r.name);
        CHECK_EQ(mode_of(p), r.child_mode);
    }
    check_case("reads");
    CHECK_EQ(check_strcmp(slurp(at("g/cgroup.type")), "domain\n"), 0);
    CHECK_EQ(check_strcmp(slurp(at("g/cgroup.controllers")), ""), 0);
    CHECK_EQ(check_strcmp(slurp(at("cgroup.stat")), "nr_descendants 1\nnr_dying_descendants 0\n"), 0);
    CHECK_EQ(check_strcmp(slurp(at("g/cgroup.events")), "populated 0\nfrozen 0\n"), 0);
    CHECK_EQ(check_strcmp(slurp(at("g/cgroup.max.depth")), "max\n"), 0);
    CHECK_EQ(check_strcmp(slurp(at("g/cgroup.freeze")), "0\n"), 0);
    CHECK_EQ(strncmp(slurp(at("g/cpu.stat")), "usage_usec ", 11), 0);
    printf("cgroupfs: root cgroup.stat: %s", slurp(at("cgroup.stat")));

    check_case("writes");
    struct wrow {
        const char *file, *text;
        long want;
    } writes[] = {
        {"g/cgroup.freeze", "2", -long(ERANGE)},      {"g/cgroup.freeze", "-1", -long(ERANGE)},
        {"g/cgroup.freeze", "x", -long(EINVAL)},      {"g/cgroup.kill", "0", -long(ERANGE)},
        {"g/cgroup.max.depth", "-1", -long(ERANGE)},  {"g/cgroup.max.depth", "abc", -long(EINVAL)},
        {"g/cgroup.max.depth", "max", 3},             {"g/cgroup.type", "domain", -long(EINVAL)},
        {"g/cgroup.subtree_control", "+cpu", -long(EINVAL)}, {"g/cgroup.subtree_control", " ", 1},
        {"g/cgroup.procs", "abc", -long(EINVAL)},     {"g/cgroup.procs", "99999", -long(ESRCH)},
        {"g/cgroup.controllers", "x", -long(EINVAL)},
    };
    for (const wrow &w : writes) {
        check_case("write '%s' to %s", w.text, w.file);
        CHECK_EQ(put(at(w.file), w.text), w.want);
    }
    check_case("limits");
    CHECK_EQ(put(at("g/cgroup.max.depth"), "0"), 1L);
    CHECK_EQ(mkdir(at("g/deep"), 0755), -long(EAGAIN));
    CHECK_EQ(put(at("g/cgroup.max.depth"), "max"), 3L);
    CHECK_EQ(check_strcmp(slurp(at("g/cgroup.max.depth")), "max\n"), 0);
    CHECK_EQ(mkdir(at("bad\nname"), 0755), -long(EINVAL));
    // Beyond one page a write is refused whole.
    static char big[5000];
    memset(big, ' ', sizeof(big));
    big[sizeof(big) - 1] = 0;
    CHECK_EQ(put(at("g/cgroup.procs"), big), -long(E2BIG));
    check_case(nullptr);
}

// The program moves itself into g and back.
void move_self()
{
    check_case("move self");
    CHECK_EQ(put(at("g/cgroup.procs"), "0"), 1L);
    CHECK_EQ(check_strcmp(slurp("/proc/self/cgroup"), "0::/g\n"), 0);
    printf("cgroupfs: after moving in: %s", slurp("/proc/self/cgroup"));
    char want[32];
    snprintf(want, sizeof(want), "%ld\n", getpid());
    CHECK_EQ(check_strcmp(slurp(at("g/cgroup.procs")), want), 0);
    CHECK_EQ(check_strcmp(slurp(at("g/cgroup.threads")), want), 0);
    CHECK_EQ(check_strcmp(slurp(at("g/cgroup.events")), "populated 1\nfrozen 0\n"), 0);
    CHECK_EQ(rmdir(at("g")), -long(EBUSY));
    printf("cgroupfs: rmdir of a populated group: %ld\n", rmdir(at("g")));
    // A file opened by root stays root's: a child that dropped to another user moves through
    // it, but cannot open the file itself.
    long rootfd = open(at("cgroup.procs"), O_WRONLY_);
    CHECK(rootfd >= 0);
    long pid = fork();
    if (pid == 0) {
        long ok = syscall(__NR_setresuid, 1000, 1000, 1000) == 0;
        ok = ok && open(at("g/cgroup.procs"), O_WRONLY_) == -long(EACCES);
        ok = ok && write(int(rootfd), "0", 1) == 1;
        ok = ok && !strcmp(slurp("/proc/self/cgroup"), "0::/\n");
        rt_exit(ok ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
    CHECK_EQ(write(int(rootfd), "0", 1), 1L);
    close(int(rootfd));
    CHECK_EQ(check_strcmp(slurp("/proc/self/cgroup"), "0::/\n"), 0);
    CHECK_EQ(check_strcmp(slurp(at("g/cgroup.events")), "populated 0\nfrozen 0\n"), 0);
    CHECK_EQ(rmdir(at("g")), 0L);
    CHECK_EQ(mode_of(at("g")), -long(ENOENT));
    check_case(nullptr);
}

// A forked child in group f: frozen, charged CPU time, thawed, and killed through cgroup.kill.
void child_group()
{
    check_case("child group");
    CHECK_EQ(mkdir(at("f"), 0755), 0L);
    long pid = fork();
    if (pid == 0) {
        for (;;) {
            for (int i = 0; i < 20000; i++)
                asm volatile("");
            sleep_ms(1);
        }
    }
    CHECK(pid > 0);
    char num[16];
    snprintf(num, sizeof(num), "%ld", pid);
    CHECK_EQ(put(at("f/cgroup.procs"), num), long(strlen(num)));
    char line[32];
    snprintf(line, sizeof(line), "0::/f\n");
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/cgroup", pid);
    CHECK_EQ(check_strcmp(slurp(path), line), 0);
    sleep_ms(30);
    CHECK_EQ(put(at("f/cgroup.freeze"), "1"), 1L);
    bool frozen = false;
    for (int i = 0; i < 200 && !frozen; i++) {
        frozen = !strcmp(slurp(at("f/cgroup.events")), "populated 1\nfrozen 1\n");
        if (!frozen)
            sleep_ms(5);
    }
    CHECK(frozen);
    printf("cgroupfs: frozen child group events: %s", slurp(at("f/cgroup.events")));
    const char *stat = slurp(at("f/cpu.stat"));
    CHECK_EQ(strncmp(stat, "usage_usec ", 11), 0);
    CHECK(decimal(stat + 11) > 0);
    printf("cgroupfs: child cpu.stat usage_usec %ld\n", decimal(stat + 11));
    CHECK_EQ(put(at("f/cgroup.freeze"), "0"), 1L);
    CHECK_EQ(put(at("f/cgroup.kill"), "1"), 1L);
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status & 0x7f, 9);
    // The child leaves its group at its final switch away, which the reaping parent can run
    // ahead of: the group empties soon after, not necessarily at once.
    bool emptied = false;
    for (int i = 0; i < 200 && !emptied; i++) {
        emptied = !strcmp(slurp(at("f/cgroup.events")), "populated 0\nfrozen 0\n");
        if (!emptied)
            sleep_ms(5);
    }
    CHECK_EQ(check_strcmp(slurp(at("f/cgroup.events")), "populated 0\nfrozen 0\n"), 0);
    CHECK_EQ(rmdir(at("f")), 0L);

    // A group holding only an exited, unreaped child can go; the child's line says so.
    CHECK_EQ(mkdir(at("d"), 0755), 0L);
    pid = fork();
    if (pid == 0) {
        sleep_ms(20);
        rt_exit(0);
    }
    snprintf(num, sizeof(num), "%ld", pid);
    CHECK_EQ(put(at("d/cgroup.procs"), num), long(strlen(num)));
    // A poller of "cgroup.events" is woken when the last task leaves.
    long ev = open(at("d/cgroup.events"), O_RDONLY_);
    CHECK(ev >= 0);
    char evbuf[64] = {};
    CHECK_EQ(read(int(ev), evbuf, sizeof(evbuf) - 1), 21L);
    CHECK_EQ(check_strcmp(evbuf, "populated 1\nfrozen 0\n"), 0);
    pollfd pfd = {int(ev), POLLPRI, 0};
    CHECK_EQ(poll(&pfd, 1, 2000), 1L);
    CHECK(pfd.revents & POLLPRI);
    memset(evbuf, 0, sizeof(evbuf));
    CHECK_EQ(pread64(int(ev), evbuf, sizeof(evbuf) - 1, 0), 21L);
    CHECK_EQ(check_strcmp(evbuf, "populated 0\nfrozen 0\n"), 0);
    printf("cgroupfs: poller woken: %s", evbuf);
    close(int(ev));
    CHECK_EQ(rmdir(at("d")), 0L);
    snprintf(path, sizeof(path), "/proc/%ld/cgroup", pid);
    CHECK_EQ(check_strcmp(slurp(path), "0::/d (deleted)\n"), 0);
    printf("cgroupfs: a removed group's task: %s", slurp(path));
    wait4(int(pid), nullptr, 0, nullptr);

    // clone3 into a removed group.
    CHECK_EQ(mkdir(at("r"), 0755), 0L);
    long fd = open(at("r"), O_RDONLY_ | O_DIRECTORY_);
    CHECK(fd >= 0);
    CHECK_EQ(rmdir(at("r")), 0L);
    CHECK_EQ(clone3_into(int(fd)), -long(ENOENT));
    close(int(fd));
    check_case(nullptr);
}

// A named legacy hierarchy, mounted twice.
void legacy()
{
    check_case("legacy");
    mkdir("/cg1", 0755);
    mkdir("/cg2", 0755);
    CHECK_EQ(mount("none", "/cg1", "cgroup", 0, "none"), -long(EINVAL));
    CHECK_EQ(mount("none", "/cg1", "cgroup", 0, "name=x"), -long(EINVAL));
    CHECK_EQ(mount("none", "/cg1", "cgroup", 0, "name=a b"), -long(EINVAL));
    CHECK_EQ(mount("none", "/cg1", "cgroup", 0, "none,name=x"), 0L);
    CHECK_EQ(mount("none", "/cg2", "cgroup", 0, "name=x"), 0L);
    CHECK_EQ(mkdir("/cg1/a", 0755), 0L);
    CHECK_EQ(mode_of("/cg2/a"), long(0755));
    CHECK_EQ(mode_of("/cg1/release_agent"), 0644L);
    CHECK_EQ(mode_of("/cg1/a/release_agent"), -long(ENOENT));
    CHECK_EQ(check_strcmp(slurp("/cg1/cgroup.sane_behavior"), "0\n"), 0);
    CHECK_EQ(check_strcmp(slurp("/cg1/a/notify_on_release"), "0\n"), 0);
    CHECK_EQ(put("/cg1/a/tasks", "0"), 1L);
    char want[32];
    snprintf(want, sizeof(want), "%ld\n", getpid());
    CHECK_EQ(check_strcmp(slurp("/cg2/a/tasks"), want), 0);
    CHECK_EQ(check_strcmp(slurp("/cg1/a/cgroup.procs"), want), 0);
    const char *self = slurp("/proc/self/cgroup");
    CHECK(strstr(self, ":name=x:/a\n") != nullptr);
    CHECK(strstr(self, "0::/\n") != nullptr);
    printf("cgroupfs: legacy /proc/self/cgroup:\n%s", self);
    // clone3 into a legacy group.
    long fd = open("/cg1/a", O_RDONLY_ | O_DIRECTORY_);
    CHECK(fd >= 0);
    CHECK_EQ(clone3_into(int(fd)), -long(EBADF));
    close(int(fd));
    CHECK_EQ(rename("/cg1/a", "/cg1/b"), 0L);
    CHECK_EQ(put("/cg1/tasks", "0"), 1L);
    CHECK_EQ(rmdir("/cg1/b"), 0L);
    CHECK_EQ(umount2("/cg2", 0), 0L);
    CHECK_EQ(umount2("/cg1", 0), 0L);
    check_case(nullptr);
}

} // namespace

int main(int, char **, char **)
{
    mounts();
    files();
    move_self();
    child_group();
    clone_after_kill();
    legacy();
    int status = check_summary("cgroupfs");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

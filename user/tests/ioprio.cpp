// I/O priorities from user space, as the first program: a process that never set one reads 0;
// best-effort values set and read back (the levels come as argv[1], comma-separated); the
// refusals (class none with a level, an unknown target kind, an absent process, real time for
// a user without the capability), each leaving the priority as it was; and the user target,
// where the numerically smallest value of the user's processes wins.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/sys.h>

#include <uapi/vorel/unistd.h>

namespace {

constexpr long WHO_PROCESS = 1, WHO_USER = 3;

long ioprio_set(long which, long who, long prio) { return syscall(__NR_ioprio_set, which, who, prio); }
long ioprio_get(long which, long who) { return syscall(__NR_ioprio_get, which, who); }
constexpr long be(long level) { return (2 << 13) | level; }

// A child that becomes uid, sets its priority, reports on ready and waits until the write end
// of go (its own copy closed) is closed.
long user_child(long uid, long prio, int ready, int go, int go_write)
{
    long pid = fork();
    if (pid == 0) {
        close(go_write);
        syscall(__NR_setuid, uid);
        char c = char(ioprio_set(WHO_PROCESS, 0, prio) == 0 ? 'y' : 'n');
        write(ready, &c, 1);
        read(go, &c, 1);
        exit(0);
    }
    return pid;
}

} // namespace

int main(int argc, char **argv, char **)
{
    check_case("initial");
    long initial = ioprio_get(WHO_PROCESS, 0);
    printf("ioprio: initial %ld\n", initial);
    CHECK_EQ(initial, 0l);
    CHECK_EQ(ioprio_get(WHO_PROCESS, getpid()), 0l);

    check_case("set and get");
    long last = 0;
    for (const char *p = argc > 1 ? argv[1] : "0"; *p;) {
        long level = 0;
        for (; *p >= '0' && *p <= '9'; p++)
            level = level * 10 + (*p - '0');
        long set = ioprio_set(WHO_PROCESS, 0, be(level));
        last = ioprio_get(WHO_PROCESS, 0);
        printf("ioprio: set best-effort %ld: %ld, get %ld\n", level, set, last);
        CHECK_EQ(set, 0l);
        CHECK_EQ(last, be(level));
        while (*p && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }

    check_case("refusals");
    struct {
        const char *name;
        long which, who, prio;
    } bad[] = {
        {"class none level 3", WHO_PROCESS, 0, 3},
        {"class 4", WHO_PROCESS, 0, 4 << 13},
        {"class 7", WHO_PROCESS, 0, 7 << 13},
        {"which 4", 4, 0, be(1)},
        {"which 0", 0, 0, be(1)},
        {"absent pid", WHO_PROCESS, 30000, be(1)},
        {"absent user", WHO_USER, 4321, be(1)},
    };
    for (auto &b : bad)
        printf("ioprio: set %s %ld\n", b.name, ioprio_set(b.which, b.who, b.prio));
    printf("ioprio: get which 4 %ld\n", ioprio_get(4, 0));
    printf("ioprio: get absent pid %ld\n", ioprio_get(WHO_PROCESS, 30000));
    CHECK_EQ(ioprio_get(WHO_PROCESS, 0), last);

    check_case("real time without the capability");
    int fds[2];
    CHECK_EQ(pipe2(fds, 0), 0l);
    long pid = fork();
    if (pid == 0) {
        syscall(__NR_setuid, 1000);
        long before = ioprio_get(WHO_PROCESS, 0);
        long rt = ioprio_set(WHO_PROCESS, 0, 1 << 13);
        long after = ioprio_get(WHO_PROCESS, 0);
        printf("ioprio: real time as user 1000 %ld, unchanged %d\n", rt, before == after ? 1 : 0);
        exit(rt == -EPERM && before == after ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
    close(fds[0]);
    close(fds[1]);

    check_case("user target");
    int ready[2], go[2];
    CHECK_EQ(pipe2(ready, 0), 0l);
    CHECK_EQ(pipe2(go, 0), 0l);
    long a = user_child(2000, be(6), ready[1], go[0], go[1]);
    long b = user_child(2000, (3 << 13) | 1, ready[1], go[0], go[1]);
    char r[2] = {};
    CHECK_EQ(read(ready[0], &r[0], 1), 1l);
    CHECK_EQ(read(ready[0], &r[1], 1), 1l);
    CHECK(r[0] == 'y' && r[1] == 'y');
    long smallest = ioprio_get(WHO_USER, 2000);
    printf("ioprio: user 2000 smallest %ld\n", smallest);
    CHECK_EQ(smallest, be(6));
    close(go[1]);
    CHECK_EQ(wait4(int(a), &status, 0, nullptr), a);
    CHECK_EQ(wait4(int(b), &status, 0, nullptr), b);
    printf("ioprio: user 2000 after exit %ld\n", ioprio_get(WHO_USER, 2000));
    return check_summary("ioprio");
}

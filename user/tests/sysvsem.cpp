// System V semaphore arrays from user space: /proc/sysvipc/sem, the limits of an operation
// vector, value and adjustment ranges, vectors applied whole or not at all, undo adjustments
// given back at exit (also shared between processes made with CLONE_SHARE_SEMUNDO), the
// waiting counts, removal and signals ending a wait, timeouts and bad input.  Lines a test
// compares are printed as "sysvsem: TAG|TEXT"; children report failures as bits of their exit
// status.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include <uapi/vorel/sem.h>
#include <uapi/vorel/signal.h>

namespace {

using u16 = unsigned short;
using s16 = short;

constexpr const char *PROC = "/sysvsem-proc";
constexpr unsigned long CLONE_SYSVSEM = 0x40000;

long semget(int key, int nsems, int flg) { return syscall(__NR_semget, key, nsems, flg); }
long semctl(long id, int num, int cmd, long arg = 0) { return syscall(__NR_semctl, id, num, cmd, arg); }
long semtimedop(long id, const void *ops, unsigned long n, const __kernel_timespec *t)
{
    return syscall(__NR_semtimedop, id, long(ops), long(n), long(t));
}
long semop(long id, const sembuf_record *ops, unsigned long n) { return semtimedop(id, ops, n, nullptr); }
long op1(long id, int num, int op, int flg = 0)
{
    sembuf_record s = {u16(num), s16(op), s16(flg)};
    return semop(id, &s, 1);
}
long getval(long id, int num) { return semctl(id, num, SEM_CMD_GETVAL); }

// The whole text of a file (or "error N").
const char *read_file(const char *path)
{
    static char buf[4096];
    long fd = open(path, 0);
    if (fd < 0) {
        snprintf(buf, sizeof buf, "error %ld", fd);
        return buf;
    }
    long n = 0, r;
    while ((r = read(int(fd), buf + n, sizeof buf - 1 - unsigned(n))) > 0)
        n += r;
    close(int(fd));
    buf[n] = 0;
    return buf;
}

// Prints each line of a /proc/sysvipc file tagged with the file's name.
void print_listing(const char *name)
{
    char path[64];
    snprintf(path, sizeof path, "%s/sysvipc/%s", PROC, name);
    const char *text = read_file(path);
    for (const char *l = text; *l;) {
        const char *e = strchr(l, '\n');
        if (!e)
            e = l + strlen(l);
        char line[256];
        unsigned long n = (unsigned long)(e - l) < sizeof line - 1 ? (unsigned long)(e - l) : sizeof line - 1;
        memcpy(line, l, n);
        line[n] = 0;
        printf("sysvsem: %s|%s\n", name, line);
        l = *e ? e + 1 : e;
    }
}

void sleep_ms(int ms)
{
    old_timespec32 t = {0, ms * 1000000};
    nanosleep(&t, nullptr);
}

// Waits until the process sleeps (its state in /proc/<pid>/stat is 'S').
bool wait_asleep(long pid)
{
    char path[64];
    snprintf(path, sizeof path, "%s/%ld/stat", PROC, pid);
    for (int i = 0; i < 2000; i++) {
        const char *s = read_file(path);
        const char *p = strrchr(s, ')');
        if (p && p[1] == ' ' && p[2] == 'S')
            return true;
        sleep_ms(1);
    }
    return false;
}

int wait_child(long pid)
{
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    return status;
}

void on_usr1(int) {}

long now_ns()
{
    __kernel_timespec t = {};
    clock_gettime(1, &t);
    return long(t.tv_sec * 1000000000 + t.tv_nsec);
}

sembuf_record big_vector[501];

// ---- the listing ----------------------------------------------------------------------------------

long listed_sem;

void listing()
{
    listed_sem = semget(0x51, 3, IPC_GET_CREATE | 0640);
    CHECK(listed_sem >= 0);
    CHECK_EQ(semget(0x51, 4, 0), -EINVAL); // more than the array has
    CHECK_EQ(semget(0x51, 3, IPC_GET_CREATE | IPC_GET_EXCLUSIVE), -EEXIST);
    CHECK_EQ(semget(0x51, 2, 0), listed_sem);
    CHECK_EQ(semget(IPC_KEY_PRIVATE, 0, 0600), -EINVAL);
    CHECK_EQ(semget(IPC_KEY_PRIVATE, 32001, 0600), -EINVAL);
    semid64_record s = {};
    CHECK_EQ(semctl(listed_sem, 0, IPC_CMD_STAT, long(&s)), 0l);
    CHECK_EQ(s.sem_nsems, 3u);
    CHECK_EQ(s.sem_perm.mode, 0640u);
    CHECK_EQ(s.sem_otime, 0u);
    printf("sysvsem: listed sem %ld pid %ld ctime %u\n", listed_sem, getpid(), s.sem_ctime);
    print_listing("sem");
}

// ---- operations -----------------------------------------------------------------------------------

void operations()
{
    long id = semget(IPC_KEY_PRIVATE, 3, 0600);
    CHECK(id >= 0);

    // The vector's limits.
    CHECK_EQ(semop(id, big_vector, 501), -E2BIG);
    CHECK_EQ(semop(id, big_vector, 0), -EINVAL);
    CHECK_EQ(semop(id, big_vector, 500), 0l); // 500 waits for zero on semaphore 0
    CHECK_EQ(op1(id, 3, 1), -EFBIG);
    CHECK_EQ(op1(-1, 0, 1), -EINVAL);

    // Values and adjustments.
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETVAL, 32767), 0l);
    CHECK_EQ(op1(id, 0, 1), -ERANGE);
    CHECK_EQ(getval(id, 0), 32767l);
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETVAL, 32768), -ERANGE);
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETVAL, -1), -ERANGE);
    CHECK_EQ(semctl(id, 3, SEM_CMD_SETVAL, 1), -EINVAL);
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETVAL, 0), 0l);
    CHECK_EQ(op1(id, 0, 32767, SEM_UNDO), 0l); // adjustment -32767
    CHECK_EQ(op1(id, 0, -32767), 0l);
    CHECK_EQ(op1(id, 0, 2, SEM_UNDO), -ERANGE); // would leave -32769
    CHECK_EQ(getval(id, 0), 0l);
    CHECK_EQ(op1(id, 0, 1, SEM_UNDO), 0l); // -32768 is still in range
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETVAL, 0), 0l); // clears the adjustment

    // A vector applies whole or not at all.
    sembuf_record v[2] = {{0, 1, 0}, {1, -1, IPC_NO_WAIT}};
    CHECK_EQ(semop(id, v, 2), -EAGAIN);
    CHECK_EQ(getval(id, 0), 0l);
    CHECK_EQ(getval(id, 1), 0l);
    // Duplicates: the second operation sees the first's result; a failure reverts both.
    sembuf_record d[3] = {{2, 2, 0}, {2, -1, 0}, {2, -2, IPC_NO_WAIT}};
    CHECK_EQ(semop(id, d, 3), -EAGAIN);
    CHECK_EQ(getval(id, 2), 0l);
    CHECK_EQ(semop(id, d, 2), 0l);
    CHECK_EQ(getval(id, 2), 1l);
    CHECK_EQ(semctl(id, 2, SEM_CMD_GETPID), getpid());

    // All values at once; a value above the maximum changes nothing.
    u16 all[3] = {7, 8, 9};
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETALL, long(all)), 0l);
    u16 bad[3] = {1, 32768, 2};
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETALL, long(bad)), -ERANGE);
    u16 got[3] = {};
    CHECK_EQ(semctl(id, 0, SEM_CMD_GETALL, long(got)), 0l);
    CHECK(got[0] == 7 && got[1] == 8 && got[2] == 9);

    // Bad addresses: nothing applied.
    CHECK_EQ(semop(id, reinterpret_cast<const sembuf_record *>(0xc0000000ul), 1), -EFAULT);
    CHECK_EQ(semop(id, reinterpret_cast<const sembuf_record *>(16), 1), -EFAULT);
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETALL, 0xc0000000l), -EFAULT);
    CHECK_EQ(semctl(id, 0, SEM_CMD_GETALL, 0xc0000000l), -EFAULT);
    CHECK_EQ(semctl(id, 0, IPC_CMD_STAT, 0xc0000000l), -EFAULT);
    CHECK_EQ(semtimedop(id, v, 1, reinterpret_cast<const __kernel_timespec *>(0xc0000000ul)), -EFAULT);
    CHECK_EQ(semctl(id, 0, SEM_CMD_GETALL, long(got)), 0l);
    CHECK(got[0] == 7 && got[1] == 8 && got[2] == 9);
    CHECK_EQ(semctl(id, 0, 99), -EINVAL);

    // The records: the old one without bit 0x100 is not reachable through this call.
    seminfo_record info = {};
    long highest = semctl(0, 0, IPC_CMD_INFO, long(&info));
    printf("sysvsem: limits record %d %d %d %d %d %d %d %d %d %d\n", info.semmap, info.semmni, info.semmns,
           info.semmnu, info.semmsl, info.semopm, info.semume, info.semusz, info.semvmx, info.semaem);
    CHECK(highest >= 0);
    CHECK_EQ(semctl(0, 0, SEM_CMD_USAGE, long(&info)), highest);
    CHECK_EQ(info.semusz, 2); // two arrays in use

    // A timeout ends a wait with -EAGAIN no earlier than asked.
    __kernel_timespec t = {0, 20000000};
    sembuf_record dec = {0, -8, 0};
    long before = now_ns();
    CHECK_EQ(semtimedop(id, &dec, 1, &t), -EAGAIN);
    long waited = now_ns() - before;
    printf("sysvsem: a 20 ms timeout ends -EAGAIN after at least 20 ms: %s\n", waited >= 20000000 ? "yes" : "no");
    CHECK(waited >= 20000000);
    __kernel_timespec bad_t = {0, 1000000000};
    CHECK_EQ(semtimedop(id, &dec, 1, &bad_t), -EINVAL);
    bad_t = {-1, 0};
    CHECK_EQ(semtimedop(id, &dec, 1, &bad_t), -EINVAL);
    CHECK_EQ(semctl(id, 0, IPC_CMD_REMOVE), 0l);
    CHECK_EQ(getval(id, 0), -EINVAL);
}

// ---- waiting, undo at exit ------------------------------------------------------------------------

void waiting()
{
    long id = semget(IPC_KEY_PRIVATE, 3, 0600);
    CHECK(id >= 0);

    // An undo adjustment comes back at exit, clamped at the maximum.
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETVAL, 5), 0l);
    flush_all();
    long c = fork();
    if (c == 0)
        rt_exit(op1(id, 0, -1, SEM_UNDO) == 0 && getval(id, 0) == 4 ? 0 : 1);
    CHECK_EQ(wait_child(c), 0);
    CHECK_EQ(getval(id, 0), 5l);
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETVAL, 32767), 0l);
    flush_all();
    c = fork();
    if (c == 0) {
        int bad = op1(id, 0, -1, SEM_UNDO) ? 1 : 0;
        if (op1(id, 2, -1)) // waits for the parent
            bad |= 2;
        rt_exit(bad);
    }
    CHECK(wait_asleep(c));
    CHECK_EQ(getval(id, 0), 32766l);
    CHECK_EQ(op1(id, 0, 1), 0l);
    CHECK_EQ(op1(id, 2, 1), 0l);
    CHECK_EQ(wait_child(c), 0);
    printf("sysvsem: the exit's give-back is clamped: %ld\n", getval(id, 0));
    CHECK_EQ(getval(id, 0), 32767l);
    CHECK_EQ(semctl(id, 0, SEM_CMD_GETPID), c);

    // Waiting for zero counts in GETZCNT.
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETVAL, 1), 0l);
    flush_all();
    c = fork();
    if (c == 0)
        rt_exit(op1(id, 0, 0) == 0 ? 0 : 1);
    CHECK(wait_asleep(c));
    CHECK_EQ(semctl(id, 0, SEM_CMD_GETZCNT), 1l);
    CHECK_EQ(semctl(id, 0, SEM_CMD_GETNCNT), 0l);
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETVAL, 0), 0l);
    CHECK_EQ(wait_child(c), 0);
    CHECK_EQ(semctl(id, 0, SEM_CMD_GETZCNT), 0l);

    // A complex vector blocked on a decrement of semaphore 1 counts for it only.
    CHECK_EQ(semctl(id, 1, SEM_CMD_SETVAL, 0), 0l);
    flush_all();
    c = fork();
    if (c == 0) {
        sembuf_record v[2] = {{0, 1, 0}, {1, -1, 0}};
        rt_exit(semop(id, v, 2) == 0 ? 0 : 1);
    }
    CHECK(wait_asleep(c));
    long n1 = semctl(id, 1, SEM_CMD_GETNCNT), n0 = semctl(id, 0, SEM_CMD_GETNCNT);
    printf("sysvsem: a complex vector blocked on semaphore 1: GETNCNT(1) %ld GETNCNT(0) %ld\n", n1, n0);
    CHECK_EQ(n1, 1l);
    CHECK_EQ(n0, 0l);
    CHECK_EQ(op1(id, 1, 1), 0l);
    CHECK_EQ(wait_child(c), 0);
    CHECK_EQ(getval(id, 0), 1l);
    CHECK_EQ(getval(id, 1), 0l);

    // A signal ends a wait with -EINTR; nothing changes.
    flush_all();
    c = fork();
    if (c == 0) {
        rt_sigaction_rec act = {};
        act.handler = reinterpret_cast<void *>(on_usr1);
        rt_sigaction(SIGUSR1, &act, nullptr);
        sembuf_record v[2] = {{0, -1, SEM_UNDO}, {1, -1, SEM_UNDO}};
        rt_exit(semop(id, v, 2) == -EINTR ? 0 : 1);
    }
    CHECK(wait_asleep(c));
    CHECK_EQ(kill(int(c), SIGUSR1), 0l);
    CHECK_EQ(wait_child(c), 0);
    CHECK_EQ(getval(id, 0), 1l);
    CHECK_EQ(getval(id, 1), 0l);

    // Processes made with CLONE_SHARE_SEMUNDO share one undo list, applied at the last exit.
    CHECK_EQ(semctl(id, 0, SEM_CMD_SETVAL, 3), 0l);
    flush_all();
    c = fork();
    if (c == 0) {
        int bad = 0;
        long g = clone(CLONE_SYSVSEM | SIGCHLD, nullptr, nullptr, 0, nullptr);
        if (g == 0)
            rt_exit(op1(id, 0, -1, SEM_UNDO) == 0 ? 0 : 1);
        int st = -1;
        if (g < 0 || wait4(int(g), &st, 0, nullptr) != g || st != 0)
            bad |= 1;
        if (getval(id, 0) != 2) // still held: the list is shared with this process
            bad |= 2;
        rt_exit(bad);
    }
    int st = wait_child(c);
    long after = getval(id, 0);
    printf("sysvsem: a shared undo list is applied once, at the last exit: status %d, value %ld\n", st, after);
    CHECK_EQ(st, 0);
    CHECK_EQ(after, 3l);

    // Removal wakes every sleeper with -EIDRM.
    flush_all();
    long w1 = fork();
    if (w1 == 0)
        rt_exit(op1(id, 1, -1, SEM_UNDO) == -EIDRM ? 0 : 1);
    long w2 = fork();
    if (w2 == 0) {
        sembuf_record v[2] = {{1, 0, 0}, {0, 0, 0}};
        rt_exit(semop(id, v, 2) == -EIDRM ? 0 : 1);
    }
    CHECK(wait_asleep(w1));
    CHECK(wait_asleep(w2));
    CHECK_EQ(semctl(id, 0, IPC_CMD_REMOVE), 0l);
    int s1 = wait_child(w1), s2 = wait_child(w2);
    printf("sysvsem: removal ends the waits with -EIDRM (status %d, %d)\n", s1, s2);
    CHECK_EQ(s1, 0);
    CHECK_EQ(s2, 0);
}

} // namespace

int main(int, char **, char **)
{
    mkdir(PROC, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);
    listing();
    operations();
    waiting();
    CHECK_EQ(semctl(listed_sem, 0, IPC_CMD_REMOVE), 0l);
    umount2(PROC, 0);
    int status = check_summary("sysvsem");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

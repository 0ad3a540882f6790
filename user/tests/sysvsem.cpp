// System V semaphore arrays and shared-memory segments from user space: /proc/sysvipc/sem and
// /proc/sysvipc/shm, the limits of an operation vector, value and adjustment ranges, vectors
// applied whole or not at all, undo adjustments given back at exit (also shared between
// processes and between threads made with CLONE_SHARE_SEMUNDO), the waiting counts, removal and
// signals ending a wait, timeouts; segments attached, shared with a child, split and detached,
// removed while attached, destroyed with their creator or as orphans, locked; the multiplexed
// call 117; and bad input.  Lines a test compares are printed as "sysvsem: TAG|TEXT"; children
// report failures as bits of their exit status.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include "sysv_util.h"
#include "bench_count.h"
#include <uapi/vorel/capability.h>
#include <uapi/vorel/futex.h>
#include <uapi/vorel/msg.h>
#include <uapi/vorel/sem.h>
#include <uapi/vorel/shm.h>
#include <uapi/vorel/signal.h>

namespace {

using namespace sysv_util;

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
using ulong = unsigned long;
long shmget(int key, ulong size, int flg) { return syscall(__NR_shmget, key, long(size), flg); }
long shmat(long id, ulong addr, int flg) { return syscall(__NR_shmat, id, long(addr), flg); }
long shmdt(ulong addr) { return syscall(__NR_shmdt, long(addr)); }
long shmctl(long id, int cmd, void *buf) { return syscall(__NR_shmctl, id, cmd, long(buf)); }
long ipc(long call, long first, long second, long third, const void *ptr, long fifth = 0)
{
    return syscall(__NR_ipc, call, first, second, third, long(ptr), fifth);
}
bool is_error(long r) { return r < 0 && r > -4096; }
shmid64_record shm_stat(long id)
{
    shmid64_record s = {};
    CHECK_EQ(shmctl(id, IPC_CMD_STAT, &s), 0l);
    return s;
}

// Prints each line of a /proc/sysvipc file tagged with the tag (the file's name by default).
void print_listing(const char *name, const char *tag = nullptr)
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
        printf("sysvsem: %s|%s\n", tag ? tag : name, line);
        l = *e ? e + 1 : e;
    }
}

void on_usr1(int) {}

const char *rmid_forced_path()
{
    static char path[96];
    snprintf(path, sizeof path, "%s/sys/kernel/shm_rmid_forced", PROC);
    return path;
}


// The inode field of the line of /proc/self/maps that starts at addr, or -1.
long maps_inode(ulong addr)
{
    char path[64];
    snprintf(path, sizeof path, "%s/self/maps", PROC);
    const char *t = read_file(path);
    char start[16];
    snprintf(start, sizeof start, "%08lx-", addr);
    for (const char *l = t; *l;) {
        const char *e = strchr(l, '\n');
        if (!strncmp(l, start, strlen(start))) {
            // start-end perms offset dev inode
            const char *f = l;
            for (int field = 0; field < 4; field++) {
                f = strchr(f, ' ');
                if (!f)
                    return -1;
                while (*f == ' ')
                    f++;
            }
            long v = 0;
            while (*f >= '0' && *f <= '9')
                v = v * 10 + (*f++ - '0');
            return v;
        }
        if (!e)
            break;
        l = e + 1;
    }
    return -1;
}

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

    long shm = shmget(0x52, 10000, IPC_GET_CREATE | 0600);
    CHECK(shm >= 0);
    long a = shmat(shm, 0, 0);
    CHECK(!is_error(a));
    memset(reinterpret_cast<void *>(a), 0x5a, 10000);
    long ino = maps_inode(ulong(a));
    printf("sysvsem: the attachment's inode in /proc/self/maps is the identifier: %s\n", ino == shm ? "yes" : "no");
    CHECK_EQ(ino, shm);
    shmid64_record m = shm_stat(shm);
    CHECK_EQ(m.shm_segsz, 10000u);
    CHECK_EQ(m.shm_nattch, 1u);
    CHECK_EQ(m.shm_cpid, int(getpid()));
    printf("sysvsem: listed shm %ld pid %ld times %u %u %u\n", shm, getpid(), m.shm_atime, m.shm_dtime, m.shm_ctime);
    print_listing("shm");
    // Removed while attached: still usable, no longer found by its key, listed with key 0 and
    // the removal bit; gone at the detach.
    CHECK_EQ(shmctl(shm, IPC_CMD_REMOVE, nullptr), 0l);
    CHECK_EQ(shmget(0x52, 0, 0), -ENOENT);
    CHECK_EQ(reinterpret_cast<unsigned char *>(a)[9999], 0x5a);
    reinterpret_cast<unsigned char *>(a)[0] = 1;
    print_listing("shm", "shm after removal");
    CHECK_EQ(shmdt(ulong(a)), 0l);
    print_listing("shm", "shm after detach");
    CHECK_EQ(shmctl(shm, IPC_CMD_STAT, &m), -EINVAL);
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

// ---- threads ----------------------------------------------------------------------------------

constexpr unsigned long THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | CLONE_SYSVSEM | 0x100000 |
                                       0x200000; // VM FS FILES SIGHAND THREAD SYSVSEM PARENT_SETTID CHILD_CLEARTID

struct thread_stack {
    alignas(16) unsigned char bytes[16384];
};
thread_stack thread_stacks[2];
int thread_tids[2];

// A thread's semaphore and where it puts its result (0: done).
struct thread_arg {
    long id;
    int result;
};

int decrement_with_undo(void *arg)
{
    auto *a = static_cast<thread_arg *>(arg);
    a->result = op1(a->id, 0, -1, SEM_UNDO) == 0 ? 0 : 1;
    return 0;
}

// Runs fn(arg) in thread slot t and waits until the thread is gone (its clear-child-tid word
// cleared, then its /proc entry gone, so that its exit has run whole): 0, or a failure.
long run_thread(int t, int (*fn)(void *), void *arg)
{
    thread_tids[t] = -1;
    long tid = rt_clone_thread(THREAD_FLAGS, thread_stacks[t].bytes + sizeof thread_stacks[t].bytes, &thread_tids[t],
                               0, &thread_tids[t], fn, arg);
    if (tid < 0)
        return tid;
    auto *w = reinterpret_cast<volatile int *>(&thread_tids[t]);
    for (int v; (v = __atomic_load_n(w, __ATOMIC_SEQ_CST)) != 0;) {
        long r = syscall(__NR_futex, long(w), FUTEX_WAIT, v, 0, 0, 0);
        if (r < 0 && r != -EAGAIN && r != -EINTR)
            return r;
    }
    char path[64];
    snprintf(path, sizeof path, "%s/self/task/%ld/stat", PROC, tid);
    for (int i = 0; i < 2000 && strncmp(read_file(path), "error", 5); i++)
        sleep_ms(1);
    return strncmp(read_file(path), "error", 5) ? -1 : 0;
}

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
    CHECK(wait_asleep(PROC, c));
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
    CHECK(wait_asleep(PROC, c));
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
    CHECK(wait_asleep(PROC, c));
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
    CHECK(wait_asleep(PROC, c));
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

    // Threads made with CLONE_SYSVSEM share their process's undo list: each thread's decrement
    // adds to the one adjustment, nothing comes back when a thread ends, and the process's last
    // exit gives both units back at once.
    flush_all();
    c = fork();
    if (c == 0) {
        int bad = 0;
        for (int t = 0; t < 2; t++) {
            thread_arg a = {id, -1};
            if (run_thread(t, decrement_with_undo, &a) != 0 || a.result != 0)
                bad |= 1 << t;
            if (getval(id, 0) != 2 - t) // the thread's end gave nothing back
                bad |= 4 << t;
        }
        rt_exit(bad);
    }
    st = wait_child(c);
    after = getval(id, 0);
    printf("sysvsem: threads made with CLONE_SYSVSEM share one undo list, applied at the last exit: status %d, "
           "value %ld\n", st, after);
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
    CHECK(wait_asleep(PROC, w1));
    CHECK(wait_asleep(PROC, w2));
    CHECK_EQ(semctl(id, 0, IPC_CMD_REMOVE), 0l);
    int s1 = wait_child(w1), s2 = wait_child(w2);
    printf("sysvsem: removal ends the waits with -EIDRM (status %d, %d)\n", s1, s2);
    CHECK_EQ(s1, 0);
    CHECK_EQ(s2, 0);
}

// ---- shared memory --------------------------------------------------------------------------------

void shared_memory()
{
    CHECK_EQ(shmget(IPC_KEY_PRIVATE, 0, 0600), -EINVAL);
    CHECK_EQ(shmget(IPC_KEY_PRIVATE, 0xfffffff0ul, 0600), -EINVAL);
    CHECK_EQ(shmget(IPC_KEY_PRIVATE, 4096, 0600 | SHM_HUGE_PAGES), -EINVAL);
    CHECK_EQ(shmat(-1, 0, 0), -EINVAL);

    // One byte takes one page.
    shm_info_record before = {}, after = {};
    CHECK(shmctl(0, SHM_CMD_USAGE, &before) >= 0);
    long one = shmget(IPC_KEY_PRIVATE, 1, 0600);
    CHECK(one >= 0);
    CHECK(shmctl(0, SHM_CMD_USAGE, &after) >= 0);
    CHECK_EQ(after.shm_tot - before.shm_tot, 1u);
    CHECK_EQ(after.used_ids - before.used_ids, 1);
    long p = shmat(one, 0, 0);
    CHECK(!is_error(p));
    reinterpret_cast<volatile char *>(p)[4095] = 7;
    CHECK_EQ(shm_stat(one).shm_segsz, 1u);

    // A forked child writes through its attachment; the parent reads it.
    flush_all();
    long c = fork();
    if (c == 0) {
        reinterpret_cast<volatile char *>(p)[0] = 42;
        rt_exit(0);
    }
    CHECK_EQ(wait_child(c), 0);
    int seen = reinterpret_cast<volatile char *>(p)[0];
    printf("sysvsem: the parent reads what its child wrote: %d\n", seen);
    CHECK_EQ(seen, 42);
    CHECK_EQ(shm_stat(one).shm_nattch, 1u);
    CHECK_EQ(shm_stat(one).shm_lpid, int(c)); // the child's detach at exit

    // Addresses: unaligned, rounded down, over an existing mapping, replacing it.
    CHECK_EQ(shmat(one, ulong(p) + 100, 0), -EINVAL);
    CHECK_EQ(shmat(one, ulong(p), 0), -EINVAL); // occupied
    CHECK_EQ(shmat(one, 0, SHM_REPLACE), -EINVAL);
    CHECK_EQ(shmat(one, 100, SHM_ROUND | SHM_REPLACE), -EINVAL); // rounds to 0
    CHECK_EQ(shmdt(ulong(p)), 0l);
    long r = shmat(one, ulong(p) + 100, SHM_ROUND);
    printf("sysvsem: an unaligned address with 0x2000 is rounded down: %s\n", r == p ? "yes" : "no");
    CHECK_EQ(r, p);
    long q = shmat(one, ulong(p), SHM_REPLACE);
    CHECK_EQ(q, p);
    CHECK_EQ(shm_stat(one).shm_nattch, 1u); // the replaced attachment is gone
    CHECK_EQ(shmdt(ulong(p)), 0l);
    CHECK_EQ(shmdt(ulong(p)), -EINVAL); // nothing attached any more
    CHECK_EQ(shmdt(ulong(p) + 1), -EINVAL);
    static char page_data[8192];
    CHECK_EQ(shmdt((ulong(page_data) + 4095) & ~4095ul), -EINVAL);
    // Hostile addresses: nothing mapped outside user space.
    CHECK(is_error(shmat(one, 0xc0000000ul, 0)));
    CHECK(is_error(shmat(one, 0xfffff000ul, 0)));
    CHECK(is_error(shmat(one, 0xfffff000ul, SHM_REPLACE)));
    CHECK_EQ(shmdt(0xfffff000ul), -EINVAL);
    CHECK_EQ(shmctl(one, IPC_CMD_STAT, reinterpret_cast<void *>(0xc0000000ul)), -EFAULT);
    CHECK_EQ(shm_stat(one).shm_nattch, 0u);
    CHECK_EQ(shmctl(one, 99, nullptr), -EINVAL);

    // After mprotect splits an attachment, one detach removes every part.
    long three = shmget(IPC_KEY_PRIVATE, 3 * 4096, 0600);
    CHECK(three >= 0);
    long t = shmat(three, 0, 0);
    CHECK(!is_error(t));
    CHECK_EQ(syscall(__NR_mprotect, t + 4096, 4096, 1), 0l);
    CHECK_EQ(shm_stat(three).shm_nattch, 3u);
    CHECK_EQ(shmdt(ulong(t)), 0l);
    long n = long(shm_stat(three).shm_nattch);
    printf("sysvsem: one detach removes the three parts of a split attachment: nattch %ld\n", n);
    CHECK_EQ(n, 0l);
    CHECK_EQ(shmctl(three, IPC_CMD_REMOVE, nullptr), 0l);

    // Locking needs capability 14, or ownership and a non-zero lock limit.
    CHECK_EQ(shmctl(one, SHM_CMD_LOCK, nullptr), 0l);
    CHECK_EQ(shm_stat(one).shm_perm.mode & SHM_MODE_LOCKED, unsigned(SHM_MODE_LOCKED));
    CHECK_EQ(shmctl(one, SHM_CMD_UNLOCK, nullptr), 0l);
    CHECK_EQ(shm_stat(one).shm_perm.mode & SHM_MODE_LOCKED, 0u);
    flush_all();
    c = fork();
    if (c == 0) {
        ulong lim[2] = {0, 0};
        int bad = syscall(__NR_setrlimit, 8, long(lim)) ? 1 : 0;
        if (drop_capability(14))
            bad |= 2;
        if (shmctl(one, SHM_CMD_LOCK, nullptr) != -EPERM)
            bad |= 4;
        rt_exit(bad);
    }
    int ls = wait_child(c);
    printf("sysvsem: lock without capability 14 and a zero lock limit: status %d\n", ls);
    CHECK_EQ(ls, 0);
    CHECK_EQ(shmctl(one, IPC_CMD_REMOVE, nullptr), 0l);

    // With shm_rmid_forced 1 a segment whose creator exits unattached goes with it; setting it
    // destroys the orphans left before.
    flush_all();
    c = fork();
    if (c == 0)
        rt_exit(shmget(0x54, 4096, IPC_GET_CREATE | 0600) >= 0 ? 0 : 1);
    CHECK_EQ(wait_child(c), 0);
    CHECK(shmget(0x54, 0, 0) >= 0); // an orphan
    CHECK_EQ(write_file(rmid_forced_path(), "1"), 1l);
    CHECK_EQ(shmget(0x54, 0, 0), -ENOENT);
    flush_all();
    c = fork();
    if (c == 0)
        rt_exit(shmget(0x53, 4096, IPC_GET_CREATE | 0600) >= 0 ? 0 : 1);
    CHECK_EQ(wait_child(c), 0);
    long gone = shmget(0x53, 0, 0);
    printf("sysvsem: with shm_rmid_forced 1 the exit destroys the unattached segment: %s\n",
           gone == -ENOENT ? "yes" : "no");
    CHECK_EQ(gone, -ENOENT);
    CHECK_EQ(write_file(rmid_forced_path(), "0"), 1l);
}

// ---- the multiplexer ------------------------------------------------------------------------------

unsigned be16(const unsigned char *rec, int at) { return unsigned(rec[at]) << 8 | rec[at + 1]; }
unsigned be32(const unsigned char *rec, int at) { return be16(rec, at) << 16 | be16(rec, at + 2); }

void multiplexer()
{
    CHECK_EQ(ipc(25, 0, 0, 0, nullptr), -ENOSYS);
    CHECK_EQ(ipc(5, 0, 0, 0, nullptr), -ENOSYS);
    CHECK_EQ(ipc(0, 0, 0, 0, nullptr), -ENOSYS);

    // Semaphores: get, control with the argument word, operations with and without a timeout.
    long sid = ipc(2, IPC_KEY_PRIVATE, 2, 0600, nullptr);
    CHECK(sid >= 0);
    CHECK_EQ(ipc(3, sid, 0, 16, nullptr), -EINVAL);
    unsigned arg = 3;
    CHECK_EQ(ipc(3, sid, 1, SEM_CMD_SETVAL, &arg), 0l);
    CHECK_EQ(ipc(3, sid, 1, SEM_CMD_GETVAL, &arg), 3l);
    sembuf_record dec = {1, -2, 0};
    CHECK_EQ(ipc(1, sid, 1, 0, &dec), 0l);
    CHECK_EQ(getval(sid, 1), 1l);
    old_timespec32 t32 = {0, 5000000};
    CHECK_EQ(ipc(4, sid, 1, 0, &dec, long(&t32)), -EAGAIN);
    static unsigned char rec[120];
    memset(rec, 0xaa, sizeof rec);
    unsigned bufarg = unsigned(ulong(rec));
    CHECK_EQ(ipc(3, sid, 0, IPC_CMD_STAT, &bufarg), 0l);
    CHECK_EQ(rec[56], 0xaa);          // the old 56-byte record
    CHECK_EQ(be16(rec, 52), 2u);      // its number of semaphores
    CHECK_EQ(be32(rec, 20), 0600u);   // and mode
    CHECK_EQ(ipc(3, sid, 0, IPC_CMD_REMOVE, &arg), 0l);

    // Queues: the old receive reads the buffer and type from an 8-byte record.
    long qid = ipc(13, IPC_KEY_PRIVATE, 0600, 0, nullptr);
    CHECK(qid >= 0);
    struct message {
        int type;
        char text[8];
    };
    static message msg = {5, "hi"}, got = {};
    CHECK_EQ(ipc(11, qid, 2, 0, &msg), 0l);
    memset(rec, 0xaa, sizeof rec);
    CHECK_EQ(ipc(14, qid, IPC_CMD_STAT, 0, rec), 0l);
    printf("sysvsem: the old queue record: qnum %u qbytes %u lspid %u, byte 68 0x%x\n", be16(rec, 58), be16(rec, 60),
           be16(rec, 62), rec[68]);
    CHECK_EQ(be16(rec, 58), 1u);
    CHECK_EQ(be16(rec, 60), 16384u);
    CHECK_EQ(be16(rec, 62), unsigned(getpid()));
    CHECK_EQ(rec[68], 0xaa);
    memset(rec, 0xaa, sizeof rec);
    CHECK_EQ(ipc(14, qid, IPC_CMD_STAT | IPC_RECORD_64, 0, rec), 0l);
    printf("sysvsem: the 64-bit queue record: qnum %u qbytes %u lspid %u, byte 104 0x%x\n", be32(rec, 76),
           be32(rec, 80), be32(rec, 84), rec[104]);
    CHECK_EQ(be32(rec, 76), 1u);
    CHECK_EQ(be32(rec, 80), 16384u);
    CHECK_EQ(be32(rec, 84), unsigned(getpid()));
    CHECK_EQ(rec[104], 0xaa);
    struct {
        unsigned msgp;
        int type;
    } kludge = {unsigned(ulong(&got)), 5};
    CHECK_EQ(ipc(12, qid, 8, 0, nullptr), -EINVAL);
    long k = ipc(12, qid, 8, 0, &kludge);
    printf("sysvsem: ipc(12) with version 0 takes the buffer and type from the record: %ld \"%s\"\n", k, got.text);
    CHECK_EQ(k, 2l);
    CHECK_EQ(got.type, 5);
    CHECK_EQ(strcmp(got.text, "hi"), 0);
    CHECK_EQ(ipc(11, qid, 2, 0, &msg), 0l);
    got = {};
    CHECK_EQ(ipc(12 | 1 << 16, qid, 8, 0, &got, 5), 2l);
    CHECK_EQ(ipc(14, qid, IPC_CMD_REMOVE, 0, nullptr), 0l);

    // Segments: the attach address stored at the third argument; version 1 refused.
    long shm = ipc(23, IPC_KEY_PRIVATE, 4096, 0600, nullptr);
    CHECK(shm >= 0);
    unsigned result = 0;
    CHECK_EQ(ipc(21 | 1 << 16, shm, 0, long(&result), nullptr), -EINVAL);
    CHECK_EQ(ipc(21, shm, 0, long(&result), nullptr), 0l);
    printf("sysvsem: ipc(21) stores the attach address: %s\n", result && !(result & 4095) ? "yes" : "no");
    CHECK(result != 0 && !(result & 4095));
    memset(rec, 0xaa, sizeof rec);
    CHECK_EQ(ipc(24, shm, IPC_CMD_STAT, 0, rec), 0l);
    CHECK_EQ(be32(rec, 28), 4096u); // the old 60-byte record's size
    CHECK_EQ(be16(rec, 48), 1u);    // and attach count
    CHECK_EQ(rec[60], 0xaa);
    CHECK_EQ(ipc(22, 0, 0, 0, reinterpret_cast<void *>(ulong(result))), 0l);
    CHECK_EQ(ipc(24, shm, IPC_CMD_REMOVE, 0, nullptr), 0l);
}

// The benchmark ("semop N"): N single-semaphore operations without undo on an array of one,
// alternately +1 and -1, for a warm-up and then N and 4N rounds, each loop counted in the program
// (bench_count.h), then power-off.
int bench(const char *arg)
{
    long rounds = 0;
    for (const char *c = arg; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    long id = semget(IPC_KEY_PRIVATE, 1, 0600);
    long failed = id < 0;
    sembuf_record ops[2] = {{0, 1, 0}, {0, -1, 0}};
    unsigned long op = 0; // alternates across the runs too, so the value stays 0 or 1
    if (!failed)
        failed = bench_count::run("sysvsem_bench", "semop", rounds, [&](long k, bench_count::span &s) {
            long bad = 0;
            s.start();
            for (long i = 0; i < k; i++)
                bad += semop(id, &ops[op++ & 1], 1) != 0;
            s.stop();
            return bad;
        });
    printf("sysvsem_bench: semop %ld rounds, %ld failed\n", rounds, failed);
    rt_power_off();
    return 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 2)
        return bench(argv[2]);
    mkdir(PROC, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);
    listing();
    operations();
    waiting();
    shared_memory();
    multiplexer();
    CHECK_EQ(semctl(listed_sem, 0, IPC_CMD_REMOVE), 0l);
    umount2(PROC, 0);
    int status = check_summary("sysvsem");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

// File locks between a parent and a forked child on a tmpfs file, run as /init on the console:
// byte-range locks with F_SETLK and F_SETLKW (the child's wait ends only when the parent
// unlocks; the parent's crossed request is refused with EDEADLK), flock locks shared and
// exclusive (a failed upgrade drops the shared lock), and a read lease that the child's open for
// writing breaks: the parent gets SIGIO, sees the lease pending removal, and lets it go, after
// which the child's open goes through.  /proc/locks is printed on the way.  The program powers
// the console off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr int SIGPOLL = 29;
const char *const PATH = "/tmp/locked";

long setlk(int fd, unsigned cmd, short type, int start, int len)
{
    flock_record r = {type, SEEK_SET, start, len, 0};
    return fcntl(fd, cmd, &r);
}

void send(int fd, char c) { write(fd, &c, 1); }
char recv(int fd)
{
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}
// Nothing is waiting on the pipe now.
bool quiet(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

void sleep_ms(int ms)
{
    old_timespec32 ts = {0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

// The text of /proc/locks (up to the buffer's size).
long read_locks(char *buf, unsigned long size)
{
    long fd = open("/proc/locks", O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0, n;
    while (total < long(size) - 1 && (n = read(int(fd), buf + total, size - 1 - total)) > 0)
        total += n;
    buf[total] = 0;
    close(int(fd));
    return total;
}

void show_locks(const char *when)
{
    char buf[1024];
    read_locks(buf, sizeof buf);
    printf("file_locks: /proc/locks %s:\n%s", when, buf);
}

// Waits until /proc/locks shows text (a waiter, say); false after a second.
bool wait_for_locks_text(const char *text)
{
    char buf[1024];
    for (int i = 0; i < 100; i++) {
        if (read_locks(buf, sizeof buf) > 0 && strstr(buf, text))
            return true;
        sleep_ms(10);
    }
    return false;
}

int child(int go, int done)
{
    long fd = open(PATH, O_RDWR);
    CHECK(fd >= 0);
    check_case("child: byte-range locks");
    recv(go);
    CHECK_EQ(setlk(int(fd), F_SETLK, F_WRLCK, 0, 10), -long(EAGAIN));
    flock_record q = {F_WRLCK, SEEK_SET, 5, 1, 0};
    CHECK_EQ(fcntl(int(fd), F_GETLK, &q), 0L);
    CHECK_EQ(q.l_type, short(F_WRLCK));
    CHECK_EQ(long(q.l_pid), getppid());
    CHECK_EQ(q.l_start, 0);
    CHECK_EQ(q.l_len, 10);
    CHECK_EQ(setlk(int(fd), F_SETLK, F_WRLCK, 20, 10), 0L);
    send(done, 'b');
    recv(go);
    send(done, 'w');
    // Waits until the parent unlocks.
    CHECK_EQ(setlk(int(fd), F_SETLKW, F_WRLCK, 0, 10), 0L);
    send(done, 'g');

    check_case("child: flock");
    recv(go);
    CHECK_EQ(flock(int(fd), FLOCK_EX | FLOCK_NB), -long(EAGAIN));
    CHECK_EQ(flock(int(fd), FLOCK_SH | FLOCK_NB), 0L);
    send(done, 's');
    recv(go);
    // The parent's failed upgrade left it nothing: the exclusive lock is free.
    CHECK_EQ(flock(int(fd), FLOCK_EX | FLOCK_NB), 0L);
    CHECK_EQ(flock(int(fd), FLOCK_UN), 0L);
    // The close drops the child's byte-range locks too.
    close(int(fd));
    send(done, 'c');

    check_case("child: open of a leased file");
    recv(go);
    long w = open(PATH, O_WRONLY);
    CHECK(w >= 0);
    send(done, 'o');
    if (w >= 0)
        close(int(w));
    check_case(nullptr);
    return check_summary("file_locks child");
}

void locks_across_fork()
{
    mkdir("/tmp", 0755);
    CHECK_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, nullptr), 0L);
    mkdir("/proc", 0555);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    long fd = open(PATH, O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    char data[100];
    memset(data, 'x', sizeof data);
    CHECK_EQ(write(int(fd), data, sizeof data), long(sizeof data));

    int go[2], done[2];
    CHECK_EQ(pipe2(go, 0), 0L);
    CHECK_EQ(pipe2(done, 0), 0L);
    flush_all();
    long pid = fork();
    if (pid == 0) {
        close(int(fd));
        close(go[1]);
        close(done[0]);
        rt_exit(child(go[0], done[1]));
    }
    CHECK(pid > 0);
    close(go[0]);
    close(done[1]);

    check_case("byte-range locks");
    CHECK_EQ(setlk(int(fd), F_SETLK, F_WRLCK, 0, 10), 0L);
    send(go[1], 'l');
    CHECK_EQ(recv(done[0]), 'b');
    send(go[1], 'w');
    CHECK_EQ(recv(done[0]), 'w');
    CHECK(wait_for_locks_text("-> POSIX"));
    show_locks("with the child waiting");
    // The child waits for our lock: waiting for its lock would never end.
    CHECK_EQ(setlk(int(fd), F_SETLKW, F_WRLCK, 20, 10), -long(EDEADLK));
    CHECK(quiet(done[0]));
    CHECK_EQ(setlk(int(fd), F_SETLK, F_UNLCK, 0, 10), 0L);
    CHECK_EQ(recv(done[0]), 'g');

    check_case("flock");
    long fl = open(PATH, O_RDONLY);
    CHECK(fl >= 0);
    CHECK_EQ(flock(int(fl), FLOCK_SH), 0L);
    send(go[1], 'f');
    CHECK_EQ(recv(done[0]), 's');
    CHECK_EQ(flock(int(fl), FLOCK_EX | FLOCK_NB), -long(EAGAIN));
    send(go[1], 'u');
    CHECK_EQ(recv(done[0]), 'c');
    CHECK_EQ(flock(int(fl), FLOCK_MAND | FLOCK_SH), 0L);
    CHECK_EQ(flock(int(fl), 3), -long(EINVAL));
    close(int(fl));
    close(int(fd));

    check_case("lease");
    long rd = open(PATH, O_RDONLY);
    CHECK(rd >= 0);
    rt_sigset poll_only = {{1ul << (SIGPOLL - 1), 0}};
    CHECK_EQ(rt_sigprocmask(SIG_BLOCK, &poll_only, nullptr), 0L);
    CHECK_EQ(fcntl(int(rd), F_SET_LEASE, F_RDLCK), 0L);
    CHECK_EQ(fcntl(int(rd), F_GET_LEASE, 0), long(F_RDLCK));
    send(go[1], 'o');
    rt_siginfo info = {};
    __kernel_timespec limit = {5, 0};
    CHECK_EQ(rt_sigtimedwait(&poll_only, &info, &limit), long(SIGPOLL));
    // Pending removal for a writer; the child waits in its open meanwhile.
    CHECK_EQ(fcntl(int(rd), F_GET_LEASE, 0), long(F_UNLCK));
    CHECK(wait_for_locks_text("BREAKER"));
    show_locks("with the lease being broken");
    CHECK(quiet(done[0]));
    CHECK_EQ(fcntl(int(rd), F_SET_LEASE, F_UNLCK), 0L);
    CHECK_EQ(recv(done[0]), 'o');
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
    close(int(rd));
    check_case(nullptr);
    show_locks("at the end");
}

} // namespace

int main(int, char **, char **)
{
    locks_across_fork();
    int status = check_summary("file_locks");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

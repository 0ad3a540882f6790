// Namespace files and process file descriptors as user space sees them on a booted console:
// the "ns" links of the program's own /proc directory and the namespace file they open, and a
// forked child's pidfd polled before and after the child ended, with the exit code that the
// information record keeps after the child was reaped; setns joining a child's UTS namespace
// through its /proc/<pid>/ns/uts file and through its pidfd.  The program mounts a proc instance of
// its own; it runs as /init (and then powers the console off) or from another program.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/nsfs.h>
#include <uapi/vorel/pidfd.h>
#include <uapi/vorel/wait.h>

namespace {

constexpr const char *PROC = "/tmp/pidfd-proc";

// The pidfd's poll events at once (no waiting).
long poll_now(int fd)
{
    pollfd p = {fd, POLLIN | POLLRDNORM, 0};
    long n = poll(&p, 1, 0);
    return n < 0 ? n : p.revents;
}

// The decimal number at the start of the text.
unsigned long number_at(const char *s)
{
    unsigned long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + unsigned(*s++ - '0');
    return v;
}

} // namespace

int main(int, char **, char **)
{
    mkdir(PROC, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);

    // The links name the namespaces; the UTS link opens the namespace file of that number.
    char path[96], uts[64] = {}, pidc[64] = {};
    snprintf(path, sizeof path, "%s/self/ns/uts", PROC);
    long n = readlink(path, uts, sizeof uts - 1);
    CHECK(n > 0);
    printf("pidfd: uts link %s\n", uts);
    char link_path[96];
    snprintf(link_path, sizeof link_path, "%s/self/ns/pid_for_children", PROC);
    CHECK(readlink(link_path, pidc, sizeof pidc - 1) > 0);
    printf("pidfd: pid_for_children link %s\n", pidc);
    CHECK(strncmp(pidc, "pid:[", 5) == 0);
    CHECK(strncmp(uts, "uts:[", 5) == 0);
    unsigned long uts_ino = number_at(uts + 5);
    long nsfd = open(path, O_RDONLY);
    CHECK(nsfd >= 0);
    struct stat64 st = {};
    CHECK_EQ(fstat64(int(nsfd), &st), 0l);
    printf("pidfd: uts file inode %llu\n", static_cast<unsigned long long>(st.st_ino));
    CHECK_EQ(static_cast<unsigned long>(st.st_ino), uts_ino);
    long type = ioctl(int(nsfd), NS_GET_NSTYPE, 0ul);
    printf("pidfd: uts file type 0x%lx\n", type);
    CHECK_EQ(type, 0x04000000l);
    close(int(nsfd));

    // A child's pidfd: nothing while it runs, readable and hung up once it ended and was reaped.
    int pipefd[2];
    CHECK_EQ(pipe2(pipefd, 0), 0l);
    long child = fork();
    if (child == 0) {
        char c;
        read(pipefd[0], &c, 1);
        exit(7);
    }
    CHECK(child > 0);
    long pidfd = pidfd_open(int(child), 0);
    CHECK(pidfd >= 0);
    long running = poll_now(int(pidfd));
    printf("pidfd: child running polls 0x%lx\n", running);
    CHECK_EQ(running, 0l);
    write(pipefd[1], "x", 1);
    int status = 0;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    long ended = poll_now(int(pidfd));
    printf("pidfd: child reaped polls 0x%lx\n", ended);
    CHECK_EQ(ended, 0x51l);
    pidfd_info info = {};
    info.mask = PIDFD_INFO_EXIT;
    CHECK_EQ(ioctl(int(pidfd), PIDFD_GET_INFO, &info), 0l);
    printf("pidfd: reaped child info mask 0x%llx exit code 0x%x\n", static_cast<unsigned long long>(info.mask),
           unsigned(info.exit_code));
    CHECK_EQ(info.exit_code, 7 << 8);
    CHECK_EQ(info.mask, static_cast<unsigned long long>(PIDFD_INFO_EXIT | PIDFD_INFO_CGROUPID));
    close(int(pidfd));
    close(pipefd[0]);
    close(pipefd[1]);

    // setns: a forked child makes a UTS namespace of its own named "child"; the program joins it
    // through /proc/<child>/ns/uts (another kind's flag refused first), goes back through its
    // own namespace file, then joins again through the child's pidfd.
    CHECK_EQ(pipe2(pipefd, 0), 0l);
    int back[2];
    CHECK_EQ(pipe2(back, 0), 0l);
    child = fork();
    if (child == 0) {
        long r = syscall(__NR_unshare, 0x04000000);
        if (r == 0)
            r = syscall(__NR_sethostname, reinterpret_cast<long>("child"), 5);
        char c = r == 0 ? 'y' : 'n';
        write(back[1], &c, 1);
        read(pipefd[0], &c, 1);
        exit(0);
    }
    CHECK(child > 0);
    char ok = 0;
    CHECK_EQ(read(back[0], &ok, 1), 1l);
    CHECK_EQ(ok, 'y');
    long home = open(path, O_RDONLY);
    CHECK(home >= 0);
    snprintf(link_path, sizeof link_path, "%s/%ld/ns/uts", PROC, child);
    long theirs = open(link_path, O_RDONLY);
    CHECK(theirs >= 0);
    char name[390] = {};
    long wrong = syscall(__NR_setns, theirs, 0x40000000);
    printf("pidfd: setns(child's uts file, CLONE_NEWNET) = %ld\n", wrong);
    CHECK_EQ(wrong, long(-EINVAL));
    long joined = syscall(__NR_setns, theirs, 0);
    CHECK_EQ(syscall(__NR_newuname, reinterpret_cast<long>(name)), 0l);
    printf("pidfd: setns(child's uts file, 0) = %ld, nodename %s\n", joined, name + 65);
    CHECK_EQ(joined, 0l);
    CHECK(strcmp(name + 65, "child") == 0);
    CHECK_EQ(syscall(__NR_setns, home, 0x04000000), 0l);
    CHECK_EQ(syscall(__NR_newuname, reinterpret_cast<long>(name)), 0l);
    printf("pidfd: back through its own uts file, nodename %s\n", name + 65);
    CHECK(strcmp(name + 65, "child") != 0);
    pidfd = pidfd_open(int(child), 0);
    CHECK(pidfd >= 0);
    joined = syscall(__NR_setns, pidfd, 0x04000000);
    CHECK_EQ(syscall(__NR_newuname, reinterpret_cast<long>(name)), 0l);
    printf("pidfd: setns(child's pidfd, CLONE_NEWUTS) = %ld, nodename %s\n", joined, name + 65);
    CHECK_EQ(joined, 0l);
    CHECK(strcmp(name + 65, "child") == 0);
    CHECK_EQ(syscall(__NR_setns, home, 0), 0l);
    write(pipefd[1], "x", 1);
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    close(int(home));
    close(int(theirs));
    close(int(pidfd));
    close(pipefd[0]);
    close(pipefd[1]);
    close(back[0]);
    close(back[1]);

    long none = pidfd_open(99999, 0);
    printf("pidfd: pidfd_open(99999) = %ld\n", none);
    CHECK_EQ(none, long(-ESRCH));

    CHECK_EQ(umount2(PROC, 0), 0l);
    int result = check_summary("pidfd");
    if (getpid() == 1)
        rt_power_off();
    return result;
}

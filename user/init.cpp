// The first program, /init of the image's built-in archive.  It checks what the kernel gave
// process 1 (its pid, and descriptors 0, 1 and 2 as one open file of the console, character
// device 5:1), then runs /bin/child with a pipe on the child's descriptor 3, reads and checks
// the 65537 bytes the child writes there, reaps it and powers the console off.
//
// Without a console there is nowhere to print: /init then ends at once with the error number
// fstat64 gave for descriptor 0 as its exit status (9, EBADF, for a closed descriptor), which
// the kernel's "Attempted to kill init!" panic shows.
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/sys.h>
#include <uapi/vorel/wait.h>

namespace {

constexpr unsigned CONSOLE_MAJOR = 5, CONSOLE_MINOR = 1;
constexpr long CHILD_BYTES = 65537;
constexpr int CHILD_FD = 3;

unsigned dev_major(unsigned long long dev) { return unsigned(dev >> 8) & 0xfff; }
unsigned dev_minor(unsigned long long dev) { return (unsigned(dev) & 0xff) | ((unsigned(dev) >> 12) & 0xfff00); }

[[noreturn]] void fail(const char *what, long err)
{
    printf("init: %s: error %ld\n", what, err);
    rt_exit(1);
}

// Descriptors 0-2: each the console's node, and one open file (a status flag set through
// descriptor 0 shows on 1 and 2).  Returns 0, or a negative error number.
long check_console()
{
    for (int fd = 0; fd < 3; fd++) {
        struct stat64 st;
        long r = fstat64(fd, &st);
        if (r < 0)
            return r;
        if ((st.st_mode & S_IFMT) != S_IFCHR || dev_major(st.st_rdev) != CONSOLE_MAJOR ||
            dev_minor(st.st_rdev) != CONSOLE_MINOR) {
            printf("init: descriptor %d is not the console (mode 0%o, device %u:%u)\n", fd, st.st_mode,
                   dev_major(st.st_rdev), dev_minor(st.st_rdev));
            return -ENOTTY;
        }
    }
    long flags = fcntl64(0, F_GETFL, 0ul);
    if (flags < 0)
        return flags;
    long r = fcntl64(0, F_SETFL, (unsigned long)(flags | O_NONBLOCK));
    if (r < 0)
        return r;
    bool shared = (fcntl64(1, F_GETFL, 0ul) & O_NONBLOCK) && (fcntl64(2, F_GETFL, 0ul) & O_NONBLOCK);
    fcntl64(0, F_SETFL, (unsigned long)flags);
    if (!shared) {
        printf("init: descriptors 0, 1 and 2 are not one open file\n");
        return -EBADF;
    }
    return 0;
}

// The child's side of the fork: the pipe's write end on descriptor 3 (the pipe's descriptors
// are closed on exec), then /bin/child.
[[noreturn]] void run_child(const int pipe_fds[2])
{
    long r = pipe_fds[1] == CHILD_FD ? fcntl64(CHILD_FD, F_SETFD, 0ul) : dup2(pipe_fds[1], CHILD_FD);
    if (r < 0)
        fail("dup2", r);
    char *argv[] = {const_cast<char *>("/bin/child"), const_cast<char *>("alpha"), const_cast<char *>("beta gamma"),
                    nullptr};
    char *envp[] = {const_cast<char *>("VOREL_CHILD=1"), nullptr};
    fail("execve /bin/child", execve(argv[0], argv, envp));
}

// Reads the pipe to its end: every byte must be its position mod 251.  Returns the count read,
// or -1 after a wrong byte or a failed read.
long read_child(int fd)
{
    static unsigned char buf[4096];
    long total = 0;
    bool ok = true;
    for (;;) {
        long n = read(fd, buf, sizeof buf);
        if (n == -EINTR)
            continue;
        if (n < 0) {
            printf("init: read from the child: error %ld\n", n);
            return -1;
        }
        if (n == 0)
            break;
        for (long i = 0; i < n; i++)
            ok &= buf[i] == (unsigned char)((total + i) % 251);
        total += n;
    }
    return ok ? total : -1;
}

} // namespace

int main(int, char **, char **)
{
    long console = check_console();
    if (console < 0)
        rt_exit(int(-console));
    long pid = getpid();
    if (pid != 1) {
        printf("init: pid %ld, not 1\n", pid);
        return 1;
    }
    printf("init: pid %ld, console %u:%u on 0 1 2\n", pid, CONSOLE_MAJOR, CONSOLE_MINOR);
    flush_all();

    int fds[2];
    long r = pipe2(fds, O_CLOEXEC);
    if (r < 0)
        fail("pipe2", r);
    long child = fork();
    if (child < 0)
        fail("fork", child);
    if (child == 0)
        run_child(fds);
    close(fds[1]);

    long got = read_child(fds[0]);
    close(fds[0]);
    if (got == CHILD_BYTES)
        printf("init: %ld bytes from the child, checksum ok\n", got);
    else
        printf("init: %ld bytes from the child, want %ld with byte i = i mod 251\n", got, CHILD_BYTES);

    int status = 0;
    long waited;
    do
        waited = wait4(int(child), &status, 0, nullptr);
    while (waited == -EINTR);
    if (waited != child)
        fail("wait4", waited);
    if (WAIT_STATUS_EXITED(status))
        printf("init: child exited with status %d\n", WAIT_STATUS_EXIT_CODE(status));
    else
        printf("init: child ended with wait status 0x%x\n", unsigned(status));

    printf("init: powering off\n");
    r = rt_power_off();
    fail("reboot", r);
}

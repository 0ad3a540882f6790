// Wrapper results against a kernel: failures come back as negative error numbers and successes
// as the call's result; 64-bit positions travel as register pairs.  The test also reads this
// program's system calls from the emulator's trace, where the two calls with the position
// 0x100000005 must show it as passed.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/wait.h>

int main(int argc, char **argv, char **)
{
    // The traced pair: both fail on the bad descriptor, after the arguments were taken.
    char byte;
    long long pos = -1;
    CHECK_EQ(pread64(-1, &byte, 1, 0x100000005ll), -long(EBADF));
    CHECK_EQ(_llseek(-1, 0x1, 0x5, &pos, SEEK_SET), -long(EBADF));

    CHECK_EQ(write(-1, "x", 1), -long(EBADF));
    CHECK_EQ(write(1, "write: four\n", 12), 12l);
    CHECK_EQ(read(0x7fffffff, &byte, 1), -long(EBADF));

    // The program's own file: the register pairs of pread64 and _llseek reach the file position.
    CHECK(argc >= 1);
    long fd = open(argv[0], O_RDONLY);
    CHECK(fd >= 0);
    char magic[4] = {};
    CHECK_EQ(pread64(fd, magic, 3, 1), 3l);
    CHECK_STR(magic, "ELF");
    CHECK_EQ(pread64(fd, magic, 3, 0x100000001ll), 0l); // beyond the end of the file
    CHECK_EQ(_llseek(fd, 0x1, 0x5, &pos, SEEK_SET), 0l);
    CHECK_EQ(pos, 0x100000005ll);
    CHECK_EQ(_llseek(fd, 0, 1, &pos, SEEK_SET), 0l);
    CHECK_EQ(pos, 1ll);
    CHECK_EQ(read(fd, magic, 3), 3l);
    CHECK_STR(magic, "ELF");
    CHECK_EQ(lseek(fd, 0, SEEK_CUR), 4l);
    struct stat64 st;
    CHECK_EQ(fstat64(fd, &st), 0l);
    CHECK_EQ(st.st_mode & S_IFMT, unsigned(S_IFREG));
    CHECK(st.st_size > 4);
    CHECK_EQ(close(fd), 0l);
    CHECK_EQ(close(fd), -long(EBADF));

    // A pipe, duplicated.
    int p[2] = {-1, -1};
    CHECK_EQ(pipe2(p, O_CLOEXEC), 0l);
    long d = dup(p[1]);
    CHECK(d > p[1]);
    CHECK_EQ(write(d, "abc", 3), 3l);
    char got[4] = {};
    CHECK_EQ(read(p[0], got, sizeof(got)), 3l);
    CHECK_STR(got, "abc");
    CHECK_EQ(fcntl64(p[0], F_GETFD, 0ul), long(FD_CLOEXEC));
    CHECK_EQ(fcntl64(d, F_GETFD, 0ul), 0l);

    // A child's exit status.
    long child = fork();
    if (child == 0)
        exit_group(42);
    CHECK(child > 0);
    int status = 0;
    CHECK_EQ(wait4(child, &status, 0, nullptr), child);
    CHECK(WAIT_STATUS_EXITED(status));
    CHECK_EQ(WAIT_STATUS_EXIT_CODE(status), 42);
    CHECK_EQ(wait4(-1, &status, WNOHANG, nullptr), -long(ECHILD));

    // Memory.
    long page = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(page > 0 || page < -4095);
    memset(reinterpret_cast<void *>(page), 0x5a, 8192);
    CHECK_EQ(munmap(reinterpret_cast<void *>(page), 8192), 0l);
    long top = brk(nullptr);
    CHECK(top > 0);
    CHECK_EQ(brk(reinterpret_cast<void *>(top + 4096)), top + 4096);

    CHECK_EQ(getppid() > 0, true);
    CHECK_EQ(kill(getpid(), 0), 0l);
    struct old_timespec32 ts = {0, 1000000};
    CHECK_EQ(nanosleep(&ts, nullptr), 0l);
    ts.tv_nsec = 1000000000; // out of range
    CHECK_EQ(nanosleep(&ts, nullptr), -long(EINVAL));
    return check_summary("syscalls");
}

// Every call the runtime wraps, given bad pointers (null, an address in the kernel's half),
// bad descriptors and bad lengths or flags: each comes back with its error number and the
// program goes on.  (ioctl is left out: it is not in the system-call table.)
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/reboot.h>
#include <uapi/vorel/wait.h>

namespace {

// Not null, so a null test alone does not catch it: the call has to reject it by range or by a
// failed copy.
void *const BAD = reinterpret_cast<void *>(0xc0001000ul);
// The type argument has to be spelled out at each call, since there is no parameter to deduce it
// from.
template <typename T> T *bad() { return static_cast<T *>(BAD); }
const char *const BAD_PATH = static_cast<const char *>(BAD);
// 1048576 still fits an int, so the casts below keep it positive and it tests the upper limit
// where -1 tests the sign.
constexpr unsigned long MAX_FD_PLUS = 1ul << 20; // beyond any descriptor limit

// The descriptor on /init serves the first two groups and is closed only after them. It is a
// regular file opened read-only, so it stands in for "not writable" in one group and "not a
// directory" in both.
void files()
{
    check_case("descriptors and buffers");
    char buf[16];
    long fd = open("/init", O_RDONLY);
    CHECK(fd >= 0);
    CHECK_EQ(read(-1, buf, 1), -long(EBADF));
    CHECK_EQ(read(int(MAX_FD_PLUS), buf, 1), -long(EBADF));
    CHECK_EQ(read(int(fd), BAD, 4), -long(EFAULT));
    CHECK_EQ(read(int(fd), nullptr, 4), -long(EFAULT));
    // With no bytes to copy the null pointer is never used, so this is 0 where the same call with
    // length 4 is EFAULT.
    CHECK_EQ(read(int(fd), nullptr, 0), 0l);
    CHECK_EQ(write(-1, "x", 1), -long(EBADF));
    CHECK_EQ(write(int(fd), "x", 1), -long(EBADF)); // opened for reading
    CHECK_EQ(write(1, BAD, 4), -long(EFAULT));
    CHECK_EQ(open(BAD_PATH, O_RDONLY), -long(EFAULT));
    CHECK_EQ(open(nullptr, O_RDONLY), -long(EFAULT));
    CHECK_EQ(open("", O_RDONLY), -long(ENOENT));
    static char long_path[5000];
    // Leaves the last byte at the zero a static array starts with, so the path is 4999 characters
    // long, past the 4096-byte limit on paths.
    memset(long_path, 'a', sizeof long_path - 1);
    long_path[0] = '/';
    CHECK_EQ(open(long_path, O_RDONLY), -long(ENAMETOOLONG));
    // The name must be relative: an absolute path would ignore the directory descriptor. -5 is
    // neither an open descriptor nor AT_FDCWD, which is -100.
    CHECK_EQ(openat(-5, "x", O_RDONLY), -long(EBADF));
    CHECK_EQ(openat(int(fd), "x", O_RDONLY), -long(ENOTDIR));
    CHECK_EQ(close(-1), -long(EBADF));
    CHECK_EQ(close(int(MAX_FD_PLUS)), -long(EBADF));
    CHECK_EQ(lseek(-1, 0, SEEK_SET), -long(EBADF));
    CHECK_EQ(lseek(int(fd), 0, 99), -long(EINVAL));
    long long pos;
    CHECK_EQ(_llseek(-1, 0, 0, &pos, SEEK_SET), -long(EBADF));
    // Seeks to 0, where the position already is, so the file offset is unchanged even if the
    // kernel seeks before it fails to store the result.
    CHECK_EQ(_llseek(int(fd), 0, 0, bad<long long>(), SEEK_SET), -long(EFAULT));
    CHECK_EQ(_llseek(int(fd), 0, 0, &pos, 99), -long(EINVAL));
    CHECK_EQ(pread64(int(fd), buf, 1, -1), -long(EINVAL));
    CHECK_EQ(pread64(int(fd), BAD, 4, 0), -long(EFAULT));
    CHECK_EQ(pread64(-1, buf, 1, 0), -long(EBADF));
    CHECK_EQ(pwrite64(-1, buf, 1, 0), -long(EBADF));
    CHECK_EQ(pwrite64(int(fd), buf, 1, 0), -long(EBADF));
    int p[2];
    CHECK_EQ(pipe2(p, 0), 0l);
    // Each end is used in the direction it is open for, so the error comes from a pipe having no
    // position and not from the access mode.
    CHECK_EQ(pread64(p[0], buf, 1, 0), -long(ESPIPE));
    CHECK_EQ(pwrite64(p[1], buf, 1, 0), -long(ESPIPE));
    CHECK_EQ(pipe2(bad<int>(), 0), -long(EFAULT));
    CHECK_EQ(pipe2(nullptr, 0), -long(EFAULT));
    // p still holds the open pipe from above. The refused call must leave it alone, or the two
    // closes at the end of this group would miss those ends.
    CHECK_EQ(pipe2(p, 0x12345), -long(EINVAL));
    CHECK_EQ(dup(-1), -long(EBADF));
    CHECK_EQ(dup2(-1, 9), -long(EBADF));
    CHECK_EQ(dup2(0, -1), -long(EBADF));
    CHECK_EQ(dup2(0, int(MAX_FD_PLUS)), -long(EBADF));
    // Equal descriptors are an error for dup3, while dup2 would just return the number.
    CHECK_EQ(dup3(0, 0, 0), -long(EINVAL));
    CHECK_EQ(dup3(0, 9, 0x1), -long(EINVAL));
    CHECK_EQ(fcntl64(-1, F_GETFD, 0ul), -long(EBADF));
    CHECK_EQ(fcntl64(0, 9999, 0ul), -long(EINVAL));
    CHECK_EQ(fcntl64(0, F_DUPFD, MAX_FD_PLUS), -long(EINVAL));
    close(p[0]);
    close(p[1]);

    check_case("paths");
    CHECK_EQ(mkdir(BAD_PATH, 0755), -long(EFAULT));
    CHECK_EQ(mkdir("/", 0755), -long(EEXIST));
    CHECK_EQ(mknod(BAD_PATH, S_IFIFO | 0600, 0), -long(EFAULT));
    // 0xf000 sets the whole file-type field, a value that matches no kind of node.
    CHECK_EQ(mknod("/badcalls-node", 0xf000 | 0600, 0), -long(EINVAL));
    CHECK_EQ(unlink(BAD_PATH), -long(EFAULT));
    CHECK_EQ(unlink(nullptr), -long(EFAULT));
    CHECK_EQ(rmdir(BAD_PATH), -long(EFAULT));
    CHECK_EQ(rmdir("/init"), -long(ENOTDIR));
    // In the two-path calls one side is bad and the other well formed, so both pointers get their
    // turn at failing.
    CHECK_EQ(rename("/init", BAD_PATH), -long(EFAULT));
    CHECK_EQ(rename(BAD_PATH, "/x"), -long(EFAULT));
    CHECK_EQ(symlink(BAD_PATH, "/x"), -long(EFAULT));
    CHECK_EQ(symlink("/init", BAD_PATH), -long(EFAULT));
    CHECK_EQ(link(BAD_PATH, "/x"), -long(EFAULT));
    CHECK_EQ(link("/no-such-file", "/x"), -long(ENOENT));
    CHECK_EQ(link("/dev", "/dev-link"), -long(EPERM)); // a directory
    CHECK_EQ(readlink(BAD_PATH, buf, sizeof buf), -long(EFAULT));
    CHECK_EQ(readlink("/init", buf, static_cast<unsigned long>(-1)), -long(EINVAL));
    struct stat64 st;
    CHECK_EQ(stat64(BAD_PATH, &st), -long(EFAULT));
    CHECK_EQ(stat64("/", bad<struct stat64>()), -long(EFAULT));
    CHECK_EQ(stat64("/no-such-file", &st), -long(ENOENT));
    CHECK_EQ(fstat64(-1, &st), -long(EBADF));
    CHECK_EQ(fstat64(int(fd), nullptr), -long(EFAULT));
    struct statx stx;
    CHECK_EQ(statx(AT_FDCWD, nullptr, 0, STATX_BASIC_STATS, &stx), -long(EFAULT));
    CHECK_EQ(statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, nullptr), -long(EFAULT));
    CHECK_EQ(statx(AT_FDCWD, "/", 0x80000000, STATX_BASIC_STATS, &stx), -long(EINVAL));
    long dir = open("/", O_RDONLY | O_DIRECTORY);
    CHECK(dir >= 0);
    CHECK_EQ(getdents64(-1, buf, sizeof buf), -long(EBADF));
    CHECK_EQ(getdents64(int(dir), BAD, 256), -long(EFAULT));
    // Not even one entry fits in 0 bytes. That is EINVAL and not 0, which would mean the end of
    // the directory.
    CHECK_EQ(getdents64(int(dir), buf, 0), -long(EINVAL));
    CHECK_EQ(getdents64(int(fd), buf, sizeof buf), -long(ENOTDIR));
    close(int(dir));
    CHECK_EQ(chdir(BAD_PATH), -long(EFAULT));
    CHECK_EQ(chdir("/init"), -long(ENOTDIR));
    CHECK_EQ(chroot(BAD_PATH), -long(EFAULT));
    CHECK_EQ(chroot("/no-such-dir"), -long(ENOENT));
    CHECK_EQ(mount("none", BAD_PATH, "tmpfs", 0, nullptr), -long(EFAULT));
    CHECK_EQ(mount("none", "/no-such-dir", "tmpfs", 0, nullptr), -long(ENOENT));
    CHECK_EQ(mount("none", "/dev", "no-such-type", 0, nullptr), -long(ENODEV));
    CHECK_EQ(umount2(BAD_PATH, 0), -long(EFAULT));
    CHECK_EQ(umount2("/no-such-dir", 0), -long(ENOENT));
    CHECK_EQ(umount2("/dev", 0x100), -long(EINVAL));
    close(int(fd));

    check_case("poll and select");
    CHECK_EQ(poll(bad<struct pollfd>(), 1, 0), -long(EFAULT));
    CHECK_EQ(poll(nullptr, 1, 0), -long(EFAULT));
    // The count is checked against the descriptor limit before the array is read, so the null
    // pointer gives EINVAL here and EFAULT with a count of 1.
    CHECK_EQ(poll(nullptr, MAX_FD_PLUS, 0), -long(EINVAL));
    // Bit 0 stands for descriptor 0, the only one a count of 1 covers. The zero timeout keeps a
    // call from blocking if it is accepted.
    unsigned long set[1] = {1};
    struct old_timeval32 tv = {0, 0};
    CHECK_EQ(select(-1, set, nullptr, nullptr, &tv), -long(EINVAL));
    CHECK_EQ(select(1, bad<unsigned long>(), nullptr, nullptr, &tv), -long(EFAULT));
    CHECK_EQ(select(1, set, nullptr, nullptr, bad<struct old_timeval32>()), -long(EFAULT));
}

// Order matters: the ECHILD check needs a process without children, so it comes before the first
// fork. Every exec here has to fail, because a successful one would replace the test.
void processes()
{
    check_case("processes");
    char *argv[] = {const_cast<char *>("/init"), nullptr};
    CHECK_EQ(execve(BAD_PATH, argv, nullptr), -long(EFAULT));
    CHECK_EQ(execve("/init", bad<char *const>(), nullptr), -long(EFAULT));
    // The array itself is readable and only its first entry is bad, so the fault comes one level
    // deeper than in the call above.
    char *bad_entry[] = {const_cast<char *>(BAD_PATH), nullptr};
    CHECK_EQ(execve("/init", bad_entry, nullptr), -long(EFAULT));
    CHECK_EQ(execve("/no-such-file", argv, nullptr), -long(ENOENT));
    CHECK_EQ(execve("/dev", argv, nullptr), -long(EACCES));
    CHECK_EQ(execveat(-5, "x", argv, nullptr, 0), -long(EBADF));
    CHECK_EQ(execveat(AT_FDCWD, "/init", argv, nullptr, 0x7), -long(EINVAL));
    // CLONE_THREAD needs CLONE_SIGHAND, which needs CLONE_VM.
    CHECK_EQ(clone(0x10000 | 17, nullptr, nullptr, 0, nullptr), -long(EINVAL));
    CHECK_EQ(clone(0x800 | 17, nullptr, nullptr, 0, nullptr), -long(EINVAL));
    int status = 0;
    CHECK_EQ(wait4(-1, &status, WNOHANG, nullptr), -long(ECHILD));
    // There are still no children, so EINVAL instead of ECHILD shows that the options are checked
    // first.
    CHECK_EQ(wait4(-1, &status, 0x100, nullptr), -long(EINVAL)); // no such option
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    flush_all();
    long child = fork();
    if (child == 0)
        exit_group(3);
    CHECK(child > 0);
    // Waits for the exit, since the options are 0. The status is stored only after the child is
    // reaped, so its exit code 3 is lost with the error.
    CHECK_EQ(wait4(int(child), bad<int>(), 0, nullptr), -long(EFAULT));
    CHECK_EQ(wait4(int(child), &status, WNOHANG, nullptr), -long(ECHILD)); // reaped all the same
    // The child borrows the parent's memory while the parent is suspended, so it may do nothing
    // but exit; returning from here would wreck the parent's stack frame.
    child = vfork();
    if (child == 0)
        exit_group(4);
    CHECK(child > 0);
    CHECK_EQ(wait4(int(child), &status, 0, bad<struct rusage>()), -long(EFAULT));
    // Signal 0 only asks whether the process exists, so nothing is delivered even if the number
    // were in use.
    CHECK_EQ(kill(0x3fffffff, 0), -long(ESRCH));
    CHECK_EQ(kill(getpid(), 99), -long(EINVAL));
    CHECK(getpid() > 1);
    CHECK(getppid() >= 1);
    CHECK_EQ(syscall(9999), -long(ENOSYS));
    // A negative number tests the lower end of the range check, where a signed comparison with the
    // table size alone would let it through.
    CHECK_EQ(syscall(-1), -long(ENOSYS));
}

void memory()
{
    check_case("memory and time");
    constexpr int ANON = MAP_PRIVATE | MAP_ANONYMOUS;
    CHECK_EQ(mmap(nullptr, 0, PROT_READ, ANON, -1, 0), -long(EINVAL));
    CHECK_EQ(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, -1, 0), -long(EBADF));
    // MAP_FIXED makes the address binding. Without it 0x20001001, one byte past a page boundary,
    // would be only a hint and not an error.
    CHECK_EQ(mmap(reinterpret_cast<void *>(0x20001001), 4096, PROT_READ, ANON | MAP_FIXED, -1, 0), -long(EINVAL));
    CHECK_EQ(mmap(nullptr, 4096, PROT_READ, ANON, -1, 100), -long(EINVAL));
    // 4 GiB less one page is already page-aligned, so rounding cannot wrap it to 0 and the refusal
    // is for size.
    CHECK_EQ(mmap(nullptr, 0xfffff000ul, PROT_READ, ANON, -1, 0), -long(ENOMEM));
    CHECK_EQ(munmap(reinterpret_cast<void *>(0x20001001), 4096), -long(EINVAL));
    CHECK_EQ(munmap(reinterpret_cast<void *>(0x20000000), 0), -long(EINVAL));
    long top = brk(nullptr);
    // The raw call reports no error number: it returns the current break, so a refusal shows as
    // the old value.
    CHECK_EQ(brk(BAD), top); // refused: the break stays
    // Nanoseconds must stay below 1000000000; the second try has a valid nanosecond field and
    // negative seconds.
    struct old_timespec32 ts = {0, 2000000000};
    CHECK_EQ(nanosleep(&ts, nullptr), -long(EINVAL));
    ts = {-1, 0};
    CHECK_EQ(nanosleep(&ts, nullptr), -long(EINVAL));
    CHECK_EQ(nanosleep(bad<struct old_timespec32>(), nullptr), -long(EFAULT));
    // The command is a real one, so the wrong magic numbers alone must stop the power-off. The
    // next call has the right numbers and an unknown command.
    CHECK_EQ(reboot(1, 2, REBOOT_CMD_POWER_OFF, nullptr), -long(EINVAL));
    CHECK_EQ(reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, 0x12345678, nullptr), -long(EINVAL));
}

} // namespace

// files() creates no processes, which processes() relies on for its first wait.
int main(int, char **, char **)
{
    files();
    processes();
    memory();
    check_case(nullptr);
    return check_summary("badcalls");
}

// The generic ioctls and file handles from user space: non-blocking mode set and cleared by
// ioctl as fcntl's F_GETFL sees it, close-on-exec by ioctl, the queued bytes of a pipe and of a
// tmpfs file before and past its end, a handle of a tmpfs file opened again (the same inode),
// unknown commands and bad arguments, and the terminal's own commands on the console.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

// The console's commands: the 44-byte terminal settings and the 8-byte window size, both read.
constexpr unsigned TCGETS = _IOR('t', 19, char[44]);
constexpr unsigned TIOCGWINSZ = _IOR('t', 104, char[8]);
static_assert(TCGETS == 0x402c7413 && TIOCGWINSZ == 0x40087468);
constexpr unsigned UNKNOWN_CMD = _IO('q', 0x5a);

// A handle record with room for the largest handle: the record's own fields, then the bytes.
struct handle_buf {
    struct {
        unsigned handle_bytes;
        int handle_type;
    } h;
    unsigned char bytes[MAX_HANDLE_SZ];
    file_handle_record *rec() { return reinterpret_cast<file_handle_record *>(this); }
};
static_assert(sizeof(handle_buf::h) == sizeof(file_handle_record));

void nonblocking_and_close_on_exec(int fd)
{
    check_case("non-blocking mode on the pipe");
    int on = 5, off = 0;
    CHECK_EQ(ioctl(fd, IOC_SET_NONBLOCK, &on), 0l);
    CHECK_EQ(fcntl64(fd, F_GETFL, 0ul) & O_NONBLOCK, long(O_NONBLOCK));
    char byte;
    CHECK_EQ(read(fd, &byte, 1), -long(EAGAIN));
    CHECK_EQ(ioctl(fd, IOC_SET_NONBLOCK, &off), 0l);
    CHECK_EQ(fcntl64(fd, F_GETFL, 0ul) & O_NONBLOCK, 0l);
    // A faulting argument changes nothing.
    CHECK_EQ(ioctl(fd, IOC_SET_NONBLOCK, reinterpret_cast<int *>(16)), -long(EFAULT));
    CHECK_EQ(fcntl64(fd, F_GETFL, 0ul) & O_NONBLOCK, 0l);
    check_case("close-on-exec by ioctl");
    CHECK_EQ(ioctl(fd, IOC_SET_CLOEXEC, 0ul), 0l);
    CHECK_EQ(fcntl64(fd, F_GETFD, 0ul), long(FD_CLOEXEC));
    CHECK_EQ(ioctl(fd, IOC_CLEAR_CLOEXEC, 0ul), 0l);
    CHECK_EQ(fcntl64(fd, F_GETFD, 0ul), 0l);
}

void queued_bytes_of_a_pipe(int rd, int wr)
{
    check_case("queued bytes of a pipe");
    int n = -1;
    CHECK_EQ(ioctl(rd, IOC_QUEUED_BYTES, &n), 0l);
    CHECK_EQ(n, 0);
    CHECK_EQ(write(wr, "eleven byte", 11), 11l);
    CHECK_EQ(write(wr, "s+4", 3), 3l);
    CHECK_EQ(ioctl(rd, IOC_QUEUED_BYTES, &n), 0l);
    CHECK_EQ(n, 14);
    char buf[16];
    CHECK_EQ(read(rd, buf, 5), 5l);
    CHECK_EQ(ioctl(rd, IOC_QUEUED_BYTES, &n), 0l);
    CHECK_EQ(n, 9);
    CHECK_EQ(ioctl(rd, UNKNOWN_CMD, 0ul), -long(ENOTTY));
}

void queued_bytes_of_a_file(int fd)
{
    check_case("queued bytes of a tmpfs file");
    char data[100];
    memset(data, 'q', sizeof data);
    CHECK_EQ(write(fd, data, sizeof data), 100l);
    int n = 0;
    CHECK_EQ(lseek(fd, 30, SEEK_SET), 30l);
    CHECK_EQ(ioctl(fd, IOC_QUEUED_BYTES, &n), 0l);
    CHECK_EQ(n, 70);
    CHECK_EQ(lseek(fd, 130, SEEK_SET), 130l);
    CHECK_EQ(ioctl(fd, IOC_QUEUED_BYTES, &n), 0l);
    CHECK_EQ(n, -30);
    CHECK_EQ(ioctl(fd, IOC_QUEUED_BYTES, reinterpret_cast<int *>(16)), -long(EFAULT));
    check_case("unknown commands on a tmpfs file");
    CHECK_EQ(ioctl(fd, UNKNOWN_CMD, 0ul), -long(ENOTTY));
    CHECK_EQ(ioctl(fd, 0xffffffffu, 0ul), -long(ENOTTY));
    check_case("clone on tmpfs");
    CHECK_EQ(ioctl(fd, IOC_CLONE, static_cast<unsigned long>(fd)), -long(EOPNOTSUPP));
}

void handle_of_a_file(int dirfd, int fd)
{
    check_case("a handle of a tmpfs file");
    handle_buf hb;
    memset(&hb, 0, sizeof hb);
    int mount_id = -1;
    // No room: the size needed comes back.
    hb.h.handle_bytes = 0;
    CHECK_EQ(name_to_handle_at(AT_FDCWD, "/tmp/f", hb.rec(), &mount_id, 0), -long(EOVERFLOW));
    CHECK(hb.h.handle_bytes > 0 && hb.h.handle_bytes <= MAX_HANDLE_SZ);
    hb.h.handle_bytes = MAX_HANDLE_SZ + 1;
    CHECK_EQ(name_to_handle_at(AT_FDCWD, "/tmp/f", hb.rec(), &mount_id, 0), -long(EINVAL));
    hb.h.handle_bytes = MAX_HANDLE_SZ;
    CHECK_EQ(name_to_handle_at(AT_FDCWD, "/tmp/f", hb.rec(), &mount_id, 0), 0l);
    CHECK(mount_id > 0);
    long again = open_by_handle_at(dirfd, hb.rec(), O_RDONLY);
    CHECK(again >= 0);
    struct stat64 a, b;
    CHECK_EQ(fstat64(fd, &a), 0l);
    CHECK_EQ(fstat64(int(again), &b), 0l);
    CHECK_EQ(b.st_ino, a.st_ino);
    CHECK_EQ(b.st_dev, a.st_dev);
    char byte = 0;
    CHECK_EQ(pread64(int(again), &byte, 1, 99), 1l);
    CHECK_EQ(byte, 'q');
    CHECK_EQ(close(int(again)), 0l);
    check_case("bad handles");
    handle_buf bad = hb;
    bad.h.handle_type |= 0x40000;
    CHECK_EQ(open_by_handle_at(dirfd, bad.rec(), O_RDONLY), -long(EINVAL));
    bad = hb;
    bad.h.handle_bytes = 0;
    CHECK_EQ(open_by_handle_at(dirfd, bad.rec(), O_RDONLY), -long(EINVAL));
    CHECK_EQ(open_by_handle_at(-5, hb.rec(), O_RDONLY), -long(EBADF));
}

void console_commands()
{
    check_case("the console's terminal commands");
    long fd = open("/dev/console", O_RDWR | O_NOCTTY);
    CHECK(fd >= 0);
    unsigned char termios[44];
    memset(termios, 0xee, sizeof termios);
    CHECK_EQ(ioctl(int(fd), TCGETS, termios), 0l);
    CHECK(termios[0] != 0xee || termios[1] != 0xee);
    unsigned short winsize[4] = {0xeeee, 0xeeee, 0xeeee, 0xeeee};
    CHECK_EQ(ioctl(int(fd), TIOCGWINSZ, winsize), 0l);
    CHECK(winsize[0] != 0xeeee);
    // The generic commands still come first on a terminal.
    int on = 1;
    CHECK_EQ(ioctl(int(fd), IOC_SET_NONBLOCK, &on), 0l);
    CHECK_EQ(fcntl64(int(fd), F_GETFL, 0ul) & O_NONBLOCK, long(O_NONBLOCK));
    close(int(fd));
}

} // namespace

int main(int, char **, char **)
{
    int p[2] = {-1, -1};
    CHECK_EQ(pipe2(p, 0), 0l);
    nonblocking_and_close_on_exec(p[0]);
    queued_bytes_of_a_pipe(p[0], p[1]);
    check_case("a descriptor that is not open");
    CHECK_EQ(ioctl(77, IOC_SET_CLOEXEC, 0ul), -long(EBADF));

    check_case("tmpfs on /tmp");
    CHECK_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, nullptr), 0l);
    long dirfd = open("/tmp", O_RDONLY | O_DIRECTORY);
    CHECK(dirfd >= 0);
    long fd = open("/tmp/f", O_CREAT | O_RDWR, 0644);
    CHECK(fd >= 0);
    queued_bytes_of_a_file(int(fd));
    handle_of_a_file(int(dirfd), int(fd));
    console_commands();
    check_case(nullptr);
    return check_summary("ioctl");
}

// splice, tee and vmsplice from user space, run from the suite (or as /init, then powering the
// console off): a file's bytes through a pipe into another file, on the root and on a ramfs
// mount of the program's own; a pipe's bytes duplicated into a second pipe by tee; user memory
// given to a pipe by vmsplice and read back; and the refusals of bad descriptors, offsets on
// pipes, calls with no pipe and unknown flags.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned SPLICE_F_NONBLOCK = 0x2;

long splice(int in, long long *off_in, int out, long long *off_out, unsigned long len, unsigned flags)
{
    return syscall(__NR_splice, in, long(off_in), out, long(off_out), long(len), long(flags));
}
long tee(int in, int out, unsigned long len, unsigned flags)
{
    return syscall(__NR_tee, in, out, long(len), long(flags));
}
long vmsplice(int fd, const iovec *iov, unsigned long n, unsigned flags)
{
    return syscall(__NR_vmsplice, fd, long(iov), long(n), long(flags));
}

char text[5000], back[5000];

// A file of the text in dir, spliced through a pipe into a second file from offset 100; the
// second file's contents are the text's from 100.
void file_to_file(const char *dir)
{
    char a[64], b[64];
    snprintf(a, sizeof a, "%s/splice-a", dir);
    snprintf(b, sizeof b, "%s/splice-b", dir);
    long fa = open(a, O_RDWR | O_CREAT | O_TRUNC, 0644), fb = open(b, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fa >= 0 && fb >= 0);
    CHECK_EQ(write(int(fa), text, sizeof text), long(sizeof text));
    int p[2];
    CHECK_EQ(pipe2(p, 0), 0L);
    long long off = 100;
    long moved = 0;
    while (moved < long(sizeof text) - 100) {
        long n = splice(int(fa), &off, p[1], nullptr, sizeof text, 0);
        CHECK(n > 0);
        if (n <= 0)
            break;
        long m = splice(p[0], nullptr, int(fb), nullptr, (unsigned long)n, 0);
        CHECK_EQ(m, n);
        moved += n;
    }
    CHECK_EQ(long(off), long(sizeof text));
    CHECK_EQ(splice(int(fa), &off, p[1], nullptr, 10, 0), 0L); // at the end
    CHECK_EQ(pread64(int(fb), back, sizeof back, 0), long(sizeof text) - 100);
    CHECK_EQ(memcmp(back, text + 100, sizeof text - 100), 0);
    close(p[0]);
    close(p[1]);
    close(int(fa));
    close(int(fb));
    unlink(a);
    unlink(b);
}

void tee_and_vmsplice()
{
    int p[2], q[2];
    CHECK_EQ(pipe2(p, 0), 0L);
    CHECK_EQ(pipe2(q, 0), 0L);
    iovec iov[2] = {{text, 3000}, {text + 3000, 1000}};
    CHECK_EQ(vmsplice(p[1], iov, 2, 0), 4000L);
    CHECK_EQ(tee(p[0], q[1], 4000, 0), 4000L);
    // Both pipes hold the bytes: the second's copy does not take them from the first.
    CHECK_EQ(read(q[0], back, sizeof back), 4000L);
    CHECK_EQ(memcmp(back, text, 4000), 0);
    CHECK_EQ(read(p[0], back, sizeof back), 4000L);
    CHECK_EQ(memcmp(back, text, 4000), 0);
    // An empty pipe with no waiting: -EAGAIN.
    CHECK_EQ(tee(p[0], q[1], 10, SPLICE_F_NONBLOCK), -long(EAGAIN));
    close(p[0]);
    close(p[1]);
    close(q[0]);
    close(q[1]);
}

void refusals()
{
    int p[2];
    CHECK_EQ(pipe2(p, 0), 0L);
    long f = open("/tmp/splice-c", O_RDWR | O_CREAT | O_TRUNC, 0644);
    long g = open("/tmp/splice-d", O_RDWR | O_CREAT | O_TRUNC, 0644);
    long long off = 0;
    CHECK_EQ(splice(int(f), nullptr, int(g), nullptr, 10, 0), -long(EINVAL)); // no pipe
    CHECK_EQ(splice(99, nullptr, p[1], nullptr, 10, 0), -long(EBADF));
    CHECK_EQ(splice(p[0], &off, int(g), nullptr, 10, 0), -long(ESPIPE));
    CHECK_EQ(splice(int(f), nullptr, p[1], nullptr, 10, 0x100), -long(EINVAL));
    CHECK_EQ(tee(int(f), p[1], 10, 0), -long(EINVAL));
    iovec one = {text, 10};
    CHECK_EQ(vmsplice(int(f), &one, 1, 0), -long(EBADF)); // not a pipe
    CHECK_EQ(vmsplice(int(f), nullptr, 0, 0), 0L);         // an empty vector gives 0 first
    close(p[0]);
    close(p[1]);
    close(int(f));
    close(int(g));
    unlink("/tmp/splice-c");
    unlink("/tmp/splice-d");
}

} // namespace

int main(int, char **, char **)
{
    for (unsigned i = 0; i < sizeof text; i++)
        text[i] = char('a' + i % 23);
    mkdir("/tmp", 01777);
    check_case("file to file on the root");
    file_to_file("/tmp");
    check_case("file to file on ramfs");
    mkdir("/tmp/splice-ramfs", 0755);
    CHECK_EQ(mount("ramfs", "/tmp/splice-ramfs", "ramfs", 0, nullptr), 0L);
    file_to_file("/tmp/splice-ramfs");
    CHECK_EQ(umount2("/tmp/splice-ramfs", 0), 0L);
    rmdir("/tmp/splice-ramfs");
    check_case("tee and vmsplice");
    tee_and_vmsplice();
    check_case("refusals");
    refusals();
    check_case(nullptr);
    int status = check_summary("splice");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

// A memfd shared with a forked child, run as /init on the console: the parent fills it and adds
// the write seal, and the child, holding the same open file, finds its writes and writable
// shared mappings refused while a read-only shared mapping shows the parent's bytes.  Then the
// calls with 64-bit arguments in register pairs (readahead, fadvise64_64) and cachestat's
// record as a user program sees them.  The program powers the console off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fadvise.h>
#include <uapi/vorel/memfd.h>
#include <uapi/vorel/mman.h>

namespace {

constexpr unsigned long PAGE = 4096;
constexpr long NR_READAHEAD = 191, NR_FADVISE64_64 = 254, NR_MEMFD_CREATE = 360, NR_CACHESTAT = 451;

long memfd_create(const char *name, unsigned flags) { return syscall(NR_MEMFD_CREATE, long(name), long(flags)); }
unsigned char pattern(unsigned long i) { return (unsigned char)(i * 7 + 3); }
// mmap's result is an address (possibly above 2 GiB) unless it is -4095..-1.
bool mapped(long r) { return (unsigned long)r < (unsigned long)-4095; }

// The child: what it may and may not do with the sealed file it inherited.
int child(int fd, int go)
{
    char b;
    CHECK_EQ(read(go, &b, 1), 1L);
    CHECK_EQ(fcntl64(fd, F_SEAL_GET, 0), long(SEAL_NO_WRITE));
    CHECK_EQ(write(fd, "x", 1), -long(EPERM));
    CHECK_EQ(pwrite64(fd, "x", 1, 10), -long(EPERM));
    CHECK_EQ(mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), -long(EPERM));
    long ro = mmap(nullptr, 2 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
    CHECK(mapped(ro));
    if (mapped(ro)) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(ro);
        bool same = true;
        for (unsigned long i = 0; i < 2 * PAGE; i++)
            same = same && p[i] == pattern(i);
        CHECK(same);
        CHECK_EQ(syscall(__NR_mprotect, ro, long(2 * PAGE), PROT_READ | PROT_WRITE), -long(EACCES));
        munmap(reinterpret_cast<void *>(ro), 2 * PAGE);
    }
    // A private copy may still be written.
    long priv = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    CHECK(mapped(priv));
    if (mapped(priv)) {
        *reinterpret_cast<unsigned char *>(priv) = 0xee;
        munmap(reinterpret_cast<void *>(priv), PAGE);
    }
    return check_summary("memfd child");
}

void sealed_across_fork()
{
    long fd = memfd_create("shared", MFD_SEALABLE);
    CHECK(fd >= 0);
    unsigned char buf[2 * PAGE];
    for (unsigned long i = 0; i < sizeof(buf); i++)
        buf[i] = pattern(i);
    CHECK_EQ(write(int(fd), buf, sizeof(buf)), long(sizeof(buf)));
    int go[2];
    CHECK_EQ(pipe2(go, 0), 0L);
    long pid = fork();
    if (pid == 0)
        rt_exit(child(int(fd), go[0]));
    CHECK(pid > 0);
    CHECK_EQ(fcntl64(int(fd), F_SEAL_ADD, SEAL_NO_WRITE), 0L);
    CHECK_EQ(write(go[1], "g", 1), 1L);
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
    // The private copy the child wrote left the file as it was.
    unsigned char first;
    CHECK_EQ(pread64(int(fd), &first, 1, 0), 1L);
    CHECK_EQ(first, pattern(0));
    close(int(fd));
}

// The offset pair r5:r6 (high word in r5): a negative offset is refused, a large positive one
// is not.  tmpfs has no real device, so advice is accepted without effect.
void register_pairs()
{
    long fd = memfd_create("pairs", MFD_SEALABLE);
    CHECK(fd >= 0);
    CHECK_EQ(write(int(fd), "0123456789", 10), 10L);
    check_case("readahead");
    CHECK_EQ(syscall(NR_READAHEAD, fd, 0x7777, long(0x80000000u), 0, long(PAGE)), -long(EINVAL));
    CHECK_EQ(syscall(NR_READAHEAD, fd, 0x7777, 0, long(0x80000000u), long(PAGE)), 0L);
    CHECK_EQ(syscall(NR_READAHEAD, 999, 0, 0, 0, long(PAGE)), -long(EBADF));
    check_case("fadvise64_64");
    CHECK_EQ(syscall(NR_FADVISE64_64, fd, POSIX_FADV_DONTNEED, 0, 0, long(0x80000000u), 0), -long(EINVAL));
    CHECK_EQ(syscall(NR_FADVISE64_64, fd, POSIX_FADV_DONTNEED, 0, 0, 0, long(0x80000000u)), 0L);
    CHECK_EQ(syscall(NR_FADVISE64_64, fd, 6, 0, 0, 0, 0), -long(EINVAL));
    int p[2];
    CHECK_EQ(pipe2(p, 0), 0L);
    CHECK_EQ(syscall(NR_FADVISE64_64, p[0], POSIX_FADV_NORMAL, 0, 0, 0, 0), -long(ESPIPE));
    CHECK_EQ(syscall(NR_READAHEAD, p[0], 0, 0, 0, long(PAGE)), -long(EINVAL));
    close(p[0]);
    close(p[1]);
    check_case("cachestat");
    // One page cached: the counts are 64-bit words in the process's (big-endian) order.
    cachestat_range range = {0, 0};
    unsigned char rec[40];
    memset(rec, 0xff, sizeof(rec));
    CHECK_EQ(syscall(NR_CACHESTAT, fd, long(&range), long(rec), 0), 0L);
    static const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0, 1}, none[16] = {};
    CHECK_EQ(memcmp(rec, one, 8), 0);         // nr_cache
    CHECK_EQ(memcmp(rec + 24, none, 16), 0);  // nr_evicted, nr_recently_evicted
    CHECK_EQ(syscall(NR_CACHESTAT, fd, long(&range), long(rec), 1), -long(EINVAL));
    CHECK_EQ(syscall(NR_CACHESTAT, fd, 16, long(rec), 0), -long(EFAULT));
    check_case(nullptr);
    close(int(fd));
}

} // namespace

int main(int, char **, char **)
{
    sealed_across_fork();
    register_pairs();
    int status = check_summary("memfd");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

// Memory advice, residency, write-back of shared mappings and copies between processes, run as
// /init on the console: madvise dropping anonymous pages (they read back zero), guard pages
// that end a forked child with SIGSEGV and fault in zeroed once removed, read-ahead advice,
// mincore following stores, msync of a shared memfd mapping, and process_vm_readv,
// process_vm_writev and process_madvise between the program and a forked child.  The program powers the console
// off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/memfd.h>
#include <uapi/vorel/mman.h>

namespace {

constexpr unsigned long PAGE = 4096;
constexpr long NR_MEMFD_CREATE = 360;
constexpr int SIGSEGV_NR = 11;

bool mapped(long r) { return (unsigned long)r < (unsigned long)-4095; }
unsigned char *anon(unsigned long pages)
{
    long r = mmap(nullptr, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(mapped(r));
    return mapped(r) ? reinterpret_cast<unsigned char *>(r) : nullptr;
}

void fill(unsigned char *p, unsigned long n, unsigned char seed)
{
    for (unsigned long i = 0; i < n; i++)
        p[i] = (unsigned char)(seed + i * 13);
}
bool all_zero(const unsigned char *p, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

void advice_errors()
{
    check_case("advice errors");
    unsigned char *p = anon(2);
    if (!p)
        return;
    static const int advices[] = {ADV_NORMAL, ADV_WILLNEED, ADV_DONTNEED, ADV_FREE, ADV_COLD, ADV_PAGEOUT,
                                  ADV_GUARD_INSTALL};
    for (int adv : advices)
        CHECK_EQ(madvise(p, 0, adv), 0L);
    CHECK_EQ(madvise(p, PAGE, 5), -long(EINVAL));
    CHECK_EQ(madvise(p + 1, PAGE, ADV_NORMAL), -long(EINVAL));
    CHECK_EQ(madvise(p, 0xfffff001ul, ADV_NORMAL), -long(EINVAL)); // rounds up to 0
    munmap(p, 2 * PAGE);
    check_case(nullptr);
}

// Dropped anonymous pages read back zero; the pages around them keep their bytes.
void dontneed_zeroes()
{
    check_case("dontneed");
    unsigned char *p = anon(4);
    if (!p)
        return;
    fill(p, 4 * PAGE, 1);
    CHECK_EQ(madvise(p + PAGE, 2 * PAGE, ADV_DONTNEED), 0L);
    CHECK(all_zero(p + PAGE, 2 * PAGE));
    CHECK_EQ(p[0], (unsigned char)1);
    CHECK_EQ(p[3 * PAGE], (unsigned char)(1 + 3 * PAGE * 13));
    // Read-ahead advice on anonymous memory, and reclaim hints, succeed and keep the data.
    CHECK_EQ(madvise(p, 4 * PAGE, ADV_WILLNEED), 0L);
    CHECK_EQ(madvise(p, 4 * PAGE, ADV_COLD), 0L);
    CHECK_EQ(p[0], (unsigned char)1);
    munmap(p, 4 * PAGE);
    check_case(nullptr);
}

// A read of a guard page ends the process with SIGSEGV; removal gives a zero-filled page.
void guard_pages()
{
    check_case("guard");
    unsigned char *p = anon(3);
    if (!p)
        return;
    fill(p, 3 * PAGE, 7);
    CHECK_EQ(madvise(p + PAGE, PAGE, ADV_GUARD_INSTALL), 0L);
    long pid = fork();
    if (pid == 0) {
        volatile unsigned char *g = p + PAGE;
        unsigned char v = *g; // faults
        rt_exit(v == 0x5a ? 1 : 2);
    }
    CHECK(pid > 0);
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status & 0x7f, SIGSEGV_NR);
    printf("madvise: guard page read by the child: signal %d\n", status & 0x7f);
    // The pages beside the guard keep their bytes; dropping the range keeps the guard.
    CHECK_EQ(p[0], (unsigned char)7);
    CHECK_EQ(madvise(p, 3 * PAGE, ADV_DONTNEED), 0L);
    pid = fork();
    if (pid == 0)
        rt_exit(p[PAGE + 5] == 0x5a ? 1 : 2);
    status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status & 0x7f, SIGSEGV_NR);
    CHECK_EQ(madvise(p + PAGE, PAGE, ADV_GUARD_REMOVE), 0L);
    CHECK(all_zero(p + PAGE, PAGE));
    munmap(p, 3 * PAGE);
    check_case(nullptr);
}

// mincore follows stores: untouched pages are not resident, stored-to pages are.
void residency()
{
    check_case("mincore");
    unsigned char *p = anon(4);
    if (!p)
        return;
    unsigned char vec[4];
    memset(vec, 0xee, sizeof(vec));
    CHECK_EQ(mincore(p, 4 * PAGE, vec), 0L);
    for (unsigned char v : vec)
        CHECK_EQ(v, (unsigned char)0);
    p[0] = 1;
    p[2 * PAGE + 100] = 1;
    CHECK_EQ(mincore(p, 4 * PAGE, vec), 0L);
    CHECK_EQ(vec[0], (unsigned char)1);
    CHECK_EQ(vec[1], (unsigned char)0);
    CHECK_EQ(vec[2], (unsigned char)1);
    CHECK_EQ(vec[3], (unsigned char)0);
    printf("madvise: mincore after stores to pages 0 and 2: %d%d%d%d\n", vec[0], vec[1], vec[2], vec[3]);
    // A partial page counts as one; a gap after the area ends the call.
    CHECK_EQ(mincore(p, PAGE + 1, vec), 0L);
    munmap(p + 3 * PAGE, PAGE);
    memset(vec, 0xee, sizeof(vec));
    CHECK_EQ(mincore(p, 4 * PAGE, vec), -long(ENOMEM));
    CHECK_EQ(vec[0], (unsigned char)1); // written before the gap
    CHECK_EQ(vec[2], (unsigned char)1);
    CHECK_EQ(mincore(p + 1, PAGE, vec), -long(EINVAL));
    CHECK_EQ(mincore(p, PAGE, reinterpret_cast<unsigned char *>(0xc0000000ul)), -long(EFAULT));
    CHECK_EQ(mincore(reinterpret_cast<void *>(0xaf000000ul), 0x1000000, vec), -long(ENOMEM));
    munmap(p, 3 * PAGE);
    check_case(nullptr);
}

// msync of a shared memfd mapping: the flags are checked, sync succeeds.
void sync_shared()
{
    check_case("msync");
    long fd = syscall(NR_MEMFD_CREATE, long("msync"), long(MFD_SEALABLE));
    CHECK(fd >= 0);
    CHECK_EQ(syscall(__NR_ftruncate, fd, long(2 * PAGE)), 0L);
    long r = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0);
    CHECK(mapped(r));
    if (mapped(r)) {
        unsigned char *p = reinterpret_cast<unsigned char *>(r);
        fill(p, 2 * PAGE, 3);
        long s = msync(p, 2 * PAGE, MS_SYNC);
        CHECK_EQ(s, 0L);
        printf("madvise: msync of a shared tmpfs map: %ld\n", s);
        CHECK_EQ(msync(p, 2 * PAGE, MS_ASYNC | MS_INVALIDATE), 0L);
        CHECK_EQ(msync(p, 2 * PAGE, 0x8), -long(EINVAL));
        CHECK_EQ(msync(p, 2 * PAGE, MS_ASYNC | MS_SYNC), -long(EINVAL));
        CHECK_EQ(msync(p, 0xfffff001ul, MS_SYNC), -long(ENOMEM)); // wraps when rounded up
        unsigned char b = 0;
        CHECK_EQ(pread64(int(fd), &b, 1, PAGE + 1), 1L);
        CHECK_EQ(b, (unsigned char)(3 + (PAGE + 1) * 13));
        // Read-ahead advice on the file area; a hole punched in it reads back zero.
        CHECK_EQ(madvise(p, 2 * PAGE, ADV_WILLNEED), 0L);
        CHECK_EQ(madvise(p + PAGE, PAGE, ADV_REMOVE), 0L);
        CHECK(all_zero(p + PAGE, PAGE));
        CHECK_EQ(p[0], (unsigned char)3);
        munmap(p, 2 * PAGE);
    }
    close(int(fd));
    check_case(nullptr);
}

// The child's buffer, at the same address in both processes after fork; page-aligned, as advice
// ranges must be.
alignas(4096) unsigned char shared_buf[3 * 4096];

void cross_process()
{
    check_case("process_vm");
    int go[2], done[2];
    CHECK_EQ(pipe2(go, 0), 0L);
    CHECK_EQ(pipe2(done, 0), 0L);
    long pid = fork();
    if (pid == 0) {
        fill(shared_buf, sizeof(shared_buf), 0x40);
        CHECK_EQ(write(done[1], "r", 1), 1L);
        char b;
        CHECK_EQ(read(go[0], &b, 1), 1L);
        // The parent wrote "written by the parent" at offset 4090, across a page boundary.
        CHECK_EQ(memcmp(shared_buf + 4090, "written by the parent", 21), 0);
        rt_exit(check_summary("madvise child"));
    }
    CHECK(pid > 0);
    char b;
    CHECK_EQ(read(done[0], &b, 1), 1L);
    unsigned char got[3 * 4096];
    memset(got, 0, sizeof(got));
    iovec local[2] = {{got, 5000}, {got + 5000, sizeof(got) - 5000}};
    iovec remote = {shared_buf, sizeof(shared_buf)};
    CHECK_EQ(process_vm_readv(int(pid), local, 2, &remote, 1, 1), -long(EINVAL));
    long n = process_vm_readv(int(pid), local, 2, &remote, 1, 0);
    CHECK_EQ(n, long(sizeof(got)));
    unsigned char want[3 * 4096];
    fill(want, sizeof(want), 0x40);
    CHECK_EQ(memcmp(got, want, sizeof(got)), 0);
    printf("madvise: process_vm_readv from the child: %ld bytes, %s\n", n,
           memcmp(got, want, sizeof(got)) == 0 ? "the child's bytes" : "other bytes");
    char msg[] = "written by the parent";
    iovec wl = {msg, 21};
    iovec wr = {shared_buf + 4090, 21};
    CHECK_EQ(process_vm_writev(int(pid), &wl, 1, &wr, 1, 0), 21L);
    // An unmapped remote range: nothing copied.
    iovec bad = {reinterpret_cast<void *>(0x7000), 16};
    CHECK_EQ(process_vm_readv(int(pid), local, 1, &bad, 1, 0), -long(EFAULT));
    // Advice to the child through its pidfd: only the advice that cannot destroy its data.
    long pfd = pidfd_open(int(pid), 0);
    CHECK(pfd >= 0);
    iovec rv = {shared_buf, sizeof(shared_buf)};
    CHECK_EQ(process_madvise(int(pfd), &rv, 1, ADV_DONTNEED, 0), -long(EINVAL));
    long cold = process_madvise(int(pfd), &rv, 1, ADV_COLD, 0);
    CHECK_EQ(cold, long(sizeof(shared_buf)));
    printf("madvise: process_madvise of the child through its pidfd: dontneed refused, cold %ld\n", cold);
    close(int(pfd));
    CHECK_EQ(write(go[1], "g", 1), 1L);
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
    // The child is gone.
    CHECK_EQ(process_vm_readv(int(pid), local, 1, &remote, 1, 0), -long(ESRCH));
    close(go[0]);
    close(go[1]);
    close(done[0]);
    close(done[1]);
    check_case(nullptr);
}

// process_madvise on the program itself (the pidfd number of its own thread group).
void advise_self()
{
    check_case("process_madvise");
    unsigned char *p = anon(3);
    if (!p)
        return;
    fill(p, 3 * PAGE, 9);
    iovec v[2] = {{p, PAGE}, {p + 2 * PAGE, PAGE}};
    CHECK_EQ(process_madvise(-10001, v, 2, ADV_COLD, 1), -long(EINVAL));
    CHECK_EQ(process_madvise(-10001, v, 2, ADV_DONTNEED, 0), long(2 * PAGE));
    CHECK(all_zero(p, PAGE));
    CHECK_EQ(p[PAGE], (unsigned char)(9 + PAGE * 13));
    CHECK(all_zero(p + 2 * PAGE, PAGE));
    CHECK_EQ(process_madvise(999, v, 2, ADV_COLD, 0), -long(EBADF));
    munmap(p, 3 * PAGE);
    check_case(nullptr);
}

} // namespace

int main(int, char **, char **)
{
    advice_errors();
    dontneed_zeroes();
    guard_pages();
    residency();
    sync_shared();
    cross_process();
    advise_self();
    int status = check_summary("madvise");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

// The memory, miscellaneous and random devices from user space, as the first program: their
// nodes in devtmpfs (numbers and modes; the MINI node's minor as /proc/misc lists it), zeros
// from /dev/zero and /dev/full, /dev/full refusing writes, the kernel's banner read through
// /dev/mem at its physical address, getrandom before and after the generator is ready (the
// vDSO page's flag), the vDSO's getrandom following the page's generation across a forced
// reseed, the "kernel/random" sysctls, and one exchange with the MINI firmware.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/mman.h>

#include "slurp.h"
#include "vdso_getrandom.h"

namespace {

// Ioctl numbers in the PowerPC encoding: the top three bits give the direction, then come the
// argument size (4 bytes for the first, none for the second), the type byte 0x52 ('R') and the
// command number, 0 and 7.
constexpr unsigned RNDGETENTCNT = 0x40045200, RNDRESEEDCRNG = 0x20005207;
// Start of the kernel's linear mapping; subtracting it from a kernel virtual address gives the
// physical one, so 0xc0801234 becomes 0x801234.
constexpr unsigned long PAGE_OFFSET = 0xc0000000ul;

// Laid over a page the kernel writes, so the field order and sizes must match the kernel's. The
// fields are volatile because they change without any store in this program.
struct vdso_rng {
    volatile unsigned long long generation;
    volatile unsigned char is_ready;
};

// The random data page: the third of the four data pages below the vDSO image.
const vdso_rng *rng_page()
{
    // With the image at 0x100000 the data pages start at 0xfc000, and the third is at 0xfe000.
    unsigned long ehdr = getauxval(AT_SYSINFO_EHDR);
    return reinterpret_cast<const vdso_rng *>(ehdr - 4 * 4096 + 2 * 4096);
}

long getrandom(void *buf, unsigned long len, unsigned flags)
{
    return syscall(__NR_getrandom, long(buf), long(len), long(flags));
}

// The minor is split around the major: its low 8 bits are bits 0-7, the major is bits 8-19, and
// the rest of the minor starts at bit 20. Device 10:300 is 0x100a2c, which gives back 0x00a and
// 0x2c | 0x100 = 300.
unsigned rdev_major(unsigned long long rdev) { return unsigned(rdev >> 8) & 0xfff; }
unsigned rdev_minor(unsigned long long rdev) { return unsigned(rdev & 0xff) | (unsigned(rdev >> 12) & 0xfff00); }

// The minor /proc/misc gives the name ("%3i %s" lines), or -1.
int misc_minor(const char *name)
{
    static char buf[2048];
    if (slurp("/proc/misc", buf, sizeof buf) < 0)
        return -1;
    // Cuts the text into lines in place: each newline becomes a terminator, so the name comparison
    // below ends at the line's end. A last line without a newline is still examined before the
    // loop stops.
    for (char *line = buf; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        int minor = 0;
        char *p = line;
        while (*p == ' ')
            p++;
        while (*p >= '0' && *p <= '9')
            minor = minor * 10 + (*p++ - '0');
        // The rest of the line has to equal the name exactly, so an entry that merely begins with
        // it does not match.
        if (*p == ' ' && !strcmp(p + 1, name))
            return minor;
        if (!end)
            break;
        line = end + 1;
    }
    return -1;
}

void nodes()
{
    int ipc_minor = misc_minor("hlwd-ipc-mini");
    check_case("/proc/misc lists hlwd-ipc-mini");
    // A minor of 256 or more needs the upper part of the split device number, so the node check
    // below also exercises that half of rdev_minor. A name that was not found gives -1 and fails
    // here.
    CHECK(ipc_minor >= 256);
    printf("chardev: /proc/misc: hlwd-ipc-mini %d\n", ipc_minor);
    struct {
        const char *path;
        unsigned major, minor, mode;
    } want[] = {
        {"/dev/mem", 1, 1, 0600},     {"/dev/null", 1, 3, 0666},    {"/dev/zero", 1, 5, 0666},
        {"/dev/full", 1, 7, 0666},    {"/dev/random", 1, 8, 0666},  {"/dev/urandom", 1, 9, 0666},
        {"/dev/kmsg", 1, 11, 0644},   {"/dev/hlwd-ipc-mini", 10, unsigned(ipc_minor), 0600},
    };
    for (auto &w : want) {
        check_case("node %s", w.path);
        struct stat64 st;
        CHECK_EQ(stat64(w.path, &st), 0l);
        CHECK_EQ(st.st_mode & S_IFMT, unsigned(S_IFCHR));
        CHECK_EQ(rdev_major(st.st_rdev), w.major);
        CHECK_EQ(rdev_minor(st.st_rdev), w.minor);
        CHECK_EQ(st.st_mode & 07777, w.mode);
        printf("chardev: %s c %u:%u %04o\n", w.path, rdev_major(st.st_rdev), rdev_minor(st.st_rdev),
               unsigned(st.st_mode & 07777));
    }
}

void zero_null_full()
{
    static unsigned char buf[10000];
    check_case("10000 bytes of /dev/zero");
    // Filled with a non-zero pattern first, so the zeros found afterwards can only come from the
    // read. The length is more than two 4096-byte pages and no multiple of one, so the read has to
    // cross pages and end inside one.
    memset(buf, 0xa5, sizeof buf);
    long fd = open("/dev/zero", O_RDONLY);
    CHECK(fd >= 0);
    CHECK_EQ(read(int(fd), buf, sizeof buf), 10000l);
    bool zeros = true;
    for (unsigned char c : buf)
        zeros = zeros && c == 0;
    CHECK(zeros);
    close(int(fd));

    check_case("/dev/full");
    fd = open("/dev/full", O_RDWR);
    CHECK(fd >= 0);
    CHECK_EQ(write(int(fd), "0123456789", 10), long(-ENOSPC));
    memset(buf, 0xa5, 100);
    CHECK_EQ(read(int(fd), buf, 100), 100l);
    // The OR is zero only if both bytes are, which shows that the read reached both ends of the
    // 100 bytes.
    CHECK_EQ(buf[0] | buf[99], 0);
    close(int(fd));

    check_case("/dev/null");
    fd = open("/dev/null", O_RDWR);
    CHECK_EQ(write(int(fd), buf, 77), 77l);
    CHECK_EQ(read(int(fd), buf, 77), 0l);
    close(int(fd));
    printf("chardev: zero, full and null behave\n");
}

// The banner's bytes through /dev/mem at its physical address (given as the first argument,
// the kernel's virtual address in hexadecimal).
void mem_banner(const char *arg)
{
    check_case("/dev/mem shows the banner");
    unsigned long addr = 0;
    // Digits are taken in lower case: "0x1f" gives 1 * 16 + 15 = 31. A missing argument or one
    // without "0x" is parsed as empty, leaves addr at 0 and fails the next check.
    for (const char *p = arg && arg[0] == '0' && arg[1] == 'x' ? arg + 2 : ""; *p; p++)
        addr = addr * 16 + unsigned(*p >= 'a' ? *p - 'a' + 10 : *p - '0');
    CHECK(addr >= PAGE_OFFSET);
    long fd = open("/dev/mem", O_RDONLY);
    CHECK(fd >= 0);
    long long at = 0;
    // The 64-bit position goes in as a high and a low word, and the resulting one comes back
    // through the pointer, since the return value only carries success or an error.
    CHECK_EQ(_llseek(int(fd), 0, addr - PAGE_OFFSET, &at, SEEK_SET), 0l);
    CHECK_EQ(at, (long long)(addr - PAGE_OFFSET));
    char text[15] = {};
    CHECK_EQ(read(int(fd), text, 14), 14l);
    CHECK_STR(text, "Vorel version ");
    printf("chardev: /dev/mem at 0x%lx: \"%s\"\n", addr - PAGE_OFFSET, text);

    // Positions that would read as error numbers are refused; above 32 bits nothing is read.
    check_case("/dev/mem positions");
    // The two words form -4095, the lowest value in the error range. The next line's -4096 is one
    // below it and is accepted.
    CHECK_EQ(_llseek(int(fd), 0xffffffff, 0xfffff001, &at, SEEK_SET), long(-EOVERFLOW));
    CHECK_EQ(_llseek(int(fd), 0xffffffff, 0xfffff000, &at, SEEK_SET), 0l);
    // High word 1 is position 4 GiB, where the read reports end of file rather than an error.
    CHECK_EQ(_llseek(int(fd), 1, 0, &at, SEEK_SET), 0l);
    CHECK_EQ(read(int(fd), text, 14), 0l);
    // The hole between the two memories (MEM1 ends at 24 MiB, MEM2 starts at 256 MiB).
    CHECK_EQ(_llseek(int(fd), 0, 0x08000000, &at, SEEK_SET), 0l);
    // 0x08000000 is 128 MiB, inside the hole; here the read fails instead of reporting end of
    // file.
    CHECK_EQ(read(int(fd), text, 14), long(-EFAULT));
    close(int(fd));
}

// Tells an address from an error in mmap's result. A test for r < 0 would reject addresses in the
// upper half of the 32-bit space, so only the top 4095 values count as errors: -12 is 0xfffffff4
// and fails, 0xb7f00000 passes.
bool mapped(long r) { return static_cast<unsigned long>(r) < static_cast<unsigned long>(-4095); }

// Mappings of /dev/zero: a private one is anonymous memory (a child's writes stay its own), a
// shared one is shared with a forked child; /dev/mem maps the banner's page.
void zero_and_mem_maps(const char *arg)
{
    check_case("/dev/zero mappings across fork");
    long fd = open("/dev/zero", O_RDWR);
    long priv = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, int(fd), 0);
    long shared = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0);
    // The mappings keep their own reference to the device, so the descriptor can go before they
    // are used.
    close(int(fd));
    CHECK(mapped(priv) && mapped(shared));
    if (!mapped(priv) || !mapped(shared))
        return;
    auto *p = reinterpret_cast<volatile unsigned char *>(priv);
    auto *sh = reinterpret_cast<volatile unsigned char *>(shared);
    CHECK_EQ(p[0] | p[8191] | sh[0] | sh[8191], 0);
    // Written before the fork, so the child must see both values: the private page by inheritance,
    // the shared one because it is the same memory. The child's own writes go to the second page,
    // and its exit code reports what it saw.
    p[1] = 1;
    sh[1] = 1;
    long pid = fork();
    if (pid == 0) {
        p[4096] = 0x77;
        sh[4096] = 0x55;
        rt_exit(p[1] == 1 && sh[1] == 1 ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
    // Read only after the child has been reaped, so its writes are done: the private page still
    // holds zero, the shared one has the child's byte.
    CHECK_EQ(p[4096], 0);
    CHECK_EQ(sh[4096], 0x55);
    printf("chardev: /dev/zero maps: private 0x%x, shared 0x%x\n", p[4096], sh[4096]);
    munmap(reinterpret_cast<void *>(priv), 8192);
    munmap(reinterpret_cast<void *>(shared), 8192);

    check_case("/dev/mem mapping");
    unsigned long addr = 0;
    for (const char *q = arg && arg[0] == '0' && arg[1] == 'x' ? arg + 2 : ""; *q; q++)
        addr = addr * 16 + unsigned(*q >= 'a' ? *q - 'a' + 10 : *q - '0');
    unsigned long phys = addr - PAGE_OFFSET;
    fd = open("/dev/mem", O_RDONLY);
    // A mapping offset must be a multiple of the page size, so the low 12 bits are masked off here
    // and added back for the copy: 0x801234 maps 0x801000 and reads at 0x234. Only one page is
    // mapped, so the 14 bytes must end within it.
    long m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, int(fd), long(phys & ~4095ul));
    close(int(fd));
    CHECK(mapped(m));
    if (mapped(m)) {
        char text[15] = {};
        memcpy(text, reinterpret_cast<const char *>(m) + (phys & 4095), 14);
        CHECK_STR(text, "Vorel version ");
        printf("chardev: /dev/mem mapped: \"%s\"\n", text);
        munmap(reinterpret_cast<void *>(m), 4096);
    }
}

void random_before_and_after_ready()
{
    const vdso_rng *page = rng_page();
    unsigned char buf[4096];
    check_case("getrandom before readiness");
    // Runs only if the generator is not ready yet; this has to come before the blocking call
    // below, which waits until it is.
    if (!page->is_ready) {
        CHECK_EQ(getrandom(buf, 16, 1), long(-EAGAIN));
        printf("chardev: getrandom(16, GRND_NONBLOCK) before readiness: %ld\n", getrandom(buf, 16, 1));
    }
    // 6 combines GRND_RANDOM and GRND_INSECURE, which exclude each other; 8 is no defined flag.
    CHECK_EQ(getrandom(buf, 16, 6), long(-EINVAL));
    CHECK_EQ(getrandom(buf, 16, 8), long(-EINVAL));
    CHECK_EQ(getrandom(buf, 16, 4), 16l); // insecure: never waits
    check_case("blocking getrandom");
    CHECK_EQ(getrandom(buf, 16, 0), 16l);
    CHECK_EQ(page->is_ready, 1);
    printf("chardev: blocking getrandom returned 16, page ready %d\n", page->is_ready);
    CHECK_EQ(getrandom(buf, 0, 1), 0l);
    CHECK_EQ(getrandom(buf, 16, 1), 16l);

    check_case("/dev/urandom and /dev/random");
    long fd = open("/dev/urandom", O_RDONLY);
    CHECK_EQ(read(int(fd), buf, sizeof buf), 4096l);
    close(int(fd));
    // Non-blocking, yet a full read is expected, because the blocking getrandom above has already
    // waited for readiness.
    fd = open("/dev/random", O_RDONLY | O_NONBLOCK);
    CHECK_EQ(read(int(fd), buf, 33), 33l);
    int bits = -1;
    CHECK_EQ(ioctl(int(fd), RNDGETENTCNT, reinterpret_cast<unsigned long>(&bits)), 0l);
    CHECK_EQ(bits, 256);
    close(int(fd));
    printf("chardev: /dev/urandom gave 4096 bytes, entropy count %d\n", bits);
}

// Takes the upper word of the 64-bit field, which is the first four bytes in memory on a
// big-endian CPU. The checks that compare state and page use all 64 bits.
unsigned page_generation() { return unsigned(rng_page()->generation >> 32); }

void vdso_getrandom()
{
    check_case("__kernel_getrandom");
    auto fn = reinterpret_cast<vgetrandom_fn>(vdso_sym("__kernel_getrandom"));
    CHECK(fn != nullptr);
    if (!fn)
        return;
    // Static, so it starts zeroed and the same state serves both calls; the second call must
    // notice that its stored generation is out of date.
    static vgetrandom_state state __attribute__((aligned(256)));
    unsigned char out[16];
    memset(out, 0, sizeof out);
    CHECK_EQ(fn(out, 16, 0, &state, sizeof state), 16l);
    unsigned or_bits = 0;
    for (unsigned char c : out)
        or_bits |= c;
    CHECK(or_bits != 0);
    CHECK_EQ(state.generation, rng_page()->generation);
    unsigned before = page_generation();
    printf("chardev: vdso getrandom 16 bytes, state generation %u = page %u\n", unsigned(state.generation >> 32),
           before);

    check_case("the reseed ioctl moves the page's generation");
    long fd = open("/dev/urandom", O_RDONLY);
    CHECK_EQ(ioctl(int(fd), RNDRESEEDCRNG, 0), 0l);
    close(int(fd));
    unsigned after = page_generation();
    CHECK(after != before);
    // The state catches up only when the function is called again, so this call has to stand
    // between the reseed and the comparison.
    CHECK_EQ(fn(out, 16, 0, &state, sizeof state), 16l);
    CHECK_EQ(state.generation, rng_page()->generation);
    printf("chardev: reseed: page generation %u -> %u, state follows: %d\n", before, after,
           state.generation == rng_page()->generation);
}

void sysctls()
{
    char a[64], b[64];
    check_case("kernel/random");
    CHECK(slurp("/proc/sys/kernel/random/poolsize", a, sizeof a) > 0);
    CHECK_STR(a, "256\n");
    CHECK(slurp("/proc/sys/kernel/random/entropy_avail", a, sizeof a) > 0);
    CHECK_STR(a, "256\n");
    // 37 bytes are the 36 characters of a UUID and a newline. The boot id must read the same
    // twice, while uuid below must differ on each read.
    CHECK(slurp("/proc/sys/kernel/random/boot_id", a, sizeof a) == 37);
    CHECK(slurp("/proc/sys/kernel/random/boot_id", b, sizeof b) == 37);
    CHECK_STR(a, b);
    printf("chardev: boot_id %s", a);
    CHECK(slurp("/proc/sys/kernel/random/uuid", a, sizeof a) == 37);
    CHECK(slurp("/proc/sys/kernel/random/uuid", b, sizeof b) == 37);
    CHECK(strcmp(a, b) != 0);
    // Version 4, variant 10xx.
    CHECK_EQ(a[14], '4');
    // The dashes are at 8, 13 and 18, so index 19 opens the fourth group; binary 1000 to 1011 are
    // the digits 8, 9, a and b.
    CHECK(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
    long fd = open("/proc/sys/kernel/random/write_wakeup_threshold", O_WRONLY);
    // The write is accepted in full but changes nothing: the value read back is still 256.
    CHECK_EQ(write(int(fd), "100\n", 4), 4l);
    close(int(fd));
    CHECK(slurp("/proc/sys/kernel/random/write_wakeup_threshold", b, sizeof b) > 0);
    CHECK_STR(b, "256\n");
    fd = open("/proc/sys/kernel/random/uuid", O_WRONLY);
    CHECK_EQ(fd, long(-EACCES));
    printf("chardev: uuid %s", a);
}

struct mini_message {
    unsigned code, tag, args[6];
};

void ipc_mini()
{
    check_case("hlwd-ipc-mini opens once");
    long fd = open("/dev/hlwd-ipc-mini", O_RDWR);
    CHECK(fd >= 0);
    // Refused because fd is still open, so the exchanges below all go through that one descriptor.
    CHECK_EQ(open("/dev/hlwd-ipc-mini", O_RDWR), long(-EBUSY));
    check_case("echo");
    // Code 3, six argument words: the count of words to echo, then the words.
    unsigned req[8] = {3, 6, 5, 0x11111111, 0x22222222, 0xdeadbeef, 0x01234567, 0x89abcdef};
    CHECK_EQ(write(int(fd), req, sizeof req), long(sizeof req));
    mini_message rep = {};
    CHECK_EQ(read(int(fd), &rep, sizeof rep), long(sizeof rep));
    CHECK_EQ(rep.code, 3u);
    CHECK_EQ(rep.args[0], 0u);
    // Argument 0 of the reply is zero, and the echoed words follow it: args[1] matches req[3],
    // 0x11111111, and args[5] matches req[7], 0x89abcdef.
    for (int i = 1; i <= 5; i++)
        CHECK_EQ(rep.args[i], req[2 + i]);
    printf("chardev: echo reply 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\n", rep.args[0], rep.args[1], rep.args[2], rep.args[3],
           rep.args[4], rep.args[5]);
    check_case("getvers");
    // A request with no arguments is just the two header words, 8 bytes, while the reply is read
    // as a full 32-byte message.
    unsigned gv[2] = {2, 0};
    CHECK_EQ(write(int(fd), gv, sizeof gv), 8l);
    CHECK_EQ(read(int(fd), &rep, sizeof rep), long(sizeof rep));
    CHECK_EQ(rep.code, 2u);
    printf("chardev: getvers 0x%x\n", rep.args[0]);
    close(int(fd));
}

} // namespace

int main(int argc, char **argv, char **)
{
    check_case("mounts");
    CHECK_EQ(mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr), 0l);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    // Needs both mounts: the minor comes from /proc/misc and the nodes are in /dev.
    nodes();
    zero_null_full();
    mem_banner(argc > 1 ? argv[1] : nullptr);
    zero_and_mem_maps(argc > 1 ? argv[1] : nullptr);
    random_before_and_after_ready();
    vdso_getrandom();
    sysctls();
    ipc_mini();
    check_case(nullptr);
    return check_summary("chardev");
}

// The file records of this processor's ABI as user space receives them: every stat, statfs,
// ustat and directory-entry record, and the 64-bit results and arguments of _llseek, pread64
// and pwrite64, read back byte by byte (big-endian) at the offsets the ABI gives, with a canary
// after each record that the kernel must leave alone.  The values checked are those the
// program set itself (sizes, owners, modes, device numbers, times) or those of tmpfs
// (magic 0x01021994, 4096-byte blocks, 255-byte names).  The program mounts a tmpfs of
// its own; it runs as /init (and then powers the console off) or from another program.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/stdlib.h>

namespace {

// Compares the raw bytes the kernel stores for each record with values the program chose itself or
// read through another call. Each check fills a buffer with the canary, makes the system call and
// then reads fields by byte offset, so no C structure layout can hide a wrong one. The steps share
// the tmpfs mounted on /rec, and main runs them in order: file_records makes /rec/r, which
// readlink_records uses again at the end. The canary is not zero, so padding that must read as
// zero proves that the kernel wrote it.
constexpr unsigned char canary = 0xa5;
constexpr unsigned tmpfs_magic = 0x01021994;

// A record buffer: the record's bytes, then a canary region the kernel must not touch.
struct buffer {
    // Sized for the largest use: directory reads of up to 400 bytes plus the 64 canary bytes that
    // untouched examines, 464 in all. Offsets are not bounds-checked, so untouched needs a start
    // of at most 448.
    unsigned char b[512];
    void fill() { memset(b, canary, sizeof b); }
    // Assembles the value from single bytes, so alignment does not matter: 0x12 followed by 0x34
    // gives 0x1234. The wider readers are built on this one.
    unsigned be16(unsigned at) const { return unsigned(b[at]) << 8 | b[at + 1]; }
    unsigned be32(unsigned at) const { return be16(at) << 16 | be16(at + 2); }
    unsigned long long be64(unsigned at) const
    {
        // The high word is widened before the shift, because a 32-bit value cannot be shifted by
        // 32.
        return (unsigned long long)be32(at) << 32 | be32(at + 4);
    }
    // Bytes [from, to) are all zero.
    bool zero(unsigned from, unsigned to) const
    {
        for (unsigned i = from; i < to; i++)
            if (b[i])
                return false;
        return true;
    }
    // Bytes [from, from + 64) still hold the canary.
    bool untouched(unsigned from) const
    {
        for (unsigned i = from; i < from + 64; i++)
            if (b[i] != canary)
                return false;
        return true;
    }
};

// Passes zero for the arguments a call does not use, so that no stray register value reaches the
// kernel.
long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    return syscall(nr, a, b, c, d, e);
}
template <typename T> long w(T *p)
{
    return reinterpret_cast<long>(p);
}

// Packs a device number into 32 bits: the low 8 bits of the minor at the bottom, the major from
// bit 8, the rest of the minor from bit 20. For (0x123, 0x45678) that is 0x78 | 0x12300 |
// 0x45600000 = 0x45612378. The major must stay below 0x1000 or it runs into the minor's upper
// part.
unsigned new_encode(unsigned major, unsigned minor)
{
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// Times the program sets on its file with utimensat: access, then modification.
constexpr long long atime_s = 1600000001, atime_ns = 2;
constexpr long long mtime_s = 1700000123, mtime_ns = 456789012;
// Both ids need more than 16 bits, so the old record can be seen to cut them: 0x12345 becomes
// 0x2345 and 0x23456 becomes 0x3456.
constexpr unsigned uid = 0x12345, gid = 0x23456;
constexpr unsigned file_size = 5000;

// Both fields are 64 bits wide, unlike a long here, to match what utimensat reads.
struct kernel_timespec {
    long long sec, nsec;
};

// The stat64 record is checked first and then serves as the reference: the inode, device and
// change time, which the program cannot choose, are taken from it and compared with every other
// record.
void file_records()
{
    check_case("/rec/r: a regular file of 5000 bytes, mode 0640, owner 0x12345:0x23456");
    long fd = open("/rec/r", O_CREAT | O_RDWR, 0640);
    CHECK(fd >= 0);
    static char data[file_size];
    memset(data, 'x', sizeof data);
    CHECK_EQ(write(int(fd), data, sizeof data), long(file_size));
    CHECK_EQ(syscall(__NR_fchown, fd, uid, gid), 0L);
    kernel_timespec times[2] = {{atime_s, atime_ns}, {mtime_s, mtime_ns}};
    // Must come after the write, which would move the modification time again.
    CHECK_EQ(syscall(__NR_utimensat, AT_FDCWD, w("/rec/r"), w(times), 0), 0L);

    buffer s64;
    s64.fill();
    CHECK_EQ(sys(__NR_stat64, w("/rec/r"), w(s64.b)), 0L);
    unsigned long long ino = s64.be64(8), dev = s64.be64(0);
    CHECK(ino != 0);
    // The upper word has to be zero, because the checks below compare only unsigned(dev).
    CHECK_EQ(dev >> 32, 0ULL);
    CHECK_EQ(s64.be32(16), unsigned(S_IFREG | 0640));
    CHECK_EQ(s64.be32(20), 1u);
    CHECK_EQ(s64.be32(24), uid);
    CHECK_EQ(s64.be32(28), gid);
    CHECK_EQ(s64.be64(32), 0ULL);
    CHECK(s64.zero(40, 48));
    CHECK_EQ(s64.be64(48), (unsigned long long)file_size);
    CHECK_EQ(s64.be32(56), 4096u);
    CHECK(s64.zero(60, 64));
    CHECK_EQ(s64.be64(64), 16ULL); // two 4096-byte pages in 512-byte units
    CHECK_EQ(s64.be32(72), unsigned(atime_s));
    CHECK_EQ(s64.be32(76), unsigned(atime_ns));
    CHECK_EQ(s64.be32(80), unsigned(mtime_s));
    CHECK_EQ(s64.be32(84), unsigned(mtime_ns));
    // The kernel sets the change time itself, so its value is only remembered here; the statx,
    // newstat and old stat checks must find the same one.
    unsigned ctime_s = s64.be32(88), ctime_ns = s64.be32(92);
    CHECK(s64.zero(96, 104));
    CHECK(s64.untouched(104));

    buffer f64;
    f64.fill();
    CHECK_EQ(sys(__NR_fstat64, fd, w(f64.b)), 0L);
    // All 104 bytes must match, padding included, since both calls describe the same unchanged
    // file.
    CHECK(memcmp(f64.b, s64.b, 104) == 0);

    buffer x;
    x.fill();
    CHECK_EQ(sys(__NR_statx, AT_FDCWD, w("/rec/r"), 0, 0x7ff, w(x.b)), 0L);
    unsigned mask = x.be32(0);
    // Every field bit asked for with 0x7ff must come back as filled in. Bits beyond those are not
    // compared, apart from the one below.
    CHECK_EQ(mask & 0x7ff, 0x7ffu);
    CHECK_EQ(mask & 0x40000000, 0u);
    CHECK_EQ(x.be32(4), 4096u);
    CHECK_EQ(x.be64(8) >> 63, 0ULL);
    CHECK_EQ(x.be64(8) & 0x2000, 0ULL); // not a mount root
    CHECK_EQ(x.be32(16), 1u);
    CHECK_EQ(x.be32(20), uid);
    CHECK_EQ(x.be32(24), gid);
    CHECK_EQ(x.be16(28), unsigned(S_IFREG | 0640));
    CHECK(x.zero(30, 32));
    CHECK_EQ(x.be64(32), ino);
    CHECK_EQ(x.be64(40), (unsigned long long)file_size);
    CHECK_EQ(x.be64(48), 16ULL);
    CHECK_EQ(x.be64(64), (unsigned long long)atime_s);
    CHECK_EQ(x.be32(72), unsigned(atime_ns));
    CHECK(x.zero(76, 80));
    // The order differs from stat64: here the change time at 96 comes before the modification time
    // at 112, and the seconds take 64 bits.
    CHECK_EQ(x.be64(96), (unsigned long long)ctime_s);
    CHECK_EQ(x.be32(104), ctime_ns);
    CHECK_EQ(x.be64(112), (unsigned long long)mtime_s);
    CHECK_EQ(x.be32(120), unsigned(mtime_ns));
    CHECK(x.zero(124, 128));
    CHECK_EQ(x.be32(128), 0u);
    CHECK_EQ(x.be32(132), 0u);
    // statx gives major and minor as separate words, so they are packed again before comparing
    // with the single number from stat64.
    CHECK_EQ(new_encode(x.be32(136), x.be32(140)), unsigned(dev));
    CHECK(x.zero(188, 256));
    CHECK(x.untouched(256));

    // The stat record of 72 bytes.
    buffer n;
    n.fill();
    CHECK_EQ(sys(__NR_newstat, w("/rec/r"), w(n.b)), 0L);
    CHECK_EQ(n.be32(0), unsigned(dev));
    // The inode field has 32 bits here and 16 in the old record below, so these equalities hold
    // only while the inode number is below 65536. A new tmpfs with few files is what the test
    // counts on.
    CHECK_EQ((unsigned long long)n.be32(4), ino);
    CHECK_EQ(n.be32(8), unsigned(S_IFREG | 0640));
    CHECK_EQ(n.be16(12), 1u);
    CHECK(n.zero(14, 16));
    CHECK_EQ(n.be32(16), uid);
    CHECK_EQ(n.be32(20), gid);
    CHECK_EQ(n.be32(24), 0u);
    CHECK_EQ(n.be32(28), file_size);
    CHECK_EQ(n.be32(32), 4096u);
    CHECK_EQ(n.be32(36), 16u);
    CHECK_EQ(n.be32(40), unsigned(atime_s));
    CHECK_EQ(n.be32(44), unsigned(atime_ns));
    CHECK_EQ(n.be32(48), unsigned(mtime_s));
    CHECK_EQ(n.be32(52), unsigned(mtime_ns));
    CHECK_EQ(n.be32(56), ctime_s);
    CHECK_EQ(n.be32(60), ctime_ns);
    CHECK(n.zero(64, 72));
    CHECK(n.untouched(72));

    // The old record of 32 bytes: 16-bit owner and group, seconds only.
    buffer o;
    o.fill();
    CHECK_EQ(sys(__NR_stat, w("/rec/r"), w(o.b)), 0L);
    CHECK_EQ(o.be16(0), unsigned(dev) & 0xffff);
    CHECK_EQ((unsigned long long)o.be16(2), ino);
    CHECK_EQ(o.be16(4), unsigned(S_IFREG | 0640));
    CHECK_EQ(o.be16(6), 1u);
    CHECK_EQ(o.be16(8), uid & 0xffff);
    CHECK_EQ(o.be16(10), gid & 0xffff);
    CHECK_EQ(o.be16(12), 0u);
    CHECK(o.zero(14, 16));
    CHECK_EQ(o.be32(16), file_size);
    CHECK_EQ(o.be32(20), unsigned(atime_s));
    CHECK_EQ(o.be32(24), unsigned(mtime_s));
    CHECK_EQ(o.be32(28), ctime_s);
    CHECK(o.untouched(32));
    buffer of;
    of.fill();
    CHECK_EQ(sys(__NR_fstat, fd, w(of.b)), 0L);
    CHECK(memcmp(of.b, o.b, 32) == 0);

    // A record that cannot be written.
    CHECK_EQ(sys(__NR_stat64, w("/rec/r"), long(0xc0000000)), -long(EFAULT));
    // The 256-byte record would start 100 bytes below 0xafc00000 and run past it, so this tries a
    // copy that crosses that address, where the call above starts at a bad one.
    CHECK_EQ(sys(__NR_statx, AT_FDCWD, w("/rec/r"), 0, 0x7ff, long(0xafc00000 - 100)), -long(EFAULT));
    close(int(fd));
}

void device_records()
{
    check_case("device numbers (5, 1) and (0x123, 0x45678)");
    // old is the 16-bit number of the old stat record, the major shifted by 8 and merged with the
    // whole minor, then cut. For the second row 0x12300 | 0x45678 = 0x57778, which leaves 0x7778.
    // enc is the 32-bit form new_encode describes.
    struct {
        const char *path;
        unsigned major, minor, old, enc;
        bool make;
    } rows[] = {
        {"/dev/console", 5, 1, 0x501, 0x501, false},
        {"/rec/n", 0x123, 0x45678, 0x7778, 0x45612378, true},
    };
    for (auto &r : rows) {
        check_case("%s", r.path);
        // /dev/console has to exist already; only the second node is made here, with the packed
        // number passed as it stands.
        if (r.make)
            CHECK_EQ(mknod(r.path, S_IFCHR | 0600, r.enc), 0L);
        buffer s, n, o, x;
        s.fill();
        n.fill();
        o.fill();
        x.fill();
        CHECK_EQ(sys(__NR_stat64, w(r.path), w(s.b)), 0L);
        CHECK_EQ(s.be32(16) & 0xf000, unsigned(S_IFCHR));
        CHECK_EQ(s.be64(32), (unsigned long long)r.enc);
        CHECK_EQ(sys(__NR_newstat, w(r.path), w(n.b)), 0L);
        CHECK_EQ(n.be32(24), r.enc);
        CHECK_EQ(sys(__NR_stat, w(r.path), w(o.b)), 0L);
        CHECK_EQ(o.be16(12), r.old);
        CHECK_EQ(sys(__NR_statx, AT_FDCWD, w(r.path), 0, 0x7ff, w(x.b)), 0L);
        CHECK_EQ(x.be32(128), r.major);
        CHECK_EQ(x.be32(132), r.minor);
    }
    check_case(nullptr);
}

void large_file_records()
{
    check_case("a file of 2^31 bytes");
    long fd = open("/rec/big", O_CREAT | O_RDWR | O_LARGE_FILE, 0600);
    CHECK(fd >= 0);
    // A single byte at offset 0x7fffffff makes the size 0x80000000, the first that a signed 32-bit
    // size cannot hold. The file is sparse, so this costs next to no memory.
    CHECK_EQ(pwrite64(int(fd), "z", 1, 0x7fffffffLL), 1L);
    buffer s, n, o;
    s.fill();
    CHECK_EQ(sys(__NR_stat64, w("/rec/big"), w(s.b)), 0L);
    CHECK_EQ(s.be64(48), 0x80000000ULL);
    // The records with 32-bit sizes must refuse the file instead of storing a cut size. Only the
    // result matters, so n and o are never filled.
    CHECK_EQ(sys(__NR_newstat, w("/rec/big"), w(n.b)), -long(EOVERFLOW));
    CHECK_EQ(sys(__NR_stat, w("/rec/big"), w(o.b)), -long(EOVERFLOW));
    buffer x;
    x.fill();
    CHECK_EQ(sys(__NR_statx, AT_FDCWD, w("/rec/big"), 0, 0x7ff, w(x.b)), 0L);
    CHECK_EQ(x.be64(40), 0x80000000ULL);

    // 64-bit positions in register pairs, high word first, and in _llseek's 8-byte result.
    check_case("pwrite64, pread64 and _llseek above 4 GiB");
    CHECK_EQ(pwrite64(int(fd), "q", 1, 0x100000000LL), 1L);
    CHECK_EQ(sys(__NR_fstat64, fd, w(s.b)), 0L);
    CHECK_EQ(s.be64(48), 0x100000001ULL);
    char c = 0;
    CHECK_EQ(pread64(int(fd), &c, 1, 0x100000000LL), 1L);
    CHECK_EQ(c, 'q');
    buffer r;
    r.fill();
    // The offset arrives as a high word of 1 and a low word of 0x10, which together make
    // 0x100000010; the last argument 0 counts from the start of the file.
    CHECK_EQ(sys(__NR_llseek, fd, 1, 0x10, w(r.b), 0), 0L);
    CHECK_EQ(r.be64(0), 0x100000010ULL);
    CHECK(r.untouched(8));
    CHECK_EQ(sys(__NR_llseek, fd, 0, 0, long(0xc0000000), 1), -long(EFAULT));
    close(int(fd));

    check_case("without O_LARGE_FILE");
    // The file is now larger than 2 GiB, so opening it without the flag must fail; the tests below
    // therefore use a new, empty file.
    CHECK_EQ(open("/rec/big", O_RDWR), -long(EOVERFLOW));
    fd = open("/rec/edge", O_CREAT | O_RDWR, 0600);
    CHECK(fd >= 0);
    CHECK_EQ(pwrite64(int(fd), "z", 1, 0x7fffffffLL), -long(EFBIG));
    static char chunk[32];
    // Without the flag a file ends at 0x7fffffff. From 0x7ffffff0 only 15 bytes fit, so the write
    // is shortened, while the one above, starting right at the limit, gets an error.
    CHECK_EQ(pwrite64(int(fd), chunk, sizeof chunk, 0x7ffffff0LL), 15L);
    CHECK_EQ(lseek(int(fd), 0x7ffffff0, SEEK_SET), 0x7ffffff0L);
    // 0x7ffffff0 + 0x10 = 0x80000000 does not fit the signed 32-bit result. _llseek, with its
    // 64-bit result, can then show where the position really is.
    CHECK_EQ(lseek(int(fd), 0x10, SEEK_CUR), -long(EOVERFLOW));
    r.fill();
    CHECK_EQ(sys(__NR_llseek, fd, 0, 0, w(r.b), SEEK_CUR), 0L);
    CHECK_EQ(r.be64(0), 0x80000000ULL); // the failed lseek moved the position
    close(int(fd));
    CHECK_EQ(unlink("/rec/edge"), 0L);
    CHECK_EQ(unlink("/rec/big"), 0L);
    check_case(nullptr);
}

void totals_records()
{
    check_case("statfs64, statfs and ustat of the tmpfs mount");
    buffer t, f, u, t2;
    t.fill();
    CHECK_EQ(sys(__NR_statfs64, w("/rec"), 88, w(t.b)), 0L);
    CHECK_EQ(t.be32(0), tmpfs_magic);
    CHECK_EQ(t.be32(4), 4096u);
    CHECK_EQ(t.be32(56), 255u);
    CHECK_EQ(t.be32(60), 4096u);
    CHECK_EQ(t.be32(64) & 0x20, 0x20u);
    CHECK(t.zero(68, 88));
    CHECK(t.untouched(88));
    // The caller states the record's size, and one that is four bytes short is refused rather than
    // filled in part.
    CHECK_EQ(sys(__NR_statfs64, w("/rec"), 84, w(t2.b)), -long(EINVAL));
    long rootfd = open("/rec", O_DIRECTORY);
    t2.fill();
    CHECK_EQ(sys(__NR_fstatfs64, rootfd, 88, w(t2.b)), 0L);
    CHECK_EQ(t2.be32(0), tmpfs_magic);
    // The two words at 48 and 52 must be the same whether the mount is reached by path or by
    // descriptor; the 32-bit statfs record repeats them at 28 and 32.
    CHECK_EQ(t2.be32(48), t.be32(48));
    CHECK_EQ(t2.be32(52), t.be32(52));

    f.fill();
    CHECK_EQ(sys(__NR_statfs, w("/rec"), w(f.b)), 0L);
    CHECK_EQ(f.be32(0), tmpfs_magic);
    CHECK_EQ(f.be32(4), 4096u);
    CHECK_EQ((unsigned long long)f.be32(8), t.be64(8));
    CHECK_EQ(f.be32(28), t.be32(48));
    CHECK_EQ(f.be32(32), t.be32(52));
    CHECK_EQ(f.be32(36), 255u);
    CHECK_EQ(f.be32(40), 4096u);
    CHECK_EQ(f.be32(44) & 0x20, 0x20u);
    CHECK(f.zero(48, 64));
    CHECK(f.untouched(64));
    buffer ff;
    ff.fill();
    CHECK_EQ(sys(__NR_fstatfs, rootfd, w(ff.b)), 0L);
    CHECK_EQ(ff.be32(0), tmpfs_magic);
    close(int(rootfd));

    buffer s;
    CHECK_EQ(sys(__NR_stat64, w("/rec"), w(s.b)), 0L);
    u.fill();
    // ustat names the file system by device number, which stat64 of the mount point supplies. Its
    // two totals are compared with those taken at the start of this step, so nothing here may
    // create or remove files in between.
    CHECK_EQ(sys(__NR_ustat, long(s.be64(0)), w(u.b)), 0L);
    CHECK_EQ((unsigned long long)u.be32(0), t.be64(16) & 0xffffffffu);
    CHECK_EQ((unsigned long long)u.be32(4), t.be64(40) & 0xffffffffu);
    CHECK(u.zero(8, 20));
    CHECK(u.untouched(20));
    CHECK_EQ(sys(__NR_ustat, long(new_encode(0x123, 0x45678)), w(u.b)), -long(EINVAL));

    // The root of a mount is marked in statx's attributes.
    buffer x;
    x.fill();
    CHECK_EQ(sys(__NR_statx, AT_FDCWD, w("/rec"), 0, 0x7ff, w(x.b)), 0L);
    CHECK_EQ(x.be64(8) & 0x2000, 0x2000ULL);
    // Offset 56 tells which attribute bits the kernel supports at all; without the bit there, its
    // absence at offset 8 would prove nothing.
    CHECK_EQ(x.be64(56) & 0x2000, 0x2000ULL);
    CHECK_EQ(x.be16(28) & 0xf000, unsigned(S_IFDIR));
    // A sixth use of the old record: the kernel warns about the first five only.
    buffer o;
    // The five earlier uses are two in file_records, two in device_records and one in
    // large_file_records. Reordering the steps or adding a use shifts which calls are warned
    // about.
    CHECK_EQ(sys(__NR_stat, w("/rec"), w(o.b)), 0L);
    CHECK_EQ(o.be16(4) & 0xf000, unsigned(S_IFDIR));
    check_case(nullptr);
}

// The directory /rec/d holds "a", "bcdef" and "ghijklmnopqrs" (names of 1, 5 and 13 bytes).
const char *const names[] = {"a", "bcdef", "ghijklmnopqrs"};

int name_index(const char *name)
{
    for (int i = 0; i < 3; i++)
        if (!strcmp(name, names[i]))
            return i;
    return -1;
}

unsigned long long inode_of(const char *dir, const char *name)
{
    char path[64];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    buffer s;
    // A failed stat64 gives 0, so an entry listed with a real inode number then fails the
    // comparison.
    if (sys(__NR_stat64, w(path), w(s.b)) != 0)
        return 0;
    return s.be64(8);
}

void directory_records()
{
    CHECK_EQ(mkdir("/rec/d", 0755), 0L);
    for (const char *nm : names) {
        char path[32];
        snprintf(path, sizeof path, "/rec/d/%s", nm);
        long fd = open(path, O_CREAT | O_RDWR, 0600);
        CHECK(fd >= 0);
        close(int(fd));
    }

    check_case("getdents64");
    long fd = open("/rec/d", O_DIRECTORY);
    CHECK(fd >= 0);
    buffer b;
    b.fill();
    // The limit of 400 leaves room in the 512-byte buffer for the canary check behind the last
    // record.
    long got = getdents64(int(fd), b.b, 400);
    CHECK(got > 0);
    int seen = 0;
    unsigned long long last_next = 0;
    for (long at = 0; at < got;) {
        // The record holds its length at 16, the type at 18 and the name from 19, and is padded to
        // a multiple of 8. The name "bcdef" needs 19 + 5 + 1 = 25 bytes and so takes 32.
        unsigned len = b.be16(unsigned(at) + 16);
        const char *nm = reinterpret_cast<const char *>(b.b + at + 19);
        unsigned type = b.b[at + 18];
        if (!strcmp(nm, ".") || !strcmp(nm, "..")) {
            CHECK_EQ(len, 24u);
            CHECK_EQ(type, 4u);
        } else {
            int i = name_index(nm);
            check_case("getdents64 %s", nm);
            CHECK(i >= 0);
            static const unsigned want[] = {24, 32, 40};
            if (i >= 0)
                CHECK_EQ(len, want[i]);
            CHECK_EQ(type, 8u);
            CHECK_EQ(b.be64(unsigned(at)), inode_of("/rec/d", nm));
            seen++;
        }
        last_next = b.be64(unsigned(at) + 8);
        at += len;
        // A record of length 0 would keep the loop at the same place for ever.
        if (!len)
            break;
    }
    check_case("getdents64");
    CHECK_EQ(seen, 3);
    CHECK(b.untouched(unsigned(got)));
    long long pos = 0;
    CHECK_EQ(_llseek(int(fd), 0, 0, &pos, SEEK_CUR), 0L);
    // Each record carries the position that follows it, so after reading everything the file
    // position must equal the one in the last record.
    CHECK_EQ((unsigned long long)pos, last_next);
    CHECK_EQ(getdents64(int(fd), b.b, 400), 0L);

    // A buffer one byte short of the first record (".", 24 bytes) keeps the position.
    CHECK_EQ(lseek(int(fd), 0, SEEK_SET), 0L);
    CHECK_EQ(getdents64(int(fd), b.b, 23), -long(EINVAL));
    CHECK_EQ(lseek(int(fd), 0, SEEK_CUR), 0L);
    CHECK_EQ(getdents64(int(fd), b.b, 24), 24L);

    check_case("getdents");
    CHECK_EQ(lseek(int(fd), 0, SEEK_SET), 0L);
    b.fill();
    got = sys(__NR_getdents, fd, w(b.b), 400);
    CHECK(got > 0);
    seen = 0;
    for (long at = 0; at < got;) {
        unsigned len = b.be16(unsigned(at) + 8);
        const char *nm = reinterpret_cast<const char *>(b.b + at + 10);
        // In this older record the type is the very last byte, after any padding, and the name
        // starts at 10. Lengths round up to 4: "bcdef" needs 10 + 5 + 1 + 1 = 17 bytes and so
        // takes 20.
        unsigned type = b.b[at + len - 1];
        if (!strcmp(nm, ".") || !strcmp(nm, "..")) {
            CHECK_EQ(len, 16u);
            CHECK_EQ(type, 4u);
        } else {
            int i = name_index(nm);
            check_case("getdents %s", nm);
            static const unsigned want[] = {16, 20, 28};
            CHECK(i >= 0);
            if (i >= 0)
                CHECK_EQ(len, want[i]);
            CHECK_EQ(type, 8u);
            CHECK_EQ((unsigned long long)b.be32(unsigned(at)), inode_of("/rec/d", nm));
            seen++;
        }
        at += len;
        if (!len)
            break;
    }
    check_case("getdents");
    CHECK_EQ(seen, 3);
    CHECK(b.untouched(unsigned(got)));

    check_case("old_readdir");
    CHECK_EQ(lseek(int(fd), 0, SEEK_SET), 0L);
    seen = 0;
    int entries = 0;
    for (;;) {
        // Refilled for every entry, as a longer name from the previous call would otherwise leave
        // bytes where the canary is expected.
        b.fill();
        long r = sys(__NR_old_readdir, fd, w(b.b), 1);
        // The call gives 1 for each entry and 0 at the end of the directory; anything else is an
        // error, which the check reports before the loop ends.
        if (r != 1) {
            CHECK_EQ(r, 0L);
            break;
        }
        entries++;
        unsigned nlen = b.be16(8);
        const char *nm = reinterpret_cast<const char *>(b.b + 10);
        CHECK_EQ((unsigned long)nlen, (unsigned long)strlen(nm));
        CHECK(b.untouched(10 + nlen + 1));
        if (name_index(nm) >= 0) {
            CHECK_EQ((unsigned long long)b.be32(0), inode_of("/rec/d", nm));
            seen++;
        }
    }
    // Three files plus "." and "..", which name_index does not know and which therefore count only
    // here.
    CHECK_EQ(entries, 5);
    CHECK_EQ(seen, 3);
    close(int(fd));
    check_case(nullptr);
}

void readlink_records()
{
    check_case("readlink");
    CHECK_EQ(symlink("target-of-link", "/rec/l"), 0L);
    buffer b;
    b.fill();
    CHECK_EQ(readlink("/rec/l", reinterpret_cast<char *>(b.b), 64), 14L);
    CHECK(memcmp(b.b, "target-of-link", 14) == 0);
    CHECK_EQ(b.b[14], canary); // no NUL is stored
    // A buffer that is too small is no error: the target is cut to the 4 bytes asked for.
    CHECK_EQ(readlink("/rec/l", reinterpret_cast<char *>(b.b), 4), 4L);
    CHECK_EQ(readlink("/rec/r", reinterpret_cast<char *>(b.b), 64), -long(EINVAL));
    CHECK_EQ(readlink("/rec/l", reinterpret_cast<char *>(b.b), 0), -long(EINVAL));
    CHECK_EQ(readlink("", reinterpret_cast<char *>(b.b), 64), -long(ENOENT));
    check_case(nullptr);
}

} // namespace

int main(int, char **, char **)
{
    // A tmpfs of its own, whatever the root file system is.
    CHECK_EQ(mkdir("/rec", 0755), 0L);
    CHECK_EQ(mount("none", "/rec", "tmpfs", 0, nullptr), 0L);
    file_records();
    device_records();
    large_file_records();
    totals_records();
    directory_records();
    readlink_records();
    // An open descriptor on the tmpfs would make this fail as busy, so each step has to close what
    // it opened.
    CHECK_EQ(umount2("/rec", 0), 0L);
    int status = check_summary("records");
    // As process 1 the program ends the boot; run by another program it just exits.
    if (getpid() == 1)
        rt_power_off();
    return status;
}

// io_uring's file and path operations, provided buffers, ring messages and passthrough commands
// from user space, as /init on the RAM disk's tmpfs root: OPENAT inline and in a worker, OPENAT2's
// record check, STATX and the name operations against stat64 and readlink, CLOSE, FSYNC,
// FTRUNCATE, SPLICE, PIPE, the xattr pair; legacy buffer groups and buffer rings (in the
// program's memory and mapped from the ring) with incremental consumption; MSG_RING data and
// descriptor messages and the register form; URING_CMD on a file without the method.  Each
// check prints one line; then the console powers off.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/io_uring.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/stat.h>

#include "uring_ring.h"

namespace {

using uring::get_sqe;
using uring::reap;
using uring::ring;

// Submits what is queued and waits for one completion.
io_uring_cqe run1(ring *r)
{
    // The preset user_data and -9999 match nothing the checks expect, so if reap stores nothing
    // the caller's CHECK fails instead of testing stack garbage. One entry is submitted and one
    // completion taken, so the caller must have queued a single entry and left no older completion
    // unread.
    io_uring_cqe c = {~0ull, -9999, 0};
    uring::enter(r->fd, 1, 1, ENTER_GETEVENTS);
    reap(r, &c);
    return c;
}

// Collects up to n completions into out, which must have room for n. submit is the number of
// entries queued but not yet handed over; 0 means they already were. A return below n means a wait
// failed, so callers compare the count.
int wait_n(ring *r, io_uring_cqe *out, int n, unsigned submit)
{
    int got = 0;
    if (submit)
        uring::enter(r->fd, submit, 0, 0);
    // Completions already on the ring are taken before the kernel is asked to wait, so the
    // blocking enter runs just when the ring is empty. Leaving on a negative result keeps a
    // failing wait from spinning here.
    while (got < n) {
        if (reap(r, &out[got])) {
            got++;
            continue;
        }
        if (uring::enter(r->fd, 0, 1, ENTER_GETEVENTS) < 0)
            break;
    }
    return got;
}

// Going through unsigned long widens a 32-bit pointer with zeros into the 64-bit entry fields,
// with no sign extension for high addresses such as 0xc0001000.
unsigned long long uptr(const void *p) { return reinterpret_cast<unsigned long>(p); }

// Counts this process's threads by comparing their comm under /proc/self/task with name. /proc
// must be mounted first, which main does; without it the result is -1, which a check for 0 workers
// does not accept.
int count_threads(const char *name)
{
    char want[32];
    // The comm file ends its text with a newline, so the wanted string carries one too. The buffer
    // it is compared with is zeroed and read one byte short, so it stays terminated.
    snprintf(want, sizeof want, "%s\n", name);
    long dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return -1;
    static char buf[1024];
    int found = 0;
    long n;
    while ((n = getdents64(int(dir), buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            // The offset moves on before the dot test, since the continue for "." and ".." would
            // otherwise revisit the same record forever.
            off += d->d_reclen;
            if (d->d_name[0] == '.')
                continue;
            char path[64], comm[32] = {};
            snprintf(path, sizeof path, "/proc/self/task/%s/comm", d->d_name);
            long fd = open(path, O_RDONLY);
            if (fd >= 0) {
                read(int(fd), comm, sizeof comm - 1);
                close(int(fd));
            }
            if (!strcmp(comm, want))
                found++;
        }
    }
    close(int(dir));
    return found;
}

int workers()
{
    char name[32];
    snprintf(name, sizeof name, "iou-wrk-%ld", getpid());
    return count_threads(name);
}

// Returns the entry so that the caller can set the fields its operation needs before submitting.
// The entry holds the path's address and no copy, so the string must still be there when enter
// runs.
io_uring_sqe *path_sqe(ring *r, unsigned char op, int dfd, const char *path, unsigned long long data)
{
    io_uring_sqe *sqe = get_sqe(r, op, data);
    sqe->fd = dfd;
    sqe->addr = uptr(path);
    return sqe;
}

// 18 is the value of OP_OPENAT, which is declared further down. A successful open would hand the
// caller a descriptor to close; the callers here pass names that must be refused, and so close
// nothing.
long run1_path(ring *r, const char *path)
{
    path_sqe(r, 18, AT_FDCWD, path, 99)->rw_flags = O_RDONLY;
    return run1(r).res;
}

constexpr unsigned char OP_FSYNC = 3, OP_OPENAT = 18, OP_CLOSE = 19, OP_STATX = 21, OP_OPENAT2 = 28,
                        OP_SPLICE = 30, OP_PROVIDE_BUFFERS = 31, OP_REMOVE_BUFFERS = 32, OP_RENAMEAT = 35,
                        OP_UNLINKAT = 36, OP_MKDIRAT = 37, OP_SYMLINKAT = 38, OP_LINKAT = 39, OP_MSG_RING = 40,
                        OP_FSETXATTR = 41, OP_FGETXATTR = 43, OP_URING_CMD = 46, OP_FTRUNCATE = 55,
                        OP_PIPE = 62;

void files_and_paths(ring *r)
{
    // A plain open of a path in the dentry cache completes during the submitting enter; the
    // created file needs a worker (the first one of this process).
    int w0 = workers();
    path_sqe(r, OP_OPENAT, AT_FDCWD, "/init", 1)->rw_flags = O_RDONLY;
    // A minimum of 0 completions makes enter return without waiting, so a completion found by the
    // very next reap was posted during the submission itself. The worker count is read again
    // before the O_CREAT open, which is the step expected to start one.
    uring::enter(r->fd, 1, 0, 0);
    io_uring_cqe c = {~0ull, -9999, 0};
    bool at_once = reap(r, &c);
    int w1 = workers();
    close(c.res);
    io_uring_sqe *sqe = path_sqe(r, OP_OPENAT, AT_FDCWD, "/new.txt", 2);
    sqe->rw_flags = O_CREAT | O_RDWR;
    sqe->len = 0644;
    io_uring_cqe cr = run1(r);
    int fd = cr.res;
    printf("uring_fs: OPENAT /init: completed inline %d, fd %d, workers %d then %d; OPENAT O_CREAT /new.txt: fd %d, "
           "workers %d\n",
           at_once, c.res >= 0, w0, w1, fd >= 0, workers());
    // workers() runs again here after the call in the printf, so the worker has to outlive its
    // finished open for the count still to be 1.
    CHECK(at_once && c.res >= 0 && w0 == 0 && w1 == 0 && fd >= 0 && workers() == 1);
    write(fd, "hello", 5);

    // OPENAT2's record: 32 bytes whose last 8 are not zero.
    unsigned long long how[4] = {O_RDONLY, 0, 0, 1};
    sqe = path_sqe(r, OP_OPENAT2, AT_FDCWD, "/init", 3);
    // off carries the address of the record and len its size. The record proper is three 64-bit
    // words, 24 bytes: at 32 the nonzero fourth word is an unknown extension and gives -E2BIG,
    // while 16 is shorter than the smallest record and gives -EINVAL.
    sqe->off = uptr(how);
    sqe->len = 32;
    long e2big = run1(r).res;
    sqe = path_sqe(r, OP_OPENAT2, AT_FDCWD, "/init", 3);
    sqe->off = uptr(how);
    sqe->len = 16;
    long small = run1(r).res;
    // Bad names: unmapped, and 4096 bytes without a NUL within the limit.
    static char longname[5000];
    // The array is static and so zeroed: 4500 letters leave a NUL at index 4500, past the
    // 4096-byte path limit. The name is readable memory throughout, so the error has to come from
    // its length and not from a fault.
    memset(longname, 'a', 4500);
    long fault = run1_path(r, reinterpret_cast<const char *>(0x10));
    long toolong = run1_path(r, longname);
    printf("uring_fs: OPENAT2 size 32 with bytes 24-31 set: %ld; size 16: %ld; name at 0x10: %ld; 4500-byte name: %ld\n",
           e2big, small, fault, toolong);
    CHECK(e2big == -E2BIG && small == -EINVAL && fault == -EFAULT && toolong == -ENAMETOOLONG);
    // A name in kernel memory is refused as unmapped memory is, for every kind of name taking.
    long kname = run1_path(r, reinterpret_cast<const char *>(0xc0001000));
    sqe = path_sqe(r, OP_OPENAT2, AT_FDCWD, reinterpret_cast<const char *>(0xc0001000), 3);
    sqe->off = uptr(how);
    // At 24 bytes the nonzero fourth word lies outside the record, which makes the record valid
    // and leaves the name's address as the one thing to refuse.
    sqe->len = 24;
    long kname2 = run1(r).res;
    printf("uring_fs: name at 0xc0001000: OPENAT %ld, OPENAT2 %ld\n", kname, kname2);
    CHECK(kname == -EFAULT && kname2 == -EFAULT);

    // STATX against stat64.
    struct statx stx;
    memset(&stx, 0, sizeof stx);
    sqe = path_sqe(r, OP_STATX, AT_FDCWD, "/new.txt", 4);
    // len holds the mask of wanted fields and off the address of the result. The size must be 5,
    // from the "hello" written above, and the inode comparison shows that both calls reached the
    // same file.
    sqe->len = STATX_BASIC_STATS;
    sqe->off = uptr(&stx);
    long sres = run1(r).res;
    struct stat64 st;
    stat64("/new.txt", &st);
    printf("uring_fs: STATX /new.txt: %ld, size %llu, same inode as stat64 %d\n", sres, stx.stx_size,
           stx.stx_ino == st.st_ino);
    CHECK(sres == 0 && stx.stx_size == 5 && stx.stx_ino == st.st_ino);

    // The name operations, each checked through the ordinary calls afterwards.
    sqe = path_sqe(r, OP_RENAMEAT, AT_FDCWD, "/new.txt", 5);
    // The second directory descriptor travels in the unsigned len field, hence the cast of the
    // negative AT_FDCWD; off holds the new name. LINKAT below uses the same layout.
    sqe->len = unsigned(AT_FDCWD);
    sqe->off = uptr("/renamed.txt");
    long ren = run1(r).res;
    long old_gone = stat64("/new.txt", &st);
    long renamed = stat64("/renamed.txt", &st);
    // st is overwritten by the calls that follow, so the inode number is kept here for the
    // comparison with /dir/hard.
    unsigned long long ino = st.st_ino;
    sqe = path_sqe(r, OP_MKDIRAT, AT_FDCWD, "/dir", 6);
    sqe->len = 0755;
    long mk = run1(r).res;
    long isdir = stat64("/dir", &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
    sqe = path_sqe(r, OP_SYMLINKAT, AT_FDCWD, "/renamed.txt", 7);
    // addr is the text stored in the link and off the place where the link is made. readlink adds
    // no NUL, so target is zeroed and one byte is held back; 12 is the length of "/renamed.txt".
    sqe->off = uptr("/dir/link");
    long sym = run1(r).res;
    char target[64] = {};
    long rl = readlink("/dir/link", target, sizeof target - 1);
    sqe = path_sqe(r, OP_LINKAT, AT_FDCWD, "/renamed.txt", 8);
    sqe->len = unsigned(AT_FDCWD);
    sqe->off = uptr("/dir/hard");
    long lk = run1(r).res;
    stat64("/dir/hard", &st);
    unsigned nlink = st.st_nlink;
    bool same = st.st_ino == ino;
    path_sqe(r, OP_UNLINKAT, AT_FDCWD, "/dir/hard", 9);
    long ul = run1(r).res;
    path_sqe(r, OP_UNLINKAT, AT_FDCWD, "/dir/link", 9);
    long ul2 = run1(r).res;
    // The directory goes last because it must be empty: the hard link and the symbolic link have
    // been removed by now.
    path_sqe(r, OP_UNLINKAT, AT_FDCWD, "/dir", 9)->rw_flags = AT_REMOVEDIR;
    long rd = run1(r).res;
    stat64("/renamed.txt", &st);
    printf("uring_fs: RENAMEAT %ld (old %ld, new %ld); MKDIRAT %ld (directory %ld); SYMLINKAT %ld, readlink %ld "
           "\"%s\"; LINKAT %ld (links %u, same inode %d); UNLINKAT %ld %ld, with AT_REMOVEDIR %ld (links %u, "
           "directory %ld)\n",
           ren, old_gone, renamed, mk, isdir, sym, rl, target, lk, nlink, same, ul, ul2, rd, st.st_nlink,
           stat64("/dir", &st));
    CHECK(ren == 0 && old_gone == -ENOENT && renamed == 0 && mk == 0 && isdir && sym == 0 && rl == 12 &&
          lk == 0 && nlink == 2 && same && ul == 0 && ul2 == 0 && rd == 0);

    // CLOSE with both a descriptor and a slot.
    sqe = get_sqe(r, OP_CLOSE, 10);
    sqe->fd = fd;
    // Slot numbers in file_index are one-based, with 0 meaning no slot, so 1 names slot 0. Giving
    // it together with a descriptor is refused, and fd has to stay open because FSYNC, FTRUNCATE
    // and the later steps still use it.
    sqe->file_index = 1;
    long both = run1(r).res;

    // FSYNC of the whole file (offset 0, length 0), FTRUNCATE to 100.
    get_sqe(r, OP_FSYNC, 11)->fd = fd;
    long fs = run1(r).res;
    sqe = get_sqe(r, OP_FTRUNCATE, 12);
    sqe->fd = fd;
    sqe->off = 100;
    long ft = run1(r).res;
    fstat64(fd, &st);
    printf("uring_fs: CLOSE with fd and slot: %ld; FSYNC 0+0: %ld; FTRUNCATE 100: %ld, fstat64 size %lld\n", both, fs,
           ft, st.st_size);
    CHECK(both == -EINVAL && fs == 0 && ft == 0 && st.st_size == 100);

    // SPLICE: length 0, then 3 bytes from a pipe asked for 10, linked to a NOP.
    int p[2];
    pipe2(p, 0);
    write(p[1], "abc", 3);
    sqe = get_sqe(r, OP_SPLICE, 13);
    // fd is the destination and file_index carries the source descriptor. The source is a pipe,
    // which has no position, so its offset in addr is ~0; off is the position in the file. The
    // zero-length request must leave the three bytes in the pipe for the next one.
    sqe->fd = fd;
    sqe->file_index = unsigned(p[0]);
    sqe->addr = ~0ull;
    sqe->off = 0;
    long zero = run1(r).res;
    sqe = get_sqe(r, OP_SPLICE, 14);
    sqe->fd = fd;
    sqe->file_index = unsigned(p[0]);
    sqe->addr = ~0ull;
    sqe->off = 0;
    sqe->len = 10;
    // A transfer shorter than asked breaks a link: 3 of 10 bytes completes with 3, yet the NOP
    // behind it is cancelled. Both entries go in with one enter, and both completions are
    // expected, the splice's first.
    sqe->flags = SQE_LINK;
    get_sqe(r, OP_NOP, 15);
    io_uring_cqe two[2];
    int n = wait_n(r, two, 2, 2);
    char back[4] = {};
    pread64(fd, back, 3, 0);
    printf("uring_fs: SPLICE length 0: %ld; 3 of 10 bytes: %d CQEs, splice %d, linked NOP %d, file \"%s\"\n", zero, n,
           two[0].res, two[1].res, back);
    CHECK(zero == 0 && n == 2 && two[0].res == 3 && two[1].res == -ECANCELED && !strcmp(back, "abc"));

    // PIPE into descriptors, and into slots with O_CLOEXEC.
    int fds[2] = {-1, -1};
    get_sqe(r, OP_PIPE, 16)->addr = uptr(fds);
    long pr = run1(r).res;
    write(fds[1], "xy", 2);
    char two_bytes[3] = {};
    read(fds[0], two_bytes, 2);
    sqe = get_sqe(r, OP_PIPE, 17);
    sqe->addr = uptr(fds);
    // A nonzero file_index asks for slots instead of descriptors, and close-on-exec has no meaning
    // for a slot, hence -EINVAL. After the refusal fds still has to hold the first pair, which is
    // closed at the end.
    sqe->file_index = 1;
    sqe->rw_flags = O_CLOEXEC;
    long cloexec = run1(r).res;
    printf("uring_fs: PIPE: %ld, through it \"%s\"; into slots with O_CLOEXEC: %ld\n", pr, two_bytes, cloexec);
    CHECK(pr == 0 && !strcmp(two_bytes, "xy") && cloexec == -EINVAL);

    // FSETXATTR then FGETXATTR of a "user." name on tmpfs.
    sqe = get_sqe(r, OP_FSETXATTR, 18);
    sqe->fd = fd;
    sqe->addr = uptr("user.colour");
    sqe->off = uptr("blue");
    sqe->len = 4;
    long set = run1(r).res;
    char value[16] = {};
    sqe = get_sqe(r, OP_FGETXATTR, 19);
    sqe->fd = fd;
    sqe->addr = uptr("user.colour");
    sqe->off = uptr(value);
    sqe->len = sizeof value;
    long get = run1(r).res;
    printf("uring_fs: FSETXATTR user.colour: %ld; FGETXATTR: %ld \"%s\"\n", set, get, value);
    CHECK(set == 0 && get == 4 && !strcmp(value, "blue"));

    // URING_CMD: a tmpfs file has no passthrough method; flags 0x3 are refused first.
    get_sqe(r, OP_URING_CMD, 20)->fd = fd;
    long nocmd = run1(r).res;
    sqe = get_sqe(r, OP_URING_CMD, 21);
    sqe->fd = fd;
    // The same file answers -EOPNOTSUPP without flags, so -EINVAL here shows that the flags are
    // examined before the file's method is looked for.
    sqe->rw_flags = 0x3;
    long both_flags = run1(r).res;
    printf("uring_fs: URING_CMD on a tmpfs file: %ld; flags 0x3: %ld\n", nocmd, both_flags);
    CHECK(nocmd == -EOPNOTSUPP && both_flags == -EINVAL);
    close(p[0]);
    close(p[1]);
    close(fds[0]);
    close(fds[1]);
    close(fd);
}

// The 40-byte buffer-ring registration record.
struct buf_reg {
    // The fields add up to 40 bytes without padding: 8 + 4 + 2 + 2 + 4 + 20. The code clears the
    // record before filling it for a new group, so that the reserved words are zero.
    unsigned long long ring_addr;
    unsigned ring_entries;
    unsigned short bgid, flags;
    unsigned min_left;
    unsigned resv[5];
};
struct buf_status {
    // buf_group is filled in by the caller and head is written by the kernel: the count of entries
    // it has used up so far.
    unsigned buf_group, head;
    unsigned resv[8];
};
struct buf_entry {
    // One 16-byte ring entry. The ring's tail shares memory with the last two bytes of entry 0, so
    // publishing a buffer means filling addr, len and bid first and then storing the new tail
    // through entry 0.
    unsigned long long addr;
    unsigned len;
    unsigned short bid, tail;
};

// Queues a read without an address: the kernel takes a buffer from the group and reports its id in
// the upper 16 bits of the completion's flags. A len of 0 allows the whole buffer, and an offset
// of ~0 reads at the current position, as a pipe requires.
io_uring_sqe *select_read(ring *r, int fd, unsigned len, unsigned short group, unsigned long long data)
{
    io_uring_sqe *sqe = get_sqe(r, OP_READ, data);
    sqe->fd = fd;
    sqe->len = len;
    sqe->off = ~0ull;
    sqe->flags = SQE_BUFFER_SELECT;
    sqe->buf_index = group;
    return sqe;
}

// One pipe feeds all the reads, so their order matters: of the ten digits the legacy group takes
// "0123" and the mapped ring "456789", and then come 1000, 3096 and 1 bytes. The read that finds
// no buffer must consume nothing.
void provided_buffers(ring *r)
{
    static char page[4096] __attribute__((aligned(4096)));
    buf_reg reg;
    memset(&reg, 0, sizeof reg);
    reg.ring_addr = uptr(page);
    reg.ring_entries = 1;
    reg.bgid = 1;
    long one = uring::register_op(r->fd, REGISTER_PBUF_RING, &reg, 1);
    reg.bgid = 2;
    // 3 is not a power of two. 65536 is one, but with 16-bit head and tail counters a full ring of
    // that size would look the same as an empty one. Group 1, registered just before, stays in
    // place for the checks below.
    reg.ring_entries = 3;
    long three = uring::register_op(r->fd, REGISTER_PBUF_RING, &reg, 1);
    reg.ring_entries = 65536;
    long big = uring::register_op(r->fd, REGISTER_PBUF_RING, &reg, 1);
    printf("uring_fs: buffer ring of 1 entry: %ld; of 3: %ld; of 65536: %ld\n", one, three, big);
    CHECK(one == 0 && three == -EINVAL && big == -EINVAL);

    int p[2];
    pipe2(p, 0);
    write(p[1], "0123456789", 10);
    // Group 1's tail is still at its head: no buffer.
    select_read(r, p[0], 0, 1, 30);
    long nobufs = run1(r).res;

    // Legacy groups: the limits, REMOVE of a missing group and of a ring group.
    io_uring_sqe *sqe = get_sqe(r, OP_PROVIDE_BUFFERS, 31);
    // For this operation fd is the number of buffers, len the size of one and off the first id.
    // 65536 buffers from id 1 would end at id 65536, which does not fit in 16 bits.
    sqe->fd = 65536;
    sqe->addr = uptr(page);
    sqe->len = 1;
    sqe->off = 1;
    sqe->buf_index = 5;
    long over = run1(r).res;
    sqe = get_sqe(r, OP_REMOVE_BUFFERS, 32);
    sqe->fd = 1;
    sqe->buf_index = 77;
    long missing = run1(r).res;
    sqe = get_sqe(r, OP_REMOVE_BUFFERS, 33);
    sqe->fd = 1;
    sqe->buf_index = 1;
    long ring_group = run1(r).res;
    printf("uring_fs: READ from an empty ring: %ld; PROVIDE_BUFFERS 65536 from id 1: %ld; REMOVE_BUFFERS of a "
           "missing group: %ld, of a ring group: %ld\n",
           nobufs, over, missing, ring_group);
    CHECK(nobufs == -ENOBUFS && over == -EINVAL && missing == -ENOENT && ring_group == -EINVAL);

    // Four legacy buffers of 64 bytes with ids 10-13 in group 7; a read from the pipe takes the first.
    static char legacy[256];
    sqe = get_sqe(r, OP_PROVIDE_BUFFERS, 34);
    sqe->fd = 4;
    sqe->addr = uptr(legacy);
    sqe->len = 64;
    sqe->off = 10;
    sqe->buf_index = 7;
    long prov = run1(r).res;
    select_read(r, p[0], 4, 7, 35);
    io_uring_cqe c = run1(r);
    printf("uring_fs: PROVIDE_BUFFERS 4 x 64: %ld; READ with buffer selection: %d \"%.4s\", flags 0x%x (buffer %u)\n",
           prov, c.res, legacy, c.flags, c.flags >> 16);
    CHECK(prov == 0 && c.res == 4 && !memcmp(legacy, "0123", 4) && c.flags == (CQE_BUFFER | (10u << 16)));

    // A ring the kernel allocates, mapped at 0x80000000 + (group << 16).
    memset(&reg, 0, sizeof reg);
    reg.ring_entries = 2;
    reg.bgid = 3;
    reg.flags = 0x1;
    long kreg = uring::register_op(r->fd, REGISTER_PBUF_RING, &reg, 1);
    // For group 3 the offset is 0x80000000 + 0x30000 = 0x80030000. ring_addr stayed zero at
    // registration because flag 0x1 has the kernel allocate the memory.
    long m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, long(0x80000000ul | (3ul << 16)));
    static char kbuf_data[64];
    unsigned kflags = 0;
    int kres = -9999;
    // A valid address in the upper half of a 32-bit space is negative as a long, so just 0 and
    // -4096 to -1 count as failure. In that case kres keeps -9999 and the CHECK below fails
    // without the mapping being touched.
    if (m > 0 || m < -4096) {
        auto *ents = reinterpret_cast<buf_entry *>(m);
        ents[0].addr = uptr(kbuf_data);
        ents[0].len = 64;
        ents[0].bid = 42;
        // The release store makes the entry's address, length and id visible before the new tail,
        // so the kernel cannot pick up a half-written buffer.
        __atomic_store_n(&ents[0].tail, (unsigned short)1, __ATOMIC_RELEASE);
        select_read(r, p[0], 0, 3, 36);
        c = run1(r);
        kres = c.res;
        kflags = c.flags;
    }
    printf("uring_fs: mapped ring: register %ld, READ %d \"%.6s\", flags 0x%x (buffer %u)\n", kreg, kres, kbuf_data,
           kflags, kflags >> 16);
    CHECK(kreg == 0 && kres == 6 && !memcmp(kbuf_data, "456789", 6) && kflags == (CQE_BUFFER | (42u << 16)));

    // Incremental consumption: one 4096-byte entry, 1000 bytes then 3096.
    static char inc_buf[4096];
    static char inc_ring[4096] __attribute__((aligned(4096)));
    auto *ent = reinterpret_cast<buf_entry *>(inc_ring);
    memset(&reg, 0, sizeof reg);
    reg.ring_addr = uptr(inc_ring);
    reg.ring_entries = 1;
    reg.bgid = 4;
    reg.flags = 0x2;
    long ireg = uring::register_op(r->fd, REGISTER_PBUF_RING, &reg, 1);
    ent->addr = uptr(inc_buf);
    ent->len = 4096;
    ent->bid = 3;
    __atomic_store_n(&ent->tail, (unsigned short)1, __ATOMIC_RELEASE);
    static char chunk[3096];
    memset(chunk, 'z', sizeof chunk);
    write(p[1], chunk, 1000);
    select_read(r, p[0], 0, 4, 37);
    io_uring_cqe c1 = run1(r);
    // The kernel rewrites the entry as it consumes it, so the values are copied before the next
    // read. After 1000 of 4096 bytes the entry stands at +1000 with 3096 left, the head is still
    // 0, and flag 0x10 says more will come from this buffer.
    unsigned long long addr_after = ent->addr;
    unsigned len_after = ent->len;
    buf_status bs;
    memset(&bs, 0, sizeof bs);
    bs.buf_group = 4;
    long st1 = uring::register_op(r->fd, REGISTER_PBUF_STATUS, &bs, 1);
    unsigned head1 = bs.head;
    write(p[1], chunk, 3096);
    // These 3096 bytes use up the rest of the buffer exactly, so the completion comes without 0x10
    // and the head moves to 1.
    select_read(r, p[0], 0, 4, 38);
    io_uring_cqe c2 = run1(r);
    uring::register_op(r->fd, REGISTER_PBUF_STATUS, &bs, 1);
    printf("uring_fs: incremental ring: register %ld; 1000 bytes: res %d flags 0x%x, entry at +%llu for %u, head "
           "%ld/%u; 3096 bytes: res %d flags 0x%x, head %u\n",
           ireg, c1.res, c1.flags, addr_after - uptr(inc_buf), len_after, st1, head1, c2.res, c2.flags, bs.head);
    CHECK(ireg == 0 && c1.res == 1000 && c1.flags == (0x1u | 0x10u | (3u << 16)) &&
          addr_after == uptr(inc_buf) + 1000 && len_after == 3096 && head1 == 0 && c2.res == 3096 &&
          c2.flags == (0x1u | (3u << 16)) && bs.head == 1);

    // A ring entry pointing into the kernel: the read fails, nothing is touched there.
    ent->addr = 0xc0001000ull;
    ent->len = 64;
    // The head is at 1, so a tail of 2 offers one more buffer; in a ring of one entry that is
    // entry 0 again.
    __atomic_store_n(&ent->tail, (unsigned short)2, __ATOMIC_RELEASE);
    write(p[1], "k", 1);
    select_read(r, p[0], 0, 4, 39);
    long kaddr = run1(r).res;
    // reg still names group 4, and unregistering takes no flags. The second attempt finds no such
    // group, hence -ENOENT.
    reg.flags = 0;
    long unreg = uring::register_op(r->fd, UNREGISTER_PBUF_RING, &reg, 1);
    long unreg2 = uring::register_op(r->fd, UNREGISTER_PBUF_RING, &reg, 1);
    printf("uring_fs: an entry at 0xc0001000: %ld; unregister %ld, again %ld\n", kaddr, unreg, unreg2);
    CHECK(kaddr == -EFAULT && unreg == 0 && unreg2 == -ENOENT);
    close(p[0]);
    close(p[1]);
}

void ring_messages(ring *a)
{
    ring b;
    CHECK_EQ(uring::open(&b, 8), 0l);
    io_uring_sqe *sqe = get_sqe(a, OP_MSG_RING, 50);
    sqe->fd = b.fd;
    // With 0x2 set, the target's completion is built from this entry: off becomes its user_data,
    // len its res and file_index its flags. It is posted before the sender's own completion, so b
    // can be reaped without entering it.
    sqe->off = 0x1234;
    sqe->len = 77;
    sqe->rw_flags = 0x2;
    sqe->file_index = 0x10;
    long sent = run1(a).res;
    io_uring_cqe in = {~0ull, -9999, 0};
    bool got = reap(&b, &in);
    sqe = get_sqe(a, OP_MSG_RING, 51);
    sqe->fd = b.fd;
    sqe->file_index = 0x10;
    long noflag = run1(a).res;
    printf("uring_fs: MSG_RING data with flags 0x2 and 0x10: %ld; the target's CQE %d: data 0x%llx res %d flags "
           "0x%x; the word without 0x2: %ld\n",
           sent, got, in.user_data, in.res, in.flags, noflag);
    CHECK(sent == 0 && got && in.user_data == 0x1234 && in.res == 77 && in.flags == 0x10 && noflag == -EINVAL);

    // Descriptor messages: a's slot 0 holds a pipe end; b has two empty slots.
    int p[2];
    pipe2(p, 0);
    int afds[1] = {p[0]};
    int bfds[2] = {-1, -1};
    CHECK_EQ(uring::register_op(a->fd, REGISTER_FILES, afds, 1), 0l);
    CHECK_EQ(uring::register_op(b.fd, REGISTER_FILES, bfds, 2), 0l);
    sqe = get_sqe(a, OP_MSG_RING, 52);
    sqe->fd = a->fd;
    // An addr of 1 selects a descriptor message in place of a data message. A ring may not send
    // one to itself.
    sqe->addr = 1;
    long self = run1(a).res;
    sqe = get_sqe(a, OP_MSG_RING, 53);
    sqe->fd = b.fd;
    sqe->addr = 1;
    // addr3 is the source slot counted from 0, while file_index is the destination counted from 1,
    // so 2 means b's slot 1. Flag 0x1 suppresses the completion on the target, which is why the
    // reap below must find nothing.
    sqe->addr3 = 0;
    sqe->file_index = 2;
    sqe->rw_flags = 0x1;
    long fdmsg = run1(a).res;
    bool target_cqe = reap(&b, &in);
    // The installed file works in b: a read of its slot 1.
    write(p[1], "q", 1);
    char ch = 0;
    sqe = get_sqe(&b, OP_READ, 54);
    // With SQE_FIXED_FILE the fd field is an index into b's own table, so 1 is the slot just
    // filled and no descriptor number.
    sqe->fd = 1;
    sqe->flags = SQE_FIXED_FILE;
    sqe->addr = uptr(&ch);
    sqe->len = 1;
    long rd = run1(&b).res;
    // A regular file is not a ring.
    long reg = open("/renamed.txt", O_RDONLY);
    get_sqe(a, OP_MSG_RING, 55)->fd = int(reg);
    long badfd = run1(a).res;
    close(int(reg));
    printf("uring_fs: MSG_RING descriptor to its own ring: %ld; to slot 2 with 0x1: %ld, target CQE %d, read through "
           "it %ld '%c'; on a regular file: %ld\n",
           self, fdmsg, target_cqe, rd, ch, badfd);
    CHECK(self == -EINVAL && fdmsg == 0 && !target_cqe && rd == 1 && ch == 'q' && badfd == -EBADFD);

    // The register form with no ring of its own (fd -1).
    io_uring_sqe msg;
    memset(&msg, 0, sizeof msg);
    msg.opcode = OP_MSG_RING;
    msg.fd = b.fd;
    msg.off = 0x99;
    msg.len = 5;
    long sync = uring::register_op(-1, REGISTER_SEND_MSG_RING, &msg, 1);
    got = reap(&b, &in);
    // The same call with a descriptor message is refused: without a sending ring there is no file
    // table to take the slot from.
    msg.addr = 1;
    long sync_fd = uring::register_op(-1, REGISTER_SEND_MSG_RING, &msg, 1);
    printf("uring_fs: REGISTER_SEND_MSG_RING: %ld, the target's CQE %d data 0x%llx res %d; a descriptor message: %ld\n",
           sync, got, in.user_data, in.res, sync_fd);
    CHECK(sync == 0 && got && in.user_data == 0x99 && in.res == 5 && sync_fd == -EINVAL);
    close(p[0]);
    close(p[1]);
    close(b.fd);
}

// Direct descriptors: an open into an allocated slot, its installation as a descriptor, CLOSE of
// the slot.
void direct_descriptors()
{
    ring c;
    CHECK_EQ(uring::open(&c, 8), 0l);
    int empty[2] = {-1, -1};
    CHECK_EQ(uring::register_op(c.fd, REGISTER_FILES, empty, 2), 0l);
    io_uring_sqe *sqe = path_sqe(&c, OP_OPENAT, AT_FDCWD, "/renamed.txt", 60);
    sqe->rw_flags = O_RDONLY;
    // This value asks the kernel to choose a free slot. The result is the slot counted from 0, so
    // CLOSE below has to add 1 to it.
    sqe->file_index = 0xffffffffu;
    long slot = run1(&c).res;
    // Opcode 54 is the FIXED_FD_INSTALL of the message below. It gives the slot's file an ordinary
    // descriptor as well, close-on-exec by default, and that descriptor outlives the slot: F_GETFD
    // is asked after the slot is closed.
    sqe = get_sqe(&c, 54, 61);
    sqe->fd = int(slot);
    sqe->flags = SQE_FIXED_FILE;
    long ifd = run1(&c).res;
    struct stat64 st;
    st.st_size = -1;
    fstat64(int(ifd), &st);
    // The comma expression queues the entry with descriptor 0 and no SQE_FIXED_FILE, then runs it.
    // The operation accepts a slot and not a plain descriptor, hence -EBADF.
    long plain = (get_sqe(&c, 54, 62)->fd = 0, run1(&c).res);
    sqe = get_sqe(&c, OP_CLOSE, 63);
    sqe->file_index = unsigned(slot) + 1;
    long closed = run1(&c).res;
    sqe = get_sqe(&c, OP_CLOSE, 64);
    sqe->file_index = unsigned(slot) + 1;
    long again = run1(&c).res;
    long cloexec = fcntl(int(ifd), F_GETFD, 0);
    printf("uring_fs: OPENAT into an allocated slot: %ld; FIXED_FD_INSTALL: fd %d, size %lld, close-on-exec %ld; "
           "without the fixed flag: %ld; CLOSE of the slot: %ld, again %ld\n",
           slot, ifd >= 0, st.st_size, cloexec, plain, closed, again);
    CHECK(slot == 0 && ifd >= 0 && st.st_size == 100 && cloexec == FD_CLOEXEC && plain == -EBADF && closed == 0 &&
          again == -EBADF);
    close(int(ifd));
    close(c.fd);
}

} // namespace

int main(int, char **, char **)
{
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    ring r;
    CHECK_EQ(uring::open(&r, 16), 0l);
    // The order matters: this call creates and sizes /renamed.txt for direct_descriptors and
    // ring_messages, and its worker counts need a process in which no other operation has run.
    // /proc is mounted above because those counts read it.
    files_and_paths(&r);
    direct_descriptors();
    provided_buffers(&r);
    ring_messages(&r);
    close(r.fd);
    check_summary("uring_fs");
    rt_power_off();
    return 1;
}

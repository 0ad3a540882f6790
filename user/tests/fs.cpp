// Files from user space on a tmpfs mount: open, read, write and lseek; fstat64 and statx;
// getdents64; mkdir, rename, unlink and rmdir; symlink and readlink; a FIFO and a pipe watched
// with poll and select (from this process and across a fork); and the main errors of each,
// bad pointers, descriptors and lengths among them.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/signal.h>
#include <uapi/vorel/wait.h>

namespace {

// Exercises file system calls on a tmpfs of its own and compares each raw result, a count or a
// negated errno value, with the expected one. main creates and mounts DIR, runs the groups one
// after another, then checks that the directory is empty again, so a group must remove the names
// it makes. The one name handed on is "file": files leaves it behind, truncated to nothing, and
// links uses it as a link target and removes it. Paths are built by at, whose buffers are soon
// reused.
constexpr const char *DIR = "/fs-test";
// An address no user mapping holds (the kernel's half of the address space).
void *const BAD = reinterpret_cast<void *>(0xc0000000ul);
// 16 × 4096 bytes, so the fill loop in pipes gets exactly 16 whole blocks in before the pipe is
// full.
constexpr unsigned long PIPE_CAPACITY = 65536; // 16 pages

// The longest path used is "/fs-test/" plus a 256-byte name and the terminator, 266 bytes, so 300
// keeps it uncut.
char path_buf[4][300];

// DIR/NAME in one of four rotating buffers (a name kept longer is copied).
const char *at(const char *name)
{
    static unsigned next;
    // Rotation lets one call take two paths, as rename does; the fifth call of at overwrites the
    // first result. The counter may wrap, since 4 divides its range.
    char *p = path_buf[next++ % 4];
    snprintf(p, sizeof path_buf[0], "%s/%s", DIR, name);
    return p;
}

// Gives the S_IFMT bits of the mode, or the negative error, so one value shows both the kind of a
// file and its absence. A symbolic link is not followed and reports S_IFLNK itself.
long file_type(const char *path)
{
    struct statx stx;
    long r = statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx);
    return r < 0 ? r : long(stx.stx_mode & S_IFMT);
}

// A select set is an array of 32-bit words here: descriptor 35 is bit 3 of word 1. Callers with a
// one-word set need descriptors below 32.
void set_bit(unsigned long *set, int fd) { set[fd / 32] |= 1ul << (fd % 32); }
bool has_bit(const unsigned long *set, int fd) { return set[fd / 32] >> (fd % 32) & 1; }

void files()
{
    check_case("open, write, read, lseek");
    char f[64];
    // Copied because f is used to the end of the function, long after the rotating buffers have
    // been written again.
    strcpy(f, at("file"));
    // O_EXCL makes the call fail when the name exists, so this open proves the file is new and the
    // same call repeated must give EEXIST.
    long fd = open(f, O_CREAT | O_EXCL | O_RDWR, 0640);
    CHECK(fd >= 0);
    CHECK_EQ(open(f, O_CREAT | O_EXCL | O_RDWR, 0640), -long(EEXIST));
    CHECK_EQ(write(int(fd), "hello, world", 12), 12l);
    CHECK_EQ(lseek(int(fd), 0, SEEK_CUR), 12l);
    CHECK_EQ(lseek(int(fd), 7, SEEK_SET), 7l);
    char buf[64] = {};
    // From offset 7 only 5 of the 12 bytes are left, so the read is short. The zeroed buffer
    // supplies the terminator for the string comparison.
    CHECK_EQ(read(int(fd), buf, sizeof buf), 5l);
    CHECK_STR(buf, "world");
    CHECK_EQ(read(int(fd), buf, sizeof buf), 0l); // at the end
    // The end is at 12, and 12 - 5 = 7, the place of the "w" that the next write replaces.
    CHECK_EQ(lseek(int(fd), -5, SEEK_END), 7l);
    CHECK_EQ(write(int(fd), "W", 1), 1l);
    // A hole: a write past the end reads back as zero bytes up to it.
    CHECK_EQ(lseek(int(fd), 8192, SEEK_SET), 8192l);
    // The size becomes 8192 + 3 = 8195, the figure the later size checks expect.
    CHECK_EQ(write(int(fd), "end", 3), 3l);
    CHECK_EQ(pread64(int(fd), buf, 12, 0), 12l);
    CHECK(!memcmp(buf, "hello, World", 12));
    // The pattern makes sure that zeros found afterwards came from the read and were not left in
    // the buffer.
    memset(buf, 0x55, sizeof buf);
    // 16 bytes from 8180 would end at 8196, one past the size, so 15 arrive: 12 from the hole
    // (8180 to 8191) and the 3 of "end".
    CHECK_EQ(pread64(int(fd), buf, 16, 8180), 15l);
    bool zeros = true;
    for (int i = 0; i < 12; i++)
        zeros &= buf[i] == 0;
    CHECK(zeros);
    CHECK(!memcmp(buf + 12, "end", 3));

    check_case("fstat64 and statx");
    struct stat64 st;
    CHECK_EQ(fstat64(int(fd), &st), 0l);
    CHECK_EQ(st.st_mode, unsigned(S_IFREG | 0640));
    CHECK_EQ(st.st_size, 8195ll);
    CHECK_EQ(st.st_nlink, 1u);
    struct statx stx;
    // Filled with ones so that the mode, size, inode and link count can match only if the call
    // wrote them.
    memset(&stx, 0xff, sizeof stx);
    CHECK_EQ(statx(AT_FDCWD, f, 0, STATX_BASIC_STATS, &stx), 0l);
    // The kernel may report more fields than were asked for, so only these five bits are compared.
    CHECK_EQ(stx.stx_mask & (STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_NLINK),
             unsigned(STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_NLINK));
    CHECK_EQ(stx.stx_mode, (unsigned short)(S_IFREG | 0640));
    CHECK_EQ(stx.stx_size, 8195ull);
    CHECK_EQ(stx.stx_ino, st.st_ino);
    CHECK_EQ(stx.stx_nlink, 1u);
    // The descriptor's file itself, through an empty path.
    memset(&stx, 0, sizeof stx);
    CHECK_EQ(statx(int(fd), "", AT_EMPTY_PATH_OK, STATX_SIZE, &stx), 0l);
    CHECK_EQ(stx.stx_size, 8195ull);
    CHECK_EQ(statx(AT_FDCWD, "/", 0, STATX_TYPE, &stx), 0l);
    CHECK_EQ(stx.stx_mode & S_IFMT, (unsigned short)S_IFDIR);

    check_case("file errors");
    CHECK_EQ(open(at("missing"), O_RDONLY), -long(ENOENT));
    // "file" exists but is a regular file, so walking through it gives ENOTDIR, not ENOENT.
    CHECK_EQ(open(at("file/x"), O_RDONLY), -long(ENOTDIR));
    CHECK_EQ(open(DIR, O_WRONLY), -long(EISDIR));
    char long_name[300];
    // 256 characters are one more than the 255 a name may have.
    memset(long_name, 'n', 256);
    long_name[256] = 0;
    CHECK_EQ(open(at(long_name), O_CREAT | O_RDWR, 0600), -long(ENAMETOOLONG));
    CHECK_EQ(open(static_cast<const char *>(BAD), O_RDONLY), -long(EFAULT));
    // Back at the start there is data to read, so the reads below must reach the bad pointer and
    // cannot simply return 0 at the end of the file.
    CHECK_EQ(lseek(int(fd), 0, SEEK_SET), 0l);
    CHECK_EQ(read(int(fd), BAD, 4), -long(EFAULT));
    CHECK_EQ(write(int(fd), BAD, 4), -long(EFAULT));
    // A single byte is one user load or store: above the limit and at an unmapped user
    // address it fails alone, and neither the offset nor the file changes.
    CHECK_EQ(read(int(fd), BAD, 1), -long(EFAULT));
    CHECK_EQ(read(int(fd), nullptr, 1), -long(EFAULT));
    CHECK_EQ(write(int(fd), BAD, 1), -long(EFAULT));
    CHECK_EQ(write(int(fd), nullptr, 1), -long(EFAULT));
    // Whence 1 is SEEK_CUR: the offset is still 0, so none of the failed transfers moved it.
    CHECK_EQ(lseek(int(fd), 0, 1), 0l);
    CHECK_EQ(fstat64(int(fd), &st), 0l);
    CHECK_EQ(st.st_size, 8195ll);
    // Linux defines whence values 0 to 4, which makes 5 the first invalid one.
    CHECK_EQ(lseek(int(fd), 0, 5), -long(EINVAL));
    CHECK_EQ(lseek(int(fd), -1, SEEK_SET), -long(EINVAL));
    CHECK_EQ(fstat64(int(fd), static_cast<struct stat64 *>(BAD)), -long(EFAULT));
    CHECK_EQ(fstat64(-1, &st), -long(EBADF));
    CHECK_EQ(fstat64(1000, &st), -long(EBADF));
    CHECK_EQ(statx(AT_FDCWD, f, 0x80000000, STATX_BASIC_STATS, &stx), -long(EINVAL));
    CHECK_EQ(statx(AT_FDCWD, f, 0, 0x80000000u, &stx), -long(EINVAL));
    CHECK_EQ(statx(AT_FDCWD, at("missing"), 0, STATX_BASIC_STATS, &stx), -long(ENOENT));
    CHECK_EQ(statx(AT_FDCWD, f, 0, STATX_BASIC_STATS, static_cast<struct statx *>(BAD)), -long(EFAULT));
    // A relative path is looked up from the given descriptor, which is not open. An absolute path
    // would ignore the descriptor.
    CHECK_EQ(statx(12345, "x", 0, STATX_BASIC_STATS, &stx), -long(EBADF));
    CHECK_EQ(close(int(fd)), 0l);

    // The access mode of the open decides what a descriptor may do: write fails here although the
    // file's mode allows its owner to write.
    long ro = open(f, O_RDONLY);
    CHECK(ro >= 0);
    CHECK_EQ(write(int(ro), "x", 1), -long(EBADF));
    CHECK_EQ(close(int(ro)), 0l);
    long wo = open(f, O_WRONLY | O_TRUNC);
    CHECK(wo >= 0);
    CHECK_EQ(read(int(wo), buf, 1), -long(EBADF));
    CHECK_EQ(fstat64(int(wo), &st), 0l);
    CHECK_EQ(st.st_size, 0ll); // truncated
    CHECK_EQ(close(int(wo)), 0l);
    // Nothing was opened since the close, so the number is still free and both calls must give
    // EBADF.
    CHECK_EQ(read(int(wo), buf, 1), -long(EBADF));
    CHECK_EQ(close(int(wo)), -long(EBADF));
}

// The names of a directory with their types, "name:type " each, sorted by the kernel's order;
// returns the number of entries.
int list_dir(const char *dir, char *out, unsigned long size, unsigned long chunk)
{
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0);
    // The buffer bounds chunk: a caller may pass at most 1024.
    static unsigned char buf[1024];
    int n = 0;
    out[0] = 0;
    for (;;) {
        // Each call goes on from the directory position the last one left, and 0 marks the end. A
        // negative result leaves the loop as well, so an error cannot repeat for ever.
        long got = getdents64(int(fd), buf, chunk);
        CHECK(got >= 0);
        if (got <= 0)
            break;
        for (long o = 0; o < got;) {
            auto *d = reinterpret_cast<struct dirent64 *>(buf + o);
            // 19 bytes of fixed fields come before the name, and records are padded to a multiple
            // of 8: "sub" takes 19 + 3 + 1 = 23, rounded up to 24.
            CHECK(d->d_reclen % 8 == 0 && d->d_reclen > 19);
            if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..")) {
                // Each entry is appended at the current end, and snprintf gets only the space
                // left, so a long listing is cut and never overruns out.
                unsigned long len = strlen(out);
                snprintf(out + len, size - len, "%s:%d ", d->d_name, d->d_type);
            }
            // Counted outside the test above: "." and ".." are in the number but not in the text.
            n++;
            o += d->d_reclen;
        }
    }
    close(int(fd));
    return n;
}

// Whether the listing holds "name:type ".
bool listed(const char *listing, const char *entry)
{
    unsigned long len = strlen(entry);
    // A match must start the listing or follow a space, so "f:8 " is not found inside "gf:8 ". The
    // space that ends an entry stops "fifo:1 " from matching "fifo:10 ".
    for (const char *p = listing; *p; p++)
        if (!strncmp(p, entry, len) && (p == listing || p[-1] == ' '))
            return true;
    return false;
}

void directories()
{
    check_case("mkdir and getdents64");
    CHECK_EQ(mkdir(at("d"), 0755), 0l);
    CHECK_EQ(mkdir(at("d"), 0755), -long(EEXIST));
    // mkdir makes only the last component; the missing parent "no" gives ENOENT.
    CHECK_EQ(mkdir(at("no/such"), 0755), -long(ENOENT));
    CHECK_EQ(mkdir(at("d/sub"), 0700), 0l);
    long fd = open(at("d/f"), O_CREAT | O_WRONLY, 0600);
    CHECK(fd >= 0);
    close(int(fd));
    CHECK_EQ(symlink("f", at("d/link")), 0l);
    CHECK_EQ(mknod(at("d/fifo"), S_IFIFO | 0600, 0), 0l);
    char listing[512];
    // With a large buffer and one that holds a single record at a time.
    static const unsigned long chunks[] = {1024, 32};
    for (unsigned long chunk : chunks) {
        check_case("getdents64 with %lu bytes", chunk);
        // The four names made above plus "." and "..".
        CHECK_EQ(list_dir(at("d"), listing, sizeof listing, chunk), 6);
        // The numbers are the d_type values: 4 a directory, 8 a regular file, 10 a symbolic link,
        // 1 a FIFO.
        CHECK(listed(listing, "sub:4 "));
        CHECK(listed(listing, "f:8 "));
        CHECK(listed(listing, "link:10 "));
        CHECK(listed(listing, "fifo:1 "));
    }

    check_case("getdents64 errors");
    long d = open(at("d"), O_RDONLY | O_DIRECTORY);
    CHECK(d >= 0);
    static unsigned char buf[256];
    // 8 bytes hold no record at all. This must be an error, since a result of 0 would read as the
    // end of the directory.
    CHECK_EQ(getdents64(int(d), buf, 8), -long(EINVAL));
    CHECK_EQ(getdents64(int(d), BAD, sizeof buf), -long(EFAULT));
    CHECK_EQ(getdents64(-1, buf, sizeof buf), -long(EBADF));
    close(int(d));
    long f = open(at("d/f"), O_RDONLY);
    CHECK_EQ(getdents64(int(f), buf, sizeof buf), -long(ENOTDIR));
    close(int(f));
    CHECK_EQ(open(at("d/f"), O_RDONLY | O_DIRECTORY), -long(ENOTDIR));

    check_case("rename");
    CHECK_EQ(rename(at("d/f"), at("d/g")), 0l);
    CHECK_EQ(file_type(at("d/f")), -long(ENOENT));
    CHECK_EQ(file_type(at("d/g")), long(S_IFREG));
    CHECK_EQ(rename(at("d/f"), at("d/h")), -long(ENOENT));
    CHECK_EQ(rename(at("d"), at("d/sub/inner")), -long(EINVAL)); // into itself
    CHECK_EQ(mkdir(at("e"), 0755), 0l);
    // A directory may replace another only if that one is empty, and "d" still has entries.
    CHECK_EQ(rename(at("e"), at("d")), -long(ENOTEMPTY));
    CHECK_EQ(rename(at("d/g"), at("d/sub")), -long(EISDIR));
    CHECK_EQ(rename(at("e"), at("d/g")), -long(ENOTDIR));
    // The old "d/sub" is replaced and "e" takes its name, so the rmdir of "d/sub" further down
    // removes the former "e".
    CHECK_EQ(rename(at("e"), at("d/sub")), 0l); // over an empty directory
    CHECK_EQ(file_type(at("e")), -long(ENOENT));
    CHECK_EQ(rename(static_cast<const char *>(BAD), at("x")), -long(EFAULT));

    check_case("unlink and rmdir");
    CHECK_EQ(unlink(at("d/sub")), -long(EISDIR));
    CHECK_EQ(rmdir(at("d")), -long(ENOTEMPTY));
    CHECK_EQ(rmdir(at("d/g")), -long(ENOTDIR));
    CHECK_EQ(unlink(at("d/none")), -long(ENOENT));
    // An open file outlives its name.
    long g = open(at("d/g"), O_RDWR);
    CHECK(g >= 0);
    CHECK_EQ(write(int(g), "kept", 4), 4l);
    CHECK_EQ(unlink(at("d/g")), 0l);
    CHECK_EQ(file_type(at("d/g")), -long(ENOENT));
    struct stat64 st;
    CHECK_EQ(fstat64(int(g), &st), 0l);
    // The last name is gone and the count is 0, yet the open descriptor keeps the inode and its
    // data until the close below.
    CHECK_EQ(st.st_nlink, 0u);
    char got[8] = {};
    CHECK_EQ(pread64(int(g), got, sizeof got, 0), 4l);
    CHECK_STR(got, "kept");
    close(int(g));
    // Children go before the parent, because rmdir refuses a directory that still has entries.
    CHECK_EQ(rmdir(at("d/sub")), 0l);
    CHECK_EQ(unlink(at("d/link")), 0l);
    CHECK_EQ(unlink(at("d/fifo")), 0l);
    CHECK_EQ(rmdir(at("d")), 0l);
    CHECK_EQ(file_type(at("d")), -long(ENOENT));
}

// Needs the "file" that files left behind, and removes it at the end together with the links.
void links()
{
    check_case("symlink and readlink");
    // The target is stored as plain text and, being relative, is looked up from the directory that
    // holds the link.
    CHECK_EQ(symlink("file", at("ln")), 0l);
    CHECK_EQ(symlink("file", at("ln")), -long(EEXIST));
    CHECK_EQ(file_type(at("ln")), long(S_IFLNK));
    char buf[32];
    memset(buf, 0, sizeof buf);
    CHECK_EQ(readlink(at("ln"), buf, sizeof buf), 4l);
    CHECK_STR(buf, "file");
    // readlink writes no terminator, so the buffer is cleared first to let the two bytes be
    // compared as a string.
    memset(buf, 0, sizeof buf);
    CHECK_EQ(readlink(at("ln"), buf, 2), 2l); // cut to the buffer, no terminator
    CHECK_STR(buf, "fi");
    // Opening the link opens its target.
    long fd = open(at("ln"), O_RDWR | O_TRUNC);
    CHECK(fd >= 0);
    CHECK_EQ(write(int(fd), "via link", 8), 8l);
    close(int(fd));
    struct statx stx;
    CHECK_EQ(statx(AT_FDCWD, at("file"), 0, STATX_SIZE, &stx), 0l);
    CHECK_EQ(stx.stx_size, 8ull);
    // Without AT_SYMLINK_NOFOLLOW the size is that of the target's 8 bytes, not the 4 of the link
    // text "file".
    CHECK_EQ(statx(AT_FDCWD, at("ln"), 0, STATX_SIZE, &stx), 0l); // followed
    CHECK_EQ(stx.stx_size, 8ull);
    CHECK_EQ(symlink("/fs-test/nowhere", at("dangling")), 0l);
    CHECK_EQ(open(at("dangling"), O_RDONLY), -long(ENOENT));
    // The link names itself, so following it never ends and the kernel gives up with ELOOP.
    CHECK_EQ(symlink("loop", at("loop")), 0l);
    CHECK_EQ(open(at("loop"), O_RDONLY), -long(ELOOP));

    check_case("readlink errors");
    CHECK_EQ(readlink(at("file"), buf, sizeof buf), -long(EINVAL));
    CHECK_EQ(readlink(at("ln"), buf, 0), -long(EINVAL));
    CHECK_EQ(readlink(at("none"), buf, sizeof buf), -long(ENOENT));
    CHECK_EQ(readlink(at("ln"), static_cast<char *>(BAD), sizeof buf), -long(EFAULT));
    CHECK_EQ(symlink("", at("empty")), -long(ENOENT));
    CHECK_EQ(symlink(static_cast<const char *>(BAD), at("bad")), -long(EFAULT));
    // "empty" and "bad" are not in the list because their symlink calls fail and leave no name.
    static const char *const made[] = {"ln", "dangling", "loop", "file"};
    for (const char *n : made)
        CHECK_EQ(unlink(at(n)), 0l);
}

void fifo()
{
    check_case("a FIFO with poll and select");
    char f[64];
    strcpy(f, at("fifo"));
    CHECK_EQ(mknod(f, S_IFIFO | 0600, 0), 0l);
    CHECK_EQ(file_type(f), long(S_IFIFO));
    // No reader: a non-blocking open for writing is refused.
    CHECK_EQ(open(f, O_WRONLY | O_NONBLOCK), -long(ENXIO));
    // A non-blocking open for reading succeeds without a writer. It must come before the writer's
    // open, which is refused until a reader exists.
    long r = open(f, O_RDONLY | O_NONBLOCK);
    CHECK(r >= 0);
    long w = open(f, O_WRONLY | O_NONBLOCK);
    CHECK(w >= 0);
    CHECK_EQ(lseek(int(r), 0, SEEK_SET), -long(ESPIPE));
    // revents starts at -1 so that the 0 expected for the idle reader must have been stored by
    // poll.
    struct pollfd p[2] = {{int(r), POLLIN, -1}, {int(w), POLLOUT, -1}};
    CHECK_EQ(poll(p, 2, 0), 1l); // writable, nothing to read
    CHECK_EQ(p[0].revents, (short)0);
    CHECK_EQ(p[1].revents, (short)POLLOUT);
    char c = 0;
    // An empty FIFO gives EAGAIN while a writer is open; once the writer has closed, the same read
    // returns 0.
    CHECK_EQ(read(int(r), &c, 1), -long(EAGAIN));
    CHECK_EQ(write(int(w), "q", 1), 1l);
    CHECK_EQ(poll(p, 2, 0), 2l);
    CHECK_EQ(p[0].revents, (short)POLLIN);
    unsigned long rs[1] = {}, ws[1] = {};
    set_bit(rs, int(r));
    set_bit(ws, int(w));
    struct old_timeval32 tv = {0, 0};
    // The first argument is the highest descriptor plus one. w was opened while r held the lowest
    // free number, so w is the larger. The result counts ready bits over all sets, one in each.
    CHECK_EQ(select(int(w) + 1, rs, ws, nullptr, &tv), 2l);
    CHECK(has_bit(rs, int(r)) && has_bit(ws, int(w)));
    CHECK_EQ(read(int(r), &c, 1), 1l);
    CHECK_EQ(c, 'q');
    // The writer gone: the reader sees a hang-up.
    close(int(w));
    p[0].revents = -1;
    // Only POLLIN was asked for, but POLLHUP is reported whether asked for or not.
    CHECK_EQ(poll(p, 1, 0), 1l);
    CHECK_EQ(p[0].revents & POLLHUP, POLLHUP);
    CHECK_EQ(read(int(r), &c, 1), 0l);
    close(int(r));
    CHECK_EQ(unlink(f), 0l);
}

// A pipe filled, drained and watched with poll and select, here and from a child.
void pipes()
{
    check_case("a pipe with poll and select");
    int p[2];
    CHECK_EQ(pipe2(p, O_NONBLOCK), 0l);
    static char block[4096];
    memset(block, 'p', sizeof block);
    unsigned long total = 0;
    long n;
    // O_NONBLOCK ends the loop: the write that finds no room returns EAGAIN where a blocking pipe
    // would put the only process that could drain it to sleep.
    while ((n = write(p[1], block, sizeof block)) > 0)
        total += n;
    CHECK_EQ(n, -long(EAGAIN));
    CHECK_EQ(total, PIPE_CAPACITY);
    struct pollfd fds[2] = {{p[0], POLLIN, 0}, {p[1], POLLOUT, 0}};
    CHECK_EQ(poll(fds, 2, 0), 1l);
    CHECK_EQ(fds[0].revents, (short)POLLIN);
    CHECK_EQ(fds[1].revents, (short)0);
    unsigned long ws[1] = {};
    set_bit(ws, p[1]);
    struct old_timeval32 tv = {0, 0};
    // select overwrites its sets with the ready descriptors, so the bit is cleared here and must
    // be set again before the next call.
    CHECK_EQ(select(p[1] + 1, nullptr, ws, nullptr, &tv), 0l);
    CHECK_EQ(ws[0], 0ul);
    // A timed wait that nothing ends: 20 ms pass.
    CHECK_EQ(poll(fds + 1, 1, 20), 0l);
    tv = {0, 20000};
    set_bit(ws, p[1]);
    CHECK_EQ(select(p[1] + 1, nullptr, ws, nullptr, &tv), 0l);
    // Linux writes the time that was left back into the timeout, and after a full wait that is
    // zero.
    CHECK_EQ(tv.tv_sec, 0);
    CHECK_EQ(tv.tv_usec, 0);
    // A page read frees room for a write.
    CHECK_EQ(read(p[0], block, sizeof block), long(sizeof block));
    CHECK_EQ(poll(fds, 2, 0), 2l);
    CHECK_EQ(fds[1].revents, (short)POLLOUT);
    while ((n = read(p[0], block, sizeof block)) > 0)
        total -= n;
    CHECK_EQ(n, -long(EAGAIN));
    // The loop takes off 65536 - 4096 = 61440 bytes, leaving the one block that was read before it
    // and not subtracted.
    CHECK_EQ(total, sizeof block);
    close(p[0]);
    close(p[1]);

    check_case("poll and select woken by a child");
    CHECK_EQ(pipe2(p, 0), 0l);
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    flush_all();
    long child = fork();
    if (child == 0) {
        // The 10 ms pauses give the parent time to fall asleep in poll, and later in select,
        // before each byte arrives.
        struct old_timespec32 ts = {0, 10000000};
        nanosleep(&ts, nullptr);
        write(p[1], "w", 1);
        nanosleep(&ts, nullptr);
        write(p[1], "s", 1);
        rt_exit(0);
    }
    CHECK(child > 0);
    // The parent must drop its own write end, or the child's exit would not leave the pipe without
    // writers and the last poll below would never return.
    close(p[1]);
    struct pollfd in = {p[0], POLLIN, 0};
    CHECK_EQ(poll(&in, 1, -1), 1l);
    CHECK_EQ(in.revents, (short)POLLIN);
    char c = 0;
    CHECK_EQ(read(p[0], &c, 1), 1l);
    CHECK_EQ(c, 'w');
    unsigned long rs[1] = {};
    set_bit(rs, p[0]);
    CHECK_EQ(select(p[0] + 1, rs, nullptr, nullptr, nullptr), 1l);
    CHECK_EQ(read(p[0], &c, 1), 1l);
    CHECK_EQ(c, 's');
    int status = -1;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    CHECK_EQ(status, 0);
    // Every writer gone: the end of the data and a hang-up.
    CHECK_EQ(poll(&in, 1, -1), 1l);
    CHECK_EQ(in.revents & POLLHUP, POLLHUP);
    CHECK_EQ(read(p[0], &c, 1), 0l);

    check_case("a write with no reader");
    int q[2];
    CHECK_EQ(pipe2(q, 0), 0l);
    // Closed before the fork, so the child inherits no read end either and its write finds no
    // reader.
    close(q[0]);
    flush_all();
    child = fork();
    if (child == 0) {
        write(q[1], "x", 1); // SIGPIPE ends the child
        rt_exit(0);
    }
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    CHECK(WAIT_STATUS_SIGNALED(status));
    CHECK_EQ(WAIT_STATUS_TERM_SIGNAL(status), SIGPIPE);
    // With SIGPIPE blocked the write fails with EPIPE (the child's exit status gives the error);
    // the writer's poll shows the error.
    flush_all();
    child = fork();
    if (child == 0) {
        // Signal n is bit n - 1. The set is two 32-bit words, matching the size of 8 passed on.
        // The mask is changed in the child only.
        unsigned long set[2] = {1ul << (SIGPIPE - 1), 0};
        syscall(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, long(set), 0, 8);
        rt_exit(int(-write(q[1], "x", 1)));
    }
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    CHECK(WAIT_STATUS_EXITED(status));
    CHECK_EQ(WAIT_STATUS_EXIT_CODE(status), EPIPE);
    struct pollfd out = {q[1], POLLOUT, 0};
    CHECK_EQ(poll(&out, 1, 0), 1l);
    CHECK_EQ(out.revents & POLLERR, POLLERR);
    close(q[1]);
    close(p[0]);

    check_case("poll and select errors");
    struct pollfd bad[3] = {{-1, POLLIN, -1}, {999, POLLIN, 0}, {0, 0, -1}};
    // Only 999 counts. Descriptor 0 asks for nothing, but it has to be open and free of errors,
    // since those would be reported all the same.
    CHECK_EQ(poll(bad, 3, 0), 1l);
    CHECK_EQ(bad[0].revents, (short)0); // a negative descriptor is skipped
    CHECK_EQ(bad[1].revents, (short)POLLNVAL);
    CHECK_EQ(poll(static_cast<struct pollfd *>(BAD), 1, 0), -long(EFAULT));
    CHECK_EQ(poll(bad, 0x7fffffff, 0), -long(EINVAL));
    CHECK_EQ(poll(nullptr, 0, 0), 0l);
    unsigned long sets[2] = {};
    CHECK_EQ(select(-1, sets, nullptr, nullptr, &tv), -long(EINVAL));
    sets[0] = 1ul << 30; // descriptor 30 is not open
    tv = {0, 0};
    // A limit of 31 covers descriptors 0 to 30, so the bit just set is looked at.
    CHECK_EQ(select(31, sets, nullptr, nullptr, &tv), -long(EBADF));
    tv = {0, -1};
    sets[0] = 0;
    CHECK_EQ(select(1, sets, nullptr, nullptr, &tv), -long(EINVAL));
    CHECK_EQ(select(1, static_cast<unsigned long *>(BAD), nullptr, nullptr, nullptr), -long(EFAULT));
    CHECK_EQ(select(1, sets, nullptr, nullptr, static_cast<struct old_timeval32 *>(BAD)), -long(EFAULT));
    CHECK_EQ(pipe2(static_cast<int *>(BAD), 0), -long(EFAULT));
    // The flag is refused before any descriptor is made, so p needs no close after this.
    CHECK_EQ(pipe2(p, 0x1), -long(EINVAL));
}

} // namespace

int main(int, char **, char **)
{
    // A tmpfs of its own, whatever the root is.
    CHECK_EQ(mkdir(DIR, 0755), 0l);
    CHECK_EQ(mount("none", DIR, "tmpfs", 0, nullptr), 0l);
    files();
    directories();
    links();
    fifo();
    pipes();
    check_case("the mount is left empty");
    char listing[64];
    // Just "." and ".." remain if every group cleaned up after itself.
    CHECK_EQ(list_dir(DIR, listing, sizeof listing, 1024), 2);
    CHECK_STR(listing, "");
    // Must come before the rmdir, which cannot remove a mount point in use. It would fail as busy
    // if a test had left a file on the mount open.
    CHECK_EQ(umount2(DIR, 0), 0l);
    CHECK_EQ(rmdir(DIR), 0l);
    check_case(nullptr);
    return check_summary("fs");
}

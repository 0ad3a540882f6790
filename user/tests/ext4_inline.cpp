// ext4 inline data from user space, as /init: partitions 1 (4 KiB blocks, hashed directories)
// and 2 (1 KiB blocks, linear directories) of the SD card, both made with inline_data, 256-byte
// inodes and a journal, mounted read-write.  On each the program walks the whole tree and
// prints every directory's listing in the order read, every file's size and bytes and every
// link's target; then, with the lengths of "ext4seed=N" (plus the partition's index), it
// appends to a 59-byte file past the inline limit and to a 60-byte one within it, truncates a
// 150-byte and a 61-byte file to 10 bytes, writes new files below, at and above the limit and
// across the end of the block-map area, makes a link as long as the inline one, makes
// directories and files in them, grows one directory into the attribute and fills another
// with names until it leaves the inode (printing their sizes after each name), deletes names
// from inline directories, renames a directory between two inline parents and removes an
// emptied directory.  A second walk prints the result, which the test checks against its
// model and, after the power-off, against debugfs and e2fsck.  Partition 3 holds a corrupt
// inline directory and two corrupt inline files; on partition 4 a file fills the volume and
// an inline file cannot grow past the inode.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

unsigned seed = 1;

// The seeded number k of the run (the test computes the same).
unsigned r(unsigned k) { return ((seed * 2654435761u) >> (k % 16)) ^ (k * 40503u); }

// Write pattern k: never zero (the test's seeded bytes).
void pattern(unsigned char *b, unsigned long n, unsigned k)
{
    unsigned x = (seed + k) * 2246822519u + 7;
    for (unsigned long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = (unsigned char)((x >> 16) | 1);
    }
}

// Name i of a set: the tag, i in decimal, then '-' and letters up to len bytes when that is
// longer (the test builds the same).
void name_of(char *out, char tag, unsigned i, unsigned len)
{
    int n = snprintf(out, 64, "%c%u", tag, i);
    if (unsigned(n) < len) {
        out[n++] = '-';
        while (unsigned(n) < len && n < 63) {
            out[n] = char('a' + (i * 5 + unsigned(n)) % 26);
            n++;
        }
    }
    out[n] = 0;
}

const char *MNT;
const char *part;

char path[512];
char line[8192];
unsigned char data[4096];

const char *at(const char *rel)
{
    snprintf(path, sizeof path, "%s%s", MNT, rel);
    return path;
}

void say(const char *what, long ret) { printf("ext4i: %s %s %ld\n", part, what, ret); }

long truncate64_(const char *p, long long len)
{
    return syscall(__NR_ppc_truncate64, long(p), 0, long(len >> 32), long(len & 0xffffffff));
}

// Writes pattern k of n bytes to a new file (or appends it): the write's result.
long put(const char *rel, unsigned n, unsigned k, bool append)
{
    long fd = open(at(rel), append ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return fd;
    pattern(data, n, k);
    long ret = write(int(fd), data, n);
    close(int(fd));
    return ret;
}

// Link target of n bytes: letters with a slash every 13 bytes (the test's).
void target(char *out, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        out[i] = (i % 13 == 12) ? '/' : char('a' + (i * 3 + 1) % 26);
    out[n] = 0;
}

long stat_size(const char *rel)
{
    struct stat64 st;
    long ret = stat64(at(rel), &st);
    return ret < 0 ? ret : long(st.st_size);
}

// Appends to the line being built.
unsigned long used;
void add(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void add(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (used < sizeof line)
        used += unsigned(vsnprintf(line + used, sizeof line - used, fmt, ap));
    va_end(ap);
    if (used > sizeof line - 1)
        used = sizeof line - 1;
}
void end_line()
{
    add("\n");
    write(1, line, used);
    used = 0;
}

// The entries of one directory of the walk, by depth.
struct listing {
    char name[64][64];
    unsigned char type[64];
    int n;
};
listing levels[4];
alignas(8) char dbuf[2048];

// Prints the directory (its size and link count, then its names in the order read), every
// file's size and bytes and every link's target below it.
void walk(const char *tag, const char *rel, int depth)
{
    struct stat64 st;
    long ret = stat64(at(rel), &st);
    printf("ext4i: %s %s dir %s %ld %ld %ld\n", part, tag, *rel ? rel : "/", ret, ret ? 0 : long(st.st_size),
           ret ? 0 : long(st.st_nlink));
    long fd = open(at(rel), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || depth >= 4) {
        printf("ext4i: %s %s ls %s %ld\n", part, tag, *rel ? rel : "/", fd);
        return;
    }
    listing &l = levels[depth];
    l.n = 0;
    add("ext4i: %s %s ls %s", part, tag, *rel ? rel : "/");
    long err = 0;
    for (;;) {
        long n = getdents64(int(fd), dbuf, sizeof dbuf);
        if (n <= 0) {
            err = n;
            break;
        }
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(dbuf + off);
            off += d->d_reclen;
            add(" %s", d->d_name);
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") || l.n == 64 || strlen(d->d_name) >= 64)
                continue;
            strcpy(l.name[l.n], d->d_name);
            l.type[l.n++] = d->d_type;
        }
    }
    close(int(fd));
    if (err)
        add(" error %ld", err);
    end_line();
    char sub[512];
    for (int i = 0; i < l.n; i++) {
        snprintf(sub, sizeof sub, "%s/%s", rel, l.name[i]);
        if (l.type[i] == DT_DIR) {
            walk(tag, sub, depth + 1);
        } else if (l.type[i] == DT_LNK) {
            long n = readlink(at(sub), reinterpret_cast<char *>(data), sizeof data - 1);
            data[n > 0 ? n : 0] = 0;
            printf("ext4i: %s %s link %s %ld %s\n", part, tag, sub, n, reinterpret_cast<char *>(data));
        } else {
            long size = stat_size(sub);
            long f = open(at(sub), O_RDONLY);
            long got = f < 0 ? f : 0;
            while (f >= 0 && got < long(sizeof data)) {
                long n = read(int(f), data + got, sizeof data - unsigned(got));
                if (n <= 0) {
                    if (n < 0)
                        got = n;
                    break;
                }
                got += n;
            }
            if (f >= 0)
                close(int(f));
            add("ext4i: %s %s cat %s %ld %ld ", part, tag, sub, size, got);
            for (long k = 0; k < got; k++)
                add("%02x", data[k]);
            end_line();
        }
    }
}

void operations()
{
    char rel[128], name[64];
    // Past the inline limit: the file moves to a block first.
    say("append /f59", put("/f59", 70 + r(60) % 200, 200, true));
    // Within it: the attribute value grows.
    say("append /f60", put("/f60", 1 + r(61) % 68, 201, true));
    say("truncate /f150", truncate64_(at("/f150"), 10));
    say("truncate /f61", truncate64_(at("/f61"), 10));
    say("create /new1", put("/new1", 1 + r(62) % 59, 202, false));
    say("create /new2", put("/new2", 61 + r(63) % 68, 203, false));
    say("create /new3", put("/new3", 129 + r(64) % 300, 204, false));
    // Across the end of the block-map area into the attribute value, and past the size.
    long fd = open(at("/new2"), O_WRONLY);
    pattern(data, 20, 209);
    say("pwrite /new2", fd < 0 ? fd : pwrite64(int(fd), data, 20, 50));
    if (fd >= 0)
        close(int(fd));
    // A link as long as the inline one: made in a block.
    char link[128];
    target(link, 60 + r(69) % 60);
    say("symlink /nl", symlink(link, at("/nl")));

    // A new directory with two files; the first name is deleted.
    say("mkdir /nd", mkdir(at("/nd"), 0755));
    say("size /nd", stat_size("/nd"));
    say("create /nd/x1", put("/nd/x1", 1 + r(66) % 40, 205, false));
    say("create /nd/x2", put("/nd/x2", 1 + r(67) % 40, 206, false));
    say("unlink /nd/x1", unlink(at("/nd/x1")));
    // One of the two names of the directory mke2fs made inline.
    name_of(name, 'a', r(65) % 2, 2 + r(10 + r(65) % 2) % 14);
    snprintf(rel, sizeof rel, "/d2/%s", name);
    say("unlink d2", unlink(at(rel)));

    // Names until the directory no longer fits in the inode, and two more.
    say("mkdir /fill", mkdir(at("/fill"), 0755));
    int after = -1;
    for (unsigned i = 0; i < 40 && after < 2; i++) {
        name_of(name, 'f', i, 1 + r(600 + i) % 24);
        snprintf(rel, sizeof rel, "/fill/%s", name);
        long ret = put(rel, 1 + r(700 + i) % 20, 300 + i, false);
        long size = stat_size("/fill");
        printf("ext4i: %s fill %u %ld %ld\n", part, i, ret, size);
        if (ret < 0)
            break;
        if (size > 128 || after >= 0)
            after++;
    }

    // Names until the directory grows into the attribute.
    say("mkdir /grow", mkdir(at("/grow"), 0755));
    for (unsigned i = 0; i < 20; i++) {
        name_of(name, 'g', i, 1 + r(800 + i) % 24);
        snprintf(rel, sizeof rel, "/grow/%s", name);
        long ret = put(rel, 1 + r(850 + i) % 20, 400 + i, false);
        long size = stat_size("/grow");
        printf("ext4i: %s grow %u %ld %ld\n", part, i, ret, size);
        if (ret < 0 || size != 60)
            break;
    }

    // A directory moved between two inline parents.
    say("mkdir /pa", mkdir(at("/pa"), 0755));
    say("mkdir /pb", mkdir(at("/pb"), 0755));
    say("mkdir /pa/sub", mkdir(at("/pa/sub"), 0755));
    say("create /pa/sub/z", put("/pa/sub/z", 1 + r(68) % 59, 207, false));
    char to[512];
    snprintf(to, sizeof to, "%s/pb/sub", MNT);
    say("rename /pa/sub", rename(at("/pa/sub"), to));

    // An inline directory emptied and removed.
    say("mkdir /gone", mkdir(at("/gone"), 0755));
    say("create /gone/g", put("/gone/g", 5, 208, false));
    say("rmdir full", rmdir(at("/gone")));
    say("unlink /gone/g", unlink(at("/gone/g")));
    say("rmdir /gone", rmdir(at("/gone")));
    say("size /gone", stat_size("/gone"));
}

} // namespace

int main(int, char **, char **envp)
{
    unsigned base = 1;
    for (char **e = envp; e && *e; e++) {
        if (!strncmp(*e, "ext4seed=", 9)) {
            base = 0;
            for (const char *c = *e + 9; *c >= '0' && *c <= '9'; c++)
                base = base * 10 + unsigned(*c - '0');
        }
    }
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p4")) {
        printf("ext4i: no /dev/mmcblk0p4\n");
        return 0;
    }
    const char *const mnts[] = {"/mnt/p1", "/mnt/p2"};
    const char *const devs[] = {"/dev/mmcblk0p1", "/dev/mmcblk0p2"};
    const char *const parts[] = {"p1", "p2"};
    for (int i = 0; i < 2; i++) {
        MNT = mnts[i];
        part = parts[i];
        seed = base + unsigned(i);
        mkdir(MNT, 0755);
        long ret = mount(devs[i], MNT, "ext4", 0, nullptr);
        say("mount", ret);
        if (ret)
            continue;
        walk("pre", "", 0);
        operations();
        walk("post", "", 0);
        say("umount", umount2(MNT, 0));
    }

    // Partition 3: an inline directory whose first record runs past its 56 bytes, a file
    // flagged both inline and with extents and one flagged inline without its attribute.  The
    // listing stops after "." and "..", the name is not found, nothing is added, the files do
    // not open; the intact file still reads.
    MNT = "/mnt/p3";
    part = "p3";
    mkdir(MNT, 0755);
    long ret = mount("/dev/mmcblk0p3", MNT, "ext4", 0, nullptr);
    say("mount", ret);
    if (!ret) {
        walk("bad", "/bad", 0);
        say("stat /bad/n0", stat_size("/bad/n0"));
        say("create /bad/zz", put("/bad/zz", 3, 500, false));
        long fd = open(at("/both"), O_RDONLY);
        say("open /both", fd < 0 ? fd : 0);
        if (fd >= 0)
            close(int(fd));
        fd = open(at("/noattr"), O_RDONLY);
        say("open /noattr", fd < 0 ? fd : 0);
        if (fd >= 0)
            close(int(fd));
        walk("good", "/good", 0);
        say("umount", umount2(MNT, 0));
    }

    // Partition 4: a full volume refuses to move an inline file to a block and keeps it inline.
    MNT = "/mnt/p4";
    part = "p4";
    mkdir(MNT, 0755);
    ret = mount("/dev/mmcblk0p4", MNT, "ext4", 0, nullptr);
    say("mount", ret);
    if (!ret) {
        long fd = open(at("/big"), O_WRONLY | O_CREAT | O_EXCL, 0644);
        long n = fd;
        pattern(data, sizeof data, 600);
        // Pages, then single blocks, until not one is left.
        for (unsigned long chunk = sizeof data; fd >= 0 && chunk >= 1024; chunk /= 4) {
            do
                n = write(int(fd), data, chunk);
            while (n == long(chunk));
        }
        if (fd >= 0)
            close(int(fd));
        say("fill", n < 0 ? n : 0);
        say("append /keep", put("/keep", 200, 601, true));
        walk("full", "", 0);
        say("umount", umount2(MNT, 0));
    }
    printf("ext4i: done\n");
    return 0;
}

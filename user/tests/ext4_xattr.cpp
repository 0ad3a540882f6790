// ext4 extended attributes and access-control lists from user space, as /init.  Partitions 1
// and 2 of the SD card are mounted read-write; on each, with the values of "xattrseed=N":
// the attributes set before the boot are listed and read back; "user." attributes of 1, 60,
// 500, 3000 and 4041 bytes and one of 65536 bytes (the same value on two files) are set, some
// replaced and removed; the same two attributes are set on 30 new files; refused calls print
// their errors; a directory gets an access list with named entries and a default list, a file
// and a directory made in it inherit them, the file is chmodded, and an access list the mode
// bits say in full only changes the mode.  Every step prints its result; the test checks the
// volumes afterwards.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr int XATTR_CREATE = 1, XATTR_REPLACE = 2;

unsigned seed = 1;

// The pattern of value number k: never zero (the test computes the same bytes).
void pattern(unsigned char *buf, unsigned long n, unsigned k)
{
    unsigned x = (seed + k) * 2246822519u + 7;
    for (unsigned long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        buf[i] = (unsigned char)((x >> 16) | 1);
    }
}

unsigned fnv1a(const unsigned char *p, unsigned long n)
{
    unsigned h = 2166136261u;
    for (unsigned long i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

unsigned char value[65536 + 16];
unsigned char got[65536 + 16];
char list[4096];

long setx(const char *path, const char *name, const void *v, unsigned long n, int flags)
{
    return syscall(__NR_setxattr, long(path), long(name), long(v), long(n), flags);
}
long getx(const char *path, const char *name, void *v, unsigned long n)
{
    return syscall(__NR_getxattr, long(path), long(name), long(v), long(n));
}
long listx(const char *path, char *l, unsigned long n) { return syscall(__NR_listxattr, long(path), long(l), long(n)); }
long removex(const char *path, const char *name) { return syscall(__NR_removexattr, long(path), long(name)); }

unsigned mode_of(const char *path)
{
    struct stat64 st = {};
    if (stat64(path, &st))
        return 0;
    return st.st_mode & 07777;
}

// "ext4x: PART list FILE NAME,NAME,..." in the order the file system lists them.
void print_list(const char *part, const char *dir, const char *file)
{
    char path[96];
    snprintf(path, sizeof path, "%s/%s", dir, file);
    long n = listx(path, list, sizeof list);
    if (n < 0) {
        printf("ext4x: %s list %s %ld\n", part, file, n);
        return;
    }
    char out[4096];
    unsigned o = 0;
    for (long i = 0; i < n && o + 2 < sizeof out; i++)
        out[o++] = list[i] ? list[i] : ',';
    out[o] = 0;
    printf("ext4x: %s list %s %s\n", part, file, out);
}

// "ext4x: PART get FILE NAME LEN HASH" for every listed name.
void print_values(const char *part, const char *dir, const char *file)
{
    char path[96];
    snprintf(path, sizeof path, "%s/%s", dir, file);
    long n = listx(path, list, sizeof list);
    for (long i = 0; i < n;) {
        const char *name = list + i;
        long size = getx(path, name, nullptr, 0);
        long r = getx(path, name, got, sizeof got);
        if (r >= 0)
            printf("ext4x: %s get %s %s %ld %08x size %ld\n", part, file, name, r, fnv1a(got, (unsigned long)r), size);
        else
            printf("ext4x: %s get %s %s %ld\n", part, file, name, r);
        i += long(strlen(name)) + 1;
    }
}

// Sets value number k of n bytes and prints the result.
void set_step(const char *part, const char *dir, const char *file, const char *name, unsigned long n, unsigned k,
              int flags)
{
    char path[96];
    snprintf(path, sizeof path, "%s/%s", dir, file);
    pattern(value, n, k);
    printf("ext4x: %s set %s %s %lu %ld\n", part, file, name, n, setx(path, name, value, n, flags));
}

// The value of an ACL attribute as hexadecimal bytes.
void print_acl(const char *part, const char *dir, const char *file, const char *name)
{
    char path[96];
    snprintf(path, sizeof path, "%s/%s", dir, file);
    long r = getx(path, name, got, sizeof got);
    if (r < 0) {
        printf("ext4x: %s acl %s %s %ld mode %o\n", part, file, name, r, mode_of(path));
        return;
    }
    char hex[600];
    unsigned o = 0;
    for (long i = 0; i < r && o + 3 < sizeof hex; i++) {
        static const char digits[] = "0123456789abcdef";
        hex[o++] = digits[got[i] >> 4];
        hex[o++] = digits[got[i] & 15];
    }
    hex[o] = 0;
    printf("ext4x: %s acl %s %s %s mode %o\n", part, file, name, hex, mode_of(path));
}

// An ACL in the system-call format: version 2, then tag, permissions and id, little-endian.
struct acl_entry {
    unsigned short tag, perm;
    unsigned id;
};
unsigned long acl_value(unsigned char *out, const acl_entry *e, unsigned n)
{
    out[0] = 2;
    out[1] = out[2] = out[3] = 0;
    for (unsigned i = 0; i < n; i++) {
        unsigned char *p = out + 4 + 8 * i;
        p[0] = (unsigned char)e[i].tag;
        p[1] = (unsigned char)(e[i].tag >> 8);
        p[2] = (unsigned char)e[i].perm;
        p[3] = 0;
        for (int b = 0; b < 4; b++)
            p[4 + b] = (unsigned char)(e[i].id >> (8 * b));
    }
    return 4 + 8ul * n;
}

constexpr unsigned short USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, GROUP = 8, MASK = 0x10, OTHER = 0x20;
constexpr unsigned NONE = 0xffffffffu;

void volume(const char *part, const char *dir)
{
    char path[96];
    // The attributes set before the boot.
    static const char *const pre[] = {"pre0", "pre1", "pre2", "pre3"};
    for (const char *f : pre) {
        print_list(part, dir, f);
        print_values(part, dir, f);
    }
    // The sizes, on two files; the 65536-byte value is the same on both.
    const unsigned long sizes[] = {1, 60, 500, 3000, 4041};
    for (unsigned f = 0; f < 2; f++) {
        const char *file = f ? "big1" : "big0";
        for (unsigned s = 0; s < 5; s++) {
            char name[32];
            snprintf(name, sizeof name, "user.s%lu", sizes[s]);
            set_step(part, dir, file, name, sizes[s], f * 10 + s, 0);
        }
        set_step(part, dir, file, "user.huge", 65536, 99, 0);
    }
    // Replacing and removing.
    set_step(part, dir, "big0", "user.s60", 70, 50, XATTR_REPLACE);
    set_step(part, dir, "big0", "user.s500", 2000, 51, XATTR_REPLACE);
    snprintf(path, sizeof path, "%s/big1", dir);
    printf("ext4x: %s remove big1 user.s500 %ld\n", part, removex(path, "user.s500"));
    printf("ext4x: %s remove big1 user.nothere %ld\n", part, removex(path, "user.nothere"));
    set_step(part, dir, "big0", "user.s1", 1, 52, XATTR_CREATE);
    set_step(part, dir, "big0", "user.new", 5, 53, XATTR_REPLACE);
    static const char *const bigs[] = {"big0", "big1"};
    for (const char *f : bigs) {
        print_list(part, dir, f);
        print_values(part, dir, f);
    }
    // Thirty files with the same two attributes.
    for (unsigned i = 0; i < 30; i++) {
        char file[16];
        snprintf(file, sizeof file, "sh%02u", i);
        snprintf(path, sizeof path, "%s/%s", dir, file);
        long fd = open(path, O_CREAT | O_RDWR, 0644);
        close(int(fd));
        pattern(value, 20, 60);
        long a = setx(path, "user.a", value, 20, 0);
        pattern(value, 200, 61);
        long b = setx(path, "user.b", value, 200, 0);
        printf("ext4x: %s shared %s %ld %ld\n", part, file, a, b);
    }
    print_values(part, dir, "sh29");
    // Refused calls.
    snprintf(path, sizeof path, "%s/big1", dir);
    printf("ext4x: %s bad 65537 %ld\n", part, setx(path, "user.toolong", value, 65537, 0));
    printf("ext4x: %s bad empty %ld\n", part, setx(path, "user.", value, 1, 0));
    printf("ext4x: %s bad prefix %ld\n", part, setx(path, "foo.bar", value, 1, 0));

    // Access lists.
    snprintf(path, sizeof path, "%s/acld", dir);
    printf("ext4x: %s mkdir acld %ld\n", part, mkdir(path, 0755));
    const acl_entry access[] = {{USER_OBJ, 7, NONE}, {USER, 7, 1001}, {USER, 4, 1002}, {GROUP_OBJ, 5, NONE},
                                {GROUP, 6, 2001},    {MASK, 7, NONE}, {OTHER, 5, NONE}};
    unsigned long n = acl_value(value, access, 7);
    printf("ext4x: %s set acld access %ld\n", part, setx(path, "system.posix_acl_access", value, n, 0));
    const acl_entry def[] = {{USER_OBJ, 7, NONE}, {USER, 6, 1003}, {GROUP_OBJ, 5, NONE}, {MASK, 7, NONE}, {OTHER, 4, NONE}};
    n = acl_value(value, def, 5);
    printf("ext4x: %s set acld default %ld\n", part, setx(path, "system.posix_acl_default", value, n, 0));
    print_acl(part, dir, "acld", "system.posix_acl_access");
    print_acl(part, dir, "acld", "system.posix_acl_default");
    snprintf(path, sizeof path, "%s/acld/child", dir);
    long fd = open(path, O_CREAT | O_RDWR, 0666);
    printf("ext4x: %s create acld/child %ld\n", part, fd < 0 ? fd : 0);
    close(int(fd));
    snprintf(path, sizeof path, "%s/acld/sub", dir);
    printf("ext4x: %s mkdir acld/sub %ld\n", part, mkdir(path, 0777));
    print_acl(part, dir, "acld/child", "system.posix_acl_access");
    print_acl(part, dir, "acld/child", "system.posix_acl_default");
    print_acl(part, dir, "acld/sub", "system.posix_acl_access");
    print_acl(part, dir, "acld/sub", "system.posix_acl_default");
    snprintf(path, sizeof path, "%s/acld/child", dir);
    printf("ext4x: %s chmod acld/child %ld\n", part, syscall(__NR_chmod, long(path), 0640));
    print_acl(part, dir, "acld/child", "system.posix_acl_access");
    // A list the mode bits say in full: no attribute, only the mode.
    snprintf(path, sizeof path, "%s/plain", dir);
    fd = open(path, O_CREAT | O_RDWR, 0600);
    close(int(fd));
    const acl_entry plain[] = {{USER_OBJ, 6, NONE}, {GROUP_OBJ, 4, NONE}, {OTHER, 4, NONE}};
    n = acl_value(value, plain, 3);
    printf("ext4x: %s set plain access %ld\n", part, setx(path, "system.posix_acl_access", value, n, 0));
    print_acl(part, dir, "plain", "system.posix_acl_access");
    print_list(part, dir, "acld");
}

} // namespace

int main(int, char **, char **envp)
{
    for (char **e = envp; e && *e; e++) {
        if (!strncmp(*e, "xattrseed=", 10)) {
            seed = 0;
            for (const char *c = *e + 10; *c >= '0' && *c <= '9'; c++)
                seed = seed * 10 + unsigned(*c - '0');
        }
    }
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p2")) {
        printf("ext4x: no /dev/mmcblk0p2\n");
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    mkdir("/mnt/p2", 0755);
    printf("ext4x: p1 mount %ld\n", mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, nullptr));
    printf("ext4x: p2 mount %ld\n", mount("/dev/mmcblk0p2", "/mnt/p2", "ext4", 0, nullptr));
    volume("p1", "/mnt/p1");
    volume("p2", "/mnt/p2");
    printf("ext4x: p1 umount %ld\n", umount2("/mnt/p1", 0));
    printf("ext4x: p2 umount %ld\n", umount2("/mnt/p2", 0));
    printf("ext4x: done\n");
    return 0;
}

// ext4 online resize and the superblock commands from user space, as /init: the three
// partitions of the SD card are mounted read-write and each grown to its partition's end while
// mounted: p1 and p2 with EXT4_IOC_RESIZE_FS to the partition's block count (p2, of 1 KiB
// blocks, runs out of reserved descriptor blocks on the way), p3 with EXT4_IOC_GROUP_EXTEND;
// shrinking p1 back is refused.
// p1's label is set to a name made from "ext4seed=N" and read back, p3's UUID is set from the
// seed and read back, statfs is printed before and after, and the space map of p1 is read with
// FS_IOC_GETFSMAP in pieces of 7 records, each piece resuming from the last record, every record
// printed.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/fsmap.h>
#include <uapi/vorel/statfs.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned BLKGETSIZE64 = 0x40041272;
constexpr unsigned EXT4_IOC_RESIZE_FS = 0x80086610;
constexpr unsigned EXT4_IOC_GROUP_EXTEND = 0x80046607;
constexpr unsigned FS_IOC_GETFSLABEL = 0x41009431;
constexpr unsigned FS_IOC_SETFSLABEL = 0x81009432;
constexpr unsigned EXT4_IOC_GETFSUUID = 0x4008662C;
constexpr unsigned EXT4_IOC_SETFSUUID = 0x8008662C;
constexpr unsigned FS_IOC_GETFSMAP = 0xC0C0583B;
constexpr unsigned PIECE = 7;

unsigned seed = 1;

struct volume {
    const char *name, *dev, *dir;
    long fd;
};

volume volumes[] = {
    {"p1", "/dev/mmcblk0p1", "/mnt/p1", -1},
    {"p2", "/dev/mmcblk0p2", "/mnt/p2", -1},
    {"p3", "/dev/mmcblk0p3", "/mnt/p3", -1},
};

void show_statfs(const volume &v, const char *when)
{
    statfs64 st = {};
    long r = syscall(__NR_statfs64, long(v.dir), long(sizeof st), long(&st));
    if (r) {
        printf("ext4rs: %s statfs %s %ld\n", v.name, when, r);
        return;
    }
    printf("ext4rs: %s statfs %s bsize=%u blocks=%llu bfree=%llu files=%llu ffree=%llu\n", v.name, when, st.f_bsize,
           (unsigned long long)st.f_blocks, (unsigned long long)st.f_bfree, (unsigned long long)st.f_files,
           (unsigned long long)st.f_ffree);
}

// The partition's size in file-system blocks of the mounted volume.
unsigned long long partition_blocks(const volume &v)
{
    statfs64 st = {};
    syscall(__NR_statfs64, long(v.dir), long(sizeof st), long(&st));
    unsigned long long bytes = 0;
    long fd = open(v.dev, O_RDONLY);
    long r = ioctl(int(fd), BLKGETSIZE64, (unsigned long)&bytes);
    close(int(fd));
    if (r || !st.f_bsize) {
        printf("ext4rs: %s size %ld\n", v.name, r);
        return 0;
    }
    unsigned shift = 0;
    while ((1u << shift) < unsigned(st.f_bsize))
        shift++;
    return bytes >> shift;
}

void grow(const volume &v, bool extend)
{
    unsigned long long n = partition_blocks(v);
    long r;
    if (extend) {
        unsigned count = unsigned(n);
        r = ioctl(int(v.fd), EXT4_IOC_GROUP_EXTEND, (unsigned long)&count);
    } else {
        r = ioctl(int(v.fd), EXT4_IOC_RESIZE_FS, (unsigned long)&n);
    }
    printf("ext4rs: %s %s %llu %ld\n", v.name, extend ? "extend" : "resize", n, r);
}

// A label of 16 characters from the seed, and a UUID of 16 bytes.
void seeded_label(char *label)
{
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned x = seed * 2654435761u + 17;
    for (int i = 0; i < 16; i++) {
        x = x * 1103515245u + 12345;
        label[i] = digits[(x >> 16) % 36];
    }
    label[16] = 0;
}

void seeded_uuid(unsigned char *uuid)
{
    unsigned x = seed * 2246822519u + 3;
    for (int i = 0; i < 16; i++) {
        x = x * 1103515245u + 12345;
        uuid[i] = (unsigned char)(x >> 16);
    }
}

void label(const volume &v)
{
    char name[256] = {}, back[256] = {};
    seeded_label(name);
    printf("ext4rs: %s setlabel %s %ld\n", v.name, name, ioctl(int(v.fd), FS_IOC_SETFSLABEL, (unsigned long)name));
    long r = ioctl(int(v.fd), FS_IOC_GETFSLABEL, (unsigned long)back);
    printf("ext4rs: %s getlabel %ld \"%s\"\n", v.name, r, back);
}

void set_uuid(const volume &v)
{
    struct {
        unsigned len, flags;
        unsigned char uuid[16];
    } set = {16, 0, {}}, got = {16, 0, {}};
    seeded_uuid(set.uuid);
    printf("ext4rs: %s setuuid %ld\n", v.name, ioctl(int(v.fd), EXT4_IOC_SETFSUUID, (unsigned long)&set));
    long r = ioctl(int(v.fd), EXT4_IOC_GETFSUUID, (unsigned long)&got);
    char hex[40] = {};
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", got.uuid[i]);
    printf("ext4rs: %s getuuid %ld len=%u %s\n", v.name, r, got.len, hex);
}

struct {
    fsmap_head head;
    fsmap_record recs[PIECE];
} query;

// The space map in pieces, each query starting after the last record of the one before.
void space_map(const volume &v)
{
    memset(&query, 0, sizeof query);
    fsmap_record &high = query.head.fmh_keys[1];
    high.fmr_device = ~0u;
    high.fmr_flags = ~0u;
    high.fmr_physical = ~0ull;
    high.fmr_owner = ~0ull;
    high.fmr_offset = ~0ull;
    high.fmr_length = ~0ull;
    unsigned total = 0, pieces = 0;
    for (;;) {
        query.head.fmh_count = PIECE;
        query.head.fmh_entries = 0;
        long r = ioctl(int(v.fd), FS_IOC_GETFSMAP, (unsigned long)&query);
        pieces++;
        if (r) {
            printf("ext4rs: %s fsmap %ld\n", v.name, r);
            return;
        }
        for (unsigned i = 0; i < query.head.fmh_entries; i++) {
            const fsmap_record &m = query.recs[i];
            printf("ext4rs: map %u dev=%x flags=%x physical=%llu length=%llu owner=%llx\n", total++, m.fmr_device,
                   m.fmr_flags, (unsigned long long)m.fmr_physical, (unsigned long long)m.fmr_length,
                   (unsigned long long)m.fmr_owner);
        }
        unsigned n = query.head.fmh_entries;
        if (n == 0 || n < PIECE || (query.recs[n - 1].fmr_flags & FMR_OF_LAST))
            break;
        query.head.fmh_keys[0] = query.recs[n - 1];
        query.head.fmh_keys[0].fmr_offset = 0;
    }
    printf("ext4rs: %s fsmap records %u pieces %u oflags %x\n", v.name, total, pieces, query.head.fmh_oflags);
}

} // namespace

int main(int, char **, char **envp)
{
    for (char **e = envp; e && *e; e++)
        if (!strncmp(*e, "ext4seed=", 9)) {
            seed = 0;
            for (const char *c = *e + 9; *c >= '0' && *c <= '9'; c++)
                seed = seed * 10 + unsigned(*c - '0');
        }
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p3")) {
        printf("ext4rs: no /dev/mmcblk0p3\n");
        return 0;
    }
    for (volume &v : volumes) {
        mkdir(v.dir, 0755);
        printf("ext4rs: %s mount %ld\n", v.name, mount(v.dev, v.dir, "ext4", 0, nullptr));
        v.fd = open(v.dir, O_RDONLY | O_DIRECTORY);
        show_statfs(v, "before");
    }
    grow(volumes[0], false);
    {
        unsigned long long smaller = 12288;
        printf("ext4rs: p1 shrink %llu %ld\n", smaller,
               ioctl(int(volumes[0].fd), EXT4_IOC_RESIZE_FS, (unsigned long)&smaller));
    }
    grow(volumes[1], false);
    grow(volumes[2], true);
    label(volumes[0]);
    set_uuid(volumes[2]);
    for (volume &v : volumes)
        show_statfs(v, "after");
    space_map(volumes[0]);
    for (volume &v : volumes) {
        close(int(v.fd));
        printf("ext4rs: %s umount %ld\n", v.name, umount2(v.dir, 0));
    }
    printf("ext4rs: done\n");
    return 0;
}

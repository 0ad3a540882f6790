// ext4 journal recovery from user space, as /init.  The test has debugfs write transactions into
// the journals of partitions 1 (4 KiB blocks) and 2 (1 KiB blocks) of the SD card and passes the
// three home blocks of each as "ext4rec1=B1,B2,B3" and "ext4rec2=...".  Both are mounted
// read-only, which replays their logs; then each block is read through the partition's block
// device and printed as its FNV-1a hash, which the test compares with the files it gave debugfs
// and with the volumes' old contents.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned long MS_RDONLY = 1;
unsigned char buf[4096];

// The three numbers after key in e ("key=1,2,3"); false when e is not that variable.
bool blocks_of(const char *e, const char *key, long out[3])
{
    unsigned long n = strlen(key);
    if (strncmp(e, key, n))
        return false;
    const char *c = e + n;
    for (int i = 0; i < 3; i++) {
        long v = 0;
        for (; *c >= '0' && *c <= '9'; c++)
            v = v * 10 + (*c - '0');
        out[i] = v;
        if (*c == ',')
            c++;
    }
    return true;
}

unsigned fnv1a(const unsigned char *p, unsigned long n)
{
    unsigned h = 2166136261u;
    for (unsigned long i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

} // namespace

int main(int, char **, char **envp)
{
    long blocks[2][3] = {{-1, -1, -1}, {-1, -1, -1}};
    for (char **e = envp; e && *e; e++) {
        blocks_of(*e, "ext4rec1=", blocks[0]);
        blocks_of(*e, "ext4rec2=", blocks[1]);
    }
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (!wait_for("/dev/mmcblk0p2")) {
        printf("ext4r: no /dev/mmcblk0p2\n");
        return 0;
    }
    const char *const mnts[] = {"/mnt/p1", "/mnt/p2"};
    const char *const devs[] = {"/dev/mmcblk0p1", "/dev/mmcblk0p2"};
    const unsigned long bs[] = {4096, 1024};
    for (int i = 0; i < 2; i++) {
        mkdir(mnts[i], 0755);
        long ret = mount(devs[i], mnts[i], "ext4", MS_RDONLY, nullptr);
        printf("ext4r: p%d mount %ld\n", i + 1, ret);
        long fd = open(devs[i], O_RDONLY, 0);
        for (int k = 0; k < 3 && fd >= 0; k++) {
            long n = pread64(int(fd), buf, bs[i], (long long)blocks[i][k] * (long long)bs[i]);
            printf("ext4r: p%d block %ld %ld %08x\n", i + 1, blocks[i][k], n, n == long(bs[i]) ? fnv1a(buf, bs[i]) : 0u);
        }
        if (fd >= 0)
            close(int(fd));
        if (!ret)
            printf("ext4r: p%d umount %ld\n", i + 1, umount2(mnts[i], 0));
    }
    printf("ext4r: done\n");
    return 0;
}

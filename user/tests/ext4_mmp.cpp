// ext4 volume services from user space, as /init.  By default: partition 2 of the SD card
// (inode tables left unwritten by mke2fs) is mounted read-only and no "ext4lazyinit" thread may
// appear; partition 1 (multi-mount protection, its block left in use by a node that stopped)
// is mounted read-write, which takes the watch and the claim, and its "kmmpd-mmcblk0p1" thread
// is looked up in /proc while mounted; after p1's unmount p2 is mounted read-write and the
// program waits until the lazy initialisation thread has zeroed every table and ended.
//
// With "ext4mmp=refuse": partitions 1 to 3 carry MMP blocks a mount must refuse (a checker
// running, a bad magic, a bad checksum); each read-write mount is tried.
#include <rt/errno.h>
#include <rt/node.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/time.h>
#include <uapi/vorel/unistd.h>

namespace {

constexpr unsigned long MS_RDONLY = 1;

long now_ms()
{
    __kernel_timespec t = {};
    clock_gettime(1, &t);
    return long(t.tv_sec) * 1000 + long(t.tv_nsec) / 1000000;
}

void sleep_ms(long ms)
{
    old_timespec32 ts = {int(ms / 1000), int(ms % 1000) * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

// The pid of the task named name (its /proc/<pid>/comm), or 0.
long find_task(const char *name)
{
    char path[64], comm[32];
    for (long pid = 1; pid < 512; pid++) {
        snprintf(path, sizeof path, "/proc/%ld/comm", pid);
        long fd = open(path, O_RDONLY);
        if (fd < 0)
            continue;
        long n = read(int(fd), comm, sizeof comm - 1);
        close(int(fd));
        if (n <= 0)
            continue;
        comm[n] = 0;
        if (comm[n - 1] == '\n')
            comm[n - 1] = 0;
        if (!strcmp(comm, name))
            return pid;
    }
    return 0;
}

int refuse()
{
    if (!wait_for("/dev/mmcblk0p3")) {
        printf("ext4mmp: no /dev/mmcblk0p3\n");
        return 0;
    }
    const char *const devs[] = {"/dev/mmcblk0p1", "/dev/mmcblk0p2", "/dev/mmcblk0p3"};
    mkdir("/mnt/r", 0755);
    for (int i = 0; i < 3; i++) {
        long ret = mount(devs[i], "/mnt/r", "ext4", 0, nullptr);
        printf("ext4mmp: p%d mount %ld\n", i + 1, ret);
        if (!ret)
            umount2("/mnt/r", 0);
    }
    printf("ext4mmp: done\n");
    return 0;
}

} // namespace

int main(int, char **, char **envp)
{
    bool refusals = false;
    for (char **e = envp; e && *e; e++)
        if (!strcmp(*e, "ext4mmp=refuse"))
            refusals = true;
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    if (refusals)
        return refuse();
    if (!wait_for("/dev/mmcblk0p2")) {
        printf("ext4mmp: no /dev/mmcblk0p2\n");
        return 0;
    }
    mkdir("/mnt/p1", 0755);
    mkdir("/mnt/p2", 0755);

    // Read-only: no request, no thread.
    long ret = mount("/dev/mmcblk0p2", "/mnt/p2", "ext4", MS_RDONLY, nullptr);
    printf("ext4mmp: p2 ro mount %ld\n", ret);
    sleep_ms(100);
    printf("ext4mmp: p2 ro lazyinit %ld\n", find_task("ext4lazyinit"));
    printf("ext4mmp: p2 ro umount %ld\n", umount2("/mnt/p2", 0));

    long t0 = now_ms();
    ret = mount("/dev/mmcblk0p1", "/mnt/p1", "ext4", 0, nullptr);
    long took = now_ms() - t0;
    printf("ext4mmp: p1 mount %ld after %ld ms\n", ret, took);
    if (!ret) {
        long pid = find_task("kmmpd-mmcblk0p1");
        printf("ext4mmp: kmmpd-mmcblk0p1 %s\n", pid ? "running" : "missing");
        // A few of the thread's updates.
        sleep_ms(12000);
        printf("ext4mmp: kmmpd-mmcblk0p1 still %s\n", find_task("kmmpd-mmcblk0p1") == pid ? "running" : "gone");
        printf("ext4mmp: p1 umount %ld\n", umount2("/mnt/p1", 0));
        // The stopped thread has returned; its task goes once its parent has reaped it.
        for (int i = 0; i < 20 && find_task("kmmpd-mmcblk0p1"); i++)
            sleep_ms(100);
        printf("ext4mmp: kmmpd-mmcblk0p1 after umount %s\n", find_task("kmmpd-mmcblk0p1") ? "running" : "gone");
    }
    // p1's request ends with its unmount; the thread ends once it sees the list empty.
    for (int i = 0; i < 100 && find_task("ext4lazyinit"); i++)
        sleep_ms(100);

    ret = mount("/dev/mmcblk0p2", "/mnt/p2", "ext4", 0, nullptr);
    printf("ext4mmp: p2 rw mount %ld\n", ret);
    if (!ret) {
        printf("ext4mmp: p2 rw lazyinit %s\n", find_task("ext4lazyinit") ? "running" : "missing");
        // Prefetch, then every table with its pause: the thread ends when the work is done.
        long start = now_ms();
        int waited = 0;
        while (find_task("ext4lazyinit") && waited < 600) {
            sleep_ms(1000);
            waited++;
        }
        printf("ext4mmp: p2 lazyinit %s after %ld s\n", find_task("ext4lazyinit") ? "still running" : "ended",
               (now_ms() - start) / 1000);
        printf("ext4mmp: p2 umount %ld\n", umount2("/mnt/p2", 0));
    }
    syscall(__NR_sync);
    printf("ext4mmp: done\n");
    return 0;
}

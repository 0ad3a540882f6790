// The receive backlog's thread from user space, as /init: mounts proc, reads the "comm" of every
// process and prints how many are named "backlog_napi/0" (the thread exists only when the kernel
// was booted with "thread_backlog_napi") and whether the scan found "ksoftirqd/0", then the
// console powers off.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

int count_named(const char *want, const char *also, int *also_count)
{
    int dir = int(open("/proc", O_RDONLY | O_DIRECTORY));
    CHECK(dir >= 0);
    if (dir < 0)
        return -1;
    static char buf[4096];
    int found = 0;
    for (;;) {
        long n = getdents64(dir, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            unsigned short reclen = *reinterpret_cast<unsigned short *>(buf + off + 16);
            const char *name = buf + off + 19;
            off += reclen;
            if (name[0] < '0' || name[0] > '9')
                continue;
            char path[64], comm[32];
            snprintf(path, sizeof path, "/proc/%s/comm", name);
            long fd = open(path, O_RDONLY);
            if (fd < 0)
                continue;
            long len = read(int(fd), comm, sizeof comm - 1);
            close(int(fd));
            if (len <= 0)
                continue;
            comm[len] = 0;
            if (comm[len - 1] == '\n')
                comm[len - 1] = 0;
            if (!strcmp(comm, want))
                found++;
            if (!strcmp(comm, also))
                ++*also_count;
        }
    }
    close(dir);
    return found;
}

} // namespace

int main(int, char **, char **)
{
    check_case("proc");
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    check_case("scan");
    int softirqd = 0;
    int n = count_named("backlog_napi/0", "ksoftirqd/0", &softirqd);
    printf("backlog_napi: %d tasks named backlog_napi/0\n", n);
    printf("backlog_napi: %d tasks named ksoftirqd/0\n", softirqd);
    CHECK_EQ(softirqd, 1);
    check_case(nullptr);
    int result = check_summary("backlog_napi");
    if (getpid() == 1)
        rt_power_off();
    return result;
}

// The user-mode helper seen from user space, run as /init on the console: the helpers'
// capability limits in /proc/sys/kernel/usermodehelper (read, narrowed, never widened again),
// and a helper started by the kernel: a named legacy control-group hierarchy with a release
// agent, a group that empties when its only task exits, and the agent (this same program as
// /agent) reporting its arguments, parent, umask and capability limits on the console before
// it leaves a mark for /init.  Powers off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/time.h>

namespace {

constexpr int O_RDONLY_ = 0, O_WRONLY_ = 1, O_RDWR_ = 2, O_CREAT_ = 0100;

const char *slurp(const char *path)
{
    static char buf[2048];
    buf[0] = 0;
    long fd = open(path, O_RDONLY_);
    if (fd < 0)
        return buf;
    long n = 0, r;
    while ((r = read(int(fd), buf + n, sizeof(buf) - 1 - n)) > 0)
        n += r;
    buf[n] = 0;
    close(int(fd));
    return buf;
}

long put(const char *path, const char *text)
{
    long fd = open(path, O_WRONLY_);
    if (fd < 0)
        return fd;
    long r = write(int(fd), text, strlen(text));
    close(int(fd));
    return r;
}

// The line of /proc/self/status that starts with tag, without its newline.
const char *status_line(const char *tag)
{
    static char line[128];
    line[0] = 0;
    const char *s = strstr(slurp("/proc/self/status"), tag);
    if (!s)
        return line;
    unsigned n = 0;
    while (s[n] && s[n] != '\n' && n < sizeof(line) - 1) {
        line[n] = s[n];
        n++;
    }
    line[n] = 0;
    return line;
}

// The release agent: started by the kernel with no open files.
int agent(int argc, char **argv)
{
    open("/dev/console", O_RDWR_);
    open("/dev/console", O_RDWR_);
    open("/dev/console", O_RDWR_);
    printf("umh agent: argc %d, group %s, parent %ld\n", argc, argc > 1 ? argv[1] : "-", getppid());
    printf("umh agent: %s\n", status_line("Umask:"));
    printf("umh agent: %s\n", status_line("CapBnd:"));
    printf("umh agent: %s\n", status_line("CapInh:"));
    flush_all();
    long fd = open("/agent.done", O_WRONLY_ | O_CREAT_, 0644);
    close(int(fd));
    return 0;
}

void limits()
{
    check_case("limits");
    const char *bset = "/proc/sys/kernel/usermodehelper/bset";
    CHECK_EQ(check_strcmp(slurp(bset), "4294967295\t511\n"), 0);
    CHECK_EQ(check_strcmp(slurp("/proc/sys/kernel/usermodehelper/inheritable"), "4294967295\t511\n"), 0);
    // Capability 16 (module) taken away from future helpers, then an attempt to give it back.
    CHECK_EQ(put(bset, "4294901759 511"), 14L);
    CHECK_EQ(put(bset, "4294967295 511"), 14L);
    printf("umh: bset %s", slurp(bset));
    CHECK_EQ(check_strcmp(slurp(bset), "4294901759\t511\n"), 0);
    check_case(nullptr);
}

void release_agent()
{
    check_case("release agent");
    CHECK_EQ(mount("none", "/cg", "cgroup", 0, "none,name=u,release_agent=/agent"), 0L);
    CHECK_EQ(mkdir("/cg/a", 0755), 0L);
    CHECK_EQ(put("/cg/a/notify_on_release", "1"), 1L);
    long pid = fork();
    if (pid == 0) {
        put("/cg/a/cgroup.procs", "0");
        exit(0);
    }
    CHECK(pid > 0);
    wait4(int(pid), nullptr, 0, nullptr);
    // The agent runs from a work item once the group is empty.
    int waited = 0;
    struct old_timespec32 ts = {0, 10000000};
    while (open("/agent.done", O_RDONLY_) < 0 && waited < 500) {
        nanosleep(&ts, nullptr);
        waited++;
    }
    CHECK(waited < 500);
    printf("umh: the release agent ran\n");
    check_case(nullptr);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 0 && !strcmp(argv[0], "/agent"))
        return agent(argc, argv);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    limits();
    release_agent();
    int status = check_summary("umh");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

// The out-of-memory killer as user space sees it on a booted console: the "oom_reaper" kernel
// thread that the start-up made (found by the names in /proc/<pid>/stat), the killer's
// switches under /proc/sys/vm with their defaults and the range of "panic_on_oom", and the
// refusals of process_mrelease (its flags, a descriptor that is no pidfd, a process that is not
// exiting).  The program mounts a proc instance of its own and takes it down again; it runs
// as /init (and then powers the console off) or from another program.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr const char *PROC = "/tmp/oom-proc";
constexpr long PIDFD_SELF_THREAD_GROUP = -10001;

// The text of a file of the proc instance (empty when it cannot be read).
void read_text(const char *path, char *text, unsigned long size)
{
    text[0] = 0;
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    long n = read(int(fd), text, size - 1);
    close(int(fd));
    text[n > 0 ? n : 0] = 0;
}

long write_text(const char *path, const char *text)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(int(fd), text, strlen(text));
    close(int(fd));
    return n;
}

// The pid of the first process whose stat line names it, or 0.
long pid_named(const char *name)
{
    char want[32], path[64], text[256];
    snprintf(want, sizeof want, " (%s) ", name);
    for (long pid = 1; pid < 200; pid++) {
        snprintf(path, sizeof path, "%s/%ld/stat", PROC, pid);
        read_text(path, text, sizeof text);
        if (strstr(text, want))
            return pid;
    }
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    mkdir(PROC, 0755);
    CHECK_EQ(mount("proc", PROC, "proc", 0, nullptr), 0l);

    long reaper = pid_named("oom_reaper");
    printf("oom: oom_reaper runs as pid %ld\n", reaper);
    CHECK(reaper > 1);

    struct sysctl_case {
        const char *name, *value;
    } defaults[] = {{"panic_on_oom", "0\n"}, {"oom_kill_allocating_task", "0\n"}, {"oom_dump_tasks", "1\n"}};
    char path[96], text[32];
    for (const sysctl_case &c : defaults) {
        check_case("%s", c.name);
        snprintf(path, sizeof path, "%s/sys/vm/%s", PROC, c.name);
        read_text(path, text, sizeof text);
        CHECK_STR(text, c.value);
    }
    check_case(nullptr);
    // "panic_on_oom" takes 0 to 2 only.
    snprintf(path, sizeof path, "%s/sys/vm/panic_on_oom", PROC);
    CHECK_EQ(write_text(path, "3\n"), long(-EINVAL));
    CHECK_EQ(write_text(path, "-1\n"), long(-EINVAL));
    read_text(path, text, sizeof text);
    CHECK_STR(text, "0\n");

    // process_mrelease: flags first, then the descriptor, then the process's state.
    long fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    struct mrelease_case {
        const char *what;
        long pidfd, flags, ret;
    } calls[] = {
        {"flags 1", PIDFD_SELF_THREAD_GROUP, 1, -EINVAL},
        {"no file", 1000, 0, -EBADF},
        {"a file that is no pidfd", fd, 0, -EBADF},
        {"a process that is not exiting", PIDFD_SELF_THREAD_GROUP, 0, -EINVAL},
    };
    for (const mrelease_case &c : calls) {
        check_case("%s", c.what);
        CHECK_EQ(syscall(__NR_process_mrelease, c.pidfd, c.flags), c.ret);
    }
    check_case(nullptr);
    close(int(fd));
    CHECK_EQ(umount2(PROC, 0), 0l);
    int status = check_summary("oom");
    // As process 1 the program ends the boot; run by another program it just exits.
    if (getpid() == 1)
        rt_power_off();
    return status;
}

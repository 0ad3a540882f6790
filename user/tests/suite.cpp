// The suite archive's /init: runs each program of suite.programs (as /bin/NAME, in that order)
// in a child, waits for it and reports a program that did not exit with 0, then prints
// "suite: done" and powers the console off.  Each program prints its own summary line.
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/wait.h>

#include "suite_programs.h"

namespace {

// Runs /bin/NAME with the suite's environment; the wait status, or -1 when the fork failed.
int run(const char *name, char **envp)
{
    char path[64];
    snprintf(path, sizeof path, "/bin/%s", name);
    flush_all();
    long pid = fork();
    if (pid < 0) {
        printf("suite: %s: fork failed: %ld\n", name, pid);
        return -1;
    }
    if (pid == 0) {
        char *argv[] = {path, nullptr};
        long r = execve(path, argv, envp);
        printf("suite: %s: execve failed: %ld\n", name, r);
        rt_exit(127);
    }
    int status = 0;
    long w;
    do
        w = wait4(int(pid), &status, 0, nullptr);
    while (w == -EINTR);
    if (w != pid) {
        printf("suite: %s: wait4 gave %ld\n", name, w);
        return -1;
    }
    return status;
}

} // namespace

int main(int, char **, char **envp)
{
    for (const char *name : suite_programs) {
        int status = run(name, envp);
        if (status < 0)
            continue;
        if (WAIT_STATUS_SIGNALED(status))
            printf("suite: %s: killed by signal %d\n", name, WAIT_STATUS_TERM_SIGNAL(status));
        else if (WAIT_STATUS_EXIT_CODE(status) != 0)
            printf("suite: %s: exit status %d\n", name, WAIT_STATUS_EXIT_CODE(status));
    }
    printf("suite: done\n");
    long r = rt_power_off();
    printf("suite: reboot failed: %ld\n", r);
    return 1;
}

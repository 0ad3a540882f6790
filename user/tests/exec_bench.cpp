// The exec benchmark's /init: N rounds of fork, execve of this small static program (which
// exits at once when its first argument is "child"), exit and wait.  Two boots with N and 2N
// rounds give the guest instructions of one round as their difference over N.
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

int main(int argc, char **argv, char **envp)
{
    if (argc > 1 && !strcmp(argv[1], "child"))
        return 0;
    long rounds = 0;
    for (const char *c = argc > 1 ? argv[1] : "10"; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    char *child_argv[] = {argv[0], const_cast<char *>("child"), nullptr};
    long failed = 0;
    for (long i = 0; i < rounds; i++) {
        long pid = fork();
        if (pid == 0)
            exit(int(-execve(argv[0], child_argv, envp)));
        int status = -1;
        wait4(int(pid), &status, 0, nullptr);
        failed += status != 0;
    }
    printf("exec_bench: %ld rounds, %ld failed\n", rounds, failed);
    return 0;
}

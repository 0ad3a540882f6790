// The exec benchmark's /init: rounds of fork, execve of this small static program (which exits
// at once when its first argument is "child"), exit and wait, for a warm-up and then N and 4N
// rounds, each loop counted in the program (bench_count.h).
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>

#include "bench_count.h"

int main(int argc, char **argv, char **envp)
{
    if (argc > 1 && !strcmp(argv[1], "child"))
        return 0;
    long rounds = 0;
    for (const char *c = argc > 1 ? argv[1] : "10"; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    char *child_argv[] = {argv[0], const_cast<char *>("child"), nullptr};
    flush_all();
    long failed = bench_count::run("exec_bench", "exec", rounds, [&](long n, bench_count::span &s) {
        long bad = 0;
        s.start();
        for (long i = 0; i < n; i++) {
            long pid = fork();
            if (pid == 0)
                exit(int(-execve(argv[0], child_argv, envp)));
            int status = -1;
            wait4(int(pid), &status, 0, nullptr);
            bad += status != 0;
        }
        s.stop();
        return bad;
    });
    printf("exec_bench: %ld rounds, %ld failed\n", rounds, failed);
    return 0;
}

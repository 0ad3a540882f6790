// The benchmark program: runs every registered benchmark, or those whose names contain one of
// the arguments, each in a child process of its own (as each test runs): the kernel a benchmark
// boots and the memory it leaves in use are not the next one's, and one that fails ends only
// itself.
#include "bench.h"

#include <hosted/process.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {
struct entry {
    const char *name;
    void (*fn)();
};
std::vector<entry> &entries()
{
    static std::vector<entry> e;
    return e;
}

double time_once(const body &b, uint64_t iters)
{
    auto t0 = std::chrono::steady_clock::now();
    b(iters);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

uint64_t calibrate(const body &b)
{
    uint64_t iters = 1;
    while (time_once(b, iters) < 2e7 && iters < (1ull << 40))
        iters *= 2;
    return iters;
}
} // namespace

registration::registration(const char *name, void (*fn)()) { entries().push_back({name, fn}); }

double measure(const body &b)
{
    uint64_t iters = calibrate(b);
    double best = 1e300;
    for (int i = 0; i < 5; i++) {
        double t = time_once(b, iters) / double(iters);
        if (t < best)
            best = t;
    }
    return best;
}

void report(const std::string &name, double ns, double bytes)
{
    if (bytes > 0)
        std::printf("%-44s %12.2f ns/op %10.1f MB/s\n", name.c_str(), ns, bytes / ns * 1e3);
    else
        std::printf("%-44s %12.2f ns/op %12.0f op/s\n", name.c_str(), ns, 1e9 / ns);
}

void compare(const std::string &na, const body &a, const std::string &nb, const body &b, double bytes)
{
    uint64_t ia = calibrate(a), ib = calibrate(b);
    double best_a = 1e300, best_b = 1e300;
    for (int i = 0; i < 5; i++) {
        double ta = time_once(a, ia) / double(ia);
        double tb = time_once(b, ib) / double(ib);
        if (ta < best_a)
            best_a = ta;
        if (tb < best_b)
            best_b = tb;
    }
    report(na, best_a, bytes);
    report(nb, best_b, bytes);
    std::printf("%-44s %12.2f\n", ("  ratio " + na + " / " + nb).c_str(), best_a / best_b);
}

} // namespace bench

int main(int argc, char **argv)
{
    // Kernel code under measurement may need RAM at the console's addresses.
    vorel::hosted_process_start(argc, argv);
    // Line by line, so that what ran before a benchmark that fails is still shown.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool failed = false;
    for (auto &e : bench::entries()) {
        bool run = argc < 2;
        for (int i = 1; i < argc; i++)
            run |= std::strstr(e.name, argv[i]) != nullptr;
        if (!run)
            continue;
        std::printf("== %s\n", e.name);
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("bench: fork");
            return 1;
        }
        if (pid == 0) {
            e.fn();
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            ;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "bench: %s failed (%s %d)\n", e.name, WIFEXITED(status) ? "exit status" : "signal",
                         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

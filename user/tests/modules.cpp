// Loadable modules seen from user space, run as /init on the console: the two test modules of
// the initial archive loaded through finit_module (the second's init calls the first's export),
// the first refused removal while the second uses it, a second load of a live name refused, a
// bad module image and bad arguments refused, both removed and the first loaded and removed
// again.  Powers off at the end.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr long NR_init_module = 128, NR_delete_module = 129, NR_finit_module = 353;
constexpr int O_RDONLY_ = 0;

long finit(const char *path, const char *args = "", int flags = 0)
{
    long fd = open(path, O_RDONLY_);
    if (fd < 0)
        return fd;
    long r = syscall(NR_finit_module, fd, long(args), flags);
    close(int(fd));
    return r;
}

long remove(const char *name, int flags = 0) { return syscall(NR_delete_module, long(name), flags); }

void load_and_unload()
{
    check_case("load and unload");
    long r = finit("/lib/modules/kmod_a.ko");
    printf("modules: load kmod_a: %ld\n", r);
    CHECK_EQ(r, 0L);
    r = finit("/lib/modules/kmod_b.ko");
    printf("modules: load kmod_b: %ld\n", r);
    CHECK_EQ(r, 0L);
    r = finit("/lib/modules/kmod_a.ko");
    printf("modules: load kmod_a again: %ld\n", r);
    CHECK_EQ(r, -long(EEXIST));
    r = remove("kmod_a");
    printf("modules: remove kmod_a while kmod_b uses it: %ld\n", r);
    CHECK_EQ(r, -long(EAGAIN));
    CHECK_EQ(remove("kmod_a", 01000), -long(EAGAIN));
    r = remove("kmod_b");
    printf("modules: remove kmod_b: %ld\n", r);
    CHECK_EQ(r, 0L);
    r = remove("kmod_a");
    printf("modules: remove kmod_a: %ld\n", r);
    CHECK_EQ(r, 0L);
    CHECK_EQ(remove("kmod_a"), -long(ENOENT));
    // Nothing of it is left: it loads again, and goes again.
    r = finit("/lib/modules/kmod_a.ko");
    printf("modules: load kmod_a once more: %ld\n", r);
    CHECK_EQ(r, 0L);
    CHECK_EQ(remove("kmod_a"), 0L);
    // The second alone cannot resolve its call.
    r = finit("/lib/modules/kmod_b.ko");
    printf("modules: load kmod_b without kmod_a: %ld\n", r);
    CHECK_EQ(r, -long(ENOENT));
    check_case(nullptr);
}

void bad_input()
{
    check_case("bad input");
    static char junk[256];
    for (unsigned i = 0; i < sizeof(junk); i++)
        junk[i] = char(i * 37 + 1);
    CHECK_EQ(syscall(NR_init_module, long(junk), 51, long("")), -long(ENOEXEC));
    CHECK_EQ(syscall(NR_init_module, long(junk), sizeof(junk), long("")), -long(ENOEXEC));
    CHECK_EQ(syscall(NR_init_module, 16, 4096, long("")), -long(EFAULT));
    CHECK_EQ(finit("/init"), -long(ENOEXEC));
    CHECK_EQ(finit("/lib/modules/kmod_a.ko", "", 8), -long(EINVAL));
    CHECK_EQ(finit("/lib/modules/kmod_a.ko", "", 4), -long(EOPNOTSUPP));
    CHECK_EQ(syscall(NR_finit_module, 77, long(""), 0), -long(EBADF));
    CHECK_EQ(remove(""), -long(ENOENT));
    CHECK_EQ(remove("no_such_module"), -long(ENOENT));
    CHECK_EQ(syscall(NR_delete_module, 16, 0), -long(EFAULT));
    printf("modules: bad input refused\n");
    check_case(nullptr);
}

} // namespace

// The benchmark: n loads and removals of the 40 KiB module, then power-off (scripts/bench
// compares runs of n and 2n rounds).
int bench(long n)
{
    for (long i = 0; i < n; i++)
        if (finit("/lib/modules/kmod_big.ko") || remove("kmod_big")) {
            printf("modules bench: round %ld failed\n", i);
            return 1;
        }
    printf("modules bench: %ld rounds\n", n);
    return 0;
}

int main(int argc, char **argv, char **)
{
    if (argc > 1) {
        long n = 0;
        for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
            n = n * 10 + (*p - '0');
        int status = bench(n);
        if (getpid() == 1)
            rt_power_off();
        return status;
    }
    load_and_unload();
    bad_input();
    int status = check_summary("modules");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

// Start-up: the entry code hands over the stack exec built (argc, the argument pointers and a
// NULL, the environment pointers and a NULL, then the auxiliary vector of (type, value) pairs
// ending with AT_NULL); this finds the parts, runs main and exits with its result.
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/sys.h>
#include <uapi/vorel/reboot.h>

extern "C" {

char **environ;

}

namespace {

unsigned long *auxv;

} // namespace

extern "C" [[noreturn]] void __rt_start(unsigned long *sp)
{
    int argc = static_cast<int>(sp[0]);
    char **argv = reinterpret_cast<char **>(sp + 1);
    char **envp = argv + argc + 1;
    char **p = envp;
    while (*p)
        p++;
    auxv = reinterpret_cast<unsigned long *>(p + 1);
    environ = envp;
    rt_exit(main(argc, argv, envp));
}

extern "C" {

unsigned long getauxval(unsigned long type)
{
    if (!auxv)
        return 0;
    for (unsigned long *a = auxv; a[0] != AT_NULL; a += 2)
        if (a[0] == type)
            return a[1];
    return 0;
}

void rt_exit(int status)
{
    flush_all();
    exit_group(status);
}

long rt_power_off()
{
    flush_all();
    return reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, nullptr);
}

} // extern "C"

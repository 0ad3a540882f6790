// The program the exec tests run: prints what the new process got (its arguments, the file
// name exec recorded, its command name, its ids, its dump mode, its personality and, when asked
// with "fds N...", whether those descriptors are open), one "probe: " line each, and exits
// with its argument count.
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

// The nonzero bytes of the writable segment from the end of its file data to the end of that
// page (cleared by exec; the file's bytes there are not the segment's), counted before anything
// in the program writes there (its first bytes hold the output buffers).
long bss_nonzero(unsigned long *filesz)
{
    const unsigned long *ph = reinterpret_cast<const unsigned long *>(getauxval(AT_PHDR));
    for (unsigned long i = 0; i < getauxval(AT_PHNUM); i++, ph += 8) {
        if (ph[0] != 1 || !(ph[6] & 2))
            continue;
        *filesz = ph[4];
        long n = 0;
        unsigned long from = ph[2] + ph[4], to = (from + 4095) & ~4095ul;
        for (const char *b = reinterpret_cast<const char *>(from); b < reinterpret_cast<const char *>(to); b++)
            n += *b != 0;
        return n;
    }
    return -1;
}

int main(int argc, char **argv, char **)
{
    unsigned long filesz = 0;
    long nonzero = argc > 1 && !strcmp(argv[1], "bss") ? bss_nonzero(&filesz) : 0;
    printf("probe: argc=%d\n", argc);
    // Long arguments by their length only.
    for (int i = 0; i < argc; i++)
        if (strlen(argv[i]) > 64)
            printf("probe: argv[%d] of %lu bytes\n", i, strlen(argv[i]));
        else
            printf("probe: argv[%d]=<%s>\n", i, argv[i]);
    printf("probe: execfn=<%s>\n", reinterpret_cast<const char *>(getauxval(AT_EXECFN)));
    char comm[17] = {};
    syscall(__NR_prctl, 16, reinterpret_cast<long>(comm));
    printf("probe: comm=<%s> pid=%ld uid=%ld euid=%ld dumpable=%ld personality=0x%lx\n", comm, getpid(),
           syscall(__NR_getuid), syscall(__NR_geteuid), syscall(__NR_prctl, 3), syscall(__NR_personality, -1));
    // "stack": whether the stack area reaches 128 KiB below the end of the stack (exec grows it
    // that far) and 192 KiB below (it does not); mprotect fails on a range without an area.
    if (argc > 1 && !strcmp(argv[1], "stack")) {
        const char *fn = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
        unsigned long top = reinterpret_cast<unsigned long>(fn) + strlen(fn) + 1 + 4;
        printf("probe: stack top%%4096=%lu mapped 128K below=%d 192K below=%d\n", top % 4096,
               syscall(__NR_mprotect, long(top - 128 * 1024), 4096, 3) == 0,
               syscall(__NR_mprotect, long(top - 192 * 1024), 4096, 3) == 0);
    }
    if (argc > 1 && !strcmp(argv[1], "bss"))
        printf("probe: bss filesz=%lu nonzero=%ld\n", filesz, nonzero);
    if (argc > 1 && !strcmp(argv[1], "fds"))
        for (int i = 2; i < argc; i++) {
            int fd = 0;
            for (const char *c = argv[i]; *c; c++)
                fd = fd * 10 + (*c - '0');
            printf("probe: fd %d %s\n", fd, fcntl64(fd, 1, 0) >= 0 ? "open" : "closed");
        }
    return argc;
}

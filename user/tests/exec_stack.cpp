// Prints the initial stack exec built for it, from the stack pointer up: argc, the argument
// and environment pointers and strings, every auxiliary-vector pair in order, where the random
// bytes, the platform string and the file name lie, the first bytes at the vDSO address, and
// whether the strings run in order and contiguously up to the end of the stack area.  A
// system test compares the lines with what it passed and with the ELF headers.
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

int main(int argc, char **argv, char **envp)
{
    // The stack pointer exec left: argc's word, right below argv.
    unsigned long sp = reinterpret_cast<unsigned long>(argv) - 4;
    printf("stack: sp%%16=%lu argc=%d\n", sp % 16, argc);
    for (int i = 0; i < argc; i++)
        printf("stack: argv[%d]=<%s>\n", i, argv[i]);
    int envc = 0;
    for (; envp[envc]; envc++)
        printf("stack: envp[%d]=<%s>\n", envc, envp[envc]);
    unsigned long *aux = reinterpret_cast<unsigned long *>(envp + envc + 1);
    unsigned long execfn = 0, random = 0, platform = 0, ehdr = 0;
    int n = 0;
    for (;; n++) {
        unsigned long t = aux[2 * n], v = aux[2 * n + 1];
        printf("stack: aux %lu 0x%lx\n", t, v);
        if (t == AT_EXECFN)
            execfn = v;
        if (t == AT_RANDOM)
            random = v;
        if (t == AT_PLATFORM)
            platform = v;
        if (t == AT_SYSINFO_EHDR)
            ehdr = v;
        if (t == AT_NULL)
            break;
    }
    if (platform)
        printf("stack: platform=<%s>\n", reinterpret_cast<const char *>(platform));
    if (execfn)
        printf("stack: execfn=<%s>\n", reinterpret_cast<const char *>(execfn));
    if (ehdr) {
        const unsigned char *e = reinterpret_cast<const unsigned char *>(ehdr);
        printf("stack: vdso %02x%02x%02x%02x page-offset=%lu\n", e[0], e[1], e[2], e[3], ehdr % 4096);
    }
    // Above the vector: the random bytes, then the platform string, then the strings.
    unsigned long aux_end = reinterpret_cast<unsigned long>(aux + 2 * (n + 1));
    printf("stack: order vector<random=%d random+16<=platform=%d platform<argv0=%d\n", aux_end <= random,
           random + 16 <= platform, platform < reinterpret_cast<unsigned long>(argv[0]));
    // The strings: arguments, environment, then the file name, each right after the last, and
    // the name ends 4 bytes below the page-aligned end of the stack.
    unsigned long p = reinterpret_cast<unsigned long>(argv[0]);
    bool contiguous = true;
    for (int i = 0; i < argc; i++) {
        contiguous &= reinterpret_cast<unsigned long>(argv[i]) == p;
        p += strlen(argv[i]) + 1;
    }
    for (int i = 0; i < envc; i++) {
        contiguous &= reinterpret_cast<unsigned long>(envp[i]) == p;
        p += strlen(envp[i]) + 1;
    }
    contiguous &= execfn == p;
    p += strlen(reinterpret_cast<const char *>(execfn)) + 1;
    printf("stack: strings contiguous=%d end%%4096=%lu end=0x%lx\n", contiguous, (p + 4) % 4096, p + 4);
    return 0;
}

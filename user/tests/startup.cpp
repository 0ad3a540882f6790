// Prints what the start-up handed to main: the arguments, the environment, two auxiliary
// vector entries, the entry address and the alignment of main's stack pointer.  The test
// compares the text with what it passed and with the ELF header.
#include <rt/stdio.h>
#include <rt/stdlib.h>

extern "C" char _start[];

int main(int argc, char **argv, char **envp)
{
    unsigned long sp;
    asm volatile("mr %0,1" : "=r"(sp));
    printf("argc=%d\n", argc);
    for (int i = 0; i < argc; i++)
        printf("argv[%d]=<%s>\n", i, argv[i]);
    printf("argv[argc]=%p\n", argv[argc]);
    int envc = 0;
    for (; envp[envc]; envc++)
        printf("envp[%d]=<%s>\n", envc, envp[envc]);
    printf("envc=%d environ=%s\n", envc, environ == envp ? "envp" : "other");
    printf("AT_PAGESZ=%lu\n", getauxval(AT_PAGESZ));
    printf("AT_ENTRY=0x%lx\n", getauxval(AT_ENTRY));
    printf("_start=0x%lx\n", reinterpret_cast<unsigned long>(_start));
    printf("AT_NULL=%lu\n", getauxval(AT_NULL));
    printf("sp%%16=%lu\n", sp % 16);
    return 0;
}

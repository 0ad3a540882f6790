// Loadable modules seen from user space, run as /init on the console: the two test modules of
// the initial archive loaded through finit_module (the second's init calls the first's export),
// the first refused removal while the second uses it, a second load of a live name refused, a
// bad module image and bad arguments refused, both removed and the first loaded and removed
// again; malformed files (string tables that are no-bits sections far past the file, every
// cut at a header boundary) refused by both loading calls.  Powers off at the end.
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

void put16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
void put32(unsigned char *p, unsigned v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (24 - 8 * i));
}

void elf_header(unsigned char *img, unsigned shoff, unsigned shnum, unsigned shstrndx)
{
    static const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
    memcpy(img, ident, sizeof(ident));
    put16(img + 16, 1);
    put16(img + 18, 20);
    put32(img + 20, 1);
    put32(img + 32, shoff);
    put16(img + 40, 52);
    put16(img + 46, 40);
    put16(img + 48, shnum);
    put16(img + 50, shstrndx);
}

void section(unsigned char *img, unsigned shoff, unsigned i, unsigned name, unsigned type, unsigned flags,
             unsigned off, unsigned size, unsigned link = 0, unsigned entsize = 0)
{
    unsigned char *s = img + shoff + 40 * i;
    put32(s, name);
    put32(s + 4, type);
    put32(s + 8, flags);
    put32(s + 16, off);
    put32(s + 20, size);
    put32(s + 24, link);
    put32(s + 36, entsize);
}

// A 172-byte PowerPC relocatable file: the header and three section headers, the section-name
// table (section 1) a no-bits section whose offset lies far past the file.
void bad_names(unsigned char *img)
{
    memset(img, 0, 172);
    elf_header(img, 52, 3, 1);
    section(img, 52, 1, 0, 8, 0, 0x7ff00000, 16);
    section(img, 52, 2, 0, 1, 0, 0, 0);
}

// A file with names, the module record and a symbol table whose string table (section 4) is
// a no-bits section far past the file: 696 bytes.
void bad_symbol_strings(unsigned char *img)
{
    memset(img, 0, 696);
    elf_header(img, 496, 5, 1);
    static const char names[] = "\0.gnu.linkonce.this_module";
    memcpy(img + 52, names, sizeof(names));
    memcpy(img + 80 + 12, "bad", 3);
    section(img, 496, 1, 0, 3, 0, 52, sizeof(names));
    section(img, 496, 2, 1, 1, 3, 80, 416);
    section(img, 496, 3, 0, 2, 0, 0, 0, 4, 16);
    section(img, 496, 4, 0, 8, 0, 0x7ff00000, 16);
}

void malformed_images()
{
    check_case("malformed images");
    static unsigned char img[696];
    bad_names(img);
    long r = syscall(NR_init_module, long(img), 172, long(""));
    printf("modules: init_module of a no-bits name table: %ld\n", r);
    CHECK_EQ(r, -long(ENOEXEC));
    long fd = open("/bad.ko", 0101 /* O_WRONLY | O_CREAT */, 0644);
    CHECK(fd >= 0);
    CHECK_EQ(write(int(fd), img, 172), 172L);
    close(int(fd));
    r = finit("/bad.ko");
    printf("modules: finit_module of a no-bits name table: %ld\n", r);
    CHECK_EQ(r, -long(ENOEXEC));
    bad_symbol_strings(img);
    r = syscall(NR_init_module, long(img), sizeof(img), long(""));
    printf("modules: init_module of a no-bits symbol string table: %ld\n", r);
    CHECK_EQ(r, -long(ENOEXEC));
    // Cut at each boundary of the header, the names, the record and the section headers.
    static const unsigned cuts[] = {0, 51, 52, 80, 496, 536, 576, 616, 656, 695};
    for (unsigned len : cuts)
        CHECK_EQ(syscall(NR_init_module, long(img), len, long("")), -long(ENOEXEC));
    // Loading still works afterwards.
    CHECK_EQ(finit("/lib/modules/kmod_a.ko"), 0L);
    CHECK_EQ(remove("kmod_a"), 0L);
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
    malformed_images();
    int status = check_summary("modules");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

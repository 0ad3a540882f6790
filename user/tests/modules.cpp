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

#include "bench_count.h"
#include "slurp.h"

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

char text[8192];

// The line of /proc/modules for the module named, without its newline, or null.
const char *modules_line(const char *name, char *out, unsigned long size)
{
    if (slurp("/proc/modules", text, sizeof(text)) < 0)
        return nullptr;
    unsigned long n = strlen(name);
    for (const char *p = text; *p;) {
        const char *nl = strchr(p, '\n');
        unsigned long len = nl ? unsigned(nl - p) : strlen(p);
        if (len > n && !strncmp(p, name, n) && p[n] == ' ' && len < size) {
            memcpy(out, p, len);
            out[len] = 0;
            return out;
        }
        p += len + (nl ? 1 : 0);
    }
    return nullptr;
}

// A decimal file of /sys/module/<name>, or -1.
long sys_number(const char *name, const char *file)
{
    char path[128], buf[32];
    snprintf(path, sizeof(path), "/sys/module/%s/%s", name, file);
    if (slurp(path, buf, sizeof(buf)) <= 0)
        return -1;
    bool neg = buf[0] == '-';
    long v = 0;
    for (const char *q = buf + neg; *q >= '0' && *q <= '9'; q++)
        v = v * 10 + (*q - '0');
    return neg ? -v : v;
}

bool sys_text_is(const char *path, const char *want)
{
    char buf[64];
    return slurp(path, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

// The lines of /proc/kallsyms that name a module, printed and kept in text.
void kallsyms_module_lines()
{
    static char chunk[4096], line[640];
    unsigned long kept = 0, len = 0;
    text[0] = 0;
    long fd = open("/proc/kallsyms", O_RDONLY);
    CHECK(fd >= 0);
    for (;;) {
        long n = read(int(fd), chunk, sizeof(chunk));
        if (n <= 0)
            break;
        for (long i = 0; i < n; i++) {
            if (len < sizeof(line) - 1)
                line[len++] = chunk[i];
            if (chunk[i] != '\n')
                continue;
            line[len] = 0;
            if (strstr(line, "\t[kmod_") && kept + len < sizeof(text) - 1) {
                printf("modules: /proc/kallsyms: %s", line);
                memcpy(text + kept, line, len + 1);
                kept += len;
            }
            len = 0;
        }
    }
    close(int(fd));
}

// With both modules live: their /proc/modules lines, sizes and use counts, the user listed
// after the used module's count, the text address, and their directories' files.
void listed_and_in_sysfs()
{
    check_case("listed and in sysfs");
    char a[128], b[128];
    CHECK(modules_line("kmod_a", a, sizeof(a)) != nullptr);
    CHECK(modules_line("kmod_b", b, sizeof(b)) != nullptr);
    printf("modules: /proc/modules: %s\n", a);
    printf("modules: /proc/modules: %s\n", b);
    // The newest first.
    CHECK(strstr(text, "kmod_b ") < strstr(text, "kmod_a "));
    const char *mods[] = {"kmod_a", "kmod_b"};
    const char *lines[] = {a, b};
    const char *first_text[] = {".text.kmod_a_scale", ".text.kmod_b_probe"};
    for (int i = 0; i < 2; i++) {
        long size = sys_number(mods[i], "coresize") + sys_number(mods[i], "datasize") +
                    sys_number(mods[i], "initsize");
        CHECK(sys_number(mods[i], "coresize") >= 4096);
        CHECK_EQ(sys_number(mods[i], "initsize"), 0L);
        // The text region starts with the section of the module's first function.
        char addr[32], path[128], want[160];
        snprintf(path, sizeof(path), "/sys/module/%s/sections/%s", mods[i], first_text[i]);
        CHECK(slurp(path, addr, sizeof(addr)) == 11);
        addr[10] = 0;
        snprintf(want, sizeof(want), "%s %ld %s Live %s", mods[i], size, i == 0 ? "1 kmod_b," : "0 -", addr);
        CHECK_EQ(strcmp(lines[i], want), 0);
        snprintf(path, sizeof(path), "/sys/module/%s/initstate", mods[i]);
        CHECK(sys_text_is(path, "live\n"));
        snprintf(path, sizeof(path), "/sys/module/%s/taint", mods[i]);
        CHECK(sys_text_is(path, "\n"));
        // No version entries in the test modules: no such files.
        snprintf(path, sizeof(path), "/sys/module/%s/version", mods[i]);
        CHECK_EQ(open(path, O_RDONLY), -long(ENOENT));
        snprintf(path, sizeof(path), "/sys/module/%s/import_ns", mods[i]);
        CHECK_EQ(open(path, O_RDONLY), -long(ENOENT));
    }
    long refcnt = sys_number("kmod_a", "refcnt");
    printf("modules: /sys/module/kmod_a/refcnt %ld, initstate %s", refcnt,
           sys_text_is("/sys/module/kmod_a/initstate", "live\n") ? "live\n" : "?\n");
    CHECK_EQ(refcnt, 1L);
    CHECK_EQ(sys_number("kmod_b", "refcnt"), 0L);
    char link[128];
    long n = readlink("/sys/module/kmod_a/holders/kmod_b", link, sizeof(link) - 1);
    CHECK(n > 0);
    link[n > 0 ? n : 0] = 0;
    printf("modules: /sys/module/kmod_a/holders/kmod_b -> %s\n", link);
    CHECK_EQ(strcmp(link, "../../kmod_b"), 0);
    CHECK_EQ(readlink("/sys/module/kmod_b/holders/kmod_a", link, sizeof(link)), -long(ENOENT));
    // The module symbols in /proc/kallsyms: the export in upper case, the core text kept after
    // init, the init text not.
    kallsyms_module_lines();
    CHECK(strstr(text, " T kmod_a_scale\t[kmod_a]\n") != nullptr);
    CHECK(strstr(text, " T kmod_b_probe\t[kmod_b]\n") == nullptr);
    CHECK(strstr(text, " t kmod_b_probe\t[kmod_b]\n") != nullptr);
    CHECK(strstr(text, "init") == nullptr);
    // A section file reads from its start only.
    long fd = open("/sys/module/kmod_a/sections/.text.kmod_a_scale", O_RDONLY);
    CHECK(fd >= 0);
    CHECK_EQ(pread64(int(fd), link, 11, 1), -long(EINVAL));
    close(int(fd));
    check_case(nullptr);
}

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
    listed_and_in_sysfs();
    r = remove("kmod_a");
    printf("modules: remove kmod_a while kmod_b uses it: %ld\n", r);
    CHECK_EQ(r, -long(EAGAIN));
    CHECK_EQ(remove("kmod_a", 01000), -long(EAGAIN));
    r = remove("kmod_b");
    printf("modules: remove kmod_b: %ld\n", r);
    CHECK_EQ(r, 0L);
    CHECK_EQ(open("/sys/module/kmod_b", O_RDONLY), -long(ENOENT));
    CHECK_EQ(readlink("/sys/module/kmod_a/holders/kmod_b", text, sizeof(text)), -long(ENOENT));
    char line[128];
    CHECK(modules_line("kmod_b", line, sizeof(line)) == nullptr);
    CHECK(modules_line("kmod_a", line, sizeof(line)) != nullptr && strstr(line, " 0 - Live ") != nullptr);
    r = remove("kmod_a");
    printf("modules: remove kmod_a: %ld\n", r);
    CHECK_EQ(r, 0L);
    CHECK_EQ(remove("kmod_a"), -long(ENOENT));
    CHECK_EQ(open("/sys/module/kmod_a", O_RDONLY), -long(ENOENT));
    CHECK(modules_line("kmod_a", line, sizeof(line)) == nullptr);
    printf("modules: both removed from /proc/modules and /sys/module\n");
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

// The benchmark: loads and removals of the 40 KiB module, for a warm-up and then n and 4n
// rounds, each loop counted in the program (bench_count.h), then power-off.
int bench(long n)
{
    long failed = bench_count::run("modules_bench", "load", n, [](long k, bench_count::span &s) {
        long bad = 0;
        s.start();
        for (long i = 0; i < k && !bad; i++)
            bad += finit("/lib/modules/kmod_big.ko") != 0 || remove("kmod_big") != 0;
        s.stop();
        return bad;
    });
    printf("modules bench: %ld rounds, %ld failed\n", n, failed);
    return failed != 0;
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
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0L);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0L);
    load_and_unload();
    bad_input();
    malformed_images();
    int status = check_summary("modules");
    if (getpid() == 1)
        rt_power_off();
    return status;
}

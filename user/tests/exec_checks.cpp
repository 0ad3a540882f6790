// Program execution from user space, run as /init on the console (it first runs itself again
// without address-space randomisation, so that the stack ends at the top of user space):
// argument and stack limits, execveat, "#!" scripts, crafted ELF files and the commit's effects.
// Refusals are checked in this process (the error comes back, the program stays); runs go
// through a child that execs /bin/exec_probe (which prints what it got and exits with its
// argument count) and are checked by its exit status here and by its lines in the system test.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>

namespace {

constexpr const char *PROBE = "/bin/exec_probe";
constexpr int AT_EMPTY_PATH = 0x1000, AT_EXECVE_CHECK = 0x10000;
constexpr long MS_NOSUID = 2, MS_NOEXEC = 8;
constexpr long RLIMIT_STACK = 3;
struct stack_limit {
    unsigned long rlim_cur, rlim_max;
};
char *const no_env[] = {nullptr};

unsigned char *probe_image;
unsigned long probe_size;

long write_file(const char *path, const void *data, unsigned long len, unsigned mode)
{
    unlink(path);
    long fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return fd;
    long n = write(int(fd), data, len);
    close(int(fd));
    return n == long(len) ? 0 : -1;
}

void read_probe()
{
    long fd = open(PROBE, O_RDONLY);
    CHECK(fd >= 0);
    probe_image = static_cast<unsigned char *>(malloc(1 << 20));
    long n;
    while ((n = read(int(fd), probe_image + probe_size, 65536)) > 0)
        probe_size += static_cast<unsigned long>(n);
    close(int(fd));
}

// Big-endian fields of an ELF image.
unsigned get16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }
unsigned long get32(const unsigned char *p)
{
    return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}
void put16(unsigned char *p, unsigned v) { p[0] = (unsigned char)(v >> 8), p[1] = (unsigned char)v; }
void put32(unsigned char *p, unsigned long v)
{
    p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16), p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
unsigned char *phdr(unsigned char *img, unsigned i) { return img + get32(img + 28) + 32 * i; }
// The index of the first program header of a type, or -1.
int find_phdr(unsigned char *img, unsigned long type)
{
    for (unsigned i = 0; i < get16(img + 44); i++)
        if (get32(phdr(img, i)) == type)
            return int(i);
    return -1;
}

// A copy of the probe's image with room for appended bytes.
unsigned char *probe_copy()
{
    auto *img = static_cast<unsigned char *>(malloc(probe_size + 8192));
    memcpy(img, probe_image, probe_size);
    return img;
}

// Runs path in a child; the child's wait status (exit status << 8, or the signal); a child
// whose execve returned exits with 100 + the error number.
int run(const char *path, char *const argv[], char *const envp[] = no_env)
{
    long pid = fork();
    if (pid == 0) {
        exit(100 + int(-execve(path, argv, envp)));
    }
    int status = 0;
    wait4(int(pid), &status, 0, nullptr);
    return status;
}

int exit_status(int status) { return (status & 0x7f) ? -1 : (status >> 8) & 0xff; }

void arguments()
{
    check_case("argv NULL");
    CHECK_EQ(exit_status(run(PROBE, nullptr)), 1);

    check_case("one argument of 131072 bytes with its NUL");
    char *big = static_cast<char *>(malloc(131073 + 1));
    memset(big, 'a', 131072);
    big[131071] = '\0';
    char *args[] = {const_cast<char *>("p"), big, nullptr};
    CHECK_EQ(exit_status(run(PROBE, args)), 2);
    big[131071] = 'a';
    big[131072] = '\0';
    CHECK_EQ(execve(PROBE, args, no_env), -E2BIG);

    // 8 MiB: the strings may use 2 MiB less the pointers (17 here, no environment), the file
    // name included.
    stack_limit lim = {8 << 20, 0xffffffff};
    CHECK_EQ(syscall(__NR_setrlimit, RLIMIT_STACK, (long)&lim), 0l);
    check_case("8 MiB stack limit");
    static char *fill[18];
    fill[0] = const_cast<char *>("p");
    unsigned long room = (2ul << 20) - 17 * 4 - (strlen(PROBE) + 1) - 2;
    for (int i = 1; i <= 16; i++) {
        unsigned long len = room > 131072 ? 131072 : room;
        room -= len;
        fill[i] = static_cast<char *>(malloc(131072 + 1));
        memset(fill[i], 'b', len - 1);
        fill[i][len - 1] = '\0';
    }
    CHECK_EQ(room, 0ul);
    CHECK_EQ(exit_status(run(PROBE, fill)), 17);
    unsigned long last = strlen(fill[16]);
    fill[16][last] = 'b';
    fill[16][last + 1] = '\0';
    CHECK_EQ(execve(PROBE, fill, no_env), -E2BIG);

    // 256 KiB: a quarter would be 64 KiB; the floor of 128 KiB holds.
    check_case("256 KiB stack limit");
    lim.rlim_cur = 256 << 10;
    CHECK_EQ(syscall(__NR_setrlimit, RLIMIT_STACK, (long)&lim), 0l);
    char *small = static_cast<char *>(malloc(131072));
    unsigned long slen = 131072 - 2 * 4 - (strlen(PROBE) + 1) - 2;
    memset(small, 'c', slen - 1);
    small[slen - 1] = '\0';
    char *sargs[] = {const_cast<char *>("p"), small, nullptr};
    CHECK_EQ(exit_status(run(PROBE, sargs)), 2);
    small[slen - 1] = 'c';
    small[slen] = '\0';
    CHECK_EQ(execve(PROBE, sargs, no_env), -E2BIG);
    lim.rlim_cur = 8 << 20;
    syscall(__NR_setrlimit, RLIMIT_STACK, (long)&lim);

    // An argument array whose next entry lies at the end of user space.
    check_case("argv reaching 0xafc00000");
    auto **edge = reinterpret_cast<char **>(0xafbffffc);
    char *saved = *edge;
    *edge = const_cast<char *>("x");
    CHECK_EQ(execve(PROBE, edge, no_env), -EFAULT);
    *edge = saved;
}

void execveat_cases()
{
    char *argv[] = {const_cast<char *>("fd-run"), nullptr};
    check_case("execveat of a descriptor with an empty name");
    long fd = open(PROBE, O_RDONLY);
    long pid = fork();
    if (pid == 0) {
        long r = execveat(int(fd), "", argv, no_env, AT_EMPTY_PATH);
        exit(int(-r));
    }
    int status = 0;
    wait4(int(pid), &status, 0, nullptr);
    CHECK_EQ(exit_status(status), 1);
    printf("exec_checks: execveat fd=%ld\n", fd);

    check_case("execveat flags");
    CHECK_EQ(execveat(int(fd), "", argv, no_env, 0x2), -EINVAL);
    CHECK_EQ(execveat(AT_FDCWD, PROBE, argv, no_env, AT_EXECVE_CHECK), 0l);
    close(int(fd));

    check_case("a file open for writing");
    CHECK_EQ(write_file("/tmp/busy", probe_image, probe_size, 0755), 0l);
    long w = open("/tmp/busy", O_WRONLY);
    CHECK_EQ(execve("/tmp/busy", argv, no_env), -ETXTBSY);
    close(int(w));
    CHECK_EQ(exit_status(run("/tmp/busy", argv)), 1);
    check_case("writing to the running program");
    CHECK_EQ(open("/init", O_WRONLY), -ETXTBSY);

    check_case("a no-exec mount and a directory");
    mkdir("/mnt", 0755);
    CHECK_EQ(mount("none", "/mnt", "ramfs", MS_NOEXEC, nullptr), 0l);
    CHECK_EQ(write_file("/mnt/p", probe_image, probe_size, 0755), 0l);
    CHECK_EQ(execve("/mnt/p", argv, no_env), -EACCES);
    CHECK_EQ(execve("/bin", argv, no_env), -EACCES);
}

void scripts()
{
    char *argv[] = {const_cast<char *>("script"), const_cast<char *>("one"), const_cast<char *>("two"), nullptr};
    check_case("#!/bin/exec_probe -e -x");
    const char s1[] = "#!/bin/exec_probe -e -x\n";
    CHECK_EQ(write_file("/tmp/sh1", s1, sizeof s1 - 1, 0755), 0l);
    CHECK_EQ(exit_status(run("/tmp/sh1", argv)), 5);

    check_case("#! and 254 blanks");
    char line[256];
    line[0] = '#', line[1] = '!';
    memset(line + 2, ' ', 254);
    CHECK_EQ(write_file("/tmp/sh2", line, 256, 0755), 0l);
    CHECK_EQ(execve("/tmp/sh2", argv, no_env), -ENOEXEC);
    check_case("an interpreter path cut off at byte 255");
    line[2] = '/';
    memset(line + 3, 'a', 253);
    CHECK_EQ(write_file("/tmp/sh3", line, 256, 0755), 0l);
    CHECK_EQ(execve("/tmp/sh3", argv, no_env), -ENOEXEC);

    check_case("only #!/bin/exec_probe");
    CHECK_EQ(write_file("/tmp/sh4", "#!/bin/exec_probe", 17, 0755), 0l);
    CHECK_EQ(exit_status(run("/tmp/sh4", argv)), 4);

    check_case("a script through a close-on-exec descriptor");
    long fd = open("/tmp/sh4", O_RDONLY | O_CLOEXEC);
    CHECK_EQ(execveat(int(fd), "", argv, no_env, AT_EMPTY_PATH), -ENOENT);
    close(int(fd));

    // /tmp/c1 names the probe, /tmp/cN names /tmp/c(N-1).
    check_case("script chains");
    CHECK_EQ(write_file("/tmp/c1", "#!/bin/exec_probe\n", 18, 0755), 0l);
    for (int i = 2; i <= 6; i++) {
        char body[32], name[16];
        snprintf(body, sizeof body, "#!/tmp/c%d\n", i - 1);
        snprintf(name, sizeof name, "/tmp/c%d", i);
        CHECK_EQ(write_file(name, body, strlen(body), 0755), 0l);
    }
    // Five scripts and the program: interpreter, then each script path, then "one", "two".
    CHECK_EQ(exit_status(run("/tmp/c5", argv)), 8);
    CHECK_EQ(execve("/tmp/c6", argv, no_env), -ELOOP);
}

void elf_cases()
{
    char *argv[] = {const_cast<char *>("elf"), nullptr};
    struct {
        const char *what;
        unsigned off, width;
        unsigned long value;
        long want;
    } headers[] = {
        {"e_phnum 0", 44, 2, 0, -ENOEXEC},
        {"e_phnum 2049", 44, 2, 2049, -ENOEXEC},
        {"another machine", 18, 2, 3, -ENOEXEC},
        {"an object file", 16, 2, 1, -ENOEXEC},
    };
    for (auto &h : headers) {
        check_case("%s", h.what);
        unsigned char *img = probe_copy();
        if (h.width == 2)
            put16(img + h.off, unsigned(h.value));
        else
            put32(img + h.off, h.value);
        CHECK_EQ(write_file("/tmp/elf", img, probe_size, 0755), 0l);
        CHECK_EQ(execve("/tmp/elf", argv, no_env), h.want);
    }

    // The stack header turned into an interpreter header naming bytes appended to the file.
    struct {
        const char *what;
        const char *name;
        unsigned long filesz;
        long want;
    } interps[] = {
        {"PT_INTERP of 1 byte", "", 1, -ENOEXEC},
        {"PT_INTERP of 4097 bytes", "/tmp/sh1", 4097, -ENOEXEC},
        {"PT_INTERP without its NUL", "/tmp/sh1", 8, -ENOEXEC},
        {"an interpreter that is not ELF", "/tmp/notelf", 12, -ELIBBAD},
        {"a missing interpreter", "/tmp/none", 10, -ENOENT},
    };
    char text[128];
    memset(text, 'z', sizeof text);
    CHECK_EQ(write_file("/tmp/notelf", text, sizeof text, 0755), 0l);
    for (auto &c : interps) {
        check_case("%s", c.what);
        unsigned char *img = probe_copy();
        int i = find_phdr(img, 0x6474e551);
        CHECK(i >= 0);
        unsigned char *ph = phdr(img, unsigned(i));
        memset(img + probe_size, 0, 8192);
        strcpy(reinterpret_cast<char *>(img + probe_size), c.name);
        put32(ph, 3);
        put32(ph + 4, probe_size);
        put32(ph + 16, c.filesz);
        CHECK_EQ(write_file("/tmp/elf", img, probe_size + 4098, 0755), 0l);
        CHECK_EQ(execve("/tmp/elf", argv, no_env), c.want);
    }

    // A position-independent program naming an interpreter (the dynamic header turned into
    // PT_INTERP), both the stack printer: the program goes to 0x400000 less its first p_vaddr
    // (0), the interpreter where the layout puts it, and the interpreter runs.
    check_case("a position-independent program with an interpreter");
    {
        long fd = open("/bin/exec_stack_pie", O_RDONLY);
        auto *img = static_cast<unsigned char *>(malloc(1 << 20));
        unsigned long size = 0;
        long n;
        while ((n = read(int(fd), img + size, 65536)) > 0)
            size += static_cast<unsigned long>(n);
        close(int(fd));
        int i = find_phdr(img, 2);
        CHECK(i >= 0);
        const char name[] = "/bin/exec_stack_pie";
        memcpy(img + size, name, sizeof name);
        unsigned char *ph = phdr(img, unsigned(i));
        put32(ph, 3);
        put32(ph + 4, size);
        put32(ph + 16, sizeof name);
        CHECK_EQ(write_file("/tmp/pie", img, size + sizeof name, 0755), 0l);
        char *pargv[] = {const_cast<char *>("pie"), nullptr};
        CHECK_EQ(exit_status(run("/tmp/pie", pargv)), 0);
    }

    // The writable segment given 16 bytes of file data (zeros) in a file page whose rest is not
    // zero: the rest of that page and the zero area read zero in the new program.
    check_case("bss past the file data");
    {
        unsigned char *img = probe_copy();
        int i = -1;
        for (unsigned k = 0; k < get16(img + 44); k++)
            if (get32(phdr(img, k)) == 1 && (get32(phdr(img, k) + 24) & 2))
                i = int(k);
        CHECK(i >= 0);
        unsigned char *ph = phdr(img, unsigned(i));
        unsigned long off = get32(ph + 4);
        memset(img + off, 0, 16);
        put32(ph + 16, 16);
        long tail = 0;
        for (unsigned long b = off + 16; b < ((off + 4096) & ~4095ul) && b < probe_size; b++)
            tail += img[b] != 0;
        printf("exec_checks: bss file page tail has %ld nonzero bytes\n", tail);
        CHECK(tail > 0);
        CHECK_EQ(write_file("/tmp/bss", img, probe_size, 0755), 0l);
        char *bargv[] = {const_cast<char *>("bss"), const_cast<char *>("bss"), nullptr};
        CHECK_EQ(exit_status(run("/tmp/bss", bargv)), 2);
    }

    check_case("no stack header");
    {
        unsigned char *img = probe_copy();
        put32(phdr(img, unsigned(find_phdr(img, 0x6474e551))), 0);
        CHECK_EQ(write_file("/tmp/nostack", img, probe_size, 0755), 0l);
        CHECK_EQ(exit_status(run("/tmp/nostack", argv)), 1);
    }

    // A fixed first segment over the stack: the error comes after the point of no return.
    check_case("a segment over a mapped range");
    {
        unsigned char *img = probe_copy();
        unsigned char *ph = phdr(img, unsigned(find_phdr(img, 1)));
        put32(ph + 8, 0xafbf0000 + (get32(ph + 4) & 0xfff));
        CHECK_EQ(write_file("/tmp/overlap", img, probe_size, 0755), 0l);
        CHECK_EQ(run("/tmp/overlap", argv) & 0x7f, 11);
    }
    check_case("a segment reaching the end of user space");
    {
        unsigned char *img = probe_copy();
        unsigned char *ph = phdr(img, unsigned(find_phdr(img, 1)));
        put32(ph + 20, 0xafc00000 - get32(ph + 8) + 1);
        CHECK_EQ(write_file("/tmp/huge", img, probe_size, 0755), 0l);
        CHECK_EQ(run("/tmp/huge", argv) & 0x7f, 11);
    }
}

void commit_cases()
{
    check_case("close-on-exec descriptors");
    long keep = open(PROBE, O_RDONLY), gone = open(PROBE, O_RDONLY | O_CLOEXEC);
    char kb[8], gb[8];
    snprintf(kb, sizeof kb, "%ld", keep);
    snprintf(gb, sizeof gb, "%ld", gone);
    char *argv[] = {const_cast<char *>("probe"), const_cast<char *>("fds"), kb, gb, nullptr};
    CHECK_EQ(exit_status(run(PROBE, argv)), 4);
    close(int(keep));
    close(int(gone));

    check_case("the stack grown below the strings");
    char *sargv[] = {const_cast<char *>("probe"), const_cast<char *>("stack"), nullptr};
    CHECK_EQ(exit_status(run(PROBE, sargv)), 2);

    check_case("a long program name");
    mkdir("/usr", 0755);
    mkdir("/usr/bin", 0755);
    CHECK_EQ(write_file("/usr/bin/some-long-program-name", probe_image, probe_size, 0755), 0l);
    char *largv[] = {const_cast<char *>("long"), nullptr};
    CHECK_EQ(exit_status(run("/usr/bin/some-long-program-name", largv)), 1);

    // Set-user-id 1000 on a nosuid mount and on the root, run by user 2000; an execute-only
    // file run by user 2000.
    check_case("set-user-id and unreadable files");
    mkdir("/nosuid", 0755);
    CHECK_EQ(mount("none", "/nosuid", "ramfs", MS_NOSUID, nullptr), 0l);
    const char *files[] = {"/nosuid/suid", "/tmp/suid"};
    for (const char *f : files) {
        CHECK_EQ(write_file(f, probe_image, probe_size, 0755), 0l);
        CHECK_EQ(syscall(__NR_chown, (long)f, 1000, 1000), 0l);
        CHECK_EQ(syscall(__NR_chmod, (long)f, 04755), 0l);
    }
    CHECK_EQ(write_file("/tmp/xonly", probe_image, probe_size, 0711), 0l);
    const char *as_user[] = {"/nosuid/suid", "/tmp/suid", "/tmp/xonly"};
    for (const char *f : as_user) {
        char *uargv[] = {const_cast<char *>(f), nullptr};
        long pid = fork();
        if (pid == 0) {
            syscall(__NR_setuid, 2000);
            exit(int(-execve(f, uargv, no_env)));
        }
        int status = 0;
        wait4(int(pid), &status, 0, nullptr);
        CHECK_EQ(exit_status(status), 1);
    }
}

} // namespace

int main(int, char **argv, char **envp)
{
    constexpr long ADDR_NO_RANDOMIZE = 0x40000;
    if (!(syscall(__NR_personality, -1) & ADDR_NO_RANDOMIZE)) {
        syscall(__NR_personality, ADDR_NO_RANDOMIZE);
        printf("exec_checks: again without randomisation: %ld\n", execve(argv[0], argv, envp));
        return 1;
    }
    mkdir("/tmp", 01777);
    read_probe();
    arguments();
    execveat_cases();
    scripts();
    elf_cases();
    commit_cases();
    check_case(nullptr);
    return check_summary("exec_checks");
}

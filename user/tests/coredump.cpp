// Core dumps from user space: forked children die of dumping signals under chosen patterns,
// limits and dump modes, and the program checks what the kernel left behind.  The main case
// runs this program again with the arguments "a" and "b": it starts a second thread, maps an
// area it never touches, saves its auxiliary vector and faults with known registers
// (coredump_regs.S); the parent walks the core's notes, checks the holes, and prints the core
// base64-encoded between "core: begin" and "core: end" for the host to take apart.  Then the
// naming table, the size limits, the dump modes, the refusals of the file target, the checks of
// kernel.core_pattern writes and the pipe target.  Run as /init (it powers the console off) or
// from the suite.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/wait.h>

extern "C" {
void coredump_fault();
long coredump_spawn_thread(void *stack_top, volatile int *ready);
}

namespace {

constexpr int SIGQUIT_NR = 3, SIGSEGV_NR = 11;
constexpr int RLIMIT_CORE_NR = 4;
constexpr unsigned long PAGE = 4096;
constexpr const char *DIR = "/tmp/cores";
constexpr const char *DUMPER = "/bin/dumper";
bool as_init;
const char *self_path;

struct rlimit32 {
    unsigned cur, max;
};

long set_core_limit(unsigned v)
{
    rlimit32 r = {v, 0xffffffffu};
    return syscall(__NR_setrlimit, RLIMIT_CORE_NR, long(&r));
}
long prctl(int op, long a) { return syscall(__NR_prctl, op, a); }
constexpr int PR_SET_DUMPABLE = 4, PR_SET_NAME = 15;

// /proc/sys files.
long write_text(const char *path, const char *text)
{
    long fd = open(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return fd;
    long r = write(int(fd), text, strlen(text));
    close(int(fd));
    return r;
}
long read_text(const char *path, char *buf, unsigned long size)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = read(int(fd), buf, size - 1);
    close(int(fd));
    buf[n > 0 ? n : 0] = 0;
    return n;
}
long set_pattern(const char *p) { return write_text("/proc/sys/kernel/core_pattern", p); }
void set_uses_pid(int v) { write_text("/proc/sys/kernel/core_uses_pid", v ? "1" : "0"); }

// A whole file into a new buffer (its length in *len), or null.
unsigned char *slurp(const char *path, unsigned long *len)
{
    struct stat64 st;
    if (stat64(path, &st) < 0)
        return nullptr;
    unsigned long n = (unsigned long)st.st_size;
    auto *buf = static_cast<unsigned char *>(malloc(n + 1));
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    unsigned long got = 0;
    while (got < n) {
        long r = read(int(fd), buf + got, n - got);
        if (r <= 0)
            break;
        got += (unsigned long)r;
    }
    close(int(fd));
    *len = got;
    return buf;
}

// 10 ms of sleep.
void nap()
{
    old_timespec32 t = {0, 10000000};
    nanosleep(&t, nullptr);
}

bool exists(const char *path)
{
    struct stat64 st;
    return stat64(path, &st) == 0;
}

// Removes every entry of a directory (no subdirectories are made in it).
void clear_dir(const char *dir)
{
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    char buf[1024];
    for (;;) {
        long n = getdents64(int(fd), buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..")) {
                char path[160];
                snprintf(path, sizeof path, "%s/%s", dir, d->d_name);
                unlink(path);
            }
            off += d->d_reclen;
        }
    }
    close(int(fd));
}

// The number of entries of a directory, "." and ".." left out.
int count_entries(const char *dir)
{
    long fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    char buf[1024];
    int count = 0;
    for (;;) {
        long n = getdents64(int(fd), buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
                count++;
            off += d->d_reclen;
        }
    }
    close(int(fd));
    return count;
}

unsigned be32(const unsigned char *p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }
unsigned be16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }

// ---- the children ----

// What a dumping child does before it dies of SIGQUIT.
struct child_setup {
    const char *dir;     // its working directory
    const char *comm;    // its command name (null: unchanged)
    long core_limit;     // RLIMIT_CORE (-1: unlimited)
    int dumpable;        // prctl(PR_SET_DUMPABLE) (-1: unchanged)
    int euid;            // a new effective user id (-1: unchanged)
};

// Forks a child that dies of SIGQUIT after the set-up; its pid, and its wait status in *status.
long dump_child(const child_setup &s, int *status)
{
    flush_all();
    long pid = fork();
    if (pid == 0) {
        chdir(s.dir);
        set_core_limit(s.core_limit < 0 ? 0xffffffffu : unsigned(s.core_limit));
        if (s.comm)
            prctl(PR_SET_NAME, long(s.comm));
        if (s.euid >= 0)
            syscall(__NR_setresuid, -1, s.euid, -1);
        if (s.dumpable >= 0)
            prctl(PR_SET_DUMPABLE, s.dumpable);
        kill(int(getpid()), SIGQUIT_NR);
        rt_exit(99);
    }
    *status = -1;
    if (pid > 0)
        while (wait4(int(pid), status, 0, nullptr) == -EINTR) {
        }
    return pid;
}

bool core_bit(int status) { return (status & 0x80) != 0; }

// ---- the main core ----

constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void print_base64(const unsigned char *p, unsigned long n)
{
    char line[80];
    unsigned used = 0;
    for (unsigned long i = 0; i < n; i += 3) {
        unsigned v = unsigned(p[i]) << 16 | (i + 1 < n ? unsigned(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        line[used++] = b64[v >> 18 & 63];
        line[used++] = b64[v >> 12 & 63];
        line[used++] = i + 1 < n ? b64[v >> 6 & 63] : '=';
        line[used++] = i + 2 < n ? b64[v & 63] : '=';
        if (used == 76 || i + 3 >= n) {
            line[used] = 0;
            printf("%s\n", line);
            used = 0;
        }
    }
}

// The faulting child, started as "a b": a second thread, an untouched area, the saved vector.
[[noreturn]] void faulting_child()
{
    // The vector as the process sees it, for the parent to compare with the core's.
    long fd = open("auxv", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    long src = open("/proc/self/auxv", O_RDONLY);
    char buf[512];
    long n = src >= 0 ? read(int(src), buf, sizeof buf) : -1;
    if (fd >= 0 && n > 0)
        write(int(fd), buf, (unsigned long)n);
    close(int(fd));
    close(int(src));
    // Three pages of which only the first is touched: the other two are holes in the core.  The
    // area is executable too, so that it stays apart from the other anonymous areas.
    long holes = mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if ((unsigned long)holes < (unsigned long)-4095)
        *reinterpret_cast<volatile char *>(holes) = 0x33;
    long stack = mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    static volatile int ready;
    if ((unsigned long)stack < (unsigned long)-4095 &&
        coredump_spawn_thread(reinterpret_cast<char *>(stack) + 4 * PAGE - 64, &ready) > 0)
        while (!ready)
            syscall(__NR_sched_yield);
    coredump_fault();
    rt_exit(98);
}

struct note_view {
    unsigned type;
    const char *name;
    const unsigned char *desc;
    unsigned descsz;
};

// The notes of the core in order (at most max).
int core_notes(const unsigned char *core, unsigned long len, note_view *notes, int max)
{
    if (len < 52 + 32)
        return 0;
    unsigned phoff = be32(core + 28);
    const unsigned char *ph = core + phoff;
    if (be32(ph) != 4)
        return 0;
    unsigned off = be32(ph + 4), size = be32(ph + 16);
    if (off + size > len)
        return 0;
    int n = 0;
    for (unsigned pos = off; pos + 12 <= off + size && n < max;) {
        unsigned namesz = be32(core + pos), descsz = be32(core + pos + 4), type = be32(core + pos + 8);
        notes[n].type = type;
        notes[n].name = reinterpret_cast<const char *>(core + pos + 12);
        notes[n].desc = core + pos + 12 + ((namesz + 3) & ~3u);
        notes[n].descsz = descsz;
        n++;
        pos += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
    }
    return n;
}

void main_core()
{
    check_case("main core");
    char dir[64];
    snprintf(dir, sizeof dir, "%s/main", DIR);
    mkdir(dir, 0755);
    clear_dir(dir);
    CHECK_EQ(set_pattern("core"), 4L);
    set_uses_pid(1);
    flush_all();
    long pid = fork();
    if (pid == 0) {
        chdir(dir);
        set_core_limit(0xffffffffu);
        char a[] = "a", b[] = "b";
        char *argv[] = {a, b, nullptr};
        char *envp[] = {nullptr};
        execve(self_path, argv, envp);
        rt_exit(97);
    }
    int status = -1;
    while (wait4(int(pid), &status, 0, nullptr) == -EINTR) {
    }
    CHECK_EQ(status & 0x7f, SIGSEGV_NR);
    CHECK(core_bit(status));
    printf("coredump: the faulting child ended with status 0x%x\n", status);
    char path[96];
    snprintf(path, sizeof path, "%s/core.%ld", dir, pid);
    struct stat64 st;
    CHECK_EQ(stat64(path, &st), 0L);
    CHECK_EQ(st.st_mode & 07777, 0600u);
    // The untouched areas are holes: fewer blocks than the length needs.
    CHECK(st.st_blocks * 512 < (unsigned long long)st.st_size);
    printf("coredump: core.%ld: %lld bytes, %llu allocated\n", pid, (long long)st.st_size,
           (unsigned long long)st.st_blocks * 512);
    unsigned long len = 0;
    unsigned char *core = slurp(path, &len);
    CHECK(core != nullptr);
    if (!core)
        return;
    CHECK_EQ(len, (unsigned long)st.st_size);
    CHECK_EQ(memcmp(core, "\x7f" "ELF\x01\x02\x01", 7), 0);
    CHECK_EQ(be16(core + 16), 4u);  // ET_CORE
    CHECK_EQ(be16(core + 18), 20u); // the PowerPC
    note_view notes[16];
    int n = core_notes(core, len, notes, 16);
    static const unsigned order[] = {1, 3, 0x53494749, 6, 0x46494c45, 2, 1, 2};
    CHECK_EQ(n, 8);
    for (int i = 0; i < n && i < 8; i++) {
        CHECK_EQ(notes[i].type, order[i]);
        CHECK_EQ(strcmp(notes[i].name, "CORE"), 0);
    }
    if (n >= 8) {
        const unsigned char *prs = notes[0].desc;
        CHECK_EQ(notes[0].descsz, 268u);
        CHECK_EQ(be32(prs), unsigned(SIGSEGV_NR));
        CHECK_EQ(be16(prs + 12), unsigned(SIGSEGV_NR));
        CHECK_EQ(be32(prs + 24), unsigned(pid));     // the faulting thread is the leader
        CHECK_EQ(be32(prs + 28), unsigned(getpid())); // its parent
        for (unsigned r = 14; r < 32; r++)
            CHECK_EQ(be32(prs + 72 + 4 * r), 0xc0de0000u + r);
        CHECK_EQ(be32(prs + 72 + 4 * 35), 0x12345678u); // CTR
        CHECK_EQ(be32(prs + 72 + 4 * 41), 0xf00u);      // DAR
        CHECK_EQ(be32(prs + 264), 1u);                  // FP valid
        const unsigned char *ps = notes[1].desc;
        CHECK_EQ(notes[1].descsz, 128u);
        CHECK_EQ(ps[1], (unsigned char)'R');
        CHECK_EQ(be32(ps + 16), unsigned(pid));
        CHECK_EQ(memcmp(ps + 48, "a b \0", 5), 0);
        printf("coredump: PRPSINFO state %c, arguments \"%s\"\n", ps[1], reinterpret_cast<const char *>(ps + 48));
        const unsigned char *si = notes[2].desc;
        CHECK_EQ(notes[2].descsz, 128u);
        CHECK_EQ(be32(si), unsigned(SIGSEGV_NR));
        CHECK_EQ(be32(si + 12), 0xf00u); // the fault address
        // The vector the process read from /proc/self/auxv.
        char apath[96];
        snprintf(apath, sizeof apath, "%s/auxv", dir);
        unsigned long alen = 0;
        unsigned char *auxv = slurp(apath, &alen);
        CHECK(auxv != nullptr);
        CHECK_EQ(notes[3].descsz, (unsigned)alen);
        if (auxv)
            CHECK_EQ(memcmp(notes[3].desc, auxv, alen), 0);
        // The program itself is among the mapped files, from page offset 0.
        const unsigned char *f = notes[4].desc;
        unsigned count = be32(f);
        CHECK(count >= 1);
        CHECK_EQ(be32(f + 4), 4096u);
        const char *names = reinterpret_cast<const char *>(f + 8 + 12 * count);
        bool found = false;
        for (unsigned i = 0; i < count; i++) {
            if (!strcmp(names, self_path) && be32(f + 8 + 12 * i + 8) == 0)
                found = true;
            names += strlen(names) + 1;
        }
        CHECK(found);
        CHECK_EQ(notes[5].descsz, 264u);
        CHECK_EQ(memcmp(notes[5].desc + 14 * 8, "\x40\x04\0\0\0\0\0\0", 8), 0); // f14 = 2.5
        // The second thread: its own id and registers.
        const unsigned char *prs2 = notes[6].desc;
        CHECK(be32(prs2 + 24) != unsigned(pid));
        CHECK_EQ(be32(prs2 + 72 + 4 * 20), 0xbeef0014u);
        CHECK_EQ(be32(prs2 + 72 + 4 * 31), 0xbeef001fu);
    }
    // The first area starts at a page boundary of the file.
    unsigned phnum = be16(core + 44);
    CHECK(phnum >= 3);
    CHECK_EQ(be32(core + 52 + 32 + 4) % 4096, 0u);
    printf("core: begin\n");
    print_base64(core, len);
    printf("core: end\n");
    clear_dir(dir);
    check_case(nullptr);
}

// ---- names ----

struct name_case {
    const char *pattern;
    int uses_pid;
    const char *comm;
    const char *name; // "%ld" takes the child's pid
};
constexpr name_case name_cases[] = {
    {"core", 1, nullptr, "core.%ld"},
    {"core.%p", 1, nullptr, "core.%ld"},
    {"core", 0, nullptr, "core"},
    {"c-%e", 0, "a/b", "c-a!b"},
    {"c-%e", 0, ".", "c-!"},
    {"c-%e", 0, "..", "c-!."},
    {"c-%q-x", 0, nullptr, "c--x"},
    {"c-%s-%", 0, nullptr, "c-3-"},
    {"%%-%d-%c", 0, nullptr, "%-1-4294967295"},
    {"c.%i.%P", 0, nullptr, "c.%ld.%ld"},
};

void names()
{
    char dir[64];
    snprintf(dir, sizeof dir, "%s/names", DIR);
    mkdir(dir, 0755);
    for (const name_case &c : name_cases) {
        check_case("name %s uses_pid %d comm %s", c.pattern, c.uses_pid, c.comm ? c.comm : "-");
        clear_dir(dir);
        CHECK_EQ(set_pattern(c.pattern), long(strlen(c.pattern)));
        set_uses_pid(c.uses_pid);
        int status;
        long pid = dump_child({dir, c.comm, -1, -1, -1}, &status);
        CHECK_EQ(status & 0x7f, SIGQUIT_NR);
        CHECK(core_bit(status));
        char want[96], path[160];
        snprintf(want, sizeof want, c.name, pid, pid);
        snprintf(path, sizeof path, "%s/%s", dir, want);
        CHECK(exists(path));
        CHECK_EQ(count_entries(dir), 1);
        printf("coredump: pattern \"%s\" gives \"%s\"\n", c.pattern, exists(path) ? want : "?");
    }
    clear_dir(dir);
    set_uses_pid(0);
    check_case(nullptr);
}

// ---- limits, modes and refusals ----

void limits()
{
    char dir[64];
    snprintf(dir, sizeof dir, "%s/limits", DIR);
    mkdir(dir, 0755);
    CHECK_EQ(set_pattern("core"), 4L);
    set_uses_pid(0);
    char path[96];
    snprintf(path, sizeof path, "%s/core", dir);
    struct limit_case {
        long limit;
        bool file;
    };
    static const limit_case cases[] = {{0, false}, {4095, false}, {4096, true}, {-1, true}};
    for (const limit_case &c : cases) {
        check_case("RLIMIT_CORE %ld", c.limit);
        clear_dir(dir);
        int status;
        dump_child({dir, nullptr, c.limit, -1, -1}, &status);
        CHECK_EQ(status & 0x7f, SIGQUIT_NR);
        CHECK_EQ(exists(path), c.file);
        CHECK_EQ(core_bit(status), c.file);
        struct stat64 st = {};
        stat64(path, &st);
        if (c.limit == 4096)
            CHECK(st.st_size > 0 && st.st_size <= 4096); // cut at the limit
        printf("coredump: RLIMIT_CORE %ld: %s, status 0x%x\n", c.limit, c.file ? "core written" : "no core", status);
    }
    check_case("dumpable 0");
    clear_dir(dir);
    int status;
    dump_child({dir, nullptr, -1, 0, -1}, &status);
    CHECK_EQ(status & 0x7f, SIGQUIT_NR);
    CHECK(!core_bit(status));
    CHECK_EQ(count_entries(dir), 0);

    // An existing name is replaced by a new file; another link to the old one keeps it.
    check_case("existing file");
    clear_dir(dir);
    long fd = open(path, O_WRONLY | O_CREAT, 0644);
    write(int(fd), "old", 3);
    close(int(fd));
    char other[96];
    snprintf(other, sizeof other, "%s/other", dir);
    CHECK_EQ(link(path, other), 0L);
    dump_child({dir, nullptr, -1, -1, -1}, &status);
    CHECK(core_bit(status));
    struct stat64 st = {}, ost = {};
    stat64(path, &st);
    stat64(other, &ost);
    CHECK(st.st_size > 4096);
    CHECK_EQ(st.st_nlink, 1u);
    CHECK_EQ(ost.st_size, 3LL);
    CHECK(st.st_ino != ost.st_ino);
    printf("coredump: an existing core of 3 bytes was replaced by one of %lld\n", (long long)st.st_size);

    // A file-creation mask that takes the owner's write bit makes a core file whose permissions
    // are not the owner-only ones the dump needs: it is refused and nothing is written to it.
    check_case("umask 0277");
    clear_dir(dir);
    constexpr long NR_UMASK = 60;
    long old_mask = syscall(NR_UMASK, 0277);
    dump_child({dir, nullptr, -1, -1, -1}, &status);
    CHECK_EQ(syscall(NR_UMASK, old_mask), 0277L);
    CHECK_EQ(status & 0x7f, SIGQUIT_NR);
    CHECK(!core_bit(status));
    struct stat64 mst = {};
    CHECK(stat64(path, &mst) != 0 || mst.st_size == 0);
    printf("coredump: with umask 0277: %s, status 0x%x\n", core_bit(status) ? "core written" : "no core", status);

    clear_dir(dir);
    check_case(nullptr);
}

// Dump mode 2: a process whose credentials changed dumps as root, only to an absolute name,
// and nothing is unlinked for it.
void suid_mode()
{
    char dir[64], path[96];
    snprintf(dir, sizeof dir, "%s/mode2", DIR);
    mkdir(dir, 0755);
    clear_dir(dir);
    snprintf(path, sizeof path, "%s/core", dir);
    CHECK_EQ(set_pattern("core"), 4L);
    CHECK_EQ(write_text("/proc/sys/fs/suid_dumpable", "2"), 1L); // warns: the pattern is relative
    int status;
    check_case("mode 2 relative");
    dump_child({dir, nullptr, -1, -1, 1000}, &status);
    CHECK_EQ(status & 0x7f, SIGQUIT_NR);
    CHECK(!core_bit(status));
    CHECK_EQ(count_entries(dir), 0);
    check_case("mode 2 existing");
    long fd = open(path, O_WRONLY | O_CREAT, 0600);
    write(int(fd), "keep", 4);
    close(int(fd));
    CHECK_EQ(set_pattern(path), long(strlen(path)));
    dump_child({dir, nullptr, -1, -1, 1000}, &status);
    CHECK(!core_bit(status));
    struct stat64 st = {};
    stat64(path, &st);
    CHECK_EQ(st.st_size, 4LL);
    check_case("mode 2 fresh");
    unlink(path);
    dump_child({dir, nullptr, -1, -1, 1000}, &status);
    CHECK(core_bit(status));
    stat64(path, &st);
    CHECK(st.st_size > 4096);
    CHECK_EQ(st.st_uid, 0u);
    printf("coredump: mode 2 wrote %lld bytes owned by uid %u\n", (long long)st.st_size, st.st_uid);
    CHECK_EQ(write_text("/proc/sys/fs/suid_dumpable", "0"), 1L);
    clear_dir(dir);
    check_case(nullptr);
}

// ---- kernel.core_pattern and the other sysctls ----

void sysctls()
{
    char buf[200];
    check_case("sysctl defaults");
    CHECK(read_text("/proc/sys/kernel/core_modes", buf, sizeof buf) > 0);
    CHECK_EQ(strcmp(buf, "file\npipe\nsocket\n"), 0);
    CHECK(write_text("/proc/sys/kernel/core_modes", "file") < 0); // read-only
    CHECK(read_text("/proc/sys/kernel/core_file_note_size_limit", buf, sizeof buf) > 0);
    CHECK_EQ(strcmp(buf, "4194304\n"), 0);
    CHECK(read_text("/proc/sys/kernel/core_pipe_limit", buf, sizeof buf) > 0);
    CHECK_EQ(strcmp(buf, "0\n"), 0);
    check_case("sysctl bounds");
    struct bound_case {
        const char *file, *value;
        long result;
    };
    static const bound_case bounds[] = {
        {"core_file_note_size_limit", "4194303", -long(EINVAL)},
        {"core_file_note_size_limit", "16777217", -long(EINVAL)},
        {"core_file_note_size_limit", "16777216", 8},
        {"core_file_note_size_limit", "4194304", 7},
        {"core_sort_vma", "2", -long(EINVAL)},
        {"core_sort_vma", "0", 1},
        {"core_pipe_limit", "-1", -long(EINVAL)},
        {"core_pipe_limit", "0", 1},
    };
    for (const bound_case &b : bounds) {
        char path[96];
        snprintf(path, sizeof path, "/proc/sys/kernel/%s", b.file);
        CHECK_EQ(write_text(path, b.value), b.result);
    }
    CHECK_EQ(write_text("/proc/sys/fs/suid_dumpable", "3"), -long(EINVAL));

    check_case("core_pattern writes");
    CHECK_EQ(set_pattern("core"), 4L);
    CHECK_EQ(set_pattern("@relative/path"), -long(EINVAL));
    read_text("/proc/sys/kernel/core_pattern", buf, sizeof buf);
    CHECK_EQ(strcmp(buf, "core\n"), 0);
    CHECK_EQ(set_pattern("@@/run/sock"), 11L);
    read_text("/proc/sys/kernel/core_pattern", buf, sizeof buf);
    CHECK_EQ(strcmp(buf, "@@/run/sock\n"), 0);
    CHECK_EQ(set_pattern("@/run/../sock"), -long(EINVAL));
    CHECK_EQ(set_pattern("@/.."), -long(EINVAL));
    CHECK_EQ(set_pattern("@../x"), -long(EINVAL));
    CHECK_EQ(set_pattern("@@"), -long(EINVAL));
    char longpath[120];
    longpath[0] = '@';
    longpath[1] = '/';
    for (int i = 2; i < 109; i++)
        longpath[i] = 'x';
    longpath[109] = 0; // a path of 108 bytes
    CHECK_EQ(set_pattern(longpath), -long(EINVAL));
    longpath[108] = 0; // 107 bytes
    CHECK_EQ(set_pattern(longpath), 108L);
    read_text("/proc/sys/kernel/core_pattern", buf, sizeof buf);
    CHECK_EQ(strncmp(buf, longpath, 108), 0);
    // A longer pattern keeps its first 127 characters.
    char big[200];
    memset(big, 'p', 150);
    big[150] = 0;
    set_pattern(big);
    CHECK_EQ(read_text("/proc/sys/kernel/core_pattern", buf, sizeof buf), 128L);

    // Socket patterns: the path check at dump time, and no socket bound at the path.
    check_case("socket targets");
    int status;
    CHECK_EQ(set_pattern("@/run/a b"), 9L);
    dump_child({"/", nullptr, -1, -1, -1}, &status);
    CHECK_EQ(status & 0x7f, SIGQUIT_NR);
    CHECK(!core_bit(status));
    CHECK_EQ(set_pattern("@@/run/sock"), 11L);
    dump_child({"/", nullptr, -1, -1, -1}, &status);
    CHECK(!core_bit(status));
    CHECK_EQ(set_pattern("core"), 4L);
    printf("coredump: core_pattern writes checked\n");
    check_case(nullptr);
}

// ---- the pipe target ----

// The helper: records its arguments and the dump it reads on its standard input.
[[noreturn]] void dumper(int argc, char **argv)
{
    char path[96];
    snprintf(path, sizeof path, "%s/pipe/args", DIR);
    long fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 1; i < argc; i++) {
        write(int(fd), argv[i], strlen(argv[i]));
        write(int(fd), i + 1 < argc ? " " : "\n", 1);
    }
    close(int(fd));
    snprintf(path, sizeof path, "%s/pipe/core", DIR);
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static char buf[4096];
    long n;
    while ((n = read(0, buf, sizeof buf)) > 0)
        write(int(fd), buf, (unsigned long)n);
    close(int(fd));
    // The dump is all here (the kernel may not wait for the helper, so the parent waits for this).
    snprintf(path, sizeof path, "%s/pipe/done", DIR);
    close(int(open(path, O_WRONLY | O_CREAT, 0644)));
    // Wait for the go-ahead when asked to, so that the dump stays in progress.
    if (argc > 4 && !strcmp(argv[4], "hold")) {
        snprintf(path, sizeof path, "%s/pipe/go", DIR);
        for (int i = 0; i < 500 && !exists(path); i++)
            nap();
    }
    rt_exit(0);
}

void pipes()
{
    char dir[64], path[128], buf[256];
    snprintf(dir, sizeof dir, "%s/pipe", DIR);
    mkdir(dir, 0755);
    clear_dir(dir);
    int status;
    // A process whose core limit is 1 is taken for a helper and never dumped.
    check_case("pipe limit 1");
    snprintf(path, sizeof path, "|%s %%p %%e %%%%", DUMPER);
    CHECK(set_pattern(path) > 0);
    dump_child({dir, nullptr, 1, -1, -1}, &status);
    CHECK_EQ(status & 0x7f, SIGQUIT_NR);
    CHECK(!core_bit(status));
    CHECK_EQ(count_entries(dir), 0);

    // The helper runs with the dumper's pid, its command name and "%", and reads the dump on
    // its standard input, whatever the core limit.
    check_case("pipe helper");
    long pid = dump_child({dir, "piped", 0, -1, -1}, &status);
    snprintf(path, sizeof path, "%s/done", dir);
    for (int i = 0; i < 500 && !exists(path); i++)
        nap();
    snprintf(path, sizeof path, "%s/args", dir);
    if (!exists(path)) {
        printf("coredump: the pipe helper did not start\n");
        CHECK_EQ(set_pattern("core"), 4L);
        check_case(nullptr);
        return;
    }
    CHECK(core_bit(status));
    read_text(path, buf, sizeof buf);
    char want[64];
    snprintf(want, sizeof want, "%ld piped %%\n", pid);
    CHECK_EQ(strcmp(buf, want), 0);
    if (char *nl = strchr(buf, '\n'))
        *nl = 0;
    printf("coredump: the helper was started with \"%s\"\n", buf);
    snprintf(path, sizeof path, "%s/core", dir);
    unsigned long len = 0;
    unsigned char *core = slurp(path, &len);
    CHECK(core && len > 4096);
    if (core) {
        CHECK_EQ(memcmp(core, "\x7f" "ELF", 4), 0);
        // Through a pipe the holes arrive as zero bytes: the file is as long as the headers say.
        unsigned phnum = be16(core + 44);
        unsigned long end = 0;
        for (unsigned i = 1; i < phnum; i++) {
            const unsigned char *ph = core + 52 + 32 * i;
            unsigned long e = be32(ph + 4) + be32(ph + 16);
            if (e > end)
                end = e;
        }
        CHECK_EQ(len, end);
        printf("coredump: %lu bytes arrived through the pipe\n", len);
    }

    // With kernel.core_pipe_limit 1 a second dump is skipped while one is in progress.
    check_case("core_pipe_limit");
    clear_dir(dir);
    CHECK_EQ(write_text("/proc/sys/kernel/core_pipe_limit", "1"), 1L);
    snprintf(path, sizeof path, "|%s %%p %%e %%%% hold", DUMPER);
    CHECK(set_pattern(path) > 0);
    flush_all();
    long first = fork();
    if (first == 0) {
        set_core_limit(0);
        kill(int(getpid()), SIGQUIT_NR);
        rt_exit(99);
    }
    snprintf(path, sizeof path, "%s/args", dir);
    for (int i = 0; i < 500 && !exists(path); i++)
        nap();
    dump_child({dir, nullptr, 0, -1, -1}, &status);
    CHECK(!core_bit(status));
    snprintf(path, sizeof path, "%s/go", dir);
    close(int(open(path, O_WRONLY | O_CREAT, 0644)));
    while (wait4(int(first), &status, 0, nullptr) == -EINTR) {
    }
    CHECK(core_bit(status));
    CHECK_EQ(write_text("/proc/sys/kernel/core_pipe_limit", "0"), 1L);
    CHECK_EQ(set_pattern("core"), 4L);
    clear_dir(dir);
    check_case(nullptr);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 1 && !strcmp(argv[0], "a"))
        faulting_child();
    if (argc >= 1 && !strcmp(argv[0], DUMPER))
        dumper(argc, argv);
    self_path = argv[0];
    as_init = getpid() == 1;
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, nullptr);
    mkdir("/tmp", 01777);
    mkdir(DIR, 0755);
    CHECK_EQ(mount("tmpfs", DIR, "tmpfs", 0, nullptr), 0L);
    sysctls();
    main_core();
    names();
    limits();
    suid_mode();
    pipes();
    umount2(DIR, 0);
    int status = check_summary("coredump");
    if (as_init) {
        long r = rt_power_off();
        printf("coredump: reboot failed: %ld\n", r);
    }
    return status;
}

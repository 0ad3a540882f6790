// Speed of wiisim's processor: CPU-bound guest loops on one host core, in guest instructions
// per second (the median of several runs) by wall time and by the processor time the run used,
// in real mode, through a BAT and through the page table, each with the host's load average as
// it was measured (the figures are of a shared machine); then the same loops as user programs, timed as whole runs of `wiisim --user` and
// of qemu-ppc (a black box, when installed), with the ratio of their wall times; then the cost
// of the USB controllers' schedules to a computing guest.  Not a test: prints its figures
// (`make bench`, or build/sim/sim/wiisim-bench [INSTRUCTIONS [LOOP]], LOOP a word of the
// loops' names to run only those, or of a name and its mode, "back) (BAT", for one of them).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/cpu/cpu.h"

extern char **environ;

namespace {

class bench_bus final : public sim::phys_bus {
public:
    std::vector<uint8_t> mem = std::vector<uint8_t>(32 << 20);
    uint8_t *ram(uint32_t pa) override { return pa < mem.size() ? &mem[pa] : nullptr; }
    bool mmio_read(uint32_t, unsigned, uint32_t &) override { return false; }
    bool mmio_write(uint32_t, unsigned, uint32_t) override { return false; }
    void w32(uint32_t pa, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            mem[pa + i] = uint8_t(v >> (24 - 8 * i));
    }
};

// A loop at `code` (its body ends with bdnz back to its start; CTR holds the count, r3 a data
// pointer, r1 a stack pointer, r6 all ones), and an optional function one page further on.
struct workload {
    const char *name;
    std::vector<uint32_t> code;
    std::vector<uint32_t> far; // at code + 0x1000
    unsigned per_pass;         // instructions of one pass
    bool user = true;          // also timed as a user program (its loop ends with bdnz)
};

const workload workloads[] = {
    {"integer ALU loop (add, rotate, logic, compare, bdnz)",
     {0x7ca52214 /* add 5,5,4 */, 0x54a6083e /* rlwinm 6,5,1,0,31 */, 0x7cc63278 /* xor 6,6,6 */,
      0x7ca53378 /* or 5,5,6 */, 0x2c050000 /* cmpwi 5,0 */, 0x38e70001 /* addi 7,7,1 */,
      0x4200ffe8 /* bdnz -24 */},
     {},
     7},
    {"memory loop (load, add, store, bdnz)",
     {0x80a30000 /* lwz 5,0(3) */, 0x38a50001 /* addi 5,5,1 */, 0x90a30000 /* stw 5,0(3) */,
      0x80c30004 /* lwz 6,4(3) */, 0x7cc62a14 /* add 6,6,5 */, 0x90c30004 /* stw 6,4(3) */,
      0x4200ffe8 /* bdnz -24 */},
     {},
     7},
    {"call loop in one page (bl, blr, mflr/mtlr, stwu frame)",
     {0x48000009 /* bl +8 */, 0x4200fffc /* bdnz -4 */, 0x9421fff0 /* stwu 1,-16(1) */,
      0x7c0802a6 /* mflr 0 */, 0x90010014 /* stw 0,20(1) */, 0x80010014 /* lwz 0,20(1) */,
      0x7c0803a6 /* mtlr 0 */, 0x38210010 /* addi 1,1,16 */, 0x4e800020 /* blr */},
     {},
     9},
    {"calls across pages (bl to the next page, blr back)",
     {0x48001001 /* bl +0x1000 */, 0x4200fffc /* bdnz -4 */},
     {0x9421fff0 /* stwu 1,-16(1) */, 0x7c0802a6 /* mflr 0 */, 0x90010014 /* stw 0,20(1) */,
      0x80010014 /* lwz 0,20(1) */, 0x7c0803a6 /* mtlr 0 */, 0x38210010 /* addi 1,1,16 */,
      0x4e800020 /* blr */},
     9},
    // The kernel's delay loop: time-base reads until a span has passed (here never: r6 is all
    // ones), so it runs as long as the run does; its time base is virtual, so not a user program.
    {"time-base spin (mftb, subtract, compare, blt)",
     {0x7cac42e6 /* mftb 5 */, 0x7ca42850 /* sub 5,5,4 */, 0x7c053040 /* cmplw 5,6 */, 0x4180fff4 /* blt -12 */},
     {},
     4,
     false},
};

enum mode { REAL, BAT, PAGED };
const char *const mode_names[] = {"(real mode)", "(BAT)", "(page table)"};

constexpr uint32_t CODE = 0x3000, DATA = 0x10000, STACK = 0x100000, HTAB = 0x400000;

// A page-table entry mapping ea (segment register VSID vsid) to pa, read/write.
void map_page(bench_bus &bus, uint32_t ea, uint32_t vsid, uint32_t pa)
{
    uint32_t hash = ((vsid & 0x7ffff) ^ ((ea >> 12) & 0xffff)) & 0x7ffff;
    uint32_t pteg = HTAB | (hash & 0x3ff) << 6;
    for (uint32_t pte = pteg; pte < pteg + 64; pte += 8)
        if (!(bus.mem[pte] & 0x80)) {
            bus.w32(pte, 0x80000000 | vsid << 7 | ((ea >> 22) & 0x3f));
            bus.w32(pte + 4, pa | 2);
            return;
        }
}

// Guest instructions per second of one run of n instructions, by wall time and by the
// processor time the run used (on a shared host the wall time also counts others' turns).
struct speed {
    double wall, cpu;
};
speed measure(const workload &w, mode m, uint64_t n, bool interpret)
{
    bench_bus bus;
    sim::event_clock clock;
    sim::cpu_config cfg;
    cfg.interpret = interpret;
    sim::cpu proc(bus, clock, cfg);
    for (size_t i = 0; i < w.code.size(); i++)
        bus.w32(CODE + 4 * uint32_t(i), w.code[i]);
    for (size_t i = 0; i < w.far.size(); i++)
        bus.w32(CODE + 0x1000 + 4 * uint32_t(i), w.far[i]);
    sim::cpu_state &s = proc.state();
    // Effective addresses: real mode as physical; BAT: 256 MiB at 0xc0000000 -> 0, the
    // kernel's boot BATs; page table: segment 4, one PTE per page used.
    uint32_t base = m == REAL ? 0 : m == BAT ? 0xc0000000 : 0x40000000;
    s.msr = 0x1000 | 0x2000 | (m != REAL ? 0x30 : 0);
    s.hid0 = 0xc000;
    if (m == BAT) {
        s.ibat[0][0] = s.dbat[0][0] = 0xc0001ffe;
        s.ibat[0][1] = s.dbat[0][1] = 0x00000002;
    } else if (m == PAGED) {
        s.sdr1 = HTAB;
        s.sr[4] = 0x123;
        for (uint32_t pa : {CODE, CODE + 0x1000, DATA, STACK - 0x1000, STACK})
            map_page(bus, base + pa, 0x123, pa);
    }
    s.pc = base + CODE;
    s.gpr[1] = base + STACK;
    s.gpr[3] = base + DATA;
    s.gpr[6] = 0xffffffff;
    s.ctr = 0xffffffff;
    bool faulted = false; // a loop that faults measures exception entry, not the loop
    proc.exception_hook = [&](uint32_t, uint32_t, uint32_t) {
        faulted = true;
        proc.request_stop();
        return true;
    };
    auto t0 = std::chrono::steady_clock::now();
    double c0 = sim::process_cpu_seconds();
    proc.run(n);
    auto t1 = std::chrono::steady_clock::now();
    double c1 = sim::process_cpu_seconds();
    if (faulted) {
        std::fprintf(stderr, "wiisim-bench: %s %s took an exception\n", w.name, mode_names[m]);
        std::exit(1);
    }
    double done = double(proc.instructions());
    return {done / std::chrono::duration<double>(t1 - t0).count(), c1 > c0 ? done / (c1 - c0) : 0.0};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The host's 1-, 5- and 15-minute load averages, as /proc/loadavg gives them.
std::string load_average()
{
    char buf[128] = {};
    FILE *f = std::fopen("/proc/loadavg", "r");
    if (!f)
        return "unknown";
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string s(buf, n);
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; field++)
        end = s.find(' ', end + (field ? 1 : 0));
    return s.substr(0, end);
}

// ---- the same loops as user programs ----

void put32(std::vector<uint8_t> &f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        f[at + i] = uint8_t(v >> (24 - 8 * i));
}

// A static big-endian PowerPC executable: CTR = passes, r3 = a buffer on the stack, the loop,
// then exit(0).  Code at 0x10000100 (the loop at 0x10000200), the function one page on.
// Returns the instructions it executes.  (Not for the in-page call loop, whose function
// follows its bdnz.)
uint64_t user_program(const workload &w, uint32_t passes, std::vector<uint8_t> &f)
{
    const uint32_t loop = 0x200, far = loop + 0x1000;
    f.assign(far + 4 * w.far.size() + 16, 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
    std::copy(ident, ident + sizeof ident, f.begin());
    f[16] = 0, f[17] = 2;  // executable
    f[18] = 0, f[19] = 20; // PowerPC
    put32(f, 20, 1);
    put32(f, 24, 0x10000100); // entry
    put32(f, 28, 52);         // program headers
    f[41] = 52, f[43] = 32, f[45] = 1;
    const uint32_t ph[] = {1, 0, 0x10000000, 0x10000000, uint32_t(f.size()), uint32_t(f.size()), 7, 0x1000};
    for (unsigned i = 0; i < 8; i++)
        put32(f, 52 + 4 * i, ph[i]);
    std::vector<uint32_t> pro = {0x3c000000 | passes >> 16 /* lis 0 */, 0x60000000 | (passes & 0xffff) /* ori 0,0 */,
                                 0x7c0903a6 /* mtctr 0 */, 0x3861ff00 /* addi 3,1,-256 */};
    pro.push_back(0x48000000 | ((loop - 0x100 - 4 * uint32_t(pro.size())) & 0x03fffffc)); // b loop
    for (size_t i = 0; i < pro.size(); i++)
        put32(f, 0x100 + 4 * i, pro[i]);
    for (size_t i = 0; i < w.code.size(); i++)
        put32(f, loop + 4 * i, w.code[i]);
    for (size_t i = 0; i < w.far.size(); i++)
        put32(f, far + 4 * i, w.far[i]);
    size_t end = loop + 4 * w.code.size(); // after the loop's bdnz: exit(0)
    put32(f, end, 0x38000001);             // li 0,1
    put32(f, end + 4, 0x38600000);         // li 3,0
    put32(f, end + 8, 0x44000002);         // sc
    return pro.size() + uint64_t(passes) * w.per_pass + 3;
}

// Wall time of one run of a program (stdout and stderr to /dev/null); negative on failure.
double wall(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    auto t1 = std::chrono::steady_clock::now();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    return std::chrono::duration<double>(t1 - t0).count();
}

double median_wall(const std::vector<std::string> &args, int runs)
{
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        double s = wall(args);
        if (s < 0)
            return -1;
        t.push_back(s);
    }
    return median(t);
}

// Host seconds between the guest's "spin start" and "spin end" lines in one run of wiisim
// (stdout read through a pipe as the lines come); negative on failure.
double spin_seconds(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    std::chrono::steady_clock::time_point start{}, end{};
    bool started = false, ended = false;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        text.append(buf, size_t(n));
        auto now = std::chrono::steady_clock::now();
        if (!started && text.find("baremetal: spin start") != std::string::npos)
            start = now, started = true;
        if (!ended && text.find("baremetal: spin end") != std::string::npos)
            end = now, ended = true;
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!started || !ended)
        return -1;
    return std::chrono::duration<double>(end - start).count();
}

// The bare-metal program's virtual second of computation with both USB controllers running
// (the disk's queues on the asynchronous ring, the periodic list, the keyboard's and the mouse's
// interrupt EDs polled every frame), against the same second without USB.
void usb_schedules(const std::string &wiisim, const std::string &program)
{
    if (access(program.c_str(), R_OK) != 0) {
        std::printf("USB schedules running: %s not built\n", program.c_str());
        return;
    }
    char disk[] = "/tmp/wiisim-bench-disk-XXXXXX";
    int fd = mkstemp(disk);
    if (fd < 0 || ftruncate(fd, 64 << 20) != 0) {
        std::perror("wiisim-bench: a disk image");
        return;
    }
    close(fd);
    const std::vector<std::string> common = {wiisim, "--kernel", program, "--max-instructions", "3000000000"};
    std::vector<std::string> with = common, without = common;
    with.insert(with.end(), {"--cmdline", "usb-spin", "--usb", std::string("1:storage:") + disk, "--usb",
                             "2:keyboard", "--usb", "3:mouse"});
    without.insert(without.end(), {"--cmdline", "spin"});
    std::vector<double> a, b;
    for (int i = 0; i < 5; i++) { // alternating, so that the machine's load falls on both alike
        a.push_back(spin_seconds(with));
        b.push_back(spin_seconds(without));
    }
    unlink(disk);
    double ra = median(a), rb = median(b);
    if (ra <= 0 || rb <= 0) {
        std::printf("USB schedules running: the runs failed\n");
        return;
    }
    std::printf("USB schedules running: host time x %.3f (a virtual second of computation: %.3f s with both "
                "controllers running and a disk, a keyboard and a mouse attached, %.3f s without USB; goal <= 1.05)\n",
                ra / rb, ra, rb);
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 200'000'000ull;
    const char *only = argc > 2 ? argv[2] : nullptr;
    auto chosen = [only](const workload &w) { return !only || std::strstr(w.name, only); };
    const int runs = 5;
    std::printf("wiisim processor speed, %llu guest instructions per run, median of %d runs (load average %s)\n",
                (unsigned long long)n, runs, load_average().c_str());
    for (const workload &w : workloads) {
        for (mode m : {REAL, BAT, PAGED}) {
            if (only && !std::strstr((std::string(w.name) + " " + mode_names[m]).c_str(), only))
                continue;
            // Translated and interpreted runs alternate, so that the machine's load falls on both alike.
            std::vector<double> wall, cpu, iwall, icpu;
            for (int i = 0; i < runs; i++) {
                speed v = measure(w, m, n, false);
                wall.push_back(v.wall);
                cpu.push_back(v.cpu);
                v = measure(w, m, n, true);
                iwall.push_back(v.wall);
                icpu.push_back(v.cpu);
            }
            std::printf("  %-55s %-13s %8.1f million instructions/s, %8.1f by processor time; interpreter %8.1f, "
                        "%8.1f  (load average %s)\n",
                        w.name, mode_names[m], median(wall) / 1e6, median(cpu) / 1e6, median(iwall) / 1e6,
                        median(icpu) / 1e6, load_average().c_str());
        }
    }

    // The user-mode comparison: wiisim next to this program, qemu-ppc from PATH.
    std::string self = argv[0];
    std::string wiisim = self.substr(0, self.find_last_of('/') + 1) + "wiisim";
    bool have_qemu = wall({"qemu-ppc", "-version"}) >= 0;
    std::printf("user-mode loops, whole runs (start-up included), median of 3 runs%s\n",
                have_qemu ? "" : " (qemu-ppc not installed: wiisim alone)");
    for (const workload &w : workloads) {
        if (!chosen(w) || !w.user || w.code[0] == 0x48000009)
            continue; // the in-page call loop: the cross-page one stands for calls
        std::vector<uint8_t> image;
        uint64_t count = user_program(w, uint32_t(std::min<uint64_t>(n / w.per_pass, 0x7fffffff)), image);
        char path[] = "/tmp/wiisim-bench-XXXXXX";
        int fd = mkstemp(path);
        // qemu-ppc runs only files it may execute.
        if (fd < 0 || fchmod(fd, 0700) != 0 || write(fd, image.data(), image.size()) != ssize_t(image.size())) {
            std::perror("wiisim-bench: a temporary file");
            return 1;
        }
        close(fd);
        double ws = median_wall({wiisim, "--user", path}, 3);
        double is = median_wall({wiisim, "--user", "--interpret", path}, 3);
        double qs = have_qemu ? median_wall({"qemu-ppc", "-cpu", "750cl", path}, 3) : -1;
        unlink(path);
        std::printf("  %-55s wiisim %7.3f s (%7.1f M/s)  --interpret %7.3f s (%7.1f M/s)", w.name, ws,
                    ws > 0 ? count / ws / 1e6 : 0.0, is, is > 0 ? count / is / 1e6 : 0.0);
        if (qs > 0)
            std::printf("  qemu-ppc %7.3f s (%7.1f M/s)  wiisim/qemu-ppc %.2f (interpreter %.2f)", qs, count / qs / 1e6,
                        ws / qs, is / qs);
        std::printf("\n");
    }

    // The bare-metal program of the console build, beside this build.
    usb_schedules(wiisim, self.substr(0, self.find_last_of('/') + 1) + "../../wii/tests/baremetal/baremetal.elf");
    return 0;
}

// `wiisim --user PROGRAM`: a static PowerPC ELF in flat memory, run in user mode with
// translation off and HID2 as the kernel sets it for every task (paired singles on), serving
// write (r0 = 4) and exit (r0 = 1) with the PowerPC system-call convention of the kernel's user
// interface (error: CR0[SO] set and r3 the error number).  Any other exception ends the run as
// the signal the kernel would send, with a message on stderr.  A bad command line exits with 1,
// a program that cannot be loaded with 2.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/mman.h>

#include "sim/cpu/core.h"

namespace sim {

namespace {

// User memory as one reservation of the 2 GiB below 0x80000000 at its guest addresses, each
// page readable and writable once mapped: the host gives its pages as zeros when first touched,
// so that neither the reservation nor the pages the program never touches cost anything.
// Which pages are mapped is a bitmap, likewise anonymous memory.
class flat_bus final : public phys_bus {
public:
    static constexpr uint64_t SPAN = uint64_t(1) << 31;

    flat_bus()
    {
        void *m = mmap(nullptr, SPAN, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        void *b = mmap(nullptr, SPAN >> 15, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED || b == MAP_FAILED) {
            std::perror("wiisim: user memory");
            std::abort();
        }
        mem_ = static_cast<uint8_t *>(m);
        mapped_ = static_cast<uint64_t *>(b);
    }
    ~flat_bus()
    {
        munmap(mem_, SPAN);
        munmap(mapped_, SPAN >> 15);
    }
    flat_bus(const flat_bus &) = delete;
    flat_bus &operator=(const flat_bus &) = delete;

    // Maps the pages of [lo, hi) (hi <= SPAN) that are not yet mapped, as zeros.
    void map(uint32_t lo, uint32_t hi)
    {
        if (lo >= hi)
            return;
        uint64_t first = lo >> 12, end = (uint64_t(hi) + 0xfff) >> 12;
        if (mprotect(mem_ + (first << 12), (end - first) << 12, PROT_READ | PROT_WRITE) != 0) {
            std::perror("wiisim: user memory");
            std::abort();
        }
        for (uint64_t p = first; p < end; p++)
            mapped_[p >> 6] |= uint64_t(1) << (p & 63);
    }
    // The mapped bytes from va on, contiguous up to the end of their mapping.
    uint8_t *at(uint32_t va) { return mem_ + va; }
    uint8_t *ram(uint32_t pa) override
    {
        uint32_t p = pa >> 12;
        return pa < SPAN && (mapped_[p >> 6] >> (p & 63) & 1) ? mem_ + pa : nullptr;
    }
    bool mmio_read(uint32_t, unsigned, uint32_t &) override { return false; }
    bool mmio_write(uint32_t, unsigned, uint32_t) override { return false; }

private:
    uint8_t *mem_;
    uint64_t *mapped_;
};

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Loads the PT_LOAD segments of a 32-bit big-endian PowerPC executable; returns the entry or
// an error message.
const char *load_elf(flat_bus &bus, const std::vector<uint8_t> &f, uint32_t &entry)
{
    if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0)
        return "not an ELF file";
    if (f[4] != 1 || f[5] != 2)
        return "not a 32-bit big-endian ELF file";
    if (be16(&f[18]) != 20)
        return "not a PowerPC ELF file";
    if (be16(&f[16]) != 2)
        return "not an executable";
    entry = be32(&f[24]);
    uint32_t phoff = be32(&f[28]);
    unsigned phentsize = be16(&f[42]), phnum = be16(&f[44]);
    if (phentsize < 32 || uint64_t(phoff) + uint64_t(phnum) * phentsize > f.size())
        return "program headers outside the file";
    bool loaded = false;
    uint64_t total = 0;
    for (unsigned i = 0; i < phnum; i++) {
        const uint8_t *ph = &f[phoff + i * phentsize];
        if (be32(ph) != 1)
            continue;
        uint32_t off = be32(ph + 4), va = be32(ph + 8), filesz = be32(ph + 16), memsz = be32(ph + 20);
        if (filesz > memsz || uint64_t(off) + filesz > f.size())
            return "segment outside the file";
        if (uint64_t(va) + memsz > 0x7fe00000u)
            return "segment outside user memory";
        total += memsz;
        if (total > (256u << 20))
            return "segments larger than 256 MiB";
        bus.map(va, va + memsz);
        std::memcpy(bus.at(va), f.data() + off, filesz);
        std::memset(bus.at(va) + filesz, 0, memsz - filesz); // an earlier segment may share the page
        loaded = true;
    }
    return loaded ? nullptr : "no loadable segment";
}

} // namespace

int user_main(int argc, char **argv)
{
    auto started = std::chrono::steady_clock::now();
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--user") == 0)
        i++;
    uint64_t limit = 20'000'000'000ull;
    uint32_t hid2 = HID2_PSE;
    const char *me = argc ? argv[0] : "wiisim";
    bool stats = false;
    cpu_config cfg;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        bool *flag = std::strcmp(argv[i], "--stats") == 0 ? &stats
                   : std::strcmp(argv[i], "--interpret") == 0 ? &cfg.interpret
                   : std::strcmp(argv[i], "--check-translation") == 0 ? &cfg.check_translation : nullptr;
        if (flag) {
            *flag = true;
            i--; // a flag: no value follows
            continue;
        }
        bool is_limit = std::strcmp(argv[i], "--max-instructions") == 0;
        if (!is_limit && std::strcmp(argv[i], "--hid2") != 0) {
            std::fprintf(stderr, "%s: unknown option \"%s\"\n", me, argv[i]);
            return 1;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: option %s needs a value\n", me, argv[i]);
            return 1;
        }
        const char *text = argv[i + 1];
        char *end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(text, &end, 0);
        if (!*text || *end || errno || text[0] == '-' || (!is_limit && v > 0xffffffffu)) {
            std::fprintf(stderr, "%s: option %s: not a %s: \"%s\"\n", me, argv[i],
                         is_limit ? "number" : "32-bit value", text);
            return 1;
        }
        if (is_limit)
            limit = v;
        else
            hid2 = uint32_t(v);
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: %s --user [--max-instructions N] [--hid2 VALUE] [--stats] PROGRAM\n", me);
        return 1;
    }
    const char *path = argv[i];
    FILE *fp = std::fopen(path, "rb");
    if (!fp) {
        std::fprintf(stderr, "%s: %s: %s\n", me, path, std::strerror(errno));
        return 2;
    }
    std::vector<uint8_t> image;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        image.insert(image.end(), buf, buf + n);
    std::fclose(fp);

    flat_bus bus;
    uint32_t entry;
    if (const char *err = load_elf(bus, image, entry)) {
        std::fprintf(stderr, "%s: %s: %s\n", me, path, err);
        return 2;
    }
    const uint32_t stack_top = 0x7ff00000;
    bus.map(stack_top - 0x100000, stack_top);

    event_clock clock;
    cpu proc(bus, clock, cfg);
    cpu_state &s = proc.state();
    s.pc = entry;
    s.msr = MSR_PR | MSR_FP | MSR_ME;
    s.hid0 = HID0_ICE | HID0_DCE;
    s.hid2 = hid2;
    s.gpr[1] = stack_top - 0x100; // argc = 0, argv and envp empty: zeroed words
    int status = -1;
    const char *fault = nullptr;
    proc.exception_hook = [&](uint32_t vector, uint32_t srr0, uint32_t srr1) {
        if (vector == VEC_SYSCALL) {
            s.pc = srr0;
            s.cr &= ~0x10000000u;
            if (s.gpr[0] == 4) {
                uint32_t fd = s.gpr[3], p = s.gpr[4], len = s.gpr[5];
                FILE *out = fd == 1 ? stdout : fd == 2 ? stderr : nullptr;
                uint32_t done = 0;
                for (; out && done < len; done++) {
                    uint8_t *b = bus.ram(p + done);
                    if (!b)
                        break;
                    std::fputc(*b, out);
                }
                if (!out || (done < len && done == 0)) {
                    s.gpr[3] = out ? EFAULT : EBADF;
                    s.cr |= 0x10000000u;
                } else {
                    s.gpr[3] = done;
                }
                return true;
            }
            if (s.gpr[0] == 1) {
                status = int(s.gpr[3] & 0xff);
                proc.request_stop();
                return true;
            }
            s.gpr[3] = ENOSYS;
            s.cr |= 0x10000000u;
            return true;
        }
        switch (vector) {
        case VEC_PROGRAM:
            fault = (srr1 & SRR1_TRAP) ? "trap" : (srr1 & SRR1_FP_ENABLED) ? "floating-point exception"
                    : (srr1 & SRR1_PRIVILEGED) ? "privileged instruction" : "illegal instruction";
            status = 128 + ((srr1 & SRR1_TRAP) ? 5 : (srr1 & SRR1_FP_ENABLED) ? 8 : 4);
            break;
        case VEC_ALIGNMENT: fault = "alignment"; status = 128 + 7; break;
        case VEC_MACHINE_CHECK: fault = "bus error (no memory)"; status = 128 + 11; break;
        default: fault = "exception"; status = 128 + 11; break;
        }
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: %s (vector 0x%x) at pc 0x%08x\n", me, path, fault, vector, s.pc);
        proc.request_stop();
        return true;
    };
    auto running = std::chrono::steady_clock::now();
    double running_cpu = process_cpu_seconds();
    stop_reason why = proc.run(limit);
    std::fflush(stdout);
    if (stats)
        print_run_stats(stderr, proc.instructions(),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - running).count(),
                        std::chrono::duration<double>(running - started).count(),
                        process_cpu_seconds() - running_cpu);
    if (why == stop_reason::stop_requested && status >= 0)
        return status;
    if (why == stop_reason::halted)
        std::fprintf(stderr, "%s: %s: halted at pc 0x%08x\n", me, path, s.pc);
    else if (why == stop_reason::instruction_limit)
        std::fprintf(stderr, "%s: %s: instruction limit reached at pc 0x%08x\n", me, path, s.pc);
    else
        std::fprintf(stderr, "%s: %s: stopped at pc 0x%08x\n", me, path, s.pc);
    proc.dump(stderr);
    return 125;
}

} // namespace sim

// Speed of wiisim's processor: CPU-bound guest loops on one host core, in guest instructions
// per second.  Not a test: prints its figures (`make bench` in the sim build's spirit, or run
// build/sim/sim/wiisim-bench directly).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/cpu/cpu.h"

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

struct workload {
    const char *name;
    std::vector<uint32_t> code; // at 0x3000; r3 = data pointer, r4 = large count
};

// Loop bodies end with bdnz back to the start (CTR = a large count).
const workload workloads[] = {
    {"integer ALU loop (add, rotate, logic, compare, bdnz)",
     {0x7ca52214 /* add 5,5,4 */, 0x54a6083e /* rlwinm 6,5,1,0,31 */, 0x7cc63278 /* xor 6,6,6 */,
      0x7ca53378 /* or 5,5,6 */, 0x2c050000 /* cmpwi 5,0 */, 0x38e70001 /* addi 7,7,1 */,
      0x4200ffe8 /* bdnz -24 */}},
    {"memory loop (load, add, store, bdnz)",
     {0x80a30000 /* lwz 5,0(3) */, 0x38a50001 /* addi 5,5,1 */, 0x90a30000 /* stw 5,0(3) */,
      0x80c30004 /* lwz 6,4(3) */, 0x7cc62a14 /* add 6,6,5 */, 0x90c30004 /* stw 6,4(3) */,
      0x4200ffe8 /* bdnz -24 */}},
    {"call loop (bl, blr, mflr/mtlr, stwu frame)",
     {0x48000009 /* bl +8 */, 0x4200fffc /* bdnz -4 */, 0x9421fff0 /* stwu 1,-16(1) */,
      0x7c0802a6 /* mflr 0 */, 0x90010014 /* stw 0,20(1) */, 0x80010014 /* lwz 0,20(1) */,
      0x7c0803a6 /* mtlr 0 */, 0x38210010 /* addi 1,1,16 */, 0x4e800020 /* blr */}},
};

double measure(const workload &w, bool translated, uint64_t n)
{
    bench_bus bus;
    sim::event_clock clock;
    sim::cpu_config cfg;
    sim::cpu proc(bus, clock, cfg);
    uint32_t pa = 0x3000;
    for (uint32_t insn : w.code) {
        bus.w32(pa, insn);
        pa += 4;
    }
    sim::cpu_state &s = proc.state();
    s.pc = translated ? 0xc0003000 : 0x3000;
    s.msr = 0x1000 | 0x2000 | (translated ? 0x30 : 0);
    s.hid0 = 0xc000;
    // The kernel's boot BATs: 256 MiB at 0xc0000000 -> 0.
    s.ibat[0][0] = s.dbat[0][0] = 0xc0001ffe;
    s.ibat[0][1] = s.dbat[0][1] = 0x00000002;
    s.gpr[1] = translated ? 0xc0100000 : 0x100000;
    s.gpr[3] = translated ? 0xc0010000 : 0x10000;
    s.ctr = 0xffffffff;
    auto t0 = std::chrono::steady_clock::now();
    proc.run(n);
    auto t1 = std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(t1 - t0).count();
    return double(proc.instructions()) / secs;
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 500'000'000ull;
    std::printf("wiisim processor speed, %llu guest instructions per workload\n", (unsigned long long)n);
    for (const workload &w : workloads)
        for (bool translated : {false, true}) {
            double ips = measure(w, translated, n);
            std::printf("  %-55s %-11s %8.1f million instructions/s\n", w.name,
                        translated ? "(BAT)" : "(real mode)", ips / 1e6);
        }
    return 0;
}

// Fixture of the processor tests: a RAM-only bus (16 MiB at 0; everything else is a bus error
// except one scratch device register at 0x0c000000), an event clock, and instruction encoders,
// so that each test writes a few words of code, runs them and looks at the saved state.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/cpu/cpu.h"

namespace cputest {

constexpr uint32_t RAM_SIZE = 16 << 20;
constexpr uint32_t DEVICE = 0x0c000000;

class ram_bus : public sim::phys_bus {
public:
    std::vector<uint8_t> mem = std::vector<uint8_t>(RAM_SIZE);
    uint32_t device_reg = 0;
    unsigned device_accesses = 0;
    uint8_t *ram(uint32_t pa) override { return pa < RAM_SIZE ? &mem[pa] : nullptr; }
    bool mmio_read(uint32_t pa, unsigned width, uint32_t &v) override
    {
        if (pa != DEVICE)
            return false;
        device_accesses++;
        v = device_reg;
        return true;
    }
    bool mmio_write(uint32_t pa, unsigned width, uint32_t v) override
    {
        if (pa != DEVICE)
            return false;
        device_accesses++;
        device_reg = v;
        return true;
    }
    uint32_t r32(uint32_t pa) const
    {
        return uint32_t(mem[pa]) << 24 | uint32_t(mem[pa + 1]) << 16 | uint32_t(mem[pa + 2]) << 8 | mem[pa + 3];
    }
    void w32(uint32_t pa, uint32_t v)
    {
        mem[pa] = uint8_t(v >> 24);
        mem[pa + 1] = uint8_t(v >> 16);
        mem[pa + 2] = uint8_t(v >> 8);
        mem[pa + 3] = uint8_t(v);
    }
};

// Encoders (register numbers and fields as in the assembler).
inline uint32_t D(unsigned op, unsigned d, unsigned a, uint32_t imm) { return op << 26 | d << 21 | a << 16 | (imm & 0xffff); }
inline uint32_t X(unsigned d, unsigned a, unsigned b, unsigned xo, unsigned rc = 0) { return 31u << 26 | d << 21 | a << 16 | b << 11 | xo << 1 | rc; }
inline uint32_t addi(unsigned d, unsigned a, int imm) { return D(14, d, a, uint32_t(imm)); }
inline uint32_t li(unsigned d, int imm) { return addi(d, 0, imm); }
inline uint32_t lis(unsigned d, uint32_t imm) { return D(15, d, 0, imm); }
inline uint32_t ori(unsigned a, unsigned s, uint32_t imm) { return D(24, s, a, imm); }
inline uint32_t lwz(unsigned d, unsigned a, int off) { return D(32, d, a, uint32_t(off)); }
inline uint32_t stw(unsigned s, unsigned a, int off) { return D(36, s, a, uint32_t(off)); }
inline uint32_t lfd(unsigned d, unsigned a, int off) { return D(50, d, a, uint32_t(off)); }
inline uint32_t stfd(unsigned s, unsigned a, int off) { return D(54, s, a, uint32_t(off)); }
inline uint32_t spr_field(unsigned spr) { return ((spr & 0x1f) << 16) | ((spr >> 5) << 11); }
inline uint32_t mtspr(unsigned spr, unsigned s) { return 31u << 26 | s << 21 | spr_field(spr) | 467 << 1; }
inline uint32_t mfspr(unsigned d, unsigned spr) { return 31u << 26 | d << 21 | spr_field(spr) | 339 << 1; }
inline uint32_t mftb(unsigned d, unsigned tbr) { return 31u << 26 | d << 21 | spr_field(tbr) | 371 << 1; }
inline uint32_t mtmsr(unsigned s) { return X(s, 0, 0, 146); }
inline uint32_t mfmsr(unsigned d) { return X(d, 0, 0, 83); }
inline uint32_t mtsr(unsigned sr, unsigned s) { return 31u << 26 | s << 21 | sr << 16 | 210 << 1; }
inline uint32_t lwarx(unsigned d, unsigned a, unsigned b) { return X(d, a, b, 20); }
inline uint32_t stwcx(unsigned s, unsigned a, unsigned b) { return X(s, a, b, 150, 1); }
inline uint32_t dcbz(unsigned a, unsigned b) { return X(0, a, b, 1014); }
inline uint32_t icbi(unsigned a, unsigned b) { return X(0, a, b, 982); }
inline uint32_t tlbie(unsigned b) { return X(0, 0, b, 306); }
inline uint32_t tw(unsigned to, unsigned a, unsigned b) { return X(to, a, b, 4); }
inline uint32_t twi(unsigned to, unsigned a, int imm) { return D(3, to, a, uint32_t(imm)); }
inline uint32_t b(int off) { return 18u << 26 | (uint32_t(off) & 0x03fffffc); }
constexpr uint32_t SC = 0x44000002, RFI = 0x4c000064, NOP = 0x60000000, ISYNC = 0x4c00012c;

// SIM_CPU_MODE=interpret runs the processors of these tests through the interpreter alone,
// SIM_CPU_MODE=check with every translated run checked against it (the default translates).
inline void mode_from_env(sim::cpu_config &c)
{
    const char *m = getenv("SIM_CPU_MODE");
    c.interpret = m && std::string(m) == "interpret";
    c.check_translation = m && std::string(m) == "check";
}

class cpu_test : public ::testing::Test {
protected:
    ram_bus bus;
    sim::event_clock clock;
    sim::cpu_config cfg{};
    std::unique_ptr<sim::cpu> cpu;

    void make(uint32_t ipt = 1, bool strict = false)
    {
        cfg.instructions_per_tick = ipt;
        cfg.strict_icache = strict;
        mode_from_env(cfg);
        cpu = std::make_unique<sim::cpu>(bus, clock, cfg);
        s().msr = 0x1000 | 0x2000; // ME, FP; vectors at 0
        s().pc = 0x1000;
        s().hid0 = 0xc000;
    }
    void SetUp() override { make(); }
    sim::cpu_state &s() { return cpu->state(); }
    // Writes code at pa (behind the processor, so decoded code is dropped as a loader would).
    void code(uint32_t pa, const std::vector<uint32_t> &words)
    {
        for (uint32_t w : words) {
            bus.w32(pa, w);
            pa += 4;
        }
        cpu->invalidate_decoded();
    }
    void code(uint32_t pa, std::initializer_list<uint32_t> words) { code(pa, std::vector<uint32_t>(words)); }
    // Makes the vector at `vec` a branch to itself, so an exception is seen as pc == vec.
    void trap_vectors()
    {
        for (uint32_t v = 0x100; v <= 0x1300; v += 0x100)
            bus.w32(v, b(0));
    }
    sim::stop_reason run(uint64_t n) { return cpu->run(n); }
    // What the processor's dump functions print, e.g. captured([&](FILE *f) { cpu->dump(f); }).
    template <class F>
    static std::string captured(F print)
    {
        char *text = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&text, &len);
        print(f);
        fclose(f);
        std::string out(text, len);
        free(text);
        return out;
    }
    // Adds a PTE for ea in segment vsid to the table SDR1 names, primary or secondary group,
    // entry `slot`; returns its address.
    uint32_t add_pte(uint32_t ea, uint32_t vsid, uint32_t rpn, unsigned pp, unsigned wimg = 0,
                     bool secondary = false, unsigned slot = 0)
    {
        uint32_t hash = ((vsid & 0x7ffff) ^ ((ea >> 12) & 0xffff)) & 0x7ffff;
        if (secondary)
            hash = ~hash & 0x7ffff;
        uint32_t mask = s().sdr1 & 0x1ff;
        uint32_t pteg = (s().sdr1 & 0xffff0000) | (((hash >> 10) & mask) << 16) | ((hash & 0x3ff) << 6);
        uint32_t pte = pteg + 8 * slot;
        bus.w32(pte, 0x80000000 | vsid << 7 | (secondary ? 0x40 : 0) | ((ea >> 22) & 0x3f));
        bus.w32(pte + 4, rpn | wimg << 3 | pp);
        return pte;
    }
};

} // namespace cputest

// Inside the processor model: the core's state beyond the architected registers (decoded-code
// pages, translation caches, TLB, timing) shared by the interpreter's source files.
#pragma once

#include <cstring>
#include <vector>

#include "sim/cpu/cpu.h"

namespace sim {

struct dinsn;
using handler = void (*)(cpu::core &c, const dinsn &d);

// One decoded instruction: its handler and pre-extracted fields.
struct dinsn {
    handler fn;
    uint32_t insn;
    uint8_t d, a, b, c; // register fields (rD/rS, rA, rB, frC or shift/mask data)
    int32_t imm;        // sign- or zero-extended immediate, branch displacement, mask, SPR number
};

struct dpage {
    dinsn e[1024];
};

// MSR bits.
constexpr uint32_t MSR_LE = 0x1;
constexpr uint32_t MSR_RI = 0x2;
constexpr uint32_t MSR_PM = 0x4;
constexpr uint32_t MSR_DR = 0x10;
constexpr uint32_t MSR_IR = 0x20;
constexpr uint32_t MSR_IP = 0x40;
constexpr uint32_t MSR_FE1 = 0x100;
constexpr uint32_t MSR_BE = 0x200;
constexpr uint32_t MSR_SE = 0x400;
constexpr uint32_t MSR_FE0 = 0x800;
constexpr uint32_t MSR_ME = 0x1000;
constexpr uint32_t MSR_FP = 0x2000;
constexpr uint32_t MSR_PR = 0x4000;
constexpr uint32_t MSR_EE = 0x8000;
constexpr uint32_t MSR_ILE = 0x10000;
constexpr uint32_t MSR_POW = 0x40000;
constexpr uint32_t MSR_IMPLEMENTED = 0x0005ff77;
constexpr uint32_t MSR_RFI_MASK = 0x0000ff73;

// SRR1 and DSISR bits.
constexpr uint32_t SRR1_FP_ENABLED = 0x00100000;
constexpr uint32_t SRR1_ILLEGAL = 0x00080000;
constexpr uint32_t SRR1_PRIVILEGED = 0x00040000;
constexpr uint32_t SRR1_TRAP = 0x00020000;
constexpr uint32_t SRR1_MCHECK_TEA = 0x00040000;
constexpr uint32_t ISI_NO_ENTRY = 0x40000000;
constexpr uint32_t ISI_NOEXEC = 0x10000000;
constexpr uint32_t ISI_PROT = 0x08000000;
constexpr uint32_t DSISR_NO_ENTRY = 0x40000000;
constexpr uint32_t DSISR_PROT = 0x08000000;
constexpr uint32_t DSISR_RESERVE_WI = 0x04000000;
constexpr uint32_t DSISR_STORE = 0x02000000;
constexpr uint32_t DSISR_DABR = 0x00400000;
constexpr uint32_t DSISR_EAR = 0x00100000;

constexpr uint32_t HID0_DOZE = 0x00800000;
constexpr uint32_t HID0_NAP = 0x00400000;
constexpr uint32_t HID0_SLEEP = 0x00200000;
constexpr uint32_t HID0_ICE = 0x8000;
constexpr uint32_t HID0_DCE = 0x4000;
constexpr uint32_t HID0_ICFI = 0x800;
constexpr uint32_t HID0_DCFI = 0x400;
constexpr uint32_t HID2_LSQE = 0x80000000; // psq_l, psq_lu, psq_st, psq_stu
constexpr uint32_t HID2_PSE = 0x20000000;  // the rest of the paired-single instructions
constexpr uint32_t HID4_SBE = 0x02000000;
constexpr uint32_t L2CR_E = 0x80000000;
constexpr uint32_t L2CR_I = 0x00200000;
constexpr uint32_t L2CR_IP = 0x1;
constexpr uint32_t WIMG_W = 8;
constexpr uint32_t WIMG_I = 4;
constexpr uint32_t WIMG_M = 2;
constexpr uint32_t WIMG_G = 1;

constexpr uint32_t XER_SO = 0x80000000;
constexpr uint32_t XER_OV = 0x40000000;
constexpr uint32_t XER_CA = 0x20000000;
constexpr uint32_t XER_MASK = 0xe000007f;

enum access_kind { ACC_LOAD, ACC_STORE, ACC_FETCH };

// A direct-mapped cache of recent translations of RAM pages (host pointers), per access kind.
struct fast_entry {
    uint32_t tag; // virtual page, or 1 when empty
    uint8_t *host;
};
constexpr unsigned FAST_SIZE = 256;

struct tlb_entry {
    bool valid;
    bool changed; // C already set in the PTE
    uint32_t vsid, pidx;
    uint32_t rpn, pte_pa;
    uint8_t pp, wimg;
};

struct cpu::core {
    cpu_state s{};
    phys_bus &bus;
    event_clock &clock;
    cpu_config cfg;
    cpu *owner;

    // Run control.  `budget` counts down the instructions left in the current batch; anything
    // that needs the outer loop's attention sets it to 0.
    int64_t budget = 0;
    int64_t batch = 0;
    uint64_t icount = 0;
    uint64_t sub = 0; // instructions executed since the clock's last tick
    bool stop = false, halt = false, checkstop = false, doze = false;
    bool ext_level = false, dec_pending = false;
    uint64_t tb_offset = 0;   // time base = clock ticks + tb_offset
    uint64_t dec_fire = 0;    // time base value at which DEC passes 0 -> 0xffffffff
    uint64_t l2_busy_until = 0;

    // Decoded code, by physical page.
    std::vector<dpage *> dpages;
    std::vector<uint32_t> dpage_list;
    // Instruction fetch: the current page's translation.
    uint32_t fetch_vpage = 1;
    dpage *fetch_dp = nullptr;
    uint32_t fetch_ppage = 0;
    uint64_t exceptions = 0;

    // Data translation caches, one set per (DR, PR) mode.
    fast_entry fast[3][2][FAST_SIZE];
    fast_entry (*fr)[FAST_SIZE] = nullptr; // [0] loads, [1] stores, for the current mode

    tlb_entry itlb[64][2], dtlb[64][2];
    uint8_t itlb_next[64] = {}, dtlb_next[64] = {};

    // Stress modes.  TLB entries filled since the last emptying (the count passes the array's
    // size when more were: then both TLBs are emptied whole).
    tlb_entry *stress_filled[8];
    unsigned stress_fills = 0;
    // Page-table searches counted for --stress-htab-miss, and the (VSID, page) pairs whose
    // search last reported none and must find their entry the next time.
    uint64_t htab_searches = 0;
    struct vpage {
        uint32_t vsid, pidx;
    };
    vpage htab_owed[32];
    unsigned htab_owed_n = 0;

    // The attached debugger (debug.cpp); nullptr when none is, and then nothing looks further.
    debug_control *dbg = nullptr;
    bool dstop = false; // with stop: the debugger's stop, the run returns stop_reason::debugger

    core(phys_bus &b, event_clock &clk, const cpu_config &c, cpu *o);
    ~core();

    // run control
    void sync_time();
    uint64_t tb_now() const;
    // Ends the current batch after this instruction, keeping the count of executed ones.
    void end_batch()
    {
        batch -= budget;
        budget = 0;
    }
    void mode_changed();
    void flush_translation();
    void check_dec();

    // exceptions
    void take(uint32_t vector, uint32_t srr0, uint32_t srr1_bits);
    void program(uint32_t bits) { take(VEC_PROGRAM, s.pc, bits); }
    void illegal() { program(SRR1_ILLEGAL); }
    void privileged() { program(SRR1_PRIVILEGED); }
    void dsi(uint32_t ea, uint32_t dsisr);
    void alignment(uint32_t ea, uint32_t insn);
    void machine_check(uint32_t srr0);
    void fp_unavailable() { take(VEC_FP_UNAVAILABLE, s.pc, 0); }
    void set_msr(uint32_t v);

    // translation; with PROBE the debugger's look-up (probe()): no exception, no protection
    // check, no R/C bit, no TLB fill
    template <bool PROBE>
    bool translate_as(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg, bool fault);
    template <bool PROBE>
    bool page_lookup_as(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg, bool fault);
    bool translate(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg, bool fault = true)
    {
        return translate_as<false>(ea, k, pa, wimg, fault);
    }
    bool page_lookup(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg, bool fault)
    {
        return page_lookup_as<false>(ea, k, pa, wimg, fault);
    }
    bool probe(uint32_t ea, uint32_t &pa)
    {
        uint32_t wimg;
        return translate_as<true>(ea, ACC_LOAD, pa, wimg, false);
    }
    bool fetch_page(uint32_t pc);
    void tlbie(uint32_t ea);
    void empty_tlbs();
    bool stress_miss(uint32_t vsid, uint32_t pidx);

    // data access; false: an exception was taken
    bool load_slow(uint32_t ea, unsigned size, uint32_t &v);
    bool store_slow(uint32_t ea, unsigned size, uint32_t v);
    bool access_pa(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg);
    void stored_to(uint32_t pa, unsigned size);

    template <unsigned N>
    bool load(uint32_t ea, uint32_t &v)
    {
        fast_entry &e = fr[0][(ea >> 12) & (FAST_SIZE - 1)];
        if (e.tag == (ea & ~0xfffu) && (ea & 0xfff) <= 0x1000 - N) {
            const uint8_t *p = e.host + (ea & 0xfff);
            if constexpr (N == 1)
                v = p[0];
            else if constexpr (N == 2)
                v = uint32_t(p[0]) << 8 | p[1];
            else {
                uint32_t w;
                std::memcpy(&w, p, 4);
                v = __builtin_bswap32(w);
            }
            return true;
        }
        return load_slow(ea, N, v);
    }
    template <unsigned N>
    bool store(uint32_t ea, uint32_t v)
    {
        fast_entry &e = fr[1][(ea >> 12) & (FAST_SIZE - 1)];
        if (e.tag == (ea & ~0xfffu) && (ea & 0xfff) <= 0x1000 - N) {
            uint8_t *p = e.host + (ea & 0xfff);
            if constexpr (N == 1)
                p[0] = uint8_t(v);
            else if constexpr (N == 2) {
                p[0] = uint8_t(v >> 8);
                p[1] = uint8_t(v);
            } else {
                uint32_t w = __builtin_bswap32(v);
                std::memcpy(p, &w, 4);
            }
            return true;
        }
        return store_slow(ea, N, v);
    }
    bool load64(uint32_t ea, uint64_t &v);
    bool store64(uint32_t ea, uint64_t v);

    // decoded code
    dpage *decoded_page(uint32_t pa);
    void drop_decoded_block(uint32_t pa);
    void drop_all_decoded();

    // registers
    bool mfspr(unsigned spr, uint32_t &v);
    bool mtspr(unsigned spr, uint32_t v);

    void step_loop();

    // The debugger's checks (debug.cpp), reached only while dbg is set.
    void debug_stop(debug_control::why why, uint32_t addr = 0, unsigned kind = 0);
    [[gnu::cold]] bool debug_breakpoint(uint32_t pc);                          // before an instruction
    [[gnu::cold]] bool debug_watch(uint32_t ea, unsigned size, access_kind k); // before a data access
    [[gnu::cold]] bool debug_page_watched(uint32_t ea) const;                  // may the page be cached?
    [[gnu::cold]] void debug_exception(uint32_t vector);                       // after an exception
};

// Decodes one instruction word into d (handler and fields).
void decode(uint32_t insn, dinsn &d);
// The handler of not-yet-decoded words: decodes the word at the current pc and runs it.
void exec_undecoded(cpu::core &c, const dinsn &d);

// Floating-point handlers are chosen by the decoder through this table (fpu.cpp).
handler fp_handler(uint32_t insn, dinsn &d);

inline void set_cr_field(cpu_state &s, unsigned field, uint32_t bits)
{
    unsigned sh = 28 - 4 * field;
    s.cr = (s.cr & ~(0xfu << sh)) | (bits << sh);
}

} // namespace sim

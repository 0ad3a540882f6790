// The Broadway (PowerPC 750CL) processor of wiisim: an interpreter of the 32-bit user and
// supervisor instruction sets and the 750CL's paired singles, with the 750's MMU (BATs,
// segment registers, hashed page table and a TLB of hits), its exceptions, time base and
// decrementer.  Code is decoded once per physical word and kept until icbi, HID0[ICFI] or a
// store to it (not in strict mode) drops it.  Time is virtual: the time base advances one
// tick every `instructions_per_tick` instructions on the machine's event clock, and jumps to
// the next event while the processor dozes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "sim/hw/bus.h"
#include "sim/hw/clock.h"

namespace sim {

struct cpu_config {
    uint32_t pvr = 0x00087102;
    uint32_t instructions_per_tick = 8; // guest instructions per time-base tick
    bool strict_icache = false;         // decoded code refreshes only on icbi and HID0[ICFI]
    // Stress modes of the MMU: the TLBs and every translation cache are emptied after each
    // instruction, so every translated access searches the page table; and (N > 0) every Nth
    // page-table search that would find its entry reports none, the next search for that
    // (VSID, page) then always finding it.  BAT translations are never affected.
    bool stress_tlb = false;
    uint32_t stress_htab_miss = 0;
};

// Architected and implementation registers.  BAT pairs are [i][0] = upper, [i][1] = lower.
struct cpu_state {
    uint32_t gpr[32];
    uint64_t fpr[32]; // IEEE double bit patterns; paired-single ps0
    uint64_t ps1[32]; // paired-single ps1 of each FPR, IEEE double bit patterns
    uint32_t pc, msr, cr, xer, lr, ctr, fpscr;
    uint32_t srr0, srr1, dar, dsisr, sdr1, sr[16], ibat[8][2], dbat[8][2];
    uint32_t hid0, hid2, hid4, l2cr, sprg[4], dabr;
    uint32_t ear, iabr, ictc, gqr[8], mmcr0, mmcr1, pmc[4], sia, thrm[3], wpar, dmau, dmal;
    // lwarx reservation (survives exceptions; cleared by stwcx. or a store to its block).
    bool reserved;
    uint32_t reserve_pa;
};

enum class stop_reason {
    running,          // not stopped (never returned by run)
    halted,           // a branch to itself executed with MSR[EE] clear
    stop_requested,   // request_stop() (models, time limits) or the exception hook
    instruction_limit,// run's max_instructions executed
    checkstop,        // machine check with MSR[ME] clear
};

// Exception vectors (offsets from 0 or 0xfff00000).
constexpr uint32_t VEC_MACHINE_CHECK = 0x200;
constexpr uint32_t VEC_DSI = 0x300;
constexpr uint32_t VEC_ISI = 0x400;
constexpr uint32_t VEC_EXTERNAL = 0x500;
constexpr uint32_t VEC_ALIGNMENT = 0x600;
constexpr uint32_t VEC_PROGRAM = 0x700;
constexpr uint32_t VEC_FP_UNAVAILABLE = 0x800;
constexpr uint32_t VEC_DECREMENTER = 0x900;
constexpr uint32_t VEC_SYSCALL = 0xc00;
constexpr uint32_t VEC_TRACE = 0xd00;
constexpr uint32_t VEC_IABR = 0x1300;

class cpu {
public:
    cpu(phys_bus &bus, event_clock &clock, const cpu_config &cfg);
    ~cpu();
    cpu(const cpu &) = delete;
    cpu &operator=(const cpu &) = delete;

    // The registers; writes between runs take effect at the next run (translation caches are
    // rebuilt on entry).
    cpu_state &state();
    const cpu_state &state() const;
    uint64_t tb() const;
    uint32_t dec() const;
    void set_tb(uint64_t value);
    void set_dec(uint32_t value);

    // Executes until max_instructions more have run, the processor halts, stop is requested
    // (request_stop, or an event on the clock that calls it) or a checkstop.
    stop_reason run(uint64_t max_instructions);
    void request_stop();
    void set_external_interrupt(bool level);
    uint64_t instructions() const;
    bool dozing() const;

    // GPRs, MSR, SRR0/1, DAR, DSISR, BATs, SRs, SDR1, HIDs, the FPRs as ps0/ps1 bit patterns.
    void dump(FILE *f) const;

    std::function<void(uint32_t pc, uint32_t insn)> trace;
    // Called before an exception is taken (state still that of the faulting point, with SRR0,
    // SRR1, DAR and DSISR as the exception would set them in the arguments).  Returning true
    // means the hook handled it: the processor continues at state().pc without taking it.
    // The user-mode harness serves system calls this way.
    std::function<bool(uint32_t vector, uint32_t srr0, uint32_t srr1)> exception_hook;

    // Drops every decoded instruction (after the machine changed code behind the processor).
    void invalidate_decoded();
    // Drops decoded instructions of physical [pa, pa + len), e.g. after a device's DMA (not
    // in strict mode, where only icbi and HID0[ICFI] refresh code, as on the processor).
    void invalidate_decoded(uint32_t pa, uint32_t len);

    struct core;

private:
    std::unique_ptr<core> c_;
};

// `wiisim --user [--max-instructions N] [--hid2 VALUE] PROGRAM [ARG...]`: loads a static
// big-endian PowerPC ELF into flat memory and runs it in user mode (HID2 0x20000000, paired
// singles on, as the kernel runs every task, unless --hid2 says otherwise), serving the write
// (r0 = 4) and exit (r0 = 1) system calls.  The program's output goes to stdout; the exit
// status is the program's.
int user_main(int argc, char **argv);

} // namespace sim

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
#include <vector>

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
    // Counts the instructions executed at each address, for cpu::profile; the processor then
    // runs one instruction at a time (the run is the same, only slower).
    bool profile = false;
    // The translator: runs of register-only instructions compiled to host code, unless
    // `interpret`; with `check_translation` every translated run is run again through the
    // interpreter from the same state and the process exits (status 70) at a difference.
    // `translation_cache` bounds the host code (bytes; 0 the default).  A run is compiled
    // once it has been entered `translate_after` times through the links (0: as soon as it
    // has run once; always with `check_translation`), so that code run a few times only never
    // costs its assembling.
    bool interpret = false;
    bool check_translation = false;
    size_t translation_cache = 0;
    unsigned translate_after = 64;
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
    debugger,         // a stop the attached debugger asked for (debug_control::stop says which)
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
constexpr uint32_t VEC_PERFORMANCE_MONITOR = 0xf00;
constexpr uint32_t VEC_IABR = 0x1300;

// What an attached debugger (sim/debug) asks of the processor.  The processor looks at it only
// while one is attached: before each instruction in its stepping loop (breakpoints, a step),
// on its slow data-access path (watchpoints: pages holding one never enter the fast caches) and
// when it takes an exception.  Nothing here touches guest memory or guest-visible state.
struct debug_control {
    enum class why { none, step, breakpoint, watchpoint, exception };
    enum : unsigned { WATCH_READ = 1, WATCH_WRITE = 2 };
    struct watchpoint {
        uint32_t addr, len; // effective addresses [addr, addr + len)
        unsigned kind;      // WATCH_READ, WATCH_WRITE or both
    };
    std::vector<uint32_t> breakpoints; // effective addresses of instructions
    std::vector<watchpoint> watchpoints;
    std::vector<uint32_t> caught; // exception vectors that stop the processor at the vector
    // Stop after one instruction, or at the vector of an exception or interrupt taken first.
    bool step = false;
    // The breakpoint at the pc a run resumes from is passed once, so that a resumed client
    // does not stop at once where it stopped.
    bool resume_skip = false;
    uint32_t resume_pc = 0;

    // The stop, filled in by the processor: a watchpoint stops before the access (the
    // instruction has not executed; stop_addr is the first watched byte it touches, stop_kind
    // its access), a caught exception after the exception was taken (pc is the vector,
    // stop_addr the vector number).
    why stop = why::none;
    uint32_t stop_addr = 0;
    unsigned stop_kind = 0;

    bool needs_stepping() const { return step || !breakpoints.empty(); }
};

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
    // The translator's work so far: runs compiled to host code, and flushes of its code cache.
    uint64_t translated_runs() const;
    uint64_t translation_flushes() const;
    bool dozing() const;

    // GPRs, MSR, SRR0/1, DAR, DSISR, BATs, SRs, SDR1, HIDs, the FPRs as ps0/ps1 bit patterns.
    void dump(FILE *f) const;
    // The valid entries of both TLBs.
    void dump_tlb(FILE *f) const;

    // Attaches a debugger (nullptr detaches it); call debugger_changed after changing its
    // watchpoints between runs.
    void attach_debugger(debug_control *d);
    void debugger_changed();
    // The physical address of effective address ea through the current data translation
    // (MSR[DR] and MSR[PR], BATs, segment registers, TLB, page table), without its side
    // effects: no exception, no referenced or changed bit, nothing cached, no protection check
    // (a debugger reads and writes whatever the processor maps).
    bool debug_translate(uint32_t ea, uint32_t &pa);
    // Drops decoded instructions of physical [pa, pa + len) in every mode, strict included:
    // for writes a debugger makes to code, which no guest icbi follows.
    void invalidate_written(uint32_t pa, uint32_t len);

    std::function<void(uint32_t pc, uint32_t insn)> trace;
    // Called before an exception is taken (state still that of the faulting point, with SRR0,
    // SRR1, DAR and DSISR as the exception would set them in the arguments).  Returning true
    // means the hook handled it: the processor continues at state().pc without taking it.
    // The user-mode harness serves system calls this way.
    std::function<bool(uint32_t vector, uint32_t srr0, uint32_t srr1)> exception_hook;

    // With cpu_config::profile: f(pc, translated, user, n) for each address instructions ran
    // at, translated and user saying MSR[IR] and MSR[PR] as they ran, n how many executed.
    void profile(const std::function<void(uint32_t pc, bool translated, bool user, uint64_t n)> &f) const;

    // Drops every decoded instruction (after the machine changed code behind the processor).
    void invalidate_decoded();
    // Drops decoded instructions of physical [pa, pa + len), e.g. after a device's DMA (not
    // in strict mode, where only icbi and HID0[ICFI] refresh code, as on the processor).
    void invalidate_decoded(uint32_t pa, uint32_t len);

    struct core;

private:
    std::unique_ptr<core> c_;
};

// wiisim's --stats line: the instructions a run executed, its host wall time (seconds) and
// speed, the host time spent starting up before it, and the processor time the run used and
// the speed by it (on a shared host the wall time also counts the time others ran).
void print_run_stats(FILE *f, uint64_t instructions, double run_seconds, double startup_seconds,
                     double run_cpu_seconds);
// The processor time the process has used so far, in seconds.
double process_cpu_seconds();

// `wiisim --user [--max-instructions N] [--hid2 VALUE] [--stats] PROGRAM [ARG...]`: loads a static
// big-endian PowerPC ELF into flat memory and runs it in user mode (HID2 0x20000000, paired
// singles on, as the kernel runs every task, unless --hid2 says otherwise), serving the write
// (r0 = 4) and exit (r0 = 1) system calls.  The program's output goes to stdout; the exit
// status is the program's.  --stats prints print_run_stats' line to stderr at the end.
int user_main(int argc, char **argv);

} // namespace sim

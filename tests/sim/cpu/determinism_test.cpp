// Determinism: a program that takes decrementer, external and system-call exceptions while it
// patches its own code gives the same trace of exception entries (instruction count, pc, SRR0,
// SRR1, time base, decrementer) however it runs: in one run or in many short ones, through the
// chained blocks or one instruction at a time (the path --trace takes), and again on a new
// processor; the trace is also the one the interpreter gave before its dispatch was threaded.
// A second program lives on the time base and a device: it polls a device register whose
// transfers complete at clock events, reads the time base and the decrementer in loops, reloads
// the decrementer with short periods (0 among them), dozes and rewrites the time base; its
// trace, also when the device calls its reads pure, is the one the interpreter gave when every
// time-base read and device access brought the clock up to date and every device access ended
// the batch.
#include <algorithm>
#include <cinttypes>

#include "cpu_test.h"

using namespace cputest;
using sim::stop_reason;

namespace {

// Records each exception entry of the processor in out (instruction count, vector, pc, SRR0,
// SRR1, time base, decrementer), taking the external interrupt away when it is delivered.
void record_entries(sim::cpu &cpu, std::string &out)
{
    cpu.exception_hook = [&cpu, &out](uint32_t vector, uint32_t srr0, uint32_t srr1) {
        if (vector == sim::VEC_EXTERNAL)
            cpu.set_external_interrupt(false);
        char line[160];
        snprintf(line, sizeof line, "%" PRIu64 " %x pc %08x srr0 %08x srr1 %08x tb %" PRIu64 " dec %08x\n",
                 cpu.instructions(), vector, cpu.state().pc, srr0, srr1, cpu.tb(), cpu.dec());
        out += line;
        return false;
    };
}

// Runs the processor in runs of `slice` instructions until it stops otherwise, one
// instruction at a time (the stepping path --trace takes) if asked.
stop_reason run_to_halt(sim::cpu &cpu, uint64_t slice, bool one_at_a_time)
{
    if (one_at_a_time)
        cpu.trace = [](uint32_t, uint32_t) {};
    stop_reason r;
    int calls = 0;
    while ((r = cpu.run(slice)) == stop_reason::instruction_limit && ++calls < 10000000)
        ;
    return r;
}

uint32_t bl(int off) { return b(off) | 1; }
uint32_t bc(unsigned bo, unsigned bi, int off) { return 16u << 26 | bo << 21 | bi << 16 | (uint32_t(off) & 0xfffc); }
uint32_t rlwinm_rc(unsigned a, unsigned s, unsigned sh, unsigned mb, unsigned me)
{
    return 21u << 26 | s << 21 | a << 16 | sh << 11 | mb << 6 | me << 1 | 1;
}
uint32_t andi_rc(unsigned a, unsigned s, uint32_t imm) { return D(28, s, a, imm); }
uint32_t xori(unsigned a, unsigned s, uint32_t imm) { return D(26, s, a, imm); }
uint32_t stwu(unsigned s, unsigned a, int off) { return D(37, s, a, uint32_t(off)); }
constexpr uint32_t BLR = 0x4e800020;
constexpr uint32_t PATCH = 0x1054; // the word the loop rewrites: addi r6,r6,1 <-> addi r6,r6,2

class determinism_test : public cpu_test {
protected:
    struct config {
        bool strict;
        bool one_at_a_time; // the stepping path (a trace callback set)
        uint64_t slice;     // instructions per run() call
    };

    // Runs the program to its halt and returns its trace, one line per exception entry, and
    // a last line with the final state.
    std::string trace(const config &k)
    {
        clock = sim::event_clock();
        bus = ram_bus();
        make(3, k.strict);
        // Vectors: external, decrementer (counts, reloads DEC with a varying value), system call.
        code(0x500, {addi(24, 24, 1), RFI});
        code(0x900, {addi(20, 20, 1), 21u << 26 | 20 << 21 | 23 << 16 | 5 << 11 | 21 << 6 | 26 << 1,
                     addi(23, 23, 23), mtspr(22, 23), RFI});
        code(0xc00, {addi(25, 25, 1), RFI});
        code(0x1000, {
            li(3, 0x2000), li(23, 50), mtspr(22, 23), li(12, 3000), mtspr(9, 12), mfmsr(13),
            ori(13, 13, 0x8000), mtmsr(13), li(14, PATCH),
            // loop (0x1024): memory, a call into another page, the patch (with icbi every
            // fourth pass), a system call every eighth, a time-base read
            lwz(5, 3, 0), addi(5, 5, 1), stw(5, 3, 0), bl(0x3000 - 0x1030), addi(10, 10, 1),
            lwz(7, 14, 0), xori(7, 7, 3), stw(7, 14, 0), rlwinm_rc(15, 10, 0, 30, 31), bc(4, 2, 12),
            icbi(0, 14), ISYNC, addi(6, 6, 1), andi_rc(15, 10, 7), bc(4, 2, 8), SC, mftb(8, 268),
            bc(16, 0, 0x1024 - 0x1068),
            li(13, 0x3000), mtmsr(13), b(0),
        });
        code(0x3000, {mfspr(0, 8), stwu(1, 1, -16), stw(0, 1, 20), addi(9, 9, 3), lwz(0, 1, 20), mtspr(8, 0),
                      addi(1, 1, 16), BLR});
        s().gpr[1] = 0x8000;
        // External interrupts at fixed times, taken away when delivered.
        uint64_t t = 40;
        for (int i = 0; i < 60; i++, t += 97 + (t * 7919) % 1013)
            clock.schedule_at(t, [this] { cpu->set_external_interrupt(true); });
        std::string out;
        record_entries(*cpu, out);
        EXPECT_EQ(run_to_halt(*cpu, k.slice, k.one_at_a_time), stop_reason::halted);
        char line[200];
        snprintf(line, sizeof line, "end %" PRIu64 " pc %08x tb %" PRIu64 " r5 %u r6 %u r9 %u r10 %u r20 %u r24 %u r25 %u\n",
                 cpu->instructions(), s().pc, cpu->tb(), s().gpr[5], s().gpr[6], s().gpr[9], s().gpr[10],
                 s().gpr[20], s().gpr[24], s().gpr[25]);
        return out + line;
    }
};

// FNV-1a of the trace text.
uint64_t fnv(const std::string &t)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char ch : t)
        h = (h ^ ch) * 0x100000001b3ull;
    return h;
}

} // namespace

TEST_F(determinism_test, exception_entries_are_the_same_however_the_program_runs)
{
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict icache" : "decoded code follows stores");
        std::string ref = trace({strict, false, 1u << 30});
        // The program takes all three kinds of exception, many times.
        EXPECT_GT(std::count(ref.begin(), ref.end(), '\n'), 300);
        EXPECT_NE(ref.find(" 500 "), std::string::npos);
        EXPECT_NE(ref.find(" 900 "), std::string::npos);
        EXPECT_NE(ref.find(" c00 "), std::string::npos);
        EXPECT_EQ(trace({strict, false, 1u << 30}), ref);
        for (uint64_t slice : {1u, 7u, 97u, 4096u})
            EXPECT_EQ(trace({strict, false, slice}), ref) << "slices of " << slice;
        EXPECT_EQ(trace({strict, true, 1u << 30}), ref) << "one instruction at a time";
        EXPECT_EQ(trace({strict, true, 13u}), ref) << "one at a time, slices of 13";
    }
}

// The traces the interpreter gave before its dispatch was threaded (one instruction per call
// of the run loop): the number of lines and their hash.
TEST_F(determinism_test, the_trace_is_the_one_of_the_previous_interpreter)
{
    struct {
        bool strict;
        size_t lines;
        uint64_t hash;
    } golden[] = {
        {false, 455, 0x8dcbfcb63e6b5a97ull},
        {true, 455, 0x433faf4c4be19d6aull},
    };
    for (const auto &g : golden) {
        std::string t = trace({g.strict, false, 1u << 30});
        size_t lines = size_t(std::count(t.begin(), t.end(), '\n'));
        EXPECT_EQ(lines, g.lines);
        EXPECT_EQ(fnv(t), g.hash);
    }
}

namespace {

// A device register at DEVICE: a write starts a transfer that completes some ticks later, at a
// clock event; a read gives 1 while one runs.  Every fifth completion raises the external
// interrupt.  With `pure`, the bus calls the register's reads pure (the processor may then
// keep what it read until something could change it).
class transfer_bus : public ram_bus {
public:
    sim::event_clock *clock = nullptr;
    sim::cpu *cpu = nullptr;
    uint32_t busy = 0;
    unsigned started = 0;
    bool pure = false;
    bool mmio_read_pure(uint32_t pa, unsigned) override { return pure && pa == DEVICE; }
    bool mmio_read(uint32_t pa, unsigned width, uint32_t &v) override
    {
        if (pa != DEVICE)
            return false;
        v = busy;
        return true;
    }
    bool mmio_write(uint32_t pa, unsigned width, uint32_t v) override
    {
        if (pa != DEVICE)
            return false;
        busy = 1;
        unsigned n = started++;
        clock->schedule_in(3 + (n * 7) % 11, [this, n] {
            busy = 0;
            if (n % 5 == 0)
                cpu->set_external_interrupt(true);
        });
        return true;
    }
};

uint32_t rlwinm(unsigned a, unsigned s, unsigned sh, unsigned mb, unsigned me, unsigned rc = 0)
{
    return 21u << 26 | s << 21 | a << 16 | sh << 11 | mb << 6 | me << 1 | rc;
}
uint32_t bcc(unsigned bo, unsigned bi, int off) { return 16u << 26 | bo << 21 | bi << 16 | (uint32_t(off) & 0xfffc); }
uint32_t cmplwi(unsigned a, uint32_t imm) { return D(10, 0, a, imm); }
uint32_t mulli(unsigned d, unsigned a, int imm) { return D(7, d, a, uint32_t(imm)); }
constexpr unsigned BO_TRUE = 12, BO_FALSE = 4, BO_DNZ = 16, CR0_LT = 0, CR0_EQ = 2;

class timer_determinism_test : public ::testing::Test {
protected:
    struct config {
        bool one_at_a_time;
        uint64_t slice;
        bool pure = false; // the device's reads pure
        bool polls = false; // the polling program (below) instead
    };

    void code(uint32_t pa, std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) {
            bus->w32(pa, w);
            pa += 4;
        }
    }

    std::string trace(const config &k)
    {
        clock = std::make_unique<sim::event_clock>();
        bus = std::make_unique<transfer_bus>();
        bus->clock = clock.get();
        bus->pure = k.pure;
        sim::cpu_config cfg;
        cfg.instructions_per_tick = 12;
        mode_from_env(cfg);
        cpu = std::make_unique<sim::cpu>(*bus, *clock, cfg);
        bus->cpu = cpu.get();
        sim::cpu_state &s = cpu->state();
        s.msr = 0x1000 | 0x2000;
        s.pc = 0x1000;
        s.hid0 = 0xc000 | 0x00800000; // caches on, DOZE
        // Vectors: external (counts); decrementer: counts, reads DEC and the time base into a
        // checksum, reloads DEC with (count * 13) % 64 ticks (0 among them).  Neither touches CR.
        code(0x500, {addi(24, 24, 1), RFI});
        code(0x900, {addi(20, 20, 1), mfspr(21, 22), mftb(22, 268), X(21, 23, 23, 316), X(23, 23, 22, 266),
                     mulli(25, 20, 13), rlwinm(25, 25, 0, 26, 31), mtspr(22, 25), RFI});
        if (k.polls)
            polling_program();
        else
            code(0x1000, {
            lis(4, DEVICE >> 16), li(23, 10), mtspr(22, 23), li(12, 1500), mtspr(9, 12), mfmsr(13),
            ori(13, 13, 0x8000), mtmsr(13), li(30, 0),
            // pass (0x1024): start a transfer, wait in a delay loop of (pass % 16) ticks on the
            // time base, then poll the transfer, reading the time base as it waits
            addi(30, 30, 1), stw(30, 4, 0),
            rlwinm(19, 30, 0, 28, 31), mftb(16, 268), mftb(17, 268), X(17, 16, 17, 40) /* subf */,
            X(0, 17, 19, 32) /* cmplw */, bcc(BO_TRUE, CR0_LT, -12),
            lwz(8, 4, 0), mftb(9, 268), andi_rc(8, 8, 1), bcc(BO_FALSE, CR0_EQ, -12),
            mfspr(10, 22), X(11, 11, 10, 266),
            // every 64th pass: doze until the next interrupt
            rlwinm(15, 30, 0, 26, 31, 1), bcc(BO_FALSE, CR0_EQ, 16), mfmsr(14), D(25, 14, 14, 4) /* oris POW */,
            mtmsr(14),
            // every 256th pass: move the time base on by 5000
            rlwinm(15, 30, 0, 24, 31, 1), bcc(BO_FALSE, CR0_EQ, 16), mftb(18, 268), addi(18, 18, 5000),
            mtspr(284, 18),
            bcc(BO_DNZ, 0, 0x1024 - 0x1084),
            li(13, 0x3000), mtmsr(13), b(0),
        });
        uint64_t t = 50;
        if (k.polls) // the polls ignore these: the decrementer and the transfers time them
            t = UINT64_MAX;
        for (int i = 0; i < 40 && t != UINT64_MAX; i++, t += 211 + (t * 7919) % 2017)
            clock->schedule_at(t, [this] { cpu->set_external_interrupt(true); });
        std::string out;
        record_entries(*cpu, out);
        EXPECT_EQ(run_to_halt(*cpu, k.slice, k.one_at_a_time), stop_reason::halted);
        char line[200];
        snprintf(line, sizeof line,
                 "end %" PRIu64 " pc %08x tb %" PRIu64 " clock %" PRIu64 " r11 %08x r20 %u r23 %08x r24 %u r30 %u\n",
                 cpu->instructions(), s.pc, cpu->tb(), clock->now(), s.gpr[11], s.gpr[20], s.gpr[23], s.gpr[24],
                 s.gpr[30]);
        std::string end = line;
        if (k.polls) {
            snprintf(line, sizeof line, "r7 %08x r8 %08x r9 %u cr %08x\n", s.gpr[7], s.gpr[8], s.gpr[9], s.cr);
            end += line;
        }
        return out + end;
    }

    // Polling loops of three shapes, each waiting for a transfer, 300 times: the kernel's
    // (sync, lwz, twi 0, isync, andi., branch while set, then the same loop again, which
    // leaves at its first pass), a compare (lwz, cmplwi, branch while not 0), and one that
    // counts its passes (lwz, addi, andi., branch), whose passes differ.
    // The decrementer (reloaded with (count * 13) % 64 ticks) and every fifth completion
    // interrupt them.
    void polling_program()
    {
        code(0x1000, {
            lis(4, DEVICE >> 16), li(23, 10), mtspr(22, 23), li(12, 300), mtspr(9, 12), mfmsr(13),
            ori(13, 13, 0x8000), mtmsr(13), li(30, 0), li(9, 0),
            // pass (0x1028)
            addi(30, 30, 1), stw(30, 4, 0),
            0x7c0004ac /* sync */, lwz(8, 4, 0), twi(0, 8, 0), ISYNC, andi_rc(8, 8, 1), bcc(BO_FALSE, CR0_EQ, -20),
            // the same shape again at once: its first pass reads what ended the first and leaves
            0x7c0004ac /* sync */, lwz(8, 4, 0), twi(0, 8, 0), ISYNC, andi_rc(8, 8, 1), bcc(BO_FALSE, CR0_EQ, -20),
            stw(30, 4, 0),
            lwz(7, 4, 0), cmplwi(7, 0), bcc(BO_FALSE, CR0_EQ, -8),
            stw(30, 4, 0),
            lwz(8, 4, 0), addi(9, 9, 1), andi_rc(8, 8, 1), bcc(BO_FALSE, CR0_EQ, -12),
            bcc(BO_DNZ, 0, 0x1028 - 0x1084),
            li(13, 0x3000), mtmsr(13), b(0),
        });
    }

    std::unique_ptr<sim::event_clock> clock;
    std::unique_ptr<transfer_bus> bus;
    std::unique_ptr<sim::cpu> cpu;
};

} // namespace

TEST_F(timer_determinism_test, time_base_decrementer_and_device_polls_match_the_previous_interpreter)
{
    std::string ref = trace({false, 1u << 30});
    EXPECT_GT(std::count(ref.begin(), ref.end(), '\n'), 300);
    EXPECT_NE(ref.find(" 500 "), std::string::npos);
    EXPECT_NE(ref.find(" 900 "), std::string::npos);
    // A pure register's kept value must give way at the completion event, also when the read
    // that sees it is a batch's last instruction (whose access brings the clock to the event).
    for (bool pure : {false, true}) {
        const char *how = pure ? " (pure reads)" : "";
        if (pure)
            EXPECT_EQ(trace({false, 1u << 30, true}), ref) << "one run" << how;
        for (uint64_t slice : {1u, 7u, 97u, 4096u})
            EXPECT_EQ(trace({false, slice, pure}), ref) << "slices of " << slice << how;
        EXPECT_EQ(trace({true, 1u << 30, pure}), ref) << "one instruction at a time" << how;
        EXPECT_EQ(trace({true, 13u, pure}), ref) << "one at a time, slices of 13" << how;
    }
    // The trace of the interpreter that synchronised the clock at every time-base read and
    // ended the batch at every device access: its number of lines and its hash.
    EXPECT_EQ(size_t(std::count(ref.begin(), ref.end(), '\n')), 850u);
    EXPECT_EQ(fnv(ref), 0xff376d4b4c5d7ecdull);
}

// Passes of a polling loop that all do the same may be counted at once when its device read is
// pure: the run is the one of reading the device every pass, in every slicing and when stepped.
TEST_F(timer_determinism_test, polling_loops_on_pure_reads_run_as_when_each_pass_reads_the_device)
{
    std::string ref = trace({false, 1u << 30, false, true});
    EXPECT_GT(std::count(ref.begin(), ref.end(), '\n'), 100);
    EXPECT_NE(ref.find(" 500 "), std::string::npos);
    EXPECT_NE(ref.find(" 900 "), std::string::npos);
    EXPECT_NE(ref.find(" r30 300\n"), std::string::npos) << ref.substr(ref.rfind("end "));
    for (uint64_t slice : {uint64_t(1) << 30, uint64_t(1), uint64_t(7), uint64_t(97), uint64_t(4096)})
        EXPECT_EQ(trace({false, slice, true, true}), ref) << "slices of " << slice;
    EXPECT_EQ(trace({true, 1u << 30, true, true}), ref) << "one instruction at a time";
}

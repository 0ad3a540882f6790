// Determinism: a program that takes decrementer, external and system-call exceptions while it
// patches its own code gives the same trace of exception entries (instruction count, pc, SRR0,
// SRR1, time base, decrementer) however it runs: in one run or in many short ones, through the
// chained blocks or one instruction at a time (the path --trace takes), and again on a new
// processor; the trace is also the one the interpreter gave before its dispatch was threaded.
#include <algorithm>
#include <cinttypes>

#include "cpu_test.h"

using namespace cputest;
using sim::stop_reason;

namespace {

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
        cpu->exception_hook = [&](uint32_t vector, uint32_t srr0, uint32_t srr1) {
            if (vector == sim::VEC_EXTERNAL)
                cpu->set_external_interrupt(false);
            char line[160];
            snprintf(line, sizeof line, "%" PRIu64 " %x pc %08x srr0 %08x srr1 %08x tb %" PRIu64 " dec %08x\n",
                     cpu->instructions(), vector, s().pc, srr0, srr1, cpu->tb(), cpu->dec());
            out += line;
            return false;
        };
        if (k.one_at_a_time)
            cpu->trace = [](uint32_t, uint32_t) {};
        stop_reason r;
        int calls = 0;
        while ((r = run(k.slice)) == stop_reason::instruction_limit && ++calls < 1000000)
            ;
        EXPECT_EQ(r, stop_reason::halted);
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

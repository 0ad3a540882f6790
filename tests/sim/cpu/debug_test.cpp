// The processor's side of an attached debugger: breakpoints that stop before an instruction and
// never patch memory, single steps that end at an exception's vector, watchpoints that stop
// before the access (also on pages the fast caches would hold, dcbz and device registers),
// caught vectors, the side-effect-free translation, writes to code in strict mode, and a run
// that stays the same instruction for instruction with a debugger attached.
#include "cpu_test.h"

using namespace cputest;
using sim::debug_control;
using sim::stop_reason;
using why = sim::debug_control::why;

namespace {

constexpr uint32_t MSR_EE = 0x8000, MSR_IR = 0x20, MSR_DR = 0x10;
constexpr uint32_t DATA = 0x2000;

class debug_test : public cpu_test {
protected:
    debug_control dc;

    void SetUp() override
    {
        cpu_test::SetUp();
        trap_vectors();
        cpu->attach_debugger(&dc);
    }
    // What the stub does when the client continues or steps.
    void resume(bool step = false)
    {
        dc.step = step;
        dc.stop = why::none;
        dc.resume_skip = true;
        dc.resume_pc = s().pc;
    }
    sim::stop_reason step()
    {
        resume(true);
        return run(1000);
    }
    // Data translation on, with one page table entry (primary group, slot 0) for ea in the
    // segment of VSID vsid; returns the entry's address.
    uint32_t map_page(uint32_t ea, uint32_t vsid, uint32_t rpn_pp)
    {
        constexpr uint32_t HTAB = 0x100000; // 64 KiB: SDR1 mask 0
        s().sdr1 = HTAB;
        s().msr |= MSR_DR;
        uint32_t hash = (vsid ^ ((ea >> 12) & 0xffff)) & 0x7ffff;
        uint32_t pte = HTAB | ((hash & 0x3ff) << 6);
        bus.w32(pte, 0x80000000 | vsid << 7 | ((ea >> 22) & 0x3f));
        bus.w32(pte + 4, rpn_pp);
        return pte;
    }
};

} // namespace

TEST_F(debug_test, a_breakpoint_stops_before_its_instruction_and_memory_stays_unpatched)
{
    code(0x1000, {li(3, 1), li(4, 2), li(5, 3), b(0)});
    dc.breakpoints = {0x1004};
    EXPECT_EQ(run(1000), stop_reason::debugger);
    EXPECT_EQ(dc.stop, why::breakpoint);
    EXPECT_EQ(s().pc, 0x1004u);
    EXPECT_EQ(s().gpr[3], 1u);
    EXPECT_EQ(s().gpr[4], 0u) << "the instruction at the breakpoint has not run";
    EXPECT_EQ(cpu->instructions(), 1u);
    EXPECT_EQ(bus.r32(0x1004), li(4, 2)) << "the stub keeps its breakpoints; memory is untouched";
    // Resumed, the breakpoint at the resume pc is passed once; the run goes to its end.
    resume();
    EXPECT_EQ(run(1000), stop_reason::halted);
    EXPECT_EQ(s().gpr[4], 2u);
    EXPECT_EQ(s().gpr[5], 3u);
    EXPECT_EQ(cpu->instructions(), 4u);
}

TEST_F(debug_test, a_breakpoint_in_a_loop_stops_at_every_pass)
{
    // r3 counts down from 3; the breakpoint sits on the decrement.
    code(0x1000, {li(3, 3), addi(3, 3, -1), D(11, 0, 3, 0) /* cmpwi r3,0 */, 0x4082fff8 /* bne -8 */, b(0)});
    dc.breakpoints = {0x1004};
    int stops = 0;
    while (run(1000) == stop_reason::debugger) {
        EXPECT_EQ(s().pc, 0x1004u);
        EXPECT_EQ(s().gpr[3], uint32_t(3 - stops));
        stops++;
        resume();
    }
    EXPECT_EQ(stops, 3);
    EXPECT_EQ(s().gpr[3], 0u);
}

TEST_F(debug_test, a_step_runs_one_instruction_and_stops_at_the_vector_of_an_exception)
{
    code(0x1000, {li(3, 5), SC, li(4, 6)});
    EXPECT_EQ(step(), stop_reason::debugger);
    EXPECT_EQ(dc.stop, why::step);
    EXPECT_EQ(s().pc, 0x1004u);
    EXPECT_EQ(s().gpr[3], 5u);
    EXPECT_EQ(cpu->instructions(), 1u);
    // The sc: the step ends at the vector, before its first instruction.
    EXPECT_EQ(step(), stop_reason::debugger);
    EXPECT_EQ(s().pc, 0xc00u);
    EXPECT_EQ(s().srr0, 0x1008u);
    EXPECT_EQ(cpu->instructions(), 2u);
    EXPECT_EQ(bus.r32(0xc00), b(0)) << "the vector's instruction is next";

    // A fetch that faults: the step stops at the ISI vector, nothing executed.
    s().pc = 0x5000000;
    s().msr |= MSR_IR; // no BAT, no page table entry: ISI
    s().sdr1 = 0x100000;
    EXPECT_EQ(step(), stop_reason::debugger);
    EXPECT_EQ(s().pc, 0x400u);
    EXPECT_EQ(s().srr0, 0x5000000u);
    EXPECT_EQ(cpu->instructions(), 2u);
}

TEST_F(debug_test, a_step_with_an_interrupt_pending_stops_at_its_vector)
{
    code(0x1000, {li(3, 1), li(4, 2)});
    s().msr |= MSR_EE;
    cpu->set_external_interrupt(true);
    EXPECT_EQ(step(), stop_reason::debugger);
    EXPECT_EQ(s().pc, 0x500u);
    EXPECT_EQ(s().srr0, 0x1000u);
    EXPECT_EQ(s().gpr[3], 0u);
    EXPECT_EQ(cpu->instructions(), 0u);
}

TEST_F(debug_test, watchpoints_stop_before_the_access_with_its_address)
{
    struct {
        const char *what;
        uint32_t insn;   // reaches DATA + 4 .. DATA + 7 through r3 = DATA
        uint32_t addr, len;
        unsigned kind;
        bool hit;
        uint32_t stop_addr;
    } cases[] = {
        {"store, write watch", stw(5, 3, 4), DATA + 4, 4, debug_control::WATCH_WRITE, true, DATA + 4},
        {"store, read watch", stw(5, 3, 4), DATA + 4, 4, debug_control::WATCH_READ, false, 0},
        {"load, read watch", lwz(6, 3, 4), DATA + 4, 4, debug_control::WATCH_READ, true, DATA + 4},
        {"load, write watch", lwz(6, 3, 4), DATA + 4, 4, debug_control::WATCH_WRITE, false, 0},
        {"store over the watch's last byte", stw(5, 3, 4), DATA + 7, 1, debug_control::WATCH_WRITE, true, DATA + 7},
        {"store next to the watch", stw(5, 3, 4), DATA + 8, 4, debug_control::WATCH_WRITE, false, 0},
        {"store, access watch", stw(5, 3, 4), DATA + 6, 2, 3, true, DATA + 6},
        {"dcbz of the watched block", dcbz(0, 3), DATA + 20, 4, debug_control::WATCH_WRITE, true, DATA + 20},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        make();
        trap_vectors();
        cpu->attach_debugger(&dc);
        dc = {};
        bus.w32(DATA + 4, 0x11111111);
        bus.w32(DATA + 20, 0x22222222);
        s().gpr[3] = DATA;
        s().gpr[5] = 0xabcdef01;
        code(0x1000, {li(4, 9), c.insn, b(0)});
        dc.watchpoints = {{c.addr, c.len, c.kind}};
        stop_reason r = run(1000);
        if (!c.hit) {
            EXPECT_EQ(r, stop_reason::halted);
            continue;
        }
        ASSERT_EQ(r, stop_reason::debugger);
        EXPECT_EQ(dc.stop, why::watchpoint);
        EXPECT_EQ(dc.stop_addr, c.stop_addr);
        EXPECT_EQ(s().pc, 0x1004u) << "stopped at the accessing instruction";
        EXPECT_EQ(cpu->instructions(), 1u) << "which is not counted";
        EXPECT_EQ(bus.r32(DATA + 4), 0x11111111u) << "nothing written yet";
        EXPECT_EQ(bus.r32(DATA + 20), 0x22222222u);
        EXPECT_EQ(s().gpr[6], 0u);
        // Without the watchpoint the instruction completes.
        dc.watchpoints.clear();
        cpu->debugger_changed();
        resume();
        EXPECT_EQ(run(1000), stop_reason::halted);
        EXPECT_EQ(cpu->instructions(), 3u);
    }
}

TEST_F(debug_test, a_watched_page_stays_out_of_the_fast_caches)
{
    // The first access touches the page at an unwatched word, the second the watched one:
    // the second must still come through the checked path, for stores and for loads.
    struct {
        uint32_t first, second;
        unsigned kind;
    } cases[] = {{stw(5, 3, 0), stw(5, 3, 8), debug_control::WATCH_WRITE},
                 {lwz(6, 3, 0), lwz(6, 3, 8), debug_control::WATCH_READ}};
    for (auto &c : cases) {
        make();
        trap_vectors();
        cpu->attach_debugger(&dc);
        dc = {};
        s().gpr[3] = DATA;
        s().gpr[5] = 7;
        code(0x1000, {c.first, c.first, c.second, b(0)});
        dc.watchpoints = {{DATA + 8, 4, c.kind}};
        EXPECT_EQ(run(1000), stop_reason::debugger);
        EXPECT_EQ(s().pc, 0x1008u);
        EXPECT_EQ(bus.r32(DATA + 8), 0u);
    }
}

TEST_F(debug_test, a_watchpoint_on_a_device_register_stops_before_the_device_sees_the_access)
{
    s().gpr[3] = DEVICE;
    s().gpr[5] = 0x55;
    code(0x1000, {stw(5, 3, 0), b(0)});
    dc.watchpoints = {{DEVICE, 4, debug_control::WATCH_WRITE}};
    EXPECT_EQ(run(1000), stop_reason::debugger);
    EXPECT_EQ(bus.device_accesses, 0u);
    dc.watchpoints.clear();
    resume();
    EXPECT_EQ(run(1000), stop_reason::halted);
    EXPECT_EQ(bus.device_accesses, 1u);
    EXPECT_EQ(bus.device_reg, 0x55u);
}

TEST_F(debug_test, a_caught_vector_stops_there_after_the_exception_is_taken)
{
    code(0x1000, {li(3, 1), 0 /* illegal */, li(4, 2)});
    dc.caught = {0x700};
    EXPECT_EQ(run(1000), stop_reason::debugger);
    EXPECT_EQ(dc.stop, why::exception);
    EXPECT_EQ(dc.stop_addr, 0x700u);
    EXPECT_EQ(s().pc, 0x700u);
    EXPECT_EQ(s().srr0, 0x1004u);
    EXPECT_EQ(s().srr1 & 0x00080000, 0x00080000u) << "illegal instruction";
    // A vector not caught runs on: the sc's handler here is a halt.
    make();
    trap_vectors();
    cpu->attach_debugger(&dc);
    code(0x1000, {SC});
    EXPECT_EQ(run(1000), stop_reason::halted);
    EXPECT_EQ(s().pc, 0xc00u);
}

TEST_F(debug_test, the_debuggers_translation_has_no_side_effects)
{
    constexpr uint32_t EA = 0x30005000, PA = 0x7000;
    s().sr[3] = 0x40000000 | 0x123; // Ks: supervisor accesses check key 1
    uint32_t pte = map_page(EA, 0x123, PA | 0); // PP 0 with key 1: no access for the processor
    uint32_t pa = 0;
    ASSERT_TRUE(cpu->debug_translate(EA + 0x10, pa));
    EXPECT_EQ(pa, PA + 0x10) << "protection does not apply to the debugger";
    EXPECT_EQ(bus.r32(pte + 4), PA) << "no referenced bit";
    EXPECT_FALSE(cpu->debug_translate(0x30006000, pa)) << "no entry: no translation";
    EXPECT_FALSE(cpu->debug_translate(0x50000000, pa));
    // Nothing was cached: a changed entry is what the processor's next access finds.
    bus.w32(pte + 4, (PA + 0x1000) | 2);
    bus.w32(PA + 0x1010, 0xfeedface);
    s().gpr[3] = EA + 0x10;
    code(0x1000, {lwz(4, 3, 0), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().gpr[4], 0xfeedfaceu);
    // Now the TLB holds the entry: the debugger sees the translation the processor uses,
    // even after the entry changes in memory without a tlbie.
    bus.w32(pte + 4, PA | 2);
    ASSERT_TRUE(cpu->debug_translate(EA, pa));
    EXPECT_EQ(pa, PA + 0x1000);
    // In real mode the address is the physical one.
    s().msr &= ~MSR_DR;
    ASSERT_TRUE(cpu->debug_translate(0x12345678, pa));
    EXPECT_EQ(pa, 0x12345678u);
}

TEST_F(debug_test, a_write_to_code_drops_its_decoded_instructions_even_in_strict_mode)
{
    make(1, true);
    trap_vectors();
    cpu->attach_debugger(&dc);
    code(0x1000, {li(3, 1), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted); // decoded now
    EXPECT_EQ(s().gpr[3], 1u);
    bus.w32(0x1000, li(3, 2));
    cpu->invalidate_decoded(0x1000, 4); // a device's write: strict mode keeps the old code
    s().pc = 0x1000;
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().gpr[3], 1u);
    cpu->invalidate_written(0x1000, 4); // the debugger's write
    s().pc = 0x1000;
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().gpr[3], 2u);
}

TEST_F(debug_test, the_run_is_the_same_with_a_debugger_stopping_and_stepping_it)
{
    // A loop of loads, stores and a decrementer interrupt whose handler counts in r10.
    auto program = [&] {
        code(0x900, {addi(10, 10, 1), li(11, 100), mtspr(22, 11), RFI});
        code(0x1000, {li(11, 50), mtspr(22, 11), li(3, DATA), li(9, 300), mtspr(9, 9) /* mtctr */,
                      lwz(5, 3, 0), addi(5, 5, 1), stw(5, 3, 0), 0x4200fff4 /* bdnz -12 */, mftb(12, 268),
                      mfmsr(8), 0x5508045e /* rlwinm r8,r8,0,17,15: EE off */,
                      mtmsr(8), b(0)});
        s().msr |= MSR_EE;
        s().gpr[10] = 0;
        bus.w32(DATA, 0);
    };
    program();
    cpu->attach_debugger(nullptr);
    uint64_t plain_start = cpu->tb();
    ASSERT_EQ(run(100000), stop_reason::halted);
    sim::cpu_state plain = s();
    uint64_t plain_count = cpu->instructions(), plain_ticks = cpu->tb() - plain_start;
    ASSERT_GT(plain.gpr[10], 0u) << "the decrementer fired";

    make();
    trap_vectors();
    cpu->attach_debugger(&dc);
    program();
    uint64_t start = cpu->tb(); // the fixture's clock runs on from the first run
    dc.breakpoints = {0x1018, 0x900};
    dc.watchpoints = {{DATA, 4, debug_control::WATCH_WRITE}};
    int stops = 0, steps = 0;
    stop_reason r;
    while ((r = run(100000)) == stop_reason::debugger) {
        stops++;
        if (dc.stop == why::watchpoint) {
            // Past a watchpoint the client steps without it (what gdb does).
            auto saved = dc.watchpoints;
            dc.watchpoints.clear();
            cpu->debugger_changed();
            EXPECT_EQ(step(), stop_reason::debugger);
            dc.watchpoints = saved;
            cpu->debugger_changed();
        } else if (stops % 3 == 0) {
            EXPECT_EQ(step(), stop_reason::debugger);
            steps++;
        }
        resume();
    }
    EXPECT_EQ(r, stop_reason::halted);
    EXPECT_GT(stops, 300);
    EXPECT_GT(steps, 0);
    EXPECT_EQ(cpu->instructions(), plain_count);
    EXPECT_EQ(cpu->tb() - start, plain_ticks) << "time stood while stopped";
    EXPECT_EQ(s().gpr[10], plain.gpr[10]);
    EXPECT_EQ(s().gpr[12] - uint32_t(start), plain.gpr[12] - uint32_t(plain_start)) << "the time base at the end";
    EXPECT_EQ(bus.r32(DATA), 300u);
}

TEST_F(debug_test, tlb_dump_lists_valid_entries)
{
    constexpr uint32_t EA = 0x30005000, PA = 0x7000;
    s().sr[3] = 0x123;
    map_page(EA, 0x123, PA | 2);
    auto dump = [&] { return captured([&](FILE *f) { cpu->dump_tlb(f); }); };
    EXPECT_NE(dump().find("the TLBs are empty"), std::string::npos);
    s().gpr[3] = EA;
    code(0x1000, {lwz(4, 3, 0), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    std::string out = dump();
    EXPECT_NE(out.find("dtlb set  5 way 0: ea 30005000 vsid 000123 page 0005 -> 00007000  pp 2 wimg 0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sdr1 00100000"), std::string::npos) << out;
}

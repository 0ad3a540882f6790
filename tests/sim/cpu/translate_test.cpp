// The translator against the interpreter: every program here runs four times on a new
// processor, through the interpreter alone (cpu_config::interpret), with the translator
// compiling each run as soon as it has run and compiling it only after two more entries, and with
// the translator checking each translated run against the interpreter (a difference ends the
// test program with status 70); the four runs must end alike: registers, memory,
// instruction count, time base, decrementer, stop reason and every exception entry (count,
// vector, SRR0, SRR1, time base).
#include <cinttypes>

#include "cpu_test.h"

using namespace cputest;
using sim::stop_reason;

namespace {

enum class mode { interpret, translate, lazy, check };

struct outcome {
    sim::cpu_state s;
    uint64_t instructions, tb;
    uint32_t dec;
    stop_reason why;
    std::string entries;
    std::vector<uint8_t> mem;
    uint64_t runs, flushes;
};

uint32_t bc(unsigned bo, unsigned bi, int off) { return 16u << 26 | bo << 21 | bi << 16 | (uint32_t(off) & 0xfffc); }
uint32_t bdnz(int off) { return bc(16, 0, off); }
uint32_t rlw(unsigned op, unsigned a, unsigned s, unsigned sh, unsigned mb, unsigned me, unsigned rc = 0)
{
    return op << 26 | s << 21 | a << 16 | sh << 11 | mb << 6 | me << 1 | rc;
}
uint32_t oe(uint32_t x) { return x | 0x400; }
uint32_t xl(unsigned bt, unsigned ba, unsigned bb, unsigned xo) { return 19u << 26 | bt << 21 | ba << 16 | bb << 11 | xo << 1; }
uint32_t mtcrf(unsigned fxm, unsigned s) { return 31u << 26 | s << 21 | fxm << 12 | 144 << 1; }
uint32_t cmpw(unsigned crf, unsigned a, unsigned b, unsigned xo) { return X(crf << 2, a, b, xo); }
uint32_t cmpwi(unsigned op, unsigned crf, unsigned a, uint32_t imm) { return D(op, crf << 2, a, imm); }
constexpr uint32_t BCTR = 0x4e800420;
constexpr unsigned XER = 1, LR = 8, CTR = 9, DEC = 22;

// A processor of its own over the fixture's memory image, run to its end.
class translate_test : public cpu_test {
protected:
    // Sets up the state before each run (registers beyond what the code sets).
    std::function<void(sim::cpu_state &)> prepare;
    std::function<void(sim::cpu &)> attach;
    // The entries after which mode::lazy compiles a run.
    unsigned lazy_after = 2;

    // The runs that follow with data translation on (a 128 KiB supervisor BAT at 0, read and
    // write) or off.
    void data_translation(bool on)
    {
        prepare = [on](sim::cpu_state &s) {
            if (!on)
                return;
            s.msr |= 0x10;
            s.sdr1 = 0x00100000;
            s.dbat[0][0] = 0x00000002;
            s.dbat[0][1] = 0x00000002;
        };
    }

    outcome run_as(mode m, const std::vector<uint8_t> &image, size_t cache = 0, uint64_t limit = 10'000'000)
    {
        ram_bus b2;
        b2.mem = image;
        sim::event_clock clk;
        sim::cpu_config c{};
        c.instructions_per_tick = 3;
        c.interpret = m == mode::interpret;
        c.check_translation = m == mode::check;
        c.translation_cache = cache;
        c.translate_after = m == mode::lazy ? lazy_after : 0;
        sim::cpu p(b2, clk, c);
        sim::cpu_state &st = p.state();
        st.msr = 0x1000 | 0x2000;
        st.pc = 0x1000;
        st.hid0 = 0xc000;
        if (prepare)
            prepare(st);
        outcome o{};
        p.exception_hook = [&p, &o](uint32_t vector, uint32_t srr0, uint32_t srr1) {
            char line[128];
            snprintf(line, sizeof line, "%" PRIu64 " %x srr0 %08x srr1 %08x tb %" PRIu64 "\n", p.instructions(), vector,
                     srr0, srr1, p.tb());
            o.entries += line;
            return false;
        };
        if (attach)
            attach(p);
        o.why = p.run(limit);
        o.s = p.state();
        o.instructions = p.instructions();
        o.tb = p.tb();
        o.dec = p.dec();
        o.mem = std::move(b2.mem);
        o.runs = p.translated_runs();
        o.flushes = p.translation_flushes();
        return o;
    }

    // Runs the fixture's memory in the four modes and expects the same end; returns the
    // translator's.
    outcome same_in_all(const std::string &what, size_t cache = 0, uint64_t limit = 10'000'000)
    {
        outcome i = run_as(mode::interpret, bus.mem, cache, limit);
        outcome t = run_as(mode::translate, bus.mem, cache, limit);
        outcome l = run_as(mode::lazy, bus.mem, cache, limit);
        outcome k = run_as(mode::check, bus.mem, cache, limit);
        EXPECT_EQ(i.runs, 0u) << what;
        for (const outcome *o : {&t, &l, &k}) {
            const char *name = o == &t ? "translated" : o == &l ? "translated after two entries" : "checked";
            for (int r = 0; r < 32; r++)
                EXPECT_EQ(o->s.gpr[r], i.s.gpr[r]) << what << ": " << name << " r" << r;
            EXPECT_EQ(o->s.cr, i.s.cr) << what << ": " << name;
            EXPECT_EQ(o->s.xer, i.s.xer) << what << ": " << name;
            EXPECT_EQ(o->s.lr, i.s.lr) << what << ": " << name;
            EXPECT_EQ(o->s.ctr, i.s.ctr) << what << ": " << name;
            EXPECT_EQ(o->s.pc, i.s.pc) << what << ": " << name;
            EXPECT_EQ(o->s.msr, i.s.msr) << what << ": " << name;
            EXPECT_EQ(o->s.srr0, i.s.srr0) << what << ": " << name;
            EXPECT_EQ(o->s.srr1, i.s.srr1) << what << ": " << name;
            EXPECT_EQ(o->s.dar, i.s.dar) << what << ": " << name;
            EXPECT_EQ(o->s.dsisr, i.s.dsisr) << what << ": " << name;
            EXPECT_EQ(0, std::memcmp(&o->s, &i.s, sizeof i.s)) << what << ": " << name << " (whole state)";
            EXPECT_EQ(o->instructions, i.instructions) << what << ": " << name;
            EXPECT_EQ(o->tb, i.tb) << what << ": " << name;
            EXPECT_EQ(o->dec, i.dec) << what << ": " << name;
            EXPECT_EQ(o->why, i.why) << what << ": " << name;
            EXPECT_EQ(o->entries, i.entries) << what << ": " << name;
            EXPECT_TRUE(o->mem == i.mem) << what << ": " << name << " memory";
        }
        return t;
    }

    // Words at pa in the fixture's memory.
    void put(uint32_t pa, const std::vector<uint32_t> &words)
    {
        for (uint32_t w : words) {
            bus.w32(pa, w);
            pa += 4;
        }
    }
    // r = v (two instructions)
    static void set(std::vector<uint32_t> &c, unsigned r, uint32_t v)
    {
        c.push_back(lis(r, v >> 16));
        c.push_back(ori(r, r, v & 0xffff));
    }
    // A program running body once for each of the n words at table (r3 the word; r20, r30
    // and r31 its own), then storing the registers kept at out, one pass after another.
    static std::vector<uint32_t> per_word(uint32_t table, unsigned n, const std::vector<uint32_t> &body,
                                          const std::vector<unsigned> &kept, uint32_t out)
    {
        std::vector<uint32_t> c;
        set(c, 30, table);
        set(c, 31, out);
        c.push_back(li(20, int(n)));
        uint32_t loop = uint32_t(c.size());
        c.push_back(lwz(3, 30, 0));
        c.insert(c.end(), body.begin(), body.end());
        for (size_t i = 0; i < kept.size(); i++)
            c.push_back(stw(kept[i], 31, int(4 * i)));
        c.push_back(addi(30, 30, 4));
        c.push_back(addi(31, 31, int(4 * kept.size())));
        c.push_back(addi(20, 20, -1));
        c.push_back(cmpwi(11, 0, 20, 0));
        c.push_back(bc(4, 2, -4 * int(c.size() - loop)));
        c.push_back(b(0));
        return c;
    }
};

// Every integer, carry, logic, rotate, shift, compare, CR and move form the translator
// compiles, and neighbours it leaves to the interpreter (the overflow forms, divisions), on
// operands that reach the edges: zero, signs, the largest values, shift amounts of 32 and
// more.  Each runs in a loop, so that its run is translated and then run as host code, with
// XER[SO] clear and set (CR fields copy it) and XER[CA] set and clear.
TEST_F(translate_test, IntegerFormsMatchTheInterpreter)
{
    const uint32_t forms[] = {
        addi(5, 3, -7), addi(5, 0, 0x7fff), D(15, 5, 3, 0x8000), D(15, 5, 0, 0x1234), D(7, 5, 3, uint32_t(-3)),
        cmpwi(11, 0, 3, 5), cmpwi(11, 3, 3, uint32_t(-1)), cmpwi(10, 0, 3, 0xffff), cmpwi(10, 7, 3, 0),
        ori(5, 3, 0xf00f), D(25, 3, 5, 0x8001), D(26, 3, 5, 0xffff), D(27, 3, 5, 0x8000), D(28, 3, 5, 0x00ff),
        D(29, 3, 5, 0x8000), D(28, 3, 5, 0),
        rlw(21, 5, 3, 0, 0, 31), rlw(21, 5, 3, 8, 24, 31, 1), rlw(21, 5, 3, 31, 28, 3, 1), rlw(21, 5, 3, 16, 31, 0),
        rlw(20, 5, 3, 4, 8, 23), rlw(20, 5, 3, 28, 30, 1, 1), rlw(23, 5, 3, 4, 0, 31), rlw(23, 5, 3, 4, 16, 15, 1),
        X(5, 3, 4, 266), X(5, 3, 4, 266, 1), X(5, 3, 4, 40), X(5, 3, 4, 40, 1), X(5, 3, 0, 104, 1), X(5, 3, 0, 104),
        X(5, 3, 4, 235), X(5, 3, 4, 235, 1),
        // the result register also a source, the sources the same register
        X(3, 3, 4, 40), X(4, 3, 4, 40, 1), X(3, 3, 3, 266), X(4, 3, 4, 266, 1), X(4, 4, 4, 316, 1), X(3, 3, 4, 28),
        X(4, 3, 4, 444), X(3, 3, 3, 444, 1), rlw(21, 3, 3, 4, 0, 31, 1), rlw(21, 4, 3, 0, 0, 31), D(24, 3, 3, 0x1234),
        D(28, 3, 3, 0x00ff), D(14, 3, 3, uint32_t(-1)), D(15, 4, 4, 0x8000),
        cmpw(0, 3, 4, 0), cmpw(5, 3, 4, 0), cmpw(0, 3, 4, 32), cmpw(6, 4, 3, 32),
        X(3, 5, 4, 28, 1), X(3, 5, 4, 60, 1), X(3, 5, 4, 444), X(3, 5, 4, 444, 1), X(3, 5, 4, 412, 1),
        X(3, 5, 4, 316, 1), X(3, 5, 4, 476, 1), X(3, 5, 4, 124, 1), X(3, 5, 4, 284, 1), X(3, 5, 3, 444),
        X(3, 5, 4, 24), X(3, 5, 4, 24, 1), X(3, 5, 4, 536), X(3, 5, 4, 536, 1),
        X(3, 5, 0, 954, 1), X(3, 5, 0, 922, 1), X(3, 5, 0, 26), X(3, 5, 0, 26, 1), X(4, 5, 0, 26, 1),
        mfspr(5, LR), mtspr(LR, 3), mtspr(CTR, 3), mfspr(5, XER), mtspr(XER, 3), mtspr(XER, 4),
        // the carry forms, with and without their record forms
        X(5, 3, 4, 10), X(5, 3, 4, 10, 1), X(5, 3, 4, 8), X(5, 3, 4, 8, 1), X(5, 3, 4, 138), X(5, 3, 4, 138, 1),
        X(5, 3, 4, 136), X(5, 3, 4, 136, 1), X(5, 3, 0, 202), X(5, 3, 0, 202, 1), X(5, 3, 0, 234), X(5, 3, 0, 234, 1),
        X(5, 3, 0, 200), X(5, 3, 0, 200, 1), X(5, 3, 0, 232), X(5, 3, 0, 232, 1), X(3, 3, 4, 10), X(4, 3, 4, 138),
        D(12, 5, 3, 1), D(12, 5, 3, 0x8000), D(13, 5, 3, uint32_t(-1)), D(13, 5, 3, 0), D(8, 5, 3, 7), D(8, 5, 3, 0),
        D(8, 3, 3, uint32_t(-1)),
        X(3, 5, 0, 824), X(3, 5, 1, 824, 1), X(3, 5, 4, 824), X(3, 5, 31, 824, 1), X(3, 5, 4, 792),
        X(3, 5, 4, 792, 1), X(4, 5, 3, 792, 1),
        X(5, 3, 4, 75), X(5, 3, 4, 75, 1), X(5, 3, 4, 11), X(5, 3, 4, 11, 1),
        // CR logic and moves
        xl(2, 0, 1, 257), xl(31, 2, 30, 129), xl(5, 2, 2, 289), xl(0, 1, 2, 225), xl(28, 0, 3, 33),
        xl(7, 0, 2, 449), xl(1, 31, 0, 417), xl(2, 2, 2, 193), xl(0, 0, 0, 449), xl(4 << 2, 0, 0, 0),
        xl(0, 7 << 2, 0, 0), xl(3 << 2, 3 << 2, 0, 0), X(5, 0, 0, 19), mtcrf(0xff, 3), mtcrf(0x81, 4),
        mtcrf(0x00, 3), mtcrf(0x10, 3),
        // the time base, at every place of a run
        mftb(5, 268), mftb(5, 269), mftb(3, 268),
        // no-ops: traps that never trap, isync, sync, eieio; mfmsr in supervisor state
        twi(0, 3, 0), tw(0, 3, 4), ISYNC, X(0, 0, 0, 598), X(0, 0, 0, 854), X(5, 0, 0, 83),
        // left to the interpreter, between translated neighbours
        oe(X(5, 3, 4, 266, 1)), oe(X(5, 3, 4, 40)), oe(X(5, 3, 4, 10)), oe(X(5, 3, 4, 138, 1)),
        oe(X(5, 3, 4, 235, 1)), X(5, 3, 4, 491), X(5, 3, 4, 459, 1),
    };
    // The first set twice: the first pass runs the links, the loop's run is translated then.
    const uint32_t operands[][2] = {
        {0, 0}, {0, 0}, {1, 0xffffffff}, {0x7fffffff, 1}, {0x80000000, 0xffffffff}, {0x12345678, 0x9abcdef0},
        {0xfffffff0, 37}, {0x00008000, 32}, {0x80000001, 31}, {3, 0x7fffffff}, {0xffffffff, 0xffffffff},
    };
    const uint32_t table = 0x8000, out = 0x9000;
    bus.mem.assign(RAM_SIZE, 0);
    for (size_t i = 0; i < std::size(operands); i++) {
        bus.w32(table + 8 * uint32_t(i), operands[i][0]);
        bus.w32(table + 8 * uint32_t(i) + 4, operands[i][1]);
    }
    const std::vector<uint8_t> data = bus.mem;
    // XER[SO] clear and set, XER[CA] set and clear.
    for (uint32_t xer : {0x20000000u, 0xa0000000u, 0x80000000u}) {
        for (uint32_t f : forms) {
            // Each pass: the operands from the table, the form, translated uses of its
            // result, and the results, CR and XER to memory.
            std::vector<uint32_t> c;
            set(c, 21, xer);
            c.push_back(mtspr(XER, 21));
            set(c, 30, table);
            set(c, 31, out);
            c.push_back(li(20, int(std::size(operands))));
            uint32_t loop = uint32_t(c.size());
            c.push_back(lwz(3, 30, 0));
            c.push_back(lwz(4, 30, 4));
            set(c, 5, 0x5555aaaa);
            c.push_back(f);
            c.push_back(X(5, 6, 3, 266)); // r6 = r5 + r3
            c.push_back(X(6, 6, 4, 316, 1));
            c.push_back(mfspr(7, CTR)); // what forms that write CTR left
            c.push_back(stw(5, 31, 0));
            c.push_back(stw(6, 31, 4));
            c.push_back(X(8, 0, 0, 19)); // mfcr
            c.push_back(stw(8, 31, 8));
            c.push_back(mfspr(9, XER));
            c.push_back(stw(9, 31, 12));
            c.push_back(stw(7, 31, 16));
            c.push_back(mfspr(9, LR));
            c.push_back(stw(9, 31, 20));
            c.push_back(addi(30, 30, 8));
            c.push_back(addi(31, 31, 24));
            c.push_back(addi(20, 20, -1));
            c.push_back(cmpwi(11, 0, 20, 0));
            c.push_back(bc(4, 2, -4 * int(c.size() - loop)));
            c.push_back(b(0));
            bus.mem = data;
            put(0x1000, c);
            char what[64];
            snprintf(what, sizeof what, "form %08x, XER %08x", f, xer);
            outcome t = same_in_all(what);
            EXPECT_GT(t.runs, 0u) << what;
        }
    }
}

// Every load and store form the translator compiles (D and X forms, with update, byte, half
// and word, lha's sign extension) at addresses in the middle of a page, at its last bytes
// (spans that cross into the next page take the slow path), in the device page and past the
// end of memory (machine checks, which the handler skips), each in a loop so that it runs as
// host code; the stored words and the registers must be the interpreter's.
TEST_F(translate_test, LoadAndStoreFormsMatchTheInterpreter)
{
    const uint32_t forms[] = {
        lwz(5, 3, 0), lwz(5, 3, 2), D(33, 5, 3, 4), D(34, 5, 3, 1), D(35, 5, 3, 3), D(40, 5, 3, 0), D(41, 5, 3, 2),
        D(42, 5, 3, 0), D(43, 5, 3, uint32_t(-2)), lwz(5, 0, 0x7ffc), X(5, 3, 4, 23), X(5, 3, 4, 55),
        X(5, 3, 4, 87), X(5, 3, 4, 119), X(5, 3, 4, 279), X(5, 3, 4, 311), X(5, 3, 4, 343), X(5, 3, 4, 375),
        X(5, 0, 4, 23),
        stw(6, 3, 0), stw(6, 3, 1), D(37, 6, 3, 4), D(38, 6, 3, 3), D(39, 6, 3, 1), D(44, 6, 3, 0), D(45, 6, 3, 2),
        X(6, 3, 4, 151), X(6, 3, 4, 183), X(6, 3, 4, 215), X(6, 3, 4, 247), X(6, 3, 4, 407), X(6, 3, 4, 439),
        X(6, 0, 4, 151),
        // byte-reversed forms, left to the interpreter
        X(5, 3, 4, 534), X(6, 3, 4, 662), X(5, 3, 4, 790), X(6, 3, 4, 918),
    };
    const uint32_t addresses[] = {0x8000, 0x8000, 0x8ffc, 0x8ffd, 0x8ffe, 0x8fff, DEVICE, DEVICE - 2,
                                  DEVICE + 0x10, RAM_SIZE - 2, RAM_SIZE + 0x100};
    const uint32_t table = 0x6000, out = 0xa000;
    bus.mem.assign(RAM_SIZE, 0);
    for (size_t i = 0; i < std::size(addresses); i++)
        bus.w32(table + 4 * uint32_t(i), addresses[i]);
    for (uint32_t a = 0x7ff0; a < 0x9010; a += 4)
        bus.w32(a, a * 0x01010101u ^ 0x80c0e0f0u);
    // The machine check's handler counts and returns (SRR0 is the next instruction).
    put(0x200, {addi(25, 25, 1), RFI});
    const std::vector<uint8_t> data = bus.mem;
    for (uint32_t f : forms) {
        std::vector<uint32_t> c{li(4, 0)};
        set(c, 6, 0x8192a3b4);
        set(c, 5, 0x11111111);
        c.push_back(addi(6, 6, 0x111));
        c.push_back(f);
        c.push_back(X(5, 7, 3, 266)); // r7 = r5 + r3
        bus.mem = data;
        put(0x1000, per_word(table, unsigned(std::size(addresses)), c, {5, 3, 7}, out));
        char what[32];
        snprintf(what, sizeof what, "form %08x", f);
        outcome t = same_in_all(what);
        EXPECT_GT(t.runs, 0u) << what;
    }
}

// Loads and stores through one base register, which the translator looks up in the fast
// caches once per group: a block of them (update forms moving the base, a load and an addition
// giving it a new value between them) at bases in the middle of a page, near its end (the
// group's span crossing it at different accesses), past the end of a data BAT (a DSI at an
// access after the first of its group), in the device page and past the end of memory; and
// loops over themselves that keep the base (looked up before the first pass), move it by
// update forms across a page end, or rewrite it.  With data translation off and on (a BAT of
// the first 128 KiB, an empty page table); every mode must end as the interpreter.
TEST_F(translate_test, GroupedAccessesThroughOneBaseMatchTheInterpreter)
{
    const uint32_t bases[] = {0x8, 0x8000, 0x8ff0, 0x8ff4, 0x8ff6, 0x8ff8, 0x8ffc, 0x8ffe, 0x1fff4, 0x1fffc,
                              DEVICE - 8, DEVICE + 0x20, RAM_SIZE - 6};
    const uint32_t table = 0x6000, out = 0xa000;
    const std::vector<uint32_t> block = {
        lwz(5, 3, 0), stw(6, 3, 8), D(40, 7, 3, 2), D(37, 8, 3, 4), lwz(9, 3, -4), D(38, 10, 3, 7),
        lwz(11, 3, 0), D(44, 11, 3, 6), addi(3, 3, -4), lwz(12, 3, 0), lwz(13, 3, 12), lwz(3, 3, 8),
        lwz(14, 3, 0), // through the loaded value (the data below make it an address in the page)
    };
    const std::vector<uint32_t> kept = {lwz(5, 3, 0), addi(5, 5, 1), stw(5, 3, 0), lwz(6, 3, 4),
                                        X(6, 6, 5, 266), stw(6, 3, 4)};
    const std::vector<uint32_t> moved = {lwz(5, 3, 0), stw(5, 3, 8), D(33, 6, 3, 4), stw(6, 3, 8)};
    const std::vector<uint32_t> rewritten = {lwz(5, 3, 0), stw(5, 3, 4), X(3, 3, 5, 266), lwz(6, 3, 0),
                                             D(37, 6, 3, 8)};
    // A function's prologue in a run that is no loop (a division, which the translator leaves
    // to its link, ends the run before it): a save above the base, the push (stwu) moving it
    // down (alone: its span with the save straddles a page end whenever the frame does), saves
    // in the new frame and a load from the old one.
    const std::vector<uint32_t> prologue = {X(16, 17, 18, 459), stw(6, 3, 4), D(37, 3, 3, -16), stw(8, 3, 12),
                                            lwz(5, 3, 20), stw(10, 3, 0)};
    for (bool translated_data : {false, true})
        for (const auto *body : {&block, &kept, &moved, &rewritten, &prologue}) {
            bus.mem.assign(RAM_SIZE, 0);
            for (size_t i = 0; i < std::size(bases); i++)
                bus.w32(table + 4 * uint32_t(i), bases[i]);
            for (uint32_t a = 0x7ff0; a < 0x9030; a += 4)
                bus.w32(a, 0x8000 + (a * 0x2c & 0xffc));
            for (uint32_t a = 0x1ffe0; a < 0x20000; a += 4)
                bus.w32(a, 0x1ffe0 + (a & 0x1c));
            // The machine check's handler counts and returns (SRR0 is the next instruction), the
            // DSI's skips the access.
            put(0x200, {addi(25, 25, 1), RFI});
            put(0x300, {addi(25, 25, 1), mfspr(26, 26), addi(26, 26, 4), mtspr(26, 26), RFI});
            std::vector<uint32_t> c;
            set(c, 6, 0x8192a3b4);
            c.push_back(li(8, 0x5a));
            c.push_back(li(10, 0x77));
            if (body == &block || body == &prologue) {
                c.insert(c.end(), body->begin(), body->end());
            } else { // a loop over the body, 24 passes
                c.push_back(li(9, 24));
                c.push_back(mtspr(CTR, 9));
                c.insert(c.end(), body->begin(), body->end());
                c.push_back(bdnz(-4 * int(body->size())));
            }
            put(0x1000, per_word(table, unsigned(std::size(bases)), c, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, out));
            data_translation(translated_data);
            char what[64];
            snprintf(what, sizeof what, "body %d, data translation %s",
                     body == &block ? 0 : body == &kept ? 1 : body == &moved ? 2 : body == &rewritten ? 3 : 4,
                     translated_data ? "on" : "off");
            outcome t = same_in_all(what);
            EXPECT_GT(t.runs, 0u) << what;
            EXPECT_GT(t.s.gpr[25], 0u) << what; // some accesses faulted
        }
    prepare = nullptr;
}

// Indexed accesses whose index the run computed from a byte or halfword load, rlwinm, andi.
// or li, so that it lies within a few bytes above its base register (the index in rB or in
// rA), which join the group of their base: in a loop over the run that keeps the base (looked
// up once before the first pass, stores apart), and after a D-form access through the base
// that looks the group's page up; indexes from a wide mask and from a full word, which stay
// alone.  The bases lie in the middle of a page, near its end (the span crossing it at some
// indexes only), past the end of a data BAT (a DSI at an access after the first), in the device
// page and at the end of memory; with data translation off and on.
TEST_F(translate_test, IndexedAccessesWithABoundedIndexJoinTheirBasesGroup)
{
    const uint32_t bases[] = {0x8000, 0x8fc0, 0x8fe2, 0x8ffc, 0x1ffc0, 0x1fffc, DEVICE - 0x20, RAM_SIZE - 0x30};
    const uint32_t table = 0x6000, out = 0xa000, bytes = 0x7000;
    auto lbzu = [](unsigned d, unsigned a, int off) { return D(35, d, a, uint32_t(off)); };
    const std::vector<uint32_t> loop = {
        lbzu(0, 4, 1),
        rlw(21, 5, 0, 28, 4, 29), // (r0 >> 4) * 4
        X(6, 3, 5, 23),           // lwzx 6,3,5
        rlw(21, 7, 0, 2, 26, 29), // (r0 & 15) * 4
        X(8, 7, 3, 23),           // lwzx 8,7,3: the index in rA
        D(28, 0, 9, 0x1e),        // andi. 9,0,0x1e
        X(10, 3, 9, 279),         // lhzx 10,3,9
        X(6, 3, 7, 151),          // stwx 6,3,7
        X(11, 3, 9, 87),          // lbzx 11,3,9
        rlw(21, 13, 0, 8, 0, 29), // a wide mask: not bounded
        X(14, 3, 13, 87),         // lbzx 14,3,13
        X(12, 12, 6, 266), X(12, 12, 8, 266),
    };
    const std::vector<uint32_t> block = {
        lwz(6, 3, 0), li(5, 0x3c), X(7, 3, 5, 23), lbzu(0, 4, 1), X(8, 3, 0, 87), stw(8, 3, 4),
        X(9, 0, 3, 151),         // stwx 9,0,3: through r0's field, no base
        lwz(10, 3, 0x40), X(11, 3, 10, 23), // a full word index: alone
        D(28, 0, 13, 0xfc), X(14, 3, 13, 23),
    };
    for (bool translated_data : {false, true})
        for (const auto *body : {&loop, &block}) {
            bus.mem.assign(RAM_SIZE, 0);
            for (size_t i = 0; i < std::size(bases); i++)
                bus.w32(table + 4 * uint32_t(i), bases[i]);
            for (uint32_t a = bytes; a < bytes + 0x100; a += 4)
                bus.w32(a, a * 0x9e3779b1u);
            for (uint32_t a = 0x7fc0; a < 0x9080; a += 4)
                bus.w32(a, a * 0x2c1b3c6du);
            for (uint32_t a = 0x1ff00; a < 0x20000; a += 4)
                bus.w32(a, 0x5a000000 | a);
            put(0x200, {addi(25, 25, 1), RFI});
            put(0x300, {addi(25, 25, 1), mfspr(26, 26), addi(26, 26, 4), mtspr(26, 26), RFI});
            std::vector<uint32_t> c;
            set(c, 4, bytes - 1);
            if (body == &loop) {
                c.push_back(li(9, 12));
                c.push_back(mtspr(CTR, 9));
                c.insert(c.end(), body->begin(), body->end());
                c.push_back(bdnz(-4 * int(body->size())));
            } else {
                c.insert(c.end(), body->begin(), body->end());
            }
            put(0x1000, per_word(table, unsigned(std::size(bases)), c, {3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, out));
            data_translation(translated_data);
            char what[64];
            snprintf(what, sizeof what, "%s, data translation %s", body == &loop ? "loop" : "block",
                     translated_data ? "on" : "off");
            outcome t = same_in_all(what);
            EXPECT_GT(t.runs, 0u) << what;
            EXPECT_GT(t.s.gpr[25], 0u) << what; // some accesses faulted
        }
    prepare = nullptr;
}

// lmw and stmw in loops over a run, at bases in the middle of a page, with their words
// crossing a page end (the slow path word by word), unaligned (the alignment exception),
// through the device page and past the end of memory (machine checks), past the end of a data
// BAT (a DSI after some words), and with rA among the registers lmw loads; with data
// translation off and on.
TEST_F(translate_test, LoadAndStoreMultipleMatchTheInterpreter)
{
    const uint32_t bases[] = {0x8000, 0x8002, 0x8ff0, 0x8ffe, 0x8ff8, DEVICE - 8, RAM_SIZE - 12, 0x1fff0};
    auto lmw = [](unsigned d, unsigned a, int off) { return D(46, d, a, uint32_t(off)); };
    auto stmw = [](unsigned s, unsigned a, int off) { return D(47, s, a, uint32_t(off)); };
    for (bool translated_data : {false, true}) {
        bus.mem.assign(RAM_SIZE, 0);
        for (uint32_t a = 0x7ff0; a < 0x9020; a += 4)
            bus.w32(a, a * 0x2c1b3c6du);
        // The machine check's handler counts (in r5) and returns (SRR0 is the next
        // instruction), the DSI's and the alignment exception's skip the instruction.
        put(0x200, {addi(5, 5, 1), RFI});
        const std::vector<uint32_t> skip = {addi(5, 5, 1), mfspr(6, 26), addi(6, 6, 4), mtspr(26, 6), RFI};
        put(0x300, skip);
        put(0x600, skip);
        std::vector<uint32_t> c;
        set(c, 4, 0xa000);
        for (uint32_t base : bases) {
            set(c, 3, base);
            for (unsigned r = 26; r < 32; r++)
                set(c, r, base * r ^ 0x13579bdfu * r);
            c.push_back(li(9, 3));
            c.push_back(mtspr(CTR, 9));
            uint32_t loop = uint32_t(c.size());
            c.push_back(stmw(26, 3, 0));
            c.push_back(lwz(10, 3, 4));
            c.push_back(X(26, 26, 10, 266));
            c.push_back(lmw(28, 3, 8));
            c.push_back(addi(27, 27, 1));
            c.push_back(stmw(29, 0, int(0x7000 + (base & 0xf))));
            c.push_back(bc(16, 0, -4 * int(c.size() - loop)));
            c.push_back(X(3, 11, 0, 444)); // mr 11,3
            c.push_back(lmw(11, 11, 0)); // rA among the loaded registers (r3 kept in r11 first)
            for (unsigned r = 10; r < 32; r++)
                c.push_back(stw(r, 4, int(4 * (r - 10))));
            c.push_back(addi(4, 4, 0x60));
        }
        c.push_back(b(0));
        put(0x1000, c);
        data_translation(translated_data);
        outcome t = same_in_all(translated_data ? "data translation on" : "data translation off");
        EXPECT_GT(t.runs, 0u);
        EXPECT_GE(t.s.gpr[5], 6u); // the accesses that fault did
    }
    prepare = nullptr;
}

// A word rewritten at the first entry of a run that waits to be compiled (entered through the
// counting link, which keeps the own links it ran): every entry runs the word memory holds.
TEST_F(translate_test, TheCountingLinkRunsTheWordThatIsThere)
{
    lazy_after = 200;
    const uint32_t one = addi(6, 6, 1), two = addi(6, 6, 0x100);
    std::vector<uint32_t> c{lis(7, one >> 16), ori(7, 7, one & 0xffff), lis(8, two >> 16), ori(8, 8, two & 0xffff),
                            li(20, 0)};
    uint32_t loop = uint32_t(c.size());
    c.push_back(b(4)); // the run below starts a block of its own
    uint32_t head = uint32_t(c.size());
    c.push_back(one);
    c.push_back(addi(10, 10, 1));
    c.push_back(X(7, 9, 8, 316)); // swap r7 and r8
    c.push_back(X(9, 7, 7, 316));
    c.push_back(X(9, 8, 8, 316));
    c.push_back(stw(7, 0, 0x1000 + 4 * int(head)));
    c.push_back(addi(20, 20, 1));
    c.push_back(cmpwi(11, 0, 20, 60));
    c.push_back(bc(4, 2, -4 * int(c.size() - loop)));
    c.push_back(b(0));
    bus.mem.assign(RAM_SIZE, 0);
    put(0x1000, c);
    outcome t = same_in_all("rewritten head");
    EXPECT_EQ(t.s.gpr[6], 30u * 0x101) << "the two words in turn";
    lazy_after = 2;
}

// Loops over a run whose compares the translator makes only where the loop is left (their CR
// fields read by nothing in the loop, their operands unchanged after them): the bench's ALU
// loop, compares whose results change from pass to pass, and loops whose compares are made in
// every pass (an operand changed after it, a field the loop's branch tests, mfcr in the loop,
// two compares into one field); XER[SO] clear and set; the decrementer (whose handler sums the
// CR values it finds) and run limits ending batches at every instruction of the first passes,
// so that the loop is left with the batch full at its branch as well as at its end.
TEST_F(translate_test, LoopsMakeUnreadComparesWhereTheyAreLeft)
{
    const uint32_t toggle = D(26, 9, 9, 1); // xori 9,9,1
    const std::vector<std::vector<uint32_t>> bodies = {
        {X(5, 5, 4, 266), rlw(21, 6, 5, 1, 0, 31), X(6, 6, 6, 316), X(6, 5, 6, 444), cmpwi(11, 0, 5, 0), addi(7, 7, 1)},
        {toggle, cmpwi(11, 3, 9, 0), X(5, 5, 4, 266), cmpw(7, 5, 4, 32), rlw(21, 6, 5, 3, 0, 31)},
        {cmpw(1, 7, 8, 0), addi(7, 7, -3), X(8, 8, 7, 40)},
        {cmpwi(11, 0, 7, 0x180), addi(7, 7, 1)}, // the loop's branch tests LT
        {toggle, cmpwi(11, 2, 9, 0), X(11, 0, 0, 19), addi(5, 5, 1)}, // mfcr
        {toggle, cmpwi(11, 0, 9, 0), cmpwi(10, 0, 5, 3), X(5, 5, 4, 266)},
    };
    for (size_t k = 0; k < bodies.size(); k++)
        for (uint32_t so : {0u, 0x80000000u})
            for (uint32_t period : {0u, 1u, 7u}) {
                std::vector<uint32_t> c{li(4, 0x3c5), lis(5, 0xffff), ori(5, 5, 0xf800), li(7, 0x100), li(8, -9)};
                if (period) {
                    c.push_back(li(9, int(period)));
                    c.push_back(mtspr(DEC, 9));
                    c.push_back(ori(10, 0, 0x9000)); // EE
                    c.push_back(mtmsr(10));
                }
                c.push_back(li(9, 300));
                c.push_back(mtspr(CTR, 9));
                c.insert(c.end(), bodies[k].begin(), bodies[k].end());
                if (k == 3) // bdnz while LT is clear
                    c.push_back(bc(0, 0, -4 * int(bodies[k].size())));
                else
                    c.push_back(bdnz(-4 * int(bodies[k].size())));
                c.push_back(li(10, 0x1000));
                c.push_back(mtmsr(10)); // EE off: the branch to itself ends the run
                c.push_back(b(0));
                bus.mem.assign(RAM_SIZE, 0);
                put(0x1000, c);
                put(0x900, {addi(21, 21, 1), X(22, 0, 0, 19), X(24, 24, 22, 266), rlw(21, 24, 24, 1, 0, 31),
                            li(26, int(period * 5 + 1)), mtspr(DEC, 26), RFI});
                prepare = [so](sim::cpu_state &s) { s.xer = so; };
                char what[64];
                snprintf(what, sizeof what, "loop %zu, SO %x, period %u", k, so, period);
                outcome t = same_in_all(what);
                EXPECT_GT(t.runs, 0u) << what;
                if (period == 0 && so == 0 && k < 2) // the loops whose compares wait
                    for (uint64_t limit = 16; limit < 34; limit++)
                        same_in_all(what, 0, limit);
            }
    prepare = nullptr;
}

// Loops spinning on the time base (the kernel's delay loop: mftb, subf, cmplw, blt), whose
// reads are computed from parts made once before the first pass and whose compare just before
// the loop's branch is made for its flags alone in each pass and in full where the loop is
// left; beside them the forms that keep the compare in every pass (one not just before the
// branch, a load in the loop, a branch testing SO, a CTR count).  Each runs with XER[SO]
// clear and set, with decrementer interrupts inside, and with limits that end the batch at
// every instruction of a pass.
TEST_F(translate_test, TimeBaseLoopsMatchTheInterpreter)
{
    const uint32_t subf = X(5, 4, 5, 40); // r5 = r5 - r4
    const std::vector<std::vector<uint32_t>> bodies = {
        {mftb(5, 268), subf, cmpw(0, 5, 3, 32), bc(12, 0, -12)},                    // blt: the delay loop
        {mftb(5, 268), subf, cmpw(1, 5, 3, 0), bc(4, 5, -12)},                      // ble cr1, signed
        {mftb(6, 269), mftb(5, 268), subf, cmpwi(10, 7, 5, 40), bc(4, 29, -16)},    // ble cr7, both halves
        {mftb(5, 268), subf, cmpwi(11, 2, 5, 40), bc(12, 8, -12)},                  // blt cr2, signed immediate
        {mftb(5, 268), subf, X(5, 5, 3, 40), cmpwi(11, 0, 5, 0), bc(4, 2, -16)},   // bne: until equal
        {mftb(5, 268), subf, cmpw(0, 5, 3, 32), addi(7, 7, 1), bc(12, 0, -16)},     // the compare not last
        {lwz(7, 0, 0x3000), mftb(5, 268), subf, cmpw(0, 5, 3, 32), bc(12, 0, -16)}, // a load in the loop
        {mftb(5, 268), subf, cmpw(0, 5, 3, 32), bc(4, 3, -12)},                     // bns: SO tested
        {mftb(5, 268), subf, cmpw(0, 5, 3, 32), bc(8, 0, -12)},                     // bdnzt: CTR counted
    };
    for (size_t k = 0; k < bodies.size(); k++)
        for (uint32_t so : {0u, 0x80000000u})
            for (uint32_t period : {0u, 1u, 7u}) {
                if (k == 7 && so) // bns with SO set: the loop is left at once
                    continue;
                std::vector<uint32_t> c{li(3, 40), li(9, 1000), mtspr(CTR, 9)};
                if (period) {
                    c.push_back(li(9, int(period)));
                    c.push_back(mtspr(DEC, 9));
                    c.push_back(ori(10, 0, 0x9000)); // EE
                    c.push_back(mtmsr(10));
                }
                c.push_back(mftb(4, 268));
                c.insert(c.end(), bodies[k].begin(), bodies[k].end());
                c.push_back(li(10, 0x1000));
                c.push_back(mtmsr(10)); // EE off: the branch to itself ends the run
                c.push_back(b(0));
                bus.mem.assign(RAM_SIZE, 0);
                put(0x1000, c);
                put(0x900, {addi(21, 21, 1), X(22, 0, 0, 19), li(26, int(period * 5 + 1)), mtspr(DEC, 26), RFI});
                prepare = [so](sim::cpu_state &s) { s.xer = so; };
                char what[64];
                snprintf(what, sizeof what, "loop %zu, SO %x, period %u", k, so, period);
                outcome t = same_in_all(what);
                EXPECT_GT(t.runs, 0u) << what;
                EXPECT_GE(t.tb, 40u) << what << ": the loop waited";
                if (period == 0)
                    for (uint64_t limit = 10; limit < 30; limit++)
                        same_in_all(what, 0, limit);
            }
    prepare = nullptr;
}

// A decrementer interrupt falls due inside long translated runs: it is taken at the same
// instruction, with the same SRR0 and time base, in every mode (whatever the batch's length
// at each entry), and the handler's rfi returns into the middle of a run.
TEST_F(translate_test, DecrementerInsideARunIsTakenAtTheSameInstruction)
{
    for (uint32_t period : {1u, 2u, 5u, 7u, 13u, 50u}) {
        std::vector<uint32_t> c{li(9, int(period)), mtspr(DEC, 9)};
        c.push_back(ori(8, 0, 0x9000)); // EE
        c.push_back(mfmsr(11));
        c.push_back(X(11, 10, 8, 444));
        c.push_back(mtmsr(10));
        uint32_t loop = uint32_t(c.size());
        for (int i = 0; i < 40; i++)
            c.push_back(addi(3 + i % 8, 3 + (i + 1) % 8, i + 1));
        c.push_back(addi(20, 20, 1));
        c.push_back(cmpwi(11, 0, 20, 400));
        c.push_back(bc(4, 2, -4 * int(c.size() - loop)));
        c.push_back(mtmsr(11)); // EE off again: the branch to itself ends the run
        c.push_back(b(0));
        bus.mem.assign(RAM_SIZE, 0);
        put(0x1000, c);
        // The handler counts, reloads DEC and returns.
        put(0x900, {addi(21, 21, 1), li(9, int(period * 3)), mtspr(DEC, 9), RFI});
        prepare = [](sim::cpu_state &s) { s.msr &= ~0x8000u; };
        char what[64];
        snprintf(what, sizeof what, "period %u", period);
        outcome t = same_in_all(what);
        EXPECT_GT(t.runs, 0u);
        EXPECT_NE(t.entries.find(" 900 "), std::string::npos) << what;
    }
}

// Branches that end translated runs, in every BO form (CTR counted down to zero or not, a CR
// bit set or clear, both, neither; with and without LK), back to the run's start (a loop in host
// code), into the middle of the run, and forward to the next block; each program runs with
// limits that end the run at many different instructions (so that a block the batch cannot
// hold is met at a branch), and with a store that rewrites the loop's own code once.
TEST_F(translate_test, BranchesEndingRunsMatchTheInterpreter)
{
    const struct {
        const char *name;
        unsigned bo, bi;
        bool lk;
    } forms[] = {
        {"bdnz", 16, 0, false},  {"bdz", 18, 0, false},   {"blt", 12, 0, false},    {"bge", 4, 0, false},
        {"bdnzt", 8, 0, false},  {"bdnzf", 0, 1, false},  {"bdzt", 10, 2, false},   {"bdzf", 2, 2, false},
        {"beq", 12, 6, false},   {"bdnzl", 16, 0, true},  {"bltl", 12, 0, true},    {"always", 20, 0, false},
    };
    for (const auto &f : forms) {
        for (int shape = 0; shape < 3; shape++) {
            std::vector<uint32_t> c{li(3, 0), li(9, 23), mtspr(CTR, 9), li(4, 0)};
            uint32_t loop = uint32_t(c.size());
            c.push_back(addi(3, 3, 1));
            uint32_t middle = uint32_t(c.size());
            c.push_back(addi(4, 4, 3));
            c.push_back(rlw(21, 5, 4, 0, 31, 31)); // r5 = r4 & 1
            c.push_back(cmpwi(11, 0, 3, 40));      // cr0: r3 against 40
            c.push_back(cmpwi(11, 1, 5, 0));       // cr1: the low bit of r4
            if (f.bo == 20) // the unconditional form ends through a counted exit
                c.push_back(bc(4, 0, 8));
            uint32_t target = shape == 1 ? middle : loop;
            if (shape == 2) { // forward, to the next block, then back through a bdnz
                c.push_back(bc(f.bo, f.bi, 8) | f.lk);
                c.push_back(addi(6, 6, 1));
                c.push_back(addi(7, 7, 1));
                c.push_back(cmpwi(11, 0, 3, 40));
                c.push_back(bc(12, 0, -4 * int(c.size() - loop)));
            } else {
                c.push_back(bc(f.bo, f.bi, -4 * int(c.size() - target)) | f.lk);
            }
            c.push_back(addi(8, 8, 1));
            c.push_back(b(0)); // EE clear: the branch to itself ends the run
            for (uint64_t limit : {5u, 10u, 57u, 10'000'000u}) {
                bus.mem.assign(RAM_SIZE, 0);
                put(0x1000, c);
                prepare = nullptr;
                char what[96];
                snprintf(what, sizeof what, "%s, shape %d, limit %" PRIu64, f.name, shape, limit);
                same_in_all(what, 0, limit);
            }
        }
    }
    // A loop in host code whose store rewrites its own first instruction (addi 3,3,1 becomes
    // addi 3,3,2) in its fifth pass: the passes after it run the new word.
    std::vector<uint32_t> c{li(9, 12), mtspr(CTR, 9), lis(10, 0), ori(10, 10, 0x1000), lis(11, 0x3863),
                            ori(11, 11, 2), li(3, 0), li(4, 0)};
    uint32_t loop = uint32_t(c.size());
    c.push_back(addi(3, 3, 1));
    c.push_back(addi(4, 4, 1));
    c.push_back(cmpwi(11, 0, 4, 5));
    c.push_back(bc(4, 2, 8)); // bne: skip the store
    c.push_back(stw(11, 10, 4 * int(loop)));
    c.push_back(bdnz(-4 * int(c.size() - loop)));
    c.push_back(b(0));
    bus.mem.assign(RAM_SIZE, 0);
    put(0x1000, c);
    outcome t = same_in_all("a loop rewriting its own code");
    EXPECT_EQ(t.s.gpr[3], 5u + 2 * 7) << "the passes after the store run the new word";
    // A time-base read after a store in the same run, then the branch (checked runs log the
    // store through a call that must keep the budget, the entry and pc).
    bus.mem.assign(RAM_SIZE, 0);
    put(0x1000, {li(9, 30), mtspr(CTR, 9), li(3, 0), addi(3, 3, 1), stw(3, 0, 0x3000), mftb(12, 268), X(12, 13, 12, 444),
                 bdnz(-16), b(0)});
    same_in_all("a time-base read after a store");
}

// Branches that end translated runs and leave their page: bl to a function in another page,
// blr back, a conditional blr taken and not, bcctrl and a conditional bcctrl (LR set whether
// or not it branches), b to another page without LK, and at the end a blr to itself (EE
// clear: the run ends there, the branch's own link deciding), with limits that end batches at
// many places (a block the batch cannot hold met at such a branch, the fetch cache missing or
// not), and with a code cache so small that it keeps flushing.
TEST_F(translate_test, BranchesLeavingThePageMatchTheInterpreter)
{
    constexpr uint32_t F1 = 0x2000, F2 = 0x3004, F3 = 0x4ff0;
    std::vector<uint32_t> c{li(3, 0), li(20, 25), li(4, 0)};
    uint32_t loop = uint32_t(c.size());
    c.push_back(addi(3, 3, 1));
    c.push_back(addi(4, 4, 2));
    c.push_back(b(int(F1) - int(0x1000 + 4 * c.size())) | 1); // bl F1
    c.push_back(addi(5, 5, 1));
    set(c, 12, F2);
    c.push_back(mtspr(CTR, 12));
    c.push_back(addi(6, 6, 1));
    c.push_back(BCTR | 1); // bctrl
    c.push_back(cmpwi(11, 0, 3, 7));
    c.push_back(addi(6, 6, 1));
    c.push_back((BCTR & ~(31u << 21)) | 4u << 21 | 2u << 16 | 1); // bnectrl: BO 4, cr0[eq]
    c.push_back(addi(20, 20, -1));
    c.push_back(cmpwi(11, 0, 20, 12));
    c.push_back(addi(17, 17, 1));
    c.push_back(bc(4, 2, 8)); // bne: over the b to F3
    c.push_back(b(int(F3) - int(0x1000 + 4 * c.size())));
    uint32_t back = uint32_t(c.size());
    c.push_back(cmpwi(11, 0, 20, 0));
    c.push_back(bc(4, 2, -4 * int(c.size() - loop))); // bne loop
    set(c, 12, 0x1000 + 4 * uint32_t(c.size() + 3));
    c.push_back(mtspr(LR, 12));
    c.push_back(0x4e800020); // blr, to itself
    const std::vector<uint32_t> f1{addi(7, 7, 1), cmpwi(11, 1, 3, 10), addi(8, 8, 1),
                                   0x4d840020, // bltlr cr1: BO 12, BI 4
                                   addi(10, 10, 1), addi(11, 11, 1), 0x4e800020};
    const std::vector<uint32_t> f2{addi(13, 13, 5), addi(14, 14, 1), 0x4e800020};
    std::vector<uint32_t> f3{addi(15, 15, 1), addi(16, 16, 1)};
    f3.push_back(b(int(0x1000 + 4 * back) - int(F3 + 4 * f3.size()))); // b back, from another page
    for (size_t cache : {size_t(0), size_t(1024)}) {
        for (uint64_t limit : {5u, 11u, 57u, 301u, 10'000'000u}) {
            bus.mem.assign(RAM_SIZE, 0);
            put(0x1000, c);
            put(F1, f1);
            put(F2, f2);
            put(F3, f3);
            prepare = nullptr;
            char what[96];
            snprintf(what, sizeof what, "cache %zu, limit %" PRIu64, cache, limit);
            outcome t = same_in_all(what, cache, limit);
            if (limit == 10'000'000u) {
                EXPECT_EQ(t.why, stop_reason::halted) << what;
                EXPECT_EQ(t.s.gpr[20], 0u) << what;
                EXPECT_EQ(t.s.gpr[13], 5u * 25 + 5 * 24) << what << ": bctrl, and bnectrl but once";
                EXPECT_EQ(t.s.gpr[10], 25u - 9) << what << ": bltlr taken for r3 below 10";
                EXPECT_EQ(t.s.gpr[15], 1u) << what << ": b to the other page once";
                EXPECT_GT(t.runs, 0u) << what;
            }
        }
    }
}

// Exceptions in the middle of a block, between translated runs: a DSI (data translation on,
// no page-table entry), an illegal instruction, a machine check (no memory), an alignment
// exception, mfmsr in user state; each handler skips the instruction and returns, so the loop goes on through its
// translated runs with SRR0, SRR1, DAR and DSISR as the interpreter leaves them.
TEST_F(translate_test, ExceptionsInsideABlockLeaveTheInterpretersState)
{
    const struct {
        const char *name;
        uint32_t insn;
        uint32_t vector;
    } faults[] = {
        {"dsi", lwz(9, 3, 0), 0x300},
        {"illegal", 0x00000000, 0x700},
        {"machine check", lwz(9, 4, 0), 0x200},
        {"alignment", X(9, 3, 30, 20), 0x600}, // lwarx of a misaligned address
        {"privileged", X(9, 0, 0, 83), 0x700}, // mfmsr in user state
    };
    for (const auto &f : faults) {
        std::vector<uint32_t> c{lis(3, 0x0040), ori(3, 3, 0x0002), lis(4, 0x2000)};
        c.push_back(li(30, 0));
        uint32_t loop = uint32_t(c.size());
        for (int i = 0; i < 6; i++)
            c.push_back(addi(10 + i, 10 + i, i + 1));
        c.push_back(f.insn);
        for (int i = 0; i < 6; i++)
            c.push_back(X(10 + i, 16 + i, 10 + i, 266, 1));
        c.push_back(addi(20, 20, 1));
        c.push_back(cmpwi(11, 0, 20, 20));
        c.push_back(bc(4, 2, -4 * int(c.size() - loop)));
        c.push_back(b(0));
        bus.mem.assign(RAM_SIZE, 0);
        put(0x1000, c);
        // handler: r25++, SRR0 += 4, rfi
        put(f.vector, {addi(25, 25, 1), mfspr(26, 26), addi(26, 26, 4), mtspr(26, 26), RFI});
        // For the DSI: data translation on, an empty page table at 0x100000, segment 0.
        prepare = [&f](sim::cpu_state &s) {
            if (f.vector == 0x300) {
                s.msr |= 0x10;
                s.sdr1 = 0x00100000;
            }
            if (f.insn == X(9, 0, 0, 83))
                s.msr |= 0x4000; // PR
        };
        outcome t = same_in_all(f.name);
        EXPECT_EQ(t.s.gpr[25], 20u) << f.name;
        EXPECT_GT(t.runs, 0u) << f.name;
    }
}

// Self-modifying code: a store into a translated run further on in its own block (the rest of
// the block runs the new word, as the interpreter does), into a run behind it (the next pass
// runs the new word), and, with strict icache, a stale run that only icbi refreshes.
TEST_F(translate_test, StoresIntoTranslatedCodeRunTheNewCode)
{
    for (int target : {+3, -6}) {
        std::vector<uint32_t> c{lis(7, uint32_t(addi(6, 6, 1)) >> 16), ori(7, 7, addi(6, 6, 1) & 0xffff),
                                lis(8, uint32_t(addi(6, 6, 2)) >> 16), ori(8, 8, addi(6, 6, 2) & 0xffff)};
        uint32_t loop = uint32_t(c.size());
        c.push_back(addi(10, 10, 1));
        c.push_back(addi(6, 6, 16));
        c.push_back(addi(11, 11, 1));
        c.push_back(addi(12, 12, 1));
        c.push_back(X(7, 9, 8, 316)); // r9 = r7 ^ r8: swap which word gets written
        c.push_back(X(9, 7, 7, 316));
        c.push_back(X(9, 8, 8, 316));
        uint32_t st = uint32_t(c.size());
        c.push_back(stw(7, 0, 0x1000 + 4 * int(st) + 4 * target));
        c.push_back(addi(13, 13, 1));
        c.push_back(addi(14, 14, 1));
        c.push_back(addi(6, 6, 64));
        c.push_back(addi(15, 15, 1));
        c.push_back(addi(20, 20, 1));
        c.push_back(cmpwi(11, 0, 20, 9));
        c.push_back(bc(4, 2, -4 * int(c.size() - loop)));
        c.push_back(b(0));
        bus.mem.assign(RAM_SIZE, 0);
        put(0x1000, c);
        char what[48];
        snprintf(what, sizeof what, "store %+d words away", target);
        same_in_all(what);
    }
}

// Entering a translated run in its middle (a computed branch), running off the end of RAM
// in the middle of a run (the fetch's machine check at the first word beyond), and a run that
// ends at a page end and goes on in the next page.
TEST_F(translate_test, RunsEnteredInTheMiddleAndRunsAtPageAndMemoryEnds)
{
    {
        std::vector<uint32_t> c{lis(9, 0), ori(9, 9, 0x2000)};
        c.push_back(mtspr(CTR, 9));
        c.push_back(addi(9, 9, 4));
        c.push_back(addi(20, 20, 1));
        c.push_back(cmpwi(11, 0, 20, 8));
        c.push_back(bc(12, 2, 8)); // done: to the b(0) below
        c.push_back(BCTR);
        c.push_back(b(0));
        bus.mem.assign(RAM_SIZE, 0);
        put(0x1000, c);
        std::vector<uint32_t> run;
        for (int i = 0; i < 10; i++)
            run.push_back(addi(21 + i, 21 + i, i + 1));
        run.push_back(b(0x1000 + 8 - (0x2000 + 40)));
        put(0x2000, run);
        same_in_all("into the middle");
    }
    {
        bus.mem.assign(RAM_SIZE, 0);
        std::vector<uint32_t> c{li(3, 1)};
        c.push_back(b(int(RAM_SIZE - 32) - (0x1000 + 4)));
        put(0x1000, c);
        std::vector<uint32_t> tail;
        for (int i = 0; i < 8; i++)
            tail.push_back(addi(4 + i, 4 + i, 3));
        put(RAM_SIZE - 32, tail);
        put(0x200, {addi(30, 30, 1), li(31, 0), b(0x1000 - 0x208)}); // the machine check: again, a few times
        same_in_all("off the end of memory", 0, 200);
    }
    {
        bus.mem.assign(RAM_SIZE, 0);
        std::vector<uint32_t> c;
        uint32_t at = 0x1ff0; // four words before the page end, four after it
        for (int i = 0; i < 8; i++)
            c.push_back(addi(4 + i, 4 + i, 5));
        c.push_back(addi(20, 20, 1));
        c.push_back(cmpwi(11, 0, 20, 6));
        c.push_back(bc(4, 2, -40));
        c.push_back(b(0));
        put(at, c);
        put(0x1000, {b(int(at) - 0x1000)});
        same_in_all("across a page end");
    }
}

// With translation on, a run that reaches the end of a mapped page and goes on into a page
// with no table entry: the fetch at the first word of that page raises an instruction storage
// interrupt (SRR0 the page's first address, SRR1 "no entry"), again and again as the handler
// sends it back, alike in every mode.
TEST_F(translate_test, ARunCrossingIntoAnUnmappedPageRaisesAnInstructionStorageInterrupt)
{
    constexpr uint32_t HTAB = 0x100000, VSID = 0x123, EA = 0x30000000, PA = 0x200000;
    bus.mem.assign(RAM_SIZE, 0);
    s().sdr1 = HTAB;
    add_pte(EA, VSID, PA, 2); // the page at EA only; EA + 0x1000 has no entry
    std::vector<uint32_t> c;
    for (int i = 0; i < 4; i++)
        c.push_back(addi(4 + i, 4 + i, 1));
    put(PA + 0xff0, c); // its last four words
    // The handler, in real mode: five visits, each sending the run back to its start.
    std::vector<uint32_t> h{addi(30, 30, 1), cmpwi(11, 0, 30, 5), bc(12, 2, 24)};
    set(h, 9, EA + 0xff0);
    h.push_back(mtspr(26, 9));
    h.push_back(0x4c000064); // rfi
    h.push_back(0x60000000);
    h.push_back(b(0));
    put(0x400, h);
    prepare = [](sim::cpu_state &st) {
        st.sdr1 = HTAB;
        st.sr[3] = VSID;
        st.msr |= 0x20 | 0x10; // IR, DR
        st.pc = EA + 0xff0;
    };
    outcome t = same_in_all("into an unmapped page");
    EXPECT_EQ(t.s.gpr[30], 5u);
    EXPECT_EQ(t.s.gpr[4], 5u);
    EXPECT_EQ(t.s.srr0, EA + 0x1000);
    EXPECT_EQ(t.s.srr1 & 0xffff0000, 0x40000000u);
    EXPECT_NE(t.entries.find(" 400 srr0 30001000 "), std::string::npos) << t.entries;
    EXPECT_GT(t.runs, 0u);
    prepare = nullptr;
}

// lwarx/stwcx. pairs with translated runs between them, and stores between them that take or
// keep the reservation.
TEST_F(translate_test, ReservationPairsAroundTranslatedRuns)
{
    std::vector<uint32_t> c{lis(3, 0x0010)};
    uint32_t loop = uint32_t(c.size());
    c.push_back(lwarx(5, 0, 3));
    c.push_back(addi(5, 5, 1));
    c.push_back(rlw(21, 6, 5, 3, 0, 31));
    c.push_back(X(6, 7, 5, 266, 1));
    c.push_back(rlw(21, 8, 20, 0, 31, 31, 1)); // odd passes: a store to the block first
    c.push_back(bc(12, 2, 8));
    c.push_back(stw(7, 3, 4));
    c.push_back(stwcx(5, 0, 3));
    c.push_back(X(9, 0, 0, 19)); // mfcr: what stwcx. said
    c.push_back(X(10, 10, 9, 266));
    c.push_back(addi(20, 20, 1));
    c.push_back(cmpwi(11, 0, 20, 30));
    c.push_back(bc(4, 2, -4 * int(c.size() - loop)));
    c.push_back(b(0));
    bus.mem.assign(RAM_SIZE, 0);
    put(0x1000, c);
    same_in_all("lwarx/stwcx.");
}

// Many runs through a code cache that holds a few, the program run six times: the cache is
// flushed when full, the runs entered again are compiled again (compiled at once, or after two
// more entries), and the program ends as the interpreter ends it.
TEST_F(translate_test, AFullCodeCacheIsFlushed)
{
    std::vector<uint32_t> c;
    for (int blk = 0; blk < 200; blk++) {
        for (int i = 0; i < 5; i++)
            c.push_back(addi(3 + (blk + i) % 20, 3 + (blk + i + 1) % 20, blk + i));
        c.push_back(b(4));
    }
    c.push_back(addi(30, 30, 1));
    c.push_back(cmpwi(11, 0, 30, 6));
    c.push_back(bc(4, 2, -4 * int(c.size())));
    c.push_back(b(0));
    bus.mem.assign(RAM_SIZE, 0);
    put(0x1000, c);
    outcome t = same_in_all("small cache", 2048);
    EXPECT_GT(t.flushes, 0u);
    EXPECT_GT(t.runs, 200u);
    // Flushed again: runs were compiled again after a flush emptied the cache.
    outcome l = run_as(mode::lazy, bus.mem, 2048);
    EXPECT_GT(l.flushes, 1u);
}

// A run is compiled once it has been entered as often as translate_after says, not before: a
// loop whose body is entered fewer times runs through the links alone, one entered more often
// is compiled and runs as host code, alike in every mode.
TEST_F(translate_test, RunsAreCompiledOnceEnteredOftenEnough)
{
    lazy_after = 5;
    for (int passes : {3, 6, 40}) {
        std::vector<uint32_t> c;
        c.push_back(li(20, passes));
        for (int i = 0; i < 6; i++)
            c.push_back(addi(3 + i, 3 + i, i + 1));
        c.push_back(addi(20, 20, -1));
        c.push_back(cmpwi(11, 0, 20, 0));
        c.push_back(bc(4, 2, -4 * int(c.size() - 1)));
        c.push_back(b(0));
        bus.mem.assign(RAM_SIZE, 0);
        put(0x1000, c);
        std::string what = std::to_string(passes) + " passes";
        same_in_all(what);
        // The first pass decodes the run; the passes after it are its entries.
        outcome l = run_as(mode::lazy, bus.mem);
        if (passes - 1 < 5)
            EXPECT_EQ(l.runs, 0u) << what;
        else
            EXPECT_GT(l.runs, 0u) << what;
    }
}

// The one-instruction path (--trace) never runs translated code: a traced run is the
// interpreter's instruction for instruction.
TEST_F(translate_test, TracedRunsStepEveryInstruction)
{
    std::vector<uint32_t> c;
    uint32_t loop = 0;
    for (int i = 0; i < 12; i++)
        c.push_back(addi(3 + i, 3 + i, i));
    c.push_back(addi(20, 20, 1));
    c.push_back(cmpwi(11, 0, 20, 5));
    c.push_back(bc(4, 2, -4 * int(c.size() - loop)));
    c.push_back(b(0));
    bus.mem.assign(RAM_SIZE, 0);
    put(0x1000, c);
    std::vector<uint32_t> seen[3];
    int n = 0;
    for (mode m : {mode::interpret, mode::translate, mode::check}) {
        std::vector<uint32_t> *out = &seen[n++];
        attach = [out](sim::cpu &p) { p.trace = [out](uint32_t pc, uint32_t) { out->push_back(pc); }; };
        run_as(m, bus.mem);
    }
    EXPECT_EQ(seen[0].size(), 5u * 15 + 1);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
}

} // namespace

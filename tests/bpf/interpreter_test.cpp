// The BPF interpreter: the public opcode table, every handled opcode as a case of the shared
// table, the unknown-opcode stop, helper calls, calls between BPF functions, tail calls, the
// entry functions' registers and stacks, and random programs against a reference model
// written here from RFC 9669.
#include <random>
#include <set>

#include <hosted/trap.h>
#include <tests/shared/bpf_cases.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/warn_capture.h>
#include <vorel/bpf.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>

using namespace vorel;

namespace {

// The opcodes a program may contain, as listed for the interpreter.
constexpr u8 public_opcodes[] = {
    0x04, 0x05, 0x06, 0x07, 0x0c, 0x0d, 0x0f, 0x14, 0x15, 0x16, 0x17, 0x18, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x24,
    0x25, 0x26, 0x27, 0x28, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x34, 0x35, 0x36, 0x37, 0x3c, 0x3d, 0x3e, 0x3f, 0x40,
    0x44, 0x45, 0x46, 0x47, 0x48, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x54, 0x55, 0x56, 0x57, 0x5c, 0x5d, 0x5e, 0x5f,
    0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x71, 0x72, 0x73, 0x74,
    0x75, 0x76, 0x77, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f, 0x81, 0x84, 0x85, 0x87, 0x89, 0x91, 0x94, 0x95,
    0x97, 0x9c, 0x9f, 0xa4, 0xa5, 0xa6, 0xa7, 0xac, 0xad, 0xae, 0xaf, 0xb4, 0xb5, 0xb6, 0xb7, 0xbc, 0xbd, 0xbe,
    0xbf, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xdb, 0xdc,
    0xdd, 0xde, 0xe5,
};
// Public opcodes without a handler: they must be rewritten before a program runs.
constexpr u8 unhandled_public[] = {0x0d, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50};
// Opcodes with their own tests below rather than a table case.
constexpr u8 tested_apart[] = {0x85, 0x95, 0xe5};

// Arguments follow the order code, destination, source, offset, immediate, so a program listed
// below reads like the register notes above it.
constexpr bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return BPF_RAW_INSN(code, dst, src, off, imm); }
constexpr bpf_insn EXIT = insn(0x95, 0, 0, 0, 0);

class bpf_interp : public testing::Test {
protected:
    // The boot call runs before each test body, so the tests may use kernel state such as the log
    // without setting it up themselves.
    void SetUp() override { test_kernel::boot(); }
};

std::string describe(const bpf_cases::op_case &c)
{
    char s[80];
    snprintf(s, sizeof(s), "code 0x%02x off %d imm 0x%x", c.code, c.off, unsigned(c.imm));
    return s;
}

} // namespace

TEST_F(bpf_interp, the_public_opcode_table_holds_the_129_listed_codes)
{
    // A set drops duplicates, so the size check fails on a code listed twice as well as on a
    // missing one.
    std::set<int> listed(std::begin(public_opcodes), std::end(public_opcodes));
    ASSERT_EQ(listed.size(), 129u);
    // Walking all 256 values checks both directions: a listed code absent from the interpreter's
    // table fails, and so does an extra code in that table.
    for (int code = 0; code < 256; code++)
        EXPECT_EQ(bpf_opcode_in_insntable(u8(code)), listed.count(code) == 1) << "code " << code;
}

TEST_F(bpf_interp, every_handled_public_opcode_has_a_case)
{
    std::set<int> covered;
    for (auto &c : bpf_cases::op_cases)
        covered.insert(c.code);
    // These codes have no table case, so they are added by hand to keep the comparison below
    // exact.
    covered.insert(std::begin(tested_apart), std::end(tested_apart));
    for (u8 code : public_opcodes) {
        bool unhandled = std::find(std::begin(unhandled_public), std::end(unhandled_public), code) !=
                         std::end(unhandled_public);
        // The equality works both ways. A handled code without a case fails, and so does a code of
        // unhandled_public that gains one, which forces the lists to be kept in step.
        EXPECT_EQ(covered.count(code) == 1, !unhandled) << "code " << int(code);
    }
}

TEST_F(bpf_interp, every_opcode_case_of_the_table)
{
    // The callback below has no capture and can reach this list only because it is static. Static
    // storage also outlives the test body, hence the clear before use.
    static std::vector<std::string> failures;
    failures.clear();
    for (auto &c : bpf_cases::op_cases)
        bpf_cases::run_op_case(c, [](const bpf_cases::op_case &k, const char *what, u64 got, u64 want) {
            char s[160];
            snprintf(s, sizeof(s), "%s: %s is 0x%llx, want 0x%llx", describe(k).c_str(), what,
                     (unsigned long long)got, (unsigned long long)want);
            failures.push_back(s);
        });
    // Failures are reported after the whole table has run, so one bad opcode does not hide the
    // others.
    for (auto &f : failures)
        ADD_FAILURE() << f;
}

// Runs a program on a register file with R10 at the end of a 512-byte stack.
static u64 run(const bpf_insn *prog, u64 *regs)
{
    // 64 double-words make 512 bytes. The array is static and not cleared between runs, so a
    // program must write a slot before it reads it.
    static u64 stack[64];
    // R10 points one past the last element because the stack is addressed downwards: [R10-8] is
    // stack[63] and [R10-512] is stack[0]. The caller's own R10 value is overwritten.
    regs[BPF_REG_FP] = u64(uintptr_t(&stack[64]));
    return ___bpf_prog_run(regs, prog);
}

using bpf_interp_death = bpf_interp;

// The stop: the warning reaches the log, then the fatal trap ends the process.
TEST_F(bpf_interp_death, unknown_opcodes_warn_and_stop)
{
    struct unknown_case {
        bpf_insn insn;
        const char *message;
    };
    // The messages are regular expressions, so their parentheses are escaped. The atomic rows use
    // codes from the public table, where the immediate selects the operation; they show that an
    // unsupported immediate stops the program just as an unknown code does.
    const unknown_case cases[] = {
        {insn(0x0d, 1, 0, 0, 0), "unknown opcode 0d \\(imm: 0x0\\)"},
        {insn(0x20, 0, 0, 0, 14), "unknown opcode 20 \\(imm: 0xe\\)"},
        {insn(0x00, 0, 0, 0, 0), "unknown opcode 00 \\(imm: 0x0\\)"},
        {insn(0xff, 0, 0, 0, -1), "unknown opcode ff \\(imm: 0xffffffff\\)"},
        {insn(0xdb, 1, 2, 0, 0x100), "unknown opcode db \\(imm: 0x100\\)"}, // double-word acquire
        {insn(0xdb, 1, 2, 0, 0x110), "unknown opcode db \\(imm: 0x110\\)"}, // double-word release
        {insn(0xd3, 1, 2, 0, 0x00), "unknown opcode d3 \\(imm: 0x0\\)"},    // byte add
        {insn(0xcb, 1, 2, 0, 0xe1), "unknown opcode cb \\(imm: 0xe1\\)"},   // half exchange
        {insn(0xc3, 1, 2, 0, 0x02), "unknown opcode c3 \\(imm: 0x2\\)"},
    };
    // This style starts the child by running the test binary again up to this point, instead of
    // continuing in a plain fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (auto &c : cases) {
        bpf_insn prog[] = {c.insn, EXIT};
        // R1 and R2 hold the address of real memory, so an atomic case that did perform its access
        // would not fault and be mistaken for the stop. If the program returns, the child exits
        // with 0 and the expected code 7 is missed.
        EXPECT_EXIT(
            {
                static u64 word[2];
                u64 regs[MAX_BPF_EXT_REG] = {};
                regs[1] = regs[2] = u64(uintptr_t(word));
                hosted_trap_handler = [](unsigned long, const bug_entry *bug) {
                    // Returning true lets execution go on after the warning, so that the fatal
                    // trap which follows can be reached.
                    if (bug && (bug->flags & BUGFLAG_WARNING))
                        return true;
                    // The death test matches its pattern against the child's stderr, so the
                    // captured log has to be copied there before the exit.
                    for (auto &l : test_log::lines())
                        fprintf(stderr, "%s", l.c_str());
                    // Ending the process here gives the exit code the parent expects. The return
                    // after it is not reached and just satisfies the lambda's result type.
                    _exit(7);
                    return false;
                };
                run(prog, regs);
                _exit(0);
            },
            testing::ExitedWithCode(7), std::string("BPF interpreter: ") + c.message);
    }
}

namespace {
// Written by test_helper and read back by the test, since the program itself has no way to report
// what the helper received.
u64 helper_args[5];
// The result mixes the first and the last argument with different weights, so swapped or shifted
// arguments change R0 too.
u64 test_helper(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
    u64 a[] = {r1, r2, r3, r4, r5};
    std::copy(a, a + 5, helper_args);
    return r1 * 3 + r5;
}
// A call instruction holds a helper as its signed 32-bit distance from __bpf_call_base. This
// requires the helper to lie within 2 GiB of that symbol; a larger distance would be cut off by
// the cast.
s32 helper_imm(bpf_helper_t fn) { return s32(uintptr_t(fn) - uintptr_t(&__bpf_call_base)); }
} // namespace

TEST_F(bpf_interp, helper_calls_pass_r1_to_r5_and_return_in_r0)
{
    bpf_insn prog[] = {insn(0x85, 0, 0, 0, helper_imm(test_helper)), EXIT};
    u64 regs[MAX_BPF_EXT_REG] = {};
    // Both halves of the values are non-zero, so an argument cut to 32 bits is noticed. R3, for
    // example, is 0x300000003.
    for (int i = 1; i <= 5; i++)
        regs[i] = 0x100000000ull * i + i;
    EXPECT_EQ(run(prog, regs), regs[1] * 3 + regs[5]);
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(helper_args[i - 1], regs[i]);
    // The base itself returns 0.
    bpf_insn base[] = {insn(0x85, 0, 0, 0, 0), EXIT};
    // A non-zero start value proves that the call writes R0 rather than leaving it alone.
    regs[0] = 99;
    EXPECT_EQ(run(base, regs), 0u);
}

TEST_F(bpf_interp, calls_into_bpf_functions_get_their_own_stack_and_registers)
{
    // main: R6 = 5; [R10-8] = 11; R0 = f(R1 = 4); R0 += R6 + [R10-8]; exit
    // f (stack entry 1, 64 bytes): [R10-64] = R1; R6 = 1000; R0 = [R10-64] * 2; exit
    bpf_insn prog[] = {
        insn(0xb7, 6, 0, 0, 5),
        insn(0x7a, 10, 0, -8, 11),
        insn(0xb7, 1, 0, 0, 4),
        insn(0xe5, 0, 1, 1, 4), // the function 4 + 1 places on, on the 64-byte entry
        insn(0x0f, 0, 6, 0, 0),
        insn(0x79, 7, 10, -8, 0),
        insn(0x0f, 0, 7, 0, 0),
        EXIT,
        insn(0x7b, 10, 1, -64, 0),
        insn(0xb7, 6, 0, 0, 1000),
        insn(0x79, 0, 10, -64, 0),
        insn(0x27, 0, 0, 0, 2),
        EXIT,
    };
    u64 regs[MAX_BPF_EXT_REG] = {};
    // The call is instruction 3, so an immediate of 4 leads to instruction 3 + 1 + 4 = 8, the
    // first one of f. It returns 4 * 2 = 8, and main adds 5 and 11 to give 24.
    EXPECT_EQ(run(prog, regs), 4u * 2 + 5 + 11);
    // f puts 1000 in its own R6, so finding 5 here shows that the caller's register survived the
    // call.
    EXPECT_EQ(regs[6], 5u);
}

namespace {
// A program record and a program array with room for their trailing tables.
struct prog_with_insns {
    // The instructions follow the record directly, so one aligned block has to hold both. There is
    // room for 8 instructions; a longer program would write past the end.
    alignas(8) u8 bytes[sizeof(bpf_prog) + 8 * sizeof(bpf_insn)];
    bpf_prog *prog() { return reinterpret_cast<bpf_prog *>(bytes); }
    bpf_insn *insns() { return prog()->insnsi; }
};
struct two_slot_array {
    // The slots hold plain pointers, so the programs put in them must outlive the runs that use
    // the array.
    alignas(8) u8 bytes[sizeof(bpf_array) + 2 * sizeof(bpf_prog *)];
    bpf_array *array() { return reinterpret_cast<bpf_array *>(bytes); }
};
} // namespace

TEST_F(bpf_interp, tail_calls_continue_with_the_same_registers_and_stack_or_fall_through)
{
    // The target: R0 = R6 + [R10-8]; exit.
    prog_with_insns target{};
    // The target sets neither R6 nor [R10-8] itself. It gets 7 + 0x55 only if the registers and
    // the stack of main carry over.
    target.insns()[0] = insn(0xbf, 0, 6, 0, 0);
    target.insns()[1] = insn(0x79, 1, 10, -8, 0);
    target.insns()[2] = insn(0x0f, 0, 1, 0, 0);
    target.insns()[3] = EXIT;
    two_slot_array arr{};
    // The count bounds the index, so 2 is already out of range while 1 is valid but leads to the
    // null slot.
    arr.array()->map.max_entries = 2;
    arr.array()->ptrs[0] = target.prog();
    arr.array()->ptrs[1] = nullptr;

    // main: R6 = 7; [R10-8] = 0x55; tail call (R2 = array, R3 = index); R0 = 100; exit
    bpf_insn main[] = {
        insn(0xb7, 6, 0, 0, 7), insn(0x7a, 10, 0, -8, 0x55), insn(0xf5, 0, 0, 0, 0), insn(0xb7, 0, 0, 0, 100), EXIT,
    };
    struct tail_case {
        u64 index;
        u64 r0;
    };
    // A result of 100 means the tail call fell through to the next instruction of main, and 7 +
    // 0x55 = 92 means the target ran and its exit ended the whole run.
    const tail_case cases[] = {
        {0, 7 + 0x55},
        {0x100000000ull, 7 + 0x55}, // only the low 32 bits index
        {1, 100},                   // an empty slot
        {2, 100},                   // the index equal to the count
        {0xffffffffull, 100},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.index);
        // Fresh registers keep one case's results out of the next.
        u64 regs[MAX_BPF_EXT_REG] = {};
        regs[2] = u64(uintptr_t(arr.array()));
        regs[3] = c.index;
        EXPECT_EQ(run(main, regs), c.r0);
    }
}

TEST_F(bpf_interp, the_thirty_fourth_tail_call_falls_through)
{
    // R0 += 1; tail call into itself; exit: one run plus 33 tail calls.
    prog_with_insns self{};
    // R0 counts how often the program starts, since the addition comes before the tail call.
    self.insns()[0] = insn(0x07, 0, 0, 0, 1);
    self.insns()[1] = insn(0xf5, 0, 0, 0, 0);
    self.insns()[2] = EXIT;
    two_slot_array arr{};
    arr.array()->map.max_entries = 1;
    arr.array()->ptrs[0] = self.prog();
    u64 regs[MAX_BPF_EXT_REG] = {};
    // R3 stays 0 from the initialiser, which selects slot 0, the program itself.
    regs[2] = u64(uintptr_t(arr.array()));
    // The first run and 33 tail calls each add 1, giving 34. The next tail call falls through to
    // the exit instead of looping forever.
    EXPECT_EQ(run(self.insns(), regs), 34u);
    // Each run counts afresh.
    regs[0] = 0;
    // R2 and R3 are untouched by the program, so clearing R0 is enough to start again. If the
    // count carried over between runs, the result would be smaller.
    EXPECT_EQ(run(self.insns(), regs), 34u);
}

TEST_F(bpf_interp, entry_functions_clear_registers_and_give_their_stack_size)
{
    // R0 = R1 (the context) + R6; [R10 - size] = R0 via a byte store; R0 = [R10 - size] ... exit
    for (int i = 0; i < 16; i++) {
        // Entry i serves a stack of 32 * (i + 1) bytes, from 32 for i = 0 to 512 for i = 15.
        int size = 32 * (i + 1);
        SCOPED_TRACE(size);
        // R6 and R9 are added without being set, so leftovers from the entry function would spoil
        // the result. Passing the sum through [R10 - size] checks that the lowest slot of this
        // stack size can be used.
        bpf_insn prog[] = {
            insn(0xbf, 0, 1, 0, 0),
            insn(0x0f, 0, 6, 0, 0),
            insn(0x0f, 0, 9, 0, 0),
            insn(0x7b, 10, 0, s16(-size), 0), // the lowest double-word of the stack
            insn(0x79, 0, 10, s16(-size), 0),
            insn(0x18, 2, 0, 0, 0), insn(0, 0, 0, 0, 1), // R2 = 1 << 32
            insn(0x0f, 0, 2, 0, 0),           // the upper half is dropped by the entry
            EXIT,
        };
        // Only the address matters, so the variable needs no value.
        int ctx;
        EXPECT_EQ(bpf_interpreters[i](&ctx, prog), unsigned(uintptr_t(&ctx)));
        // The argument-passing form sets R1 to R5 and returns all 64 bits.
        bpf_insn args[] = {
            insn(0xbf, 0, 1, 0, 0), insn(0x0f, 0, 2, 0, 0), insn(0x0f, 0, 3, 0, 0), insn(0x0f, 0, 4, 0, 0),
            insn(0x0f, 0, 5, 0, 0), insn(0x7b, 10, 0, s16(-size), 0), insn(0x79, 0, 10, s16(-size), 0), EXIT,
        };
        // The sum is 2^40 + 2 + 3 + 4 + 5. The first argument needs more than 32 bits, so a result
        // cut to its lower half would come out as 14.
        EXPECT_EQ(bpf_interpreters_args[i](1ull << 40, 2, 3, 4, 5, args), (1ull << 40) + 14);
    }
    EXPECT_EQ(bpf_interpreters[0], &__bpf_prog_run32);
    EXPECT_EQ(bpf_interpreters[15], &__bpf_prog_run512);
    EXPECT_EQ(bpf_interpreters_args[15], &__bpf_prog_run_args512);
}

TEST_F(bpf_interp, the_fixed_run_functions)
{
    EXPECT_EQ(__bpf_prog_ret1(nullptr, nullptr), 1u);
    warn_capture w;
    EXPECT_EQ(__bpf_prog_ret0_warn(nullptr, nullptr), 0u);
    EXPECT_EQ(__bpf_prog_ret0_warn(nullptr, nullptr), 0u);
    // Two calls but one trap: the warning is raised once, while the return value stays 0 for both.
    EXPECT_EQ(w.traps, 1);
}

// A plain reference model of the instruction set, written from RFC 9669 with the
// interpreter's refinements, for arithmetic, jumps, loads and stores.  Memory is the model's
// own copy of the test buffer.
namespace {

// In the random test the real program works on one buffer and the model on a copy, yet both use
// the same address in R9. The model therefore translates addresses instead of following them.
struct ref_machine {
    u64 r[11];
    u8 *mem;        // the model's buffer
    u64 mem_base;   // the address programs use for it
    // Subtracting the lower halves gives the offset in the buffer even if the buffer crosses a 4
    // GiB boundary, because the subtraction wraps. There is no range check, so programs must stay
    // within the buffer.
    u8 *at(u64 base, s16 off) { return mem + (u32(base + s64(off)) - u32(mem_base)); }
};

// Moves the sign bit to the top and shifts it back arithmetically: 0x80 with 8 bits becomes
// 0xffffffffffffff80. The width must be 1 to 64, as 0 would shift by the full word.
u64 ref_sext(u64 v, int bits) { return u64(s64(v << (64 - bits)) >> (64 - bits)); }

// Operands are cut to the width first and the result again at the end, so a 32-bit operation
// clears the upper half of its destination. The offset matters just for division and modulo, where
// non-zero means signed; sign-extending moves are not modelled.
u64 ref_alu(u8 op, bool is64, u64 dst, u64 src, s16 off)
{
    unsigned w = is64 ? 64 : 32;
    u64 mask = is64 ? ~0ull : 0xffffffffull;
    dst &= mask;
    src &= mask;
    s64 sd = s64(ref_sext(dst, int(w))), ss = s64(ref_sext(src, int(w)));
    u64 r;
    switch (op) {
    case 0x00: r = dst + src; break;
    case 0x10: r = dst - src; break;
    case 0x20: r = dst * src; break;
    case 0x40: r = dst | src; break;
    case 0x50: r = dst & src; break;
    case 0xa0: r = dst ^ src; break;
    // The count is reduced to the operand width, which also avoids an undefined C++ shift: a
    // 32-bit shift by 33 shifts by 1.
    case 0x60: r = dst << (src & (w - 1)); break;
    case 0x70: r = dst >> (src & (w - 1)); break;
    case 0xc0: r = u64(sd >> (src & (w - 1))); break;
    case 0x80: r = 0 - dst; break;
    case 0xb0: r = src; break;
    case 0x30: // division by zero gives 0
        // Zero has to be tested before any division. The signed case also treats -1 separately,
        // because the smallest value divided by -1 overflows in C++; negating the unsigned value
        // wraps back to that smallest value.
        if (src == 0)
            r = 0;
        else if (off == 0)
            r = dst / src;
        else if (ss == -1)
            r = 0 - dst;
        else
            r = u64(sd / ss);
        break;
    case 0x90: // modulo by zero leaves the dividend
        // With signed operands the remainder takes the sign of the dividend, as C++ does: -7
        // modulo 2 is -1. A divisor of -1 gives 0 directly, avoiding the same overflow as in
        // division.
        if (src == 0)
            r = dst;
        else if (off == 0)
            r = dst % src;
        else if (ss == -1)
            r = 0;
        else
            r = u64(sd % ss);
        break;
    default: r = dst; break;
    }
    return r & mask;
}

bool ref_cond(u8 op, bool is64, u64 a, u64 b)
{
    if (!is64) {
        a = u32(a);
        b = u32(b);
    }
    // The signed views are taken at the comparison width. 0xffffffff is above 0 in a 64-bit signed
    // comparison but is -1, and so below 0, in a 32-bit one.
    s64 sa = is64 ? s64(a) : s32(a), sb = is64 ? s64(b) : s32(b);
    switch (op) {
    case 0x10: return a == b;
    case 0x20: return a > b;
    case 0x30: return a >= b;
    case 0x40: return (a & b) != 0;
    case 0x50: return a != b;
    case 0x60: return sa > sb;
    case 0x70: return sa >= sb;
    case 0xa0: return a < b;
    case 0xb0: return a <= b;
    case 0xc0: return sa < sb;
    case 0xd0: return sa <= sb;
    }
    return false;
}

// Runs the program on the model's registers and memory and returns R0. It knows just the
// instructions random_program creates: calls, atomics, byte swaps and the two-slot 64-bit load are
// not modelled.
u64 ref_run(ref_machine &m, const bpf_insn *prog, int len)
{
    // The loop's own increment follows a jump's addition, so offsets count from the next
    // instruction: a jump at 2 with offset 3 continues at 6.
    for (int pc = 0; pc < len; pc++) {
        const bpf_insn &i = prog[pc];
        // The low three bits give the class, the high four the operation, and bit 3 chooses a
        // register operand over the immediate.
        u8 cls = i.code & 7, op = i.code & 0xf0;
        bool x = i.code & 0x08;
        u64 &dst = m.r[i.dst_reg()];
        // The source is copied before the destination changes, which keeps instructions correct
        // that name one register twice.
        u64 src = m.r[i.src_reg()];
        switch (cls) {
        case BPF_ALU:
        case BPF_ALU64: {
            bool is64 = cls == BPF_ALU64;
            // A 64-bit operation sign-extends its immediate, so -1 becomes all ones, while a
            // 32-bit one uses its 32 bits as they are.
            u64 operand = x ? src : (is64 ? u64(s64(i.imm)) : u32(i.imm));
            dst = ref_alu(op, is64, dst, operand, i.off);
            break;
        }
        case BPF_JMP:
        case BPF_JMP32: {
            if (i.code == 0x95)
                return m.r[0];
            bool is64 = cls == BPF_JMP;
            if (op == 0x00) {
                // The 32-bit class keeps the distance of its unconditional jump in the immediate,
                // the other class in the 16-bit offset.
                pc += cls == BPF_JMP ? i.off : i.imm;
                break;
            }
            u64 operand = x ? src : u64(s64(i.imm));
            if (ref_cond(op, is64, dst, operand))
                pc += i.off;
            break;
        }
        case BPF_LDX: {
            unsigned size = (i.code & 0x18) == 0x00 ? 4 : (i.code & 0x18) == 0x08 ? 2 : (i.code & 0x18) == 0x10 ? 1 : 8;
            u64 v = 0;
            // Loads take their address from the source register, whereas the stores below take it
            // from the destination.
            u8 *p = m.at(src, i.off);
            switch (size) {
            case 1: v = *p; break;
            // Offsets may be unaligned, so wider values are copied with memcpy rather than read
            // through a cast pointer.
            case 2: { u16 t; memcpy(&t, p, 2); v = t; break; }
            case 4: { u32 t; memcpy(&t, p, 4); v = t; break; }
            case 8: memcpy(&v, p, 8); break;
            }
            if ((i.code & 0xe0) == BPF_MEMSX)
                v = ref_sext(v, int(size * 8));
            dst = v;
            break;
        }
        case BPF_ST:
        case BPF_STX: {
            unsigned size = (i.code & 0x18) == 0x00 ? 4 : (i.code & 0x18) == 0x08 ? 2 : (i.code & 0x18) == 0x10 ? 1 : 8;
            // A stored immediate is sign-extended before it is cut to size, so -1 stored as a
            // double-word fills all eight bytes with 0xff.
            u64 v = cls == BPF_ST ? u64(s64(i.imm)) : src;
            u8 *p = m.at(dst, i.off);
            switch (size) {
            case 1: *p = u8(v); break;
            case 2: { u16 t = u16(v); memcpy(p, &t, 2); break; }
            case 4: { u32 t = u32(v); memcpy(p, &t, 4); break; }
            case 8: memcpy(p, &v, 8); break;
            }
            break;
        }
        }
    }
    return m.r[0];
}

// Random programs: registers R0 to R8 are free, R9 holds the buffer's address and is never
// written; jumps go forward only, so every program ends at its final exit.
std::vector<bpf_insn> random_program(std::mt19937 &rng, int len)
{
    static constexpr u8 alu_ops[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    // 0x80 and 0x90 are left out because in the jump class they are call and exit.
    static constexpr u8 jmp_ops[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xa0, 0xb0, 0xc0, 0xd0};
    static constexpr u8 sizes[] = {BPF_W, BPF_H, BPF_B, BPF_DW};
    // Half of the immediates come from this list, since plain random numbers would hardly hit zero
    // divisors, -1 or the signed limits.
    static constexpr s32 imms[] = {0, 1, -1, 2, -7, 31, 0x7fffffff, s32(0x80000000), 0x1234, s32(0xdeadbeef)};
    std::vector<bpf_insn> p;
    // Modulo 9 yields R0 to R8, which keeps the buffer address in R9 from being overwritten.
    auto reg = [&] { return u8(rng() % 9); };
    auto imm = [&] { return rng() % 2 ? imms[rng() % std::size(imms)] : s32(rng()); };
    for (int pc = 0; pc < len; pc++) {
        int left = len - pc - 1; // instructions after this one, before the exit
        switch (rng() % 4) {
        case 0:
        case 1: { // arithmetic
            u8 op = alu_ops[rng() % std::size(alu_ops)];
            u8 cls = rng() % 2 ? BPF_ALU64 : BPF_ALU;
            // Negation has no register form, so it is kept to the immediate encoding.
            bool x = rng() % 2 && op != 0x80;
            // An offset of 1 selects signed division or modulo, and the other operations get 0.
            s16 off = (op == 0x30 || op == 0x90) ? s16(rng() % 2) : 0;
            s32 k = imm();
            // Immediate shift counts stay below the operand width. Counts from registers are left
            // unbounded, so those exercise the reduction of the count.
            if (op == 0x60 || op == 0x70 || op == 0xc0)
                k = s32(rng() % (cls == BPF_ALU64 ? 64 : 32));
            p.push_back(insn(u8(cls | op | (x ? BPF_X : BPF_K)), reg(), reg(), off, k));
            break;
        }
        case 2: { // jumps forward
            u8 op = jmp_ops[rng() % std::size(jmp_ops)];
            u8 cls = rng() % 2 ? BPF_JMP32 : BPF_JMP;
            // The longest jump lands on the final exit: with len 10 and pc 7, left is 2, and 7 + 1
            // + 2 = 10 is the index of the exit.
            s16 off = s16(left ? rng() % (left + 1) : 0);
            if (op == 0x00 && cls == BPF_JMP32) {
                p.push_back(insn(0x06, 0, 0, 0, off));
                break;
            }
            bool x = rng() % 2 && op != 0x00;
            p.push_back(insn(u8(cls | op | (x ? BPF_X : BPF_K)), reg(), reg(), off, imm()));
            break;
        }
        case 3: { // loads and stores within the 64-byte buffer
            u8 size = sizes[rng() % 4];
            unsigned bytes = size == BPF_W ? 4 : size == BPF_H ? 2 : size == BPF_B ? 1 : 8;
            // The last permitted offset is 64 minus the access size, 56 for a double-word, so an
            // access ends within the buffer.
            s16 off = s16(rng() % (64 - bytes + 1));
            switch (rng() % 4) {
            case 0: p.push_back(insn(u8(BPF_LDX | BPF_MEM | size), reg(), 9, off, 0)); break;
            case 1:
                // A double-word fills the register and has nothing to sign-extend, so the plain
                // load is used instead.
                if (size == BPF_DW)
                    p.push_back(insn(u8(BPF_LDX | BPF_MEM | size), reg(), 9, off, 0));
                else
                    p.push_back(insn(u8(BPF_LDX | BPF_MEMSX | size), reg(), 9, off, 0));
                break;
            case 2: p.push_back(insn(u8(BPF_ST | BPF_MEM | size), 9, 0, off, imm())); break;
            case 3: p.push_back(insn(u8(BPF_STX | BPF_MEM | size), 9, reg(), off, 0)); break;
            }
            break;
        }
        }
    }
    p.push_back(EXIT);
    return p;
}

} // namespace

TEST_F(bpf_interp, random_programs_match_the_reference_model)
{
    // A fixed seed repeats the same sequence of random numbers, and the trace names the step at
    // which a mismatch appeared.
    constexpr unsigned seed = 9669;
    std::mt19937 rng(seed);
    for (int step = 0; step < 3000; step++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
        std::vector<bpf_insn> prog = random_program(rng, 1 + int(rng() % 48));
        alignas(8) u8 buf[64], model_buf[64];
        for (auto &b : buf)
            b = u8(rng());
        memcpy(model_buf, buf, sizeof(buf));
        u64 regs[MAX_BPF_EXT_REG] = {};
        for (int r = 0; r < 9; r++)
            regs[r] = u64(rng()) << 32 | rng();
        regs[9] = u64(uintptr_t(buf));
        ref_machine m{};
        // R0 to R9 are copied before either side runs. R10 is left out because run sets it itself
        // and the generated programs do not use it.
        std::copy(regs, regs + 10, m.r);
        m.mem = model_buf;
        // Using the real buffer's address as the base lets the model accept the same R9 while its
        // accesses go to model_buf.
        m.mem_base = regs[9];
        u64 want = ref_run(m, prog.data(), int(prog.size()));
        u64 got = run(prog.data(), regs);
        ASSERT_EQ(got, want);
        // Comparing the registers as well as the result catches wrong values that never reached
        // R0; the buffer comparison below does the same for stores.
        for (int r = 0; r < 10; r++)
            ASSERT_EQ(regs[r], m.r[r]) << "R" << r;
        ASSERT_EQ(memcmp(buf, model_buf, sizeof(buf)), 0);
    }
}

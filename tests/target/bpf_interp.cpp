// The BPF interpreter on the console's processor: every case of the opcode table, with loads
// and stores in big-endian order and the word atomics on the processor's reservation.  The
// double-word atomics lock with interrupts off, which a user-mode program cannot do: the
// console test image runs those.
#include "ttest.h"

#include "tests/shared/bpf_cases.h"

using namespace vorel;

namespace {

void report(const bpf_cases::op_case &c, const char *what, u64 got, u64 want)
{
    tt::puts("opcode ");
    tt::put_hex(c.code);
    tt::puts(" imm ");
    tt::put_hex(u32(c.imm));
    tt::puts(" off ");
    tt::put_dec(c.off);
    tt::puts(": ");
    tt::fail_eq(__FILE__, __LINE__, what, got, want);
}

} // namespace

extern "C" int tt_main()
{
    int ran = 0, word_atomics = 0;
    for (auto &c : bpf_cases::op_cases) {
        if (bpf_cases::needs_atomic64(c))
            continue;
        tt::checks++;
        bpf_cases::run_op_case(c, report);
        ran++;
        if (c.code == 0xc3)
            word_atomics++;
    }
    TT_CHECK(ran > 250);
    TT_CHECK(word_atomics >= 12);
    // A word load sees the bytes of memory most significant first.
    alignas(4) static const u8 bytes[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    bpf_insn prog[] = {BPF_RAW_INSN(0x61, 0, 1, 2, 0), BPF_RAW_INSN(0x95, 0, 0, 0, 0)};
    u64 regs[MAX_BPF_EXT_REG] = {};
    regs[1] = u64(uintptr_t(bytes));
    TT_EQ(___bpf_prog_run(regs, prog), 0x56789abcull);
    return 0;
}

// The BPF interpreter's speed: interpreted instructions per second on a 64-instruction loop of
// arithmetic and branches, and on a program shaped like a converted classic socket filter
// (loads and compares over a 64-byte packet), both through the 32-byte stack entry.
#include "bench.h"

#include <cstdio>
#include <cstring>

#include <vorel/bpf.h>

namespace {

using namespace vorel;

constexpr bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return BPF_RAW_INSN(code, dst, src, off, imm); }

void report_rate(const char *name, double ns_per_run, double insns_per_run)
{
    std::printf("%-60s %10.1f ns/run %8.1f M instructions/s\n", name, ns_per_run, insns_per_run * 1e3 / ns_per_run);
}

} // namespace

BENCH(bpf_interpreter)
{
    // The loop: R1 counts 1000 turns of 64 instructions (31 arithmetic and 31 conditional
    // jumps, alternating, then the decrement and the branch back).
    constexpr int turns = 1000;
    bpf_insn loop[2 + 64];
    int n = 0;
    loop[n++] = insn(0xb7, 1, 0, 0, turns);
    static constexpr u8 alu[] = {0x0f, 0x07, 0xaf, 0x2f, 0x77, 0x67, 0x5f, 0x4f, 0x1f, 0x0c, 0xa4};
    static constexpr u8 jmp[] = {0x1d, 0x2d, 0x5d, 0x6d, 0xad, 0x16, 0xa6, 0x3d};
    for (int i = 0; i < 31; i++) {
        u8 code = alu[i % std::size(alu)];
        s32 imm = (code == 0x77 || code == 0x67) ? 3 : 0x1234 + i;
        loop[n++] = insn(code, u8(2 + i % 4), u8(2 + (i + 1) % 4), 0, imm);
        // Taken or not, each jump lands on the next instruction.
        loop[n++] = insn(jmp[i % std::size(jmp)], u8(2 + i % 4), u8(2 + (i + 2) % 4), 0, i);
    }
    loop[n++] = insn(0x17, 1, 0, 0, 1);
    loop[n++] = insn(0x55, 1, 0, -64, 0);
    loop[n++] = insn(0x95, 0, 0, 0, 0);
    const double loop_insns = 1 + 64.0 * turns + 1;

    // A filter: accept IPv4 TCP to port 80 that is not a fragment.
    alignas(8) u8 packet[64] = {};
    u16 v16 = 0x0800;
    std::memcpy(packet + 12, &v16, 2);
    packet[14] = 0x45;
    packet[23] = 6;
    v16 = 80;
    std::memcpy(packet + 36, &v16, 2);
    const bpf_insn filter[] = {
        insn(0xbf, 6, 1, 0, 0),       // R6 = the packet
        insn(0x69, 0, 6, 12, 0),      // ethertype
        insn(0x55, 0, 0, 14, 0x0800), // -> reject
        insn(0x71, 0, 6, 23, 0),      // protocol
        insn(0x55, 0, 0, 12, 6),
        insn(0x69, 0, 6, 20, 0),      // fragment offset
        insn(0x45, 0, 0, 10, 0x1fff),
        insn(0x71, 7, 6, 14, 0),      // header length
        insn(0x54, 7, 0, 0, 0x0f),
        insn(0x64, 7, 0, 0, 2),
        insn(0x0f, 7, 6, 0, 0),
        insn(0x69, 0, 7, 16, 0),      // destination port
        insn(0x55, 0, 0, 4, 80),
        insn(0x71, 0, 6, 0, 0),       // a look at the first byte, as filters load what they test
        insn(0x25, 0, 0, 2, 256),
        insn(0xb4, 0, 0, 0, 0xffff),  // accept
        insn(0x95, 0, 0, 0, 0),
        insn(0xb4, 0, 0, 0, 0),       // reject
        insn(0x95, 0, 0, 0, 0),
    };
    const double filter_insns = 17;
    unsigned r = 0;
    double ns = bench::measure([&](uint64_t iters) {
        for (uint64_t i = 0; i < iters; i++) {
            r += __bpf_prog_run32(nullptr, loop);
            bench::clobber();
        }
    });
    report_rate("bpf interpreter, 64-instruction arithmetic and branch loop", ns, loop_insns);
    ns = bench::measure([&](uint64_t iters) {
        for (uint64_t i = 0; i < iters; i++) {
            r += __bpf_prog_run32(packet, filter);
            bench::clobber();
        }
    });
    if (__bpf_prog_run32(packet, filter) != 0xffff)
        std::printf("bpf filter benchmark: the packet was rejected\n");
    report_rate("bpf interpreter, filter of loads and compares (64-byte packet)", ns, filter_insns);
    bench::keep(r);
}

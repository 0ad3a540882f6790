// Translation: BATs (with BAT4-7 gated by HID4), segments and the hashed page table with its
// protection, R/C bits, the TLB of hits and tlbie by congruence class, ISI causes, dcbz and
// reservations, and decoded-code invalidation (normal and strict).
#include "cpu_test.h"

using namespace cputest;
using sim::stop_reason;

namespace {

constexpr uint32_t MSR_IR = 0x20, MSR_DR = 0x10, MSR_PR = 0x4000;
constexpr uint32_t HTAB = 0x100000; // 64 KiB table: SDR1 mask 0

class mmu_test : public cpu_test {
protected:
    void SetUp() override
    {
        cpu_test::SetUp();
        trap_vectors();
        // Code at 0x1000 runs through IBAT0 (0..128 KiB identity, supervisor).
        s().ibat[0][0] = 0x00000002;
        s().ibat[0][1] = 0x00000002;
        s().sdr1 = HTAB;
        s().msr |= MSR_IR | MSR_DR;
    }
    void load_at(uint32_t ea)
    {
        s().gpr[3] = ea;
        s().pc = 0x1000;
        code(0x1000, {lwz(4, 3, 0), b(0)});
    }
    void store_at(uint32_t ea)
    {
        s().gpr[3] = ea;
        s().gpr[5] = 0xabcd1234;
        s().pc = 0x1000;
        code(0x1000, {stw(5, 3, 0), b(0)});
    }
};

} // namespace

TEST_F(mmu_test, dbat_translates_and_protects)
{
    bus.w32(0x40010, 0x11223344);
    s().dbat[0][0] = 0x80000000 | (0 << 2) | 2; // 128 KiB at 0x80000000, supervisor
    s().dbat[0][1] = 0x00040000 | 1;             // -> 0x40000, read-only
    load_at(0x80000010);
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x1004u);
    EXPECT_EQ(s().gpr[4], 0x11223344u);

    store_at(0x80000010);
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x300u);
    EXPECT_EQ(s().dar, 0x80000010u);
    EXPECT_EQ(s().dsisr, 0x0a000000u);

    // Not valid for user mode (Vp clear): no BAT, no PTE -> DSI "no entry".
    s().msr |= MSR_PR | MSR_IR | MSR_DR;
    s().ibat[0][0] |= 1;
    load_at(0x80000010);
    run(10);
    EXPECT_EQ(s().pc, 0x300u);
    EXPECT_EQ(s().dsisr, 0x40000000u);
}

TEST_F(mmu_test, bat4_to_7_accept_writes_but_translate_only_with_hid4_sbe)
{
    bus.w32(0x60000, 0x5a5a5a5a);
    code(0x1000, {});
    s().gpr[6] = 0x90000002;
    s().gpr[7] = 0x00060002;
    code(0x1000, {mtspr(570, 6), mtspr(571, 7), mfspr(8, 570), lis(3, 0x9000), lwz(4, 3, 0), b(0)});
    EXPECT_EQ(run(20), stop_reason::halted);
    EXPECT_EQ(s().gpr[8], 0x90000002u); // DBAT5U reads back
    EXPECT_EQ(s().pc, 0x300u);          // but does not translate

    SetUp();
    s().hid4 = 0x02000000;
    s().dbat[5][0] = 0x90000002;
    s().dbat[5][1] = 0x00060002;
    load_at(0x90000000);
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x1004u);
    EXPECT_EQ(s().gpr[4], 0x5a5a5a5au);
}

TEST_F(mmu_test, hash_table_translation_protection_and_rc_bits)
{
    const uint32_t vsid = 0x123456;
    s().sr[3] = vsid | 0x20000000; // Kp: user accesses use key 1
    bus.w32(0x200abc, 0xfeedf00d);
    uint32_t pte = add_pte(0x30005000, vsid, 0x200000, 2);
    load_at(0x30005abc);
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().gpr[4], 0xfeedf00du);
    EXPECT_EQ(bus.r32(pte + 4) & 0x180, 0x100u); // R set, C clear after a load

    store_at(0x30005abc);
    run(10);
    EXPECT_EQ(bus.r32(0x200abc), 0xabcd1234u);
    EXPECT_EQ(bus.r32(pte + 4) & 0x180, 0x180u);

    // Secondary hash, slot 7.
    bus.w32(0x300010, 0x77777777);
    add_pte(0x30009000, vsid, 0x300000, 2, 0, true, 7);
    load_at(0x30009010);
    run(10);
    EXPECT_EQ(s().gpr[4], 0x77777777u);

    // PP 1 with key 1 (user, Kp): read-only.  A faulting store never sets C.
    uint32_t ro = add_pte(0x3000b000, vsid, 0x400000, 1);
    s().msr |= MSR_PR;
    s().ibat[0][0] |= 1;
    store_at(0x3000b000);
    run(10);
    EXPECT_EQ(s().pc, 0x300u);
    EXPECT_EQ(s().dsisr, 0x0a000000u);
    EXPECT_EQ(bus.r32(ro + 4) & 0x80, 0u);
    // PP 0 with key 1: no access at all.
    add_pte(0x3000c000, vsid, 0x400000, 0);
    s().msr |= MSR_PR | MSR_IR | MSR_DR;
    load_at(0x3000c000);
    run(10);
    EXPECT_EQ(s().pc, 0x300u);
    EXPECT_EQ(s().dsisr, 0x08000000u);
    // No PTE.
    s().msr |= MSR_PR | MSR_IR | MSR_DR;
    load_at(0x3000d000);
    run(10);
    EXPECT_EQ(s().dsisr, 0x40000000u);
    EXPECT_EQ(s().dar, 0x3000d000u);
}

// A processor made where a freed one lay (the allocator hands the same memory back) starts
// with empty TLBs, so tests in one process do not see each other's translations.
TEST_F(mmu_test, a_new_processor_starts_with_empty_tlbs)
{
    auto tlb = [&] { return captured([&](FILE *f) { cpu->dump_tlb(f); }); };
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        EXPECT_NE(tlb().find("the TLBs are empty"), std::string::npos) << tlb();
        s().sr[4] = 0x42;
        add_pte(0x40003000, 0x42, 0x200000, 2);
        load_at(0x40003000);
        EXPECT_EQ(run(10), stop_reason::halted);
        EXPECT_EQ(tlb().find("the TLBs are empty"), std::string::npos);
        cpu.reset();
        SetUp();
    }
}

TEST_F(mmu_test, tlb_keeps_hits_until_tlbie_of_the_congruence_class)
{
    const uint32_t vsid = 0x42;
    s().sr[4] = vsid;
    bus.w32(0x200000, 1);
    bus.w32(0x210000, 2);
    uint32_t pte = add_pte(0x40003000, vsid, 0x200000, 2);
    load_at(0x40003000);
    run(10);
    EXPECT_EQ(s().gpr[4], 1u);
    // The table changes without tlbie: the TLB still holds the old translation.
    bus.w32(pte + 4, 0x210000 | 2);
    load_at(0x40003000);
    run(10);
    EXPECT_EQ(s().gpr[4], 1u);
    // tlbie of an address in another congruence class (EA bits 14-19) leaves it.
    s().gpr[9] = 0x40004000;
    s().pc = 0x1000;
    code(0x1000, {tlbie(9), lwz(4, 3, 0), b(0)});
    run(10);
    EXPECT_EQ(s().gpr[4], 1u);
    // tlbie of any address in the same class drops it.
    s().gpr[9] = 0x7ff43000; // same bits 12-17 of the page number as 0x40003000
    s().pc = 0x1000;
    run(10);
    EXPECT_EQ(s().gpr[4], 2u);
    // A miss is never cached: a PTE published after a fault is found at once.
    load_at(0x40005000);
    run(10);
    EXPECT_EQ(s().pc, 0x300u);
    add_pte(0x40005000, vsid, 0x200000, 2);
    s().msr |= MSR_IR | MSR_DR;
    load_at(0x40005000);
    run(10);
    EXPECT_EQ(s().pc, 0x1004u);
    EXPECT_EQ(s().gpr[4], 1u);
}

// Translations cached beyond the TLB live no longer than the TLB entries behind them, where
// the processor looks at the TLB again: an instruction fetch in another page translates again
// (so a page whose ITLB entry was replaced is searched for, and a changed PTE seen), and a
// tlbie of any class drops the data translations whose DTLB entries were replaced (those of
// pages still in the DTLB stay until a tlbie of their own class).  All within one run.
TEST_F(mmu_test, cached_translations_follow_replaced_tlb_entries)
{
    // DBAT0: the first 2 MiB identity-mapped, so that the program can rewrite PTEs.
    s().dbat[0][0] = 0x0000003e;
    s().dbat[0][1] = 0x00000002;
    const uint32_t vsid = 0x42, P = 0x40003000, Q = 0x40043000, R = 0x40083000; // class 3 all
    s().sr[4] = vsid;
    bus.w32(0x200000, 1);
    bus.w32(0x210000, 2);
    bus.w32(0x220000, 3);
    bus.w32(0x230000, 4);
    uint32_t pte_p = add_pte(P, vsid, 0x200000, 2, 0, false, 0);
    uint32_t pte_q = add_pte(Q, vsid, 0x210000, 2, 0, false, 1);
    add_pte(R, vsid, 0x220000, 2, 0, false, 2);
    s().gpr[3] = P, s().gpr[5] = Q, s().gpr[6] = R;
    s().gpr[7] = pte_p + 4, s().gpr[14] = pte_q + 4;
    s().gpr[10] = 0x230000 | 2; // the new translation of P and of Q
    s().gpr[9] = 0x40009000;    // class 9
    code(0x1000, {lwz(4, 3, 0), lwz(8, 5, 0), lwz(8, 6, 0), // R replaces P's DTLB entry
                  stw(10, 7, 0), stw(10, 14, 0), lwz(11, 3, 0), lwz(13, 5, 0), tlbie(9), lwz(15, 5, 0),
                  lwz(12, 3, 0), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().gpr[4], 1u);
    EXPECT_EQ(s().gpr[11], 1u); // as cached, until a tlbie
    EXPECT_EQ(s().gpr[12], 4u); // searched again after it: the new PTE
    EXPECT_EQ(s().gpr[13], 2u);
    EXPECT_EQ(s().gpr[15], 2u); // Q's DTLB entry stays: the old translation

    // Code: A's ITLB entry is replaced (icbi translates B's and C's addresses for fetch, all
    // three pages of class 3, A's in another entry of the fetch cache than the class's first)
    // and A's PTE rewritten; A, left and branched to again, is searched for and runs from its
    // new page.
    const uint32_t A = 0x50043000, B = 0x50003000, C = 0x50083000;
    s().sr[5] = 0x77;
    uint32_t pte_a = add_pte(A, 0x77, 0x200000, 2, 0, false, 3);
    add_pte(B, 0x77, 0x210000, 2, 0, false, 4);
    add_pte(C, 0x77, 0x220000, 2, 0, false, 5);
    code(0x200000, {icbi(0, 5), icbi(0, 6), stw(10, 7, 0), 18u << 26 | 0x2000 | 2 /* ba 0x2000 */, li(21, 1), b(0)});
    code(0x230010, {li(21, 2), b(0)});
    code(0x2000, {lis(8, A >> 16), ori(8, 8, 0x3010), mtspr(9, 8), 0x4e800420 /* bctr */});
    s().gpr[5] = B, s().gpr[6] = C, s().gpr[7] = pte_a + 4, s().gpr[21] = 0;
    s().pc = A;
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pc, A + 0x14);
    EXPECT_EQ(s().gpr[21], 2u);
}

TEST_F(mmu_test, isi_causes_and_ibat_precedence)
{
    const uint32_t vsid = 0x77;
    code(0x200000, {b(0)});
    // N segment: ISI 0x10000000.
    s().sr[5] = vsid | 0x10000000;
    add_pte(0x50000000, vsid, 0x200000, 2);
    s().pc = 0x50000000;
    run(10);
    EXPECT_EQ(s().pc, 0x400u);
    EXPECT_EQ(s().srr0, 0x50000000u);
    EXPECT_EQ(s().srr1 & 0xffff0000, 0x10000000u);
    // An IBAT hit wins over the N bit.
    s().ibat[1][0] = 0x50000002;
    s().ibat[1][1] = 0x00200002;
    s().msr |= MSR_IR | MSR_DR;
    s().pc = 0x50000000;
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x50000000u);
    // Guarded page: ISI 0x10000000.
    s().ibat[1][0] = 0;
    s().sr[6] = vsid + 1;
    add_pte(0x60000000, vsid + 1, 0x200000, 2, 1);
    s().pc = 0x60000000;
    run(10);
    EXPECT_EQ(s().pc, 0x400u);
    EXPECT_EQ(s().srr1 & 0xffff0000, 0x10000000u);
    // No entry: 0x40000000.
    s().msr |= MSR_IR | MSR_DR;
    s().pc = 0x60010000;
    run(10);
    EXPECT_EQ(s().srr1 & 0xffff0000, 0x40000000u);
}

TEST_F(mmu_test, dcbz_zeroes_the_block_or_raises_alignment)
{
    s().msr &= ~(MSR_IR | MSR_DR);
    for (uint32_t i = 0; i < 64; i += 4)
        bus.w32(0x3000 + i, 0xffffffff);
    s().gpr[3] = 0x3000;
    s().gpr[4] = 0x25;
    code(0x1000, {dcbz(3, 4), b(0)});
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x1004u);
    EXPECT_EQ(bus.r32(0x301c), 0xffffffffu);
    for (uint32_t i = 0x20; i < 0x40; i += 4)
        EXPECT_EQ(bus.r32(0x3000 + i), 0u);

    // Data cache off.
    s().hid0 = 0x8000;
    s().pc = 0x1000;
    run(10);
    EXPECT_EQ(s().pc, 0x600u);
    EXPECT_EQ(s().dar, 0x3025u);
    // Cache-inhibited (BAT with I) and write-through (W) memory.
    for (unsigned wimg : {4u, 8u}) {
        s().hid0 = 0xc000;
        s().msr |= MSR_IR | MSR_DR;
        s().dbat[0][0] = 0x00000002;
        s().dbat[0][1] = wimg << 3 | 2;
        s().pc = 0x1000;
        run(10);
        EXPECT_EQ(s().pc, 0x600u) << wimg;
    }
    // The same after a store has put the page in the store cache: write-through and
    // cache-inhibited pages, and the data cache turned off by a HID0 write in the same run.
    for (unsigned wimg : {0u, 4u, 8u}) {
        SCOPED_TRACE(wimg);
        bus.w32(0x3020, 0xffffffff);
        s().hid0 = 0xc000;
        s().msr |= MSR_IR | MSR_DR;
        s().dbat[0][1] = wimg << 3 | 2;
        s().gpr[6] = 0x8000;
        code(0x1000, {stw(4, 3, 0), dcbz(3, 4), mtspr(1008, 6), dcbz(3, 4), b(0)});
        s().pc = 0x1000;
        run(10);
        EXPECT_EQ(s().pc, 0x600u);
        EXPECT_EQ(s().srr0, wimg ? 0x1004u : 0x100cu);
        EXPECT_EQ(bus.r32(0x3020), wimg ? 0xffffffffu : 0u);
    }
}

TEST_F(mmu_test, reservation_survives_exceptions_and_is_lost_to_a_store)
{
    s().msr &= ~(MSR_IR | MSR_DR);
    code(0xc00, {RFI});
    s().gpr[3] = 0x3000;
    s().gpr[5] = 0x99;
    code(0x1000, {lwarx(4, 0, 3), SC, stwcx(5, 0, 3), X(6, 0, 0, 19), b(0)});
    EXPECT_EQ(run(20), stop_reason::halted);
    EXPECT_EQ(s().gpr[6] >> 28, 2u); // EQ: stored
    EXPECT_EQ(bus.r32(0x3000), 0x99u);

    s().pc = 0x1000;
    s().gpr[7] = 0x3010; // same 32-byte block
    code(0x1000, {lwarx(4, 0, 3), stw(5, 7, 0), stwcx(5, 0, 3), X(6, 0, 0, 19), b(0)});
    run(20);
    EXPECT_EQ(s().gpr[6] >> 28, 0u);
    // stwcx. without a reservation fails.
    s().pc = 0x1008;
    run(20);
    EXPECT_EQ(s().gpr[6] >> 28, 0u);
}

// While a reservation is held, stores go through a store cache of their own; a store to the
// reserved block must clear the reservation whatever address or mode it comes through, after
// the page was stored to (so cached for stores), after the reservation cache took the page in
// an earlier reservation, and across an exception that stores to the block in real mode through
// an address that meant another page before it.  DBAT0 and DBAT1 both map 0x80000000 and
// 0x90000000 to physical 0; DBAT2 maps 0..128 KiB to physical 128 KiB.
TEST_F(mmu_test, a_store_to_the_reserved_block_through_any_address_or_mode_clears_the_reservation)
{
    constexpr uint32_t RES = 0x80003000, ALIAS = 0x90003000;
    struct {
        const char *what;
        std::vector<uint32_t> before; // run before the lwarx of RES (r9 a scratch address)
        std::vector<uint32_t> after;  // between the lwarx and the stwcx.
        uint32_t r9, r10;
        uint32_t handler_store; // where the system call's handler stores in real mode (0: none)
        bool stored;
    } cases[] = {
        {"no store", {}, {}, 0, 0, 0, true},
        {"the block, through the alias", {}, {stw(5, 9, 0x10)}, ALIAS, 0, 0, false},
        {"the block, through the alias, stored to first", {stw(5, 9, 0x10)}, {stw(5, 9, 0x10)}, ALIAS, 0, 0, false},
        {"another block of the page", {stw(5, 9, 0x40)}, {stw(5, 9, 0x40)}, ALIAS, 0, 0, true},
        {"the page, cached while another page was reserved",
         {lwarx(4, 0, 10), stw(5, 9, 0x10)}, {stw(5, 9, 0x10)}, ALIAS, 0x80004000, 0, false},
        // 0x3010 in supervisor state is physical 0x23010, in real mode the reserved block.  The
        // handler runs once before the lwarx, so that its page's code is decoded by then.
        {"the block, in real mode, at an address stored to in supervisor state", {SC}, {stw(5, 0, 0x3010), SC}, 0, 0,
         0x3010, false},
        {"another block, in real mode", {SC}, {stw(5, 0, 0x3010), SC}, 0, 0, 0x3040, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        bus = ram_bus();
        SetUp();
        s().dbat[0][0] = 0x80000002;
        s().dbat[0][1] = 0x00000002;
        s().dbat[1][0] = 0x90000002;
        s().dbat[1][1] = 0x00000002;
        s().dbat[2][0] = 0x00000002;
        s().dbat[2][1] = 0x00020002;
        code(0xc00, {addi(12, 12, 1), stw(12, 0, int(c.handler_store)), RFI});
        std::vector<uint32_t> prog = c.before;
        prog.push_back(lwarx(4, 0, 3));
        prog.insert(prog.end(), c.after.begin(), c.after.end());
        prog.insert(prog.end(), {stwcx(6, 0, 3), X(7, 0, 0, 19), b(0)});
        for (size_t i = 0; i < prog.size(); i++)
            bus.w32(0x1000 + 4 * uint32_t(i), prog[i]);
        cpu->invalidate_decoded();
        s().gpr[3] = RES;
        s().gpr[5] = 0x55;
        s().gpr[6] = 0x66;
        s().gpr[9] = c.r9;
        s().gpr[10] = c.r10;
        s().gpr[12] = 0x77;
        EXPECT_EQ(run(100), stop_reason::halted);
        EXPECT_EQ(s().pc, 0x1000u + 4 * uint32_t(prog.size() - 1));
        EXPECT_EQ(s().gpr[7] >> 29 & 1, c.stored ? 1u : 0u) << "CR0[EQ] of the stwcx.";
        EXPECT_EQ(bus.r32(0x3000), c.stored ? 0x66u : 0u);
        if (c.handler_store) {
            EXPECT_EQ(bus.r32(0x23010), 0x55u);
            EXPECT_EQ(bus.r32(c.handler_store), 0x79u);
        }
    }
}

// Device registers: a device page's translation is cached like RAM's, and every access still
// reaches the device; the cached translation goes with the mapping, a data breakpoint on the
// page still matches, and an address no device decodes takes a machine check every time.
TEST_F(mmu_test, device_accesses_in_loops_reach_the_device_through_the_current_translation)
{
    s().dbat[0][0] = 0x80000002; // EA 0x80000000 -> the device block
    s().dbat[0][1] = DEVICE | 0x28 | 2;
    bus.device_reg = 3;
    s().gpr[3] = 0x80000000;
    s().gpr[6] = 10;
    s().gpr[9] = 0x5000;
    // Ten loads and ten stores, then DBAT0 maps RAM at 0x20000 instead and the same load reads it.
    bus.w32(0x20000, 0x1234);
    code(0x1000, {mtspr(9, 6), lwz(4, 3, 0), X(8, 8, 4, 266), stw(8, 3, 0), 16u << 26 | 16 << 21 | (uint32_t(-12) & 0xfffc),
                  lis(10, 2), ori(10, 10, 2), mtspr(537, 10), lwz(11, 3, 0), b(0)});
    EXPECT_EQ(run(1000), stop_reason::halted);
    EXPECT_EQ(bus.device_accesses, 20u);
    // r8 = r8 + reg, then reg = r8: 3, 6, 12, ... 3 * 2^9.
    EXPECT_EQ(bus.device_reg, 3u << 9);
    EXPECT_EQ(s().gpr[11], 0x1234u);

    // A data breakpoint set on the register after the page was cached.
    bus = ram_bus();
    SetUp();
    s().msr &= ~(MSR_IR | MSR_DR);
    s().gpr[3] = DEVICE;
    s().gpr[10] = DEVICE | 1; // loads, real mode
    code(0x1000, {lwz(4, 3, 0), lwz(4, 3, 0), mtspr(1013, 10), lwz(4, 3, 0), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x300u);
    EXPECT_EQ(s().srr0, 0x100cu);
    EXPECT_EQ(s().dsisr, 0x00400000u);
    EXPECT_EQ(bus.device_accesses, 2u);

    // Outside every device: a machine check at each of three loads (the handler returns to the
    // instruction after the access).
    SetUp();
    s().msr &= ~(MSR_IR | MSR_DR);
    code(0x200, {addi(20, 20, 1), RFI});
    s().gpr[3] = DEVICE + 0x1000;
    s().gpr[6] = 3;
    code(0x1000, {mtspr(9, 6), lwz(4, 3, 0), 16u << 26 | 16 << 21 | (uint32_t(-4) & 0xfffc), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().gpr[20], 3u);
}

TEST_F(cpu_test, decoded_code_follows_stores_unless_strict)
{
    for (int strict = 0; strict < 2; strict++)
        for (int flush = 0; flush < 3; flush++) {
            SCOPED_TRACE(strict * 10 + flush);
            make(1, strict);
            // 0x2000: li r3,1; blr.  The caller runs it, patches it to li r3,2, flushes
            // (none / icbi / HID0[ICFI]) and runs it again.
            code(0x2000, {li(3, 1), 0x4e800020});
            s().gpr[10] = 0x2000;
            s().gpr[11] = li(3, 2);
            s().gpr[12] = 0xc000 | 0x800;
            uint32_t f = flush == 0 ? NOP : flush == 1 ? icbi(0, 10) : mtspr(1008, 12);
            code(0x1000, {0x48001001 /* bl 0x2000 */, 0x7c641b78 /* mr r4,r3 */, stw(11, 10, 0), f, ISYNC,
                          0x48000fed /* bl 0x2000 */, b(0)});
            EXPECT_EQ(run(100), stop_reason::halted);
            EXPECT_EQ(s().gpr[4], 1u);
            EXPECT_EQ(s().gpr[3], (strict && flush == 0) ? 1u : 2u);
        }
}

// Code the program writes itself before it first runs: the pages' stores went through the
// store cache, which must forget a page when it becomes code, so that a later patch (also of a
// second page, written after the first became code) drops the decoded words.  The stores go
// to the physical pages directly, or through a data BAT alias at 0x80000000 while the fetches
// are untranslated (the store cache then holds the pages under other addresses).
TEST_F(cpu_test, code_written_through_the_store_cache_still_follows_later_stores)
{
    const uint32_t BLR = 0x4e800020, MR4 = 0x7c641b78, MR5 = 0x7c651b78, MR6 = 0x7c661b78, MR7 = 0x7c671b78;
    for (uint32_t alias : {0u, 0x80000000u}) {
        SCOPED_TRACE(alias);
        make();
        if (alias) {
            s().msr |= 0x10;                          // DR
            s().dbat[0][0] = alias | (0x7f << 2) | 2; // 16 MiB, supervisor
            s().dbat[0][1] = 0x00000002;              // -> 0, read/write
        }
        s().gpr[10] = alias + 0x3000;
        s().gpr[14] = alias + 0x4000;
        s().gpr[11] = li(3, 1);
        s().gpr[12] = BLR;
        s().gpr[13] = li(3, 2);
        std::vector<uint32_t> w = {stw(11, 10, 0), stw(12, 10, 4), stw(11, 14, 0), stw(12, 14, 4)};
        auto call = [&](uint32_t target) { w.push_back(b(int(target - (0x1000 + 4 * w.size()))) | 1); };
        call(0x3000);
        w.push_back(MR4);
        w.push_back(stw(13, 10, 0)); // patches the first page, which is code now
        call(0x3000);
        w.push_back(MR5);
        w.push_back(stw(11, 14, 0)); // the second page enters the store cache again, then runs
        call(0x4000);
        w.push_back(MR6);
        w.push_back(stw(13, 14, 0));
        call(0x4000);
        w.push_back(MR7);
        w.push_back(b(0));
        code(0x1000, w);
        EXPECT_EQ(run(100), stop_reason::halted);
        EXPECT_EQ(s().gpr[4], 1u);
        EXPECT_EQ(s().gpr[5], 2u);
        EXPECT_EQ(s().gpr[6], 1u);
        EXPECT_EQ(s().gpr[7], 2u);
    }
}

TEST_F(cpu_test, dma_over_code_is_dropped_by_range_invalidation)
{
    code(0x1000, {li(3, 1), b(0)});
    run(10);
    EXPECT_EQ(s().gpr[3], 1u);
    bus.w32(0x1000, li(3, 2)); // a device writes memory behind the processor
    s().pc = 0x1000;
    run(10);
    EXPECT_EQ(s().gpr[3], 1u); // still the decoded word
    cpu->invalidate_decoded(0x1000, 4);
    s().pc = 0x1000;
    run(10);
    EXPECT_EQ(s().gpr[3], 2u);
}

TEST_F(mmu_test, dabr_match_raises_dsi_with_its_dsisr_bit)
{
    s().msr &= ~(MSR_IR | MSR_DR);
    s().dabr = 0x3008 | 2; // stores, real mode (BT clear)
    s().gpr[3] = 0x300c;
    s().gpr[5] = 1;
    code(0x1000, {lwz(4, 3, 0), stw(5, 3, -8), stw(5, 3, 0), b(0)});
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x300u);
    EXPECT_EQ(s().srr0, 0x1008u);
    EXPECT_EQ(s().dar, 0x300cu);
    EXPECT_EQ(s().dsisr, 0x02400000u);
    EXPECT_EQ(bus.r32(0x3004), 1u);
    EXPECT_EQ(bus.r32(0x300c), 0u);
}

TEST_F(mmu_test, hash_table_mask_selects_the_upper_hash_bits)
{
    // A 256 KiB table (HTABMASK 3) at 0x400000: hash bits above the low ten pick the 64 KiB
    // quarter.
    s().sdr1 = 0x400000 | 3;
    const uint32_t vsid = 0x00c00 << 0; // hash bits 10-11 set for page index 0
    s().sr[7] = vsid;
    bus.w32(0x500000, 0x31415926);
    uint32_t pte = add_pte(0x70000000, vsid, 0x500000, 2);
    EXPECT_GE(pte, 0x430000u);
    load_at(0x70000000);
    EXPECT_EQ(run(10), stop_reason::halted);
    EXPECT_EQ(s().gpr[4], 0x31415926u);
}

namespace {

// The MMU stress modes.  The DSI handler at 0x300 (real mode) counts in r20 and logs each DAR
// and DSISR from 0x5000 on; the ISI handler at 0x400 counts in r23 and keeps SRR1 in r24; both
// return to retry, which is all a miss path needs when the entry is in the table.
class stress_test : public mmu_test {
protected:
    void stress(bool tlb, uint32_t miss_every)
    {
        cfg.stress_tlb = tlb;
        cfg.stress_htab_miss = miss_every;
        SetUp();
        code(0x300, {addi(20, 20, 1), mfspr(21, 19), stw(21, 22, 0), mfspr(21, 18), stw(21, 22, 4), addi(22, 22, 8),
                     RFI});
        code(0x400, {addi(23, 23, 1), mfspr(24, 27), RFI});
        s().gpr[20] = s().gpr[23] = 0;
        s().gpr[22] = 0x5000;
    }
    std::vector<std::pair<uint32_t, uint32_t>> dsis()
    {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (uint32_t i = 0; i < s().gpr[20]; i++)
            v.push_back({bus.r32(0x5000 + 8 * i), bus.r32(0x5004 + 8 * i)});
        return v;
    }
};

using dsi_log = std::vector<std::pair<uint32_t, uint32_t>>;

} // namespace

// One PTE, two loads through it.
TEST_F(stress_test, a_missed_search_is_found_on_the_retry)
{
    struct {
        bool tlb;
        uint32_t every;
        dsi_log log;
    } cases[] = {
        {false, 0, {}},
        {false, 1, {{0x40003000, 0x40000000}}},
        {true, 1, {{0x40003000, 0x40000000}, {0x40003004, 0x40000000}}},
        {true, 0, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.tlb) + " " + std::to_string(k.every));
        stress(k.tlb, k.every);
        s().sr[4] = 0x42;
        add_pte(0x40003000, 0x42, 0x200000, 2);
        bus.w32(0x200000, 0x11111111);
        bus.w32(0x200004, 0x22222222);
        s().gpr[3] = 0x40003000;
        code(0x1000, {lwz(4, 3, 0), lwz(5, 3, 4), b(0)});
        EXPECT_EQ(run(100), stop_reason::halted);
        EXPECT_EQ(s().pc, 0x1008u);
        EXPECT_EQ(dsis(), k.log);
        EXPECT_EQ(s().gpr[4], 0x11111111u);
        EXPECT_EQ(s().gpr[5], 0x22222222u);
    }
}

TEST_F(stress_test, stores_report_the_store_bit_and_fetches_take_an_isi)
{
    stress(false, 1);
    s().sr[4] = 0x42;
    add_pte(0x40003000, 0x42, 0x200000, 2);
    s().gpr[3] = 0x40003000;
    s().gpr[5] = 0x5a5a5a5a;
    code(0x1000, {stw(5, 3, 8), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(dsis(), (dsi_log{{0x40003008, 0x42000000}}));
    EXPECT_EQ(bus.r32(0x200008), 0x5a5a5a5au);

    // Code in a page of the table: every fetch that searches misses once.
    for (bool tlb : {false, true}) {
        stress(tlb, 1);
        s().sr[5] = 0x77;
        add_pte(0x50000000, 0x77, 0x210000, 2);
        code(0x210000, {li(6, 7), b(0)});
        s().pc = 0x50000000;
        EXPECT_EQ(run(100), stop_reason::halted);
        EXPECT_EQ(s().pc, 0x50000004u);
        EXPECT_EQ(s().gpr[6], 7u);
        EXPECT_EQ(s().gpr[23], tlb ? 2u : 1u);
        EXPECT_EQ(s().gpr[24] & 0xffff0000, 0x40000000u);
        EXPECT_EQ(s().gpr[20], 0u);
    }
}

// An lwarx loop on a page of the table, with the TLB emptied after each instruction and every
// second search missing: the lwarx and the stwcx. each search once, so a miss could fall on the
// stwcx. of every retry (the handler clears the reservation, as an exception exit does).  The
// stwcx.'s search never misses while a reservation is held, and the loop completes.
TEST_F(stress_test, a_store_conditional_holding_its_reservation_never_misses)
{
    stress(true, 2);
    code(0x300, {addi(20, 20, 1), stwcx(21, 0, 25), RFI});
    s().gpr[25] = 0x6000; // real-mode scratch word for the handler's stwcx.
    s().sr[4] = 0x42;
    add_pte(0x40003000, 0x42, 0x200000, 2);
    bus.w32(0x200000, 41);
    s().gpr[3] = 0x40003000;
    const uint32_t bne_back = 16u << 26 | 4u << 21 | 2u << 16 | (uint32_t(-12) & 0xfffc);
    code(0x1000, {lwarx(4, 0, 3), addi(4, 4, 1), stwcx(4, 0, 3), bne_back, b(0)});
    EXPECT_EQ(run(1000), stop_reason::halted);
    EXPECT_EQ(s().pc, 0x1010u);
    EXPECT_EQ(bus.r32(0x200000), 42u);
    EXPECT_LE(s().gpr[20], 1u) << "only the lwarx's search may miss";
}

// Code that loads from its own page, with every search missing and a DSI handler that drops the
// page's translation before it returns (as a handler does that may have replaced an entry): the
// retry's fetch searches again, and must not take the pass the data access is owed, or each
// retry would miss the load's search for ever.
TEST_F(stress_test, a_fetch_does_not_take_the_pass_owed_to_a_load_of_its_page)
{
    for (bool tlb : {false, true}) {
        SCOPED_TRACE(tlb);
        stress(tlb, 1);
        code(0x300, {addi(20, 20, 1), mfspr(21, 19), tlbie(21), RFI});
        code(0x400, {addi(23, 23, 1), mfspr(24, 26), tlbie(24), RFI});
        s().sr[5] = 0x77;
        add_pte(0x50000000, 0x77, 0x210000, 2);
        code(0x210000, {lwz(6, 3, 0x20), b(0)});
        bus.w32(0x210020, 0x600dc0de);
        s().gpr[3] = 0x50000000;
        s().pc = 0x50000000;
        EXPECT_EQ(run(1000), stop_reason::halted);
        EXPECT_EQ(s().pc, 0x50000004u);
        EXPECT_EQ(s().gpr[6], 0x600dc0deu);
        EXPECT_LE(s().gpr[20], 2u) << "data misses";
    }
}

// Every Nth search that would find its entry misses; the retry of a miss is not counted.
TEST_F(stress_test, every_nth_search_misses_and_bats_are_never_affected)
{
    stress(false, 3);
    s().sr[4] = 0x42;
    std::vector<uint32_t> prog;
    for (uint32_t p = 0; p < 7; p++) {
        add_pte(0x40010000 + 0x1000 * p, 0x42, 0x200000, 2);
        prog.push_back(lwz(4, 3, int(0x1000 * p)));
    }
    prog.push_back(lwz(4, 3, 0)); // a TLB hit: no search
    prog.push_back(b(0));
    s().gpr[3] = 0x40010000;
    code(0x1000, {});
    for (size_t i = 0; i < prog.size(); i++)
        bus.w32(0x1000 + 4 * uint32_t(i), prog[i]);
    cpu->invalidate_decoded();
    EXPECT_EQ(run(200), stop_reason::halted);
    EXPECT_EQ(dsis(), (dsi_log{{0x40012000, 0x40000000}, {0x40015000, 0x40000000}}));

    // With the TLB emptied after each instruction, loads to one page search every time.
    stress(true, 3);
    s().sr[4] = 0x42;
    add_pte(0x40003000, 0x42, 0x200000, 2);
    s().gpr[3] = 0x40003000;
    code(0x1000, {lwz(4, 3, 0), lwz(4, 3, 4), lwz(4, 3, 8), lwz(4, 3, 12), lwz(4, 3, 16), lwz(4, 3, 20), b(0)});
    EXPECT_EQ(run(200), stop_reason::halted);
    EXPECT_EQ(dsis(), (dsi_log{{0x40003008, 0x40000000}, {0x40003014, 0x40000000}}));

    // A data BAT translates without a search, whatever the modes say.
    stress(true, 1);
    bus.w32(0x40010, 0x11223344);
    s().dbat[0][0] = 0x80000002;
    s().dbat[0][1] = 0x00040002;
    s().gpr[3] = 0x80000010;
    code(0x1000, {lwz(4, 3, 0), stw(4, 3, 4), lwz(5, 3, 4), b(0)});
    EXPECT_EQ(run(100), stop_reason::halted);
    EXPECT_EQ(s().gpr[5], 0x11223344u);
    EXPECT_EQ(s().gpr[20], 0u);
}

// Without tlbie the TLB keeps a translation after its PTE changed; with --stress-tlb the next
// access searches the table again (and no fast page cache keeps the old page either).
TEST_F(stress_test, emptied_tlb_sees_a_changed_pte_at_once)
{
    for (bool tlb : {false, true}) {
        SCOPED_TRACE(tlb);
        stress(tlb, 0);
        s().sr[4] = 0x42;
        uint32_t pte = add_pte(0x40003000, 0x42, 0x200000, 2);
        bus.w32(0x200000, 1);
        bus.w32(0x210000, 2);
        // DBAT0: the low 2 MiB, so the code can rewrite the PTE.
        s().dbat[0][0] = 0x0000003e;
        s().dbat[0][1] = 0x00000002;
        s().gpr[3] = 0x40003000;
        s().gpr[7] = 0x210000 | 2;
        s().gpr[8] = pte + 4;
        code(0x1000, {lwz(4, 3, 0), lwz(4, 3, 0), stw(7, 8, 0), lwz(5, 3, 0), b(0)});
        EXPECT_EQ(run(100), stop_reason::halted);
        EXPECT_EQ(s().gpr[4], 1u);
        EXPECT_EQ(s().gpr[5], tlb ? 2u : 1u);
    }
}

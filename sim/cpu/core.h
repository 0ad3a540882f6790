// Inside the processor model: the core's state beyond the architected registers (decoded-code
// pages, translation caches, TLB, timing) shared by the interpreter's source files.
//
// Decoded code is threaded: each decoded instruction holds the function that runs it, which
// ends by calling the next instruction's function in tail position, with pc and the batch's
// remaining budget passed along in registers (a chain).  The decoded entry of a sequential
// instruction is the next entry of its page.  A straight-line block, from any entry to the
// next branch (or the page end, or a word not decoded yet), is charged to the budget once,
// when it is entered; an instruction that leaves the chain early (an exception, a slow path,
// anything the run loop must see) gives back what the rest of its block was charged, so the
// count of executed instructions, and with it the time base, is exact at every instruction.
#pragma once

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sim/cpu/cpu.h"

namespace sim {

struct dinsn;
// An instruction's semantics on the architected state: it advances s.pc past itself, branches
// or takes an exception.  Instructions the chain does not run natively are run through one.
using handler = void (*)(cpu::core &c, const dinsn &d);
// A chain link: runs the instruction d at pc, budget being what is left of the batch once
// d's block was charged, and continues with the next one (or leaves the chain, its state
// written back to the core).
using link_fn = void (*)(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget);

enum : uint8_t {
    DK_UNDECODED, // not decoded yet (or dropped), or the page end: leaves the chain before it
    DK_SEQ,       // continues at the next entry unless it leaves the chain
    DK_BRANCH,    // ends its block: enters the block it goes to
};

// One decoded instruction: its link, its handler (for those run through one) and fields.
struct dinsn {
    link_fn run;
    union {
        handler exec;  // the instructions the chain runs through their handler
        uint32_t mask; // conditional branches: the CR bit BI
    };
    uint32_t insn;
    int32_t imm;        // sign- or zero-extended immediate, branch displacement, mask, SPR number
    uint8_t d, a, b, c; // register fields (rD/rS, rA, rB, frC or shift/mask data)
    uint16_t left;      // instructions from this one to the end of its block (0: DK_UNDECODED)
    uint8_t kind;       // DK_UNDECODED, DK_SEQ or DK_BRANCH
    uint8_t heat;       // the start of a run not compiled yet: the times it was entered
};
static_assert(sizeof(dinsn) == 32);

// The decoded words of one physical page, and the page end after them.
struct dpage {
    dinsn e[1025];
    uint32_t ppage; // its physical address
};

// MSR bits.
constexpr uint32_t MSR_LE = 0x1;
constexpr uint32_t MSR_RI = 0x2;
constexpr uint32_t MSR_PM = 0x4;
constexpr uint32_t MSR_DR = 0x10;
constexpr uint32_t MSR_IR = 0x20;
constexpr uint32_t MSR_IP = 0x40;
constexpr uint32_t MSR_FE1 = 0x100;
constexpr uint32_t MSR_BE = 0x200;
constexpr uint32_t MSR_SE = 0x400;
constexpr uint32_t MSR_FE0 = 0x800;
constexpr uint32_t MSR_ME = 0x1000;
constexpr uint32_t MSR_FP = 0x2000;
constexpr uint32_t MSR_PR = 0x4000;
constexpr uint32_t MSR_EE = 0x8000;
constexpr uint32_t MSR_ILE = 0x10000;
constexpr uint32_t MSR_POW = 0x40000;
constexpr uint32_t MSR_IMPLEMENTED = 0x0005ff77;
constexpr uint32_t MSR_RFI_MASK = 0x0000ff73;

// SRR1 and DSISR bits.
constexpr uint32_t SRR1_FP_ENABLED = 0x00100000;
constexpr uint32_t SRR1_ILLEGAL = 0x00080000;
constexpr uint32_t SRR1_PRIVILEGED = 0x00040000;
constexpr uint32_t SRR1_TRAP = 0x00020000;
constexpr uint32_t SRR1_MCHECK_TEA = 0x00040000;
constexpr uint32_t ISI_NO_ENTRY = 0x40000000;
constexpr uint32_t ISI_NOEXEC = 0x10000000;
constexpr uint32_t ISI_PROT = 0x08000000;
constexpr uint32_t DSISR_NO_ENTRY = 0x40000000;
constexpr uint32_t DSISR_PROT = 0x08000000;
constexpr uint32_t DSISR_RESERVE_WI = 0x04000000;
constexpr uint32_t DSISR_STORE = 0x02000000;
constexpr uint32_t DSISR_DABR = 0x00400000;
constexpr uint32_t DSISR_EAR = 0x00100000;

constexpr uint32_t HID0_DOZE = 0x00800000;
constexpr uint32_t HID0_NAP = 0x00400000;
constexpr uint32_t HID0_SLEEP = 0x00200000;
constexpr uint32_t HID0_ICE = 0x8000;
constexpr uint32_t HID0_DCE = 0x4000;
constexpr uint32_t HID0_ICFI = 0x800;
constexpr uint32_t HID0_DCFI = 0x400;
constexpr uint32_t HID2_LSQE = 0x80000000; // psq_l, psq_lu, psq_st, psq_stu
constexpr uint32_t HID2_PSE = 0x20000000;  // the rest of the paired-single instructions
constexpr uint32_t HID4_SBE = 0x02000000;
constexpr uint32_t L2CR_E = 0x80000000;
constexpr uint32_t L2CR_I = 0x00200000;
constexpr uint32_t L2CR_IP = 0x1;
constexpr uint32_t WIMG_W = 8;
constexpr uint32_t WIMG_I = 4;
constexpr uint32_t WIMG_M = 2;
constexpr uint32_t WIMG_G = 1;

constexpr uint32_t XER_SO = 0x80000000;
constexpr uint32_t XER_OV = 0x40000000;
constexpr uint32_t XER_CA = 0x20000000;
constexpr uint32_t XER_MASK = 0xe000007f;

enum access_kind { ACC_LOAD, ACC_STORE, ACC_FETCH };

// A direct-mapped cache of recent translations, per access kind: of RAM pages (host pointers,
// the fast paths' hits) and of device pages (their physical page, for the slow path, which
// then skips translating).
struct fast_entry {
    uint32_t tag;    // virtual page, the virtual page | FAST_DEVICE, or 1 when empty
    uint32_t wimg;   // the page's WIMG bits (stores, RAM: what dcbz needs to know)
    uintptr_t delta; // RAM: the host address of the byte at ea is delta + ea; a device: its physical page
    uint8_t *at(uint32_t ea) const { return reinterpret_cast<uint8_t *>(delta + ea); }
};
static_assert(sizeof(fast_entry) == 16);
constexpr unsigned FAST_SIZE = 256;
constexpr uint32_t FAST_DEVICE = 2;

// Instruction fetch's cache of recent page translations, per mode (IR off; IR on in supervisor
// and user state): entry i holds a page of TLB congruence class i % 64, whose ITLB entry (for a
// page-table translation) it lives no longer than, so a hit is what translating again gives.
struct fetch_entry {
    uint32_t vpage; // 1 when empty
    dpage *dp;
};
constexpr unsigned FETCH_SIZE = 256;

struct tlb_entry {
    bool valid;
    bool changed; // C already set in the PTE
    uint32_t vsid, pidx;
    uint32_t rpn, pte_pa;
    uint8_t pp, wimg;
};

struct cpu::core {
    cpu_state s{};
    phys_bus &bus;
    event_clock &clock;
    cpu_config cfg;
    cpu *owner;

    // Run control.  `budget` counts down the instructions left in the current batch (inside a
    // chain it is written back only when the chain calls out or leaves); anything that needs
    // the outer loop's attention sets it to 0.  `flow` changes with anything after which a
    // running chain must return to the run loop (end_batch, an exception, a change of mode or
    // translation, dropped decoded code).  `bias` is added to a chain's budget where it is
    // written back: the one-instruction path runs a link with its budget lowered by `bias`, so
    // that it enters no further block.
    int64_t budget = 0;
    int64_t batch = 0;
    int64_t bias = 0;
    uint32_t flow = 0;
    uint64_t icount = 0;
    uint64_t sub = 0; // instructions executed since the clock's last tick
    // floor(x / instructions_per_tick) as a multiplication: tick_mul = floor(2^40 / ipt) + 1
    // gives the exact quotient while x * ipt < 2^40, which holds for every x the time is read
    // at (sub + the instructions of one batch, below ipt + 2^15) when ipt <= 2^16; with a
    // larger ipt tick_mul is 0 and the quotient a division.
    uint64_t tick_mul = 0;
    // The clock tick the current batch was planned to reach at most (the next event or the
    // decrementer's expiry): a device access that makes an event due before it ends the batch.
    uint64_t plan_due = 0;
    // The kept pure device read (see device_read); pure_size 0 when none is kept.
    uint32_t pure_pa = 0, pure_size = 0, pure_value = 0;
    // The device load last asked whether it heads a polling loop (insn.cpp poll_loop), while
    // `flow` was poll_flow (decoded code is dropped only with a change of flow), the loop's
    // length (0: none) and its branch.
    const dinsn *poll_ld = nullptr, *poll_br = nullptr;
    uint32_t poll_flow = 0, poll_len = 0;
    bool stop = false, halt = false, checkstop = false, doze = false;
    bool ext_level = false, dec_pending = false;
    uint64_t tb_offset = 0;   // time base = clock ticks + tb_offset
    uint64_t dec_fire = 0;    // time base value at which DEC passes 0 -> 0xffffffff
    uint64_t l2_busy_until = 0;
    // The performance monitor (pmc.cpp): whether some counter counts at all, and the
    // instruction count the counters were last brought up to.
    bool pmc_live = false;
    uint64_t pmc_mark = 0;

    // Decoded code, by physical page: a table of 2^20 pointers in anonymous memory, so that
    // only the parts in use are ever touched.
    dpage **dpages = nullptr;
    // Which physical pages the store caches may hold: a page whose entry is `store_gen` has
    // entered one since they were last emptied (flush_fast_stores starts a new generation),
    // so a page that becomes code must empty them only then.  A table of 2^20 words in
    // anonymous memory, as dpages.
    uint32_t *store_seen = nullptr;
    uint32_t store_gen = 1;
    std::vector<uint32_t> dpage_list;
    // Decoded pages are carved out of large anonymous regions that the host may back with huge
    // pages, so that a new page of code costs no host page faults of its own.
    std::vector<uint8_t *> dpage_regions;
    size_t dpage_room = 0; // decoded pages still free in the last region
    dpage *new_dpage();
    // Instruction fetch: the current page's translation, and the fetch cache.
    uint32_t fetch_vpage = 1;
    dpage *fetch_dp = nullptr;
    fetch_entry fetch[3][FETCH_SIZE];
    fetch_entry *fc = nullptr; // the current mode's
    uint64_t exceptions = 0;

    // Data translation caches, one set per (DR, PR) mode ([0] loads, [1] stores), and the
    // store cache used instead of the mode's while a reservation is held: filled only while one
    // is, never with the reserved page, so that every store to that page takes the slow path,
    // which clears the reservation on a store to its block.  It holds translations of one mode
    // (reserved_mode) and is emptied before it serves another, or a reservation of a page it
    // may hold (bit page % 64 of reserved_pages marks the pages filled since it was emptied).
    fast_entry fast[3][2][FAST_SIZE];
    fast_entry fast_reserved[FAST_SIZE];
    unsigned mode = 0;         // the current (DR, PR) mode: 0 DR off, 1 supervisor, 2 user
    unsigned reserved_mode = 0;
    uint64_t reserved_pages = 0;
    fast_entry *fl = nullptr, *fs = nullptr; // the load and store caches in use
    // Congruence classes of valid DTLB entries replaced since the fast caches were last
    // emptied ([0] for the load caches, [1] for the store caches): their fast entries may
    // outlive their TLB entries until then, as they always did.
    uint64_t fast_orphans[2] = {};

    // Empty at reset (value-initialised: a new processor must not see a freed one's entries).
    tlb_entry itlb[64][2]{}, dtlb[64][2]{};
    uint8_t itlb_next[64] = {}, dtlb_next[64] = {};

    // Stress modes.  TLB entries filled since the last emptying (the count passes the array's
    // size when more were: then both TLBs are emptied whole).
    tlb_entry *stress_filled[8];
    unsigned stress_fills = 0;
    // Page-table searches counted for --stress-htab-miss, and the (VSID, page) pairs whose
    // search last reported none and must find their entry the next time the same kind of
    // access (fetch or data) searches.
    uint64_t htab_searches = 0;
    struct vpage {
        uint32_t vsid, pidx;
        bool fetch;
    };
    vpage htab_owed[32];
    unsigned htab_owed_n = 0;
    // Set while a store-conditional holding a reservation translates: its search is never made
    // to miss (see i_stwcx).
    bool htab_miss_exempt = false;

    // The translator (translate.cpp): whether it runs, its code cache (code_used bytes of
    // code_size taken), and counts: runs translated, flushes of the cache, translations
    // dropped (a link saved before may then be stale).
    bool cfg_translate = false;
    uint8_t *code = nullptr;
    size_t code_size = 0, code_used = 0;
    void *assembler = nullptr; // translate.cpp's assembler over the code cache, made once
    // Host code's scratch: the fast-cache deltas of the pages that groups of a run's loads and
    // stores through one base register were found in (set and read within one run).
    uintptr_t jit_delta[16] = {};
    // The values of a CR field's LT and EQ bits, which host code moves into a field it builds.
    const uint32_t jit_cr[2] = {8, 2};
    // The same at the place of each field (field 7 - i at i), for fields built with SO clear.
    const uint32_t jit_cr_at[8][2] = {{8, 2}, {8 << 4, 2 << 4}, {8 << 8, 2 << 8}, {8 << 12, 2 << 12},
                                      {8 << 16, 2 << 16}, {8 << 20, 2 << 20}, {8 << 24, 2 << 24}, {8u << 28, 2 << 28}};
    // A loop's time-base reads: the clock's tick plus tb_offset, then per read the budget it is
    // computed from (set before the loop's first pass, read in every pass).
    uint64_t jit_tb[5] = {};
    uint64_t runs_translated = 0, translation_flushes = 0, untranslations = 0;
    // The own links the counting link (a run's first entry before it is compiled) ran lately,
    // by entry and the word it held, so that it need not decode the word again at every entry.
    struct cold_link {
        const dinsn *e;
        uint32_t insn;
        link_fn f;
    };
    cold_link cold_links[4096] = {};
    bool translated(const dinsn &e) const;
    // The link the one-instruction path runs for e at pc: its own link when e's is host code.
    link_fn stepping_link(const dinsn &e, uint32_t pc) const;
    void untranslate(dpage *dp, unsigned k);
    void drop_translations();
    void drop_translations_before(dpage *dp, unsigned k);
    // After d (in the current fetch page) was decoded: translates the run it completes.
    void translate_decoded(dinsn *d);
    void translate_run(dpage *dp, unsigned start, unsigned last);
    void mark_run(dpage *dp, unsigned start, unsigned last);
    void translate_hot(dpage *dp, unsigned k);
    bool emit_run(dpage *dp, unsigned start, unsigned n);
    void free_code();

    // cpu_config::profile: instructions executed per word, in pages of counters keyed by
    // MSR[IR] << 21 | MSR[PR] << 20 | the page number, and the page counted last.
    std::unordered_map<uint32_t, std::unique_ptr<uint64_t[]>> prof_pages;
    uint32_t prof_key = ~0u;
    uint64_t *prof_page = nullptr;
    void profile_count(uint32_t pc, uint32_t msr, uint64_t n);

    // The attached debugger (debug.cpp); nullptr when none is, and then nothing looks further.
    debug_control *dbg = nullptr;
    bool dstop = false; // with stop: the debugger's stop, the run returns stop_reason::debugger

    core(phys_bus &b, event_clock &clk, const cpu_config &c, cpu *o);
    ~core();

    // run control
    // Moves the instructions executed so far in the batch into the count and the clock (which
    // fires the events due on the way).  Reading the time base needs none of it: tb_at gives it
    // at any instruction of a batch.
    void sync_time()
    {
        uint64_t n = uint64_t(batch - budget);
        icount += n;
        batch = budget;
        uint64_t tot = sub + n;
        uint64_t ticks = ticks_in(tot);
        sub = tot - ticks * cfg.instructions_per_tick;
        clock.advance(ticks);
    }
    uint64_t ticks_in(uint64_t x) const { return tick_mul ? (x * tick_mul) >> 40 : x / cfg.instructions_per_tick; }
    // The time base once the batch has `left` instructions left (its executed ones counted).
    uint64_t tb_at(int64_t left) const { return tb_offset + clock.now() + ticks_in(sub + uint64_t(batch - left)); }
    uint64_t tb_now() const { return tb_at(budget); }
    // Ends the current batch after this instruction, keeping the count of executed ones.
    void end_batch()
    {
        batch -= budget;
        budget = 0;
        flow++;
    }
    void mode_changed();
    void pick_store_cache();
    void reserve(uint32_t pa);
    void drop_reservation()
    {
        s.reserved = false;
        fs = fast[mode][1];
    }
    void flush_translation();
    void flush_fast_class(unsigned cls);
    void flush_fast_stores();
    void check_dec();
    // The performance monitor: brings the counters up to the executed instructions (before
    // anything that changes what they count); takes new MMCR0/MMCR1/counter values into
    // account; whether the exception's condition holds; instructions until a watched
    // counter's top bit can set (UINT64_MAX when none can).
    void pmc_sync();
    void pmc_changed();
    bool pmc_pending() const;
    uint64_t pmc_room() const;

    // exceptions
    void take(uint32_t vector, uint32_t srr0, uint32_t srr1_bits);
    void program(uint32_t bits) { take(VEC_PROGRAM, s.pc, bits); }
    void illegal() { program(SRR1_ILLEGAL); }
    void privileged() { program(SRR1_PRIVILEGED); }
    void dsi(uint32_t ea, uint32_t dsisr);
    void alignment(uint32_t ea, uint32_t insn);
    void machine_check(uint32_t srr0);
    void fp_unavailable() { take(VEC_FP_UNAVAILABLE, s.pc, 0); }
    void set_msr(uint32_t v);

    // translation; with PROBE the debugger's look-up (probe()): no exception, no protection
    // check, no R/C bit, no TLB fill
    template <bool PROBE>
    bool translate_as(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg, bool fault);
    template <bool PROBE>
    bool page_lookup_as(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg, bool fault);
    bool translate(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg, bool fault = true)
    {
        return translate_as<false>(ea, k, pa, wimg, fault);
    }
    bool page_lookup(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg, bool fault)
    {
        return page_lookup_as<false>(ea, k, pa, wimg, fault);
    }
    bool probe(uint32_t ea, uint32_t &pa)
    {
        uint32_t wimg;
        return translate_as<true>(ea, ACC_LOAD, pa, wimg, false);
    }
    bool fetch_page(uint32_t pc);
    const dinsn *fetch_slow(uint32_t pc);
    void fetch_class_dropped(unsigned cls);
    void tlb_replaced(bool fetch, unsigned cls);
    void tlbie(uint32_t ea);
    void empty_tlbs();
    bool stress_miss(uint32_t vsid, uint32_t pidx, bool fetch);

    // data access; false: an exception was taken
    bool load_slow(uint32_t ea, unsigned size, uint32_t &v);
    bool store_slow(uint32_t ea, unsigned size, uint32_t v);
    // A device register access: the clock is brought up to this instruction first, for the
    // model.  The batch goes on unless the access made an event due before the tick the batch
    // was planned to reach (a stop, a raised interrupt line and the like end it by themselves),
    // so a polling loop stays in the chain until the event it waits for.
    //
    // The last read, when the bus calls it pure (a status register a loop polls), is kept
    // until anything could change it: a device write, another device read, the end of the
    // batch.  A batch is planned to end at the next event, and an access that brings one
    // closer ends it, so the clock's events fire between batches or at a device access by the
    // batch's last instruction (which brings the clock to the planned tick): a read by any
    // other instruction (`left`, the instructions the batch has left after it, above 0) gives
    // again what the model gave, and needs neither the clock nor the model.
    bool pure_hit(uint32_t pa, unsigned size, uint32_t &v, int64_t left) const
    {
        if (pa != pure_pa || size != pure_size || left <= 0)
            return false;
        v = pure_value;
        return true;
    }
    bool device_read(uint32_t pa, unsigned size, uint32_t &v)
    {
        if (pure_hit(pa, size, v, budget))
            return true;
        sync_time();
        bool ok = bus.mmio_read(pa, size, v);
        pure_size = 0;
        if (ok && bus.mmio_read_pure(pa, size)) {
            pure_pa = pa;
            pure_size = size;
            pure_value = v;
        }
        return device_accessed(ok);
    }
    bool device_write(uint32_t pa, unsigned size, uint32_t v)
    {
        pure_size = 0;
        sync_time();
        bool ok = bus.mmio_write(pa, size, v);
        return device_accessed(ok);
    }
    bool device_accessed(bool ok)
    {
        if (clock.next_due() < plan_due)
            end_batch();
        if (!ok) [[unlikely]] {
            machine_check(s.pc + 4);
            return false;
        }
        return true;
    }
    bool access_pa(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg);
    void stored_to(uint32_t pa, unsigned size);
    void cache_store_page(uint32_t ea, uint32_t pa, uint8_t *p, uint32_t wimg);
    bool may_cache(uint32_t ea, uint32_t dabr_bit) const;

    template <unsigned N>
    bool load(uint32_t ea, uint32_t &v)
    {
        fast_entry &e = fl[(ea >> 12) & (FAST_SIZE - 1)];
        if (e.tag == (ea & ~0xfffu) && (ea & 0xfff) <= 0x1000 - N) {
            const uint8_t *p = e.at(ea);
            if constexpr (N == 1)
                v = p[0];
            else if constexpr (N == 2)
                v = uint32_t(p[0]) << 8 | p[1];
            else {
                uint32_t w;
                std::memcpy(&w, p, 4);
                v = __builtin_bswap32(w);
            }
            return true;
        }
        return load_slow(ea, N, v);
    }
    template <unsigned N>
    bool store(uint32_t ea, uint32_t v)
    {
        fast_entry &e = fs[(ea >> 12) & (FAST_SIZE - 1)];
        if (e.tag == (ea & ~0xfffu) && (ea & 0xfff) <= 0x1000 - N) {
            uint8_t *p = e.at(ea);
            if constexpr (N == 1)
                p[0] = uint8_t(v);
            else if constexpr (N == 2) {
                p[0] = uint8_t(v >> 8);
                p[1] = uint8_t(v);
            } else {
                uint32_t w = __builtin_bswap32(v);
                std::memcpy(p, &w, 4);
            }
            return true;
        }
        return store_slow(ea, N, v);
    }
    bool load64(uint32_t ea, uint64_t &v);
    bool store64(uint32_t ea, uint64_t v);

    // decoded code
    dpage *decoded_page(uint32_t pa);
    void decode_at(dinsn *d, uint32_t pc);
    void drop_decoded_block(uint32_t pa);
    void drop_all_decoded();

    // registers
    bool mfspr(unsigned spr, uint32_t &v);
    bool mtspr(unsigned spr, uint32_t v);

    void run_one(const dinsn *d, uint32_t pc);
    void step_loop();

    // The debugger's checks (debug.cpp), reached only while dbg is set.
    void debug_stop(debug_control::why why, uint32_t addr = 0, unsigned kind = 0);
    [[gnu::cold]] bool debug_breakpoint(uint32_t pc);                          // before an instruction
    [[gnu::cold]] bool debug_watch(uint32_t ea, unsigned size, access_kind k); // before a data access
    [[gnu::cold]] bool debug_page_watched(uint32_t ea) const;                  // may the page be cached?
    [[gnu::cold]] void debug_exception(uint32_t vector);                       // after an exception
};

// Decodes one instruction word into d (link, kind, handler and fields; not `left`); offset is
// the word's place in its page (a direct branch within the page is linked to its target).
void decode(uint32_t insn, dinsn &d, uint32_t offset);
// The link of undecoded entries and the page end: leaves the chain before d.
void run_stop(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget);
// The link of instructions run through their handler.
void run_exec(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget);

// Whether this host runs the translator's code (x86-64).
bool host_translates();

// Floating-point handlers are chosen by the decoder through this table (fpu.cpp).
handler fp_handler(uint32_t insn, dinsn &d);

inline void set_cr_field(cpu_state &s, unsigned field, uint32_t bits)
{
    unsigned sh = 28 - 4 * field;
    s.cr = (s.cr & ~(0xfu << sh)) | (bits << sh);
}

// ---- the chain (see the top of this file) ----

#if defined(__x86_64__)
// Runs the link of d from C++ code that goes on after the chain leaves (the run loop, the
// one-instruction path): the host's callee-saved registers are saved around it, so that the
// translator's code may use them without saving them itself (translate.cpp).
extern "C" void sim_enter_chain(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget, link_fn f);
inline void enter_chain(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget, link_fn f)
{
    sim_enter_chain(c, d, pc, budget, f);
}
#else
inline void enter_chain(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget, link_fn f) { f(c, d, pc, budget); }
#endif
inline void enter_chain(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget) { enter_chain(c, d, pc, budget, d->run); }

// Continues with the next instruction of the block, which was charged with this one.
inline void chain_next(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    // The next entry's address is made opaque to the compiler, so that it steps the pointer
    // in its register and jumps through the entry (instead of loading the link apart and
    // moving the pointer into place afterwards).
    const dinsn *n = d + 1;
    asm("" : "+r"(n));
    return n->run(c, n, pc + 4, budget);
}

// Writes the chain's state back to the core as it is after d executed (or took an exception),
// the next pc being `pc`; the caller then returns to the run loop, or calls out.
inline void chain_leave(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    c.s.pc = pc;
    c.budget = budget + d->left - 1 + c.bias;
}

// Enters the block at t, the entry of tpc, after a branch: charges it, or leaves the chain at
// tpc when the batch cannot hold all of it (the run loop then goes on one at a time).
inline void chain_enter(cpu::core &c, const dinsn *t, uint32_t tpc, int64_t budget)
{
    if (budget < t->left) [[unlikely]] {
        c.s.pc = tpc;
        c.budget = budget + c.bias;
        return;
    }
    return t->run(c, t, tpc, budget - t->left);
}

// A branch to tpc in any page: the current page, a page in the fetch cache (which becomes the
// current page), else the run loop translates it.
inline void chain_jump(cpu::core &c, uint32_t tpc, int64_t budget)
{
    static_assert(sizeof(fetch_entry) == 16 && FETCH_SIZE == 256 && sizeof(dinsn) == 32);
    uint32_t vpage = tpc & ~0xfffu;
    if (vpage != c.fetch_vpage) {
        // fc[(tpc >> 12) % FETCH_SIZE], the index taken as a byte offset straight from tpc
        const fetch_entry &f =
            *reinterpret_cast<const fetch_entry *>(reinterpret_cast<const char *>(c.fc) + ((tpc >> 8) & 0xff0));
        if (f.vpage != (tpc & ~0xffcu)) [[unlikely]] { // a miss, or a target not word-aligned
            c.s.pc = tpc;
            c.budget = budget + c.bias;
            return;
        }
        c.fetch_vpage = vpage;
        c.fetch_dp = f.dp;
    }
    // e[(tpc >> 2) % 1024], likewise
    return chain_enter(c, reinterpret_cast<const dinsn *>(reinterpret_cast<const char *>(c.fetch_dp->e) + ((tpc << 3) & 0x7fe0)),
                       tpc, budget);
}

} // namespace sim

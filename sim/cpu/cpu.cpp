// Run control, exceptions, time base and decrementer, the MMU and data access of the
// Broadway model.  Time advances with executed instructions in batches planned so that no
// batch runs past the clock's next event or the decrementer's next expiry; anything that can
// change the plan (a device access that makes an event due sooner, an interrupt line, MSR[EE],
// a stop request) ends the batch.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <new>

#include <sys/mman.h>

#include "sim/cpu/core.h"

namespace sim {

constexpr size_t DPAGE_REGION = size_t(32) << 20;

cpu::core::core(phys_bus &b, event_clock &clk, const cpu_config &c, cpu *o)
    : bus(b), clock(clk), cfg(c), owner(o)
{
    // Anonymous zero pages: the table costs nothing until decoded pages fill it.
    void *t = mmap(nullptr, sizeof(dpage *) << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (t == MAP_FAILED) {
        perror("wiisim: the decoded-page table");
        abort();
    }
    dpages = static_cast<dpage **>(t);
    void *seen = mmap(nullptr, sizeof(uint32_t) << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    if (seen == MAP_FAILED) {
        perror("wiisim: the store-cache page table");
        abort();
    }
    store_seen = static_cast<uint32_t *>(seen);
    if (cfg.instructions_per_tick == 0)
        cfg.instructions_per_tick = 1;
    if (cfg.instructions_per_tick <= (1u << 16))
        tick_mul = (uint64_t(1) << 40) / cfg.instructions_per_tick + 1;
    cfg_translate = !cfg.interpret && host_translates();
    if (cfg.check_translation) // every run compiled as soon as it has run, so that all are checked
        cfg.translate_after = 0;
    s.msr = MSR_IP | MSR_ME; // reset state: vectors at 0xfff00000
    s.pc = 0xfff00100;
    dec_fire = (1ull << 32); // DEC starts at 0xffffffff
    flush_translation();
    mode_changed();
}

cpu::core::~core()
{
    for (uint8_t *r : dpage_regions)
        munmap(r, DPAGE_REGION);
    munmap(dpages, sizeof(dpage *) << 20);
    munmap(store_seen, sizeof(uint32_t) << 20);
    free_code();
}

// ---- time ----

void cpu::core::check_dec()
{
    uint64_t now = tb_now();
    while (now >= dec_fire) {
        dec_pending = true;
        dec_fire += 1ull << 32;
    }
}

// ---- exceptions ----

void cpu::core::mode_changed()
{
    mode = !(s.msr & MSR_DR) ? 0 : (s.msr & MSR_PR) ? 2 : 1;
    fl = fast[mode][0];
    pick_store_cache();
    fc = fetch[!(s.msr & MSR_IR) ? 0 : (s.msr & MSR_PR) ? 2 : 1];
    fetch_vpage = 1;
    flow++;
}

static void empty_fast(fast_entry *e)
{
    for (unsigned i = 0; i < FAST_SIZE; i++)
        e[i].tag = 1;
}

// The mode's store cache, or the reservation's (emptied first when it served another mode).
void cpu::core::pick_store_cache()
{
    if (!s.reserved) {
        fs = fast[mode][1];
        return;
    }
    if (reserved_mode != mode) {
        empty_fast(fast_reserved);
        reserved_pages = 0;
        reserved_mode = mode;
    }
    fs = fast_reserved;
}

// lwarx: reserves the block of pa; stores go through the reservation's cache from now on,
// which must not hold the page.
void cpu::core::reserve(uint32_t pa)
{
    if (reserved_pages >> ((pa >> 12) & 63) & 1) {
        empty_fast(fast_reserved);
        reserved_pages = 0;
    }
    s.reserved = true;
    s.reserve_pa = pa & ~31u;
    pick_store_cache();
}

void cpu::core::flush_translation()
{
    for (auto &m : fast)
        for (auto &k : m)
            empty_fast(k);
    empty_fast(fast_reserved);
    reserved_pages = 0;
    fast_orphans[0] = fast_orphans[1] = 0;
    for (auto &m : fetch)
        for (auto &e : m)
            e.vpage = 1;
    fetch_vpage = 1;
    flow++;
}

// Empties the fast entries that can hold pages of TLB congruence class cls (EA bits 14-19).
void cpu::core::flush_fast_class(unsigned cls)
{
    for (auto &m : fast)
        for (auto &k : m)
            for (unsigned i = cls; i < FAST_SIZE; i += 64)
                k[i].tag = 1;
    for (unsigned i = cls; i < FAST_SIZE; i += 64)
        fast_reserved[i].tag = 1;
}

void cpu::core::flush_fast_stores()
{
    for (auto &m : fast)
        empty_fast(m[1]);
    empty_fast(fast_reserved);
    reserved_pages = 0;
    fast_orphans[1] = 0;
    if (++store_gen == 0) { // the generations wrapped: no page may keep an old mark
        std::memset(store_seen, 0, sizeof(uint32_t) << 20);
        store_gen = 1;
    }
}

// An ITLB entry of class cls was dropped or replaced: the fetch cache forgets the class.
void cpu::core::fetch_class_dropped(unsigned cls)
{
    for (auto &m : fetch)
        for (unsigned i = cls; i < FETCH_SIZE; i += 64)
            m[i].vpage = 1;
}

// A valid TLB entry of class cls is being replaced by a fill.
void cpu::core::tlb_replaced(bool fetch_side, unsigned cls)
{
    if (fetch_side) {
        fetch_class_dropped(cls);
    } else {
        fast_orphans[0] |= 1ull << cls;
        fast_orphans[1] |= 1ull << cls;
    }
}

void cpu::core::take(uint32_t vector, uint32_t srr0, uint32_t srr1_bits)
{
    uint32_t srr1 = (s.msr & 0xffff) | srr1_bits;
    exceptions++;
    flow++;
    if (pmc_live) { // the counters see the change of state
        pmc_sync();
        end_batch();
    }
    if (owner->exception_hook && owner->exception_hook(vector, srr0, srr1)) {
        mode_changed();
        end_batch();
        return;
    }
    s.srr0 = srr0;
    s.srr1 = srr1;
    uint32_t m = s.msr & (MSR_ME | MSR_IP | MSR_ILE);
    if (s.msr & MSR_ILE)
        m |= MSR_LE;
    s.msr = m;
    s.pc = ((m & MSR_IP) ? 0xfff00000 : 0) | vector;
    mode_changed();
    if (dbg) // the debugger: a caught vector, or a step that ends at the vector
        debug_exception(vector);
}

void cpu::core::dsi(uint32_t ea, uint32_t dsisr)
{
    s.dar = ea;
    s.dsisr = dsisr;
    take(VEC_DSI, s.pc, 0);
}

// DSISR of an alignment exception: the instruction's opcode bits and register fields, in the
// architected layout (X-form, including the indexed paired-single forms of opcode 4:
// extended-opcode bits; D-form: primary-opcode bits).
void cpu::core::alignment(uint32_t ea, uint32_t insn)
{
    uint32_t dsisr;
    if ((insn >> 26) == 31 || (insn >> 26) == 4)
        dsisr = ((insn >> 1) & 3) << 15 | ((insn >> 6) & 1) << 14 | ((insn >> 7) & 0xf) << 10;
    else
        dsisr = ((insn >> 26) & 1) << 14 | ((insn >> 27) & 0xf) << 10;
    dsisr |= ((insn >> 21) & 31) << 5 | ((insn >> 16) & 31);
    s.dar = ea;
    s.dsisr = dsisr;
    take(VEC_ALIGNMENT, s.pc, 0);
}

void cpu::core::machine_check(uint32_t srr0)
{
    if (!(s.msr & MSR_ME)) {
        checkstop = true;
        end_batch();
        return;
    }
    take(VEC_MACHINE_CHECK, srr0, SRR1_MCHECK_TEA);
}

void cpu::core::set_msr(uint32_t v)
{
    uint32_t old = s.msr;
    v &= MSR_IMPLEMENTED;
    if (pmc_live) {
        pmc_sync();
        if ((old ^ v) & (MSR_PR | MSR_PM))
            end_batch();
    }
    if (v & MSR_POW) {
        if (s.hid0 & (HID0_DOZE | HID0_NAP | HID0_SLEEP)) {
            doze = true;
            end_batch();
        } else {
            v &= ~MSR_POW;
        }
    }
    s.msr = v;
    if ((old ^ v) & (MSR_DR | MSR_IR | MSR_PR))
        mode_changed();
    if ((v & MSR_EE) && !(old & MSR_EE))
        end_batch();
    if (v & (MSR_SE | MSR_BE))
        end_batch();
}

// ---- translation ----

// Drops both ways of the class in both TLBs, and the fast entries that can hold its pages.
// Fast entries of other classes whose TLB entries were replaced meanwhile are dropped too (as
// every tlbie once dropped all of them); the rest translate again as they are cached.
void cpu::core::tlbie(uint32_t ea)
{
    unsigned set = (ea >> 12) & 63;
    for (auto &e : itlb[set])
        e.valid = false;
    for (auto &e : dtlb[set])
        e.valid = false;
    fetch_class_dropped(set);
    uint64_t classes = fast_orphans[0] | fast_orphans[1] | 1ull << set;
    for (unsigned cls = 0; cls < 64; cls++)
        if (classes >> cls & 1)
            flush_fast_class(cls);
    fast_orphans[0] = fast_orphans[1] = 0;
    fetch_vpage = 1;
    flow++;
}

// --stress-tlb: empties both TLBs (the entries filled since the last time) and the fetch
// translation; the fast page caches are never filled in this mode.
void cpu::core::empty_tlbs()
{
    if (stress_fills > std::size(stress_filled)) {
        for (unsigned set = 0; set < 64; set++)
            for (unsigned w = 0; w < 2; w++)
                itlb[set][w].valid = dtlb[set][w].valid = false;
    } else {
        for (unsigned i = 0; i < stress_fills; i++)
            stress_filled[i]->valid = false;
    }
    stress_fills = 0;
    fetch_vpage = 1;
}

// --stress-htab-miss: whether a search that found the entry of (vsid, pidx) reports none.  A
// pair whose search reported none is found the next time the same kind of access (fetch or
// data) searches for it (and that search is not counted), so the fetch of an instruction that
// loads from its own page cannot take the pass its load is owed; of the others, every Nth
// misses.  The oldest owed pair makes room when 32 are owed.
bool cpu::core::stress_miss(uint32_t vsid, uint32_t pidx, bool fetch)
{
    for (unsigned i = 0; i < htab_owed_n; i++)
        if (htab_owed[i].vsid == vsid && htab_owed[i].pidx == pidx && htab_owed[i].fetch == fetch) {
            htab_owed[i] = htab_owed[--htab_owed_n];
            return false;
        }
    if (++htab_searches % cfg.stress_htab_miss)
        return false;
    if (htab_owed_n == std::size(htab_owed)) {
        std::copy(htab_owed + 1, htab_owed + htab_owed_n, htab_owed);
        htab_owed_n--;
    }
    htab_owed[htab_owed_n++] = vpage{vsid, pidx, fetch};
    return true;
}

static uint32_t ram_read32(phys_bus &bus, uint32_t pa, bool &ok)
{
    uint8_t *p = bus.ram(pa);
    ok = p != nullptr;
    if (!ok)
        return 0;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

template <bool PROBE>
bool cpu::core::translate_as(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg, bool fault)
{
    bool on = (k == ACC_FETCH) ? (s.msr & MSR_IR) : (s.msr & MSR_DR);
    if (!on) {
        pa = ea;
        wimg = 0;
        return true;
    }
    bool pr = s.msr & MSR_PR;
    const uint32_t(*bat)[2] = (k == ACC_FETCH) ? s.ibat : s.dbat;
    unsigned n = (s.hid4 & HID4_SBE) ? 8 : 4;
    for (unsigned i = 0; i < n; i++) {
        uint32_t u = bat[i][0];
        if (!(u & (pr ? 1 : 2)))
            continue;
        uint32_t bl = (u >> 2) & 0x7ff;
        uint32_t mask = 0xfffe0000 & ~(bl << 17);
        if ((ea & mask) != (u & mask))
            continue;
        uint32_t l = bat[i][1];
        unsigned pp = l & 3;
        if (!PROBE && (pp == 0 || (k == ACC_STORE && (pp & 1)))) {
            if (fault) {
                if (k == ACC_FETCH)
                    take(VEC_ISI, ea, ISI_PROT);
                else
                    dsi(ea, DSISR_PROT | (k == ACC_STORE ? DSISR_STORE : 0));
            }
            return false;
        }
        pa = (l & mask) | (ea & ~mask);
        wimg = (l >> 3) & 0xf;
        return true;
    }
    return page_lookup_as<PROBE>(ea, k, pa, wimg, fault);
}

template <bool PROBE>
bool cpu::core::page_lookup_as(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg, bool fault)
{
    uint32_t store_bit = k == ACC_STORE ? DSISR_STORE : 0;
    auto fail = [&](uint32_t bits) {
        if (fault) {
            if (k == ACC_FETCH)
                take(VEC_ISI, ea, bits);
            else
                dsi(ea, bits | store_bit);
        }
        return false;
    };
    uint32_t sr = s.sr[ea >> 28];
    if (sr & 0x80000000) // direct-store segment: not supported by the 750
        return fail(k == ACC_FETCH ? ISI_NOEXEC : DSISR_RESERVE_WI);
    if (k == ACC_FETCH && (sr & 0x10000000))
        return fail(ISI_NOEXEC);
    uint32_t vsid = sr & 0x00ffffff;
    uint32_t pidx = (ea >> 12) & 0xffff;
    bool key = (s.msr & MSR_PR) ? (sr & 0x20000000) : (sr & 0x40000000);
    unsigned set = (ea >> 12) & 63;
    tlb_entry *ways = (k == ACC_FETCH) ? itlb[set] : dtlb[set];
    uint8_t &next = (k == ACC_FETCH) ? itlb_next[set] : dtlb_next[set];

    tlb_entry *hit = nullptr;
    tlb_entry found{};
    for (int w = 0; w < 2; w++)
        if (ways[w].valid && ways[w].vsid == vsid && ways[w].pidx == pidx)
            hit = &ways[w];
    if (!hit) {
        uint32_t h1 = ((vsid & 0x7ffff) ^ pidx) & 0x7ffff;
        uint32_t mask = s.sdr1 & 0x1ff;
        bool ok = false;
        for (int h = 0; h < 2 && !ok; h++) {
            uint32_t hash = h ? (~h1 & 0x7ffff) : h1;
            uint32_t pteg = (s.sdr1 & 0xfe000000) |
                            ((((s.sdr1 >> 16) & 0x1ff) | ((hash >> 10) & mask)) << 16) |
                            ((hash & 0x3ff) << 6);
            uint32_t want = 0x80000000 | vsid << 7 | (h ? 0x40 : 0) | ((ea >> 22) & 0x3f);
            for (int i = 0; i < 8 && !ok; i++) {
                bool rd;
                uint32_t w0 = ram_read32(bus, pteg + 8 * i, rd);
                if (!rd || w0 != want)
                    continue;
                uint32_t w1 = ram_read32(bus, pteg + 8 * i + 4, rd);
                found = tlb_entry{true, (w1 & 0x80) != 0, vsid, pidx, w1 & 0xfffff000,
                                  pteg + 8 * i, uint8_t(w1 & 3), uint8_t((w1 >> 3) & 0xf)};
                ok = true;
            }
        }
        if (!ok || (cfg.stress_htab_miss && fault && !htab_miss_exempt && stress_miss(vsid, pidx, k == ACC_FETCH)))
            return fail(k == ACC_FETCH ? ISI_NO_ENTRY : DSISR_NO_ENTRY);
        // Referenced bit.
        if (uint8_t *p = PROBE ? nullptr : bus.ram(found.pte_pa + 6))
            p[0] |= 0x01;
        hit = &found;
    }
    if (PROBE) {
        pa = hit->rpn | (ea & 0xfff);
        wimg = hit->wimg;
        return true;
    }
    unsigned pp = hit->pp;
    bool allowed = !key ? !(k == ACC_STORE && pp == 3) : (pp == 2 || (pp != 0 && k != ACC_STORE));
    if (!allowed)
        return fail(k == ACC_FETCH ? ISI_PROT : DSISR_PROT);
    if (k == ACC_FETCH && (hit->wimg & WIMG_G))
        return fail(ISI_NOEXEC);
    if (k == ACC_STORE && !hit->changed) {
        if (uint8_t *p = bus.ram(hit->pte_pa + 7))
            p[0] |= 0x80;
        hit->changed = true;
    }
    if (hit == &found) {
        if (ways[next].valid)
            tlb_replaced(k == ACC_FETCH, set);
        ways[next] = found;
        hit = &ways[next];
        next ^= 1;
        if (cfg.stress_tlb && stress_fills++ < std::size(stress_filled))
            stress_filled[stress_fills - 1] = hit;
    }
    pa = hit->rpn | (ea & 0xfff);
    wimg = hit->wimg;
    return true;
}

template bool cpu::core::translate_as<false>(uint32_t, access_kind, uint32_t &, uint32_t &, bool);
template bool cpu::core::translate_as<true>(uint32_t, access_kind, uint32_t &, uint32_t &, bool);
template bool cpu::core::page_lookup_as<false>(uint32_t, access_kind, uint32_t &, uint32_t &, bool);

// ---- decoded code ----

static void undecoded(dinsn &e)
{
    e = dinsn{};
    e.run = run_stop;
    e.kind = DK_UNDECODED;
}

// Block lengths: an entry's `left` counts itself and, for a sequential one, the next entry's.
// After entry k changed, the sequential entries before it are counted again.
static void count_back(dpage *dp, unsigned k)
{
    for (unsigned j = k; j-- > 0 && dp->e[j].kind == DK_SEQ;)
        dp->e[j].left = uint16_t(dp->e[j + 1].left + 1);
}

dpage *cpu::core::new_dpage()
{
    if (!dpage_room) {
        void *r = mmap(nullptr, DPAGE_REGION, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (r == MAP_FAILED) {
            perror("wiisim: decoded code");
            abort();
        }
        madvise(r, DPAGE_REGION, MADV_HUGEPAGE); // a hint: without huge pages it works the same
        dpage_regions.push_back(static_cast<uint8_t *>(r));
        dpage_room = DPAGE_REGION / sizeof(dpage);
    }
    dpage_room--;
    return new (dpage_regions.back() + (DPAGE_REGION / sizeof(dpage) - dpage_room - 1) * sizeof(dpage)) dpage;
}

dpage *cpu::core::decoded_page(uint32_t pa)
{
    uint32_t pn = pa >> 12;
    dpage *dp = dpages[pn];
    if (!dp) {
        dp = new_dpage();
        for (auto &e : dp->e)
            undecoded(e);
        dp->ppage = pa & ~0xfffu;
        dpages[pn] = dp;
        dpage_list.push_back(pn);
        // Stores to this page must now see that it holds code: the store caches are emptied
        // when they may hold it.
        if (store_seen[pn] == store_gen)
            flush_fast_stores();
    }
    return dp;
}

// Decodes the word of pc (in the current fetch page) into its entry d.  Words are decoded
// only when they are about to run, so what runs is what memory held then.
void cpu::core::decode_at(dinsn *d, uint32_t pc)
{
    const uint8_t *p = bus.ram(fetch_dp->ppage | (pc & 0xffc));
    decode(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3], *d, pc & 0xffc);
    d->left = d->kind == DK_SEQ ? uint16_t(d[1].left + 1) : 1;
    count_back(fetch_dp, unsigned(d - fetch_dp->e));
    translate_decoded(d);
}

void cpu::core::drop_decoded_block(uint32_t pa)
{
    if (dpage *dp = dpages[pa >> 12]) {
        unsigned first = (pa & 0xfe0) >> 2;
        bool dropped = false;
        for (unsigned i = first; i < first + 8; i++)
            if (dp->e[i].kind != DK_UNDECODED) {
                undecoded(dp->e[i]);
                dropped = true;
            }
        if (dropped) {
            count_back(dp, first);
            drop_translations_before(dp, first);
            flow++;
        }
    }
}

void cpu::core::drop_all_decoded()
{
    for (uint32_t pn : dpage_list)
        for (auto &e : dpages[pn]->e)
            undecoded(e);
    if (code_used) {
        code_used = 0;
        untranslations++;
    }
    flow++;
}

bool cpu::core::fetch_page(uint32_t pc)
{
    uint32_t pa, wimg;
    if (pc & 3) {
        // Branch targets are word-aligned by construction; rfi may leave low bits in SRR0.
        pc &= ~3u;
        s.pc = pc;
    }
    if (!translate(pc, ACC_FETCH, pa, wimg))
        return false;
    if (!bus.ram(pa & ~0xfffu)) {
        machine_check(pc);
        return false;
    }
    fetch_dp = decoded_page(pa);
    fetch_vpage = pc & ~0xfffu;
    return true;
}

// The entry of pc outside the current page: from the fetch cache, else translated (and
// cached, except in --stress-tlb, which translates every fetch); nullptr when the fetch took
// an exception (s.pc is then its vector) or checkstopped.
const dinsn *cpu::core::fetch_slow(uint32_t pc)
{
    fetch_entry &f = fc[(pc >> 12) & (FETCH_SIZE - 1)];
    if (f.vpage == (pc & ~0xfffu) && !(pc & 3)) {
        fetch_vpage = f.vpage;
        fetch_dp = f.dp;
    } else {
        if (!fetch_page(pc))
            return nullptr;
        pc = s.pc;
        if (!cfg.stress_tlb)
            f = fetch_entry{fetch_vpage, fetch_dp};
    }
    return &fetch_dp->e[(pc >> 2) & 1023];
}

void run_stop(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    c.s.pc = pc;
    c.budget = budget + d->left + c.bias;
}

// Instructions run through their handler: the state goes back to the core first (the
// instruction counted as executed), and the chain goes on only when the handler did nothing
// the run loop must see.
void run_exec(cpu::core &c, const dinsn *d, uint32_t pc, int64_t budget)
{
    chain_leave(c, d, pc, budget);
    uint32_t flow = c.flow;
    d->exec(c, *d);
    if (c.flow != flow || c.s.pc != pc + 4) [[unlikely]]
        return;
    return chain_next(c, d, pc, budget);
}

// ---- data access ----

bool cpu::core::access_pa(uint32_t ea, access_kind k, uint32_t &pa, uint32_t &wimg)
{
    uint32_t want = k == ACC_STORE ? 2 : 1;
    if ((s.dabr & want) && ((ea ^ s.dabr) & ~7u) == 0 && !!(s.dabr & 4) == !!(s.msr & MSR_DR)) {
        dsi(ea, DSISR_DABR | (k == ACC_STORE ? DSISR_STORE : 0));
        return false;
    }
    return translate(ea, k, pa, wimg);
}

static bool dabr_page(const cpu_state &s, uint32_t ea, uint32_t bit)
{
    return (s.dabr & bit) && ((ea ^ s.dabr) & ~0xfffu) == 0;
}

// Whether the translation of ea's page may enter a fast cache: not with a data breakpoint
// (DABR bit 1 loads, 2 stores) or a watchpoint on the page, nor under --stress-tlb.
bool cpu::core::may_cache(uint32_t ea, uint32_t dabr_bit) const
{
    return !dabr_page(s, ea, dabr_bit) && !cfg.stress_tlb && !(dbg && debug_page_watched(ea));
}

bool cpu::core::load_slow(uint32_t ea, unsigned size, uint32_t &v)
{
    if (dbg && debug_watch(ea, size, ACC_LOAD)) // the debugger's watchpoints stop before the access
        return false;
    if ((ea & 0xfff) + size > 0x1000) {
        uint32_t r = 0;
        for (unsigned i = 0; i < size; i++) {
            uint32_t b;
            if (!load<1>(ea + i, b))
                return false;
            r = r << 8 | b;
        }
        v = r;
        return true;
    }
    fast_entry &e = fl[(ea >> 12) & (FAST_SIZE - 1)];
    if (e.tag == ((ea & ~0xfffu) | FAST_DEVICE))
        return device_read(uint32_t(e.delta) | (ea & 0xfff), size, v);
    uint32_t pa, wimg;
    if (!access_pa(ea, ACC_LOAD, pa, wimg))
        return false;
    bool cache = may_cache(ea, 1);
    if (uint8_t *p = bus.ram(pa)) {
        uint32_t r = 0;
        for (unsigned i = 0; i < size; i++)
            r = r << 8 | p[i];
        v = r;
        if (cache) {
            e.tag = ea & ~0xfffu;
            e.delta = uintptr_t(p - (pa & 0xfff)) - (ea & ~0xfffu);
        }
        return true;
    }
    if (!device_read(pa, size, v))
        return false;
    if (cache) {
        e.tag = (ea & ~0xfffu) | FAST_DEVICE;
        e.delta = pa & ~0xfffu;
    }
    return true;
}

void cpu::core::stored_to(uint32_t pa, unsigned size)
{
    if (s.reserved && ((pa ^ s.reserve_pa) & ~31u) == 0)
        drop_reservation();
    if (!cfg.strict_icache && dpages[pa >> 12]) {
        drop_decoded_block(pa);
        if (((pa + size - 1) ^ pa) & ~31u)
            drop_decoded_block(pa + size - 1);
    }
}

bool cpu::core::store_slow(uint32_t ea, unsigned size, uint32_t v)
{
    if (dbg && debug_watch(ea, size, ACC_STORE))
        return false;
    uint32_t pa, wimg;
    if ((ea & 0xfff) + size > 0x1000) {
        // Both pages must be writable before any byte is stored.
        if (!access_pa(ea, ACC_STORE, pa, wimg) || !access_pa(ea + size - 1, ACC_STORE, pa, wimg))
            return false;
        for (unsigned i = 0; i < size; i++)
            if (!store<1>(ea + i, v >> (8 * (size - 1 - i))))
                return false;
        return true;
    }
    fast_entry &e = fs[(ea >> 12) & (FAST_SIZE - 1)];
    if (e.tag == ((ea & ~0xfffu) | FAST_DEVICE))
        return device_write(uint32_t(e.delta) | (ea & 0xfff), size, v);
    if (!access_pa(ea, ACC_STORE, pa, wimg))
        return false;
    if (uint8_t *p = bus.ram(pa)) {
        for (unsigned i = 0; i < size; i++)
            p[i] = uint8_t(v >> (8 * (size - 1 - i)));
        stored_to(pa, size);
        cache_store_page(ea, pa, p, wimg);
        return true;
    }
    if (!device_write(pa, size, v))
        return false;
    if (may_cache(ea, 2)) {
        e.tag = (ea & ~0xfffu) | FAST_DEVICE;
        e.delta = pa & ~0xfffu;
    }
    return true;
}

// After a store to RAM at pa (host p) through ea: the page enters the store cache unless its
// stores must take the slow path (a data breakpoint or watchpoint on it, decoded code in it,
// the reserved page, --stress-tlb).
void cpu::core::cache_store_page(uint32_t ea, uint32_t pa, uint8_t *p, uint32_t wimg)
{
    uint32_t pn = pa >> 12;
    if (!may_cache(ea, 2) || dpages[pn] || (s.reserved && (s.reserve_pa >> 12) == pn))
        return;
    fast_entry &e = fs[(ea >> 12) & (FAST_SIZE - 1)];
    e.tag = ea & ~0xfffu;
    e.delta = uintptr_t(p - (pa & 0xfff)) - (ea & ~0xfffu);
    e.wimg = wimg;
    store_seen[pn] = store_gen;
    if (s.reserved)
        reserved_pages |= 1ull << (pn & 63);
}

bool cpu::core::load64(uint32_t ea, uint64_t &v)
{
    fast_entry &e = fl[(ea >> 12) & (FAST_SIZE - 1)];
    if (e.tag == (ea & ~0xfffu) && (ea & 0xfff) <= 0xff8) {
        uint64_t w;
        std::memcpy(&w, e.at(ea), 8);
        v = __builtin_bswap64(w);
        return true;
    }
    uint32_t hi, lo;
    if (!load<4>(ea, hi) || !load<4>(ea + 4, lo))
        return false;
    v = uint64_t(hi) << 32 | lo;
    return true;
}

bool cpu::core::store64(uint32_t ea, uint64_t v)
{
    fast_entry &e = fs[(ea >> 12) & (FAST_SIZE - 1)];
    if (e.tag == (ea & ~0xfffu) && (ea & 0xfff) <= 0xff8) {
        uint64_t w = __builtin_bswap64(v);
        std::memcpy(e.at(ea), &w, 8);
        return true;
    }
    uint32_t pa, wimg;
    if (((ea & 0xfff) > 0xff8) &&
        (!access_pa(ea, ACC_STORE, pa, wimg) || !access_pa(ea + 7, ACC_STORE, pa, wimg)))
        return false;
    return store<4>(ea, uint32_t(v >> 32)) && store<4>(ea + 4, uint32_t(v));
}

// ---- special-purpose registers ----

bool cpu::core::mfspr(unsigned spr, uint32_t &v)
{
    switch (spr) {
    case 1: v = s.xer; return true;
    case 8: v = s.lr; return true;
    case 9: v = s.ctr; return true;
    case 18: v = s.dsisr; return true;
    case 19: v = s.dar; return true;
    case 22: v = uint32_t(dec_fire - 1 - tb_now()); return true;
    case 25: v = s.sdr1; return true;
    case 26: v = s.srr0; return true;
    case 27: v = s.srr1; return true;
    case 272: case 273: case 274: case 275: v = s.sprg[spr - 272]; return true;
    case 282: v = s.ear; return true;
    case 287: v = cfg.pvr; return true;
    case 920: v = s.hid2; return true;
    case 921: v = s.wpar; return true;
    case 922: v = s.dmau; return true;
    case 923: v = s.dmal; return true;
    case 936: case 952: pmc_sync(); v = s.mmcr0; return true;
    case 937: case 953: pmc_sync(); v = s.pmc[0]; return true;
    case 938: case 954: pmc_sync(); v = s.pmc[1]; return true;
    case 939: case 955: v = s.sia; return true;
    case 940: case 956: v = s.mmcr1; return true;
    case 941: case 957: pmc_sync(); v = s.pmc[2]; return true;
    case 942: case 958: pmc_sync(); v = s.pmc[3]; return true;
    case 1008: v = s.hid0; return true;
    case 1010: v = s.iabr; return true;
    case 1011: v = s.hid4; return true;
    case 1013: v = s.dabr; return true;
    case 1017:
        v = (s.l2cr & ~L2CR_IP) | (tb_now() < l2_busy_until ? L2CR_IP : 0);
        return true;
    case 1019: v = s.ictc; return true;
    case 1020: case 1021: case 1022: v = s.thrm[spr - 1020]; return true;
    }
    if (spr >= 528 && spr <= 543) {
        unsigned i = (spr - 528) / 2;
        v = i < 4 ? s.ibat[i][spr & 1] : s.dbat[i - 4][spr & 1];
        return true;
    }
    if (spr >= 560 && spr <= 575) {
        unsigned i = (spr - 560) / 2;
        v = i < 4 ? s.ibat[4 + i][spr & 1] : s.dbat[i][spr & 1];
        return true;
    }
    if (spr >= 912 && spr <= 919) {
        v = s.gqr[spr - 912];
        return true;
    }
    return false;
}

bool cpu::core::mtspr(unsigned spr, uint32_t v)
{
    switch (spr) {
    case 1: s.xer = v & XER_MASK; return true;
    case 8: s.lr = v; return true;
    case 9: s.ctr = v; return true;
    case 18: s.dsisr = v; return true;
    case 19: s.dar = v; return true;
    case 22:
        sync_time();
        dec_fire = tb_now() + uint64_t(v) + 1;
        end_batch();
        return true;
    case 25: s.sdr1 = v; flush_translation(); return true;
    case 26: s.srr0 = v; return true;
    case 27: s.srr1 = v; return true;
    case 272: case 273: case 274: case 275: s.sprg[spr - 272] = v; return true;
    case 282: s.ear = v; return true;
    case 284: case 285: {
        sync_time();
        uint64_t tb = tb_now();
        tb = spr == 284 ? (tb & ~0xffffffffull) | v : (tb & 0xffffffffull) | uint64_t(v) << 32;
        uint64_t old = tb_offset;
        tb_offset = tb - clock.now() - sub / cfg.instructions_per_tick;
        dec_fire += tb_offset - old; // the decrementer counts on undisturbed
        end_batch();
        return true;
    }
    case 920: s.hid2 = v; return true;
    case 921: s.wpar = v; return true;
    case 922: s.dmau = v; return true;
    case 923: s.dmal = v; return true;
    case 955: s.sia = v; return true;
    case 952: case 953: case 954: case 956: case 957: case 958:
        pmc_sync();
        (spr == 952 ? s.mmcr0 : spr == 956 ? s.mmcr1 : s.pmc[spr == 953 ? 0 : spr == 954 ? 1 : spr - 955]) = v;
        pmc_changed();
        return true;
    case 1008:
        s.hid0 = v;
        if (v & HID0_ICFI)
            drop_all_decoded();
        return true;
    case 1010: s.iabr = v; end_batch(); return true;
    case 1011: s.hid4 = v; flush_translation(); return true;
    case 1013: s.dabr = v; flush_translation(); return true;
    case 1017:
        sync_time();
        if ((v & L2CR_I) && !(s.l2cr & L2CR_I))
            l2_busy_until = tb_now() + 512;
        s.l2cr = v & ~L2CR_IP;
        return true;
    case 1019: s.ictc = v; return true;
    case 1020: case 1021: case 1022: s.thrm[spr - 1020] = v; return true;
    }
    if (spr >= 528 && spr <= 543) {
        unsigned i = (spr - 528) / 2;
        (i < 4 ? s.ibat[i] : s.dbat[i - 4])[spr & 1] = v;
        flush_translation();
        return true;
    }
    if (spr >= 560 && spr <= 575) {
        unsigned i = (spr - 560) / 2;
        (i < 4 ? s.ibat[4 + i] : s.dbat[i])[spr & 1] = v;
        flush_translation();
        return true;
    }
    if (spr >= 912 && spr <= 919) {
        s.gqr[spr - 912] = v;
        return true;
    }
    return false;
}

// ---- the run loop ----

// Runs the one instruction d at pc (decoded; the batch may be shorter than its block): its
// link (its own link when the entry's is host code, which runs a whole run) runs with the
// budget lowered by `bias`, so that it enters no block, and with the stop link in the next
// entry for the time it runs.
void cpu::core::run_one(const dinsn *d, uint32_t pc)
{
    dinsn *next = const_cast<dinsn *>(d + 1);
    link_fn saved = next->run;
    dpage *dp = fetch_dp; // d's page
    uint64_t kept = untranslations;
    next->run = run_stop;
    bias = int64_t(1) << 40;
    enter_chain(*this, d, pc, budget - d->left - bias, stepping_link(*d, pc));
    bias = 0;
    if (next->kind != DK_UNDECODED) { // unless the instruction dropped it
        next->run = saved;
        if (untranslations != kept) // its translation may have been dropped meanwhile
            untranslate(dp, unsigned(next - dp->e));
    }
}

// One instruction at a time, for --trace, MSR[SE]/MSR[BE] trace exceptions, the instruction
// breakpoint, --stress-tlb and an attached debugger's breakpoints and steps.
void cpu::core::step_loop()
{
    while (budget > 0) {
        if (cfg.stress_tlb)
            empty_tlbs();
        uint32_t pc = s.pc;
        const dinsn *d = (pc & ~0xfffu) == fetch_vpage ? &fetch_dp->e[(pc >> 2) & 1023] : fetch_slow(pc);
        if (!d) { // the fetch raised an exception (nothing executed) or checkstopped
            if (checkstop || dstop) // the debugger stops at the vector
                break;
            continue;
        }
        pc = s.pc;
        if (dbg && debug_breakpoint(pc)) // the debugger's breakpoints stop before the instruction
            break;
        // Instruction address breakpoint: IABR[BE] with IABR[TE] matching MSR[IR].
        if ((s.iabr & 2) && ((pc ^ s.iabr) & ~3u) == 0 && !!(s.iabr & 1) == !!(s.msr & MSR_IR)) {
            take(VEC_IABR, pc, 0);
            if (dstop)
                break;
            continue;
        }
        if (d->kind == DK_UNDECODED)
            decode_at(const_cast<dinsn *>(d), pc);
        if (owner->trace) {
            const uint8_t *p = bus.ram(fetch_dp->ppage | (pc & 0xffc));
            owner->trace(pc, uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        }
        uint32_t msr = s.msr;
        uint64_t taken = exceptions;
        unsigned op = d->insn >> 26, xo = (d->insn >> 1) & 0x3ff;
        bool branch = op == 16 || op == 18 || (op == 19 && (xo == 16 || xo == 528));
        bool rfi = op == 19 && xo == 50;
        uint64_t done = icount + uint64_t(batch - budget);
        run_one(d, pc);
        if (cfg.profile) // what the instruction added to the count (0 for one a watchpoint stopped)
            profile_count(pc, msr, icount + uint64_t(batch - budget) - done);
        if (dstop) // the debugger: a watchpoint before an access, a stop at an exception's vector
            break;
        // Trace exception after an instruction that completed (not rfi, not one that faulted).
        if (exceptions == taken && !rfi && ((msr & MSR_SE) || (branch && (msr & MSR_BE))))
            take(VEC_TRACE, s.pc, 0);
        if (halt || stop || checkstop || dstop)
            break;
        if (dbg && dbg->step) { // the debugger's step: one instruction
            debug_stop(debug_control::why::step);
            break;
        }
    }
}

void cpu::core::profile_count(uint32_t pc, uint32_t msr, uint64_t n)
{
    uint32_t key = (msr & MSR_IR) << 16 | (msr & MSR_PR) << 6 | pc >> 12;
    if (key != prof_key) {
        std::unique_ptr<uint64_t[]> &p = prof_pages[key];
        if (!p)
            p = std::make_unique<uint64_t[]>(1024);
        prof_key = key;
        prof_page = p.get();
    }
    prof_page[(pc >> 2) & 1023] += n;
}

void cpu::profile(const std::function<void(uint32_t pc, bool translated, bool user, uint64_t n)> &f) const
{
    for (const auto &[key, counts] : c_->prof_pages)
        for (uint32_t i = 0; i < 1024; i++)
            if (counts[i])
                f((key & 0xfffff) << 12 | i << 2, key >> 21 & 1, key >> 20 & 1, counts[i]);
}

// The fast loop: enters the chain at pc, again whenever it returns, until the batch is done.
static void run_batch(cpu::core &c)
{
    while (c.budget > 0) {
        uint32_t pc = c.s.pc;
        const dinsn *d = (pc & ~0xfffu) == c.fetch_vpage ? &c.fetch_dp->e[(pc >> 2) & 1023] : c.fetch_slow(pc);
        if (!d) [[unlikely]] { // the fetch raised an exception (nothing executed) or checkstopped
            if (c.checkstop)
                break;
            continue;
        }
        pc = c.s.pc;
        if (d->kind == DK_UNDECODED) [[unlikely]]
            c.decode_at(const_cast<dinsn *>(d), pc);
        int64_t b = c.budget;
        if (b >= d->left) [[likely]]
            enter_chain(c, d, pc, b - d->left);
        else
            c.run_one(d, pc);
    }
}

cpu::cpu(phys_bus &bus, event_clock &clock, const cpu_config &cfg)
    : c_(std::make_unique<core>(bus, clock, cfg, this))
{
}

cpu::~cpu() = default;

cpu_state &cpu::state() { return c_->s; }
const cpu_state &cpu::state() const { return c_->s; }
uint64_t cpu::tb() const { return c_->tb_now(); }
uint32_t cpu::dec() const { return uint32_t(c_->dec_fire - 1 - c_->tb_now()); }
uint64_t cpu::instructions() const { return c_->icount + uint64_t(c_->batch - c_->budget); }
uint64_t cpu::translated_runs() const { return c_->runs_translated; }
uint64_t cpu::translation_flushes() const { return c_->translation_flushes; }
bool cpu::dozing() const { return c_->doze; }

void cpu::set_tb(uint64_t value)
{
    core &c = *c_;
    c.sync_time();
    uint64_t old = c.tb_offset;
    c.tb_offset = value - c.clock.now() - c.sub / c.cfg.instructions_per_tick;
    c.dec_fire += c.tb_offset - old;
}

void cpu::set_dec(uint32_t value)
{
    core &c = *c_;
    c.sync_time();
    c.dec_fire = c.tb_now() + uint64_t(value) + 1;
    c.end_batch();
}

void cpu::request_stop()
{
    c_->stop = true;
    c_->end_batch();
}

void cpu::set_external_interrupt(bool level)
{
    c_->ext_level = level;
    if (level)
        c_->end_batch();
}

void cpu::invalidate_decoded() { c_->drop_all_decoded(); }

void cpu::invalidate_decoded(uint32_t pa, uint32_t len)
{
    if (c_->cfg.strict_icache || !len)
        return;
    for (uint64_t a = pa & ~31u; a < uint64_t(pa) + len; a += 32)
        c_->drop_decoded_block(uint32_t(a));
}

static stop_reason run_loop(cpu &cp, cpu::core &c, uint64_t max_instructions);

stop_reason cpu::run(uint64_t max_instructions)
{
    core &c = *c_;
    c.flush_translation();
    c.mode_changed();
    c.batch = c.budget = 0;
    c.pmc_changed(); // the registers may have been written between runs
    stop_reason r = run_loop(*this, c, max_instructions);
    c.pmc_sync(); // the counters as the caller reads them
    return r;
}

static stop_reason run_loop(cpu &cp, cpu::core &c, uint64_t max_instructions)
{
    uint64_t target = c.icount + max_instructions;
    if (target < c.icount)
        target = UINT64_MAX;
    const uint64_t ipt = c.cfg.instructions_per_tick;
    // The debugger changes its requests only between runs.
    const bool debug_stepping = c.dbg && c.dbg->needs_stepping();
    for (;;) {
        c.clock.advance_to(c.clock.now()); // events due now
        c.check_dec();
        if (c.stop) {
            c.stop = false;
            if (c.dstop) { // the debugger's stop (debug.cpp)
                c.dstop = false;
                return stop_reason::debugger;
            }
            return stop_reason::stop_requested;
        }
        if (c.checkstop)
            return stop_reason::checkstop;
        if (c.halt) {
            c.halt = false;
            return stop_reason::halted;
        }
        if (c.pmc_live)
            c.pmc_sync();
        if (c.s.msr & MSR_EE) {
            bool pmi = c.pmc_pending();
            if (c.ext_level || c.dec_pending || pmi) {
                if (c.doze) {
                    c.doze = false;
                    c.s.msr &= ~MSR_POW;
                }
                if (c.ext_level) {
                    c.take(VEC_EXTERNAL, c.s.pc, 0);
                } else if (pmi) {
                    c.take(VEC_PERFORMANCE_MONITOR, c.s.pc, 0);
                } else {
                    c.dec_pending = false;
                    c.take(VEC_DECREMENTER, c.s.pc, 0);
                }
                continue;
            }
        }
        uint64_t dec_due = c.dec_fire - c.tb_offset; // in clock ticks
        uint64_t next = std::min(c.clock.next_due(), dec_due);
        if (c.doze) {
            // Nothing can wake a processor that dozes with interrupts off.
            if (!(c.s.msr & MSR_EE))
                return stop_reason::halted;
            c.clock.advance_to(next);
            c.sub = 0;
            continue;
        }
        if (c.icount >= target)
            return stop_reason::instruction_limit;
        uint64_t ticks = next - c.clock.now();
        uint64_t allowed = ticks > (UINT64_MAX / ipt) ? UINT64_MAX : ticks * ipt - c.sub;
        // A chain runs a batch in tail calls; the cap bounds the stack should a compiler
        // ever make them ordinary calls.
        allowed = std::min<uint64_t>({allowed, target - c.icount, uint64_t(1) << 14});
        if (c.pmc_live) // the exception comes after the instruction that sets a counter's top bit
            allowed = std::min(allowed, c.pmc_room());
        c.batch = c.budget = int64_t(allowed);
        c.plan_due = next;
        c.pure_size = 0; // events may have fired, the host may have changed a device
        // Stepping is the rare case; saying so keeps the fast loop's code tight.
        if (cp.trace || (c.s.msr & (MSR_SE | MSR_BE)) || (c.s.iabr & 2) || c.cfg.stress_tlb || c.cfg.profile ||
            debug_stepping) [[unlikely]]
            c.step_loop();
        else
            run_batch(c);
        c.sync_time();
        c.batch = c.budget = 0;
    }
}

void print_run_stats(FILE *f, uint64_t instructions, double run_seconds, double startup_seconds,
                     double run_cpu_seconds)
{
    auto rate = [instructions](double s) { return s > 0 ? instructions / s / 1e6 : 0.0; };
    fprintf(f, "wiisim: stats: %llu instructions in %.6f s of host time (%.1f million instructions/s), "
               "start-up %.6f s, processor time %.6f s (%.1f million instructions/s)\n",
            (unsigned long long)instructions, run_seconds, rate(run_seconds), startup_seconds, run_cpu_seconds,
            rate(run_cpu_seconds));
}

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void cpu::dump(FILE *f) const
{
    const cpu_state &s = c_->s;
    for (int i = 0; i < 32; i++)
        fprintf(f, "r%-2d %08x%s", i, s.gpr[i], i % 8 == 7 ? "\n" : "  ");
    fprintf(f, "pc  %08x  msr %08x  cr  %08x  xer %08x  lr  %08x  ctr %08x\n", s.pc, s.msr, s.cr,
            s.xer, s.lr, s.ctr);
    fprintf(f, "srr0 %08x  srr1 %08x  dar %08x  dsisr %08x  sdr1 %08x  fpscr %08x\n", s.srr0, s.srr1,
            s.dar, s.dsisr, s.sdr1, s.fpscr);
    fprintf(f, "hid0 %08x  hid2 %08x  hid4 %08x  l2cr %08x  dabr %08x\n", s.hid0, s.hid2, s.hid4,
            s.l2cr, s.dabr);
    fprintf(f, "sprg %08x %08x %08x %08x  tb %016llx  dec %08x\n", s.sprg[0], s.sprg[1], s.sprg[2],
            s.sprg[3], (unsigned long long)tb(), dec());
    for (int i = 0; i < 8; i++)
        fprintf(f, "ibat%d %08x %08x  dbat%d %08x %08x\n", i, s.ibat[i][0], s.ibat[i][1], i, s.dbat[i][0],
                s.dbat[i][1]);
    for (int i = 0; i < 16; i++)
        fprintf(f, "sr%-2d %08x%s", i, s.sr[i], i % 8 == 7 ? "\n" : "  ");
    for (int i = 0; i < 32; i++) // ps0 (the double of the FPR), ps1
        fprintf(f, "f%-2d %016llx %016llx%s", i, (unsigned long long)s.fpr[i], (unsigned long long)s.ps1[i],
                i % 2 == 1 ? "\n" : "  ");
    fprintf(f, "instructions %llu\n", (unsigned long long)instructions());
}

} // namespace sim

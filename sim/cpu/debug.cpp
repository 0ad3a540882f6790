// The processor's side of an attached debugger (sim/debug): its breakpoints, watchpoints,
// single step and caught exceptions, and the side-effect-free look-ups it makes.  The run loop
// and the data path reach these functions only while a debugger is attached (core::dbg set):
//  - the stepping loop checks breakpoints before each instruction and ends a step after it
//    (step_loop, chosen for a batch while debug_control::needs_stepping());
//  - the slow data path checks watchpoints before each access (access_pa), and keeps watched
//    pages out of the fast translation caches so that every access to them comes through it;
//  - take() reports caught vectors and ends a step at the vector.
// A stop ends the batch; cpu::run returns stop_reason::debugger at the instruction boundary.
#include <algorithm>

#include "sim/cpu/core.h"

namespace sim {

using why = debug_control::why;

void cpu::core::debug_stop(why reason, uint32_t addr, unsigned kind)
{
    if (dstop) // the first reason of a stop stands
        return;
    dbg->stop = reason;
    dbg->stop_addr = addr;
    dbg->stop_kind = kind;
    dstop = stop = true; // the run returns at its next check of stop
    end_batch();
}

bool cpu::core::debug_breakpoint(uint32_t pc)
{
    if (dbg->resume_skip) {
        dbg->resume_skip = false;
        if (pc == dbg->resume_pc)
            return false;
    }
    if (std::find(dbg->breakpoints.begin(), dbg->breakpoints.end(), pc) == dbg->breakpoints.end())
        return false;
    debug_stop(why::breakpoint, pc);
    return true;
}

bool cpu::core::debug_watch(uint32_t ea, unsigned size, access_kind k)
{
    unsigned want = k == ACC_STORE ? debug_control::WATCH_WRITE : debug_control::WATCH_READ;
    for (const debug_control::watchpoint &w : dbg->watchpoints) {
        if (!(w.kind & want))
            continue;
        uint64_t lo = std::max<uint64_t>(ea, w.addr);
        uint64_t hi = std::min<uint64_t>(uint64_t(ea) + size, uint64_t(w.addr) + w.len);
        if (lo >= hi)
            continue;
        if (dstop)
            return true;
        debug_stop(why::watchpoint, uint32_t(lo), want);
        // The instruction stops before it completes: it is not counted, and runs again when
        // the machine resumes.
        batch--;
        return true;
    }
    return false;
}

bool cpu::core::debug_page_watched(uint32_t ea) const
{
    uint32_t page = ea >> 12;
    for (const debug_control::watchpoint &w : dbg->watchpoints)
        if (w.len && page >= w.addr >> 12 && page <= uint32_t((uint64_t(w.addr) + w.len - 1) >> 12))
            return true;
    return false;
}

void cpu::core::debug_exception(uint32_t vector)
{
    if (std::find(dbg->caught.begin(), dbg->caught.end(), vector) != dbg->caught.end())
        debug_stop(why::exception, vector);
    else if (dbg->step)
        debug_stop(why::step);
}

// ---- the debugger's interface (cpu.h) ----

void cpu::attach_debugger(debug_control *d)
{
    c_->dbg = d;
    c_->dstop = false;
    c_->flush_translation();
}

void cpu::debugger_changed() { c_->flush_translation(); }

bool cpu::debug_translate(uint32_t ea, uint32_t &pa)
{
    return c_->probe(ea, pa);
}

void cpu::invalidate_written(uint32_t pa, uint32_t len)
{
    for (uint64_t a = pa & ~31u; a < uint64_t(pa) + len; a += 32)
        if (c_->dpages[uint32_t(a) >> 12])
            c_->drop_decoded_block(uint32_t(a));
}

void cpu::dump_tlb(FILE *f) const
{
    const core &c = *c_;
    unsigned n = 0;
    for (int which = 0; which < 2; which++) {
        const tlb_entry(*t)[2] = which ? c.dtlb : c.itlb;
        for (unsigned set = 0; set < 64; set++)
            for (unsigned way = 0; way < 2; way++) {
                const tlb_entry &e = t[set][way];
                if (!e.valid)
                    continue;
                // The effective page: the page index under a segment register holding the VSID.
                char ea[16] = "--------";
                for (unsigned sr = 0; sr < 16; sr++)
                    if ((c.s.sr[sr] & 0x80ffffff) == e.vsid) {
                        snprintf(ea, sizeof ea, "%08x", sr << 28 | e.pidx << 12);
                        break;
                    }
                fprintf(f, "%s set %2u way %u: ea %s vsid %06x page %04x -> %08x  pp %u wimg %x%s\n",
                        which ? "dtlb" : "itlb", set, way, ea, e.vsid, e.pidx, e.rpn, e.pp, e.wimg,
                        e.changed ? "  C" : "");
                n++;
            }
    }
    if (!n)
        fprintf(f, "the TLBs are empty\n");
    fprintf(f, "sdr1 %08x\n", c.s.sdr1);
}

} // namespace sim

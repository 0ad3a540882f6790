// Restartable sequences: a thread registers an area of its memory in which the kernel keeps
// the ids of where it runs and through which the thread announces a critical section.  On the
// way back to user space after the thread was scheduled, received a signal or was asked by the
// membarrier call, the area's ids are rewritten and a thread stopped inside its announced
// section is moved to the section's abort address.  This is a single-CPU kernel: every id is 0.
#include <asm/layout.h>
#include <asm/ptrace.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/kstrtox.h>
#include <vorel/rseq.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/uaccess.h>

namespace vorel {

DEFINE_STATIC_KEY_FALSE(rseq_debug_enabled);

namespace {

// The user area's fields (host order of the target's big-endian words).
constexpr unsigned long RSEQ_CPU_ID_START = 0, RSEQ_CPU_ID = 4, RSEQ_CS = 8, RSEQ_FLAGS = 16, RSEQ_NODE_ID = 20,
                        RSEQ_MM_CID = 24;
constexpr u32 ORIG_RSEQ_SIZE = 32;
constexpr u32 CPU_ID_UNINITIALIZED = 0xffffffff;
constexpr int RSEQ_FLAG_UNREGISTER = 1, RSEQ_FLAG_SLICE_EXT_DEFAULT_ON = 2;
constexpr unsigned long USER_END = user_addr_limit;

// A critical-section descriptor.
struct rseq_cs_desc {
    u32 version;
    u32 flags;
    u64 start_ip;
    u64 post_commit_offset;
    u64 abort_ip;
};

int put_u32_at(unsigned long area, unsigned long off, u32 v)
{
    return copy_to_user(reinterpret_cast<void *>(area + off), &v, 4) ? -EFAULT : 0;
}

int get_u32_at(unsigned long addr, u32 *v) { return copy_from_user(v, reinterpret_cast<void *>(addr), 4) ? -EFAULT : 0; }

int get_u64_at(unsigned long addr, u64 *v) { return copy_from_user(v, reinterpret_cast<void *>(addr), 8) ? -EFAULT : 0; }

int put_u64_at(unsigned long addr, u64 v) { return copy_to_user(reinterpret_cast<void *>(addr), &v, 8) ? -EFAULT : 0; }

bool user_range(unsigned long addr, unsigned long len) { return len <= USER_END && addr <= USER_END - len; }

// The ids of the current CPU written into the area (all 0 here), or -EFAULT.
int rseq_write_ids(task_struct *t, u32 cpu_id_start, u32 cpu_id)
{
    if (put_u32_at(t->rseq, RSEQ_CPU_ID_START, cpu_id_start) || put_u32_at(t->rseq, RSEQ_CPU_ID, cpu_id) ||
        put_u32_at(t->rseq, RSEQ_NODE_ID, 0) || put_u32_at(t->rseq, RSEQ_MM_CID, 0))
        return -EFAULT;
    return 0;
}

// (debug) The area still holds what the kernel last wrote.
bool rseq_ids_unchanged(task_struct *t)
{
    u32 start, cpu, node, cid;
    if (get_u32_at(t->rseq + RSEQ_CPU_ID_START, &start) || get_u32_at(t->rseq + RSEQ_CPU_ID, &cpu) ||
        get_u32_at(t->rseq + RSEQ_NODE_ID, &node) || get_u32_at(t->rseq + RSEQ_MM_CID, &cid))
        return false;
    u32 last = u32(t->rseq_cpu_id);
    // Before the first update the area holds the registration's marks.
    if (t->rseq_cpu_id < 0)
        return start == CPU_ID_UNINITIALIZED && cpu == CPU_ID_UNINITIALIZED && node == 0 && cid == 0;
    return start == last && cpu == last && node == u32(t->rseq_node_id) && cid == u32(t->rseq_mm_cid);
}

void mark_error(task_struct *t) { t->rseq_flags[2] = 1; }

// The section at descriptor address cs for the saved registers: outside it the area's rseq_cs
// is cleared; inside it the thread goes to the abort address.  0 or -EFAULT (failure).
int rseq_update_user_cs(task_struct *t, pt_regs *regs, unsigned long cs, bool strict)
{
    if (cs >= USER_END) {
        mark_error(t);
        return -EFAULT;
    }
    rseq_cs_desc d;
    if (copy_from_user(&d, reinterpret_cast<void *>(cs), sizeof d)) {
        mark_error(t);
        return -EFAULT;
    }
    u64 ip = regs->nip;
    if (strict) {
        u64 end = d.start_ip + d.post_commit_offset;
        if ((d.start_ip >> 32) || (d.post_commit_offset >> 32) || (d.abort_ip >> 32) || end < d.start_ip ||
            end >= USER_END || (d.abort_ip >= d.start_ip && d.abort_ip < end) || d.version || d.flags) {
            mark_error(t);
            return -EFAULT;
        }
        if (ip < d.start_ip || ip >= end)
            return put_u64_at(t->rseq + RSEQ_CS, 0) ? (mark_error(t), -EFAULT) : 0;
    } else if (ip - d.start_ip >= d.post_commit_offset) {
        return put_u64_at(t->rseq + RSEQ_CS, 0) ? (mark_error(t), -EFAULT) : 0;
    }
    // Inside the section: the word before the abort address must be the signature.
    u32 sig;
    if (d.abort_ip < 4 || d.abort_ip - 4 >= USER_END || get_u32_at(static_cast<unsigned long>(d.abort_ip - 4), &sig) ||
        sig != t->rseq_sig) {
        mark_error(t);
        return -EFAULT;
    }
    if (put_u64_at(t->rseq + RSEQ_CS, 0)) {
        mark_error(t);
        return -EFAULT;
    }
    regs->nip = static_cast<unsigned long>(d.abort_ip);
    return 0;
}

// The area's rseq_cs field, of which the kernel uses the low 32 bits.
int rseq_read_cs(task_struct *t, u64 *cs) { return get_u64_at(t->rseq + RSEQ_CS, cs); }

void rseq_fail(task_struct *t)
{
    t->rseq_flags[2] = 0;
    t->rseq_flags[3] = 0;
}

int rseq_debug_setup(char *s)
{
    bool v;
    if (!kstrtobool(s, &v)) {
        if (v)
            static_branch_enable(&rseq_debug_enabled);
        else
            static_branch_disable(&rseq_debug_enabled);
    }
    return 1;
}

} // namespace

__setup("rseq_debug=", rseq_debug_setup);

void rseq_force_update() { rseq_sched_switch_event(current); }

void __rseq_handle_slowpath(pt_regs *regs)
{
    task_struct *t = current;
    if (!regs || (t->flags & PF_EXITING) || !t->rseq)
        return;
    // Consume the events with interrupts off: the scheduler sets them from the switch.
    unsigned long flags;
    local_irq_save(flags);
    bool needed = t->rseq_event[0];
    t->rseq_event[0] = 0;
    t->rseq_event[1] = 0;
    t->rseq_event[2] &= 1;
    t->rseq_event[3] = 0;
    local_irq_restore(flags);
    if (!needed)
        return;

    bool ok = true;
    if (static_branch_unlikely(&rseq_debug_enabled) && !rseq_ids_unchanged(t))
        ok = false;
    u64 cs = 0;
    if (ok && (rseq_write_ids(t, 0, 0) || rseq_read_cs(t, &cs)))
        ok = false;
    if (ok) {
        t->rseq_cpu_id = 0;
        t->rseq_mm_cid = 0;
        t->rseq_node_id = 0;
        if (cs && rseq_update_user_cs(t, regs, static_cast<unsigned long>(cs & 0xffffffffu), static_key_enabled(&rseq_debug_enabled)))
            ok = false;
    }
    if (!ok) {
        rseq_fail(t);
        force_sig(SIGSEGV);
    }
}

void __rseq_signal_deliver(int sig, pt_regs *regs)
{
    task_struct *t = current;
    u64 cs;
    bool ok = !rseq_read_cs(t, &cs);
    if (ok && cs && rseq_update_user_cs(t, regs, static_cast<unsigned long>(cs & 0xffffffffu), static_key_enabled(&rseq_debug_enabled)))
        ok = false;
    if (!ok) {
        rseq_fail(t);
        force_sigsegv(sig);
    }
    rseq_force_update();
}

void rseq_signal_deliver(ksignal *ksig, pt_regs *regs)
{
    if (current->rseq)
        __rseq_signal_deliver(ksig->sig, regs);
}

void __rseq_debug_syscall_return(pt_regs *regs)
{
    task_struct *t = current;
    u64 cs;
    if (!user_range(t->rseq + RSEQ_CS, 8) || rseq_read_cs(t, &cs)) {
        force_sig(SIGSEGV);
        return;
    }
    if (!cs)
        return;
    if ((cs >> 32) || (cs & 0xffffffffu) >= USER_END || rseq_update_user_cs(t, regs, static_cast<unsigned long>(cs), true))
        force_sig(SIGSEGV);
}

long sys_rseq(unsigned long rseq, u32 rseq_len, int flags, u32 sig)
{
    task_struct *t = current;
    if (flags & RSEQ_FLAG_UNREGISTER) {
        if (flags != RSEQ_FLAG_UNREGISTER)
            return -EINVAL;
        if (!t->rseq || t->rseq != rseq || t->rseq_len != rseq_len)
            return -EINVAL;
        if (t->rseq_sig != sig)
            return -EPERM;
        if (rseq_write_ids(t, 0, CPU_ID_UNINITIALIZED)) {
            force_sig(SIGSEGV);
            return -EFAULT;
        }
        unsigned long irq;
        local_irq_save(irq);
        rseq_reset(t);
        local_irq_restore(irq);
        return 0;
    }
    if (flags & ~RSEQ_FLAG_SLICE_EXT_DEFAULT_ON)
        return -EINVAL;
    if (t->rseq) {
        if (t->rseq != rseq || t->rseq_len != rseq_len)
            return -EINVAL;
        return t->rseq_sig == sig ? -EBUSY : -EPERM;
    }
    if (rseq_len < ORIG_RSEQ_SIZE)
        return -EINVAL;
    if (rseq_len == ORIG_RSEQ_SIZE) {
        if (rseq & (ORIG_RSEQ_SIZE - 1))
            return -EINVAL;
    } else {
        if (rseq & 63)
            return -EINVAL;
        if (rseq_len > USER_END)
            return -EFAULT;
    }
    if (!user_range(rseq, rseq_len))
        return -EFAULT;
    if (put_u64_at(rseq + RSEQ_CS, 0) || put_u32_at(rseq, RSEQ_FLAGS, 0) ||
        put_u32_at(rseq, RSEQ_CPU_ID_START, CPU_ID_UNINITIALIZED) || put_u32_at(rseq, RSEQ_CPU_ID, CPU_ID_UNINITIALIZED) ||
        put_u32_at(rseq, RSEQ_NODE_ID, 0) || put_u32_at(rseq, RSEQ_MM_CID, 0)) {
        force_sig(SIGSEGV);
        return -EFAULT;
    }
    t->rseq = rseq;
    t->rseq_len = rseq_len;
    t->rseq_sig = sig;
    t->rseq_flags[0] = 1;
    t->rseq_cpu_id = -1;
    rseq_force_update();
    return 0;
}

long sys_rseq(const pt_regs *r) { return sys_rseq(r->gpr[3], u32(r->gpr[4]), int(r->gpr[5]), u32(r->gpr[6])); }

} // namespace vorel

// membarrier: on one CPU every barrier the call asks for is already given by the system call
// itself, so the call records registrations, answers queries and refuses what was not registered.
// An address space's registration lives in its membarrier_state word; the run queue keeps a copy
// for the address space now running (the context switch refreshes it).
#include "sched.h"

#include <asm/ptrace.h>
#include <vorel/atomic.h>
#include <vorel/errno.h>
#include <vorel/membarrier.h>
#include <vorel/mutex.h>
#include <vorel/rseq.h>
#include <vorel/smp.h>

namespace vorel {

constexpr int MEMBARRIER_CMD_BITMASK = MEMBARRIER_CMD_GLOBAL | MEMBARRIER_CMD_GLOBAL_EXPEDITED |
    MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED | MEMBARRIER_CMD_PRIVATE_EXPEDITED |
    MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED | MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE |
    MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE | MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ |
    MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ | MEMBARRIER_CMD_GET_REGISTRATIONS;

// Serialises the sync-core command.
static DEFINE_MUTEX(membarrier_ipi_mutex);

// The instruction stream and memory order need nothing more on the CPU the call runs on.
void ipi_mb(void *) {}
void ipi_sync_core(void *) {}

void ipi_rseq(void *) { rseq_force_update(); }

static void set_rq_membarrier_state(u32 state)
{
    irq_save_guard g;
    WRITE_ONCE(this_rq()->membarrier_state, state);
}

void membarrier_exec_mmap(mm_struct *mm)
{
    atomic_set(&mm->membarrier_state, 0);
    set_rq_membarrier_state(0);
}

void membarrier_update_current_mm(mm_struct *next_mm)
{
    u32 state = next_mm ? u32(atomic_read(&next_mm->membarrier_state)) : 0;
    if (READ_ONCE(this_rq()->membarrier_state) == state)
        return;
    set_rq_membarrier_state(state);
}

static u32 mm_state(mm_struct *mm) { return u32(atomic_read(&mm->membarrier_state)); }

// The state bits first, then the ready bit: a command that sees ready finds the state set.
static int membarrier_register(mm_struct *mm, u32 ready, u32 state)
{
    if (mm_state(mm) & ready)
        return 0;
    atomic_or(int(state), &mm->membarrier_state);
    set_rq_membarrier_state(mm_state(mm));
    atomic_or(int(ready), &mm->membarrier_state);
    return 0;
}

static bool runs_mm(int cpu, void *info) { return cpu_rq(cpu)->curr->mm == info; }

static bool runs_mm_elsewhere(int cpu, void *info) { return cpu != int(smp_processor_id()) && runs_mm(cpu, info); }

static int membarrier_private_expedited(mm_struct *mm, u32 ready, smp_cond_func_t cond, smp_call_func_t func)
{
    if (!(mm_state(mm) & ready))
        return -EPERM;
    on_each_cpu_cond_mask(cond, func, mm, true, cpu_online_mask);
    return 0;
}

static int membarrier_get_registrations(mm_struct *mm)
{
    struct bits_cmd {
        u32 bits;
        int cmd;
    };
    static constexpr bits_cmd table[] = {
        {MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY | MEMBARRIER_STATE_GLOBAL_EXPEDITED,
         MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED},
        {MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY | MEMBARRIER_STATE_PRIVATE_EXPEDITED,
         MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED},
        {MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY | MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE,
         MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE},
        {MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ_READY | MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ,
         MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ},
    };
    u32 state = mm_state(mm), known = 0;
    int cmds = 0;
    for (const bits_cmd &e : table) {
        if (state & e.bits)
            cmds |= e.cmd;
        known |= e.bits;
    }
    WARN_ON_ONCE(state & ~known);
    return cmds;
}

long sys_membarrier(int cmd, unsigned int flags, int)
{
    if (cmd == MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ) {
        if (flags & ~unsigned(MEMBARRIER_CMD_FLAG_CPU))
            return -EINVAL;
    } else if (flags) {
        return -EINVAL;
    }
    switch (cmd) {
    case MEMBARRIER_CMD_QUERY:
        return MEMBARRIER_CMD_BITMASK;
    case MEMBARRIER_CMD_GLOBAL:
    case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
        return 0;
    default:
        break;
    }
    if (cmd < 0 || (cmd & (cmd - 1)) || !(cmd & MEMBARRIER_CMD_BITMASK))
        return -EINVAL;
    // Every other command reads or changes the caller's address space; a kernel thread has none.
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    switch (cmd) {
    case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
        return membarrier_register(mm, MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY, MEMBARRIER_STATE_GLOBAL_EXPEDITED);
    case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
        return membarrier_private_expedited(mm, MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY, runs_mm_elsewhere, ipi_mb);
    case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
        return membarrier_register(mm, MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY, MEMBARRIER_STATE_PRIVATE_EXPEDITED);
    case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE: {
        if (!(mm_state(mm) & MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY))
            return -EPERM;
        mutex_lock(&membarrier_ipi_mutex);
        on_each_cpu_cond_mask(runs_mm, ipi_sync_core, mm, true, cpu_online_mask);
        mutex_unlock(&membarrier_ipi_mutex);
        return 0;
    }
    case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
        return membarrier_register(mm, MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY,
                                   MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE | MEMBARRIER_STATE_PRIVATE_EXPEDITED);
    case MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ:
        // The caller restarts its own sequences on the way out; other CPUs running the address
        // space are asked to.
        return membarrier_private_expedited(mm, MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ_READY, runs_mm_elsewhere,
                                            ipi_rseq);
    case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ:
        return membarrier_register(mm, MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ_READY,
                                   MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ | MEMBARRIER_STATE_PRIVATE_EXPEDITED);
    case MEMBARRIER_CMD_GET_REGISTRATIONS:
        return membarrier_get_registrations(mm);
    }
    return -EINVAL;
}

long sys_membarrier(const pt_regs *regs)
{
    return sys_membarrier(int(regs->gpr[3]), unsigned(regs->gpr[4]), int(regs->gpr[5]));
}

} // namespace vorel

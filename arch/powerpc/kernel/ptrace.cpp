// The processor's side of process tracing: the user area (the register block, the MSR with the
// floating-point exception mode, the floating-point registers as 32-bit halves), the register
// block and floating-point requests, the data breakpoint and its hardware-debug requests, the
// register-set view (general and floating-point sets, also read by core dumps), the register
// names of the probes, and single and block stepping.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <vorel/errno.h>
#include <vorel/ptrace.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/thread_info.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// Reads and changes another task's saved processor state for a tracer. arch_ptrace sends the
// requests it knows to handlers and the rest to the generic ptrace_request. General registers pass
// through the same word helpers whether reached singly in the user area or as a whole set, so the
// limits on MSR and trap writes hold on both paths. Floating-point access first flushes the live
// registers into the thread, then works on that copy. Both ways of setting a data breakpoint share
// one slot, thread.hw_brk. Register-name lookups and the stepping switches stand apart, though
// stepping uses the MSR bits a tracer may also write.
template <typename T = void> T *uptr(unsigned long v) { return reinterpret_cast<T *>(v); }

constexpr unsigned long USER_END = 0xafc00000;
constexpr unsigned PT_MSR = 33, PT_MQ = 39, PT_TRAP = 40, PT_RESULT = 43,
                   PT_FPR0 = 48, PT_FPSCR_HI = 112, PT_FPSCR = 113;
constexpr unsigned GPR_WORDS = 44;   // the register block
constexpr unsigned GPR_ENTRIES = 48; // the general set: the block and 16 zero bytes
constexpr unsigned FPR_ENTRIES = 33;
// The only MSR bits a tracer may change; set_user_msr keeps the task's own value for the others.
constexpr unsigned long MSR_DEBUGCHANGE = MSR_SE | MSR_BE;

// The index counts 32-bit words, not bytes, and is not checked here: callers bound it and make
// sure the task has a register block.
unsigned long *reg_word(pt_regs *regs, unsigned idx) { return reinterpret_cast<unsigned long *>(regs) + idx; }

// The exception mode is kept outside the saved MSR and merged in for display only. Writing the
// value back does not store it, since set_user_msr drops those bits.
unsigned long get_user_msr(task_struct *task) { return task->thread.regs->msr | task->thread.fpexc_mode; }

void set_user_msr(task_struct *task, unsigned long msr)
{
    pt_regs *regs = task->thread.regs;
    regs->msr = (regs->msr & ~MSR_DEBUGCHANGE) | (msr & MSR_DEBUGCHANGE);
}

void set_user_trap(task_struct *task, unsigned long trap)
{
    pt_regs *regs = task->thread.regs;
    // The low 4 bits stay the kernel's own. With a saved trap of 0xc01, writing 0x300 gives 0x301.
    regs->trap = (trap & ~0xful) | (regs->trap & 0xf);
}

// A word of the register block as the user area shows it.
unsigned long ptrace_get_reg(task_struct *task, unsigned idx)
{
    if (idx == PT_MSR)
        return get_user_msr(task);
    return *reg_word(task->thread.regs, idx);
}

// A word of the block written as the user area and the general set allow: 0, or -EIO for the
// read-only words.
int ptrace_put_reg(task_struct *task, unsigned idx, unsigned long data)
{
    // Must come before the range test below: word 33 is also under PT_MQ and would otherwise be
    // stored whole, privilege bits included.
    if (idx == PT_MSR) {
        set_user_msr(task, data);
        return 0;
    }
    if (idx == PT_TRAP) {
        set_user_trap(task, data);
        return 0;
    }
    if (idx <= PT_MQ) {
        *reg_word(task->thread.regs, idx) = data;
        return 0;
    }
    return -EIO;
}

// Each 64-bit register takes two words, high half first: index 48 is the top of fpr[0], 49 its
// bottom, and 111 the bottom of fpr[31]. The caller flushes the live registers first.
u32 fp_word(task_struct *task, unsigned idx)
{
    thread_fp_state &fp = task->thread.fp_state;
    if (idx >= PT_FPR0 && idx < PT_FPSCR_HI) {
        u64 v = fp.fpr[(idx - PT_FPR0) / 2];
        return (idx - PT_FPR0) % 2 ? u32(v) : u32(v >> 32);
    }
    return idx == PT_FPSCR_HI ? u32(fp.fpscr >> 32) : u32(fp.fpscr);
}

// Replaces one half of a register and keeps the other, except for the low status word. To set both
// status halves, write word 112 after 113, because writing 113 clears what 112 stored.
void set_fp_word(task_struct *task, unsigned idx, u32 data)
{
    thread_fp_state &fp = task->thread.fp_state;
    if (idx >= PT_FPR0 && idx < PT_FPSCR_HI) {
        u64 &v = fp.fpr[(idx - PT_FPR0) / 2];
        v = (idx - PT_FPR0) % 2 ? (v & ~0xffffffffull) | data : (v & 0xffffffffull) | (u64(data) << 32);
    } else if (idx == PT_FPSCR_HI) {
        fp.fpscr = (fp.fpscr & 0xffffffffull) | (u64(data) << 32);
    } else {
        fp.fpscr = data; // the low word, the high one cleared
    }
}

int arch_ptrace_peekusr(task_struct *child, unsigned long addr, unsigned long data)
{
    if ((addr & 3) || !child->thread.regs)
        return -EIO;
    unsigned idx = unsigned(addr >> 2);
    // The address is a byte offset, so the last valid one is 452, word 113. Words 44 to 47 lie
    // between the register block and the floating-point area and hold nothing to read.
    if (addr >= 4ul * (PT_FPSCR + 1) || (idx > PT_RESULT && idx < PT_FPR0))
        return -EIO;
    unsigned long tmp;
    if (idx < PT_FPR0) {
        tmp = ptrace_get_reg(child, idx);
    } else {
        // The task's newest floating-point values may still be in the processor; without the flush
        // the saved copy read next could be stale.
        flush_fp_to_thread(child);
        tmp = fp_word(child, idx);
    }
    return copy_to_user(uptr(data), &tmp, sizeof tmp) ? -EFAULT : 0;
}

int arch_ptrace_pokeusr(task_struct *child, unsigned long addr, unsigned long data)
{
    if ((addr & 3) || !child->thread.regs)
        return -EIO;
    unsigned idx = unsigned(addr >> 2);
    // Stricter than the read side: words 41 to 43 can be read but not written.
    if (addr >= 4ul * (PT_FPSCR + 1) || (idx > PT_TRAP && idx < PT_FPR0))
        return -EIO;
    if (idx < PT_FPR0)
        return ptrace_put_reg(child, idx, data);
    // Flushing before the change matters twice: the untouched half and the other registers must be
    // current, and a later save of live registers must not overwrite the new value.
    flush_fp_to_thread(child);
    set_fp_word(child, idx, u32(data));
    return 0;
}

// ---- breakpoints ----

int ptrace_get_debugreg(task_struct *child, unsigned long addr, unsigned long data)
{
    // There is one breakpoint register, so only index 0 exists.
    if (addr)
        return -EINVAL;
    const arch_hw_breakpoint &b = child->thread.hw_brk;
    // The setters store addresses with the low 3 bits clear, which leaves room for the type bits
    // there.
    unsigned long v = b.address | (b.type & HW_BRK_TYPE_DABR);
    return copy_to_user(uptr(data), &v, sizeof v) ? -EFAULT : 0;
}

// Replaces whatever the slot holds, unlike ppc_set_hwdebug, which refuses an occupied one. A data
// word of 0 passes the checks and clears the breakpoint, even where the processor offers none.
int ptrace_set_debugreg(task_struct *child, unsigned long addr, unsigned long data)
{
    if (addr)
        return -EINVAL;
    if ((data & ~0x7ul) >= USER_END)
        return -EIO;
    // Only data breakpoints on translated addresses.
    if (data && !(data & HW_BRK_TYPE_TRANSLATE))
        return -EIO;
    if ((data & (HW_BRK_TYPE_READ | HW_BRK_TYPE_WRITE)) && !ppc_breakpoint_available())
        return -ENODEV;
    arch_hw_breakpoint b = {};
    // The low 3 bits of the request are type bits, not address: 0x10001006 watches the 8 bytes
    // from 0x10001000.
    b.address = data & ~0x7ul;
    b.type = u16((data & HW_BRK_TYPE_DABR) | 0x38);
    b.len = 8;
    b.hw_len = 8;
    child->thread.hw_brk = b;
    return 0;
}

struct ppc_hw_breakpoint {
    u32 version;
    u32 trigger_type;
    u32 addr_mode;
    u32 condition_mode;
    u64 addr;
    u64 addr2;
    u64 condition_value;
};
// The structure is copied raw from user memory, so its size and field order are part of the
// interface.
static_assert(sizeof(ppc_hw_breakpoint) == 40);

struct ppc_debug_info {
    u32 version;
    u32 num_instruction_bps;
    u32 num_data_bps;
    u32 num_condition_regs;
    u32 data_bp_alignment;
    u32 sizeof_condition;
    u64 features;
};
static_assert(sizeof(ppc_debug_info) == 32);

constexpr u32 TRIGGER_READ = 0x2, TRIGGER_WRITE = 0x4;

// Returns the handle 1 on success, the one value ppc_del_hwdebug accepts. Only a plain address
// match is supported: a range mode or a condition is refused, and addr2 and condition_value are
// not read.
long ppc_set_hwdebug(task_struct *child, const ppc_hw_breakpoint &bp)
{
    if (bp.version != 1)
        return -ENOTSUPP;
    if (!bp.trigger_type || (bp.trigger_type & ~(TRIGGER_READ | TRIGGER_WRITE)) || bp.condition_mode)
        return -EINVAL;
    // Compared at the full 64-bit width, before the address is narrowed below; 0x100000000 is
    // refused here rather than becoming 0.
    if (bp.addr >= USER_END)
        return -EIO;
    if (bp.addr_mode)
        return -EINVAL;
    arch_hw_breakpoint &cur = child->thread.hw_brk;
    // A zero address marks the slot as free, whichever request filled it.
    if (cur.address)
        return -ENOSPC;
    if (!ppc_breakpoint_available())
        return -ENODEV;
    arch_hw_breakpoint b = {};
    b.address = unsigned(bp.addr) & ~0x7ul;
    b.type = u16(0x3c | ((bp.trigger_type & TRIGGER_READ) ? HW_BRK_TYPE_READ : 0) |
                 ((bp.trigger_type & TRIGGER_WRITE) ? HW_BRK_TYPE_WRITE : 0));
    b.len = 8;
    b.hw_len = 8;
    cur = b;
    return 1;
}

long ppc_del_hwdebug(task_struct *child, unsigned long data)
{
    if (data != 1)
        return -EINVAL;
    arch_hw_breakpoint &b = child->thread.hw_brk;
    // A disabled breakpoint still counts as present even if its address is zero, so it can be
    // deleted.
    if (!b.address && !(b.flags & HW_BRK_FLAG_DISABLED))
        return -ENOENT;
    b.address = 0;
    b.type = 0;
    b.flags = 0;
    return 0;
}

// ---- the register sets ----

const user_regset native_regsets[] = {
    {1, GPR_ENTRIES, 4, 4, gpr_get, gpr_set},
    {2, FPR_ENTRIES, 8, 8, fpr_get, fpr_set},
};
// arch_ptrace picks the sets by position, 0 for general and 1 for floating-point, so the table's
// order must not change.
const user_regset_view user_ppc_native_view = {"ppc", native_regsets, 2, 20};

// The whole user block is copied in before the setter runs, so a faulting pointer returns -EFAULT
// with no register changed.
int copy_regset_from_user(task_struct *target, const user_regset *regset, unsigned int size, unsigned long data)
{
    void *buf = kmalloc(size, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int ret = copy_from_user(buf, uptr(data), size) ? -EFAULT : regset->set(target, regset, 0, size, buf);
    kfree(buf);
    return ret;
}

} // namespace

// Reads through ptrace_get_reg so that the MSR carries the exception mode here too. A buffer
// longer than the 192-byte set is filled out with zeros.
int gpr_get(task_struct *target, const user_regset *, void *to, unsigned int size)
{
    if (!target->thread.regs)
        return -EIO;
    u32 words[GPR_ENTRIES] = {};
    for (unsigned i = 0; i < GPR_WORDS; i++)
        words[i] = u32(ptrace_get_reg(target, i));
    unsigned n = size < sizeof words ? size : sizeof words;
    memcpy(to, words, n);
    if (size > n)
        memset(static_cast<char *>(to) + n, 0, size - n);
    return 0;
}

// pos and count are in bytes, and kbuf holds the data for pos, not for the start of the set. With
// pos 132 and count 8, the first word goes to the MSR and the second to word 34.
int gpr_set(task_struct *target, const user_regset *, unsigned int pos, unsigned int count, const void *kbuf)
{
    if (!target->thread.regs)
        return -EIO;
    const char *src = static_cast<const char *>(kbuf);
    // Whole words of the block: 0-32 and 34-39 as given, the MSR's stepping bits, the trap
    // number above its low 4 bits; the rest is ignored.
    for (unsigned off = pos; off + 4 <= pos + count && off < GPR_ENTRIES * 4; off += 4) {
        u32 w;
        memcpy(&w, src + (off - pos), 4);
        unsigned idx = off / 4;
        // Up to this index ptrace_put_reg cannot fail, so its result needs no check.
        if (idx <= PT_TRAP)
            ptrace_put_reg(target, idx, w);
    }
    return 0;
}

// Copies the saved state byte for byte, so the memory layout of thread_fp_state is what readers of
// the set see.
int fpr_get(task_struct *target, const user_regset *, void *to, unsigned int size)
{
    flush_fp_to_thread(target);
    const thread_fp_state &fp = target->thread.fp_state;
    unsigned n = size < sizeof fp ? size : sizeof fp;
    memcpy(to, &fp, n);
    if (size > n)
        memset(static_cast<char *>(to) + n, 0, size - n);
    return 0;
}

int fpr_set(task_struct *target, const user_regset *, unsigned int pos, unsigned int count, const void *kbuf)
{
    flush_fp_to_thread(target);
    thread_fp_state &fp = target->thread.fp_state;
    // Also keeps the subtraction below from wrapping round. Data past the end of the state is
    // ignored and still reported as success.
    if (pos >= sizeof fp)
        return 0;
    unsigned n = count < sizeof fp - pos ? count : unsigned(sizeof fp - pos);
    memcpy(reinterpret_cast<char *>(&fp) + pos, kbuf, n);
    return 0;
}

const user_regset_view *task_user_regset_view(task_struct *) { return &user_ppc_native_view; }

int regset_get(task_struct *target, const user_regset *regset, unsigned int size, void *to)
{
    unsigned max = regset->n * regset->size;
    if (size > max)
        size = max;
    return regset->regset_get(target, regset, to, size);
}

// On success returns the byte count, possibly less than asked, and the caller must kfree the
// buffer. On failure the buffer is already freed and *data is left unset.
int regset_get_alloc(task_struct *target, const user_regset *regset, unsigned int size, void **data)
{
    unsigned max = regset->n * regset->size;
    if (size > max)
        size = max;
    void *p = kzalloc(size ? size : 1, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    int ret = regset->regset_get(target, regset, p, size);
    if (ret) {
        kfree(p);
        return ret;
    }
    *data = p;
    return int(size);
}

// The unnamed offset argument is ignored: the copy starts at the beginning of the set.
int copy_regset_to_user(task_struct *target, const user_regset_view *view, unsigned int setno, unsigned int,
                        unsigned int size, void *data)
{
    void *buf;
    int ret = regset_get_alloc(target, &view->regsets[setno], size, &buf);
    if (ret < 0)
        return ret;
    ret = copy_to_user(data, buf, unsigned(ret)) ? -EFAULT : 0;
    kfree(buf);
    return ret;
}

long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data)
{
    const user_regset_view *view = task_user_regset_view(child);
    switch (request) {
    case PTRACE_PEEKUSR:
        return arch_ptrace_peekusr(child, addr, data);
    case PTRACE_POKEUSR:
        return arch_ptrace_pokeusr(child, addr, data);
    case PTRACE_GETREGS:
        // Asks for 176 bytes, the 44 words of the block, which leaves out the set's 16 zero bytes.
        return copy_regset_to_user(child, view, 0, 0, GPR_WORDS * 4, uptr(data));
    case PTRACE_SETREGS:
        return copy_regset_from_user(child, &view->regsets[0], GPR_WORDS * 4, data);
    case PTRACE_GETFPREGS:
        return copy_regset_to_user(child, view, 1, 0, FPR_ENTRIES * 8, uptr(data));
    case PTRACE_SETFPREGS:
        return copy_regset_from_user(child, &view->regsets[1], FPR_ENTRIES * 8, data);
    case PTRACE_GET_DEBUGREG:
        return ptrace_get_debugreg(child, addr, data);
    case PTRACE_SET_DEBUGREG:
        return ptrace_set_debugreg(child, addr, data);
    case PTRACE_GETHWDBGINFO: {
        ppc_debug_info info = {1, 0, ppc_breakpoint_available() ? 1u : 0u, 0, 4, 0, 0};
        return copy_to_user(uptr(data), &info, sizeof info) ? -EFAULT : 0;
    }
    case PTRACE_SETHWDEBUG: {
        ppc_hw_breakpoint bp;
        if (copy_from_user(&bp, uptr(data), sizeof bp))
            return -EFAULT;
        return ppc_set_hwdebug(child, bp);
    }
    case PTRACE_DELHWDEBUG:
        return ppc_del_hwdebug(child, data);
    default:
        return ptrace_request(child, request, addr, data);
    }
}

// ---- register names ----

namespace {

// Offsets are in bytes, 4 times the word index: "msr" at 132 is word 33. Word 34, at 136, has no
// name.
struct reg_name {
    const char *name;
    unsigned offset;
};
constexpr reg_name named_regs[] = {{"nip", 128}, {"msr", 132}, {"ctr", 140},  {"link", 144}, {"xer", 148},
                                   {"ccr", 152}, {"mq", 156},  {"trap", 160}, {"dar", 164},  {"dsisr", 168}};
const char *const gpr_names[32] = {"gpr0",  "gpr1",  "gpr2",  "gpr3",  "gpr4",  "gpr5",  "gpr6",  "gpr7",
                                   "gpr8",  "gpr9",  "gpr10", "gpr11", "gpr12", "gpr13", "gpr14", "gpr15",
                                   "gpr16", "gpr17", "gpr18", "gpr19", "gpr20", "gpr21", "gpr22", "gpr23",
                                   "gpr24", "gpr25", "gpr26", "gpr27", "gpr28", "gpr29", "gpr30", "gpr31"};

} // namespace

// Accepts both spellings of a general register: "gpr3" and "r3" each give 12.
int regs_query_register_offset(const char *name)
{
    for (const reg_name &r : named_regs)
        if (!strcmp(name, r.name))
            return int(r.offset);
    for (unsigned n = 0; n < 32; n++) {
        char alias[8];
        snprintf(alias, sizeof alias, "r%u", n);
        if (!strcmp(name, gpr_names[n]) || !strcmp(name, alias))
            return int(4 * n);
    }
    return -EINVAL;
}

// Gives the "gpr" spelling, not the short alias. An offset inside a word, such as 130, matches
// nothing and yields null.
const char *regs_query_register_name(unsigned int offset)
{
    if (offset < 128 && !(offset & 3))
        return gpr_names[offset / 4];
    for (const reg_name &r : named_regs)
        if (r.offset == offset)
            return r.name;
    return nullptr;
}

// ---- stepping ----

void user_enable_single_step(task_struct *task)
{
    // The two stepping bits are kept exclusive: each mode clears the other's, so the later call
    // wins. A task without a register block gets only the thread flag.
    if (pt_regs *regs = task->thread.regs)
        regs->msr = (regs->msr & ~MSR_BE) | MSR_SE;
    set_tsk_thread_flag(task, tif_singlestep);
}

void user_enable_block_step(task_struct *task)
{
    if (pt_regs *regs = task->thread.regs)
        regs->msr = (regs->msr & ~MSR_SE) | MSR_BE;
    set_tsk_thread_flag(task, tif_singlestep);
}

} // namespace vorel

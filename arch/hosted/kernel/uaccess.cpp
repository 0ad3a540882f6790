// User-memory access by software page-table walk (see asm/uaccess.h and hosted/uaccess.h).
#include <asm/layout.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/uaccess.h>
#include <hosted/cpu.h>
#include <hosted/memory.h>
#include <hosted/mmio.h>
#include <hosted/print.h>
#include <hosted/uaccess.h>
#include <vorel/errno.h>
#include <vorel/extable.h>
#include <vorel/sched.h>
#include <vorel/string.h>

// The layer's one exception-table entry.  The two labels are addresses only: a walked access
// "faults at" hosted_uaccess_insn and is fixed up when the fault path moves nip to
// hosted_uaccess_fixup.
__asm__(".pushsection __ex_table,\"aw\"\n"
        ".balign 4\n"
        ".long hosted_uaccess_insn - .\n"
        ".long hosted_uaccess_fixup - .\n"
        ".popsection\n"
        ".pushsection .text.hosted_uaccess,\"ax\"\n"
        ".globl hosted_uaccess_insn\n"
        "hosted_uaccess_insn: nop\n"
        ".globl hosted_uaccess_fixup\n"
        "hosted_uaccess_fixup: nop\n"
        ".popsection\n");

// The bounds of the program image, from the host linker.
extern "C" const char __executable_start[], end[];

namespace vorel {

constinit hosted_fault_handler_t hosted_page_fault_handler = nullptr;

namespace {

constexpr u32 DSISR_NOHPTE = 0x40000000;
constexpr u32 DSISR_PROTFAULT = 0x08000000;
constexpr u32 DSISR_ISSTORE = 0x02000000;
constexpr u32 TRAP_DSI = 0x300;
constexpr u32 TRAP_ISI = 0x400;
// A fault handler that returns without resolving the access or fixing it up would make the
// access fault forever.
constexpr unsigned FAULT_RETRY_LIMIT = 64;

// Whether a PTE allows the access.
bool pte_allows(u32 pte, hosted_access kind, bool user_mode)
{
    if (!(pte & _PAGE_PRESENT))
        return false;
    switch (kind) {
    case hosted_access::load:
        return pte & _PAGE_READ;
    case hosted_access::store:
        return (pte & (_PAGE_READ | _PAGE_RW)) == (_PAGE_READ | _PAGE_RW);
    case hosted_access::fetch:
        return pte & (user_mode ? _PAGE_EXEC | _PAGE_READ : _PAGE_EXEC);
    }
    return false;
}

// 0 when the access may go on (pa set); otherwise the DSISR of the fault (for a fetch, the
// SRR1 bits an instruction-access fault reports).
u32 walk(u32 ua, hosted_access kind, bool user_mode, u32 *pa)
{
    bool store = kind == hosted_access::store;
    u32 st = store ? DSISR_ISSTORE : 0;
    if (ua >= user_addr_limit) {
        if (user_mode)
            return DSISR_NOHPTE | st; // user mode never reaches kernel addresses
        return hosted_kernel_translate(ua, pa) && hosted_phys_is_ram(*pa, 1) ? 0 : (DSISR_NOHPTE | st);
    }
    auto *dir = reinterpret_cast<const u32 *>(current->thread.pgdir);
    if (!dir)
        return DSISR_NOHPTE | st;
    u32 table = dir[ua >> PGDIR_SHIFT] & PTE_RPN_MASK;
    if (!table)
        return DSISR_NOHPTE | st;
    if (!hosted_phys_is_ram(table, PAGE_SIZE))
        hosted_fatal("a page directory entry points outside RAM:", table, true);
    auto *ptep = static_cast<volatile u32 *>(__va(table)) + ((ua >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
    u32 pte = *ptep;
    if (!pte_allows(pte, kind, user_mode))
        return ((pte & _PAGE_PRESENT) ? DSISR_PROTFAULT : DSISR_NOHPTE) | st;
    *ptep = pte | _PAGE_ACCESSED | (store ? _PAGE_DIRTY : 0);
    *pa = (pte & PTE_RPN_MASK) | (ua & ~PAGE_MASK);
    if (!hosted_phys_is_ram(*pa & PAGE_MASK, PAGE_SIZE))
        hosted_fatal("a user page maps a physical address outside RAM:", *pa, true);
    return 0;
}

// The access exception of a walked access.  Returns true when the access is to be retried,
// false when it was fixed up.
bool fault(u32 ua, hosted_access kind, u32 dsisr, bool user_mode)
{
    u32 msr = hosted_cpu.msr;
    bool fetch = kind == hosted_access::fetch;
    pt_regs regs{};
    regs.gpr[1] = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    regs.nip = fetch ? ua : reinterpret_cast<unsigned long>(hosted_uaccess_insn);
    regs.msr = user_mode ? (msr | MSR_PR) : msr;
    regs.trap = fetch ? TRAP_ISI : TRAP_DSI;
    regs.dar = ua;
    regs.dsisr = dsisr;
    if (!fetch) {
        hosted_cpu.spr[SPRN_DAR] = ua;
        hosted_cpu.spr[SPRN_DSISR] = dsisr;
    }
    hosted_cpu.msr = MSR_KERNEL; // the entry clears EE; the handler enables it if it may
    // With page faults disabled or in atomic context a kernel access is only fixed up.
    if (hosted_page_fault_handler && (user_mode || !faulthandler_disabled())) {
        hosted_page_fault_handler(&regs);
    } else if (!user_mode && fetch) {
        hosted_fatal("kernel instruction fetch fault with no handler at", ua, true);
    } else if (!user_mode) {
        unsigned long fix = hosted_search_exception_table(regs.nip);
        if (!fix)
            hosted_fatal("kernel data access fault with no fix-up at", regs.nip, true);
        regs.nip = fix;
    }
    hosted_cpu.msr = u32(regs.msr) & ~MSR_PR;
    if (regs.nip == reinterpret_cast<unsigned long>(hosted_uaccess_fixup))
        return false;
    if ((user_mode || fetch) && !hosted_page_fault_handler)
        return false;
    return true;
}

} // namespace

unsigned long hosted_search_exception_table(unsigned long addr)
{
    const exception_table_entry *e = search_exception_tables(addr);
    return e ? ex_to_fixup(e) : 0;
}

void *hosted_user_translate(u32 ua, hosted_access kind, bool user_mode)
{
    for (unsigned tries = 0;; tries++) {
        u32 pa;
        u32 dsisr = walk(ua, kind, user_mode, &pa);
        if (!dsisr)
            return __va(pa);
        // A user program's access or any fetch that the handler did not resolve ends here (the
        // handler has sent the signal or oopsed); a kernel data access must be resolved or
        // fixed up.
        if ((user_mode || kind == hosted_access::fetch) && tries == 1)
            return nullptr;
        if (tries == FAULT_RETRY_LIMIT)
            hosted_fatal("the page-fault handler neither resolved nor fixed up a user access at", ua, true);
        if (!fault(ua, kind, dsisr, user_mode))
            return nullptr;
    }
}

namespace {

// Addresses below the kernel window are walked: user addresses through the current task's
// page tables, and those from the user limit up (where a clamped user pointer points, and the
// module area) through the kernel's translation, so that they fault when nothing maps them.
inline bool walked(uintptr_t p) { return p < PAGE_OFFSET; }

// Host address of the byte at p: a walked address is translated; an address in the kernel
// window is used as it is.
inline u8 *resolve(uintptr_t p, bool store)
{
    if (walked(p))
        return static_cast<u8 *>(hosted_user_translate(u32(p), store ? hosted_access::store : hosted_access::load, false));
    return reinterpret_cast<u8 *>(p);
}

inline unsigned long to_page_end(uintptr_t p) { return PAGE_SIZE - (p & (PAGE_SIZE - 1)); }

// The bytes from p that a copy may take in one step: up to the page end of a walked address.
inline unsigned long step_limit(uintptr_t p, unsigned long n, bool walk)
{
    return walk && to_page_end(p) < n ? to_page_end(p) : n;
}
inline unsigned long step_limit(uintptr_t p, unsigned long n) { return step_limit(p, n, walked(p)); }

// The kernel's own static data lies in the host program's image, below the kernel window.
inline bool in_image(uintptr_t p)
{
    return p >= reinterpret_cast<uintptr_t>(__executable_start) && p < reinterpret_cast<uintptr_t>(end);
}

} // namespace

unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n)
{
    auto d = reinterpret_cast<uintptr_t>(to), s = reinterpret_cast<uintptr_t>(from);
    // One end is user memory and the other the kernel's.  When both lie below the kernel
    // window, the one in the program image is the kernel's static data (a string or table of
    // the image copied out, a static buffer filled): it is used in place, not walked.
    bool walk_d = walked(d), walk_s = walked(s);
    if (walk_d && walk_s) {
        if (in_image(s))
            walk_s = false;
        else if (in_image(d))
            walk_d = false;
    }
    while (n) {
        unsigned long chunk = step_limit(d, step_limit(s, n, walk_s), walk_d);
        const u8 *hs = walk_s ? resolve(s, false) : reinterpret_cast<const u8 *>(s);
        if (!hs)
            return n;
        u8 *hd = walk_d ? resolve(d, true) : reinterpret_cast<u8 *>(d);
        if (!hd)
            return n;
        memcpy(hd, hs, chunk);
        d += chunk;
        s += chunk;
        n -= chunk;
    }
    return 0;
}

unsigned long __copy_user_pieces(const user_copy_piece *p, unsigned long count)
{
    for (unsigned long i = 0; i < count; i++) {
        if (unsigned long left = __copy_tofrom_user(p[i].to, p[i].from, p[i].n)) {
            while (++i < count)
                left += p[i].n;
            return left;
        }
    }
    return 0;
}

unsigned long __arch_clear_user(void *addr, unsigned long n)
{
    if (!access_ok(addr, n))
        return n;
    auto d = reinterpret_cast<uintptr_t>(addr);
    while (n) {
        unsigned long chunk = step_limit(d, n);
        u8 *hd = resolve(d, true);
        if (!hd)
            return n;
        memset(hd, 0, chunk);
        d += chunk;
        n -= chunk;
    }
    return 0;
}

int __get_user_word(u32 *val, const void *uaddr, unsigned size)
{
    auto p = reinterpret_cast<uintptr_t>(uaddr);
    if ((size != 1 && size != 2 && size != 4) || (p & (size - 1)))
        hosted_fatal("a user word access must be naturally aligned and 1, 2 or 4 bytes at", p, true);
    const u8 *h = resolve(p, false);
    if (!h)
        return -EFAULT;
    *val = size == 1 ? *h : size == 2 ? *reinterpret_cast<const u16 *>(h) : *reinterpret_cast<const u32 *>(h);
    return 0;
}

int __put_user_word(u32 val, void *uaddr, unsigned size)
{
    auto p = reinterpret_cast<uintptr_t>(uaddr);
    if ((size != 1 && size != 2 && size != 4) || (p & (size - 1)))
        hosted_fatal("a user word access must be naturally aligned and 1, 2 or 4 bytes at", p, true);
    u8 *h = resolve(p, true);
    if (!h)
        return -EFAULT;
    if (size == 1)
        *h = u8(val);
    else if (size == 2)
        *reinterpret_cast<u16 *>(h) = u16(val);
    else
        *reinterpret_cast<u32 *>(h) = val;
    return 0;
}

namespace {

// Host address of the byte at a for a nofault access, or nullptr when the access faults: a
// walked address takes the fault path (which only fixes up while faults are disabled); in the
// kernel window only mapped RAM can be reached.
u8 *nofault_byte(uintptr_t a, bool store)
{
    if (walked(a))
        return resolve(a, store);
    u32 pa;
    if (hosted_kernel_translate(u32(a), &pa) && hosted_phys_is_ram(pa, 1))
        return static_cast<u8 *>(__va(pa));
    return nullptr;
}

// Translates all size bytes first, so that a fault leaves nothing half done.
bool nofault_bytes(u8 *out[4], const void *p, unsigned size, bool store)
{
    if (size != 1 && size != 2 && size != 4)
        hosted_fatal("a nofault access is 1, 2 or 4 bytes, not", size, true);
    for (unsigned i = 0; i < size; i++)
        if (!(out[i] = nofault_byte(reinterpret_cast<uintptr_t>(p) + i, store)))
            return false;
    return true;
}

} // namespace

int __get_kernel_nofault(void *dst, const void *src, unsigned size)
{
    u8 *h[4];
    if (!nofault_bytes(h, src, size, false))
        return -EFAULT;
    for (unsigned i = 0; i < size; i++)
        static_cast<u8 *>(dst)[i] = *h[i];
    return 0;
}

int __put_kernel_nofault(void *dst, const void *src, unsigned size)
{
    u8 *h[4];
    if (!nofault_bytes(h, dst, size, true))
        return -EFAULT;
    for (unsigned i = 0; i < size; i++)
        *h[i] = static_cast<const u8 *>(src)[i];
    return 0;
}

} // namespace vorel

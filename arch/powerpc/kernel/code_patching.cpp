// Branch encoding and instruction patching.  Kernel text is writable through the linear map, so
// a patch is one aligned word store followed by dcbst/sync/icbi/sync/isync on it; a concurrent
// fetch sees the old or the new word.  Runs of instructions are written through the text-poke
// area once start-up has made it: a page of kernel virtual space whose PTE points at the
// target's page only while the run is copied, with interrupts off.
#include <asm/cacheflush.h>
#include <asm/code_patching.h>
#include <asm/irqflags.h>
#include <asm/mmu_32.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/tlbflush.h>
#include <vorel/bug.h>
#include <vorel/cpuhotplug.h>
#include <vorel/errno.h>
#include <vorel/jump_label.h>
#include <vorel/uaccess.h>
#include <vorel/vmalloc.h>

namespace vorel {

static bool in_range(long off, long lo, long hi) { return off >= lo && off <= hi && (off & 3) == 0; }

int create_branch(u32 *instr, const u32 *addr, unsigned long target, unsigned long flags)
{
    *instr = 0;
    long off = long(target);
    if (!(flags & BRANCH_ABSOLUTE))
        off = long(target - reinterpret_cast<unsigned long>(addr));
    if (!in_range(off, -0x2000000, 0x1fffffc))
        return 1;
    *instr = PPC_INST_BRANCH | (u32(off) & 0x3fffffc) | u32(flags & 3);
    return 0;
}

int create_cond_branch(u32 *instr, const u32 *addr, unsigned long target, unsigned long flags)
{
    *instr = 0;
    long off = long(target);
    if (!(flags & BRANCH_ABSOLUTE))
        off = long(target - reinterpret_cast<unsigned long>(addr));
    if (!in_range(off, -0x8000, 0x7ffc))
        return 1;
    *instr = PPC_INST_BRANCH_COND | u32(flags & 0x03ff0003) | (u32(off) & 0xfffc);
    return 0;
}

static u32 opcode(u32 instr) { return instr >> 26; }

bool is_conditional_branch(u32 instr)
{
    if (opcode(instr) == 16)
        return true;
    if (opcode(instr) == 19) {
        u32 xo = (instr >> 1) & 0x3ff;
        return xo == 16 || xo == 528 || xo == 560;
    }
    return false;
}

bool instr_is_relative_branch(u32 instr)
{
    if (instr & 0x2) // AA
        return false;
    return (instr & 0xf4000000) == 0x40000000;
}

bool instr_is_relative_link_branch(u32 instr) { return instr_is_relative_branch(instr) && (instr & 1); }

unsigned long branch_target(const u32 *addr)
{
    u32 instr = *addr;
    long disp;
    if (opcode(instr) == 18) {
        disp = instr & 0x3fffffc;
        if (disp & 0x2000000)
            disp -= 0x4000000;
    } else if (opcode(instr) == 16) {
        disp = instr & 0xfffc;
        if (disp & 0x8000)
            disp -= 0x10000;
    } else {
        return 0;
    }
    if (instr & 0x2)
        return (unsigned long)disp;
    return reinterpret_cast<unsigned long>(addr) + (unsigned long)disp;
}

int translate_branch(u32 *instr, const u32 *dest, const u32 *src)
{
    unsigned long target = branch_target(src);
    u32 s = *src;
    if (opcode(s) == 18)
        return create_branch(instr, dest, target, s & 3);
    if (opcode(s) == 16)
        return create_cond_branch(instr, dest, target, s & 0x03ff0003);
    *instr = 0;
    return 1;
}

int raw_patch_instruction(u32 *addr, u32 instr)
{
    if (patch_store_word(addr, instr)) {
        ppc_sync();
        return -1;
    }
    dcbst(addr);
    ppc_sync();
    icbi(addr);
    ppc_sync();
    ppc_isync();
    return 0;
}

int patch_instruction(u32 *addr, u32 instr) { return raw_patch_instruction(addr, instr); }

int patch_branch(u32 *addr, unsigned long target, unsigned long flags)
{
    u32 instr;
    if (create_branch(&instr, addr, target, flags))
        return -ERANGE;
    return patch_instruction(addr, instr);
}

// The text-poke area of the one CPU: its kernel virtual area, the address and its PTE.
constinit vm_area *text_poke_area = nullptr;
constinit unsigned long text_poke_addr = 0;
constinit u32 *text_poke_ptep = nullptr;
DEFINE_STATIC_KEY_FALSE(poking_init_done);

namespace {

constexpr u32 TEXT_POKE_PROT = 0x595; // read, write, accessed, dirty, coherent

void set_poke_records(vm_area *area, unsigned long addr, u32 *ptep)
{
    unsigned long flags = arch_local_irq_save();
    text_poke_area = area;
    text_poke_addr = addr;
    text_poke_ptep = ptep;
    arch_local_irq_restore(flags);
}

} // namespace

void flush_range(unsigned long start, unsigned long end) { flush_tlb_kernel_range(start, end); }

int text_area_cpu_up(unsigned int cpu)
{
    vm_area *area = get_vm_area(PAGE_SIZE, 0);
    if (!area) {
        WARN_ONCE(1, "Failed to create text area for cpu %d\n", int(cpu));
        return -1;
    }
    auto addr = reinterpret_cast<unsigned long>(area->addr);
    // Mapping the zero page makes the area's page table exist; the entry is cleared again.
    int err = map_kernel_page(addr, __pa(zero_page_address()), TEXT_POKE_PROT);
    if (err) {
        free_vm_area(area);
        return err;
    }
    u32 *pmd = pmd_off_k(addr);
    if (WARN_ON(pmd_none(*pmd))) {
        free_vm_area(area);
        return -ENOMEM;
    }
    u32 *ptep = pte_offset_kernel(pmd, addr);
    WARN_ON(!pte_present(*ptep));
    ptep_get_and_clear_kernel(addr, ptep);
    flush_range(addr, addr + PAGE_SIZE);
    set_poke_records(area, addr, ptep);
    return 0;
}

int text_area_cpu_down(unsigned int)
{
    free_vm_area(text_poke_area);
    set_poke_records(nullptr, 0, nullptr);
    return 0;
}

void poking_init()
{
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "powerpc/text_poke:online", text_area_cpu_up, text_area_cpu_down);
    WARN_ON(ret < 0);
    static_branch_enable(&poking_init_done);
}

unsigned long get_patch_pfn(const void *addr)
{
    if (is_vmalloc_or_module_addr(addr))
        return vmalloc_to_pfn(addr);
    return __pa(addr) >> PAGE_SHIFT;
}

// One piece within a page: the poke PTE points at the target's page while the piece is
// written through it, then is cleared again (keeping its hash-table bit) and flushed.
static int patch_piece(u32 *addr, const u32 *code, size_t len, bool repeat)
{
    unsigned long flags = arch_local_irq_save();
    unsigned long alias = text_poke_addr;
    set_pte_at(&init_mm, alias, text_poke_ptep, pfn_pte(get_patch_pfn(addr), TEXT_POKE_PROT));
    auto *patch = reinterpret_cast<u32 *>(alias + (reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK));
    long err = 0;
    if (repeat) {
        for (size_t i = 0; i < len / 4 && !err; i++)
            err = copy_to_kernel_nofault(patch + i, code, 4);
    } else {
        err = copy_to_kernel_nofault(patch, code, len);
    }
    auto p = reinterpret_cast<unsigned long>(patch);
    flush_icache_range(p, p + len);
    ptep_get_and_clear_kernel(alias, text_poke_ptep);
    flush_range(alias, alias + PAGE_SIZE);
    arch_local_irq_restore(flags);
    return int(err);
}

int patch_instructions(u32 *addr, const u32 *code, size_t len, bool repeat)
{
    while (len) {
        size_t room = PAGE_SIZE - (reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK);
        size_t piece = len < room ? len : room;
        int err = 0;
        if (static_branch_likely(&poking_init_done) && text_poke_ptep) {
            err = patch_piece(addr, code, piece, repeat);
        } else {
            // Before the area exists: through the linear map, word by word.
            for (size_t i = 0; i < piece / 4 && !err; i++)
                err = raw_patch_instruction(addr + i, repeat ? code[0] : code[i]);
        }
        if (err)
            return err;
        addr += piece / 4;
        if (!repeat)
            code += piece / 4;
        len -= piece;
    }
    return 0;
}

int modify_instruction(u32 *addr, u32 clr, u32 set) { return patch_instruction(addr, (*addr & ~clr) | set); }

int modify_instruction_site(const s32 *site, u32 clr, u32 set)
{
    u32 *addr = reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(site) + *site);
    return modify_instruction(addr, clr, set);
}

} // namespace vorel

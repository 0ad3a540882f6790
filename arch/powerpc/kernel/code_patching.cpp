// Branch encoding and instruction patching.  Kernel text is writable through the linear map, so
// a patch is one aligned word store followed by dcbst/sync/icbi/sync/isync on it; a concurrent
// fetch sees the old or the new word.  Patching through a temporary mapping needs kernel
// virtual areas and is not used yet: boot-time patching writes through the linear map.
#include <asm/code_patching.h>
#include <asm/reg.h>
#include <vorel/errno.h>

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
    // Kernel text is mapped writable; a store that faults would be caught by the exception
    // table once exceptions are handled.
    *reinterpret_cast<volatile u32 *>(addr) = instr;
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

int patch_instructions(u32 *addr, const u32 *code, size_t len, bool repeat)
{
    // Through the linear map, word by word; each word is synchronised with instruction fetch.
    size_t words = len / 4;
    for (size_t i = 0; i < words; i++) {
        int err = raw_patch_instruction(addr + i, repeat ? code[0] : code[i]);
        if (err)
            return err;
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

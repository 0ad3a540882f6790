// Linking a module into the running kernel on 32-bit PowerPC: the call-stub sections ".plt"
// and ".init.plt" sized for every distinct far-call target, the relocations with addends, and
// the feature fix-ups of the module's alternative code.  Module memory holds the target's
// big-endian words in both builds: words are read and written in that order.
#include <asm/code_patching.h>
#include <asm/cputable.h>
#include <vorel/errno.h>
#include <vorel/module.h>
#include <vorel/moduleloader.h>
#include <vorel/printk.h>
#include <vorel/sort.h>
#include <vorel/string.h>

namespace vorel {

// One stub: lis r12,ha; addi r12,r12,lo; mtctr r12; bctr.  A first word of 0 is a free slot.
struct plt_entry {
    u32 jump[4];
};
static_assert(sizeof(plt_entry) == 16);

constexpr u32 PPC_LIS_R12 = 0x3d800000, PPC_ADDI_R12 = 0x398c0000, PPC_MTCTR_R12 = 0x7d8903a6,
              PPC_BCTR = 0x4e800420;

static u32 rel_sym(const elf32_rela *r) { return r->r_info.to_cpu() >> 8; }
static u32 rel_type(const elf32_rela *r) { return r->r_info.to_cpu() & 0xff; }

// Entries sorted in descending order of r_info and then r_addend: equal calls become adjacent.
static int relacmp(const void *a, const void *b)
{
    auto *x = static_cast<const elf32_rela *>(a), *y = static_cast<const elf32_rela *>(b);
    u32 xi = x->r_info.to_cpu(), yi = y->r_info.to_cpu();
    if (xi != yi)
        return xi < yi ? 1 : -1;
    s32 xa = s32(x->r_addend.to_cpu()), ya = s32(y->r_addend.to_cpu());
    if (xa != ya)
        return xa < ya ? 1 : -1;
    return 0;
}

// Distinct (symbol, addend) pairs of the 24-bit branches of the (sorted) entries.
static unsigned count_relocs(const elf32_rela *rela, unsigned num)
{
    unsigned ret = 0;
    u32 sym = 0;
    s32 addend = 0;
    for (unsigned i = 0; i < num; i++) {
        if (rel_type(&rela[i]) != R_PPC_REL24)
            continue;
        if (rel_sym(&rela[i]) != sym || s32(rela[i].r_addend.to_cpu()) != addend) {
            ret++;
            sym = rel_sym(&rela[i]);
            addend = s32(rela[i].r_addend.to_cpu());
        }
    }
    return ret;
}

// Stub bytes needed by the relocation sections whose target is placed in the init regions
// (init set) or the core ones: the target's name starts with ".init" exactly then, the rule the
// layout places sections by.
static u32 get_plt_size(const elf32_hdr *hdr, elf32_shdr *sechdrs, const char *secstrings, bool is_init)
{
    u32 ret = 0;
    const unsigned shnum = hdr->e_shnum.to_cpu();
    for (unsigned i = 1; i < shnum; i++) {
        elf32_shdr *s = &sechdrs[i];
        if (s->sh_type.to_cpu() != SHT_RELA)
            continue;
        unsigned target = s->sh_info.to_cpu();
        if (target >= shnum)
            continue;
        const char *tname = secstrings + sechdrs[target].sh_name.to_cpu();
        if (strstr(secstrings + s->sh_name.to_cpu(), ".debug") || (strncmp(tname, ".init", 5) == 0) != is_init)
            continue;
        auto *rela = reinterpret_cast<elf32_rela *>(uintptr_t(s->sh_addr.to_cpu()));
        unsigned num = s->sh_size.to_cpu() / sizeof(elf32_rela);
        sort(rela, num, sizeof(elf32_rela), relacmp, nullptr);
        ret += count_relocs(rela, num) * sizeof(plt_entry);
    }
    return ret;
}

int module_frob_arch_sections(elf32_hdr *hdr, elf32_shdr *sechdrs, const char *secstrings, module *mod)
{
    mod->arch.core_plt_section = mod->arch.init_plt_section = 0;
    const unsigned shnum = hdr->e_shnum.to_cpu();
    for (unsigned i = 0; i < shnum; i++) {
        const char *name = secstrings + sechdrs[i].sh_name.to_cpu();
        if (!strcmp(name, ".init.plt"))
            mod->arch.init_plt_section = i;
        else if (!strcmp(name, ".plt"))
            mod->arch.core_plt_section = i;
    }
    if (!mod->arch.core_plt_section || !mod->arch.init_plt_section) {
        pr_err("module_32: Module doesn't contain .plt or .init.plt sections.\n");
        return -ENOEXEC;
    }
    // The stub sections become no-bits sections of a new size: one the checks found as a
    // table of the file (symbols, strings, relocations) would change under its readers.
    const unsigned stubs[] = {mod->arch.core_plt_section, mod->arch.init_plt_section};
    for (unsigned idx : stubs) {
        u32 type = sechdrs[idx].sh_type.to_cpu();
        if (type != SHT_PROGBITS && type != SHT_NOBITS) {
            pr_err("module_32: stub section %u has type %u\n", idx, type);
            return -ENOEXEC;
        }
    }
    // The stubs are written here, never read from the file: whatever type a linker gave the
    // sections, they start zeroed, so the grown size never reaches past the image.
    sechdrs[mod->arch.core_plt_section].sh_type = cpu_to_be32(SHT_NOBITS);
    sechdrs[mod->arch.init_plt_section].sh_type = cpu_to_be32(SHT_NOBITS);
    sechdrs[mod->arch.core_plt_section].sh_size = cpu_to_be32(get_plt_size(hdr, sechdrs, secstrings, false));
    sechdrs[mod->arch.init_plt_section].sh_size = cpu_to_be32(get_plt_size(hdr, sechdrs, secstrings, true));
    return 0;
}

static u32 read_word(const void *p) { return get_unaligned_be32(p); }

// Writes an instruction word in the module's byte order through the patching service.
static int patch_word(void *p, u32 word) { return patch_instruction(static_cast<u32 *>(p), cpu_to_be32(word).raw); }

static bool in_core(const module *mod, unsigned long addr)
{
    static const int core[] = {MOD_TEXT, MOD_DATA, MOD_RODATA, MOD_RO_AFTER_INIT};
    for (int t : core) {
        unsigned long base = reinterpret_cast<unsigned long>(mod->mem[t].base);
        if (base && addr - base < mod->mem[t].size)
            return true;
    }
    return false;
}

// The stub for value, reused or made in the first free slot: its address, 0 when the section
// has no room left (-ENOEXEC), or -EFAULT through *err.
static unsigned long do_plt_call(unsigned long location, u32 value, const elf32_shdr *sechdrs, module *mod,
                                 int *err)
{
    const elf32_shdr *plt = &sechdrs[in_core(mod, location) ? mod->arch.core_plt_section : mod->arch.init_plt_section];
    // A stub section the layout left out of the regions has no memory to hold stubs.
    if (plt->sh_entsize.to_cpu() == SH_ENTSIZE_UNPLACED) {
        pr_err("module_32: %s: call stub section is not in the module's memory\n", mod->name);
        *err = -ENOEXEC;
        return 0;
    }
    auto *entry = reinterpret_cast<plt_entry *>(uintptr_t(plt->sh_addr.to_cpu()));
    unsigned slots = plt->sh_size.to_cpu() / sizeof(plt_entry);
    const u32 lis = PPC_LIS_R12 | (((value + 0x8000) >> 16) & 0xffff), addi = PPC_ADDI_R12 | (value & 0xffff);
    unsigned i = 0;
    for (; i < slots && read_word(&entry[i].jump[0]); i++)
        if (read_word(&entry[i].jump[0]) == lis && read_word(&entry[i].jump[1]) == addi)
            return reinterpret_cast<unsigned long>(&entry[i]);
    if (i == slots) {
        pr_err("module_32: %s: no room for a call stub\n", mod->name);
        *err = -ENOEXEC;
        return 0;
    }
    const u32 words[4] = {lis, addi, PPC_MTCTR_R12, PPC_BCTR};
    for (int w = 0; w < 4; w++) {
        if (patch_word(&entry[i].jump[w], words[w])) {
            *err = -EFAULT;
            return 0;
        }
    }
    return reinterpret_cast<unsigned long>(&entry[i]);
}

int apply_relocate_add(elf32_shdr *sechdrs, const char *strtab, unsigned symindex, unsigned relsec, module *mod)
{
    const elf32_shdr *rel = &sechdrs[relsec];
    const elf32_shdr *target = &sechdrs[rel->sh_info.to_cpu()];
    const elf32_shdr *symsec = &sechdrs[symindex];
    const auto *rela = reinterpret_cast<const elf32_rela *>(uintptr_t(rel->sh_addr.to_cpu()));
    const auto *syms = reinterpret_cast<const elf32_sym *>(uintptr_t(symsec->sh_addr.to_cpu()));
    const unsigned num = rel->sh_size.to_cpu() / sizeof(elf32_rela);
    const unsigned nsyms = symsec->sh_size.to_cpu() / sizeof(elf32_sym);
    const u32 target_size = target->sh_size.to_cpu();

    // Every entry names a symbol and a word inside its section before anything is stored.
    for (unsigned i = 0; i < num; i++) {
        u32 off = rela[i].r_offset.to_cpu();
        if (rel_sym(&rela[i]) >= nsyms || off > target_size || target_size - off < 4) {
            pr_err("module_32: %s: relocation %u out of range\n", mod->name, i);
            return -ENOEXEC;
        }
    }
    for (unsigned i = 0; i < num; i++) {
        unsigned long location = target->sh_addr.to_cpu() + rela[i].r_offset.to_cpu();
        void *loc = reinterpret_cast<void *>(location);
        u32 value = syms[rel_sym(&rela[i])].st_value.to_cpu() + rela[i].r_addend.to_cpu();
        void *insn = reinterpret_cast<void *>(location & ~3ul);
        switch (rel_type(&rela[i])) {
        case R_PPC_ADDR32:
            put_unaligned_be32(value, loc);
            break;
        case R_PPC_ADDR16_LO:
        case R_PPC_ADDR16_HI:
        case R_PPC_ADDR16_HA: {
            u32 half = rel_type(&rela[i]) == R_PPC_ADDR16_LO   ? value & 0xffff
                       : rel_type(&rela[i]) == R_PPC_ADDR16_HI ? value >> 16
                                                               : ((value + 0x8000) >> 16) & 0xffff;
            if (patch_word(insn, (read_word(insn) & 0xffff0000) | half))
                return -EFAULT;
            break;
        }
        case R_PPC_REL24: {
            s32 distance = s32(value - u32(location));
            if (distance < -0x2000000 || distance >= 0x2000000) {
                int err = 0;
                value = u32(do_plt_call(location, value, sechdrs, mod, &err));
                if (err)
                    return err;
            }
            u32 word = (read_word(loc) & ~0x03fffffcu) | ((value - u32(location)) & 0x03fffffc);
            if (patch_word(loc, word))
                return -EFAULT;
            break;
        }
        case R_PPC_REL32:
            put_unaligned_be32(value - u32(location), loc);
            break;
        default:
            pr_err("module_32: %s: unknown ADD relocation: %u\n", mod->name, rel_type(&rela[i]));
            return -ENOEXEC;
        }
    }
    return 0;
}

static const elf32_shdr *find_section(const elf32_hdr *hdr, const elf32_shdr *sechdrs, const char *secstrings,
                                      const char *name)
{
    // Only sections placed in the module's memory: the address of any other may lie anywhere.
    for (unsigned i = 1; i < hdr->e_shnum.to_cpu(); i++)
        if ((sechdrs[i].sh_flags.to_cpu() & SHF_ALLOC) && sechdrs[i].sh_entsize.to_cpu() != SH_ENTSIZE_UNPLACED &&
            !strcmp(secstrings + sechdrs[i].sh_name.to_cpu(), name))
            return &sechdrs[i];
    return nullptr;
}

int module_finalize(const elf32_hdr *hdr, const elf32_shdr *sechdrs, const char *secstrings, module *)
{
    auto fix = [&](const char *name, auto apply) {
        const elf32_shdr *s = find_section(hdr, sechdrs, secstrings, name);
        if (!s)
            return;
        auto *start = reinterpret_cast<void *>(uintptr_t(s->sh_addr.to_cpu()));
        apply(start, static_cast<char *>(start) + s->sh_size.to_cpu());
    };
    fix("__ftr_fixup", [](void *a, void *b) { do_feature_fixups(cur_cpu_spec->cpu_features, a, b); });
    fix("__mmu_ftr_fixup", [](void *a, void *b) { do_feature_fixups(cur_cpu_spec->mmu_features, a, b); });
    fix("__lwsync_fixup", [](void *a, void *b) { do_lwsync_fixups(cur_cpu_spec->cpu_features, a, b); });
    return 0;
}

} // namespace vorel

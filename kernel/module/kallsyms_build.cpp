// Module symbol tables: the full ELF symbol table and its names kept in the init data while a
// module loads and initialises, a reduced copy of its core text symbols in its data for after,
// and the walk over every module's symbols.
#include "internal.h"

#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/string.h>

namespace vorel {

// Gives a loading module two symbol tables. layout_symtab works before the regions are allocated:
// it grows their sizes and records the offsets in load_info. add_kallsyms fills those places once
// the sections have their final addresses. Both choose the kept symbols through is_core_symbol, so
// the space reserved matches the space filled. The full table becomes the active one, while the
// reduced copy waits in core_kallsyms; module_kallsyms_on_each_symbol walks whichever table is
// active.
constexpr u16 SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1;
constexpr u8 STB_WEAK = 2, STT_OBJECT = 1;

static bool is_init_region(mod_mem_type t) { return t == MOD_INIT_TEXT || t == MOD_INIT_DATA || t == MOD_INIT_RODATA; }

// A symbol of the reduced table: defined, named, in an executable section of a core region.
static bool is_core_symbol(const elf32_sym *src, const elf32_shdr *sechdrs, unsigned shnum)
{
    u16 shndx = src->st_shndx.to_cpu();
    // The shnum bound also turns away reserved indexes such as SHN_ABS, which have no section
    // header to read.
    if (shndx == SHN_UNDEF || shndx >= shnum || !src->st_name.to_cpu())
        return false;
    const elf32_shdr *sec = &sechdrs[shndx];
    u32 flags = sec->sh_flags.to_cpu();
    if (!(flags & SHF_ALLOC) || !(flags & SHF_EXECINSTR))
        return false;
    // sh_entsize holds the section's placement here, with the region kind in its top bits, so the
    // sections must be laid out before this is called.
    u32 place = sec->sh_entsize.to_cpu();
    if (place == SH_ENTSIZE_UNPLACED)
        return false;
    return !is_init_region(mod_mem_type(place >> SH_ENTSIZE_TYPE_SHIFT));
}

// Picks the type letter of a symbol. The order of the tests matters: weak comes first, so a weak
// undefined symbol is 'w' and not 'U', and the index checks come before the section header is
// read. An st_info of 0x21 splits into bind 2 and type 1, a weak object, giving 'v'.
static char elf_type(const elf32_sym *sym, const load_info *info)
{
    const unsigned shnum = info->hdr ? info->hdr->e_shnum.to_cpu() : 0;
    u8 bind = sym->st_info >> 4, type = sym->st_info & 0xf;
    u16 shndx = sym->st_shndx.to_cpu();
    if (bind == STB_WEAK)
        return type == STT_OBJECT ? 'v' : 'w';
    if (shndx == SHN_UNDEF)
        return 'U';
    if (shndx == SHN_ABS)
        return 'a';
    if (shndx >= SHN_LORESERVE || shndx >= shnum)
        return '?';
    const elf32_shdr *sec = &info->sechdrs[shndx];
    u32 flags = sec->sh_flags.to_cpu();
    if (flags & SHF_EXECINSTR)
        return 't';
    if (flags & SHF_ALLOC) {
        if (sec->sh_type.to_cpu() == SHT_NOBITS)
            return 'b';
        return (flags & SHF_WRITE) ? 'd' : 'r';
    }
    if (sec->sh_type.to_cpu() == SHT_NOBITS)
        return 'b';
    if (!strncmp(info->secstrings + sec->sh_name.to_cpu(), ".debug", 6))
        return 'n';
    return '?';
}

int layout_symtab(module *mod, load_info *info)
{
    elf32_shdr *symsect = &info->sechdrs[info->index.sym];
    elf32_shdr *strsect = &info->sechdrs[info->index.str];
    const unsigned shnum = info->hdr->e_shnum.to_cpu();

    // The full table, in the init data.
    symsect->sh_flags = cpu_to_be32(symsect->sh_flags.to_cpu() | SHF_ALLOC);
    // With SHF_ALLOC set, move_module copies the table like any other section, to the place stored
    // in sh_entsize.
    u32 place = module_get_offset_and_type(mod, MOD_INIT_DATA, symsect);
    if (place == SH_ENTSIZE_UNPLACED)
        return -ENOEXEC;
    symsect->sh_entsize = cpu_to_be32(place);

    // The kept symbols and the bytes of their names.
    const auto *src = reinterpret_cast<const elf32_sym *>(reinterpret_cast<const char *>(info->hdr) +
                                                          symsect->sh_offset.to_cpu());
    const unsigned nsrc = symsect->sh_size.to_cpu() / sizeof(elf32_sym);
    u64 ndst = 0, strtab_size = 0;
    for (unsigned i = 0; i < nsrc; i++) {
        // Entry 0 is kept although it is no core symbol, because lookups treat index 0 as the null
        // entry in either table.
        if (i == 0 || is_core_symbol(&src[i], info->sechdrs, shnum)) {
            // Each name is counted with its NUL and none are shared: the empty name, "foo" and
            // "bar" take 1 + 4 + 4 = 9 bytes.
            strtab_size += strlen(info->strtab + src[i].st_name.to_cpu()) + 1;
            ndst++;
        }
    }

    // The reduced copy at the end of the data: records, names, type letters.
    u64 align = symsect->sh_addralign.to_cpu() ? symsect->sh_addralign.to_cpu() : 1;
    // With 0x123 bytes of data, alignment 4 and those three symbols of 16 bytes, the records start
    // at 0x124, the names at 0x154 and the type letters at 0x15d, and the data ends at 0x160.
    u64 symoffs = ALIGN(u64(mod->mem[MOD_DATA].size), align);
    u64 stroffs = symoffs + ndst * sizeof(elf32_sym);
    u64 typeoffs = stroffs + strtab_size;
    u64 data_end = typeoffs + ndst;
    // Offsets must stay below the bits that hold the region kind. The sums are 64-bit, so an
    // oversized table is caught here before the casts to u32.
    if (data_end >= (1ull << SH_ENTSIZE_TYPE_SHIFT))
        return -ENOEXEC;
    info->symoffs = u32(symoffs);
    info->stroffs = u32(stroffs);
    info->core_typeoffs = u32(typeoffs);
    mod->mem[MOD_DATA].size = u32(data_end);

    // The full names after the full table, then the init table record and its type letters.
    strsect->sh_flags = cpu_to_be32(strsect->sh_flags.to_cpu() | SHF_ALLOC);
    place = module_get_offset_and_type(mod, MOD_INIT_DATA, strsect);
    if (place == SH_ENTSIZE_UNPLACED)
        return -ENOEXEC;
    strsect->sh_entsize = cpu_to_be32(place);
    // The names before it can end on any byte, so the record needs aligning. One type letter for
    // each of the nsrc symbols follows it.
    u64 init_off = ALIGN(u64(mod->mem[MOD_INIT_DATA].size), alignof(mod_kallsyms));
    u64 init_end = init_off + sizeof(mod_kallsyms) + nsrc;
    if (init_end >= (1ull << SH_ENTSIZE_TYPE_SHIFT))
        return -ENOEXEC;
    info->mod_kallsyms_init_off = u32(init_off);
    info->init_typeoffs = u32(init_off + sizeof(mod_kallsyms));
    mod->mem[MOD_INIT_DATA].size = u32(init_end);
    return 0;
}

// Needs the regions allocated, sh_addr pointing into them and the symbols relocated, since the
// reduced copy takes over each st_value as it stands.
void add_kallsyms(module *mod, const load_info *info)
{
    const unsigned shnum = info->hdr->e_shnum.to_cpu();
    char *init_data = static_cast<char *>(mod->mem[MOD_INIT_DATA].base);
    char *data = static_cast<char *>(mod->mem[MOD_DATA].base);
    auto *kallsyms = reinterpret_cast<mod_kallsyms *>(init_data + info->mod_kallsyms_init_off);

    const elf32_shdr *symsec = &info->sechdrs[info->index.sym];
    kallsyms->symtab = reinterpret_cast<void *>(uintptr_t(symsec->sh_addr.to_cpu()));
    kallsyms->num_symtab = symsec->sh_size.to_cpu() / sizeof(elf32_sym);
    kallsyms->strtab = reinterpret_cast<char *>(uintptr_t(info->sechdrs[info->index.str].sh_addr.to_cpu()));
    kallsyms->typetab = init_data + info->init_typeoffs;

    auto *src = static_cast<const elf32_sym *>(kallsyms->symtab);
    auto *dst = reinterpret_cast<elf32_sym *>(data + info->symoffs);
    char *core_strtab = data + info->stroffs, *s = core_strtab;
    char *core_typetab = data + info->core_typeoffs;
    // Exactly the bytes layout_symtab counted for the kept names.
    size_t strtab_left = info->core_typeoffs - info->stroffs;
    u32 ndst = 0;
    for (u32 i = 0; i < kallsyms->num_symtab; i++) {
        // Set before the filter, because the full table needs a letter for every symbol, kept or
        // not.
        kallsyms->typetab[i] = elf_type(&src[i], info);
        if (i != 0 && !is_core_symbol(&src[i], info->sechdrs, shnum))
            continue;
        ssize_t len = strscpy(s, kallsyms->strtab + src[i].st_name.to_cpu(), strtab_left);
        // A name that does not fit ends the copy; ndst then counts only the entries completed so
        // far.
        if (len < 0)
            break;
        dst[ndst] = src[i];
        // The copied record still holds an offset into the full names, so it is redirected to the
        // reduced ones: after the empty name, "foo" is at 1 and "bar" at 5.
        dst[ndst].st_name = cpu_to_be32(u32(s - core_strtab));
        core_typetab[ndst] = kallsyms->typetab[i];
        s += len + 1;
        strtab_left -= size_t(len) + 1;
        ndst++;
    }
    mod->core_kallsyms.symtab = dst;
    mod->core_kallsyms.strtab = core_strtab;
    mod->core_kallsyms.typetab = core_typetab;
    mod->core_kallsyms.num_symtab = ndst;
    // Published last, so that an RCU reader that sees the pointer also sees the filled record.
    rcu_assign_pointer(mod->kallsyms, kallsyms);
}

// Calls fn for each defined symbol of the named module, or of all formed modules when modname is
// null. A nonzero return from fn stops the walk and is passed back; 0 also covers a name that
// matches no module.
int module_kallsyms_on_each_symbol(const char *modname, int (*fn)(void *, const char *, unsigned long), void *data)
{
    int ret = 0;
    // Held across every call of fn, which therefore must not take module_mutex itself.
    mutex_lock(&module_mutex);
    for (module *mod : list_entries(&modules, &module::list)) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (modname && strcmp(modname, mod->name))
            continue;
        const mod_kallsyms *kallsyms = mod->kallsyms;
        if (!kallsyms)
            continue;
        const auto *syms = static_cast<const elf32_sym *>(kallsyms->symtab);
        for (unsigned i = 0; i < kallsyms->num_symtab; i++) {
            if (syms[i].st_shndx.to_cpu() == SHN_UNDEF)
                continue;
            ret = fn(data, kallsyms->strtab + syms[i].st_name.to_cpu(), syms[i].st_value.to_cpu());
            if (ret)
                goto out;
        }
        if (modname)
            break;
    }
out:
    mutex_unlock(&module_mutex);
    return ret;
}

} // namespace vorel

// Module files as the loader and the architecture's relocation code see them: the 32-bit
// big-endian ELF records (the same field types in both builds, so host tests read the target's
// files), and the architecture's steps of a load.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/elf.h>
#include <vorel/types.h>

namespace vorel {

struct module;

constexpr u32 SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4, SHT_NOTE = 7, SHT_NOBITS = 8,
              SHT_REL = 9;
constexpr u32 SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_RELA_LIVEPATCH = 0x100000,
              SHF_RO_AFTER_INIT = 0x200000;
constexpr u32 ET_REL = 1, EM_PPC = 20;

// The placement a section gets in sh_entsize: its region offset with the region kind in the
// top four bits (kept in sh_entsize during the load), or all ones while unplaced.
constexpr u32 SH_ENTSIZE_TYPE_SHIFT = 28;
constexpr u32 SH_ENTSIZE_UNPLACED = ~0u;

constexpr u32 R_PPC_NONE = 0, R_PPC_ADDR32 = 1, R_PPC_ADDR16_LO = 4, R_PPC_ADDR16_HI = 5, R_PPC_ADDR16_HA = 6,
              R_PPC_REL24 = 10, R_PPC_REL32 = 26;

// Finds the stub sections and sizes them for every distinct call target of far branches: 0 or
// -ENOEXEC.  Before the layout.
int module_frob_arch_sections(elf32_hdr *hdr, elf32_shdr *sechdrs, const char *secstrings, module *mod);
// Applies the relocation section relsec to its target section (both at their final addresses):
// 0, -ENOEXEC (an unknown type, an entry outside the symbol table or the target, a full stub
// section) or -EFAULT (a word that cannot be patched).  Nothing is stored for an entry that is
// out of range.
int apply_relocate_add(elf32_shdr *sechdrs, const char *strtab, unsigned symindex, unsigned relsec, module *mod);
// The feature fix-ups of the module's own alternative-code sections: 0.
int module_finalize(const elf32_hdr *hdr, const elf32_shdr *sechdrs, const char *secstrings, module *mod);

} // namespace vorel

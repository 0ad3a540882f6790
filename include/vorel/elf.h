// The 32-bit ELF records as they lie in the console's files: big-endian fields with the same
// types in both builds, so the kernel and host tests read the same bytes.  Programs (exec and
// core files), module objects and the vDSO image all use these.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/types.h>

namespace vorel {

struct elf32_hdr {
    u8 e_ident[16];
    be16 e_type;
    be16 e_machine;
    be32 e_version;
    be32 e_entry;
    be32 e_phoff;
    be32 e_shoff;
    be32 e_flags;
    be16 e_ehsize;
    be16 e_phentsize;
    be16 e_phnum;
    be16 e_shentsize;
    be16 e_shnum;
    be16 e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);

struct elf32_phdr {
    be32 p_type;
    be32 p_offset;
    be32 p_vaddr;
    be32 p_paddr;
    be32 p_filesz;
    be32 p_memsz;
    be32 p_flags;
    be32 p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

struct elf32_shdr {
    be32 sh_name;
    be32 sh_type;
    be32 sh_flags;
    be32 sh_addr;
    be32 sh_offset;
    be32 sh_size;
    be32 sh_link;
    be32 sh_info;
    be32 sh_addralign;
    be32 sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40);

struct elf32_sym {
    be32 st_name;
    be32 st_value;
    be32 st_size;
    u8 st_info;
    u8 st_other;
    be16 st_shndx;
};
static_assert(sizeof(elf32_sym) == 16);

struct elf32_rela {
    be32 r_offset;
    be32 r_info;
    be32 r_addend;
};
static_assert(sizeof(elf32_rela) == 12);

struct elf32_note {
    be32 n_namesz;
    be32 n_descsz;
    be32 n_type;
};
static_assert(sizeof(elf32_note) == 12);

} // namespace vorel

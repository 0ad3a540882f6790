// The module loader's own view of a module file: the 32-bit big-endian ELF records, the state
// of one load, the image checks, the ".modinfo" lookups and the grouping of sections into
// regions.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/module.h>
#include <vorel/types.h>

namespace vorel {

struct elf32_ehdr {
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
static_assert(sizeof(elf32_ehdr) == 52);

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
    be32 sh_entsize; // the placement: region offset with the kind in the top four bits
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

constexpr u32 SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4, SHT_NOBITS = 8,
              SHT_REL = 9;
constexpr u32 SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_RELA_LIVEPATCH = 0x100000,
              SHF_RO_AFTER_INIT = 0x200000;
constexpr u32 ET_REL = 1, EM_PPC = 20;

// The load flags of finit_module.
constexpr int MODULE_INIT_IGNORE_MODVERSIONS = 1;
constexpr int MODULE_INIT_IGNORE_VERMAGIC = 2;
constexpr int MODULE_INIT_COMPRESSED_FILE = 4;

// The record's size in the file, and the version magic modules must carry.
constexpr u32 MODULE_RECORD_SIZE = sizeof(module);
extern const char vermagic[];

// The state of one load.
struct load_info {
    const char *name; // ".modinfo"'s "name", else the record's; null until known
    elf32_ehdr *hdr;
    unsigned long len;
    elf32_shdr *sechdrs;
    char *secstrings;
    char *strtab;
    module *mod; // the record in the image
    struct {
        unsigned sym, str, mod, vers, info, vers_ext_crc, vers_ext_name;
    } index;
};

// The "module_blacklist" option: comma-separated names that may not load.
extern const char *module_blacklist;
bool blacklisted(const char *module_name);

// Checks 1 to 21 of an image of info->len bytes at info->hdr, filling info: 0, -ENOEXEC or
// -EPERM (a blacklisted name), with the check's message logged.
int elf_validity_cache_copy(load_info *info, int flags);

// The value of the first "tag=value" text of ".modinfo", or the next one after prev; null when
// none (or no ".modinfo").  A last text without its NUL is not a text.
const char *get_modinfo(const load_info *info, const char *tag);
const char *get_next_modinfo(const load_info *info, const char *tag, const char *prev);

// The placement of the sections (after the stub sizes are known): every allocated section's
// sh_entsize gets its region offset with the kind in the top four bits, or all ones when it
// stays unplaced; mod's region sizes are the regions' running sizes.
void layout_sections(module *mod, load_info *info);
constexpr u32 SH_ENTSIZE_TYPE_SHIFT = 28;
constexpr u32 SH_ENTSIZE_UNPLACED = ~0u;

// Allocates every non-empty region (page multiples, zeroed) and copies the allocated sections
// to their places: 0 or -ENOMEM (nothing left allocated).
int move_module(module *mod, load_info *info);
void free_module_regions(module *mod);

} // namespace vorel

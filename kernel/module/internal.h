// The module loader's own view of a module file: the state of one load, the image checks,
// the ".modinfo" lookups and the grouping of sections into regions.
#pragma once

#include <vorel/module.h>
#include <vorel/moduleloader.h>
#include <vorel/mutex.h>
#include <vorel/types.h>

namespace vorel {

// The load flags of finit_module.
constexpr int MODULE_INIT_IGNORE_MODVERSIONS = 1;
constexpr int MODULE_INIT_IGNORE_VERMAGIC = 2;
constexpr int MODULE_INIT_COMPRESSED_FILE = 4;

// The record's size in the file, and the version magic modules must carry.
constexpr u32 MODULE_RECORD_SIZE = sizeof(module);
extern const char vermagic[];

// The module list (newest first) and the mutex that guards it, the states and the usage lists.
extern list_head modules;
extern mutex module_mutex;
// The module unloaded last, for crash reports: its name and flags text (empty: none).
extern char last_unloaded_module_name[MODULE_NAME_LEN];
extern char last_unloaded_module_taints[24];

// The flags text of a listed module: its taint letters and, with show_state, "+" while coming
// and "-" while going, in parentheses; empty for a live module without taints.  buf holds at
// least 24 bytes.
char *module_flags(const module *mod, char *buf, bool show_state);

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

// Allocates every non-empty region (page multiples, zeroed) and copies the allocated sections
// to their places: 0 or -ENOMEM (nothing left allocated).
int move_module(module *mod, load_info *info);
void free_module_regions(module *mod);

} // namespace vorel

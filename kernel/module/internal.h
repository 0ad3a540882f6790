// The module loader's own view of a module file: the state of one load, the image checks,
// the ".modinfo" lookups and the grouping of sections into regions.
#pragma once

#include <vorel/module.h>
#include <vorel/moduleloader.h>
#include <vorel/mutex.h>
#include <vorel/types.h>
#include <vorel/wait.h>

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
// The taint letters of the bits, in ascending order, without a NUL: their count.
size_t module_flags_taint(u32 taints, char *buf);

inline const char *ksym_name(const kernel_symbol *s) { return reinterpret_cast<const char *>(uintptr_t(s->name)); }

// One search among the exports: the name, and what was found.
struct symbol_query {
    const char *name;
    module *owner; // null for the image
    const kernel_symbol *sym;
    u8 flags;
};

// One module's use of another, holding a reference on the used one.
struct module_usage {
    list_head source_list; // in the used module's source_list
    list_head target_list; // in the user's target_list
    module *source, *target;
};
static_assert(sizeof(module_usage) == 24);

// The state of one load.
struct load_info {
    const char *name; // ".modinfo"'s "name", else the record's; null until known
    elf32_hdr *hdr;
    unsigned long len;
    elf32_shdr *sechdrs;
    char *secstrings;
    char *strtab;
    module *mod; // the record in the image
    struct {
        unsigned sym, str, mod, vers, info, vers_ext_crc, vers_ext_name;
    } index;
    // The places of the symbol tables: the reduced copy's records, names and type letters in
    // the data region, the full table's record and type letters in the init data.
    u32 symoffs, stroffs, core_typeoffs, init_typeoffs, mod_kallsyms_init_off;
};

// "kernel.modules_disabled"; the "module_blacklist" option (comma-separated names that may not
// load); "module.async_probe".
extern int modules_disabled;
extern char *module_blacklist;
extern bool module_async_probe;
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
// stays unplaced; mod's region sizes are the regions' running sizes. -ENOEXEC when a region
// would outgrow the offsets the placement field holds.
int layout_sections(module *mod, load_info *info);
// The section's offset in the region with the kind in the top bits, the region grown by it; or
// SH_ENTSIZE_UNPLACED when the offsets would outgrow that field.
u32 module_get_offset_and_type(module *mod, mod_mem_type type, const elf32_shdr *s);

// The symbol tables: their places in the regions, after the sections' (0 or -ENOEXEC), and
// their contents, once the symbols are relocated; kallsyms then points at the full table.
int layout_symtab(module *mod, load_info *info);
void add_kallsyms(module *mod, const load_info *info);

// Allocates every non-empty region (page multiples, zeroed) and copies the allocated sections
// to their places: 0 or -ENOMEM (nothing left allocated).
int move_module(module *mod, load_info *info);
void free_module_regions(module *mod);

// The exports, newest module first (callers hold module_mutex or are inside an RCU read
// section): true with the query filled.
bool find_symbol(symbol_query *q);
// The search of one export table sorted by name (flags may be null): true with q filled.
bool find_exported_symbol_in_section(const kernel_symbol *start, unsigned num, const u8 *flags, module *owner,
                                     symbol_query *q);
// A reference on mod for a user that links against it: 0, -EBUSY while it is coming, -ENOENT
// when it is going.  Null (the image) always succeeds.
int strong_try_module_get(module *mod);
// The export of name for mod, under module_mutex: the symbol, null when nothing exports it, or
// an error pointer (-EINVAL namespace not imported, -EBUSY owner coming, -ENOENT owner going,
// -ENOMEM).  When found, ownername gets the owner's name, "kernel" for the image.
const kernel_symbol *resolve_symbol(module *mod, const load_info *info, const char *name,
                                    char ownername[MODULE_NAME_LEN]);
// Releases every usage record of mod's target_list with its reference.
void module_unload_free(module *mod);
// The address of an export with a reference on its owner, or null; and the release.
void *__symbol_get(const char *symbol);
void __symbol_put(const char *symbol);

// The bounds of module memory, widened by every listed module.
struct module_addr_bounds {
    unsigned long min, max;
};
extern module_addr_bounds module_text_bounds, module_data_bounds;

// Woken whenever a module finishes loading, fails or is removed.
extern wait_queue_head module_wq;

// The listed module of that name (len bytes), unformed ones only with even_unformed; callers
// hold module_mutex or are inside an RCU read section.
module *find_module_all(const char *name, size_t len, bool even_unformed);
// With module_mutex held: 0 when no module of the name is listed, -EEXIST when it is live,
// -EBUSY otherwise, after waiting out a load of it that is under way (the mutex dropped
// meanwhile); or the interrupted wait's error.
int module_patient_check_exists(const char *name);
// Loads the image in info->hdr (a virtually contiguous buffer, always freed): 0 with the module
// live and its init run, or the error with nothing of it left.
int load_module(load_info *info, const char *uargs, int flags);
// The information attributes' values from ".modinfo" ("version" and "srcversion" copied):
// 0 or -ENOMEM; and their release.
int module_setup_modinfo_attrs(module *mod, const load_info *info);
void module_free_modinfo_attrs(module *mod);
// The directory /sys/module/<name> of a module being loaded (its information files, "holders"
// and the links in the used modules' "holders", parameters, sections and notes): 0 or the error
// with nothing of it left; and its removal, which waits until the directory is released.
int mod_sysfs_setup(module *mod, const load_info *info, const kernel_param *kparam, unsigned num_params);
void mod_sysfs_teardown(module *mod);

// Runs the init function of a coming module: 0 with it live, or the error with it removed.
int do_init_module(module *mod);

} // namespace vorel

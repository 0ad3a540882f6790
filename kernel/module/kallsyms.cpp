// The module list and the lookups over it: the module holding an address, the module symbol
// covering an address (the active symbol table of kernel/module/kallsyms_build.cpp), the
// listing of every module symbol, names to addresses, and the module exception tables.
#include "internal.h"

#include <vorel/errno.h>
#include <vorel/extable.h>
#include <vorel/kallsyms.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/string.h>

namespace vorel {

// Resolves addresses to modules and symbols, and names back to addresses, by walking the shared
// module list. Address queries go through __module_address, which filters by the global bounds
// before it tests regions; find_kallsyms_symbol then scans that module's current symbol table.
// find_module_all, __module_address, __module_text_address and the two find_kallsyms functions
// take no lock, so their callers must keep the module from going away, while the other list
// lookups enter an RCU read section themselves. Unformed modules stay hidden unless
// find_module_all is asked for them.
constexpr u16 SHN_UNDEF = 0;

// The module list, newest first (changed under module_mutex, walked under RCU), and the bounds
// of all module memory, only ever widened: the text and init regions, and the core data
// regions.  Kept with the lookups, which the symbol printers of every program reach.
constinit LIST_HEAD(modules);
// Starting with min above max makes the range empty, so no address passes until a module widens
// it.
constinit module_addr_bounds module_text_bounds = {~0ul, 0};
constinit module_addr_bounds module_data_bounds = {~0ul, 0};

module *find_module_all(const char *name, size_t len, bool even_unformed)
{
    for (module *mod : list_entries_rcu(&modules, &module::list)) {
        if (!even_unformed && READ_ONCE(mod->state) == MODULE_STATE_UNFORMED)
            continue;
        // Comparing lengths first means name needs no NUL at len: "foo:bar" with len 3 matches a
        // module "foo", but neither "fo" nor "foobar".
        if (strlen(mod->name) == len && !memcmp(mod->name, name, len))
            return mod;
    }
    return nullptr;
}

// Halving over a table sorted by name.
bool find_exported_symbol_in_section(const kernel_symbol *start, unsigned num, const u8 *flags, module *owner,
                                     symbol_query *q)
{
    // The match, if there is one, lies in start[lo] to start[hi - 1]. With five names and the
    // wanted one at index 3, mid goes 2, 4, 3. An empty table skips the loop.
    unsigned lo = 0, hi = num;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        int c = strcmp(q->name, ksym_name(&start[mid]));
        if (!c) {
            q->owner = owner;
            q->sym = &start[mid];
            q->flags = flags ? flags[mid] : 0;
            return true;
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return false;
}

// ---- address to module ----

static bool within_region(unsigned long addr, const mod_mem *m)
{
    unsigned long base = reinterpret_cast<unsigned long>(m->base);
    // Subtracting the base avoids the wrap that base + size could have at the top of the address
    // space. With base 0x1000 and size 0x200, 0x11ff is inside and 0x1200 is not.
    return m->base && addr >= base && addr - base < m->size;
}

bool within_module(unsigned long addr, const module *mod)
{
    for (const mod_mem &m : mod->mem)
        if (within_region(addr, &m))
            return true;
    return false;
}

module *__module_address(unsigned long addr)
{
    // The bounds are a coarse filter that spares foreign addresses the list walk. An address in a
    // gap between two modules still passes, so the regions decide.
    bool in_text = addr >= module_text_bounds.min && addr <= module_text_bounds.max;
    bool in_data = addr >= module_data_bounds.min && addr <= module_data_bounds.max;
    if (!in_text && !in_data)
        return nullptr;
    for (module *mod : list_entries_rcu(&modules, &module::list)) {
        // The first module covering the address settles the answer: if it is unformed the result
        // is null, without looking further.
        if (within_module(addr, mod))
            return READ_ONCE(mod->state) == MODULE_STATE_UNFORMED ? nullptr : mod;
    }
    return nullptr;
}

bool is_module_address(unsigned long addr)
{
    rcu_read_lock();
    bool found = __module_address(addr) != nullptr;
    rcu_read_unlock();
    return found;
}

module *__module_text_address(unsigned long addr)
{
    module *mod = __module_address(addr);
    // Both the core and the init text count as text; an address in a module's data or read-only
    // regions yields null.
    if (mod && !within_region(addr, &mod->mem[MOD_TEXT]) && !within_region(addr, &mod->mem[MOD_INIT_TEXT]))
        return nullptr;
    return mod;
}

bool is_module_text_address(unsigned long addr)
{
    rcu_read_lock();
    bool found = __module_text_address(addr) != nullptr;
    rcu_read_unlock();
    return found;
}

const exception_table_entry *search_module_extables(unsigned long addr)
{
    const exception_table_entry *e = nullptr;
    rcu_read_lock();
    module *mod = __module_address(addr);
    if (mod && mod->num_exentries)
        e = search_extable(mod->extable, mod->num_exentries, addr);
    rcu_read_unlock();
    return e;
}

// ---- address to symbol ----

static const char *kallsyms_symbol_name(const mod_kallsyms *k, unsigned i)
{
    // st_name is an offset into this table's own strings, so records and names must come from the
    // same mod_kallsyms.
    return k->strtab + static_cast<const elf32_sym *>(k->symtab)[i].st_name.to_cpu();
}

// Local labels of the assembler: no function of their own.
static bool is_mapping_symbol(const char *name)
{
    return !strncmp(name, ".L", 2) || !strncmp(name, "L0", 2) || name[0] == '$';
}

// Finds the nearest named symbol at or below addr. The table is not sorted by address, so every
// entry is looked at, and the size is the distance to the next symbol rather than the one recorded
// in the file.
const char *find_kallsyms_symbol(module *mod, unsigned long addr, unsigned long *size, unsigned long *offset)
{
    const mod_kallsyms *kallsyms = rcu_dereference(mod->kallsyms);
    if (!kallsyms)
        return nullptr;
    const mod_mem *bound = &mod->mem[MOD_TEXT];
    if (within_region(addr, &mod->mem[MOD_INIT_TEXT]) || within_region(addr, &mod->mem[MOD_INIT_DATA]) ||
        within_region(addr, &mod->mem[MOD_INIT_RODATA]))
        bound = &mod->mem[MOD_INIT_TEXT];
    // The last symbol has no successor to end it, so its size runs to the end of the chosen text
    // region.
    unsigned long nextval = reinterpret_cast<unsigned long>(bound->base) + bound->size;
    const auto *syms = static_cast<const elf32_sym *>(kallsyms->symtab);
    // Index 0 is the ELF null symbol, which the scan skips, so 0 can stand for nothing found.
    unsigned best = 0;
    unsigned long bestval = 0;
    for (unsigned i = 1; i < kallsyms->num_symtab; i++) {
        if (syms[i].st_shndx.to_cpu() == SHN_UNDEF)
            continue;
        const char *name = kallsyms_symbol_name(kallsyms, i);
        if (!*name || is_mapping_symbol(name))
            continue;
        unsigned long val = syms[i].st_value.to_cpu();
        // Among symbols at the same address the first in the table wins. With symbols at 0x100,
        // 0x140 and 0x1a0, address 0x150 gives 0x140 with offset 0x10 and size 0x60.
        if (val <= addr && (!best || val > bestval)) {
            best = i;
            bestval = val;
        }
        if (val > addr && val < nextval)
            nextval = val;
    }
    if (!best)
        return nullptr;
    if (size)
        *size = nextval - bestval;
    if (offset)
        *offset = addr - bestval;
    return kallsyms_symbol_name(kallsyms, best);
}

// Returns the length of the name put in namebuf, or 0 when no module or no symbol covers addr. In
// the second case *modname is still set; it points into the module and is no copy.
int module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
                          const unsigned char **modbuildid, char *namebuf)
{
    int ret = 0;
    rcu_read_lock();
    module *mod = __module_address(addr);
    if (mod) {
        if (modname)
            *modname = mod->name;
        if (modbuildid)
            *modbuildid = nullptr;
        const char *sym = find_kallsyms_symbol(mod, addr, size, offset);
        if (sym)
            ret = int(strscpy(namebuf, sym, KSYM_NAME_LEN));
        // strscpy reports a cut name as a negative error although it has filled the buffer, so the
        // length of the cut text is returned instead.
        if (ret < 0)
            ret = KSYM_NAME_LEN - 1;
    }
    rcu_read_unlock();
    return ret;
}

int lookup_module_symbol_name(unsigned long addr, char *symname)
{
    // Stays the result both when no module holds the address and when its module has no symbol for
    // it.
    int ret = -ERANGE;
    rcu_read_lock();
    if (module *mod = __module_address(addr)) {
        if (const char *sym = find_kallsyms_symbol(mod, addr, nullptr, nullptr)) {
            strscpy(symname, sym, KSYM_NAME_LEN);
            ret = 0;
        }
    }
    rcu_read_unlock();
    return ret;
}

// ---- listing and name to address ----

int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported)
{
    rcu_read_lock();
    for (module *mod : list_entries_rcu(&modules, &module::list)) {
        if (READ_ONCE(mod->state) == MODULE_STATE_UNFORMED)
            continue;
        const mod_kallsyms *kallsyms = rcu_dereference(mod->kallsyms);
        if (!kallsyms)
            continue;
        // symnum counts through the tables of all formed modules in list order. With tables of 10
        // and 7 entries, 12 becomes entry 2 of the second; past the last table the result is
        // -ERANGE, which ends a listing.
        if (symnum < kallsyms->num_symtab) {
            const elf32_sym *sym = &static_cast<const elf32_sym *>(kallsyms->symtab)[symnum];
            *value = sym->st_value.to_cpu();
            *type = kallsyms->typetab[symnum];
            strscpy(name, kallsyms_symbol_name(kallsyms, symnum), KSYM_NAME_LEN);
            strscpy(module_name, mod->name, MODULE_NAME_LEN);
            // A local symbol can share its name with an export, so the address must match too
            // before the symbol is reported as exported.
            symbol_query q = {};
            q.name = name;
            *exported = find_exported_symbol_in_section(mod->syms, mod->num_syms, mod->flagstab, mod, &q) &&
                        q.sym->value == *value;
            rcu_read_unlock();
            return 0;
        }
        symnum -= kallsyms->num_symtab;
    }
    rcu_read_unlock();
    return -ERANGE;
}

unsigned long find_kallsyms_symbol_value(module *mod, const char *name)
{
    const mod_kallsyms *kallsyms = rcu_dereference(mod->kallsyms);
    if (!kallsyms)
        return 0;
    const auto *syms = static_cast<const elf32_sym *>(kallsyms->symtab);
    // An undefined entry is only an import of the name, so the scan passes over it and looks for a
    // definition.
    for (unsigned i = 0; i < kallsyms->num_symtab; i++)
        if (!strcmp(name, kallsyms_symbol_name(kallsyms, i)) && syms[i].st_shndx.to_cpu() != SHN_UNDEF)
            return syms[i].st_value.to_cpu();
    return 0;
}

unsigned long module_kallsyms_lookup_name(const char *name)
{
    unsigned long ret = 0;
    rcu_read_lock();
    // "foo:bar" looks for bar in module foo only. Without a colon in the first MODULE_NAME_LEN
    // characters, the modules are tried newest first and the first nonzero value wins; 0 means not
    // found.
    const char *colon = strnchr(name, MODULE_NAME_LEN, ':');
    if (colon) {
        module *mod = find_module_all(name, size_t(colon - name), false);
        if (mod)
            ret = find_kallsyms_symbol_value(mod, colon + 1);
    } else {
        for (module *mod : list_entries_rcu(&modules, &module::list)) {
            if (READ_ONCE(mod->state) == MODULE_STATE_UNFORMED)
                continue;
            ret = find_kallsyms_symbol_value(mod, name);
            if (ret)
                break;
        }
    }
    rcu_read_unlock();
    return ret;
}

} // namespace vorel

// Modules in sysfs: the directory /sys/module/<name> of every module (built into the image or
// loaded), its information attributes, its "parameters" group, and the built-in version
// records the image carries for components that report a version.
#pragma once

#include <vorel/atomic.h>
#include <vorel/completion.h>
#include <vorel/kobject.h>
#include <vorel/list.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/types.h>

namespace vorel {

struct module;
struct module_param_attrs;

constexpr size_t MODULE_NAME_LEN = 60;

// The directory /sys/module/<name>.
struct module_kobject {
    kobject kobj;
    module *mod; // null for code built into the image
    kobject *drivers_dir;
    module_param_attrs *mp;
    completion *kobj_completion; // signalled when the last reference is dropped
};
static_assert(sizeof(module_kobject) == 52);

// One attribute file of a module's directory.
struct module_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(const module_attribute *, module_kobject *, char *);
    ssize_t (*store)(const module_attribute *, module_kobject *, const char *, size_t);
    void (*setup)(module *, const char *);
    int (*test)(module *);
    void (*free)(module *);
};
static_assert(sizeof(module_attribute) == 28);

// A built-in component's version: the file "version" of its directory.
struct module_version_attribute {
    module_attribute mattr;
    const char *module_name;
    const char *version;
};

ssize_t __modver_version_show(const module_attribute *mattr, module_kobject *mk, char *buf);

// Module states.
constexpr s32 MODULE_STATE_LIVE = 0;
constexpr s32 MODULE_STATE_COMING = 1;
constexpr s32 MODULE_STATE_GOING = 2;
constexpr s32 MODULE_STATE_UNFORMED = 3;

// One memory region of a module: null base when empty; the size is a multiple of 4096 once
// allocated.  is_rox: the allocator hands out read-only executable memory (never here).
struct mod_mem {
    void *base;
    u8 is_rox;
    u32 size;
};
static_assert(sizeof(mod_mem) == 12);

// The region kinds, in index order; 4 to 6 are the init regions, 1 to 3 the core data.
enum mod_mem_type : u32 {
    MOD_TEXT = 0,
    MOD_DATA,
    MOD_RODATA,
    MOD_RO_AFTER_INIT,
    MOD_INIT_TEXT,
    MOD_INIT_DATA,
    MOD_INIT_RODATA,
    MOD_MEM_NUM_TYPES,
};

// One exported symbol: its address, the address of its name and of its namespace text (empty
// for none).  Tables are sorted by name.
struct kernel_symbol {
    u32 value;
    u32 name;
    u32 namespace_;
};
static_assert(sizeof(kernel_symbol) == 12);

// A module's symbol table for address lookup.
struct mod_kallsyms {
    void *symtab;
    u32 num_symtab;
    char *strtab;
    char *typetab;
};
static_assert(sizeof(mod_kallsyms) == 16);

// The sections of the call stubs (".plt" and ".init.plt").
struct mod_arch_specific {
    u32 core_plt_section;
    u32 init_plt_section;
};

struct exception_table_entry;
struct bug_entry;
struct jump_entry;
struct static_call_site;

// The module record.  A module file carries one instance in ".gnu.linkonce.this_module"; the
// loader's copy of that section is the live record, so the layout is part of the file format.
struct alignas(32) module {
    s32 state;
    list_head list; // in the module list, newest first
    char name[MODULE_NAME_LEN];
    module_kobject mkobj;
    module_attribute *modinfo_attrs;
    const char *version;
    const char *srcversion;
    const char *imported_namespaces; // the "import_ns" entries joined by newlines
    kobject *holders_dir;
    const kernel_symbol *syms;
    const u32 *crcs;
    const u8 *flagstab;
    u32 num_syms;
    mutex param_lock;
    kernel_param *kp;
    u32 num_kp;
    u8 reserved;
    u8 async_probe_requested;
    u32 num_exentries;
    exception_table_entry *extable;
    int (*init)();
    mod_mem mem[MOD_MEM_NUM_TYPES];
    mod_arch_specific arch;
    u32 taints;
    u32 num_bugs;
    list_head bug_list;
    bug_entry *bug_table;
    mod_kallsyms *kallsyms;
    mod_kallsyms core_kallsyms;
    void *sect_attrs;
    void *notes_attrs;
    char *args;
    void *noinstr_text_start;
    u32 noinstr_text_size;
    u32 num_srcu_structs;
    void **srcu_struct_ptrs;
    jump_entry *jump_entries;
    u32 num_jump_entries;
    u32 num_static_call_sites;
    static_call_site *static_call_sites;
    list_head source_list; // usage records of the modules that use this one
    list_head target_list; // usage records of the modules this one uses
    void (*exit)();
    atomic_t refcnt; // 1 for the module being loaded, plus every reference
};
static_assert(offsetof(module, list) == 4 && offsetof(module, name) == 12 && offsetof(module, mkobj) == 72);
static_assert(offsetof(module, modinfo_attrs) == 124 && offsetof(module, version) == 128 &&
              offsetof(module, srcversion) == 132 && offsetof(module, imported_namespaces) == 136 &&
              offsetof(module, holders_dir) == 140);
static_assert(offsetof(module, syms) == 144 && offsetof(module, crcs) == 148 && offsetof(module, flagstab) == 152 &&
              offsetof(module, num_syms) == 156);
static_assert(offsetof(module, param_lock) == 160 && offsetof(module, kp) == 168 && offsetof(module, num_kp) == 172 &&
              offsetof(module, reserved) == 176 && offsetof(module, async_probe_requested) == 177);
static_assert(offsetof(module, num_exentries) == 180 && offsetof(module, extable) == 184 &&
              offsetof(module, init) == 188 && offsetof(module, mem) == 192 && offsetof(module, arch) == 276);
static_assert(offsetof(module, taints) == 284 && offsetof(module, num_bugs) == 288 &&
              offsetof(module, bug_list) == 292 && offsetof(module, bug_table) == 300 &&
              offsetof(module, kallsyms) == 304 && offsetof(module, core_kallsyms) == 308);
static_assert(offsetof(module, sect_attrs) == 324 && offsetof(module, notes_attrs) == 328 &&
              offsetof(module, args) == 332 && offsetof(module, noinstr_text_start) == 336 &&
              offsetof(module, noinstr_text_size) == 340);
static_assert(offsetof(module, num_srcu_structs) == 344 && offsetof(module, srcu_struct_ptrs) == 348 &&
              offsetof(module, jump_entries) == 352 && offsetof(module, num_jump_entries) == 356 &&
              offsetof(module, num_static_call_sites) == 360 && offsetof(module, static_call_sites) == 364);
static_assert(offsetof(module, source_list) == 368 && offsetof(module, target_list) == 376 &&
              offsetof(module, exit) == 384 && offsetof(module, refcnt) == 388);
static_assert(sizeof(module) == 416 && alignof(module) == 32);

// References on a module's code (NULL, code built into the image, always succeeds): a try
// fails for a module that is going away; a put without a reference draws a warning.
bool try_module_get(module *mod);
// Address lookups over the listed modules (callers of the __ forms are inside an RCU read
// section): the formed module whose memory holds the address, or whose text or init text does;
// whether the address lies in one of the module's regions.
module *__module_address(unsigned long addr);
bool is_module_address(unsigned long addr);
module *__module_text_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
bool within_module(unsigned long addr, const module *mod);

// Module symbols (kernel/module/kallsyms.cpp).  The symbol of the module's active table that
// covers the address, with its size and the offset; null when none does.
const char *find_kallsyms_symbol(module *mod, unsigned long addr, unsigned long *size, unsigned long *offset);
// The name of the module symbol covering the address copied into namebuf (512 bytes), with the
// module's name: the name's length, 0 when no module symbol covers it.  The build id is null.
int module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
                          const unsigned char **modbuildid, char *namebuf);
// 0 with the name, or -ERANGE.
int lookup_module_symbol_name(unsigned long addr, char *symname);
// Symbol number symnum counted through the tables of all listed modules: 0 with its value,
// type letter, name, module name and whether the module exports it; -ERANGE past the last.
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported);
// The address of a defined module symbol ("module:symbol" looks in that module only), or 0.
unsigned long module_kallsyms_lookup_name(const char *name);
unsigned long find_kallsyms_symbol_value(module *mod, const char *name);
// Calls fn for each defined symbol of every formed module (or of the one named) until it
// returns non-zero: that result, else 0.
int module_kallsyms_on_each_symbol(const char *modname, int (*fn)(void *, const char *, unsigned long), void *data);
void __module_get(module *mod);
void module_put(module *mod);
// Drops a reference on the module whose code the calling kernel thread runs, and ends the
// thread with code.
[[noreturn]] void __module_put_and_kthread_exit(module *mod, long code);

// The reference count less the base reference: 1 while init runs, 0 for an unused live module.
int module_refcount(const module *mod);
// Waits until the freeing of init memory queued so far has run.
void flush_module_init_free_work();

// Callbacks on module state changes, called with MODULE_STATE_COMING, _LIVE and _GOING.
struct notifier_block;
int register_module_notifier(notifier_block *nb);
int unregister_module_notifier(notifier_block *nb);

// Loading from an image in user memory, from an open file (concurrent loads of one file share
// one load), and removal by name (flag O_TRUNC forces it); kernel/module/load.cpp.
struct pt_regs;
long ksys_init_module(const void *umod, unsigned long len, const char *uargs);
long ksys_finit_module(int fd, const char *uargs, int flags);
long ksys_delete_module(const char *name_user, unsigned flags);
long sys_init_module(const pt_regs *regs);
long sys_finit_module(const pt_regs *regs);
long sys_delete_module(const pt_regs *regs);

// Asks user space to load the module of the formatted name by running the modprobe helper
// ("-q", "--", the name): with wait, its exit status once it ended, else 0 once it started; or
// -ENOENT (empty helper path), -ENAMETOOLONG, a busy-slot time-out or the helper's start error
// (kernel/module/kmod.cpp).
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
#define request_module(...) ::vorel::__request_module(true, __VA_ARGS__)
#define request_module_nowait(...) ::vorel::__request_module(false, __VA_ARGS__)
// The helper's path ("kernel.modprobe"); empty disables requests.
extern char modprobe_path[256];

inline module_kobject *to_module_kobject(kobject *kobj) { return container_of(kobj, module_kobject, kobj); }
inline module_attribute *to_module_attr(sysfs_attribute *attr) { return container_of(attr, module_attribute, attr); }

// The "module" kset, /sys/module, and the kind of its members.
extern kset *module_kset;
extern const kobj_type module_ktype;
// The "uevent" attribute of a module directory: a write synthesises a uevent.
extern module_attribute module_uevent;

module_kobject *lookup_or_create_module_kobject(const char *name);
int module_param_sysfs_setup(module *mod, const kernel_param *kparam, unsigned int num_params);
void module_param_sysfs_remove(module *mod);
int param_sysfs_init();
int param_sysfs_builtin_init();

// The built-in version records, placed in the section "__modver" by MODULE_VERSION.
// The section always holds one null entry (kernel/params_sysfs.cpp), so its bounds exist in every
// link; readers skip it.
extern "C" const module_version_attribute *const __start___modver[], *const __stop___modver[];

} // namespace vorel

// Gives the built-in component modname the version text ver (its "version" file).
#define MODULE_VERSION_RECORD(modname, ver)                                                        \
    static const ::vorel::module_version_attribute __modver_attr_##modname = {                     \
        {{"version", 0444}, ::vorel::__modver_version_show, nullptr, nullptr, nullptr, nullptr},   \
        #modname, ver};                                                                            \
    static const ::vorel::module_version_attribute *const __modver_ptr_##modname \
        __used __section("__modver") __aligned(sizeof(void *)) = &__modver_attr_##modname

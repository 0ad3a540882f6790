// Loading and unloading modules: the load sequence from a checked image to the init call, with
// one unwinding chain for every failure; the duplicate-load wait; the init step and the
// deferred freeing of init memory; the teardown; and the three system calls, with concurrent
// loads of one file merged into a single load.
#include "internal.h"

#include <asm/cacheflush.h>
#include <asm/ptrace.h>
#include <vorel/async.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/execmem.h>
#include <vorel/export.h>
#include <vorel/extable.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kernel_read_file.h>
#include <vorel/kstrtox.h>
#include <vorel/llist.h>
#include <vorel/moduleparam.h>
#include <vorel/notifier.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/ptrace.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/vmalloc.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

// Sleepers here wait for a listed module to become live or to go: module_patient_check_exists for
// a load of the same name, resolve_symbol_wait for the owner of a symbol. A path that makes a
// module live or unlists it must wake the queue afterwards, since the conditions are looked at
// again on a wakeup.
constinit DECLARE_WAIT_QUEUE_HEAD(module_wq);
static BLOCKING_NOTIFIER_HEAD(module_notify_list);

int register_module_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_register(&module_notify_list, nb);
}
EXPORT_SYMBOL(register_module_notifier);

int unregister_module_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&module_notify_list, nb);
}
EXPORT_SYMBOL(unregister_module_notifier);

// Stretches the bounds over [base, base + size), the end exclusive. With bounds 0x5000 to 0x8000,
// a region at 0x7000 of size 0x3000 leaves min alone and moves max to 0xa000. The bounds are not
// narrowed here, so they may also cover gaps between modules.
static void widen_bounds(module_addr_bounds *b, const mod_mem *m)
{
    // An empty region has a null base; counting it would pull min down to 0.
    if (!m->base)
        return;
    unsigned long start = reinterpret_cast<unsigned long>(m->base), end = start + m->size;
    if (start < b->min)
        b->min = start;
    if (end > b->max)
        b->max = end;
}

// Called with module_mutex held, so that two loads do not widen the same bounds at once. The init
// data and init rodata regions count as text here; rodata, ro-after-init and data go to the data
// bounds.
static void mod_update_bounds(module *mod)
{
    for (int t = 0; t < int(MOD_MEM_NUM_TYPES); t++) {
        bool text = t == MOD_TEXT || t == MOD_INIT_TEXT || t == MOD_INIT_DATA || t == MOD_INIT_RODATA;
        widen_bounds(text ? &module_text_bounds : &module_data_bounds, &mod->mem[t]);
    }
}

// The count starts at 2 in load_module, and the base reference is subtracted here. A module still
// in its init therefore shows 1, an idle live one 0, and one whose base reference
// ksys_delete_module has just taken -1.
int module_refcount(const module *mod) { return atomic_read(&mod->refcnt) - 1; }

// ---- the duplicate check ----

static bool finished_loading(const char *name)
{
    // This is a wait condition and runs without the mutex, so it takes the mutex itself. A module
    // that is no longer listed counts as finished, like one being torn down.
    mutex_lock(&module_mutex);
    module *mod = find_module_all(name, strlen(name), true);
    bool done = !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
    mutex_unlock(&module_mutex);
    return done;
}

// Called with module_mutex held and returns with it held, but may drop it to sleep. A return of 0
// comes from the first lookup alone, so then the mutex was held throughout. Otherwise the result
// is -EEXIST for a live module of that name, -EBUSY for a name that is going or was being loaded,
// or the error of a wait ended by a signal.
int module_patient_check_exists(const char *name)
{
    module *old = find_module_all(name, strlen(name), true);
    if (!old)
        return 0;
    if (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED) {
        mutex_unlock(&module_mutex);
        int err = wait_event_interruptible(module_wq, finished_loading(name));
        mutex_lock(&module_mutex);
        if (err)
            return err;
        // The module found before the sleep may have been freed since, so the old pointer is not
        // used again.
        old = find_module_all(name, strlen(name), true);
    }
    // A load of the same name was under way: it is not tried again at once, even when it went.
    return old && old->state == MODULE_STATE_LIVE ? -EEXIST : -EBUSY;
}

// ---- the init-memory freeing ----

struct init_free_record {
    // The record carries the three addresses itself, because do_init_module clears them in the
    // module, which may even be unloaded before the work runs.
    llist_node node;
    void *init_text, *init_data, *init_rodata;
};
static_assert(sizeof(init_free_record) == 16);

static constinit llist_head init_free_list = {};

// Takes the whole list at once and waits a single grace period for all of it, so that RCU readers
// still using init memory have left before it is freed. A record pushed after the list was taken
// finds the list empty and so schedules another run.
static void do_free_init(work_item *)
{
    llist_node *list = llist_del_all(&init_free_list);
    synchronize_rcu();
    while (list) {
        auto *rec = container_of(list, init_free_record, node);
        // The link lies inside the record, so it is read before the record is freed.
        list = list->next;
        execmem_free(rec->init_text);
        execmem_free(rec->init_data);
        execmem_free(rec->init_rodata);
        kfree(rec);
    }
}
static DECLARE_WORK(init_free_wq, do_free_init);

void flush_module_init_free_work() { flush_work(&init_free_wq); }

// ---- teardown ----

static void module_free_info(module *mod) { module_free_modinfo_attrs(mod); }

// Takes down a module that is already marked going and whose notifiers have been called, with no
// mutex held. It works from what others can reach towards the memory: sysfs, the list, a grace
// period, the regions. The record lies in those regions, so mod is invalid on return.
static void free_module(module *mod)
{
    mod_sysfs_teardown(mod);
    mutex_lock(&module_mutex);
    // While the module is still listed its name stays taken: module_patient_check_exists waits for
    // an unformed module, so a new load of that name sleeps until the caller's wakeup after this
    // function.
    mod->state = MODULE_STATE_UNFORMED;
    mutex_unlock(&module_mutex);

    module_unload_free(mod);
    module_destroy_params(mod->kp, mod->num_kp);
    module_free_info(mod);

    mutex_lock(&module_mutex);
    list_del_rcu(&mod->list);
    module_bug_cleanup(mod);
    mutex_unlock(&module_mutex);
    // Readers walking the list under RCU may still hold mod after the unlinking; they must finish
    // before the memory under it goes.
    synchronize_rcu();

    kfree(mod->args);
    free_module_regions(mod);
}

// ---- init ----

int do_init_module(module *mod)
{
    // The module belongs to this function from here on. A failure is undone completely below,
    // through free_module, and load_module passes the result on without running its own error
    // labels.
    int ret = 0;
    // Allocated before init runs, while failing is still simple. After a successful init there is
    // no way back, and without a record the init regions could not be handed to the work.
    auto *freeinit = static_cast<init_free_record *>(kmalloc(sizeof(init_free_record), GFP_KERNEL));
    if (!freeinit) {
        ret = -ENOMEM;
        goto fail;
    }
    freeinit->init_text = mod->mem[MOD_INIT_TEXT].base;
    freeinit->init_data = mod->mem[MOD_INIT_DATA].base;
    freeinit->init_rodata = mod->mem[MOD_INIT_RODATA].base;

    if (mod->init)
        ret = do_one_initcall(mod->init);
    if (ret < 0) {
        // The duplicate check reports -EEXIST for a module that is already live. An init
        // function's own -EEXIST is changed so that the caller can tell the two apart.
        if (ret == -EEXIST)
            ret = -EBUSY;
        kfree(freeinit);
        goto fail;
    }
    // A positive value counts as success: an init that returns 1 leaves a live module, and the
    // caller gets 0.
    if (ret > 0) {
        pr_warn("%s: init suspiciously returned %d, it should follow 0/-E convention\n", mod->name, ret);
        ret = 0;
    }

    WRITE_ONCE(mod->state, MODULE_STATE_LIVE);
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
    kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
    if (!mod->async_probe_requested)
        async_synchronize_full();

    mutex_lock(&module_mutex);
    // Drops the reference held during init; the base reference stays until ksys_delete_module
    // takes it.
    module_put(mod);
    // The exception entries, the symbol table pointer and the region fields may all lead into init
    // memory. They are changed before that memory is queued for freeing; the grace period in
    // do_free_init covers readers that fetched them earlier.
    trim_init_extable(mod);
    // Only the core symbols stay: the full table lives in the init data.
    rcu_assign_pointer(mod->kallsyms, &mod->core_kallsyms);
    // The record in freeinit owns these addresses now. With null bases here, a later
    // free_module_regions does not free them a second time.
    for (int t = MOD_INIT_TEXT; t <= int(MOD_INIT_RODATA); t++) {
        mod->mem[t].base = nullptr;
        mod->mem[t].size = 0;
    }
    // llist_add tells whether the list was empty. If it was not, whoever pushed first has
    // scheduled the work, and that run takes the whole list.
    if (llist_add(&freeinit->node, &init_free_list))
        schedule_work(&init_free_wq);
    mutex_unlock(&module_mutex);
    wake_up_all(&module_wq);
    return 0;

fail:
    // The init regions are still in the module on this path, and freeinit is either freed or was
    // not allocated, so free_module gives back every region.
    WRITE_ONCE(mod->state, MODULE_STATE_GOING);
    synchronize_rcu();
    module_put(mod);
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
    free_module(mod);
    wake_up_all(&module_wq);
    return ret;
}

// ---- the load sequence ----

static unsigned find_alloc_sec(const load_info *info, const char *name)
{
    const unsigned shnum = info->hdr->e_shnum.to_cpu();
    // Starting at 1 skips the null section and leaves 0 free to mean not found. Sections whose
    // SHF_ALLOC was cleared by the image checks are not found here, whatever their name.
    for (unsigned i = 1; i < shnum; i++) {
        const elf32_shdr *s = &info->sechdrs[i];
        if ((s->sh_flags.to_cpu() & SHF_ALLOC) && !strcmp(info->secstrings + s->sh_name.to_cpu(), name))
            return i;
    }
    return 0;
}

// The final address of an allocated section and its count of entries of size bytes; null and
// 0 when the image has none.
static void *section_objs(const load_info *info, const char *name, size_t size, u32 *num)
{
    // The count rounds down: a 30-byte table with 8-byte entries gives 3.
    unsigned i = find_alloc_sec(info, name);
    *num = i ? info->sechdrs[i].sh_size.to_cpu() / u32(size) : 0;
    return i ? reinterpret_cast<void *>(uintptr_t(info->sechdrs[i].sh_addr.to_cpu())) : nullptr;
}

// Must run after move_module, which puts the new addresses into the section headers. The numeric
// sizes are those of one entry, and a size of 1 makes the count a number of bytes. A table the
// image lacks leaves null and 0, replacing what the file's record held.
static int find_module_sections(module *mod, load_info *info)
{
    u32 n;
    mod->kp = static_cast<kernel_param *>(section_objs(info, "__param", sizeof(kernel_param), &n));
    mod->num_kp = n;
    mod->syms = static_cast<const kernel_symbol *>(section_objs(info, "__ksymtab", sizeof(kernel_symbol), &n));
    mod->num_syms = n;
    mod->crcs = static_cast<const u32 *>(section_objs(info, "__kcrctab", 4, &n));
    mod->flagstab = static_cast<const u8 *>(section_objs(info, "__kflagstab", 1, &n));
    mod->noinstr_text_start = section_objs(info, ".noinstr.text", 1, &n);
    mod->noinstr_text_size = n;
    mod->srcu_struct_ptrs = static_cast<void **>(section_objs(info, "___srcu_struct_ptrs", 4, &n));
    mod->num_srcu_structs = n;
    mod->jump_entries = static_cast<jump_entry *>(section_objs(info, "__jump_table", 12, &n));
    mod->num_jump_entries = n;
    mod->static_call_sites = static_cast<static_call_site *>(section_objs(info, ".static_call_sites", 8, &n));
    mod->num_static_call_sites = n;
    mod->extable = static_cast<exception_table_entry *>(section_objs(info, "__ex_table", 8, &n));
    mod->num_exentries = n;
    if (section_objs(info, "__obsparm", 1, &n))
        pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
    if (mod->num_syms && !mod->flagstab) {
        pr_err("%s: no flags for exported symbols\n", mod->name);
        return -ENOEXEC;
    }
    return 0;
}

// Each taint is set twice, for the kernel and as a bit in the module's own mask. The out-of-tree
// and test warnings appear for the first such module alone, so test_taint has to come before
// add_taint; the staging warning is printed for each staging module.
static void module_add_taints(module *mod, const load_info *info)
{
    if (!get_modinfo(info, "intree")) {
        if (!test_taint(TAINT_OOT_MODULE))
            pr_warn("%s: loading out-of-tree module taints kernel.\n", mod->name);
        add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
        mod->taints |= 1u << TAINT_OOT_MODULE;
    }
    if (get_modinfo(info, "staging")) {
        add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
        mod->taints |= 1u << TAINT_CRAP;
        pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
                mod->name);
    }
    if (get_modinfo(info, "test")) {
        if (!test_taint(TAINT_TEST))
            pr_warn("%s: loading test module taints kernel.\n", mod->name);
        add_taint(TAINT_TEST, LOCKDEP_STILL_OK);
        mod->taints |= 1u << TAINT_TEST;
    }
}

// The information attributes set up, the "import_ns" values checked and joined.
static int setup_modinfo(module *mod, const load_info *info)
{
    int err = module_setup_modinfo_attrs(mod, info);
    if (err)
        return err;
    // Two passes: the first adds up the lengths with one byte per value for a separator, the
    // second copies. The values "AB_C" and "XY" need 5 + 3 = 8 bytes; each is followed by a
    // newline, and the last newline then becomes the terminating NUL.
    size_t len = 0;
    for (const char *ns = get_modinfo(info, "import_ns"); ns; ns = get_next_modinfo(info, "import_ns", ns)) {
        if (!strncmp(ns, "module:", 7)) {
            pr_err("%s: module tries to import module namespace: %s\n", mod->name, ns);
            return -EPERM;
        }
        len += strlen(ns) + 1;
    }
    if (!len)
        return 0;
    char *joined = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (!joined)
        return -ENOMEM;
    char *p = joined;
    for (const char *ns = get_modinfo(info, "import_ns"); ns; ns = get_next_modinfo(info, "import_ns", ns)) {
        size_t n = strlen(ns);
        memcpy(p, ns, n);
        p[n] = '\n';
        p += n + 1;
    }
    joined[len - 1] = '\0';
    mod->imported_namespaces = joined;
    return 0;
}

// The resolution of one undefined symbol, waiting up to 30 s while its owner is coming.
static const kernel_symbol *resolve_symbol_wait(module *mod, const load_info *info, const char *name)
{
    char owner[MODULE_NAME_LEN] = "";
    const kernel_symbol *ksym;
    // The condition has a side effect: each evaluation resolves the name again and leaves the
    // outcome in ksym. An -EBUSY alone keeps the wait going; a symbol, null for an unknown one or
    // another error ends it. After a timeout (0) or a signal (negative) ksym still holds the
    // -EBUSY error, which then becomes the error of the load.
    long left = wait_event_interruptible_timeout(
        module_wq, !IS_ERR(ksym = resolve_symbol(mod, info, name, owner)) || PTR_ERR(ksym) != -EBUSY, 30 * HZ);
    if (left <= 0)
        pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
    return ksym;
}

constexpr u16 SHN_UNDEF = 0, SHN_LIVEPATCH = 0xff20, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;
constexpr u8 STB_WEAK = 2;

// Turns symbol values into addresses in place, which apply_relocations then uses: value 0x10 in a
// section placed at 0xd1000000 becomes 0xd1000010. The loop goes on after an error so that one
// attempt reports all the bad symbols; the last error is returned.
static int simplify_symbols(module *mod, const load_info *info)
{
    const elf32_shdr *symsec = &info->sechdrs[info->index.sym];
    auto *sym = reinterpret_cast<elf32_sym *>(uintptr_t(symsec->sh_addr.to_cpu()));
    const unsigned n = symsec->sh_size.to_cpu() / sizeof(elf32_sym);
    const unsigned shnum = info->hdr->e_shnum.to_cpu();
    int ret = 0;
    for (unsigned i = 1; i < n; i++) {
        const char *name = info->strtab + sym[i].st_name.to_cpu();
        u16 shndx = sym[i].st_shndx.to_cpu();
        switch (shndx) {
        case SHN_COMMON:
            // A common symbol lies in no section and gets no storage from this loader, so it fails
            // the load unless its name marks it as a link-time optimisation marker.
            if (!strncmp(name, "__gnu_lto", 9))
                break;
            pr_warn("%s: please compile with -fno-common\n", mod->name);
            ret = -ENOEXEC;
            break;
        case SHN_ABS:
        case SHN_LIVEPATCH:
            break;
        case SHN_UNDEF: {
            const kernel_symbol *ksym = resolve_symbol_wait(mod, info, name);
            if (ksym && !IS_ERR(ksym)) {
                sym[i].st_value = cpu_to_be32(ksym->value);
                break;
            }
            // The binding is the upper half of st_info: 0x20 >> 4 is 2, STB_WEAK. An unknown weak
            // symbol keeps its value from the file and the load goes on, but a weak symbol whose
            // lookup gave an error still fails.
            if (!ksym && (sym[i].st_info >> 4) == STB_WEAK)
                break;
            ret = ksym ? int(PTR_ERR(ksym)) : -ENOENT;
            pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, ret);
            break;
        }
        default:
            if (shndx >= shnum) {
                pr_err("%s: Symbol %s has an invalid section index %u (max %u)\n", mod->name, name, shndx,
                       shnum - 1);
                ret = -ENOEXEC;
                break;
            }
            sym[i].st_value = cpu_to_be32(sym[i].st_value.to_cpu() + info->sechdrs[shndx].sh_addr.to_cpu());
            break;
        }
    }
    return ret;
}

// Needs the addresses that simplify_symbols has filled in. The sh_info of a relocation section is
// the index of the section it patches, and relocations for a section not kept in memory are passed
// over. This is decided before the SHT_REL refusal, so REL entries for such a section do not fail
// the load.
static int apply_relocations(module *mod, const load_info *info)
{
    const unsigned shnum = info->hdr->e_shnum.to_cpu();
    for (unsigned i = 1; i < shnum; i++) {
        const elf32_shdr *s = &info->sechdrs[i];
        unsigned target = s->sh_info.to_cpu();
        u32 type = s->sh_type.to_cpu();
        if (type != SHT_RELA && type != SHT_REL)
            continue;
        if (target >= shnum || !(info->sechdrs[target].sh_flags.to_cpu() & SHF_ALLOC))
            continue;
        // A section the layout left out has no memory of the module to relocate.
        if (info->sechdrs[target].sh_entsize.to_cpu() == SH_ENTSIZE_UNPLACED)
            continue;
        if (s->sh_flags.to_cpu() & SHF_RELA_LIVEPATCH)
            continue;
        if (type == SHT_REL) {
            pr_err("module %s: REL relocation unsupported\n", mod->name);
            return -ENOEXEC;
        }
        int err = apply_relocate_add(info->sechdrs, info->strtab, info->index.sym, i, mod);
        if (err < 0)
            return err;
    }
    return 0;
}

// The code was written through the data side by copying and relocating; PowerPC instruction fetch
// does not see such stores until the range is flushed, so this comes before the module can run.
static void flush_module_icache(const module *mod)
{
    for (const mod_mem &m : mod->mem)
        if (m.base)
            flush_icache_range(reinterpret_cast<unsigned long>(m.base),
                               reinterpret_cast<unsigned long>(m.base) + m.size);
}

// Formation: no export of the module may exist already; then the module is coming.
static int complete_formation(module *mod, const load_info *info)
{
    int err = 0;
    // The search for duplicates and the change to COMING share one hold of the mutex. Of two
    // modules that export the same name and load together, the second to get here finds the first
    // one's symbols.
    mutex_lock(&module_mutex);
    for (u32 i = 0; i < mod->num_syms; i++) {
        symbol_query q = {};
        q.name = reinterpret_cast<const char *>(uintptr_t(mod->syms[i].name));
        if (find_symbol(&q)) {
            pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, q.name,
                   q.owner ? q.owner->name : "kernel");
            err = -ENOEXEC;
            break;
        }
    }
    if (!err) {
        // From this call on a failing load needs module_bug_cleanup. A failure in this function
        // has not reached it, so load_module then goes to the label after that cleanup.
        module_bug_finalize(info->hdr, info->sechdrs, mod);
        WRITE_ONCE(mod->state, MODULE_STATE_COMING);
    }
    mutex_unlock(&module_mutex);
    return err;
}

// Called by parse_args for names not in the module's own table. It returns 0 even for an unknown
// one, so a misspelt parameter does not fail the load.
static int unknown_module_param_cb(char *param, char *val, const char *modname, void *arg)
{
    auto *mod = static_cast<module *>(arg);
    if (!strcmp(param, "async_probe")) {
        bool b;
        // A missing value or one that is not a boolean counts as true; "async_probe=0" overrides a
        // default of true, which load_module stores before parsing.
        mod->async_probe_requested = !val || kstrtobool(val, &b) ? true : b;
        return 0;
    }
    if (!strcmp(param, "dyndbg")) {
        pr_warn("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
        return 0;
    }
    pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
    return 0;
}

// Takes over the image in info->hdr, which is freed on success and failure alike. The labels at
// the end undo the steps in reverse order, each falling into the next, so a new step that needs
// undoing must have its label at the matching place. Before move_module has succeeded mod is not
// set, and failures go to free_copy, which does not use it.
int load_module(load_info *info, const char *uargs, int flags)
{
    module *mod;
    char *after_dashes;
    int err = elf_validity_cache_copy(info, flags);
    if (err)
        goto free_copy;

    mutex_lock(&module_mutex);
    // An early look that saves the allocation for a name already taken. The mutex is dropped
    // afterwards, so the second check below is the one that decides.
    err = module_patient_check_exists(info->name);
    mutex_unlock(&module_mutex);
    if (err)
        goto free_copy;

    // Layout: the stub sections sized, the sections placed, the regions allocated and filled.
    err = module_frob_arch_sections(info->hdr, info->sechdrs, info->secstrings, info->mod);
    if (err)
        goto free_copy;
    err = layout_sections(info->mod, info);
    if (err)
        goto free_copy;
    err = move_module(info->mod, info);
    if (err)
        goto free_copy;
    // The record was copied along with its section, so mod is the copy in module memory, and
    // info->mod is the outdated one in the image. The region sizes and bases stored before the
    // copying came with it.
    mod = reinterpret_cast<module *>(uintptr_t(info->sechdrs[info->index.mod].sh_addr.to_cpu()));
    // The placed record is the one that was checked, unless the image's sections overlap it: a
    // module whose name changed could not be found again to be removed.
    if (strncmp(mod->name, info->name, MODULE_NAME_LEN)) {
        pr_err("module %s: its record changed when the sections were placed\n", info->name);
        err = -ENOEXEC;
        goto free_module;
    }

    // 1: listed while unformed.
    mod->state = MODULE_STATE_UNFORMED;
    mutex_lock(&module_mutex);
    // A result of 0 means the mutex was not dropped since the lookup, so no other load can list
    // the same name before the list_add_rcu below.
    err = module_patient_check_exists(mod->name);
    if (err) {
        mutex_unlock(&module_mutex);
        goto free_module;
    }
    mod_update_bounds(mod);
    list_add_rcu(&mod->list, &modules);
    mutex_unlock(&module_mutex);

    module_add_taints(mod, info);
    // 3: the base reference and the one held during init.
    INIT_LIST_HEAD(&mod->source_list);
    INIT_LIST_HEAD(&mod->target_list);
    atomic_set(&mod->refcnt, 2);
    mutex_init(&mod->param_lock);
    // These pointers come from the file's record; they are cleared before the first step whose
    // error exit could free them.
    mod->version = mod->srcversion = mod->imported_namespaces = nullptr;
    mod->args = nullptr;
    // What the file put in the kernel's own fields is not used: the directory is made later.
    memset(&mod->mkobj, 0, sizeof(mod->mkobj));
    mod->modinfo_attrs = nullptr;
    mod->holders_dir = nullptr;
    mod->sect_attrs = mod->notes_attrs = nullptr;
    mod->kallsyms = nullptr;
    memset(&mod->core_kallsyms, 0, sizeof(mod->core_kallsyms));

    err = find_module_sections(mod, info);
    if (err)
        goto free_unload;
    err = setup_modinfo(mod, info);
    if (err)
        goto free_modinfo;
    err = simplify_symbols(mod, info);
    if (err < 0)
        goto free_modinfo;
    err = apply_relocations(mod, info);
    if (err < 0)
        goto free_modinfo;
    // Exception tables are searched by address, so the sorting waits until relocation has filled
    // the addresses in.
    if (mod->extable && mod->num_exentries)
        sort_extable(mod->extable, mod->extable + mod->num_exentries);
    add_kallsyms(mod, info);
    err = module_finalize(info->hdr, info->sechdrs, info->secstrings, mod);
    if (err < 0)
        goto free_modinfo;
    flush_module_icache(mod);

    mod->args = strndup_user(uargs, ~0ul >> 1);
    if (IS_ERR(mod->args)) {
        err = int(PTR_ERR(mod->args));
        mod->args = nullptr;
        goto free_modinfo;
    }

    err = complete_formation(mod, info);
    if (err)
        goto ddebug_cleanup;

    // If a callback refuses, the robust call itself sends GOING to those that had accepted COMING.
    // The failure therefore jumps past the GOING call at coming_cleanup.
    err = blocking_notifier_call_chain_robust(&module_notify_list, MODULE_STATE_COMING, MODULE_STATE_GOING, mod);
    err = notifier_to_errno(err);
    if (err)
        goto bug_cleanup;

    mod->async_probe_requested = module_async_probe;
    after_dashes = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, mod,
                              unknown_module_param_cb);
    if (IS_ERR(after_dashes)) {
        err = int(PTR_ERR(after_dashes));
        goto coming_cleanup;
    }
    if (after_dashes)
        pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after_dashes);

    err = mod_sysfs_setup(mod, info, mod->kp, mod->num_kp);
    if (err < 0)
        goto coming_cleanup;

    // The image is not needed any more.
    vfree(info->hdr);
    // The section headers, the string tables and info->name pointed into the image and must not be
    // used any more.
    info->hdr = nullptr;
    return do_init_module(mod);

coming_cleanup:
    WRITE_ONCE(mod->state, MODULE_STATE_GOING);
    module_destroy_params(mod->kp, mod->num_kp);
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
bug_cleanup:
    WRITE_ONCE(mod->state, MODULE_STATE_GOING);
    mutex_lock(&module_mutex);
    module_bug_cleanup(mod);
    mutex_unlock(&module_mutex);
ddebug_cleanup:
    synchronize_rcu();
    kfree(mod->args);
    mod->args = nullptr;
free_modinfo:
    module_free_info(mod);
free_unload:
    module_unload_free(mod);
    mutex_lock(&module_mutex);
    // Unlinking comes before the wakeup, so that waiters find the name gone, and the grace period
    // before the freeing, because the list node lies in the regions.
    list_del_rcu(&mod->list);
    wake_up_all(&module_wq);
    mutex_unlock(&module_mutex);
    synchronize_rcu();
// Also reached directly while the module is not yet listed; no reader can have found it then, so
// no unlinking or grace period is needed.
free_module:
    free_module_regions(mod);
free_copy:
    vfree(info->hdr);
    info->hdr = nullptr;
    return err;
}

// ---- the system calls ----

static int may_init_module()
{
    if (!capable(CAP_SYS_MODULE) || READ_ONCE(modules_disabled))
        return -EPERM;
    return 0;
}

// On success info->hdr holds a buffer that load_module will free; on failure nothing stays
// allocated.
static int copy_module_from_user(const void *umod, unsigned long len, load_info *info)
{
    info->len = len;
    if (len < sizeof(elf32_hdr))
        return -ENOEXEC;
    void *buf = __vmalloc(len, GFP_KERNEL | __GFP_NOWARN);
    if (!buf)
        return -ENOMEM;
    // Copies at most 64 KB at a time and lets others run in between: 150000 bytes go as 65536,
    // 65536 and 18928.
    for (unsigned long done = 0; done < len;) {
        unsigned long n = min(len - done, 65536ul);
        if (copy_from_user(static_cast<char *>(buf) + done, static_cast<const char *>(umod) + done, n)) {
            vfree(buf);
            return -EFAULT;
        }
        done += n;
        cond_resched();
    }
    info->hdr = static_cast<elf32_hdr *>(buf);
    return 0;
}

long ksys_init_module(const void *umod, unsigned long len, const char *uargs)
{
    int err = may_init_module();
    if (err)
        return err;
    load_info info = {};
    err = copy_module_from_user(umod, len, &info);
    if (err)
        return err;
    return load_module(&info, uargs, 0);
}

long sys_init_module(const pt_regs *regs)
{
    return ksys_init_module(reinterpret_cast<const void *>(regs->gpr[3]), regs->gpr[4],
                            reinterpret_cast<const char *>(regs->gpr[5]));
}

// Loads of one file that overlap share the first caller's load.
struct finit_waiter {
    // The record lives on its caller's stack and is linked under finit_lock, so a caller must not
    // return while its node is still in the hash.
    hlist_node node;
    const inode *ino;
    completion done;
    int result;
};
constexpr unsigned FINIT_HASH_BITS = 8;
static constinit hlist_head finit_hash[1u << FINIT_HASH_BITS] = {};
static constinit DEFINE_SPINLOCK(finit_lock);

static unsigned finit_hash_of(const inode *ino)
{
    // The product wraps to 32 bits and its top 8 bits choose the bucket, 0 to 255. An address of
    // 0x10 gives 0x1c886470 and so bucket 0x1c.
    return (u32(uintptr_t(ino)) * 0x61c88647u) >> (32 - FINIT_HASH_BITS);
}

static int init_module_from_file(file *f, const char *uargs, int flags)
{
    load_info info = {};
    void *buf = nullptr;
    ssize_t len = kernel_read_file(f, 0, &buf, 2147483647, nullptr,
                                   (flags & MODULE_INIT_COMPRESSED_FILE) ? READING_MODULE_COMPRESSED : READING_MODULE);
    if (len < 0)
        return int(len);
    if (flags & MODULE_INIT_COMPRESSED_FILE) {
        vfree(buf);
        return -EOPNOTSUPP;
    }
    info.hdr = static_cast<elf32_hdr *>(buf);
    info.len = static_cast<unsigned long>(len);
    return load_module(&info, uargs, flags);
}

// The first caller for an inode loads the file; callers that arrive meanwhile sleep and get its
// result, and their own arguments and flags are not used. Descriptors that lead to the same inode
// count as the same file.
static int idempotent_init_module(file *f, const char *uargs, int flags)
{
    if (!f || !(f->f_mode & FMODE_READ))
        return -EBADF;
    finit_waiter me = {};
    me.ino = f->f_inode;
    init_completion(&me.done);
    me.result = -EINTR;
    hlist_head *head = &finit_hash[finit_hash_of(me.ino)];

    bool first = true;
    spin_lock(&finit_lock);
    for (finit_waiter *w : hlist_entries(head, &finit_waiter::node))
        if (w->ino == me.ino) {
            first = false;
            break;
        }
    // The first caller links itself too: its node is what later callers find, and its result is
    // set by the same loop as theirs. Search and insertion share one hold of the lock, or two
    // callers could both think they were first.
    hlist_add_head(&me.node, head);
    spin_unlock(&finit_lock);

    if (first) {
        int ret = init_module_from_file(f, uargs, flags);
        spin_lock(&finit_lock);
        for (finit_waiter *w : hlist_entries_safe(head, &finit_waiter::node)) {
            if (w->ino != me.ino)
                continue;
            // The order matters: after complete() the waiter may return and its stack record is
            // gone, so w is not touched again, and the walk has fetched the next entry beforehand.
            hlist_del_init(&w->node);
            w->result = ret;
            complete(&w->done);
        }
        spin_unlock(&finit_lock);
        return me.result;
    }

    if (wait_for_completion_interruptible(&me.done)) {
        spin_lock(&finit_lock);
        // The loader may have unlinked the node between the signal and the lock, which the
        // unhashed test shows. Once the lock has been held here, the loader has finished with this
        // record and the stack frame may go.
        if (!hlist_unhashed(&me.node))
            hlist_del_init(&me.node);
        spin_unlock(&finit_lock);
        // The result may have come in between; it stays -EINTR otherwise.
        return READ_ONCE(me.result);
    }
    return me.result;
}

long ksys_finit_module(int fd, const char *uargs, int flags)
{
    int err = may_init_module();
    if (err)
        return err;
    if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC | MODULE_INIT_COMPRESSED_FILE))
        return -EINVAL;
    struct fd f = fdget(unsigned(fd));
    // A descriptor that is not open gives a null file, which the callee turns into -EBADF.
    err = idempotent_init_module(fd_file(f), uargs, flags);
    fdput(f);
    return err;
}

long sys_finit_module(const pt_regs *regs)
{
    return ksys_finit_module(int(regs->gpr[3]), reinterpret_cast<const char *>(regs->gpr[4]), int(regs->gpr[5]));
}

constexpr unsigned DELETE_FORCE = O_TRUNC;

// The module is found, checked and marked going under module_mutex; its exit function and the
// notifiers run after the mutex is released. A second delete in that time finds a state other than
// live and gets -EBUSY.
long ksys_delete_module(const char *name_user, unsigned flags)
{
    if (!capable(CAP_SYS_MODULE) || READ_ONCE(modules_disabled))
        return -EPERM;
    // At most 60 bytes: a name of 60 or more characters has no NUL among them.
    char name[MODULE_NAME_LEN];
    long len = strncpy_from_user(name, name_user, MODULE_NAME_LEN);
    if (len < 0)
        return len;
    // A length equal to the buffer size means no NUL was copied, and the strlen below would run
    // past the array.
    if (!len || len >= long(MODULE_NAME_LEN))
        return -ENOENT;
    const bool force = flags & DELETE_FORCE;

    if (mutex_lock_interruptible(&module_mutex))
        return -EINTR;
    module *mod = find_module_all(name, strlen(name), true);
    int ret;
    if (!mod) {
        ret = -ENOENT;
        goto out;
    }
    if (!list_empty(&mod->source_list)) {
        ret = -EWOULDBLOCK;
        goto out;
    }
    if (mod->state != MODULE_STATE_LIVE) {
        ret = -EBUSY;
        goto out;
    }
    // With an init but no exit function there is nothing to undo the init, so the module stays
    // unless forced. A module with neither may go.
    if (mod->init && !mod->exit) {
        if (!force) {
            ret = -EBUSY;
            goto out;
        }
        add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
    }
    // The base reference: with other holders left, it is put back unless they went meanwhile.
    ret = atomic_sub_return(1, &mod->refcnt);
    WARN_ON(ret < 0);
    // An idle module goes from 1 to 0 and is unloaded. With one other holder the count goes from 2
    // to 1, is put back to 2, and the call gives -EWOULDBLOCK. If that holder leaves in between,
    // the count is 0, the increment fails and the unloading goes on. With force the reference is
    // put back too, but the module goes anyway.
    if (ret) {
        if (atomic_inc_not_zero(&mod->refcnt)) {
            if (!force) {
                ret = -EWOULDBLOCK;
                goto out;
            }
            add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
        }
    }
    WRITE_ONCE(mod->state, MODULE_STATE_GOING);
    mutex_unlock(&module_mutex);

    if (mod->exit)
        mod->exit();
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
    // Asynchronous calls still under way may be using the module's code, so they finish before
    // free_module.
    async_synchronize_full();

    // Copied out now, because mod->name lies in memory that free_module gives back.
    strscpy(last_unloaded_module_name, mod->name, sizeof(last_unloaded_module_name));
    module_flags(mod, last_unloaded_module_taints, false);

    free_module(mod);
    wake_up_all(&module_wq);
    return 0;
out:
    mutex_unlock(&module_mutex);
    return ret;
}

long sys_delete_module(const pt_regs *regs)
{
    return ksys_delete_module(reinterpret_cast<const char *>(regs->gpr[3]), unsigned(regs->gpr[4]));
}

} // namespace vorel

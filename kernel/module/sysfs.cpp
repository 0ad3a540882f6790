// The directory /sys/module/<name> of a loaded module: its information files, the "holders"
// directory with a link per user module, the "parameters" group, the "sections" group with
// each kept section's address and the "notes" group with the bytes of its note sections.
#include "internal.h"

#include <vorel/completion.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/kallsyms.h>
#include <vorel/kobject.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

// ---- the information files ----

// A copy of the value of the tag the attribute is named after, or null.
void setup_modinfo_text(const char **field, const char *s) { *field = s ? kstrdup(s, GFP_KERNEL) : nullptr; }

// The copy belongs to the module record until free_modinfo_version. A missing tag and a failed
// kstrdup both leave the field null; module_setup_modinfo_attrs tells them apart by looking the
// tag up again.
void setup_modinfo_version(module *mod, const char *s) { setup_modinfo_text(&mod->version, s); }
void setup_modinfo_srcversion(module *mod, const char *s) { setup_modinfo_text(&mod->srcversion, s); }
// The loader joins the values itself.
void setup_modinfo_import_ns(module *mod, const char *) { mod->imported_namespaces = nullptr; }

// module_add_modinfo_attrs makes no file when the test fails, which is why the show functions
// below print their string without a null check.
int modinfo_version_exists(module *mod) { return mod->version != nullptr; }
int modinfo_srcversion_exists(module *mod) { return mod->srcversion != nullptr; }
int modinfo_import_ns_exists(module *mod) { return mod->imported_namespaces != nullptr; }

// The field is set to null because this can run twice for one module, from
// module_remove_modinfo_attrs and from module_free_modinfo_attrs. The second kfree then gets null
// and does nothing.
void free_modinfo_version(module *mod)
{
    kfree(mod->version);
    mod->version = nullptr;
}
void free_modinfo_srcversion(module *mod)
{
    kfree(mod->srcversion);
    mod->srcversion = nullptr;
}
void free_modinfo_import_ns(module *mod)
{
    kfree(mod->imported_namespaces);
    mod->imported_namespaces = nullptr;
}

ssize_t show_modinfo_version(const module_attribute *, module_kobject *mk, char *buf)
{
    return sysfs_emit(buf, "%s\n", mk->mod->version);
}
ssize_t show_modinfo_srcversion(const module_attribute *, module_kobject *mk, char *buf)
{
    return sysfs_emit(buf, "%s\n", mk->mod->srcversion);
}
ssize_t show_modinfo_import_ns(const module_attribute *, module_kobject *mk, char *buf)
{
    return sysfs_emit(buf, "%s\n", mk->mod->imported_namespaces);
}

ssize_t show_initstate(const module_attribute *, module_kobject *mk, char *buf)
{
    // Stays in place for a state without a case below, such as MODULE_STATE_UNFORMED. No lock is
    // taken here, so READ_ONCE gives the switch a single load of a field that may be changing.
    const char *state = "unknown";
    switch (READ_ONCE(mk->mod->state)) {
    case MODULE_STATE_LIVE:
        state = "live";
        break;
    case MODULE_STATE_COMING:
        state = "coming";
        break;
    case MODULE_STATE_GOING:
        state = "going";
        break;
    }
    return sysfs_emit(buf, "%s\n", state);
}

ssize_t show_coresize(const module_attribute *, module_kobject *mk, char *buf)
{
    return sysfs_emit(buf, "%u\n", mk->mod->mem[MOD_TEXT].size);
}

// Adds three regions and leaves the text to show_coresize: 8192 bytes of MOD_DATA, 4096 of
// MOD_RODATA and 0 of MOD_RO_AFTER_INIT read as "12288".
ssize_t show_datasize(const module_attribute *, module_kobject *mk, char *buf)
{
    const module *mod = mk->mod;
    return sysfs_emit(buf, "%u\n", mod->mem[MOD_DATA].size + mod->mem[MOD_RODATA].size + mod->mem[MOD_RO_AFTER_INIT].size);
}

ssize_t show_initsize(const module_attribute *, module_kobject *mk, char *buf)
{
    const module *mod = mk->mod;
    return sysfs_emit(buf, "%u\n",
                      mod->mem[MOD_INIT_TEXT].size + mod->mem[MOD_INIT_DATA].size + mod->mem[MOD_INIT_RODATA].size);
}

ssize_t show_taint(const module_attribute *, module_kobject *mk, char *buf)
{
    char letters[24];
    size_t l = module_flags_taint(mk->mod->taints, letters);
    // The return value is used as the length, and the terminator is added here. A length of 0
    // gives an empty line.
    letters[l] = '\0';
    return sysfs_emit(buf, "%s\n", letters);
}

ssize_t show_refcnt(const module_attribute *, module_kobject *mk, char *buf)
{
    return sysfs_emit(buf, "%i\n", module_refcount(mk->mod));
}

// The initialisers go by position: name and mode, show, a slot that is null throughout this table,
// then setup, test and free. The name serves both as the file name and as the tag that
// module_setup_modinfo_attrs looks up.
module_attribute modinfo_version = {{"version", 0444}, show_modinfo_version, nullptr, setup_modinfo_version,
                                    modinfo_version_exists, free_modinfo_version};
module_attribute modinfo_srcversion = {{"srcversion", 0444}, show_modinfo_srcversion, nullptr,
                                       setup_modinfo_srcversion, modinfo_srcversion_exists, free_modinfo_srcversion};
module_attribute modinfo_import_ns = {{"import_ns", 0444}, show_modinfo_import_ns, nullptr, setup_modinfo_import_ns,
                                      modinfo_import_ns_exists, free_modinfo_import_ns};
module_attribute modinfo_initstate = {{"initstate", 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_coresize = {{"coresize", 0444}, show_coresize, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_datasize = {{"datasize", 0444}, show_datasize, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_initsize = {{"initsize", 0444}, show_initsize, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_taint = {{"taint", 0444}, show_taint, nullptr, nullptr, nullptr, nullptr};
module_attribute modinfo_refcnt = {{"refcnt", 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr};

// Must equal the number of entries below. More entries than this do not compile, but fewer would
// leave null pointers at the end, which the loops over the table dereference.
constexpr unsigned NUM_MODINFO_ATTRS = 10;
module_attribute *const modinfo_attrs_table[NUM_MODINFO_ATTRS] = {
    &module_uevent,     &modinfo_version,  &modinfo_srcversion, &modinfo_import_ns, &modinfo_initstate,
    &modinfo_coresize, &modinfo_datasize, &modinfo_initsize,   &modinfo_taint,     &modinfo_refcnt,
};

// Removes the files of the module's table copy up to (not including) end, running their free
// operations; null end: all of them, and the copy is freed.
void module_remove_modinfo_attrs(module *mod, int end)
{
    if (!mod->modinfo_attrs)
        return;
    // A negative end, such as the -1 passed by mod_sysfs_setup and mod_sysfs_teardown, sets no
    // limit; the walk then stops at the zeroed entry after the last copy. With end 0 no file is
    // removed, yet the array is still freed.
    for (int i = 0; mod->modinfo_attrs[i].attr.name; i++) {
        if (end >= 0 && i >= end)
            break;
        // The file goes first: sysfs_remove_file waits for running readers, so no show function
        // can still be printing the string that the free operation releases.
        sysfs_remove_file(&mod->mkobj.kobj, &mod->modinfo_attrs[i].attr);
        if (mod->modinfo_attrs[i].free)
            mod->modinfo_attrs[i].free(mod);
    }
    kfree(mod->modinfo_attrs);
    mod->modinfo_attrs = nullptr;
}

int module_add_modinfo_attrs(module *mod)
{
    // One entry more than the table, 11 in all, and zeroed, so a null name ends the array even
    // when every attribute is used.
    mod->modinfo_attrs =
        static_cast<module_attribute *>(kzalloc(sizeof(module_attribute) * (NUM_MODINFO_ATTRS + 1), GFP_KERNEL));
    if (!mod->modinfo_attrs)
        return -ENOMEM;
    module_attribute *temp = mod->modinfo_attrs;
    for (unsigned i = 0; i < NUM_MODINFO_ATTRS; i++) {
        const module_attribute *attr = modinfo_attrs_table[i];
        // temp does not advance for a skipped attribute, so the copies stay packed. If three tests
        // fail, the other seven fill entries 0 to 6 and entry 7 ends the list; a gap would end the
        // removal walk too early.
        if (attr->test && !attr->test(mod))
            continue;
        *temp = *attr;
        int err = sysfs_create_file(&mod->mkobj.kobj, &temp->attr);
        if (err) {
            // temp points at the entry whose file was not created, so its index is the exclusive
            // limit. A failure at entry 3 removes the files of entries 0 to 2.
            module_remove_modinfo_attrs(mod, int(temp - mod->modinfo_attrs));
            return err;
        }
        temp++;
    }
    return 0;
}

// ---- holders ----

void del_usage_links(module *mod)
{
    mutex_lock(&module_mutex);
    for (module_usage *use : list_entries(&mod->target_list, &module_usage::target_list))
        sysfs_remove_link(use->target->holders_dir, mod->name);
    mutex_unlock(&module_mutex);
}

// For a module a that uses b, this puts a link named a into b's holders directory, pointing at a's
// own directory. The target_list walked here is the one ref_module fills while symbols are
// resolved, so that has to come first.
int add_usage_links(module *mod)
{
    int ret = 0;
    mutex_lock(&module_mutex);
    for (module_usage *use : list_entries(&mod->target_list, &module_usage::target_list)) {
        ret = sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
        if (ret)
            break;
    }
    mutex_unlock(&module_mutex);
    // Called only after the unlock, because del_usage_links takes module_mutex itself and a kernel
    // mutex cannot be taken twice by its holder.
    if (ret)
        del_usage_links(mod);
    return ret;
}

// ---- sections and notes ----

// One binary file per kept section: its address (or its bytes, for a note).
struct module_sect_attrs {
    // sysfs is given this embedded group and the arrays below, so the group must be removed before
    // free_sect_attrs releases the memory.
    attribute_group grp;
    // Counts the entries whose name is already set, so a build that fails halfway frees just the
    // names it copied.
    unsigned nsections;
    sysfs_bin_attribute **attr_list; // null-terminated, as the group's list
    sysfs_bin_attribute attrs[];
};

ssize_t module_sect_read(struct file *file, kobject *, const sysfs_bin_attribute *battr, char *buf, loff_t pos,
                         size_t count)
{
    if (pos != 0)
        return -EINVAL;
    char text[16];
    // The credentials are those of whoever opened the file, not of the current reader. Without the
    // right the file still reads, but shows a zero address.
    void *addr = kallsyms_show_value(file->f_cred) ? battr->private_ : nullptr;
    int len = snprintf(text, sizeof(text), "0x%px\n", addr);
    // The text is cut to the caller's buffer: of the 11 bytes of "0xc0801000\n", a count of 4 gets
    // "0xc0".
    size_t n = min(count, size_t(len));
    memcpy(buf, text, n);
    return ssize_t(n);
}

bool kept_section(const elf32_shdr *s) { return (s->sh_flags.to_cpu() & SHF_ALLOC) && s->sh_size.to_cpu(); }

// Pass names as true only for a group built with copy_names. The notes group borrows its names
// from the sections group, and freeing them here would free them twice.
void free_sect_attrs(module_sect_attrs *sect_attrs, bool names)
{
    if (!sect_attrs)
        return;
    if (names)
        for (unsigned i = 0; i < sect_attrs->nsections; i++)
            kfree(sect_attrs->attrs[i].attr.name);
    kfree(sect_attrs->attr_list);
    kfree(sect_attrs);
}

// A group of binary files, one per section that passes keep, named after the sections (the
// names copied when copy_names, else shared with names_from), with the given mode and reader;
// size 0 means the section's size.
module_sect_attrs *build_sect_group(const load_info *info, const char *group, bool (*keep)(const elf32_shdr *),
                                    umode_t mode, u32 size,
                                    ssize_t (*read)(struct file *, kobject *, const sysfs_bin_attribute *, char *,
                                                    loff_t, size_t),
                                    bool copy_names)
{
    const unsigned shnum = info->hdr->e_shnum.to_cpu();
    unsigned n = 0;
    for (unsigned i = 0; i < shnum; i++)
        if (keep(&info->sechdrs[i]))
            n++;
    auto *sa = static_cast<module_sect_attrs *>(
        kzalloc(sizeof(module_sect_attrs) + n * sizeof(sysfs_bin_attribute), GFP_KERNEL));
    if (!sa)
        return nullptr;
    // The additional zeroed slot is the null that ends the list for sysfs. The other slots point
    // into attrs of the same record, so the list owns nothing but itself.
    sa->attr_list = static_cast<sysfs_bin_attribute **>(kcalloc(n + 1, sizeof(sysfs_bin_attribute *), GFP_KERNEL));
    if (!sa->attr_list) {
        kfree(sa);
        return nullptr;
    }
    for (unsigned i = 0, k = 0; i < shnum; i++) {
        const elf32_shdr *s = &info->sechdrs[i];
        if (!keep(s))
            continue;
        sysfs_bin_attribute *b = &sa->attrs[k];
        const char *name = info->secstrings + s->sh_name.to_cpu();
        if (copy_names) {
            name = kstrdup(name, GFP_KERNEL);
            if (!name) {
                free_sect_attrs(sa, true);
                return nullptr;
            }
        }
        b->attr.name = name;
        b->attr.mode = mode;
        b->size = size ? size : s->sh_size.to_cpu();
        // The value has two uses: module_sect_read prints it as a number, while
        // sysfs_bin_attr_simple_read copies bytes from it. sh_addr must therefore hold the
        // section's address in memory by the time this runs.
        b->private_ = reinterpret_cast<void *>(uintptr_t(s->sh_addr.to_cpu()));
        b->read = read;
        sa->attr_list[k] = b;
        // Raised only once the entry is complete. If the name copy for the third kept section
        // fails, nsections is 2 and free_sect_attrs frees two names.
        sa->nsections = ++k;
    }
    sa->grp.name = group;
    sa->grp.bin_attrs = sa->attr_list;
    return sa;
}

bool note_section(const elf32_shdr *s) { return kept_section(s) && s->sh_type.to_cpu() == SHT_NOTE; }

void remove_sect_attrs(module *mod)
{
    auto *sect = static_cast<module_sect_attrs *>(mod->sect_attrs);
    if (sect) {
        sysfs_remove_group(&mod->mkobj.kobj, &sect->grp);
        free_sect_attrs(sect, true);
        mod->sect_attrs = nullptr;
    }
}

void remove_notes_attrs(module *mod)
{
    auto *notes = static_cast<module_sect_attrs *>(mod->notes_attrs);
    if (notes) {
        sysfs_remove_group(&mod->mkobj.kobj, &notes->grp);
        free_sect_attrs(notes, false);
        mod->notes_attrs = nullptr;
    }
}

int add_sect_attrs(module *mod, const load_info *info)
{
    // The size 11 is the length of the text from module_sect_read: "0x", eight hex digits and a
    // newline. With it sysfs reports the end of the file at offset 11 without calling the reader,
    // which would refuse that offset.
    auto *sect = build_sect_group(info, "sections", kept_section, 0400, 11, module_sect_read, true);
    if (!sect)
        return -ENOMEM;
    int err = sysfs_create_group(&mod->mkobj.kobj, &sect->grp);
    if (err) {
        free_sect_attrs(sect, true);
        return err;
    }
    mod->sect_attrs = sect;
    return 0;
}

int add_notes_attrs(module *mod, const load_info *info)
{
    const unsigned shnum = info->hdr->e_shnum.to_cpu();
    bool any = false;
    for (unsigned i = 0; i < shnum; i++)
        any |= note_section(&info->sechdrs[i]);
    // A module without notes gets no group and this counts as success; notes_attrs stays null,
    // which remove_notes_attrs accepts.
    if (!any)
        return 0;
    // The names are the section files' copies: a note section is always also a kept section.
    auto *notes = build_sect_group(info, "notes", note_section, 0444, 0, sysfs_bin_attr_simple_read, false);
    if (!notes)
        return -ENOMEM;
    // add_sect_attrs must have succeeded before this. Until the loop has run, the note names point
    // into the section string table of info; afterwards they point at the copies owned by the
    // sections group. Address and name are both compared, so sections that share a name still find
    // their own copy.
    auto *sect = static_cast<module_sect_attrs *>(mod->sect_attrs);
    for (unsigned i = 0; i < notes->nsections; i++)
        for (unsigned j = 0; j < sect->nsections; j++)
            if (sect->attrs[j].private_ == notes->attrs[i].private_ &&
                !strcmp(sect->attrs[j].attr.name, notes->attrs[i].attr.name))
                notes->attrs[i].attr.name = sect->attrs[j].attr.name;
    int err = sysfs_create_group(&mod->mkobj.kobj, &notes->grp);
    if (err) {
        free_sect_attrs(notes, false);
        return err;
    }
    mod->notes_attrs = notes;
    return 0;
}

// Drops the directory's reference and waits until its release ran: the directory is gone
// before the record's memory can be.
void mod_kobject_put(module *mod)
{
    // The completion lives on this stack frame, so the function may not return before the release
    // has signalled it. It is stored in mkobj before the put because that put may drop the last
    // reference and run the release at once.
    completion c;
    init_completion(&c);
    mod->mkobj.kobj_completion = &c;
    kobject_put(&mod->mkobj.kobj);
    wait_for_completion(&c);
}

} // namespace

// Runs all setups first and only then looks for failures. A tag that is present while its test
// fails means kstrdup returned null. import_ns is exempt, as its setup always stores null. On
// -ENOMEM the copies already made stay in the record for module_free_modinfo_attrs.
int module_setup_modinfo_attrs(module *mod, const load_info *info)
{
    for (const module_attribute *attr : modinfo_attrs_table)
        if (attr->setup)
            attr->setup(mod, get_modinfo(info, attr->attr.name));
    // A value that is there but whose copy is not: out of memory.
    for (const module_attribute *attr : modinfo_attrs_table)
        if (attr->setup && attr->test && attr != &modinfo_import_ns && get_modinfo(info, attr->attr.name) && !attr->test(mod))
            return -ENOMEM;
    return 0;
}

void module_free_modinfo_attrs(module *mod)
{
    for (const module_attribute *attr : modinfo_attrs_table)
        if (attr->free)
            attr->free(mod);
}

// Builds the directory step by step; each failure jumps to the label that undoes the steps already
// done, in reverse order. A step that fails cleans up after itself, so its own undo is not run.
// The holders directory and the sections group must exist before later steps use them.
int mod_sysfs_setup(module *mod, const load_info *info, const kernel_param *kparam, unsigned num_params)
{
    if (!module_kset) {
        pr_err("%s: module sysfs not initialized\n", mod->name);
        return -EINVAL;
    }
    if (kobject *kobj = kset_find_obj(module_kset, mod->name)) {
        pr_err("%s: module is already loaded\n", mod->name);
        // kset_find_obj returned the object with a reference, which has to be dropped even though
        // only its existence mattered.
        kobject_put(kobj);
        return -EINVAL;
    }
    // Clears what an earlier use left in the kobject, including the initialized flag that
    // mod_sysfs_teardown tests. The pointers reset below lie outside mkobj, so the memset does not
    // reach them.
    memset(&mod->mkobj, 0, sizeof(mod->mkobj));
    mod->mkobj.mod = mod;
    mod->mkobj.kobj.kset = module_kset;
    mod->holders_dir = nullptr;
    mod->modinfo_attrs = nullptr;
    mod->sect_attrs = mod->notes_attrs = nullptr;
    int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
    if (err) {
        // A kobject whose add failed still holds its initial reference, so it is released through
        // a put, not simply abandoned.
        mod_kobject_put(mod);
        return err;
    }
    mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
    if (!mod->holders_dir) {
        err = -ENOMEM;
        goto out_unreg;
    }
    err = module_param_sysfs_setup(mod, kparam, num_params);
    if (err)
        goto out_unreg_holders;
    err = module_add_modinfo_attrs(mod);
    if (err)
        goto out_unreg_param;
    err = add_usage_links(mod);
    if (err)
        goto out_unreg_modinfo_attrs;
    err = add_sect_attrs(mod, info);
    if (err)
        goto out_unreg_usage_links;
    err = add_notes_attrs(mod, info);
    if (err)
        goto out_unreg_sect_attrs;
    return 0;

// The labels fall through. If add_sect_attrs fails, for example, control enters at
// out_unreg_usage_links and runs everything from there down.
out_unreg_sect_attrs:
    remove_sect_attrs(mod);
out_unreg_usage_links:
    del_usage_links(mod);
out_unreg_modinfo_attrs:
    module_remove_modinfo_attrs(mod, -1);
out_unreg_param:
    module_param_sysfs_remove(mod);
out_unreg_holders:
    kobject_put(mod->holders_dir);
    mod->holders_dir = nullptr;
out_unreg:
    mod_kobject_put(mod);
    return err;
}

void mod_sysfs_teardown(module *mod)
{
    // A module that failed before its directory was made has none.
    if (!mod->mkobj.kobj.initialized)
        return;
    del_usage_links(mod);
    module_remove_modinfo_attrs(mod, -1);
    module_param_sysfs_remove(mod);
    // The memset in mod_sysfs_setup left this null unless it was set since, and kobject_put
    // ignores null.
    kobject_put(mod->mkobj.drivers_dir);
    mod->mkobj.drivers_dir = nullptr;
    kobject_put(mod->holders_dir);
    mod->holders_dir = nullptr;
    // The notes go before the sections because their files use names that remove_sect_attrs frees.
    remove_notes_attrs(mod);
    remove_sect_attrs(mod);
    // Comes last, since the groups and files above are removed through this kobject, and it
    // returns only after the release has run.
    mod_kobject_put(mod);
}

} // namespace vorel

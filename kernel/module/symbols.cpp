// Exported symbols of modules: the search over the listed modules' sorted tables, the
// resolution of one undefined symbol of a module being loaded (namespace rules and the usage
// record that holds a reference on the owner), and references taken by name.
#include "internal.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

static const char *ksym_namespace(const kernel_symbol *s)
{
    return reinterpret_cast<const char *>(uintptr_t(s->namespace_));
}

bool find_symbol(symbol_query *q)
{
    // The image's own table first (built sorted), then the modules'.
    if (find_exported_symbol_in_section(reinterpret_cast<const kernel_symbol *>(__start___ksymtab),
                                        unsigned(__stop___ksymtab - __start___ksymtab), __start___kflagstab, nullptr,
                                        q))
        return true;
    for (module *mod : list_entries_rcu(&modules, &module::list)) {
        if (READ_ONCE(mod->state) == MODULE_STATE_UNFORMED)
            continue;
        if (find_exported_symbol_in_section(mod->syms, mod->num_syms, mod->flagstab, mod, q))
            return true;
    }
    return false;
}

int strong_try_module_get(module *mod)
{
    if (mod && READ_ONCE(mod->state) == MODULE_STATE_COMING)
        return -EBUSY;
    return try_module_get(mod) ? 0 : -ENOENT;
}

// Whether entry (up to its end) names the module: '-' and '_' are the same character, and a
// trailing '*' matches every name that begins with what precedes it.
static bool module_name_entry_matches(const char *entry, size_t len, const char *name)
{
    size_t i = 0;
    for (; i < len; i++) {
        if (entry[i] == '*' && i == len - 1)
            return true;
        char a = entry[i] == '-' ? '_' : entry[i], b = name[i] == '-' ? '_' : name[i];
        if (!name[i] || a != b)
            return false;
    }
    return !name[i];
}

static bool verify_module_namespace(const char *ns, const char *modname)
{
    const char *prefix = "module:";
    if (strncmp(ns, prefix, strlen(prefix)))
        return false;
    for (const char *p = ns + strlen(prefix); *p;) {
        size_t n = strcspn(p, ",");
        if (n && module_name_entry_matches(p, n, modname))
            return true;
        p += n;
        if (*p == ',')
            p++;
    }
    return false;
}

static int verify_namespace_is_imported(const load_info *info, const kernel_symbol *sym, module *mod)
{
    const char *ns = ksym_namespace(sym);
    if (!ns || !ns[0])
        return 0;
    if (verify_module_namespace(ns, mod->name))
        return 0;
    for (const char *imported = get_modinfo(info, "import_ns"); imported;
         imported = get_next_modinfo(info, "import_ns", imported))
        if (!strcmp(ns, imported))
            return 0;
    pr_err("%s: module uses symbol (%s) from namespace %s, but does not import it.\n", mod->name, ksym_name(sym),
           ns);
    return -EINVAL;
}

// Records that a uses b, with a reference on b; nothing when it is recorded already.
static int ref_module(module *a, module *b)
{
    for (module_usage *use : list_entries(&b->source_list, &module_usage::source_list))
        if (use->source == a)
            return 0;
    int err = strong_try_module_get(b);
    if (err)
        return err;
    auto *use = static_cast<module_usage *>(kmalloc(sizeof(module_usage), GFP_ATOMIC));
    if (!use) {
        module_put(b);
        return -ENOMEM;
    }
    use->source = a;
    use->target = b;
    list_add(&use->source_list, &b->source_list);
    list_add(&use->target_list, &a->target_list);
    return 0;
}

const kernel_symbol *resolve_symbol(module *mod, const load_info *info, const char *name,
                                    char ownername[MODULE_NAME_LEN])
{
    symbol_query q = {};
    q.name = name;
    mutex_lock(&module_mutex);
    const kernel_symbol *result = nullptr;
    if (find_symbol(&q)) {
        int err = verify_namespace_is_imported(info, q.sym, mod);
        if (!err && q.owner)
            err = ref_module(mod, q.owner);
        result = err ? ERR_PTR<const kernel_symbol>(err) : q.sym;
        strscpy(ownername, q.owner ? q.owner->name : "kernel", MODULE_NAME_LEN);
    }
    mutex_unlock(&module_mutex);
    return result;
}

void module_unload_free(module *mod)
{
    mutex_lock(&module_mutex);
    for (module_usage *use : list_entries_safe(&mod->target_list, &module_usage::target_list)) {
        module *target = use->target;
        list_del(&use->source_list);
        list_del(&use->target_list);
        kfree(use);
        module_put(target);
    }
    mutex_unlock(&module_mutex);
}

void *__symbol_get(const char *symbol)
{
    symbol_query q = {};
    q.name = symbol;
    rcu_read_guard g;
    if (!find_symbol(&q) || strong_try_module_get(q.owner))
        return nullptr;
    return reinterpret_cast<void *>(uintptr_t(q.sym->value));
}

void __symbol_put(const char *symbol)
{
    symbol_query q = {};
    q.name = symbol;
    rcu_read_guard g;
    if (find_symbol(&q))
        module_put(q.owner);
}

} // namespace vorel

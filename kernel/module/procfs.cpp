// /proc/modules: one line per formed module, newest first: its name and size, its use count
// and users, its state, its text address and its flags.
#include "internal.h"

#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kallsyms.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>

namespace vorel {

namespace {

// The lock is held from here until m_stop, across the m_next and m_show calls in between, so
// neither the list nor the usage records can change during the walk. seq_file calls m_stop even
// when this returns null, so the unlock there needs no condition.
void *m_start(seq_file *m, loff_t *pos)
{
    mutex_lock(&module_mutex);
    return seq_list_start(&modules, *pos);
}

void *m_next(seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &modules, pos); }

void m_stop(seq_file *, void *) { mutex_unlock(&module_mutex); }

// Needs module_mutex held, since ref_module extends source_list under it. A comma follows each
// name, the last one too: a count of 2 with users a and b gives " 2 a,b,", while a count of 0 with
// no user and no "[permanent]" mark gives " 0 -".
void print_unload_info(seq_file *m, module *mod)
{
    bool printed = false;
    seq_printf(m, " %i ", module_refcount(mod));
    for (module_usage *use : list_entries(&mod->source_list, &module_usage::source_list)) {
        printed = true;
        seq_printf(m, "%s,", use->source->name);
    }
    if (mod->init && !mod->exit) {
        printed = true;
        seq_puts(m, "[permanent],");
    }
    if (!printed)
        seq_puts(m, "-");
}

int m_show(seq_file *m, void *p)
{
    module *mod = list_entry(static_cast<list_head *>(p), &module::list);
    // Returning 0 with nothing printed makes seq_file go on to the next entry, so such a module
    // leaves no blank line.
    if (mod->state == MODULE_STATE_UNFORMED)
        return 0;
    u32 size = 0;
    for (const mod_mem &mem : mod->mem)
        size += mem.size;
    seq_printf(m, "%s %u", mod->name, size);
    print_unload_info(m, mod);
    seq_printf(m, " %s", mod->state == MODULE_STATE_GOING ? "Unloading"
                         : mod->state == MODULE_STATE_COMING ? "Loading"
                                                             : "Live");
    // Whether the reader may see the address was decided at open.
    void *value = m->private_ ? nullptr : mod->mem[MOD_TEXT].base;
    seq_printf(m, " 0x%px", value);
    if (mod->taints) {
        char buf[24];
        seq_printf(m, " %s", module_flags(mod, buf, true));
    }
    seq_puts(m, "\n");
    return 0;
}

constinit const seq_operations modules_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

int modules_open(inode *, struct file *file)
{
    int err = seq_open(file, &modules_op);
    if (!err) {
        // Non-null hides the addresses.
        auto *m = static_cast<seq_file *>(file->private_data);
        // m_show only tests this for null, so file merely serves as a pointer that is not null.
        // The check uses the opener's credentials once and holds for later reads of the same open
        // file, whoever does them.
        m->private_ = kallsyms_show_value(current_cred()) ? nullptr : file;
    }
    return err;
}

constinit const proc_ops modules_proc_ops = {
    .flags = PROC_ENTRY_PERMANENT,
    .open = modules_open,
    .read = nullptr,
    .read_iter = seq_read_iter,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = seq_release,
};

int proc_modules_init()
{
    proc_create("modules", 0444, nullptr, &modules_proc_ops);
    return 0;
}
device_initcall(proc_modules_init);

} // namespace

} // namespace vorel

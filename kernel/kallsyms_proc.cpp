// The symbol table as text (/proc/kallsyms): a sequence file whose position is the symbol
// number.  Positions below the table's count are the kernel's own symbols in address order, read
// one after another from the names; a read at another position locates its entry again from the
// nearest marker.  The symbols of the listed modules follow, each with its module's name.
// Whether addresses are shown is decided once, at open, from the opener's credentials.
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/ctype.h>
#include <vorel/kallsyms.h>
#include <vorel/module.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>

#include "kallsyms_internal.h"

namespace vorel {

static_assert(sizeof(kallsym_iter) == 624);

namespace {

void reset_iter(kallsym_iter *iter, s64 new_pos)
{
    iter->name[0] = '\0';
    iter->nameoff = new_pos < s64(kallsyms_num_syms) ? get_symbol_offset(unsigned(new_pos)) : 0;
    iter->pos = new_pos;
    if (new_pos == 0) {
        iter->pos_mod_end = 0;
        iter->pos_ftrace_mod_end = 0;
        iter->pos_bpf_end = 0;
    }
}

// The kernel symbol at iter->pos; the entry's end is the next entry's start.
void get_ksymbol_core(kallsym_iter *iter)
{
    iter->module_name[0] = '\0';
    iter->exported = 0;
    iter->value = kallsyms_sym_address(int(iter->pos));
    iter->type = kallsyms_get_symbol_type(iter->nameoff);
    iter->nameoff = kallsyms_expand_symbol(iter->nameoff, iter->name, sizeof(iter->name));
    iter->pos++;
}

// The module symbol at iter->pos: false past the last one, which ends the module range.
bool get_ksymbol_mod(kallsym_iter *iter)
{
    int ret = module_get_kallsym(unsigned(iter->pos - s64(kallsyms_num_syms)), &iter->value, &iter->type,
                                 iter->name, iter->module_name, &iter->exported);
    if (ret < 0) {
        iter->pos_mod_end = iter->pos;
        return false;
    }
    return true;
}

// Fills the iterator with the entry at pos: false past the last one.
bool update_iter(kallsym_iter *iter, loff_t pos)
{
    if (pos < 0)
        return false;
    if (pos != iter->pos)
        reset_iter(iter, pos);
    // The module range after the kernel's symbols; the module-ftrace, BPF and probe ranges
    // after it hold nothing in this kernel.
    if (pos >= s64(kallsyms_num_syms)) {
        iter->pos = pos;
        if (iter->pos_mod_end && pos >= iter->pos_mod_end)
            return false;
        return get_ksymbol_mod(iter);
    }
    get_ksymbol_core(iter);
    return true;
}

void *s_start(seq_file *m, loff_t *pos)
{
    if (!update_iter(static_cast<kallsym_iter *>(m->private_), *pos))
        return nullptr;
    return m->private_;
}

void *s_next(seq_file *m, void *p, loff_t *pos)
{
    (*pos)++;
    if (!update_iter(static_cast<kallsym_iter *>(m->private_), *pos))
        return nullptr;
    return p;
}

void s_stop(seq_file *, void *) {}

int s_show(seq_file *m, void *)
{
    auto *iter = static_cast<kallsym_iter *>(m->private_);
    // Entries without a name (debugging marks) are left out.
    if (!iter->name[0])
        return 0;
    void *value = iter->show_value ? reinterpret_cast<void *>(iter->value) : nullptr;
    if (iter->module_name[0]) {
        // An exported module symbol's letter in upper case.
        char type = iter->exported ? toupper(iter->type) : tolower(iter->type);
        seq_printf(m, "%px %c %s\t[%s]\n", value, type, iter->name, iter->module_name);
    } else {
        seq_printf(m, "%px %c %s\n", value, iter->type, iter->name);
    }
    return 0;
}

constinit const seq_operations kallsyms_op = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

} // namespace

int kallsyms_open(inode *, struct file *file)
{
    auto *iter = static_cast<kallsym_iter *>(__seq_open_private(file, &kallsyms_op, sizeof(kallsym_iter)));
    if (!iter)
        return -ENOMEM;
    reset_iter(iter, 0);
    // The file has no credentials of its own: the opener's are the current task's.
    iter->show_value = kallsyms_show_value(current_cred());
    return 0;
}

constinit const proc_ops kallsyms_proc_ops = {
    .flags = 0,
    .open = kallsyms_open,
    .read = nullptr,
    .read_iter = seq_read_iter,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = seq_release_private,
};

// /proc/kallsyms, readable by all (the values only by those allowed to see them).
int kallsyms_init()
{
    proc_create("kallsyms", 0444, nullptr, &kallsyms_proc_ops);
    return 0;
}
device_initcall(kallsyms_init);

} // namespace vorel

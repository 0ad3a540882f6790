// Walks of the kernel symbol table: every symbol in address order, every symbol of a name,
// and the /proc/kallsyms text, whose addresses only readers with the syslog capability see.
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/kallsyms.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/vsprintf_internal.h>

#include "kallsyms_internal.h"

namespace vorel {

static_assert(sizeof(kallsym_iter) == 624);

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, unsigned long), void *data)
{
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;
    for (unsigned int i = 0; i < kallsyms_num_syms; i++) {
        off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
        int ret = fn(data, namebuf, kallsyms_sym_address(int(i)));
        if (ret)
            return ret;
        cond_resched();
    }
    return 0;
}

int kallsyms_on_each_match_symbol(int (*fn)(void *, unsigned long), const char *name, void *data)
{
    unsigned int start, end;
    if (kallsyms_lookup_names(name, &start, &end))
        return 0;
    for (unsigned int i = start; i <= end; i++) {
        int ret = fn(data, kallsyms_sym_address(int(get_symbol_seq(int(i)))));
        if (ret)
            return ret;
        cond_resched();
    }
    return 0;
}

bool kallsyms_show_value(const cred *c)
{
    if (READ_ONCE(kptr_restrict) >= 2)
        return false;
    return cap_capable(c, &init_user_ns, CAP_SYSLOG) == 0;
}

void kallsyms_iter_reset(kallsym_iter *iter, s64 new_pos)
{
    iter->name[0] = '\0';
    iter->nameoff = new_pos < s64(kallsyms_num_syms) ? get_symbol_offset(unsigned(new_pos)) : 0;
    iter->pos = new_pos;
}

bool kallsyms_iter_update(kallsym_iter *iter, s64 pos)
{
    if (pos < 0)
        return false;
    if (pos != iter->pos)
        kallsyms_iter_reset(iter, pos);
    // Module symbols would follow the kernel's; no module loader exists.
    if (pos >= s64(kallsyms_num_syms))
        return false;
    iter->module_name[0] = '\0';
    iter->exported = 0;
    iter->value = kallsyms_sym_address(int(pos));
    iter->type = kallsyms_get_symbol_type(iter->nameoff);
    iter->nameoff = kallsyms_expand_symbol(iter->nameoff, iter->name, sizeof(iter->name));
    iter->pos = pos + 1;
    return true;
}

int kallsyms_iter_show(const kallsym_iter *iter, char *buf, size_t size)
{
    if (!iter->name[0])
        return 0;
    void *value = iter->show_value ? reinterpret_cast<void *>(iter->value) : nullptr;
    return scnprintf(buf, size, "%px %c %s\n", value, iter->type, iter->name);
}

} // namespace vorel

// Walks of the kernel symbol table: every symbol in address order, every symbol of a name;
// and who may see the table's addresses.
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/kallsyms.h>
#include <vorel/sched.h>
#include <vorel/vsprintf_internal.h>

#include "kallsyms_internal.h"

namespace vorel {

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
    return cap_capable(c, &init_user_ns, CAP_SYSLOG, CAP_OPT_NONE) == 0;
}

} // namespace vorel

// The flags text of a module (its taint letters and its coming or going state) and the
// "Modules linked in:" line of crash and warning reports.
#include "internal.h"

#include <vorel/crash_services.h>
#include <vorel/list.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>

namespace vorel {

size_t module_flags_taint(u32 taints, char *buf)
{
    size_t l = 0;
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
        if (taints & (1u << i))
            buf[l++] = taint_flag_letter(i);
    return l;
}

char *module_flags(const module *mod, char *buf, bool show_state)
{
    size_t bx = 0;
    s32 state = READ_ONCE(mod->state);
    if (mod->taints || (show_state && (state == MODULE_STATE_GOING || state == MODULE_STATE_COMING))) {
        buf[bx++] = '(';
        bx += module_flags_taint(mod->taints, buf + bx);
        if (state == MODULE_STATE_GOING && show_state)
            buf[bx++] = '-';
        if (state == MODULE_STATE_COMING && show_state)
            buf[bx++] = '+';
        buf[bx++] = ')';
    }
    buf[bx] = '\0';
    return buf;
}

// Walks the list under RCU only: reports come from any context.
void print_modules()
{
    char buf[24];
    printk(KERN_DEFAULT "Modules linked in:");
    rcu_read_lock();
    for (module *mod : list_entries_rcu(&modules, &module::list)) {
        if (READ_ONCE(mod->state) == MODULE_STATE_UNFORMED)
            continue;
        pr_cont(" %s%s", mod->name, module_flags(mod, buf, true));
    }
    rcu_read_unlock();
    if (last_unloaded_module_name[0])
        pr_cont(" [last unloaded: %s%s]", last_unloaded_module_name, last_unloaded_module_taints);
    pr_cont("\n");
}

} // namespace vorel

// Running one initcall, with the "initcall_blacklist=" option and the checks made after the
// call, apart from the start-up code: loading a module runs its init through this too, and
// programs that link the module loader without the start-up stay without it.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/list.h>
#include <vorel/memblock.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/sched_clock.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// Runs one init function and puts right the context it leaves behind. The option handler fills the
// list while the command line is read; do_one_initcall then looks up the function's symbol name in
// it before the call, and afterwards restores the preemption count and the interrupt state. No
// lock guards the list, so it must be complete before the first lookup.
struct initcall_blacklist_entry {
    list_head next;
    char *buf;
};
static constinit list_head initcall_blacklist_entries = LIST_HEAD_INIT(initcall_blacklist_entries);

static int initcall_blacklist(char *str)
{
    char *str_entry;
    do {
        str_entry = strsep(&str, ",");
        // strsep returns null once the text is used up, which ends the loop; an empty piece
        // between two commas is stored as an empty name.
        if (str_entry) {
            printk(KERN_DEBUG "blacklisting initcall %s\n", str_entry);
            auto *entry = static_cast<initcall_blacklist_entry *>(
                __memblock_alloc_or_panic(sizeof(initcall_blacklist_entry), 32, "initcall_blacklist"));
            size_t n = strlen(str_entry) + 1;
            entry->buf = static_cast<char *>(__memblock_alloc_or_panic(n, 32, "initcall_blacklist"));
            strcpy(entry->buf, str_entry);
            list_add(&entry->next, &initcall_blacklist_entries);
        }
    } while (str_entry);
    return 1;
}
__setup("initcall_blacklist=", initcall_blacklist);

static bool initcall_blacklisted(initcall_t fn)
{
    if (list_empty(&initcall_blacklist_entries))
        return false;
    char fn_name[128];
    // %ps prints the symbol name without an offset; for a module's function the module name
    // follows after a blank, which is cut off so that the option can name the function alone.
    snprintf(fn_name, sizeof(fn_name), "%ps", reinterpret_cast<void *>(fn));
    if (char *blank = strchr(fn_name, ' '))
        *blank = '\0';
    for (list_head *l = initcall_blacklist_entries.next; l != &initcall_blacklist_entries; l = l->next) {
        auto *entry = container_of(l, initcall_blacklist_entry, next);
        if (!strcmp(fn_name, entry->buf)) {
            printk(KERN_DEBUG "initcall %s blacklisted\n", fn_name);
            return true;
        }
    }
    return false;
}

int do_one_initcall(initcall_t fn)
{
    int count = preempt_count();
    char msgbuf[64];
    u64 calltime = 0;

    // The function is not run, and the caller gets an error.
    if (initcall_blacklisted(fn))
        return -EPERM;
    if (initcall_debug) {
        printk(KERN_DEBUG "calling  %pS @ %i\n", reinterpret_cast<void *>(fn), current->pid);
        calltime = local_clock();
    }
    int ret = fn();
    if (initcall_debug) {
        s64 delta = s64(local_clock() - calltime);
        printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", reinterpret_cast<void *>(fn), ret,
               (long long)(delta / 1000));
    }

    msgbuf[0] = 0;
    // The count goes back to its value before the call, so that an unbalanced preempt_disable does
    // not carry over into the caller.
    if (preempt_count() != count) {
        strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
        preempt_count_set(count);
    }
    if (irqs_disabled()) {
        strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
        local_irq_enable();
    }
    WARN(msgbuf[0], "initcall %pS returned with %s\n", reinterpret_cast<void *>(fn), msgbuf);

    add_device_randomness(nullptr, 0);
    return ret;
}

} // namespace vorel

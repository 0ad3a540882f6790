// System-core operations: hooks that run at the very end of reboot, halt, power-off and
// kexec, after every device is shut down, last registered first.
#include <vorel/cpu_device.h>

#include <vorel/init.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>

namespace vorel {

static LIST_HEAD(syscore_list);
static DEFINE_MUTEX(syscore_mutex);

void register_syscore(syscore *syscore)
{
    mutex_guard m(syscore_mutex);
    list_add_tail(&syscore->node, &syscore_list);
}

void unregister_syscore(syscore *syscore)
{
    mutex_guard m(syscore_mutex);
    list_del(&syscore->node);
}

void syscore_shutdown()
{
    mutex_guard m(syscore_mutex);
    for (syscore *s : list_entries_reverse(&syscore_list, &syscore::node))
        if (s->ops->shutdown) {
            if (initcall_debug)
                pr_info("PM: Calling %pS\n", s->ops->shutdown);
            s->ops->shutdown(s->data);
        }
}

} // namespace vorel

// The console test image's end of start-up: the routines the command line names run in order,
// each reported as "image-test: NAME: ok" or "image-test: NAME: FAILED", then a total line, and
// the machine hangs (the console's halt hook would restart it).
#include "image_test.h"

#include "../shared/process1.h"

#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/reboot.h>
#include <vorel/signal.h>
#include <vorel/string.h>

namespace vorel {

static constinit char *image_test_names = nullptr;

static int image_test_setup(char *str)
{
    image_test_names = str;
    return 1;
}
__setup("image_test=", image_test_setup);

static const image_test *find_image_test(const char *name)
{
    for (const image_test *t = __start_image_tests; t < __stop_image_tests; t++)
        if (!strcmp(t->name, name))
            return t;
    return nullptr;
}

void start_kernel_done()
{
    int passed = 0, failed = 0;
    char *names = image_test_names;
    // The boot task waits for none of the tasks the routines start: they are reaped as they end.
    unsigned long irqs = arch_local_irq_save();
    kernel_sigaction(SIGCHLD, SIG_IGN);
    arch_local_irq_restore(irqs);
    // Process 1 first, as the start-up starts it: the routines' own tasks come after it.
    process1_start();
    while (char *name = strsep(&names, ",")) {
        if (!*name)
            continue;
        const image_test *t = find_image_test(name);
        if (!t) {
            printk(KERN_ERR "image-test: %s: no such routine\n", name);
            failed++;
            continue;
        }
        printk(KERN_INFO "image-test: %s: start\n", name);
        // Each routine starts with interrupts off and enables them where it takes them.
        local_irq_disable();
        int ret = t->fn();
        local_irq_enable();
        if (ret == 0) {
            printk(KERN_INFO "image-test: %s: ok\n", name);
            passed++;
        } else {
            printk(KERN_ERR "image-test: %s: FAILED\n", name);
            failed++;
        }
    }
    printk(KERN_INFO "image-test: %d passed, %d failed\n", passed, failed);
    machine_hang();
}

} // namespace vorel

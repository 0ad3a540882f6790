// Process set-up of a hosted kernel program.
#include <hosted/clock.h>
#include <hosted/cpu.h>
#include <hosted/irq.h>
#include <hosted/process.h>
#include <hosted/task.h>

namespace vorel {

void hosted_process_start(int, char **) { hosted_test_reset(); }

void hosted_test_reset()
{
    hosted_clock_reset();
    hosted_cpu_reset();
    hosted_set_external_level(false);
    hosted_external_handler = nullptr;
    hosted_timer_handler = nullptr;
    hosted_irq_count = {};
    hosted_light_init();
}

} // namespace vorel

// The timekeeper's suspend and resume among the system-core operations, which run late in
// suspend and early in resume with interrupts off.  Apart from the timekeeper, so that what
// links the timekeeper alone does not bring in the driver core.
#include <vorel/cpu_device.h>
#include <vorel/init.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {

int timekeeping_syscore_suspend(void *) { return timekeeping_suspend(); }
void timekeeping_syscore_resume(void *) { timekeeping_resume(); }

constexpr syscore_ops timekeeping_syscore_ops = {
    .suspend = timekeeping_syscore_suspend,
    .resume = timekeeping_syscore_resume,
    .shutdown = nullptr,
};

} // namespace

constinit syscore timekeeping_syscore = {.node = {}, .ops = &timekeeping_syscore_ops, .data = nullptr};

int timekeeping_init_ops()
{
    register_syscore(&timekeeping_syscore);
    return 0;
}
device_initcall(timekeeping_init_ops);

} // namespace vorel

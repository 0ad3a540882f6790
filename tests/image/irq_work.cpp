// Interrupt work queued on the console: the queueing makes the decrementer interrupt come at
// once, and its handler runs the work as soon as interrupts are enabled.
#include "image_test.h"

#include <asm/delay.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>

namespace vorel {

static constinit int image_irq_work_runs = 0;
static void image_irq_work_fn(irq_work *) { image_irq_work_runs++; }

IMAGE_TEST(irq_work)
{
    static constinit irq_work work = IRQ_WORK_INIT(image_irq_work_fn);
    IMAGE_CHECK(irq_work_queue(&work));
    IMAGE_CHECK(!irq_work_queue(&work)); // already pending
    udelay(100);
    IMAGE_CHECK(image_irq_work_runs == 0); // interrupts are still off
    local_irq_enable();
    udelay(100);
    local_irq_disable();
    IMAGE_CHECK(image_irq_work_runs == 1);
    IMAGE_CHECK(irq_work_queue(&work)); // it can be queued again
    local_irq_enable();
    local_irq_disable();
    IMAGE_CHECK(image_irq_work_runs == 2);
    return 0;
}

} // namespace vorel

// Interrupt work queued on the console before the decrementer's handler exists: the queueing
// must not make a decrementer interrupt pending, so enabling interrupts goes on running.
#include "image_test.h"

#include <asm/delay.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>

namespace vorel {

static constinit int image_irq_work_runs = 0;
static void image_irq_work_fn(irq_work *) { image_irq_work_runs++; }

IMAGE_TEST(irq_work)
{
    static constinit irq_work work = {nullptr, ATOMIC_INIT(0), image_irq_work_fn};
    IMAGE_CHECK(irq_work_queue(&work));
    IMAGE_CHECK(!irq_work_queue(&work)); // already pending
    local_irq_enable();
    udelay(100);
    local_irq_disable();
    // Still queued: the decrementer's handler runs the raised list once it exists; run it here.
    IMAGE_CHECK(image_irq_work_runs == 0);
    irq_work_run();
    IMAGE_CHECK(image_irq_work_runs == 1);
    return 0;
}

} // namespace vorel

// The processor's asserted inputs, and its external interrupt input, driven by the
// interrupt-controller models.
#include <hosted/irq.h>

namespace vorel {

constinit u32 hosted_pending_inputs = 0;

bool hosted_external_level() { return hosted_pending_inputs & HOSTED_INPUT_EXTERNAL; }

void hosted_set_external_level(bool level)
{
    if (level)
        hosted_pending_inputs |= HOSTED_INPUT_EXTERNAL;
    else
        hosted_pending_inputs &= ~HOSTED_INPUT_EXTERNAL;
}

} // namespace vorel

// The processor's external interrupt input, driven by the interrupt-controller models.
#include <hosted/irq.h>

namespace vorel {

namespace {
bool external_level;
}

bool hosted_external_level() { return external_level; }
void hosted_set_external_level(bool level) { external_level = level; }

} // namespace vorel

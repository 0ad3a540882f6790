// The machine record the generic kernel reaches the platform through, and the stack the
// exception entry reports a kernel stack overflow from.
#include <asm/hardirq.h>
#include <asm/machdep.h>

namespace vorel {

constinit machine_desc_ops ppc_md = {};
constinit const machine_desc_ops *machine_id = nullptr;

// 8 KiB, 16 KiB aligned, allocated by setup_arch; null before (an overflow then stops).
extern "C" {
constinit void *emergency_stack = nullptr;
}
// The hard-interrupt and softirq stacks, allocated by init_IRQ.
constinit void *hardirq_ctx = nullptr;
constinit void *softirq_ctx = nullptr;

} // namespace vorel

// The hosted machine's physical bus, for host-side code: attaching sim/hw device models at
// physical addresses, wiring their interrupt output to the processor, and the bus view the
// models use for DMA (the same physical map as the processor's).
#pragma once

#include <cstdint>
#include <sim/hw/bus.h>
#include <sim/hw/device.h>
#include <sim/hw/mmio_block.h>

namespace vorel {

// Attaches a model to [base, base + size); fails on an overlap or an empty range.
bool hosted_attach_device(uint32_t base, uint32_t size, sim::device *dev);
// Drops every attached model (between tests).
void hosted_detach_devices();
// The processor's external interrupt input, as a sink for a model's level line.
sim::irq_line::sink hosted_cpu_interrupt_input();
// RAM and device registers by physical address, for model DMA.
sim::phys_bus &hosted_bus();
// How models end the run ("power-off", "restarted"): recorded inside the register access, and
// acted on when the access returns (hosted_machine_end with the matching status).
sim::run_end hosted_model_run_end();

} // namespace vorel

// The device tree the hosted kernel's start-up reads in place of the boot loader's: the
// console's processor node (its time-base and clock frequencies).
#pragma once

namespace vorel {

// The processor's clock: 729 MHz (the time base runs at a twelfth of it).
constexpr unsigned long HOSTED_CPU_FREQUENCY = 729000000;

// A flattened tree with "/cpus/cpu@0" (device_type "cpu", "timebase-frequency" and
// "clock-frequency"), built once (host/devtree.cpp).
void *hosted_console_fdt();

} // namespace vorel

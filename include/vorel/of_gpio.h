// GPIO specifiers of the device tree: a phandle to the chip's node followed by "#gpio-cells"
// cells (by default the hardware offset and a flag cell with the bits below).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct device_node;
struct gpio_desc;

constexpr u32 OF_GPIO_ACTIVE_LOW = 0x1;
constexpr u32 OF_GPIO_SINGLE_ENDED = 0x2; // with OF_GPIO_OPEN_DRAIN open drain, without it open source
constexpr u32 OF_GPIO_OPEN_DRAIN = 0x4;
constexpr u32 OF_GPIO_TRANSITORY = 0x8;
constexpr u32 OF_GPIO_PULL_UP = 0x10;
constexpr u32 OF_GPIO_PULL_DOWN = 0x20;
constexpr u32 OF_GPIO_PULL_DISABLE = 0x40;

// The descriptor of entry index of a specifier list property, not requested; its flag cell in
// flags.  -EPROBE_DEFER when the chip is not registered, -EINVAL for a malformed specifier.
gpio_desc *of_get_named_gpiod_flags(const device_node *np, const char *propname, int index, u32 *flags);

} // namespace vorel

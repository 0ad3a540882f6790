// The i8042 keyboard controller's interface to other drivers and the platform
// (drivers/input/serio/i8042.cpp).
#pragma once

#include <vorel/interrupt.h>
#include <vorel/types.h>

namespace vorel {

struct serio_port;

// A platform filter: true drops the byte (received with its status byte, for the port).
using i8042_filter_t = bool (*)(u8 data, u8 str, serio_port *serio, void *context);

// A controller command word (parameters << 12 | replies << 8 | command): 0, or -1 when there is
// no controller or it did not take or answer the command in time.
int i8042_command(u8 *param, int command);
int i8042_install_filter(i8042_filter_t filter, void *context);
int i8042_remove_filter(i8042_filter_t filter);
void i8042_lock_chip();
void i8042_unlock_chip();
// Takes the controller's pending byte as its interrupt would; the panic LED blink.
irqreturn_t i8042_handle_interrupt();
long i8042_blink(int state);
// Undoes a start-up that found a controller.
void i8042_exit();

} // namespace vorel

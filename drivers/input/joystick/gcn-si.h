// The SI controller-port driver's platform driver and its "force_keyboard_port=" option, for
// the boot's registration and the driver's tests.
#pragma once

#include <vorel/platform_device.h>

namespace vorel {

extern platform_driver si_of_driver;
// The option's parser: a port number 1-4, anything else none.
int si_force_keyboard_setup(char *str);

} // namespace vorel

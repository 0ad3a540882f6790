// The console's real-time clock driver "rtc-gamecube" (rtc-gamecube.cpp).
#pragma once

namespace vorel {

// Registers the SPI driver (at boot).
int gamecube_rtc_driver_init();

} // namespace vorel

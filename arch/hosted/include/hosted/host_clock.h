// The hosted layer's event clock itself, for host-side code (device models, the harness,
// tests) that schedules events on it.  Not for kernel code: it is ordinary host C++.
#pragma once

#include <sim/hw/clock.h>

namespace vorel {
sim::event_clock &hosted_event_clock();
}

// Clock-event devices: a timer that raises an interrupt at a programmed time and calls the
// device's event handler from it.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct clock_event_device {
    void (*event_handler)(clock_event_device *dev);
    int (*set_next_event)(unsigned long delta, clock_event_device *dev);
    const char *name;
};

} // namespace vorel

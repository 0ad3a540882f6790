// The console's USB ports, which the EHCI controller and its companion OHCI controller share:
// each port may hold a device and is routed to one controller at a time (the EHCI controller's
// port owner and configure flag decide; the companion takes the port of the same number).
// A controller sees a port's device when it is plugged, routed to it and powered by it; the
// controllers listen for changes of plugging and routing.
#pragma once

#include <functional>
#include <vector>

#include "sim/hw/usb_device.h"

namespace sim {

class usb_ports {
public:
    static constexpr unsigned count = 4; // numbered 1 to count

    usb_device *device(unsigned port) const { return devices_[port - 1]; }
    bool to_companion(unsigned port) const { return companion_[port - 1]; }

    // The machine plugs a device in (nullptr: pulls it out; the device lives until this returns).
    void plug(unsigned port, usb_device *d)
    {
        devices_[port - 1] = d;
        changed(port);
    }
    // The EHCI controller routes a port.
    void route(unsigned port, bool companion)
    {
        if (companion_[port - 1] == companion)
            return;
        companion_[port - 1] = companion;
        changed(port);
    }
    void listen(std::function<void(unsigned port)> l) { listeners_.push_back(std::move(l)); }

    // What a controller sees on the port: the device while it is plugged, routed to the
    // controller (the companion or not) and powered by it.  When that changes, `seen` takes the
    // new value and the answer is true; a device that goes out of sight while still plugged
    // loses its state (it answers nothing until reset again).
    bool follow(unsigned port, bool companion, bool powered, usb_device *&seen) const
    {
        usb_device *d = device(port);
        usb_device *now = d && to_companion(port) == companion && powered ? d : nullptr;
        if (now == seen)
            return false;
        if (seen && seen == d)
            seen->disconnect();
        seen = now;
        return true;
    }

private:
    void changed(unsigned port)
    {
        for (auto &l : listeners_)
            l(port);
    }

    usb_device *devices_[count] = {};
    bool companion_[count] = {true, true, true, true}; // the configure flag starts clear
    std::vector<std::function<void(unsigned)>> listeners_;
};

} // namespace sim

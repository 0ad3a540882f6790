// A device notifier subscriber for the device state and link watch tests: it records the events
// of one namespace's devices as "<EVENT> <name>" (with " <changed flags>" for NETDEV_CHANGE and
// " <mtu>" for the MTU events), with the jiffies each came at, and can refuse one event.  What
// the subscription replays of existing devices is forgotten.
#pragma once

#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/notifier.h>

#include <map>
#include <string>
#include <vector>

namespace net_test {

using namespace vorel;

struct dev_events {
    notifier_block nb = {};
    net *only;
    std::vector<std::string> events;
    std::vector<unsigned long> when;
    unsigned long veto_event = 0; // refuse this event ...
    int veto_error = 0;           // ... with this error ...
    int vetoes_left = 0;          // ... this many times (-1: always)

    explicit dev_events(net *n) : only(n)
    {
        nb.callback = callback;
        registry()[&nb] = this;
        EXPECT_EQ(register_netdevice_notifier_net(n, &nb), 0);
        clear(); // the replay of the devices that exist
    }
    ~dev_events()
    {
        EXPECT_EQ(unregister_netdevice_notifier_net(only, &nb), 0);
        registry().erase(&nb);
    }
    void veto(unsigned long event, int error, int times = -1)
    {
        veto_event = event;
        veto_error = error;
        vetoes_left = times;
    }
    void clear()
    {
        events.clear();
        when.clear();
    }
    // The events named name (without the "NETDEV_" prefix), in order.
    std::vector<std::string> of(const std::string &name) const
    {
        std::vector<std::string> r;
        for (const std::string &e : events)
            if (e.compare(0, name.size() + 1, name + " ") == 0)
                r.push_back(e);
        return r;
    }

    static std::map<notifier_block *, dev_events *> &registry()
    {
        static std::map<notifier_block *, dev_events *> r;
        return r;
    }
    static int callback(notifier_block *nb, unsigned long event, void *info)
    {
        dev_events *r = registry()[nb];
        net_device *dev = netdev_notifier_info_to_dev(info);
        std::string e = std::string(netdev_cmd_to_name(event)).substr(7) + " " + dev->name;
        if (event == NETDEV_CHANGE)
            e += " " + std::to_string(static_cast<netdev_notifier_change_info *>(info)->flags_changed);
        if (event == NETDEV_CHANGEMTU || event == NETDEV_PRECHANGEMTU)
            e += " " + std::to_string(static_cast<netdev_notifier_info_ext *>(info)->ext.mtu);
        r->events.push_back(e);
        r->when.push_back((unsigned long)jiffies);
        if (event == r->veto_event && r->vetoes_left) {
            if (r->vetoes_left > 0)
                r->vetoes_left--;
            return notifier_from_errno(r->veto_error);
        }
        return notifier_done;
    }
};

using event_list = std::vector<std::string>;

} // namespace net_test

// The network device tests' fixture: namespaces with the device core set up, and test devices
// registered and unregistered under RTNL.
#pragma once

#include "net/net_env.h"
#include "net/testdev.h"

#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>

namespace net_test {

struct netdev_env : netns_env {
    void SetUp() override
    {
        netns_env::SetUp();
        ASSERT_EQ(net_dev_init(), 0);
    }
};

// A device of cfg named name in n, registered: the device, or null with *err set.
inline net_device *add_dev(net *n, testdev::config &cfg, const char *name, int *err = nullptr)
{
    net_device *dev = testdev::alloc(cfg, name);
    if (!dev)
        return nullptr;
    dev->net = n;
    int e = testdev::register_locked(dev);
    if (err)
        *err = e;
    if (e) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

inline void remove_dev(net_device *dev)
{
    testdev::unregister_locked(dev);
    free_netdev(dev);
}

} // namespace net_test

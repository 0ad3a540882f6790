// Device records and the bus "usb": topology paths and route strings, the state machine, the
// uevent texts of a disk's device and interface (wiisim's disk model), endpoint finders and
// the reset lock.
#include "tests/usb/usb_env.h"

#include <vorel/jiffies.h>
#include <vorel/kobject.h>

using namespace usb_test;

namespace {

// A chain of hubs below the root hub, one per port number given; the last device is returned
// (or null when usb_alloc_dev refused it), the others are in `chain`.
usb_device *chain_of(controller &c, const std::vector<unsigned> &ports, std::vector<usb_device *> &chain)
{
    usb_device *parent = c.root();
    usb_device *last = nullptr;
    for (unsigned p : ports) {
        // Ports are taken from the root hub downwards, so {1, 3, 20} is root port 1, then port 3
        // of that hub, then port 20 of the next.
        last = usb_alloc_dev(parent, &c.hcd->self, p);
        if (!last)
            return nullptr;
        // A device is recorded as soon as it exists, the last one included. After a refusal deep
        // in the chain the caller can still drop the hubs made before it, and it must not drop the
        // returned pointer a second time.
        chain.push_back(last);
        parent = last;
    }
    return last;
}

// The strings are copied out, so the result stays valid after the environment is cleared or freed.
// Only the first envp_idx entries of envp are in use.
std::vector<std::string> env_of(uevent_env *env)
{
    std::vector<std::string> v;
    for (int i = 0; i < env->envp_idx; i++)
        v.push_back(env->envp[i]);
    return v;
}

} // namespace

TEST(UsbRecords, DevpathAndRoute)
{
    run([] {
        controller c;
        ASSERT_EQ(c.add_result, 0);
        // The route leaves out the root hub's port and gives each later one four bits, the nearest
        // to the root lowest: for 10.10.10.10.1.1 the ports 10, 10, 10, 1, 1 make 0x11aaa. A
        // device directly on the root hub therefore has route 0.
        struct {
            std::vector<unsigned> ports;
            const char *devpath; // null: refused
            u32 route;
        } cases[] = {
            {{3}, "3", 0},
            {{2, 2, 2, 2, 2}, "2.2.2.2.2", 0x2222},
            {{1, 3, 20}, "1.3.20", 0xf3},              // port 20 counts as 15, at bit 4
            {{10, 10, 10, 10, 1, 1}, "10.10.10.10.1.1", 0x11aaa}, // 15 characters fit
            {{10, 10, 10, 10, 1, 10}, nullptr, 0},                // 16 do not
        };
        for (auto &t : cases) {
            std::vector<usb_device *> chain;
            usb_device *d = chain_of(c, t.ports, chain);
            if (!t.devpath) {
                EXPECT_EQ(d, nullptr);
            } else {
                ASSERT_NE(d, nullptr) << t.devpath;
                EXPECT_STREQ(d->devpath, t.devpath);
                EXPECT_EQ(d->route, t.route) << t.devpath;
                EXPECT_EQ(d->level, t.ports.size());
                EXPECT_EQ(d->portnum, t.ports.back());
                EXPECT_EQ(std::string(dev_name(&d->dev)), std::to_string(c.hcd->self.busnum) + "-" + t.devpath);
                EXPECT_EQ(d->state, USB_STATE_ATTACHED);
                EXPECT_TRUE(d->authorized);
                EXPECT_EQ(d->ep_in[0], &d->ep0);
                EXPECT_EQ(d->ep_out[0], &d->ep0);
            }
            // Leaves go first, so no hub is dropped before the device below it. The refused case
            // needs this too, since its first five devices were made.
            for (auto it = chain.rbegin(); it != chain.rend(); ++it)
                drop(*it);
        }
        // The root hub itself.
        EXPECT_STREQ(c.root()->devpath, "0");
        EXPECT_EQ(std::string(dev_name(&c.root()->dev)), "usb" + std::to_string(c.hcd->self.busnum));
        EXPECT_EQ(c.root()->level, 0);
        EXPECT_EQ(c.root()->speed, USB_SPEED_HIGH);
    });
}

TEST(UsbRecords, AuthorizationPolicy)
{
    run([] {
        // The policy is a global that outlives this test, so its value is kept to be put back
        // after the loop.
        int saved = authorized_default;
        for (int policy : {0, 1, 2, -1}) {
            // Set before the controller is built, with a new controller each round, so the bus and
            // its device both start out under this policy.
            authorized_default = policy;
            controller c;
            ASSERT_EQ(c.add_result, 0);
            usb_device *d = usb_alloc_dev(c.root(), &c.hcd->self, 1);
            ASSERT_NE(d, nullptr);
            // Without hard-wired ports, "internal only" authorises nothing.
            EXPECT_EQ(bool(d->authorized), policy == 1 || policy == -1) << policy;
            // The root hub stays authorised under all four policies, even 0, which blocks the
            // device below it.
            EXPECT_TRUE(c.root()->authorized);
            drop(d);
        }
        authorized_default = saved;
    });
}

TEST(UsbRecords, StateMachine)
{
    run([] {
        controller c;
        usb_device *d = usb_alloc_dev(c.root(), &c.hcd->self, 1);
        ASSERT_NE(d, nullptr);
        usb_set_device_state(d, USB_STATE_POWERED);
        EXPECT_EQ(d->state, USB_STATE_POWERED);
        // Suspending first means the device is detached from the suspended state and not from the
        // powered one.
        usb_set_device_state(d, USB_STATE_SUSPENDED);
        usb_set_device_state(d, USB_STATE_NOTATTACHED);
        EXPECT_EQ(d->state, USB_STATE_NOTATTACHED);
        // The setter returns nothing, so a refused change shows only in the state field staying as
        // it was.
        usb_set_device_state(d, USB_STATE_CONFIGURED);
        EXPECT_EQ(d->state, USB_STATE_NOTATTACHED) << "not attached is final";
        drop(d);

        EXPECT_STREQ(usb_state_string(USB_STATE_CONFIGURED), "configured");
        // Values just past the end of each table must give the fallback text and not read beyond
        // it. Its spelling differs: "UNKNOWN" for states and speeds, "unknown" for endpoint types.
        EXPECT_STREQ(usb_state_string(usb_device_state(9)), "UNKNOWN");
        EXPECT_STREQ(usb_speed_string(USB_SPEED_SUPER_PLUS), "super-speed-plus");
        EXPECT_STREQ(usb_speed_string(usb_device_speed(7)), "UNKNOWN");
        EXPECT_STREQ(usb_ep_type_string(USB_ENDPOINT_XFER_INT), "intr");
        EXPECT_STREQ(usb_ep_type_string(4), "unknown");
    });
}

TEST(UsbRecords, UeventsOfTheDiskAndItsInterface)
{
    run([] {
        controller c;
        c.plug_storage(1);
        usb_device *udev = c.enumerate(1, 5);
        ASSERT_NE(udev, nullptr);
        configured cfg(udev);
        ASSERT_EQ(cfg.neps, 2);

        // Zeroed memory is an empty environment. The bus and then the device type append to the
        // same one, so the order of the two calls fixes the order of the strings expected below.
        auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
        EXPECT_EQ(usb_bus_type.uevent(&udev->dev, env), 0);
        EXPECT_EQ(usb_device_type.uevent(&udev->dev, env), 0);
        char busnum[16];
        ::snprintf(busnum, sizeof(busnum), "BUSNUM=%03d", c.hcd->self.busnum);
        // PRODUCT prints vendor, product and device release in hex without leading zeros; the
        // interface's MODALIAS below has the same numbers padded, v5749p0001d0100.
        EXPECT_EQ(env_of(env), (std::vector<std::string>{"PRODUCT=5749/1/100", "TYPE=0/0/0", busnum, "DEVNUM=005"}));
        umode_t mode = 0;
        // The node name is allocated for the caller, who has to free it.
        char *node = usb_device_type.devnode(&udev->dev, &mode, nullptr, nullptr);
        char want[32];
        ::snprintf(want, sizeof(want), "bus/usb/%03d/005", c.hcd->self.busnum);
        EXPECT_STREQ(node, want);
        kfree(node);

        // The interface, as configuration parsing will make it: a cache of one setting that
        // the interface borrows.
        auto *cache = static_cast<usb_interface_cache *>(
            kzalloc(sizeof(usb_interface_cache) + sizeof(usb_host_interface), GFP_KERNEL));
        cache->num_altsetting = 1;
        // This single reference belongs to the interface, whose release gives it back.
        refcount_set(&cache->ref, 1);
        cache->altsetting[0].desc = cfg.intf;
        // The endpoints must be a heap copy of their own, because freeing the cache also frees
        // this array.
        cache->altsetting[0].endpoint =
            static_cast<usb_host_endpoint *>(kmemdup(cfg.eps, 2 * sizeof(usb_host_endpoint), GFP_KERNEL));
        auto *intf = static_cast<usb_interface *>(kzalloc(sizeof(usb_interface), GFP_KERNEL));
        // The release works back from this pointer to the cache around it, so it has to point at
        // the array inside a usb_interface_cache and not at a loose setting.
        intf->altsetting = cache->altsetting;
        intf->cur_altsetting = &cache->altsetting[0];
        intf->num_altsetting = 1;
        device_initialize(&intf->dev);
        // The interface holds its own reference on the device, apart from the one the test drops
        // at the end.
        intf->dev.parent = &usb_get_dev(udev)->dev;
        // The type is how the bus tells an interface from a device, so it must be set before the
        // bus's uevent is called.
        intf->dev.type = &usb_if_device_type;
        intf->dev.bus = &usb_bus_type;

        ::memset(env, 0, sizeof(*env));
        EXPECT_EQ(usb_bus_type.uevent(&intf->dev, env), 0);
        EXPECT_EQ(usb_if_device_type.uevent(&intf->dev, env), 0);
        // INTERFACE is decimal while MODALIAS is hex: protocol 80 in the first is ip50 in the
        // second.
        EXPECT_EQ(env_of(env), (std::vector<std::string>{"PRODUCT=5749/1/100", "TYPE=0/0/0", "INTERFACE=8/6/80",
                                                         "MODALIAS=usb:v5749p0001d0100dc00dsc00dp00ic08isc06ip50in00"}));

        // The finders on the disk's interface.
        usb_endpoint_descriptor *bin, *bout, *iin;
        EXPECT_EQ(usb_find_common_endpoints(intf->cur_altsetting, &bin, &bout, nullptr, nullptr), 0);
        EXPECT_EQ(bin->bEndpointAddress, 0x81);
        EXPECT_EQ(bout->bEndpointAddress, 0x02);
        // A null argument means that kind is not wanted. All wanted kinds must be present: the
        // disk has a bulk IN endpoint but no interrupt one, so the whole search fails.
        EXPECT_EQ(usb_find_common_endpoints(intf->cur_altsetting, &bin, nullptr, &iin, nullptr), -ENXIO);
        // The address lists end with 0. Address 0x81 is in both lists, but it exists as a bulk
        // endpoint, so the interrupt check fails on its type.
        const u8 bulk_addrs[] = {0x81, 0x02, 0}, int_addrs[] = {0x81, 0};
        EXPECT_TRUE(usb_check_bulk_endpoints(intf, bulk_addrs));
        EXPECT_FALSE(usb_check_int_endpoints(intf, int_addrs));

        // A device that lost its number gives no bus variables.
        int devnum = udev->devnum;
        // The interface has no number of its own; the bus reads its parent's, so changing the
        // device is enough to make the interface's uevent fail.
        udev->devnum = -1;
        ::memset(env, 0, sizeof(*env));
        EXPECT_EQ(usb_bus_type.uevent(&intf->dev, env), -ENODEV);
        udev->devnum = devnum;

        // A full environment gives -ENOMEM.
        ::memset(env, 0, sizeof(*env));
        // No strings are stored, but only 4 bytes of text space are left, too few for
        // "INTERFACE=8/6/80". It is the buffer that runs out, not the pointer table.
        env->buflen = int(sizeof(env->buf)) - 4;
        EXPECT_EQ(usb_if_device_type.uevent(&intf->dev, env), -ENOMEM);
        kfree(env);

        // The wireless status: unchanged is refused; a change holds the interface until its
        // work item has run.
        INIT_WORK(&intf->wireless_status_work, __usb_wireless_status_intf);
        // The zeroed interface already has the status NA, so setting NA is no change. The work
        // item had to be initialised first, since an accepted change queues it.
        EXPECT_EQ(usb_set_wireless_status(intf, USB_WIRELESS_STATUS_NA), -EALREADY);
        EXPECT_EQ(usb_set_wireless_status(intf, USB_WIRELESS_STATUS_CONNECTED), 0);
        EXPECT_EQ(intf->wireless_status, USB_WIRELESS_STATUS_CONNECTED);
        flush_work(&intf->wireless_status_work);
        // Back to the one reference from device_initialize: the work item has returned the one
        // taken for it.
        EXPECT_EQ(refcount_read(&intf->dev.kobj.refcount), 1u);

        usb_put_intf(intf); // the release frees the cache and drops the device
        drop(udev);
    });
}

TEST(UsbRecords, CommonEndpointFinders)
{
    // Builds an endpoint with only its descriptor filled in. Bit 7 of the address is the
    // direction, so 0x81 is IN and 0x02 is OUT.
    auto ep = [](u8 addr, u8 type) {
        usb_host_endpoint e{};
        e.desc.bLength = USB_DT_ENDPOINT_SIZE;
        e.desc.bDescriptorType = USB_DT_ENDPOINT;
        e.desc.bEndpointAddress = addr;
        e.desc.bmAttributes = type;
        e.desc.wMaxPacketSize = cpu_to_le16(64);
        return e;
    };
    usb_host_endpoint only_int[] = {ep(0x81, USB_ENDPOINT_XFER_INT), ep(0x02, USB_ENDPOINT_XFER_INT)};
    // The isochronous endpoint comes first to show that it is passed over; the two bulk IN
    // endpoints let the forward and reverse scans give different answers.
    usb_host_endpoint two_in[] = {ep(0x01, USB_ENDPOINT_XFER_ISOC), ep(0x81, USB_ENDPOINT_XFER_BULK),
                                  ep(0x82, USB_ENDPOINT_XFER_BULK), ep(0x03, USB_ENDPOINT_XFER_BULK)};
    usb_host_interface a{}, b{};
    a.desc.bNumEndpoints = 2;
    a.endpoint = only_int;
    b.desc.bNumEndpoints = 4;
    b.endpoint = two_in;

    // A non-null start value makes the clearing visible even when the search fails.
    usb_endpoint_descriptor *bin = reinterpret_cast<usb_endpoint_descriptor *>(1), *bout, *iin, *iout;
    EXPECT_EQ(usb_find_common_endpoints(&a, nullptr, nullptr, nullptr, nullptr), -ENXIO);
    EXPECT_EQ(usb_find_common_endpoints(&a, &bin, nullptr, nullptr, nullptr), -ENXIO);
    EXPECT_EQ(bin, nullptr) << "wanted outputs are cleared first";
    EXPECT_EQ(usb_find_common_endpoints(&a, nullptr, nullptr, &iin, &iout), 0);
    // The finders return pointers into the interface's own endpoint array, not copies, so they are
    // valid only as long as that array.
    EXPECT_EQ(iin, &only_int[0].desc);
    EXPECT_EQ(iout, &only_int[1].desc);
    EXPECT_EQ(usb_find_common_endpoints(&b, &bin, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(bin, &two_in[1].desc);
    EXPECT_EQ(usb_find_common_endpoints_reverse(&b, &bin, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(bin, &two_in[2].desc) << "the reverse scan finds the later one";
    // From the end, 0x03 is taken as OUT and 0x82 as IN; the search is then complete and 0x81 does
    // not replace 0x82.
    EXPECT_EQ(usb_find_common_endpoints_reverse(&b, &bin, &bout, nullptr, nullptr), 0);
    EXPECT_EQ(bin, &two_in[2].desc);
    EXPECT_EQ(bout, &two_in[3].desc);
}

TEST(UsbRecords, ExtraDescriptors)
{
    run([] {
        // Descriptors start with their length and type. Here they begin at offsets 0 (type 0x24),
        // 3 (type 0x21, 4 bytes) and 7 (type 0x21, 5 bytes).
        u8 buf[] = {3, 0x24, 1, 4, 0x21, 1, 2, 5, 0x21, 9, 9, 9, 9};
        void *found = nullptr;
        // With a size of 3 the walk sees only the first descriptor, so the type is not found.
        EXPECT_EQ(__usb_get_extra_descriptor(reinterpret_cast<char *>(buf), 3, 0x21, &found, 0), -1);
        EXPECT_EQ(__usb_get_extra_descriptor(reinterpret_cast<char *>(buf), 13, 0x21, &found, 0), 0);
        EXPECT_EQ(found, &buf[3]);
        // The last argument is a minimum length: 5 rejects the 4-byte match at offset 3 and the
        // walk goes on to offset 7.
        EXPECT_EQ(__usb_get_extra_descriptor(reinterpret_cast<char *>(buf), 13, 0x21, &found, 5), 0);
        EXPECT_EQ(found, &buf[7]);
        // A header longer than what remains stops the walk with a message.
        test_log::clear();
        u8 bogus[] = {3, 0x24, 1, 9, 0x21, 1};
        EXPECT_EQ(__usb_get_extra_descriptor(reinterpret_cast<char *>(bogus), 6, 0x21, &found, 0), -1);
        // `found` still held &buf[7] from the search above, so null here means that the failed
        // walk cleared it.
        EXPECT_EQ(found, nullptr);
        EXPECT_NE(test_log::plain().find("usbcore: bogus descriptor, type 33 length 9"), std::string::npos);
        // A length of 0 would never move the walk forward, so it has to end in an error and not in
        // an endless loop.
        u8 zero[] = {0, 0, 0, 0};
        EXPECT_EQ(__usb_get_extra_descriptor(reinterpret_cast<char *>(zero), 4, 0x21, &found, 0), -1);
    });
}

TEST(UsbRecords, LockForReset)
{
    run([] {
        controller c;
        usb_device *d = usb_alloc_dev(c.root(), &c.hcd->self, 1);
        usb_set_device_state(d, USB_STATE_CONFIGURED);
        usb_interface intf{};
        for (auto cond : {USB_INTERFACE_UNBINDING, USB_INTERFACE_UNBOUND}) {
            intf.condition = cond;
            EXPECT_EQ(usb_lock_device_for_reset(d, &intf), -EINTR);
            // Taking the lock proves that the failed call did not leave it held; it is released
            // again for the next round.
            EXPECT_TRUE(usb_trylock_device(d)) << "the lock was not touched";
            usb_unlock_device(d);
        }
        intf.condition = USB_INTERFACE_BOUND;
        // Success returns with the device locked, and the lock is kept on purpose for the call
        // that must time out.
        EXPECT_EQ(usb_lock_device_for_reset(d, &intf), 0);
        // Held: the next caller gives up after a second.
        unsigned long start = jiffies;
        EXPECT_EQ(usb_lock_device_for_reset(d, &intf), -EBUSY);
        // One second is 1000 jiffies here, with 100 more allowed for delay. The unsigned
        // difference stays right if the counter wraps.
        EXPECT_GE(jiffies - start, 1000ul);
        EXPECT_LT(jiffies - start, 1100ul);
        usb_unlock_device(d);

        usb_set_device_state(d, USB_STATE_SUSPENDED);
        // With no interface given, only the device's state is judged. These refusals leave the
        // lock free, so no unlock follows.
        EXPECT_EQ(usb_lock_device_for_reset(d, nullptr), -EHOSTUNREACH);
        usb_set_device_state(d, USB_STATE_NOTATTACHED);
        EXPECT_EQ(usb_lock_device_for_reset(d, nullptr), -ENODEV);
        drop(d);
    });
}

TEST(UsbRecords, NotifierChainAndWalk)
{
    run([] {
        // The callback is a plain function pointer and cannot capture, so the list must be static;
        // it is cleared below because it survives a repeated run.
        static std::vector<unsigned long> events;
        static notifier_block nb = {.callback = [](notifier_block *, unsigned long e, void *) {
            events.push_back(e);
            return 0;
        }};
        events.clear();
        // Registered before the controller exists and removed after its scope ends, so that both
        // the first and the last bus event are caught.
        usb_register_notify(&nb);
        {
            controller c;
            ASSERT_EQ(c.add_result, 0);
            // The root hub is on the bus and in sysfs.
            std::string name = dev_name(&c.root()->dev);
            EXPECT_TRUE(dcore_test::in_sysfs("bus/usb/devices/" + name));
            int n = 0;
            // Returning 0 keeps the walk going. It covers the whole bus type and not just this
            // controller, hence only a lower bound on the count.
            EXPECT_EQ(usb_for_each_dev(&n, [](usb_device *, void *p) { return ++*static_cast<int *>(p), 0; }), 0);
            EXPECT_GE(n, 1);
        }
        usb_unregister_notify(&nb);
        // The generic driver announces the root hub between the bus's two events.
        EXPECT_EQ(events, (std::vector<unsigned long>{USB_BUS_ADD, USB_DEVICE_ADD, USB_DEVICE_REMOVE, USB_BUS_REMOVE}));
    });
}

// The USB HID transport on the booted kernel, against scripted devices enumerated by the hub
// driver on the test controller: the HID class descriptor's checks and repairs, the report
// descriptor fetched and handed to the HID core, interrupt reports reaching a hidraw reader
// (those of the first 50 ms after opening dropped), the retry delays after transfer errors and
// the device reset once errors last a second, a stall's halt clearing, the output and control
// queues' sizes, and get-report raw requests.
#include "tests/usb/usb_env.h"

#include "drivers/hid/usbhid/usbhid.h"
#include "drivers/usb/core/hub.h"

#include <tests/shared/printk_capture.h>

#include <vorel/delay.h>
#include <vorel/hid.h>
#include <vorel/jiffies.h>

#include <deque>
#include <set>

using namespace usb_test;

namespace {

// HID 1.11, appendix E.6: the boot keyboard's report descriptor.
const bytes boot_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};

bool wait_until(const std::function<bool()> &pred, unsigned ms = 20000)
{
    for (unsigned t = 0; t < ms; t += 10) {
        if (pred())
            return true;
        msleep(10);
    }
    return pred();
}

bool has(const std::string &log, const std::string &what) { return log.find(what) != std::string::npos; }
size_t count_of(const std::string &log, const std::string &what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        n++;
    return n;
}

// Runs body with the hub driver, the HID bus, hid-generic and usbhid up.
void run_hid(std::function<void()> body)
{
    run_with_hub([&] {
        static bool up;
        if (!up) {
            ASSERT_EQ(hid_init(), 0);
            ASSERT_EQ(hid_generic_init(), 0);
            ASSERT_EQ(hid_usb_init(), 0);
            up = true;
        }
        body();
    });
}

// What a scripted HID device answers on its interrupt endpoints: a queue of reports (or
// negative statuses), each taken when the host asks; NAK when empty.  The times of the
// requests answered are kept.
struct hid_script {
    std::deque<std::vector<u8>> reports;
    std::deque<int> statuses; // before reports; each one answered once
    std::vector<unsigned long> error_times;
    bool nak_all = false;
    u8 report_answer[8] = {0x00, 0x00, 0x04};
    bool stall_set_report = false; // leave SET_REPORT pending (NAK) for ever
};

// A device with one HID interface (class 3, subclass sub, protocol proto), the class
// descriptor hid_desc, the report descriptor rdesc and interrupt IN 0x81 (and OUT 0x02).
std::shared_ptr<scripted> scripted_hid(bytes hid_desc, bytes rdesc, std::shared_ptr<hid_script> script, u8 sub = 1,
                                     u8 proto = 1, bool out_ep = false)
{
    auto sd = std::make_shared<scripted>();
    sd->high = true;
    sd->vid = 0x5749;
    sd->pid = 0x0002;
    bytes body = cat({intf(0, 0, u8(out_ep ? 2 : 1), 3, sub, proto), hid_desc, ep(0x81, USB_ENDPOINT_XFER_INT, 8, 10)});
    if (out_ep)
        body = cat({body, ep(0x02, USB_ENDPOINT_XFER_INT, 8, 10)});
    sd->configs = {config_desc(1, 1, body)};
    sd->answer = [rdesc, script](scripted &, const usb_ctrlrequest &r, u8 *data, u32 len) {
        u16 value = le16_to_cpu(r.wValue);
        if (r.bRequestType == 0x81 && r.bRequest == USB_REQ_GET_DESCRIPTOR && value == 0x2200) {
            u32 n = std::min<u32>(len, u32(rdesc.size()));
            ::memcpy(data, rdesc.data(), n);
            return int(n);
        }
        if (r.bRequestType == 0x21 && r.bRequest == HID_REQ_SET_IDLE)
            return 0;
        if (r.bRequestType == 0x21 && r.bRequest == HID_REQ_SET_REPORT)
            return script->stall_set_report ? int(test_hc::hook_nak) : int(len);
        if (r.bRequestType == 0xa1 && r.bRequest == HID_REQ_GET_REPORT) {
            u32 n = std::min<u32>(len, 8);
            ::memcpy(data, script->report_answer, n);
            return int(n);
        }
        return scripted::pass;
    };
    sd->int_in = [script](scripted &, u8 *data, u32 len) {
        if (script->nak_all)
            return int(test_hc::hook_nak);
        if (!script->statuses.empty()) {
            int st = script->statuses.front();
            script->statuses.pop_front();
            script->error_times.push_back((unsigned long)jiffies);
            return st;
        }
        if (script->reports.empty())
            return int(test_hc::hook_nak);
        std::vector<u8> r = script->reports.front();
        script->reports.pop_front();
        u32 n = std::min<u32>(len, u32(r.size()));
        ::memcpy(data, r.data(), n);
        return int(n);
    };
    return sd;
}

bytes hid_class_desc(u8 length, u8 n, u16 rsize)
{
    bytes d = {length, 0x21, 0x11, 0x01, 0x00, n, 0x22, u8(rsize), u8(rsize >> 8)};
    d.resize(length, 0);
    for (u8 i = 1; i < n && 6 + 3 * i + 2 < length; i++) {
        d[6 + 3 * i] = 0x23;
        d[6 + 3 * i + 1] = 1;
    }
    return d;
}

usb_interface *interface_of(controller &c, int port)
{
    usb_device *d = usb_hub_find_child(c.root(), port);
    if (!d || d->state != USB_STATE_CONFIGURED || !d->active_config)
        return nullptr;
    return d->active_config->interface[0];
}

hid_device *hid_of(usb_interface *intf)
{
    return intf && intf->dev.driver && std::string(intf->dev.driver->name) == "usbhid"
               ? static_cast<hid_device *>(dev_get_drvdata(&intf->dev))
               : nullptr;
}

// Plugs the device into port 1 and waits for its interface (and, when bound, its HID device).
usb_interface *plug(controller &c, std::shared_ptr<scripted> sd)
{
    // The root hub's driver bound and its ports powered first.
    static std::set<controller *> ready;
    if (!ready.count(&c)) {
        wait_until([&] { return usb_hub_to_struct_hub(c.root()) != nullptr; });
        msleep(500);
        ready.insert(&c);
    }
    c.attach(1, std::move(sd));
    usb_interface *intf = nullptr;
    wait_until([&] { return (intf = interface_of(c, 1)) != nullptr; });
    msleep(200);
    return intf;
}

void unplug(controller &c)
{
    c.pull(1);
    wait_until([&] { return usb_hub_find_child(c.root(), 1) == nullptr; });
    msleep(50);
}

} // namespace

TEST(UsbHid, ClassDescriptorChecks)
{
    struct desc_case {
        const char *name;
        bytes hid_desc;
        bool bound;
        const char *message;
    } cases[] = {
        {"a consistent descriptor", hid_class_desc(9, 1, 63), true, nullptr},
        {"length 9 with n = 0 is repaired to n = 1", hid_class_desc(9, 0, 63), true,
         "fixing wrong optional hid class descriptors count"},
        {"length 8 is refused", hid_class_desc(8, 1, 63), false, nullptr},
        {"a report descriptor of 4097 bytes is refused", hid_class_desc(9, 1, 4097), false, nullptr},
        {"a report descriptor of 0 bytes is refused", hid_class_desc(9, 1, 0), false, nullptr},
        {"a second class descriptor is left unused", hid_class_desc(12, 2, 63), true,
         "1 unsupported optional hid class descriptors"},
    };
    run_hid([&] {
        controller c;
        for (auto &tc : cases) {
            SCOPED_TRACE(tc.name);
            test_log::clear();
            auto script = std::make_shared<hid_script>();
            usb_interface *intf = plug(c, scripted_hid(tc.hid_desc, boot_keyboard, script));
            ASSERT_NE(intf, nullptr) << test_log::plain();
            hid_device *hid = hid_of(intf);
            EXPECT_EQ(hid != nullptr, tc.bound) << test_log::plain();
            if (hid) {
                EXPECT_EQ(hid->bus, BUS_USB);
                EXPECT_EQ(hid->vendor, 0x5749u);
                EXPECT_EQ(hid->product, 0x0002u);
                EXPECT_EQ(hid->version, 0x0111u);
                EXPECT_EQ(hid->rsize, 63u);
                EXPECT_EQ(bytes(hid->rdesc, hid->rdesc + hid->rsize), boot_keyboard);
                // A boot keyboard answers no queued get-report requests.
                EXPECT_TRUE(hid->quirks & HID_QUIRK_NOGET);
                EXPECT_TRUE(has(test_log::plain(), "hidraw")) << test_log::plain();
            }
            if (tc.message)
                EXPECT_TRUE(has(test_log::plain(), tc.message)) << test_log::plain();
            unplug(c);
        }
    });
}

TEST(UsbHid, ReportsRetriesAndReset)
{
    run_hid([&] {
        controller c;
        auto script = std::make_shared<hid_script>();
        usb_interface *intf = plug(c, scripted_hid(hid_class_desc(9, 1, 63), boot_keyboard, script));
        hid_device *hid = hid_of(intf);
        ASSERT_NE(hid, nullptr) << test_log::plain();
        // A report waiting when the device is opened arrives within 50 ms and is dropped;
        // one sent later is passed up (the bound driver's raw hook sees what is passed up).
        static std::vector<std::vector<u8>> seen;
        seen.clear();
        hid->driver->raw_event = [](hid_device *, hid_report *, u8 *data, int size) {
            seen.emplace_back(data, data + size);
            return 0;
        };
        script->reports.push_back({0, 0, 0x04, 0, 0, 0, 0, 0});
        ASSERT_EQ(hid_hw_open(hid), 0);
        msleep(100);
        EXPECT_TRUE(seen.empty());
        script->reports.push_back({0, 0, 0x05, 0, 0, 0, 0, 0});
        ASSERT_TRUE(wait_until([&] { return !seen.empty(); }));
        EXPECT_EQ(seen[0], (std::vector<u8>{0, 0, 0x05, 0, 0, 0, 0, 0}));

        // Protocol errors: retries after 13, 26, 52 ms, then 104 ms, and a reset once they
        // have gone on for a second.
        test_log::clear();
        int resets = c.hc.resets[1];
        for (int i = 0; i < 40; i++)
            script->statuses.push_back(-EPROTO);
        script->reports.push_back({0, 0, 0x06, 0, 0, 0, 0, 0});
        ASSERT_TRUE(wait_until([&] { return c.hc.resets[1] > resets; }, 5000)) << test_log::plain();
        auto &t = script->error_times;
        ASSERT_GE(t.size(), 6u);
        long lag = long(t[1] - t[0]) - 13;
        EXPECT_GE(lag, 0);
        EXPECT_LE(lag, 2);
        EXPECT_EQ(long(t[2] - t[1]), 26 + lag);
        EXPECT_EQ(long(t[3] - t[2]), 52 + lag);
        // The delay stops growing at 104 ms (the timer may round a delay that long up).
        EXPECT_GE(long(t[4] - t[3]), 104 + lag);
        EXPECT_LT(long(t[5] - t[4]), 2 * 104);
        // The reset came once a second of errors had passed, not before.
        EXPECT_GE(jiffies - t[0], 1000ul);
        // After the reset the report descriptor is read again and the same HID device goes on.
        script->statuses.clear();
        msleep(500);
        EXPECT_EQ(hid_of(interface_of(c, 1)), hid) << test_log::plain();
        EXPECT_TRUE(has(test_log::plain(), "reset")) << test_log::plain();
        if (hid_of(interface_of(c, 1)) != hid) {
            unplug(c);
            return;
        }
        hid->driver->raw_event = nullptr;
        hid_hw_close(hid);
        unplug(c);
    });
}

TEST(UsbHid, StallIsClearedAndRawGetReport)
{
    run_hid([&] {
        controller c;
        auto script = std::make_shared<hid_script>();
        auto sd = scripted_hid(hid_class_desc(9, 1, 63), boot_keyboard, script);
        usb_interface *intf = plug(c, sd);
        hid_device *hid = hid_of(intf);
        ASSERT_NE(hid, nullptr) << test_log::plain();
        ASSERT_EQ(hid_hw_open(hid), 0);
        // A stall: the endpoint's halt is cleared (CLEAR_FEATURE on endpoint 0x81) and input goes on.
        script->statuses.push_back(-EPIPE);
        ASSERT_TRUE(wait_until([&] {
            for (auto &r : sd->requests)
                if (r.bRequest == USB_REQ_CLEAR_FEATURE && le16_to_cpu(r.wIndex) == 0x81)
                    return true;
            return false;
        }));
        // Babble: warned about, and the request is submitted again.
        test_log::clear();
        script->statuses.push_back(-EOVERFLOW);
        script->reports.push_back({0, 0, 0x07, 0, 0, 0, 0, 0});
        ASSERT_TRUE(wait_until([&] { return script->reports.empty(); })) << test_log::plain();
        EXPECT_TRUE(has(test_log::plain(), "input irq status -75 received")) << test_log::plain();
        // A get-report for report 0: the transfer starts one byte in; byte 0 holds the number.
        // (Transfer buffers are never on the stack: they may be mapped for DMA.)
        u8 *buf = static_cast<u8 *>(kmalloc(16385, GFP_KERNEL));
        ::memset(buf, 0xee, 9);
        EXPECT_EQ(hid_hw_raw_request(hid, 0, buf, 9, HID_INPUT_REPORT, HID_REQ_GET_REPORT), 9) << test_log::plain();
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[3], 0x04);
        EXPECT_EQ(hid_hw_raw_request(hid, 0, buf, 16385, HID_INPUT_REPORT, HID_REQ_GET_REPORT), -EINVAL);
        kfree(buf);
        hid_hw_close(hid);
        unplug(c);
    });
}

TEST(UsbHid, OutputAndControlQueueSizes)
{
    run_hid([&] {
        for (bool out_ep : {false, true}) {
            SCOPED_TRACE(out_ep ? "interrupt out" : "control");
            controller c;
            auto script = std::make_shared<hid_script>();
            // Not a boot interface: nothing is queued at start.
            usb_interface *intf = plug(c, scripted_hid(hid_class_desc(9, 1, 63), boot_keyboard, script, 0, 0, out_ep));
            hid_device *hid = hid_of(intf);
            ASSERT_NE(hid, nullptr) << test_log::plain();
            // Nothing completes: the first request stays in flight, the rest wait.
            script->nak_all = true;
            script->stall_set_report = true;
            hid_report *leds = hid->report_enum[HID_OUTPUT_REPORT].report_id_hash[0];
            ASSERT_NE(leds, nullptr);
            test_log::clear();
            for (int i = 0; i < 300; i++)
                hid_hw_request(hid, leds, HID_REQ_SET_REPORT);
            std::string log = test_log::plain();
            if (out_ep) {
                // 64 entries, one kept free: 63 pending, the 64th refused.
                EXPECT_EQ(count_of(log, "output queue full"), 300u - 63u) << log;
            } else {
                EXPECT_EQ(count_of(log, "control queue full"), 300u - 255u) << log;
            }
            script->nak_all = false;
            unplug(c);
        }
    });
}

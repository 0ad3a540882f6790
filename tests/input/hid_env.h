// HID tests on the booted kernel: a test transport whose descriptor, requests and answers a
// test controls, devices made on it (parsed by hand or added to the bus "hid"), a driver
// whose event hook records every usage event, and the boot keyboard and mouse descriptors of
// the HID 1.11 standard (appendix E) as byte tables.
#pragma once

#include "tests/input/chardev_env.h"

#include <vorel/hid.h>
#include <vorel/module.h>
#include <vorel/moduleparam.h>

#include <string>
#include <vector>

namespace hid_test {

using namespace vorel;

// HID 1.11, appendix E.6: modifiers, a reserved byte, five LEDs and padding, six key codes.
inline const std::vector<u8> boot_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};
// HID 1.11, appendix E.10: three buttons and padding, relative X and Y of -127..127.
inline const std::vector<u8> boot_mouse = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15,
    0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01,
    0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xc0, 0xc0};

// The test transport's state; one device at a time.
struct transport {
    std::vector<u8> rdesc;
    struct request {
        unsigned reportnum;
        std::vector<u8> data;
        unsigned rtype;
        int reqtype;
    };
    std::vector<request> requests;
    std::vector<u8> answer; // what a get-report request returns
    int started = 0, stopped = 0, opened = 0, closed = 0;
    bool with_output = false;
    std::vector<std::vector<u8>> outputs;
};
inline transport tp;

inline int tp_parse(hid_device *hid) { return hid_parse_report(hid, tp.rdesc.data(), unsigned(tp.rdesc.size())); }
inline int tp_start(hid_device *) { return tp.started++, 0; }
inline void tp_stop(hid_device *) { tp.stopped++; }
inline int tp_open(hid_device *) { return tp.opened++, 0; }
inline void tp_close(hid_device *) { tp.closed++; }
inline int tp_raw_request(hid_device *, unsigned char reportnum, u8 *buf, size_t len, unsigned char rtype, int reqtype)
{
    tp.requests.push_back({reportnum, std::vector<u8>(buf, buf + len), rtype, reqtype});
    if (reqtype == HID_REQ_GET_REPORT) {
        size_t n = std::min(len, tp.answer.size());
        if (n)
            ::memcpy(buf, tp.answer.data(), n);
        return int(n);
    }
    return int(len);
}
inline int tp_output_report(hid_device *, u8 *buf, size_t len)
{
    tp.outputs.emplace_back(buf, buf + len);
    return int(len);
}
inline const hid_ll_driver tp_driver = {.start = tp_start, .stop = tp_stop, .open = tp_open, .close = tp_close,
                                        .parse = tp_parse, .raw_request = tp_raw_request};
inline const hid_ll_driver tp_driver_out = {.start = tp_start, .stop = tp_stop, .open = tp_open, .close = tp_close,
                                            .parse = tp_parse, .raw_request = tp_raw_request,
                                            .output_report = tp_output_report};

// Usage events seen by the recording driver's event hook.
struct usage_event {
    unsigned usage;
    s32 value;
    bool operator==(const usage_event &o) const { return usage == o.usage && value == o.value; }
};
inline std::ostream &operator<<(std::ostream &os, const usage_event &e)
{
    return os << "(" << std::hex << e.usage << std::dec << "," << e.value << ")";
}
inline std::vector<usage_event> events;
inline int rec_event(hid_device *, hid_field *, hid_usage *usage, s32 value)
{
    events.push_back({usage->hid, value});
    return 0;
}
inline hid_driver rec_driver = {.name = "hid-test-rec", .event = rec_event};

// A device on the test transport with the descriptor, parsed by hand with the recording driver
// bound (not on the bus).
inline hid_device *parsed(const std::vector<u8> &rdesc, int *err = nullptr, const char *name = "test device")
{
    tp = transport{};
    tp.rdesc = rdesc;
    hid_device *hid = hid_allocate_device();
    hid->ll_driver = &tp_driver;
    hid->bus = BUS_USB;
    strscpy(hid->name, name, sizeof(hid->name));
    dev_set_name(&hid->dev, "hid-test");
    EXPECT_EQ(tp_parse(hid), 0);
    hid->bpf_rdesc = hid->dev_rdesc;
    hid->bpf_rsize = hid->dev_rsize;
    hid->driver = &rec_driver;
    int r = hid_open_report(hid);
    if (err)
        *err = r;
    else
        EXPECT_EQ(r, 0);
    events.clear();
    return hid;
}
inline void release(hid_device *hid)
{
    hid->driver = nullptr;
    hid_destroy_device(hid);
}

// The HID bus and raw access, with the module directories drivers register under.
inline int hid_up()
{
    if (!module_kset) {
        if (int err = param_sysfs_init())
            return err;
        if (int err = param_sysfs_builtin_init())
            return err;
    }
    return hid_init();
}

inline hid_report *input_report(hid_device *hid, unsigned id = 0)
{
    return hid->report_enum[HID_INPUT_REPORT].report_id_hash[id];
}

} // namespace hid_test

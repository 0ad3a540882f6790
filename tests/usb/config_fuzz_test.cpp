// Malformed configuration descriptors and binary object stores: well-formed sets built from the
// USB 2.0 layouts (a storage interface with two bulk endpoints; a keyboard with its class
// descriptor and an interrupt endpoint; a storage interface with SuperSpeed companions; a composite of an interface association, two
// interfaces with alternate settings and isochronous endpoints, class descriptors between
// them), edited by a seeded mutator or cut short, answered by the test's device to the real
// parser at low, full, high and super speed.  Every set gives 0 or an error, never a sanitizer report
// or a warning; the parsed records stay inside what was read.  Mutations that found faults are
// kept by seed and case.
#include "tests/usb/usb_env.h"

#include <tests/shared/mutate.h>

using namespace usb_test;

namespace {

uint32_t case_seed(uint32_t seed, unsigned k) { return seed ^ (k * 0x9e3779b9u); }

std::vector<bytes> base_configs()
{
    bytes storage = config_desc(1, 1, cat({intf(0, 0, 2, 8, 6, 0x50), ep(0x81, 2, 512, 0), ep(0x02, 2, 512, 0)}));
    bytes hid_class = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0};
    bytes keyboard = config_desc(1, 1, cat({intf(0, 0, 1, 3, 1, 1), hid_class, ep(0x81, 3, 8, 10)}));
    bytes iad = {8, 0x0b, 0, 2, 1, 1, 0, 0};
    bytes cs = {7, 0x24, 1, 0, 1, 9, 0};
    bytes composite = config_desc(
        2, 2,
        cat({iad, intf(0, 0, 1, 1, 1, 0), cs, ep(0x83, 3, 16, 4), intf(1, 0, 0, 1, 2, 0), intf(1, 1, 1, 1, 2, 0),
             cs, bytes{9, USB_DT_ENDPOINT, 0x01, 0x05, 0xc0, 0x00, 1, 0, 0}, bytes{7, 0x25, 1, 0, 0, 0, 0},
             intf(1, 2, 2, 1, 2, 0), ep(0x02, 1, 1024, 1), ep(0x82, 0x11, 4, 1)}));
    // The storage interface as a SuperSpeed device gives it: each endpoint with its companion.
    bytes comp = {6, 0x30, 4, 0, 0, 0};
    bytes storage_ss =
        config_desc(1, 1, cat({intf(0, 0, 2, 8, 6, 0x50), ep(0x81, 2, 1024, 0), comp, ep(0x02, 2, 1024, 0), comp}));
    return {storage, keyboard, composite, storage_ss};
}

TEST(UsbConfigFuzz, mutated_configuration_descriptors_give_errors_or_repairs_not_faults)
{
    const std::vector<bytes> bases = base_configs();
    const uint32_t seed = 0x55534231u;
    run([&] {
        controller c;
        for (unsigned k = 0; k < 1500; k++) {
            mutate::mutator m(case_seed(seed, k));
            // One, two or three configurations, each a mutated base.
            unsigned n = 1 + m.below(3);
            std::vector<bytes> cfgs;
            std::string what;
            for (unsigned i = 0; i < n; i++) {
                bytes b = bases[m.below(uint32_t(bases.size()))];
                if (m.below(8) == 0)
                    what += " [" + m.cut(b) + "]";
                else
                    what += " [" + m.edits(b, {{0, b.size()}}, 4) + "]";
                cfgs.push_back(b);
            }
            usb_device_speed speeds[] = {USB_SPEED_LOW, USB_SPEED_FULL, USB_SPEED_HIGH, USB_SPEED_SUPER};
            usb_device_speed sp = speeds[m.below(4)];
            SCOPED_TRACE("case " + std::to_string(k) + " of seed " + std::to_string(seed) + ":" + what);
            if (getenv("VOREL_FUZZ_VERBOSE"))
                fprintf(stderr, "usb case %u:%s\n", k, what.c_str());
            fixture_dev f(c, cfgs);
            f.udev->speed = sp;
            size_t reports = test_log::unexpected_reports().size();
            test_log::clear();
            int r = usb_get_configuration(f.udev);
            EXPECT_LE(r, 0);
            if (r == 0) {
                // Every parsed interface and endpoint record lies where the parser said.
                for (unsigned ci = 0; ci < f.udev->descriptor.bNumConfigurations; ci++) {
                    usb_host_config *cf = &f.udev->config[ci];
                    EXPECT_LE(cf->desc.bNumInterfaces, USB_MAXINTERFACES);
                    for (unsigned i = 0; i < cf->desc.bNumInterfaces; i++) {
                        usb_interface_cache *ic = cf->intf_cache[i];
                        if (!ic)
                            continue;
                        for (unsigned a = 0; a < ic->num_altsetting; a++) {
                            usb_host_interface *alt = &ic->altsetting[a];
                            EXPECT_LE(alt->desc.bNumEndpoints, USB_MAXENDPOINTS);
                            for (unsigned e = 0; e < alt->desc.bNumEndpoints; e++)
                                EXPECT_NE(usb_endpoint_num(&alt->endpoint[e].desc), 0);
                        }
                    }
                }
            }
            EXPECT_TRUE(test_log::warnings().empty()) << test_log::plain();
            EXPECT_EQ(test_log::unexpected_reports().size(), reports) << test_log::plain();
            if (HasFailure())
                return;
        }
    });
}

TEST(UsbConfigFuzz, mutated_binary_object_stores_give_errors_not_faults)
{
    const bytes good = {5,  USB_DT_BOS, 32, 0, 4,          // header: 32 bytes, 4 capabilities
                        7,  0x10,       2,  2, 0, 0, 0,    // USB 2.0 extension
                        3,  0x24,       0x55,              // not a capability descriptor
                        10, 0x10,       3,  0, 0x0e, 0, 1, 10, 0xff, 0x07, // SuperSpeed
                        7,  0x10,       2,  6, 0, 0, 0};   // a second extension
    const uint32_t seed = 0x424f5331u;
    run([&] {
        controller c;
        for (unsigned k = 0; k < 1500; k++) {
            mutate::mutator m(case_seed(seed, k));
            bytes reply = good;
            std::string what = m.below(8) == 0 ? m.cut(reply) : m.edits(reply, {{0, reply.size()}}, 4);
            SCOPED_TRACE("case " + std::to_string(k) + " of seed " + std::to_string(seed) + ": " + what);
            fixture_dev f(c, {});
            c.hc.control_hook = [reply](const usb_ctrlrequest &r, u8 *data, u32 len) -> int {
                if (r.bRequest != USB_REQ_GET_DESCRIPTOR || (le16_to_cpu(r.wValue) >> 8) != USB_DT_BOS)
                    return -EPIPE;
                u32 n = std::min<u32>(u32(reply.size()), len);
                if (n)
                    ::memcpy(data, reply.data(), n);
                return int(n);
            };
            size_t reports = test_log::unexpected_reports().size();
            test_log::clear();
            int r = usb_get_bos_descriptor(f.udev);
            EXPECT_LE(r, 0);
            if (r == 0) {
                ASSERT_NE(f.udev->bos, nullptr);
                EXPECT_LE(le16_to_cpu(f.udev->bos->desc->wTotalLength), reply.size());
                usb_release_bos_descriptor(f.udev);
            }
            EXPECT_TRUE(test_log::warnings().empty()) << test_log::plain();
            EXPECT_EQ(test_log::unexpected_reports().size(), reports) << test_log::plain();
            if (HasFailure())
                return;
        }
    });
}

} // namespace

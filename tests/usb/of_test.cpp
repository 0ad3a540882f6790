// Device-tree and firmware properties of USB controllers and PHYs: the PHY interface type,
// the dual-role modes (of a node, of a device and by the PHY a controller references), the
// maximum speed and SuperSpeedPlus rate, on-the-go capabilities, host "tpl-support", the
// companion controller, and the root-hub PHY hooks.  Property values include absent, empty,
// unterminated and wrongly sized ones.
#include "tests/usb/usb_env.h"

#include <tests/shared/fdt_writer.h>
#include <tests/shared/swapped_tree.h>
#include <vorel/of_platform.h>

using namespace usb_test;

namespace {

using fdt_test::blob_writer;

// A property of one node: a string, raw bytes, cells, or absent.
struct prop {
    enum kind { none, str, raw, cells } k = none;
    std::string s;
    std::vector<u32> c;
};
prop S(const char *s) { return {prop::str, s, {}}; }
prop R(const char *bytes, size_t n) { return {prop::raw, std::string(bytes, n), {}}; }
prop C(std::initializer_list<u32> c) { return {prop::cells, "", c}; }
const prop absent;

void write_prop(blob_writer &w, const char *name, const prop &p)
{
    switch (p.k) {
    case prop::none:
        break;
    case prop::str:
        w.str(name, p.s.c_str());
        break;
    case prop::raw:
        w.raw(name, p.s.data(), int(p.s.size()));
        break;
    case prop::cells: {
        std::vector<fdt32_t> v;
        for (u32 x : p.c)
            v.push_back(cpu_to_fdt32(x));
        w.raw(name, v.data(), int(v.size() * 4));
        break;
    }
    }
}

// One node "/n@1" holding `name` = `value`, made the kernel's tree for the test.
struct one_node : fdt_test::swapped_tree {
    device_node *np;
    one_node(const char *name, const prop &value) : swapped_tree(blob(name, value)), np(node("/n@1")) {}
    static std::vector<char> blob(const char *name, const prop &value)
    {
        blob_writer w;
        w.begin("");
        w.begin("n@1");
        write_prop(w, name, value);
        w.end();
        w.end();
        return w.finish();
    }
};

// Gives every node of a tree its directory in the device tree's sysfs view, as start-up does
// before devices are made from nodes; detach takes them away again, children first.
void attach_to_sysfs(device_node *np)
{
    EXPECT_EQ(__of_attach_node_sysfs(np), 0) << np->full_name;
    for (device_node *c = np->child; c; c = c->sibling)
        attach_to_sysfs(c);
}
void detach_from_sysfs(device_node *np)
{
    for (device_node *c = np->child; c; c = c->sibling)
        detach_from_sysfs(c);
    __of_detach_node_sysfs(np);
}

// A device described by a node only, as a controller's platform device is.
int read_with_device(device_node *np, std::function<int(device *)> f)
{
    device dev{};
    dev.of_node = np;
    return f(&dev);
}

// The malformed forms every string property is tried with: each names no mode.
const std::vector<prop> malformed_strings = {
    absent, R("", 0), R("host", 4), R("ulpi", 4), R("\0", 1), C({1}), S("bogus"), S("HOST"),
};

TEST(usb_of, phy_type_names_the_phy_interface)
{
    struct {
        prop value;
        usb_phy_interface want;
    } cases[] = {
        {S("utmi"), USBPHY_INTERFACE_MODE_UTMI},
        {S("utmi_wide"), USBPHY_INTERFACE_MODE_UTMIW},
        {S("ulpi"), USBPHY_INTERFACE_MODE_ULPI},
        {S("serial"), USBPHY_INTERFACE_MODE_SERIAL},
        {S("hsic"), USBPHY_INTERFACE_MODE_HSIC},
        {R("hsic\0utmi", 10), USBPHY_INTERFACE_MODE_HSIC}, // the first string of a list
        {S(""), USBPHY_INTERFACE_MODE_UNKNOWN},
        {S("utmi_wid"), USBPHY_INTERFACE_MODE_UNKNOWN},
    };
    for (auto &c : cases) {
        one_node t("phy_type", c.value);
        EXPECT_EQ(of_usb_get_phy_mode(t.np), c.want) << c.value.s;
    }
    for (const prop &p : malformed_strings) {
        one_node t("phy_type", p);
        EXPECT_EQ(of_usb_get_phy_mode(t.np), USBPHY_INTERFACE_MODE_UNKNOWN) << p.s;
    }
}

TEST(usb_of, dr_mode_and_role_switch_default_mode_name_dual_role_modes)
{
    struct {
        prop value;
        usb_dr_mode want;
    } cases[] = {
        {S("host"), USB_DR_MODE_HOST},
        {S("peripheral"), USB_DR_MODE_PERIPHERAL},
        {S("otg"), USB_DR_MODE_OTG},
        {S(""), USB_DR_MODE_UNKNOWN},
        {S("periph"), USB_DR_MODE_UNKNOWN},
        {R("otg\0host", 9), USB_DR_MODE_OTG},
    };
    for (const char *name : {"dr_mode", "role-switch-default-mode"}) {
        bool dr = !std::strcmp(name, "dr_mode");
        auto get = [&](device_node *np) {
            return read_with_device(np, [&](device *dev) {
                return int(dr ? usb_get_dr_mode(dev) : usb_get_role_switch_default_mode(dev));
            });
        };
        for (auto &c : cases) {
            one_node t(name, c.value);
            EXPECT_EQ(get(t.np), c.want) << name << " " << c.value.s;
        }
        for (const prop &p : malformed_strings) {
            one_node t(name, p);
            EXPECT_EQ(get(t.np), USB_DR_MODE_UNKNOWN) << name << " " << p.s;
        }
        // The other property is not read.
        one_node t(dr ? "role-switch-default-mode" : "dr_mode", S("host"));
        EXPECT_EQ(get(t.np), USB_DR_MODE_UNKNOWN) << name;
    }
}

TEST(usb_of, maximum_speed_gives_the_speed_and_the_superspeed_plus_rate)
{
    struct {
        prop value;
        usb_device_speed speed;
        usb_ssp_rate rate;
    } cases[] = {
        {S("low-speed"), USB_SPEED_LOW, USB_SSP_GEN_UNKNOWN},
        {S("full-speed"), USB_SPEED_FULL, USB_SSP_GEN_UNKNOWN},
        {S("high-speed"), USB_SPEED_HIGH, USB_SSP_GEN_UNKNOWN},
        {S("wireless"), USB_SPEED_WIRELESS, USB_SSP_GEN_UNKNOWN},
        {S("super-speed"), USB_SPEED_SUPER, USB_SSP_GEN_UNKNOWN},
        {S("super-speed-plus"), USB_SPEED_SUPER_PLUS, USB_SSP_GEN_UNKNOWN},
        {S("super-speed-plus-gen2x1"), USB_SPEED_SUPER_PLUS, USB_SSP_GEN_2x1},
        {S("super-speed-plus-gen1x2"), USB_SPEED_SUPER_PLUS, USB_SSP_GEN_1x2},
        {S("super-speed-plus-gen2x2"), USB_SPEED_SUPER_PLUS, USB_SSP_GEN_2x2},
        {S("super-speed-plus-gen1x1"), USB_SPEED_UNKNOWN, USB_SSP_GEN_UNKNOWN},
        {S("UNKNOWN"), USB_SPEED_UNKNOWN, USB_SSP_GEN_UNKNOWN},
        {S(""), USB_SPEED_UNKNOWN, USB_SSP_GEN_UNKNOWN},
        {S("High-Speed"), USB_SPEED_UNKNOWN, USB_SSP_GEN_UNKNOWN},
        {R("high-speed", 10), USB_SPEED_UNKNOWN, USB_SSP_GEN_UNKNOWN},
        {R("super-speed-plus-gen2x2", 23), USB_SPEED_UNKNOWN, USB_SSP_GEN_UNKNOWN},
        {R("", 0), USB_SPEED_UNKNOWN, USB_SSP_GEN_UNKNOWN},
        {C({3}), USB_SPEED_UNKNOWN, USB_SSP_GEN_UNKNOWN},
        {absent, USB_SPEED_UNKNOWN, USB_SSP_GEN_UNKNOWN},
    };
    for (auto &c : cases) {
        one_node t("maximum-speed", c.value);
        EXPECT_EQ(read_with_device(t.np, [](device *d) { return int(usb_get_maximum_speed(d)); }), c.speed)
            << c.value.s;
        EXPECT_EQ(read_with_device(t.np, [](device *d) { return int(usb_get_maximum_ssp_rate(d)); }), c.rate)
            << c.value.s;
    }
}

TEST(usb_of, a_device_without_firmware_node_has_no_modes)
{
    device dev{};
    EXPECT_EQ(usb_get_maximum_speed(&dev), USB_SPEED_UNKNOWN);
    EXPECT_EQ(usb_get_maximum_ssp_rate(&dev), USB_SSP_GEN_UNKNOWN);
    EXPECT_EQ(usb_get_dr_mode(&dev), USB_DR_MODE_UNKNOWN);
    EXPECT_EQ(usb_get_role_switch_default_mode(&dev), USB_DR_MODE_UNKNOWN);
}

TEST(usb_of, tpl_support_is_the_presence_of_the_property)
{
    struct {
        prop value;
        bool want;
    } cases[] = {{R("", 0), true}, {C({0}), true}, {absent, false}};
    for (auto &c : cases) {
        one_node t("tpl-support", c.value);
        EXPECT_EQ(of_usb_host_tpl_support(t.np), c.want);
    }
    one_node t("tpl-supported", R("", 0));
    EXPECT_FALSE(of_usb_host_tpl_support(t.np));
}

TEST(usb_of, otg_caps_take_the_supported_revision_and_the_disable_flags)
{
    struct flag_set {
        bool hnp = false, srp = false, adp = false;
    };
    struct {
        u16 rev_before;
        prop rev;
        flag_set disable;
        int ret;
        u16 rev_after;
        bool hnp, srp, adp;
        const char *log; // the error line, or null for none
    } cases[] = {
        // Each supported revision; ADP only from 2.0 on.
        {0, C({0x0100}), {}, 0, 0x0100, true, true, false, nullptr},
        {0, C({0x0120}), {}, 0, 0x0120, true, true, false, nullptr},
        {0, C({0x0130}), {}, 0, 0x0130, true, true, false, nullptr},
        {0, C({0x0200}), {}, 0, 0x0200, true, true, true, nullptr},
        // A revision already stated is a ceiling; the node may lower it.
        {0x0120, C({0x0200}), {}, 0, 0x0120, true, true, false, nullptr},
        {0x0200, C({0x0130}), {}, 0, 0x0130, true, true, false, nullptr},
        {0x0200, C({0x0200}), {}, 0, 0x0200, true, true, true, nullptr},
        // Without a revision the stated one stays and decides ADP.
        {0x0200, absent, {}, 0, 0x0200, true, true, true, nullptr},
        {0, absent, {}, 0, 0, true, true, false, nullptr},
        // The disable flags.
        {0, C({0x0200}), {true, false, false}, 0, 0x0200, false, true, true, nullptr},
        {0, C({0x0200}), {false, true, false}, 0, 0x0200, true, false, true, nullptr},
        {0, C({0x0200}), {false, false, true}, 0, 0x0200, true, true, false, nullptr},
        {0x0200, absent, {true, true, true}, 0, 0x0200, false, false, false, nullptr},
        // Unsupported revisions leave the caps alone.
        {0x0200, C({0x0110}), {true, true, true}, -EINVAL, 0x0200, true, true, true, "/n@1: unsupported otg-rev: 0x110"},
        {0, C({0x0300}), {}, -EINVAL, 0, true, true, true, "/n@1: unsupported otg-rev: 0x300"},
        {0, C({0}), {}, -EINVAL, 0, true, true, true, "/n@1: unsupported otg-rev: 0x0"},
        {0, C({0x00020000}), {}, -EINVAL, 0, true, true, true, "/n@1: unsupported otg-rev: 0x20000"},
        // Wrongly sized revisions are no supported revision either.
        {0, R("", 0), {}, -EINVAL, 0, true, true, true, "/n@1: unsupported otg-rev: 0x0"},
        {0, R("\x02\x00", 2), {}, -EINVAL, 0, true, true, true, "/n@1: unsupported otg-rev: 0x0"},
        {0, C({0x0200, 0x0200}), {}, -EINVAL, 0, true, true, true, "/n@1: unsupported otg-rev: 0x200"},
    };
    for (auto &c : cases) {
        blob_writer w;
        w.begin("");
        w.begin("n@1");
        write_prop(w, "otg-rev", c.rev);
        if (c.disable.hnp)
            w.raw("hnp-disable", nullptr, 0);
        if (c.disable.srp)
            w.raw("srp-disable", nullptr, 0);
        if (c.disable.adp)
            w.raw("adp-disable", nullptr, 0);
        w.end();
        w.end();
        fdt_test::swapped_tree t(w.finish());
        usb_otg_caps caps = {c.rev_before, true, true, true};
        test_log::clear();
        EXPECT_EQ(of_usb_update_otg_caps(t.node("/n@1"), &caps), c.ret);
        std::string what = "rev " + std::to_string(c.rev.c.empty() ? -1 : int(c.rev.c[0])) + " before " +
                           std::to_string(c.rev_before);
        EXPECT_EQ(caps.otg_rev, c.rev_after) << what;
        EXPECT_EQ(caps.hnp_support, c.hnp) << what;
        EXPECT_EQ(caps.srp_support, c.srp) << what;
        EXPECT_EQ(caps.adp_support, c.adp) << what;
        std::vector<std::string> &lines = test_log::lines();
        if (c.log) {
            ASSERT_EQ(lines.size(), 1u) << what;
            EXPECT_EQ(lines[0], std::string(KERN_ERR) + c.log + "\n");
        } else {
            EXPECT_TRUE(lines.empty()) << what;
        }
    }
    one_node t("otg-rev", C({0x0200}));
    EXPECT_EQ(of_usb_update_otg_caps(t.np, nullptr), -EINVAL);
}

// PHYs and the controllers that reference them, in tree order.  "phy-a" takes no argument,
// "phy-b" one; "phy-c" is referenced only by a disabled controller; "phy-d" only by a
// controller without "dr_mode"; "phy-e" and "phy-f" (which does not say its number of
// argument cells) only by malformed references.
std::vector<char> phy_tree()
{
    blob_writer w;
    w.begin("");
    auto phy = [&](const char *name, u32 phandle, u32 cells) {
        w.begin(name);
        w.u32("#phy-cells", cells);
        w.u32("phandle", phandle);
        w.end();
    };
    phy("phy-a", 1, 0);
    phy("phy-b", 2, 1);
    phy("phy-c", 3, 0);
    phy("phy-d", 4, 0);
    phy("phy-e", 5, 1);
    w.begin("phy-f"); // no "#phy-cells"
    w.u32("phandle", 6);
    w.end();
    auto controller = [&](const char *name, prop phys, const char *dr_mode, bool disabled = false) {
        w.begin(name);
        write_prop(w, "phys", phys);
        if (dr_mode)
            w.str("dr_mode", dr_mode);
        if (disabled)
            w.str("status", "disabled");
        w.end();
    };
    // Malformed first, so that a reference wrongly taken would win: a reference lacking
    // its argument cell, a list that is no whole number of cells, an unknown phandle, an
    // empty list, a PHY without "#phy-cells".
    controller("bad-a", C({5}), "host");
    controller("bad-b", R("\0\0\0\5\0\0", 6), "host");
    controller("bad-c", C({99}), "host");
    controller("bad-d", R("", 0), "host");
    controller("bad-e", C({6}), "host");
    controller("usb-off", C({3}), "host", true);
    controller("usb-a", C({1}), "host");
    controller("usb-b", C({3, 2, 5}), "peripheral");
    controller("usb-c", C({2, 7}), "otg");
    controller("usb-plain", C({4}), nullptr);
    w.end();
    return w.finish();
}

TEST(usb_of, dr_mode_by_phy_is_that_of_the_first_controller_referencing_the_phy)
{
    fdt_test::swapped_tree t(phy_tree());
    struct {
        const char *phy;
        int arg0;
        usb_dr_mode want;
    } cases[] = {
        {"/phy-a", -1, USB_DR_MODE_HOST},
        {"/phy-a", 0, USB_DR_MODE_UNKNOWN}, // a PHY without argument cells matches no argument
        {"/phy-b", 5, USB_DR_MODE_PERIPHERAL},
        {"/phy-b", 7, USB_DR_MODE_OTG},
        {"/phy-b", -1, USB_DR_MODE_PERIPHERAL},
        {"/phy-b", 6, USB_DR_MODE_UNKNOWN},
        {"/phy-c", -1, USB_DR_MODE_PERIPHERAL}, // from usb-b: the disabled controller before it is not looked at
        {"/phy-d", -1, USB_DR_MODE_UNKNOWN},
        {"/phy-e", -1, USB_DR_MODE_UNKNOWN},
        {"/phy-e", 0, USB_DR_MODE_UNKNOWN},
        {"/phy-f", -1, USB_DR_MODE_UNKNOWN},
        {"/usb-a", -1, USB_DR_MODE_UNKNOWN}, // no one's PHY
    };
    for (auto &c : cases) {
        device_node *np = t.node(c.phy);
        ASSERT_TRUE(np) << c.phy;
        EXPECT_EQ(of_usb_get_dr_mode_by_phy(np, c.arg0), c.want) << c.phy << " " << c.arg0;
    }
    EXPECT_EQ(of_usb_get_dr_mode_by_phy(nullptr, -1), USB_DR_MODE_UNKNOWN);
}

TEST(usb_of, the_companion_is_the_platform_device_of_the_referenced_node)
{
    dcore_test::run([] {
        blob_writer w;
        w.begin("");
        w.begin("ohci@1");
        w.u32("phandle", 1);
        w.end();
        w.begin("no-device@2");
        w.u32("phandle", 2);
        w.end();
        w.begin("ehci@3");
        w.u32("companion", 1);
        w.end();
        w.begin("ehci@4");
        w.u32("companion", 2);
        w.end();
        w.begin("ehci@5");
        w.u32("companion", 77);
        w.end();
        w.begin("ehci@6");
        w.raw("companion", nullptr, 0);
        w.end();
        w.begin("ehci@7");
        w.raw("companion", "\0\0", 2);
        w.end();
        w.begin("ehci@8");
        w.end();
        w.end();
        fdt_test::swapped_tree t(w.finish());
        attach_to_sysfs(of_root);
        platform_device *ohci = of_platform_device_create(t.node("/ohci@1"), nullptr, nullptr);
        ASSERT_TRUE(ohci);
        auto companion = [&](const char *path) {
            device dev{};
            dev.of_node = t.node(path);
            return usb_of_get_companion_dev(&dev);
        };
        device *found = companion("/ehci@3");
        EXPECT_EQ(found, &ohci->dev);
        if (found)
            put_device(found);
        for (const char *path : {"/ehci@4", "/ehci@5", "/ehci@6", "/ehci@7", "/ehci@8"})
            EXPECT_EQ(companion(path), nullptr) << path;
        device bare{};
        EXPECT_EQ(usb_of_get_companion_dev(&bare), nullptr);
        of_platform_device_destroy(&ohci->dev, nullptr);
        detach_from_sysfs(of_root);
    });
}

TEST(usb_of, root_hub_phy_hooks_do_nothing_without_a_phy_list)
{
    device dev{};
    EXPECT_EQ(usb_phy_roothub_alloc(&dev), nullptr);
    EXPECT_EQ(usb_phy_roothub_alloc_usb3_phy(&dev), nullptr);
    int dummy;
    for (void *list : {static_cast<void *>(nullptr), static_cast<void *>(&dummy)}) {
        int want = list ? -ENOSYS : 0;
        EXPECT_EQ(usb_phy_roothub_init(list), want);
        EXPECT_EQ(usb_phy_roothub_exit(list), want);
        EXPECT_EQ(usb_phy_roothub_set_mode(list, 1), want);
        EXPECT_EQ(usb_phy_roothub_calibrate(list), want);
        EXPECT_EQ(usb_phy_roothub_power_on(list), want);
        usb_phy_roothub_power_off(list);
        EXPECT_EQ(usb_phy_roothub_suspend(&dev, list), want);
        EXPECT_EQ(usb_phy_roothub_resume(&dev, list), want);
        EXPECT_EQ(usb_phy_roothub_notify_connect(list, 0, USB_SPEED_HIGH), want);
        EXPECT_EQ(usb_phy_roothub_notify_disconnect(list, 0, USB_SPEED_HIGH), want);
    }
}

} // namespace

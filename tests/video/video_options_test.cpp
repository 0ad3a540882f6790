// The "video=" and "nomodeset" boot options through their entries in the boot-option table, and
// the lookups drivers make: a driver's own slot (the last one naming it), the global option,
// "off" for one driver or all, a full table, the firmware-only switches; and the global option
// as the mode string of a mode search.
#include "tests/base/driver_core_env.h"
#include "tests/shared/printk_capture.h"

#include <vorel/fb.h>
#include <vorel/init.h>
#include <vorel/slab.h>

#include <cstring>
#include <string>

using namespace vorel;
using namespace dcore_test;

namespace {

int apply(const char *option, char *value)
{
    for (const boot_option_entry *p = __start_boot_options; p < __stop_boot_options; p++)
        if (!std::strcmp(p->str, option))
            return p->setup_func(value);
    ADD_FAILURE() << "no boot option " << option;
    return 0;
}

// fb_get_options's result and the copy it hands out ("(none)" for none).
std::string options_of(const char *name, int *enabled_result)
{
    char *opt = nullptr;
    *enabled_result = fb_get_options(name, &opt);
    std::string s = opt ? opt : "(none)";
    kfree(opt);
    return s;
}

} // namespace

TEST(video_options, slots_the_global_option_off_and_the_firmware_switches)
{
    run([] {
        int r = -1;
        EXPECT_EQ(options_of("gcn-vifb", &r), "(none)");
        EXPECT_EQ(r, 0);

        static char own[] = "gcn-vifb:redraw", again[] = "gcn-vifb:tv=PAL", other[] = "sm501fb:off";
        static char global[] = "640x480-16@60", empty[] = "";
        EXPECT_EQ(apply("video=", own), 1);
        EXPECT_EQ(options_of("gcn-vifb", &r), "redraw");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(options_of("gcn-vif", &r), "(none)") << "the name is followed directly by ':'";
        EXPECT_EQ(apply("video=", again), 1);
        EXPECT_EQ(options_of("gcn-vifb", &r), "tv=PAL") << "the last slot naming the driver";
        EXPECT_EQ(apply("video=", other), 1);
        EXPECT_EQ(options_of("sm501fb", &r), "off");
        EXPECT_EQ(r, 1) << "switched off";
        EXPECT_EQ(apply("video=", empty), 1);
        EXPECT_EQ(options_of(nullptr, &r), "(none)");

        // The global option: for drivers without their own, and as the default mode string.
        EXPECT_EQ(apply("video=", global), 1);
        EXPECT_EQ(options_of(nullptr, &r), "640x480-16@60");
        EXPECT_EQ(options_of("gcnfb", &r), "640x480-16@60");
        EXPECT_EQ(options_of("", &r), "640x480-16@60");
        fb_info *info = framebuffer_alloc(0, nullptr);
        static const fb_ops no_check = {};
        info->fbops = &no_check;
        fb_var_screeninfo var{};
        EXPECT_EQ(fb_find_mode(&var, info, nullptr, nullptr, 0, nullptr, 0), 1);
        EXPECT_EQ(var.xres, 640u);
        EXPECT_EQ(var.yres, 480u);
        EXPECT_EQ(var.bits_per_pixel, 16u);
        EXPECT_EQ(var.pixclock, 39721u);
        framebuffer_release(info);

        static char off[] = "off";
        EXPECT_EQ(apply("video=", off), 1);
        EXPECT_EQ(options_of("gcnfb", &r), "off");
        EXPECT_EQ(r, 1) << "every driver without its own option";
        EXPECT_EQ(options_of("gcn-vifb", &r), "tv=PAL");
        EXPECT_EQ(r, 0);

        // 32 slots: 29 more fill the table (three are taken), the next is dropped.
        static char names[31][16];
        for (int i = 0; i < 30; i++) {
            std::snprintf(names[i], sizeof names[i], "drv%d:o%d", i, i);
            EXPECT_EQ(apply("video=", names[i]), 1);
        }
        EXPECT_EQ(options_of("drv28", &r), "o28");
        EXPECT_EQ(options_of("drv29", &r), "off") << "dropped: the global option";

        EXPECT_FALSE(video_firmware_drivers_only());
        EXPECT_FALSE(fb_modesetting_disabled("testfb"));
        test_log::clear();
        static char none[] = "";
        EXPECT_EQ(apply("nomodeset", none), 1);
        EXPECT_TRUE(video_firmware_drivers_only());
        EXPECT_NE(test_log::plain().find(
                      "Booted with the nomodeset parameter. Only the system framebuffer will be available\n"),
                  std::string::npos);
        EXPECT_TRUE(fb_modesetting_disabled("testfb"));
        EXPECT_NE(test_log::plain().find("Driver testfb not loading because of nomodeset parameter\n"),
                  std::string::npos)
            << test_log::plain();

        static char ofonly[] = "ofonly";
        EXPECT_EQ(apply("video=", ofonly), 1);
        EXPECT_EQ(options_of("gcn-vifb", &r), "tv=PAL");
        EXPECT_EQ(r, 1) << "only firmware framebuffers";
        EXPECT_EQ(options_of("drv0", &r), "o0");
        EXPECT_EQ(r, 1);
    });
}

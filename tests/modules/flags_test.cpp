// The flags text of modules and the "Modules linked in:" line, over records put on the real
// module list: states, taint letters in taint order, unformed records left out, the module
// unloaded last.
#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/crash_services.h>
#include <vorel/module.h>
#include <vorel/panic.h>

#include <cstring>
#include <string>

#include "kernel/module/internal.h"

using namespace vorel;

TEST(module_flags, states_and_taints_in_the_report_line)
{
    test_kernel::boot();
    test_log::clear();
    print_modules();
    EXPECT_EQ(test_log::plain(), "Modules linked in:\n");

    static module a{}, b{}, c{}, d{};
    struct row {
        module *m;
        const char *name;
        s32 state;
        u32 taints;
        const char *with_state, *without;
    } rows[] = {
        {&a, "plain", MODULE_STATE_LIVE, 0, "", ""},
        {&b, "loading", MODULE_STATE_COMING, (1u << TAINT_OOT_MODULE) | (1u << TAINT_FORCED_MODULE), "(FO+)", "(FO)"},
        {&c, "going", MODULE_STATE_GOING, 0, "(-)", ""},
        {&d, "hidden", MODULE_STATE_UNFORMED, 0, "", ""},
    };
    char buf[24];
    for (row &r : rows) {
        std::strcpy(r.m->name, r.name);
        r.m->state = r.state;
        r.m->taints = r.taints;
        if (r.state != MODULE_STATE_UNFORMED) {
            EXPECT_STREQ(module_flags(r.m, buf, true), r.with_state) << r.name;
            EXPECT_STREQ(module_flags(r.m, buf, false), r.without) << r.name;
        }
        list_add(&r.m->list, &modules); // newest first
    }
    test_log::clear();
    print_modules();
    EXPECT_EQ(test_log::plain(), "Modules linked in: going(-) loading(FO+) plain\n");

    std::strcpy(last_unloaded_module_name, "gone");
    std::strcpy(last_unloaded_module_taints, "(O)");
    test_log::clear();
    print_modules();
    EXPECT_EQ(test_log::plain(), "Modules linked in: going(-) loading(FO+) plain [last unloaded: gone(O)]\n");
    for (row &r : rows)
        list_del(&r.m->list);
    last_unloaded_module_name[0] = 0;
}

// The Wii machine on the hosted kernel, against the console's own device models (the ones
// wiisim runs) at the addresses of a Wii device tree: machine selection, the system summary
// and the initial RAM disk check, both interrupt controllers and their cascade, the reset
// button, restart, halt and power-off through the control and GPIO blocks, /proc/cpuinfo, and
// the power-saving slot.
#include <libfdt.h>

#include "shared/fdt_writer.h"
#include "shared/kernel_boot.h"
#include "shared/printk_capture.h"
#include "shared/warn_capture.h"
#include "shared/wq_env.h"

#include <arch/powerpc/platforms/embedded6xx/flipper-pic.h>
#include <arch/powerpc/platforms/embedded6xx/gcn-rsw.h>
#include <arch/powerpc/platforms/embedded6xx/hlwd-pic.h>
#include <arch/powerpc/platforms/embedded6xx/wii.h>
#include <asm/hardirq.h>
#include <asm/idle.h>
#include <asm/machdep.h>
#include <asm/mmu_32.h>
#include <asm/setup.h>
#include <hosted/bus.h>
#include <hosted/clock.h>
#include <hosted/harness.h>
#include <hosted/irq.h>
#include <sim/hw/control.h>
#include <sim/hw/gpio.h>
#include <sim/hw/pic.h>
#include <vorel/blkdev.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/hardirq.h>
#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/irqdomain.h>
#include <vorel/irqflags.h>
#include <vorel/of.h>
#include <vorel/of_fdt.h>
#include <vorel/of_platform.h>
#include <vorel/platform_device.h>
#include <vorel/reboot.h>
#include <vorel/seq_file.h>
#include <vorel/static_call.h>
#include <vorel/workqueue.h>

#include <string>
#include <vector>

using namespace vorel;

namespace {

// The console's windows (sim/machine/machine_table.h has the same figures).
constexpr u32 PI_BASE = 0x0c003000, HLWD_PIC_BASE = 0x0d000030, GPIO_BASE = 0x0d0000c0, CONTROL_BASE = 0x0d000100;
constexpr unsigned CASCADE_LINE = 14, RSW_LINE = 1;
constexpr u32 FLIPPER_PHANDLE = 1, HLWD_PHANDLE = 2;

struct tree_shape {
    bool flipper_pic = true;   // the "nintendo,flipper-pic" node
    bool pi_compatible = true; // its parent is "nintendo,flipper-pi"
    bool hlwd_reg = true;
    bool control = true;
    bool gpio = true;
    bool gpio_reg = true;
    bool rsw_interrupt = false; // the reset switch's line on the processor-interface node
};

void reg(void *f, u32 base, u32 size)
{
    fdt32_t r[] = {cpu_to_fdt32(base), cpu_to_fdt32(size)};
    fdt_property(f, "reg", r, sizeof r);
}

std::vector<char> wii_blob(const tree_shape &t)
{
    std::vector<char> b(8192);
    void *f = b.data();
    fdt_create(f, int(b.size()));
    fdt_finish_reservemap(f);
    fdt_begin_node(f, "");
    fdt_property_string(f, "compatible", "nintendo,wii");
    fdt_property_string(f, "model", "nintendo,wii");
    fdt_property_u32(f, "#address-cells", 1);
    fdt_property_u32(f, "#size-cells", 1);
    fdt_begin_node(f, "hollywood");
    fdt_property_string(f, "compatible", "nintendo,hollywood");
    fdt_property_u32(f, "#address-cells", 1);
    fdt_property_u32(f, "#size-cells", 1);
    fdt_property(f, "ranges", nullptr, 0);
    fdt_begin_node(f, "pi@c003000");
    fdt_property_string(f, "compatible", t.pi_compatible ? "nintendo,flipper-pi" : "nintendo,flipper-other");
    reg(f, PI_BASE, 0x100);
    if (t.rsw_interrupt) {
        fdt_property_u32(f, "interrupts", RSW_LINE);
        fdt_property_u32(f, "interrupt-parent", FLIPPER_PHANDLE);
    }
    if (t.flipper_pic) {
        fdt_begin_node(f, "pic");
        fdt_property_string(f, "compatible", "nintendo,flipper-pic");
        fdt_property(f, "interrupt-controller", nullptr, 0);
        fdt_property_u32(f, "#interrupt-cells", 1);
        fdt_property_u32(f, "phandle", FLIPPER_PHANDLE);
        fdt_end_node(f);
    }
    fdt_end_node(f);
    fdt_begin_node(f, "interrupt-controller@d000030");
    fdt_property_string(f, "compatible", "nintendo,hollywood-pic");
    if (t.hlwd_reg)
        reg(f, HLWD_PIC_BASE, 0x10);
    fdt_property_u32(f, "interrupts", CASCADE_LINE);
    fdt_property_u32(f, "interrupt-parent", FLIPPER_PHANDLE);
    fdt_property(f, "interrupt-controller", nullptr, 0);
    fdt_property_u32(f, "#interrupt-cells", 1);
    fdt_property_u32(f, "phandle", HLWD_PHANDLE);
    fdt_end_node(f);
    if (t.gpio) {
        fdt_begin_node(f, "gpio@d0000c0");
        fdt_property_string(f, "compatible", "nintendo,hollywood-gpio");
        if (t.gpio_reg)
            reg(f, GPIO_BASE, 0x40);
        fdt_end_node(f);
    }
    if (t.control) {
        fdt_begin_node(f, "control@d000100");
        fdt_property_string(f, "compatible", "nintendo,hollywood-control");
        reg(f, CONTROL_BASE, 0x98);
        fdt_end_node(f);
    }
    fdt_end_node(f);
    fdt_end_node(f);
    fdt_finish(f);
    return b;
}

// The GPIO model behind a recorder of the kernel's writes (offset, value).
struct gpio_recorder : sim::device {
    sim::hollywood_gpio &gpio;
    std::vector<std::pair<u32, u32>> writes;
    explicit gpio_recorder(sim::hollywood_gpio &g) : gpio(g) {}
    const char *name() const override { return "gpio-recorder"; }
    uint32_t read(uint32_t off, unsigned width) override { return gpio.read(off, width); }
    void write(uint32_t off, unsigned width, uint32_t v) override
    {
        writes.push_back({off, v});
        gpio.write(off, width, v);
    }
};

// The console's models attached at a Wii tree's addresses; the tree stands in for the booted
// kernel's own during the test (each test is a process of its own, so the controllers' and
// the machine's state does not carry over).
struct wii_console : testing::Test {
    sim::flipper_pic pi{RSW_LINE, hosted_model_run_end()};
    sim::hollywood_pic hw;
    sim::hollywood_gpio gpio{hosted_model_run_end()};
    gpio_recorder gpio_rec{gpio};
    sim::hollywood_control control{hosted_model_run_end()};
    std::vector<char> blob;
    device_node *saved_root = nullptr;
    machine_desc_ops saved_md = {};

    void SetUp() override
    {
        test_kernel::boot();
        saved_md = ppc_md;
        ASSERT_TRUE(hosted_attach_device(PI_BASE, sim::flipper_pic::block_size, &pi));
        ASSERT_TRUE(hosted_attach_device(HLWD_PIC_BASE, sim::hollywood_pic::block_size, &hw));
        ASSERT_TRUE(hosted_attach_device(GPIO_BASE, sim::hollywood_gpio::block_size, &gpio_rec));
        ASSERT_TRUE(hosted_attach_device(CONTROL_BASE, sim::hollywood_control::block_size, &control));
        hw.out.connect(pi.input(CASCADE_LINE));
        pi.cpu_int.connect(hosted_cpu_interrupt_input());
        test_log::clear();
    }
    void TearDown() override
    {
        static_call_update(ppc_get_irq, ppc_no_irq);
        ppc_md = saved_md;
        if (saved_root) {
            of_root = saved_root;
            __of_phandle_cache_inv_entry(FLIPPER_PHANDLE);
            __of_phandle_cache_inv_entry(HLWD_PHANDLE);
        }
        hosted_detach_devices();
    }
    void use_tree(const tree_shape &t = {})
    {
        blob = wii_blob(t);
        saved_root = of_root;
        of_root = nullptr;
        ASSERT_TRUE(__unflatten_device_tree(blob.data(), nullptr, &of_root, fdt_test::test_alloc, false));
    }
    // The Wii record chosen and set up as the boot does: probe, set-up, controllers.
    void boot_wii(const tree_shape &t = {})
    {
        use_tree(t);
        ppc_md = machine_desc_wii;
        ASSERT_TRUE(ppc_md.probe());
        ppc_md.setup_arch();
        ppc_md.init_IRQ();
        static_call_update(ppc_get_irq, ppc_md.get_irq);
    }
};

std::string logged() { return test_log::plain(); }
bool logged_has(const std::string &s) { return logged().find(s) != std::string::npos; }

// ---- machine selection -----------------------------------------------------------------------

int probe_yes() { return 1; }
int probe_no() { return 0; }
constexpr const char *wii_list[] = {"nintendo,other", "nintendo,wii", nullptr};
constexpr const char *other_list[] = {"nintendo,gamecube", nullptr};

TEST_F(wii_console, selection_takes_the_first_record_that_matches_and_accepts)
{
    use_tree();
    struct sel_case {
        const char *what;
        std::vector<machine_desc_ops> records;
        int chosen; // index, -1 for none
    };
    std::vector<sel_case> cases = {
        {"compatible match", {{.name = "a", .compatible = "nintendo,gamecube"}, {.name = "b", .compatible = "nintendo,wii"}}, 1},
        {"list match", {{.name = "a", .compatibles = other_list}, {.name = "b", .compatibles = wii_list}}, 1},
        {"a probe returning 0 is skipped although compatible",
         {{.name = "a", .compatible = "nintendo,wii", .probe = probe_no},
          {.name = "b", .compatible = "nintendo,wii", .probe = probe_yes}},
         1},
        {"no compatible string fits any tree", {{.name = "a", .compatible = "x,y"}, {.name = "b"}}, 1},
        {"none matching", {{.name = "a", .compatible = "x,y"}, {.name = "b", .compatibles = other_list}}, -1},
    };
    for (auto &c : cases) {
        ppc_md = {};
        test_log::clear();
        const machine_desc_ops *got = probe_machine_in(c.records.data(), c.records.data() + c.records.size());
        if (c.chosen < 0) {
            EXPECT_EQ(got, nullptr) << c.what;
            EXPECT_EQ(logged(), "No suitable machine description found !\n") << c.what;
        } else {
            EXPECT_EQ(got, &c.records[size_t(c.chosen)]) << c.what;
            EXPECT_STREQ(ppc_md.name, c.records[size_t(c.chosen)].name) << c.what;
            EXPECT_EQ(logged(), "") << c.what;
        }
    }
}

TEST_F(wii_console, a_slot_filled_before_the_probe_is_reported_by_number)
{
    use_tree();
    machine_desc_ops rec[] = {{.name = "wii", .compatible = "nintendo,wii"}};
    ppc_md = {};
    ppc_md.restart = [](char *) {};
    ppc_md.power_save = [] {};
    probe_machine_in(rec, rec + 1);
    EXPECT_EQ(logged(), "Entry 15 in ppc_md non empty before machine probe !\n"
                        "Entry 41 in ppc_md non empty before machine probe !\n");
}

TEST_F(wii_console, a_failed_selection_stops_for_good)
{
    use_tree();
    machine_desc_ops rec[] = {{.name = "a", .compatible = "x,y"}};
    static machine_desc_ops *first;
    first = rec;
    ppc_md = {};
    EXPECT_EQ(hosted_run(
                  [](void *) {
                      if (!probe_machine_in(first, first + 1))
                          ppc_spin_forever();
                  },
                  nullptr),
              hosted_status::halt);
    EXPECT_TRUE(logged_has("No suitable machine description found !\n"));
}

// The device-probe machine initcall runs its body only for the Wii's record, and warns when it
// runs before any record was chosen.
TEST(wii_setup, the_device_probe_initcall_runs_for_the_wii_record_only_and_warns_without_one)
{
    test_kernel::boot();
    const machine_desc_ops *chosen = machine_id;
    ASSERT_EQ(chosen, &machine_desc_hosted);
    {
        warn_capture w;
        EXPECT_EQ(__machine_initcall_wii_wii_device_probe(), 0);
        EXPECT_EQ(w.traps, 0);
    }
    {
        warn_capture w;
        machine_id = nullptr;
        EXPECT_EQ(__machine_initcall_wii_wii_device_probe(), 0);
        machine_id = chosen;
        EXPECT_EQ(w.traps, 1);
    }
}

// ---- the system summary and the initial RAM disk -----------------------------------------------

TEST(wii_setup, the_summary_shows_the_750cl_row_and_the_consoles_memory)
{
    std::string log = test_kernel::boot();
    EXPECT_NE(log.find("Hardware name: "), std::string::npos) << log;
    // The hosted machine is chosen: its tree has no console record's compatible string.
    EXPECT_EQ(machine_id, &machine_desc_hosted);
    EXPECT_STREQ(ppc_md.name, "hosted");
    // The hosted layer sets up no hash table: give the summary the console's, a 1 MiB table
    // for its 320 MiB (16384 groups, mask 0x3fff).
    u32 size = Hash_size, mask = Hash_mask;
    u64 total = total_memory;
    Hash_size = 0x100000;
    Hash_mask = 0x3fff;
    total_memory = 0x14000000; // MEM1 at 0 to the end of MEM2, the gap included
    test_log::clear();
    print_system_info();
    Hash_size = size;
    Hash_mask = mask;
    total_memory = total;
    EXPECT_EQ(test_log::plain(), "-----------------------------------------------------\n"
                                 "phys_mem_size     = 0x14000000\n"
                                 "dcache_bsize      = 0x20\n"
                                 "icache_bsize      = 0x20\n"
                                 "cpu_features      = 0x000000008401a008\n"
                                 "  possible        = 0x00000000a77de148\n"
                                 "  always          = 0x0000000000000000\n"
                                 "cpu_user_features = 0x8c000001 0x00000000\n"
                                 "mmu_features      = 0x00010001\n"
                                 "  possible        = 0x0000000000010001\n"
                                 "  always          = 0x0000000000000000\n"
                                 "Hash_size         = 0x100000\n"
                                 "Hash_mask         = 0x3fff\n"
                                 "-----------------------------------------------------\n");
    // Without a mask its line is left out.
    Hash_mask = 0;
    test_log::clear();
    print_system_info();
    Hash_mask = mask;
    EXPECT_EQ(test_log::plain().find("Hash_mask"), std::string::npos);
}

TEST(wii_setup, an_initrd_is_kept_only_inside_the_kernels_space_and_in_order)
{
    test_kernel::boot();
    struct {
        unsigned long start, end;
        bool kept;
    } cases[] = {
        {0xc1000000, 0xc1100000, true},
        {0xafc00000, 0xafc01000, true},  // both bounds at the limit
        {0xafbff000, 0xc1000000, false}, // start below it
        {0xc1000000, 0xafbff000, false}, // end below it
        {0xc1100000, 0xc1000000, false}, // start above end
        {0xc1000000, 0xc1000000, false}, // empty
    };
    unsigned long s0 = initrd_start, e0 = initrd_end;
    u32 root0 = root_dev;
    for (auto &c : cases) {
        initrd_start = c.start;
        initrd_end = c.end;
        root_dev = 0;
        test_log::clear();
        check_for_initrd();
        char msg[64];
        ::snprintf(msg, sizeof msg, "Found initrd at 0x%lx:0x%lx\n", c.start, c.end);
        EXPECT_EQ(initrd_start, c.kept ? c.start : 0) << std::hex << c.start << " " << c.end;
        EXPECT_EQ(initrd_end, c.kept ? c.end : 0) << std::hex << c.start << " " << c.end;
        EXPECT_EQ(root_dev, c.kept ? MKDEV(1, 0) : 0u);
        EXPECT_EQ(test_log::plain(), c.kept ? std::string(msg) : std::string());
    }
    initrd_start = s0;
    initrd_end = e0;
    root_dev = root0;
}

TEST(wii_setup, the_power_save_slot_is_the_6xx_idle_routine)
{
    test_kernel::boot();
    EXPECT_EQ(ppc_md.power_save, ppc6xx_idle);
}

TEST(wii_setup, powersave_off_empties_the_power_save_slot)
{
    test_kernel::boot("powersave=off");
    EXPECT_EQ(ppc_md.power_save, nullptr);
}

// ---- the interrupt controllers ---------------------------------------------------------------

TEST_F(wii_console, both_controllers_start_masked_and_acknowledged_and_print_their_windows)
{
    use_tree();
    // Leftover state from before the boot (interrupts off: nothing handles it yet): a latched
    // Hollywood line, enabled, drives the cascade line.
    local_irq_disable();
    pi.set_input(3, true);
    hw.set_input(7, true);
    hw.write(0x04, 4, 0xffffffff);
    pi.write(0x04, 4, 0xffffffff);
    hw.set_input(7, false);
    pi.set_input(3, false);
    flipper_pic_probe();
    EXPECT_EQ(pi.mask(), 0u);
    // Acknowledged; the cascade line stays pending, as the Hollywood controller still drives
    // it.
    EXPECT_EQ(pi.cause() & ~(1u << 16), 1u << CASCADE_LINE);
    hlwd_pic_probe();
    EXPECT_EQ(hw.enable(), 0u);
    EXPECT_EQ(hw.cause(), 0u);
    // The Hollywood controller quiet, the cascade line drops: its Flipper cause was
    // acknowledged while it was up, so nothing stale is left pending.
    EXPECT_EQ(pi.cause() & ~(1u << 16), 0u);
    EXPECT_TRUE(logged_has("flipper-pic: controller at 0x0x0c003000 mapped to 0x")) << logged();
    EXPECT_TRUE(logged_has("hlwd-pic: controller at 0x0x0d000030 mapped to 0x")) << logged();
    EXPECT_EQ(irq_get_default_domain(), flipper_domain);
    // The cascade: the Flipper line carries the Hollywood domain, enabled once its chained
    // handler is installed.
    unsigned int cascade = irq_find_mapping(flipper_domain, CASCADE_LINE);
    ASSERT_NE(cascade, 0u);
    EXPECT_EQ(irq_desc_get_handler_data(irq_to_desc(cascade)), hlwd_domain);
    EXPECT_EQ(irq_to_desc(cascade)->handle_irq, hlwd_pic_irq_cascade);
    EXPECT_EQ(pi.mask(), 1u << CASCADE_LINE);
    // Interrupts on: no entry is taken.
    static_call_update(ppc_get_irq, flipper_pic_get_irq);
    test_log::clear();
    local_irq_enable();
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(pi.cause() & ~(1u << 16), 0u);
    EXPECT_FALSE(hosted_external_level());
}

TEST_F(wii_console, pending_flipper_lines_are_taken_lowest_first)
{
    boot_wii();
    // The lines are driven by hand here: no external interrupt is taken meanwhile.
    local_irq_disable();
    unsigned int l3 = irq_create_mapping(flipper_domain, 3), l5 = irq_create_mapping(flipper_domain, 5);
    ASSERT_TRUE(l3 && l5);
    irq_data *d3 = irq_get_irq_data(l3), *d5 = irq_get_irq_data(l5);
    d3->chip->irq_unmask(d3);
    d5->chip->irq_unmask(d5);
    EXPECT_EQ(flipper_pic_get_irq(), 0u);
    pi.set_input(5, true);
    pi.set_input(3, true);
    EXPECT_EQ(flipper_pic_get_irq(), l3);
    EXPECT_EQ(flipper_pic_get_irq(), l3) << "the line stays pending until acknowledged";
    pi.set_input(3, false);
    d3->chip->irq_ack(d3);
    EXPECT_EQ(flipper_pic_get_irq(), l5) << "the other line is taken next";
    pi.set_input(5, false);
    d5->chip->irq_mask_ack(d5);
    EXPECT_EQ(flipper_pic_get_irq(), 0u);
    EXPECT_EQ(pi.mask() & (1u << 5), 0u);
    local_irq_enable();
}

int line_runs;
sim::hollywood_pic *line_model;
// The device lets go of its line when its handler runs.
irqreturn_t count_line(int, void *)
{
    line_runs++;
    line_model->set_input(0, false);
    return IRQ_HANDLED;
}

TEST_F(wii_console, hollywood_line_0_reaches_its_handler_through_the_cascade)
{
    boot_wii();
    unsigned int virq = irq_create_mapping(hlwd_domain, 0);
    ASSERT_NE(virq, 0u);
    static int dev;
    line_runs = 0;
    line_model = &hw;
    ASSERT_EQ(request_irq(virq, count_line, 0, "hlwd-line0", &dev), 0);
    EXPECT_EQ(hw.enable(), 1u);
    local_irq_disable();
    hw.set_input(0, true);
    EXPECT_TRUE(hosted_external_level());
    EXPECT_EQ(line_runs, 0);
    local_irq_enable();
    // Acknowledged while the device still asserted, the cause latched again: the handler may
    // be called once more after the device let go.
    EXPECT_GE(line_runs, 1);
    EXPECT_LE(line_runs, 2);
    EXPECT_EQ(irq_to_desc(virq)->tot_count, unsigned(line_runs));
    EXPECT_FALSE(hosted_external_level());
    EXPECT_TRUE(pi.mask() & (1u << CASCADE_LINE)) << "the cascade line is enabled again";
    free_irq(virq, &dev);
}

TEST_F(wii_console, the_cascade_with_nothing_pending_reports_and_still_acks_and_unmasks)
{
    boot_wii();
    // The lines are driven by hand here: no external interrupt is taken meanwhile.
    local_irq_disable();
    unsigned int cascade = irq_find_mapping(flipper_domain, CASCADE_LINE);
    ASSERT_NE(cascade, 0u);
    // Latch the cascade line at the Flipper controller with no Hollywood line pending.
    pi.set_input(CASCADE_LINE, true);
    pi.set_input(CASCADE_LINE, false);
    ASSERT_TRUE(pi.cause() & (1u << CASCADE_LINE));
    test_log::clear();
    {
        irq_save_guard g;
        irq_enter();
        hlwd_pic_irq_cascade(irq_to_desc(cascade));
        irq_exit();
    }
    EXPECT_EQ(logged(), "hlwd-pic: spurious interrupt!\n");
    EXPECT_FALSE(pi.cause() & (1u << CASCADE_LINE)) << "acknowledged";
    EXPECT_TRUE(pi.mask() & (1u << CASCADE_LINE)) << "unmasked";
    local_irq_enable();
}

TEST_F(wii_console, hollywood_unmask_takes_the_line_from_the_starlet_and_mask_leaves_it)
{
    boot_wii();
    // The lines are driven by hand here: no external interrupt is taken meanwhile.
    local_irq_disable();
    hw.write(0x0c, 4, 0xffffffff);
    unsigned int virq = irq_create_mapping(hlwd_domain, 4);
    irq_data *d = irq_get_irq_data(virq);
    d->chip->irq_unmask(d);
    EXPECT_EQ(hw.enable(), 1u << 4);
    EXPECT_EQ(hw.starlet_enable(), ~(1u << 4));
    d->chip->irq_mask(d);
    EXPECT_EQ(hw.enable(), 0u);
    EXPECT_EQ(hw.starlet_enable(), ~(1u << 4));
    EXPECT_EQ(hlwd_pic_get_irq(), 0u);
    d->chip->irq_unmask(d);
    hw.set_input(4, true);
    EXPECT_EQ(hlwd_pic_get_irq(), virq);
    hw.set_input(4, false);
    d->chip->irq_ack(d);
    EXPECT_EQ(hlwd_pic_get_irq(), 0u);
    local_irq_enable();
}

TEST_F(wii_console, the_reset_button_reads_pressed_exactly_while_cause_bit_16_is_0)
{
    EXPECT_EQ(flipper_is_reset_button_pressed(), 0) << "no controller yet";
    boot_wii();
    EXPECT_EQ(flipper_is_reset_button_pressed(), 0);
    pi.set_reset_button(true);
    EXPECT_FALSE(pi.cause() & (1u << 16));
    EXPECT_EQ(flipper_is_reset_button_pressed(), 1);
    pi.set_reset_button(false);
    EXPECT_EQ(flipper_is_reset_button_pressed(), 0);
}

TEST_F(wii_console, shutdown_leaves_both_controllers_masked_and_acknowledged)
{
    boot_wii();
    // The lines are driven by hand here: no external interrupt is taken meanwhile.
    local_irq_disable();
    unsigned int virq = irq_create_mapping(hlwd_domain, 2);
    irq_data *d = irq_get_irq_data(virq);
    d->chip->irq_unmask(d);
    hw.set_input(2, true);
    hw.set_input(2, false);
    ASSERT_NE(hw.cause(), 0u);
    machine_shutdown();
    EXPECT_EQ(hw.enable(), 0u);
    EXPECT_EQ(hw.cause(), 0u);
    EXPECT_EQ(pi.mask(), 0u);
    EXPECT_EQ(pi.cause() & ~(1u << 16), 0u);
    local_irq_enable();
}

// ---- the reset switch ------------------------------------------------------------------------

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// Counts the restarts begun (the reboot notifiers hear of each first) and, while held, keeps
// each one waiting there, as a slow notifier would.
struct restart_watch {
    notifier_block nb{};
    int begun = 0;
    bool hold = false;
    static int call(notifier_block *nb, unsigned long event, void *)
    {
        auto *w = reinterpret_cast<restart_watch *>(nb);
        if (event == SYS_RESTART)
            w->begun++;
        while (w->hold)
            msleep(1);
        return notifier_done;
    }
    restart_watch()
    {
        nb.callback = call;
        register_reboot_notifier(&nb);
    }
    ~restart_watch() { unregister_reboot_notifier(&nb); }
};

TEST_F(wii_console, the_reset_switch_asks_for_one_restart_per_press_and_a_release_only_prints)
{
    tree_shape t;
    t.rsw_interrupt = true;
    boot_wii(t);
    hosted_record_restarts(true);
    wq_test::run([&] {
        if (!devices_kset)
            driver_init();
        ASSERT_EQ(rsw_init_module(), 0);
        device_node *np = of_find_compatible_node(nullptr, nullptr, "nintendo,flipper-pi");
        ASSERT_TRUE(np);
        platform_device *pdev = of_platform_device_create(np, nullptr, nullptr);
        of_node_put(np);
        ASSERT_TRUE(pdev);
        ASSERT_TRUE(platform_get_drvdata(pdev)) << "the driver took the node";
        restart_watch watch;
        watch.hold = true;
        test_log::clear();

        // A press: one request, whose restart begins and waits in the notifier.
        pi.set_reset_button(true);
        msleep(20);
        EXPECT_EQ(count_of(logged(), "gcn-rsw: 0\n"), 1u) << logged();
        EXPECT_EQ(watch.begun, 1);
        EXPECT_FALSE(work_pending(&cad_work));
        // The release only reports the cause.
        pi.set_reset_button(false);
        msleep(20);
        EXPECT_EQ(count_of(logged(), "gcn-rsw: 10000\n"), 1u) << logged();
        EXPECT_EQ(watch.begun, 1);
        EXPECT_FALSE(work_pending(&cad_work));
        // A second press: a second request, queued behind the restart under way.
        pi.set_reset_button(true);
        msleep(20);
        EXPECT_EQ(count_of(logged(), "gcn-rsw: 0\n"), 2u) << logged();
        EXPECT_TRUE(work_pending(&cad_work));
        EXPECT_EQ(watch.begun, 1);
        EXPECT_EQ(hosted_restarts_recorded(), 0u);

        // The restart goes on to the console's reset; the machine takes nothing more.
        watch.hold = false;
        msleep(20);
        EXPECT_EQ(hosted_restarts_recorded(), 1u);
        EXPECT_EQ(count_of(logged(), "reboot: Restarting system\n"), 1u) << logged();
        EXPECT_FALSE(control.resets() & sim::hollywood_control::resets_system);
        EXPECT_EQ(watch.begun, 1);
    });
}

// ---- restart, halt and power-off -------------------------------------------------------------

TEST_F(wii_console, restart_and_halt_reset_the_console_through_the_control_block)
{
    boot_wii();
    EXPECT_TRUE(logged_has("wii: hw_ctrl at 0x0x0d000100 mapped to 0x")) << logged();
    EXPECT_TRUE(logged_has("wii: hw_gpio at 0x0x0d0000c0 mapped to 0x")) << logged();
    EXPECT_EQ(hosted_run([](void *) { machine_restart(nullptr); }, nullptr), hosted_status::restart);
    EXPECT_FALSE(control.resets() & sim::hollywood_control::resets_system);
    control.reset();
    EXPECT_EQ(hosted_run([](void *) { machine_halt(); }, nullptr), hosted_status::restart);
    EXPECT_FALSE(logged_has("System Halted"));
}

TEST_F(wii_console, power_off_writes_the_gpio_owner_direction_and_output_in_order)
{
    boot_wii();
    // Set-up cleared bits 0x20 and 0x100 of the output register.
    ASSERT_FALSE(gpio_rec.writes.empty());
    EXPECT_EQ(gpio_rec.writes[0].first, 0x00u);
    EXPECT_EQ(gpio_rec.writes[0].second & 0x120, 0u);
    EXPECT_EQ(pm_power_off != nullptr, true);
    EXPECT_TRUE(kernel_can_power_off());
    gpio_rec.writes.clear();
    EXPECT_EQ(hosted_run([](void *) { machine_power_off(); }, nullptr), hosted_status::power_off);
    ASSERT_EQ(gpio_rec.writes.size(), 3u);
    EXPECT_EQ(gpio_rec.writes[0].first, 0x3cu);
    EXPECT_FALSE(gpio_rec.writes[0].second & 2);
    EXPECT_EQ(gpio_rec.writes[1].first, 0x24u);
    EXPECT_TRUE(gpio_rec.writes[1].second & 2);
    EXPECT_EQ(gpio_rec.writes[2].first, 0x20u);
    EXPECT_TRUE(gpio_rec.writes[2].second & 2);
    EXPECT_TRUE(gpio.powered_off());
    pm_power_off = nullptr;
}

TEST_F(wii_console, without_a_restart_hook_restart_waits_a_second_then_hangs)
{
    test_kernel::boot();
    ppc_md = {};
    u64 t0 = hosted_clock_now();
    EXPECT_EQ(hosted_run([](void *) { machine_restart(nullptr); }, nullptr), hosted_status::halt);
    EXPECT_GE(hosted_clock_now() - t0, u64(HOSTED_TB_FREQUENCY));
    EXPECT_LT(hosted_clock_now() - t0, u64(HOSTED_TB_FREQUENCY) * 11 / 10);
    EXPECT_EQ(logged(), "System Halted, OK to turn off power\n");
}

// ---- bad trees -------------------------------------------------------------------------------

TEST_F(wii_console, missing_control_and_gpio_nodes_leave_restart_and_power_off_spinning)
{
    tree_shape t;
    t.control = false;
    t.gpio = false;
    use_tree(t);
    ppc_md = machine_desc_wii;
    ppc_md.probe();
    ppc_md.setup_arch();
    EXPECT_TRUE(logged_has("wii: no compatible node found for nintendo,hollywood-control\n")) << logged();
    EXPECT_TRUE(logged_has("wii: no compatible node found for nintendo,hollywood-gpio\n")) << logged();
    EXPECT_EQ(hollywood_control_regs, nullptr);
    EXPECT_EQ(hollywood_gpio_regs, nullptr);
    EXPECT_EQ(hosted_run([](void *) { machine_restart(nullptr); }, nullptr), hosted_status::halt);
    EXPECT_EQ(hosted_run([](void *) { machine_power_off(); }, nullptr), hosted_status::halt);
    EXPECT_TRUE(control.resets() & sim::hollywood_control::resets_system);
    EXPECT_FALSE(gpio.powered_off());
    pm_power_off = nullptr;
}

TEST_F(wii_console, a_device_without_a_reg_stays_unmapped)
{
    tree_shape t;
    t.gpio_reg = false;
    use_tree(t);
    ppc_md = machine_desc_wii;
    ppc_md.setup_arch();
    EXPECT_TRUE(logged_has("wii: no valid reg found for gpio\n")) << logged();
    EXPECT_EQ(hollywood_gpio_regs, nullptr);
    EXPECT_NE(hollywood_control_regs, nullptr);
    EXPECT_TRUE(gpio_rec.writes.empty());
}

struct bad_tree_case {
    const char *what;
    tree_shape shape;
    void (*probe)();
    const char *message;
};

TEST_F(wii_console, malformed_controller_nodes_are_fatal_with_their_message)
{
    tree_shape no_pic;
    no_pic.flipper_pic = false;
    tree_shape bad_parent;
    bad_parent.pi_compatible = false;
    tree_shape no_hlwd_reg;
    no_hlwd_reg.hlwd_reg = false;
    const bad_tree_case cases[] = {
        {"no flipper-pic node", no_pic, flipper_pic_probe, nullptr},
        {"unexpected parent", bad_parent, flipper_pic_probe, "flipper-pic: unexpected parent compatible\n"},
        {"no Hollywood reg", no_hlwd_reg, hlwd_pic_probe, "hlwd-pic: no io memory range found\n"},
    };
    for (auto &c : cases) {
        if (saved_root) {
            of_root = saved_root;
            saved_root = nullptr;
        }
        use_tree(c.shape);
        if (c.probe == hlwd_pic_probe)
            flipper_pic_probe();
        // A kernel BUG ends the hosted kernel's process.
        EXPECT_DEATH(c.probe(), std::string(c.message ? c.message : "") + "(.|\n)*kernel BUG at") << c.what;
    }
}

// ---- /proc/cpuinfo ---------------------------------------------------------------------------

std::string cpuinfo_text()
{
    static char buf[1024];
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof buf;
    loff_t pos = 0;
    for (void *v = c_start(&m, &pos); v; v = c_next(&m, v, &pos))
        EXPECT_EQ(show_cpuinfo(&m, v), 0);
    c_stop(&m, nullptr);
    return std::string(buf, m.count);
}

TEST_F(wii_console, cpuinfo_is_the_consoles_text_byte_for_byte)
{
    use_tree();
    ppc_md = machine_desc_wii;
    unsigned long lpt = loops_per_tick;
    u64 total = total_memory;
    total_memory = 0x14000000; // the hosted layer sizes no hash table, so it records none
    const char *head = "processor\t: 0\n"
                       "cpu\t\t: 750CL\n"
                       "clock\t\t: 729.000000MHz\n"
                       "revision\t: 113.2 (pvr 0008 7102)\n";
    const char *tail = "\n"
                       "timebase\t: 60750000\n"
                       "platform\t: wii\n"
                       "model\t\t: nintendo,wii\n"
                       "vendor\t\t: IBM\n"
                       "machine\t\t: Nintendo Wii\n"
                       "Memory\t\t: 320 MB\n";
    loops_per_tick = 500000; // before calibrate_delay
    EXPECT_EQ(cpuinfo_text(), std::string(head) + "bogomips\t: 1000.00\n" + tail);
    loops_per_tick = 60750; // calibrated on the 60.75 MHz time base
    EXPECT_EQ(cpuinfo_text(), std::string(head) + "bogomips\t: 121.50\n" + tail);
    loops_per_tick = lpt;
    total_memory = total;
    // The sequence: one CPU, then the end.
    seq_file m = {};
    loff_t pos = 0;
    void *v = c_start(&m, &pos);
    EXPECT_EQ(v, reinterpret_cast<void *>(1));
    EXPECT_EQ(c_next(&m, v, &pos), nullptr);
    pos = 5;
    EXPECT_EQ(c_start(&m, &pos), nullptr);
}

} // namespace

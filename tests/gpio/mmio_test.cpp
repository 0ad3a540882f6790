// The generic memory-mapped chip over a test register block on the hosted bus: registers of 8,
// 16 and 32 bits in both byte orders (the block keeps bytes as the bus delivers them, and the
// test reads each register in the device's own order), set and clear registers, the output and
// direction shadows, reversed bit order and the refusals of the set-up.
#include "tests/gpio/gpio_env.h"

#include <hosted/bus.h>

#include <vorel/byteorder.h>
#include <vorel/gpio/generic.h>
#include <vorel/io.h>

using namespace gpio_test;

namespace {

// Bus address the block is attached at and mapped from; one block occupies it at a time, which is
// why fixtures are torn down before the next one is built.
constexpr u32 BLOCK = 0x0d00a000;
// Offsets are four bytes apart so that the registers never overlap, even at the widest size of 32
// bits.
constexpr u32 DAT = 0x00, SET = 0x04, CLR = 0x08, DIROUT = 0x0c, DIRIN = 0x10;

// Bytes in bus order; every access logged by width.
struct reg_block : sim::device {
    uint8_t bytes[0x20] = {};
    // Filled by read() and write() only. reg() and set_reg() go straight to the bytes, so a test's
    // own peeks and presets never show up here.
    std::vector<unsigned> widths;
    const char *name() const override { return "gpio-test-regs"; }
    // The lowest offset supplies the most significant byte: bytes 12 34 at off read with width 2
    // give 0x1234, whatever order the device uses.
    uint32_t read(uint32_t off, unsigned width) override
    {
        widths.push_back(width);
        uint32_t v = 0;
        for (unsigned i = 0; i < width; i++)
            v = v << 8 | bytes[off + i];
        return v;
    }
    // Mirror of read(): the least significant byte lands at off + width - 1, so a 16-bit write of
    // 0x1234 stores 12 then 34.
    void write(uint32_t off, unsigned width, uint32_t v) override
    {
        widths.push_back(width);
        for (unsigned i = 0; i < width; i++)
            bytes[off + width - 1 - i] = uint8_t(v >> (8 * i));
    }
    // A register as the device sees it: its bytes in its own order.
    uint32_t reg(uint32_t off, unsigned width, bool be) const
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < width; i++)
            v |= uint32_t(bytes[off + i]) << (8 * (be ? width - 1 - i : i));
        return v;
    }
    // Inverse of reg(). Tests use it to preset registers before the chip's init, which takes its
    // starting shadows from them.
    void set_reg(uint32_t off, unsigned width, bool be, uint32_t v)
    {
        for (unsigned i = 0; i < width; i++)
            bytes[off + i] = uint8_t(v >> (8 * (be ? width - 1 - i : i)));
    }
};

// One chip over one block. The block is declared first and therefore destroyed last, after the
// chip and the parent device.
struct mmio_fixture {
    reg_block block;
    void *regs = nullptr;
    plain_device parent{"mmio-parent"};
    gpio_generic_chip chip = {};
    mmio_fixture()
    {
        EXPECT_TRUE(hosted_attach_device(BLOCK, sizeof(block.bytes), &block));
        regs = ioremap(BLOCK, sizeof(block.bytes));
    }
    // The destructor body runs before the members are destroyed, so the mapping and the bus
    // attachment end while the block still exists.
    ~mmio_fixture()
    {
        iounmap(regs);
        hosted_detach_devices();
    }
    void *at(u32 off) { return static_cast<u8 *>(regs) + off; }
    // sz is in bytes. A register switched off is passed as a null pointer, which is how the chip
    // learns that the hardware lacks it; the defaults describe a set register with a direction-out
    // register.
    gpio_generic_chip_config config(unsigned long sz, unsigned long flags, bool set = true, bool clr = false,
                                    bool dirout = true, bool dirin = false)
    {
        return {.dev = parent.dev,
                .sz = sz,
                .dat = at(DAT),
                .set = set ? at(SET) : nullptr,
                .clr = clr ? at(CLR) : nullptr,
                .dirout = dirout ? at(DIROUT) : nullptr,
                .dirin = dirin ? at(DIRIN) : nullptr,
                .flags = flags};
    }
};

} // namespace

TEST(gpio_mmio, register_sizes_other_than_1_2_4_are_refused)
{
    gpio_run([] {
        mmio_fixture f;
        for (unsigned long sz : {0ul, 3ul, 8ul}) {
            gpio_generic_chip_config cfg = f.config(sz, 0);
            EXPECT_EQ(gpio_generic_chip_init(&f.chip, &cfg), -EINVAL) << sz;
        }
        // A valid size this time, so the missing data register is the only ground for refusal.
        gpio_generic_chip_config nodat = f.config(4, 0);
        nodat.dat = nullptr;
        EXPECT_EQ(gpio_generic_chip_init(&f.chip, &nodat), -EINVAL);
    });
}

TEST(gpio_mmio, every_width_and_byte_order_reaches_the_right_register_bits)
{
    gpio_run([] {
        struct width_case {
            unsigned long sz;
            bool be;
        } cases[] = {{1, false}, {2, false}, {2, true}, {4, false}, {4, true}};
        // Each case builds a new fixture, so no register contents or shadows carry over from the
        // previous width.
        for (auto &c : cases) {
            mmio_fixture f;
            unsigned w = unsigned(c.sz), bits = w * 8;
            // Lines 1 and (bits - 1) high outside; the outputs' boot state 0x...1 in the set register.
            f.block.set_reg(DAT, w, c.be, 0x2u | 1u << (bits - 1));
            f.block.set_reg(SET, w, c.be, 0x1);
            f.block.set_reg(DIROUT, w, c.be, 0x1);
            gpio_generic_chip_config cfg = f.config(c.sz, c.be ? GPIO_GENERIC_BIG_ENDIAN_BYTE_ORDER : 0);
            test_log::clear();
            ASSERT_EQ(gpio_generic_chip_init(&f.chip, &cfg), 0) << w << c.be;
            gpio_chip *gc = &f.chip.gc;
            EXPECT_EQ(gc->ngpio, bits) << "no \"ngpios\": the register width";
            EXPECT_TRUE(logged("tried to insert a GPIO chip with zero lines")) << test_log::plain();
            EXPECT_EQ(gc->base, -1);
            EXPECT_STREQ(gc->label, "mmio-parent");
            // Drops the accesses made during init; the width check at the end covers just the
            // calls from here on.
            f.block.widths.clear();
            EXPECT_EQ(gc->get(gc, 1), 1) << w << c.be;
            EXPECT_EQ(gc->get(gc, bits - 1), 1) << w << c.be;
            EXPECT_EQ(gc->get(gc, 0), 0) << w << c.be;
            EXPECT_EQ(gc->get_direction(gc, 0), 0) << "output, from the direction register";
            EXPECT_EQ(gc->get_direction(gc, 1), 1);
            // Value before direction: the set register first.
            EXPECT_EQ(gc->direction_output(gc, 2, 1), 0);
            EXPECT_EQ(f.block.reg(SET, w, c.be), 0x5u) << w << c.be << ": the boot state kept";
            EXPECT_EQ(f.block.reg(DIROUT, w, c.be), 0x5u) << w << c.be;
            EXPECT_EQ(gc->set(gc, 0, 0), 0);
            EXPECT_EQ(f.block.reg(SET, w, c.be), 0x4u) << w << c.be;
            unsigned long mask = 0b11, values = 0b01;
            EXPECT_EQ(gc->set_multiple(gc, &mask, &values), 0);
            EXPECT_EQ(f.block.reg(SET, w, c.be), 0x5u) << w << c.be;
            EXPECT_EQ(gc->direction_input(gc, 2), 0);
            EXPECT_EQ(f.block.reg(DIROUT, w, c.be), 0x1u) << w << c.be;
            // The set register holds 0b101 now, so reading it by mistake would not give the
            // expected 0b010.
            mask = 0b111;
            values = 0;
            EXPECT_EQ(gc->get_multiple(gc, &mask, &values), 0);
            EXPECT_EQ(values, 0b010ul) << w << c.be << ": values come from the data register";
            for (unsigned width : f.block.widths)
                EXPECT_EQ(width, w) << "every access at the register width";
        }
    });
}

TEST(gpio_mmio, set_and_clear_registers_take_masks_without_a_shadow)
{
    gpio_run([] {
        mmio_fixture f;
        gpio_generic_chip_config cfg = f.config(4, GPIO_GENERIC_BIG_ENDIAN_BYTE_ORDER, true, true, false, true);
        f.block.set_reg(DIRIN, 4, true, 0xfffffffe); // line 0 an output
        ASSERT_EQ(gpio_generic_chip_init(&f.chip, &cfg), 0);
        gpio_chip *gc = &f.chip.gc;
        EXPECT_EQ(f.chip.sdir, 0x1ul) << "the complement of direction-in";
        // The block merely stores what is written, so the exact values below are the masks of
        // single writes, with no earlier bits merged in.
        EXPECT_EQ(gc->set(gc, 5, 1), 0);
        EXPECT_EQ(f.block.reg(SET, 4, true), 1u << 5);
        EXPECT_EQ(gc->set(gc, 6, 0), 0);
        EXPECT_EQ(f.block.reg(CLR, 4, true), 1u << 6);
        // Splits into mask & values = 0b0100 for the set register and mask & ~values = 0b1000 for
        // the clear register.
        unsigned long mask = 0b1100, values = 0b0100;
        f.block.set_reg(SET, 4, true, 0);
        f.block.set_reg(CLR, 4, true, 0);
        EXPECT_EQ(gc->set_multiple(gc, &mask, &values), 0);
        EXPECT_EQ(f.block.reg(SET, 4, true), 0b0100u);
        EXPECT_EQ(f.block.reg(CLR, 4, true), 0b1000u);
        // The shadow grows from 0x1 to 0x9, and the register receives its complement, 0xfffffff6.
        EXPECT_EQ(gc->direction_output(gc, 3, 1), 0);
        EXPECT_EQ(f.block.reg(DIRIN, 4, true), ~0x9u) << "direction-in holds the complement";
        EXPECT_EQ(gc->get_direction(gc, 3), 0);
        EXPECT_EQ(gc->get_direction(gc, 4), 1);
    });
}

TEST(gpio_mmio, reversed_bit_order_and_outputs_read_from_the_set_register)
{
    gpio_run([] {
        {
            // The inner scope detaches this block before the second fixture attaches its own at
            // the same address.
            mmio_fixture f;
            gpio_generic_chip_config cfg = f.config(4, GPIO_GENERIC_BIG_ENDIAN_BYTE_ORDER | GPIO_GENERIC_BIT_ORDER_REVERSED);
            f.block.set_reg(DAT, 4, true, 0x80000001); // lines 0 and 31
            ASSERT_EQ(gpio_generic_chip_init(&f.chip, &cfg), 0);
            gpio_chip *gc = &f.chip.gc;
            EXPECT_EQ(gc->get(gc, 0), 1);
            EXPECT_EQ(gc->get(gc, 31), 1);
            EXPECT_EQ(gc->get(gc, 1), 0);
            unsigned long mask = 0x80000003ul, values = 0x4; // line 2's bit is not asked for: it stays
            EXPECT_EQ(gc->get_multiple(gc, &mask, &values), 0);
            EXPECT_EQ(values, 0x80000005ul);
            EXPECT_EQ(gc->set(gc, 0, 1), 0);
            EXPECT_EQ(f.block.reg(SET, 4, true), 0x80000000u) << "line 0 is bit 31";
        }

        // Outputs read back from the set register, inputs from the data register.
        mmio_fixture g;
        gpio_generic_chip_config rd = g.config(4, GPIO_GENERIC_BIG_ENDIAN_BYTE_ORDER | GPIO_GENERIC_READ_OUTPUT_REG_SET);
        g.block.set_reg(DIROUT, 4, true, 0x1);
        g.block.set_reg(SET, 4, true, 0x1);
        g.block.set_reg(DAT, 4, true, 0x2);
        ASSERT_EQ(gpio_generic_chip_init(&g.chip, &rd), 0);
        gpio_chip *gc = &g.chip.gc;
        EXPECT_EQ(gc->get(gc, 0), 1);
        EXPECT_EQ(gc->get(gc, 1), 1);
        // Both sources are merged in one call: 0x1 from the set register for the output, 0x2 from
        // the data register for the input.
        unsigned long mask = 0b11, values = 0;
        EXPECT_EQ(gc->get_multiple(gc, &mask, &values), 0);
        EXPECT_EQ(values, 0b11ul);
    });
}

TEST(gpio_mmio, unreadable_directions_start_as_inputs_and_missing_ones_follow_the_flags)
{
    gpio_run([] {
        {
            mmio_fixture f;
            // The register claims that all lines are outputs; the flag makes init disregard that.
            f.block.set_reg(DIROUT, 4, true, 0xffffffff);
            gpio_generic_chip_config cfg = f.config(4, GPIO_GENERIC_BIG_ENDIAN_BYTE_ORDER | GPIO_GENERIC_UNREADABLE_REG_DIR);
            ASSERT_EQ(gpio_generic_chip_init(&f.chip, &cfg), 0);
            gpio_chip *gc = &f.chip.gc;
            for (unsigned i : {0u, 7u, 31u})
                EXPECT_EQ(gc->get_direction(gc, i), 1) << i;
            EXPECT_EQ(gc->direction_output(gc, 7, 0), 0);
            EXPECT_EQ(gc->get_direction(gc, 7), 0) << "from the shadow";
        }

        // Expected results of direction_input and direction_output when the chip has no direction
        // register.
        struct dir_case {
            unsigned long flags;
            int in, out;
        } cases[] = {
            {0, 0, 0},
            {GPIO_GENERIC_NO_OUTPUT, 0, -EINVAL},
            {GPIO_GENERIC_NO_INPUT, -EINVAL, 0},
        };
        for (auto &c : cases) {
            mmio_fixture g;
            // One byte wide, with the data register alone, so the chip has 8 lines and offset 8 is
            // the first invalid one.
            gpio_generic_chip_config nodir = g.config(1, c.flags, false, false, false, false);
            ASSERT_EQ(gpio_generic_chip_init(&g.chip, &nodir), 0);
            gpio_chip *gc = &g.chip.gc;
            EXPECT_EQ(gc->get_direction, nullptr);
            EXPECT_EQ(gc->direction_input(gc, 1), c.in) << c.flags;
            EXPECT_EQ(gc->direction_output(gc, 1, 1), c.out) << c.flags;
            EXPECT_EQ(gc->request(gc, 8), -EINVAL) << "past ngpio";
            if (c.flags == GPIO_GENERIC_NO_OUTPUT)
                EXPECT_EQ(gc->set_multiple, nullptr);
            else if (c.flags == 0)
                EXPECT_EQ(g.block.reg(DAT, 1, false), 0x2u) << "written through the data register";
        }
    });
}

TEST(gpio_mmio, a_registered_chip_serves_consumers)
{
    gpio_run([] {
        mmio_fixture f;
        gpio_generic_chip_config cfg = f.config(2, 0);
        ASSERT_EQ(gpio_generic_chip_init(&f.chip, &cfg), 0);
        ASSERT_EQ(gpiochip_add_data(&f.chip.gc, nullptr), 0);
        gpio_desc *d = gpiochip_get_desc(&f.chip.gc, 9);
        ASSERT_EQ(gpiod_request(d, "mmio"), 0);
        ASSERT_EQ(gpiod_direction_output(d, 1), 0);
        EXPECT_EQ(f.block.reg(SET, 2, false), 1u << 9);
        EXPECT_EQ(f.block.reg(DIROUT, 2, false), 1u << 9);
        EXPECT_EQ(f.block.bytes[SET], 0x00) << "little-endian: the low byte first";
        EXPECT_EQ(f.block.bytes[SET + 1], 0x02);
        // The block does not copy outputs into the data register, so the level to be read back is
        // put there by hand.
        f.block.set_reg(DAT, 2, false, 1u << 9);
        EXPECT_EQ(gpiod_get_value(d), 1);
        // The line is released before the chip goes, and the chip is removed before the fixture
        // that holds it is destroyed.
        gpiod_free(d);
        gpiochip_remove(&f.chip.gc);
    });
}

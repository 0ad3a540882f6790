// Device registers in the hosted build: accesses reach a sim/hw model by physical address,
// width and value through each kind of kernel translation; the model's interrupt line and DMA
// use the same machine; unmapped and misaligned accesses are diagnosed.
#include "shared/irq_source.h"
#include <asm/io.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <hosted/bus.h>
#include <hosted/clock.h>
#include <hosted/host_clock.h>
#include <hosted/irq.h>
#include <hosted/memory.h>
#include <hosted/mmio.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>

using namespace vorel;

namespace {

// A small model: registers record the accesses; writing 1 to offset 8 starts a "transfer" that
// copies 16 bytes of RAM by DMA after 100 ticks and raises its line; writing 0 to offset 12
// acknowledges it.
struct test_device : sim::device {
    struct access {
        char op;
        uint32_t offset;
        unsigned width;
        uint32_t value;
        bool operator==(const access &o) const
        {
            return op == o.op && offset == o.offset && width == o.width && value == o.value;
        }
    };
    std::vector<access> log;
    // Writes are logged but never stored here, so a read at offset 0 gives 0x11223344 whatever was
    // written before.
    uint32_t reg[4] = {0x11223344, 0, 0, 0};
    sim::irq_line irq;
    uint32_t dma_src = 0, dma_dst = 0;

    const char *name() const override { return "test"; }
    uint32_t read(uint32_t offset, unsigned width) override
    {
        // Folds the offset onto the four words, so 0x10 reads reg[0] again. The whole word is
        // returned whatever the width; cutting it to size is left to the accessor.
        uint32_t v = reg[offset / 4 % 4];
        log.push_back({'r', offset, width, v});
        return v;
    }
    void write(uint32_t offset, unsigned width, uint32_t value) override
    {
        log.push_back({'w', offset, width, value});
        if (offset == 8 && value == 1) {
            // The event holds this, so the device must outlive it. The copy comes before the line
            // is raised: whoever sees the interrupt must find the data in place. dma_src and
            // dma_dst are read when the event runs, not when it is scheduled.
            hosted_event_clock().schedule_in(100, [this] {
                sim::phys_bus &bus = hosted_bus();
                memcpy(bus.ram(dma_dst), bus.ram(dma_src), 16);
                irq.set(true);
            });
        } else if (offset == 12) {
            irq.set(false);
        } else if (offset == 4) {
            dma_src = value;
        } else if (offset == 0) {
            dma_dst = value;
        }
    }
};

} // namespace

TEST(hosted_mmio, accesses_reach_the_model_through_each_translation)
{
    test_device dev;
    ASSERT_TRUE(hosted_attach_device(0x0d800000, 0x100, &dev));
    EXPECT_FALSE(hosted_attach_device(0x0d8000f0, 0x100, &dev)) << "overlap";
    EXPECT_FALSE(hosted_attach_device(0x00001000, 0x100, &dev)) << "RAM";

    // A block translation (a BAT window), then the kernel page directory.
    ASSERT_EQ(hosted_block_map(0xfffe0000, 0x0d800000, 0x20000), 0);
    auto *regs = reinterpret_cast<volatile u32 *>(0xfffe0000);
    EXPECT_EQ(in_be32(regs), 0x11223344u);
    // 0xfffe0012 is 0x12 into the window, so it becomes physical 0x0d800012 and the model gets
    // offset 0x12.
    out_be16(reinterpret_cast<volatile u16 *>(0xfffe0012), 0xbeef);
    out_8(reinterpret_cast<volatile u8 *>(0xfffe0023), 0x5a);

    u32 dir_pa = hosted_image_alloc(PAGE_SIZE, PAGE_SIZE), pte_pa = hosted_image_alloc(PAGE_SIZE, PAGE_SIZE);
    auto *dir = static_cast<u32 *>(__va(dir_pa));
    auto *ptes = static_cast<u32 *>(__va(pte_pa));
    u32 va = 0xf1234000;
    // A two-level walk: the top 10 bits of va pick the directory entry, here 0x3c4, and the next
    // 10 the page entry, here 0x234. The directory holds the table's physical address.
    dir[va >> 22] = pte_pa;
    ptes[(va >> 12) & 0x3ff] = 0x0d800000 | 0x5ad;
    hosted_kernel_pgdir = dir;
    EXPECT_EQ(in_be16(reinterpret_cast<volatile u16 *>(va + 2)), u16(0x11223344));

    // The last entry logs the full word because the model does not narrow it; in_be16 returned its
    // low half, 0x3344.
    std::vector<test_device::access> want = {
        {'r', 0, 4, 0x11223344}, {'w', 0x12, 2, 0xbeef}, {'w', 0x23, 1, 0x5a}, {'r', 2, 2, 0x11223344}};
    EXPECT_EQ(dev.log, want);
}

TEST(hosted_mmio, ram_through_the_accessors_is_big_endian)
{
    auto *p = static_cast<u8 *>(__va(0x10000100));
    out_be32(reinterpret_cast<volatile u32 *>(p), 0x01020304);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[3], 4);
    EXPECT_EQ(in_be16(reinterpret_cast<volatile u16 *>(p + 2)), 0x0304);
}

TEST(hosted_mmio, reads_advance_time_and_models_interrupt_and_dma)
{
    test_device dev;
    ASSERT_TRUE(hosted_attach_device(0x0d800000, 0x100, &dev));
    dev.irq.connect(hosted_cpu_interrupt_input());
    static int taken;
    taken = 0;
    test_irq::set_external([](pt_regs *) {
        taken++;
        out_be32(reinterpret_cast<volatile u32 *>(0xe000000c), 0); // acknowledge
    });
    ASSERT_EQ(hosted_block_map(0xe0000000, 0x0d800000, 0x1000), 0);
    auto *regs = reinterpret_cast<volatile u32 *>(0xe0000000);
    memcpy(__va(0x2000), "sixteen bytes!!", 16);
    // Offset 4 takes the source and offset 0 the destination, both physical. The 15 characters and
    // their terminator fill the 16 bytes the model copies.
    out_be32(regs + 1, 0x2000);
    out_be32(regs + 0, 0x10000200);
    // With EE clear the raised line stays up for the loop below to see; the handler, which would
    // lower it, waits for local_irq_enable.
    local_irq_disable();
    out_be32(regs + 2, 1);
    u64 t0 = get_tb();
    unsigned polls = 0;
    // The reads themselves move the clock to the event 100 ticks away; without that the loop would
    // never end.
    while (!hosted_external_level()) {
        (void)in_be32(regs + 3);
        polls++;
    }
    EXPECT_EQ(taken, 0) << "no interrupt inside a register access";
    // This is 100 divided by the quantum, rounded up: a quantum of 30 would take (100 + 29) / 30 =
    // 4 reads.
    EXPECT_EQ(polls, (100 + HOSTED_POLL_QUANTUM - 1) / HOSTED_POLL_QUANTUM);
    EXPECT_GE(get_tb() - t0, 100u);
    EXPECT_EQ(memcmp(__va(0x10000200), "sixteen bytes!!", 16), 0) << "DMA through the same RAM";
    local_irq_enable();
    EXPECT_EQ(taken, 1);
    EXPECT_FALSE(hosted_external_level());
}

TEST(hosted_mmio, unmapped_and_misaligned_accesses_are_diagnosed)
{
    // The window translates but no device is attached behind it, so the accesses fail at the bus.
    // 0xe8000000 and 0xc1800000 have no translation and fail earlier, with the virtual address in
    // the message.
    ASSERT_EQ(hosted_block_map(0xfffe0000, 0x0d000000, 0x20000), 0);
    EXPECT_DEATH((void)in_be32(reinterpret_cast<volatile u32 *>(0xfffe0000)),
                 "read of an unmapped physical address \\(no device decodes it\\): 0x0d000000 \\(width 4\\)");
    EXPECT_DEATH(out_8(reinterpret_cast<volatile u8 *>(0xfffe0004), 1), "write of an unmapped physical address.*0x0d000004 \\(width 1\\)");
    EXPECT_DEATH((void)in_be32(reinterpret_cast<volatile u32 *>(0xe8000000)),
                 "access to an unmapped virtual address 0xe8000000");
    EXPECT_DEATH((void)in_be32(reinterpret_cast<volatile u32 *>(0xfffe0002)), "misaligned");
    EXPECT_DEATH((void)in_be32(reinterpret_cast<volatile u32 *>(0xc1800000)), "unmapped virtual address 0xc1800000")
        << "the hole between the banks";
    // Half a page is refused; the same addresses with size 0x1000 map.
    EXPECT_EQ(hosted_block_map(0xe0000000, 0x0d800000, 0x800), -EINVAL);
}

#include <asm/io_string.h>

// The string accessors reach the model with the console's access widths and leave memory in
// the console's byte order.
TEST(hosted_mmio, string_accessors_use_the_console_widths_and_byte_order)
{
    test_device dev;
    ASSERT_TRUE(hosted_attach_device(0x0d800000, 0x100, &dev));
    ASSERT_EQ(hosted_block_map(0xe0000000, 0x0d800000, 0x1000), 0);
    auto *io = reinterpret_cast<volatile u8 *>(0xe0000000);
    u8 *buf = static_cast<u8 *>(__va(0x3000));
    _memcpy_fromio(buf, io, 6);
    EXPECT_EQ(buf[0], 0x11) << "big-endian memory order";
    EXPECT_EQ(buf[3], 0x44);
    _memcpy_toio(io + 1, buf, 5); // misaligned: bytes only
    // Both reads hit the register at offset 0, leaving 11 22 33 44 twice from buf + 8 on; _outsw
    // then sends the first two bytes.
    _insl(reinterpret_cast<volatile u32 *>(io), buf + 8, 2);
    _outsw(reinterpret_cast<volatile u16 *>(io + 2), buf + 8, 1);
    // Offsets 3 to 8: a byte reaches alignment, a word covers 4 to 7, a byte ends it. The write at
    // offset 8 carries 0xab and not 1, so no transfer starts.
    _memset_io(io + 3, 0xab, 6);
    std::vector<std::pair<uint32_t, unsigned>> got;
    for (auto &a : dev.log)
        got.push_back({a.offset, a.width});
    std::vector<std::pair<uint32_t, unsigned>> want = {
        {0, 4}, {4, 1}, {5, 1},                           // fromio: a word, then the tail bytes
        {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1},           // toio from a misaligned destination
        {0, 4}, {0, 4},                                   // insl
        {2, 2},                                           // outsw
        {3, 1}, {4, 4}, {8, 1},                           // memset_io: byte, word, byte
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(dev.log[10].value, 0x1122u) << "outsw sends the memory order as the value";
    EXPECT_EQ(dev.log[12].value, 0xababababu);
}

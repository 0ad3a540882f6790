// The word copies to and from device memory through an I/O mapping: one 32-bit access per word,
// in ascending address order, with the words' values; and port mappings.
#include <vector>

#include "support.h"

#include <hosted/bus.h>
#include <vorel/io.h>

using namespace vorel;
using namespace vmtest;

namespace {

// Records every access: offset, width and value; reads answer 0xab000000 | offset.
struct access_log : sim::device {
    struct access {
        bool write;
        uint32_t offset;
        unsigned width;
        uint32_t value;
    };
    std::vector<access> seen;
    const char *name() const override { return "copy-log"; }
    uint32_t read(uint32_t offset, unsigned width) override
    {
        // Answering with the offset makes the words of a read tell their own place: the word at
        // 0x24 comes back as 0xab000024, so a repeated or swapped access shows in memory as well
        // as in the log.
        seen.push_back({false, offset, width, 0xab000000 | offset});
        return 0xab000000 | offset;
    }
    void write(uint32_t offset, unsigned width, uint32_t value) override { seen.push_back({true, offset, width, value}); }
};

} // namespace

TEST_F(vmalloc_env, word_copies_make_one_32_bit_access_per_word_in_ascending_order)
{
    access_log dev;
    ASSERT_TRUE(hosted_attach_device(0x0d806000, 0x1000, &dev));
    void *regs = ioremap(0x0d806000, 0x100);
    ASSERT_NE(regs, nullptr);
    struct copy_case {
        const char *name;
        bool write;
        bool wide;
        size_t count;
        // The number of 32-bit accesses expected, not the count passed in: three 64-bit words make
        // six.
        size_t words;
    };
    static constexpr copy_case cases[] = {
        {"write 5 words", true, false, 5, 5},
        {"read 4 words", false, false, 4, 4},
        {"write 3 64-bit words", true, true, 3, 6},
        {"nothing", true, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dev.seen.clear();
        // Two words more than the longest case moves, so a read of four still leaves mem[4] with
        // its old value to compare.
        u32 mem[8];
        for (u32 i = 0; i < 8; i++)
            mem[i] = 0x11110000 + i;
        if (c.write && c.wide)
            __iowrite64_copy(static_cast<char *>(regs) + 0x20, mem, c.count);
        else if (c.write)
            __iowrite32_copy(static_cast<char *>(regs) + 0x20, mem, c.count);
        else
            __ioread32_copy(mem, static_cast<char *>(regs) + 0x20, c.count);
        // The loop below indexes the log up to this number, so a shorter log has to end the test
        // here.
        ASSERT_EQ(dev.seen.size(), c.words);
        for (size_t i = 0; i < c.words; i++) {
            EXPECT_EQ(dev.seen[i].write, c.write);
            EXPECT_EQ(dev.seen[i].width, 4u);
            EXPECT_EQ(dev.seen[i].offset, 0x20 + 4 * i) << "ascending";
            // In the 64-bit case this also fixes the order of the halves: the device sees the
            // words as they lie in memory.
            if (c.write)
                EXPECT_EQ(dev.seen[i].value, 0x11110000 + i);
            else
                EXPECT_EQ(mem[i], 0xab000020 + 4 * i);
        }
        if (!c.write)
            EXPECT_EQ(mem[c.words], 0x11110000 + c.words) << "nothing past the count";
    }
    iounmap(regs);
    // The device is a local of this test, so the bus has to let go of it before the test returns.
    hosted_detach_devices();
}

TEST(ioport, a_port_maps_to_its_own_number)
{
    // The port number itself becomes the cookie, so no area or page table is involved.
    EXPECT_EQ(ioport_map(0x3f8, 8), reinterpret_cast<void *>(0x3f8));
    ioport_unmap(ioport_map(0x3f8, 8));
}

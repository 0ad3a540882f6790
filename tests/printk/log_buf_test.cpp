// Replacing the static log buffer at boot with a larger one from boot memory (the real boot
// allocator, over regions each test lays out): records carried over, the usage and free-space
// lines, and the error paths that keep the static buffer and give back what they took.
#include <tests/shared/boot_memory.h>
#include "printk_fixture.h"

#include <cstring>

#include <vorel/memblock.h>

using namespace printk_test;

namespace {

// Boot memory made of free regions of exactly these sizes (64 KiB apart in MEM1), nothing
// reserved.
void boot_memory(std::initializer_list<phys_addr_t> sizes)
{
    test_boot_memory::reset();
    phys_addr_t at = 0x200000;
    for (phys_addr_t size : sizes) {
        memblock_add(at, size);
        at += size + 0x10000;
    }
}

} // namespace

class log_buf_switch : public printk_fixture {
protected:
    void SetUp() override
    {
        printk_fixture::SetUp();
        boot_memory({0x400000});
        // This test works on the built-in buffer itself.
        prb = &printk_rb_static;
        log_buf_len = 1u << PRB_STATIC_SIZE_BITS;
        log_buf = nullptr;
    }
    void TearDown() override
    {
        log_buf = nullptr;
        new_log_buf_len = 0;
        printk_fixture::TearDown();
    }
};

TEST_F(log_buf_switch, larger_buffer_takes_over_with_every_record)
{
    u64 base = prb_next_seq(&printk_rb_static);
    printk(KERN_INFO "first\n");
    printk(KERN_ERR "second %d\n", 2);
    new_log_buf_len = 131072;
    setup_log_buf(0);
    EXPECT_TRUE(printk_percpu_data_ready());
    ASSERT_NE(prb, &printk_rb_static);
    EXPECT_EQ(log_buf_len_get(), 131072u);
    EXPECT_EQ(new_log_buf_len, 0u);
    EXPECT_EQ(prb->text_data_ring.size_bits, 17u);
    EXPECT_EQ(prb->desc_ring.count_bits, 12u);
    EXPECT_EQ(log_buf_addr_get(), prb->text_data_ring.data);

    auto recs = records();
    ASSERT_EQ(recs.size(), base + 4);
    EXPECT_EQ(recs[base].text, "first");
    EXPECT_EQ(recs[base].seq, base); // numbered afresh in the new buffer
    EXPECT_EQ(recs[base + 1].text, "second 2");
    EXPECT_EQ(recs[base + 1].level, 3);
    EXPECT_EQ(recs[base + 2].text, "printk: log buffer data + meta data: 131072 + 409600 = 540672 bytes");
    EXPECT_EQ(recs[base + 3].text.find("printk: early log buf free: "), 0u);

    // Only once: a second call just prints the usage line.
    new_log_buf_len = 1u << 20;
    setup_log_buf(0);
    EXPECT_EQ(log_buf_len_get(), 131072u);
    recs = records();
    EXPECT_EQ(recs.back().text, "printk: log buffer data + meta data: 131072 + 409600 = 540672 bytes");
}

TEST_F(log_buf_switch, no_request_only_prints_the_usage_line)
{
    setup_log_buf(0);
    EXPECT_EQ(prb, &printk_rb_static);
    auto recs = records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().text, "printk: log buffer data + meta data: 65536 + 204800 = 270336 bytes");
}

// Regions that fit the text only, or the text and the descriptors but not the information
// records: each failure frees what was taken and keeps the static buffer.
TEST_F(log_buf_switch, allocation_failures_keep_the_static_buffer)
{
    struct {
        std::initializer_list<phys_addr_t> regions;
        const char *error;
    } cases[] = {
        {{}, "printk: log_buf_len: 131072 text bytes not available"},
        {{131072}, "printk: log_buf_len: 49152 desc bytes not available"},
        {{131072, 49152}, "printk: log_buf_len: 360448 info bytes not available"},
    };
    for (auto &c : cases) {
        boot_memory(c.regions);
        new_log_buf_len = 131072;
        setup_log_buf(0);
        EXPECT_EQ(prb, &printk_rb_static);
        EXPECT_EQ(memblock_reserved_size(), 0u) << c.error << ": what was taken is given back";
        auto recs = records();
        ASSERT_GE(recs.size(), 2u);
        EXPECT_EQ(recs[recs.size() - 2].text, c.error);
    }
}

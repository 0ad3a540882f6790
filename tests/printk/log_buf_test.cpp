// Replacing the static log buffer at boot with a larger one from boot memory (a test
// allocator stands in for the boot-memory allocator): records carried over, the usage and
// free-space lines, and the error paths that keep the static buffer.
#include "printk_fixture.h"

#include <cstdlib>

using namespace printk_test;

namespace {
int allocs, fail_at;
std::vector<void *> freed;
} // namespace

namespace vorel {
void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    if (++allocs == fail_at)
        return nullptr;
    return std::calloc(1, size);
}
void memblock_free(void *ptr, size_t)
{
    freed.push_back(ptr);
    std::free(ptr);
}
} // namespace vorel

class log_buf_switch : public printk_fixture {
protected:
    void SetUp() override
    {
        printk_fixture::SetUp();
        allocs = 0;
        fail_at = 0;
        freed.clear();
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

TEST_F(log_buf_switch, allocation_failures_keep_the_static_buffer)
{
    struct {
        int fail_at;
        const char *error;
        size_t frees;
    } cases[] = {
        {1, "printk: log_buf_len: 131072 text bytes not available", 0},
        {2, "printk: log_buf_len: 49152 desc bytes not available", 1},
        {3, "printk: log_buf_len: 360448 info bytes not available", 2},
    };
    for (auto &c : cases) {
        allocs = 0;
        fail_at = c.fail_at;
        freed.clear();
        new_log_buf_len = 131072;
        setup_log_buf(0);
        EXPECT_EQ(prb, &printk_rb_static);
        EXPECT_EQ(freed.size(), c.frees);
        auto recs = records();
        ASSERT_GE(recs.size(), 2u);
        EXPECT_EQ(recs[recs.size() - 2].text, c.error);
    }
}

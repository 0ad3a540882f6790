// The per-CPU allocator: zeroed areas in the first chunk, refusals, double frees, and new
// chunks from the page allocator when the first is full.
#include <vector>

#include <tests/shared/wq_env.h>

#include "slab_support.h"

using namespace vorel;
using slabtest::fixture;

namespace {

TEST_F(fixture, percpu_refuses_bad_sizes_and_alignments)
{
    EXPECT_EQ(__alloc_percpu(0, 4), nullptr);
    EXPECT_EQ(__alloc_percpu(32772, 4), nullptr);
    EXPECT_EQ(__alloc_percpu(8, 3), nullptr);
    EXPECT_EQ(__alloc_percpu(8, 8192), nullptr);
    ASSERT_EQ(slabtest::warnings.size(), 4u);
    EXPECT_EQ(slabtest::warnings[0], "illegal size (0) or align (4) for percpu allocation\n");
    EXPECT_EQ(__alloc_percpu_gfp(0, 4, GFP_KERNEL | __GFP_NOWARN), nullptr);
    EXPECT_EQ(slabtest::warnings.size(), 4u);
}

TEST_F(fixture, percpu_areas_are_zeroed_aligned_and_distinct)
{
    std::vector<char *> areas;
    for (size_t align : {4u, 8u, 64u, 4096u}) {
        auto *p = static_cast<char *>(__alloc_percpu(24, align));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
        for (int i = 0; i < 24; i++)
            ASSERT_EQ(p[i], 0);
        memset(p, 0xab, 24);
        areas.push_back(p);
    }
    for (size_t i = 0; i + 1 < areas.size(); i++)
        for (size_t j = i + 1; j < areas.size(); j++)
            EXPECT_TRUE(areas[i] + 24 <= areas[j] || areas[j] + 24 <= areas[i]);
    for (char *p : areas)
        free_percpu(p);
    free_percpu(nullptr);
    // Freed space is handed out again, zeroed.
    auto *q = static_cast<char *>(__alloc_percpu(24, 4096));
    EXPECT_EQ(q, areas[3]);
    EXPECT_EQ(q[0], 0);
    free_percpu(q);
}

TEST_F(fixture, percpu_double_free_warns_once_and_changes_nothing)
{
    void *a = __alloc_percpu(16, 4);
    void *b = __alloc_percpu(16, 4);
    free_percpu(a);
    free_percpu(a);
    free_percpu(a);
    EXPECT_EQ(slabtest::traps, 1);
    void *c = __alloc_percpu(16, 4);
    EXPECT_EQ(c, a);
    free_percpu(b);
    free_percpu(c);
}

TEST_F(fixture, percpu_grows_by_chunks_and_releases_surplus_free_ones)
{
    percpu_enable_async(); // the balance work runs from here on
    unsigned long pages = pcpu_nr_pages();
    std::vector<void *> areas;
    // Fill past the first chunk and into a second and third.
    for (int i = 0; i < 2 * 32768 / 4096; i++) {
        void *p = __alloc_percpu(4096, 4096);
        ASSERT_NE(p, nullptr);
        areas.push_back(p);
    }
    EXPECT_GE(pcpu_nr_pages(), pages + 16);
    // Atomic requests never make chunks: take what is left, then fail.
    while (void *p = __alloc_percpu_gfp(4096, 4096, GFP_ATOMIC))
        areas.push_back(p);
    EXPECT_NE(test_log::text().find("percpu: allocation failed, size=4096 align=4096 atomic=1, atomic alloc failed, "
                                    "no space left\n"),
              std::string::npos);
    wq_test::settle(); // the balance work the failure asked for makes a chunk for atomic requests
    for (void *p : areas)
        free_percpu(p);
    wq_test::settle(); // the balance work runs on a worker
    // One entirely free chunk is kept beside the first; the rest go back.
    EXPECT_LE(pcpu_nr_pages(), pages + 8);
}

} // namespace

namespace {

TEST_F(fixture, percpu_start_up_describes_one_unit_for_cpu_0)
{
    EXPECT_NE(slabtest::boot_log.find("\0017pcpu-alloc: s0 r0 d32768 u32768 alloc=1*32768\n"), std::string::npos);
    EXPECT_NE(slabtest::boot_log.find("\0017pcpu-alloc: [0] 0 \n"), std::string::npos);
    // The first area lies in the first chunk, which the boot allocator placed.
    void *p = __alloc_percpu(8, 8);
    EXPECT_NE(p, nullptr);
    EXPECT_FALSE(is_kernel_percpu_address(reinterpret_cast<unsigned long>(p)));
    free_percpu(p);
}

} // namespace

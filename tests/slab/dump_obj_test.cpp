// Reports of what an address is: the slab report of an object (its cache, start, offset and
// size), the vmalloc report, and the kinds of memory that neither knows, each continuing the
// caller's line.
#include <gtest/gtest.h>

#include <cstdio>

#include <asm/layout.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/printk.h>
#include <vorel/vmalloc.h>

#include "slab_support.h"

using namespace vorel;

namespace {
// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
struct dump_obj_fixture : slabtest::fixture {};

// The report of p, after a line start of its own.
std::string report(void *p, bool slab_only = false, bool *was_slab = nullptr)
{
    // Clearing first leaves only this report in the log. The opening text has no newline, so what
    // the dump prints continues the same line.
    test_log::clear();
    printk(KERN_INFO "report:");
    // Stays false for the general report, which returns nothing; was_slab tells something only
    // together with slab_only.
    bool r = false;
    if (slab_only)
        r = kmem_dump_obj(p);
    else
        mem_dump_obj(p);
    if (was_slab)
        *was_slab = r;
    return test_log::plain();
}

// At least eight hex digits, zero-padded and without 0x, as the slab report prints a start
// address.
std::string hex8(const void *p)
{
    char b[16];
    snprintf(b, sizeof(b), "%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return b;
}
} // namespace

TEST_F(dump_obj_fixture, a_slab_object_is_reported_with_its_cache_start_and_offset)
{
    auto *p = static_cast<char *>(kmalloc(64, GFP_KERNEL));
    ASSERT_NE(p, nullptr);
    bool was_slab = false;
    std::string expect = "report: slab kmalloc-64 start " + hex8(p) + " pointer offset 10 size 64\n";
    EXPECT_EQ(report(p + 10, true, &was_slab), expect);
    EXPECT_TRUE(was_slab);
    EXPECT_EQ(report(p + 10), expect) << "the memory report uses the slab report";

    // The slot is 96 bytes but the report gives the object size, 90, so offset 89 is the last byte
    // of the object. SLABF_NO_MERGE keeps the cache's own name in the report.
    kmem_cache *s = kmem_cache_create("dump_obj_96", 90, 0, SLABF_NO_MERGE, nullptr);
    auto *q = static_cast<char *>(kmem_cache_alloc(s, GFP_KERNEL));
    EXPECT_EQ(report(q + 89, true), "report: slab dump_obj_96 start " + hex8(q) + " pointer offset 89 size 90\n");
    kmem_cache_free(s, q);
    kmem_cache_destroy(s);
    kfree(p);
}

TEST_F(dump_obj_fixture, other_memory_is_named_by_its_kind)
{
    void *v = vmalloc(2 * 4096);
    ASSERT_NE(v, nullptr);
    char start[32];
    // Unlike the slab report, the vmalloc report prints the address with 0x and no padding.
    snprintf(start, sizeof(start), "%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(v)));
    std::string vm = report(static_cast<char *>(v) + 100);
    // rfind with position 0 tests only the beginning of the text, since what follows "allocated
    // at" names the allocation site and is not fixed.
    EXPECT_EQ(vm.rfind(std::string("report: 2-page vmalloc region starting at ") + start + " allocated at ", 0), 0u) << vm;
    vfree(v);

    unsigned long pg = __get_free_page(GFP_KERNEL);
    ASSERT_NE(pg, 0ul);
    struct kind_case {
        const char *what;
        void *addr;
        const char *text;
    };
    const kind_case cases[] = {
        {"NULL", nullptr, "report: NULL pointer\n"},
        {"the zero-size pointer", ZERO_SIZE_PTR, "report: zero-size pointer\n"},
        {"below the direct map", reinterpret_cast<void *>(0x10000), "report: non-paged memory\n"},
        {"a plain page", reinterpret_cast<void *>(pg + 8), "report: non-slab/vmalloc memory\n"},
    };
    for (const kind_case &c : cases) {
        // Starts true so that the false checked below must have come from the call.
        bool was_slab = true;
        EXPECT_EQ(report(c.addr), c.text) << c.what;
        report(c.addr, true, &was_slab);
        EXPECT_FALSE(was_slab) << c.what;
    }
    free_page(pg);

    // A stack address: not the slab layer's, and nothing is printed.
    int local = 0;
    bool was_slab = true;
    // Only the slab report is asked here, so the caller's line stays as it was, without even a
    // newline.
    EXPECT_EQ(report(&local, true, &was_slab), "report:");
    EXPECT_FALSE(was_slab);
}

// Kernel virtual memory on the console, run by the test image in wiisim: vmalloc'd pages used
// through the hash table and flushed after the purge, vmap blocks, I/O and early fixmap
// mappings, module memory in its two windows, and /proc/vmallocinfo's text with raw pointers.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

TEST(test_image, vmalloc_maps_pages_devices_and_module_memory_on_the_console)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=vmalloc no_hash_pointers"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: vmalloc: 1 MiB at 0xd5")) << r.out;
    EXPECT_TRUE(has(r.out, " written, read and flushed\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vmalloc: module text at 0xbe")) << r.out;
    EXPECT_TRUE(has(r.out, ", then 0xbc000000\r\n")) << r.out;
    // The text-poke area's page (start-up makes it first), then the interrupt stacks (8 KiB,
    // 16 KiB aligned), then the routine's area.
    EXPECT_TRUE(has(r.out, "image-test: vmallocinfo: 0xd5000000-0xd5002000    8192 text_area_cpu_up+")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vmallocinfo: 0xd5004000-0xd5007000   12288 ")) << r.out;
    EXPECT_TRUE(has(r.out, " pages=2 vmalloc\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, " pages=3 vmalloc\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "__ioremap_caller(): phys addr 0x100000 is RAM lr ")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: vmalloc: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

TEST(test_image, the_vmalloc_benchmark_routine_reports_its_costs)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=vmalloc_bench"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "bench: vmalloc/vfree 64 KiB: ")) << r.out;
    EXPECT_TRUE(has(r.out, "bench: vm_map_ram/vm_unmap_ram 4 pages: ")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
}

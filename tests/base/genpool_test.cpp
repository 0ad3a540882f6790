// Managed special-memory pools: lookup by name (the unnamed pool apart), the refusals of a
// second pool of a name, the copied name, the pool going with the driver's unbinding, and the
// device-tree lookup through a phandle to a node with a device or to a region of its parent's.
#include <libfdt.h>

#include "tests/base/driver_core_env.h"

#include <vorel/err.h>
#include <vorel/genalloc.h>
#include <vorel/of.h>

using namespace vorel;
using namespace dcore_test;

namespace {

struct bare_device {
    device *dev = new_device("bare", nullptr);
    ~bare_device() { put_device(dev); }
};

gen_pool *create(device *dev, const char *name)
{
    gen_pool *pool = devm_gen_pool_create(dev, 5, -1, name);
    EXPECT_FALSE(IS_ERR_OR_NULL(pool)) << (name ? name : "(unnamed)");
    return pool;
}

} // namespace

TEST(genpool_devm, pools_are_found_by_name_and_a_second_pool_of_a_name_is_refused)
{
    run([] {
        bare_device d;
        char name[] = "sram";
        gen_pool *sram = create(d.dev, name);
        gen_pool *ocm = create(d.dev, "ocm");
        EXPECT_FALSE(gen_pool_get(d.dev, nullptr)); // a NULL name matches only an unnamed pool
        gen_pool *anon = create(d.dev, nullptr);
        // The name is a copy: the caller's buffer may change.
        name[0] = 'x';
        EXPECT_EQ(gen_pool_get(d.dev, "sram"), sram);
        EXPECT_EQ(gen_pool_get(d.dev, "ocm"), ocm);
        EXPECT_EQ(gen_pool_get(d.dev, nullptr), anon);
        EXPECT_NE(sram, ocm);
        EXPECT_FALSE(gen_pool_get(d.dev, "xram"));
        EXPECT_EQ(devm_gen_pool_create(d.dev, 5, -1, "sram"), ERR_PTR<gen_pool>(-EINVAL));
        EXPECT_EQ(devm_gen_pool_create(d.dev, 5, -1, nullptr), ERR_PTR<gen_pool>(-EINVAL));
        // A pool belongs to its device only.
        bare_device other;
        EXPECT_FALSE(gen_pool_get(other.dev, "sram"));
        // Pools work as created: order 5, one 4 KiB chunk.
        ASSERT_EQ(gen_pool_add(sram, 0x20000000, 4096, -1), 0);
        unsigned long a = gen_pool_alloc(sram, 1);
        EXPECT_EQ(a, 0x20000000ul);
        EXPECT_EQ(gen_pool_avail(sram), 4096u - 32);
        gen_pool_free(sram, a, 1);
    });
}

TEST(genpool_devm, the_pool_goes_when_the_driver_unbinds)
{
    run([] {
        test_driver td;
        init_driver(&td, "pooldev");
        ASSERT_EQ(driver_register(&td.drv), 0);
        device *dev = new_device("pooldev0");
        ASSERT_EQ(device_add(dev), 0);
        ASSERT_EQ(dev->driver, &td.drv);
        gen_pool *pool = create(dev, "sram");
        ASSERT_EQ(gen_pool_add(pool, 0x20000000, 4096, -1), 0);
        EXPECT_EQ(gen_pool_get(dev, "sram"), pool);
        device_release_driver(dev);
        EXPECT_FALSE(gen_pool_get(dev, "sram"));
        // Another binding starts with no pool; unregistering takes the new one.
        ASSERT_EQ(device_attach(dev), 1);
        EXPECT_FALSE(gen_pool_get(dev, "sram"));
        create(dev, "sram");
        device_unregister(dev);
        driver_unregister(&td.drv);
    });
}

namespace {

std::vector<std::vector<uint64_t>> blocks;
void *test_alloc(u64 size, u64)
{
    blocks.emplace_back(size_t(size + 7) / 8, 0);
    return blocks.back().data();
}

// /sram@1000 has a device and an unnamed pool; its regions pool@100 (labelled "video") and
// pool@200 (no label) are pools of that device; /bare@2000 has no device; /consumer points at
// all of them.
std::vector<char> pool_blob()
{
    std::vector<char> b(4096);
    void *f = b.data();
    fdt_create(f, int(b.size()));
    fdt_finish_reservemap(f);
    fdt_begin_node(f, "");
    fdt_begin_node(f, "sram@1000");
    fdt_property_u32(f, "phandle", 1);
    fdt_begin_node(f, "pool@100");
    fdt_property_u32(f, "phandle", 2);
    fdt_property(f, "label", "video", 6);
    fdt_end_node(f);
    fdt_begin_node(f, "pool@200");
    fdt_property_u32(f, "phandle", 3);
    fdt_end_node(f);
    fdt_end_node(f);
    fdt_begin_node(f, "bare@2000");
    fdt_property_u32(f, "phandle", 4);
    fdt_begin_node(f, "pool@0");
    fdt_property_u32(f, "phandle", 5);
    fdt_end_node(f);
    fdt_end_node(f);
    fdt_begin_node(f, "consumer");
    fdt32_t refs[] = {cpu_to_fdt32(1), cpu_to_fdt32(2), cpu_to_fdt32(3), cpu_to_fdt32(4), cpu_to_fdt32(5)};
    fdt_property(f, "sram", refs, sizeof(refs));
    fdt_end_node(f);
    fdt_end_node(f);
    fdt_finish(f);
    return b;
}

} // namespace

TEST(genpool_devm, of_lookup_follows_the_phandle_to_the_nodes_device_or_its_parents_named_pool)
{
    std::vector<char> blob = pool_blob();
    run([&] {
        // The booted kernel has its own tree: this one stands in for it during the test.
        device_node *saved_root = of_root;
        of_root = nullptr;
        ASSERT_TRUE(__unflatten_device_tree(blob.data(), nullptr, &of_root, test_alloc, false));
        device *dev = new_device("sram0", nullptr);
        device_node *np = of_find_node_by_path("/sram@1000");
        ASSERT_TRUE(np);
        device_set_node(dev, of_fwnode_handle(np));
        ASSERT_EQ(device_add(dev), 0);
        gen_pool *anon = create(dev, nullptr);
        gen_pool *video = create(dev, "video");
        gen_pool *second = create(dev, "pool@200");
        device_node *consumer = of_find_node_by_path("/consumer");
        ASSERT_TRUE(consumer);
        struct {
            int index;
            gen_pool *want;
        } cases[] = {
            {0, anon},    // the node's own device: its unnamed pool
            {1, video},   // a region of the parent's device, by its label
            {2, second},  // no label: by the node's full name
            {3, nullptr}, // a node without a device whose parent has none either
            {4, nullptr}, // a region of a parent without a device
            {5, nullptr}, // past the end of the list
        };
        for (auto &c : cases)
            EXPECT_EQ(of_gen_pool_get(consumer, "sram", c.index), c.want) << c.index;
        EXPECT_FALSE(of_gen_pool_get(consumer, "missing", 0));
        device_unregister(dev);
        // The device gone, the phandle finds nothing.
        EXPECT_FALSE(of_gen_pool_get(consumer, "sram", 0));
        for (u32 ph = 1; ph <= 5; ph++)
            __of_phandle_cache_inv_entry(ph);
        of_root = saved_root;
    });
    blocks.clear();
}

// /sys/kernel/slab read and written through the sysfs files: directory names of mergeable
// caches, every attribute of a known cache, the writable tuning files, merged caches as links
// (names given before sysfs start-up included) and a destroyed cache's directory going away.
#include "sysfs_env.h"

#include <vorel/kernfs.h>
#include <vorel/kobject.h>
#include <vorel/slab.h>

#include "../../mm/slab.h"

using namespace vorel;
using namespace kernfs_test;

namespace {

struct slab_sysfs_fixture : sysfs_env {
    // "foo" is created before sysfs start-up, so its link is replayed from the pending list.
    kmem_cache *foo = nullptr;
    void SetUp() override
    {
        sysfs_env::SetUp();
        if (!kernel_kobj)
            ASSERT_EQ(ksysfs_init(), 0);
        ASSERT_NE(slab_boot_stage, STAGE_FULL) << "each test starts from a fresh boot";
        foo = kmem_cache_create("foo", 64, 0, 0, nullptr);
        ASSERT_NE(foo, nullptr);
        ASSERT_EQ(slab_sysfs_init(), 0);
    }
    kernfs_node *entry(const char *name) { return kernfs_find_and_get_ns(slab_kset->kobj.dir, name, nullptr); }
    // The directory a link in /sys/kernel/slab points at, or "" when name is no link.
    std::string link_target(const char *name)
    {
        kernfs_node *kn = entry(name);
        if (!kn)
            return "";
        std::string t = kernfs_type(kn) == KERNFS_LINK ? kn->symlink.target_kn->name : "";
        kernfs_put(kn);
        return t;
    }
};

} // namespace

TEST_F(slab_sysfs_fixture, mergeable_caches_are_named_by_flags_and_size_and_linked_by_name)
{
    EXPECT_EQ(link_target("kmalloc-64"), ":0000064");
    kmem_cache *rcl = kmalloc_slab(96, GFP_KERNEL | __GFP_RECLAIMABLE);
    ASSERT_NE(rcl, nullptr);
    EXPECT_EQ(link_target(rcl->name), ":a-0000096") << rcl->name;
    // "foo" was merged into kmalloc-64 before sysfs was up: both are links to one directory.
    EXPECT_EQ(foo, kmalloc_slab(64, GFP_KERNEL));
    EXPECT_EQ(link_target("foo"), ":0000064");
    // One more merge once sysfs is up links its name at once and counts one alias more.
    int before = std::stoi(read("kernel/slab/:0000064/aliases"));
    EXPECT_GE(before, 1);
    kmem_cache *bar = kmem_cache_create("bar", 60, 0, 0, nullptr);
    EXPECT_EQ(bar, foo);
    EXPECT_EQ(link_target("bar"), ":0000064");
    EXPECT_EQ(std::stoi(read("kernel/slab/:0000064/aliases")), before + 1);
    kmem_cache_destroy(bar);
    EXPECT_EQ(std::stoi(read("kernel/slab/:0000064/aliases")), before);
    // Caches that are never merged have a directory of their own name.
    kernfs_node *kc = entry("kmem_cache");
    ASSERT_NE(kc, nullptr);
    EXPECT_EQ(kernfs_type(kc), KERNFS_DIR);
    kernfs_put(kc);
    kmem_cache_destroy(foo);
}

TEST_F(slab_sysfs_fixture, every_attribute_of_a_known_cache_reads_as_its_geometry)
{
    // 128-byte objects aligned to the cache line, without sheaves: 32 to a page, order 0.
    kmem_cache *s = kmem_cache_create("sysfs_known", 128, 0, SLABF_HWCACHE_ALIGN | SLABF_NOTRACK, nullptr);
    ASSERT_NE(s, nullptr);
    void *objs[3];
    for (void *&o : objs)
        ASSERT_NE(o = kmem_cache_alloc(s, GFP_KERNEL), nullptr);
    const std::pair<const char *, const char *> attrs[] = {
        {"slab_size", "128\n"},     {"object_size", "128\n"},   {"objs_per_slab", "32\n"},
        {"sheaf_capacity", "0\n"},  {"order", "0\n"},           {"min_partial", "5\n"},
        {"cpu_partial", "0\n"},     {"objects_partial", "3\n"}, {"partial", "1\n"},
        {"cpu_slabs", "0\n"},       {"ctor", ""},               {"aliases", "0\n"},
        {"align", "32\n"},          {"hwcache_align", "1\n"},   {"reclaim_account", "0\n"},
        {"destroy_by_rcu", "0\n"},  {"shrink", ""},             {"slabs_cpu_partial", "0(0)\n"},
    };
    for (auto &[name, text] : attrs)
        EXPECT_EQ(read(std::string("kernel/slab/sysfs_known/") + name), text) << name;
    for (void *o : objs)
        kmem_cache_free(s, o);
    kmem_cache_destroy(s);
    EXPECT_EQ(entry("sysfs_known"), nullptr) << "a destroyed cache's directory goes away";
}

TEST_F(slab_sysfs_fixture, the_tuning_files_take_good_values_and_refuse_the_rest)
{
    kmem_cache *s = kmem_cache_create("sysfs_tune", 200, 0, SLABF_NOTRACK, nullptr);
    ASSERT_NE(s, nullptr);
    std::string dir = "kernel/slab/sysfs_tune/";
    std::string min_before = read(dir + "min_partial");
    std::string size_before = read(dir + "slab_size");
    struct write_case {
        const char *file, *text;
        vorel::ssize_t result;
        const char *reads; // afterwards; nullptr: unchanged
    };
    const write_case cases[] = {
        {"cpu_partial", "5", -EINVAL, "0\n"},
        {"cpu_partial", "0", 1, "0\n"},
        {"cpu_partial", "x", -EINVAL, "0\n"},
        {"min_partial", "7\n", 2, "7\n"},
        {"min_partial", "-1", -EINVAL, "7\n"},
        {"min_partial", "12abc", -EINVAL, "7\n"},
        {"min_partial", "99999999999999999999", -ERANGE, "7\n"},
        {"shrink", "1", 1, ""},
        {"shrink", "0", -EINVAL, ""},
        {"slab_size", "64", -EACCES, nullptr}, // a read-only file
    };
    for (const write_case &c : cases) {
        EXPECT_EQ(write(dir + c.file, c.text), c.result) << c.file << " " << c.text;
        EXPECT_EQ(read(dir + c.file), c.reads ? c.reads : size_before) << c.file << " " << c.text;
    }
    EXPECT_NE(min_before, "7\n");
    kmem_cache_destroy(s);
}

TEST_F(slab_sysfs_fixture, shrink_gives_the_empty_slabs_back)
{
    kmem_cache *s = kmem_cache_create("sysfs_shrink", 256, 0, SLABF_NOTRACK, nullptr);
    ASSERT_NE(s, nullptr);
    void *keep = kmem_cache_alloc(s, GFP_KERNEL);
    void *other[40];
    for (void *&o : other)
        o = kmem_cache_alloc(s, GFP_KERNEL);
    for (void *o : other)
        kmem_cache_free(s, o);
    EXPECT_GT(s->node->nr_partial, 1ul);
    EXPECT_EQ(write("kernel/slab/sysfs_shrink/shrink", "1\n"), 2);
    EXPECT_EQ(read("kernel/slab/sysfs_shrink/partial"), "1\n");
    kmem_cache_free(s, keep);
    kmem_cache_destroy(s);
}

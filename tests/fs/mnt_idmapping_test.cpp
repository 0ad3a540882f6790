// ID-mapped mounts: translations through a mapping copied from a user namespace with the map
// {0 100000 65536}, the identity and invalid mappings, maps of more than five extents, the
// statmount text for callers who see the lower ids and for callers who do not, and a namespace
// whose maps were never written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>

#include "fs_env.h"

using namespace vorel;

namespace {

struct idmaps : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// A user namespace below the initial one with the given uid and gid extents (inline up to five;
// beyond that forward and reverse arrays, as the namespace code keeps them).
struct userns {
    user_namespace ns{};
    explicit userns(std::vector<uid_gid_extent> ext)
    {
        ns.parent = &init_user_ns;
        ns.level = 1;
        refcount_set(&ns.ns.count, 1); // the test's own reference: the namespace is never freed
        fill(&ns.uid_map, ext);
        fill(&ns.gid_map, ext);
    }
    ~userns()
    {
        for (uid_gid_map *m : {&ns.uid_map, &ns.gid_map})
            if (m->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
                kfree(m->forward);
                kfree(m->reverse);
            }
    }
    static void fill(uid_gid_map *map, const std::vector<uid_gid_extent> &ext)
    {
        map->nr_extents = u32(ext.size());
        if (ext.size() <= UID_GID_MAP_MAX_BASE_EXTENTS) {
            for (size_t i = 0; i < ext.size(); i++)
                map->extent[i] = ext[i];
            return;
        }
        size_t bytes = ext.size() * sizeof(uid_gid_extent);
        map->forward = static_cast<uid_gid_extent *>(kmalloc(bytes, GFP_KERNEL));
        map->reverse = static_cast<uid_gid_extent *>(kmalloc(bytes, GFP_KERNEL));
        std::memcpy(map->forward, ext.data(), bytes);
        std::memcpy(map->reverse, ext.data(), bytes); // already in lower-id order
    }
};

// Runs fn with the caller's credentials in ns.
template <typename F> void as_member_of(user_namespace *ns, F fn)
{
    cred *c = prepare_creds();
    user_namespace *own = c->user_ns;
    c->user_ns = ns; // lent for the call: the copy's own reference goes back before its release
    const cred *old = override_creds(c);
    fn();
    revert_creds(old);
    c->user_ns = own;
    put_cred(c);
}

std::string statmount_text(mnt_idmap *idmap, bool uid, int *ret, u32 size = 64)
{
    char buf[64] = {};
    seq_file m{};
    m.buf = buf;
    m.size = size;
    *ret = statmount_mnt_idmap(idmap, &m, uid);
    return std::string(buf, m.count);
}

} // namespace

TEST_F(idmaps, a_mapped_mount_shows_and_stores_ids_through_its_map)
{
    userns u({{0, 100000, 65536}});
    mnt_idmap *idmap = alloc_mnt_idmap(&u.ns);
    ASSERT_FALSE(IS_ERR(idmap));
    EXPECT_EQ(make_vfsuid(idmap, &init_user_ns, 1000).val, 101000u);
    EXPECT_EQ(make_vfsgid(idmap, &init_user_ns, 0).val, 100000u);
    EXPECT_EQ(make_vfsuid(idmap, &init_user_ns, 65536).val, ~0u) << "past the extent";
    EXPECT_EQ(from_vfsuid(idmap, &init_user_ns, {101000}), 1000u);
    EXPECT_EQ(from_vfsgid(idmap, &init_user_ns, {165535}), 65535u);
    EXPECT_EQ(from_vfsuid(idmap, &init_user_ns, {5}), INVALID_UID);
    EXPECT_EQ(from_vfsuid(idmap, &init_user_ns, INVALID_VFSUID), INVALID_UID);
    EXPECT_EQ(mnt_idmap_get(idmap), idmap);
    mnt_idmap_put(idmap);
    mnt_idmap_put(idmap);

    for (u32 id : {0u, 5u, 1000u, 101000u, 0xfffffffeu}) {
        EXPECT_EQ(make_vfsuid(&nop_mnt_idmap, &init_user_ns, id).val, id);
        EXPECT_EQ(from_vfsgid(&nop_mnt_idmap, &init_user_ns, {id}), id);
        EXPECT_EQ(make_vfsuid(&invalid_mnt_idmap, &init_user_ns, id).val, ~0u);
        EXPECT_EQ(from_vfsuid(&invalid_mnt_idmap, &init_user_ns, {id}), INVALID_UID);
    }
    // The static mappings are never counted.
    EXPECT_EQ(mnt_idmap_get(&nop_mnt_idmap), &nop_mnt_idmap);
    mnt_idmap_put(&nop_mnt_idmap);
    EXPECT_EQ(refcount_read(&nop_mnt_idmap.count), 1u);
}

// A file system of a user namespace: its stored ids are that namespace's view of global ids.
TEST_F(idmaps, a_file_system_of_a_user_namespace_maps_through_it_first)
{
    userns fs({{0, 200000, 1000}});
    userns mnt({{0, 100000, 65536}});
    mnt_idmap *idmap = alloc_mnt_idmap(&mnt.ns);
    ASSERT_FALSE(IS_ERR(idmap));
    EXPECT_EQ(make_vfsuid(idmap, &fs.ns, 200005).val, 100005u) << "global 200005 is 5 in the file system";
    EXPECT_EQ(make_vfsuid(idmap, &fs.ns, 5).val, ~0u) << "not mapped in the file system's namespace";
    EXPECT_EQ(from_vfsuid(idmap, &fs.ns, {100005}), 200005u);
    EXPECT_EQ(from_vfsuid(idmap, &fs.ns, {101000}), INVALID_UID) << "1000 has no global id there";
    mnt_idmap_put(idmap);
}

TEST_F(idmaps, more_than_five_extents_are_copied_with_both_arrays)
{
    std::vector<uid_gid_extent> ext;
    for (u32 i = 0; i < 7; i++)
        ext.push_back({i * 10, 1000 + i * 100, 10});
    userns u(ext);
    mnt_idmap *idmap = alloc_mnt_idmap(&u.ns);
    ASSERT_FALSE(IS_ERR(idmap));
    for (uid_gid_map *m : {&idmap->uid_map, &idmap->gid_map}) {
        EXPECT_EQ(m->nr_extents, 7u);
        EXPECT_NE(m->forward, u.ns.uid_map.forward) << "a copy";
        EXPECT_NE(m->reverse, u.ns.uid_map.reverse);
        EXPECT_EQ(std::memcmp(m->forward, ext.data(), ext.size() * sizeof(ext[0])), 0);
        EXPECT_EQ(std::memcmp(m->reverse, ext.data(), ext.size() * sizeof(ext[0])), 0);
    }
    EXPECT_EQ(make_vfsuid(idmap, &init_user_ns, 63).val, 1603u);
    EXPECT_EQ(from_vfsuid(idmap, &init_user_ns, {1603}), 63u);
    mnt_idmap_put(idmap);
}

TEST_F(idmaps, statmount_writes_the_extents_the_caller_can_see)
{
    userns u({{0, 100000, 65536}});
    mnt_idmap *idmap = alloc_mnt_idmap(&u.ns);
    ASSERT_FALSE(IS_ERR(idmap));
    int ret;
    EXPECT_EQ(statmount_text(idmap, true, &ret), std::string("0 100000 65536\0", 15));
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(statmount_text(idmap, false, &ret), std::string("0 100000 65536\0", 15));
    EXPECT_EQ(ret, 1);
    statmount_text(idmap, true, &ret, 15);
    EXPECT_EQ(ret, -EAGAIN) << "no room for the NUL";
    statmount_text(idmap, true, &ret, 10);
    EXPECT_EQ(ret, -EAGAIN);
    EXPECT_EQ(statmount_text(&nop_mnt_idmap, true, &ret), "");
    EXPECT_EQ(ret, 0);

    userns narrow({{0, 0, 1000}});
    as_member_of(&narrow.ns, [&] {
        EXPECT_EQ(statmount_text(idmap, true, &ret), "");
        EXPECT_EQ(ret, 0) << "100000 is not mapped for this caller";
    });
    userns wide({{0, 50000, 200000}});
    as_member_of(&wide.ns, [&] {
        EXPECT_EQ(statmount_text(idmap, true, &ret), std::string("0 50000 65536\0", 14));
        EXPECT_EQ(ret, 1) << "the lower ids as the caller sees them";
    });
    mnt_idmap_put(idmap);
}

TEST_F(idmaps, a_namespace_without_written_maps_cannot_be_used)
{
    user_namespace unwritten{};
    unwritten.parent = &init_user_ns;
    mnt_idmap *idmap = alloc_mnt_idmap(&unwritten);
    ASSERT_TRUE(IS_ERR(idmap));
    EXPECT_EQ(PTR_ERR(idmap), -EINVAL);
    userns half({{0, 100000, 10}});
    half.ns.gid_map.nr_extents = 0;
    idmap = alloc_mnt_idmap(&half.ns);
    ASSERT_TRUE(IS_ERR(idmap));
    EXPECT_EQ(PTR_ERR(idmap), -EINVAL) << "the group map too";
}

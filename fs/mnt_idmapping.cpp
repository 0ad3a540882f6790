// ID-mapped mounts: a mount's mapping of the ids its file system stores to the ids users see
// through it, with the identity mapping for mounts without one and the invalid mapping that
// maps every id to -1.  A mapping is a copy of a user namespace's id maps, made once and never
// changed; copies of a mount share it by reference.
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Never counted or freed; the count only documents that.
constinit mnt_idmap nop_mnt_idmap = {.uid_map = {}, .gid_map = {}, .count = REFCOUNT_INIT(1)};
constinit mnt_idmap invalid_mnt_idmap = {.uid_map = {}, .gid_map = {}, .count = REFCOUNT_INIT(1)};

static bool static_idmap(const mnt_idmap *idmap) { return idmap == &nop_mnt_idmap || idmap == &invalid_mnt_idmap; }

// The file system's id for the global one: itself in the initial namespace, else as the
// namespace sees it; then through the mount's map.
static u32 map_down(uid_gid_map *map, user_namespace *fs_userns, u32 kid, u32 (*from)(user_namespace *, u32))
{
    u32 id = fs_userns == &init_user_ns ? kid : from(fs_userns, kid);
    if (id == ~0u)
        return ~0u;
    return map_id_down(map, id);
}

static u32 map_up(uid_gid_map *map, user_namespace *fs_userns, u32 vid, u32 (*make)(user_namespace *, u32))
{
    u32 id = map_id_up(map, vid);
    if (id == ~0u)
        return ~0u;
    return fs_userns == &init_user_ns ? id : make(fs_userns, id);
}

vfsuid_t make_vfsuid_mapped(mnt_idmap *idmap, user_namespace *fs_userns, kuid_t kuid)
{
    if (idmap == &invalid_mnt_idmap)
        return INVALID_VFSUID;
    return {map_down(&idmap->uid_map, fs_userns, kuid, from_kuid)};
}

vfsgid_t make_vfsgid_mapped(mnt_idmap *idmap, user_namespace *fs_userns, kgid_t kgid)
{
    if (idmap == &invalid_mnt_idmap)
        return INVALID_VFSGID;
    return {map_down(&idmap->gid_map, fs_userns, kgid, from_kgid)};
}

kuid_t from_vfsuid(mnt_idmap *idmap, user_namespace *fs_userns, vfsuid_t vfsuid)
{
    if (idmap == &nop_mnt_idmap)
        return vfsuid.val;
    if (idmap == &invalid_mnt_idmap)
        return INVALID_UID;
    return map_up(&idmap->uid_map, fs_userns, vfsuid.val, make_kuid);
}

kgid_t from_vfsgid(mnt_idmap *idmap, user_namespace *fs_userns, vfsgid_t vfsgid)
{
    if (idmap == &nop_mnt_idmap)
        return vfsgid.val;
    if (idmap == &invalid_mnt_idmap)
        return INVALID_GID;
    return map_up(&idmap->gid_map, fs_userns, vfsgid.val, make_kgid);
}

bool vfsgid_in_group_p(vfsgid_t vfsgid) { return in_group_p(vfsgid.val); }

static int copy_mnt_idmap(uid_gid_map *map_from, uid_gid_map *map_to)
{
    u32 nr_extents = READ_ONCE(map_from->nr_extents);
    // A namespace whose map was never written maps nothing.
    if (!nr_extents)
        return -EINVAL;
    // The count before the extents it covers.
    smp_rmb();
    if (nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
        memcpy(map_to, map_from, sizeof(*map_to));
        return 0;
    }
    size_t bytes = nr_extents * sizeof(uid_gid_extent);
    auto *forward = static_cast<uid_gid_extent *>(kmemdup(map_from->forward, bytes, GFP_KERNEL_ACCOUNT));
    if (!forward)
        return -ENOMEM;
    auto *reverse = static_cast<uid_gid_extent *>(kmemdup(map_from->reverse, bytes, GFP_KERNEL_ACCOUNT));
    if (!reverse) {
        kfree(forward);
        return -ENOMEM;
    }
    map_to->forward = forward;
    map_to->reverse = reverse;
    map_to->nr_extents = nr_extents;
    return 0;
}

static void free_mnt_idmap(mnt_idmap *idmap)
{
    uid_gid_map *maps[] = {&idmap->uid_map, &idmap->gid_map};
    for (uid_gid_map *map : maps) {
        if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
            kfree(map->forward);
            kfree(map->reverse);
        }
    }
    kfree(idmap);
}

mnt_idmap *alloc_mnt_idmap(user_namespace *mnt_userns)
{
    auto *idmap = static_cast<mnt_idmap *>(kzalloc(sizeof(mnt_idmap), GFP_KERNEL_ACCOUNT));
    if (!idmap)
        return static_cast<mnt_idmap *>(ERR_PTR(-ENOMEM));
    refcount_set(&idmap->count, 1);
    int ret = copy_mnt_idmap(&mnt_userns->uid_map, &idmap->uid_map);
    if (!ret)
        ret = copy_mnt_idmap(&mnt_userns->gid_map, &idmap->gid_map);
    if (ret) {
        free_mnt_idmap(idmap);
        return static_cast<mnt_idmap *>(ERR_PTR(ret));
    }
    return idmap;
}

mnt_idmap *mnt_idmap_get(mnt_idmap *idmap)
{
    if (!static_idmap(idmap))
        refcount_inc(&idmap->count);
    return idmap;
}

void mnt_idmap_put(mnt_idmap *idmap)
{
    if (!static_idmap(idmap) && refcount_dec_and_test(&idmap->count))
        free_mnt_idmap(idmap);
}

int statmount_mnt_idmap(mnt_idmap *idmap, seq_file *seq, bool uid_map)
{
    if (static_idmap(idmap))
        return 0;
    user_namespace *caller = current_user_ns();
    uid_gid_map *map = uid_map ? &idmap->uid_map : &idmap->gid_map;
    uid_gid_map *map_up_to = uid_map ? &caller->uid_map : &caller->gid_map;
    u32 nr = map->nr_extents;
    int nr_maps = 0;
    for (u32 idx = 0; idx < nr; idx++) {
        uid_gid_extent *extent = nr <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[idx] : &map->forward[idx];
        u32 lower = map_id_range_up(map_up_to, extent->lower_first, extent->count);
        if (lower == ~0u)
            continue;
        seq_printf(seq, "%u %u %u", extent->first, lower, extent->count);
        if (seq_has_overflowed(seq))
            return -EAGAIN;
        seq_putc(seq, '\0'); // separates this mapping from the next
        if (seq_has_overflowed(seq))
            return -EAGAIN;
        nr_maps++;
    }
    return nr_maps;
}

} // namespace vorel

// Id translation through the maps of a user namespace, the overflow ids an unmapped id is
// shown as, and the initial user namespace.
//
// A map's extent count is published after its extents and read before them, so a reader
// never sees an extent that is not complete.  Up to 5 extents are tested in order; more are
// searched by bisection, in the array sorted by inside id for the translation down and in the
// one sorted by kernel id for the translation up.
#include <asm/barrier.h>
#include <vorel/bsearch.h>
#include <vorel/user_namespace.h>

namespace vorel {

// One extent mapping every id to itself, as the initial namespace's three maps hold.
#define IDENTITY_MAP {.extent = {{.first = 0, .lower_first = 0, .count = 4294967295u}}, .nr_extents = 1}

constinit user_namespace init_user_ns = {
    .uid_map = IDENTITY_MAP,
    .gid_map = IDENTITY_MAP,
    .projid_map = IDENTITY_MAP,
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .ns = NS_COMMON_INIT(NS_TYPE_USER, USER_NS_INIT_ID, USER_NS_INIT_INO, nullptr),
    .flags = USERNS_SETGROUPS_ALLOWED,
    .parent_could_setfcap = false,
    .work = {},
    .ucounts = nullptr,
    .ucount_max = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
                   0x7fffffff, 0x7fffffff, 0x7fffffff},
    .rlimit_max = {UCOUNT_LIMIT_MAX, UCOUNT_LIMIT_MAX, UCOUNT_LIMIT_MAX, UCOUNT_LIMIT_MAX},
    .set = {},
    .sysctls = nullptr,
    .keyring_name_list = LIST_HEAD_INIT(init_user_ns.keyring_name_list),
    .user_keyring_register = nullptr,
    .keyring_sem = __RWSEM_INITIALIZER(init_user_ns.keyring_sem),
};
#undef IDENTITY_MAP

constinit int overflowuid = DEFAULT_OVERFLOWUID;
constinit int overflowgid = DEFAULT_OVERFLOWGID;

namespace {

// The range being looked up, in the space the search runs in (inside ids down, kernel ids up).
struct idmap_key {
    bool map_up;
    u32 id;
    u32 count;
};

// Orders the range against an extent: below its start sorts before it, wholly inside matches,
// starting inside but running past its end sorts after it.
int cmp_map_id(const void *k, const void *e)
{
    auto *key = static_cast<const idmap_key *>(k);
    auto *el = static_cast<const uid_gid_extent *>(e);
    u32 id2 = key->id + key->count - 1;
    u32 first = key->map_up ? el->lower_first : el->first;
    u32 last = first + el->count - 1;
    if (key->id >= first && key->id <= last && id2 >= first && id2 <= last)
        return 0;
    if (key->id < first || id2 < first)
        return -1;
    return 1;
}

const uid_gid_extent *map_id_range_find(uid_gid_map *map, bool up, u32 id, u32 count)
{
    u32 extents = READ_ONCE(map->nr_extents);
    smp_rmb(); // the extents are read after the count that published them
    if (extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
        idmap_key key = {up, id, count};
        return static_cast<const uid_gid_extent *>(
            bsearch(&key, up ? map->reverse : map->forward, extents, sizeof(uid_gid_extent), cmp_map_id));
    }
    u32 id2 = id + count - 1;
    for (u32 i = 0; i < extents; i++) {
        const uid_gid_extent *e = &map->extent[i];
        u32 first = up ? e->lower_first : e->first;
        u32 last = first + e->count - 1;
        if (id >= first && id <= last && id2 >= first && id2 <= last)
            return e;
    }
    return nullptr;
}

} // namespace

u32 map_id_range_down(uid_gid_map *map, u32 id, u32 count)
{
    const uid_gid_extent *e = map_id_range_find(map, false, id, count);
    return e ? id - e->first + e->lower_first : u32(-1);
}

u32 map_id_down(uid_gid_map *map, u32 id) { return map_id_range_down(map, id, 1); }

u32 map_id_range_up(uid_gid_map *map, u32 id, u32 count)
{
    const uid_gid_extent *e = map_id_range_find(map, true, id, count);
    return e ? id - e->lower_first + e->first : u32(-1);
}

u32 map_id_up(uid_gid_map *map, u32 id) { return map_id_range_up(map, id, 1); }

// The initial namespace's maps are fixed identities (-1, outside the extent, maps to -1 as
// well), so its single ids convert without a search.
kuid_t make_kuid(user_namespace *ns, u32 uid) { return ns == &init_user_ns ? uid : map_id_down(&ns->uid_map, uid); }
kgid_t make_kgid(user_namespace *ns, u32 gid) { return ns == &init_user_ns ? gid : map_id_down(&ns->gid_map, gid); }
kprojid_t make_kprojid(user_namespace *ns, u32 projid) { return map_id_down(&ns->projid_map, projid); }

u32 from_kuid(user_namespace *to, kuid_t kuid) { return to == &init_user_ns ? kuid : map_id_up(&to->uid_map, kuid); }
u32 from_kgid(user_namespace *to, kgid_t kgid) { return to == &init_user_ns ? kgid : map_id_up(&to->gid_map, kgid); }
u32 from_kprojid(user_namespace *to, kprojid_t kprojid) { return map_id_up(&to->projid_map, kprojid); }

u32 from_kuid_munged(user_namespace *to, kuid_t kuid)
{
    u32 uid = from_kuid(to, kuid);
    return uid == u32(-1) ? u32(READ_ONCE(overflowuid)) : uid;
}

u32 from_kgid_munged(user_namespace *to, kgid_t kgid)
{
    u32 gid = from_kgid(to, kgid);
    return gid == u32(-1) ? u32(READ_ONCE(overflowgid)) : gid;
}

u32 from_kprojid_munged(user_namespace *to, kprojid_t kprojid)
{
    u32 projid = from_kprojid(to, kprojid);
    return projid == u32(-1) ? OVERFLOW_PROJID : projid;
}

} // namespace vorel

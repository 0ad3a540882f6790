// ID-mapped mounts (fs/mnt_idmapping.cpp): a mount's mapping of the ids its file system stores
// (in the view of the super block's user namespace) to the ids users see through the mount.
// Mounts without a mapping use the identity mapping; the invalid mapping maps every id to -1.
#pragma once

#include <vorel/refcount.h>
#include <vorel/uidgid.h>
#include <vorel/user_namespace.h>

namespace vorel {

struct inode;
struct seq_file;

// Ids as seen through a mount, kept apart from global ids; -1 is invalid.
struct vfsuid_t {
    u32 val;
};
struct vfsgid_t {
    u32 val;
};
constexpr vfsuid_t INVALID_VFSUID = {~0u};
constexpr vfsgid_t INVALID_VFSGID = {~0u};
constexpr bool vfsuid_valid(vfsuid_t uid) { return uid.val != ~0u; }
constexpr bool vfsgid_valid(vfsgid_t gid) { return gid.val != ~0u; }
constexpr bool vfsuid_eq(vfsuid_t a, vfsuid_t b) { return vfsuid_valid(a) && a.val == b.val; }
constexpr bool vfsgid_eq(vfsgid_t a, vfsgid_t b) { return vfsgid_valid(a) && a.val == b.val; }

struct mnt_idmap {
    uid_gid_map uid_map;
    uid_gid_map gid_map;
    refcount_t count;
};

// The two static mappings, never counted or freed.
extern mnt_idmap nop_mnt_idmap;
extern mnt_idmap invalid_mnt_idmap;

// Mapped ids of mounts with a mapping of their own (the identity mapping is answered in line,
// since nearly every mount has it and every stat and read asks).
vfsuid_t make_vfsuid_mapped(mnt_idmap *idmap, user_namespace *fs_userns, kuid_t kuid);
vfsgid_t make_vfsgid_mapped(mnt_idmap *idmap, user_namespace *fs_userns, kgid_t kgid);
__always_inline vfsuid_t make_vfsuid(mnt_idmap *idmap, user_namespace *fs_userns, kuid_t kuid)
{
    if (idmap == &nop_mnt_idmap)
        return {kuid};
    return make_vfsuid_mapped(idmap, fs_userns, kuid);
}
__always_inline vfsgid_t make_vfsgid(mnt_idmap *idmap, user_namespace *fs_userns, kgid_t kgid)
{
    if (idmap == &nop_mnt_idmap)
        return {kgid};
    return make_vfsgid_mapped(idmap, fs_userns, kgid);
}
kuid_t from_vfsuid(mnt_idmap *idmap, user_namespace *fs_userns, vfsuid_t vfsuid);
kgid_t from_vfsgid(mnt_idmap *idmap, user_namespace *fs_userns, vfsgid_t vfsgid);
bool vfsgid_in_group_p(vfsgid_t vfsgid);
constexpr bool vfsuid_eq_kuid(vfsuid_t v, kuid_t k) { return vfsuid_valid(v) && v.val == k; }

// An inode's owner and group as seen through a mount's mapping (from its super block's
// namespace).
struct inode;
// i_uid_into_vfsuid and i_gid_into_vfsgid, in line, follow the inode record in fs.h.

// A new mapping copied from the user namespace's maps, with one reference; -ENOMEM, or -EINVAL
// for a namespace whose map was never written.
mnt_idmap *alloc_mnt_idmap(user_namespace *mnt_userns);
mnt_idmap *mnt_idmap_get(mnt_idmap *idmap);
void mnt_idmap_put(mnt_idmap *idmap);
// Writes each extent the caller's namespace can see as "first lower count" and a NUL: the
// number written, or -EAGAIN when the buffer is full.
int statmount_mnt_idmap(mnt_idmap *idmap, seq_file *seq, bool uid_map);

} // namespace vorel

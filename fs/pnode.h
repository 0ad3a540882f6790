// Mount propagation (fs/pnode.cpp): peer groups, slaves, the propagation walk, the busy test
// across peers, the extension of an unmount to its propagated counterparts, and pins of mounts
// (fs/fs_pin.cpp).
#pragma once

#include "mount.h"

namespace vorel {

// Propagation types, from the mount(2) interface.
constexpr int MS_UNBINDABLE = 0x20000;
constexpr int MS_PRIVATE = 0x40000;
constexpr int MS_SLAVE = 0x80000;
constexpr int MS_SHARED = 0x100000;

inline bool IS_MNT_SHARED(const mount *m) { return m->mnt_t_flags & T_SHARED; }
inline bool IS_MNT_SLAVE(const mount *m) { return m->mnt_master != nullptr; }
inline bool IS_MNT_NEW(const mount *m) { return !m->mnt_ns; }
inline bool IS_MNT_UNBINDABLE(const mount *m) { return m->mnt_t_flags & T_UNBINDABLE; }
inline bool IS_MNT_MARKED(const mount *m) { return m->mnt_t_flags & T_MARKED; }
inline void SET_MNT_MARK(mount *m) { m->mnt_t_flags |= T_MARKED; }
inline void CLEAR_MNT_MARK(mount *m) { m->mnt_t_flags &= ~T_MARKED; }
inline void set_mnt_shared(mount *m) { m->mnt_t_flags = (m->mnt_t_flags & ~T_UNBINDABLE) | T_SHARED; }
inline bool peers(const mount *m1, const mount *m2) { return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id; }
inline mnt_idmap *mnt_idmap(const vfsmount *mnt) { return READ_ONCE(mnt->mnt_idmap); }

// Peer-group ids: the lowest free number from 1.  0, or the allocator's error.
int mnt_alloc_group_id(mount *mnt);
void mnt_release_group_id(mount *mnt);
int invent_group_ids(mount *mnt, bool recurse);
void cleanup_group_ids(mount *mnt, mount *end);

void change_mnt_propagation(mount *mnt, int type);
void transfer_propagation(mount *mnt, mount *to);
mount *propagation_next(mount *m, mount *origin);
mount *__propagation_next(mount *m, mount *origin);
int propagate_mount_busy(mount *mnt, int refcnt);
void propagate_mount_unlock(mount *mnt);
void propagate_umount(list_head *set);
// Copies of source for the groups receiving from dest's, set on their mounts at mp and listed
// on tree_list (by their hash link) for the caller to make visible; the mount count of each
// copy is reserved in its namespace.  0, or the error that ended the walk.
int propagate_mnt(mount *dest_mnt, mountpoint *dest_mp, mount *source_mnt, hlist_head *tree_list);
bool propagation_would_overmount(const mount *from, const mount *to, const mountpoint *mp);
// The "propagate_from" group of a slave: the nearest master group with a member in the
// mount's namespace that is reachable from root; 0 when none.
int get_dominating_id(mount *mnt, const path *root);
// Gives to the propagation of from: 0, -EINVAL or -EPERM.
int do_set_group(const path *from_path, const path *to_path);
void bulk_make_private(list_head *set);

// Kills the mount's pins, one at a time until none is left.
void mnt_pin_kill(mount *m);

} // namespace vorel

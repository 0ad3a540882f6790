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
void bulk_make_private(list_head *set);

// Kills the mount's pins, one at a time until none is left.
void mnt_pin_kill(mount *m);

} // namespace vorel

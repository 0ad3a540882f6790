// What the two halves of inotify share: the queued event, the watch, the instance's private
// part and the group operations (inotify_fsnotify.cpp) used by the user interface
// (inotify_user.cpp).
#pragma once

#include <vorel/dcache.h>
#include <vorel/fsnotify_backend.h>
#include <vorel/idr.h>
#include <vorel/inotify.h>
#include <vorel/user_namespace.h>

namespace vorel {

struct kmem_cache;

// One queued event: the name (name_len bytes and a NUL) follows the record.
struct inotify_queued_event {
    fsnotify_event fse;
    u32 mask;
    int wd;
    u32 sync_cookie;
    u32 name_len;
    char name[];
};

inline inotify_queued_event *INOTIFY_E(fsnotify_event *fse) { return container_of(fse, inotify_queued_event, fse); }

// A watch: the mark and its descriptor (-1 while not in the table).
struct inotify_inode_mark {
    fsnotify_mark fsn_mark;
    int wd;
};

inline inotify_inode_mark *INOTIFY_M(fsnotify_mark *m) { return container_of(m, inotify_inode_mark, fsn_mark); }

// The instance's own state: the table from descriptor to watch under its lock, and the
// user's counts record charged for the instance.
struct inotify_group_data {
    spinlock_t idr_lock;
    ::vorel::idr idr;
    ::vorel::ucounts *ucounts;
};

inline inotify_group_data *inotify_data(fsnotify_group *group)
{
    return static_cast<inotify_group_data *>(group->private_data);
}

extern kmem_cache *inotify_inode_mark_cachep;
extern const fsnotify_ops inotify_fsnotify_ops;

// The reported bits of a watch's mark: its events plus the one-shot and unlink flags.
u32 inotify_mark_user_mask(const fsnotify_mark *fsn_mark);

// Group operations.
int inotify_handle_inode_event(fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir, const hashed_name *name,
                               u32 cookie);
void inotify_freeing_mark(fsnotify_mark *mark, fsnotify_group *group);
void inotify_free_group_priv(fsnotify_group *group);
void inotify_free_event(fsnotify_group *group, fsnotify_event *fse);
void inotify_free_mark(fsnotify_mark *mark);

// The watch leaves the descriptor table (its reference with it); its descriptor becomes -1.
void inotify_remove_from_idr(fsnotify_group *group, inotify_inode_mark *i_mark);
// One watch less for the instance's user.
void inotify_dec_watches(ucounts *ucounts);

// The bytes of a queued event's record: 16 and its name area.
inline size_t inotify_round_event_len(const inotify_queued_event *event)
{
    return event->name_len ? ((event->name_len + 16) & ~size_t(15)) : 0;
}

} // namespace vorel

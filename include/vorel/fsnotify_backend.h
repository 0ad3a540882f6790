// File-change notification core (fs/notify): the event bits, the data an event carries, and the
// records of listeners (groups), their watches on objects (marks) and the per-object heads of
// mark lists (connectors).  Mark lists are read under the fsnotify_mark_srcu domain only and kept
// sorted in group order; marks and connectors are freed only after a grace period of that domain.
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/path.h>
#include <vorel/refcount.h>
#include <vorel/spinlock.h>
#include <vorel/srcu.h>
#include <vorel/types.h>
#include <vorel/wait.h>

namespace vorel {

struct dentry;
struct inode;
struct super_block;
struct vfsmount;
struct mnt_namespace;
struct hashed_name;
struct fasync_struct;
struct file;

// ---- Event bits -------------------------------------------------------------------------------

constexpr u32 FSN_ACCESS = 0x1;
constexpr u32 FSN_MODIFY = 0x2;
constexpr u32 FSN_ATTRIB = 0x4;
constexpr u32 FSN_CLOSE_WRITE = 0x8;
constexpr u32 FSN_CLOSE_NOWRITE = 0x10;
constexpr u32 FSN_OPEN = 0x20;
constexpr u32 FSN_MOVED_FROM = 0x40;
constexpr u32 FSN_MOVED_TO = 0x80;
constexpr u32 FSN_CREATE = 0x100;
constexpr u32 FSN_DELETE = 0x200;
constexpr u32 FSN_DELETE_SELF = 0x400;
constexpr u32 FSN_MOVE_SELF = 0x800;
constexpr u32 FSN_OPEN_EXEC = 0x1000;
constexpr u32 FSN_UNMOUNT = 0x2000;
constexpr u32 FSN_Q_OVERFLOW = 0x4000;
constexpr u32 FSN_ERROR = 0x8000;
constexpr u32 FSN_OPEN_PERM = 0x10000;
constexpr u32 FSN_ACCESS_PERM = 0x20000;
constexpr u32 FSN_OPEN_EXEC_PERM = 0x40000;
constexpr u32 FSN_PRE_ACCESS = 0x00100000;
constexpr u32 FSN_MNT_ATTACH = 0x01000000;
constexpr u32 FSN_MNT_DETACH = 0x02000000;
constexpr u32 FSN_EVENT_ON_CHILD = 0x08000000;
constexpr u32 FSN_RENAME = 0x10000000;
constexpr u32 FSN_DN_MULTISHOT = 0x20000000;
constexpr u32 FSN_ISDIR = 0x40000000;

constexpr u32 FSN_CLOSE = FSN_CLOSE_WRITE | FSN_CLOSE_NOWRITE;
constexpr u32 FSN_MOVE = FSN_MOVED_FROM | FSN_MOVED_TO;
// Permission and pre-content events: a handler's error stops the dispatch.
constexpr u32 FSN_ALL_PERM_EVENTS = FSN_OPEN_PERM | FSN_ACCESS_PERM | FSN_OPEN_EXEC_PERM | FSN_PRE_ACCESS;
// What a child can report to a parent that watches its children.
constexpr u32 FSN_EVENTS_ON_CHILD = FSN_ALL_PERM_EVENTS | FSN_ACCESS | FSN_MODIFY | FSN_ATTRIB | FSN_CLOSE |
                                    FSN_OPEN | FSN_OPEN_EXEC;
// Events on directory entries: the directory is the object.
constexpr u32 FSN_DIRENT_EVENTS = FSN_MOVE | FSN_CREATE | FSN_DELETE | FSN_RENAME;
// Every event kind; interest tests mask with it.
constexpr u32 FSN_ALL_EVENTS = 0xffff | FSN_ALL_PERM_EVENTS | FSN_MNT_ATTACH | FSN_MNT_DETACH | FSN_RENAME;

// ---- Event data ---------------------------------------------------------------------------------

constexpr int FSN_DATA_NONE = 0;
constexpr int FSN_DATA_FILE_RANGE = 1;
constexpr int FSN_DATA_PATH = 2;
constexpr int FSN_DATA_INODE = 3;
constexpr int FSN_DATA_DENTRY = 4;
constexpr int FSN_DATA_MNT = 5;
constexpr int FSN_DATA_ERROR = 6;

struct fsnotify_file_range {
    const struct path *path;
    s64 pos;
    u32 count;
};

struct fsnotify_mnt_event {
    mnt_namespace *ns;
    u64 mnt_id;
};

struct fs_error_report {
    int error;
    struct inode *inode;
    super_block *sb;
};

// The inode an event's data names (NULL for no data, mount events and unknown types).
inode *fsnotify_data_inode(const void *data, int data_type);
const path *fsnotify_data_path(const void *data, int data_type);
dentry *fsnotify_data_dentry(const void *data, int data_type);
super_block *fsnotify_data_sb(const void *data, int data_type);
const fsnotify_mnt_event *fsnotify_data_mnt(const void *data, int data_type);

// ---- Dispatch iteration ---------------------------------------------------------------------------

constexpr int FSN_ITER_INODE = 0;
constexpr int FSN_ITER_MOUNT = 1;
constexpr int FSN_ITER_SB = 2;
constexpr int FSN_ITER_PARENT = 3;
constexpr int FSN_ITER_INODE2 = 4;
constexpr int FSN_ITER_MNTNS = 5;
constexpr int FSN_ITER_COUNT = 6;

struct fsnotify_group;
struct fsnotify_mark;
struct fsnotify_mark_connector;

// One dispatch: the current mark of each list, the group being served, the slots whose mark
// belongs to it and takes part, and the SRCU read index.
struct fsnotify_iter_info {
    fsnotify_mark *marks[FSN_ITER_COUNT];
    fsnotify_group *current_group;
    unsigned int report_mask;
    int srcu_idx;
};

inline bool fsnotify_iter_should_report_type(const fsnotify_iter_info *it, int type)
{
    return it->report_mask & (1u << type);
}
inline fsnotify_mark *fsnotify_iter_mark(const fsnotify_iter_info *it, int type)
{
    return fsnotify_iter_should_report_type(it, type) ? it->marks[type] : nullptr;
}

// ---- Groups ---------------------------------------------------------------------------------------

// The header of every queued event; a link pointing to itself means not queued.
struct fsnotify_event {
    list_head list;
};
inline void fsnotify_init_event(fsnotify_event *event) { INIT_LIST_HEAD(&event->list); }

struct fsnotify_ops {
    int (*handle_event)(fsnotify_group *group, u32 mask, const void *data, int data_type, inode *dir,
                        const hashed_name *file_name, u32 cookie, fsnotify_iter_info *iter_info);
    int (*handle_inode_event)(fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir, const hashed_name *name,
                              u32 cookie);
    void (*free_group_priv)(fsnotify_group *group);
    void (*freeing_mark)(fsnotify_mark *mark, fsnotify_group *group);
    void (*free_event)(fsnotify_group *group, fsnotify_event *event);
    void (*free_mark)(fsnotify_mark *mark);
};

constexpr u32 FSN_PRIO_NORMAL = 0;
constexpr u32 FSN_PRIO_CONTENT = 1;
constexpr u32 FSN_PRIO_PRE_CONTENT = 2;
constexpr u32 FSN_PRIO_COUNT = 3;

constexpr int FSN_GROUP_USER = 0x1;
constexpr int FSN_GROUP_DUPS = 0x2;

struct fsnotify_group {
    const fsnotify_ops *ops;
    refcount_t refcnt;
    spinlock_t notification_lock;
    list_head notification_list;
    wait_queue_head notification_waitq;
    u32 q_len;
    u32 max_events;
    u32 priority;
    bool shutdown;
    int flags;
    u32 owner_flags;
    mutex mark_mutex;
    atomic_t user_waits;
    list_head marks_list;
    fasync_struct *fsn_fa;
    fsnotify_event *overflow_event;
    void *private_data; // the group kind's own state
};

// Group order: 0 for one group; > 0 when b comes first (higher priority first, then the higher
// address).
inline int fsnotify_compare_groups(const fsnotify_group *a, const fsnotify_group *b)
{
    if (a == b)
        return 0;
    if (!a)
        return 1;
    if (!b)
        return -1;
    if (a->priority < b->priority)
        return 1;
    if (a->priority > b->priority)
        return -1;
    return a < b ? 1 : -1;
}

fsnotify_group *fsnotify_alloc_group(const fsnotify_ops *ops, int flags);
void fsnotify_get_group(fsnotify_group *group);
void fsnotify_put_group(fsnotify_group *group);
void fsnotify_group_stop_queueing(fsnotify_group *group);
void fsnotify_destroy_group(fsnotify_group *group);
// A group file's fasync slot: the group in the file's private data; 0 or -EIO.
int fsnotify_fasync(int fd, struct file *file, int on);
void fsnotify_group_lock(fsnotify_group *group);
void fsnotify_group_unlock(fsnotify_group *group);
void fsnotify_group_assert_locked(fsnotify_group *group);

// ---- Queues ---------------------------------------------------------------------------------------

constexpr int FSN_QUEUE_OVERFLOWED = 2;

int fsnotify_insert_event(fsnotify_group *group, fsnotify_event *event,
                          int (*merge)(fsnotify_group *, fsnotify_event *),
                          void (*insert)(fsnotify_group *, fsnotify_event *));
inline int fsnotify_add_event(fsnotify_group *group, fsnotify_event *event,
                              int (*merge)(fsnotify_group *, fsnotify_event *))
{
    return fsnotify_insert_event(group, event, merge, nullptr);
}
void fsnotify_remove_queued_event(fsnotify_group *group, fsnotify_event *event);
fsnotify_event *fsnotify_peek_first_event(fsnotify_group *group);
fsnotify_event *fsnotify_remove_first_event(fsnotify_group *group);
void fsnotify_destroy_event(fsnotify_group *group, fsnotify_event *event);
void fsnotify_flush_notify(fsnotify_group *group);
inline bool fsnotify_notify_queue_is_empty(fsnotify_group *group) { return list_empty(&group->notification_list); }

// ---- Marks and connectors ---------------------------------------------------------------------------

constexpr u32 FSN_MARK_ALIVE = 0x1;
constexpr u32 FSN_MARK_ATTACHED = 0x2;
constexpr u32 FSN_MARK_EXCL_UNLINK = 0x10;
constexpr u32 FSN_MARK_IN_ONESHOT = 0x20;
constexpr u32 FSN_MARK_IGNORED_SURV_MODIFY = 0x100;
constexpr u32 FSN_MARK_NO_IREF = 0x200;
constexpr u32 FSN_MARK_HAS_IGNORE_FLAGS = 0x400;

struct fsnotify_mark {
    u32 mask;
    refcount_t refcnt;
    fsnotify_group *group;
    list_head g_list; // the group's marks while attached, then the destruction list
    spinlock_t lock;  // flags and g_list
    hlist_node obj_list;
    fsnotify_mark_connector *connector;
    u32 ignore_mask;
    u32 flags;
};

constexpr u8 FSN_OBJ_INODE = 0;
constexpr u8 FSN_OBJ_MOUNT = 1;
constexpr u8 FSN_OBJ_SB = 2;
constexpr u8 FSN_OBJ_MNTNS = 3;
constexpr u8 FSN_OBJ_DETACHED = 4;
constexpr int FSN_OBJ_ALL = -1; // every kind, for fsnotify_clear_marks_by_group

constexpr u16 FSN_CONN_IS_WATCHED = 0x1;
constexpr u16 FSN_CONN_HAS_IREF = 0x2;

struct fsnotify_mark_connector {
    spinlock_t lock;
    u8 type;
    u8 prio;
    u16 flags;
    union {
        void *obj;
        fsnotify_mark_connector *destroy_next; // once detached
    };
    hlist_head list;
};

// Inode connectors are also on their super block's list, which unmount walks.
struct fsnotify_inode_mark_connector {
    fsnotify_mark_connector common;
    list_head conns_list;
};

// A super block's watch state: its own connector, its inodes' connectors and the counters of
// watched objects by priority (counter p counts the objects whose connector priority is at
// least p; counter 0 is the total the hooks test).
struct fsnotify_sb_info {
    fsnotify_mark_connector *sb_marks;
    spinlock_t list_lock;
    list_head inode_conn_list;
    atomic_long_t watched_objects[FSN_PRIO_COUNT];
};

void fsnotify_init_mark(fsnotify_mark *mark, fsnotify_group *group);
int fsnotify_add_mark_locked(fsnotify_mark *mark, void *obj, int obj_type, int add_flags);
int fsnotify_add_mark(fsnotify_mark *mark, void *obj, int obj_type, int add_flags);
fsnotify_mark *fsnotify_find_mark(void *obj, int obj_type, fsnotify_group *group);
void fsnotify_get_mark(fsnotify_mark *mark);
void fsnotify_put_mark(fsnotify_mark *mark);
void fsnotify_detach_mark(fsnotify_mark *mark);
void fsnotify_free_mark(fsnotify_mark *mark);
void fsnotify_destroy_mark(fsnotify_mark *mark, fsnotify_group *group);
void fsnotify_recalc_mask(fsnotify_mark_connector *conn);
u32 fsnotify_conn_mask(fsnotify_mark_connector *conn);
void fsnotify_clear_marks_by_group(fsnotify_group *group, int obj_type);
void fsnotify_destroy_marks(fsnotify_mark_connector **connp);
bool fsnotify_prepare_user_wait(fsnotify_iter_info *iter_info);
void fsnotify_finish_user_wait(fsnotify_iter_info *iter_info);
void fsnotify_wait_marks_destroyed();

// The SRCU domain of every mark-list walk.
extern srcu_struct fsnotify_mark_srcu;

// Directory children get DF_PARENT_WATCHED when the directory starts watching them.
void fsnotify_set_children_dentry_flags(inode *inode);

} // namespace vorel

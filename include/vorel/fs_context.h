// The file-system context: the record in which a mount, remount or internal mount is prepared
// (type, source, flags, the mounter's credentials and namespaces) and which finally creates or
// finds a super block through its get_tree operation; its message log and the message sink
// logfc (fs/fs_context.cpp).
#pragma once

#include <vorel/fs.h>
#include <vorel/mutex.h>
#include <vorel/types.h>

namespace vorel {

struct cred;
struct fs_parameter;
struct net;

enum fs_context_purpose : u8 {
    FS_CONTEXT_FOR_MOUNT = 0,
    FS_CONTEXT_FOR_SUBMOUNT = 1,
    FS_CONTEXT_FOR_RECONFIGURE = 2,
};

enum fs_context_phase : u8 {
    FS_CONTEXT_CREATE_PARAMS = 0,
    FS_CONTEXT_CREATING = 1,
    FS_CONTEXT_AWAITING_MOUNT = 2,
    FS_CONTEXT_AWAITING_RECONF = 3,
    FS_CONTEXT_RECONF_PARAMS = 4,
    FS_CONTEXT_RECONFIGURING = 5,
    FS_CONTEXT_FAILED = 6,
};

struct fs_context_ops {
    void (*free)(fs_context *fc);
    int (*dup)(fs_context *fc, fs_context *src_fc);
    int (*parse_param)(fs_context *fc, fs_parameter *param);
    int (*parse_monolithic)(fs_context *fc, void *data);
    int (*get_tree)(fs_context *fc);
    int (*reconfigure)(fs_context *fc);
};

// The last eight messages of a context reached through a file; head and tail count modulo 256,
// a slot is a count modulo 8, and bit i of need_free says slot i holds an allocated text.
struct fs_context_log {
    atomic_t usage;
    u8 head;
    u8 tail;
    u8 need_free;
    module *owner;
    char *buffer[8];
};

// A log reference: the prefix of the messages and the log (none: the kernel log).
struct p_log {
    const char *prefix;
    fs_context_log *log;
};

struct fs_context {
    const fs_context_ops *ops;
    mutex uapi_mutex;
    struct fs_type *fs_type;
    void *fs_private;
    void *sget_key;
    dentry *root;
    user_namespace *user_ns;
    net *net_ns;
    const struct cred *cred;
    p_log log;
    const char *source;
    void *s_fs_info;
    unsigned int sb_flags;
    unsigned int sb_flags_mask;
    unsigned int s_iflags;
    fs_context_purpose purpose;
    fs_context_phase phase;
    bool need_free : 1;
    bool oldapi : 1;
    bool exclusive : 1;
    bool global : 1; // the super block is owned by the initial user namespace
};

// A context for a new mount of the type with the super-block flags, or an error pointer
// (-ENOMEM, or the error of the type's init_fs_context).
fs_context *fs_context_for_mount(struct fs_type *fs_type, unsigned int sb_flags);
fs_context *alloc_fs_context(struct fs_type *fs_type, dentry *reference, unsigned int sb_flags,
                             unsigned int sb_flags_mask, fs_context_purpose purpose);
void put_fs_context(fs_context *fc);

// The message sink: level 'e' error, 'w' warning, 'i' information.
__printf(4, 5) void logfc(fs_context_log *log, const char *prefix, char level, const char *fmt, ...);
#define errorf(fc, fmt, ...) ::vorel::logfc((fc)->log.log, nullptr, 'e', fmt, ##__VA_ARGS__)
#define errorfc(fc, fmt, ...) ::vorel::logfc((fc)->log.log, (fc)->log.prefix, 'e', fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) ::vorel::logfc((fc)->log.log, nullptr, 'w', fmt, ##__VA_ARGS__)
#define warnfc(fc, fmt, ...) ::vorel::logfc((fc)->log.log, (fc)->log.prefix, 'w', fmt, ##__VA_ARGS__)
#define infof(fc, fmt, ...) ::vorel::logfc((fc)->log.log, nullptr, 'i', fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)

} // namespace vorel

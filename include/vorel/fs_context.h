// The file-system context: the record in which a mount, remount or internal mount is prepared
// (type, source, flags, the mounter's credentials and namespaces) and which finally creates or
// finds a super block through its get_tree operation; its message log and the message sink
// logfc, the generic parameters (fs/fs_context.cpp); the typed parameter parser that file
// systems call with their tables (fs/fs_parser.cpp); the context file of the descriptor mount
// calls (fs/fsopen.cpp).
#pragma once

#include <vorel/fs.h>
#include <vorel/errno.h>
#include <vorel/mutex.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>

namespace vorel {

struct cred;
struct fs_parameter;
struct net;
struct filename;
struct path;
struct file;
struct file_ops;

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

// Value kinds of a parameter.
enum fs_value_type : u8 {
    fs_value_is_undefined = 0,
    fs_value_is_flag = 1,   // no value
    fs_value_is_string = 2,
    fs_value_is_blob = 3,
    fs_value_is_filename = 4,
    fs_value_is_file = 5,
};

// One parameter as handed to the parsers.
struct fs_parameter {
    const char *key;
    fs_value_type type;
    union {
        char *string;
        void *blob;
        filename *name;
        struct file *file;
    };
    size_t size;
    int dirfd;
};

// A typed parser's result: the negated form matched, and the value as the check made it.
struct fs_parse_result {
    bool negated;
    union {
        bool boolean;
        int int_32;
        unsigned int uint_32;
        u64 uint_64;
        kuid_t uid;
        kgid_t gid;
    };
};

// One name of an enumeration's constant table; a table ends with an absent name.
struct constant_table {
    const char *name;
    int value;
};

using fs_param_type = int(p_log *log, const fs_param_spec *p, fs_parameter *param, fs_parse_result *result);

// Entry flags.
constexpr u16 fs_param_neg_with_no = 0x2;    // also "no" + name, negated
constexpr u16 fs_param_can_be_empty = 0x4;   // an empty string is accepted
constexpr u16 fs_param_deprecated = 0x8;

// One entry of a file system's parameter table; a table ends with an absent name.
struct fs_param_spec {
    const char *name;
    fs_param_type *type; // none: a pure flag
    u8 opt;
    u16 flags;
    const void *data;    // the constant table of an enumeration, or the number base
};

fs_param_type fs_param_is_bool, fs_param_is_u32, fs_param_is_s32, fs_param_is_u64, fs_param_is_enum,
    fs_param_is_string, fs_param_is_file_or_string, fs_param_is_fd, fs_param_is_uid, fs_param_is_gid,
    fs_param_is_blockdev;

// The option number of the table entry the parameter matched, -ENOPARAM when none matches,
// or the error of its check.
int __fs_parse(p_log *log, const fs_param_spec *desc, fs_parameter *param, fs_parse_result *result);
inline int fs_parse(fs_context *fc, const fs_param_spec *desc, fs_parameter *param, fs_parse_result *result)
{
    return __fs_parse(&fc->log, desc, param, result);
}
// Resolves a parameter that names a path: 0 with the path referenced, or an error.
int fs_lookup_param(fs_context *fc, fs_parameter *param, bool want_bdev, unsigned int flags, path *out);
// The value of the first entry with the name, else not_found.
int lookup_constant(const constant_table *tbl, const char *name, int not_found);

// A context for a new mount of the type with the super-block flags, or an error pointer
// (-ENOMEM, or the error of the type's init_fs_context).
fs_context *fs_context_for_mount(struct fs_type *fs_type, unsigned int sb_flags);
fs_context *alloc_fs_context(struct fs_type *fs_type, dentry *reference, unsigned int sb_flags,
                             unsigned int sb_flags_mask, fs_context_purpose purpose);
fs_context *fs_context_for_submount(struct fs_type *fs_type, dentry *reference);
fs_context *fs_context_for_reconfigure(dentry *dentry, unsigned int sb_flags, unsigned int sb_flags_mask);
// A copy with fresh references and ops.dup's copy of the private data; -EOPNOTSUPP without dup.
fs_context *vfs_dup_fs_context(fs_context *src);
void put_fs_context(fs_context *fc);
// Drops the root and deactivates its super block, whose umount lock the caller holds for writing.
void fc_drop_locked(fs_context *fc);
// Turns a used context into a reconfiguration context (phase AWAITING_RECONF); the next command
// makes it take parameters again (finish_clean_context: 0 or the error of init_fs_context).
void vfs_clean_context(fs_context *fc);
int finish_clean_context(fs_context *fc);

// Generic parameters: the flag keys, then the file system's parse_param, then "source".
int vfs_parse_fs_param(fs_context *fc, fs_parameter *param);
int vfs_parse_fs_param_source(fs_context *fc, fs_parameter *param);
// A flag (value absent) or string parameter of the key, the value copied with its NUL.
int vfs_parse_fs_qstr(fs_context *fc, const char *key, const char *value, size_t len);
int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value);
// Options text: pieces split by sep, each "key" or "key=value"; empty pieces and those starting
// with '=' are skipped.  Absent data is success.
int vfs_parse_monolithic_sep(fs_context *fc, void *data, char *(*sep)(char **));
int generic_parse_monolithic(fs_context *fc, void *data);
int parse_monolithic_mount_data(fs_context *fc, void *data);
// Applies a reconfiguration context to its root's super block, whose umount lock the caller
// holds for writing (fs/super.cpp).
// The super-block flags a reconfiguration may change.
constexpr unsigned int MS_RMT_MASK = SBF_RDONLY | SBF_SYNCHRONOUS | SBF_MANDLOCK | SBF_I_VERSION | SBF_LAZYTIME;
int reconfigure_super(fs_context *fc);

// The context file of fsopen and fspick ("[fscontext]"): its private data is the context.
extern const file_ops fscontext_fops;
// A log for a context reached through a file (count 1): 0 or -ENOMEM.
int fscontext_alloc_log(fs_context *fc);

// The message sink: level 'e' error, 'w' warning, 'i' information.
__printf(4, 5) void logfc(fs_context_log *log, const char *prefix, char level, const char *fmt, ...);
#define errorf(fc, fmt, ...) ::vorel::logfc((fc)->log.log, nullptr, 'e', fmt, ##__VA_ARGS__)
#define errorfc(fc, fmt, ...) ::vorel::logfc((fc)->log.log, (fc)->log.prefix, 'e', fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) ::vorel::logfc((fc)->log.log, nullptr, 'w', fmt, ##__VA_ARGS__)
#define warnfc(fc, fmt, ...) ::vorel::logfc((fc)->log.log, (fc)->log.prefix, 'w', fmt, ##__VA_ARGS__)
#define infof(fc, fmt, ...) ::vorel::logfc((fc)->log.log, nullptr, 'i', fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)
#define error_plog(p, fmt, ...) ::vorel::logfc((p)->log, (p)->prefix, 'e', fmt, ##__VA_ARGS__)
#define warn_plog(p, fmt, ...) ::vorel::logfc((p)->log, (p)->prefix, 'w', fmt, ##__VA_ARGS__)
#define inval_plog(p, fmt, ...) (error_plog(p, fmt, ##__VA_ARGS__), -EINVAL)

} // namespace vorel

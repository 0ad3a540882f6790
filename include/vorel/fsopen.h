// The descriptor mount calls' side that works on a context (fs/fsopen.cpp): contexts for a new
// mount of a named type and for reconfiguring the super block at a path, each with its log, and
// the configuration commands on a context file.
#pragma once

#include <uapi/vorel/mount.h>
#include <vorel/types.h>

namespace vorel {

struct file;
struct fs_context;
struct path;

constexpr unsigned int FSOPEN_CLOEXEC = 0x1;
constexpr unsigned int FSPICK_CLOEXEC = 0x1;
constexpr unsigned int FSPICK_SYMLINK_NOFOLLOW = 0x2;
constexpr unsigned int FSPICK_NO_AUTOMOUNT = 0x4;
constexpr unsigned int FSPICK_EMPTY_PATH = 0x8;

// fsconfig commands.
constexpr unsigned int FSCONFIG_SET_FLAG = 0;
constexpr unsigned int FSCONFIG_SET_STRING = 1;
constexpr unsigned int FSCONFIG_SET_BINARY = 2;
constexpr unsigned int FSCONFIG_SET_PATH = 3;
constexpr unsigned int FSCONFIG_SET_PATH_EMPTY = 4;
constexpr unsigned int FSCONFIG_SET_FD = 5;
constexpr unsigned int FSCONFIG_CMD_CREATE = 6;
constexpr unsigned int FSCONFIG_CMD_RECONFIGURE = 7;
constexpr unsigned int FSCONFIG_CMD_CREATE_EXCL = 8;

constexpr unsigned int FSMOUNT_CLOEXEC = 0x1;
constexpr unsigned int FSMOUNT_NAMESPACE = 0x2;

// fsmount's attribute flags are the mount attributes of the user records.

// fsopen's context: the type name is a user string; -EPERM, -EINVAL (flags), -ENODEV, -ENOMEM.
fs_context *fscontext_create(const char *type_name, unsigned int flags);
// fspick's context for the super block whose mount root the user path names: -EPERM, -EINVAL
// (flags, not a mount root), the walk's error, -ENOMEM.
fs_context *fscontext_pick(int dfd, const char *path_name, unsigned int flags);
// One fsconfig command on the file a descriptor names (none: -EBADF); key and value are user
// addresses.  0 or an error.
long vfs_fsconfig(struct file *file, unsigned int cmd, const char *key, const void *value, int aux);

// fsmount's work on a created context's file: the mount of its root, alone in a new anonymous
// namespace, and the path file on that root that holds it (its release dissolves the tree with
// dissolve_on_fput unless the tree was attached meanwhile).  The file or -EINVAL (flags,
// attributes, no root), -EPERM, -EBADF, -EBUSY (not created, or mounted already).
struct file *vfs_fsmount(struct file *file, unsigned int flags, unsigned int attr_flags);

} // namespace vorel

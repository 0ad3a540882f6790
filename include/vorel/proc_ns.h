// Namespace files (fs/nsfs.cpp): the internal "nsfs" file system whose inodes stand for
// namespaces.  Each namespace keeps one stashed dentry, so every open of it shares one dentry
// and one inode, numbered with the namespace's proc inode number.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct file;
struct path;
struct task_struct;
struct namespace_common;
struct ns_operations;

// Start-up: the internal mount ("can't set nsfs up" and a panic on failure).
void nsfs_init();
// The namespace behind a file of the namespace file system, or null for any other file.
namespace_common *proc_ns_file(const file *file);
// The same for a dentry of the namespace file system.
struct dentry;
namespace_common *proc_ns_dentry(const dentry *d);
// The nsfs path of the task's namespace of the kind: 0, -ENOENT (none) or an error.
int ns_get_path(path *path, task_struct *task, const ns_operations *ops);
// The same with a getter returning a referenced namespace or null (-ENOENT).
using ns_get_path_helper_t = namespace_common *(void *data);
int ns_get_path_cb(path *path, ns_get_path_helper_t *ns_get_cb, void *private_data);
// A file of the namespace (opened read-only with the caller's credentials), and a new
// close-on-exec descriptor of one.  Both consume the caller's reference on ns.
struct file *open_namespace_file(namespace_common *ns);
int open_namespace(namespace_common *ns);
// A descriptor of the namespace the getter gives for ns (a referenced namespace or an error
// pointer), or the getter's error.
int open_related_ns(namespace_common *ns, namespace_common *(*get_ns)(namespace_common *ns));
// The text "name:[inode number]" of the task's namespace of the kind: its length, or -ENOENT.
int ns_get_name(char *buf, size_t size, task_struct *task, const ns_operations *ns_ops);
// Whether ino is the namespace's proc inode number and dev nsfs's device.
bool ns_match(const namespace_common *ns, u32 dev, u32 ino);
// Whether ns is the calling task's namespace of its kind.
bool is_current_namespace(namespace_common *ns);
// The root of the internal mount, referenced.
void nsfs_get_root(path *path);

} // namespace vorel

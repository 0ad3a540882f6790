// The terminal core in the console test image, which runs no initcalls: the core's start-up,
// and /dev/console (5, 1) opened read-write through the VFS from a node made on a mount.
#pragma once

namespace vorel {

struct file;
struct vfsmount;

// The driver core, the class "tty", n_tty, n_null and the fixed nodes, once: 0 or an error.
int tty_image_up();
// Makes the node "console" in mnt's root and opens it: the file or an error pointer.
struct file *tty_open_console(vfsmount *mnt);

} // namespace vorel

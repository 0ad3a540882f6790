// The initial root file system: cpio "newc" archives (plain, LZ4 or Zstandard, any number of
// them joined with zero padding) unpacked into the in-memory root at boot, first the one built
// into the image, then the boot loader's RAM disk.
#pragma once

#include <vorel/async.h>
#include <vorel/types.h>

namespace vorel {

// Unpacks one buffer into the file system of the calling task's root and working directory:
// null, or the first error's text.  Everything made before an error stays.
const char *unpack_to_rootfs(char *buf, unsigned long len);
// The boot step that schedules the unpacking on the asynchronous-call service (the last "fs"
// initcall); 0.
int populate_rootfs();
// Returns the pages of the boot loader's region [start, end) to the page allocator.
void free_initrd_mem(unsigned long start, unsigned long end);

// The domain the unpacking runs in and its cookie (0 until it is scheduled).
extern async_domain initramfs_domain;
extern async_cookie_t initramfs_cookie;
// "initramfs_options=": mount data for the in-memory root (null when not given; kept by the
// mount code, fs/namespace.cpp).
extern char *initramfs_options;

// The archive built into the image.
extern "C" char __initramfs_start[], __initramfs_end[];

} // namespace vorel

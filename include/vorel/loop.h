// Loop devices (drivers/block/loop.cpp): creation by index and the control node's requests.
#pragma once

namespace vorel {

struct file;

// Makes the device of the index (negative: the lowest free one): its index, -EEXIST when taken,
// -EINVAL when its device numbers would not fit, or another error.
int loop_add(int index);
// The requests of "loop-control": add (0x4C80), remove (0x4C81), get free (0x4C82); an index,
// or an error (-ENOSYS for other requests).
long loop_control_ioctl(struct file *file, unsigned cmd, unsigned long arg);
// Start-up: the control node, major 7 and the "max_loop" devices.
int loop_init();

} // namespace vorel

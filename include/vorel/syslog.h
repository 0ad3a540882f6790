// The kernel log's device operations (kernel/printk).
#pragma once

namespace vorel {

struct file_ops;
extern const file_ops kmsg_fops;

} // namespace vorel

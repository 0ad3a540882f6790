// Stand-ins for services that other parts of the kernel will provide (the kernel log and its
// consoles, log dumps, lock debugging, the module list, the parameter mutexes, task identity).  Each is a weak
// definition in arch/hosted/kernel/standin.cpp, replaced by the real service once it is linked
// (or, for printk and vprintk, by a test program's own capture).  The log stand-in formats
// with the kernel's own formatter and writes every message to standard error without its
// level prefix.
#pragma once

namespace vorel {

// Calls of the log dump handlers so far, by reason (0-5).
extern int hosted_kmsg_dumps[6];
// Calls of console_flush_on_panic so far, by mode (0 pending, 1 replay).
extern int hosted_console_flushes[2];

} // namespace vorel

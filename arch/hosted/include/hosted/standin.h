// Stand-ins for services that other parts of the kernel will provide (the kernel log and its
// consoles, log dumps, lock debugging, the module list, task identity).  Each is a weak
// definition in arch/hosted/kernel/standin.cpp, replaced by the real service once it is linked.
// The log stand-in formats with the kernel's own formatter, writes every message to standard
// error (without its level prefix) and keeps the text for tests to read.
#pragma once

namespace vorel {

// Everything logged since the last clear (level prefixes removed), NUL-terminated.  When the
// buffer is full, later text is dropped.
const char *hosted_log_text();
void hosted_log_clear();

// Calls of the log dump handlers so far, by reason (0-5).
extern int hosted_kmsg_dumps[6];
// Calls of console_flush_on_panic so far, by mode (0 pending, 1 replay).
extern int hosted_console_flushes[2];

} // namespace vorel

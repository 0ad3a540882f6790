// Stand-ins for services that other parts of the kernel will provide (console unblanking, log
// dumps, lock debugging, the module list, system information, the parameter mutexes, task
// identity).  Each is a weak definition in arch/hosted/kernel/standin.cpp, replaced by the real
// service once it is linked.
#pragma once

namespace vorel {

// Calls of the log dump handlers so far, by reason (0-5).
extern int hosted_kmsg_dumps[6];

} // namespace vorel

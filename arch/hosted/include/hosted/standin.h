// The hosted layer's log-dump end point (arch/hosted/kernel/standin.cpp): the console has no
// dump handler either, and the tests read how often each kind of dump was asked for.
#pragma once

namespace vorel {

// Calls of the log dump handlers so far, by reason (0-5).
extern int hosted_kmsg_dumps[6];

} // namespace vorel

// eventfd for programs: the flags of eventfd2.  The counter is read and written as one native
// (big-endian) 64-bit value.
#pragma once

#define EVFD_SEMAPHORE 0x1
#define EVFD_NONBLOCK 0x800
#define EVFD_CLOEXEC 0x80000

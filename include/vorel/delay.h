// Sleeping delays (kernel/time/sleep_timeout.cpp): sleeps of at least a number of
// milliseconds or microseconds, for process context.  The busy-waiting delays are asm/delay.h's.
#pragma once

#include <vorel/types.h>

namespace vorel {

void msleep(unsigned int msecs);
// The jiffies left when a signal ended the sleep early, else 0.
unsigned long msleep_interruptible(unsigned int msecs);
// Busy-waits, sleeps with slack or sleeps whole milliseconds by the length asked for.
void fsleep(unsigned long usecs);

} // namespace vorel

// Diagnostics of the hosted layer, written straight to the host's standard error (the kernel
// log is not involved: these report faults of the test or of the layer itself).
#pragma once

#include <vorel/types.h>

namespace vorel {

void hosted_puts(const char *s);
void hosted_puthex(unsigned long v); // "0x%08lx"
void hosted_putdec(unsigned long v);
// Prints "hosted: " and the message pieces, then ends the test process.
[[noreturn]] void hosted_fatal(const char *what, unsigned long value = 0, bool show_value = false);
// Ends a diagnostic begun with hosted_puts: prints tail and a newline, then ends the process.
[[noreturn]] void hosted_fatal_tail(const char *tail);

} // namespace vorel

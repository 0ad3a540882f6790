// Host services of the hosted layer (implemented in host/, callable from kernel-side code).
#pragma once

namespace vorel {
void hosted_write_stderr(const char *s, unsigned long n);
[[noreturn]] void hosted_abort();
} // namespace vorel

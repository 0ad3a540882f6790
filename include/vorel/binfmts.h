// Starting a program from the kernel (the first process).
#pragma once

namespace vorel {

// Replaces the calling thread's program: on success it does not return to the caller;
// otherwise a negative error.
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);

} // namespace vorel

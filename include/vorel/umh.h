// Running a user-space program from the kernel (the user-mode helper), and the gate that stops
// new helpers from starting while the system goes down.
#pragma once

namespace vorel {

// How long call_usermodehelper waits: not at all, until the program has started, or until it
// has ended.
constexpr int UMH_NO_WAIT = 0;
constexpr int UMH_WAIT_EXEC = 1;
constexpr int UMH_WAIT_PROC = 2;

// Runs path with argv and envp: 0, or a negative error (-ENOENT: no program could be started).
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
// Closes the gate for good: later helpers are refused.
int usermodehelper_disable();

} // namespace vorel

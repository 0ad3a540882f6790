// Running a user-space program from the kernel (the user-mode helper): disabled at boot until
// the initial root exists, and the gate that stops new helpers from starting while the system
// goes down.
#pragma once

namespace vorel {

// The disable depth: 0 allows starting programs; set to 0 by the initial root's unpacking step.
extern int usermodehelper_disabled;
// Sets the depth and wakes the callers that wait for programs to be allowed; 0.
int __usermodehelper_set_disable_depth(int depth);
inline int usermodehelper_enable() { return __usermodehelper_set_disable_depth(0); }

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

// Starting user-mode programs from the kernel: disabled at boot until the initial root exists.
#pragma once

namespace vorel {

// The disable depth: 0 allows starting programs; set to 0 by the initial root's unpacking step.
extern int usermodehelper_disabled;
// Sets the depth and wakes the callers that wait for programs to be allowed; 0.
int __usermodehelper_set_disable_depth(int depth);
inline int usermodehelper_enable() { return __usermodehelper_set_disable_depth(0); }

} // namespace vorel

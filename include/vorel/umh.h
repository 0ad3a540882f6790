// Running a user-space program from the kernel (the user-mode helper): disabled at boot until
// the initial root exists, and the gate that stops new helpers from starting while the system
// goes down.
#pragma once

#include <vorel/gfp.h>

namespace vorel {

struct cred;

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
// One program start: the program, its arguments and environment (null-terminated arrays the
// caller keeps alive until the start returns), the set-up callback run in the new process
// before the program is executed (a non-zero result fails the start), the clean-up callback run
// when the record is freed, and the callers' data.
struct subprocess_info {
    const char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    int (*init)(subprocess_info *info, cred *new_cred);
    void (*cleanup)(subprocess_info *info);
    void *data;
};
// A start record, or null when out of memory.
subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                           int (*init)(subprocess_info *info, cred *new_cred),
                                           void (*cleanup)(subprocess_info *info), void *data);
// Starts the program of the record and frees the record; wait is one of UMH_ above: 0 or a
// negative error.
int call_usermodehelper_exec(subprocess_info *info, int wait);

// Closes the gate for good: later helpers are refused.
int usermodehelper_disable();

} // namespace vorel

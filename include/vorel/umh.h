// Running a user-space program from the kernel (the user-mode helper): a request names the
// program, its argument and environment vectors and optional callbacks; an unbound worker starts
// a user-mode thread that drops to the helpers' capability limits and executes the program.  A
// gate keeps helpers from starting during early boot (until the initial root is being unpacked)
// and once the system goes down.
#pragma once

#include <vorel/gfp.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct completion;
struct cred;
struct ctl_table;

// How call_usermodehelper_exec waits: not at all, until the program has started, or until it
// has exited; with UMH_KILLABLE a fatal signal ends the wait, with UMH_FREEZABLE the waiter may
// be frozen meanwhile.
constexpr int UMH_NO_WAIT = 0;
constexpr int UMH_WAIT_EXEC = 1;
constexpr int UMH_WAIT_PROC = 2;
constexpr int UMH_KILLABLE = 4;
constexpr int UMH_FREEZABLE = 8;

// One request.  path, argv and envp stay the caller's (or the cleanup callback's to free); the
// request itself is freed by the helper code once it is done with it.
struct subprocess_request {
    work_item work;
    completion *complete; // the waiting caller's, or null; taken by whoever finishes
    const char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    // Runs in the new thread before the program is executed; non-zero is the result and stops
    // the start.
    int (*init)(subprocess_request *info, cred *new_cred);
    // Runs just before the request is freed.
    void (*cleanup)(subprocess_request *info);
    void *data;
};

// A zeroed request allocated with gfp (non-sleeping flags for callers that cannot sleep), or
// null.
subprocess_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                              int (*init)(subprocess_request *info, cred *new_cred),
                                              void (*cleanup)(subprocess_request *info), void *data);
// Starts the request and waits as wait says: 0, or the helper's result for the waiting modes
// (the program's exit status as kernel_wait reports it, or the error of its start); -EINVAL
// for a null path, -EBUSY while helpers are not allowed, -ERESTARTSYS when a killable wait is
// ended by a fatal signal.  The request is consumed in every case.
int call_usermodehelper_exec(subprocess_request *sub_info, int wait);
// Setup and exec in one: -ENOMEM when no request could be allocated.
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

// The gate: 0 helpers may start, 1 freezing (holders of the read side wait), 2 disabled.
constexpr int UMH_ENABLED = 0;
constexpr int UMH_FREEZING = 1;
constexpr int UMH_DISABLED = 2;
extern int usermodehelper_disabled;

// Holding the gate open: 0 (held) or -EAGAIN when helpers are disabled.
int usermodehelper_read_trylock();
// The same, waiting at most timeout ticks while the gate is closed: the remaining ticks with
// the gate held, 0 on time-out (not held), -EINVAL for a negative timeout.
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();

// Sets the gate's state and wakes the tasks that wait for it to change.
void __usermodehelper_set_disable_depth(int depth);
// Closes the gate in state depth and waits up to 5 seconds for running helper calls to end: 0,
// -EINVAL for state 0, or -EAGAIN (gate open again) when some are still running.
int __usermodehelper_disable(int depth);
inline int usermodehelper_disable() { return __usermodehelper_disable(UMH_DISABLED); }
inline void usermodehelper_enable() { __usermodehelper_set_disable_depth(UMH_ENABLED); }

// The capability limits of future helpers (kernel/usermodehelper "bset" and "inheritable").
int proc_cap_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// Their table: "bset", then "inheritable".
extern const ctl_table usermodehelper_table[2];
int init_umh_sysctls();

} // namespace vorel

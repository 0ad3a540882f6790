// Capability checks (kernel/capability.cpp): whether the caller's subjective credentials, or a
// task's objective ones, hold a capability in a user namespace.
#pragma once

#include <vorel/cred.h>

namespace vorel {

constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_WAKE_ALARM = 35;
constexpr int CAP_LAST_CAP = 40;
constexpr kernel_cap_t CAP_FULL_SET = (1ull << (CAP_LAST_CAP + 1)) - 1;

// Whether file capabilities take effect (1 unless "no_file_caps" was given).
extern int file_caps_enabled;

constexpr bool cap_raised(kernel_cap_t set, int cap) { return (set >> cap) & 1; }

// 0 when c holds cap in ns, else -EPERM: its effective set in its own namespace; the owner of
// a namespace whose parent is c's holds every capability in it.
int cap_capable(const cred *c, user_namespace *ns, int cap);

// For the caller; a success marks the task as having used privilege.
bool ns_capable(user_namespace *ns, int cap);
bool ns_capable_noaudit(user_namespace *ns, int cap);
bool capable(int cap);
// For a task's objective credentials, without the mark.
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap);
bool has_capability_noaudit(task_struct *t, int cap);

// The security checks of scheduling changes to p: 0 when p's permitted set is within the
// caller's, or the caller holds CAP_SYS_NICE in p's user namespace; else -EPERM.
int cap_task_setscheduler(task_struct *p);
int cap_task_setnice(task_struct *p, int nice);

} // namespace vorel

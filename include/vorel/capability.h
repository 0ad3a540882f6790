// Capabilities: the checks every subsystem calls (kernel/capability.cpp) and the common
// capability rules they rest on (security/commoncap.cpp).  A capability is always judged
// relative to a user namespace: credentials hold it in their own namespace when it is in their
// effective set, and every capability in a namespace whose parent is theirs and whose owner is
// their effective uid, and so on downwards.
#pragma once

#include <vorel/cred.h>

struct cap_user_header;
struct cap_user_data;

namespace vorel {

struct file;
struct inode;
struct mnt_idmap;

constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_IMMUTABLE = 9;
constexpr int CAP_NET_BIND_SERVICE = 10;
constexpr int CAP_NET_BROADCAST = 11;
constexpr int CAP_NET_ADMIN = 12;
constexpr int CAP_NET_RAW = 13;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_IPC_OWNER = 15;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_LEASE = 28;
constexpr int CAP_SETFCAP = 31;
constexpr int CAP_MAC_OVERRIDE = 32;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_WAKE_ALARM = 35;
constexpr int CAP_PERFMON = 38;
constexpr int CAP_CHECKPOINT_RESTORE = 40;
constexpr int CAP_LAST_CAP = 40;
constexpr kernel_cap_t CAP_VALID_MASK = (kernel_cap_t(1) << (CAP_LAST_CAP + 1)) - 1;
constexpr kernel_cap_t CAP_FULL_SET = CAP_VALID_MASK;
constexpr kernel_cap_t CAP_EMPTY_SET = 0;
// What changes of the file-system uid move: capabilities 0 to 4, 9, 27 and 32.
constexpr kernel_cap_t CAP_FS_SET = 0x0800021full | (kernel_cap_t(1) << CAP_MAC_OVERRIDE);

// Check options for the common module.
constexpr unsigned int CAP_OPT_NONE = 0;
constexpr unsigned int CAP_OPT_NOAUDIT = 2;
constexpr unsigned int CAP_OPT_INSETID = 4;

// Securebits (each lock the bit above its base).
constexpr u32 SECBIT_NOROOT = 0x001;
constexpr u32 SECBIT_NOROOT_LOCKED = 0x002;
constexpr u32 SECBIT_NO_SETUID_FIXUP = 0x004;
constexpr u32 SECBIT_NO_SETUID_FIXUP_LOCKED = 0x008;
constexpr u32 SECBIT_KEEP_CAPS = 0x010;
constexpr u32 SECBIT_KEEP_CAPS_LOCKED = 0x020;
constexpr u32 SECBIT_NO_CAP_AMBIENT_RAISE = 0x040;
constexpr u32 SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED = 0x080;

// Kinds of user-id change (cap_task_fix_setuid).
constexpr int LSM_SETID_ID = 1;  // setuid
constexpr int LSM_SETID_RE = 2;  // setreuid
constexpr int LSM_SETID_RES = 4; // setresuid
constexpr int LSM_SETID_FS = 8;  // setfsuid

// Whether file capabilities take effect (1 unless "no_file_caps" was given).
extern int file_caps_enabled;

constexpr bool cap_raised(kernel_cap_t set, int cap) { return (set >> cap) & 1; }
constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }
constexpr bool cap_issubset(kernel_cap_t a, kernel_cap_t set) { return !(a & ~set); }

// ---- the checks (kernel/capability.cpp) -------------------------------------------------------

// For the caller's subjective credentials; a success marks the caller as having used privilege
// (PF_SUPERPRIV).  A capability above 40 is a fatal programming error.
bool ns_capable(user_namespace *ns, int cap);
bool ns_capable_noaudit(user_namespace *ns, int cap);
bool ns_capable_setid(user_namespace *ns, int cap);
bool capable(int cap);
// The capability in the caller's namespace, where the inode's owner and group (seen through the
// mount's mapping) are both mapped (fs/namei.cpp).
bool privileged_wrt_inode_uidgid(user_namespace *ns, mnt_idmap *idmap, const inode *inode);
bool capable_wrt_inode_uidgid(mnt_idmap *idmap, const inode *inode, int cap);
// On the credentials the file was opened with; a capability above 40 warns and is false.
bool file_ns_capable(const file *file, user_namespace *ns, int cap);
// On a task's objective credentials, without the mark.
bool has_ns_capability(task_struct *t, user_namespace *ns, int cap);
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap);
bool has_capability(task_struct *t, int cap);
bool has_capability_noaudit(task_struct *t, int cap);
// Whether the task's recorded tracer credentials (none: true) held CAP_SYS_PTRACE in ns.
bool ptracer_capable(task_struct *tsk, user_namespace *ns);

long sys_capget(cap_user_header *header, cap_user_data *dataptr);
long sys_capset(cap_user_header *header, const cap_user_data *data);
long sys_capget(const pt_regs *regs);
long sys_capset(const pt_regs *regs);

// ---- the common capability rules (security/commoncap.cpp) ------------------------------------

// 0 when c holds cap in targ_ns, else -EPERM; the options do not change the answer.
int cap_capable(const cred *c, user_namespace *targ_ns, int cap, unsigned int opts);
// A mapping at addr: 0 at or above mmap_min_addr; below it 0 only with CAP_SYS_RAWIO, else -EPERM.
int cap_mmap_addr(unsigned long addr);
// The target's three sets (read under RCU); 0.
int cap_capget(const task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted);
// Checks and stores a capset change on new credentials: 0 or -EPERM.
int cap_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable,
               const kernel_cap_t *permitted);
// Capability adjustment of a user-id change of the given kind: 0 or -EINVAL.
int cap_task_fix_setuid(cred *new_cred, const cred *old, int flags);
// The safe-nice rule: 0 when p's permitted set is within the caller's, or the caller holds
// CAP_SYS_NICE in p's user namespace; else -EPERM.
int cap_task_setscheduler(task_struct *p);
int cap_task_setioprio(task_struct *p, int ioprio);
int cap_task_setnice(task_struct *p, int nice);
// The capability options of prctl (keep-capabilities, the bounding set, securebits, the
// ambient set; security/commoncap_prctl.cpp): the option's result, or -ENOSYS for any other
// option.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
// Tracing rights by capabilities: mode bit 0x08 compares the caller's effective set, else its
// permitted set, with the child's permitted set: 0 or -EPERM.
int cap_ptrace_access_check(task_struct *child, unsigned int mode);
int cap_ptrace_traceme(task_struct *parent);
// Setting the time needs CAP_SYS_TIME: 0 or -EPERM.
struct timespec64;
struct timezone;
int cap_settime(const timespec64 *ts, const timezone *tz);

// ---- the capability rules over extended attributes (security/commoncap_xattr.cpp) -------------

// Privilege removal before a write: 1 when the file carries file capabilities that a write
// must remove, else 0 (or a negative error); the removal itself: 0 or a negative error.
struct dentry;
int cap_inode_need_killpriv(dentry *dentry);
int cap_inode_killpriv(mnt_idmap *idmap, dentry *dentry);
// The extended-attribute checks: "security." names other than "security.capability" need
// CAP_SYS_ADMIN in the file system's namespace; removing the capability record needs
// CAP_SETFCAP over the inode.  0 or -EPERM (-EINVAL without an inode).
int cap_inode_setxattr(dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_inode_removexattr(mnt_idmap *idmap, dentry *dentry, const char *name);
// "security.capability" as the caller's namespace sees it (name is the suffix): its size, and
// a new copy in *buffer when alloc is set; -EOPNOTSUPP for other names, -EINVAL for a
// malformed record or an inode without a dentry, -EOVERFLOW when it cannot be shown.
int cap_inode_getsecurity(mnt_idmap *idmap, inode *inode, const char *name, void **buffer, bool alloc);
// Checks a capability record being written and rewrites it for the file system's namespace
// (*value may become a new allocation, freed by the caller): the size to store, -EINVAL,
// -EPERM or -ENOMEM.
int cap_convert_nscap(mnt_idmap *idmap, dentry *dentry, const void **value, size_t size);

constexpr unsigned int PTRACE_MODE_FSCREDS = 0x08;

} // namespace vorel

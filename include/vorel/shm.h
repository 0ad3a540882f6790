// System V shared-memory segments (ipc/shm.cpp): tmpfs-backed segments attached into address
// spaces, and the system calls 395 to 398.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct task_struct;
struct ipc_namespace;

long ksys_shmget(int key, size_t size, int shmflg);
// Attaches with the address aligned to shmlba: 0 with the address in *raddr, or an error.
long do_shmat(int shmid, unsigned long shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba);
long ksys_shmdt(unsigned long shmaddr);
long ksys_shmctl(int shmid, int cmd, void *buf, int version);
// The multiplexer's form: the record version from the command's bit 0x100.
long ksys_old_shmctl(int shmid, int cmd, void *buf);

long sys_shmget(const pt_regs *regs);
long sys_shmat(const pt_regs *regs);
long sys_shmdt(const pt_regs *regs);
long sys_shmctl(const pt_regs *regs);

// The multiplexed call (117) and its kernel form.
long ksys_ipc(unsigned call, int first, unsigned long second, unsigned long third, void *ptr, long fifth);
long sys_ipc(const pt_regs *regs);

// At exit: the segments the task created become orphans, or are destroyed when
// "shm_rmid_forced" is set and they are not attached.
void exit_shm(task_struct *task);
// Before the task leaves its IPC namespace: applies its undo records (exit_sem) and makes the
// segments it created orphans, as they stay in the namespace left.
void ipc_leave_namespace(task_struct *task);
// Destroys every unattached orphan segment ("shm_rmid_forced" set to non-zero).
void shm_destroy_orphaned(ipc_namespace *ns);
int shm_init_ns(ipc_namespace *ns);
void shm_exit_ns(ipc_namespace *ns);
// Boot: "sysvipc/shm".
void shm_init();

} // namespace vorel

// System V semaphore arrays (ipc/sem.cpp): arrays of counters changed atomically by vectors of
// operations, with sleeping until a whole vector applies, undo adjustments applied at exit,
// and the system calls 393, 394 and 420.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct task_struct;
struct ipc_namespace;
struct timespec64;
struct sembuf_k;

// A task's undo records, shared by the threads made with CLONE_SHARE_SEMUNDO.
struct sem_undo_list;

// At fork: with CLONE_SHARE_SEMUNDO the child shares the parent's undo list (made if needed),
// else it has none.  0 or -ENOMEM.
int copy_semundo(u64 clone_flags, task_struct *tsk);
// At exit: applies and frees the task's undo records once no other thread shares them.
void exit_sem(task_struct *tsk);

long ksys_semget(int key, int nsems, int semflg);
long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg, int version);
// The multiplexer's form: the record version from the command's bit 0x100.
long ksys_old_semctl(int semid, int semnum, int cmd, unsigned long arg);
// An operation vector from user memory, with an optional timeout in kernel memory.
long do_semtimedop(int semid, const void *tsops, unsigned nsops, const timespec64 *timeout);
// With the timeout in user memory (null: none), in the 64-bit or the old 32-bit layout.
long ksys_semtimedop(int semid, const void *tsops, unsigned nsops, const void *timeout);
long compat_ksys_semtimedop(int semid, const void *tsops, unsigned nsops, const void *timeout);

long sys_semget(const pt_regs *regs);
long sys_semctl(const pt_regs *regs);
long sys_semtimedop(const pt_regs *regs);

int sem_init_ns(ipc_namespace *ns);
void sem_exit_ns(ipc_namespace *ns);
// Boot: "sysvipc/sem".
void sem_init();

} // namespace vorel

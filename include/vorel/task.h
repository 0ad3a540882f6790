// Making and ending tasks (kernel/fork.cpp): creation by copy_process and kernel_clone and
// their entries (the fork, vfork, clone, clone3 and set_tid_address calls, kernel threads,
// user-mode threads, idle and I/O threads), the task and stack lifetime, the global task
// counters and the "threads-max" limit, the process-tree walk, and the address-space
// references taken and dropped at fork, exec and exit.
#pragma once

#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>

namespace vorel {

struct pt_regs;
struct ctl_table;
struct user_namespace;
struct pid;

// The task lock: guards the task's resource pointers (fs, files, nsproxy, the address space's
// switch) for readers of another task.
inline void task_lock(task_struct *p) { spin_lock(&p->alloc_lock); }
inline void task_unlock(task_struct *p) { spin_unlock(&p->alloc_lock); }

// Guards the global task list, the process tree and the pid links for writers (readers walk
// them under RCU).
extern rwlock_t tasklist_lock;

// Global counters and limits: the thread limit ("threads-max"), tasks with a non-zero pid,
// thread-group leaders, successful forks since boot.
extern int max_threads;
extern int nr_threads;
extern int process_count;
extern unsigned long total_forks;
inline int nr_processes() { return process_count; }

// Start-up, in this order: the stack cache's hot-unplug step; the task cache, the thread limit
// and the boot task's and initial user namespace's limits derived from it; the caches of
// signal records, handler tables, address spaces and namespace proxies.
void thread_stack_cache_init();
void fork_init();
void proc_caches_init();
// The thread limit for a number of free pages: the memory of 8 stacks of 8 KiB per thread,
// within 20 .. 1073741823.
int calc_max_threads(u64 nr_pages);
// "threads-max" (mode 0644, 1 to 1073741823).
extern const ctl_table fork_sysctl_table[];
extern const unsigned int fork_sysctl_table_size;

// ---- creation ---------------------------------------------------------------------------------

// The new task (stopped, in the scheduler's new state) or an error pointer.  pid is null except
// for the boot-time idle tasks (the initial pid record: no pid is allocated and the task is not
// linked into the tree); trace is the ptrace event to report (0 for none); node a memory node
// or -1.
task_struct *copy_process(pid *pid, int trace, int node, kargs *args);
// copy_process and the start of the child: its pid number in the caller's pid namespace, or a
// negative error.
int kernel_clone(kargs *args);
// A kernel task running fn(arg), named name (cut to 15 characters), with a kernel-thread
// record; flags are clone flags with the exit signal in the low byte.  The pid, or a negative
// error.
int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
// A user task that starts by running fn(arg) in the kernel (the first user process and the
// user-mode helpers): the pid, or a negative error.
int user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
// The boot-time idle task of a CPU: pid 0, not linked into the tree.
task_struct *fork_idle(int cpu);
// A thread of the caller's process for I/O work, not yet started (the caller wakes it).
task_struct *create_io_thread(int (*fn)(void *), void *arg, int node);

// The system calls, on their arguments and on the caller's register block.
long sys_fork();
long sys_vfork();
long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, unsigned long tls,
               int *child_tidptr);
long sys_clone3(const void *uargs, size_t size);
long sys_set_tid_address(int *tidptr);
long sys_fork(const pt_regs *regs);
long sys_vfork(const pt_regs *regs);
long sys_clone(const pt_regs *regs);
long sys_clone3(const pt_regs *regs);
long sys_set_tid_address(const pt_regs *regs);

// The size of the clone3 record and its versions.
constexpr size_t CLONE_ARGS_SIZE_VER0 = 64;
constexpr size_t CLONE_ARGS_SIZE_VER1 = 80;
constexpr size_t CLONE_ARGS_SIZE_VER2 = 88;
// clone3's checks of the user's record and its copy into the request (set_tid into the caller's
// array of at least 32 ids): 0 or -EINVAL, -E2BIG, -EFAULT.
int copy_clone_args_from_user(kargs *args, int *set_tid, const void *uargs, size_t size);

// ---- the process tree -----------------------------------------------------------------------

// Walks the descendants of top depth first under the task-list read lock: the visitor's result
// below 0 stops, above 0 descends into that child's children, 0 goes on to the next sibling.
void walk_process_tree(task_struct *top, int (*visitor)(task_struct *, void *), void *data);

// ---- task and stack lifetime -----------------------------------------------------------------

// The last usage reference went: the credentials and the signal record go, then free_task.
void __put_task_struct(task_struct *tsk);
// Frees a task whose stack is gone: its user CPU mask, its kernel-thread record and the record.
void free_task(task_struct *tsk);
// The stack's references: put_task_stack (asm/stacktrace.h) drops one; the last puts the stack
// of the dead task into the two-slot cache, or frees it after a grace period.  The stack
// statistics are lowered at exit (or when creation fails after they were raised).
void exit_task_stack_account(task_struct *tsk);
// Empties the stack cache (the hot-unplug step "fork:vm_stack_cache").
int free_vm_stack_cache(unsigned int cpu);
// The two slots of the stack cache (null: empty), for the release rules' checks.
void *thread_stack_cache_slot(unsigned slot);

// ---- address spaces ------------------------------------------------------------------------

// mm_init sets a record up for the owner: an empty area tree, one user and one record
// reference, zero counters, the flags from the current address space (or the defaults), a page
// directory with the boot directory's kernel half, an MMU context and the owning namespace;
// null when the directory or the context cannot be had.  mm_alloc gives a zeroed record through
// mm_init, or null.
mm_struct *mm_init(mm_struct *mm, task_struct *p, user_namespace *user_ns);
mm_struct *mm_alloc();
// Drops a user; the last tears the mappings down and drops the record reference (mmdrop,
// mm_types.h; the last of those frees it through __mmdrop).  mmput_async runs the teardown from
// the system workqueue.
void mmput(mm_struct *mm);
void mmput_async(mm_struct *mm);
// The task's address space with a user reference (null for a kernel thread).
mm_struct *get_task_mm(task_struct *task);
// The task's address space with a user reference for an access in mode (PTRACE_MODE_ bits): an
// error pointer (-ESRCH without one, -EACCES refused, or the lock's interruption), never null.
mm_struct *mm_access(task_struct *task, unsigned int mode);
// The executable file of an address space.  set_mm_exe_file denies writes to the new file
// (-EACCES while it is open for writing) and releases the old one; get_mm_exe_file and
// get_task_exe_file (null for a kernel thread) return it with a reference; dup_mm_exe_file
// gives a copied address space its parent's; replace_mm_exe_file refuses while an area of mm
// still maps the old file (-EBUSY).
int set_mm_exe_file(mm_struct *mm, struct file *new_exe_file);
int replace_mm_exe_file(mm_struct *mm, struct file *new_exe_file);
struct file *get_mm_exe_file(mm_struct *mm);
struct file *get_task_exe_file(task_struct *task);
void dup_mm_exe_file(mm_struct *mm, mm_struct *oldmm);
// At exit and exec: clears and wakes the child-tid word when others still use the address
// space, and completes a vfork parent's wait.
void mm_release(task_struct *tsk, mm_struct *mm);
void exit_mm_release(task_struct *tsk, mm_struct *mm);
void exec_mm_release(task_struct *tsk, mm_struct *mm);

// do_exit (signal.h) ends the current task with the exit code.

} // namespace vorel

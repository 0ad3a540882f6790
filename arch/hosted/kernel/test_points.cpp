// The hosted test points' state (see asm/test_points.h).
#include <asm/io.h>
#include <asm/test_points.h>

namespace vorel {

// A null initializer is a constant one, so these pointers are null before any constructor runs.
// They last as long as the process: hosted_light_init sets the current task and MSR for a test but
// touches none of them, so an installed hook stays until something stores another value.
void (*hosted_prb_cas_hook)(const char *field) = nullptr;
void (*hosted_maple_write_hook)(const char *step) = nullptr;
void (*hosted_kthread_create_hook)(const char *where) = nullptr;
void (*hosted_seqcount_hook)(const void *seqcount, bool retry) = nullptr;
void (*hosted_syscall_handler_hook)(unsigned long nr) = nullptr;
int (*hosted_request_module)(const char *name, bool wait) = nullptr;
u8 (*hosted_legacy_inb)(unsigned long port) = nullptr;
// The value comes before the port. Swapped integer arguments still compile, and a port of 0x3f8
// would narrow to the value 0xf8.
void (*hosted_legacy_outb)(u8 value, unsigned long port) = nullptr;
void (*hosted_pte_alloc_hook)(mm_struct *mm, u32 *pmd) = nullptr;
void (*hosted_switch_mm_hook)(mm_struct *prev, mm_struct *next, task_struct *tsk) = nullptr;
void (*hosted_filemap_hook)(const char *step, folio *f, u32 gfp) = nullptr;
void (*hosted_task_work_cancel_hook)() = nullptr;
int (*hosted_fork_fault_hook)(const char *step) = nullptr;
void (*hosted_ctime_cas_hook)(inode *inode) = nullptr;
void (*hosted_fault_hook)(const char *step, vm_fault *vmf, folio *f) = nullptr;

} // namespace vorel

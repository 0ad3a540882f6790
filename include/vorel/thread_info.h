// Thread flags of a task (the bits are in asm/thread_info.h), set and cleared atomically
// because interrupt handlers set them on the running task.
#pragma once

#include <vorel/bitops.h>
#include <vorel/sched.h>

namespace vorel {

__always_inline volatile unsigned long *tsk_flags_word(task_struct *t) { return &t->thread_info.flags; }

__always_inline void set_tsk_thread_flag(task_struct *t, unsigned f) { set_bit(f, tsk_flags_word(t)); }
__always_inline void clear_tsk_thread_flag(task_struct *t, unsigned f) { clear_bit(f, tsk_flags_word(t)); }
__always_inline bool test_tsk_thread_flag(task_struct *t, unsigned f) { return test_bit(f, tsk_flags_word(t)); }
__always_inline bool test_and_set_tsk_thread_flag(task_struct *t, unsigned f) { return test_and_set_bit(f, tsk_flags_word(t)); }
__always_inline bool test_and_clear_tsk_thread_flag(task_struct *t, unsigned f) { return test_and_clear_bit(f, tsk_flags_word(t)); }

__always_inline void set_thread_flag(unsigned f) { set_tsk_thread_flag(current, f); }
__always_inline void clear_thread_flag(unsigned f) { clear_tsk_thread_flag(current, f); }
__always_inline bool test_thread_flag(unsigned f) { return test_tsk_thread_flag(current, f); }
__always_inline bool test_and_clear_thread_flag(unsigned f) { return test_and_clear_tsk_thread_flag(current, f); }
__always_inline unsigned long read_thread_flags() { return READ_ONCE(current->thread_info.flags); }

// The out-of-memory killer marks its victims with the memory-die flag.
__always_inline bool current_is_oom_victim() { return test_thread_flag(tif_memdie); }

// Only need-resched preempts the kernel; the lazy bit waits for the return to user space.
__always_inline bool need_resched() { return test_thread_flag(tif_need_resched); }

} // namespace vorel

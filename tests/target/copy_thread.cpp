// copy_thread's kernel-thread layout on the console's processor: the same body as the host
// test of the hosted layer (tests/shared/copy_thread_layout.h).
#include "ttest.h"

#include <tests/shared/copy_thread_layout.h>

using namespace vorel;

// The first routines are the kernel's entry code; this program only takes their addresses.
static int thread_fn(void *) { return 0; }

alignas(0x4000) static u8 stack[0x2000];
static task_struct task;

extern "C" int tt_main()
{
    task.stack = stack;
    layout_check::kernel_thread_layout(&task, thread_fn, reinterpret_cast<void *>(0x1234),
                                       [](auto got, auto want, const char *what) {
                                           if (!(got == want))
                                               tt::fail_eq(__FILE__, __LINE__, what, (unsigned long long)got,
                                                           (unsigned long long)want);
                                           tt::checks++;
                                       });
    TT_EQ(task.thread.ksp, reinterpret_cast<unsigned long>(stack) + 0x1ff0 - 192);
    return 0;
}

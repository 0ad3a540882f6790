// Where the current task's kernel stack lies.
#include <asm/thread_info.h>
#include <vorel/sched.h>

namespace vorel {

bool object_is_on_stack(const void *obj)
{
    const char *stack = static_cast<const char *>(current->stack);
    const char *p = static_cast<const char *>(obj);
    return p >= stack && p < stack + THREAD_SIZE;
}

} // namespace vorel

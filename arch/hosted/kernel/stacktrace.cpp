// The frame chain the stack dump walks, in the hosted build.  The kernel is compiled with frame
// pointers: each i386 frame starts with the caller's frame pointer and the return address,
// the same two words (back chain, saved return address) the console's frames start with, so
// the console's walk (arch/powerpc/kernel/stacktrace.cpp) reads them as they are.
#include <asm/stack.h>

namespace vorel {

__attribute__((noinline)) unsigned long current_stack_frame()
{
    // This function's own frame links to its caller's, whose first word is the back chain.
    auto *own = static_cast<unsigned long *>(__builtin_frame_address(0));
    auto *caller = reinterpret_cast<unsigned long *>(own[0]);
    return caller ? caller[0] : 0;
}

} // namespace vorel

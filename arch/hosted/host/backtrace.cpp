// Return addresses of the calling host thread's frames, for the hosted stack dump.
#include <execinfo.h>

namespace vorel {

int hosted_backtrace(unsigned long *pcs, int max)
{
    void *frames[64];
    if (max > 64)
        max = 64;
    int n = backtrace(frames, max);
    for (int i = 0; i < n; i++)
        pcs[i] = reinterpret_cast<unsigned long>(frames[i]);
    return n;
}

} // namespace vorel

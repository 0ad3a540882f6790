// The hosted layer's access to the host system: diagnostic output and ending the process.
// Kernel-side code reaches the host only through these functions.
#include <cstdlib>
#include <unistd.h>

#include <hosted/hostio.h>

namespace vorel {

void hosted_write_stderr(const char *s, unsigned long n)
{
    while (n > 0) {
        ssize_t w = ::write(2, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<unsigned long>(w);
    }
}

void hosted_abort() { std::abort(); }

} // namespace vorel

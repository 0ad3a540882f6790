// Which addresses the kernel's fault-tolerant reads may touch.
#include <asm/layout.h>
#include <vorel/uaccess_nofault.h>

namespace vorel {

// Only kernel addresses: user memory is read with the user-copy forms.
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t)
{
    return reinterpret_cast<unsigned long>(unsafe_src) >= user_addr_limit;
}

} // namespace vorel

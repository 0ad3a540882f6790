// Included once by each test program that needs them: stand-ins of services that other parts of the kernel provide: the
// heap allocator and its string copies, the user-memory copies, a task's command line and a
// file's path.  They are weak: the kernel's own take over when they are linked.
#include <cstdlib>
#include <cstring>

#include <tests/shared/service_standins.h>

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/string_helpers.h>

namespace standins {
static char fault_page[1];
// Recognised by this exact address: a copy from or to user_fault + 1 does not fault.
const char *const user_fault = fault_page;
int fail_allocs_after = -1;
bool fail_allocs = false;
int live_allocations = 0;
std::string task_cmdline;
std::string file_path_text;
bool file_path_too_long = false;

static bool alloc_fails()
{
    if (fail_allocs)
        return true;
    // With 3, two allocations succeed, the third fails and the counter goes to -1, so later ones
    // succeed again. While fail_allocs is set the counter does not move.
    if (fail_allocs_after > 0 && --fail_allocs_after == 0) {
        fail_allocs_after = -1;
        return true;
    }
    return false;
}
} // namespace standins

namespace vorel {
#define WEAK __attribute__((weak))
WEAK void *kmalloc(size_t size, gfp_t flags)
{
    if (standins::alloc_fails())
        return nullptr;
    // A zero size still gets one real byte, so the result can be told from a failure and passed to
    // kfree.
    void *p = size ? ::malloc(size) : ::malloc(1);
    if (p && (flags & __GFP_ZERO))
        ::memset(p, 0, size);
    standins::live_allocations++;
    return p;
}
WEAK void kfree(const void *p)
{
    // Null and small marker values up to 16 are neither freed nor counted.
    if (reinterpret_cast<uintptr_t>(p) <= 16)
        return;
    standins::live_allocations--;
    ::free(const_cast<void *>(p));
}
WEAK char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
    auto *p = static_cast<char *>(kmalloc(len + 1, gfp));
    if (p) {
        ::memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}
WEAK char *kstrndup(const char *s, size_t max, gfp_t gfp) { return s ? kmemdup_nul(s, ::strnlen(s, max), gfp) : nullptr; }
WEAK char *kstrdup(const char *s, gfp_t gfp) { return s ? kmemdup_nul(s, ::strlen(s), gfp) : nullptr; }
// Returns the number of bytes not copied: n on a fault, 0 on success, with no partial copy.
WEAK unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
    if (from == standins::user_fault)
        return n;
    ::memcpy(to, from, n);
    return 0;
}
WEAK unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
    if (to == standins::user_fault)
        return n;
    ::memcpy(to, from, n);
    return 0;
}
WEAK void *memdup_user_nul(const void *src, size_t len)
{
    auto *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (_copy_from_user(p, src, len)) {
        // Keeps live_allocations balanced on the fault path; callers get an error pointer here,
        // not null.
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    p[len] = '\0';
    return p;
}
WEAK int get_cmdline(task_struct *, char *buffer, int buflen)
{
    // Longer text is cut and no NUL is added, so the caller must go by the returned length.
    int n = int(standins::task_cmdline.size()) < buflen ? int(standins::task_cmdline.size()) : buflen;
    ::memcpy(buffer, standins::task_cmdline.data(), size_t(n));
    return n;
}
WEAK char *file_path(file *, char *buf, int buflen)
{
    if (standins::file_path_too_long || int(standins::file_path_text.size()) + 1 > buflen)
        return ERR_PTR<char>(-ENAMETOOLONG);
    // The text sits at the end of the buffer, so the result is not always buf: with buflen 16 and
    // "/tmp/a", p is buf + 9 and the NUL lands in buf[15].
    char *p = buf + buflen - standins::file_path_text.size() - 1;
    ::strcpy(p, standins::file_path_text.c_str());
    return p;
}
} // namespace vorel

// The strict conversions on text in user memory (writes to sysfs, proc and debug files).  At
// most a type-dependent number of bytes is copied into a stack buffer (longer text is cut
// silently), terminated and parsed.  Needs the user-memory copy routines.
#include <vorel/uaccess.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>

namespace vorel {


template <size_t Cap> struct user_text {
    char buf[Cap + 1];
    int fetch(const char *s, size_t count)
    {
        count = count < Cap ? count : Cap;
        if (_copy_from_user(buf, s, count))
            return -EFAULT;
        buf[count] = '\0';
        return 0;
    }
};

#define KSTRTO_FROM_USER(name, type, cap)                                                          \
    int name##_from_user(const char *s, size_t count, unsigned int base, type *res)                \
    {                                                                                              \
        user_text<cap> t;                                                                          \
        int rv = t.fetch(s, count);                                                                \
        return rv ? rv : name(t.buf, base, res);                                                   \
    }

KSTRTO_FROM_USER(kstrtoull, unsigned long long, 66)
KSTRTO_FROM_USER(kstrtoll, long long, 66)
KSTRTO_FROM_USER(kstrtoul, unsigned long, 34)
KSTRTO_FROM_USER(kstrtol, long, 34)
KSTRTO_FROM_USER(kstrtouint, unsigned int, 34)
KSTRTO_FROM_USER(kstrtoint, int, 34)
KSTRTO_FROM_USER(kstrtou16, u16, 18)
KSTRTO_FROM_USER(kstrtos16, s16, 18)
KSTRTO_FROM_USER(kstrtou8, u8, 10)
KSTRTO_FROM_USER(kstrtos8, s8, 10)

int kstrtobool_from_user(const char *s, size_t count, bool *res)
{
    user_text<3> t;
    int rv = t.fetch(s, count);
    return rv ? rv : kstrtobool(t.buf, res);
}

} // namespace vorel

// The check of an I/O priority a caller asks for.
#include <vorel/ioprio.h>

#include <vorel/capability.h>
#include <vorel/errno.h>

namespace vorel {

int ioprio_check_cap(int ioprio)
{
    u16 value = u16(ioprio);
    switch (ioprio_class_of(value)) {
    case IOPRIO_CLASS_RT_V:
        if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE))
            return -EPERM;
        return 0;
    case IOPRIO_CLASS_BE_V:
    case IOPRIO_CLASS_IDLE_V:
        return 0;
    case IOPRIO_CLASS_NONE_V:
        // No class takes no level (the low 3 bits).
        return (value & 0x7) ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

} // namespace vorel

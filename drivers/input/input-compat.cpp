// The copies of event device records between user and kernel memory: the 16-byte event
// record in both directions and the force-feedback effect record inward.
#include <vorel/errno.h>
#include <vorel/input.h>
#include <vorel/uaccess.h>

namespace vorel {

int input_event_from_user(const char *buffer, input_event_record *event)
{
    return copy_from_user(event, buffer, sizeof(*event)) ? -EFAULT : 0;
}

int input_event_to_user(char *buffer, const input_event_record *event)
{
    return copy_to_user(buffer, event, sizeof(*event)) ? -EFAULT : 0;
}

int input_ff_effect_from_user(const char *buffer, size_t size, void *effect)
{
    if (size != INPUT_FF_EFFECT_SIZE)
        return -EINVAL;
    return copy_from_user(effect, buffer, INPUT_FF_EFFECT_SIZE) ? -EFAULT : 0;
}

} // namespace vorel

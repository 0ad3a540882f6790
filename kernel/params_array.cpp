// The array parameter type: comma-separated elements of one element type.  Kept apart from
// the other types because reading an array needs a scratch page from the allocator.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Arrays: comma-separated elements, each given to the element type with a descriptor that
// carries the array's name and level and the element's address.
static int param_array_set(const char *val, const kernel_param *kp)
{
    const kparam_array *arr = static_cast<const kparam_array *>(kp->target);
    unsigned int temp_num;
    unsigned int *num = arr->count_out ? arr->count_out : &temp_num;
    kernel_param p = *kp;
    char *v = const_cast<char *>(val);
    char save;

    if (!val)
        return -EINVAL;
    p.target = arr->elements;
    *num = 0;
    do {
        if (*num == arr->max) {
            pr_err("%s: can only take %i arguments\n", kp->name, int(arr->max));
            return -EINVAL;
        }
        size_t len = strcspn(v, ",");
        // The element stays cut out: setters may keep pointing into the text.
        save = v[len];
        v[len] = '\0';
        BUG_ON(!kernel_param_locked(kp->owner));
        int ret = arr->ops->set(v, &p);
        if (ret != 0)
            return ret;
        p.target = static_cast<u8 *>(p.target) + arr->element_size;
        v += len + 1;
        (*num)++;
    } while (save == ',');
    return 0;
}

static unsigned int param_array_count(const kparam_array *arr)
{
    return arr->count_out ? *arr->count_out : arr->max;
}

// Each element's getter ends with a newline, which the next element turns into a comma.  A
// getter may fill a whole page, so each element is formatted into a scratch page and only what
// still fits in the caller's page is copied; the output stops there.
static int param_array_get(char *buffer, const kernel_param *kp)
{
    const kparam_array *arr = static_cast<const kparam_array *>(kp->target);
    kernel_param p = *kp;
    size_t off = 0;

    char *scratch = static_cast<char *>(kmalloc(KPARAM_GET_BUF, GFP_KERNEL));
    if (!scratch)
        return -ENOMEM;
    for (unsigned int i = 0; i < param_array_count(arr); i++) {
        if (i && off)
            buffer[off - 1] = ',';
        p.target = static_cast<u8 *>(arr->elements) + arr->element_size * i;
        BUG_ON(!kernel_param_locked(p.owner));
        int ret = arr->ops->get(scratch, &p);
        if (ret < 0) {
            kfree(scratch);
            return ret;
        }
        size_t room = KPARAM_GET_BUF - 1 - off;
        size_t len = min(size_t(ret), room);
        memcpy(buffer + off, scratch, len);
        off += len;
        if (len < size_t(ret))
            break;
    }
    kfree(scratch);
    buffer[off] = '\0';
    return int(off);
}

static void param_array_free(void *arg)
{
    const kparam_array *arr = static_cast<const kparam_array *>(arg);
    if (!arr->ops->free)
        return;
    for (unsigned int i = 0; i < param_array_count(arr); i++)
        arr->ops->free(static_cast<u8 *>(arr->elements) + arr->element_size * i);
}

const kernel_param_ops param_array_ops = {
    .flags = 0, .set = param_array_set, .get = param_array_get, .free = param_array_free};

} // namespace vorel

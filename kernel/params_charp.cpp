// The charp parameter type: a pointer to a text.  Before the slab allocator runs the variable
// points into the command line; afterwards each value is a heap copy, remembered in one list so
// that a replaced value is freed if and only if this code allocated it.
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// Memory core: true once kmalloc works.
bool slab_is_available();

struct charp_allocation {
    list_head list;
    char text[];
};

constinit static LIST_HEAD(charp_allocations);
static DEFINE_SPINLOCK(charp_lock);

static void *kmalloc_parameter(size_t size)
{
    auto *p = static_cast<charp_allocation *>(kmalloc(sizeof(charp_allocation) + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    spin_lock(&charp_lock);
    list_add(&p->list, &charp_allocations);
    spin_unlock(&charp_lock);
    return p->text;
}

// Frees a value only when it is one of ours (not a pointer into the command line).
static void maybe_kfree_parameter(void *param)
{
    charp_allocation *found = nullptr;

    spin_lock(&charp_lock);
    for (auto *p : list_entries(&charp_allocations, &charp_allocation::list)) {
        if (p->text == param) {
            list_del(&p->list);
            found = p;
            break;
        }
    }
    spin_unlock(&charp_lock);
    kfree(found);
}

int param_set_charp(const char *val, const kernel_param *kp)
{
    char **var = static_cast<char **>(kp->target);

    if (!val)
        return -EINVAL;
    size_t len = strnlen(val, KPARAM_CHARP_MAX + 1);
    if (len == KPARAM_CHARP_MAX + 1) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }

    maybe_kfree_parameter(*var);
    if (slab_is_available()) {
        *var = static_cast<char *>(kmalloc_parameter(len + 1));
        if (!*var)
            return -ENOMEM;
        strcpy(*var, val);
    } else {
        *var = const_cast<char *>(val);
    }
    return 0;
}

int param_get_charp(char *buffer, const kernel_param *kp)
{
    return scnprintf(buffer, KPARAM_GET_BUF, "%s\n", *static_cast<char **>(kp->target));
}

void param_free_charp(void *arg) { maybe_kfree_parameter(*static_cast<char **>(arg)); }

const kernel_param_ops param_ops_charp = {
    .flags = 0, .set = param_set_charp, .get = param_get_charp, .free = param_free_charp};

} // namespace vorel

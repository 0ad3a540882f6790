// Grouping of processors for queue mapping (see group_cpus.h).
#include <vorel/group_cpus.h>

#include <vorel/slab.h>

namespace vorel {

cpumask *group_cpus_evenly(unsigned int numgrps, unsigned int *nummasks)
{
    if (!numgrps)
        return nullptr;
    auto *masks = static_cast<cpumask *>(kcalloc(numgrps, sizeof(cpumask), GFP_KERNEL));
    if (!masks)
        return nullptr;
    cpumask_copy(&masks[0], cpu_possible_mask);
    *nummasks = 1;
    return masks;
}

} // namespace vorel

// Scatterlist entries and their chains (see scatterlist.h).
#include <vorel/scatterlist.h>

#include <vorel/string.h>

namespace vorel {

void sg_init_table(scatterlist *sgl, unsigned int nents)
{
    if (!nents)
        return;
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

scatterlist *sg_next(scatterlist *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (unlikely(sg_is_chain(sg)))
        sg = sg_chain_ptr(sg);
    return sg;
}

} // namespace vorel

// match_strdup: a heap copy of a match_token argument (the one extractor that allocates).
#include <vorel/parser.h>
#include <vorel/slab.h>

namespace vorel {

char *match_strdup(const substring *s)
{
    return kmemdup_nul(s->from, size_t(s->to - s->from), GFP_KERNEL);
}

} // namespace vorel

// Error sequences.  A new error after someone sampled the word bumps the counter, so every
// earlier sampler sees a change; a repeated error that nobody has seen changes nothing.
#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errseq.h>

namespace vorel {

errseq_t errseq_set(errseq_t *eseq, int err)
{
    errseq_t old = READ_ONCE(*eseq), cur;
    if (WARN(unlikely(err == 0 || u32(-err) > MAX_ERRNO), "err = %d\n", err))
        return old;
    for (;;) {
        errseq_t nw = (old & ~(MAX_ERRNO | ERRSEQ_SEEN)) | u32(-err);
        if (old & ERRSEQ_SEEN)
            nw += ERRSEQ_CTR_INC;
        if (nw == old) {
            cur = nw;
            break;
        }
        cur = cmpxchg(eseq, old, nw);
        // Done when it took, or when someone else stored the same value.
        if (likely(cur == old || cur == nw))
            break;
        old = cur;
    }
    return cur;
}

errseq_t errseq_sample(errseq_t *eseq)
{
    errseq_t old = READ_ONCE(*eseq);
    return (old & ERRSEQ_SEEN) ? old : 0;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
    errseq_t cur = READ_ONCE(*eseq);
    if (likely(cur == since))
        return 0;
    return -int(cur & MAX_ERRNO);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
    errseq_t old = READ_ONCE(*since), nw = READ_ONCE(*eseq);
    if (nw == old)
        return 0;
    // One attempt: if the word changed meanwhile, the next check reports the newer error.
    if (!(nw & ERRSEQ_SEEN))
        cmpxchg(eseq, nw, nw | ERRSEQ_SEEN);
    nw |= ERRSEQ_SEEN;
    *since = nw;
    return -int(nw & MAX_ERRNO);
}

} // namespace vorel

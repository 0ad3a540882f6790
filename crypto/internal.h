// The registry's own state and the helpers its files share: the algorithm list and its lock,
// the notifier chain, larvals, and the tear-down of instances.
#pragma once

#include <vorel/completion.h>
#include <vorel/crypto.h>
#include <vorel/crypto/algapi.h>
#include <vorel/notifier.h>
#include <vorel/rwsem.h>

namespace vorel {

// A placeholder in the algorithm list for a name being built: lookups of the name wait on it
// until the crypto manager completes it with the algorithm chosen (the adult), null (search
// again) or an error pointer.
struct crypto_larval {
    crypto_alg alg;
    crypto_alg *adult;
    ::vorel::completion completion;
    u32 mask;
};

// How long a lookup waits for a larval: 60 seconds.
constexpr unsigned long CRYPTO_LARVAL_WAIT = 60000;

extern list_head crypto_alg_list;
extern rwsem crypto_alg_sem;
extern blocking_notifier_head crypto_chain;

inline bool crypto_is_larval(const crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
inline bool crypto_is_dead(const crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
inline bool crypto_is_moribund(const crypto_alg *alg)
{
    return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}

inline crypto_alg *crypto_alg_get(crypto_alg *alg)
{
    refcount_inc(&alg->cra_refcnt);
    return alg;
}
void crypto_destroy_alg(crypto_alg *alg);
inline void crypto_alg_put(crypto_alg *alg)
{
    if (refcount_dec_and_test(&alg->cra_refcnt))
        crypto_destroy_alg(alg);
}
// Whether alg is linked into the algorithm list (the caller holds the lock).
bool crypto_alg_listed(crypto_alg *alg);

crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(crypto_larval *larval);
int crypto_probing_notify(unsigned long val, void *v);
void crypto_notify(unsigned long val, void *v);

// Registration checks (-EINVAL); a passing record's reference count is set to 1.
int crypto_check_alg(crypto_alg *alg);
// Context bytes of an untyped handle on alg.
unsigned int crypto_ctxsize(crypto_alg *alg, u32 type, u32 mask);

// Under the write lock: links alg into the list (duplicates give -EEXIST), marks it tested,
// tears down the instances built on the same-named algorithms it replaces (collected on
// algs_to_put) and sends the loaded event.
int __crypto_register_alg(crypto_alg *alg, list_head *algs_to_put);
// Under the write lock: marks dead and collects on list every instance built on alg (on the
// algorithm nalg replacing it, when given, only those whose spawns match it).
void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg);
// After the lock: drops the reference of every algorithm collected on list.
void crypto_remove_final(list_head *list);

// The crypto manager (crypto/algboss.cpp): its notifier's registration (a device initcall) and
// the self-test entry, which accepts every algorithm.
int cryptomgr_init();
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);

} // namespace vorel

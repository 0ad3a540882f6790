// The synchronous hash kind.  The descriptor holds the whole running state; for block-only
// algorithms its last block-size + 1 bytes are the interface's partial-block buffer and its
// length byte, so the algorithm only ever sees whole blocks before its finup (and, with
// FINAL_NONZERO, never an empty finup of a non-empty message).  A finished descriptor is
// cleared, as is every descriptor the interface keeps on its own stack.
#include <vorel/bug.h>
#include <vorel/crypto/hash.h>
#include <vorel/crypto/utils.h>
#include <vorel/kernel.h>
#include <vorel/memblock.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "hash.h"
#include "internal.h"

namespace vorel {

namespace {

// The flag sits on the algorithm, so every handle of it shares one layout. The buffer helpers
// below count on shash_prepare_alg having already grown descsize and statesize by block size + 1.
inline bool shash_block_only(crypto_shash *tfm) { return tfm->base.__crt_alg->cra_flags & CRYPTO_AHASH_ALG_BLOCK_ONLY; }

// The partial-block buffer of a block-only descriptor; its length byte follows it.
inline u8 *shash_desc_buf(shash_desc *desc)
{
    crypto_shash *tfm = desc->tfm;
    // With 104 bytes of algorithm state and 64-byte blocks, descsize is 169: the buffer starts at
    // 169 - 64 - 1 = 104 and the length byte is at 168.
    return static_cast<u8 *>(shash_desc_ctx(desc)) + crypto_shash_descsize(tfm) - crypto_shash_blocksize(tfm) - 1;
}
inline u8 &shash_desc_blen(shash_desc *desc)
{
    // This is the same byte that crypto_shash_finup reads and writes as buf[bs].
    return static_cast<u8 *>(shash_desc_ctx(desc))[crypto_shash_descsize(desc->tfm) - 1];
}

// Its address doubles as the mark of a keyless algorithm, which crypto_shash_alg_has_setkey
// compares against.
int shash_no_setkey(crypto_shash *, const u8 *, unsigned int) { return -ENOSYS; }
int shash_default_export_core(shash_desc *, void *) { return -ENOSYS; }
int shash_default_import_core(shash_desc *, const void *) { return -ENOSYS; }

// Runs when a handle is set up and again after a failed setkey. An algorithm with an optional key
// never gets the flag here, so it can hash before any setkey.
void shash_set_needkey(crypto_shash *tfm, shash_alg *alg)
{
    if (crypto_shash_alg_has_setkey(alg) && !(alg->halg.base.cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
        crypto_tfm_set_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
}

// Makes no key check, so callers do that first. Zeroing the length byte is enough to empty the
// buffer, since its stale bytes are not read while the length is 0.
int __crypto_shash_init(shash_desc *desc)
{
    if (shash_block_only(desc->tfm))
        shash_desc_blen(desc) = 0;
    return crypto_shash_alg(desc->tfm)->init(desc);
}

// Block-only algorithms never get this default, as shash_prepare_alg refuses them without a finup
// of their own. So update's result matters here only as an error, not as a count of leftover
// bytes.
int shash_default_finup(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    shash_alg *shash = crypto_shash_alg(desc->tfm);
    int err = shash->update(desc, data, len);
    return err < 0 ? err : shash->final(desc, out);
}

// Ends in crypto_shash_finup rather than the algorithm's own finup, so a block-only algorithm
// still gets its data split into whole blocks.
int shash_default_digest(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    int err = __crypto_shash_init(desc);
    return err ? err : crypto_shash_finup(desc, data, len, out);
}

// The size of the core state: the exported state without the interface's buffer.
unsigned int shash_core_size(crypto_shash *tfm)
{
    unsigned int ss = crypto_shash_statesize(tfm);
    return shash_block_only(tfm) ? ss - crypto_shash_blocksize(tfm) - 1 : ss;
}

// A null callback means the state is plain bytes and can be copied from the start of the
// descriptor. The interface's buffer is left out; crypto_shash_export adds it.
int __crypto_shash_export(shash_desc *desc, void *out, int (*exp)(shash_desc *, void *))
{
    if (!exp) {
        memcpy(out, shash_desc_ctx(desc), shash_core_size(desc->tfm));
        return 0;
    }
    return exp(desc, out);
}

int __crypto_shash_import(shash_desc *desc, const void *in, int (*imp)(shash_desc *, const void *))
{
    crypto_shash *tfm = desc->tfm;
    if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    // A core state carries no partial block, so the buffer must start empty. crypto_shash_import
    // puts the saved tail back afterwards.
    if (shash_block_only(tfm))
        shash_desc_blen(desc) = 0;
    if (!imp) {
        memcpy(shash_desc_ctx(desc), in, shash_core_size(tfm));
        return 0;
    }
    return imp(desc, in);
}

void crypto_shash_exit_tfm(crypto_tfm *tfm)
{
    crypto_shash *hash = __crypto_shash_cast(tfm);
    crypto_shash_alg(hash)->exit_tfm(hash);
}

int crypto_shash_init_tfm(crypto_tfm *tfm)
{
    crypto_shash *hash = __crypto_shash_cast(tfm);
    shash_alg *alg = crypto_shash_alg(hash);
    shash_set_needkey(hash, alg);
    if (alg->exit_tfm)
        tfm->exit = crypto_shash_exit_tfm;
    if (!alg->init_tfm)
        return 0;
    return alg->init_tfm(hash);
}

void crypto_shash_free_instance(crypto_instance *inst)
{
    shash_instance *shash = container_of(inst, shash_instance, s.base);
    shash->free(shash);
}

void crypto_shash_show(seq_file *m, crypto_alg *alg)
{
    shash_alg *salg = __crypto_shash_alg(alg);
    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", salg->halg.digestsize);
}

// Checks the algorithm, then fills its empty slots and sizes in place. The order matters: the
// statesize default copies descsize before the block-only growth, and the limits are tested after
// it.
int shash_prepare_alg(shash_alg *alg)
{
    crypto_alg *base = &alg->halg.base;
    // Only the matching import can read a custom export format, so one without the other is
    // refused.
    if ((alg->export_state != nullptr) != (alg->import_state != nullptr))
        return -EINVAL;
    if (!alg->init || !alg->update || (!alg->final && !alg->finup))
        return -EINVAL;
    bool block_only = base->cra_flags & CRYPTO_AHASH_ALG_BLOCK_ONLY;
    // The interface hands a block-only algorithm's last bytes to its finup.
    if (block_only && !alg->finup)
        return -EINVAL;
    // Clears the type bits, so it has to come before the shash type is set below.
    int err = hash_prepare_alg(&alg->halg);
    if (err)
        return err;
    base->cra_type = &crypto_shash_type;
    base->cra_flags |= CRYPTO_ALG_TYPE_SHASH | CRYPTO_ALG_REQ_VIRT;
    if (!alg->finup)
        alg->finup = shash_default_finup;
    if (!alg->digest)
        alg->digest = shash_default_digest;
    // Without an export function the exported state is a copy of the descriptor, so it needs the
    // same size.
    if (!alg->export_state && !alg->halg.statesize)
        alg->halg.statesize = alg->descsize;
    if (!alg->setkey)
        alg->setkey = shash_no_setkey;
    if (block_only) {
        // The algorithm's own callbacks already deal only with the core state, the buffer being
        // the interface's. They may be null, which selects the plain copy.
        alg->export_core = alg->export_state;
        alg->import_core = alg->import_state;
        // With descsize 104, no statesize given and 64-byte blocks, statesize first becomes 104
        // and then both become 169.
        alg->descsize += base->cra_blocksize + 1;
        alg->halg.statesize += base->cra_blocksize + 1;
    } else if (!alg->export_core || !alg->import_core) {
        // One missing callback replaces both, so a core export can never succeed without a working
        // import.
        alg->export_core = shash_default_export_core;
        alg->import_core = shash_default_import_core;
        base->cra_flags |= CRYPTO_AHASH_ALG_NO_EXPORT_CORE;
    }
    // Tested after the growth, so the limits cover the buffer and its length byte too.
    if (alg->descsize > HASH_MAX_DESCSIZE || alg->halg.statesize > HASH_MAX_STATESIZE)
        return -EINVAL;
    base->cra_reqsize = unsigned(sizeof(shash_desc)) + alg->descsize;
    return 0;
}

} // namespace

// tfmsize is the offset of the generic crypto_tfm inside crypto_shash; allocation and cloning add
// it to the start of the raw memory to reach the handle's base.
constinit const crypto_type crypto_shash_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = nullptr,
    .free = crypto_shash_free_instance,
    .destroy = nullptr,
    .type = CRYPTO_ALG_TYPE_SHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_shash, base),
    .algsize = offsetof(shash_alg, halg.base),
};

int hash_prepare_alg(hash_alg_common *alg)
{
    crypto_alg *base = &alg->base;
    if (alg->digestsize > HASH_MAX_DIGESTSIZE)
        return -EINVAL;
    // The interface aligns nothing for hashes.
    if (base->cra_alignmask)
        return -EINVAL;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    return 0;
}

// Meaningful only after shash_prepare_alg: until then an empty setkey slot is null, differs from
// the stub and would count as a key setter.
bool crypto_shash_alg_has_setkey(shash_alg *alg) { return alg->setkey != shash_no_setkey; }

crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
    void *mem = crypto_alloc_tfm_node(alg_name, &crypto_shash_type, type, mask, NUMA_NO_NODE);
    if (IS_ERR(mem))
        return ERR_CAST<crypto_shash>(mem);
    return __crypto_shash_cast(reinterpret_cast<crypto_tfm *>(static_cast<u8 *>(mem) + crypto_shash_type.tfmsize));
}

int crypto_has_shash(const char *alg_name, u32 type, u32 mask)
{
    return crypto_type_has_alg(alg_name, &crypto_shash_type, type, mask);
}

int crypto_grab_shash(crypto_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    spawn->frontend = &crypto_shash_type;
    return crypto_grab_spawn(spawn, inst, name, type, mask);
}

int crypto_register_shash(shash_alg *alg)
{
    int err = shash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->halg.base);
}

void crypto_unregister_shash(shash_alg *alg) { crypto_unregister_alg(&alg->halg.base); }

int crypto_register_shashes(shash_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_shash(&algs[i]);
        if (ret) {
            // Undoes only what succeeded: if entry 2 fails, entries 1 and 0 are unregistered, in
            // that order, and entry 2 is left alone.
            while (--i >= 0)
                crypto_unregister_shash(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_shashes(shash_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_shash(&algs[i]);
}

int shash_register_instance(crypto_template *tmpl, shash_instance *inst)
{
    // crypto_shash_free_instance calls this pointer unchecked. On any failure here the instance is
    // not freed and stays with the caller.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = shash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

void shash_free_singlespawn_instance(shash_instance *inst)
{
    // The spawn lives in the instance's context, so it must be dropped before the memory goes.
    crypto_drop_spawn(static_cast<crypto_spawn *>(shash_instance_ctx(inst)));
    kfree(inst);
}

// ---- Operations -----------------------------------------------------------------------------

int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    shash_alg *shash = crypto_shash_alg(tfm);
    int err = shash->setkey(tfm, key, keylen);
    if (unlikely(err)) {
        // A failed setkey may have left the old key half replaced, so the handle demands a new one
        // before the next init, digest or import.
        shash_set_needkey(tfm, shash);
        return err;
    }
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    return 0;
}

int crypto_shash_init(shash_desc *desc)
{
    if (crypto_shash_get_flags(desc->tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return __crypto_shash_init(desc);
}

// Serves as update too: a null out means more data will follow, so the descriptor stays live.
// Makes no key check of its own; init, digest and import do that.
int crypto_shash_finup(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    crypto_shash *tfm = desc->tfm;
    shash_alg *shash = crypto_shash_alg(tfm);
    unsigned int descsize = crypto_shash_descsize(tfm);
    if (!shash_block_only(tfm)) {
        if (!out)
            return shash->update(desc, data, len);
        int err = shash->finup(desc, data, len, out);
        memzero_explicit(shash_desc_ctx(desc), descsize);
        return err;
    }

    unsigned int bs = crypto_shash_blocksize(tfm);
    // Holds back one byte so that finup has something left. With 64-byte blocks and exactly 64
    // bytes so far, 64 >= 65 fails and the full block stays buffered; the length byte can thus
    // equal the block size.
    unsigned int nonzero = (tfm->base.__crt_alg->cra_flags & CRYPTO_AHASH_ALG_FINAL_NONZERO) ? 1 : 0;
    u8 *buf = shash_desc_buf(desc);
    unsigned int blen = buf[bs];
    // With an empty buffer, a final call and FINUP_MAX, the splitting is skipped and finup gets
    // all the data at once.
    if (blen || !out || !(tfm->base.__crt_alg->cra_flags & CRYPTO_AHASH_ALG_FINUP_MAX)) {
        // Example with bs 64, nonzero 0, 10 bytes buffered and 150 new: the first pass takes 54 to
        // fill the buffer, the second offers 96 and gets 32 back, and 32 remain for the tail.
        while (blen + len >= bs + nonzero) {
            unsigned int avail;
            int remain;
            if (blen) {
                avail = bs - blen;
                memcpy(buf + blen, data, avail);
                remain = shash->update(desc, buf, bs);
            } else {
                // update returns how many bytes it left over. With 128 bytes and one held back,
                // 127 are offered, 63 come back, and a full block of 64 remains for later.
                avail = len - nonzero;
                remain = shash->update(desc, data, avail);
            }
            if (remain < 0)
                return remain;
            unsigned int consumed = avail - unsigned(remain);
            data += consumed;
            len -= consumed;
            blen = 0;
        }
        // The loop's exit condition bounds blen + len by the block size, so the copy fits. A final
        // call with an empty buffer skips this and passes the caller's tail straight to finup.
        if (blen || !out) {
            memcpy(buf + blen, data, len);
            blen += len;
            buf[bs] = u8(blen);
            if (!out)
                return 0;
            data = buf;
            len = blen;
        }
    }
    int err = shash->finup(desc, data, len, out);
    memzero_explicit(shash_desc_ctx(desc), descsize);
    return err;
}

int crypto_shash_digest(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    crypto_shash *tfm = desc->tfm;
    // Needed here because the default digest starts through __crypto_shash_init, which does not
    // check.
    if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    int err = crypto_shash_alg(tfm)->digest(desc, data, len, out);
    memzero_explicit(shash_desc_ctx(desc), crypto_shash_descsize(tfm));
    return err;
}

int crypto_shash_tfm_digest(crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out)
{
    SHASH_DESC_ON_STACK(desc, tfm);
    int err = crypto_shash_digest(desc, data, len, out);
    shash_desc_zero(desc);
    return err;
}

int crypto_shash_export_core(shash_desc *desc, void *out)
{
    return __crypto_shash_export(desc, out, crypto_shash_alg(desc->tfm)->export_core);
}

int crypto_shash_export(shash_desc *desc, void *out)
{
    crypto_shash *tfm = desc->tfm;
    if (shash_block_only(tfm)) {
        unsigned int plen = crypto_shash_blocksize(tfm) + 1;
        // The tail fills the last block size + 1 bytes and the core goes in front of it: with a
        // statesize of 169, bytes 104 to 168 and 0 to 103.
        memcpy(static_cast<u8 *>(out) + crypto_shash_statesize(tfm) - plen, shash_desc_buf(desc), plen);
    }
    return __crypto_shash_export(desc, out, crypto_shash_alg(tfm)->export_state);
}

int crypto_shash_import_core(shash_desc *desc, const void *in)
{
    return __crypto_shash_import(desc, in, crypto_shash_alg(desc->tfm)->import_core);
}

int crypto_shash_import(shash_desc *desc, const void *in)
{
    crypto_shash *tfm = desc->tfm;
    unsigned int bs = crypto_shash_blocksize(tfm);
    const u8 *tail = static_cast<const u8 *>(in) + crypto_shash_statesize(tfm) - bs - 1;
    // A length byte beyond the buffer is refused before anything changes.
    if (shash_block_only(tfm) && !(crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY) && tail[bs] > bs)
        return -EOVERFLOW;
    int err = __crypto_shash_import(desc, in, crypto_shash_alg(tfm)->import_state);
    // Must follow the import, which zeroes the length byte.
    if (!err && shash_block_only(tfm))
        memcpy(shash_desc_buf(desc), tail, bs + 1);
    return err;
}

crypto_shash *crypto_clone_shash(crypto_shash *hash)
{
    crypto_tfm *tfm = crypto_shash_tfm(hash);
    shash_alg *alg = crypto_shash_alg(hash);
    if (!crypto_shash_alg_has_setkey(alg)) {
        // A keyless handle holds no state of its own: it is shared.
        if (!refcount_inc_not_zero(&tfm->refcnt))
            return ERR_PTR<crypto_shash>(-EOVERFLOW);
        return hash;
    }
    // An algorithm that sets up its context in an init may hold more than plain data, so without a
    // clone_tfm it cannot be copied.
    if (!alg->clone_tfm && (alg->init_tfm || alg->halg.base.cra_init))
        return ERR_PTR<crypto_shash>(-ENOSYS);
    void *mem = crypto_clone_tfm(&crypto_shash_type, tfm);
    if (IS_ERR(mem))
        return ERR_CAST<crypto_shash>(mem);
    crypto_shash *nhash = __crypto_shash_cast(reinterpret_cast<crypto_tfm *>(static_cast<u8 *>(mem) + crypto_shash_type.tfmsize));
    if (alg->clone_tfm) {
        int err = alg->clone_tfm(nhash, hash);
        if (err) {
            crypto_free_shash(nhash);
            return ERR_PTR<crypto_shash>(err);
        }
    } else {
        // Without an init the context is plain data (a key): the clone gets a copy, or it would
        // hash with no key at all.
        memcpy(crypto_shash_ctx(nhash), crypto_shash_ctx(hash), crypto_shash_type.extsize(tfm->__crt_alg));
    }
    if (alg->exit_tfm)
        crypto_shash_tfm(nhash)->exit = crypto_shash_exit_tfm;
    return nhash;
}

} // namespace vorel

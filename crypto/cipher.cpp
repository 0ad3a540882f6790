// Single-block ciphers through untyped handles: key setting within the algorithm's key sizes,
// and one block at a time.  Keys and blocks at addresses the algorithm cannot take are moved to
// aligned memory first (a heap copy of the key, cleared after use; a stack copy of the block).
#include <vorel/crypto.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "internal.h"

namespace vorel {

namespace {

int setkey_unaligned(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    size_t absize = keylen + alignmask;
    auto *buffer = static_cast<u8 *>(kmalloc(absize, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    u8 *alignbuffer = reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(buffer) + alignmask) & ~alignmask);
    memcpy(alignbuffer, key, keylen);
    int ret = cia->cia_setkey(tfm, alignbuffer, keylen);
    kfree_sensitive(buffer);
    return ret;
}

void cipher_crypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src, bool enc)
{
    crypto_tfm *t = crypto_cipher_tfm(tfm);
    unsigned long alignmask = crypto_tfm_alg_alignmask(t);
    cipher_alg *cia = &t->__crt_alg->cra_cipher;
    void (*fn)(crypto_tfm *, u8 *, const u8 *) = enc ? cia->cia_encrypt : cia->cia_decrypt;
    if ((reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) & alignmask) {
        unsigned int bs = crypto_tfm_alg_blocksize(t);
        u8 buffer[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
        u8 *tmp = reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(buffer) + alignmask) & ~alignmask);
        memcpy(tmp, src, bs);
        fn(t, tmp, tmp);
        memcpy(dst, tmp, bs);
    } else {
        fn(t, dst, src);
    }
}

} // namespace

int crypto_cipher_setkey(crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
    crypto_tfm *t = crypto_cipher_tfm(tfm);
    cipher_alg *cia = &t->__crt_alg->cra_cipher;
    if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize)
        return -EINVAL;
    if (reinterpret_cast<unsigned long>(key) & crypto_tfm_alg_alignmask(t))
        return setkey_unaligned(t, key, keylen);
    return cia->cia_setkey(t, key, keylen);
}

void crypto_cipher_encrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src) { cipher_crypt_one(tfm, dst, src, true); }

void crypto_cipher_decrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src) { cipher_crypt_one(tfm, dst, src, false); }

crypto_cipher *crypto_clone_cipher(crypto_cipher *cipher)
{
    crypto_tfm *tfm = crypto_cipher_tfm(cipher);
    crypto_alg *alg = tfm->__crt_alg;
    if (alg->cra_init)
        return ERR_PTR<crypto_cipher>(-ENOSYS);
    if (unlikely(!crypto_mod_get(alg)))
        return ERR_PTR<crypto_cipher>(-ESTALE);
    crypto_tfm *ntfm = __crypto_alloc_tfmgfp(alg, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK, GFP_ATOMIC);
    if (IS_ERR(ntfm)) {
        crypto_mod_put(alg);
        return ERR_CAST<crypto_cipher>(ntfm);
    }
    ntfm->crt_flags = tfm->crt_flags;
    // The context holds the key schedule: without it the clone would work with no key at all.
    memcpy(ntfm->__crt_ctx, tfm->__crt_ctx, crypto_ctxsize(alg, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK));
    return __crypto_cipher_cast(ntfm);
}

} // namespace vorel

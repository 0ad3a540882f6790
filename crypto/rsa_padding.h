// What the two PKCS#1 templates share: their transform context (the child RSA handle and the
// key size in bytes), setting a key through the child, and grabbing the inner algorithm, which
// must be an RSA.
#pragma once

#include <vorel/crypto/akcipher.h>
#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

struct rsa_padding_ctx {
    crypto_akcipher *child;
    unsigned int key_size; // 0: no key
};
static_assert(sizeof(void *) != 4 || sizeof(rsa_padding_ctx) == 8);

// Keys whose blocks exceed this many bytes are refused.
constexpr unsigned RSA_PADDING_MAX_KEY_SIZE = 4096;

// Passes the key to the child's matching slot; on success the child's block size becomes the
// key size (-ENOTSUPP above the limit).  The key size stays 0 on any failure.
inline int rsa_padding_set_key(rsa_padding_ctx *ctx, bool priv, const void *key, unsigned int keylen)
{
    ctx->key_size = 0;
    int err = priv ? crypto_akcipher_set_priv_key(ctx->child, key, keylen)
                   : crypto_akcipher_set_pub_key(ctx->child, key, keylen);
    if (err)
        return err;
    unsigned int size = crypto_akcipher_maxsize(ctx->child);
    if (size > RSA_PADDING_MAX_KEY_SIZE)
        return -ENOTSUPP;
    ctx->key_size = size;
    return 0;
}

// Grabs the algorithm the attribute names through the public-key cipher kind: 0 with the spawn
// holding it, -EINVAL when it is not an RSA, or the lookup's error.
inline int rsa_padding_grab(crypto_akcipher_spawn *spawn, crypto_instance *inst, crypto_attr *rta, u32 mask)
{
    int err = crypto_grab_akcipher(spawn, inst, crypto_attr_alg_name(rta), 0, mask);
    if (err)
        return err;
    return strcmp(crypto_spawn_akcipher_alg(spawn)->base.cra_name, "rsa") ? -EINVAL : 0;
}

// Creates the child handle from the instance's spawn.
inline int rsa_padding_init_child(rsa_padding_ctx *ctx, crypto_akcipher_spawn *spawn)
{
    crypto_akcipher *child = crypto_spawn_akcipher(spawn);
    if (IS_ERR(child))
        return int(PTR_ERR(child));
    ctx->child = child;
    return 0;
}

} // namespace vorel

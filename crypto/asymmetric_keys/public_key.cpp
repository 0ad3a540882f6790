// The software public-key subtype "public_key": verification and the public-key commands of
// asymmetric keys through the crypto layer's signature and cipher transforms.
#include <vorel/asymmetric-type.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/crypto/akcipher.h>
#include <vorel/crypto/public_key.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/key-type.h>
#include <vorel/printk.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/utility.h>
#include <uapi/vorel/keyctl.h>

namespace vorel {

// "X509.rsa" and the like.
static void public_key_describe(const key *asymmetric_key, seq_file *m)
{
    // A key without this payload is described by nothing at all.
    auto *pkey = static_cast<const public_key *>(asymmetric_key->payload.data[asym_crypto]);
    if (pkey)
        seq_printf(m, "%s.%s", pkey->id_type, pkey->pkey_algo);
}

void public_key_free(public_key *key)
{
    if (!key)
        return;
    // The bytes may be a private key, so they are wiped before the memory is released; the
    // parameters are freed plainly.
    kfree_sensitive(key->key);
    kfree(key->params);
    kfree(key);
}

void public_key_signature_free(public_key_signature *sig)
{
    if (!sig)
        return;
    for (asymmetric_key_id *id : sig->auth_ids)
        kfree(id);
    kfree(sig->s);
    // m may be borrowed from a message, in which case its owner frees it.
    if (sig->m_free)
        kfree(sig->m);
    kfree(sig);
}

// Either payload may be null, since both free functions accept that.
static void public_key_destroy(void *payload0, void *payload3)
{
    public_key_free(static_cast<public_key *>(payload0));
    public_key_signature_free(static_cast<public_key_signature *>(payload3));
}

static bool str_in(const char *s, const char *const *list, size_t n)
{
    // A missing name matches nothing, so callers that require a hash refuse a null hash_algo
    // through this test.
    if (!s)
        return false;
    for (size_t i = 0; i < n; i++)
        if (strcmp(s, list[i]) == 0)
            return true;
    return false;
}

// The transform's name for the operation and whether it is a signature transform (else a
// cipher transform).
static int software_key_determine_akcipher(const public_key *pkey, const char *encoding, const char *hash_algo,
                                           char alg_name[CRYPTO_MAX_ALG_NAME], bool *sig, pkey_op op)
{
    if (!encoding)
        return -EINVAL;
    int n;
    const char *algo = pkey->pkey_algo;
    if (strcmp(algo, "rsa") == 0) {
        // One encoding leads to two kinds of transform, chosen by the operation: verifying with
        // sha256 gives "pkcs1(rsa,sha256)", while encrypting gives "pkcs1pad(rsa)".
        if (strcmp(encoding, "pkcs1") == 0) {
            *sig = op == pkey_sign || op == pkey_verify;
            if (*sig)
                n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "pkcs1(%s,%s)", algo, hash_algo ? hash_algo : "none");
            else
                n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", algo);
            // snprintf returns the length the full name needed, so a result at or above the limit
            // means a truncated name, which might select the wrong transform.
            return n >= int(CRYPTO_MAX_ALG_NAME) ? -EINVAL : 0;
        }
        if (strcmp(encoding, "raw") != 0)
            return -EINVAL;
        // The plain "rsa" name has no place for a hash, so a caller that names one is refused
        // rather than having it silently ignored.
        if (hash_algo)
            return -EINVAL;
        *sig = false;
        n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "%s", algo);
        return n >= int(CRYPTO_MAX_ALG_NAME) ? -EINVAL : 0;
    }
    // The prefix test admits names that include the curve: "ecdsa-nist-p256" with "x962" gives
    // "x962(ecdsa-nist-p256)".
    if (strncmp(algo, "ecdsa", 5) == 0) {
        static const char *const hashes[] = {"sha1",     "sha224",   "sha256",  "sha384",
                                             "sha512",   "sha3-256", "sha3-384", "sha3-512"};
        if (strcmp(encoding, "x962") != 0 && strcmp(encoding, "p1363") != 0)
            return -EINVAL;
        // The hash does not become part of the transform's name, so this list is where an
        // unsuitable or missing one is caught.
        if (!str_in(hash_algo, hashes, ARRAY_SIZE(hashes)))
            return -EINVAL;
        *sig = true;
        n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", encoding, algo);
        return n >= int(CRYPTO_MAX_ALG_NAME) ? -EINVAL : 0;
    }
    if (strcmp(algo, "ecrdsa") == 0) {
        static const char *const hashes[] = {"streebog256", "streebog512"};
        if (strcmp(encoding, "raw") != 0 || !str_in(hash_algo, hashes, ARRAY_SIZE(hashes)))
            return -EINVAL;
    } else if (strcmp(algo, "mldsa44") == 0 || strcmp(algo, "mldsa65") == 0 || strcmp(algo, "mldsa87") == 0) {
        if (strcmp(encoding, "raw") != 0)
            return -EINVAL;
        // Unlike the elliptic-curve cases above, a null hash is accepted here.
        if (hash_algo && strcmp(hash_algo, "none") != 0 && strcmp(hash_algo, "sha512") != 0)
            return -EINVAL;
    } else {
        return -ENOPKG;
    }
    *sig = true;
    // The algorithm's own name is the transform's name for the branches that reach this point.
    n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "%s", algo);
    return n >= int(CRYPTO_MAX_ALG_NAME) ? -EINVAL : 0;
}

// The key blob: key bytes, the algorithm index and parameter length (native-order words),
// then the parameter bytes.  Transforms are given the key length alone and read what follows.
static u8 *pkey_pack_key(const public_key *pkey)
{
    // A 65-byte key with 10 parameter bytes takes 65 + 8 + 10 = 83 bytes. The cast has the sum
    // computed in size_t.
    u8 *key = static_cast<u8 *>(kmalloc(size_t(pkey->keylen) + sizeof(u32) * 2 + pkey->paramlen, GFP_KERNEL));
    if (!key)
        return nullptr;
    memcpy(key, pkey->key, pkey->keylen);
    u8 *p = key + pkey->keylen;
    u32 algo = u32(pkey->algo), paramlen = pkey->paramlen;
    // The words are copied bytewise because p may be unaligned, as it is after a 65-byte key.
    memcpy(p, &algo, sizeof(algo));
    p += sizeof(algo);
    memcpy(p, &paramlen, sizeof(paramlen));
    p += sizeof(paramlen);
    if (pkey->paramlen)
        memcpy(p, pkey->params, pkey->paramlen);
    return key;
}

// A missing transform means the algorithm is not available here.
static int no_transform(long err) { return err == -ENOENT ? -ENOPKG : int(err); }

// The transform for the operation with the key installed: a signature transform in *sigp or a
// cipher transform in *tfmp.
static int software_key_transform(const public_key *pkey, const char *encoding, const char *hash_algo, pkey_op op,
                                  crypto_sig **sigp, crypto_akcipher **tfmp)
{
    char alg_name[CRYPTO_MAX_ALG_NAME];
    bool issig;
    // Unsupported combinations are turned away before anything is allocated.
    int ret = software_key_determine_akcipher(pkey, encoding, hash_algo, alg_name, &issig, op);
    if (ret < 0)
        return ret;
    u8 *key = pkey_pack_key(pkey);
    if (!key)
        return -ENOMEM;
    *sigp = nullptr;
    *tfmp = nullptr;
    if (issig) {
        crypto_sig *sig = crypto_alloc_sig(alg_name, 0, 0);
        if (IS_ERR(sig)) {
            ret = no_transform(PTR_ERR(sig));
        } else {
            ret = pkey->key_is_private ? crypto_sig_set_privkey(sig, key, pkey->keylen)
                                       : crypto_sig_set_pubkey(sig, key, pkey->keylen);
            // A transform that rejects the key is freed here, so on failure the caller has nothing
            // to release. On success exactly one of *sigp and *tfmp is set, and the caller must
            // free it.
            if (ret)
                crypto_free_sig(sig);
            else
                *sigp = sig;
        }
    } else {
        crypto_akcipher *tfm = crypto_alloc_akcipher(alg_name, 0, 0);
        if (IS_ERR(tfm)) {
            ret = no_transform(PTR_ERR(tfm));
        } else {
            ret = pkey->key_is_private ? crypto_akcipher_set_priv_key(tfm, key, pkey->keylen)
                                       : crypto_akcipher_set_pub_key(tfm, key, pkey->keylen);
            if (ret)
                crypto_free_akcipher(tfm);
            else
                *tfmp = tfm;
        }
    }
    // The packed copy may contain private key bytes, so it is wiped on success and failure alike.
    kfree_sensitive(key);
    return ret;
}

// The query always asks for the signing transform, whatever the key can do. "pkcs1" therefore
// takes the signature branch below and "raw" RSA the cipher branch.
static int software_key_query(const pkey_params *params, pkey_query *info)
{
    auto *pkey = static_cast<const public_key *>(params->key->payload.data[asym_crypto]);
    memset(info, 0, sizeof(*info));
    crypto_sig *sig;
    crypto_akcipher *tfm;
    int ret = software_key_transform(pkey, params->encoding, params->hash_algo, pkey_sign, &sig, &tfm);
    if (ret < 0)
        return ret;
    if (sig) {
        // This length is in bits, unlike the one in the cipher branch: a 2048-bit RSA key reports
        // key_size 2048 and encryption sizes of 256 bytes.
        unsigned len = crypto_sig_keysize(sig);
        info->key_size = len;
        info->max_sig_size = u16(crypto_sig_maxsize(sig));
        info->max_data_size = u16(crypto_sig_digestsize(sig));
        info->supported_ops = KEYCTL_SUPPORTS_VERIFY;
        if (pkey->key_is_private)
            info->supported_ops |= KEYCTL_SUPPORTS_SIGN;
        // Encryption with this encoding uses a different transform from the one at hand, so its
        // limits are worked out from the key size.
        if (strcmp(params->encoding, "pkcs1") == 0) {
            info->max_enc_size = u16(len / 8);
            info->max_dec_size = u16(len / 8);
            info->supported_ops |= KEYCTL_SUPPORTS_ENCRYPT;
            if (pkey->key_is_private)
                info->supported_ops |= KEYCTL_SUPPORTS_DECRYPT;
        }
        crypto_free_sig(sig);
    } else {
        // This length is in bytes, so 256 is reported as a key_size of 2048 bits.
        unsigned len = crypto_akcipher_maxsize(tfm);
        info->key_size = len * 8;
        info->max_sig_size = u16(len);
        info->max_data_size = u16(len);
        info->max_enc_size = u16(len);
        info->max_dec_size = u16(len);
        info->supported_ops = KEYCTL_SUPPORTS_ENCRYPT;
        if (pkey->key_is_private)
            info->supported_ops |= KEYCTL_SUPPORTS_DECRYPT;
        crypto_free_akcipher(tfm);
    }
    return 0;
}

static int software_key_eds_op(pkey_params *params, const void *in, void *out)
{
    auto *pkey = static_cast<const public_key *>(params->key->payload.data[asym_crypto]);
    crypto_sig *sig;
    crypto_akcipher *tfm;
    int ret = software_key_transform(pkey, params->encoding, params->hash_algo, params->op, &sig, &tfm);
    if (ret < 0)
        return ret;
    // This remains the result when the operation and the transform do not fit, such as signing
    // with "raw" RSA, which yields a cipher transform, or when the operation is not handled here.
    ret = -EINVAL;
    switch (params->op) {
    case pkey_encrypt:
        if (tfm) {
            ret = crypto_akcipher_sync_encrypt(tfm, in, params->in_len, out, params->out_len);
            // Any success is reported as the transform's maximum output size, not as the call's
            // own return value.
            if (ret >= 0)
                ret = int(crypto_akcipher_maxsize(tfm));
        }
        break;
    case pkey_decrypt:
        if (tfm) {
            ret = crypto_akcipher_sync_decrypt(tfm, in, params->in_len, out, params->out_len);
            // A positive result is passed on unchanged, unlike in the encrypt case.
            if (ret == 0)
                ret = int(crypto_akcipher_maxsize(tfm));
        }
        break;
    case pkey_sign:
        if (sig)
            ret = crypto_sig_sign(sig, in, params->in_len, out, params->out_len);
        break;
    default:
        break;
    }
    if (sig)
        crypto_free_sig(sig);
    if (tfm)
        crypto_free_akcipher(tfm);
    return ret;
}

// Returns 0 for a good signature and a negative error otherwise. sig->m must already hold what was
// signed, which for PKCS#7 signer infos is pkcs7_digest's work.
int public_key_verify_signature(const public_key *pkey, const public_key_signature *sig)
{
    if (WARN_ON(!pkey) || WARN_ON(!sig) || WARN_ON(!sig->s))
        return -EINVAL;
    // An algorithm named by the signature must be the key's own. The exception is ECDSA, where the
    // key's name includes the curve and the signature's does not: a key "ecdsa-nist-p256" accepts
    // "ecdsa", but an "rsa" key does not.
    if (sig->pkey_algo && strcmp(pkey->pkey_algo, sig->pkey_algo) != 0 &&
        (strncmp(pkey->pkey_algo, "ecdsa-", 6) != 0 || strcmp(sig->pkey_algo, "ecdsa") != 0))
        return -EKEYREJECTED;
    crypto_sig *tfm;
    crypto_akcipher *cipher;
    int ret = software_key_transform(pkey, sig->encoding, sig->hash_algo, pkey_verify, &tfm, &cipher);
    if (ret < 0)
        return ret;
    // "raw" RSA yields a cipher transform, which cannot verify a signature.
    if (!tfm) {
        crypto_free_akcipher(cipher);
        return -EINVAL;
    }
    ret = crypto_sig_verify(tfm, sig->s, sig->s_size, sig->m, sig->m_size);
    crypto_free_sig(tfm);
    // Callers such as pkcs7_verify_one treat only negative values as failure, so a stray positive
    // result would pass for a good signature.
    if (WARN_ON_ONCE(ret > 0))
        ret = -EINVAL;
    return ret;
}

static int public_key_verify_signature_2(const key *k, const public_key_signature *sig)
{
    return public_key_verify_signature(static_cast<const public_key *>(k->payload.data[asym_crypto]), sig);
}

// Ties the functions above to the generic key code, which passes whole keys;
// public_key_verify_signature_2 unwraps the key payload for verification.
constinit asymmetric_key_subtype public_key_subtype = {
    .owner = nullptr,
    .name = "public_key",
    .name_len = sizeof("public_key") - 1,
    .describe = public_key_describe,
    .destroy = public_key_destroy,
    .query = software_key_query,
    .eds_op = software_key_eds_op,
    .verify_signature = public_key_verify_signature_2,
};

} // namespace vorel

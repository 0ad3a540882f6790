// "pkcs1": RSASSA-PKCS1-v1_5 signatures around a raw RSA algorithm and a hash name.  The
// encoded block is 00 01, at least eight ff bytes, 00, the hash's DigestInfo prefix and the
// digest; signing runs the child's private operation over it, verification the public one
// and compares the result.
#include <vorel/crypto/akcipher.h>
#include <vorel/crypto/rsa.h>
#include <vorel/crypto/utils.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include "rsa_padding.h"

namespace vorel {

namespace {

// A hash's DigestInfo prefix: the DER of the algorithm identifier and the OCTET STRING header;
// the last byte is the digest length.
struct hash_prefix {
    // Matched exactly against the template's second parameter.
    const char *name;
    const u8 *data;
    // Bytes of prefix placed before the digest; 0 means that no prefix is written and no digest
    // length is enforced.
    size_t size;
};

// The single byte is there because an array cannot be empty. The table gives it size 0, so it is
// never written or compared.
constexpr u8 hash_prefix_none[] = {0};
constexpr u8 hash_prefix_md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr u8 hash_prefix_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr u8 hash_prefix_rmd160[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
                                     0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
constexpr u8 hash_prefix_sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr u8 hash_prefix_sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr u8 hash_prefix_sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
constexpr u8 hash_prefix_sha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
constexpr u8 hash_prefix_sha3_256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x08, 0x05, 0x00, 0x04, 0x20};
constexpr u8 hash_prefix_sha3_384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x09, 0x05, 0x00, 0x04, 0x30};
constexpr u8 hash_prefix_sha3_512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x0a, 0x05, 0x00, 0x04, 0x40};

constinit const hash_prefix hash_prefixes[] = {
    {"none", hash_prefix_none, 0},
    {"md5", hash_prefix_md5, sizeof(hash_prefix_md5)},
    {"sha1", hash_prefix_sha1, sizeof(hash_prefix_sha1)},
    {"rmd160", hash_prefix_rmd160, sizeof(hash_prefix_rmd160)},
    {"sha256", hash_prefix_sha256, sizeof(hash_prefix_sha256)},
    {"sha384", hash_prefix_sha384, sizeof(hash_prefix_sha384)},
    {"sha512", hash_prefix_sha512, sizeof(hash_prefix_sha512)},
    {"sha224", hash_prefix_sha224, sizeof(hash_prefix_sha224)},
    {"sha3-256", hash_prefix_sha3_256, sizeof(hash_prefix_sha3_256)},
    {"sha3-384", hash_prefix_sha3_384, sizeof(hash_prefix_sha3_384)},
    {"sha3-512", hash_prefix_sha3_512, sizeof(hash_prefix_sha3_512)},
};

// Returns an entry of the static table, which instances may keep without owning it, or null for an
// unknown name.
const hash_prefix *rsassa_pkcs1_find_hash_prefix(const char *name)
{
    for (const hash_prefix &p : hash_prefixes)
        if (strcmp(name, p.name) == 0)
            return &p;
    return nullptr;
}

// Whether a digest of dlen bytes suits the hash ("none" takes any).
bool rsassa_pkcs1_invalid_hash_len(unsigned int dlen, const hash_prefix *p)
{
    // True means that the length does not fit. The size test has to come first, as the index would
    // run below the array for \"none\". The sha256 prefix ends in 0x20, so only 32-byte digests
    // pass.
    return p->size && dlen != p->data[p->size - 1];
}

using rsassa_pkcs1_ctx = rsa_padding_ctx;

// Shared by all handles of one instance: the hash is fixed when the template is instantiated,
// while the key belongs to each handle.
struct rsassa_pkcs1_inst_ctx {
    crypto_akcipher_spawn spawn;
    const struct hash_prefix *hash_prefix;
};

rsassa_pkcs1_ctx *rsassa_ctx(crypto_sig *tfm) { return static_cast<rsassa_pkcs1_ctx *>(crypto_sig_ctx(tfm)); }

const hash_prefix *rsassa_prefix(crypto_sig *tfm)
{
    return static_cast<rsassa_pkcs1_inst_ctx *>(sig_instance_ctx(sig_alg_instance(tfm)))->hash_prefix;
}

int rsassa_pkcs1_sign(crypto_sig *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen)
{
    rsassa_pkcs1_ctx *ctx = rsassa_ctx(tfm);
    const hash_prefix *hp = rsassa_prefix(tfm);
    unsigned int k = ctx->key_size;
    if (!k)
        return -EINVAL;
    // The whole block is built and the result returned in dst, so it needs k bytes even though the
    // digest is short.
    if (dlen < k)
        return -EOVERFLOW;
    if (rsassa_pkcs1_invalid_hash_len(slen, hp))
        return -EINVAL;
    // The 11 bytes are 00 01, eight ff and the 00 separator. A 64-byte sha512 digest with its
    // 19-byte prefix needs 94 bytes, so a 512-bit key (k = 64) is refused.
    if (slen + hp->size + 11 > k)
        return -EOVERFLOW;

    // 01 ff..ff 00 prefix digest, built in place (the digest may lie in dst).
    unsigned int pad_len = k - slen - unsigned(hp->size) - 1;
    auto *in_buf = static_cast<u8 *>(dst);
    // The digest moves first, because the prefix and padding written next could overwrite it when
    // src lies in dst. With k = 256 and sha256, pad_len is 204: 01 at 0, ff at 1 to 202, 00 at
    // 203, the prefix from 204 and the digest at 223 to 254.
    memmove(in_buf + pad_len + hp->size, src, slen);
    memcpy(in_buf + pad_len, hp->data, hp->size);
    in_buf[0] = 0x01;
    memset(in_buf + 1, 0xff, pad_len - 2);
    in_buf[pad_len - 1] = 0x00;

    // The private operation is the child's decrypt. It runs in place on k - 1 bytes, the leading
    // 00 being implied, and returns the output length or a negative error. On an error dst no
    // longer holds what the caller had there.
    int err = crypto_akcipher_sync_decrypt(ctx->child, in_buf, k - 1, in_buf, k);
    if (err < 0)
        return err;
    unsigned int len = unsigned(err);
    // A shorter result is moved to the end and zeros are put in front, so the signature is always
    // k bytes. With k = 256 and len = 255 everything shifts by one.
    if (len < k) {
        memmove(in_buf + (k - len), in_buf, len);
        memset(in_buf, 0, k - len);
    }
    return int(k);
}

int rsassa_pkcs1_verify(crypto_sig *tfm, const void *src, unsigned int slen, const void *digest, unsigned int dlen)
{
    rsassa_pkcs1_ctx *ctx = rsassa_ctx(tfm);
    const hash_prefix *hp = rsassa_prefix(tfm);
    unsigned int k = ctx->key_size;
    if (!k || slen != k)
        return -EINVAL;
    if (rsassa_pkcs1_invalid_hash_len(dlen, hp))
        return -EINVAL;

    // One allocation holds the request, the child's context behind it and then k bytes of data, so
    // a single free releases all three.
    unsigned int child_reqsize = crypto_akcipher_reqsize(ctx->child);
    auto *child_req = static_cast<akcipher_request *>(kmalloc(sizeof(akcipher_request) + child_reqsize + k, GFP_KERNEL));
    if (!child_req)
        return -ENOMEM;
    u8 *out_buf = reinterpret_cast<u8 *>(child_req + 1) + child_reqsize;
    // The signature is copied because the child works in place and the caller's src is const.
    memcpy(out_buf, src, slen);

    crypto_wait cwait;
    scatterlist sg;
    crypto_init_wait(&cwait);
    sg_init_one(&sg, out_buf, slen);
    akcipher_request_set_tfm(child_req, ctx->child);
    akcipher_request_set_crypt(child_req, &sg, &sg, slen, slen);
    akcipher_request_set_callback(child_req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &cwait);
    // Waits for an asynchronous child to finish. Returning earlier would leave the child with
    // pointers to cwait and sg on this stack and to the buffer.
    int err = crypto_wait_req(crypto_akcipher_encrypt(child_req), &cwait);
    if (!err) {
        unsigned int dst_len = child_req->dst_len;
        unsigned int pos;
        // The error tells how far the check got: -EINVAL for a wrong length or first octet,
        // -EBADMSG for broken padding or a different prefix, -EKEYREJECTED when only the digest
        // differs.
        err = -EINVAL;
        if (dst_len + 1 < k)
            goto out;
        if (dst_len == k) {
            if (out_buf[0] != 0x00)
                goto out;
            dst_len--;
            out_buf++;
        }
        err = -EBADMSG;
        if (!dst_len || out_buf[0] != 0x01)
            goto out;
        // Stops at the first byte that is not ff, which must be the 00 separator at index 9 or
        // later, leaving at least eight ff bytes. With k = 256 and sha256 it stops at 203.
        for (pos = 1; pos < dst_len; pos++)
            if (out_buf[pos] != 0xff)
                break;
        if (pos < 9 || pos == dst_len || out_buf[pos] != 0x00)
            goto out;
        pos++;
        // pos is at most dst_len here, so the subtraction cannot wrap, and the comparison below
        // stays within the block.
        if (hp->size > dst_len - pos)
            goto out;
        if (__crypto_memneq(out_buf + pos, hp->data, hp->size))
            goto out;
        pos += unsigned(hp->size);
        err = -EKEYREJECTED;
        // The digest has to fill the rest of the block exactly; no bytes may follow it. In the
        // example 255 - 223 = 32. For \"none\" this is the only check on the digest's length.
        if (dlen != dst_len - pos || memcmp(digest, out_buf + pos, dlen) != 0)
            goto out;
        err = 0;
    }
out:
    // Goes through child_req, since out_buf may have been advanced and is not the start of the
    // allocation.
    kfree_sensitive(child_req);
    return err;
}

// Reported in bits, unlike the block size in the context: 256 bytes give 2048.
unsigned int rsassa_pkcs1_key_size(crypto_sig *tfm) { return rsassa_ctx(tfm)->key_size * 8; }

int rsassa_pkcs1_set_pub_key(crypto_sig *tfm, const void *key, unsigned int keylen)
{
    return rsa_padding_set_key(rsassa_ctx(tfm), false, key, keylen);
}

int rsassa_pkcs1_set_priv_key(crypto_sig *tfm, const void *key, unsigned int keylen)
{
    return rsa_padding_set_key(rsassa_ctx(tfm), true, key, keylen);
}

int rsassa_pkcs1_init_tfm(crypto_sig *tfm)
{
    // No request size is set here, in contrast to pkcs1pad: signing and verifying are synchronous
    // and take no request from the caller.
    auto *ictx = static_cast<rsassa_pkcs1_inst_ctx *>(sig_instance_ctx(sig_alg_instance(tfm)));
    return rsa_padding_init_child(rsassa_ctx(tfm), &ictx->spawn);
}

void rsassa_pkcs1_exit_tfm(crypto_sig *tfm) { crypto_free_akcipher(rsassa_ctx(tfm)->child); }

void rsassa_pkcs1_free(sig_instance *inst)
{
    auto *ctx = static_cast<rsassa_pkcs1_inst_ctx *>(sig_instance_ctx(inst));
    // Also reached from the error path of rsassa_pkcs1_create, so it must cope with an instance
    // that is only partly set up.
    crypto_drop_akcipher(&ctx->spawn);
    kfree(inst);
}

int rsassa_pkcs1_create(crypto_template *tmpl, crypto_attr **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SIG, &mask);
    if (err)
        return err;
    auto *inst = static_cast<sig_instance *>(kzalloc(sizeof(sig_instance) + sizeof(rsassa_pkcs1_inst_ctx), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto *ctx = static_cast<rsassa_pkcs1_inst_ctx *>(sig_instance_ctx(inst));
    akcipher_alg *rsa_alg;
    const char *hash_name;
    err = rsa_padding_grab(&ctx->spawn, sig_crypto_instance(inst), tb[1], mask);
    if (err)
        goto err_free_inst;
    rsa_alg = crypto_spawn_akcipher_alg(&ctx->spawn);
    // The second parameter is just a name looked up in the prefix table; no hash algorithm is
    // grabbed, as callers pass a finished digest.
    hash_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(hash_name)) {
        err = int(PTR_ERR(hash_name));
        goto err_free_inst;
    }
    ctx->hash_prefix = rsassa_pkcs1_find_hash_prefix(hash_name);
    if (!ctx->hash_prefix) {
        err = -EINVAL;
        goto err_free_inst;
    }
    err = -ENAMETOOLONG;
    // An inner \"rsa\" with sha256 gives \"pkcs1(rsa,sha256)\". The hash is part of both names, so
    // each hash gets an instance of its own.
    if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "pkcs1(%s,%s)", rsa_alg->base.cra_name, hash_name) >=
        int(CRYPTO_MAX_ALG_NAME))
        goto err_free_inst;
    if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1(%s,%s)", rsa_alg->base.cra_driver_name,
                 hash_name) >= int(CRYPTO_MAX_ALG_NAME))
        goto err_free_inst;
    inst->alg.base.cra_priority = rsa_alg->base.cra_priority;
    inst->alg.base.cra_ctxsize = sizeof(rsassa_pkcs1_ctx);
    inst->alg.init = rsassa_pkcs1_init_tfm;
    inst->alg.exit = rsassa_pkcs1_exit_tfm;
    inst->alg.sign = rsassa_pkcs1_sign;
    inst->alg.verify = rsassa_pkcs1_verify;
    inst->alg.key_size = rsassa_pkcs1_key_size;
    inst->alg.set_pub_key = rsassa_pkcs1_set_pub_key;
    inst->alg.set_priv_key = rsassa_pkcs1_set_priv_key;
    inst->free = rsassa_pkcs1_free;
    // Once this succeeds the instance is released through inst->free; until then any failure frees
    // it here.
    err = sig_register_instance(tmpl, inst);
    if (!err)
        return 0;
err_free_inst:
    rsassa_pkcs1_free(inst);
    return err;
}

constinit crypto_template rsassa_pkcs1_tmpl = {
    .list = {},
    .instances = {},
    .dead = {},
    .owner = nullptr,
    .free_work = {},
    .create = rsassa_pkcs1_create,
    .name = "pkcs1",
};

} // namespace

// Called from rsa_init after the raw algorithm and pkcs1pad are registered; if it fails, both are
// unregistered again.
int rsassa_pkcs1_template_register() { return crypto_register_template(&rsassa_pkcs1_tmpl); }
void rsassa_pkcs1_template_unregister() { crypto_unregister_template(&rsassa_pkcs1_tmpl); }

} // namespace vorel

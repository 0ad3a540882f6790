// "pkcs1pad": PKCS#1 v1.5 encryption padding (block type 2) around a raw RSA algorithm.
// Encryption prefixes the message with 02, at least eight random non-zero bytes and 00 (the
// leading zero octet of the block is implied by the number's size) and hands the chain to the
// child; decryption checks and strips the same padding from the child's output.
#include <vorel/crypto/akcipher.h>
#include <vorel/crypto/rsa.h>
#include <vorel/errno.h>
#include <vorel/random.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include "rsa_padding.h"

namespace vorel {

namespace {

using pkcs1pad_ctx = rsa_padding_ctx;

// Lives in the same allocation as the akcipher_instance, directly behind it. The spawn keeps hold
// of the inner RSA algorithm until pkcs1pad_free drops it.
struct pkcs1pad_inst_ctx {
    crypto_akcipher_spawn spawn;
};

// State of one operation, kept in the caller's request context so that it outlasts an asynchronous
// child. Encryption uses in_sg and in_buf, decryption out_sg and out_buf. The child request has to
// stay the last member, because the child's own context is laid out behind it.
struct pkcs1pad_request {
    scatterlist in_sg[2];
    scatterlist out_sg[2];
    u8 *in_buf;
    u8 *out_buf;
    akcipher_request child_req; // the child's request context follows
};
static_assert(sizeof(void *) != 4 || sizeof(pkcs1pad_request) == 160);

pkcs1pad_ctx *pkcs1pad_tfm_ctx(crypto_akcipher *tfm) { return static_cast<pkcs1pad_ctx *>(akcipher_tfm_ctx(tfm)); }

int pkcs1pad_set_pub_key(crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
    return rsa_padding_set_key(pkcs1pad_tfm_ctx(tfm), false, key, keylen);
}

int pkcs1pad_set_priv_key(crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
    return rsa_padding_set_key(pkcs1pad_tfm_ctx(tfm), true, key, keylen);
}

// Gives the block size in bytes, or 0 while no key is set. Encryption needs a destination of at
// least this size.
unsigned int pkcs1pad_get_max_size(crypto_akcipher *tfm) { return pkcs1pad_tfm_ctx(tfm)->key_size; }

// One entry over buf, chained to next when given.
void pkcs1pad_sg_set_buf(scatterlist *sg, void *buf, unsigned int len, scatterlist *next)
{
    // A chained list needs a second entry, since sg_chain turns the last entry of the table into
    // the link. That is why in_sg has two entries although only one carries data.
    unsigned int nsegs = next ? 2 : 1;
    sg_init_table(sg, nsegs);
    sg_set_buf(sg, buf, len);
    if (next)
        sg_chain(sg, nsegs, next);
}

// A padding byte: uniform in 1..255.
u8 pkcs1pad_random_nonzero()
{
    for (;;) {
        // Scaling by 255 maps the 256 random values onto 255 results. The low byte of v is zero
        // only for a random 0, which is drawn again; 1 gives 255 and thus 1, and 255 gives 65025
        // and thus 254 + 1 = 255. A zero must not come out, as decryption takes the first zero
        // byte for the end of the padding.
        u32 v = u32(get_random_u8()) * 255u;
        if (v & 0xff)
            return u8((v >> 8) + 1);
    }
}

// The encryption's finish: the result right-aligned in a k-byte field, k reported.
int pkcs1pad_encrypt_sign_complete(akcipher_request *req, int err)
{
    pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req));
    auto *req_ctx = static_cast<pkcs1pad_request *>(akcipher_request_ctx(req));
    if (!err) {
        unsigned int len = req_ctx->child_req.dst_len;
        if (len < ctx->key_size) {
            // A child may report fewer than k bytes. With k = 256 and len = 254, pad_len is 2: the
            // result is read to offset 2 of a zeroed buffer and all 256 bytes are written back, so
            // the number keeps its value. GFP_ATOMIC is used because this can run from the child's
            // completion callback, where sleeping may not be allowed.
            unsigned int pad_len = ctx->key_size - len;
            auto *out_buf = static_cast<u8 *>(kzalloc(ctx->key_size, GFP_ATOMIC));
            if (!out_buf) {
                err = -ENOMEM;
            } else {
                int nents = sg_nents(req->dst);
                sg_copy_to_buffer(req->dst, unsigned(nents), out_buf + pad_len, len);
                sg_copy_from_buffer(req->dst, unsigned(nents), out_buf, ctx->key_size);
                kfree_sensitive(out_buf);
            }
        }
    }
    // Set on failure too, so after an error dst_len says nothing about how much was written.
    req->dst_len = ctx->key_size;
    // The chain in in_sg points into this buffer, so it can go only once the child has finished.
    kfree(req_ctx->in_buf);
    return err;
}

void pkcs1pad_encrypt_sign_complete_cb(void *data, int err)
{
    auto *req = static_cast<akcipher_request *>(data);
    // -EINPROGRESS only reports that a backlogged request has been started. It is passed on as it
    // is, since the child still uses in_buf and a second call with the final result follows.
    if (err != -EINPROGRESS)
        err = pkcs1pad_encrypt_sign_complete(req, err);
    akcipher_request_complete(req, err);
}

int pkcs1pad_encrypt(akcipher_request *req)
{
    crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
    pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(tfm);
    auto *req_ctx = static_cast<pkcs1pad_request *>(akcipher_request_ctx(req));
    unsigned int k = ctx->key_size;
    if (!k)
        return -EINVAL;
    // The 11 bytes are the implied 00, the 02, eight random bytes and the 00 separator. With k =
    // 256 the longest message is 245 bytes.
    if (req->src_len + 11 > k)
        return -EOVERFLOW;
    // The required size is handed back in dst_len, so the caller can retry with a larger buffer.
    if (req->dst_len < k) {
        req->dst_len = k;
        return -EOVERFLOW;
    }
    // Index of the 00 separator, which is also the last byte of in_buf. With k = 256 and a
    // 245-byte message ps_end is 9: in_buf has 10 bytes, with 02 at 0, random bytes at 1 to 8 and
    // 00 at 9.
    unsigned int ps_end = k - req->src_len - 2;
    req_ctx->in_buf = static_cast<u8 *>(kmalloc(k - 1 - req->src_len, GFP_KERNEL));
    if (!req_ctx->in_buf)
        return -ENOMEM;
    req_ctx->in_buf[0] = 0x02;
    for (unsigned int i = 1; i < ps_end; i++)
        req_ctx->in_buf[i] = pkcs1pad_random_nonzero();
    req_ctx->in_buf[ps_end] = 0x00;
    // Only the padding is built here; the message is chained behind it and read straight from the
    // caller's list, making k - 1 bytes in total.
    pkcs1pad_sg_set_buf(req_ctx->in_sg, req_ctx->in_buf, k - 1 - req->src_len, req->src);

    akcipher_request_set_tfm(&req_ctx->child_req, ctx->child);
    akcipher_request_set_callback(&req_ctx->child_req, req->base.flags, pkcs1pad_encrypt_sign_complete_cb, req);
    // The child writes exactly the length it is given: k, so that the block starts where the
    // caller's destination does even when that is longer.
    akcipher_request_set_crypt(&req_ctx->child_req, req_ctx->in_sg, req->dst, k - 1, k);
    int err = crypto_akcipher_encrypt(&req_ctx->child_req);
    // With either of these two codes the callback finishes the request later, and req and its
    // buffers must not be touched here any more. Any other result is final, and the same finish
    // runs directly.
    if (err != -EINPROGRESS && err != -EBUSY)
        return pkcs1pad_encrypt_sign_complete(req, err);
    return err;
}

// The decryption's finish: checks 00 02 PS 00 and copies the message out.
int pkcs1pad_decrypt_complete(akcipher_request *req, int err)
{
    pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(crypto_akcipher_reqtfm(req));
    auto *req_ctx = static_cast<pkcs1pad_request *>(akcipher_request_ctx(req));
    if (!err) {
        err = -EINVAL;
        unsigned int dst_len = req_ctx->child_req.dst_len;
        const u8 *out_buf = req_ctx->out_buf;
        // The child may drop the leading zero octet but nothing more, so k and k - 1 are the
        // lengths accepted.
        if (dst_len + 1 < ctx->key_size)
            goto done;
        // Skipping the zero octet makes both lengths look alike below: out_buf[0] is the block
        // type and dst_len counts from there.
        if (dst_len == ctx->key_size) {
            if (out_buf[0] != 0x00)
                goto done;
            dst_len--;
            out_buf++;
        }
        if (!dst_len || out_buf[0] != 0x02)
            goto done;
        unsigned int pos;
        // Finds the separator. With k = 256 and a 5-byte message, dst_len is 255 here, the padding
        // fills 1 to 248, pos stops at 249 and the message starts at 250.
        for (pos = 1; pos < dst_len; pos++)
            if (out_buf[pos] == 0x00)
                break;
        // A separator before index 9 means fewer than eight padding bytes; pos == dst_len means
        // there was none at all. An empty message passes, with the separator as the last byte.
        if (pos < 9 || pos == dst_len)
            goto done;
        pos++;
        err = 0;
        if (req->dst_len < dst_len - pos)
            err = -EOVERFLOW;
        // Set even when the destination is too small, so that -EOVERFLOW comes with the length
        // needed. Nothing is copied in that case.
        req->dst_len = dst_len - pos;
        if (!err)
            sg_copy_from_buffer(req->dst, unsigned(sg_nents(req->dst)), out_buf + pos, req->dst_len);
    }
done:
    // Frees through the request's pointer, because the local one may have moved on by a byte. The
    // buffer holds the decrypted message and is wiped first.
    kfree_sensitive(req_ctx->out_buf);
    return err;
}

void pkcs1pad_decrypt_complete_cb(void *data, int err)
{
    auto *req = static_cast<akcipher_request *>(data);
    if (err != -EINPROGRESS)
        err = pkcs1pad_decrypt_complete(req, err);
    akcipher_request_complete(req, err);
}

int pkcs1pad_decrypt(akcipher_request *req)
{
    crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
    pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(tfm);
    auto *req_ctx = static_cast<pkcs1pad_request *>(akcipher_request_ctx(req));
    // The ciphertext has to be exactly k bytes, leading zeros included.
    if (!ctx->key_size || req->src_len != ctx->key_size)
        return -EINVAL;
    req_ctx->out_buf = static_cast<u8 *>(kmalloc(ctx->key_size, GFP_KERNEL));
    if (!req_ctx->out_buf)
        return -ENOMEM;
    // The child writes into a private buffer, so the caller's destination receives nothing until
    // the padding has been checked.
    pkcs1pad_sg_set_buf(req_ctx->out_sg, req_ctx->out_buf, ctx->key_size, nullptr);
    akcipher_request_set_tfm(&req_ctx->child_req, ctx->child);
    akcipher_request_set_callback(&req_ctx->child_req, req->base.flags, pkcs1pad_decrypt_complete_cb, req);
    akcipher_request_set_crypt(&req_ctx->child_req, req->src, req_ctx->out_sg, req->src_len, ctx->key_size);
    int err = crypto_akcipher_decrypt(&req_ctx->child_req);
    if (err != -EINPROGRESS && err != -EBUSY)
        return pkcs1pad_decrypt_complete(req, err);
    return err;
}

int pkcs1pad_init_tfm(crypto_akcipher *tfm)
{
    akcipher_instance *inst = akcipher_alg_instance(tfm);
    auto *ictx = static_cast<pkcs1pad_inst_ctx *>(akcipher_instance_ctx(inst));
    pkcs1pad_ctx *ctx = pkcs1pad_tfm_ctx(tfm);
    // The child has to exist first, since its request size is part of this handle's request size.
    // Every request on this handle then has room for the child's context behind child_req.
    int err = rsa_padding_init_child(ctx, &ictx->spawn);
    if (!err)
        akcipher_set_reqsize(tfm, unsigned(sizeof(pkcs1pad_request)) + crypto_akcipher_reqsize(ctx->child));
    return err;
}

void pkcs1pad_exit_tfm(crypto_akcipher *tfm) { crypto_free_akcipher(pkcs1pad_tfm_ctx(tfm)->child); }

void pkcs1pad_free(akcipher_instance *inst)
{
    auto *ctx = static_cast<pkcs1pad_inst_ctx *>(akcipher_instance_ctx(inst));
    // The spawn lies inside inst, so it is dropped before the memory is freed. pkcs1pad_create
    // also comes here on its error path, before the instance is registered.
    crypto_drop_akcipher(&ctx->spawn);
    kfree(inst);
}

int pkcs1pad_create(crypto_template *tmpl, crypto_attr **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AKCIPHER, &mask);
    if (err)
        return err;
    auto *inst = static_cast<akcipher_instance *>(kzalloc(sizeof(akcipher_instance) + sizeof(pkcs1pad_inst_ctx), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto *ctx = static_cast<pkcs1pad_inst_ctx *>(akcipher_instance_ctx(inst));
    // Declared without a value ahead of the first goto, because C++ does not let a jump pass over
    // an initialized variable.
    akcipher_alg *rsa_alg;
    err = rsa_padding_grab(&ctx->spawn, akcipher_crypto_instance(inst), tb[1], mask);
    if (err)
        goto err_free_inst;
    rsa_alg = crypto_spawn_akcipher_alg(&ctx->spawn);
    err = -ENAMETOOLONG;
    // snprintf returns the length the full name would have had, so a result at or above the buffer
    // size means it was cut. An inner \"rsa\" gives \"pkcs1pad(rsa)\"; the driver name is built
    // the same way from the inner driver name.
    if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", rsa_alg->base.cra_name) >=
        int(CRYPTO_MAX_ALG_NAME))
        goto err_free_inst;
    if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)",
                 rsa_alg->base.cra_driver_name) >= int(CRYPTO_MAX_ALG_NAME))
        goto err_free_inst;
    inst->alg.base.cra_priority = rsa_alg->base.cra_priority;
    inst->alg.base.cra_ctxsize = sizeof(pkcs1pad_ctx);
    inst->alg.init = pkcs1pad_init_tfm;
    inst->alg.exit = pkcs1pad_exit_tfm;
    inst->alg.encrypt = pkcs1pad_encrypt;
    inst->alg.decrypt = pkcs1pad_decrypt;
    inst->alg.set_pub_key = pkcs1pad_set_pub_key;
    inst->alg.set_priv_key = pkcs1pad_set_priv_key;
    inst->alg.max_size = pkcs1pad_get_max_size;
    inst->free = pkcs1pad_free;
    // Comes last, since the instance can be found and used once registered. After success it is no
    // longer freed here but through inst->free.
    err = akcipher_register_instance(tmpl, inst);
    if (!err)
        return 0;
err_free_inst:
    pkcs1pad_free(inst);
    return err;
}

constinit crypto_template rsa_pkcs1pad_tmpl = {
    .list = {},
    .instances = {},
    .dead = {},
    .owner = nullptr,
    .free_work = {},
    .create = pkcs1pad_create,
    .name = "pkcs1pad",
};

} // namespace

int pkcs1pad_template_register() { return crypto_register_template(&rsa_pkcs1pad_tmpl); }
void pkcs1pad_template_unregister() { crypto_unregister_template(&rsa_pkcs1pad_tmpl); }

} // namespace vorel

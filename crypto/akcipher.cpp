// The public-key cipher kind: registration with its default slots, instances, handles, and the
// synchronous calls that run one request over a plain buffer copied into the request itself.
#include <vorel/bug.h>
#include <vorel/crypto/akcipher.h>
#include <vorel/errno.h>
#include <vorel/memblock.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "internal.h"

namespace vorel {

namespace {

// Plugs public-key ciphers into the crypto core through crypto_akcipher_type, whose hooks set up
// handles, print the kind and free instances. An algorithm enters by crypto_register_akcipher or,
// when a template built it, by akcipher_register_instance; both stamp the kind with
// akcipher_prepare_alg before handing the embedded base to the core. The synchronous calls share
// crypto_akcipher_sync_run, which prepares one heap request, runs the operation, waits for it and
// copies the result out.
void crypto_akcipher_exit_tfm(crypto_tfm *tfm)
{
    crypto_akcipher *akcipher = __crypto_akcipher_tfm(tfm);
    crypto_akcipher_alg(akcipher)->exit(akcipher);
}

int crypto_akcipher_init_tfm(crypto_tfm *tfm)
{
    crypto_akcipher *akcipher = __crypto_akcipher_tfm(tfm);
    akcipher_alg *alg = crypto_akcipher_alg(akcipher);
    // The hook is installed only for an algorithm that has an exit, because
    // crypto_akcipher_exit_tfm calls it without a test.
    if (alg->exit)
        akcipher->base.exit = crypto_akcipher_exit_tfm;
    if (alg->init)
        return alg->init(akcipher);
    return 0;
}

void crypto_akcipher_free_instance(crypto_instance *inst)
{
    akcipher_instance *akcipher = container_of(inst, akcipher_instance, s.base);
    akcipher->free(akcipher);
}

void crypto_akcipher_show(seq_file *m, crypto_alg *alg) { seq_printf(m, "type         : akcipher\n"); }

int akcipher_default_op(akcipher_request *req) { return -ENOSYS; }

int akcipher_default_set_key(crypto_akcipher *tfm, const void *key, unsigned int keylen) { return -ENOSYS; }

void akcipher_prepare_alg(akcipher_alg *alg)
{
    crypto_alg *base = &alg->base;
    base->cra_type = &crypto_akcipher_type;
    // The type is a number within a bit field, so the old one is cleared first: 0x5 ORed with 0x6
    // would read as 0x7.
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_AKCIPHER;
}

// One synchronous call: the request with its work buffer, and what is copied back.
struct crypto_akcipher_sync_data {
    crypto_akcipher *tfm;
    const void *src;
    void *dst;
    unsigned int slen;
    unsigned int dlen;
    akcipher_request *req;
    void *buf;
    crypto_wait cwait;
    scatterlist sg;
};

// The request: header, the handle's context and max(slen, dlen) bytes of buffer holding the
// source, one scatterlist entry over the buffer as both source and destination.
int crypto_akcipher_sync_prep(crypto_akcipher_sync_data *data)
{
    unsigned int reqsize = crypto_akcipher_reqsize(data->tfm);
    unsigned int mlen = data->slen > data->dlen ? data->slen : data->dlen;
    unsigned int len = unsigned(sizeof(akcipher_request)) + reqsize;
    // Both sums are tested for unsigned wrap-around, since a wrapped len would allocate too
    // little: in 32 bits 0xfffffff0 + 0x20 gives 0x10.
    if (len < reqsize || len + mlen < len)
        return -EOVERFLOW;
    len += mlen;
    auto *req = static_cast<akcipher_request *>(kzalloc(len, GFP_KERNEL));
    if (!req)
        return -ENOMEM;
    data->req = req;
    akcipher_request_set_tfm(req, data->tfm);
    // The buffer is the tail of the allocation: with a 64-byte header, a 100-byte context, slen 32
    // and dlen 256, len is 420 and buf starts at offset 164. Bytes past slen stay zero from
    // kzalloc.
    u8 *buf = reinterpret_cast<u8 *>(req) + len - mlen;
    memcpy(buf, data->src, data->slen);
    data->buf = buf;
    sg_init_one(&data->sg, buf, mlen);
    crypto_init_wait(&data->cwait);
    akcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &data->cwait);
    akcipher_request_set_crypt(req, &data->sg, &data->sg, data->slen, data->dlen);
    return 0;
}

int crypto_akcipher_sync_post(crypto_akcipher_sync_data *data, int err)
{
    err = crypto_wait_req(err, &data->cwait);
    // Copied before dlen is overwritten, so the amount is the caller's room and not the length the
    // request reports. This happens even when err is set.
    memcpy(data->dst, data->buf, data->dlen);
    data->dlen = data->req->dst_len;
    kfree_sensitive(data->req);
    return err;
}

// Prepares, runs op and finishes; *produced gets the request's reported length.
int crypto_akcipher_sync_run(crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen,
                             int (*op)(akcipher_request *), unsigned int *produced)
{
    crypto_akcipher_sync_data data = {};
    data.tfm = tfm;
    data.src = src;
    data.dst = dst;
    data.slen = slen;
    data.dlen = dlen;
    int err = crypto_akcipher_sync_prep(&data);
    if (err)
        return err;
    // The operation may still be running when op returns. Its scatterlist entry and wait state
    // live in this frame, so the wait in crypto_akcipher_sync_post has to end before this function
    // returns.
    err = crypto_akcipher_sync_post(&data, op(data.req));
    *produced = data.dlen;
    return err;
}

} // namespace

constinit const crypto_type crypto_akcipher_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_akcipher_init_tfm,
    .show = crypto_akcipher_show,
    .report = nullptr,
    .free = crypto_akcipher_free_instance,
    .destroy = nullptr,
    .type = CRYPTO_ALG_TYPE_AKCIPHER,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_akcipher, base),
    .algsize = offsetof(akcipher_alg, base),
};

int crypto_grab_akcipher(crypto_akcipher_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    // Must come first: crypto_grab_spawn passes the frontend to the lookup.
    spawn->base.frontend = &crypto_akcipher_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask)
{
    void *mem = crypto_alloc_tfm_node(alg_name, &crypto_akcipher_type, type, mask, NUMA_NO_NODE);
    if (IS_ERR(mem))
        return ERR_CAST<crypto_akcipher>(mem);
    return static_cast<crypto_akcipher *>(mem);
}

int crypto_register_akcipher(akcipher_alg *alg)
{
    if (!alg->encrypt)
        alg->encrypt = akcipher_default_op;
    if (!alg->decrypt)
        alg->decrypt = akcipher_default_op;
    if (!alg->set_priv_key)
        alg->set_priv_key = akcipher_default_set_key;
    akcipher_prepare_alg(alg);
    return crypto_register_alg(&alg->base);
}

void crypto_unregister_akcipher(akcipher_alg *alg) { crypto_unregister_alg(&alg->base); }

int akcipher_register_instance(crypto_template *tmpl, akcipher_instance *inst)
{
    // crypto_akcipher_free_instance calls this pointer untested when the instance dies, so an
    // instance without it is refused here.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    akcipher_prepare_alg(&inst->alg);
    return crypto_register_instance(tmpl, akcipher_crypto_instance(inst));
}

int crypto_akcipher_sync_encrypt(crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen)
{
    unsigned int produced;
    return crypto_akcipher_sync_run(tfm, src, slen, dst, dlen, crypto_akcipher_encrypt, &produced);
}

int crypto_akcipher_sync_decrypt(crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen)
{
    unsigned int produced;
    int err = crypto_akcipher_sync_run(tfm, src, slen, dst, dlen, crypto_akcipher_decrypt, &produced);
    // On success the result is the reported length. When preparation fails, produced is never
    // written, but err is then non-zero and it is not read.
    return err ?: int(produced);
}

} // namespace vorel

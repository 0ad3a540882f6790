// Raw RSA ("rsa", driver "rsa-generic"): c = m^e mod n, and decryption through the private
// key's CRT values.  Keys arrive as DER blobs, are parsed by the RSA grammars and held as
// numbers in the handle's context.  Padding is the templates' business.
#include <vorel/crypto/akcipher.h>
#include <vorel/crypto/rsa.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/mpi.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The numbers of one key. After a public key only n and e are set; a private key fills all eight.
// A null n, e or d makes the operation that tests for it fail with -EINVAL.
struct rsa_mpi_key {
    MPI n;
    MPI e;
    MPI d;
    MPI p;
    MPI q;
    MPI dp;
    MPI dq;
    MPI qinv;
};
static_assert(sizeof(void *) != 4 || sizeof(rsa_mpi_key) == 32);

rsa_mpi_key *rsa_get_key(crypto_akcipher *tfm) { return static_cast<rsa_mpi_key *>(akcipher_tfm_ctx(tfm)); }

// 1 < x < n - 1.
int rsa_check_payload(MPI x, MPI n)
{
    // The values 0, 1 and n - 1 are refused because raw RSA maps them to themselves for an odd
    // exponent. With n = 55 the accepted range is 2 to 53.
    if (mpi_cmp_ui(x, 1) <= 0)
        return -EINVAL;
    MPI n1 = mpi_alloc(0);
    if (!n1)
        return -ENOMEM;
    int err = mpi_sub_ui(n1, n, 1);
    if (!err && mpi_cmp(x, n1) >= 0)
        err = -EINVAL;
    mpi_free(n1);
    return err;
}

// Writes x right-aligned over the request's whole destination length.
int rsa_write_result(akcipher_request *req, MPI x)
{
    int sign;
    // The caller's dst_len sets the width of the output and is left unchanged; a shorter number is
    // filled with leading zeros.
    int ret = mpi_write_to_sgl(x, req->dst, req->dst_len, &sign);
    if (!ret && sign < 0)
        ret = -EBADMSG;
    return ret;
}

int rsa_enc(akcipher_request *req)
{
    rsa_mpi_key *pkey = rsa_get_key(crypto_akcipher_reqtfm(req));
    MPI c = mpi_alloc(0);
    if (!c)
        return -ENOMEM;
    // ret is set ahead of each step to the error that step would mean: -EINVAL for a missing key,
    // then -ENOMEM for a failed read. After that it carries the result of the last call made.
    int ret = -EINVAL;
    if (pkey->n && pkey->e) {
        MPI m = mpi_read_raw_from_sgl(req->src, req->src_len);
        ret = -ENOMEM;
        if (m) {
            ret = rsa_check_payload(m, pkey->n);
            if (!ret)
                ret = mpi_powm(c, m, pkey->e, pkey->n);
            if (!ret)
                ret = rsa_write_result(req, c);
            mpi_free(m);
        }
    }
    mpi_free(c);
    return ret;
}

// m = m2 + q·((m1 − m2)·qinv mod p) mod n with m1 = c^dp mod p, m2 = c^dq mod q.
int rsa_crt(MPI m, MPI c, const rsa_mpi_key *key)
{
    // Both are allocated before either is tested, so the two frees at the end cover the case where
    // only one succeeded.
    MPI m2 = mpi_alloc(0), m12_or_qh = mpi_alloc(0);
    int ret = -ENOMEM;
    if (m2 && m12_or_qh) {
        // Example with p = 11, q = 5, n = 55, dp = 7, dq = 3, qinv = 9 and c = 17: m1 = 8 and m2 =
        // 3, the difference 5 times 9 is 1 mod 11, and 3 + 5·1 gives m = 8. Checking, 8^3 mod 55
        // is 17 again.
        ret = mpi_powm(m, c, key->dp, key->p);
        if (!ret)
            ret = mpi_powm(m2, c, key->dq, key->q);
        // The difference is negative whenever m1 is smaller than m2, so the steps from here on
        // work with signed numbers. The same variable later holds q·h, hence its name.
        if (!ret)
            ret = mpi_sub(m12_or_qh, m, m2);
        if (!ret)
            ret = mpi_mulm(m, m12_or_qh, key->qinv, key->p);
        if (!ret)
            ret = mpi_mul(m12_or_qh, key->q, m);
        if (!ret)
            ret = mpi_addm(m, m2, m12_or_qh, key->n);
    }
    mpi_free(m12_or_qh);
    mpi_free(m2);
    return ret;
}

int rsa_dec(akcipher_request *req)
{
    rsa_mpi_key *pkey = rsa_get_key(crypto_akcipher_reqtfm(req));
    MPI m = mpi_alloc(0);
    if (!m)
        return -ENOMEM;
    int ret = -EINVAL;
    // The value of d is not used by rsa_crt; it serves as the sign that a private key is loaded,
    // as the CRT numbers are stored together with it.
    if (pkey->n && pkey->d) {
        MPI c = mpi_read_raw_from_sgl(req->src, req->src_len);
        ret = -ENOMEM;
        if (c) {
            ret = rsa_check_payload(c, pkey->n);
            if (!ret)
                ret = rsa_crt(m, c, pkey);
            if (!ret)
                ret = rsa_write_result(req, m);
            mpi_free(c);
        }
    }
    mpi_free(m);
    return ret;
}

void rsa_free_mpi_key(rsa_mpi_key *key)
{
    // Each pointer is nulled after the free, so the handle counts as having no key and the next
    // call finds nothing stale.
    MPI *all[] = {&key->d, &key->e, &key->n, &key->p, &key->q, &key->dp, &key->dq, &key->qinv};
    for (MPI *x : all) {
        mpi_free(*x);
        *x = nullptr;
    }
}

// Takes the length in bits and accepts just these sizes.
int rsa_check_key_length(unsigned int len)
{
    switch (len) {
    case 512:
    case 1024:
    case 1536:
    case 2048:
    case 3072:
    case 4096:
        return 0;
    }
    return -EINVAL;
}

// Reads each (source, size) pair into its number in order; any failure frees the key.
int rsa_read_numbers(rsa_mpi_key *mpi_key, MPI *const *to, const u8 *const *from, const size_t *sizes, int count)
{
    for (int i = 0; i < count; i++) {
        *to[i] = mpi_read_raw_data(from[i], sizes[i]);
        // A failure midway drops the numbers already read, so a handle has either a complete key
        // or none.
        if (!*to[i]) {
            rsa_free_mpi_key(mpi_key);
            return -ENOMEM;
        }
    }
    // Whole limbs are counted, so the length is rounded up: a 1000-bit modulus counts as 1024 and
    // passes. The check needs n and therefore has to follow the loop.
    if (rsa_check_key_length(mpi_key->n->nlimbs * BITS_PER_MPI_LIMB)) {
        rsa_free_mpi_key(mpi_key);
        return -EINVAL;
    }
    return 0;
}

int rsa_set_pub_key(crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
    rsa_mpi_key *mpi_key = rsa_get_key(tfm);
    rsa_key raw_key = {};
    // The old key goes before the new one is parsed, so a blob that is refused leaves the handle
    // without a key.
    rsa_free_mpi_key(mpi_key);
    int ret = rsa_parse_pub_key(&raw_key, key, keylen);
    if (ret)
        return ret;
    // The three arrays run in parallel and must keep the same order. The sources point into the
    // caller's blob, which has to stay in place until the numbers are read.
    MPI *const to[] = {&mpi_key->e, &mpi_key->n};
    const u8 *const from[] = {raw_key.e, raw_key.n};
    const size_t sizes[] = {raw_key.e_sz, raw_key.n_sz};
    return rsa_read_numbers(mpi_key, to, from, sizes, 2);
}

int rsa_set_priv_key(crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
    rsa_mpi_key *mpi_key = rsa_get_key(tfm);
    rsa_key raw_key = {};
    rsa_free_mpi_key(mpi_key);
    int ret = rsa_parse_priv_key(&raw_key, key, keylen);
    if (ret)
        return ret;
    MPI *const to[] = {&mpi_key->d, &mpi_key->e, &mpi_key->n, &mpi_key->p,
                       &mpi_key->q, &mpi_key->dp, &mpi_key->dq, &mpi_key->qinv};
    const u8 *const from[] = {raw_key.d, raw_key.e, raw_key.n, raw_key.p, raw_key.q, raw_key.dp, raw_key.dq, raw_key.qinv};
    const size_t sizes[] = {raw_key.d_sz, raw_key.e_sz, raw_key.n_sz, raw_key.p_sz,
                            raw_key.q_sz, raw_key.dp_sz, raw_key.dq_sz, raw_key.qinv_sz};
    return rsa_read_numbers(mpi_key, to, from, sizes, 8);
}

unsigned int rsa_max_size(crypto_akcipher *tfm)
{
    rsa_mpi_key *pkey = rsa_get_key(tfm);
    // Gives 0 without a key. The padding templates take this value as their block size, for
    // example 256 for a 2048-bit modulus.
    return pkey->n ? pkey->n->nlimbs * BYTES_PER_MPI_LIMB : 0;
}

void rsa_exit_tfm(crypto_akcipher *tfm) { rsa_free_mpi_key(rsa_get_key(tfm)); }

// There is no init hook, and setting a key first frees whatever the context holds, so the context
// has to start out zeroed.
constinit akcipher_alg rsa = {
    .encrypt = rsa_enc,
    .decrypt = rsa_dec,
    .set_pub_key = rsa_set_pub_key,
    .set_priv_key = rsa_set_priv_key,
    .max_size = rsa_max_size,
    .init = nullptr,
    .exit = rsa_exit_tfm,
    .base = {
        .cra_ctxsize = sizeof(rsa_mpi_key),
        .cra_priority = 100,
        .cra_name = "rsa",
        .cra_driver_name = "rsa-generic",
    },
};

} // namespace

int rsa_init()
{
    // The plain algorithm is registered ahead of the templates that wrap it; on failure the steps
    // are undone in reverse order.
    int err = crypto_register_akcipher(&rsa);
    if (err)
        return err;
    err = pkcs1pad_template_register();
    if (err)
        goto err_unregister_rsa;
    err = rsassa_pkcs1_template_register();
    if (err)
        goto err_unregister_pkcs1pad;
    return 0;

err_unregister_pkcs1pad:
    pkcs1pad_template_unregister();
err_unregister_rsa:
    crypto_unregister_akcipher(&rsa);
    return err;
}
device_initcall(rsa_init);

} // namespace vorel

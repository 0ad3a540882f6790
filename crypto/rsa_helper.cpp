// RSA key parsing: the grammar actions store where each INTEGER's content lies in the blob
// (a leading zero byte included) after checking it against the modulus seen before it.
#include <vorel/asn1_decoder.h>
#include <vorel/crypto/rsa.h>
#include <vorel/errno.h>

namespace vorel {

namespace {

// The modulus has no upper bound here. Its length, any leading zero byte included, is the limit
// for the fields that follow, so a 2048-bit modulus normally counts as 257 bytes.
int rsa_get_n(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    auto *key = static_cast<rsa_key *>(context);
    if (!value || !vlen)
        return -EINVAL;
    // Only the address is stored. The blob has to outlive the rsa_key, and nothing in it is to be
    // freed through this pointer.
    key->n = static_cast<const u8 *>(value);
    key->n_sz = vlen;
    return 0;
}

// A field of at most the modulus's length, which must have been seen.
int rsa_get_bounded(rsa_key *key, const void *value, size_t vlen, bool needs_n, const u8 **field, size_t *size)
{
    // A field that comes before the modulus is refused whatever needs_n says: n_sz is then still 0
    // and a vlen of at least 1 exceeds it. This relies on the caller passing a zeroed rsa_key.
    // With n_sz = 257, a field of 257 bytes passes and one of 258 does not.
    if (!value || (needs_n && !key->n_sz) || !vlen || vlen > key->n_sz)
        return -EINVAL;
    *field = static_cast<const u8 *>(value);
    *size = vlen;
    return 0;
}

// Like the other field actions, this only picks the slot to fill; context is the rsa_key that the
// parse function handed to the decoder.
int rsa_get_e(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    auto *key = static_cast<rsa_key *>(context);
    return rsa_get_bounded(key, value, vlen, true, &key->e, &key->e_sz);
}

int rsa_get_d(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    auto *key = static_cast<rsa_key *>(context);
    return rsa_get_bounded(key, value, vlen, true, &key->d, &key->d_sz);
}

int rsa_get_p(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    auto *key = static_cast<rsa_key *>(context);
    return rsa_get_bounded(key, value, vlen, false, &key->p, &key->p_sz);
}

int rsa_get_q(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    auto *key = static_cast<rsa_key *>(context);
    return rsa_get_bounded(key, value, vlen, false, &key->q, &key->q_sz);
}

int rsa_get_dp(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    auto *key = static_cast<rsa_key *>(context);
    return rsa_get_bounded(key, value, vlen, false, &key->dp, &key->dp_sz);
}

int rsa_get_dq(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    auto *key = static_cast<rsa_key *>(context);
    return rsa_get_bounded(key, value, vlen, false, &key->dq, &key->dq_sz);
}

int rsa_get_qinv(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    auto *key = static_cast<rsa_key *>(context);
    return rsa_get_bounded(key, value, vlen, false, &key->qinv, &key->qinv_sz);
}

// The decoder's machine code refers to actions by index, so the entries must follow the order of
// the ACT_ constants. That is not the order in the blob, where n comes before e.
constinit const asn1_action_t rsapubkey_action_table[NR__rsapubkey_actions] = {
    rsa_get_e, // ACT_rsa_get_e
    rsa_get_n, // ACT_rsa_get_n
};

// The exponent and modulus actions are shared with the public-key table, but under this grammar's
// own constants and at other positions.
constinit const asn1_action_t rsaprivkey_action_table[NR__rsaprivkey_actions] = {
    rsa_get_d, // ACT_rsa_get_d
    rsa_get_dp, // ACT_rsa_get_dp
    rsa_get_dq, // ACT_rsa_get_dq
    rsa_get_e, // ACT_rsa_priv_get_e
    rsa_get_n, // ACT_rsa_priv_get_n
    rsa_get_p, // ACT_rsa_get_p
    rsa_get_q, // ACT_rsa_get_q
    rsa_get_qinv, // ACT_rsa_get_qinv
};

// Ties the machine generated from the grammar to its action table; the two must belong to the same
// grammar, or the indexes would pick wrong actions.
constinit const asn1_decoder rsapubkey_decoder = {rsapubkey_machine, sizeof(rsapubkey_machine),
                                                  rsapubkey_action_table};
constinit const asn1_decoder rsaprivkey_decoder = {rsaprivkey_machine, sizeof(rsaprivkey_machine),
                                                   rsaprivkey_action_table};

} // namespace

// The parameter rsa_key hides the type of the same name inside the function. The fields it
// receives point into key, and those filled before an error stay set, so the result is usable only
// when 0 is returned.
int rsa_parse_pub_key(rsa_key *rsa_key, const void *key, unsigned int key_len)
{
    return asn1_ber_decoder(&rsapubkey_decoder, rsa_key, static_cast<const unsigned char *>(key), key_len);
}

// Differs from the public variant only in the grammar, which also delivers d, the primes and the
// CRT values.
int rsa_parse_priv_key(rsa_key *rsa_key, const void *key, unsigned int key_len)
{
    return asn1_ber_decoder(&rsaprivkey_decoder, rsa_key, static_cast<const unsigned char *>(key), key_len);
}

} // namespace vorel

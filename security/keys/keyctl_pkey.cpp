// The public-key commands of keyctl: query a key's limits and encrypt, decrypt, sign or verify
// with it, the work being done by the key type's public-key slots.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/keyctl.h>

#include "internal.h"

namespace vorel {

// Runs public-key operations on a key for user space, copying the arguments in and the results
// out. Each command fills a pkey_params record through keyctl_pkey_params_get, either directly for
// the query or by way of keyctl_pkey_params_get_2, which also holds the caller's lengths against
// the limits the key reports. The command then calls the matching slot of the key's type. The
// record owns the copied parameter string and the key reference as soon as they are stored in it,
// so the commands leave through keyctl_pkey_params_free on failure as well as on success.
static void keyctl_pkey_params_free(pkey_params *params)
{
    kfree(params->info);
    key_put(params->key);
}

// Parses "enc=NAME" and "hash=NAME" tokens separated by blanks or tabs; every other token, a
// repeated one or an empty value is invalid.
static int keyctl_pkey_params_parse(pkey_params *params)
{
    // The string is cut up in place and the results point into it, so encoding and hash_algo must
    // not be used once info is freed. For "enc=pkcs1 hash=sha256" the blank becomes a NUL,
    // encoding points at "pkcs1" and hash_algo at "sha256".
    char *p = params->info;
    bool have_enc = false, have_hash = false;
    while (p && *p) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        char *tok = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (*p)
            *p++ = '\0';
        if (strncmp(tok, "enc=", 4) == 0) {
            if (have_enc || !tok[4])
                return -EINVAL;
            have_enc = true;
            params->encoding = tok + 4;
        } else if (strncmp(tok, "hash=", 5) == 0) {
            if (have_hash || !tok[5])
                return -EINVAL;
            have_hash = true;
            params->hash_algo = tok + 5;
        } else {
            return -EINVAL;
        }
    }
    return 0;
}

// The common step: the parameter string and a searchable key whose type knows public keys.
static int keyctl_pkey_params_get(key_serial_t id, const char *_info, pkey_params *params)
{
    // Zeroing comes first because the callers free the record on failure too: an early return must
    // leave info and key null, not stack garbage. An empty parameter string leaves the encoding at
    // "raw" and hash_algo null.
    memset(params, 0, sizeof(*params));
    params->encoding = "raw";
    char *p = strndup_user(_info, PAGE_SIZE);
    if (IS_ERR(p))
        return int(PTR_ERR(p));
    // Stored before parsing, so that after a parse error the caller's cleanup still finds the
    // copy.
    params->info = p;
    int ret = keyctl_pkey_params_parse(params);
    if (ret < 0)
        return ret;
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_SEARCH);
    if (IS_ERR(key_ref))
        return int(PTR_ERR(key_ref));
    params->key = key_ref_to_ptr(key_ref);
    if (!params->key->type()->asym_query)
        return -EOPNOTSUPP;
    return 0;
}

// The argument record and the lengths against the key's limits.
static int keyctl_pkey_params_get_2(const void *_params, const char *_info, int op, pkey_params *params)
{
    struct keyctl_pkey_params uparams;
    if (copy_from_user(&uparams, _params, sizeof uparams)) {
        // keyctl_pkey_params_get has not run yet, so the record is cleared here for the caller's
        // cleanup.
        memset(params, 0, sizeof(*params));
        return -EFAULT;
    }
    int ret = keyctl_pkey_params_get(uparams.key_id, _info, params);
    if (ret < 0)
        return ret;
    pkey_query info = {};
    ret = params->key->type()->asym_query(params, &info);
    if (ret < 0)
        return ret;
    u32 in_max, out_max;
    switch (op) {
    case KEYCTL_PKEY_ENCRYPT:
        // The two limits swap with the direction. For a key that reports max_dec_size 245 and
        // max_enc_size 256, encryption takes at most 245 bytes in and 256 out, decryption the
        // reverse.
        in_max = info.max_dec_size;
        out_max = info.max_enc_size;
        break;
    case KEYCTL_PKEY_DECRYPT:
        in_max = info.max_enc_size;
        out_max = info.max_dec_size;
        break;
    case KEYCTL_PKEY_SIGN:
    case KEYCTL_PKEY_VERIFY:
        in_max = info.max_data_size;
        out_max = info.max_sig_size;
        break;
    default:
        return -EINVAL;
    }
    if (uparams.in_len > in_max || uparams.out_len > out_max)
        return -EINVAL;
    params->in_len = uparams.in_len;
    params->out_len = uparams.out_len;
    return 0;
}

long keyctl_pkey_query(key_serial_t id, const char *_info, void *_res)
{
    pkey_params params;
    // Initialised because the whole record is copied out, including whatever is not assigned
    // below.
    struct keyctl_pkey_query res = {};
    pkey_query info = {};
    long ret = keyctl_pkey_params_get(id, _info, &params);
    if (ret < 0)
        goto out;
    ret = params.key->type()->asym_query(&params, &info);
    if (ret < 0)
        goto out;
    res.supported_ops = info.supported_ops;
    res.key_size = info.key_size;
    res.max_data_size = info.max_data_size;
    res.max_sig_size = info.max_sig_size;
    res.max_enc_size = info.max_enc_size;
    res.max_dec_size = info.max_dec_size;
    ret = copy_to_user(_res, &res, sizeof res) ? -EFAULT : 0;
out:
    keyctl_pkey_params_free(&params);
    return ret;
}

long keyctl_pkey_e_d_s(int op, const void *_params, const char *_info, const void *_in, void *_out)
{
    pkey_params params;
    void *in = nullptr, *out = nullptr;
    long ret = keyctl_pkey_params_get_2(_params, _info, op, &params);
    if (ret < 0)
        goto out;
    ret = -EOPNOTSUPP;
    if (!params.key->type()->asym_eds_op)
        goto out;
    params.op = op == KEYCTL_PKEY_ENCRYPT ? pkey_encrypt : op == KEYCTL_PKEY_DECRYPT ? pkey_decrypt : pkey_sign;
    in = memdup_user(_in, params.in_len);
    if (IS_ERR(in)) {
        // The pointer holds an error code here, not memory, so it is cleared before the cleanup
        // frees it.
        ret = PTR_ERR(in);
        in = nullptr;
        goto out;
    }
    ret = -ENOMEM;
    // A zero out_len still gets one byte, so the slot is handed a real buffer.
    out = kmalloc(params.out_len ? params.out_len : 1, GFP_KERNEL);
    if (!out)
        goto out;
    ret = params.key->type()->asym_eds_op(&params, in, out);
    // A result of zero or more is taken as the output length: that many bytes go to the user, not
    // out_len, and the same number is returned.
    if (ret >= 0 && copy_to_user(_out, out, size_t(ret)))
        ret = -EFAULT;
out:
    // Depending on the direction either buffer may hold plaintext, so both are wiped as they are
    // freed.
    kfree_sensitive(out);
    kfree_sensitive(in);
    keyctl_pkey_params_free(&params);
    return ret;
}

long keyctl_pkey_verify(const void *_params, const char *_info, const void *_in, const void *_in2)
{
    pkey_params params;
    void *in = nullptr, *in2 = nullptr;
    long ret = keyctl_pkey_params_get_2(_params, _info, KEYCTL_PKEY_VERIFY, &params);
    if (ret < 0)
        goto out;
    ret = -EOPNOTSUPP;
    if (!params.key->type()->asym_verify_signature)
        goto out;
    params.op = pkey_verify;
    in = memdup_user(_in, params.in_len);
    if (IS_ERR(in)) {
        ret = PTR_ERR(in);
        in = nullptr;
        goto out;
    }
    in2 = memdup_user(_in2, params.in2_len);
    if (IS_ERR(in2)) {
        ret = PTR_ERR(in2);
        in2 = nullptr;
        goto out;
    }
    // Nothing is copied back; the slot's verdict is the result of the command.
    ret = params.key->type()->asym_verify_signature(&params, in, in2);
out:
    kfree(in2);
    kfree(in);
    keyctl_pkey_params_free(&params);
    return ret;
}

} // namespace vorel

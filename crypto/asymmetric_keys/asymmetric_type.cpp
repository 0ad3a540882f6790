// The "asymmetric" key type: parsers turn a payload into key material, key ids and a subtype;
// searches match by id; restriction strings name link checks built on signatures.
#include <vorel/asymmetric-type.h>
#include <vorel/crypto/public_key.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/hexdump.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/rwsem.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/system_keyring.h>

namespace vorel {

// Creates asymmetric keys from payloads and finds them again by binary id, called mainly through
// the operations in key_type_asymmetric. On creation the registered parsers are tried in turn
// until one recognises the payload and fills the slots that the destroy paths later release. A
// search turns its hex text into a binary id once, and that id is then compared with the ids of
// the candidate keys. Verification, queries and other crypto requests are handed on to the key's
// subtype. Preparsing and registration share the parser list, which the semaphore next to it
// guards.
static constinit LIST_HEAD(asymmetric_key_parsers);
static constinit DECLARE_RWSEM(asymmetric_key_parsers_sem);

// ---- key ids ---------------------------------------------------------------------------------

asymmetric_key_id *asymmetric_key_generate_id(const void *val_1, size_t len_1, const void *val_2, size_t len_2)
{
    size_t len = len_1 + len_2;
    // An unsigned sum that wraps comes out smaller than len_1, which the first test catches. The
    // second keeps the total within the 16-bit len field: 0xffff bytes pass, while 0x10000 would
    // be stored as 0.
    if (len < len_1 || len > 0xffff)
        return ERR_PTR<asymmetric_key_id>(-EOVERFLOW);
    // Header and bytes share one block, so a single kfree releases the id, which belongs to the
    // caller. Failures are error pointers, not null, so callers must test with IS_ERR.
    auto *kid = static_cast<asymmetric_key_id *>(kmalloc(sizeof(asymmetric_key_id) + len, GFP_KERNEL));
    if (!kid)
        return ERR_PTR<asymmetric_key_id>(-ENOMEM);
    kid->len = static_cast<unsigned short>(len);
    // A part of length zero is skipped, so its pointer is not read. Two empty parts give an id of
    // length 0.
    if (len_1)
        memcpy(kid->data, val_1, len_1);
    if (len_2)
        memcpy(kid->data + len_1, val_2, len_2);
    return kid;
}

// A null id equals nothing, not even another null, so an empty slot in a key cannot produce a
// match.
bool asymmetric_key_id_same(const asymmetric_key_id *kid1, const asymmetric_key_id *kid2)
{
    if (!kid1 || !kid2 || kid1->len != kid2->len)
        return false;
    return memcmp(kid1->data, kid2->data, kid1->len) == 0;
}

// Compares kid2 with the tail of kid1, so the order of the arguments matters. With kid1 = 01 02 03
// 04 and kid2 = 03 04 the comparison starts at offset 4 - 2 = 2 and succeeds; swapped, kid1 is the
// shorter one and the result is false.
bool asymmetric_key_id_partial(const asymmetric_key_id *kid1, const asymmetric_key_id *kid2)
{
    if (!kid1 || !kid2 || kid1->len < kid2->len)
        return false;
    return memcmp(kid1->data + (kid1->len - kid2->len), kid2->data, kid2->len) == 0;
}

// Whether one of the first two key ids matches.
static bool asymmetric_match_key_ids(const asymmetric_key_ids *kids, const asymmetric_key_id *match_id,
                                     bool (*match)(const asymmetric_key_id *, const asymmetric_key_id *))
{
    if (!kids || !match_id)
        return false;
    // Slot 2 is left out because it is matched only by "dn:" searches. Either slot may be null;
    // both match functions answer false for that.
    for (unsigned i = 0; i < 2; i++)
        if (match(static_cast<const asymmetric_key_id *>(kids->id[i]), match_id))
            return true;
    return false;
}

// Fills an id that the caller has allocated. hexlen counts result bytes, not characters: id must
// supply 2 * hexlen digits and match_id->data must have room for hexlen bytes. After a failure len
// is already set and data may be partly written, so the id must not be used.
int __asymmetric_key_hex_to_key_id(const char *id, asymmetric_key_id *match_id, size_t hexlen)
{
    match_id->len = static_cast<unsigned short>(hexlen);
    if (hex2bin(match_id->data, id, hexlen) < 0)
        return -EINVAL;
    return 0;
}

asymmetric_key_id *asymmetric_key_hex_to_key_id(const char *id)
{
    size_t asciihexlen = strlen(id);
    // Two digits make one byte, so an odd count is refused: "0a1b" gives 2 bytes, "0a1" is an
    // error. Empty text is refused too, as an id of length 0 would match the tail of any id in a
    // partial search.
    if (asciihexlen == 0 || (asciihexlen & 1) || asciihexlen / 2 > 0xffff)
        return ERR_PTR<asymmetric_key_id>(-EINVAL);
    auto *match_id =
        static_cast<asymmetric_key_id *>(kmalloc(sizeof(asymmetric_key_id) + asciihexlen / 2, GFP_KERNEL));
    if (!match_id)
        return ERR_PTR<asymmetric_key_id>(-ENOMEM);
    int ret = __asymmetric_key_hex_to_key_id(id, match_id, asciihexlen / 2);
    if (ret < 0) {
        kfree(match_id);
        return ERR_PTR<asymmetric_key_id>(-EINVAL);
    }
    return match_id;
}

// Takes over the whole set: the ids and the structure that holds them. Empty slots are fine, since
// kfree ignores null.
void asymmetric_key_free_kids(asymmetric_key_ids *kids)
{
    if (!kids)
        return;
    for (void *id : kids->id)
        kfree(id);
    kfree(kids);
}

// ---- searching -------------------------------------------------------------------------------

static bool asymmetric_key_cmp(const key *k, const key_match_data *match_data)
{
    // preparsed holds the binary id that asymmetric_key_match_preparse stored, so the hex text is
    // not decoded again for each key.
    return asymmetric_match_key_ids(asymmetric_key_ids_of(k), static_cast<const asymmetric_key_id *>(match_data->preparsed),
                                    asymmetric_key_id_same);
}

static bool asymmetric_key_cmp_partial(const key *k, const key_match_data *match_data)
{
    return asymmetric_match_key_ids(asymmetric_key_ids_of(k), static_cast<const asymmetric_key_id *>(match_data->preparsed),
                                    asymmetric_key_id_partial);
}

static bool asymmetric_key_cmp_name(const key *k, const key_match_data *match_data)
{
    const asymmetric_key_ids *kids = asymmetric_key_ids_of(k);
    if (!kids)
        return false;
    return asymmetric_key_id_same(static_cast<const asymmetric_key_id *>(kids->id[2]),
                                  static_cast<const asymmetric_key_id *>(match_data->preparsed));
}

// "id:HEX" matches the tail of key id 0 or 1, "ex:HEX" the whole of one of them, "dn:HEX" the
// whole of key id 2; any other text keeps the match on the description.
static int asymmetric_key_match_preparse(key_match_data *match_data)
{
    const char *criterion = static_cast<const char *>(match_data->raw_data);
    if (!criterion || !*criterion)
        return -EINVAL;
    bool (*cmp)(const key *, const key_match_data *);
    const char *id;
    if (strncmp(criterion, "id:", 3) == 0) {
        cmp = asymmetric_key_cmp_partial;
        id = criterion + 3;
    } else if (strncmp(criterion, "ex:", 3) == 0) {
        cmp = asymmetric_key_cmp;
        id = criterion + 3;
    } else if (strncmp(criterion, "dn:", 3) == 0) {
        cmp = asymmetric_key_cmp_name;
        id = criterion + 3;
    } else {
        return 0;
    }
    asymmetric_key_id *match_id = asymmetric_key_hex_to_key_id(id);
    if (IS_ERR(match_id))
        return int(PTR_ERR(match_id));
    // match_data is changed only once the hex text has been decoded, so a bad id leaves it as it
    // was.
    match_data->preparsed = match_id;
    match_data->cmp = cmp;
    // The key is sought by its ids and not by its description, so a direct lookup cannot find it
    // and the candidates have to be visited one after another.
    match_data->lookup_type = KEYRING_SEARCH_LOOKUP_ITERATE;
    return 0;
}

static void asymmetric_key_match_free(key_match_data *match_data) { kfree(match_data->preparsed); }

// Writes two lower-case digits a byte and a terminating zero, so p needs 2 * n + 1 bytes. The byte
// 0x3f becomes '3' (0x3f >> 4 = 3) and 'f' (0x3f & 15 = 15).
static void put_hex(char *p, const unsigned char *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        *p++ = digits[data[i] >> 4];
        *p++ = digits[data[i] & 15];
    }
    *p = 0;
}

key *find_asymmetric_key(key *keyring, const asymmetric_key_id *id_0, const asymmetric_key_id *id_1,
                         const asymmetric_key_id *id_2, bool partial)
{
    const asymmetric_key_id *lookup;
    const char *prefix;
    // The first id supplied, in the order id_0, id_1, id_2, drives the search. partial has no
    // effect on id_2, which is compared whole.
    if (id_0) {
        lookup = id_0;
        prefix = partial ? "id:" : "ex:";
    } else if (id_1) {
        lookup = id_1;
        prefix = partial ? "id:" : "ex:";
    } else if (id_2) {
        lookup = id_2;
        prefix = "dn:";
    } else {
        return ERR_PTR<key>(-EINVAL);
    }
    // Three characters of prefix, two digits a byte and the terminator: an id of 20 bytes needs 3
    // + 40 + 1 = 44.
    char *req = static_cast<char *>(kmalloc(3 + size_t(lookup->len) * 2 + 1, GFP_KERNEL));
    if (!req)
        return ERR_PTR<key>(-ENOMEM);
    memcpy(req, prefix, 3);
    put_hex(req + 3, lookup->data, lookup->len);

    // The id travels as text because a keyring search takes a string;
    // asymmetric_key_match_preparse turns it back into bytes. The text is no longer needed once
    // the search returns.
    key_ref_t ref = keyring_search(make_key_ref(keyring, true), &key_type_asymmetric, req, true);
    kfree(req);
    if (IS_ERR(ref)) {
        int err = int(PTR_ERR(ref));
        // These three results are folded into -ENOKEY, so callers have one code for a key that was
        // not found. Other errors pass through unchanged.
        if (err == -EACCES || err == -ENOTDIR || err == -EAGAIN)
            err = -ENOKEY;
        return ERR_PTR<key>(err);
    }
    key *k = key_ref_to_ptr(ref);
    // The search compared id_0 alone, and with either of the slots 0 and 1. If id_1 is given as
    // well, slot 1 must equal it in full, even in a partial search. kids cannot be null here, as a
    // key without ids would not have matched.
    if (id_0 && id_1) {
        const asymmetric_key_ids *kids = asymmetric_key_ids_of(k);
        if (!kids->id[1] || !asymmetric_key_id_same(static_cast<const asymmetric_key_id *>(kids->id[1]), id_1)) {
            // The search returned a reference, which goes to the caller on success and so has to
            // be dropped when the key is refused.
            key_put(k);
            return ERR_PTR<key>(-EKEYREJECTED);
        }
    }
    return k;
}

// ---- the type's operations -------------------------------------------------------------------

// Description; with a subtype, its text, the last four bytes of the key identifier and "[]".
static void asymmetric_key_describe(const key *k, seq_file *m)
{
    const asymmetric_key_subtype *subtype = asymmetric_key_subtype_of(k);
    seq_puts(m, k->description());
    if (!subtype)
        return;
    seq_puts(m, ": ");
    subtype->describe(k, m);
    const asymmetric_key_ids *kids = asymmetric_key_ids_of(k);
    if (kids && kids->id[1]) {
        const auto *kid = static_cast<const asymmetric_key_id *>(kids->id[1]);
        size_t n = kid->len;
        const unsigned char *p = kid->data;
        // Moves to the last four bytes: for n = 20, p advances by 16. A shorter id is shown whole.
        // That bounds the output at 8 digits and a terminator, which is the size of hex.
        if (n > 4) {
            p += n - 4;
            n = 4;
        }
        char hex[9];
        put_hex(hex, p, n);
        seq_printf(m, " %s", hex);
    }
    seq_puts(m, " [");
    seq_puts(m, "]");
}

static int asymmetric_key_preparse(key_preparsed_payload *prep)
{
    if (prep->datalen == 0)
        return -EINVAL;
    // -EBADMSG from a parser means that the format is not its own, and it is also the result when
    // no parser is registered. Any other result ends the loop, so a parser that recognises the
    // payload but fails decides the outcome.
    int ret = -EBADMSG;
    // Held across the parse calls, so that no parser can be unregistered while it runs. A parse
    // function must not register or unregister parsers itself, as it would wait for this lock
    // forever.
    down_read(&asymmetric_key_parsers_sem);
    for (asymmetric_key_parser *parser : list_entries(&asymmetric_key_parsers, &asymmetric_key_parser::link)) {
        ret = parser->parse(prep);
        if (ret != -EBADMSG)
            break;
    }
    up_read(&asymmetric_key_parsers_sem);
    return ret;
}

static void asymmetric_key_free_preparse(key_preparsed_payload *prep)
{
    // Without a subtype nothing knows how to release the crypto and auth slots, so a parser that
    // fills them must set the subtype too.
    auto *subtype = static_cast<asymmetric_key_subtype *>(prep->payload.data[asym_subtype]);
    if (subtype)
        subtype->destroy(prep->payload.data[asym_crypto], prep->payload.data[asym_auth]);
    asymmetric_key_free_kids(static_cast<asymmetric_key_ids *>(prep->payload.data[asym_key_ids]));
    kfree(prep->description);
}

static void asymmetric_key_destroy(key *k)
{
    // The slots are read before the loop clears them, because the release steps below still need
    // the subtype and the ids.
    auto *subtype = asymmetric_key_subtype_of(k);
    auto *kids = static_cast<asymmetric_key_ids *>(k->payload.data[asym_key_ids]);
    void *data = k->payload.data[asym_crypto];
    void *auth = k->payload.data[asym_auth];
    for (void *&w : k->payload.data)
        w = nullptr;
    if (subtype)
        subtype->destroy(data, auth);
    asymmetric_key_free_kids(kids);
}

// The subtype of a key that is "asymmetric" and holds key material, or null.
static const asymmetric_key_subtype *usable_subtype(const key *k)
{
    // The type is tested before the payload is looked at, since the slots of another key type need
    // not hold a subtype.
    if (!k || k->type() != &key_type_asymmetric)
        return nullptr;
    const asymmetric_key_subtype *subtype = asymmetric_key_subtype_of(k);
    if (!subtype || !k->payload.data[asym_crypto])
        return nullptr;
    return subtype;
}

int query_asymmetric_key(const pkey_params *params, pkey_query *info)
{
    const asymmetric_key_subtype *subtype = usable_subtype(params->key);
    if (!subtype)
        return -EINVAL;
    // An operation may be absent from a subtype. -ENOTSUPP reports that, while -EINVAL means that
    // the key itself cannot be used.
    if (!subtype->query)
        return -ENOTSUPP;
    return subtype->query(params, info);
}

static int asymmetric_key_eds_op(pkey_params *params, const void *in, void *out)
{
    const asymmetric_key_subtype *subtype = usable_subtype(params->key);
    if (!subtype)
        return -EINVAL;
    if (!subtype->eds_op)
        return -ENOTSUPP;
    return subtype->eds_op(params, in, out);
}

int verify_signature(const key *k, const public_key_signature *sig)
{
    const asymmetric_key_subtype *subtype = usable_subtype(k);
    if (!subtype)
        return -EINVAL;
    if (!subtype->verify_signature)
        return -ENOTSUPP;
    return subtype->verify_signature(k, sig);
}

// A pre-hashed verification from user space: in is the digest, in2 the signature.
static int asymmetric_key_verify_signature(pkey_params *params, const void *in, const void *in2)
{
    // Lives on the stack and borrows both buffers, so there is nothing to free afterwards. Fields
    // that are not set here stay zero.
    public_key_signature sig = {};
    sig.s_size = params->in2_len;
    sig.m_size = params->in_len;
    sig.encoding = params->encoding;
    sig.hash_algo = params->hash_algo;
    sig.s = const_cast<u8 *>(static_cast<const u8 *>(in2));
    sig.m = const_cast<u8 *>(static_cast<const u8 *>(in));
    return verify_signature(params->key, &sig);
}

// ---- restrictions ----------------------------------------------------------------------------

static link_restriction *asymmetric_restriction_alloc(key_restrict_link_func_t check, key *k)
{
    // On success the restriction takes over the caller's reference to k, which may be null. On
    // failure the caller still holds that reference.
    auto *keyres = static_cast<link_restriction *>(kzalloc(sizeof(link_restriction), GFP_KERNEL));
    if (!keyres)
        return ERR_PTR<link_restriction>(-ENOMEM);
    keyres->check = check;
    keyres->key = k;
    keyres->keytype = &key_type_asymmetric;
    return keyres;
}

static link_restriction *asymmetric_lookup_restriction(const char *restriction)
{
    if (strcmp(restriction, "builtin_trusted") == 0)
        return asymmetric_restriction_alloc(restrict_link_by_builtin_trusted, nullptr);
    if (strcmp(restriction, "builtin_and_secondary_trusted") == 0)
        return asymmetric_restriction_alloc(restrict_link_by_builtin_trusted, nullptr);

    static const char key_or_keyring[] = "key_or_keyring:";
    // sizeof counts the terminator, so 16 - 1 = 15 characters are compared, up to and including
    // the colon.
    if (strncmp(restriction, key_or_keyring, sizeof(key_or_keyring) - 1) != 0)
        return ERR_PTR<link_restriction>(-EINVAL);
    // strsep writes zeros into the text it splits, so it works on a copy.
    char *restrict_copy = kstrndup(restriction, 4096, GFP_KERNEL);
    if (!restrict_copy)
        return ERR_PTR<link_restriction>(-ENOMEM);
    link_restriction *ret = ERR_PTR<link_restriction>(-EINVAL);
    char *next = restrict_copy + sizeof(key_or_keyring) - 1;
    char *serial_text = strsep(&next, ":");
    bool chain = false;
    // next is null when no second colon follows. "key_or_keyring:1234:chain" gives serial_text
    // "1234" and next "chain"; any other tail clears serial_text, and ret stays -EINVAL.
    if (next) {
        if (strcmp(next, "chain") == 0)
            chain = true;
        else
            serial_text = nullptr;
    }
    key_serial_t serial;
    // Base 0 lets the text choose its radix, so "100" and "0x64" name the same serial.
    if (serial_text && *serial_text && kstrtos32(serial_text, 0, &serial) == 0) {
        key_restrict_link_func_t check =
            chain ? restrict_link_by_key_or_keyring_chain : restrict_link_by_key_or_keyring;
        key *k = nullptr;
        // Serial 0 together with "chain" means that no particular key is named, and k stays null.
        // Without "chain" a 0 is looked up like any other serial.
        if (serial != 0 || !chain) {
            k = key_lookup(serial);
            if (IS_ERR(k)) {
                ret = ERR_CAST<link_restriction>(k);
                k = nullptr;
                goto out;
            }
        }
        ret = asymmetric_restriction_alloc(check, k);
        // No restriction exists to keep the reference from key_lookup, so it is dropped here.
        if (IS_ERR(ret))
            key_put(k);
    }
out:
    kfree(restrict_copy);
    return ret;
}

// ---- "ca_keys=" ------------------------------------------------------------------------------

// The id's bytes follow its length in the same storage.
alignas(asymmetric_key_id) static unsigned char cakey_storage[sizeof(asymmetric_key_id) + 10];
static asymmetric_key_id &cakey_id() { return *reinterpret_cast<asymmetric_key_id *>(cakey_storage); }
static bool use_builtin_keys;
static bool cakey_set;

// Null until an id has been decoded completely, so bytes left in the storage by a failed attempt
// are not seen.
const asymmetric_key_id *asymmetric_ca_keyid() { return cakey_set ? &cakey_id() : nullptr; }
bool asymmetric_use_builtin_keys() { return use_builtin_keys; }

static int ca_keys_setup(char *str)
{
    if (!str)
        return 1;
    if (strncmp(str, "id:", 3) == 0) {
        size_t hexlen = strlen(str + 3) / 2;
        // The storage has a fixed size, and a longer id would be written past its end. 20 digits
        // make 10 bytes and fit; 22 make 11 and are refused.
        if (hexlen == 0 || hexlen > sizeof(cakey_storage) - sizeof(asymmetric_key_id)) {
            pr_err("ASYM: Missing or invalid ca_keys id\n");
            return 1;
        }
        if (__asymmetric_key_hex_to_key_id(str + 3, &cakey_id(), hexlen) < 0) {
            pr_err("ASYM: Unparsable ca_keys id hex string\n");
            return 1;
        }
        cakey_set = true;
    } else if (strncmp(str, "builtin", 7) == 0) {
        use_builtin_keys = true;
    }
    // 1 tells the boot code that the option has been handled. A bad value is logged and otherwise
    // has no effect.
    return 1;
}
__setup("ca_keys=", ca_keys_setup);

// ---- registration ----------------------------------------------------------------------------

constinit key_type key_type_asymmetric = {
    .name = "asymmetric",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = asymmetric_key_preparse,
    .free_preparse = asymmetric_key_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = nullptr,
    .match_preparse = asymmetric_key_match_preparse,
    .match_free = asymmetric_key_match_free,
    .revoke = nullptr,
    .destroy = asymmetric_key_destroy,
    .describe = asymmetric_key_describe,
    .read = nullptr,
    .request_key = nullptr,
    .lookup_restriction = asymmetric_lookup_restriction,
    .asym_query = query_asymmetric_key,
    .asym_eds_op = asymmetric_key_eds_op,
    .asym_verify_signature = asymmetric_key_verify_signature,
    .link = {},
};

int register_asymmetric_key_parser(asymmetric_key_parser *parser)
{
    // The write lock spans both the search for the name and the insertion, so two parsers of the
    // same name cannot both get in.
    down_write(&asymmetric_key_parsers_sem);
    for (asymmetric_key_parser *cursor : list_entries(&asymmetric_key_parsers, &asymmetric_key_parser::link)) {
        if (strcmp(cursor->name, parser->name) == 0) {
            pr_err("Asymmetric key parser '%s' already registered\n", parser->name);
            up_write(&asymmetric_key_parsers_sem);
            return -EEXIST;
        }
    }
    // Adding at the tail means that parsers are tried in the order of registration. The parser is
    // linked, not copied, so it must stay valid until it is unregistered.
    list_add_tail(&parser->link, &asymmetric_key_parsers);
    pr_notice("Asymmetric key parser '%s' registered\n", parser->name);
    up_write(&asymmetric_key_parsers_sem);
    return 0;
}

void unregister_asymmetric_key_parser(asymmetric_key_parser *parser)
{
    // Getting the write lock means waiting for running parse calls to finish, and after the
    // removal no new one can reach this parser.
    down_write(&asymmetric_key_parsers_sem);
    list_del(&parser->link);
    up_write(&asymmetric_key_parsers_sem);
    pr_notice("Asymmetric key parser '%s' unregistered\n", parser->name);
}

int asymmetric_key_init() { return register_key_type(&key_type_asymmetric); }
device_initcall(asymmetric_key_init);

} // namespace vorel

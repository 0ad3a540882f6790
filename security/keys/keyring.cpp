// Keyrings: keys whose payload is an associative array of links to other keys, indexed by type,
// domain and description; the nested search with its depth limit, linking, unlinking, moving,
// restrictions, named keyrings and the pruning of dead links.
#include <vorel/bitops.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/user_namespace.h>

#include "internal.h"

namespace vorel {

// Keeps links to keys in an associative array and searches, changes and prunes them. A key's type,
// domain and description form an index key whose hash places the link; direct lookups, linking and
// unlinking go by it. Changes are prepared as an edit under the keyring's semaphore, then applied
// or cancelled, while searches read the arrays under RCU. A stored link holds a reference on its
// key, which the array gives back through keyring_free_object. Linking one keyring into another
// also needs a global mutex, so that the cycle check and the link form one step.
static constinit DEFINE_RWLOCK(keyring_name_lock);
// Held while a keyring is linked, on top of the semaphore of the keyring being changed. Without
// it, linking A into B and B into A at the same moment could both pass the cycle check and
// together close a loop.
static constinit DEFINE_MUTEX(keyring_serialise_link_lock);
// Held across the cycle check and the store in keyring_restrict, so that two restrictions set at
// once on different keyrings cannot form a loop that neither check saw.
static constinit DECLARE_RWSEM(keyring_serialise_restrict_sem);

constexpr uintptr_t KEYRING_PTR_SUBTYPE = 0x2; // a stored object that is itself a keyring

// Looks at the tag in the pointer alone, so a nested walk passes over ordinary keys without
// reading them.
static bool keyring_ptr_is_keyring(const void *x) { return reinterpret_cast<uintptr_t>(x) & KEYRING_PTR_SUBTYPE; }
// Clears the two low bits, which the alignment of a key leaves free for tags. A stored link must
// go through here before it is dereferenced.
static key *keyring_ptr_to_key(const void *x)
{
    return reinterpret_cast<key *>(reinterpret_cast<uintptr_t>(x) & ~uintptr_t(3));
}
static void *keyring_key_to_ptr(key *k)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(k);
    return reinterpret_cast<void *>(k->type() == &key_type_keyring ? p | KEYRING_PTR_SUBTYPE : p);
}
// The list entry lies over the payload from data[0] on. find_keyring_by_name reverses this cast
// with container_of, so both must use the same word.
static list_head *keyring_name_link(key *keyring) { return reinterpret_cast<list_head *>(&keyring->payload.data[0]); }

// ---- index keys ------------------------------------------------------------------------------

static u64 mult_64x32_and_fold(u64 x, u32 y)
{
    // The product can be 96 bits wide, and the part above bit 63 is added back at the bottom
    // instead of being lost. For x = 0xffffffff00000000 and y = 2, hi is 0x1fffffffe and the
    // result is 0xfffffffe00000001.
    u64 hi = u64(u32(x >> 32)) * y;
    u64 lo = u64(u32(x)) * y;
    return lo + (u64(u32(hi)) << 32) + u32(hi >> 32);
}

// Up to four description bytes from offset at, first byte most significant.
static u32 desc_piece(const char *desc, size_t len, size_t at)
{
    u32 piece = 0;
    // Bytes past the end count as zero but keep their place: "abc" gives 0x61626300 from offset 0
    // and 0x63000000 from offset 2.
    for (size_t i = 0; i < 4; i++)
        piece = (piece << 8) | (at + i < len ? u8(desc[at + i]) : 0);
    return piece;
}

// Completes an index key for use on an array. The caller must have set the type, the description
// and its length. Running it again on a finished key changes nothing, because the length is first
// masked out of len_desc.
void key_set_index_key(index_key *ik)
{
    size_t len = ik->len_desc & 0xffff;
    const char *desc = ik->description;
    u32 head = 0;
    if (len > 0)
        head |= u32(u8(desc[0])) << 24;
    if (len > 1)
        head |= u32(u8(desc[1])) << 16;
    // The description "ab" gives 0x61620002: the first two bytes at the top, the length at the
    // bottom.
    ik->len_desc = head | u32(len);
    // No network namespace keeps a key domain of its own: every type uses the default one.
    if (!ik->domain_tag)
        ik->domain_tag = &default_domain_tag;

    // The type and the domain enter the hash as addresses, so a hash has meaning only within the
    // running kernel.
    u64 acc = mult_64x32_and_fold(reinterpret_cast<uintptr_t>(ik->type), u32(len + 13));
    acc = mult_64x32_and_fold(acc, 9207);
    acc = mult_64x32_and_fold(acc, u32(reinterpret_cast<uintptr_t>(ik->domain_tag)));
    acc = mult_64x32_and_fold(acc, 9207);
    for (size_t at = 0; at < len; at += 4) {
        acc = mult_64x32_and_fold(acc, desc_piece(desc, len, at));
        acc = mult_64x32_and_fold(acc, 9207);
    }
    u32 hash = u32(acc) ^ u32(acc >> 32);
    // Keyrings sit under slot 0 of the array's root, other keys never do.
    if (ik->type == &key_type_keyring) {
        // Multiplying by 17 adds the hash to itself shifted by four bits, so the low digit lives
        // on in the next one when it is cleared. With a fan mask of 15, 0x13 becomes 0x143 and
        // then 0x140.
        if (hash & ASSOC_ARRAY_FAN_MASK)
            hash = (hash * 17) & ~u32(ASSOC_ARRAY_FAN_MASK);
    } else if ((hash & ASSOC_ARRAY_FAN_MASK) == 0) {
        hash |= (hash >> (ASSOC_ARRAY_KEY_CHUNK_SIZE - ASSOC_ARRAY_LEVEL_STEP)) | 1;
    }
    ik->hash = hash;
}

// Lays an index key out as numbered chunks: hash, length with the first two bytes, type, domain,
// then the description four bytes at a time from byte 2. Chunk 5 thus starts at byte 6. Chunks
// beyond the description are zero. keyring_diff_objects depends on the same layout.
static unsigned long index_key_chunk(const index_key *ik, unsigned chunk)
{
    switch (chunk) {
    case 0: return ik->hash;
    case 1: return ik->len_desc;
    case 2: return reinterpret_cast<uintptr_t>(ik->type);
    case 3: return reinterpret_cast<uintptr_t>(ik->domain_tag);
    default: {
        size_t len = ik->desc_len(), at = 2 + 4 * size_t(chunk - 4);
        return len > at ? desc_piece(ik->description, len, at) : 0;
    }
    }
}

static unsigned long keyring_get_key_chunk(const void *data, int level)
{
    // The level counts bits from the start of the index key. With 64-bit chunks, level 130 falls
    // in chunk 2.
    return index_key_chunk(static_cast<const index_key *>(data), unsigned(level) / ASSOC_ARRAY_KEY_CHUNK_SIZE);
}

static unsigned long keyring_get_object_key_chunk(const void *object, int level)
{
    return keyring_get_key_chunk(&keyring_ptr_to_key(object)->index_key, level);
}

// Decides a match by content, since different keys can share a hash. The lengths are compared
// before memcmp runs, so neither description is read past its end.
static bool keyring_compare_object(const void *object, const void *data)
{
    auto *ik = static_cast<const index_key *>(data);
    const key *k = keyring_ptr_to_key(object);
    return k->index_key.type == ik->type && k->index_key.domain_tag == ik->domain_tag &&
           k->index_key.desc_len() == ik->desc_len() &&
           memcmp(k->index_key.description, ik->description, ik->desc_len()) == 0;
}

// Returns the lowest bit position at which the two index keys differ, counted in the order in
// which keyring_get_key_chunk serves them, or -1 if no chunk differs.
static int keyring_diff_objects(const void *object, const void *data)
{
    const index_key *a = &keyring_ptr_to_key(object)->index_key;
    auto *b = static_cast<const index_key *>(data);
    size_t longest = a->desc_len() > b->desc_len() ? a->desc_len() : b->desc_len();
    // Chunk 1 already holds two description bytes, so just the rest needs chunks, rounded up. A
    // longest description of 7 bytes leaves 5, which take 2 chunks, 6 in total.
    unsigned chunks = 4 + unsigned(longest > 2 ? (longest - 2 + 3) / 4 : 0);
    for (unsigned c = 0; c < chunks; c++) {
        unsigned long x = index_key_chunk(a, c) ^ index_key_chunk(b, c);
        // With 64-bit chunks, a first difference at bit 16 of chunk 1 gives 64 + 16 = 80.
        if (x)
            return int(c * ASSOC_ARRAY_KEY_CHUNK_SIZE + unsigned(__builtin_ctzl(x)));
    }
    return -1;
}

static void keyring_free_object(void *object) { key_put(keyring_ptr_to_key(object)); }

constinit const assoc_array_ops keyring_assoc_array_ops = {
    .get_key_chunk = keyring_get_key_chunk,
    .get_object_key_chunk = keyring_get_object_key_chunk,
    .compare_object = keyring_compare_object,
    .diff_objects = keyring_diff_objects,
    .free_object = keyring_free_object,
};

// ---- the keyring type ------------------------------------------------------------------------

static int keyring_preparse(key_preparsed_payload *prep) { return prep->datalen != 0 ? -EINVAL : 0; }
static void keyring_free_preparse(key_preparsed_payload *prep) {}

// Sets up an empty array and publishes the keyring in the current user namespace's name list,
// where find_keyring_by_name looks. A name that begins with a dot is kept off the list and so
// cannot be found that way.
static int keyring_instantiate(key *keyring, key_preparsed_payload *prep)
{
    assoc_array_init(keyring_array(keyring));
    const char *desc = keyring->description();
    if (desc && desc[0] != '.') {
        write_lock(&keyring_name_lock);
        list_add_tail(keyring_name_link(keyring), &current_user_ns()->keyring_name_list);
        write_unlock(&keyring_name_lock);
    }
    return 0;
}

// Drops the links in one edit and returns their quota; a null edit means there was nothing to
// clear. If the edit cannot be made, links and quota stay as they are, but search_one_keyring
// passes over a revoked keyring by its flag anyway.
static void keyring_revoke(key *keyring)
{
    assoc_array_edit *edit = assoc_array_clear(keyring_array(keyring), &keyring_assoc_array_ops);
    if (!IS_ERR(edit)) {
        if (edit)
            assoc_array_apply_edit(edit);
        key_payload_reserve(keyring, 0);
    }
}

static void keyring_destroy(key *keyring)
{
    list_head *link = keyring_name_link(keyring);
    if (keyring->description()) {
        write_lock(&keyring_name_lock);
        // A keyring that was never published has no neighbours, so the link is tested before it is
        // taken off the list.
        if (link->next && !list_empty(link))
            list_del(link);
        write_unlock(&keyring_name_lock);
    }
    // The keyring owns its restriction record and the reference on the key named in it.
    if (link_restriction *keyres = keyring->restrict_link) {
        key_put(keyres->key);
        kfree(keyres);
    }
    // Gives back the references of the links still present, through keyring_free_object.
    assoc_array_destroy(keyring_array(keyring), &keyring_assoc_array_ops);
}

static void keyring_describe(const key *keyring, seq_file *m)
{
    seq_puts(m, keyring->description() ? keyring->description() : "[anon]");
    if (key_is_positive(keyring)) {
        unsigned long n = keyring_array(keyring)->nr_leaves_on_tree;
        if (n)
            seq_printf(m, ": %lu", n);
        else
            seq_puts(m, ": empty");
    }
}

// buflen and count are in bytes, while buffer advances by whole serial numbers.
struct keyring_read_iterator_context {
    size_t buflen;
    size_t count;
    key_serial_t *buffer;
};

// Returning 1 ends the walk once the buffer is full. With a buflen of 8 and three links, two
// serials are written and the third call stops, while keyring_read still reports 12.
static int keyring_read_iterator(const void *object, void *data)
{
    auto *ctx = static_cast<keyring_read_iterator_context *>(data);
    if (ctx->count >= ctx->buflen)
        return 1;
    *ctx->buffer++ = keyring_ptr_to_key(object)->serial;
    ctx->count += sizeof(key_serial_t);
    return 0;
}

// Returns the size needed for the complete list, however much was written, so a null or short
// buffer can be used to ask for it. buflen must be a multiple of the serial size; the iterator
// relies on this to avoid writing part of a serial past the end.
static long keyring_read(const key *keyring, char *buffer, size_t buflen)
{
    if (buflen & (sizeof(key_serial_t) - 1))
        return -EINVAL;
    const assoc_array *array = keyring_array(keyring);
    if (buffer && buflen) {
        keyring_read_iterator_context ctx = {buflen, 0, reinterpret_cast<key_serial_t *>(buffer)};
        assoc_array_iterate(array, keyring_read_iterator, &ctx);
    }
    return long(array->nr_leaves_on_tree * sizeof(key_serial_t));
}

// The null slots matter to callers. Without match_preparse, keyring_search compares whole
// descriptions; without lookup_restriction, keyring_restrict answers -ENOENT for this type;
// without asym_query, the public-key commands answer -EOPNOTSUPP.
constinit key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = keyring_preparse,
    .free_preparse = keyring_free_preparse,
    .instantiate = keyring_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .asym_query = nullptr,
    .asym_eds_op = nullptr,
    .asym_verify_signature = nullptr,
    .link = {},
};

// Creates a keyring and instantiates it at once, so the caller never receives a half-made one. The
// caller gets the reference from key_alloc; if instantiating or linking into dest fails, that
// reference is dropped here and the error comes back in the pointer.
key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const cred *cred, key_perm_t perm,
                   unsigned long flags, link_restriction *restrict_link, key *dest)
{
    key *keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags, restrict_link);
    if (!IS_ERR(keyring)) {
        int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
        if (ret < 0) {
            key_put(keyring);
            keyring = ERR_PTR<key>(ret);
        }
    }
    return keyring;
}

// Refuses whatever is to be linked. keyring_restrict installs it when no type is named, and
// keyring_restriction_gc when the type behind a restriction goes away.
int restrict_link_reject(key *keyring, const key_type *type, const key_payload *payload, key *restriction_key)
{
    return -EPERM;
}

// ---- search ----------------------------------------------------------------------------------

bool key_default_cmp(const key *k, const key_match_data *match_data)
{
    auto *raw = static_cast<const char *>(match_data->raw_data);
    return raw && strcmp(k->description(), raw) == 0;
}

// Judges one candidate. 0 means go on and 1 means a hit, with the key in ctx->result. An unusable
// key leaves an error in ctx->result and returns skipped_ret, which is 0 during the walk over
// links, so the search continues and a later hit replaces the error.
int keyring_search_iterator(const void *object, void *data)
{
    auto *ctx = static_cast<key_search_context *>(data);
    const key *k = keyring_ptr_to_key(object);
    unsigned long kflags = READ_ONCE(k->flags);
    short state = key_read_state(k);

    if (k->type() != ctx->index_key.type)
        return 0;
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        time64_t expiry = READ_ONCE(k->expiry);
        if (kflags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED))) {
            ctx->result = ERR_PTR<__key_reference_with_attributes>(-EKEYREVOKED);
            return ctx->skipped_ret;
        }
        if (expiry && ctx->now >= expiry) {
            // With SKIP_EXPIRED an expired key leaves no trace, and whatever result was recorded
            // earlier stands.
            if (!(ctx->flags & KEYRING_SEARCH_SKIP_EXPIRED))
                ctx->result = ERR_PTR<__key_reference_with_attributes>(-EKEYEXPIRED);
            return ctx->skipped_ret;
        }
    }
    if (!ctx->match_data.cmp(k, &ctx->match_data))
        return 0;
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(k, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
        ctx->result = ERR_PTR<__key_reference_with_attributes>(-EACCES);
        return ctx->skipped_ret;
    }
    // A negative state is itself the error code to report. It is looked at after the permission
    // check, so a searcher without the search right gets -EACCES instead.
    if ((ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) && state < 0) {
        ctx->result = ERR_PTR<__key_reference_with_attributes>(state);
        return ctx->skipped_ret;
    }
    ctx->result = make_key_ref(k, ctx->possessed);
    return 1;
}

// The keyring's own links: a direct lookup by index key, or every link.
static int search_keyring(key *keyring, key_search_context *ctx)
{
    const assoc_array *array = keyring_array(keyring);
    // The direct lookup needs the hash in ctx->index_key, which search_nested_keyrings fills in
    // beforehand.
    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_DIRECT) {
        const void *object = assoc_array_find(array, &keyring_assoc_array_ops, &ctx->index_key);
        return object ? ctx->iterator(object, ctx) : 0;
    }
    return assoc_array_iterate(array, ctx->iterator, ctx);
}

// State of one recursive search. On a hit the path is copied from stack to found_stack, because
// depth falls back to 0 as the recursion unwinds and the path is still needed afterwards to update
// the times of use.
struct nested_walk {
    key_search_context *ctx;
    key *cur;                             // the keyring whose links are being walked
    key *stack[KEYRING_SEARCH_MAX_DEPTH]; // the keyrings above it
    int depth;
    key *found_in;
    key *found_stack[KEYRING_SEARCH_MAX_DEPTH];
    int found_depth;
    bool stop; // a hit, or the depth limit with DETECT_TOO_DEEP
};

static void search_one_keyring(nested_walk *w, key *keyring);

// Visits a nested keyring found among the links of the current one: 1 ends the walk of the
// current keyring.
static int nested_keyring_iterator(const void *object, void *data)
{
    auto *w = static_cast<nested_walk *>(data);
    if (!keyring_ptr_is_keyring(object))
        return 0;
    key_search_context *ctx = w->ctx;
    key *nested = keyring_ptr_to_key(object);
    if (w->depth >= KEYRING_SEARCH_MAX_DEPTH) {
        // Too deep: report it, or abandon this keyring and resume with the one above.
        if (ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
            ctx->result = ERR_PTR<__key_reference_with_attributes>(-ELOOP);
            w->stop = true;
        }
        // Without stop, this ends just the walk of the current keyring: the iterator one level up
        // finds stop clear, returns 0 and moves on to its next link.
        return 1;
    }
    // A nested keyring that the searcher may not search is passed over, and ctx->result stays as
    // it was.
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(nested, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0)
        return 0;
    key *cur = w->cur;
    w->stack[w->depth++] = cur;
    search_one_keyring(w, nested);
    w->depth--;
    // The nested call may have set cur to a keyring further down. It is put back because the
    // remaining links of this keyring push it on the stack again.
    w->cur = cur;
    return w->stop ? 1 : 0;
}

static void search_one_keyring(nested_walk *w, key *keyring)
{
    key_search_context *ctx = w->ctx;
    // A revoked or invalidated keyring yields neither its links nor the keyrings below it,
    // whatever state-check flags the search carries.
    if (READ_ONCE(keyring->flags) & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED)))
        return;
    // The keyring's own links are tried before a nested keyring is entered, so a key linked here
    // wins over one further down.
    if (search_keyring(keyring, ctx)) {
        w->found_in = keyring;
        w->found_depth = w->depth;
        for (int i = 0; i < w->depth; i++)
            w->found_stack[i] = w->stack[i];
        w->stop = true;
        return;
    }
    if (!(ctx->flags & KEYRING_SEARCH_RECURSE))
        return;
    w->cur = keyring;
    assoc_array_iterate(keyring_array(keyring), nested_keyring_iterator, w);
}

// Searches keyring and, with RECURSE, the keyrings nested in it; true on a hit.
static bool search_nested_keyrings(key *keyring, key_search_context *ctx)
{
    if (ctx->index_key.description)
        key_set_index_key(&ctx->index_key);
    // The top keyring may itself be the key sought. A direct lookup tries it only if its index key
    // matches, a walk over links in any case.
    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ||
        keyring_compare_object(keyring, &ctx->index_key)) {
        // The 2 tells an unusable top keyring from one that merely does not match. The first ends
        // the search with its error in ctx->result; the second returns 0 and the links are
        // searched.
        ctx->skipped_ret = 2;
        int r = ctx->iterator(keyring_key_to_ptr(keyring), ctx);
        ctx->skipped_ret = 0;
        if (r == 1) {
            if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME))
                keyring->last_used_at = ctx->now;
            return true;
        }
        if (r == 2)
            return false;
    }
    nested_walk w = {};
    w.ctx = ctx;
    search_one_keyring(&w, keyring);
    if (!w.found_in)
        return false;
    // The time goes to the key found, to the keyring that holds it and to the keyrings on the way
    // there. NO_UPDATE_TIME must be set if the iterator reports a hit with an error in
    // ctx->result, as the cycle check does, because the result is dereferenced here.
    if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
        key_ref_to_ptr(ctx->result)->last_used_at = ctx->now;
        w.found_in->last_used_at = ctx->now;
        for (int i = 0; i < w.found_depth; i++)
            w.found_stack[i]->last_used_at = ctx->now;
    }
    return true;
}

// The caller must hold the RCU read lock; the reference taken on a hit lets the key outlive it.
// Without a hit the last error recorded on the way is returned, or -EAGAIN if there was none.
key_ref_t keyring_search_rcu(key_ref_t keyring_ref, key_search_context *ctx)
{
    key *keyring = key_ref_to_ptr(keyring_ref);
    if (keyring->type() != &key_type_keyring)
        return ERR_PTR<__key_reference_with_attributes>(-ENOTDIR);
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM)) {
        int err = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
        if (err < 0)
            return ERR_PTR<__key_reference_with_attributes>(err);
    }
    ctx->now = ktime_get_real_seconds();
    // Possession of the top keyring carries over to whatever is found beneath it.
    ctx->possessed = is_key_possessed(keyring_ref);
    ctx->result = ERR_PTR<__key_reference_with_attributes>(-EAGAIN);
    if (search_nested_keyrings(keyring, ctx))
        __key_get(key_ref_to_ptr(ctx->result));
    return ctx->result;
}

key_ref_t keyring_search(key_ref_t keyring, key_type *type, const char *description, bool recurse)
{
    if (!description)
        return ERR_PTR<__key_reference_with_attributes>(-EINVAL);
    key_search_context ctx = {};
    ctx.index_key.type = type;
    ctx.index_key.description = description;
    // The length is capped at 0xffff because key_set_index_key keeps it in the low 16 bits of
    // len_desc.
    ctx.index_key.len_desc = strnlen(description, 0xffff);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = description;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | (recurse ? KEYRING_SEARCH_RECURSE : 0);
    ctx.iterator = keyring_search_iterator;
    // Called after the defaults are in place, so the type can replace the compare function or the
    // kind of lookup.
    if (type->match_preparse) {
        int ret = type->match_preparse(&ctx.match_data);
        if (ret < 0)
            return ERR_PTR<__key_reference_with_attributes>(ret);
    }
    rcu_read_lock();
    key_ref_t k = keyring_search_rcu(keyring, &ctx);
    rcu_read_unlock();
    // Runs after an unsuccessful search too, but not when match_preparse itself failed.
    if (type->match_free)
        type->match_free(&ctx.match_data);
    return k;
}

// Looks among the keyring's own links, without descending and without checking permission or
// expiry. The index key must already have its hash. The reference is taken before the RCU section
// ends; null means there is no key to update, which includes a revoked or invalidated one.
key_ref_t find_key_to_update(key_ref_t keyring_ref, const index_key *ik)
{
    key *keyring = key_ref_to_ptr(keyring_ref);
    rcu_read_lock();
    const void *object = assoc_array_find(keyring_array(keyring), &keyring_assoc_array_ops, ik);
    key *k = object ? keyring_ptr_to_key(object) : nullptr;
    if (k && (READ_ONCE(k->flags) & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED))))
        k = nullptr;
    if (k)
        __key_get(k);
    rcu_read_unlock();
    return k ? make_key_ref(k, is_key_possessed(keyring_ref)) : nullptr;
}

// Returns the first suitable keyring in list order, with a reference. For uid_keyring the
// KEY_FLAG_UID_KEYRING flag decides and no permission is checked; otherwise the caller needs the
// search right, judged as someone who does not possess the keyring.
key *find_keyring_by_name(const char *name, bool uid_keyring)
{
    if (!name)
        return ERR_PTR<key>(-EINVAL);
    user_namespace *ns = current_user_ns();
    key *found = nullptr;
    read_lock(&keyring_name_lock);
    for (list_head *p = ns->keyring_name_list.next; p != &ns->keyring_name_list; p = p->next) {
        key *keyring = container_of(reinterpret_cast<void **>(p), key, payload.data[0]);
        if (!kuid_has_mapping(ns, keyring->uid))
            continue;
        if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
            continue;
        if (strcmp(keyring->description(), name) != 0)
            continue;
        if (uid_keyring) {
            if (!test_bit(KEY_FLAG_UID_KEYRING, &keyring->flags))
                continue;
        } else if (key_task_permission(make_key_ref(keyring, false), current_cred(), KEY_NEED_SEARCH) < 0) {
            continue;
        }
        // A keyring whose count has dropped to zero stays listed until keyring_destroy gets the
        // name lock. Such an entry is passed over, as a plain increment would hand out a key that
        // is being destroyed.
        if (!refcount_inc_not_zero(&keyring->usage))
            continue;
        keyring->last_used_at = ktime_get_real_seconds();
        found = keyring;
        break;
    }
    read_unlock(&keyring_name_lock);
    return found ? found : ERR_PTR<key>(-ENOKEY);
}

// ---- cycles ----------------------------------------------------------------------------------

static int keyring_detect_cycle_iterator(const void *object, void *data)
{
    auto *ctx = static_cast<key_search_context *>(data);
    // Compares addresses, because another keyring may carry the same index key.
    if (keyring_ptr_to_key(object) != ctx->match_data.raw_data)
        return 0;
    ctx->result = ERR_PTR<__key_reference_with_attributes>(-EDEADLK);
    return 1;
}

// Whether linking b into a would make a cycle: a search inside b for a.
static int keyring_detect_cycle(key *a, key *b)
{
    key_search_context ctx = {};
    ctx.index_key = a->index_key;
    ctx.match_data.raw_data = a;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.iterator = keyring_detect_cycle_iterator;
    // Permission checks are off because a loop matters even where the caller cannot look.
    // DETECT_TOO_DEEP turns a search cut short by the depth limit into -ELOOP; otherwise it would
    // pass for proof that there is no cycle.
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME | KEYRING_SEARCH_NO_CHECK_PERM |
                KEYRING_SEARCH_DETECT_TOO_DEEP | KEYRING_SEARCH_RECURSE;
    ctx.result = ERR_PTR<__key_reference_with_attributes>(-EAGAIN);
    rcu_read_lock();
    search_nested_keyrings(b, &ctx);
    rcu_read_unlock();
    long err = PTR_ERR(ctx.result);
    // -EAGAIN is the starting value and means that a was not met. Linking a keyring into itself
    // gives -EDEADLK, as the top keyring is tested first.
    return err == -EAGAIN ? 0 : int(err);
}

// ---- linking ---------------------------------------------------------------------------------

int __key_link_lock(key *keyring, const index_key *ik)
{
    if (keyring->type() != &key_type_keyring)
        return -ENOTDIR;
    // The semaphore comes before the mutex, in the same order as in __key_move_lock. After success
    // the caller must finish with __key_link_end, which releases both.
    down_write(&keyring->sem);
    if (ik->type == &key_type_keyring)
        mutex_lock(&keyring_serialise_link_lock);
    return 0;
}

// The two keyrings must differ, or the same semaphore would be taken twice; key_move returns early
// in that case.
int __key_move_lock(key *l_keyring, key *u_keyring, const index_key *ik)
{
    if (l_keyring->type() != &key_type_keyring || u_keyring->type() != &key_type_keyring)
        return -ENOTDIR;
    // Locking in address order keeps two moves in opposite directions from each holding one
    // semaphore while waiting for the other.
    if (l_keyring > u_keyring) {
        key *t = l_keyring;
        l_keyring = u_keyring;
        u_keyring = t;
    }
    down_write(&l_keyring->sem);
    down_write(&u_keyring->sem);
    if (ik->type == &key_type_keyring)
        mutex_lock(&keyring_serialise_link_lock);
    return 0;
}

// Prepares the edit and reserves quota, but the link does not appear until __key_link supplies the
// object. The semaphore must be held. On success the caller owns the edit and either applies it
// with __key_link or leaves it to __key_link_end to undo.
int __key_link_begin(key *keyring, const index_key *ik, assoc_array_edit **_edit)
{
    *_edit = nullptr;
    if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
        return -EKEYREVOKED;
    assoc_array_edit *edit = assoc_array_insert(keyring_array(keyring), &keyring_assoc_array_ops, ik, nullptr);
    if (IS_ERR(edit))
        return int(PTR_ERR(edit));
    // A link that replaces one costs nothing; a new one costs four bytes.
    if (!edit->dead_leaf) {
        // With three links and a datalen of 12, a fourth asks for 16. __key_link_end asks for four
        // bytes less again if the edit is not applied.
        int ret = key_payload_reserve(keyring, size_t(keyring->datalen) + sizeof(key_serial_t));
        if (ret < 0) {
            assoc_array_cancel_edit(edit);
            return ret;
        }
    }
    *_edit = edit;
    return 0;
}

int __key_link_check_restriction(key *keyring, key *k)
{
    if (!keyring->restrict_link || !keyring->restrict_link->check)
        return 0;
    return keyring->restrict_link->check(keyring, k->type(), &k->payload, keyring->restrict_link->key);
}

// Ordinary keys contain no links and cannot close a loop. For a keyring the answer holds only
// while the link mutex is held, so the check and __key_link belong in the same locked section.
int __key_link_check_live_key(key *keyring, key *k)
{
    if (k->type() == &key_type_keyring)
        return keyring_detect_cycle(keyring, k);
    return 0;
}

// The link gets a reference of its own, taken before the edit makes the key visible. Nothing here
// can fail, so the checks must come earlier. Clearing the caller's pointer tells __key_link_end
// that there is nothing to undo.
void __key_link(key *keyring, key *k, assoc_array_edit **_edit)
{
    __key_get(k);
    assoc_array_insert_set_object(*_edit, keyring_key_to_ptr(k));
    assoc_array_apply_edit(*_edit);
    *_edit = nullptr;
}

void __key_link_end(key *keyring, const index_key *ik, assoc_array_edit *edit)
{
    if (edit) {
        // A non-null edit was not applied. dead_leaf is read before the edit is cancelled, and
        // quota goes back only if __key_link_begin reserved it, that is, for a link that replaced
        // nothing.
        if (!edit->dead_leaf)
            key_payload_reserve(keyring, size_t(keyring->datalen) - sizeof(key_serial_t));
        assoc_array_cancel_edit(edit);
    }
    up_write(&keyring->sem);
    if (ik->type == &key_type_keyring)
        mutex_unlock(&keyring_serialise_link_lock);
}

// Once the lock is held, each outcome passes through __key_link_end: after a failed check it
// undoes the edit, after success it merely unlocks.
int key_link(key *keyring, key *k)
{
    assoc_array_edit *edit = nullptr;
    int ret = __key_link_lock(keyring, &k->index_key);
    if (ret < 0)
        return ret;
    ret = __key_link_begin(keyring, &k->index_key, &edit);
    if (ret == 0) {
        ret = __key_link_check_restriction(keyring, k);
        if (ret == 0)
            ret = __key_link_check_live_key(keyring, k);
        if (ret == 0)
            __key_link(keyring, k, &edit);
    }
    __key_link_end(keyring, &k->index_key, edit);
    return ret;
}

static void keyring_return_link_quota(key *keyring)
{
    // The subtraction is unsigned, so a datalen below four would wrap round to a huge reservation.
    if (keyring->datalen >= sizeof(key_serial_t))
        key_payload_reserve(keyring, size_t(keyring->datalen) - sizeof(key_serial_t));
}

int key_unlink(key *keyring, key *k)
{
    if (keyring->type() != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    int ret;
    // The link is looked up by the index key of k. A null edit means there is no such link and
    // becomes -ENOENT.
    assoc_array_edit *edit = assoc_array_delete(keyring_array(keyring), &keyring_assoc_array_ops, &k->index_key);
    if (IS_ERR(edit))
        ret = int(PTR_ERR(edit));
    else if (!edit)
        ret = -ENOENT;
    else {
        assoc_array_apply_edit(edit);
        keyring_return_link_quota(keyring);
        ret = 0;
    }
    up_write(&keyring->sem);
    return ret;
}

// Both edits are prepared and the checks made before either edit is applied, so a failure leaves
// both keyrings with the links they had.
int key_move(key *k, key *from_keyring, key *to_keyring, unsigned flags)
{
    if (from_keyring == to_keyring)
        return 0;
    int ret = __key_move_lock(from_keyring, to_keyring, &k->index_key);
    if (ret < 0)
        return ret;
    assoc_array_edit *from_edit = nullptr, *to_edit = nullptr;
    from_edit = assoc_array_delete(keyring_array(from_keyring), &keyring_assoc_array_ops, &k->index_key);
    if (IS_ERR(from_edit)) {
        ret = int(PTR_ERR(from_edit));
        // Cleared because the cleanup cancels whatever from_edit points to, and here it held an
        // error code.
        from_edit = nullptr;
        goto out;
    }
    if (!from_edit) {
        ret = -ENOENT;
        goto out;
    }
    ret = __key_link_begin(to_keyring, &k->index_key, &to_edit);
    if (ret < 0)
        goto out;
    ret = -EEXIST;
    // A dead leaf means that the destination already has a link with this index key, which the
    // move would replace. KEYCTL_MOVE_EXCL forbids that.
    if (to_edit->dead_leaf && (flags & KEYCTL_MOVE_EXCL))
        goto out;
    ret = __key_link_check_restriction(to_keyring, k);
    if (ret < 0)
        goto out;
    ret = __key_link_check_live_key(to_keyring, k);
    if (ret < 0)
        goto out;
    // The source link goes first and takes its reference with it, so the caller must hold one of
    // its own on k until __key_link takes the next.
    assoc_array_apply_edit(from_edit);
    from_edit = nullptr;
    keyring_return_link_quota(from_keyring);
    __key_link(to_keyring, k, &to_edit);
out:
    if (from_edit)
        assoc_array_cancel_edit(from_edit);
    // Releases the destination's semaphore and the link mutex, then the source's semaphore.
    __key_link_end(to_keyring, &k->index_key, to_edit);
    up_write(&from_keyring->sem);
    return ret;
}

int keyring_clear(key *keyring)
{
    if (keyring->type() != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    int ret = 0;
    assoc_array_edit *edit = assoc_array_clear(keyring_array(keyring), &keyring_assoc_array_ops);
    if (IS_ERR(edit))
        ret = int(PTR_ERR(edit));
    else {
        if (edit)
            assoc_array_apply_edit(edit);
        // Reserving zero bytes returns the quota of the former links in one call.
        key_payload_reserve(keyring, 0);
    }
    up_write(&keyring->sem);
    return ret;
}

// ---- restrictions ----------------------------------------------------------------------------

static bool keyring_detect_restriction_cycle(const key *dest_keyring, const link_restriction *keyres)
{
    // Follows each restriction to the keyring it names and on to that keyring's own restriction.
    // If A is restricted by B and B by C, restricting C by A leads through A and B to C and is
    // refused. A restriction with no key, or with a key that is not a keyring, ends the chain.
    while (keyres && keyres->key && keyres->key->type() == &key_type_keyring) {
        if (keyres->key == dest_keyring)
            return true;
        keyres = keyres->key->restrict_link;
    }
    return false;
}

// Sets a restriction once: a keyring that already has one gives -EEXIST. Without a type, the new
// restriction refuses further links altogether.
int keyring_restrict(key_ref_t keyring_ref, const char *type, const char *restriction)
{
    key *keyring = key_ref_to_ptr(keyring_ref);
    if (keyring->type() != &key_type_keyring)
        return -ENOTDIR;
    key_type *restype = nullptr;
    link_restriction *restrict_link;
    int ret = 0;
    if (!type) {
        restrict_link = static_cast<link_restriction *>(kzalloc(sizeof(link_restriction), GFP_KERNEL));
        if (!restrict_link)
            return -ENOMEM;
        restrict_link->check = restrict_link_reject;
    } else {
        restype = key_type_lookup(type);
        if (IS_ERR(restype))
            return -ENOKEY;
        if (!restype->lookup_restriction) {
            ret = -ENOENT;
            goto error;
        }
        restrict_link = restype->lookup_restriction(restriction);
        if (IS_ERR(restrict_link)) {
            ret = int(PTR_ERR(restrict_link));
            goto error;
        }
    }
    // The record is built before the semaphores are taken, so they cover just the two checks and
    // the store.
    down_write(&keyring->sem);
    down_write(&keyring_serialise_restrict_sem);
    if (keyring->restrict_link)
        ret = -EEXIST;
    else if (keyring_detect_restriction_cycle(keyring, restrict_link))
        ret = -EDEADLK;
    else
        keyring->restrict_link = restrict_link;
    up_write(&keyring_serialise_restrict_sem);
    up_write(&keyring->sem);
    // The record was not installed, so its key reference and memory are released here. After
    // success keyring_destroy does this.
    if (ret < 0) {
        key_put(restrict_link->key);
        kfree(restrict_link);
    }
error:
    // Balances key_type_lookup on success as well as failure. Without a type there was no lookup.
    if (restype)
        key_type_put(restype);
    return ret;
}

// ---- the collector's side --------------------------------------------------------------------

static int keyring_gc_check_iterator(const void *object, void *data)
{
    // A nonzero return ends the walk at the first dead link, since one is enough to make pruning
    // worthwhile.
    return key_is_dead(keyring_ptr_to_key(object), *static_cast<time64_t *>(data)) ? 1 : 0;
}

// Returns true to keep a link and takes a reference for it first; a dead link is refused without
// one.
static bool keyring_gc_select_iterator(void *object, void *data)
{
    key *k = keyring_ptr_to_key(object);
    if (key_is_dead(k, *static_cast<time64_t *>(data)))
        return false;
    __key_get(k);
    return true;
}

void keyring_gc(key *keyring, time64_t limit)
{
    if (READ_ONCE(keyring->flags) & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED)))
        return;
    rcu_read_lock();
    // This first look needs no semaphore, so a keyring without dead links is left without
    // disturbing its writers.
    int found = assoc_array_iterate(keyring_array(keyring), keyring_gc_check_iterator, &limit);
    rcu_read_unlock();
    if (!found)
        return;
    down_write(&keyring->sem);
    // The links are judged afresh, as they may have changed between the RCU section and the
    // semaphore.
    assoc_array_gc(keyring_array(keyring), &keyring_assoc_array_ops, keyring_gc_select_iterator, &limit);
    up_write(&keyring->sem);
}

void keyring_restriction_gc(key *keyring, key_type *dead_type)
{
    link_restriction *keyres = keyring->restrict_link;
    if (!keyres->keytype || keyres->keytype != dead_type)
        return;
    // Links check the restriction under this semaphore, so none can be using the record while it
    // is rewritten.
    down_write(&keyring->sem);
    keyres = keyring->restrict_link;
    // The record stays in place but now refuses links, so the check function of the departing type
    // is not called again. Clearing the key keeps keyring_destroy from dropping its reference a
    // second time.
    keyres->check = restrict_link_reject;
    key_put(keyres->key);
    keyres->key = nullptr;
    keyres->keytype = nullptr;
    up_write(&keyring->sem);
}

void key_free_user_ns(user_namespace *ns)
{
    // Only the list head is taken out. Keyrings still on the list stay joined to one another, so
    // keyring_destroy can remove each of them later without touching the namespace.
    write_lock(&keyring_name_lock);
    if (ns->keyring_name_list.next) // a record whose list was never set up names no keyring
        list_del_init(&ns->keyring_name_list);
    write_unlock(&keyring_name_lock);
    key_put(ns->user_keyring_register);
    ns->user_keyring_register = nullptr;
}

} // namespace vorel

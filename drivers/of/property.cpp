// Typed readers of device-tree properties (sized access, scalars, arrays, strings) and the
// phandle-with-arguments lists, with the nexus "-map" translation of references.
#include <vorel/byteorder.h>
#include <vorel/bug.h>
#include <vorel/ctype.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kasprintf.h>
#include <vorel/device.h>
#include <vorel/device_link.h>
#include <vorel/of.h>
#include <vorel/of_address.h>
#include <vorel/of_graph.h>
#include <vorel/of_irq.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Cells are stored big-endian and may sit at any byte offset in a property value, so they go
// through the unaligned big-endian getter and not through a plain u32 load.
u32 be32_at(const void *p) { return get_unaligned_be32(p); }

} // namespace

// Common size gate of the scalar and array readers. The bounds are in bytes and inclusive, and max
// 0 means no upper bound. The result is an error pointer, not null, on failure: -EINVAL for a
// missing property, -ENODATA for one without a value, -EOVERFLOW for a length outside the bounds.
// The returned pointer is the property's own value, still in big-endian form.
const void *of_find_property_value_of_size(const device_node *np, const char *propname, u32 min, u32 max,
                                           size_t *len)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return ERR_PTR(-EINVAL);
    if (!prop->value)
        return ERR_PTR(-ENODATA);
    // The cast turns a negative length into a huge number that would satisfy min, so the sign is
    // tested separately.
    if (u32(prop->length) < min || prop->length < 0)
        return ERR_PTR(-EOVERFLOW);
    if (max && u32(prop->length) > max)
        return ERR_PTR(-EOVERFLOW);
    if (len)
        *len = size_t(prop->length);
    return prop->value;
}

namespace {

// The index-th element of elem bytes, converted by get; the output is written only on success.
template <typename T, typename Get>
int read_index(const device_node *np, const char *propname, u32 index, T *out, Get get)
{
    // The element is in range when the property holds at least index + 1 elements; longer
    // properties are accepted because max is 0. For a u32 at index 2 the property needs 12 bytes,
    // and the value is read at offset 8.
    const void *val = of_find_property_value_of_size(np, propname, (index + 1) * u32(sizeof(T)), 0, nullptr);
    if (IS_ERR(val))
        return int(PTR_ERR(val));
    *out = get(static_cast<const u8 *>(val) + index * sizeof(T));
    return 0;
}

// Joins two cells, the high one first: the cells 0x1 and 0x2 give 0x100000002. The value needs no
// more alignment than be32_at does.
u64 be64_at(const u8 *p) { return (u64(be32_at(p)) << 32) | be32_at(p + 4); }

} // namespace

int of_property_read_u8_index(const device_node *np, const char *propname, u32 index, u8 *out)
{
    return read_index(np, propname, index, out, [](const u8 *p) { return *p; });
}

int of_property_read_u16_index(const device_node *np, const char *propname, u32 index, u16 *out)
{
    return read_index(np, propname, index, out, [](const u8 *p) { return get_unaligned_be16(p); });
}

int of_property_read_u32_index(const device_node *np, const char *propname, u32 index, u32 *out)
{
    return read_index(np, propname, index, out, [](const u8 *p) { return be32_at(p); });
}

int of_property_read_u64_index(const device_node *np, const char *propname, u32 index, u64 *out)
{
    return read_index(np, propname, index, out, be64_at);
}

int of_property_read_u64(const device_node *np, const char *propname, u64 *out)
{
    return of_property_read_u64_index(np, propname, 0, out);
}

namespace {

// The common body of the variable array readers: elements of elem bytes, converted by get.
template <typename T, typename Get>
int read_variable_array(const device_node *np, const char *propname, T *out, size_t sz_min, size_t sz_max, Get get)
{
    constexpr size_t elem = sizeof(T);
    size_t sz;
    // The element bounds become byte bounds. With sz_max 0 the byte maximum is 0 too, which the
    // size gate takes as unbounded.
    const void *val = of_find_property_value_of_size(np, propname, u32(sz_min * elem), u32(sz_max * elem), &sz);
    if (IS_ERR(val))
        return int(PTR_ERR(val));
    // With a maximum, the count is what the property really holds, a partial last element dropped;
    // without one it is exactly sz_min, whatever the length. For u32 elements and a 12-byte
    // property, the limits 1 and 4 give 3 elements, while the limits 2 and 0 give 2. So out needs
    // room for sz_max elements, or for sz_min when sz_max is 0.
    size_t count = sz_max ? sz / elem : sz_min;
    const u8 *p = static_cast<const u8 *>(val);
    for (size_t i = 0; i < count; i++)
        out[i] = get(p + i * elem);
    return int(count);
}

} // namespace

int of_property_read_variable_u8_array(const device_node *np, const char *propname, u8 *out, size_t sz_min,
                                       size_t sz_max)
{
    return read_variable_array(np, propname, out, sz_min, sz_max, [](const u8 *p) { return *p; });
}

int of_property_read_variable_u16_array(const device_node *np, const char *propname, u16 *out, size_t sz_min,
                                        size_t sz_max)
{
    return read_variable_array(np, propname, out, sz_min, sz_max, [](const u8 *p) { return get_unaligned_be16(p); });
}

int of_property_read_variable_u32_array(const device_node *np, const char *propname, u32 *out, size_t sz_min,
                                        size_t sz_max)
{
    return read_variable_array(np, propname, out, sz_min, sz_max, [](const u8 *p) { return be32_at(p); });
}

int of_property_read_variable_u64_array(const device_node *np, const char *propname, u64 *out, size_t sz_min,
                                        size_t sz_max)
{
    return read_variable_array(np, propname, out, sz_min, sz_max, be64_at);
}

// Presence alone decides the answer. A property that carries a value still reads as true, even one
// whose cell is 0, and merely logs a warning.
bool of_property_read_bool(const device_node *np, const char *propname)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (prop && prop->length)
        printk(KERN_WARNING "OF: %pOF: Read of boolean property '%s' with a value.\n", np, propname);
    return prop != nullptr;
}

int of_property_count_elems_of_size(const device_node *np, const char *propname, int elem_size)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    // The sign test comes first, so that the remainder is never taken with a zero divisor. A
    // 12-byte property counts as 3 elements of 4 bytes, but is refused for elements of 8.
    if (elem_size <= 0 || prop->length % elem_size) {
        printk(KERN_ERR "OF: size of %s in node %pOF is not a multiple of %d\n", propname, np,
               elem_size);
        return -EINVAL;
    }
    return prop->length / elem_size;
}

// Yields the first string of the property. On success *out points into the property value, not at
// a copy; on failure it is left as it was.
int of_property_read_string(const device_node *np, const char *propname, const char **out)
{
    const property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->length)
        return -ENODATA;
    // strnlen returns the full length when it finds no terminator, so reaching the length means
    // the string would run past the value.
    if (!prop->value || prop->length < 0 || strnlen(static_cast<const char *>(prop->value), size_t(prop->length)) >= size_t(prop->length))
        return -EILSEQ;
    *out = static_cast<const char *>(prop->value);
    return 0;
}

// Returns the position of string in a list of NUL-terminated strings. In "tx\0rx\0" a search for
// "rx" steps 3 bytes past "tx" and returns 1. A list without the string gives -ENODATA, the same
// code as a property without a value.
int of_property_match_string(const device_node *np, const char *propname, const char *string)
{
    const property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char *p = static_cast<const char *>(prop->value), *end = p + prop->length;
    for (int i = 0; p < end; i++, p += strlen(p) + 1) {
        // l counts the terminator. If there is none before end, p + l lands one past end and the
        // list is refused. This must come before strcmp and before the strlen in the loop step,
        // since neither of them knows where the value ends.
        size_t l = strnlen(p, size_t(end - p)) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (!strcmp(string, p))
            return i;
    }
    return -ENODATA;
}

// Serves both to fetch and to count strings. With out_strs it stores up to sz pointers, starting
// at string skip; without it, sz is ignored and the whole list is walked. The result is the number
// of strings past skip, or -ENODATA when there are none.
int of_property_read_string_helper(const device_node *np, const char *propname, const char **out_strs, size_t sz,
                                   int skip)
{
    const property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char *p = static_cast<const char *>(prop->value), *end = p + prop->length;
    int i = 0;
    // For three strings, skip 1 and sz 1, the loop stops at i = 2 with the second string stored,
    // and the result is 2 - 1 = 1. With a null out_strs it runs to i = 3 and the result is 2.
    for (; p < end && (!out_strs || i < skip + int(sz)); i++, p += strlen(p) + 1) {
        size_t l = strnlen(p, size_t(end - p)) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (out_strs && i >= skip)
            *out_strs++ = p;
    }
    i -= skip;
    return i <= 0 ? -ENODATA : i;
}

// Iterates over a string list: a null cur asks for the first string, and later calls pass the
// string returned before. cur must be such a pointer, because its strlen is taken without a limit.
// A string is returned only if its terminator lies inside the value, so an unterminated tail ends
// the walk.
const char *of_prop_next_string(const property *prop, const char *cur)
{
    if (!prop || !prop->value || prop->length <= 0)
        return nullptr;
    const char *begin = static_cast<const char *>(prop->value), *end = begin + prop->length;
    if (!cur)
        return strnlen(begin, size_t(prop->length)) < size_t(prop->length) ? begin : nullptr;
    const char *next = cur + strlen(cur) + 1;
    if (next >= end || strnlen(next, size_t(end - next)) == size_t(end - next))
        return nullptr;
    return next;
}

// Iterates over the cells: a null cur starts at the first one, later calls pass the pointer
// returned before. That pointer addresses the raw big-endian cell, and the converted number is in
// *pu. *pu is not written at the end of the list.
const u32 *of_prop_next_u32(const property *prop, const u32 *cur, u32 *pu)
{
    if (!prop || !prop->value)
        return nullptr;
    const u8 *begin = static_cast<const u8 *>(prop->value), *end = begin + prop->length;
    const u8 *c = cur ? reinterpret_cast<const u8 *>(cur + 1) : begin;
    // A tail shorter than a whole cell ends the walk like the end of the list.
    if (c + 4 > end)
        return nullptr;
    *pu = be32_at(c);
    return reinterpret_cast<const u32 *>(c);
}

// ---- Phandle lists.

int of_phandle_iterator_init(of_phandle_iterator *it, const device_node *np, const char *list_name,
                             const char *cells_name, int cell_count)
{
    // From here on, phandle_end marks where the next entry begins, and cur marks the arguments of
    // the current entry once of_phandle_iterator_next has succeeded.
    memset(it, 0, sizeof *it);
    // The length of an entry must come from somewhere: from the provider's cells_name property,
    // from a fixed cell_count, or from cell_count as the fallback for a provider without that
    // property. A negative cell_count means there is no fixed count.
    if (cell_count < 0 && !cells_name)
        return -EINVAL;
    int size;
    const u32 *list = static_cast<const u32 *>(of_get_property(np, list_name, &size));
    if (!list)
        return -ENOENT;
    it->cells_name = cells_name;
    it->cell_count = cell_count;
    it->parent = np;
    // The end is counted in whole cells, so stray bytes after the last full cell are not part of
    // the list.
    it->list_end = list + size / 4;
    // Pointing the end of the "previous" entry at the start of the list makes the first
    // of_phandle_iterator_next begin with the first cell.
    it->phandle_end = list;
    it->cur = list;
    return 0;
}

// Steps to the next entry: one phandle cell followed by its arguments. In <&a 1 2 &b 3>, where a
// takes two cells and b one, the first call leaves cur at cell 1 and phandle_end at cell 3, the
// second leaves them at 4 and 5, and the third returns -ENOENT. An error other than that leaves
// phandle_end in place, so a repeated call would meet the same entry again; callers must stop at
// any nonzero result.
int of_phandle_iterator_next(of_phandle_iterator *it)
{
    u32 count = 0;
    it->node = nullptr;
    if (!it->cur || it->phandle_end >= it->list_end)
        return -ENOENT;
    it->cur = it->phandle_end;
    it->phandle = be32_at(it->cur++);
    // A zero phandle is an empty entry: it takes a single cell, has no arguments, and is returned
    // as success with a null node. It keeps its place in the list, so the indexes of later entries
    // do not shift.
    if (it->phandle) {
        it->node = of_find_node_by_phandle(it->phandle);
        if (it->cells_name) {
            if (!it->node) {
                printk(KERN_ERR "OF: %pOF: could not find phandle %d\n", it->parent, int(it->phandle));
                goto err;
            }
            // The provider's own property wins over cell_count, which is used only when that
            // property cannot be read.
            if (of_property_read_u32(it->node, it->cells_name, &count)) {
                if (it->cell_count >= 0) {
                    count = u32(it->cell_count);
                } else {
                    printk(KERN_ERR "OF: %pOF: could not get %s for %pOF\n", it->parent, it->cells_name,
                           it->node);
                    goto err;
                }
            }
        } else {
            // The entry length does not depend on the provider here, so a phandle that matches no
            // node is no error: the entry is returned with a null node. of_phandle_iterator_init
            // has made sure that cell_count is not negative on this path.
            count = u32(it->cell_count);
        }
        // The entry's arguments must lie inside the list.
        if (u64(count) > u64(it->list_end - it->cur)) {
            if (it->cells_name)
                printk(KERN_ERR "OF: %pOF: %s = %d found %td\n", it->parent, it->cells_name, int(count),
                       it->list_end - it->cur);
            else
                printk(KERN_ERR "OF: %pOF: phandle %s needs %d, found %td\n", it->parent,
                       it->node ? it->node->full_name : "<no-node>", int(count), it->list_end - it->cur);
            goto err;
        }
    }
    it->phandle_end = it->cur + count;
    it->cur_count = count;
    return 0;
err:
    it->node = nullptr;
    return -EINVAL;
}

// Converts the arguments of the current entry to CPU order, so it is valid only after a successful
// of_phandle_iterator_next. Arguments beyond size are dropped with a warning, and the return value
// is the number stored, not the number in the list.
int of_phandle_iterator_args(of_phandle_iterator *it, u32 *args, int size)
{
    int count = int(it->cur_count);
    if (count > size) {
        printk(KERN_WARNING "OF: %pOF: %d argument cells, only %d kept\n", it->parent, count, size);
        WARN_ON(1);
        count = size;
    }
    for (int i = 0; i < count; i++)
        args[i] = be32_at(it->cur + i);
    return count;
}

// Finds entry index by walking from the start, since the length of each entry depends on its
// provider. A malformed entry before index therefore fails the lookup as well. out_args may be
// null to ask only whether the entry exists.
int __of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                 int cell_count, int index, of_phandle_args *out_args)
{
    if (index < 0)
        return -EINVAL;
    of_phandle_iterator it;
    int rc = of_phandle_iterator_init(&it, np, list_name, cells_name, cell_count);
    if (rc)
        return rc;
    int cur_index = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0) {
        if (cur_index == index) {
            // An empty entry at the requested index gives -ENOENT, as does an index past the end,
            // so callers cannot tell the two apart.
            if (!it.phandle)
                return -ENOENT;
            if (out_args) {
                int c = of_phandle_iterator_args(&it, out_args->args, MAX_PHANDLE_ARGS);
                out_args->np = it.node;
                out_args->args_count = c;
            }
            return 0;
        }
        cur_index++;
    }
    return rc;
}

// Treats the property as a plain array of phandles: with a fixed count of 0 arguments each cell is
// an entry, and index is simply the cell number.
device_node *of_parse_phandle(const device_node *np, const char *phandle_name, int index)
{
    of_phandle_args args;
    if (index < 0)
        return nullptr;
    if (__of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
        return nullptr;
    return args.np;
}

int of_count_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name)
{
    // Without a cells property every cell counts as one entry, so the length gives the answer and
    // no provider is looked up.
    if (!cells_name) {
        int size;
        const void *list = of_get_property(np, list_name, &size);
        if (!list)
            return -ENOENT;
        return size / 4;
    }
    of_phandle_iterator it;
    int rc = of_phandle_iterator_init(&it, np, list_name, cells_name, -1);
    if (rc)
        return rc;
    int cur_index = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0)
        cur_index++;
    // -ENOENT is the normal end of the walk and leads to the count; anything else is a malformed
    // entry and is passed on. Empty entries are included in the count, which keeps it in step with
    // the indexes of __of_parse_phandle_with_args.
    if (rc != -ENOENT)
        return rc;
    return cur_index;
}

// Looks up a reference, then follows it through nexus nodes until it reaches a node that has no
// map. With the stem "gpio" it reads "#gpio-cells", "gpio-map", "gpio-map-mask" and
// "gpio-map-pass-thru". out_args is required here, because the arguments are read back from it. It
// is updated at every hop, so after a failure it may hold an intermediate reference.
int of_parse_phandle_with_args_map(const device_node *np, const char *list_name, const char *stem_name,
                                   int index, of_phandle_args *out_args)
{
    if (index < 0)
        return -EINVAL;
    char *cells_name = kasprintf(GFP_KERNEL, "#%s-cells", stem_name);
    char *map_name = kasprintf(GFP_KERNEL, "%s-map", stem_name);
    char *mask_name = kasprintf(GFP_KERNEL, "%s-map-mask", stem_name);
    char *pass_name = kasprintf(GFP_KERNEL, "%s-map-pass-thru", stem_name);
    // Covers a failed name allocation. Below, ret is set ahead of each group of checks, so a bare
    // jump to free returns the code meant for that stage.
    int ret = -ENOMEM;
    u32 initial_match_array[MAX_PHANDLE_ARGS];
    const u32 *match_array = initial_match_array;
    // The defaults for a nexus without a mask or pass-thru property: compare every bit of every
    // cell, and carry no bit of the incoming arguments over.
    static const u32 dummy_mask[MAX_PHANDLE_ARGS] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
                                                    ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    static const u32 dummy_pass[MAX_PHANDLE_ARGS] = {};
    device_node *cur, *new_node = nullptr;
    u32 list_size, new_size;
    // A nexus chain can loop: it never takes more steps than the tree has nodes.
    int steps = of_count_nodes();
    if (!cells_name || !map_name || !mask_name || !pass_name)
        goto free;
    ret = __of_parse_phandle_with_args(np, list_name, cells_name, -1, index, out_args);
    if (ret)
        goto free;
    cur = out_args->np;
    ret = of_property_read_u32(cur, cells_name, &list_size);
    if (ret < 0)
        goto free;
    ret = -EINVAL;
    // Guards the copy below and the indexing of the two default tables, which all hold
    // MAX_PHANDLE_ARGS cells.
    if (list_size > MAX_PHANDLE_ARGS)
        goto free;
    for (u32 i = 0; i < list_size; i++)
        initial_match_array[i] = out_args->args[i];
    ret = -ENOENT;
    while (cur) {
        int map_len;
        const u8 *map = static_cast<const u8 *>(of_get_property(cur, map_name, &map_len));
        // The only successful way out: this node is no nexus, so out_args already names the final
        // provider. A reference that needs no translation leaves here in the first round with its
        // arguments unchanged.
        if (!map) {
            ret = 0;
            goto free;
        }
        if (--steps < 0) {
            ret = -EINVAL;
            goto free;
        }
        int mask_len, pass_len;
        const u8 *mask = static_cast<const u8 *>(of_get_property(cur, mask_name, &mask_len));
        const u8 *pass = static_cast<const u8 *>(of_get_property(cur, pass_name, &pass_len));
        // A mask or pass-thru property with fewer cells than the specifier is treated as absent,
        // which keeps the reads below inside its value.
        bool have_mask = mask && mask_len >= int(list_size * 4);
        bool have_pass = pass && pass_len >= int(list_size * 4);
        ret = -EINVAL;
        int left = map_len / 4;
        const u8 *m = map;
        bool match = false;
        const u8 *parent_spec = nullptr;
        // A row is list_size cells to match, a parent phandle, then as many cells as that parent
        // takes. Say the reference is <5 1>, the mask <0xff 0> and the row <5 0 &p 7 0>, with p
        // taking two cells. Cell 0 agrees and cell 1 is masked out, so the row matches and the
        // parent cells are <7 0>. The first row that matches ends the search.
        while (left > int(list_size) + 1 && !match) {
            match = true;
            // The loop does not break off at a mismatch: m and left must arrive at the row's
            // phandle cell in any case.
            for (u32 i = 0; i < list_size; i++, left--) {
                u32 mk = have_mask ? be32_at(mask + i * 4) : dummy_mask[i];
                if (((match_array[i] ^ be32_at(m)) & mk) != 0)
                    match = false;
                m += 4;
            }
            new_node = of_find_node_by_phandle(be32_at(m));
            m += 4;
            left--;
            if (!new_node)
                goto free;
            // A row that leads to an unavailable node counts as no match, so a later row can still
            // provide the translation.
            if (!of_device_is_available(new_node))
                match = false;
            // The parent's cell count is needed for rows that do not match too, since it tells
            // where the next row starts. An unreadable count therefore ends the whole translation.
            ret = of_property_read_u32(new_node, cells_name, &new_size);
            if (ret)
                goto free;
            ret = -EINVAL;
            if (new_size > MAX_PHANDLE_ARGS) {
                WARN_ON(1);
                goto free;
            }
            if (int(new_size) > left)
                goto free;
            // When the loop ends with a match, this points at the parent cells of the matching
            // row, because no further row has been read.
            parent_spec = m;
            m += new_size * 4;
            left -= int(new_size);
        }
        if (!match) {
            ret = -ENOENT;
            goto free;
        }
        // Builds the new arguments: bits set in pass-thru come from the incoming cell, the others
        // from the map. With the parent cells <7 0>, the incoming <5 1> and pass-thru <0 1>, the
        // result is <7 1>. Cells beyond the incoming count come from the map alone. match_array is
        // the same array that is being written, which works because step i reads only cell i
        // before replacing it.
        for (u32 i = 0; i < new_size; i++) {
            u32 v = be32_at(parent_spec + i * 4);
            if (i < list_size) {
                u32 p = have_pass ? be32_at(pass + i * 4) : dummy_pass[i];
                v = (v & ~p) | (match_array[i] & p);
            }
            initial_match_array[i] = v;
        }
        for (u32 i = 0; i < new_size; i++)
            out_args->args[i] = initial_match_array[i];
        match_array = initial_match_array;
        out_args->np = new_node;
        out_args->args_count = int(new_size);
        // The new arguments are the specifier for the next round, where they are matched against
        // the map of the node just reached, if it has one.
        list_size = new_size;
        cur = new_node;
    }
free:
    kfree(cells_name);
    kfree(map_name);
    kfree(mask_name);
    kfree(pass_name);
    return ret;
}

// ---- Graphs: ports ("port" children, optionally under "ports") and their endpoints.

bool of_graph_is_present(const device_node *node)
{
    // A "ports" child takes the place of the node itself: when it exists, "port" children directly
    // under the node are not considered.
    device_node *ports = of_get_child_by_name(node, "ports");
    if (ports)
        node = ports;
    return of_get_child_by_name(node, "port") != nullptr;
}

// Iterates over the ports of a device node: prev is null for the first call and the last returned
// port afterwards. Null marks the end.
device_node *of_graph_get_next_port(const device_node *parent, device_node *prev)
{
    if (!parent)
        return nullptr;
    if (!prev) {
        device_node *ports = of_get_child_by_name(parent, "ports");
        if (ports)
            parent = ports;
        return of_get_child_by_name(parent, "port");
    }
    do {
        // Continues among the siblings of prev, so the "ports" level needs to be found only on the
        // first call. Children with other names are passed over.
        prev = of_get_next_child(prev->parent, prev);
    } while (prev && !of_node_name_eq(prev, "port"));
    return prev;
}

unsigned int of_graph_get_port_count(const device_node *np)
{
    unsigned int n = 0;
    for (device_node *p = of_graph_get_next_port(np, nullptr); p; p = of_graph_get_next_port(np, p))
        n++;
    return n;
}

// Returns the next "endpoint" child of one port, null prev meaning the first. Children with other
// names are logged and skipped, so they do not end the walk.
device_node *of_graph_get_next_port_endpoint(const device_node *port, device_node *prev)
{
    for (;;) {
        prev = of_get_next_child(port, prev);
        if (!prev)
            return nullptr;
        if (of_node_name_eq(prev, "endpoint"))
            return prev;
        pr_warn("non endpoint node is used (%pOF)", prev);
    }
}

// Flattens all ports of a device into one sequence of endpoints. The position is held entirely in
// prev: its parent tells which port to go on with, so no other state is kept between calls.
device_node *of_graph_get_next_endpoint(const device_node *parent, device_node *prev)
{
    if (!parent)
        return nullptr;
    device_node *port;
    if (!prev) {
        port = of_graph_get_next_port(parent, nullptr);
    } else {
        port = of_get_parent(prev);
        if (!port) {
            pr_warn_once("%s(): endpoint %pOF has no parent node\n", __func__, prev);
            return nullptr;
        }
    }
    while (port) {
        device_node *ep = of_graph_get_next_port_endpoint(port, prev);
        if (ep)
            return ep;
        // prev belongs to the port just finished. The next port has to be searched from its first
        // child, which a null prev asks for. A port without endpoints is passed over in the same
        // way.
        prev = nullptr;
        port = of_graph_get_next_port(parent, port);
    }
    return nullptr;
}

unsigned int of_graph_get_endpoint_count(const device_node *np)
{
    unsigned int n = 0;
    for (device_node *ep = of_graph_get_next_endpoint(np, nullptr); ep; ep = of_graph_get_next_endpoint(np, ep))
        n++;
    return n;
}

int of_graph_parse_endpoint(const device_node *node, of_endpoint *endpoint)
{
    // The zeroing also supplies the numbers for nodes without a "reg": the port or endpoint then
    // counts as number 0. The function returns 0 even if the endpoint has no parent.
    memset(endpoint, 0, sizeof(*endpoint));
    endpoint->local_node = node;
    device_node *port = of_get_parent(node);
    if (!port)
        pr_warn_once("%s(): endpoint %pOF has no parent node\n", __func__, node);
    else
        of_property_read_u32(port, "reg", &endpoint->port);
    of_property_read_u32(node, "reg", &endpoint->id);
    return 0;
}

// Returns the first endpoint whose port number and own number both fit, -1 standing for any
// number. With port_reg 1 and reg -1 the result is the first endpoint of port 1.
device_node *of_graph_get_endpoint_by_regs(const device_node *parent, int port_reg, int reg)
{
    for (device_node *ep = of_graph_get_next_endpoint(parent, nullptr); ep;
         ep = of_graph_get_next_endpoint(parent, ep)) {
        of_endpoint endpoint;
        of_graph_parse_endpoint(ep, &endpoint);
        if ((port_reg == -1 || endpoint.port == u32(port_reg)) && (reg == -1 || endpoint.id == u32(reg)))
            return ep;
    }
    return nullptr;
}

device_node *of_graph_get_remote_endpoint(const device_node *node)
{
    return of_parse_phandle(node, "remote-endpoint", 0);
}

// Takes an endpoint and climbs to the device that owns it. From dev/ports/port/endpoint it goes to
// port, then ports, then dev; without the grouping node the second step already reaches dev.
device_node *of_graph_get_port_parent(device_node *node)
{
    if (!node)
        return nullptr;
    // The endpoint's port, then the port's owner, past a grouping node.
    node = of_get_next_parent(node);
    node = node ? of_get_next_parent(node) : nullptr;
    if (node && (of_node_name_eq(node, "ports") || of_node_name_eq(node, "in-ports") ||
                 of_node_name_eq(node, "out-ports")))
        node = of_get_next_parent(node);
    return node;
}

device_node *of_graph_get_remote_port_parent(const device_node *node)
{
    // A missing remote endpoint needs no test here, because of_graph_get_port_parent returns null
    // for null.
    return of_graph_get_port_parent(of_graph_get_remote_endpoint(node));
}

device_node *of_graph_get_remote_port(const device_node *node)
{
    device_node *np = of_graph_get_remote_endpoint(node);
    return np ? of_get_next_parent(np) : nullptr;
}

// Gives the device at the far end of a link, or null if the endpoint, the link or an available
// device is lacking. Through the conversion to int, an argument of ~0u becomes -1 and matches any
// port or endpoint number.
device_node *of_graph_get_remote_node(const device_node *node, u32 port, u32 endpoint)
{
    device_node *ep = of_graph_get_endpoint_by_regs(node, int(port), int(endpoint));
    if (!ep)
        return nullptr;
    device_node *remote = of_graph_get_remote_port_parent(ep);
    if (!remote || !of_device_is_available(remote))
        return nullptr;
    return remote;
}

device_node *of_graph_get_port_by_id(device_node *parent, u32 id)
{
    device_node *ports = of_get_child_by_name(parent, "ports");
    if (ports)
        parent = ports;
    for (device_node *port = of_get_next_child(parent, nullptr); port; port = of_get_next_child(parent, port)) {
        if (!of_node_name_eq(port, "port"))
            continue;
        // Reset for each port, so that a port without "reg" counts as number 0 and does not
        // inherit the number of the port before it.
        u32 port_id = 0;
        of_property_read_u32(port, "reg", &port_id);
        if (port_id == id)
            return port;
    }
    return nullptr;
}

// ---- The firmware-node operations of a device-tree node.

static fwnode_handle *of_fwnode_get(fwnode_handle *fwnode)
{
    // No count is taken: the handle itself is returned, or null when it does not belong to a
    // device-tree node. The matching put below is empty, so nothing here limits how long a node
    // may be used.
    return to_of_node(fwnode) ? fwnode : nullptr;
}

static void of_fwnode_put(fwnode_handle *) {}

static bool of_fwnode_device_is_available(const fwnode_handle *fwnode)
{
    return of_device_is_available(to_of_node(fwnode));
}

static const void *of_fwnode_device_get_match_data(const fwnode_handle *, const device *dev)
{
    return of_device_get_match_data(dev);
}

static bool of_fwnode_device_dma_supported(const fwnode_handle *) { return true; }

static dev_dma_attr of_fwnode_device_get_dma_attr(const fwnode_handle *fwnode)
{
    return of_dma_is_coherent(to_of_node(fwnode)) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}

static bool of_fwnode_property_present(const fwnode_handle *fwnode, const char *propname)
{
    return of_find_property(to_of_node(fwnode), propname, nullptr) != nullptr;
}

static bool of_fwnode_property_read_bool(const fwnode_handle *fwnode, const char *propname)
{
    return of_property_read_bool(to_of_node(fwnode), propname);
}

// With a null val it returns the number of elements, so a caller can size its buffer before the
// second call. Otherwise it fills val with nval elements in CPU order and returns 0 or a negative
// error.
static int of_fwnode_property_read_int_array(const fwnode_handle *fwnode, const char *propname,
                                             unsigned int elem_size, void *val, size_t nval)
{
    const device_node *node = to_of_node(fwnode);
    if (!val)
        return of_property_count_elems_of_size(node, propname, int(elem_size));
    int ret;
    switch (elem_size) {
    case 1:
        // The maximum of 0 asks for exactly nval elements: a shorter property is an error, a
        // longer one is accepted and its rest ignored. The wider element sizes work alike.
        ret = of_property_read_variable_u8_array(node, propname, static_cast<u8 *>(val), nval, 0);
        break;
    case 2:
        ret = of_property_read_variable_u16_array(node, propname, static_cast<u16 *>(val), nval, 0);
        break;
    case 4:
        ret = of_property_read_variable_u32_array(node, propname, static_cast<u32 *>(val), nval, 0);
        break;
    case 8:
        ret = of_property_read_variable_u64_array(node, propname, static_cast<u64 *>(val), nval, 0);
        break;
    default:
        return -ENXIO;
    }
    // The array readers return the element count on success, while this operation reports success
    // as 0.
    return ret < 0 ? ret : 0;
}

static int of_fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname,
                                                const char **val, size_t nval)
{
    const device_node *node = to_of_node(fwnode);
    // Unlike the integer variant, this returns the number of strings stored, which may be less
    // than nval.
    return val ? of_property_read_string_helper(node, propname, val, nval, 0)
               : of_property_count_strings(node, propname);
}

// The name after the last '/' of the full name; the root is "/".
static const char *of_fwnode_get_name(const fwnode_handle *fwnode)
{
    const device_node *np = to_of_node(fwnode);
    if (!np)
        return nullptr;
    return np->parent ? kbasename(np->full_name) : "/";
}

// Nothing before the root's name ("/") and its children's; '/' below them, so the path
// walk of %pfw and %pOF prints each separator once.
static const char *of_fwnode_get_name_prefix(const fwnode_handle *fwnode)
{
    const device_node *np = to_of_node(fwnode);
    // For /soc/uart the root prints "/", soc has no prefix because its parent is the root, and
    // uart gets "/", which together give "/soc/uart".
    return np && np->parent && np->parent->parent ? "/" : "";
}

static fwnode_handle *of_fwnode_get_parent(const fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_get_parent(to_of_node(fwnode)));
}

static fwnode_handle *of_fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child)
{
    // Unavailable children are left out of this iteration, as they are in the lookup by name
    // below.
    return of_fwnode_handle(of_get_next_available_child(to_of_node(fwnode), to_of_node(child)));
}

static fwnode_handle *of_fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname)
{
    const device_node *node = to_of_node(fwnode);
    for (device_node *child = of_get_next_available_child(node, nullptr); child;
         child = of_get_next_available_child(node, child))
        if (of_node_name_eq(child, childname))
            return of_fwnode_handle(child);
    return nullptr;
}

// The argument count comes from the provider's nargs_prop when that is given, and is otherwise the
// fixed nargs. With a null args the call only checks that the reference can be parsed.
static int of_fwnode_get_reference_args(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                                        unsigned int nargs, unsigned int index, fwnode_reference_args *args)
{
    of_phandle_args of_args;
    int ret = nargs_prop ? __of_parse_phandle_with_args(to_of_node(fwnode), prop, nargs_prop, -1, int(index), &of_args)
                         : __of_parse_phandle_with_args(to_of_node(fwnode), prop, nullptr, int(nargs), int(index),
                                                        &of_args);
    if (ret < 0)
        return ret;
    if (!args)
        return 0;
    args->fwnode = of_fwnode_handle(of_args.np);
    args->nargs = u32(of_args.args_count);
    // Slots beyond the real argument count are set to 0, so that no indeterminate values reach the
    // caller.
    for (unsigned i = 0; i < NR_FWNODE_REFERENCE_ARGS; i++)
        args->args[i] = i < unsigned(of_args.args_count) ? of_args.args[i] : 0;
    return 0;
}

static fwnode_handle *of_fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev)
{
    return of_fwnode_handle(of_graph_get_next_endpoint(to_of_node(fwnode), to_of_node(prev)));
}

static fwnode_handle *of_fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_graph_get_remote_endpoint(to_of_node(fwnode)));
}

// Called with the port: its parent, or the node above a "ports" grouping.
static fwnode_handle *of_fwnode_graph_get_port_parent(fwnode_handle *fwnode)
{
    device_node *np = of_get_parent(to_of_node(fwnode));
    if (np && of_node_name_eq(np, "ports"))
        np = of_get_next_parent(np);
    return of_fwnode_handle(np);
}

static int of_fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint)
{
    const device_node *node = to_of_node(fwnode);
    device_node *port_node = of_get_parent(node);
    endpoint->local_fwnode = fwnode;
    of_property_read_u32(port_node, "reg", &endpoint->port);
    of_property_read_u32(node, "reg", &endpoint->id);
    return 0;
}

static void *of_fwnode_iomap(fwnode_handle *fwnode, int index) { return of_iomap(to_of_node(fwnode), index); }

static int of_fwnode_irq_get(const fwnode_handle *fwnode, unsigned int index)
{
    return of_irq_get(to_of_node(fwnode), int(index));
}

// Supplier links: which properties name nodes that provide something to this node.

namespace {

// Entry index of a phandle list; with fallback, a provider without the cells property has
// no argument cells, else its entry breaks the parse.
device_node *parse_prop_cells(const device_node *np, const char *prop_name, int index, const char *cells_name,
                              bool fallback)
{
    of_phandle_args sup_args;
    // The end of the list, an empty entry and a malformed one all turn into null, and a null makes
    // of_link_property stop asking for further entries.
    if (__of_parse_phandle_with_args(np, prop_name, cells_name, fallback ? 0 : -1, index, &sup_args))
        return nullptr;
    return sup_args.np;
}

bool strends(const char *str, const char *suffix)
{
    size_t len = strlen(str), slen = strlen(suffix);
    // The length test keeps str + len - slen from pointing before the string. For "vdd-supply" and
    // "-supply" the lengths are 10 and 7, so the comparison starts at offset 3.
    return len >= slen && !strcmp(str + len - slen, suffix);
}

// One kind of supplier reference. parse_prop returns the supplier at index, or null if the
// property is not of its kind or has no such entry. get_con_dev, if set, finds the node that acts
// as the consumer in place of the one holding the property. Optional bindings count only when
// fw_devlink_is_strict() holds, and fwlink_flags is handed on to fwnode_link_add.
struct supplier_bindings {
    device_node *(*parse_prop)(device_node *np, const char *prop_name, int index);
    device_node *(*get_con_dev)(device_node *np);
    bool optional;
    u8 fwlink_flags;
};

// Defines a parser for one exact property name. Given a cells property, it tolerates providers
// that lack it: in "clocks" = <&a 1 &b>, with one cell for a and no "#clock-cells" in b, index 1
// still yields b. Given no_cells, each cell is a phandle of its own.
#define DEFINE_SIMPLE_PROP(fname, name, cells)                                                     \
    device_node *parse_##fname(device_node *np, const char *prop_name, int index)                  \
    {                                                                                              \
        if (strcmp(prop_name, name))                                                               \
            return nullptr;                                                                        \
        return cells ? parse_prop_cells(np, prop_name, index, cells, true) : of_parse_phandle(np, prop_name, index); \
    }

// The same for every property name with a given ending, such as "vdd-supply". Here a provider
// without the cells property ends the parse, since the fallback is off.
#define DEFINE_SUFFIX_PROP(fname, suffix, cells)                                                   \
    device_node *parse_##fname(device_node *np, const char *prop_name, int index)                  \
    {                                                                                              \
        if (!strends(prop_name, suffix))                                                           \
            return nullptr;                                                                        \
        return cells ? parse_prop_cells(np, prop_name, index, cells, false) : of_parse_phandle(np, prop_name, index); \
    }

constexpr const char *no_cells = nullptr;
DEFINE_SIMPLE_PROP(clocks, "clocks", "#clock-cells")
DEFINE_SIMPLE_PROP(interconnects, "interconnects", "#interconnect-cells")
DEFINE_SIMPLE_PROP(iommus, "iommus", "#iommu-cells")
DEFINE_SIMPLE_PROP(mboxes, "mboxes", "#mbox-cells")
DEFINE_SIMPLE_PROP(io_channels, "io-channels", "#io-channel-cells")
DEFINE_SIMPLE_PROP(io_backends, "io-backends", "#io-backend-cells")
DEFINE_SIMPLE_PROP(dmas, "dmas", "#dma-cells")
DEFINE_SIMPLE_PROP(power_domains, "power-domains", "#power-domain-cells")
DEFINE_SIMPLE_PROP(hwlocks, "hwlocks", "#hwlock-cells")
DEFINE_SIMPLE_PROP(extcon, "extcon", no_cells)
DEFINE_SIMPLE_PROP(nvmem_cells, "nvmem-cells", "#nvmem-cell-cells")
DEFINE_SIMPLE_PROP(phys, "phys", "#phy-cells")
DEFINE_SIMPLE_PROP(wakeup_parent, "wakeup-parent", no_cells)
DEFINE_SIMPLE_PROP(pwms, "pwms", "#pwm-cells")
DEFINE_SIMPLE_PROP(resets, "resets", "#reset-cells")
DEFINE_SIMPLE_PROP(leds, "leds", no_cells)
DEFINE_SIMPLE_PROP(backlight, "backlight", no_cells)
DEFINE_SIMPLE_PROP(panel, "panel", no_cells)
DEFINE_SIMPLE_PROP(msi_parent, "msi-parent", "#msi-cells")
DEFINE_SIMPLE_PROP(pses, "pses", "#pse-cells")
DEFINE_SIMPLE_PROP(power_supplies, "power-supplies", no_cells)
DEFINE_SIMPLE_PROP(mmc_pwrseq, "mmc-pwrseq", no_cells)
DEFINE_SIMPLE_PROP(access_controllers, "access-controllers", "#access-controller-cells")
DEFINE_SIMPLE_PROP(post_init_providers, "post-init-providers", no_cells)
DEFINE_SUFFIX_PROP(regulators, "-supply", no_cells)
DEFINE_SUFFIX_PROP(gpio, "-gpio", "#gpio-cells")

device_node *parse_iommu_maps(device_node *np, const char *prop_name, int index)
{
    if (strcmp(prop_name, "iommu-map"))
        return nullptr;
    // A row of "iommu-map" has four cells, and the phandle is the second of them. Index 2 thus
    // reads cell 9.
    return of_parse_phandle(np, prop_name, index * 4 + 1);
}

device_node *parse_pinctrl(device_node *np, const char *prop_name, int index)
{
    // The digit test accepts "pinctrl-0" and rejects "pinctrl-names", which holds strings and no
    // phandles. Reading character 8 is valid because the first eight have just matched, so it is
    // the terminator at worst.
    if (strncmp(prop_name, "pinctrl-", 8) || !isdigit(prop_name[8]))
        return nullptr;
    return of_parse_phandle(np, prop_name, index);
}

device_node *parse_gpios(device_node *np, const char *prop_name, int index)
{
    // Names ending in ",nr-gpios" also end in "-gpios", but they hold a number, which must not be
    // taken for a phandle.
    if (!strends(prop_name, "-gpios") || strends(prop_name, ",nr-gpios"))
        return nullptr;
    return parse_prop_cells(np, prop_name, index, "#gpio-cells", false);
}

device_node *parse_gpio_compat(device_node *np, const char *prop_name, int index)
{
    // The bare names lack the hyphen that parse_gpio and parse_gpios look for, so they need a
    // parser of their own.
    if (strcmp(prop_name, "gpio") && strcmp(prop_name, "gpios"))
        return nullptr;
    // A hog configures lines of its own controller: it depends on nothing.
    if (of_property_read_bool(np, "gpio-hog"))
        return nullptr;
    return parse_prop_cells(np, prop_name, index, "#gpio-cells", false);
}

// Interrupts are wired to the console's fixed controllers: they order nothing.
device_node *parse_interrupts(device_node *, const char *, int) { return nullptr; }

// Returns the interrupt parent named in row index of the map. The rows have to be walked in order,
// because the width of the parent part varies with the parent.
device_node *parse_interrupt_map(device_node *np, const char *prop_name, int index)
{
    if (strcmp(prop_name, "interrupt-map"))
        return nullptr;
    u32 intcells;
    if (of_property_read_u32(np, "#interrupt-cells", &intcells))
        return nullptr;
    u32 addrcells = u32(of_bus_n_addr_cells(np));
    int imaplen;
    const u32 *imap = static_cast<const u32 *>(of_get_property(np, "interrupt-map", &imaplen));
    if (!imap)
        return nullptr;
    imaplen /= 4;
    const u32 *imap_end = imap + imaplen;
    // A row starts with the child's address and interrupt cells, which are stepped over to reach
    // the parent phandle. With 3 address cells and 1 interrupt cell that is 4 cells, and a row is
    // tried only while more than 5 remain. of_irq_parse_imap_parent then returns the position
    // after the parent part, where the next row begins.
    for (int i = 0; i <= index && imap_end - imap > int(addrcells + intcells + 1); i++) {
        imap += addrcells + intcells;
        of_phandle_args sup_args;
        imap = of_irq_parse_imap_parent(imap, int(imap_end - imap), &sup_args);
        if (!imap)
            return nullptr;
        if (i == index)
            return sup_args.np;
    }
    return nullptr;
}

device_node *parse_remote_endpoint(device_node *np, const char *prop_name, int index)
{
    // Only the first entry; the supplier is the remote end's device node.
    if (index > 0 || strcmp(prop_name, "remote-endpoint"))
        return nullptr;
    return of_graph_get_remote_port_parent(np);
}

// The table is tried from top to bottom, and the first binding that yields a supplier claims the
// property. A new parser whose names overlap with those of another one therefore depends on its
// place here. For "remote-endpoint" the property sits in an endpoint node, so the consumer is the
// device that owns the port.
const supplier_bindings of_supplier_bindings[] = {
    {parse_clocks, nullptr, false, 0},
    {parse_interconnects, nullptr, false, 0},
    {parse_iommus, nullptr, true, 0},
    {parse_iommu_maps, nullptr, true, 0},
    {parse_mboxes, nullptr, false, 0},
    {parse_io_channels, nullptr, false, 0},
    {parse_io_backends, nullptr, false, 0},
    {parse_dmas, nullptr, true, 0},
    {parse_power_domains, nullptr, false, 0},
    {parse_hwlocks, nullptr, false, 0},
    {parse_extcon, nullptr, false, 0},
    {parse_nvmem_cells, nullptr, false, 0},
    {parse_phys, nullptr, false, 0},
    {parse_wakeup_parent, nullptr, false, 0},
    {parse_pinctrl, nullptr, false, 0},
    {parse_remote_endpoint, of_graph_get_port_parent, false, 0},
    {parse_pwms, nullptr, false, 0},
    {parse_resets, nullptr, false, 0},
    {parse_leds, nullptr, false, 0},
    {parse_backlight, nullptr, false, 0},
    {parse_panel, nullptr, false, 0},
    {parse_msi_parent, nullptr, false, 0},
    {parse_pses, nullptr, false, 0},
    {parse_power_supplies, nullptr, false, 0},
    {parse_mmc_pwrseq, nullptr, false, 0},
    {parse_gpio_compat, nullptr, false, 0},
    {parse_interrupts, nullptr, false, 0},
    {parse_interrupt_map, nullptr, false, 0},
    {parse_access_controllers, nullptr, false, 0},
    {parse_regulators, nullptr, false, 0},
    {parse_gpio, nullptr, false, 0},
    {parse_gpios, nullptr, false, 0},
    {parse_post_init_providers, nullptr, false, 0x2},
};

// Links from the consumer to the supplier's nearest node that already is a device, or to
// the supplier itself; none when an unavailable node comes first.
void of_link_to_phandle(device_node *con_np, device_node *sup_np, u8 flags)
{
    // np serves only to test the way up; the link itself is made to sup_np, whichever ancestor
    // ended the walk. The walk stops at the first node that has a device, without asking for its
    // availability, or runs out above the root. An unavailable node met before that means no link.
    device_node *np = sup_np;
    while (np && !np->fwnode.dev) {
        if (!of_device_is_available(np))
            return;
        np = of_get_parent(np);
    }
    fwnode_link_add(of_fwnode_handle(con_np), of_fwnode_handle(sup_np), flags);
}

// Links con_np to every supplier that one property names. Properties that no binding recognises
// pass through the whole table without effect.
void of_link_property(device_node *con_np, const char *prop_name)
{
    for (const supplier_bindings &s : of_supplier_bindings) {
        if (s.optional && !fw_devlink_is_strict())
            continue;
        bool matched = false;
        device_node *phandle;
        // Asks for entries 0, 1, 2 and so on until the parser returns null. A parser that does not
        // know the name returns null at once, so matched stays false and the next binding is
        // tried.
        for (int i = 0; (phandle = s.parse_prop(con_np, prop_name, i)); i++) {
            device_node *con_dev_np = s.get_con_dev ? s.get_con_dev(con_np) : con_np;
            // Set even when no consumer device is found below: the property has been recognised,
            // and no other binding should interpret it.
            matched = true;
            if (con_dev_np)
                of_link_to_phandle(con_dev_np, phandle, s.fwlink_flags);
        }
        if (matched)
            return;
    }
}

} // namespace

// Offers each property of this one node to the binding table; child nodes are not visited. It
// returns 0 even if no link came of it, and -EINVAL only for a handle that is not a device-tree
// node.
static int of_fwnode_add_links(fwnode_handle *fwnode)
{
    device_node *con_np = to_of_node(fwnode);
    if (!con_np)
        return -EINVAL;
    for (property *p = con_np->properties; p; p = p->next)
        of_link_property(con_np, p->name);
    return 0;
}

// Through this table generic firmware-node code reaches the functions above. Each entry first
// converts the handle with to_of_node where it needs the node, and converts nodes it returns back
// with of_fwnode_handle.
constinit const fwnode_operations of_fwnode_ops = {
    .get = of_fwnode_get,
    .put = of_fwnode_put,
    .device_is_available = of_fwnode_device_is_available,
    .device_get_match_data = of_fwnode_device_get_match_data,
    .device_dma_supported = of_fwnode_device_dma_supported,
    .device_get_dma_attr = of_fwnode_device_get_dma_attr,
    .property_present = of_fwnode_property_present,
    .property_read_bool = of_fwnode_property_read_bool,
    .property_read_int_array = of_fwnode_property_read_int_array,
    .property_read_string_array = of_fwnode_property_read_string_array,
    .get_name = of_fwnode_get_name,
    .get_name_prefix = of_fwnode_get_name_prefix,
    .get_parent = of_fwnode_get_parent,
    .get_next_child_node = of_fwnode_get_next_child_node,
    .get_named_child_node = of_fwnode_get_named_child_node,
    .get_reference_args = of_fwnode_get_reference_args,
    .graph_get_next_endpoint = of_fwnode_graph_get_next_endpoint,
    .graph_get_remote_endpoint = of_fwnode_graph_get_remote_endpoint,
    .graph_get_port_parent = of_fwnode_graph_get_port_parent,
    .graph_parse_endpoint = of_fwnode_graph_parse_endpoint,
    .iomap = of_fwnode_iomap,
    .irq_get = of_fwnode_irq_get,
    .add_links = of_fwnode_add_links,
};

} // namespace vorel

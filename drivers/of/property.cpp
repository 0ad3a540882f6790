// Typed readers of device-tree properties (sized access, scalars, arrays, strings) and the
// phandle-with-arguments lists, with the nexus "-map" translation of references.
#include <vorel/byteorder.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kasprintf.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

namespace {

u32 be32_at(const void *p) { return get_unaligned_be32(p); }

} // namespace

const void *of_find_property_value_of_size(const device_node *np, const char *propname, u32 min, u32 max,
                                           size_t *len)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return ERR_PTR(-EINVAL);
    if (!prop->value)
        return ERR_PTR(-ENODATA);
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
    const void *val = of_find_property_value_of_size(np, propname, (index + 1) * u32(sizeof(T)), 0, nullptr);
    if (IS_ERR(val))
        return int(PTR_ERR(val));
    *out = get(static_cast<const u8 *>(val) + index * sizeof(T));
    return 0;
}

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
    const void *val = of_find_property_value_of_size(np, propname, u32(sz_min * elem), u32(sz_max * elem), &sz);
    if (IS_ERR(val))
        return int(PTR_ERR(val));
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
    if (elem_size <= 0 || prop->length % elem_size) {
        printk(KERN_ERR "OF: size of %s in node %pOF is not a multiple of %d\n", propname, np,
               elem_size);
        return -EINVAL;
    }
    return prop->length / elem_size;
}

int of_property_read_string(const device_node *np, const char *propname, const char **out)
{
    const property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->length)
        return -ENODATA;
    if (!prop->value || prop->length < 0 || strnlen(static_cast<const char *>(prop->value), size_t(prop->length)) >= size_t(prop->length))
        return -EILSEQ;
    *out = static_cast<const char *>(prop->value);
    return 0;
}

int of_property_match_string(const device_node *np, const char *propname, const char *string)
{
    const property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char *p = static_cast<const char *>(prop->value), *end = p + prop->length;
    for (int i = 0; p < end; i++, p += strlen(p) + 1) {
        size_t l = strnlen(p, size_t(end - p)) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (!strcmp(string, p))
            return i;
    }
    return -ENODATA;
}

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

const u32 *of_prop_next_u32(const property *prop, const u32 *cur, u32 *pu)
{
    if (!prop || !prop->value)
        return nullptr;
    const u8 *begin = static_cast<const u8 *>(prop->value), *end = begin + prop->length;
    const u8 *c = cur ? reinterpret_cast<const u8 *>(cur + 1) : begin;
    if (c + 4 > end)
        return nullptr;
    *pu = be32_at(c);
    return reinterpret_cast<const u32 *>(c);
}

// ---- Phandle lists.

int of_phandle_iterator_init(of_phandle_iterator *it, const device_node *np, const char *list_name,
                             const char *cells_name, int cell_count)
{
    memset(it, 0, sizeof *it);
    if (cell_count < 0 && !cells_name)
        return -EINVAL;
    int size;
    const u32 *list = static_cast<const u32 *>(of_get_property(np, list_name, &size));
    if (!list)
        return -ENOENT;
    it->cells_name = cells_name;
    it->cell_count = cell_count;
    it->parent = np;
    it->list_end = list + size / 4;
    it->phandle_end = list;
    it->cur = list;
    return 0;
}

int of_phandle_iterator_next(of_phandle_iterator *it)
{
    u32 count = 0;
    it->node = nullptr;
    if (!it->cur || it->phandle_end >= it->list_end)
        return -ENOENT;
    it->cur = it->phandle_end;
    it->phandle = be32_at(it->cur++);
    if (it->phandle) {
        it->node = of_find_node_by_phandle(it->phandle);
        if (it->cells_name) {
            if (!it->node) {
                printk(KERN_ERR "OF: %pOF: could not find phandle %d\n", it->parent, int(it->phandle));
                goto err;
            }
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
    if (rc != -ENOENT)
        return rc;
    return cur_index;
}

int of_parse_phandle_with_args_map(const device_node *np, const char *list_name, const char *stem_name,
                                   int index, of_phandle_args *out_args)
{
    if (index < 0)
        return -EINVAL;
    char *cells_name = kasprintf(GFP_KERNEL, "#%s-cells", stem_name);
    char *map_name = kasprintf(GFP_KERNEL, "%s-map", stem_name);
    char *mask_name = kasprintf(GFP_KERNEL, "%s-map-mask", stem_name);
    char *pass_name = kasprintf(GFP_KERNEL, "%s-map-pass-thru", stem_name);
    int ret = -ENOMEM;
    u32 initial_match_array[MAX_PHANDLE_ARGS];
    const u32 *match_array = initial_match_array;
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
    if (list_size > MAX_PHANDLE_ARGS)
        goto free;
    for (u32 i = 0; i < list_size; i++)
        initial_match_array[i] = out_args->args[i];
    ret = -ENOENT;
    while (cur) {
        int map_len;
        const u8 *map = static_cast<const u8 *>(of_get_property(cur, map_name, &map_len));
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
        bool have_mask = mask && mask_len >= int(list_size * 4);
        bool have_pass = pass && pass_len >= int(list_size * 4);
        ret = -EINVAL;
        int left = map_len / 4;
        const u8 *m = map;
        bool match = false;
        const u8 *parent_spec = nullptr;
        while (left > int(list_size) + 1 && !match) {
            match = true;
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
            if (!of_device_is_available(new_node))
                match = false;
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
            parent_spec = m;
            m += new_size * 4;
            left -= int(new_size);
        }
        if (!match) {
            ret = -ENOENT;
            goto free;
        }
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

// ---- The firmware-node operations of a device-tree node.

static const char *of_fwnode_get_name(const fwnode_handle *fwnode)
{
    const device_node *np = to_of_node(fwnode);
    if (!np)
        return nullptr;
    return np->parent ? kbasename(np->full_name) : "/";
}

// Nothing before the root's name ("/") and its children's; '/' below them.
static const char *of_fwnode_get_name_prefix(const fwnode_handle *fwnode)
{
    const device_node *np = to_of_node(fwnode);
    return np && np->parent && np->parent->parent ? "/" : "";
}

static fwnode_handle *of_fwnode_get_parent(const fwnode_handle *fwnode)
{
    const device_node *np = to_of_node(fwnode);
    return np ? of_fwnode_handle(np->parent) : nullptr;
}

constinit const fwnode_operations of_fwnode_ops = {
    .get_name = of_fwnode_get_name,
    .get_name_prefix = of_fwnode_get_name_prefix,
    .get_parent = of_fwnode_get_parent,
};

} // namespace vorel

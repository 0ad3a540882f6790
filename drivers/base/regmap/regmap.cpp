// Register map core: creation and destruction, the wire formats, the locks, the access rules,
// single-register read, write and update, paging windows, register fields and the lookup of a
// device's maps.  Public calls lock the map for their whole work; the underscore forms expect
// the lock held.
#include "internal.h"

#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/err.h>
#include <vorel/fwnode.h>
#include <vorel/gfp.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// ---- Locks -------------------------------------------------------------------------------------

void regmap_lock_unlock_none(void *) {}

void regmap_lock_mutex(void *arg) { mutex_lock(&static_cast<regmap *>(arg)->lock_mutex); }
void regmap_unlock_mutex(void *arg) { mutex_unlock(&static_cast<regmap *>(arg)->lock_mutex); }

void regmap_lock_spinlock(void *arg)
{
    auto *map = static_cast<regmap *>(arg);
    unsigned long flags;
    spin_lock_irqsave(&map->spinlock, flags);
    // The saved interrupt state goes into the map only once the lock is held. Written straight
    // into the shared field, it could overwrite the state of a holder on another processor that
    // has yet to restore it.
    map->spinlock_flags = flags;
}
void regmap_unlock_spinlock(void *arg)
{
    auto *map = static_cast<regmap *>(arg);
    // The state is read back while this caller still owns the lock, since the next holder
    // overwrites the field.
    spin_unlock_irqrestore(&map->spinlock, map->spinlock_flags);
}

void regmap_lock_raw_spinlock(void *arg)
{
    auto *map = static_cast<regmap *>(arg);
    unsigned long flags;
    raw_spin_lock_irqsave(&map->spinlock, flags);
    map->spinlock_flags = flags;
}
void regmap_unlock_raw_spinlock(void *arg)
{
    auto *map = static_cast<regmap *>(arg);
    raw_spin_unlock_irqrestore(&map->spinlock, map->spinlock_flags);
}

// ---- Formats -----------------------------------------------------------------------------------

// The 24-bit big-endian value, the one width byteorder.h has no load and store for.
void put_be24(u8 *b, u32 v)
{
    // Most significant byte first, bits above 23 dropped: 0x123456 is stored as 12 34 56. The
    // single byte plus an unaligned store lets b sit at any address.
    b[0] = u8(v >> 16);
    put_unaligned_be16(u16(v), b + 1);
}
u32 get_be24(const u8 *b) { return u32(b[0]) << 16 | get_unaligned_be16(b + 1); }

// The combined layouts pack register and value into one word of work_buf. The value is not masked,
// so it must fit its width or it runs into the register bits. Register 2 with value 0x15 gives
// 0x80 | 0x15 = 0x95.
void regmap_format_2_6_write(regmap *map, unsigned int reg, unsigned int val)
{
    *static_cast<u8 *>(map->work_buf) = u8(reg << 6 | val);
}
// Register 3 with value 0x123 gives 0x3123, sent as 31 23.
void regmap_format_4_12_write(regmap *map, unsigned int reg, unsigned int val)
{
    put_unaligned_be16(u16(reg << 12 | val), map->work_buf);
}
// Register 5 with value 0x101 gives 0xa00 | 0x101 = 0xb01, sent as 0b 01.
void regmap_format_7_9_write(regmap *map, unsigned int reg, unsigned int val)
{
    put_unaligned_be16(u16(reg << 9 | val), map->work_buf);
}
// The value's seventeenth bit shares the first byte with the register. Register 5 with value
// 0x1abcd gives 0x0a | 1 = 0x0b, then ab cd.
void regmap_format_7_17_write(regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = static_cast<u8 *>(map->work_buf);
    out[0] = u8(reg << 1 | (val >> 16 & 1));
    put_unaligned_be16(u16(val), out + 1);
}
// The register's low two bits top the second byte and the value's high six bits fill the rest.
// Register 0x155 with value 0x1234 gives 55, then 0x40 | 0x12 = 52, then 34.
void regmap_format_10_14_write(regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = static_cast<u8 *>(map->work_buf);
    out[0] = u8(reg >> 2);
    out[1] = u8(reg << 6 | (val >> 8 & 0x3f));
    out[2] = u8(val);
}
// The second byte is split into two halves. Register 0xabc with value 0x12345 gives ab, then 0xc0
// | 1 = c1, then 23 45.
void regmap_format_12_20_write(regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = static_cast<u8 *>(map->work_buf);
    out[0] = u8(reg >> 4);
    out[1] = u8(reg << 4 | (val >> 16 & 0xf));
    out[2] = u8(val >> 8);
    out[3] = u8(val);
}

// The separate formatters share one signature for registers and values, so either can be installed
// from the same set. The shift is applied before the number is narrowed to its width.
void regmap_format_8(void *buf, unsigned int val, unsigned int shift) { *static_cast<u8 *>(buf) = u8(val << shift); }
void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift) { put_unaligned_be16(u16(val << shift), buf); }
void regmap_format_16_le(void *buf, unsigned int val, unsigned int shift) { put_unaligned_le16(u16(val << shift), buf); }
void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift)
{
    // The unaligned store is needed because a value follows the register and padding bytes
    // directly: after a one-byte register it starts at an odd offset.
    put_unaligned(u16(val << shift), static_cast<u16 *>(buf));
}
void regmap_format_24_be(void *buf, unsigned int val, unsigned int shift) { put_be24(static_cast<u8 *>(buf), val << shift); }
void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift) { put_unaligned_be32(val << shift, buf); }
void regmap_format_32_le(void *buf, unsigned int val, unsigned int shift) { put_unaligned_le32(val << shift, buf); }
void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift)
{
    put_unaligned(u32(val << shift), static_cast<u32 *>(buf));
}

// Installed when the bytes are already in processor order. It differs from a null parse_inplace,
// which means the map has no value format at all or none that parses in place.
void regmap_parse_inplace_noop(void *) {}
unsigned int regmap_parse_8(const void *buf) { return *static_cast<const u8 *>(buf); }
unsigned int regmap_parse_16_be(const void *buf) { return get_unaligned_be16(buf); }
unsigned int regmap_parse_16_le(const void *buf) { return get_unaligned_le16(buf); }
unsigned int regmap_parse_16_native(const void *buf) { return get_unaligned(static_cast<const u16 *>(buf)); }
unsigned int regmap_parse_24_be(const void *buf) { return get_be24(static_cast<const u8 *>(buf)); }
unsigned int regmap_parse_32_be(const void *buf) { return get_unaligned_be32(buf); }
unsigned int regmap_parse_32_le(const void *buf) { return get_unaligned_le32(buf); }
unsigned int regmap_parse_32_native(const void *buf) { return get_unaligned(static_cast<const u32 *>(buf)); }
// In place between device and processor order: a swap when the two differ.
void regmap_parse_16_swap_inplace(void *buf)
{
    u16 *p = static_cast<u16 *>(buf);
    put_unaligned(swab16(get_unaligned(p)), p);
}
// A swap is its own inverse, so the same function serves both directions.
void regmap_parse_32_swap_inplace(void *buf)
{
    u32 *p = static_cast<u32 *>(buf);
    put_unaligned(swab32(get_unaligned(p)), p);
}

// The 16- and 32-bit value formats by order (big, little, native), with the byte swap that
// converts between the device's order and the processor's.
struct value_order_ops {
    void (*format)(void *buf, unsigned int val, unsigned int shift);
    unsigned int (*parse)(const void *buf);
    // Null for native order, where the chooser installs the no-op instead and does not read this
    // member.
    void (*swap)(void *buf);
};
// Rows are picked by the byte-order constant minus one, so their order here must stay that of the
// big, little and native constants.
constexpr value_order_ops value_ops_16[] = {
    {regmap_format_16_be, regmap_parse_16_be, regmap_parse_16_swap_inplace},
    {regmap_format_16_le, regmap_parse_16_le, regmap_parse_16_swap_inplace},
    {regmap_format_16_native, regmap_parse_16_native, nullptr},
};
constexpr value_order_ops value_ops_32[] = {
    {regmap_format_32_be, regmap_parse_32_be, regmap_parse_32_swap_inplace},
    {regmap_format_32_le, regmap_parse_32_le, regmap_parse_32_swap_inplace},
    {regmap_format_32_native, regmap_parse_32_native, nullptr},
};

// The map's configuration wins over the bus default, and big-endian is the fallback when neither
// names an order. A null bus is accepted.
regmap_endian regmap_get_reg_endian(const regmap_bus *bus, const regmap_config *config)
{
    if (config->reg_format_endian != REGMAP_ENDIAN_DEFAULT)
        return config->reg_format_endian;
    if (bus && bus->reg_format_endian_default != REGMAP_ENDIAN_DEFAULT)
        return bus->reg_format_endian_default;
    return REGMAP_ENDIAN_BIG;
}

// The value order has one more source than the register order: firmware properties of the device,
// which rank below the configuration but above the bus default.
regmap_endian regmap_get_val_endian(device *dev, const regmap_bus *bus, const regmap_config *config)
{
    if (config->val_format_endian != REGMAP_ENDIAN_DEFAULT)
        return config->val_format_endian;
    fwnode_handle *fwnode = dev ? dev_fwnode(dev) : nullptr;
    if (fwnode) {
        // The first property found decides, so a node that carries several is read as big-endian
        // before little and little before native.
        if (fwnode_property_read_bool(fwnode, "big-endian"))
            return REGMAP_ENDIAN_BIG;
        if (fwnode_property_read_bool(fwnode, "little-endian"))
            return REGMAP_ENDIAN_LITTLE;
        if (fwnode_property_read_bool(fwnode, "native-endian"))
            return REGMAP_ENDIAN_NATIVE;
    }
    if (bus && bus->val_format_endian_default != REGMAP_ENDIAN_DEFAULT)
        return bus->val_format_endian_default;
    return REGMAP_ENDIAN_BIG;
}

// Chooses the formatters; -EINVAL for a layout or order no formatter exists for.
int regmap_choose_formats(regmap *map, const regmap_config *config, regmap_endian reg_endian,
                          regmap_endian val_endian)
{
    regmap_format &f = map->format;
    // Padding bits that do not fill a byte count as part of the register field. With 7 register
    // bits and 1 padding bit the sum is 8, so the plain one-byte formatter serves and the register
    // is not taken for a 7-bit combined layout.
    switch (config->reg_bits + map->reg_shift_bits) {
    case 2:
        if (config->val_bits != 6)
            return -EINVAL;
        f.format_write = regmap_format_2_6_write;
        break;
    case 4:
        if (config->val_bits != 12)
            return -EINVAL;
        f.format_write = regmap_format_4_12_write;
        break;
    case 7:
        // Seven register bits are the one combined width with two layouts, told apart by the value
        // width.
        if (config->val_bits == 9)
            f.format_write = regmap_format_7_9_write;
        else if (config->val_bits == 17)
            f.format_write = regmap_format_7_17_write;
        else
            return -EINVAL;
        break;
    case 8:
        // A single byte has no order, so reg_endian is not consulted.
        f.format_reg = regmap_format_8;
        break;
    case 10:
        if (config->val_bits != 14)
            return -EINVAL;
        f.format_write = regmap_format_10_14_write;
        break;
    case 12:
        if (config->val_bits != 20)
            return -EINVAL;
        f.format_write = regmap_format_12_20_write;
        break;
    case 16:
        f.format_reg = reg_endian == REGMAP_ENDIAN_BIG      ? regmap_format_16_be
                       : reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_16_le
                                                            : regmap_format_16_native;
        break;
    case 24:
        // Only a big-endian 24-bit formatter exists. A map with its own read and write callbacks
        // always asks for native order, so 24-bit registers are refused there.
        if (reg_endian != REGMAP_ENDIAN_BIG)
            return -EINVAL;
        f.format_reg = regmap_format_24_be;
        break;
    case 32:
        f.format_reg = reg_endian == REGMAP_ENDIAN_BIG      ? regmap_format_32_be
                       : reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_32_le
                                                            : regmap_format_32_native;
        break;
    default:
        return -EINVAL;
    }

    // Set ahead of the switch for native order; it is cleared again below if the value width turns
    // out to have no formatter.
    if (val_endian == REGMAP_ENDIAN_NATIVE)
        f.parse_inplace = regmap_parse_inplace_noop;
    switch (config->val_bits) {
    case 8:
        f.format_val = regmap_format_8;
        f.parse_val = regmap_parse_8;
        // One-byte values need no reordering whatever order was asked for.
        f.parse_inplace = regmap_parse_inplace_noop;
        break;
    case 16:
    case 32:
        if (val_endian >= REGMAP_ENDIAN_BIG && val_endian <= REGMAP_ENDIAN_NATIVE) {
            // The range test above keeps this index inside the tables. On a little-endian
            // processor big order compares true with false and gets the swap, while little order
            // compares false with false and gets the no-op.
            const value_order_ops &o = (config->val_bits == 16 ? value_ops_16 : value_ops_32)[val_endian - 1];
            f.format_val = o.format;
            f.parse_val = o.parse;
            // Device and processor orders differ: the in-place parse swaps the bytes.
            if (val_endian != REGMAP_ENDIAN_NATIVE)
                f.parse_inplace = (val_endian == REGMAP_ENDIAN_BIG) == cpu_big_endian ? regmap_parse_inplace_noop : o.swap;
        }
        break;
    case 24:
        // Any other order leaves format_val null, which the last check turns into -EINVAL.
        // parse_inplace stays null for 24-bit values.
        if (val_endian == REGMAP_ENDIAN_BIG) {
            f.format_val = regmap_format_24_be;
            f.parse_val = regmap_parse_24_be;
        }
        break;
    }
    // The combined layouts end up here, since none of their value widths has a case above. The
    // null parse_val is what makes _regmap_bus_read and regmap_parse_val answer -EINVAL for them.
    if (!f.format_val) {
        f.parse_val = nullptr;
        f.parse_inplace = nullptr;
    }

    if (f.format_write) {
        // The combined layouts are written in big-endian form only, so any other order is refused.
        // That also excludes them from maps with their own read and write callbacks, which use
        // native order.
        if (reg_endian != REGMAP_ENDIAN_BIG || val_endian != REGMAP_ENDIAN_BIG)
            return -EINVAL;
        // One buffer holds exactly one register and one value in these layouts, so several values
        // cannot follow a single register.
        map->use_single_write = true;
    } else if (!f.format_reg || !f.format_val) {
        return -EINVAL;
    }
    return 0;
}

// ---- Access paths ------------------------------------------------------------------------------

// A single register behind a paging window: selects its page and gives its window register.
int regmap_page_in(regmap *map, unsigned int *reg)
{
    // A register outside every range is left as it is and counts as success, so callers can run
    // this for any register.
    regmap_range_node *range = _regmap_range_lookup(map, *reg);
    return range ? _regmap_select_page(map, reg, range, 1) : 0;
}

int _regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
    auto *map = static_cast<regmap *>(context);
    // Paging comes before formatting because it replaces reg with the window register, and that is
    // the number which must go on the wire.
    if (int ret = regmap_page_in(map, &reg))
        return ret;
    map->format.format_write(map, regmap_reg_addr(map, reg), val);
    // Register and value lie in one packed buffer, so the whole of buf_size goes out in a single
    // transfer.
    return map->write(map->bus_context, map->work_buf, map->format.buf_size);
}

int _regmap_bus_reg_write(void *context, unsigned int reg, unsigned int val)
{
    auto *map = static_cast<regmap *>(context);
    if (int ret = regmap_page_in(map, &reg))
        return ret;
    // Installed for a bus that lacks raw read or raw write, so such a bus must supply reg_write,
    // and reg_read for the function below. The value is passed as a number and work_buf is not
    // used.
    return map->bus->reg_write(map->bus_context, regmap_reg_addr(map, reg), val);
}

int _regmap_bus_reg_read(void *context, unsigned int reg, unsigned int *val)
{
    auto *map = static_cast<regmap *>(context);
    if (int ret = regmap_page_in(map, &reg))
        return ret;
    return map->bus->reg_read(map->bus_context, regmap_reg_addr(map, reg), val);
}

int _regmap_bus_raw_write(void *context, unsigned int reg, unsigned int val)
{
    auto *map = static_cast<regmap *>(context);
    // The value is built at its final place behind the register and padding: with a 2-byte
    // register and 1 padding byte that is offset 3. work_buf is looked up on each call because
    // page selection temporarily exchanges it.
    u8 *vbuf = static_cast<u8 *>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;
    map->format.format_val(vbuf, val, 0);
    // The register is handed on as given; no page is selected here, unlike in the per-register
    // paths above.
    return _regmap_raw_write(map, reg, vbuf, map->format.val_bytes, false);
}

int _regmap_bus_read(void *context, unsigned int reg, unsigned int *val)
{
    auto *map = static_cast<regmap *>(context);
    // Without a parser the bytes could not be turned into a number, so the bus is not touched.
    if (!map->format.parse_val)
        return -EINVAL;
    u8 *vbuf = static_cast<u8 *>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;
    int ret = _regmap_raw_read(map, reg, vbuf, map->format.val_bytes, false);
    // The caller's variable is written only after a successful transfer.
    if (ret == 0)
        *val = map->format.parse_val(vbuf);
    return ret;
}

// ---- Ranges ------------------------------------------------------------------------------------

bool _regmap_range_add(regmap *map, regmap_range_node *data)
{
    // The walk keeps the address of the link it followed, so at the end link is the empty slot
    // where the new node belongs and parent is its owner.
    rbtree_node **link = &map->range_tree.node, *parent = nullptr;
    while (*link) {
        regmap_range_node *n = rb_entry(*link, &regmap_range_node::node);
        parent = *link;
        if (data->range_max < n->range_min)
            link = &(*link)->left;
        else if (data->range_min > n->range_max)
            link = &(*link)->right;
        else
            return false;
    }
    rb_link_node(&data->node, parent, link);
    rb_insert_color(&data->node, &map->range_tree);
    return true;
}

void regmap_range_exit(regmap *map)
{
    rbtree_node *next = rb_first(&map->range_tree);
    while (next) {
        regmap_range_node *n = rb_entry(next, &regmap_range_node::node);
        // The successor is fetched before the node is unlinked and freed, as it cannot be found
        // from freed memory.
        next = rb_next(&n->node);
        rb_erase(&n->node, &map->range_tree);
        kfree(n);
    }
    kfree(map->selector_work_buf);
    // An empty tree and a null buffer are both fine here, so this also clears up a map whose
    // creation stopped halfway.
    map->selector_work_buf = nullptr;
}

// Needs max_register and format.buf_size to be set already. On failure the nodes added so far stay
// in the tree, and regmap_range_exit removes them when the caller frees the map.
int regmap_ranges_init(regmap *map, const regmap_config *config)
{
    for (unsigned int i = 0; i < config->num_ranges; i++) {
        const regmap_range_cfg *r = &config->ranges[i];
        if (r->range_max < r->range_min) {
            dev_err(map->dev, "Invalid range %d: %u < %u\n", i, r->range_max, r->range_min);
            return -EINVAL;
        }
        // The limit is compared even if the map has none set. A max_register of 0 therefore
        // refuses each range that reaches beyond register 0, so a paged map must state its limit.
        if (r->range_max > map->max_register) {
            dev_err(map->dev, "Invalid range %d: %u > %u\n", i, r->range_max, map->max_register);
            return -EINVAL;
        }
        if (r->selector_reg > map->max_register) {
            dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
            return -EINVAL;
        }
        // _regmap_select_page divides by window_len, so zero has to be stopped here.
        if (r->window_len == 0) {
            dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
            return -EINVAL;
        }
        // No other range's selector or window may lie in this range's virtual registers.
        for (unsigned int j = 0; j < config->num_ranges; j++) {
            // A range may contain its own selector and window; _regmap_select_page has a rule for
            // that case.
            if (j == i)
                continue;
            const regmap_range_cfg *o = &config->ranges[j];
            // Both window bounds are inclusive: a start of 0x10 and a length of 0x10 end at 0x1f.
            unsigned int sel = o->selector_reg, win_min = o->window_start,
                         win_max = o->window_start + o->window_len - 1;
            // Selecting a page updates the selector through the ordinary register path, which is
            // itself paged. A selector inside another range would need that range's page selected
            // first, while the one selector buffer is already in use.
            if (r->range_min <= sel && sel <= r->range_max) {
                dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
                return -EINVAL;
            }
            // Two inclusive spans overlap unless one ends before the other begins.
            if (!(win_max < r->range_min || win_min > r->range_max)) {
                dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
                return -EINVAL;
            }
        }
        auto *n = static_cast<regmap_range_node *>(kzalloc(sizeof(regmap_range_node), GFP_KERNEL));
        if (!n)
            return -ENOMEM;
        n->map = map;
        n->name = r->name;
        n->range_min = r->range_min;
        n->range_max = r->range_max;
        n->selector_reg = r->selector_reg;
        n->selector_mask = r->selector_mask;
        n->selector_shift = r->selector_shift;
        n->window_start = r->window_start;
        n->window_len = r->window_len;
        if (!_regmap_range_add(map, n)) {
            dev_err(map->dev, "Failed to add range %d\n", i);
            // The refused node never entered the tree, so the later cleanup would not find it.
            kfree(n);
            return -EINVAL;
        }
        // One buffer serves all ranges and is allocated with the first. It lets a selector be
        // written while work_buf already holds the data of the access that needs the page.
        if (!map->selector_work_buf) {
            map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
            if (!map->selector_work_buf)
                return -ENOMEM;
        }
    }
    return 0;
}

// ---- Device lookup records ---------------------------------------------------------------------

void dev_get_regmap_release(device *, void *) {}

int dev_get_regmap_match(device *, void *res, void *data)
{
    // The record's content is a single pointer to a map, so res is a pointer to that pointer.
    regmap *r = *static_cast<regmap **>(res);
    if (!r) {
        WARN_ON(!r);
        return 0;
    }
    const char *name = static_cast<const char *>(data);
    // A map without a name never matches a requested name. With no name requested, each record
    // with a map matches and the search ends at the first one met.
    if (name)
        return r->name && !strcmp(name, r->name);
    return 1;
}

// Compares the map pointer itself, so regmap_exit removes the record of this very map even when
// another on the device has the same name.
int dev_get_regmap_match_map(device *, void *res, void *data) { return *static_cast<regmap **>(res) == data; }

void devm_regmap_release(void *map) { regmap_exit(static_cast<regmap *>(map)); }

// The bus is a separate argument because setup can fail before map->bus has been filled in. The
// cache, the patch and the bus context are not handled here; regmap_exit deals with them first.
void regmap_free_map(regmap *map, const regmap_bus *bus)
{
    regmap_range_exit(map);
    kfree(map->work_buf);
    kfree_const(map->name);
    kfree(map);
    // The bus goes last and only if it was handed over with free_on_exit set.
    if (bus && bus->free_on_exit)
        kfree(bus);
}

void regmap_field_init(regmap_field *rm_field, regmap *map, reg_field f)
{
    rm_field->map = map;
    rm_field->reg = f.reg;
    rm_field->shift = f.lsb;
    unsigned int width = f.msb - f.lsb + 1;
    // For lsb 4 and msb 7 the width is 4 and the mask 0xf << 4 = 0xf0. A full 32-bit field is
    // handled apart because shifting a 32-bit number by 32 is undefined. An msb below lsb gives an
    // empty mask, which triggers the warning.
    rm_field->mask = f.msb < f.lsb ? 0 : (width >= 32 ? ~0u : ((1u << width) - 1)) << f.lsb;
    WARN_ONCE(!rm_field->mask, "invalid empty mask defined\n");
    rm_field->id_size = f.id_size;
    rm_field->id_offset = f.id_offset;
}

} // namespace

// ---- Creation and destruction ------------------------------------------------------------------

void *regmap_map_get_context(regmap *map) { return (map->bus || map->read) ? map : map->bus_context; }

namespace {

// Everything of creation after the map's allocation and name; the caller frees what was built.
int regmap_setup(regmap *map, device *dev, const regmap_bus *bus, void *bus_context, const regmap_config *config,
                 lock_class_key *lock_key)
{
    bool fast_io = (bus && bus->fast_io) || config->fast_io;
    // The order of these tests is the precedence: disabled locking wins over supplied callbacks,
    // and those win over the built-in locks. With locking disabled the caller must serialise all
    // use of the map.
    if (config->disable_locking) {
        map->lock = map->unlock = regmap_lock_unlock_none;
        map->can_sleep = config->can_sleep;
    } else if (config->lock && config->unlock) {
        // Both callbacks must be present; a lone lock or unlock falls through to the choices
        // below. can_sleep is taken from the configuration because a foreign lock's nature cannot
        // be known here.
        map->lock = config->lock;
        map->unlock = config->unlock;
        map->lock_arg = config->lock_arg;
        map->can_sleep = config->can_sleep;
    } else if (config->use_hwlock) {
        // No hardware spinlock exists here: a map that needs one to share its device with
        // another processor cannot be made safe, so it is refused.
        return -ENXIO;
    } else {
        // Only the mutex permits sleeping. The spinlock branches leave can_sleep at the false that
        // the zeroed allocation gave it.
        if (!fast_io) {
            mutex_init(&map->lock_mutex);
            map->lock = regmap_lock_mutex;
            map->unlock = regmap_unlock_mutex;
            map->can_sleep = true;
        } else if (config->use_raw_spinlock) {
            raw_spin_lock_init(&map->spinlock);
            map->lock = regmap_lock_raw_spinlock;
            map->unlock = regmap_unlock_raw_spinlock;
        } else {
            spin_lock_init(&map->spinlock);
            map->lock = regmap_lock_spinlock;
            map->unlock = regmap_unlock_spinlock;
        }
        // The built-in lock functions cast this argument back to the map.
        map->lock_arg = map;
        map->lock_key = lock_key;
    }
    // Fast maps may work under a spinlock, where an allocation must not sleep.
    map->alloc_flags = fast_io ? GFP_ATOMIC : GFP_KERNEL;

    map->format.reg_bytes = DIV_ROUND_UP(config->reg_bits, 8);
    map->format.pad_bytes = config->pad_bits / 8;
    // Whole padding bytes are counted in pad_bytes and the rest becomes a shift of the register:
    // 12 padding bits give one byte and a shift of 4.
    map->reg_shift_bits = config->pad_bits % 8;
    map->format.val_bytes = DIV_ROUND_UP(config->val_bits, 8);
    // The bits are summed before rounding, as the combined layouts need: 7 register and 9 value
    // bits make 2 bytes, where rounding each part alone would make 3.
    map->format.buf_size = DIV_ROUND_UP(config->reg_bits + config->val_bits + config->pad_bits, 8);
    map->format.reg_shift = s8(config->reg_shift);
    map->reg_base = config->reg_base;
    map->reg_stride = config->reg_stride ? config->reg_stride : 1;
    // The order is the stride's power of two, or -1 if it is none. A stride of 4 gives 4 & 3 = 0
    // and order 2; a stride of 6 gives 6 & 5 = 4 and so -1.
    map->reg_stride_order = (map->reg_stride & (map->reg_stride - 1)) ? -1 : __builtin_ctz(map->reg_stride);

    bool has_read = config->read || (bus && bus->read);
    bool has_write = config->write || (bus && bus->write);
    map->use_single_read = config->use_single_read || !has_read;
    // This must precede the choice of formats, which may raise use_single_write to true for a
    // combined layout.
    map->use_single_write = config->use_single_write || !has_write;
    map->can_multi_write = config->can_multi_write && has_write;
    // With a bus its own transfer limits apply and the configured ones are ignored. Without one,
    // the configured limits count only as a pair; otherwise both stay 0.
    if (bus) {
        map->max_raw_read = bus->max_raw_read;
        map->max_raw_write = bus->max_raw_write;
    } else if (config->max_raw_read && config->max_raw_write) {
        map->max_raw_read = config->max_raw_read;
        map->max_raw_write = config->max_raw_write;
    }

    map->dev = dev;
    map->bus = bus;
    map->bus_context = bus_context;
    map->max_register = config->max_register;
    // A max_register of 0 normally means that no limit was given. The extra flag is how a map with
    // register 0 alone states its limit.
    map->max_register_is_set = map->max_register || config->max_register_is_0;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->writeable_noinc_reg = config->writeable_noinc_reg;
    map->readable_noinc_reg = config->readable_noinc_reg;
    map->wr_table = config->wr_table;
    map->rd_table = config->rd_table;
    map->volatile_table = config->volatile_table;
    map->precious_table = config->precious_table;
    map->wr_noinc_table = config->wr_noinc_table;
    map->rd_noinc_table = config->rd_noinc_table;
    map->reg_default_cb = config->reg_default_cb;
    map->cache_type = config->cache_type;
    regmap_async_init(map);

    // One non-zero mask is enough to make the configuration's masks replace the bus default.
    // zero_flag_mask therefore lets a configuration demand zero masks on a bus that has a read
    // mask.
    if (config->read_flag_mask || config->write_flag_mask || config->zero_flag_mask) {
        map->read_flag_mask = config->read_flag_mask;
        map->write_flag_mask = config->write_flag_mask;
    } else if (bus) {
        map->read_flag_mask = bus->read_flag_mask;
    }

    bool formats = true;
    regmap_endian reg_endian = REGMAP_ENDIAN_BIG, val_endian = REGMAP_ENDIAN_BIG;
    // Callbacks in the configuration come first, even if a bus is given as well. Register and
    // value are then laid out in processor order.
    if (config->read && config->write) {
        map->reg_read = _regmap_bus_read;
        map->reg_update_bits = config->reg_update_bits;
        map->read = config->read;
        map->write = config->write;
        reg_endian = val_endian = REGMAP_ENDIAN_NATIVE;
    } else if (!bus) {
        // Without a bus each register access goes straight to the configuration's callbacks, so
        // there are no wire formats and no work_buf. A null reg_read makes regmap_readable refuse
        // every register.
        map->reg_read = config->reg_read;
        map->reg_write = config->reg_write;
        map->reg_update_bits = config->reg_update_bits;
        map->defer_caching = false;
        formats = false;
    } else if (!bus->read || !bus->write) {
        // A bus missing either raw transfer is used through its per-register calls instead, again
        // without formats.
        map->reg_read = _regmap_bus_reg_read;
        map->reg_write = _regmap_bus_reg_write;
        map->reg_update_bits = bus->reg_update_bits;
        map->defer_caching = false;
        formats = false;
    } else {
        map->reg_read = _regmap_bus_read;
        map->reg_update_bits = bus->reg_update_bits;
        map->read = bus->read;
        map->write = bus->write;
        reg_endian = regmap_get_reg_endian(bus, config);
        val_endian = regmap_get_val_endian(dev, bus, config);
    }

    if (formats) {
        int ret = regmap_choose_formats(map, config, reg_endian, val_endian);
        if (ret)
            return ret;
        map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
        if (!map->work_buf) {
            return -ENOMEM;
        }
        if (map->format.format_write) {
            // defer_caching decides who updates the cache on a write: when false, _regmap_write
            // does it before calling reg_write; when true, it skips that step and goes straight to
            // the raw write path.
            map->defer_caching = false;
            map->reg_write = _regmap_bus_formatted_write;
        } else if (map->format.format_val) {
            map->defer_caching = true;
            map->reg_write = _regmap_bus_raw_write;
        }
    }

    // Runs after the formats and limits are in place, since the ranges are checked against
    // max_register and the selector buffer is sized from buf_size.
    int ret = regmap_ranges_init(map, config);
    if (ret)
        return ret;

    ret = regcache_init(map, config);
    if (ret)
        return ret;
    if (dev) {
        ret = regmap_attach_dev(dev, map, config);
        if (ret) {
            // The cache is undone here because regmap_free_map does not touch it. Attaching is the
            // last step and adds its record last of all, so a map that failed creation cannot be
            // found through the device.
            regcache_exit(map);
            return ret;
        }
    }
    return 0;
}

} // namespace

regmap *__regmap_init(device *dev, const regmap_bus *bus, void *bus_context, const regmap_config *config,
                      lock_class_key *lock_key, const char *lock_name)
{
    int ret = -EINVAL;
    regmap *map = nullptr;
    if (!config)
        goto err;
    map = static_cast<regmap *>(kzalloc(sizeof(regmap), GFP_KERNEL));
    // Set ahead of both allocations below, so that either failure reports -ENOMEM.
    ret = -ENOMEM;
    if (!map)
        goto err;
    if (config->name) {
        map->name = kstrdup_const(config->name, GFP_KERNEL);
        if (!map->name) {
            // Only the bare structure exists at this point, so it is freed directly and the shared
            // exit deals with the bus.
            kfree(map);
            goto err;
        }
    }
    ret = regmap_setup(map, dev, bus, bus_context, config, lock_key);
    if (ret == 0)
        return map;
    // A bus marked free_on_exit is consumed by failure as well as by success, so the caller must
    // not free it afterwards. bus_context is not released on failure: free_context is called only
    // from regmap_exit.
    regmap_free_map(map, bus);
    return static_cast<regmap *>(ERR_PTR(ret));
err:
    if (bus && bus->free_on_exit)
        kfree(bus);
    return static_cast<regmap *>(ERR_PTR(ret));
}

regmap *__devm_regmap_init(device *dev, const regmap_bus *bus, void *bus_context, const regmap_config *config,
                           lock_class_key *lock_key, const char *lock_name)
{
    regmap *map = __regmap_init(dev, bus, bus_context, config, lock_key, lock_name);
    if (IS_ERR(map))
        return map;
    // If the action cannot be registered it is run at once, so the map has already been destroyed
    // when the error is returned.
    int ret = devm_add_action_or_reset(dev, devm_regmap_release, map);
    if (ret)
        return static_cast<regmap *>(ERR_PTR(ret));
    return map;
}

int regmap_attach_dev(device *dev, regmap *map, const regmap_config *config)
{
    map->dev = dev;
    if (config && config->name && (!map->name || strcmp(map->name, config->name))) {
        // The new name is copied before the old one is freed, so a failed allocation leaves the
        // map with its old name. During creation the names are already equal and this is skipped.
        const char *name = kstrdup_const(config->name, GFP_KERNEL);
        if (!name)
            return -ENOMEM;
        kfree_const(map->name);
        map->name = name;
    }
    // The record stores just the pointer and its release function does nothing, so dropping a
    // record does not destroy the map. The address of that function also identifies these records
    // among the device's other resources.
    auto **m = static_cast<regmap **>(devres_alloc(dev_get_regmap_release, sizeof(regmap *), GFP_KERNEL));
    if (!m)
        return -ENOMEM;
    *m = map;
    devres_add(dev, m);
    return 0;
}

regmap *dev_get_regmap(device *dev, const char *name)
{
    // Returns null, not an error pointer, when nothing matches. The cast only drops const for the
    // generic search argument; the match function does not write through it.
    auto **r = static_cast<regmap **>(
        devres_find(dev, dev_get_regmap_release, dev_get_regmap_match, const_cast<char *>(name)));
    return r ? *r : nullptr;
}

// No lock is taken, so the caller must ensure that nobody is using the map any more.
void regmap_exit(regmap *map)
{
    // The lookup record goes first, so that dev_get_regmap cannot hand out a map that is being
    // torn down. A map without a device has no record.
    if (map->dev)
        devres_release(map->dev, dev_get_regmap_release, dev_get_regmap_match_map, map);
    regcache_exit(map);
    // The context is released while the bus still exists, because regmap_free_map may free the bus
    // that holds this callback.
    if (map->bus && map->bus->free_context)
        map->bus->free_context(map->bus_context);
    regmap_async_free_all(map);
    kfree(map->patch);
    map->patch = nullptr;
    regmap_free_map(map, map->bus);
}

// Replaces the cache and the access callbacks but keeps the range tables, paging ranges and wire
// formats from creation. It takes no lock, so the caller must keep other users away for its
// duration.
int regmap_reinit_cache(regmap *map, const regmap_config *config)
{
    regcache_exit(map);
    map->max_register = config->max_register;
    map->max_register_is_set = map->max_register || config->max_register_is_0;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->writeable_noinc_reg = config->writeable_noinc_reg;
    map->readable_noinc_reg = config->readable_noinc_reg;
    map->reg_default_cb = config->reg_default_cb;
    map->cache_type = config->cache_type;
    if (config->name && (!map->name || strcmp(map->name, config->name))) {
        const char *name = kstrdup_const(config->name, GFP_KERNEL);
        if (!name)
            return -ENOMEM;
        kfree_const(map->name);
        map->name = name;
    }
    // The new cache starts in normal operation, whatever mode the old one was left in.
    map->cache_bypass = false;
    map->cache_only = false;
    return regcache_init(map, config);
}

// ---- Accessors ---------------------------------------------------------------------------------

device *regmap_get_device(regmap *map) { return map->dev; }
int regmap_get_reg_stride(regmap *map) { return map->reg_stride; }
bool regmap_might_sleep(regmap *map) { return map->can_sleep; }
size_t regmap_get_raw_read_max(regmap *map) { return map->max_raw_read; }
size_t regmap_get_raw_write_max(regmap *map) { return map->max_raw_write; }
int regmap_get_val_bytes(regmap *map)
{
    // A combined layout has no separate value bytes, so no byte count can be given.
    if (map->format.format_write)
        return -EINVAL;
    return int(map->format.val_bytes);
}
int regmap_get_max_register(regmap *map) { return map->max_register_is_set ? int(map->max_register) : -EINVAL; }
int regmap_parse_val(regmap *map, const void *buf, unsigned int *val)
{
    if (!map->format.parse_val)
        return -EINVAL;
    *val = map->format.parse_val(buf);
    return 0;
}
// Raw data needs register and value formatted apart, which rules out the combined layouts and the
// maps that work through per-register callbacks.
bool regmap_can_raw_write(regmap *map) { return map->write && map->format.format_val && map->format.format_reg; }

bool regmap_reg_in_ranges(unsigned int reg, const regmap_range *ranges, unsigned int nranges)
{
    // An empty list contains no register, so the result is false.
    for (unsigned int i = 0; i < nranges; i++)
        if (regmap_reg_in_range(reg, &ranges[i]))
            return true;
    return false;
}

// ---- Access rules ------------------------------------------------------------------------------

bool regmap_check_range_table(regmap *map, unsigned int reg, const regmap_access_table *table)
{
    // Exclusions win over inclusions, and an empty inclusion list admits all that was not
    // excluded. With 0x10 to 0x1f excluded and 0x00 to 0x3f included, 0x12 is refused, 0x20
    // allowed and 0x50 refused.
    if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
        return false;
    if (!table->n_yes_ranges)
        return true;
    return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}

// A register rule asks the driver's callback first, then its range table, and has a default for a
// map that gives neither.
static bool regmap_reg_rule(regmap *map, unsigned int reg, regmap_reg_pred pred, const regmap_access_table *table,
                            bool otherwise)
{
    // A callback settles the matter alone, and the table is not consulted after it. map->dev is
    // null for a map created without a device, so such a callback must cope with that.
    if (pred)
        return pred(map->dev, reg);
    if (table)
        return regmap_check_range_table(map, reg, table);
    return otherwise;
}

bool regmap_writeable(regmap *map, unsigned int reg)
{
    if (map->max_register_is_set && reg > map->max_register)
        return false;
    return regmap_reg_rule(map, reg, map->writeable_reg, map->wr_table, true);
}

bool regmap_readable(regmap *map, unsigned int reg)
{
    if (!map->reg_read)
        return false;
    if (map->max_register_is_set && reg > map->max_register)
        return false;
    // The combined layouts have no value parser, so their registers can be written but not read.
    if (map->format.format_write)
        return false;
    return regmap_reg_rule(map, reg, map->readable_reg, map->rd_table, true);
}

bool regmap_volatile(regmap *map, unsigned int reg)
{
    // Unreadable registers are not volatile, except on combined-layout maps: nothing is readable
    // there, so the test would otherwise hide the driver's own volatile rule.
    if (!map->format.format_write && !regmap_readable(map, reg))
        return false;
    // The default follows the cache: without cache operations every register that gets this far
    // counts as volatile.
    return regmap_reg_rule(map, reg, map->volatile_reg, map->volatile_table, !map->cache_ops);
}

bool regmap_precious(regmap *map, unsigned int reg)
{
    if (!regmap_readable(map, reg))
        return false;
    // Unlike the readable and writeable rules, silence means no here: a driver must mark precious
    // registers itself.
    return regmap_reg_rule(map, reg, map->precious_reg, map->precious_table, false);
}

bool regmap_writeable_noinc(regmap *map, unsigned int reg)
{
    return regmap_reg_rule(map, reg, map->writeable_noinc_reg, map->wr_noinc_table, true);
}

bool regmap_readable_noinc(regmap *map, unsigned int reg)
{
    return regmap_reg_rule(map, reg, map->readable_noinc_reg, map->rd_noinc_table, true);
}

bool regmap_volatile_range(regmap *map, unsigned int reg, size_t num)
{
    // One register that is not volatile makes the whole run fail; an empty run gives true. The
    // offset helper turns the index into a register distance.
    for (size_t i = 0; i < num; i++)
        if (!regmap_volatile(map, reg + regmap_get_offset(map, unsigned(i))))
            return false;
    return true;
}

bool regmap_cached(regmap *map, unsigned int reg)
{
    // The cache type alone is not enough, because the query below relies on the cache operations
    // being present.
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return false;
    if (map->max_register_is_set && reg > map->max_register)
        return false;
    return regcache_reg_cached(map, reg);
}

// ---- Paging ------------------------------------------------------------------------------------

regmap_range_node *_regmap_range_lookup(regmap *map, unsigned int reg)
{
    // The ranges are disjoint and ordered, so one comparison with each bound chooses the branch,
    // and a hit is the only possible one.
    rbtree_node *node = map->range_tree.node;
    while (node) {
        regmap_range_node *r = rb_entry(node, &regmap_range_node::node);
        if (reg < r->range_min)
            node = node->left;
        else if (reg > r->range_max)
            node = node->right;
        else
            return r;
    }
    return nullptr;
}

int _regmap_select_page(regmap *map, unsigned int *reg, regmap_range_node *range, unsigned int val_num)
{
    // With range_min 0x100 and a window of 0x20 registers, register 0x145 lies 0x45 into the
    // range: offset 5 on page 2. A window starting at 0x20 then makes it register 0x25.
    unsigned int win_offset = (*reg - range->range_min) % range->window_len;
    unsigned int win_page = (*reg - range->range_min) / range->window_len;

    // A run must stay inside the range and on one page, because only one page is visible at a
    // time. At offset 0x1e of a 0x20 window just 2 registers fit, and 3 give -EINVAL.
    if (val_num > 1) {
        if (*reg + val_num - 1 > range->range_max)
            return -EINVAL;
        if (val_num > range->window_len - win_offset)
            return -EINVAL;
    }

    // The selector is left alone only for a single access to the selector itself, when it is
    // outside the window or this page's copy of it is the selector register.
    if (val_num > 1 || range->window_start + win_offset != range->selector_reg ||
        !(range->selector_reg < range->window_start ||
          range->selector_reg >= range->window_start + range->window_len ||
          range->range_min + win_page * range->window_len + (range->selector_reg - range->window_start) ==
              range->selector_reg)) {
        // _regmap_bus_raw_write may already have put the value into work_buf, and the selector's
        // own transfer would overwrite it, so that transfer gets a separate buffer.
        void *orig_work_buf = map->work_buf;
        map->work_buf = map->selector_work_buf;
        // This nested access ends by the rule above. Take range 0x00 to 0xff, window 0x00 to 0x0f
        // and selector 0x0f: register 0x25 updates 0x0f, which maps to itself on page 0 and needs
        // no further selection. Register 0x2f is that selector's copy on page 2, so it does select
        // its page. An unchanged selector is normally not written again.
        int ret = _regmap_update_bits(map, range->selector_reg, range->selector_mask,
                                      win_page << range->selector_shift, nullptr, false);
        // Restored before the result is tested, so that an error does not leave the map on the
        // selector's buffer. On error reg also keeps its virtual number.
        map->work_buf = orig_work_buf;
        if (ret)
            return ret;
    }
    *reg = range->window_start + win_offset;
    return 0;
}

// ---- Single registers --------------------------------------------------------------------------

int _regmap_read(regmap *map, unsigned int reg, unsigned int *val)
{
    // A non-zero result from the cache only means that the device has to be asked. The cache comes
    // before the readable check, so a cached value can be returned even for a register the device
    // does not let be read.
    if (!map->cache_bypass && regcache_read(map, reg, val) == 0)
        return 0;
    // In cache-only mode the device must not be touched, so a miss is an error.
    if (map->cache_only)
        return -EBUSY;
    if (!regmap_readable(map, reg))
        return -EIO;
    // Maps with a bus or a raw read callback pass themselves as context, since their access
    // functions expect the map; the others pass the bus_context their own callbacks know.
    int ret = map->reg_read(regmap_map_get_context(map), reg, val);
    // The result of filling the cache is ignored, because the value from the device is valid
    // either way.
    if (ret == 0 && !map->cache_bypass)
        regcache_write(map, reg, *val);
    return ret;
}

int _regmap_write(regmap *map, unsigned int reg, unsigned int val)
{
    if (!regmap_writeable(map, reg))
        return -EIO;
    // The cache is updated before the device, and a cache error stops the write before it reaches
    // the device.
    if (!map->cache_bypass && !map->defer_caching) {
        int ret = regcache_write(map, reg, val);
        if (ret)
            return ret;
        if (map->cache_only) {
            // The value exists only in the cache from here on; the flag records that the device is
            // behind.
            map->cache_dirty = true;
            return 0;
        }
    }
    return map->reg_write(regmap_map_get_context(map), reg, val);
}

int regmap_read(regmap *map, unsigned int reg, unsigned int *val)
{
    // Register numbers must be multiples of the stride. The test needs no lock, as the stride is
    // not changed by the functions here once the map is built.
    if (regmap_reg_misaligned(map, reg))
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = _regmap_read(map, reg, val);
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_read_bypassed(regmap *map, unsigned int reg, unsigned int *val)
{
    if (regmap_reg_misaligned(map, reg))
        return -EINVAL;
    map->lock(map->lock_arg);
    // Both modes are saved, changed and restored under one hold of the lock, so no other caller
    // sees the temporary state. Bypass also keeps the value read from being stored in the cache,
    // and clearing cache_only avoids -EBUSY.
    bool cache_bypass = map->cache_bypass, cache_only = map->cache_only;
    map->cache_bypass = true;
    map->cache_only = false;
    int ret = _regmap_read(map, reg, val);
    map->cache_bypass = cache_bypass;
    map->cache_only = cache_only;
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_write(regmap *map, unsigned int reg, unsigned int val)
{
    if (regmap_reg_misaligned(map, reg))
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = _regmap_write(map, reg, val);
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_write_async(regmap *map, unsigned int reg, unsigned int val)
{
    if (regmap_reg_misaligned(map, reg))
        return -EINVAL;
    map->lock(map->lock_arg);
    // The flag belongs to the map, not to the call, so it is set and cleared within the same hold
    // of the lock; left set, it would turn the next caller's write asynchronous.
    map->async = true;
    int ret = _regmap_write(map, reg, val);
    map->async = false;
    map->unlock(map->lock_arg);
    return ret;
}

int _regmap_update_bits(regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change,
                        bool force_write)
{
    // Cleared first, so that the early error returns also report no change.
    if (change)
        *change = false;
    if (regmap_volatile(map, reg) && map->reg_update_bits) {
        if (map->cache_only)
            return -EBUSY;
        // The device does the update itself, so the old value is never seen here. That is why
        // success always reports a change, even if the bits already had this value.
        int ret = map->reg_update_bits(map->bus_context, regmap_reg_addr(map, reg), mask, val);
        if (ret == 0 && change)
            *change = true;
        return ret;
    }
    unsigned int orig;
    int ret = _regmap_read(map, reg, &orig);
    if (ret)
        return ret;
    // Bits outside the mask keep their old state and stray bits of val are dropped: 0xa5 with mask
    // 0x0f and value 0x3c becomes 0xa0 | 0x0c = 0xac.
    unsigned int tmp = (orig & ~mask) | (val & mask);
    // An equal value is not written unless forced, which saves a transfer. A forced write that
    // succeeds reports a change even if the value is the same.
    if (force_write || tmp != orig || map->force_write_field) {
        ret = _regmap_write(map, reg, tmp);
        if (ret == 0 && change)
            *change = true;
    }
    return ret;
}

int regmap_update_bits_base(regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change,
                            bool async, bool force)
{
    // One hold of the lock covers both the read and the write, so no other access through this map
    // can slip between them and be lost.
    map->lock(map->lock_arg);
    map->async = async;
    int ret = _regmap_update_bits(map, reg, mask, val, change, force);
    map->async = false;
    map->unlock(map->lock_arg);
    return ret;
}

int regmap_test_bits(regmap *map, unsigned int reg, unsigned int bits)
{
    unsigned int val;
    int ret = regmap_read(map, reg, &val);
    if (ret)
        return ret;
    // The result has three outcomes: a negative error, 1 if all the bits are set, and 0 otherwise.
    // Callers must test for the error before treating it as a truth value. Asking for no bits
    // gives 1.
    return (val & bits) == bits;
}

// ---- Register fields ---------------------------------------------------------------------------

regmap_field *regmap_field_alloc(regmap *map, reg_field field)
{
    auto *f = static_cast<regmap_field *>(kzalloc(sizeof(regmap_field), GFP_KERNEL));
    if (!f)
        return static_cast<regmap_field *>(ERR_PTR(-ENOMEM));
    // The field keeps a plain pointer to the map and takes no reference, so it must not be used
    // after the map is gone.
    regmap_field_init(f, map, field);
    return f;
}

void regmap_field_free(regmap_field *field) { kfree(field); }

// The memory belongs to dev and is released with it; freeing it earlier must go through
// devm_regmap_field_free, not the plain form.
regmap_field *devm_regmap_field_alloc(device *dev, regmap *map, reg_field field)
{
    auto *f = static_cast<regmap_field *>(devm_kzalloc(dev, sizeof(regmap_field), GFP_KERNEL));
    if (!f)
        return static_cast<regmap_field *>(ERR_PTR(-ENOMEM));
    regmap_field_init(f, map, field);
    return f;
}

void devm_regmap_field_free(device *dev, regmap_field *field) { devm_kfree(dev, field); }

int regmap_field_bulk_alloc(regmap *map, regmap_field **fields, const reg_field *reg_field, int num_fields)
{
    // All fields share one allocation and the output pointers point into it. Only fields[0] is the
    // start of the block, so that is the pointer to give to regmap_field_bulk_free, and it frees
    // them all.
    auto *f = static_cast<regmap_field *>(kcalloc(num_fields, sizeof(regmap_field), GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    for (int i = 0; i < num_fields; i++) {
        regmap_field_init(&f[i], map, reg_field[i]);
        fields[i] = &f[i];
    }
    return 0;
}

int devm_regmap_field_bulk_alloc(device *dev, regmap *map, regmap_field **fields, const reg_field *reg_field,
                                 int num_fields)
{
    size_t bytes;
    // The total size is computed here because the allocator takes a byte count. A negative count
    // would become a huge size_t, so it is refused before the conversion.
    if (num_fields < 0 || __builtin_mul_overflow(size_t(num_fields), sizeof(regmap_field), &bytes))
        return -ENOMEM;
    auto *f = static_cast<regmap_field *>(devm_kzalloc(dev, bytes, GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    for (int i = 0; i < num_fields; i++) {
        regmap_field_init(&f[i], map, reg_field[i]);
        fields[i] = &f[i];
    }
    return 0;
}

// Expects the first field of the block; the others become invalid with it.
void regmap_field_bulk_free(regmap_field *field) { kfree(field); }
void devm_regmap_field_bulk_free(device *dev, regmap_field *field) { devm_kfree(dev, field); }

int regmap_field_read(regmap_field *field, unsigned int *val)
{
    // The result is right-aligned: with mask 0xf0 and shift 4, a register value of 0xa5 reads as
    // 0xa. val is left alone on error.
    unsigned int reg_val;
    int ret = regmap_read(field->map, field->reg, &reg_val);
    if (ret)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}

int regmap_fields_read(regmap_field *field, unsigned int id, unsigned int *val)
{
    // id counts equal fields in evenly spaced registers. An id_size of 0 refuses every id, so a
    // field described without copies works only with the plain functions.
    if (id >= field->id_size)
        return -EINVAL;
    unsigned int reg_val;
    // With the field in register 0x10 and an id_offset of 4, id 2 reads register 0x18.
    int ret = regmap_read(field->map, field->reg + field->id_offset * id, &reg_val);
    if (ret)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}

int regmap_field_test_bits(regmap_field *field, unsigned int bits)
{
    unsigned int val;
    int ret = regmap_field_read(field, &val);
    if (ret)
        return ret;
    // bits is relative to the field, not the register, because the value has already been shifted
    // down. A negative error, 1 and 0 are the outcomes here too.
    return (val & bits) == bits;
}

int regmap_field_update_bits_base(regmap_field *field, unsigned int mask, unsigned int val, bool *change,
                                  bool async, bool force)
{
    // The caller's mask is relative to the field and is cut to it, so neighbouring bits cannot be
    // selected: with shift 4 and field mask 0xf0, a mask of 0x1f becomes 0x1f0 & 0xf0 = 0xf0. val
    // is only shifted, as the masking follows in the update.
    mask = (mask << field->shift) & field->mask;
    return regmap_update_bits_base(field->map, field->reg, mask, val << field->shift, change, async, force);
}

int regmap_fields_update_bits_base(regmap_field *field, unsigned int id, unsigned int mask, unsigned int val,
                                   bool *change, bool async, bool force)
{
    // Checked before the register number is computed, so an id out of range cannot reach a
    // register beyond the last copy.
    if (id >= field->id_size)
        return -EINVAL;
    mask = (mask << field->shift) & field->mask;
    return regmap_update_bits_base(field->map, field->reg + field->id_offset * id, mask, val << field->shift,
                                   change, async, force);
}

} // namespace vorel

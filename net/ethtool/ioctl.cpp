// The ethtool ioctl interface: a command record in user memory, addressed by the interface
// request's data pointer, read and answered by one handler per command under RTNL and the
// device's operations lock.  Changes send the same notifications as the netlink interface.
// Also: the driver's link settings for the rest of the kernel, classification rules as
// flow-offload rules, and the link-settings checks of virtual devices.
#include <uapi/vorel/if.h>
#include <vorel/bitops.h>
#include <vorel/capability.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/ethtool.h>
#include <vorel/ethtool_msgs.h>
#include <vorel/flow_offload.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_rx_queue.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/uts_release.h>
#include <vorel/vmalloc.h>
#include <uapi/vorel/ethtool_netlink.h>
#include <uapi/vorel/ethtool_netlink_more.h>

namespace vorel {

namespace {

// Command numbers.
enum : u32 {
    // The number is the first 32-bit word of the user's record; dev_ethtool reads it and
    // __dev_ethtool switches on it. A name in this list does not imply a handler: CMD_GUFO,
    // CMD_SUFO, CMD_SRXNTUPLE and CMD_GRXNTUPLE have no case there and end in -EOPNOTSUPP.
    CMD_GSET = 0x01, CMD_SSET = 0x02, CMD_GDRVINFO = 0x03, CMD_GREGS = 0x04, CMD_GWOL = 0x05, CMD_SWOL = 0x06,
    CMD_GMSGLVL = 0x07, CMD_SMSGLVL = 0x08, CMD_NWAY_RST = 0x09, CMD_GLINK = 0x0a, CMD_GEEPROM = 0x0b,
    CMD_SEEPROM = 0x0c, CMD_GCOALESCE = 0x0e, CMD_SCOALESCE = 0x0f, CMD_GRINGPARAM = 0x10, CMD_SRINGPARAM = 0x11,
    CMD_GPAUSEPARAM = 0x12, CMD_SPAUSEPARAM = 0x13, CMD_GRXCSUM = 0x14, CMD_SRXCSUM = 0x15, CMD_GTXCSUM = 0x16,
    CMD_STXCSUM = 0x17, CMD_GSG = 0x18, CMD_SSG = 0x19, CMD_TEST = 0x1a, CMD_GSTRINGS = 0x1b, CMD_PHYS_ID = 0x1c,
    CMD_GSTATS = 0x1d, CMD_GTSO = 0x1e, CMD_STSO = 0x1f, CMD_GPERMADDR = 0x20, CMD_GUFO = 0x21, CMD_SUFO = 0x22,
    CMD_GGSO = 0x23, CMD_SGSO = 0x24, CMD_GFLAGS = 0x25, CMD_SFLAGS = 0x26, CMD_GPFLAGS = 0x27, CMD_SPFLAGS = 0x28,
    CMD_GRXFH = 0x29, CMD_SRXFH = 0x2a, CMD_GGRO = 0x2b, CMD_SGRO = 0x2c, CMD_GRXRINGS = 0x2d,
    CMD_GRXCLSRLCNT = 0x2e, CMD_GRXCLSRULE = 0x2f, CMD_GRXCLSRLALL = 0x30, CMD_SRXCLSRLDEL = 0x31,
    CMD_SRXCLSRLINS = 0x32, CMD_FLASHDEV = 0x33, CMD_RESET = 0x34, CMD_SRXNTUPLE = 0x35, CMD_GRXNTUPLE = 0x36,
    CMD_GSSET_INFO = 0x37, CMD_GRXFHINDIR = 0x38, CMD_SRXFHINDIR = 0x39, CMD_GFEATURES = 0x3a,
    CMD_SFEATURES = 0x3b, CMD_GCHANNELS = 0x3c, CMD_SCHANNELS = 0x3d, CMD_SET_DUMP = 0x3e,
    CMD_GET_DUMP_FLAG = 0x3f, CMD_GET_DUMP_DATA = 0x40, CMD_GET_TS_INFO = 0x41, CMD_GMODULEINFO = 0x42,
    CMD_GMODULEEEPROM = 0x43, CMD_GEEE = 0x44, CMD_SEEE = 0x45, CMD_GRSSH = 0x46, CMD_SRSSH = 0x47,
    CMD_GTUNABLE = 0x48, CMD_STUNABLE = 0x49, CMD_GPHYSTATS = 0x4a, CMD_PERQUEUE = 0x4b,
    CMD_GLINKSETTINGS = 0x4c, CMD_SLINKSETTINGS = 0x4d, CMD_PHY_GTUNABLE = 0x4e, CMD_PHY_STUNABLE = 0x4f,
    CMD_GFECPARAM = 0x50, CMD_SFECPARAM = 0x51,
};

// Record sizes and layouts that only this interface uses.
constexpr size_t DRVINFO_SIZE = 196, FLASH_SIZE = 136, WORK_AREA_SIZE = 200;
// A link-settings record in user memory is this fixed part followed by three masks of
// LINK_MASK_BYTES each: supported at offset 48, then advertising, then lp_advertising. The get and
// set handlers both compute their offsets from these two constants.
constexpr size_t LINK_SETTINGS_BASE = 48, LINK_MASK_BYTES = ETHTOOL_LINK_MODE_MASK_WORDS * 4;
// The hash-field commands use the short size unless the flow type carries FLOW_RSS; the rule
// commands copy the whole 192-byte record.
constexpr size_t RXNFC_SHORT = 16, RXNFC_SIZE = 192;
// 520 is two 32-bit words plus one bit per queue: 8 + 4096 / 8. The coalescing records of the
// selected queues follow, 92 bytes each.
constexpr size_t PER_QUEUE_HEADER = 520, COALESCE_SIZE = 92;
constexpr unsigned MAX_NUM_QUEUE = 4096;
// EEPROM contents pass through one kernel buffer of this size, so a longer transfer is split into
// several driver calls.
constexpr u32 EEPROM_CHUNK = 4096;
// The same value has two meanings, told apart by the field it is in: in indir_size it leaves the
// table alone, in rss_context it asks for a new context.
constexpr u32 ETH_RXFH_INDIR_NO_CHANGE = 0xffffffff, ETH_RXFH_CONTEXT_ALLOC = 0xffffffff;
// The no-change value 0xff has the bits of both symmetric transforms set, so code that tests those
// bits has to rule out 0xff first.
constexpr u8 RXH_XFRM_NO_CHANGE = 0xff, RXH_XFRM_SYM_XOR = 0x1, RXH_XFRM_SYM_OR_XOR = 0x2;
constexpr u64 RXH_IP6_FL = 1u << 9;
constexpr int ETHTOOL_F_UNSUPPORTED = 1, ETHTOOL_F_WISH = 2;
// Port identification states.
constexpr int ETHTOOL_ID_INACTIVE = 0, ETHTOOL_ID_ACTIVE = 1, ETHTOOL_ID_ON = 2, ETHTOOL_ID_OFF = 3;
// Tunable ids and types.
constexpr u32 ETHTOOL_TUNABLE_U8 = 1, ETHTOOL_TUNABLE_U16 = 2, ETHTOOL_TUNABLE_U32 = 3;
// The string set of a PHY's statistics.
constexpr int ETH_SS_PHY_STATS_SET = ETH_SS_PHY_STATS;

struct ethtool_gstrings_hdr {
    u32 cmd, string_set, len;
};
struct ethtool_perm_addr_hdr {
    u32 cmd, size;
};
// sset_mask is question and answer in one: the caller sets the bits of the string sets it asks
// about, and the reply keeps the bits of those that have a count.
struct ethtool_sset_info_hdr {
    u32 cmd, reserved;
    u64 sset_mask;
};
static_assert(sizeof(ethtool_sset_info_hdr) == 16);
struct ethtool_gfeatures_block {
    u32 available, requested, active, never_changed;
};
struct ethtool_sfeatures_block {
    u32 valid, requested;
};
struct ethtool_features_hdr {
    u32 cmd, size;
};
constexpr u32 ETHTOOL_DEV_FEATURE_WORDS = 2;
// In user memory the table of 32-bit entries follows this 24-byte header, and the key follows the
// table. Both handlers of this record refuse non-zero reserved fields.
struct ethtool_rxfh_hdr {
    u32 cmd, rss_context, indir_size, key_size;
    u8 hfunc, input_xfrm, rsvd8[2];
    u32 rsvd32;
};
static_assert(sizeof(ethtool_rxfh_hdr) == 24);
// size lies at offset 4, which is why the two table handlers read and write that word alone and
// not the whole header.
struct ethtool_rxfh_indir_hdr {
    u32 cmd, size;
};
// At 520 bytes this is large for a stack variable; ethtool_set_per_queue keeps it on the heap.
struct ethtool_per_queue_op {
    u32 cmd, sub_command;
    u32 queue_mask[MAX_NUM_QUEUE / 32];
};
static_assert(sizeof(ethtool_per_queue_op) == PER_QUEUE_HEADER);
// The layout for user memory, separate from the kernel's kernel_ethtool_ts_info. The reserved
// words go out as 0 because ethtool_get_ts_info starts from a cleared record.
struct ethtool_ts_info_rec {
    u32 cmd, so_timestamping;
    s32 phc_index;
    u32 tx_types, tx_reserved[3], rx_filters, rx_reserved[3];
};
static_assert(sizeof(ethtool_ts_info_rec) == 44);
// These sizes are part of the user interface. A member added to one of the records would move what
// existing callers read, so the build stops here instead.
static_assert(sizeof(ethtool_drvinfo) == DRVINFO_SIZE && sizeof(ethtool_flash) == FLASH_SIZE);
static_assert(sizeof(ethtool_cmd) == 44 && sizeof(ethtool_coalesce) == COALESCE_SIZE);
static_assert(sizeof(ethtool_rxnfc) == RXNFC_SIZE && sizeof(ethtool_wolinfo) == 20);
static_assert(sizeof(ethtool_pauseparam) == 16 && sizeof(ethtool_eee) == 40 && sizeof(ethtool_fecparam) == 16);

u8 *uoff(void *useraddr, size_t off) { return static_cast<u8 *>(useraddr) + off; }

// copy_from_user returns the number of bytes it could not copy, so even a partly successful copy
// becomes -EFAULT. off lets handlers reach the data behind a record's header.
int copy_in(void *dst, void *useraddr, size_t off, size_t n)
{
    return copy_from_user(dst, uoff(useraddr, off), n) ? -EFAULT : 0;
}
int copy_out(void *useraddr, size_t off, const void *src, size_t n)
{
    return copy_to_user(uoff(useraddr, off), src, n) ? -EFAULT : 0;
}

// One port identification at a time in the whole system.
bool ethtool_phys_id_busy;

// ---- link settings ------------------------------------------------------------------------------

// The user's masks carry bits 0-124 only.
void clear_reserved_link_modes(u32 *mask) { mask[ETHTOOL_LINK_MODE_MASK_WORDS - 1] &= ~(7u << 29); }

// Works in two rounds. A caller that sends a different mask word count gets the kernel's count
// back as a negative number and calls again with the right one; that second call returns the fixed
// part and the three masks.
int ethtool_get_link_ksettings(net_device *dev, void *useraddr)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_link_ksettings)
        return -EOPNOTSUPP;
    ethtool_link_ksettings ks = {};
    if (int ret = copy_in(&ks.base, useraddr, 0, LINK_SETTINGS_BASE))
        return ret;
    if (ks.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_MASK_WORDS) {
        // The handshake: the caller learns the mask word count the kernel uses.
        ethtool_link_settings hs = {};
        hs.cmd = CMD_GLINKSETTINGS;
        // The sign tells the caller that this is the handshake and not real settings: masks of
        // four words are announced as -4.
        hs.link_mode_masks_nwords = -s8(ETHTOOL_LINK_MODE_MASK_WORDS);
        return copy_out(useraddr, 0, &hs, LINK_SETTINGS_BASE);
    }
    int ret = __ethtool_get_link_ksettings(dev, &ks);
    if (ret < 0)
        return ret;
    // __ethtool_get_link_ksettings clears the record before it calls the driver, so the command
    // and the word count have to be filled in again.
    ks.base.cmd = CMD_GLINKSETTINGS;
    ks.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_MASK_WORDS;
    // The master/slave fields are not served by this command: whatever the driver stored there is
    // overwritten, and ethtool_set_link_ksettings refuses values other than 0.
    ks.base.master_slave_cfg = MASTER_SLAVE_CFG_UNSUPPORTED;
    ks.base.master_slave_state = 0;
    clear_reserved_link_modes(ks.link_modes.supported);
    clear_reserved_link_modes(ks.link_modes.advertising);
    clear_reserved_link_modes(ks.link_modes.lp_advertising);
    if ((ret = copy_out(useraddr, 0, &ks.base, LINK_SETTINGS_BASE)))
        return ret;
    if ((ret = copy_out(useraddr, LINK_SETTINGS_BASE, ks.link_modes.supported, LINK_MASK_BYTES)) ||
        (ret = copy_out(useraddr, LINK_SETTINGS_BASE + LINK_MASK_BYTES, ks.link_modes.advertising, LINK_MASK_BYTES)) ||
        (ret = copy_out(useraddr, LINK_SETTINGS_BASE + 2 * LINK_MASK_BYTES, ks.link_modes.lp_advertising,
                        LINK_MASK_BYTES)))
        return ret;
    return 0;
}

int ethtool_set_link_ksettings(net_device *dev, void *useraddr)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->set_link_ksettings)
        return -EOPNOTSUPP;
    ethtool_link_ksettings ks = {};
    if (int ret = copy_in(&ks.base, useraddr, 0, LINK_SETTINGS_BASE))
        return ret;
    // There is no handshake in this direction. The word count fixes where the second and third
    // mask start, so a different count would make the copies below read from the wrong offsets.
    if (ks.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_MASK_WORDS)
        return -EINVAL;
    int ret;
    if ((ret = copy_in(ks.link_modes.supported, useraddr, LINK_SETTINGS_BASE, LINK_MASK_BYTES)) ||
        (ret = copy_in(ks.link_modes.advertising, useraddr, LINK_SETTINGS_BASE + LINK_MASK_BYTES, LINK_MASK_BYTES)) ||
        (ret = copy_in(ks.link_modes.lp_advertising, useraddr, LINK_SETTINGS_BASE + 2 * LINK_MASK_BYTES,
                       LINK_MASK_BYTES)))
        return ret;
    clear_reserved_link_modes(ks.link_modes.supported);
    clear_reserved_link_modes(ks.link_modes.advertising);
    clear_reserved_link_modes(ks.link_modes.lp_advertising);
    if (ks.base.master_slave_cfg || ks.base.master_slave_state)
        return -EINVAL;
    ret = dev->ethtool_ops->set_link_ksettings(dev, &ks);
    // Positive driver results count as success too. Two notifications are sent because link
    // information and link modes are separate message types.
    if (ret >= 0) {
        ethtool_notify(dev, ETHTOOL_MSG_LINKINFO_NTF);
        ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_NTF);
    }
    return ret;
}

int ethtool_get_settings(net_device *dev, void *useraddr)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_link_ksettings)
        return -EOPNOTSUPP;
    if (dev->ethtool.module_fw_flash_in_progress)
        return -EBUSY;
    ethtool_link_ksettings ks;
    int ret = __ethtool_get_link_ksettings(dev, &ks);
    if (ret < 0)
        return ret;
    ethtool_cmd legacy = {};
    // Modes beyond the legacy word are dropped.
    ethtool_convert_link_mode_to_legacy_u32(&legacy.supported, ks.link_modes.supported);
    ethtool_convert_link_mode_to_legacy_u32(&legacy.advertising, ks.link_modes.advertising);
    ethtool_convert_link_mode_to_legacy_u32(&legacy.lp_advertising, ks.link_modes.lp_advertising);
    legacy.cmd = CMD_GSET;
    // The legacy record keeps the speed in two 16-bit halves: 100000 is 0x186a0 and is stored as
    // 0x86a0 in speed and 1 in speed_hi.
    legacy.speed = u16(ks.base.speed);
    legacy.speed_hi = u16(ks.base.speed >> 16);
    legacy.duplex = ks.base.duplex;
    legacy.port = ks.base.port;
    legacy.phy_address = ks.base.phy_address;
    legacy.autoneg = ks.base.autoneg;
    legacy.mdio_support = ks.base.mdio_support;
    legacy.eth_tp_mdix = ks.base.eth_tp_mdix;
    legacy.eth_tp_mdix_ctrl = ks.base.eth_tp_mdix_ctrl;
    legacy.transceiver = ks.base.transceiver;
    return copy_out(useraddr, 0, &legacy, sizeof(legacy));
}

int ethtool_set_settings(net_device *dev, void *useraddr)
{
    ASSERT_RTNL();
    ethtool_cmd legacy;
    if (int ret = copy_in(&legacy, useraddr, 0, sizeof(legacy)))
        return ret;
    if (!dev->ethtool_ops->set_link_ksettings)
        return -EOPNOTSUPP;
    ethtool_link_ksettings ks;
    if (!convert_legacy_settings_to_link_ksettings(&ks, &legacy))
        return -EINVAL;
    // The legacy record has no word count, so the kernel's own is filled in before the driver sees
    // the settings.
    ks.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_MASK_WORDS;
    int ret = dev->ethtool_ops->set_link_ksettings(dev, &ks);
    if (ret >= 0) {
        ethtool_notify(dev, ETHTOOL_MSG_LINKINFO_NTF);
        ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_NTF);
    }
    return ret;
}

// ---- driver information, registers, wake-on-LAN, values -----------------------------------------

void fill_from_parent(net_device *dev, ethtool_drvinfo *info, bool driver, bool bus)
{
    // The two flags say which names are still missing, so that a name the driver has supplied
    // itself is not overwritten.
    device *parent = dev->dev.parent;
    if (!parent)
        return;
    if (bus)
        strscpy(info->bus_info, dev_name(parent), sizeof(info->bus_info));
    if (driver && parent->driver && parent->driver->name)
        strscpy(info->driver, parent->driver->name, sizeof(info->driver));
}

// Takes the names from the first source that applies: the driver's callback, completed from the
// parent device; the parent device alone; or the kind of the link type. Without any of them the
// call fails. The record stays in kernel memory here, and dev_ethtool copies it to the user once
// the locks are released.
int ethtool_get_drvinfo(net_device *dev, ethtool_drvinfo *info)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    memset(info, 0, sizeof(*info));
    info->cmd = CMD_GDRVINFO;
    strscpy(info->version, VOREL_RELEASE, sizeof(info->version));
    if (ops->get_drvinfo) {
        ops->get_drvinfo(dev, info);
        fill_from_parent(dev, info, !info->driver[0], !info->bus_info[0]);
    } else if (dev->dev.parent && dev->dev.parent->driver) {
        fill_from_parent(dev, info, true, true);
    } else if (dev->rtnl_link_ops) {
        strscpy(info->driver, dev->rtnl_link_ops->kind, sizeof(info->driver));
    } else {
        return -EOPNOTSUPP;
    }
    if (ops->get_sset_count) {
        // A negative count means the set is not available; the field then keeps the 0 from the
        // memset. The two blocks below follow the same rule.
        int rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
        if (rc >= 0)
            info->n_priv_flags = u32(rc);
        rc = ops->get_sset_count(dev, ETH_SS_STATS);
        if (rc >= 0)
            info->n_stats = u32(rc);
        rc = ops->get_sset_count(dev, ETH_SS_TEST);
        if (rc >= 0)
            info->testinfo_len = u32(rc);
    }
    if (ops->get_regs_len) {
        int len = ops->get_regs_len(dev);
        if (len > 0)
            info->regdump_len = u32(len);
    }
    if (ops->get_eeprom_len)
        info->eedump_len = u32(ops->get_eeprom_len(dev));
    return 0;
}

int ethtool_get_regs(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_regs || !ops->get_regs_len)
        return -EOPNOTSUPP;
    ethtool_regs regs;
    if (int ret = copy_in(&regs, useraddr, 0, sizeof(regs)))
        return ret;
    int reglen = ops->get_regs_len(dev);
    // A length of 0 ends the call with success and leaves user memory untouched.
    if (reglen <= 0)
        return reglen;
    if (regs.len > u32(reglen))
        regs.len = u32(reglen);
    // Sized by the driver's length and not by the caller's, which may be shorter: the driver can
    // write its full dump, and regs.len limits just the copy to the user.
    void *regbuf = vzalloc(unsigned(reglen));
    if (!regbuf)
        return -ENOMEM;
    ops->get_regs(dev, &regs, regbuf);
    // Never more than the buffer holds, whatever the driver wrote into the header.
    if (regs.len > u32(reglen))
        regs.len = u32(reglen);
    int ret = copy_out(useraddr, 0, &regs, sizeof(regs));
    if (!ret)
        ret = copy_out(useraddr, sizeof(regs), regbuf, regs.len);
    vfree(regbuf);
    return ret;
}

int ethtool_get_wol(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_wol)
        return -EOPNOTSUPP;
    ethtool_wolinfo wol = {};
    wol.cmd = CMD_GWOL;
    dev->ethtool_ops->get_wol(dev, &wol);
    return copy_out(useraddr, 0, &wol, sizeof(wol));
}

// Reads the driver's present state first, both to learn which options it supports and to recognise
// a request that changes nothing.
int ethtool_set_wol(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_wol || !ops->set_wol)
        return -EOPNOTSUPP;
    ethtool_wolinfo cur = {};
    cur.cmd = CMD_GWOL;
    ops->get_wol(dev, &cur);
    ethtool_wolinfo wol;
    if (int ret = copy_in(&wol, useraddr, 0, sizeof(wol)))
        return ret;
    if (wol.wolopts & ~cur.supported)
        return -EINVAL;
    // sopass is part of the comparison, so the same options with a different sopass still reach
    // the driver.
    if (wol.wolopts == cur.wolopts && !memcmp(wol.sopass, cur.sopass, sizeof(wol.sopass)))
        return 0;
    int ret = ops->set_wol(dev, &wol);
    if (ret)
        return ret;
    // Updated once the driver has accepted the setting; a refused request leaves the flag as it
    // was.
    dev->ethtool.wol_enabled = wol.wolopts != 0;
    ethtool_notify(dev, ETHTOOL_MSG_WOL_NTF);
    return 0;
}

// actor is a driver callback or a helper of the same signature such as __ethtool_get_flags. A null
// pointer means the driver does not offer the value, so the dispatcher can pass callbacks on
// untested.
int ethtool_get_value(net_device *dev, void *useraddr, u32 cmd, u32 (*actor)(net_device *))
{
    if (!actor)
        return -EOPNOTSUPP;
    ethtool_value edata = {cmd, actor(dev)};
    return copy_out(useraddr, 0, &edata, sizeof(edata));
}

// The actor's result is returned as it is and no notification is sent from here; the private-flags
// case in __dev_ethtool sends one when the result is 0.
int ethtool_set_value(net_device *dev, void *useraddr, int (*actor)(net_device *, u32))
{
    if (!actor)
        return -EOPNOTSUPP;
    ethtool_value edata;
    if (int ret = copy_in(&edata, useraddr, 0, sizeof(edata)))
        return ret;
    return actor(dev, edata.data);
}

int ethtool_set_msglevel(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->set_msglevel)
        return -EOPNOTSUPP;
    ethtool_value edata;
    if (int ret = copy_in(&edata, useraddr, 0, sizeof(edata)))
        return ret;
    dev->ethtool_ops->set_msglevel(dev, edata.data);
    ethtool_notify(dev, ETHTOOL_MSG_DEBUG_NTF);
    return 0;
}

int ethtool_get_link_value(net_device *dev, void *useraddr)
{
    int link = __ethtool_get_link(dev);
    if (link < 0)
        return link;
    ethtool_value edata = {CMD_GLINK, u32(link)};
    return copy_out(useraddr, 0, &edata, sizeof(edata));
}

// ---- EEPROM -------------------------------------------------------------------------------------

using eeprom_reader = int (*)(net_device *, ethtool_eeprom *, u8 *);

// Shared by the device's EEPROM and the plug-in module's: getter does the reading and total_len
// bounds the range. The offset and len of the one header serve as the request for each chunk and
// are rewritten at the end to describe what was delivered.
int ethtool_get_any_eeprom(net_device *dev, void *useraddr, eeprom_reader getter, u32 total_len)
{
    ethtool_eeprom eeprom;
    if (int ret = copy_in(&eeprom, useraddr, 0, sizeof(eeprom)))
        return ret;
    // The first test catches 32-bit wraparound: offset 0xfffffff0 with len 0x20 adds up to 0x10,
    // which would pass the bound by itself.
    if (eeprom.offset + eeprom.len < eeprom.offset || !eeprom.len || eeprom.offset + eeprom.len > total_len)
        return -EINVAL;
    auto *data = static_cast<u8 *>(kzalloc(EEPROM_CHUNK, GFP_USER));
    if (!data)
        return -ENOMEM;
    u32 remaining = eeprom.len;
    u32 copied = 0;
    int ret = 0;
    while (remaining > 0) {
        // A request for 10000 bytes is read in chunks of 4096, 4096 and 1808.
        eeprom.len = min(remaining, EEPROM_CHUNK);
        ret = getter(dev, &eeprom, data);
        if (ret)
            break;
        // Without this a reader that reports success but delivers nothing would keep the loop
        // running, since remaining would not shrink.
        if (!eeprom.len) {
            ret = -EIO;
            break;
        }
        // A reader that claims more than it was given room for is cut to the chunk.
        eeprom.len = min(eeprom.len, min(remaining, EEPROM_CHUNK));
        if ((ret = copy_out(useraddr, sizeof(eeprom) + copied, data, eeprom.len)))
            break;
        copied += eeprom.len;
        eeprom.offset += eeprom.len;
        remaining -= eeprom.len;
    }
    // Done after an error too, so that the caller learns how much arrived. If the second chunk
    // fails, len goes back as 4096 and offset as the value the caller sent.
    eeprom.len = copied;
    eeprom.offset -= copied;
    if (copy_out(useraddr, 0, &eeprom, sizeof(eeprom)))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

int ethtool_get_eeprom(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_eeprom || !ops->get_eeprom_len)
        return -EOPNOTSUPP;
    int len = ops->get_eeprom_len(dev);
    if (len <= 0)
        return -EOPNOTSUPP;
    return ethtool_get_any_eeprom(dev, useraddr, ops->get_eeprom, u32(len));
}

// Passes each chunk to the driver as soon as it has been read from user memory. There is no
// rollback: chunks before a failure stay written.
int ethtool_set_eeprom(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_eeprom || !ops->get_eeprom_len)
        return -EOPNOTSUPP;
    int total = ops->get_eeprom_len(dev);
    if (total <= 0)
        return -EOPNOTSUPP;
    ethtool_eeprom eeprom;
    if (int ret = copy_in(&eeprom, useraddr, 0, sizeof(eeprom)))
        return ret;
    if (eeprom.offset + eeprom.len < eeprom.offset || !eeprom.len || eeprom.offset + eeprom.len > u32(total))
        return -EINVAL;
    auto *data = static_cast<u8 *>(kzalloc(EEPROM_CHUNK, GFP_USER));
    if (!data)
        return -ENOMEM;
    u32 remaining = eeprom.len;
    size_t at = sizeof(eeprom);
    int ret = 0;
    while (remaining > 0) {
        eeprom.len = min(remaining, EEPROM_CHUNK);
        if ((ret = copy_in(data, useraddr, at, eeprom.len)))
            break;
        // Kept aside because the driver gets a writable header. The loop advances by the amount
        // handed over, not by what the driver left in the record.
        u32 len = eeprom.len;
        ret = ops->set_eeprom(dev, &eeprom, data);
        if (ret)
            break;
        at += len;
        eeprom.offset += len;
        remaining -= len;
    }
    kfree(data);
    return ret;
}

// ---- coalescing, rings, channels ----------------------------------------------------------------

int ethtool_get_coalesce(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_coalesce)
        return -EOPNOTSUPP;
    ethtool_coalesce coalesce = {};
    coalesce.cmd = CMD_GCOALESCE;
    kernel_ethtool_coalesce kernel_coalesce = {};
    int ret = dev->ethtool_ops->get_coalesce(dev, &coalesce, &kernel_coalesce, nullptr);
    if (ret)
        return ret;
    return copy_out(useraddr, 0, &coalesce, sizeof(coalesce));
}

// The driver's values are read first for the sake of kernel_coalesce, which the user's record
// cannot express: those settings go back to the driver as it reported them, while coalesce is
// overwritten by the caller's copy.
int ethtool_set_coalesce(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_coalesce || !ops->get_coalesce)
        return -EOPNOTSUPP;
    ethtool_coalesce coalesce = {};
    kernel_ethtool_coalesce kernel_coalesce = {};
    int ret = ops->get_coalesce(dev, &coalesce, &kernel_coalesce, nullptr);
    if (ret)
        return ret;
    if ((ret = copy_in(&coalesce, useraddr, 0, sizeof(coalesce))))
        return ret;
    if (!ethtool_set_coalesce_supported(dev, &coalesce))
        return -EOPNOTSUPP;
    ret = ops->set_coalesce(dev, &coalesce, &kernel_coalesce, nullptr);
    if (!ret)
        ethtool_notify(dev, ETHTOOL_MSG_COALESCE_NTF);
    return ret;
}

int ethtool_get_ringparam(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_ringparam)
        return -EOPNOTSUPP;
    ethtool_ringparam ringparam = {};
    ringparam.cmd = CMD_GRINGPARAM;
    kernel_ethtool_ringparam kernel_ringparam = {};
    dev->ethtool_ops->get_ringparam(dev, &ringparam, &kernel_ringparam, nullptr);
    return copy_out(useraddr, 0, &ringparam, sizeof(ringparam));
}

int ethtool_set_ringparam(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_ringparam || !ops->get_ringparam)
        return -EOPNOTSUPP;
    ethtool_ringparam ringparam;
    if (int ret = copy_in(&ringparam, useraddr, 0, sizeof(ringparam)))
        return ret;
    ethtool_ringparam max;
    kernel_ethtool_ringparam kernel_ringparam;
    // Supplies the limits, so the maximum fields in the caller's record play no part in the check.
    // The same call fills kernel_ringparam, which has no counterpart in the user's record.
    ethtool_ringparam_get_cfg(dev, &max, &kernel_ringparam, nullptr);
    if (ringparam.rx_pending > max.rx_max_pending || ringparam.rx_mini_pending > max.rx_mini_max_pending ||
        ringparam.rx_jumbo_pending > max.rx_jumbo_max_pending || ringparam.tx_pending > max.tx_max_pending)
        return -EINVAL;
    int ret = ops->set_ringparam(dev, &ringparam, &kernel_ringparam, nullptr);
    if (!ret)
        ethtool_notify(dev, ETHTOOL_MSG_RINGS_NTF);
    return ret;
}

int ethtool_get_channels(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_channels)
        return -EOPNOTSUPP;
    ethtool_channels channels = {};
    channels.cmd = CMD_GCHANNELS;
    dev->ethtool_ops->get_channels(dev, &channels);
    return copy_out(useraddr, 0, &channels, sizeof(channels));
}

// The request is compared with the present channels and their limits, passed through
// ethtool_check_max_channel and checked against queues in use, all before the driver is called. A
// refusal therefore leaves the device unchanged.
int ethtool_set_channels(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_channels || !ops->get_channels)
        return -EOPNOTSUPP;
    ethtool_channels channels;
    if (int ret = copy_in(&channels, useraddr, 0, sizeof(channels)))
        return ret;
    ethtool_channels curr = {};
    curr.cmd = CMD_GCHANNELS;
    ops->get_channels(dev, &curr);
    // A request for the present numbers succeeds here, without a driver call or a notification.
    if (channels.rx_count == curr.rx_count && channels.tx_count == curr.tx_count &&
        channels.combined_count == curr.combined_count && channels.other_count == curr.other_count)
        return 0;
    if (channels.rx_count > curr.max_rx || channels.tx_count > curr.max_tx ||
        channels.combined_count > curr.max_combined || channels.other_count > curr.max_other)
        return -EINVAL;
    // At least one receive and one transmit channel have to remain: combined 0, rx 4, tx 0 is
    // refused, while combined 1 with rx and tx 0 passes.
    if (!channels.combined_count && (!channels.rx_count || !channels.tx_count))
        return -EINVAL;
    int ret = ethtool_check_max_channel(dev, channels, nullptr);
    if (ret)
        return ret;
    // Queues that would disappear must not be in use.
    for (u32 i = channels.combined_count + channels.rx_count; i < curr.combined_count + curr.rx_count; i++)
        if (netdev_queue_busy(dev, i, NETDEV_QUEUE_TYPE_RX, nullptr))
            return -EINVAL;
    // Queue numbers count the combined channels first. Going from combined 4 and tx 2 to combined
    // 4 and tx 0 checks transmit queues 4 and 5; when the number grows, the body does not run.
    for (u32 i = channels.combined_count + channels.tx_count; i < curr.combined_count + curr.tx_count; i++)
        if (netdev_queue_busy(dev, i, NETDEV_QUEUE_TYPE_TX, nullptr))
            return -EINVAL;
    ret = ops->set_channels(dev, &channels);
    if (!ret)
        ethtool_notify(dev, ETHTOOL_MSG_CHANNELS_NTF);
    return ret;
}

// ---- pause, energy-efficient Ethernet, FEC -------------------------------------------------------

int ethtool_get_pauseparam(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_pauseparam)
        return -EOPNOTSUPP;
    ethtool_pauseparam pauseparam = {};
    pauseparam.cmd = CMD_GPAUSEPARAM;
    dev->ethtool_ops->get_pauseparam(dev, &pauseparam);
    return copy_out(useraddr, 0, &pauseparam, sizeof(pauseparam));
}

int ethtool_set_pauseparam(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->set_pauseparam)
        return -EOPNOTSUPP;
    ethtool_pauseparam pauseparam;
    if (int ret = copy_in(&pauseparam, useraddr, 0, sizeof(pauseparam)))
        return ret;
    int ret = dev->ethtool_ops->set_pauseparam(dev, &pauseparam);
    if (!ret)
        ethtool_notify(dev, ETHTOOL_MSG_PAUSE_NTF);
    return ret;
}

// The kernel record's masks shrink to their first word; the command field stays 0.
bool eee_to_legacy(ethtool_eee *eee, const ethtool_keee *keee)
{
    memset(eee, 0, sizeof(*eee));
    eee->supported = keee->supported[0];
    eee->advertised = keee->advertised[0];
    eee->lp_advertised = keee->lp_advertised[0];
    eee->eee_active = keee->eee_active;
    eee->eee_enabled = keee->eee_enabled;
    eee->tx_lpi_enabled = keee->tx_lpi_enabled;
    eee->tx_lpi_timer = keee->tx_lpi_timer;
    // Looks for supported modes that did not fit into the first word. The result is information
    // for the caller, and the legacy record is filled either way.
    for (unsigned i = 1; i < ETHTOOL_LINK_MODE_MASK_WORDS; i++)
        if (keee->supported[i])
            return true;
    return false;
}

int ethtool_get_eee(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_eee)
        return -EOPNOTSUPP;
    ethtool_keee keee = {};
    int ret = dev->ethtool_ops->get_eee(dev, &keee);
    if (ret)
        return ret;
    ethtool_eee eee;
    // A warning and not a failure: the caller still receives the modes of the first word.
    if (eee_to_legacy(&eee, &keee))
        pr_warn("Ethtool ioctl interface doesn't support passing EEE linkmodes beyond bit 32\n");
    return copy_out(useraddr, 0, &eee, sizeof(eee));
}

int ethtool_set_eee(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->set_eee)
        return -EOPNOTSUPP;
    ethtool_eee eee;
    if (int ret = copy_in(&eee, useraddr, 0, sizeof(eee)))
        return ret;
    // The enable flags, the timer and one word of advertised modes are taken from the user; what
    // else the record holds reaches the driver as 0.
    ethtool_keee keee = {};
    keee.eee_enabled = eee.eee_enabled != 0;
    keee.tx_lpi_enabled = eee.tx_lpi_enabled != 0;
    keee.tx_lpi_timer = eee.tx_lpi_timer;
    keee.advertised[0] = eee.advertised;
    int ret = dev->ethtool_ops->set_eee(dev, &keee);
    if (!ret)
        ethtool_notify(dev, ETHTOOL_MSG_EEE_NTF);
    return ret;
}

int ethtool_get_fecparam(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_fecparam)
        return -EOPNOTSUPP;
    ethtool_fecparam fecparam = {};
    fecparam.cmd = CMD_GFECPARAM;
    int ret = dev->ethtool_ops->get_fecparam(dev, &fecparam);
    if (ret)
        return ret;
    // The reserved word is the kernel's: a driver that writes it is wrong, the user never sees it.
    if (WARN_ON_ONCE(fecparam.reserved))
        fecparam.reserved = 0;
    return copy_out(useraddr, 0, &fecparam, sizeof(fecparam));
}

int ethtool_set_fecparam(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->set_fecparam)
        return -EOPNOTSUPP;
    ethtool_fecparam fecparam;
    if (int ret = copy_in(&fecparam, useraddr, 0, sizeof(fecparam)))
        return ret;
    // Some mode must be configured, and "no FEC" (bit 0) is a state a driver reports, not a choice.
    if (!fecparam.fec || (fecparam.fec & ETHTOOL_FEC_NONE))
        return -EINVAL;
    // These two fields are for the kernel to report, so the caller's values are removed before the
    // driver sees the record.
    fecparam.active_fec = 0;
    fecparam.reserved = 0;
    return dev->ethtool_ops->set_fecparam(dev, &fecparam);
}

// ---- features -----------------------------------------------------------------------------------

netdev_features_t ethtool_get_feature_mask(u32 eth_cmd)
{
    // One legacy switch can stand for several feature bits. The get command reports 1 if at least
    // one of them is active; the set command changes those among them that the hardware allows.
    switch (eth_cmd) {
    case CMD_GRXCSUM:
    case CMD_SRXCSUM:
        return netdev_feature(40);
    case CMD_GTXCSUM:
    case CMD_STXCSUM:
        return netdev_feature(1) | netdev_feature(3) | netdev_feature(4) | netdev_feature(36) | netdev_feature(37);
    case CMD_GSG:
    case CMD_SSG:
        return netdev_feature(0) | netdev_feature(6);
    case CMD_GTSO:
    case CMD_STSO:
        return netdev_feature(16) | netdev_feature(18) | netdev_feature(19) | netdev_feature(20);
    case CMD_GGSO:
    case CMD_SGSO:
        return netdev_feature(11);
    case CMD_GGRO:
    case CMD_SGRO:
        return netdev_feature(14);
    default:
        // Not reached as long as the dispatcher sends just the commands above to the two feature
        // handlers. A new legacy feature command needs a case both there and here.
        BUG();
    }
}

int ethtool_get_one_feature(net_device *dev, void *useraddr, u32 ethcmd, netdev_features_t old_features)
{
    ethtool_value edata = {ethcmd, (old_features & ethtool_get_feature_mask(ethcmd)) ? 1u : 0u};
    return copy_out(useraddr, 0, &edata, sizeof(edata));
}

int ethtool_set_one_feature(net_device *dev, void *useraddr, u32 ethcmd)
{
    ethtool_value edata;
    if (int ret = copy_in(&edata, useraddr, 0, sizeof(edata)))
        return ret;
    // Features the hardware cannot change are dropped from the switch, and the command fails when
    // none is left. A switch for three features of which two can be changed acts on those two.
    netdev_features_t mask = ethtool_get_feature_mask(ethcmd) & dev->hw_features;
    if (!mask)
        return -EOPNOTSUPP;
    if (edata.data)
        dev->wanted_features |= mask;
    else
        dev->wanted_features &= ~mask;
    // wanted_features is the wish, and this call works out the active features from it.
    // __dev_ethtool compares dev->features before and after the handler, so a change is announced
    // there.
    __netdev_update_features(dev);
    return 0;
}

// Legacy flag bits and the features they stand for.
struct legacy_flag {
    u32 flag;
    unsigned feature;
};
// Flag bit and feature number agree in the first three entries and differ in the last two: flag
// bit 27 is feature 38 and flag bit 28 is feature 39.
constexpr legacy_flag legacy_flags[] = {{1u << 7, 7}, {1u << 8, 8}, {1u << 15, 15}, {1u << 27, 38}, {1u << 28, 39}};

// data is the complete new state of the legacy flags and not a list of changes: an active flag
// that is missing from it gets turned off. Bits outside the table are refused before anything is
// changed.
int __ethtool_set_flags(net_device *dev, u32 data)
{
    u32 allowed = 0;
    netdev_features_t eth_all = 0, features = 0;
    for (const legacy_flag &f : legacy_flags) {
        allowed |= f.flag;
        eth_all |= netdev_feature(f.feature);
        if (data & f.flag)
            features |= netdev_feature(f.feature);
    }
    if (data & ~allowed)
        return -EINVAL;
    // Compares with the active features. If features 7 and 8 are active and data names 7 alone,
    // changed holds feature 8, which is cleared from the wanted set below while the wish for
    // feature 7 is left alone.
    netdev_features_t changed = (features ^ dev->features) & eth_all;
    // -EOPNOTSUPP says that none of the changes is possible, -EINVAL that some of them are. In
    // both cases nothing is applied.
    if (changed & ~dev->hw_features)
        return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
    dev->wanted_features = (dev->wanted_features & ~changed) | (features & changed);
    __netdev_update_features(dev);
    return 0;
}

int ethtool_set_flags_value(net_device *dev, void *useraddr)
{
    ethtool_value edata;
    if (int ret = copy_in(&edata, useraddr, 0, sizeof(edata)))
        return ret;
    return __ethtool_set_flags(dev, edata.data);
}

int ethtool_get_features(net_device *dev, void *useraddr)
{
    ethtool_features_hdr cmd;
    if (int ret = copy_in(&cmd, useraddr, 0, sizeof(cmd)))
        return ret;
    // size counts blocks, not bytes. A caller with room for 1 block gets 1 and a caller with room
    // for 8 gets 2, and both read 2 in the returned size, so a size of 0 can be used to ask for
    // the number.
    u32 copy_size = min(cmd.size, ETHTOOL_DEV_FEATURE_WORDS);
    ethtool_gfeatures_block features[ETHTOOL_DEV_FEATURE_WORDS];
    for (unsigned i = 0; i < ETHTOOL_DEV_FEATURE_WORDS; i++) {
        features[i].available = u32(dev->hw_features >> (32 * i));
        features[i].requested = u32(dev->wanted_features >> (32 * i));
        features[i].active = u32(dev->features >> (32 * i));
        features[i].never_changed = u32(netdev_feature(NETIF_F_VLAN_CHALLENGED_BIT) >> (32 * i));
    }
    cmd.cmd = CMD_GFEATURES;
    cmd.size = ETHTOOL_DEV_FEATURE_WORDS;
    if (int ret = copy_out(useraddr, 0, &cmd, sizeof(cmd)))
        return ret;
    return copy_out(useraddr, sizeof(cmd), features, copy_size * sizeof(features[0]));
}

// The result can be positive: flag bits then tell which parts of the request were not carried out,
// although the rest was. dev_ethtool hands this value on unchanged, so a non-zero result is not
// necessarily an error.
int ethtool_set_features(net_device *dev, void *useraddr)
{
    ethtool_features_hdr cmd;
    if (int ret = copy_in(&cmd, useraddr, 0, sizeof(cmd)))
        return ret;
    // Stricter than the get command: the number of blocks has to match exactly.
    if (cmd.size != ETHTOOL_DEV_FEATURE_WORDS)
        return -EINVAL;
    ethtool_sfeatures_block features[ETHTOOL_DEV_FEATURE_WORDS];
    if (int ret = copy_in(features, useraddr, sizeof(cmd), sizeof(features)))
        return ret;
    netdev_features_t valid = 0, wanted = 0;
    for (unsigned i = 0; i < ETHTOOL_DEV_FEATURE_WORDS; i++) {
        valid |= netdev_features_t(features[i].valid) << (32 * i);
        wanted |= netdev_features_t(features[i].requested) << (32 * i);
    }
    if (valid & netdev_feature(NETIF_F_VLAN_CHALLENGED_BIT))
        return -EINVAL;
    int ret = 0;
    // Bits the hardware cannot change are taken out of the request and reported, and the rest is
    // still applied.
    if (valid & ~dev->hw_features) {
        valid &= dev->hw_features;
        ret |= ETHTOOL_F_UNSUPPORTED;
    }
    dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
    __netdev_update_features(dev);
    // Checks the outcome after the update: a bit that was accepted but does not have its wanted
    // value in the active set is reported as a wish.
    if ((dev->wanted_features ^ dev->features) & valid)
        ret |= ETHTOOL_F_WISH;
    return ret;
}

// ---- self test, strings, statistics, identification, address ------------------------------------

int ethtool_self_test(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->self_test || !ops->get_sset_count)
        return -EOPNOTSUPP;
    int test_len = ops->get_sset_count(dev, ETH_SS_TEST);
    if (test_len < 0)
        return test_len;
    WARN_ON(test_len == 0);
    ethtool_test test;
    if (int ret = copy_in(&test, useraddr, 0, sizeof(test)))
        return ret;
    // The driver's count decides how many results follow the header; the caller's len is not
    // consulted. A caller therefore has to know the count beforehand, for example from
    // testinfo_len of the driver information.
    test.len = u32(test_len);
    auto *data = static_cast<u64 *>(kcalloc(size_t(test_len), sizeof(u64), GFP_USER));
    // With no tests the size is 0 and a null pointer is acceptable; otherwise it means that memory
    // ran out.
    if (test_len && !data)
        return -ENOMEM;
    // The link watcher is told about the testing state when it really changes, so a bit that was
    // already set causes no event at the start.
    bool was_testing = test_and_set_bit(__LINK_STATE_TESTING, &dev->state);
    if (!was_testing)
        linkwatch_fire_event(dev);
    ops->self_test(dev, &test, data);
    if (test_and_clear_bit(__LINK_STATE_TESTING, &dev->state))
        linkwatch_fire_event(dev);
    int ret = copy_out(useraddr, 0, &test, sizeof(test));
    if (!ret)
        ret = copy_out(useraddr, sizeof(test), data, size_t(test_len) * sizeof(u64));
    kfree(data);
    return ret;
}

// Fixed string sets come from kernel tables, the others from the driver or the PHY layer. A caller
// sends len 0 to take whatever there is, or the count it expects; a different actual count is
// answered with len 0 and no strings.
int ethtool_get_strings(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    ethtool_gstrings_hdr gstrings;
    if (int ret = copy_in(&gstrings, useraddr, 0, sizeof(gstrings)))
        return ret;
    int count = __ethtool_get_sset_count(dev, int(gstrings.string_set));
    if (count < 0)
        return count;
    // Bounds the count before it is multiplied by the string length for the allocation.
    if (count >= (1 << 26))
        return -ENOMEM;
    WARN_ON_ONCE(!count);
    if (gstrings.len && gstrings.len != u32(count)) {
        // The caller's count no longer matches: an empty answer.
        gstrings.len = 0;
        return copy_out(useraddr, 0, &gstrings, sizeof(gstrings));
    }
    gstrings.len = u32(count);
    u8 *data = nullptr;
    if (count) {
        data = static_cast<u8 *>(vzalloc(unsigned(count) * ETH_GSTRING_LEN));
        if (!data)
            return -ENOMEM;
        size_t bytes = size_t(count) * ETH_GSTRING_LEN;
        switch (gstrings.string_set) {
        case ETH_SS_FEATURES:
            // min keeps the copy inside the table even if the reported count were larger; the rest
            // of the buffer stays zero from vzalloc. The other tables below are handled alike.
            memcpy(data, netdev_features_strings, min(bytes, sizeof(netdev_features_strings)));
            break;
        case ETH_SS_RSS_HASH_FUNCS:
            memcpy(data, rss_hash_func_strings, min(bytes, sizeof(rss_hash_func_strings)));
            break;
        case ETH_SS_TUNABLES:
            memcpy(data, tunable_strings, min(bytes, sizeof(tunable_strings)));
            break;
        case ETH_SS_PHY_TUNABLES:
            memcpy(data, phy_tunable_strings, min(bytes, sizeof(phy_tunable_strings)));
            break;
        case ETH_SS_LINK_MODES:
            memcpy(data, link_mode_names, min(bytes, sizeof(link_mode_names)));
            break;
        default:
            // Names of PHY statistics come from the PHY layer if the driver has no PHY statistics
            // callback of its own. Remaining sets go to the driver, and without its callback the
            // strings are sent as zeros.
            if (gstrings.string_set == ETH_SS_PHY_STATS && dev->phydev && !ops->get_ethtool_phy_stats &&
                ethtool_phy_ops_hooks && ethtool_phy_ops_hooks->get_strings)
                ethtool_phy_ops_hooks->get_strings(dev->phydev, data);
            else if (ops->get_strings)
                ops->get_strings(dev, gstrings.string_set, data);
            break;
        }
    }
    int ret = copy_out(useraddr, 0, &gstrings, sizeof(gstrings));
    if (!ret && count)
        ret = copy_out(useraddr, sizeof(gstrings), data, size_t(count) * ETH_GSTRING_LEN);
    vfree(data);
    return ret;
}

int ethtool_phys_id(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_phys_id)
        return -EOPNOTSUPP;
    // Tested and set while RTNL is held, so two callers cannot both get past it. The flag outlasts
    // the release of the locks below, and a second caller gets -EBUSY in the meantime.
    if (ethtool_phys_id_busy)
        return -EBUSY;
    ethtool_value id;
    if (int ret = copy_in(&id, useraddr, 0, sizeof(id)))
        return ret;
    // Asked before the busy flag is set and while the locks are still held, so an error can return
    // without anything to undo.
    int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
    if (rc < 0)
        return rc;
    // Drop the locks while waiting; a reference keeps the device.
    ethtool_phys_id_busy = true;
    dev_hold(dev);
    // Released in the reverse of the order in which they were taken. Both have to be held again on
    // return, because __dev_ethtool and dev_ethtool release them.
    netdev_unlock_ops(dev);
    rtnl_unlock();
    if (rc == 0) {
        // The driver blinks by itself for the given seconds (0: until interrupted).
        long timeout = id.data ? long(msecs_to_jiffies(min(id.data, 0x7fffffffu / 1000) * 1000))
                               : MAX_SCHEDULE_TIMEOUT;
        schedule_timeout_interruptible(timeout);
    } else {
        // The driver asks to be driven at rc blinks per second.
        u64 n = u64(rc) * 2;
        u64 count = u64(id.data) * n;
        unsigned interval = unsigned(1000 / n);
        u64 i = 0;
        rc = 0;
        do {
            // The locks are held for the driver call and not during the sleep, so that other users
            // of RTNL can run between two calls.
            rtnl_lock();
            netdev_lock_ops(dev);
            rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
            netdev_unlock_ops(dev);
            rtnl_unlock();
            if (rc)
                break;
            schedule_timeout_interruptible(long(msecs_to_jiffies(interval)));
        } while (!signal_pending(current) && (count == 0 || ++i < count));
    }
    rtnl_lock();
    netdev_lock_ops(dev);
    netdev_put(dev);
    ethtool_phys_id_busy = false;
    // Comes after the wait in both modes, also after a signal or a failed driver call, to end the
    // identification. Its result is dropped, and rc keeps the value from the waiting part.
    ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
    return rc;
}

// A zeroed array for n_stats counters; null when the count is out of range or memory is short.
u64 *ethtool_vzalloc_stats_array(int n_stats)
{
    if (n_stats < 0 || n_stats >= (1 << 28))
        return nullptr;
    return static_cast<u64 *>(vzalloc(unsigned(n_stats) * sizeof(u64)));
}

int ethtool_get_stats(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_ethtool_stats || !ops->get_sset_count)
        return -EOPNOTSUPP;
    int n_stats = ops->get_sset_count(dev, ETH_SS_STATS);
    if (n_stats < 0)
        return n_stats;
    if (n_stats >= (1 << 28))
        return -ENOMEM;
    ethtool_stats stats;
    if (int ret = copy_in(&stats, useraddr, 0, sizeof(stats)))
        return ret;
    // A caller that states a count relies on the names it read earlier. If the device's count
    // differs by now, it gets an empty answer instead of values that no longer match those names;
    // 0 skips the check.
    if (stats.n_stats && stats.n_stats != u32(n_stats)) {
        stats.n_stats = 0;
        return copy_out(useraddr, 0, &stats, sizeof(stats));
    }
    stats.n_stats = u32(n_stats);
    u64 *data = nullptr;
    if (n_stats) {
        data = ethtool_vzalloc_stats_array(n_stats);
        if (!data)
            return -ENOMEM;
        ops->get_ethtool_stats(dev, &stats, data);
        stats.n_stats = u32(n_stats); // the count is the kernel's, whatever the driver wrote
    }
    int ret = copy_out(useraddr, 0, &stats, sizeof(stats));
    if (!ret && n_stats)
        ret = copy_out(useraddr, sizeof(stats), data, size_t(n_stats) * sizeof(u64));
    vfree(data);
    return ret;
}

int ethtool_get_phy_stats(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    const ethtool_phy_ops *phy_ops = ethtool_phy_ops_hooks;
    // The PHY layer is the source if it offers both the count and the values; otherwise the driver
    // has to provide both.
    bool by_phy = dev->phydev && phy_ops && phy_ops->get_sset_count && phy_ops->get_stats;
    int n_stats;
    if (by_phy)
        n_stats = phy_ops->get_sset_count(dev->phydev);
    else if (ops->get_ethtool_phy_stats && ops->get_sset_count)
        n_stats = ops->get_sset_count(dev, ETH_SS_PHY_STATS_SET);
    else
        return -EOPNOTSUPP;
    if (n_stats < 0)
        return n_stats;
    if (n_stats >= (1 << 28))
        return -ENOMEM;
    ethtool_stats stats;
    if (int ret = copy_in(&stats, useraddr, 0, sizeof(stats)))
        return ret;
    if (stats.n_stats && stats.n_stats != u32(n_stats)) {
        stats.n_stats = 0;
        return copy_out(useraddr, 0, &stats, sizeof(stats));
    }
    stats.n_stats = u32(n_stats);
    u64 *data = nullptr;
    if (n_stats) {
        data = ethtool_vzalloc_stats_array(n_stats);
        if (!data)
            return -ENOMEM;
        // Starts as -EOPNOTSUPP so that the driver's callback below runs when the PHY layer is not
        // the source.
        int ret = -EOPNOTSUPP;
        if (by_phy)
            ret = phy_ops->get_stats(dev->phydev, &stats, data);
        if (ret == -EOPNOTSUPP) {
            if (ops->get_ethtool_phy_stats) {
                ops->get_ethtool_phy_stats(dev, &stats, data);
                ret = 0;
            }
        }
        if (ret < 0) {
            vfree(data);
            return ret;
        }
        stats.n_stats = u32(n_stats);
    }
    int ret = copy_out(useraddr, 0, &stats, sizeof(stats));
    if (!ret && n_stats)
        ret = copy_out(useraddr, sizeof(stats), data, size_t(n_stats) * sizeof(u64));
    vfree(data);
    return ret;
}

int ethtool_get_perm_addr(net_device *dev, void *useraddr)
{
    ethtool_perm_addr_hdr epaddr;
    if (int ret = copy_in(&epaddr, useraddr, 0, sizeof(epaddr)))
        return ret;
    // The caller's room has to hold the whole address. More room is accepted, and the returned
    // size states the true length.
    if (epaddr.size < dev->addr_len)
        return -ETOOSMALL;
    epaddr.size = dev->addr_len;
    if (int ret = copy_out(useraddr, 0, &epaddr, sizeof(epaddr)))
        return ret;
    return copy_out(useraddr, sizeof(epaddr), dev->perm_addr, epaddr.size);
}

// ---- classification and RSS ---------------------------------------------------------------------

// The classification record of the hash-field commands: short unless it names an RSS context.
int ethtool_rxnfc_copy_from_user(ethtool_rxnfc *rxnfc, void *useraddr, size_t *size)
{
    memset(rxnfc, 0, sizeof(*rxnfc));
    if (int ret = copy_in(rxnfc, useraddr, 0, RXNFC_SHORT))
        return ret;
    *size = RXNFC_SHORT;
    // The short copy is enough to see this flag, and the flag decides whether the caller's record
    // is the long one. Copying the long form at once could read past the end of a short record.
    if (rxnfc->flow_type & FLOW_RSS) {
        if (int ret = copy_in(rxnfc, useraddr, 0, RXNFC_SIZE))
            return ret;
        // The record changed between the two reads.
        if (!(rxnfc->flow_type & FLOW_RSS))
            return -EINVAL;
        *size = RXNFC_SIZE;
    }
    return 0;
}

int ethtool_get_rxfh_fields(net_device *dev, u32 cmd, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh_fields)
        return -EOPNOTSUPP;
    ethtool_rxnfc info;
    size_t size;
    if (int ret = ethtool_rxnfc_copy_from_user(&info, useraddr, &size))
        return ret;
    // The handler has read the record anew since the dispatcher picked it, so the command in it is
    // compared with the one that was dispatched.
    if (info.cmd != cmd)
        return -EINVAL;
    // Context 0 is the device's main configuration and is open to each driver with the callback;
    // other contexts need the capability.
    u32 ctx = (info.flow_type & FLOW_RSS) ? info.rss_context : 0;
    if (ctx && !(ops->cap_flags & ETHTOOL_CAP_RSS_CTX_FIELDS))
        return -EINVAL;
    ethtool_rxfh_fields fields = {info.flow_type & ~FLOW_RSS, 0, ctx};
    mutex_lock(&dev->ethtool.rss_lock);
    int ret = ops->get_rxfh_fields(dev, &fields);
    mutex_unlock(&dev->ethtool.rss_lock);
    if (ret < 0)
        return ret;
    info.data = fields.data;
    // Writes back as many bytes as were read, so a caller with the short record has nothing
    // overwritten behind it.
    return copy_out(useraddr, 0, &info, size);
}

// Lists the flow types, by number, for which ethtool_set_rxfh_fields accepts the RXH_IP6_FL bit.
// For types not listed a request with that bit is refused.
bool flow_type_hashes_flow_label(u32 flow_type)
{
    switch (flow_type) {
    case 5: case 6: case 7: case 8: case 11: case 12: case 17: case 20: case 22: case 24: case 26: case 28: case 30:
        return true;
    default:
        return false;
    }
}

int ethtool_set_rxfh_fields(net_device *dev, u32 cmd, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_rxfh_fields)
        return -EOPNOTSUPP;
    ethtool_rxnfc info;
    size_t size;
    if (int ret = ethtool_rxnfc_copy_from_user(&info, useraddr, &size))
        return ret;
    if (info.cmd != cmd)
        return -EINVAL;
    u32 flow_type = info.flow_type & ~FLOW_RSS;
    if ((info.data & RXH_IP6_FL) && !flow_type_hashes_flow_label(flow_type))
        return -EINVAL;
    u32 ctx = (info.flow_type & FLOW_RSS) ? info.rss_context : 0;
    if (ctx && !(ops->cap_flags & ETHTOOL_CAP_RSS_CTX_FIELDS))
        return -EINVAL;
    // Held over the check as well as the change. ethtool_set_rxfh takes the same lock, so the
    // transform cannot change between the check and the new field selection.
    mutex_lock(&dev->ethtool.rss_lock);
    int ret = 0;
    if (ops->get_rxfh) {
        ethtool_rxfh_param rxfh = {};
        // With a symmetric transform both directions of a flow are meant to hash alike, so a
        // selection that ethtool_rxfh_config_is_sym rejects is refused. If the driver cannot
        // report its transform, the check is skipped.
        if (!ops->get_rxfh(dev, &rxfh) && rxfh.input_xfrm != RXH_XFRM_NO_CHANGE &&
            (rxfh.input_xfrm & (RXH_XFRM_SYM_XOR | RXH_XFRM_SYM_OR_XOR)) && !ethtool_rxfh_config_is_sym(info.data))
            ret = -EINVAL;
    }
    if (!ret) {
        ethtool_rxfh_fields fields = {flow_type, info.data, ctx};
        ret = ops->set_rxfh_fields(dev, &fields, nullptr);
    }
    mutex_unlock(&dev->ethtool.rss_lock);
    if (!ret)
        ethtool_rss_notify(dev, ETHTOOL_MSG_RSS_NTF, ctx);
    return ret;
}

int ethtool_get_rxrings(net_device *dev, void *useraddr)
{
    ethtool_rxnfc info;
    if (int ret = copy_in(&info, useraddr, 0, sizeof(info)))
        return ret;
    int rings = ethtool_get_rx_ring_count(dev);
    if (rings < 0)
        return rings;
    info.data = u64(rings);
    return copy_out(useraddr, 0, &info, sizeof(info));
}

int ethtool_get_rxnfc(net_device *dev, u32 cmd, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxnfc)
        return -EOPNOTSUPP;
    ethtool_rxnfc info;
    if (int ret = copy_in(&info, useraddr, 0, sizeof(info)))
        return ret;
    // The record has been read a second time, so the command chosen by the dispatcher replaces
    // whatever it contains now. ethtool_set_rxnfc does the same.
    info.cmd = cmd;
    u32 *rule_buf = nullptr;
    u32 rule_cnt = 0;
    // Listing the rules needs a buffer for as many locations as the caller has room for, up to
    // 1048576. With room for 0 the driver is called with a null buffer.
    if (cmd == CMD_GRXCLSRLALL && info.rule_cnt) {
        if (info.rule_cnt > (1u << 20))
            return -ENOMEM;
        rule_cnt = info.rule_cnt;
        rule_buf = static_cast<u32 *>(kcalloc(rule_cnt, sizeof(u32), GFP_USER));
        if (!rule_buf)
            return -ENOMEM;
    }
    int ret = ops->get_rxnfc(dev, &info, rule_buf);
    if (ret >= 0) {
        // Never more locations than the caller made room for.
        ret = copy_out(useraddr, 0, &info, sizeof(info));
        if (!ret && rule_buf)
            ret = copy_out(useraddr, sizeof(info), rule_buf, size_t(min(info.rule_cnt, rule_cnt)) * sizeof(u32));
    }
    kfree(rule_buf);
    return ret;
}

int ethtool_set_rxnfc(net_device *dev, u32 cmd, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_rxnfc)
        return -EOPNOTSUPP;
    ethtool_rxnfc info;
    if (int ret = copy_in(&info, useraddr, 0, sizeof(info)))
        return ret;
    info.cmd = cmd;
    if (cmd == CMD_SRXCLSRLINS && (info.fs.flow_type & FLOW_RSS)) {
        // The cast keeps the low half of the cookie, the queue index. An index other than 0
        // together with an RSS context is accepted only if the driver declares
        // ETHTOOL_CAP_RSS_RXNFC_ADD.
        if (u32(info.fs.ring_cookie) && !(ops->cap_flags & ETHTOOL_CAP_RSS_RXNFC_ADD))
            return -EINVAL;
        // The rule is to direct packets to this context, so it has to exist before the driver is
        // asked to insert the rule.
        if (!xa_load(&dev->ethtool.rss_ctx, info.rss_context))
            return -EINVAL;
    }
    int ret = ops->set_rxnfc(dev, &info);
    if (ret)
        return ret;
    // After an insertion the record goes back so that the caller sees what the driver left in it;
    // a deletion has nothing to report.
    if (cmd == CMD_SRXCLSRLINS)
        return copy_out(useraddr, 0, &info, sizeof(info));
    return 0;
}

// A missing callback reads as size 0, so the RSS handlers do not have to tell a device without a
// table from a driver without the callback.
u32 dev_indir_size(net_device *dev)
{
    return dev->ethtool_ops->get_rxfh_indir_size ? dev->ethtool_ops->get_rxfh_indir_size(dev) : 0;
}
u32 dev_key_size(net_device *dev)
{
    return dev->ethtool_ops->get_rxfh_key_size ? dev->ethtool_ops->get_rxfh_key_size(dev) : 0;
}

int ethtool_get_rxfh_indir(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->get_rxfh)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    u32 user_size;
    if (int ret = copy_in(&user_size, useraddr, 4, sizeof(u32)))
        return ret;
    // The device's size goes out before the caller's is judged. Sending 0 is thus a way to ask for
    // it, and a caller whose table is too small gets -EINVAL but can read the right size.
    if (int ret = copy_out(useraddr, 4, &dev_size, sizeof(u32)))
        return ret;
    if (user_size == 0)
        return 0;
    if (user_size < dev_size)
        return -EINVAL;
    auto *indir = static_cast<u32 *>(kcalloc(dev_size, sizeof(u32), GFP_USER));
    if (!indir)
        return -ENOMEM;
    ethtool_rxfh_param rxfh = {};
    rxfh.indir = indir;
    rxfh.indir_size = dev_size;
    mutex_lock(&dev->ethtool.rss_lock);
    int ret = ops->get_rxfh(dev, &rxfh);
    mutex_unlock(&dev->ethtool.rss_lock);
    if (!ret)
        ret = copy_out(useraddr, sizeof(ethtool_rxfh_indir_hdr), indir, size_t(dev_size) * sizeof(u32));
    kfree(indir);
    return ret;
}

int ethtool_set_rxfh_indir(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->set_rxfh)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    u32 user_size;
    if (int ret = copy_in(&user_size, useraddr, 4, sizeof(u32)))
        return ret;
    // 0 asks for the default table; any other size has to be exactly the device's, as this command
    // cannot set part of a table.
    if (user_size != 0 && user_size != dev_size)
        return -EINVAL;
    int rings = ethtool_get_rx_ring_count(dev);
    if (rings < 0)
        return rings;
    if (rings == 0)
        return -EINVAL;
    auto *indir = static_cast<u32 *>(kcalloc(dev_size, sizeof(u32), GFP_USER));
    if (!indir)
        return -ENOMEM;
    int ret = 0;
    if (user_size == 0) {
        // Spreads the entries over the rings in turn: 8 entries and 3 rings give 0 1 2 0 1 2 0 1.
        for (u32 i = 0; i < dev_size; i++)
            indir[i] = i % u32(rings);
    } else {
        ret = copy_in(indir, useraddr, sizeof(ethtool_rxfh_indir_hdr), size_t(dev_size) * sizeof(u32));
        // The test of ret keeps the entries of a failed copy from being examined and ends the loop
        // at the first entry that names a ring beyond the last.
        for (u32 i = 0; !ret && i < dev_size; i++)
            if (indir[i] >= u32(rings))
                ret = -EINVAL;
    }
    if (!ret) {
        ethtool_rxfh_param rxfh = {};
        rxfh.indir = indir;
        rxfh.indir_size = dev_size;
        // This command has no field for the transform, and the 0 of the cleared record would count
        // as a setting of its own, so the no-change value is given explicitly.
        rxfh.input_xfrm = RXH_XFRM_NO_CHANGE;
        mutex_lock(&dev->ethtool.rss_lock);
        ret = ops->set_rxfh(dev, &rxfh, nullptr);
        // Remembers whether the table was chosen by the user: 0 stands for the default one.
        // ethtool_set_rxfh keeps the same field for the main configuration.
        if (!ret)
            dev->ethtool.rss_indir_user_size = user_size ? dev_size : 0;
        mutex_unlock(&dev->ethtool.rss_lock);
    }
    kfree(indir);
    return ret;
}

// Sends the header with the device's sizes first, so that a caller passing sizes of 0 learns how
// much room to provide, and then adds table and key if they were asked for. Context 0 is read from
// the driver; other contexts come from the copy the kernel keeps in rss_ctx.
int ethtool_get_rxfh(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh)
        return -EOPNOTSUPP;
    ethtool_rxfh_hdr rxfh;
    if (int ret = copy_in(&rxfh, useraddr, 0, sizeof(rxfh)))
        return ret;
    if (rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd32)
        return -EINVAL;
    if (rxfh.rss_context && !ops->create_rxfh_context)
        return -EOPNOTSUPP;
    // Saved because the two header fields are about to be replaced by the device's sizes.
    u32 user_indir_size = rxfh.indir_size, user_key_size = rxfh.key_size;
    rxfh.indir_size = dev_indir_size(dev);
    rxfh.key_size = dev_key_size(dev);
    if (int ret = copy_out(useraddr, 0, &rxfh, sizeof(rxfh)))
        return ret;
    if ((user_indir_size && user_indir_size != rxfh.indir_size) || (user_key_size && user_key_size != rxfh.key_size))
        return -EINVAL;
    size_t indir_bytes = size_t(user_indir_size) * sizeof(u32);
    // One buffer holds the table and behind it the key, the order used in the user's record. A
    // part that was not asked for is passed on as a null pointer.
    size_t total = indir_bytes + user_key_size;
    u8 *buf = total ? static_cast<u8 *>(kzalloc(total, GFP_USER)) : nullptr;
    if (total && !buf)
        return -ENOMEM;
    ethtool_rxfh_param param = {};
    param.indir = user_indir_size ? reinterpret_cast<u32 *>(buf) : nullptr;
    param.indir_size = rxfh.indir_size;
    param.key = user_key_size ? buf + indir_bytes : nullptr;
    param.key_size = rxfh.key_size;
    int ret = 0;
    mutex_lock(&dev->ethtool.rss_lock);
    if (!rxfh.rss_context) {
        ret = ops->get_rxfh(dev, &param);
        rxfh.hfunc = param.hfunc;
        rxfh.input_xfrm = param.input_xfrm;
    } else {
        // Looked up under rss_lock, which ethtool_set_rxfh also holds when it frees a context; the
        // pointer is not used after the unlock.
        auto *ctx = static_cast<ethtool_rxfh_context *>(xa_load(&dev->ethtool.rss_ctx, rxfh.rss_context));
        if (!ctx) {
            ret = -ENOENT;
        } else {
            if (param.indir)
                memcpy(param.indir, ethtool_rxfh_context_indir(ctx), min(indir_bytes, size_t(ctx->indir_size) * 4));
            if (ops->cap_flags & ETHTOOL_CAP_RSS_CTX_KEY) {
                if (param.key)
                    memcpy(param.key, ethtool_rxfh_context_key(ctx), min(size_t(user_key_size), size_t(ctx->key_size)));
                rxfh.hfunc = ctx->hfunc;
                rxfh.input_xfrm = ctx->input_xfrm;
            } else {
                // Without keys per context there is none to show. The header then reports size 0,
                // and with user_key_size at 0 the last copy ends after the table.
                rxfh.key_size = 0;
                user_key_size = 0;
            }
        }
    }
    mutex_unlock(&dev->ethtool.rss_lock);
    if (!ret)
        ret = copy_out(useraddr, 0, &rxfh, sizeof(rxfh));
    if (!ret && total)
        ret = copy_out(useraddr, sizeof(rxfh), buf, indir_bytes + user_key_size);
    kfree(buf);
    return ret;
}

// The flow types whose hashed fields must be symmetric under a symmetric transform.
bool rss_flow_type_checked(u32 ft) { return (ft >= 1 && ft <= 12) || (ft >= 16 && ft <= 30); }

// Asks the driver for the hashed fields of each flow type checked here and refuses the transform
// at the first selection that is not symmetric. A type for which the driver returns an error is
// passed over, and without the callback there is nothing to check.
int ethtool_check_xfrm_rxfh(net_device *dev, u32 ctx_id)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh_fields)
        return 0;
    for (u32 ft = 1; ft <= 30; ft++) {
        if (!rss_flow_type_checked(ft))
            continue;
        ethtool_rxfh_fields fields = {ft, 0, ctx_id};
        if (ops->get_rxfh_fields(dev, &fields))
            continue;
        if (!ethtool_rxfh_config_is_sym(fields.data))
            return -EINVAL;
    }
    return 0;
}

// Changes the main configuration, or creates, changes or deletes an RSS context, depending on
// rss_context and indir_size. User data is read and checked before rss_lock is taken. Under the
// lock the driver is called first, and after its success the kernel's own record is brought into
// line; the notification follows once the lock is released.
int ethtool_set_rxfh(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_rxfh)
        return -EOPNOTSUPP;
    ethtool_rxfh_hdr rxfh;
    if (int ret = copy_in(&rxfh, useraddr, 0, sizeof(rxfh)))
        return ret;
    if (rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd32)
        return -EINVAL;
    if (rxfh.rss_context && !ops->create_rxfh_context)
        return -EOPNOTSUPP;
    // The two transforms exclude each other: 3 would select both and is refused, as are larger
    // values other than 0xff.
    if (rxfh.input_xfrm >= 3 && rxfh.input_xfrm != RXH_XFRM_NO_CHANGE)
        return -EINVAL;
    if (rxfh.input_xfrm != RXH_XFRM_NO_CHANGE && (rxfh.input_xfrm & ~ops->supported_input_xfrm))
        return -EOPNOTSUPP;
    u32 dev_size = dev_indir_size(dev);
    u32 dev_key = dev_key_size(dev);
    u32 user_size = rxfh.indir_size;
    // For the table, 0 and 0xffffffff are instructions and not sizes; any other value has to equal
    // the device's size. For the key, 0 means that none was sent.
    if ((user_size != ETH_RXFH_INDIR_NO_CHANGE && user_size != 0 && user_size != dev_size) ||
        (rxfh.key_size && rxfh.key_size != dev_key))
        return -EINVAL;
    bool create = rxfh.rss_context == ETH_RXFH_CONTEXT_ALLOC;
    // A request that carries no change is an error, except for a creation, which may leave its
    // settings open.
    if (!create && user_size == ETH_RXFH_INDIR_NO_CHANGE && !rxfh.key_size && !rxfh.hfunc &&
        rxfh.input_xfrm == RXH_XFRM_NO_CHANGE)
        return -EINVAL;
    // Without keys per context, the key, hash function and transform are not settings of a single
    // context, so a request for a context may not carry them.
    if ((rxfh.rss_context || create) && !(ops->cap_flags & ETHTOOL_CAP_RSS_CTX_KEY) &&
        (rxfh.key_size || rxfh.hfunc || rxfh.input_xfrm != RXH_XFRM_NO_CHANGE))
        return -EOPNOTSUPP;
    int rings = ethtool_get_rx_ring_count(dev);
    if (rings < 0)
        return rings;
    bool delete_ctx = false;
    size_t indir_bytes = size_t(dev_size) * sizeof(u32);
    // Table and key share the buffer. The extra byte keeps the size above 0 for a device that has
    // neither, so a null pointer here does mean that memory ran out.
    u8 *buf = static_cast<u8 *>(kzalloc(indir_bytes + dev_key + 1, GFP_USER));
    if (!buf)
        return -ENOMEM;
    u32 *indir = reinterpret_cast<u32 *>(buf);
    u8 *key = buf + indir_bytes;
    bool have_indir = false;
    int ret = 0;
    // In user memory the key follows the table if a table was sent, and otherwise the header;
    // key_at is moved forward in the first case alone.
    size_t key_at = sizeof(rxfh);
    if (user_size == 0) {
        // Size 0 has two meanings: for an existing context it asks for deletion, for the main
        // configuration it asks for the default spread over the rings.
        if (rxfh.rss_context && !create) {
            delete_ctx = true;
        } else if (create) {
            ret = -EINVAL; // a new context cannot be deleted
        } else if (rings == 0) {
            ret = -EINVAL;
        } else {
            for (u32 i = 0; i < dev_size; i++)
                indir[i] = i % u32(rings);
            have_indir = true;
        }
    } else if (user_size != ETH_RXFH_INDIR_NO_CHANGE) {
        ret = copy_in(indir, useraddr, sizeof(rxfh), indir_bytes);
        for (u32 i = 0; !ret && i < dev_size; i++)
            if (indir[i] >= u32(rings))
                ret = -EINVAL;
        have_indir = true;
        key_at += indir_bytes;
    }
    if (!ret && rxfh.key_size)
        ret = copy_in(key, useraddr, key_at, rxfh.key_size);
    // The last early exit. From here on errors are carried in ret, so that each path reaches the
    // unlock and the kfree below.
    if (ret) {
        kfree(buf);
        return ret;
    }

    ethtool_rxfh_context *ctx = nullptr;
    u32 ctx_id = rxfh.rss_context;
    mutex_lock(&dev->ethtool.rss_lock);
    // 0xff contains both transform bits and has to be excluded first. A context that is being
    // created has no id to ask the driver about, so context 0 is checked in its place.
    if (rxfh.input_xfrm != RXH_XFRM_NO_CHANGE && (rxfh.input_xfrm & (RXH_XFRM_SYM_XOR | RXH_XFRM_SYM_OR_XOR)))
        ret = ethtool_check_xfrm_rxfh(dev, create ? 0 : ctx_id);
    // Asked under the lock and before the driver is called, so a context found busy stays as it
    // is.
    if (!ret && delete_ctx)
        ret = ethtool_check_rss_ctx_busy(dev, ctx_id);
    if (!ret && create) {
        ctx = ethtool_rxfh_ctx_alloc(ops, dev_size, dev_key);
        if (!ctx) {
            ret = -ENOMEM;
        } else {
            // Ids start at 1 because 0 is the main configuration. A driver limit of 8 allows ids 1
            // to 7; without a limit the highest is 0xfffffffe, since 0xffffffff is the request for
            // a new context.
            u32 limit = ops->rxfh_max_num_contexts ? ops->rxfh_max_num_contexts - 1 : 0xfffffffe;
            ret = __xa_alloc(&dev->ethtool.rss_ctx, &ctx_id, ctx, XA_LIMIT(1, limit), GFP_KERNEL);
            // The context did not get into rss_ctx, so it is freed here, and clearing the pointer
            // keeps the code below from taking it for an existing one.
            if (ret < 0) {
                kfree(ctx);
                ctx = nullptr;
            } else {
                ret = 0;
            }
        }
    } else if (!ret && ctx_id) {
        ctx = static_cast<ethtool_rxfh_context *>(xa_load(&dev->ethtool.rss_ctx, ctx_id));
        if (!ctx)
            ret = -ENOENT;
    }
    if (!ret) {
        ethtool_rxfh_param param = {};
        param.hfunc = rxfh.hfunc;
        param.indir = have_indir ? indir : nullptr;
        param.indir_size = dev_size;
        param.key = rxfh.key_size ? key : nullptr;
        param.key_size = dev_key;
        // For a new context this is the id just allotted. The driver needs it, which is why the
        // slot is taken before the driver is called and given back if the driver refuses.
        param.rss_context = ctx_id;
        param.rss_delete = delete_ctx;
        param.input_xfrm = rxfh.input_xfrm;
        if (create) {
            ret = ops->create_rxfh_context(dev, ctx, &param, nullptr);
            if (!ret && (ops->cap_flags & ETHTOOL_CAP_RSS_CTX_KEY) && !rxfh.key_size) {
                bool filled = false;
                for (u32 i = 0; i < ctx->key_size; i++)
                    filled |= ethtool_rxfh_context_key(ctx)[i] != 0;
                WARN_ON(ctx->key_size && !filled);
            }
        } else if (delete_ctx) {
            ret = ops->remove_rxfh_context(dev, ctx, ctx_id, nullptr);
        } else if (ctx) {
            ret = ops->modify_rxfh_context(dev, ctx, &param, nullptr);
        } else {
            ret = ops->set_rxfh(dev, &param, nullptr);
        }
        // Removed from rss_ctx first and freed afterwards, so that no entry is left pointing to
        // freed memory.
        if (ret && create) {
            xa_erase(&dev->ethtool.rss_ctx, ctx_id);
            kfree(ctx);
            ctx = nullptr;
        }
    }
    if (!ret) {
        // Offset 4 is rss_context, where the caller finds the id of a new context. If this copy
        // fails, the driver's change still stands, and so the record keeping below runs all the
        // same.
        if (copy_out(useraddr, 4, &ctx_id, sizeof(u32)))
            ret = -EFAULT;
        if (!ctx) {
            // 0xffffffff left the table as it was, so the note on whether it is a user's table is
            // left as well.
            if (user_size != ETH_RXFH_INDIR_NO_CHANGE)
                dev->ethtool.rss_indir_user_size = user_size ? dev_size : 0;
        } else if (delete_ctx) {
            // The driver has given up the context before the kernel's copy goes. If the driver
            // refuses, ret is set and the context remains.
            xa_erase(&dev->ethtool.rss_ctx, ctx_id);
            kfree(ctx);
        } else {
            // ethtool_get_rxfh reports contexts from this copy, so it takes over what the driver
            // has just accepted. Parts that were not sent keep their stored values.
            if (have_indir) {
                memcpy(ethtool_rxfh_context_indir(ctx), indir, indir_bytes);
                ctx->indir_configured = user_size != 0;
                ctx->indir_user_size = dev_size;
            }
            if (rxfh.key_size) {
                memcpy(ethtool_rxfh_context_key(ctx), key, dev_key);
                ctx->key_configured = 1;
            }
            if (rxfh.hfunc)
                ctx->hfunc = rxfh.hfunc;
            if (rxfh.input_xfrm != RXH_XFRM_NO_CHANGE)
                ctx->input_xfrm = rxfh.input_xfrm;
        }
    }
    mutex_unlock(&dev->ethtool.rss_lock);
    kfree(buf);
    // A context that was created (or deleted) is announced even when its id did not reach the
    // caller: the change stands.
    if (!ret || (ret == -EFAULT && (create || delete_ctx || ctx))) {
        if (create)
            ethtool_rss_notify(dev, ETHTOOL_MSG_RSS_CREATE_NTF, ctx_id);
        else if (delete_ctx)
            ethtool_rss_notify(dev, ETHTOOL_MSG_RSS_DELETE_NTF, ctx_id);
        else
            ethtool_rss_notify(dev, ETHTOOL_MSG_RSS_NTF, ctx_id);
    }
    return ret;
}

// ---- flash, reset, string-set information, dumps, time stamping, modules -------------------------

int ethtool_flash_device(net_device *dev, ethtool_flash *efl)
{
    // efl is the kernel copy that dev_ethtool made before taking the locks, with its last data
    // byte already set to the terminator.
    if (!dev->ethtool_ops->flash_device)
        return -EOPNOTSUPP;
    return dev->ethtool_ops->flash_device(dev, efl);
}

int ethtool_reset(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->reset)
        return -EOPNOTSUPP;
    if (dev->ethtool.module_fw_flash_in_progress)
        return -EBUSY;
    ethtool_value reset;
    if (int ret = copy_in(&reset, useraddr, 0, sizeof(reset)))
        return ret;
    // The data word is passed by address, and the copy below returns it as the driver left it.
    // After an error nothing is copied back.
    int ret = dev->ethtool_ops->reset(dev, &reset.data);
    if (ret)
        return ret;
    return copy_out(useraddr, 0, &reset, sizeof(reset));
}

// The counts are packed without gaps. A request for sets 1, 4 and 6 of which 4 is not available
// returns a mask with bits 1 and 6 and two counts, first that of set 1 and then that of set 6.
int ethtool_get_sset_info(net_device *dev, void *useraddr)
{
    ethtool_sset_info_hdr info;
    if (int ret = copy_in(&info, useraddr, 0, sizeof(info)))
        return ret;
    u64 sset_mask = info.sset_mask;
    if (!sset_mask)
        return 0;
    // One entry for each bit of the mask, so n cannot run past the end.
    u32 counts[64];
    unsigned n = 0;
    info.sset_mask = 0;
    for (unsigned i = 0; i < 64; i++) {
        if (!(sset_mask & (1ull << i)))
            continue;
        int rc = __ethtool_get_sset_count(dev, int(i));
        if (rc >= 0) {
            info.sset_mask |= 1ull << i;
            counts[n++] = u32(rc);
        }
    }
    info.reserved = 0;
    if (int ret = copy_out(useraddr, 0, &info, sizeof(info)))
        return ret;
    return copy_out(useraddr, sizeof(info), counts, n * sizeof(u32));
}

int ethtool_set_dump(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->set_dump)
        return -EOPNOTSUPP;
    ethtool_dump dump;
    if (int ret = copy_in(&dump, useraddr, 0, sizeof(dump)))
        return ret;
    return dev->ethtool_ops->set_dump(dev, &dump);
}

int ethtool_get_dump_flag(net_device *dev, void *useraddr)
{
    if (!dev->ethtool_ops->get_dump_flag)
        return -EOPNOTSUPP;
    ethtool_dump dump = {};
    dump.cmd = CMD_GET_DUMP_FLAG;
    int ret = dev->ethtool_ops->get_dump_flag(dev, &dump);
    if (ret)
        return ret;
    return copy_out(useraddr, 0, &dump, sizeof(dump));
}

int ethtool_get_dump_data(net_device *dev, void *useraddr)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_dump_data || !ops->get_dump_flag)
        return -EOPNOTSUPP;
    ethtool_dump dump;
    if (int ret = copy_in(&dump, useraddr, 0, sizeof(dump)))
        return ret;
    // A second record, so that the driver's length can be read without overwriting the length the
    // caller sent.
    ethtool_dump tmp = {};
    tmp.cmd = CMD_GET_DUMP_FLAG;
    int ret = ops->get_dump_flag(dev, &tmp);
    if (ret)
        return ret;
    // The smaller of the two lengths sizes both the buffer and the copy: a dump of 5000 bytes and
    // room for 3000 give 3000.
    u32 len = min(tmp.len, dump.len);
    // Reached when the driver has no dump as well as when the caller offered no room.
    if (!len)
        return -EFAULT;
    u32 user_len = dump.len;
    dump.len = len;
    void *data = vzalloc(len);
    if (!data)
        return -ENOMEM;
    ret = ops->get_dump_data(dev, &dump, data);
    if (!ret) {
        // The driver may leave its full length or the caller's in the record without notice; any
        // other value different from len causes a warning.
        if (dump.len != len)
            WARN_ON(dump.len != tmp.len && dump.len != user_len);
        dump.len = len; // never more than the buffer
        ret = copy_out(useraddr, 0, &dump, sizeof(dump));
        if (!ret)
            ret = copy_out(useraddr, sizeof(dump), data, len);
    }
    vfree(data);
    return ret;
}

int ethtool_get_ts_info(net_device *dev, void *useraddr)
{
    kernel_ethtool_ts_info kinfo = {};
    int ret = __ethtool_get_ts_info(dev, &kinfo);
    if (ret)
        return ret;
    ethtool_ts_info_rec info = {};
    info.cmd = CMD_GET_TS_INFO;
    info.so_timestamping = kinfo.so_timestamping;
    info.phc_index = kinfo.phc_index;
    info.tx_types = kinfo.tx_types;
    info.rx_filters = kinfo.rx_filters;
    return copy_out(useraddr, 0, &info, sizeof(info));
}

int ethtool_get_module_info(net_device *dev, void *useraddr)
{
    ethtool_modinfo modinfo;
    if (int ret = copy_in(&modinfo, useraddr, 0, sizeof(modinfo)))
        return ret;
    int ret = ethtool_get_module_info_call(dev, &modinfo);
    if (ret)
        return ret;
    return copy_out(useraddr, 0, &modinfo, sizeof(modinfo));
}

int ethtool_get_module_eeprom(net_device *dev, void *useraddr)
{
    // Asked for the sake of eeprom_len, which bounds the range the caller may read; the rest of
    // the information is not passed on.
    ethtool_modinfo modinfo = {};
    int ret = ethtool_get_module_info_call(dev, &modinfo);
    if (ret)
        return ret;
    return ethtool_get_any_eeprom(dev, useraddr, ethtool_get_module_eeprom_call, modinfo.eeprom_len);
}

// ---- tunables -----------------------------------------------------------------------------------

int ethtool_tunable_valid(const ethtool_tunable *tuna)
{
    // Length and type both have to fit the id. The tunable handlers allocate and copy tuna->len
    // bytes, so this check also limits them to 2 or 4 bytes.
    switch (tuna->id) {
    case 1: // receive copy-break
    case 2: // transmit copy-break
    case 4: // transmit copy-break buffer size
        return tuna->len == sizeof(u32) && tuna->type_id == ETHTOOL_TUNABLE_U32 ? 0 : -EINVAL;
    case 3: // priority flow-control storm prevention
        return tuna->len == sizeof(u16) && tuna->type_id == ETHTOOL_TUNABLE_U16 ? 0 : -EINVAL;
    default:
        return -EINVAL;
    }
}

// PHY tunables have their own numbering, so an id such as 1 differs from the device tunable of the
// same number. The dispatcher has to pair the PHY callbacks with this check.
int ethtool_phy_tunable_valid(const ethtool_tunable *tuna)
{
    switch (tuna->id) {
    case 1: // downshift
    case 2: // fast link down
        return tuna->len == sizeof(u8) && tuna->type_id == ETHTOOL_TUNABLE_U8 ? 0 : -EINVAL;
    case 3: // energy-detect power-down
        return tuna->len == sizeof(u16) && tuna->type_id == ETHTOOL_TUNABLE_U16 ? 0 : -EINVAL;
    default:
        return -EINVAL;
    }
}

using tunable_get = int (*)(net_device *, const ethtool_tunable *, void *);
using tunable_set = int (*)(net_device *, const ethtool_tunable *, const void *);

// Serves device and PHY tunables: the dispatcher passes the driver's callback together with the
// matching check. valid has to run before the allocation, because the length comes from the user.
int ethtool_get_any_tunable(net_device *dev, void *useraddr, tunable_get get, int (*valid)(const ethtool_tunable *))
{
    if (!get)
        return -EOPNOTSUPP;
    ethtool_tunable tuna;
    if (int ret = copy_in(&tuna, useraddr, 0, sizeof(tuna)))
        return ret;
    if (int ret = valid(&tuna))
        return ret;
    void *data = kzalloc(tuna.len, GFP_USER);
    if (!data)
        return -ENOMEM;
    int ret = get(dev, &tuna, data);
    if (!ret)
        ret = copy_out(useraddr, sizeof(tuna), data, tuna.len);
    kfree(data);
    return ret;
}

int ethtool_set_any_tunable(net_device *dev, void *useraddr, tunable_set set, int (*valid)(const ethtool_tunable *))
{
    if (!set)
        return -EOPNOTSUPP;
    ethtool_tunable tuna;
    if (int ret = copy_in(&tuna, useraddr, 0, sizeof(tuna)))
        return ret;
    if (int ret = valid(&tuna))
        return ret;
    // No clearing is needed: the copy either fills the whole buffer or fails, and after a failure
    // the driver is not called.
    void *data = kmalloc(tuna.len, GFP_USER);
    if (!data)
        return -ENOMEM;
    int ret = copy_in(data, useraddr, sizeof(tuna), tuna.len);
    if (!ret)
        ret = set(dev, &tuna, data);
    kfree(data);
    return ret;
}

// ---- per-queue coalescing -----------------------------------------------------------------------

int ethtool_get_per_queue_coalesce(net_device *dev, void *useraddr, const ethtool_per_queue_op *op)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_per_queue_coalesce)
        return -EOPNOTSUPP;
    // The records are packed in queue order and not placed by queue number: for queues 3 and 10
    // they lie at offsets 520 and 612.
    size_t at = PER_QUEUE_HEADER;
    for (unsigned bit = 0; bit < MAX_NUM_QUEUE; bit++) {
        if (!(op->queue_mask[bit / 32] & (1u << (bit % 32))))
            continue;
        ethtool_coalesce coalesce = {};
        coalesce.cmd = CMD_GCOALESCE;
        int ret = ops->get_per_queue_coalesce(dev, bit, &coalesce);
        if (ret)
            return ret;
        if ((ret = copy_out(useraddr, at, &coalesce, sizeof(coalesce))))
            return ret;
        at += COALESCE_SIZE;
    }
    return 0;
}

// Aims at all of the selected queues or none: the values of a queue are saved before it is
// changed, and after a failure the saved values are written back.
int ethtool_set_per_queue_coalesce(net_device *dev, void *useraddr, const ethtool_per_queue_op *op)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_per_queue_coalesce || !ops->get_per_queue_coalesce)
        return -EOPNOTSUPP;
    // The number of set bits sizes the backup. saved grows at most once per set bit and so stays
    // inside the array.
    unsigned n_queue = 0;
    for (u32 w : op->queue_mask)
        n_queue += unsigned(__builtin_popcount(w));
    auto *backup = static_cast<ethtool_coalesce *>(kmalloc_array(n_queue ? n_queue : 1, sizeof(ethtool_coalesce),
                                                                 GFP_KERNEL));
    if (!backup)
        return -ENOMEM;
    unsigned saved = 0; // queues whose values were read (and may have been changed)
    size_t at = PER_QUEUE_HEADER;
    int ret = 0;
    for (unsigned bit = 0; bit < MAX_NUM_QUEUE; bit++) {
        if (!(op->queue_mask[bit / 32] & (1u << (bit % 32))))
            continue;
        ret = ops->get_per_queue_coalesce(dev, bit, &backup[saved]);
        if (ret)
            break;
        // Counted before the change is tried, so a queue whose change failed is restored as well,
        // while one whose values could not be read is left out.
        saved++;
        ethtool_coalesce coalesce;
        if ((ret = copy_in(&coalesce, useraddr, at, sizeof(coalesce))))
            break;
        if (!ethtool_set_coalesce_supported(dev, &coalesce)) {
            ret = -EOPNOTSUPP;
            break;
        }
        ret = ops->set_per_queue_coalesce(dev, bit, &coalesce);
        if (ret)
            break;
        at += COALESCE_SIZE;
    }
    if (ret) {
        // Put back what the queues handled so far had.
        unsigned k = 0;
        // Walks the mask in the same order as the loop above, so that backup[k] meets the queue it
        // was read from. Errors while restoring are dropped, and ret keeps the one that stopped
        // the change.
        for (unsigned bit = 0; bit < MAX_NUM_QUEUE && k < saved; bit++) {
            if (!(op->queue_mask[bit / 32] & (1u << (bit % 32))))
                continue;
            ops->set_per_queue_coalesce(dev, bit, &backup[k++]);
        }
    }
    kfree(backup);
    return ret;
}

// Handles reading and setting. sub_cmd is the value for which __dev_ethtool checked the
// permission; the whole record is read again here.
int ethtool_set_per_queue(net_device *dev, void *useraddr, u32 sub_cmd)
{
    auto *op = static_cast<ethtool_per_queue_op *>(kmalloc(sizeof(ethtool_per_queue_op), GFP_KERNEL));
    if (!op)
        return -ENOMEM;
    int ret = copy_in(op, useraddr, 0, sizeof(*op));
    if (!ret && op->sub_command != sub_cmd)
        ret = -EINVAL; // the record changed since the permission check
    if (!ret) {
        switch (op->sub_command) {
        case CMD_GCOALESCE:
            ret = ethtool_get_per_queue_coalesce(dev, useraddr, op);
            break;
        case CMD_SCOALESCE:
            ret = ethtool_set_per_queue_coalesce(dev, useraddr, op);
            break;
        default:
            ret = -EOPNOTSUPP;
        }
    }
    kfree(op);
    return ret;
}

// ---- the dispatcher -----------------------------------------------------------------------------

// Commands open to every caller; the rest need network administration.
bool ethtool_cmd_unprivileged(u32 cmd)
{
    switch (cmd) {
    case CMD_GSET: case CMD_GDRVINFO: case CMD_GMSGLVL: case CMD_GLINK: case CMD_GCOALESCE: case CMD_GRINGPARAM:
    case CMD_GPAUSEPARAM: case CMD_GRXCSUM: case CMD_GTXCSUM: case CMD_GSG: case CMD_GSTRINGS: case CMD_GSTATS:
    case CMD_GTSO: case CMD_GPERMADDR: case CMD_GUFO: case CMD_GGSO: case CMD_GFLAGS: case CMD_GPFLAGS:
    case CMD_GRXFH: case CMD_GGRO: case CMD_GRXRINGS: case CMD_GRXCLSRLCNT: case CMD_GRXCLSRULE:
    case CMD_GRXCLSRLALL: case CMD_GSSET_INFO: case CMD_GRXFHINDIR: case CMD_GFEATURES: case CMD_GCHANNELS:
    case CMD_GET_TS_INFO: case CMD_GEEE: case CMD_GRSSH: case CMD_GTUNABLE: case CMD_GPHYSTATS:
    case CMD_GLINKSETTINGS: case CMD_PHY_GTUNABLE: case CMD_GFECPARAM:
        return true;
    default:
        return false;
    }
}

// Runs under RTNL, taken by dev_ethtool, and adds the device's operations lock, so the handlers
// run with both held. The permission is checked before the second lock is taken, the device's
// presence after it. The driver's begin and complete enclose the handler.
int __dev_ethtool(net *net, ::ifreq *ifr, void *useraddr, u32 ethcmd, void *state)
{
    net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    // For the per-queue command the permission depends on the inner command at offset 4: reading
    // the coalescing values is open to everyone, setting them is not.
    u32 sub_cmd = ethcmd;
    if (ethcmd == CMD_PERQUEUE) {
        if (copy_in(&sub_cmd, useraddr, 4, sizeof(sub_cmd)))
            return -EFAULT;
    }
    // The capability is looked up in the user namespace that owns the network namespace, so
    // administration rights there are sufficient.
    if (!ethtool_cmd_unprivileged(sub_cmd) && !ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
        return -EPERM;

    netdev_lock_ops(dev);
    int rc;
    if (!netif_device_present(dev)) {
        rc = -ENODEV;
        goto out;
    }
    // Optional for a driver. When begin fails, the handler and complete are both skipped.
    if (dev->ethtool_ops->begin) {
        rc = dev->ethtool_ops->begin(dev);
        if (rc < 0)
            goto out;
    }
    {
        const ethtool_ops *ops = dev->ethtool_ops;
        // Taken before the handler runs. The comparison at the end announces a change of features
        // whichever command caused it, so the handlers do not do it themselves.
        netdev_features_t old_features = dev->features;
        switch (ethcmd) {
        case CMD_GSET: rc = ethtool_get_settings(dev, useraddr); break;
        case CMD_SSET: rc = ethtool_set_settings(dev, useraddr); break;
        // Gets the kernel buffer and not the user's address, like the flash command below;
        // dev_ethtool does the copying for both outside the locks.
        case CMD_GDRVINFO: rc = ethtool_get_drvinfo(dev, static_cast<ethtool_drvinfo *>(state)); break;
        case CMD_GREGS: rc = ethtool_get_regs(dev, useraddr); break;
        case CMD_GWOL: rc = ethtool_get_wol(dev, useraddr); break;
        case CMD_SWOL: rc = ethtool_set_wol(dev, useraddr); break;
        case CMD_GMSGLVL: rc = ethtool_get_value(dev, useraddr, ethcmd, ops->get_msglevel); break;
        case CMD_SMSGLVL: rc = ethtool_set_msglevel(dev, useraddr); break;
        case CMD_NWAY_RST: rc = ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP; break;
        case CMD_GLINK: rc = ethtool_get_link_value(dev, useraddr); break;
        case CMD_GEEPROM: rc = ethtool_get_eeprom(dev, useraddr); break;
        case CMD_SEEPROM: rc = ethtool_set_eeprom(dev, useraddr); break;
        case CMD_GCOALESCE: rc = ethtool_get_coalesce(dev, useraddr); break;
        case CMD_SCOALESCE: rc = ethtool_set_coalesce(dev, useraddr); break;
        case CMD_GRINGPARAM: rc = ethtool_get_ringparam(dev, useraddr); break;
        case CMD_SRINGPARAM: rc = ethtool_set_ringparam(dev, useraddr); break;
        case CMD_GPAUSEPARAM: rc = ethtool_get_pauseparam(dev, useraddr); break;
        case CMD_SPAUSEPARAM: rc = ethtool_set_pauseparam(dev, useraddr); break;
        case CMD_TEST: rc = ethtool_self_test(dev, useraddr); break;
        case CMD_GSTRINGS: rc = ethtool_get_strings(dev, useraddr); break;
        case CMD_PHYS_ID: rc = ethtool_phys_id(dev, useraddr); break;
        case CMD_GSTATS: rc = ethtool_get_stats(dev, useraddr); break;
        case CMD_GPERMADDR: rc = ethtool_get_perm_addr(dev, useraddr); break;
        case CMD_GFLAGS: rc = ethtool_get_value(dev, useraddr, ethcmd, __ethtool_get_flags); break;
        case CMD_SFLAGS: rc = ethtool_set_flags_value(dev, useraddr); break;
        case CMD_GPFLAGS: rc = ethtool_get_value(dev, useraddr, ethcmd, ops->get_priv_flags); break;
        case CMD_SPFLAGS:
            rc = ethtool_set_value(dev, useraddr, ops->set_priv_flags);
            if (!rc)
                ethtool_notify(dev, ETHTOOL_MSG_PRIVFLAGS_NTF);
            break;
        case CMD_GRXFH: rc = ethtool_get_rxfh_fields(dev, ethcmd, useraddr); break;
        case CMD_SRXFH: rc = ethtool_set_rxfh_fields(dev, ethcmd, useraddr); break;
        case CMD_GRXRINGS: rc = ethtool_get_rxrings(dev, useraddr); break;
        case CMD_GRXCLSRLCNT:
        case CMD_GRXCLSRULE:
        case CMD_GRXCLSRLALL: rc = ethtool_get_rxnfc(dev, ethcmd, useraddr); break;
        case CMD_SRXCLSRLDEL:
        case CMD_SRXCLSRLINS: rc = ethtool_set_rxnfc(dev, ethcmd, useraddr); break;
        case CMD_FLASHDEV: rc = ethtool_flash_device(dev, static_cast<ethtool_flash *>(state)); break;
        case CMD_RESET: rc = ethtool_reset(dev, useraddr); break;
        case CMD_GSSET_INFO: rc = ethtool_get_sset_info(dev, useraddr); break;
        case CMD_GRXFHINDIR: rc = ethtool_get_rxfh_indir(dev, useraddr); break;
        case CMD_SRXFHINDIR: rc = ethtool_set_rxfh_indir(dev, useraddr); break;
        case CMD_GFEATURES: rc = ethtool_get_features(dev, useraddr); break;
        case CMD_SFEATURES: rc = ethtool_set_features(dev, useraddr); break;
        case CMD_GCHANNELS: rc = ethtool_get_channels(dev, useraddr); break;
        case CMD_SCHANNELS: rc = ethtool_set_channels(dev, useraddr); break;
        case CMD_SET_DUMP: rc = ethtool_set_dump(dev, useraddr); break;
        case CMD_GET_DUMP_FLAG: rc = ethtool_get_dump_flag(dev, useraddr); break;
        case CMD_GET_DUMP_DATA: rc = ethtool_get_dump_data(dev, useraddr); break;
        case CMD_GET_TS_INFO: rc = ethtool_get_ts_info(dev, useraddr); break;
        case CMD_GMODULEINFO: rc = ethtool_get_module_info(dev, useraddr); break;
        case CMD_GMODULEEEPROM: rc = ethtool_get_module_eeprom(dev, useraddr); break;
        case CMD_GEEE: rc = ethtool_get_eee(dev, useraddr); break;
        case CMD_SEEE: rc = ethtool_set_eee(dev, useraddr); break;
        case CMD_GRSSH: rc = ethtool_get_rxfh(dev, useraddr); break;
        case CMD_SRSSH: rc = ethtool_set_rxfh(dev, useraddr); break;
        case CMD_GTUNABLE: rc = ethtool_get_any_tunable(dev, useraddr, ops->get_tunable, ethtool_tunable_valid); break;
        case CMD_STUNABLE: rc = ethtool_set_any_tunable(dev, useraddr, ops->set_tunable, ethtool_tunable_valid); break;
        case CMD_GPHYSTATS: rc = ethtool_get_phy_stats(dev, useraddr); break;
        case CMD_PERQUEUE: rc = ethtool_set_per_queue(dev, useraddr, sub_cmd); break;
        case CMD_GLINKSETTINGS: rc = ethtool_get_link_ksettings(dev, useraddr); break;
        case CMD_SLINKSETTINGS: rc = ethtool_set_link_ksettings(dev, useraddr); break;
        case CMD_PHY_GTUNABLE:
            rc = ethtool_get_any_tunable(dev, useraddr, ops->get_phy_tunable, ethtool_phy_tunable_valid);
            break;
        case CMD_PHY_STUNABLE:
            rc = ethtool_set_any_tunable(dev, useraddr, ops->set_phy_tunable, ethtool_phy_tunable_valid);
            break;
        case CMD_GFECPARAM: rc = ethtool_get_fecparam(dev, useraddr); break;
        case CMD_SFECPARAM: rc = ethtool_set_fecparam(dev, useraddr); break;
        case CMD_GRXCSUM: case CMD_GTXCSUM: case CMD_GSG: case CMD_GTSO: case CMD_GGSO: case CMD_GGRO:
            rc = ethtool_get_one_feature(dev, useraddr, ethcmd, old_features);
            break;
        case CMD_SRXCSUM: case CMD_STXCSUM: case CMD_SSG: case CMD_STSO: case CMD_SGSO: case CMD_SGRO:
            rc = ethtool_set_one_feature(dev, useraddr, ethcmd);
            break;
        default:
            rc = -EOPNOTSUPP;
        }
        if (ops->complete)
            ops->complete(dev);
        if (old_features != dev->features)
            netdev_features_change(dev);
    }
out:
    netdev_unlock_ops(dev);
    return rc;
}

} // namespace

// Checks the lock and the device's presence itself, so callers other than the ioctl handlers can
// rely on it. The record is cleared before the driver fills it, so members the driver leaves out
// read as 0.
int __ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *ks)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_link_ksettings)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    memset(ks, 0, sizeof(*ks));
    return dev->ethtool_ops->get_link_ksettings(dev, ks);
}

// Copies user data for two commands outside the locks: the flash request before they are taken,
// the driver information after they are released. Other handlers access user memory directly while
// the locks are held.
int dev_ethtool(net *net, ::ifreq *ifr, void *useraddr)
{
    u32 ethcmd;
    if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
        return -EFAULT;
    void *state = kzalloc(WORK_AREA_SIZE, GFP_KERNEL);
    if (!state)
        return -ENOMEM;
    int rc = 0;
    if (ethcmd == CMD_FLASHDEV) {
        if (copy_from_user(state, useraddr, FLASH_SIZE)) {
            rc = -EFAULT;
        } else {
            auto *efl = static_cast<ethtool_flash *>(state);
            // Puts a terminator into the last byte, so that the driver can treat data as a string
            // whatever the user sent.
            efl->data[sizeof(efl->data) - 1] = '\0';
        }
    }
    if (!rc) {
        rtnl_lock();
        rc = __dev_ethtool(net, ifr, useraddr, ethcmd, state);
        rtnl_unlock();
    }
    // The work area has 200 bytes, of which the record fills 196. After an error or a positive
    // result nothing is copied.
    if (!rc && ethcmd == CMD_GDRVINFO && copy_to_user(useraddr, state, DRVINFO_SIZE))
        rc = -EFAULT;
    kfree(state);
    return rc;
}

// ---- classification rules as flow-offload rules -------------------------------------------------

namespace {

// The classification flow unions as this system lays them out (all values in network order).
struct rx_tcpip4_spec {
    be32 ip4src, ip4dst;
    be16 psrc, pdst;
    u8 tos;
};
struct rx_tcpip6_spec {
    be32 ip6src[4], ip6dst[4];
    be16 psrc, pdst;
    u8 tclass;
};
struct rx_ether_spec {
    u8 h_dest[6], h_source[6];
    be16 h_proto;
};
// Used for both the extension values and their mask. FLOW_MAC_EXT makes h_dest count and FLOW_EXT
// the tag; without these flags the contents are ignored.
struct rx_flow_ext {
    u8 padding[2];
    u8 h_dest[6];
    be16 vlan_etype;
    be16 vlan_tci;
    be32 data[2];
};
static_assert(sizeof(rx_flow_ext) == 20);

// Flag bits at the top of flow_type. Together with FLOW_RSS they have to be masked out before the
// type is compared with the numbers below.
constexpr u32 FLOW_EXT = 0x80000000u, FLOW_MAC_EXT = 0x40000000u;
constexpr u32 TCP_V4_FLOW = 1, UDP_V4_FLOW = 2, TCP_V6_FLOW = 5, UDP_V6_FLOW = 6, ETHER_FLOW = 18;

// A match contains this struct twice, once with the values and once with the masks. The dissector
// stores one offset per key, valid in both, so the two have to share this layout.
struct ethtool_rx_flow_key {
    flow_dissector_key_basic basic;
    // A rule is for one address family, so the two can share their space; the key marked in the
    // dissector tells which one is in use.
    union {
        flow_dissector_key_ipv4_addrs ipv4;
        flow_dissector_key_ipv6_addrs ipv6;
    };
    flow_dissector_key_ports tp;
    flow_dissector_key_ip ip;
    flow_dissector_key_vlan vlan;
    flow_dissector_key_eth_addrs eth_addrs;
};

// Lives in the priv area behind an ethtool_rx_flow_rule, and the rule's match pointers lead into
// it, so it must not be used after that object is freed.
struct ethtool_rx_flow_match {
    flow_dissector dissector;
    ethtool_rx_flow_key key;
    ethtool_rx_flow_key mask;
};

be16 to_be16(u16 v) { return cpu_to_be16(v); }
bool all_zero(const void *p, size_t n)
{
    const u8 *b = static_cast<const u8 *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// Marks a key as part of the match and records where it lies. Values written without this call
// stay unknown to readers of the dissector.
void use_key(ethtool_rx_flow_match *match, unsigned key_id, size_t offset)
{
    match->dissector.used_keys |= 1ull << key_id;
    match->dissector.offset[key_id] = u16(offset);
}

} // namespace

// Translates a classification rule into a flow rule with one action. The user's masks decide what
// is matched: an address, port or service field with a zero mask is left out. The caller owns the
// result and releases it with ethtool_rx_flow_rule_destroy. Failure is reported as an ERR_PTR, so
// a test for null does not find it.
ethtool_rx_flow_rule *ethtool_rx_flow_rule_create(const ethtool_rx_flow_spec_input *input)
{
    const ethtool_rx_flow_spec *fs = input->fs;
    auto *flow = static_cast<ethtool_rx_flow_rule *>(
        kzalloc(sizeof(ethtool_rx_flow_rule) + sizeof(ethtool_rx_flow_match), GFP_KERNEL));
    if (!flow)
        return ERR_PTR<ethtool_rx_flow_rule>(-ENOMEM);
    // One action.
    flow->rule = flow_rule_alloc(1);
    if (!flow->rule) {
        kfree(flow);
        return ERR_PTR<ethtool_rx_flow_rule>(-ENOMEM);
    }
    // priv is the room that the allocation above added behind the struct. It was zeroed there, so
    // keys and masks not set below match anything.
    auto *match = reinterpret_cast<ethtool_rx_flow_match *>(flow->priv);
    flow->rule->match.dissector = &match->dissector;
    flow->rule->match.mask = &match->mask;
    flow->rule->match.key = &match->key;
    // The protocol has to match exactly by default; the Ethernet case replaces this mask with the
    // user's.
    match->mask.basic.n_proto = to_be16(0xffff);

    switch (fs->flow_type & ~(FLOW_EXT | FLOW_MAC_EXT | FLOW_RSS)) {
    case TCP_V4_FLOW:
    case UDP_V4_FLOW: {
        rx_tcpip4_spec v4_spec, v4_m_spec;
        memcpy(&v4_spec, fs->h_u, sizeof(v4_spec));
        memcpy(&v4_m_spec, fs->m_u, sizeof(v4_m_spec));
        match->key.basic.n_proto = to_be16(0x0800);
        if (v4_m_spec.ip4src) {
            match->key.ipv4.src = v4_spec.ip4src;
            match->mask.ipv4.src = v4_m_spec.ip4src;
        }
        if (v4_m_spec.ip4dst) {
            match->key.ipv4.dst = v4_spec.ip4dst;
            match->mask.ipv4.dst = v4_m_spec.ip4dst;
        }
        // Both addresses share one key, which is marked if either has a mask. With a source mask
        // alone, the destination mask stays 0 and matches any address.
        if (v4_m_spec.ip4src || v4_m_spec.ip4dst)
            use_key(match, FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(ethtool_rx_flow_key, ipv4));
        if (v4_m_spec.psrc) {
            match->key.tp.src = v4_spec.psrc;
            match->mask.tp.src = v4_m_spec.psrc;
        }
        if (v4_m_spec.pdst) {
            match->key.tp.dst = v4_spec.pdst;
            match->mask.tp.dst = v4_m_spec.pdst;
        }
        if (v4_m_spec.psrc || v4_m_spec.pdst)
            use_key(match, FLOW_DISSECTOR_KEY_PORTS, offsetof(ethtool_rx_flow_key, tp));
        if (v4_m_spec.tos) {
            match->key.ip.tos = v4_spec.tos;
            match->mask.ip.tos = v4_m_spec.tos;
            use_key(match, FLOW_DISSECTOR_KEY_IP, offsetof(ethtool_rx_flow_key, ip));
        }
        break;
    }
    case TCP_V6_FLOW:
    case UDP_V6_FLOW: {
        rx_tcpip6_spec v6_spec, v6_m_spec;
        memcpy(&v6_spec, fs->h_u, sizeof(v6_spec));
        memcpy(&v6_m_spec, fs->m_u, sizeof(v6_m_spec));
        match->key.basic.n_proto = to_be16(0x86dd);
        // A single set bit anywhere in the 16 mask bytes is enough for the address to take part,
        // so prefixes work as well as full addresses.
        bool src = !all_zero(v6_m_spec.ip6src, 16), dst = !all_zero(v6_m_spec.ip6dst, 16);
        if (src) {
            memcpy(&match->key.ipv6.src, v6_spec.ip6src, 16);
            memcpy(&match->mask.ipv6.src, v6_m_spec.ip6src, 16);
        }
        if (dst) {
            memcpy(&match->key.ipv6.dst, v6_spec.ip6dst, 16);
            memcpy(&match->mask.ipv6.dst, v6_m_spec.ip6dst, 16);
        }
        if (src || dst)
            use_key(match, FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(ethtool_rx_flow_key, ipv6));
        if (v6_m_spec.psrc) {
            match->key.tp.src = v6_spec.psrc;
            match->mask.tp.src = v6_m_spec.psrc;
        }
        if (v6_m_spec.pdst) {
            match->key.tp.dst = v6_spec.pdst;
            match->mask.tp.dst = v6_m_spec.pdst;
        }
        if (v6_m_spec.psrc || v6_m_spec.pdst)
            use_key(match, FLOW_DISSECTOR_KEY_PORTS, offsetof(ethtool_rx_flow_key, tp));
        if (v6_m_spec.tclass) {
            // The traffic class of IPv6 uses the same key member as the type of service of IPv4.
            match->key.ip.tos = v6_spec.tclass;
            match->mask.ip.tos = v6_m_spec.tclass;
            use_key(match, FLOW_DISSECTOR_KEY_IP, offsetof(ethtool_rx_flow_key, ip));
        }
        break;
    }
    case ETHER_FLOW: {
        rx_ether_spec ether_spec, ether_m_spec;
        memcpy(&ether_spec, fs->h_u, sizeof(ether_spec));
        memcpy(&ether_m_spec, fs->m_u, sizeof(ether_m_spec));
        bool src = !all_zero(ether_m_spec.h_source, 6), dst = !all_zero(ether_m_spec.h_dest, 6);
        if (src) {
            memcpy(match->key.eth_addrs.src, ether_spec.h_source, 6);
            memcpy(match->mask.eth_addrs.src, ether_m_spec.h_source, 6);
        }
        if (dst) {
            memcpy(match->key.eth_addrs.dst, ether_spec.h_dest, 6);
            memcpy(match->mask.eth_addrs.dst, ether_m_spec.h_dest, 6);
        }
        if (src || dst)
            use_key(match, FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(ethtool_rx_flow_key, eth_addrs));
        // Here the protocol comes from the user and not from the flow type; a mask of 0 accepts
        // any protocol.
        match->key.basic.n_proto = ether_spec.h_proto;
        match->mask.basic.n_proto = ether_m_spec.h_proto;
        break;
    }
    default:
        // flow->rule has been allocated by now, so both objects have to be released.
        ethtool_rx_flow_rule_destroy(flow);
        return ERR_PTR<ethtool_rx_flow_rule>(-EINVAL);
    }

    switch (fs->flow_type & ~(FLOW_EXT | FLOW_MAC_EXT | FLOW_RSS)) {
    case TCP_V4_FLOW:
    case TCP_V6_FLOW:
        // 6 is the IP protocol number of TCP and 17, below, that of UDP. The Ethernet type sets
        // neither value nor mask, so it matches any transport protocol.
        match->key.basic.ip_proto = 6;
        match->mask.basic.ip_proto = 0xff;
        break;
    case UDP_V4_FLOW:
    case UDP_V6_FLOW:
        match->key.basic.ip_proto = 17;
        match->mask.basic.ip_proto = 0xff;
        break;
    default:
        break;
    }
    // Marked for each type that gets this far, since all the cases above have set the protocol
    // member.
    use_key(match, FLOW_DISSECTOR_KEY_BASIC, offsetof(ethtool_rx_flow_key, basic));

    rx_flow_ext ext, m_ext;
    memcpy(&ext, fs->h_ext, sizeof(ext));
    memcpy(&m_ext, fs->m_ext, sizeof(m_ext));
    if (fs->flow_type & FLOW_EXT) {
        // The tag: the id (low 12 bits) and the priority (top 3 bits).
        u16 tci = be16_to_cpu(ext.vlan_tci), m_tci = be16_to_cpu(m_ext.vlan_tci);
        if (m_tci) {
            // 0xefff leaves out bit 12, which belongs to neither part. A tag of 0x7064 becomes
            // 0x6064: priority 3 and id 100.
            match->key.vlan.vlan_id_prio = tci & 0xefff;
            match->mask.vlan.vlan_id_prio = m_tci & 0xefff;
            match->key.vlan.vlan_tpid = to_be16(0x8100);
            match->mask.vlan.vlan_tpid = to_be16(0xffff);
            use_key(match, FLOW_DISSECTOR_KEY_VLAN, offsetof(ethtool_rx_flow_key, vlan));
        }
    }
    if (fs->flow_type & FLOW_MAC_EXT) {
        // Runs after the switch on the type, so for an Ethernet rule it replaces the destination
        // address and mask taken there.
        memcpy(match->key.eth_addrs.dst, ext.h_dest, 6);
        memcpy(match->mask.eth_addrs.dst, m_ext.h_dest, 6);
        use_key(match, FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(ethtool_rx_flow_key, eth_addrs));
    }

    flow_action_entry *act = &flow->rule->action.entries[0];
    // Two reserved values stand for dropping and waking; any other cookie is taken apart as a
    // queue.
    switch (fs->ring_cookie) {
    case RX_CLS_FLOW_DISC:
        act->id = FLOW_ACTION_DROP;
        break;
    case RX_CLS_FLOW_WAKE:
        act->id = FLOW_ACTION_WAKE;
        break;
    default:
        act->id = FLOW_ACTION_QUEUE;
        if (fs->flow_type & FLOW_RSS)
            act->queue.ctx = input->rss_ctx;
        // The cookie holds the queue index in its low 32 bits and the virtual function in a field
        // above them.
        act->queue.vf = u8((fs->ring_cookie & ETHTOOL_RX_FLOW_SPEC_RING_VF) >> ETHTOOL_RX_FLOW_SPEC_RING_VF_OFF);
        act->queue.index = u32(fs->ring_cookie & 0xffffffffull);
        break;
    }
    return flow;
}

// Reads flow->rule, so it must not be given the ERR_PTR of a failed creation. The match block goes
// away with flow, of which it is a part.
void ethtool_rx_flow_rule_destroy(ethtool_rx_flow_rule *flow)
{
    kfree(flow->rule);
    kfree(flow);
}

// ---- virtual devices ----------------------------------------------------------------------------

bool ethtool_virtdev_validate_cmd(const ethtool_link_ksettings *cmd)
{
    // Clears in a copy the members a caller may set and compares the rest with an otherwise empty
    // record, so any other non-zero member makes the check fail.
    ethtool_link_settings diff1 = cmd->base;
    ethtool_link_settings diff2 = {};
    // Everything but command, speed, duplex and word count must be clear; the port may say
    // "other".
    diff1.cmd = 0;
    diff1.speed = 0;
    diff1.duplex = 0;
    diff1.link_mode_masks_nwords = 0;
    // The comparison requires exactly this port value; a port of 0 does not pass.
    diff2.port = 0xff;
    return !memcmp(&diff1, &diff2, sizeof(diff1)) && all_zero(cmd->link_modes.supported, LINK_MASK_BYTES) &&
           all_zero(cmd->link_modes.advertising, LINK_MASK_BYTES);
}

// The device's speed and duplex are written after both checks have passed, so a refused request
// leaves them as they were.
int ethtool_virtdev_set_link_ksettings(net_device *, const ethtool_link_ksettings *cmd, u32 *dev_speed,
                                       u8 *dev_duplex)
{
    u32 speed = cmd->base.speed;
    u8 duplex = cmd->base.duplex;
    if (!ethtool_virtdev_validate_cmd(cmd))
        return -EINVAL;
    // Read as a signed number, -1 is allowed and anything below it is not: 0 to 0x7fffffff and
    // 0xffffffff pass, 0x80000000 to 0xfffffffe are refused.
    if (s32(speed) < -1 || (duplex != DUPLEX_HALF && duplex != DUPLEX_FULL && duplex != DUPLEX_UNKNOWN))
        return -EINVAL;
    *dev_speed = speed;
    *dev_duplex = duplex;
    return 0;
}

} // namespace vorel

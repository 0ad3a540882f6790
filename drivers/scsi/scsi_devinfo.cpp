// The device-information list: vendor and model strings mapped to behaviour flags, from the
// built-in table, the "scsi_mod.dev_flags" parameter and /proc/scsi/device_info.
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/kstrtox.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

#include "scsi_devinfo.h"
#include "scsi_priv.h"

namespace vorel {

namespace {

// Keeps keyed tables of vendor and model patterns and answers which behaviour flags apply to a
// device. scsi_init_devinfo creates the global table, adds the entries of the module parameter,
// appends the built-in rows and creates the proc file, whose writes go through the same string
// parser as the parameter. Each add ends in scsi_dev_info_list_add_keyed, which looks the table up
// by key, so a table must exist before its first entry. A lookup walks one table from the head and
// takes the first match; entries from strings go to the head and built-in rows to the tail, so the
// strings win.
struct scsi_dev_info_row {
    const char *vendor;
    const char *model;
    u64 flags;
};

// The built-in device-information table: vendor, model, flags.
static constexpr scsi_dev_info_row scsi_static_device_list[] = {
    {"Aashima", "IMAGERY 2400SP", 0x1ull},
    {"CHINON", "CD-ROM CDS-431", 0x1ull},
    {"CHINON", "CD-ROM CDS-535", 0x1ull},
    {"DENON", "DRD-25X", 0x1ull},
    {"HITACHI", "DK312C", 0x1ull},
    {"HITACHI", "DK314C", 0x1ull},
    {"IBM", "2104-DU3", 0x1ull},
    {"IBM", "2104-TU3", 0x1ull},
    {"IMS", "CDD521/10", 0x1ull},
    {"MAXTOR", "XT-3280", 0x1ull},
    {"MAXTOR", "XT-4380S", 0x1ull},
    {"MAXTOR", "MXT-1240S", 0x1ull},
    {"MAXTOR", "XT-4170S", 0x1ull},
    {"MAXTOR", "XT-8760S", 0x1ull},
    {"MEDIAVIS", "RENO CD-ROMX2A", 0x1ull},
    {"MICROTEK", "ScanMakerIII", 0x1ull},
    {"NEC", "CD-ROM DRIVE:841", 0x1ull},
    {"PHILIPS", "PCA80SC", 0x1ull},
    {"RODIME", "RO3000S", 0x1ull},
    {"SUN", "SENA", 0x1ull},
    {"SANYO", "CRD-250S", 0x1ull},
    {"SEAGATE", "ST157N", 0x1ull},
    {"SEAGATE", "ST296", 0x1ull},
    {"SEAGATE", "ST1581", 0x1ull},
    {"SONY", "CD-ROM CDU-541", 0x1ull},
    {"SONY", "CD-ROM CDU-55S", 0x1ull},
    {"SONY", "CD-ROM CDU-561", 0x1ull},
    {"SONY", "CD-ROM CDU-8012", 0x1ull},
    {"TANDBERG", "TDC 3600", 0x1ull},
    {"TEAC", "CD-R55S", 0x1ull},
    {"TEAC", "CD-ROM", 0x1ull},
    {"TEAC", "MT-2ST/45S2-27", 0x1ull},
    {"HP", "C1750A", 0x1ull},
    {"HP", "C1790A", 0x1ull},
    {"HP", "C2500A", 0x1ull},
    {"MEDIAVIS", "CDR-H93MV", 0x1ull},
    {"MICROTEK", "ScanMaker II", 0x1ull},
    {"MITSUMI", "CD-R CR-2201CS", 0x1ull},
    {"NEC", "D3856", 0x1ull},
    {"QUANTUM", "LPS525S", 0x1ull},
    {"QUANTUM", "PD1225S", 0x1ull},
    {"QUANTUM", "FIREBALL ST4.3S", 0x1ull},
    {"RELISYS", "Scorpio", 0x1ull},
    {"SANKYO", "CP525", 0x1ull},
    {"YAMAHA", "CDR100", 0x1ull},
    {"YAMAHA", "CDR102", 0x1ull},
    {"YAMAHA", "CRW8424S", 0x1ull},
    {"YAMAHA", "CRW6416S", 0x1ull},
    {"", "Scanner", 0x1ull},
    {"Traxdata", "CDR4120", 0x1ull},
    {"SONY", "SDT-5000", 0x200000ull},
    {"WangDAT", "Model 2600", 0x200000ull},
    {"WangDAT", "Model 3200", 0x200000ull},
    {"WangDAT", "Model 1300", 0x200000ull},
    {"TEXEL", "CD-ROM", 0x5ull},
    {"transtec", "T5008", 0x40000ull},
    {"BROWNIE", "1200U3P", 0x40000ull},
    {"BROWNIE", "1600U3P", 0x40000ull},
    {"easyRAID", "16P", 0x40000ull},
    {"easyRAID", "X6P", 0x40000ull},
    {"easyRAID", "F8", 0x40000ull},
    {"HP", "C5713A", 0x40000ull},
    {"Tornado-", "F4", 0x40000ull},
    {"WDC WD25", "00JB-00FUA0", 0x40000ull},
    {"3PARdata", "VV", 0x20000ull},
    {"HITACHI", "DF400", 0x20000ull},
    {"HITACHI", "DF500", 0x20000ull},
    {"HITACHI", "DISK-SUBSYSTEM", 0x20000ull},
    {"HP", "DISK-SUBSYSTEM", 0x20000ull},
    {"MYLEX", "DACARMRB", 0x20000ull},
    {"NEC", "iStorage", 0x20000ull},
    {"SGI", "TP9100", 0x20000ull},
    {"ADAPTEC", "AACRAID", 0x2ull},
    {"ADAPTEC", "Adaptec 5400S", 0x2ull},
    {"AFT PRO", "-IX CF", 0x2ull},
    {"COMPAQ", "CR3500", 0x2ull},
    {"DELL", "PERCRAID", 0x2ull},
    {"HP", "NetRAID-4M", 0x2ull},
    {"HP", "C1557A", 0x2ull},
    {"IBM", "AuSaV1S2", 0x2ull},
    {"Medion", "Flash XL  MMC/SD", 0x2ull},
    {"MegaRAID", "LD", 0x2ull},
    {"nCipher", "Fastness Crypto", 0x2ull},
    {"SanDisk", "ImageMate CF-SD1", 0x2ull},
    {"SONY", "TSL", 0x2ull},
    {"AIX", "VDASD", 0x10002000ull},
    {"BELKIN", "USB 2 HS-CF", 0x402ull},
    {"CBOX3", "USB Storage-SMC", 0x402ull},
    {"Generic", "USB SD Reader", 0x402ull},
    {"Generic", "USB Storage-SMC", 0x402ull},
    {"USB2.0", "SMARTMEDIA/XD", 0x402ull},
    {"CANON", "IPUBJD", 0x40ull},
    {"CMD", "CRA-7280", 0x40ull},
    {"CNSI", "G7324", 0x40ull},
    {"CNSi", "G8324", 0x40ull},
    {"DDN", "SAN DataDirector", 0x40ull},
    {"DELL", "PV660F", 0x40ull},
    {"DELL", "PV660F   PSEUDO", 0x40ull},
    {"DELL", "PSEUDO DEVICE .", 0x40ull},
    {"DELL", "PV530F", 0x40ull},
    {"DGC", "RAID", 0x40ull},
    {"DGC", "DISK", 0x40ull},
    {"Promise", "VTrak E310f", 0x20000040ull},
    {"Promise", "VTrak E610f", 0x20000040ull},
    {"Promise", "", 0x40ull},
    {"SGI", "RAID3", 0x40ull},
    {"SGI", "RAID5", 0x40ull},
    {"SUN", "T300", 0x40ull},
    {"SUN", "T4", 0x40ull},
    {"Zzyzx", "RocketStor 500S", 0x40ull},
    {"Zzyzx", "RocketStor 2000", 0x40ull},
    {"COMPAQ", "ARRAY CONTROLLER", 0x820240ull},
    {"COMPAQ", "LOGICAL VOLUME", 0x800002ull},
    {"COMPAQ", "MSA1000", 0x1040ull},
    {"COMPAQ", "MSA1000 VOLUME", 0x1040ull},
    {"COMPAQ", "HSV110", 0x21000ull},
    {"DEC", "HSG80", 0x21000ull},
    {"HP", "HSV100", 0x21000ull},
    {"EMC", "Invista", 0x240ull},
    {"FSC", "CentricStor", 0x240ull},
    {"HP", "A6189A", 0x240ull},
    {"IBM", "ProFibre 4000R", 0x240ull},
    {"XYRATEX", "RS", 0x240ull},
    {"EMC", "SYMMETRIX", 0x100020240ull},
    {"EMULEX", "MD21/S2     ESDI", 0x10ull},
    {"FUJITSU", "ETERNUS_DXM", 0x200000000ull},
    {"Generic", "Ultra HS-SD/MMC", 0xc00ull},
    {"HITACHI", "HUS1530", 0x2000000ull},
    {"HITACHI", "OPEN-", 0x10020000ull},
    {"HP", "OPEN-", 0x10020000ull},
    {"HPE", "OPEN-", 0x10020000ull},
    {"HP", "C3323-300", 0x20ull},
    {"MICROP", "4110", 0x20ull},
    {"QUANTUM", "XP34301", 0x20ull},
    {"SEAGATE", "ST34555N", 0x20ull},
    {"SEAGATE", "ST3390N", 0x20ull},
    {"IBM", "2076", 0x2000ull},
    {"IBM", "2105", 0x400000ull},
    {"ST650211", "CF", 0x400000ull},
    {"iomega", "jaz 1GB", 0x21ull},
    {"IOMEGA", "ZIP", 0x400000021ull},
    {"IOMEGA", "Io20S         *F", 0x8ull},
    {"INSITE", "Floptical   F*8I", 0x8ull},
    {"INSITE", "I325VM", 0x8ull},
    {"Intel", "Multi-Flex", 0x20000000ull},
    {"iRiver", "iFP Mass Driver", 0x80400ull},
    {"MATSHITA", "DMC-LC5", 0x80400ull},
    {"MATSHITA", "DMC-LC40", 0x80400ull},
    {"LASOUND", "CDX7405", 0x90ull},
    {"REGAL", "CDC-4X", 0x90ull},
    {"Marvell", "Console", 0x4000000ull},
    {"Marvell", "91xx Config", 0x4000000ull},
    {"QEMU", "QEMU CD-ROM", 0x4000000ull},
    {"SEAGATE", "ST900MM0006", 0x4000000ull},
    {"SKhynix", "H28U74301AMR", 0x4000000ull},
    {"MATSHITA", "PD-1", 0x12ull},
    {"NAKAMICH", "MJ-4.8S", 0x12ull},
    {"NAKAMICH", "MJ-5.16S", 0x12ull},
    {"NEC", "PD-1 ODX654P", 0x12ull},
    {"NRC", "MBR-7", 0x12ull},
    {"NRC", "MBR-7.4", 0x12ull},
    {"PIONEER", "CD-ROM DRM-600", 0x12ull},
    {"PIONEER", "CD-ROM DRM-602X", 0x12ull},
    {"PIONEER", "CD-ROM DRM-604X", 0x12ull},
    {"PIONEER", "CD-ROM DRM-624X", 0x12ull},
    {"MSFT", "Virtual HD", 0x60000000ull},
    {"QNAP", "iSCSI Storage", 0x40000000ull},
    {"SYNOLOGY", "iSCSI Storage", 0x40000000ull},
    {"SGI", "Universal Xport", 0x100000ull},
    {"IBM", "Universal Xport", 0x100000ull},
    {"SUN", "Universal Xport", 0x100000ull},
    {"DELL", "Universal Xport", 0x100000ull},
    {"STK", "Universal Xport", 0x100000ull},
    {"NETAPP", "Universal Xport", 0x100000ull},
    {"LSI", "Universal Xport", 0x100000ull},
    {"ENGENIO", "Universal Xport", 0x100000ull},
    {"LENOVO", "Universal Xport", 0x100000ull},
    {"FUJITSU", "Universal Xport", 0x100000ull},
    {"SanDisk", "Cruzer Blade", 0x10000400ull},
    {"SMSC", "USB 2 HS-CF", 0x440ull},
    {"SONY", "CD-ROM CDU-8001", 0x4ull},
    {"TOSHIBA", "CDROM", 0x100ull},
    {"TOSHIBA", "CD-ROM", 0x100ull},
};

// One pattern in a table. The two name fields have a fixed width and hold no terminator when a
// name fills them, so they must be read with a bound, as strnlen and "%.8s" do.
struct scsi_dev_info_list {
    list_head dev_info_list;
    char vendor[8];
    char model[16];
    u64 flags;
    // Chooses the matching rule in scsi_dev_info_list_find. Nonzero: zero-filled names, trimmed
    // input, model taken as a prefix. Zero: space-filled names compared over all 8 and 16 bytes.
    unsigned compatible;
};

// A table owns the entries linked on it; scsi_dev_info_remove_list frees them with it. Keys are
// unique among the tables, because scsi_dev_info_add_list refuses a second one with -EEXIST.
struct scsi_dev_info_list_table {
    list_head node;
    list_head entries;
    // Kept as a pointer, not copied, so the string must outlive the table. The global table has
    // none.
    const char *name;
    int key;
};

constinit LIST_HEAD(scsi_dev_info_lists);

// Indexed by bit number, so the order must follow the BLIST_ constants: index 17 is "REPORTLUN2"
// because BLIST_REPORTLUN2 is 1 << 17. The null slots 14, 15, 16, 24 and 27 are the bits below 35
// in __BLIST_UNUSED_MASK. A new flag has to change the constant, the mask and this table together.
const char *const blist_flag_names[35] = {
    "NOLUN", "FORCELUN", "BORKEN", "KEY", "SINGLELUN", "NOTQ", "SPARSELUN", "MAX5LUN", "ISROM", "LARGELUN",
    "INQUIRY_36", "IGN_MEDIA_CHANGE", "NOSTARTONADD", "NO_VPD_SIZE", nullptr, nullptr, nullptr, "REPORTLUN2",
    "NOREPORTLUN", "NOT_LOCKABLE", "NO_ULD_ATTACH", "SELECT_NO_ATN", "RETRY_HWERROR", "MAX_512", nullptr, "NO_DIF",
    "SKIP_VPD_PAGES", nullptr, "TRY_VPD_PAGES", "NO_RSOC", "MAX_1024", "UNMAP_LIMIT_WS", "RETRY_ITF",
    "RETRY_ASC_C1", "SKIP_IO_HINTS",
};

constexpr size_t SCSI_DEV_FLAGS_LEN = 256;
constinit char scsi_dev_flags[SCSI_DEV_FLAGS_LEN] = "";
// Couples the buffer with its size, so that param_ops_string knows how much it may store.
constinit kparam_string scsi_dev_flags_kps = {SCSI_DEV_FLAGS_LEN, scsi_dev_flags};

// Reports an unknown key as ERR_PTR(-EINVAL) and never as null, so callers must test with IS_ERR.
scsi_dev_info_list_table *scsi_devinfo_lookup_by_key(int key)
{
    for (auto *devinfo_table : list_entries(&scsi_dev_info_lists, &scsi_dev_info_list_table::node)) {
        if (devinfo_table->key == key)
            return devinfo_table;
    }
    return ERR_PTR<scsi_dev_info_list_table>(-EINVAL);
}

// Copies a name into a field: zero-filled for built-in rows, space-filled for the others.
void scsi_strcpy_devinfo(const char *name, char *to, size_t to_length, const char *from, bool compatible)
{
    size_t from_length = strlen(from);
    // An overlong name is cut with a warning, not refused: a vendor of 10 characters still gives
    // an entry, which then matches on its first 8.
    if (from_length > to_length) {
        printk(KERN_WARNING "%s: %s string '%s' is too long\n", "scsi_strcpy_devinfo", name, from);
        from_length = to_length;
    }
    memcpy(to, from, from_length);
    // The fill has to suit the later comparison. "SONY" in an 8-byte vendor field becomes "SONY"
    // plus four spaces for an exact compare with the device's padded field, or plus four zero
    // bytes so that strnlen gives 4. A name that fills the field leaves nothing to fill.
    memset(&to[from_length], compatible ? 0 : ' ', to_length - from_length);
}

int scsi_dev_info_list_add(int compatible, const char *vendor, const char *model, const char *strflags, u64 flags)
{
    return scsi_dev_info_list_add_keyed(compatible, vendor, model, strflags, flags, SCSI_DEVINFO_GLOBAL);
}

// Adds "vendor:model:flags" entries separated by commas; stops at the first bad one.
int scsi_dev_info_list_add_str(char *dev_list)
{
    char *vendor, *model, *strflags, *next;
    char *next_check;
    int res = 0;
    next = dev_list;
    // With an opening quote, the quote also becomes a separator for the flags. The closing quote
    // is then cut off the last number, and the empty rest after it ends the loop below.
    if (next && next[0] == '"') {
        // Ignore both the leading and trailing quote.
        next++;
        next_check = const_cast<char *>(",\"");
    } else {
        next_check = const_cast<char *>(",");
    }
    // For HP:C5713A:0x40000,DELL:PV660F:0x40 the first round takes "HP" and "C5713A" up to the
    // colons and "0x40000" up to the comma, leaving "DELL:PV660F:0x40" for the second. After the
    // last entry next is null, strsep returns null and the loop ends. strsep writes terminators
    // into dev_list, so the caller must pass a buffer that may be changed.
    for (vendor = strsep(&next, ":"); vendor && vendor[0] != '\0' && res == 0; vendor = strsep(&next, ":")) {
        strflags = nullptr;
        model = strsep(&next, ":");
        if (model)
            strflags = strsep(&next, next_check);
        if (!model || !strflags) {
            printk(KERN_ERR "%s: bad dev info string '%s' '%s' '%s'\n", "scsi_dev_info_list_add_str", vendor,
                   model ? model : "", strflags ? strflags : "");
            // Ends the loop through its res test. Entries added before the bad one stay in the
            // table.
            res = -EINVAL;
        } else {
            // The flags argument of 0 is only a placeholder, since the number parsed from strflags
            // replaces it.
            res = scsi_dev_info_list_add(0, vendor, model, strflags, 0);
        }
    }
    return res;
}

// The device's name trimmed of leading and trailing spaces.
void trim_field(const u8 *in, size_t max, const char **out, size_t *len)
{
    // A field of nothing but spaces gives length 0: start runs up to max, and the second loop
    // stops at once because end equals start.
    size_t start = 0, end = max;
    while (start < max && in[start] == ' ')
        start++;
    while (end > start && in[end - 1] == ' ')
        end--;
    *out = reinterpret_cast<const char *>(in + start);
    *len = end - start;
}

// Returns the first matching entry, or null when none matches or the key has no table. The vendor
// and model arguments must point at full 8- and 16-byte fields; they need no terminator.
scsi_dev_info_list *scsi_dev_info_list_find(const u8 *vendor, const u8 *model, int key)
{
    scsi_dev_info_list_table *devinfo_table = scsi_devinfo_lookup_by_key(key);
    if (IS_ERR(devinfo_table))
        return nullptr;
    const char *vskip, *mskip;
    size_t vmax, mmax;
    // Only the built-in rows use the trimmed copies. A vendor field "HP" padded with six spaces
    // has vmax 2, which equals the stored length of a zero-filled "HP".
    trim_field(vendor, 8, &vskip, &vmax);
    trim_field(model, 16, &mskip, &mmax);
    for (auto *devinfo : list_entries(&devinfo_table->entries, &scsi_dev_info_list::dev_info_list)) {
        if (devinfo->compatible) {
            // Built-in names: the vendor in full, the model as a prefix.
            if (vmax != strnlen(devinfo->vendor, sizeof devinfo->vendor) || memcmp(devinfo->vendor, vskip, vmax))
                continue;
            // The built-in model "OPEN-" has mlen 5, so it matches any model of that vendor that
            // starts with it, such as "OPEN-V". The mmax test comes first so that a shorter model
            // is not compared beyond its trimmed end.
            size_t mlen = strnlen(devinfo->model, sizeof devinfo->model);
            if (mmax < mlen || memcmp(devinfo->model, mskip, mlen))
                continue;
            return devinfo;
        }
        // Entries from strings are compared with the raw, untrimmed fields, so the model must
        // agree in all 16 bytes and a prefix is not enough.
        if (!memcmp(devinfo->vendor, vendor, sizeof devinfo->vendor) &&
            !memcmp(devinfo->model, model, sizeof devinfo->model))
            return devinfo;
    }
    return nullptr;
}

// Used by scsi_get_device_flags_keyed for a device that has no match in the global table and no
// flags of its own.
u64 scsi_default_dev_flags;

int proc_scsi_devinfo_show(seq_file *m, void *)
{
    for (auto *devinfo_table : list_entries(&scsi_dev_info_lists, &scsi_dev_info_list_table::node)) {
        bool first = true;
        for (auto *devinfo : list_entries(&devinfo_table->entries, &scsi_dev_info_list::dev_info_list)) {
            // The heading is printed with the first entry, so an empty table shows nothing at all,
            // and a table without a name lists its entries without a heading.
            if (first && devinfo_table->name)
                seq_printf(m, "[%s]:\n", devinfo_table->name);
            first = false;
            // The precisions 8 and 16 stop the print at the field's end when the name has no
            // terminator.
            seq_printf(m, "'%.8s' '%.16s' 0x%llx\n", devinfo->vendor, devinfo->model,
                       (unsigned long long)devinfo->flags);
        }
    }
    return 0;
}

int proc_scsi_devinfo_open(inode *inode, file *f) { return single_open(f, proc_scsi_devinfo_show, nullptr); }

ssize_t proc_scsi_devinfo_write(file *, const char *buf, size_t length, loff_t *)
{
    char *buffer;
    ssize_t err = scsi_proc_copy_text(buf, length, &buffer);
    if (err)
        return err;
    // A row that does not parse adds nothing and fails the write (the message says why).
    err = scsi_dev_info_list_add_str(buffer);
    if (!err)
        err = ssize_t(length);
    // The text can go on success as well as on failure, because the entries hold copies of the
    // names and numbers.
    kfree(buffer);
    return err;
}

const proc_ops scsi_devinfo_proc_ops = {
    .open = proc_scsi_devinfo_open,
    .read_iter = seq_read_iter,
    .write = proc_scsi_devinfo_write,
    .lseek = seq_lseek,
    .release = single_release,
};

} // namespace

module_param_cb("scsi_mod.", dev_flags, &param_ops_string, &scsi_dev_flags_kps, 0644);
module_param_named("scsi_mod.", default_dev_flags, scsi_default_dev_flags, ullong, 0644);

// Returns null both for an undefined bit such as 14 and for any bit from 35 up, so a caller can
// loop over bit numbers without knowing the table's size.
const char *scsi_devinfo_flag_name(unsigned bit) { return bit < 35 ? blist_flag_names[bit] : nullptr; }

// Adds one entry to the table with this key. A non-null strflags is parsed and replaces the flags
// argument; otherwise flags is used as given. The names are copied. Returns 0 or a negative error,
// and on an error the table is unchanged.
int scsi_dev_info_list_add_keyed(int compatible, const char *vendor, const char *model, const char *strflags,
                                 u64 flags, unsigned key)
{
    scsi_dev_info_list_table *devinfo_table = scsi_devinfo_lookup_by_key(int(key));
    if (IS_ERR(devinfo_table))
        return int(PTR_ERR(devinfo_table));
    // The memory is not zeroed, so each field must be set before the entry is linked. The two name
    // copies below fill their fields to the last byte.
    auto *devinfo = static_cast<scsi_dev_info_list *>(kmalloc(sizeof(scsi_dev_info_list), GFP_KERNEL));
    if (!devinfo) {
        printk(KERN_ERR "%s: no memory\n", "scsi_dev_info_list_add_keyed");
        return -ENOMEM;
    }
    scsi_strcpy_devinfo("vendor", devinfo->vendor, sizeof devinfo->vendor, vendor, compatible);
    scsi_strcpy_devinfo("model", devinfo->model, sizeof devinfo->model, model, compatible);
    if (strflags) {
        unsigned long long val;
        // Base 0 takes the base from the prefix, so "0x40" and "64" give the same flags. A string
        // that does not parse frees the entry, which is not linked yet.
        int ret = kstrtoull(strflags, 0, &val);
        if (ret) {
            kfree(devinfo);
            return ret;
        }
        flags = val;
    }
    // Refuses bits without a meaning, for example 0x4000 (bit 14) or anything from bit 35 up.
    // Built-in rows pass this test too, so a bad row there would make scsi_init_devinfo fail.
    if (flags & __BLIST_UNUSED_MASK) {
        printk(KERN_ERR "scsi_devinfo (%s:%s): unsupported flags 0x%llx", vendor, model,
               (unsigned long long)(flags & __BLIST_UNUSED_MASK));
        kfree(devinfo);
        return -EINVAL;
    }
    devinfo->flags = flags;
    devinfo->compatible = unsigned(compatible);
    // The tail keeps the built-in rows in table order, so of two rows that both match, the earlier
    // wins. The head lets a newer entry override older ones and the built-in rows, also when it is
    // written through proc long after start-up.
    if (compatible)
        list_add_tail(&devinfo->dev_info_list, &devinfo_table->entries);
    else
        list_add(&devinfo->dev_info_list, &devinfo_table->entries);
    return 0;
}

u64 scsi_get_device_flags_keyed(scsi_device *sdev, const u8 *vendor, const u8 *model, unsigned key)
{
    scsi_dev_info_list *devinfo = scsi_dev_info_list_find(vendor, model, int(key));
    if (devinfo)
        return devinfo->flags;
    // The fallbacks below belong to the global table alone; for any other key no match means no
    // flags.
    if (key != SCSI_DEVINFO_GLOBAL)
        return 0;
    // Nothing matched: the device keeps what it had, or gets the default.
    if (sdev->sdev_bflags)
        return sdev->sdev_bflags;
    return scsi_default_dev_flags;
}

u64 scsi_get_device_flags(scsi_device *sdev, const u8 *vendor, const u8 *model)
{
    return scsi_get_device_flags_keyed(sdev, vendor, model, SCSI_DEVINFO_GLOBAL);
}

// Creates an empty table. The lookup comes first because a second table with the same key would
// never be found behind the first.
static int scsi_dev_info_add_list(int key, const char *name)
{
    scsi_dev_info_list_table *devinfo_table = scsi_devinfo_lookup_by_key(key);
    if (!IS_ERR(devinfo_table))
        return -EEXIST;
    devinfo_table = static_cast<scsi_dev_info_list_table *>(kmalloc(sizeof *devinfo_table, GFP_KERNEL));
    if (!devinfo_table)
        return -ENOMEM;
    INIT_LIST_HEAD(&devinfo_table->node);
    INIT_LIST_HEAD(&devinfo_table->entries);
    devinfo_table->name = name;
    devinfo_table->key = key;
    list_add_tail(&devinfo_table->node, &scsi_dev_info_lists);
    return 0;
}

// Unlinks the table before emptying it, then frees the entries and at last the table that holds
// their list head.
static int scsi_dev_info_remove_list(int key)
{
    scsi_dev_info_list_table *devinfo_table = scsi_devinfo_lookup_by_key(key);
    if (IS_ERR(devinfo_table))
        return -EINVAL;
    list_del(&devinfo_table->node);
    while (!list_empty(&devinfo_table->entries)) {
        auto *devinfo = list_entry(devinfo_table->entries.next, &scsi_dev_info_list::dev_info_list);
        list_del(&devinfo->dev_info_list);
        kfree(devinfo);
    }
    kfree(devinfo_table);
    return 0;
}

// Sets up the global table, and on any later error removes it with all entries added so far. The
// first return skips that clean-up because no table was made.
int scsi_init_devinfo()
{
    int error = scsi_dev_info_add_list(SCSI_DEVINFO_GLOBAL, nullptr);
    if (error)
        return error;
    if (scsi_dev_flags[0]) {
        char copy[SCSI_DEV_FLAGS_LEN];
        // Parsing cuts the string apart, so it works on a copy and the parameter still reads back
        // as it was given.
        memcpy(copy, scsi_dev_flags, sizeof copy);
        error = scsi_dev_info_list_add_str(copy);
        if (error)
            goto out;
    }
    // Passes null for strflags, so the row's own number is used, and 1 for compatible, which
    // selects prefix matching and the place at the tail.
    for (const scsi_dev_info_row &row : scsi_static_device_list) {
        error = scsi_dev_info_list_add(1, row.vendor, row.model, nullptr, row.flags);
        if (error)
            goto out;
    }
    if (!proc_create("scsi/device_info", 0444, nullptr, &scsi_devinfo_proc_ops)) {
        error = -ENOMEM;
        goto out;
    }
    return 0;
out:
    scsi_dev_info_remove_list(SCSI_DEVINFO_GLOBAL);
    return error;
}

} // namespace vorel

// The %p extensions for kernel objects, byte for byte: %pK under each kptr_restrict setting,
// context and set of credentials; times and dates (%ptR, %ptT, %ptS with their letters);
// device-tree nodes (%pOF and its modifiers) and firmware nodes (%pfw); and each
// question-mark text.
#include <string>

#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/of.h>
#include <vorel/preempt.h>
#include <vorel/range.h>
#include <vorel/rtc.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/time64.h>
#include <vorel/vsprintf_internal.h>

using namespace vorel;

namespace {

// Formats through the vsnprintf under test and returns the text as a string. Output is cut at 255
// characters without notice, so each expected text has to stay shorter than that.
std::string F(const char *fmt, ...)
{
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vorel::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return buf;
}

void *const kaddr = reinterpret_cast<void *>(0xc0123456);

// Runs with current's credentials replaced by a copy that the caller adjusts.
struct cred_swap {
    // The member initializers read current's pointers before the constructor body installs the
    // copy; otherwise the saved values would be the address of c itself.
    cred c = init_cred;
    const cred *saved_real = current->real_cred;
    const cred *saved = current->cred;
    int saved_restrict = kptr_restrict;
    // Both pointers lead to the same copy, so a change to c shows through either. The object must
    // not be moved or copied while active, since current holds the address of its member.
    cred_swap() { current->cred = current->real_cred = &c; }
    ~cred_swap()
    {
        current->cred = saved;
        current->real_cred = saved_real;
        kptr_restrict = saved_restrict;
    }
};

} // namespace

TEST(pointer_restricted, pK_follows_kptr_restrict_the_context_and_the_credentials)
{
    struct pk_case {
        const char *name;
        int restrict;
        s32 context; // preempt-count offset of the context the directive runs in
        bool syslog;
        bool ids_differ;
        const char *fmt;
        const char *want; // NULL: as plain %p
    };
    static constexpr pk_case cases[] = {
        {"0 prints as plain %p", 0, 0, false, false, "%pK", nullptr},
        {"1 with CAP_SYSLOG shows the address", 1, 0, true, false, "%pK", "c0123456"},
        {"1 without CAP_SYSLOG hides it", 1, 0, false, false, "%pK", "00000000"},
        {"1 with differing ids hides it", 1, 0, true, true, "%pK", "00000000"},
        {"1 in a hard interrupt", 1, HARDIRQ_OFFSET, true, false, "%pK", "pK-error"},
        {"1 serving a softirq", 1, SOFTIRQ_OFFSET, true, false, "%pK", "pK-error"},
        {"1 in an NMI", 1, NMI_OFFSET, true, false, "%pK", "pK-error"},
        {"1 in a hard interrupt, wide", 1, HARDIRQ_OFFSET, true, false, "%12pK|", "    pK-error|"},
        {"2 hides it from everyone", 2, 0, true, false, "%pK", "00000000"},
        {"3 as 2", 3, 0, true, false, "%pK", "00000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh swap for each row starts again from init_cred, so a capability cleared or an id
        // changed by one row does not reach the next.
        cred_swap s;
        if (!c.syslog)
            s.c.cap_effective &= ~(kernel_cap_t(1) << CAP_SYSLOG);
        if (c.ids_differ)
            s.c.euid = 1000;
        kptr_restrict = c.restrict;
        // What plain %p prints depends on the hashing state left by earlier tests, so the row
        // without a fixed text is compared with output taken here, under the same setting.
        std::string plain = F("%p", kaddr);
        // The context is simulated by raising the preempt count just around the formatting. The
        // matching subtraction comes before the check, so a failure is reported from the normal
        // context.
        preempt_count_add(c.context);
        std::string got = F(c.fmt, kaddr);
        preempt_count_sub(c.context);
        EXPECT_EQ(got, c.want ? std::string(c.want) : plain);
    }
    {
        cred_swap s;
        s.c.egid = 5;
        kptr_restrict = 1;
        EXPECT_EQ(F("%pK", kaddr), "00000000") << "a differing group id hides it as well";
    }
}

TEST(pointer_time, times_and_dates_with_their_letters)
{
    time64_t zero = 0, later = 1234567890;
    // The fields run from seconds upwards: 03:04:05 on day 2 of month 0, year 126. Months count
    // from 0 and years from 1900, which gives 2026-01-02.
    rtc_time rtc = {5, 4, 3, 2, 0, 126, 0, 0, 0};
    timespec64 ts = {1, 500000000};
    struct time_case {
        const char *fmt;
        const void *arg;
        const char *want;
    };
    // The letter r prints the stored fields without those corrections, so 1970-01 becomes 0070-00.
    const time_case cases[] = {
        {"%ptT", &zero, "1970-01-01T00:00:00"},
        {"%ptTd", &zero, "1970-01-01"},
        {"%ptTt", &zero, "00:00:00"},
        {"%ptTr", &zero, "0070-00-01T00:00:00"},
        {"%ptTdr", &zero, "0070-00-01"},
        {"%ptTs", &zero, "1970-01-01 00:00:00"},
        {"%ptTdt", &zero, "1970-01-01T00:00:00"},
        {"%ptT", &later, "2009-02-13T23:31:30"},
        {"%ptR", &rtc, "2026-01-02T03:04:05"},
        {"%ptRt", &rtc, "03:04:05"},
        {"%ptRr", &rtc, "0126-00-02T03:04:05"},
        {"%ptS", &ts, "1970-01-01T00:00:01.500000000"},
        {"%ptSp", &ts, "1.500000000"},
        {"%ptSs", &ts, "1970-01-01 00:00:01.500000000"},
        {"%ptX", &zero, "(%pt?)"},
        {"%pt", &zero, "(%pt?)"},
        {"%ptT", nullptr, "(null)"},
        {"%ptR", reinterpret_cast<void *>(16), "(efault)"},
        // The directive ends at the first character that is not a letter or digit.
        {"%ptT: s", &zero, "1970-01-01T00:00:00: s"},
        {"%ptR is", &rtc, "2026-01-02T03:04:05 is"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(F(c.fmt, c.arg), c.want) << c.fmt;
}

namespace {

// / -> soc@d000000 -> serial@d006400 (phandle 5, populated, two compatible strings).
struct small_tree {
    device_node root = {}, soc = {}, serial = {};
    // The two strings lie back to back, each with its own terminator: 25 + 1 + 7 + 1 = 34 bytes,
    // the length given in compat. The rest of the array is zero padding.
    char compat_value[40] = "nintendo,hollywood-serial\0ns16550";
    property compat = {"compatible", 34, compat_value, nullptr, 0};
    small_tree()
    {
        // The ops let a bare fwnode handle be named as a device-tree node, and the list heads are
        // made valid empty lists instead of null pointers.
        for (device_node *n : {&root, &soc, &serial}) {
            n->fwnode.ops = &of_fwnode_ops;
            INIT_LIST_HEAD(&n->fwnode.suppliers);
            INIT_LIST_HEAD(&n->fwnode.consumers);
        }
        root.full_name = "";
        // Each node stores only its own path component; the full path comes from following the
        // parent links up to the root, whose name is empty.
        soc.full_name = "soc@d000000";
        soc.parent = &root;
        root.child = &soc;
        serial.full_name = "serial@d006400";
        serial.name = "serial";
        serial.parent = &soc;
        soc.child = &serial;
        serial.phandle = 5;
        serial.flags = 1ul << OF_POPULATED;
        serial.properties = &compat;
    }
};

} // namespace

TEST(pointer_nodes, device_tree_nodes_by_each_modifier)
{
    small_tree t;
    struct node_case {
        const char *fmt;
        const device_node *np;
        const char *want;
    };
    // Several letters join their parts with a colon, an unknown letter after %pOF falls back to
    // the full path, and a node without a compatible property prints nothing. Width and precision
    // apply to the text: "serial" in width 20 gets 14 spaces.
    const node_case cases[] = {
        {"%pOF", &t.serial, "/soc@d000000/serial@d006400"},
        {"%pOFf", &t.serial, "/soc@d000000/serial@d006400"},
        {"%pOF", &t.soc, "/soc@d000000"},
        {"%pOF", &t.root, "/"},
        {"%pOFn", &t.serial, "serial"},
        {"%pOFp", &t.serial, "5"},
        {"%pOFP", &t.serial, "serial@d006400"},
        {"%pOFP", &t.root, "/"},
        {"%pOFF", &t.serial, "--P-"},
        {"%pOFc", &t.serial, "nintendo,hollywood-serial"},
        {"%pOFC", &t.serial, "\"nintendo,hollywood-serial\",\"ns16550\""},
        {"%pOFc|", &t.soc, "|"},
        {"%pOFC|", &t.soc, "|"},
        {"%pOFfp", &t.serial, "/soc@d000000/serial@d006400:5"},
        {"%pOFnpF", &t.serial, "serial:5:--P-"},
        {"%20pOFn|", &t.serial, "              serial|"},
        {"%-8pOFp|", &t.serial, "5       |"},
        {"%.6pOFc", &t.serial, "ninten"},
        {"%pOFx", &t.serial, "/soc@d000000/serial@d006400"},
        {"%pOx", &t.serial, "(%pO?)"},
        {"%pO", &t.serial, "(%pO?)"},
        {"%pOF", nullptr, "(null)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(F(c.fmt, c.np), c.want) << c.fmt;
    // With all four bits set each position shows its letter; the populated bit alone gave "--P-"
    // above.
    t.serial.flags = (1ul << 1) | (1ul << OF_DETACHED) | (1ul << OF_POPULATED) | (1ul << OF_POPULATED_BUS);
    EXPECT_EQ(F("%pOFF", &t.serial), "DdPB");
}

namespace {

const char *named_fwnode_name(const fwnode_handle *) { return "irqchip@1"; }
// Only get_name is supplied, so this node has no parent to report and its full name equals its own
// name.
constexpr fwnode_operations named_ops = {.get_name = named_fwnode_name};

} // namespace

TEST(pointer_nodes, firmware_nodes_full_and_own_names)
{
    small_tree t;
    fwnode_handle named = {};
    named.ops = &named_ops;
    struct fw_case {
        const char *fmt;
        const fwnode_handle *fw;
        const char *want;
    };
    // The value -2 lies in the error-pointer range and must be reported without being
    // dereferenced, as NULL is.
    const fw_case cases[] = {
        {"%pfw", &t.serial.fwnode, "/soc@d000000/serial@d006400"},
        {"%pfwf", &t.serial.fwnode, "/soc@d000000/serial@d006400"},
        {"%pfwP", &t.serial.fwnode, "serial@d006400"},
        {"%pfwP", &t.root.fwnode, "/"},
        {"%pfw", &t.root.fwnode, "/"},
        {"%pfw", &named, "irqchip@1"},
        {"%pfwP", &named, "irqchip@1"},
        {"%16pfwP|", &named, "       irqchip@1|"},
        {"%pfx", &named, "(%pf?)"},
        {"%pf", &named, "(%pf?)"},
        {"%pfw", nullptr, "(null)"},
        {"%pfw", reinterpret_cast<const fwnode_handle *>(-2), "(efault)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(F(c.fmt, c.fw), c.want) << c.fmt;
}

TEST(pointer_resource, a_64_bit_range_prints_both_bounds_in_18_characters)
{
    // Equal bounds print once. That text has 26 characters, so a width of 30 puts four spaces
    // before it.
    range a = {0x1000, 0x1fff}, one = {0xfffffffff0000000ull, 0xfffffffff0000000ull};
    EXPECT_EQ(F("%pra", &a), "[range 0x0000000000001000-0x0000000000001fff]");
    EXPECT_EQ(F("%pra", &one), "[range 0xfffffffff0000000]");
    EXPECT_EQ(F("%30pra|", &one), "    [range 0xfffffffff0000000]|");
    EXPECT_EQ(F("%pra", nullptr), "(null)");
}

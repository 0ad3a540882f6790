// Start-up pieces on the hosted kernel: the command-line printing, the boot-configuration
// trailer of the RAM disk, one initcall's trace and repairs, and the root helpers.
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/mount.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace vorel;

namespace {

// The "Kernel command line: " lines printed for a text.
std::vector<std::string> printed_lines(const std::string &text)
{
    // Boots first, then empties the log, so the lines collected below come from this one print
    // call alone.
    test_kernel::boot();
    test_log::clear();
    print_kernel_cmdline(text.c_str());
    std::vector<std::string> out;
    for (auto &l : test_log::lines()) {
        std::string s = l.substr(2); // the level prefix
        const std::string prefix = "Kernel command line: ";
        EXPECT_EQ(s.compare(0, prefix.size(), prefix), 0) << s;
        // A record of the log's largest size loses its newline (the log's own limit).
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        // Only the text after the fixed prefix is returned, so callers compare bare pieces of the
        // command line.
        out.push_back(s.substr(prefix.size()));
    }
    return out;
}

} // namespace

TEST(cmdline_printing, cuts_long_lines_at_blanks)
{
    // The lengths sit around the limit of 1000 characters per line: 1000 still fits, while 1001 is
    // the first length that needs a cut.
    const std::string a500(500, 'a'), b500(500, 'b'), x1001(1001, 'x');
    struct {
        const char *what;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"1000 characters on one line", std::string(1000, 'c'), {std::string(1000, 'c')}},
        {"1001 with a blank at 500", a500 + " " + b500, {a500 + " \\", b500}},
        {"1001 without a blank", x1001, {x1001}},
        {"the cut's run of blanks is skipped", a500 + "     " + b500, {a500 + " \\", b500}},
        {"the last blank within 998 is the cut", std::string(997, 'd') + " " + std::string(10, 'e') + " f",
         {std::string(997, 'd') + " \\", std::string(10, 'e') + " f"}},
        {"no blank within 998: the first one after", std::string(1200, 'g') + " h",
         {std::string(1200, 'g') + " \\", "h"}},
        {"only blanks after the cut: the rest is the last line", std::string(1001, 'i') + "   ",
         {std::string(1001, 'i') + "   "}},
        {"an empty line prints nothing", "", {}},
    };
    // The log keeps at most 1024 bytes of a record: lines are compared over their first 990
    // characters, and the ends of the long ones separately.
    auto cut = [](std::vector<std::string> v) {
        // Only lines longer than 990 characters are shortened; min keeps resize from padding the
        // shorter ones with NULs.
        for (auto &l : v)
            l.resize(std::min<size_t>(l.size(), 990));
        return v;
    };
    for (auto &c : cases) {
        std::vector<std::string> got = printed_lines(c.text);
        EXPECT_EQ(cut(got), cut(c.lines)) << c.what;
        // Stops the test on a different number of lines, since the loop below indexes both vectors
        // with the same i.
        ASSERT_EQ(got.size(), c.lines.size()) << c.what;
        // A piece of up to 1000 characters fits a log record together with the 21-character
        // prefix, so it can be compared to its end, including the " \" that the comparison above
        // may have cut away.
        for (size_t i = 0; i < got.size(); i++)
            if (c.lines[i].size() <= 1000)
                EXPECT_EQ(got[i], c.lines[i]) << c.what;
    }
    // 2047 characters with blanks every 100: every piece at most 1000 characters plus " \".
    std::string longest(2047, 'w');
    // Puts blanks at 99, 199 and so on up to 1999. The first cut falls at 899, because the blank
    // at 999 would make the piece 1001 characters with its " \". The second cut falls at 1799, and
    // the remaining 247 characters form the third piece.
    for (size_t i = 99; i < longest.size(); i += 100)
        longest[i] = ' ';
    std::vector<std::string> pieces = printed_lines(longest);
    ASSERT_EQ(pieces.size(), 3u);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); i++) {
        EXPECT_LE(pieces[i].size(), 1000u);
        joined += pieces[i];
    }
    // Each piece but the last must end in the continuation mark. Writing i + 1 < size avoids the
    // unsigned wrap that size - 1 would give for an empty vector.
    for (size_t i = 0; i + 1 < pieces.size(); i++)
        EXPECT_EQ(pieces[i].substr(pieces[i].size() - 2), " \\");
}

namespace {

// A RAM disk of payload bytes, then a block, its size and checksum and the marker, then pad
// bytes; its own buffer with room on both sides.
struct ramdisk {
    std::vector<unsigned char> buf;
    // Addresses into buf, as the integers the start-up code takes. They hold only while this
    // object lives, and a copied ramdisk would still point into the buffer of the first.
    unsigned long start, end;
    ramdisk(size_t payload, const std::string &block, uint32_t size, uint32_t csum, size_t pad)
    {
        // The 8 bytes hold the size and the checksum, the 12 the marker. The 64 bytes of 0x5a on
        // each side give a read just outside the RAM disk memory that is there but holds no
        // marker, and keep &buf[p] below a valid index.
        buf.assign(64 + payload + block.size() + 8 + 12 + pad + 64, 0x5a);
        size_t p = 64 + payload;
        memcpy(&buf[p], block.data(), block.size());
        p += block.size();
        // Both words are stored lowest byte first, whatever the host's order: a size of 24 becomes
        // 18 00 00 00 in hex.
        for (int i = 0; i < 4; i++)
            buf[p++] = (size >> (8 * i)) & 0xff;
        for (int i = 0; i < 4; i++)
            buf[p++] = (csum >> (8 * i)) & 0xff;
        // Exactly the 12 characters of the marker, without the literal's terminating NUL.
        memcpy(&buf[p], "#BOOTCONFIG\n", 12);
        p += 12 + pad;
        // Taken only after the buffer has its final size, as a later reallocation would leave both
        // addresses stale.
        start = reinterpret_cast<unsigned long>(&buf[64]);
        end = reinterpret_cast<unsigned long>(&buf[p]);
    }
};

// The checksum is the plain sum of the bytes modulo 2^32. The loop reads them as unsigned char, so
// a byte of 0x80 or more adds its positive value.
uint32_t byte_sum(const std::string &s)
{
    uint32_t sum = 0;
    for (unsigned char c : s)
        sum += c;
    return sum;
}

} // namespace

TEST(bootconfig_trailer, a_right_sum_cuts_the_block_off_at_each_position)
{
    test_kernel::boot();
    const std::string block = "key = value\nother = \"x\"\n";
    // From 0 to 3 bytes may follow the marker, as when an image is filled up to a multiple of
    // four.
    for (size_t pad = 0; pad < 4; pad++) {
        ramdisk r(100, block, uint32_t(block.size()), byte_sum(block), pad);
        // The call moves the addresses it is given, so it works on copies and r keeps the original
        // bounds for the comparison.
        unsigned long start = r.start, end = r.end;
        test_log::clear();
        get_boot_config_from_initrd(&start, &end);
        EXPECT_EQ(start, r.start);
        // Block, trailer and padding all go. With no padding the RAM disk is 100 + 24 + 8 + 12 =
        // 144 bytes long and shrinks to its 100 payload bytes.
        EXPECT_EQ(end, r.start + 100) << "pad " << pad;
        EXPECT_EQ(test_log::text(), "");
    }
    // Four bytes of padding is one too many: the marker is not looked for there.
    ramdisk far(100, block, uint32_t(block.size()), byte_sum(block), 4);
    unsigned long start = far.start, end = far.end;
    get_boot_config_from_initrd(&start, &end);
    EXPECT_EQ(end, far.end);
}

TEST(bootconfig_trailer, a_bad_sum_or_size_leaves_the_ramdisk_whole)
{
    test_kernel::boot();
    // Four bytes, which makes the RAM disk below 100 + 4 + 8 + 12 = 124 bytes long, the size
    // quoted in the messages.
    const std::string block = "a=1\n";
    struct {
        const char *what;
        uint32_t size, csum;
        // "\0013" is two characters, the byte 1 and the digit 3: an octal escape ends after three
        // digits. Together they are the log's error-level prefix.
        std::string message;
    } cases[] = {
        {"wrong checksum", 4, byte_sum(block) + 1, "\0013bootconfig checksum failed\n"},
        {"size past the start", 0x7fffffff, byte_sum(block), "\0013bootconfig size 2147483647 is greater than initrd size 124\n"},
        // Near 2^32 the block's start would wrap below the RAM disk.
        {"size near 2^32", 0xffffffff, byte_sum(block), "\0013bootconfig size -1 is greater than initrd size 124\n"},
        {"one byte more than there is", 105, byte_sum(block), "\0013bootconfig size 105 is greater than initrd size 124\n"},
    };
    // The limit for the size is what lies in front of the size word, 104 bytes here, so 105 is
    // refused although the message quotes the full 124. The size is printed as a signed number, so
    // 0xffffffff appears as -1.
    for (auto &c : cases) {
        ramdisk r(100, block, c.size, c.csum, 0);
        unsigned long start = r.start, end = r.end;
        test_log::clear();
        get_boot_config_from_initrd(&start, &end);
        EXPECT_EQ(start, r.start) << c.what;
        EXPECT_EQ(end, r.end) << c.what;
        EXPECT_EQ(test_log::text(), c.message) << c.what;
    }
    // The whole RAM disk as the block: allowed.
    ramdisk whole(0, block, 4, byte_sum(block), 0);
    unsigned long start = whole.start, end = whole.end;
    get_boot_config_from_initrd(&start, &end);
    // Nothing is left in front of the block, so the RAM disk becomes empty, with end equal to
    // start.
    EXPECT_EQ(end, whole.start);
    // Too short to hold the trailer, or no RAM disk: nothing is read.
    std::vector<unsigned char> tiny(19, 0);
    start = reinterpret_cast<unsigned long>(tiny.data());
    end = start + tiny.size();
    get_boot_config_from_initrd(&start, &end);
    EXPECT_EQ(end, start + tiny.size());
    // Start and end of 0 stand for no RAM disk; looking for a marker in front of 0 would wrap to
    // the top of the address space.
    unsigned long none = 0, none_end = 0;
    get_boot_config_from_initrd(&none, &none_end);
    EXPECT_EQ(none_end, 0ul);
}

namespace {
int returns_seven() { return 7; }
// Disables twice on purpose: a repair that merely enabled preemption once would still leave the
// count one too high.
int leaves_preemption_off()
{
    preempt_disable();
    preempt_disable();
    return 0;
}
// The non-zero result shows that the repair hands the initcall's own return value through.
int leaves_interrupts_off()
{
    local_irq_disable();
    return -3;
}
} // namespace

TEST(do_one_initcall, traces_and_repairs_what_an_initcall_leaves)
{
    test_kernel::boot();
    // Tracing is a global switch. It is turned off again below because the last case expects a
    // completely empty log.
    initcall_debug = true;
    test_log::clear();
    EXPECT_EQ(do_one_initcall(returns_seven), 7);
    std::string log = test_log::plain();
    EXPECT_NE(log.find("calling  "), std::string::npos) << log;
    EXPECT_NE(log.find(" @ "), std::string::npos) << log;
    EXPECT_NE(log.find(" returned 7 after "), std::string::npos) << log;
    EXPECT_NE(log.find(" usecs\n"), std::string::npos) << log;
    initcall_debug = false;

    // Interrupts must be on before the calls, or the initcall that leaves them off would change
    // nothing and no warning would be due. The state found here is put back at the end.
    bool irqs_were_off = irqs_disabled();
    local_irq_enable();
    // The repaired count is compared with this value and not with zero, since the test may itself
    // run with a non-zero count.
    int count = preempt_count();
    {
        // Each case has a capture of its own, alive during the call, so its trap count covers that
        // initcall alone.
        warn_capture w;
        EXPECT_EQ(do_one_initcall(leaves_preemption_off), 0);
        EXPECT_EQ(preempt_count(), count);
        EXPECT_EQ(w.traps, 1);
        auto warnings = test_log::warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("returned with preemption imbalance \n"), std::string::npos) << warnings[0];
    }
    {
        warn_capture w;
        EXPECT_EQ(do_one_initcall(leaves_interrupts_off), -3);
        // The initcall turned interrupts off and did not turn them on again, so finding them
        // enabled here is the work of do_one_initcall.
        EXPECT_FALSE(irqs_disabled());
        EXPECT_EQ(w.traps, 1);
        auto warnings = test_log::warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("returned with disabled interrupts \n"), std::string::npos) << warnings[0];
    }
    {
        // The counter-case: an initcall that leaves nothing behind causes neither a trap nor a log
        // line.
        warn_capture w;
        EXPECT_EQ(do_one_initcall(returns_seven), 7);
        EXPECT_EQ(w.traps, 0);
        EXPECT_EQ(test_log::text(), "");
    }
    if (irqs_were_off)
        local_irq_disable();
}

TEST(root_mount, split_fs_names_counts_and_cuts_at_commas)
{
    test_kernel::boot();
    // The tests below point this global at local strings, so the old pointer must be put back
    // before those strings are gone.
    char *saved = root_fs_names;
    struct {
        const char *names;
        int count;
        std::vector<std::string> parts;
    } cases[] = {
        {"ext4,vfat", 2, {"ext4", "vfat"}},
        {"ext4", 1, {"ext4"}},
        {"ext4,,vfat,", 4, {"ext4", "", "vfat", ""}},
        {"", 1, {""}},
    };
    for (auto &c : cases) {
        // The global is a pointer to writable characters, so it gets a copy and not the literal.
        // The copy lives for one round of the loop, long enough for the call.
        std::string copy = c.names;
        root_fs_names = copy.data();
        char page[64];
        // Filled with a visible letter, so a missing terminator shows up as trailing z's in a part
        // and is not hidden by zeros already there.
        memset(page, 'z', sizeof(page));
        // The count is the number of commas plus one, and empty parts count too: "ext4,,vfat," has
        // three commas and gives four.
        EXPECT_EQ(split_fs_names(page, sizeof(page)), c.count) << c.names;
        // The names lie one after another, each with its NUL. For "ext4,,vfat," they start at
        // offsets 0, 5, 6 and 11.
        const char *p = page;
        for (auto &part : c.parts) {
            EXPECT_EQ(std::string(p), part) << c.names;
            p += strlen(p) + 1;
        }
    }
    // A list longer than the page is cut, terminated.
    std::string longlist(100, 'q');
    root_fs_names = longlist.data();
    char small[16];
    // Of the 100 letters 15 fit, with the sixteenth byte taken by the terminator; the cut name
    // still counts as one.
    EXPECT_EQ(split_fs_names(small, sizeof(small)), 1);
    EXPECT_EQ(strlen(small), 15u);
    root_fs_names = saved;
}

TEST(root_mount, the_in_memory_root_is_tmpfs_unless_another_root_is_named)
{
    test_kernel::boot();
    char *saved_names = root_fs_names;
    // The device name is an array that the cases overwrite in place, so its text is saved, whereas
    // for the names above saving the pointer is enough.
    std::string saved_dev = root_device_name;
    // A given type list decides alone: it must contain "tmpfs", even when a root device is named,
    // as the last case shows. Without a list the result is tmpfs only if the root name is empty.
    struct {
        const char *root, *fstype;
        bool tmpfs;
    } cases[] = {
        {"", nullptr, true},           {"/dev/sda1", nullptr, false}, {"", "ext4", false},
        {"", "ramfs", false},          {"", "tmpfs", true},           {"/dev/sda1", "ext4,tmpfs", true},
    };
    for (auto &c : cases) {
        std::string names = c.fstype ? c.fstype : "";
        // Null means that no list was given, which is not the same as an empty one. The string
        // belongs to this round of the loop and outlives the calls that read it.
        root_fs_names = c.fstype ? names.data() : nullptr;
        strcpy(root_device_name, c.root);
        // Cleared for each case, so that a true left by the previous one cannot carry over.
        rootfs_is_tmpfs = false;
        init_rootfs();
        // What an instance of "rootfs" then is: tmpfs (magic 0x01021994) or ramfs (0x858458f6).
        vfsmount *m = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(m));
        // The magic number of the mounted instance is checked, not the flag, so the test also
        // covers the step from the flag to the file system that is really created.
        EXPECT_EQ(m->mnt_sb->s_magic, c.tmpfs ? 0x01021994ul : 0x858458f6ul)
            << c.root << " " << (c.fstype ? c.fstype : "(none)");
        // Drops the mount only after its superblock has been read.
        mntput(m);
    }
    root_fs_names = saved_names;
    strcpy(root_device_name, saved_dev.c_str());
}

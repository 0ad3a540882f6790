// CMIS module firmware flashing over the "ethtool" family on a test device whose driver serves a
// model of a CMIS module's memory: the refusals before a flash starts, the update's command
// sequence with its block sizes and progress notifications, the CDB status texts, the revision
// rules for the completion flag, and a requester that closes its socket mid-flash.  Images come
// from the firmware loader.
#include "net/ethtool_env.h"
#include "tests/base/fs_context_env.h"
#include "drivers/base/firmware_loader/firmware.h"

#include <uapi/vorel/ethtool_netlink_more.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/delay.h>
#include <vorel/ethtool_msgs.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init_syscalls.h>
#include <vorel/rtnetlink.h>

#include <map>

namespace {

using namespace ethtool_test;

// The module: pages of 256 bytes at I2C address 0x50; a write of the command id to page 0x9f
// runs the command at once and leaves its status and reply.
struct cmis_module {
    // Pages appear on first access through page(), zero-filled, so a byte nobody wrote reads as 0.
    std::map<u8, std::vector<u8>> pages;
    // Compared with the big-endian word at bytes 122 to 125 of page 0. With both at 0 the check
    // succeeds even if nothing was entered.
    u32 password = 0;            // the module's password
    bool password_checked = false;
    // How many image bytes the start command carries ahead of the blocks; handed out in byte 2 of
    // the reply to 0x0041. With 8, a 250-byte image leaves 242 bytes for blocks.
    u8 start_payload = 8;
    u8 write_mechanism = 0x01;   // local payload only
    u8 rw_len_ext = 15;          // 128-byte local payloads
    std::vector<u16> commands;
    std::vector<u32> block_addrs;
    std::vector<u32> block_lens;
    std::vector<u8> image;       // as the module received it
    u32 image_size = 0;
    // Filled by m_get under the command that ran last, so a test can tell which commands were
    // waited for.
    std::map<u16, int> flag_polls; // reads of the completion flag per command
    // Polls made before any command has run are counted under this value and cannot be mistaken
    // for those of a real command.
    u16 running_cmd = 0xffff;
    u8 fail_status = 0;          // non-zero: the status of every command
    bool bad_reply = false;      // replies carry a wrong length
    int resets = 0;
    u32 reset_flags = 0;
    // The resize matters only on first use; afterwards it changes nothing. References to one page
    // stay valid while others are created, because a std::map does not move its elements.
    std::vector<u8> &page(u8 p)
    {
        auto &v = pages[p];
        v.resize(256);
        return v;
    }
    // The high byte comes first: bytes 0x01, 0x03 give 0x0103.
    u16 be16_at(u8 p, unsigned off) { return u16(page(p)[off] << 8 | page(p)[off + 1]); }
    u32 be32_of(const u8 *b) { return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3]; }
    // Puts the payload at byte 136 of page 0x9f with its length at 134. There is room for 120
    // bytes up to the end of the page. With bad_reply a 36-byte payload is announced as 37, so the
    // stated length disagrees with the content.
    void reply(const std::vector<u8> &payload)
    {
        auto &c = page(0x9f);
        c[134] = u8(payload.size() + (bad_reply ? 1 : 0));
        c[135] = 1;
        for (size_t i = 0; i < payload.size(); i++)
            c[136 + i] = payload[i];
    }
    // Called by m_set once the command id has been written. Lengths and payload are read from page
    // 0x9f as they stand, so they have to be there already. Ids without a case, such as 0x0107,
    // 0x0109 and 0x010a, are recorded and succeed with status 1.
    void run(u16 id)
    {
        running_cmd = id;
        commands.push_back(id);
        auto &c = page(0x9f);
        u8 lpl_len = c[132];
        const u8 *pl = &c[136];
        u8 status = 1;
        switch (id) {
        case 0x0000:
            password_checked = true;
            // A mismatch changes the status to 0x46 and leaves no reply. The table of failing
            // steps reaches this with 0x1234 entered against 0x4321.
            if (be32_of(&page(0)[122]) != password)
                status = 0x46;
            else
                reply({2, 1});
            break;
        case 0x0040: {
            // Bytes 34 and 35 hold a big-endian 50; the rest of the 36 bytes stay 0.
            std::vector<u8> r(36);
            r[34] = 0;
            r[35] = 50;
            reply(r);
            break;
        }
        case 0x0041: {
            // The fields a test can vary go to bytes 2, 4 and 5; the values at 9, 13 and 15 are
            // fixed.
            std::vector<u8> r(18);
            r[2] = start_payload;
            r[4] = rw_len_ext;
            r[5] = write_mechanism;
            r[9] = 100;
            r[13] = 10;
            r[15] = 100;
            reply(r);
            break;
        }
        case 0x0101:
            // The payload is the image size in four big-endian bytes, four more bytes, then the
            // first part of the image. assign() drops what an earlier start left, and the block
            // commands append after it.
            image_size = be32_of(pl);
            image.assign(pl + 8, pl + 8 + (lpl_len - 8));
            break;
        case 0x0103:
            // The first four payload bytes are the block's address and count in the length: a
            // length of 120 means 116 bytes of data. That is also the largest block, since bytes
            // 136 to 255 hold 120.
            block_addrs.push_back(be32_of(pl));
            block_lens.push_back(lpl_len - 4u);
            image.insert(image.end(), pl + 4, pl + lpl_len);
            break;
        case 0x0104: {
            // An extended block takes its length from bytes 130 and 131 and its data from the
            // upper halves of the pages from 0xa0 on. Byte 130 of a block is at page 0xa1, offset
            // 130; 2048 bytes fill the 16 pages 0xa0 to 0xaf.
            u32 n = be16_at(0x9f, 130);
            block_addrs.push_back(be32_of(pl));
            block_lens.push_back(n);
            for (u32 i = 0; i < n; i++)
                image.push_back(page(u8(0xa0 + i / 128))[128 + i % 128]);
            break;
        }
        default:
            break;
        }
        // Applied after the switch, so it replaces a success as well as a password error, while
        // the command's reply and records stay.
        if (fail_status)
            status = fail_status;
        // The command is finished before the write that started it returns, so the first poll
        // finds the flag set. m_get does not clear it on reading.
        page(0)[8] |= 0x40;
        page(0)[37] = status;
    }
};
// Shared by the driver operations and the tests. reset_module() has to run before each flash, or
// counters and image bytes of the previous one remain.
cmis_module mod;
bool driver_reset = true;

int m_get(net_device *, const ethtool_module_eeprom *p, netlink_extack *)
{
    // A window may end exactly at 256 but not beyond, which keeps the copy below inside the page.
    if (p->i2c_address != 0x50 || p->offset + p->length > 256)
        return -EINVAL;
    // A poll is recognised by its shape: a one-byte read of byte 8 on page 0. A wider read
    // covering that byte is not counted.
    if (p->page == 0 && p->offset == 8 && p->length == 1)
        mod.flag_polls[mod.running_cmd]++;
    auto &pg = mod.page(p->page);
    for (u32 i = 0; i < p->length; i++)
        p->data[i] = pg[p->offset + i];
    // Success is the number of bytes read, unlike m_set, which answers 0.
    return int(p->length);
}
int m_set(net_device *, const ethtool_module_eeprom *p, netlink_extack *)
{
    if (p->i2c_address != 0x50 || p->offset + p->length > 256 || p->bank)
        return -EINVAL;
    auto &pg = mod.page(p->page);
    for (u32 i = 0; i < p->length; i++)
        pg[p->offset + i] = p->data[i];
    // The trigger is a write that begins at offset 128. Writes starting elsewhere on the page just
    // store their bytes, which is how a payload gets in place before its command.
    if (p->page == 0x9f && p->offset == 128)
        mod.run(mod.be16_at(0x9f, 128));
    return 0;
}
int m_reset(net_device *, u32 *flags)
{
    mod.resets++;
    mod.reset_flags = *flags;
    return 0;
}

void reset_module(u8 identifier, u8 rev_major)
{
    // Replacing the whole object also clears the recorded commands, blocks, polls and resets, and
    // returns every knob to its default. Tests therefore set their knobs after this call.
    mod = cmis_module();
    mod.page(0)[0] = identifier;
    // The major revision sits in the upper four bits: 5 is stored as 0x50.
    mod.page(0)[1] = u8(rev_major << 4);
    mod.page(0)[3] = 0x06; // ready
    mod.page(1)[163] = 0x40; // one CDB instance
    mod.page(1)[164] = 15;
}

// The assertions here leave this helper only; a caller carries on after a failure. O_TRUNC lets
// each test write the same files again.
void write_file_at(const std::string &path, const std::string &bytes)
{
    struct file *f = filp_open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_FALSE(IS_ERR(f)) << path;
    loff_t pos = 0;
    ASSERT_EQ(kernel_write(f, bytes.data(), bytes.size(), &pos), vorel::ssize_t(bytes.size()));
    // Closed now: the loader refuses a file still open for writing.
    __fput_sync(f);
}

// Byte i is i * 13 + 5 modulo 256: 5, 18, 31 and so on. The pattern repeats only after 256 bytes,
// so blocks of 116 bytes that were swapped or lost show up in a comparison.
std::string image_of(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char(i * 13 + 5);
    return s;
}

struct flash_note {
    u32 status;
    std::string msg;
    u64 done, total;
};

// Takes attributes of four or eight bytes alike: the missing upper bytes stay 0, which relies on a
// little-endian machine. An absent attribute arrives as an empty string and gives 0.
u64 uint_of(const std::string &p)
{
    u64 v = 0;
    std::memcpy(&v, p.data(), p.size() < 8 ? p.size() : 8);
    return v;
}

struct ethtool_flash : net_test::netdev_env {
    // The device is given the address of this table, so a test that clears an operation here
    // changes what the running device offers.
    ethtool_ops ops = {};
    testdev::config cfg;
    net_device *dev = nullptr;
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_ethnl();
        driver_reset = true;
        ops.get_module_eeprom_by_page = m_get;
        ops.set_module_eeprom_by_page = m_set;
        ops.reset = m_reset;
        cfg.ethtool_ops = &ops;
        dev = net_test::add_dev(&init_net, cfg, "etfw0");
        ASSERT_NE(dev, nullptr);
    }
    // The device goes with the test: its operations live in this fixture.
    void TearDown() override
    {
        // dev is null when SetUp failed before or while adding the device.
        if (dev)
            net_test::remove_dev(dev);
        netdev_env::TearDown();
    }
    // The firmware loader, started once per program (not once per body type of with_images).
    static inline bool loader_started = false;
    // Runs body as process 1 with the loader started and the images in place.
    template <typename F> void with_images(F body)
    {
        dcore_test::give_fs_contexts();
        cred_test::as_process1([&] {
            if (!loader_started) {
                // A failure here leaves the lambda before body() runs, and loader_started stays
                // false, so the next test tries again.
                ASSERT_EQ(firmware_class_init(), 0);
                loader_started = true;
            }
            int err = init_mkdir("/lib", 0755);
            // The directories may be left from an earlier test, so an existing one is fine.
            ASSERT_TRUE(err == 0 || err == -EEXIST);
            err = init_mkdir("/lib/firmware", 0755);
            ASSERT_TRUE(err == 0 || err == -EEXIST);
            write_file_at("/lib/firmware/cmis-250.bin", image_of(250));
            write_file_at("/lib/firmware/cmis-8.bin", image_of(8));
            write_file_at("/lib/firmware/cmis-4.bin", image_of(4));
            write_file_at("/lib/firmware/cmis-5000.bin", image_of(5000));
            body();
        });
    }
    // A password of -1 leaves the attribute out altogether; 0 would send a password of zero.
    std::string flash_req(const char *file, int password = -1)
    {
        std::string s = header_name("etfw0") + tlv_str(ETHTOOL_A_MODULE_FW_FLASH_FILE_NAME, file);
        if (password >= 0)
            s += tlv_u32(ETHTOOL_A_MODULE_FW_FLASH_PASSWORD, u32(password));
        return s;
    }
    // Waits for the flash to end (virtual time passes while the test sleeps).
    void wait_flash()
    {
        // At most 2000 sleeps of 100 ms, 200 seconds of virtual time. A flash that hangs ends the
        // loop and fails the check below instead of blocking the program.
        for (int i = 0; i < 2000 && dev->ethtool.module_fw_flash_in_progress; i++)
            msleep(100);
        EXPECT_FALSE(dev->ethtool.module_fw_flash_in_progress);
    }
    // Empties the socket, so a second call returns only what arrived since. Call it after
    // wait_flash() to get the full sequence.
    std::vector<flash_note> notes(ethsock &s)
    {
        std::vector<flash_note> out;
        for (auto &m : s.drain()) {
            // The message type is compared first: acknowledgements carry another type and have no
            // generic netlink command to look at.
            if (header(m).nlmsg_type != s.id || genl_cmd(m) != ETHTOOL_MSG_MODULE_FW_FLASH_NTF)
                continue;
            auto a = genl_attrs(m);
            out.push_back({as_u32(first(a, ETHTOOL_A_MODULE_FW_FLASH_STATUS)),
                           first(a, ETHTOOL_A_MODULE_FW_FLASH_STATUS_MSG).c_str(),
                           uint_of(first(a, ETHTOOL_A_MODULE_FW_FLASH_DONE)),
                           uint_of(first(a, ETHTOOL_A_MODULE_FW_FLASH_TOTAL))});
        }
        return out;
    }
};

// Going through c_str() cuts the attribute at its terminating NUL, so the result compares equal to
// a plain literal. A missing message gives an empty string.
std::string msg_of(const ack &a) { return first(a.tlvs, NLMSGERR_ATTR_MSG).c_str(); }

TEST_F(ethtool_flash, an_image_is_written_in_116_byte_blocks_with_progress_and_the_module_reset)
{
    reset_module(0x18, 5);
    with_images([&] {
        ethsock s;
        // An error of 0 means the flash was accepted, not that it succeeded; the outcome comes
        // later in the notifications.
        ack a = ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req("cmis-250.bin")));
        ASSERT_EQ(a.error, 0) << msg_of(a);
        wait_flash();
        EXPECT_EQ(mod.image_size, 250u);
        // 250 bytes are 8 in the start command, then 116 + 116 + 10. The block addresses below
        // count from the end of the start payload, so the first is 0 and not 8.
        EXPECT_EQ(mod.block_lens, (std::vector<u32>{116, 116, 10}));
        EXPECT_EQ(mod.block_addrs, (std::vector<u32>{0, 116, 232}));
        std::string img = image_of(250);
        EXPECT_EQ(mod.image, std::vector<u8>(img.begin(), img.end()));
        EXPECT_EQ(mod.commands, (std::vector<u16>{0x40, 0x41, 0x101, 0x103, 0x103, 0x103, 0x107, 0x109, 0x40, 0x10a}));
        EXPECT_EQ(mod.resets, 1);
        EXPECT_EQ(mod.reset_flags, 0x40u);
        EXPECT_FALSE(mod.password_checked);
        auto n = notes(s);
        // One notification for the start, one ahead of each of the three blocks, and one for the
        // end.
        ASSERT_EQ(n.size(), 5u);
        EXPECT_EQ(n[0].status, u32(ETHTOOL_MODULE_FW_FLASH_STATUS_STARTED));
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(n[1 + i].status, u32(ETHTOOL_MODULE_FW_FLASH_STATUS_IN_PROGRESS));
            // Progress is 0, 116 and 232: the bytes of earlier blocks, without the 8 of the start
            // command. It therefore does not reach the total of 250.
            EXPECT_EQ(n[1 + i].done, u64(116 * i));
            EXPECT_EQ(n[1 + i].total, 250u);
        }
        EXPECT_EQ(n[4].status, u32(ETHTOOL_MODULE_FW_FLASH_STATUS_COMPLETED));
        // Revision 5: the completion flag is awaited for the feature commands too.
        EXPECT_GT(mod.flag_polls[0x40], 0);
        EXPECT_GT(mod.flag_polls[0x41], 0);
    });
}

TEST_F(ethtool_flash, revision_4_waits_for_no_completion_flag_on_feature_commands_and_extended_payloads)
{
    reset_module(0x19, 4);
    mod.write_mechanism = 0x11; // both: the extended payload is used
    with_images([&] {
        ethsock s;
        ASSERT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req("cmis-5000.bin"))).error, 0);
        wait_flash();
        // operator[] creates a zero entry for a command that was not polled, so the comparison
        // works without an entry.
        EXPECT_EQ(mod.flag_polls[0x40], 0);
        EXPECT_EQ(mod.flag_polls[0x41], 0);
        EXPECT_GT(mod.flag_polls[0x101], 0);
        // The last block is 5000 - 8 - 4096 = 896 bytes, seven half pages of 128.
        EXPECT_EQ(mod.block_lens, (std::vector<u32>{2048, 2048, 5000 - 8 - 4096}));
        std::string img = image_of(5000);
        EXPECT_EQ(mod.image, std::vector<u8>(img.begin(), img.end()));
        EXPECT_EQ(mod.resets, 1);
    });
}

TEST_F(ethtool_flash, an_image_of_the_start_payload_size_writes_no_blocks)
{
    reset_module(0x1e, 5);
    with_images([&] {
        ethsock s;
        ASSERT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req("cmis-8.bin"))).error, 0);
        wait_flash();
        // The 8 bytes travel in the start command, so 0x101 is followed directly by 0x107 with no
        // 0x103 between them.
        EXPECT_EQ(mod.commands, (std::vector<u16>{0x40, 0x41, 0x101, 0x107, 0x109, 0x40, 0x10a}));
        EXPECT_EQ(notes(s).back().status, u32(ETHTOOL_MODULE_FW_FLASH_STATUS_COMPLETED));
    });
}

TEST_F(ethtool_flash, failing_steps_end_with_their_texts_and_the_flag_cleared)
{
    struct {
        const char *file;
        int password;
        u32 module_password;
        u8 fail_status;
        u8 rev;
        // The text expected in the notification before the last one.
        std::string first_text;
        bool bad_reply = false;
    } cases[] = {
        {"cmis-250.bin", -1, 0, 0, 5, "Module Features command failed.", true},
        {"cmis-4.bin", -1, 0, 0, 5, "Firmware image too small for module's start payload."},
        {"cmis-250.bin", 0x1234, 0x4321, 0, 5, "Query Status command failed, CDB status failed: Password error."},
        {"cmis-250.bin", -1, 0, 0x45, 5, "Module Features command failed, CDB status failed: CdbChkCode error."},
        {"cmis-250.bin", -1, 0, 0x42, 5,
         "Module Features command failed, CDB status failed: Parameter range error or parameter not supported."},
        {"cmis-250.bin", -1, 0, 0x4f, 5, "Module Features command failed, Unknown failure reason."},
        {"cmis-250.bin", -1, 0, 0, 3, "CMIS revision doesn't support module firmware flashing."},
    };
    with_images([&] {
        for (auto &c : cases) {
            // Each case needs a new module, since the knobs and the reset counter of the previous
            // one would carry over.
            reset_module(0x18, c.rev);
            mod.password = c.module_password;
            mod.fail_status = c.fail_status;
            mod.bad_reply = c.bad_reply;
            // A socket per case keeps the notifications of one case out of the next.
            ethsock s;
            // Even the cases that cannot work, such as revision 3 or the 4-byte image, are
            // acknowledged with 0. Their failure is reported by the flash itself.
            ASSERT_EQ(ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req(c.file, c.password))).error, 0);
            wait_flash();
            auto n = notes(s);
            ASSERT_GE(n.size(), 2u) << c.first_text;
            const flash_note &last = n.back();
            EXPECT_EQ(last.status, u32(ETHTOOL_MODULE_FW_FLASH_STATUS_ERROR));
            EXPECT_EQ(last.msg, "") << "the closing error has no text";
            // A failure sends two error notifications: first the one with the text, then the
            // closing one without.
            const flash_note &step = n[n.size() - 2];
            EXPECT_EQ(step.status, u32(ETHTOOL_MODULE_FW_FLASH_STATUS_ERROR));
            EXPECT_EQ(step.msg, c.first_text);
            EXPECT_EQ(mod.resets, 0);
        }
    });
}

TEST_F(ethtool_flash, requests_are_refused_before_the_image_is_loaded)
{
    reset_module(0x18, 5);
    with_images([&] {
        ethsock s;
        // Up: refused before the (missing) image is looked for.
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        ack a = ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req("missing.bin")));
        EXPECT_EQ(a.error, -EBUSY);
        EXPECT_EQ(msg_of(a), "Netdevice is up, so flashing is not permitted");
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        a = ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req("missing.bin")));
        // The same request as before, now with the device down, gets as far as looking for the
        // file.
        EXPECT_EQ(msg_of(a), "Failed to request module firmware image");
        EXPECT_LT(a.error, 0);
        a = ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, header_name("etfw0")));
        EXPECT_EQ(a.error, -EINVAL);
        EXPECT_EQ(as_u32(first(a.tlvs, NLMSGERR_ATTR_MISS_TYPE)), u32(ETHTOOL_A_MODULE_FW_FLASH_FILE_NAME));
        // Only the identifier changes; the image named in the request exists, so the refusal is
        // due to the module type.
        mod.page(0)[0] = 0x03;
        a = ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req("cmis-250.bin")));
        EXPECT_EQ(a.error, -EOPNOTSUPP);
        EXPECT_EQ(msg_of(a), "Module type does not support firmware flashing");
        EXPECT_FALSE(dev->ethtool.module_fw_flash_in_progress);
        // Set by hand to imitate a running flash. It has to be cleared again below, or the later
        // requests would stop at this check.
        dev->ethtool.module_fw_flash_in_progress = true;
        a = ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req("cmis-250.bin")));
        EXPECT_EQ(a.error, -EBUSY);
        EXPECT_EQ(msg_of(a), "Module firmware flashing already in progress");
        dev->ethtool.module_fw_flash_in_progress = false;
        ops.reset = nullptr;
        a = ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req("cmis-250.bin")));
        EXPECT_EQ(msg_of(a), "Reset module is not supported by this device, so flashing is not permitted");
        // Both operations are now missing, and the message names this one, so it is checked ahead
        // of the reset operation.
        ops.get_module_eeprom_by_page = nullptr;
        a = ack_of(s.ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req("cmis-250.bin")));
        EXPECT_EQ(msg_of(a), "Flashing module firmware is not supported by this device");
        EXPECT_EQ(mod.commands.size(), 0u);
    });
}

TEST_F(ethtool_flash, a_flash_goes_on_after_its_requester_closes_and_blocks_bringing_the_device_up)
{
    reset_module(0x18, 5);
    with_images([&] {
        // On the heap so that it can be destroyed, and its socket closed, in the middle of the
        // flash.
        auto *s = new ethsock;
        ASSERT_EQ(ack_of(s->ask_ack(ETHTOOL_MSG_MODULE_FW_FLASH_ACT, flash_req("cmis-250.bin"))).error, 0);
        EXPECT_TRUE(dev->ethtool.module_fw_flash_in_progress);
        // While flashing the device cannot come up.
        rtnl_lock();
        EXPECT_LT(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        delete s;
        wait_flash();
        EXPECT_EQ(mod.resets, 1) << "the flash finished without its requester";
        // 0x10a is the last command of a complete update, so the sequence ran to its end.
        EXPECT_EQ(mod.commands.back(), 0x10a);
    });
}

} // namespace

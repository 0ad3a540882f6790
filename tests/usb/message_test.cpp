// Synchronous messages: control, bulk and interrupt transfers with the disk and keyboard
// models, the standard requests, string descriptors with their language rules (a device of the
// test's own answers with bad lengths), the 60-second cap on a control message, and
// scatter-gather requests.
#include "tests/usb/usb_env.h"

#include <vorel/jiffies.h>
#include <vorel/scatterlist.h>

using namespace usb_test;

namespace {

// A device at address 9 on port 3 whose control transfers the test answers.
struct hooked {
    // Held by reference, as the destructor still writes to it, so the controller must be declared
    // before this object and outlive it.
    controller &c;
    usb_device *udev;
    explicit hooked(controller &ctl) : c(ctl)
    {
        // The device is built by hand and never enumerated, so the speed, address, endpoint 0
        // packet size and state that enumeration would settle are filled in below before a control
        // transfer is made.
        udev = usb_alloc_dev(c.root(), &c.hcd->self, 3);
        udev->speed = USB_SPEED_HIGH;
        udev->devnum = 9;
        udev->ep0.desc.wMaxPacketSize = cpu_to_le16(64);
        usb_set_device_state(udev, USB_STATE_ADDRESS);
        // Must equal devnum above, since the hook is picked by address.
        c.hc.hook_address = 9;
    }
    // The hook and its address are taken back before the device goes, so one controller can serve
    // several of these objects in turn, each using address 9 again.
    ~hooked()
    {
        c.hc.control_hook = nullptr;
        c.hc.hook_address = -1;
        drop(udev);
    }
    // The string requests seen (index and language), and forgotten.
    std::vector<std::pair<int, int>> strings()
    {
        std::vector<std::pair<int, int>> v;
        // GET_DESCRIPTOR carries the type in the high byte of wValue and the index in the low
        // byte: 0x0301 is string 1. Other requests are passed over here, but the clear below
        // forgets them too.
        for (auto &r : c.hc.hook_requests)
            if (r.bRequest == USB_REQ_GET_DESCRIPTOR && (le16_to_cpu(r.wValue) >> 8) == USB_DT_STRING)
                v.push_back({le16_to_cpu(r.wValue) & 0xff, le16_to_cpu(r.wIndex)});
        c.hc.hook_requests.clear();
        return v;
    }
};

// Answers string descriptors from a table of raw replies (index -> bytes; a missing index
// stalls), cut to the request's length.
std::function<int(const usb_ctrlrequest &, u8 *, u32)> strings_from(std::map<int, std::vector<u8>> table)
{
    // The table is captured by copy because the returned function outlives the argument.
    return [table](const usb_ctrlrequest &r, u8 *data, u32 len) -> int {
        if (r.bRequest != USB_REQ_GET_DESCRIPTOR || (le16_to_cpu(r.wValue) >> 8) != USB_DT_STRING)
            return -EPIPE;
        auto it = table.find(le16_to_cpu(r.wValue) & 0xff);
        if (it == table.end())
            return -EPIPE;
        // The count returned is that of the bytes in the table, whatever length their first byte
        // claims. A reply of {0xff, 3, 'A', 0} thus announces 255 bytes and delivers 4.
        u32 n = u32(it->second.size()) < len ? u32(it->second.size()) : len;
        ::memcpy(data, it->second.data(), n);
        return int(n);
    };
}

// Length 4, type 3 (string), then one language, 0x0409, low byte first.
const std::vector<u8> langid_en = {4, 3, 0x09, 0x04};
// Length 6, type 3, then two UTF-16 units, low byte first; usb_string gives 2 for it, leaving out
// the terminating NUL.
const std::vector<u8> ab = {6, 3, 'A', 0, 'B', 0};

} // namespace

TEST(UsbMessage, StringLanguageRules)
{
    run([] {
        controller c;
        char s[64];
        {
            // A 2-byte string 0: English, reported once; later strings do not ask again.
            hooked h(c);
            // String 0 is a bare header here: valid, but with no room for a language.
            c.hc.control_hook = strings_from({{0, {2, 3}}, {1, ab}, {2, ab}});
            test_log::clear();
            EXPECT_EQ(usb_string(h.udev, 1, s, sizeof(s)), 2);
            EXPECT_STREQ(s, "AB");
            EXPECT_EQ(usb_string(h.udev, 2, s, sizeof(s)), 2);
            EXPECT_EQ(h.udev->string_langid, 0x0409);
            std::string log = test_log::plain();
            const char *msg = "language id specifier not provided by device, defaulting to English";
            EXPECT_NE(log.find(msg), std::string::npos);
            // The first and the last match are at the same place only if the message occurs once.
            EXPECT_EQ(log.find(msg), log.rfind(msg)) << "once";
            auto reqs = h.strings();
            // String 0 is asked for with language 0, and once only although two strings were read;
            // both of those carry the fallback language.
            EXPECT_EQ(reqs, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0x0409}, {2, 0x0409}}));
        }
        {
            // String 0 stalls: no string is asked for again.
            hooked h(c);
            // Index 0 is missing from the table, so the hook answers it with -EPIPE, the -32 in
            // the log line below. String 1 would be readable, which shows that the language
            // failure alone stops it.
            c.hc.control_hook = strings_from({{1, ab}});
            test_log::clear();
            EXPECT_EQ(usb_string(h.udev, 1, s, sizeof(s)), -EPIPE);
            EXPECT_EQ(h.udev->string_langid, -1);
            EXPECT_NE(test_log::plain().find("string descriptor 0 read error: -32"), std::string::npos);
            // Called for its side effect: it forgets the requests of the first attempt, so the
            // count below covers the second attempt alone.
            h.strings();
            EXPECT_EQ(usb_string(h.udev, 1, s, sizeof(s)), -EPIPE);
            EXPECT_EQ(h.strings().size(), 0u);
            EXPECT_EQ(usb_cache_string(h.udev, 1), nullptr);
        }
        {
            // Bad lengths and headers, each after a good string 0.
            struct {
                // The raw bytes, whose first one may lie about the length. In the lone surrogate
                // case the length 4 cuts off the second half of the pair; with length 6 the same
                // units, 0xd83d 0xde00, make one character of four UTF-8 bytes.
                std::vector<u8> reply;
                // Bytes of text without the NUL, or a negative error.
                int result;
                const char *text;
                size_t requests; // string 1 requests made
            } cases[] = {
                {{6}, -EINVAL, "", 2},                           // one byte, then one byte again
                {{0, 0, 'A', 0, 'B', 0}, 2, "AB", 1},            // zero header: the ASCII run
                {{0xff, 3, 'A', 0}, 1, "A", 1},                  // longer than what came
                {{5, 3, 'A', 0, 'B'}, 1, "A", 1},                // odd: rounded down
                {{2, 3}, 0, "", 1},                              // empty
                {{6, 5, 'A', 0, 'B', 0}, -ENODATA, "", 6},       // not a string, three times twice
                {{4, 3, 0x3d, 0xd8, 0, 0xde}, 0, "", 1},         // a lone high surrogate is skipped
                {{6, 3, 0x3d, 0xd8, 0x00, 0xde}, 4, "\xf0\x9f\x98\x80", 1},
            };
            for (auto &t : cases) {
                // A new device for each case, so that no language or failure remembered from the
                // case before changes the requests made.
                hooked h(c);
                c.hc.control_hook = strings_from({{0, langid_en}, {1, t.reply}});
                ::memset(s, 'x', sizeof(s));
                EXPECT_EQ(usb_string(h.udev, 1, s, sizeof(s)), t.result) << t.text;
                // Checked on failures too: the buffer was filled with 'x', so an empty text proves
                // that the call itself wrote the terminator.
                EXPECT_STREQ(s, t.text);
                auto reqs = h.strings();
                // Only index 1 is counted, because reading the language from string 0 adds
                // requests of its own.
                size_t ones = 0;
                for (auto &r : reqs)
                    ones += r.first == 1;
                EXPECT_EQ(ones, t.requests) << t.text;
            }
        }
        {
            // Index and buffer checks; the cache of a string.
            hooked h(c);
            c.hc.control_hook = strings_from({{0, langid_en}, {1, ab}});
            // Index 0 is the language table and not a text, and 256 does not fit the low byte of
            // wValue, where it would turn into 0.
            EXPECT_EQ(usb_string(h.udev, 0, s, sizeof(s)), -EINVAL);
            EXPECT_EQ(usb_string(h.udev, 256, s, sizeof(s)), -EINVAL);
            EXPECT_EQ(usb_string(h.udev, 1, nullptr, 8), -EINVAL);
            EXPECT_EQ(usb_string(h.udev, 1, s, 0), -EINVAL);
            char *cached = usb_cache_string(h.udev, 1);
            ASSERT_NE(cached, nullptr);
            EXPECT_STREQ(cached, "AB");
            // ksize gives the usable size of the allocation, which may be rounded up, so a bound
            // is tested and not the exact 3 bytes of "AB" and its NUL.
            EXPECT_EQ(ksize(cached) < 382, true) << "shrunk";
            kfree(cached);
            EXPECT_EQ(usb_cache_string(h.udev, 0), nullptr);
            // Kept for last, since a suspended device refuses the requests the checks above rely
            // on.
            usb_set_device_state(h.udev, USB_STATE_SUSPENDED);
            EXPECT_EQ(usb_string(h.udev, 1, s, sizeof(s)), -EHOSTUNREACH);
        }
    });
}

TEST(UsbMessage, ControlTimeoutZeroIsSixtySeconds)
{
    run([] {
        controller c;
        hooked h(c);
        // The transfer is never answered, so nothing but the timeout can end it.
        c.hc.control_hook = [](const usb_ctrlrequest &, u8 *, u32) { return test_hc::hook_nak; };
        u8 *b = static_cast<u8 *>(kzalloc(2, GFP_KERNEL));
        unsigned long start = jiffies;
        EXPECT_EQ(usb_control_msg(h.udev, usb_rcvctrlpipe(h.udev, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, b, 2, 0),
                  -ETIMEDOUT);
        unsigned long waited = jiffies - start;
        // The bounds take one jiffy as one millisecond.
        EXPECT_GE(waited, 60000ul);
        EXPECT_LT(waited, 65000ul) << "not for ever";
        start = jiffies;
        // An explicit timeout of 30 ms is kept as it is and not stretched to the cap.
        EXPECT_EQ(usb_control_msg(h.udev, usb_rcvctrlpipe(h.udev, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, b, 2, 30),
                  -ETIMEDOUT);
        EXPECT_LT(jiffies - start, 100ul);
        kfree(b);
    });
}

TEST(UsbMessage, StandardRequestsOnTheDisk)
{
    run([] {
        controller c;
        c.plug_storage(2);
        usb_device *udev = c.enumerate(2, 6);
        ASSERT_NE(udev, nullptr);
        EXPECT_EQ(le16_to_cpu(udev->descriptor.idProduct), 1);
        configured cfg(udev);

        // Starts non-zero, so that the 0 expected below has to come from a reply.
        u16 st = 0xffff;
        EXPECT_EQ(usb_get_status(udev, USB_RECIP_DEVICE, USB_STATUS_TYPE_STANDARD, 0, &st), 0);
        // 0x81 is endpoint 1 with the IN direction bit, 0x80, set.
        EXPECT_EQ(usb_get_status(udev, USB_RECIP_ENDPOINT, USB_STATUS_TYPE_STANDARD, 0x81, &st), 0);
        EXPECT_EQ(st, 0) << "not halted";
        u32 ptm;
        // PTM status belongs to the device recipient, so asking an interface for it is refused, as
        // is the unknown type 7 below.
        EXPECT_EQ(usb_get_status(udev, USB_RECIP_INTERFACE, USB_STATUS_TYPE_PTM, 0, &ptm), -EINVAL);
        EXPECT_EQ(usb_get_status(udev, USB_RECIP_DEVICE, 7, 0, &ptm), -EINVAL);
        // Element 0 holds the IN toggles, one bit per endpoint, so 2 is endpoint 1. It is set
        // first to make the reset visible.
        udev->toggle[0] |= 2;
        EXPECT_EQ(usb_clear_halt(udev, usb_rcvbulkpipe(udev, 1)), 0);
        EXPECT_EQ(udev->toggle[0] & 2, 0u) << "the toggle restarts";
        EXPECT_EQ(usb_set_isoch_delay(udev), 0);

        // The strings of the disk model, with its real language table.
        char s[64];
        EXPECT_EQ(usb_string(udev, 1, s, sizeof(s)), 6);
        EXPECT_STREQ(s, "wiisim");
        EXPECT_GT(usb_string(udev, udev->descriptor.iSerialNumber, s, sizeof(s)), 0);
        EXPECT_STREQ(s, "574949530001");

        // Send and receive copy through private buffers.
        u8 desc[18];
        EXPECT_EQ(usb_control_msg_recv(udev, 0, USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, desc, 18,
                                       1000, GFP_KERNEL),
                  0);
        EXPECT_EQ(desc[0], 18);
        u8 more[20];
        // A device descriptor has 18 bytes. The receive call takes a reply shorter than the 20
        // asked for as an error and not as a partial success.
        EXPECT_EQ(usb_control_msg_recv(udev, 0, USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, more, 20,
                                       1000, GFP_KERNEL),
                  -EREMOTEIO);
        EXPECT_EQ(usb_control_msg_recv(udev, 0, USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, more, 0,
                                       1000, GFP_KERNEL),
                  -EINVAL);
        // Unlike the receive above, a send may have no data stage, so a null buffer with size 0 is
        // accepted.
        EXPECT_EQ(usb_control_msg_send(udev, 0, USB_REQ_SET_INTERFACE, USB_RECIP_INTERFACE, 0, 0, nullptr, 0, 1000,
                                       GFP_KERNEL),
                  0);
        EXPECT_EQ(usb_control_msg_send(udev, 0, USB_REQ_SET_DESCRIPTOR, 0, 0, 0, desc, 18, 1000, GFP_KERNEL), -EPIPE);
        // Get Max LUN, a class request of the disk.
        u8 lun = 0xff;
        EXPECT_EQ(usb_control_msg_recv(udev, 0, 0xfe, USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, 0, &lun, 1,
                                       1000, GFP_KERNEL),
                  0);
        // The reply is the highest unit number, so 0 means a single unit.
        EXPECT_EQ(lun, 0);

        // Bulk messages: bad arguments.
        int actual = 7;
        u8 *buf = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
        EXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, -1, &actual, 1000), -EINVAL);
        EXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 3), buf, 13, &actual, 1000), -EINVAL);
        kfree(buf);
        drop(udev);
    });
}

TEST(UsbMessage, ScatterGatherRequests)
{
    run([] {
        controller c;
        c.plug_storage(1);
        usb_device *udev = c.enumerate(1, 2);
        configured cfg(udev);

        u8 *pages[3];
        scatterlist sg[3];
        sg_init_table(sg, 3);
        for (int i = 0; i < 3; i++) {
            pages[i] = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
            sg_set_buf(&sg[i], pages[i], 512);
        }

        usb_sg_request io{};
        EXPECT_EQ(usb_sg_init(&io, udev, usb_rcvbulkpipe(udev, 1), 0, sg, 0, 0, GFP_KERNEL), -EINVAL);
        EXPECT_EQ(usb_sg_init(&io, udev, usb_rcvctrlpipe(udev, 0), 0, sg, 3, 0, GFP_KERNEL), -EINVAL);
        EXPECT_EQ(usb_sg_init(&io, udev, usb_rcvbulkpipe(udev, 1), 0, nullptr, 3, 0, GFP_KERNEL), -EINVAL);
        // Without scatter support: an URB per entry, cut where the length runs out.
        ASSERT_EQ(usb_sg_init(&io, udev, usb_rcvbulkpipe(udev, 1), 0, sg, 3, 512, GFP_KERNEL), 0);
        // The first entry uses up all 512 bytes, so the other two get no URB.
        EXPECT_EQ(io.entries, 1);
        EXPECT_EQ(io.urbs[0]->transfer_flags, URB_SHORT_NOT_OK) << "the last URB interrupts";
        // Cancelled before anything is submitted. The wait must still follow, because it is what
        // releases the URBs, and io is set up again below.
        usb_sg_cancel(&io);
        usb_sg_wait(&io);
        EXPECT_EQ(io.status, -ECONNRESET);

        // Length 0 means no limit: each entry is taken whole. The URBs are inspected before the
        // wait, which frees them.
        ASSERT_EQ(usb_sg_init(&io, udev, usb_rcvbulkpipe(udev, 1), 0, sg, 3, 0, GFP_KERNEL), 0);
        EXPECT_EQ(io.entries, 3);
        EXPECT_EQ(io.count, 3);
        EXPECT_EQ(io.urbs[0]->transfer_flags, URB_SHORT_NOT_OK | URB_NO_INTERRUPT);
        EXPECT_EQ(io.urbs[2]->transfer_flags, URB_SHORT_NOT_OK);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(io.urbs[i]->transfer_buffer, pages[i]);
            EXPECT_EQ(io.urbs[i]->transfer_buffer_length, 512u);
        }
        // READ (10) of blocks 4-6 (block n holds byte n), through the three entries.
        std::vector<u8> cmd(31, 0);
        // A bulk-only command wrapper: signature, tag 5, data length 1536 (3 blocks of 512),
        // direction IN, and a command of 10 bytes that starts at offset 15. These wrapper fields
        // are little-endian.
        put_unaligned_le32(0x43425355, cmd.data());
        put_unaligned_le32(5, cmd.data() + 4);
        put_unaligned_le32(1536, cmd.data() + 8);
        cmd[12] = 0x80;
        cmd[14] = 10;
        // The command itself is big-endian: bytes 2-5 are the first block, 4, and bytes 7-8 the
        // number of blocks, 3.
        const u8 cdb[10] = {0x28, 0, 0, 0, 0, 4, 0, 0, 3, 0};
        ::memcpy(cmd.data() + 15, cdb, 10);
        // Copied to kmalloc memory, as a bulk message's buffer must be fit for DMA.
        u8 *cbw = static_cast<u8 *>(kmemdup(cmd.data(), 31, GFP_KERNEL));
        int actual;
        ASSERT_EQ(usb_bulk_msg(udev, usb_sndbulkpipe(udev, 2), cbw, 31, &actual, 1000), 0);
        // The data URBs are submitted here and not by usb_sg_init, which keeps the order the disk
        // expects: command, data, status.
        usb_sg_wait(&io);
        EXPECT_EQ(io.status, 0);
        EXPECT_EQ(io.bytes, 1536u);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(memchr_inv(pages[i], 4 + i, 512), nullptr) << i;
        u8 *csw = static_cast<u8 *>(kzalloc(13, GFP_KERNEL));
        EXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), csw, 13, &actual, 1000), 0);
        EXPECT_EQ(csw[12], 0);
        EXPECT_EQ(get_unaligned_le32(csw + 8), 0u) << "no residue";

        // A stall of the data pipe fails the request: READ past the end of the disk.
        put_unaligned_le32(6, cbw + 4);
        // Byte 5 of the command is the low byte of the block number, which the command above had
        // as 4.
        cbw[15 + 5] = 63; // block 63, 3 blocks: out of range
        ASSERT_EQ(usb_sg_init(&io, udev, usb_rcvbulkpipe(udev, 1), 0, sg, 3, 0, GFP_KERNEL), 0);
        ASSERT_EQ(usb_bulk_msg(udev, usb_sndbulkpipe(udev, 2), cbw, 31, &actual, 1000), 0);
        usb_sg_wait(&io);
        EXPECT_EQ(io.status, -EPIPE);
        // The halt has to be cleared before the status is read, since both use the same IN
        // endpoint.
        EXPECT_EQ(usb_clear_halt(udev, usb_rcvbulkpipe(udev, 1)), 0);
        EXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), csw, 13, &actual, 1000), 0);
        EXPECT_EQ(csw[12], 1) << "the command failed";

        kfree(csw);
        kfree(cbw);
        for (u8 *p : pages)
            kfree(p);
        drop(udev);
    });
}

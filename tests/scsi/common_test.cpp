// Sense data, LUN conversion, type names and the message printers, against SPC's formats.
#include <gtest/gtest.h>

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/scsi/scsi_common.h>
#include <vorel/scsi/scsi_device.h>
#include <vorel/string.h>

#include "scsi_env.h"

using namespace vorel;

TEST(scsi_sense, fixed_sense_normalises_by_its_length)
{
    // Fixed format keeps the key in byte 2, the additional length in byte 7 and the ASC and ASCQ
    // in bytes 12 and 13, so 14 bytes just reach both codes.
    const u8 sense[14] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x24, 0x00};
    scsi_sense_hdr h;
    ASSERT_TRUE(scsi_normalize_sense(sense, 14, &h));
    EXPECT_EQ(h.response_code, 0x70);
    EXPECT_EQ(h.sense_key, 5);
    EXPECT_EQ(h.asc, 0x24);
    EXPECT_EQ(h.ascq, 0);
    // Twelve bytes end before the additional sense code.
    ASSERT_TRUE(scsi_normalize_sense(sense, 12, &h));
    EXPECT_EQ(h.sense_key, 5);
    // h still holds 0x24 from the first call, so the zero also shows that each call writes the
    // header afresh.
    EXPECT_EQ(h.asc, 0);
}

TEST(scsi_sense, response_codes_and_short_buffers)
{
    // Bit 0 of the response code means deferred and 0x72 upwards means descriptor format, so 0x7f
    // is both. Bit 7 is masked off: 0xf0 reads as 0x70. One byte is enough to be valid, none is
    // not.
    struct row {
        u8 b0;
        int len;
        bool valid, deferred, desc;
    } rows[] = {
        {0x70, 18, true, false, false}, {0x71, 18, true, true, false}, {0x72, 8, true, false, true},
        {0x73, 8, true, true, true},    {0x7f, 8, true, true, true},   {0x60, 18, false, false, false},
        {0xf0, 18, true, false, false}, {0x70, 0, false, false, false}, {0x72, 1, true, false, true},
    };
    for (const row &r : rows) {
        u8 buf[18] = {r.b0, 0x06, 0x29, 0x00, 0, 0, 0, 0};
        scsi_sense_hdr h;
        EXPECT_EQ(scsi_normalize_sense(buf, r.len, &h), r.valid) << std::hex << int(r.b0);
        if (!r.valid)
            continue;
        EXPECT_EQ(scsi_sense_is_deferred(&h), r.deferred) << std::hex << int(r.b0);
        EXPECT_EQ(scsi_sense_desc_format(&h), r.desc) << std::hex << int(r.b0);
    }
    scsi_sense_hdr h;
    EXPECT_FALSE(scsi_normalize_sense(nullptr, 18, &h));
}

TEST(scsi_sense, descriptor_search_stays_inside_the_buffer)
{
    // Additional length 40 but only 20 bytes: the walk is cut to the buffer.
    u8 sense[20] = {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 40, 0x02, 0x06, 0, 0, 0x80, 0, 5, 0, 0x00, 0x0a, 0x80, 0};
    // The first descriptor, at 8, has type 2 and length 6, so the next starts at 8 + 2 + 6 = 16.
    EXPECT_EQ(scsi_sense_desc_find(sense, 20, 2), sense + 8);
    // The information descriptor starts at 16 and runs past the end: found by type only.
    EXPECT_EQ(scsi_sense_desc_find(sense, 20, 0), sense + 16);
    // From 16, a length of 0x0a leads to 28, past the 20 bytes, so the walk ends without meeting
    // type 5.
    EXPECT_EQ(scsi_sense_desc_find(sense, 20, 5), nullptr);
    EXPECT_EQ(scsi_sense_desc_find(sense, 7, 2), nullptr);
    // A descriptor length byte that points past the buffer ends the walk.
    u8 odd[10] = {0x72, 0, 0, 0, 0, 0, 0, 200, 0x09, 0xff};
    EXPECT_EQ(scsi_sense_desc_find(odd, 10, 0), nullptr);
    u64 info = 1;
    // The information descriptor needs twelve bytes from offset 16 and four remain, so finding its
    // type is not enough to read the value.
    EXPECT_FALSE(scsi_get_sense_info_fld(sense, 20, &info)) << "a descriptor cut by the buffer";
    EXPECT_FALSE(scsi_get_sense_info_fld(sense, 6, &info));
}

TEST(scsi_sense, information_field_in_both_formats)
{
    u8 fixed[18] = {};
    scsi_build_sense_buffer(0, fixed, MEDIUM_ERROR, 0x11, 0);
    EXPECT_EQ(fixed[0], 0x70);
    EXPECT_EQ(fixed[7], 0x0a);
    // The value goes big-endian into bytes 3 to 6, and the VALID bit, 0x80, turns byte 0 from 0x70
    // into 0xf0.
    EXPECT_EQ(scsi_set_sense_information(fixed, 18, 0x12345678), 0);
    EXPECT_EQ(fixed[0], 0xf0);
    u64 info = 0;
    EXPECT_TRUE(scsi_get_sense_info_fld(fixed, 18, &info));
    EXPECT_EQ(info, 0x12345678u);
    // A value over 32 bits clears VALID and stores its low word.
    EXPECT_EQ(scsi_set_sense_information(fixed, 18, 0x100000000ull), 0);
    EXPECT_EQ(fixed[0], 0x70);
    EXPECT_EQ(fixed[3] | fixed[4] | fixed[5] | fixed[6], 0);
    EXPECT_FALSE(scsi_get_sense_info_fld(fixed, 18, &info));

    u8 desc[32] = {};
    scsi_build_sense_buffer(1, desc, ILLEGAL_REQUEST, 0x24, 0);
    EXPECT_EQ(scsi_set_sense_information(desc, 32, 0x1122334455667788ull), 0);
    EXPECT_EQ(desc[7], 12);
    // Type 0, length 0x0a, VALID in byte 2, a reserved byte, then the value as eight big-endian
    // bytes. Two header bytes and ten more make the 12 in desc[7].
    const u8 want[12] = {0x00, 0x0a, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(desc + 8, want, 12), 0);
    EXPECT_TRUE(scsi_get_sense_info_fld(desc, 32, &info));
    EXPECT_EQ(info, 0x1122334455667788ull);
    // No room for a field-pointer descriptor: refused, buffer unchanged.
    u8 before[32];
    std::memcpy(before, desc, 32);
    // The header takes 8 bytes, the information descriptor 12 and the new one 8: 28 in all, one
    // more than offered.
    EXPECT_EQ(scsi_set_sense_field_pointer(desc, 27, 4, 8, true), -EINVAL);
    EXPECT_EQ(std::memcmp(before, desc, 32), 0);
    EXPECT_EQ(scsi_set_sense_field_pointer(desc, 32, 0x0102, 3, true), 0);
    // 0x80 marks the sense-key specific bytes valid, 0x40 says the field is in the CDB, 0x08 says
    // the bit number is valid, and 3 is that bit. The field 0x0102 follows big-endian.
    const u8 sks[8] = {0x02, 0x06, 0, 0, 0x80 | 0x40 | 0x08 | 3, 0x01, 0x02, 0};
    EXPECT_EQ(std::memcmp(desc + 20, sks, 8), 0);
    EXPECT_EQ(desc[7], 20);
}

TEST(scsi_lun_form, conversion_both_ways)
{
    // Each 16-bit group is big-endian and the lowest group comes first: 0x40010002 gives 00 02,
    // then 40 01.
    struct row {
        u64 lun;
        u8 bytes[8];
    } rows[] = {
        {0x0001, {0x00, 0x01, 0, 0, 0, 0, 0, 0}},
        {0x40010002, {0x00, 0x02, 0x40, 0x01, 0, 0, 0, 0}},
        {0x0123456789abcdefull, {0xcd, 0xef, 0x89, 0xab, 0x45, 0x67, 0x01, 0x23}},
    };
    for (const row &r : rows) {
        scsi_lun l;
        // Filling with 0xaa makes a byte that the conversion leaves unwritten fail the comparison.
        std::memset(&l, 0xaa, sizeof l);
        int_to_scsilun(r.lun, &l);
        EXPECT_EQ(std::memcmp(l.scsi_lun, r.bytes, 8), 0) << std::hex << r.lun;
        EXPECT_EQ(scsilun_to_int(&l), r.lun);
    }
}

TEST(scsi_names, device_types_and_reservation_maps)
{
    EXPECT_STREQ(scsi_device_type(0), "Direct-Access    ");
    EXPECT_STREQ(scsi_device_type(5), "CD-ROM           ");
    EXPECT_STREQ(scsi_device_type(0x1e), "Well-known LUN   ");
    EXPECT_STREQ(scsi_device_type(0x1f), "No Device        ");
    EXPECT_STREQ(scsi_device_type(21), "Unknown          ");
    for (unsigned t = 0; t < 32; t++)
        EXPECT_EQ(std::strlen(scsi_device_type(t)), 17u) << t;
    const u8 spc[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // SPC types with no block counterpart here (2, 4 and 9) give 0; the six that do map come back
    // unchanged through the second table.
    const u8 blk[] = {0, 1, 0, 2, 0, 3, 4, 5, 6, 0};
    for (unsigned i = 0; i < 10; i++)
        EXPECT_EQ(scsi_pr_type_to_block(spc[i]), blk[i]) << i;
    const u8 back[] = {0, 1, 3, 5, 6, 7, 8, 0};
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(block_pr_type_to_scsi(u8(i)), back[i]) << i;
}

TEST(scsi_names, command_text)
{
    char buf[128];
    const u8 tur[6] = {};
    __scsi_format_command(buf, sizeof buf, tur, 6);
    EXPECT_STREQ(buf, "opcode=0x0 00 00 00 00 00 00");
    const u8 rsoc[12] = {0xa3, 0x0c};
    // The length of 2 limits the dump to two bytes although the array has twelve. The service
    // action is the low five bits of byte 1.
    __scsi_format_command(buf, sizeof buf, rsoc, 2);
    EXPECT_STREQ(buf, "opcode=0xa3, sa=0xc a3 0c");
    const u8 vendor[6] = {0xc5};
    __scsi_format_command(buf, sizeof buf, vendor, 1);
    EXPECT_STREQ(buf, "opcode=0xc5 (vendor) c5");
    const u8 res[10] = {0x61};
    __scsi_format_command(buf, sizeof buf, res, 0);
    EXPECT_STREQ(buf, "opcode=0x61 (reserved)");
    // Byte 7 counts the bytes after the first eight: 8 + 1 = 9, one short of the service action,
    // which ends at offset 9.
    const u8 shortvar[10] = {0x7f, 0, 0, 0, 0, 0, 0, 1};
    __scsi_format_command(buf, sizeof buf, shortvar, 0);
    EXPECT_STREQ(buf, "short variable length command, len=9");
}

// A device on the test adapter prints a 32-byte variable-length CDB on three lines.
TEST(scsi_print, long_cdb_on_three_lines)
{
    scsi_test::run([] {
        scsi_test::test_host *th = scsi_test::make_host();
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        scsi_cmnd *cmd = scsi_get_internal_cmd(sdev, DIR_FROM_DEVICE, 0);
        ASSERT_NE(cmd, nullptr);
        cmd->cmd_len = 32;
        for (unsigned i = 0; i < 32; i++)
            cmd->cmnd[i] = u8(i);
        cmd->cmnd[0] = 0x7f;
        // 24 bytes after the first eight agree with the cmd_len of 32. These stores must follow
        // the loop, which fills every byte with its own index.
        cmd->cmnd[7] = 24;
        cmd->cmnd[8] = 0x00;
        cmd->cmnd[9] = 0x09;
        test_log::clear();
        scsi_print_command(cmd);
        std::string t = test_log::plain();
        EXPECT_NE(t.find("CDB: opcode=0x7f, sa=0x9\n"), std::string::npos) << t;
        EXPECT_NE(t.find("CDB[00]: 7f 01 02 03 04 05 06 18 00 09 0a 0b 0c 0d 0e 0f\n"), std::string::npos) << t;
        EXPECT_NE(t.find("CDB[10]: 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n"), std::string::npos) << t;
        scsi_put_internal_cmd(cmd);
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

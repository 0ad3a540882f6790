// HID quirks: per-device behaviour bits from the static tables and from the "quirks"
// parameter of a transport, and the decision which devices the HID stack must leave alone.
#include <vorel/errno.h>
#include <vorel/hexdump.h>
#include <vorel/hid.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Devices the HID stack leaves alone (157 entries).
static const hid_device_id hid_ignore_list[] = {
    {BUS_USB, 0, 0x0460, 0x0004, 0},
    {BUS_USB, 0, 0x0460, 0x0008, 0},
    {BUS_USB, 0, 0x06E1, 0xA155, 0},
    {BUS_USB, 0, 0x08CA, 0x0001, 0},
    {BUS_USB, 0, 0x08CA, 0x0010, 0},
    {BUS_USB, 0, 0x08CA, 0x0020, 0},
    {BUS_USB, 0, 0x08CA, 0x0021, 0},
    {BUS_USB, 0, 0x08CA, 0x0022, 0},
    {BUS_USB, 0, 0x08CA, 0x0023, 0},
    {BUS_USB, 0, 0x08CA, 0x0024, 0},
    {BUS_USB, 0, 0x16CA, 0x1502, 0},
    {BUS_USB, 0, 0x058F, 0x9720, 0},
    {BUS_USB, 0, 0x0B05, 0x1726, 0},
    {BUS_USB, 0, 0x0B05, 0x175B, 0},
    {BUS_USB, 0, 0x07CA, 0xB800, 0},
    {BUS_USB, 0, 0x12CF, 0x7111, 0},
    {BUS_USB, 0, 0x0C98, 0x1140, 0},
    {BUS_USB, 0, 0x04F2, 0xB824, 0},
    {BUS_USB, 0, 0x04F2, 0xB82C, 0},
    {BUS_USB, 0, 0x04F2, 0xB882, 0},
    {BUS_USB, 0, 0x1677, 0x0103, 0},
    {BUS_USB, 0, 0x10C4, 0x818A, 0},
    {BUS_USB, 0, 0x10C4, 0x8244, 0},
    {BUS_USB, 0, 0x0D8C, 0x000E, 0},
    {BUS_USB, 0, 0x04B4, 0x5500, 0},
    {BUS_USB, 0, 0x04B4, 0x7417, 0},
    {BUS_USB, 0, 0x10C5, 0x819A, 0},
    {BUS_USB, 0, 0x1163, 0x0100, 0},
    {BUS_USB, 0, 0x1163, 0x0200, 0},
    {BUS_USB, 0, 0x0D7F, 0x0100, 0},
    {BUS_USB, 0, 0x0664, 0x0309, 0},
    {BUS_USB, 0, 0x0664, 0x0306, 0},
    {BUS_USB, 0, 0x0DFC, 0x0001, 0},
    {BUS_USB, 0, 0x0DFC, 0x0002, 0},
    {BUS_USB, 0, 0x0DFC, 0x0004, 0},
    {BUS_USB, 0, 0x08F2, 0x007F, 0},
    {BUS_USB, 0, 0x08F2, 0x00CE, 0},
    {BUS_USB, 0, 0x08F2, 0x00F4, 0},
    {BUS_USB, 0, 0x0971, 0x2005, 0},
    {BUS_USB, 0, 0x077D, 0x0410, 0},
    {BUS_USB, 0, 0x077D, 0x04AA, 0},
    {BUS_USB, 0, 0x077D, 0x627A, 0},
    {BUS_USB, 0, 0x078C, 0x0090, 0},
    {BUS_USB, 0, 0x078C, 0x0100, 0},
    {BUS_USB, 0, 0x078C, 0x0101, 0},
    {BUS_USB, 0, 0x078C, 0x0103, 0},
    {BUS_USB, 0, 0x078C, 0x0104, 0},
    {BUS_USB, 0, 0x078C, 0x0105, 0},
    {BUS_USB, 0, 0x078C, 0x0106, 0},
    {BUS_USB, 0, 0x078C, 0x0107, 0},
    {BUS_USB, 0, 0x078C, 0x0108, 0},
    {BUS_USB, 0, 0x078C, 0x0200, 0},
    {BUS_USB, 0, 0x078C, 0x0201, 0},
    {BUS_USB, 0, 0x078C, 0x0202, 0},
    {BUS_USB, 0, 0x078C, 0x0203, 0},
    {BUS_USB, 0, 0x078C, 0x0204, 0},
    {BUS_USB, 0, 0x078C, 0x0205, 0},
    {BUS_USB, 0, 0x078C, 0x0206, 0},
    {BUS_USB, 0, 0x078C, 0x0207, 0},
    {BUS_USB, 0, 0x078C, 0x0300, 0},
    {BUS_USB, 0, 0x078C, 0x0301, 0},
    {BUS_USB, 0, 0x078C, 0x0302, 0},
    {BUS_USB, 0, 0x078C, 0x0303, 0},
    {BUS_USB, 0, 0x078C, 0x0304, 0},
    {BUS_USB, 0, 0x078C, 0x0305, 0},
    {BUS_USB, 0, 0x078C, 0x0306, 0},
    {BUS_USB, 0, 0x078C, 0x0307, 0},
    {BUS_USB, 0, 0x078C, 0x0308, 0},
    {BUS_USB, 0, 0x078C, 0x0309, 0},
    {BUS_USB, 0, 0x078C, 0x0400, 0},
    {BUS_USB, 0, 0x078C, 0x0401, 0},
    {BUS_USB, 0, 0x078C, 0x0402, 0},
    {BUS_USB, 0, 0x078C, 0x0403, 0},
    {BUS_USB, 0, 0x078C, 0x0404, 0},
    {BUS_USB, 0, 0x078C, 0x0405, 0},
    {BUS_USB, 0, 0x078C, 0x0500, 0},
    {BUS_USB, 0, 0x078C, 0x0501, 0},
    {BUS_USB, 0, 0x078C, 0x0502, 0},
    {BUS_USB, 0, 0x078C, 0x0503, 0},
    {BUS_USB, 0, 0x078C, 0x0504, 0},
    {BUS_USB, 0, 0x078C, 0x1000, 0},
    {BUS_USB, 0, 0x078C, 0x1001, 0},
    {BUS_USB, 0, 0x078C, 0x1002, 0},
    {BUS_USB, 0, 0x078C, 0x1003, 0},
    {BUS_USB, 0, 0x078C, 0x1004, 0},
    {BUS_USB, 0, 0x078C, 0x1005, 0},
    {BUS_USB, 0, 0x078C, 0x1006, 0},
    {BUS_USB, 0, 0x078C, 0x1007, 0},
    {BUS_USB, 0, 0x0718, 0xD000, 0},
    {BUS_USB, 0, 0x0B0E, 0x9350, 0},
    {BUS_USB, 0, 0x084E, 0x1001, 0},
    {BUS_USB, 0, 0x1B80, 0xD700, 0},
    {BUS_USB, 0, 0x0458, 0x5003, 0},
    {BUS_USB, 0, 0x0F11, 0x1000, 0},
    {BUS_USB, 0, 0x0F11, 0x1001, 0},
    {BUS_USB, 0, 0x0F11, 0x1010, 0},
    {BUS_USB, 0, 0x0F11, 0x1011, 0},
    {BUS_USB, 0, 0x0F11, 0x1020, 0},
    {BUS_USB, 0, 0x0F11, 0x1021, 0},
    {BUS_USB, 0, 0x0F11, 0x1031, 0},
    {BUS_USB, 0, 0x0F11, 0x1032, 0},
    {BUS_USB, 0, 0x0F11, 0x1033, 0},
    {BUS_USB, 0, 0x0F11, 0x1035, 0},
    {BUS_USB, 0, 0x0F11, 0x1038, 0},
    {BUS_USB, 0, 0x0F11, 0x1040, 0},
    {BUS_USB, 0, 0x0F11, 0x1042, 0},
    {BUS_USB, 0, 0x0F11, 0x1043, 0},
    {BUS_USB, 0, 0x0F11, 0x1080, 0},
    {BUS_USB, 0, 0x0F11, 0x1081, 0},
    {BUS_USB, 0, 0x0F11, 0x1090, 0},
    {BUS_USB, 0, 0x0F11, 0x10A0, 0},
    {BUS_USB, 0, 0x0F11, 0x10B0, 0},
    {BUS_USB, 0, 0x0F11, 0x1100, 0},
    {BUS_USB, 0, 0x0F11, 0x1101, 0},
    {BUS_USB, 0, 0x0F11, 0x1200, 0},
    {BUS_USB, 0, 0x0F11, 0x1210, 0},
    {BUS_USB, 0, 0x0F11, 0x2000, 0},
    {BUS_USB, 0, 0x0F11, 0x2010, 0},
    {BUS_USB, 0, 0x0F11, 0x2020, 0},
    {BUS_USB, 0, 0x0F11, 0x2030, 0},
    {BUS_USB, 0, 0x0F11, 0x2040, 0},
    {BUS_USB, 0, 0x0F11, 0x2050, 0},
    {BUS_USB, 0, 0x0F11, 0x2051, 0},
    {BUS_USB, 0, 0x0F11, 0x2060, 0},
    {BUS_USB, 0, 0x0F11, 0x2070, 0},
    {BUS_USB, 0, 0x0F11, 0x2080, 0},
    {BUS_USB, 0, 0x0F11, 0x2090, 0},
    {BUS_USB, 0, 0x0F11, 0x20A0, 0},
    {BUS_USB, 0, 0x0738, 0x4540, 0},
    {BUS_USB, 0, 0x09DB, 0x0076, 0},
    {BUS_USB, 0, 0x09DB, 0x007A, 0},
    {BUS_USB, 0, 0x04D8, 0x0032, 0},
    {BUS_USB, 0, 0x04D8, 0x0033, 0},
    {BUS_USB, 0, 0x04D8, 0x0042, 0},
    {BUS_USB, 0, 0x04D8, 0xF2F7, 0},
    {BUS_USB, 0, 0x0400, 0xC359, 0},
    {BUS_USB, 0, 0x0A07, 0x0064, 0},
    {BUS_USB, 0, 0x0A07, 0x0078, 0},
    {BUS_USB, 0, 0x0A07, 0x0082, 0},
    {BUS_USB, 0, 0x0A07, 0x00C8, 0},
    {BUS_USB, 0, 0x0A07, 0x00D0, 0},
    {BUS_USB, 0, 0x0A07, 0x00DA, 0},
    {BUS_USB, 0, 0x0A07, 0x012C, 0},
    {BUS_USB, 0, 0x0A07, 0x0190, 0},
    {BUS_USB, 0, 0x0A07, 0x01F4, 0},
    {BUS_USB, 0, 0x0A07, 0x0258, 0},
    {BUS_USB, 0, 0x134C, 0x0001, 0},
    {BUS_USB, 0, 0x134C, 0x0002, 0},
    {BUS_USB, 0, 0x134C, 0x0003, 0},
    {BUS_USB, 0, 0x134C, 0x0004, 0},
    {BUS_USB, 0, 0x2122, 0x1234, 0},
    {BUS_USB, 0, 0x0471, 0x0617, 0},
    {BUS_USB, 0, 0x0D9F, 0x0002, 0},
    {BUS_USB, 0, 0x17DD, 0x5500, 0},
    {BUS_USB, 0, 0x6993, 0xB001, 0},
    {BUS_USB, 0, 0x0408, 0x5473, 0},
    {BUS_BLUETOOTH, 0, 0x0458, 0x0058, 0},
    {},
};

// Mice left alone when the device is a USB mouse (55 entries).
static const hid_device_id hid_mouse_ignore_list[] = {
    {BUS_USB, 0, 0x05AC, 0x020E, 0},
    {BUS_USB, 0, 0x05AC, 0x020F, 0},
    {BUS_USB, 0, 0x05AC, 0x0214, 0},
    {BUS_USB, 0, 0x05AC, 0x0215, 0},
    {BUS_USB, 0, 0x05AC, 0x0216, 0},
    {BUS_USB, 0, 0x05AC, 0x0217, 0},
    {BUS_USB, 0, 0x05AC, 0x0218, 0},
    {BUS_USB, 0, 0x05AC, 0x0219, 0},
    {BUS_USB, 0, 0x05AC, 0x021A, 0},
    {BUS_USB, 0, 0x05AC, 0x021B, 0},
    {BUS_USB, 0, 0x05AC, 0x021C, 0},
    {BUS_USB, 0, 0x05AC, 0x0229, 0},
    {BUS_USB, 0, 0x05AC, 0x022A, 0},
    {BUS_USB, 0, 0x05AC, 0x022B, 0},
    {BUS_USB, 0, 0x05AC, 0x0223, 0},
    {BUS_USB, 0, 0x05AC, 0x0224, 0},
    {BUS_USB, 0, 0x05AC, 0x0225, 0},
    {BUS_USB, 0, 0x05AC, 0x0230, 0},
    {BUS_USB, 0, 0x05AC, 0x0231, 0},
    {BUS_USB, 0, 0x05AC, 0x0232, 0},
    {BUS_USB, 0, 0x05AC, 0x0236, 0},
    {BUS_USB, 0, 0x05AC, 0x0237, 0},
    {BUS_USB, 0, 0x05AC, 0x0238, 0},
    {BUS_USB, 0, 0x05AC, 0x023F, 0},
    {BUS_USB, 0, 0x05AC, 0x0240, 0},
    {BUS_USB, 0, 0x05AC, 0x0241, 0},
    {BUS_USB, 0, 0x05AC, 0x0242, 0},
    {BUS_USB, 0, 0x05AC, 0x0243, 0},
    {BUS_USB, 0, 0x05AC, 0x0244, 0},
    {BUS_USB, 0, 0x05AC, 0x0245, 0},
    {BUS_USB, 0, 0x05AC, 0x0246, 0},
    {BUS_USB, 0, 0x05AC, 0x0247, 0},
    {BUS_USB, 0, 0x05AC, 0x0252, 0},
    {BUS_USB, 0, 0x05AC, 0x0253, 0},
    {BUS_USB, 0, 0x05AC, 0x0254, 0},
    {BUS_USB, 0, 0x05AC, 0x024C, 0},
    {BUS_USB, 0, 0x05AC, 0x024D, 0},
    {BUS_USB, 0, 0x05AC, 0x024E, 0},
    {BUS_USB, 0, 0x05AC, 0x0249, 0},
    {BUS_USB, 0, 0x05AC, 0x024A, 0},
    {BUS_USB, 0, 0x05AC, 0x024B, 0},
    {BUS_USB, 0, 0x05AC, 0x0262, 0},
    {BUS_USB, 0, 0x05AC, 0x0263, 0},
    {BUS_USB, 0, 0x05AC, 0x0264, 0},
    {BUS_USB, 0, 0x05AC, 0x0259, 0},
    {BUS_USB, 0, 0x05AC, 0x025A, 0},
    {BUS_USB, 0, 0x05AC, 0x025B, 0},
    {BUS_USB, 0, 0x05AC, 0x0290, 0},
    {BUS_USB, 0, 0x05AC, 0x0291, 0},
    {BUS_USB, 0, 0x05AC, 0x0292, 0},
    {BUS_USB, 0, 0x05AC, 0x0272, 0},
    {BUS_USB, 0, 0x05AC, 0x0273, 0},
    {BUS_USB, 0, 0x05AC, 0x0274, 0},
    {BUS_USB, 0, 0x05AC, 0x030A, 0},
    {BUS_USB, 0, 0x05AC, 0x030B, 0},
    {},
};

// Devices a device-specific driver takes (124 entries).
static const hid_device_id hid_have_special_driver[] = {
    {BUS_USB, 0, 0x09DA, 0x0006, 0},
    {BUS_USB, 0, 0x09DA, 0x000A, 0},
    {BUS_USB, 0, 0x09DA, 0x001A, 0},
    {BUS_USB, 0, 0x09DA, 0x022B, 0},
    {BUS_USB, 0, 0x05AC, 0x0304, 0},
    {BUS_USB, 0, 0x05AC, 0x020E, 0},
    {BUS_USB, 0, 0x05AC, 0x020F, 0},
    {BUS_USB, 0, 0x05AC, 0x0214, 0},
    {BUS_USB, 0, 0x05AC, 0x0215, 0},
    {BUS_USB, 0, 0x05AC, 0x0216, 0},
    {BUS_USB, 0, 0x05AC, 0x0217, 0},
    {BUS_USB, 0, 0x05AC, 0x0218, 0},
    {BUS_USB, 0, 0x05AC, 0x0219, 0},
    {BUS_USB, 0, 0x05AC, 0x021A, 0},
    {BUS_USB, 0, 0x05AC, 0x021B, 0},
    {BUS_USB, 0, 0x05AC, 0x021C, 0},
    {BUS_USB, 0, 0x05AC, 0x021D, 0},
    {BUS_USB, 0, 0x05AC, 0x021E, 0},
    {BUS_USB, 0, 0x05AC, 0x021F, 0},
    {BUS_USB, 0, 0x05AC, 0x0220, 0},
    {BUS_USB, 0, 0x05AC, 0x0221, 0},
    {BUS_USB, 0, 0x05AC, 0x0222, 0},
    {BUS_USB, 0, 0x05AC, 0x0229, 0},
    {BUS_USB, 0, 0x05AC, 0x022A, 0},
    {BUS_USB, 0, 0x05AC, 0x022B, 0},
    {BUS_USB, 0, 0x05AC, 0x0223, 0},
    {BUS_USB, 0, 0x05AC, 0x0224, 0},
    {BUS_USB, 0, 0x05AC, 0x0225, 0},
    {BUS_USB, 0, 0x05AC, 0x0230, 0},
    {BUS_USB, 0, 0x05AC, 0x0231, 0},
    {BUS_USB, 0, 0x05AC, 0x0232, 0},
    {BUS_USB, 0, 0x05AC, 0x0236, 0},
    {BUS_USB, 0, 0x05AC, 0x0237, 0},
    {BUS_USB, 0, 0x05AC, 0x0238, 0},
    {BUS_USB, 0, 0x05AC, 0x023F, 0},
    {BUS_USB, 0, 0x05AC, 0x0240, 0},
    {BUS_USB, 0, 0x05AC, 0x0241, 0},
    {BUS_USB, 0, 0x05AC, 0x0242, 0},
    {BUS_USB, 0, 0x05AC, 0x0243, 0},
    {BUS_USB, 0, 0x05AC, 0x0244, 0},
    {BUS_USB, 0, 0x05AC, 0x0245, 0},
    {BUS_USB, 0, 0x05AC, 0x0246, 0},
    {BUS_USB, 0, 0x05AC, 0x0247, 0},
    {BUS_USB, 0, 0x05AC, 0x0252, 0},
    {BUS_USB, 0, 0x05AC, 0x0253, 0},
    {BUS_USB, 0, 0x05AC, 0x0254, 0},
    {BUS_USB, 0, 0x05AC, 0x024F, 0},
    {BUS_USB, 0, 0x05AC, 0x0250, 0},
    {BUS_USB, 0, 0x05AC, 0x0251, 0},
    {BUS_USB, 0, 0x05AC, 0x024C, 0},
    {BUS_USB, 0, 0x05AC, 0x024D, 0},
    {BUS_USB, 0, 0x05AC, 0x024E, 0},
    {BUS_USB, 0, 0x05AC, 0x0249, 0},
    {BUS_USB, 0, 0x05AC, 0x024A, 0},
    {BUS_USB, 0, 0x05AC, 0x024B, 0},
    {BUS_USB, 0, 0x05AC, 0x0262, 0},
    {BUS_USB, 0, 0x05AC, 0x0263, 0},
    {BUS_USB, 0, 0x05AC, 0x0264, 0},
    {BUS_USB, 0, 0x05AC, 0x0259, 0},
    {BUS_USB, 0, 0x05AC, 0x025A, 0},
    {BUS_USB, 0, 0x05AC, 0x025B, 0},
    {BUS_USB, 0, 0x05AC, 0x0290, 0},
    {BUS_USB, 0, 0x05AC, 0x0291, 0},
    {BUS_USB, 0, 0x05AC, 0x0292, 0},
    {BUS_USB, 0, 0x05AC, 0x0272, 0},
    {BUS_USB, 0, 0x05AC, 0x0273, 0},
    {BUS_USB, 0, 0x05AC, 0x0274, 0},
    {BUS_USB, 0, 0x05AC, 0x027A, 0},
    {BUS_USB, 0, 0x05AC, 0x027B, 0},
    {BUS_USB, 0, 0x05AC, 0x027C, 0},
    {BUS_USB, 0, 0x05AC, 0x0278, 0},
    {BUS_USB, 0, 0x05AC, 0x027D, 0},
    {BUS_USB, 0, 0x05AC, 0x027E, 0},
    {BUS_USB, 0, 0x05AC, 0x027F, 0},
    {BUS_USB, 0, 0x05AC, 0x0280, 0},
    {BUS_USB, 0, 0x05AC, 0x0340, 0},
    {BUS_USB, 0, 0x05AC, 0x0267, 0},
    {BUS_USB, 0, 0x05AC, 0x030A, 0},
    {BUS_USB, 0, 0x05AC, 0x030B, 0},
    {BUS_USB, 0, 0x05AC, 0x029C, 0},
    {BUS_USB, 0, 0x05AC, 0x029A, 0},
    {BUS_USB, 0, 0x050D, 0x3201, 0},
    {BUS_USB, 0, 0x1020, 0x0006, 0},
    {BUS_USB, 0, 0x046A, 0x0023, 0},
    {BUS_USB, 0, 0x046A, 0x0027, 0},
    {BUS_USB, 0, 0x04F2, 0x0418, 0},
    {BUS_USB, 0, 0x04F2, 0x1123, 0},
    {BUS_USB, 0, 0x04F2, 0x1125, 0},
    {BUS_USB, 0, 0x04F2, 0x1421, 0},
    {BUS_USB, 0, 0x04B4, 0xDE61, 0},
    {BUS_USB, 0, 0x04B4, 0xDE64, 0},
    {BUS_USB, 0, 0x04B4, 0xBCA1, 0},
    {BUS_USB, 0, 0x04B4, 0xED81, 0},
    {BUS_USB, 0, 0x04B4, 0x0001, 0},
    {BUS_USB, 0, 0x0518, 0x0002, 0},
    {BUS_USB, 0, 0x047D, 0x2041, 0},
    {BUS_USB, 0, 0x045E, 0x076C, 0},
    {BUS_USB, 0, 0x045E, 0x00E3, 0},
    {BUS_USB, 0, 0x045E, 0x003B, 0},
    {BUS_USB, 0, 0x045E, 0x00DB, 0},
    {BUS_USB, 0, 0x045E, 0x00DC, 0},
    {BUS_USB, 0, 0x045E, 0x071D, 0},
    {BUS_USB, 0, 0x045E, 0x00F9, 0},
    {BUS_USB, 0, 0x045E, 0x0713, 0},
    {BUS_USB, 0, 0x045E, 0x0730, 0},
    {BUS_USB, 0, 0x045E, 0x009D, 0},
    {BUS_USB, 0, 0x045E, 0x0048, 0},
    {BUS_USB, 0, 0x045E, 0x00B4, 0},
    {BUS_USB, 0, 0x045E, 0x0750, 0},
    {BUS_USB, 0, 0x045E, 0x0732, 0},
    {BUS_USB, 0, 0x045E, 0x07DA, 0},
    {BUS_USB, 0, 0x0566, 0x3004, 0},
    {BUS_BLUETOOTH, 0, 0x05AC, 0x022C, 0},
    {BUS_BLUETOOTH, 0, 0x05AC, 0x022D, 0},
    {BUS_BLUETOOTH, 0, 0x05AC, 0x022E, 0},
    {BUS_BLUETOOTH, 0, 0x05AC, 0x0239, 0},
    {BUS_BLUETOOTH, 0, 0x05AC, 0x023A, 0},
    {BUS_BLUETOOTH, 0, 0x05AC, 0x023B, 0},
    {BUS_BLUETOOTH, 0, 0x05AC, 0x0255, 0},
    {BUS_BLUETOOTH, 0, 0x05AC, 0x0256, 0},
    {BUS_BLUETOOTH, 0, 0x05AC, 0x0257, 0},
    {BUS_BLUETOOTH, 0, 0x045E, 0x0701, 0},
    {BUS_BLUETOOTH, 0, 0x057E, 0x0306, 0},
    {BUS_BLUETOOTH, 0, 0x057E, 0x0330, 0},
    {},
};

// Per-device quirk bits (192 entries).
static const hid_device_id hid_quirks[] = {
    {BUS_USB, 0, 0x2DC8, 0x6009, 0x400},
    {BUS_USB, 0, 0x125F, 0x7505, 0x400},
    {BUS_USB, 0, 0x125F, 0x7506, 0x400},
    {BUS_USB, 0, 0x046B, 0xFF10, 0x400},
    {BUS_USB, 0, 0x05AC, 0x024F, 0x400},
    {BUS_USB, 0, 0x04F2, 0x1053, 0x400},
    {BUS_USB, 0, 0x04F2, 0x0939, 0x400},
    {BUS_USB, 0, 0x2516, 0x01B7, 0x400},
    {BUS_USB, 0, 0x413C, 0x301A, 0x400},
    {BUS_USB, 0, 0x413C, 0x4503, 0x400},
    {BUS_USB, 0, 0x2D99, 0xA101, 0x400},
    {BUS_USB, 0, 0x04F3, HID_ANY_ID, 0x400},
    {BUS_USB, 0, 0x04D9, 0xA293, 0x400},
    {BUS_USB, 0, 0x03F0, 0x0A4A, 0x400},
    {BUS_USB, 0, 0x03F0, 0x0B4A, 0x400},
    {BUS_USB, 0, 0x03F0, 0x134A, 0x400},
    {BUS_USB, 0, 0x03F0, 0x094A, 0x400},
    {BUS_USB, 0, 0x03F0, 0x0941, 0x400},
    {BUS_USB, 0, 0x03F0, 0x0641, 0x400},
    {BUS_USB, 0, 0x03F0, 0x1F4A, 0x400},
    {BUS_USB, 0, 0x0458, 0x0137, 0x400},
    {BUS_USB, 0, 0x1020, 0x8888, 0x400},
    {BUS_USB, 0, 0x17EF, 0x600E, 0x400},
    {BUS_USB, 0, 0x17EF, 0x608D, 0x400},
    {BUS_USB, 0, 0x17EF, 0x6019, 0x400},
    {BUS_USB, 0, 0x17EF, 0x602E, 0x400},
    {BUS_USB, 0, 0x17EF, 0x6093, 0x400},
    {BUS_USB, 0, 0x046D, 0xC548, 0x400},
    {BUS_USB, 0, 0x046D, 0xC007, 0x400},
    {BUS_USB, 0, 0x046D, 0xC077, 0x400},
    {BUS_USB, 0, 0x046D, 0xC01A, 0x400},
    {BUS_USB, 0, 0x046D, 0xC05A, 0x400},
    {BUS_USB, 0, 0x046D, 0xC06A, 0x400},
    {BUS_USB, 0, 0x045E, 0x0783, 0x400},
    {BUS_USB, 0, 0x045E, 0x00CB, 0x400},
    {BUS_USB, 0, 0x093A, 0x2510, 0x400},
    {BUS_USB, 0, 0x0461, 0x4D22, 0x400},
    {BUS_USB, 0, 0x0461, 0x4E2A, 0x400},
    {BUS_USB, 0, 0x0461, 0x4D0F, 0x400},
    {BUS_USB, 0, 0x0461, 0x4D65, 0x400},
    {BUS_USB, 0, 0x0461, 0x4E22, 0x400},
    {BUS_USB, 0, 0x1C4F, 0x0034, 0x400},
    {BUS_USB, 0, 0x0483, 0xA44C, 0x400},
    {BUS_USB, 0, 0x06D6, 0x0025, 0x20},
    {BUS_USB, 0, 0x06D6, 0x0026, 0x20},
    {BUS_USB, 0, 0x0433, 0x1101, 0x20},
    {BUS_USB, 0, 0x05FE, 0x0014, 0x20},
    {BUS_USB, 0, 0x08B7, 0x0001, 0x20},
    {BUS_USB, 0, 0x073E, 0x0301, 0x20},
    {BUS_USB, 0, 0x06A3, 0xFF17, 0x20},
    {BUS_USB, 0, 0x0663, 0x0103, 0x20},
    {BUS_USB, 0, 0x15A4, 0x9016, 0x10000000},
    {BUS_USB, 0, 0x1A2C, 0x0002, 0x8},
    {BUS_USB, 0, 0x0557, 0x2204, 0x8},
    {BUS_USB, 0, 0x0557, 0x2208, 0x8},
    {BUS_USB, 0, 0x0557, 0x2205, 0x8},
    {BUS_USB, 0, 0x0557, 0x2202, 0x8},
    {BUS_USB, 0, 0x0557, 0x2220, 0x8},
    {BUS_USB, 0, 0x0557, 0x2213, 0x8},
    {BUS_USB, 0, 0x0557, 0x8021, 0x8},
    {BUS_USB, 0, 0x0557, 0x2004, 0x8},
    {BUS_USB, 0, 0x068E, 0x00D3, 0x8},
    {BUS_USB, 0, 0x068E, 0x001C, 0x8},
    {BUS_USB, 0, 0x068E, 0x00F4, 0x8},
    {BUS_USB, 0, 0x068E, 0x00F3, 0x8},
    {BUS_USB, 0, 0x068E, 0x0051, 0x8},
    {BUS_USB, 0, 0x068E, 0x00FF, 0x8},
    {BUS_USB, 0, 0x068E, 0x00F2, 0x8},
    {BUS_USB, 0, 0x068E, 0x00F1, 0x8},
    {BUS_USB, 0, 0x041E, 0x322C, 0x8},
    {BUS_USB, 0, 0x0C0B, 0x5FAB, 0x8},
    {BUS_USB, 0, 0x04E7, 0x0020, 0x8},
    {BUS_USB, 0, 0x15A2, 0x004F, 0x8},
    {BUS_USB, 0, 0x046D, 0xC24D, 0x8},
    {BUS_USB, 0, 0x14E1, 0x1610, 0x8},
    {BUS_USB, 0, 0x14E1, 0x1640, 0x8},
    {BUS_USB, 0, 0x05AF, 0x3062, 0x8},
    {BUS_USB, 0, 0x0408, 0x3001, 0x8},
    {BUS_USB, 0, 0x0408, 0x3003, 0x8},
    {BUS_USB, 0, 0x0408, 0x3008, 0x8},
    {BUS_USB, 0, 0x1395, 0x002C, 0x8},
    {BUS_USB, 0, 0x066F, 0x3780, 0x8},
    {BUS_USB, 0, 0x0457, 0x1030, 0x8},
    {BUS_USB, 0, 0x0457, 0x0817, 0x8},
    {BUS_USB, 0, 0x0457, 0x9200, 0x8},
    {BUS_USB, 0, 0x0430, 0xCDAB, 0x8},
    {BUS_USB, 0, 0x05E0, 0x0800, 0x8},
    {BUS_USB, 0, 0x05E0, 0x1300, 0x8},
    {BUS_USB, 0, 0x25AA, 0x8882, 0x8},
    {BUS_USB, 0, 0x25AA, 0x8883, 0x8},
    {BUS_USB, 0, 0x062A, 0x0201, 0x8},
    {BUS_USB, 0, 0x046D, 0x0882, 0x8},
    {BUS_USB, 0, 0x09E8, 0x0031, 0x20000000},
    {BUS_USB, 0, 0x2011, 0x0715, 0x20000000},
    {BUS_USB, 0, 0x1B1C, 0x1B17, 0x20000000},
    {BUS_USB, 0, 0x1B1C, 0x1B13, 0x20000000},
    {BUS_USB, 0, 0x1B1C, 0x1B09, 0x20000000},
    {BUS_USB, 0, 0x1B1C, 0x1B12, 0x20000000},
    {BUS_USB, 0, 0x147A, 0xE03E, 0x20000000},
    {BUS_USB, 0, 0x0547, 0x7000, 0x20000000},
    {BUS_USB, 0, 0x04D9, 0xA096, 0x20000000},
    {BUS_USB, 0, 0x045E, 0x07DA, 0x20000000},
    {BUS_USB, 0, 0x045E, 0x07DE, 0x20000000},
    {BUS_USB, 0, 0x045E, 0x0799, 0x20000000},
    {BUS_USB, 0, 0x045E, 0x07A7, 0x20000000},
    {BUS_USB, 0, 0x045E, 0x07A9, 0x20000000},
    {BUS_USB, 0, 0x1770, 0xFF00, 0x20000000},
    {BUS_USB, 0, 0x1870, 0x0110, 0x20000000},
    {BUS_USB, 0, 0x0603, 0x1602, 0x20000000},
    {BUS_USB, 0, 0x1B96, 0x1500, 0x20000000},
    {BUS_USB, 0, 0x093A, 0x8002, 0x20000000},
    {BUS_USB, 0, 0x093A, 0x8003, 0x20000000},
    {BUS_USB, 0, 0x093A, 0x8001, 0x20000000},
    {BUS_USB, 0, 0x0BDA, 0x0152, 0x20000000},
    {BUS_USB, 0, 0x1A2C, 0x0027, 0x20000000},
    {BUS_USB, 0, 0x1A2C, 0x0023, 0x20000000},
    {BUS_USB, 0, 0x1C4F, 0x0002, 0x20000000},
    {BUS_USB, 0, 0x0457, 0x1013, 0x20000000},
    {BUS_USB, 0, 0x06CB, 0x0AC3, 0x20000000},
    {BUS_USB, 0, 0x06CB, 0x0AF8, 0x20000000},
    {BUS_USB, 0, 0x06CB, 0x1D10, 0x20000000},
    {BUS_USB, 0, 0x06CB, 0x1AC3, 0x20000000},
    {BUS_USB, 0, 0x06CB, 0x5710, 0x20000000},
    {BUS_USB, 0, 0x06CB, 0x2819, 0x20000000},
    {BUS_USB, 0, 0x06CB, 0x6E21, 0x20000000},
    {BUS_USB, 0, 0x04F2, 0xB19D, 0x40},
    {BUS_USB, 0, 0x04F2, 0x0618, 0x40},
    {BUS_USB, 0, 0x289B, 0x0002, 0x40},
    {BUS_USB, 0, 0x289B, 0x0003, 0x40},
    {BUS_USB, 0, 0x0079, 0x1803, 0x40},
    {BUS_USB, 0, 0x0079, 0x1843, 0x40},
    {BUS_USB, 0, 0x0079, 0x1846, 0x40},
    {BUS_USB, 0, 0x0079, 0x1801, 0x40},
    {BUS_USB, 0, 0x0079, 0x1800, 0x40},
    {BUS_USB, 0, 0x2006, 0x0118, 0x40},
    {BUS_USB, 0, 0x22B9, 0x2968, 0x40},
    {BUS_USB, 0, 0x22B9, 0x0006, 0x40},
    {BUS_USB, 0, 0x0E8F, 0x3010, 0x40},
    {BUS_USB, 0, 0x0E8F, 0x3013, 0x40},
    {BUS_USB, 0, 0x1CB6, 0x6680, 0x40},
    {BUS_USB, 0, 0x1292, 0x4745, 0x40},
    {BUS_USB, 0, 0x0458, 0x5005, 0x40},
    {BUS_USB, 0, 0x0458, 0x500F, 0x40},
    {BUS_USB, 0, 0x0458, 0x5010, 0x40},
    {BUS_USB, 0, 0x0458, 0x5011, 0x40},
    {BUS_USB, 0, 0x0458, 0x5012, 0x40},
    {BUS_USB, 0, 0x0458, 0x5013, 0x40},
    {BUS_USB, 0, 0x0458, 0x5014, 0x40},
    {BUS_USB, 0, 0x0458, 0x5015, 0x40},
    {BUS_USB, 0, 0x0458, 0x5016, 0x40},
    {BUS_USB, 0, 0x0458, 0x5017, 0x40},
    {BUS_USB, 0, 0x0458, 0x5019, 0x40},
    {BUS_USB, 0, 0x0458, 0x501A, 0x40},
    {BUS_USB, 0, 0x0458, 0x501B, 0x40},
    {BUS_USB, 0, 0x17EF, 0x6184, 0x40},
    {BUS_USB, 0, 0x17EF, 0x61ED, 0x40},
    {BUS_USB, 0, 0x16D0, 0x0BCC, 0x40},
    {BUS_USB, 0, 0x8282, 0x3201, 0x40},
    {BUS_USB, 0, 0x1781, 0x0A9D, 0x40},
    {BUS_USB, 0, 0x1926, 0x0003, 0x40},
    {BUS_USB, 0, 0x1BFD, 0x1688, 0x40},
    {BUS_USB, 0, 0x5543, 0x6001, 0x40},
    {BUS_USB, 0, 0x5543, 0x0064, 0x40},
    {BUS_USB, 0, 0x2179, 0x0004, 0x40},
    {BUS_USB, 0, 0x172F, 0x0501, 0x40},
    {BUS_USB, 0, 0x172F, 0x0500, 0x40},
    {BUS_USB, 0, 0x172F, 0x0502, 0x40},
    {BUS_USB, 0, 0x16C0, 0x05E1, 0x40},
    {BUS_USB, 0, 0x1B1C, 0x1B39, 0x20000400},
    {BUS_USB, 0, 0x1B1C, 0x1B38, 0x20000400},
    {BUS_USB, 0, 0x1B1C, 0x1B11, 0x20000400},
    {BUS_USB, 0, 0x1B1C, 0x1B34, 0x20000400},
    {BUS_USB, 0, 0x1B1C, 0x1B3E, 0x20000400},
    {BUS_USB, 0, 0x1B1C, 0x1B15, 0x20000400},
    {BUS_USB, 0, 0x0079, 0x0006, 0x100000},
    {BUS_USB, 0, 0x27F8, 0x0BBF, 0x100000},
    {BUS_USB, 0, 0xF000, 0x0003, 0x100000},
    {BUS_USB, 0, 0xF000, 0x00F1, 0x100000},
    {BUS_USB, 0, 0x06A3, 0x075C, 0x100000},
    {BUS_USB, 0, 0x06A3, 0x0255, 0x100000},
    {BUS_USB, 0, 0x06A3, 0x0762, 0x100000},
    {BUS_USB, 0, 0x06A3, 0x0B6A, 0x100000},
    {BUS_USB, 0, 0x0EEF, 0x0001, 0x48},
    {BUS_USB, 0, 0x6677, 0x8802, 0x48},
    {BUS_USB, 0, 0x0925, 0x8800, 0x48},
    {BUS_BLUETOOTH, 0, 0x27F8, 0x0BBE, 0x100000},
    {BUS_USB, 0, 0x078B, 0x0010, 0x60},
    {BUS_USB, 0, 0x078B, 0x0030, 0x60},
    {BUS_USB, 0, 0x078B, 0x0020, 0x60},
    {BUS_BLUETOOTH, 0, 0x03F0, 0x464A, 0x40},
    {BUS_USB, 0, 0x0810, 0x0001, 0x10040},
    {BUS_USB, 0, 0x05F3, 0x00FF, 0x80},
    {},
};
// The dynamic quirk list: entries from a transport's "quirks" parameter.
struct quirks_list_struct {
    hid_device_id hid_bl_item;
    list_head node;
};
constinit list_head dquirks_list = LIST_HEAD_INIT(dquirks_list);
DEFINE_MUTEX(dquirks_lock);

const hid_device_id *hid_exists_dquirk(const hid_device *hdev)
{
    for (quirks_list_struct *q : list_entries(&dquirks_list, &quirks_list_struct::node))
        if (hid_match_one_id(hdev, &q->hid_bl_item))
            return &q->hid_bl_item;
    return nullptr;
}

int hid_modify_dquirk(const hid_device_id *id, unsigned long quirks)
{
    auto *q_new = static_cast<quirks_list_struct *>(kmalloc(sizeof(quirks_list_struct), GFP_KERNEL));
    if (!q_new)
        return -ENOMEM;
    q_new->hid_bl_item = *id;
    q_new->hid_bl_item.driver_data = quirks;
    mutex_lock(&dquirks_lock);
    for (quirks_list_struct *q : list_entries(&dquirks_list, &quirks_list_struct::node))
        if (q->hid_bl_item.bus == id->bus && q->hid_bl_item.vendor == id->vendor &&
            q->hid_bl_item.product == id->product) {
            list_replace(&q->node, &q_new->node);
            kfree(q);
            mutex_unlock(&dquirks_lock);
            return 0;
        }
    list_add_tail(&q_new->node, &dquirks_list);
    mutex_unlock(&dquirks_lock);
    return 0;
}

// "0x" and at least one hexadecimal digit; the value is cut to `bits` bits.  Returns the text
// after the number, or null.
const char *parse_hex(const char *s, unsigned bits, u32 *out)
{
    if (s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
        return nullptr;
    s += 2;
    u32 v = 0;
    int digits = 0;
    for (;; s++, digits++) {
        int d = hex_to_bin(*s);
        if (d < 0)
            break;
        v = v << 4 | u32(d);
    }
    if (!digits)
        return nullptr;
    *out = bits == 32 ? v : v & ((1u << bits) - 1);
    return s;
}

// A name of the ELAN touch controllers that share the ids 04F3:0400 and 04F3:0401 with mice.
bool elan_acpi_name(const char *name)
{
    if (strncmp(name, "ELAN", 4) != 0)
        return false;
    unsigned v = 0;
    for (int i = 4; i < 8; i++) {
        char c = name[i];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0)
            return false;
        v = v << 4 | unsigned(d);
    }
    static constexpr struct {
        u16 lo, hi;
    } ranges[] = {{0x0000, 0x0000}, {0x0100, 0x0100}, {0x0600, 0x0609}, {0x060b, 0x060c}, {0x060f, 0x0612},
                  {0x0615, 0x061a}, {0x061c, 0x062f}, {0x0631, 0x0637}, {0x1000, 0x1000}};
    for (auto r : ranges)
        if (v >= r.lo && v <= r.hi)
            return true;
    return false;
}

// The product-name prefix of the radio receiver that shares the id 16C0:05DF.
constexpr char radio_receiver_name[] = "FM Radio USB Receiver ";
static_assert(sizeof(radio_receiver_name) - 1 == 22);

} // namespace

int hid_quirks_init(char **quirks_param, u16 bus, int count)
{
    for (int n = 0; n < count && quirks_param[n]; n++) {
        const char *s = quirks_param[n];
        if (!*s)
            continue;
        u32 vendor = 0, product = 0, quirks = 0;
        const char *p = parse_hex(s, 16, &vendor);
        if (p && *p == ':')
            p = parse_hex(p + 1, 16, &product);
        else
            p = nullptr;
        if (p && *p == ':')
            p = parse_hex(p + 1, 32, &quirks);
        else
            p = nullptr;
        hid_device_id id = {bus, 0, vendor, product, 0};
        if (!p || hid_modify_dquirk(&id, quirks) != 0)
            pr_warn("Could not parse HID quirk module param %s\n", s);
    }
    return 0;
}

void hid_quirks_exit(u16 bus)
{
    mutex_lock(&dquirks_lock);
    for (quirks_list_struct *q : list_entries_safe(&dquirks_list, &quirks_list_struct::node))
        if (bus == HID_BUS_ANY || q->hid_bl_item.bus == bus) {
            list_del(&q->node);
            kfree(q);
        }
    mutex_unlock(&dquirks_lock);
}

unsigned long hid_lookup_quirk(const hid_device *hdev)
{
    if (hdev->bus == BUS_USB && hdev->vendor == 0x0404 && hdev->product >= 0x0300 && hdev->product <= 0x03ff)
        return HID_QUIRK_NO_INIT_REPORTS;
    if (hdev->bus == BUS_USB && hdev->vendor == 0x0b0e &&
        ((hdev->product == 0x0412 && hdev->version < 0x0111) || (hdev->product == 0x0420 && hdev->version < 0x0214)))
        return HID_QUIRK_IGNORE;
    mutex_lock(&dquirks_lock);
    const hid_device_id *dyn = hid_exists_dquirk(hdev);
    unsigned long quirks;
    if (dyn) {
        quirks = dyn->driver_data;
    } else {
        quirks = hdev->initial_quirks;
        if (hid_match_id(hdev, hid_ignore_list))
            quirks |= HID_QUIRK_IGNORE;
        if (hid_match_id(hdev, hid_mouse_ignore_list))
            quirks |= HID_QUIRK_IGNORE_MOUSE;
        if (hid_match_id(hdev, hid_have_special_driver))
            quirks |= HID_QUIRK_HAVE_SPECIAL_DRIVER;
        if (const hid_device_id *bl = hid_match_id(hdev, hid_quirks))
            quirks |= bl->driver_data;
    }
    mutex_unlock(&dquirks_lock);
    return quirks;
}

bool hid_ignore(hid_device *hdev)
{
    if (hdev->quirks & HID_QUIRK_NO_IGNORE)
        return false;
    if (hdev->quirks & HID_QUIRK_IGNORE)
        return true;
    switch (hdev->vendor) {
    case 0x046d:
        if (hdev->product >= 0xc110 && hdev->product <= 0xc14f)
            return true;
        if (hdev->product == 0x0a0e && !strcmp(hdev->name, "HOLTEK  B-LINK USB Audio  "))
            return true;
        break;
    case 0x04f3:
        if ((hdev->product == 0x0400 || hdev->product == 0x0401) && elan_acpi_name(hdev->name))
            return true;
        break;
    case 0x07c0:
        if (hdev->product >= 0x1500 && hdev->product <= 0x15ff)
            return true;
        break;
    case 0x0b57:
        if (hdev->product >= 0x5000 && hdev->product <= 0x8fff)
            return true;
        break;
    case 0x0c45:
        if (hdev->product == 0x1010 && hdev->type == HID_TYPE_USBNONE)
            return true;
        break;
    case 0x10cf:
        if ((hdev->product >= 0x5500 && hdev->product <= 0x5503) || (hdev->product >= 0x8061 && hdev->product <= 0x8068))
            return true;
        break;
    case 0x15c2:
        if (hdev->product >= 0x0034 && hdev->product <= 0x0046)
            return true;
        break;
    case 0x16c0:
        if (hdev->product == 0x05df && hdev->bus == BUS_USB &&
            !strncmp(hdev->name, radio_receiver_name, sizeof(radio_receiver_name) - 1))
            return true;
        break;
    case 0x4c4a:
        if (hdev->product == 0x4155 && !strncmp(hdev->name, "SmartlinkTechnology", 19) &&
            !strncmp(hdev->uniq, "20201111000001", 14))
            return true;
        break;
    }
    if (hdev->type == HID_TYPE_USBMOUSE && (hdev->quirks & HID_QUIRK_IGNORE_MOUSE))
        return true;
    return hid_match_id(hdev, hid_ignore_list) != nullptr;
}

} // namespace vorel

// UHS-II packet fields and the card's native register addresses.
#pragma once

#include <vorel/types.h>

namespace vorel {

// Packet header.
constexpr u16 UHS2_NATIVE_PACKET = 0x80;  // a native (not SD-TRAN) packet
constexpr u16 UHS2_PACKET_TYPE_CCMD = 0x00, UHS2_PACKET_TYPE_DCMD = 0x10;
constexpr u16 UHS2_DEST_ID_MASK = 0x0f;

// Native command argument: the register address's low byte in bits 8..15, its bits 8..11 in
// bits 0..3, the write bit and the payload length.
constexpr u16 UHS2_NATIVE_CMD_WRITE = 0x80;
constexpr u16 UHS2_NATIVE_CMD_PLEN_4B = 0x10, UHS2_NATIVE_CMD_PLEN_8B = 0x20;
constexpr u16 uhs2_native_arg(u16 ioadr, u16 flags) { return u16((ioadr & 0xff) << 8 | (ioadr >> 8 & 0xf) | flags); }

// SD-TRAN argument.
constexpr u16 UHS2_SD_CMD_INDEX_SHIFT = 8;
constexpr u16 UHS2_SD_CMD_APP = 0x4000;
constexpr u16 UHS2_DCMD_2L_HD_MODE = 0x40, UHS2_DCMD_LM_TLEN_EXIST = 0x20, UHS2_DCMD_TLUM_BYTE_MODE = 0x10;

// Native command and configuration register addresses.
constexpr u16 UHS2_IOADR_GO_DORMANT_STATE = 0x201, UHS2_IOADR_DEVICE_INIT = 0x202, UHS2_IOADR_ENUMERATE = 0x203;
constexpr u16 UHS2_IOADR_GENERIC_CAPS = 0x000, UHS2_IOADR_PHY_CAPS = 0x002, UHS2_IOADR_LINK_TRAN_CAPS = 0x004,
              UHS2_IOADR_GENERIC_SETTING = 0x008, UHS2_IOADR_PHY_SETTING = 0x00a,
              UHS2_IOADR_LINK_TRAN_SETTING = 0x00c;

// DEVICE_INIT payload and answer.
constexpr u32 UHS2_DEV_INIT_COMPLETE = 0x800;
constexpr unsigned UHS2_DEV_INIT_TRIES = 30;
// Response: byte 2 bit 7 says the card refused the command.
constexpr u8 UHS2_RESP_NACK = 0x80;
// Generic setting, payload word 1: configuration complete.
constexpr u32 UHS2_GENERIC_CONFIG_COMPLETE = 0x80000000;
// Lane mode value of two-lane half duplex.
constexpr u32 UHS2_LANES_2L_HD = 1;
// Application type of an SD memory card.
constexpr u32 UHS2_APP_SD_MEM = 1;
constexpr u32 UHS2_MAX_RETRY = 3;

} // namespace vorel

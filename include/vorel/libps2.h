// The PS/2 command engine on a serio port: each byte sent is acknowledged (0xfa), answered by a
// resend request (0xfe) or an error (0xfc); replies are collected while ordinary input still
// reaches the driver; commands of one port, or of all ports sharing a controller, are
// serialised (drivers/input/serio/libps2.cpp).
#pragma once

#include <vorel/mutex.h>
#include <vorel/serio.h>
#include <vorel/types.h>
#include <vorel/wait.h>

namespace vorel {

// Command words: replies << 8 | parameters << 12 | the byte sent.
constexpr unsigned PS2_CMD_SETSCALE11 = 0x00e6;
constexpr unsigned PS2_CMD_SETRES = 0x10e8;
constexpr unsigned PS2_CMD_EX_SETLEDS = 0x20eb;
constexpr unsigned PS2_CMD_SETLEDS = 0x10ed;
constexpr unsigned PS2_CMD_GETID = 0x02f2;
constexpr unsigned PS2_CMD_SETREP = 0x10f3;
constexpr unsigned PS2_CMD_RESET_BAT = 0x02ff;

// Answers.
constexpr u8 PS2_RET_BAT = 0xaa;
constexpr u8 PS2_RET_ID = 0x00;
constexpr u8 PS2_RET_ACK = 0xfa;
constexpr u8 PS2_RET_NAK = 0xfe;
constexpr u8 PS2_RET_ERR = 0xfc;

// Flag bits of ps2dev::flags.
constexpr unsigned long PS2_FLAG_ACK = 1ul << 0;
constexpr unsigned long PS2_FLAG_CMD = 1ul << 1;
constexpr unsigned long PS2_FLAG_CMD1 = 1ul << 2;
constexpr unsigned long PS2_FLAG_WAITID = 1ul << 3;
constexpr unsigned long PS2_FLAG_NAK = 1ul << 4;
constexpr unsigned long PS2_FLAG_PASS_NOACK = 1ul << 5;

// What a driver's pre-receive function decides for a byte.
enum ps2_disposition {
    PS2_PROCESS = 0,
    PS2_IGNORE = 1,
    PS2_ERROR = 2,
};

struct ps2dev;
using ps2_pre_receive_handler_t = ps2_disposition (*)(ps2dev *ps2dev, u8 data, unsigned int flags);
using ps2_receive_handler_t = void (*)(ps2dev *ps2dev, u8 data);

struct ps2dev {
    serio_port *serio;
    mutex cmd_mutex;
    wait_queue_head wait;
    unsigned long flags;
    u8 cmdbuf[8];
    u8 cmdcnt;
    u8 nak; // 0 acknowledged, PS2_RET_NAK, PS2_RET_ERR, 1 nothing yet
    ps2_pre_receive_handler_t pre_receive_handler;
    ps2_receive_handler_t receive_handler;
};

void ps2_init(ps2dev *ps2dev, serio_port *serio, ps2_pre_receive_handler_t pre_receive_handler,
              ps2_receive_handler_t receive_handler);
int ps2_sendbyte(ps2dev *ps2dev, u8 byte, unsigned int timeout);
void ps2_drain(ps2dev *ps2dev, size_t maxbytes, unsigned int timeout);
void ps2_begin_command(ps2dev *ps2dev);
void ps2_end_command(ps2dev *ps2dev);
int __ps2_command(ps2dev *ps2dev, u8 *param, unsigned int command);
int ps2_command(ps2dev *ps2dev, u8 *param, unsigned int command);
int ps2_sliced_command(ps2dev *ps2dev, u8 command);
bool ps2_is_keyboard_id(u8 id_byte);
irqreturn_t ps2_interrupt(serio_port *serio, u8 data, unsigned int flags);

} // namespace vorel

// Serial input ports as user space sees them: the serport line discipline's identity ioctl,
// the port types and protocols of the id, and the error flags passed with a received byte.
#pragma once

// Sets a serport line's port identity: protocol in bits 0-7, id in bits 8-15, extra in 16-23.
#define SPIOCSTYPE 0x80047101u

// Flags of a received byte.
#define SERIO_TIMEOUT 0x01u
#define SERIO_PARITY 0x02u
#define SERIO_FRAME 0x04u

// Port types.
#define SERIO_8042 0x01u
#define SERIO_RS232 0x02u
#define SERIO_8042_XL 0x06u

// Protocols on a serial line.
#define SERIO_PS2SER 0x22u

// Matches any value in a driver's id table.
#define SERIO_ANY 0xffu

// The reboot system call's arguments: the two magic words that guard against a call made by
// accident (the second may be any of four), and the commands.
#pragma once

#define REBOOT_MAGIC1 0x564f5245u
#define REBOOT_MAGIC2 0x424f4f54u
#define REBOOT_MAGIC2A 0x48414c54u
#define REBOOT_MAGIC2B 0x4f464621u
#define REBOOT_MAGIC2C 0x52535452u

#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_HALT 0xcdef0123u
#define REBOOT_CMD_CAD_ON 0x89abcdefu
#define REBOOT_CMD_CAD_OFF 0x00000000u
#define REBOOT_CMD_POWER_OFF 0x4321fedcu
#define REBOOT_CMD_RESTART2 0xa1b2c3d4u
#define REBOOT_CMD_KEXEC 0x45584543u

// What the bare-metal program's parts share: its console output through the USB Gecko, the
// time base, and interrupt enabling.
#pragma once

#include <stdint.h>

void bm_puts(const char *s);
// "TEXT 0xVALUE" and a newline.
void bm_line(const char *text, uint32_t value);

extern "C" {
uint32_t bm_mftb();
uint32_t bm_mfmsr();
void bm_mtmsr(uint32_t);
}

// The SD card test ("sd" on the command line): initialises the card, reads block 0 by PIO and
// by SDMA, writes the card's last block, then waits for the card's removal interrupt.
void sd_test();
// The SD host controller's interrupt, from the external-interrupt handler.
void sd_interrupt();

// The USB test ("usb" on the command line): the disk on EHCI port 1 and the keyboard on port 2
// through the companion OHCI (usb.cpp).  "usb-spin" leaves both controllers running with their
// devices while it computes for a virtual second; "spin" computes the same second alone.
void usb_test();
void usb_spin_test(bool with_usb);
// The video test ("video" on the command line): NTSC 480i with colour bars, counting retraces.
void video_test();
// The video interface's interrupt, from the external-interrupt handler.
void video_interrupt();
// The encoder test ("ave"): reads its register 0x01 over the GPIO lines.
void ave_test();

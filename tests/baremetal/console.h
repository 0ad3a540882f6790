// What the bare-metal program's parts share: its console output through the USB Gecko, the
// time base, and interrupt enabling.
#pragma once

#include <stdint.h>

void bm_puts(const char *s);
// "TEXT 0xVALUE" and a newline.
void bm_line(const char *text, uint32_t value);
// Sleeps `ticks` of the time base, dozing until the decrementer wakes the processor (so the
// wait costs the run no instructions).
void bm_sleep(uint32_t ticks);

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
// The disc test ("di" on the command line): resets the disc interface, reads the drive's date,
// the disc ID, bytes, sectors and the physical format, gets the error words of a read past the
// end and of an unknown command, ejects through the eject line, then waits for a disc to go in
// and reads its ID.
void di_test();
// The serial-port test ("si"): resets the serial interface, identifies the four ports, polls the
// controllers and keyboards found and reports each change of their data for 50 ms, makes port
// 1's controller rumble for 10 ms, and scans again.
void si_test();

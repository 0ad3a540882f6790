// HID for programs: the largest report descriptor a program can fetch, and the class
// requests and report types a HID device understands.
#pragma once

#define HID_MAX_DESCRIPTOR_SIZE 4096

#define HID_REQ_GET_REPORT 0x01
#define HID_REQ_GET_IDLE 0x02
#define HID_REQ_GET_PROTOCOL 0x03
#define HID_REQ_SET_REPORT 0x09
#define HID_REQ_SET_IDLE 0x0A
#define HID_REQ_SET_PROTOCOL 0x0B

#define HID_DT_HID 0x21
#define HID_DT_REPORT 0x22
#define HID_DT_PHYSICAL 0x23

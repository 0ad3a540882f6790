// Interfaces for programs: the interface flags, the interface request record that the
// interface ioctls read and write, the interface list request, the hardware time-stamping
// configuration, and the numbers of the interface requests.
#pragma once

#include <uapi/vorel/socket.h>
#include <uapi/vorel/types.h>

// Interface flags (the flags word of links and of the interface requests; the request record
// carries the low 16 bits).
enum net_device_flags : unsigned int {
    IFF_UP = 0x1,
    IFF_BROADCAST = 0x2,
    IFF_DEBUG = 0x4,
    IFF_LOOPBACK = 0x8,
    IFF_POINTOPOINT = 0x10,
    IFF_NOTRAILERS = 0x20,
    IFF_RUNNING = 0x40,
    IFF_NOARP = 0x80,
    IFF_PROMISC = 0x100,
    IFF_ALLMULTI = 0x200,
    IFF_MASTER = 0x400,
    IFF_SLAVE = 0x800,
    IFF_MULTICAST = 0x1000,
    IFF_PORTSEL = 0x2000,
    IFF_AUTOMEDIA = 0x4000,
    IFF_DYNAMIC = 0x8000,
    IFF_LOWER_UP = 0x10000,
    IFF_DORMANT = 0x20000,
    IFF_ECHO = 0x40000,
};

// The device map of an interface: memory window, I/O base, interrupt, DMA channel and port.
struct ifmap {
    unsigned long mem_start;
    unsigned long mem_end;
    unsigned short base_addr;
    unsigned char irq;
    unsigned char dma;
    unsigned char port;
};
static_assert(sizeof(ifmap) == 16);

// One interface request: the device name (at most 15 characters and a NUL), then one of the
// request's values.
struct ifreq {
    char ifr_name[16];
    union {
        sockaddr ifr_addr;
        sockaddr ifr_dstaddr;
        sockaddr ifr_broadaddr;
        sockaddr ifr_netmask;
        sockaddr ifr_hwaddr;
        short ifr_flags;
        int ifr_ifindex;
        int ifr_metric;
        int ifr_mtu;
        int ifr_qlen;
        ifmap ifr_map;
        char ifr_slave[16];
        char ifr_newname[16];
        void *ifr_data;
    };
};
static_assert(sizeof(ifreq) == 32 && __builtin_offsetof(ifreq, ifr_flags) == 16);

// The interface list request: the buffer's length in bytes (the bytes used on return) and the
// buffer (null: only the length needed is returned).
struct ifconf {
    int ifc_len;
    union {
        char *ifc_buf;
        ifreq *ifc_req;
    };
};
static_assert(sizeof(ifconf) == 8);

// Hardware time-stamping configuration (SIOCSHWTSTAMP, SIOCGHWTSTAMP).
struct hwtstamp_config {
    int flags;     // HWTSTAMP_FLAG_BONDED_PHC_INDEX or 0
    int tx_type;   // 0 off, 1 on, 2 one-step synchronisation, 3 one-step peer delay
    int rx_filter; // 0 none ... 15
};
static_assert(sizeof(hwtstamp_config) == 12);
#define HWTSTAMP_FLAG_BONDED_PHC_INDEX 1
#define HWTSTAMP_TX_ONESTEP_P2P 3
#define HWTSTAMP_FILTER_LAST 15

// Interface requests (an ifreq record unless noted).
#define SIOCGIFNAME 0x8910       // the name of the index in ifr_ifindex
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFMETRIC 0x891d
#define SIOCSIFMETRIC 0x891e
#define SIOCGIFMTU 0x8921
#define SIOCSIFMTU 0x8922
#define SIOCSIFNAME 0x8923       // to ifr_newname
#define SIOCSIFHWADDR 0x8924
#define SIOCGIFHWADDR 0x8927
#define SIOCGIFSLAVE 0x8929
#define SIOCSIFSLAVE 0x8930
#define SIOCADDMULTI 0x8931
#define SIOCDELMULTI 0x8932
#define SIOCGIFINDEX 0x8933
#define SIOCSIFHWBROADCAST 0x8937
#define SIOCGIFTXQLEN 0x8942
#define SIOCSIFTXQLEN 0x8943
#define SIOCETHTOOL 0x8946
#define SIOCGMIIPHY 0x8947
#define SIOCGMIIREG 0x8948
#define SIOCSMIIREG 0x8949
#define SIOCWANDEV 0x894a
#define SIOCGIFMAP 0x8970
#define SIOCSIFMAP 0x8971
#define SIOCBONDENSLAVE 0x8990
#define SIOCBONDRELEASE 0x8991
#define SIOCBONDSETHWADDR 0x8992
#define SIOCBONDSLAVEINFOQUERY 0x8993
#define SIOCBONDINFOQUERY 0x8994
#define SIOCBONDCHANGEACTIVE 0x8995
#define SIOCSHWTSTAMP 0x89b0     // ifr_data points at a hwtstamp_config
#define SIOCGHWTSTAMP 0x89b1
// SIOCDEVPRIVATE (socket.h) to SIOCDEVPRIVATE + 15: the driver's own requests.

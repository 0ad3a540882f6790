// Local (Unix-domain) socket addresses and the family's own option and ioctls.
#pragma once

#include <uapi/vorel/types.h>

#define UNIX_PATH_MAX 108

struct sockaddr_un {
    __u16 sun_family; // AF_UNIX
    char sun_path[UNIX_PATH_MAX];
};

// Level SOL_SOCKET: report the bytes left queued with every read (stream sockets).
#define SO_INQ 84
// The control message that carries that count.
#define SCM_INQ SO_INQ

// Opens the file a socket is bound to as a path-only descriptor.
#define SIOCUNIXFILE 0x89E0
// Bytes readable, bytes sent but not yet read, and the out-of-band mark.
#define SIOCINQ 0x4004667F
#define SIOCOUTQ 0x40047473
#define SIOCATMARK 0x8905

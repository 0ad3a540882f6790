// Socket diagnostics for programs: the request types of protocol 4, the start of every request
// body and the destroy-notification groups.
#pragma once

#include <uapi/vorel/types.h>

#define TCPDIAG_GETSOCK 18
#define SOCK_DIAG_BY_FAMILY 20
#define SOCK_DESTROY 21

struct sock_diag_req {
    __u8 sdiag_family;
    __u8 sdiag_protocol;
};

enum {
    SKNLGRP_NONE,
    SKNLGRP_INET_TCP_DESTROY,
    SKNLGRP_INET_UDP_DESTROY,
    SKNLGRP_INET6_TCP_DESTROY,
    SKNLGRP_INET6_UDP_DESTROY,
};

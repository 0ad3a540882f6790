// Hardware types of network devices for programs (the family of SIOCGIFHWADDR's address and the
// type of link messages).
#pragma once

#define ARPHRD_ETHER 1
#define ARPHRD_INFINIBAND 32
#define ARPHRD_CAN 280
#define ARPHRD_LOOPBACK 772

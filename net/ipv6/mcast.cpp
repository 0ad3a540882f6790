// The multicast groups a device has joined, as the packet path asks for them.  Every device
// with IPv6 state belongs to the all-nodes group ff02::1 (and its interface-local form ff01::1);
// no other group can be joined on this system, so no other group matches.
#include <vorel/ipv6_sock.h>
#include <vorel/netdevice.h>

namespace vorel {

bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group, const in6_addr *)
{
    if (dev && !__in6_dev_get(dev))
        return false;
    bool all_nodes = ipv6_word(group, 1) == 0 && ipv6_word(group, 2) == 0 && ipv6_word(group, 3) == 1 &&
                     (ipv6_word(group, 0) == 0xff020000u || ipv6_word(group, 0) == 0xff010000u);
    return all_nodes;
}

} // namespace vorel

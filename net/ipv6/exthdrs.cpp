// Extension headers of outgoing packets: a sender's hop-by-hop and destination-options blocks
// pushed in front of the data, and the transmit-options record's release.  Routing headers are
// never accepted from senders on this system, so none is ever pushed.
#include <vorel/ip6_flowlabel.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Pushes one block in front of the data; its next header becomes *proto, and *proto its type.
static void ipv6_push_exthdr(skbuff *skb, u8 *proto, u8 type, ipv6_opt_hdr *opt)
{
    unsigned int len = ipv6_optlen(opt);
    auto *h = reinterpret_cast<ipv6_opt_hdr *>(skb_push(skb, len));
    memcpy(h, opt, len);
    h->nexthdr = *proto;
    *proto = type;
}

void ipv6_push_nfrag_opts(skbuff *skb, ipv6_tx_options *opt, u8 *proto, in6_addr **, in6_addr *)
{
    // The unfragmentable blocks, nearest to the data first: destination options (counted in
    // the unfragmentable length whether or not a routing header follows them), then hop-by-hop.
    if (opt->dst0opt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
    if (opt->hopopt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

void ipv6_push_frag_opts(skbuff *skb, ipv6_tx_options *opt, u8 *proto)
{
    if (opt->dst1opt)
        ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

ipv6_tx_options *ipv6_fixup_options(ipv6_tx_options *, ipv6_tx_options *opt)
{
    // No flow label carries options of its own here: the record is used as it is.
    return opt;
}

static void ipv6_tx_options_free_rcu(rcu_head *head)
{
    kfree(container_of(head, ipv6_tx_options, rcu));
}

void ipv6_tx_options_free(ipv6_tx_options *opt) { call_rcu(&opt->rcu, ipv6_tx_options_free_rcu); }

} // namespace vorel

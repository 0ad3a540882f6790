// IPv4 header options: parsing and validation into an ip_opts_record, source routes on
// reception, the slots a sent or forwarded packet fills, the options of a reply, the blanking
// of options later fragments must not carry, and the reversal of a received block.  Offsets in
// a record count from the start of the IP header, whether the bytes sit in a packet or behind a
// socket's record (as if a 20-byte header preceded them).
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/icmp.h>
#include <vorel/ip.h>
#include <vorel/ip_fib.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/printk.h>
#include <vorel/route.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <uapi/vorel/route.h>

namespace vorel {

static inline bool opt_has(const ip_opts_record *opt, u8 flag) { return opt->flags & flag; }

// A 4-byte address at p, as stored (network order).
static inline u32 opt_get_addr(const u8 *p)
{
    u32 a;
    memcpy(&a, p, 4);
    return a;
}
static inline void opt_put_addr(u8 *p, u32 a) { memcpy(p, &a, 4); }

static inline rtable *opt_skb_rtable(const skbuff *skb) { return reinterpret_cast<rtable *>(skb_dst(skb)); }

// ---- building a sent header's options ------------------------------------------------------------

void ip_options_build(skbuff *skb, const ip_opts_record *opt, u32 daddr, rtable *rt)
{
    u8 *iph = skb_network_header(skb);

    memcpy(&IPCB(skb)->opt, opt, sizeof(ip_opts_record));
    memcpy(iph + sizeof(iphdr), ip_opts_data(opt), opt->optlen);
    opt = &IPCB(skb)->opt;

    // The header carries the first hop; the last slot of the route gets the real destination.
    if (opt->srr)
        opt_put_addr(iph + opt->srr + iph[opt->srr + 1] - 4, daddr);

    if (opt_has(opt, IPOPT_F_RR_NEEDADDR)) {
        u32 src;
        ip_rt_get_source(reinterpret_cast<u8 *>(&src), skb, rt);
        opt_put_addr(iph + opt->rr + iph[opt->rr + 2] - 5, src);
    }
    if (opt_has(opt, IPOPT_F_TS_NEEDADDR)) {
        u32 src;
        ip_rt_get_source(reinterpret_cast<u8 *>(&src), skb, rt);
        opt_put_addr(iph + opt->ts + iph[opt->ts + 2] - 9, src);
    }
    if (opt_has(opt, IPOPT_F_TS_NEEDTIME)) {
        u32 midtime = inet_current_timestamp();
        opt_put_addr(iph + opt->ts + iph[opt->ts + 2] - 5, midtime);
    }
}

// ---- reply options ---------------------------------------------------------------------------------

int __ip_options_echo(net *net, ip_opts_record *dopt, skbuff *skb, const ip_opts_record *sopt)
{
    memset(dopt, 0, sizeof(ip_opts_record));
    if (sopt->optlen == 0)
        return 0;

    const u8 *sptr = skb_network_header(skb);
    u8 *dptr = ip_opts_data(dopt);

    if (sopt->rr) {
        unsigned int optlen = sptr[sopt->rr + 1];
        unsigned int soffset = sptr[sopt->rr + 2];
        dopt->rr = u8(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->rr, optlen);
        if (opt_has(sopt, IPOPT_F_RR_NEEDADDR) && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            dptr[2] = u8(soffset + 4);
            dopt->flags |= IPOPT_F_RR_NEEDADDR;
        }
        dptr += optlen;
        dopt->optlen = u8(dopt->optlen + optlen);
    }
    if (sopt->ts) {
        unsigned int optlen = sptr[sopt->ts + 1];
        unsigned int soffset = sptr[sopt->ts + 2];
        dopt->ts = u8(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->ts, optlen);
        if (soffset <= optlen) {
            if (opt_has(sopt, IPOPT_F_TS_NEEDADDR)) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                dopt->flags |= IPOPT_F_TS_NEEDADDR;
                soffset += 4;
            }
            if (opt_has(sopt, IPOPT_F_TS_NEEDTIME)) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                    dopt->flags |= IPOPT_F_TS_NEEDTIME;
                    soffset += 4;
                } else {
                    dopt->flags &= u8(~IPOPT_F_TS_NEEDTIME);
                    if (soffset + 7 <= optlen) {
                        u32 addr = opt_get_addr(dptr + soffset - 1);
                        soffset += 8;
                        if (inet_addr_type(net, addr) != RTN_UNICAST)
                            dopt->flags |= IPOPT_F_TS_NEEDTIME;
                    }
                }
            }
            dptr[2] = u8(soffset);
        }
        dptr += optlen;
        dopt->optlen = u8(dopt->optlen + optlen);
    }
    if (sopt->srr) {
        // The reply travels the recorded hops backwards: the hop just before the pointer is
        // the first (the header's destination), then the earlier hops in reverse, then one
        // slot that ip_options_build fills with the real destination.
        const u8 *start = sptr + sopt->srr;
        int optlen = start[1];
        int soffset = start[2];
        int doffset = 0;
        u32 faddr = 0;
        if (soffset > optlen)
            soffset = optlen + 1;
        soffset -= 4;
        if (soffset > 3) {
            faddr = opt_get_addr(start + soffset - 1);
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(dptr + doffset - 1, start + soffset - 1, 4);
            // A route whose first hop is the sender itself is repaired by dropping that hop.
            if (opt_get_addr(start + soffset + 3) == ip_hdr(skb)->saddr)
                doffset -= 4;
        }
        if (doffset > 3) {
            dopt->faddr = faddr;
            dptr[0] = start[0];
            dptr[1] = u8(doffset + 3);
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr = u8(dopt->optlen + sizeof(iphdr));
            dopt->optlen = u8(dopt->optlen + doffset + 3);
            dopt->flags |= u8(sopt->flags & IPOPT_F_STRICT);
        }
    }
    if (sopt->cipso) {
        unsigned int optlen = sptr[sopt->cipso + 1];
        dopt->cipso = u8(dopt->optlen + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->cipso, optlen);
        dptr += optlen;
        dopt->optlen = u8(dopt->optlen + optlen);
    }
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

// ---- fragments -------------------------------------------------------------------------------------

void ip_options_fragment(skbuff *skb)
{
    u8 *optptr = skb_network_header(skb) + sizeof(iphdr);
    ip_opts_record *opt = &IPCB(skb)->opt;
    int l = opt->optlen;

    while (l > 0) {
        // An end of list completes the walk; the bytes after it are end-of-list bytes too.
        if (*optptr == IPOPT_END)
            break;
        switch (*optptr) {
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        if (l < 2)
            return;
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l)
            return;
        if (!(*optptr & IPOPT_COPY))
            memset(optptr, IPOPT_NOOP, size_t(optlen));
        l -= optlen;
        optptr += optlen;
    }
    opt->ts = 0;
    opt->rr = 0;
    opt->flags &= u8(~(IPOPT_F_RR_NEEDADDR | IPOPT_F_TS_NEEDADDR | IPOPT_F_TS_NEEDTIME));
}

// ---- parsing -----------------------------------------------------------------------------------------

// The local address a reply to a received packet comes from, computed once.
struct reply_dst_cache {
    bool have;
    u32 addr;
};
static u32 reply_dst_get(reply_dst_cache *c, skbuff *skb)
{
    if (!c->have) {
        c->addr = fib_compute_spec_dst(skb);
        c->have = true;
    }
    return c->addr;
}

// CIPSO: the fixed part and the tag chain must hold together.  0, or the offending byte in *bad.
static int opt_cipso_validate(u8 *opt, u8 **bad)
{
    unsigned int optlen = opt[1];
    if (optlen < 8) {
        *bad = opt + 1;
        return -EINVAL;
    }
    if (opt_get_addr(opt + 2) == 0) {
        *bad = opt + 2;
        return -EINVAL;
    }
    unsigned int off = 6;
    while (off < optlen) {
        if (off == optlen - 1) {
            *bad = opt + off;
            return -EINVAL;
        }
        unsigned int taglen = opt[off + 1];
        if (taglen == 0 || off + taglen > optlen) {
            *bad = opt + off + 1;
            return -EINVAL;
        }
        off += taglen;
    }
    return 0;
}

// The offset of p from the header start base; it fits a byte, as the block is at most 40 bytes
// behind a 20-byte header.
static inline u8 opt_offset(const u8 *base, const u8 *p) { return u8(p - base); }

int __ip_options_compile(net *net, ip_opts_record *opt, skbuff *skb, u32 *info)
{
    u8 *base; // the byte offset 0 stands for: the IP header, real or implied
    u8 *optptr;
    rtable *rt = nullptr;
    reply_dst_cache reply_dst = {};
    u8 *pp_ptr = nullptr;

    if (skb) {
        rt = opt_skb_rtable(skb);
        base = skb_network_header(skb);
        optptr = base + sizeof(iphdr);
    } else {
        optptr = ip_opts_data(opt);
        base = optptr - sizeof(iphdr);
    }

    int l;
    for (l = opt->optlen; l > 0;) {
        switch (*optptr) {
        case IPOPT_END:
            for (optptr++, l--; l > 0; optptr++, l--)
                if (*optptr) {
                    *optptr = IPOPT_END;
                    opt->flags |= IPOPT_F_CHANGED;
                }
            goto eol;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        if (l < 2) {
            pp_ptr = optptr;
            goto error;
        }
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            goto error;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (opt->srr) {
                pp_ptr = optptr;
                goto error;
            }
            if (!skb) {
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    goto error;
                }
                opt->faddr = opt_get_addr(optptr + 3);
                if (optlen > 7)
                    memmove(optptr + 3, optptr + 7, size_t(optlen - 7));
            }
            if (*optptr == IPOPT_SSRR)
                opt->flags |= IPOPT_F_STRICT;
            else
                opt->flags &= u8(~IPOPT_F_STRICT);
            opt->srr = opt_offset(base, optptr);
            break;
        case IPOPT_RR:
            if (opt->rr) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[2] <= optlen) {
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                if (rt) {
                    opt_put_addr(optptr + optptr[2] - 1, reply_dst_get(&reply_dst, skb));
                    opt->flags |= IPOPT_F_CHANGED;
                }
                optptr[2] = u8(optptr[2] + 4);
                opt->flags |= IPOPT_F_RR_NEEDADDR;
            }
            opt->rr = opt_offset(base, optptr);
            break;
        case IPOPT_TIMESTAMP:
            if (opt->ts) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 5) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[2] <= optlen) {
                u8 *timeptr = nullptr;
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                switch (optptr[3] & 0xF) {
                case IPOPT_TS_TSONLY:
                    if (skb)
                        timeptr = optptr + optptr[2] - 1;
                    opt->flags |= IPOPT_F_TS_NEEDTIME;
                    optptr[2] = u8(optptr[2] + 4);
                    break;
                case IPOPT_TS_TSANDADDR:
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    if (rt) {
                        opt_put_addr(optptr + optptr[2] - 1, reply_dst_get(&reply_dst, skb));
                        timeptr = optptr + optptr[2] + 3;
                    }
                    opt->flags |= IPOPT_F_TS_NEEDADDR | IPOPT_F_TS_NEEDTIME;
                    optptr[2] = u8(optptr[2] + 8);
                    break;
                case IPOPT_TS_PRESPEC:
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    // A slot pre-specified for one of this host's addresses is skipped.
                    if (inet_addr_type(net, opt_get_addr(optptr + optptr[2] - 1)) == RTN_UNICAST)
                        break;
                    if (skb)
                        timeptr = optptr + optptr[2] + 3;
                    opt->flags |= IPOPT_F_TS_NEEDTIME;
                    optptr[2] = u8(optptr[2] + 8);
                    break;
                default:
                    if (!skb && !ns_capable(net->owner_user_ns, CAP_NET_RAW)) {
                        pp_ptr = optptr + 3;
                        goto error;
                    }
                    break;
                }
                if (timeptr) {
                    opt_put_addr(timeptr, inet_current_timestamp());
                    opt->flags |= IPOPT_F_CHANGED;
                }
            } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                unsigned int overflow = optptr[3] >> 4;
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                if (skb) {
                    optptr[3] = u8((optptr[3] & 0xF) | ((overflow + 1) << 4));
                    opt->flags |= IPOPT_F_CHANGED;
                }
            }
            opt->ts = opt_offset(base, optptr);
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->router_alert = opt_offset(base, optptr);
            break;
        case IPOPT_CIPSO:
            if ((!skb && !ns_capable(net->owner_user_ns, CAP_NET_RAW)) || opt->cipso) {
                pp_ptr = optptr;
                goto error;
            }
            opt->cipso = opt_offset(base, optptr);
            if (opt_cipso_validate(optptr, &pp_ptr))
                goto error;
            break;
        case IPOPT_SEC:
        case IPOPT_SID:
        default:
            if (!skb && !ns_capable(net->owner_user_ns, CAP_NET_RAW)) {
                pp_ptr = optptr;
                goto error;
            }
            break;
        }
        l -= optlen;
        optptr += optlen;
    }

eol:
    if (!pp_ptr)
        return 0;

error:
    if (info)
        *info = u32(opt_offset(base, pp_ptr)) << 24;
    return -EINVAL;
}

int ip_options_compile(net *net, ip_opts_record *opt, skbuff *skb)
{
    u32 info = 0;
    int ret = __ip_options_compile(net, opt, skb, &info);
    if (ret != 0 && skb)
        __icmp_send(skb, ICMP_PARAMETERPROB, 0, info, opt);
    return ret;
}

// ---- undo --------------------------------------------------------------------------------------------

void ip_options_undo(ip_opts_record *opt)
{
    u8 *base = ip_opts_data(opt) - sizeof(iphdr);
    if (opt->srr) {
        u8 *optptr = base + opt->srr;
        memmove(optptr + 7, optptr + 3, size_t(optptr[1] - 7));
        opt_put_addr(optptr + 3, opt->faddr);
    }
    if (opt_has(opt, IPOPT_F_RR_NEEDADDR)) {
        u8 *optptr = base + opt->rr;
        optptr[2] = u8(optptr[2] - 4);
        memset(optptr + optptr[2] - 1, 0, 4);
    }
    if (opt->ts) {
        u8 *optptr = base + opt->ts;
        if (opt_has(opt, IPOPT_F_TS_NEEDTIME)) {
            optptr[2] = u8(optptr[2] - 4);
            memset(optptr + optptr[2] - 1, 0, 4);
            if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
                optptr[2] = u8(optptr[2] - 4);
        }
        if (opt_has(opt, IPOPT_F_TS_NEEDADDR)) {
            optptr[2] = u8(optptr[2] - 4);
            memset(optptr + optptr[2] - 1, 0, 4);
        }
    }
}

// ---- socket records ------------------------------------------------------------------------------

static ip_opts_rcu *ip_options_get_alloc(int optlen)
{
    size_t size = sizeof(ip_opts_rcu) + ((size_t(optlen) + 3) & ~size_t(3));
    return static_cast<ip_opts_rcu *>(kzalloc(size, GFP_KERNEL));
}

static void ip_opts_rcu_free(rcu_head *head)
{
    kfree(container_of(head, ip_opts_rcu, rcu));
}

int ip_options_get(net *net, ip_opts_rcu **optp, sockptr_t data, int optlen)
{
    if (optlen < 0 || optlen > int(IP_OPTIONS_MAX))
        return -EINVAL;
    ip_opts_rcu *opt = ip_options_get_alloc(optlen);
    if (!opt)
        return -ENOMEM;
    u8 *bytes = ip_opts_data(&opt->opt);
    if (optlen && copy_from_sockptr(bytes, data, size_t(optlen))) {
        kfree(opt);
        return -EFAULT;
    }
    while (optlen & 3)
        bytes[optlen++] = IPOPT_END;
    opt->opt.optlen = u8(optlen);
    if (optlen && __ip_options_compile(net, &opt->opt, nullptr, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    if (opt->opt.srr && !ns_capable(net->owner_user_ns, CAP_NET_RAW)) {
        kfree(opt);
        return -EPERM;
    }
    ip_opts_rcu *old = *optp;
    *optp = opt;
    if (old)
        call_rcu(&old->rcu, ip_opts_rcu_free);
    return 0;
}

// ---- forwarding ------------------------------------------------------------------------------------

void ip_forward_options(skbuff *skb)
{
    ip_opts_record *opt = &IPCB(skb)->opt;
    rtable *rt = opt_skb_rtable(skb);
    u8 *raw = skb_network_header(skb);

    if (opt_has(opt, IPOPT_F_RR_NEEDADDR)) {
        u8 *optptr = raw + opt->rr;
        u32 src;
        ip_rt_get_source(reinterpret_cast<u8 *>(&src), skb, rt);
        opt_put_addr(optptr + optptr[2] - 5, src);
        opt->flags |= IPOPT_F_CHANGED;
    }
    if (opt_has(opt, IPOPT_F_SRR_HIT)) {
        u8 *optptr = raw + opt->srr;
        int srrptr, srrspace;
        for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace)
                break;
            if (opt_get_addr(optptr + srrptr - 1) == opt->nexthop)
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->flags |= IPOPT_F_CHANGED;
            ip_hdr(skb)->daddr = opt->nexthop;
            u32 src;
            ip_rt_get_source(reinterpret_cast<u8 *>(&src), skb, rt);
            opt_put_addr(optptr + srrptr - 1, src);
            optptr[2] = u8(srrptr + 4);
        } else {
            if (net_ratelimit())
                pr_crit("IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
        }
        if (opt_has(opt, IPOPT_F_TS_NEEDADDR)) {
            u8 *tsp = raw + opt->ts;
            u32 src;
            ip_rt_get_source(reinterpret_cast<u8 *>(&src), skb, rt);
            opt_put_addr(tsp + tsp[2] - 9, src);
            opt->flags |= IPOPT_F_CHANGED;
        }
    }
    if (opt_has(opt, IPOPT_F_CHANGED)) {
        opt->flags &= u8(~IPOPT_F_CHANGED);
        ip_send_check(ip_hdr(skb));
    }
}

// ---- source routes on reception --------------------------------------------------------------------

int ip_options_rcv_srr(skbuff *skb, net_device *dev)
{
    ip_opts_record *opt = &IPCB(skb)->opt;
    rtable *rt = opt_skb_rtable(skb);
    iphdr *iph = ip_hdr(skb);

    if (!rt)
        return 0;
    if (skb->pkttype != PACKET_HOST)
        return -EINVAL;
    if (rt->rt_type == RTN_UNICAST) {
        if (!opt_has(opt, IPOPT_F_STRICT))
            return 0;
        __icmp_send(skb, ICMP_PARAMETERPROB, 0, u32(16) << 24, opt);
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL)
        return -EINVAL;

    u8 *optptr = skb_network_header(skb) + opt->srr;
    int srrptr, srrspace;
    u32 nexthop = 0;
    for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            __icmp_send(skb, ICMP_PARAMETERPROB, 0, u32(opt->srr + 2) << 24, opt);
            return -EINVAL;
        }
        nexthop = opt_get_addr(optptr + srrptr - 1);

        unsigned long orefdst = skb->dst_ref;
        skb->dst_ref = 0;
        drop_reason r = ip_route_input_noref(skb, nexthop, iph->saddr, u8(iph->tos & 0xfc), dev);
        if (!r)
            skb_dst_force(skb);
        rtable *rt2 = opt_skb_rtable(skb);
        if (r || !rt2 || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            skb_dst_drop(skb);
            skb->dst_ref = orefdst;
            return -EINVAL;
        }
        // The old route is let go (a borrowed one needs nothing).
        if (!(orefdst & 1))
            dst_release(reinterpret_cast<dst_entry *>(orefdst));
        if (rt2->rt_type != RTN_LOCAL)
            break;
        // Superfast 8) loopback forward.
        iph->daddr = nexthop;
        opt->flags |= IPOPT_F_CHANGED;
    }
    if (srrptr <= srrspace) {
        opt->flags |= IPOPT_F_SRR_HIT | IPOPT_F_CHANGED;
        opt->nexthop = nexthop;
    }
    return 0;
}

} // namespace vorel

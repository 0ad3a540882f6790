// The ARP neighbour table IPv4 output resolves next hops in (net/ipv4/arp_tbl.cpp).
#pragma once

namespace vorel {

struct neigh_table;

extern neigh_table arp_tbl;
// Sets the table up with its defaults and installs it in the ARP slot (start-up, once).
void arp_tbl_init();

} // namespace vorel

// Device-tree graphs (drivers/of/property.cpp): ports are children named "port" (optionally
// grouped under "ports"), endpoints are a port's children named "endpoint", and an endpoint's
// "remote-endpoint" names the endpoint at the other end.
#pragma once

#include <vorel/of.h>

namespace vorel {

struct of_endpoint {
    u32 port;
    u32 id;
    const device_node *local_node;
};

bool of_graph_is_present(const device_node *node);
device_node *of_graph_get_next_port(const device_node *parent, device_node *prev);
unsigned int of_graph_get_port_count(const device_node *np);
device_node *of_graph_get_next_port_endpoint(const device_node *port, device_node *prev);
device_node *of_graph_get_next_endpoint(const device_node *parent, device_node *prev);
unsigned int of_graph_get_endpoint_count(const device_node *np);
int of_graph_parse_endpoint(const device_node *node, of_endpoint *endpoint);
device_node *of_graph_get_endpoint_by_regs(const device_node *parent, int port_reg, int reg);
device_node *of_graph_get_remote_endpoint(const device_node *node);
device_node *of_graph_get_port_parent(device_node *node);
device_node *of_graph_get_remote_port_parent(const device_node *node);
device_node *of_graph_get_remote_port(const device_node *node);
device_node *of_graph_get_remote_node(const device_node *node, u32 port, u32 endpoint);
device_node *of_graph_get_port_by_id(device_node *parent, u32 id);

} // namespace vorel

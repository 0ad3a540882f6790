// The I2C core: adapter registration, numbering and deletion; client creation with its address
// rules and busy checks across parent and child adapters; binding and the sysfs files; the
// transfer entry (zero messages, suspended adapters, quirks with their rate-limited messages,
// retries on arbitration loss, atomic mode); generic bus recovery; firmware timings; and
// host-notify interrupts.
#include "tests/i2c/i2c_env.h"

#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/interrupt.h>
#include <vorel/irqflags.h>
#include <vorel/of.h>
#include <vorel/preempt.h>
#include <vorel/property.h>
#include <vorel/system_state.h>

#include <asm/delay.h>

using namespace i2c_test;

namespace {

TEST(i2c_core, adapters_are_numbered_dynamically_and_exactly)
{
    i2c_run([] {
        parent_device parent("i2c-parent");
        // All three share one parent device, so their sysfs directories sit side by side under
        // devices/i2c-parent, while the bus directory links to them by number.
        test_adapter a("a", parent.dev), b("b", parent.dev), c("c", parent.dev);
        ASSERT_EQ(a.add(), 0);
        EXPECT_EQ(a.adap.nr, 0);
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-parent/i2c-0"));
        EXPECT_TRUE(dcore_test::in_sysfs("bus/i2c/devices/i2c-0"));
        ASSERT_EQ(b.add_numbered(5), 0);
        EXPECT_EQ(b.adap.nr, 5);
        // A taken number: -EBUSY, with the warning.
        warn_capture warns;
        EXPECT_EQ(c.add_numbered(5), -EBUSY);
        EXPECT_EQ(warn_capture::traps, 1);
        EXPECT_TRUE(logged("couldn't get idr")) << test_log::plain();
        // A number of -1 asks for a dynamic one, as add() does. With 0 and 5 taken, the lowest
        // free number is 1. The refused attempt above left c fit for another registration.
        ASSERT_EQ(c.add_numbered(-1), 0);
        EXPECT_EQ(c.adap.nr, 1);

        // Looked up by number with a reference; deleted adapters are gone.
        i2c_adapter *got = i2c_get_adapter(5);
        EXPECT_EQ(got, &b.adap);
        // Gives back the reference taken by the lookup, before b is deleted below.
        i2c_put_adapter(got);
        EXPECT_EQ(i2c_get_adapter(7), nullptr);
        std::string name;
        EXPECT_GT(dcore_test::read_file("devices/i2c-parent/i2c-5/name", &name), 0);
        EXPECT_EQ(name, "b\n");

        b.del();
        // Deletion has to remove both the number and the sysfs directory; the registration at 5
        // that follows would end in -EBUSY if the number were still held.
        EXPECT_EQ(i2c_get_adapter(5), nullptr);
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-parent/i2c-5"));
        // Added again after deletion.
        ASSERT_EQ(b.add_numbered(5), 0);
        b.del();
        // A second deletion is ignored.
        b.del();
        c.del();
        a.del();
    });
}

TEST(i2c_core, registration_refuses_adapters_without_name_or_algorithm)
{
    i2c_run([] {
        // The empty name is the fault under test; the algorithm is in place, so the refusal can
        // come from the name alone.
        test_adapter noname("");
        warn_capture warns;
        EXPECT_EQ(noname.add(), -EINVAL);
        EXPECT_TRUE(logged("i2c adapter has no name")) << test_log::plain();
        test_adapter noalgo("lost");
        noalgo.adap.algo = nullptr;
        // Empties the log so that the match below can come only from the second refusal.
        test_log::clear();
        EXPECT_EQ(noalgo.add_numbered(0), -EINVAL);
        EXPECT_TRUE(logged("i2c-core: adapter 'lost': no algo supplied!")) << test_log::plain();
        // The numbers were given back.
        test_adapter ok("ok");
        // Number 0 was asked for by the adapter refused just above. Had that attempt kept it, this
        // one would get -EBUSY.
        ASSERT_EQ(ok.add_numbered(0), 0);
        // The timeout counts ticks of a millisecond, so 1000 is the one-second limit that the
        // arbitration test runs into.
        EXPECT_EQ(ok.adap.timeout, 1000);
        ok.del();
    });
}

// The first dynamic number comes after the highest "i2c" alias; an aliased node's adapter
// takes its alias number.
TEST(i2c_core, numbering_from_device_tree_aliases)
{
    // The core must not be up yet, because the aliases have to be scanned before it settles the
    // first dynamic number. That is why this test uses dcore_test::run and calls ensure_i2c()
    // itself, after the scan.
    ASSERT_FALSE(i2c_up);
    dcore_test::run([] {
        blob_writer w;
        w.begin("");
        w.begin("aliases");
        w.str("i2c3", "/bus-b");
        w.end();
        w.begin("bus-a");
        w.end();
        w.begin("bus-b");
        w.end();
        w.end();
        swapped_tree tree(w.finish());
        // The alias pointers are global, while this tree lives only as long as the body. They are
        // saved here and put back at the end, or later tests would follow pointers into a freed
        // tree. Copying the list head by value works because it returns to the same address, to
        // which its neighbours still point.
        device_node *saved_aliases = of_aliases;
        list_head saved_list = aliases_lookup;
        INIT_LIST_HEAD(&aliases_lookup);
        of_alias_scan(fdt_test::test_alloc);
        ensure_i2c();

        test_adapter dyn("dynamic"), aliased("aliased");
        // The node has to be set before registration, which is when the alias number is looked up.
        device_set_node(&aliased.adap.dev, of_fwnode_handle(tree.node("/bus-b")));
        // The only alias is i2c3, so dynamic numbers start at 3 + 1 = 4. Number 3 stays reserved
        // for the adapter of /bus-b, even though that one registers second.
        ASSERT_EQ(dyn.add(), 0);
        EXPECT_EQ(dyn.adap.nr, 4);
        ASSERT_EQ(aliased.add(), 0);
        EXPECT_EQ(aliased.adap.nr, 3);
        EXPECT_EQ(i2c_find_adapter_by_fwnode(of_fwnode_handle(tree.node("/bus-b"))), &aliased.adap);
        // Balances the reference taken by i2c_find_adapter_by_fwnode() in the line above.
        put_device(&aliased.adap.dev);
        aliased.del();
        dyn.del();
        of_aliases = saved_aliases;
        aliases_lookup = saved_list;
    });
}

TEST(i2c_core, client_addresses_validity_and_names)
{
    i2c_run([] {
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        // For a refused address the last field is the expected log message; for an accepted one it
        // is the expected device name.
        struct addr_case {
            u16 addr;
            u16 flags;
            int err;
            const char *name_or_message;
        };
        // Valid addresses run from 0x01 to 0x7f with 7 bits and up to 0x3ff with 10. Explicit
        // creation also accepts numbers the I2C standard reserves, such as 0x78. The name carries
        // the flags as an offset: 0xa000 for ten-bit clients, so 0x050 becomes a050, and 0x1000
        // for slave clients, so 0x30 becomes 1030. The same number can thus exist once in each
        // space.
        const addr_case cases[] = {
            {0x00, 0, -EINVAL, "Invalid 7-bit I2C address 0x00"},
            {0x80, 0, -EINVAL, "Invalid 7-bit I2C address 0x80"},
            {0x400, I2C_CLIENT_TEN, -EINVAL, "Invalid 10-bit I2C address 0x400"},
            {0x78, 0, 0, "0-0078"},
            {0x01, 0, 0, "0-0001"},
            {0x050, I2C_CLIENT_TEN, 0, "0-a050"},
            {0x3ff, I2C_CLIENT_TEN, 0, "0-a3ff"},
            {0x30, I2C_CLIENT_SLAVE, 0, "0-1030"},
        };
        std::vector<i2c_client *> made;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name_or_message);
            test_log::clear();
            i2c_client *client = new_client(&t.adap, "chip", c.addr, c.flags);
            // Creation reports failure through an error pointer, not null, so there is nothing to
            // unregister for a refused case.
            if (c.err) {
                EXPECT_EQ(PTR_ERR(client), c.err);
                EXPECT_TRUE(logged(c.name_or_message)) << test_log::plain();
                continue;
            }
            ASSERT_FALSE(IS_ERR(client));
            EXPECT_STREQ(dev_name(&client->dev), c.name_or_message);
            EXPECT_TRUE(dcore_test::in_sysfs(std::string("bus/i2c/devices/") + c.name_or_message));
            made.push_back(client);
        }
        // The client's files.
        std::string text;
        EXPECT_GT(dcore_test::read_file("devices/i2c-0/0-0078/name", &text), 0);
        EXPECT_EQ(text, "chip\n");
        EXPECT_GT(dcore_test::read_file("devices/i2c-0/0-0078/modalias", &text), 0);
        EXPECT_EQ(text, "i2c:chip\n");

        // A device name given by the creator.
        i2c_device_info info = {.type = "named", .addr = 0x22, .dev_name = "special"};
        i2c_client *named = i2c_new_client_device(&t.adap, &info);
        ASSERT_FALSE(IS_ERR(named));
        // A name from the creator gets the prefix "i2c-" and replaces the usual form of adapter
        // number and address, which would have been 0-0022.
        EXPECT_STREQ(dev_name(&named->dev), "i2c-special");
        made.push_back(named);
        for (auto *c : made)
            i2c_unregister_device(c);
        // Null and error pointers are ignored, so the result of a failed creation may be passed on
        // without a test.
        i2c_unregister_device(nullptr);
        i2c_unregister_device(static_cast<i2c_client *>(ERR_PTR(-EINVAL)));
        t.del();
    });
}

// An address in use on the adapter, its parent adapter or a child adapter is busy; an address
// another creation is instantiating is busy without a message.
TEST(i2c_core, busy_addresses_on_the_adapter_its_parent_and_its_children)
{
    i2c_run([] {
        test_adapter root("root");
        ASSERT_EQ(root.add(), 0);
        // Passing root's device as the parent is what makes child a child adapter; the core finds
        // the tree by walking device parents.
        test_adapter child("child", &root.adap.dev);
        ASSERT_EQ(child.add(), 0);
        EXPECT_EQ(i2c_parent_is_i2c_adapter(&child.adap), &root.adap);
        EXPECT_EQ(i2c_adapter_depth(&child.adap), 1u);

        i2c_client *on_root = new_client(&root.adap, "a", 0x20);
        i2c_client *on_child = new_client(&child.adap, "b", 0x21);
        ASSERT_FALSE(IS_ERR(on_root));
        ASSERT_FALSE(IS_ERR(on_child));
        struct busy_case {
            const char *what;
            test_adapter *on;
            u16 addr;
        };
        // A client holds its address both upwards and downwards: 0x20 lives on root and blocks
        // child, 0x21 lives on child and blocks root.
        const busy_case cases[] = {
            {"same adapter", &root, 0x20},
            {"parent adapter's client", &child, 0x20},
            {"child adapter's client", &root, 0x21},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            test_log::clear();
            i2c_client *again = new_client(&c.on->adap, "dup", c.addr);
            EXPECT_EQ(PTR_ERR(again), -EBUSY);
            char msg[80];
            // The -16 in the message is the numeric value of -EBUSY.
            std::snprintf(msg, sizeof msg, "Failed to register i2c client dup at 0x%02x (-16)", c.addr);
            EXPECT_TRUE(logged(msg)) << test_log::plain();
        }
        // A 10-bit client at the same number is another address.
        i2c_client *ten = new_client(&root.adap, "ten", 0x20, I2C_CLIENT_TEN);
        EXPECT_FALSE(IS_ERR(ten));
        i2c_unregister_device(ten);

        // Another creation in progress at 0x30.
        set_bit(0x30, root.adap.addrs_in_instantiation);
        test_log::clear();
        EXPECT_EQ(PTR_ERR(new_client(&root.adap, "race", 0x30)), -EBUSY);
        // The empty log tells this refusal from the busy cases above, which do log the failed
        // registration.
        EXPECT_EQ(test_log::plain(), "");
        EXPECT_TRUE(test_bit(0x30, root.adap.addrs_in_instantiation)) << "the other creation's mark stays";
        clear_bit(0x30, root.adap.addrs_in_instantiation);
        // With the mark gone the same address can be used, and a finished creation clears the mark
        // it set for itself.
        i2c_client *after = new_client(&root.adap, "race", 0x30);
        EXPECT_FALSE(IS_ERR(after));
        EXPECT_FALSE(test_bit(0x30, root.adap.addrs_in_instantiation));

        // The child goes first, since its device hangs below root's. The clients still registered
        // are removed together with their adapters, so they must not be unregistered again here.
        child.del();
        root.del();
        (void)on_root;
        (void)on_child;
        (void)after;
    });
}

// Clients the core made go with their adapter, placeholders last.
TEST(i2c_core, deleting_an_adapter_unregisters_its_clients_dummies_last)
{
    i2c_run([] {
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        // Static because the driver callbacks are plain function pointers and their lambdas cannot
        // capture. Cleared on entry, since a static would keep entries if the test ran twice in
        // one process.
        static std::vector<std::string> removed;
        removed.clear();
        static const i2c_id_entry ids[] = {{"keeper", 0}, {}};
        static i2c_client_driver drv = {};
        drv.driver.name = "keeper-drv";
        drv.id_table = ids;
        drv.probe = [](i2c_client *) { return 0; };
        drv.remove = [](i2c_client *c) { removed.push_back(c->name); };
        ASSERT_EQ(i2c_add_driver(&drv), 0);
        // Made before the keeper, so that going last at deletion is not simply a matter of
        // creation order.
        i2c_client *dummy = i2c_new_dummy_device(&t.adap, 0x40);
        ASSERT_FALSE(IS_ERR(dummy));
        EXPECT_STREQ(dummy->name, "dummy");
        EXPECT_TRUE(dummy->dev.driver) << "bound by the dummy driver";
        i2c_client *keeper = new_client(&t.adap, "keeper", 0x41);
        ASSERT_FALSE(IS_ERR(keeper));
        EXPECT_EQ(keeper->dev.driver, &drv.driver);
        // The lookup returns the matching entry of the driver's own table, not a copy, which lets
        // a driver compare pointers or read the entry's data.
        EXPECT_EQ(i2c_client_get_device_id(keeper), &ids[0]);
        t.del();
        // Only the keeper shows up, once: the placeholder is bound to the core's dummy driver,
        // whose removal does not pass through this callback.
        EXPECT_EQ(removed, std::vector<std::string>{"keeper"});
        EXPECT_FALSE(dcore_test::in_sysfs("bus/i2c/devices/0-0040"));
        EXPECT_FALSE(dcore_test::in_sysfs("bus/i2c/devices/0-0041"));
        // The driver outlives the adapter here; by now it has no bound clients left.
        i2c_del_driver(&drv);
    });
}

TEST(i2c_core, drivers_bind_by_id_table_or_device_tree_and_the_probe_gets_its_group)
{
    i2c_run([&] {
        blob_writer w;
        w.begin("");
        w.begin("codec");
        w.str("compatible", "acme,codec");
        w.end();
        w.end();
        swapped_tree tree(w.finish());
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        // The driver has no id_table, so both bindings below have to come from this table.
        static constexpr of_device_id matches[] = {{.compatible = "acme,codec"}, {}};
        static int probes;
        probes = 0;
        static i2c_client_driver drv = {};
        drv.driver.name = "codec-drv";
        drv.driver.of_match_table = matches;
        drv.probe = [](i2c_client *c) {
            probes++;
            // Managed memory of the probe is released at unbind.
            return devm_kzalloc(&c->dev, 16, GFP_KERNEL) ? 0 : -ENOMEM;
        };
        ASSERT_EQ(i2c_add_driver(&drv), 0);

        // By node, and by the compatible string after its vendor prefix as the client's name.
        i2c_device_info info = {.type = "other", .addr = 0x10, .fwnode = of_fwnode_handle(tree.node("/codec"))};
        // The type "other" matches nothing, so it is the node's compatible string that binds this
        // client.
        i2c_client *by_node = i2c_new_client_device(&t.adap, &info);
        ASSERT_FALSE(IS_ERR(by_node));
        EXPECT_EQ(by_node->dev.driver, &drv.driver);
        std::string text;
        EXPECT_GT(dcore_test::read_file("devices/i2c-0/0-0010/modalias", &text), 0);
        // With a node, the modalias is built from the node instead of the client name: N is
        // followed by the node name, T by its device type, C by the compatible string. This node
        // has no device type, hence "(null)".
        EXPECT_EQ(text, "of:NcodecT(null)Cacme,codec\n");
        EXPECT_EQ(i2c_find_device_by_fwnode(of_fwnode_handle(tree.node("/codec"))), by_node);
        // Drops the reference taken by the lookup above; the registration's own reference remains
        // until the adapter is deleted.
        put_device(&by_node->dev);
        // This client has no node. Its name is compared with the part of "acme,codec" after the
        // comma, and so it binds as well.
        i2c_client *by_name = new_client(&t.adap, "codec", 0x11);
        ASSERT_FALSE(IS_ERR(by_name));
        EXPECT_EQ(by_name->dev.driver, &drv.driver);
        i2c_client *unmatched = new_client(&t.adap, "other", 0x12);
        EXPECT_FALSE(unmatched->dev.driver);
        // One probe for by_node and one for by_name; the client named "other" without a node never
        // reaches the driver.
        EXPECT_EQ(probes, 2);
        EXPECT_EQ(i2c_of_match_device(matches, by_name), &matches[0]);
        EXPECT_EQ(i2c_of_match_device(matches, unmatched), nullptr);
        t.del();
        i2c_del_driver(&drv);
    });
}

// Managed adapters and placeholders go when their owner's resources are released; commands
// reach every bound client whose driver takes them.
TEST(i2c_core, managed_adapters_and_dummies_and_client_commands)
{
    i2c_run([] {
        device *owner = dcore_test::new_device("owner", nullptr);
        ASSERT_EQ(device_add(owner), 0);
        test_adapter t;
        // Managed resources are released in reverse order of their registration. The placeholder
        // is registered after the adapter and is therefore gone before the adapter is deleted.
        ASSERT_EQ(devm_i2c_add_adapter(owner, &t.adap), 0);
        i2c_client *dummy = devm_i2c_new_dummy_device(owner, &t.adap, 0x33);
        ASSERT_FALSE(IS_ERR(dummy));
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-0/0-0033"));

        static std::vector<std::string> commands;
        commands.clear();
        static const i2c_id_entry ids[] = {{"listener", 0}, {}};
        static i2c_client_driver drv = {};
        drv.driver.name = "listener-drv";
        drv.id_table = ids;
        drv.probe = [](i2c_client *) { return 0; };
        drv.command = [](i2c_client *c, unsigned int cmd, void *arg) {
            commands.push_back(std::string(dev_name(&c->dev)) + " " + std::to_string(cmd) + " " +
                               static_cast<const char *>(arg));
            return 0;
        };
        ASSERT_EQ(i2c_add_driver(&drv), 0);
        i2c_client *a = new_client(&t.adap, "listener", 0x34);
        i2c_client *b = new_client(&t.adap, "listener", 0x35);
        char text[] = "hello";
        // The number and the pointer are handed through unchanged. The placeholder on the same
        // adapter adds no entry, so the list holds just the two listeners, in order of creation.
        i2c_clients_command(&t.adap, 7, text);
        EXPECT_EQ(commands, (std::vector<std::string>{"0-0034 7 hello", "0-0035 7 hello"}));
        // The listeners are unregistered by hand so that the count below sees nothing but the
        // managed devices.
        i2c_unregister_device(a);
        i2c_unregister_device(b);
        i2c_del_driver(&drv);

        // By number and by node, with references.
        EXPECT_EQ(i2c_get_adapter_by_fwnode(nullptr), nullptr);
        int devices = 0;
        // The callback has to return 0 for the walk to go on; the comma expression counts first
        // and then yields that 0.
        i2c_for_each_dev(&devices, [](device *, void *n) { return ++*static_cast<int *>(n), 0; });
        EXPECT_EQ(devices, 2) << "the adapter and the placeholder";

        // Unregistering the owner releases its managed resources, so neither t.del() nor an
        // unregister call for the placeholder appears here. The adapter structure is a local of
        // this body and outlives the release.
        device_unregister(owner);
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0"));
        EXPECT_EQ(i2c_get_adapter(0), nullptr);
    });
}

TEST(i2c_core, transfers_with_no_messages_or_no_xfer)
{
    i2c_run([] {
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        u8 b = 0;
        i2c_message m = {.addr = 0x10, .flags = 0, .len = 1, .buf = &b};
        warn_capture warns;
        // A count of zero and a missing array are both caller errors: each gives -EINVAL and its
        // own warning, hence two traps, and the algorithm is not called.
        EXPECT_EQ(i2c_transfer(&t.adap, &m, 0), -EINVAL);
        EXPECT_EQ(i2c_transfer(&t.adap, nullptr, 1), -EINVAL);
        EXPECT_EQ(warn_capture::traps, 2);
        EXPECT_EQ(t.calls, 0);
        // One message to the client, its length returned.
        i2c_client *c = new_client(&t.adap, "chip", 0x10);
        char data[3] = {1, 2, 3};
        // The send and receive helpers return the number of bytes, here 3, whereas i2c_transfer()
        // returns the number of messages.
        EXPECT_EQ(i2c_master_send(c, data, 3), 3);
        // The log reads as message count, direction, address in hex and, for writes, the bytes; a
        // read shows only its length in parentheses.
        EXPECT_EQ(t.take_log(), "1: w10[01 02 03]");
        t.replies = {9, 8};
        EXPECT_EQ(i2c_master_recv(c, data, 2), 2);
        EXPECT_EQ(t.take_log(), "1: r10(2)");
        EXPECT_EQ(data[0], 9);
        // An error from the algorithm comes back unchanged instead of a byte count.
        t.result = -EIO;
        EXPECT_EQ(i2c_master_send(c, data, 3), -EIO);
        t.result = 0;
        t.algo.xfer = nullptr;
        EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), -EOPNOTSUPP);
        // Puts the callback back before the client and the adapter are torn down.
        t.algo.xfer = test_adapter::xfer;
        i2c_unregister_device(c);
        t.del();
    });
}

TEST(i2c_core, a_suspended_adapter_refuses_every_transfer_and_warns_once)
{
    i2c_run([] {
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        // Sets the flag directly, which leaves out the suspend path and tests only what a transfer
        // does once the flag is set.
        set_bit(I2C_ALF_IS_SUSPENDED, &t.adap.locked_flags);
        u8 b = 0;
        i2c_message m = {.addr = 0x10, .flags = 0, .len = 1, .buf = &b};
        warn_capture warns;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), -ESHUTDOWN);
        smbus_payload data;
        // SMBus transfers go through the same gate, so they are refused too and share the one
        // warning. Four refusals in total leave one trap and one message.
        EXPECT_EQ(i2c_smbus_xfer(&t.adap, 0x10, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &data), -ESHUTDOWN);
        EXPECT_EQ(warn_capture::traps, 1);
        EXPECT_EQ(count_of(test_log::plain(), "i2c-0: Transfer while suspended"), 1u) << test_log::plain();
        EXPECT_EQ(t.calls, 0);
        clear_bit(I2C_ALF_IS_SUSPENDED, &t.adap.locked_flags);
        // Clearing the flag is enough to make the adapter usable again, and the return value is
        // the count of messages.
        EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), 1);
        t.del();
    });
}

struct quirk_case {
    const char *what;
    // Held by value, with the adapter pointing into the table while a case runs. A limit left at
    // zero means no limit.
    i2c_quirks q;
    std::vector<i2c_message> msgs;
    const char *message; // nullptr: the transfer goes through
};

// Shared by all quirk and retry messages. Only lengths matter in those tests; the longest message
// is 9 bytes, well inside the 64.
u8 qbuf[64];

TEST(i2c_core, quirk_violations_are_refused_before_the_bus)
{
    const u16 R = I2C_M_RD;
    // I2C_AQ_COMB limits a transfer to two messages, so three are too many even without
    // max_num_msgs. A pair is held to the combined limits alone: 3 bytes each pass although the
    // plain limits are 1. The text in parentheses describes the offending message, but for a wrong
    // count or differing addresses it describes the first one, which is why the message limit case
    // names 0x12 and not 0x10.
    const quirk_case cases[] = {
        {"read then write, combined",
         {.flags = I2C_AQ_COMB | I2C_AQ_COMB_WRITE_FIRST | I2C_AQ_COMB_READ_SECOND},
         {{0x10, R, 1, qbuf}, {0x10, 0, 1, qbuf}},
         "adapter quirk: 1st comb msg must be write (addr 0x0010, size 1, read)"},
        {"write then write, combined",
         {.flags = I2C_AQ_COMB | I2C_AQ_COMB_READ_SECOND},
         {{0x10, 0, 1, qbuf}, {0x10, 0, 2, qbuf}},
         "adapter quirk: 2nd comb msg must be read (addr 0x0010, size 2, write)"},
        {"two addresses", {.flags = I2C_AQ_COMB | I2C_AQ_COMB_SAME_ADDR}, {{0x10, 0, 1, qbuf}, {0x11, R, 1, qbuf}},
         "adapter quirk: comb msg only to same addr (addr 0x0010, size 1, write)"},
        {"first of a pair too long", {.flags = I2C_AQ_COMB, .max_comb_1st_msg_len = 2},
         {{0x10, 0, 3, qbuf}, {0x10, R, 1, qbuf}}, "adapter quirk: msg too long (addr 0x0010, size 3, write)"},
        {"second of a pair too long", {.flags = I2C_AQ_COMB, .max_comb_2nd_msg_len = 4},
         {{0x10, 0, 1, qbuf}, {0x10, R, 5, qbuf}}, "adapter quirk: msg too long (addr 0x0010, size 5, read)"},
        {"a pair skips the plain limits", {.flags = I2C_AQ_COMB, .max_write_len = 1, .max_read_len = 1},
         {{0x10, 0, 3, qbuf}, {0x10, R, 3, qbuf}}, nullptr},
        {"three messages combined", {.flags = I2C_AQ_COMB},
         {{0x10, 0, 1, qbuf}, {0x10, 0, 1, qbuf}, {0x10, R, 1, qbuf}},
         "adapter quirk: too many messages (addr 0x0010, size 1, write)"},
        {"message limit", {.max_num_msgs = 1}, {{0x12, 0, 1, qbuf}, {0x10, 0, 1, qbuf}},
         "adapter quirk: too many messages (addr 0x0012, size 1, write)"},
        {"read too long", {.max_read_len = 8}, {{0x10, R, 9, qbuf}}, "adapter quirk: msg too long (addr 0x0010, size 9, read)"},
        {"write too long", {.max_write_len = 8}, {{0x10, 0, 9, qbuf}},
         "adapter quirk: msg too long (addr 0x0010, size 9, write)"},
        {"zero-length read", {.flags = I2C_AQ_NO_ZERO_LEN_READ}, {{0x10, R, 0, qbuf}},
         "adapter quirk: no zero length (addr 0x0010, size 0, read)"},
        {"zero-length write", {.flags = I2C_AQ_NO_ZERO_LEN_WRITE}, {{0x10, 0, 0, qbuf}},
         "adapter quirk: no zero length (addr 0x0010, size 0, write)"},
        {"within the limits", {.max_num_msgs = 2, .max_write_len = 8, .max_read_len = 8},
         {{0x10, 0, 8, qbuf}, {0x10, R, 8, qbuf}}, nullptr},
    };
    i2c_run([&] {
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            t.adap.quirks = &c.q;
            // A copy, because the cases are const and i2c_transfer() takes messages it may write
            // to.
            auto msgs = c.msgs;
            test_log::clear();
            t.calls = 0;
            // Each case waits out the rate limit so that its message shows.
            schedule_timeout_uninterruptible(5001);
            int ret = i2c_transfer(&t.adap, msgs.data(), int(msgs.size()));
            if (c.message) {
                EXPECT_EQ(ret, -EOPNOTSUPP);
                // No call to the algorithm means the refusal came before any traffic, even where
                // only the second message breaks a rule.
                EXPECT_EQ(t.calls, 0);
                EXPECT_TRUE(logged(c.message)) << test_log::plain();
            } else {
                EXPECT_EQ(ret, int(msgs.size()));
                // Both messages of an accepted case arrive in a single call, not one call per
                // message.
                EXPECT_EQ(t.calls, 1);
            }
        }
        // The pointer leads into the local table, so it is cleared once the cases are done.
        t.adap.quirks = nullptr;
        t.del();
    });
}

TEST(i2c_core, quirk_messages_are_rate_limited_to_ten_in_five_seconds)
{
    i2c_run([] {
        test_adapter t;
        static constexpr i2c_quirks q = {.max_write_len = 1};
        t.adap.quirks = &q;
        ASSERT_EQ(t.add(), 0);
        test_log::clear();
        i2c_message m = {.addr = 0x10, .flags = 0, .len = 2, .buf = qbuf};
        // The limit applies to the message, not to the refusal: 15 transfers fail alike, 10 of
        // them are logged and 5 are silent.
        for (int i = 0; i < 15; i++)
            EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), -EOPNOTSUPP);
        EXPECT_EQ(count_of(test_log::plain(), "adapter quirk: msg too long"), 10u) << test_log::plain();
        // After the interval, messages show again.
        schedule_timeout_uninterruptible(5001);
        EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), -EOPNOTSUPP);
        // The log was not cleared in between, so the count goes from 10 to 11.
        EXPECT_EQ(count_of(test_log::plain(), "adapter quirk: msg too long"), 11u) << test_log::plain();
        EXPECT_EQ(t.calls, 0);
        t.del();
    });
}

TEST(i2c_core, arbitration_loss_is_retried_until_retries_or_the_timeout)
{
    i2c_run([] {
        test_adapter t;
        t.result = -EAGAIN;
        t.adap.retries = 3;
        ASSERT_EQ(t.add(), 0);
        i2c_message m = {.addr = 0x10, .flags = 0, .len = 1, .buf = qbuf};
        EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), -EAGAIN);
        // The retries come on top of the first attempt: 1 + 3 = 4 calls.
        EXPECT_EQ(t.calls, 4);

        // Each attempt takes 600 ms of a 1-second timeout: the third is not made.
        t.calls = 0;
        // The timeout is looked at after each failed attempt. After the first, 600 ms have passed
        // and a retry is allowed; after the second it is 1200 ms, more than 1000, so the loop ends
        // with two of four possible calls made.
        t.during = [] {
            for (int ms = 0; ms < 600; ms++)
                udelay(1000);
        };
        EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), -EAGAIN);
        EXPECT_EQ(t.calls, 2);

        // Other errors are not retried.
        t.during = nullptr;
        // The delay is removed and the count reset, so that the single call below is due to the
        // error code and not to the timeout.
        t.calls = 0;
        t.result = -ENXIO;
        EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), -ENXIO);
        EXPECT_EQ(t.calls, 1);
        t.del();
    });
}

TEST(i2c_core, atomic_mode_tries_the_bus_lock_and_uses_the_atomic_transfer)
{
    i2c_run([] {
        test_adapter t;
        static int atomic_calls;
        atomic_calls = 0;
        ASSERT_EQ(t.add(), 0);
        i2c_message m = {.addr = 0x10, .flags = 0, .len = 1, .buf = qbuf};
        // The state is global and must be restored at the end, or later tests would run their
        // transfers in atomic mode.
        int saved_state = system_state;
        system_state = SYSTEM_POWER_OFF;

        // Without an atomic slot: the warning, then the plain transfer.
        warn_capture warns;
        // Late shutdown alone is not enough; preemption has to be off as well for the transfer to
        // count as atomic.
        preempt_disable();
        EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), 1);
        preempt_enable();
        EXPECT_EQ(warn_capture::traps, 1);
        EXPECT_TRUE(logged("No atomic I2C transfer handler for 'i2c-0'")) << test_log::plain();
        EXPECT_EQ(t.calls, 1);

        // With one: it is used, with interrupts off too.
        t.algo.xfer_atomic = [](i2c_adapter *, i2c_message *, int num) { return atomic_calls++, num; };
        // Interrupts off are the other way into atomic mode, here with preemption left enabled.
        local_irq_disable();
        EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), 1);
        local_irq_enable();
        EXPECT_EQ(atomic_calls, 1);
        // Still 1 from the fallback above, so the plain transfer was not used this time.
        EXPECT_EQ(t.calls, 1);

        // A busy bus: -EAGAIN without calling the algorithm.
        i2c_lock_bus(&t.adap, I2C_LOCK_SEGMENT);
        preempt_disable();
        EXPECT_EQ(i2c_transfer(&t.adap, &m, 1), -EAGAIN);
        smbus_payload data;
        // The SMBus entry follows the same rule. Neither refusal reaches the algorithm, as the
        // unchanged count below confirms.
        EXPECT_EQ(i2c_smbus_xfer(&t.adap, 0x10, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), -EAGAIN);
        preempt_enable();
        i2c_unlock_bus(&t.adap, I2C_LOCK_SEGMENT);
        EXPECT_EQ(atomic_calls, 1);

        // Atomic mode is late shutdown with preemption or interrupts off, nothing else.
        system_state = SYSTEM_RUNNING;
        // Each half of the condition is tried alone: first preemption off in the running state,
        // then a restart state that is still preemptible. Neither is atomic.
        preempt_disable();
        EXPECT_FALSE(i2c_in_atomic_xfer_mode());
        preempt_enable();
        system_state = SYSTEM_RESTART;
        EXPECT_FALSE(i2c_in_atomic_xfer_mode()) << "preemptible";
        system_state = saved_state;
        t.del();
    });
}

// ---- recovery ----------------------------------------------------------------------------------

struct recovery_bus {
    // Static because the callbacks are plain function pointers that receive just the adapter. All
    // instances share this state and the constructor resets it, so only one may be in use at a
    // time.
    static inline std::string events;
    static inline int scl_level, sda_level;
    static inline int sda_free_after; // rising SCL edges before SDA reads high (-1: never)
    static inline int rises;
    i2c_recovery_info bri = {};
    recovery_bus()
    {
        events.clear();
        scl_level = sda_level = 1;
        sda_free_after = -1;
        rises = 0;
        // Selects the core's own pulse routine, which works through the line callbacks set below.
        // The get_sda slot stays empty, and tests that need to read SDA fill it in.
        bri.recover_bus = i2c_generic_scl_recovery;
        // Events are one letter per line change: upper case for SCL, lower case for SDA, H or h
        // for high and L or l for low.
        bri.set_scl = [](i2c_adapter *, int v) {
            events += v ? "H" : "L";
            if (v)
                rises++;
            scl_level = v;
        };
        bri.get_scl = [](i2c_adapter *) { return scl_level; };
        bri.set_sda = [](i2c_adapter *, int v) { events += v ? "h" : "l"; };
    }
};

TEST(i2c_core, generic_recovery_pulses_scl_nine_times)
{
    i2c_run([] {
        test_adapter t;
        recovery_bus r;
        t.adap.bus_recovery_info = &r.bri;
        ASSERT_EQ(t.add(), 0);
        // The pointer survives registration, which shows that the set of callbacks was accepted;
        // an unusable set is cleared there.
        ASSERT_EQ(t.adap.bus_recovery_info, &r.bri);

        // No way to read the bus: nine pulses, each ending in a stop, then success.
        recovery_bus::events.clear();
        EXPECT_EQ(i2c_recover_bus(&t.adap), 0);
        // The routine first lets both lines go high, "Hh". Each pulse then adds "LlHh": SCL low,
        // SDA low, SCL high, SDA high. SDA rising while SCL is high is a stop condition. Nine
        // pulses cover the eight bits and the acknowledge of a byte that a device may be stuck in.
        std::string nine = "Hh";
        for (int i = 0; i < 9; i++)
            nine += "LlHh";
        EXPECT_EQ(recovery_bus::events, nine);

        // SDA read high after the third pulse: done then.
        r.bri.get_sda = [](i2c_adapter *) { return recovery_bus::rises >= 4 ? 1 : 0; };
        recovery_bus::events.clear();
        // The counter still holds the edges of the first run. From zero, the opening "H" is edge 1
        // and the third pulse gives edge 4, so SDA reads high from then on and the events stop
        // after three pulses.
        recovery_bus::rises = 0;
        EXPECT_EQ(i2c_recover_bus(&t.adap), 0);
        EXPECT_EQ(recovery_bus::events, "HhLlHhLlHhLlHh");
        // SDA never released: -EBUSY after nine.
        r.bri.get_sda = [](i2c_adapter *) { return 0; };
        recovery_bus::events.clear();
        // The pulses are the same as in the first run, but now SDA can be read, so the failure is
        // known and reported.
        EXPECT_EQ(i2c_recover_bus(&t.adap), -EBUSY);
        EXPECT_EQ(recovery_bus::events, nine);

        // SCL held low: the first check ends it.
        r.bri.get_scl = [](i2c_adapter *) { return 0; };
        recovery_bus::events.clear();
        test_log::clear();
        EXPECT_EQ(i2c_recover_bus(&t.adap), -EBUSY);
        // Only the opening "Hh" appears: SCL is read before it is first pulled low, and no pulse
        // can be made on a line that something else holds down.
        EXPECT_EQ(recovery_bus::events, "Hh");
        EXPECT_TRUE(logged("SCL is stuck low, exit recovery")) << test_log::plain();
        t.del();

        // Without recovery information.
        test_adapter none;
        ASSERT_EQ(none.add(), 0);
        // Without recovery information there is nothing to try, and the caller gets the same
        // -EBUSY as after a failed attempt.
        EXPECT_EQ(i2c_recover_bus(&none.adap), -EBUSY);
        none.del();
    });
}

TEST(i2c_core, recovery_information_that_cannot_work_is_dropped)
{
    i2c_run([] {
        // The flags say which callbacks are present. Both SCL callbacks are required, while for
        // SDA one of the two is enough, so the last case has to leave out both.
        struct drop_case {
            const char *what;
            bool set_scl, get_scl, get_sda, set_sda;
            const char *message;
        };
        const drop_case cases[] = {
            {"no set_scl", false, true, true, true, "Not using recovery: no {get|set}_scl() found"},
            {"no get_scl", true, false, true, true, "Not using recovery: no {get|set}_scl() found"},
            {"no SDA access", true, true, false, false, "Not using recovery: either get_sda() or set_sda() needed"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            // A new adapter and a new set of callbacks per case, because registration clears the
            // adapter's pointer and the case clears callbacks.
            test_adapter t;
            recovery_bus r;
            if (!c.set_scl)
                r.bri.set_scl = nullptr;
            if (!c.get_scl)
                r.bri.get_scl = nullptr;
            if (!c.set_sda)
                r.bri.set_sda = nullptr;
            // recovery_bus provides no get_sda, so this one is added where the others are taken
            // away.
            if (c.get_sda)
                r.bri.get_sda = [](i2c_adapter *) { return 1; };
            t.adap.bus_recovery_info = &r.bri;
            test_log::clear();
            // Recovery is optional: losing it costs a message and the pointer, not the adapter.
            ASSERT_EQ(t.add(), 0) << "registration goes on";
            EXPECT_EQ(t.adap.bus_recovery_info, nullptr);
            EXPECT_TRUE(logged(c.message)) << test_log::plain();
            t.del();
        }
        // No routine at all, and no lines to make one: dropped silently.
        test_adapter t;
        // Here even recover_bus is empty, unlike in the cases above, where the generic routine is
        // set and its missing callbacks are worth a message.
        i2c_recovery_info bri = {};
        t.adap.bus_recovery_info = &bri;
        test_log::clear();
        ASSERT_EQ(t.add(), 0);
        EXPECT_EQ(t.adap.bus_recovery_info, nullptr);
        EXPECT_FALSE(logged("recovery")) << test_log::plain();
        t.del();
    });
}

// ---- timings, modes, host notify ---------------------------------------------------------------

TEST(i2c_core, firmware_timings_and_their_defaults)
{
    static const property_entry fast_props[] = {property_entry_u32("clock-frequency", 400000),
                                                property_entry_u32("i2c-sda-hold-time-ns", 7), {}};
    static const software_node fast_node = {.properties = fast_props};
    i2c_run([] {
        device *dev = dcore_test::new_device("timed", nullptr);
        ASSERT_EQ(device_add_software_node(dev, &fast_node), 0);
        i2c_timing t = {};
        i2c_parse_fw_timings(dev, &t, true);
        // The frequency comes from the property and also picks the default rise time: 300 ns at
        // 400 kHz, but 1000 ns at 100 kHz further down. Changing the order in which the fields are
        // read would break this.
        EXPECT_EQ(t.bus_freq_hz, 400000u);
        EXPECT_EQ(t.scl_rise_ns, 300u);
        EXPECT_EQ(t.scl_fall_ns, 300u);
        EXPECT_EQ(t.sda_fall_ns, 300u);
        // A property wins over the default, which for the hold time would be 0.
        EXPECT_EQ(t.sda_hold_ns, 7u);
        EXPECT_EQ(t.scl_int_delay_ns, 0u);
        // Without defaults the missing fields keep their values.
        i2c_timing k = {.scl_rise_ns = 11, .analog_filter_cutoff_freq_hz = 12};
        i2c_parse_fw_timings(dev, &k, false);
        // Turning defaults off affects missing properties only; the frequency is present and
        // replaces the initial 0.
        EXPECT_EQ(k.bus_freq_hz, 400000u);
        EXPECT_EQ(k.scl_rise_ns, 11u);
        EXPECT_EQ(k.analog_filter_cutoff_freq_hz, 12u);
        // With the node removed, the same device has no timing properties, which is the state the
        // next part needs.
        device_remove_software_node(dev);
        // No properties: standard mode.
        i2c_timing d = {};
        i2c_parse_fw_timings(dev, &d, true);
        EXPECT_EQ(d.bus_freq_hz, 100000u);
        EXPECT_EQ(d.scl_rise_ns, 1000u);
        EXPECT_EQ(d.scl_fall_ns, 300u);
        put_device(dev);
    });

    struct mode_case {
        u32 hz;
        const char *text;
    };
    // Modes are matched by exact frequency, not by range, so 100001 is unknown although it is next
    // to standard mode.
    const mode_case modes[] = {
        {100000, "Standard Mode (100 kHz)"},      {400000, "Fast Mode (400 kHz)"},
        {1000000, "Fast Mode Plus (1.0 MHz)"},    {1400000, "Turbo Mode (1.4 MHz)"},
        {3400000, "High Speed Mode (3.4 MHz)"},   {5000000, "Ultra Fast Mode (5.0 MHz)"},
        {0, "Unknown Mode"},                      {100001, "Unknown Mode"},
    };
    for (const auto &m : modes)
        EXPECT_STREQ(i2c_freq_mode_string(m.hz), m.text) << m.hz;
}

TEST(i2c_core, host_notify_raises_the_interrupt_of_the_address)
{
    i2c_run([] {
        test_adapter t;
        // The bit has to be set before registration, because that is when the interrupt domain is
        // created.
        t.func |= I2C_FUNC_SMBUS_HOST_NOTIFY;
        ASSERT_EQ(t.add(), 0);
        ASSERT_TRUE(t.adap.host_notify_domain);
        static int notified;
        notified = 0;
        static const i2c_id_entry ids[] = {{"notifier", 0}, {}};
        static i2c_client_driver drv = {};
        drv.driver.name = "notifier-drv";
        drv.id_table = ids;
        drv.probe = [](i2c_client *c) {
            // The client's flag makes the core map an interrupt for its address and store it in
            // irq before the probe runs. The null cookie must match the one passed to free_irq()
            // in remove.
            return request_irq(unsigned(c->irq), [](int, void *) { return notified++, IRQ_HANDLED; }, 0, "notify",
                               nullptr);
        };
        drv.remove = [](i2c_client *c) { free_irq(unsigned(c->irq), nullptr); };
        ASSERT_EQ(i2c_add_driver(&drv), 0);
        i2c_client *c = new_client(&t.adap, "notifier", 0x2c, I2C_CLIENT_HOST_NOTIFY);
        ASSERT_FALSE(IS_ERR(c));
        ASSERT_EQ(c->dev.driver, &drv.driver);
        EXPECT_GT(c->irq, 0);
        // The address of the notifying device selects the interrupt, and the handler has run by
        // the time the call returns, so the counter can be read at once.
        EXPECT_EQ(i2c_handle_smbus_host_notify(&t.adap, 0x2c), 0);
        EXPECT_EQ(notified, 1);
        // No client asked for notifications at 0x2d, so no interrupt is mapped there, whereas a
        // missing adapter is an argument error.
        EXPECT_EQ(i2c_handle_smbus_host_notify(&t.adap, 0x2d), -ENXIO);
        EXPECT_EQ(i2c_handle_smbus_host_notify(nullptr, 0x2c), -EINVAL);
        // The client goes first so that its remove callback frees the interrupt while the
        // adapter's domain still exists.
        i2c_unregister_device(c);
        t.del();
        i2c_del_driver(&drv);
        // Without the functionality bit there is no domain.
        test_adapter plain;
        ASSERT_EQ(plain.add(), 0);
        EXPECT_FALSE(plain.adap.host_notify_domain);
        EXPECT_EQ(i2c_handle_smbus_host_notify(&plain.adap, 0x2c), -ENXIO);
        plain.del();
    });
}

TEST(i2c_core, dma_safe_buffers)
{
    i2c_run([] {
        u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        i2c_message w = {.addr = 0x10, .flags = 0, .len = 8, .buf = data};
        // The threshold is the smallest length worth a DMA buffer: 8 bytes against 9 gives null,
        // which tells the caller to transfer without DMA.
        EXPECT_EQ(i2c_get_dma_safe_msg_buf(&w, 9), nullptr) << "below the threshold";
        // A length equal to the threshold is enough. For a write the returned buffer is a separate
        // copy already holding the data.
        u8 *copy = i2c_get_dma_safe_msg_buf(&w, 8);
        ASSERT_TRUE(copy);
        EXPECT_NE(copy, data);
        EXPECT_EQ(std::memcmp(copy, data, 8), 0);
        // Every buffer obtained has to be handed back, which frees the copy; true says that the
        // transfer took place.
        i2c_put_dma_safe_msg_buf(copy, &w, true);
        i2c_message r = {.addr = 0x10, .flags = I2C_M_RD, .len = 8, .buf = data};
        u8 *bounce = i2c_get_dma_safe_msg_buf(&r, 1);
        ASSERT_TRUE(bounce);
        // A read buffer starts zeroed and not with the caller's bytes, as data[0] is still 1 here.
        EXPECT_EQ(bounce[0], 0);
        bounce[0] = 0x99;
        // For a read that took place, handing the buffer back copies it into the message, so the
        // 0x99 a controller would have written arrives in data. With false the bytes would be
        // dropped.
        i2c_put_dma_safe_msg_buf(bounce, &r, true);
        EXPECT_EQ(data[0], 0x99);
        r.flags |= I2C_M_DMA_SAFE;
        // The flag is the caller's promise that its buffer suits DMA, so no copy is made and the
        // same pointer comes back.
        EXPECT_EQ(i2c_get_dma_safe_msg_buf(&r, 1), data);
        // The message's own buffer must be neither copied nor freed here; data is an array on the
        // stack.
        i2c_put_dma_safe_msg_buf(data, &r, true);
        i2c_message empty = {.addr = 0x10, .flags = 0, .len = 0, .buf = data};
        // An empty message gets no buffer even with a threshold of 0, which its length does reach.
        EXPECT_EQ(i2c_get_dma_safe_msg_buf(&empty, 0), nullptr);
    });
}

} // namespace

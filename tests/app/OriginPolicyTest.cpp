/*
 * Checks which requests the origin policy lets through, judged by three inputs: the origin, the
 * host value and the peer address. The main test runs a table of such triples against one set of
 * rules. Each triple becomes an OriginRequest, and isOriginAllowed must give the expected verdict.
 * Further tests cover the switch that refuses "null" from this computer, the host extraction from
 * a host value, and the listing of interface addresses.
 */
#include "app/OriginPolicy.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ip = boost::asio::ip;

TEST(OriginPolicy, OriginsHostsAndPeers)
{
    OriginRules rules;
    // Extra origins must match in full, port included: the same host without ":8443" is refused in
    // the table below.
    rules.extraOrigins = {"https://school.example:8443"};
    // This computer: a classroom address on IPv4 and one on IPv6.
    rules.localAddresses = {ip::make_address("127.0.0.1"), ip::make_address("192.168.1.20"),
                            ip::make_address("fd00::20"), ip::make_address("::1")};
    // The mapped form is IPv4 loopback written as an IPv6 address, and the "null" cases expect it
    // to count as this computer.
    const char* loopback = "127.0.0.1";
    const char* mappedLoopback = "::ffff:127.0.0.1";
    // This peer is not in localAddresses, so a verdict given for it can come only from the origin
    // and the host, never from the peer being this computer.
    const char* pupil = "192.168.1.33";
    struct Case {
        const char* origin;
        const char* host;
        const char* peer;
        bool allowed;
    } cases[] = {
        // Not a browser page.
        {"", "127.0.0.1:5000", pupil, true},
        // "null" (sandboxed frames of any site) only from this computer.
        {"null", "127.0.0.1:5000", loopback, true},
        {"null", "[::1]:5000", "::1", true},
        {"null", "localhost:5000", mappedLoopback, true},
        {"null", "192.168.1.20:5000", pupil, false},
        {" NULL ", "192.168.1.20:5000", pupil, false},
        // File pages and pages on localhost.
        {"file://", "127.0.0.1:5000", loopback, true},
        {"http://localhost:8080", "127.0.0.1:5000", loopback, true},
        {"https://127.0.0.1", "127.0.0.1:5000", loopback, true},
        {"http://127.1.2.3", "127.0.0.1:5000", loopback, true},
        {"http://[::1]:3000", "[::1]:5000", "::1", true},
        {"HTTP://LOCALHOST", "127.0.0.1:5000", loopback, true},
        // Pages served by this computer's own address, as classroom clients use them.
        {"http://192.168.1.20:8080", "192.168.1.20:5000", pupil, true},
        {"http://192.168.1.20", "192.168.1.20", pupil, true},
        {"http://[fd00::20]:8080", "[fd00::20]:5000", pupil, true},
        {"http://[::ffff:192.168.1.20]", "192.168.1.20:5000", pupil, true},
        // The same host by a name that resolves here, or by an address of another computer.
        {"http://evil.example", "evil.example:5000", loopback, false},
        {"http://evil.example", "evil.example:5000", pupil, false},
        {"http://ondara.local:8080", "ondara.local:5000", pupil, false},
        {"http://192.168.1.99", "192.168.1.99:5000", pupil, false},
        {"http://192.168.1.21", "192.168.1.20:5000", pupil, false},
        {"http://evil.example", "", loopback, false},
        // Configured origins, exactly.
        {"https://school.example:8443", "10.0.0.1:5000", pupil, true},
        {"https://school.example", "10.0.0.1:5000", pupil, false},
        // Anything else.
        {"https://evil.example", "127.0.0.1:5000", loopback, false},
        {"http://localhost.evil.example", "127.0.0.1:5000", loopback, false},
        {"chrome-extension://abc", "127.0.0.1:5000", loopback, false},
    };
    for (const auto& c : cases) {
        // ip::make_address throws on text it cannot parse, so every peer in the table must be a
        // valid address.
        const OriginRequest request{c.origin, c.host, ip::make_address(c.peer)};
        EXPECT_EQ(isOriginAllowed(request, rules), c.allowed) << c.origin << " / " << c.host << " / " << c.peer;
    }
}

TEST(OriginPolicy, NullCanBeRefusedAlsoFromThisComputer)
{
    OriginRules rules;
    // The default rules accept "null" from loopback, as the table shows; with this switch off,
    // only that case changes and a localhost page still passes.
    rules.allowNullFromLoopback = false;
    EXPECT_FALSE(isOriginAllowed({"null", "127.0.0.1:5000", ip::make_address("127.0.0.1")}, rules));
    EXPECT_TRUE(isOriginAllowed({"http://localhost", "127.0.0.1:5000", ip::make_address("127.0.0.1")}, rules));
}

TEST(OriginPolicy, HostOf)
{
    // The host comes back lowercased and without its port, and an IPv6 host keeps its brackets.
    EXPECT_EQ(hostOf("Example.org:80"), "example.org");
    EXPECT_EQ(hostOf("[::1]:5000"), "[::1]");
    EXPECT_EQ(hostOf("10.0.0.1"), "10.0.0.1");
}

TEST(OriginPolicy, InterfaceAddressesIncludeLoopback)
{
    // Reads the real interfaces of the machine running the test, so it relies on a loopback
    // interface being present there.
    const auto addresses = interfaceAddresses();
    EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(),
                            [](const ip::address& address) { return address.is_loopback(); }));
}

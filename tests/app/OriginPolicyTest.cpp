#include "app/OriginPolicy.h"

#include <gtest/gtest.h>

TEST(OriginPolicy, LocalSameHostAndConfiguredOriginsPass)
{
    const std::vector<std::string> extra = {"https://school.example:8443"};
    struct Case {
        const char* origin;
        const char* host;
        bool allowed;
    } cases[] = {
        {"", "127.0.0.1:5000", true},
        {"null", "127.0.0.1:5000", true},
        {"file://", "127.0.0.1:5000", true},
        {"http://localhost:8080", "127.0.0.1:5000", true},
        {"https://127.0.0.1", "127.0.0.1:5000", true},
        {"http://[::1]:3000", "[::1]:5000", true},
        {"HTTP://LOCALHOST", "127.0.0.1:5000", true},
        {"http://192.168.1.20:8080", "192.168.1.20:5000", true},  // page served by the engine's host
        {"https://school.example:8443", "10.0.0.1:5000", true},
        {"https://evil.example", "127.0.0.1:5000", false},
        {"http://localhost.evil.example", "127.0.0.1:5000", false},
        {"http://192.168.1.21", "192.168.1.20:5000", false},
        {"https://school.example", "10.0.0.1:5000", false},  // port differs from the configured origin
        {"chrome-extension://abc", "127.0.0.1:5000", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isOriginAllowed(c.origin, c.host, extra), c.allowed) << c.origin << " / " << c.host;
}

TEST(OriginPolicy, HostOf)
{
    EXPECT_EQ(hostOf("Example.org:80"), "example.org");
    EXPECT_EQ(hostOf("[::1]:5000"), "[::1]");
    EXPECT_EQ(hostOf("10.0.0.1"), "10.0.0.1");
}

#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The id an HTTP upload must carry in its URI: a first marker, a random
// number, the creation time in seconds, a second marker and the length of the
// random number's text.
struct UploadId {
    static constexpr const char* kFirstMarker = "ZLV";
    // None of these letters occurs in the first marker, in digits or in a route.
    static constexpr const char* kSecondMarker = "qwy";
    static constexpr std::time_t kLifetimeSeconds = 300000;

    std::string text;
    std::time_t created = 0;
    std::size_t timeTextLength = 0;

    static UploadId make(std::uint64_t random, std::time_t now);
    // A cryptographically secure 64-bit number.
    static std::uint64_t secureRandom();

    bool empty() const { return text.empty(); }
    // The whole id occurs in the resource and is at most the lifetime old.
    // Checking changes nothing: a wrong or stale id leaves the current one valid.
    bool accepts(const std::string& resource, std::time_t now) const;
};

// How the head of an HTTP request frames its body, from its Content-Length
// and Transfer-Encoding fields (nullptr when absent; repeated fields arrive
// joined by ", "). status 0: the body is `length` bytes (0 without a
// Content-Length); 400: a Content-Length that is not one decimal number, or
// one beside a Transfer-Encoding; 411: a Transfer-Encoding (chunked bodies
// are not read) without a Content-Length. A length too large for size_t is
// the largest size_t.
struct BodyFraming {
    int status = 0;
    std::size_t length = 0;
};
BodyFraming bodyFraming(const std::string* contentLength, const std::string* transferEncoding);

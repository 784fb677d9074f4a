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
    bool accepts(const std::string& resource, std::time_t now) const;
};

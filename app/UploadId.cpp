/*
 * Builds the id an upload must carry and checks it, and reads how a request head frames its body.
 * make joins the markers, a random number and the time into the text that accepts later looks for
 * in a resource, and secureRandom supplies the number.
 */
#include "app/UploadId.h"

#include <sys/random.h>

#include <limits>
#include <random>

UploadId UploadId::make(std::uint64_t random, std::time_t now)
{
    UploadId id;
    const std::string randomText = std::to_string(random);
    const std::string timeText = std::to_string(now);
    id.created = now;
    id.timeTextLength = timeText.size();
    // For random 42 and now 1000 the text is ZLV421000qwy2.
    id.text = kFirstMarker + randomText + timeText + kSecondMarker + std::to_string(randomText.size());
    return id;
}

std::uint64_t UploadId::secureRandom()
{
    std::uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value))
        return value;
    // Reached only when getrandom fails or returns fewer bytes; two 32-bit draws fill the 64 bits.
    std::random_device device("/dev/urandom");
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

bool UploadId::accepts(const std::string& resource, std::time_t now) const
{
    if (text.empty() || resource.find(text) == std::string::npos)
        return false;
    return created + kLifetimeSeconds >= now;
}

BodyFraming bodyFraming(const std::string* contentLength, const std::string* transferEncoding)
{
    BodyFraming framing;
    if (transferEncoding) {
        framing.status = contentLength ? 400 : 411;
        return framing;
    }
    if (!contentLength)
        return framing;
    if (contentLength->empty()) {
        framing.status = 400;
        return framing;
    }
    constexpr std::size_t kLargest = std::numeric_limits<std::size_t>::max();
    for (const char c : *contentLength) {
        if (c < '0' || c > '9') {
            framing.status = 400;
            framing.length = 0;
            return framing;
        }
        const auto digit = static_cast<std::size_t>(c - '0');
        // Saturates: once another digit would pass the largest size_t, the length stays at that
        // value.
        framing.length = framing.length > (kLargest - digit) / 10 ? kLargest : framing.length * 10 + digit;
    }
    return framing;
}

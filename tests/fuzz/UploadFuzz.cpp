// The head of an HTTP upload as it reaches the upload gate: its first line is
// the resource (the upload id check and the route taken from the path); the
// lines after it, "Content-Length: ..." or "Transfer-Encoding: ...", are the
// framing fields, a repeated one joined by ", " as the server library does.
#include "app/UploadId.h"
#include "app/ProcessRequest.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>

namespace {

// std::abort ends the process, so the fuzzer records the current input as a crash, and the message
// names the rule it broke.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "UploadFuzz: %s\n", what);
    std::abort();
}

// Each line after the first that holds ": " is a field, and only Content-Length and
// Transfer-Encoding are kept. bodyFraming must then keep these rules: its status is 0, 400 or 411;
// it never answers 0 beside a Transfer-Encoding; its length is 0 without a Content-Length;
// otherwise its length is that field's exact decimal value.
void checkFraming(const std::string& input)
{
    std::optional<std::string> contentLength, transferEncoding;
    // Starting at the first newline keeps the resource line out. Each pass takes the text up to
    // the next newline or the end, so "r\nContent-Length: 5\nx" yields "Content-Length: 5" and
    // then "x".
    for (std::size_t at = input.find('\n'); at != std::string::npos;) {
        const std::size_t next = input.find('\n', at + 1);
        const std::string line = input.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at = next;
        const auto colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
        auto* field = name == "Content-Length" ? &contentLength : name == "Transfer-Encoding" ? &transferEncoding : nullptr;
        // Two "Content-Length: 5" lines become "5, 5". That is no decimal number, so a status of 0
        // for it fails below.
        if (field)
            *field = *field ? **field + ", " + value : value;
    }
    const BodyFraming framing =
        bodyFraming(contentLength ? &*contentLength : nullptr, transferEncoding ? &*transferEncoding : nullptr);
    if (framing.status != 0 && framing.status != 400 && framing.status != 411)
        fail("framing answered with another status");
    if (transferEncoding && framing.status == 0)
        fail("a transfer encoding was taken for a length");
    // A refused head carries no length worth checking.
    if (framing.status != 0)
        return;
    if (!contentLength) {
        if (framing.length != 0)
            fail("a length without a Content-Length");
        return;
    }
    // One decimal number: its value, or the largest size when it does not fit.
    const std::string& text = *contentLength;
    std::size_t value = 0;
    // On overflow, from_chars leaves value at 0 and reports result_out_of_range. The length must
    // then be the largest size_t, as for twenty nines, which lie above 2^64 − 1.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size() || text.find_first_not_of("0123456789") != std::string::npos)
        fail("a Content-Length that is no decimal number was taken");
    if (error == std::errc::result_out_of_range ? framing.length != std::numeric_limits<std::size_t>::max()
                                                : framing.length != value)
        fail("a Content-Length read as another length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Without a newline, the whole input is the resource.
    const std::string resource = input.substr(0, input.find('\n'));
    checkFraming(input);
    const std::time_t created = 1700000000;
    const UploadId id = UploadId::make(0x0123456789ABCDEFull, created);
    // A resource must be accepted exactly when it holds the id's text, both at creation and at the
    // last second of the lifetime. One second later nothing may pass.
    const bool carriesId = resource.find(id.text) != std::string::npos;

    if (id.accepts(resource, created) != carriesId ||
        id.accepts(resource, created + UploadId::kLifetimeSeconds) != carriesId)
        fail("an id within its lifetime is judged by anything but its text");
    if (id.accepts(resource, created + UploadId::kLifetimeSeconds + 1))
        fail("an expired id was accepted");
    if (UploadId().accepts(resource, created))
        fail("the empty id accepted a resource");

    // A known route's key must hold a '/' and split into at least two segments, and no segment may
    // keep a separator.
    const std::string key = CProcessRequest::routeKey(resource);
    if (CProcessRequest::isKnownRoute(resource) && key.find('/') == std::string::npos)
        fail("a known route without two path segments");
    const auto segments = CProcessRequest::segmentsOf(resource);
    if (CProcessRequest::isKnownRoute(resource) && segments.size() < 2)
        fail("a known route with fewer than two segments");
    for (const auto& segment : segments)
        if (segment.find('/') != std::string::npos)
            fail("a segment holds a separator");
    // Without a session no route may act; unknown routes do nothing at all.
    CProcessRequest processor;
    // The resource serves as both arguments. A fresh processor must answer empty, and only a known
    // route may throw.
    try {
        if (!processor.dispatch(resource, resource).empty())
            fail("a route answered without a session");
    } catch (const std::exception&) {
        if (!CProcessRequest::isKnownRoute(resource))
            fail("an unknown route threw");
    }
    return 0;
}

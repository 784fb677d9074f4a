// The resource of an HTTP upload as it reaches the upload gate: the upload id
// check and the route taken from the path.
#include "app/UploadId.h"
#include "app/ProcessRequest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "UploadFuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string resource(reinterpret_cast<const char*>(data), size);
    const std::time_t created = 1700000000;
    const UploadId id = UploadId::make(0x0123456789ABCDEFull, created);
    const bool carriesId = resource.find(id.text) != std::string::npos;

    if (id.accepts(resource, created) != carriesId ||
        id.accepts(resource, created + UploadId::kLifetimeSeconds) != carriesId)
        fail("an id within its lifetime is judged by anything but its text");
    if (id.accepts(resource, created + UploadId::kLifetimeSeconds + 1))
        fail("an expired id was accepted");
    if (UploadId().accepts(resource, created))
        fail("the empty id accepted a resource");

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
    try {
        if (!processor.dispatch(resource, resource).empty())
            fail("a route answered without a session");
    } catch (const std::exception&) {
        if (!CProcessRequest::isKnownRoute(resource))
            fail("an unknown route threw");
    }
    return 0;
}

/*
 * Recognises upload routes by joining the first two segments of the resource path with "/" and
 * looking that key up in a fixed table of import, export, load and save routes.
 */
#include "store/ProcessRequest.h"

#include "common/TextHelpers.h"

#include <array>

namespace {

constexpr std::array<const char*, 6> kRoutes = {"import/csv", "import/kvx", "export/kvx",
                                                "load/pdf",   "save/pdf",   "load/bmp"};

}  // namespace

std::string CProcessRequest::routeKey(const std::string& resource)
{
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    splitAtChar(resource, '/', ranges);
    // With fewer than two segments the key is empty, which no entry of kRoutes equals, so
    // isKnownRoute returns false.
    if (ranges.size() < 2)
        return {};
    return resource.substr(ranges[0].first, ranges[0].second) + "/" +
           resource.substr(ranges[1].first, ranges[1].second);
}

bool CProcessRequest::isKnownRoute(const std::string& resource)
{
    const auto key = routeKey(resource);
    for (const char* route : kRoutes)
        if (key == route)
            return true;
    return false;
}

std::string CProcessRequest::dispatch(const std::string& resource, const std::string& body)
{
    // The route handlers arrive with the import and export formats.
    return {};
}

#include "app/ProcessRequest.h"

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

std::string UploadRequest::header(const std::string& name) const
{
    return {};
}

std::string CProcessRequest::dispatch(const std::string& resource, const std::string& body)
{
    UploadRequest request;
    request.resource = resource;
    return dispatch(resource, body, request);
}

std::string CProcessRequest::dispatch(const std::string&, const std::string&, const UploadRequest&)
{
    return {};
}

std::string CProcessRequest::importCsv(const Segments&, const std::string&, const UploadRequest&)
{
    return {};
}

std::string CProcessRequest::loadPdf(const Segments&, const std::string&, const UploadRequest&)
{
    return {};
}

std::string CProcessRequest::savePdf(const Segments&, const std::string&, const UploadRequest&)
{
    return {};
}

std::string CProcessRequest::loadBmp(const Segments&, const std::string&, const UploadRequest&)
{
    return {};
}

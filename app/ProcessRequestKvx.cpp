// The exchange-text routes: a project's documents out, documents of another
// computer in.
#include "app/ProcessRequest.h"

std::string CProcessRequest::importKvx(const Segments&, const std::string&, const UploadRequest&)
{
    return {};
}

std::string CProcessRequest::exportKvx(const Segments&, const std::string&, const UploadRequest&)
{
    return {};
}

// PDF documents and user manuals, the project's configuration files, and
// data sets from separated text.
#include "app/Request.h"

CFrontendMessage CRequest::pdfDocument(const ptree&)
{
    return {};
}

CFrontendMessage CRequest::exportProjectFiles(const ptree&)
{
    return {};
}

CFrontendMessage CRequest::importDataFile(const ptree&)
{
    return {};
}

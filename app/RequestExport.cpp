// Data sets of the open project as a workbook or separated text.
#include "app/Request.h"

CFrontendMessage CRequest::exportSpreadsheet(const ptree&)
{
    return {};
}

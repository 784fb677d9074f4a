// The data-set functions command.
#include "app/Request.h"

CFrontendMessage CRequest::datasetFunction(const ptree&)
{
    return CFrontendMessage();
}

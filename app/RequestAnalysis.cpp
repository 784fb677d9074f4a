// The analysis command.
#include "app/Request.h"

CFrontendMessage CRequest::calcMathFunction(const ptree&)
{
    return CFrontendMessage();
}

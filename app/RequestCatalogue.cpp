// The catalogue commands: what the front end's editors may offer.
#include "app/Request.h"

#include "common/ptreeExtension.h"
#include "session/ZelDIMSessionInfo.h"

CFrontendMessage CRequest::getImplementedFunctions(const ptree& context)
{
    if (ptreeExtension::getString(context, "option") == "implementedFunctions")
        return CFrontendMessage::fromTreeDefault(CZelDIMSessionInfo::getImplementedFunctions());
    return CFrontendMessage::fromTreeDefault(ptree());
}

CFrontendMessage CRequest::getFeatureCatalogue(const ptree&)
{
    return CFrontendMessage();
}

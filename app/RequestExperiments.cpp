// The experiment command: one experiment downloaded from the experiment
// server, or the stored experiments and the catalogue brought up to date.
#include "app/Request.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "session/ZelDIMSessionInfo.h"

CFrontendMessage CRequest::experimentDownload(const ptree& context)
{
    // The work is queued on the session's experiment task, so the request
    // worker is free at once; its results come as code-27 pushes.
    const std::string action = ptreeExtension::getString(context, "action");
    if (action == "download")
        m_session->updateExperimentTree(inputLimits::readId(context, "pnummer"));
    else if (action == "updateTree")
        m_session->downloadExperiments();
    return CFrontendMessage();
}

// The analysis command.
#include "app/Request.h"

#include "common/ptreeExtension.h"
#include "session/ZelDIMSessionInfo.h"

namespace {

// The one error text this command sends, whatever made the calculation fail.
const char* const kCalculationFailed = "Error Calculating Function";

}  // namespace

CFrontendMessage CRequest::calcMathFunction(const ptree& context)
{
    const int visualId = ptreeExtension::getInt(context, "visualID");
    const int kind = ptreeExtension::getInt(context, "mathFunctionID");
    // Either id at -1 is refused with error 12 before the session is asked for anything.
    if (visualId == -1 || kind == -1)
        return CFrontendMessage::fromError(12, kCalculationFailed);
    ptree reply;
    try {
        // The session computes the result for this connection; its refusal becomes the same error
        // 12, while other exceptions leave this method.
        reply.add_child("answere", m_session->calcMathFunction(m_handle, visualId, kind, context));
    } catch (const CZelDIMSessionInfo::AnalysisRefused&) {
        return CFrontendMessage::fromError(12, kCalculationFailed);
    }
    return CFrontendMessage::fromTreeDefault(reply);
}

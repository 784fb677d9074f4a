#pragma once

// Dispatching front-end commands through the request processor in tests.
#include "app/Request.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace testsupport {

// Dispatches a request text through the request processor and decodes the
// reply frame; a text that yields no frame fails the test.
inline Frame dispatch(CRequest& request, const std::string& text)
{
    auto frame = decodeFrame(request.dispatch(text).serialized());
    EXPECT_TRUE(frame.has_value()) << text;
    return frame.value_or(Frame{});
}

// Command `type` with the context (a JSON text) and the callbackId "cb";
// the reply must carry that callbackId.
inline Frame dispatchCommand(CRequest& request, int type, const std::string& context)
{
    const std::string text = R"({"type":)" + std::to_string(type) + R"(,"callbackId":"cb","context":)" + context + "}";
    Frame frame = dispatch(request, text);
    EXPECT_EQ(frame.callbackId, "cb") << text;
    return frame;
}

// dispatchCommand() in the session, as a request of the tab with that handle
// and endpoint (none where not given).
inline Frame runCommand(std::shared_ptr<CZelDIMSessionInfo> session, int type, const std::string& context,
                        ConnectionHandle handle = {}, IWebSocketEndpoint* endpoint = nullptr)
{
    CRequest request;
    request.setSession(std::move(session));
    request.setHandle(std::move(handle), endpoint);
    return dispatchCommand(request, type, context);
}

}  // namespace testsupport

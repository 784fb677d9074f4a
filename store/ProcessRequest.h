#pragma once

#include <memory>
#include <string>
#include <vector>

class CZelDIMSessionInfo;

// Carries out one HTTP POST upload that passed the upload-id gate.
class CProcessRequest {
public:
    // "import/csv" from "/import/csv/...": the first two path segments.
    static std::string routeKey(const std::string& resource);
    static bool isKnownRoute(const std::string& resource);

    void setSession(std::shared_ptr<CZelDIMSessionInfo> session) { m_session = std::move(session); }
    const std::shared_ptr<CZelDIMSessionInfo>& getSession() const { return m_session; }

    // Runs the route's handler; the empty text for unknown routes.
    std::string dispatch(const std::string& resource, const std::string& body);

private:
    std::shared_ptr<CZelDIMSessionInfo> m_session;
};

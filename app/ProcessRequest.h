#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

class CZelDIMSessionInfo;

namespace database {
class DBProjectFile;
}

// An HTTP request as the web server parsed it.
struct UploadRequest {
    std::string method;
    std::string resource;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The field's value; the empty text when it is missing. Names are
    // compared ignoring case.
    std::string header(const std::string& name) const;
};

// Carries out one HTTP POST upload that passed the upload-id gate.
class CProcessRequest {
public:
    using Segments = std::vector<std::string>;
    using RouteHandler = std::string (CProcessRequest::*)(const Segments& segments, const std::string& body,
                                                          const UploadRequest& request);
    // Separates the documents of an exchange text.
    static constexpr const char* kDivider = "<!--###DIVIDER###-->";

    // "import/csv" from "/import/csv/...": the first two path segments.
    static std::string routeKey(const std::string& resource);
    static bool isKnownRoute(const std::string& resource);

    void setSession(std::shared_ptr<CZelDIMSessionInfo> session) { m_session = std::move(session); }
    const std::shared_ptr<CZelDIMSessionInfo>& getSession() const { return m_session; }

    // Runs the route's handler; the empty text for unknown routes.
    std::string dispatch(const std::string& resource, const std::string& body);
    std::string dispatch(const std::string& resource, const std::string& body, const UploadRequest& request);

    // The routes.
    std::string importCsv(const Segments& segments, const std::string& body, const UploadRequest& request);
    std::string importKvx(const Segments& segments, const std::string& body, const UploadRequest& request);
    std::string exportKvx(const Segments& segments, const std::string& body, const UploadRequest& request);
    std::string loadPdf(const Segments& segments, const std::string& body, const UploadRequest& request);
    std::string savePdf(const Segments& segments, const std::string& body, const UploadRequest& request);
    std::string loadBmp(const Segments& segments, const std::string& body, const UploadRequest& request);

private:
    std::shared_ptr<CZelDIMSessionInfo> m_session;
};

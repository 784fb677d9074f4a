#pragma once

#include <functional>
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

    // The path segments after the first (the place of the upload id): for
    // "/ID/import/kvx/name" import, kvx, name. A final "/" adds no segment; a
    // query stays in the last one.
    static Segments segmentsOf(const std::string& resource);
    // "import/csv" from "/ID/import/csv/...": the first two of segmentsOf.
    static std::string routeKey(const std::string& resource);
    static bool isKnownRoute(const std::string& resource);
    // Routes whose text is the answer to the POST.
    static bool isReadingRoute(const std::string& resource);

    void setSession(std::shared_ptr<CZelDIMSessionInfo> session) { m_session = std::move(session); }
    const std::shared_ptr<CZelDIMSessionInfo>& getSession() const { return m_session; }

    // Runs the route's handler; the empty text for unknown routes. An
    // exception of the route is pushed to the session as a failed progress
    // (-100 with the reason) and passed on.
    std::string dispatch(const std::string& resource, const std::string& body);
    std::string dispatch(const std::string& resource, const std::string& body, const UploadRequest& request);

    // A copy of the session user's project with that external id, else of
    // the user's "playground"; throws std::runtime_error when neither exists.
    database::DBProjectFile openProject(const std::string& externalId);

    // The routes.
    std::string importCsv(const Segments& segments, const std::string& body, const UploadRequest& request);
    std::string importKvx(const Segments& segments, const std::string& body, const UploadRequest& request);
    std::string exportKvx(const Segments& segments, const std::string& body, const UploadRequest& request);
    std::string loadPdf(const Segments& segments, const std::string& body, const UploadRequest& request);
    std::string savePdf(const Segments& segments, const std::string& body, const UploadRequest& request);
    std::string loadBmp(const Segments& segments, const std::string& body, const UploadRequest& request);

private:
    CZelDIMSessionInfo& requireSession() const;
    // Runs work on the session's open project as a command of the session.
    void runOnProject(const std::function<void(CZelDIMSessionInfo&)>& work) const;
    // Progress -100 with the reason, under the upload's progress id.
    void reportFailure(const UploadRequest& request, const std::string& reason) const;

    std::shared_ptr<CZelDIMSessionInfo> m_session;
};

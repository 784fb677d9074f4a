/*
 * Runs the HTTP upload routes: a resource such as "/ID/import/csv/x" is cut into path segments,
 * the first two pick a member handler from a static table, and dispatch calls it, pushing a failed
 * progress to the session before passing any exception on. Handlers that touch the open project
 * hand their work to runOnProject, which runs it as one session command and rethrows what it threw
 * once the command has ended. importCsv chooses by file extension between the session's own
 * imports and a column-text parse saved as data pools. The PDF routes read and add project
 * documents, and loadBmp returns a template project's last image.
 */
#include "app/ProcessRequest.h"

#include "common/InputLimits.h"
#include "common/UnitText.h"
#include "core/ZelPhysics.h"
#include "core/containers/DataContainer.h"
#include "core/containers/FrameText.h"
#include "database/ColumnText.h"
#include "database/DataPool.h"
#include "database/FileDocuments.h"
#include "mathcore/JsonText.h"
#include "session/FrontendMessage.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <exception>
#include <stdexcept>

namespace {

using boost::property_tree::ptree;

// Keys are the first two path segments joined by "/", as routeKey builds them; the function-local
// static is built once, on the first call.
const std::map<std::string, CProcessRequest::RouteHandler>& routes()
{
    static const std::map<std::string, CProcessRequest::RouteHandler> table = {
        {"import/csv", &CProcessRequest::importCsv}, {"import/kvx", &CProcessRequest::importKvx},
        {"export/kvx", &CProcessRequest::exportKvx}, {"load/pdf", &CProcessRequest::loadPdf},
        {"save/pdf", &CProcessRequest::savePdf},     {"load/bmp", &CProcessRequest::loadBmp},
    };
    return table;
}

// Given as the x sensor type when the x unit's sensor symbol is "t"; every other x unit and every
// y sensor get kSensorTypeGeneric.
constexpr int kSensorTypeTime = 300;
constexpr int kSensorTypeGeneric = 256;

// Goes through unsigned char because std::tolower of a negative char (a non-ASCII byte) is
// undefined.
std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upperCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The progress id of an upload as a JSON string. The front end may send it
// quoted already; either way whatever it holds is escaped.
std::string progressId(const std::string& raw)
{
    // Only a matching pair of outer quotes is stripped, so p7 sent bare or in quotes gives the
    // same JSON string "p7"; escaping keeps a quote inside the id from ending that string.
    const bool quoted = raw.size() >= 2 && raw.front() == '"' && raw.back() == '"';
    return "\"" + mathcore::jsonEscape(quoted ? raw.substr(1, raw.size() - 2) : raw) + "\"";
}

// The whole text as a float (C rules, no blanks); false otherwise.
bool isFloat(const std::string& text)
{
    float value = 0.0f;
    // from_chars skips no blanks and the parse must reach the last byte: "12.5" passes, while "
    // 12", "12kb", "" and the out-of-range "1e999" all fail.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::string dataOf(database::DBFile& file)
{
    const char* data = file.getData();
    const int length = file.getDataLength();
    return data && length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Builds a data pool from one series: x samples from column 0, y samples from the series' own
// column, created at the series' date and modified now; both column indexes must exist in the
// parse result.
std::shared_ptr<database::DataPool> columnDataSet(const database::ColumnText& text,
                                                  const database::ColumnText::Series& series, int projectId)
{
    auto pool = std::make_shared<database::DataPool>();
    pool->setFileType(database::kFileDataPool);
    pool->setName(series.name);
    pool->setCreationDate(series.date);
    pool->setModifyDate(std::time(nullptr));
    const int xUnit = unitFromString(series.xUnit);
    pool->setXUnit(xUnit);
    pool->setYUnit(unitFromString(series.yUnit));
    pool->setProjectId(projectId);
    pool->setXSensorMode(0);
    pool->setXSensorType(getSensorTypeSymbol(xUnit) == "t" ? kSensorTypeTime : kSensorTypeGeneric);
    pool->setXSensorChannelIndex(0);
    pool->setSensorChannelIndex(0);
    pool->setSensorMode(0);
    pool->setSensorType(kSensorTypeGeneric);
    pool->setColor("red");
    pool->setSampleRate(1.0f);
    pool->setSamples(text.columns[0], text.columns[series.column]);
    return pool;
}

}  // namespace

std::string UploadRequest::header(const std::string& name) const
{
    // The name is lowered first because the parsed headers are keyed in lower case, so "FileName"
    // finds "filename".
    const auto found = headers.find(lowerCase(name));
    return found == headers.end() ? std::string() : found->second;
}

CProcessRequest::Segments CProcessRequest::segmentsOf(const std::string& resource)
{
    Segments segments;
    if (resource.size() < 2)
        return segments;
    std::size_t start = 1;
    bool first = true;
    // For "/ID/import/kvx/name" the first pass drops "ID", then "import", "kvx" and "name" follow;
    // in "/ID/import/" the last pass has start == end == size and adds nothing, while "/ID//x"
    // keeps an empty segment.
    while (start <= resource.size()) {
        std::size_t end = resource.find('/', start);
        if (end == std::string::npos)
            end = resource.size();
        if (!(end == resource.size() && start == end) && !first)
            segments.push_back(resource.substr(start, end - start));
        first = false;
        start = end + 1;
    }
    return segments;
}

std::string CProcessRequest::routeKey(const std::string& resource)
{
    const Segments segments = segmentsOf(resource);
    return segments.size() < 2 ? std::string() : segments[0] + "/" + segments[1];
}

bool CProcessRequest::isKnownRoute(const std::string& resource)
{
    return routes().count(routeKey(resource)) != 0;
}

bool CProcessRequest::isReadingRoute(const std::string& resource)
{
    const std::string key = routeKey(resource);
    return key == "export/kvx" || key == "load/pdf" || key == "load/bmp";
}

std::string CProcessRequest::dispatch(const std::string& resource, const std::string& body)
{
    // Only the resource is set, so a failure report finds no idprogressbar header and falls back
    // to the route key as progress id.
    UploadRequest request;
    request.resource = resource;
    return dispatch(resource, body, request);
}

std::string CProcessRequest::dispatch(const std::string& resource, const std::string& body,
                                      const UploadRequest& request)
{
    const Segments segments = segmentsOf(resource);
    if (segments.size() < 2)
        return {};
    const auto route = routes().find(segments[0] + "/" + segments[1]);
    if (route == routes().end())
        return {};
    try {
        // After the report, a bare throw passes the original exception type on to the caller.
        return (this->*route->second)(segments, body, request);
    } catch (const std::exception& e) {
        reportFailure(request, e.what());
        throw;
    } catch (...) {
        reportFailure(request, "the upload failed");
        throw;
    }
}

CZelDIMSessionInfo& CProcessRequest::requireSession() const
{
    if (!m_session)
        throw std::logic_error("the upload has no session");
    return *m_session;
}

void CProcessRequest::runOnProject(const std::function<void(CZelDIMSessionInfo&)>& work) const
{
    CZelDIMSessionInfo& session = requireSession();
    std::exception_ptr failure;
    // The exception is caught inside the command and carried out in an exception_ptr, so nothing
    // is thrown through runAsCommand; it is rethrown after the command has ended.
    const bool ran = session.runAsCommand([&] {
        try {
            work(session);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // A command that did not run counts as a closed tab, checked before the work's own exception.
    if (!ran)
        throw std::runtime_error("the tab has closed");
    if (failure)
        std::rethrow_exception(failure);
}

void CProcessRequest::reportFailure(const UploadRequest& request, const std::string& reason) const
{
    if (!m_session)
        return;
    std::string id = request.header("idprogressbar");
    // Without idprogressbar, "/ID/import/csv/a" reports under "import/csv".
    if (id.empty())
        id = routeKey(request.resource);
    m_session->pushToAll(CFrontendMessage::fromText("{\n\"event\":" + progressId(id) + ",\n\"percent\":" +
                                                        core::fixed6(-100.0f) + ",\n\"reason\":\"" +
                                                        mathcore::jsonEscape(reason) + "\"}",
                                                    30, 2));
}

database::DBProjectFile CProcessRequest::openProject(const std::string& externalId)
{
    const int userId = requireSession().getUserId();
    auto& store = SQLiteDatabase::getInstance();
    // The requested id first, then the playground id; the first project of either that the user
    // owns wins.
    for (const std::string& id : {externalId, std::string(SQLiteDatabase::kPlaygroundExtId)}) {
        SQLiteDatabase::Projects found;
        store.getProjectsByExtId(id, userId, found);
        // Templates are shared by every user: an upload never writes into one.
        for (const auto& project : found)
            if (project.getUserId() == userId)
                return database::DBProjectFile(project);
    }
    throw std::runtime_error("the user has no project \"" + externalId + "\" and no playground");
}

std::string CProcessRequest::importCsv(const Segments& segments, const std::string& body,
                                       const UploadRequest& request)
{
    // Without a third segment, as in "/ID/import/csv", nothing is imported.
    if (segments.size() < 3)
        return {};
    CZelDIMSessionInfo& session = requireSession();
    // The file name names the data sets made from it.
    const std::string fileName = inputLimits::checkId(request.header("filename"));
    const std::string progress = progressId(request.header("idprogressbar"));
    // Checked before any import, so a non-numeric size ends the upload through dispatch's failure
    // report.
    if (!isFloat(request.header("filesize")))
        throw std::invalid_argument("the upload's file size is no number");
    // "run.tar.kvi" gives ".kvi" and the base name "run.tar"; a name without a dot goes to the
    // column-text parse, as do ".Kvi" and ".KVD".
    const auto dot = fileName.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);

    if (extension == ".kvi" || extension == ".KVI") {
        runOnProject([&](CZelDIMSessionInfo& s) { s.importKviFile(fileName.substr(0, dot), body, progress); });
        session.onProgress(progress, 100.0f);
        return {};
    }
    if (extension == ".kvd") {
        // Parsed before the command, so a body that is no JSON throws without running a command on
        // the session.
        const ptree document = inputLimits::readJson(body);
        runOnProject([&](CZelDIMSessionInfo& s) { s.importMeasurementDocument(document); });
        session.onProgress(progress, 100.0f);
        return {};
    }

    database::ColumnTextOptions options;
    options.fileName = fileName;
    options.decimalComma = request.header("decimalsep") == "comma";
    // Captures session and progress by reference, so it is valid only while readColumnText runs
    // here.
    options.progress = [&](int percent) { session.onProgress(progress, static_cast<float>(percent)); };
    database::ColumnText text;
    // A column-text error is reported here and answered with "error" instead of thrown, so
    // dispatch does not report it a second time.
    try {
        text = database::readColumnText(body, options);
    } catch (const database::ColumnTextError& e) {
        reportFailure(request, e.what());
        return "error";
    }
    runOnProject([&](CZelDIMSessionInfo& s) {
        auto& project = s.getProject();
        if (project.getId() < 0)
            throw std::invalid_argument("no project is open");
        auto& store = SQLiteDatabase::getInstance();
        for (const auto& series : text.series) {
            auto pool = columnDataSet(text, series, project.getId());
            project.addFile(pool);
            // A failed save ends the loop: pools saved before it stay saved and the project itself
            // is not saved.
            if (!store.saveFile(pool))
                throw std::runtime_error(CZelDIMSessionInfo::kSaveFailed);
            // The container is made only after a successful save and is named from the pool's id
            // at that point.
            s.getMeasurementManager().createDataContainer(core::CDataContainer::nameFor(pool->getId()), pool);
        }
        if (!store.saveProject(project))
            throw std::runtime_error(CZelDIMSessionInfo::kSaveFailed);
    });
    session.onProgress(progress, 100.0f);
    return {};
}

std::string CProcessRequest::loadPdf(const Segments& segments, const std::string&, const UploadRequest&)
{
    std::string result;
    runOnProject([&](CZelDIMSessionInfo& s) {
        // The last PDF whose language meta value equals the last segment wins; for "/ID/load/pdf"
        // that segment is "pdf" itself.
        for (const auto& file : s.getProject().getFilesByType(database::kFilePdf))
            if (file->getMetaTree().get("language", std::string()) == segments.back())
                result = dataOf(*file);
    });
    return result;
}

std::string CProcessRequest::savePdf(const Segments& segments, const std::string& body, const UploadRequest&)
{
    // segments[2] becomes the name and segments[3] the language that loadPdf matches on.
    if (segments.size() < 4)
        throw std::invalid_argument("a document to store needs a name and a language");
    auto pdf = std::make_shared<database::PDFFile>();
    ptree meta;
    meta.put("name", segments[2]);
    meta.put("language", segments[3]);
    meta.put("type", static_cast<int>(database::kFilePdf));
    meta.put("version", "0.0.3");
    pdf->setMetaTree(meta);
    pdf->setFileType(meta.get<int>("type"));
    pdf->setName("Pdf");
    pdf->setData(body.data(), static_cast<int>(body.size()));
    runOnProject([&](CZelDIMSessionInfo& s) {
        auto& project = s.getProject();
        if (project.getId() < 0)
            throw std::invalid_argument("no project is open");
        project.addFile(pdf);
        if (!SQLiteDatabase::getInstance().saveProject(project))
            throw std::runtime_error(CZelDIMSessionInfo::kSaveFailed);
    });
    return {};
}

std::string CProcessRequest::loadBmp(const Segments&, const std::string& body, const UploadRequest&)
{
    // The store is read directly, not as a session command; the session supplies only the user id.
    const int userId = requireSession().getUserId();
    auto& store = SQLiteDatabase::getInstance();
    // Only the user's own projects and the shared templates.
    const auto visible = [&](const std::string& templateId) {
        SQLiteDatabase::Projects found, kept;
        store.getProjectsByTemplateId(templateId, found);
        for (auto& project : found)
            if (SQLiteDatabase::isVisibleTo(project, userId))
                kept.push_back(std::move(project));
        return kept;
    };
    // The body as sent is never tried: first its lower-case form, then its upper-case form.
    SQLiteDatabase::Projects projects = visible(lowerCase(body));
    if (projects.empty())
        projects = visible(upperCase(body));
    if (projects.empty())
        return {};
    std::size_t chosen = 0;
    // Among several projects the last shared template wins; otherwise the first is used.
    if (projects.size() > 1)
        for (std::size_t i = 0; i < projects.size(); ++i)
            if (SQLiteDatabase::isSharedTemplate(projects[i]))
                chosen = i;
    database::DBProjectFile& project = projects[chosen];
    // Images are loaded into this copy only; the last one is answered, and a project without
    // images gives the empty text.
    store.loadProjectFiles(project, database::kFileImage);
    const auto pictures = project.getFilesByType(database::kFileImage);
    return pictures.empty() ? std::string() : dataOf(*pictures.back());
}

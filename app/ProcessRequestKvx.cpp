// The exchange-text routes: a project's documents out, documents of another
// computer in.
#include "app/ProcessRequest.h"

#include "common/InputLimits.h"
#include "database/DBFile.h"
#include "database/DBProjectFile.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/KvxExchange.h"
#include "store/SQLiteDatabase.h"

#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Both dividers must hold the same text; the string_view comparison runs at compile time, so a
// change to either stops the build.
static_assert(std::string_view(CProcessRequest::kDivider) == kvx::kDivider);

namespace {

// An id of -1 means no user; the name is filled only for a valid id.
struct Account {
    int id = -1;
    std::string name;
};

// The logged-in user of the session, read as one of its commands.
Account loggedInUser(const std::shared_ptr<CZelDIMSessionInfo>& session, const char* route)
{
    // The id stays -1 when there is no session, when the command did not run or when nobody is
    // logged in, and each of these cases throws below with the route's name.
    Account account;
    if (session)
        session->runAsCommand([&] {
            account.id = session->getUserId();
            if (account.id >= 0)
                account.name = session->getUserName();
        });
    if (account.id < 0)
        throw std::runtime_error(std::string(route) + ": no user is logged in");
    return account;
}

// The user's own project with that external id; another user's never.
std::optional<database::DBProjectFile> ownProject(const std::string& extId, int userId)
{
    SQLiteDatabase::Projects found;
    // The id passes inputLimits::checkId before the query; projects of other users in the result
    // are skipped and the first owned one is returned.
    SQLiteDatabase::getInstance().getProjectsByExtId(inputLimits::checkId(extId), userId, found);
    for (const auto& project : found)
        if (project.getUserId() == userId)
            return project;
    return std::nullopt;
}

// The project named by the path, else the user's working copy.
std::optional<database::DBProjectFile> projectOrWorkingCopy(const std::string& extId, int userId)
{
    if (auto project = ownProject(extId, userId))
        return project;
    // Fallback: the user's own playground project.
    return ownProject(SQLiteDatabase::kPlaygroundExtId, userId);
}

std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    // {"a", "b"} gives "a; b".
    for (const auto& text : texts)
        out += (out.empty() ? "" : "; ") + text;
    return out;
}

}  // namespace

std::string CProcessRequest::importKvx(const Segments& segments, const std::string& body, const UploadRequest&)
{
    constexpr const char* kRoute = "KVX import";
    const Account user = loggedInUser(m_session, kRoute);
    std::string fileName;
    std::string text;
    // The body is "file name|exchange text"; without the "|" nothing is read.
    if (!kvx::splitUpload(body, fileName, text))
        throw std::runtime_error(std::string(kRoute) + ": no \"|\" between the file name and the exchange text");
    // With only "/ID/import/kvx" a new project is made, named after the uploaded file; a third
    // segment names an existing project instead.
    const bool newProject = segments.size() < 3;
    // The file name becomes the new project's external id and name.
    if (newProject) {
        if (fileName.empty())
            throw std::runtime_error(std::string(kRoute) + ": the upload names no file");
        // checkId's std::invalid_argument is rethrown as std::runtime_error carrying the route's
        // name.
        try {
            inputLimits::checkId(fileName);
        } catch (const std::invalid_argument& error) {
            throw std::runtime_error(std::string(kRoute) + ": file name refused: " + error.what());
        }
        if (SQLiteDatabase::isReservedExtId(fileName))
            throw std::runtime_error(std::string(kRoute) + ": \"" + fileName +
                                     "\" is a project id of the session's own, not a file name");
    }
    const kvx::Content content = kvx::readText(text);
    if (content.documents.empty() && content.skipped.empty())
        throw std::runtime_error(std::string(kRoute) + ": the exchange text holds no document");

    std::vector<std::string> reasons;
    // Sections are counted from 1 in the reasons, so skipped section 0 reads "section 1".
    for (const auto& skipped : content.skipped)
        reasons.push_back("section " + std::to_string(skipped.section + 1) + ": " + skipped.reason);
    // Documents are made before a project is chosen: an upload of nothing
    // readable leaves no project behind.
    std::vector<std::unique_ptr<database::DBFile>> files;
    for (const auto& document : content.documents) {
        try {
            files.push_back(kvx::makeDocument(document));
        } catch (const std::invalid_argument& error) {
            // Only std::invalid_argument skips a document; any other exception ends the import.
            reasons.push_back(document.name + ": " + error.what());
        }
    }
    if (files.empty())
        throw std::runtime_error(std::string(kRoute) + " stored nothing: " + joined(reasons));

    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    database::DBProjectFile project;
    if (newProject) {
        project.setProjectId(fileName);
        project.setName(fileName);
        project.setDescription("KVX Import via project import of file: " + fileName);
        project.setAuthor(user.name);
        project.setUserId(user.id);
        // The new project is saved before its documents, which take their project id from it.
        db.saveProject(project);
    } else if (auto found = projectOrWorkingCopy(segments[2], user.id)) {
        project = *found;
    } else {
        throw std::runtime_error(std::string(kRoute) + ": no project \"" + segments[2] +
                                 "\" and no working copy of the user");
    }

    int stored = 0;
    for (const auto& file : files) {
        file->setProjectId(project.getId());
        // A failed save does not stop the loop; it adds a reason and the remaining documents are
        // still tried.
        if (db.saveFile(*file))
            ++stored;
        else
            reasons.push_back(file->getName() + ": not stored");
    }

    // The open project learns of the new documents as one of the session's commands.
    if (stored > 0 && m_session)
        m_session->runAsCommand([&] {
            database::DBProjectFile& open = m_session->getProject();
            // Only when the session's open project is the one written to are its files reloaded,
            // so the session's copy holds the new documents.
            if (open.getId() >= 0 && open.getId() == project.getId())
                db.loadProjectFiles(open, database::kFileAllTypes);
        });

    // With nothing stored the upload fails, while a new project saved above stays in the store.
    if (stored == 0)
        throw std::runtime_error(std::string(kRoute) + " stored nothing: " + joined(reasons));
    // Partly skipped uploads still succeed; their reasons go to standard error only.
    if (!reasons.empty())
        std::cerr << kRoute << " of \"" << fileName << "\" skipped: " << joined(reasons) << std::endl;
    return {};
}

std::string CProcessRequest::exportKvx(const Segments& segments, const std::string&, const UploadRequest&)
{
    const Account user = loggedInUser(m_session, "KVX export");
    // Without a third segment the playground is exported; an unknown id falls back to it as well,
    // and no project at all gives the empty text.
    auto project =
        projectOrWorkingCopy(segments.size() >= 3 ? segments[2] : SQLiteDatabase::kPlaygroundExtId, user.id);
    if (!project)
        return {};
    // Documents of every type are loaded into the copy before being written as exchange text.
    SQLiteDatabase::getInstance().loadProjectFiles(*project, database::kFileAllTypes);
    return kvx::writeText(project->getFiles());
}

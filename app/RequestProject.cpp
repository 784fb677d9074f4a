// Project commands (create, list, open, delete, copy as template, template
// picture) and the commands on single documents of the open project.
#include "app/Request.h"
#include "common/InputLimits.h"
#include "common/TextHelpers.h"
#include "common/ptreeExtension.h"
#include "core/containers/Container.h"
#include "core/containers/VirtualDeviceContainer.h"
#include "database/DBProjectFile.h"
#include "database/FileDocuments.h"
#include "database/ProjectSettings.h"
#include "database/VisualElement.h"
#include "mathcore/JsonText.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/ExchangeDocuments.h"
#include "store/SQLiteDatabase.h"

#include <boost/property_tree/xml_parser.hpp>
#include <botan/base64.h>

#include <cctype>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace {

// Project id that getProjects leaves out of the user's own list; it still counts when getProjects
// decides whether the answer is the empty text.
const std::string kPlayground = "playground";

// Empty text with code 5, which several commands here send as their plain answer when nothing else
// is to be returned.
CFrontendMessage emptyText()
{
    return CFrontendMessage::fromString("", 5);
}

CFrontendMessage saveFailed()
{
    return CFrontendMessage::fromError(-1, "Project could not be saved");
}

CFrontendMessage deleteFailed()
{
    return CFrontendMessage::fromError(-1, "Data file could not be deleted");
}

// Base64 as the front end expects it: standard alphabet with padding and a
// CR LF after every 72 output characters of whole groups (the padded group
// at the end is never followed by one).
std::string base64Lines(const unsigned char* data, std::size_t length)
{
    // Lines hold 72 encoded characters, which is 54 input bytes; two bytes are reserved per full
    // line for the CR LF.
    constexpr std::size_t kLine = 72;
    const std::string encoded = Botan::base64_encode(data, length);
    // The last group carries '=' padding exactly when the input length is not a multiple of three.
    const bool padded = length % 3 != 0;
    std::string out;
    out.reserve(encoded.size() + encoded.size() / kLine * 2);
    // For 54 bytes the output is 72 characters, unpadded, so a CR LF follows them; for 55 bytes it
    // is 76 characters: a CR LF after the first 72, none after the final padded 4.
    for (std::size_t at = 0; at < encoded.size(); at += kLine) {
        out.append(encoded, at, kLine);
        if (at + kLine < encoded.size() || (at + kLine == encoded.size() && !padded))
            out += "\r\n";
    }
    return out;
}

// The texts of the items of a JSON array; empty when the key is missing.
std::vector<std::string> arrayTexts(const pt::ptree& tree, const std::string& key)
{
    std::vector<std::string> texts;
    for (const auto& item : ptreeExtension::getChild(tree, key))
        texts.push_back(item.second.data());
    return texts;
}

// Case-sensitive substring test that stops at the first word found; an empty word list gives
// false.
bool containsAny(const std::string& text, std::initializer_list<const char*> words)
{
    for (const char* word : words)
        if (text.find(word) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// ---- Project commands -------------------------------------------------------

CFrontendMessage CRequest::createProject(const ptree& context)
{
    // The project's fields come from c.params, and the owner is always the session's user, never a
    // value from the request.
    const std::string name = inputLimits::readId(context, "c.params.name");
    const std::string author = inputLimits::readId(context, "c.params.author");
    const std::string description = ptreeExtension::getString(context, "c.params.description");
    const std::string extId = inputLimits::readId(context, "c.params.projectid");
    const int userId = m_session->getUserId();

    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    // A duplicate external id for the same user is refused with code 4 before anything is built or
    // saved.
    if (db.projectExists(userId, extId))
        return CFrontendMessage::fromError(4, "Project exists");

    database::DBProjectFile project;
    project.setUserId(userId);
    project.setProjectId(extId);
    project.setName(name);
    project.setAuthor(author);
    project.setDescription(description);
    project.setCreationDate(std::time(nullptr));
    // Every new project starts with a fresh settings document, so later settings commands find one
    // without having to add it.
    project.addFile(std::make_shared<database::CProjectSettings>());
    if (!db.saveProject(project))
        return saveFailed();
    // The front end reads this single-quoted text as it stands.
    return CFrontendMessage::fromString("{ 'project' : { 'id' :" + mathcore::jsonEscape(extId) + "}}", 2);
}

// Answers with the user's own projects and all template projects in one tree, or with the empty
// text when both lists are empty.
CFrontendMessage CRequest::getProjects(const ptree&)
{
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    std::vector<database::DBProjectFile> own;
    db.getProjectsByUserId(m_session->getUserId(), own);
    const auto templates = db.getTemplateProjects();
    if (own.empty() && templates.empty())
        return emptyText();

    // Items pushed with empty keys form an array under the key they are added to, so the answer
    // has projects.myproject and projects.zelproject as two lists.
    pt::ptree mine;
    for (const auto& project : own)
        if (project.getProjectId() != kPlayground)
            mine.push_back({"", project.toInfoTree()});
    pt::ptree zelvo;
    for (const auto& project : templates)
        zelvo.push_back({"", project.toInfoTree()});
    pt::ptree tree;
    tree.add_child("projects.myproject", mine);
    tree.add_child("projects.zelproject", zelvo);
    return CFrontendMessage::fromTreeDefault(tree);
}

// On success the answer gives both the numeric row id and the external id of the project the
// session now holds.
CFrontendMessage CRequest::openProject(const ptree& context)
{
    const std::string extId = inputLimits::readId(context, "projectid");
    const std::string templateId = inputLimits::readId(context, "templateid");
    if (!m_session->openProject(extId, templateId, true))
        return CFrontendMessage::fromError(-1, "Project could not be opened");
    const database::DBProjectFile& project = m_session->getProject();
    pt::ptree tree;
    tree.put("project.id", project.getId());
    tree.put("project.extid", project.getProjectId());
    return CFrontendMessage::fromTreeDefault(tree);
}

// Both the external id and the row id are handed to the session, together with the deletechilds
// flag, which decides whether derived projects go too.
CFrontendMessage CRequest::deleteProject(const ptree& context)
{
    const std::string extId = inputLimits::readId(context, "projectid");
    const int rowId = ptreeExtension::getInt(context, "id");
    const bool withDerived = ptreeExtension::getBool(context, "deletechilds");
    if (!m_session->deleteProject(extId, rowId, withDerived))
        return CFrontendMessage::fromError(-1, "Project could not be deleted");
    return CFrontendMessage::fromAnswer(0, "Ok");
}

CFrontendMessage CRequest::projectTemplateAction(const ptree& context)
{
    const std::string title = inputLimits::readId(context, "title");
    const std::string source = inputLimits::readId(context, "projecttocopy");
    // Any pdfaction value other than "discard", including a missing key, keeps the PDF.
    const bool keepPdf = ptreeExtension::getString(context, "pdfaction") != "discard";
    // The store copies only a project of that user; id -1 when it has none.
    SQLiteDatabase::getInstance().copyProjectAsTemplate(m_session->getUserId(), title, source, keepPdf);
    // The answer is the empty text whatever the copy did.
    return emptyText();
}

// Looks up templates by product number, first as given and then in upper case, and answers with
// the first picture of the chosen template as line-wrapped Base64.
CFrontendMessage CRequest::projectFromTemplate(const ptree& context)
{
    std::string productNumber = inputLimits::readId(context, "pnummer");
    const int userId = m_session->getUserId();
    SQLiteDatabase& db = SQLiteDatabase::getInstance();

    // Keeps only the found projects that isVisibleTo allows for the session's user.
    auto readVisible = [&](const std::string& number) {
        std::vector<database::DBProjectFile> found;
        db.getProjectsByTemplateId(number, found);
        std::vector<database::DBProjectFile> visible;
        for (auto& project : found)
            if (SQLiteDatabase::isVisibleTo(project, userId))
                visible.push_back(std::move(project));
        return visible;
    };
    auto projects = readVisible(productNumber);
    // A second lookup in upper case: "ab12" finds nothing, so it is retried as "AB12".
    if (projects.empty()) {
        for (char& c : productNumber)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        projects = readVisible(productNumber);
    }
    // With no visible template the answer is fromBool(true), not an error.
    if (projects.empty())
        return CFrontendMessage::fromBool(true);
    // The last built-in template among them is the one shown.
    for (std::size_t i = 1; i < projects.size(); ++i)
        if (SQLiteDatabase::isSharedTemplate(projects[i]))
            projects[0] = projects[i];

    database::DBProjectFile& project = projects[0];
    const std::vector<int> pictureTypes = {database::kFileBmp, database::kFileJpeg, database::kFilePng};
    // Only picture documents (BMP, JPEG, PNG) are loaded from the store before the project's files
    // are searched for them.
    db.loadProjectFilesOfTypes(project, pictureTypes);
    const auto pictures = project.getFilesByTypes(pictureTypes);
    if (pictures.empty())
        return CFrontendMessage();
    const auto& picture = pictures.front();
    const char* data = picture->getData();
    const int length = picture->getDataLength();
    // A null pointer or a length of zero gives empty text instead of calling the encoder.
    const std::string text =
        data && length > 0 ? base64Lines(reinterpret_cast<const unsigned char*>(data), length) : std::string();
    return CFrontendMessage::fromString(text, 1);
}

// ---- Project document commands ----------------------------------------------

CFrontendMessage CRequest::getProjectPayload(const ptree&)
{
    // A row id of -1 means no project is open, and the answer is code 5.
    database::DBProjectFile& project = m_session->getProject();
    if (project.getId() == -1)
        return CFrontendMessage::fromError(5, "Project Not Open");
    // The PNG-type documents hold the payload text that saveProjectPayload writes.
    const auto documents = project.getFilesByType(database::kFilePng);
    if (documents.empty())
        return emptyText();
    pt::ptree tree;
    for (const auto& document : documents) {
        const char* data = document->getData();
        pt::ptree entry;
        // The data is read as a NUL-terminated string; a document without data gives an empty
        // payload.
        entry.put("payload", data ? std::string(data) : std::string());
        // add_child appends a new c.params entry each time, so there is one entry per document
        // even though they share the key.
        tree.add_child("c.params", entry);
    }
    return CFrontendMessage::fromTreeDefault(tree);
}

// Lists the PNG-type documents of whatever project the session holds, with no open-project check.
CFrontendMessage CRequest::getBriefcaseFile(const ptree&)
{
    pt::ptree tree;
    const auto documents = m_session->getProject().getFilesByType(database::kFilePng);
    for (const auto& document : documents) {
        pt::ptree entry;
        entry.put("fileid", document->getId());
        entry.put("creationdate", timeToString(document->getCreationDate()));
        tree.add_child("briefcase.file", entry);
    }
    // With no documents, "briefcase" is still present, as an empty value.
    if (documents.empty())
        tree.put("briefcase", "");
    return CFrontendMessage::fromTreeDefault(tree);
}

// Keeps the payload in the first PNG-type document, or creates one named storageData, then saves
// the whole project.
CFrontendMessage CRequest::saveProjectPayload(const ptree& context)
{
    const std::string payload = ptreeExtension::getString(context, "c.params.payload");
    database::DBProjectFile& project = m_session->getProject();
    const auto documents = project.getFilesByType(database::kFilePng);
    std::shared_ptr<database::DBFile> document;
    if (documents.empty()) {
        document = std::make_shared<database::CImageFile>();
        document->setFileType(database::kFilePng);
        document->setName("storageData");
        project.addFile(document);
    } else {
        document = documents.front();
    }
    document->setData(payload.c_str(), -1);
    const std::time_t now = std::time(nullptr);
    // Both dates are set to now, so the creationdate that getBriefcaseFile reports is the time of
    // the last save.
    document->setCreationDate(now);
    document->setModifyDate(now);
    if (!SQLiteDatabase::getInstance().saveProject(project))
        return saveFailed();
    return CFrontendMessage::fromAnswer(0, "Ok");
}

CFrontendMessage CRequest::deleteDataFile(const ptree& context)
{
    // dbid is read twice, as a number and as text, because one key names either a document or a
    // project.
    const int id = ptreeExtension::getInt(context, "dbid");
    const std::string text = inputLimits::readId(context, "dbid");
    // When dbid reads as -1, its text is taken as a project's external id, and that project is
    // deleted with row id -1 and derived projects included.
    if (id == -1) {
        if (!m_session->deleteProject(text, -1, true))
            return CFrontendMessage::fromError(-1, "Project could not be deleted");
        return CFrontendMessage::fromAnswer(0, "Ok");
    }

    database::DBProjectFile& project = m_session->getProject();
    // Only a document of the open project is deleted; any other id names nothing here.
    if (!project.getFileById(id))
        return CFrontendMessage::fromAnswer(0, "Ok");

    // Before a visual element's document goes, its channel containers are detached or collected
    // for removal.
    core::CMeasurementManager& manager = m_session->getMeasurementManager();
    auto element = project.getVisualElementById(id);
    if (element) {
        std::vector<std::string> unused;
        for (const auto& binding : element->getVirtualChannels()) {
            const auto container = binding.getContainer();
            if (!container)
                continue;
            const auto* virtualContainer = dynamic_cast<const core::CVirtualDeviceContainer*>(container.get());
            const std::size_t sources =
                virtualContainer && virtualContainer->getSources() ? virtualContainer->getSources()->size() : 0;
            // A container stays when another visual element still uses it, or when it is a virtual
            // container with more than one source; otherwise it is removed by name after the walk.
            if (container->getVisualElements().size() >= 2 || sources > 1)
                container->removeVisualElement(element);
            else
                unused.push_back(container->getName());
        }
        for (const auto& name : unused)
            manager.removeContainerByName(name);
        // Channel bindings with sensorId 256 also lose the container named by their key.
        for (const auto& binding : element->getChannels())
            if (binding.sensorId == 256)
                manager.removeContainerByName(binding.getKey());
    }

    try {
        SQLiteDatabase& db = SQLiteDatabase::getInstance();
        const bool deleted = db.deleteFile(id);
        // The document leaves the in-memory project even when the store could not delete it, and
        // before the project is saved again.
        project.removeFile(id);
        if (!deleted || !db.saveProject(project))
            return deleteFailed();
    } catch (const std::exception&) {
        return deleteFailed();
    }
    // Code 7 tells the front end that a visual element was removed; a plain document gives 0.
    return CFrontendMessage::fromAnswer(element ? 7 : 0, "Ok");
}

CFrontendMessage CRequest::setProjectSettings(const ptree& context)
{
    // The tree's size is checked before it is passed on as trigger settings.
    inputLimits::checkTreeSize(context);
    auto settings = m_session->getProjectSettings();
    settings->setTriggerSettings(context);
    // Only the settings document is saved, not the whole project.
    if (!SQLiteDatabase::getInstance().saveFile(settings))
        return saveFailed();
    return emptyText();
}

// Turns pairs of names and XML contents into settings documents or visual elements, saves each
// one, and makes them the open project's whole file list.
CFrontendMessage CRequest::storeFiles(const ptree& context)
{
    const auto names = arrayTexts(context, "files");
    const auto contents = arrayTexts(context, "content");
    database::DBProjectFile& project = m_session->getProject();
    SQLiteDatabase& db = SQLiteDatabase::getInstance();

    database::DBProjectFile::Files stored;
    // A name without its content is skipped like a name of another kind.
    for (std::size_t i = 0; i < names.size() && i < contents.size(); ++i) {
        const std::string& name = names[i];
        std::shared_ptr<database::DBFile> document;
        // "Settings" is tested first, so a name such as "TableSettings" becomes a settings
        // document, not a visual element.
        if (name.find("Settings") != std::string::npos) {
            pt::ptree tree = inputLimits::readXml(contents[i]);
            inputLimits::checkTreeSize(tree);
            // The date is blanked before the settings document is made from the tree.
            tree.put("date", "");
            document = exchange::makeSettingsFile(tree);
        } else if (containsAny(name, {"Digital", "Diagram", "Analog", "Scope", "Table"})) {
            const pt::ptree tree = inputLimits::readXml(contents[i]);
            inputLimits::checkTreeSize(tree);
            document = exchange::makeVisualElement(tree);
        } else {
            continue;
        }
        // Each document is tied to the open project's row id before it is saved on its own.
        document->setProjectId(project.getId());
        if (!db.saveFile(document))
            return saveFailed();
        stored.push_back(document);
    }
    // The project's file list is replaced, not extended, so documents not sent in this request
    // leave the list before the project is saved.
    project.setFiles(stored);
    if (!db.saveProject(project))
        return saveFailed();
    return CFrontendMessage::fromAnswer(32, "Ok");
}

// Downloading an experiment into the project store: the files answer becomes
// one template project with its documents, stored whole or not at all.
#include "net/ExperimentDownload.h"

#include "common/InputLimits.h"
#include "common/TextHelpers.h"
#include "database/DBProjectFile.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "net/ExperimentDownloader.h"
#include "store/ExchangeDocuments.h"
#include "store/SQLiteDatabase.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <stdexcept>

namespace experiments {

namespace {
namespace download {

namespace pt = boost::property_tree;
using Files = std::vector<std::shared_ptr<database::DBFile>>;

// Used twice: as the author makeTemplate sets, and in downloadFiles as the user name whose id owns
// projects made by makeProject.
const char* const kTemplateAuthor = "ZELVO Systeme";
// Creation and modification date of every template made by makeTemplate, so such templates carry
// the same stamp whatever the download.
const char* const kTemplateDate = "2016-07-10 14:47:49";
// Parsed by inputLimits::readXml into the settings document that makeTemplate adds when a template
// would otherwise have none.
const char* const kDefaultSettings =
    "<root><type>5</type><meta></meta><src><settings><rateinhz>1</rateinhz><language>en</language><dev/>"
    "<triggersettings/><virtualchannels><vchannels/></virtualchannels></settings></src></root>";

// Bounds on one download: file elements of the answer, entries of one
// configuration archive, and the bytes of all documents made from them.
constexpr std::size_t kMaxFileElements = 256;
// Passed as maxEntries of a configuration archive, in place of ArchiveLimits' default.
constexpr std::uint64_t kMaxConfigurationEntries = 512;
// ExperimentFiles::add throws once the running total passes this; readConfiguration also caps an
// archive's unpacked total at what is left, e.g. 200 MiB already collected leaves 56 MiB.
constexpr std::uint64_t kMaxDownloadBytes = 256u << 20;

// Comment and attribute nodes of the XML reader.
bool isMarkup(const std::string& key)
{
    // rfind with position 0 tests only the prefix, so keys such as "<xmlattr>" and "<xmlcomment>"
    // match while ordinary element names do not.
    return key.rfind("<xml", 0) == 0;
}

bool contains(std::string_view text, std::string_view word)
{
    // Case-sensitive substring test; roleByName therefore lists each word in both capitalisations.
    return text.find(word) != std::string_view::npos;
}

pt::ptree readEntryXml(const experiment::ZipEntry& entry)
{
    // The entry's bytes are copied into a string for the XML reader; the entry itself is left
    // unchanged.
    return readAnswerXml(std::string(entry.data.begin(), entry.data.end()));
}

std::vector<std::string> categoryPaths(const pt::ptree& categories)
{
    // The texts of the "categorie" children in document order; other children are skipped and
    // duplicates are kept.
    std::vector<std::string> paths;
    for (const auto& [key, child] : categories)
        if (key == "categorie")
            paths.push_back(child.data());
    return paths;
}

// A project description whose "root" holds JSON text instead of elements.
void readJsonRoot(pt::ptree& tree)
{
    // A description that already has root.name as an element is taken as it is; only otherwise is
    // the root's text tried as JSON.
    if (tree.get_child_optional("root.name"))
        return;
    try {
        // A missing root gives empty text; a parse failure reported as ptree_error lands in the
        // catch below.
        pt::ptree root = inputLimits::readJson(tree.get<std::string>("root", ""));
        // Replaces the whole root subtree, so the root's JSON text is gone afterwards.
        tree.put_child("root", root);
    } catch (const pt::ptree_error&) {
        // Not JSON: the description stays as read.
    }
}

void readConfiguration(const pt::ptree& element, const std::string& productNumber, const std::string& fileVersion,
                       int templateUserId, ExperimentFiles& collected)
{
    // The texts are taken before unpacking so a Project entry of this archive can use them; they
    // stay set even when the archive yields nothing.
    if (const auto categories = element.get_child_optional("categories"))
        collected.categories = *categories;
    collected.title = element.get<std::string>("title", "");
    collected.description = element.get<std::string>("description", "");

    experiment::ArchiveLimits limits;
    limits.maxEntries = kMaxConfigurationEntries;
    // Cannot wrap: add throws as soon as bytes passes kMaxDownloadBytes, and that exception leaves
    // collectFiles, so bytes here is at most the cap.
    limits.maxTotalBytes = std::min(limits.maxTotalBytes, kMaxDownloadBytes - collected.bytes);
    std::vector<experiment::ZipEntry> entries;
    // A failed or empty archive adds no document; the texts above remain in collected.
    if (!experiment::unpackFileData(element.get<std::string>("data", ""), entries, limits))
        return;
    // Routes are made for all entries first, because a DataFile description must know the index of
    // its values entry before it is read.
    const auto routes = routeEntries(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const experiment::ZipEntry& entry = entries[i];
        switch (routes[i].role) {
        case EntryRole::Settings: {
            pt::ptree tree = readEntryXml(entry);
            // Settings are stamped with the configuration element's creation date, empty when it
            // has none.
            tree.put("date", element.get<std::string>("creationdate", ""));
            collected.add(exchange::makeSettingsFile(tree));
            break;
        }
        case EntryRole::Project: {
            // The description's own values are overwritten by the download's version, categories,
            // texts and product number; a later Project entry replaces collected.project again.
            pt::ptree tree = readEntryXml(entry);
            readJsonRoot(tree);
            tree.put("file_version", fileVersion);
            tree.put_child("categories", collected.categories);
            tree.put("title", collected.title);
            tree.put("description", collected.description);
            tree.put("pnummer", productNumber);
            collected.project = experiment::makeProject(tree, templateUserId);
            break;
        }
        case EntryRole::DataFile:
            // A description without values makes no data pool.
            if (routes[i].values < entries.size())
                collected.add(experiment::makeDataPool(readEntryXml(entry), entries[routes[i].values]));
            break;
        case EntryRole::VisualElement:
            collected.add(exchange::makeVisualElement(readEntryXml(entry)));
            break;
        // Values entries are read by their description's case above; Ignored names matched no
        // role.
        case EntryRole::Values:
        case EntryRole::Ignored:
            break;
        }
    }
}

// A new template has the download's settings: its fixed author and dates,
// the configuration's texts and categories, and default project settings.
void makeTemplate(database::DBProjectFile& project, const ExperimentFiles& collected, const std::string& productNumber,
                  const std::string& fileVersion)
{
    // Overwrites author, owner, dates, texts and ids of whatever the project held, including a
    // description from the download.
    project.setAuthor(kTemplateAuthor);
    project.setUserId(1);
    project.setCreationDate(std::string(kTemplateDate));
    project.setModifyDate(std::string(kTemplateDate));
    project.setDescription(collected.description);
    project.setName(collected.title);
    // downloadFiles finds the template again by this project id together with the template project
    // id.
    project.setProjectId(SQLiteDatabase::kTemplateExtId);
    project.setTemplateProjectId(productNumber);
    project.setFileVersion(fileVersion);
    project.setCategories(categoryPaths(collected.categories));
    // The default settings become the template's only settings document; makeTemplate is called
    // only when none exists.
    project.addFile(exchange::makeSettingsFile(inputLimits::readXml(kDefaultSettings)));
}

std::string pdfLanguage(database::DBFile& pdf)
{
    // A PDF without a "language" value yields empty text, so such PDFs match each other in
    // clearReplaced.
    return pdf.getMetaTree().get<std::string>("language", "");
}

// Clears what a stored template held before the download replaces it: its
// PDF documents in the languages the download brings, and every other
// document when the download brings documents other than PDFs. True when a
// settings document of the template stays.
bool clearReplaced(SQLiteDatabase& db, int projectId, const Files& downloaded)
{
    // Example: a download of an "en" PDF and a picture deletes the stored "en" PDFs and every
    // stored non-PDF document, including settings, so false is returned while a stored "de" PDF
    // stays.
    std::vector<std::string> languages;
    bool others = false;
    for (const auto& document : downloaded) {
        if (document->getFileType() == database::kFilePdf)
            languages.push_back(pdfLanguage(*document));
        else
            others = true;
    }
    // A shell carrying only the row id, used to load the stored documents of every type.
    database::DBProjectFile stored;
    stored.setId(projectId);
    db.loadProjectFiles(stored, database::kFileAllTypes);
    bool settingsKept = false;
    for (const auto& document : stored.getFiles()) {
        const bool replaced =
            document->getFileType() == database::kFilePdf
                ? std::find(languages.begin(), languages.end(), pdfLanguage(*document)) != languages.end()
                : others;
        if (replaced)
            db.deleteFile(document->getId());
        else if (document->getFileType() == database::kFileSettings)
            settingsKept = true;
    }
    return settingsKept;
}

// Old number -> row id of the data pools stored from this download; a pool
// without a number keeps no binding, and the first pool of a number wins.
FileIdMap storedPoolIds(const Files& documents)
{
    FileIdMap ids;
    for (const auto& document : documents) {
        if (!std::dynamic_pointer_cast<database::DataPool>(document))
            continue;
        // The pool's name is read as its old number; a stored document has a non-negative id once
        // saveProject has run.
        const int number = inputLimits::parseIndex(document->getName());
        // emplace keeps the first pool of a number, so a later duplicate is never bound.
        if (number >= 0 && document->getId() >= 0)
            ids.emplace(number, document->getId());
    }
    return ids;
}

std::string mapId(const std::string& item, const FileIdMap& ids)
{
    // Items whose number has no stored pool are returned unchanged; a match becomes the row id as
    // decimal text.
    const auto found = ids.find(inputLimits::parseIndex(item));
    return found == ids.end() ? item : std::to_string(found->second);
}

std::string mapIdList(const std::string& list, const FileIdMap& ids)
{
    // Each comma-separated item is mapped on its own, leaving the separators in place.
    return mapItems(list, ',', [&ids](const std::string& item) { return mapId(item, ids); });
}

}  // namespace download
}  // namespace

void ExperimentFiles::add(const std::shared_ptr<database::DBFile>& document)
{
    // A null document, such as an empty archive's, adds nothing.
    if (!document)
        return;
    // A negative data length counts as zero; the total grows before the check, so the document
    // that passes the cap is never added.
    bytes += static_cast<std::uint64_t>(std::max(document->getDataLength(), 0));
    if (bytes > download::kMaxDownloadBytes)
        throw std::length_error("the experiment's documents exceed " +
                                std::to_string(download::kMaxDownloadBytes >> 20) + " MiB");
    documents.push_back(document);
}

ExperimentFiles collectFiles(const ptree& answer, const std::string& productNumber, const std::string& fileVersion,
                  int templateUserId)
{
    ExperimentFiles collected;
    std::size_t elements = 0;
    // get_child throws when the answer lacks the file collection; downloadFiles catches it and
    // stores nothing.
    for (const auto& [key, element] : answer.get_child("versucheladenResponse.filecollection")) {
        if (download::isMarkup(key))
            continue;
        // Only non-markup elements count; the first element over the bound aborts the whole
        // collection.
        if (++elements > download::kMaxFileElements)
            throw std::length_error("more than " + std::to_string(download::kMaxFileElements) + " file elements");
        // Elements of any other file type are skipped; the language of the last "Experiment"
        // element wins.
        const std::string type = element.get<std::string>("fileType", "");
        if (type == "Picture") {
            collected.add(experiment::makeImageFile(element));
        } else if (type == "Experiment") {
            collected.add(experiment::makePdfFile(element));
            collected.language = element.get<std::string>("language", "");
        } else if (type == "Configuration") {
            download::readConfiguration(element, productNumber, fileVersion, templateUserId, collected);
        }
    }
    return collected;
}

EntryRole roleByName(std::string_view name)
{
    using download::contains;
    // The first matching test decides: "ProjectSettings" is Settings and "DataFileTable" is
    // DataFile, never a visual element.
    if (contains(name, "Settings") || contains(name, "settings"))
        return EntryRole::Settings;
    if (contains(name, "Project") || contains(name, "project"))
        return EntryRole::Project;
    if (contains(name, "DataFile") || contains(name, "datafile"))
        return EntryRole::DataFile;
    static const std::array<std::string_view, 10> kVisualWords = {
        "Digital", "Diagram", "Analog", "Scope", "Table", "digital", "diagram", "analog", "scope", "table"};
    for (std::string_view word : kVisualWords)
        if (contains(name, word))
            return EntryRole::VisualElement;
    return EntryRole::Ignored;
}

std::vector<EntryRoute> routeEntries(const std::vector<experiment::ZipEntry>& entries)
{
    std::vector<EntryRoute> routes(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        routes[i].role = roleByName(entries[i].name);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An empty stem is skipped, since "data" alone would match any stem holding that word.
        if (routes[i].role != EntryRole::DataFile || entries[i].stem.empty())
            continue;
        // Example: stem "DataFile 3" looks for a stem containing "DataFile 3data"; the first such
        // other entry is taken.
        const std::string valuesStem = entries[i].stem + "data";
        for (std::size_t j = 0; j < entries.size(); ++j) {
            if (j != i && download::contains(entries[j].stem, valuesStem)) {
                routes[i].values = j;
                break;
            }
        }
    }
    // Values entries are known only once every description has looked for
    // its own; a values entry is never a description itself.
    for (const auto& route : routes)
        if (route.role == EntryRole::DataFile && route.values < routes.size())
            routes[route.values] = EntryRoute{EntryRole::Values};
    return routes;
}

bool renumberDatasets(database::CVisualElement& element, const FileIdMap& ids)
{
    bool changed = false;
    {
        // The bindings stay locked while datasets are rewritten; setModified runs after the lock
        // is released.
        auto lock = element.lockBindings();
        for (auto& dataset : element.getDatasets()) {
            const auto found = ids.find(dataset.fileId);
            // The file id is replaced only when it maps to a different row id, so an already
            // current binding does not count as a change.
            if (found != ids.end() && found->second != dataset.fileId) {
                dataset.fileId = found->second;
                changed = true;
            }
            // Axis id lists are mapped item by item, and a change is recorded only when the text
            // differs.
            const std::string yIds = download::mapIdList(dataset.getYAxisIds(), ids);
            if (yIds != dataset.getYAxisIds()) {
                dataset.setYAxisIds(yIds);
                changed = true;
            }
            const std::string xIds = download::mapIdList(dataset.getXAxisIds(), ids);
            if (xIds != dataset.getXAxisIds()) {
                dataset.setXAxisIds(xIds);
                changed = true;
            }
        }
    }
    if (changed)
        element.setModified(true);
    return changed;
}

bool CExperimentDownloader::downloadFiles(const std::string& productNumber, const std::string& code,
                                          const std::string& fileVersion)
{
    try {
        const auto answer = fetchFiles(productNumber, code);
        // The stop request is checked after the fetch, so an answer that arrives late is dropped.
        if (!answer || m_stop)
            return false;
        ExperimentFiles collected =
            collectFiles(*answer, productNumber, fileVersion, m_db.getUserIdByName(download::kTemplateAuthor));
        if (collected.documents.empty())
            return false;
        // Without the experiment's language the catalogue cannot record it.
        if (collected.language.empty())
            return false;
        // A download whose language is not a language code is refused before anything is stored.
        if (!isLanguageCode(collected.language)) {
            std::cout << "experiment " << productNumber << " not stored: its language is no language code"
                      << std::endl;
            return false;
        }

        bool stored = false;
        // Any exception thrown inside leaves through the catch below, which returns false with
        // stored still false.
        m_db.inTransaction([&] {
            // The catalogue marks the experiment downloaded under the
            // language it is merged with.
            ptree entry;
            entry.put("productNumber", productNumber);
            entry.put("pnummer", productNumber);
            // The path uses '/' as separator so a language code is one key; the result is a
            // language child holding download = "true".
            entry.put_child(ptree::path_type(collected.language + "/download", '/'), ptree("true"));
            ptree list;
            list.push_back({"file", entry});
            if (!m_db.mergePossibleProjects(list, collected.language)) {
                std::cout << "experiment " << productNumber << " not stored: the catalogue refused it" << std::endl;
                return;
            }

            // A stored template of the experiment is replaced in place: same
            // row, the download's documents instead of the old ones, and its
            // texts unless the download describes the project anew.
            SQLiteDatabase::Projects known;
            m_db.getProjectsByTemplateId(productNumber, known);
            // Only the first shared template among the projects with this product number is
            // replaced.
            const auto existing = std::find_if(known.begin(), known.end(), [](const database::DBProjectFile& p) {
                return SQLiteDatabase::isSharedTemplate(p);
            });
            database::DBProjectFile project;
            // A description from the download replaces the stored texts; otherwise the stored row
            // is copied, without its documents.
            if (collected.project)
                project = std::move(*collected.project);
            else if (existing != known.end())
                project = *existing;  // a row without documents
            bool settingsKept = false;
            if (existing != known.end()) {
                // Old documents are cleared before saving, and taking the stored id makes
                // saveProject update that row instead of adding one.
                settingsKept = download::clearReplaced(m_db, existing->getId(), collected.documents);
                project.setId(existing->getId());
            }
            // The template is found by these two, whatever the download held.
            project.setProjectId(SQLiteDatabase::kTemplateExtId);
            project.setTemplateProjectId(productNumber);
            project.setFileVersion(fileVersion);
            for (const auto& document : collected.documents)
                project.addFile(document);
            // makeTemplate runs only when neither the download nor the stored template leaves a
            // settings document.
            if (project.getFilesByType(database::kFileSettings).empty() && !settingsKept)
                download::makeTemplate(project, collected, productNumber, fileVersion);
            if (!m_db.saveProject(project))
                throw std::runtime_error("a document was not stored");

            // Row ids of the pools exist only after the first save, which is why visual elements
            // are renumbered afterwards and saved a second time.
            const FileIdMap ids = download::storedPoolIds(collected.documents);
            bool renumbered = false;
            for (const auto& document : project.getFilesByType(database::kFileVisualElement))
                if (auto element = std::dynamic_pointer_cast<database::CVisualElement>(document))
                    renumbered = renumberDatasets(*element, ids) || renumbered;
            if (renumbered && !m_db.saveProject(project))
                throw std::runtime_error("a visual element was not stored");
            stored = true;
        });
        return stored;
    } catch (const std::exception& e) {
        std::cout << "experiment " << productNumber << " not stored: " << e.what() << std::endl;
        return false;
    }
}

bool CExperimentDownloader::downloadUpdates()
{
    // Each taken update is attempted once; failures are only logged by downloadFiles, and the stop
    // request ends the loop between downloads.
    for (const UpdateEntry& entry : takeUpdates()) {
        if (m_stop)
            break;
        downloadFiles(entry.productNumber, entry.language, entry.fileVersion);
    }
    // The result does not reflect whether any download was stored.
    return true;
}

int CExperimentDownloader::deleteTemplateProjects(const std::string& productNumber)
{
    int deleted = 0;
    // Deletes every template project with this template project id, not only shared templates,
    // counting the deletions that succeed.
    for (const auto& project : m_db.getTemplateProjects()) {
        if (project.getTemplateProjectId() == productNumber && m_db.deleteProjectById(project.getId()))
            ++deleted;
    }
    return deleted;
}

}  // namespace experiments

/*
 * Holds one project: its row fields, its category paths and a list of shared document pointers,
 * plus named temporary elements kept outside that list. Copying clones every document and turns
 * each clone into an unsaved row. addFile replaces entries by stored row id and stamps the project
 * id on the document. removeFile drops a document and then tells every visual element to drop
 * datasets of that id. Categories are read from and written as JSON arrays of string arrays.
 * toInfoTree summarises the project, including the sensor ids of its settings documents.
 */
#include "database/DBProjectFile.h"

#include "common/InputLimits.h"
#include "common/TextHelpers.h"
#include "database/DBFile.h"
#include "database/ProjectSettings.h"
#include "database/VisualElement.h"

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace database {

namespace {

// A category path from one text: parts split at ";", a run of separators
// counting as one, a separator at either end giving an empty part there.
DBProjectFile::CategoryPath splitCategoryPath(const std::string& text)
{
    DBProjectFile::CategoryPath path;
    std::string part;
    // A part is pushed only at the first separator of a run. For example, "a;;b;" gives "a", "b",
    // "". Empty text gives one empty part.
    bool afterSeparator = false;
    for (char c : text) {
        if (c == ';') {
            if (!afterSeparator) {
                path.push_back(part);
                part.clear();
            }
            afterSeparator = true;
        } else {
            part += c;
            afterSeparator = false;
        }
    }
    path.push_back(part);
    return path;
}

// Parts are free text from the front end; unescaped quotes or backslashes
// would make the stored categories unreadable.
void appendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace

DBProjectFile::DBProjectFile()
    : m_creationTime(std::time(nullptr)), m_modifyTime(m_creationTime)
{
}

DBProjectFile::DBProjectFile(const DBProjectFile& other)
    : m_creationTime(other.m_creationTime), m_modifyTime(other.m_modifyTime)
{
    copyFrom(other);
}

DBProjectFile& DBProjectFile::operator=(const DBProjectFile& other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

DBProjectFile::~DBProjectFile() = default;

DBProjectFile* DBProjectFile::clone() const
{
    return new DBProjectFile(*this);
}

DBProjectFile DBProjectFile::copy() const
{
    return DBProjectFile(*this);
}

void DBProjectFile::copyFrom(const DBProjectFile& other)
{
    // m_temporaryElements is not copied, and assignment leaves the target's own temporaries in
    // place.
    m_id = other.m_id;
    m_group = other.m_group;
    m_creationTime = other.m_creationTime;
    m_modifyTime = other.m_modifyTime;
    m_author = other.m_author;
    m_name = other.m_name;
    m_description = other.m_description;
    m_projectId = other.m_projectId;
    m_templateProjectId = other.m_templateProjectId;
    m_fileVersion = other.m_fileVersion;
    m_userId = other.m_userId;
    m_categories = other.m_categories;

    // Every copied document becomes a new, unsaved one so that the next
    // save stores it as a new row.
    Files files;
    files.reserve(other.m_files.size());
    for (const auto& file : other.m_files) {
        // Null entries are dropped, which keeps the list free of nulls; the other loops in this
        // file dereference entries without checking.
        if (!file)
            continue;
        std::shared_ptr<DBFile> copy(file->clone());
        copy->setModified(true);
        // setId marks the clone modified too. The clone keeps the project id it had.
        copy->setId(-1);
        files.push_back(std::move(copy));
    }
    m_files = std::move(files);
}

void DBProjectFile::setId(int id)
{
    m_id = id;
    // The project id is stamped on every listed document, so all of them follow the project's row.
    for (const auto& file : m_files)
        file->setProjectId(id);
}

void DBProjectFile::setCreationDate(const std::string& text)
{
    m_creationTime = DBFile::timeFromString(text);
}

void DBProjectFile::setModifyDate(const std::string& text)
{
    m_modifyTime = DBFile::timeFromString(text);
}

void DBProjectFile::setDescription(const std::string& description)
{
    // Stored as given: the store binds every text, so apostrophes are safe.
    m_description = description;
}

void DBProjectFile::setCategories(const std::vector<std::string>& paths)
{
    m_categories.clear();
    for (const auto& text : paths)
        m_categories.push_back(splitCategoryPath(text));
}

void DBProjectFile::setCategoriesFromJson(const std::string& json)
{
    m_categories.clear();
    boost::property_tree::ptree tree;
    try {
        tree = inputLimits::readJson(json);
    } catch (const boost::property_tree::ptree_error&) {
        // If the JSON cannot be parsed, the project is left with no categories.
        return;
    }
    for (const auto& path : tree) {
        CategoryPath parts;
        for (const auto& part : path.second) {
            // Only array items, which have empty keys, become parts. An object member is skipped,
            // and an element with no items becomes an empty path.
            if (part.first.empty())
                parts.push_back(part.second.data());
        }
        m_categories.push_back(std::move(parts));
    }
}

std::string DBProjectFile::getCategoriesJson() const
{
    if (m_categories.empty())
        return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < m_categories.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += '[';
        const auto& path = m_categories[i];
        for (std::size_t j = 0; j < path.size(); ++j) {
            if (j > 0)
                out += ',';
            appendJsonString(out, path[j]);
        }
        out += ']';
    }
    // For example, [["a","b"],["c"]] is written as `[["a","b"], ["c"]] ` with a trailing space,
    // while no categories give "[]" with none.
    out += "] ";
    return out;
}

void DBProjectFile::addFile(const std::shared_ptr<DBFile>& file)
{
    if (!file)
        return;
    // Only a stored row replaces an entry, and only the entry of that row:
    // unsaved documents of the project are never dropped on its behalf.
    const int id = file->getId();
    if (id >= 0) {
        m_files.erase(std::remove_if(m_files.begin(), m_files.end(),
                                     [id](const std::shared_ptr<DBFile>& listed) {
                                         return listed && listed->getId() == id;
                                     }),
                      m_files.end());
    }
    // An unsaved document is always appended, so adding the same one twice lists it twice.
    file->setProjectId(m_id);
    m_files.push_back(file);
}

bool DBProjectFile::containsFile(const std::shared_ptr<DBFile>& file) const
{
    if (!file)
        return false;
    // The comparison uses DBFile::operator==, so an unsaved document matches any unsaved document
    // of the same project.
    return std::any_of(m_files.begin(), m_files.end(),
                       [&file](const std::shared_ptr<DBFile>& listed) { return *listed == *file; });
}

void DBProjectFile::removeFile(int id)
{
    // -1 marks every unsaved document; it names no single one.
    if (id < 0)
        return;
    Files kept;
    kept.reserve(m_files.size());
    for (const auto& file : m_files) {
        if (file->getId() == id)
            continue;
        kept.push_back(file);
    }
    m_files = std::move(kept);
    // The list is pruned first, so the removed document itself is never asked to drop datasets.
    for (const auto& file : m_files) {
        if (auto element = std::dynamic_pointer_cast<CVisualElement>(file))
            element->removeDataset(id);
    }
}

DBProjectFile::Files DBProjectFile::getFilesByType(int type) const
{
    Files result;
    for (const auto& file : m_files) {
        if (file->getFileType() == type)
            result.push_back(file);
    }
    return result;
}

DBProjectFile::Files DBProjectFile::getFilesByTypes(const std::vector<int>& types) const
{
    Files result;
    // The results are grouped in the order of `types`; a type given twice yields its documents
    // twice.
    for (int type : types) {
        Files ofType = getFilesByType(type);
        result.insert(result.end(), ofType.begin(), ofType.end());
    }
    return result;
}

std::shared_ptr<DBFile> DBProjectFile::getFileById(int id) const
{
    if (id < 0)
        return nullptr;
    for (const auto& file : m_files) {
        if (file->getId() == id)
            return file;
    }
    return nullptr;
}

std::shared_ptr<CVisualElement> DBProjectFile::getVisualElementById(int id) const
{
    // An unsaved element has no id the front end could name.
    if (id < 0)
        return nullptr;
    for (const auto& file : m_files) {
        if (file->getId() != id)
            continue;
        // The first entry with the id decides. If that entry is not marked as a visual element,
        // the result is null even if the cast would succeed.
        if (file->getFileType() != kFileVisualElement)
            return nullptr;
        return std::dynamic_pointer_cast<CVisualElement>(file);
    }
    return nullptr;
}

std::shared_ptr<CVisualElement> DBProjectFile::getOrCreateTemporaryElement(const std::string& name)
{
    for (const auto& element : m_temporaryElements) {
        if (element->getName() == name)
            return element;
    }
    // Temporaries live outside m_files, so getFileById, setId and copies never see them. A name is
    // created once and reused on later calls.
    auto element = std::make_shared<CVisualElement>();
    element->setName(name);
    element->setType(kElementPlain);
    m_temporaryElements.push_back(element);
    return element;
}

bool DBProjectFile::removeTemporaryElement(const std::string& name)
{
    auto found = std::find_if(m_temporaryElements.begin(), m_temporaryElements.end(),
                              [&name](const std::shared_ptr<CVisualElement>& element) {
                                  return element->getName() == name;
                              });
    if (found == m_temporaryElements.end())
        return false;
    m_temporaryElements.erase(found);
    return true;
}

boost::property_tree::ptree DBProjectFile::toInfoTree() const
{
    std::string sensors;
    for (const auto& file : m_files) {
        if (file->getFileType() != kFileSettings)
            continue;
        auto settings = std::dynamic_pointer_cast<CProjectSettings>(file);
        if (!settings)
            continue;
        // The ids of all settings documents are joined with a closing ";", so ids 3 and 8 give
        // "3;8;".
        for (int sensorId : settings->getDeviceSensorIds())
            sensors += std::to_string(sensorId) + ";";
    }

    boost::property_tree::ptree tree;
    tree.put("id", std::to_string(m_id));
    tree.put("projectid", m_projectId);
    tree.put("name", m_name);
    tree.put("author", m_author);
    tree.put("creationdate", timeToString(m_creationTime));
    tree.put("modifydate", timeToString(m_modifyTime));
    tree.put("description", m_description);
    tree.put("sensors", sensors);
    return tree;
}

}  // namespace database

#pragma once

#include <boost/property_tree/ptree.hpp>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace database {

class DBFile;
class CVisualElement;

// A project in memory: the values of its `projects` row, its documents (the
// rows of `files` under its id) and temporary visual elements that are never
// stored. The project does no SQL and has no lock: callers keep one project
// to one thread at a time.
class DBProjectFile {
public:
    using Files = std::vector<std::shared_ptr<DBFile>>;
    using CategoryPath = std::vector<std::string>;

    DBProjectFile();
    // Deep copies: every document is cloned, marked modified and given id -1;
    // temporary elements are not copied.
    DBProjectFile(const DBProjectFile& other);
    DBProjectFile& operator=(const DBProjectFile& other);
    ~DBProjectFile();

    virtual DBProjectFile* clone() const;
    virtual DBProjectFile copy() const;

    int getId() const { return m_id; }
    // Also writes the id as project id into every document.
    void setId(int id);
    int getGroup() const { return m_group; }
    void setGroup(int group) { m_group = group; }
    std::time_t getCreationDate() const { return m_creationTime; }
    void setCreationDate(std::time_t time) { m_creationTime = time; }
    void setCreationDate(const std::string& text);
    std::time_t getModifyDate() const { return m_modifyTime; }
    void setModifyDate(std::time_t time) { m_modifyTime = time; }
    void setModifyDate(const std::string& text);
    const std::string& getAuthor() const { return m_author; }
    void setAuthor(const std::string& author) { m_author = author; }
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    const std::string& getDescription() const { return m_description; }
    void setDescription(const std::string& description);
    // The external project id ("playground", "zelvo_template", ...).
    const std::string& getProjectId() const { return m_projectId; }
    void setProjectId(const std::string& projectId) { m_projectId = projectId; }
    const std::string& getTemplateProjectId() const { return m_templateProjectId; }
    void setTemplateProjectId(const std::string& id) { m_templateProjectId = id; }
    const std::string& getFileVersion() const { return m_fileVersion; }
    void setFileVersion(const std::string& version) { m_fileVersion = version; }
    int getUserId() const { return m_userId; }
    void setUserId(int userId) { m_userId = userId; }

    std::vector<CategoryPath> getCategories() const { return m_categories; }
    // Each text is one path with its parts separated by ";".
    void setCategories(const std::vector<std::string>& paths);
    void setCategoriesFromJson(const std::string& json);
    std::string getCategoriesJson() const;

    // The documents themselves, not copies.
    Files getFiles() const { return m_files; }
    void setFiles(const Files& files) { m_files = files; }
    // Replaces the listed stored document that is the same one, writes the
    // project id into the document and appends it.
    void addFile(const std::shared_ptr<DBFile>& file);
    bool containsFile(const std::shared_ptr<DBFile>& file) const;
    // Removes every document with that id; the visual elements drop their
    // bindings to it.
    void removeFile(int id);
    Files getFilesByType(int type) const;
    Files getFilesByTypes(const std::vector<int>& types) const;
    std::shared_ptr<DBFile> getFileById(int id) const;
    std::shared_ptr<CVisualElement> getVisualElementById(int id) const;

    std::shared_ptr<CVisualElement> getOrCreateTemporaryElement(const std::string& name);
    const std::vector<std::shared_ptr<CVisualElement>>& getTemporaryElements() const { return m_temporaryElements; }
    bool removeTemporaryElement(const std::string& name);

    // The summary the front end lists projects with.
    boost::property_tree::ptree toInfoTree() const;

private:
    void copyFrom(const DBProjectFile& other);

    int m_id = -1;
    int m_group = -1;
    std::time_t m_creationTime;
    std::time_t m_modifyTime;
    std::string m_author;
    std::string m_name;
    std::string m_description;
    std::string m_projectId;
    std::string m_templateProjectId;
    std::string m_fileVersion;
    Files m_files;
    std::vector<std::shared_ptr<CVisualElement>> m_temporaryElements;
    int m_userId = -1;
    std::vector<CategoryPath> m_categories;
};

}  // namespace database

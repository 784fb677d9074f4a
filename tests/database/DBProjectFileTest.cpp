/*
 * Tests database::DBProjectFile, which holds a list of documents, a separate set of named
 * temporary elements, category paths and project info. Helpers build data pools and visual
 * elements with chosen ids and read back lists of ids. The tests follow project ids into the
 * documents and check cloning on copy and assignment and the rules for replacing and removing
 * files. They also cover lookups by id and type, category text and its JSON form, and an info tree
 * whose sensor ids come from a settings document.
 */
#include "database/DBProjectFile.h"

#include "common/TextHelpers.h"
#include "database/DataPool.h"
#include "database/ProjectSettings.h"
#include "database/VisualElement.h"
#include "tests/database/ElementFixtures.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

using database::DBFile;
using database::DBProjectFile;

namespace {

std::shared_ptr<database::DataPool> pool(int id, int projectId = -1)
{
    auto file = std::make_shared<database::DataPool>();
    file->setId(id);
    file->setProjectId(projectId);
    file->setFileType(database::kFileDataPool);
    // The flag is cleared so a later isModified check shows only what the project did.
    file->setModified(false);
    return file;
}

std::shared_ptr<database::CVisualElement> element(int id, const std::vector<int>& boundFiles = {})
{
    auto file = std::make_shared<database::CVisualElement>();
    file->setId(id);
    // Each id becomes a dataset binding on the element, and removeFile later drops bindings by id.
    for (int fileId : boundFiles)
        file->addDataset(databasetest::datasetBinding(fileId));
    file->setModified(false);
    return file;
}

std::vector<int> ids(const DBProjectFile::Files& files)
{
    std::vector<int> result;
    for (const auto& file : files)
        result.push_back(file->getId());
    return result;
}

}  // namespace

TEST(DBProjectFile, NewProjectDefaults)
{
    const std::time_t before = std::time(nullptr);
    DBProjectFile project;
    EXPECT_EQ(project.getId(), -1);
    EXPECT_EQ(project.getGroup(), -1);
    EXPECT_EQ(project.getUserId(), -1);
    EXPECT_GE(project.getCreationDate(), before);
    EXPECT_EQ(project.getCreationDate(), project.getModifyDate());
    EXPECT_TRUE(project.getName().empty());
    EXPECT_TRUE(project.getFiles().empty());
    EXPECT_TRUE(project.getCategories().empty());
    // No categories give an empty JSON array.
    EXPECT_EQ(project.getCategoriesJson(), "[]");
}

TEST(DBProjectFile, SetIdReachesEveryDocument)
{
    DBProjectFile project;
    project.setFiles({pool(1), pool(2), element(3)});
    // setId passes the project id down to every document and marks each one modified.
    project.setId(7);
    for (const auto& file : project.getFiles()) {
        EXPECT_EQ(file->getProjectId(), 7);
        EXPECT_TRUE(file->isModified());
    }
}

TEST(DBProjectFile, CopyClonesDocumentsAsUnsaved)
{
    DBProjectFile source;
    source.setId(3);
    source.setName("source");
    source.setCategories({"a;b"});
    auto first = pool(10, 3);
    const float x[] = {1.0f, 2.0f};
    const float y[] = {3.0f, 4.0f};
    // sizeof x is 8 bytes, so the pool holds two 8-byte blocks, 16 bytes in all.
    first->setData(x, y, sizeof x);
    first->setName("series");
    first->setModified(false);
    source.setFiles({first, element(11)});
    source.getOrCreateTemporaryElement("temp");

    // The copy clones each document into a new object with id -1 and the modified flag set.
    // Project id, type, name and data length are kept, and the source's documents stay as they
    // were.
    DBProjectFile copy(source);
    ASSERT_EQ(copy.getFiles().size(), 2u);
    EXPECT_EQ(copy.getName(), "source");
    EXPECT_EQ(copy.getCategoriesJson(), source.getCategoriesJson());
    for (std::size_t i = 0; i < 2; ++i) {
        const auto original = source.getFiles()[i];
        const auto cloned = copy.getFiles()[i];
        EXPECT_NE(original.get(), cloned.get());
        EXPECT_EQ(cloned->getId(), -1);
        EXPECT_TRUE(cloned->isModified());
        EXPECT_EQ(cloned->getProjectId(), original->getProjectId());
        EXPECT_EQ(cloned->getFileType(), original->getFileType());
    }
    EXPECT_EQ(copy.getFiles()[0]->getName(), "series");
    EXPECT_EQ(copy.getFiles()[0]->getDataLength(), first->getDataLength());
    EXPECT_EQ(source.getFiles()[0]->getId(), 10);
    EXPECT_FALSE(source.getFiles()[0]->isModified());
    // A fresh temporary list: asking for the name creates a new element.
    EXPECT_TRUE(copy.removeTemporaryElement("temp") == false);
}

TEST(DBProjectFile, AssignmentKeepsOwnTemporaryElements)
{
    DBProjectFile source;
    source.setFiles({pool(1)});
    DBProjectFile target;
    target.setFiles({pool(5), pool(6), pool(7)});
    auto temp = target.getOrCreateTemporaryElement("t");
    // Assignment clones the source's documents as the copy constructor does but keeps the target's
    // temporary elements, so the same "t" is returned afterwards.
    target = source;
    ASSERT_EQ(target.getFiles().size(), 1u);
    EXPECT_EQ(target.getFiles()[0]->getId(), -1);
    EXPECT_NE(target.getFiles()[0].get(), source.getFiles()[0].get());
    EXPECT_EQ(target.getOrCreateTemporaryElement("t"), temp);

    target = target;  // self-assignment changes nothing
    EXPECT_EQ(target.getFiles().size(), 1u);
}

TEST(DBProjectFile, AddFileReplacesOnlyTheSameStoredRow)
{
    DBProjectFile project;
    project.setId(3);
    auto unsaved = pool(-1, 3);
    auto old12 = pool(12, 3);
    project.setFiles({unsaved, old12, pool(13, 3)});

    auto new12 = pool(12, 3);
    project.addFile(new12);
    // The unsaved document of the same project stays; only row 12 moves to the end.
    EXPECT_EQ(ids(project.getFiles()), (std::vector<int>{-1, 13, 12}));
    // The document now at the end is new12 itself, not old12.
    EXPECT_EQ(project.getFiles().back(), new12);

    // Unsaved documents match nothing here, so both are appended even though they share the
    // project.
    project.addFile(pool(-1, 3));
    project.addFile(pool(-1, 3));
    EXPECT_EQ(ids(project.getFiles()), (std::vector<int>{-1, 13, 12, -1, -1}));
    EXPECT_EQ(project.getFiles().back()->getProjectId(), 3);
    EXPECT_TRUE(project.containsFile(new12));
}

TEST(DBProjectFile, RemoveFileDropsBindingsAndRefusesUnsavedId)
{
    DBProjectFile project;
    auto viewer = element(2, {12, 13});
    project.setFiles({pool(12), viewer, pool(-1), pool(12), pool(13)});

    // Id -1 is refused: the unsaved document stays and nothing else is removed.
    project.removeFile(-1);
    EXPECT_EQ(project.getFiles().size(), 5u);

    // Both documents with id 12 go, and the viewer's binding to 12 is dropped while its binding to
    // 13 stays.
    project.removeFile(12);
    EXPECT_EQ(ids(project.getFiles()), (std::vector<int>{2, -1, 13}));
    ASSERT_EQ(viewer->getDatasets().size(), 1u);
    EXPECT_EQ(viewer->getDatasets()[0].fileId, 13);
}

TEST(DBProjectFile, Lookups)
{
    DBProjectFile project;
    auto unsavedElement = element(-1);
    auto pool5 = pool(5);
    auto element5 = element(5);
    auto element9 = element(9);
    auto legacy = pool(4);
    legacy->setFileType(database::kFileDataPoolLegacy);
    project.setFiles({unsavedElement, pool5, element5, element9, legacy});

    // Id -1 finds nothing, even though an unsaved element is in the list.
    EXPECT_EQ(project.getFileById(-1), nullptr);
    EXPECT_EQ(project.getVisualElementById(-1), nullptr);
    // getFileById takes the first document with id 5, which is the pool.
    EXPECT_EQ(project.getFileById(5), pool5);
    // The first document with id 5 is a data pool: no element.
    EXPECT_EQ(project.getVisualElementById(5), nullptr);
    EXPECT_EQ(project.getVisualElementById(9), element9);
    EXPECT_EQ(project.getFileById(99), nullptr);

    // The result follows the project's order, not the order of the type list: -1, 5 and 9 are
    // elements and 4 is the legacy pool.
    EXPECT_EQ(ids(project.getFilesByTypes({database::kFileVisualElement, database::kFileDataPoolLegacy})),
              (std::vector<int>{-1, 5, 9, 4}));
    // Naming a type twice lists its documents twice.
    EXPECT_EQ(ids(project.getFilesByTypes({database::kFileDataPool, database::kFileDataPool})),
              (std::vector<int>{5, 5}));
    EXPECT_TRUE(project.getFilesByTypes({}).empty());
}

TEST(DBProjectFile, TemporaryElements)
{
    DBProjectFile project;
    // A temporary element is plain, unsaved and kept out of getFiles; the same name returns the
    // same object until it is removed.
    auto first = project.getOrCreateTemporaryElement("zoom");
    EXPECT_EQ(first->getType(), database::kElementPlain);
    EXPECT_EQ(first->getId(), -1);
    EXPECT_EQ(project.getOrCreateTemporaryElement("zoom"), first);
    EXPECT_NE(project.getOrCreateTemporaryElement("zoom2"), first);
    EXPECT_TRUE(project.getFiles().empty());
    EXPECT_TRUE(project.removeTemporaryElement("zoom"));
    EXPECT_NE(project.getOrCreateTemporaryElement("zoom"), first);
    // After removal the name creates a new element, and a second removal of the same name reports
    // false.
    EXPECT_TRUE(project.removeTemporaryElement("zoom"));
    EXPECT_FALSE(project.removeTemporaryElement("zoom"));
}

TEST(DBProjectFile, CategoryPaths)
{
    struct Case {
        std::string text;
        std::vector<std::string> parts;
    } cases[] = {
        {"a;b", {"a", "b"}},
        {"c", {"c"}},
        {"d;;e;", {"d", "e", ""}},
        {";f", {"", "f"}},
        {"", {""}},
    };
    // Parts are split at ';'. A doubled separator leaves no part between, a leading or trailing
    // separator gives an empty part, and an empty text gives one empty part.
    for (const auto& c : cases) {
        DBProjectFile project;
        project.setCategories({c.text});
        ASSERT_EQ(project.getCategories().size(), 1u) << c.text;
        EXPECT_EQ(project.getCategories()[0], c.parts) << c.text;
    }

    DBProjectFile project;
    project.setCategories({"a;b", "c"});
    // The JSON is compared as literal text: parts are joined with ", " and the array ends with a
    // space.
    EXPECT_EQ(project.getCategoriesJson(), R"([["a","b"], ["c"]] )");

    DBProjectFile reread;
    reread.setCategoriesFromJson(project.getCategoriesJson());
    // The JSON form reads back to the same parts.
    EXPECT_EQ(reread.getCategories(), project.getCategories());

    // Text that is not JSON clears the categories.
    reread.setCategoriesFromJson("not json");
    EXPECT_TRUE(reread.getCategories().empty());
}

TEST(DBProjectFile, CategoryPartsWithQuotesSurviveTheJsonForm)
{
    DBProjectFile project;
    // The quotes and the backslash must survive escaping and reading back.
    project.setCategories({R"(say "hi";back\slash)"});
    DBProjectFile reread;
    reread.setCategoriesFromJson(project.getCategoriesJson());
    EXPECT_EQ(reread.getCategories(), project.getCategories());
}

TEST(DBProjectFile, DescriptionKeepsApostrophes)
{
    // The description must come back unchanged with both 100 and 101 added apostrophes.
    for (std::size_t count : {100u, 101u}) {
        DBProjectFile project;
        const std::string text = "it's " + std::string(count, '\'');
        project.setDescription(text);
        EXPECT_EQ(project.getDescription(), text);
    }
}

TEST(DBProjectFile, InfoTree)
{
    DBProjectFile project;
    project.setId(4);
    project.setProjectId("playground");
    project.setName("name");
    project.setDescription("desc");
    // With no settings document, the sensors entry exists but is empty.
    EXPECT_EQ(project.toInfoTree().get<std::string>("sensors"), "");

    auto settings = std::make_shared<database::CProjectSettings>();
    database::DeviceSettings a;
    a.sensorId = 11;
    database::DeviceSettings b;
    b.sensorId = 35;
    settings->setDevices({a, b});
    // The settings document is added as a file, and its devices' sensor ids feed the info tree.
    project.addFile(settings);

    const auto tree = project.toInfoTree();
    std::vector<std::string> keys;
    for (const auto& child : tree)
        keys.push_back(child.first);
    // The keys are checked in order, not only for presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectid", "name", "author", "creationdate", "modifydate",
                                              "description", "sensors"}));
    EXPECT_EQ(tree.get<std::string>("id"), "4");
    EXPECT_EQ(tree.get<std::string>("projectid"), "playground");
    EXPECT_EQ(tree.get<std::string>("creationdate"), timeToString(project.getCreationDate()));
    // Each sensor id is followed by a semicolon, the last one included.
    EXPECT_EQ(tree.get<std::string>("sensors"), "11;35;");
}

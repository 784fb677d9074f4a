#include "store/ExchangeDocuments.h"

#include "database/Diagram.h"
#include "database/DigitalAnalogScale.h"
#include "database/Oszi.h"
#include "tests/database/Fixtures.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <typeinfo>

namespace {

namespace pt = boost::property_tree;

// An exchange tree with the meta type and the options of a golden file.
pt::ptree elementTree(const std::string& type, const std::string& optionsFixture)
{
    pt::ptree tree;
    tree.put("root.type", 9);
    tree.put("root.meta.type", type);
    tree.put("root.meta.name", "Element");
    tree.put("root.meta.positionIndex.index", 1);
    tree.put_child("root.src", testsupport::parseJson(readDatabaseFixture(optionsFixture)));
    return tree;
}

TEST(ExchangeDocuments, VisualElementKindFollowsTheMetaType)
{
    const struct {
        const char* type;
        const char* options;
        const std::type_info& kind;
    } cases[] = {
        {"0", "scale_frontend_options.json", typeid(database::CDigitalAnalogScale)},
        {"1", "scale_frontend_options.json", typeid(database::CDigitalAnalogScale)},
        {"2", "diagram_frontend_options.json", typeid(database::CDiagram)},
        {"5", "oszi_frontend_options.json", typeid(database::COszi)},
        {"3", "visualelement_options.json", typeid(database::CVisualElement)},
        {"4", "visualelement_options.json", typeid(database::CVisualElement)},
        {"x", "visualelement_options.json", typeid(database::CVisualElement)},
    };
    for (const auto& c : cases) {
        const auto element = exchange::makeVisualElement(elementTree(c.type, c.options));
        ASSERT_TRUE(element) << c.type;
        EXPECT_EQ(typeid(*element), c.kind) << c.type;
        EXPECT_EQ(element->getFileType(), 9) << c.type;
    }
    pt::ptree withoutSource = elementTree("2", "diagram_frontend_options.json");
    withoutSource.get_child("root").erase("src");
    EXPECT_THROW(exchange::makeVisualElement(withoutSource), pt::ptree_bad_path);
}

TEST(ExchangeDocuments, SettingsNeedTypeMetaAndSource)
{
    pt::ptree tree;
    tree.put("root.type", 5);
    tree.put_child("root.meta", pt::ptree());
    tree.put("root.src.settings.rateinhz", 1);
    const auto settings = exchange::makeSettingsFile(tree);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->getFileType(), 5);

    tree.put("date", "2017-01-02 03:04:05");
    EXPECT_EQ(exchange::makeSettingsFile(tree)->getModifyDate(),
              database::DBFile::timeFromString("2017-01-02 03:04:05"));

    tree.put("root.type", "five");
    EXPECT_THROW(exchange::makeSettingsFile(tree), pt::ptree_bad_data);
    tree.put("root.type", 5);
    tree.get_child("root").erase("meta");
    EXPECT_THROW(exchange::makeSettingsFile(tree), pt::ptree_bad_path);
}

}  // namespace

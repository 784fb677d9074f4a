#pragma once

#include "database/VisualElement.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

// Golden files under tests/data/database; the folder comes from the build,
// since __FILE__ may be relative when the compiler cache rewrites paths.
inline std::filesystem::path databaseFixture(const std::string& name)
{
    return std::filesystem::path(ONDARA_TEST_DATA_DIR) / "database" / name;
}

inline std::string readDatabaseFixture(const std::string& name)
{
    const auto path = databaseFixture(name);
    if (!std::filesystem::exists(path))
        throw std::runtime_error("missing fixture " + path.string());
    return testsupport::readFile(path);
}

// Text forms the element tests compare against the golden files.
namespace databasetest {

namespace pt = boost::property_tree;
using testsupport::jsonText;
using testsupport::parseJson;

// The element's data block, "<none>" when it cannot be written.
inline std::string dataText(database::CVisualElement& element)
{
    const char* data = element.getData();
    return data ? std::string(data) : std::string("<none>");
}

inline std::string xml(const boost::property_tree::ptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree,
                                    boost::property_tree::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return out.str();
}

// An element as the front end creates it: id, meta JSON and the options of
// a golden file, not marked modified.
template <class Element>
std::unique_ptr<Element> frontendElement(int id, const std::string& metaJson, const std::string& optionsFixture)
{
    auto element = std::make_unique<Element>();
    element->setId(id);
    element->setMetaTree(testsupport::parseJson(metaJson));
    element->setData(testsupport::parseJson(readDatabaseFixture(optionsFixture)));
    element->setModified(false);
    return element;
}

}  // namespace databasetest

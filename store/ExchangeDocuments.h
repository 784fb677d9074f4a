#pragma once
// Documents built from the tree form of one exchange document: "root.type"
// (the file type), "root.meta" (the meta data) and "root.src" (the content);
// a settings tree may also carry "date". Used by the command that stores the
// front end's documents and by the experiment download.
#include "database/ProjectSettings.h"
#include "database/VisualElement.h"

#include <boost/property_tree/ptree.hpp>

#include <memory>

namespace exchange {

// Modify date from "date" (empty when absent); file type, meta data and
// content from "root.type", "root.meta" and "root.src", which are required
// (the property tree's path or data error otherwise).
std::shared_ptr<database::CProjectSettings> makeSettingsFile(const boost::property_tree::ptree& tree);

// The kind follows the meta type: scales (0, 1), diagram (2) and scope (5)
// get their own class, every other type stays a generic visual element.
// Meta data from "root.meta", content from "root.src" (both required).
std::shared_ptr<database::CVisualElement> makeVisualElement(const boost::property_tree::ptree& tree);

}  // namespace exchange

#include "store/ExchangeDocuments.h"

#include "database/Diagram.h"
#include "database/DigitalAnalogScale.h"
#include "database/Oszi.h"
#include "database/ProjectSettings.h"
#include "database/VisualElement.h"

#include <string>

namespace exchange {

std::shared_ptr<database::CProjectSettings> makeSettingsFile(const boost::property_tree::ptree& tree)
{
    auto settings = std::make_shared<database::CProjectSettings>();
    settings->setModifyDate(tree.get<std::string>("date", ""));
    settings->setFileType(tree.get<int>("root.type"));
    settings->setMetaTree(tree.get_child("root.meta"));
    settings->setData(tree.get_child("root.src"));
    return settings;
}

std::shared_ptr<database::CVisualElement> makeVisualElement(const boost::property_tree::ptree& tree)
{
    auto element = std::make_shared<database::CVisualElement>();
    element->setMetaTree(tree.get_child("root.meta"));
    switch (element->getType()) {
    case database::kElementAnalogScale:
    case database::kElementDigitalScale:
        element = std::make_shared<database::CDigitalAnalogScale>(*element);
        break;
    case database::kElementDiagram:
        element = std::make_shared<database::CDiagram>(*element);
        break;
    case database::kElementScope:
        element = std::make_shared<database::COszi>(*element);
        break;
    default:
        break;
    }
    element->setData(tree.get_child("root.src"));
    return element;
}

}  // namespace exchange

// Virtual devices and the descriptions of calculated channels.
#include "app/Request.h"
#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "database/DBProjectFile.h"
#include "database/ProjectSettings.h"
#include "database/VirtualChannels.h"
#include "mathcore/MathCore.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace {

// Bounds of command 53's input.
constexpr std::size_t kMaxDescriptions = 64;
// Descriptions a project keeps at most, over all commands.
constexpr std::size_t kMaxProjectDescriptions = 256;
// Limits on a single description read by readDescription. An error is raised on the entry past the
// limit, so up to 64 device entries are accepted.
constexpr std::size_t kMaxDevices = 64;
// Caps the unnamed entries of "aformula". Keyed entries are skipped and never counted.
constexpr std::size_t kMaxNames = 64;
// Limits the formula text, which is much longer than the id-sized limit the other texts get.
constexpr std::size_t kMaxFormulaLength = 4096;

// The answer for every path of these commands that has nothing to report, whether it succeeded or
// was ignored.
CFrontendMessage emptyText()
{
    return CFrontendMessage::fromString("", 5);
}

// A text of the description; std::invalid_argument when longer than the bound.
std::string boundedText(const pt::ptree& tree, const std::string& key, std::size_t limit = inputLimits::kMaxIdLength)
{
    std::string text = ptreeExtension::getString(tree, key);
    // Only the length is checked here. The content is passed on as it stands.
    if (text.size() > limit)
        throw std::invalid_argument("virtual channel: \"" + key + "\" is longer than " + std::to_string(limit) +
                                    " characters");
    return text;
}

VirtualChannelDescription readDescription(const pt::ptree& item)
{
    using namespace ptreeExtension;
    VirtualChannelDescription d;
    // boundedText runs before checkId, so an over-long id is refused with the length message.
    d.id = inputLimits::checkId(boundedText(item, "id"));
    d.name = inputLimits::checkId(boundedText(item, "name"));
    // A description without a name shows its id instead.
    if (d.name.empty())
        d.name = d.id;
    d.formula = boundedText(item, "formula", kMaxFormulaLength);
    d.einheit = boundedText(item, "einheit");
    if (d.einheit.empty())
        d.einheit = " ";
    // A missing number becomes -1, and the same holds for the device fields below.
    d.decimalplaces = getIntWithDefault(item, "decimalplaces", -1);
    d.color = boundedText(item, "color");
    d.symbol = boundedText(item, "symbol");
    d.visMax = getFloat(item, "visMax", 10.0f);
    d.visMin = getFloat(item, "visMin", 0.0f);
    for (const auto& [key, name] : getChild(item, "aformula")) {
        // Only array elements, which have empty keys, are formula names. Named children of
        // "aformula" are neither read nor counted.
        if (!key.empty())
            continue;
        // The limit is checked before the push. With a limit of 64, names one to 64 are taken and
        // the 65th throws.
        if (d.aformula.size() == kMaxNames)
            throw std::invalid_argument("virtual channel " + d.id + ": more than " + std::to_string(kMaxNames) +
                                        " formula names");
        d.aformula.push_back(boundedText(name, ""));
    }
    // Unlike "aformula", every child of "devices" counts as a device, whatever its key.
    for (const auto& [key, entry] : getChild(item, "devices")) {
        if (d.devices.size() == kMaxDevices)
            throw std::invalid_argument("virtual channel " + d.id + ": more than " + std::to_string(kMaxDevices) +
                                        " devices");
        VirtualChannelDevice device;
        device.text = boundedText(entry, "text");
        device.sensor = getIntWithDefault(entry, "sensor", -1);
        device.channel = getIntWithDefault(entry, "channel", -1);
        device.serial = boundedText(entry, "serial");
        device.symbol = boundedText(entry, "symbol");
        device.duplicateIndex = getIntWithDefault(entry, "duplicateIndex", -1);
        d.devices.push_back(std::move(device));
    }
    return d;
}

// The leading decimal digits of a text as the C library reads them; 0 when none.
int leadingInt(const std::string& text)
{
    // Reads as many leading digits as it can. For example, "3" gives 3, "12abc" gives 12, and ""
    // or "x" gives 0.
    return std::atoi(text.c_str());
}

}  // namespace

CFrontendMessage CRequest::virtualDevice(const ptree& context)
{
    const std::string command = ptreeExtension::getString(context, "c.params.command");
    // These two commands are answered before the project is touched.
    if (command == "remove" || command == "modify")
        return CFrontendMessage::fromError(-1, "FUNCTION NOT IMPLEMENTED");

    database::DBProjectFile& project = m_session->getProject();
    std::shared_ptr<database::CVirtualChannels> document;
    // Takes the first file of this type that really is a CVirtualChannels. Others of the same type
    // are passed over.
    for (const auto& file : project.getFilesByType(database::kFileVirtualChannels))
        if ((document = std::dynamic_pointer_cast<database::CVirtualChannels>(file)))
            break;
    // Every command except remove and modify leaves the project with such a document, even one
    // that adds nothing.
    if (!document) {
        document = std::make_shared<database::CVirtualChannels>();
        project.addFile(document);
    }
    if (command != "add")
        return emptyText();

    // "{sensor.channel.duplicate}" somewhere in the text; a missing part repeats the one before.
    const std::string formula = inputLimits::readId(context, "c.params.device.formula");
    const auto open = formula.find('{');
    const auto close = formula.find('}');
    // Only the first '{' and the first '}' count. "}{...}" is refused because its first '}' comes
    // before the '{'.
    if (open == std::string::npos || close == std::string::npos || close < open)
        return emptyText();
    // For "x{3.1.0}", inner is "3.1.0". For "{}", inner is empty and the channel is added as
    // (0,0,0).
    const std::string inner = formula.substr(open + 1, close - open - 1);
    auto split = [](const std::string& text) {
        const auto dot = text.find('.');
        return dot == std::string::npos ? std::pair(text, text)
                                        : std::pair(text.substr(0, dot), text.substr(dot + 1));
    };
    // The project limit is checked before anything is added. A document that already holds 256
    // channels refuses the add.
    if (document->getVirtualChannels().size() >= kMaxProjectDescriptions)
        return CFrontendMessage::fromError(-1, "a project keeps at most " + std::to_string(kMaxProjectDescriptions) +
                                                   " virtual channels");
    // "3.1.0" splits into a="3" and rest="1.0", then into b="1" and c="0". "{3}" gives 3, 3, 3 and
    // "{3.1}" gives 3, 1, 1.
    const auto [a, rest] = split(inner);
    const auto [b, c] = split(rest);
    document->addVirtualChannel(leadingInt(a), leadingInt(b), leadingInt(c));
    return emptyText();
}

CFrontendMessage CRequest::setVirtualChannels(const ptree& context)
{
    inputLimits::checkTreeSize(context);
    std::vector<VirtualChannelDescription> incoming;
    // Without "contextArray" nothing is read, but the project is still stored again below.
    if (auto items = context.get_child_optional("contextArray")) {
        if (items->size() > kMaxDescriptions)
            return CFrontendMessage::fromError(-1, "more than " + std::to_string(kMaxDescriptions) +
                                                       " virtual channels");
        for (const auto& [key, item] : *items) {
            try {
                // Only std::invalid_argument becomes an error answer here. Any other exception
                // leaves this method.
                incoming.push_back(readDescription(item));
            } catch (const std::invalid_argument& e) {
                return CFrontendMessage::fromError(-1, e.what());
            }
        }
    }
    // Every formula must compile before anything changes.
    for (const auto& description : incoming) {
        // An empty formula is not compiled and is accepted.
        if (description.formula.empty())
            continue;
        try {
            // Each formula gets its own engine. Any exception refuses the whole request before
            // anything changes.
            mathcore::CMathCore engine;
            engine.setFormula(description.formula);
        } catch (const std::exception& e) {
            return CFrontendMessage::fromError(-1, "virtual channel " + description.id + ": formula \"" +
                                                       description.formula + "\" cannot be used: " + e.what());
        }
    }

    // The work is done on a copy, so a refusal halfway through the loop leaves the session's list
    // unchanged.
    VirtualChannelList list = m_session->getVirtualChannelList();
    std::vector<std::string> replaced;
    for (auto& description : incoming) {
        // The match is by id. If two incoming entries share a new id, the first is appended and
        // the second replaces it, and that id is then queued for refresh.
        auto same = std::find_if(list.begin(), list.end(),
                                 [&description](const auto& known) { return known.id == description.id; });
        if (same != list.end()) {
            *same = std::move(description);
            replaced.push_back(CZelDIMSessionInfo::buildContainerName("calculatedchannel", 256, same->id));
        } else {
            // The limit covers known and new channels together. Replacements never grow the list.
            if (list.size() == kMaxProjectDescriptions)
                return CFrontendMessage::fromError(-1, "a project keeps at most " +
                                                           std::to_string(kMaxProjectDescriptions) +
                                                           " virtual channels");
            list.push_back(std::move(description));
        }
    }
    // The settings document takes the new list before the project is saved, and the session list
    // and refreshes follow the save.
    m_session->getProjectSettings()->setVirtualChannels(virtualChannelsTree(list));
    SQLiteDatabase::getInstance().saveProject(m_session->getProject());
    m_session->setVirtualChannelList(std::move(list));
    // Only replaced channels are refreshed. Newly added ones have no container yet to refresh.
    for (const auto& name : replaced)
        m_session->refreshCalculatedChannel(name, -1);
    return emptyText();
}

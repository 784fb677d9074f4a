// Amplitude spectra: of stored data sets as a new diagram, and the spectrum
// mode of live device containers.
#include "session/ZelDIMSessionInfo.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/ZelPhysics.h"
#include "core/containers/DataContainer.h"
#include "core/containers/DeviceContainer.h"
#include "core/containers/XAxisFilter.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "mathcore/DataBoundaries.h"
#include "mathcore/DataSetDescriptor.h"
#include "session/AnalysisSources.h"
#include "session/FrontendMessage.h"
#include "store/SQLiteDatabase.h"

#include <algorithm>
#include <ctime>

using boost::property_tree::ptree;

namespace {

constexpr int kHertz = 25;            // unit code of "Hz"
constexpr int kArbitraryUnit = 63;    // unit code of "au"
constexpr int kComputedSensor = 256;  // sensor type of computed series

// Returns the sample rate of the container's first data set descriptor. It returns 0 when there is
// no descriptor at index 0 or when the lookup throws.
float sampleRateOf(core::CContainer& container)
{
    try {
        if (const auto* descriptor = container.getDataSetDescriptorList(0))
            return descriptor->getSampleRate();
    } catch (const std::exception&) {
        // A container without descriptor has no rate to pass on.
    }
    return 0.0f;
}

}  // namespace

// Builds one shared diagram named after the element plus "FFT". Each id whose source has data and
// gives a non-empty spectrum becomes a saved "Amplitude" file with its own data container and a
// dataset binding on that diagram. Ids that fail either check are skipped. A failed save throws
// before the diagram is added to the project.
void CZelDIMSessionInfo::makeSpectrumDiagram(database::CVisualElement& element, const std::vector<int>& ids,
                                             const ptree& request)
{
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    const auto from = analysis::readFloatPair(request, "from");
    const auto to = analysis::readFloatPair(request, "to");
    const bool manualOffset = ptreeExtension::getBool(request, "manualoffset");
    const float requestedOffset = ptreeExtension::getFloat(request, "offset", 0.0f);
    const std::time_t now = std::time(nullptr);

    auto diagram = std::make_shared<database::CDiagram>();
    diagram->setElementName(element.getName() + "FFT");
    diagram->setName(diagram->getElementName());
    diagram->setType(database::kElementDiagram);
    diagram->setCreationDate(now);
    diagram->setModifyDate(now);
    diagram->setShared(true);

    for (const int id : ids) {
        const auto source = analysis::sourceOf(m_project, element, id);
        if (!source.data)
            continue;
        // With manual offset the request's "offset" is used, defaulting to 0. Otherwise the offset
        // is the source's average over from..to, taken from its filter when it has one and from
        // its data otherwise.
        float offset = requestedOffset;
        if (!manualOffset)
            offset = source.filter ? source.filter->average(from, to) : source.data->average(from, to);
        const mathcore::SingleChannelDataRange spectrum = source.data->amplitudeSpectrum(from, to, offset);
        if (spectrum.count == 0 || !spectrum.x || !spectrum.y)
            continue;  // nothing to show

        // Every spectrum gets a new file, even when the ids share a source.
        auto file = std::make_shared<database::DataPool>();
        file->setName("Amplitude");
        file->setFileType(database::kFileDataPool);
        file->setAuthor(getUserName());
        file->setSamples(spectrum.x, spectrum.y, spectrum.count);
        file->setCreationDate(now);
        file->setModifyDate(now);
        file->setXUnit(kHertz);
        file->setYUnit(kArbitraryUnit);
        file->setXSensorType(kComputedSensor);
        file->setSensorType(kComputedSensor);
        file->setXSensorMode(0);
        file->setSensorMode(0);
        file->setXSensorChannelIndex(0);
        file->setSensorChannelIndex(0);
        file->setProjectId(m_project.getId());
        file->setColor(source.binding.color);
        file->setSampleRate(sampleRateOf(*source.data));
        file->setModified(true);
        // The file is saved and added to the project before its id is used to name a container, so
        // the loop stops here on the first failed save.
        if (!db.saveFile(*file))
            throw std::runtime_error(kSaveFailed);
        m_project.addFile(file);

        const std::string name = core::CDataContainer::nameFor(file->getId());
        // A container found under the derived name is reused only if it is a data container;
        // anything else is replaced by a new data container built on the file.
        auto container = m_measurementManager.findContainer(name, true, false);
        if (!core::CDataContainer::isDataContainer(container.get()))
            container = m_measurementManager.createDataContainer(name, file);
        if (!container)
            continue;

        database::VEDataset binding;
        binding.fileId = file->getId();
        binding.fileName = "Amplitude";
        binding.axis.label = "undefined";
        const auto* descriptor = container->getDataSetDescriptorList(0);
        const std::string unitText = descriptor ? descriptor->getUnitText() : std::string();
        // The container's unit text wins; without one the quantity falls back to the symbol of the
        // arbitrary unit code.
        binding.axis.quantity = unitText.empty() ? getSensorTypeSymbol(kArbitraryUnit) : unitText;
        binding.axis.unit = kArbitraryUnit;
        const mathcore::DataBoundaries bounds = container->getBoundaries();
        binding.axis.min = bounds.minY;
        binding.axis.max = bounds.maxY;
        binding.color = source.binding.color;
        binding.width = 2;
        binding.container = container;

        database::ChannelAxis xAxis;
        // count is at least 1 here because of the check above, so both iterators point to real
        // samples. Each pass sets the diagram's x axis again, so it ends with the range of the
        // last spectrum added.
        const auto [lowest, highest] = std::minmax_element(spectrum.x, spectrum.x + spectrum.count);
        xAxis.min = *lowest;
        xAxis.max = *highest;
        xAxis.quantity = "F";
        xAxis.unit = kHertz;
        xAxis.decimals = 6;
        diagram->setXAxis(xAxis);
        diagram->addDataset(binding);
    }

    // The diagram is saved even when every id was skipped and it has no datasets.
    m_project.addFile(diagram);
    if (!db.saveFile(*diagram) || !db.saveProject(m_project))
        throw std::runtime_error(kSaveFailed);
    pushToAll(CFrontendMessage::fromText("newDataSet", analysis::kNoticeCode, analysis::kNoticeKind));
}

// Switches the spectrum mode of the live device containers listed under "containerID". It answers
// an empty tree on full success. Otherwise it sets "error" and a "reason" that lists each failed
// name followed by a comma, e.g. "could not cast DeviceContainera,b,".
ptree CZelDIMSessionInfo::setSpectrumMode(const ptree& request)
{
    const bool needed = ptreeExtension::getBool(request, "needed");
    const ptree names = ptreeExtension::getChild(request, "containerID");
    // Checked before the loop, so an oversized list changes no container.
    if (names.size() > kMaxAnalysisIds)
        throw AnalysisRefused("too many containers");
    std::string failures;
    for (const auto& [key, entry] : names) {
        const std::string& name = entry.data();
        // Checked per entry, so containers before an overlong name have already been switched when
        // this throws.
        if (name.size() > inputLimits::kMaxIdLength)
            throw AnalysisRefused("container name too long");
        if (name.find("dataset") != std::string::npos)
            continue;  // stored data sets have no live spectrum
        const auto device =
            std::dynamic_pointer_cast<core::CDeviceContainer>(m_measurementManager.findContainer(name, true, false));
        if (device)
            device->setFftMode(needed);
        else
            failures += name + ",";
    }
    ptree answer;
    if (!failures.empty()) {
        answer.put("error", true);
        answer.put("reason", "could not cast DeviceContainer" + failures);
    }
    return answer;
}

#pragma once

// The experiment server's settings while a test runs: [ExperimentServer] url
// and updateurl in the configuration, and how long the commands wait for
// the server (long enough for a loaded machine, unless a test of the
// time-outs sets its own). The configuration lives in a folder of the test's
// own when the test is the first of its process to use it; the values
// before come back at the end.
#include "app/ExperimentWaits.h"
#include "common/ConfigFile.h"
#include "common/SharedConstants.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <string>

namespace testsupport {

class ExperimentServerScope {
public:
    ExperimentServerScope(const std::string& url, const std::string& updateUrl)
        : m_folderVariable("ONDARA_APP_SUPPORT", m_folder.path().string()),
          m_url(config().getString(zelvo::kExperimentServer, zelvo::kExperimentServerUrl)),
          m_updateUrl(config().getString(zelvo::kExperimentServer, zelvo::kUpdateUrl))
    {
        set(url, updateUrl);
        experimentWaits::setVersionQuery(patientVersionQuery());
        experimentWaits::setUpdateCheck(patientUpdateCheck());
    }
    ~ExperimentServerScope()
    {
        set(m_url, m_updateUrl);
        experimentWaits::setVersionQuery(experimentWaits::defaultVersionQuery());
        experimentWaits::setUpdateCheck(experimentWaits::defaultUpdateCheck());
    }
    ExperimentServerScope(const ExperimentServerScope&) = delete;
    ExperimentServerScope& operator=(const ExperimentServerScope&) = delete;

    void set(const std::string& url, const std::string& updateUrl)
    {
        config().setString(zelvo::kExperimentServer, zelvo::kExperimentServerUrl, url);
        config().setString(zelvo::kExperimentServer, zelvo::kUpdateUrl, updateUrl);
    }

    static experiments::DownloaderOptions patientVersionQuery()
    {
        auto options = experimentWaits::defaultVersionQuery();
        options.probeTimeout = kPatience;
        options.firstProbeBound = kPatience;
        options.limits = patient(options.limits);
        return options;
    }
    static experiments::HttpLimits patientUpdateCheck() { return patient(experimentWaits::defaultUpdateCheck()); }

private:
    static constexpr std::chrono::milliseconds kPatience{60000};
    static experiments::HttpLimits patient(experiments::HttpLimits limits)
    {
        limits.connectTimeout = kPatience;
        limits.sendTimeout = kPatience;
        limits.receiveTimeout = kPatience;
        limits.deadline = kPatience;
        return limits;
    }
    static CConfigFile& config() { return CConfigFile::getInstance(); }

    TempDir m_folder;
    ScopedEnvironment m_folderVariable;
    std::string m_url;
    std::string m_updateUrl;
};

}  // namespace testsupport

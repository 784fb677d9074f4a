// The session's experiment catalogue and downloads from the experiment server.
#include "common/ConfigFile.h"
#include "net/ExperimentAnswers.h"
#include "net/ExperimentCatalogue.h"
#include "net/ExperimentDownloader.h"
#include "session/FrontendMessage.h"
#include "session/TaskPool.h"
#include "session/User.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <iostream>
#include <utility>

namespace {
namespace sessionExperiments {

std::mutex g_optionsMutex;

experiments::DownloaderOptions& options()
{
    static experiments::DownloaderOptions options = CZelDIMSessionInfo::defaultExperimentDownloads();
    return options;
}

// The waits set for the session downloaders with the configured caps.
experiments::DownloaderOptions downloads(const experiments::ServerSettings& settings)
{
    experiments::DownloaderOptions waits;
    {
        std::lock_guard lock(g_optionsMutex);
        waits = options();
    }
    settings.applyCaps(waits);
    return waits;
}

bool storeHoldsCatalogue(const std::string& language)
{
    SQLiteDatabase::Hierarchy hierarchy;
    SQLiteDatabase::PossibleProjects projects;
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    return db.getHierarchy(language, hierarchy) && db.getPossibleProjects(projects);
}

// The longest a job waits for the downloader's start-up steps, each of which
// is bounded by its own time-outs; ending the session ends the wait at once.
constexpr std::chrono::minutes kStartUpBound{5};

}  // namespace sessionExperiments
}  // namespace

experiments::DownloaderOptions CZelDIMSessionInfo::defaultExperimentDownloads()
{
    using namespace std::chrono_literals;
    experiments::DownloaderOptions options;
    // An ending session cuts a request under way short; only a host name
    // still being looked up holds it, for the resolver's own time-out.
    options.probeTimeout = 3s;
    options.limits.connectTimeout = 3s;
    options.limits.sendTimeout = 3s;
    options.limits.receiveTimeout = 10s;
    return options;
}

void CZelDIMSessionInfo::setExperimentDownloads(const experiments::DownloaderOptions& options)
{
    std::lock_guard lock(sessionExperiments::g_optionsMutex);
    sessionExperiments::options() = options;
}

experiments::DownloaderOptions CZelDIMSessionInfo::experimentDownloads()
{
    return sessionExperiments::downloads(experiments::ServerSettings::fromConfig(CConfigFile::getInstance()));
}

std::string CZelDIMSessionInfo::experimentLanguage() const
{
    const std::string language = m_user ? m_user->getLanguage() : std::string();
    return language.empty() ? std::string("en") : language;
}

std::shared_ptr<experiments::CExperimentDownloader> CZelDIMSessionInfo::experimentDownloader(
    const std::string& language)
{
    std::lock_guard lock(m_experimentMutex);
    if (m_experimentsStopped)
        return nullptr;
    if (!m_experimentDownloader) {
        // An empty address makes a downloader that asks nobody: the
        // catalogue then comes from the store alone.
        const auto settings = experiments::ServerSettings::fromConfig(CConfigFile::getInstance());
        m_experimentDownloader = std::make_shared<experiments::CExperimentDownloader>(
            SQLiteDatabase::getInstance(), settings.url, language, sessionExperiments::downloads(settings));
    }
    return m_experimentDownloader;
}

bool CZelDIMSessionInfo::queueExperimentJob(std::function<void()> job, bool treeBuild)
{
    std::lock_guard lock(m_experimentMutex);
    if (m_experimentsStopped || (treeBuild && m_treeQueued))
        return false;
    if (!m_experimentTasks) {
        m_experimentTasks = std::make_unique<CTaskPool>(1, kMaxExperimentJobs);
        m_experimentTasks->start();
    }
    // Runs once, whether the job ran or was abandoned.
    auto finished = [this, treeBuild] {
        std::lock_guard doneLock(m_experimentMutex);
        if (treeBuild)
            m_treeQueued = false;
        if (--m_experimentJobs == 0)
            m_experimentIdle.notify_all();
    };
    auto work = [this, job = std::move(job), finished](const cancellation::Token&) {
        try {
            job();
        } catch (const std::exception& e) {
            std::cout << "session " << m_sessionNumber << ", experiments: " << e.what() << std::endl;
        } catch (...) {
            std::cout << "session " << m_sessionNumber << ", experiments: unknown error" << std::endl;
        }
        finished();
    };
    if (!m_experimentTasks->submit(this, std::move(work), finished)) {
        std::cout << "session " << m_sessionNumber << ": experiment job refused, " << kMaxExperimentJobs
                  << " wait already" << std::endl;
        return false;
    }
    ++m_experimentJobs;
    if (treeBuild)
        m_treeQueued = true;
    return true;
}

bool CZelDIMSessionInfo::waitExperimentJobs(std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_experimentMutex);
    return m_experimentIdle.wait_for(lock, bound, [this] { return m_experimentJobs == 0; });
}

std::string CZelDIMSessionInfo::getExperimentCatalogText() const
{
    std::lock_guard lock(m_experimentMutex);
    return m_catalogueText;
}

bool CZelDIMSessionInfo::startExperimentTree()
{
    const std::string language = experimentLanguage();
    return queueExperimentJob([this, language] { sendExperimentTree(language); }, true);
}

bool CZelDIMSessionInfo::updateExperimentTree(const std::string& productNumber)
{
    // Checked before anything is asked: it becomes part of a request path.
    if (!experiments::isProductNumber(productNumber))
        return false;
    const std::string language = experimentLanguage();
    return queueExperimentJob(
        [this, language, productNumber] {
            auto downloader = experimentDownloader(language);
            if (!downloader)
                return;
            downloader->waitWorker(sessionExperiments::kStartUpBound);
            const std::string code = CConfigFile::getLanguageCode(language);
            if (!downloader->downloadFiles(productNumber, code, "") && code != "ENU")
                downloader->downloadFiles(productNumber, "ENU", "");
            pushToAll(CFrontendMessage::fromAnswer(27, "start"));
            sendExperimentTree(language);
        },
        false);
}

bool CZelDIMSessionInfo::downloadExperiments()
{
    const std::string language = experimentLanguage();
    return queueExperimentJob(
        [this, language] {
            if (auto downloader = experimentDownloader(language))
                downloadUpdatedExperiments(*downloader, language);
        },
        false);
}

bool CZelDIMSessionInfo::queueExperimentCatalog(const std::string& language)
{
    return queueExperimentJob(
        [this, language] {
            auto downloader = experimentDownloader(language);
            if (!downloader || (!downloader->hasServer() && !sessionExperiments::storeHoldsCatalogue(language)))
                return;  // no server and nothing stored: no catalogue to tell of
            downloader->waitWorker(sessionExperiments::kStartUpBound);
            sendExperimentCatalog(*downloader, language);
        },
        false);
}

void CZelDIMSessionInfo::sendExperimentTree(const std::string& language)
{
    std::unique_lock catalogue(m_catalogueMutex);
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    experiments::CatalogueInput input;
    // The front end's tree holds experiments under four category names only.
    input.categoryNames = experiments::kTreeCategoryNames;
    // Downloaded: a template project with the product number is stored (in
    // whatever case the archive named it) and the entry says so.
    input.downloadedNeedsBoth = true;
    input.downloadedIgnoresCase = true;
    for (const auto& project : db.getTemplateProjects())
        input.downloaded.insert(project.getTemplateProjectId());
    const bool stored = db.getHierarchy(language, input.hierarchy) && db.getPossibleProjects(input.projects);
    if (!stored) {
        // No usable catalogue yet: the server's comes instead. Without a
        // server there is none to tell of.
        catalogue.unlock();
        auto downloader = experimentDownloader(language);
        if (downloader && downloader->hasServer())
            downloadUpdatedExperiments(*downloader, language);
        return;
    }
    pushToAll(CFrontendMessage::fromAnswerTree(27, experiments::buildCatalogueTree(input, language)));
}

void CZelDIMSessionInfo::downloadUpdatedExperiments(experiments::CExperimentDownloader& downloader,
                                                    const std::string& language)
{
    // The start-up steps store the hierarchy on a first run; the catalogue
    // below must not store it a second time meanwhile.
    downloader.waitWorker(sessionExperiments::kStartUpBound);
    pushToAll(CFrontendMessage::fromAnswer(27, "start"));
    // The start-up steps ask for updates once at most: asked again, so
    // that a refresh finds what has changed since.
    downloader.askUpdates(CConfigFile::getLanguageCode(language));
    downloader.downloadUpdates();
    sendExperimentCatalog(downloader, language);
}

void CZelDIMSessionInfo::sendExperimentCatalog(experiments::CExperimentDownloader& downloader,
                                               const std::string& language)
{
    std::string text = downloader.getCatalog(language);
    {
        std::lock_guard lock(m_experimentMutex);
        m_catalogueText = text;
    }
    pushToAll(CFrontendMessage::fromAnswer(27, text));
}

void CZelDIMSessionInfo::stopExperiments()
{
    std::shared_ptr<experiments::CExperimentDownloader> downloader;
    CTaskPool* tasks = nullptr;
    {
        std::lock_guard lock(m_experimentMutex);
        m_experimentsStopped = true;
        downloader = m_experimentDownloader;
        tasks = m_experimentTasks.get();
    }
    // Nothing new is made or queued from here on.
    if (downloader)
        downloader->cancel();
    if (tasks)
        tasks->stop();
    {
        std::lock_guard lock(m_experimentMutex);
        m_experimentDownloader.reset();
    }
    // The last owner: its probe and worker are joined here.
    downloader.reset();
}

#pragma once

// How long commands wait for the experiment server and the update resource.
// A request worker waits meanwhile, so every wait is short; tests shorten
// them further.
#include "net/ExperimentDownloader.h"

namespace experimentWaits {

// The program-version question of the settings command: the probe's first
// result and the request itself.
experiments::DownloaderOptions versionQuery();
void setVersionQuery(experiments::DownloaderOptions options);

// The update check that a local tab's login starts.
experiments::HttpLimits updateCheck();
void setUpdateCheck(experiments::HttpLimits limits);

// The engine's own waits.
experiments::DownloaderOptions defaultVersionQuery();
experiments::HttpLimits defaultUpdateCheck();

}  // namespace experimentWaits

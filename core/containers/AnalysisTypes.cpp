#include "core/containers/AnalysisTypes.h"

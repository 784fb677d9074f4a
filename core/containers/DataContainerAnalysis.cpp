#include "core/containers/DataContainer.h"

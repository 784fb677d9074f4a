#include "core/containers/XAxisFilter.h"

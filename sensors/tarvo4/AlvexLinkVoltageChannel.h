#pragma once

namespace core {
}  // namespace core

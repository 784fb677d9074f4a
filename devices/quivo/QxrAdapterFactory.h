#pragma once

#include <memory>

namespace core {

class CQxrBleAdapter;

// The adapter a Quivo sensor of this type id needs (the common one for a
// type without an adapter of its own), of the given device kind (19
// Bluetooth LE, 20 USB, 21 USB Stirling engine).
std::shared_ptr<CQxrBleAdapter> makeQxrAdapter(int typeId, int deviceKind);

}  // namespace core

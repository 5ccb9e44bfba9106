// For tests: what HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM lists, instead of the COM device
// map. Not part of the Windows API.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qplat::registry {

// (value name, data) pairs in enumeration order; an empty list is a key without values.
// nullopt: the device map again.
using Values = std::vector<std::pair<std::string, std::string>>;
void SetSerialCommForTesting(std::optional<Values> values);

}  // namespace qplat::registry

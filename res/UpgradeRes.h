// The program's resources: dialog templates 100 and 102, the string table, icon group 128, the
// version block and the manifest. The one source of them: the class-library layer reads these
// tables, and the resource generator (res/tools) writes the resource script, icon file and
// manifest that a Windows build compiles from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/resource_module.h"

const qplat::ResourceModule& UpgradeResources();

// The icon artwork, drawn by code: 0xAARRGGBB pixels of a size x size image, reduced to the
// palette of the given colour depth (4 and 8 bits: the standard palettes, alpha 0 or 255).
std::vector<std::uint32_t> DrawUpgradeIcon(int size, int bitsPerPixel);
// The same artwork as an SVG document, for scalable icon themes.
std::string UpgradeIconSvg();
// The palette a 4- or 8-bit image of DrawUpgradeIcon uses (0x00RRGGBB).
std::vector<std::uint32_t> IconPalette(int bitsPerPixel);

// Screenshots: the video interface's picture at a virtual time, written as a PNG file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/hw/vi.h"

namespace sim {

class machine;

// Writes the picture as an 8-bit RGB PNG file (libpng); false with the reason in err.
bool write_png(const std::string &path, const video_interface::picture &pic, std::string &err);

// Takes the picture the machine's video interface shows now and writes it to path, saying on
// log what it wrote and what made the picture black; false (the message said) when the file
// cannot be written.
bool take_screenshot(machine &m, const std::string &path, FILE *log);

} // namespace sim

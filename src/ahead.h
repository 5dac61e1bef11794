// Reading a file or device ahead of the scan, for the steps that must know its table and file
// systems before its bytes pass (-minimize's target, -zerofree's maps).
#pragma once

#include <cstdint>

#include "layout.h"
#include "platform.h"
#include "reader.h"
#include "settings.h"

// Reads the n bytes at off of the image (fewer at its end; n at most BLOCK_BYTES less its
// alignment) into the block buffer, aligned as the image wants its reads; *p points at them.
// Returns the bytes got, or -1 with *err set.
std::int64_t read_ahead(ImageFile& image, std::uint64_t off, std::uint64_t n, const unsigned char** p, int* err);

// Reads the layout of the open file or device into layout as the scan would, but only the bytes
// it needs (the scan reads it again from its start). Returns 0 or an error code.
int read_layout_ahead(ImageFile& image, const Settings& settings, Layout& layout);

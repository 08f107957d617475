// src/run/io.hpp — the file helpers the run module reads its inputs with,
// named in the run namespace where its code and its tests call them.
#pragma once

#include "fileio/fileio.hpp"

namespace run {

using fileio::io;
using fileio::max_file_bytes;
using fileio::nul_in_path;
using fileio::open_regular;
using fileio::path_text;
using fileio::read_file;
using fileio::read_piece_bytes;
using fileio::utf8_piece_bytes;
using fileio::valid_utf8;

}  // namespace run

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace tarvok::cfb {
class Reader;
}

// Lays out small compound files from a tree description, for tests of the readers and the editor.
// Independent of the editor on purpose: the editor is checked against files it did not make.
namespace tarvok::test {

struct CfbNode {
  std::string name;
  bool storage = false;
  Bytes data;                            // streams only
  std::array<std::uint8_t, 16> clsid{};  // storages only
  std::vector<CfbNode> children;         // storages only
};

struct CfbOptions {
  std::uint16_t sector_shift = 9;
  std::uint32_t mini_stream_cutoff = 4096;
  std::array<std::uint8_t, 16> root_clsid{};
  // Free sectors left after the data, before the tables.
  std::uint32_t free_sectors = 0;
};

CfbNode stream(std::string name, Bytes data);
CfbNode storage(std::string name, std::vector<CfbNode> children);

Bytes build_cfb(const std::vector<CfbNode>& root_children, const CfbOptions& options = {});

// Every stream and storage below a storage of a package read by the reader, for laying the same
// package out again (as with another sector size).
std::vector<CfbNode> package_tree(const cfb::Reader& reader, std::uint32_t storage = 0);

// The same compound file with one sector's bytes moved to a new sector after the last one and
// every link to it (FAT entry or directory start) pointed there; the old place is freed. How
// writers that put stream sectors last lay a file out. The FAT must have room for the new id.
Bytes with_sector_moved_to_end(const Bytes& file, std::uint32_t sector);

// A compound file whose root holds a chain of `depth` storages, each the only member of the one
// before: what a crafted package nesting absurdly deep looks like. Written directly, since the
// tree builder above recurses per level.
Bytes build_deep_cfb(std::uint32_t depth);

}  // namespace tarvok::test
